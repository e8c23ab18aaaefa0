/*
 * Decodes incoming bytes into UTF-8 text and converts between text and numbers, checksums and
 * parsed XML. Bytes pass through BytesToText, which picks the encoding by byte order mark, then by
 * UTF-8 validity, and falls back to Windows-1252. One sequence checker serves that validity test
 * and the text checksum, so both agree on where a character ends. Number parsers accept a text
 * only as a whole and throw EConvertError otherwise. XML is scanned for characters the standard
 * forbids before pugixml sees it, and errors give positions in the original text. The only shared
 * state is constant: the checksum tables and the invariant settings.
 */
#include "mvfhir/mvUtils.h"

#include "mvTextScan.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <iterator>
#include <limits>
#include <system_error>


namespace mv {

namespace {

TFormatSettings BuildInvariantFormatSettings() {
    TFormatSettings s;
    s.DecimalSeparator = '.';
    s.ThousandSeparator = ',';
    s.DateSeparator = '-';
    s.TimeSeparator = ':';
    s.ShortDateFormat = "yyyy-mm-dd";
    s.LongDateFormat = "yyyy-mm-dd hh:nn:ss";
    s.ShortTimeFormat = "hh:nn:ss";
    return s;
}

// Callers pass the text as they received it, with its sign, so that the message quotes the full
// input.
[[noreturn]] void RaiseFloatError(std::string_view AText) {
    throw EConvertError("'" + std::string(AText) + "' is not a valid floating point value");
}

[[noreturn]] void RaiseIntegerError(std::string_view AText) {
    throw EConvertError("'" + std::string(AText) + "' is not a valid integer value");
}

// Splits off an optional leading sign; from_chars accepts only '-'.
bool TakeSign(std::string_view& AText) {
    // Takes one sign at most: "+-5" leaves "-5", which the callers then refuse because a digit
    // must come next (or a decimal point, for floats).
    if (!AText.empty() && (AText.front() == '+' || AText.front() == '-')) {
        bool negative = AText.front() == '-';
        AText.remove_prefix(1);
        return negative;
    }
    return false;
}

// Parses sign and magnitude apart, then checks the magnitude against the range of TInt. Blanks
// around the number, a bare sign and trailing text are errors, never skipped.
template <typename TInt>
TInt ParseInteger(std::string_view AText) {
    std::string_view digits = AText;
    bool negative = TakeSign(digits);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') RaiseIntegerError(AText);
    // Read the magnitude as unsigned so the most negative value fits.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // A magnitude beyond 64 bits sets ec; "12x" parses as 12 but leaves end at the 'x'. Both are
    // refused.
    if (ec != std::errc() || end != digits.data() + digits.size()) RaiseIntegerError(AText);
    constexpr auto maxValue = static_cast<std::uint64_t>(std::numeric_limits<TInt>::max());
    if (negative) {
        // The negative side reaches one further than the positive: for 32 bits, 2147483648 passes
        // here and 2147483649 does not.
        if (magnitude > maxValue + 1) RaiseIntegerError(AText);
        // Subtracting one before the negation and one after keeps the most negative 64-bit value
        // from overflowing: 2^63 becomes 2^63-1, then -(2^63-1), then -2^63. For "-0" the unsigned
        // subtraction wraps, the cast gives -1, and the result is 0.
        return static_cast<TInt>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    }
    if (magnitude > maxValue) RaiseIntegerError(AText);
    return static_cast<TInt>(magnitude);
}

// Builds four tables of 256 entries in one flat array. Entry i of the first is the CRC-32C
// remainder of byte i (reflected polynomial); entry k * 256 + i is the remainder of byte i
// followed by k zero bytes, which lets CRC32CUpdate take four bytes in one step.
constexpr TCRC32CTables BuildCRC32CTables() {
    TCRC32CTables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t a = i;
        for (int bit = 0; bit < 8; ++bit) a = (a & 1u) ? (a >> 1) ^ 0x82F63B78u : a >> 1;
        t[i] = a;
    }
    // Needs the first table complete, since each further entry is the previous one pushed through
    // it by one more zero byte.
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t h = t[i];
        for (std::uint32_t k = 1; k <= 3; ++k) {
            h = t[h & 0xFFu] ^ (h >> 8);
            t[k * 256 + i] = h;
        }
    }
    return t;
}

