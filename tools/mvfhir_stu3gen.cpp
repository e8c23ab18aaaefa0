// Generates the typed STU3 classes from the definitions library and a list of
// the classes to emit (tools/stu3_classes.list).
//
// Usage: mvfhir_stu3gen MVFRSTU3.MVL CLASSES.list OUT_HEADER OUT_SOURCE
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "mvfhir/mvFHIRObject.h"

namespace {

using mv::TMVFHIRDefinition;

struct ClassEntry {
    std::string kind;  // class, primitive, enum, array
    std::string name;
    std::string type;  // FHIR type name, or the item class of an array
    std::string base;
};

struct ClassList {
    std::vector<ClassEntry> classes;
    std::map<std::string, std::string> renames;
    std::map<std::string, std::string> classOfType;    // FHIR type -> class
    std::vector<std::pair<std::string, std::string>> alsoServes;  // FHIR type -> a class of another type
    std::map<std::string, std::string> arrayOfClass;   // item class -> array class
    std::map<std::string, std::string> libraryBaseOf;  // class -> the library class at the root of its chain
};

const std::set<std::string> kCppKeywords = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
    "continue", "default", "delete", "do", "double", "else", "enum", "explicit", "export", "extern", "false",
    "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "not",
    "operator", "or", "private", "protected", "public", "register", "return", "short", "signed", "sizeof",
    "static", "struct", "switch", "template", "this", "throw", "true", "try", "typedef", "typeid", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "while", "xor"};

ClassList ReadList(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw mv::EMVError("cannot open " + path);
    ClassList list;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        ClassEntry entry;
        words >> entry.kind;
        if (entry.kind == "rename") {
            std::string member, property;
            words >> member >> property;
            list.renames[member] = property;
            continue;
        }
        if (entry.kind == "also") {
            std::string className, type;
            words >> className >> type;
            if (!list.classOfType.count(type)) list.classOfType[type] = className;
            list.alsoServes.emplace_back(type, className);
            continue;
        }
        words >> entry.name >> entry.type >> entry.base;
        if (entry.kind == "enum") entry.base = "TMVFHIREnum";
        if (entry.kind != "class" && entry.kind != "primitive" && entry.kind != "enum" && entry.kind != "array")
            throw mv::EMVError(path + ":" + std::to_string(number) + ": unknown kind \"" + entry.kind + "\"");
        if (entry.kind == "array") {
            list.arrayOfClass[entry.type] = entry.name;
        } else {
            list.classOfType[entry.type] = entry.name;
            auto inherited = list.libraryBaseOf.find(entry.base);
            list.libraryBaseOf[entry.name] = inherited == list.libraryBaseOf.end() ? entry.base : inherited->second;
        }
        list.classes.push_back(entry);
    }
    return list;
}

bool IsGenerated(const ClassList& list, const std::string& className) { return list.libraryBaseOf.count(className) > 0; }

// The library class a primitive or enumeration member's element is made of.
std::string LibraryPrimitiveClass(const TMVFHIRDefinition* type) {
    if (type->DefType() == 'E') return "TMVFHIREnum";
    const std::string name = type->Name();
    if (name == "boolean") return "TMVFHIRBoolean";
    if (name == "integer" || name == "unsignedInt" || name == "positiveInt") return "TMVFHIRInteger";
    if (name == "decimal") return "TMVFHIRFloat";
    if (name == "date" || name == "dateTime") return "TMVFHIRDateTime";
    return "TMVFHIRString";
}

struct ValueKind {
    std::string cppType;
    std::string getter;  // expression reading "<member>/value"
    std::string setter;  // statement writing it from Value
};

ValueKind ValueKindOf(const TMVFHIRDefinition* type, const std::string& member) {
    const std::string name = type->Name();
    const std::string path = "\"" + member + "/value\"";
    if (name == "boolean") return {"bool", "GetBoolean(" + path + ")", "SetBoolean(" + path + ", Value)"};
    if (name == "integer" || name == "unsignedInt" || name == "positiveInt")
        return {"std::int64_t", "GetInteger(" + path + ")", "SetInteger(" + path + ", Value)"};
    if (name == "decimal") return {"double", "GetFloat(" + path + ")", "SetFloat(" + path + ", Value)"};
    if (name == "date")
        return {"double", "FHIRTextToDateTime(GetString(" + path + "))",
                "SetString(" + path + ", DateTimeToFHIRDate(Value))"};
    if (name == "dateTime")
        return {"double", "FHIRTextToDateTime(GetString(" + path + "))",
                "SetString(" + path + ", DateTimeToFHIRDateTime(Value))"};
    return {"std::string", "GetString(" + path + ")", "SetString(" + path + ", Value)"};
}

