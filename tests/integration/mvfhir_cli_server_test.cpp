// The mvfhir command line's interactions against the local HAPI server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fhir_server.h"
#include "stub_server.h"

namespace {

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

std::string Slurp(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The command line against the server at ABase, AEnvironment ("NAME=value ...") before it.
RunResult RunCliOn(const std::string& ABase, const std::string& arguments, const std::string& AEnvironment = "") {
    auto dir = std::filesystem::temp_directory_path() / ("mvfhir_cli_server_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string command = AEnvironment + " " + MV_CLI_PATH + " --server " + ABase + " " + arguments +
                          " < /dev/null > " + (dir / "out").string() + " 2> " + (dir / "err").string();
    int raw = std::system(command.c_str());
    RunResult result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(dir / "out"), Slurp(dir / "err")};
    std::filesystem::remove_all(dir);
    return result;
}

RunResult RunCli(const std::string& arguments) { return RunCliOn(mvtest::ServerURL(), arguments); }

std::filesystem::path WriteFile(const std::string& name, const std::string& text) {
    const auto file = std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()));
    std::ofstream(file) << text;
    return file;
}

TEST(MvfhirCliServer, CreateReadSearchUpdateDelete) {
    const std::string family = "Cli" + std::to_string(::getpid());
    const auto file = WriteFile(family + ".json", R"({"resourceType" : "Patient", "name" : [{"family" : ")" + family +
                                                      R"("}]})");
    for (const char* encoding : {"", "--xml "}) {
        RunResult created = RunCli(std::string(encoding) + "create " + file.string());
        ASSERT_EQ(created.status, 0) << created.err;
        ASSERT_EQ(created.out.find("Patient/"), 0u) << created.out;  // the new resource's reference, nothing else
        const std::string id = created.out.substr(8, created.out.size() - 9);

        RunResult read = RunCli(std::string(encoding) + "--header 'X-Trace: 1' read Patient/" + id);
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_NE(read.out.find(family), std::string::npos) << read.out;
        EXPECT_EQ(RunCli(std::string(encoding) + "vread Patient/" + id + "/1").status, 0);

        RunResult search = RunCli(std::string(encoding) + "--no-format-param search Patient family=" + family);
        EXPECT_EQ(search.status, 0) << search.err;
        EXPECT_NE(search.out.find(id), std::string::npos) << search.out;
        EXPECT_NE(search.out.find("Bundle"), std::string::npos) << search.out;

        EXPECT_EQ(RunCli(std::string(encoding) + "delete Patient/" + id).status, 0);
        RunResult gone = RunCli(std::string(encoding) + "read Patient/" + id);
        EXPECT_EQ(gone.status, 1);
        EXPECT_EQ(gone.out, "");
        EXPECT_NE(gone.err.find("the server answered 410"), std::string::npos) << gone.err;
        EXPECT_NE(gone.err.find("\nmvfhir: outcome: error processing"), std::string::npos) << gone.err;
    }
    std::filesystem::remove(file);
    RunResult usage = RunCli("read Patient/1 extra");
    EXPECT_EQ(usage.status, 2);
    RunResult unreachable = RunCli("--server http://127.0.0.1:9/fhir read Patient/1");
    EXPECT_EQ(unreachable.status, 1);
    // The first request asks for the server's release.
    EXPECT_NE(unreachable.err.find("http://127.0.0.1:9/fhir/metadata"), std::string::npos) << unreachable.err;
}

// R4 content (an extension of the R4-only type canonical) sent to and read
// from the R4 endpoint, in both encodings, without read issues.
TEST(MvfhirCliServer, FhirVersion4TalksToTheR4Endpoint) {
    ASSERT_FALSE(mvtest::R4ServerURL().empty()) << "the test server's R4 endpoint is not running";
    const std::string family = "CliR4" + std::to_string(::getpid());
    const auto file = WriteFile(family + ".json", R"({"resourceType" : "Patient", "extension" : [{"url" : )"
                                                  R"("http://example.org/profile", "valueCanonical" : "http://example.org/p|1"}], )"
                                                  R"("name" : [{"family" : ")" + family + R"("}]})");
    const std::string r4 = "--server " + mvtest::R4ServerURL() + " --fhir-version 4 ";
    for (const char* encoding : {"", "--xml "}) {
        RunResult created = RunCli(r4 + encoding + "create " + file.string());
        ASSERT_EQ(created.status, 0) << created.err;
        EXPECT_EQ(created.err, "");
        const std::string id = created.out.substr(8, created.out.size() - 9);
        RunResult read = RunCli(r4 + encoding + "read Patient/" + id);
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(read.err, "");
        EXPECT_NE(read.out.find("http://example.org/p|1"), std::string::npos) << read.out;
        RunResult search = RunCli(r4 + encoding + "search Patient family=" + family);
        EXPECT_NE(search.out.find(id), std::string::npos) << search.out;
        EXPECT_EQ(RunCli(r4 + encoding + "delete Patient/" + id).status, 0);
    }
    std::filesystem::remove(file);
}

