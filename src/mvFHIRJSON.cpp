// FHIR JSON: the writer (object and array forms) and the reader that copies a
// parsed JSON tree into FHIR objects guided by their definitions.
#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "mvFHIRLexical.h"
#include "mvFHIRReading.h"
#include "mvJSONTape.h"
#include "mvReadArena.h"
#include "mvTextOut.h"
#include "mvfhir/mvFHIRObject.h"

namespace mv {

namespace {

using detail::IsResourceMember;

// A value placed in a choice member is written under the alternative whose
// type is the value's type; otherwise under the stored name.
const std::string& WrittenName(const std::string& AStoredName, const TMVValue& AValue) {
    // The result refers to a string owned elsewhere, either the choice's alternative or
    // AStoredName itself, so it must not be used after the value or the stored name is gone.
    const std::string* alternative = detail::ChoiceAlternativeName(AValue);
    return alternative ? *alternative : AStoredName;
}

void WriteObjectJSON(detail::TTextOut& AOut, const TMVFHIRObject& AObject);
void WriteArrayJSON(detail::TTextOut& AOut, const TMVFHIRArray& AArray);

void AppendScalarOrContainer(detail::TTextOut& AOut, const TMVValue& AValue, bool AInArray) {
    switch (AValue.ValueType()) {
        case vtString:
        case vtDateTime:
            if (const TPrimitive* primitive = PrimitiveOf(&AValue))
                detail::WriteJSONString(AOut, primitive->ValueText());
            else
                detail::WriteJSONString(AOut, AValue.AsString());
            break;
        case vtInteger:
        case vtFloat:
            AOut.Append(AValue.AsString());
            break;
        case vtBoolean:
            AOut.Append(AValue.AsString());
            if (AInArray) AOut.Append(' ');
            break;
        case vtObject:
        case vtArray:
            // FHIR elements are written straight into the cursor; other
            // values write themselves.
            if (const TMVFHIRObject* object = FHIRObjectOf(&AValue))
                WriteObjectJSON(AOut, *object);
            else if (const TMVFHIRArray* array = FHIRArrayOf(&AValue))
                WriteArrayJSON(AOut, *array);
            else
                AOut.AppendBy([&](std::string& AText) { AValue.AppendJSON(AText); });
            break;
        default:
            AOut.Append("null");
            break;
    }
}

// The JSON text of a parsed value, as the value model writes it (decimals
// keep their text).
std::string JSONTextOf(const TMVValue& AValue) {
    // JSONToFHIRObject uses this to turn a value tree back into text. A scalar at the top is
    // allowed too, and any kind not listed is written as a quoted string.
    std::string text;
    switch (AValue.ValueType()) {
        case vtObject:
        case vtArray: AValue.AppendJSON(text); break;
        case vtInteger:
        case vtFloat:
        case vtBoolean: text = AValue.AsString(); break;
        case vtNull: text = "null"; break;
        default: AppendJSONString(text, AValue.AsString()); break;
    }
    return text;
}

using detail::TJSONChildren;
using detail::TJSONNode;
using detail::TJSONTape;

// Treats an absent node and a written null alike. Code that must tell them apart tests the pointer
// itself, as ReadArray does before it compares lengths.
bool IsJSONNull(const TJSONNode* ANode) { return !ANode || ANode->Kind == vtNull; }

// A string member by its exact name ("" when missing or not a string).
std::string MemberText(const TJSONTape& ATape, const TJSONNode* AObject, std::string_view AName) {
    // The kind test comes before the text is used, so "resourceType" : 5 gives the same empty
    // result as no resourceType at all.
    const TJSONNode* member = ATape.Member(AObject, AName);
    return member && member->Kind == vtString ? std::string(member->Text) : std::string();
}

// The items of a JSON array in order, or the one value given where an array
// belongs as an array of one; none for a missing node. Walks the tape
// without a copy.
class TArrayItems {
public:
    TArrayItems(const TJSONTape& ATape, const TJSONNode* ANode)
        : FSingle(ANode && ANode->Kind != vtArray ? ANode : nullptr),
          FNext(FSingle || !ANode ? TJSONChildren::iterator(nullptr, nullptr, 0) : ATape.Children(ANode).begin()),
          FSize(!ANode ? 0 : FSingle ? 1 : ANode->Count),
          FLeft(FSize) {}
    std::size_t Size() const { return FSize; }
    // The next item; nullptr past the last.
    const TJSONNode* Next() {
        if (FLeft == 0) return nullptr;
        --FLeft;
        if (FSingle) return FSingle;
        const TJSONNode* item = *FNext;
        ++FNext;
        return item;
    }

private:
    const TJSONNode* FSingle;
    TJSONChildren::iterator FNext;
    std::size_t FSize;
    std::size_t FLeft;
};

// The text of a node as the value model writes it (unknown content is kept
// in that form).
std::string NodeJSONText(const TJSONNode& ANode) {
    std::string text;
    switch (ANode.Kind) {
        case vtObject:
        case vtArray: {
            // Unknown content has no definition to restore anything from, so the parse is asked to
            // keep nulls and literal names before the tree is written out again.
            TMVJSONReadOptions options;
            options.KeepNulls = true;
            options.LiteralNames = true;
            std::size_t position = 0;
            try {
                if (std::unique_ptr<TMVValue> parsed = ParseJSON(ANode.Text, position, options)) parsed->AppendJSON(text);
            } catch (const EMVError&) {
                // A number the value model cannot hold (1e400): kept as written.
                text = ANode.Text;
            }
            break;
        }
        case vtString: AppendJSONString(text, ANode.Text); break;
        case vtInteger: text = FormatInteger(detail::IntegerOf(ANode)); break;
        case vtBoolean: text = ANode.Boolean ? "true" : "false"; break;
        case vtNull: text = "null"; break;
        // Decimals end here and keep their source digits: 1.50 stays 1.50. Integers were
        // reformatted from their number above.
        default: text = ANode.Text; break;
    }
    return text;
}

// A number node's text as the value model gives it.
std::string NumberText(const TJSONNode& ANode) {
    // Used both for messages and as the input of the decimal conversion, so a decimal such as 1.50
    // arrives there with its trailing zero.
    return ANode.Kind == vtInteger ? FormatInteger(detail::IntegerOf(ANode)) : std::string(ANode.Text);
}

class TFHIRJSONReader {
public:
    TFHIRJSONReader(TMVFHIRLibraryHelper& ALibrary, const TJSONTape& ATape, TMVFHIRReadLog& ALog,
                    std::string ARootPath)
        : FLibrary(ALibrary), FTape(ATape), FLog(ALog), FPath(std::move(ARootPath)) {}

