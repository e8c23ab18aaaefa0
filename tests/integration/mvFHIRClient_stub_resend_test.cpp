// Requests that are not repeatable (POST, PATCH) against servers that drop
// the connection after taking the request, or that answer "not now": such a
// request is sent once unless the server is known not to have acted on it.
#include <gtest/gtest.h>

#include <functional>

#include "drop_server.h"
#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhirAsyncClient.h"
#include "mvfhir/mvFhirRestClient.h"
#include "mvfhir/mvFhir_stu3.h"
#include "stub_server.h"

using namespace mv;

namespace {

using mvtest::DropServer;

const char* const kPatient = R"({"resourceType":"Patient","id":"1"})";

DropServer::Step Ok(std::string ABody = kPatient) { return {false, 200, {}, std::move(ABody)}; }
DropServer::Step Drop() { return {true}; }
DropServer::Step Created() { return {false, 201, {{"Location", "Patient/9/_history/1"}}, ""}; }

class StubResend : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mvtest::LoadSTU3Definitions(); }
};

// The base with user information, which no message may show.
std::string SecretBase(const DropServer& AServer) { return "http://alice:s3cret@" + AServer.Base().substr(7); }

void ExpectNotSeen(const std::function<void()>& ASend, const char* AVerb, const std::string& APath) {
    try {
        ASend();
        ADD_FAILURE() << "a dropped " << AVerb << " reported success";
    } catch (const EMVHttpAnswerNotSeen& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(std::string(AVerb) + " http://***@127.0.0.1:"), std::string::npos) << message;
        EXPECT_NE(message.find(APath), std::string::npos) << message;
        EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
        EXPECT_TRUE(e.ConnectionFailure());
        EXPECT_FALSE(e.NeverConnected());
    }
}

// A server that keeps the request and closes the connection without a byte
// of answer: the request may have been carried out, so it is not sent
// again, on the kept connection (where libcurl would re-send it by itself)
// or on a fresh one. Each row: whether the connection has been used before.
TEST_F(StubResend, ADroppedPostOrPatchIsSentOnceAndReportedNotSeen) {
    for (bool reused : {true, false}) {
        SCOPED_TRACE(reused ? "on a kept connection" : "on a fresh connection");
        const std::function<void(TmvFHIRClient&)> sends[] = {
            [](TmvFHIRClient& AClient) { AClient.CreateResource("Patient", kPatient); },
            [](TmvFHIRClient& AClient) {
                AClient.PatchResource("Patient", "1", R"([{"op":"remove","path":"/active"}])");
            },
            [](TmvFHIRClient& AClient) { AClient.HTTPPost(AClient.URL() + "Patient", ""); },
        };
        const char* const verbs[] = {"POST", "PATCH", "POST"};
        for (std::size_t i = 0; i < std::size(sends); ++i) {
            SCOPED_TRACE(i);
            DropServer server;
            server.Standing(Created());
            TMVHttp http;
            TmvFHIRClient client(SecretBase(server));
            client.set_IndyHttp(&http);
            client.set_RetryDelayMs(10);
            if (reused) {
                server.Then(Ok());
                ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
            }
            server.Then(Drop());
            ExpectNotSeen([&] { sends[i](client); }, verbs[i], "/fhir/Patient");
            EXPECT_EQ(server.CountOf(verbs[i]), 1u);
            EXPECT_EQ(client.LastRetryCount(), 0);
        }
    }
}

