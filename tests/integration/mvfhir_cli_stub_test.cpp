// The mvfhir command line against the stub server: answers of other
// releases, read issues, error answers and returned versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cli_runner.h"
#include "stub_server.h"

namespace {

using mvtest::RunCliOn;
using mvtest::RunResult;

// Runs the mvfhir command line against servers living in the test process, whose answers are known
// exactly, so that messages can be compared word for word. With StubServer a test sets a standing
// answer and queues a CapabilityStatement before each run, because the client first asks for the
// server's release; the request count then shows whether anything more was sent. The upload tests
// use MiniServer instead, which stores what arrives, so that ids, references and order can be
// checked afterwards. The process id in the names of temporary files keeps parallel runs apart.
std::string Capability(const std::string& AFhirVersion) {
    return R"({"resourceType":"CapabilityStatement","status":"active","date":"2020-01-01","kind":"instance",)"
           R"("fhirVersion":")" + AFhirVersion + R"(","format":["json"]})";
}

// Meant for Queue: it is used up by the client's first request, and the test's standing answer
// serves what follows. No media type is given, so the default of Canned applies.
mvtest::Canned CapabilityAnswer(const std::string& AFhirVersion) { return {200, {}, Capability(AFhirVersion)}; }

TEST(MvfhirCliStub, SearchAllMergesIntoABundleOfTheServersRelease) {
    // The page has no "next" link, so --all is complete after this one request.
    const std::string page =
        R"({"resourceType":"Bundle","type":"searchset","total":2,"entry":[)"
        R"({"fullUrl":"http://x/Patient/1","resource":{"resourceType":"Patient","id":"1","active":true}},)"
        R"({"fullUrl":"http://x/Patient/2","resource":{"resourceType":"Patient","id":"2","active":false}}]})";
    // Both ways of settling the release are tried: named by the option and taken from the server.
    // The CapabilityStatement is queued for both, as it is asked for in either case.
    for (const char* options : {"--fhir-version 4 ", ""}) {
        mvtest::StubServer stub;
        stub.Answer(200, {}, page);
        stub.Queue(CapabilityAnswer("4.0.1"));
        RunResult result = RunCliOn(stub.Base(), std::string(options) + "search Patient --all");
        EXPECT_EQ(result.status, 0) << options << result.err;
        EXPECT_EQ(result.err, "");
        // The blanks around the colons are the client's own style and not in the page above, which
        // shows that the Bundle was written anew rather than passed through. Position 0 allows
        // nothing before it.
        EXPECT_EQ(result.out.find(R"({"resourceType" : "Bundle", "type" : "searchset", )"), 0u) << result.out;
        for (const char* patient : {R"({"resourceType" : "Patient", "id" : "1", "active" : true})",
                                    R"({"resourceType" : "Patient", "id" : "2", "active" : false})"})
            EXPECT_NE(result.out.find(patient), std::string::npos) << options << result.out;
    }
}

TEST(MvfhirCliStub, ServersOfAnotherReleaseOrNoneAreRefused) {
    struct Case {
        mvtest::Canned metadata;
        const char* options;
        const char* message;  // standard error, whole
    };
    // The first two rows set the option against the server's release in both directions, the third
    // has a release outside the two that are read, and in the last metadata itself is refused.
    // There the HTML is folded to one line: each run of blanks and newlines becomes one blank, so
    // the final newline of the body leaves the blank before "\n".
    const Case cases[] = {
        {CapabilityAnswer("4.0.1"), "--fhir-version 3", "speaks R4 and the client STU3: its answers would be misread "
                                                        "(--fhir-version names the client's; without it the server's "
                                                        "is taken)\n"},
        {CapabilityAnswer("3.0.1"), "--fhir-version 4", "speaks STU3 and the client R4: its answers would be misread"},
        {CapabilityAnswer("5.0.0"), "", "speaks FHIR 5.0.0 (R5), a release this client does not read (it reads 3.0.x "
                                        "as STU3 and 4.0.x as R4)\n"},
        {{401, {}, "<html>\n<body>\n  Sign   in\n</body>\n</html>\n", "text/html"}, "",
         "GET metadata, to learn the server's FHIR release: the server answered 401 Unauthorized (text/html): "
         "<html> <body> Sign in </body> </html> \n"},
    };
    for (const Case& c : cases) {
        mvtest::StubServer stub;
        // This answer would make the read succeed. It is there so that a client which went on
        // after the refusal would be noticed by the output and by the request count.
        stub.Answer(200, {}, R"({"resourceType":"Patient","id":"1"})");
        stub.Queue(c.metadata);
        RunResult result = RunCliOn(stub.Base(), std::string(c.options) + " read Patient/1");
        EXPECT_EQ(result.status, 1) << c.options;
        // Nothing of an answer that might be misread may reach standard output.
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("mvfhir: "), 0u) << result.err;
        EXPECT_EQ(stub.Count(), 1u) << "only the CapabilityStatement was asked for";
    }
}

