// Generates the typed STU3 classes from the definitions library: a class for
// every primitive, enumeration, data type, resource and backbone part, and an
// array view for every class that a repeating member holds. The list
// (tools/stu3_classes.list) names only the exceptions to the naming rules.
//
// Output: INCLUDE_DIR/mvFhir_stu3.h (the umbrella header), INCLUDE_DIR/stu3/
// (DataTypes.h with everything resources share, one header per resource),
// SOURCE_DIR/stu3/ (one source per header, Registration.cpp, sources.cmake).
//
// With PROBES_FILE and units, it also writes the member probes of those
// units' classes, the table the tests check every accessor with.
//
// Usage: mvfhir_stu3gen MVFRSTU3.MVL CLASSES.list INCLUDE_DIR SOURCE_DIR [PROBES_FILE UNIT...]
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "mvfhir/mvFHIRObject.h"

namespace {

using mv::TMVFHIRDefinition;

const std::string kShared = "DataTypes";

struct Exceptions {
    std::map<std::string, std::string> renames;      // member -> property
    std::map<std::string, std::string> classNames;   // FHIR type -> class
    std::map<std::string, std::string> alsoServes;   // FHIR type -> class of another type
    std::map<std::string, std::string> libraryOf;    // FHIR type -> library class
};

const std::set<std::string> kCppKeywords = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "char8_t", "class",
    "concept", "const", "consteval", "constexpr", "constinit", "continue", "co_await", "co_return", "co_yield",
    "decltype", "default", "delete", "do", "double", "else", "enum", "explicit", "export", "extern", "false",
    "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept",
    "not", "nullptr", "operator", "or", "private", "protected", "public", "register", "requires", "return",
    "short", "signed", "sizeof", "static", "static_assert", "struct", "switch", "template", "this",
    "thread_local", "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
    "virtual", "void", "volatile", "while", "xor",
    // Not keywords, but unusable or unwise as member function names.
    "assert", "import", "module"};

Exceptions ReadExceptions(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw mv::EMVError("cannot open " + path);
    Exceptions list;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string kind, first, second;
        words >> kind >> first >> second;
        if (kind == "rename")
            list.renames[first] = second;
        else if (kind == "classname")
            list.classNames[first] = second;
        else if (kind == "also")
            list.alsoServes[second] = first;
        else if (kind == "library")
            list.libraryOf[second] = first;
        else
            throw mv::EMVError(path + ":" + std::to_string(number) + ": unknown kind \"" + kind + "\"");
    }
    return list;
}

std::string Root(const std::string& type) { return type.substr(0, type.find('.')); }

std::string WithoutDots(std::string name) {
    name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
    return name;
}

// The library class a primitive or enumeration element is made of.
std::string LibraryPrimitiveClass(const TMVFHIRDefinition* type) {
    if (type->DefType() == 'E') return "TMVFHIREnum";
    const std::string name = type->Name();
    if (name == "boolean") return "TMVFHIRBoolean";
    if (name == "integer" || name == "unsignedInt" || name == "positiveInt") return "TMVFHIRInteger";
    if (name == "decimal") return "TMVFHIRFloat";
    if (name == "date" || name == "dateTime") return "TMVFHIRDateTime";
    return "TMVFHIRString";
}

bool IsDate(const TMVFHIRDefinition* type) { return type->Name() == "date" || type->Name() == "dateTime"; }

// How a value property reads and writes its value: through the member's
// "value" path (Get*/Set*), or through the element's value() (choice
// alternatives, whose element is checked for its type first).
struct ValueKind {
    std::string cppType;
    std::string byValue;
    std::string empty;
    std::string getter;  // the accessor:: read of the path
    std::string setter;  // the accessor:: write of the path
    std::string fromText = "";  // conversion of stored text to the value (dates)
    std::string toText = "";    // conversion of the value to stored text (dates)
};

ValueKind ValueKindOf(const TMVFHIRDefinition* type) {
    const std::string name = type->Name();
    if (name == "boolean") return {"bool", "bool", "false", "accessor::GetBoolean", "accessor::SetBoolean"};
    if (name == "integer" || name == "unsignedInt" || name == "positiveInt")
        return {"std::int64_t", "std::int64_t", "0", "accessor::GetInteger", "accessor::SetInteger"};
    if (name == "decimal") return {"double", "double", "0.0", "accessor::GetFloat", "accessor::SetFloat"};
    if (name == "date")
        return {"double", "double", "0.0", "accessor::GetString", "accessor::SetString", "FHIRTextToDateTime", "DateTimeToFHIRDate"};
    if (name == "dateTime")
        return {"double", "double", "0.0", "accessor::GetString", "accessor::SetString", "FHIRTextToDateTime", "DateTimeToFHIRDateTime"};
    return {"std::string", "const std::string&", "std::string()", "accessor::GetString", "accessor::SetString"};
}

