# Writes OUTPUT, a C++ source holding the bytes of INPUT as the array
# mv::detail::kEmbedded<RELEASE>Definitions (see src/mvFHIRLibraryPlaces.cpp).
# Run as: cmake -DINPUT=... -DOUTPUT=... -DRELEASE=... -P mvfhirEmbedFile.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Every byte as \xHH, 16 bytes to a line of adjacent string literals.
string(REPEAT "[0-9a-f]" 32 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\"\n\"" lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${lines}")
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from ${input_name}: do not edit.
#include <cstddef>

// One literal longer than compilers must accept; GCC and Clang take it.
#pragma GCC diagnostic ignored \"-Woverlength-strings\"

namespace mv::detail {

extern const char kEmbedded${RELEASE}Definitions[];
extern const std::size_t kEmbedded${RELEASE}DefinitionsSize;

const char kEmbedded${RELEASE}Definitions[] =
\"${escaped}\";
const std::size_t kEmbedded${RELEASE}DefinitionsSize = ${size};

}  // namespace mv::detail
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
