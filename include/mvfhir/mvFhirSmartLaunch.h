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
// Thread safety: Login() is called by one thread; afterwards the token
// source may be called by any number of threads at once (one refreshes,
// the others wait), and the context accessors with them.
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
    // each refresh that brings a new one).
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
    // and exchanges the code. SmartAuthError when the server offers no
    // authorization endpoint or no S256, the user or server refused, the
    // answer's state is not the request's, the time ran out, or the token
    // endpoint refused the code.
    void Login();
    bool LoggedIn() const;

    // The access token, refreshed first when it is about to expire and a
    // refresh token is at hand; EMVError before Login().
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
    // The token request's client authentication, added to AForm.
    void Authenticate(std::vector<std::pair<std::string, std::string>>& AForm) const;
    // Uses the refresh token; FMutex held. False without one.
    bool Refresh();
    void Keep(SmartToken AToken);

    std::string FBaseURL;
    SmartLaunchOptions FOptions;
    std::optional<SigningKey> FKey;
    mutable std::mutex FMutex;
    std::unique_ptr<TMVHttp> FHttp;
    std::string FTokenEndpoint;
    std::string FRedirectURI;
    SmartToken FToken;
};

}  // namespace mv