std::string Wrap(const std::string& function, const std::string& argument) {
    return function.empty() ? argument : function + "(" + argument + ")";
}

enum class Kind { Class, Primitive, Enum };

struct ClassInfo {
    Kind kind;
    std::string name;
    std::string type;
    std::string base;  // C++ base class
    std::string unit;  // the header it lives in
    const TMVFHIRDefinition* definition;
};

struct ArrayInfo {
    std::string name;
    std::string item;
    std::string unit;
};

class Model {
public:
    Model(const Exceptions& exceptions, mv::TMVFHIRLibraryHelper& library) : exceptions_(exceptions), library_(library) {
        std::vector<const TMVFHIRDefinition*> definitions;
        mv::TMVList& list = library.DefinitionList();
        for (int i = 0; i < list.Count(); ++i) {
            auto* definition = dynamic_cast<const TMVFHIRDefinition*>(list.GetObject(i));
            if (!definition || definition->Version() != mv::fverSTU3) continue;
            const char kind = definition->DefType();
            if (kind == 'P' || kind == 'E' || kind == 'C' || kind == 'R') definitions.push_back(definition);
        }
        std::sort(definitions.begin(), definitions.end(),
                  [](const TMVFHIRDefinition* a, const TMVFHIRDefinition* b) { return a->Name() < b->Name(); });
        NameClasses(definitions);
        for (ClassInfo& info : classes_) info.base = BaseClassOf(info);
        PlaceEnumerations();
        CollectArrays();
    }

    const std::vector<ClassInfo>& Classes() const { return classes_; }
    const std::vector<ArrayInfo>& Arrays() const { return arrays_; }
    const Exceptions& List() const { return exceptions_; }

    std::vector<std::string> Units() const {
        std::set<std::string> units;
        for (const ClassInfo& info : classes_) units.insert(info.unit);
        units.erase(kShared);
        std::vector<std::string> ordered{kShared};
        ordered.insert(ordered.end(), units.begin(), units.end());
        return ordered;
    }

    TMVFHIRDefinition* Type(const std::string& name) const {
        TMVFHIRDefinition* type = library_.GetType(name, mv::fverSTU3, "");
        if (!type) throw mv::EMVError("no definition for " + name);
        return type;
    }

    // The class made for a type; empty when the type has none.
    std::string ClassOf(const std::string& type) const {
        auto found = classOfType_.find(type);
        return found == classOfType_.end() ? std::string() : found->second;
    }
    std::string ArrayOf(const std::string& itemClass) const {
        for (const ArrayInfo& array : arrays_)
            if (array.item == itemClass) return array.name;
        return "";
    }
    bool IsGenerated(const std::string& className) const { return generated_.count(className) > 0; }

    std::string PropertyName(const std::string& member) const {
        auto renamed = exceptions_.renames.find(member);
        if (renamed != exceptions_.renames.end()) return renamed->second;
        if (kCppKeywords.count(member)) throw mv::EMVError("member \"" + member + "\" is no good C++ name: add a rename");
        return member;
    }

    // A choice's alternatives, each once (Reference alternatives come once per
    // target profile).
    std::vector<const mv::TMVFHIRMemberInfo*> Alternatives(const TMVFHIRDefinition* choice) const {
        std::vector<const mv::TMVFHIRMemberInfo*> alternatives;
        std::set<std::string> seen;
        for (const mv::TMVFHIRMemberInfo& alternative : choice->Members())
            if (seen.insert(alternative.Name).second) alternatives.push_back(&alternative);
        return alternatives;
    }

