// Writes a packed definitions library (MVFRSTU3.MVL, MVFRR4.MVL) from the
// published StructureDefinitions of a FHIR release (profiles-types and
// profiles-resources, as FHIR JSON or FHIR XML). The records carry the release
// the definitions name in their fhirVersion (3.0.1 -> STU3, 4.0.1 -> R4).
//
// Usage: mvfhir_deflib PROFILES_TYPES.json|xml PROFILES_RESOURCES.json|xml OUTPUT.MVL
//
// Records: one per resource ('R'), complex type ('C'), backbone part ('C',
// named by its path with the segments after the first capitalised), primitive
// ('P'), required code binding with a binding name ('E'), choice member ('L')
// and primitive value ('D', named by the value element's path).
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <pugixml.hpp>

#include "mvfhir/mvFHIRObject.h"

namespace {

using mv::TMVArray;
using mv::TMVObject;

// Reads two bundles of StructureDefinitions and turns them into a flat list of records that is
// packed into one library file. main passes the files in turn to ReadDefinitionsFile, which gives
// the same tree shape for XML and JSON, and hands that tree to LibraryWriter::AddBundle. The
// writer gathers records, primitive names, named code bindings and the release across both
// bundles, and Text then writes them out as JSON for packing. The types bundle has to come first,
// because resource members are marked primitive by the names it supplies.
struct Field {
    std::string name;
    std::string type;
    int min = 0;
    // -1 stands for an unbounded maximum, "*" in the definitions.
    int max = 1;
    // 2 for a member written as an XML attribute, 1 for an element.
    int nodeType = 1;
    bool isPrimitive = false;
    // "R" where the type is Resource, so that the member can hold a resource of varying type;
    // otherwise empty.
    std::string choiceType;
};

// Which parts are filled depends on kind: dataType is set for 'P' and 'D', base stays empty for
// 'L' and 'D', and 'E' and 'D' carry no fields.
struct Record {
    std::string name;
    std::string base;
    char kind = 'C';
    std::string dataType;
    std::vector<Field> fields;
};

const char* const kBindingNameUrl = "http://hl7.org/fhir/StructureDefinition/elementdefinition-bindingName";
// R4 types a few members (Element.id, Extension.url, Resource.id, primitive
// values) by a FHIRPath system type and names their FHIR type in an extension.
const char* const kFHIRTypeUrl = "http://hl7.org/fhir/StructureDefinition/structuredefinition-fhir-type";
// Matched as a prefix, since what follows it names the particular system type, such as String.
const char* const kSystemTypePrefix = "http://hl7.org/fhirpath/System.";

// Changes ASCII letters only and so does not depend on the locale. Empty text comes back empty.
std::string Capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

std::string LastSegment(const std::string& path) {
    std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

// "Bundle.entry.search" gives "Bundle.entry". A path without a dot gives an empty string, which is
// no element's path.
std::string ParentPath(const std::string& path) {
    std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(0, dot);
}

// "Bundle.entry.search" -> "Bundle.Entry.Search"; the first segment stays.
std::string RecordName(const std::string& path) {
    // Field types and record names both go through here, and a field finds its record by that
    // name, so the two must keep the same spelling.
    std::vector<std::string> segments = mv::SplitText(path, ".");
    std::string name = segments[0];
    for (std::size_t i = 1; i < segments.size(); ++i) name += "." + Capitalised(segments[i]);
    return name;
}

// The plain value's data type: what CreateValue needs to keep FHIR text.
std::string ValueDataType(const std::string& primitive) {
    if (primitive == "integer" || primitive == "unsignedInt" || primitive == "positiveInt") return "integer";
    if (primitive == "boolean") return "boolean";
    if (primitive == "decimal") return "float";
    return "string";
}

// Differs from ValueDataType for date and dateTime alone: the 'P' record of date says "datetime",
// while the record of its value says "string", which keeps partial dates such as "2019-05" as
// written.
std::string PrimitiveDataType(const std::string& primitive) {
    if (primitive == "date" || primitive == "dateTime") return "datetime";
    return ValueDataType(primitive);
}

std::unique_ptr<mv::TMVValue> ReadJSONFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw mv::EMVError("cannot open " + path);
    std::string text = mv::StreamToText(file);
    std::size_t position = 0;
    auto tree = mv::ParseJSON(text, position);
    // A null tree is turned into an error here, so callers need not test for it.
    if (!tree) throw mv::EMVError(path + " holds no JSON object");
    return tree;
}

// The elements read here that repeat; each becomes an array, as in FHIR JSON.
const std::set<std::string> kRepeatingElements = {"entry", "element", "type", "representation", "extension"};

// FHIR XML as the tree FHIR JSON gives for the members read here: an element
// with a value attribute is that value (its extensions, such as the code
// generator's hints on baseDefinition, are not read here), other attributes are
// members, a resource carries its resourceType. Narrative is left out.
std::unique_ptr<TMVObject> XMLObject(const pugi::xml_node& node) {
    auto object = std::make_unique<TMVObject>();
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        std::string name = attribute.name();
        // The remaining attributes matter: an extension's url is an attribute in XML but a member
        // in JSON, and the binding name and FHIR type are found by it.
        if (name != "value" && name != "xmlns" && !name.starts_with("xmlns:")) object->SetString(name, attribute.value());
    }
    for (const pugi::xml_node& child : node.children()) {
        // Skips comments and the white space between elements.
        if (child.type() != pugi::node_element) continue;
        const std::string name = child.name();
        if (name == "div") continue;
        std::unique_ptr<mv::TMVValue> value;
        // In XML the wrapper holds one element whose name is the resource type, while JSON puts
        // that name in resourceType. Going straight to the inner element removes the extra level,
        // and StructureDefinition() later tests the name kept here.
        if (name == "resource" && child.first_child()) {
            pugi::xml_node inner = child.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
            auto resource = XMLObject(inner);
            resource->SetString("resourceType", inner.name());
            value = std::move(resource);
        } else if (child.attribute("value")) {
            // The value stays text whatever its FHIR type, so a min of 1 arrives as "1".
            value = std::make_unique<mv::TMVValueString>(child.attribute("value").value());
        } else {
            value = XMLObject(child);
        }
        // The test is by name alone, whatever the parent. The single-valued type of a
        // StructureDefinition therefore becomes an array too, which does no harm because the
        // writer reads type on elements only.
        if (!kRepeatingElements.count(name)) {
            object->SetObject(name, std::move(value));
            continue;
        }
        // The array is made at the first occurrence, so a lone element still gives an array of
        // one, as the array lookups in the writer expect.
        if (!object->GetArray(name)) object->SetArray(name, std::make_unique<TMVArray>());
        object->GetArray(name)->AddItem(std::move(value));
    }
    return object;
}

