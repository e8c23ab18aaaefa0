// The mvfhir command line against the stub server: answers of other
// releases, read issues, error answers and returned versions.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli_runner.h"
#include "stub_server.h"

namespace {

using mvtest::RunCliOn;
using mvtest::RunResult;

// Runs the mvfhir command line against a StubServer and checks its exit status, standard output
// and standard error. Each run gets a queued CapabilityStatement besides the standing answer, so
// the client's first request, which asks for the server's release, takes the queued one and the
// command itself gets the standing one. Answer empties the queue, so it has to be called before
// Queue. Where it matters that nothing more was sent, Count tells how many requests reached the
// server.
std::string Capability(const std::string& AFhirVersion) {
    return R"({"resourceType":"CapabilityStatement","status":"active","date":"2020-01-01","kind":"instance",)"
           R"("fhirVersion":")" + AFhirVersion + R"(","format":["json"]})";
}

mvtest::Canned CapabilityAnswer(const std::string& AFhirVersion) { return {200, {}, Capability(AFhirVersion)}; }

TEST(MvfhirCliStub, SearchAllMergesIntoABundleOfTheServersRelease) {
    // The page holds both of its total of 2 and has no next link, so one standing answer serves
    // the whole --all search.
    const std::string page =
        R"({"resourceType":"Bundle","type":"searchset","total":2,"entry":[)"
        R"({"fullUrl":"http://x/Patient/1","resource":{"resourceType":"Patient","id":"1","active":true}},)"
        R"({"fullUrl":"http://x/Patient/2","resource":{"resourceType":"Patient","id":"2","active":false}}]})";
    // The release is once given by the option and once taken from the server's 4.0.1; both runs
    // must print the same Bundle.
    for (const char* options : {"--fhir-version 4 ", ""}) {
        mvtest::StubServer stub;
        stub.Answer(200, {}, page);
        stub.Queue(CapabilityAnswer("4.0.1"));
        RunResult result = RunCliOn(stub.Base(), std::string(options) + "search Patient --all");
        EXPECT_EQ(result.status, 0) << options << result.err;
        EXPECT_EQ(result.err, "");
        // Position 0 means the output begins with this text. The blanks around the colons are the
        // client's own style and not the page's, so the Bundle was written anew and not passed
        // through.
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
    // Three servers of a release the client cannot use, then one that answers the metadata request
    // with a sign-in page. For that page, line breaks and runs of blanks shrink to one blank, so
    // "Sign   in" is reported as "Sign in".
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
        // A Patient that would read well: if the client went on after the release check, the run
        // would print it and the checks on status and output would fail.
        stub.Answer(200, {}, R"({"resourceType":"Patient","id":"1"})");
        stub.Queue(c.metadata);
        RunResult result = RunCliOn(stub.Base(), std::string(c.options) + " read Patient/1");
        EXPECT_EQ(result.status, 1) << c.options;
        EXPECT_EQ(result.out, "");
        // Searched for anywhere in the text, because some cases give only a part of the message;
        // the next check holds the start of the line.
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("mvfhir: "), 0u) << result.err;
        EXPECT_EQ(stub.Count(), 1u) << "only the CapabilityStatement was asked for";
    }
}

