// What the client's history, capabilities, transaction, conditional,
// versioned, PATCH, operation and POST-search interactions put on the wire,
// against the stub server. (The stub lists query parameters sorted by name,
// decoded, and so are header values.)
#include <gtest/gtest.h>

#include <functional>

#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhir_stu3.h"
#include "stub_server.h"

using namespace mv;

namespace {

using mvtest::Recorded;
using mvtest::StubServer;

class StubRest : public mvtest::StubClientTest {
protected:
    void SetUp() override {
        StubClientTest::SetUp();
        patient.set_id("1");
        patient.set_active(true);
    }
    TPatient patient;
};

TEST_F(StubRest, RequestsOnTheWire) {
    struct Case {
        const char* name;
        std::string answer;  // what the stub answers with 200
        std::function<void()> send;
        const char* method;
        const char* target;
        const char* header;  // "Name: value" the request must carry, or ""
    };
    const std::string bundle = R"({"resourceType":"Bundle","type":"history"})";
    const std::string parameters = R"({"resourceType":"Parameters"})";
    const std::string capabilities = R"({"resourceType":"CapabilityStatement","fhirVersion":"3.0.2"})";
    const std::string resource = R"({"resourceType":"Patient","id":"1"})";
    // A transaction of no entries is answered by one of none.
    const std::string transactionResponse = R"({"resourceType":"Bundle","type":"transaction-response"})";
    TBundle transaction;
    const Case cases[] = {
        {"instance history", bundle, [&] { client.History("Patient", "1", "2020-01-01T00:00:00+01:00", 5); }, "GET",
         "/fhir/Patient/1/_history?_count=5&_format=json&_since=2020-01-01T00:00:00+01:00", ""},
        {"type history", bundle, [&] { client.History("Patient"); }, "GET", "/fhir/Patient/_history?_format=json", ""},
        {"system history", bundle, [&] { client.History(); }, "GET", "/fhir/_history?_format=json", ""},
        {"capabilities", capabilities, [&] { client.Capabilities(); }, "GET", "/fhir/metadata?_format=json", ""},
        {"transaction", transactionResponse, [&] { client.Transaction(transaction); }, "POST", "/fhir/?_format=json", ""},
        {"conditional create", resource,
         [&] { client.CreateResource(patient, TStringArray{"identifier=http://x.org|7"}); }, "POST",
         "/fhir/Patient?_format=json", "If-None-Exist: identifier=http://x.org|7"},  // decoded by the stub
        {"conditional update", resource,
         [&] { client.UpdateResource(patient, TStringArray{"identifier=http://x.org|7"}); }, "PUT",
         "/fhir/Patient?_format=json&identifier=http://x.org|7", ""},
        {"versioned update", resource,
         [&] {
             patient.meta()->set_versionId("3");
             client.UpdateResourceIfMatch(patient);
         },
         "PUT", "/fhir/Patient/1?_format=json", "If-Match: W/\"3\""},
        {"patch", resource, [&] { client.PatchResource("Patient", "1", R"([{"op":"remove","path":"/active"}])", "4"); },
         "PATCH", "/fhir/Patient/1?_format=json", "Content-Type: application/json-patch+json; charset=utf-8"},
        {"patch's If-Match", resource, [&] { client.PatchResource("Patient", "1", "[]", "4"); }, "PATCH",
         "/fhir/Patient/1?_format=json", "If-Match: W/\"4\""},
        {"instance operation by GET", bundle, [&] { client.Operation("$everything", "Patient", "1", {"_count=2"}); },
         "GET", "/fhir/Patient/1/$everything?_count=2&_format=json", ""},
        {"system operation by GET", parameters, [&] { client.Operation("meta"); }, "GET", "/fhir/$meta?_format=json",
         ""},
        {"type operation by POST", parameters, [&] { client.Operation("validate", "Patient", "", patient); }, "POST",
         "/fhir/Patient/$validate?_format=json", "Content-Type: application/fhir+json; charset=utf-8"},
        {"search by POST", bundle, [&] { client.SearchPost("Patient", {"family=O'Brien & Co"}); }, "POST",
         "/fhir/Patient/_search?_format=json&family=O'Brien & Co",
         "Content-Type: application/x-www-form-urlencoded; charset=utf-8"},
        {"prefer", resource,
         [&] {
             client.set_PreferReturn(prMinimal);
             client.UpdateResource(patient);
             client.set_PreferReturn(prNone);
         },
         "PUT", "/fhir/Patient/1?_format=json", "Prefer: return=minimal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stub.Answer(200, {}, c.answer);
        c.send();
        EXPECT_EQ(client.LastResponseCode(), 200);
        const Recorded last = stub.Last();
        EXPECT_EQ(last.method, c.method);
        EXPECT_EQ(last.target, c.target);
        const std::string header = c.header;
        if (const std::size_t colon = header.find(": "); colon != std::string::npos) {
            EXPECT_EQ(last.Header(header.substr(0, colon)), header.substr(colon + 2));
        }
    }
    EXPECT_EQ(transaction.type_(), "transaction");
    EXPECT_EQ(client.LastOperationOutcome(), nullptr);
}

TEST_F(StubRest, TypedAnswers) {
    stub.Answer(200, {},
                R"({"resourceType":"CapabilityStatement","fhirVersion":"3.0.2","format":["json","xml"],)"
                R"("rest":[{"mode":"server","resource":[{"type":"Patient","interaction":[{"code":"read"},)"
                R"({"code":"history-instance"}]}],"interaction":[{"code":"transaction"}]}]})");
    std::unique_ptr<TCapabilityStatement> statement = client.Capabilities();
    ASSERT_NE(statement, nullptr);
    EXPECT_EQ(statement->fhirVersion(), "3.0.2");
    EXPECT_EQ(statement->format().GetItem(1), "xml");
    TCapabilityStatementRest* rest = statement->rest().GetItem(0);
    EXPECT_EQ(rest->resource().GetItem(0)->type_(), "Patient");
    EXPECT_EQ(rest->resource().GetItem(0)->interaction().GetItem(1)->code(), "history-instance");
    EXPECT_EQ(rest->interaction().GetItem(0)->code(), "transaction");

    stub.Answer(200, {},
                R"({"resourceType":"Bundle","type":"transaction-response","entry":[{"response":)"
                R"({"status":"201 Created","location":"Patient/5/_history/1","etag":"W/\"1\"",)"
                R"("outcome":{"resourceType":"OperationOutcome"}}}]})");
    TBundle bundle;
    TBundleEntry* entry = bundle.entry().Add();
    entry->set_fullUrl("urn:uuid:0c3a8c4e-3b1f-4b5e-9a53-1f0c3a8c4e3b");
    entry->set_resource(std::make_unique<TPatient>());
    entry->set_request(std::make_unique<TBundleEntryRequest>());
    entry->request()->set_method("POST");
    entry->request()->set_url("Patient");
    entry->request()->set_ifNoneExist("identifier=x|1");
    auto answer = client.Transaction(bundle);
    auto* typed = dynamic_cast<TBundle*>(answer.get());
    ASSERT_NE(typed, nullptr);
    TBundleEntryResponse* response = typed->entry().GetItem(0)->response();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status(), "201 Created");
    EXPECT_EQ(response->location(), "Patient/5/_history/1");
    EXPECT_EQ(response->etag(), "W/\"1\"");
    EXPECT_NE(dynamic_cast<TOperationOutcome*>(response->outcome()), nullptr);
    const std::string sent = stub.Last().body;
    EXPECT_NE(sent.find(R"("request" : {"method" : "POST", "url" : "Patient", "ifNoneExist" : "identifier=x|1"})"),
              std::string::npos)
        << sent;
}

