// FHIR XML: the writer (element form) and the reader that copies an XML
// element into FHIR objects guided by their definitions.
#include <cstring>

#include "mvFHIRReading.h"
#include "mvfhir/mvFHIRObject.h"

namespace mv {

namespace {

constexpr const char* kFHIRNamespace = "http://hl7.org/fhir";
constexpr const char* kXHTMLNamespace = "http://www.w3.org/1999/xhtml";

// Attribute-value escaping. Tab, line feed and carriage return become
// character references (a parser would turn them into spaces); other control
// characters cannot be carried by XML 1.0 at all and are refused.
void AppendAttributeText(std::string& AOut, std::string_view AText) {
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < AText.size(); ++i) {
        const auto c = static_cast<unsigned char>(AText[i]);
        const char* replacement = nullptr;
        switch (c) {
            case '&': replacement = "&amp;"; break;
            case '<': replacement = "&lt;"; break;
            case '>': replacement = "&gt;"; break;
            case '"': replacement = "&quot;"; break;
            case '\t': replacement = "&#9;"; break;
            case '\n': replacement = "&#10;"; break;
            case '\r': replacement = "&#13;"; break;
            default:
                if (c < 0x20)
                    throw EMVError("FHIR XML cannot carry the control character U+00" +
                                   std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 0xF] +
                                   " in \"" + std::string(AText.substr(0, 40)) + "\"");
                continue;
        }
        AOut.append(AText.data() + runStart, i - runStart);
        AOut += replacement;
        runStart = i + 1;
    }
    AOut.append(AText.data() + runStart, AText.size() - runStart);
}

void AppendValueElement(std::string& AOut, std::string_view AName, std::string_view AText) {
    AOut += '<';
    AOut += AName;
    AOut += " value=\"";
    AppendAttributeText(AOut, AText);
    AOut += "\" />";
}

std::string ItemName(const TMVValue& AValue) {
    const TMVTypedObject* item = AValue.ItemDefinition();
    return item ? item->GetString("name") : std::string();
}

bool IsResourceMember(const TMVValue& AValue) {
    const TMVTypedObject* item = AValue.ItemDefinition();
    return item && item->GetString("choicetype") == "R";
}

// The alternative a value in a choice member is named by, or "".
std::string ChoiceName(const TMVValue& AValue) {
    auto* object = dynamic_cast<const TMVFHIRObject*>(&AValue);
    if (!object || !object->ChoiceType() || !object->TypeObject()) return {};
    const std::string typeName = object->TypeObject()->Name();
    for (const TMVFHIRMemberInfo& alternative : object->ChoiceType()->Members())
        if (alternative.TypeName == typeName) return alternative.Name;
    return {};
}

// A member's node type: the type's own items first, then its base chain.
TMVNodeType NodeTypeOf(const TMVType* AType, const std::string& AMember) {
    std::vector<const TMVType*> seen;
    for (auto* type = dynamic_cast<const TMVFHIRDefinition*>(AType); type;
         type = dynamic_cast<const TMVFHIRDefinition*>(type->BaseType())) {
        if (std::find(seen.begin(), seen.end(), type) != seen.end()) break;
        seen.push_back(type);
        for (const TMVFHIRMemberInfo& member : type->Members())
            if (member.Name == AMember) return member.NodeType;
    }
    return mvntElement;
}

bool IsXHTML(const TMVValue& AValue) {
    auto* object = dynamic_cast<const TMVFHIRObject*>(&AValue);
    return object && object->TypeObject() && object->TypeObject()->Name() == "xhtml";
}

