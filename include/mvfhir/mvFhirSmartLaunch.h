// SmartAppLaunch: the SMART standalone launch for native and desktop apps:
// the authorization code grant with PKCE (S256) and a checked state, the
// system browser sent to the server's authorization endpoint and brought
// back to a loopback redirect URI (http://127.0.0.1:PORT/, RFC 8252), one
// request awaited for a bounded time; then the code exchanged for tokens,
// and the refresh token used when the access token expires.
//
//   auto login = std::make_shared<mv::SmartAppLaunch>(base, mv::SmartLaunchOptions{.clientId = "my-app"});
//   login->Login();                                  // opens the browser, waits for the user
//   mv::FhirClient client(base, {.tokenSource = login});
//   auto patient = client.Read<mv::r4::TPatient>(login->Patient());
//
// A public client by default; with keyFile, a confidential one that signs a
// client assertion (RS384 or ES384) for each token request. Tokens, codes
// and verifiers never leave memory except towards the token endpoint (and
// the access token towards the FHIR base's origin); a program that keeps
// the refresh token between runs gets it through onRefreshToken.
//
// Thread safety: Login() and Resume() are called by one thread, before the
// token source is shared; afterwards the token source may be called by any
// number of threads at once (one refreshes, the others wait), and the
// context accessors with them. The callbacks run without the object's lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mvfhir/mvFhirSmart.h"

namespace mv {

struct SmartLaunchOptions {
    std::string clientId;
    std::string scope = "openid fhirUser launch/patient patient/*.rs offline_access";
    // A confidential client's key (PEM or JWK Set) and its kid ("" as for
    // SmartBackendOptions); no key file makes a public client.
    std::string keyFile{};
    std::string kid{};
    // The redirect URI's port on 127.0.0.1; 0 takes a free one.
    int redirectPort = 0;
    // How long the user has to log in.
    std::chrono::seconds timeout{300};
    // Shows the authorization URL to the user; it must not wait for the
    // login to end. By default the URL is printed on standard error and
    // opened in the system browser (OpenInSystemBrowser).
    std::function<void(const std::string&)> openURL{};
    // Called with every refresh token issued (after the login and after
    // each refresh that brings a new one), once it is kept, on the thread
    // whose call brought it and without the object's lock (it may call the
    // object); an exception it raises reaches that call. Resume() takes the
    // token back in a later run.
    std::function<void(const std::string&)> onRefreshToken{};
};

// Opens AURL (https, or http on a loopback address) in the desktop's
// browser (xdg-open, or open on macOS), started without a shell; false when
// there is no desktop or it could not be started.
bool OpenInSystemBrowser(const std::string& AURL);

class SmartAppLaunch : public TMVTokenSource {
public:
    // Reads a confidential client's key now (EMVJoseError when it cannot be
    // used). AConfigureHttp sets up the connections (CA file, time-outs).
    SmartAppLaunch(std::string ABaseURL, SmartLaunchOptions AOptions,
                   std::function<void(TMVHttp&)> AConfigureHttp = {});
    ~SmartAppLaunch() override;

    // Discovers the endpoints, sends the user to the authorization endpoint
    // (with a nonce when the scope asks for openid, which the id_token must
    // carry) and exchanges the code. SmartAuthError when the base may not
    // carry a token (IsTokenSafeURL), when the server offers no
    // authorization endpoint or no S256, the user or server refused, the
    // answer's state is not the request's, the time ran out, or the token
    // endpoint refused the code.
    void Login();
    // Logs in again with a refresh token a program kept from an earlier run
    // (onRefreshToken), without the browser: discovery and one refresh.
    // SmartAuthError when the server does not take it.
    void Resume(const std::string& ARefreshToken);
    bool LoggedIn() const;

    // The access token, refreshed first when it is about to expire and a
    // refresh token is at hand (a failed refresh leaves the token in hand
    // while it lasts; a refresh token the server refused as invalid_grant is
    // dropped; a refresh that fails on the network leaves it too); EMVError
    // before Login().
    std::string AccessToken() override;
    // A refreshed token after a 401, or "" without a refresh token.
    std::string RenewAccessToken(const std::string& ARefused) override;

    // What the login granted and the launch context (of the last token answer
    // that named them).
    std::string GrantedScope() const;
    std::string Patient() const;
    std::string Encounter() const;
    std::string FhirUser() const;
    std::string IdTokenClaims() const;
    // The redirect URI of the last Login(); "" before.
    std::string RedirectURI() const;

private:
    std::unique_ptr<TMVHttp> NewHttp() const;
    // The discovered token endpoint (and, AWithBrowser, the authorization
    // endpoint, checked to offer S256).
    // AIssuer gets the issuer discovery named ("" when none).
    std::string TokenEndpointOf(TMVHttp& AHttp, bool AWithBrowser, std::string* AAuthorizationEndpoint,
                                std::string& AIssuer) const;
    // The token request's client authentication, added to AForm.
    void Authenticate(std::vector<std::pair<std::string, std::string>>& AForm, const std::string& ATokenEndpoint) const;
    // Uses the refresh token; FMutex held. Returns a new refresh token to
    // announce ("" when none came).
    std::string Refresh();
    // Stores a token answer; FMutex held. Returns a new refresh token to announce.
    std::string Keep(SmartToken AToken);
    // onRefreshToken, without the lock.
    void Announce(const std::string& ARefreshToken) const;

    std::string FAudience;  // the base URL as given, without user information: the "aud" of the authorization request
    std::string FBaseURL;   // with its trailing slash
    SmartLaunchOptions FOptions;
    std::function<void(TMVHttp&)> FConfigureHttp;
    std::optional<SigningKey> FKey;
    mutable std::mutex FMutex;
    std::unique_ptr<TMVHttp> FHttp;  // refreshes, under FMutex
    std::string FTokenEndpoint;
    std::string FIssuer;  // what discovery named: an id_token's iss
    std::string FRedirectURI;
    SmartToken FToken;
};

}  // namespace mv
