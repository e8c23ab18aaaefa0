// Steps the FHIR JSON and XML readers (and writers) share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mvfhir/mvFHIRObject.h"

namespace mv::detail {

// A text field of a member item ("name", "choicetype"), found without a path
// lookup; empty when the item has none.
std::string_view ItemText(const TMVTypedObject* AItem, std::string_view AField);

// Whether a value sits in a member that holds resources (written with their
// type: "resourceType" in JSON, a wrapper element in XML).
bool IsResourceMember(const TMVValue& AValue);

// Whether an object is a resource of a concrete type held in a member that
// holds resources: written (with its type) even when it holds nothing else,
// as a resource is at the top level. The member's own placeholder, of the
// member's declared type (Resource), is not one.
bool IsHeldResource(const TMVFHIRObject& AObject);
// Whether the writers write a value: it is not null, or it holds a resource
// (IsHeldResource) at some depth, so an entry holding only an empty Patient
// keeps it.
bool IsWritten(const TMVValue& AValue);

// The alternative a value in a choice member is named by ("valueString"):
// the choice's member whose type is the value's type; nullptr when the value
// is not in a choice member or no alternative has its type.
const std::string* ChoiceAlternativeName(const TMVValue& AValue);

// A reader error's message without the path its what() begins with.
// what() is a C string: the readers show a NUL as \u0000 in every path and
// message (ShowNulBytes), and a text that is shorter all the same is given
// whole rather than cut.
inline std::string ReaderErrorMessage(const EMVFHIRReaderError& AError) {
    const std::string_view text = AError.what();
    const std::size_t pathEnd = AError.Path().size() + 2;
    if (AError.Path().empty() || text.size() < pathEnd || text.compare(0, AError.Path().size(), AError.Path()) != 0)
        return std::string(text);
    return std::string(text.substr(pathEnd));
}

// AText with each NUL byte shown as \u0000, for paths and messages, which
// end up in what() and printed lines; AText itself when it holds none.
std::string ShowNulBytes(std::string_view AText);

// The kinds FHIR primitives report.
inline bool IsScalarKind(TMVValueType AKind) {
    return AKind == vtString || AKind == vtInteger || AKind == vtFloat || AKind == vtBoolean || AKind == vtDateTime;
}

// Gives a FHIR object made by the factory its members, once.
inline void ImplementPending(TMVValue* AValue) {
    auto* object = dynamic_cast<TMVFHIRObject*>(AValue);
    if (object && !object->TypeImplemented() && object->TypeObject()) object->DoImplementType(object->TypeObject());
}

// Gives a FHIR object made by the factory its type as the readers do: its
// members are made as they are reached (TMVFHIRObject::ImplementPartially).
inline void BeginReading(TMVValue* AValue) {
    TMVFHIRObject* object = FHIRObjectOf(AValue);
    if (object && !object->TypeImplemented() && object->TypeObject()) object->ImplementPartially(object->TypeObject());
}

// The path of the element being read, FHIRPath style
// ("Bundle.entry[3].resource.reasonReference"), as the root's name and the
// steps below it.
class TPathStep;

class TReadPath {
public:
    explicit TReadPath(std::string ARoot) : FRoot(std::move(ARoot)) {}
    TReadPath(const TReadPath&) = delete;
    TReadPath& operator=(const TReadPath&) = delete;
    // The path spelled out; the steps are kept apart until an issue or an
    // error names them, so a read that finds none never builds one.
    std::string Text() const;

private:
    friend class TPathStep;
    std::string FRoot;
    // The innermost step; each step links to the one it is below.
    const TPathStep* FLast = nullptr;
};

// One step of a TReadPath for its lifetime, kept on the stack of the reader
// that takes it: a member name (viewing the text being read, which must
// outlive the step) or an array index. Steps end in the reverse order of
// their making, as scopes do.
class TPathStep {
public:
    TPathStep(TReadPath& APath, std::string_view AName)
        : FPath(APath), FAbove(APath.FLast), FName(AName), FIndex(0), FIsIndex(false) {
        APath.FLast = this;
    }
    TPathStep(TReadPath& APath, std::size_t AIndex)
        : FPath(APath), FAbove(APath.FLast), FIndex(AIndex), FIsIndex(true) {
        APath.FLast = this;
    }
    TPathStep(const TPathStep&) = delete;
    TPathStep& operator=(const TPathStep&) = delete;
    ~TPathStep() { FPath.FLast = FAbove; }

private:
    friend class TReadPath;
    TReadPath& FPath;
    const TPathStep* FAbove;
    std::string_view FName;
    std::size_t FIndex;
    bool FIsIndex;
};

// A checked primitive value, ready to be stored in a primitive's "value".
// Decimals keep the text they were read with.
using TPrimitiveValue = TMVFHIRPrimitiveValue;

// Stores a checked value in a primitive element's "value" member.
void StorePrimitiveValue(TMVFHIRObject& APrimitive, TPrimitiveValue&& AValue);

// Checks FHIR text for a primitive of kind AKind (XML value attributes; JSON
// decimals): false, with the reason in AReason, when it is not one.
bool PrimitiveFromText(TMVValueType AKind, const std::string& AText, TPrimitiveValue& AValue, std::string& AReason);

// "a string", "a number", ...: what a reader found, for issue messages.
const char* KindText(TMVValueType AKind);

// Keeps content without a member under AName (JSON: the member's value text;
// XML: the element), placed after AAnchor, the member read or kept just before
// it (first when nullptr), so the writer keeps the order it was read in. An
// XML element right after one of the same name joins it. AAnchor becomes the
// kept member.
void KeepUnknown(TMVFHIRObject& ATarget, const std::string& AName, TMVFHIRFormat AFormat, std::string_view AText,
                 TMVPair*& AAnchor);

// FindMember, leaving out content an earlier element of the same name was
// kept as.
inline TMVPair* FindDefinedMember(TMVFHIRObject& ATarget, std::string_view AName, TMVFHIRDefinition*& AAlternative) {
    TMVPair* member = FindMember(&ATarget, AName, AAlternative);
    // Kept content is never at a layout position.
    if (member && member->Order() < 0 && dynamic_cast<TMVFHIRUnknownContent*>(member->Value())) return nullptr;
    return member;
}

// Whether AName is another alternative of a choice an earlier element
// resolved: a second value for a member that holds one, which the readers
// leave out (as a repeated single member).
bool IsSecondAlternative(TMVFHIRObject& ATarget, const std::string& AName);

// The issue of an element AName that has no member in ATarget: another
// alternative of a choice an earlier element resolved, or an unknown element.
std::string UnknownMemberMessage(TMVFHIRObject& ATarget, const std::string& AName);

// The issue of a resource whose type name is not a registered resource type.
std::string UnknownResourceTypeMessage(const std::string& AName);

// Whether a member named "resourceType" is the type marker of ATarget rather
// than content: resources and objects of unknown type carry it.
bool CarriesResourceType(const TMVFHIRObject& ATarget);
// Whether the definition of ATarget has a member named AName.
bool DefinesMember(const TMVFHIRObject& ATarget, const std::string& AName);

// Raises EMVError when the definitions AObject needs are not loaded: it
// belongs to a FHIR release none of whose definitions are loaded, or it was
// made before its type's definition was. AAction ("write", "read") names
// what was refused; the message names LoadDefaultLibrary().
void CheckDefinitionLoaded(const TMVFHIRObject& AObject, const char* AAction);
// The same for a read of text into a new object of the release AVersion.
void CheckReleaseLoaded(TMVFHIRVersion AVersion, const std::string& ATypeName);

// The text with a byte-order mark decoded: UTF-8's is dropped, UTF-16 and
// UTF-32 (either byte order) become UTF-8 in AStorage. Without a mark the text
// is returned unchanged. Malformed UTF-8, UTF-16 or UTF-32 raises
// EMVFHIRReaderError naming the byte.
std::string_view DecodeByteOrderMark(std::string_view AText, std::string& AStorage);

// The same decoding for text that arrives in pieces (a streamed read).
enum class TTextEncoding { UTF8, UTF16LE, UTF16BE, UTF32LE, UTF32BE };
// The encoding the byte-order mark at the start of AText names (UTF-8 when it
// has none) and, in AMarkSize, the mark's length (0 for none).
TTextEncoding ByteOrderMarkOf(std::string_view AText, std::size_t& AMarkSize);
// Appends the characters at the start of AText (after the mark) to AOut as
// UTF-8, as far as they are whole, and returns the bytes they took: the rest
// begins a character and is given again with the bytes after it. UTF-8 is
// appended as it is (its check is the reader's). AOffset is AText's place in
// the whole text, for errors; malformed text raises EMVFHIRReaderError.
std::size_t DecodeWholeCharacters(std::string_view AText, TTextEncoding AEncoding, std::uint64_t AOffset,
                                  std::string& AOut);
// Raises the error of text that ends inside a character at AOffset.
[[noreturn]] void RaiseCutCharacter(TTextEncoding AEncoding, std::uint64_t AOffset);

// "Error Message : vtObject" and its siblings, by kind, at APath.
[[noreturn]] void RaiseKindError(const std::string& APath, TMVValueType AKind);

// A new object of the definition's type, implemented as the readers do
// (BeginReading); nullptr when the type makes no FHIR object.
std::unique_ptr<TMVFHIRObject> NewImplementedObject(TMVFHIRLibraryHelper& ALibrary, TMVFHIRDefinition* ADefinition);

// Puts a new, implemented value of the alternative's type in place of a choice
// placeholder; it keeps the choice definition and the member definition.
// Returns it, or nullptr when the type makes no FHIR object.
TMVFHIRObject* ResolveChoice(TMVFHIRLibraryHelper& ALibrary, TMVPair& AMember, TMVFHIRObject& APlaceholder,
                             TMVFHIRDefinition* AChoice, TMVFHIRDefinition* AAlternative);

// The registered definition of a resource type; nullptr for other types.
TMVFHIRDefinition* ResourceDefinition(const TMVFHIRLibraryHelper& ALibrary, const std::string& AName,
                                      TMVFHIRVersion AVersion, const std::string& AVendor);

// Gives a resource-typed member the type its data names: a new object of that
// type replaces the member's value (keeping its member definition). When the
// type is unknown, the new object has no members and AKnown is set false, so
// the reader keeps its content and reports the type.
TMVFHIRObject* SettleResourceMember(TMVFHIRLibraryHelper& ALibrary, TMVPair& AMember, TMVFHIRObject& ACurrent,
                                    std::string ATypeName, const TMVFHIRObject& AOwner, bool& AKnown);

// A new item for an array of resources, of the type its data names; without
// members (AKnown false) when that type is unknown.
std::unique_ptr<TMVValue> NewResourceItem(TMVFHIRLibraryHelper& ALibrary, TMVFHIRArray& AArray,
                                          std::string ATypeName, bool& AKnown);

}  // namespace mv::detail
