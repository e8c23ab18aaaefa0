// A program outside the project: loads the definitions through the default
// lookup and writes a Patient.
#include <iostream>

#include "mvfhir/mvFhir_stu3.h"

int main() try {
    mv::GlobalFHIRLibrary()->LoadDefaultLibrary();
    mv::TPatient patient;
    patient.set_active(true);
    patient.name_().Add()->set_family("Consumer");
    std::cout << patient.AsJSON() << "\n";
    return 0;
} catch (const mv::EMVError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