    // The array view class of a repeating member of that type.
    std::string ArrayView(const TMVFHIRDefinition* type) const {
        const char kind = type->DefType();
        if (type->Name() == "Extension") return "TExtensionArray";
        if (kind == 'E' || (kind == 'P' && LibraryPrimitiveClass(type) == "TMVFHIRString"))
            return "TMVFHIRPrimitiveStringArray";
        const std::string array = ArrayOf(ClassOf(type->Name()));
        return array.empty() ? "TMVFHIRObjectArray" : array;
    }
    const ClassInfo* Generated(const std::string& className) const {
        auto found = generated_.find(className);
        return found == generated_.end() ? nullptr : &classes_[found->second];
    }

private:
    void NameClasses(const std::vector<const TMVFHIRDefinition*>& definitions) {
        for (const auto& [type, className] : exceptions_.libraryOf) classOfType_[type] = className;
        for (const auto& [type, className] : exceptions_.alsoServes) classOfType_[type] = className;
        std::set<std::string> resources;
        for (const TMVFHIRDefinition* definition : definitions)
            if (definition->DefType() == 'R') resources.insert(definition->Name());
        for (const TMVFHIRDefinition* definition : definitions) {
            const std::string type = definition->Name();
            if (classOfType_.count(type)) continue;
            auto renamed = exceptions_.classNames.find(type);
            ClassInfo info;
            info.name = renamed != exceptions_.classNames.end() ? renamed->second : "T" + WithoutDots(type);
            info.type = type;
            info.definition = definition;
            const char kind = definition->DefType();
            info.kind = kind == 'P' ? Kind::Primitive : kind == 'E' ? Kind::Enum : Kind::Class;
            const std::string root = Root(type);
            const bool ownUnit = resources.count(root) && root != "Resource" && root != "DomainResource";
            info.unit = info.kind == Kind::Class && ownUnit ? root : kShared;
            if (!generated_.emplace(info.name, classes_.size()).second)
                throw mv::EMVError("two types make the class " + info.name + ": add a classname line");
            classOfType_[type] = info.name;
            classes_.push_back(info);
        }
    }

    std::string BaseClassOf(const ClassInfo& info) const {
        if (info.kind == Kind::Enum) return "TMVFHIREnum";
        if (info.kind == Kind::Primitive) return LibraryPrimitiveClass(info.definition);
        const std::string base = info.definition->BaseTypeName();
        if (base.empty()) return "TMVFHIRObject";
        const std::string baseClass = ClassOf(base);
        if (baseClass.empty()) throw mv::EMVError("no class for " + base + ", the base of " + info.type);
        return baseClass;
    }

    // An enumeration lives with the one resource that uses it, else in the
    // shared header.
    void PlaceEnumerations() {
        std::map<std::string, std::set<std::string>> unitsUsing;
        for (const ClassInfo& info : classes_) {
            if (info.kind != Kind::Class) continue;
            for (const mv::TMVFHIRMemberInfo& member : info.definition->Members())
                unitsUsing[ClassOf(member.TypeName)].insert(info.unit);
        }
        for (ClassInfo& info : classes_) {
            if (info.kind != Kind::Enum) continue;
            const std::set<std::string>& units = unitsUsing[info.name];
            info.unit = units.size() == 1 ? *units.begin() : kShared;
        }
    }

    // Repeating text primitives and enumerations have the string array view;
    // the other primitives (numbers, flags, dates) a view of their class.
    bool HasItemArray(char kind, const std::string& itemClass) const {
        const ClassInfo* item = Generated(itemClass);
        return kind == 'P' && item && item->base != "TMVFHIRString";
    }

    void CollectArrays() {
        std::set<std::string> items;
        for (const ClassInfo& info : classes_) {
            if (info.kind != Kind::Class) continue;
            for (const mv::TMVFHIRMemberInfo& member : info.definition->Members()) {
                const std::string item = ClassOf(member.TypeName);
                const char kind = Type(member.TypeName)->DefType();
                if (member.Max == -1 && IsGenerated(item) && (kind == 'C' || kind == 'R' || HasItemArray(kind, item)))
                    items.insert(item);
            }
        }
        for (const ClassInfo& info : classes_)
            if (items.count(info.name)) arrays_.push_back({info.name + "Array", info.name, info.unit});
    }

    const Exceptions& exceptions_;
    mv::TMVFHIRLibraryHelper& library_;
    std::vector<ClassInfo> classes_;
    std::vector<ArrayInfo> arrays_;
    std::map<std::string, std::string> classOfType_;
    std::map<std::string, std::size_t> generated_;
};

const char* kNotice = "// Generated by mvfhir_stu3gen from tools/stu3_classes.list and MVFRSTU3.MVL: do not edit.\n";

// Writes one header and its source: the classes and arrays of one unit.
class UnitWriter {
public:
    UnitWriter(const Model& model, const std::string& unit) : model_(model), unit_(unit) {}

