// SMART logins against a stub playing odd servers: where discovery finds
// nothing or finds endpoints it must not use, token answers that hold no
// usable token, and how the lower client spends its one retry after a 401.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "mvfhir/mvFhirBulkExport.h"
#include "mvfhir/mvFhirSmart.h"
#include "mvfhir/mvFhirSmartLaunch.h"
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

// ---- the app launch against a stub authorization server ----

using namespace std::chrono_literals;

std::string Decoded(const std::string& AText) {
    std::string text;
    for (std::size_t i = 0; i < AText.size(); ++i) {
        if (AText[i] == '%' && i + 2 < AText.size()) {
            text += static_cast<char>(std::stoi(AText.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            text += AText[i] == '+' ? ' ' : AText[i];
        }
    }
    return text;
}

// A query parameter of a URL, decoded; "" when absent.
// The login's error, "" when it succeeded.
std::string LoginError(mv::SmartAppLaunch& ALaunch) {
    try {
        ALaunch.Login();
    } catch (const mv::SmartAuthError& e) {
        return e.what();
    }
    return {};
}

std::string Param(const std::string& AURL, const std::string& AName) {
    for (const char* lead : {"?", "&"}) {
        const std::size_t at = AURL.find(lead + AName + "=");
        if (at == std::string::npos) continue;
        const std::size_t start = at + AName.size() + 2;
        return Decoded(AURL.substr(start, AURL.find('&', start) - start));
    }
    return {};
}

int PortOf(const std::string& AURL) {
    const std::size_t colon = AURL.rfind(':');
    return std::stoi(AURL.substr(colon + 1));
}

int Connect(int APort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends ARequest to the listener at ARedirectURI and returns its answer (until it closes).
std::string SendToListener(const std::string& ARedirectURI, const std::string& ARequest) {
    const int fd = Connect(PortOf(ARedirectURI.substr(0, ARedirectURI.size() - 1)));
    if (fd < 0) return "no connection";
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::size_t sent = 0;
    while (sent < ARequest.size()) {
        const ssize_t n = ::send(fd, ARequest.data() + sent, ARequest.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// The browser coming back with AQuery.
std::string Redirect(const std::string& ARedirectURI, const std::string& AQuery) {
    return SendToListener(ARedirectURI, "GET /?" + AQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string SmartConfiguration(mvtest::StubServer& AStub, const std::string& AIssuer) {
    const std::string origin = mv::TMVHttp::Origin(AStub.Base());
    return R"({"authorization_endpoint":")" + origin + R"(/authorize","token_endpoint":")" + AStub.Base() +
           R"(token","code_challenge_methods_supported":["S256"])" +
           (AIssuer.empty() ? std::string() : R"(,"issuer":")" + AIssuer + "\"") + "}";
}

// An id_token (its signature is not checked) with these claims.
std::string IdToken(const std::string& AClaims) {
    return mv::Base64UrlEncode(R"({"alg":"RS256"})") + "." + mv::Base64UrlEncode(AClaims) + ".c2lnbmF0dXJl";
}

std::string Later(int ASeconds) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() + ASeconds);
}

// The authorization URL must not carry the base's user information: aud is
// the base without it.
TEST(SmartStubLaunch, TheAudienceIsTheBaseWithoutUserInformation) {
    mvtest::StubServer stub;
    stub.Queue({200, {}, SmartConfiguration(stub, "https://issuer.example.org"), "application/json"});
    std::string base = stub.Base();
    base.insert(base.find("//") + 2, "alice:S3cret@");
    std::string seen;
    mv::SmartAppLaunch launch(base, {.clientId = "app", .openURL = [&](const std::string& AURL) {
                                         seen = AURL;
                                         throw mv::EMVError("no browser in this test");
                                     }});
    EXPECT_THROW(launch.Login(), mv::EMVError);
    EXPECT_EQ(Param(seen, "aud"), stub.Base()) << seen;
    EXPECT_EQ(seen.find("S3cret"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("alice"), std::string::npos) << seen;
}

// The id_token is held to the issuer discovery named and to the nonce the
// login sent, its signature unchecked.
TEST(SmartStubLaunch, TheIdTokenMustComeFromTheIssuerWithTheNonceSent) {
    const std::string issuer = "https://issuer.example.org/";
    struct Case {
        const char* what;
        std::string configuredIssuer;
        std::function<std::string(const std::string& ANonce)> claims;
        const char* refused;  // nullptr: logged in
    } cases[] = {
        {"its own", issuer,
         [&](const std::string& ANonce) {
             return R"({"iss":")" + issuer + R"(","aud":"app","exp":)" + Later(300) + R"(,"nonce":")" + ANonce +
                    R"(","fhirUser":"Practitioner/1"})";
         },
         nullptr},
        {"another issuer", issuer,
         [&](const std::string& ANonce) {
             return R"({"iss":"https://evil.example","aud":"app","exp":)" + Later(300) + R"(,"nonce":")" + ANonce +
                    R"(","fhirUser":"Practitioner/evil"})";
         },
         "its iss"},
        {"no issuer", issuer,
         [&](const std::string& ANonce) {
             return R"({"aud":"app","exp":)" + Later(300) + R"(,"nonce":")" + ANonce + R"("})";
         },
         "its iss"},
        {"another nonce", issuer,
         [&](const std::string&) {
             return R"({"iss":")" + issuer + R"(","aud":"app","exp":)" + Later(300) + R"(,"nonce":"replayed"})";
         },
         "nonce"},
        {"no nonce", issuer,
         [&](const std::string&) { return R"({"iss":")" + issuer + R"(","aud":"app","exp":)" + Later(300) + "}"; },
         "nonce"},
        {"discovery named no issuer", "",
         [&](const std::string& ANonce) {
             return R"({"iss":")" + issuer + R"(","aud":"app","exp":)" + Later(300) + R"(,"nonce":")" + ANonce + R"("})";
         },
         "no issuer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mvtest::StubServer stub;
        stub.Queue({200, {}, SmartConfiguration(stub, c.configuredIssuer), "application/json"});
        std::future<std::string> browser;
        std::string nonce;
        mv::SmartLaunchOptions options{.clientId = "app", .scope = "openid fhirUser launch/patient", .timeout = 5s};
        options.openURL = [&](const std::string& AURL) {
            nonce = Param(AURL, "nonce");
            stub.Queue({200, {},
                        R"({"access_token":"tok-1","token_type":"bearer","id_token":")" + IdToken(c.claims(nonce)) +
                            "\"}",
                        "application/json"});
            browser = std::async(std::launch::async, Redirect, Param(AURL, "redirect_uri"),
                                 "code=code-1&state=" + Param(AURL, "state"));
        };
        mv::SmartAppLaunch launch(stub.Base(), options);
        const std::string message = LoginError(launch);
        browser.get();
        EXPECT_GE(nonce.size(), 32u);  // sent, and random
        if (!c.refused) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(launch.FhirUser(), "Practitioner/1");
        } else {
            EXPECT_NE(message.find(c.refused), std::string::npos) << message;
            EXPECT_FALSE(launch.LoggedIn());
            EXPECT_EQ(launch.FhirUser(), "");
        }
    }
}