class Generator {
public:
    explicit Generator(const ClassList& list) : list_(list) {}

    void Run() {
        header_ << "// Generated by mvfhir_stu3gen from tools/stu3_classes.list and MVFRSTU3.MVL: do not edit.\n"
                << "// Typed STU3 classes over FHIR objects. Including this header registers\n"
                << "// the classes with GlobalFHIRLibrary(), so the objects it makes for these\n"
                << "// types (members, array items, resources read from text) are instances of them.\n"
                << "#pragma once\n\n#include <cstdint>\n#include <memory>\n#include <string>\n\n"
                << "#include \"mvfhir/mvFHIRObject.h\"\n#include \"mvfhir/mvFhir_stu3_support.h\"\n\n"
                << "namespace mv {\n\n";
        source_ << "// Generated by mvfhir_stu3gen from tools/stu3_classes.list and MVFRSTU3.MVL: do not edit.\n"
                << "#include \"mvfhir/mvFhir_stu3.h\"\n\nnamespace mv {\n";
        for (const ClassEntry& entry : list_.classes)
            if (entry.kind != "array") header_ << "class " << entry.name << ";\n";
        for (const ClassEntry& entry : list_.classes)
            if (entry.kind == "array") header_ << "class " << entry.name << ";\n";
        header_ << "\n";
        for (const ClassEntry& entry : list_.classes) {
            if (entry.kind == "array")
                EmitArray(entry);
            else
                EmitClass(entry);
        }
        EmitRegistration();
        header_ << "}  // namespace mv\n";
        source_ << "}  // namespace mv\n";
    }

    std::string Header() const { return header_.str(); }
    std::string Source() const { return source_.str(); }

private:
    void EmitArray(const ClassEntry& entry) {
        header_ << "class " << entry.name << " : public TMVFHIRItemArray<" << entry.type << "> {\npublic:\n"
                << "    using TMVFHIRItemArray::TMVFHIRItemArray;\n};\n\n";
    }

    void EmitClass(const ClassEntry& entry) {
        const bool libraryBase = !IsGenerated(list_, entry.base);
        header_ << "class " << entry.name << " : public " << entry.base << " {\npublic:\n";
        header_ << "    " << entry.name << "() : " << entry.name << "(std::string(\"" << entry.type << "\")) {}\n";
        header_ << "    // Without members: how the registry makes it.\n";
        header_ << "    explicit " << entry.name << "(TMVNoMembers) : " << entry.base
                << (libraryBase ? "() {}\n" : "(mvNoMembers) {}\n");
        header_ << "    std::unique_ptr<TMVValue> Create() const override { return std::make_unique<" << entry.name
                << ">(); }\n";
        if (entry.kind == "class") EmitMembers(entry);
        header_ << "\nprotected:\n    explicit " << entry.name << "(const std::string& ATypeName) : " << entry.base
                << (libraryBase ? "(ATypeName, fverSTU3, \"\") {}\n" : "(ATypeName) {}\n");
        header_ << "};\n\n";
    }

    std::string PropertyName(const std::string& member) const {
        auto renamed = list_.renames.find(member);
        if (renamed != list_.renames.end()) return renamed->second;
        if (kCppKeywords.count(member)) throw mv::EMVError("member \"" + member + "\" is a C++ keyword: add a rename");
        return member;
    }

    void EmitMembers(const ClassEntry& entry) {
        TMVFHIRDefinition* definition = mv::GlobalFHIRLibrary()->GetType(entry.type, mv::fverSTU3, "");
        if (!definition) throw mv::EMVError("no definition for " + entry.type);
        for (const mv::TMVFHIRMemberInfo& member : definition->Members()) {
            TMVFHIRDefinition* type = mv::GlobalFHIRLibrary()->GetType(member.TypeName, mv::fverSTU3, "");
            if (!type) throw mv::EMVError("no definition for " + member.TypeName + " of " + entry.type);
            const std::string property = PropertyName(member.Name);
            if (member.Max == -1)
                EmitArrayProperty(entry, member.Name, property, type);
            else if (type->DefType() == 'P' || type->DefType() == 'E')
                EmitValueProperty(entry, member.Name, property, type);
            else
                EmitObjectProperty(entry, member.Name, property, type);
        }
    }

    std::string ClassOf(const TMVFHIRDefinition* type, const std::string& fallback) const {
        auto found = list_.classOfType.find(type->Name());
        return found == list_.classOfType.end() ? fallback : found->second;
    }