    void Run() {
        header_ << kNotice;
        if (unit_ == kShared)
            header_ << "// What every STU3 resource class builds on: the resource base classes, the\n"
                    << "// primitive classes, the data types and the enumerations more than one\n"
                    << "// resource uses. Including any STU3 header registers every STU3 class with\n"
                    << "// GlobalFHIRLibrary(), so the objects it makes (members, array items,\n"
                    << "// resources read from text) are instances of them.\n"
                    << "//\n// Thread safety: as TMVFHIRObject; the classes hold no state of their own.\n";
        else
            header_ << "// The STU3 " << unit_ << " resource: its class, its backbone parts, the enumerations\n"
                    << "// only it uses and their array views.\n"
                    << "//\n// Thread safety: as TMVFHIRObject; the classes hold no state of their own.\n";
        header_ << "#pragma once\n\n";
        if (unit_ == kShared)
            header_ << "#include <chrono>\n#include <cstdint>\n#include <memory>\n#include <optional>\n"
                    << "#include <string>\n\n#include \"mvfhir/mvFHIRObject.h\"\n#include \"mvfhir/mvFhir_stu3_support.h\"\n";
        else
            header_ << "#include \"mvfhir/stu3/" << kShared << ".h\"\n";
        header_ << "\nnamespace mv {\n\n";
        source_ << kNotice << "#include \"mvfhir/stu3/" << unit_ << ".h\"\n\nnamespace mv {\n";

        std::vector<const ClassInfo*> classes;
        for (const ClassInfo& info : model_.Classes())
            if (info.unit == unit_) classes.push_back(&info);
        for (const ClassInfo* info : classes) header_ << "class " << info->name << ";\n";
        for (const ArrayInfo& array : model_.Arrays())
            if (array.unit == unit_) header_ << "class " << array.name << ";\n";
        header_ << "\n";
        std::set<std::string> written;
        for (const ClassInfo* info : classes) EmitInBaseOrder(*info, written);
        for (const ArrayInfo& array : model_.Arrays())
            if (array.unit == unit_) EmitArray(array);
        if (unit_ == kShared)
            header_ << "// Registers every STU3 class with GlobalFHIRLibrary() by its FHIR type name.\n"
                    << "bool RegisterSTU3Classes();\ninline const bool STU3ClassesRegistered = RegisterSTU3Classes();\n\n";
        header_ << "}  // namespace mv\n";
        source_ << "}  // namespace mv\n";
    }

    std::string Header() const { return header_.str(); }
    std::string Source() const { return source_.str(); }

private:
    void EmitInBaseOrder(const ClassInfo& info, std::set<std::string>& written) {
        if (written.count(info.name)) return;
        if (const ClassInfo* base = model_.Generated(info.base)) {
            if (base->unit == unit_) EmitInBaseOrder(*base, written);
            else if (base->unit != kShared) throw mv::EMVError(info.name + " derives from another resource's class");
        }
        written.insert(info.name);
        EmitClass(info);
    }

    void EmitArray(const ArrayInfo& array) {
        header_ << "class " << array.name << " : public TMVFHIRItemArray<" << array.item << "> {\npublic:\n"
                << "    using TMVFHIRItemArray::TMVFHIRItemArray;\n};\n\n";
    }

    void EmitClass(const ClassInfo& info) {
        const bool libraryBase = !model_.IsGenerated(info.base);
        header_ << "class " << info.name << " : public " << info.base << " {\npublic:\n";
        header_ << "    " << info.name << "() : " << info.name << "(std::string(\"" << info.type << "\")) {}\n";
        header_ << "    // Without members: how the registry makes it.\n";
        header_ << "    explicit " << info.name << "(TMVNoMembers) : " << info.base
                << (libraryBase ? "() {}\n" : "(mvNoMembers) {}\n");
        header_ << "    std::unique_ptr<TMVValue> Create() const override;\n";
        source_ << "\nstd::unique_ptr<TMVValue> " << info.name << "::Create() const { return std::make_unique<"
                << info.name << ">(); }\n";
        if (info.kind == Kind::Primitive) EmitDateForms(info);
        if (info.kind == Kind::Class) EmitMembers(info);
        header_ << "\nprotected:\n    explicit " << info.name << "(const std::string& ATypeName) : " << info.base
                << (libraryBase ? "(ATypeName, fverSTU3, \"\") {}\n" : "(ATypeName) {}\n");
        header_ << "};\n\n";
    }

