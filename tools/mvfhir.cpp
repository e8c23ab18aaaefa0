// mvfhir: a command-line FHIR client over the mvfhir library.
//
//   mvfhir [--library FILE] convert [--to json|xml] [--from json|xml] [--pretty] [--strict] FILE|-
//   mvfhir [--library FILE] definition TYPE
//   mvfhir [--library FILE] --server URL [--xml] [--no-format-param] [--header 'Name: value']...
//          create FILE | read TYPE/ID | vread TYPE/ID/VERSION | update FILE | delete TYPE/ID |
//          search TYPE [name=value ...]
//
// Errors go to standard error as one line (exit 1); usage errors exit 2.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFHIRObject.h"
#include "mvfhir/mvFhir_stu3.h"

namespace {

constexpr const char* kUsage =
    "usage: mvfhir [--library FILE] convert [--to json|xml] [--from json|xml] [--pretty] [--strict] FILE|-\n"
    "       mvfhir [--library FILE] definition TYPE\n"
    "       mvfhir [--library FILE] --server URL [--xml] [--no-format-param] [--header 'Name: value']...\n"
    "              create FILE | read TYPE/ID | vread TYPE/ID/VERSION | update FILE | delete TYPE/ID |\n"
    "              search TYPE [name=value ...]\n";

struct ServerOptions {
    std::string url;
    bool xml = false;
    bool formatParam = true;
    std::vector<std::string> headers;  // "Name: value"
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string ReadInput(const std::string& path) {
    if (path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    std::ifstream file(path, std::ios::binary);
    if (!file) throw mv::EMVError("cannot open " + path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Loads the definitions file: the one given, else MVFRSTU3.MVL in the working
// directory, else where the library's default lookup finds it (the
// MVFHIR_DEFINITIONS variable, beside the program, the install's share/mvfhir).
void LoadLibrary(const std::string& given) {
    if (!given.empty()) {
        mv::GlobalFHIRLibrary()->LoadFromFile(given);
    } else if (std::filesystem::exists("MVFRSTU3.MVL")) {
        mv::GlobalFHIRLibrary()->LoadFromFile("MVFRSTU3.MVL");
    } else {
        mv::GlobalFHIRLibrary()->LoadDefaultLibrary();
    }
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

// XML when the first character is "<", past blanks, byte-order marks and the
// zero bytes of UTF-16 and UTF-32.
mv::TMVFHIRFormat DetectFormat(const std::string& text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0' || byte == 0xEF || byte == 0xBB ||
            byte == 0xBF || byte == 0xFE || byte == 0xFF)
            continue;
        return c == '<' ? mv::ffmtXML : mv::ffmtJSON;
    }
    return mv::ffmtJSON;
}

// Prints what a read found odd, one line each.
void PrintReadIssues(const mv::TMVFHIRReadLog& log) {
    for (const mv::TMVFHIRReadIssue& issue : log.Issues()) std::cerr << "mvfhir: read issue: " << issue.Text() << '\n';
}

int Convert(std::vector<std::string> args) {
    mv::TMVFHIRFormat to = mv::ffmtJSON;
    bool fromGiven = false;
    mv::TMVFHIRFormat from = mv::ffmtJSON;
    bool pretty = false;
    mv::TMVFHIRReadLog log;
    std::string input;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if ((arg == "--to" || arg == "--from") && i + 1 < args.size()) {
            mv::TMVFHIRFormat format = FormatNamed(args[++i]);
            if (arg == "--to") to = format;
            else { from = format; fromGiven = true; }
        } else if (arg == "--pretty") {
            pretty = true;
        } else if (arg == "--strict") {
            log.set_Mode(mv::frmStrict);
        } else if (input.empty() && (arg == "-" || !arg.starts_with("-"))) {
            input = arg;
        } else {
            throw UsageError("unexpected argument \"" + arg + "\"");
        }
    }
    if (input.empty()) throw UsageError("convert needs a FILE or -");
    const std::string text = ReadInput(input);
    if (!fromGiven) from = DetectFormat(text);
    auto resource = mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", text, from, &log);
    PrintReadIssues(log);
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

// A resource from a file in either format, for create and update.
std::unique_ptr<mv::TMVFHIRObject> ResourceFromFile(const std::string& path) {
    const std::string text = ReadInput(path);
    mv::TMVFHIRReadLog log;
    auto resource = mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", text, DetectFormat(text), &log);
    PrintReadIssues(log);
    return resource;
}

// The issues of the server's OperationOutcome, one line each.
void PrintOutcome(const mv::TmvFHIRClient& client) {
    const mv::TMVFHIRObject* outcome = client.LastOperationOutcome();
    if (!outcome) return;
    const mv::TMVArray* issues = outcome->GetArray("issue");
    for (int i = 0; issues && i < issues->Count(); ++i) {
        auto* issue = dynamic_cast<const mv::TMVObject*>(issues->GetItem(i));
        if (!issue) continue;
        std::cerr << "mvfhir: outcome: " << issue->GetString("severity/value") << " " << issue->GetString("code/value");
        if (const std::string text = issue->GetString("diagnostics/value"); !text.empty()) std::cerr << ": " << text;
        std::cerr << '\n';
    }
}

// Prints the status, then what the server sent; an error status exits 1.
int Report(const mv::TmvFHIRClient& client, const std::string& result) {
    std::cout << "status: " << client.LastResponseCode() << '\n';
    if (!client.IsSuccessResponse()) {
        std::cerr << "mvfhir: the server answered " << client.LastResponseCode() << ": " << client.LastResponseText()
                  << '\n';
        PrintOutcome(client);
        return 1;
    }
    if (!result.empty()) std::cout << result << '\n';
    return 0;
}

int Interact(const ServerOptions& options, const std::string& command, const std::vector<std::string>& args) {
    mv::TMVHttp http;
    mv::TmvFHIRClient client(options.url);
    client.set_IndyHttp(&http);
    client.set_EncodingFormat(options.xml ? mv::ffmtXML : mv::ffmtJSON);
    client.set_UseFormatParam(options.formatParam);
    for (const std::string& header : options.headers) client.AddHeader(header);
    auto text = [&](const mv::TMVFHIRObject* resource) {
        return resource ? (options.xml ? resource->AsXML() : resource->AsJSON()) : std::string();
    };
    auto needArguments = [&](std::size_t count) {
        if (args.size() != count) throw UsageError(command + " needs " + std::to_string(count) + " argument(s)");
    };
    if (command == "create") {
        needArguments(1);
        auto resource = ResourceFromFile(args[0]);
        std::string id = client.CreateResource(*resource);
        return Report(client, id.empty() ? std::string() : "id: " + id);
    }
    if (command == "update") {
        needArguments(1);
        auto resource = ResourceFromFile(args[0]);
        client.UpdateResource(*resource);
        return Report(client, "");
    }
    if (command == "read" || command == "vread") {
        needArguments(1);
        std::vector<std::string> parts = mv::SplitText(args[0], "/");
        if (parts.size() != (command == "read" ? 2u : 3u))
            throw UsageError(command + " needs " + (command == "read" ? "TYPE/ID" : "TYPE/ID/VERSION"));
        auto resource = command == "read" ? client.ReadResource(parts[0], parts[1])
                                          : client.ReadResourceV(parts[0], parts[1], parts[2]);
        return Report(client, text(resource.get()));
    }
    if (command == "delete") {
        needArguments(1);
        std::vector<std::string> parts = mv::SplitText(args[0], "/");
        if (parts.size() != 2) throw UsageError("delete needs TYPE/ID");
        client.DeleteResource(parts[0], parts[1]);
        return Report(client, "");
    }
    // search TYPE [name=value ...]
    if (args.empty()) throw UsageError("search needs a TYPE");
    mv::TStringArray lines(args.begin() + 1, args.end());
    auto bundle = client.Search(args[0], lines);
    std::string ids;
    for (int i = 0; bundle && i < bundle->GetArrayLen("entry"); ++i)
        ids += (i ? "\n" : "") + bundle->GetString("entry(" + std::to_string(i + 1) + ")/resource/id/value");
    return Report(client, ids);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        std::string library;
        ServerOptions server;
        while (!args.empty() && args[0].starts_with("--")) {
            const std::string option = args[0];
            auto value = [&]() {
                if (args.size() < 2) throw UsageError(option + " needs a value");
                std::string text = args[1];
                args.erase(args.begin(), args.begin() + 2);
                return text;
            };
            if (option == "--library") {
                library = value();
            } else if (option == "--server") {
                server.url = value();
            } else if (option == "--header") {
                std::string header = value();
                if (header.find(':') == std::string::npos) throw UsageError("--header needs 'Name: value'");
                server.headers.push_back(header);
            } else if (option == "--xml" || option == "--no-format-param") {
                (option == "--xml" ? server.xml : server.formatParam) = option == "--xml";
                args.erase(args.begin());
            } else {
                throw UsageError("unknown option \"" + option + "\"");
            }
        }
        if (args.empty()) throw UsageError("no command");
        const std::string command = args[0];
        args.erase(args.begin());
        static const std::set<std::string> kInteractions = {"create", "read", "vread", "update", "delete", "search"};
        const bool interaction = kInteractions.count(command) > 0;
        if (command != "convert" && command != "definition" && !interaction)
            throw UsageError("unknown command \"" + command + "\"");
        if (interaction && server.url.empty()) throw UsageError(command + " needs --server URL");
        LoadLibrary(library);
        if (interaction) return Interact(server, command, args);
        return command == "convert" ? Convert(args) : Definition(args);
    } catch (const UsageError& e) {
        std::cerr << "mvfhir: " << e.what() << '\n' << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "mvfhir: " << e.what() << '\n';
        return 1;
    }
}
