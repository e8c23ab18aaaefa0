// FhirClient against the local HAPI FHIR server, STU3 and R4 through the same
// calls: the interactions with typed answers, the statuses they raise, a
// transaction whose urn:uuid references the server resolves, paged searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "fhir_server.h"
#include "mvfhir/mvFhirRestClient.h"
#include "mvfhir/mvFhir_r4.h"
#include "mvfhir/mvFhir_stu3.h"

namespace {

// Names the classes and the server of one release, so that a typed test is written once against
// TypeParam. R4 must offer the same four names or the tests do not compile for it.
struct STU3 {
    using Patient = mv::TPatient;
    using Observation = mv::TObservation;
    using Quantity = mv::TQuantity;
    static std::string Base() { return mvtest::ServerURL(); }
};
struct R4 {
    using Patient = mv::r4::TPatient;
    using Observation = mv::r4::TObservation;
    using Quantity = mv::r4::TQuantity;
    static std::string Base() { return mvtest::R4ServerURL(); }
};

// The clock's tick count sets this run's patients apart from those left on the server by earlier
// ones, so a search by family can expect an exact number of matches.
std::string UniqueFamily(const std::string& APrefix) {
    return APrefix + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

template <class Release>
class ApiLive : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no client is built on an
    // empty address.
    void SetUp() override { ASSERT_FALSE(Release::Base().empty()) << "the test server is not running"; }
};
using Releases = ::testing::Types<STU3, R4>;
// GoogleTest puts this name into the test's name; otherwise the two releases would appear as 0 and
// 1.
struct ReleaseNames {
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, STU3> ? "STU3" : "R4";
    }
};
TYPED_TEST_SUITE(ApiLive, Releases, ReleaseNames);

// Follows one patient through its versions: the create makes 1, the update 2, the refused stale
// update leaves it at 2 and the patch makes 3. A step added in between shifts the numbers expected
// after it.
TYPED_TEST(ApiLive, TheInteractionsAnswerTypedAndRaiseOnErrorStatuses) {
    using Patient = typename TypeParam::Patient;
    mv::FhirClient client(TypeParam::Base());
    Patient patient;
    patient.name_().Add()->set_family("Lovelace");
    patient.set_birthDateText("1815-12-10");
    mv::Written<Patient> created = client.Create(patient);
    // The client was given no release, so it has taken that of the first resource it was handed.
    EXPECT_EQ(client.Release(), patient.FHIRVersion());
    ASSERT_FALSE(created.id.empty());
    EXPECT_EQ(created.version, "1");
    EXPECT_EQ(created.resource->id(), created.id);
    EXPECT_EQ(created.resource->birthDateText(), "1815-12-10");

    std::unique_ptr<Patient> read = client.template Read<Patient>(created.id);
    read->set_active(true);
    // No version is passed, as the resource carries the one it was read with.
    mv::Written<Patient> updated = client.UpdateIfMatch(*read);
    EXPECT_EQ(updated.version, "2");
    EXPECT_TRUE(updated.resource->active());
    // The version read before the update is stale now.
    std::unique_ptr<Patient> stale = client.template ReadVersion<Patient>(created.id, "1");
    EXPECT_FALSE(stale->active());
    stale->set_gender("female");
    // Caught by hand rather than with EXPECT_THROW, because the status and method are checked too.
    // A server may answer a version mismatch with 409 or 412, and both arrive as Conflict.
    try {
        client.UpdateIfMatch(*stale);
        FAIL() << "a stale update went through";
    } catch (const mv::Conflict& conflict) {
        EXPECT_TRUE(conflict.Status() == 409 || conflict.Status() == 412) << conflict.Status();
        EXPECT_EQ(conflict.Method(), "PUT");
    }
    mv::Written<Patient> patched =
        client.template Patch<Patient>(created.id, R"([{"op":"replace","path":"/active","value":false}])", "2");
    EXPECT_EQ(patched.version, "3");
    EXPECT_FALSE(patched.resource->active());

    client.template Delete<Patient>(created.id);
    // A deleted patient and one that did not exist are told apart: the first raises Gone, the
    // second NotFound.
    EXPECT_THROW(client.template Read<Patient>(created.id), mv::Gone);
    EXPECT_THROW(client.template Read<Patient>("no-such-patient-here"), mv::NotFound);
}

// Create on the builder returns a reference before anything is sent, and the observations point to
// the patient through it. The server must replace it with the real id.
TYPED_TEST(ApiLive, TheServerResolvesTheBuildersReferences) {
    using Patient = typename TypeParam::Patient;
    using Observation = typename TypeParam::Observation;
    mv::FhirClient client(TypeParam::Base());
    Patient patient;
    patient.name_().Add()->set_family(UniqueFamily("Linked"));
    mv::TransactionBuilder transaction;
    const std::string reference = transaction.Create(patient);
    for (double value : {72.5, 71.25}) {
        Observation observation;
        observation.set_status("final");
        observation.code()->set_text("Body weight");
        observation.subject()->set_reference(reference);
        observation.set_valueQuantity(mv::MakeQuantity<typename TypeParam::Quantity>(value, "kg"));
        transaction.Create(observation);
    }
    mv::TransactionResult result = client.Transaction(transaction);
    ASSERT_EQ(result.entries.size(), 3u);
    for (const mv::EntryResponse& entry : result.entries) EXPECT_EQ(entry.status.substr(0, 3), "201") << entry.status;
    // The patient was added first, so its answer is entry 0. A location such as
    // Patient/12/_history/1 splits at the slashes, and element 1 is the id, 12.
    const std::string patientId = mv::SplitText(result.entries[0].location, "/")[1];

    std::vector<std::string> values;
    for (Observation& observation : client.template Search<Observation>({{"subject", "Patient/" + patientId}})) {
        EXPECT_EQ(observation.subject()->reference(), "Patient/" + patientId);
        values.push_back(mv::QuantityText(observation.valueQuantity()));
    }
    // The search asks for no order, so the texts are sorted before they are compared.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::string>{"71.25 kg", "72.5 kg"}));
}

// Seven patients at three to a page make pages of 3, 3 and 1.
TYPED_TEST(ApiLive, ASearchWalksEveryPage) {
    using Patient = typename TypeParam::Patient;
    mv::FhirClient client(TypeParam::Base());
    const std::string family = UniqueFamily("Paged");
    mv::TransactionBuilder batch(mv::TransactionBuilder::Batch);
    for (int i = 0; i < 7; ++i) {
        Patient patient;
        patient.name_().Add()->set_family(family);
        batch.Create(patient);
    }
    client.Transaction(batch);
    auto results = client.template Search<Patient>({{"family", family}, {"_count", "3"}});
    // Ids walks through the remaining pages, so the page number checked next is that of the last
    // one, 3.
    EXPECT_EQ(results.Ids().size(), 7u);
    EXPECT_EQ(results.PageNumber(), 3);
    // Two pages hold six of the seven patients, so a next link is still open when the cap is
    // reached and the walk raises.
    EXPECT_THROW(client.template Search<Patient>({{"family", family}, {"_count", "3"}}, 2).Ids(),
                 mv::EMVFHIRPageLimitError);
}

}  // namespace
