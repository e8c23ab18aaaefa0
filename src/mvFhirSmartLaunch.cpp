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

// Logs a user in through the browser and keeps the resulting token fresh. Login opens a loopback
// listener, sends the user to the authorization endpoint, waits for the redirect and exchanges its
// code for a token; Resume starts from a stored refresh token instead. Both end in Keep, which
// merges the answer into FToken, and AccessToken and RenewAccessToken come back to it through
// Refresh. FMutex guards the token state; Refresh and Keep expect it held, while Announce runs
// after its release so that the callback may use the object.
extern char** environ;

namespace mv {

namespace {

using TForm = std::vector<std::pair<std::string, std::string>>;

// A secret's text, wiped when it goes out of scope, on every path.
struct TSecret {
    std::string Text;
    ~TSecret() { OPENSSL_cleanse(Text.data(), Text.size()); }
};

// A token request's form, its values wiped likewise. Built in place, in
// room made beforehand: neither a temporary list nor a reallocation leaves
// a copy of a value behind.
struct TSecretForm {
    TForm Form;
    // Eight entries cover the longest form built here: four from Login and two from Authenticate.
    // A form that grows past eight needs more room, or a reallocation would move the values.
    TSecretForm() { Form.reserve(8); }
    ~TSecretForm() {
        // Only the values are wiped; the names are fixed and not secret.
        for (auto& entry : Form) OPENSSL_cleanse(entry.second.data(), entry.second.size());
    }
    void Add(const char* AName, const std::string& AValue) { Form.emplace_back(AName, AValue); }
};

// Whether a scope list holds "openid".
bool AsksForOpenId(const std::string& AScope) {
    std::size_t start = 0;
    while (start <= AScope.size()) {
        // Compares whole words: in "launch openid" the first runs from 0 to 6 and the second from
        // 7 to 13, which matches, while "openidx" does not. For the last word find gives npos, so
        // min takes the size and the next start lies past the end of the loop.
        const std::size_t end = std::min(AScope.find(' ', start), AScope.size());
        if (AScope.compare(start, end - start, "openid") == 0) return true;
        start = end + 1;
    }
    return false;
}

void ShowAuthorizationURL(const std::string& AURL) {
    // Printed before the browser is tried, so the user can open the address by hand when none can
    // be started; the result of the next call is therefore ignored.
    std::cerr << "Open this address in a browser to log in:\n  " << AURL << std::endl;
    OpenInSystemBrowser(AURL);
}

}  // namespace

// True means that the opener program was started, not that a page was shown. A refused address, a
// missing display or a failed start gives false, not an exception.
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
    // With neither X11 nor Wayland there is no desktop to open a browser on.
    if ((!display || !*display) && (!wayland || !*wayland)) return false;
#endif
    std::string url = AURL;
    // The address is passed as an argument of its own and no shell is involved, so the & and ? in
    // it have no special meaning. argv wants writable text, hence the copy in url.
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
    : FOptions(std::move(AOptions)), FConfigureHttp(std::move(AConfigureHttp)) {
    // The base as given is the audience, without user information (a
    // password goes neither to the browser nor to the authorization
    // server); requests go below the base.
    FAudience = TMVHttp::URLWithoutUserInfo(ABaseURL);
    // Discovery appends its paths to this one, so it needs the slash; FAudience stays without an
    // added one, as the server may compare it with its own base.
    FBaseURL = ABaseURL.empty() || ABaseURL.back() != '/' ? ABaseURL + '/' : ABaseURL;
    if (FOptions.clientId.empty()) throw EMVError("a SMART app launch needs a client id");
    // With a key the client signs assertions; without one FKey stays empty and Authenticate sends
    // only the client id.
    if (!FOptions.keyFile.empty()) FKey = SigningKey::FromFile(FOptions.keyFile, FOptions.kid);
    // Used by Refresh alone, which runs under FMutex, so no two threads share it. Login and
    // Resume's discovery work without the lock and therefore make connections of their own.
    FHttp = NewHttp();
}

SmartAppLaunch::~SmartAppLaunch() = default;

// The caller's settings are applied to each new connection, so the configure function may run
// several times and outside the lock.
std::unique_ptr<TMVHttp> SmartAppLaunch::NewHttp() const {
    auto http = std::make_unique<TMVHttp>();
    if (FConfigureHttp) FConfigureHttp(*http);
    return http;
}

// Appends one or two entries to the caller's form. ATokenEndpoint becomes the assertion's
// audience, so it must be the address the form is then posted to.
void SmartAppLaunch::Authenticate(TForm& AForm, const std::string& ATokenEndpoint) const {
    if (!FKey) {
        AForm.emplace_back("client_id", FOptions.clientId);
        return;
    }
    AForm.emplace_back("client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    AForm.emplace_back("client_assertion", MakeClientAssertion(*FKey, FOptions.clientId, ATokenEndpoint));
}

// Makes AToken the current token; the caller holds FMutex. Returns the refresh token if it is a
// new one, to be passed to Announce after unlocking, else "". With R1 in hand, an answer without a
// refresh token keeps R1 and returns ""; one with R2 stores and returns R2.
std::string SmartAppLaunch::Keep(SmartToken AToken) {
    // A refresh answer may leave out what the login's answer named.
    std::string announced;
    if (AToken.RefreshToken.empty()) AToken.RefreshToken = FToken.RefreshToken;
    else if (AToken.RefreshToken != FToken.RefreshToken) announced = AToken.RefreshToken;
    for (auto member : {&SmartToken::Patient, &SmartToken::Encounter, &SmartToken::FhirUser, &SmartToken::IdToken,
                        &SmartToken::IdTokenClaims})
        if ((AToken.*member).empty()) AToken.*member = FToken.*member;
    FToken = std::move(AToken);
    return announced;
}

// Call it without FMutex: a callback that asks this object for anything would otherwise block on
// its own thread.
void SmartAppLaunch::Announce(const std::string& ARefreshToken) const {
    if (!ARefreshToken.empty() && FOptions.onRefreshToken) FOptions.onRefreshToken(ARefreshToken);
}

// AWithBrowser is true for Login only; Resume needs no authorization endpoint and no PKCE, so
// those tests are left out and it passes a null AAuthorizationEndpoint.
std::string SmartAppLaunch::TokenEndpointOf(TMVHttp& AHttp, bool AWithBrowser, std::string* AAuthorizationEndpoint,
                                            std::string& AIssuer) const {
    // The token is for the FHIR base: one it may not go to gets none.
    CheckEndpointURL(FBaseURL, "FHIR server");
    const SmartConfiguration configuration = DiscoverSmart(FBaseURL, AHttp);
    AIssuer = configuration.Issuer;
    const std::string where = "the server at " + TMVHttp::MaskedURL(FBaseURL);
    if (AWithBrowser && configuration.AuthorizationEndpoint.empty())
        throw SmartAuthError(where + " offers no app launch (no authorization endpoint)");
    // A server that publishes no list of methods is let through; only a list without S256 is
    // refused.
    if (AWithBrowser && !configuration.CodeChallengeMethods.empty() &&
        std::find(configuration.CodeChallengeMethods.begin(), configuration.CodeChallengeMethods.end(), "S256") ==
            configuration.CodeChallengeMethods.end())
        throw SmartAuthError(where + " does not offer PKCE with S256");
    if (AAuthorizationEndpoint) *AAuthorizationEndpoint = configuration.AuthorizationEndpoint;
    return configuration.TokenEndpoint;
}

void SmartAppLaunch::Login() {
    // Without the lock: the user may take minutes, and the callbacks may
    // call this object. Only the result is stored under it.
    auto http = NewHttp();
    std::string authorizationEndpoint, issuer;
    const std::string tokenEndpoint = TokenEndpointOf(*http, true, &authorizationEndpoint, issuer);

    // The listener is opened before the browser, since its redirect URI goes into the request and
    // the answer may come at once.
    TLoopbackListener listener(FOptions.redirectPort);
    const std::string redirectURI = listener.RedirectURI();
    // Sent with the request and handed to WaitForRedirect, to tell this login's redirect from any
    // other.
    const std::string state = RandomToken(24);
    // The verifier stays here until the code exchange; the browser sees only the challenge derived
    // from it, so a code picked up on the way cannot be redeemed without it.
    TSecret verifier{RandomToken(48)};
    // An OpenID Connect login binds its id_token to this request.
    const std::string nonce = AsksForOpenId(FOptions.scope) ? RandomToken(24) : std::string();
    std::string url = authorizationEndpoint;
    // An endpoint may already carry a query: "authorize?x=1" continues with '&', plain "authorize"
    // with '?'.
    url += url.find('?') == std::string::npos ? '?' : '&';
    TForm query = {{"response_type", "code"},      {"client_id", FOptions.clientId},
                   {"redirect_uri", redirectURI},  {"scope", FOptions.scope},
                   {"state", state},               {"aud", FAudience},
                   {"code_challenge", PkceChallenge(verifier.Text)}, {"code_challenge_method", "S256"}};
    if (!nonce.empty()) query.emplace_back("nonce", nonce);
    for (std::size_t i = 0; i < query.size(); ++i)
        url += (i ? "&" : "") + FormEncode(query[i].first) + "=" + FormEncode(query[i].second);
    (FOptions.openURL ? FOptions.openURL : ShowAuthorizationURL)(url);

    // The deadline is taken after the opener has returned, so time spent in openURL does not
    // shorten the user's.
    TWipedParameters redirect{listener.WaitForRedirect(state, std::chrono::steady_clock::now() + FOptions.timeout)};
    auto& answer = redirect.Map;
    if (answer.count("error")) {
        // The description comes from outside and might repeat the code, so the code is given as a
        // secret to mask. A missing parameter reads as "" through the map's [].
        const std::vector<std::string> secrets = {answer["code"]};
        const std::string error = PrintablePeerText(answer["error"].substr(0, 100), secrets);
        const std::string description = PrintablePeerText(answer["error_description"].substr(0, 300), secrets);
        throw SmartAuthError("the authorization server refused the login: " + error +
                                 (description.empty() ? "" : ": " + description),
                             0, error, description);
    }
    TSecret code{answer["code"]};
    if (code.Text.empty()) throw SmartAuthError("the authorization answer holds no code");
    TSecretForm form;
    form.Add("grant_type", "authorization_code");
    form.Add("code", code.Text);
    // OAuth wants the same redirect URI here as in the authorization request.
    form.Add("redirect_uri", redirectURI);
    form.Add("code_verifier", verifier.Text);
    Authenticate(form.Form, tokenEndpoint);
    // Still without the lock. If it throws, no member has been touched and an earlier login stays
    // usable.
    SmartToken token = RequestToken(*http, tokenEndpoint, form.Form, FOptions.scope, FOptions.clientId, issuer, nonce);
    std::string announced;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // Endpoint, issuer and token change under one lock, so a refresh in another thread cannot
        // send one login's refresh token to another's endpoint.
        FTokenEndpoint = tokenEndpoint;
        FIssuer = issuer;
        FRedirectURI = redirectURI;
        // Emptied first, or Keep would fill gaps in the new answer with the former login's
        // patient, user or refresh token.
        FToken = SmartToken();
        announced = Keep(std::move(token));
    }
    Announce(announced);
}

void SmartAppLaunch::Resume(const std::string& ARefreshToken) {
    if (ARefreshToken.empty()) throw EMVError("a SMART app launch resumes with a refresh token, not an empty one");
    auto http = NewHttp();
    std::string issuer;
    const std::string tokenEndpoint = TokenEndpointOf(*http, false, nullptr, issuer);
    std::string announced;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FTokenEndpoint = tokenEndpoint;
        FIssuer = issuer;
        // The former login is dropped before the refresh; if that fails, no access token is left
        // and LoggedIn() is false.
        FToken = SmartToken();
        FToken.RefreshToken = ARefreshToken;
        // Refresh passes this on as the requested scope, to be used when the answer names none.
        FToken.Scope = FOptions.scope;
        announced = Refresh();
    }
    Announce(announced);
}

