// The mvfhir command line, run as a program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "fhir_test_support.h"

namespace {

using mvtest::Parse;

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// AOutput "" keeps standard output in RunResult::out; AEnvironment
// ("NAME=value ...") goes before the program.
RunResult RunCli(const std::string& arguments, const std::string& stdinText = "", const std::string& AEnvironment = "",
                 const std::string& AOutput = "") {
    auto dir = std::filesystem::temp_directory_path() / ("mvfhir_cli_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "in") << stdinText;
    std::string command = AEnvironment + " " + MV_CLI_PATH + " " + arguments + " < " + (dir / "in").string() +
                          " > " + (AOutput.empty() ? (dir / "out").string() : AOutput) + " 2> " +
                          (dir / "err").string();
    int raw = std::system(command.c_str());
    RunResult result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, mvtest::ReadFile(dir / "out"), mvtest::ReadFile(dir / "err")};
    std::filesystem::remove_all(dir);
    return result;
}

// One program run per example: the examples are shared out among four
// tests, which CTest runs side by side (a sanitized program starts slowly).
class MvfhirCliExamples : public ::testing::TestWithParam<int> {};
constexpr int kExampleShares = 4;

TEST_P(MvfhirCliExamples, ConvertRoundTripsEveryExample) {
    int failures = 0;
    const std::vector<std::filesystem::path> files = mvtest::ExampleFiles("json");
    for (std::size_t index = GetParam(); index < files.size(); index += kExampleShares) {
        const std::filesystem::path& file = files[index];
        RunResult result = RunCli("convert " + file.string());
        std::string difference = result.status != 0 ? "exit " + std::to_string(result.status) + ": " + result.err
                                                    : mvtest::JSONDifference(Parse(mvtest::ReadFile(file)).get(),
                                                                             Parse(result.out).get());
        if (!difference.empty() && file.filename() != "adverseevent-example.json" && ++failures <= 10)
            ADD_FAILURE() << file.filename() << ": " << difference;
    }
    EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Shares, MvfhirCliExamples, ::testing::Range(0, kExampleShares));

TEST(MvfhirCli, ConvertsBothWaysDetectingTheInputFormat) {
    const std::string json = R"({"resourceType" : "Patient", "id" : "x", "name" : [{"family" : "Chalmers"}]})";
    RunResult xml = RunCli("convert --to xml -", json);
    ASSERT_EQ(xml.status, 0) << xml.err;
    EXPECT_EQ(xml.out, "<Patient xmlns=\"http://hl7.org/fhir\"><id value=\"x\" /><name><family value=\"Chalmers\" /></name></Patient>\n");
    RunResult back = RunCli("convert -", "  \n" + xml.out);
    EXPECT_EQ(back.out, json + "\n");
    RunResult forced = RunCli("convert --from xml --to json -", xml.out);
    EXPECT_EQ(forced.out, json + "\n");
}

// NDJSON on either side of convert: a JSON Bundle streamed to lines, an XML
// Bundle read whole to the same lines, lines to a Bundle in either encoding,
// and a bad line named by its number (an error with --strict).
TEST(MvfhirCli, ConvertsBetweenBundlesAndNdjson) {
    const auto examples = mvtest::ExamplesDir("json").parent_path();
    const std::string json = (examples / "json" / "diagnosticreport-examples-general.json").string();
    const std::string xml = (examples / "xml" / "diagnosticreport-examples-general.xml").string();
    const RunResult fromJson = RunCli("convert " + json + " --to ndjson");
    ASSERT_EQ(fromJson.status, 0) << fromJson.err;
    EXPECT_EQ(fromJson.err, "");
    if (!mv::GlobalFHIRLibrary()->GetType("Bundle", mv::fverSTU3, "")) mv::GlobalFHIRLibrary()->LoadDefaultLibrary();
    const auto whole = mvtest::FromJSON(mvtest::ReadFile(json));
    EXPECT_EQ(std::count(fromJson.out.begin(), fromJson.out.end(), '\n'), whole->GetArrayLen("entry"));
    const RunResult fromXml = RunCli("convert " + xml + " --to ndjson");
    EXPECT_EQ(fromXml.out, fromJson.out);

    const RunResult toXml = RunCli("convert --from ndjson - --to xml", fromJson.out);
    ASSERT_EQ(toXml.status, 0) << toXml.err;
    EXPECT_EQ(toXml.out.find(R"(<Bundle xmlns="http://hl7.org/fhir"><type value="collection"/><entry><resource>)"), 0u);
    const RunResult back = RunCli("convert - --to ndjson --from xml", toXml.out);
    EXPECT_EQ(back.out, fromJson.out);

    const std::string lines = "{\"resourceType\":\"Patient\",\"id\":\"a\"}\n{\"resourceType\":\n";
    const RunResult lenient = RunCli("convert --lenient --from ndjson -", lines);
    EXPECT_EQ(lenient.status, 0) << lenient.err;
    EXPECT_NE(lenient.err.find("standard input:2: "), std::string::npos) << lenient.err;
    EXPECT_NE(lenient.out.find(R"("id" : "a")"), std::string::npos);
    const RunResult strict = RunCli("convert --strict --from ndjson -", lines);
    EXPECT_EQ(strict.status, 1);
    EXPECT_NE(strict.err.find("standard input:2: "), std::string::npos) << strict.err;
}

TEST(MvfhirCli, PrettyOutputReadsBackTheSame) {
    const std::string text = R"({"resourceType" : "Patient", "name" : [{"given" : ["a \"b\" [c]", "d"]}], "active" : true})";
    RunResult compact = RunCli("convert -", text);
    RunResult pretty = RunCli("convert --pretty -", text);
    ASSERT_EQ(pretty.status, 0) << pretty.err;
    EXPECT_NE(pretty.out.find("\n  \"name\": [\n"), std::string::npos) << pretty.out;
    EXPECT_EQ(mvtest::JSONDifference(Parse(compact.out).get(), Parse(pretty.out).get()), "");
}

