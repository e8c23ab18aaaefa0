// The command line's server commands.
#include "mvfhir_interact.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>

#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhirBulkExport.h"
#include "mvfhir/mvFhirNdjson.h"
#include "mvfhir/mvFhir_r4.h"
#include "mvfhir/mvFhir_stu3.h"
#include "mvfhir_smart.h"
#include "mvfhir_upload.h"

namespace mvcli {

namespace {

// One command's whole run. Interact builds it, Configure sets up the client, and the command
// function fills out, note and failed, which Interact prints and turns into the exit status.
// Configure gives the client the address of http, so a Session must stay where it was built: a
// copy's client would still point at the first one's http.
struct Session {
    // The release becomes the server's when --fhir-version names none.
    Options options;
    // Owned here rather than by the client, so that AnswerLine, NewVersionURL and PrintExchange
    // can read the last answer's status line and headers from it.
    mv::TMVHttp http;
    // Declared after http because members are destroyed in reverse order: the client goes first,
    // while the http object it points to still exists.
    mv::TmvFHIRClient client;
    // The --smart-client-id login, shared by the client and an export.
    std::shared_ptr<mv::SmartBackendAuth> auth;
    // What goes to standard output, and to standard error, when the command succeeds.
    std::string out;
    std::string note;
    bool releaseSettled = false;
    // The command printed its own errors and fails (exit 1) after its output.
    bool failed = false;
};

using Command = std::function<void(Session&, const std::vector<std::string>&)>;

// The count must match exactly, which is what lets the commands index their arguments afterwards
// without further checks. The message starts with a verb because Interact puts the command's name
// before it: "read" and "needs TYPE/ID" become "read needs TYPE/ID".
void NeedArguments(const std::vector<std::string>& AArguments, std::size_t ACount, const char* AForm) {
    if (AArguments.size() != ACount) throw UsageError(std::string("needs ") + AForm);
}

// A resource type's name as FHIR spells them: a capital letter, then letters.
void CheckType(const std::string& AType) {
    // Tests the spelling only, not whether FHIR has such a type: "Patient" and "Foo" pass,
    // "patient" and "Patient1" do not. The empty test must come first, since the next one looks at
    // the first character. The casts matter because the character functions are undefined for
    // negative char values, which UTF-8 bytes can be.
    if (AType.empty() || !std::isupper(static_cast<unsigned char>(AType[0])) ||
        !std::all_of(AType.begin(), AType.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
        throw UsageError("needs a resource type (as Patient), not \"" + OneLine(AType) + "\"");
}

// An id or version as FHIR allows them: 1 to 64 letters, digits, '-' and '.'.
void CheckId(const std::string& AId, const char* AWhat) {
    // A slash, a question mark or an underscore is refused, so "obs_1" is a usage error here
    // instead of a request the server would have to turn down.
    if (AId.empty() || AId.size() > 64 || !std::all_of(AId.begin(), AId.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
        }))
        throw UsageError(std::string("\"") + OneLine(AId) + "\" is not " + AWhat +
                         " (1 to 64 letters, digits, '-' and '.')");
}

// "TYPE/ID" (or "TYPE/ID/VERSION" for ASteps 3) split, each step checked.
std::vector<std::string> Reference(const std::string& AText, std::size_t ASteps, const char* AForm) {
    std::vector<std::string> steps = mv::SplitText(AText, "/");
    // The count is compared before any step is indexed; ASteps must be 2 or 3. "Patient/1/2"
    // splits into three steps, so it is refused for TYPE/ID and accepted for TYPE/ID/VERSION.
    if (steps.size() != ASteps) throw UsageError(std::string("needs ") + AForm);
    CheckType(steps[0]);
    CheckId(steps[1], "an id");
    if (ASteps == 3) CheckId(steps[2], "a version");
    return steps;
}

// Search parameters that take a whole number, checked before anything is sent.
void CheckSearchParams(const mv::TStringArray& AParams) {
    for (const std::string& param : AParams) {
        // The first "=" splits name from value, so a value may hold more of them. "_count=10" has
        // it at position 6, giving the name "_count" and the value "10". An empty name ("=x") is
        // refused, an empty value ("name=") is let through.
        const std::size_t equals = param.find('=');
        if (equals == std::string::npos || equals == 0)
            throw UsageError("takes name=value parameters, not \"" + OneLine(param) + "\"");
        const std::string name = param.substr(0, equals);
        // Called for its error alone, the number is dropped: "_count=0" and "_count=ten" stop the
        // command, while a good value is sent on as it was typed.
        if (name == "_count") PositiveNumber(name, param.substr(equals + 1));
    }
}

// "a=b&c=d" as parameter lines.
mv::TStringArray QueryLines(const std::string& AQuery) {
    mv::TStringArray lines;
    // Empty parts are skipped, so "a=b&&c=d&" gives the two lines "a=b" and "c=d". Nothing is
    // decoded or checked for an "=" here.
    for (const std::string& part : mv::SplitText(AQuery, "&"))
        if (!part.empty()) lines.push_back(part);
    return lines;
}

// Turns the resource into text at once, so the caller may free it straight after. A null resource
// leaves the output as it was; whether the command succeeded is decided later by Interact from the
// answer's status.
void Keep(Session& ASession, const mv::TMVFHIRObject* AResource) {
    if (AResource) ASession.out = ResourceText(*AResource, ASession.options);
}

// Status, reason and media type of an error answer, then (without an
// OperationOutcome to show) the body's first 200 bytes, all on one line.
std::string AnswerLine(const Session& s) {
    std::string line = "the server answered " + std::to_string(s.client.LastResponseCode());
    // "HTTP/1.1 404 Not Found": the reason after the status.
    const std::vector<std::string> status = mv::SplitText(s.http.ResponseText(), " ");
    // Splitting at blanks puts the protocol at 0 and the status at 1, so the reason starts at 2
    // and may be several words. A status line without a reason adds nothing.
    for (std::size_t i = 2; i < status.size(); ++i) line += " " + status[i];
    std::string mediaType = s.http.ResponseHeader("Content-Type");
    // Cuts at the parameters or at trailing blanks, whichever comes first: "application/fhir+json;
    // charset=utf-8" is cut at position 21. Without a ";" the first term is npos, but the second
    // never exceeds the length, so erase stays in range. For an empty value npos + 1 wraps to 0.
    mediaType.erase(std::min(mediaType.find(';'), mediaType.find_last_not_of(' ') + 1));
    line += " (" + (mediaType.empty() ? std::string("no media type") : mediaType) + ")";
    const bool outcome = s.client.Version() == mv::fverR4 ? s.client.LastOperationOutcomeR4() != nullptr
                                                          : s.client.LastOperationOutcome() != nullptr;
    // Without a body the client keeps the status line as the text.
    const std::string& body = s.client.LastResponseText();
    // With an outcome the body is left out, because PrintOutcome shows its issues. A body equal to
    // the status line would only repeat what the line already says.
    if (outcome || body.empty() || body == s.http.ResponseText()) return OneLine(line);
    // A byte of the form 10xxxxxx at the cut continues a character, so the cut moves back to that
    // character's first byte. With a three-byte character at bytes 199 to 201, end goes from 200
    // to 199 and the whole character is dropped. A body of 200 bytes or fewer is taken whole and
    // the loop does not run.
    std::size_t end = std::min<std::size_t>(body.size(), 200);  // not inside a UTF-8 sequence
    while (end < body.size() && end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
    std::string start = OneLine(body.substr(0, end));
    // OneLine turns each line break into a blank, so an indented body would show long runs of
    // them; every run is cut down to one.
    start.erase(std::unique(start.begin(), start.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
                start.end());
    return OneLine(line) + ": " + start;
}

// Learns the server's release before the first exchange of a command (its
// arguments checked): the release --fhir-version names must be the
// server's; without it the server's is taken. Then loads its definitions.
mv::TmvFHIRClient& Ready(Session& s) {
    // Makes repeated calls cheap: commands call this wherever they need the client, and the
    // release is asked for and the definitions loaded once. The flag is set as the last step, so a
    // failure part way does not count as settled.
    if (s.releaseSettled) return s.client;
    const mv::TMVFHIRVersion server = s.client.ServerVersion();
    if (server == mv::fverUnknown)
        throw mv::EMVError("GET metadata, to learn the server's FHIR release: " + AnswerLine(s));
    // The choice goes into the options, not just the client, because reading files, export and
    // upload take the release from there.
    if (!s.options.fhirVersionGiven) s.options.fhirVersion = server;
    s.client.set_Version(s.options.fhirVersion);
    try {
        s.client.CheckServerVersion();
    } catch (const mv::EMVError& e) {
        throw mv::EMVError(std::string(e.what()) +
                           " (--fhir-version names the client's; without it the server's is taken)");
    }
    // Must come after the release is fixed, as each release has its own definitions, and before a
    // FILE's text is turned into a resource.
    LoadDefinitions(s.options.library, s.options.fhirVersion);
    s.releaseSettled = true;
    return s.client;
}

// A resource of the server's release from a file (or "-").
std::unique_ptr<mv::TMVFHIRObject> ResourceFromFile(Session& s, const std::string& APath) {
    // The input is read before the server is contacted, but it is parsed after Ready, which fixes
    // the release the text is read as. Commands that go on with s.client directly rely on this
    // call having made it ready.
    const std::string text = ReadInput(APath);
    Ready(s);
    return ResourceFromText(text, s.options.fhirVersion, s.options.strict, s.options.lenient);
}

// The URL of the version a write made: the answer's Location or
// Content-Location when it names a version, else [base]Type/id/_history/v.
std::string NewVersionURL(const Session& s, const std::string& AType, const std::string& AId) {
    // A header that names no version is passed over, so a plain Location does not hide a versioned
    // Content-Location.
    for (const char* header : {"Location", "Content-Location"}) {
        const std::string url = s.http.ResponseHeader(header);
        if (url.find("/_history/") != std::string::npos) return mv::TMVHttp::MaskedURL(url);
    }
    if (s.client.LastVersionId().empty()) return {};
    // The type is appended without a slash between, so the client's URL has to end in one.
    return mv::TMVHttp::MaskedURL(s.client.URL()) + AType + "/" + AId + "/_history/" + s.client.LastVersionId();
}

// What a successful update or patch answered: the returned resource, else
// (Prefer: return=minimal) the new version's URL on standard error.
void KeepReturned(Session& s, const std::string& AType, const std::string& AId) {
    // After a failed write nothing is kept, since Interact then reports the answer's status and
    // outcome itself.
    if (!s.client.IsSuccessResponse()) return;
    if (auto resource = s.client.ReturnedResource()) return Keep(s, resource.get());
    const std::string url = NewVersionURL(s, AType, AId);
    s.note = url.empty() ? "the server named no new version" : "new version " + url;
}

void Create(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 1, "FILE");
    auto resource = ResourceFromFile(s, a[0]);
    const std::string id = s.options.ifNoneExist.empty()
                               ? s.client.CreateResource(*resource)
                               : s.client.CreateResource(*resource, QueryLines(s.options.ifNoneExist));
    // The id comes from the answer and the type from the file. Without an id nothing is printed,
    // and the exit status still follows the answer.
    if (!id.empty()) s.out = resource->TypeName() + "/" + id;
}

void Read(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 1, "TYPE/ID");
    auto steps = Reference(a[0], 2, "TYPE/ID");
    // The temporary that holds the resource lives to the end of the statement, so Keep can still
    // read it. Reference runs on the line before, so a malformed argument ends the command before
    // Ready contacts the server.
    Keep(s, Ready(s).ReadResource(steps[0], steps[1]).get());
}

void VRead(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 1, "TYPE/ID/VERSION");
    auto steps = Reference(a[0], 3, "TYPE/ID/VERSION");
    Keep(s, Ready(s).ReadResourceV(steps[0], steps[1], steps[2]).get());
}

void Update(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 1, "FILE");
    auto resource = ResourceFromFile(s, a[0]);
    if (s.options.ifMatch.empty()) {
        s.client.UpdateResource(*resource);
    } else {
        // UpdateResourceIfMatch takes no version argument, so the one from --if-match travels in
        // the resource and replaces whatever meta.versionId the file had.
        resource->SetString("meta/versionId/value", s.options.ifMatch);
        s.client.UpdateResourceIfMatch(*resource);
    }
    KeepReturned(s, resource->TypeName(), resource->GetString("id/value"));
}

void Delete(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 1, "TYPE/ID");
    auto steps = Reference(a[0], 2, "TYPE/ID");
    Ready(s).DeleteResource(steps[0], steps[1]);
}

