// FhirClient against the stub server: error statuses and their outcomes as
// exception types, the request they name (credentials masked), and searches
// whose pages never end or fail half-way.
#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "mvfhir/mvFhirRestClient.h"
#include "mvfhir/mvFhir_r4.h"
#include "mvfhir/mvFhir_stu3.h"
#include "stub_server.h"

namespace {

using mvtest::Canned;
using mvtest::StubServer;

// The text is pasted into the JSON without escaping, so it must not contain quotes or backslashes.
std::string Outcome(const std::string& ADiagnostics) {
    return R"({"resourceType":"OperationOutcome","issue":[{"severity":"error","code":"processing","diagnostics":")" +
           ADiagnostics + R"("}]})";
}

// A searchset page of Patients AFirst.. (ACount of them) linking to the next page when ANext is set.
std::string Page(const std::string& ABase, int AFirst, int ACount, bool ANext, const std::string& AIncluded = "") {
    // The comma goes before an entry and only when one is already there, so a page with no
    // patients still gives valid JSON, with or without an included resource.
    std::string entries;
    for (int i = AFirst; i < AFirst + ACount; ++i)
        entries += std::string(entries.empty() ? "" : ",") +
                   R"({"resource":{"resourceType":"Patient","id":"p)" + std::to_string(i) +
                   R"("},"search":{"mode":"match"}})";
    if (!AIncluded.empty())
        entries += std::string(entries.empty() ? "" : ",") + R"({"resource":{"resourceType":"Organization","id":")" +
                   AIncluded + R"("},"search":{"mode":"include"}})";
    std::string links;
    // The link carries this page's own first number, not the next page's: a page starting at 3
    // links to ?page=3. The test of lazy paging looks for that number in the error.
    if (ANext) links = R"(,"link":[{"relation":"next","url":")" + ABase + R"(?page=)" + std::to_string(AFirst) + R"("}])";
    return R"({"resourceType":"Bundle","type":"searchset")" + links + R"(,"entry":[)" + entries + "]}";
}

class ApiStub : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the request count starts at zero and no
    // answers are left over from another test. Answer sets a reply that is repeated, Queue adds
    // one that is used once.
    StubServer stub;
};

// Which class an error status raises, and what it carries.
TEST_F(ApiStub, ErrorStatusesRaiseTheirClasses) {
    // The type is held by reference because type_info cannot be copied; the object that typeid
    // refers to lasts until the program ends.
    struct Case {
        int status;
        std::string body;
        const std::type_info& raised;
        std::string diagnostics;
    };
    // 409 and 412 share one class, while 400, 500 and 403 have none of their own and raise the
    // base class. Empty diagnostics mark the answers that carry no OperationOutcome, one being
    // HTML and the other having no body.
    const std::vector<Case> cases = {
        {404, Outcome("Resource Patient/x is not known"), typeid(mv::NotFound), "Resource Patient/x is not known"},
        {410, Outcome("Resource was deleted"), typeid(mv::Gone), "Resource was deleted"},
        {409, Outcome("version 1 is not the current one"), typeid(mv::Conflict), "version 1 is not the current one"},
        {412, Outcome("precondition failed"), typeid(mv::Conflict), "precondition failed"},
        {422, Outcome("Patient.gender: unknown code"), typeid(mv::Unprocessable), "Patient.gender: unknown code"},
        {400, Outcome("bad _count"), typeid(mv::FhirStatusError), "bad _count"},
        {500, "<html><body>Internal error</body></html>", typeid(mv::FhirStatusError), ""},
        {403, "", typeid(mv::FhirStatusError), ""},
    };
    mv::FhirClient client(stub.Base(), {.release = mv::fverSTU3, .user = "alice", .password = "s3cret"});
    // Without retries the first answer decides, and each case costs one request.
    client.Lower().set_MaxRetries(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        stub.Answer(c.status, {}, c.body, c.body.starts_with("<") ? "text/html" : "application/fhir+json");
        try {
            client.Read<mv::TPatient>("x");
            ADD_FAILURE() << "nothing raised";
        } catch (const mv::FhirStatusError& error) {
            // typeid on the caught reference gives the class actually thrown. The handler alone
            // would also accept a derived class where the base is expected.
            EXPECT_EQ(typeid(error), c.raised);
            EXPECT_EQ(error.Status(), c.status);
            EXPECT_EQ(error.Method(), "GET");
            EXPECT_EQ(error.URL(), stub.Base() + "Patient/x?_format=json");
            EXPECT_EQ(error.Diagnostics(), c.diagnostics);
            // An outcome is expected exactly when the case has diagnostics, so an HTML or empty
            // body must leave it null.
            EXPECT_EQ(error.Outcome() != nullptr, !c.diagnostics.empty());
            if (!c.diagnostics.empty()) {
                ASSERT_NE(error.OutcomeAs<mv::TOperationOutcome>(), nullptr);
                // The client reads the outcome with its own release, STU3, so asking for the R4
                // class gives nullptr.
                EXPECT_EQ(error.OutcomeAs<mv::r4::TOperationOutcome>(), nullptr);
                EXPECT_NE(std::string(error.what()).find(c.diagnostics), std::string::npos) << error.what();
            }
            EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos);
        }
    }
}