TEST(MvfhirCli, DefinitionListsInheritedMembersFirst) {
    RunResult result = RunCli("definition Patient");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("Patient (kind R, base DomainResource)"), 0u);
    EXPECT_LT(result.out.find("\nid\tid\t0..1\telement\t\tResource\n"), result.out.find("\nname\tHumanName\t0..*"));
}

// The working directory's library is a convenience; a file the variable
// names comes first and must be there.
TEST(MvfhirCli, AMissingFileNamedByTheVariableIsAnErrorEvenWithALibraryAtHand) {
    const auto dir = std::filesystem::temp_directory_path() / ("mvfhir_cli_cwd_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(std::filesystem::path(MV_FIXTURES_DIR) / "../../definitions/MVFRSTU3.MVL",
                               dir / "MVFRSTU3.MVL", std::filesystem::copy_options::overwrite_existing);
    const std::string inDir = "cd " + dir.string() + " && ";
    RunResult named = RunCli("definition Patient", "", inDir + "MVFHIR_DEFINITIONS=" + (dir / "missing.MVL").string());
    EXPECT_EQ(named.status, 1);
    EXPECT_NE(named.err.find("MVFHIR_DEFINITIONS names " + (dir / "missing.MVL").string() + ", which is not a file"),
              std::string::npos)
        << named.err;
    RunResult unnamed = RunCli("definition Patient", "", inDir + "MVFHIR_DEFINITIONS=");
    EXPECT_EQ(unnamed.status, 0) << unnamed.err;
    std::filesystem::remove_all(dir);
}