TEST_F(StubRest, TheVersionComesFromETagOrLocation) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        const char* version;
    };
    const Case cases[] = {
        {{{"ETag", "W/\"3\""}}, "3"},
        {{{"ETag", "\"7\""}}, "7"},
        {{{"Location", stub.Base() + "Patient/1/_history/12"}}, "12"},
        {{{"ETag", "W/\"2\""}, {"Location", stub.Base() + "Patient/1/_history/9"}}, "2"},
        {{{"Location", stub.Base() + "Patient/1"}}, ""},
        {{{"ETag", "W/\"a b\""}}, ""},
        {{}, ""},
        // Only W/"n" and "n" are versions; an unusable ETag leaves the locations to tell.
        {{{"ETag", "xyz"}}, ""},
        {{{"ETag", "W/xyz"}}, ""},
        {{{"ETag", "xyz"}, {"Content-Location", stub.Base() + "Patient/1/_history/4"}}, "4"},
        {{{"ETag", "W/\"a b\""}, {"Content-Location", stub.Base() + "Patient/1/_history/5"}}, "5"},
        {{{"ETag", "\"\""}, {"Location", stub.Base() + "Patient/1/_history/6"}}, "6"},
    };
    for (const Case& c : cases) {
        stub.Answer(200, c.headers);
        client.UpdateResource(patient);
        EXPECT_EQ(client.LastVersionId(), c.version);
    }
}

