// SMART logins against the test server's authorization server (tests/server:
// Nimbus JOSE+JWT checks the assertions) and its R4 endpoints that take only
// its bearer tokens: backend services with both algorithms, assertions it
// refuses, renewal, the one retry after a 401, the app launch with PKCE
// driven like a browser, refresh, and the command line. No token may show
// in anything the client reports. (The small server only: HAPI's JPA
// server has no authorization server.)
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "cli_runner.h"
#include "fhir_server.h"
#include "mvfhir/mvFhirRestClient.h"
#include "mvfhir/mvFhirSmartLaunch.h"
#include "mvfhir/mvFhir_r4.h"

namespace {

using namespace std::chrono_literals;

// http://127.0.0.1:PORT of the server.
std::string Origin() { return mv::TMVHttp::Origin(mvtest::R4ServerURL()); }
std::string SmartBase() { return Origin() + "/smart/"; }
std::string TokenEndpoint() { return Origin() + "/auth/token"; }

std::unique_ptr<mv::TMVObject> Json(const std::string& AText) {
    auto object = std::make_unique<mv::TMVObject>();
    object->set_AsJSON(AText);
    return object;
}

std::string Quoted(const std::string& AText) { return "\"" + AText + "\""; }

// Registers (or replaces) a client; AMembers are more members of its JSON.
void Register(const std::string& AClientId, const std::string& AMembers) {
    mv::TMVHttp http;
    http.set_ContentType("application/json");
    http.Post(Origin() + "/auth/register", "{\"client_id\":" + Quoted(AClientId) + "," + AMembers + "}");
}

// A backend client; ADeadTokens makes the guarded endpoints refuse its every token.
void RegisterBackend(const std::string& AClientId, const mv::SigningKey& AKey, int ALifetime = 300,
                     bool ADeadTokens = false) {
    Register(AClientId, "\"jwks\":" + AKey.PublicJwkSet() + ",\"scope\":\"system/*.rs system/*.cruds\"," +
                            "\"token_lifetime\":" + std::to_string(ALifetime) +
                            ",\"dead_tokens\":" + (ADeadTokens ? "true" : "false"));
}

struct Stats {
    long long tokenRequests, accepted, rejected;
    std::vector<std::string> issued;  // every access and refresh token
};

Stats StatsOf(const std::string& AClientId) {
    mv::TMVHttp http;
    auto json = Json(http.Get(Origin() + "/auth/test/stats?client_id=" + AClientId));
    Stats stats{json->GetInteger("token_requests"), json->GetInteger("fhir_accepted"),
                json->GetInteger("fhir_rejected"), {}};
    if (mv::TMVArray* issued = json->GetArray("issued"))
        for (int i = 0; i < issued->Count(); ++i) stats.issued.push_back(issued->GetItem(i)->AsString());
    return stats;
}

void Revoke(const std::string& AClientId) {
    mv::TMVHttp http;
    http.set_ContentType("application/x-www-form-urlencoded");
    http.Post(Origin() + "/auth/test/revoke", "client_id=" + AClientId);
}

void ExpectNoSecret(const std::string& AText, const std::string& AClientId) {
    for (const std::string& token : StatsOf(AClientId).issued)
        EXPECT_EQ(AText.find(token), std::string::npos) << "a token in: " << AText;
    EXPECT_EQ(AText.find("eyJ"), std::string::npos) << "a JWT in: " << AText;
}

std::string KeyFile(const mv::SigningKey& AKey, const std::string& AName) {
    const auto path = std::filesystem::temp_directory_path() / (AName + std::to_string(::getpid()) + ".pem");
    std::ofstream(path) << AKey.PrivatePem();
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path.string();
}

// A unique client id per test run, so that reruns against one server do not meet.
std::string ClientId(const std::string& AName) {
    return AName + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

class SmartServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(mvtest::R4ServerURL().empty()) << "the test server is not running";
        mvtest::LoadR4Definitions();
    }
};

