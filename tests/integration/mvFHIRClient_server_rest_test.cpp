// History, capabilities, transactions, conditional and versioned writes,
// PATCH, operations, POST searches and paging against the local HAPI FHIR
// server, in JSON and in XML.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "fhir_server.h"
#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhir_stu3.h"

using namespace mv;

namespace {

// Process id and counter together keep families and identifiers of different tests and runs apart,
// as in "cc4711x0", so that counts and conditional writes see only the test's own records.
std::string Unique(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

// The identifier is optional: only the tests of conditional writes need one to match on, and they
// look for it under the same system through IdentifierParam.
std::unique_ptr<TPatient> NewPatient(const std::string& family, const std::string& identifier = "") {
    auto patient = std::make_unique<TPatient>();
    patient->set_active(true);
    patient->name_().Add()->set_family(family);
    if (!identifier.empty()) {
        TIdentifier* added = patient->identifier().Add();
        added->set_system("http://mvfhir.test/id");
        added->set_value(identifier);
    }
    return patient;
}

// In a FHIR token search the bar separates the system from the value, so an equal value under
// another system doesn't match.
std::string IdentifierParam(const std::string& value) { return "identifier=http://mvfhir.test/id|" + value; }

// Every test runs in JSON and in XML with a new client. No version is set, because a client speaks
// STU3 by default and this suite uses the STU3 endpoint and classes.
class ServerRest : public ::testing::TestWithParam<TMVFHIRFormat> {
protected:
    static void SetUpTestSuite() { mvtest::LoadSTU3Definitions(); }
    void SetUp() override {
        ASSERT_FALSE(mvtest::ServerURL().empty()) << "the test server is not running";
        client.set_URL(mvtest::ServerURL());
        client.set_IndyHttp(&http);
        client.set_EncodingFormat(GetParam());
    }
    // Created on the server, read back (with its meta.versionId).
    std::unique_ptr<TPatient> Created(const std::string& family) {
        auto patient = NewPatient(family);
        const std::string id = client.CreateResource(*patient);
        EXPECT_FALSE(id.empty()) << client.LastResponseText();
        auto read = client.ReadResource("Patient", id);
        auto* typed = dynamic_cast<TPatient*>(read.get());
        // Ownership moves to the typed pointer only if the cast succeeded. Otherwise read keeps
        // the object and frees it, and the caller gets null, which it must check.
        if (typed) read.release();
        return std::unique_ptr<TPatient>(typed);
    }
    TMVHttp http;
    TmvFHIRClient client;
};

TEST_P(ServerRest, ConditionalCreateTwiceCreatesOnce) {
    const std::string identifier = Unique("cc");
    auto patient = NewPatient("Conditional", identifier);
    // Nothing matches the new identifier yet, so the Patient is created. The second call sends the
    // same resource, finds that match and returns the existing id with 200.
    const std::string first = client.CreateResource(*patient, TStringArray{IdentifierParam(identifier)});
    EXPECT_EQ(client.LastResponseCode(), 201);
    const std::string second = client.CreateResource(*patient, TStringArray{IdentifierParam(identifier)});
    EXPECT_EQ(client.LastResponseCode(), 200);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(second, first);
    // The search confirms on the server's side that the second call stored no second Patient.
    auto found = client.Search("Patient", TStringArray{IdentifierParam(identifier)});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(dynamic_cast<TBundle*>(found.get())->entry().Count(), 1);
}

// Each update changes the Patient: a server may keep the version of an
// update that changes nothing (HAPI's JPA server does).
TEST_P(ServerRest, AStaleVersionedUpdateIsAConflictWithTheOutcome) {
    auto patient = Created(Unique("Versioned"));
    ASSERT_NE(patient, nullptr);
    EXPECT_EQ(patient->meta()->versionId(), "1");
    // The Patient was created active, so this is a real change and moves the server to version 2.
    // The object in hand keeps its version 1, which is what makes the next attempt stale.
    patient->set_active(false);
    ASSERT_TRUE(client.UpdateResourceIfMatch(*patient));  // version 1 is current
    EXPECT_EQ(client.LastVersionId(), "2");

    patient->set_active(true);
    EXPECT_FALSE(client.UpdateResourceIfMatch(*patient));  // still says version 1
    EXPECT_TRUE(mvtest::IsVersionConflict(client.LastResponseCode())) << client.LastResponseCode();
    // A conflict must come back at once; sending the same stale version again could not succeed.
    EXPECT_EQ(client.LastRetryCount(), 0);
    TOperationOutcome* outcome = client.LastOperationOutcome();
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->issue().GetItem(0)->severity(), "error");

    // With the current version entered by hand, the same change is accepted. The result is version
    // 3, so the refused attempt used up no version.
    patient->meta()->set_versionId("2");
    EXPECT_TRUE(client.UpdateResourceIfMatch(*patient));
    EXPECT_EQ(client.LastVersionId(), "3");
}

TEST_P(ServerRest, ATransactionResolvesUrnUuidReferences) {
    const std::string family = Unique("Transaction");
    // The Patient's fullUrl is a temporary name that the Observation's subject uses before any id
    // exists. The Observation has no fullUrl because nothing in the bundle refers to it.
    auto bundle = GlobalFHIRLibrary()->CreateResource(
        "", fverSTU3, "",
        R"({"resourceType":"Bundle","type":"transaction","entry":[)"
        R"({"fullUrl":"urn:uuid:8a4c1f6e-5a0b-4c1e-9a2f-0d3c5e7f9a1b",)"
        R"("resource":{"resourceType":"Patient","name":[{"family":")" + family + R"("}]},)"
        R"("request":{"method":"POST","url":"Patient"}},)"
        R"({"resource":{"resourceType":"Observation","status":"final","code":{"text":"weight"},)"
        R"("subject":{"reference":"urn:uuid:8a4c1f6e-5a0b-4c1e-9a2f-0d3c5e7f9a1b"}},)"
        R"("request":{"method":"POST","url":"Observation"}}]})",
        ffmtJSON);
    auto answer = client.Transaction(*bundle);
    ASSERT_NE(answer, nullptr) << client.LastResponseText();
    auto* response = dynamic_cast<TBundle*>(answer.get());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->type_(), "transaction-response");
    ASSERT_EQ(response->entry().Count(), 2);
    // The answer keeps the order of the request: item 0 is the Patient and item 1 the Observation.
    // Only the code in front of the status text is compared.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(response->entry().GetItem(i)->response()->status().substr(0, 3), "201");
    const std::string patientLocation = response->entry().GetItem(0)->response()->location();  // Patient/ID/_history/1
    const std::string patientId = SplitText(patientLocation, "/")[1];
    const std::string observationLocation = response->entry().GetItem(1)->response()->location();
    // "Observation/13/_history/1" becomes "Observation/13", which reads the current version.
    // Without a history part, find gives npos and substr keeps the whole text.
    auto stored = client.ReadResource(observationLocation.substr(0, observationLocation.find("/_history")));
    ASSERT_NE(stored, nullptr) << client.LastResponseText();
    // The stored subject must name the id that the server gave the Patient, not the urn:uuid that
    // was sent.
    EXPECT_EQ(stored->GetString("subject/reference/value"), "Patient/" + patientId);

