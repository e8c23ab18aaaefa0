// Bulk export against the stub server: the kick-off's request, polls that
// honour Retry-After, the manifest, downloads with the token only where it
// may go, and every way an export can fall short raising.
#include "mvfhir/mvFhirBulkExport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mvfhir/mvFhirNdjson.h"
#include "mvfhir/mvFhirRestClient.h"
#include "cli_runner.h"
#include "stub_server.h"

using namespace mv;
using namespace std::chrono_literals;

namespace {

const std::string kPatients = "{\"resourceType\":\"Patient\",\"id\":\"a\"}\n{\"resourceType\":\"Patient\",\"id\":\"b\"}\n";

// AOutputs and AErrors are File() objects already joined by commas; an empty string gives an empty
// list. The result is plain text, so it serves both as a stub's answer and as the input of
// ParseManifest.
std::string Manifest(const std::string& AOutputs, bool ARequiresToken = true, const std::string& AErrors = "") {
    return R"({"transactionTime":"2026-01-01T00:00:00Z","request":"x","requiresAccessToken":)" +
           std::string(ARequiresToken ? "true" : "false") + R"(,"output":[)" + AOutputs + R"(],"error":[)" + AErrors +
           "]}";
}

// A negative ACount leaves "count" out of the entry altogether, so such a file has no number of
// lines to be checked against. A count of 0 would still be written.
std::string File(const std::string& AType, const std::string& AURL, int ACount = -1) {
    return R"({"type":")" + AType + R"(","url":")" + AURL + "\"" +
           (ACount >= 0 ? ",\"count\":" + std::to_string(ACount) : "") + "}";
}

mvtest::Canned Ndjson(const std::string& AText) { return {200, {}, AText, "application/fhir+ndjson"}; }

class BulkExportStub : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mvtest::LoadSTU3Definitions(); }
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folder. The folder is only named and cleared here, not created: the downloads
        // make it, and a test that needs something in it beforehand creates it itself.
        folder = std::filesystem::temp_directory_path() /
                 ("mvfhir-bulk-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        // Polls that carry no Retry-After start 10 ms apart, so the tests don't wait. The maximum
        // of 2 s lies above the Retry-After of 1 s the stub sends, which is therefore waited in
        // full unless a test lowers it.
        options.FirstPollInterval = 10ms;
        options.MaxPollInterval = 2s;
        options.MaxDownloadsInFlight = 1;  // the stub answers in order
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    // The Content-Location is the URL the exporter polls and, on cancelling, deletes. Queued
    // answers are used up in order before the standing one given by Answer, so what a test queues
    // after this goes to the polls and then to the files.
    void QueueKickOff() { stub.Queue({202, {{"Content-Location", stub.Base() + "status/1"}}, ""}); }
    // Lists what is in the folder and its subfolders, part files included, so an empty list means
    // that no half-written file is left either. A folder that was never made counts as empty,
    // since iterating over it would throw. Sorting makes the result independent of the directory's
    // order.
    std::vector<std::string> FolderFiles() const {
        std::vector<std::string> names;
        if (!std::filesystem::exists(folder)) return names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) names.push_back(std::filesystem::relative(entry.path(), folder).string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // GoogleTest builds a new fixture for each test, so the queue, the request count and the
    // options start afresh every time.
    mvtest::StubServer stub;
    BulkExportOptions options;
    std::filesystem::path folder;
};

TEST_F(BulkExportStub, KickOffPollsAndDownloadsHonouringRetryAfter) {
    QueueKickOff();
    // Two polls that don't finish the job: a 202 that asks for a second's wait, and a 429, which
    // has to be taken as "ask again" and not as a failure. With the kick-off, the manifest and the
    // two files this makes the six requests counted below.
    stub.Queue({202, {{"Retry-After", "1"}, {"X-Progress", "50% done"}}, ""});
    stub.Queue({429, {{"Retry-After", "0"}}, ""});
    stub.Queue({200, {}, Manifest(File("Patient", stub.Base() + "files/p", 2) + "," + File("Patient", stub.Base() + "files/q")),
                "application/json"});
    stub.Queue(Ndjson(kPatients));
    stub.Queue(Ndjson(kPatients));
    options.AccessToken = "tok-123";
    std::vector<BulkExportProgress> reports;
    options.OnProgress = [&](const BulkExportProgress& AProgress) { reports.push_back(AProgress); };
    BulkExportClient exporter(stub.Base(), options);
    BulkExportRequest request;
    request.Types = {"Patient", "Observation"};
    BulkExportManifest manifest;
    // The manifest comes back through the last argument; the returned downloads are in the
    // manifest's order, the two Patient files here.
    const auto downloads = exporter.Export(request, folder, &manifest);

    const auto requests = stub.All();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].target, "/fhir/$export?_type=Patient,Observation");
    EXPECT_EQ(requests[0].Header("Prefer"), "respond-async");
    EXPECT_EQ(requests[0].accept, "application/fhir+json");
    // The token is expected on all six requests, the files too, because this manifest requires it
    // and its files are on the server's own origin.
    for (const auto& sent : requests) EXPECT_EQ(sent.Header("Authorization"), "Bearer tok-123") << sent.target;
    EXPECT_EQ(requests[1].target, "/fhir/status/1");
    // The gap runs from the first poll to the second, the one after the Retry-After of 1 s. The 50
    // ms below a full second leave room for the clocks and for the time each request takes to
    // arrive.
    EXPECT_GE(requests[2].at - requests[1].at, 950ms);  // Retry-After: 1
    EXPECT_EQ(requests[4].target, "/fhir/files/p");
    EXPECT_EQ(requests[4].accept, "application/fhir+ndjson");

    EXPECT_EQ(manifest.TransactionTime, "2026-01-01T00:00:00Z");
    EXPECT_TRUE(manifest.RequiresAccessToken);
    ASSERT_EQ(downloads.size(), 2u);
    // Two files of one type would share a name, so the second gets "-2". It sorts first because
    // '-' comes before '.' in ASCII.
    EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"Patient-2.ndjson", "Patient.ndjson"}));
    EXPECT_EQ(downloads[0].Lines, 2);
    EXPECT_EQ(downloads[0].Bytes, kPatients.size());
    NdjsonReader reader(downloads[1].Path.string());
    EXPECT_EQ(reader.Next()->GetString("id/value"), "a");
    EXPECT_EQ(reader.Next()->GetString("id/value"), "b");
    EXPECT_EQ(reader.Next(), nullptr);
    ASSERT_GE(reports.size(), 3u);
    // The first report is of the first poll's 202, not of the kick-off: it carries that poll's
    // X-Progress text.
    EXPECT_EQ(reports[0].Status, 202);
    EXPECT_EQ(reports[0].Progress, "50% done");
    EXPECT_EQ(reports.back().FilesDone, 2);
    // The bytes add up over the files: twice 72 is 144.
    EXPECT_EQ(reports.back().Bytes, 2 * kPatients.size());
}