struct TStringWriter : pugi::xml_writer {
    std::string& out;
    explicit TStringWriter(std::string& AOut) : out(AOut) {}
    void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// A narrative's div: its stored text is the div element itself. Written as
// XHTML content when it is one well-formed div element, otherwise escaped
// inside a div of its own.
void AppendXHTML(std::string& AOut, const std::string& AText) {
    pugi::xml_document fragment;
    const bool parsed = fragment.load_buffer(AText.data(), AText.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                                             pugi::encoding_utf8);
    pugi::xml_node div = fragment.first_child();
    if (parsed && div && div == fragment.last_child() && std::strcmp(div.name(), "div") == 0) {
        if (!div.attribute("xmlns")) div.prepend_attribute("xmlns") = kXHTMLNamespace;
        TStringWriter writer(AOut);
        div.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
        return;
    }
    AOut += "<div xmlns=\"";
    AOut += kXHTMLNamespace;
    AOut += "\">";
    for (char c : AText) {
        switch (c) {
            case '&': AOut += "&amp;"; break;
            case '<': AOut += "&lt;"; break;
            case '>': AOut += "&gt;"; break;
            default: AOut += c; break;
        }
    }
    AOut += "</div>";
}

}  // namespace

// ---- writer ----

std::string TMVFHIRObject::AsXML() const {
    std::string text;
    AppendXMLElement(text, true);
    return text;
}

void TMVFHIRObject::AppendXML(std::string& AOut) const { AppendXMLElement(AOut, false); }

void TMVFHIRObject::AppendXMLElement(std::string& AOut, bool AOutermost) const {
    const bool resourceMember = IsResourceMember(*this);
    std::string elementName = ItemName(*this);
    if (elementName.empty() || resourceMember || FIsResource || !FParentNode) elementName = TypeName();
    if (std::string choiceName = ChoiceName(*this); !choiceName.empty()) elementName = choiceName;

    // The wrapper of a resource held in a member is named after the member.
    const std::string wrapper = resourceMember && FParentNode ? ItemName(*this) : std::string();
    if (!wrapper.empty()) {
        AOut += '<';
        AOut += wrapper;
        if (AOutermost) AOut += std::string(" xmlns=\"") + kFHIRNamespace + "\"";
        AOut += '>';
    }

    AOut += '<';
    AOut += elementName;
    if (AOutermost && wrapper.empty()) AOut += std::string(" xmlns=\"") + kFHIRNamespace + "\"";
    std::string children;
    for (const auto& pair : FList) {
        const TMVValue* value = pair->Value();
        if (!value || value->IsNull()) continue;
        const TMVValueType kind = value->ValueType();
        if (kind == vtObject || kind == vtArray) {
            value->AppendXML(children);
            continue;
        }
        std::string name = ChoiceName(*value);
        if (name.empty()) name = pair->Name();
        const std::string text = kind == vtNull ? std::string("null") : value->AsString();
        const TMVNodeType nodeType = FType ? NodeTypeOf(FType, pair->Name()) : mvntElement;
        if (nodeType == mvntAttribute) {
            AOut += ' ';
            AOut += name;
            AOut += "=\"";
            AppendAttributeText(AOut, text);
            AOut += '"';
        } else if (nodeType < mvntAttribute) {
            if (IsXHTML(*value))
                AppendXHTML(children, text);
            else
                AppendValueElement(children, name, text);
        }
    }
    if (children.empty()) {
        AOut += "/>";
    } else {
        AOut += '>';
        AOut += children;
        AOut += "</";
        AOut += elementName;
        AOut += '>';
    }
    if (!wrapper.empty()) {
        AOut += "</";
        AOut += wrapper;
        AOut += '>';
    }
}

std::string TMVFHIRArray::AsXML() const {
    std::string text;
    AppendXML(text);
    return text;
}

void TMVFHIRArray::AppendXML(std::string& AOut) const {
    const std::string name = FItemDefinition ? FItemDefinition->GetString("name") : std::string();
    for (const auto& item : FArray) {
        const TMVValueType kind = item->ValueType();
        if (detail::IsScalarKind(kind)) {
            if (IsXHTML(*item))
                AppendXHTML(AOut, item->AsString());
            else
                AppendValueElement(AOut, name, item->AsString());
        } else if (kind == vtObject) {
            item->AppendXML(AOut);
        } else if (kind == vtArray) {
            AOut += item->AsString();
        } else {
            AOut += "null";
        }
    }
}