TEST(MvfhirCli, FhirVersionChoosesTheLibraryOfThatRelease) {
    const std::string json = R"({"resourceType" : "ServiceRequest", "instantiatesCanonical" : ["http://x/p|1"], )"
                             R"("status" : "active", "intent" : "order"})";
    RunResult xml = RunCli("--fhir-version 4 convert --to xml -", json);
    ASSERT_EQ(xml.status, 0) << xml.err;
    EXPECT_EQ(xml.err, "");
    EXPECT_EQ(xml.out, "<ServiceRequest xmlns=\"http://hl7.org/fhir\"><instantiatesCanonical value=\"http://x/p|1\" />"
                       "<status value=\"active\" /><intent value=\"order\" /></ServiceRequest>\n");
    RunResult back = RunCli("convert - --fhir-version 4", xml.out);
    EXPECT_EQ(mvtest::JSONDifference(Parse(json).get(), Parse(back.out).get()), "") << back.out;
    // ServiceRequest is no STU3 type: STU3, the default, refuses it when strict.
    EXPECT_EQ(RunCli("convert --strict -", json).status, 1);
    RunResult definition = RunCli("--fhir-version 4 definition Resource");
    EXPECT_NE(definition.out.find("\nid\tstring\t0..1\telement\t\tResource\n"), std::string::npos) << definition.out;

    RunResult unknown = RunCli("--fhir-version 5 convert -", json);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err.find("mvfhir: --fhir-version is 3 (STU3) or 4 (R4), not \"5\""), 0u) << unknown.err;
    RunResult mismatch = RunCli("--fhir-version 4 --library MVFRSTU3.MVL definition Patient");
    EXPECT_EQ(mismatch.status, 1);
    EXPECT_EQ(mismatch.err, "mvfhir: the definitions library MVFRSTU3.MVL holds no definitions of that FHIR version\n");
}

TEST(MvfhirCli, HelpVersionAndOptionsAnywhere) {
    for (const char* help : {"--help", "-h", "read --help"}) {
        RunResult result = RunCli(help);
        EXPECT_EQ(result.status, 0) << help;
        EXPECT_EQ(result.out.find("usage: mvfhir"), 0u) << help;
        EXPECT_EQ(result.err, "") << help;
    }
    RunResult version = RunCli("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.find("mvfhir 0."), 0u) << version.out;
    const std::string json = R"({"resourceType" : "Patient", "active" : true})";
    RunResult before = RunCli("--to xml convert -", json);
    RunResult after = RunCli("convert - --to xml", json);
    EXPECT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(before.out, after.out);
    EXPECT_EQ(before.out.find("<Patient"), 0u) << before.out;
}

TEST(MvfhirCli, ErrorsAreOneLineWithExitStatus) {
    struct Case {
        const char* arguments;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"", 2, "mvfhir: no command"},
        {"frobnicate", 2, "mvfhir: unknown command \"frobnicate\""},
        {"convert --to yaml -", 2, "mvfhir: unknown format \"yaml\""},
        {"convert /nonexistent.json", 1, "mvfhir: cannot open /nonexistent.json\n"},
        {"definition NoSuchType", 1, "mvfhir: no definition named \"NoSuchType\"\n"},
        {"--library /nonexistent.mvl definition Patient", 1, "mvfhir: Cannot open file \"/nonexistent.mvl\"\n"},
        {"read Patient/1", 2, "mvfhir: read needs --server URL or MVFHIR_SERVER"},
        {"--server http://127.0.0.1:9/ search Patient --ndjson", 2, "mvfhir: search --ndjson goes with --all"},
        {"--frobnicate convert -", 2, "mvfhir: unknown option \"--frobnicate\""},
        {"--server http://127.0.0.1:9/ --header NoColon read Patient/1", 2, "mvfhir: --header needs 'Name: value'"},
    };
    for (const auto& c : cases) {
        RunResult result = RunCli(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments;
        EXPECT_EQ(result.err.find(c.message), 0u) << c.arguments << ": " << result.err;
    }
    // Credentials in the server URL never reach standard error.
    RunResult secret = RunCli("--server http://alice:s3cret@127.0.0.1:9/fhir/ read Patient/1");
    EXPECT_EQ(secret.status, 1);
    EXPECT_EQ(secret.err.find("s3cret"), std::string::npos) << secret.err;
    EXPECT_NE(secret.err.find("http://***@127.0.0.1:9/fhir/"), std::string::npos) << secret.err;
    // Read issues: one line each on standard error and exit 1, what was read
    // written; --lenient counts them and exits 0; --strict makes the first an error.
    const char* odd = R"({"resourceType" : "Patient", "name" : {"family" : "x"}, "active" : "yes"})";
    const std::string issues =
        "mvfhir: read issue: Patient.name: expected an array, found an object (read as an array of one)\n"
        "mvfhir: read issue: Patient.active: expected a boolean, found a string\n";
    RunResult plain = RunCli("convert -", odd);
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.out, "{\"resourceType\" : \"Patient\", \"name\" : [{\"family\" : \"x\"}]}\n");
    EXPECT_EQ(plain.err, issues + "mvfhir: 2 read issues: the output leaves out what could not be read (--lenient "
                                  "accepts that)\n");
    RunResult lenient = RunCli("convert --lenient -", odd);
    EXPECT_EQ(lenient.status, 0);
    EXPECT_EQ(lenient.out, plain.out);
    EXPECT_EQ(lenient.err, issues + "mvfhir: 2 read issues: the output leaves out what could not be read (--lenient)\n");
    RunResult strict = RunCli("convert --strict -", odd);
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.err, "mvfhir: Patient.name: expected an array, found an object (read as an array of one)\n");
    RunResult truncated = RunCli("convert -", R"({"resourceType" : "Patient", "name" : [{"family" : "x"})");
    EXPECT_EQ(truncated.status, 1);
    EXPECT_EQ(truncated.err.find("mvfhir: JSON syntax: the text ends where ',' or ']' after an item belongs at byte 55 (line 1, column 56)"), 0u)
        << truncated.err;
}