    // The std::chrono forms of date, dateTime and instant elements.
    void EmitDateForms(const ClassInfo& info) {
        const std::string& type = info.type;
        if (type == "date" || type == "dateTime")
            header_ << "    // The day, when the text is a whole date (\"yyyy-mm-dd\"); std::nullopt otherwise.\n"
                    << "    std::optional<std::chrono::year_month_day> Date() const { return FHIRTextToDate(value()); }\n"
                    << "    void set_Date(std::chrono::year_month_day Value) { set_value(DateToFHIRText(Value)); }\n";
        if (type == "dateTime" || type == "instant")
            header_ << "    // The instant, when the text has a time and a zone; std::nullopt otherwise.\n"
                    << "    std::optional<TMVFHIRTimePoint> TimePoint() const { return FHIRTextToTimePoint(value()); }\n"
                    << "    void set_TimePoint(TMVFHIRTimePoint Value) { set_value(TimePointToFHIRText(Value)); }\n";
    }

    void Declare(const ClassInfo& info, const std::string& property) {
        if (!properties_.insert(property).second)
            throw mv::EMVError(info.name + " gets two properties named " + property + ": add a rename");
        header_ << "    ";
    }

    // Property names of the class and its generated bases, which it must not
    // declare twice.
    void CollectInherited(const ClassInfo& info) {
        properties_.clear();
        for (const ClassInfo* base = model_.Generated(info.base); base; base = model_.Generated(base->base)) {
            UnitWriter scratch(model_, unit_);
            scratch.EmitMembers(*base);
            properties_.insert(scratch.properties_.begin(), scratch.properties_.end());
        }
    }

    void EmitMembers(const ClassInfo& info) {
        CollectInherited(info);
        for (const mv::TMVFHIRMemberInfo& member : info.definition->Members()) {
            const TMVFHIRDefinition* type = model_.Type(member.TypeName);
            const std::string property = model_.PropertyName(member.Name);
            const char kind = type->DefType();
            if (member.Max == -1)
                EmitArrayProperty(info, member.Name, property, type);
            else if (kind == 'P' || kind == 'E')
                EmitValueProperty(info, member.Name, property, type);
            else if (kind == 'L')
                EmitChoiceProperty(info, member.Name, property, type);
            else
                EmitObjectProperty(info, member.Name, property, ObjectClass(type), Read(ObjectClass(type), member.Name));
        }
    }

    std::string ElementClass(const TMVFHIRDefinition* type) const {
        const std::string generated = model_.ClassOf(type->Name());
        return generated.empty() ? LibraryPrimitiveClass(type) : generated;
    }
    std::string ObjectClass(const TMVFHIRDefinition* type) const {
        const std::string generated = model_.ClassOf(type->Name());
        return generated.empty() ? "TMVFHIRObject" : generated;
    }

    void EmitValueProperty(const ClassInfo& info, const std::string& member, const std::string& property,
                           const TMVFHIRDefinition* type) {
        const ValueKind kind = ValueKindOf(type);
        const std::string path = "\"" + member + "/value\"";
        Declare(info, property);
        header_ << kind.cppType << " " << property << "() const;\n";
        Declare(info, "set_" + property);
        header_ << "void set_" << property << "(" << kind.byValue << " Value);\n";
        source_ << "\n" << kind.cppType << " " << info.name << "::" << property << "() const { return "
                << Wrap(kind.fromText, kind.getter + "(*this, " + path + ")") << "; }\n"
                << "void " << info.name << "::set_" << property << "(" << kind.byValue << " Value) { " << kind.setter
                << "(*this, " << path << ", " << Wrap(kind.toText, "Value") << "); }\n";
        if (IsDate(type))
            EmitDateText(info, property, "return accessor::GetString(*this, " + path + ");",
                         "accessor::SetString(*this, " + path + ", " + CheckedDateText(type) + ");");
        EmitElementProperty(info, member, property, ElementClass(type), Read(ElementClass(type), member));
    }

    // The text a date setter stores, checked to be FHIR date or dateTime text.
    static std::string CheckedDateText(const TMVFHIRDefinition* type) {
        return std::string("accessor::CheckedDateText(Value, ") + (type->Name() == "dateTime" ? "true" : "false") + ")";
    }

    // The text of a date member, next to its date-time value.
    void EmitDateText(const ClassInfo& info, const std::string& property, const std::string& read,
                      const std::string& write) {
        Declare(info, property + "Text");
        header_ << "std::string " << property << "Text() const;  // the FHIR text\n";
        Declare(info, "set_" + property + "Text");
        header_ << "void set_" << property << "Text(const std::string& Value);\n";
        source_ << "std::string " << info.name << "::" << property << "Text() const { " << read << " }\n"
                << "void " << info.name << "::set_" << property << "Text(const std::string& Value) { " << write
                << " }\n";
    }

