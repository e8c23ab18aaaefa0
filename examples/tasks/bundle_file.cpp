// Reads a Bundle from a file (JSON or XML), lists every Observation's code
// and value, and writes the Bundle as XML.
//   bundle_file BUNDLE-FILE [XML-FILE]      (default: bundle.xml)
#include <iostream>

#include "mvfhir/mvFhirRestClient.h"
#include "mvfhir/stu3/Bundle.h"
#include "mvfhir/stu3/Observation.h"

int main(int argc, char** argv) try {
    if (argc < 2) {
        std::cerr << "usage: bundle_file BUNDLE-FILE [XML-FILE]\n";
        return 2;
    }
    std::unique_ptr<mv::TBundle> bundle = mv::ReadResourceFile<mv::TBundle>(argv[1]);

    for (mv::TObservation* observation : mv::Resources<mv::TObservation>(*bundle)) {
        mv::TCodeableConcept* code = observation->code();
        std::string name = code->text();
        if (name.empty() && code->coding().Count() > 0) name = code->coding().GetItem(0)->display();
        std::string value = mv::QuantityText(observation->valueQuantity());
        if (value.empty()) value = observation->valueString();
        std::cout << name << ": " << value << "\n";
    }

    mv::WriteResourceFile(*bundle, argc > 2 ? argv[2] : "bundle.xml");
    return 0;
} catch (const mv::EMVError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