// The token goes with the files only when the manifest requires it, and
// never to another origin; other headers go to the server's origin only.
TEST_F(BulkExportStub, TheTokenGoesOnlyWhereItMay) {
    // A second stub listens on another port, and a different port alone makes a different origin.
    mvtest::StubServer elsewhere;
    struct Case {
        bool requiresToken;
        bool otherOrigin;
        bool sent;
    };
    // The second case tells the two kinds of header apart: on the server's own origin the
    // X-Api-Key goes along even though the manifest asks for no token and the Authorization header
    // stays away.
    for (const Case& c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
        mvtest::StubServer& files = c.otherOrigin ? elsewhere : stub;
        const std::size_t before = files.Count();
        // Each round downloads a Patient file again, and a file already in the folder would make
        // the download fail.
        std::filesystem::remove_all(folder);
        files.Queue(Ndjson(kPatients));
        options.AccessToken = "tok-123";
        options.Headers = {{"X-Api-Key", "key-9"}};
        BulkExportClient exporter(stub.Base(), options);
        BulkExportManifest manifest = BulkExportClient::ParseManifest(
            Manifest(File("Patient", files.Base() + "files/p"), c.requiresToken));
        exporter.Download(manifest, folder);
        ASSERT_EQ(files.Count(), before + 1);
        // The empty string stands for a header that was not sent.
        EXPECT_EQ(files.Last().Header("Authorization"), c.sent ? "Bearer tok-123" : "")
            << c.requiresToken << c.otherOrigin;
        EXPECT_EQ(files.Last().apiKey, c.otherOrigin ? "" : "key-9");
    }
}

