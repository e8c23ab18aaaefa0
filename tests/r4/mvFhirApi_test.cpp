// The helpers of FhirClient's level that need no server, on both releases:
// resources in and out of text and files, a Bundle's resources, the
// transaction builder, decimals and quantities as text.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <unistd.h>

#include "fhir_test_support.h"
#include "mvfhir/mvFhirRestClient.h"
#include "mvfhir/mvFhir_r4.h"
#include "mvfhir/mvFhir_stu3.h"

namespace {

// Checks the helpers that work on resources in memory, in text and in files, with STU3 and R4
// classes side by side in one program. Resources are parsed from short texts, passed through a
// helper, and compared by value or by the text they write. The transaction builder's tests depend
// on the order of calls: the builder copies each resource as it is added and takes its release
// from the resources it is given. The last test makes a client, but its calls must fail before an
// answer is received.
class Api : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mv::UseEveryRelease(); }
};

// The same patient in both encodings, so a test can run over the two and expect equal values.
const char* const PatientJSON = R"({"resourceType":"Patient","id":"p1","birthDate":"1974-12-25"})";
const char* const PatientXML =
    R"(<?xml version="1.0"?><Patient xmlns="http://hl7.org/fhir"><id value="p1"/><birthDate value="1974-12-25"/></Patient>)";

TEST_F(Api, TheEncodingComesFromTheContent) {
    // Blanks, line breaks and a UTF-8 byte order mark are skipped before the first character
    // decides: in the fifth case three bytes and a blank go by, then '{' means JSON. Text with
    // nothing in it counts as JSON.
    const std::vector<std::pair<std::string, mv::TMVFHIRFormat>> cases = {
        {PatientJSON, mv::ffmtJSON},
        {PatientXML, mv::ffmtXML},
        {"  \r\n\t<Patient xmlns=\"http://hl7.org/fhir\"/>", mv::ffmtXML},
        {"\xEF\xBB\xBF<Patient/>", mv::ffmtXML},
        {"\xEF\xBB\xBF {}", mv::ffmtJSON},
        {"", mv::ffmtJSON},
    };
    for (const auto& [text, format] : cases) EXPECT_EQ(mv::DetectFormat(text), format) << text;
}

TEST_F(Api, ResourcesReadFromEitherEncodingAsTheirClass) {
    for (const char* text : {PatientJSON, PatientXML}) {
        SCOPED_TRACE(text);
        // The text names no release; the class asked for decides it, so the same text serves both
        // classes.
        std::unique_ptr<mv::TPatient> stu3 = mv::ParseResource<mv::TPatient>(text);
        EXPECT_EQ(stu3->id(), "p1");
        EXPECT_EQ(stu3->birthDateText(), "1974-12-25");
        EXPECT_EQ(stu3->birthDateElement()->Date(), std::chrono::year_month_day(std::chrono::year(1974),
                                                                                   std::chrono::December,
                                                                                   std::chrono::day(25)));
        std::unique_ptr<mv::r4::TPatient> r4 = mv::ParseResource<mv::r4::TPatient>(text);
        EXPECT_EQ(r4->FHIRVersion(), mv::fverR4);
        EXPECT_EQ(r4->id(), "p1");
    }
    // A resource of another type is an error and not a null pointer, so callers need not test the
    // result.
    EXPECT_THROW(mv::ParseResource<mv::TObservation>(PatientJSON), mv::EMVError);
    EXPECT_EQ(mv::ParseResource(PatientXML, mv::fverR4)->TypeName(), "Patient");
}

TEST_F(Api, FilesAreWrittenInTheEncodingTheirNameSays) {
    // The process id keeps test programs that run at the same time out of each other's directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("mvfhir_api_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::unique_ptr<mv::TPatient> patient = mv::ParseResource<mv::TPatient>(PatientJSON);
    // The ending is compared without regard to case, and one that names no encoding, such as .txt,
    // gives JSON. The first character of the file shows which was written.
    const std::vector<std::pair<std::string, char>> cases = {
        {"p.json", '{'}, {"p.xml", '<'}, {"P.XML", '<'}, {"p.txt", '{'}};
    for (const auto& [name, first] : cases) {
        SCOPED_TRACE(name);
        const std::string path = (dir / name).string();
        mv::WriteResourceFile(*patient, path);
        EXPECT_EQ(mvtest::ReadFile(path).front(), first);
        EXPECT_EQ(mv::ReadResourceFile<mv::TPatient>(path)->AsJSON(), patient->AsJSON());
    }
    // A format given by the caller wins over the file's name.
    mv::WriteResourceFile(*patient, (dir / "forced.json").string(), mv::ffmtXML);
    EXPECT_EQ(mvtest::ReadFile(dir / "forced.json").front(), '<');
    EXPECT_THROW(mv::ReadResourceFile((dir / "missing.json").string()), mv::EMVError);
    // Writing does not create missing directories; it fails with the same exception type as
    // reading a missing file.
    EXPECT_THROW(mv::WriteResourceFile(*patient, (dir / "no" / "such" / "dir.json").string()), mv::EMVError);
    std::filesystem::remove_all(dir);
}

