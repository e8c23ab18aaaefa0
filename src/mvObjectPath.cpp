// Path addressing: "name(2)/given(1)" steps with 1-based positions.
#include <charconv>

#include "mvfhir/mvObject.h"

namespace mv {

namespace {

// Resolves textual paths to pairs and values in a tree of objects and arrays. A lookup cuts one
// step off the front of the path, finds its pair in the current object and hands the remaining
// text to the child object, which parses it with its own delimiters. Reads return plain pointers
// into the tree, or nullptr when a step leads nowhere. Writing follows the same walk but carries
// ownership of the new value, which comes back to the caller when no place is found for it.
bool IsDecimalDigits(std::string_view AText) {
    if (AText.empty()) return false;
    for (char c : AText)
        if (c < '0' || c > '9') return false;
    return true;
}

// Decimal digits with an optional leading minus sign, in the 32-bit range.
bool TryParseIndex(std::string_view AText, std::int32_t& AValue) {
    auto [end, ec] = std::from_chars(AText.data(), AText.data() + AText.size(), AValue);
    return ec == std::errc() && end == AText.data() + AText.size();
}

// The text after the first separator, empty when there is none.
std::string RestOfPath(std::string_view APath, const TMVPathInfo& AStep) {
    // Len counts the characters before the separator, so Len + 1 skips it: "name/given" has Len 4
    // and leaves "given". A trailing separator, as in "name/", also leaves an empty rest.
    if (static_cast<std::size_t>(AStep.Len) >= APath.size()) return {};
    return std::string(APath.substr(static_cast<std::size_t>(AStep.Len) + 1));
}

// The object element at the step's index, or nullptr.
TMVObject* IndexedObject(const TMVArray& AArray, const TMVPathInfo& AStep) {
    return dynamic_cast<TMVObject*>(AArray.GetItem(AStep.ArrayIndex));
}

// A name without delimiters that is not a position: it designates a member
// by name directly, with no path parsing.
bool IsPlainName(const TMVObject& AObject, std::string_view AName) {
    bool digitsOnly = true;
    bool delimiters = false;
    for (char c : AName) {
        digitsOnly = digitsOnly && c >= '0' && c <= '9';
        // Any punctuation may be a delimiter a derived class chose.
        delimiters = delimiters || !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                     c == '_' || c == '.' || c == '-' || static_cast<unsigned char>(c) >= 0x80);
    }
    // "2" must go through ParsePathStep, which turns it into a position, so digits alone do not
    // count as a plain name.
    if (AName.empty() || digitsOnly) return false;
    if (!delimiters) return true;
    const char separator = AObject.PathSeparator();
    const char open = AObject.IndexOpenChar();
    const char close = AObject.IndexCloseChar();
    return AName.find_first_of(std::string{separator, open, close}) == std::string_view::npos;
}

}  // namespace

// Splits off the first step: "name(2)/given(1)" gives Name "name", Len 7 and ArrayIndex 1.
TMVPathInfo ParsePathStep(const TMVObject& AObject, std::string_view APath) {
    const char separator = AObject.PathSeparator();
    const char open = AObject.IndexOpenChar();
    const char close = AObject.IndexCloseChar();
    TMVPathInfo info;
    std::string indexText;
    bool insideIndex = false;
    std::size_t walked = 0;
    // The separator ends the step even inside an unclosed index, and "name(2" reads the same as
    // "name(2)".
    for (; walked < APath.size() && APath[walked] != separator; ++walked) {
        char c = APath[walked];
        if (c == open && !insideIndex)
            insideIndex = true;
        else if (c == close && insideIndex)
            insideIndex = false;
        else if (insideIndex)
            indexText += c;
        else
            info.Name += c;
    }
    info.Len = static_cast<std::int32_t>(walked);
    std::int32_t number = 0;
    // Position "3" becomes NameIndex 2. Digits too large for 32 bits fail to parse and stay an
    // ordinary name.
    if (IsDecimalDigits(info.Name) && TryParseIndex(info.Name, number)) {
        info.NameIsIndex = true;
        info.NameIndex = number - 1;
    }
    // Records that index text was given, even if it is not a number; GetValue needs this to tell
    // "name" from "name(1)", which both have ArrayIndex 0.
    info.ArrayIndexExists = !indexText.empty();
    info.ArrayIndex = (TryParseIndex(indexText, number) && number != 0) ? number - 1 : 0;
    return info;
}