// Every typed call raises on an error status, whatever the interaction.
TEST_F(ApiStub, EveryInteractionRaises) {
    mv::FhirClient client(stub.Base(), {.release = mv::fverSTU3});
    client.Lower().set_MaxRetries(0);
    stub.Answer(404, {}, Outcome("gone missing"));
    mv::TPatient patient;
    patient.set_id("p1");
    // One patient serves all the calls that send one. An update needs its id to address it, and
    // UpdateIfMatch takes the expected version from its meta.
    patient.set_meta(std::make_unique<mv::TMeta>());
    patient.meta()->set_versionId("1");
    // Each call is paired with the HTTP method its error must name. The search is not iterated:
    // its first page is fetched by the call itself, so it raises there.
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"GET", [&] { client.ReadVersion<mv::TPatient>("p1", "2"); }},
        {"POST", [&] { client.Create(patient); }},
        {"POST", [&] { client.CreateIf(patient, {{"identifier", "a|1"}}); }},
        {"PUT", [&] { client.Update(patient); }},
        {"PUT", [&] { client.UpdateIfMatch(patient); }},
        {"PATCH", [&] { client.Patch<mv::TPatient>("p1", R"([{"op":"remove","path":"/active"}])"); }},
        {"DELETE", [&] { client.Delete<mv::TPatient>("p1"); }},
        {"GET", [&] { client.Search<mv::TPatient>({{"family", "X"}}); }},
    };
    for (const auto& [method, call] : calls) {
        SCOPED_TRACE(method);
        try {
            call();
            ADD_FAILURE() << "nothing raised";
        } catch (const mv::NotFound& error) {
            EXPECT_EQ(error.Method(), method);
            EXPECT_EQ(error.Diagnostics(), "gone missing");
        }
    }
}

// The credentials of the base URL never appear in the error.
TEST_F(ApiStub, TheRequestIsNamedWithItsCredentialsMasked) {
    std::string base = stub.Base();
    // The user and password go in right after the two slashes, the place a URL keeps them, ahead
    // of the host.
    base.insert(base.find("//") + 2, "bob:hunter2@");
    mv::FhirClient client(base, {.release = mv::fverSTU3});
    stub.Answer(422, {}, Outcome("no"));
    try {
        client.Delete<mv::TPatient>("p9");
        FAIL() << "nothing raised";
    } catch (const mv::Unprocessable& error) {
        EXPECT_EQ(error.URL().find("hunter2"), std::string::npos) << error.URL();
        EXPECT_EQ(std::string(error.what()).find("hunter2"), std::string::npos) << error.what();
        // Masking must leave the rest of the address readable, so that the error still tells which
        // resource was asked for.
        EXPECT_NE(error.URL().find("Patient/p9"), std::string::npos);
    }
    // The credentials did go out as a Basic header, so they are absent from the error because of
    // masking and not because they were dropped. With a start of 0, rfind matches only at the
    // beginning.
    EXPECT_EQ(stub.Last().Header("Authorization").rfind("Basic ", 0), 0u);
}

// A transport failure keeps its own type.
TEST_F(ApiStub, TransportFailuresKeepTheirType) {
    // Port 1 on this machine is expected to refuse the connection. The timeout limits the wait to
    // two seconds if it does not.
    mv::FhirClient client("http://127.0.0.1:1/fhir/", {.release = mv::fverSTU3, .connectTimeoutMs = 2000});
    client.Lower().set_MaxRetries(0);
    EXPECT_THROW(client.Read<mv::TPatient>("x"), mv::EMVHttpError);
}

// A next link on every page: the range stops at its page cap and raises
// rather than end as though the matches were all there.
TEST_F(ApiStub, AnEndlessSearchRaisesAtItsPageCap) {
    mv::FhirClient client(stub.Base(), {.release = mv::fverSTU3, .maxPages = 4});
    // The same page answers each request, so its next link leads back to a page that has a next
    // link again.
    stub.Answer(200, {}, Page(stub.Base() + "Patient", 1, 2, true));
    int seen = 0;
    try {
        for (mv::TPatient& patient : client.Search<mv::TPatient>({{"family", "Loop"}})) {
            EXPECT_FALSE(patient.id().empty());
            ++seen;
        }
        FAIL() << "the endless search ended";
    } catch (const mv::EMVFHIRPageLimitError& error) {
        EXPECT_EQ(error.MaxPages(), 4);
    }
    // Four pages of two patients: the matches within the cap are handed out before the error is
    // raised, and no fifth page is requested.
    EXPECT_EQ(seen, 8);
    EXPECT_EQ(stub.Count(), 4u);
    // A cap given with the call wins over the client's.
    EXPECT_THROW(for (mv::TPatient& p : client.Search<mv::TPatient>({}, 2)) (void)p, mv::EMVFHIRPageLimitError);
    // The cap of 2 adds two requests to the four already counted.
    EXPECT_EQ(stub.Count(), 6u);
}

