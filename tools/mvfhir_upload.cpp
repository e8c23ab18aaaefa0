// upload: every file read first (the resources' text, ids and references),
// then the resources sent through FhirAsyncClient, each once those it refers
// to are stored, the answers taken as they come.
#include "mvfhir_upload.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <unordered_map>

#include "mvfhir/mvFhirAsyncClient.h"
#include "mvfhir/mvFhirBundles.h"
#include "mvfhir/mvFhirNdjson.h"
#include "mvfhir_cli.h"

namespace mvcli {

UploadCapabilities UploadCapabilitiesOf(const mv::TMVFHIRObject& ACapabilityStatement) {
    UploadCapabilities capabilities;
    for (int r = 1; r <= ACapabilityStatement.GetArrayLen("rest"); ++r) {
        auto* rest = dynamic_cast<const mv::TMVObject*>(ACapabilityStatement.GetValue("rest(" + std::to_string(r) + ")"));
        if (!rest || rest->GetString("mode/value") == "client") continue;
        for (int i = 1; i <= rest->GetArrayLen("resource"); ++i) {
            const std::string resource = "resource(" + std::to_string(i) + ")";
            if (rest->GetBoolean(resource + "/updateCreate/value"))
                capabilities.updateCreate.insert(rest->GetString(resource + "/type/value"));
        }
        for (int i = 1; i <= rest->GetArrayLen("interaction"); ++i)
            if (rest->GetString("interaction(" + std::to_string(i) + ")/code/value") == "transaction")
                capabilities.transaction = true;
    }
    return capabilities;
}

namespace {

namespace fs = std::filesystem;

// Files of a folder that upload takes, sorted by name.
std::vector<std::string> FilesToUpload(const std::vector<std::string>& APaths) {
    std::vector<std::string> files;
    for (const std::string& path : APaths) {
        if (!fs::is_directory(path)) {
            files.push_back(path);
            continue;
        }
        std::vector<std::string> inside;
        for (const auto& entry : fs::directory_iterator(path)) {
            const std::string extension = entry.path().extension().string();
            if (entry.is_regular_file() && (extension == ".json" || extension == ".xml" || extension == ".ndjson"))
                inside.push_back(entry.path().string());
        }
        std::sort(inside.begin(), inside.end());
        files.insert(files.end(), inside.begin(), inside.end());
    }
    return files;
}

// The objects of a resource (contained resources and extensions included)
// that hold a Reference.reference text.
void CollectReferences(mv::TMVValue* AValue, std::vector<mv::TMVObject*>& AFound) {
    if (auto* array = dynamic_cast<mv::TMVArray*>(AValue)) {
        for (const auto& item : array->List()) CollectReferences(item.get(), AFound);
        return;
    }
    auto* object = dynamic_cast<mv::TMVObject*>(AValue);
    if (!object) return;
    for (mv::TMVPair* pair : object->StoredPairs()) {
        mv::TMVValue* value = pair->Value();
        if (!value || value->IsNull()) continue;
        if (pair->Name() == "reference" && value->HasClassFlag(mv::cfPrimitive)) AFound.push_back(object);
        CollectReferences(value, AFound);
    }
}

std::vector<std::string> ReferenceTexts(mv::TMVFHIRObject& AResource) {
    std::vector<mv::TMVObject*> holders;
    CollectReferences(&AResource, holders);
    std::vector<std::string> texts;
    for (mv::TMVObject* holder : holders) {
        std::string text = holder->GetString("reference/value");
        if (!text.empty() && std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
    }
    return texts;
}

// Each reference text AReplace names changed to its new text.
void RewriteReferences(mv::TMVFHIRObject& AResource, const std::map<std::string, std::string>& AReplace) {
    if (AReplace.empty()) return;
    std::vector<mv::TMVObject*> holders;
    CollectReferences(&AResource, holders);
    for (mv::TMVObject* holder : holders) {
        auto found = AReplace.find(holder->GetString("reference/value"));
        if (found != AReplace.end()) holder->SetString("reference/value", found->second);
    }
}

// "Type/id" of a relative reference (a version dropped); "" for any other.
std::string RelativeKey(const std::string& AReference) {
    std::string text = AReference;
    if (const std::size_t history = text.find("/_history/"); history != std::string::npos) text.erase(history);
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() ||
        text.find('/', slash + 1) != std::string::npos || text.find(':') != std::string::npos)
        return {};
    return text;
}

// The 0-based entry of a Bundle that a read issue's path lies in; -1 outside entries.
int EntryOfIssue(const std::string& APath) {
    const std::string start = "Bundle.entry[";
    if (!APath.starts_with(start)) return -1;
    int index = 0;
    std::size_t i = start.size();
    if (i >= APath.size() || !std::isdigit(static_cast<unsigned char>(APath[i]))) return -1;
    for (; i < APath.size() && std::isdigit(static_cast<unsigned char>(APath[i])) && index < 100000000; ++i)
        index = index * 10 + (APath[i] - '0');
    return i < APath.size() && APath[i] == ']' ? index : -1;
}

std::string JSONText(std::string_view AText) {
    std::string out;
    mv::AppendJSONString(out, AText);
    return out;
}

// One resource of the files and what became of it.
struct Item {
    std::string place;  // "patients.ndjson:3", "bundle.json entry 2"
    std::size_t file = 0;
    std::string type, id, fullUrl;
    std::string json;     // the resource as read, sent from here
    std::string problem;  // why it is not sent; "" when it is
    std::vector<std::string> references;
    std::vector<std::pair<std::string, std::size_t>> targets;  // a reference's text, the item it names
    bool keepId = false;
    bool readIssues = false;  // sent (--lenient) although its read found issues
    std::size_t group = 0;
    // Once stored: its id and version there; created or updated.
    std::string storedId, version;
    bool created = false;

