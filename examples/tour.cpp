// A five-minute tour of FhirClient: typed create, read, versioned update,
// search and delete, and an error status caught as an exception.
//   tour [BASE-URL]      (default: http://127.0.0.1:8080/fhir/)
#include <iostream>

#include "mvfhir/mvFhirRestClient.h"
#include "mvfhir/stu3/Patient.h"

int main(int argc, char** argv) try {
    // Owns its connection, loads the definitions; the release follows from the classes used.
    mv::FhirClient client(argc > 1 ? argv[1] : "http://127.0.0.1:8080/fhir/");

    mv::TPatient patient;
    mv::THumanName* name = patient.name_().Add();
    name->set_family("Chalmers");
    name->given().Add("Peter");
    patient.set_birthDateText("1974-12-25");
    mv::Written<mv::TPatient> created = client.Create(patient);  // the stored resource, its id and version
    std::cout << "created Patient/" << created.id << " version " << created.version << "\n";

    std::unique_ptr<mv::TPatient> read = client.Read<mv::TPatient>(created.id);
    read->set_active(true);
    client.UpdateIfMatch(*read);  // raises mv::Conflict when someone changed it in the meantime

    for (mv::TPatient& found : client.Search<mv::TPatient>({{"family", "Chalmers"}}))
        std::cout << "found Patient/" << found.id() << ", born " << found.birthDateText() << "\n";

    client.Delete<mv::TPatient>(created.id);
    try {
        client.Read<mv::TPatient>(created.id);
    } catch (const mv::Gone& gone) {  // also NotFound, Conflict, Unprocessable; all FhirStatusError
        std::cout << "read after delete: " << gone.Status() << "\n";
    }
    return 0;
} catch (const mv::EMVError& e) {  // every library error derives from EMVError
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