TEST_F(SmartServer, BackendServicesLogInWithEitherAlgorithmAndOneTokenServesEveryRequest) {
    for (mv::JwsAlgorithm algorithm : {mv::JwsAlgorithm::RS384, mv::JwsAlgorithm::ES384}) {
        const std::string name = mv::JwsAlgorithmName(algorithm);
        SCOPED_TRACE(name);
        mv::SigningKey key = mv::SigningKey::Generate(algorithm);
        const std::string clientId = ClientId("backend-" + name);
        RegisterBackend(clientId, key);
        // The well-known configuration, and the CapabilityStatement where there is none.
        for (const std::string& base : {SmartBase(), Origin() + "/smart-cs/"}) {
            mv::FhirClient client(base, {.release = mv::fverR4,
                                         .smart = {.clientId = clientId, .keyFile = KeyFile(key, "backend"),
                                                   .scope = "system/*.cruds"}});
            mv::r4::TPatient patient;
            patient.name_().Add()->set_family("Smart" + name);
            const auto created = client.Create(patient);
            EXPECT_EQ(client.Read<mv::r4::TPatient>(created.id)->id(), created.id);
            EXPECT_FALSE(client.Search<mv::r4::TPatient>({{"family", "Smart" + name}}).Ids().empty());
            auto* auth = dynamic_cast<mv::SmartBackendAuth*>(client.TokenSource().get());
            ASSERT_TRUE(auth);
            EXPECT_EQ(auth->TokenRequests(), 1);
            EXPECT_EQ(auth->GrantedScope(), "system/*.cruds");
        }
        const Stats stats = StatsOf(clientId);
        EXPECT_EQ(stats.tokenRequests, 2);
        EXPECT_EQ(stats.rejected, 0);
        EXPECT_GE(stats.accepted, 6);
        // What the server saw of the assertion.
        mv::TMVHttp http;
        auto seen = Json(http.Get(Origin() + "/auth/test/last-assertion-claims?client_id=" + clientId));
        auto* header = dynamic_cast<mv::TMVObject*>(seen->GetObject("header"));
        auto* claims = dynamic_cast<mv::TMVObject*>(seen->GetObject("claims"));
        ASSERT_TRUE(header && claims);
        EXPECT_EQ(header->GetString("alg"), name);
        EXPECT_EQ(header->GetString("kid"), key.Kid());
        EXPECT_EQ(claims->GetString("iss"), clientId);
        EXPECT_EQ(claims->GetString("sub"), clientId);
        EXPECT_EQ(claims->GetString("aud"), TokenEndpoint());
        EXPECT_FALSE(claims->GetString("jti").empty());
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        EXPECT_LE(claims->GetInteger("exp"), now + 300);
    }
}

// Assertions the server must refuse, each reported with its error and
// description and without the assertion's text.
TEST_F(SmartServer, BadAssertionsAreRefusedWithTheServersErrorAndNoSecret) {
    mv::SigningKey key = mv::SigningKey::Generate(mv::JwsAlgorithm::ES384);
    const std::string clientId = ClientId("refused");
    RegisterBackend(clientId, key);
    auto signed_ = [&](const mv::SigningKey& AKey, const std::string& AAudience, long long AExpIn,
                       const std::string& AJti) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        return mv::SignJwt(AKey, "{\"iss\":" + Quoted(clientId) + ",\"sub\":" + Quoted(clientId) +
                                     ",\"aud\":" + Quoted(AAudience) + ",\"exp\":" + std::to_string(now + AExpIn) +
                                     ",\"jti\":" + Quoted(AJti) + "}");
    };
    mv::SigningKey unknownKid = mv::SigningKey::FromPem(key.PrivatePem());
    unknownKid.set_Kid("no-such-kid");
    mv::SigningKey wrongKey = mv::SigningKey::Generate(mv::JwsAlgorithm::ES384);
    wrongKey.set_Kid(key.Kid());
    const std::string reused = signed_(key, TokenEndpoint(), 120, mv::RandomToken());
    struct Case {
        const char* what;
        std::string assertion;
        const char* word;  // in the server's description
    } cases[] = {
        {"expired", signed_(key, TokenEndpoint(), -60, mv::RandomToken()), "exp"},
        {"wrong aud", signed_(key, Origin() + "/auth", 120, mv::RandomToken()), "aud"},
        {"unknown kid", signed_(unknownKid, TokenEndpoint(), 120, mv::RandomToken()), "kid"},
        {"wrong key", signed_(wrongKey, TokenEndpoint(), 120, mv::RandomToken()), "signature"},
        {"too far ahead", signed_(key, TokenEndpoint(), 3600, mv::RandomToken()), "exp"},
        {"reused jti", reused, "jti"},
    };
    mv::TMVHttp http;
    auto request = [&](const std::string& AAssertion) {
        return mv::RequestToken(http, TokenEndpoint(),
                                {{"grant_type", "client_credentials"},
                                 {"scope", "system/*.rs"},
                                 {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                                 {"client_assertion", AAssertion}},
                                "system/*.rs", clientId);
    };
    EXPECT_FALSE(request(reused).AccessToken.empty());  // its first use is good
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            request(c.assertion);
            ADD_FAILURE() << "accepted";
        } catch (const mv::SmartAuthError& e) {
            EXPECT_EQ(e.Status(), 401);
            EXPECT_EQ(e.Error(), "invalid_client");
            EXPECT_NE(e.Description().find(c.word), std::string::npos) << e.Description();
            EXPECT_NE(std::string(e.what()).find(e.Description()), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find(c.assertion), std::string::npos);
            ExpectNoSecret(e.what(), clientId);
        }
    }
    // Through the client: the login's refusal is the request's error.
    mv::FhirClient client(SmartBase(), {.release = mv::fverR4,
                                        .smart = {.clientId = clientId, .keyFile = KeyFile(wrongKey, "wrong"),
                                                  .kid = key.Kid()}});
    try {
        client.Search<mv::r4::TPatient>({}).Ids();
        ADD_FAILURE() << "searched";
    } catch (const mv::SmartAuthError& e) {
        EXPECT_EQ(e.Error(), "invalid_client");
        EXPECT_NE(e.Description().find("signature"), std::string::npos) << e.what();
    }
}

