// Reads a Patient, changes it, updates it (only if nobody changed it in
// between), finds it on every page of a search by family name, deletes it.
//   patient_workflow [BASE-URL]      (default: http://127.0.0.1:8080/fhir/)
#include <iostream>

#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhir_stu3.h"

int main(int argc, char** argv) try {
    mv::GlobalFHIRLibrary()->LoadDefaultLibrary();
    mv::TMVHttp http;
    mv::TmvFHIRClient client(argc > 1 ? argv[1] : "http://127.0.0.1:8080/fhir/");
    client.set_IndyHttp(&http);

    mv::TPatient example;                                   // a Patient to work on
    example.name_().Add()->set_family("Chalmers");
    const std::string id = client.CreateResource(example);

    auto read = client.ReadResource("Patient", id);        // read
    auto* patient = dynamic_cast<mv::TPatient*>(read.get());
    if (!patient) throw mv::EMVError("read failed: " + std::to_string(client.LastResponseCode()));
    patient->set_active(false);                             // change
    if (!client.UpdateResourceIfMatch(*patient))            // update; 412 if changed meanwhile
        throw mv::EMVError("update failed: " + std::to_string(client.LastResponseCode()));

    int found = 0;                                          // search, every page
    for (const auto& match : client.SearchAll("Patient", {"family=Chalmers", "_count=10"}))
        found += match->GetString("id/value") == id;
    std::cout << "Patient/" << id << " found " << found << " time(s) among the Chalmers\n";
    if (!client.DeleteResource("Patient", id))             // delete
        throw mv::EMVError("delete failed: " + std::to_string(client.LastResponseCode()));
    return found == 1 ? 0 : 1;
} catch (const mv::EMVError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