    void EmitElementProperty(const ClassInfo& info, const std::string& member, const std::string& property,
                             const std::string& element, const std::string& read,
                             const std::string& setter = "accessor::SetObject") {
        Declare(info, property + "Element");
        header_ << element << "* " << property << "Element() const;\n";
        Declare(info, "set_" + property + "Element");
        header_ << "void set_" << property << "Element(std::unique_ptr<" << element << "> Value);\n";
        source_ << element << "* " << info.name << "::" << property << "Element() const { return "
                << read << "; }\n"
                << "void " << info.name << "::set_" << property << "Element(std::unique_ptr<" << element
                << "> Value) { " << setter << "(*this, \"" << member << "\", std::move(Value)); }\n";
    }

    // The member as its class, nullptr when it is of another.
    static std::string Read(const std::string& className, const std::string& member) {
        return "dynamic_cast<" + className + "*>(accessor::GetObject(*this, \"" + member + "\"))";
    }
    // The choice member as the alternative of that type, nullptr while it holds another.
    static std::string ReadAlternative(const std::string& className, const std::string& member,
                                       const std::string& type) {
        return "ChoiceAlternative<" + className + ">(accessor::GetObject(*this, \"" + member + "\"), \"" + type + "\")";
    }

    void EmitObjectProperty(const ClassInfo& info, const std::string& member, const std::string& property,
                            const std::string& objectClass, const std::string& read,
                            const std::string& setter = "accessor::SetObject") {
        Declare(info, property);
        header_ << objectClass << "* " << property << "() const;\n";
        Declare(info, "set_" + property);
        header_ << "void set_" << property << "(std::unique_ptr<" << objectClass << "> Value);\n";
        source_ << "\n" << objectClass << "* " << info.name << "::" << property << "() const { return "
                << read << "; }\n"
                << "void " << info.name << "::set_" << property << "(std::unique_ptr<" << objectClass
                << "> Value) { " << setter << "(*this, \"" << member << "\", std::move(Value)); }\n";
    }

    // The element itself (TElement), then one accessor set per alternative,
    // each yielding nothing while the member holds another alternative. The
    // setters refuse a value of none of the alternatives' types.
    void EmitChoiceProperty(const ClassInfo& info, const std::string& member, const std::string& property,
                            const TMVFHIRDefinition* choice) {
        const std::string setter = "accessor::SetChoice";
        EmitObjectProperty(info, member, property, "TElement", Read("TElement", member), setter);
        for (const mv::TMVFHIRMemberInfo* alternative : model_.Alternatives(choice)) {
            const TMVFHIRDefinition* type = model_.Type(alternative->TypeName);
            const std::string name = model_.PropertyName(alternative->Name);
            const char kind = type->DefType();
            if (kind == 'P' || kind == 'E') {
                const std::string element = ElementClass(type);
                EmitAlternativeValue(info, name, element, ValueKindOf(type), type);
                EmitElementProperty(info, member, name, element, ReadAlternative(element, member, type->Name()),
                                    setter);
            } else {
                const std::string objectClass = ObjectClass(type);
                EmitObjectProperty(info, member, name, objectClass, ReadAlternative(objectClass, member, type->Name()),
                                   setter);
            }
        }
    }

    // A value setter changes the value in place while the member holds this
    // alternative (keeping the element's id and extensions), else makes the
    // member this alternative.
    void EmitAlternativeValue(const ClassInfo& info, const std::string& property, const std::string& element,
                              const ValueKind& kind, const TMVFHIRDefinition* type) {
        Declare(info, property);
        header_ << kind.cppType << " " << property << "() const;\n";
        Declare(info, "set_" + property);
        header_ << "void set_" << property << "(" << kind.byValue << " Value);\n";
        const std::string read = "const " + element + "* element = " + property + "Element(); ";
        source_ << "\n" << kind.cppType << " " << info.name << "::" << property << "() const { " << read
                << "return element ? " << Wrap(kind.fromText, "element->value()") << " : " << kind.empty << "; }\n";
        EmitAlternativeSetter(info.name + "::set_" + property + "(" + kind.byValue + " Value)", property, element,
                              Wrap(kind.toText, "Value"));
        if (IsDate(type)) {
            Declare(info, property + "Text");
            header_ << "std::string " << property << "Text() const;  // the FHIR text\n";
            Declare(info, "set_" + property + "Text");
            header_ << "void set_" << property << "Text(const std::string& Value);\n";
            source_ << "std::string " << info.name << "::" << property << "Text() const { " << read
                    << "return element ? element->value() : std::string(); }\n";
            EmitAlternativeSetter(info.name + "::set_" + property + "Text(const std::string& Value)", property,
                                  element, CheckedDateText(type));
        }
    }