    std::string Shown() const { return place + " (" + type + (id.empty() ? "" : "/" + id) + ")"; }
};

// Resources sent together: one, or those that refer to each other in a
// cycle (one transaction).
struct Group {
    std::vector<std::size_t> members;
    bool transaction = false;
    std::vector<std::size_t> dependents;  // groups that refer to this one
    int waiting = 0;                      // groups this one refers to that are not finished
    bool failed = false;
    std::size_t cause = 0;  // when failed before it was sent: the group it refers to that failed
};

// What one request's answer gave, handed from a worker to the uploader.
struct Answer {
    std::size_t group = 0;
    std::string error;  // "" on success
    struct Stored {
        std::string id, version;
        bool created = false;
    };
    std::vector<Stored> stored;  // one per member, in order
};

// The answers as they come, in the order they come. Thread safety: Push
// from any thread, Pop from one (a mutex guards the queue).
class Answers {
public:
    void Push(Answer AAnswer) {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            FAnswers.push_back(std::move(AAnswer));
        }
        FCome.notify_one();
    }
    // The next answer, or false when none came within ATimeout.
    bool Pop(Answer& AAnswer, std::chrono::milliseconds ATimeout) {
        std::unique_lock<std::mutex> lock(FMutex);
        if (!FCome.wait_for(lock, ATimeout, [this] { return !FAnswers.empty(); })) return false;
        AAnswer = std::move(FAnswers.front());
        FAnswers.pop_front();
        return true;
    }

private:
    std::mutex FMutex;
    std::condition_variable FCome;
    std::deque<Answer> FAnswers;
};

// The id and version of a transaction entry's location ("Patient/12/_history/1",
// absolute or relative).
void ParseLocation(const std::string& ALocation, std::string& AId, std::string& AVersion) {
    std::vector<std::string> steps = mv::SplitText(ALocation, "/");
    if (steps.size() >= 4 && steps[steps.size() - 2] == "_history") {
        AVersion = steps.back();
        steps.resize(steps.size() - 2);
    }
    AId = steps.size() >= 2 ? steps.back() : "";
}

class Uploader {
public:
    explicit Uploader(const UploadSettings& ASettings) : FSettings(ASettings) {}

    void Read(const std::vector<std::string>& AFiles) {
        for (std::size_t f = 0; f < AFiles.size(); ++f) {
            const std::string& path = AFiles[f];
            try {
                if (fs::path(path).extension() == ".ndjson") Ndjson(path, f);
                else Whole(path, f);
            } catch (const mv::NdjsonError& e) {
                NotSent(e.Place().Text(), f, e.Issue().Text() + "; the rest of the file is not read");
            } catch (const std::exception& e) {
                NotSent(path, f, std::string(e.what()) + "; the rest of the file is not read");
            }
        }
    }

