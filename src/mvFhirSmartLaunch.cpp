// The SMART standalone launch for native apps: PKCE, the loopback redirect,
// the code exchange and refreshes.
#include "mvfhir/mvFhirSmartLaunch.h"

#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "mvFhirLoopback.h"

extern char** environ;

namespace mv {

namespace {

using TForm = std::vector<std::pair<std::string, std::string>>;

bool SameSecret(const std::string& A, const std::string& B) {
    return A.size() == B.size() && CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

void ShowAuthorizationURL(const std::string& AURL) {
    std::cerr << "Open this address in a browser to log in:\n  " << AURL << std::endl;
    OpenInSystemBrowser(AURL);
}

}  // namespace

bool OpenInSystemBrowser(const std::string& AURL) {
    try {
        CheckEndpointURL(AURL, "authorization URL");
    } catch (const SmartAuthError&) {
        return false;
    }
#ifdef __APPLE__
    const char* program = "open";
#else
    const char* program = "xdg-open";
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) return false;
#endif
    std::string url = AURL;
    char* arguments[] = {const_cast<char*>(program), url.data(), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, program, nullptr, nullptr, arguments, environ) != 0) return false;
    // The opener may outlive this call (some wait for the browser); reap it aside.
    std::thread([child] {
        int status = 0;
        ::waitpid(child, &status, 0);
    }).detach();
    return true;
}

SmartAppLaunch::SmartAppLaunch(std::string ABaseURL, SmartLaunchOptions AOptions,
                               std::function<void(TMVHttp&)> AConfigureHttp)
    : FBaseURL(std::move(ABaseURL)), FOptions(std::move(AOptions)), FHttp(std::make_unique<TMVHttp>()) {
    if (FBaseURL.empty() || FBaseURL.back() != '/') FBaseURL += '/';
    if (FOptions.clientId.empty()) throw EMVError("a SMART app launch needs a client id");
    if (!FOptions.keyFile.empty()) FKey = SigningKey::FromFile(FOptions.keyFile, FOptions.kid);
    if (AConfigureHttp) AConfigureHttp(*FHttp);
}

SmartAppLaunch::~SmartAppLaunch() = default;

void SmartAppLaunch::Authenticate(TForm& AForm) const {
    if (!FKey) {
        AForm.emplace_back("client_id", FOptions.clientId);
        return;
    }
    AForm.emplace_back("client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    AForm.emplace_back("client_assertion", MakeClientAssertion(*FKey, FOptions.clientId, FTokenEndpoint));
}

void SmartAppLaunch::Keep(SmartToken AToken) {
    // A refresh answer may leave out what the login's answer named.
    if (AToken.RefreshToken.empty()) AToken.RefreshToken = FToken.RefreshToken;
    else if (FOptions.onRefreshToken && AToken.RefreshToken != FToken.RefreshToken)
        FOptions.onRefreshToken(AToken.RefreshToken);
    for (auto member : {&SmartToken::Patient, &SmartToken::Encounter, &SmartToken::FhirUser, &SmartToken::IdToken,
                        &SmartToken::IdTokenClaims})
        if ((AToken.*member).empty()) AToken.*member = FToken.*member;
    FToken = std::move(AToken);
}

void SmartAppLaunch::Login() {
    std::lock_guard<std::mutex> lock(FMutex);
    const SmartConfiguration configuration = DiscoverSmart(FBaseURL, *FHttp);
    const std::string where = "the server at " + TMVHttp::MaskedURL(FBaseURL);
    if (configuration.AuthorizationEndpoint.empty())
        throw SmartAuthError(where + " offers no app launch (no authorization endpoint)");
    if (!configuration.CodeChallengeMethods.empty() &&
        std::find(configuration.CodeChallengeMethods.begin(), configuration.CodeChallengeMethods.end(), "S256") ==
            configuration.CodeChallengeMethods.end())
        throw SmartAuthError(where + " does not offer PKCE with S256");
    FTokenEndpoint = configuration.TokenEndpoint;

    TLoopbackListener listener(FOptions.redirectPort);
    FRedirectURI = listener.RedirectURI();
    const std::string state = RandomToken(24);
    std::string verifier = RandomToken(48);
    std::string url = configuration.AuthorizationEndpoint;
    url += url.find('?') == std::string::npos ? '?' : '&';
    const TForm query = {{"response_type", "code"},      {"client_id", FOptions.clientId},
                         {"redirect_uri", FRedirectURI}, {"scope", FOptions.scope},
                         {"state", state},               {"aud", FBaseURL},
                         {"code_challenge", PkceChallenge(verifier)}, {"code_challenge_method", "S256"}};
    for (std::size_t i = 0; i < query.size(); ++i)
        url += (i ? "&" : "") + FormEncode(query[i].first) + "=" + FormEncode(query[i].second);
    (FOptions.openURL ? FOptions.openURL : ShowAuthorizationURL)(url);

    auto answer = listener.WaitForRedirect(std::chrono::steady_clock::now() + FOptions.timeout);
    if (!SameSecret(answer["state"], state))
        throw SmartAuthError("the authorization answer's state is not the one sent: refused (a forged or stale answer)");
    if (answer.count("error"))
        throw SmartAuthError("the authorization server refused the login: " + answer["error"] +
                                 (answer["error_description"].empty() ? "" : ": " + answer["error_description"]),
                             0, answer["error"], answer["error_description"]);
    if (answer["code"].empty()) throw SmartAuthError("the authorization answer holds no code");
    TForm form = {{"grant_type", "authorization_code"},
                  {"code", answer["code"]},
                  {"redirect_uri", FRedirectURI},
                  {"code_verifier", verifier}};
    Authenticate(form);
    SmartToken token = RequestToken(*FHttp, FTokenEndpoint, form, FOptions.scope, FOptions.clientId);
    OPENSSL_cleanse(verifier.data(), verifier.size());
    FToken = SmartToken();
    Keep(std::move(token));
}

bool SmartAppLaunch::LoggedIn() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return !FToken.AccessToken.empty();
}

bool SmartAppLaunch::Refresh() {
    if (FToken.RefreshToken.empty()) return false;
    TForm form = {{"grant_type", "refresh_token"}, {"refresh_token", FToken.RefreshToken}};
    Authenticate(form);
    Keep(RequestToken(*FHttp, FTokenEndpoint, form, FToken.Scope, FOptions.clientId));
    return true;
}

std::string SmartAppLaunch::AccessToken() {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FToken.AccessToken.empty()) throw EMVError("the SMART app launch has not logged in: call Login() first");
    if (ExpiresSoon(FToken, std::chrono::steady_clock::now())) Refresh();
    return FToken.AccessToken;
}

std::string SmartAppLaunch::RenewAccessToken(const std::string& ARefused) {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FToken.AccessToken != ARefused) return FToken.AccessToken;
    return Refresh() ? FToken.AccessToken : std::string();
}

std::string SmartAppLaunch::GrantedScope() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FToken.Scope;
}
std::string SmartAppLaunch::Patient() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FToken.Patient;
}
std::string SmartAppLaunch::Encounter() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FToken.Encounter;
}
std::string SmartAppLaunch::FhirUser() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FToken.FhirUser;
}
std::string SmartAppLaunch::IdTokenClaims() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FToken.IdTokenClaims;
}
std::string SmartAppLaunch::RedirectURI() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FRedirectURI;
}

}  // namespace mv