TEST_F(Api, ABundlesResourcesByClassAndSearchMode) {
    // Five entries, one for each situation: a match, an include, a resource without a search mode,
    // an outcome, and an entry without any resource.
    std::unique_ptr<mv::TBundle> bundle = mv::ParseResource<mv::TBundle>(R"({"resourceType":"Bundle","type":"searchset",
        "entry":[{"resource":{"resourceType":"Patient","id":"a"},"search":{"mode":"match"}},
                 {"resource":{"resourceType":"Organization","id":"o"},"search":{"mode":"include"}},
                 {"resource":{"resourceType":"Patient","id":"b"}},
                 {"resource":{"resourceType":"OperationOutcome","id":"oo"},"search":{"mode":"outcome"}},
                 {"fullUrl":"urn:uuid:no-resource"}]})");
    auto ids = [](const auto& AResources) {
        std::vector<std::string> found;
        for (const auto* resource : AResources) found.push_back(resource->GetString("id/value"));
        return found;
    };
    using Ids = std::vector<std::string>;
    // Without a mode the class alone selects, so "b" is found although its entry has no search
    // element.
    EXPECT_EQ(ids(mv::Resources<mv::TPatient>(*bundle)), (Ids{"a", "b"}));
    EXPECT_EQ(ids(mv::Resources<mv::TOrganization>(*bundle)), (Ids{"o"}));
    EXPECT_EQ(ids(mv::Resources<mv::TOrganization>(*bundle, mv::EntryMode::Match)), Ids{});
    EXPECT_EQ(ids(mv::Resources<mv::TResource>(*bundle, mv::EntryMode::Include)), (Ids{"o"}));
    // The fifth entry has no resource and is left out, so the list holds no null pointers.
    EXPECT_EQ(mv::BundleResources(*bundle).size(), 4u);
    // An entry without a mode counts as a match: "a" and "b" make the 2.
    EXPECT_EQ(mv::BundleResources(*bundle, mv::EntryMode::Match).size(), 2u);
    // The Bundle was read as STU3, so its patients are not objects of the R4 class even though the
    // type name is the same.
    EXPECT_TRUE(mv::Resources<mv::r4::TPatient>(*bundle).empty());
}

TEST_F(Api, TheBuilderMakesEntriesThatReferToEachOther) {
    mv::TPatient patient;
    patient.name_().Add()->set_family("Chalmers");
    mv::TransactionBuilder transaction;
    const std::string reference = transaction.Create(patient);
    // The form of a random UUID in lower case: the third group starts with the version digit 4,
    // the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(reference, std::regex("urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << reference;
    patient.name_().GetItem(0)->set_family("Changed later");  // the entry keeps its copy
    mv::TObservation observation;
    // Set before the observation is added, as the entry holds the state at that moment.
    observation.subject()->set_reference(reference);
    // The criteria become a query: slashes and the blank are escaped, the colon and the bar stay,
    // which gives identifier=http:%2F%2Fx|1%202.
    const std::string second = transaction.CreateIf(observation, {{"identifier", "http://x|1 2"}});
    // Update needs the id for its URL, Patient/p7. The version "3" passed next becomes the weak
    // ETag W/"3" in ifMatch.
    patient.set_id("p7");
    transaction.Update(patient, "3");
    transaction.Delete("Observation", "o9");
    EXPECT_EQ(transaction.Size(), 4u);
    EXPECT_EQ(transaction.Release(), mv::fverSTU3);

    std::unique_ptr<mv::TMVFHIRObject> built = transaction.Build();
    auto* bundle = dynamic_cast<mv::TBundle*>(built.get());
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->type_(), "transaction");
    struct Expected {
        std::string method, url, fullUrl, ifNoneExist, ifMatch, resourceType;
    };
    // Only the two creates have a fullUrl, because other entries can refer to them before the
    // server has given them an id. An empty string stands for a field that must not be set.
    const std::vector<Expected> expected = {
        {"POST", "Patient", reference, "", "", "Patient"},
        {"POST", "Observation", second, "identifier=http:%2F%2Fx|1%202", "", "Observation"},
        {"PUT", "Patient/p7", "", "", "W/\"3\"", "Patient"},
        {"DELETE", "Observation/o9", "", "", "", ""},
    };
    ASSERT_EQ(bundle->entry().Count(), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        mv::TBundleEntry* entry = bundle->entry().GetItem(i);
        EXPECT_EQ(entry->request()->method(), expected[i].method);
        EXPECT_EQ(entry->request()->url(), expected[i].url);
        EXPECT_EQ(entry->fullUrl(), expected[i].fullUrl);
        EXPECT_EQ(entry->request()->ifNoneExist(), expected[i].ifNoneExist);
        EXPECT_EQ(entry->request()->ifMatch(), expected[i].ifMatch);
        // A resource can be missing as a null pointer or as an object that is null; the DELETE
        // entry may show either.
        const bool held = entry->resource() && !entry->resource()->IsNull();
        EXPECT_EQ(held ? entry->resource()->TypeName() : "", expected[i].resourceType);
    }
    auto* first = dynamic_cast<mv::TPatient*>(bundle->entry().GetItem(0)->resource());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name_().GetItem(0)->family(), "Chalmers");
    auto* linked = dynamic_cast<mv::TObservation*>(bundle->entry().GetItem(1)->resource());
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked->subject()->reference(), reference);

    // An empty builder has no resource to take a release from, so the caller names it.
    EXPECT_EQ(mv::TransactionBuilder(mv::TransactionBuilder::Batch).Build(mv::fverR4)->GetString("type/value"), "batch");
}

