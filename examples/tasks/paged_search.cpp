// Creates 25 Patients of one family and walks the pages of a search for them.
//   paged_search [BASE-URL]      (default: http://127.0.0.1:8080/fhir/)
#include <chrono>
#include <iostream>

#include "mvfhir/mvFhirRestClient.h"
#include "mvfhir/stu3/Patient.h"

int main(int argc, char** argv) try {
    mv::FhirClient client(argc > 1 ? argv[1] : "http://127.0.0.1:8080/fhir/");
    // The clock count gives a run its own family name, so Patients left by earlier runs are not
    // counted.
    const std::string family = "Tour" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());

    for (int i = 1; i <= 25; ++i) {
        mv::TPatient patient;
        mv::THumanName* name = patient.name_().Add();
        name->set_family(family);
        name->given().Add("Patient " + std::to_string(i));
        client.Create(patient);
    }

    // With 25 matches and 10 asked for per page, a server that honours _count answers with pages
    // of 10, 10 and 5.
    auto patients = client.Search<mv::TPatient>({{"family", family}, {"_count", "10"}});
    int found = 0;
    for (mv::TPatient& patient : patients) {
        std::cout << "Patient/" << patient.id() << ": " << patient.name_().GetItem(0)->given().GetItem(0) << "\n";
        ++found;
    }
    // Read after the loop, when the walk has reached the last page.
    std::cout << "found " << found << " Patients on " << patients.PageNumber() << " pages\n";
    return 0;
} catch (const mv::EMVError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
