// The JSON text reader (a single-pass, character-driven state machine) and
// the compact JSON text writer of the value model.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "mvJSONTape.h"
#include "mvTextOut.h"
#include "mvfhir/mvObject.h"

namespace mv {

namespace {

// An object member moves through ExpectName, InName, AfterName, ExpectValue, InValue and
// ValueDone; an array item through ExpectItem, InItem and ItemDone. A nested container is read
// whole in one step, so it goes from the Expect state straight to the Done state. ObjectEnd and
// ArrayEnd make the reader return.
enum class TState {
    Start,
    ExpectName,
    InName,
    AfterName,
    ExpectValue,
    InValue,
    ValueDone,
    ExpectItem,
    InItem,
    ItemDone,
    ObjectEnd,
    ArrayEnd
};

// Null stands for a bare word other than true/false: the member or item is
// skipped, unless the word is null and the options keep nulls.
enum class TTokenKind { String, Integer, Float, Object, Array, Boolean, Null };

// What a character rule asks of the step.
enum class TOutcome { Act, ReadAgain, Kept, SkipQuote };

// The -1 lets each caller report a bad digit in its own way: ReadHexUnit throws with the
// character, the strict checker fails at the backslash of the escape.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An integer text (an optional minus, then digits) whose value does not fit
// in int64: it is read as a float that keeps the text.
bool IsOutOfRangeInteger(std::string_view AToken) {
    // A leading '+' stays in the digits and fails the all_of test, so such a token is not out of
    // range here and keeps its Integer kind.
    std::string_view digits = AToken;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    // Fewer than 19 digits always fit (the largest int64 has 19).
    if (digits.size() < 19 || !std::all_of(digits.begin(), digits.end(), IsDigit)) return false;
    std::int64_t value = 0;
    // The whole token is converted, minus included, because the two limits differ:
    // -9223372036854775808 still fits, while 9223372036854775808 does not and is read as a float.
    auto result = std::from_chars(AToken.data(), AToken.data() + AToken.size(), value);
    return result.ec == std::errc::result_out_of_range;
}

// Used in the two places where a null is kept: as an item or literal-name member in newValue, and
// as a named member in storeMember.
std::unique_ptr<TMVValue> NewNullValue() {
    auto value = std::make_unique<TMVValue>();
    value->set_ValueType(vtNull);
    return value;
}

// What the text is inside of when it ends in AState: a string for a member
// name or a string token, otherwise the container being read.
const char* EndedInside(TState AState, TTokenKind AKind, bool AIsObject) {
    // The token kind keeps its value after a token is finished, so it says something about the
    // current position only while the state is inside a token.
    const bool inToken = AState == TState::InValue || AState == TState::InItem;
    if (AState == TState::InName || (inToken && AKind == TTokenKind::String)) return "a string";
    return AIsObject ? "an object" : "an array";
}

// Reads one container per Read call, and a nested container through a second reader on the same
// text and position. The text, the position and the options are borrowed, so they must outlive the
// reader.
class TJSONReader {
public:
    TJSONReader(std::string_view AText, std::size_t& APos, const TMVJSONReadOptions& AOptions)
        : FText(AText), FPos(APos), FOptions(AOptions) {}

    // Reads one container. ATarget may be nullptr; then the container is
    // created into ACreated.
    TMVValue* Read(TMVValue* ATarget, std::unique_ptr<TMVValue>& ACreated, int ADepth);

private:
    // A NUL byte ends the text just as its real end does, so every scan in this class has to test
    // for both.
    bool AtEnd() const { return FPos >= FText.size() || FText[FPos] == '\0'; }
    // Raises the error of a text that ends before the container's closing
    // bracket, naming where it ends (the first end at or after FPos).
    [[noreturn]] void RaiseTextEnds(const char* AInside) const;
    // Decodes the escape whose backslash is at FPos into AOut and leaves FPos
    // on its last character. False when the text ends inside the escape.
    bool DecodeEscape(std::string& AOut);
    // Reads the four hexadecimal digits at AAt without moving FPos. It returns false when the text
    // ends among them and throws when a character is not a hexadecimal digit.
    bool ReadHexUnit(std::size_t AAt, char32_t& AUnit) const;
    // Appends the run of plain quoted characters from FPos, leaving FPos on
    // the last character of the run.
    void AppendQuotedRun(std::string& AOut);

