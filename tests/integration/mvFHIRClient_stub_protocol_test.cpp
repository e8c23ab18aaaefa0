// The client's headers, credentials, retries and compressed answers, against
// the stub server.
#include <gtest/gtest.h>

#include <functional>

#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhir_stu3.h"
#include "stub_server.h"

using namespace mv;

namespace {

using mvtest::Canned;
using mvtest::Recorded;
using mvtest::StubServer;

// Serves both as the stub's answer and as the body of a create, so the tests need no real patient
// data.
const char* const kPatient = R"({"resourceType":"Patient","id":"1"})";

class StubProtocol : public mvtest::StubClientTest {
protected:
    void SetUp() override {
        StubClientTest::SetUp();
        // This is the standing answer, given once the queued ones are used up. A test that queues
        // failures therefore ends on a 200 unless it sets another answer.
        stub.Answer(200, {}, kPatient);
    }
};

// Two identical reads tell lasting headers from passing ones: what the client or the component
// holds must arrive twice, what the hook adds on its first call must arrive once.
TEST_F(StubProtocol, HeadersSetOnTheClientOrTheComponentPersist) {
    client.AddHeader("X-Api-Key: key-1");
    http.AddCustomHeader("X-Component:  on every request ");
    std::size_t hookCalls = 0;
    client.set_OnSetHeader([&](const std::string&, const std::string&, TStringArray& ALines) {
        // The counter limits the lines to the first request. One uses the equals form and one the
        // colon form, because the hook takes both, while AddHeader refuses the equals form.
        if (++hookCalls == 1) ALines.insert(ALines.end(), {"X-Once=equals form", "X-Once-Too: colon form"});
    });
    for (int i = 0; i < 2; ++i) ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    const std::vector<Recorded> requests = stub.All();
    ASSERT_EQ(requests.size(), 2u);
    for (const Recorded& request : requests) {
        EXPECT_EQ(request.apiKey, "key-1");
        // The line was added with two blanks before the value and one after it; the value arrives
        // without them.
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
    // A line is split at its first colon, so the time in X-Date keeps its own colons, and an empty
    // value is allowed. A missing name, a blank within the name or a line break is refused; the
    // last would otherwise smuggle in a second header.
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
            // The parser and both ways of adding a header must agree on what is refused, so each
            // bad line goes through all three.
            EXPECT_THROW(TMVHttp::ParseHeaderLine(c.line), EMVError);
            EXPECT_THROW(client.AddHeader(c.line), EMVError);
            EXPECT_THROW(http.AddCustomHeader(c.line), EMVError);
            continue;
        }
        auto [name, value] = TMVHttp::ParseHeaderLine(c.line);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(value, c.value);
    }
    // The accepted rows are only parsed and the refused ones must leave nothing behind, so both
    // lists are still empty after the loop.
    EXPECT_TRUE(client.Headers().empty());
    EXPECT_TRUE(http.CustomHeaders().empty());
}