// The new verbs, each with options in another position, and what they print.
TEST(MvfhirCliServer, NewVerbsPrintTheResourceOnly) {
    const std::string family = "CliVerbs" + std::to_string(::getpid());
    const auto patient =
        WriteFile("patient.json", R"({"resourceType":"Patient","identifier":[{"system":"http://mvfhir.test/id",)"
                                  R"("value":")" + family + R"("}],"name":[{"family":")" + family + R"("}]})");
    const auto transaction = WriteFile(
        "transaction.json", R"({"resourceType":"Bundle","type":"transaction","entry":[)"
                            R"({"resource":{"resourceType":"Patient","name":[{"family":")" + family + R"("}]},)"
                            R"("request":{"method":"POST","url":"Patient"}},)"
                            R"({"resource":{"resourceType":"Patient","name":[{"family":")" + family + R"("}]},)"
                            R"("request":{"method":"POST","url":"Patient"}}]})");
    const auto patch = WriteFile("patch.json", R"([{"op":"add","path":"/active","value":false}])");
    const std::string conditional = "--if-none-exist 'identifier=http://mvfhir.test/id|" + family + "'";
    RunResult first = RunCli("create " + patient.string() + " " + conditional);
    RunResult second = RunCli(conditional + " create " + patient.string());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.out, first.out);  // created once
    const std::string reference = first.out.substr(0, first.out.size() - 1);

    struct Case {
        std::string arguments;
        const char* printed;  // a part of standard output
    };
    const Case cases[] = {
        {"transaction " + transaction.string(), "transaction-response"},
        {"patch " + reference + " " + patch.string() + " --if-match 1", "\"versionId\" : \"2\""},  // what the server returned
        {"history " + reference + " --pretty", "\n  \"type\": \"history\""},
        {"capabilities", "CapabilityStatement"},
        {"operation everything " + reference, "searchset"},
        {"operation validate Patient " + patient.string(), "OperationOutcome"},
        {"search Patient family=" + family + " _count=1 --all", "\"total\" : 3"},
        {"--xml search Patient --all family=" + family, "<total value=\"3\" />"},
    };
    for (const Case& c : cases) {
        RunResult result = RunCli(c.arguments);
        EXPECT_EQ(result.status, 0) << c.arguments << ": " << result.err;
        EXPECT_NE(result.out.find(c.printed), std::string::npos) << c.arguments << ": " << result.out;
        EXPECT_EQ(result.err, "") << c.arguments;
    }
    RunResult ndjson = RunCli("search Patient family=" + family + " --all --ndjson _count=2");
    EXPECT_EQ(std::count(ndjson.out.begin(), ndjson.out.end(), '\n'), 3) << ndjson.out;
    RunResult stale = RunCli("--if-match 1 patch " + reference + " " + patch.string());
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.err.find("answered 412"), std::string::npos) << stale.err;
    // Without a returned resource, the new version's URL on standard error.
    RunResult minimal = RunCli("--header 'Prefer: return=minimal' patch " + reference + " " + patch.string());
    EXPECT_EQ(minimal.status, 0) << minimal.err;
    EXPECT_EQ(minimal.out, "");
    EXPECT_EQ(minimal.err, "mvfhir: new version " + mvtest::ServerURL() + reference + "/_history/3\n");
    for (const auto& file : {patient, transaction, patch}) std::filesystem::remove(file);
}

