// The FHIR client against a tiny local stub server, for answers a real
// server rarely gives.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <tuple>
#include <utility>

#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhir_stu3.h"
#include "stub_server.h"

using namespace mv;

namespace {

using mvtest::Recorded;
using mvtest::StubServer;

class StubInteractions : public mvtest::StubClientTest {};

TEST_F(StubInteractions, CreateTakesTheIdFromLocation) {
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* id;
    };
    const Case cases[] = {
        {201, {{"Location", stub.Base() + "Patient/123/_history/1"}}, "123"},
        {201, {{"Location", stub.Base() + "patient/123/_history/1"}}, "123"},
        {400, {{"Location", stub.Base() + "Patient/9"}}, ""},
    };
    for (const auto& c : cases) {
        stub.Answer(c.status, c.headers);
        EXPECT_EQ(client.CreateResource("Patient", "{}"), c.id);
        EXPECT_EQ(client.LastResponseCode(), c.status);
    }
    Recorded last = stub.Last();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.target, "/fhir/Patient?_format=json");
    EXPECT_EQ(last.contentType, "application/fhir+json; charset=utf-8");
    EXPECT_EQ(last.accept, "application/fhir+json");
}

TEST_F(StubInteractions, XMLCreatePostsFHIRXML) {
    client.set_EncodingFormat(ffmtXML);
    stub.Answer(201, {{"Location", stub.Base() + "Patient/7"}});
    TMVFHIRObject patient("Patient", fverSTU3, "");
    EXPECT_EQ(client.CreateResource(patient), "7");
    Recorded last = stub.Last();
    EXPECT_EQ(last.contentType, "application/fhir+xml; charset=utf-8");
    EXPECT_EQ(last.body, R"(<Patient xmlns="http://hl7.org/fhir"/>)");
    EXPECT_EQ(last.target, "/fhir/Patient?_format=xml");
    EXPECT_FALSE(patient.IsResource());
}

TEST_F(StubInteractions, ErrorStatusesAreRecordedNotRaised) {
    stub.Answer(404);
    EXPECT_EQ(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(client.LastResponseCode(), 404);
    EXPECT_EQ(client.LastResponseText(), "HTTP/1.1 404 Not Found");
    stub.Answer(404, {}, R"({"resourceType" : "OperationOutcome"})");
    EXPECT_EQ(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(client.LastResponseText(), R"({"resourceType" : "OperationOutcome"})");
}

TEST_F(StubInteractions, UpdateAndDeleteSucceedOnAny2xx) {
    TMVFHIRObject patient("Patient", fverSTU3, "");
    patient.SetString("id/value", "5");
    for (int status : {200, 201, 204}) {
        stub.Answer(status);
        EXPECT_TRUE(client.UpdateResource(patient)) << status;
        EXPECT_TRUE(client.DeleteResource("Patient", "5")) << status;
    }
    stub.Answer(412);
    EXPECT_FALSE(client.UpdateResource(patient));
    EXPECT_EQ(client.LastResponseCode(), 412);
    stub.Answer(200);
    EXPECT_TRUE(client.DeleteResource("Patient", TStringArray{"family=Smith&Jones"}));
    EXPECT_EQ(stub.Last().method, "DELETE");
    EXPECT_EQ(stub.Last().target, "/fhir/Patient?_format=json&family=Smith&Jones");  // decoded by the stub
}

TEST_F(StubInteractions, ReadIssuesOfAnAnswerAreKeptOrRaised) {
    const char* answer = R"({"resourceType" : "Patient", "id" : "1", "active" : "yes", "newElement" : 1})";
    stub.Answer(200, {}, answer);
    auto patient = client.ReadResource("Patient", "1");
    ASSERT_NE(patient, nullptr);
    ASSERT_EQ(client.LastReadIssues().size(), 2u);
    EXPECT_EQ(client.LastReadIssues()[0].Text(), "Patient.active: expected a boolean, found a string");
    EXPECT_EQ(client.LastReadIssues()[1].Text(), "Patient.newElement: unknown element");
    EXPECT_EQ(patient->AsJSON(), R"({"resourceType" : "Patient", "id" : "1", "newElement" : 1})");

    stub.Answer(404);
    EXPECT_EQ(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_TRUE(client.LastReadIssues().empty());

    client.set_ReadMode(frmStrict);
    stub.Answer(200, {}, answer);
    EXPECT_THROW(client.ReadResource("Patient", "1"), EMVFHIRResponseError);
    ASSERT_EQ(client.LastReadIssues().size(), 1u);  // the issue that stopped the read
}

// Answers that are not the complete resource asked for: an error, never a
// resource. Each row: what the stub answers a read of Patient/1 (or a search)
// and a part of the error's text.
TEST_F(StubInteractions, AnswersThatAreNotTheResourceAskedForRaise) {
    struct Case {
        const char* name;
        TMVFHIRFormat encoding;
        bool search;
        std::string body;
        std::string mediaType;
        const char* reason;
    };
    const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56\xca", 13);
    const Case cases[] = {
        {"HTML login page", ffmtJSON, false, "<html><body>Login</body></html>", "text/html",
         "the media type is not FHIR JSON"},
        {"JSON as plain text", ffmtJSON, false, R"({"resourceType":"Patient","id":"1"})", "text/plain",
         "the media type is not FHIR JSON"},
        {"no media type, not JSON", ffmtJSON, false, "Service Unavailable", "",
         "not FHIR JSON: expected an object at byte 0"},
        {"truncated JSON", ffmtJSON, false, R"({"resourceType":"Patient","name":[{"family":"Ch)", "application/fhir+json",
         "JSON syntax: the text ends inside the string"},
        {"gzip body", ffmtJSON, false, gzip, "application/fhir+json", "malformed UTF-8 text at byte 1"},
        {"another resource type", ffmtJSON, false, R"({"resourceType":"Observation","id":"5"})",
         "application/fhir+json", "a Patient was asked for, the answer is a Observation"},
        {"OperationOutcome with 200", ffmtJSON, false,
         R"({"resourceType":"OperationOutcome","issue":[{"severity":"error","code":"login"}]})", "application/json",
         "a Patient was asked for, the answer is a OperationOutcome"},
        {"empty body", ffmtJSON, false, "", "", "Error Message : vtObject"},
        {"truncated XML", ffmtXML, false, R"(<Patient xmlns="http://hl7.org/fhir"><id value="1"/>)",
         "application/fhir+xml", "XML parse error"},
        {"JSON where XML was asked for", ffmtXML, false, R"({"resourceType":"Patient"})", "application/fhir+json",
         "the media type is not FHIR XML"},
        {"search answered with HTML", ffmtJSON, true, "<html>maintenance</html>", "text/html",
         "the media type is not FHIR JSON"},
        {"search answered with a Patient", ffmtJSON, true, R"({"resourceType":"Patient"})", "application/fhir+json",
         "a Bundle was asked for, the answer is a Patient"},
        {"a second resource after the first", ffmtJSON, false,
         R"({"resourceType":"Patient","id":"1"}{"resourceType":"Patient","id":"2"})", "application/fhir+json",
         "content after the JSON text at byte 35"},
        {"HTML after the resource", ffmtJSON, false, R"({"resourceType":"Patient","id":"1"}<html>)",
         "application/fhir+json", "content after the JSON text at byte 35"},
        {"a second XML resource after the first", ffmtXML, false,
         R"(<Patient xmlns="http://hl7.org/fhir"><id value="1"/></Patient><Patient xmlns="http://hl7.org/fhir"/>)",
         "application/fhir+xml", "the body is more than one resource: content after the resource"},
        {"a type in another case", ffmtJSON, false, R"({"resourceType":"patient","id":"1"})", "application/fhir+json",
         "\"patient\" is not a known resource type"},
        {"search cut in half", ffmtJSON, true,
         R"({"resourceType":"Bundle","entry":[{"resource":{"resourceType":"Patient","id":"1"}},{"resource":{"resour)",
         "application/fhir+json", "JSON syntax: the text ends inside the string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.set_EncodingFormat(c.encoding);
        stub.Answer(200, {}, c.body, c.mediaType);
        try {
            if (c.search)
                client.Search("Patient", TStringArray{"family=x"});
            else
                client.ReadResource("Patient", "1");
            ADD_FAILURE() << "read as success";
        } catch (const EMVFHIRResponseError& e) {
            EXPECT_EQ(e.Status(), 200);
            EXPECT_NE(e.Reason().find(c.reason), std::string::npos) << e.what();
            EXPECT_EQ(e.BodyStart().size(), std::min<std::size_t>(c.body.size(), 200));
        }
    }
    // The same reads answered well still work.
    client.set_EncodingFormat(ffmtJSON);
    stub.Answer(200, {}, R"({"resourceType":"Patient","id":"1"})", "application/fhir+json; charset=UTF-8");
    EXPECT_EQ(client.ReadResource("Patient", "1")->GetString("id/value"), "1");
    stub.Answer(200, {}, R"({"resourceType":"Patient","id":"1"})", "");
    EXPECT_EQ(client.ReadResource("Patient", "1")->GetString("id/value"), "1");
}

TEST_F(StubInteractions, CreateNeedsAnIdFromTheServer) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        const char* result;  // the id, or a part of the error
    };
    const std::string base = stub.Base();
    const Case cases[] = {
        {"no Location, no body", {}, "", "neither a Location header nor a returned resource"},
        {"Location without an id", {{"Location", base + "Patient"}}, "", "neither a Location header"},
        {"no Location, the created resource", {}, R"({"resourceType":"Patient","id":"77"})", "77"},
        {"a query in the id", {{"Location", base + "Patient/1?_count=1000/_history/1"}}, "", "is not a FHIR id"},
        {"an id too long", {{"Location", base + "Patient/" + std::string(65, 'a')}}, "", "is not a FHIR id"},
        {"a percent-encoded path", {{"Location", base + "Patient/..%2F..%2FObservation"}}, "", "is not a FHIR id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stub.Answer(201, c.headers, c.body);
        try {
            EXPECT_EQ(client.CreateResource("Patient", "{}"), c.result);
        } catch (const EMVFHIRResponseError& e) {
            EXPECT_NE(std::string(e.what()).find(c.result), std::string::npos) << e.what();
        }
    }
}

TEST_F(StubInteractions, MalformedIdsAndHeadersAreNeverSent) {
    const std::string bad[] = {"", "..", "1/../../Observation/5", "1?_count=1000&x", "a b", "1#x", "é",
                               std::string(65, '1')};
    TMVFHIRObject patient("Patient", fverSTU3, "");
    const std::size_t before = stub.Count();
    for (const std::string& id : bad) {
        SCOPED_TRACE(id);
        EXPECT_THROW(client.ReadResource("Patient", id), EMVError);
        EXPECT_THROW(client.ReadResourceV("Patient", id, "1"), EMVError);
        EXPECT_THROW(client.ReadResourceV("Patient", "1", id), EMVError);
        EXPECT_THROW(client.DeleteResource("Patient", id), EMVError);
        patient.SetString("id/value", id);
        EXPECT_THROW(client.UpdateResource(patient), EMVError);
    }
    // Type names and paths that would turn the id into something else.
    for (const char* type : {"Patient/7#", "Patient?", "Patient/..", ""}) {
        SCOPED_TRACE(type);
        EXPECT_THROW(client.ReadResource(type, "1"), EMVError);
        EXPECT_THROW(client.DeleteResource(type, "1"), EMVError);
        EXPECT_THROW(client.CreateResource(type, "{}"), EMVError);
        EXPECT_THROW(client.Search(type, TStringArray{"a=b"}), EMVError);
    }
    EXPECT_THROW(client.ReadResource("Patient/../Observation/5"), EMVError);
    EXPECT_THROW(client.ReadResource("Patient/1#x"), EMVError);
    EXPECT_THROW(client.DeleteResource("Patient", TStringArray{""}), EMVError);
    EXPECT_THROW(client.DeleteResource("Patient", TStringArray{"=x"}), EMVError);

    client.set_OnSetHeader([](const std::string&, const std::string&, TStringArray& AHeaders) {
        AHeaders.push_back("X-Api-Key=k\r\nX-Injected: 1");
    });
    EXPECT_THROW(client.ReadResource("Patient", "1"), EMVError);
    client.set_OnSetHeader({});
    EXPECT_THROW(http.AddCustomHeader("X-Bad\nName", "v"), EMVError);
    EXPECT_THROW(http.AddCustomHeader("Name: x", "v"), EMVError);
    http.set_UserAgent("mvfhir\r\nX-Injected: 1");
    EXPECT_THROW(client.ReadResource("Patient", "1"), EMVError);
    EXPECT_EQ(stub.Count(), before);
}

TEST_F(StubInteractions, PathsAndSearchStrings) {
    stub.Answer(200, {}, R"({"resourceType":"Bundle","type":"searchset"})");
    // (The stub lists the parameters sorted by name.)
    client.Search("Patient", "family=X");
    EXPECT_EQ(stub.Last().target, "/fhir/Patient?_format=json&family=X");
    client.Search("Patient", "?family=X");
    EXPECT_EQ(stub.Last().target, "/fhir/Patient?_format=json&family=X");
    client.Search("Patient", "/?family=X");
    EXPECT_EQ(stub.Last().target, "/fhir/Patient/?_format=json&family=X");
    client.set_UseFormatParam(false);
    client.Search("Patient", "family=X");
    EXPECT_EQ(stub.Last().target, "/fhir/Patient?family=X");
    client.set_UseFormatParam(true);
    // A path that is not one resource of a type accepts any resource type.
    EXPECT_NE(client.ReadResource("Patient/1/_history"), nullptr);
    EXPECT_NE(client.ReadResource("Patient?name=x"), nullptr);
    EXPECT_EQ(stub.Last().target, "/fhir/Patient?_format=json&name=x");
    EXPECT_THROW(client.ReadResource("Patient/1"), EMVFHIRResponseError);
    EXPECT_THROW(client.ReadResource("Patient/1/_history/2"), EMVFHIRResponseError);
}

TEST_F(StubInteractions, UpdateNeverSendsTheBaseURLsCredentials) {
    TmvFHIRClient secret("http://alice:s3cret@" + stub.Base().substr(7));
    secret.set_IndyHttp(&http);
    std::string seen;
    secret.set_OnSetHeader([&](const std::string&, const std::string&, TStringArray& AHeaders) {
        for (const std::string& line : AHeaders) seen += line;
    });
    TMVFHIRObject patient("Patient", fverSTU3, "");
    patient.SetString("id/value", "5");
    stub.Answer(200);
    EXPECT_TRUE(secret.UpdateResource(patient));
    EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Content-Location=" + stub.Base() + "Patient/5"), std::string::npos) << seen;
}

TEST_F(StubInteractions, RedirectsAreFollowedForGETOnlyAndKeepKeysAtHome) {
    StubServer elsewhere;  // another port: another origin
    elsewhere.Answer(200, {}, R"({"resourceType":"Patient","id":"1"})");
    TMVHttp following;  // closes its connections before the second stub stops
    client.set_IndyHttp(&following);
    following.set_FollowRedirects(true);
    client.set_OnSetHeader([](const std::string&, const std::string&, TStringArray& AHeaders) {
        AHeaders.push_back("X-Api-Key=secret-key");
    });
    stub.Answer(302, {{"Location", elsewhere.Base() + "Patient/1"}});
    auto patient = client.ReadResource("Patient", "1");
    ASSERT_NE(patient, nullptr);
    EXPECT_EQ(stub.Last().apiKey, "secret-key");
    EXPECT_EQ(elsewhere.Last().apiKey, "");  // the key stayed with its origin

    // A POST is never re-sent: its 302 is the answer, and not a success.
    const std::size_t before = elsewhere.Count();
    stub.Answer(302, {{"Location", elsewhere.Base() + "Patient"}});
    EXPECT_EQ(client.CreateResource("Patient", R"({"resourceType":"Patient"})"), "");
    EXPECT_EQ(client.LastResponseCode(), 302);
    EXPECT_FALSE(client.IsSuccessResponse());
    EXPECT_EQ(elsewhere.Count(), before);
}

TEST_F(StubInteractions, AnswersAreBoundedInSize) {
    http.set_MaxResponseSize(1000);
    stub.Answer(200, {}, R"({"resourceType":"Patient","id":"1","text":{"div":")" + std::string(5000, 'x') + "\"}}");
    try {
        client.ReadResource("Patient", "1");
        FAIL() << "an oversized answer was read";
    } catch (const EMVHttpError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than the limit of 1000 bytes"), std::string::npos) << e.what();
    }
    EXPECT_EQ(client.LastResponseCode(), 0);
    http.set_MaxResponseSize(1 << 20);
    EXPECT_NE(client.ReadResource("Patient", "1"), nullptr);
}

TEST_F(StubInteractions, OperationOutcomesOfErrorsAndSuccesses) {
    const char* outcome =
        R"({"resourceType":"OperationOutcome","issue":[{"severity":"error","code":"invalid","diagnostics":"bad name",)"
        R"("expression":["Patient.name"]}]})";
    stub.Answer(422, {}, outcome);
    EXPECT_EQ(client.ReadResource("Patient", "1"), nullptr);
    TOperationOutcome* read = client.LastOperationOutcome();
    ASSERT_NE(read, nullptr);
    auto& issues = read->issue();
    ASSERT_EQ(issues.Count(), 1);
    EXPECT_EQ(issues.GetItem(0)->diagnostics(), "bad name");
    EXPECT_EQ(issues.GetItem(0)->expression().GetItem(0), "Patient.name");

    stub.Answer(201, {{"Location", stub.Base() + "Patient/9"}}, outcome);
    EXPECT_EQ(client.CreateResource("Patient", "{}"), "9");
    EXPECT_NE(client.LastOperationOutcome(), nullptr);  // a success may carry one too
    stub.Answer(404, {}, "<html>not found</html>", "text/html");
    EXPECT_EQ(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(client.LastOperationOutcome(), nullptr);
}

TEST_F(StubInteractions, PagesFollowTheirLinksOnTheServersOriginOnly) {
    const std::string page = R"({"resourceType":"Bundle","type":"searchset","link":[{"relation":"next","url":")" +
                             stub.Base() + R"(?_getpages=abc&_getpagesoffset=1"}],)"
                             R"("entry":[{"resource":{"resourceType":"Patient","id":"1"}}]})";
    stub.Answer(200, {}, page);
    auto first = client.Search("Patient", TStringArray{"family=x"});
    ASSERT_NE(first, nullptr);
    auto second = client.NextPage(*first);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(stub.Last().target, "/fhir/?_getpages=abc&_getpagesoffset=1");
    EXPECT_EQ(client.PreviousPage(*first), nullptr);  // no such link: nothing sent

    // The same answer again and again: no number of pages holds the whole.
    const std::size_t sent = stub.Count();
    EXPECT_THROW(client.SearchAll("Patient", TStringArray{"family=x"}, 3), EMVFHIRPageLimitError);
    EXPECT_EQ(stub.Count() - sent, 3u);

    StubServer elsewhere;
    const std::size_t before = elsewhere.Count();
    stub.Answer(200, {}, R"({"resourceType":"Bundle","type":"searchset","link":[{"relation":"next","url":")" +
                             elsewhere.Base() + R"(Patient?page=2"}]})");
    auto foreign = client.Search("Patient", TStringArray{"family=x"});
    ASSERT_NE(foreign, nullptr);
    EXPECT_THROW(client.NextPage(*foreign), EMVFHIRResponseError);
    EXPECT_EQ(elsewhere.Count(), before);
}

