// SMART on FHIR logins: the server's OAuth endpoints discovered, the token
// endpoint's answers read, and SmartBackendAuth, the backend services login
// (client_credentials with a signed client assertion, RS384 or ES384). The
// app launch for native apps is SmartAppLaunch (mvFhirSmartLaunch.h).
//
//   mv::FhirClient client("https://ehr.example.org/r4/",
//                         {.smart = {.clientId = "my-service", .keyFile = "key.pem", .scope = "system/*.rs"}});
//
// Secrets (access and refresh tokens, assertions, codes, verifiers) stay in
// memory, never appear in a message, and go only to the token endpoint or,
// as the bearer token, to the FHIR base's origin. The base and the
// endpoints must be https, or http on a loopback address (IsTokenSafeURL).
// Answers are bounded (64 KiB; a CapabilityStatement 16 MiB), and text the
// server sent is shown printable (PrintablePeerText).
//
// Thread safety: SmartConfiguration and SmartToken are plain values.
// SmartBackendAuth is a token source any number of threads may call at once:
// one of them renews while the others wait for its token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mvfhir/mvFhirJose.h"
#include "mvfhir/mvFhirTokenSource.h"
#include "mvfhir/mvHttp.h"

namespace mv {

// A login that failed: discovery found no endpoints, the server refused the
// request (Error() is its OAuth error code, "invalid_client", and
// Description() its error_description), or its answer was not a token.
// No secret is ever part of the message.
class SmartAuthError : public EMVError {
public:
    SmartAuthError(const std::string& AMessage, int AStatus = 0, std::string AError = "", std::string ADescription = "")
        : EMVError(AMessage), FStatus(AStatus), FError(std::move(AError)), FDescription(std::move(ADescription)) {}
    int Status() const { return FStatus; }
    const std::string& Error() const { return FError; }
    const std::string& Description() const { return FDescription; }

private:
    int FStatus;
    std::string FError;
    std::string FDescription;
};

// What a server says of its OAuth endpoints and abilities.
struct SmartConfiguration {
    std::string TokenEndpoint;
    std::string AuthorizationEndpoint;  // "" when the server offers none
    std::string Issuer;
    std::string JwksURI;
    std::vector<std::string> GrantTypes;  // the lists are empty when not given
    std::vector<std::string> CodeChallengeMethods;
    std::vector<std::string> TokenEndpointAuthMethods;
    std::vector<std::string> SigningAlgorithms;
    std::vector<std::string> Scopes;
    std::vector<std::string> Capabilities;
    // Where it was found: ".well-known/smart-configuration" or "CapabilityStatement".
    std::string Source;
};

// [base].well-known/smart-configuration (at most 64 KiB), else the OAuth
// URIs extension of the CapabilityStatement's rest.security ([base]metadata,
// at most 16 MiB). SmartAuthError when neither names a token endpoint, when
// the configuration is not JSON or longer than its bound, and when an
// endpoint is neither https nor http on a loopback address.
SmartConfiguration DiscoverSmart(const std::string& ABaseURL, TMVHttp& AHttp);

// A token endpoint's answer.
struct SmartToken {
    std::string AccessToken;  // a secret
    std::string RefreshToken;  // a secret; "" when none was issued
    std::string IdToken;       // "" when none was issued
    std::string Scope;         // the granted scopes (the requested ones when the answer names none)
    // When the access token expires; time_point::max() when the answer
    // gave no expires_in. Lifetime is that expires_in.
    std::chrono::steady_clock::time_point ExpiresAt = std::chrono::steady_clock::time_point::max();
    std::chrono::seconds Lifetime{0};
    // The launch context: "patient" and "encounter" of the token answer,
    // and "fhirUser" from the id_token's claims.
    std::string Patient;
    std::string Encounter;
    std::string FhirUser;
    // The id_token's claims as JSON text ("" without one). The token came
    // straight from the token endpoint over a checked connection (OpenID
    // Connect Core, 3.1.3.7); its signature is not checked here, but its
    // "aud" must name the client and its "exp" lie ahead.
    std::string IdTokenClaims;
};

// The longest a client assertion is valid: SMART allows five minutes; four
// leave room for clocks that disagree.
inline constexpr std::chrono::seconds kAssertionLifetime{240};

// A signed client assertion for the token endpoint: iss = sub = AClientId,
// aud = ATokenEndpoint, exp kAssertionLifetime ahead, a random jti, the
// key's kid in the header.
std::string MakeClientAssertion(const SigningKey& AKey, const std::string& AClientId,
                                const std::string& ATokenEndpoint);

// AText as application/x-www-form-urlencoded (RFC 3986 unreserved kept,
// everything else %XX).
std::string FormEncode(std::string_view AText);

// POSTs the form (name, value pairs) to the token endpoint and reads the
// token it answers (at most 64 KiB; an access token of at most 32 KiB).
// ARequestedScope stands for the granted scope when the answer names none;
// an id_token must name AClientId as its audience and AIssuer (the issuer
// discovery gave; without one an id_token is refused) as its iss, and
// carry ANonce when one was sent. SmartAuthError on an error answer (with
// the server's error and description, printable, secrets masked) or an
// answer that holds no usable bearer token.
SmartToken RequestToken(TMVHttp& AHttp, const std::string& ATokenEndpoint,
                        const std::vector<std::pair<std::string, std::string>>& AForm,
                        const std::string& ARequestedScope, const std::string& AClientId,
                        const std::string& AIssuer = {}, const std::string& ANonce = {});

// Whether a token should be renewed now: within min(30 s, a quarter of its
// lifetime) of expiring.
bool ExpiresSoon(const SmartToken& AToken, std::chrono::steady_clock::time_point ANow);

// IsTokenSafeURL (https, or http on 127.0.0.0/8, ::1 or localhost);
// SmartAuthError naming AWhat otherwise.
void CheckEndpointURL(const std::string& AURL, const std::string& AWhat);

struct SmartBackendOptions {
    std::string clientId;
    // A PEM private key or a JWK Set holding one (RSA for RS384, EC P-384
    // for ES384).
    std::string keyFile{};
    std::string scope = "system/*.rs";
    // The key's id in the assertion's header: "" takes the JWK's "kid", else
    // the key's RFC 7638 thumbprint (what `mvfhir keygen` registers).
    std::string kid{};
    // "" discovers it from the FHIR base.
    std::string tokenEndpoint{};
};

// The backend services login: one token request when a token is first
// needed, kept and renewed shortly before it expires, and once more after a
// 401 with a fresh token.
class SmartBackendAuth : public TMVTokenSource {
public:
    // Reads the key now (EMVJoseError when it cannot be used). AConfigureHttp
    // sets up the connection to the server and the token endpoint (CA file,
    // time-outs).
    SmartBackendAuth(std::string ABaseURL, SmartBackendOptions AOptions,
                     std::function<void(TMVHttp&)> AConfigureHttp = {});
    SmartBackendAuth(std::string ABaseURL, SmartBackendOptions AOptions, SigningKey AKey,
                     std::function<void(TMVHttp&)> AConfigureHttp = {});

    std::string AccessToken() override;
    std::string RenewAccessToken(const std::string& ARefused) override;

    // The scopes granted by the last token answer ("" before the first).
    std::string GrantedScope() const;
    // How many token requests were made.
    int TokenRequests() const;
    const std::string& ClientId() const { return FOptions.clientId; }
    const std::string& Kid() const { return FKey.Kid(); }

private:
    // Requests a token; FMutex held.
    void Login();

    std::string FBaseURL;
    SmartBackendOptions FOptions;
    SigningKey FKey;
    mutable std::mutex FMutex;
    std::unique_ptr<TMVHttp> FHttp;
    std::string FTokenEndpoint;
    SmartToken FToken;
    int FTokenRequests = 0;
};

}  // namespace mv