// Computed at compile time, so the tables are ready even for code that runs during static
// initialization.
constexpr TCRC32CTables kCRC32CTables = BuildCRC32CTables();

constexpr char32_t kReplacementCharacter = 0xFFFD;

}  // namespace

// APos must lie inside AText, as the lead byte is read unchecked. Malformed forms are caught by
// narrowing the range of the second byte, without decoding the code point.
std::size_t detail::UTF8SequenceLength(std::string_view AText, std::size_t APos) {
    auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(AText[i]); };
    unsigned char lead = byteAt(APos);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. Those two, stray
    // continuation bytes (80 to BF) and leads from F5 on end in the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 followed by less than A0 would be overlong; ED followed by more than 9F would be a
        // surrogate (ED A0 80 is U+D800).
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 followed by less than 90 would be overlong; F4 followed by more than 8F would pass
        // U+10FFFF.
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read: a sequence cut off by the end of the text
    // counts as malformed.
    if (APos + length > AText.size()) return 0;
    if (byteAt(APos + 1) < lo || byteAt(APos + 1) > hi) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byteAt(APos + i) & 0xC0) != 0x80) return 0;
    return length;
}

// Returns the offset where the malformed sequence starts, not that of the byte inside it that
// broke the rule, or npos when the text is valid or empty.
std::size_t FirstInvalidUTF8(std::string_view AText) {
    for (std::size_t pos = 0; pos < AText.size();) {
        // Runs of ASCII eight bytes at a time.
        while (pos + 8 <= AText.size()) {
            std::uint64_t word;
            std::memcpy(&word, AText.data() + pos, sizeof word);
            // A set high bit in one of the eight bytes means a character that is not ASCII. The
            // word is then left to the sequence check, and the fast loop is tried again after each
            // sequence.
            if (word & 0x8080808080808080ULL) break;
            pos += 8;
        }
        // The fast loop may have stopped exactly at the end, where there is no lead byte to read.
        if (pos >= AText.size()) break;
        std::size_t length = detail::UTF8SequenceLength(AText, pos);
        if (length == 0) return pos;
        pos += length;
    }
    return std::string_view::npos;
}

namespace {

bool IsValidUTF8(std::string_view AText) { return FirstInvalidUTF8(AText) == std::string_view::npos; }

// Expects the bytes after the byte order mark. Broken input never fails: an unpaired surrogate or
// a leftover byte becomes U+FFFD.
std::string UTF16ToText(std::string_view ABytes, bool ABigEndian) {
    std::string out;
    out.reserve(ABytes.size());
    auto unitAt = [&](std::size_t i) -> char32_t {
        auto b0 = static_cast<unsigned char>(ABytes[i]);
        auto b1 = static_cast<unsigned char>(ABytes[i + 1]);
        return ABigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0;
    };
    std::size_t i = 0;
    for (; i + 1 < ABytes.size(); i += 2) {
        char32_t unit = unitAt(i);
        bool isHigh = unit >= 0xD800 && unit <= 0xDBFF;
        bool isLow = unit >= 0xDC00 && unit <= 0xDFFF;
        // A pair needs two full units, so four bytes from i on. A high surrogate without a low one
        // after it falls through, and the unit that follows is then judged by itself.
        if (isHigh && i + 3 < ABytes.size()) {
            char32_t next = unitAt(i + 2);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // U+1F600.
                AppendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                // Skips the low half; the loop's own step skips the high one.
                i += 2;
                continue;
            }
        }
        AppendUTF8(out, (isHigh || isLow) ? kReplacementCharacter : unit);
    }
    if (i < ABytes.size()) AppendUTF8(out, kReplacementCharacter);  // odd trailing byte
    return out;
}

// Windows-1252 code points of the bytes 0x80..0x9F; the five undefined bytes
// map to the C1 control of the same number, as Windows does.
constexpr char32_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