    auto everything = client.Operation("$everything", "Patient", patientId);
    ASSERT_NE(everything, nullptr) << client.LastResponseText();
    EXPECT_EQ(everything->GetArrayLen("entry"), 2);
}

TEST_P(ServerRest, FortyFivePatientsWalkedTenAtATime) {
    const std::string family = Unique("Paged");
    TBundle bundle;
    // All 45 share one family, which no other test uses, so the search below can expect an exact
    // count.
    for (int i = 0; i < 45; ++i) {
        TBundleEntry* entry = bundle.entry().Add();
        entry->set_resource(NewPatient(family));
        // The request part has to be set before request() is used to fill in its method and
        // address.
        entry->set_request(std::make_unique<TBundleEntryRequest>());
        entry->request()->set_method("POST");
        entry->request()->set_url("Patient");
    }
    ASSERT_NE(client.Transaction(bundle), nullptr) << client.LastResponseText();
    // 45 matches at 10 a page make five pages, the last one with 5.
    const auto all = client.SearchAll("Patient", {"family=" + family, "_count=10"});
    std::set<std::string> ids;
    for (const auto& patient : all) ids.insert(patient->GetString("id/value"));
    // The list size shows that no Patient is missing, and the set of ids that none was delivered
    // twice in place of another.
    EXPECT_EQ(all.size(), 45u);
    EXPECT_EQ(ids.size(), 45u);
    // Two pages hold only 20 of the 45, so the limit is reached while more remain and the call
    // throws.
    EXPECT_THROW(client.SearchAll("Patient", {"family=" + family, "_count=10"}, 2), EMVFHIRPageLimitError);
    const std::unique_ptr<TMVFHIRObject> merged = client.SearchAllBundle("Patient", {"family=" + family, "_count=10"});
    auto* typed = dynamic_cast<TBundle*>(merged.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->total(), 45);
    EXPECT_EQ(typed->entry().Count(), 45);
    // The merged bundle already holds every page, so it must carry no link that would lead a
    // caller to fetch more.
    EXPECT_EQ(typed->link().Count(), 0);
}