    void EmitValueProperty(const ClassEntry& entry, const std::string& member, const std::string& property,
                           const TMVFHIRDefinition* type) {
        const ValueKind kind = ValueKindOf(type, member);
        const std::string element = ClassOf(type, LibraryPrimitiveClass(type));
        const std::string byValue = kind.cppType == "std::string" ? "const std::string&" : kind.cppType;
        header_ << "    " << kind.cppType << " " << property << "() const;\n"
                << "    void set_" << property << "(" << byValue << " Value);\n"
                << "    " << element << "* " << property << "Element() const;\n"
                << "    void set_" << property << "Element(std::unique_ptr<" << element << "> Value);\n";
        source_ << "\n" << kind.cppType << " " << entry.name << "::" << property << "() const { return " << kind.getter
                << "; }\n"
                << "void " << entry.name << "::set_" << property << "(" << byValue << " Value) { " << kind.setter
                << "; }\n"
                << element << "* " << entry.name << "::" << property << "Element() const { return dynamic_cast<"
                << element << "*>(GetObject(\"" << member << "\")); }\n"
                << "void " << entry.name << "::set_" << property << "Element(std::unique_ptr<" << element
                << "> Value) { SetObject(\"" << member << "\", std::move(Value)); }\n";
    }

    void EmitObjectProperty(const ClassEntry& entry, const std::string& member, const std::string& property,
                            const TMVFHIRDefinition* type) {
        const std::string objectClass = type->DefType() == 'L' ? "TElement" : ClassOf(type, "TMVFHIRObject");
        header_ << "    " << objectClass << "* " << property << "() const;\n"
                << "    void set_" << property << "(std::unique_ptr<" << objectClass << "> Value);\n";
        source_ << "\n" << objectClass << "* " << entry.name << "::" << property << "() const { return dynamic_cast<"
                << objectClass << "*>(GetObject(\"" << member << "\")); }\n"
                << "void " << entry.name << "::set_" << property << "(std::unique_ptr<" << objectClass
                << "> Value) { SetObject(\"" << member << "\", std::move(Value)); }\n";
    }

    void EmitArrayProperty(const ClassEntry& entry, const std::string& member, const std::string& property,
                           const TMVFHIRDefinition* type) {
        std::string arrayClass = "TMVFHIRObjectArray";
        if (type->Name() == "Extension") {
            arrayClass = "TExtensionArray";
        } else if (type->DefType() == 'P' || type->DefType() == 'E') {
            arrayClass = LibraryPrimitiveClass(type) == "TMVFHIRString" || type->DefType() == 'E'
                             ? "TMVFHIRPrimitiveStringArray"
                             : "TMVFHIRPrimitiveArray";
        } else {
            auto array = list_.arrayOfClass.find(ClassOf(type, ""));
            if (array != list_.arrayOfClass.end()) arrayClass = array->second;
        }
        header_ << "    " << arrayClass << "& " << property << "();\n";
        source_ << "\n" << arrayClass << "& " << entry.name << "::" << property << "() { return ArrayHelper<"
                << arrayClass << ">(\"" << member << "\"); }\n";
    }

    void EmitRegistration() {
        header_ << "// Registers every class above with GlobalFHIRLibrary() by its FHIR type name.\n"
                << "bool RegisterSTU3Classes();\ninline const bool STU3ClassesRegistered = RegisterSTU3Classes();\n\n";
        source_ << "\nbool RegisterSTU3Classes() {\n    TMVFHIRLibraryHelper* library = GlobalFHIRLibrary();\n";
        for (const ClassEntry& entry : list_.classes) {
            if (entry.kind == "array") continue;
            source_ << "    library->RegisterClass(\"" << entry.type << "\", fverSTU3, \"\", [] { return std::make_unique<"
                    << entry.name << ">(mvNoMembers); });\n";
        }
        for (const auto& [type, className] : list_.alsoServes)
            source_ << "    library->RegisterClass(\"" << type << "\", fverSTU3, \"\", [] { return std::make_unique<"
                    << className << ">(mvNoMembers); });\n";
        source_ << "    return true;\n}\n\n";
    }

    const ClassList& list_;
    std::ostringstream header_;
    std::ostringstream source_;
};

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    if (!file) throw mv::EMVError("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: mvfhir_stu3gen MVFRSTU3.MVL CLASSES.list OUT_HEADER OUT_SOURCE\n";
        return 2;
    }
    try {
        mv::GlobalFHIRLibrary()->LoadFromFile(argv[1]);
        ClassList list = ReadList(argv[2]);
        Generator generator(list);
        generator.Run();
        WriteFile(argv[3], generator.Header());
        WriteFile(argv[4], generator.Source());
    } catch (const std::exception& e) {
        std::cerr << "mvfhir_stu3gen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