// Does not check the code point: the caller must pass no surrogate and nothing above U+10FFFF. The
// lead byte takes the top bits and each following byte six more, so U+20AC becomes E2 82 AC.
void AppendUTF8(std::string& AOut, char32_t ACodePoint) {
    if (ACodePoint < 0x80) {
        AOut += static_cast<char>(ACodePoint);
    } else if (ACodePoint < 0x800) {
        AOut += static_cast<char>(0xC0 | (ACodePoint >> 6));
        AOut += static_cast<char>(0x80 | (ACodePoint & 0x3F));
    } else if (ACodePoint < 0x10000) {
        AOut += static_cast<char>(0xE0 | (ACodePoint >> 12));
        AOut += static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
        AOut += static_cast<char>(0x80 | (ACodePoint & 0x3F));
    } else {
        AOut += static_cast<char>(0xF0 | (ACodePoint >> 18));
        AOut += static_cast<char>(0x80 | ((ACodePoint >> 12) & 0x3F));
        AOut += static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
        AOut += static_cast<char>(0x80 | (ACodePoint & 0x3F));
    }
}

// Built on the first call, which C++ makes thread-safe for a local static. Callers get a copy and
// may change it freely.
TFormatSettings InvariantFormatSettings() {
    static const TFormatSettings settings = BuildInvariantFormatSettings();
    return settings;
}

// Rounds to significant digits first, then places the decimal point by hand, in plain or exponent
// form. The result does not depend on the locale.
std::string FormatGeneralFloat(double AValue, int AMinExponentDigits) {
    if (std::isnan(AValue)) return "NAN";
    if (std::isinf(AValue)) return AValue > 0 ? "INF" : "-INF";
    // Negative zero compares equal to zero too, so it loses its sign here.
    if (AValue == 0) return "0";

    // d.dddddddddddddde±x: 15 significant digits, correctly rounded. The
    // largest doubles would round past the largest one and read back as an
    // overflow: they take the 17 digits that read back exactly.
    char buffer[64];
    // The precision counts the digits after the point, so 14 means 15 digits and 16 means 17.
    const int precision = std::fabs(AValue) >= 1.797693134862315e308 ? 16 : 14;
    auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(AValue),
                                std::chars_format::scientific, precision);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::size_t ePos = text.find('e');
    std::string digits;
    digits += text[0];
    // Starts at 2 to leave out the point at index 1; trailing zeros are dropped next, so 1200
    // keeps just "12".
    digits.append(text.substr(2, ePos - 2));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exponent = 0;
    // from_chars refuses a leading '+', so it is stepped over, while a '-' is left for it to read.
    std::from_chars(text.data() + ePos + (text[ePos + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    // The magnitude is 0.d1d2...dn x 10^E.
    const int E = exponent + 1;
    const int n = static_cast<int>(digits.size());

    std::string out;
    if (AValue < 0) out += '-';
    // Plain form covers 0.0001 (E = -3) up to 15 digits before the point. 0.00001 becomes "1E-5",
    // and 1e15 (E = 16) becomes "1E15".
    if (E >= -3 && E <= 15) {
        if (E <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-E), '0');
            out += digits;
        } else {
            // E is the number of digits before the point. 1234.5 has digits "12345" and E = 4,
            // giving "1234" and then ".5"; 1200 has "12" and E = 4, so two zeros are filled in.
            out.append(digits, 0, static_cast<std::size_t>(std::min(E, n)));
            if (n < E) out.append(static_cast<std::size_t>(E - n), '0');
            if (n > E) {
                out += '.';
                out.append(digits, static_cast<std::size_t>(E));
            }
        }
        return out;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'E';
    // One digit stands before the point here, not none, so the exponent is one less than E.
    int shown = E - 1;
    if (shown < 0) out += '-';
    std::string exponentText = std::to_string(shown < 0 ? -shown : shown);
    // Pads the exponent without its sign: with AMinExponentDigits 2, "E-5" becomes "E-05". A
    // positive exponent gets no '+'.
    if (static_cast<int>(exponentText.size()) < AMinExponentDigits)
        out.append(static_cast<std::size_t>(AMinExponentDigits) - exponentText.size(), '0');
    out += exponentText;
    return out;
}

// Works byte by byte, so a UTF-8 character gives one escape per byte: C3 A9 becomes "%C3%A9".
// ASCII letters and digits stay, as do the bytes in AKept; '%' is escaped unless AKept names it.
std::string PercentEncode(std::string_view AText, std::string_view AKept) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(AText.size());
    for (char c : AText) {
        // Through unsigned char, since a negative char would index kHex out of bounds.
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          AKept.find(c) != std::string_view::npos;
        if (kept) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0xF];
        }
    }
    return encoded;
}