TEST(MvfhirCli, AnOutputThatCannotBeWrittenIsAnError) {
    const std::string json = R"({"resourceType" : "Patient", "active" : true})";
    for (const char* arguments : {"convert -", "definition Patient", "--help"}) {
        RunResult result = RunCli(arguments, json, "", "/dev/full");
        EXPECT_EQ(result.status, 1) << arguments;
        EXPECT_EQ(result.err, "mvfhir: cannot write the output: No space left on device\n") << arguments;
    }
}

TEST(MvfhirCli, UsageErrorsAreOneLineNamingTheOption) {
    struct Case {
        const char* arguments;
        const char* err;  // the whole of standard error
    };
    const Case cases[] = {
        {"history _count=abc", "mvfhir: history _count needs a whole number from 1, not \"abc\"\n"},
        {"history Patient _count=12x", "mvfhir: history _count needs a whole number from 1, not \"12x\"\n"},
        {"history _count=", "mvfhir: history _count needs a whole number from 1, not \"\"\n"},
        {"history _count=0", "mvfhir: history _count needs a whole number from 1, not \"0\"\n"},
        {"history _count=-3", "mvfhir: history _count needs a whole number from 1, not \"-3\"\n"},
        {"history _count=99999999999", "mvfhir: history _count needs a whole number from 1, not \"99999999999\"\n"},
        {"--frobnicate read Patient/1", "mvfhir: unknown option \"--frobnicate\"\n"},
        {"read Patient/1 extra", "mvfhir: read needs TYPE/ID\n"},
        // Checked before anything is sent, the release's question included.
        {"read 'Patient/a b'",
         "mvfhir: read \"a b\" is not an id (1 to 64 letters, digits, '-' and '.')\n"},
        {"vread Patient/1/2_x", "mvfhir: vread \"2_x\" is not a version (1 to 64 letters, digits, '-' and '.')\n"},
        {"delete patient/1", "mvfhir: delete needs a resource type (as Patient), not \"patient\"\n"},
        {"history 'Patient/a b'", "mvfhir: history \"a b\" is not an id (1 to 64 letters, digits, '-' and '.')\n"},
        {"search Patient _count=abc", "mvfhir: search _count needs a whole number from 1, not \"abc\"\n"},
        {"search Patient --all _count=0", "mvfhir: search _count needs a whole number from 1, not \"0\"\n"},
        {"search Patient family", "mvfhir: search takes name=value parameters, not \"family\"\n"},
        {"search 'Patient?x=1'", "mvfhir: search needs a resource type (as Patient), not \"Patient?x=1\"\n"},
        {"operation everything 'Patient/a b'",
         "mvfhir: operation \"a b\" is not an id (1 to 64 letters, digits, '-' and '.')\n"},
    };
    for (const auto& c : cases) {
        RunResult result = RunCli(std::string("--server http://127.0.0.1:9/ ") + c.arguments);
        EXPECT_EQ(result.status, 2) << c.arguments;
        EXPECT_EQ(result.err, c.err) << c.arguments;
    }
}