// Each way an export falls short raises BulkExportError, and no file of
// the call stays in the folder.
TEST_F(BulkExportStub, AnExportThatFallsShortRaisesAndLeavesNoFiles) {
    const std::string outcome =
        R"({"resourceType":"OperationOutcome","issue":[{"severity":"error","code":"exception","diagnostics":"job failed"}]})";
    struct Case {
        const char* name;
        std::vector<mvtest::Canned> answers;  // after the kick-off
        const char* message;
    };
    const std::string two = File("Patient", stub.Base() + "files/p") + "," + File("Patient", stub.Base() + "files/q");
    // Each message is looked for inside the exception's text. In the second case the first file
    // has already arrived when the 404 comes, so it must be removed again. The file type
    // "../../etc" is refused because the type becomes part of the file's name. The cut file is 72
    // - 5 = 67 bytes long and ends right after the second line's "id":, with no newline.
    const Case cases[] = {
        {"the job fails", {{500, {}, outcome}}, "job failed"},
        {"a file is missing", {{200, {}, Manifest(two), "application/json"}, Ndjson(kPatients), {404, {}, outcome}},
         "404"},
        {"a file is short of its count",
         {{200, {}, Manifest(File("Patient", stub.Base() + "files/p", 3)), "application/json"}, Ndjson(kPatients)},
         "2 resources arrived where the manifest says 3"},
        {"a file of no resource type",
         {{200, {}, Manifest(File("../../etc", stub.Base() + "files/p")), "application/json"}},
         "no resource type"},
        {"the manifest is no manifest", {{200, {}, R"({"output":"x"})", "application/json"}}, "manifest"},
        {"a file cut inside a line",
         {{200, {}, Manifest(File("Patient", stub.Base() + "files/p")), "application/json"},
          Ndjson(kPatients.substr(0, kPatients.size() - 5))},
         "cut short"},
        {"a file answered with a redirect to nowhere",
         {{200, {}, Manifest(File("Patient", stub.Base() + "files/p")), "application/json"}, {302, {}, ""}},
         "302"},
        {"a 3xx status", {{303, {}, ""}}, "303"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(folder);
        // The kick-off has to be queued before the case's answers, as they are served in the order
        // they were queued.
        QueueKickOff();
        for (const auto& answer : c.answers) stub.Queue(answer);
        BulkExportClient exporter(stub.Base(), options);
        try {
            exporter.Export({}, folder);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const BulkExportError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_TRUE(FolderFiles().empty()) << c.name;
        stub.Answer(200);  // clears what the case left queued
    }
}

// Several files in flight: one failing stops the export, and neither the
// files that arrived nor any part of one stays.
TEST_F(BulkExportStub, AFailureAmongParallelDownloadsRemovesEveryFile) {
    options.MaxDownloadsInFlight = 3;
    std::string files;
    for (const char* name : {"a", "b", "c", "d"})
        files += (files.empty() ? "" : ",") + File("Patient", stub.Base() + "files/" + name);
    // Answer empties the queue, so it comes before the Queue calls. Three downloads run at once,
    // and which of them gets the 404 is a matter of timing; the test needs just one to fail. A
    // fourth request, if it is made at all, gets this good answer.
    stub.Answer(200, {}, kPatients, "application/fhir+ndjson");
    stub.Queue(Ndjson(kPatients));
    stub.Queue(Ndjson(kPatients));
    stub.Queue({404, {}, ""});
    BulkExportClient exporter(stub.Base(), options);
    EXPECT_THROW(exporter.Download(BulkExportClient::ParseManifest(Manifest(files)), folder), BulkExportError);
    EXPECT_TRUE(FolderFiles().empty());

    // A progress callback that throws stops the export the same way.
    options.OnProgress = [](const BulkExportProgress&) { throw EMVError("enough"); };
    // The 404 was the last queued answer and has been used up, so the files would now all arrive
    // well. What stops this export is the callback's exception, which reaches the caller of
    // Download.
    BulkExportClient impatient(stub.Base(), options);
    EXPECT_THROW(impatient.Download(BulkExportClient::ParseManifest(Manifest(files)), folder), EMVError);
    EXPECT_TRUE(FolderFiles().empty());

    // A file already there is never written over.
    options.OnProgress = nullptr;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "Patient.ndjson") << "mine\n";
    BulkExportClient careful(stub.Base(), options);
    EXPECT_THROW(careful.Download(BulkExportClient::ParseManifest(Manifest(files)), folder), BulkExportError);
    // The files b, c and d must not stay, but cleaning up may remove only what the call itself
    // made: the user's file keeps its name and its content.
    EXPECT_EQ(FolderFiles(), std::vector<std::string>{"Patient.ndjson"});
    EXPECT_EQ(mvtest::Slurp(folder / "Patient.ndjson"), "mine\n");
}

// A job that never completes is given up after MaxWait, not waited for.
TEST_F(BulkExportStub, AJobThatNeverCompletesIsBounded) {
    stub.Answer(202, {{"Retry-After", "1"}});  // (clears the queue: the kick-off after it)
    QueueKickOff();
    options.MaxWait = 1500ms;
    // The shorter maximum cuts each wait from 1 s to 400 ms. MaxWait of 1500 ms then leaves room
    // for at least three polls, which with the kick-off gives the four requests expected below.
    options.MaxPollInterval = 400ms;  // Retry-After 1 s is honoured up to this
    BulkExportClient exporter(stub.Base(), options);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(exporter.Export({}, folder), BulkExportError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_GE(stub.Count(), 4u);  // the kick-off and polls 400 ms apart
    EXPECT_EQ(stub.Last().method, "DELETE");  // and the job cancelled
}

// A FhirClient's export client speaks to its server with its token.
TEST_F(BulkExportStub, AFhirClientGivesItsServerAndToken) {
    FhirClientOptions clientOptions;
    clientOptions.bearerToken = "tok-456";
    FhirClient client(stub.Base(), clientOptions);
    QueueKickOff();
    BulkExportRequest request;
    request.Level = BulkExportLevel::Patient;
    // KickOff sends the one request and returns the status URL from Content-Location without
    // polling it, so a single queued answer is enough.
    EXPECT_EQ(client.BulkExport().KickOff(request), stub.Base() + "status/1");
    EXPECT_EQ(stub.Last().target, "/fhir/Patient/$export");
    EXPECT_EQ(stub.Last().Header("Authorization"), "Bearer tok-456");
}

TEST_F(BulkExportStub, CancelDeletesTheStatusURL) {
    // The first Cancel gets a 202 and returns quietly. The second gets a 404, as for a job the
    // server doesn't know, and that raises instead of being ignored.
    stub.Queue({202, {}, ""});
    stub.Queue({404, {}, ""});
    BulkExportClient exporter(stub.Base(), options);
    exporter.Cancel(stub.Base() + "status/7");
    EXPECT_EQ(stub.Last().method, "DELETE");
    EXPECT_EQ(stub.Last().target, "/fhir/status/7");
    EXPECT_THROW(exporter.Cancel(stub.Base() + "status/7"), BulkExportError);
}

TEST_F(BulkExportStub, ErrorFilesAreDownloadedAsOperationOutcomes) {
    const std::string outcome = R"({"resourceType":"OperationOutcome","issue":[{"severity":"error","code":"processing","diagnostics":"Observation/9 unreadable"}]})";
    // With one download at a time the manifest's output files are fetched before its error files,
    // so the answers are queued in that order.
    stub.Queue(Ndjson(kPatients));
    stub.Queue(Ndjson(outcome + "\n"));
    BulkExportClient exporter(stub.Base(), options);
    const auto downloads = exporter.Download(
        BulkExportClient::ParseManifest(Manifest(File("Patient", stub.Base() + "p"), false,
                                                 File("OperationOutcome", stub.Base() + "e"))),
        folder);
    // Error files go to a subfolder of their own, so they can't be mistaken for exported data. The
    // upper-case P sorts before the lower-case e.
    EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"Patient.ndjson", "error/OperationOutcome.ndjson"}));
    NdjsonReader errors((folder / "error" / "OperationOutcome.ndjson").string());
    auto read = errors.Next();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->TypeName(), "OperationOutcome");
    EXPECT_EQ(read->GetString("issue(1)/diagnostics/value"), "Observation/9 unreadable");
}

