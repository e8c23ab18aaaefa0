// FHIR XML: the writer (element form) and the reader that copies an XML
// element into FHIR objects guided by their definitions.
#include <array>
#include <cstring>

#include "mvFHIRLexical.h"
#include "mvFHIRReading.h"
#include "mvReadArena.h"
#include "mvfhir/mvFHIRObject.h"

namespace mv {

namespace {

constexpr const char* kFHIRNamespace = "http://hl7.org/fhir";
constexpr const char* kXHTMLNamespace = "http://www.w3.org/1999/xhtml";

[[noreturn]] void RaiseControlCharacter(unsigned char c, std::string_view AText) {
    throw EMVError("FHIR XML cannot carry the control character U+00" + std::string(1, "0123456789ABCDEF"[c >> 4]) +
                   "0123456789ABCDEF"[c & 0xF] + " in \"" + std::string(AText.substr(0, 40)) + "\"");
}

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
                if (c < 0x20) RaiseControlCharacter(c, AText);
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

// A primitive's value text: a view of it for the string kinds, else made in
// AStorage.
std::string_view PrimitiveText(const TMVValue& AValue, std::string& AStorage) {
    const TPrimitive* primitive = PrimitiveOf(&AValue);
    const TMVValueType kind = AValue.ValueType();
    if (primitive && (kind == vtString || kind == vtDateTime)) return primitive->ValueText();
    return AStorage = AValue.AsString();
}

// A primitive element: value attribute, and the primitive's own id
// attribute and extension children when it has them.
void AppendPrimitiveElement(std::string& AOut, std::string_view AName, const TMVValue& AValue) {
    auto* primitive = PrimitiveOf(&AValue);
    if (!primitive || !primitive->HasExtras()) {
        std::string storage;
        AppendValueElement(AOut, AName, PrimitiveText(AValue, storage));
        return;
    }
    const std::size_t start = AOut.size();
    AOut += '<';
    AOut += AName;
    std::string children;
    bool attributes = false;
    for (const auto& pair : primitive->StoredPairs()) {
        const TMVValue* member = pair->Value();
        if (pair->Name() == "value" || !member || member->IsNull()) continue;
        if (member->ValueType() == vtObject || member->ValueType() == vtArray) {
            member->AppendXML(children);
            continue;
        }
        AOut += ' ';
        AOut += pair->Name();
        AOut += "=\"";
        AppendAttributeText(AOut, member->AsString());
        AOut += '"';
        attributes = true;
    }
    if (primitive->HasValue()) {
        AOut += " value=\"";
        std::string storage;
        AppendAttributeText(AOut, PrimitiveText(AValue, storage));
        AOut += '"';
    }
    if (children.empty()) {
        // Extensions holding only content kept from JSON write nothing: then
        // the element is written as one without extras is.
        if (!attributes && !primitive->HasValue())
            AOut.resize(start);  // nothing FHIR XML carries
        else
            AOut += attributes ? "/>" : " />";
        return;
    }
    AOut += '>';
    AOut += children;
    AOut += "</";
    AOut += AName;
    AOut += '>';
}

// FHIR's names (type and element names): an ASCII letter or '_', then
// letters, digits, '_', '-' and '.'. A resource type read from JSON may be
// anything.
bool IsElementName(std::string_view AName) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (AName.empty() || !letter(AName[0])) return false;
    for (char c : AName)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    return true;
}

std::string ItemName(const TMVValue& AValue) { return std::string(detail::ItemText(AValue.ItemDefinition(), "name")); }

using detail::IsResourceMember;

// The alternative a value in a choice member is named by, or "".
std::string ChoiceName(const TMVValue& AValue) {
    const std::string* alternative = detail::ChoiceAlternativeName(AValue);
    return alternative ? *alternative : std::string();
}

// A member's node type: the type's own items first, then its base chain.
TMVNodeType NodeTypeOf(const TMVType* AType, const std::string& AMember) {
    std::vector<const TMVType*> seen;
    for (auto* type = FHIRDefinitionOf(AType); type;
         type = FHIRDefinitionOf(type->BaseType())) {
        if (std::find(seen.begin(), seen.end(), type) != seen.end()) break;
        seen.push_back(type);
        for (const TMVFHIRMemberInfo& member : type->Members())
            if (member.Name == AMember) return member.NodeType;
    }
    return mvntElement;
}

bool IsXHTML(const TMVValue& AValue) {
    const TMVFHIRObject* object = FHIRObjectOf(&AValue);
    if (!object || !object->TypeObject()) return false;
    const TMVFHIRDefinition* type = FHIRDefinitionOf(object->TypeObject());
    return type ? *type->Info().Name == "xhtml" : object->TypeObject()->Name() == "xhtml";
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
    if (const std::size_t at = detail::FirstControlCharacter(AText); at != std::string::npos)
        RaiseControlCharacter(static_cast<unsigned char>(AText[at]), AText);
    pugi::xml_document fragment;
    const bool parsed = fragment.load_buffer(AText.data(), AText.size(),
                                             pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments |
                                                 pugi::parse_pi,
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
    for (std::size_t i = 0; i < AText.size(); ++i) {
        switch (const char c = AText[i]) {
            case '&': AOut += "&amp;"; break;
            case '<': AOut += "&lt;"; break;
            case '>': AOut += "&gt;"; break;
            // Line ends as an XML parser reads them (and as the parse of a
            // well-formed div above gives them): CR LF and CR become LF.
            case '\r':
                if (i + 1 == AText.size() || AText[i + 1] != '\n') AOut += '\n';
                break;
            default: AOut += c; break;
        }
    }
    AOut += "</div>";
}

}  // namespace

// ---- writer ----

TMVNodeType TMVFHIRObject::MemberNodeType(const TMVPair& APair) const {
    if (FLayout && APair.Order() >= 0 && static_cast<std::size_t>(APair.Order()) < FLayout->Members.size())
        return FLayout->Members[static_cast<std::size_t>(APair.Order())].Info.NodeType;
    return FType ? NodeTypeOf(FType, APair.Name()) : mvntElement;
}

std::string TMVFHIRObject::AsXML() const {
    std::string text;
    AppendXMLElement(text, true);
    return text;
}

void TMVFHIRObject::AppendXML(std::string& AOut) const { AppendXMLElement(AOut, false); }

void TMVFHIRObject::AppendXMLElement(std::string& AOut, bool AOutermost) const {
    detail::CheckDefinitionLoaded(*this, "write");
    const std::size_t elementStart = AOut.size();
    const bool resourceMember = IsResourceMember(*this);
    std::string elementName = ItemName(*this);
    if (elementName.empty() || resourceMember || FIsResource || !FParentNode) elementName = TypeName();
    if (std::string choiceName = ChoiceName(*this); !choiceName.empty()) elementName = choiceName;
    if ((resourceMember || FIsResource || !FParentNode) && !IsElementName(elementName))
        throw EMVError("FHIR XML cannot carry an element named \"" + elementName.substr(0, 40) + "\"");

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
    const std::size_t nameEnd = AOut.size();
    // Attributes go into the start tag; the members written as elements are
    // collected and written after it, straight into the text.
    std::vector<const TMVPair*> elements;
    const TMVPairView pairs = StoredPairs();
    elements.reserve(pairs.size());
    for (const TMVPair* pair : pairs) {
        const TMVValue* value = pair->Value();
        if (!value || value->IsNull()) continue;
        const TMVValueType kind = value->ValueType();
        const bool kept = !value->ItemDefinition() && dynamic_cast<const TMVFHIRUnknownContent*>(value);
        if (kept || kind == vtObject || kind == vtArray) {
            elements.push_back(pair);
            continue;
        }
        const TMVNodeType nodeType = MemberNodeType(*pair);
        if (nodeType < mvntAttribute) {
            elements.push_back(pair);
        } else if (nodeType == mvntAttribute) {
            const std::string name = ChoiceName(*value);
            AOut += ' ';
            AOut += name.empty() ? pair->Name() : name;
            AOut += "=\"";
            AppendAttributeText(AOut, kind == vtNull ? std::string("null") : value->AsString());
            AOut += '"';
        }
    }
    const std::size_t startTagEnd = AOut.size();
    AOut += '>';
    for (const TMVPair* pair : elements) {
        const TMVValue* value = pair->Value();
        if (!value->ItemDefinition()) {
            if (auto* kept = dynamic_cast<const TMVFHIRUnknownContent*>(value)) {
                if (kept->Format() == ffmtXML) AOut += kept->Text();
                continue;
            }
        }
        const TMVValueType kind = value->ValueType();
        if (kind == vtObject || kind == vtArray) {
            value->AppendXML(AOut);
        } else if (IsXHTML(*value)) {
            AppendXHTML(AOut, kind == vtNull ? std::string("null") : value->AsString());
        } else {
            const std::string name = ChoiceName(*value);
            AppendPrimitiveElement(AOut, name.empty() ? pair->Name() : name, *value);
        }
    }
    if (AOut.size() == startTagEnd + 1) {
        // An element (or a nested resource with its wrapper) holding only
        // content kept from FHIR JSON has nothing FHIR XML carries; written
        // empty, it would not read back.
        if (startTagEnd == nameEnd && !AOutermost && FParentNode) {
            AOut.resize(elementStart);
            return;
        }
        AOut.resize(startTagEnd);
        AOut += "/>";
    } else {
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
    const std::string name(detail::ItemText(FItemDefinition, "name"));
    for (const auto& item : FArray) {
        const TMVValueType kind = item->ValueType();
        if (detail::IsScalarKind(kind)) {
            if (IsXHTML(*item))
                AppendXHTML(AOut, item->AsString());
            else
                AppendPrimitiveElement(AOut, name, *item);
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

bool IsText(pugi::xml_node ANode) { return ANode.type() == pugi::node_pcdata || ANode.type() == pugi::node_cdata; }

bool IsBlank(const char* AText) {
    for (; *AText; ++AText)
        if (*AText != ' ' && *AText != '\t' && *AText != '\n' && *AText != '\r') return false;
    return true;
}

// Child nodes that count: elements and text that is not whitespace only
// (documents are parsed keeping whitespace, comments and processing
// instructions, for the XHTML of narratives).
bool HasContentChildren(pugi::xml_node ANode) {
    for (pugi::xml_node child = ANode.first_child(); child; child = child.next_sibling())
        if (IsElement(child) || (IsText(child) && !IsBlank(child.value()))) return true;
    return false;
}

// Attributes that are content (IsDocumentAttribute tells the others).
bool IsDocumentAttribute(std::string_view AName);
bool HasContentAttributes(pugi::xml_node ANode) {
    for (pugi::xml_attribute attribute : ANode.attributes())
        if (!IsDocumentAttribute(attribute.name())) return true;
    return false;
}

pugi::xml_node FirstElementChild(pugi::xml_node ANode) {
    for (pugi::xml_node child = ANode.first_child(); child; child = child.next_sibling())
        if (IsElement(child)) return child;
    return {};
}

// Attributes about the document rather than content: namespace declarations,
// xml:lang and xml:space, xsi:schemaLocation and its kin.
bool IsDocumentAttribute(std::string_view AName) {
    return AName == "xmlns" || AName.starts_with("xmlns:") || AName.starts_with("xml:") || AName.starts_with("xsi:");
}

std::string ElementText(pugi::xml_node AElement) {
    std::string text;
    TStringWriter writer(text);
    AElement.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return text;
}

// How many elements of AMember were counted before; counts this one.
// The elements read per member of one element: on the stack for elements
// of usual size.
class TMemberCounts {
public:
    // How many elements were read for AMember before this one.
    std::size_t CountBefore(const TMVPair* AMember) {
        TEntry* entries = FMore.empty() ? FInline.data() : FMore.data();
        for (std::size_t i = 0; i < FSize; ++i)
            if (entries[i].Member == AMember) return entries[i].Count++;
        if (FSize == FInline.size() && FMore.empty()) FMore.assign(FInline.begin(), FInline.end());
        if (FMore.empty())
            FInline[FSize] = {AMember, 1};
        else
            FMore.push_back({AMember, 1});
        ++FSize;
        return 0;
    }

private:
    struct TEntry {
        const TMVPair* Member;
        std::size_t Count;
    };
    std::array<TEntry, 24> FInline;
    std::vector<TEntry> FMore;
    std::size_t FSize = 0;
};

// The members the children of ASource can fill at most: runs of elements of
// one name (an array's items) count once.
std::size_t MemberRuns(pugi::xml_node ASource) {
    std::size_t runs = 0;
    const char* previous = "";
    for (pugi::xml_node child = ASource.first_child(); child; child = child.next_sibling()) {
        if (!IsElement(child)) continue;
        if (std::strcmp(child.name(), previous) != 0) ++runs;
        previous = child.name();
    }
    return runs;
}

// An element kept as text, with the namespace prefixes its ancestors
// declared, so that it stands on its own when written back.
std::string KeptElementText(pugi::xml_node AElement) {
    pugi::xml_document copy;
    pugi::xml_node kept = copy.append_copy(AElement);
    for (pugi::xml_node ancestor = AElement.parent(); ancestor; ancestor = ancestor.parent())
        for (pugi::xml_attribute attribute : ancestor.attributes())
            if (std::string_view(attribute.name()).starts_with("xmlns:") && !kept.attribute(attribute.name()))
                kept.append_attribute(attribute.name()) = attribute.value();
    return ElementText(kept);
}

class TFHIRXMLReader {
public:
    TFHIRXMLReader(TMVFHIRLibraryHelper& ALibrary, TMVFHIRReadLog& ALog, std::string ARootPath)
        : FLibrary(ALibrary), FLog(ALog), FPath(std::move(ARootPath)) {}
    void Read(pugi::xml_node ASource, TMVFHIRObject* ATarget, int ADepth);

private:
    void Report(const std::string& AMessage) { FLog.Report(FPath, AMessage); }
    // Reports a value that is not of its type's lexical form; it is stored
    // all the same, as read.
    void CheckForm(const TMVType* AType, const detail::TPrimitiveValue& AValue) {
        std::string reason;
        if (!detail::HasLexicalForm(AType, AValue, reason)) Report(reason);
    }
    // A primitive's value attribute; AText is checked for its kind first.
    void StoreText(TMVFHIRObject* ATarget, TMVPair& AMember, const std::string& AText);
    void ReadAttributes(pugi::xml_node ASource, TMVFHIRObject* ATarget, bool APrimitive);
    void ReadChildren(pugi::xml_node ASource, TMVFHIRObject* ATarget, int ADepth);
    void ReadPrimitive(pugi::xml_node ASource, TMVFHIRObject* APrimitive, int ADepth);
    // AIndex: how many elements of the same member came before this one.
    void ReadChild(pugi::xml_node AChild, TMVFHIRObject* ATarget, TMVPair* AMember, TMVFHIRDefinition* AAlternative,
                   std::size_t AIndex, int ADepth);
    void ReadArrayItem(pugi::xml_node AChild, TMVFHIRArray* AArray, std::size_t AIndex, int ADepth);
    // The resource inside a wrapper element ("resource", "contained"): its
    // first element, named by its type.
    pugi::xml_node WrappedResource(pugi::xml_node AWrapper);
    TMVFHIRObject* ReadResourceMember(pugi::xml_node& AChild, TMVFHIRObject* ATarget, TMVPair* AMember,
                                      TMVFHIRObject* ACurrent);

    TMVFHIRLibraryHelper& FLibrary;
    TMVFHIRReadLog& FLog;
    std::string FPath;
};

void TFHIRXMLReader::StoreText(TMVFHIRObject* ATarget, TMVPair& AMember, const std::string& AText) {
    TMVValue* value = AMember.Value();
    detail::TPrimitiveValue checked;
    std::string reason;
    if (!detail::PrimitiveFromText(value->ValueType(), AText, checked, reason)) {
        Report(reason);
        return;
    }
    if (auto* primitive = FHIRObjectOf(value)) {
        CheckForm(primitive->TypeObject(), checked);
        detail::StorePrimitiveValue(*primitive, std::move(checked));
    } else
        ATarget->SetString(AMember.Name(), AText);
}

void TFHIRXMLReader::ReadAttributes(pugi::xml_node ASource, TMVFHIRObject* ATarget, bool APrimitive) {
    for (pugi::xml_attribute attribute : ASource.attributes()) {
        const std::string name = attribute.name();
        if (IsDocumentAttribute(name) || (APrimitive && name == "value")) continue;
        detail::TPathStep step(FPath, name);
        TMVFHIRDefinition* alternative = nullptr;
        TMVPair* member = detail::FindDefinedMember(*ATarget, name, alternative);
        if (!member || !member->Value() || !detail::IsScalarKind(member->Value()->ValueType())) {
            Report("unknown attribute");
            continue;
        }
        StoreText(ATarget, *member, attribute.value());
    }
}

void TFHIRXMLReader::ReadPrimitive(pugi::xml_node ASource, TMVFHIRObject* APrimitive, int ADepth) {
    if (pugi::xml_attribute value = ASource.attribute("value")) {
        detail::TPrimitiveValue checked;
        std::string reason;
        if (detail::PrimitiveFromText(APrimitive->ValueType(), value.value(), checked, reason)) {
            CheckForm(APrimitive->TypeObject(), checked);
            detail::StorePrimitiveValue(*APrimitive, std::move(checked));
        } else {
            Report(reason);
        }
    } else if (!HasContentChildren(ASource) && !ASource.attribute("id")) {
        Report("element without a value, id or extension");
        return;
    }
    detail::BeginReading(APrimitive);
    ReadAttributes(ASource, APrimitive, true);
    ReadChildren(ASource, APrimitive, ADepth);
}

void TFHIRXMLReader::ReadArrayItem(pugi::xml_node AChild, TMVFHIRArray* AArray, std::size_t AIndex, int ADepth) {
    detail::TPathStep step(FPath, AIndex);
    auto* elementType = FHIRDefinitionOf(AArray->TypeObject());
    pugi::xml_node source = AChild;
    std::unique_ptr<TMVValue> created;
    if (elementType && elementType->Info().DefType == 'R') {
        // A contained resource: the wrapper's first element names its type.
        source = WrappedResource(AChild);
        if (!source) return;
        bool known = true;
        created = detail::NewResourceItem(FLibrary, *AArray, source.name(), known);
        if (!known) Report(detail::UnknownResourceTypeMessage(source.name()));
    } else {
        created = AArray->NewItem();
    }
    if (!created) return;
    // The item is read before it joins the array, so an element of which
    // nothing could be read (reported) leaves no empty item behind.
    if (auto* object = FHIRObjectOf(created.get())) {
        detail::BeginReading(object);
        Read(source, object, ADepth + 1);
        auto* primitive = PrimitiveOf(object);
        if (primitive ? !primitive->HasValue() && !primitive->HasExtras() : object->IsNull()) return;
    }
    AArray->AddItem(std::move(created));
}

pugi::xml_node TFHIRXMLReader::WrappedResource(pugi::xml_node AWrapper) {
    pugi::xml_node resource = FirstElementChild(AWrapper);
    if (!resource) Report("resource wrapper without a resource");
    for (pugi::xml_node next = resource.next_sibling(); next; next = next.next_sibling())
        if (IsElement(next)) {
            Report("a second resource in one wrapper (" + std::string(next.name()) + "), left out");
            break;
        }
    return resource;
}

TMVFHIRObject* TFHIRXMLReader::ReadResourceMember(pugi::xml_node& AChild, TMVFHIRObject* ATarget, TMVPair* AMember,
                                                  TMVFHIRObject* ACurrent) {
    AChild = WrappedResource(AChild);
    if (!AChild) return nullptr;
    bool known = true;
    TMVFHIRObject* member = detail::SettleResourceMember(FLibrary, *AMember, *ACurrent, AChild.name(), *ATarget, known);
    if (!known) Report(detail::UnknownResourceTypeMessage(AChild.name()));
    return member;
}

void TFHIRXMLReader::ReadChild(pugi::xml_node AChild, TMVFHIRObject* ATarget, TMVPair* AMember,
                               TMVFHIRDefinition* AAlternative, std::size_t AIndex, int ADepth) {
    TMVValue* value = AMember->Value();
    if (!value) return;
    const TMVValueType kind = value->ValueType();
    if (kind == vtArray) {
        if (auto* array = FHIRArrayOf(value)) ReadArrayItem(AChild, array, AIndex, ADepth);
        return;
    }
    if (detail::IsScalarKind(kind)) {
        auto* primitive = FHIRObjectOf(value);
        // A narrative's div comes as XHTML content: its text is the element.
        if (IsXHTML(*value) && !AChild.attribute("value")) {
            detail::TPrimitiveValue text;
            text.Text = ElementText(AChild);
            if (primitive) CheckForm(primitive->TypeObject(), text);
            ATarget->SetString(AMember->Name() + "/value", text.Text);
        } else if (primitive)
            ReadPrimitive(AChild, primitive, ADepth);
        else
            StoreText(ATarget, *AMember, XMLAttributeText(AChild, "value"));
        return;
    }
    auto* member = kind == vtObject ? FHIRObjectOf(value) : nullptr;
    if (!member) return;
    auto* type = FHIRDefinitionOf(member->TypeObject());
    const char defType = type ? type->Info().DefType : '\0';
    if (defType == 'L') {
        if (!AAlternative) {
            Report("a choice needs its type in the name");
            return;
        }
        member = detail::ResolveChoice(FLibrary, *AMember, *member, type, AAlternative);
        if (member) Read(AChild, member, ADepth + 1);
        return;
    }
    if (defType == 'P') return;
    pugi::xml_node source = AChild;
    if (!member->TypeImplemented() && type) {
        if (defType == 'R')
            member = ReadResourceMember(source, ATarget, AMember, member);
        else
            member->ImplementPartially(type);
    }
    if (member) Read(source, member, ADepth + 1);
}

void TFHIRXMLReader::ReadChildren(pugi::xml_node ASource, TMVFHIRObject* ATarget, int ADepth) {
    const bool typed = ATarget->TypeObject() != nullptr;
    const bool primitive = detail::IsScalarKind(ATarget->ValueType());
    TMVPair* anchor = nullptr;
    TMemberCounts counts;
    ATarget->ReserveMembers(MemberRuns(ASource));
    for (pugi::xml_node child = ASource.first_child(); child; child = child.next_sibling()) {
        if (IsText(child) && !IsBlank(child.value())) Report("text content outside a value attribute");
        if (!IsElement(child)) continue;
        detail::TPathStep step(FPath, child.name());
        TMVFHIRDefinition* alternative = nullptr;
        TMVPair* member = detail::FindDefinedMember(*ATarget, child.name(), alternative);
        if (member && primitive && member->Name() == "value") member = nullptr;
        const std::size_t before = member ? counts.CountBefore(member) : 0;
        const bool single = member && member->Value() && member->Value()->ValueType() != vtArray;
        if (single && before > 0) {
            // As in FHIR JSON, a second value of a single member is left out.
            Report("a second element for a member that holds one, left out");
            continue;
        }
        if (!member) {
            if (typed) Report(detail::UnknownMemberMessage(*ATarget, child.name()));
            if (!primitive && !detail::IsSecondAlternative(*ATarget, child.name()))
                detail::KeepUnknown(*ATarget, child.name(), ffmtXML, KeptElementText(child), anchor);
            continue;
        }
        anchor = member;
        ReadChild(child, ATarget, member, alternative, before, ADepth);
    }
}

void TFHIRXMLReader::Read(pugi::xml_node ASource, TMVFHIRObject* ATarget, int ADepth) {
    if (ADepth > MaxFHIRDepth)
        throw EMVFHIRReaderError(FPath, "FHIR XML nested deeper than " + std::to_string(MaxFHIRDepth) + " levels");
    const TMVValueType kind = ATarget->ValueType();
    if (detail::IsScalarKind(kind)) {
        ReadPrimitive(ASource, ATarget, ADepth);
        return;
    }
    if (!HasContentChildren(ASource) && !HasContentAttributes(ASource)) {
        // The document as a whole is not a resource; a nested element
        // without content is an issue (an attribute, such as an
        // extension's url, is content).
        if (ADepth == 1) detail::RaiseKindError(FPath, kind);
        Report("element without content");
    }
    ReadAttributes(ASource, ATarget, false);
    ReadChildren(ASource, ATarget, ADepth);
}

// Content after the document element: a second element or stray text.
bool HasContentAfter(pugi::xml_node ARoot) {
    for (pugi::xml_node next = ARoot.next_sibling(); next; next = next.next_sibling())
        if (IsElement(next) || (IsText(next) && !IsBlank(next.value()))) return true;
    return false;
}

}  // namespace

void TMVFHIRLibraryHelper::XMLToFHIRObject(pugi::xml_node ASourceNode, TMVFHIRObject* ATargetObject,
                                           const std::string& APath, TMVFHIRReadLog* ALog) {
    TMVFHIRReadLog lenient;
    TFHIRXMLReader(*this, ALog ? *ALog : lenient, APath.empty() ? ATargetObject->TypeName() : APath)
        .Read(ASourceNode, ATargetObject, 1);
}

void TMVFHIRObject::set_AsXML(std::string_view Value) {
    TMVFHIRReadLog lenient;
    ReadXML(Value, lenient);
}

void TMVFHIRObject::ReadXML(std::string_view AText, TMVFHIRReadLog& ALog) {
    if (AText.size() <= 3) return;
    detail::CheckDefinitionLoaded(*this, "read");
    const detail::TReadArenaScope arena;
    std::string decoded;
    TXMLDocument document = NewXMLDocument(detail::DecodeByteOrderMark(AText, decoded), true);
    ClearForReading();
    pugi::xml_node root = document->document_element();
    if (root && HasContentAfter(root)) ALog.Report("", "content after the resource");
    if (root && root.name() != TypeName())
        ALog.Report(TypeName(), "the document element " + std::string(root.name()) + " is read as " + TypeName());
    GlobalFHIRLibrary()->XMLToFHIRObject(root, this, "", &ALog);
}

std::unique_ptr<TMVFHIRObject> TMVFHIRLibraryHelper::CreateResourceFromXML(const std::string& AName,
                                                                           TMVFHIRVersion AFHIRVersion,
                                                                           const std::string& AVendor,
                                                                           std::string_view AData,
                                                                           TMVFHIRReadLog& ALog) {
    detail::CheckReleaseLoaded(AFHIRVersion, AName);
    TXMLDocument document = NewXMLDocument(AData, true);
    pugi::xml_node root = document->document_element();
    const std::string name = root ? root.name() : AName;
    if (root && !AName.empty() && name != AName)
        ALog.Report(name, "the document element " + name + " is read where " + AName + " was asked for");
    if (root) ReportResourceType(name, AFHIRVersion, AVendor, ALog);
    if (root && HasContentAfter(root)) ALog.Report("", "content after the resource");
    std::unique_ptr<TMVFHIRObject> resource = CreateResource(name, AFHIRVersion, AVendor);
    XMLToFHIRObject(root, resource.get(), "", &ALog);
    return resource;
}

}  // namespace mv
