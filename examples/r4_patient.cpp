// Creates an R4 Patient on a FHIR R4 server, reads it back typed and deletes it.
//   r4_patient [BASE-URL]      (default: http://127.0.0.1:8080/r4/)
#include <iostream>

#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/r4/Patient.h"   // or "mvfhir/mvFhir_r4.h" for every R4 class

int main(int argc, char** argv) try {
    const std::string base = argc > 1 ? argv[1] : "http://127.0.0.1:8080/r4/";
    mv::GlobalFHIRLibrary()->LoadDefaultLibrary(mv::fverR4);  // MVFRR4.MVL

    mv::r4::TPatient patient;
    patient.name_().Add()->set_family("Lovelace");
    patient.set_birthDateText("1815-12-10");

    mv::TMVHttp http;
    mv::TmvFHIRClient client(base);
    client.set_IndyHttp(&http);
    client.set_Version(mv::fverR4);                            // R4 objects built from answers
    const std::string id = client.CreateResource(patient);
    if (id.empty()) {
        std::cerr << "create failed: " << client.LastResponseCode() << " " << client.LastResponseText() << "\n";
        return 1;
    }
    auto read = client.ReadResource("Patient", id);
    auto* typed = dynamic_cast<mv::r4::TPatient*>(read.get());  // an R4 class
    if (!typed) {
        std::cerr << "read failed: " << client.LastResponseCode() << "\n";
        return 1;
    }
    std::cout << "created R4 Patient/" << id << ": " << typed->name_().GetItem(0)->family() << ", born "
              << typed->birthDateText() << "\n";
    if (!client.DeleteResource("Patient", id)) {
        std::cerr << "delete failed: " << client.LastResponseCode() << "\n";
        return 1;
    }
    return 0;
} catch (const mv::EMVError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
