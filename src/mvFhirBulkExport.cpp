// Bulk Data export: kick-off, polls, manifest and downloads over TMVHttp.
#include "mvfhir/mvFhirBulkExport.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "mvFHIRClientChecks.h"
#include "mvfhir/mvObject.h"

namespace mv {

namespace {

std::string WithSlash(std::string AURL) {
    if (AURL.empty() || AURL.back() != '/') AURL += '/';
    return AURL;
}

bool IsHttpURL(const std::string& AURL) {
    const std::string scheme = AURL.substr(0, AURL.find(':'));
    return SameText(scheme, "https") || SameText(scheme, "http");
}

std::string Joined(const std::vector<std::string>& AItems, const char* ASeparator) {
    std::string joined;
    for (const std::string& item : AItems) joined += (joined.empty() ? "" : ASeparator) + item;
    return joined;
}

// The OperationOutcome's diagnostics (or the first 200 bytes) of an error
// answer, for messages.
std::string AnswerSummary(const std::string& ABody) {
    try {
        TMVObject outcome;
        outcome.set_AsJSON(ABody);
        if (outcome.GetString("resourceType") == "OperationOutcome") {
            std::string text;
            for (int i = 1; i <= outcome.GetArrayLen("issue"); ++i) {
                const std::string issue = "issue(" + std::to_string(i) + ")";
                std::string said = outcome.GetString(issue + "/diagnostics");
                if (said.empty()) said = outcome.GetString(issue + "/details/text");
                text += (text.empty() ? "" : "; ") + outcome.GetString(issue + "/severity") + ": " + said;
            }
            return text;
        }
    } catch (const EMVError&) {
    }
    return TMVHttp::MaskedText(ABody.substr(0, 200));
}

// A URL for messages: user information masked, the query left out (signed
// file URLs carry their signature there).
std::string ShownURL(const std::string& AURL) { return TMVHttp::MaskedURL(AURL.substr(0, AURL.find('?'))); }

// A resource type as a file name: letters only (the manifest is the
// server's word, never a path).
std::string FileStem(const std::string& AType) {
    if (AType.empty() || AType.size() > 64 ||
        !std::all_of(AType.begin(), AType.end(), [](char c) { return detail::IsASCIILetter(c); }))
        throw BulkExportError("the manifest names a file of type \"" + TMVHttp::MaskedText(AType.substr(0, 64)) +
                              "\", which is no resource type");
    return AType;
}

std::vector<BulkExportFile> FilesOf(const TMVObject& AManifest, const char* AList) {
    std::vector<BulkExportFile> files;
    TMVArray* list = AManifest.GetArray(AList);
    if (!list) {
        if (AManifest.GetObject(AList)) throw BulkExportError(std::string("the manifest's ") + AList + " is not a list");
        return files;
    }
    for (int i = 0; i < list->Count(); ++i) {
        auto* item = dynamic_cast<TMVObject*>(list->GetItem(i));
        if (!item) throw BulkExportError(std::string("the manifest's ") + AList + " holds a non-object");
        BulkExportFile file{item->GetString("type"), item->GetString("url"),
                            item->Contains("count") ? item->GetInteger("count") : -1};
        if (!IsHttpURL(file.URL))
            throw BulkExportError(std::string("the manifest's ") + AList + " names a file without an http(s) URL");
        files.push_back(std::move(file));
    }
    return files;
}

}  // namespace

BulkExportClient::BulkExportClient(std::string ABaseURL, BulkExportOptions AOptions)
    : FBaseURL(WithSlash(std::move(ABaseURL))), FOptions(std::move(AOptions)) {
    if (FOptions.MaxDownloadsInFlight < 1) throw EMVError("MaxDownloadsInFlight must be at least 1");
    FHttp = NewHttp();
}

std::unique_ptr<TMVHttp> BulkExportClient::NewHttp() const {
    auto http = std::make_unique<TMVHttp>();
    if (FOptions.ConfigureHttp) FOptions.ConfigureHttp(*http);
    return http;
}

TMVHttpHeaders BulkExportClient::HeadersFor(const std::string& AURL, bool AWithToken) const {
    if (TMVHttp::Origin(AURL) != TMVHttp::Origin(FBaseURL)) return {};
    TMVHttpHeaders headers = FOptions.Headers;
    if (!AWithToken) return headers;
    if (FOptions.TokenSource || !FOptions.AccessToken.empty()) CheckTokenSafeURL(AURL, "bulk export URL");
    const std::string token = FOptions.TokenSource ? FOptions.TokenSource->AccessToken() : FOptions.AccessToken;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return headers;
}

std::string BulkExportClient::Send(const char* AVerb, const std::string& AURL, const TMVHttpHeaders& AExtra) {
    TMVHttpHeaders headers = HeadersFor(AURL);
    headers.insert(headers.end(), AExtra.begin(), AExtra.end());
    try {
        return FHttp->Request(AVerb, AURL, nullptr, headers);
    } catch (const EMVHttpProtocolError& e) {
        // The token source's header is the last Authorization of HeadersFor (after the Headers option's).
        auto sent = std::find_if(headers.rbegin(), headers.rend(), [](const auto& h) { return h.first == "Authorization"; });
        if (e.ErrorCode() != 401 || !FOptions.TokenSource || sent == headers.rend()) throw;
        const std::string fresh = FOptions.TokenSource->RenewAccessToken(sent->second.substr(7));
        if (fresh.empty() || "Bearer " + fresh == sent->second) throw;
        sent->second = "Bearer " + fresh;
        return FHttp->Request(AVerb, AURL, nullptr, headers);
    }
}

void BulkExportClient::Report(const BulkExportProgress& AProgress) const {
    if (FOptions.OnProgress) FOptions.OnProgress(AProgress);
}

std::string BulkExportClient::KickOffURL(const BulkExportRequest& ARequest) const {
    std::string url = FBaseURL;
    switch (ARequest.Level) {
        case BulkExportLevel::System: url += "$export"; break;
        case BulkExportLevel::Patient: url += "Patient/$export"; break;
        case BulkExportLevel::Group:
            url += "Group/" + detail::CheckedId(ARequest.GroupId, "Group", "export") + "/$export";
            break;
    }
    std::vector<std::string> params;
    if (!ARequest.Types.empty()) {
        for (const std::string& type : ARequest.Types) detail::CheckedTypeName(type, "export");
        params.push_back("_type=" + detail::EncodeQueryComponent(Joined(ARequest.Types, ",")));
    }
    if (!ARequest.Since.empty()) params.push_back("_since=" + detail::EncodeQueryComponent(ARequest.Since));
    for (const std::string& filter : ARequest.TypeFilters)
        params.push_back("_typeFilter=" + detail::EncodeQueryComponent(filter));
    if (!ARequest.OutputFormat.empty())
        params.push_back("_outputFormat=" + detail::EncodeQueryComponent(ARequest.OutputFormat));
    return params.empty() ? url : url + "?" + Joined(params, "&");
}

std::string BulkExportClient::KickOff(const BulkExportRequest& ARequest) {
    const std::string url = KickOffURL(ARequest);
    try {
        Send("GET", url, {{"Accept", "application/fhir+json"}, {"Prefer", "respond-async"}});
    } catch (const EMVHttpProtocolError& e) {
        throw BulkExportError("the export was refused: " + std::string(FHttp->ResponseText()) + ": " +
                                  AnswerSummary(e.ErrorMessage()),
                              e.ErrorCode());
    }
    const std::string location = FHttp->ResponseHeader("Content-Location");
    if (FHttp->ResponseCode() != 202 || location.empty())
        throw BulkExportError("the export did not start: the server answered " + FHttp->ResponseText() +
                                  (location.empty() ? " without a status URL (Content-Location)" : ""),
                              FHttp->ResponseCode());
    if (!IsHttpURL(location))
        throw BulkExportError("the export's status URL is not an http(s) URL");
    return location;
}

BulkExportManifest BulkExportClient::WaitForManifest(const std::string& AStatusURL) {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::milliseconds backoff = FOptions.FirstPollInterval;
    for (;;) {
        std::string body;
        try {
            body = Send("GET", AStatusURL, {{"Accept", "application/json"}});
        } catch (const EMVHttpProtocolError& e) {
            if (e.ErrorCode() != 429)
                throw BulkExportError("the export failed: " + FHttp->ResponseText() + ": " +
                                          AnswerSummary(e.ErrorMessage()),
                                      e.ErrorCode());
        } catch (const EMVHttpError& e) {
            throw BulkExportError(std::string("the export's status could not be asked: ") + e.what());
        }
        const int status = FHttp->ResponseCode();
        Report({status, FHttp->ResponseHeader("X-Progress"), 0, 0, 0});
        if (status == 200) return ParseManifest(body);
        if (status != 202 && status != 429)
            throw BulkExportError("the export's status answered " + FHttp->ResponseText(), status);
        // Wait as asked (up to the longest interval), else back off.
        const long asked = TMVHttp::RetryAfterMs(FHttp->ResponseHeader("Retry-After"));
        // (Never less than the first interval: "Retry-After: 0" is no
        // reason to poll in a loop.)
        std::chrono::milliseconds wait = asked >= 0 ? std::min(std::chrono::milliseconds(asked), FOptions.MaxPollInterval)
                                                    : backoff;
        wait = std::max(wait, FOptions.FirstPollInterval);
        if (asked < 0) backoff = std::min(backoff * 2, FOptions.MaxPollInterval);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (waited + wait > FOptions.MaxWait) {
            const std::string last = FHttp->ResponseText() +
                                     (FHttp->ResponseHeader("X-Progress").empty() ? "" : ", " + FHttp->ResponseHeader("X-Progress"));
            try {
                Cancel(AStatusURL);  // the job is of no use to anyone now
            } catch (const EMVError&) {
            }
            throw BulkExportError("the export did not complete within " + std::to_string(FOptions.MaxWait.count()) +
                                  " ms (last status " + last + "); it was cancelled");
        }
        std::this_thread::sleep_for(wait);
    }
}

void BulkExportClient::Cancel(const std::string& AStatusURL) {
    try {
        Send("DELETE", AStatusURL, {});
    } catch (const EMVHttpProtocolError& e) {
        throw BulkExportError("the export was not cancelled: " + FHttp->ResponseText() + ": " +
                                  AnswerSummary(e.ErrorMessage()),
                              e.ErrorCode());
    }
}

BulkExportManifest BulkExportClient::ParseManifest(const std::string& AText) {
    TMVObject manifest;
    try {
        manifest.set_AsJSON(AText);
    } catch (const EMVError& e) {
        throw BulkExportError(std::string("the export's manifest is not JSON: ") + e.what());
    }
    BulkExportManifest result;
    result.TransactionTime = manifest.GetString("transactionTime");
    result.Request = manifest.GetString("request");
    result.RequiresAccessToken = manifest.Contains("requiresAccessToken") && manifest.GetBoolean("requiresAccessToken");
    if (result.TransactionTime.empty() || !manifest.Contains("output"))
        throw BulkExportError("the export's manifest lacks transactionTime or output");
    result.Output = FilesOf(manifest, "output");
    result.Error = FilesOf(manifest, "error");
    result.Text = AText;
    return result;
}

BulkExportDownload BulkExportClient::DownloadOne(TMVHttp& AHttp, const BulkExportFile& AFile,
                                                 const std::filesystem::path& APath, bool AWithToken,
                                                 const std::atomic<bool>& AStop,
                                                 std::atomic<std::uint64_t>& ATotalBytes) const {
    std::filesystem::path part = APath;
    part += ".part";
    std::error_code exists;
    if (std::filesystem::exists(APath, exists))
        throw BulkExportError(APath.string() + " is there already; an export does not write over files");
    BulkExportDownload download{AFile, APath, 0, 0};
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    auto discard = [&] {
        out.close();
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
    };
    try {
        if (!out) throw BulkExportError("cannot write " + part.string());
        bool lineOpen = false;
        char last = '\n';
        TMVHttpHeaders headers = HeadersFor(AFile.URL, AWithToken);
        headers.emplace_back("Accept", "application/fhir+ndjson");
        download.Bytes = AHttp.Download(
            AFile.URL,
            [&](std::string_view ABytes) {
                if (AStop) throw BulkExportError("stopped: another file failed");
                out.write(ABytes.data(), static_cast<std::streamsize>(ABytes.size()));
                if (!out) throw BulkExportError("writing " + part.string() + " failed");
                for (char c : ABytes) {
                    if (c == '\n') {
                        download.Lines += lineOpen;
                        lineOpen = false;
                    } else if (c != '\r' && c != ' ' && c != '\t') {
                        lineOpen = true;
                    }
                }
                if (!ABytes.empty()) last = ABytes.back();
                ATotalBytes += ABytes.size();
            },
            FOptions.MaxFileBytes, headers);
        out.close();
        if (!out) throw BulkExportError("writing " + part.string() + " failed");
        // Every NDJSON line ends with a line feed: a file without one at its
        // end was cut short.
        if (last != '\n') throw BulkExportError("the file ends inside a line: it was cut short");
        if (AFile.Count >= 0 && download.Lines != AFile.Count)
            throw BulkExportError(std::to_string(download.Lines) + " resources arrived where the manifest says " +
                                  std::to_string(AFile.Count));
        std::filesystem::rename(part, APath);
    } catch (const EMVHttpProtocolError& e) {
        discard();
        throw BulkExportError(ShownURL(AFile.URL) + ": " + AHttp.ResponseText() + ": " + AnswerSummary(e.ErrorMessage()),
                              e.ErrorCode());
    } catch (const std::exception& e) {
        discard();
        throw BulkExportError(ShownURL(AFile.URL) + ": " + e.what());
    }
    return download;
}

std::vector<BulkExportDownload> BulkExportClient::Download(const BulkExportManifest& AManifest,
                                                           const std::filesystem::path& AFolder) {
    // Every file's place first, so that names never depend on timing.
    struct Job {
        const BulkExportFile* File;
        std::filesystem::path Path;
    };
    std::vector<Job> jobs;
    std::map<std::string, int> perName;
    auto place = [&](const BulkExportFile& AFile, const std::filesystem::path& AIn) {
        const std::string stem = FileStem(AFile.Type);
        const int n = ++perName[(AIn / stem).string()];
        jobs.push_back({&AFile, AIn / (stem + (n > 1 ? "-" + std::to_string(n) : "") + ".ndjson")});
    };
    for (const BulkExportFile& file : AManifest.Output) place(file, AFolder);
    for (const BulkExportFile& file : AManifest.Error) place(file, AFolder / "error");
    std::filesystem::create_directories(AFolder);
    if (!AManifest.Error.empty()) std::filesystem::create_directories(AFolder / "error");

    // Each worker's HTTP component is made here, on the caller's thread
    // (ConfigureHttp runs here only).
    const int count = std::min<int>(FOptions.MaxDownloadsInFlight, static_cast<int>(jobs.size()));
    std::vector<std::unique_ptr<TMVHttp>> https;
    for (int i = 0; i < count; ++i) {
        https.push_back(NewHttp());
        https.back()->set_FollowRedirects(true);  // GET only; headers never cross origins
    }
    std::vector<BulkExportDownload> done(jobs.size());
    std::vector<bool> arrived(jobs.size(), false);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<int> filesDone{0};
    std::mutex lock;  // guards firstError, firstStatus, done and arrived
    std::string firstError;
    int firstStatus = 0;
    auto fail = [&](const std::string& AMessage, int AStatus) {
        std::lock_guard<std::mutex> guard(lock);
        if (!failed.exchange(true)) {
            firstError = AMessage;
            firstStatus = AStatus;
        }
    };
    auto work = [&](TMVHttp& AHttp) {
        for (std::size_t i = next++; i < jobs.size() && !failed; i = next++) {
            try {
                BulkExportDownload got =
                    DownloadOne(AHttp, *jobs[i].File, jobs[i].Path, AManifest.RequiresAccessToken, failed, bytes);
                std::lock_guard<std::mutex> guard(lock);
                done[i] = std::move(got);
                arrived[i] = true;
                ++filesDone;
            } catch (const BulkExportError& e) {
                fail(e.what(), e.Status());
            } catch (const std::exception& e) {
                fail(e.what(), 0);
            }
        }
    };
    std::vector<std::thread> workers;
    // However this function is left, the workers are stopped and joined.
    struct TJoin {
        std::atomic<bool>& Failed;
        std::vector<std::thread>& Workers;
        ~TJoin() {
            if (std::any_of(Workers.begin(), Workers.end(), [](const std::thread& t) { return t.joinable(); })) {
                for (std::thread& worker : Workers)
                    if (worker.joinable()) worker.join();
            }
        }
    } join{failed, workers};
    auto removeArrived = [&] {
        std::lock_guard<std::mutex> guard(lock);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            std::error_code ignored;
            if (arrived[i]) std::filesystem::remove(jobs[i].Path, ignored);
        }
    };
    try {
        for (int i = 0; i < count; ++i) workers.emplace_back(work, std::ref(*https[static_cast<std::size_t>(i)]));
        // Progress is reported on this thread, between looks at the workers.
        BulkExportProgress reported{0, "", -1, static_cast<int>(jobs.size()), 0};
        for (;;) {
            const BulkExportProgress now{0, "", filesDone.load(), static_cast<int>(jobs.size()), bytes.load()};
            const bool finished = now.FilesDone == now.FilesTotal || failed;
            if (!failed && (now.FilesDone != reported.FilesDone || (finished && now.Bytes != reported.Bytes) ||
                            now.Bytes >= reported.Bytes + (std::uint64_t{64} << 20))) {
                Report(now);
                reported = now;
            }
            if (finished) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (...) {
        failed = true;  // stops the workers at their next chunk
        for (std::thread& worker : workers) worker.join();
        removeArrived();
        throw;
    }
    for (std::thread& worker : workers) worker.join();
    if (failed) {
        removeArrived();
        throw BulkExportError("the export's files did not all arrive: " + firstError, firstStatus);
    }
    return done;
}

std::vector<BulkExportDownload> BulkExportClient::Export(const BulkExportRequest& ARequest,
                                                         const std::filesystem::path& AFolder,
                                                         BulkExportManifest* AManifest) {
    const BulkExportManifest manifest = WaitForManifest(KickOff(ARequest));
    auto downloads = Download(manifest, AFolder);
    if (AManifest) *AManifest = manifest;
    return downloads;
}

}  // namespace mv
