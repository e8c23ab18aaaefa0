// Reads a Patient, changes it and updates it only if nobody changed it in
// the meantime (If-Match). Here somebody does: the update meets a Conflict,
// and the program reads the new version, changes it again and retries.
//   conditional_update [BASE-URL]      (default: http://127.0.0.1:8080/fhir/)
#include <iostream>

#include "mvfhir/mvFhirRestClient.h"
#include "mvfhir/stu3/Patient.h"

int main(int argc, char** argv) try {
    mv::FhirClient client(argc > 1 ? argv[1] : "http://127.0.0.1:8080/fhir/");
    mv::TPatient patient;
    patient.name_().Add()->set_family("Chalmers");
    const std::string id = client.Create(patient).id;

    std::unique_ptr<mv::TPatient> mine = client.Read<mv::TPatient>(id);
    std::unique_ptr<mv::TPatient> theirs = client.Read<mv::TPatient>(id);
    theirs->set_active(true);
    client.Update(*theirs);  // another user's change, made first

    mine->set_gender("male");
    try {
        client.UpdateIfMatch(*mine);
    } catch (const mv::Conflict& conflict) {
        std::cout << "conflict (" << conflict.Status() << "): Patient/" << id << " changed; reading it again\n";
        mine = client.Read<mv::TPatient>(id);
        mine->set_gender("male");
        mv::Written<mv::TPatient> updated = client.UpdateIfMatch(*mine);
        std::cout << std::boolalpha << "updated Patient/" << id << " to version " << updated.version << ": active "
                  << updated.resource->active() << ", gender " << updated.resource->gender() << "\n";
    }
    return 0;
} catch (const mv::EMVError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
