/*
 * Compares JSON value trees and XML elements as data and describes the first difference as a path,
 * with an empty string meaning equal. Both comparisons reduce a node to a form without irrelevant
 * order or layout, check that level, then recurse and pass on the first non-empty result. The JSON
 * side hands narrative markup to the XHTML canonicaliser, since there it is just a string. A
 * separate helper locates the schema file for a FHIR version.
 */
#include <gtest/gtest.h>

#include "fhir_test_support.h"

#include <cstdlib>
#include <map>
#include <sstream>

namespace mvtest {

namespace {

// The map puts members in name order, which makes the first reported difference independent of the
// order in the text. If a name occurs twice, the later value wins. The pointers still belong to
// AObject.
std::map<std::string, const mv::TMVValue*> DataMembers(const mv::TMVObject& AObject) {
    std::map<std::string, const mv::TMVValue*> members;
    for (int i = 0; i < AObject.Count(); ++i) {
        const mv::TMVPair* pair = AObject.GetPair(i);
        members[pair->Name()] = pair->Value();
    }
    return members;
}

bool IsNumber(const mv::TMVValue* AValue) {
    return AValue->ValueType() == mv::vtInteger || AValue->ValueType() == mv::vtFloat;
}

}  // namespace

// Two null pointers are equal, one alone is "missing". Containers are handled first, so the scalar
// checks at the end never see an object or array. Paths look like "/name(1)/family (lost)", with
// array positions counted from 1.
std::string JSONDifference(const mv::TMVValue* A, const mv::TMVValue* B, const std::string& APath) {
    if (!A || !B) return (A == B) ? "" : APath + " (missing)";
    auto* objectA = dynamic_cast<const mv::TMVObject*>(A);
    auto* objectB = dynamic_cast<const mv::TMVObject*>(B);
    if (objectA || objectB) {
        if (!objectA || !objectB) return APath + " (object vs not)";
        auto membersA = DataMembers(*objectA);
        auto membersB = DataMembers(*objectB);
        for (const auto& [name, value] : membersA) {
            auto found = membersB.find(name);
            if (found == membersB.end()) return APath + "/" + name + " (lost)";
            std::string difference = JSONDifference(value, found->second, APath + "/" + name);
            if (!difference.empty()) return difference;
        }
        // Shared names were compared in the loop above, so only names unknown to A are left to
        // find. A lost or changed member is therefore reported before an added one.
        for (const auto& [name, value] : membersB)
            if (!membersA.count(name)) return APath + "/" + name + " (added)";
        return "";
    }
    auto* arrayA = dynamic_cast<const mv::TMVArray*>(A);
    auto* arrayB = dynamic_cast<const mv::TMVArray*>(B);
    if (arrayA || arrayB) {
        if (!arrayA || !arrayB) return APath + " (array vs not)";
        // Equal counts are required before the loop, which indexes both arrays with the same i.
        if (arrayA->Count() != arrayB->Count()) return APath + " (item count)";
        for (int i = 0; i < arrayA->Count(); ++i) {
            std::string difference =
                JSONDifference(arrayA->GetItem(i), arrayB->GetItem(i), APath + "(" + std::to_string(i + 1) + ")");
            if (!difference.empty()) return difference;
        }
        return "";
    }
    // A number is its text: "6.0" and "6" differ, as FHIR decimals do.
    if (IsNumber(A) && IsNumber(B))
        return A->AsString() == B->AsString() ? "" : APath + " (number " + A->AsString() + " vs " + B->AsString() + ")";
    // Only strings whose path ends in "/div" are compared as markup, so differences in escaping do
    // not count there. Other strings must match exactly.
    if (APath.ends_with("/div") && A->ValueType() == mv::vtString && B->ValueType() == mv::vtString)
        return CanonicalXHTML(A->AsString()) == CanonicalXHTML(B->AsString()) ? "" : APath + " (XHTML)";
    // Comparing the type as well keeps the string "true" apart from the boolean true, whose texts
    // could be equal.
    if (A->ValueType() != B->ValueType() || A->AsString() != B->AsString())
        return APath + " (\"" + A->AsString() + "\" vs \"" + B->AsString() + "\")";
    return "";
}

}  // namespace mvtest

