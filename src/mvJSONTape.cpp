/*
 * Parses JSON text in one recursive pass into nodes stored parent first, and converts number nodes
 * on request. The constructor skips leading space and calls Value, which calls itself for nested
 * values and String for names and string values; all of them advance the shared cursor FPos. The
 * parser does not check syntax as it goes, so it relies on text that is already valid. Numbers
 * stay as tokens until IntegerOf or FloatOf reads them.
 */
#include "mvJSONTape.h"

#include <charconv>
#include <limits>

namespace mv::detail {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly four hex digits, highest first, so "00e9" gives 0xE9. HexValue's -1 is not tested
// here: the caller must know that four digits follow.
char32_t HexUnit(std::string_view AText, std::size_t AAt) {
    char32_t unit = 0;
    for (std::size_t i = 0; i < 4; ++i) unit = (unit << 4) | static_cast<char32_t>(HexValue(AText[AAt + i]));
    return unit;
}

bool IsLowSurrogateEscape(std::string_view ARaw, std::size_t AAt) {
    if (AAt + 6 > ARaw.size() || ARaw[AAt] != '\\' || ARaw[AAt + 1] != 'u') return false;
    const char32_t unit = HexUnit(ARaw, AAt + 2);
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The text of a string's raw content (between its quotes) with its escapes
// decoded as the value model's reader decodes them: a lone surrogate becomes
// U+FFFD.
std::string Unescape(std::string_view ARaw) {
    std::string out;
    out.reserve(ARaw.size());
    for (std::size_t i = 0; i < ARaw.size(); ++i) {
        if (ARaw[i] != '\\') {
            out += ARaw[i];
            continue;
        }
        const char escape = ARaw[++i];
        switch (escape) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                const char32_t unit = HexUnit(ARaw, i + 1);
                i += 4;
                const bool isHigh = unit >= 0xD800 && unit <= 0xDBFF;
                const bool isLow = unit >= 0xDC00 && unit <= 0xDFFF;
                if (isHigh && IsLowSurrogateEscape(ARaw, i + 1)) {
                    AppendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (HexUnit(ARaw, i + 3) - 0xDC00));
                    // i is on the last digit of the first escape; six more puts it on the last
                    // digit of the second, and the loop's ++i steps past it.
                    i += 6;
                } else {
                    AppendUTF8(out, (isHigh || isLow) ? 0xFFFD : unit);
                }
                break;
            }
            default: out += escape; break;  // '"', '\\', '/'
        }
    }
    return out;
}