std::unique_ptr<mv::TMVValue> ReadXMLFile(const std::string& path) {
    pugi::xml_document document;
    pugi::xml_parse_result result = document.load_file(path.c_str());
    if (!result) throw mv::EMVError("cannot read " + path + ": " + result.description());
    // The root's own name is not kept; its members, entry among them, sit at the top of the tree
    // as in JSON.
    return XMLObject(document.document_element());
}

std::unique_ptr<mv::TMVValue> ReadDefinitionsFile(const std::string& path) {
    // The ending decides and is case-sensitive: a name in ".XML" is read as JSON.
    return path.ends_with(".xml") ? ReadXMLFile(path) : ReadJSONFile(path);
}

// Collects records over several AddBundle calls and writes them with Text once the last bundle is
// in. Strings are copied into the records, so a bundle's tree may be freed after its call.
class LibraryWriter {
public:
    void AddBundle(const TMVObject& bundle) {
        TMVArray* entries = bundle.GetArray("entry");
        // A bundle without entries adds nothing and is not an error.
        if (!entries) return;
        // Primitive names first: members typed by them are primitive members.
        for (const auto& entry : entries->List()) {
            auto* sd = StructureDefinition(entry.get());
            if (sd && sd->GetString("kind") == "primitive-type") primitives_.insert(sd->GetString("id"));
        }
        for (const auto& entry : entries->List())
            if (auto* sd = StructureDefinition(entry.get())) {
                // Runs before the records are made, so a definition of an unsupported or different
                // release stops the run at once.
                NoteVersion(*sd);
                AddStructureDefinition(*sd);
            }
    }

    int Version() const { return version_; }