TEST(MvfhirCliStub, StrictRefusesToSendAResourceWithReadIssues) {
    const auto file = std::filesystem::temp_directory_path() / ("strict" + std::to_string(::getpid()) + ".json");
    // "yes" is a string where a boolean belongs. The read reports it and cannot keep the value,
    // which is the situation the three runs below treat differently.
    std::ofstream(file) << R"({"resourceType":"Patient","id":"1","active":"yes"})";
    for (const char* command : {"create", "update"}) {
        mvtest::StubServer stub;
        // Sending would succeed with this answer, so the failures below come from the client and
        // not from the server.
        stub.Answer(201, {{"Location", stub.Base() + "Patient/1/_history/1"}});
        stub.Queue(CapabilityAnswer("3.0.1"));
        RunResult strict = RunCliOn(stub.Base(), std::string("--strict ") + command + " " + file.string());
        EXPECT_EQ(strict.status, 1) << command;
        // With --strict the issue is the error itself: one line, without the "read issue:" of the
        // other runs.
        EXPECT_EQ(strict.err, "mvfhir: Patient.active: expected a boolean, found a string\n") << command;
        EXPECT_EQ(stub.Count(), 1u) << command << ": nothing but the CapabilityStatement was asked for";
        // Without --lenient a resource that would not be sent whole is not sent.
        stub.Queue(CapabilityAnswer("3.0.1"));
        // The plain run prints the issue first and then says why nothing was sent, so two lines
        // are expected.
        RunResult plain = RunCliOn(stub.Base(), std::string(command) + " " + file.string());
        EXPECT_EQ(plain.status, 1) << command << plain.err;
        EXPECT_EQ(plain.err, "mvfhir: read issue: Patient.active: expected a boolean, found a string\n"
                             "mvfhir: 1 read issue: the resource would not be sent whole, so nothing was sent "
                             "(--lenient accepts that)\n") << command;
        // The same stub serves the three runs and its count goes on: one metadata request from the
        // strict run and one from this makes 2.
        EXPECT_EQ(stub.Count(), 2u) << command << ": nothing but the CapabilityStatement was asked for";
        stub.Queue(CapabilityAnswer("3.0.1"));
        RunResult lenient = RunCliOn(stub.Base(), std::string("--lenient ") + command + " " + file.string());
        EXPECT_EQ(lenient.status, 0) << command << lenient.err;
        // --lenient changes the outcome but does not hide the loss: the issue is still the first
        // thing printed.
        EXPECT_EQ(lenient.err.find("mvfhir: read issue: Patient.active: expected a boolean"), 0u) << lenient.err;
    }
    std::filesystem::remove(file);
    // An answer with a read issue is refused too.
    mvtest::StubServer stub;
    // Here the faulty value comes from the server, which checks that --strict covers reading as
    // well as sending.
    stub.Answer(200, {}, R"({"resourceType":"Patient","id":"1","active":"yes"})");
    stub.Queue(CapabilityAnswer("3.0.1"));
    RunResult answer = RunCliOn(stub.Base(), "--strict read Patient/1");
    EXPECT_EQ(answer.status, 1);
    // The resource is held back entirely; printing it without the unreadable value would
    // contradict --strict.
    EXPECT_EQ(answer.out, "");
    EXPECT_NE(answer.err.find("Patient.active: expected a boolean, found a string"), std::string::npos) << answer.err;
}