TEST_F(StubProtocol, CredentialsGoToTheBaseOriginOnlyAndAreNeverShown) {
    const std::string token = "tok-7f3a9c";
    client.set_BearerToken(token);
    client.AddHeader("X-Api-Key: key-1");
    std::string hookLines;
    // The hook records the lines it is handed on each request, so that the token can be searched
    // for in them once all requests are done.
    client.set_OnSetHeader([&](const std::string&, const std::string&, TStringArray& ALines) {
        for (const std::string& line : ALines) hookLines += line + "\n";
    });
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(stub.Last().Header("Authorization"), "Bearer " + token);

    // A complete URL elsewhere, and a redirect elsewhere: neither the token nor the key.
    StubServer elsewhere;
    elsewhere.Answer(200, {}, kPatient);
    // Redirects are turned on in a second transport, which the client uses from here on; the
    // fixture's own transport keeps its settings.
    TMVHttp following;
    following.set_FollowRedirects(true);
    client.set_IndyHttp(&following);
    // The other stub listens on another port, which makes it another origin although the host is
    // the same.
    ASSERT_NE(client.ReadResource(elsewhere.Base() + "Patient/1"), nullptr);
    EXPECT_EQ(elsewhere.Last().Header("Authorization"), "");
    EXPECT_EQ(elsewhere.Last().apiKey, "");
    // The first hop goes to the base and must carry the token; the hop that follows the Location
    // must not.
    stub.Answer(302, {{"Location", elsewhere.Base() + "Patient/1"}});
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(stub.Last().Header("Authorization"), "Bearer " + token);
    // One request came from the complete URL and one from the redirect. Without this count, the
    // check below could pass on the headers of the earlier request.
    EXPECT_EQ(elsewhere.Count(), 2u);
    EXPECT_EQ(elsewhere.Last().Header("Authorization"), "");

    client.set_BasicCredentials("alice", "s3cret");
    stub.Answer(200, {}, kPatient);
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    // The value is the Base64 form of user name, colon and password. It also shows that basic
    // credentials replace the bearer token set before, rather than joining it.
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
    // The name is given in lower case because header names ignore case: the masking must not
    // depend on the spelling.
    EXPECT_EQ(TMVHttp::ShownHeaderValue("authorization", "Bearer " + token), "***");
    EXPECT_EQ(TMVHttp::ShownHeaderValue("X-Api-Key", "key-1"), "key-1");
    EXPECT_THROW(client.set_BearerToken("t\r\nX-Injected: 1"), EMVError);
    // Basic credentials are split at the first colon, so a colon in the user name would move part
    // of it into the password.
    EXPECT_THROW(client.set_BasicCredentials("al:ice", "p"), EMVError);
}

// Each row: the answers the stub gives in turn (then 200), how the request
// is sent, how many requests reach the stub, and the status that stands.
TEST_F(StubProtocol, RepeatableRequestsAreRetriedWithinTheirBounds) {
    enum Kind { Read, Update, Delete, Create, ConditionalCreate, SearchByPost };
    struct Case {
        const char* name;
        Kind kind;
        std::vector<Canned> answers;
        std::size_t requests;
        int status;
    };
    const Canned unavailable{503, {}, "", ""};
    const Canned busy{429, {}, "", ""};
    const Canned badGateway{502, {}, "", ""};
    const Canned timeout{504, {}, "", ""};
    // Where a retry succeeds, the requests are the queued answers plus one: 503 and 429 and then
    // 200 make 3. The bound is one try and two retries, so the row with four 503s uses three and
    // leaves one over. The rows after it hold only if setting the standing answer also clears the
    // queue.
    const Case cases[] = {
        {"a read through 503, 429", Read, {unavailable, busy}, 3, 200},
        {"a read through 502", Read, {badGateway}, 2, 200},
        {"an update through 504", Update, {timeout}, 2, 200},
        {"a delete through 503", Delete, {unavailable}, 2, 200},
        {"a conditional create through 503", ConditionalCreate, {unavailable}, 2, 201},
        {"a search by POST through 503", SearchByPost, {unavailable}, 2, 200},
        {"a read stops at the bound", Read, {unavailable, unavailable, unavailable, unavailable}, 3, 503},
        {"a create is never repeated", Create, {unavailable}, 1, 503},
        {"a 500 is not retried", Read, {{500, {}, "", ""}}, 1, 500},
        {"a 412 is not retried", Update, {{412, {}, "", ""}}, 1, 412},
        {"a 409 is not retried", Update, {{409, {}, "", ""}}, 1, 409},
        {"a wait past the time limit is not made", Read, {{503, {{"Retry-After", "120"}}, "", ""}}, 1, 503},
    };
    // A short delay keeps the test quick; the row with Retry-After 120 asks for a wait of its own,
    // which does not fit the time limit.
    client.set_RetryDelayMs(10);
    TMVFHIRObject patient("Patient", fverSTU3, "");
    // The update needs the id to address the resource on the server.
    patient.SetString("id/value", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stub counts over all rows, so each row compares with the count at its start.
        const std::size_t before = stub.Count();
        const bool create = c.kind == Create || c.kind == ConditionalCreate;
        // The standing answer must be set before the failures are queued, and its status must suit
        // the interaction: a create that succeeds gives 201, the others 200.
        stub.Answer(create ? 201 : 200, {{"Location", stub.Base() + "Patient/1/_history/1"}},
                    c.kind == SearchByPost ? R"({"resourceType":"Bundle","type":"searchset"})" : kPatient);
        for (const Canned& answer : c.answers) stub.Queue(answer);
        // None of these calls is guarded: a failing status has to come back as a response code,
        // since an exception would end the test.
        switch (c.kind) {
            case Read: client.ReadResource("Patient", "1"); break;
            case Update: client.UpdateResource(patient); break;
            case Delete: client.DeleteResource("Patient", "1"); break;
            case Create: client.CreateResource("Patient", kPatient); break;
            case ConditionalCreate:
                // With If-None-Exist the server creates only if nothing matches, so a repeat
                // cannot leave a duplicate. That header is what makes this POST repeatable, unlike
                // the plain create above.
                client.SendText(hvPost, stub.Base() + "Patient", {"If-None-Exist=identifier=x|1"}, kPatient);
                break;
            // A search changes nothing on the server, so it may be repeated although it is a POST.
            case SearchByPost: client.SendText(hvPost, stub.Base() + "Patient/_search", {}, "family=x"); break;
        }
        EXPECT_EQ(stub.Count() - before, c.requests);
        EXPECT_EQ(client.LastResponseCode(), c.status);
        EXPECT_EQ(client.LastRetryCount(), static_cast<int>(c.requests) - 1);
    }
}

