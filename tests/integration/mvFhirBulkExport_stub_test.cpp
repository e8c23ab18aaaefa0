// Bulk export against the stub server: the kick-off's request, polls that
// honour Retry-After, the manifest, downloads with the token only where it
// may go, and every way an export can fall short raising.
#include "mvfhir/mvFhirBulkExport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mvfhir/mvFhirNdjson.h"
#include "mvfhir/mvFhirRestClient.h"
#include "cli_runner.h"
#include "stub_server.h"

using namespace mv;
using namespace std::chrono_literals;

namespace {

// Two NDJSON lines of 36 bytes each, newline included, so 72 bytes in all. The line counts, byte
// counts and the cut file in the tests below are worked out from this text.
const std::string kPatients = "{\"resourceType\":\"Patient\",\"id\":\"a\"}\n{\"resourceType\":\"Patient\",\"id\":\"b\"}\n";

// Both lists are pasted as they stand between the array brackets, so several File() items must be
// joined with commas by the caller, and an empty string gives an empty array.
std::string Manifest(const std::string& AOutputs, bool ARequiresToken = true, const std::string& AErrors = "") {
    return R"({"transactionTime":"2026-01-01T00:00:00Z","request":"x","requiresAccessToken":)" +
           std::string(ARequiresToken ? "true" : "false") + R"(,"output":[)" + AOutputs + R"(],"error":[)" + AErrors +
           "]}";
}

// A negative ACount leaves the count member out, which is how a test gives a file whose length the
// manifest does not state. With 2 the entry ends in "count":2}.
std::string File(const std::string& AType, const std::string& AURL, int ACount = -1) {
    return R"({"type":")" + AType + R"(","url":")" + AURL + "\"" +
           (ACount >= 0 ? ",\"count\":" + std::to_string(ACount) : "") + "}";
}

mvtest::Canned Ndjson(const std::string& AText) { return {200, {}, AText, "application/fhir+ndjson"}; }

class BulkExportStub : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mvtest::LoadSTU3Definitions(); }
    void SetUp() override {
        // The process id and the test's name keep tests that run side by side out of each other's
        // folders. The folder is only cleared here, not made, so the export has to create it.
        folder = std::filesystem::temp_directory_path() /
                 ("mvfhir-bulk-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        // Short first polls keep the tests quick, while the upper limit of 2 s leaves room for a
        // Retry-After of 1 s to be obeyed in full.
        options.FirstPollInterval = 10ms;
        options.MaxPollInterval = 2s;
        options.MaxDownloadsInFlight = 1;  // the stub answers in order
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    // Queued answers are used up in the order they were queued, so this has to come before the
    // answers to the polls and the downloads.
    void QueueKickOff() { stub.Queue({202, {{"Content-Location", stub.Base() + "status/1"}}, ""}); }
    // Gives paths relative to the folder, subfolders included. They are sorted because a directory
    // iterator promises no order, and a folder that does not exist counts as empty.
    std::vector<std::string> FolderFiles() const {
        std::vector<std::string> names;
        if (!std::filesystem::exists(folder)) return names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) names.push_back(std::filesystem::relative(entry.path(), folder).string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // GoogleTest builds a new fixture for each test, so every test begins with its own server and
    // default options.
    mvtest::StubServer stub;
    BulkExportOptions options;
    std::filesystem::path folder;
};

// The six queued answers match six requests: the kick-off, three polls (202, 429, then the
// manifest) and two downloads. The 429 must be taken as a request to poll again, not as a failure.
TEST_F(BulkExportStub, KickOffPollsAndDownloadsHonouringRetryAfter) {
    QueueKickOff();
    stub.Queue({202, {{"Retry-After", "1"}, {"X-Progress", "50% done"}}, ""});
    stub.Queue({429, {{"Retry-After", "0"}}, ""});
    // The first file states its count, which agrees with the two lines sent, and the second states
    // none, so both forms have to be accepted.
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
    const auto downloads = exporter.Export(request, folder, &manifest);

    const auto requests = stub.All();
    // An assertion that ends the test, because the lines below index into the list.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].target, "/fhir/$export?_type=Patient,Observation");
    EXPECT_EQ(requests[0].Header("Prefer"), "respond-async");
    EXPECT_EQ(requests[0].accept, "application/fhir+json");
    for (const auto& sent : requests) EXPECT_EQ(sent.Header("Authorization"), "Bearer tok-123") << sent.target;
    EXPECT_EQ(requests[1].target, "/fhir/status/1");
    // The request at index 1 is the poll answered with Retry-After: 1, so the next poll must come
    // about a second later. The 50 ms taken off allow for timer inaccuracy.
    EXPECT_GE(requests[2].at - requests[1].at, 950ms);  // Retry-After: 1
    // Index 0 is the kick-off and 1 to 3 are the polls, so the first file is at index 4.
    EXPECT_EQ(requests[4].target, "/fhir/files/p");
    EXPECT_EQ(requests[4].accept, "application/fhir+ndjson");

    EXPECT_EQ(manifest.TransactionTime, "2026-01-01T00:00:00Z");
    EXPECT_TRUE(manifest.RequiresAccessToken);
    ASSERT_EQ(downloads.size(), 2u);
    // Two files of one type must not share a name, so the second gets "-2". It is listed first
    // because '-' sorts before '.'.
    EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"Patient-2.ndjson", "Patient.ndjson"}));
    EXPECT_EQ(downloads[0].Lines, 2);
    EXPECT_EQ(downloads[0].Bytes, kPatients.size());
    // Reads the second file back from disk through the path that the export returned, which shows
    // that the path and the content belong together.
    NdjsonReader reader(downloads[1].Path.string());
    EXPECT_EQ(reader.Next()->GetString("id/value"), "a");
    EXPECT_EQ(reader.Next()->GetString("id/value"), "b");
    EXPECT_EQ(reader.Next(), nullptr);
    ASSERT_GE(reports.size(), 3u);
    // The kick-off also answered 202, but the progress text came with the first poll, so that poll
    // is what the first report describes.
    EXPECT_EQ(reports[0].Status, 202);
    EXPECT_EQ(reports[0].Progress, "50% done");
    EXPECT_EQ(reports.back().FilesDone, 2);
    // The byte count runs over all files of the export: 2 * 72 = 144.
    EXPECT_EQ(reports.back().Bytes, 2 * kPatients.size());
}

