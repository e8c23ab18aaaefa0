// FHIR JSON: the writer (object and array forms) and the reader that copies a
// parsed JSON tree into FHIR objects guided by their definitions.
#include <cmath>

#include "mvFHIRReading.h"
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
    void ReadMember(const TMVValue* ASource, TMVFHIRObject* ATarget, TMVPair* AMember,
                    TMVFHIRDefinition* AAlternative, int ADepth);
    // Stores a scalar at "<member>/value" ("value" itself without a member).
    static void StorePrimitive(TMVFHIRObject* ATarget, const std::string& AMember, TMVValueType AKind,
                               const TMVValue* ASource);
    void ReadArray(const TMVValue* ASource, TMVFHIRArray* AArray, const std::string& AMember, int ADepth);

    TMVFHIRLibraryHelper& FLibrary;
};

// A JSON scalar as the reader stores it.
struct TJSONScalar {
    const TMVValue* Value;
    std::string Text() const { return TextOf(Value); }
    std::int64_t Integer() const { return IntegerOf(Value); }
    double Float() const { return FloatOf(Value); }
    bool Boolean() const { return Value && Value->AsBoolean(); }
};

void TFHIRJSONReader::StorePrimitive(TMVFHIRObject* ATarget, const std::string& AMember, TMVValueType AKind,
                                     const TMVValue* ASource) {
    detail::StoreByKind(*ATarget, AMember.empty() ? std::string("value") : AMember + "/value", AKind,
                        TJSONScalar{ASource});
}

// The "resourceType" of a JSON value that must hold a resource.
std::string ResourceTypeOf(const TMVValue* ASource, const std::string& AMember) {
    auto* source = dynamic_cast<const TMVObject*>(ASource);
    if (!source) detail::RaiseReaderError("Error Message : member \"" + AMember + "\" expects a resource object");
    return source->GetString("resourceType");
}

void TFHIRJSONReader::ReadArray(const TMVValue* ASource, TMVFHIRArray* AArray, const std::string& AMember,
                                int ADepth) {
    auto* items = dynamic_cast<const TMVArray*>(ASource);
    if (!items) detail::RaiseReaderError("Error Message : member \"" + AMember + "\" expects a JSON array");
    auto* elementType = dynamic_cast<TMVFHIRDefinition*>(AArray->TypeObject());
    const bool resources = elementType && elementType->DefType() == 'R';
    for (const auto& item : items->List()) {
        // Contained resources get the type their JSON names.
        std::unique_ptr<TMVValue> created =
            resources ? detail::NewResourceItem(FLibrary, *AArray, ResourceTypeOf(item.get(), AMember))
                      : AArray->NewItem();
        if (!created) continue;
        auto* object = dynamic_cast<TMVFHIRObject*>(created.get());
        AArray->AddItem(std::move(created));
        if (!object) continue;
        detail::ImplementPending(object);
        Read(item.get(), object, ADepth + 1);
    }
}

void TFHIRJSONReader::ReadMember(const TMVValue* ASource, TMVFHIRObject* ATarget, TMVPair* AMember,
                                 TMVFHIRDefinition* AAlternative, int ADepth) {
    const std::string name = AMember->Name();
    TMVValue* value = AMember->Value();
    if (!value) return;
    const TMVValueType kind = value->ValueType();
    if (detail::IsScalarKind(kind)) {
        StorePrimitive(ATarget, name, kind, ASource);
        return;
    }
    if (kind == vtArray) {
        if (auto* array = dynamic_cast<TMVFHIRArray*>(value)) ReadArray(ASource, array, name, ADepth);
        return;
    }
    auto* member = kind == vtObject ? dynamic_cast<TMVFHIRObject*>(value) : nullptr;
    if (!member) return;
    auto* type = dynamic_cast<TMVFHIRDefinition*>(member->TypeObject());
    const char defType = type ? type->DefType() : '\0';
    if (defType == 'L') {
        if (!AAlternative)
            detail::RaiseReaderError("Error Message : member \"" + name + "\" is a choice and needs its type in the name");
        TMVFHIRObject* chosen = detail::ResolveChoice(FLibrary, *AMember, *member, type, AAlternative);
        if (!chosen) return;
        if (chosen->ValueType() == vtObject)
            Read(ASource, chosen, ADepth + 1);
        else
            StorePrimitive(ATarget, name, chosen->ValueType(), ASource);
        return;
    }
    if (defType == 'P') return;
    if (!member->TypeImplemented() && type) {
        if (defType == 'R')
            member = detail::SettleResourceMember(FLibrary, *AMember, *member, ResourceTypeOf(ASource, name), *ATarget);
        else
            member->DoImplementType(type);
    }
    Read(ASource, member, ADepth + 1);
}

void TFHIRJSONReader::Read(const TMVValue* ASource, TMVFHIRObject* ATarget, int ADepth) {
    if (ADepth > MaxFHIRDepth)
        detail::RaiseReaderError("Error Message : FHIR JSON nested deeper than " + std::to_string(MaxFHIRDepth) +
                                 " levels");
    auto* source = dynamic_cast<const TMVObject*>(ASource);
    if (!source) {
        const TMVValueType kind = ATarget->ValueType();
        if (detail::IsScalarKind(kind)) {
            if (ASource) StorePrimitive(ATarget, "", kind, ASource);
            return;
        }
        if (!ASource && kind != vtObject) return;
        detail::RaiseKindError(kind);
    }
    for (int i = 0; i < source->Count(); ++i) {
        const TMVPair* sourcePair = source->GetPair(i);
        TMVFHIRDefinition* alternative = nullptr;
        TMVPair* member = FindMember(ATarget, sourcePair->Name(), alternative);
        if (member) ReadMember(sourcePair->Value(), ATarget, member, alternative, ADepth);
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