    void EmitAlternativeSetter(const std::string& signature, const std::string& property, const std::string& element,
                               const std::string& value) {
        source_ << "void " << signature << " {\n"
                << "    if (" << element << "* held = " << property << "Element()) {\n"
                << "        held->set_value(" << value << ");\n        return;\n    }\n"
                << "    auto element = std::make_unique<" << element << ">();\n"
                << "    element->set_value(" << value << ");\n"
                << "    set_" << property << "Element(std::move(element));\n}\n";
    }

    void EmitArrayProperty(const ClassInfo& info, const std::string& member, const std::string& property,
                           const TMVFHIRDefinition* type) {
        const std::string arrayClass = model_.ArrayView(type);
        Declare(info, property);
        header_ << arrayClass << "& " << property << "();\n";
        source_ << "\n" << arrayClass << "& " << info.name << "::" << property << "() { return ArrayHelper<"
                << arrayClass << ">(\"" << member << "\"); }\n";
    }

    const Model& model_;
    std::string unit_;
    std::ostringstream header_;
    std::ostringstream source_;
    std::set<std::string> properties_;
};

// The member probes of some units' classes: for each member, what its
// typed accessor yields, and a write of what it read back through its setter.
class ProbeWriter {
public:
    ProbeWriter(const Model& model, std::vector<std::string> units) : model_(model), units_(std::move(units)) {}

    std::string Run() {
        text_ << kNotice << "// The member probes of the classes of some STU3 headers.\n#include \"member_probes.h\"\n\n";
        for (const std::string& unit : units_) text_ << "#include \"mvfhir/stu3/" << unit << ".h\"\n";
        text_ << "\nnamespace mvtest {\n\nconst std::vector<TMemberProbe>& MemberProbes() {\n"
              << "    static const std::vector<TMemberProbe> probes = {\n";
        for (const ClassInfo& info : model_.Classes()) {
            const bool sampled = std::find(units_.begin(), units_.end(), info.unit) != units_.end();
            if (sampled && info.kind == Kind::Class) EmitClass(info);
        }
        text_ << "    };\n    return probes;\n}\n\n}  // namespace mvtest\n";
        return text_.str();
    }

private:
    void Line(const ClassInfo& info, const std::string& member, const std::string& alternative,
              const std::string& read, const std::string& count, const std::string& rewrite) {
        const std::string typed = "As<mv::" + info.name + ">(o)";
        auto body = [&](const std::string& expression) {
            std::string text = expression;
            for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, typed);
            return text;
        };
        text_ << "        {\"" << info.type << "\", \"" << member << "\", "
              << (alternative.empty() ? "nullptr" : "\"" + alternative + "\"") << ",\n"
              << "         [](mv::TMVFHIRObject&" << (read.find('@') != std::string::npos ? " o" : "") << ", int"
              << (read.find("(i)") != std::string::npos ? " i" : "") << ") -> const mv::TMVValue* { " << body(read)
              << " },\n"
              << "         " << (count.empty() ? "nullptr" : "[](mv::TMVFHIRObject& o) { return " + body(count) + "; }")
              << ",\n         "
              << (rewrite.empty() ? "nullptr" : "[](mv::TMVFHIRObject& o) { " + body(rewrite) + " }") << "},\n";
    }

    // Reads what the element holds and writes it back through the value
    // setter; decimals and date-time values are written as text, which the
    // double would round.
    static std::string Rewrite(const std::string& property, const TMVFHIRDefinition* type, const std::string& element) {
        const std::string guard = "if (HasValue(@." + element + "())) ";
        if (IsDate(type)) return guard + "@.set_" + property + "Text(@." + property + "Text());";
        if (type->Name() == "decimal") return "";
        return guard + "@.set_" + property + "(@." + property + "());";
    }

    void EmitClass(const ClassInfo& info) {
        for (const mv::TMVFHIRMemberInfo& member : info.definition->Members()) {
            const TMVFHIRDefinition* type = model_.Type(member.TypeName);
            const std::string property = model_.PropertyName(member.Name);
            const char kind = type->DefType();
            if (member.Max == -1) {
                const std::string view = model_.ArrayView(type);
                const std::string item = view == "TMVFHIRPrimitiveStringArray" ? "GetElement(i)"
                                         : view == "TMVFHIRObjectArray"        ? ""
                                                                               : "GetItem(i)";
                Line(info, member.Name, "", item.empty() ? "return nullptr;" : "return @." + property + "()." + item + ";",
                     "@." + property + "().Count()", "");
            } else if (kind == 'P' || kind == 'E') {
                Line(info, member.Name, "", "return @." + property + "Element();", "",
                     Rewrite(property, type, property + "Element"));
            } else if (kind == 'L') {
                Line(info, member.Name, "", "return @." + property + "();", "", "");
                for (const mv::TMVFHIRMemberInfo* alternative : model_.Alternatives(type)) {
                    const TMVFHIRDefinition* alternativeType = model_.Type(alternative->TypeName);
                    const char alternativeKind = alternativeType->DefType();
                    const bool value = alternativeKind == 'P' || alternativeKind == 'E';
                    const std::string name = model_.PropertyName(alternative->Name);
                    Line(info, member.Name, alternativeType->Name(),
                         "return @." + name + (value ? "Element();" : "();"), "",
                         value ? Rewrite(name, alternativeType, name + "Element") : "");
                }
            } else {
                Line(info, member.Name, "", "return @." + property + "();", "", "");
            }
        }
    }

    const Model& model_;
    std::vector<std::string> units_;
    std::ostringstream text_;
};