TEST(MvfhirCliStub, ErrorAnswersArePrintedOnOneLine) {
    // The 300 letters alone are more than the size allowed for the whole message below, so the
    // body has to be cut.
    const std::string html = "<!DOCTYPE html>\n<html>\n<head><title>Bad Gateway</title></head>\n<body>\n" +
                             std::string(300, 'x') + "\n</body></html>";
    struct Case {
        mvtest::Canned answer;
        const char* err;
    };
    // An empty body is reported as having no media type, even though the stub was given
    // text/plain. In the last row the raw string holds the JSON escape \n, a real newline once
    // parsed, which must be printed as a blank.
    const Case cases[] = {
        {{502, {}, html, "text/html"},
         "mvfhir: the server answered 502 Bad Gateway (text/html): <!DOCTYPE html> <html> <head><title>Bad "
         "Gateway</title></head> <body> "},
        {{404, {}, "", "text/plain"}, "mvfhir: the server answered 404 Not Found (no media type)\n"},
        {{410, {}, R"({"resourceType":"OperationOutcome","issue":[{"severity":"error","code":"deleted",)"
                   R"("diagnostics":"gone\nfor good"}]})"},
         "mvfhir: the server answered 410 Gone (application/fhir+json)\nmvfhir: outcome: error deleted: gone for good\n"},
    };
    for (const Case& c : cases) {
        mvtest::StubServer stub;
        stub.Answer(c.answer.status, c.answer.headers, c.answer.body, c.answer.mediaType);
        stub.Queue(CapabilityAnswer("3.0.1"));
        RunResult result = RunCliOn(stub.Base(), "--no-format-param read Patient/1");
        EXPECT_EQ(result.status, 1);
        // Compared from position 0 but not to the end, because the first row's expected text stops
        // where the long run of letters begins.
        EXPECT_EQ(result.err.find(c.err), 0u) << result.err;
        // An OperationOutcome adds a line for its issue, hence 2 for the 410 and 1 for the others.
        // A newline let through from the HTML or the diagnostics would raise the count.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), c.answer.status == 410 ? 2 : 1)
            << result.err;
        // Bounds the message as a whole, prefix included, so a long error page cannot flood the
        // terminal.
        EXPECT_LT(result.err.size(), 300u) << result.err;
    }
}

// update and patch print what the server returned: the resource, or
// without one (Prefer: return=minimal) the new version's URL.
TEST(MvfhirCliStub, UpdateAndPatchPrintTheNewVersion) {
    const auto resource = std::filesystem::temp_directory_path() / ("update" + std::to_string(::getpid()) + ".json");
    const auto patch = std::filesystem::temp_directory_path() / ("patch" + std::to_string(::getpid()) + ".json");
    std::ofstream(resource) << R"({"resourceType":"Patient","id":"7","active":true})";
    std::ofstream(patch) << R"([{"op":"add","path":"/active","value":true}])";
    // The meta element with version 3 is in the answer but not in the file sent, so finding it in
    // the output shows that the server's copy is printed.
    const std::string returned = R"({"resourceType":"Patient","id":"7","meta":{"versionId":"3"},"active":true})";
    struct Case {
        mvtest::Canned answer;
        const char* out;
        std::string err;
    };
    // Created before the table, since the expected URLs contain the address of this very stub.
    mvtest::StubServer stub;
    // From most to least informative: a returned resource goes to standard output; a Location is
    // printed as given; with an ETag alone the URL is put together, W/"3" giving
    // Patient/7/_history/3; with neither, a notice says so.
    const Case cases[] = {
        {{200, {{"ETag", "W/\"3\""}}, returned},
         "{\"resourceType\" : \"Patient\", \"id\" : \"7\", \"meta\" : {\"versionId\" : \"3\"}, \"active\" : true}\n",
         ""},
        {{200, {{"ETag", "W/\"3\""}, {"Location", stub.Base() + "Patient/7/_history/3"}}, ""},
         "",
         "mvfhir: new version " + stub.Base() + "Patient/7/_history/3\n"},
        {{200, {{"ETag", "W/\"3\""}}, ""}, "", "mvfhir: new version " + stub.Base() + "Patient/7/_history/3\n"},
        {{200, {}, ""}, "", "mvfhir: the server named no new version\n"},
    };
    for (const Case& c : cases) {
        // Both verbs must print the same for the same answer. The update takes type and id from
        // its file, the patch from its argument, and both name Patient/7.
        for (const std::string& command : {"update " + resource.string(), "patch Patient/7 " + patch.string()}) {
            // Sets the standing answer anew for each run, replacing the one of the run before.
            stub.Answer(c.answer.status, c.answer.headers, c.answer.body);
            stub.Queue(CapabilityAnswer("3.0.1"));
            // The stub answers from the table whatever this header asks for, so the first row also
            // covers a server that returns the resource all the same.
            RunResult result = RunCliOn(stub.Base(), command + " --header 'Prefer: return=minimal'");
            // Even without a named version the status is 0: the change was accepted, and only the
            // notice differs.
            EXPECT_EQ(result.status, 0) << command << ": " << result.err;
            EXPECT_EQ(result.out, c.out) << command;
            EXPECT_EQ(result.err, c.err) << command;
        }
    }
    std::filesystem::remove(resource);
    std::filesystem::remove(patch);
}

