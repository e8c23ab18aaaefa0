// A patient record sent as a transaction and read back exactly, then walked
// through the REST interactions, in both releases and both encodings, through
// the dynamic objects (one test for STU3 and R4 alike).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "fhir_server.h"
#include "mvfhir/mvFHIRClient.h"

using namespace mv;

namespace {

// Binary mode keeps the bytes as they are on disk, with no line-ending translation, which matters
// for a test of exact texts.
std::string FixtureText(const std::string& AName) {
    std::ifstream file(std::string(MV_FIXTURES_DIR) + "/server/" + AName, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string Unique(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

// The search resumes behind the inserted text, so an ATo that contains AFrom doesn't loop:
// replacing "a" by "aa" in "aba" gives "aabaa". AFrom must not be empty, since an empty text is
// found at every position.
void ReplaceAll(std::string& AText, const std::string& AFrom, const std::string& ATo) {
    for (std::size_t at = AText.find(AFrom); at != std::string::npos; at = AText.find(AFrom, at + ATo.size()))
        AText.replace(at, AFrom.size(), ATo);
}

// A resource's members as plain JSON (number texts kept), one per line,
// without what the server assigns: id and meta.
std::string WithoutServerFields(const std::string& AResourceJSON) {
    // Read as plain JSON and not as a FHIR object, so the comparison works on the texts
    // themselves. {"id":"7","active":true} leaves the single line "active: true".
    TMVObject plain;
    plain.set_AsJSON(AResourceJSON);
    std::string members;
    for (int i = 0; i < plain.Count(); ++i) {
        const TMVPair* pair = plain.GetPair(i);
        // Only the top-level id and meta are dropped; an id inside an element stays and must
        // match. Members are written in their own order, so two resources that differ only in
        // order compare as different.
        if (pair->Name() != "id" && pair->Name() != "meta") members += pair->Name() + ": " + pair->Value()->AsJSON() + "\n";
    }
    return members;
}

struct Case {
    TMVFHIRVersion release;
    TMVFHIRFormat format;
};

// Printed into the listed test names (without padding bytes).
void PrintTo(const Case& ACase, std::ostream* AOut) {
    *AOut << (ACase.release == fverR4 ? "R4" : "STU3") << (ACase.format == ffmtXML ? " XML" : " JSON");
}

// The release in the test parameter picks the endpoint, the client's version and the definitions
// that texts are read with. These must agree, or the client refuses the resource or reads the
// answer into the wrong classes.
class ServerRecords : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        // Called before every test, but after the first time each loader finds its Patient type in
        // the registry and returns at once.
        mvtest::LoadSTU3Definitions();
        mvtest::LoadR4Definitions();
        const std::string base = release() == fverR4 ? mvtest::R4ServerURL() : mvtest::ServerURL();
        ASSERT_FALSE(base.empty()) << "the test server is not running";
        client.set_URL(base);
        client.set_IndyHttp(&http);
        client.set_Version(release());
        client.set_EncodingFormat(GetParam().format);
    }
    TMVFHIRVersion release() const { return GetParam().release; }
    std::unique_ptr<TMVFHIRObject> Read(const std::string& AText) {
        TMVFHIRReadLog log;
        // The fixture is JSON whatever the client's format is, so the format is fixed here; in the
        // XML cases the client encodes the object anew when it sends it.
        auto resource = GlobalFHIRLibrary()->CreateResource("", release(), "", AText, ffmtJSON, &log);
        EXPECT_TRUE(log.Issues().empty()) << log.Issues().front().Text();
        return resource;
    }
    // Reads Type/id back and checks the answer read without an issue.
    std::unique_ptr<TMVFHIRObject> ReadBack(const std::string& AReference) {
        auto resource = client.ReadResource(AReference);
        // These checks don't stop the function, because GoogleTest's fatal ones work only in
        // functions that return void. Callers must therefore test the result for null themselves.
        EXPECT_NE(resource, nullptr) << AReference << ": " << client.LastResponseText();
        EXPECT_TRUE(client.LastReadIssues().empty()) << client.LastReadIssues().front().Text();
        return resource;
    }
    TMVHttp http;
    TmvFHIRClient client;
};

// Every decimal text, primitive extension, narrative and non-ASCII character
// comes back as sent; urn:uuid references come back as the created ids.
TEST_P(ServerRecords, ATransactionOfARecordReadsBackExactly) {
    std::string text = FixtureText("record-transaction.json");
    // A fresh key for each run keeps this record apart from those that earlier tests left on the
    // server.
    ReplaceAll(text, "RECORD-KEY", Unique("record"));
    auto transaction = Read(text);
    ASSERT_NE(transaction, nullptr);
    const int entries = transaction->GetArrayLen("entry");
    ASSERT_EQ(entries, 4);

    auto answer = client.Transaction(*transaction);
    ASSERT_NE(answer, nullptr) << client.LastResponseText();
    ASSERT_EQ(answer->GetArrayLen("entry"), entries);
    std::map<std::string, std::string> createdAs;  // urn:uuid -> Type/id
    std::vector<std::string> references;
    // Element paths count from 1 while the vector counts from 0, so entry(i) belongs to
    // references[i - 1].
    for (int i = 1; i <= entries; ++i) {
        const std::string entry = "entry(" + std::to_string(i) + ")";
        // The status may carry words after the code, as in "201 Created", so only the first three
        // characters are compared.
        EXPECT_EQ(answer->GetString(entry + "/response/status/value").substr(0, 3), "201");
        const std::string location = answer->GetString(entry + "/response/location/value");
        // The location is taken as relative: "Patient/12/_history/1" gives the steps "Patient" and
        // "12", and from them the reference "Patient/12".
        const auto steps = SplitText(location, "/");
        ASSERT_GE(steps.size(), 2u) << location;
        references.push_back(steps[0] + "/" + steps[1]);
        // Pairing by index relies on the FHIR rule that a transaction's answer lists its entries
        // in the order of the request.
        createdAs[transaction->GetString(entry + "/fullUrl/value")] = references.back();
    }
    // A second loop, because a resource may refer to an entry that comes after it; the map has to
    // be complete before any reference is replaced.
    for (int i = 1; i <= entries; ++i) {
        auto sent = transaction->GetObject("entry(" + std::to_string(i) + ")/resource");
        ASSERT_NE(sent, nullptr);
        std::string expected = dynamic_cast<TMVFHIRObject*>(sent)->AsString();
        // Turns the sent text into what the server should hold: a subject that named the Patient's
        // urn:uuid now names, for example, "Patient/12".
        for (const auto& [urn, reference] : createdAs) ReplaceAll(expected, urn, reference);
        auto stored = ReadBack(references[i - 1]);
        ASSERT_NE(stored, nullptr);
        // The id is checked on its own, since WithoutServerFields leaves it out of the comparison
        // below.
        EXPECT_EQ(stored->GetString("id/value"), SplitText(references[i - 1], "/")[1]);
        EXPECT_EQ(WithoutServerFields(stored->AsString()), WithoutServerFields(expected)) << references[i - 1];
    }
}

// Paging, versioned and conditional writes, history and PATCH on the
// record's resources, the same calls for both releases.
TEST_P(ServerRecords, TheRecordThroughTheRESTInteractions) {
    // Kept in a variable because the conditional create further down searches for the identifier
    // made from it.
    const std::string key = Unique("rest");
    std::string text = FixtureText("record-transaction.json");
    ReplaceAll(text, "RECORD-KEY", key);
    auto transaction = Read(text);
    ASSERT_NE(transaction, nullptr);
    auto answer = client.Transaction(*transaction);
    ASSERT_NE(answer, nullptr) << client.LastResponseText();
    // Cuts the version off the location: "Patient/12/_history/1" becomes "Patient/12".
    const std::string patientReference =
        SplitText(answer->GetString("entry(1)/response/location/value"), "/")[0] + "/" +
        SplitText(answer->GetString("entry(1)/response/location/value"), "/")[1];
    const std::string patientId = SplitText(patientReference, "/")[1];

    // Both Observations, one per page.
    const auto observations = client.SearchAll("Observation", {"subject=" + patientReference, "_count=1"});
    // Both counts are needed: a page fetched twice would leave 2 distinct ids but more than 2
    // observations.
    std::set<std::string> ids;
    for (const auto& observation : observations) ids.insert(observation->GetString("id/value"));
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(observations.size(), 2u);
    // Two matches at one per page need two pages, so a limit of one must throw and not pass off a
    // partial list as the whole.
    EXPECT_THROW(client.SearchAll("Observation", {"subject=" + patientReference, "_count=1"}, 1),
                 EMVFHIRPageLimitError);

    // An _include'd Patient comes with its Observations but counts as no match.
    const auto included = client.SearchAllBundle(
        "Observation", {"subject=" + patientReference, "_include=Observation:subject", "_count=1"});
    ASSERT_NE(included, nullptr) << client.LastResponseText();
    EXPECT_EQ(included->GetInteger("total/value"), 2);
    int patients = 0;
    for (int i = 1; i <= included->GetArrayLen("entry"); ++i) {
        const std::string entry = "entry(" + std::to_string(i) + ")";
        // Either sign marks the entry as a Patient: the resource type or the address in fullUrl.
        const bool isPatient = included->GetString(entry + "/resource/resourceType") == "Patient" ||
                               included->GetString(entry + "/fullUrl/value").find("/Patient/") != std::string::npos;
        if (!isPatient) continue;
        ++patients;
        EXPECT_EQ(included->GetString(entry + "/search/mode/value"), "include");
    }
    // At least one, not exactly one: each of the two Observations arrives on its own page, and
    // each page may bring the Patient along.
    EXPECT_GE(patients, 1);

    // A conditional create that matches creates nothing.
    auto patient = ReadBack(patientReference);
    ASSERT_NE(patient, nullptr);
    const std::string identifier = "identifier=http://mvfhir.test/id|" + key;
    // The condition matches the Patient that the transaction created, so the server answers 200
    // with that Patient's id. A 201 would mean a duplicate.
    EXPECT_EQ(client.CreateResource(*Read(patient->AsString()), TStringArray{identifier}), patientId);
    EXPECT_EQ(client.LastResponseCode(), 200);

    // A versioned update, then a stale one: a conflict, and nothing changed.
    patient->SetBoolean("active/value", false);
    // The version sent comes from the object's own meta.versionId, which is 1 after the read. The
    // update doesn't refresh the object, so the second attempt below still sends 1 while the
    // server is at 2.
    ASSERT_TRUE(client.UpdateResourceIfMatch(*patient)) << client.LastResponseText();
    EXPECT_EQ(client.LastVersionId(), "2");
    // A real change, so that the refusal can be seen to have had no effect: active must still be
    // false at the end.
    patient->SetBoolean("active/value", true);
    EXPECT_FALSE(client.UpdateResourceIfMatch(*patient));
    EXPECT_TRUE(mvtest::IsVersionConflict(client.LastResponseCode())) << client.LastResponseCode();
    EXPECT_NE(client.LastResponseText().find("OperationOutcome"), std::string::npos);

    // PATCH at the current version, then at a stale one.
    ASSERT_TRUE(client.PatchResource("Patient", patientId, R"([{"op":"replace","path":"/gender","value":"other"}])",
                                     "2"))
        << client.LastResponseText();
    EXPECT_EQ(client.LastVersionId(), "3");
    // The first patch raised the version to 3, which makes the same "2" stale now.
    EXPECT_FALSE(client.PatchResource("Patient", patientId, R"([{"op":"remove","path":"/gender"}])", "2"));
    EXPECT_TRUE(mvtest::IsVersionConflict(client.LastResponseCode())) << client.LastResponseCode();

    auto history = client.History("Patient", patientId);
    ASSERT_NE(history, nullptr) << client.LastResponseText();
    EXPECT_EQ(history->GetString("type/value"), "history");
    // The create, the update and the first patch make three versions; the two refused writes must
    // add none. The newest comes first, so entry 1 holds version 3 and entry 3 holds version 1.
    ASSERT_EQ(history->GetArrayLen("entry"), 3);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(history->GetString("entry(" + std::to_string(i) + ")/resource/meta/versionId/value"),
                  std::to_string(4 - i));
    auto current = ReadBack(patientReference);
    // The current version combines the writes that succeeded: gender from the patch, active from
    // the update, and a birth date that neither touched.
    EXPECT_EQ(current->GetString("gender/value"), "other");
    EXPECT_FALSE(current->GetBoolean("active/value"));
    EXPECT_EQ(current->GetString("birthDate/value"), "1984-02-29");

    // $everything gives the record back: the Patient, its Encounter and both
    // Observations (a server may add more, such as what they refer to).
    auto everything = client.Operation("$everything", "Patient", patientId);
    ASSERT_NE(everything, nullptr) << client.LastResponseText();
    std::set<std::string> found;
    for (int i = 1; i <= everything->GetArrayLen("entry"); ++i) {
        const std::string entry = "entry(" + std::to_string(i) + ")/resource";
        found.insert(dynamic_cast<TMVFHIRObject*>(everything->GetValue(entry))->TypeName() + "/" +
                     everything->GetString(entry + "/id/value"));
    }
    // Looks up each created resource in what came back, not the other way round, so extra entries
    // do no harm.
    for (int i = 1; i <= answer->GetArrayLen("entry"); ++i) {
        const auto steps = SplitText(answer->GetString("entry(" + std::to_string(i) + ")/response/location/value"), "/");
        EXPECT_EQ(found.count(steps[0] + "/" + steps[1]), 1u) << steps[0] + "/" + steps[1];
    }
}

INSTANTIATE_TEST_SUITE_P(ReleasesAndEncodings, ServerRecords,
                         ::testing::Values(Case{fverSTU3, ffmtJSON}, Case{fverSTU3, ffmtXML}, Case{fverR4, ffmtJSON},
                                           Case{fverR4, ffmtXML}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, hence "R4XML" here, without the space that PrintTo writes.
                             return std::string(info.param.release == fverR4 ? "R4" : "STU3") +
                                    (info.param.format == ffmtXML ? "XML" : "JSON");
                         });

}  // namespace
