// Bulk Data export: kick-off, polls, manifest and downloads over TMVHttp.
#include "mvfhir/mvFhirBulkExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <limits>
#include <thread>

#include "mvFHIRClientChecks.h"
#include "mvfhir/mvObject.h"

namespace mv {

namespace {

std::string WithSlash(std::string AURL) {
    // KickOffURL appends "$export" or "Patient/$export" straight to the base, so the slash has to
    // be there. An empty base becomes "/".
    if (AURL.empty() || AURL.back() != '/') AURL += '/';
    return AURL;
}

bool IsHttpURL(const std::string& AURL) {
    // The text before the first colon is the scheme, so "ftp:" and "file:" are turned down. A
    // relative URL such as "files/1" has no colon, is compared whole and fails too.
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
        // Text that is not JSON throws here and drops to the plain-text answer at the end, and so
        // does JSON of some other resource type.
        outcome.set_AsJSON(ABody);
        if (outcome.GetString("resourceType") == "OperationOutcome") {
            std::string text;
            // Paths into the outcome count from 1, unlike the GetItem calls in FilesOf, which
            // count from 0. Two issues give "error: a; warning: b".
            for (int i = 1; i <= outcome.GetArrayLen("issue"); ++i) {
                const std::string issue = "issue(" + std::to_string(i) + ")";
                std::string said = outcome.GetString(issue + "/diagnostics");
                // Servers may fill details.text in place of diagnostics. With neither, the
                // severity still shows, followed by nothing.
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
    // The type becomes part of a path in Download, so a dot, slash or digit is refused: "../x"
    // fails on its first character. Since a stem has letters only, the "-2" that Download adds to
    // a repeated type can never equal another type's name.
    if (AType.empty() || AType.size() > 64 ||
        !std::all_of(AType.begin(), AType.end(), [](char c) { return detail::IsASCIILetter(c); }))
        throw BulkExportError("the manifest names a file of type \"" + TMVHttp::MaskedText(AType.substr(0, 64)) +
                              "\", which is no resource type");
    return AType;
}

std::vector<BulkExportFile> FilesOf(const TMVObject& AManifest, const char* AList) {
    std::vector<BulkExportFile> files;
    // A missing list means no files and is no error. ParseManifest itself insists on "output",
    // while "error" and "deleted" may be left out.
    TMVArray* list = AManifest.GetArray(AList);
    if (!list) {
        if (AManifest.GetObject(AList)) throw BulkExportError(std::string("the manifest's ") + AList + " is not a list");
        return files;
    }
    for (int i = 0; i < list->Count(); ++i) {
        auto* item = dynamic_cast<TMVObject*>(list->GetItem(i));
        if (!item) throw BulkExportError(std::string("the manifest's ") + AList + " holds a non-object");
        // A count of -1 stands for "not given". DownloadOne compares the number of resources only
        // when the count is 0 or more.
        BulkExportFile file{item->GetString("type"), item->GetString("url"),
                            item->Contains("count") ? item->GetInteger("count") : -1};
        if (!IsHttpURL(file.URL))
            throw BulkExportError(std::string("the manifest's ") + AList + " names a file without an http(s) URL");
        files.push_back(std::move(file));
    }
    return files;
}

// The media types an NDJSON file may come as (parameters aside), and the
// generic ones object stores give a file stored without one (its lines are
// checked all the same).
bool IsNdjsonMediaType(const std::string& AContentType) {
    // "application/fhir+ndjson; charset=utf-8" is cut to the part before the semicolon, then
    // stripped of blanks at both ends.
    std::string type = AContentType.substr(0, AContentType.find(';'));
    // For a text of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole text is erased. The next line then works on an empty string, which is allowed as well.
    type.erase(type.find_last_not_of(" \t") + 1);
    type.erase(0, type.find_first_not_of(" \t"));
    for (const char* accepted : {"application/fhir+ndjson", "application/ndjson", "application/x-ndjson",
                                 "application/octet-stream", "binary/octet-stream", ""})
        if (SameText(type, accepted)) return true;
    return false;
}

// An export's folder made if missing (writable by its owner only), and
// refused when another user owns it or may write to it: another user could
// put links or files where the export's go.
void PrepareFolder(const std::filesystem::path& AFolder) {
    std::error_code error;
    if (!std::filesystem::exists(AFolder, error)) {
        std::filesystem::create_directories(AFolder);
        // Only a folder made just now has its permissions changed. One that was there already is
        // left as it is and refused below if its mode is too open. Parent folders made on the way
        // keep the mode the umask gave them.
        std::filesystem::permissions(AFolder, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::remove);
    }
    struct stat info {};
    // The checks from here on run for new and old folders alike. stat follows links, so a link to
    // a folder is judged by the owner and mode of its target.
    if (::stat(AFolder.c_str(), &info) != 0)
        throw BulkExportError("cannot use the folder " + AFolder.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) throw BulkExportError(AFolder.string() + " is not a folder");
    // The effective user is the one that new files will belong to, hence geteuid and not getuid.
    if (info.st_uid != ::geteuid())
        throw BulkExportError("the folder " + AFolder.string() +
                              " belongs to another user; an export writes only into a folder of its own user");
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        throw BulkExportError("the folder " + AFolder.string() +
                              " may be written by other users (group or others); an export writes only into a "
                              "folder no one else can write (chmod go-w)");
}

// Whether anything (a file, a link, even a dangling one) is at APath.
bool Taken(const std::filesystem::path& APath) {
    std::error_code error;
    // symlink_status looks at the link itself. Plain exists would follow a dangling link and
    // report that nothing is there.
    return std::filesystem::exists(std::filesystem::symlink_status(APath, error));
}

// The names of APaths for a message: the first five, and how many more.
std::string Names(const std::vector<std::filesystem::path>& APaths) {
    std::string names;
    for (std::size_t i = 0; i < APaths.size() && i < 5; ++i) names += (i ? ", " : "") + APaths[i].string();
    // Seven paths give five names and " and 2 more", which keeps the message short for a folder
    // full of files.
    if (APaths.size() > 5) names += " and " + std::to_string(APaths.size() - 5) + " more";
    return names;
}

// Issues past this number are still counted in IssueCount but their text is dropped, so a file
// with an issue on every line does not fill the memory.
constexpr std::size_t kIssuesKept = 100;

}  // namespace

BulkExportClient::BulkExportClient(std::string ABaseURL, BulkExportOptions AOptions)
    : FBaseURL(WithSlash(std::move(ABaseURL))), FOptions(std::move(AOptions)) {
    if (FOptions.MaxDownloadsInFlight < 1) throw EMVError("MaxDownloadsInFlight must be at least 1");
    // Written as "not at least 1" so that NaN is refused too: every comparison with NaN is false,
    // and "less than 1" would let it through. MaxFiles of 0 is accepted and then refuses a
    // manifest that names any file.
    if (FOptions.MaxFiles < 0 || !(FOptions.MaxCompressionRatio >= 1))
        throw EMVError("MaxFiles must not be negative, MaxCompressionRatio at least 1");
    if (FOptions.Release == fverUnknown) FOptions.Release = fverSTU3;
    // This one component carries the kick-off, the polls and the cancel request, and callers read
    // the last answer from it. Downloads get components of their own, since they run on several
    // threads.
    FHttp = NewHttp();
    // Set after NewHttp, so it replaces a cancel flag that ConfigureHttp may have put there.
    FHttp->set_CancelFlag(FOptions.CancelFlag);
}

void BulkExportClient::Sleep(std::chrono::milliseconds AWait) const {
    // The wait is cut into slices of at most 50 ms so that a cancel is noticed soon: 120 ms
    // becomes 50, 50 and 20. It returns early without a word on a cancel, so the caller has to
    // look at the flag itself, as WaitForManifest does at the top of its loop. The steady clock
    // keeps a change of the system time from stretching the wait.
    const auto until = std::chrono::steady_clock::now() + AWait;
    while (!Cancelled()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
}

std::unique_ptr<TMVHttp> BulkExportClient::NewHttp() const {
    auto http = std::make_unique<TMVHttp>();
    if (FOptions.ConfigureHttp) FOptions.ConfigureHttp(*http);
    return http;
}

TMVHttpHeaders BulkExportClient::HeadersFor(const std::string& AURL, bool AWithToken) const {
    // Status and file URLs come from the server and may point to another host. Such a URL gets
    // neither the token nor the Headers option's entries, which may hold secrets as well.
    if (TMVHttp::Origin(AURL) != TMVHttp::Origin(FBaseURL)) return {};
    TMVHttpHeaders headers = FOptions.Headers;
    if (!AWithToken) return headers;
    // The URL is checked before the token is fetched, and only when there is a token to send.
    if (FOptions.TokenSource || !FOptions.AccessToken.empty()) CheckTokenSafeURL(AURL, "bulk export URL");
    // A token source wins over a fixed AccessToken. It is asked on each request, so a long export
    // picks up a token renewed in the meantime.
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
        // Only a 401 for a request that carried an Authorization header is worth a second try. A
        // URL of another origin gets none from HeadersFor, so its 401 goes straight to the caller.
        if (e.ErrorCode() != 401 || !FOptions.TokenSource || sent == headers.rend()) throw;
        // The 7 skips "Bearer ", leaving the bare token that was refused.
        const std::string fresh = FOptions.TokenSource->RenewAccessToken(sent->second.substr(7));
        // An empty or unchanged token would be refused again, so the first error goes on. The
        // repeat below happens once: a second 401 leaves Send as an exception.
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
            // The id goes into the path unencoded, so it passes through CheckedId first.
            url += "Group/" + detail::CheckedId(ARequest.GroupId, "Group", "export") + "/$export";
            break;
    }
    std::vector<std::string> params;
    if (!ARequest.Types.empty()) {
        for (const std::string& type : ARequest.Types) detail::CheckedTypeName(type, "export");
        // The types share one _type parameter: Patient and Observation are joined with a comma
        // first, and the whole value is then encoded. Each filter below gets a _typeFilter
        // parameter of its own.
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
        // "respond-async" asks for the work to be done in the background, with a status URL in the
        // answer in place of the data.
        Send("GET", url, {{"Accept", "application/fhir+json"}, {"Prefer", "respond-async"}});
    } catch (const RequestCancelled&) {
        throw BulkExportCancelled("the export was cancelled before it started");
    } catch (const EMVHttpProtocolError& e) {
        throw BulkExportError("the export was refused: " + std::string(FHttp->ResponseText()) + ": " +
                                  AnswerSummary(e.ErrorMessage()),
                              e.ErrorCode());
    }
    const std::string location = FHttp->ResponseHeader("Content-Location");
    // Nothing but 202 with a status URL counts as a start. A 200 is refused too, because without
    // Content-Location there is nothing to poll or to cancel.
    if (FHttp->ResponseCode() != 202 || location.empty())
        throw BulkExportError("the export did not start: the server answered " + FHttp->ResponseText() +
                                  (location.empty() ? " without a status URL (Content-Location)" : ""),
                              FHttp->ResponseCode());
    // The status URL is used as it came by the polls and by Cancel, so a relative one is refused
    // here and not at the first poll.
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
            // Thrown inside the try, so that a cancel during Sleep and one during the request both
            // end in the handler below.
            if (Cancelled()) throw RequestCancelled("cancelled");
            body = Send("GET", AStatusURL, {{"Accept", "application/json"}});
        } catch (const RequestCancelled&) {
            try {
                // A failed delete is swallowed: the caller has to learn of the cancel, not of the
                // trouble in tidying up after it.
                Cancel(AStatusURL);
            } catch (const EMVError&) {
            }
            throw BulkExportCancelled("the export was cancelled while it ran; the server was asked to delete it");
        } catch (const EMVHttpProtocolError& e) {
            // A 429 means "poll less often", not that the export failed, so it leaves the handler
            // and joins the wait below like a 202.
            if (e.ErrorCode() != 429)
                throw BulkExportError("the export failed: " + FHttp->ResponseText() + ": " +
                                          AnswerSummary(e.ErrorMessage()),
                                      e.ErrorCode());
        } catch (const EMVHttpError& e) {
            throw BulkExportError(std::string("the export's status could not be asked: ") + e.what());
        }
        const int status = FHttp->ResponseCode();
        // The component still holds the last answer, so the status and headers can be read here
        // even after a 429 that arrived as an exception.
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
        // The first interval wins over the longest one if the two options are set the wrong way
        // round.
        wait = std::max(wait, FOptions.FirstPollInterval);
        // Only answers without Retry-After lengthen the backoff. With a first interval of 1 s and
        // a longest of 10 s the waits are 1, 2, 4, 8, 10, 10 s. The current wait was taken before
        // the doubling.
        if (asked < 0) backoff = std::min(backoff * 2, FOptions.MaxPollInterval);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Tested before sleeping: after 50 s, with a wait of 20 s and a limit of 60 s, the export
        // is given up now, as the next poll would come too late.
        if (waited + wait > FOptions.MaxWait) {
            // Put together before Cancel, whose DELETE uses the same component and replaces the
            // answer being quoted.
            const std::string last = FHttp->ResponseText() +
                                     (FHttp->ResponseHeader("X-Progress").empty() ? "" : ", " + FHttp->ResponseHeader("X-Progress"));
            try {
                Cancel(AStatusURL);  // the job is of no use to anyone now
            } catch (const EMVError&) {
            }
            throw BulkExportError("the export did not complete within " + std::to_string(FOptions.MaxWait.count()) +
                                  " ms (last status " + last + "); it was cancelled");
        }
        Sleep(wait);
    }
}

void BulkExportClient::Cancel(const std::string& AStatusURL) {
    // Sent whatever the cancel flag says (it is how a cancelled export ends),
    // and within a short time: whoever cancels is waiting.
    struct TRestore {
        TMVHttp& Http;
        const std::atomic<bool>* Flag;
        long Timeout;
        // A destructor puts the flag and the timeout back even when the DELETE throws. Otherwise
        // later requests of this client could not be cancelled and would keep the short timeout.
        ~TRestore() {
            Http.set_CancelFlag(Flag);
            Http.set_TimeoutMs(Timeout);
        }
    } restore{*FHttp, FOptions.CancelFlag, FHttp->TimeoutMs()};
    // With the flag still set, the component would break off the DELETE just as it broke off the
    // poll.
    FHttp->set_CancelFlag(nullptr);
    // A timeout already below 10 s is kept; a longer one is cut to that.
    FHttp->set_TimeoutMs(std::min(FHttp->TimeoutMs(), 10000L));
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
    // A manifest without this field counts as false, and the token then stays out of the
    // downloads.
    result.RequiresAccessToken = manifest.Contains("requiresAccessToken") && manifest.GetBoolean("requiresAccessToken");
    // An empty output list is fine, as an export may find nothing, but the field itself has to be
    // there.
    if (result.TransactionTime.empty() || !manifest.Contains("output"))
        throw BulkExportError("the export's manifest lacks transactionTime or output");
    result.Output = FilesOf(manifest, "output");
    result.Error = FilesOf(manifest, "error");
    result.Deleted = FilesOf(manifest, "deleted");
    result.Text = AText;
    return result;
}

BulkExportDownload BulkExportClient::DownloadOne(TMVHttp& AHttp, const BulkExportFile& AFile,
                                                 const std::filesystem::path& APath, bool AWithToken,
                                                 const std::atomic<bool>& AStop,
                                                 std::atomic<std::uint64_t>& ATotalBytes) const {
    // Bytes go to "name.ndjson.part", and the file gets its real name only once every check has
    // passed. A file without ".part" is therefore complete.
    std::filesystem::path part = APath;
    part += ".part";
    // Download has looked at every place already, but a file may wait long for its turn, so the
    // name is looked at again before anything is fetched.
    if (Taken(APath)) throw BulkExportError(APath.string() + " is there already; an export does not write over files");
    BulkExportDownload download{AFile, APath, 0, 0, {}, 0};
    // Made afresh: never through a link or into a file someone left there.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw BulkExportError("cannot make " + part.string() + ": " + std::strerror(errno) +
                              (errno == EEXIST || errno == ELOOP ? " (something is there already)" : ""));
    bool open = true;
    auto closeFile = [&] {
        // Closes at most once; later calls answer true without touching the descriptor. Its number
        // may by then belong to a file another worker opened, and a second close would shut that
        // one. The flag drops even if close fails, for the same reason.
        const bool closed = !open || ::close(fd) == 0;
        open = false;
        return closed;
    };
    auto discard = [&] {
        closeFile();
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
    };
    try {
        // A line that is no resource fails the file; other issues are kept
        // (the first ones) and counted as they are found.
        auto onIssue = [&](const NdjsonIssue& AIssue) {
            // The exception passes out through the parser and the running transfer to the handlers
            // at the end, which remove the part file and add the URL.
            if (AIssue.Refused) throw BulkExportError(AIssue.Text());
            if (download.Issues.size() < kIssuesKept) download.Issues.push_back(AIssue);
            ++download.IssueCount;
        };
        NdjsonParser parser(APath.filename().string(),
                            {.Release = FOptions.Release, .Mode = FOptions.ReadMode, .OnIssue = onIssue});
        bool typeChecked = false;
        std::string bomEdge;  // the last bytes of the chunk before
        static constexpr std::string_view kBom("\xEF\xBB\xBF");
        // Starting with a line feed lets a file of no bytes pass the "cut short" test, so that the
        // manifest's count decides about it.
        char last = '\n';
        // The resources of the complete lines so far: each of the manifest's
        // type.
        auto take = [&] {
            // Takes every resource the parser has ready and leaves an unfinished line for the next
            // chunk. It runs after each Push and once more after Finish.
            while (auto resource = parser.Next()) {
                if (resource->TypeName() != AFile.Type)
                    throw BulkExportError(parser.Source() + ":" + std::to_string(parser.Lines()) + ": a " +
                                          resource->TypeName() + " where the manifest says the file holds " +
                                          AFile.Type);
                ++download.Lines;
            }
        };
        TMVHttpHeaders headers = HeadersFor(AFile.URL, AWithToken);
        headers.emplace_back("Accept", "application/fhir+ndjson");
        // The callback keeps a running total in download.Bytes for its limits; the value returned
        // at the end replaces it. An exception thrown in the callback ends the transfer.
        download.Bytes = AHttp.Download(
            AFile.URL,
            [&](std::string_view ABytes) {
                if (Cancelled()) throw BulkExportCancelled("cancelled");
                // AStop is the flag all workers share. This message does not reach the user,
                // because Download keeps only the first failure.
                if (AStop) throw BulkExportError("stopped: another file failed");
                // Looked at once, on the first chunk, when the headers are known and nothing is
                // written yet. A login page in HTML is so refused by its type and not by a
                // puzzling JSON error.
                if (!typeChecked) {
                    const std::string type = AHttp.ResponseHeader("Content-Type");
                    if (!IsNdjsonMediaType(type))
                        throw BulkExportError("the file came as \"" + TMVHttp::MaskedText(type.substr(0, 100)) +
                                              "\", not as NDJSON (application/fhir+ndjson)");
                    typeChecked = true;
                }
                download.Bytes += ABytes.size();
                // Small files may shrink very well, so the ratio counts only past 1 MiB decoded.
                // With a limit of 100, 30,000 bytes received allow 3,000,000 decoded, and a file
                // at 4,000,000 fails. The max with 1 keeps the allowance above zero while no
                // received bytes are counted.
                if (download.Bytes > (std::uint64_t{1} << 20) &&
                    static_cast<double>(download.Bytes) >
                        FOptions.MaxCompressionRatio * static_cast<double>(std::max<std::uint64_t>(AHttp.ReceivedBytes(), 1)))
                    throw BulkExportError("the file grew from " + std::to_string(AHttp.ReceivedBytes()) +
                                          " bytes received to more than " + std::to_string(download.Bytes) +
                                          " decoded, past the compression ratio allowed (" +
                                          std::to_string(static_cast<long long>(FOptions.MaxCompressionRatio)) + ":1)");
                // Added and compared in one atomic step, so the worker whose chunk crosses the
                // limit sees it, however the threads interleave. Bytes of all files count,
                // finished or not.
                if ((ATotalBytes += ABytes.size()) > FOptions.MaxTotalBytes)
                    throw BulkExportError("the export's files pass the limit of " + std::to_string(FOptions.MaxTotalBytes) +
                                          " bytes in all");
                // A byte-order mark belongs at the start of a text only; the
                // JSON reader skips one before each line's text, so it is
                // looked for here (across chunk edges too).
                const std::string edge = bomEdge + std::string(ABytes.substr(0, 2));
                // A mark is three bytes, so two kept bytes plus the first two of this chunk are
                // enough to find one split over the edge.
                const std::size_t inEdge = edge.find(kBom);
                const std::uint64_t before = download.Bytes - ABytes.size();
                // At the very start of the file the search begins at byte 1, which leaves a
                // leading mark alone.
                const std::size_t inChunk = ABytes.find(kBom, before == 0 ? 1 : 0);
                // Position in the whole file. If 10 bytes came before, ending in EF BB, and this
                // chunk starts with BF, the result is 10 - 2 + 0 = 8. A leading mark split as EF
                // and BB BF gives 1 - 1 + 0 = 0, which is allowed.
                const std::uint64_t at = inEdge != std::string::npos ? before - bomEdge.size() + inEdge
                                         : inChunk != std::string_view::npos ? before + inChunk
                                                                             : 0;
                if (at > 0)
                    throw BulkExportError(parser.Source() + ": byte " + std::to_string(at) +
                                          ": a byte-order mark inside the file");
                bomEdge = (bomEdge + std::string(ABytes.substr(ABytes.size() - std::min<std::size_t>(ABytes.size(), 2))));
                // Old and new tail are joined before the cut to two bytes, so chunks of a single
                // byte still leave the last two bytes of the file here.
                bomEdge.erase(0, bomEdge.size() - std::min<std::size_t>(bomEdge.size(), 2));
                parser.Push(ABytes);
                // The chunk's complete lines are checked before the chunk is written, so a bad
                // line stops the file before these bytes reach the disk.
                take();
                for (std::size_t written = 0; written < ABytes.size();) {
                    const ssize_t n = ::write(fd, ABytes.data() + written, ABytes.size() - written);
                    // A signal may interrupt write before it took anything; the same bytes are
                    // offered again. A short write just moves the start forward.
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) throw BulkExportError("writing " + part.string() + " failed: " + std::strerror(errno));
                    written += static_cast<std::size_t>(n);
                }
                if (!ABytes.empty()) last = ABytes.back();
            },
            FOptions.MaxFileBytes, headers);
        // Some file systems report a failed write only at close, so the result is checked before
        // the file gets its final name.
        if (!closeFile()) throw BulkExportError("writing " + part.string() + " failed: " + std::strerror(errno));
        // Every NDJSON line ends with a line feed: a file without one at its
        // end was cut short.
        if (last != '\n') throw BulkExportError("the file ends inside a line: it was cut short");
        parser.Finish();
        take();
        // An empty file passes only if the manifest gives a count of 0. With no count (-1) it is
        // refused, since an empty answer may as well be a failed one.
        if (download.Bytes == 0 && AFile.Count != 0)
            throw BulkExportError("the file came empty (" + AHttp.ResponseText() + ")");
        if (AFile.Count >= 0 && download.Lines != AFile.Count)
            throw BulkExportError(std::to_string(download.Lines) + " resources arrived where the manifest says " +
                                  std::to_string(AFile.Count));
        // Renamed without writing over anything that came there meanwhile
        // (a hard link fails on a name taken; where the file system has
        // none, the name is looked at first).
        if (::link(part.c_str(), APath.c_str()) == 0) {
            std::error_code ignored;  // the file is whole under its name; a part left over is only untidy
            std::filesystem::remove(part, ignored);
        } else if (errno == EEXIST) {
            throw BulkExportError(APath.string() + " is there already; an export does not write over files");
        } else {
            if (Taken(APath))
                throw BulkExportError(APath.string() + " is there already; an export does not write over files");
            // rename replaces a file of that name without asking, which is why the look just above
            // has to come first.
            std::filesystem::rename(part, APath);
        }
    } catch (const BulkExportCancelled&) {
        discard();
        throw;
    } catch (const EMVHttpProtocolError& e) {
        discard();
        throw BulkExportError(ShownURL(AFile.URL) + ": " + AHttp.ResponseText() + ": " + AnswerSummary(e.ErrorMessage()),
                              e.ErrorCode());
    } catch (const std::exception& e) {
        discard();
        // A transfer broken off by the cancel flag arrives here as an ordinary HTTP exception. The
        // flag tells it from a real failure, so the caller gets the cancel.
        if (Cancelled()) throw BulkExportCancelled("cancelled");
        throw BulkExportError(ShownURL(AFile.URL) + ": " + e.what());
    }
    return download;
}