void Patch(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 2, "TYPE/ID FILE");
    auto steps = Reference(a[0], 2, "TYPE/ID");
    // The patch goes out as the text it was read as; it is not a resource, so it is not parsed or
    // checked here.
    const std::string patch = ReadInput(a[1]);
    Ready(s).PatchResource(steps[0], steps[1], patch, s.options.ifMatch);
    KeepReturned(s, steps[0], steps[1]);
}

// Every page's resources: one per line (--ndjson) or one searchset Bundle.
// Past the page limit the client raises: a failure, never a part.
void SearchAll(Session& s, const std::string& AType, const mv::TStringArray& AParams) {
    // 1000 is the page limit in both forms. The --ndjson lines are gathered in s.out rather than
    // printed as they come, so an exception on a late page leaves standard output empty. Line
    // breaks go between resources; Interact adds the last one.
    if (!s.options.ndjson) return Keep(s, Ready(s).SearchAllBundle(AType, AParams, 1000).get());
    for (const auto& resource : Ready(s).SearchAll(AType, AParams, 1000))
        s.out += (s.out.empty() ? "" : "\n") + resource->AsJSON();
}

void Search(Session& s, const std::vector<std::string>& a) {
    if (a.empty()) throw UsageError("needs a TYPE");
    const mv::TStringArray params(a.begin() + 1, a.end());
    // All checks stand before the first call of Ready, so a wrong command line is reported without
    // any request being sent.
    if (s.options.ndjson && !s.options.all) throw UsageError("--ndjson goes with --all");
    if (s.options.ndjson && s.options.xml) throw UsageError("--ndjson writes JSON; leave out --xml");
    CheckType(a[0]);
    CheckSearchParams(params);
    if (s.options.all) return SearchAll(s, a[0], params);
    Keep(s, Ready(s).Search(a[0], params).get());
}

