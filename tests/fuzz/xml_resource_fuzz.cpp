// Any bytes given as FHIR XML either make a resource or raise an EMVError;
// a resource made this way writes XML and JSON without failing.
#include "mvfhir/mvFHIRObject.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool loaded = [] {
        mv::GlobalFHIRLibrary()->LoadFromFile(MV_DEFINITIONS_FILE);
        return true;
    }();
    (void)loaded;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto resource = mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", text, mv::ffmtXML);
        resource->AsJSON();
        resource->AsXML();
    } catch (const mv::EMVError&) {
    }
    return 0;
}