    // ADepth is 1 for the text as a whole and grows by one for each nested object. The value 1
    // matters beyond counting: it selects the top-level treatment of resourceType and of a wrong
    // kind.
    void Read(const TJSONNode* ASource, TMVFHIRObject* ATarget, int ADepth);

private:
    void Report(const std::string& AMessage) { FLog.Report(FPath.Text(), AMessage); }
    // A string of the text that had a lone surrogate escape, kept as U+FFFD:
    // an issue where it is read.
    void CheckSurrogates(std::string_view AText) {
        if (FTape.HoldsLoneSurrogate(AText)) Report(kLoneSurrogate);
    }
    // The same for the strings anywhere in a node kept as unknown content.
    void CheckSurrogatesWithin(const TJSONNode* ANode) {
        if (!ANode || !FTape.HasLoneSurrogates()) return;
        const TJSONNode* const end = FTape.Root() + ANode->End;
        for (const TJSONNode* node = ANode; node < end; ++node)
            if ((node != ANode && FTape.HoldsLoneSurrogate(node->Name)) ||
                (node->Kind == vtString && FTape.HoldsLoneSurrogate(node->Text))) {
                Report(kLoneSurrogate);
                return;
            }
    }
    static constexpr const char* kLoneSurrogate =
        "a lone surrogate escape (\\ud800-\\udfff without its other half), read as U+FFFD";
    // Reports a value that is not of its type's lexical form; it is stored
    // all the same, as read.
    void CheckForm(const TMVType* AType, const detail::TPrimitiveValue& AValue) {
        std::string reason;
        if (!detail::HasLexicalForm(AType, AValue, reason)) Report(reason);
    }
    // Reads the members of a JSON object; AExtrasOnly for a primitive's
    // "_name" object, which may not carry "value".
    void ReadMembers(const TJSONNode* ASource, TMVFHIRObject* ATarget, bool AExtrasOnly, int ADepth);
    // One member from its value and its "_name" object (either may be absent).
    void ReadMember(const TJSONNode* AValue, const TJSONNode* AExtras, TMVFHIRObject* ATarget, TMVPair* AMember,
                    TMVFHIRDefinition* AAlternative, int ADepth);
    void ReadObjectMember(const TJSONNode* ASource, TMVFHIRObject* ATarget, TMVPair* AMember,
                          TMVFHIRDefinition* AAlternative, int ADepth);
    void ReadPrimitive(const TJSONNode* AValue, const TJSONNode* AExtras, TMVFHIRObject* APrimitive, int ADepth);
    bool CheckedValue(const TJSONNode* ASource, TMVValueType AKind, detail::TPrimitiveValue& AValue);
    void ReadArray(const TJSONNode* AValues, const TJSONNode* AExtras, TMVFHIRArray* AArray, int ADepth);
    // Reads an item before it joins its array: false when nothing of it could
    // be read (the reason is reported), so no empty item is made up.
    bool ReadArrayItem(const TJSONNode* AValue, const TJSONNode* AExtras, TMVFHIRObject* AItem, int ADepth);
    std::unique_ptr<TMVValue> NewArrayItem(const TJSONNode* ASource, TMVFHIRArray* AArray);
    std::string ResourceTypeOf(const TJSONNode* ASource);
    void KeepUnknown(TMVFHIRObject* ATarget, const std::string& AName, const TJSONNode* AValue, TMVPair*& AAnchor) {
        if (!AValue) return;
        CheckSurrogatesWithin(AValue);
        detail::KeepUnknown(*ATarget, AName, ffmtJSON, NodeJSONText(*AValue), AAnchor);
    }

