// Steps the FHIR JSON and XML readers share.
#pragma once

#include <string>

#include "mvfhir/mvFHIRObject.h"

namespace mv::detail {

// The kinds FHIR primitives report.
inline bool IsScalarKind(TMVValueType AKind) {
    return AKind == vtString || AKind == vtInteger || AKind == vtFloat || AKind == vtBoolean || AKind == vtDateTime;
}

// Gives a FHIR object made by the factory its members, once.
inline void ImplementPending(TMVValue* AValue) {
    auto* object = dynamic_cast<TMVFHIRObject*>(AValue);
    if (object && !object->TypeImplemented() && object->TypeObject()) object->DoImplementType(object->TypeObject());
}

// Stores a source value at APath as the kind of the primitive there asks:
// text for strings and dates (dates stay FHIR text), else an integer, a
// decimal or a boolean. TSource converts: Text(), Integer(), Float(), Boolean().
template <class TSource>
void StoreByKind(TMVFHIRObject& ATarget, const std::string& APath, TMVValueType AKind, const TSource& ASource) {
    switch (AKind) {
        case vtString:
        case vtDateTime:
            ATarget.SetString(APath, ASource.Text());
            break;
        case vtInteger:
            ATarget.SetInteger(APath, ASource.Integer());
            break;
        case vtFloat:
            ATarget.SetFloat(APath, ASource.Float());
            break;
        case vtBoolean:
            ATarget.SetBoolean(APath, ASource.Boolean());
            break;
        default:
            break;
    }
}

[[noreturn]] inline void RaiseReaderError(const std::string& AMessage) { throw EMVFHIRReaderError(AMessage); }

// "Error Message : vtObject" and its siblings, by kind.
[[noreturn]] void RaiseKindError(TMVValueType AKind);

// A new object of the definition's type, implemented; nullptr when the type
// makes no FHIR object.
std::unique_ptr<TMVFHIRObject> NewImplementedObject(TMVFHIRLibraryHelper& ALibrary, TMVFHIRDefinition* ADefinition);

// Puts a new, implemented value of the alternative's type in place of a choice
// placeholder; it keeps the choice definition and the member definition.
// Returns it, or nullptr when the type makes no FHIR object.
TMVFHIRObject* ResolveChoice(TMVFHIRLibraryHelper& ALibrary, TMVPair& AMember, TMVFHIRObject& APlaceholder,
                             TMVFHIRDefinition* AChoice, TMVFHIRDefinition* AAlternative);

// Gives a resource-typed member the type its data names: a new object of that
// type replaces the member's value (keeping its member definition). When the
// type is unknown, the member keeps its own type and is implemented.
TMVFHIRObject* SettleResourceMember(TMVFHIRLibraryHelper& ALibrary, TMVPair& AMember, TMVFHIRObject& ACurrent,
                                    std::string ATypeName, const TMVFHIRObject& AOwner);

// A new item for an array of resources, of the type its data names; an item
// of the array's own type when that type is unknown.
std::unique_ptr<TMVValue> NewResourceItem(TMVFHIRLibraryHelper& ALibrary, TMVFHIRArray& AArray,
                                          std::string ATypeName);

}  // namespace mv::detail
