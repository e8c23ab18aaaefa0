// A program outside the project that uses one R4 resource and nothing of
// STU3: it needs only the core and the R4 classes.
#include <iostream>

#include "mvfhir/r4/Patient.h"

int main() try {
    std::cout << "definitions: " << mv::GlobalFHIRLibrary()->LoadDefaultLibrary(mv::fverR4) << "\n";
    mv::r4::TPatient patient;
    patient.name_().Add()->set_family("Consumer");
    std::cout << patient.AsJSON() << "\n";
    return 0;
} catch (const mv::EMVError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
