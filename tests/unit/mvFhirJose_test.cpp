// Signing keys and JWTs for client assertions, against published test
// vectors and keys whose thumbprints another implementation computed, and
// the SMART helpers that need no server.
#include "mvfhir/mvFhirJose.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "mvfhir/mvFhirSmart.h"
#include "mvfhir/mvObject.h"

using namespace mv;

namespace {

const std::string kKeys = std::string(MV_FIXTURES_DIR) + "/smart/";

std::string ReadFile(const std::string& APath) {
    std::ifstream file(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::unique_ptr<TMVObject> JsonOf(const std::string& AText) {
    auto object = std::make_unique<TMVObject>();
    object->set_AsJSON(AText);
    return object;
}

TEST(Jose, Base64UrlRoundTripsEveryLengthAndRefusesOtherAlphabets) {
    // RFC 4648 section 10's vectors, in the URL alphabet without padding.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(Base64UrlEncode(bytes), text);
        EXPECT_EQ(Base64UrlDecode(text), bytes);
    }
    // Other alphabets, padding, impossible lengths, and bits past the last byte.
    for (const char* bad : {"Zm9v+g", "Zm9v/g", "Zm8=", "Z", "Zm 9v", "Zh", "Zm9"})
        EXPECT_THROW(Base64UrlDecode(bad), EMVJoseError) << bad;
}

TEST(Jose, PkceChallengeIsTheRfc7636Vector) {
    EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Jose, RandomTokensAreUrlSafeAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string token = RandomToken(32);
        EXPECT_EQ(token.size(), 43u);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 100u);
}

// The fixture keys' thumbprints as Python's cryptography module gave them.
TEST(Jose, KeysFromPemAndJwkSetHaveTheRfc7638Thumbprint) {
    struct Case {
        const char* file;
        JwsAlgorithm algorithm;
        const char* thumbprint;
        const char* jwkKid;
    } cases[] = {{"rsa-key", JwsAlgorithm::RS384, "8MbqKz1bBCyYcC2LMcu05L9Fv2lMVNfo4XTLHP6TkuA", "rsa-fixture"},
                 {"ec-key", JwsAlgorithm::ES384, "2fsjOdBIwohOAtVor0cZURViDoY0FGhuLRSnYqO9Ofc", "ec-fixture"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        SigningKey pem = SigningKey::FromFile(kKeys + c.file + ".pem");
        EXPECT_EQ(pem.Algorithm(), c.algorithm);
        EXPECT_EQ(pem.Thumbprint(), c.thumbprint);
        EXPECT_EQ(pem.Kid(), c.thumbprint);  // a PEM key's kid is its thumbprint
        SigningKey jwk = SigningKey::FromFile(kKeys + c.file + ".jwks.json");
        EXPECT_EQ(jwk.Thumbprint(), c.thumbprint);
        EXPECT_EQ(jwk.Kid(), c.jwkKid);
        EXPECT_EQ(SigningKey::FromFile(kKeys + c.file + ".pem", "chosen").Kid(), "chosen");
        // The same key either way: one verifies what the other signed.
        EXPECT_TRUE(jwk.Verify("payload", pem.Sign("payload")));
    }
}

TEST(Jose, PublicJwkSetHoldsNoPrivateMember) {
    for (JwsAlgorithm algorithm : {JwsAlgorithm::RS384, JwsAlgorithm::ES384}) {
        SigningKey key = SigningKey::Generate(algorithm);
        auto set = JsonOf(key.PublicJwkSet());
        ASSERT_EQ(set->GetArray("keys")->Count(), 1);
        const auto* jwk = dynamic_cast<const TMVObject*>(set->GetArray("keys")->GetItem(0));
        ASSERT_TRUE(jwk);
        EXPECT_EQ(jwk->GetString("alg"), JwsAlgorithmName(algorithm));
        EXPECT_EQ(jwk->GetString("kid"), key.Thumbprint());
        for (const char* secret : {"d", "p", "q", "dp", "dq", "qi"}) EXPECT_FALSE(jwk->Contains(secret)) << secret;
        // The private PEM reads back as the same key.
        EXPECT_EQ(SigningKey::FromPem(key.PrivatePem()).Thumbprint(), key.Thumbprint());
    }
}

TEST(Jose, SignedJwtsVerifyAndAnyChangeBreaksThem) {
    for (const char* file : {"rsa-key.pem", "ec-key.pem"}) {
        SCOPED_TRACE(file);
        SigningKey key = SigningKey::FromFile(kKeys + file);
        const std::string jwt = SignJwt(key, R"({"iss":"me","sub":"me"})");
        auto header = JsonOf(JwtHeaderJson(jwt));
        EXPECT_EQ(header->GetString("alg"), JwsAlgorithmName(key.Algorithm()));
        EXPECT_EQ(header->GetString("kid"), key.Kid());
        EXPECT_EQ(header->GetString("typ"), "JWT");
        EXPECT_EQ(JsonOf(JwtClaimsJson(jwt))->GetString("iss"), "me");
        const std::size_t dot = jwt.rfind('.');
        const std::string input = jwt.substr(0, dot);
        const std::string signature = Base64UrlDecode(jwt.substr(dot + 1));
        // ES384 signatures are JOSE's r || s, not DER.
        if (key.Algorithm() == JwsAlgorithm::ES384) {
            EXPECT_EQ(signature.size(), 96u);
        }
        EXPECT_TRUE(key.Verify(input, signature));
        EXPECT_FALSE(key.Verify(input + "x", signature));
        EXPECT_FALSE(SigningKey::Generate(key.Algorithm()).Verify(input, signature));
    }
    EXPECT_THROW(JwtClaimsJson("only.two"), EMVJoseError);
}

TEST(Jose, UnusableKeysAreRefusedWithoutTheirText) {
    const std::pair<std::string, const char*> refused[] = {
        {kKeys + "encrypted-key.pem", "no unencrypted PEM private key"},
        {kKeys + "p256-key.pem", "P-384"},
        {kKeys + "missing.pem", "missing.pem"},
    };
    for (const auto& [path, expected] : refused) {
        SCOPED_TRACE(path);
        try {
            SigningKey::FromFile(path);
            ADD_FAILURE() << "read";
        } catch (const EMVJoseError& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("PRIVATE KEY-----"), std::string::npos);
        }
    }
    const std::pair<std::string, const char*> sets[] = {
        {R"({"keys":[{"kty":"RSA","n":"AQAB","e":"AQAB"}]})", "no RSA or EC private key"},
        {R"({"keys":[]})", "no RSA or EC private key"},
        {R"({"key":[]})", "no \"keys\" array"},
        {R"({"keys":[{"kty":"oct","k":"c2VjcmV0","d":"x"}]})", "no RSA or EC private key"},
        {"not json", "JWK Set"},
    };
    for (const auto& [text, expected] : sets) {
        SCOPED_TRACE(text);
        try {
            SigningKey::FromJwkSet(text);
            ADD_FAILURE() << "read";
        } catch (const EMVJoseError& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(JwsAlgorithmNamed("RS256"), EMVJoseError);
}

TEST(Jose, AJwkSetKeyMustBeOneKeyAndIsChosenByKid) {
    auto set = [](const std::string& AKeys) { return "{\"keys\":[" + AKeys + "]}"; };
    auto member = [](const std::string& AJwk, const std::string& AName) {
        const std::size_t at = AJwk.find("\"" + AName + "\":\"") + AName.size() + 4;
        return AJwk.substr(at, AJwk.find('"', at) - at);
    };
    const std::string jwk = ReadFile(kKeys + "ec-key.jwks.json");
    const std::string one = jwk.substr(jwk.find('[') + 1, jwk.rfind(']') - jwk.find('[') - 1);
    // The only key takes a kid given for it; among several the kid chooses.
    EXPECT_EQ(SigningKey::FromJwkSet(set(one), "chosen").Kid(), "chosen");
    std::string other = one;
    other.replace(other.find("ec-fixture"), 10, "ec-other-1");
    EXPECT_EQ(SigningKey::FromJwkSet(set(one + "," + other), "ec-other-1").Kid(), "ec-other-1");
    EXPECT_THROW(SigningKey::FromJwkSet(set(one + "," + other)), EMVJoseError);
    EXPECT_THROW(SigningKey::FromJwkSet(set(one + "," + other), "neither"), EMVJoseError);
    // A private part from another key: refused, not signed with under this key's kid.
    std::string mixed = one;
    const std::string d = member(one, "d");
    const std::string otherD = Base64UrlEncode(std::string(47, '\x01') + "\x02");
    mixed.replace(mixed.find(d), d.size(), otherD);
    EXPECT_THROW(SigningKey::FromJwkSet(set(mixed)), EMVJoseError);
    // An encryption key is not a signing key.
    std::string encryption = one;
    encryption.insert(1, "\"use\":\"enc\",");
    EXPECT_THROW(SigningKey::FromJwkSet(set(encryption)), EMVJoseError);
    // A repeated member could hide another key.
    for (const char* extra : {"\"d\":\"AA\",", "\"D\":\"AA\","}) {
        std::string repeated = one;
        repeated.insert(1, extra);
        EXPECT_THROW(SigningKey::FromJwkSet(set(repeated)), EMVJoseError) << extra;
    }
}

TEST(Smart, ClientAssertionHasTheClaimsATokenEndpointChecks) {
    SigningKey key = SigningKey::FromFile(kKeys + "ec-key.pem");
    const std::string endpoint = "https://auth.example.org/token";
    const std::string first = MakeClientAssertion(key, "client-7", endpoint);
    auto claims = JsonOf(JwtClaimsJson(first));
    EXPECT_EQ(claims->GetString("iss"), "client-7");
    EXPECT_EQ(claims->GetString("sub"), "client-7");
    EXPECT_EQ(claims->GetString("aud"), endpoint);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    const auto exp = claims->GetInteger("exp");
    EXPECT_GT(exp, now);
    EXPECT_LE(exp, now + 300);
    EXPECT_NE(JsonOf(JwtClaimsJson(MakeClientAssertion(key, "client-7", endpoint)))->GetString("jti"),
              claims->GetString("jti"));
    EXPECT_EQ(JsonOf(JwtHeaderJson(first))->GetString("kid"), key.Kid());
}

TEST(Smart, FormEncodingKeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(FormEncode("system/*.rs user/Patient.r"), "system%2F%2A.rs%20user%2FPatient.r");
    EXPECT_EQ(FormEncode("a-b_c.d~e"), "a-b_c.d~e");
    EXPECT_EQ(FormEncode("&=+%\n\xc3\xa9"), "%26%3D%2B%25%0A%C3%A9");
}

TEST(Smart, TokensAreRenewedWithinAQuarterOfTheirLifetimeOrThirtySeconds) {
    const auto now = std::chrono::steady_clock::now();
    auto token = [&](std::chrono::seconds ALifetime, std::chrono::milliseconds ALeft) {
        SmartToken t;
        t.AccessToken = "x";
        t.Lifetime = ALifetime;
        t.ExpiresAt = now + ALeft;
        return t;
    };
    using std::chrono::seconds;
    EXPECT_FALSE(ExpiresSoon(token(seconds(3600), seconds(31)), now));
    EXPECT_TRUE(ExpiresSoon(token(seconds(3600), seconds(29)), now));
    EXPECT_FALSE(ExpiresSoon(token(seconds(8), seconds(3)), now));  // a quarter of 8 s is 2 s
    EXPECT_TRUE(ExpiresSoon(token(seconds(8), seconds(1)), now));
    EXPECT_TRUE(ExpiresSoon(token(seconds(2), std::chrono::milliseconds(400)), now));  // not a whole second
    EXPECT_TRUE(ExpiresSoon(token(seconds(60), seconds(-5)), now));
    EXPECT_TRUE(ExpiresSoon(SmartToken{}, now));  // no token yet
    SmartToken forever;
    forever.AccessToken = "x";
    EXPECT_FALSE(ExpiresSoon(forever, now));
}

// The one rule for where a token may go, for the FHIR base and the
// endpoints alike: https, or plain http to loopback only.
TEST(Smart, ATokenGoesOverHttpsOrToLoopbackOnly) {
    struct Case {
        const char* url;
        bool safe;
    } cases[] = {
        {"https://ehr.example.org/fhir/", true},
        {"HTTPS://EHR.EXAMPLE.ORG/fhir/", true},
        {"http://127.0.0.1:8080/fhir/", true},
        {"http://127.0.0.2:8080/auth/token", true},
        {"http://127.255.255.254/", true},
        {"http://localhost/fhir/", true},
        {"http://LocalHost:9/fhir/", true},
        {"http://[::1]:9/token", true},
        {"http://user:pw@127.0.0.1/fhir/", true},
        {"http://10.200.0.1/fhir/", false},
        {"http://192.168.1.5:8080/fhir/", false},
        {"http://ehr.example.org/fhir/", false},
        {"http://127.0.0.1.evil.org/token", false},
        {"http://127.0.0.1@evil.org/fhir/", false},
        {"http://localhost.evil.org/", false},
        {"http://128.0.0.1/", false},
        {"http://[::2]/", false},
        {"http://[::ffff:10.0.0.1]/", false},
        {"http://0.0.0.0/", false},
        {"ftp://127.0.0.1/x", false},
        {"ws://127.0.0.1/x", false},
        {"token", false},
        {"https://", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(IsTokenSafeURL(c.url), c.safe);
        if (c.safe) {
            EXPECT_NO_THROW(CheckTokenSafeURL(c.url, "FHIR server"));
            EXPECT_NO_THROW(CheckEndpointURL(c.url, "token endpoint"));
        } else {
            EXPECT_THROW(CheckTokenSafeURL(c.url, "FHIR server"), EMVInsecureTokenURL);
            EXPECT_THROW(CheckEndpointURL(c.url, "token endpoint"), SmartAuthError);
        }
    }
    // The reason names the place, never a password.
    try {
        CheckTokenSafeURL("http://alice:S3cret@10.0.0.1/fhir/", "FHIR server");
        ADD_FAILURE() << "no error";
    } catch (const EMVInsecureTokenURL& e) {
        EXPECT_NE(std::string(e.what()).find("FHIR server"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("S3cret"), std::string::npos) << e.what();
    }
}

// Text a server sent is shown on its line, as it is where it is printable,
// and without any piece of a secret.
TEST(Smart, PeerTextIsShownPrintableWithSecretsMasked) {
    const std::string secret = "eyJhbGciOiJSUzM4NCJ9.eyJpc3MiOiJjbGllbnQtNyJ9.c2lnbmF0dXJl";
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"patient/*.rs openid", "patient/*.rs openid"},
        {"Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac", "Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac"},
        {"p1\nfhirUser: Practitioner/evil", "p1\\nfhirUser: Practitioner/evil"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[2K\x1b[1Afake", "\\x1b[2K\\x1b[1Afake"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"del\x7f", "del\\x7f"},
        {"c1\xc2\x9b", "c1\\x9b"},                      // an 8-bit CSI
        {"bidi\xe2\x80\xae" "evil", "bidi\\u202eevil"},    // right-to-left override
        {"line\xe2\x80\xa8sep", "line\\u2028sep"},
        {"bad\xff\xc3", "bad\\xff\\xc3"},                // not UTF-8
        {"over\xc0\xaf", "over\\xc0\\xaf"},              // an overlong '/'
        {"echo " + secret, "echo ***"},
        {"piece " + secret.substr(10, 16) + " end", "piece *** end"},
        {"short " + secret.substr(10, 15) + " end", "short " + secret.substr(10, 15) + " end"},
        {secret.substr(0, 20) + "|" + secret.substr(30, 20), "***|***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PrintablePeerText(c.text, {secret}), c.shown);
    }
}

TEST(Smart, EndpointsMustBeHttpsOrLoopbackHttp) {
    for (const char* good : {"https://auth.example.org/token", "http://127.0.0.1:8080/auth/token",
                             "http://localhost/token", "http://[::1]:9/token"})
        EXPECT_NO_THROW(CheckEndpointURL(good, "token endpoint")) << good;
    for (const char* bad : {"http://auth.example.org/token", "http://127.0.0.1.evil.org/token", "ftp://127.0.0.1/x",
                            "token", "https://"})
        EXPECT_THROW(CheckEndpointURL(bad, "token endpoint"), SmartAuthError) << bad;
}

}  // namespace