// ---- reader ----

namespace {

bool IsElement(pugi::xml_node ANode) { return ANode.type() == pugi::node_element; }

bool IsBlank(const char* AText) {
    for (; *AText; ++AText)
        if (*AText != ' ' && *AText != '\t' && *AText != '\n' && *AText != '\r') return false;
    return true;
}

// Child nodes that count: whitespace-only text does not (documents are parsed
// keeping it, for the XHTML of narratives).
bool HasContentChildren(pugi::xml_node ANode) {
    for (pugi::xml_node child = ANode.first_child(); child; child = child.next_sibling())
        if (child.type() != pugi::node_pcdata || !IsBlank(child.value())) return true;
    return false;
}

pugi::xml_node FirstElementChild(pugi::xml_node ANode) {
    for (pugi::xml_node child = ANode.first_child(); child; child = child.next_sibling())
        if (IsElement(child)) return child;
    return {};
}

std::int64_t IntegerText(const std::string& AText) {
    try {
        return ParseInt32(AText);
    } catch (const EConvertError&) {
        return 0;
    }
}

double FloatText(const std::string& AText) {
    try {
        return ParseInvariantFloat(AText);
    } catch (const EConvertError&) {
        return 0;
    }
}

std::string ElementText(pugi::xml_node AElement) {
    std::string text;
    TStringWriter writer(text);
    AElement.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return text;
}

class TFHIRXMLReader {
public:
    explicit TFHIRXMLReader(TMVFHIRLibraryHelper& ALibrary) : FLibrary(ALibrary) {}
    void Read(pugi::xml_node ASource, TMVFHIRObject* ATarget, int ADepth);

private:
    static void Store(TMVFHIRObject* ATarget, const std::string& APath, TMVValueType AKind, const std::string& AText);
    void ReadChild(pugi::xml_node AChild, TMVFHIRObject* ATarget, TMVPair* AMember, TMVFHIRDefinition* AAlternative,
                   int ADepth);