std::string FormatInteger(std::int64_t AValue) {
    // The longest value, -9223372036854775808, takes 20 characters. to_chars writes no terminating
    // zero, hence the end pointer below.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, AValue);
    return std::string(buffer, result.ptr);
}

double ParseInvariantFloat(std::string_view AText) {
    std::string_view number = AText;
    bool negative = TakeSign(number);
    // from_chars would also take "inf", "nan" and a second sign: only digits
    // or a decimal point may follow the sign.
    if (number.empty() || !(number.front() == '.' || (number.front() >= '0' && number.front() <= '9')))
        RaiseFloatError(AText);
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                     std::chars_format::general);
    // A value out of range for a double, such as "1e400", is an error and not infinity. "0x10"
    // fails too: parsing stops at the 'x'.
    if (ec != std::errc() || end != number.data() + number.size()) RaiseFloatError(AText);
    return negative ? -value : value;
}

std::int32_t ParseInt32(std::string_view AText) { return ParseInteger<std::int32_t>(AText); }

std::int64_t ParseInt64(std::string_view AText) { return ParseInteger<std::int64_t>(AText); }

const TCRC32CTables& CRC32CTables() { return kCRC32CTables; }

// Continues a checksum: start with 0 and pass the previous result for the next piece, and the
// pieces give the same value as the whole at once. Empty data leaves ACrc as it was.
std::uint32_t CRC32CUpdate(std::uint32_t ACrc, const void* AData, std::size_t ALength) {
    if (AData == nullptr || ALength == 0) return ACrc;
    const auto& t = kCRC32CTables;
    const auto* p = static_cast<const unsigned char*>(AData);
    // Undoes the inversion that ended the previous call, which is what makes chaining work.
    std::uint32_t c = ~ACrc;
    // One byte at a time, for the start up to a four-byte boundary and for the rest of at most
    // three bytes.
    auto stepByte = [&]() {
        c = t[(c ^ *p) & 0xFFu] ^ (c >> 8);
        ++p;
        --ALength;
    };
    while (ALength > 0 && reinterpret_cast<std::uintptr_t>(p) % 4 != 0) stepByte();
    while (ALength >= 4) {
        std::uint32_t word;
        std::memcpy(&word, p, 4);
        // The first byte in memory must be the lowest of the word, as the tables assume; a
        // big-endian machine has to swap for that.
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
        c ^= word;
        // The lowest byte comes first in the data and has three more after it, so it uses the
        // table for three zero bytes (768); the last byte uses the first table.
        c = t[768 + (c & 0xFFu)] ^ t[512 + ((c >> 8) & 0xFFu)] ^ t[256 + ((c >> 16) & 0xFFu)] ^ t[c >> 24];
        p += 4;
        ALength -= 4;
    }
    while (ALength > 0) stepByte();
    return ~c;
}

// Sums the text as its ASCII form, so different characters outside ASCII can give the same
// checksum: "é" and "ü" both count as "?".
std::uint32_t CRC32CText(std::string_view AText) {
    bool ascii = true;
    for (char ch : AText) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    // Pure ASCII is its own encoded form and needs no copy.
    if (ascii) return CRC32CUpdate(0, AText.data(), AText.size());

    // One '?' per UTF-16 unit that is not ASCII, as an ASCII encoder does.
    std::string bytes;
    for (std::size_t pos = 0; pos < AText.size();) {
        auto lead = static_cast<unsigned char>(AText[pos]);
        std::size_t length = detail::UTF8SequenceLength(AText, pos);
        if (length == 1) {
            bytes += static_cast<char>(lead);
        } else {
            // A four-byte sequence is a surrogate pair in UTF-16, hence two marks. A malformed
            // byte (length 0) gets one.
            bytes += (length == 4) ? "??" : "?";
        }
        // A malformed byte must still advance the position, or the loop would not end.
        pos += length == 0 ? 1 : length;
    }
    return CRC32CUpdate(0, bytes.data(), bytes.size());
}