TEST_P(ServerRest, HistoryShowsEveryVersion) {
    auto patient = Created(Unique("History"));
    ASSERT_NE(patient, nullptr);
    const std::string id = patient->id();
    // The Patient starts out active, so false and then true are both real changes and give
    // versions 2 and 3.
    for (bool active : {false, true}) {
        patient->set_active(active);
        ASSERT_TRUE(client.UpdateResource(*patient)) << client.LastResponseText();
    }
    auto history = client.History("Patient", id);
    ASSERT_NE(history, nullptr) << client.LastResponseText();
    auto* bundle = dynamic_cast<TBundle*>(history.get());
    EXPECT_EQ(bundle->type_(), "history");
    // One create and two updates. The newest comes first: item 0 is version 3 and item 2 is
    // version 1.
    ASSERT_EQ(bundle->entry().Count(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(dynamic_cast<TPatient*>(bundle->entry().GetItem(i)->resource())->meta()->versionId(),
                  std::to_string(3 - i));

    // The empty third argument sets no start time, and 2 is the page size. Three versions
    // therefore split into a page of 2 and a next page of 1.
    auto page = client.History("Patient", id, "", 2);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->GetArrayLen("entry"), 2);
    auto rest = client.NextPage(*page);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->GetArrayLen("entry"), 1);
    // A start time in the far future leaves no version to report, and the answer is still a
    // bundle, just without entries.
    EXPECT_EQ(client.History("Patient", id, "2999-01-01T00:00:00Z")->GetArrayLen("entry"), 0);
    // The history of a type and of the whole server also covers records of other tests, so only a
    // lower bound can be checked.
    EXPECT_GE(client.History("Patient")->GetArrayLen("entry"), 3);
    EXPECT_GE(client.History()->GetArrayLen("entry"), 3);
}

TEST_P(ServerRest, CapabilitiesListPatient) {
    auto statement = client.Capabilities();
    ASSERT_NE(statement, nullptr) << client.LastResponseText();
    EXPECT_EQ(statement->fhirVersion(), "3.0.2");
    EXPECT_GT(statement->format().Count(), 0);
    // Collects the codes from each Patient entry of each rest part. The check below then asks only
    // for the interactions listed there, and a server may offer more.
    std::set<std::string> patientInteractions;
    for (TCapabilityStatementRest* rest : statement->rest())
        for (TCapabilityStatementRestResource* resource : rest->resource())
            if (resource->type_() == "Patient")
                for (auto* interaction : resource->interaction()) patientInteractions.insert(interaction->code());
    for (const char* code : {"read", "vread", "update", "patch", "delete", "history-instance", "create"})
        EXPECT_EQ(patientInteractions.count(code), 1u) << code;
}

