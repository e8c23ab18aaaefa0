// The mvfhir command line's interactions against the local FHIR server.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli_runner.h"
#include "fhir_server.h"

namespace {

using mvtest::RunCliOn;
using mvtest::RunResult;
using mvtest::Slurp;
using mvtest::WriteFile;

// Drives the mvfhir command line against a live local FHIR server and checks its exit status,
// standard output and standard error. RunCli aims a command at the default endpoint; a test that
// needs another server calls RunCliOn, puts its own --server in the arguments or sets the
// environment. Status 0 stands for success, 1 for a request or resource that failed and 2 for
// wrong usage. Tests that store resources build the process id into a family name or id, so their
// searches and counts see just what this run stored. Within a test the commands depend on each
// other: later ones use ids and versions that earlier ones produced.
RunResult RunCli(const std::string& arguments) { return RunCliOn(mvtest::ServerURL(), arguments); }

TEST(MvfhirCliServer, CreateReadSearchUpdateDelete) {
    // The process id keeps the family name apart from those of other runs, so the search below
    // matches this run's Patient.
    const std::string family = "Cli" + std::to_string(::getpid());
    const auto file = WriteFile(family + ".json", R"({"resourceType" : "Patient", "name" : [{"family" : ")" + family +
                                                      R"("}]})");
    // The file stays JSON in both passes, so the --xml pass also covers a resource read in one
    // encoding and exchanged in the other.
    for (const char* encoding : {"", "--xml "}) {
        RunResult created = RunCli(std::string(encoding) + "create " + file.string());
        ASSERT_EQ(created.status, 0) << created.err;
        ASSERT_EQ(created.out.find("Patient/"), 0u) << created.out;  // the new resource's reference, nothing else
        // "Patient/" is 8 characters and the output ends with a newline: "Patient/42\n" has 11
        // characters, so substr(8, 2) gives "42". The ASSERT on the prefix comes first because
        // substr throws when its start lies beyond the end.
        const std::string id = created.out.substr(8, created.out.size() - 9);

        // The single quotes keep the header, which holds a space, one argument in the shell.
        RunResult read = RunCli(std::string(encoding) + "--header 'X-Trace: 1' read Patient/" + id);
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_NE(read.out.find(family), std::string::npos) << read.out;
        // Each pass creates a Patient of its own, so its first version is 1 in both.
        EXPECT_EQ(RunCli(std::string(encoding) + "vread Patient/" + id + "/1").status, 0);

        RunResult search = RunCli(std::string(encoding) + "--no-format-param search Patient family=" + family);
        EXPECT_EQ(search.status, 0) << search.err;
        // The id and the word Bundle are looked for without quotes or braces, so the same checks
        // hold for JSON and XML output.
        EXPECT_NE(search.out.find(id), std::string::npos) << search.out;
        EXPECT_NE(search.out.find("Bundle"), std::string::npos) << search.out;

        EXPECT_EQ(RunCli(std::string(encoding) + "delete Patient/" + id).status, 0);
        // The delete must have taken effect by now: the server is expected to answer 410 for an id
        // it once held, not 404 as for an unknown one.
        RunResult gone = RunCli(std::string(encoding) + "read Patient/" + id);
        EXPECT_EQ(gone.status, 1);
        // A failed read leaves standard output empty, so a caller that redirects it never takes an
        // error for a resource.
        EXPECT_EQ(gone.out, "");
        EXPECT_NE(gone.err.find("the server answered 410"), std::string::npos) << gone.err;
        // The leading newline in the pattern requires the outcome to start a line of its own,
        // after the line with the status.
        EXPECT_NE(gone.err.find("\nmvfhir: outcome: error processing"), std::string::npos) << gone.err;
    }
    std::filesystem::remove(file);
    // One argument too many is a usage error, status 2, which callers can tell from the 1 of a
    // failed request.
    RunResult usage = RunCli("read Patient/1 extra");
    EXPECT_EQ(usage.status, 2);
    // RunCliOn has already been given the default server; the address in the error below shows
    // that the --server written here wins. The test counts on nothing listening on port 9.
    RunResult unreachable = RunCli("--server http://127.0.0.1:9/fhir read Patient/1");
    EXPECT_EQ(unreachable.status, 1);
    // The first request asks for the server's release.
    EXPECT_NE(unreachable.err.find("http://127.0.0.1:9/fhir/metadata"), std::string::npos) << unreachable.err;
}