bool IsIntegerToken(std::string_view AToken) {
    return AToken.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

TJSONTape::TJSONTape(std::string_view AText) : FText(AText) {
    FNodes.reserve(AText.size() / 12 + 4);
    SkipSpace();
    Value({});
}

void TJSONTape::SkipSpace() {
    while (FPos < FText.size() && IsSpace(FText[FPos])) ++FPos;
}

std::string_view TJSONTape::String() {
    const std::size_t start = ++FPos;
    bool escaped = false;
    while (FText[FPos] != '"') {
        // The character after a backslash is skipped unseen, so an escaped quote does not end the
        // string.
        if (FText[FPos] == '\\') {
            escaped = true;
            ++FPos;
        }
        ++FPos;
    }
    const std::string_view raw = FText.substr(start, FPos - start);
    ++FPos;
    if (!escaped) return raw;
    return FDecoded.emplace_back(Unescape(raw));
}

void TJSONTape::Value(std::string_view AName) {
    // The node is reached by index, not by reference, because nested Value calls grow FNodes and
    // may move its storage. For {"a":[1,2]} the object is node 0, the array node 1 and the numbers
    // nodes 2 and 3; the array gets Count 2 and End 4, the object Count 1 and End 4.
    const std::size_t index = FNodes.size();
    FNodes.emplace_back();
    FNodes[index].Name = AName;
    const std::size_t start = FPos;
    const char c = FText[FPos];
    TMVValueType kind = vtNull;
    std::uint32_t count = 0;
    if (c == '{' || c == '[') {
        const bool isObject = c == '{';
        kind = isObject ? vtObject : vtArray;
        ++FPos;
        SkipSpace();
        while (FText[FPos] != (isObject ? '}' : ']')) {
            std::string_view name;
            if (isObject) {
                name = String();
                SkipSpace();
                ++FPos;  // ':'
                SkipSpace();
            }
            Value(name);
            ++count;
            SkipSpace();
            if (FText[FPos] == ',') {
                ++FPos;
                SkipSpace();
            }
        }
        ++FPos;
        FNodes[index].Text = FText.substr(start, FPos - start);
    } else if (c == '"') {
        kind = vtString;
        FNodes[index].Text = String();
    } else if (c == 't' || c == 'f' || c == 'n') {
        kind = c == 'n' ? vtNull : vtBoolean;
        FNodes[index].Boolean = c == 't';
        FPos += c == 'f' ? 5 : 4;
    } else {
        while (FPos < FText.size() && std::string_view("+-.eE0123456789").find(FText[FPos]) != std::string_view::npos)
            ++FPos;
        const std::string_view token = FText.substr(start, FPos - start);
        FNodes[index].Text = token;
        std::int64_t integer = 0;
        // from_chars stops at the first character it can't use, so "1.5" also succeeds, with 1;
        // IsIntegerToken is what keeps it a float. 9223372036854775808 has only digits but
        // overflows int64, so it becomes vtFloat too.
        const bool fits =
            std::from_chars(token.data(), token.data() + token.size(), integer).ec == std::errc();
        kind = IsIntegerToken(token) && fits ? vtInteger : vtFloat;
    }
    FNodes[index].Kind = kind;
    FNodes[index].Count = count;
    // Set last, when the whole subtree has been added; TJSONChildren jumps to the next sibling
    // with it.
    FNodes[index].End = static_cast<std::uint32_t>(FNodes.size());
}

// Accepts nullptr and nodes that aren't objects, so lookups can be chained without a test after
// each step.
const TJSONNode* TJSONTape::Member(const TJSONNode* AObject, std::string_view AName) const {
    if (!AObject || AObject->Kind != vtObject) return nullptr;
    for (const TJSONNode* member : Children(AObject))
        if (member->Name == AName) return member;
    return nullptr;
}

std::int64_t IntegerOf(const TJSONNode& ANode) {
    std::int64_t value = 0;
    if (ANode.Kind == vtInteger) std::from_chars(ANode.Text.data(), ANode.Text.data() + ANode.Text.size(), value);
    return value;
}

double FloatOf(const TJSONNode& ANode) {
    if (ANode.Kind == vtInteger) return static_cast<double>(IntegerOf(ANode));
    if (ANode.Kind != vtFloat) return 0.0;
    double value = 0;
    const auto result = std::from_chars(ANode.Text.data(), ANode.Text.data() + ANode.Text.size(), value);
    // For a token such as 1e400 from_chars leaves value at 0, so without the test on ec it would
    // pass for a real zero.
    return result.ec == std::errc() ? value : std::numeric_limits<double>::quiet_NaN();
}

bool IsJSONNumberText(std::string_view AText) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < AText.size() && AText[i] >= '0' && AText[i] <= '9') ++i;
        return i - start;
    };
    if (i < AText.size() && AText[i] == '-') ++i;
    const bool leadingZero = i < AText.size() && AText[i] == '0';
    const std::size_t integral = digits();
    // A lone zero is allowed but "01" is not: its integral run starts with 0 and is two digits
    // long.
    if (integral == 0 || (leadingZero && integral > 1)) return false;
    if (i < AText.size() && AText[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    }
    if (i < AText.size() && (AText[i] == 'e' || AText[i] == 'E')) {
        ++i;
        if (i < AText.size() && (AText[i] == '+' || AText[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    // Anything left over fails the text, so "1 " and "1x" are rejected although they begin with a
    // number.
    return i == AText.size();
}

}  // namespace mv::detail
