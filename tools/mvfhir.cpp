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
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "mvfhir/mvFHIRObject.h"
#include "mvfhir/mvFhirBundleStream.h"
#include "mvfhir/mvFhirNdjson.h"
#include "mvfhir_cli.h"
#include "mvfhir_interact.h"
#include "mvfhir_smart.h"

using namespace mvcli;

namespace {

bool EndsWithNdjson(const std::string& APath) {
    return APath.size() > 7 && mv::SameText(APath.substr(APath.size() - 7), ".ndjson");
}

// Where a streamed conversion reads from: the file, or standard input for "-".
class InputStream {
public:
    explicit InputStream(const std::string& APath) : FName(APath == "-" ? "standard input" : APath) {
        if (APath == "-") return;
        FFile.open(APath, std::ios::binary);
        if (!FFile) throw mv::EMVError("cannot read " + APath);
    }
    std::istream& Stream() { return FFile.is_open() ? static_cast<std::istream&>(FFile) : std::cin; }
    const std::string& Name() const { return FName; }

private:
    std::ifstream FFile;
    std::string FName;
};

// An issue of a streamed read, printed as it is found (so that none is lost
// past what the reader keeps) and counted.
template <class TIssue>
void PrintIssue(const TIssue& AIssue, std::size_t& ACount) {
    std::cerr << "mvfhir: " << OneLine(AIssue.Text()) << '\n';
    ++ACount;
}

// The exit status once the output is written: 1 when a read left anything
// out (AIssues, or ANothing saying why nothing came) unless --lenient, and
// then a summary of what was left out.
int LeftOut(const Options& options, std::size_t AIssues, const std::string& AWhat, const std::string& ANothing = "",
            const std::string& AHint = "") {
    if (!ANothing.empty()) {
        std::cerr << "mvfhir: " << OneLine(ANothing) << '\n';
        return 1;
    }
    if (AIssues == 0) return 0;
    if (options.lenient) {
        std::cerr << "mvfhir: " << AIssues << (AIssues == 1 ? " read issue: " : " read issues: ") << AWhat
                  << " (--lenient)\n";
        return 0;
    }
    std::cerr << "mvfhir: " << LeftOutMessage(AIssues, AWhat) << AHint << '\n';
    return 1;
}

// NDJSON in, a collection Bundle (JSON or XML) or NDJSON out, one resource at a time.
int ConvertFromNdjson(const Options& options, mv::TMVFHIRFormat ATo, bool AToNdjson) {
    InputStream input(options.arguments[0]);
    std::size_t issues = 0;
    mv::NdjsonReader reader(input.Stream(), input.Name(),
                            {.Release = options.fhirVersion,
                             .Mode = options.strict ? mv::frmStrict : mv::frmLenient,
                             .OnIssue = [&](const mv::NdjsonIssue& AIssue) { PrintIssue(AIssue, issues); }});
    mv::NdjsonWriter lines(std::cout);
    if (!AToNdjson)
        std::cout << (ATo == mv::ffmtXML ? "<Bundle xmlns=\"http://hl7.org/fhir\"><type value=\"collection\"/>"
                                         : "{\"resourceType\" : \"Bundle\", \"type\" : \"collection\", \"entry\" : [");
    bool first = true;
    std::int64_t resources = 0;
    while (auto resource = reader.Next()) {
        if (AToNdjson) lines.Write(*resource);
        else if (ATo == mv::ffmtXML) std::cout << "<entry><resource>" << resource->AsXML() << "</resource></entry>";
        else std::cout << (first ? "" : ",") << "{\"resource\" : " << resource->AsJSON() << "}";
        first = false;
        ++resources;
    }
    if (!AToNdjson) std::cout << (ATo == mv::ffmtXML ? "</Bundle>" : "]}") << '\n';
    return LeftOut(options, issues, "the output leaves out what could not be read",
                   resources == 0 && reader.Lines() > 0 && issues == 0 ? input.Name() + " holds text but no resource"
                                                                      : "");
}

// A JSON Bundle in, its entries' resources out as NDJSON, one at a time.
int ConvertBundleToNdjson(const Options& options) {
    InputStream input(options.arguments[0]);
    std::size_t issues = 0;
    mv::BundleStreamReader reader(input.Stream(), input.Name(),
                                  {.Release = options.fhirVersion,
                                   .Mode = options.strict ? mv::frmStrict : mv::frmLenient,
                                   .OnIssue = [&](const mv::TMVFHIRReadIssue& AIssue) { PrintIssue(AIssue, issues); }});
    mv::NdjsonWriter lines(std::cout);
    mv::StreamedEntry entry;
    std::size_t empty = 0;
    while (reader.Next(entry)) {
        if (entry.Resource) lines.Write(*entry.Resource);
        else {
            std::cerr << "mvfhir: Bundle.entry[" << entry.TextIndex << "] holds no resource and is left out\n";
            ++empty;
        }
    }
    return LeftOut(options, issues + empty, "the output leaves out what could not be read");
}

// A whole resource as NDJSON: a Bundle's entries' resources, else the resource.
// The count of entries left out.
std::size_t WholeToNdjson(const mv::TMVFHIRObject& AResource) {
    mv::NdjsonWriter lines(std::cout);
    if (AResource.TypeName() != "Bundle") {
        lines.Write(AResource);
        return 0;
    }
    std::size_t empty = 0;
    for (int i = 1; i <= AResource.GetArrayLen("entry"); ++i) {
        const mv::TMVValue* resource = AResource.GetValue("entry(" + std::to_string(i) + ")/resource");
        if (auto* typed = dynamic_cast<const mv::TMVFHIRObject*>(resource); typed && !resource->IsNull()) {
            lines.Write(*typed);
        } else {
            std::cerr << "mvfhir: Bundle.entry[" << i - 1 << "] holds no resource and is left out\n";
            ++empty;
        }
    }
    return empty;
}

// Whether a file's text starts as XML (its first 4 KiB looked at).
bool FileLooksLikeXML(const std::string& APath) {
    std::ifstream file(APath, std::ios::binary);
    std::string start(4096, '\0');
    file.read(start.data(), static_cast<std::streamsize>(start.size()));
    start.resize(static_cast<std::size_t>(file.gcount()));
    return DetectFormat(start) == mv::ffmtXML;
}

int Convert(const Options& options) {
    if (options.arguments.size() != 1) throw UsageError("convert needs one FILE or -");
    const std::string& path = options.arguments[0];
    const bool toNdjson = mv::SameText(options.to, "ndjson");
    const bool fromNdjson = options.from.empty() ? EndsWithNdjson(path) : mv::SameText(options.from, "ndjson");
    const mv::TMVFHIRFormat to = options.to.empty() || toNdjson ? mv::ffmtJSON : FormatNamed(options.to);
    if ((toNdjson || fromNdjson) && options.pretty) throw UsageError("--pretty does not apply to NDJSON conversions");
    if (fromNdjson) return ConvertFromNdjson(options, to, toNdjson);
    // A JSON Bundle to NDJSON is streamed; XML is read whole.
    const bool xml = options.from.empty() ? path != "-" && FileLooksLikeXML(path) : FormatNamed(options.from) == mv::ffmtXML;
    if (toNdjson && !xml) return ConvertBundleToNdjson(options);
    const std::string text = ReadInput(path);
    const mv::TMVFHIRFormat from = options.from.empty() ? DetectFormat(text) : FormatNamed(options.from);
    mv::TMVFHIRReadLog log(options.strict ? mv::frmStrict : mv::frmLenient);
    auto resource = mv::GlobalFHIRLibrary()->CreateResource("", options.fhirVersion, "", text, from, &log);
    PrintReadIssues(log);
    std::size_t leftOut = log.Issues().size();
    if (toNdjson) {
        leftOut += WholeToNdjson(*resource);
    } else {
        std::string out = to == mv::ffmtJSON ? resource->AsJSON() : resource->AsXML();
        std::cout << (options.pretty && to == mv::ffmtJSON ? PrettyJSON(out) : out) << '\n';
    }
    const std::string hint = leftOut && !options.lenient ? OtherReleaseHint(text, from, options.fhirVersion) : "";
    return LeftOut(options, leftOut, "the output leaves out what could not be read", "", hint);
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
    if (options.command == "login") return Login(options);
    if (options.command == "keygen") return Keygen(options);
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