// A FHIR server in miniature for upload: it stores what it is sent, gives
// POSTs ids of its own ("s1", "s2", ...), creates at a client's id on PUT
// when allowed, and carries out transactions, resolving their urn:uuid
// fullUrls. Thread safety: the server's threads and the test's share the
// store under one mutex.
class MiniServer {
public:
    // The two flags shape both the CapabilityStatement and the behaviour on PUT, so what the
    // server claims and what it does agree for updateCreate. The routes are set before the
    // listening thread starts, and the constructor returns once the server is running, so a test
    // can use Base() at once.
    MiniServer(bool AUpdateCreate, bool ATransaction) {
        const std::string statement =
            R"({"resourceType":"CapabilityStatement","status":"active","date":"2020-01-01","kind":"instance",)"
            R"("fhirVersion":"3.0.1","format":["json"],"rest":[{"mode":"server","resource":[)" +
            Types(AUpdateCreate) + "]" +
            (ATransaction ? R"(,"interaction":[{"code":"transaction"}])" : "") + "}]}";
        // The statement is captured by value, as the local string is gone when requests arrive. It
        // never changes, so no lock is taken.
        server_.Get("/fhir/metadata", [statement](const httplib::Request&, httplib::Response& AResponse) {
            AResponse.set_content(statement, "application/fhir+json");
        });
        // The pattern wants at least one letter after the last slash, which leaves a POST to the
        // base itself to the transaction handler below.
        server_.Post("/fhir/([A-Za-z]+)", [this](const httplib::Request& ARequest, httplib::Response& AResponse) {
            // The wait comes before the lock. Sleeping with the mutex held would stall all other
            // requests and defeat the test of a hung one.
            if (ARequest.body.find("hang") != std::string::npos)
                std::this_thread::sleep_for(std::chrono::seconds(3));
            std::lock_guard<std::mutex> lock(mutex_);
            // One counter serves all types, so ids tell the order of creation: a Patient sent
            // first is Patient/s1 and the Observation after it Observation/s2, not Observation/s1.
            const std::string key = std::string(ARequest.matches[1]) + "/s" + std::to_string(++counter_);
            stored_[key] = ARequest.body;
            // Taken after a possible wait, so it records when the resource was stored rather than
            // when the request came in.
            arrived_.push_back(std::chrono::steady_clock::now());
            AResponse.status = 201;
            // The answer has no body; the new id reaches the client through this header, and the
            // version through it and the ETag.
            AResponse.set_header("Location", Base() + key + "/_history/1");
            AResponse.set_header("ETag", "W/\"1\"");
        });
        server_.Get("/fhir/([A-Za-z]+)/([A-Za-z0-9.-]+)",
                    [this](const httplib::Request& ARequest, httplib::Response& AResponse) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        const auto found =
                            stored_.find(std::string(ARequest.matches[1]) + "/" + std::string(ARequest.matches[2]));
                        // An id that was never stored gives 404, which lets a client find out
                        // whether an id is free.
                        if (found == stored_.end()) {
                            AResponse.status = 404;
                            return;
                        }
                        AResponse.set_content(found->second, "application/fhir+json");
                    });
        server_.Put("/fhir/([A-Za-z]+)/([A-Za-z0-9.-]+)",
                    [this, AUpdateCreate](const httplib::Request& ARequest, httplib::Response& AResponse) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        const std::string key = std::string(ARequest.matches[1]) + "/" + std::string(ARequest.matches[2]);
                        // Looked up before the write below, as the status and the ETag depend on
                        // whether the resource was there beforehand.
                        const bool exists = stored_.count(key) > 0;
                        // Without update-create an unknown id is turned down, while one already
                        // stored can still be replaced.
                        if (!exists && !AUpdateCreate) {
                            AResponse.status = 405;
                            return;
                        }
                        stored_[key] = ARequest.body;
                        AResponse.status = exists ? 200 : 201;
                        // Versions are not counted: a replaced resource is always reported as
                        // version 2.
                        AResponse.set_header("ETag", exists ? "W/\"2\"" : "W/\"1\"");
                    });
        server_.Post("/fhir/", [this](const httplib::Request& ARequest, httplib::Response& AResponse) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted on arrival, before the Bundle is read, so a test can tell a transaction from
            // a series of single requests.
            ++transactions_;
            auto bundle = mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", ARequest.body, mv::ffmtJSON);
            // Two passes are needed. Entries may refer to later ones, so the texts are gathered
            // with their keys first and rewritten when all the new ids are known.
            std::vector<std::pair<std::string, std::string>> made;  // key, text
            std::map<std::string, std::string> urls;               // fullUrl, key
            std::string answer = R"({"resourceType":"Bundle","type":"transaction-response","entry":[)";
            // The element paths count from 1: the first entry is "entry(1)".
            for (int i = 1; i <= bundle->GetArrayLen("entry"); ++i) {
                const std::string entry = "entry(" + std::to_string(i) + ")";
                const std::string method = bundle->GetString(entry + "/request/method/value");
                const std::string url = bundle->GetString(entry + "/request/url/value");
                // A POST to "Patient" becomes "Patient/s1" with the next number; with another
                // method the url already holds type and id and serves as the key.
                const std::string key = method == "POST" ? url + "/s" + std::to_string(++counter_) : url;
                const bool created = !stored_.count(key);
                // Maps the entry's temporary name to its final key, for example a urn:uuid to
                // "Patient/s1".
                urls[bundle->GetString(entry + "/fullUrl/value")] = key;
                // The text is written by the library, which puts blanks around colons; the checks
                // for "reference" : "Patient/s2" rely on that form.
                made.emplace_back(key, bundle->GetValue(entry + "/resource")->AsJSON());
                // The response entries keep the order of the request, which is how a client
                // matches them to what it sent.
                answer += std::string(i > 1 ? "," : "") + R"({"response":{"status":")" +
                          (created ? "201 Created" : "200 OK") + R"(","location":")" + key + R"(/_history/1"}})";
            }
            // Replaces each known fullUrl in the text by its key until none is left. An empty
            // fullUrl has to be skipped: find would match it at position 0 again and again and the
            // loop would not end.
            for (auto& [key, text] : made) {
                for (const auto& [url, to] : urls)
                    for (std::size_t at; !url.empty() && (at = text.find(url)) != std::string::npos;)
                        text.replace(at, url.size(), to);
                stored_[key] = text;
            }
            AResponse.set_content(answer + "]}", "application/fhir+json");
        });
        // The system picks a free port, so several servers can run at the same time. The port is
        // known from here on, before the thread starts.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop comes before join: it makes the listening call return, without which join would wait
    // forever. Destroying the thread unjoined would end the program.
    ~MiniServer() {
        server_.stop();
        thread_.join();
    }
    // Ends with a slash, so "Patient/s1" can be appended directly.
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/fhir/"; }
    // Puts a resource in place as if the server had held it all along, without using up an id or
    // recording an arrival.
    void Store(const std::string& AKey, const std::string& AText) {
        std::lock_guard<std::mutex> lock(mutex_);
        stored_[AKey] = AText;
    }
    // Returns a copy made under the lock, so the caller can look through it while the server's
    // threads go on writing.
    std::map<std::string, std::string> Stored() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stored_;
    }
    int Transactions() {
        std::lock_guard<std::mutex> lock(mutex_);
        return transactions_;
    }
    std::vector<std::chrono::steady_clock::time_point> Arrived() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrived_;
    }

