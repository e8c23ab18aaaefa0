// FHIR XML: the writer (element form) and the reader that copies an XML
// element into FHIR objects guided by their definitions.
#include <array>
#include <cstdint>
#include <cstring>


#include "mvFHIRLexical.h"
#include "mvFHIRReading.h"
#include "mvReadArena.h"
#include "mvTextOut.h"
#include "mvTextScan.h"
#include "mvfhir/mvFHIRObject.h"

namespace mv {

namespace {

constexpr const char* kXHTMLNamespace = "http://www.w3.org/1999/xhtml";
constexpr std::string_view kFHIRNamespaceAttribute = " xmlns=\"http://hl7.org/fhir\"";

[[noreturn]] void RaiseControlCharacter(unsigned char c, std::string_view AText) {
    throw EMVError("FHIR XML cannot carry the control character U+00" + std::string(1, "0123456789ABCDEF"[c >> 4]) +
                   "0123456789ABCDEF"[c & 0xF] + " in \"" + std::string(AText.substr(0, 40)) + "\"");
}

// The attribute-value escaper's table: per byte, 0 when it is copied as it
// is, else its replacement's index in kAttributeReplacements; kRefused for
// the control characters XML 1.0 cannot carry.
constexpr unsigned char kRefused = 8;
constexpr std::string_view kAttributeReplacements[] = {"", "&amp;", "&lt;", "&gt;", "&quot;", "&#9;", "&#10;", "&#13;"};

struct TByteTable {
    unsigned char Class[256];
};

constexpr TByteTable MakeAttributeTable() {
    TByteTable table{};
    for (int c = 0; c < 0x20; ++c) table.Class[c] = kRefused;
    table.Class[static_cast<unsigned char>('&')] = 1;
    table.Class[static_cast<unsigned char>('<')] = 2;
    table.Class[static_cast<unsigned char>('>')] = 3;
    table.Class[static_cast<unsigned char>('"')] = 4;
    table.Class[static_cast<unsigned char>('\t')] = 5;
    table.Class[static_cast<unsigned char>('\n')] = 6;
    table.Class[static_cast<unsigned char>('\r')] = 7;
    return table;
}

constexpr TByteTable kAttributeTable = MakeAttributeTable();

// The first byte from AAt on that the attribute escaper does not copy as it
// is (AEnd when there is none).
const char* SkipPlainAttributeBytes(const char* AAt, const char* AEnd) {
    return detail::SkipPlainBytes<'&', '<', '>', '"'>(AAt, AEnd);
}

// Whether a type is the narrative's xhtml.
bool IsXHTMLType(const TMVType& AType) {
    const TMVFHIRDefinition* type = FHIRDefinitionOf(&AType);
    // Type names are interned: the xhtml type's name is that one copy.
    static const std::string* const xhtml = InternFHIRText("xhtml");
    return type ? type->Info().Name == xhtml : AType.Name() == "xhtml";
}

// The same, remembering the answer for the types met while writing (types
// do not change then): a small table indexed by the type's address.
class TXHTMLTypes {
public:
    bool IsXHTML(const TMVValue& AValue) {
        const TMVFHIRObject* object = FHIRObjectOf(&AValue);
        const TMVType* type = object ? object->TypeObject() : nullptr;
        if (!type) return false;
        const auto address = reinterpret_cast<std::uintptr_t>(type);
        TSeen& seen = FSeen[((address >> 4) ^ (address >> 10)) % kSize];
        if (seen.Type != type) seen = {type, IsXHTMLType(*type)};
        return seen.XHTML;
    }

private:
    static constexpr std::size_t kSize = 32;
    struct TSeen {
        const TMVType* Type = nullptr;
        bool XHTML = false;
    };
    TSeen FSeen[kSize];
};

// The writer's text (see detail::TTextOut), with what the writer learns of
// narrative types as it goes.
class TXMLOut : public detail::TTextOut {
public:
    explicit TXMLOut(std::string& AText) : TTextOut(AText) {}
    TXHTMLTypes& XHTMLTypes() { return FXHTMLTypes; }

private:
    TXHTMLTypes FXHTMLTypes;
};

char* Put(char* AAt, std::string_view APiece) {
    std::memcpy(AAt, APiece.data(), APiece.size());
    return AAt + APiece.size();
}

// Attribute-value escaping from AFirst, the first byte that is not copied as
// it is (SkipPlainAttributeBytes). Tab, line feed and carriage return become
// character references (a parser would turn them into spaces); other control
// characters cannot be carried by XML 1.0 at all and are refused. Runs of
// bytes that need no escape are copied at once.
void AppendAttributeText(TXMLOut& AOut, std::string_view AText, const char* AFirst) {
    const char* const end = AText.data() + AText.size();
    const char* run = AText.data();
    for (const char* at = AFirst; at != end; at = SkipPlainAttributeBytes(at, end)) {
        const unsigned char kind = kAttributeTable.Class[static_cast<unsigned char>(*at)];
        if (kind == kRefused) RaiseControlCharacter(static_cast<unsigned char>(*at), AText);
        AOut.Append(std::string_view(run, static_cast<std::size_t>(at - run)));
        AOut.Append(kAttributeReplacements[kind]);
        run = ++at;
    }
    AOut.Append(std::string_view(run, static_cast<std::size_t>(end - run)));
}

void AppendAttributeText(TXMLOut& AOut, std::string_view AText) {
    AppendAttributeText(AOut, AText, SkipPlainAttributeBytes(AText.data(), AText.data() + AText.size()));
}

// A primitive's value text, as AsString gives it: a view of the stored text
// for the string kinds, else made in AStorage.
std::string_view PrimitiveText(const TMVValue& AValue, std::string& AStorage) {
    const TPrimitive* primitive = PrimitiveOf(&AValue);
    const TMVValueType kind = AValue.ValueType();
    if (primitive && (kind == vtString || kind == vtDateTime)) return primitive->ValueText();
    return AStorage = AValue.AsString();
}

// <name value="text" />, in one piece when the text needs no escape.
void AppendValueElement(TXMLOut& AOut, std::string_view AName, const TMVValue& AValue) {
    std::string storage;
    const std::string_view text = PrimitiveText(AValue, storage);
    const char* const end = text.data() + text.size();
    const char* const first = SkipPlainAttributeBytes(text.data(), end);
    constexpr std::string_view open = " value=\"", close = "\" />";
    if (first == end) {
        char* at = AOut.Claim(1 + AName.size() + open.size() + text.size() + close.size());
        *at++ = '<';
        at = Put(at, AName);
        at = Put(at, open);
        at = Put(at, text);
        AOut.Commit(Put(at, close));
        return;
    }
    char* at = AOut.Claim(1 + AName.size() + open.size());
    *at++ = '<';
    at = Put(at, AName);
    AOut.Commit(Put(at, open));
    AppendAttributeText(AOut, text, first);
    AOut.Append(close);
}

// A member written as an attribute: name="text".
void AppendAttribute(TXMLOut& AOut, std::string_view AName, std::string_view AText) {
    char* at = AOut.Claim(AName.size() + 3);
    *at++ = ' ';
    at = Put(at, AName);
    AOut.Commit(Put(at, "=\""));
    AppendAttributeText(AOut, AText);
    AOut.Append('"');
}

// </name>
void AppendEndTag(TXMLOut& AOut, std::string_view AName) {
    char* at = AOut.Claim(AName.size() + 3);
    at = Put(at, "</");
    at = Put(at, AName);
    *at++ = '>';
    AOut.Commit(at);
}

// <name
void AppendStartTagOpen(TXMLOut& AOut, std::string_view AName) {
    char* at = AOut.Claim(AName.size() + 1);
    *at++ = '<';
    AOut.Commit(Put(at, AName));
}

const TMVFHIRLayoutMember* LayoutMemberOf(const TMVFHIRLayout* ALayout, const TMVPair& APair);
void WriteContainer(TXMLOut& AOut, const TMVValue& AValue, const TMVFHIRLayoutMember* AMember);

// A primitive element: value attribute, and the primitive's own id
// attribute and extension children when it has them.
void AppendPrimitiveElement(TXMLOut& AOut, std::string_view AName, const TMVValue& AValue) {
    auto* primitive = PrimitiveOf(&AValue);
    // A primitive read from text holds its value without members.
    if (!primitive || primitive->StoredPairs().empty() || !primitive->HasExtras()) {
        AppendValueElement(AOut, AName, AValue);
        return;
    }
    const std::size_t start = AOut.Size();
    AppendStartTagOpen(AOut, AName);
    // Scalar members are attributes; objects and arrays (extensions) are
    // the children, written after the start tag.
    auto extra = [](const TMVPair& APair) -> const TMVValue* {
        const TMVValue* member = APair.Value();
        return APair.Name() == "value" || !member || member->IsNull() ? nullptr : member;
    };
    bool attributes = false;
    const TMVPairView pairs = primitive->StoredPairs();
    for (const TMVPair* pair : pairs) {
        const TMVValue* member = extra(*pair);
        if (!member || member->ValueType() == vtObject || member->ValueType() == vtArray) continue;
        std::string storage;
        AppendAttribute(AOut, pair->Name(), PrimitiveText(*member, storage));
        attributes = true;
    }
    const bool hasValue = primitive->HasValue();
    if (hasValue) {
        std::string storage;
        AppendAttribute(AOut, "value", PrimitiveText(AValue, storage));
    }
    const std::size_t startTagEnd = AOut.Size();
    AOut.Append('>');
    for (const TMVPair* pair : pairs) {
        const TMVValue* member = extra(*pair);
        if (member && (member->ValueType() == vtObject || member->ValueType() == vtArray))
            WriteContainer(AOut, *member, LayoutMemberOf(primitive->MemberLayout(), *pair));
    }
    if (AOut.Size() == startTagEnd + 1) {
        AOut.Truncate(startTagEnd);
        // Extensions holding only content kept from JSON write nothing: then
        // the element is written as one without extras is.
        if (!attributes && !hasValue)
            AOut.Truncate(start);  // nothing FHIR XML carries
        else
            AOut.Append(attributes ? "/>" : " />");
        return;
    }
    AppendEndTag(AOut, AName);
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

// What the writer takes from a value's member item: the element name, and
// whether the member holds resources (written inside a wrapper element
// named after the member).
struct TItemFacts {
    std::string_view Name;
    bool Resource = false;
};

// The facts read from the item: its "name" and "choicetype" fields, in one
// pass (as detail::ItemText reads each).
TItemFacts FactsOfItem(const TMVTypedObject* AItem) {
    TItemFacts facts;
    if (!AItem) return facts;
    bool name = false, choiceType = false;
    for (const TMVPair* pair : AItem->StoredPairs()) {
        const std::string& field = pair->Name();
        if (!name && field == "name") {
            facts.Name = StringValueText(pair->Value());
            name = true;
        } else if (!choiceType && field == "choicetype") {
            facts.Resource = StringValueText(pair->Value()) == "R";
            choiceType = true;
        }
        if (name && choiceType) break;
    }
    return facts;
}

// The facts of a value held at a layout position: the layout's copy of its
// item's fields when the value carries that item, else read from its item.
TItemFacts FactsOf(const TMVFHIRLayoutMember* AMember, const TMVValue& AValue) {
    if (AMember && AMember->Info.Item == AValue.ItemDefinition()) return {AMember->Info.Name, AMember->IsResource};
    return FactsOfItem(AValue.ItemDefinition());
}

// The layout member a stored member was made from; nullptr when it has no
// layout position.
const TMVFHIRLayoutMember* LayoutMemberOf(const TMVFHIRLayout* ALayout, const TMVPair& APair) {
    if (ALayout && APair.Order() >= 0 && static_cast<std::size_t>(APair.Order()) < ALayout->Members.size())
        return &ALayout->Members[static_cast<std::size_t>(APair.Order())];
    return nullptr;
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

// How a stored member is written: by its layout position, or looked up by
// name in the definition and its base chain.
TMVNodeType NodeTypeOf(const TMVFHIRLayoutMember* AMember, const TMVFHIRObject& AObject, const TMVPair& APair) {
    if (AMember) return AMember->Info.NodeType;
    return AObject.TypeObject() ? NodeTypeOf(AObject.TypeObject(), APair.Name()) : mvntElement;
}

// Content kept from text without a member (never at a layout position).
const TMVFHIRUnknownContent* KeptContent(const TMVValue& AValue) {
    return AValue.ItemDefinition() ? nullptr : dynamic_cast<const TMVFHIRUnknownContent*>(&AValue);
}

// The name a value is written under: the alternative a value in a choice
// member is named by, else the stored name.
std::string_view WrittenName(const std::string& AStoredName, const TMVValue& AValue) {
    const TMVFHIRObject* object = FHIRObjectOf(&AValue);
    if (!object || !object->ChoiceType()) return AStoredName;  // in no choice member
    const std::string* alternative = detail::ChoiceAlternativeName(AValue);
    return alternative && !alternative->empty() ? std::string_view(*alternative) : std::string_view(AStoredName);
}

bool IsXHTML(const TMVValue& AValue) {
    const TMVFHIRObject* object = FHIRObjectOf(&AValue);
    return object && object->TypeObject() && IsXHTMLType(*object->TypeObject());
}



struct TStringWriter : pugi::xml_writer {
    std::string& out;
    explicit TStringWriter(std::string& AOut) : out(AOut) {}
    void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
};

struct TOutWriter : pugi::xml_writer {
    TXMLOut& out;
    explicit TOutWriter(TXMLOut& AOut) : out(AOut) {}
    void write(const void* data, std::size_t size) override {
        out.Append(std::string_view(static_cast<const char*>(data), size));
    }
};

// The XHTML that pugixml's parse and raw print (AppendXHTML) give back
// byte for byte, in the pugixml releases before and after 1.14 (which
// escape '>' and '\'' in attributes differently): a div element, nothing
// before or after it; elements and attributes with ASCII names,
// <name a="v" b="w">, one space before each attribute and none elsewhere,
// values in double quotes; an element without children written <name/>;
// no comments, processing instructions, CDATA or references other than
// &amp; &lt; &gt; (text) and &amp; &lt; &quot; (attributes); text with '>'
// escaped; no control characters but tab and line feed in text. pugixml
// writes anything else differently (or cannot read it), and AppendXHTML
// gives it to pugixml.
class TCanonicalXHTML {
public:
    // Whether AText is such a div; AHasNamespace tells whether it has an
    // xmlns attribute of its own.
    static bool Check(std::string_view AText, bool& AHasNamespace) {
        TCanonicalXHTML scan(AText);
        return scan.Element(0, AHasNamespace) && scan.FAt == scan.FEnd;
    }

private:
    explicit TCanonicalXHTML(std::string_view AText) : FAt(AText.data()), FEnd(AText.data() + AText.size()) {}

    static bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    static bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

    bool Name(std::string_view& AName) {
        const char* start = FAt;
        if (FAt == FEnd || !IsNameStart(*FAt)) return false;
        while (++FAt != FEnd && IsNameChar(*FAt)) {
        }
        AName = std::string_view(start, static_cast<std::size_t>(FAt - start));
        return true;
    }
    bool Skip(std::string_view APiece) {
        if (static_cast<std::size_t>(FEnd - FAt) < APiece.size() || std::memcmp(FAt, APiece.data(), APiece.size()) != 0)
            return false;
        FAt += APiece.size();
        return true;
    }
    // A reference pugixml reads and writes back the same, at FAt ('&').
    bool Reference(bool AAttribute) {
        return Skip("&amp;") || Skip("&lt;") || (AAttribute ? Skip("&quot;") : Skip("&gt;"));
    }
    // Up to the next '<' (text) or '"' (attribute value).
    bool Characters(bool AAttribute) {
        for (;;) {
            FAt = AAttribute ? detail::SkipPlainBytes<'&', '<', '>', '"', '\''>(FAt, FEnd) : detail::SkipPlainBytes<'&', '<', '>'>(FAt, FEnd);
            if (FAt == FEnd) return true;
            const char c = *FAt;
            if (c == '<' || (AAttribute && c == '"')) return true;
            if (c == '&') {
                if (!Reference(AAttribute)) return false;
            } else if (!AAttribute && (c == '\t' || c == '\n')) {
                ++FAt;
            } else {
                return false;  // '>', '\'' in attributes, a control character
            }
        }
    }
    // An element at FAt, with its content; ADepth 0 is the div.
    bool Element(int ADepth, bool& AHasNamespace) {
        if (ADepth > MaxFHIRDepth) return false;
        std::string_view name;
        if (!Skip("<") || !Name(name)) return false;
        if (ADepth == 0 && name != "div") return false;
        while (Skip(" ")) {
            std::string_view attribute;
            if (!Name(attribute) || !Skip("=\"") || !Characters(true) || !Skip("\"")) return false;
            if (ADepth == 0 && attribute == "xmlns") AHasNamespace = true;
        }
        if (Skip("/>")) return true;
        if (!Skip(">")) return false;
        const char* content = FAt;
        for (;;) {
            if (!Characters(false) || FAt == FEnd) return false;
            if (Skip("</")) break;
            if (FAt + 1 != FEnd && (FAt[1] == '!' || FAt[1] == '?')) return false;
            bool ignored = false;
            if (!Element(ADepth + 1, ignored)) return false;
        }
        // <name></name> is written <name/>.
        std::string_view closing;
        return FAt - 2 != content && Name(closing) && closing == name && Skip(">");
    }

    const char* FAt;
    const char* FEnd;
};

// Where a printed XHTML text (pugixml's raw print) has markup that is not
// text: comments, CDATA sections, processing instructions and tags (whose
// attribute values are in double quotes). AOnText sees each run of text.
template <class TOnText, class TOnMarkup>
void ScanPrintedXHTML(std::string_view AText, TOnText AOnText, TOnMarkup AOnMarkup) {
    std::size_t at = 0;
    while (at < AText.size()) {
        const std::size_t open = AText.find('<', at);
        AOnText(AText.substr(at, open == std::string_view::npos ? std::string_view::npos : open - at));
        if (open == std::string_view::npos) return;
        // Just past AClose, or the end of the text.
        auto past = [&](std::size_t AFrom, std::string_view AClose) {
            const std::size_t found = AText.find(AClose, AFrom);
            return found == std::string_view::npos ? AText.size() : found + AClose.size();
        };
        std::size_t end = open + 1;
        if (AText.substr(open, 4) == "<!--") {
            end = past(open + 4, "-->");
        } else if (AText.substr(open, 9) == "<![CDATA[") {
            end = past(open + 9, "]]>");
        } else if (AText.substr(open, 2) == "<?") {
            end = past(open + 2, "?>");
        } else {
            for (bool quoted = false; end < AText.size() && (quoted || AText[end] != '>'); ++end)
                if (AText[end] == '"') quoted = !quoted;
            if (end < AText.size()) ++end;
        }
        AOnMarkup(AText.substr(open, end - open));
        at = end;
    }
}

// A carriage return in the text of printed XHTML as a character reference:
// an XML parser turns a CR LF it reads into LF.
std::string CarriageReturnsAsReferences(std::string_view APrinted) {
    std::string out;
    out.reserve(APrinted.size() + 16);
    ScanPrintedXHTML(
        APrinted,
        [&](std::string_view AText) {
            for (char c : AText) {
                if (c == '\r')
                    out += "&#13;";
                else
                    out += c;
            }
        },
        [&](std::string_view AMarkup) { out += AMarkup; });
    return out;
}

// A narrative's div: its stored text is the div element itself. Written as
// XHTML content when it is one well-formed div element, otherwise escaped
// inside a div of its own. Line breaks and tabs come back as they were:
// in attribute values they are written as character references (&#10;,
// &#13;, &#09;), a carriage return in text as &#13;.
void AppendXHTML(TXMLOut& AOut, std::string_view AText) {
    if (bool hasNamespace = false; TCanonicalXHTML::Check(AText, hasNamespace)) {
        // What pugixml would write: the text, with the XHTML namespace
        // first when the div has no xmlns attribute.
        if (!hasNamespace) {
            AOut.Append("<div xmlns=\"");
            AOut.Append(kXHTMLNamespace);
            AOut.Append('"');
            AText.remove_prefix(4);
        }
        AOut.Append(AText);
        return;
    }
    if (const std::size_t at = detail::FirstControlCharacter(AText); at != std::string::npos)
        RaiseControlCharacter(static_cast<unsigned char>(AText[at]), AText);
    // Attribute values and line ends kept as they are (pugixml prints
    // control characters in attribute values as references).
    pugi::xml_document fragment;
    const bool parsed =
        fragment.load_buffer(AText.data(), AText.size(),
                             pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata | pugi::parse_comments |
                                 pugi::parse_pi,
                             pugi::encoding_utf8);
    pugi::xml_node div = fragment.first_child();
    if (parsed && div && div == fragment.last_child() && std::strcmp(div.name(), "div") == 0) {
        if (!div.attribute("xmlns")) div.prepend_attribute("xmlns") = kXHTMLNamespace;
        std::string printed;
        TStringWriter writer(printed);
        div.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
        AOut.Append(printed.find('\r') == std::string::npos ? printed : CarriageReturnsAsReferences(printed));
        return;
    }
    AOut.Append("<div xmlns=\"");
    AOut.Append(kXHTMLNamespace);
    AOut.Append("\">");
    for (std::size_t i = 0; i < AText.size(); ++i) {
        switch (const char c = AText[i]) {
            case '&': AOut.Append("&amp;"); break;
            case '<': AOut.Append("&lt;"); break;
            case '>': AOut.Append("&gt;"); break;
            // A parser would turn CR LF into LF.
            case '\r': AOut.Append("&#13;"); break;
            default: AOut.Append(c); break;
        }
    }
    AOut.Append("</div>");
}

// A scalar member written as an element: a narrative's XHTML, or a
// primitive element.
void AppendScalarElement(TXMLOut& AOut, std::string_view AName, const TMVValue& AValue) {
    if (AOut.XHTMLTypes().IsXHTML(AValue)) {
        std::string storage;
        AppendXHTML(AOut, AValue.ValueType() == vtNull ? std::string_view("null") : PrimitiveText(AValue, storage));
    } else {
        AppendPrimitiveElement(AOut, AName, AValue);
    }
}

void WriteElement(TXMLOut& AOut, const TMVFHIRObject& AObject, bool AOutermost, const TItemFacts& AFacts);
void WriteArray(TXMLOut& AOut, const TMVFHIRArray& AArray, const TItemFacts& AFacts);

// An object or array member (or array item): FHIR objects and arrays are
// written here, with the facts of their item; other values write
// themselves.
void WriteContainer(TXMLOut& AOut, const TMVValue& AValue, const TMVFHIRLayoutMember* AMember) {
    if (const TMVFHIRObject* object = FHIRObjectOf(&AValue); object && !PrimitiveOf(object)) {
        WriteElement(AOut, *object, false, FactsOf(AMember, AValue));
    } else if (AValue.HasClassFlag(cfFHIRArray)) {
        WriteArray(AOut, static_cast<const TMVFHIRArray&>(AValue), FactsOf(AMember, AValue));
    } else {
        AOut.AppendBy([&](std::string& AText) { AValue.AppendXML(AText); });
    }
}

void WriteElement(TXMLOut& AOut, const TMVFHIRObject& AObject, bool AOutermost, const TItemFacts& AFacts) {
    if (!AObject.TypeObject()) detail::CheckDefinitionLoaded(AObject, "write");  // only objects without one
    const std::size_t elementStart = AOut.Size();
    const bool hasParent = AObject.ParentNode() != nullptr;
    const bool namedByType = AFacts.Resource || AObject.IsResource() || !hasParent;
    std::string typeName;
    std::string_view elementName = AFacts.Name;
    if (elementName.empty() || namedByType) {
        typeName = AObject.TypeName();
        elementName = typeName;
    }
    if (AObject.ChoiceType())
        if (const std::string* alternative = detail::ChoiceAlternativeName(AObject); alternative && !alternative->empty())
            elementName = *alternative;
    if (namedByType && !IsElementName(elementName))
        throw EMVError("FHIR XML cannot carry an element named \"" + std::string(elementName.substr(0, 40)) + "\"");

    // The wrapper of a resource held in a member is named after the member.
    const std::string_view wrapper = AFacts.Resource && hasParent ? AFacts.Name : std::string_view();
    if (!wrapper.empty()) {
        AppendStartTagOpen(AOut, wrapper);
        if (AOutermost) AOut.Append(kFHIRNamespaceAttribute);
        AOut.Append('>');
    }

    AppendStartTagOpen(AOut, elementName);
    if (AOutermost && wrapper.empty()) AOut.Append(kFHIRNamespaceAttribute);
    const std::size_t nameEnd = AOut.Size();
    const TMVPairView pairs = AObject.StoredPairs();
    const TMVFHIRLayout* layout = AObject.MemberLayout();
    // The attributes go into the start tag: scalar members of node type
    // attribute.
    for (const TMVPair* pair : pairs) {
        const TMVValue* value = pair->Value();
        if (!value) continue;
        const TMVFHIRLayoutMember* member = LayoutMemberOf(layout, *pair);
        if (member && member->Info.NodeType != mvntAttribute) continue;
        if (value->IsNull()) continue;
        const TMVValueType kind = value->ValueType();
        if (kind == vtObject || kind == vtArray || KeptContent(*value)) continue;
        if (NodeTypeOf(member, AObject, *pair) != mvntAttribute) continue;
        std::string storage;
        AppendAttribute(AOut, WrittenName(pair->Name(), *value),
                        kind == vtNull ? std::string_view("null") : PrimitiveText(*value, storage));
    }
    // Then the members written as elements: objects, arrays, kept content
    // and scalar members of node type element.
    const std::size_t startTagEnd = AOut.Size();
    AOut.Append('>');
    for (const TMVPair* pair : pairs) {
        const TMVValue* value = pair->Value();
        if (!value || !detail::IsWritten(*value)) continue;
        if (const TMVFHIRUnknownContent* kept = KeptContent(*value)) {
            if (kept->Format() == ffmtXML) AOut.Append(kept->Text());
            continue;
        }
        const TMVFHIRLayoutMember* member = LayoutMemberOf(layout, *pair);
        const TMVValueType kind = value->ValueType();
        if (kind == vtObject || kind == vtArray)
            WriteContainer(AOut, *value, member);
        else if (NodeTypeOf(member, AObject, *pair) < mvntAttribute)
            AppendScalarElement(AOut, WrittenName(pair->Name(), *value), *value);
    }
    if (AOut.Size() == startTagEnd + 1) {
        // An element (or a nested resource with its wrapper) holding only
        // content kept from FHIR JSON has nothing FHIR XML carries; written
        // empty, it would not read back.
        // A resource is written all the same: <resource><Patient/></resource>.
        if (startTagEnd == nameEnd && !AOutermost && hasParent && !(AFacts.Resource && detail::IsHeldResource(AObject))) {
            AOut.Truncate(elementStart);
            return;
        }
        AOut.Truncate(startTagEnd);
        AOut.Append("/>");
    } else {
        AppendEndTag(AOut, elementName);
    }
    if (!wrapper.empty()) AppendEndTag(AOut, wrapper);
}

// The items of an array member: primitives are named by the array's item,
// objects by their own.
void WriteArray(TXMLOut& AOut, const TMVFHIRArray& AArray, const TItemFacts& AFacts) {
    for (const auto& item : AArray.List()) {
        const TMVValueType kind = item->ValueType();
        if (detail::IsScalarKind(kind)) {
            AppendScalarElement(AOut, AFacts.Name, *item);
        } else if (kind == vtObject) {
            if (const TMVFHIRObject* object = FHIRObjectOf(item.get()); object && !PrimitiveOf(object))
                WriteElement(AOut, *object, false,
                             item->ItemDefinition() == AArray.ItemDefinition() ? AFacts
                                                                               : FactsOfItem(item->ItemDefinition()));
            else
                AOut.AppendBy([&](std::string& AText) { item->AppendXML(AText); });
        } else if (kind == vtArray) {
            AOut.Append(item->AsString());
        } else {
            AOut.Append("null");
        }
    }
}

}  // namespace

// ---- writer ----

TMVNodeType TMVFHIRObject::MemberNodeType(const TMVPair& APair) const {
    return NodeTypeOf(LayoutMemberOf(FLayout, APair), *this, APair);
}

std::string TMVFHIRObject::AsXML() const {
    std::string text;
    AppendXMLElement(text, true);
    return text;
}

void TMVFHIRObject::AppendXML(std::string& AOut) const { AppendXMLElement(AOut, false); }

void TMVFHIRObject::AppendXMLElement(std::string& AOut, bool AOutermost) const {
    TXMLOut out(AOut);
    WriteElement(out, *this, AOutermost, FactsOfItem(ItemDefinition()));
}

std::string TMVFHIRArray::AsXML() const {
    std::string text;
    AppendXML(text);
    return text;
}

void TMVFHIRArray::AppendXML(std::string& AOut) const {
    TXMLOut out(AOut);
    WriteArray(out, *this, FactsOfItem(FItemDefinition));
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

// A narrative's div as its stored text: tab, line feed and carriage return
// in attribute values as the characters, as FHIR JSON carries them (the
// writer writes them as references, which pugixml prints back).
std::string NarrativeText(pugi::xml_node AElement) {
    const std::string printed = ElementText(AElement);
    if (printed.find("&#") == std::string::npos) return printed;
    std::string text;
    text.reserve(printed.size());
    ScanPrintedXHTML(
        printed, [&](std::string_view AText) { text += AText; },
        [&](std::string_view AMarkup) {
            if (AMarkup.starts_with("<!") || AMarkup.starts_with("<?")) {
                text += AMarkup;
                return;
            }
            bool quoted = false;
            for (std::size_t i = 0; i < AMarkup.size(); ++i) {
                if (AMarkup[i] == '"') quoted = !quoted;
                if (quoted && AMarkup[i] == '&') {
                    const std::string_view rest = AMarkup.substr(i);
                    const char c = rest.starts_with("&#09;") ? '\t' : rest.starts_with("&#10;") ? '\n' : rest.starts_with("&#13;") ? '\r' : '\0';
                    if (c) {
                        text += c;
                        i += 4;
                        continue;
                    }
                }
                text += AMarkup[i];
            }
        });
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
    void Report(const std::string& AMessage) { FLog.Report(FPath.Text(), AMessage); }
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
    detail::TReadPath FPath;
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
        if (primitive ? !primitive->HasValue() && !primitive->HasExtras() : !detail::IsWritten(*object)) return;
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
            text.Text = NarrativeText(AChild);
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
        throw EMVFHIRReaderError(FPath.Text(), "FHIR XML nested deeper than " + std::to_string(MaxFHIRDepth) + " levels");
    const TMVValueType kind = ATarget->ValueType();
    if (detail::IsScalarKind(kind)) {
        ReadPrimitive(ASource, ATarget, ADepth);
        return;
    }
    if (!HasContentChildren(ASource) && !HasContentAttributes(ASource)) {
        // The document as a whole is not a resource; a nested element
        // without content is an issue (an attribute, such as an
        // extension's url, is content), but for a nested resource, which
        // its element's name is the content of (<resource><Patient/></resource>).
        if (ADepth == 1) detail::RaiseKindError(FPath.Text(), kind);
        if (!detail::IsHeldResource(*ATarget)) Report("element without content");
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