TEST_F(StubProtocol, RetryAfterIsHonoured) {
    client.set_RetryDelayMs(10);
    // One second is far more than the delay of 10 ms set above, so the gap between the requests
    // shows which of the two was used.
    stub.Queue({503, {{"Retry-After", "1"}}, "", ""});
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    const std::vector<Recorded> requests = stub.All();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_GE(requests[1].at - requests[0].at, std::chrono::milliseconds(1000));

    // Without retries the first answer stands.
    client.set_MaxRetries(0);
    // Retry-After 0 would permit a repeat at once, so the setting of no retries is the only thing
    // that keeps the 429 standing. The read then returns null instead of raising.
    stub.Queue({429, {{"Retry-After", "0"}}, "", ""});
    EXPECT_EQ(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(client.LastResponseCode(), 429);
}

// A connection that never opened carried nothing of the request: a create is
// tried again like a read (one that went out unanswered is not: see
// mvFHIRClient_stub_resend_test.cpp).
TEST_F(StubProtocol, ConnectionFailuresAreRetriedWhenNothingWasSent) {
    client.set_URL("http://127.0.0.1:9/fhir/");  // nothing listens there
    client.set_RetryDelayMs(10);
    // With no answer there is no status to report, so the call raises once its two retries are
    // spent.
    EXPECT_THROW(client.ReadResource("Patient", "1"), EMVHttpError);
    EXPECT_EQ(client.LastRetryCount(), 2);
    EXPECT_THROW(client.CreateResource("Patient", kPatient), EMVHttpError);
    // The count belongs to the last call alone: it is 2 again, not 4.
    EXPECT_EQ(client.LastRetryCount(), 2);
}

// A server that answers 503 slowly: the retry time limit bounds the call,
// the tries included, not only the waits between them.
TEST_F(StubProtocol, TheRetryTimeLimitBoundsTheWholeCall) {
    client.set_RetryDelayMs(50);
    client.set_RetryTimeLimitMs(1000);
    stub.Answer(503, {}, "", "");
    // Each slow answer takes 700 ms. The first try ends near 700 and the wait near 750, which
    // leaves the second about 250 ms, so it is cut off near 1000. Limiting only the waits would
    // let three tries run past 2100 ms.
    for (int i = 0; i < 3; ++i) stub.Queue({503, {}, "", "", std::chrono::milliseconds(700)});
    const auto start = std::chrono::steady_clock::now();
    // Either ending is accepted: the last 503 stands, or the try that was cut short raises a
    // time-out. What matters is the time taken.
    try {
        client.ReadResource("Patient", "1");
        EXPECT_EQ(client.LastResponseCode(), 503);
    } catch (const EMVHttpError& e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The 400 ms above the limit are slack for a slow machine, yet well short of two full answers
    // and the wait between them.
    EXPECT_LT(took, std::chrono::milliseconds(1400));
    EXPECT_EQ(http.TimeoutMs(), 60000);  // the component's own settings are back
    EXPECT_EQ(http.ConnectTimeoutMs(), 10000);

    // A create is never repeated, and the limit leaves its one try alone.
    stub.Answer(201, {{"Location", "Patient/4"}}, "", "");
    // The answer takes 300 ms against a limit of 100, so the create would fail if the limit were
    // applied to it.
    stub.Queue({201, {{"Location", "Patient/4"}}, "", "", std::chrono::milliseconds(300)});
    client.set_RetryTimeLimitMs(100);
    // The body is empty, so the id can only come from the Location, here a relative one.
    EXPECT_EQ(client.CreateResource("Patient", kPatient), "4");
}

// Without a time limit the tries keep the transport's time-outs, and the
// number of retries alone bounds them.
TEST_F(StubProtocol, NoRetryTimeLimitLeavesTheTriesTheirTimeOuts) {
    // Zero and a negative number both mean no limit.
    for (long limit : {0L, -1L}) {
        SCOPED_TRACE(limit);
        client.set_RetryTimeLimitMs(limit);
        client.set_RetryDelayMs(10);
        stub.Answer(200, {}, kPatient);
        // Two failures use up both retries, and the third try meets the standing 200.
        stub.Queue({503, {}, "", "", std::chrono::milliseconds(50)});
        stub.Queue({503, {}, "", "", std::chrono::milliseconds(50)});
        ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
        EXPECT_EQ(client.LastRetryCount(), 2);
        // Now each try fails, so the call must still stop after two retries although no time limit
        // ends it.
        stub.Answer(503, {}, "", "");
        EXPECT_EQ(client.ReadResource("Patient", "1"), nullptr);
        EXPECT_EQ(client.LastResponseCode(), 503);
        EXPECT_EQ(client.LastRetryCount(), 2);
    }
}

// Cookies are off unless turned on, and then stay with the origin that set them.
TEST_F(StubProtocol, CookiesAreOffByDefaultAndNeverCrossOrigins) {
    StubServer elsewhere;
    elsewhere.Answer(200, {}, kPatient);
    stub.Answer(200, {{"Set-Cookie", "session=s3cret; Path=/"}}, kPatient);
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    // The first read can only receive the cookie; it takes a second one to show whether it is sent
    // back. The later pairs of reads work the same way.
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(stub.Last().Header("Cookie"), "");

    http.set_AcceptCookies(true);
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    // Only the name and value go back; the Path attribute is for the client alone.
    EXPECT_EQ(stub.Last().Header("Cookie"), "session=s3cret");
    // 127.0.0.1 on another port: another origin, though cookies ignore ports.
    ASSERT_NE(client.ReadResource(elsewhere.Base() + "Patient/1"), nullptr);
    EXPECT_EQ(elsewhere.Last().Header("Cookie"), "");

    // Turning cookies off must also stop the one already held, not just refuse new ones.
    http.set_AcceptCookies(false);
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(stub.Last().Header("Cookie"), "");
}

// Headers past libcurl's bounds (100 KiB one, 300 KiB all) are an answer
// too large, reported as such and not tried again.
TEST_F(StubProtocol, OversizedResponseHeadersAreAClearErrorNotRetried) {
    client.set_RetryDelayMs(10);
    // One header of 200 KiB breaks the bound for a single header.
    const std::vector<std::pair<std::string, std::string>> one{{"X-Big", std::string(200 * 1024, 'x')}};
    std::vector<std::pair<std::string, std::string>> many;
    // Eight headers of 60 KiB each stay below the single bound but make 480 KiB together, which
    // breaks the bound for all.
    for (int i = 0; i < 8; ++i) many.emplace_back("X-Big-" + std::to_string(i), std::string(60 * 1024, 'x'));
    for (const auto& headers : {one, many}) {
        SCOPED_TRACE(headers.size());
        stub.Answer(200, headers, kPatient);
        const std::size_t before = stub.Count();
        try {
            client.ReadResource("Patient", "1");
            ADD_FAILURE() << "oversized headers were read";
        } catch (const EMVHttpError& e) {
            // A connection failure would be retried for a read; this error must be told apart from
            // one, as the same answer would only come again.
            EXPECT_FALSE(e.ConnectionFailure());
            EXPECT_NE(std::string(e.what()).find("headers are larger than accepted"), std::string::npos) << e.what();
        }
        EXPECT_EQ(stub.Count() - before, 1u);
        EXPECT_EQ(client.LastRetryCount(), 0);
    }
}

// A NUL would end the value libcurl sends: refused like a line break.
TEST_F(StubProtocol, ANULInAHeaderIsRefused) {
    // The length is given because a string built from the literal alone would end at the NUL and
    // hold just "a".
    const std::string nul("a\0b", 3);
    const std::function<void()> refused[] = {
        [&] { client.AddHeader("X-Key: " + nul); },
        [&] { http.AddCustomHeader("X-Key", nul); },
        [&] { client.set_BearerToken(nul); },
        [&] { client.set_BasicCredentials("alice", nul); },
        [&] {
            // Lines from the hook exist only while a request is being prepared, so this case needs
            // a read to trigger the check. It comes last because the hook stays set on the client.
            client.set_OnSetHeader([&](const std::string&, const std::string&, TStringArray& ALines) {
                ALines.push_back("X-Key=" + nul);
            });
            client.ReadResource("Patient", "1");
        },
    };
    for (const auto& send : refused) EXPECT_THROW(send(), EMVError);
    // The refusal has to come before anything is sent, also in the hook's case.
    EXPECT_EQ(stub.Count(), 0u);
}

TEST_F(StubProtocol, CompressedAnswersAreDecoded) {
    // The explicit length is needed here and below: the bytes contain zeros, at which a string
    // built from the literal alone would stop.
    const std::string gzip(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x4a\x2d\xce\x2f\x2d\x4a\x4e\x0d\xa9\x2c\x48\x55\xb2\x52"
        "\x0a\x48\x2c\xc9\x4c\xcd\x2b\x51\xd2\x51\xca\x4c\x01\x72\x0d\x81\x8c\xc4\xe4\x92\xcc\x32\xa0\x5c\x49\x51\x69"
        "\x6a\x2d\x00\x4f\x05\x97\x4c\x31\x00\x00\x00",
        65);
    const std::string deflate(
        "\x78\x9c\xab\x56\x2a\x4a\x2d\xce\x2f\x2d\x4a\x4e\x0d\xa9\x2c\x48\x55\xb2\x52\x0a\x48\x2c\xc9\x4c\xcd\x2b\x51"
        "\xd2\x51\xca\x4c\x01\x72\x0d\x81\x8c\xc4\xe4\x92\xcc\x32\xa0\x5c\x49\x51\x69\x6a\x2d\x00\xa3\xea\x10\x6c",
        53);
    for (const auto& [encoding, body] : {std::pair{"gzip", gzip}, std::pair{"deflate", deflate}}) {
        SCOPED_TRACE(encoding);
        stub.Answer(200, {{"Content-Encoding", encoding}}, body);
        auto patient = client.ReadResource("Patient", "1");
        ASSERT_NE(patient, nullptr);
        // The active element is not in kPatient, so this cannot pass on the fixture's standing
        // answer.
        EXPECT_EQ(patient->AsJSON(), R"({"resourceType" : "Patient", "id" : "1", "active" : true})");
        const std::string offered = stub.Last().Header("Accept-Encoding");
        EXPECT_NE(offered.find("gzip"), std::string::npos) << offered;
        EXPECT_NE(offered.find("deflate"), std::string::npos) << offered;
    }
    http.set_AcceptCompressed(false);
    // The answer must be replaced as well, since the standing one is still the deflate body from
    // the loop.
    stub.Answer(200, {}, kPatient);
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(stub.Last().Header("Accept-Encoding"), "");
}

}  // namespace