TEST(MvfhirCliStub, StrictRefusesToSendAResourceWithReadIssues) {
    const auto file = std::filesystem::temp_directory_path() / ("strict" + std::to_string(::getpid()) + ".json");
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the command line opens it.
    std::ofstream(file) << R"({"resourceType":"Patient","id":"1","active":"yes"})";
    for (const char* command : {"create", "update"}) {
        mvtest::StubServer stub;
        stub.Answer(201, {{"Location", stub.Base() + "Patient/1/_history/1"}});
        stub.Queue(CapabilityAnswer("3.0.1"));
        RunResult strict = RunCliOn(stub.Base(), std::string("--strict ") + command + " " + file.string());
        EXPECT_EQ(strict.status, 1) << command;
        EXPECT_EQ(strict.err, "mvfhir: Patient.active: expected a boolean, found a string\n") << command;
        EXPECT_EQ(stub.Count(), 1u) << command << ": nothing but the CapabilityStatement was asked for";
        // The strict run used up the first CapabilityStatement. Each run asks for it again, and
        // without a second one the standing 201 would answer the metadata request.
        stub.Queue(CapabilityAnswer("3.0.1"));
        RunResult lenient = RunCliOn(stub.Base(), std::string(command) + " " + file.string());
        EXPECT_EQ(lenient.status, 0) << command << lenient.err;
        // Without --strict the same issue is only a warning: it is printed and the resource is
        // sent all the same.
        EXPECT_EQ(lenient.err.find("mvfhir: read issue: Patient.active: expected a boolean"), 0u) << lenient.err;
    }
    std::filesystem::remove(file);
    // An answer with a read issue is refused too.
    mvtest::StubServer stub;
    stub.Answer(200, {}, R"({"resourceType":"Patient","id":"1","active":"yes"})");
    stub.Queue(CapabilityAnswer("3.0.1"));
    RunResult answer = RunCliOn(stub.Base(), "--strict read Patient/1");
    EXPECT_EQ(answer.status, 1);
    EXPECT_EQ(answer.out, "");
    EXPECT_NE(answer.err.find("Patient.active: expected a boolean, found a string"), std::string::npos) << answer.err;
}

TEST(MvfhirCliStub, ErrorAnswersArePrintedOnOneLine) {
    // The 300 x's make the page longer than the limit checked at the end of the loop, so the test
    // passes only when the client shortens the body.
    const std::string html = "<!DOCTYPE html>\n<html>\n<head><title>Bad Gateway</title></head>\n<body>\n" +
                             std::string(300, 'x') + "\n</body></html>";
    struct Case {
        mvtest::Canned answer;
        const char* err;
    };
    // The stub sends a media type only along with a body, so the 404 arrives without one although
    // "text/plain" stands here. In the 410 the line break inside the diagnostics has to come out
    // as a blank: "gone for good".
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
        // The error is the standing answer, so the metadata request still succeeds and the failure
        // reported is that of the read.
        stub.Answer(c.answer.status, c.answer.headers, c.answer.body, c.answer.mediaType);
        stub.Queue(CapabilityAnswer("3.0.1"));
        RunResult result = RunCliOn(stub.Base(), "--no-format-param read Patient/1");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.find(c.err), 0u) << result.err;
        // The 410 carries an OperationOutcome, which gets a second line after the status; the
        // other answers must stay on one line whatever breaks their bodies hold.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), c.answer.status == 410 ? 2 : 1)
            << result.err;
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
    const std::string returned = R"({"resourceType":"Patient","id":"7","meta":{"versionId":"3"},"active":true})";
    struct Case {
        mvtest::Canned answer;
        const char* out;
        // A std::string and not a literal, since the stub's port is known only at run time.
        std::string err;
    };
    // Declared before the cases because their expected texts contain its address; the same server
    // then answers every run.
    mvtest::StubServer stub;
    // What is printed depends on what came back: a body goes to standard output, otherwise the
    // Location is named. With only the ETag W/"3", the URL is put together from the base,
    // Patient/7 and version 3. With neither, the client says so and still ends with status 0.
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
        for (const std::string& command : {"update " + resource.string(), "patch Patient/7 " + patch.string()}) {
            // Replaces the previous round's answer and drops whatever is still queued, so the
            // rounds do not affect each other.
            stub.Answer(c.answer.status, c.answer.headers, c.answer.body);
            stub.Queue(CapabilityAnswer("3.0.1"));
            RunResult result = RunCliOn(stub.Base(), command + " --header 'Prefer: return=minimal'");
            EXPECT_EQ(result.status, 0) << command << ": " << result.err;
            EXPECT_EQ(result.out, c.out) << command;
            EXPECT_EQ(result.err, c.err) << command;
        }
    }
    std::filesystem::remove(resource);
    std::filesystem::remove(patch);
}

}  // namespace