// R4 content (an extension of the R4-only type canonical) sent to and read
// from the R4 endpoint, in both encodings, without read issues.
TEST(MvfhirCliServer, FhirVersion4TalksToTheR4Endpoint) {
    // A test server without its R4 endpoint fails the test here instead of letting it pass
    // unexercised.
    ASSERT_FALSE(mvtest::R4ServerURL().empty()) << "the test server's R4 endpoint is not running";
    const std::string family = "CliR4" + std::to_string(::getpid());
    // The value ends in "|1", a canonical's version suffix, which has to come back unchanged.
    const auto file = WriteFile(family + ".json", R"({"resourceType" : "Patient", "extension" : [{"url" : )"
                                                  R"("http://example.org/profile", "valueCanonical" : "http://example.org/p|1"}], )"
                                                  R"("name" : [{"family" : ")" + family + R"("}]})");
    // This --server takes the place of the default endpoint that RunCli passes, so the create,
    // read, search and delete below all go to R4.
    const std::string r4 = "--server " + mvtest::R4ServerURL() + " --fhir-version 4 ";
    for (const char* encoding : {"", "--xml "}) {
        RunResult created = RunCli(r4 + encoding + "create " + file.string());
        ASSERT_EQ(created.status, 0) << created.err;
        // An empty standard error is the proof that the content was read without issues; status 0
        // alone would not show it.
        EXPECT_EQ(created.err, "");
        // Drops the 8 characters of "Patient/" and the final newline, as in the STU3 test above.
        const std::string id = created.out.substr(8, created.out.size() - 9);
        RunResult read = RunCli(r4 + encoding + "read Patient/" + id);
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(read.err, "");
        // The bare value is searched for, without its element name, so that one check fits both
        // encodings.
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
    // The identifier's value is the family name too, which gives the conditional create below a
    // search that matches no other run.
    const auto patient =
        WriteFile("patient.json", R"({"resourceType":"Patient","identifier":[{"system":"http://mvfhir.test/id",)"
                                  R"("value":")" + family + R"("}],"name":[{"family":")" + family + R"("}]})");
    // Adds two Patients of the same family. With the one created conditionally that makes the 3
    // which the searches further down expect.
    const auto transaction = WriteFile(
        "transaction.json", R"({"resourceType":"Bundle","type":"transaction","entry":[)"
                            R"({"resource":{"resourceType":"Patient","name":[{"family":")" + family + R"("}]},)"
                            R"("request":{"method":"POST","url":"Patient"}},)"
                            R"({"resource":{"resourceType":"Patient","name":[{"family":")" + family + R"("}]},)"
                            R"("request":{"method":"POST","url":"Patient"}}]})");
    const auto patch = WriteFile("patch.json", R"([{"op":"add","path":"/active","value":false}])");
    // The quotes are needed: outside them the shell would take the "|" between system and value
    // for a pipe.
    const std::string conditional = "--if-none-exist 'identifier=http://mvfhir.test/id|" + family + "'";
    RunResult first = RunCli("create " + patient.string() + " " + conditional);
    // The Patient of the first command now matches the condition, so the server creates nothing
    // and the same reference is printed. The option stands before the verb here and after it
    // above.
    RunResult second = RunCli(conditional + " create " + patient.string());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.out, first.out);  // created once
    // Cuts the final newline, leaving a reference such as "Patient/42" that can be put into
    // further commands.
    const std::string reference = first.out.substr(0, first.out.size() - 1);

    struct Case {
        std::string arguments;
        const char* printed;  // a part of standard output
    };
    // The order of the rows matters. The transaction has to run before the searches that count 3
    // Patients, and the patch needs the Patient still at version 1: --if-match 1 holds and the
    // result is version 2.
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
        // Standard error must be empty for all of these verbs, so a stray notice fails the test
        // even when the output is right.
        EXPECT_EQ(result.err, "") << c.arguments;
    }
    // With _count=2 the 3 Patients take two pages, 2 and 1. Three newlines mean one line a
    // resource, with the pages joined and no Bundle around them.
    RunResult ndjson = RunCli("search Patient family=" + family + " --all --ndjson _count=2");
    EXPECT_EQ(std::count(ndjson.out.begin(), ndjson.out.end(), '\n'), 3) << ndjson.out;
    // The patch in the table moved the Patient to version 2, so a condition on version 1 no longer
    // holds. Either status is accepted for the conflict.
    RunResult stale = RunCli("--if-match 1 patch " + reference + " " + patch.string());
    EXPECT_EQ(stale.status, 1);
    EXPECT_TRUE(stale.err.find("answered 412") != std::string::npos || stale.err.find("answered 409") != std::string::npos)
        << stale.err;
    // Without a returned resource, the new version's URL on standard error
    // (a patch that changes the resource: a server may keep the version of
    // one that changes nothing).
    std::ofstream(patch) << R"([{"op":"replace","path":"/active","value":true}])";
    RunResult minimal = RunCli("--header 'Prefer: return=minimal' patch " + reference + " " + patch.string());
    EXPECT_EQ(minimal.status, 0) << minimal.err;
    EXPECT_EQ(minimal.out, "");
    // Version 3 follows from the steps above: the create made 1, the patch in the table 2, the
    // refused patch none, and this one 3.
    EXPECT_EQ(minimal.err, "mvfhir: new version " + mvtest::ServerURL() + reference + "/_history/3\n");
    for (const auto& file : {patient, transaction, patch}) std::filesystem::remove(file);
}

