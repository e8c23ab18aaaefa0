// mvfhir: a command-line FHIR client over the mvfhir library. "mvfhir --help"
// lists the commands and options (mvfhir_cli.cpp); the server commands are in
// mvfhir_interact.cpp.
//
// Only resources go to standard output; errors go to standard error as one
// line (exit 1); usage errors exit 2.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "mvfhir/mvFHIRObject.h"
#include "mvfhir_cli.h"
#include "mvfhir_interact.h"

using namespace mvcli;

namespace {

// Loads the definitions file of the FHIR version: the one given, else its
// file (MVFRSTU3.MVL, MVFRR4.MVL) in the working directory, else where the
// library's default lookup finds it (the MVFHIR_DEFINITIONS or
// MVFHIR_DEFINITIONS_R4 variable, beside the program, the install's
// share/mvfhir). A given file of another version is refused.
void LoadLibrary(const std::string& given, mv::TMVFHIRVersion version) {
    const std::string file = mv::TMVFHIRLibraryHelper::LibraryFileName(version);
    if (!given.empty()) {
        mv::GlobalFHIRLibrary()->LoadFromFile(given);
    } else if (std::filesystem::exists(file)) {
        mv::GlobalFHIRLibrary()->LoadFromFile(file);
    } else {
        mv::GlobalFHIRLibrary()->LoadDefaultLibrary(version);
    }
    if (!mv::GlobalFHIRLibrary()->GetType("Resource", version, ""))
        throw mv::EMVError("the definitions library " + (given.empty() ? file : given) +
                           " holds no definitions of that FHIR version");
}

int Convert(const Options& options) {
    if (options.arguments.size() != 1) throw UsageError("convert needs one FILE or -");
    const mv::TMVFHIRFormat to = options.to.empty() ? mv::ffmtJSON : FormatNamed(options.to);
    const std::string text = ReadInput(options.arguments[0]);
    const mv::TMVFHIRFormat from = options.from.empty() ? DetectFormat(text) : FormatNamed(options.from);
    mv::TMVFHIRReadLog log(options.strict ? mv::frmStrict : mv::frmLenient);
    auto resource = mv::GlobalFHIRLibrary()->CreateResource("", options.fhirVersion, "", text, from, &log);
    PrintReadIssues(log);
    std::string out = to == mv::ffmtJSON ? resource->AsJSON() : resource->AsXML();
    std::cout << (options.pretty && to == mv::ffmtJSON ? PrettyJSON(out) : out) << '\n';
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

int Definition(const Options& options) {
    const std::vector<std::string>& args = options.arguments;
    if (args.size() != 1) throw UsageError("definition needs one TYPE");
    mv::TMVFHIRDefinition* definition = mv::GlobalFHIRLibrary()->GetType(args[0], options.fhirVersion, "");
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
    try {
        const Options options =
            ParseArguments(std::vector<std::string>(argv + 1, argv + argc), std::getenv("MVFHIR_SERVER"));
        if (options.help) {
            std::cout << kUsage;
            return 0;
        }
        if (options.version) {
            std::cout << "mvfhir " << MV_VERSION << '\n';
            return 0;
        }
        if (options.command.empty()) throw UsageError("no command");
        const bool interaction = IsServerCommand(options.command);
        if (options.command != "convert" && options.command != "definition" && !interaction)
            throw UsageError("unknown command \"" + options.command + "\"");
        LoadLibrary(options.library, options.fhirVersion);
        if (interaction) return Interact(options);
        return options.command == "convert" ? Convert(options) : Definition(options);
    } catch (const UsageError& e) {
        std::cerr << "mvfhir: " << e.what() << '\n' << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "mvfhir: " << e.what() << '\n';
        return 1;
    }
}