    TMVFHIRLibraryHelper& FLibrary;
    const TJSONTape& FTape;
    TMVFHIRReadLog& FLog;
    detail::TReadPath FPath;
};

bool TFHIRJSONReader::CheckedValue(const TJSONNode* ASource, TMVValueType AKind, detail::TPrimitiveValue& AValue) {
    const TMVValueType found = ASource->Kind;
    AValue.Kind = AKind;
    bool fits = false;
    switch (AKind) {
        case vtString:
        case vtDateTime:
            fits = found == vtString;
            if (fits) {
                CheckSurrogates(ASource->Text);
                AValue.Text = std::string(ASource->Text);
            }
            break;
        case vtBoolean:
            fits = found == vtBoolean;
            AValue.Boolean = ASource->Boolean;
            break;
        case vtInteger:
            // An integral number keeps its value whether or not it has a decimal point.
            if (found == vtInteger || found == vtFloat) {
                const double number = detail::FloatOf(*ASource);
                if (std::trunc(number) != number || number < INT32_MIN || number > INT32_MAX) {
                    Report(NumberText(*ASource) + " is not an integer (32-bit)");
                    return false;
                }
                fits = true;
                AValue.Integer = static_cast<std::int64_t>(number);
            }
            break;
        case vtFloat:
            if (found == vtInteger || found == vtFloat) {
                std::string reason;
                if (!detail::PrimitiveFromText(vtFloat, NumberText(*ASource), AValue, reason)) {
                    Report(reason);
                    return false;
                }
                fits = true;
            }
            break;
        default:
            break;
    }
    if (!fits) Report(std::string("expected ") + detail::KindText(AKind) + ", found " + detail::KindText(found));
    return fits;
}

// Value and extras are read independently: a value of the wrong kind is reported and skipped, yet
// the id and extensions beside it are still read.
void TFHIRJSONReader::ReadPrimitive(const TJSONNode* AValue, const TJSONNode* AExtras, TMVFHIRObject* APrimitive,
                                    int ADepth) {
    if (!IsJSONNull(AValue)) {
        detail::TPrimitiveValue value;
        if (CheckedValue(AValue, APrimitive->ValueType(), value)) {
            // The form is checked before the store, because the store moves the value away. A
            // failed check only reports.
            CheckForm(APrimitive->TypeObject(), value);
            detail::StorePrimitiveValue(*APrimitive, std::move(value));
        }
    }
    if (IsJSONNull(AExtras)) return;
    if (AExtras->Kind != vtObject) {
        Report(std::string("expected an object of id and extension, found ") + detail::KindText(AExtras->Kind));
        return;
    }
    detail::BeginReading(APrimitive);
    // The true flag makes ReadMembers refuse "value" here. Depth is tested in Read, so the limit
    // takes effect when an extension inside these extras is read.
    ReadMembers(AExtras, APrimitive, true, ADepth + 1);
}

// Returns an empty name in two cases, but reports only one: an object that lacks the marker. A
// node that is no object is left for other code to report.
std::string TFHIRJSONReader::ResourceTypeOf(const TJSONNode* ASource) {
    const bool isObject = ASource && ASource->Kind == vtObject;
    const std::string type = isObject ? MemberText(FTape, ASource, "resourceType") : std::string();
    if (isObject && type.empty()) Report("resource without \"resourceType\"");
    return type;
}

// Creates an item that is not yet part of the array, so the caller can still drop it. An ordinary
// array makes the item itself; an array of resources must first look into the JSON, because the
// definition alone does not fix the type.
std::unique_ptr<TMVValue> TFHIRJSONReader::NewArrayItem(const TJSONNode* ASource, TMVFHIRArray* AArray) {
    TMVFHIRDefinition* elementType = FHIRDefinitionOf(AArray->TypeObject());
    if (!elementType || elementType->Info().DefType != 'R') return AArray->NewItem();
    // Contained resources get the type their JSON names.
    bool known = true;
    const std::string type = ResourceTypeOf(ASource);
    std::unique_ptr<TMVValue> item = detail::NewResourceItem(FLibrary, *AArray, type, known);
    if (!known) Report(detail::UnknownResourceTypeMessage(type));
    return item;
}

void TFHIRJSONReader::ReadArray(const TJSONNode* AValues, const TJSONNode* AExtras, TMVFHIRArray* AArray,
                                int ADepth) {
    for (const TJSONNode* given : {AValues, AExtras})
        if (!IsJSONNull(given) && given->Kind != vtArray)
            Report(std::string("expected an array, found ") + detail::KindText(given->Kind) +
                   " (read as an array of one)");
    TArrayItems values(FTape, AValues);
    TArrayItems extras(FTape, AExtras);
    if (AValues && AExtras && values.Size() != extras.Size())
        Report("the \"_\" array has " + std::to_string(extras.Size()) + " items for " + std::to_string(values.Size()) +
               " values");
    const std::size_t count = std::max(values.Size(), extras.Size());
    for (std::size_t i = 0; i < count; ++i) {
        detail::TPathStep step(FPath, i);
        const TJSONNode* value = values.Next();
        const TJSONNode* extra = extras.Next();
        if (IsJSONNull(value) && IsJSONNull(extra)) {
            Report("null item");
            continue;
        }
        std::unique_ptr<TMVValue> created = NewArrayItem(value, AArray);
        if (!created) continue;
        TMVFHIRObject* object = FHIRObjectOf(created.get());
        if (object && !ReadArrayItem(value, extra, object, ADepth)) continue;
        AArray->AddItem(std::move(created));
    }
}

bool TFHIRJSONReader::ReadArrayItem(const TJSONNode* AValue, const TJSONNode* AExtras, TMVFHIRObject* AItem,
                                    int ADepth) {
    detail::BeginReading(AItem);
    if (detail::IsScalarKind(AItem->ValueType())) {
        ReadPrimitive(AValue, AExtras, AItem, ADepth);
        TPrimitive* primitive = PrimitiveOf(AItem);
        return !primitive || primitive->HasValue() || primitive->HasExtras();
    }
    if (!IsJSONNull(AExtras)) Report("\"_\" extras on an element that is not primitive");
    if (!AValue || AValue->Kind != vtObject) {
        Report(std::string("expected an object, found ") + detail::KindText(AValue ? AValue->Kind : vtNull));
        return false;
    }
    Read(AValue, AItem, ADepth + 1);
    if (detail::IsWritten(*AItem)) return true;
    Report("empty object, left out");
    return false;
}

// Handles a member whose value is an object, by the kind of its definition: a choice is first
// resolved, a resource first gets its type from the JSON, and other types are given their members
// before Read fills them.
void TFHIRJSONReader::ReadObjectMember(const TJSONNode* ASource, TMVFHIRObject* ATarget, TMVPair* AMember,
                                       TMVFHIRDefinition* AAlternative, int ADepth) {
    TMVFHIRObject* member = FHIRObjectOf(AMember->Value());
    if (!member) return;
    TMVFHIRDefinition* type = FHIRDefinitionOf(member->TypeObject());
    const char defType = type ? type->Info().DefType : '\0';
    if (defType == 'L') {
        if (!AAlternative) {
            // The member was named without a type, such as "value" where "valueString" is needed,
            // so nothing tells which alternative to create.
            Report("a choice needs its type in the name");
            return;
        }
        member = detail::ResolveChoice(FLibrary, *AMember, *member, type, AAlternative);
        if (member) Read(ASource, member, ADepth + 1);
        return;
    }
    if (defType == 'P') return;
    // A member's own structure may not be set up yet. It has to be before Read, because
    // ReadMembers finds its targets through the object's defined members.
    if (!member->TypeImplemented() && type) {
        if (defType == 'R') {
            // The kind is tested before ResourceTypeOf, which would return an empty name for a
            // non-object without reporting it.
            if (ASource->Kind != vtObject) {
                Report(std::string("expected a resource object, found ") + detail::KindText(ASource->Kind));
                return;
            }
            bool known = true;
            const std::string resourceType = ResourceTypeOf(ASource);
            member = detail::SettleResourceMember(FLibrary, *AMember, *member, resourceType, *ATarget, known);
            if (!known) Report(detail::UnknownResourceTypeMessage(resourceType));
        } else {
            member->ImplementPartially(type);
        }
    }
    Read(ASource, member, ADepth + 1);
}

// Decides how one member is read. The tests run from general to specific and each branch returns:
// nulls, arrays, a stray array, choices, primitives, plain values, and last objects.
void TFHIRJSONReader::ReadMember(const TJSONNode* AValue, const TJSONNode* AExtras, TMVFHIRObject* ATarget,
                                 TMVPair* AMember, TMVFHIRDefinition* AAlternative, int ADepth) {
    TMVValue* value = AMember->Value();
    if (!value) return;
    if (IsJSONNull(AValue) && IsJSONNull(AExtras)) {
        Report("null value");
        return;
    }
    const TMVValueType kind = value->ValueType();
    if (kind == vtArray) {
        // An array member also accepts a lone value here; ReadArray reports it and reads it as one
        // item.
        if (TMVFHIRArray* array = FHIRArrayOf(value)) ReadArray(AValue, AExtras, array, ADepth);
        return;
    }
    // The opposite case is not forgiven: an array given for a single member is reported and
    // ignored, and its first item is not picked.
    if (AValue && AValue->Kind == vtArray) {
        Report("expected a single value, found an array");
        return;
    }
    // A choice member resolves to its alternative first; a primitive reads its
    // value and its "_name" object.
    TMVFHIRObject* member = FHIRObjectOf(value);
    TMVFHIRDefinition* type = member ? FHIRDefinitionOf(member->TypeObject()) : nullptr;
    if (type && type->Info().DefType == 'L' && AAlternative) {
        member = detail::ResolveChoice(FLibrary, *AMember, *member, type, AAlternative);
        if (!member) return;
    }
    if (member && detail::IsScalarKind(member->ValueType())) {
        ReadPrimitive(AValue, AExtras, member, ADepth);
        return;
    }
    // The extras are reported and dropped, but a value beside them is still read. With extras
    // alone, the next line ends the work.
    if (!IsJSONNull(AExtras)) Report("\"_\" extras on an element that is not primitive");
    if (IsJSONNull(AValue)) return;
    if (detail::IsScalarKind(kind)) {
        // A plain value member (a primitive's own "value").
        detail::TPrimitiveValue checked;
        // The value is stored through ATarget and not through AMember, because the member found is
        // the primitive's own value and ATarget is that primitive.
        if (CheckedValue(AValue, kind, checked)) {
            CheckForm(ATarget->TypeObject(), checked);
            detail::StorePrimitiveValue(*ATarget, std::move(checked));
        }
        return;
    }
    ReadObjectMember(AValue, ATarget, AMember, AAlternative, ADepth);
}

// Equal names; most names differ in length or at an end, which is checked
// before the bytes are compared.
bool SameName(std::string_view A, std::string_view B) {
    return A.size() == B.size() && (A.empty() || (A.front() == B.front() && A.back() == B.back() && A == B));
}

// The member "_name" of name, among an object's members; nullptr when none.
const TJSONNode* ExtrasOf(std::span<const TJSONNode*> AMembers, std::string_view AName) {
    for (const TJSONNode* member : AMembers)
        if (member->Name.size() == AName.size() + 1 && member->Name.starts_with('_') && member->Name.ends_with(AName))
            return member;
    return nullptr;
}

void TFHIRJSONReader::ReadMembers(const TJSONNode* ASource, TMVFHIRObject* ATarget, bool AExtrasOnly, int ADepth) {
    const bool typed = ATarget->TypeObject() != nullptr;
    // The members in order, for the repeated-name and "_name" lookups: on
    // the stack for objects of usual size.
    std::array<const TJSONNode*, 32> inlineMembers;
    std::vector<const TJSONNode*> manyMembers;
    if (ASource->Count > inlineMembers.size()) manyMembers.resize(ASource->Count);
    const std::span<const TJSONNode*> members(manyMembers.empty() ? inlineMembers.data() : manyMembers.data(),
                                              ASource->Count);
    bool hasExtras = false;
    std::size_t at = 0;
    for (const TJSONNode* member : FTape.Children(ASource)) {
        members[at++] = member;
        hasExtras = hasExtras || member->Name.starts_with('_');
    }
    if (!AExtrasOnly) ATarget->ReserveMembers(members.size());
    auto indexOf = [&](std::string_view AName) {
        for (std::size_t i = 0; i < members.size(); ++i)
            if (SameName(members[i]->Name, AName)) return static_cast<int>(i);
        return -1;
    };
    TMVPair* anchor = nullptr;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string_view sourceName = members[i]->Name;
        if (FTape.HasLoneSurrogates() && FTape.HoldsLoneSurrogate(sourceName)) {
            detail::TPathStep step(FPath, sourceName);
            Report(kLoneSurrogate);
        }
        if (std::any_of(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(i),
                        [&](const TJSONNode* AEarlier) { return SameName(AEarlier->Name, sourceName); })) {
            detail::TPathStep step(FPath, sourceName);
            Report("a second member of the same name, left out");
            continue;
        }
        // The type marker of the text read and of the resources in it; an
        // element of that name elsewhere (ExampleScenario.instance, even read
        // by itself) is content.
        if (!AExtrasOnly && sourceName == "resourceType" &&
            ((ADepth == 1 && !detail::DefinesMember(*ATarget, "resourceType")) ||
             detail::CarriesResourceType(*ATarget))) {
            if (members[i]->Kind == vtString && FTape.HoldsLoneSurrogate(members[i]->Text)) {
                detail::TPathStep step(FPath, sourceName);
                Report(kLoneSurrogate);
            }
            continue;
        }
        // "name" and "_name" are read together, whichever comes first.
        const TJSONNode* value = members[i];
        const TJSONNode* extras = nullptr;
        std::string_view name = sourceName;
        if (hasExtras && sourceName.starts_with('_')) {
            name.remove_prefix(1);
            if (indexOf(name) >= 0) continue;
            extras = value;
            value = nullptr;
        } else if (hasExtras) {
            extras = ExtrasOf(members, name);
        }
        detail::TPathStep step(FPath, name);
        TMVFHIRDefinition* alternative = nullptr;
        TMVPair* member = AExtrasOnly && name == "value" ? nullptr : detail::FindDefinedMember(*ATarget, name, alternative);
        if (!member) {
            const std::string unknown(name);
            if (typed) Report(detail::UnknownMemberMessage(*ATarget, unknown));
            if (!AExtrasOnly && !detail::IsSecondAlternative(*ATarget, unknown)) {
                KeepUnknown(ATarget, unknown, value, anchor);
                if (extras) KeepUnknown(ATarget, "_" + unknown, extras, anchor);
            }
            continue;
        }
        anchor = member;
        ReadMember(value, extras, ATarget, member, alternative, ADepth);
    }
}

void TFHIRJSONReader::Read(const TJSONNode* ASource, TMVFHIRObject* ATarget, int ADepth) {
    if (ADepth > MaxFHIRDepth)
        throw EMVFHIRReaderError(FPath.Text(), "FHIR JSON nested deeper than " + std::to_string(MaxFHIRDepth) + " levels");
    if (!ASource || ASource->Kind != vtObject) {
        const TMVValueType kind = ATarget->ValueType();
        if (detail::IsScalarKind(kind)) {
            ReadPrimitive(ASource, nullptr, ATarget, ADepth);
            return;
        }
        if (!ASource && kind != vtObject) return;
        // The text as a whole is not a resource; a nested element of the
        // wrong kind is an issue.
        if (ADepth == 1) detail::RaiseKindError(FPath.Text(), kind);
        Report(std::string("expected an object, found ") + detail::KindText(ASource ? ASource->Kind : vtNull));
        return;
    }
    ReadMembers(ASource, ATarget, false, ADepth);
}

}  // namespace