// Runs a login whose browser first does ABefore (given the redirect URI and
// the state), then comes back with a code; the login's error, "" when it
// succeeded.
std::string LoginAfter(const std::function<std::string(const std::string&, const std::string&)>& ABefore,
                       std::string& ASeen) {
    mvtest::StubServer stub;
    stub.Queue({200, {}, SmartConfiguration(stub, ""), "application/json"});
    stub.Queue({200, {}, R"({"access_token":"tok-1","token_type":"bearer"})", "application/json"});
    std::future<std::string> browser;
    mv::SmartLaunchOptions options{.clientId = "app", .scope = "launch/patient", .timeout = 5s};
    options.openURL = [&](const std::string& AURL) {
        browser = std::async(std::launch::async, [&ABefore, AURL] {
            const std::string redirectURI = Param(AURL, "redirect_uri"), state = Param(AURL, "state");
            std::string seen = ABefore(redirectURI, state);
            return seen + "\n" + Redirect(redirectURI, "code=code-1&state=" + state);
        });
    };
    mv::SmartAppLaunch launch(stub.Base(), options);
    const std::string message = LoginError(launch);
    ASeen = browser.get();
    return message;
}

// Connections held open without a request (a browser's speculative ones,
// or another program's) neither delay nor block the login: they are
// served beside the browser's and closed when their time is up.
TEST(SmartStubLaunch, IdleConnectionsDoNotHoldUpTheLogin) {
    std::vector<int> idle;
    std::string seen;
    const std::string error = LoginAfter(
        [&](const std::string& ARedirectURI, const std::string&) {
            for (int i = 0; i < 8; ++i) idle.push_back(Connect(PortOf(ARedirectURI.substr(0, ARedirectURI.size() - 1))));
            return std::string();
        },
        seen);
    EXPECT_EQ(error, "");
    EXPECT_NE(seen.find("200 OK"), std::string::npos) << seen;
    for (int fd : idle) {
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
    }
}

