// The client's headers, credentials, retries and compressed answers, against
// the stub server.
#include <gtest/gtest.h>

#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhir_stu3.h"
#include "stub_server.h"

using namespace mv;

namespace {

using mvtest::Canned;
using mvtest::Recorded;
using mvtest::StubServer;

const char* const kPatient = R"({"resourceType":"Patient","id":"1"})";

class StubProtocol : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!GlobalFHIRLibrary()->GetType("Patient", fverSTU3, "")) GlobalFHIRLibrary()->LoadFromFile("MVFRSTU3.MVL");
    }
    void SetUp() override {
        client.set_URL(stub.Base());
        client.set_IndyHttp(&http);
        stub.Answer(200, {}, kPatient);
    }
    StubServer stub;
    TMVHttp http;
    TmvFHIRClient client;
};

TEST_F(StubProtocol, HeadersSetOnTheClientOrTheComponentPersist) {
    client.AddHeader("X-Api-Key: key-1");
    http.AddCustomHeader("X-Component:  on every request ");
    std::size_t hookCalls = 0;
    client.set_OnSetHeader([&](const std::string&, const std::string&, TStringArray& ALines) {
        if (++hookCalls == 1) ALines.insert(ALines.end(), {"X-Once=equals form", "X-Once-Too: colon form"});
    });
    for (int i = 0; i < 2; ++i) ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    const std::vector<Recorded> requests = stub.All();
    ASSERT_EQ(requests.size(), 2u);
    for (const Recorded& request : requests) {
        EXPECT_EQ(request.apiKey, "key-1");
        EXPECT_EQ(request.Header("X-Component"), "on every request");
    }
    EXPECT_EQ(requests[0].Header("X-Once"), "equals form");
    EXPECT_EQ(requests[0].Header("X-Once-Too"), "colon form");
    EXPECT_EQ(requests[1].Header("X-Once"), "");
    EXPECT_EQ(requests[1].Header("X-Once-Too"), "");
    ASSERT_EQ(http.CustomHeaders().size(), 1u);  // the hook's lines never became the component's
}

TEST_F(StubProtocol, OneHeaderSyntax) {
    struct Case {
        const char* line;
        const char* name;  // nullptr: refused
        const char* value;
    };
    const Case cases[] = {
        {"X-A: b", "X-A", "b"},
        {"X-A:b", "X-A", "b"},
        {"X-A:", "X-A", ""},
        {"X-Date: 2020-01-01T10:00:00", "X-Date", "2020-01-01T10:00:00"},
        {"X-A=b", nullptr, nullptr},
        {": b", nullptr, nullptr},
        {"X A: b", nullptr, nullptr},
        {"X-A: b\r\nX-Injected: 1", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (!c.name) {
            EXPECT_THROW(TMVHttp::ParseHeaderLine(c.line), EMVError);
            EXPECT_THROW(client.AddHeader(c.line), EMVError);
            EXPECT_THROW(http.AddCustomHeader(c.line), EMVError);
            continue;
        }
        auto [name, value] = TMVHttp::ParseHeaderLine(c.line);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(value, c.value);
    }
    EXPECT_TRUE(client.Headers().empty());
    EXPECT_TRUE(http.CustomHeaders().empty());
}

TEST_F(StubProtocol, CredentialsGoToTheBaseOriginOnlyAndAreNeverShown) {
    const std::string token = "tok-7f3a9c";
    client.set_BearerToken(token);
    client.AddHeader("X-Api-Key: key-1");
    std::string hookLines;
    client.set_OnSetHeader([&](const std::string&, const std::string&, TStringArray& ALines) {
        for (const std::string& line : ALines) hookLines += line + "\n";
    });
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(stub.Last().Header("Authorization"), "Bearer " + token);

    // A complete URL elsewhere, and a redirect elsewhere: neither the token nor the key.
    StubServer elsewhere;
    elsewhere.Answer(200, {}, kPatient);
    TMVHttp following;
    following.set_FollowRedirects(true);
    client.set_IndyHttp(&following);
    ASSERT_NE(client.ReadResource(elsewhere.Base() + "Patient/1"), nullptr);
    EXPECT_EQ(elsewhere.Last().Header("Authorization"), "");
    EXPECT_EQ(elsewhere.Last().apiKey, "");
    stub.Answer(302, {{"Location", elsewhere.Base() + "Patient/1"}});
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(stub.Last().Header("Authorization"), "Bearer " + token);
    EXPECT_EQ(elsewhere.Count(), 2u);
    EXPECT_EQ(elsewhere.Last().Header("Authorization"), "");

    client.set_BasicCredentials("alice", "s3cret");
    stub.Answer(200, {}, kPatient);
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(stub.Last().Header("Authorization"), "Basic YWxpY2U6czNjcmV0");

    // Nowhere to be seen: the hook's lines, the component's headers, an error's message.
    client.set_BearerToken(token);
    EXPECT_EQ(hookLines.find(token), std::string::npos);
    for (const auto& [name, value] : following.CustomHeaders()) EXPECT_EQ(value.find(token), std::string::npos);
    client.set_URL("http://127.0.0.1:9/fhir/");  // nothing listens there
    try {
        client.ReadResource("Patient", "1");
        ADD_FAILURE() << "nothing listens on port 9";
    } catch (const EMVHttpError& e) {
        EXPECT_EQ(std::string(e.what()).find(token), std::string::npos) << e.what();
    }
    EXPECT_EQ(TMVHttp::ShownHeaderValue("authorization", "Bearer " + token), "***");
    EXPECT_EQ(TMVHttp::ShownHeaderValue("X-Api-Key", "key-1"), "key-1");
    EXPECT_THROW(client.set_BearerToken("t\r\nX-Injected: 1"), EMVError);
    EXPECT_THROW(client.set_BasicCredentials("al:ice", "p"), EMVError);
}

}  // namespace
