// SMART logins against a stub playing odd servers: where discovery finds
// nothing or finds endpoints it must not use, token answers that hold no
// usable token, and how the lower client spends its one retry after a 401.
#include <gtest/gtest.h>

#include <atomic>

#include "mvfhir/mvFhirSmart.h"
#include "stub_server.h"

namespace {

using mvtest::Canned;

std::string Message(const std::function<void()>& ACall) {
    try {
        ACall();
    } catch (const mv::SmartAuthError& e) {
        return e.what();
    }
    return "no SmartAuthError";
}

TEST(SmartStub, DiscoveryRefusesServersThatOfferNoUsableLogin) {
    const std::string capabilityWithout = R"({"resourceType":"CapabilityStatement","rest":[{"mode":"server"}]})";
    struct Case {
        const char* what;
        std::vector<Canned> answers;
        const char* expected;
    } cases[] = {
        {"no login at all", {{404, {}, "{}", "application/json"}, {200, {}, capabilityWithout}}, "offers no SMART login"},
        {"metadata fails too", {{404, {}, "{}", "application/json"}, {500, {}, "{}"}}, "metadata answered 500"},
        {"plain http elsewhere",
         {{200, {}, R"({"token_endpoint":"http://auth.example.org/token"})", "application/json"}},
         "not an https URL"},
        {"no token endpoint", {{200, {}, R"({"authorization_endpoint":"https://a.example.org/"})", "application/json"}},
         "names no token_endpoint"},
        {"a member of the wrong type", {{200, {}, R"({"token_endpoint":7})", "application/json"}}, "token_endpoint"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mvtest::StubServer stub;
        for (const Canned& answer : c.answers) stub.Queue(answer);
        mv::TMVHttp http;
        const std::string message = Message([&] { mv::DiscoverSmart(stub.Base(), http); });
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
}

TEST(SmartStub, TokenAnswersWithoutAUsableTokenAreErrorsThatShowNoSecret) {
    const std::string secret = "s3cr3t-assertion-text";
    struct Case {
        const char* what;
        Canned answer;
        const char* expected;
    } cases[] = {
        {"not a bearer token", {200, {}, R"({"access_token":"abc","token_type":"mac"})", "application/json"},
         "not bearer"},
        {"no token", {200, {}, R"({"token_type":"bearer"})", "application/json"}, "no access_token"},
        {"a line break in it", {200, {}, R"({"access_token":"a\r\nb","token_type":"bearer"})", "application/json"},
         "line breaks"},
        {"expires_in not a number", {200, {}, R"({"access_token":"a","token_type":"bearer","expires_in":"soon"})",
                                     "application/json"},
         "expires_in"},
        {"the form echoed in an error", {400, {}, R"({"error":"invalid_request","error_description":"bad )" + secret + R"("})",
                                         "application/json"},
         "invalid_request"},
        {"an HTML error page", {502, {}, "<html>proxy error " + secret + "</html>", "text/html"}, "502"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mvtest::StubServer stub;
        stub.Queue(c.answer);
        mv::TMVHttp http;
        const std::string message = Message([&] {
            mv::RequestToken(http, stub.Base() + "token", {{"grant_type", "client_credentials"}, {"client_assertion", secret}},
                             "system/*.rs", "me");
        });
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
        EXPECT_EQ(message.find("a\r\nb"), std::string::npos);
    }
}

// A token source that hands out numbered tokens and counts its renewals.
class CountingSource : public mv::TMVTokenSource {
public:
    explicit CountingSource(bool ARenews) : FRenews(ARenews) {}
    std::string AccessToken() override { return "token-" + std::to_string(FIssued.load()); }
    std::string RenewAccessToken(const std::string&) override {
        ++FRenewals;
        if (!FRenews) return "";
        ++FIssued;
        return AccessToken();
    }
    int Renewals() const { return FRenewals; }

private:
    bool FRenews;
    std::atomic<int> FIssued{1};
    std::atomic<int> FRenewals{0};
};

class SmartStubClient : public mvtest::StubClientTest {};

TEST_F(SmartStubClient, A401IsTriedOnceMoreWithTheFreshTokenOnly) {
    const std::string patient = R"({"resourceType":"Patient","id":"1"})";
    // Refused, then accepted with the fresh token: one renewal, two requests.
    auto source = std::make_shared<CountingSource>(true);
    client.set_TokenSource(source);
    stub.Queue({401, {{"WWW-Authenticate", "Bearer"}}, "{}"});
    stub.Queue({201, {}, patient});
    client.CreateResource("Patient", patient);
    EXPECT_EQ(client.LastResponseCode(), 201);
    ASSERT_EQ(stub.Count(), 2u);
    EXPECT_EQ(stub.All()[0].Header("Authorization"), "Bearer token-1");
    EXPECT_EQ(stub.All()[1].Header("Authorization"), "Bearer token-2");
    EXPECT_EQ(stub.All()[1].body, stub.All()[0].body);  // the same request again
    EXPECT_EQ(source->Renewals(), 1);
    // Refused twice: the second 401 stands.
    stub.Answer(401, {{"WWW-Authenticate", "Bearer"}}, "{}");
    client.ReadResource("Patient", "1");
    EXPECT_EQ(client.LastResponseCode(), 401);
    EXPECT_EQ(stub.Count(), 4u);
    EXPECT_EQ(source->Renewals(), 2);
    // A source with nothing fresher: no second request.
    client.set_TokenSource(std::make_shared<CountingSource>(false));
    client.ReadResource("Patient", "1");
    EXPECT_EQ(stub.Count(), 5u);
    // A static bearer token is never sent twice.
    client.set_BearerToken("static");
    client.ReadResource("Patient", "1");
    EXPECT_EQ(stub.Count(), 6u);
    EXPECT_EQ(stub.Last().Header("Authorization"), "Bearer static");
}

}  // namespace
