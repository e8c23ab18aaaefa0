// Bulk export against a FHIR server that runs export jobs, both releases: a
// patient's record exported and read back from the files, and a cancelled
// export.
#include "mvfhir/mvFhirBulkExport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "cli_runner.h"
#include "fhir_server.h"
#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhirNdjson.h"

using namespace mv;
using namespace std::chrono_literals;

namespace {

// Each test runs once per release, and the parameter picks the server, the folder name and the
// version used for reading and sending.
class ServerBulkExport : public ::testing::TestWithParam<TMVFHIRVersion> {
protected:
    void SetUp() override {
        mvtest::LoadSTU3Definitions();
        mvtest::LoadR4Definitions();
        base = GetParam() == fverR4 ? mvtest::R4ServerURL() : mvtest::ServerURL();
        ASSERT_FALSE(base.empty()) << "the test server is not running";
        // The process id and the release keep parallel runs and the two releases apart. Anything
        // left under the same name is removed first, so that old files are not taken for exported
        // ones.
        folder = std::filesystem::temp_directory_path() /
                 ("mvfhir-export-" + std::to_string(::getpid()) + "-" + FHIRVersionName(GetParam()));
        std::filesystem::remove_all(folder);
        // Jobs finish in seconds; the server asks for minutes between polls.
        options.MaxPollInterval = 1s;
        options.MaxWait = 3min;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Sends the record fixture with a unique identifier; the Patient's id.
    std::string SendRecord(const std::string& AKey) {
        std::ifstream file(std::string(MV_FIXTURES_DIR) + "/server/record-transaction.json", std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        std::string record = text.str();
        // The 10 is the length of the placeholder, and only its first occurrence is replaced. The
        // fixture must contain it: otherwise find gives npos and replace throws std::out_of_range.
        record.replace(record.find("RECORD-KEY"), 10, AKey);
        TMVHttp http;
        TmvFHIRClient client(base);
        client.set_IndyHttp(&http);
        client.set_Version(GetParam());
        auto answer = client.Transaction(*GlobalFHIRLibrary()->CreateResource("", GetParam(), "", record, ffmtJSON));
        EXPECT_NE(answer, nullptr) << client.LastResponseText();
        // The first entry of the answer must be the Patient's. A relative location such as
        // "Patient/12/_history/1" splits at the slashes, and index 1 is "12". Without an answer
        // the result is empty, which the caller has to check, as a function returning a value
        // cannot use ASSERT.
        return answer ? SplitText(answer->GetString("entry(1)/response/location/value"), "/")[1] : "";
    }
    std::string base;
    std::filesystem::path folder;
    BulkExportOptions options;
};

TEST_P(ServerBulkExport, APatientsRecordComesBackInTheFiles) {
    const std::string key = "bulk" + std::to_string(::getpid());
    const std::string patientId = SendRecord(key);
    ASSERT_FALSE(patientId.empty());

    int polls = 0;
    // Adds 1 for each report with a nonzero status and 0 for the others. It is set before options
    // is handed to the exporter.
    options.OnProgress = [&](const BulkExportProgress& AProgress) { polls += AProgress.Status != 0; };
    BulkExportClient exporter(base, options);
    BulkExportRequest request;
    request.Level = BulkExportLevel::Patient;
    request.Types = {"Patient", "Observation"};
    BulkExportManifest manifest;
    const auto downloads = exporter.Export(request, folder, &manifest);
    EXPECT_FALSE(manifest.TransactionTime.empty());
    EXPECT_GE(polls, 1);
    ASSERT_FALSE(downloads.empty()) << manifest.Text;

    std::set<std::string> types;
    int patients = 0;
    int observations = 0;
    for (const auto& download : downloads) {
        types.insert(download.File.Type);
        // Each file is read again in the release under test with strict reading, independently of
        // the counts that the export returned.
        NdjsonReader reader(download.Path.string(), {GetParam(), frmStrict});
        std::int64_t lines = 0;
        while (auto resource = reader.Next()) {
            ++lines;
            EXPECT_EQ(resource->TypeName(), download.File.Type);
            // The export is not limited to this test's record, so other patients may turn up in
            // the files. Filtering by id and counting matches also shows a patient that is missing
            // or written twice.
            if (resource->TypeName() == "Patient" && resource->GetString("id/value") == patientId) {
                ++patients;
                EXPECT_EQ(resource->GetString("identifier(1)/value/value"), key);
                EXPECT_EQ(resource->GetString("birthDate/value"), "1984-02-29");
            }
            if (resource->TypeName() == "Observation" &&
                resource->GetString("subject/reference/value") == "Patient/" + patientId)
                ++observations;
        }
        // The resources counted here must match the number of lines the download reported, so a
        // file cut short or counted wrongly fails even if this test's record is in it.
        EXPECT_EQ(lines, download.Lines) << download.Path;
    }
    // A set is used because one type may be spread over several files. Both requested types must
    // appear, and no other type may.
    EXPECT_EQ(types, (std::set<std::string>{"Patient", "Observation"}));
    EXPECT_EQ(patients, 1);
    // The counts add up over all files, so it does not matter which file holds the two
    // Observations that refer to the patient.
    EXPECT_EQ(observations, 2);
}

// A cancelled export's status is gone (or an error): never a manifest.
TEST_P(ServerBulkExport, ACancelledExportGivesNoManifest) {
    BulkExportClient exporter(base, options);
    BulkExportRequest request;
    request.Types = {"Patient"};
    const std::string status = exporter.KickOff(request);
    exporter.Cancel(status);
    // The shorter limit is meant for the second client, built below from the changed options. It
    // needs only the status address from KickOff to ask about the cancelled job.
    options.MaxWait = 20s;
    try {
        BulkExportClient(base, options).WaitForManifest(status);
        // Reached only when WaitForManifest returns normally. A BulkExportError with a status
        // below 400 fails the test as well.
        ADD_FAILURE() << "a manifest for a cancelled export";
    } catch (const BulkExportError& e) {
        EXPECT_GE(e.Status(), 400) << e.what();
    }
}

// The command line's export: progress on standard error, the manifest on
// standard output, the files in the folder, and one converted to a Bundle.
TEST_P(ServerBulkExport, TheCommandLineExportsAndConverts) {
    const std::string patientId = SendRecord("cli" + std::to_string(::getpid()));
    // The tool writes to the fixture's folder, so TearDown removes these files too.
    const auto result = mvtest::RunCliOn(base, "export --type Patient --poll-max 1 --out " + folder.string());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("\"transactionTime\""), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("mvfhir: export: status 200"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(", files "), std::string::npos) << result.err;
    // The server may split Patients over several files.
    bool converted = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // A result of 0 from rfind with start position 0 means that the name begins with
        // "Patient"; other files in the folder are skipped.
        if (entry.path().filename().string().rfind("Patient", 0) != 0) continue;
        // Only R4 passes a version option; the STU3 run converts without one.
        const auto bundle = mvtest::RunCliOn(base, std::string(GetParam() == fverR4 ? "--fhir-version 4 " : "") +
                                                       "convert " + entry.path().string());
        ASSERT_EQ(bundle.status, 0) << bundle.err;
        EXPECT_EQ(bundle.err, "");
        // Position 0 means that the output starts with exactly this text, spaces included, so any
        // change to the tool's JSON spacing or element order shows up here.
        EXPECT_EQ(bundle.out.find(R"({"resourceType" : "Bundle", "type" : "collection", "entry" : [{"resource" : )"), 0u);
        // An earlier hit is kept, so the patient has to be in just one of the files, while every
        // Patient file must still convert without error.
        converted = converted || bundle.out.find("\"id\" : \"" + patientId + "\"") != std::string::npos;
    }
    EXPECT_TRUE(converted) << "Patient/" << patientId << " in no file";
}

// The lambda gives the two runs readable names ending in STU3 and R4 in place of the default
// index.
INSTANTIATE_TEST_SUITE_P(Releases, ServerBulkExport, ::testing::Values(fverSTU3, fverR4),
                         [](const auto& info) { return std::string(info.param == fverR4 ? "R4" : "STU3"); });

}  // namespace