    // Resolves the references, groups and orders the resources; EMVError
    // (nothing sent) when the references cannot all be kept.
    void Plan() {
        std::unordered_map<std::string, std::size_t> byKey, byFullUrl;
        for (std::size_t i = 0; i < FItems.size(); ++i) {
            const Item& item = FItems[i];
            if (!item.id.empty() && !item.type.empty()) {
                auto [at, added] = byKey.emplace(item.type + "/" + item.id, i);
                if (!added)
                    throw mv::EMVError("upload: " + item.type + "/" + item.id + " is given twice (" +
                                       FItems[at->second].place + " and " + item.place +
                                       "), so references to it cannot be told apart; nothing was sent");
            }
            if (!item.fullUrl.empty()) byFullUrl.emplace(std::to_string(item.file) + "\n" + item.fullUrl, i);
        }
        for (Item& item : FItems) {
            item.keepId = !item.id.empty() && (FSettings.update || FSettings.capabilities.updateCreate.count(item.type));
            if (FSettings.update && item.id.empty() && item.problem.empty() && !item.type.empty())
                item.problem = "has no id to update by";
            for (const std::string& reference : item.references) {
                if (reference.starts_with("#")) continue;
                auto found = byFullUrl.find(std::to_string(item.file) + "\n" + reference);
                if (found == byFullUrl.end()) {
                    const std::string key = RelativeKey(reference);
                    found = key.empty() ? byKey.end() : byKey.find(key);
                    if (found == byKey.end()) continue;
                }
                item.targets.emplace_back(reference, found->second);
            }
        }
        Order();
        // A cycle of new ids needs a transaction; without one nothing is sent.
        for (Group& group : FGroups) {
            if (!group.transaction || FSettings.capabilities.transaction) continue;
            if (std::all_of(group.members.begin(), group.members.end(), [&](std::size_t m) { return FItems[m].keepId; })) {
                group.transaction = false;  // ids kept: each PUT names the others already
                continue;
            }
            std::string places;
            for (std::size_t m : group.members) places += (places.empty() ? "" : ", ") + FItems[m].Shown();
            throw mv::EMVError("upload: " + places +
                               " refer to each other and get new ids, which takes a transaction; the server "
                               "offers none, nor ids given by clients, so nothing was sent");
        }
    }

    void Send() {
        if (!FSettings.report.empty()) {
            FReport = std::make_unique<std::ofstream>(FSettings.report, std::ios::binary | std::ios::trunc);
            if (!*FReport) throw mv::EMVError("upload: cannot write the report " + FSettings.report);
        }
        FStarted = FLastProgress = std::chrono::steady_clock::now();
        mv::FhirAsyncClient client(FSettings.server, FSettings.client, FSettings.parallel, FSettings.configure);
        std::deque<std::size_t> ready;
        for (std::size_t g = 0; g < FGroups.size(); ++g)
            if (FGroups[g].waiting == 0) ready.push_back(g);
        std::size_t finished = 0, inFlight = 0;
        // A group done: its members' outcomes, and the groups that waited on it.
        auto finish = [&](std::size_t AGroup, const Answer* AAnswer, const std::string& AWhy) {
            Group& group = FGroups[AGroup];
            ++finished;
            group.failed = !AWhy.empty();
            for (std::size_t i = 0; i < group.members.size(); ++i) {
                Item& item = FItems[group.members[i]];
                if (group.failed) {
                    Failed(item, AWhy);
                    continue;
                }
                item.storedId = AAnswer->stored[i].id;
                item.version = AAnswer->stored[i].version;
                item.created = AAnswer->stored[i].created;
                ++(item.created ? FCreated : FUpdated);
                if (item.readIssues) ++FSentWithIssues;
                ReportLine(item, item.created ? "created" : "updated", "");
            }
            for (std::size_t dependent : group.dependents) {
                Group& other = FGroups[dependent];
                if (group.failed && !other.failed) {
                    other.failed = true;
                    other.cause = AGroup;
                }
                if (--other.waiting == 0) ready.push_back(dependent);
            }
        };
        // Requests queued beyond the workers: a few, so that memory stays bounded.
        const std::size_t window = static_cast<std::size_t>(2 * FSettings.parallel);
        while (finished < FGroups.size()) {
            while (!ready.empty() && inFlight < window) {
                const std::size_t g = ready.front();
                ready.pop_front();
                const std::string why = WhyNotSent(g);
                if (!why.empty()) {
                    finish(g, nullptr, why);
                    continue;
                }
                Submit(client, g);
                ++inFlight;
            }
            if (finished == FGroups.size()) break;
            Answer answer;
            if (!FAnswers.Pop(answer, std::chrono::seconds(1))) {
                Progress(false, inFlight);
                continue;
            }
            --inFlight;
            finish(answer.group, &answer, answer.error);
            Progress(false, inFlight);
        }
        Progress(true, 0);
    }