private:
    // Lists the two types the upload tests send, both with the same updateCreate value; the comma
    // is put before all but the first.
    static std::string Types(bool AUpdateCreate) {
        std::string types;
        for (const char* type : {"Patient", "Observation"})
            types += std::string(types.empty() ? "" : ",") + R"({"type":")" + type + R"(","updateCreate":)" +
                     (AUpdateCreate ? "true" : "false") + "}";
        return types;
    }
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    // Keyed by type and id, such as "Patient/s1"; the value is the resource's text.
    std::map<std::string, std::string> stored_;
    // counter_ is raised before use, so the first id is s1. Both counters are guarded by mutex_.
    int counter_ = 0, transactions_ = 0;
    // Filled under the mutex, hence in ascending order; it covers single POSTs, not PUTs or
    // transactions.
    std::vector<std::chrono::steady_clock::time_point> arrived_;
};

// Where the stored resource of AKey points its subject.
std::string SubjectOf(const std::map<std::string, std::string>& AStored, const std::string& AKey) {
    auto found = AStored.find(AKey);
    // Problems come back as text in parentheses instead of failing here, so the caller's EXPECT_EQ
    // shows what was wrong beside the expected reference.
    if (found == AStored.end()) return "(" + AKey + " not stored)";
    const std::string& text = found->second;
    // Matches the spacing in which the client writes JSON, not the compact form of the test's
    // files.
    const std::string start = R"("subject" : {"reference" : ")";
    const std::size_t at = text.find(start);
    if (at == std::string::npos) return "(no subject: " + text + ")";
    // Takes what lies between the pattern and the next quote: from "subject" : {"reference" :
    // "Patient/s1"} it returns Patient/s1.
    return text.substr(at + start.size(), text.find('"', at + start.size()) - at - start.size());
}