// The token goes with the files only when the manifest requires it, and
// never to another origin; other headers go to the server's origin only.
TEST_F(BulkExportStub, TheTokenGoesOnlyWhereItMay) {
    // A second server has a different base URL, and so is another origin than the one the exporter
    // is built for.
    mvtest::StubServer elsewhere;
    struct Case {
        bool requiresToken;
        bool otherOrigin;
        bool sent;
    };
    // The token is sent when it is required and the file is on the server's own origin. It is held
    // back when the manifest does not ask for it, and also when it does but the file lies
    // elsewhere.
    for (const Case& c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
        mvtest::StubServer& files = c.otherOrigin ? elsewhere : stub;
        // The first two cases share one server, whose count keeps growing, so each case is
        // measured from its own starting point.
        const std::size_t before = files.Count();
        // The case before left Patient.ndjson here, and a download refuses to write over an
        // existing file.
        std::filesystem::remove_all(folder);
        files.Queue(Ndjson(kPatients));
        options.AccessToken = "tok-123";
        options.Headers = {{"X-Api-Key", "key-9"}};
        BulkExportClient exporter(stub.Base(), options);
        // Parsing a manifest directly skips the kick-off and the polls, so the file is the one
        // request the server should see.
        BulkExportManifest manifest = BulkExportClient::ParseManifest(
            Manifest(File("Patient", files.Base() + "files/p"), c.requiresToken));
        exporter.Download(manifest, folder);
        ASSERT_EQ(files.Count(), before + 1);
        // A header that was not sent reads as an empty string.
        EXPECT_EQ(files.Last().Header("Authorization"), c.sent ? "Bearer tok-123" : "")
            << c.requiresToken << c.otherOrigin;
        // The extra header depends on the origin alone: in the second case it is sent although the
        // token is not.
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
    // With two files the first can arrive whole before the second fails, so there is something on
    // disk to remove.
    const std::string two = File("Patient", stub.Base() + "files/p") + "," + File("Patient", stub.Base() + "files/q");
    // Each message is a part of the error text that tells the cause apart from other failures. The
    // cut file loses its last 5 of 72 bytes, so its second line stops after "id": with no newline.
    // The case with a path in place of a type has no file answer queued, since the entry must be
    // refused before it is fetched.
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
        QueueKickOff();
        for (const auto& answer : c.answers) stub.Queue(answer);
        BulkExportClient exporter(stub.Base(), options);
        try {
            // The empty braces stand for a default request, which asks for the whole server with
            // no parameters.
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
    // Three of the four files can be under way at once, so files may be complete, partly written
    // or not yet begun when one fails.
    options.MaxDownloadsInFlight = 3;
    std::string files;
    for (const char* name : {"a", "b", "c", "d"})
        files += (files.empty() ? "" : ",") + File("Patient", stub.Base() + "files/" + name);
    // The standing answer takes over once the queue is empty. The third request to arrive gets the
    // 404, whichever file it is for, and any later one succeeds.
    stub.Answer(200, {}, kPatients, "application/fhir+ndjson");
    stub.Queue(Ndjson(kPatients));
    stub.Queue(Ndjson(kPatients));
    stub.Queue({404, {}, ""});
    BulkExportClient exporter(stub.Base(), options);
    EXPECT_THROW(exporter.Download(BulkExportClient::ParseManifest(Manifest(files)), folder), BulkExportError);
    EXPECT_TRUE(FolderFiles().empty());

    // A progress callback that throws stops the export the same way.
    options.OnProgress = [](const BulkExportProgress&) { throw EMVError("enough"); };
    // The queue is used up by now and each file would arrive, so the callback's exception is the
    // one thing that can stop this download.
    BulkExportClient impatient(stub.Base(), options);
    EXPECT_THROW(impatient.Download(BulkExportClient::ParseManifest(Manifest(files)), folder), EMVError);
    EXPECT_TRUE(FolderFiles().empty());

    // A file already there is never written over.
    options.OnProgress = nullptr;
    std::filesystem::create_directories(folder);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the download starts.
    std::ofstream(folder / "Patient.ndjson") << "mine\n";
    BulkExportClient careful(stub.Base(), options);
    EXPECT_THROW(careful.Download(BulkExportClient::ParseManifest(Manifest(files)), folder), BulkExportError);
    // Clearing up after the failure must leave alone what the call did not write itself.
    EXPECT_EQ(FolderFiles(), std::vector<std::string>{"Patient.ndjson"});
    EXPECT_EQ(mvtest::Slurp(folder / "Patient.ndjson"), "mine\n");
}

// A job that never completes is given up after MaxWait, not waited for.
TEST_F(BulkExportStub, AJobThatNeverCompletesIsBounded) {
    stub.Answer(202, {{"Retry-After", "1"}});  // (clears the queue: the kick-off after it)
    QueueKickOff();
    // At 400 ms apart, three or four polls fit into 1500 ms. Obeying the full second would allow
    // fewer, so the count checked below also shows that the limit on the interval works.
    options.MaxWait = 1500ms;
    options.MaxPollInterval = 400ms;  // Retry-After 1 s is honoured up to this
    BulkExportClient exporter(stub.Base(), options);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(exporter.Export({}, folder), BulkExportError);
    // Twice MaxWait leaves room for a slow machine and still catches a wait that has no end.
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
    // KickOff hands back the status URL from Content-Location without polling it, so one queued
    // answer is enough.
    EXPECT_EQ(client.BulkExport().KickOff(request), stub.Base() + "status/1");
    EXPECT_EQ(stub.Last().target, "/fhir/Patient/$export");
    EXPECT_EQ(stub.Last().Header("Authorization"), "Bearer tok-456");
}

TEST_F(BulkExportStub, CancelDeletesTheStatusURL) {
    // The first cancel is accepted with 202. The second gets a 404, which must raise and not pass
    // as a job already gone.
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
    // Files are fetched one at a time here, the outputs before the errors, so the answers are
    // queued in that order.
    stub.Queue(Ndjson(kPatients));
    stub.Queue(Ndjson(outcome + "\n"));
    BulkExportClient exporter(stub.Base(), options);
    const auto downloads = exporter.Download(
        BulkExportClient::ParseManifest(Manifest(File("Patient", stub.Base() + "p"), false,
                                                 File("OperationOutcome", stub.Base() + "e"))),
        folder);
    // Files from the manifest's error list go into a subfolder, which keeps them apart from the
    // exported data.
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
    // The command asks for the capability statement before it exports, so that answer comes first
    // in the queue. The manifest lists no output, which leaves the error file as the only reason
    // to fail.
    stub.Queue({200, {}, R"({"resourceType":"CapabilityStatement","status":"active","date":"2020-01-01",)"
                         R"("kind":"instance","fhirVersion":"3.0.1","format":["json"]})"});
    QueueKickOff();
    stub.Queue({200, {}, Manifest("", false, File("OperationOutcome", stub.Base() + "e")), "application/json"});
    stub.Queue(Ndjson(R"({"resourceType":"OperationOutcome","issue":[{"severity":"error","code":"processing",)"
                      R"("diagnostics":"Observation/9 could not be exported"}]})" "\n"));
    const auto result = mvtest::RunCliOn(stub.Base(), "export --poll-max 1 --out " + folder.string());
    // Every request succeeded, and the status is still 1 because the server reported something it
    // could not export.
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.out.find("\"transactionTime\""), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("OperationOutcome.ndjson: error: Observation/9 could not be exported"), std::string::npos)
        << result.err;
}

TEST_F(BulkExportStub, KickOffURLs) {
    // Only URLs are built here and nothing is sent. The base has no trailing slash, and one must
    // be put in before the path.
    BulkExportClient exporter("http://h/fhir", options);
    struct Case {
        BulkExportRequest request;
        const char* url;
    };
    BulkExportRequest all;
    BulkExportRequest patients;
    patients.Level = BulkExportLevel::Patient;
    // The plus sign must come out as %2B, since a bare plus in a query is commonly read as a
    // space.
    patients.Since = "2024-01-01T00:00:00+01:00";
    BulkExportRequest group;
    group.Level = BulkExportLevel::Group;
    group.GroupId = "g-1";
    group.Types = {"Observation"};
    // The filter is a query inside a query. Left bare, its & would end _typeFilter and make date a
    // parameter of the export itself, so ?, =, & and / are escaped while : and | stay.
    group.TypeFilters = {"Observation?code=http://loinc.org|29463-7&date=gt2024"};
    group.OutputFormat = "application/fhir+ndjson";
    for (const Case& c : {Case{all, "http://h/fhir/$export"},
                          Case{patients, "http://h/fhir/Patient/$export?_since=2024-01-01T00:00:00%2B01:00"},
                          Case{group, "http://h/fhir/Group/g-1/$export?_type=Observation&_typeFilter=Observation%3Fcode%3D"
                                      "http:%2F%2Floinc.org|29463-7%26date%3Dgt2024&_outputFormat=application%2Ffhir%2Bndjson"}})
        EXPECT_EQ(exporter.KickOffURL(c.request), c.url);
    BulkExportRequest bad;
    bad.Level = BulkExportLevel::Group;
    // The id becomes a path segment, and this one would turn Group/../x/$export into x/$export, so
    // it must be refused.
    bad.GroupId = "../x";
    EXPECT_THROW(exporter.KickOffURL(bad), EMVError);
}

// NDJSON read as a download arrives: the parser takes each chunk.
TEST_F(BulkExportStub, NdjsonIsReadAsADownloadArrives) {
    std::string text;
    // Ids count up from n0, so a line that is lost, repeated or out of order shows in the
    // comparison below. The text comes to 78890 bytes.
    for (int i = 0; i < 2000; ++i) text += R"({"resourceType":"Patient","id":"n)" + std::to_string(i) + "\"}\n";
    stub.Queue(Ndjson(text));
    TMVHttp http;
    NdjsonParser parser(stub.Base() + "file", {fverSTU3, frmStrict, 1024});
    int read = 0;
    int chunks = 0;
    const auto bytes = http.Download(
        stub.Base() + "file",
        [&](std::string_view AChunk) {
            ++chunks;
            // A chunk can end in the middle of a line. Next gives null when no whole line is left,
            // and the rest comes out after a later Push.
            parser.Push(AChunk);
            while (auto patient = parser.Next()) EXPECT_EQ(patient->GetString("id/value"), "n" + std::to_string(read++));
        },
        1 << 20);
    // Finish tells the parser that no more is coming. The text ends in a newline, so nothing may
    // be left over.
    parser.Finish();
    EXPECT_EQ(parser.Next(), nullptr);
    EXPECT_EQ(read, 2000);
    EXPECT_EQ(bytes, text.size());
    // With a single chunk the joining of broken lines would not have been tested at all.
    EXPECT_GT(chunks, 1);
    // Past its bound a download stops with an error.
    stub.Queue(Ndjson(text));
    // The limit of 1000 bytes is far below the 78890 on offer, whereas the 1 << 20 above was well
    // clear of them.
    EXPECT_THROW(http.Download(stub.Base() + "file", [](std::string_view) {}, 1000), EMVHttpError);
}

}  // namespace