TEST_P(ServerRest, ConditionalUpdateCreatesThenUpdates) {
    const std::string identifier = Unique("cu");
    auto patient = NewPatient("ConditionalUpdate", identifier);
    // The Patient has no id; the identifier alone decides which record is meant. No match makes
    // the server create one and answer 201, while the second call matches it and answers 200.
    ASSERT_TRUE(client.UpdateResource(*patient, TStringArray{IdentifierParam(identifier)}))
        << client.LastResponseText();
    EXPECT_EQ(client.LastResponseCode(), 201);
    // Makes the second update a real change, so that version 2 can be expected.
    patient->set_active(false);
    ASSERT_TRUE(client.UpdateResource(*patient, TStringArray{IdentifierParam(identifier)}));
    EXPECT_EQ(client.LastResponseCode(), 200);
    EXPECT_EQ(client.LastVersionId(), "2");
}

TEST_P(ServerRest, PatchChangesOneElementAndHonoursIfMatch) {
    auto patient = Created(Unique("Patch"));
    ASSERT_NE(patient, nullptr);
    const std::string id = patient->id();
    // The last argument is the version that the patch expects, and the new Patient is at version
    // 1.
    ASSERT_TRUE(client.PatchResource("Patient", id, R"([{"op":"replace","path":"/active","value":false}])", "1"))
        << client.LastResponseText();
    EXPECT_EQ(client.LastVersionId(), "2");
    // Read again, because the patch changes only the server's copy. The old object still holds the
    // family as it was before, which the patch must have left alone.
    auto read = client.ReadResource("Patient", id);
    EXPECT_FALSE(dynamic_cast<TPatient*>(read.get())->active());
    EXPECT_EQ(dynamic_cast<TPatient*>(read.get())->name_().GetItem(0)->family(), patient->name_().GetItem(0)->family());
    // The server is at version 2 by now, so the "1" that worked before must lead to a conflict.
    EXPECT_FALSE(client.PatchResource("Patient", id, R"([{"op":"remove","path":"/active"}])", "1"));
    EXPECT_TRUE(mvtest::IsVersionConflict(client.LastResponseCode())) << client.LastResponseCode();
}

// Servers word and place their issues differently (expression, location or
// diagnostics); what counts is an error naming the missing status, and no
// error for a valid resource.
TEST_P(ServerRest, ValidateReportsIssuesInAnOutcome) {
    // Observation.status is required in FHIR, so this resource is readable but not valid.
    auto incomplete =
        GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", R"({"resourceType":"Observation"})", ffmtJSON);
    // The empty id calls the operation on the type, with the resource sent along; nothing needs to
    // be stored first.
    auto answer = client.Operation("$validate", "Observation", "", *incomplete);
    ASSERT_NE(answer, nullptr) << client.LastResponseText();
    auto* outcome = dynamic_cast<TOperationOutcome*>(answer.get());
    ASSERT_NE(outcome, nullptr);
    // Diagnostics are free text, so the path may stand anywhere in them, while an expression or a
    // location must equal it.
    auto names = [](TOperationOutcomeIssue* issue, const std::string& path) {
        bool named = issue->diagnostics().find(path) != std::string::npos;
        for (const std::string& where : issue->expression()) named = named || where == path;
        for (const std::string& where : issue->location()) named = named || where == path;
        return named;
    };
    // One error that names the status is enough; other issues don't affect the result.
    bool statusMissing = false;
    for (TOperationOutcomeIssue* issue : outcome->issue())
        statusMissing = statusMissing || (issue->severity() == "error" && names(issue, "Observation.status"));
    EXPECT_TRUE(statusMissing) << client.LastResponseText();

    auto valid = NewPatient("Valid");
    // The operation's name is given without its dollar sign here and with it above; both forms
    // must work.
    answer = client.Operation("validate", "Patient", "", *valid);
    ASSERT_NE(answer, nullptr);
    // Cast anew, because the earlier outcome pointed into the answer that has just been replaced.
    outcome = dynamic_cast<TOperationOutcome*>(answer.get());
    ASSERT_NE(outcome, nullptr);
    for (TOperationOutcomeIssue* issue : outcome->issue())
        EXPECT_TRUE(issue->severity() == "information" || issue->severity() == "warning") << issue->diagnostics();
}