// A server that answers a POST's status line and then closes before the
// whole answer has carried it out: the answer is not seen either, and the
// POST is not sent again.
TEST_F(StubResend, APostWhoseAnswerIsCutShortIsReportedNotSeen) {
    DropServer server;
    server.Standing(Created());
    server.Then({false, 201, {{"Location", "Patient/9/_history/1"}}, kPatient, true});
    TMVHttp http;
    TmvFHIRClient client(SecretBase(server));
    client.set_IndyHttp(&http);
    client.set_RetryDelayMs(10);
    try {
        client.CreateResource("Patient", kPatient);
        ADD_FAILURE() << "a cut answer reported success";
    } catch (const EMVHttpAnswerNotSeen& e) {
        EXPECT_NE(std::string(e.what()).find("its answer was cut short"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.CountOf("POST"), 1u);
}

// A GET may be repeated: libcurl's own second try on a fresh connection
// stays, and so does the client's retry after a dropped answer.
TEST_F(StubResend, ADroppedReadIsTriedAgain) {
    DropServer server;
    server.Standing(Ok());
    TMVHttp http;
    TmvFHIRClient client(server.Base());
    client.set_IndyHttp(&http);
    client.set_RetryDelayMs(10);
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    server.Then(Drop());
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(server.CountOf("GET"), 3u);
}

// The idiomatic client and the asynchronous one raise the same error, and the
// server gets the POST once.
TEST_F(StubResend, TheTypedClientsRaiseForADroppedCreate) {
    {
        DropServer server;
        server.Standing(Created());
        server.Then(Ok());
        server.Then(Drop());
        FhirClient client(SecretBase(server), {.release = fverSTU3});
        ASSERT_NE(client.Read<TPatient>("1"), nullptr);
        TPatient patient;
        ExpectNotSeen([&] { client.Create(patient); }, "POST", "/fhir/Patient");
        EXPECT_EQ(server.CountOf("POST"), 1u);
    }
    {
        DropServer server;
        server.Standing(Created());
        server.Then(Ok());
        server.Then(Drop());
        FhirAsyncClient client(SecretBase(server), {.release = fverSTU3}, 1);
        ASSERT_NE(client.Read<TPatient>("1").Get(), nullptr);
        auto created = client.Create(std::make_unique<TPatient>());
        ExpectNotSeen([&] { created.Get(); }, "POST", "/fhir/Patient");
        EXPECT_EQ(server.CountOf("POST"), 1u);
    }
}

class StubNotNow : public mvtest::StubClientTest {};

// Each row: the answers before the standing 201 (or 200 for a PATCH), the
// settings, how many requests reach the stub and the status that stands.
// A 429 or 503 with Retry-After says the server did not act: any request may
// go again, within the retry settings; other failures of a POST stand.
TEST_F(StubNotNow, APostIsRetriedOnlyWhenTheServerSaysItDidNotAct) {
    using mvtest::Canned;
    struct Case {
        const char* name;
        bool patch;
        std::vector<Canned> answers;
        int maxRetries;
        std::size_t requests;
        int status;
    };
    const Case cases[] = {
        {"429 with Retry-After", false, {{429, {{"Retry-After", "0"}}, "", ""}}, 2, 2, 201},
        {"503 with Retry-After", false, {{503, {{"Retry-After", "0"}}, "", ""}}, 2, 2, 201},
        {"two 429s", false, {{429, {{"Retry-After", "0"}}, "", ""}, {429, {{"Retry-After", "0"}}, "", ""}}, 2, 3, 201},
        {"a PATCH after a 429", true, {{429, {{"Retry-After", "0"}}, "", ""}}, 2, 2, 200},
        {"retries spent", false,
         {{429, {{"Retry-After", "0"}}, "", ""}, {429, {{"Retry-After", "0"}}, "", ""}, {429, {{"Retry-After", "0"}}, "", ""}},
         2, 3, 429},
        {"retries off", false, {{429, {{"Retry-After", "0"}}, "", ""}}, 0, 1, 429},
        {"a wait past the time limit", false, {{429, {{"Retry-After", "120"}}, "", ""}}, 2, 1, 429},
        {"503 without Retry-After", false, {{503, {}, "", ""}}, 2, 1, 503},
        {"429 without Retry-After", false, {{429, {}, "", ""}}, 2, 1, 429},
        {"an unreadable Retry-After", false, {{503, {{"Retry-After", "soon"}}, "", ""}}, 2, 1, 503},
        {"502 with Retry-After", false, {{502, {{"Retry-After", "0"}}, "", ""}}, 2, 1, 502},
    };
    client.set_RetryDelayMs(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.set_MaxRetries(c.maxRetries);
        const std::size_t before = stub.Count();
        stub.Answer(c.patch ? 200 : 201, {{"Location", stub.Base() + "Patient/9/_history/1"}}, "");
        for (const Canned& answer : c.answers) stub.Queue(answer);
        if (c.patch)
            client.PatchResource("Patient", "9", R"([{"op":"remove","path":"/active"}])");
        else
            EXPECT_EQ(client.CreateResource("Patient", kPatient), c.status == 201 ? "9" : "");
        EXPECT_EQ(stub.Count() - before, c.requests);
        EXPECT_EQ(client.LastResponseCode(), c.status);
        EXPECT_EQ(client.LastRetryCount(), static_cast<int>(c.requests) - 1);
    }
}

// The idiomatic client's Create gets the same retries.
TEST_F(StubNotNow, TheTypedCreateIsRetriedAfterA429) {
    stub.Answer(201, {{"Location", stub.Base() + "Patient/9/_history/1"}},
                R"({"resourceType":"Patient","id":"9","meta":{"versionId":"1"}})");
    stub.Queue({429, {{"Retry-After", "0"}}, "", ""});
    FhirClient typed(stub.Base(), {.release = fverSTU3});
    TPatient patient;
    const Written<TPatient> written = typed.Create(patient);
    EXPECT_EQ(written.id, "9");
    EXPECT_EQ(stub.Count(), 2u);
}

// A connection that never opened carried nothing: a POST is tried again
// like a GET, and the error says it was never sent.
TEST_F(StubNotNow, APostWhoseConnectionNeverOpenedIsTriedAgain) {
    client.set_URL("http://127.0.0.1:9/fhir/");  // nothing listens there
    client.set_RetryDelayMs(10);
    try {
        client.CreateResource("Patient", kPatient);
        ADD_FAILURE() << "nothing listens on port 9";
    } catch (const EMVHttpError& e) {
        EXPECT_TRUE(e.NeverConnected()) << e.what();
        EXPECT_EQ(dynamic_cast<const EMVHttpAnswerNotSeen*>(&e), nullptr) << e.what();
    }
    EXPECT_EQ(client.LastRetryCount(), 2);
}

}  // namespace
