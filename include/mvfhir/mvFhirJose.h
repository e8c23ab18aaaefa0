// Signing keys and compact JSON Web Tokens for OAuth client assertions
// (RS384 and ES384), over OpenSSL 3: keys read from a PEM file or a JWK Set
// file or made anew, their public JWK (Set) to register with a server,
// RFC 7638 thumbprints, base64url, SHA-256 and random tokens for PKCE.
// No cryptography is written here: OpenSSL signs, verifies, hashes and
// draws the random bytes.
//
// Thread safety: a SigningKey's key is immutable; any number of threads may
// sign with one key at once (set_Kid is for before it is shared). The free
// functions are reentrant.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mvfhir/mvUtils.h"

namespace mv {

// A key that cannot be read or used (wrong format, an unsupported kind or
// curve, a file that cannot be read), or a token that is not a JWT.
class EMVJoseError : public EMVError {
public:
    using EMVError::EMVError;
};

// The signature algorithms of SMART client assertions.
enum class JwsAlgorithm { RS384, ES384 };
std::string JwsAlgorithmName(JwsAlgorithm AAlgorithm);
// "RS384" or "ES384" (exactly); EMVJoseError otherwise.
JwsAlgorithm JwsAlgorithmNamed(std::string_view AName);

// base64url without padding (RFC 7515, section 2).
std::string Base64UrlEncode(std::string_view ABytes);
// EMVJoseError for a character outside the alphabet or a length no
// base64url text has; padding is refused too.
std::string Base64UrlDecode(std::string_view AText);
// The SHA-256 digest's 32 bytes.
std::string Sha256(std::string_view ABytes);
// ACount bytes from OpenSSL's random generator, as base64url text (a
// state, a nonce, a jti, a PKCE verifier).
std::string RandomToken(std::size_t ACount = 32);
// The PKCE S256 code challenge of a verifier (RFC 7636, section 4.2).
std::string PkceChallenge(std::string_view AVerifier);

// A private key for RS384 (RSA of at least 2048 bits) or ES384 (EC on
// P-384), with its key id.
class SigningKey {
public:
    // A PEM private key (PKCS#8 or the traditional forms; an encrypted one
    // is refused) or a JWK Set holding a private key ("d"), told apart by
    // the first character that is not blank. From a JWK Set, the key whose
    // "kid" is AKid, else the only private key of a kind this library
    // signs with (which then takes AKid as its kid). Keys whose "use" is not
    // "sig" are passed over; the private members must fit the public ones.
    static SigningKey FromFile(const std::string& APath, const std::string& AKid = "");
    static SigningKey FromPem(std::string_view APem);
    static SigningKey FromJwkSet(std::string_view AJson, const std::string& AKid = "");
    // A new key pair: RSA 2048 for RS384, P-384 for ES384.
    static SigningKey Generate(JwsAlgorithm AAlgorithm);

    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

    JwsAlgorithm Algorithm() const { return FAlgorithm; }
    // The JWK's "kid", else the RFC 7638 thumbprint of the public key.
    const std::string& Kid() const { return FKid; }
    void set_Kid(std::string AKid) { FKid = std::move(AKid); }
    // The RFC 7638 SHA-256 thumbprint of the public key, base64url.
    std::string Thumbprint() const;
    // The public key as a JWK (kty, its members, "kid", "alg", "use":"sig"),
    // and as a JWK Set of that one key: what a server registers.
    std::string PublicJwk() const;
    std::string PublicJwkSet() const;
    // The private key as unencrypted PKCS#8 PEM text: a secret.
    std::string PrivatePem() const;

    // The JWS signature of AInput (for ES384 the 96 bytes r || s that JOSE
    // uses, not DER).
    std::string Sign(std::string_view AInput) const;
    bool Verify(std::string_view AInput, std::string_view ASignature) const;

private:
    struct TKey;
    SigningKey(std::unique_ptr<TKey> AKey, std::string AKid);
    // The required public members in lexical order, shared by the thumbprint and the JWK.
    std::string PublicMembers() const;
    std::unique_ptr<TKey> FKey;
    JwsAlgorithm FAlgorithm = JwsAlgorithm::RS384;
    std::string FKid;
};

// A compact JWS of the claims (a JSON object's text), with the header
// {"alg":..., "kid":..., "typ":"JWT"}.
std::string SignJwt(const SigningKey& AKey, std::string_view AClaimsJson);
// The JSON text of a compact JWT's header or claims, not verified;
// EMVJoseError when the token is not three base64url parts.
std::string JwtHeaderJson(std::string_view AToken);
std::string JwtClaimsJson(std::string_view AToken);

}  // namespace mv