// The marks are tested before validity: FF and FE never occur in UTF-8, so UTF-16 text would
// otherwise end up read as Windows-1252. The returned text does not include the mark.
std::string BytesToText(std::string_view ABytes) {
    if (ABytes.starts_with("\xEF\xBB\xBF")) return std::string(ABytes.substr(3));
    if (ABytes.starts_with("\xFF\xFE")) return UTF16ToText(ABytes.substr(2), false);
    if (ABytes.starts_with("\xFE\xFF")) return UTF16ToText(ABytes.substr(2), true);
    if (IsValidUTF8(ABytes)) return std::string(ABytes);
    return AnsiBytesToText(ABytes);
}

std::string StreamToText(std::istream& AStream) { return BytesToText(ReadAllBytes(AStream)); }

// Reads from the stream's current position to its end. The last block is usually short, which sets
// the fail state although bytes arrived; gcount keeps them, and the next read, with nothing
// gained, ends the loop.
std::string ReadAllBytes(std::istream& AStream) {
    std::string bytes;
    std::array<char, 64 * 1024> block;
    while (AStream.read(block.data(), block.size()) || AStream.gcount() > 0)
        bytes.append(block.data(), static_cast<std::size_t>(AStream.gcount()));
    return bytes;
}

// Cannot fail, as each byte value has a character: below 80 it is ASCII, 80 to 9F go through the
// table, and from A0 on the byte equals its code point.
std::string AnsiBytesToText(std::string_view ABytes) {
    std::string out;
    out.reserve(ABytes.size() + ABytes.size() / 2);
    for (char ch : ABytes) {
        auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x80)
            out += ch;
        else if (byte < 0xA0)
            AppendUTF8(out, kWindows1252High[byte - 0x80]);
        else
            AppendUTF8(out, byte);
    }
    return out;
}

// Keeps empty parts: "a,,b" gives "a", "", "b", and "a," gives "a", "". An empty text gives no
// parts, not one empty part, and an empty separator, which would match everywhere without
// advancing, gives the whole text.
TStringArray SplitText(std::string_view AText, std::string_view ASeparator) {
    TStringArray parts;
    if (AText.empty()) return parts;
    if (ASeparator.empty()) {
        parts.emplace_back(AText);
        return parts;
    }
    std::string_view rest = AText;
    for (std::size_t p = rest.find(ASeparator); p != std::string_view::npos; p = rest.find(ASeparator)) {
        parts.emplace_back(rest.substr(0, p));
        rest.remove_prefix(p + ASeparator.size());
    }
    parts.emplace_back(rest);
    return parts;
}

// Ignores case for ASCII letters only, whatever the locale; other bytes must match exactly, so "É"
// and "é" differ.
bool SameText(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (std::size_t i = 0; i < A.size(); ++i) {
        char a = A[i];
        char b = B[i];
        if (a == b) continue;
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
        if (a != b) return false;
    }
    return true;
}

// Counts from 1; an index outside the text gives a zero character instead of an error.
char CharAt(std::string_view AText, std::ptrdiff_t AIndex) {
    if (AIndex < 1 || AIndex > static_cast<std::ptrdiff_t>(AText.size())) return '\0';
    return AText[static_cast<std::size_t>(AIndex - 1)];
}

std::string XMLNodeText(pugi::xml_node ANode) {
    if (!ANode) return {};
    // An element keeps its text in child nodes. pugixml returns the first text or CDATA child, so
    // text after a nested element is not included.
    if (ANode.type() == pugi::node_element) return ANode.text().get();
    return ANode.value();
}

std::string XMLNodeText(pugi::xml_attribute AAttribute) { return AAttribute ? AAttribute.value() : std::string(); }

// Compares the name as written, prefix included, and takes the first match. A missing attribute
// and an empty one both give an empty string.
std::string XMLAttributeText(pugi::xml_node ANode, std::string_view AName) {
    if (!ANode) return {};
    for (pugi::xml_attribute attribute : ANode.attributes())
        if (AName == attribute.name()) return attribute.value();
    return {};
}

int XMLAttributeCount(pugi::xml_node ANode) {
    int count = 0;
    for (auto it = ANode.attributes_begin(); it != ANode.attributes_end(); ++it) ++count;
    return count;
}

bool XMLHasChildNodes(pugi::xml_node ANode) { return ANode && ANode.first_child(); }