// A page of a search: its entries (JSON text) and the link to the next page.
std::string SearchPage(const std::string& AEntries, const std::string& ANext) {
    std::string page = R"({"resourceType":"Bundle","type":"searchset","total":99,)";
    if (!ANext.empty()) page += R"("link":[{"relation":"next","url":")" + ANext + R"("}],)";
    return page + R"("entry":[)" + AEntries + "]}";
}

// JSON text without its blanks (the texts compared hold none in strings).
std::string WithoutBlanks(std::string AText) {
    std::erase(AText, ' ');
    return AText;
}

std::string Entry(const std::string& AType, const std::string& AId, const std::string& AMode) {
    return R"({"fullUrl":"http://x/fhir/)" + AType + "/" + AId + R"(","resource":{"resourceType":")" + AType +
           R"(","id":")" + AId + R"("},"search":{"mode":")" + AMode + R"("}})";
}

TEST_F(StubInteractions, SearchAllMergesEveryPageOrRaises) {
    const std::string next = stub.Base() + "?_getpages=abc&_getpagesoffset=";
    stub.Queue({200, {}, SearchPage(Entry("Patient", "1", "match") + "," + Entry("Organization", "o", "include"),
                                    next + "1"), "application/fhir+json"});
    stub.Queue({200, {}, SearchPage(Entry("Patient", "2", "match") + "," + Entry("Organization", "o2", "include"),
                                    next + "2"), "application/fhir+json"});
    stub.Queue({200, {}, SearchPage(Entry("Patient", "3", "match"), ""), "application/fhir+json"});
    std::unique_ptr<TMVFHIRObject> merged = client.SearchAllBundle("Patient", TStringArray{"family=x"}, 3);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(WithoutBlanks(merged->AsJSON()),
              R"({"resourceType":"Bundle","type":"searchset","total":3,"entry":[)" + Entry("Patient", "1", "match") +
                  "," + Entry("Organization", "o", "include") + "," + Entry("Patient", "2", "match") + "," +
                  Entry("Organization", "o2", "include") + "," + Entry("Patient", "3", "match") + "]}");
    auto* typed = dynamic_cast<TBundle*>(merged.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->entry().GetItem(3)->fullUrl(), "http://x/fhir/Organization/o2");

    // Each row: the pages the server has (the last without a next link), the
    // page limit, and whether the search raises; nothing is sent for a limit below 1.
    struct Case {
        int pages;
        int limit;
        bool raises;
        std::size_t requests;
    };
    const Case cases[] = {{1, 1, false, 1}, {2, 2, false, 2}, {3, 2, true, 2}, {5, 1, true, 1},
                          {1, 0, true, 0},  {1, -1, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pages) + " pages, limit " + std::to_string(c.limit));
        stub.Answer(200, {}, SearchPage(Entry("Patient", "9", "match"), ""));
        for (int i = 1; i < c.pages; ++i)
            stub.Queue({200, {}, SearchPage(Entry("Patient", "9", "match"), next + std::to_string(i)),
                        "application/fhir+json"});
        const std::size_t before = stub.Count();
        if (c.raises) {
            EXPECT_THROW(client.SearchAll("Patient", TStringArray{"family=x"}, c.limit), EMVError);
        } else {
            EXPECT_EQ(client.SearchAll("Patient", TStringArray{"family=x"}, c.limit).size(),
                      static_cast<std::size_t>(c.pages));
        }
        EXPECT_EQ(stub.Count() - before, c.requests);
    }
    try {
        stub.Answer(200, {}, SearchPage(Entry("Patient", "9", "match"), next + "1"));
        client.SearchAll("Patient", TStringArray{"family=x"}, 4);
        ADD_FAILURE() << "an endless search ended";
    } catch (const EMVFHIRPageLimitError& e) {
        EXPECT_EQ(e.MaxPages(), 4);
        EXPECT_NE(std::string(e.what()).find("more than 4 pages"), std::string::npos) << e.what();
    }
}

