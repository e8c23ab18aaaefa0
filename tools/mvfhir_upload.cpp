// upload: resources read one at a time and sent through FhirAsyncClient,
// with a bounded number of answers awaited.
#include "mvfhir_upload.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <iostream>

#include "mvfhir/mvFhirAsyncClient.h"
#include "mvfhir/mvFhirNdjson.h"
#include "mvfhir_cli.h"

namespace mvcli {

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

class Uploader {
public:
    explicit Uploader(const UploadSettings& ASettings)
        : FSettings(ASettings),
          FClient(ASettings.server, ASettings.client, ASettings.parallel, ASettings.configure),
          FStarted(std::chrono::steady_clock::now()), FLastProgress(FStarted) {}

    void File(const std::string& APath) {
        if (fs::path(APath).extension() == ".ndjson") return Ndjson(APath);
        std::unique_ptr<mv::TMVFHIRObject> resource;
        try {
            resource = ResourceFromText(ReadInput(APath), FSettings.client.release, FSettings.strict);
        } catch (const std::exception& e) {
            return Failed(APath, e.what());
        }
        if (resource->TypeName() != "Bundle") return Send(APath, std::move(resource));
        const int entries = resource->GetArrayLen("entry");
        for (int i = 1; i <= entries; ++i) {
            const std::string at = "entry(" + std::to_string(i) + ")/resource";
            const std::string place = APath + " entry " + std::to_string(i);
            mv::TMVPair* pair = resource->GetPair(at);
            auto* inner = pair ? dynamic_cast<mv::TMVFHIRObject*>(pair->Value()) : nullptr;
            if (!inner || inner->IsNull()) {
                Failed(place, "the entry holds no resource");
                continue;
            }
            // The entry gives its resource up to the request.
            static_cast<void>(pair->ReleaseValue().release());
            Send(place, std::unique_ptr<mv::TMVFHIRObject>(inner));
        }
    }

    // Waits for every answer; the count of failures.
    int Finish() {
        while (!FPending.empty()) Collect();
        Progress(true);
        return FFailed;
    }

private:
    struct Sent {
        std::string Place;
        mv::Pending<std::string> Answer;
    };

    void Ndjson(const std::string& APath) {
        mv::NdjsonReader reader(APath, {FSettings.client.release});
        std::size_t seenIssues = 0;
        while (std::unique_ptr<mv::TMVFHIRObject> resource = reader.Next()) {
            const std::int64_t line = reader.Lines();
            bool refused = false;
            // Issues up to this line: lines that hold no resource fail; this
            // line's own issues are printed, and with --strict fail it.
            for (; seenIssues < reader.Issues().size(); ++seenIssues) {
                const mv::NdjsonIssue& issue = reader.Issues()[seenIssues];
                if (issue.Issue.Path.empty() || issue.Place.Line != line) {
                    Failed(issue.Place.Text(), issue.Issue.Message);
                } else if (FSettings.strict) {
                    Failed(issue.Place.Text(), issue.Issue.Text());
                    refused = true;
                } else {
                    std::cerr << "mvfhir: " << OneLine(issue.Text()) << '\n';
                }
            }
            if (!refused) Send(APath + ":" + std::to_string(line), std::move(resource));
        }
        for (; seenIssues < reader.Issues().size(); ++seenIssues)
            Failed(reader.Issues()[seenIssues].Place.Text(), reader.Issues()[seenIssues].Issue.Message);
    }

    void Send(const std::string& APlace, std::unique_ptr<mv::TMVFHIRObject> AResource) {
        const std::string type = AResource->TypeName();
        if (FSettings.update) {
            const std::string id = AResource->GetString("id/value");
            if (id.empty()) return Failed(APlace + " (" + type + ")", "has no id to update by");
            Queue(APlace + " (" + type + "/" + id + ")", [resource = std::move(AResource), type, id](mv::FhirClient& AClient) {
                AClient.Lower().UpdateResource(*resource);
                AClient.RaiseIfFailed();
                return type + "/" + id;
            });
            return;
        }
        Queue(APlace + " (" + type + ")", [resource = std::move(AResource), type](mv::FhirClient& AClient) {
            const std::string id = AClient.Lower().CreateResource(*resource);
            AClient.RaiseIfFailed();
            return type + "/" + id;
        });
    }

    template <class F>
    void Queue(const std::string& APlace, F AWork) {
        // Memory stays bounded: a few answers per request in flight are awaited.
        while (FPending.size() >= static_cast<std::size_t>(4 * FSettings.parallel)) Collect();
        FPending.push_back({APlace, FClient.Submit(std::move(AWork))});
        ++FSent;
    }

    void Collect() {
        Sent sent = std::move(FPending.front());
        FPending.pop_front();
        try {
            sent.Answer.Get();
            ++FDone;
        } catch (const std::exception& e) {
            Failed(sent.Place, e.what());
        }
        Progress(false);
    }

    void Failed(const std::string& APlace, const std::string& AWhy) {
        ++FFailed;
        std::cerr << "mvfhir: upload: " << APlace << ": " << OneLine(mv::TMVHttp::MaskedText(AWhy)) << '\n';
    }

    // A line at most once a second, and at the end.
    void Progress(bool AAtEnd) {
        const auto now = std::chrono::steady_clock::now();
        if (!AAtEnd && now - FLastProgress < std::chrono::seconds(1)) return;
        FLastProgress = now;
        const double seconds = std::chrono::duration<double>(now - FStarted).count();
        std::cerr << "mvfhir: upload: " << FDone << (FSettings.update ? " updated, " : " created, ") << FFailed
                  << " failed" << (AAtEnd ? "" : ", " + std::to_string(FPending.size()) + " awaited");
        if (seconds > 0 && FDone > 0) std::cerr << " (" << static_cast<long>(FDone / seconds) << "/s)";
        std::cerr << '\n';
    }

    const UploadSettings& FSettings;
    mv::FhirAsyncClient FClient;
    std::deque<Sent> FPending;
    long FSent = 0, FDone = 0;
    int FFailed = 0;
    std::chrono::steady_clock::time_point FStarted, FLastProgress;
};

}  // namespace

int Upload(const UploadSettings& ASettings, const std::vector<std::string>& APaths) {
    const std::vector<std::string> files = FilesToUpload(APaths);
    for (const std::string& file : files)
        if (!fs::exists(file)) throw mv::EMVError("upload: " + file + " does not exist");
    Uploader uploader(ASettings);
    for (const std::string& file : files) uploader.File(file);
    return uploader.Finish();
}

}  // namespace mvcli