void History(Session& s, const std::vector<std::string>& a) {
    std::string type, id, since;
    int count = 0;
    // The arguments may come in any order, and a repeated _since or _count replaces the earlier
    // one. CheckType refuses an empty type, so a filled type also marks that the target was given
    // and a second one is an error. "Patient/1 _count=5" gives type Patient, id 1 and count 5;
    // without a target type and id stay empty.
    for (const std::string& arg : a) {
        // Both prefixes are 7 characters long. A count of 0 can only mean that none was given,
        // because PositiveNumber starts at 1.
        if (arg.starts_with("_since=")) since = arg.substr(7);
        else if (arg.starts_with("_count=")) count = PositiveNumber("_count", arg.substr(7));
        else if (type.empty()) {
            auto steps = mv::SplitText(arg, "/");
            if (steps.size() > 2) throw UsageError("needs [TYPE[/ID]]");
            type = steps[0];
            id = steps.size() == 2 ? steps[1] : "";
            CheckType(type);
            if (steps.size() == 2) CheckId(id, "an id");
        } else throw UsageError("unexpected argument \"" + arg + "\"");
    }
    Keep(s, Ready(s).History(type, id, since, count).get());
}

void Capabilities(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 0, "no arguments");
    if (Ready(s).Version() == mv::fverR4)
        Keep(s, s.client.CapabilitiesR4().get());
    else
        Keep(s, s.client.Capabilities().get());
}

