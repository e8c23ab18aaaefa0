// The FHIR interactions against the R4 endpoint of the local HAPI FHIR server,
// and an STU3 client and an R4 client side by side in one program.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "fhir_server.h"
#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhir_stu3.h"
#include "mvfhir/mvFhir_r4.h"

using namespace mv;

namespace {

// The process id keeps test programs that run at the same time apart, and the counter hands each
// call its own number, so a search by family finds the records of one test even on a server that
// still holds others. In process 4711, a first call with "Lovelace" gives "Lovelace4711r4x0".
std::string UniqueFamily(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + std::to_string(::getpid()) + "r4x" + std::to_string(counter++);
}

// An R4 Patient of a family, built through the typed R4 classes.
std::unique_ptr<r4::TPatient> NewR4Patient(const std::string& family) {
    auto patient = std::make_unique<r4::TPatient>();
    patient->set_active(true);
    r4::THumanName* name = patient->name_().Add();
    name->set_family(family);
    name->given().Add("Ada");
    // Given as text, so that the read-back can compare it character for character.
    patient->set_birthDateText("1970-03-04");
    return patient;
}

// Each test runs once per encoding. GoogleTest builds a new fixture for each run, so neither the
// connection nor the client's last response carries over from one test to the next.
class R4ServerInteractions : public ::testing::TestWithParam<TMVFHIRFormat> {
protected:
    // The registry is global to the process, so loading once per suite is enough, and the loader
    // does nothing when another suite has already filled it.
    static void SetUpTestSuite() { mvtest::LoadR4Definitions(); }
    void SetUp() override {
        // ServerState gives an empty string when its file can't be opened. A fatal failure in
        // SetUp makes GoogleTest skip the test body, so no request goes to an empty address.
        ASSERT_FALSE(mvtest::R4ServerURL().empty()) << "the test server's R4 endpoint is not running";
        client.set_URL(mvtest::R4ServerURL());
        // The client is handed the address of http. Members are destroyed in reverse order, so
        // http must stay declared before client to outlive it.
        client.set_IndyHttp(&http);
        client.set_EncodingFormat(GetParam());
        // A client speaks STU3 until told otherwise; without this line the R4 Patient would be
        // refused before it is sent.
        client.set_Version(fverR4);
    }
    TMVHttp http;
    TmvFHIRClient client;
};

// One Patient goes through its whole life, and each step builds on the one before: the id comes
// from the create, the search looks for the family set by the update, and the 410 needs the
// delete.
TEST_P(R4ServerInteractions, CreateReadVersionReadUpdateSearchDelete) {
    const std::string family = UniqueFamily("Lovelace");
    auto patient = NewR4Patient(family);
    const std::string id = client.CreateResource(*patient);
    EXPECT_EQ(client.LastResponseCode(), 201);
    ASSERT_FALSE(id.empty()) << client.LastResponseText();

    auto read = client.ReadResource("Patient", id);
    ASSERT_NE(read, nullptr) << client.LastResponseText();
    EXPECT_EQ(read->FHIRVersion(), fverR4);
    // The STU3 and R4 Patients are separate classes, so the cast gives null if the answer was read
    // into the wrong release.
    auto* readPatient = dynamic_cast<r4::TPatient*>(read.get());
    ASSERT_NE(readPatient, nullptr) << "an R4 answer is read into the R4 classes";
    EXPECT_EQ(readPatient->id(), id);
    EXPECT_EQ(readPatient->birthDateText(), "1970-03-04");
    EXPECT_EQ(readPatient->name_().GetItem(0)->given().GetItem(0), "Ada");
    // GoogleTest evaluates the streamed message only on failure, so front() isn't called on an
    // empty list.
    EXPECT_TRUE(client.LastReadIssues().empty()) << client.LastReadIssues().front().Path;

    // The new family tells the versions apart: version 1 must still show the old name, while the
    // search must find the new one.
    readPatient->name_().GetItem(0)->set_family(family + "Updated");
    EXPECT_TRUE(client.UpdateResource(*readPatient));
    EXPECT_EQ(client.LastResponseCode(), 200);
    auto version1 = client.ReadResourceV("Patient", id, "1");
    ASSERT_NE(dynamic_cast<r4::TPatient*>(version1.get()), nullptr);
    EXPECT_EQ(dynamic_cast<r4::TPatient*>(version1.get())->name_().GetItem(0)->family(), family);

    auto bundle = client.Search("Patient", TStringArray{"family=" + family + "Updated"});
    auto* typed = dynamic_cast<r4::TBundle*>(bundle.get());
    ASSERT_NE(typed, nullptr) << client.LastResponseText();
    // Fatal on purpose, because GetItem(0) below needs an entry.
    ASSERT_EQ(typed->entry().Count(), 1);
    auto* found = dynamic_cast<r4::TPatient*>(typed->entry().GetItem(0)->resource());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id(), id);

    EXPECT_TRUE(client.DeleteResource("Patient", id));
    EXPECT_EQ(client.ReadResource("Patient", id), nullptr);
    // A deleted id answers 410 Gone, not 404, as the server still knows that it existed.
    EXPECT_EQ(client.LastResponseCode(), 410);
    // Asked for before the capabilities request, while the failed read is still the client's last
    // response.
    r4::TOperationOutcome* outcome = client.LastOperationOutcomeR4();
    ASSERT_NE(outcome, nullptr) << client.LastResponseText();
    EXPECT_EQ(outcome->issue().GetItem(0)->severity(), "error");