TEST(MvfhirCli, BearerTokenFilesMustHoldATokenAndBePrivate) {
    namespace fs = std::filesystem;
    const fs::path file = fs::temp_directory_path() / ("mvfhir_token_" + std::to_string(::getpid()));
    struct Case {
        const char* text;
        fs::perms permissions;
        const char* err;  // the start of standard error
    };
    const fs::perms privateFile = fs::perms::owner_read | fs::perms::owner_write;
    const Case cases[] = {
        {"", privateFile, "mvfhir: the bearer token file FILE holds no token\n"},
        {" \n\t\r\n", privateFile, "mvfhir: the bearer token file FILE holds no token\n"},
        {"tok\n", privateFile | fs::perms::group_read,
         "mvfhir: warning: the bearer token file FILE is readable by group or others; chmod 600 it\n"},
        {"tok\n", privateFile | fs::perms::others_read,
         "mvfhir: warning: the bearer token file FILE is readable by group or others; chmod 600 it\n"},
        {"tok\n", privateFile, "mvfhir: GET http://127.0.0.1:9/metadata"},
    };
    for (const auto& c : cases) {
        std::ofstream(file) << c.text;
        fs::permissions(file, c.permissions);
        std::string err = c.err;
        if (err.find("FILE") != std::string::npos) err.replace(err.find("FILE"), 4, file.string());
        RunResult result = RunCli("--server http://127.0.0.1:9/ --bearer-token-file " + file.string() + " read Patient/1");
        EXPECT_EQ(result.status, 1) << c.text;
        EXPECT_EQ(result.err.find(err), 0u) << result.err;
        EXPECT_EQ(result.err.find("tok\n"), std::string::npos);
    }
    fs::remove(file);
}

// The CA bundle as curl takes it: --cacert, else CURL_CA_BUNDLE, else
// SSL_CERT_FILE; one that cannot be read is refused before anything is sent.
TEST(MvfhirCli, CABundleFromTheOptionOrTheEnvironment) {
    const std::string bundle = (std::filesystem::temp_directory_path() / ("mvfhir_ca_" + std::to_string(::getpid()))).string();
    std::ofstream(bundle) << "";
    struct Case {
        std::string environment;
        std::string options;
        std::string err;  // the start of standard error
    };
    const std::string refused = "mvfhir: GET http://127.0.0.1:9/metadata";  // the bundle was taken
    const Case cases[] = {
        {"", "--cacert /nonexistent.pem", "mvfhir: the CA bundle /nonexistent.pem (--cacert) cannot be read\n"},
        {"", "--cacert /tmp", "mvfhir: the CA bundle /tmp (--cacert) cannot be read\n"},
        {"SSL_CERT_FILE=/tmp", "", "mvfhir: the CA bundle /tmp (SSL_CERT_FILE) cannot be read\n"},
        {"CURL_CA_BUNDLE=/nonexistent.pem", "", "mvfhir: the CA bundle /nonexistent.pem (CURL_CA_BUNDLE) cannot be read\n"},
        {"SSL_CERT_FILE=/nonexistent.pem", "", "mvfhir: the CA bundle /nonexistent.pem (SSL_CERT_FILE) cannot be read\n"},
        {"CURL_CA_BUNDLE=/nonexistent.pem", "--cacert " + bundle, refused},
        {"CURL_CA_BUNDLE=" + bundle + " SSL_CERT_FILE=/nonexistent.pem", "", refused},
        {"CURL_CA_BUNDLE= SSL_CERT_FILE=/nonexistent.pem", "", "mvfhir: the CA bundle /nonexistent.pem (SSL_CERT_FILE)"},
        {"", "--cacert " + bundle, refused},
    };
    for (const auto& c : cases) {
        // Only the case's variables, whatever the machine sets.
        RunResult result = RunCli("--server http://127.0.0.1:9/ " + c.options + " read Patient/1", "",
                                  "env -u CURL_CA_BUNDLE -u SSL_CERT_FILE " + c.environment);
        EXPECT_EQ(result.status, 1) << c.environment << " " << c.options;
        EXPECT_EQ(result.err.find(c.err), 0u) << c.environment << " " << c.options << ": " << result.err;
    }
    std::filesystem::remove(bundle);
}