    int FailedCount() const { return FFailed; }

private:
    void NotSent(const std::string& APlace, std::size_t AFile, const std::string& AWhy) {
        Item item;
        item.place = APlace;
        item.file = AFile;
        item.problem = AWhy;
        FItems.push_back(std::move(item));
    }

    // A resource read: kept for sending or, with read issues (unless
    // --lenient), kept out; its issues were printed.
    void Take(const std::string& APlace, std::size_t AFile, mv::TMVFHIRObject& AResource, const std::string& AFullUrl,
              bool AIssues) {
        Item item;
        item.place = APlace;
        item.file = AFile;
        item.type = AResource.TypeName();
        item.id = AResource.GetString("id/value");
        item.fullUrl = AFullUrl;
        if (AIssues && !FSettings.lenient) {
            item.problem = FSettings.strict ? "read issues (--strict)"
                                            : "read issues: not sent, as it would not be sent whole (--lenient sends "
                                              "what was read)";
        } else {
            item.readIssues = AIssues;
            item.references = ReferenceTexts(AResource);
            item.json = AResource.AsJSON();
        }
        FItems.push_back(std::move(item));
    }

    // A resource or a Bundle, read whole; a Bundle's entries are its resources.
    void Whole(const std::string& APath, std::size_t AFile) {
        const std::string text = ReadInput(APath);
        mv::TMVFHIRReadLog log(FSettings.strict ? mv::frmStrict : mv::frmLenient);
        std::unique_ptr<mv::TMVFHIRObject> resource;
        try {
            resource = mv::GlobalFHIRLibrary()->CreateResource("", FSettings.client.release, "", text,
                                                               DetectFormat(text), &log);
        } catch (const std::exception& e) {
            return NotSent(APath, AFile, e.what());
        }
        for (const mv::TMVFHIRReadIssue& issue : log.Issues())
            std::cerr << "mvfhir: upload: " << APath << ": read issue: " << OneLine(issue.Text()) << '\n';
        if (resource->TypeName() != "Bundle") return Take(APath, AFile, *resource, "", !log.Issues().empty());
        const std::string type = resource->GetString("type/value");
        if (type == "transaction" || type == "batch")
            return NotSent(APath, AFile,
                           "a " + type + " Bundle: its entries are requests; send it with the " + type + " command");
        // Issues outside the entries are about the Bundle's own data, which upload does not send.
        // An entry the read left out whole is not sent; the entries after it
        // may stand at other places than their issues name, so without
        // --lenient none of them is sent either.
        std::vector<bool> entryIssues(static_cast<std::size_t>(resource->GetArrayLen("entry")), false);
        std::size_t firstLeftOut = entryIssues.size();
        for (const mv::TMVFHIRReadIssue& issue : log.Issues()) {
            const int entry = EntryOfIssue(issue.Path);
            if (entry < 0) continue;
            if (issue.Path == "Bundle.entry[" + std::to_string(entry) + "]") {
                NotSent(APath + " entry " + std::to_string(entry + 1), AFile, "left out by the read: " + issue.Message);
                firstLeftOut = std::min(firstLeftOut, static_cast<std::size_t>(entry));
            } else if (static_cast<std::size_t>(entry) < entryIssues.size()) {
                entryIssues[static_cast<std::size_t>(entry)] = true;
            }
        }
        for (std::size_t i = firstLeftOut; i < entryIssues.size(); ++i) entryIssues[i] = true;
        for (std::size_t i = 0; i < entryIssues.size(); ++i) {
            const std::string entry = "entry(" + std::to_string(i + 1) + ")";
            const std::string place = APath + " entry " + std::to_string(i + 1);
            auto* inner = dynamic_cast<mv::TMVFHIRObject*>(resource->GetValue(entry + "/resource"));
            // An entry without a resource keeps the member's placeholder (of the
            // abstract type Resource); an empty Patient is a resource and is sent.
            if (!inner || (inner->IsNull() && inner->TypeName() == "Resource")) {
                NotSent(place, AFile, "the entry holds no resource");
                continue;
            }
            Take(place, AFile, *inner, resource->GetString(entry + "/fullUrl/value"), entryIssues[i]);
        }
    }