// The command line prints the manifest, then the error files' issues, and
// fails: the export is incomplete.
TEST_F(BulkExportStub, TheCommandLineFailsOnErrorFiles) {
    // The command line asks the server for its CapabilityStatement before the kick-off, so that
    // answer has to be first in the queue. Its fhirVersion 3.0.1 is an STU3 version, which matches
    // the definitions loaded for the suite.
    stub.Queue({200, {}, R"({"resourceType":"CapabilityStatement","status":"active","date":"2020-01-01",)"
                         R"("kind":"instance","fhirVersion":"3.0.1","format":["json"]})"});
    QueueKickOff();
    stub.Queue({200, {}, Manifest("", false, File("OperationOutcome", stub.Base() + "e")), "application/json"});
    stub.Queue(Ndjson(R"({"resourceType":"OperationOutcome","issue":[{"severity":"error","code":"processing",)"
                      R"("diagnostics":"Observation/9 could not be exported"}]})" "\n"));
    // The export itself goes through, with no output files and one error file; the exit status of
    // 1 comes from the issue found in that error file. The manifest is expected on standard output
    // and the issues on standard error.
    const auto result = mvtest::RunCliOn(stub.Base(), "export --poll-max 1 --out " + folder.string());
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.out.find("\"transactionTime\""), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("OperationOutcome.ndjson: error: Observation/9 could not be exported"), std::string::npos)
        << result.err;
}

TEST_F(BulkExportStub, KickOffURLs) {
    // KickOffURL only builds the text and sends nothing, so the host need not exist. The base has
    // no slash at its end here, and one is put in before the path.
    BulkExportClient exporter("http://h/fhir", options);
    struct Case {
        BulkExportRequest request;
        const char* url;
    };
    BulkExportRequest all;
    BulkExportRequest patients;
    patients.Level = BulkExportLevel::Patient;
    patients.Since = "2024-01-01T00:00:00+01:00";
    BulkExportRequest group;
    group.Level = BulkExportLevel::Group;
    group.GroupId = "g-1";
    group.Types = {"Observation"};
    group.TypeFilters = {"Observation?code=http://loinc.org|29463-7&date=gt2024"};
    group.OutputFormat = "application/fhir+ndjson";
    // A '+' in a query may be read as a space, so the time zone's +01:00 is written %2B01:00. In
    // the type filter, '?', '=' and '&' are escaped as %3F, %3D and %26 to keep the whole filter
    // one value: a bare & would start a new parameter, "date". The ':' and '|' stay as they are.
    for (const Case& c : {Case{all, "http://h/fhir/$export"},
                          Case{patients, "http://h/fhir/Patient/$export?_since=2024-01-01T00:00:00%2B01:00"},
                          Case{group, "http://h/fhir/Group/g-1/$export?_type=Observation&_typeFilter=Observation%3Fcode%3D"
                                      "http:%2F%2Floinc.org|29463-7%26date%3Dgt2024&_outputFormat=application%2Ffhir%2Bndjson"}})
        EXPECT_EQ(exporter.KickOffURL(c.request), c.url);
    BulkExportRequest bad;
    bad.Level = BulkExportLevel::Group;
    // The group's id becomes a segment of the path, where "../x" would lead out of Group/ to
    // another address on the server. It raises when the URL is built, before any request.
    bad.GroupId = "../x";
    EXPECT_THROW(exporter.KickOffURL(bad), EMVError);
}

// NDJSON read as a download arrives: the parser takes each chunk.
TEST_F(BulkExportStub, NdjsonIsReadAsADownloadArrives) {
    std::string text;
    // The ids count up from n0, so the callback below can check the order as well as the number.
    // The text comes to 78,890 bytes, well under the download's bound of 1 << 20.
    for (int i = 0; i < 2000; ++i) text += R"({"resourceType":"Patient","id":"n)" + std::to_string(i) + "\"}\n";
    stub.Queue(Ndjson(text));
    TMVHttp http;
    NdjsonParser parser(stub.Base() + "file", {fverSTU3, frmStrict, 1024});
    int read = 0;
    int chunks = 0;
    // A chunk may end in the middle of a line. Push hands it over, and the loop then takes every
    // resource that is complete so far; a null from Next means here that more text is needed, and
    // the rest of the line waits for the next chunk.
    const auto bytes = http.Download(
        stub.Base() + "file",
        [&](std::string_view AChunk) {
            ++chunks;
            parser.Push(AChunk);
            while (auto patient = parser.Next()) EXPECT_EQ(patient->GetString("id/value"), "n" + std::to_string(read++));
        },
        1 << 20);
    // Finish tells the parser that no more text comes. The null from Next afterwards therefore
    // means the end, and with 2000 read it shows that nothing was held back.
    parser.Finish();
    EXPECT_EQ(parser.Next(), nullptr);
    EXPECT_EQ(read, 2000);
    EXPECT_EQ(bytes, text.size());
    // More than one chunk has to come, or the test would not show that lines split between chunks
    // are put together again.
    EXPECT_GT(chunks, 1);
    // Past its bound a download stops with an error.
    stub.Queue(Ndjson(text));
    // The bound of 1000 bytes is far below the text's size, so the download raises instead of
    // returning a shortened body.
    EXPECT_THROW(http.Download(stub.Base() + "file", [](std::string_view) {}, 1000), EMVHttpError);
}

