// A program outside the project that uses one R4 resource and nothing of
// STU3: it needs only the core and the R4 classes, FhirClient's level
// included.
#include <iostream>

#include "mvfhir/mvFhirRestClient.h"
#include "mvfhir/r4/Patient.h"

int main() try {
    std::cout << "definitions: " << mv::GlobalFHIRLibrary()->LoadDefaultLibrary(mv::fverR4) << "\n";
    mv::r4::TPatient patient;
    patient.name_().Add()->set_family("Consumer");
    mv::FhirClient client("http://127.0.0.1:1/r4/", {.release = mv::fverR4});  // sends nothing until asked
    std::cout << mv::ParseResource<mv::r4::TPatient>(mv::ResourceText(patient, mv::ffmtXML))->AsJSON() << "\n";
    return 0;
} catch (const mv::EMVError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