TEST(MvfhirCliServer, TheServerFromTheEnvironmentAndSecretsNeverShown) {
    const auto token = WriteFile("token", "tok-5e1f0a\n");
    std::filesystem::permissions(token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto dir = std::filesystem::temp_directory_path() / ("mvfhir_cli_env_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string command = "MVFHIR_SERVER=" + mvtest::ServerURL() + " " + MV_CLI_PATH +
                                " capabilities -v --bearer-token-file " + token.string() + " > " +
                                (dir / "out").string() + " 2> " + (dir / "err").string();
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    const std::string out = Slurp(dir / "out");
    const std::string err = Slurp(dir / "err");
    EXPECT_NE(out.find("CapabilityStatement"), std::string::npos);
    EXPECT_EQ(err.find("< HTTP/1.1 200 OK\n"), 0u) << err;
    EXPECT_NE(err.find("< Content-Type: application/fhir+json"), std::string::npos) << err;
    EXPECT_EQ((out + err).find("tok-5e1f0a"), std::string::npos);
    std::filesystem::remove_all(dir);
    std::filesystem::remove(token);
}

// The server's release against the one --fhir-version names, and taken
// without it: an R4 endpoint is never read as STU3, nor the other way round.
TEST(MvfhirCliServer, TheServersReleaseIsCheckedAndTaken) {
    ASSERT_FALSE(mvtest::R4ServerURL().empty()) << "the test server's R4 endpoint is not running";
    struct Case {
        std::string base;
        const char* options;
        int status;
        const char* printed;  // a part of standard output, else of standard error
    };
    const Case cases[] = {
        {mvtest::R4ServerURL(), "", 0, "\"fhirVersion\" : \"4.0"},
        {mvtest::R4ServerURL(), "--fhir-version 4", 0, "\"fhirVersion\" : \"4.0"},
        {mvtest::R4ServerURL(), "--fhir-version 3", 1, "speaks R4 and the client STU3"},
        {mvtest::ServerURL(), "", 0, "\"fhirVersion\" : \"3.0"},
        {mvtest::ServerURL(), "--fhir-version 4", 1, "speaks STU3 and the client R4"},
    };
    for (const Case& c : cases) {
        RunResult result = RunCliOn(c.base, std::string(c.options) + " capabilities");
        EXPECT_EQ(result.status, c.status) << c.base << " " << c.options << ": " << result.err;
        const std::string& printed = c.status == 0 ? result.out : result.err;
        EXPECT_NE(printed.find(c.printed), std::string::npos) << c.base << " " << c.options << ": " << printed;
    }
}

// ---- against the stub server ----

std::string Capability(const std::string& AFhirVersion) {
    return R"({"resourceType":"CapabilityStatement","status":"active","date":"2020-01-01","kind":"instance",)"
           R"("fhirVersion":")" + AFhirVersion + R"(","format":["json"]})";
}

mvtest::Canned CapabilityAnswer(const std::string& AFhirVersion) { return {200, {}, Capability(AFhirVersion)}; }

TEST(MvfhirCliStub, SearchAllMergesIntoABundleOfTheServersRelease) {
    const std::string page =
        R"({"resourceType":"Bundle","type":"searchset","total":2,"entry":[)"
        R"({"fullUrl":"http://x/Patient/1","resource":{"resourceType":"Patient","id":"1","active":true}},)"
        R"({"fullUrl":"http://x/Patient/2","resource":{"resourceType":"Patient","id":"2","active":false}}]})";
    for (const char* options : {"--fhir-version 4 ", ""}) {
        mvtest::StubServer stub;
        stub.Answer(200, {}, page);
        stub.Queue(CapabilityAnswer("4.0.1"));
        RunResult result = RunCliOn(stub.Base(), std::string(options) + "search Patient --all");
        EXPECT_EQ(result.status, 0) << options << result.err;
        EXPECT_EQ(result.err, "");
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
        stub.Answer(200, {}, R"({"resourceType":"Patient","id":"1"})");
        stub.Queue(c.metadata);
        RunResult result = RunCliOn(stub.Base(), std::string(c.options) + " read Patient/1");
        EXPECT_EQ(result.status, 1) << c.options;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("mvfhir: "), 0u) << result.err;
        EXPECT_EQ(stub.Count(), 1u) << "only the CapabilityStatement was asked for";
    }
}

TEST(MvfhirCliStub, StrictRefusesToSendAResourceWithReadIssues) {
    const auto file = std::filesystem::temp_directory_path() / ("strict" + std::to_string(::getpid()) + ".json");
    std::ofstream(file) << R"({"resourceType":"Patient","id":"1","active":"yes"})";
    for (const char* command : {"create", "update"}) {
        mvtest::StubServer stub;
        stub.Answer(201, {{"Location", stub.Base() + "Patient/1/_history/1"}});
        stub.Queue(CapabilityAnswer("3.0.1"));
        RunResult strict = RunCliOn(stub.Base(), std::string("--strict ") + command + " " + file.string());
        EXPECT_EQ(strict.status, 1) << command;
        EXPECT_EQ(strict.err, "mvfhir: Patient.active: expected a boolean, found a string\n") << command;
        EXPECT_EQ(stub.Count(), 1u) << command << ": nothing but the CapabilityStatement was asked for";
        stub.Queue(CapabilityAnswer("3.0.1"));
        RunResult lenient = RunCliOn(stub.Base(), std::string(command) + " " + file.string());
        EXPECT_EQ(lenient.status, 0) << command << lenient.err;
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
    const std::string html = "<!DOCTYPE html>\n<html>\n<head><title>Bad Gateway</title></head>\n<body>\n" +
                             std::string(300, 'x') + "\n</body></html>";
    struct Case {
        mvtest::Canned answer;
        const char* err;
    };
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
        EXPECT_EQ(result.err.find(c.err), 0u) << result.err;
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
        std::string err;
    };
    mvtest::StubServer stub;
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