    void Ndjson(const std::string& APath, std::size_t AFile) {
        // Issues are handed over as they are found (the reader keeps only the
        // first ones) and taken after each line.
        std::vector<mv::NdjsonIssue> found;
        mv::NdjsonReader reader(APath, {.Release = FSettings.client.release,
                                        .OnIssue = [&](const mv::NdjsonIssue& AIssue) { found.push_back(AIssue); }});
        // The issues of the lines taken since the last call, printed; a line
        // that gave no resource is not sent, once. Whether ALine (the
        // resource just read) had any.
        auto takeIssues = [&](std::int64_t ALine) {
            bool lineIssues = false;
            std::int64_t lastFailed = 0;
            for (const mv::NdjsonIssue& issue : found) {
                if (issue.Place.Line == ALine) {
                    std::cerr << "mvfhir: upload: " << OneLine(issue.Text()) << '\n';
                    lineIssues = true;
                } else if (issue.Place.Line != lastFailed) {
                    NotSent(issue.Place.Text(), AFile, issue.Issue.Text());
                    lastFailed = issue.Place.Line;
                } else {
                    std::cerr << "mvfhir: upload: " << OneLine(issue.Text()) << '\n';
                }
            }
            found.clear();
            return lineIssues;
        };
        while (std::unique_ptr<mv::TMVFHIRObject> resource = reader.Next()) {
            const std::int64_t line = reader.Lines();
            const bool issues = takeIssues(line);
            Take(APath + ":" + std::to_string(line), AFile, *resource, "", issues);
        }
        takeIssues(0);
    }

    // Groups of resources that refer to each other in a cycle (strongly
    // connected components, found Tarjan's way without recursion); Tarjan's
    // order puts each group after every group it refers to.
    void Order() {
        const std::size_t n = FItems.size();
        constexpr std::size_t kNone = static_cast<std::size_t>(-1);
        std::vector<std::size_t> index(n, kNone), low(n, 0);
        std::vector<bool> onStack(n, false);
        std::vector<std::size_t> stack;
        std::size_t counter = 0;
        struct Frame {
            std::size_t node, next;
        };
        for (std::size_t root = 0; root < n; ++root) {
            if (index[root] != kNone) continue;
            std::vector<Frame> frames{{root, 0}};
            index[root] = low[root] = counter++;
            stack.push_back(root);
            onStack[root] = true;
            while (!frames.empty()) {
                const std::size_t v = frames.back().node;
                if (frames.back().next < FItems[v].targets.size()) {
                    const std::size_t w = FItems[v].targets[frames.back().next++].second;
                    if (index[w] == kNone) {
                        index[w] = low[w] = counter++;
                        stack.push_back(w);
                        onStack[w] = true;
                        frames.push_back({w, 0});
                    } else if (onStack[w]) {
                        low[v] = std::min(low[v], index[w]);
                    }
                    continue;
                }
                if (low[v] == index[v]) {
                    Group group;
                    std::size_t w;
                    do {
                        w = stack.back();
                        stack.pop_back();
                        onStack[w] = false;
                        FItems[w].group = FGroups.size();
                        group.members.push_back(w);
                    } while (w != v);
                    std::sort(group.members.begin(), group.members.end());
                    FGroups.push_back(std::move(group));
                }
                frames.pop_back();
                if (!frames.empty()) low[frames.back().node] = std::min(low[frames.back().node], low[v]);
            }
        }
        for (std::size_t g = 0; g < FGroups.size(); ++g) {
            Group& group = FGroups[g];
            std::vector<std::size_t> on;
            group.transaction = group.members.size() > 1;
            for (std::size_t m : group.members) {
                for (const auto& [reference, target] : FItems[m].targets) {
                    const std::size_t other = FItems[target].group;
                    // A resource that names itself by an id it does not keep.
                    if (other == g) group.transaction = group.transaction || !FItems[target].keepId;
                    else if (std::find(on.begin(), on.end(), other) == on.end()) on.push_back(other);
                }
            }
            group.waiting = static_cast<int>(on.size());
            for (std::size_t other : on) FGroups[other].dependents.push_back(g);
        }
    }

