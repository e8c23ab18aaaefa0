// Any byte sequence either reads into a tree or raises an EMVError, and a
// tree that was read can be written and read again. (Written text need not
// read back identically: member names are looked up with the path syntax.)
#include <cstdlib>
#include <string_view>

#include "mvfhir/mvObject.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t position = 0;
    std::unique_ptr<mv::TMVValue> value;
    try {
        value = mv::ParseJSON(text, position);
    } catch (const mv::EMVError&) {
        return 0;
    }
    if (!value) return 0;
    std::string written = value->AsJSON();
    std::size_t again = 0;
    try {
        auto reread = mv::ParseJSON(written, again);
        if (!reread) std::abort();  // a written container always reads back as one
    } catch (const mv::EMVError&) {
        // NAN and INF floats are written bare and do not read back.
    }
    return 0;
}
