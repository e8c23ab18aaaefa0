/*
 * Decides whether a FHIR primitive value has the written form its type demands, and words the
 * reason when it does not. LexicalTypeOf and LexicalTypeFor find the TLexicalType, from a linked
 * definition or from a definition's kind letter and name. HasLexicalForm then checks number ranges
 * itself and hands text to TextHasForm, which rejects empty text and control characters before it
 * picks the check for the type. The date and time checks share TScanner, a cursor that moves
 * forward through the text, so their calls must follow the order of the written parts. AReason is
 * written only when a value is refused.
 */
#include "mvFHIRLexical.h"

#include "mvTextScan.h"

namespace mv::detail {

namespace {

struct TNamedType {
    std::string_view Name;
    TLexicalType Type;
};

// Searched both ways: by name in LexicalTypeFor and by type in TypeName, where the first match
// wins. A further name for a type already listed must therefore come after the name that messages
// should show.
constexpr TNamedType kPrimitiveTypes[] = {
    {"string", TLexicalType::String},        {"markdown", TLexicalType::Markdown},
    {"code", TLexicalType::Code},            {"id", TLexicalType::Id},
    {"uri", TLexicalType::Uri},              {"url", TLexicalType::Uri},
    {"canonical", TLexicalType::Uri},        {"oid", TLexicalType::Oid},
    {"uuid", TLexicalType::Uuid},            {"base64Binary", TLexicalType::Base64Binary},
    {"date", TLexicalType::Date},            {"dateTime", TLexicalType::DateTime},
    {"instant", TLexicalType::Instant},      {"time", TLexicalType::Time},
    {"integer", TLexicalType::Integer},      {"positiveInt", TLexicalType::PositiveInt},
    {"unsignedInt", TLexicalType::UnsignedInt}, {"decimal", TLexicalType::Decimal},
    {"xhtml", TLexicalType::Xhtml},
};

// The type's name in messages: its first name in kPrimitiveTypes ("uri" for
// url and canonical too).
std::string_view TypeName(TLexicalType AType) {
    for (const TNamedType& named : kPrimitiveTypes)
        if (named.Type == AType) return named.Name;
    // Reached for a type with no row in the table, such as Other.
    return "value";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// FHIR's whitespace (the \s of its expressions).
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A reader over the text, for the date and time forms.
class TScanner {
public:
    // Only a view is kept, so the characters must outlive the scanner.
    explicit TScanner(std::string_view AText) : FText(AText) {}
    bool AtEnd() const { return FPos == FText.size(); }
    bool Take(char c) {
        // A mismatch leaves the position alone, so a caller can try another character or treat the
        // part as optional.
        if (FPos >= FText.size() || FText[FPos] != c) return false;
        ++FPos;
        return true;
    }
    // Exactly ACount digits as a number, within [AMin, AMax].
    bool Number(int ACount, int AMin, int AMax, int& AValue) {
        // FPos never passes the size, so the subtraction cannot wrap below zero.
        if (FText.size() - FPos < static_cast<std::size_t>(ACount)) return false;
        AValue = 0;
        for (int i = 0; i < ACount; ++i) {
            const char c = FText[FPos + static_cast<std::size_t>(i)];
            if (!IsDigit(c)) return false;
            AValue = AValue * 10 + (c - '0');
        }
        // The position moves before the range test, so a number out of range is consumed even
        // though the result is false. Callers give up at the first false and never read on from
        // there.
        FPos += static_cast<std::size_t>(ACount);
        return AValue >= AMin && AValue <= AMax;
    }
    // One or more digits.
    bool Digits() {
        const std::size_t start = FPos;
        while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos;
        return FPos > start;
    }

private:
    std::string_view FText;
    std::size_t FPos = 0;
};

// AMonth must be 1 to 12, because it indexes the table directly; IsDateTimeText has checked that
// range before it calls. February has 29 days in 2000 (divisible by 400) and in 2024, but 28 in
// 1900.
int DaysInMonth(int AYear, int AMonth) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (AYear % 4 == 0 && AYear % 100 != 0) || AYear % 400 == 0;
    return AMonth == 2 && leap ? 29 : kDays[AMonth - 1];
}

// hh:mm:ss(.fraction)?
bool ScanTime(TScanner& AScan) {
    int hour = 0, minute = 0, second = 0;
    // Both digits of each part are required, so "9:30:00" fails at the first Number. Second 60 is
    // let through for leap seconds, at any hour and minute.
    if (!AScan.Number(2, 0, 23, hour) || !AScan.Take(':') || !AScan.Number(2, 0, 59, minute) || !AScan.Take(':') ||
        !AScan.Number(2, 0, 60, second))
        return false;
    // Without a point the time is complete here; with one, at least one digit must follow, so
    // "12:00:00." fails. What comes after the time is left for the caller to check.
    return !AScan.Take('.') || AScan.Digits();
}

// Z, or +hh:mm / -hh:mm from -14:00 to +14:00.
bool ScanZone(TScanner& AScan) {
    if (AScan.Take('Z')) return true;
    if (!AScan.Take('+') && !AScan.Take('-')) return false;
    int hour = 0, minute = 0;
    if (!AScan.Number(2, 0, 14, hour) || !AScan.Take(':') || !AScan.Number(2, 0, 59, minute)) return false;
    // The hour limit alone would let +14:30 through; at hour 14 only minute 00 is accepted.
    return hour < 14 || minute == 0;
}

// yyyy(-mm(-dd(Thh:mm:ss(.fff)?zone)?)?)? with the parts AType requires.
bool IsDateTimeText(std::string_view AText, TLexicalType AType, std::string& AReason) {
    TScanner scan(AText);
    int year = 0, month = 0, day = 0;
    if (!scan.Number(4, 1, 9999, year)) return false;
    // Date and DateTime may stop after the year or the month. Instant may not, so "2024-05" fails
    // for it at the next Take.
    const bool partialDate = AType == TLexicalType::Date || AType == TLexicalType::DateTime;
    if (partialDate && scan.AtEnd()) return true;
    if (!scan.Take('-') || !scan.Number(2, 1, 12, month)) return false;
    if (partialDate && scan.AtEnd()) return true;
    // The day's upper limit depends on the year and month already read: "2023-02-29" is refused
    // because the limit is 28, while "2024-02-29" passes.
    if (!scan.Take('-') || !scan.Number(2, 1, DaysInMonth(year, month), day)) return false;
    // A Date ends here whatever follows, so "2024-05-01T10:00:00Z" is refused as a Date. A
    // DateTime with text left goes on to its time, and so does an Instant, which needs one.
    if (AType == TLexicalType::Date || (AType == TLexicalType::DateTime && scan.AtEnd())) return scan.AtEnd();
    if (!scan.Take('T') || !ScanTime(scan)) return false;
    // Everything up to here was well formed, so the missing zone gets its own reason; other
    // failures leave AReason untouched.
    if (scan.AtEnd()) {
        AReason = "a time without its zone";
        return false;
    }
    return ScanZone(scan) && scan.AtEnd();
}

bool IsTimeText(std::string_view AText) {
    TScanner scan(AText);
    return ScanTime(scan) && scan.AtEnd();
}

// [^\s]+(\s[^\s]+)*: no whitespace at either end, single whitespace inside.
bool IsCodeText(std::string_view AText) {
    // The text must not be empty, since front and back are undefined then; TextHasForm has already
    // turned empty text away.
    if (IsSpace(AText.front()) || IsSpace(AText.back())) return false;
    for (std::size_t i = 1; i < AText.size(); ++i)
        if (IsSpace(AText[i]) && IsSpace(AText[i - 1])) return false;
    return true;
}

// \S*
bool IsUriText(std::string_view AText) {
    for (char c : AText)
        if (IsSpace(c)) return false;
    return true;
}

// urn:oid:[0-2](\.(0|[1-9][0-9]*))+
bool IsOidText(std::string_view AText) {
    constexpr std::string_view kPrefix = "urn:oid:";
    // The three extra characters are the shortest possible rest, such as "1.2", and make the reads
    // of AText[0] and AText[1] below valid.
    if (!AText.starts_with(kPrefix) || AText.size() < kPrefix.size() + 3) return false;
    AText.remove_prefix(kPrefix.size());
    if (AText[0] < '0' || AText[0] > '2' || AText[1] != '.') return false;
    std::size_t i = 1;
    // Each pass starts on a point and takes one number. For "1.0.12" the numbers start at 2 and 4
    // and the loop ends at 6. "1.02" fails because a number of two digits starts with 0, and
    // "1.2." because no digit follows the last point.
    while (i < AText.size()) {
        if (AText[i] != '.') return false;
        const std::size_t start = ++i;
        while (i < AText.size() && IsDigit(AText[i])) ++i;
        if (i == start || (AText[start] == '0' && i - start > 1)) return false;
    }
    return true;
}

// urn:uuid: and 8-4-4-4-12 lower-case hexadecimal digits.
bool IsUuidText(std::string_view AText) {
    constexpr std::string_view kPrefix = "urn:uuid:";
    if (!AText.starts_with(kPrefix) || AText.size() != kPrefix.size() + 36) return false;
    AText.remove_prefix(kPrefix.size());
    for (std::size_t i = 0; i < AText.size(); ++i) {
        const char c = AText[i];
        // Positions of the four dashes once the prefix is gone: 8 digits, a dash at 8, 4 digits, a
        // dash at 13, and so on. The exact length test above ensures that all 36 positions are
        // looked at.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !(IsDigit(c) || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Groups of four base64 characters, whitespace between them allowed; '='
// pads only the end.
bool IsBase64Text(std::string_view AText) {
    std::size_t count = 0, padding = 0;
    for (char c : AText) {
        if (IsSpace(c)) continue;
        const bool letter = IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' || c == '/';
        // Padding is counted in the total as well, so "TQ==" gives count 4 and padding 2 and
        // passes. Once a '=' was seen, any further letter fails, while whitespace is still
        // skipped.
        if (c == '=') {
            ++padding;
        } else if (!letter || padding > 0) {
            return false;
        }
        ++count;
    }
    return count % 4 == 0 && padding <= 2;
}

std::string Quoted(std::string_view AText) {
    std::string quoted;
    AppendJSONString(quoted, AText.substr(0, 60));
    // The dots go in before the last character, which keeps them inside the closing quote.
    if (AText.size() > 60) quoted.insert(quoted.size() - 1, "...");
    return quoted;
}

bool TextHasForm(TLexicalType AType, std::string_view AText, std::string& AReason) {
    // Must come first: the checks below, IsCodeText above all, rely on at least one character.
    if (AText.empty()) {
        AReason = "an empty " + std::string(TypeName(AType)) + " (FHIR values are never empty)";
        return false;
    }
    // Codes and URIs hold no whitespace either: most have no byte up to the
    // space at all, which one scan shows for both checks.
    const bool spaceless = (AType == TLexicalType::Code || AType == TLexicalType::Uri) &&
                           SkipPlainBytes<' '>(AText.data(), AText.data() + AText.size()) == AText.data() + AText.size();
    if (const std::size_t at = spaceless ? std::string_view::npos : FirstControlCharacter(AText);
        at != std::string_view::npos) {
        static const char kHex[] = "0123456789ABCDEF";
        const auto c = static_cast<unsigned char>(AText[at]);
        // The two hexadecimal digits come from the high and low half of the byte: 0x0B is reported
        // as U+000B.
        AReason = Quoted(AText) + " holds the control character U+00" + kHex[c >> 4] + kHex[c & 0xF] +
                  ", which FHIR strings cannot";
        return false;
    }
    bool fits = true;
    switch (AType) {
        case TLexicalType::Code: fits = spaceless || IsCodeText(AText); break;
        case TLexicalType::Id: fits = IsIdText(AText); break;
        case TLexicalType::Uri: fits = spaceless || IsUriText(AText); break;
        case TLexicalType::Oid: fits = IsOidText(AText); break;
        case TLexicalType::Uuid: fits = IsUuidText(AText); break;
        case TLexicalType::Base64Binary: fits = IsBase64Text(AText); break;
        case TLexicalType::Date:
        case TLexicalType::DateTime:
        case TLexicalType::Instant: {
            // Stays empty unless the check has a particular cause to give; without one, the
            // general message at the end is used.
            std::string detail;
            fits = IsDateTimeText(AText, AType, detail);
            if (!fits && !detail.empty()) {
                AReason = Quoted(AText) + " is not a valid " + std::string(TypeName(AType)) + " (" + detail + ")";
                return false;
            }
            break;
        }
        case TLexicalType::Time: fits = IsTimeText(AText); break;
        // String, Markdown and Xhtml have no further form here: not being empty and holding no
        // forbidden control character is enough.
        default: break;
    }
    if (!fits) AReason = Quoted(AText) + " is not a valid " + std::string(TypeName(AType));
    return fits;
}

}  // namespace

TLexicalType LexicalTypeOf(const TMVType* AType) {
    // The type itself, never its base chain: bases are linked lazily, and an
    // enumeration is always a code.
    const TMVFHIRDefinition* definition = FHIRDefinitionOf(AType);
    // A type without a FHIR definition gives Other, which HasLexicalForm accepts unchecked.
    return definition ? static_cast<TLexicalType>(definition->Info().LexicalType) : TLexicalType::Other;
}

// 'E' gives Code whatever the name is, and only 'P' looks the name up, by exact match including
// case. An unknown name gives Other, so its values go unchecked rather than being refused.
TLexicalType LexicalTypeFor(char ADefType, std::string_view AName) {
    if (ADefType == 'E') return TLexicalType::Code;
    if (ADefType != 'P') return TLexicalType::Other;
    for (const TNamedType& named : kPrimitiveTypes)
        if (named.Name == AName) return named.Type;
    return TLexicalType::Other;
}

bool IsIdText(std::string_view AText) {
    if (AText.empty() || AText.size() > 64) return false;
    for (char c : AText)
        if (!IsDigit(c) && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && c != '-' && c != '.') return false;
    return true;
}

// Returns the offset of the first offending byte, or npos when there is none. Tabs and line ends
// stop the skip too, so the loop steps over them by hand before it skips again.
std::size_t FirstControlCharacter(std::string_view AText) {
    const char* const end = AText.data() + AText.size();
    // Past each byte below 0x20 that is a tab or a line end.
    for (const char* at = AText.data(); (at = SkipPlainBytes<>(at, end)) != end; ++at)
        if (*at != '\t' && *at != '\n' && *at != '\r') return static_cast<std::size_t>(at - AText.data());
    return std::string_view::npos;
}

// Tests the spelling only, not the size of the number. "0", "-0" and "-12" pass; "007", "+5" and a
// lone "-" do not.
bool IsIntegerText(std::string_view AText) {
    if (AText.starts_with('-')) AText.remove_prefix(1);
    if (AText.empty() || (AText[0] == '0' && AText.size() > 1)) return false;
    for (char c : AText)
        if (!IsDigit(c)) return false;
    return true;
}

bool HasLexicalForm(TLexicalType AType, const TMVFHIRPrimitiveValue& AValue, std::string& AReason) {
    switch (AType) {
        case TLexicalType::Other:
        case TLexicalType::Decimal:
        case TLexicalType::Integer: return true;
        case TLexicalType::PositiveInt:
            if (AValue.Integer >= 1) return true;
            AReason = std::to_string(AValue.Integer) + " is not a positiveInt (1 or more)";
            return false;
        case TLexicalType::UnsignedInt:
            if (AValue.Integer >= 0) return true;
            AReason = std::to_string(AValue.Integer) + " is not an unsignedInt (0 or more)";
            return false;
        default:
            // Text rules apply only to values held as text or as a date and time; any other kind
            // is accepted here without a look at its content.
            if (AValue.Kind != vtString && AValue.Kind != vtDateTime) return true;
            return TextHasForm(AType, AValue.Text, AReason);
    }
}

}  // namespace mv::detail
