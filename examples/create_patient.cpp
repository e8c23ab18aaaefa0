// Creates a Patient on a FHIR server, reads it back and deletes it.
//   create_patient [BASE-URL]      (default: http://127.0.0.1:8080/fhir/)
#include <iostream>

#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/stu3/Patient.h"

int main(int argc, char** argv) try {
    const std::string base = argc > 1 ? argv[1] : "http://127.0.0.1:8080/fhir/";
    mv::GlobalFHIRLibrary()->LoadDefaultLibrary();  // MVFRSTU3.MVL, found where it is installed

    mv::TPatient patient;
    patient.set_active(true);
    mv::THumanName* name = patient.name_().Add();
    name->set_family("Chalmers");
    name->given().Add("Peter");

    mv::TMVHttp http;                                 // owns the connection
    mv::TmvFHIRClient client(base);
    client.set_IndyHttp(&http);                       // lent, never owned
    const std::string id = client.CreateResource(patient);
    if (id.empty()) {                                 // an error status: see LastResponseCode()
        std::cerr << "create failed: " << client.LastResponseCode() << " " << client.LastResponseText() << "\n";
        return 1;
    }
    std::unique_ptr<mv::TMVFHIRObject> read = client.ReadResource("Patient", id);
    auto* typed = dynamic_cast<mv::TPatient*>(read.get());
    if (!typed) {
        std::cerr << "read failed: " << client.LastResponseCode() << "\n";
        return 1;
    }
    std::cout << "created Patient/" << id << ": " << typed->name_().GetItem(0)->family() << "\n"
              << typed->AsJSON() << "\n";
    client.DeleteResource("Patient", id);
    return 0;
} catch (const mv::EMVError& e) {                     // every library error derives from EMVError
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
