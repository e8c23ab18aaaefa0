// The command line's server commands.
#include "mvfhir_interact.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <map>

#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhir_r4.h"
#include "mvfhir/mvFhir_stu3.h"

namespace mvcli {

namespace {

struct Session {
    const Options& options;
    mv::TMVHttp http;
    mv::TmvFHIRClient client;
    // What goes to standard output when the command succeeds.
    std::string out;
};

using Command = std::function<void(Session&, const std::vector<std::string>&)>;

void NeedArguments(const std::vector<std::string>& AArguments, std::size_t ACount, const char* AForm) {
    if (AArguments.size() != ACount) throw UsageError(std::string("needs ") + AForm);
}

// "TYPE/ID" (or "TYPE/ID/VERSION" for ASteps 3) split.
std::vector<std::string> Reference(const std::string& AText, std::size_t ASteps, const char* AForm) {
    std::vector<std::string> steps = mv::SplitText(AText, "/");
    if (steps.size() != ASteps) throw UsageError(std::string("needs ") + AForm);
    return steps;
}

// "a=b&c=d" as parameter lines.
mv::TStringArray QueryLines(const std::string& AQuery) {
    mv::TStringArray lines;
    for (const std::string& part : mv::SplitText(AQuery, "&"))
        if (!part.empty()) lines.push_back(part);
    return lines;
}

void Keep(Session& ASession, const mv::TMVFHIRObject* AResource) {
    if (AResource) ASession.out = ResourceText(*AResource, ASession.options);
}

void Create(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 1, "FILE");
    auto resource = ResourceFromFile(a[0], s.options.fhirVersion);
    const std::string id = s.options.ifNoneExist.empty()
                               ? s.client.CreateResource(*resource)
                               : s.client.CreateResource(*resource, QueryLines(s.options.ifNoneExist));
    if (!id.empty()) s.out = resource->TypeName() + "/" + id;
}

void Read(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 1, "TYPE/ID");
    auto steps = Reference(a[0], 2, "TYPE/ID");
    Keep(s, s.client.ReadResource(steps[0], steps[1]).get());
}

void VRead(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 1, "TYPE/ID/VERSION");
    auto steps = Reference(a[0], 3, "TYPE/ID/VERSION");
    Keep(s, s.client.ReadResourceV(steps[0], steps[1], steps[2]).get());
}

void Update(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 1, "FILE");
    auto resource = ResourceFromFile(a[0], s.options.fhirVersion);
    if (s.options.ifMatch.empty()) {
        s.client.UpdateResource(*resource);
        return;
    }
    resource->SetString("meta/versionId/value", s.options.ifMatch);
    s.client.UpdateResourceIfMatch(*resource);
}

void Delete(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 1, "TYPE/ID");
    auto steps = Reference(a[0], 2, "TYPE/ID");
    s.client.DeleteResource(steps[0], steps[1]);
}

void Patch(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 2, "TYPE/ID FILE");
    auto steps = Reference(a[0], 2, "TYPE/ID");
    s.client.PatchResource(steps[0], steps[1], ReadInput(a[1]), s.options.ifMatch);
}

// Every page's resources: one per line (--ndjson) or one searchset Bundle.
// Past the page limit the client raises: a failure, never a part.
void SearchAll(Session& s, const std::string& AType, const mv::TStringArray& AParams) {
    if (!s.options.ndjson) return Keep(s, s.client.SearchAllBundle(AType, AParams, 1000).get());
    for (const auto& resource : s.client.SearchAll(AType, AParams, 1000))
        s.out += (s.out.empty() ? "" : "\n") + resource->AsJSON();
}

void Search(Session& s, const std::vector<std::string>& a) {
    if (a.empty()) throw UsageError("needs a TYPE");
    const mv::TStringArray params(a.begin() + 1, a.end());
    if (s.options.ndjson && !s.options.all) throw UsageError("--ndjson goes with --all");
    if (s.options.ndjson && s.options.xml) throw UsageError("--ndjson writes JSON; leave out --xml");
    if (s.options.all) return SearchAll(s, a[0], params);
    Keep(s, s.client.Search(a[0], params).get());
}

void History(Session& s, const std::vector<std::string>& a) {
    std::string type, id, since;
    int count = 0;
    for (const std::string& arg : a) {
        if (arg.starts_with("_since=")) since = arg.substr(7);
        else if (arg.starts_with("_count=")) count = std::stoi(arg.substr(7));
        else if (type.empty()) {
            auto steps = mv::SplitText(arg, "/");
            if (steps.size() > 2) throw UsageError("needs [TYPE[/ID]]");
            type = steps[0];
            id = steps.size() == 2 ? steps[1] : "";
        } else throw UsageError("unexpected argument \"" + arg + "\"");
    }
    Keep(s, s.client.History(type, id, since, count).get());
}

void Capabilities(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 0, "no arguments");
    if (s.client.Version() == mv::fverR4)
        Keep(s, s.client.CapabilitiesR4().get());
    else
        Keep(s, s.client.Capabilities().get());
}