// A request head past 16 KiB is refused (431), not read cut short.
TEST(SmartStubLaunch, AnOverlongRequestHeadIsRefused) {
    std::string seen;
    const std::string error = LoginAfter(
        [](const std::string& ARedirectURI, const std::string& AState) {
            return SendToListener(ARedirectURI, "GET /?state=" + AState + "&x=" + std::string(17000, 'a') +
                                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        },
        seen);
    EXPECT_EQ(seen.rfind("HTTP/1.1 431 ", 0), 0u) << seen.substr(0, 100);
    EXPECT_EQ(error, "");  // the browser's own answer then ends the login
    EXPECT_NE(seen.find("200 OK"), std::string::npos) << seen.substr(0, 300);
}

// A refresh that fails on the network while the token in hand is still
// valid leaves that token in use; once it has expired the failure is the
// caller's.
TEST(SmartStubLaunch, AValidTokenServesWhileTheRefreshCannotReachTheServer) {
    mvtest::StubServer stub;
    stub.Queue({200, {},
                R"({"authorization_endpoint":"http://127.0.0.1:9/authorize","token_endpoint":")" + stub.Base() +
                    R"(token"})",
                "application/json"});
    stub.Queue({200, {}, R"({"access_token":"tok-1","token_type":"bearer","expires_in":2})", "application/json"});
    // From then on the token endpoint does not answer in time.
    stub.Queue({200, {}, R"({"access_token":"tok-2","token_type":"bearer"})", "application/json", 1000ms});
    stub.Queue({200, {}, R"({"access_token":"tok-3","token_type":"bearer"})", "application/json", 1000ms});
    mv::SmartAppLaunch launch(stub.Base(), {.clientId = "app"}, [](mv::TMVHttp& AHttp) { AHttp.set_TimeoutMs(200); });
    const auto start = std::chrono::steady_clock::now();
    launch.Resume("refresh-1");
    const auto resumed = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(start + 1600ms);  // within the renewal margin (0.5 s), not expired
    EXPECT_EQ(launch.AccessToken(), "tok-1");
    // (The token's lifetime counts from its request, between start and
    // resumed: on a machine too slow to place the call in the margin, no
    // refresh was tried.)
    if (resumed - start < 100ms) {
        EXPECT_EQ(stub.Count(), 3u);  // discovery, the refresh that resumed, the failed one
    }
    std::this_thread::sleep_until(resumed + 2100ms);
    EXPECT_THROW(launch.AccessToken(), mv::EMVError);
}

// The authorization server's refusal, from the browser's redirect, is
// shown printable.
TEST(SmartStubLaunch, ARefusalFromTheBrowserIsShownPrintable) {
    mvtest::StubServer stub;
    stub.Queue({200, {}, SmartConfiguration(stub, ""), "application/json"});
    std::future<std::string> browser;
    mv::SmartLaunchOptions options{.clientId = "app", .scope = "launch/patient", .timeout = 5s};
    options.openURL = [&](const std::string& AURL) {
        browser = std::async(std::launch::async, Redirect, Param(AURL, "redirect_uri"),
                             "error=access_denied%0d%0afhirUser:%20x&error_description=%1b%5b2Kno%0a&state=" +
                                 Param(AURL, "state"));
    };
    mv::SmartAppLaunch launch(stub.Base(), options);
    std::string message;
    try {
        launch.Login();
    } catch (const mv::SmartAuthError& e) {
        message = e.what();
        EXPECT_EQ(e.Error(), "access_denied\\r\\nfhirUser: x");
    }
    browser.get();
    EXPECT_NE(message.find("access_denied"), std::string::npos) << message;
    EXPECT_EQ(message.find_first_of("\r\n\x1b"), std::string::npos) << message;
}