// A server that sends a body a few bytes at a time, for downloads that
// never stall and never end in time.
class TrickleServer {
public:
    // Binds to any free port first, so that URL() can name it, then serves on a thread of its own.
    // The constructor returns once the server is running: a request can follow at once, and the
    // destructor's stop() finds a server to stop.
    TrickleServer(std::string ABody, std::chrono::milliseconds AEvery) : FBody(std::move(ABody)), FEvery(AEvery) {
        FServer.Get(".*", [this](const httplib::Request&, httplib::Response& AResponse) {
            // The library calls this provider again and again, with AOffset the number of bytes
            // sent so far. Each call waits FEvery and sends two bytes, or the one left of an
            // odd-sized body. A chunked answer gives no length in advance, so the client can't
            // tell how much is still to come.
            AResponse.set_chunked_content_provider("application/fhir+ndjson", [this](size_t AOffset, httplib::DataSink& ASink) {
                // At the end of the body, or once the server is being destroyed, done() closes the
                // answer properly.
                if (AOffset >= FBody.size() || FStop) {
                    ASink.done();
                    return true;
                }
                std::this_thread::sleep_for(FEvery);
                return ASink.write(FBody.data() + AOffset, std::min<std::size_t>(2, FBody.size() - AOffset));
            });
        });
        FPort = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
        while (!FServer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TrickleServer() {
        // The flag is set before stop() so that an answer still trickling out ends at its next
        // piece; otherwise the join could wait for the rest of the body.
        FStop = true;
        FServer.stop();
        FThread.join();
    }
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/file"; }

private:
    std::string FBody;
    std::chrono::milliseconds FEvery;
    // Atomic because the destructor writes it while the server's threads read it.
    std::atomic<bool> FStop{false};
    httplib::Server FServer;
    std::thread FThread;
    int FPort = 0;
};

// Gives the zlib format, which is what HTTP means by Content-Encoding "deflate". compressBound is
// the largest size the result can have; compress2 puts the real size into the same variable, and
// the string is cut down to it.
std::string Deflated(const std::string& AText) {
    uLongf size = compressBound(static_cast<uLong>(AText.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(AText.data()),
                        static_cast<uLong>(AText.size()), 9),
              Z_OK);
    out.resize(size);
    return out;
}

// A file is saved only when it is what the manifest says: NDJSON by its
// media type, every line a resource of the manifest's type, not empty.
TEST_F(BulkExportStub, AFileThatIsNotWhatTheManifestSaysFailsTheExport) {
    // An array and not a std::string, because building a string from a char pointer would stop at
    // the NUL. The case below passes the length itself, sizeof less 1 for the terminator.
    static const char kNulLine[] = "{\"resourceType\":\"Patient\",\0\"id\":\"c\"}\n";
    // A complete Observation in itself, with a status and a code, so that its type is the one
    // thing wrong with it in a Patient file.
    const std::string observation = "{\"resourceType\":\"Observation\",\"id\":\"o\",\"status\":\"final\","
                                    "\"code\":{\"text\":\"x\"}}\n";
    struct Case {
        const char* name;
        mvtest::Canned answer;
        const char* type;     // the manifest's
        const char* message;  // "" when the file is taken
    };
    const Case cases[] = {
        {"a login page", {200, {}, "<html><body>Sign in</body></html>\n", "text/html"}, "Patient", "not as NDJSON"},
        {"JSON, not NDJSON", {200, {}, "{\"resourceType\":\"Patient\"}\n", "application/json"}, "Patient", "not as NDJSON"},
        {"a line that is not JSON", Ndjson(kPatients + "not json\n"), "Patient", "Patient.ndjson:3"},
        {"Observations in a Patient file", Ndjson(kPatients + observation), "Patient",
         "Patient.ndjson:3: a Observation where the manifest says the file holds Patient"},
        {"a NUL in mid-file", Ndjson(kPatients + std::string(kNulLine, sizeof kNulLine - 1)), "Patient",
         "Patient.ndjson:3"},
        {"a byte-order mark in mid-file", Ndjson(kPatients + "\xEF\xBB\xBF{\"resourceType\":\"Patient\"}\n"), "Patient",
         "Patient.ndjson: byte 72: a byte-order mark inside the file"},
        {"a byte-order mark first", Ndjson("\xEF\xBB\xBF" + kPatients), "Patient", ""},
        {"an empty body", {200, {}, "", "application/fhir+ndjson"}, "Patient", "empty"},
        {"an error file of junk", Ndjson("junk\n"), "OperationOutcome", "OperationOutcome.ndjson:1"},
        {"a line that is no resource", Ndjson("{\"id\":\"x\"}\n"), "Patient", "Patient.ndjson:1"},
        {"NDJSON with parameters", {200, {}, kPatients, "application/ndjson; charset=utf-8"}, "Patient", ""},
        {"x-ndjson", {200, {}, kPatients, "application/x-ndjson"}, "Patient", ""},
        {"FHIR NDJSON", Ndjson(kPatients), "Patient", ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(folder);
        stub.Queue(c.answer);
        BulkExportClient exporter(stub.Base(), options);
        // An OperationOutcome file is put in the manifest's error list, so the checks are shown to
        // hold for error files as well as for output.
        const bool isError = std::string(c.type) == "OperationOutcome";
        const std::string file = File(c.type, stub.Base() + "files/p");
        try {
            const auto downloads = exporter.Download(
                BulkExportClient::ParseManifest(isError ? Manifest("", false, file) : Manifest(file, false)), folder);
            // Reached only when nothing was thrown, so the case must be one with an empty message.
            // The catch below checks the reverse: a case that expects to be taken must not raise.
            EXPECT_STREQ(c.message, "") << c.name << ": no error";
            if (!downloads.empty()) {
                EXPECT_EQ(downloads[0].Lines, 2) << c.name;
            }
        } catch (const BulkExportError& e) {
            EXPECT_NE(std::string(c.message), "") << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
            EXPECT_TRUE(FolderFiles().empty()) << c.name;
        }
        // Empties the queue, in case an answer was left unused, so that it can't be served to the
        // next case.
        stub.Answer(200);
    }
}

// The manifest's deleted resources are typed and downloaded to deleted/,
// and each of their lines must be a Bundle.
TEST_F(BulkExportStub, DeletedResourcesAreDownloaded) {
    const std::string deletions =
        R"({"resourceType":"Bundle","type":"batch","entry":[{"request":{"method":"DELETE","url":"Patient/x"}},)"
        R"({"request":{"method":"DELETE","url":"Patient/y"}}]})" "\n";
    stub.Queue(Ndjson(kPatients));
    stub.Queue(Ndjson(deletions));
    // Written out by hand because Manifest() has no "deleted" list. The count of 1 is the number
    // of lines, that is of Bundles; the two deletions inside the Bundle don't matter to it.
    const std::string text = R"({"transactionTime":"2026-01-01T00:00:00Z","request":"x","requiresAccessToken":false,)"
                             R"("output":[)" + File("Patient", stub.Base() + "p") + R"(],"deleted":[)" +
                             File("Bundle", stub.Base() + "d", 1) + "]}";
    const BulkExportManifest manifest = BulkExportClient::ParseManifest(text);
    ASSERT_EQ(manifest.Deleted.size(), 1u);
    EXPECT_EQ(manifest.Deleted[0].Type, "Bundle");
    EXPECT_EQ(manifest.Deleted[0].Count, 1);
    BulkExportClient exporter(stub.Base(), options);
    const auto downloads = exporter.Download(manifest, folder);
    EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"Patient.ndjson", "deleted/Bundle.ndjson"}));
    EXPECT_EQ(mvtest::Slurp(folder / "deleted" / "Bundle.ndjson"), deletions);