    // Why a group is not sent: a member not read whole, or a resource it
    // refers to that failed; "" when it is sent.
    std::string WhyNotSent(std::size_t AGroup) const {
        const Group& group = FGroups[AGroup];
        for (std::size_t m : group.members)
            if (!FItems[m].problem.empty())
                return group.members.size() == 1 ? FItems[m].problem
                                                 : "refers to " + FItems[m].Shown() + " in a cycle, which is not sent";
        if (group.failed) return "refers to " + FItems[FGroups[group.cause].members.front()].Shown() + ", which was not stored";
        return {};
    }

    // The references of AItem as they are sent: to one of its own
    // transaction that gets a new id, that entry's fullUrl (AUuids); to one
    // that keeps its id, that id; to one stored before, its new id.
    std::map<std::string, std::string> Replacements(const Item& AItem,
                                                    const std::map<std::size_t, std::string>& AUuids) const {
        std::map<std::string, std::string> replace;
        for (const auto& [reference, target] : AItem.targets) {
            const Item& to = FItems[target];
            std::string text;
            if (auto uuid = AUuids.find(target); uuid != AUuids.end()) {
                text = uuid->second;
            } else if (to.storedId.empty()) {
                text = to.type + "/" + to.id;  // kept, in the same transaction or itself
            } else {
                text = to.type + "/" + to.storedId;
                if (reference.find("/_history/") != std::string::npos && !to.version.empty())
                    text += "/_history/" + to.version;
            }
            if (text != reference) replace[reference] = text;
        }
        return replace;
    }

    // Whether the server holds a resource at Type/id (a read answers it; 404
    // and 410 say it does not); other answers raise.
    static bool HeldAlready(mv::FhirClient& AWorker, const std::string& AType, const std::string& AId) {
        AWorker.Lower().ReadResource(AType, AId);
        const int status = AWorker.Lower().LastResponseCode();
        if (status == 404 || status == 410) return false;
        AWorker.RaiseIfFailed();
        return true;
    }