TEST_F(SmartServer, AShortLivedTokenIsRenewedBeforeItExpires) {
    mv::SigningKey key = mv::SigningKey::Generate(mv::JwsAlgorithm::RS384);
    const std::string clientId = ClientId("short");
    RegisterBackend(clientId, key, 2);
    auto auth = std::make_shared<mv::SmartBackendAuth>(SmartBase(), mv::SmartBackendOptions{.clientId = clientId},
                                                       std::move(key));
    mv::FhirClient client(SmartBase(), {.release = mv::fverR4, .tokenSource = auth});
    client.Search<mv::r4::TPatient>({{"_count", "1"}}).Ids();
    const std::string first = auth->AccessToken();
    EXPECT_EQ(auth->AccessToken(), first);  // kept while it is good
    EXPECT_EQ(auth->TokenRequests(), 1);
    std::this_thread::sleep_for(1600ms);  // within half a second of its end: renewed
    client.Search<mv::r4::TPatient>({{"_count", "1"}}).Ids();
    EXPECT_EQ(auth->TokenRequests(), 2);
    EXPECT_NE(auth->AccessToken(), first);
    EXPECT_EQ(StatsOf(clientId).rejected, 0);  // never sent an expired token
}

TEST_F(SmartServer, A401IsAnsweredByOneRetryWithAFreshTokenNeverMore) {
    mv::SigningKey key = mv::SigningKey::Generate(mv::JwsAlgorithm::ES384);
    const std::string clientId = ClientId("revoked");
    RegisterBackend(clientId, key);
    mv::FhirClient client(SmartBase(), {.release = mv::fverR4,
                                        .smart = {.clientId = clientId, .keyFile = KeyFile(key, "revoked"),
                                                  .scope = "system/*.cruds"}});
    client.Search<mv::r4::TPatient>({{"_count", "1"}}).Ids();
    Revoke(clientId);
    // A write too: the refused request was not carried out, so it is sent again.
    mv::r4::TPatient patient;
    patient.name_().Add()->set_family("AfterRevoke");
    EXPECT_FALSE(client.Create(patient).id.empty());
    Stats stats = StatsOf(clientId);
    EXPECT_EQ(stats.tokenRequests, 2);
    EXPECT_EQ(stats.rejected, 1);
    // Tokens that are refused however fresh: one retry, then the 401 stands.
    RegisterBackend(clientId, key, 300, true);
    try {
        client.Search<mv::r4::TPatient>({{"_count", "1"}}).Ids();
        ADD_FAILURE() << "searched";
    } catch (const mv::FhirStatusError& e) {
        EXPECT_EQ(e.Status(), 401);
        ExpectNoSecret(e.what(), clientId);
    }
    // (Registering anew reset the counts and forgot the old token: the one
    // fresh token was asked for and refused, and no other.)
    stats = StatsOf(clientId);
    EXPECT_EQ(stats.tokenRequests, 1);
    EXPECT_EQ(stats.rejected, 1);
}