    // Builds the library as one JSON array. Numbers and booleans are written bare, and the other
    // values go through AppendJSONString, which puts them in as JSON strings.
    std::string Text() const {
        std::string text = "[";
        auto appendRecord = [&](const Record& r) {
            text += "{ \"n\": ";
            mv::AppendJSONString(text, r.name);
            text += ", \"b\": ";
            mv::AppendJSONString(text, r.base);
            // The release comes from the writer, not from the record, which holds because
            // NoteVersion refuses a mixture.
            text += ", \"v\": " + std::to_string(version_) + ", \"t\": ";
            mv::AppendJSONString(text, std::string(1, r.kind));
            text += ", \"pt\": ";
            mv::AppendJSONString(text, r.dataType);
            text += ", \"fields\":[";
            for (std::size_t i = 0; i < r.fields.size(); ++i) {
                const Field& f = r.fields[i];
                text += "{ \"nm\": ";
                mv::AppendJSONString(text, f.name);
                text += ", \"ty\": ";
                mv::AppendJSONString(text, f.type);
                text += ", \"mn\": " + std::to_string(f.min) + ", \"mx\": " + std::to_string(f.max) +
                        ", \"nt\": " + std::to_string(f.nodeType) + ", \"is\": " + (f.isPrimitive ? "true" : "false") +
                        ", \"ct\": ";
                mv::AppendJSONString(text, f.choiceType);
                // The last field also closes the field list and the record.
                text += i + 1 < r.fields.size() ? " }," : " }]},";
            }
            // With no fields the loop above never ran, so the list and the record are closed here
            // instead.
            if (r.fields.empty()) text += "]},";
        };
        for (const Record& r : records_) appendRecord(r);
        // Bindings follow the other records, in name order, since the map is sorted. The same
        // input therefore gives the same text.
        for (const auto& [name, r] : enums_) appendRecord(r);
        text += "]";
        return text;
    }

    std::size_t RecordCount() const { return records_.size() + enums_.size(); }

private:
    // The release of the records: 3 for fhirVersion 3.x (STU3), 4 for 4.x (R4).
    void NoteVersion(const TMVObject& sd) {
        const std::string fhirVersion = sd.GetString("fhirVersion");
        // "3.0.1" gives 3 and "4.0.1" gives 4; "5.0.0", or a missing version, gives 0 and is
        // refused below.
        const int version = fhirVersion.starts_with("3.") ? 3 : (fhirVersion.starts_with("4.") ? 4 : 0);
        if (version == 0)
            throw mv::EMVError(sd.GetString("id") + ": unsupported fhirVersion \"" + fhirVersion + "\"");
        // 0 means no definition has been seen yet. The value carries over between bundles, so the
        // two input files must agree as well.
        if (version_ != 0 && version != version_)
            throw mv::EMVError(sd.GetString("id") + ": fhirVersion " + fhirVersion + " mixes releases");
        version_ = version;
    }

    // Null for an entry without a resource, for another resource type and for kinds such as
    // logical models, so both passes skip the same entries. The pointer leads into the bundle's
    // tree.
    static const TMVObject* StructureDefinition(const mv::TMVValue* entry) {
        auto* e = dynamic_cast<const TMVObject*>(entry);
        auto* sd = e ? dynamic_cast<const TMVObject*>(e->GetObject("resource")) : nullptr;
        if (!sd || sd->GetString("resourceType") != "StructureDefinition") return nullptr;
        std::string kind = sd->GetString("kind");
        return (kind == "primitive-type" || kind == "complex-type" || kind == "resource") ? sd : nullptr;
    }

