// Shared stateless helpers: invariant number text, CRC-32C, byte-stream
// decoding, text splitting and thin helpers over the pugixml DOM.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "mvfhir/mvTypes.h"

namespace mv {

// Root of every error the library raises; what() carries the message text.
class EMVError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text that is not a number of the requested kind.
class EConvertError : public EMVError {
public:
    using EMVError::EMVError;
};

// A position outside the valid range of a list or array.
class EArgumentOutOfRangeException : public EMVError {
public:
    EArgumentOutOfRangeException() : EMVError("Argument out of range") {}
    explicit EArgumentOutOfRangeException(const std::string& AMessage) : EMVError(AMessage) {}
};

// An XML text the DOM parser refused.
class EMVXMLError : public EMVError {
public:
    using EMVError::EMVError;
};

// The locale-style settings record. Separators are single characters; every
// field not listed in InvariantFormatSettings() is empty or zero.
struct TFormatSettings {
    std::string CurrencyString;
    std::uint8_t CurrencyFormat = 0;
    std::uint8_t CurrencyDecimals = 0;
    char DateSeparator = '\0';
    char TimeSeparator = '\0';
    char ListSeparator = '\0';
    std::string ShortDateFormat;
    std::string LongDateFormat;
    std::string TimeAMString;
    std::string TimePMString;
    std::string ShortTimeFormat;
    std::string LongTimeFormat;
    std::array<std::string, 12> ShortMonthNames{};
    std::array<std::string, 12> LongMonthNames{};
    std::array<std::string, 7> ShortDayNames{};
    std::array<std::string, 7> LongDayNames{};
    char ThousandSeparator = '\0';
    char DecimalSeparator = '\0';
    std::uint16_t TwoDigitYearCenturyWindow = 0;
    std::uint8_t NegCurrFormat = 0;
    std::string NormalizedLocaleName;
};

// A copy of the process-wide invariant settings ("." decimal separator).
TFormatSettings InvariantFormatSettings();

// General float text: 15 significant digits, fixed notation for decimal
// exponents -3..15, otherwise d.dddE[-]x with the exponent padded with zeros
// to at least AMinExponentDigits digits (0 or 3). NaN is "NAN", infinities
// "INF" / "-INF".
std::string FormatGeneralFloat(double AValue, int AMinExponentDigits);

// Decimal integer text ("%d" form).
std::string FormatInteger(std::int64_t AValue);

// AText with every byte percent-encoded (%XX, upper case) but the ASCII
// letters and digits and the characters of AKept (ASCII ranges, whatever
// the locale).
std::string PercentEncode(std::string_view AText, std::string_view AKept);

// Strict, locale-free parsers: an optional sign, digits, for floats an
// optional fraction and exponent. No surrounding blanks, no hexadecimal.
// Raise EConvertError with "'<text>' is not a valid floating point value"
// or "'<text>' is not a valid integer value".
double ParseInvariantFloat(std::string_view AText);
std::int32_t ParseInt32(std::string_view AText);
std::int64_t ParseInt64(std::string_view AText);

// The four slicing-by-four tables of the reflected CRC-32C polynomial
// 0x82F63B78, laid out one after the other. They are computed at compile time,
// so they exist before any code of the process runs.
using TCRC32CTables = std::array<std::uint32_t, 1024>;
const TCRC32CTables& CRC32CTables();

// CRC-32C with the inversions inside the call: chaining calls over the pieces
// of a buffer gives the result of one call over the whole; 0 starts a new CRC.
std::uint32_t CRC32CUpdate(std::uint32_t ACrc, const void* AData, std::size_t ALength);

// CRC-32C of the text's ASCII bytes; every non-ASCII character counts as one '?'.
std::uint32_t CRC32CText(std::string_view AText);

// The offset of the first byte that does not begin a well-formed UTF-8
// sequence (overlong forms, surrogates, beyond U+10FFFF, truncated), or npos.
std::size_t FirstInvalidUTF8(std::string_view AText);

// Appends a code point as UTF-8.
void AppendUTF8(std::string& AOut, char32_t ACodePoint);

// Decodes bytes to UTF-8 text: a byte-order mark (UTF-8, UTF-16LE, UTF-16BE)
// decides; otherwise valid UTF-8 stays as it is; otherwise Windows-1252.
std::string BytesToText(std::string_view ABytes);

// Reads the stream from its current position to its end and decodes it as
// BytesToText does.
std::string StreamToText(std::istream& AStream);
// Every byte left in AStream, read in blocks.
std::string ReadAllBytes(std::istream& AStream);

// Windows-1252 bytes decoded to UTF-8.
std::string AnsiBytesToText(std::string_view ABytes);

// Splits at every occurrence of the separator; the empty text gives an empty
// list, an empty separator a one-element list.
TStringArray SplitText(std::string_view AText, std::string_view ASeparator);

// Equal texts, ignoring the case of the ASCII letters only.
bool SameText(std::string_view A, std::string_view B);

// The byte at 1-based position AIndex, or '\0' outside the text.
char CharAt(std::string_view AText, std::ptrdiff_t AIndex);

// A shared XML document; it lives as long as any holder keeps it.
using TXMLDocument = std::shared_ptr<pugi::xml_document>;

// The node's value: an element gives its first text child, other nodes their
// value; no node gives the empty text.
std::string XMLNodeText(pugi::xml_node ANode);
std::string XMLNodeText(pugi::xml_attribute AAttribute);
std::string XMLAttributeText(pugi::xml_node ANode, std::string_view AName);
int XMLAttributeCount(pugi::xml_node ANode);
bool XMLHasChildNodes(pugi::xml_node ANode);

// Where AOffset (0-based) lies in AText: "byte N (line L, column C)", lines
// and columns 1-based; a line ends after "\n" and columns count bytes.
std::string TextPosition(std::string_view AText, std::size_t AOffset);

// Parses UTF-8 XML text. Document type declarations are skipped and never
// followed, so no external entity is ever loaded. Whitespace-only text,
// comments and processing instructions are dropped unless APreserveWhitespace
// (which keeps all three, for XHTML content). Raises EMVXMLError naming the parser's
// message and where (TextPosition), and for a character XML 1.0 does not allow
// (U+0005, U+FFFF), raw or as a character reference.
TXMLDocument NewXMLDocument(std::string_view AXML, bool APreserveWhitespace = false);

}  // namespace mv
