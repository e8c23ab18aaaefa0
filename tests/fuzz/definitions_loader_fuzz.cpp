// Any bytes given to the definitions loader either register definitions or
// raise an EMVError that leaves the registry unchanged.
#include <cstdlib>
#include <sstream>

#include "mvfhir/mvFHIRObject.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Half the inputs are taken as unpacked text, so the fuzzer reaches the
    // record checks without having to learn the packing.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (size > 0 && data[0] % 2 == 0) {
        try {
            bytes = mv::PackDefinitionsLibrary(bytes.substr(1));
        } catch (const mv::EMVError&) {
            return 0;
        }
    }
    mv::TMVFHIRLibraryHelper registry;
    std::istringstream stream(bytes);
    try {
        registry.LoadFromStream(stream);
    } catch (const mv::EMVError&) {
        if (registry.DefinitionList().Count() != 0) std::abort();
    }
    return 0;
}