TEST(MvfhirCliServer, TheServerFromTheEnvironmentAndSecretsNeverShown) {
    // The token is a text found nowhere else in the command's expected output, so the search for
    // it at the end cannot match by chance.
    const auto token = WriteFile("token", "tok-5e1f0a\n");
    // Replaces the file's mode with read and write for its owner and nothing for anybody else.
    std::filesystem::permissions(token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto dir = std::filesystem::temp_directory_path() / ("mvfhir_cli_env_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Built by hand rather than through RunCli, since the server's address has to come from the
    // environment variable and not from an option.
    const std::string command = "MVFHIR_SERVER=" + mvtest::ServerURL() + " " + MV_CLI_PATH +
                                " capabilities -v --bearer-token-file " + token.string() + " > " +
                                (dir / "out").string() + " 2> " + (dir / "err").string();
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not the exit code. WIFEXITED has to be asked first: the
    // code means something only if the process ended by itself and not by a signal.
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    const std::string out = Slurp(dir / "out");
    const std::string err = Slurp(dir / "err");
    EXPECT_NE(out.find("CapabilityStatement"), std::string::npos);
    // With -v the answer's status line must be the very first thing on standard error; its headers
    // follow, marked with "< ".
    EXPECT_EQ(err.find("< HTTP/1.1 200 OK\n"), 0u) << err;
    EXPECT_NE(err.find("< Content-Type: application/fhir+json"), std::string::npos) << err;
    // Both streams are joined and searched, so the token may turn up neither in the verbose trace
    // nor in the resource.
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
    // Without options the release is taken from the server; a matching --fhir-version changes
    // nothing; one that differs gives status 1 and names both releases. "4.0 and "3.0 are
    // prefixes, so the patch number is left open.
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
        // A refusal is explained on standard error and a success shows the CapabilityStatement on
        // standard output, so the expected status decides which stream is searched.
        const std::string& printed = c.status == 0 ? result.out : result.err;
        EXPECT_NE(printed.find(c.printed), std::string::npos) << c.base << " " << c.options << ": " << printed;
    }
}

}  // namespace

// upload: an NDJSON file with a line that is no resource, a Bundle and a
// folder; the failures reported with their places, the rest created; then
// --update by id.
TEST(MvfhirCliServer, UploadCreatesEveryResourceAndReportsEachFailure) {
    const std::string family = "CliUpload" + std::to_string(::getpid());
    const auto folder = std::filesystem::temp_directory_path() / (family + "-dir");
    std::filesystem::create_directories(folder);
    std::string ndjson;
    for (int i = 0; i < 30; ++i) {
        ndjson += R"({"resourceType":"Patient","name":[{"family":")" + family + R"("}]})" "\n";
        if (i == 10) ndjson += "{not json\n";
    }
    // A read issue: printed with its line, the resource created (without --strict).
    ndjson += R"({"resourceType":"Patient","name":[{"family":")" + family + R"("}],"bogus":1})" "\n";
    std::ofstream(folder / "patients.ndjson") << ndjson;
    // The Patient in this Bundle is created while the Observation with the unknown status fails,
    // so entries are judged one by one.
    std::ofstream(folder / "bundle.json") << R"({"resourceType":"Bundle","type":"collection","entry":[)"
                                             R"({"resource":{"resourceType":"Patient","name":[{"family":")" +
                                                 family + R"("}]}},{"resource":{"resourceType":"Observation",)"
                                                 R"("status":"not-a-status","code":{"text":"x"}}}]})";
    // This file appears in neither count below: it is passed over, not reported as a failure.
    std::ofstream(folder / "notes.txt") << "not taken";
    std::ofstream(folder / "transaction.json") << R"({"resourceType":"Bundle","type":"transaction","entry":[]})";
    RunResult uploaded = RunCli("upload --lenient --parallel 4 " + folder.string());
    std::filesystem::remove(folder / "patients.ndjson");
    std::filesystem::remove(folder / "bundle.json");
    std::filesystem::remove(folder / "transaction.json");
    EXPECT_EQ(uploaded.status, 1) << uploaded.err;
    EXPECT_NE(uploaded.err.find("patients.ndjson:12: "), std::string::npos) << uploaded.err;
    EXPECT_NE(uploaded.err.find("bundle.json entry 2 (Observation): "), std::string::npos) << uploaded.err;
    EXPECT_NE(uploaded.err.find("patients.ndjson:32: Patient.bogus: "), std::string::npos) << uploaded.err;
    EXPECT_NE(uploaded.err.find("transaction.json: a transaction Bundle"), std::string::npos) << uploaded.err;
    EXPECT_NE(uploaded.err.find("mvfhir: upload: 32 created, 3 failed"), std::string::npos) << uploaded.err;
    EXPECT_EQ(uploaded.out, "");
    // Asks the server itself, so the printed count is checked against what was really stored.
    RunResult found = RunCli("search Patient family=" + family + " _summary=count");
    EXPECT_NE(found.out.find("\"total\" : 32"), std::string::npos) << found.out;
    // --strict: the line with a read issue fails, once, and is not sent.
    const auto strictFile = folder / "strict.ndjson";
    // Two unknown properties in one resource, yet the summary must say 1 failed: resources are
    // counted, not issues.
    std::ofstream(strictFile) << R"({"resourceType":"Patient","bogus":1,"other":2})" "\n";
    RunResult strict = RunCli("--strict upload " + strictFile.string());
    EXPECT_EQ(strict.status, 1) << strict.err;
    EXPECT_NE(strict.err.find("mvfhir: upload: 0 created, 1 failed"), std::string::npos) << strict.err;
    std::filesystem::remove(strictFile);

    // --update: by id, and a resource without one fails.
    const std::string id = family + "-u";
    const auto updates = folder / "updates.ndjson";
    std::ofstream(updates) << R"({"resourceType":"Patient","id":")" + id + R"(","name":[{"family":")" + family +
                                  R"("}]})" "\n" R"({"resourceType":"Patient"})" "\n";
    RunResult updated = RunCli("upload --update --parallel 2 " + updates.string());
    EXPECT_EQ(updated.status, 1) << updated.err;
    EXPECT_NE(updated.err.find(":2 (Patient): has no id to update by"), std::string::npos) << updated.err;
    EXPECT_NE(updated.err.find(" updated, 1 failed"), std::string::npos) << updated.err;
    EXPECT_EQ(RunCli("read Patient/" + id).status, 0);
    // Zero parallel requests is refused as wrong usage, status 2, unlike the status 1 of an upload
    // with failures.
    RunResult usage = RunCli("upload --parallel 0 " + updates.string());
    EXPECT_EQ(usage.status, 2) << usage.err;
    std::filesystem::remove_all(folder);
}