void Transaction(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 1, "FILE");
    Keep(s, s.client.Transaction(*ResourceFromFile(a[0], s.options.fhirVersion)).get());
}

void Batch(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 1, "FILE");
    Keep(s, s.client.Batch(*ResourceFromFile(a[0], s.options.fhirVersion)).get());
}

// "Patient" or "Patient/1": letters, then an optional id.
bool LooksLikeTarget(const std::string& AText) {
    const std::string type = AText.substr(0, AText.find('/'));
    return !type.empty() && std::isupper(static_cast<unsigned char>(type[0])) &&
           std::all_of(type.begin(), type.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

void Operation(Session& s, const std::vector<std::string>& a) {
    if (a.empty()) throw UsageError("needs a NAME");
    std::string type, id, file;
    mv::TStringArray query;
    for (std::size_t i = 1; i < a.size(); ++i) {
        if (a[i].find('=') != std::string::npos) query.push_back(a[i]);
        else if (i == 1 && LooksLikeTarget(a[i])) {
            auto steps = mv::SplitText(a[i], "/");
            type = steps[0];
            id = steps.size() > 1 ? steps[1] : "";
        } else if (file.empty()) file = a[i];
        else throw UsageError("unexpected argument \"" + a[i] + "\"");
    }
    if (file.empty()) return Keep(s, s.client.Operation(a[0], type, id, query).get());
    if (!query.empty()) throw UsageError("parameters go into the FILE when one is sent");
    Keep(s, s.client.Operation(a[0], type, id, *ResourceFromFile(file, s.options.fhirVersion)).get());
}

const std::map<std::string, Command>& Commands() {
    static const std::map<std::string, Command> commands = {
        {"create", Create},   {"read", Read},         {"vread", VRead},
        {"update", Update},   {"delete", Delete},     {"patch", Patch},
        {"search", Search},   {"history", History},   {"capabilities", Capabilities},
        {"transaction", Transaction}, {"batch", Batch}, {"operation", Operation}};
    return commands;
}

// The issues of an OperationOutcome of either release, one line each.
template <class TOutcome>
void PrintIssues(TOutcome* AOutcome) {
    if (!AOutcome) return;
    for (int i = 0; i < AOutcome->issue().Count(); ++i) {
        const auto* issue = AOutcome->issue().GetItem(i);
        std::cerr << "mvfhir: outcome: " << issue->severity() << " " << issue->code();
        if (!issue->diagnostics().empty()) std::cerr << ": " << issue->diagnostics();
        std::cerr << '\n';
    }
}

// The issues of the server's OperationOutcome.
void PrintOutcome(const mv::TmvFHIRClient& AClient) {
    if (AClient.Version() == mv::fverR4)
        PrintIssues(AClient.LastOperationOutcomeR4());
    else
        PrintIssues(AClient.LastOperationOutcome());
}

// The last answer's status line and headers, secrets shown as ***.
void PrintExchange(const mv::TMVHttp& AHttp) {
    std::cerr << "< " << AHttp.ResponseText() << '\n';
    for (const auto& [name, value] : AHttp.ResponseHeaders())
        std::cerr << "< " << name << ": " << mv::TMVHttp::ShownHeaderValue(name, value) << '\n';
}

void Configure(Session& s) {
    const Options& o = s.options;
    s.client.set_URL(o.server);
    s.client.set_IndyHttp(&s.http);
    s.client.set_EncodingFormat(o.xml ? mv::ffmtXML : mv::ffmtJSON);
    s.client.set_UseFormatParam(o.formatParam);
    s.client.set_Version(o.fhirVersion);
    for (const std::string& header : o.headers) s.client.AddHeader(header);
    if (!o.bearerTokenFile.empty()) {
        std::string token = ReadInput(o.bearerTokenFile);
        token.erase(token.find_last_not_of(" \t\r\n") + 1);
        s.client.set_BearerToken(token);
    }
}

}  // namespace

bool IsServerCommand(const std::string& ACommand) { return Commands().count(ACommand) > 0; }

int Interact(const Options& AOptions) {
    if (AOptions.server.empty()) throw UsageError(AOptions.command + " needs --server URL or MVFHIR_SERVER");
    Session session{AOptions, {}, {}, {}};
    Configure(session);
    try {
        Commands().at(AOptions.command)(session, AOptions.arguments);
    } catch (const UsageError& e) {
        throw UsageError(AOptions.command + " " + e.what());
    }
    if (AOptions.verbose) PrintExchange(session.http);
    if (!session.client.IsSuccessResponse()) {
        std::cerr << "mvfhir: the server answered " << session.client.LastResponseCode() << ": "
                  << session.client.LastResponseText() << '\n';
        PrintOutcome(session.client);
        return 1;
    }
    if (!session.out.empty()) std::cout << session.out << '\n';
    return 0;
}

}  // namespace mvcli