// upload keeps every reference naming what it named in the files: ids kept
// where the server takes them (PUT), else the new ids written into the
// references; resources sent after those they refer to; a cycle of new ids
// as one transaction, refused before anything is sent when the server has none.
TEST(MvfhirCliStub, UploadKeepsEveryReferenceOnTheResourceItNamed) {
    mvtest::LoadSTU3Definitions();
    // Uses the id p1, which the server is made to hold for someone else in every case below, so it
    // can never be kept.
    const std::string patient = R"({"resourceType":"Patient","id":"p1","active":true})";
    const std::string observation = R"({"resourceType":"Observation","id":"o1","status":"final",)"
                                    R"("code":{"text":"x"},"subject":{"reference":"Patient/p1"}})";
    // The same pair under p2, an id that is free on the server and can therefore be kept.
    const std::string patient2 = R"({"resourceType":"Patient","id":"p2","active":true})";
    const std::string observation2 = R"({"resourceType":"Observation","id":"o2","status":"final",)"
                                     R"("code":{"text":"x"},"subject":{"reference":"Patient/p2"}})";
    // The Observation comes first and names its Patient by fullUrl. Neither resource has an id, so
    // the urn:uuid is the sole link between them.
    const std::string collection =
        R"({"resourceType":"Bundle","type":"collection","entry":[)"
        R"({"fullUrl":"urn:uuid:7d1a2c1e-0000-4000-8000-000000000002","resource":{"resourceType":"Observation",)"
        R"("status":"final","code":{"text":"x"},"subject":{"reference":"urn:uuid:7d1a2c1e-0000-4000-8000-000000000001"}}},)"
        R"({"fullUrl":"urn:uuid:7d1a2c1e-0000-4000-8000-000000000001","resource":{"resourceType":"Patient","active":true}}]})";
    // Each Patient links to the other, so no order of sending puts both after the resource they
    // refer to.
    const std::string cycle =
        R"({"resourceType":"Patient","id":"a","link":[{"other":{"reference":"Patient/b"},"type":"seealso"}]})" "\n"
        R"({"resourceType":"Patient","id":"b","link":[{"other":{"reference":"Patient/a"},"type":"seealso"}]})" "\n";
    struct Case {
        const char* name;
        bool updateCreate, transaction;
        std::map<std::string, std::string> files;
        int status;
        std::map<std::string, std::string> subjects;  // a stored resource, where its subject points
        int transactions;
        const char* err;  // in standard error
    };
    // With new ids the Patient has to go first: it becomes s1 and the Observation s2. Where ids
    // are kept both stay as they are, and the cycle needs no transaction because its references
    // are right from the start. The last row has neither way out and must end with status 1.
    const Case cases[] = {
        // The Observation (its file first) is sent after the Patient, naming the Patient's new id.
        {"new ids", false, true, {{"a-observations.ndjson", observation + "\n"}, {"b-patients.ndjson", patient + "\n"}},
         0, {{"Observation/s2", "Patient/s1"}}, 0, "mvfhir: upload: 2 created, 0 failed"},
        {"ids kept where free", true, true, {{"all.ndjson", observation2 + "\n" + patient2 + "\n"}},
         0, {{"Observation/o2", "Patient/p2"}}, 0, "mvfhir: upload: 2 created, 0 failed"},
        // The server's Patient/p1 is another patient: this one gets a new id, the Observation keeps its own.
        {"ids kept", true, true, {{"all.ndjson", observation + "\n" + patient + "\n"}},
         0, {{"Observation/o1", "Patient/s1"}}, 0, "mvfhir: upload: 2 created, 0 failed"},
        {"a cycle keeping ids", true, false, {{"cycle.ndjson", cycle}}, 0, {}, 0, "mvfhir: upload: 2 created, 0 failed"},
        {"urn:uuid references", false, false, {{"bundle.json", collection}},
         0, {{"Observation/s2", "Patient/s1"}}, 0, "mvfhir: upload: 2 created, 0 failed"},
        {"a cycle in a transaction", false, true, {{"cycle.ndjson", cycle}}, 0, {}, 1,
         "mvfhir: upload: 2 created, 0 failed"},
        {"a cycle without a transaction", false, false, {{"cycle.ndjson", cycle}}, 1, {}, 0,
         "refer to each other and get new ids, which takes a transaction; the server offers none, nor ids given by "
         "clients, so nothing was sent"},
    };
    for (const Case& c : cases) {
        // A new server for each case starts its counter at zero again, which is why the same s1
        // and s2 can be expected throughout.
        MiniServer server(c.updateCreate, c.transaction);
        // Someone else's Patient under the id that the files use as well. A reference left at
        // Patient/p1 would silently point to this person.
        server.Store("Patient/p1", R"({"resourceType":"Patient","id":"p1","name":[{"family":"Someone Else"}]})");
        const auto folder = std::filesystem::temp_directory_path() / ("upload-refs" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        for (const auto& [name, text] : c.files) std::ofstream(folder / name) << text;
        const auto report = folder.string() + ".report";
        // Two workers are used on purpose: the Observation must still wait until its Patient's new
        // id is known.
        RunResult result = RunCliOn(server.Base(), "upload --parallel 2 --report " + report + " " + folder.string());
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << c.name << ": " << result.err;
        // One copy, taken after the command has ended, serves all checks of the case.
        const auto stored = server.Stored();
        for (const auto& [key, subject] : c.subjects) EXPECT_EQ(SubjectOf(stored, key), subject) << c.name;
        // Zero where single requests are enough, so a transaction used without need fails the case
        // too.
        EXPECT_EQ(server.Transactions(), c.transactions) << c.name;
        // Both directions are checked, as each of the two resources needed the other's new id.
        if (c.transactions) {
            // The transaction's urn:uuid references, resolved by the server, name the new ids.
            EXPECT_NE(stored.at("Patient/s1").find(R"("reference" : "Patient/s2")"), std::string::npos) << c.name;
            EXPECT_NE(stored.at("Patient/s2").find(R"("reference" : "Patient/s1")"), std::string::npos) << c.name;
        }
        // A successful upload must leave the seeded Patient unchanged. After the refused one the
        // store holds that Patient and nothing else, hence size 1.
        if (c.status == 0)
            EXPECT_NE(stored.at("Patient/p1").find("Someone Else"), std::string::npos)
                << c.name << ": the server's own Patient/p1 is left alone";
        else
            EXPECT_EQ(stored.size(), 1u) << c.name << ": nothing was sent";
        const std::string lines = mvtest::Slurp(report);
        // The whole report line is compared here: it ties the place in the file and the id given
        // there to the id and version on the server.
        if (std::string(c.name) == "new ids") {
            EXPECT_NE(lines.find(R"({"place":")" + (folder / "b-patients.ndjson").string() +
                                 R"(:1","resourceType":"Patient","inputId":"p1","id":"s1","version":"1",)"
                                 R"("outcome":"created"})"),
                      std::string::npos)
                << lines;
        }
        // This server accepts clients' ids, yet p1 is taken, so the report has to show s1 for it.
        if (std::string(c.name) == "ids kept") {
            EXPECT_NE(lines.find(R"("inputId":"p1","id":"s1","version":"1","outcome":"created"})"), std::string::npos)
                << lines;
        }
        // This case has no subjects to compare, so the keys themselves show that both ids were
        // kept.
        if (std::string(c.name) == "a cycle keeping ids") {
            EXPECT_EQ(stored.count("Patient/a"), 1u);
            EXPECT_EQ(stored.count("Patient/b"), 1u);
        }
        std::filesystem::remove_all(folder);
        std::filesystem::remove(report);
    }
    // A cycle that names an id the server holds for another resource is not sent.
    MiniServer server(true, false);
    // The server would take clients' ids, but Patient/a is occupied. The cycle would thus need new
    // ids and with them a transaction, which this server does not offer.
    server.Store("Patient/a", R"({"resourceType":"Patient","id":"a","name":[{"family":"Someone Else"}]})");
    const auto file = std::filesystem::temp_directory_path() / ("upload-cycle" + std::to_string(::getpid()) + ".ndjson");
    std::ofstream(file) << cycle;
    RunResult result = RunCliOn(server.Base(), "upload " + file.string());
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("the server holds one of these ids already"), std::string::npos) << result.err;
    // One resource is the seeded Patient/a; Patient/b, although its id is free, must not have been
    // sent either.
    EXPECT_EQ(server.Stored().size(), 1u) << "nothing was sent";
    EXPECT_NE(server.Stored().at("Patient/a").find("Someone Else"), std::string::npos);
    std::filesystem::remove(file);
}

