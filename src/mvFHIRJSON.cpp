// FHIR JSON: the writer (object and array forms) and the reader that copies a
// parsed JSON tree into FHIR objects guided by their definitions.
#include <cmath>

#include "mvfhir/mvFHIRObject.h"

namespace mv {

namespace {

bool IsResourceMember(const TMVValue& AValue) {
    const TMVTypedObject* item = AValue.ItemDefinition();
    return item && item->GetString("choicetype") == "R";
}

// A value placed in a choice member is written under the alternative whose
// type is the value's type; otherwise under the stored name.
std::string WrittenName(const std::string& AStoredName, const TMVValue& AValue) {
    auto* object = dynamic_cast<const TMVFHIRObject*>(&AValue);
    if (!object || !object->ChoiceType() || !object->TypeObject()) return AStoredName;
    const std::string typeName = object->TypeObject()->Name();
    for (const auto& entry : object->ChoiceType()->Items().List()) {
        auto* alternative = static_cast<const TMVObject*>(entry.get());
        if (alternative->GetString("typename") == typeName) return alternative->GetString("name");
    }
    return AStoredName;
}

void AppendScalarOrContainer(std::string& AOut, const TMVValue& AValue, bool AInArray) {
    switch (AValue.ValueType()) {
        case vtString:
        case vtDateTime:
            AppendJSONString(AOut, AValue.AsString());
            break;
        case vtInteger:
        case vtFloat:
            AOut += AValue.AsString();
            break;
        case vtBoolean:
            AOut += AValue.AsString();
            if (AInArray) AOut += ' ';
            break;
        case vtObject:
        case vtArray:
            AValue.AppendJSON(AOut);
            break;
        default:
            AOut += "null";
            break;
    }
}

[[noreturn]] void RaiseReaderError(const std::string& AMessage) { throw EMVFHIRReaderError(AMessage); }

const char* KindName(TMVValueType AKind) {
    switch (AKind) {
        case vtString: return "vtString";
        case vtInteger: return "vtInteger";
        case vtFloat: return "vtFloat";
        case vtObject: return "vtObject";
        case vtArray: return "vtArray";
        case vtBoolean: return "vtBoolean";
        case vtNull: return "vtNull";
        default: return "vtDateTime";
    }
}

// A JSON number read as an integer keeps its value when it is integral.
std::int64_t IntegerOf(const TMVValue* ASource) {
    if (!ASource) return 0;
    if (ASource->ValueType() == vtFloat) return static_cast<std::int64_t>(std::trunc(ASource->AsFloat()));
    return ASource->AsInteger();
}

// A JSON number read as a decimal keeps its value whether or not it was
// written with a decimal point.
double FloatOf(const TMVValue* ASource) {
    if (!ASource) return 0;
    if (ASource->ValueType() == vtInteger) return static_cast<double>(ASource->AsInteger());
    return ASource->AsFloat();
}

std::string TextOf(const TMVValue* ASource) { return ASource ? ASource->AsString() : std::string(); }

class TFHIRJSONReader {
public:
    explicit TFHIRJSONReader(TMVFHIRLibraryHelper& ALibrary) : FLibrary(ALibrary) {}

    void Read(const TMVValue* ASource, TMVFHIRObject* ATarget, int ADepth);

private:
    void ReadMember(const TMVPair& ASourcePair, TMVFHIRObject* ATarget, TMVPair* AMember,
                    TMVFHIRDefinition* AAlternative, int ADepth);
    // Stores a scalar at "<member>/value" by the member's kind.
    void StorePrimitive(TMVFHIRObject* ATarget, const std::string& AMember, TMVValueType AKind,
                        const TMVValue* ASource);
    void ReadArray(const TMVValue* ASource, TMVFHIRArray* AArray, const std::string& AMember, int ADepth);
    // The object to read a resource-typed value into: a new object of the
    // type the JSON names, or the member's own when it is typed already.
    TMVFHIRObject* SettleResource(TMVPair* AMember, TMVFHIRObject* ACurrent, const TMVValue* ASource,
                                  const std::string& AMemberName, TMVFHIRVersion AVersion,
                                  const std::string& AVendor);
    std::unique_ptr<TMVFHIRObject> NewResourceFor(const TMVValue* ASource, const std::string& AMemberName,
                                                  TMVFHIRVersion AVersion, const std::string& AVendor);