// Pages are fetched as the iteration reaches them; empty pages are passed
// over, included resources are reachable from their page, and an error
// status on a later page raises.
TEST_F(ApiStub, PagesAreFetchedLazily) {
    const std::string base = stub.Base() + "Patient";
    mv::FhirClient client(stub.Base(), {.release = mv::fverSTU3});
    client.Lower().set_MaxRetries(0);
    // The four answers are used in this order: p1 and p2, an empty page, p3, then the failure.
    // Changing one shifts the counts and page numbers below.
    stub.Queue({200, {}, Page(base, 1, 2, true, "org1")});
    stub.Queue({200, {}, Page(base, 3, 0, true)});
    stub.Queue({200, {}, Page(base, 3, 1, true, "org2")});
    stub.Queue({500, {}, Outcome("the database went away")});
    auto patients = client.Search<mv::TPatient>({{"_include", "Patient:organization"}});
    // The search has fetched its first page already, before begin is called.
    EXPECT_EQ(stub.Count(), 1u);
    auto it = patients.begin();
    EXPECT_EQ(it->id(), "p1");
    ASSERT_EQ(patients.Included<mv::TOrganization>().size(), 1u);
    EXPECT_EQ(patients.Included<mv::TOrganization>()[0]->id(), "org1");
    ++it;
    EXPECT_EQ(it->id(), "p2");
    // p2 came with the first page, so moving on to it sends nothing.
    EXPECT_EQ(stub.Count(), 1u);
    // This one step fetches two pages, the empty second and the third that holds p3. The empty
    // page counts, so the page number becomes 3.
    ++it;
    EXPECT_EQ(it->id(), "p3");
    EXPECT_EQ(patients.PageNumber(), 3);
    // Included answers for the page the iteration is on: org1 has gone with the first page and
    // org2 takes its place.
    EXPECT_EQ(patients.Included<mv::TOrganization>()[0]->id(), "org2");
    try {
        ++it;
        FAIL() << "the failed page went unnoticed";
    } catch (const mv::FhirStatusError& error) {
        EXPECT_EQ(error.Status(), 500);
        EXPECT_EQ(error.Diagnostics(), "the database went away");
        // The failed request is the one the third page linked to, and the error names that address
        // rather than the one the search began with.
        EXPECT_NE(error.URL().find("page=3"), std::string::npos) << error.URL();
    }
}

// A client fixed to one release refuses the other's classes before sending.
TEST_F(ApiStub, TheReleaseFollowsTheFirstClass) {
    // No release is given, so it stays unknown until the first typed call settles it, here with an
    // R4 class.
    mv::FhirClient client(stub.Base());
    EXPECT_EQ(client.Release(), mv::fverUnknown);
    stub.Answer(200, {}, R"({"resourceType":"Patient","id":"a1"})");
    EXPECT_EQ(client.Read<mv::r4::TPatient>("a1")->id(), "a1");
    EXPECT_EQ(client.Release(), mv::fverR4);
    EXPECT_THROW(client.Read<mv::TPatient>("a1"), mv::EMVError);
    // The count is still 1, which shows that the STU3 read was refused without a request.
    EXPECT_EQ(stub.Count(), 1u);
}

// FromServer asks the CapabilityStatement; an error status there raises.
TEST_F(ApiStub, TheReleaseFromTheServer) {
    // The version text 4.0.1 in the statement must be recognised as R4.
    stub.Queue({200, {}, R"({"resourceType":"CapabilityStatement","fhirVersion":"4.0.1"})"});
    EXPECT_EQ(mv::FhirClient::FromServer(stub.Base()).Release(), mv::fverR4);
    // Only the start of the target is compared, so parameters after the path do not matter.
    EXPECT_EQ(stub.Last().target.rfind("/fhir/metadata", 0), 0u);
    // The queued statement has been used up, so this answer now applies and FromServer must raise
    // instead of returning a client of unknown release.
    stub.Answer(404, {}, Outcome("no metadata here"));
    EXPECT_THROW(mv::FhirClient::FromServer(stub.Base()), mv::NotFound);
}

}  // namespace