// ---- writer ----

namespace {

void AppendMemberName(detail::TTextOut& AOut, bool& AFirst, const std::string& AName) {
    if (!AFirst) AOut.Append(", ");
    AFirst = false;
    detail::WriteJSONString(AOut, AName);
    AOut.Append(" : ");
}

// Whether what was written from AStart is "{}" or "[]": an element holding
// only content kept from FHIR XML has nothing FHIR JSON carries, and is left
// out (written, it would not read back).
bool IsEmptyContainerText(const detail::TTextOut& AOut, std::size_t AStart) {
    const std::string_view written = AOut.WrittenFrom(AStart);
    return written == "{}" || written == "[]";
}

// Appends "AName" : value, the value written by AWriteValue; nothing at all
// when the value writes as "{}" or "[]" (IsEmptyContainerText).
template <class TWriteValue>
void AppendMemberUnlessEmpty(detail::TTextOut& AOut, bool& AFirst, const std::string& AName, TWriteValue AWriteValue) {
    const std::size_t memberStart = AOut.Size();
    const bool wasFirst = AFirst;
    AppendMemberName(AOut, AFirst, AName);
    const std::size_t valueStart = AOut.Size();
    AWriteValue();
    if (IsEmptyContainerText(AOut, valueStart)) {
        AOut.Truncate(memberStart);
        AFirst = wasFirst;
    }
}

// A primitive's id and extensions: its members other than "value".
void AppendExtrasJSON(detail::TTextOut& AOut, const TMVObject& APrimitive) {
    AOut.Append('{');
    bool first = true;
    for (const auto& pair : APrimitive.StoredPairs()) {
        const TMVValue* value = pair->Value();
        if (pair->Name() == "value" || !value || value->IsNull()) continue;
        AppendMemberUnlessEmpty(AOut, first, pair->Name(), [&] { AppendScalarOrContainer(AOut, *value, false); });
    }
    AOut.Append('}');
}

// Whether an array of primitives needs FHIR JSON's "_name" array: an item
// carries an id or extensions, or has no value.
bool NeedsExtrasArray(const TMVArray& AArray) {
    // The first item decides for the whole array whether it holds primitives.
    if (AArray.List().empty() || !PrimitiveOf(AArray.List().front().get())) return false;
    return std::any_of(AArray.List().begin(), AArray.List().end(), [](const auto& item) {
        auto* primitive = PrimitiveOf(item.get());
        return primitive && (primitive->HasExtras() || !primitive->HasValue());
    });
}

// "name" : [values, null where none], "_name" : [extras, null where none].
void AppendPrimitiveArrayJSON(detail::TTextOut& AOut, bool& AFirst, const std::string& AName, const TMVArray& AArray) {
    bool anyValue = false;
    for (const auto& item : AArray.List()) {
        auto* primitive = PrimitiveOf(item.get());
        anyValue = anyValue || !primitive || primitive->HasValue();
    }
    if (anyValue) {
        AppendMemberName(AOut, AFirst, AName);
        AOut.Append('[');
        for (std::size_t i = 0; i < AArray.List().size(); ++i) {
            if (i > 0) AOut.Append(',');
            auto* primitive = PrimitiveOf(AArray.List()[i].get());
            if (primitive && !primitive->HasValue())
                AOut.Append("null");
            else
                AppendScalarOrContainer(AOut, *AArray.List()[i], true);
        }
        AOut.Append(']');
    }
    const std::size_t extrasStart = AOut.Size();
    const bool wasFirst = AFirst;
    AppendMemberName(AOut, AFirst, "_" + AName);
    AOut.Append('[');
    bool anyExtras = false;
    for (std::size_t i = 0; i < AArray.List().size(); ++i) {
        if (i > 0) AOut.Append(',');
        auto* primitive = PrimitiveOf(AArray.List()[i].get());
        const std::size_t itemStart = AOut.Size();
        if (primitive && primitive->HasExtras()) AppendExtrasJSON(AOut, *primitive);
        if (AOut.Size() == itemStart || IsEmptyContainerText(AOut, itemStart)) {
            AOut.Truncate(itemStart);
            AOut.Append("null");
        } else {
            anyExtras = true;
        }
    }
    AOut.Append(']');
    // Extras that write nothing (content kept from FHIR XML only): no array.
    if (!anyExtras) {
        AOut.Truncate(extrasStart);
        AFirst = wasFirst;
    }
}

// One member: its value, and for primitives the "_name" object beside it.
void AppendMemberJSON(detail::TTextOut& AOut, bool& AFirst, const std::string& AStoredName, const TMVValue& AValue) {
    if (!AValue.ItemDefinition()) {
        if (auto* kept = dynamic_cast<const TMVFHIRUnknownContent*>(&AValue)) {
            if (kept->Format() != ffmtJSON) return;
            AppendMemberName(AOut, AFirst, AStoredName);
            AOut.Append(kept->Text());
            return;
        }
    }
    const std::string& name = WrittenName(AStoredName, AValue);
    const TMVValueType kind = AValue.ValueType();
    if (kind == vtArray) {
        auto& array = static_cast<const TMVArray&>(AValue);
        if (NeedsExtrasArray(array)) {
            AppendPrimitiveArrayJSON(AOut, AFirst, name, array);
            return;
        }
    } else if (detail::IsScalarKind(kind)) {
        if (auto* primitive = PrimitiveOf(&AValue)) {
            if (primitive->HasValue()) {
                AppendMemberName(AOut, AFirst, name);
                AppendScalarOrContainer(AOut, AValue, false);
            }
            if (primitive->HasExtras())
                AppendMemberUnlessEmpty(AOut, AFirst, "_" + name, [&] { AppendExtrasJSON(AOut, *primitive); });
            return;
        }
    }
    AppendMemberUnlessEmpty(AOut, AFirst, name, [&] { AppendScalarOrContainer(AOut, AValue, false); });
}

void WriteObjectJSON(detail::TTextOut& AOut, const TMVFHIRObject& AObject) {
    detail::CheckDefinitionLoaded(AObject, "write");
    AOut.Append('{');
    bool first = true;
    // An element named "resourceType" (ExampleScenario.instance) is written as
    // the member it is, never as a second type marker.
    const TMVFHIRLayout* layout = AObject.MemberLayout();
    if ((AObject.IsResource() || !AObject.ParentNode() || IsResourceMember(AObject)) &&
        !(layout && layout->Find("resourceType"))) {
        AOut.Append("\"resourceType\" : ");
        detail::WriteJSONString(AOut, AObject.TypeName());
        first = false;
    }
    for (const TMVPair* pair : AObject.StoredPairs()) {
        const TMVValue* value = pair->Value();
        if (!value || !detail::IsWritten(*value)) continue;
        AppendMemberJSON(AOut, first, pair->Name(), *value);
    }
    AOut.Append('}');
}

void WriteArrayJSON(detail::TTextOut& AOut, const TMVFHIRArray& AArray) {
    AOut.Append('[');
    bool first = true;
    for (const auto& item : AArray.List()) {
        const std::size_t itemStart = AOut.Size();
        if (!first) AOut.Append(',');
        const std::size_t valueStart = AOut.Size();
        AppendScalarOrContainer(AOut, *item, true);
        if (IsEmptyContainerText(AOut, valueStart)) {
            AOut.Truncate(itemStart);
            continue;
        }
        first = false;
    }
    AOut.Append(']');
}

}  // namespace