    TMVFHIRLibraryHelper& FLibrary;
};

void TFHIRJSONReader::StorePrimitive(TMVFHIRObject* ATarget, const std::string& AMember, TMVValueType AKind,
                                     const TMVValue* ASource) {
    const std::string path = AMember.empty() ? std::string("value") : AMember + "/value";
    switch (AKind) {
        case vtString:
        case vtDateTime:  // dates are FHIR text
            ATarget->SetString(path, TextOf(ASource));
            break;
        case vtInteger:
            ATarget->SetInteger(path, IntegerOf(ASource));
            break;
        case vtFloat:
            ATarget->SetFloat(path, FloatOf(ASource));
            break;
        case vtBoolean:
            ATarget->SetBoolean(path, ASource && ASource->AsBoolean());
            break;
        default:
            break;
    }
}

std::unique_ptr<TMVFHIRObject> TFHIRJSONReader::NewResourceFor(const TMVValue* ASource,
                                                               const std::string& AMemberName,
                                                               TMVFHIRVersion AVersion, const std::string& AVendor) {
    auto* source = dynamic_cast<const TMVObject*>(ASource);
    if (!source) RaiseReaderError("Error Message : member \"" + AMemberName + "\" expects a resource object");
    std::string typeName = source->GetString("resourceType");
    if (typeName.empty()) typeName = "Resource";
    TMVFHIRDefinition* definition = FLibrary.GetType(typeName, AVersion, AVendor);
    if (!definition) return nullptr;
    std::unique_ptr<TMVValue> created = FLibrary.CreateValue(definition);
    auto* object = dynamic_cast<TMVFHIRObject*>(created.get());
    if (!object) return nullptr;
    created.release();
    std::unique_ptr<TMVFHIRObject> resource(object);
    resource->DoImplementType(definition);
    return resource;
}

TMVFHIRObject* TFHIRJSONReader::SettleResource(TMVPair* AMember, TMVFHIRObject* ACurrent, const TMVValue* ASource,
                                               const std::string& AMemberName, TMVFHIRVersion AVersion,
                                               const std::string& AVendor) {
    std::unique_ptr<TMVFHIRObject> resource = NewResourceFor(ASource, AMemberName, AVersion, AVendor);
    if (!resource) {
        ACurrent->DoImplementType(ACurrent->TypeObject());
        return ACurrent;
    }
    resource->set_ItemDefinition(ACurrent->ItemDefinition());
    TMVFHIRObject* placed = resource.get();
    AMember->set_Value(std::move(resource));
    return placed;
}

void TFHIRJSONReader::ReadArray(const TMVValue* ASource, TMVFHIRArray* AArray, const std::string& AMember,
                                int ADepth) {
    auto* items = dynamic_cast<const TMVArray*>(ASource);
    if (!items) RaiseReaderError("Error Message : member \"" + AMember + "\" expects a JSON array");
    auto* elementType = dynamic_cast<TMVFHIRDefinition*>(AArray->TypeObject());
    const bool resources = elementType && elementType->DefType() == 'R';
    for (const auto& item : items->List()) {
        std::unique_ptr<TMVValue> created;
        if (resources) {
            // Contained resources get the type their JSON names.
            created = NewResourceFor(item.get(), AMember, elementType->Version(), elementType->Vendor());
            if (created) created->set_ItemDefinition(AArray->ItemDefinition());
        }
        if (!created) created = AArray->NewItem();
        if (!created) continue;
        auto* object = dynamic_cast<TMVFHIRObject*>(created.get());
        AArray->AddItem(std::move(created));
        if (!object) continue;
        if (!object->TypeImplemented() && object->TypeObject()) object->DoImplementType(object->TypeObject());
        Read(item.get(), object, ADepth + 1);
    }
}

void TFHIRJSONReader::ReadMember(const TMVPair& ASourcePair, TMVFHIRObject* ATarget, TMVPair* AMember,
                                 TMVFHIRDefinition* AAlternative, int ADepth) {
    const std::string name = AMember->Name();
    const TMVValue* sourceValue = ASourcePair.Value();
    TMVValue* value = AMember->Value();
    if (!value) return;
    const TMVValueType kind = value->ValueType();
    switch (kind) {
        case vtString:
        case vtInteger:
        case vtFloat:
        case vtBoolean:
        case vtDateTime:
            StorePrimitive(ATarget, name, kind, sourceValue);
            return;
        case vtArray:
            if (auto* array = dynamic_cast<TMVFHIRArray*>(value)) ReadArray(sourceValue, array, name, ADepth);
            return;
        case vtObject:
            break;
        default:
            return;
    }
    auto* member = dynamic_cast<TMVFHIRObject*>(value);
    if (!member) return;
    auto* type = dynamic_cast<TMVFHIRDefinition*>(member->TypeObject());
    const char defType = type ? type->DefType() : '\0';
    if (defType == 'L') {
        if (!AAlternative)
            RaiseReaderError("Error Message : member \"" + name + "\" is a choice and needs its type in the name");
        std::unique_ptr<TMVValue> created = FLibrary.CreateValue(AAlternative);
        auto* chosen = dynamic_cast<TMVFHIRObject*>(created.get());
        if (!chosen) return;
        chosen->DoImplementType(chosen->TypeObject());
        chosen->set_ChoiceType(type);
        chosen->set_ItemDefinition(member->ItemDefinition());
        AMember->set_Value(std::move(created));
        const TMVValueType chosenKind = chosen->ValueType();
        if (chosenKind == vtObject)
            Read(sourceValue, chosen, ADepth + 1);
        else
            StorePrimitive(ATarget, name, chosenKind, sourceValue);
        return;
    }
    if (defType == 'P') return;
    if (!member->TypeImplemented() && type) {
        if (defType == 'R') {
            auto* ownType = dynamic_cast<TMVFHIRDefinition*>(ATarget->TypeObject());
            member = SettleResource(AMember, member, sourceValue, name,
                                    ownType ? ownType->Version() : ATarget->FHIRVersion(),
                                    ownType ? ownType->Vendor() : ATarget->FHIRTypeVendor());
        } else {
            member->DoImplementType(type);
        }
    }
    Read(sourceValue, member, ADepth + 1);
}

void TFHIRJSONReader::Read(const TMVValue* ASource, TMVFHIRObject* ATarget, int ADepth) {
    if (ADepth > MaxFHIRDepth)
        RaiseReaderError("Error Message : FHIR JSON nested deeper than " + std::to_string(MaxFHIRDepth) + " levels");
    auto* source = dynamic_cast<const TMVObject*>(ASource);
    if (!source) {
        const TMVValueType kind = ATarget->ValueType();
        switch (kind) {
            case vtString:
            case vtInteger:
            case vtFloat:
            case vtBoolean:
            case vtDateTime:
                if (ASource) StorePrimitive(ATarget, "", kind, ASource);
                return;
            default:
                if (!ASource && kind != vtObject) return;
                RaiseReaderError(std::string("Error Message : ") + KindName(kind));
        }
    }
    for (int i = 0; i < source->Count(); ++i) {
        const TMVPair* sourcePair = source->GetPair(i);
        TMVFHIRDefinition* alternative = nullptr;
        TMVPair* member = FindMember(ATarget, sourcePair->Name(), alternative);
        if (member) ReadMember(*sourcePair, ATarget, member, alternative, ADepth);
    }
}

}  // namespace

// ---- writer ----

void TMVFHIRObject::AppendJSON(std::string& AOut) const {
    AOut += '{';
    bool first = true;
    if (IsResourceMember(*this) || FIsResource || !FParentNode) {
        AOut += "\"resourceType\" : ";
        AppendJSONString(AOut, TypeName());
        first = false;
    }
    for (const auto& pair : FList) {
        const TMVValue* value = pair->Value();
        if (!value || value->IsNull()) continue;
        if (!first) AOut += ", ";
        first = false;
        AppendJSONString(AOut, WrittenName(pair->Name(), *value));
        AOut += " : ";
        AppendScalarOrContainer(AOut, *value, false);
    }
    AOut += '}';
}

void TMVFHIRArray::AppendJSON(std::string& AOut) const {
    AOut += '[';
    bool first = true;
    for (const auto& item : FArray) {
        if (!first) AOut += ',';
        first = false;
        AppendScalarOrContainer(AOut, *item, true);
    }
    AOut += ']';
}

// ---- reader ----

void TMVFHIRLibraryHelper::JSONToFHIRObject(const TMVValue* ASourceValue, TMVFHIRObject* ATargetObject,
                                            const std::string&) {
    TFHIRJSONReader(*this).Read(ASourceValue, ATargetObject, 1);
}

void TMVFHIRObject::set_AsJSON(std::string_view Value) {
    if (Value.size() <= 3) return;
    auto source = std::make_unique<TMVObject>();
    std::size_t position = 0;
    ParseJSON(Value, position, *source);
    GlobalFHIRLibrary()->JSONToFHIRObject(source.get(), this, "");
}

std::unique_ptr<TMVFHIRObject> TMVFHIRLibraryHelper::CreateResource(const std::string& AName,
                                                                    TMVFHIRVersion AFHIRVersion,
                                                                    const std::string& AVendor, std::string_view AData,
                                                                    TMVFHIRFormat AEncoding) {
    if (AEncoding == ffmtXML) return CreateResourceFromXML(AName, AFHIRVersion, AVendor, AData);
    std::string name = AName;
    std::unique_ptr<TMVObject> source;
    if (AData.size() > 3) {
        source = std::make_unique<TMVObject>();
        std::size_t position = 0;
        ParseJSON(AData, position, *source);
        if (name.empty()) name = source->GetString("resourceType");
    }
    std::unique_ptr<TMVFHIRObject> resource = CreateResource(name, AFHIRVersion, AVendor);
    JSONToFHIRObject(source.get(), resource.get(), "");
    return resource;
}

}  // namespace mv