    // A deleted file of Patients is not what the manifest says.
    std::filesystem::remove_all(folder);
    // The first answer is for the output file, which is good again; the second goes to the deleted
    // file, whose lines are now Patients and not Bundles. Both files have to go.
    stub.Queue(Ndjson(kPatients));
    stub.Queue(Ndjson(kPatients));
    EXPECT_THROW(exporter.Download(manifest, folder), BulkExportError);
    EXPECT_TRUE(FolderFiles().empty());
}

// The command line downloads the deleted resources and counts them.
TEST_F(BulkExportStub, TheCommandLineShowsDeletedResources) {
    // With two downloads at once on a single stub, either could take the next queued answer, and
    // the Patients might arrive as the deleted file. A stub for each file removes that dependence
    // on timing.
    mvtest::StubServer store;  // the deleted file comes from elsewhere: downloads run in parallel
    store.Answer(200, {}, R"({"resourceType":"Bundle","type":"batch","entry":[{"request":{"method":"DELETE",)"
                          R"("url":"Patient/x"}}]})" "\n", "application/fhir+ndjson");
    stub.Queue({200, {}, R"({"resourceType":"CapabilityStatement","status":"active","date":"2020-01-01",)"
                         R"("kind":"instance","fhirVersion":"3.0.1","format":["json"]})"});
    QueueKickOff();
    // This manifest leaves out requiresAccessToken and "error", and the export still has to
    // succeed.
    stub.Queue({200, {}, R"({"transactionTime":"2026-01-01T00:00:00Z","request":"x","output":[)" +
                             File("Patient", stub.Base() + "p") + R"(],"deleted":[)" + File("Bundle", store.Base() + "d") +
                             "]}",
                "application/json"});
    stub.Queue(Ndjson(kPatients));
    const auto result = mvtest::RunCliOn(stub.Base(), "export --since 2025-01-01T00:00:00Z --out " + folder.string());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("2 resources in 1 files; deleted: 1 resources (1 Bundles in 1 files)"), std::string::npos)
        << result.err;
    EXPECT_TRUE(std::filesystem::exists(folder / "deleted" / "Bundle.ndjson"));
}