// Tells only that an access token is held; it may have expired meanwhile.
bool SmartAppLaunch::LoggedIn() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return !FToken.AccessToken.empty();
}

// The caller holds FMutex and calls Announce with the result after releasing it. On failure the
// exception is passed on and the access token in hand is left as it was.
std::string SmartAppLaunch::Refresh() {
    TSecretForm form;
    form.Add("grant_type", "refresh_token");
    form.Add("refresh_token", FToken.RefreshToken);
    Authenticate(form.Form, FTokenEndpoint);
    try {
        return Keep(RequestToken(*FHttp, FTokenEndpoint, form.Form, FToken.Scope, FOptions.clientId, FIssuer));
    } catch (const SmartAuthError& e) {
        // A refresh token the server no longer takes is not tried again.
        if (e.Error() == "invalid_grant") FToken.RefreshToken.clear();
        throw;
    }
}

std::string SmartAppLaunch::AccessToken() {
    std::string token, announced;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        if (FToken.AccessToken.empty()) throw EMVError("the SMART app launch has not logged in: call Login() first");
        const auto now = std::chrono::steady_clock::now();
        // Without a refresh token nothing can be renewed without the user, so the token is
        // returned as it is, even past its end.
        if (ExpiresSoon(FToken, now) && !FToken.RefreshToken.empty()) {
            try {
                announced = Refresh();
            } catch (const EMVError&) {
                // The token in hand serves until it ends, whether the server
                // refused the refresh or could not be reached; then the
                // failure is the caller's.
                if (now >= FToken.ExpiresAt) throw;
            }
        }
        token = FToken.AccessToken;
    }
    Announce(announced);
    return token;
}

std::string SmartAppLaunch::RenewAccessToken(const std::string& ARefused) {
    std::string token, announced;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // Another thread has renewed it already, so no second refresh is spent.
        if (FToken.AccessToken != ARefused) return FToken.AccessToken;
        // "" tells the caller that no renewal is possible; a refresh that fails throws instead.
        if (FToken.RefreshToken.empty()) return {};
        announced = Refresh();
        token = FToken.AccessToken;
    }
    Announce(announced);
    return token;
}

// This and the getters below return copies made under the lock, as a login in another thread may
// replace the token at any time.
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
// That of the last completed login; it is stored only after the code exchange, and Resume leaves
// it alone.
std::string SmartAppLaunch::RedirectURI() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FRedirectURI;
}

}  // namespace mv
