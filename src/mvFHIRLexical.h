// The lexical forms of FHIR's primitive types (the regular expressions of
// their definitions, checked by hand): what the FHIR readers hold a value's
// text against before they store it.
//
// Thread safety: stateless functions; any number of threads may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mvfhir/mvFHIRObject.h"

namespace mv::detail {

// The primitive types whose text has a form to check; Other for the rest
// (boolean, checked by kind; xhtml; types that are not primitive).
enum class TLexicalType : std::uint8_t {
    Other,
    String,
    Markdown,
    Code,
    Id,
    Uri,  // uri, url, canonical
    Oid,
    Uuid,
    Base64Binary,
    Date,
    DateTime,
    Instant,
    Time,
    Integer,
    PositiveInt,
    UnsignedInt,
    Decimal,
    Xhtml,  // a narrative's div: checked as text only (not empty, no control character)
};

// The primitive type of a value's type (an enumeration is a code); Other
// for a type that is not primitive. Read from the definition's Info().
TLexicalType LexicalTypeOf(const TMVType* AType);
// The same from a definition's kind and name (what Info() records).
TLexicalType LexicalTypeFor(char ADefType, std::string_view AName);

// Whether AText has FHIR id syntax, [A-Za-z0-9\-\.]{1,64}.
bool IsIdText(std::string_view AText);

// The first control character FHIR text may not hold (all but tab, line
// feed and carriage return), or npos.
std::size_t FirstControlCharacter(std::string_view AText);

// Whether AText has FHIR integer syntax, -?(0|[1-9][0-9]*) (no '+', no
// leading zero); its range is checked where it is converted.
bool IsIntegerText(std::string_view AText);

// Checks a value read for a primitive of type AType: false, with the reason
// in AReason, when its text (or, for the integer types, its number) is not
// of the type's form. Decimal text is checked where it is read.
bool HasLexicalForm(TLexicalType AType, const TMVFHIRPrimitiveValue& AValue, std::string& AReason);

// The same for a value of a primitive object's type (LexicalTypeOf).
inline bool HasLexicalForm(const TMVType* AType, const TMVFHIRPrimitiveValue& AValue, std::string& AReason) {
    return HasLexicalForm(LexicalTypeOf(AType), AValue, AReason);
}

}  // namespace mv::detail