    // Works in two steps: first pick the elements this type defines itself and note which paths
    // have children, then turn each into a field of the main record or of the part it belongs to.
    void AddStructureDefinition(const TMVObject& sd) {
        const std::string id = sd.GetString("id");
        const std::string kind = sd.GetString("kind");
        Record main;
        main.name = id;
        main.kind = kind == "resource" ? 'R' : (kind == "primitive-type" ? 'P' : 'C');
        if (main.kind == 'P') {
            main.base = "Element";
            main.dataType = PrimitiveDataType(id);
        } else {
            std::string baseUrl = sd.GetString("baseDefinition");
            // Keeps the text after the last slash, such as "DomainResource". Without a slash,
            // rfind gives npos, adding 1 wraps to 0, and the whole text is kept, an empty one
            // included.
            main.base = baseUrl.substr(baseUrl.rfind('/') + 1);
        }

        TMVArray* elements = sd.GetArray("snapshot/element");
        std::vector<const TMVObject*> own;
        std::set<std::string> parents;
        // A definition derived by constraint narrows an existing type and adds no members, so it
        // gets its record but no fields.
        if (elements && sd.GetString("derivation") != "constraint") {
            for (const auto& item : elements->List()) {
                auto* element = dynamic_cast<const TMVObject*>(item.get());
                std::string path = element->GetString("path");
                // Done before the inherited elements are dropped: a backbone element is known by
                // having children at all, and some of those, such as its id, are inherited.
                parents.insert(ParentPath(path));
                // The element whose path is the type's name describes the type itself, not a
                // member.
                if (path == id) continue;
                std::string basePath = element->GetString("base/path");
                // Primitives chain straight to Element, so a primitive's value
                // is its own even where FHIR derives it (code from string).
                bool primitiveValue = main.kind == 'P' && path == id + ".value";
                // The base path names the type that first defined the element. In Patient,
                // "Patient.active" has itself as base and is kept, while "Patient.text" has
                // "DomainResource.text" and is left to the base record. An element without a base
                // path counts as the type's own.
                if (basePath.empty() || mv::SplitText(basePath, ".")[0] == id || primitiveValue)
                    own.push_back(element);
            }
        }

        std::vector<Record> parts;  // backbone parts and choices, in element order
        // Holds positions, not pointers, because parts grows while the fields are filled and its
        // records may move.
        std::map<std::string, std::size_t> partIndex;
        auto recordFor = [&](const std::string& parentPath) -> Record& {
            if (parentPath == id) return main;
            // A parent must come before its children in the element list, or at() throws. The
            // reference is good only until parts next grows, so it is used at once.
            return parts[partIndex.at(parentPath)];
        };

        for (const TMVObject* element : own) {
            const std::string path = element->GetString("path");
            // For a choice this already adds a record to parts, so it has to run before
            // parts.size() is taken below as the position of a new part.
            Field field = MemberField(id, *element, path, parents.count(path) > 0, parts);
            if (parents.count(path) > 0) {
                Record part;
                part.name = RecordName(path);
                // Usually BackboneElement, but some parts name Element as their type, and that is
                // kept.
                part.base = FirstTypeCode(*element).empty() ? "BackboneElement" : FirstTypeCode(*element);
                partIndex[path] = parts.size();
                // The part is a member of its parent as well as a record of its own:
                // "Patient.contact" adds the field contact to Patient and the record
                // "Patient.Contact".
                recordFor(ParentPath(path)).fields.push_back(field);
                parts.push_back(std::move(part));
            } else {
                recordFor(ParentPath(path)).fields.push_back(field);
            }
        }
        // The main record goes ahead of its parts. The record of a primitive's value is already in
        // the list by now, since MemberField adds it directly.
        records_.push_back(std::move(main));
        for (Record& part : parts) records_.push_back(std::move(part));
    }

    static std::string FirstTypeCode(const TMVObject& element) {
        TMVArray* types = element.GetArray("type");
        // Elements that refer to another element's content carry no type, and they give an empty
        // code.
        if (!types || types->Count() == 0) return {};
        return TypeCode(*static_cast<TMVObject*>(types->GetItem(0)));
    }

    // The FHIR type of a type entry: its code, or for a FHIRPath system type
    // the FHIR type its extension names (empty where none is named).
    static std::string TypeCode(const TMVObject& type) {
        std::string code = type.GetString("code");
        // An ordinary code such as "Quantity" is the FHIR type already; the extension is looked up
        // for system types alone.
        if (!code.starts_with(kSystemTypePrefix)) return code;
        TMVArray* extensions = type.GetArray("extension");
        for (int i = 0; extensions && i < extensions->Count(); ++i) {
            auto* extension = static_cast<TMVObject*>(extensions->GetItem(i));
            if (extension->GetString("url") == kFHIRTypeUrl) return extension->GetString("valueUrl");
        }
        return {};
    }