// "mvfhir search --all Patient family=x" against the stub: its exit status
// and what it wrote (standard output and error together).
std::pair<int, std::string> RunSearchAll(const StubServer& AStub) {
    const std::string out = ::testing::TempDir() + "mvfhir_all_out";
    const std::string command = std::string(MV_CLI_PATH) + " --server " + AStub.Base() +
                                " search --all Patient family=x > " + out + " 2>&1";
    const int raw = std::system(command.c_str());
    std::ifstream file(out);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text};
}

// The command line asks the server's release first.
mvtest::Canned StatementOfSTU3() {
    return {200, {}, R"({"resourceType":"CapabilityStatement","status":"active","date":"2020-01-01",)"
                     R"("kind":"instance","fhirVersion":"3.0.1","format":["json"]})"};
}

// The command line prints the merged Bundle as the client makes it, and
// turns a search past its page limit into a failure.
TEST_F(StubInteractions, TheCommandLineMergesPagesOrFailsPastItsLimit) {
    stub.Answer(200, {}, SearchPage(Entry("Patient", "2", "match"), ""));
    stub.Queue(StatementOfSTU3());
    stub.Queue({200, {}, SearchPage(Entry("Patient", "1", "match") + "," + Entry("Organization", "o", "include"),
                                    stub.Base() + "?_getpages=abc"),
                "application/fhir+json"});
    auto [status, output] = RunSearchAll(stub);
    std::string text = WithoutBlanks(output);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find(R"("total":2)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("fullUrl":"http://x/fhir/Organization/o")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("search":{"mode":"include"})"), std::string::npos) << text;

    stub.Answer(200, {}, SearchPage(Entry("Patient", "1", "match"), stub.Base() + "?_getpages=abc"));
    stub.Queue(StatementOfSTU3());
    std::tie(status, text) = RunSearchAll(stub);
    EXPECT_EQ(status, 1);
    EXPECT_NE(text.find("more than 1000 pages"), std::string::npos) << text.substr(0, 500);
    EXPECT_EQ(text.find("\"resourceType\""), std::string::npos) << text.substr(0, 500);
}

// The base URL's user information goes with every request to its origin: a
// server's page links never repeat it.
TEST_F(StubInteractions, CredentialsOfTheBaseURLGoWithEveryPage) {
    struct Case {
        const char* userInfo;
        const char* basic;  // base64 of the decoded user:password
    };
    const Case cases[] = {
        {"alice:s3cret", "Basic YWxpY2U6czNjcmV0"},
        {"alice:it's%2Fs3cret", "Basic YWxpY2U6aXQncy9zM2NyZXQ="},
        {"alice", "Basic YWxpY2U6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userInfo);
        TmvFHIRClient secret("http://" + std::string(c.userInfo) + "@" + stub.Base().substr(7));
        secret.set_IndyHttp(&http);
        stub.Answer(200, {}, SearchPage(Entry("Patient", "1", "match"), ""));
        stub.Queue({200, {}, SearchPage(Entry("Patient", "1", "match"), stub.Base() + "?_getpages=abc"),
                    "application/fhir+json"});
        const std::size_t before = stub.Count();
        EXPECT_EQ(secret.SearchAll("Patient", TStringArray{"family=x"}).size(), 2u);
        const std::vector<Recorded> requests = stub.All();
        ASSERT_EQ(requests.size() - before, 2u);
        EXPECT_EQ(requests[before].Header("Authorization"), c.basic);
        EXPECT_EQ(requests[before + 1].target, "/fhir/?_getpages=abc");
        EXPECT_EQ(requests[before + 1].Header("Authorization"), c.basic);
    }
    // Credentials set on the client take the place of the URL's.
    TmvFHIRClient secret("http://alice:s3cret@" + stub.Base().substr(7));
    secret.set_IndyHttp(&http);
    secret.set_BearerToken("tok");
    stub.Answer(200, {}, R"({"resourceType":"Patient","id":"1"})");
    ASSERT_NE(secret.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(stub.Last().Header("Authorization"), "Bearer tok");
}

TEST_F(StubInteractions, SearchAndReadURLs) {
    stub.Answer(200, {}, R"({"resourceType" : "Bundle", "type" : "searchset"})");
    auto bundle = client.Search("Patient", TStringArray{});
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->TypeName(), "Bundle");
    EXPECT_EQ(stub.Last().target, "/fhir/Patient?_format=json");
    stub.Answer(200, {}, R"({"resourceType" : "Patient", "id" : "123"})");
    client.ReadResourceV("Patient", "123", "2");
    EXPECT_EQ(stub.Last().target, "/fhir/Patient/123/_history/2?_format=json");
}

TEST(StubTransport, ATimeOutFiresAndClearsTheLastStatus) {
    // A socket that accepts connections (the kernel's backlog) but never answers.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/fhir";

    StubServer stub;
    stub.Answer(404);
    TMVHttp http;
    http.set_TimeoutMs(500);
    TmvFHIRClient client(stub.Base());
    client.set_IndyHttp(&http);
    client.ReadResource("Patient", "1");
    ASSERT_EQ(client.LastResponseCode(), 404);
    client.set_URL(base);
    try {
        client.ReadResource("Patient", "1");
        FAIL() << "no time-out";
    } catch (const EMVHttpError& e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(base), std::string::npos) << e.what();
    }
    EXPECT_EQ(client.LastResponseCode(), 0);  // the 404 belonged to the request before
    EXPECT_EQ(client.LastResponseText(), "");
    ::close(listener);
}

// A password may hold characters that end a URL in prose (a quote) or that
// only a parser places ('/', '?', '#'): none of it shows in a message.
TEST(StubTransport, PasswordsOfAnyShapeNeverAppearInMessages) {
    for (const char* userInfo : {"alice:it's-s3cret", "alice:it/s3cret", "alice:it?s3cret#x", "alice:\"s3cret\"",
                                  "bob:2024#s3cret"}) {
        SCOPED_TRACE(userInfo);
        TMVHttp http;
        TmvFHIRClient client("http://" + std::string(userInfo) + "@127.0.0.1:9/fhir/");
        client.set_IndyHttp(&http);
        client.set_MaxRetries(0);
        try {
            client.ReadResource("Patient", "1");
            ADD_FAILURE() << "nothing listens on port 9";
        } catch (const EMVError& e) {
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        }
    }
}

TEST(StubTransport, CredentialsInTheURLNeverAppearInMessages) {
    TMVHttp http;
    TmvFHIRClient client("http://alice:s3cret@127.0.0.1:9/fhir/");
    client.set_IndyHttp(&http);
    try {
        client.ReadResource("Patient", "1");
        FAIL() << "nothing listens on port 9";
    } catch (const EMVHttpError& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("http://***@127.0.0.1:9/fhir/Patient/1"), std::string::npos) << e.what();
    }
    EXPECT_EQ(TMVHttp::MaskedURL("https://u:p@host/a@b?c=@d"), "https://***@host/a@b?c=@d");
    EXPECT_EQ(TMVHttp::MaskedURL("http://u:pa?ss#x@host/fhir"), "http://***@host/fhir");
    EXPECT_EQ(TMVHttp::MaskedURL("http://host/fhir/"), "http://host/fhir/");
    EXPECT_EQ(TMVHttp::MaskedText("proxy 'http://p:w@proxy:3128' and https://u:v@h/x"),
              "proxy 'http://***@proxy:3128' and https://***@h/x");
    EXPECT_EQ(TMVHttp::URLWithoutUserInfo("http://u:p@h:8080/fhir/"), "http://h:8080/fhir/");
}

TEST(StubTransport, AClosedPortRaisesATransportError) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);  // the port is now closed
    TMVHttp http;
    TmvFHIRClient client("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/fhir");
    client.set_IndyHttp(&http);
    EXPECT_THROW(client.CreateResource("Patient", "{}"), EMVHttpError);
    EXPECT_EQ(client.LastResponseCode(), 0);
}

}  // namespace