TEST_F(Api, TheBuilderRefusesWhatNoServerCouldTake) {
    mv::TransactionBuilder transaction;
    mv::TPatient withoutId;
    EXPECT_THROW(transaction.Update(withoutId), mv::EMVError);
    EXPECT_THROW(transaction.CreateIf(withoutId, {}), mv::EMVError);
    EXPECT_THROW(transaction.Delete("Patient", "not an id"), mv::EMVError);
    // A create needs no id. This first accepted resource also fixes the builder's release as STU3,
    // which is why the R4 patient is refused next.
    transaction.Create(withoutId);
    mv::r4::TPatient r4;
    EXPECT_THROW(transaction.Create(r4), mv::EMVError);
    // The refused calls left no entry behind; only the one Create counts.
    EXPECT_EQ(transaction.Size(), 1u);
}

TEST_F(Api, UuidReferencesDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(mv::NewUuidReference());
    EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(Api, DecimalsAndQuantitiesPrintAsWritten) {
    struct Case {
        std::string json;
        std::string text;
    };
    // The value keeps its written digits, so 36.60 does not become 36.6. The code stands in for a
    // missing unit, a comparator goes in front without a blank, and a value alone gets no trailing
    // blank. An observation with a string value has no quantity and gives empty text.
    const std::vector<Case> cases = {
        {R"("valueQuantity":{"value":72.5,"unit":"kg"})", "72.5 kg"},
        {R"("valueQuantity":{"value":36.60,"unit":"Cel"})", "36.60 Cel"},
        {R"("valueQuantity":{"value":140,"code":"mmol/L"})", "140 mmol/L"},
        {R"("valueQuantity":{"value":5,"comparator":"<","unit":"mg"})", "<5 mg"},
        {R"("valueQuantity":{"value":1.0e-3})", "1.0e-3"},
        {R"("valueString":"none")", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const std::string text = R"({"resourceType":"Observation","status":"final",)" + c.json + "}";
        EXPECT_EQ(mv::QuantityText(mv::ParseResource<mv::TObservation>(text)->valueQuantity()), c.text);
        EXPECT_EQ(mv::QuantityText(mv::ParseResource<mv::r4::TObservation>(text)->valueQuantity()), c.text);
    }
    mv::TObservation observation;
    // The one unit text fills both unit and code, and the system is set to that of UCUM.
    observation.set_valueQuantity(mv::MakeQuantity<mv::TQuantity>(72.5, "kg"));
    EXPECT_EQ(mv::QuantityText(observation.valueQuantity()), "72.5 kg");
    EXPECT_EQ(observation.valueQuantity()->system(), "http://unitsofmeasure.org");
    EXPECT_EQ(observation.valueQuantity()->code(), "kg");
    EXPECT_EQ(mv::DecimalText(nullptr), "");
    EXPECT_NE(observation.AsJSON().find(R"("value" : 72.5,)"), std::string::npos) << observation.AsJSON();
}

TEST_F(Api, AClientOfAReleaseRefusesTheOthersClassesBeforeSending) {
    // The release comes from the options, so the client knows it without asking the server.
    mv::FhirClient client("http://127.0.0.1:1/fhir/", {.release = mv::fverR4});
    EXPECT_EQ(client.Release(), mv::fverR4);
    EXPECT_EQ(client.Lower().Version(), mv::fverR4);
    EXPECT_THROW(client.Read<mv::TPatient>("a"), mv::EMVError);
    mv::TPatient patient;
    EXPECT_THROW(client.Create(patient), mv::EMVError);
    mv::TransactionBuilder transaction;
    // The patient makes this an STU3 transaction, which the R4 client must refuse as a whole.
    transaction.Create(patient);
    EXPECT_THROW(client.Transaction(transaction), mv::EMVError);
    // Still 0 after the refused calls: no response was received.
    EXPECT_EQ(client.Lower().LastResponseCode(), 0);
}

}  // namespace