    auto capabilities = client.CapabilitiesR4();
    ASSERT_NE(capabilities, nullptr);
    EXPECT_EQ(capabilities->fhirVersion(), "4.0.1");
}

INSTANTIATE_TEST_SUITE_P(Encodings, R4ServerInteractions, ::testing::Values(ffmtJSON, ffmtXML),
                         [](const auto& info) { return std::string(info.param == ffmtXML ? "XML" : "JSON"); });

// Nothing listens on port 1: a request that left would raise EMVHttpError.
TEST(BothReleases, AClientRefusesResourcesAndClassesOfTheOtherVersion) {
    mvtest::LoadSTU3Definitions();
    mvtest::LoadR4Definitions();
    TMVHttp http;
    TmvFHIRClient client("http://127.0.0.1:1/fhir/");
    client.set_IndyHttp(&http);
    r4::TPatient r4Patient;
    TPatient stu3Patient;
    // Passes only when the action throws an EMVError with exactly this message. Returning normally
    // fails the test, and so does an EMVHttpError, which means that a request went out; its
    // handler comes first so that such an error isn't judged by its text.
    auto expectRefusal = [](const std::function<void()>& AAction, const std::string& AMessage) {
        try {
            AAction();
            ADD_FAILURE() << "no refusal: " << AMessage;
        } catch (const EMVHttpError& e) {
            ADD_FAILURE() << "sent: " << e.what();
        } catch (const EMVError& e) {
            EXPECT_EQ(std::string(e.what()), AMessage);
        }
    };
    expectRefusal([&] { client.CreateResource(r4Patient); },
                  "the Patient is R4 and the client speaks STU3 (set_Version); nothing was sent");
    expectRefusal([&] { client.CapabilitiesR4(); }, "CapabilitiesR4() gives R4 classes and the client speaks STU3");
    // The same client changes release here, and what it refuses turns round with it.
    client.set_Version(fverR4);
    expectRefusal([&] { client.CreateResource(stu3Patient); },
                  "the Patient is STU3 and the client speaks R4 (set_Version); nothing was sent");
    expectRefusal([&] { client.Capabilities(); }, "Capabilities() gives STU3 classes and the client speaks R4");
    expectRefusal([&] { client.LastOperationOutcome(); },
                  "LastOperationOutcome() gives STU3 classes and the client speaks R4");
    // The accessor now fits the client's release, so it doesn't throw; it gives null because no
    // response has arrived.
    EXPECT_EQ(client.LastOperationOutcomeR4(), nullptr);
}

// Each client has its own connection, address and version, and the two are used in turn, so a
// setting shared between them would show up as a wrong class or a refusal.
TEST(BothReleases, AnSTU3ClientAndAnR4ClientTalkToTheirEndpointsInOneProgram) {
    mvtest::LoadSTU3Definitions();
    mvtest::LoadR4Definitions();
    ASSERT_FALSE(mvtest::R4ServerURL().empty());
    TMVHttp stu3Http, r4Http;
    TmvFHIRClient stu3, r4;
    stu3.set_URL(mvtest::ServerURL());
    stu3.set_IndyHttp(&stu3Http);
    r4.set_URL(mvtest::R4ServerURL());
    r4.set_IndyHttp(&r4Http);
    r4.set_Version(fverR4);

    // Both endpoints get the same family on purpose: if they shared their records, each search
    // below would find 2 Patients instead of 1.
    const std::string family = UniqueFamily("Both");
    TPatient stu3Patient;
    stu3Patient.name_().Add()->set_family(family);
    const std::string stu3Id = stu3.CreateResource(stu3Patient);
    const std::string r4Id = r4.CreateResource(*NewR4Patient(family));
    ASSERT_FALSE(stu3Id.empty()) << stu3.LastResponseText();
    ASSERT_FALSE(r4Id.empty()) << r4.LastResponseText();

    // The object read lives only until the end of the statement, so the cast pointer is compared
    // with null and not kept.
    EXPECT_NE(dynamic_cast<TPatient*>(stu3.ReadResource("Patient", stu3Id).get()), nullptr);
    EXPECT_NE(dynamic_cast<r4::TPatient*>(r4.ReadResource("Patient", r4Id).get()), nullptr);
    // The endpoints keep separate records.
    auto stu3Found = stu3.Search("Patient", TStringArray{"family=" + family});
    auto r4Found = r4.Search("Patient", TStringArray{"family=" + family});
    ASSERT_NE(dynamic_cast<TBundle*>(stu3Found.get()), nullptr) << stu3.LastResponseText();
    ASSERT_NE(dynamic_cast<r4::TBundle*>(r4Found.get()), nullptr) << r4.LastResponseText();
    EXPECT_EQ(dynamic_cast<TBundle*>(stu3Found.get())->entry().Count(), 1);
    EXPECT_EQ(dynamic_cast<r4::TBundle*>(r4Found.get())->entry().Count(), 1);
    stu3.DeleteResource("Patient", stu3Id);
    r4.DeleteResource("Patient", r4Id);
}

}  // namespace