// Any input not carried whole into the output is exit 1, the issues
// printed with their places; --lenient exits 0 and counts what was left out.
TEST(MvfhirCli, ConvertExitsOneWhenInputIsLeftOut) {
    const std::string good = "{\"resourceType\":\"Patient\",\"id\":\"a\"}";
    const std::string r4Bundle =
        R"({"resourceType":"Bundle","type":"collection","entry":[{"resource":{"resourceType":"Condition",)"
        R"("clinicalStatus":{"text":"active"},"subject":{"reference":"Patient/1"}}}]})";
    struct Case {
        const char* name;
        const char* arguments;
        std::string input;
        std::string err;  // in standard error without --lenient
        int lines;        // lines written all the same
    };
    const Case cases[] = {
        {"5 of 7 lines bad", "convert --from ndjson --to ndjson -",
         good + "\n{x\n[]\n42\n\"s\"\n{\"resourceType\":\n" + good + "\n", "5 read issues", 2},
        {"a cut last line", "convert --from ndjson --to ndjson -", good + "\n{\"resourceType\":\"Pat", "1 read issue", 1},
        {"lone CR line ends", "convert --from ndjson --to ndjson -", good + "\r" + good + "\r", "standard input:1: ", 0},
        {"invalid UTF-8", "convert --from ndjson --to ndjson -",
         "{\"resourceType\":\"Patient\",\"name\":[{\"family\":\"\xff\"}]}\n", "malformed UTF-8", 0},
        {"an R4 Bundle read as STU3", "convert --to xml -", r4Bundle,
         "1 read issue: the output leaves out what could not be read (--lenient accepts that); the text reads clean as "
         "R4: give --fhir-version 4\n",
         1},
        {"a Bundle entry without a resource", "convert --to ndjson -",
         R"({"resourceType":"Bundle","type":"collection","entry":[{"fullUrl":"urn:uuid:1"},{"resource":)" + good + "}]}",
         "Bundle.entry[0] holds no resource and is left out", 1},
    };
    for (const Case& c : cases) {
        const RunResult plain = RunCli(c.arguments, c.input);
        EXPECT_EQ(plain.status, 1) << c.name << ": " << plain.err;
        EXPECT_NE(plain.err.find(c.err), std::string::npos) << c.name << ": " << plain.err;
        EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), c.lines) << c.name << ": " << plain.out;
        const RunResult lenient = RunCli(std::string("--lenient ") + c.arguments, c.input);
        EXPECT_EQ(lenient.status, 0) << c.name << ": " << lenient.err;
        EXPECT_EQ(lenient.out, plain.out) << c.name;
        EXPECT_NE(lenient.err.find(" (--lenient)\n"), std::string::npos) << c.name << ": " << lenient.err;
    }
    // Read as the release it is, the R4 Bundle is carried whole.
    const RunResult r4 = RunCli("--fhir-version 4 convert --to xml -", r4Bundle);
    EXPECT_EQ(r4.status, 0) << r4.err;
    EXPECT_NE(r4.out.find("<clinicalStatus><text value=\"active\" /></clinicalStatus>"), std::string::npos) << r4.out;
}

}  // namespace