void TMVFHIRObject::AppendJSON(std::string& AOut) const {
    detail::TTextOut out(AOut);
    WriteObjectJSON(out, *this);
}

void TMVFHIRArray::AppendJSON(std::string& AOut) const {
    detail::TTextOut out(AOut);
    WriteArrayJSON(out, *this);
}

// ---- reader ----

namespace {

// A message of the JSON check, with where in the text it stopped.
std::string WithPosition(const std::string& AMessage, std::string_view AText, std::size_t APosition) {
    // A message that already names its line is passed on unchanged, so no second position is
    // added.
    if (AMessage.find("(line ") != std::string::npos) return AMessage;
    return AMessage + " at " + TextPosition(AText, std::min(APosition, AText.size()));
}

// JSON allows just these four whitespace characters; isspace would accept more.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads FHIR JSON text, already checked to be UTF-8 (DecodeByteOrderMark),
// into a tape. Text that is not exactly one JSON object (RFC 8259) raises,
// naming where.
std::unique_ptr<TJSONTape> ParseFHIRJSON(std::string_view AText) {
    std::size_t position = 0;
    while (position < AText.size() && IsJSONSpace(AText[position])) ++position;
    if (position >= AText.size() || AText[position] != '{')
        throw EMVFHIRReaderError("not FHIR JSON: expected an object at " + TextPosition(AText, position));
    try {
        return std::make_unique<TJSONTape>(AText, TJSONTape::TUTF8::Checked);
    } catch (const EMVJSONError& e) {
        throw EMVFHIRReaderError(WithPosition(e.what(), AText, position));
    }
}

// The tape of a read without text (the reader then sees no source).
const TJSONTape& EmptyTape() {
    // Built once and shared. It only satisfies the reader's reference: Read is then called with a
    // null source and does not follow the tape.
    static const TJSONTape tape("null");
    return tape;
}

}  // namespace

