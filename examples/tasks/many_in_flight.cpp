// Creates 100 Patients with 8 requests in flight, then reads them all back
// the same way, and checks each answer against its request.
//   many_in_flight [BASE-URL]      (default: http://127.0.0.1:8080/fhir/)
#include <chrono>
#include <iostream>
#include <vector>

#include "mvfhir/mvFhirAsyncClient.h"
#include "mvfhir/stu3/Patient.h"

int main(int argc, char** argv) try {
    mv::FhirAsyncClient client(argc > 1 ? argv[1] : "http://127.0.0.1:8080/fhir/", {}, 8);
    const std::string family = "Many" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    constexpr int kCount = 100;

    std::vector<mv::Pending<mv::Written<mv::TPatient>>> creates;
    for (int i = 0; i < kCount; ++i) {
        auto patient = std::make_unique<mv::TPatient>();
        mv::THumanName* name = patient->name_().Add();
        name->set_family(family);
        name->given().Add("Patient " + std::to_string(i));
        creates.push_back(client.Create(std::move(patient)));  // returns at once
    }
    std::vector<std::string> ids;
    for (auto& pending : creates) ids.push_back(pending.Get().id);  // waits; a failure raises here

    std::vector<mv::Pending<std::unique_ptr<mv::TPatient>>> reads;
    for (const std::string& id : ids) reads.push_back(client.Read<mv::TPatient>(id));
    int matched = 0;
    for (int i = 0; i < kCount; ++i) {
        std::unique_ptr<mv::TPatient> patient = reads[i].Get();
        if (patient->id() == ids[i] && patient->name_().GetItem(0)->given().GetItem(0) == "Patient " + std::to_string(i))
            ++matched;
    }
    std::cout << "created and read " << matched << " of " << kCount << " Patients, " << client.MaxInFlight()
              << " in flight\n";
    return matched == kCount ? 0 : 1;
} catch (const mv::EMVError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
