// mvfhir: a command-line FHIR client over the mvfhir library. "mvfhir --help"
// lists the commands and options (mvfhir_cli.cpp); the server commands are in
// mvfhir_interact.cpp.
//
// Only resources go to standard output; errors go to standard error as one
// line (exit 1); usage errors exit 2, as one line naming what was wrong. An
// output that cannot be written is an error.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "mvfhir/mvFHIRObject.h"
#include "mvfhir_cli.h"
#include "mvfhir_interact.h"

using namespace mvcli;

namespace {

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

// Standard output flushed: a failed write (a full disk) is an error.
int Flushed(int AStatus) {
    errno = 0;
    std::cout.flush();
    if (std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout)) return AStatus;
    const int error = errno;
    std::cerr << "mvfhir: cannot write the output" << (error ? std::string(": ") + std::strerror(error) : "")
              << '\n';
    return 1;
}

int Run(const Options& options) {
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }
    if (options.version) {
        std::cout << "mvfhir " << MV_VERSION << '\n';
        return 0;
    }
    if (options.command.empty()) throw UsageError("no command");
    // A server's commands load the definitions once they know the server's release.
    if (IsServerCommand(options.command)) return Interact(options);
    if (options.command != "convert" && options.command != "definition")
        throw UsageError("unknown command \"" + options.command + "\"");
    LoadDefinitions(options.library, options.fhirVersion);
    return options.command == "convert" ? Convert(options) : Definition(options);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Flushed(
            Run(ParseArguments(std::vector<std::string>(argv + 1, argv + argc), std::getenv("MVFHIR_SERVER"))));
    } catch (const UsageError& e) {
        // One line; only a call without a command gets the usage too.
        std::cerr << "mvfhir: " << OneLine(e.what()) << '\n';
        if (argc == 1) std::cerr << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "mvfhir: " << OneLine(e.what()) << '\n';
        return Flushed(1);
    }
}
