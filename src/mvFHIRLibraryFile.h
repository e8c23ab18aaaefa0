// What the definitions loader (mvFHIRLibraryFile.cpp) shares with the
// definitions (mvFHIRObject.cpp): reading a record's fields straight from the
// packed library bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mv::detail {

// One field of a definitions library record, as its member item takes it.
struct TPackedField {
    std::string Name;        // "nm"
    std::string Type;        // "ty"
    int Min = 0;             // "mn"
    int Max = 0;             // "mx"
    int NodeType = 0;        // "nt"
    std::string ChoiceType;  // "ct"
};

// The fields of a record of a library in the writer's packed form, from the
// bytes the loader kept for them (after the record's "fields" code, up to and
// including the code or bytes that close the array). The loader checked them
// whole before registering anything, so this cannot fail; it only reads
// (thread-safe for any number of callers on one text).
std::vector<TPackedField> ReadPackedFields(std::string_view AFields);

}  // namespace mv::detail