// The answers are taken as they come: one that hangs holds one worker, not
// the upload.
TEST(MvfhirCliStub, UploadGoesOnPastAHungRequest) {
    mvtest::LoadSTU3Definitions();
    MiniServer server(false, false);
    std::string lines;
    // The second of 16 Patients carries the word that makes MiniServer wait 3 seconds, so it is
    // met early, with most of the work still to come.
    for (int i = 0; i < 16; ++i)
        lines += R"({"resourceType":"Patient","active":true,"name":[{"family":")" +
                 std::string(i == 1 ? "hang" : "quick") + R"("}]})" "\n";
    const auto file = std::filesystem::temp_directory_path() / ("upload-hang" + std::to_string(::getpid()) + ".ndjson");
    std::ofstream(file) << lines;
    const auto started = std::chrono::steady_clock::now();
    // With 2 workers one is held by the slow request and the other has to deal with the remaining
    // 15 by itself.
    RunResult result = RunCliOn(server.Base(), "upload --parallel 2 " + file.string());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("mvfhir: upload: 16 created, 0 failed"), std::string::npos) << result.err;
    const auto arrived = server.Arrived();
    // An ASSERT, because the next check reads index 14 and must not run on a shorter list.
    ASSERT_EQ(arrived.size(), 16u);
    // The hung POST is stored last, 3 s in; the other 15 long before.
    EXPECT_LT(arrived[14] - started, std::chrono::milliseconds(2500));
    std::filesystem::remove(file);
}