    void Submit(mv::FhirAsyncClient& AClient, std::size_t AGroup) {
        const Group& group = FGroups[AGroup];
        const mv::TMVFHIRVersion release = FSettings.client.release;
        Answers* answers = &FAnswers;
        if (!group.transaction) {
            // One resource, or a cycle whose members all keep their ids (each
            // PUT names the others already), put one after the other.
            struct Single {
                std::string json;
                std::map<std::string, std::string> replace;
                bool keepId;
                std::string type, id;
            };
            std::vector<Single> members;
            for (std::size_t m : group.members)
                members.push_back({FItems[m].json, Replacements(FItems[m], {}), FItems[m].keepId, FItems[m].type,
                                   FItems[m].id});
            AClient.Submit([answers, AGroup, release, probe = !FSettings.update,
                            members = std::move(members)](mv::FhirClient& AWorker) {
                Answer answer;
                answer.group = AGroup;
                try {
                    // An id the server holds already names another resource: a
                    // lone resource is created with a new id instead (the
                    // references to it follow, as for any new id); a cycle,
                    // whose members name it already, is not sent.
                    std::vector<bool> held(members.size(), false);
                    for (std::size_t i = 0; i < members.size(); ++i)
                        held[i] = probe && members[i].keepId && HeldAlready(AWorker, members[i].type, members[i].id);
                    if (members.size() > 1 && std::find(held.begin(), held.end(), true) != held.end())
                        throw mv::EMVError("the server holds one of these ids already, another resource than the one "
                                           "here: not put over it (--update does), and the resources refer to each "
                                           "other by those ids, so none is sent");
                    for (std::size_t i = 0; i < members.size(); ++i) {
                        const Single& member = members[i];
                        auto resource =
                            mv::GlobalFHIRLibrary()->CreateResource("", release, "", member.json, mv::ffmtJSON);
                        RewriteReferences(*resource, member.replace);
                        Answer::Stored stored;
                        if (member.keepId && !held[i]) {
                            AWorker.Lower().UpdateResource(*resource);
                            AWorker.RaiseIfFailed();
                            stored = {member.id, AWorker.Lower().LastVersionId(),
                                      AWorker.Lower().LastResponseCode() == 201};
                        } else {
                            // A new id: the one read is not the server's to keep.
                            if (mv::TMVValue* given = resource->GetValue("id")) given->SetNull();
                            const std::string newId = AWorker.Lower().CreateResource(*resource);
                            AWorker.RaiseIfFailed();
                            if (newId.empty()) throw mv::EMVError("the server named no id for the new resource");
                            stored = {newId, AWorker.Lower().LastVersionId(), true};
                        }
                        answer.stored.push_back(std::move(stored));
                    }
                } catch (const std::exception& e) {
                    answer.error = e.what();
                }
                answers->Push(std::move(answer));
            });
            return;
        }
        // A transaction: new ids as urn:uuid fullUrls, the references to
        // them rewritten to those; ids kept as PUT Type/id.
        std::map<std::size_t, std::string> uuids;
        for (std::size_t m : group.members)
            if (!FItems[m].keepId)
                uuids[m] = FItems[m].fullUrl.starts_with("urn:uuid:") ? FItems[m].fullUrl : mv::NewUuidReference();
        struct Entry {
            std::string json, fullUrl, method, url;
            std::map<std::string, std::string> replace;
            bool keepId;
            std::string id;
        };
        std::vector<Entry> entries;
        for (std::size_t m : group.members) {
            const Item& item = FItems[m];
            entries.push_back({item.json, item.keepId ? "" : uuids[m], item.keepId ? "PUT" : "POST",
                               item.keepId ? item.type + "/" + item.id : item.type, Replacements(item, uuids),
                               item.keepId, item.id});
        }
        AClient.Submit([answers, AGroup, release, probe = !FSettings.update,
                        entries = std::move(entries)](mv::FhirClient& AWorker) {
            Answer answer;
            answer.group = AGroup;
            try {
                // A kept id the server holds already would be put over another
                // resource: the cycle is not sent (--update overwrites).
                for (const Entry& entry : entries)
                    if (probe && entry.keepId && HeldAlready(AWorker, entry.url.substr(0, entry.url.find('/')), entry.id))
                        throw mv::EMVError("the server holds " + entry.url + " already, another resource than this "
                                           "one: not put over it (--update does), and the resources refer to each "
                                           "other, so none is sent");
                std::string text = R"({"resourceType":"Bundle","type":"transaction","entry":[)";
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    auto resource =
                        mv::GlobalFHIRLibrary()->CreateResource("", release, "", entries[i].json, mv::ffmtJSON);
                    RewriteReferences(*resource, entries[i].replace);
                    if (!entries[i].keepId)
                        if (mv::TMVValue* given = resource->GetValue("id")) given->SetNull();
                    text += (i ? ",{" : "{");
                    if (!entries[i].fullUrl.empty()) text += "\"fullUrl\":" + JSONText(entries[i].fullUrl) + ",";
                    text += "\"resource\":" + resource->AsJSON() + ",\"request\":{\"method\":\"" + entries[i].method +
                            "\",\"url\":" + JSONText(entries[i].url) + "}}";
                }
                text += "]}";
                auto bundle = mv::GlobalFHIRLibrary()->CreateResource("", release, "", text, mv::ffmtJSON);
                // The client holds the answer to being a transaction-response
                // with one entry per request, in order, each with a status.
                std::unique_ptr<mv::TMVFHIRObject> response = AWorker.Lower().Transaction(*bundle);
                AWorker.RaiseIfFailed();
                const std::vector<mv::EntryResponse> responses = mv::EntryResponses(*response);
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    const mv::EntryResponse& entry = responses[i];
                    if (!entry.status.starts_with("2"))
                        throw mv::EMVError("the transaction's entry " + std::to_string(i + 1) + " answered \"" +
                                           entry.status + "\"");
                    Answer::Stored stored;
                    ParseLocation(entry.location, stored.id, stored.version);
                    if (entries[i].keepId) stored.id = entries[i].id;
                    if (stored.id.empty())
                        throw mv::EMVError("the transaction's entry " + std::to_string(i + 1) + " named no new id");
                    stored.created = entry.status.starts_with("201");
                    answer.stored.push_back(std::move(stored));
                }
            } catch (const std::exception& e) {
                answer.error = e.what();
            }
            answers->Push(std::move(answer));
        });
    }

    void Failed(const Item& AItem, const std::string& AWhy) {
        ++FFailed;
        const std::string where = AItem.type.empty() ? AItem.place : AItem.Shown();
        std::cerr << "mvfhir: upload: " << where << ": " << OneLine(mv::TMVHttp::MaskedText(AWhy)) << '\n';
        ReportLine(AItem, "failed", AWhy);
    }

    // One line of the report: where the resource was read, its type and id
    // there, its id and version on the server, and what became of it.
    void ReportLine(const Item& AItem, const char* AOutcome, const std::string& AWhy) {
        if (!FReport) return;
        std::string line = "{\"place\":" + JSONText(AItem.place);
        if (!AItem.type.empty()) line += ",\"resourceType\":" + JSONText(AItem.type);
        if (!AItem.id.empty()) line += ",\"inputId\":" + JSONText(AItem.id);
        if (!AItem.fullUrl.empty()) line += ",\"fullUrl\":" + JSONText(AItem.fullUrl);
        if (!AItem.storedId.empty()) line += ",\"id\":" + JSONText(AItem.storedId);
        if (!AItem.version.empty()) line += ",\"version\":" + JSONText(AItem.version);
        line += ",\"outcome\":\"" + std::string(AOutcome) + "\"";
        if (!AWhy.empty()) line += ",\"error\":" + JSONText(OneLine(mv::TMVHttp::MaskedText(AWhy)));
        *FReport << line << "}\n";
        FReport->flush();
        if (!*FReport) throw mv::EMVError("upload: cannot write the report " + FSettings.report);
    }

    // A line at most once a second, and at the end.
    void Progress(bool AAtEnd, std::size_t AInFlight) {
        const auto now = std::chrono::steady_clock::now();
        if (!AAtEnd && now - FLastProgress < std::chrono::seconds(1)) return;
        FLastProgress = now;
        const double seconds = std::chrono::duration<double>(now - FStarted).count();
        std::string line;
        if (FCreated || !FSettings.update) line += std::to_string(FCreated) + " created, ";
        if (FUpdated || FSettings.update) line += std::to_string(FUpdated) + " updated, ";
        line += std::to_string(FFailed) + " failed";
        if (FSentWithIssues)
            line += ", " + std::to_string(FSentWithIssues) + " sent without what could not be read (--lenient)";
        if (!AAtEnd) line += ", " + std::to_string(AInFlight) + " awaited";
        const long done = FCreated + FUpdated;
        if (seconds > 0 && done > 0) line += " (" + std::to_string(static_cast<long>(done / seconds)) + "/s)";
        std::cerr << "mvfhir: upload: " << line << '\n';
    }

    const UploadSettings& FSettings;
    std::vector<Item> FItems;
    std::vector<Group> FGroups;
    // Before the client in Send, whose workers push here, is made.
    Answers FAnswers;
    std::unique_ptr<std::ofstream> FReport;
    long FCreated = 0, FUpdated = 0, FSentWithIssues = 0;
    int FFailed = 0;
    std::chrono::steady_clock::time_point FStarted, FLastProgress;
};

}  // namespace

int Upload(const UploadSettings& ASettings, const std::vector<std::string>& APaths) {
    for (const std::string& path : APaths)
        if (!fs::exists(path)) throw mv::EMVError("upload: " + path + " does not exist");
    const std::vector<std::string> files = FilesToUpload(APaths);
    if (files.empty()) throw mv::EMVError("upload: no .json, .xml or .ndjson file in " + APaths.front());
    Uploader uploader(ASettings);
    uploader.Read(files);
    uploader.Plan();
    uploader.Send();
    return uploader.FailedCount();
}

}  // namespace mvcli
