// A program outside the project: loads the definitions of both releases
// through the default lookup, says where they came from, and writes a
// Patient of each.
#include <iostream>

#include "mvfhir/mvFhir_stu3.h"
#include "mvfhir/r4/Patient.h"

int main() try {
    std::cout << "definitions: " << mv::GlobalFHIRLibrary()->LoadDefaultLibrary() << "\n";
    mv::TPatient patient;
    patient.set_active(true);
    patient.name_().Add()->set_family("Consumer");
    std::cout << patient.AsJSON() << "\n";
    std::cout << "definitions: " << mv::GlobalFHIRLibrary()->LoadDefaultLibrary(mv::fverR4) << "\n";
    mv::r4::TPatient r4Patient;
    r4Patient.name_().Add()->set_family("Consumer");
    std::cout << r4Patient.AsJSON() << "\n";
    return 0;
} catch (const mv::EMVError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
