// mvfhir: a command-line FHIR client over the mvfhir library.
//
//   mvfhir [--library FILE] convert [--to json|xml] [--from json|xml] [--pretty] FILE|-
//   mvfhir [--library FILE] definition TYPE
//
// Errors go to standard error as one line (exit 1); usage errors exit 2.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "mvfhir/mvFHIRObject.h"

namespace {

constexpr const char* kUsage =
    "usage: mvfhir [--library FILE] convert [--to json|xml] [--from json|xml] [--pretty] FILE|-\n"
    "       mvfhir [--library FILE] definition TYPE\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string ReadInput(const std::string& path) {
    if (path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    std::ifstream file(path, std::ios::binary);
    if (!file) throw mv::EMVError("cannot open " + path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The definitions file: the one given, else MVFRSTU3.MVL in the working
// directory, else beside the executable.
std::string FindLibrary(const std::string& given) {
    if (!given.empty()) return given;
    if (std::filesystem::exists("MVFRSTU3.MVL")) return "MVFRSTU3.MVL";
    std::error_code error;
    auto beside = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "MVFRSTU3.MVL";
    if (!error && std::filesystem::exists(beside)) return beside.string();
    throw mv::EMVError("MVFRSTU3.MVL not found in the working directory or beside mvfhir (use --library FILE)");
}

// Indents compact JSON text, two spaces a level.
std::string PrettyJSON(std::string_view text) {
    std::string out;
    int depth = 0;
    bool inString = false;
    auto newline = [&] {
        out += '\n';
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
            case '"': inString = true; out += c; break;
            case '{':
            case '[':
                out += c;
                if (i + 1 < text.size() && (text[i + 1] == '}' || text[i + 1] == ']')) break;
                ++depth;
                newline();
                break;
            case '}':
            case ']':
                if (!out.empty() && (out.back() == '{' || out.back() == '[')) { out += c; break; }
                --depth;
                newline();
                out += c;
                break;
            case ',':
                out += c;
                newline();
                break;
            case ' ':
                if (!out.empty() && out.back() == ':') out += ' ';
                break;
            case ':': out += ':'; break;
            default: out += c; break;
        }
    }
    return out;
}

mv::TMVFHIRFormat FormatNamed(const std::string& name) {
    if (name == "json") return mv::ffmtJSON;
    if (name == "xml") return mv::ffmtXML;
    throw UsageError("unknown format \"" + name + "\" (json or xml)");
}

mv::TMVFHIRFormat DetectFormat(const std::string& text) {
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        return c == '<' ? mv::ffmtXML : mv::ffmtJSON;
    }
    return mv::ffmtJSON;
}

int Convert(std::vector<std::string> args) {
    mv::TMVFHIRFormat to = mv::ffmtJSON;
    bool fromGiven = false;
    mv::TMVFHIRFormat from = mv::ffmtJSON;
    bool pretty = false;
    std::string input;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if ((arg == "--to" || arg == "--from") && i + 1 < args.size()) {
            mv::TMVFHIRFormat format = FormatNamed(args[++i]);
            if (arg == "--to") to = format;
            else { from = format; fromGiven = true; }
        } else if (arg == "--pretty") {
            pretty = true;
        } else if (input.empty() && (arg == "-" || !arg.starts_with("-"))) {
            input = arg;
        } else {
            throw UsageError("unexpected argument \"" + arg + "\"");
        }
    }
    if (input.empty()) throw UsageError("convert needs a FILE or -");
    const std::string text = ReadInput(input);
    if (!fromGiven) from = DetectFormat(text);
    auto resource = mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", text, from);
    std::string out = to == mv::ffmtJSON ? resource->AsJSON() : resource->AsXML();
    std::cout << (pretty && to == mv::ffmtJSON ? PrettyJSON(out) : out) << '\n';
    return 0;
}

void PrintMembers(mv::TMVFHIRDefinition* definition, std::vector<mv::TMVType*>& printed) {
    if (!definition || std::find(printed.begin(), printed.end(), definition) != printed.end()) return;
    printed.push_back(definition);
    if (!definition->BaseTypeName().empty())
        PrintMembers(mv::GlobalFHIRLibrary()->GetType(definition->BaseTypeName(), definition->Version(),
                                                      definition->Vendor()),
                     printed);
    static const char* const kNodeTypes[] = {"reserved", "element", "attribute"};
    for (const auto& entry : definition->Items().List()) {
        auto* item = static_cast<mv::TMVObject*>(entry.get());
        std::int64_t max = item->GetInteger("max");
        std::int64_t nodeType = item->GetInteger("nodetype");
        std::cout << item->GetString("name") << '\t' << item->GetString("typename") << '\t'
                  << item->GetInteger("min") << ".." << (max == -1 ? std::string("*") : std::to_string(max)) << '\t'
                  << (nodeType >= 0 && nodeType <= 2 ? kNodeTypes[nodeType] : "?") << '\t'
                  << item->GetString("choicetype") << '\t' << definition->Name() << '\n';
    }
}

int Definition(const std::vector<std::string>& args) {
    if (args.size() != 1) throw UsageError("definition needs one TYPE");
    mv::TMVFHIRDefinition* definition = mv::GlobalFHIRLibrary()->GetType(args[0], mv::fverSTU3, "");
    if (!definition) throw mv::EMVError("no definition named \"" + args[0] + "\"");
    std::cout << definition->Name() << " (kind " << definition->DefType();
    if (!definition->BaseTypeName().empty()) std::cout << ", base " << definition->BaseTypeName();
    if (!definition->DataType().empty()) std::cout << ", data type " << definition->DataType();
    std::cout << ")\nname\ttype\tcardinality\tnode\tchoice\tdefined by\n";
    std::vector<mv::TMVType*> printed;
    PrintMembers(definition, printed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        std::string library;
        while (!args.empty() && args[0] == "--library") {
            if (args.size() < 2) throw UsageError("--library needs a FILE");
            library = args[1];
            args.erase(args.begin(), args.begin() + 2);
        }
        if (args.empty()) throw UsageError("no command");
        const std::string command = args[0];
        args.erase(args.begin());
        if (command != "convert" && command != "definition") throw UsageError("unknown command \"" + command + "\"");
        mv::GlobalFHIRLibrary()->LoadFromFile(FindLibrary(library));
        return command == "convert" ? Convert(args) : Definition(args);
    } catch (const UsageError& e) {
        std::cerr << "mvfhir: " << e.what() << '\n' << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "mvfhir: " << e.what() << '\n';
        return 1;
    }
}