// Each row: the Location a create is answered with, and the id taken ("" when
// the answer is refused).
TEST_F(StubRest, ALocationElsewhereOrSteppingBackIsRefused) {
    StubServer elsewhere;
    struct Case {
        std::string location;
        const char* id;
    };
    const Case cases[] = {
        {stub.Base() + "Patient/5/_history/1", "5"},
        {"Patient/6/_history/1", "6"},
        {"/fhir/Patient/7", "7"},
        {elsewhere.Base() + "Patient/5/_history/1", ""},
        {"https://127.0.0.1:1/fhir/Patient/5", ""},
        {"//other-host/fhir/Patient/5", ""},
        {stub.Base().substr(5) + "Patient/8", "8"},
        {stub.Base() + "Patient/5/../6", ""},
        {stub.Base() + "Patient/5/_history/../../6", ""},
        {"Patient/./5", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        stub.Answer(201, {{"Location", c.location}});
        if (*c.id) {
            EXPECT_EQ(client.CreateResource(patient), c.id);
        } else {
            EXPECT_THROW(client.CreateResource(patient), EMVFHIRResponseError);
        }
    }
    EXPECT_EQ(elsewhere.Count(), 0u);
}

// HAPI's JPA server answers a stale If-Match with 409 Conflict (HAPI-0989,
// HAPI-0974 for PATCH), the standard with 412: both are a reported conflict,
// never retried.
TEST_F(StubRest, AStaleVersionIsAConflictAs409Or412) {
    const std::string outcome =
        R"({"resourceType":"OperationOutcome","issue":[{"severity":"error","code":"conflict",)"
        R"("diagnostics":"HAPI-0989: Trying to update Patient/1/_history/1 but this is not the current version"}]})";
    patient.meta()->set_versionId("1");
    for (int status : {409, 412}) {
        SCOPED_TRACE(status);
        stub.Answer(status, {}, outcome);
        std::size_t before = stub.Count();
        EXPECT_FALSE(client.UpdateResourceIfMatch(patient));
        EXPECT_EQ(client.LastResponseCode(), status);
        ASSERT_NE(client.LastOperationOutcome(), nullptr);
        EXPECT_EQ(client.LastOperationOutcome()->issue().GetItem(0)->code(), "conflict");
        EXPECT_EQ(stub.Count() - before, 1u);
        EXPECT_EQ(stub.Last().Header("If-Match"), "W/\"1\"");

        before = stub.Count();
        EXPECT_FALSE(client.PatchResource("Patient", "1", R"([{"op":"remove","path":"/active"}])", "1"));
        EXPECT_EQ(client.LastResponseCode(), status);
        EXPECT_NE(client.LastOperationOutcome(), nullptr);
        EXPECT_EQ(stub.Count() - before, 1u);
    }
}

// Braced lists of any length are parameter lists, for searches and
// conditional deletes alike.
TEST_F(StubRest, BracedParameterListsOfAnyLength) {
    stub.Answer(200, {}, R"({"resourceType":"Bundle","type":"searchset"})");
    ASSERT_NE(client.Search("Patient", {"family=Ux", "_count=10"}), nullptr);
    EXPECT_EQ(stub.Last().target, "/fhir/Patient/?_count=10&_format=json&family=Ux");
    ASSERT_NE(client.Search("Patient", {"family=Ux"}), nullptr);
    EXPECT_EQ(stub.Last().target, "/fhir/Patient/?_format=json&family=Ux");
    ASSERT_NE(client.Search("Patient", {"family=Ux", "given=A", "_count=1"}), nullptr);
    EXPECT_EQ(stub.Last().target, "/fhir/Patient/?_count=1&_format=json&family=Ux&given=A");
    stub.Answer(204);
    EXPECT_TRUE(client.DeleteResource("Patient", {"identifier=x|1", "family=Ux"}));
    EXPECT_EQ(stub.Last().method, "DELETE");
    EXPECT_EQ(stub.Last().target, "/fhir/Patient?_format=json&family=Ux&identifier=x|1");
    EXPECT_TRUE(client.DeleteResource("Patient", {"identifier=x|1"}));
    EXPECT_EQ(stub.Last().target, "/fhir/Patient?_format=json&identifier=x|1");
    EXPECT_TRUE(client.DeleteResource("Patient", "1"));  // a string is still an id
    EXPECT_EQ(stub.Last().target, "/fhir/Patient/1?_format=json");
}

TEST_F(StubRest, MalformedRequestsAreNeverSent) {
    TBundle searchset;
    searchset.set_type_("searchset");
    TPatient noVersion;
    noVersion.set_id("1");
    const std::function<void()> refused[] = {
        [&] { client.CreateResource(patient, TStringArray{}); },
        [&] { client.CreateResource(patient, TStringArray{"=x"}); },
        [&] { client.UpdateResource(patient, TStringArray{}); },
        [&] { client.UpdateResourceIfMatch(noVersion); },
        [&] { client.PatchResource("Patient", "1", R"({"op":"remove","path":"/active"})"); },
        [&] { client.PatchResource("Patient", "1", R"([{"op":"remove",)"); },
        [&] { client.PatchResource("Patient", "1", "[]", "not a version"); },
        [&] { client.PatchResource("Patient", "../x", "[]"); },
        [&] { client.Operation("$every thing"); },
        [&] { client.Operation("$everything", "", "1"); },
        [&] { client.Operation("$everything", "Patient?", "1"); },
        [&] { client.History("", "1"); },
        [&] { client.Transaction(patient); },
        [&] { client.Batch(searchset); },
        [&] { client.SearchPost("Patient/1", {}); },
    };
    for (const auto& send : refused) EXPECT_THROW(send(), EMVError);
    EXPECT_EQ(stub.Count(), 0u);
}

}  // namespace