// Answers of a login are bounded: a token answer or a SMART configuration
// past 64 KiB is refused, and so is an access token too long for a header.
TEST(SmartStub, LoginAnswersAreBoundedInSize) {
    const std::string huge(100 * 1024, 'x');
    {
        mvtest::StubServer stub;
        stub.Queue({200, {}, R"({"access_token":")" + huge + R"(","token_type":"bearer"})", "application/json"});
        mv::TMVHttp http;
        const std::string message =
            Message([&] { mv::RequestToken(http, stub.Base() + "token", {{"grant_type", "client_credentials"}}, "", "me"); });
        EXPECT_NE(message.find("more than 65536 bytes"), std::string::npos) << message;
        EXPECT_EQ(http.MaxResponseSize(), std::size_t{256} * 1024 * 1024);  // the connection's own bound is back
    }
    {
        mvtest::StubServer stub;
        stub.Queue({200, {}, R"({"access_token":")" + std::string(40000, 'a') + R"(","token_type":"bearer"})",
                    "application/json"});
        mv::TMVHttp http;
        const std::string message =
            Message([&] { mv::RequestToken(http, stub.Base() + "token", {{"grant_type", "client_credentials"}}, "", "me"); });
        EXPECT_NE(message.find("access_token of 40000 bytes"), std::string::npos) << message;
    }
    {
        mvtest::StubServer stub;
        stub.Queue({200, {}, R"({"token_endpoint":"https://a.example.org/t","x":")" + huge + "\"}", "application/json"});
        mv::TMVHttp http;
        const std::string message = Message([&] { mv::DiscoverSmart(stub.Base(), http); });
        EXPECT_NE(message.find("more than 65536 bytes"), std::string::npos) << message;
    }
}

// What a token endpoint echoes is shown printable and without any piece of
// the secrets sent.
TEST(SmartStub, AnEchoedPieceOfTheAssertionIsMasked) {
    const std::string assertion = "eyJhbGciOiJSUzM4NCJ9.eyJpc3MiOiJjbGllbnQtNyIsImp0aSI6IjEyMyJ9.c2lnbmF0dXJlLXRleHQ";
    mvtest::StubServer stub;
    stub.Queue({400, {},
                R"({"error":"invalid_client","error_description":"bad header )" + assertion.substr(0, 20) +
                    R"( at \u001b[31m\r\nfhirUser: evil )" + assertion.substr(30, 24) + R"("})",
                "application/json"});
    mv::TMVHttp http;
    std::string message, description;
    try {
        mv::RequestToken(http, stub.Base() + "token",
                         {{"grant_type", "client_credentials"}, {"client_assertion", assertion}}, "", "me");
    } catch (const mv::SmartAuthError& e) {
        message = e.what();
        description = e.Description();
    }
    EXPECT_NE(message.find("invalid_client"), std::string::npos) << message;
    EXPECT_EQ(message.find(assertion.substr(0, 16)), std::string::npos) << message;
    EXPECT_EQ(message.find(assertion.substr(30, 16)), std::string::npos) << message;
    EXPECT_EQ(message.find_first_of("\r\n\x1b"), std::string::npos) << message;
    EXPECT_NE(description.find("\\x1b[31m\\r\\nfhirUser"), std::string::npos) << description;
}

// A token goes over plain http to loopback only: a FHIR base elsewhere on
// plain http gets no request with it (the stub plays the proxy the request
// would pass through).
TEST(SmartStub, APlainHttpBaseElsewhereGetsNoToken) {
    mvtest::LoadSTU3Definitions();
    const std::string base = "http://10.200.0.1/fhir/";
    {
        mvtest::StubServer proxy;
        proxy.Answer(200, {}, R"({"resourceType":"Patient","id":"1"})");
        mv::TMVHttp http;
        http.set_Proxy(mv::TMVHttp::Origin(proxy.Base()));
        mv::TmvFHIRClient client;
        client.set_URL(base);
        client.set_IndyHttp(&http);
        client.set_BearerToken("tok-1");
        EXPECT_THROW(client.ReadResource("Patient", "1"), mv::EMVInsecureTokenURL);
        EXPECT_EQ(proxy.Count(), 0u);
        // Without a token the request goes (through the proxy).
        client.set_BearerToken("");
        client.ReadResource("Patient", "1");
        ASSERT_EQ(proxy.Count(), 1u);
        EXPECT_EQ(proxy.Last().Header("Authorization"), "");
    }
    {
        mvtest::StubServer proxy;
        proxy.Answer(202, {{"Content-Location", base + "status/1"}});
        mv::BulkExportOptions options;
        options.AccessToken = "tok-1";
        options.ConfigureHttp = [&](mv::TMVHttp& AHttp) { AHttp.set_Proxy(mv::TMVHttp::Origin(proxy.Base())); };
        mv::BulkExportClient exporter(base, options);
        EXPECT_THROW(exporter.KickOff({}), mv::EMVInsecureTokenURL);
        EXPECT_EQ(proxy.Count(), 0u);
    }
}

}  // namespace