// Plays the browser: asks the authorization endpoint, and follows its
// redirect to the loopback listener (with AEditLocation's change).
std::string FollowLogin(const std::string& AURL, const std::function<std::string(std::string)>& AEditLocation) {
    mv::TMVHttp browser;
    browser.Get(AURL);
    const std::string location = browser.ResponseHeader("Location");
    if (browser.ResponseCode() != 302 || location.empty()) return "no redirect: " + browser.ResponseText();
    try {
        return mv::TMVHttp().Get(AEditLocation ? AEditLocation(location) : location);
    } catch (const mv::EMVError& e) {
        return e.what();
    }
}

TEST_F(SmartServer, AppLaunchWithPkceGivesTheContextAndRefreshes) {
    mv::SigningKey key = mv::SigningKey::Generate(mv::JwsAlgorithm::RS384);
    for (bool confidential : {false, true}) {
        SCOPED_TRACE(confidential ? "confidential" : "public");
        const std::string clientId = ClientId(confidential ? "app-confidential" : "app-public");
        Register(clientId, std::string(confidential ? "\"jwks\":" + key.PublicJwkSet() + "," : "\"public\":true,") +
                               "\"redirect_uris\":[\"http://127.0.0.1/\"],\"token_lifetime\":2,"
                               "\"scope\":\"openid fhirUser launch/patient patient/*.rs offline_access\"");
        std::vector<std::string> refreshTokens;
        std::future<std::string> browser;
        mv::SmartLaunchOptions options{.clientId = clientId, .keyFile = confidential ? KeyFile(key, "app") : "",
                                       .timeout = 30s};
        options.openURL = [&](const std::string& AURL) {
            EXPECT_NE(AURL.find("code_challenge_method=S256"), std::string::npos);
            browser = std::async(std::launch::async, FollowLogin, AURL, nullptr);
        };
        options.onRefreshToken = [&](const std::string& AToken) { refreshTokens.push_back(AToken); };
        auto launch = std::make_shared<mv::SmartAppLaunch>(SmartBase(), options);
        launch->Login();
        EXPECT_NE(browser.get().find("logged in"), std::string::npos);
        EXPECT_EQ(launch->Patient(), "smart-patient-1");
        EXPECT_EQ(launch->FhirUser(), SmartBase() + "Practitioner/practitioner-1");
        EXPECT_NE(launch->IdTokenClaims().find("\"sub\""), std::string::npos);
        EXPECT_NE(launch->GrantedScope().find("patient/*.rs"), std::string::npos);
        ASSERT_EQ(refreshTokens.size(), 1u);

        mv::FhirClient client(SmartBase(), {.release = mv::fverR4, .tokenSource = launch});
        client.Search<mv::r4::TPatient>({{"_count", "1"}}).Ids();
        const std::string first = launch->AccessToken();
        std::this_thread::sleep_for(1600ms);
        client.Search<mv::r4::TPatient>({{"_count", "1"}}).Ids();  // through the refresh token
        EXPECT_NE(launch->AccessToken(), first);
        const Stats stats = StatsOf(clientId);
        EXPECT_EQ(stats.tokenRequests, 2);  // the code, then the refresh
        EXPECT_EQ(stats.rejected, 0);

        // A later run takes up the kept refresh token, without the browser.
        mv::SmartAppLaunch resumed(SmartBase(), {.clientId = clientId, .keyFile = options.keyFile,
                                                 .openURL = [](const std::string&) { ADD_FAILURE() << "a browser"; }});
        resumed.Resume(refreshTokens.back());
        EXPECT_TRUE(resumed.LoggedIn());
        EXPECT_EQ(resumed.Patient(), "smart-patient-1");
        EXPECT_THROW(mv::SmartAppLaunch(SmartBase(), {.clientId = clientId, .keyFile = options.keyFile})
                         .Resume("not-a-refresh-token"),
                     mv::SmartAuthError);
    }
}