// upload against a real server: the Observation names the Patient uploaded
// with it, whichever way the server takes ids, never one the server held.
TEST(MvfhirCliServer, UploadKeepsTheObservationOnItsPatient) {
    const std::string id = "cli-upload-ref-" + std::to_string(::getpid());
    const auto folder = std::filesystem::temp_directory_path() / (id + "-dir");
    std::filesystem::create_directories(folder);
    // The "a-" and "b-" names put the Observation's file first by name, so sending the files in
    // that order would send the reference before its target.
    std::ofstream(folder / "a-observations.ndjson")
        << R"({"resourceType":"Observation","id":")" + id + R"(-o","status":"final","code":{"text":"x"},)"
           R"("subject":{"reference":"Patient/)" + id + R"("}})" "\n";
    std::ofstream(folder / "b-patients.ndjson") << R"({"resourceType":"Patient","id":")" + id + R"(","active":true})" "\n";
    // The report lies beside the folder, not in it, so it is not among the files to upload.
    const std::string report = folder.string() + ".report";
    RunResult uploaded = RunCli("upload --report " + report + " " + folder.string());
    EXPECT_EQ(uploaded.status, 0) << uploaded.err;
    // The report's ids, one line a resource: the Patient first.
    const std::string lines = Slurp(report);
    // Finds the type's entry and then the first "id" after it; the pattern is 6 characters long,
    // hence at + 6. A key "inputId" does not match, as the quote must come right before "id". An
    // absent type or id gives an empty string.
    auto storedId = [&](const std::string& AType) {
        const std::size_t line = lines.find(R"("resourceType":")" + AType + "\"");
        const std::size_t at = lines.find(R"("id":")", line);
        return line == std::string::npos || at == std::string::npos
                   ? std::string()
                   : lines.substr(at + 6, lines.find('"', at + 6) - at - 6);
    };
    const std::string patient = storedId("Patient"), observation = storedId("Observation");
    // An empty id would make the reference check below look for "Patient/" and nothing more, so
    // the test stops here.
    ASSERT_FALSE(patient.empty()) << lines;
    ASSERT_FALSE(observation.empty()) << lines;
    EXPECT_LT(lines.find("\"Patient\""), lines.find("\"Observation\"")) << lines;
    RunResult read = RunCli("read Observation/" + observation);
    // The reference must hold the id the Patient was stored under, whether that is the one from
    // the file or a new one.
    EXPECT_NE(read.out.find(R"("reference" : "Patient/)" + patient + "\""), std::string::npos) << read.out;
    std::filesystem::remove_all(folder);
    std::filesystem::remove(report);
}