void TMVFHIRLibraryHelper::JSONToFHIRObject(const TMVValue* ASourceValue, TMVFHIRObject* ATargetObject,
                                            const std::string& APath, TMVFHIRReadLog* ALog) {
    TMVFHIRReadLog lenient;
    // The tree is read through its text, as the readers read text.
    const std::string text = ASourceValue ? JSONTextOf(*ASourceValue) : std::string();
    std::unique_ptr<TJSONTape> tape;
    if (ASourceValue) {
        try {
            tape = std::make_unique<TJSONTape>(text);
        } catch (const EMVJSONError& e) {
            throw EMVFHIRReaderError(std::string("the value cannot be read as FHIR JSON: ") + e.what());
        }
    }
    TFHIRJSONReader(*this, tape ? *tape : EmptyTape(), ALog ? *ALog : lenient,
                    APath.empty() ? ATargetObject->TypeName() : APath)
        .Read(tape ? tape->Root() : nullptr, ATargetObject, 1);
}

// Reads like ReadJSON but drops the reports with the local log. Text that cannot be parsed still
// throws.
void TMVFHIRObject::set_AsJSON(std::string_view Value) {
    TMVFHIRReadLog lenient;
    ReadJSON(Value, lenient);
}

void TMVFHIRObject::ReadJSON(std::string_view AText, TMVFHIRReadLog& ALog) {
    if (AText.size() <= 3) return;
    detail::CheckDefinitionLoaded(*this, "read");
    const detail::TReadArenaScope arena;
    std::string decoded;
    std::unique_ptr<TJSONTape> tape = ParseFHIRJSON(detail::DecodeByteOrderMark(AText, decoded));
    ClearForReading();
    const std::string named = MemberText(*tape, tape->Root(), "resourceType");
    if (!named.empty() && named != TypeName())
        ALog.Report(TypeName(), "the text's resourceType \"" + named + "\" is read as " + TypeName());
    TFHIRJSONReader(*GlobalFHIRLibrary(), *tape, ALog, TypeName()).Read(tape->Root(), this, 1);
}