TEST_P(ServerRest, SearchByPostAndBatch) {
    const std::string family = Unique("Posted");
    auto patient = Created(family);
    ASSERT_NE(patient, nullptr);
    auto found = client.SearchPost("Patient", {"family=" + family});
    ASSERT_NE(found, nullptr) << client.LastResponseText();
    // Counted before the batch runs, as the batch adds a second Patient of the same family.
    EXPECT_EQ(found->GetArrayLen("entry"), 1);

    // A batch: a create that works and a versioned update that does not.
    TBundle batch;
    TBundleEntry* create = batch.entry().Add();
    create->set_resource(NewPatient(family));
    create->set_request(std::make_unique<TBundleEntryRequest>());
    create->request()->set_method("POST");
    create->request()->set_url("Patient");
    TBundleEntry* stale = batch.entry().Add();
    stale->set_resource(NewPatient(family));
    // In a PUT the id inside the resource has to be the same as the one in the address.
    stale->resource()->set_id(patient->id());
    stale->set_request(std::make_unique<TBundleEntryRequest>());
    stale->request()->set_method("PUT");
    stale->request()->set_url("Patient/" + patient->id());
    // An If-Match in the form of a weak ETag. The Patient is at version 1, so 7 can't match and
    // this entry has to fail.
    stale->request()->set_ifMatch("W/\"7\"");
    auto answer = client.Batch(batch);
    ASSERT_NE(answer, nullptr) << client.LastResponseText();
    auto* response = dynamic_cast<TBundle*>(answer.get());
    EXPECT_EQ(response->type_(), "batch-response");
    // Entries of a batch stand alone, unlike those of a transaction: the create succeeds although
    // the update beside it is refused.
    EXPECT_EQ(response->entry().GetItem(0)->response()->status().substr(0, 3), "201");
    // A status such as "412 Precondition Failed" gives 412; the first three characters are cut out
    // and turned into a number for the check.
    EXPECT_TRUE(mvtest::IsVersionConflict(std::stoi(response->entry().GetItem(1)->response()->status().substr(0, 3))))
        << response->entry().GetItem(1)->response()->status();
    EXPECT_NE(dynamic_cast<TOperationOutcome*>(response->entry().GetItem(1)->response()->outcome()), nullptr);
}

TEST_P(ServerRest, PreferMinimalStillGivesTheIdAndVersion) {
    // Asks the server to leave the resource out of its answer, so the id and version must be known
    // without a body to read them from. The client belongs to this test alone, so the setting
    // doesn't reach others.
    client.set_PreferReturn(prMinimal);
    auto patient = NewPatient(Unique("Minimal"));
    const std::string id = client.CreateResource(*patient);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(client.LastVersionId(), "1");
}

// The generator's result ends each test name, so a failure shows at once which encoding it
// concerns.
INSTANTIATE_TEST_SUITE_P(Encodings, ServerRest, ::testing::Values(ffmtJSON, ffmtXML),
                         [](const auto& info) { return std::string(info.param == ffmtXML ? "XML" : "JSON"); });

}  // namespace
