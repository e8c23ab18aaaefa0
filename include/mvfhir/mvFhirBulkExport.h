// FHIR Bulk Data export: the asynchronous $export (system, Patient, Group),
// its status polled until the manifest comes, and its NDJSON files fetched
// to a folder, a bounded number at a time, each streamed to disk.
//
// Nothing is reported complete unless it is: an export the server reports
// failed, a poll past the time allowed, a file that did not arrive whole (a
// broken transfer, fewer lines than the manifest's count) or is not what the
// manifest says (another media type, a line that is no resource, a resource
// of another type, an empty body), a bound passed, raises BulkExportError,
// and a file that did not arrive is never left in the folder.
//
// Thread safety: a client is used by one thread at a time (it runs its own
// download threads, each with its own TMVHttp, inside Download).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mvfhir/mvFhirNdjson.h"
#include "mvfhir/mvFhirTokenSource.h"
#include "mvfhir/mvHttp.h"

namespace mv {

enum class BulkExportLevel { System, Patient, Group };

// What to export (the kick-off's parameters).
struct BulkExportRequest {
    BulkExportLevel Level = BulkExportLevel::System;
    std::string GroupId;                   // for Level Group
    std::vector<std::string> Types;        // _type
    std::string Since;                     // _since, a FHIR instant
    std::vector<std::string> TypeFilters;  // _typeFilter, each a search of one type
    std::string OutputFormat;              // _outputFormat; "" leaves the server's (NDJSON)
};

// A file of the manifest's output or error list.
struct BulkExportFile {
    std::string Type;
    std::string URL;
    std::int64_t Count = -1;  // the resources in it, -1 when the manifest does not say
};

// The completion manifest.
struct BulkExportManifest {
    std::string TransactionTime;
    std::string Request;
    bool RequiresAccessToken = false;
    std::vector<BulkExportFile> Output;
    std::vector<BulkExportFile> Error;
    // Resources deleted since _since: files of Bundles (type "Bundle") of
    // DELETE requests.
    std::vector<BulkExportFile> Deleted;
    std::string Text;  // as received
};

// Where an export stands, for progress reports.
struct BulkExportProgress {
    int Status = 0;        // the last poll's HTTP status (202 running, 200 done); 0 while downloading
    std::string Progress;  // its X-Progress, "" without one
    int FilesDone = 0;
    int FilesTotal = 0;
    std::uint64_t Bytes = 0;  // downloaded so far
};

// A file downloaded: the manifest's entry, where it is, its size and lines.
struct BulkExportDownload {
    BulkExportFile File;
    std::filesystem::path Path;
    std::uint64_t Bytes = 0;
    std::int64_t Lines = 0;  // the resources in it
    // The read issues of its resources (unknown elements, ...; the bytes are
    // kept as they came): the first 100, and how many in all.
    std::vector<NdjsonIssue> Issues;
    std::int64_t IssueCount = 0;
};

struct BulkExportOptions {
    // Sent as "Authorization: Bearer ..." to the base URL's origin only: on
    // kick-off, polls and cancel, and on downloads when the manifest's
    // requiresAccessToken is true. Never shown in messages.
    std::string AccessToken;
    // Or a token source (a SMART login), asked for the token of each
    // request, so that a long export renews it; a 401 to the kick-off, a
    // poll or the cancel is tried once more with its fresh token.
    std::shared_ptr<TMVTokenSource> TokenSource;
    // More request headers (an API key): to the base URL's origin only, on
    // every request there.
    TMVHttpHeaders Headers;
    // The longest the polls may take in all.
    std::chrono::milliseconds MaxWait = std::chrono::hours(1);
    // The longest one file's download may take in all.
    std::chrono::milliseconds MaxDownloadTime = std::chrono::hours(4);
    // Without Retry-After, the first wait; each further one doubles, up to
    // MaxPollInterval. A Retry-After is honoured up to MaxPollInterval.
    std::chrono::milliseconds FirstPollInterval = std::chrono::seconds(1);
    std::chrono::milliseconds MaxPollInterval = std::chrono::minutes(1);
    // Downloads at a time (at least 1).
    int MaxDownloadsInFlight = 4;
    // The largest file accepted, in bytes (as written, after any gzip or
    // deflate encoding is undone).
    std::uint64_t MaxFileBytes = std::uint64_t{64} << 30;
    // The most bytes of one export's files in all, and the most files of a
    // manifest (outputs, errors and deleted).
    std::uint64_t MaxTotalBytes = std::uint64_t{1} << 40;
    int MaxFiles = 100000;
    // A compressed answer may grow by this factor at most (a gzip bomb turns
    // 300 KB into 300 MB); the first MiB of a file is not held to it.
    double MaxCompressionRatio = 200;
    // The release the files' resources are read with (every line must be a
    // resource of the manifest's type); fverUnknown reads with STU3. A
    // FhirClient's export client takes the client's.
    TMVFHIRVersion Release = fverUnknown;
    // Strict: a read issue in a file (an element the release does not know)
    // fails the export too; lenient: it is kept in the download's Issues.
    TMVFHIRReadMode ReadMode = frmLenient;
    // A flag another thread (or a signal handler) may set to stop the
    // export: polls and downloads stop, the files of the call are removed,
    // Export asks the server to cancel the job, and BulkExportCancelled is
    // raised. Not owned; nullptr watches none.
    const std::atomic<bool>* CancelFlag = nullptr;
    // Called after each poll, each file downloaded and every 64 MiB (on the
    // calling thread). An exception from it stops the export.
    std::function<void(const BulkExportProgress&)> OnProgress;
    // Applied to each TMVHttp the client makes (CA bundle, proxy, time-outs),
    // always on the thread that called the client.
    std::function<void(TMVHttp&)> ConfigureHttp;
};

// An export that did not complete: the server's error (with its status and
// the OperationOutcome's text when it sent one), the wait exceeded, or a file
// that did not arrive whole.
class BulkExportError : public EMVError {
public:
    explicit BulkExportError(const std::string& AMessage, int AStatus = 0) : EMVError(AMessage), FStatus(AStatus) {}
    int Status() const { return FStatus; }

private:
    int FStatus;
};

// An export stopped by its CancelFlag.
class BulkExportCancelled : public BulkExportError {
public:
    explicit BulkExportCancelled(const std::string& AMessage) : BulkExportError(AMessage) {}
};

class BulkExportClient {
public:
    // ABaseURL is the FHIR base ("http://host/fhir/").
    explicit BulkExportClient(std::string ABaseURL, BulkExportOptions AOptions = {});

