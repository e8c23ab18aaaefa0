#include "mvFHIRReading.h"

namespace mv::detail {

namespace {

// The version and vendor under which a target's nested types are looked up.
TMVFHIRVersion LookupVersion(const TMVFHIRObject& AOwner) {
    auto* type = dynamic_cast<TMVFHIRDefinition*>(AOwner.TypeObject());
    return type ? type->Version() : AOwner.FHIRVersion();
}

std::string LookupVendor(const TMVFHIRObject& AOwner) {
    auto* type = dynamic_cast<TMVFHIRDefinition*>(AOwner.TypeObject());
    return type ? type->Vendor() : AOwner.FHIRTypeVendor();
}

}  // namespace


void RaiseKindError(TMVValueType AKind) {
    static const char* const kNames[] = {"vtString", "vtInteger", "vtFloat", "vtObject",
                                         "vtArray",  "vtBoolean", "vtNull",  "vtDateTime"};
    const int index = AKind >= vtString && AKind <= vtDateTime ? AKind : vtDateTime;
    RaiseReaderError(std::string("Error Message : ") + kNames[index]);
}

std::unique_ptr<TMVFHIRObject> NewImplementedObject(TMVFHIRLibraryHelper& ALibrary, TMVFHIRDefinition* ADefinition) {
    std::unique_ptr<TMVValue> created = ALibrary.CreateValue(ADefinition);
    auto* object = dynamic_cast<TMVFHIRObject*>(created.get());
    if (!object) return nullptr;
    created.release();
    std::unique_ptr<TMVFHIRObject> result(object);
    if (result->TypeObject()) result->DoImplementType(result->TypeObject());
    return result;
}

TMVFHIRObject* ResolveChoice(TMVFHIRLibraryHelper& ALibrary, TMVPair& AMember, TMVFHIRObject& APlaceholder,
                             TMVFHIRDefinition* AChoice, TMVFHIRDefinition* AAlternative) {
    std::unique_ptr<TMVFHIRObject> chosen = NewImplementedObject(ALibrary, AAlternative);
    if (!chosen) return nullptr;
    chosen->set_ChoiceType(AChoice);
    chosen->set_ItemDefinition(APlaceholder.ItemDefinition());
    TMVFHIRObject* placed = chosen.get();
    AMember.set_Value(std::move(chosen));
    return placed;
}

TMVFHIRObject* SettleResourceMember(TMVFHIRLibraryHelper& ALibrary, TMVPair& AMember, TMVFHIRObject& ACurrent,
                                    std::string ATypeName, const TMVFHIRObject& AOwner) {
    if (ATypeName.empty()) ATypeName = "Resource";
    TMVFHIRDefinition* definition = ALibrary.GetType(ATypeName, LookupVersion(AOwner), LookupVendor(AOwner));
    std::unique_ptr<TMVFHIRObject> resource = definition ? NewImplementedObject(ALibrary, definition) : nullptr;
    if (!resource) {
        ImplementPending(&ACurrent);
        return &ACurrent;
    }
    resource->set_ItemDefinition(ACurrent.ItemDefinition());
    TMVFHIRObject* placed = resource.get();
    AMember.set_Value(std::move(resource));
    return placed;
}

}  // namespace mv::detail

namespace mv::detail {

std::unique_ptr<TMVValue> NewResourceItem(TMVFHIRLibraryHelper& ALibrary, TMVFHIRArray& AArray,
                                          std::string ATypeName) {
    if (ATypeName.empty()) ATypeName = "Resource";
    auto* elementType = dynamic_cast<TMVFHIRDefinition*>(AArray.TypeObject());
    TMVFHIRDefinition* definition =
        elementType ? ALibrary.GetType(ATypeName, elementType->Version(), elementType->Vendor()) : nullptr;
    std::unique_ptr<TMVFHIRObject> resource = definition ? NewImplementedObject(ALibrary, definition) : nullptr;
    if (!resource) return AArray.NewItem();
    resource->set_ItemDefinition(AArray.ItemDefinition());
    return resource;
}

}  // namespace mv::detail