std::string Umbrella(const Model& model) {
    std::ostringstream text;
    text << kNotice << "// Every typed STU3 class: the shared header and one header per resource.\n"
         << "// A program that uses a few resources compiles faster including only\n"
         << "// theirs (\"mvfhir/stu3/Patient.h\"); every class is registered either way.\n"
         << "#pragma once\n\n";
    for (const std::string& unit : model.Units()) text << "#include \"mvfhir/stu3/" << unit << ".h\"\n";
    return text.str();
}

std::string Registration(const Model& model) {
    std::ostringstream text;
    text << kNotice << "#include \"mvfhir/mvFhir_stu3.h\"\n\nnamespace mv {\n\n"
         << "bool RegisterSTU3Classes() {\n    TMVFHIRLibraryHelper* library = GlobalFHIRLibrary();\n";
    auto line = [&](const std::string& type, const std::string& make) {
        text << "    library->RegisterClass(\"" << type << "\", fverSTU3, \"\", [] { return " << make << "; });\n";
    };
    for (const ClassInfo& info : model.Classes()) line(info.type, "std::make_unique<" + info.name + ">(mvNoMembers)");
    for (const auto& [type, className] : model.List().alsoServes)
        line(type, "std::make_unique<" + className + ">(mvNoMembers)");
    for (const auto& [type, className] : model.List().libraryOf) line(type, "std::make_unique<" + className + ">()");
    text << "    return true;\n}\n\n}  // namespace mv\n";
    return text.str();
}

std::string SourceList(const Model& model) {
    std::ostringstream text;
    text << "# Generated by mvfhir_stu3gen: the sources of the typed STU3 classes.\nset(MV_STU3_SOURCES\n";
    for (const std::string& unit : model.Units()) text << "  src/stu3/" << unit << ".cpp\n";
    text << "  src/stu3/Registration.cpp\n)\n";
    return text.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    if (!file) throw mv::EMVError("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc == 6) {
        std::cerr << "usage: mvfhir_stu3gen MVFRSTU3.MVL CLASSES.list INCLUDE_DIR SOURCE_DIR [PROBES_FILE UNIT...]\n";
        return 2;
    }
    try {
        mv::GlobalFHIRLibrary()->LoadFromFile(argv[1]);
        const Exceptions exceptions = ReadExceptions(argv[2]);
        const Model model(exceptions, *mv::GlobalFHIRLibrary());
        const std::filesystem::path includeDir(argv[3]), sourceDir(argv[4]);
        std::filesystem::create_directories(includeDir / "stu3");
        std::filesystem::create_directories(sourceDir / "stu3");
        for (const std::string& unit : model.Units()) {
            UnitWriter writer(model, unit);
            writer.Run();
            WriteFile(includeDir / "stu3" / (unit + ".h"), writer.Header());
            WriteFile(sourceDir / "stu3" / (unit + ".cpp"), writer.Source());
        }
        WriteFile(includeDir / "mvFhir_stu3.h", Umbrella(model));
        WriteFile(sourceDir / "stu3" / "Registration.cpp", Registration(model));
        WriteFile(sourceDir / "stu3" / "sources.cmake", SourceList(model));
        if (argc > 6) {
            ProbeWriter probes(model, std::vector<std::string>(argv + 6, argv + argc));
            WriteFile(argv[5], probes.Run());
        }
    } catch (const std::exception& e) {
        std::cerr << "mvfhir_stu3gen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