// Another program on this machine may send the listener an answer of its
// own: refused (400), and the login goes on to the real one, or, without
// it, fails when its time is up.
TEST_F(SmartServer, AnAnswerWithAnotherStateIsRefused) {
    const std::string clientId = ClientId("app-state");
    Register(clientId, "\"public\":true,\"redirect_uris\":[\"http://127.0.0.1/\"],\"scope\":\"launch/patient patient/*.rs\"");
    auto otherState = [](std::string ALocation) {
        const std::size_t state = ALocation.find("state=");
        return ALocation.replace(state + 6, 1, ALocation[state + 6] == 'A' ? "B" : "A");
    };
    for (bool thenTheRealOne : {true, false}) {
        SCOPED_TRACE(thenTheRealOne ? "then the real answer" : "only the forged one");
        std::future<std::string> browser;
        mv::SmartLaunchOptions options{.clientId = clientId, .scope = "launch/patient patient/*.rs", .timeout = 3s};
        options.openURL = [&](const std::string& AURL) {
            browser = std::async(std::launch::async, [AURL, otherState, thenTheRealOne] {
                std::string seen = FollowLogin(AURL, otherState);
                if (thenTheRealOne) seen += "\n" + FollowLogin(AURL, nullptr);
                return seen;
            });
        };
        mv::SmartAppLaunch launch(SmartBase(), options);
        try {
            launch.Login();
            EXPECT_TRUE(thenTheRealOne) << "logged in with a forged answer";
        } catch (const mv::SmartAuthError& e) {
            EXPECT_FALSE(thenTheRealOne) << e.what();
            EXPECT_NE(std::string(e.what()).find("another state"), std::string::npos) << e.what();
        }
        const std::string seen = browser.get();
        EXPECT_NE(seen.find("400"), std::string::npos) << seen;  // the forged answer
        EXPECT_EQ(launch.LoggedIn(), thenTheRealOne);
        EXPECT_EQ(launch.Patient(), thenTheRealOne ? "smart-patient-1" : "");
    }
}

TEST_F(SmartServer, TheCommandLineMakesKeysLogsInAndPrintsNoToken) {
    const auto folder = std::filesystem::temp_directory_path() / ("mvfhir_smart_cli_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string prefix = (folder / "service").string();
    mvtest::RunResult keygen = mvtest::RunCliOn(SmartBase(), "keygen --alg ES384 --out " + prefix);
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    EXPECT_EQ((std::filesystem::status(prefix + ".pem").permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(keygen.out, mvtest::Slurp(prefix + ".jwks.json"));
    EXPECT_EQ(mvtest::RunCliOn(SmartBase(), "keygen --alg ES384 --out " + prefix).status, 1);  // not over a key

    const std::string clientId = ClientId("cli");
    Register(clientId, "\"jwks\":" + keygen.out + ",\"scope\":\"system/*.rs\"");
    const std::string login = "--fhir-version 4 --smart-client-id " + clientId + " --smart-key " + prefix + ".pem ";
    mvtest::RunResult search = mvtest::RunCliOn(SmartBase(), login + "-v search Patient _count=2 --all");
    EXPECT_EQ(search.status, 0) << search.err;
    EXPECT_NE(search.out.find("\"Bundle\""), std::string::npos);
    mvtest::RunResult refused = mvtest::RunCliOn(SmartBase(), login + "--smart-kid other search Patient");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("invalid_client"), std::string::npos) << refused.err;
    EXPECT_EQ(StatsOf(clientId).tokenRequests, 2);  // one per run
    for (const mvtest::RunResult& run : {keygen, search, refused}) ExpectNoSecret(run.out + run.err, clientId);

    // login: the address on standard error, which this test follows.
    const std::string appId = ClientId("cli-app");
    Register(appId, "\"public\":true,\"redirect_uris\":[\"http://127.0.0.1/\"],"
                    "\"scope\":\"openid fhirUser launch/patient patient/*.rs offline_access\"");
    const std::string command = std::string(MV_CLI_PATH) + " --server " + SmartBase() + " login --no-browser " +
                                "--smart-client-id " + appId + " 2>&1 < /dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string output;
    std::future<std::string> browser;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        output += line;
        const std::string text = line;
        const std::size_t at = text.find("log in at ");
        if (at != std::string::npos && !browser.valid())
            browser = std::async(std::launch::async, FollowLogin, text.substr(at + 10, text.find_last_not_of("\r\n") - at - 9),
                                 nullptr);
    }
    const int status = ::pclose(pipe);
    ASSERT_TRUE(browser.valid()) << output;
    browser.get();
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("patient: smart-patient-1"), std::string::npos) << output;
    EXPECT_NE(output.find("scope: openid fhirUser launch/patient patient/*.rs offline_access"), std::string::npos);
    EXPECT_NE(output.find("fhirUser: " + SmartBase() + "Practitioner/practitioner-1"), std::string::npos);
    ExpectNoSecret(output, appId);
    std::filesystem::remove_all(folder);
}

}  // namespace