    // The cases run from the most specific to the plain typed member, and the first that fits
    // returns. Besides building the field, it may add a choice to parts, a value record to
    // records_ or a binding to enums_.
    Field MemberField(const std::string& id, const TMVObject& element, const std::string& path, bool hasChildren,
                      std::vector<Record>& parts) {
        Field field;
        field.name = LastSegment(path);
        const std::string min = element.GetString("min");  // a number in JSON, text in XML
        field.min = min.empty() ? 0 : static_cast<int>(mv::ParseInt32(min));
        std::string max = element.GetString("max");
        // "*" becomes -1 and a missing maximum becomes 1.
        field.max = max == "*" ? -1 : (max.empty() ? 1 : static_cast<int>(mv::ParseInt32(max)));
        TMVArray* representation = element.GetArray("representation");
        field.nodeType = representation && representation->Contains("xmlAttr", false) ? 2 : 1;

        TMVArray* types = element.GetArray("type");
        const std::string contentReference = element.GetString("contentReference");
        if (field.name.ends_with("[x]")) {
            // Cuts the three characters "[x]", so "value[x]" becomes "value".
            field.name.resize(field.name.size() - 3);
            Record choice;
            // "Extension.value[x]" gives the record "Extension.Value", which the field then names
            // as its type.
            choice.name = RecordName(ParentPath(path) + "." + field.name);
            choice.kind = 'L';
            for (int i = 0; types && i < types->Count(); ++i) {
                std::string code = TypeCode(*static_cast<TMVObject*>(types->GetItem(i)));
                Field alternative;
                // Builds the member name used in FHIR text: "value" with type "dateTime" gives
                // "valueDateTime".
                alternative.name = field.name + Capitalised(code);
                alternative.type = code;
                alternative.isPrimitive = primitives_.count(code) > 0;
                alternative.choiceType = code == "Resource" ? "R" : "";
                choice.fields.push_back(alternative);
            }
            field.type = choice.name;
            parts.push_back(std::move(choice));
            return field;
        }
        if (!contentReference.empty()) {
            // Drops the leading "#": "#Bundle.link" becomes "Bundle.Link", the record already made
            // for that part, so the shared structure is not written twice.
            field.type = RecordName(contentReference.substr(1));
            return field;
        }
        if (hasChildren) {
            // Must equal the name AddStructureDefinition gives the part it makes for the same
            // path.
            field.type = RecordName(path);
            return field;
        }
        std::string code = FirstTypeCode(element);
        if (primitives_.count(id) > 0 && path == id + ".value") {
            // The primitive's own value: a plain value record of its path.
            Record value;
            // The path is used unchanged, without RecordName, so the value of boolean is
            // "boolean.value" with a lower-case last segment.
            value.name = path;
            value.kind = 'D';
            value.dataType = ValueDataType(id);
            field.type = value.name;
            field.isPrimitive = true;
            records_.push_back(std::move(value));
            return field;
        }
        field.type = code;
        field.isPrimitive = primitives_.count(code) > 0;
        field.choiceType = code == "Resource" ? "R" : "";
        std::string bindingName = RequiredBindingName(element);
        // A named required binding replaces the type: Patient.gender becomes AdministrativeGender
        // in place of code, while isPrimitive keeps the answer found for code. Without a binding
        // name the type stays "code".
        if (code == "code" && !bindingName.empty()) {
            field.type = bindingName;
            // Several members can share one binding, and it gets a single record.
            if (!enums_.count(bindingName)) {
                Record enumeration;
                enumeration.name = bindingName;
                enumeration.base = "code";
                enumeration.kind = 'E';
                enums_[bindingName] = std::move(enumeration);
            }
        }
        return field;
    }

    static std::string RequiredBindingName(const TMVObject& element) {
        // Weaker bindings allow codes from outside the value set, so such members remain plain
        // codes.
        if (element.GetString("binding/strength") != "required") return {};
        TMVArray* extensions = element.GetArray("binding/extension");
        for (int i = 0; extensions && i < extensions->Count(); ++i) {
            auto* extension = static_cast<TMVObject*>(extensions->GetItem(i));
            if (extension->GetString("url") == kBindingNameUrl) return extension->GetString("valueString");
        }
        return {};
    }

    // Ids of the primitive types met so far, kept from one bundle to the next.
    std::set<std::string> primitives_;
    std::vector<Record> records_;
    // Keyed by binding name, apart from records_, so that a repeated binding is found quickly and
    // written once.
    std::map<std::string, Record> enums_;
    int version_ = 0;
};

}  // namespace

// Returns 2 for a wrong number of arguments, 1 for a failure while reading, building or writing,
// and 0 on success.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: mvfhir_deflib PROFILES_TYPES.json|xml PROFILES_RESOURCES.json|xml OUTPUT.MVL\n";
        return 2;
    }
    try {
        LibraryWriter writer;
        for (int i = 1; i <= 2; ++i) {
            auto tree = ReadDefinitionsFile(argv[i]);
            auto* bundle = dynamic_cast<TMVObject*>(tree.get());
            if (!bundle) throw mv::EMVError(std::string(argv[i]) + " is not a Bundle");
            writer.AddBundle(*bundle);
        }
        // Packing is finished before the output is opened, and opening truncates it, so bad input
        // leaves an existing library as it was.
        std::string packed = mv::PackDefinitionsLibrary(writer.Text());
        std::ofstream out(argv[3], std::ios::binary);
        out.write(packed.data(), static_cast<std::streamsize>(packed.size()));
        // A failed open leaves the stream in a failed state and the write then does nothing, so
        // this one test covers both.
        if (!out) throw mv::EMVError(std::string("cannot write ") + argv[3]);
        std::cout << "wrote " << writer.RecordCount() << " records, " << packed.size() << " bytes to " << argv[3]
                  << "\n";
    } catch (const std::exception& e) {
        std::cerr << "mvfhir_deflib: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