    std::string_view FText;
    // A reference to the caller's position: a nested reader moves it forward for the outer one,
    // and ParseJSON hands the final value back to its own caller.
    std::size_t& FPos;
    const TMVJSONReadOptions& FOptions;
};

void TJSONReader::RaiseTextEnds(const char* AInside) const {
    // After a failed DecodeEscape the position is still on the backslash, so the scan goes forward
    // to report where the text really stops.
    std::size_t end = FPos;
    while (end < FText.size() && FText[end] != '\0') ++end;
    throw EMVJSONError(std::string("JSON text ends inside ") + AInside + " at " + TextPosition(FText, end));
}

bool TJSONReader::ReadHexUnit(std::size_t AAt, char32_t& AUnit) const {
    AUnit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (AAt + i >= FText.size() || FText[AAt + i] == '\0') return false;
        char c = FText[AAt + i];
        int digit = HexDigitValue(c);
        if (digit < 0) throw EMVJSONError(std::string("Invalid unicode hex character \"") + c + "\"");
        // Each digit adds four low bits, so "00e9" gives 0x00E9.
        AUnit = (AUnit << 4) | static_cast<char32_t>(digit);
    }
    return true;
}

bool TJSONReader::DecodeEscape(std::string& AOut) {
    // FPos itself is changed only on success; a failed decode leaves it on the backslash.
    std::size_t at = FPos + 1;
    if (at >= FText.size() || FText[at] == '\0') return false;
    char c = FText[at];
    switch (c) {
        case '"': AOut += '"'; break;
        case '/': AOut += '/'; break;
        case '\\': AOut += '\\'; break;
        case 'b': AOut += '\b'; break;
        case 'f': AOut += '\f'; break;
        case 'n': AOut += '\n'; break;
        case 'r': AOut += '\r'; break;
        case 't': AOut += '\t'; break;
        case 'u': {
            char32_t unit = 0;
            if (!ReadHexUnit(at + 1, unit)) return false;
            // Moves from the 'u' to the last of the four digits.
            at += 4;
            bool isHigh = unit >= 0xD800 && unit <= 0xDBFF;
            bool isLow = unit >= 0xDC00 && unit <= 0xDFFF;
            char32_t low = 0;
            // A high surrogate joins the low surrogate escape right after it.
            if (isHigh && at + 6 < FText.size() && FText[at + 1] == '\\' && FText[at + 2] == 'u' &&
                ReadHexUnit(at + 3, low) && low >= 0xDC00 && low <= 0xDFFF) {
                AppendUTF8(AOut, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                at += 6;
            } else {
                AppendUTF8(AOut, (isHigh || isLow) ? 0xFFFD : unit);
            }
            break;
        }
        default: {
            // Name the whole character when it is a multi-byte one.
            std::size_t length = 1;
            auto lead = static_cast<unsigned char>(c);
            // The lead byte tells the length of a UTF-8 character: from 0xF0 four bytes, from 0xE0
            // three, from 0xC0 two. Cutting it short would put invalid bytes into the message.
            if (lead >= 0xC0) length = lead >= 0xF0 ? 4 : (lead >= 0xE0 ? 3 : 2);
            throw EMVJSONError("Invalid character \"" + std::string(FText.substr(at, length)) + "\" after escape");
        }
    }
    // Stops on the last character, not after it, because the loop in Read advances by one after
    // the step.
    FPos = at;
    return true;
}

void TJSONReader::AppendQuotedRun(std::string& AOut) {
    // The character at FPos must be a plain one, not a quote, backslash or NUL. Otherwise the run
    // is empty and the last line would move FPos back by one.
    std::size_t end = FPos;
    while (end < FText.size()) {
        char c = FText[end];
        if (c == '"' || c == '\\' || c == '\0') break;
        ++end;
    }
    AOut.append(FText.data() + FPos, end - FPos);
    FPos = end - 1;
}

// Returns a pointer the caller does not own: it is ATarget itself or the value held by ACreated.
// It is nullptr when the text has no container. Each pass of the loop first applies the rule of
// the current character, which may change the state, and then acts on the resulting state.
TMVValue* TJSONReader::Read(TMVValue* ATarget, std::unique_ptr<TMVValue>& ACreated, int ADepth) {
    // The outermost container has depth 1. The limit bounds the recursion through readNested, and
    // with it the use of the call stack.
    if (ADepth > MaxJSONDepth)
        throw EMVJSONError("JSON nesting deeper than " + std::to_string(MaxJSONDepth) + " levels");

    TState state = TState::Start;
    TTokenKind kind = TTokenKind::String;
    std::string name;
    std::string token;
    TMVObject* object = nullptr;
    TMVArray* array = nullptr;
    std::unique_ptr<TMVValue> nested;
    TMVValue* result = nullptr;

    // Called with FPos still on the opening bracket, since the inner reader needs to see it in its
    // Start state. On return FPos is on the matching closing bracket, which the outer loop then
    // steps over.
    auto readNested = [&](TTokenKind AKind) {
        kind = AKind;
        std::unique_ptr<TMVValue> created;
        TJSONReader inner(FText, FPos, FOptions);
        inner.Read(nullptr, created, ADepth + 1);
        nested = std::move(created);
    };

    // The opening bracket decides the container type, and a given target must be of that type. An
    // existing target is not emptied here: members and items are added to it as they are read, so
    // an error midway leaves the earlier ones in place.
    auto startContainer = [&](bool AIsObject) {
        if (AIsObject) {
            if (ATarget) {
                object = dynamic_cast<TMVObject*>(ATarget);
                if (!object) throw EMVJSONError("Type invalid! must be TMVObject class type");
            } else {
                ACreated = std::make_unique<TMVObject>();
                object = static_cast<TMVObject*>(ACreated.get());
            }
            result = object;
        } else {
            if (ATarget) {
                array = dynamic_cast<TMVArray*>(ATarget);
                if (!array) throw EMVJSONError("Type invalid! must be TMVArray class type");
            } else {
                ACreated = std::make_unique<TMVArray>();
                array = static_cast<TMVArray*>(ACreated.get());
            }
            result = array;
        }
    };

    // The literal null, when the options keep it.
    auto keepsNull = [&] { return FOptions.KeepNulls && token == "null"; };

    // The token, or the nested container, as a new value; nullptr when it is
    // skipped.
    auto newValue = [&]() -> std::unique_ptr<TMVValue> {
        // The Object and Array cases move the nested value out, so this may be called only once
        // per member or item.
        switch (kind) {
            case TTokenKind::String: return std::make_unique<TMVValueString>(token);
            case TTokenKind::Integer: return std::make_unique<TMVValueInteger>(ParseInt64(token));
            // The text is passed along with the number so that AppendFloat can write it back as it
            // was read.
            case TTokenKind::Float: return std::make_unique<TMVValueFloat>(ParseInvariantFloat(token), token);
            case TTokenKind::Boolean: return std::make_unique<TMVValueBoolean>(token == "true");
            case TTokenKind::Object:
            case TTokenKind::Array: return std::move(nested);
            case TTokenKind::Null: return keepsNull() ? NewNullValue() : nullptr;
        }
        return nullptr;
    };

    auto storeMember = [&]() {
        if (!object) return;
        // With literal names the member is added as a new pair under the name as read. Without
        // them the name goes to the typed setters of the object.
        if (FOptions.LiteralNames) {
            if (std::unique_ptr<TMVValue> value = newValue())
                object->AddPair(std::make_unique<TMVPair>(name, std::move(value)));
            return;
        }
        switch (kind) {
            case TTokenKind::String: object->SetString(name, token); break;
            case TTokenKind::Integer: object->SetInteger(name, ParseInt64(token)); break;
            case TTokenKind::Float: object->SetFloat(name, ParseInvariantFloat(token), token); break;
            case TTokenKind::Boolean: object->SetBoolean(name, token == "true"); break;
            case TTokenKind::Object: object->SetObject(name, std::move(nested)); break;
            case TTokenKind::Array:
                // SetArray wants a TMVArray pointer, so the type is checked before the cast and
                // release hands the ownership over. A nested value that is not taken is freed by
                // the reset after the store.
                if (nested && nested->ValueType() == vtArray)
                    object->SetArray(name, std::unique_ptr<TMVArray>(static_cast<TMVArray*>(nested.release())));
                break;
            case TTokenKind::Null:
                if (keepsNull()) object->SetObject(name, NewNullValue());
                break;
        }
    };

    auto addItem = [&]() {
        if (!array) return;
        if (std::unique_ptr<TMVValue> value = newValue()) array->AddItem(std::move(value));
    };

    while (!AtEnd()) {
        const char c = FText[FPos];
        // Kept to tell a step that has just finished a member or item from one that finds it
        // already finished.
        const TState previous = state;
        TOutcome outcome = TOutcome::Act;
        const bool inToken = state == TState::InValue || state == TState::InItem;
        // Fixed before the rule runs. Inside a name or string, brackets, commas and spaces are
        // plain text, and only the closing quote has a rule.
        const bool quoted = state == TState::InName || (inToken && kind == TTokenKind::String);
        // A number or literal token ends: the member or item is complete.
        auto endToken = [&] { state = state == TState::InValue ? TState::ValueDone : TState::ItemDone; };
        // Reading the first character again in the new state makes it part of the token; without
        // that "12" would lose its 1.
        auto startToken = [&](TTokenKind AKind) {
            kind = AKind;
            state = state == TState::ExpectValue ? TState::InValue : TState::InItem;
            outcome = TOutcome::ReadAgain;
        };
        const bool expecting = state == TState::ExpectValue || state == TState::ExpectItem;

        if (quoted) {
            if (c == '"') {
                if (state == TState::InName)
                    state = TState::AfterName;
                else
                    endToken();
            }
        } else {
            switch (c) {
                case '"':
                    if (state == TState::ExpectName) {
                        state = TState::InName;
                        // The opening quote must not reach the action below: AppendQuotedRun would
                        // step back onto it, and the next pass would take it for the closing
                        // quote.
                        outcome = TOutcome::SkipQuote;
                    } else if (expecting) {
                        kind = TTokenKind::String;
                        state = state == TState::ExpectValue ? TState::InValue : TState::InItem;
                        outcome = TOutcome::SkipQuote;
                    } else if (inToken) {
                        endToken();
                    }
                    break;
                case '\t':
                case '\n':
                case '\r':
                case ' ':
                    // A space ends a number or word but needs no second look, so unlike a comma or
                    // bracket it is consumed in the same step.
                    if (inToken) endToken();
                    break;
                case '{':
                    if (state == TState::Start) {
                        startContainer(true);
                        state = TState::ExpectName;
                    } else if (expecting) {
                        readNested(TTokenKind::Object);
                        state = state == TState::ExpectValue ? TState::ValueDone : TState::ItemDone;
                    } else {
                        state = TState::ExpectName;
                    }
                    break;
                case '}':
                    // The bracket has two jobs after a bare token. In {"a":1} the first pass
                    // stores 1 and keeps the bracket, and the second pass, now in ValueDone, ends
                    // the object.
                    if (state == TState::InValue) {
                        state = TState::ValueDone;
                        outcome = TOutcome::Kept;
                    } else {
                        state = TState::ObjectEnd;
                    }
                    break;
                case '[':
                    if (state == TState::Start) {
                        startContainer(false);
                        state = TState::ExpectItem;
                    } else if (expecting) {
                        readNested(TTokenKind::Array);
                        state = state == TState::ExpectValue ? TState::ValueDone : TState::ItemDone;
                    }
                    break;
                case ']':
                    // As for a closing brace: the first pass adds the pending item, the second one
                    // ends the array.
                    if (state == TState::InItem) {
                        state = TState::ItemDone;
                        outcome = TOutcome::Kept;
                    } else if (state != TState::InValue) {
                        state = TState::ArrayEnd;
                    }
                    break;
                case ',':
                    // The first pass stores the token, and the comma is kept so that the second
                    // pass can move on to the next name or item.
                    if (inToken) {
                        endToken();
                        outcome = TOutcome::Kept;
                    } else if (state == TState::ValueDone) {
                        state = TState::ExpectName;
                    } else if (state == TState::ItemDone) {
                        state = TState::ExpectItem;
                    }
                    break;
                case ':':
                    // Only the colon right after a name matters; one inside a string never gets
                    // here.
                    if (state == TState::AfterName) state = TState::ExpectValue;
                    break;
                case '.':
                case 'e':
                case 'E':
                    // A number with a fraction or an exponent is a float.
                    if (inToken && kind == TTokenKind::Integer) kind = TTokenKind::Float;
                    // A number may not start with '.': it becomes the token
                    // (and its conversion error) rather than being skipped.
                    else if (expecting) startToken(c == '.' ? TTokenKind::Float : TTokenKind::Null);
                    break;
                case 't':
                case 'f':
                    if (expecting) startToken(TTokenKind::Boolean);
                    break;
                default:
                    // Outside an Expect state the character changes nothing here; within a token
                    // it is then appended by the action below.
                    if (expecting) {
                        // '+' starts the token too, so "++1" fails its
                        // conversion instead of reading as 1.
                        if (c == '-' || c == '+' || (c >= '0' && c <= '9'))
                            startToken(TTokenKind::Integer);
                        else if (IsLetter(c))
                            startToken(TTokenKind::Null);
                    }
                    break;
            }
        }

        if (outcome == TOutcome::ReadAgain) continue;
        if (outcome == TOutcome::SkipQuote) {
            ++FPos;
            continue;
        }

        // Acts on the state after the rule, so a closing quote arrives as AfterName or a Done
        // state and is never added to the text.
        switch (state) {
            case TState::InName:
                if (c == '\\') {
                    if (!DecodeEscape(name)) RaiseTextEnds("a string");
                } else {
                    AppendQuotedRun(name);
                }
                break;
            case TState::InValue:
            case TState::InItem:
                if (kind == TTokenKind::String) {
                    if (c == '\\') {
                        if (!DecodeEscape(token)) RaiseTextEnds("a string");
                    } else {
                        AppendQuotedRun(token);
                    }
                } else {
                    // Numbers and words are collected unchecked; the conversion when the token is
                    // stored decides whether the text is valid.
                    token += c;
                }
                break;
            case TState::ValueDone:
            case TState::ItemDone:
                // Only the step that enters the Done state stores. Without this test a space after
                // a value, as in {"a":1 }, would store it again with an empty token.
                if (previous != state) {
                    // Must come before the store, because ParseInt64 is used for the Integer kind.
                    // 9223372036854775808 becomes a float that keeps its digits.
                    if (kind == TTokenKind::Integer && IsOutOfRangeInteger(token)) kind = TTokenKind::Float;
                    if (state == TState::ValueDone)
                        storeMember();
                    else
                        addItem();
                    // The next member or item starts from empty buffers, since names and tokens
                    // are only ever appended to.
                    name.clear();
                    token.clear();
                    nested.reset();
                }
                break;
            case TState::ObjectEnd:
            case TState::ArrayEnd:
                // FPos stays on the closing bracket. An outer reader steps over it, and
                // CheckNothingAfterJSON counts on finding it there.
                return result;
            default:
                break;
        }
        // A kept character is read again in the new state. This cannot loop forever, since a kept
        // character has just moved the state from inside a token to Done, where no rule keeps it.
        if (outcome != TOutcome::Kept) ++FPos;
    }
    // Text without any container reads nothing; a started one must be closed.
    if (state != TState::Start) RaiseTextEnds(EndedInside(state, kind, object != nullptr));
    return result;
}

// A float read from text is written as that text when it is a JSON number
// (the lenient reader also takes ".5" or "1."); any other in the writer's
// general form.
void AppendFloat(std::string& AOut, const TMVValue& AValue) {
    // The cast fails for a value that reports vtFloat but is of another class; it has no source
    // text and takes the general form.
    const auto* number = dynamic_cast<const TMVValueFloat*>(&AValue);
    if (number && detail::IsJSONNumberText(number->SourceText()))
        AOut += number->SourceText();
    else
        AOut += FormatGeneralFloat(AValue.AsFloat(), 3);
}

// The text of a member value or array item, chosen by the kind it reports.
void AppendEntryValue(std::string& AOut, const TMVValue* AValue) {
    // A pair or item without a value is written as null, so the output remains valid JSON.
    if (!AValue) {
        AOut += "null";
        return;
    }
    switch (AValue->ValueType()) {
        case vtInteger: AOut += FormatInteger(AValue->AsInteger()); break;
        case vtFloat: AppendFloat(AOut, *AValue); break;
        case vtObject:
        // AppendJSON calls back into this function for its own entries, so nested containers are
        // written by recursion.
        case vtArray: AValue->AppendJSON(AOut); break;
        // Written without quotes, so the text has to be a JSON literal already.
        case vtBoolean: AOut += AValue->AsString(); break;
        case vtNull: AOut += "null"; break;
        // Any other kind is written as a quoted string from its text form.
        default: AppendJSONString(AOut, AValue->AsString()); break;
    }
}

}  // namespace


std::unique_ptr<TMVValue> ParseJSON(std::string_view AText, std::size_t& APos) {
    return ParseJSON(AText, APos, TMVJSONReadOptions());
}

namespace {

// Text that is not UTF-8 is refused before anything is read, so no raw
// invalid bytes reach a value (and later some output).
void CheckUTF8(std::string_view AText, std::size_t APos) {
    // A position past the end would make substr throw its own exception; such text is left to the
    // reader, which finds nothing.
    if (APos >= AText.size()) return;
    // Covers everything from APos to the end, so invalid bytes after the container are refused as
    // well.
    const std::size_t invalid = FirstInvalidUTF8(AText.substr(APos));
    // The offset found is relative to APos and is shifted back, so the error names a place in the
    // whole text.
    if (invalid != std::string_view::npos)
        throw EMVJSONError("JSON text that is not UTF-8 at " + TextPosition(AText, APos + invalid));
}

}  // namespace

// Returns nullptr when no container is found. Otherwise APos ends on the closing bracket, not
// after it.
std::unique_ptr<TMVValue> ParseJSON(std::string_view AText, std::size_t& APos, const TMVJSONReadOptions& AOptions) {
    CheckUTF8(AText, APos);
    std::unique_ptr<TMVValue> created;
    TJSONReader(AText, APos, AOptions).Read(nullptr, created, 1);
    return created;
}

TMVValue* ParseJSON(std::string_view AText, std::size_t& APos, TMVValue& ATarget) {
    return ParseJSON(AText, APos, ATarget, TMVJSONReadOptions());
}

TMVValue* ParseJSON(std::string_view AText, std::size_t& APos, TMVValue& ATarget,
                    const TMVJSONReadOptions& AOptions) {
    CheckUTF8(AText, APos);
    // Stays empty, because the reader creates a container only when it has no target. The returned
    // pointer is either the target or nullptr.
    std::unique_ptr<TMVValue> unused;
    return TJSONReader(AText, APos, AOptions).Read(&ATarget, unused, 1);
}

void AppendJSONString(std::string& AOut, std::string_view AText) {
    detail::TStringOut out(AOut);
    detail::WriteJSONString(out, AText);
}

void TMVObject::AppendJSON(std::string& AOut) const {
    AOut += '{';
    bool first = true;
    for (const TMVPair* pair : StoredPairs()) {
        if (!first) AOut += ", ";
        first = false;
        AppendJSONString(AOut, pair->Name());
        AOut += " : ";
        AppendEntryValue(AOut, pair->Value());
    }
    AOut += '}';
}

void TMVArray::AppendJSON(std::string& AOut) const {
    AOut += '[';
    bool first = true;
    for (const auto& item : FArray) {
        if (!first) AOut += ',';
        first = false;
        AppendEntryValue(AOut, item.get());
    }
    AOut += ']';
}

}  // namespace mv

namespace mv {

void CheckStrictJSON(std::string_view AText) { detail::TJSONTape::Check(AText); }

void CheckNothingAfterJSON(std::string_view AText, std::size_t APos) {
    // APos must be where ParseJSON left it, on the closing bracket, hence the step of one. Only
    // whitespace may follow; a NUL byte counts as content here.
    std::size_t rest = APos + 1;
    while (rest < AText.size() && (AText[rest] == ' ' || AText[rest] == '\t' || AText[rest] == '\n' || AText[rest] == '\r'))
        ++rest;
    if (rest < AText.size()) throw EMVJSONError("content after the JSON text at " + TextPosition(AText, rest));
}

}  // namespace mv
