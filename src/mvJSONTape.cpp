/*
 * Parses a JSON text in one recursive descent and records it as a flat run of nodes in document
 * order, a container's node coming before those of its contents. Each node stores the index just
 * past its last descendant, so a whole subtree can be stepped over. Node texts and names are views
 * into the input, or into strings the tape holds when escapes had to be decoded, so the input must
 * outlive the tape. The first error throws. A check-only pass walks the same grammar with FKeep
 * off and stores nothing.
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

// Needs four hexadecimal digits at AAt and doesn't check them: the -1 of HexValue would flood the
// unit with one bits. String has verified the digits of each escape before Unescape gets here.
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
// U+FFFD, and sets ALoneSurrogate.
std::string Unescape(std::string_view ARaw, bool& ALoneSurrogate) {
    std::string out;
    out.reserve(ARaw.size());
    for (std::size_t i = 0; i < ARaw.size(); ++i) {
        if (ARaw[i] != '\\') {
            out += ARaw[i];
            continue;
        }
        // There is a character after the backslash because String rejects a text that ends there.
        const char escape = ARaw[++i];
        switch (escape) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                const char32_t unit = HexUnit(ARaw, i + 1);
                // Leaves i on the last digit; the loop's own ++i then moves past the escape.
                i += 4;
                const bool isHigh = unit >= 0xD800 && unit <= 0xDBFF;
                const bool isLow = unit >= 0xDC00 && unit <= 0xDFFF;
                if (isHigh && IsLowSurrogateEscape(ARaw, i + 1)) {
                    AppendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (HexUnit(ARaw, i + 3) - 0xDC00));
                    i += 6;
                } else {
                    ALoneSurrogate = ALoneSurrogate || isHigh || isLow;
                    AppendUTF8(out, (isHigh || isLow) ? 0xFFFD : unit);
                }
                break;
            }
            default: out += escape; break;  // '"', '\\', '/'
        }
    }
    return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

TJSONTape::TJSONTape(std::string_view AText, TUTF8 AUTF8) : TJSONTape(AText, AUTF8, true) {}

TJSONTape::TJSONTape(std::string_view AText, TUTF8 AUTF8, bool AKeep) : FText(AText), FKeep(AKeep) {
    // A starting guess of one node per 12 bytes, so 1200 bytes reserve 104 nodes; denser input
    // still grows the array.
    if (FKeep) FNodes.reserve(AText.size() / 12 + 4);
    Read(AUTF8);
}

// The temporary tape is dropped at once; the only result is the exception thrown on bad input.
void TJSONTape::Check(std::string_view AText) { TJSONTape(AText, TUTF8::Check, false); }

void TJSONTape::Read(TUTF8 AUTF8) {
    if (AUTF8 == TUTF8::Check) {
        const std::size_t invalid = FirstInvalidUTF8(FText);
        if (invalid != std::string_view::npos) Fail("invalid UTF-8", invalid);
    }
    SkipSpace();
    // The root has an empty name and depth 1.
    Value({}, 1);
    SkipSpace();
    if (FPos < FText.size()) Fail("content after the JSON text", FPos);
}

void TJSONTape::Fail(const std::string& AWhat, std::size_t AAt) const {
    throw EMVJSONError("JSON syntax: " + AWhat + " at " + TextPosition(FText, AAt));
}

void TJSONTape::FailHere(const std::string& AWhat) const {
    // At the end of the text the first word of AWhat is cut off, so "expected a value" reads "the
    // text ends where a value belongs". Messages passed here must therefore begin with "expected
    // ".
    if (FPos >= FText.size()) Fail("the text ends where " + AWhat.substr(AWhat.find(' ') + 1) + " belongs", FPos);
    Fail(AWhat, FPos);
}

bool TJSONTape::Take(char c) {
    if (!At(c)) return false;
    ++FPos;
    return true;
}

void TJSONTape::FailExpected(const char* AWhat) const { FailHere(std::string("expected ") + AWhat); }

void TJSONTape::SkipSpaceRun() {
    const char* const begin = FText.data();
    const char* const end = begin + FText.size();
    const char* at = begin + FPos;
    // One by one, but the spaces after a line end (indentation) at once.
    while (at != end && IsSpace(*at))
        if (*at++ == '\n') at = SkipByteRun<' '>(at, end);
    FPos = static_cast<std::size_t>(at - begin);
}

// Returns an index, not a reference, because nodes added for the contents can move the array. The
// 0 of a check-only pass is never used, since Close returns first.
std::size_t TJSONTape::Open(std::string_view AName) {
    if (!FKeep) return 0;
    FNodes.emplace_back().Name = AName;
    return FNodes.size() - 1;
}

void TJSONTape::Close(std::size_t AIndex, TMVValueType AKind, std::string_view AText, std::uint32_t ACount) {
    if (!FKeep) return;
    TJSONNode& node = FNodes[AIndex];
    node.Kind = AKind;
    node.Text = AText;
    node.Count = ACount;
    // Holds only if the contents were added between Open and Close: for [1,2] the array is node 0,
    // its items 1 and 2, and its End 3. A scalar's End is its own index plus one.
    node.End = static_cast<std::uint32_t>(FNodes.size());
}

// Expects FPos on the opening quote and leaves it after the closing one. Without escapes the
// result is a view of the input, with no copy made.
std::string_view TJSONTape::String() {
    const std::size_t start = FPos++;
    bool escaped = false;
    for (;;) {
        FPos = EndOfPlainJSONRun(FText.data(), FPos, FText.size());
        if (FPos >= FText.size()) break;
        const char c = FText[FPos];
        if (c == '"') {
            const std::string_view raw = FText.substr(start + 1, FPos - start - 1);
            ++FPos;
            if (!escaped || !FKeep) return raw;
            bool loneSurrogate = false;
            const std::string& decoded = FDecoded.emplace_back(Unescape(raw, loneSurrogate));
            // Keyed by the address of the decoded text, which tells a replaced surrogate from a
            // U+FFFD that the input really contained.
            if (loneSurrogate) FLoneSurrogates.insert(decoded.data());
            return decoded;
        }
        if (c != '\\') Fail("a control character inside a string", FPos);
        escaped = true;
        if (++FPos >= FText.size()) break;
        const char escape = FText[FPos];
        if (escape == 'u') {
            // FPos is on the 'u', so FPos - 1 reports the position of the backslash.
            for (std::size_t i = 1; i <= 4; ++i)
                if (FPos + i >= FText.size() || HexValue(FText[FPos + i]) < 0)
                    Fail("a \\u escape without four hexadecimal digits", FPos - 1);
            FPos += 4;
        } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
            Fail("an unknown escape", FPos - 1);
        }
        ++FPos;
    }
    Fail("the text ends inside the string that starts at byte " + std::to_string(start), FText.size());
}

void TJSONTape::Value(std::string_view AName, int ADepth) {
    // Bounds the recursion through Container. Scalars count as a level too: in [[1]] the number is
    // at depth 3.
    if (ADepth > MaxJSONDepth) Fail("nesting deeper than " + std::to_string(MaxJSONDepth) + " levels", FPos);
    if (FPos < FText.size()) {
        const char c = FText[FPos];
        if (c == '{' || c == '[') return Container(AName, ADepth, c == '{');
        if (c == '"') {
            const std::size_t index = Open(AName);
            const std::string_view text = String();
            return Close(index, vtString, text, 0);
        }
        if (c == '-' || IsDigit(c)) return Number(AName);
        if (Literal(AName)) return;
    }
    FailHere("expected a value");
}

// An object (AIsObject: "name" : value) or an array, items separated by
// commas up to its closing bracket.
void TJSONTape::Container(std::string_view AName, int ADepth, bool AIsObject) {
    const std::size_t index = Open(AName);
    const std::size_t start = FPos++;
    const char close = AIsObject ? '}' : ']';
    std::uint32_t count = 0;
    SkipSpace();
    // Only an empty container may close here. After a comma the loop demands another item, so [1,]
    // fails with "expected a value".
    if (!Take(close)) {
        for (;;) {
            SkipSpace();
            std::string_view name;
            if (AIsObject) {
                if (!At('"')) FailHere("expected a member name");
                name = String();
                SkipSpace();
                Expect(':', "':' after a member name");
                SkipSpace();
            }
            // Repeated member names are not rejected; each gets its own node.
            Value(name, ADepth + 1);
            ++count;
            SkipSpace();
            if (Take(close)) break;
            Expect(',', AIsObject ? "',' or '}' after a member" : "',' or ']' after an item");
        }
    }
    // The text includes both brackets, and the count covers direct items only, not deeper ones.
    Close(index, AIsObject ? vtObject : vtArray, FText.substr(start, FPos - start), count);
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: an integer node when the
// token has neither fraction nor exponent and fits int64, a float node else.
void TJSONTape::Number(std::string_view AName) {
    const std::size_t start = FPos;
    auto digits = [&] {
        const std::size_t first = FPos;
        while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos;
        return FPos > first;
    };
    Take('-');
    // After a leading zero no more integer digits are taken, so in 01 the 1 is left over and the
    // caller rejects it.
    if (!Take('0') && !digits()) Fail("a malformed number", start);
    bool integral = true;
    if (Take('.')) {
        integral = false;
        if (!digits()) Fail("a malformed number", start);
    }
    if (At('e') || At('E')) {
        integral = false;
        ++FPos;
        if (!Take('+')) Take('-');
        if (!digits()) Fail("a malformed number", start);
    }
    if (!FKeep) return;
    const std::string_view token = FText.substr(start, FPos - start);
    std::int64_t integer = 0;
    // 9223372036854775807 still fits; 9223372036854775808 overflows, and the node becomes a float
    // with its digits intact in Text.
    const bool fits = integral && std::from_chars(token.data(), token.data() + token.size(), integer).ec == std::errc();
    Close(Open(AName), fits ? vtInteger : vtFloat, token, 0);
}

bool TJSONTape::Literal(std::string_view AName) {
    for (std::string_view literal : {"true", "false", "null"}) {
        // Near the end substr yields a shorter piece, which simply doesn't match. Letters
        // following a literal are left for the caller to reject.
        if (FText.substr(FPos, literal.size()) != literal) continue;
        FPos += literal.size();
        const std::size_t index = Open(AName);
        Close(index, literal == "null" ? vtNull : vtBoolean, {}, 0);
        if (FKeep) FNodes[index].Boolean = literal == "true";
        return true;
    }
    return false;
}

// Searches linearly, and the first of several equal names wins. A null or non-object argument
// gives null, so lookups can be chained without a test between them.
const TJSONNode* TJSONTape::Member(const TJSONNode* AObject, std::string_view AName) const {
    if (!AObject || AObject->Kind != vtObject) return nullptr;
    for (const TJSONNode* member : Children(AObject))
        if (member->Name == AName) return member;
    return nullptr;
}

std::int64_t IntegerOf(const TJSONNode& ANode) {
    std::int64_t value = 0;
    // The error code can be ignored: Number assigns vtInteger only after this same conversion
    // succeeded.
    if (ANode.Kind == vtInteger) std::from_chars(ANode.Text.data(), ANode.Text.data() + ANode.Text.size(), value);
    return value;
}

// Integers beyond 2^53 may be rounded. A float token out of double's range, such as 1e999, gives
// NaN, and kinds that aren't numbers give 0.
double FloatOf(const TJSONNode& ANode) {
    if (ANode.Kind == vtInteger) return static_cast<double>(IntegerOf(ANode));
    if (ANode.Kind != vtFloat) return 0.0;
    double value = 0;
    const auto result = std::from_chars(ANode.Text.data(), ANode.Text.data() + ANode.Text.size(), value);
    return result.ec == std::errc() ? value : std::numeric_limits<double>::quiet_NaN();
}

// Applies the grammar of Number to a free-standing text, which must match to its last character:
// surrounding spaces or an empty text give false.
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
    // The digit run is taken whole and then judged by length: 0 passes, while 007 has a leading
    // zero and three digits and fails.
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
    return i == AText.size();
}

}  // namespace mv::detail