std::vector<std::filesystem::path> BulkExportClient::FilesInTheWay(const std::filesystem::path& AFolder,
                                                                   const std::vector<std::string>& ATypes) {
    std::vector<std::filesystem::path> found;
    auto look = [&](const std::filesystem::path& AIn, bool AByType) {
        // A folder that does not exist sets the error, the loop is skipped and nothing counts as
        // in the way. The error and deleted folders are often missing.
        std::error_code error;
        for (std::filesystem::directory_iterator it(AIn, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            std::string stem;
            // 7 and 12 are the lengths of ".ndjson" and ".ndjson.part". A part file left by a
            // broken run is in the way too, since DownloadOne refuses to open over it.
            if (name.ends_with(".ndjson")) stem = name.substr(0, name.size() - 7);
            else if (name.ends_with(".ndjson.part")) stem = name.substr(0, name.size() - 12);
            else continue;
            if (AByType) {
                // Undoes the numbering of Download: "Observation-2" is looked up as "Observation".
                // A dash with no digits after it stays part of the name.
                const std::size_t dash = stem.rfind('-');
                if (dash != std::string::npos && dash + 1 < stem.size() &&
                    std::all_of(stem.begin() + static_cast<long>(dash) + 1, stem.end(),
                                [](char c) { return c >= '0' && c <= '9'; }))
                    stem.resize(dash);
                if (std::find(ATypes.begin(), ATypes.end(), stem) == ATypes.end()) continue;
            }
            found.push_back(it->path());
        }
    };
    // With types asked for, only their files in the main folder matter; without, any NDJSON file
    // does. In the two subfolders every such file counts, whatever its type.
    look(AFolder, !ATypes.empty());
    look(AFolder / "error", false);
    look(AFolder / "deleted", false);
    // Directory order is not defined; sorting gives the same message for the same folder.
    std::sort(found.begin(), found.end());
    return found;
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
        // Counted per folder and type: three Observation files become Observation.ndjson,
        // Observation-2.ndjson and Observation-3.ndjson, and the error folder starts again at 1.
        const int n = ++perName[(AIn / stem).string()];
        // The job keeps a pointer into AManifest, so the manifest must stay unchanged until the
        // workers are joined.
        jobs.push_back({&AFile, AIn / (stem + (n > 1 ? "-" + std::to_string(n) : "") + ".ndjson")});
    };
    const std::size_t files = AManifest.Output.size() + AManifest.Error.size() + AManifest.Deleted.size();
    // Checked before any name is worked out or folder made, so a manifest that is too long leaves
    // nothing behind.
    if (files > static_cast<std::size_t>(FOptions.MaxFiles))
        throw BulkExportError("the manifest names " + std::to_string(files) + " files, more than the " +
                              std::to_string(FOptions.MaxFiles) + " allowed");
    for (const BulkExportFile& file : AManifest.Output) place(file, AFolder);
    for (const BulkExportFile& file : AManifest.Error) place(file, AFolder / "error");
    for (const BulkExportFile& file : AManifest.Deleted) place(file, AFolder / "deleted");
    PrepareFolder(AFolder);
    if (!AManifest.Error.empty()) PrepareFolder(AFolder / "error");
    if (!AManifest.Deleted.empty()) PrepareFolder(AFolder / "deleted");
    // Nothing is fetched while any file's place is taken.
    std::vector<std::filesystem::path> inTheWay;
    for (const Job& job : jobs) {
        std::filesystem::path part = job.Path;
        part += ".part";
        if (Taken(job.Path)) inTheWay.push_back(job.Path);
        if (Taken(part)) inTheWay.push_back(part);
    }
    if (!inTheWay.empty())
        throw BulkExportError("the export's files would go where " + Names(inTheWay) +
                              " already are; an export does not write over files (move them or choose another folder)");

    // Each worker's HTTP component is made here, on the caller's thread
    // (ConfigureHttp runs here only).
    const int count = std::min<int>(FOptions.MaxDownloadsInFlight, static_cast<int>(jobs.size()));
    std::vector<std::unique_ptr<TMVHttp>> https;
    for (int i = 0; i < count; ++i) {
        https.push_back(NewHttp());
        // These settings come after NewHttp and so override what ConfigureHttp chose for them.
        https.back()->set_FollowRedirects(true);  // GET only; headers never cross origins
        https.back()->set_RefuseLinkLocal(true);   // the manifest is the server's word: no metadata service
        // The option's count may be wider than long where long has 32 bits; it is capped so that
        // it cannot wrap to a small or negative timeout.
        https.back()->set_DownloadTimeoutMs(static_cast<long>(
            std::min<std::chrono::milliseconds::rep>(FOptions.MaxDownloadTime.count(), std::numeric_limits<long>::max())));
        https.back()->set_CancelFlag(FOptions.CancelFlag);
    }
    // Sized beforehand and filled by index, so the results come in the manifest's order whichever
    // file finishes first.
    std::vector<BulkExportDownload> done(jobs.size());
    // vector<bool> packs several entries into one byte, so even writes to different indexes need
    // the lock.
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
        // exchange gives back the old value, so only the first failure stores its message. Those
        // that follow are mostly workers stopping because of it.
        if (!failed.exchange(true)) {
            firstError = AMessage;
            firstStatus = AStatus;
        }
    };
    auto work = [&](TMVHttp& AHttp) {
        // next++ hands each job to one worker. After a failure no new job is started, and the
        // running ones stop at their next chunk.
        for (std::size_t i = next++; i < jobs.size() && !failed; i = next++) {
            try {
                BulkExportDownload got =
                    DownloadOne(AHttp, *jobs[i].File, jobs[i].Path, AManifest.RequiresAccessToken, failed, bytes);
                std::lock_guard<std::mutex> guard(lock);
                done[i] = std::move(got);
                arrived[i] = true;
                // Counted after the result is stored, so once the count reaches the number of
                // jobs, every entry of done is filled.
                ++filesDone;
            } catch (const BulkExportError& e) {
                fail(e.what(), e.Status());
            } catch (const std::exception& e) {
                // An exception leaving a thread's function would end the whole program, so
                // failures are turned into a message for the caller's thread.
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
        // An export arrives whole or not at all: files that got their final name before another
        // failed are taken away again. Part files are removed by DownloadOne.
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            std::error_code ignored;
            if (arrived[i]) std::filesystem::remove(jobs[i].Path, ignored);
        }
    };
    try {
        // Starting a thread may throw when the system has none left; the handler below then stops
        // and joins those already running.
        for (int i = 0; i < count; ++i) workers.emplace_back(work, std::ref(*https[static_cast<std::size_t>(i)]));
        // Progress is reported on this thread, between looks at the workers.
        BulkExportProgress reported{0, "", -1, static_cast<int>(jobs.size()), 0};
        for (;;) {
            const BulkExportProgress now{0, "", filesDone.load(), static_cast<int>(jobs.size()), bytes.load()};
            // Setting the shared flag stops the workers too, and also wins if the last file
            // arrives at the same moment: the export then ends as cancelled.
            if (Cancelled()) failed = true;
            const bool finished = now.FilesDone == now.FilesTotal || failed;
            // Reports when another file is done, at the end if bytes were added, and otherwise
            // after each further 64 MiB, so that a large file shows progress without a call every
            // 50 ms. Nothing is reported after a failure.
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
        // Joined before the removal: a worker still running could give a file its final name after
        // removeArrived had passed it by.
        for (std::thread& worker : workers) worker.join();
        removeArrived();
        throw;
    }
    for (std::thread& worker : workers) worker.join();
    if (failed) {
        removeArrived();
        // A cancel sets the flag without storing a message, so it is asked about before firstError
        // is used.
        if (Cancelled()) throw BulkExportCancelled("the export was cancelled while its files came; they were removed");
        throw BulkExportError("the export's files did not all arrive: " + firstError, firstStatus);
    }
    return done;
}

std::vector<BulkExportDownload> BulkExportClient::Export(const BulkExportRequest& ARequest,
                                                         const std::filesystem::path& AFolder,
                                                         BulkExportManifest* AManifest) {
    // A folder holding an earlier export's files would fail the download at
    // the end: said before anything is asked of the server.
    const std::vector<std::filesystem::path> inTheWay = FilesInTheWay(AFolder, ARequest.Types);
    if (!inTheWay.empty())
        throw BulkExportError(AFolder.string() + " already holds files of an export (" + Names(inTheWay) +
                              "); an export does not write over files: move them or choose another folder");
    PrepareFolder(AFolder);  // a folder others may write is refused before the kick-off too
    const std::string status = KickOff(ARequest);
    // The flag may have been set while the kick-off was being answered. The job exists on the
    // server by then, so it is deleted and not just dropped.
    if (Cancelled()) {
        try {
            Cancel(status);
        } catch (const EMVError&) {
        }
        throw BulkExportCancelled("the export was cancelled as it started; the server was asked to delete it");
    }
    // On a cancel or when the time is up, WaitForManifest asks for the deletion itself, so its
    // exceptions pass through here.
    const BulkExportManifest manifest = WaitForManifest(status);
    std::vector<BulkExportDownload> downloads;
    try {
        downloads = Download(manifest, AFolder);
    } catch (const BulkExportCancelled&) {
        try {
            // Only a cancel deletes the job. After any other download failure it stays on the
            // server.
            Cancel(status);
        } catch (const EMVError&) {
        }
        throw;
    }
    // Filled only when every file arrived; after an exception the caller's manifest is as it was.
    if (AManifest) *AManifest = manifest;
    return downloads;
}

}  // namespace mv