void Transaction(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 1, "FILE");
    // The argument is evaluated before the call is made, so ResourceFromFile has readied the
    // client by the time the request goes out.
    Keep(s, s.client.Transaction(*ResourceFromFile(s, a[0])).get());
}

void Batch(Session& s, const std::vector<std::string>& a) {
    NeedArguments(a, 1, "FILE");
    Keep(s, s.client.Batch(*ResourceFromFile(s, a[0])).get());
}

// "Patient" or "Patient/1": letters, then an optional id.
bool LooksLikeTarget(const std::string& AText) {
    // Tells a target from a file name by its shape. "Patient" and "Patient/1" are targets;
    // "params.json" and "-" are files. A file that is itself called "Patient" can be given as
    // "./Patient", whose part before the slash is just a dot.
    const std::string type = AText.substr(0, AText.find('/'));
    return !type.empty() && std::isupper(static_cast<unsigned char>(type[0])) &&
           std::all_of(type.begin(), type.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

void Operation(Session& s, const std::vector<std::string>& a) {
    if (a.empty()) throw UsageError("needs a NAME");
    std::string type, id, file;
    mv::TStringArray query;
    for (std::size_t i = 1; i < a.size(); ++i) {
        // Any argument with an "=" counts as a parameter, wherever it stands. A target is
        // recognised only directly after the name; otherwise the first remaining argument is the
        // file, and one more is an error.
        if (a[i].find('=') != std::string::npos) query.push_back(a[i]);
        else if (i == 1 && LooksLikeTarget(a[i])) {
            auto steps = mv::SplitText(a[i], "/");
            if (steps.size() > 2) throw UsageError("needs NAME [TYPE[/ID]]");
            type = steps[0];
            id = steps.size() > 1 ? steps[1] : "";
            if (steps.size() > 1) CheckId(id, "an id");
        } else if (file.empty()) file = a[i];
        else throw UsageError("unexpected argument \"" + a[i] + "\"");
    }
    if (file.empty()) return Keep(s, Ready(s).Operation(a[0], type, id, query).get());
    // Checked before the file is read or the server contacted.
    if (!query.empty()) throw UsageError("parameters go into the FILE when one is sent");
    Keep(s, s.client.Operation(a[0], type, id, *ResourceFromFile(s, file)).get());
}

// Declared ahead because the command table names them before their definitions.
void Export(Session& s, const std::vector<std::string>& a);
void Upload(Session& s, const std::vector<std::string>& a);

// Built on the first call and then shared. Interact looks names up with at(), which throws for an
// unknown one, so a caller should ask IsServerCommand first.
const std::map<std::string, Command>& Commands() {
    static const std::map<std::string, Command> commands = {
        {"create", Create},   {"read", Read},         {"vread", VRead},
        {"update", Update},   {"delete", Delete},     {"patch", Patch},
        {"search", Search},   {"history", History},   {"capabilities", Capabilities},
        {"transaction", Transaction}, {"batch", Batch}, {"operation", Operation},
        {"export", Export}, {"upload", Upload}};
    return commands;
}

// The issues of an OperationOutcome of either release, one line each.
template <class TOutcome>
void PrintIssues(TOutcome* AOutcome) {
    // Null means the last answer brought no outcome, which is no error in itself.
    if (!AOutcome) return;
    for (int i = 0; i < AOutcome->issue().Count(); ++i) {
        const auto* issue = AOutcome->issue().GetItem(i);
        std::cerr << "mvfhir: outcome: " << issue->severity() << " " << issue->code();
        if (!issue->diagnostics().empty()) std::cerr << ": " << OneLine(issue->diagnostics());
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

// The token of a bearer token file, blanks around it dropped. An empty one
// is refused; a file others may read is warned of, as ssh does for keys.
std::string BearerToken(const std::string& APath) {
    // Standard input has no file permissions worth a warning.
    if (APath != "-") WarnIfShared(APath, "the bearer token file");
    std::string token = ReadInput(APath);
    // On a text of blanks alone npos + 1 wraps to 0, so everything is erased and the check below
    // refuses it. The line break that editors leave at a file's end is dropped here too.
    token.erase(token.find_last_not_of(" \t\r\n") + 1);
    token.erase(0, token.find_first_not_of(" \t\r\n"));
    if (token.empty()) throw mv::EMVError("the bearer token file " + APath + " holds no token");
    return token;
}


// One progress line on standard error: the status, X-Progress, files and bytes.
void PrintProgress(const mv::BulkExportProgress& AProgress) {
    std::cerr << "mvfhir: export: ";
    // A status of 0 stands for the download phase, where there is no poll answer to show. The
    // other parts are left out while they are zero or empty.
    if (AProgress.Status) std::cerr << "status " << AProgress.Status;
    else std::cerr << "downloading";
    if (!AProgress.Progress.empty()) std::cerr << " (" << OneLine(AProgress.Progress) << ")";
    if (AProgress.FilesTotal) std::cerr << ", files " << AProgress.FilesDone << "/" << AProgress.FilesTotal;
    if (AProgress.Bytes) std::cerr << ", " << AProgress.Bytes << " bytes";
    std::cerr << '\n';
}

// The error files' issues on standard error; whether any is an error.
bool PrintErrorFiles(const std::vector<mv::BulkExportDownload>& ADownloads, const mv::BulkExportManifest& AManifest,
                     mv::TMVFHIRVersion ARelease) {
    bool errors = false;
    for (const auto& download : ADownloads) {
        // The downloads hold every kind of file, so those of errors are picked out by finding
        // their URL in the manifest's error list.
        if (std::find_if(AManifest.Error.begin(), AManifest.Error.end(), [&](const mv::BulkExportFile& AFile) {
                return AFile.URL == download.File.URL;
            }) == AManifest.Error.end())
            continue;
        mv::NdjsonReader reader(download.Path.string(), {ARelease});
        while (auto outcome = reader.Next()) {
            // These paths count from 1, "issue(1)" being the first, unlike GetItem in PrintIssues,
            // which counts from 0.
            for (int i = 1; i <= outcome->GetArrayLen("issue"); ++i) {
                const std::string issue = "issue(" + std::to_string(i) + ")";
                const std::string severity = outcome->GetString(issue + "/severity/value");
                // Warnings and information are printed but do not make the export fail; neither do
                // the read issues printed after the loop.
                errors = errors || severity == "error" || severity == "fatal";
                std::cerr << "mvfhir: export: " << download.Path.filename().string() << ": " << severity << ": "
                          << OneLine(outcome->GetString(issue + "/diagnostics/value")) << '\n';
            }
        }
        for (const auto& problem : reader.Issues()) std::cerr << "mvfhir: " << OneLine(problem.Text()) << '\n';
    }
    return errors;
}

// Set by SIGINT or SIGTERM during an export: the export stops, removes its
// files and cancels the job.
std::atomic<bool> exportInterrupted{false};

// Does nothing but set the flag, since a signal may arrive in the middle of any call and printing
// or allocating is not allowed in a handler. The exporter gets the flag's address as its
// CancelFlag and does the stopping itself.
extern "C" void OnExportSignal(int) { exportInterrupted = true; }

// SIGINT and SIGTERM set exportInterrupted while it lives (a second signal
// has its usual effect); the handlers before are restored after.
class InterruptWatch {
public:
    InterruptWatch() {
        struct sigaction action {};
        action.sa_handler = OnExportSignal;
        sigemptyset(&action.sa_mask);
        // Puts the default action back as soon as the handler is entered, for each signal on its
        // own: a second Ctrl-C ends the program at once, while a first SIGTERM after a Ctrl-C
        // still just sets the flag.
        action.sa_flags = SA_RESETHAND;
        sigaction(SIGINT, &action, &FInt);
        sigaction(SIGTERM, &action, &FTerm);
    }
    ~InterruptWatch() {
        sigaction(SIGINT, &FInt, nullptr);
        sigaction(SIGTERM, &FTerm, nullptr);
    }
    // A copy would restore the earlier handlers a second time, possibly while the first object
    // should still be watching.
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    struct sigaction FInt {};
    struct sigaction FTerm {};
};

// AText (an option's value, for AName) as a whole number from 1, as large as
// 64 bits hold; a usage error naming the option otherwise.
std::uint64_t LargeNumber(const std::string& AName, const std::string& AText) {
    std::uint64_t value = 0;
    // from_chars skips no blanks and takes no sign here, and it stops at the first character that
    // is not a digit, hence the test that it reached the end. "12k" fails that test,
    // "18446744073709551616" is one past the largest value and fails with an error, and "0" is
    // refused on its own.
    const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
    if (AText.empty() || error != std::errc() || end != AText.data() + AText.size() || value == 0)
        throw UsageError(AName + " needs a whole number from 1, not \"" + OneLine(AText) + "\"");
    return value;
}

// What came, on standard error: the files and resources, the deleted
// resources' Bundles and their entries, the error files, and the read
// issues (the first of each file).
void PrintSummary(const std::vector<mv::BulkExportDownload>& ADownloads, const mv::BulkExportManifest& AManifest,
                  mv::TMVFHIRVersion ARelease) {
    auto listed = [](const std::vector<mv::BulkExportFile>& AFiles, const mv::BulkExportDownload& ADownload) {
        return std::any_of(AFiles.begin(), AFiles.end(),
                           [&](const mv::BulkExportFile& AFile) { return AFile.URL == ADownload.File.URL; });
    };
    std::int64_t resources = 0;
    std::int64_t bundles = 0;
    std::int64_t deletions = 0;
    int outputs = 0;
    int deletedFiles = 0;
    int errorFiles = 0;
    for (const auto& download : ADownloads) {
        // The deleted list is asked first, so a URL found in both lists counts as deleted. What
        // neither list names is an ordinary output file.
        if (listed(AManifest.Deleted, download)) {
            ++deletedFiles;
            bundles += download.Lines;
            // Each line of such a file is a Bundle, so the line count gives the Bundles; the file
            // is read again to add up their entries. Two Bundles with 3 and 4 entries count as 7
            // deleted resources.
            mv::NdjsonReader reader(download.Path.string(), {ARelease});
            while (auto bundle = reader.Next()) deletions += bundle->GetArrayLen("entry");
        } else if (listed(AManifest.Error, download)) {
            ++errorFiles;
        } else {
            ++outputs;
            resources += download.Lines;
        }
        for (const auto& issue : download.Issues)
            std::cerr << "mvfhir: export: " << OneLine(issue.Text()) << '\n';
        // IssueCount is the total and Issues the ones kept. With 12 found and 5 kept, five lines
        // are printed and then "7 more read issues".
        if (download.IssueCount > static_cast<std::int64_t>(download.Issues.size()))
            std::cerr << "mvfhir: export: " << download.Path.filename().string() << ": "
                      << download.IssueCount - static_cast<std::int64_t>(download.Issues.size())
                      << " more read issues\n";
    }
    std::cerr << "mvfhir: export: " << resources << " resources in " << outputs << " files; deleted: " << deletions
              << " resources (" << bundles << " Bundles in " << deletedFiles << " files); error files: " << errorFiles
              << '\n';
}

void Export(Session& s, const std::vector<std::string>& a) {
    // A reference, not a copy, so the release that Ready writes into the session's options is seen
    // through it as well.
    const Options& o = s.options;
    if (!a.empty()) throw UsageError("takes options only (--out DIR ...), not \"" + a[0] + "\"");
    if (o.out.empty()) throw UsageError("needs --out DIR");
    if (o.patient && !o.group.empty()) throw UsageError("takes --patient or --group, not both");
    mv::BulkExportRequest request;
    request.Level = o.patient ? mv::BulkExportLevel::Patient
                    : o.group.empty() ? mv::BulkExportLevel::System
                                      : mv::BulkExportLevel::Group;
    request.GroupId = o.group;
    if (!o.types.empty()) request.Types = mv::SplitText(o.types, ",");
    request.Since = o.since;
    Ready(s);  // the release, for the error files' outcomes
    mv::BulkExportOptions options;
    // The exporter is built from the server's URL and these options, not from s.client, so the
    // token, headers and CA bundle given to the client in Configure have to be given again here.
    if (!o.bearerTokenFile.empty()) options.AccessToken = BearerToken(o.bearerTokenFile);
    options.TokenSource = s.auth;
    for (const std::string& header : o.headers) options.Headers.push_back(mv::TMVHttp::ParseHeaderLine(header));
    const std::string caBundle = CABundle(o);
    // The path is captured by value, so the function stays usable however long the exporter keeps
    // it.
    options.ConfigureHttp = [caBundle](mv::TMVHttp& AHttp) { AHttp.set_CABundle(caBundle); };
    options.OnProgress = PrintProgress;
    if (!o.pollMax.empty()) options.MaxPollInterval = std::chrono::seconds(PositiveNumber("--poll-max", o.pollMax));
    if (!o.maxWait.empty()) options.MaxWait = std::chrono::seconds(PositiveNumber("--max-wait", o.maxWait));
    if (!o.maxDownloadTime.empty())
        options.MaxDownloadTime = std::chrono::seconds(PositiveNumber("--max-download-time", o.maxDownloadTime));
    if (!o.maxFileBytes.empty()) options.MaxFileBytes = LargeNumber("--max-file-bytes", o.maxFileBytes);
    if (!o.maxTotalBytes.empty()) options.MaxTotalBytes = LargeNumber("--max-total-bytes", o.maxTotalBytes);
    if (!o.maxFiles.empty()) options.MaxFiles = PositiveNumber("--max-files", o.maxFiles);
    options.Release = s.options.fhirVersion;
    options.ReadMode = o.strict ? mv::frmStrict : mv::frmLenient;
    options.CancelFlag = &exportInterrupted;
    mv::BulkExportClient exporter(o.server, options);
    mv::BulkExportManifest manifest;
    std::vector<mv::BulkExportDownload> downloads;
    {
        // The block limits the watch to the export itself: before it and during the summary Ctrl-C
        // has its earlier effect.
        InterruptWatch watch;
        try {
            downloads = exporter.Export(request, o.out, &manifest);
        } catch (const mv::BulkExportCancelled& e) {
            std::cerr << "mvfhir: export: " << OneLine(e.what()) << '\n';
            std::cerr.flush();
            // 130 is 128 plus 2, the number of SIGINT; a stop by SIGTERM gives the same status.
            // exit does not unwind the stack, so neither the watch nor the session is destroyed
            // first.
            std::exit(130);  // as a shell reports a command stopped by Ctrl-C
        }
    }
    // The manifest goes to standard output while the summary and issues go to standard error, so
    // the output can be piped on by itself.
    s.out = manifest.Text;
    PrintSummary(downloads, manifest, s.options.fhirVersion);
    s.failed = PrintErrorFiles(downloads, manifest, s.options.fhirVersion);
}

// The most requests upload keeps in flight.
constexpr int kMostParallel = 64;

void Upload(Session& s, const std::vector<std::string>& a) {
    const Options& o = s.options;
    if (a.empty()) throw UsageError("needs FILE|DIR ...");
    UploadSettings settings;
    // PositiveNumber sets the lower end and the next check the upper one, so 0 and 65 are both
    // usage errors.
    settings.parallel = o.parallel.empty() ? 8 : PositiveNumber("--parallel", o.parallel);
    if (settings.parallel > kMostParallel)
        throw UsageError("--parallel takes 1 to " + std::to_string(kMostParallel));
    settings.update = o.update;
    settings.strict = o.strict;
    settings.lenient = o.lenient;
    settings.report = o.report;
    Ready(s);
    // What the server allows: ids given by clients, transactions.
    if (s.options.fhirVersion == mv::fverR4) {
        if (auto statement = s.client.CapabilitiesR4()) settings.capabilities = UploadCapabilitiesOf(*statement);
    } else if (auto statement = s.client.Capabilities()) {
        settings.capabilities = UploadCapabilitiesOf(*statement);
    }
    // Looks at the CapabilityStatement request just made, so it must stay after it and before any
    // other use of the client. A null statement alone leaves settings.capabilities as it was.
    if (!s.client.IsSuccessResponse())
        throw mv::EMVError("GET metadata, to learn what the server allows an upload: " + AnswerLine(s));
    settings.server = o.server;
    settings.client.release = s.options.fhirVersion;
    settings.client.format = o.xml ? mv::ffmtXML : mv::ffmtJSON;
    settings.client.caFile = CABundle(o);
    // The SMART login goes before the token file; with both given, the file is not used for the
    // upload's clients.
    if (s.auth) settings.client.tokenSource = s.auth;
    else if (!o.bearerTokenFile.empty()) settings.client.bearerToken = BearerToken(o.bearerTokenFile);
    // Carries over what settings.client is not given here: the format parameter, the extra headers
    // and strict reading. The options are captured by reference, which holds because the session
    // outlives the upload call below.
    settings.configure = [&o](mv::FhirClient& AClient) {
        mv::TmvFHIRClient& lower = AClient.Lower();
        lower.set_UseFormatParam(o.formatParam);
        for (const std::string& header : o.headers) lower.AddHeader(header);
        if (o.strict) lower.set_ReadMode(mv::frmStrict);
    };
    // The qualified name reaches the function of the namespace itself, not this command of the
    // same name in the unnamed one. A result above 0 makes the exit status 1.
    s.failed = mvcli::Upload(settings, a) > 0;
}

void Configure(Session& s) {
    const Options& o = s.options;
    s.client.set_URL(o.server);
    // Makes the client send through the session's http object, without which AnswerLine and
    // PrintExchange would have no answer to read.
    s.client.set_IndyHttp(&s.http);
    s.client.set_EncodingFormat(o.xml ? mv::ffmtXML : mv::ffmtJSON);
    s.client.set_UseFormatParam(o.formatParam);
    // Only a starting value: Ready sets it again once the server's release is known.
    s.client.set_Version(o.fhirVersion);
    for (const std::string& header : o.headers) s.client.AddHeader(header);
    if (!o.bearerTokenFile.empty()) s.client.set_BearerToken(BearerToken(o.bearerTokenFile));
    // May come back empty when no SMART login was asked for, hence the test before it is handed to
    // the client.
    s.auth = BackendLogin(o);
    if (s.auth) s.client.set_TokenSource(s.auth);
    s.http.set_CABundle(CABundle(o));
    if (o.strict) s.client.set_ReadMode(mv::frmStrict);
}

}  // namespace

bool IsServerCommand(const std::string& ACommand) { return Commands().count(ACommand) > 0; }

int Interact(const Options& AOptions) {
    if (AOptions.server.empty()) throw UsageError(AOptions.command + " needs --server URL or MVFHIR_SERVER");
    // The values follow the order of the fields, so a new field needs its place here too. The
    // options are copied, as Ready may change the release in them while the caller's stay as
    // given.
    Session session{AOptions, {}, {}, {}, {}, {}, false, false};
    Configure(session);
    try {
        Commands().at(AOptions.command)(session, AOptions.arguments);
    } catch (const UsageError& e) {
        throw UsageError(AOptions.command + " " + e.what());
    }
    if (AOptions.verbose) PrintExchange(session.http);
    // Judges the last answer the session's client got. Export and upload do their transfers
    // through other clients, so for them this covers the release and capabilities requests, and
    // their own result arrives in failed.
    if (!session.client.IsSuccessResponse()) {
        std::cerr << "mvfhir: " << AnswerLine(session) << '\n';
        PrintOutcome(session.client);
        return 1;
    }
    if (!session.note.empty()) std::cerr << "mvfhir: " << session.note << '\n';
    // Printed only here, after the command has returned and its answer was a success, so a failed
    // request writes nothing to standard output. A command that set failed still gets its output
    // printed before the status of 1.
    if (!session.out.empty()) std::cout << session.out << '\n';
    return session.failed ? 1 : 0;
}

}  // namespace mvcli