    // Starts an export; returns its status URL (the answer's Content-Location).
    std::string KickOff(const BulkExportRequest& ARequest);
    // Polls the status URL until the manifest comes (honouring Retry-After
    // and backing off), raising BulkExportError on an error answer or when
    // MaxWait has passed (the job then cancelled). When the CancelFlag is
    // set it cancels the job and raises BulkExportCancelled.
    BulkExportManifest WaitForManifest(const std::string& AStatusURL);
    // Asks the server to cancel the export (DELETE on the status URL); sent
    // even when the CancelFlag is set, within 10 s.
    void Cancel(const std::string& AStatusURL);
    // Downloads every output, error and deleted file into AFolder (made if
    // missing) as TYPE.ndjson, TYPE-2.ndjson, ..., error/OperationOutcome.ndjson,
    // ... and deleted/Bundle.ndjson, ...; a file already there is never
    // written over (an error, raised before anything is fetched). The folder
    // must be the caller's and writable by no one else. Files arrive as
    // "*.part" (made afresh, never through a link) and are renamed once whole:
    // of an NDJSON media type, every line a resource of the manifest's type,
    // ending with a line feed, as many as the manifest's count where it gives
    // one. Files are fetched only from http(s) URLs whose host is not at a
    // link-local or unspecified address. On any failure the other downloads
    // stop, the files of this call are removed and BulkExportError raised.
    std::vector<BulkExportDownload> Download(const BulkExportManifest& AManifest, const std::filesystem::path& AFolder);
    // The export's files already in AFolder that a download could clash with
    // (*.ndjson and *.ndjson.part there and in its error/ and deleted/
    // folders; with ATypes, in AFolder only those of these types:
    // TYPE.ndjson, TYPE-N.ndjson); empty when there are none.
    static std::vector<std::filesystem::path> FilesInTheWay(const std::filesystem::path& AFolder,
                                                            const std::vector<std::string>& ATypes = {});
    // KickOff, WaitForManifest and Download in one; raises before the
    // kick-off when AFolder holds files in the way (FilesInTheWay).
    std::vector<BulkExportDownload> Export(const BulkExportRequest& ARequest, const std::filesystem::path& AFolder,
                                           BulkExportManifest* AManifest = nullptr);

    // The kick-off URL of a request (the base, the level, the parameters).
    std::string KickOffURL(const BulkExportRequest& ARequest) const;
    // Reads a manifest's JSON text; BulkExportError when it is none.
    static BulkExportManifest ParseManifest(const std::string& AText);

private:
    std::unique_ptr<TMVHttp> NewHttp() const;
    // The headers for a request to AURL: Headers and (AWithToken) the
    // Authorization header, to the base URL's origin only.
    TMVHttpHeaders HeadersFor(const std::string& AURL, bool AWithToken = true) const;
    // One file through AHttp; AStop set by another file's failure stops it,
    // ATotalBytes counts what arrived.
    BulkExportDownload DownloadOne(TMVHttp& AHttp, const BulkExportFile& AFile, const std::filesystem::path& APath,
                                   bool AWithToken, const std::atomic<bool>& AStop,
                                   std::atomic<std::uint64_t>& ATotalBytes) const;
    bool Cancelled() const { return FOptions.CancelFlag && FOptions.CancelFlag->load(); }
    // Sleeps up to AWait, waking early when the CancelFlag is set.
    void Sleep(std::chrono::milliseconds AWait) const;
    void Report(const BulkExportProgress& AProgress) const;
    // A request through FHttp with HeadersFor(AURL) and AExtra, sent once
    // more with a fresh token from the token source after a 401.
    std::string Send(const char* AVerb, const std::string& AURL, const TMVHttpHeaders& AExtra);

    std::string FBaseURL;
    BulkExportOptions FOptions;
    std::unique_ptr<TMVHttp> FHttp;  // kick-off, polls, cancel
};

}  // namespace mv