TMVPair* TMVObject::FindStepPair(const TMVPathInfo& AStep) const {
    if (AStep.NameIsIndex) return GetPair(AStep.NameIndex);
    return FindPairByName(AStep.Name);
}

TMVPair* TMVObject::GetPair(const std::string& AName) const {
    if (IsPlainName(*this, AName)) return FindPairByName(AName);
    TMVPathInfo step = ParsePathStep(*this, AName);
    // An empty path, or one that starts with the separator, has a step of length zero.
    if (step.Len == 0) return nullptr;
    TMVPair* pair = FindStepPair(step);
    if (!pair) return nullptr;
    std::string rest = RestOfPath(AName, step);
    // On the last step an index has no effect: "name(2)" returns the pair that holds the whole
    // array.
    if (rest.empty()) return pair;
    TMVValue* value = pair->Value();
    if (auto* object = dynamic_cast<TMVObject*>(value)) return object->GetPair(rest);
    if (auto* array = dynamic_cast<TMVArray*>(value)) {
        // Without an index the walk enters the first element, so "name/given" reads like
        // "name(1)/given".
        TMVObject* element = IndexedObject(*array, step);
        return element ? element->GetPair(rest) : nullptr;
    }
    return nullptr;
}

TMVValue* TMVObject::GetValue(const std::string& APath) const {
    if (IsPlainName(*this, APath)) {
        TMVPair* pair = FindPairByName(APath);
        return pair ? pair->Value() : nullptr;
    }
    TMVPathInfo step = ParsePathStep(*this, APath);
    if (step.Len == 0) return nullptr;
    TMVPair* pair = FindStepPair(step);
    if (!pair) return nullptr;
    TMVValue* value = pair->Value();
    auto* array = dynamic_cast<TMVArray*>(value);
    std::string rest = RestOfPath(APath, step);
    if (!rest.empty()) {
        if (auto* object = dynamic_cast<TMVObject*>(value)) return object->GetValue(rest);
        if (array) {
            TMVObject* element = IndexedObject(*array, step);
            return element ? element->GetValue(rest) : nullptr;
        }
        return nullptr;
    }
    // "name" returns the array itself, while "name(1)" returns its first element, or nullptr if
    // that element is not an object.
    if (array && step.ArrayIndexExists) return IndexedObject(*array, step);
    return value;
}

// A refused value is returned to the caller, still owned; a missing pair is not created. A
// non-null result can also be what SetItem hands back after a replacement, so it does not by
// itself mean failure.
std::unique_ptr<TMVValue> TMVObject::SetValue(const std::string& APath, std::unique_ptr<TMVValue> AValue) {
    SettleMembers();
    TMVPathInfo step = ParsePathStep(*this, APath);
    if (step.Len == 0) return AValue;
    TMVPair* pair = FindStepPair(step);
    if (!pair) return AValue;
    TMVValue* value = pair->Value();
    auto* array = dynamic_cast<TMVArray*>(value);
    std::string rest = RestOfPath(APath, step);
    if (rest.empty()) {
        if (array) {
            // A last step without an index targets element 0, not the array as a whole. An index
            // past the end appends, however far past it is: with two elements, "name(9)" adds the
            // third.
            if (step.ArrayIndex < array->Count()) return array->SetItem(step.ArrayIndex, std::move(AValue));
            array->AddItem(std::move(AValue));
            return nullptr;
        }
        pair->set_Value(std::move(AValue));
        return nullptr;
    }
    if (auto* object = dynamic_cast<TMVObject*>(value)) return object->SetValue(rest, std::move(AValue));
    if (array) {
        TMVObject* element = IndexedObject(*array, step);
        // AValue is moved into the call only when the element exists, so otherwise it is still
        // there to be handed back.
        return element ? element->SetValue(rest, std::move(AValue)) : std::move(AValue);
    }
    return AValue;
}

}  // namespace mv

