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
        try {
            if (fs::path(APath).extension() == ".ndjson") return Ndjson(APath);
            Whole(APath);
        } catch (const mv::NdjsonError& e) {
            Failed(e.Place().Text(), e.Issue().Text() + "; the rest of the file is not read");
        } catch (const std::exception& e) {
            Failed(APath, std::string(e.what()) + "; the rest of the file is not read");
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

    // A resource or a Bundle, read whole; a Bundle's entries are sent one by one.
    void Whole(const std::string& APath) {
        const std::string text = ReadInput(APath);
        mv::TMVFHIRReadLog log(FSettings.strict ? mv::frmStrict : mv::frmLenient);
        std::unique_ptr<mv::TMVFHIRObject> resource;
        try {
            resource = mv::GlobalFHIRLibrary()->CreateResource("", FSettings.client.release, "", text,
                                                               DetectFormat(text), &log);
        } catch (const std::exception& e) {
            return Failed(APath, e.what());
        }
        for (const mv::TMVFHIRReadIssue& issue : log.Issues())
            std::cerr << "mvfhir: upload: " << APath << ": read issue: " << OneLine(issue.Text()) << '\n';
        if (resource->TypeName() != "Bundle") return Send(APath, std::move(resource));
        const std::string type = resource->GetString("type/value");
        if (type == "transaction" || type == "batch")
            return Failed(APath, "a " + type + " Bundle: its entries are requests; send it with the " + type +
                                     " command");
        const int entries = resource->GetArrayLen("entry");
        for (int i = 1; i <= entries; ++i) {
            const std::string place = APath + " entry " + std::to_string(i);
            mv::TMVPair* pair = resource->GetPair("entry(" + std::to_string(i) + ")/resource");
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

    void Ndjson(const std::string& APath) {
        mv::NdjsonReader reader(APath, {FSettings.client.release});
        std::size_t seenIssues = 0;
        // The issues of the lines taken since the last call: a line that gave
        // no resource fails, once; the issues of ALine (the resource just
        // read) are printed, and with --strict fail it. Whether ALine fails.
        auto takeIssues = [&](std::int64_t ALine) {
            bool lineFails = false;
            std::int64_t lastFailed = 0;
            for (; seenIssues < reader.Issues().size(); ++seenIssues) {
                const mv::NdjsonIssue& issue = reader.Issues()[seenIssues];
                if (issue.Place.Line == ALine) {
                    std::cerr << "mvfhir: upload: " << OneLine(issue.Text()) << '\n';
                    lineFails = lineFails || FSettings.strict;
                } else if (issue.Place.Line != lastFailed) {
                    Failed(issue.Place.Text(), issue.Issue.Text());
                    lastFailed = issue.Place.Line;
                } else {
                    std::cerr << "mvfhir: upload: " << OneLine(issue.Text()) << '\n';
                }
            }
            if (lineFails) Failed(APath + ":" + std::to_string(ALine), "read issues (--strict)");
            return lineFails;
        };
        while (std::unique_ptr<mv::TMVFHIRObject> resource = reader.Next()) {
            const std::int64_t line = reader.Lines();
            if (!takeIssues(line)) Send(APath + ":" + std::to_string(line), std::move(resource));
        }
        takeIssues(0);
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
    }

    void Collect() {
        while (!FPending.front().Answer.WaitFor(std::chrono::seconds(1))) Progress(false);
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
    long FDone = 0;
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
    for (const std::string& file : files) uploader.File(file);
    return uploader.Finish();
}

}  // namespace mvcli