// A part file is made afresh: a link (or anything) at its name is never
// written through, and a folder others may write is refused.
TEST_F(BulkExportStub, PartFilesAreNeverWrittenThroughALink) {
    // The link's target lies beside the folder and not in it, so neither FolderFiles nor TearDown
    // sees it, and the test removes it itself.
    const auto target = folder.string() + "-target";
    std::ofstream(target) << "precious\n";
    std::filesystem::create_directories(folder);
    // Depending on the umask the new folder may be writable by the group. That would be refused as
    // well, with another message, and the test would not get as far as the link.
    std::filesystem::permissions(folder, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    std::filesystem::create_symlink(target, folder / "Patient.ndjson.part");
    stub.Answer(200, {}, kPatients, "application/fhir+ndjson");
    BulkExportClient exporter(stub.Base(), options);
    const auto manifest = BulkExportClient::ParseManifest(Manifest(File("Patient", stub.Base() + "p"), false));
    try {
        exporter.Download(manifest, folder);
        ADD_FAILURE() << "no error";
    } catch (const BulkExportError& e) {
        EXPECT_NE(std::string(e.what()).find("Patient.ndjson.part"), std::string::npos) << e.what();
    }
    EXPECT_EQ(mvtest::Slurp(target), "precious\n");
    EXPECT_EQ(stub.Count(), 0u);  // refused before anything was fetched
    std::filesystem::remove(target);

    std::filesystem::remove(folder / "Patient.ndjson.part");
    // Each of the two permissions must be enough for a refusal, so they are tried one at a time
    // and taken away again after each try.
    for (const auto others : {std::filesystem::perms::others_write, std::filesystem::perms::group_write}) {
        std::filesystem::permissions(folder, others, std::filesystem::perm_options::add);
        try {
            exporter.Download(manifest, folder);
            ADD_FAILURE() << "a folder others may write is taken";
        } catch (const BulkExportError& e) {
            EXPECT_NE(std::string(e.what()).find("may be written by other users"), std::string::npos) << e.what();
        }
        std::filesystem::permissions(folder, others, std::filesystem::perm_options::remove);
    }
    EXPECT_TRUE(FolderFiles().empty());
    // With the link and the extra permissions gone, the same exporter and manifest succeed, which
    // shows that those were what stood in the way.
    exporter.Download(manifest, folder);
    EXPECT_EQ(FolderFiles(), std::vector<std::string>{"Patient.ndjson"});
}

// Files are not fetched from link-local or unspecified addresses (a cloud
// metadata service), whatever the manifest says.
TEST_F(BulkExportStub, FilesAtLinkLocalAddressesAreNotFetched) {
    const std::string stubPort = stub.Base().substr(17, stub.Base().find('/', 17) - 17);
    // The addresses cover both kinds in IPv4 and IPv6, and an IPv4 address wrapped in an IPv6 one.
    // Where the stub's port is used with an unspecified address, a connection could well reach the
    // stub on this machine, so the refusal has to come from looking at the address and not from a
    // failed connection.
    for (const std::string& url : std::vector<std::string>{std::string("http://169.254.169.254/latest/meta-data"),
                                  "http://0.0.0.0:" + stubPort + "/fhir/p", "http://[::]:" + stubPort + "/fhir/p",
                                  std::string("http://[::ffff:169.254.169.254]/x"),
                                  "http://[fe80::1]:" + stubPort + "/fhir/p"}) {
        std::filesystem::remove_all(folder);
        stub.Answer(200, {}, kPatients, "application/fhir+ndjson");
        BulkExportClient exporter(stub.Base(), options);
        try {
            exporter.Download(BulkExportClient::ParseManifest(Manifest(File("Patient", url), false)), folder);
            ADD_FAILURE() << url << ": fetched";
        } catch (const BulkExportError& e) {
            EXPECT_NE(std::string(e.what()).find("link-local or unspecified"), std::string::npos) << url << ": " << e.what();
        }
        EXPECT_TRUE(FolderFiles().empty()) << url;
    }
}

// An export's bounds: its files in number and in bytes, a file's time in
// all, and how far a compressed file may grow.
TEST_F(BulkExportStub, DownloadsAreBounded) {
    const std::string two = File("Patient", stub.Base() + "p") + "," + File("Patient", stub.Base() + "q");
    stub.Answer(200, {}, kPatients, "application/fhir+ndjson");
    {
        BulkExportOptions few = options;
        few.MaxFiles = 1;
        BulkExportClient exporter(stub.Base(), few);
        try {
            exporter.Download(BulkExportClient::ParseManifest(Manifest(two, false)), folder);
            ADD_FAILURE() << "MaxFiles";
        } catch (const BulkExportError& e) {
            EXPECT_NE(std::string(e.what()).find("more than the 1 allowed"), std::string::npos) << e.what();
        }
        // The files are counted from the manifest alone, so too many are refused before the first
        // is fetched.
        EXPECT_EQ(stub.Count(), 0u);
    }
    {
        BulkExportOptions small = options;
        // The limit is 82 bytes. The first file's 72 fit; the second would bring the sum to 144.
        // By then the first is on disk, and it has to be removed too.
        small.MaxTotalBytes = kPatients.size() + 10;  // one file, not two
        BulkExportClient exporter(stub.Base(), small);
        try {
            exporter.Download(BulkExportClient::ParseManifest(Manifest(two, false)), folder);
            ADD_FAILURE() << "MaxTotalBytes";
        } catch (const BulkExportError& e) {
            EXPECT_NE(std::string(e.what()).find("bytes in all"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(FolderFiles().empty());
    }
    {
        // 4 MiB of blank lines in a few KiB.
        const std::string blank(4u << 20, '\n');
        // The 4,194,304 newlines stay under a ratio of 50 only if they take up at least 83,887
        // bytes compressed. A run of one character deflates to far less than that.
        stub.Answer(200, {{"Content-Encoding", "deflate"}}, Deflated(blank), "application/fhir+ndjson");
        BulkExportOptions ratio = options;
        ratio.MaxCompressionRatio = 50;
        BulkExportClient exporter(stub.Base(), ratio);
        try {
            exporter.Download(BulkExportClient::ParseManifest(Manifest(File("Patient", stub.Base() + "z"), false)), folder);
            ADD_FAILURE() << "MaxCompressionRatio";
        } catch (const BulkExportError& e) {
            EXPECT_NE(std::string(e.what()).find("compression ratio"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(FolderFiles().empty());
        // A file compressed less than that is taken.
        std::string patients;
        for (int i = 0; i < 20000; ++i) patients += R"({"resourceType":"Patient","id":"p)" + std::to_string(i) + "\"}\n";
        stub.Answer(200, {{"Content-Encoding", "deflate"}}, Deflated(patients), "application/fhir+ndjson");
        // The same exporter, with the same ratio, takes this one: the limit is on how far a file
        // grows, not on compression as such.
        EXPECT_EQ(exporter.Download(BulkExportClient::ParseManifest(Manifest(File("Patient", stub.Base() + "z"), false)),
                                    folder)[0].Lines,
                  20000);
    }
    {
        // Two bytes every 50 ms never stall, yet take 1.4 s in all.
        std::filesystem::remove_all(folder);
        // The body is 69 bytes, which in twos makes 35 pieces 20 ms apart: 700 ms at least,
        // against the 300 ms allowed. Since something arrives all the time, a limit on silence
        // alone would not end it.
        TrickleServer trickle(R"({"resourceType":"Patient","id":"slow","active":true,"gender":"male"})" "\n", 20ms);
        BulkExportOptions quick = options;
        quick.MaxDownloadTime = 300ms;
        BulkExportClient exporter(stub.Base(), quick);
        const auto start = std::chrono::steady_clock::now();
        try {
            exporter.Download(BulkExportClient::ParseManifest(Manifest(File("Patient", trickle.URL()), false)), folder);
            ADD_FAILURE() << "MaxDownloadTime";
        } catch (const BulkExportError& e) {
            EXPECT_NE(std::string(e.what()).find("longer than 300 ms"), std::string::npos) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_TRUE(FolderFiles().empty());
    }
}

// The cancel flag stops an export while it polls and while its files
// come: the job is deleted and no file stays.
TEST_F(BulkExportStub, ACancelledExportDeletesTheJobAndLeavesNoFiles) {
    // The flag is raised after 400 ms in both rounds. In the first that falls in the 1 s wait
    // between polls, which it has to interrupt. In the second the 216 bytes of the file, in 108
    // pieces 20 ms apart, take over 2 s, so it falls in the download.
    for (const bool downloading : {false, true}) {
        std::filesystem::remove_all(folder);
        mvtest::StubServer server;
        TrickleServer trickle(kPatients + kPatients + kPatients, 20ms);
        // The standing answer goes first because Answer empties the queue. It serves the polls
        // once the queued answers are gone, and the DELETE at the end.
        server.Answer(202, {{"Retry-After", "1"}});
        server.Queue({202, {{"Content-Location", server.Base() + "status/1"}}, ""});
        if (downloading)
            server.Queue({200, {}, Manifest(File("Patient", trickle.URL()), false), "application/json"});
        std::atomic<bool> cancel{false};
        BulkExportOptions cancellable = options;
        // The exporter gets a pointer to the flag, which another thread sets while Export runs, so
        // the flag is atomic and has to outlive the call.
        cancellable.CancelFlag = &cancel;
        BulkExportClient exporter(server.Base(), cancellable);
        std::thread later([&] {
            std::this_thread::sleep_for(400ms);
            cancel = true;
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(exporter.Export({}, folder), BulkExportCancelled) << downloading;
        // Joined before anything else in the round, as the thread holds a reference to the round's
        // own flag.
        later.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << downloading;
        EXPECT_EQ(server.Last().method, "DELETE") << downloading;
        EXPECT_EQ(server.Last().target, "/fhir/status/1") << downloading;
        EXPECT_TRUE(FolderFiles().empty()) << downloading;
    }
}

// Ctrl-C on the command line: the job is deleted, no part file stays, and
// the exit status is 130.
TEST_F(BulkExportStub, TheCommandLineCancelsOnSIGINT) {
    // The 288 bytes go out in 144 pieces 25 ms apart, which takes at least 3.6 s: time enough to
    // see the part file and send the signal while the download is still running.
    TrickleServer trickle(kPatients + kPatients + kPatients + kPatients, 25ms);
    stub.Queue({200, {}, R"({"resourceType":"CapabilityStatement","status":"active","date":"2020-01-01",)"
                         R"("kind":"instance","fhirVersion":"3.0.1","format":["json"]})"});
    QueueKickOff();
    stub.Queue({200, {}, Manifest(File("Patient", trickle.URL()), false), "application/json"});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child sends its input and output to /dev/null and becomes the command line program. If
    // that fails, _exit ends it at once, without running the test program's own clean-up a second
    // time; the 127 would then fail the check on the status.
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(MV_CLI_PATH, MV_CLI_PATH, "--server", stub.Base().c_str(), "export", "--out", folder.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Once the part file is there, the file is coming.
    const auto part = folder / "Patient.ndjson.part";
    // Waits at most 3 s. A signal sent earlier could arrive before the program has started its
    // download, and the test would not show that the part file is removed.
    for (int i = 0; i < 300 && !std::filesystem::exists(part); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(part));
    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The program has to end by itself, having handled the signal; one killed by SIGINT would not
    // count as exited. 130 is 128 plus SIGINT's number, 2, as shells report it. Once waitpid has
    // returned, the DELETE has been sent, so the stub can be asked for it.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_EQ(stub.Last().method, "DELETE");
    EXPECT_EQ(stub.Last().target, "/fhir/status/1");
    EXPECT_TRUE(FolderFiles().empty());
}

// A folder already holding an export's files is refused before the
// kick-off, naming what is in the way.
TEST_F(BulkExportStub, AFolderHoldingAnExportsFilesIsRefusedBeforeTheKickOff) {
    struct Case {
        const char* file;
        std::vector<std::string> types;
        bool refused;
    };
    // No types means that any type may come, so Patient.ndjson is in the way; asked for
    // Observations alone, it is not. Numbered names and part files count too, and so does the
    // error file whatever the types, since any export may bring one. An unrelated file such as
    // notes.txt doesn't matter.
    const Case cases[] = {
        {"Patient.ndjson", {}, true},           {"Observation-3.ndjson", {"Observation"}, true},
        {"Patient.ndjson.part", {}, true},      {"error/OperationOutcome.ndjson", {"Patient"}, true},
        {"Patient.ndjson", {"Observation"}, false}, {"notes.txt", {}, false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories((folder / c.file).parent_path());
        std::ofstream(folder / c.file) << "mine\n";
        const std::size_t before = stub.Count();
        // Where the folder is accepted the kick-off goes out and gets this 500, so every case ends
        // in a BulkExportError. Two things tell a refusal apart: the message names the file, and
        // the stub has seen no new request.
        stub.Answer(500);
        BulkExportRequest request;
        request.Types = c.types;
        BulkExportClient exporter(stub.Base(), options);
        try {
            exporter.Export(request, folder);
            ADD_FAILURE() << c.file << ": no error";
        } catch (const BulkExportError& e) {
            EXPECT_EQ(std::string(e.what()).find(c.file) != std::string::npos, c.refused) << c.file << ": " << e.what();
            EXPECT_EQ(stub.Count() == before, c.refused) << c.file;
        }
        // Whether the export was refused or failed later, the file that was there is untouched.
        EXPECT_EQ(mvtest::Slurp(folder / c.file), "mine\n");
    }
    // A folder others may write is refused before the server is asked, too.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // Group write alone is enough for the refusal. The folder is empty, so the permission is the
    // one thing that can be objected to.
    std::filesystem::permissions(folder, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
    const std::size_t before = stub.Count();
    stub.Answer(500);
    BulkExportClient exporter(stub.Base(), options);
    try {
        exporter.Export(BulkExportRequest{}, folder);
        ADD_FAILURE() << "no error";
    } catch (const BulkExportError& e) {
        EXPECT_NE(std::string(e.what()).find("may be written by other users"), std::string::npos) << e.what();
    }
    EXPECT_EQ(stub.Count(), before);
}

}  // namespace