    TMVFHIRLibraryHelper& FLibrary;
};

// An XML value attribute's text as the reader stores it: integers in the
// 32-bit range and decimals under the invariant settings, 0 when not one;
// true only for "true".
struct TXMLScalar {
    const std::string& Value;
    std::string Text() const { return Value; }
    std::int64_t Integer() const { return IntegerText(Value); }
    double Float() const { return FloatText(Value); }
    bool Boolean() const { return Value == "true"; }
};

void TFHIRXMLReader::Store(TMVFHIRObject* ATarget, const std::string& APath, TMVValueType AKind,
                           const std::string& AText) {
    detail::StoreByKind(*ATarget, APath, AKind, TXMLScalar{AText});
}

void TFHIRXMLReader::ReadChild(pugi::xml_node AChild, TMVFHIRObject* ATarget, TMVPair* AMember,
                               TMVFHIRDefinition* AAlternative, int ADepth) {
    const std::string name = AMember->Name();
    TMVValue* value = AMember->Value();
    if (!value) return;
    const TMVValueType kind = value->ValueType();
    if (detail::IsScalarKind(kind)) {
        // A narrative's div comes as XHTML content: its text is the element.
        if (IsXHTML(*value) && !AChild.attribute("value"))
            ATarget->SetString(name + "/value", ElementText(AChild));
        else
            Store(ATarget, name + "/value", kind, XMLAttributeText(AChild, "value"));
        return;
    }
    if (kind == vtArray) {
        auto* array = dynamic_cast<TMVFHIRArray*>(value);
        if (!array) return;
        auto* elementType = dynamic_cast<TMVFHIRDefinition*>(array->TypeObject());
        pugi::xml_node source = AChild;
        std::unique_ptr<TMVValue> created;
        if (elementType && elementType->DefType() == 'R') {
            // A contained resource: the wrapper's first element names its type.
            source = FirstElementChild(AChild);
            created = detail::NewResourceItem(FLibrary, *array, source ? source.name() : "");
        } else {
            created = array->NewItem();
        }
        if (!created) return;
        auto* object = dynamic_cast<TMVFHIRObject*>(created.get());
        array->AddItem(std::move(created));
        if (!object) return;
        detail::ImplementPending(object);
        Read(source, object, ADepth + 1);
        return;
    }
    auto* member = kind == vtObject ? dynamic_cast<TMVFHIRObject*>(value) : nullptr;
    if (!member) return;
    auto* type = dynamic_cast<TMVFHIRDefinition*>(member->TypeObject());
    const char defType = type ? type->DefType() : '\0';
    if (defType == 'L') {
        if (!AAlternative) return;
        TMVFHIRObject* chosen = detail::ResolveChoice(FLibrary, *AMember, *member, type, AAlternative);
        if (!chosen) return;
        if (chosen->ValueType() == vtObject)
            Read(AChild, chosen, ADepth + 1);
        else
            Store(ATarget, name + "/value", chosen->ValueType(), XMLAttributeText(AChild, "value"));
        return;
    }
    if (defType == 'P') return;
    pugi::xml_node source = AChild;
    if (!member->TypeImplemented() && type) {
        if (defType == 'R') {
            // The resource is the wrapper's first element, named by its type.
            source = FirstElementChild(AChild);
            if (!source) return;
            member = detail::SettleResourceMember(FLibrary, *AMember, *member, source.name(), *ATarget);
        } else {
            member->DoImplementType(type);
        }
    }
    Read(source, member, ADepth + 1);
}

void TFHIRXMLReader::Read(pugi::xml_node ASource, TMVFHIRObject* ATarget, int ADepth) {
    if (ADepth > MaxFHIRDepth)
        detail::RaiseReaderError("Error Message : FHIR XML nested deeper than " + std::to_string(MaxFHIRDepth) +
                                 " levels");
    if (!HasContentChildren(ASource)) {
        const TMVValueType kind = ATarget->ValueType();
        if (!detail::IsScalarKind(kind)) detail::RaiseKindError(kind);
        Store(ATarget, "value", kind, XMLAttributeText(ASource, "value"));
        return;
    }
    for (pugi::xml_attribute attribute : ASource.attributes()) {
        TMVFHIRDefinition* alternative = nullptr;
        TMVPair* member = FindMember(ATarget, attribute.name(), alternative);
        if (!member || !member->Value() || !detail::IsScalarKind(member->Value()->ValueType())) continue;
        Store(ATarget, member->Name() + "/value", member->Value()->ValueType(), attribute.value());
    }
    for (pugi::xml_node child = ASource.first_child(); child; child = child.next_sibling()) {
        if (!IsElement(child)) continue;
        TMVFHIRDefinition* alternative = nullptr;
        TMVPair* member = FindMember(ATarget, child.name(), alternative);
        if (member) ReadChild(child, ATarget, member, alternative, ADepth);
    }
}

}  // namespace

void TMVFHIRLibraryHelper::XMLToFHIRObject(pugi::xml_node ASourceNode, TMVFHIRObject* ATargetObject,
                                           const std::string&) {
    TFHIRXMLReader(*this).Read(ASourceNode, ATargetObject, 1);
}

void TMVFHIRObject::set_AsXML(std::string_view Value) {
    if (Value.size() <= 3) return;
    TXMLDocument document = NewXMLDocument(Value, true);
    GlobalFHIRLibrary()->XMLToFHIRObject(document->document_element(), this, "");
}

std::unique_ptr<TMVFHIRObject> TMVFHIRLibraryHelper::CreateResourceFromXML(const std::string& AName,
                                                                           TMVFHIRVersion AFHIRVersion,
                                                                           const std::string& AVendor,
                                                                           std::string_view AData) {
    TXMLDocument document = NewXMLDocument(AData, true);
    pugi::xml_node root = document->document_element();
    std::unique_ptr<TMVFHIRObject> resource = CreateResource(root ? root.name() : AName, AFHIRVersion, AVendor);
    XMLToFHIRObject(root, resource.get(), "");
    return resource;
}

}  // namespace mv