std::string TextPosition(std::string_view AText, std::size_t AOffset) {
    // The offset may lie past the end of the text; the scan must not.
    const std::size_t counted = std::min(AOffset, AText.size());
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < counted; ++i) {
        if (AText[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return "byte " + std::to_string(AOffset) + " (line " + std::to_string(line) + ", column " +
           std::to_string(AOffset - lineStart + 1) + ")";
}

namespace {

// Whether XML 1.0 allows the character.
bool IsXMLChar(std::uint32_t c) {
    // Leaves out the surrogates (D800 to DFFF), U+FFFE, U+FFFF and the control characters other
    // than tab, line feed and carriage return.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Whether the character reference at AText[AAt] ("&#...;") names a character
// XML 1.0 allows; text that is no complete reference is left to the parser.
bool IsAllowedReference(std::string_view AText, std::size_t AAt) {
    // Steps over "&#", which the caller has already matched.
    std::size_t i = AAt + 2;
    const bool hex = i < AText.size() && AText[i] == 'x';
    if (hex) ++i;
    std::uint64_t value = 0;
    const std::size_t digitsStart = i;
    for (; i < AText.size() && AText[i] != ';'; ++i) {
        const char d = AText[i];
        int digit = -1;
        if (d >= '0' && d <= '9') digit = d - '0';
        else if (hex && d >= 'a' && d <= 'f') digit = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F') digit = d - 'A' + 10;
        // Not a well-formed reference, so true here means only that there is nothing to object to
        // yet.
        if (digit < 0) return true;
        value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        // Stopping at once also keeps a long row of digits from overflowing the value.
        if (value > 0x10FFFF) return false;
    }
    return i == digitsStart || i == AText.size() || IsXMLChar(static_cast<std::uint32_t>(value));
}

// The offset of the first character XML 1.0 cannot carry, or npos: control
// characters other than tab, line feed and carriage return, U+FFFE and U+FFFF
// (EF BF BE, EF BF BF in UTF-8), and character references to any of them or
// to surrogates ("&#5;", "&#xD800;").
std::size_t FirstNonXMLCharacter(std::string_view AText) {
    const char* const begin = AText.data();
    const char* const end = begin + AText.size();
    // Only control characters, '&' (a character reference) and 0xEF (the
    // lead byte of U+FFFE and U+FFFF) need a look.
    for (const char* at = detail::SkipPlainBytes<'&', '\xEF'>(begin, end); at != end;
         at = detail::SkipPlainBytes<'&', '\xEF'>(at + 1, end)) {
        const std::size_t i = static_cast<std::size_t>(at - begin);
        const auto c = static_cast<unsigned char>(AText[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return i;
        // Reports the '&' itself, so the error position points at the start of the reference.
        if (c == '&' && i + 1 < AText.size() && AText[i + 1] == '#' && !IsAllowedReference(AText, i)) return i;
        // The mask drops the lowest bit, so BE and BF both match. Other characters that start with
        // EF, such as EF BC 81, pass.
        if (c == 0xEF && i + 2 < AText.size() && static_cast<unsigned char>(AText[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(AText[i + 2]) & 0xFE) == 0xBE)
            return i;
    }
    return std::string_view::npos;
}

}  // namespace

// Throws EMVXMLError for a forbidden character or a parse failure; an empty document is not
// returned in their place. Unless APreserveWhitespace is set, text of white space alone, comments
// and processing instructions are left out of the tree.
TXMLDocument NewXMLDocument(std::string_view AXML, bool APreserveWhitespace) {
    if (const std::size_t at = FirstNonXMLCharacter(AXML); at != std::string_view::npos)
        throw EMVXMLError("XML parse error: a character XML 1.0 does not allow at " + TextPosition(AXML, at));
    auto document = std::make_shared<pugi::xml_document>();
    // parse_doctype is left out on purpose: DTDs are skipped, never expanded.
    const unsigned options =
        pugi::parse_default |
        (APreserveWhitespace ? pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi : 0u);
    // load_buffer parses a copy of its own, so AXML need not outlive the call. The encoding is
    // fixed to UTF-8, whatever the XML declaration says: callers must pass text already decoded.
    pugi::xml_parse_result result = document->load_buffer(AXML.data(), AXML.size(), options, pugi::encoding_utf8);
    if (!result)
        throw EMVXMLError(std::string("XML parse error: ") + result.description() + " at " +
                          TextPosition(AXML, static_cast<std::size_t>(result.offset)));
    return document;
}

}  // namespace mv