std::unique_ptr<TMVFHIRObject> TMVFHIRLibraryHelper::CreateResource(const std::string& AName,
                                                                    TMVFHIRVersion AFHIRVersion,
                                                                    const std::string& AVendor, std::string_view AData,
                                                                    TMVFHIRFormat AEncoding, TMVFHIRReadLog* ALog) {
    TMVFHIRReadLog lenient;
    TMVFHIRReadLog& log = ALog ? *ALog : lenient;
    const detail::TReadArenaScope arena;
    std::string decoded;
    AData = detail::DecodeByteOrderMark(AData, decoded);
    if (AEncoding == ffmtXML) return CreateResourceFromXML(AName, AFHIRVersion, AVendor, AData, log);
    return CreateResourceFromJSON(AName, AFHIRVersion, AVendor, AData, log);
}

// Expects text whose byte order mark has already been dealt with, as CreateResource does. A name
// given by the caller takes precedence over the one in the text, and the text's name is used only
// when AName is empty.
std::unique_ptr<TMVFHIRObject> TMVFHIRLibraryHelper::CreateResourceFromJSON(const std::string& AName,
                                                                            TMVFHIRVersion AFHIRVersion,
                                                                            const std::string& AVendor,
                                                                            std::string_view AData,
                                                                            TMVFHIRReadLog& ALog) {
    std::string name = AName;
    std::unique_ptr<TJSONTape> tape;
    detail::CheckReleaseLoaded(AFHIRVersion, AName);
    if (AData.size() > 3) {
        tape = ParseFHIRJSON(AData);
        const std::string named = MemberText(*tape, tape->Root(), "resourceType");
        if (name.empty())
            name = named;
        else if (named != name)
            ALog.Report(name, "the text's resourceType \"" + named + "\" is read as " + name);
    }
    // Runs only when there is text, and before the resource is created under the settled name.
    if (tape) ReportResourceType(name, AFHIRVersion, AVendor, ALog);
    // This overload takes no data and gives the object that the reader then fills.
    std::unique_ptr<TMVFHIRObject> resource = CreateResource(name, AFHIRVersion, AVendor);
    // The path starts with the type name of the object actually created. Without a tape, Read gets
    // a null source and decides by the kind of the target.
    TFHIRJSONReader(*this, tape ? *tape : EmptyTape(), ALog, resource->TypeName())
        .Read(tape ? tape->Root() : nullptr, resource.get(), 1);
    return resource;
}

}  // namespace mv