namespace mvtest {

namespace {

std::string CollapsedText(const char* AText) {
    std::string text;
    bool space = false;
    for (const char* p = AText; *p; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
            // A space is only remembered here and written before the next visible character.
            // Leading blanks are skipped because the text is still empty, and trailing ones are
            // never written: "  a \n b " becomes "a b".
            space = !text.empty();
            continue;
        }
        if (space) text += ' ';
        space = false;
        text += *p;
    }
    return text;
}

// The map makes attribute order irrelevant, while the children keep document order. The nodes are
// pugixml handles, so their document must outlive this struct.
struct Content {
    std::map<std::string, std::string> attributes;
    std::vector<pugi::xml_node> children;
    std::string text;
};

// Comments and processing instructions count inside XHTML (a narrative keeps
// them), not elsewhere.
Content ContentOf(pugi::xml_node ANode, bool AInXHTML) {
    Content content;
    for (pugi::xml_attribute attribute : ANode.attributes()) content.attributes[attribute.name()] = attribute.value();
    for (pugi::xml_node child = ANode.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) content.children.push_back(child);
        std::string text;
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text = CollapsedText(child.value());
        if (AInXHTML && child.type() == pugi::node_comment) text = std::string("<!--") + child.value() + "-->";
        if (AInXHTML && child.type() == pugi::node_pi)
            text = std::string("<?") + child.name() + " " + child.value() + "?>";
        // Pieces of text are joined by one space, whatever elements stood between them, and
        // whitespace-only nodes add nothing.
        if (!text.empty()) content.text += (content.text.empty() ? "" : " ") + text;
    }
    return content;
}

}  // namespace

std::string XMLDifference(pugi::xml_node A, pugi::xml_node B, const std::string& APath, bool AInXHTML) {
    const std::string path = APath + "/" + A.name();
    if (std::string(A.name()) != B.name()) return path + " (vs " + B.name() + ")";
    // The flag is switched on at a div and passed down, so everything below it also counts
    // comments and processing instructions.
    const bool inXHTML = AInXHTML || std::string(A.name()) == "div";
    Content a = ContentOf(A, inXHTML);
    Content b = ContentOf(B, inXHTML);
    if (a.attributes != b.attributes) return path + " (attributes)";
    if (a.text != b.text) return path + " (text \"" + a.text + "\" vs \"" + b.text + "\")";
    if (a.children.size() != b.children.size())
        return path + " (" + std::to_string(a.children.size()) + " vs " + std::to_string(b.children.size()) + " children)";
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        std::string difference = XMLDifference(a.children[i], b.children[i], path, inXHTML);
        if (!difference.empty()) return difference;
    }
    return "";
}

std::string CanonicalXHTML(const std::string& AText) {
    // Whitespace-only text, comments and processing instructions are kept by these flags, as
    // pugixml's default parsing would drop them. Text that does not parse is returned unchanged
    // and so compares literally.
    pugi::xml_document document;
    if (!document.load_buffer(AText.data(), AText.size(),
                              pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi,
                              pugi::encoding_utf8))
        return AText;
    std::ostringstream out;
    document.print(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

std::filesystem::path FHIRSchema(mv::TMVFHIRVersion AVersion) {
    // Any version other than fverR4 selects the STU3 schema.
    const std::filesystem::path schema = AVersion == mv::fverR4 ? MV_FHIR_R4_SCHEMA : MV_FHIR_STU3_SCHEMA;
    return std::filesystem::exists(schema) ? schema : std::filesystem::path();
}

}  // namespace mvtest