// A Bundle entry that cannot be read whole is not sent and fails the
// upload; --lenient sends what was read and counts it.
TEST(MvfhirCliStub, UploadFailsAnEntryItCannotSendWhole) {
    mvtest::LoadSTU3Definitions();
    // Four entries: a sound one, one with an unknown property, one with a value of the wrong type
    // and an empty one. The first can be sent as it is, the next two in part, the last not at all.
    const auto file = mvtest::WriteFile("upload-entries", R"({"resourceType":"Bundle","type":"collection","entry":[)"
                                                          R"({"resource":{"resourceType":"Patient","active":true}},)"
                                                          R"({"resource":{"resourceType":"Patient","bogus":true}},)"
                                                          R"({"resource":{"resourceType":"Patient","active":"yes"}},)"
                                                          R"({}]})");
    struct Case {
        const char* options;
        int status;
        const char* err;
        std::size_t stored;
    };
    // Without the option just entry 1 is stored. With --lenient entries 1 to 3 are, two of them
    // reduced, but entry 4 has nothing to send and still fails, so the status stays 1.
    const Case cases[] = {
        {"", 1, "entry 2 (Patient): read issues: not sent, as it would not be sent whole (--lenient sends what was "
                "read)\n", 1},
        {"--lenient ", 1, "mvfhir: upload: 3 created, 1 failed, 2 sent without what could not be read (--lenient)", 3},
    };
    for (const Case& c : cases) {
        MiniServer server(false, false);
        RunResult result = RunCliOn(server.Base(), std::string(c.options) + "upload " + file.string());
        EXPECT_EQ(result.status, c.status) << c.options << result.err;
        // The empty entry is reported under its own number in both cases, so --lenient does not
        // silence it.
        EXPECT_NE(result.err.find("entry 4: left out by the read: empty object, left out\n"), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << c.options << result.err;
        // Compares the store with the table, so that the printed summary is not the only evidence
        // of what was sent.
        EXPECT_EQ(server.Stored().size(), c.stored) << c.options;
    }
    std::filesystem::remove(file);
}

}  // namespace
