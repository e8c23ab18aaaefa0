// Signing keys and compact JWTs over OpenSSL 3.
#include "mvfhir/mvFhirJose.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "mvfhir/mvObject.h"

namespace mv {

namespace {

// Width in bytes of a P-384 coordinate and of r and s in an ES384 signature. Leading zeros count,
// so the raw signature is 96 bytes even when r or s is a small number.
constexpr std::size_t kP384Bytes = 48;

// OpenSSL's most recent error, for a message.
std::string OpenSSLReason() {
    const unsigned long code = ERR_get_error();
    // Empties the whole queue, so leftovers of this failure cannot turn up in the message of a
    // later one.
    ERR_clear_error();
    if (code == 0) return "no reason given";
    // ERR_error_string_n cuts the text to the buffer and ends it with a zero, so a long reason is
    // shortened rather than overrun.
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

// For failures of an OpenSSL call, since it reads and empties OpenSSL's error queue. Errors found
// by this code's own checks throw EMVJoseError directly, as there would be no reason to report.
[[noreturn]] void Fail(const std::string& AWhat) { throw EMVJoseError(AWhat + " (" + OpenSSLReason() + ")"); }

struct TBioFree {
    void operator()(BIO* ABio) const { BIO_free(ABio); }
};
struct TBnFree {
    // BN_clear_free rather than BN_free: the number may be a private exponent, and this zeroes it
    // before the memory is returned.
    void operator()(BIGNUM* ANumber) const { BN_clear_free(ANumber); }
};
struct TCtxFree {
    void operator()(EVP_MD_CTX* ACtx) const { EVP_MD_CTX_free(ACtx); }
};
struct TPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ACtx) const { EVP_PKEY_CTX_free(ACtx); }
};
struct TParamBldFree {
    void operator()(OSSL_PARAM_BLD* ABld) const { OSSL_PARAM_BLD_free(ABld); }
};
// Parameters may hold a private key's numbers: wiped before they are freed
// (OpenSSL 3.0 has no OSSL_PARAM_clear_free).
struct TParamFree {
    void operator()(OSSL_PARAM* AParams) const {
        // The array ends with an entry whose key is null. A null array, left by a failed
        // OSSL_PARAM_BLD_to_param, skips the loop.
        for (OSSL_PARAM* param = AParams; param && param->key; ++param)
            if (param->data) OPENSSL_cleanse(param->data, param->data_size);
        OSSL_PARAM_free(AParams);
    }
};
struct TSigFree {
    void operator()(ECDSA_SIG* ASig) const { ECDSA_SIG_free(ASig); }
};
using TBn = std::unique_ptr<BIGNUM, TBnFree>;

// Bytes that held a secret, overwritten before they are freed.
struct TSecretText {
    // Filled from a returned temporary and then left alone: text appended later could move to a
    // new buffer, and the destructor wipes just the buffer held at the end.
    std::string Text;
    ~TSecretText() { OPENSSL_cleanse(Text.data(), Text.size()); }
};

// Reads the bytes as an unsigned big-endian number. Leading zero bytes are lost here, which is why
// fixed-width output has to pass AWidth to BytesOf.
TBn BigNumber(std::string_view ABytes) {
    TBn number(BN_bin2bn(reinterpret_cast<const unsigned char*>(ABytes.data()), static_cast<int>(ABytes.size()),
                         nullptr));
    if (!number) Fail("a key number cannot be made");
    return number;
}

// A big number's bytes, left-padded to AWidth when given.
std::string BytesOf(const BIGNUM* ANumber, std::size_t AWidth = 0) {
    // Without AWidth the shortest form is given: 65537 becomes the three bytes 01 00 01. With
    // AWidth 48, a 47-byte number gets one leading zero byte.
    const std::size_t size = AWidth ? AWidth : static_cast<std::size_t>(BN_num_bytes(ANumber));
    std::string bytes(size, '\0');
    // BN_bn2binpad returns -1 when the number needs more than the given width, so a value is
    // refused rather than truncated.
    if (BN_bn2binpad(ANumber, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)) < 0)
        Fail("a key number does not fit");
    return bytes;
}

void AppendMember(std::string& AOut, std::string_view AName, std::string_view AValue) {
    // AOut is either empty or a lone "{" before the first member, so a length above 1 means that a
    // member is already there and a comma is due.
    if (AOut.size() > 1) AOut += ',';
    AppendJSONString(AOut, AName);
    AOut += ':';
    AppendJSONString(AOut, AValue);
}

std::string FileText(const std::string& APath) {
    std::ifstream file(APath, std::ios::binary);
    if (!file) throw EMVJoseError("the key file " + APath + " cannot be read");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A JWK member's base64url value as bytes; "" when absent.
std::string JwkBytes(const TMVObject& AJwk, const char* AName) {
    // A member that is present but empty also gives "", so callers cannot tell it from an absent
    // one.
    return AJwk.Contains(AName) ? Base64UrlDecode(AJwk.GetString(AName)) : std::string();
}

}  // namespace

// Sole owner of the OpenSSL key: it takes over the reference passed in and frees it once. Copying
// is deleted because two owners would free the same key twice.
struct SigningKey::TKey {
    EVP_PKEY* Key = nullptr;
    explicit TKey(EVP_PKEY* AKey) : Key(AKey) {}
    ~TKey() { EVP_PKEY_free(Key); }
    TKey(const TKey&) = delete;
    TKey& operator=(const TKey&) = delete;

    // OpenSSL allocates a new BIGNUM because number starts as null, and the returned TBn owns it.
    // A parameter the key does not have throws, so the result is not null.
    TBn Number(const char* AName) const {
        BIGNUM* number = nullptr;
        if (!EVP_PKEY_get_bn_param(Key, AName, &number)) Fail(std::string("the key has no ") + AName);
        return TBn(number);
    }
    bool IsRSA() const { return EVP_PKEY_get_base_id(Key) == EVP_PKEY_RSA; }
};

std::string JwsAlgorithmName(JwsAlgorithm AAlgorithm) { return AAlgorithm == JwsAlgorithm::RS384 ? "RS384" : "ES384"; }

// The match is exact and case-sensitive. Other names, "none" and "RS256" among them, throw, which
// lets FromJwkSet call this just to check an alg.
JwsAlgorithm JwsAlgorithmNamed(std::string_view AName) {
    if (AName == "RS384") return JwsAlgorithm::RS384;
    if (AName == "ES384") return JwsAlgorithm::ES384;
    throw EMVJoseError("the signature algorithm is RS384 or ES384, not \"" + std::string(AName) + "\"");
}

// Writes no "=" padding, as JOSE requires. Each group of 3 bytes gives 4 digits, and a last group
// of 1 or 2 bytes gives 2 or 3.
std::string Base64UrlEncode(std::string_view ABytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    // The exact length without padding: 1 byte gives (4 + 2) / 3 = 2 digits, 2 bytes give 3, and 3
    // bytes give 4.
    text.reserve((ABytes.size() * 4 + 2) / 3);
    for (std::size_t i = 0; i < ABytes.size(); i += 3) {
        const std::size_t count = std::min<std::size_t>(3, ABytes.size() - i);
        unsigned group = 0;
        for (std::size_t j = 0; j < 3; ++j)
            group = group << 8 | (j < count ? static_cast<unsigned char>(ABytes[i + j]) : 0u);
        // A group of count bytes needs count + 1 digits, taken from the top of the 24 bits. The
        // single byte 0xFF makes group 0xFF0000, hence digits 63 and 48, the text "_w".
        for (std::size_t j = 0; j <= count; ++j) text += kDigits[(group >> (18 - 6 * j)) & 0x3F];
    }
    return text;
}

std::string Base64UrlDecode(std::string_view AText) {
    // One character left over after whole groups of four carries 6 bits, too few for a byte, so no
    // encoder produces such a length. This also refuses some texts before any character is read.
    if (AText.size() % 4 == 1) throw EMVJoseError("a base64url text of " + std::to_string(AText.size()) + " characters");
    std::string bytes;
    bytes.reserve(AText.size() * 3 / 4);
    // Only the low bits of group matter. Old bits run off the top on long texts, which is
    // harmless: at most 12 bits are pending, and unsigned shifts are well defined.
    unsigned group = 0;
    int bits = 0;
    for (char c : AText) {
        int digit = -1;
        if (c >= 'A' && c <= 'Z') digit = c - 'A';
        else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9') digit = c - '0' + 52;
        else if (c == '-') digit = 62;
        else if (c == '_') digit = 63;
        // Padding "=", line breaks, and the "+" and "/" of plain base64 are refused as well.
        if (digit < 0) throw EMVJoseError("a base64url text holds a character outside its alphabet");
        group = group << 6 | static_cast<unsigned>(digit);
        bits += 6;
        // Decoding "_w": after two digits group is 0xFF0 and bits is 12, so the byte is 0xFF0 >> 4
        // = 0xFF and 4 zero bits remain. "_x" would leave the bits 0001 and be refused below.
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((group >> bits) & 0xFF);
        }
    }
    // The bits past the last byte are zero in the one canonical text.
    if ((group & ((1u << bits) - 1)) != 0) throw EMVJoseError("a base64url text that is not canonical");
    return bytes;
}

// Returns the 32 raw digest bytes, not hex text, so callers encode the result themselves.
std::string Sha256(std::string_view ABytes) {
    std::string digest(32, '\0');
    unsigned int size = 0;
    if (!EVP_Digest(ABytes.data(), ABytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                    EVP_sha256(), nullptr))
        Fail("SHA-256 failed");
    return digest;
}

// ACount is the number of random bytes, not of characters: 32 bytes give a token of 43 characters.
std::string RandomToken(std::size_t ACount) {
    std::string bytes(ACount, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(ACount)) != 1)
        Fail("the random generator failed");
    std::string token = Base64UrlEncode(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

// The S256 method of PKCE: the hash is taken over the verifier's characters as they stand, and its
// 32 raw bytes become 43 base64url characters.
std::string PkceChallenge(std::string_view AVerifier) { return Base64UrlEncode(Sha256(AVerifier)); }

// ---- keys ----

SigningKey::SigningKey(std::unique_ptr<TKey> AKey, std::string AKid) : FKey(std::move(AKey)) {
    if (FKey->IsRSA()) {
        // Thrown before FAlgorithm is set, so no SigningKey exists with a shorter RSA key,
        // whichever of the factories made it.
        if (EVP_PKEY_get_bits(FKey->Key) < 2048) throw EMVJoseError("an RSA key for RS384 has at least 2048 bits");
        FAlgorithm = JwsAlgorithm::RS384;
    } else if (EVP_PKEY_get_base_id(FKey->Key) == EVP_PKEY_EC) {
        // Zero-filled, so that curve[0] is 0 when OpenSSL gives no group name and the message
        // below can say so.
        std::array<char, 64> curve{};
        if (!EVP_PKEY_get_utf8_string_param(FKey->Key, OSSL_PKEY_PARAM_GROUP_NAME, curve.data(), curve.size(),
                                            nullptr) ||
            std::string_view(curve.data()) != "secp384r1")
            throw EMVJoseError("an EC key for ES384 is on the curve P-384, not " +
                               std::string(curve[0] ? curve.data() : "an unnamed one"));
        FAlgorithm = JwsAlgorithm::ES384;
    } else {
        throw EMVJoseError("the key is neither RSA (RS384) nor EC P-384 (ES384)");
    }
    // Thumbprint needs FKey alone, so it can be called while the object is still being built. The
    // kid then depends on the public key only, and the same key gets the same kid each time it is
    // loaded.
    FKid = AKid.empty() ? Thumbprint() : std::move(AKid);
}

// Defaulted here and not in the header because destroying a unique_ptr to TKey needs the complete
// type, which is defined in this source. A moved-from key holds no TKey and must not sign, verify
// or export.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::FromFile(const std::string& APath, const std::string& AKid) {
    // Read outside the try block, since FileText already names the path in its message and would
    // otherwise have it twice.
    TSecretText text{FileText(APath)};
    const std::size_t first = text.Text.find_first_not_of(" \t\r\n");
    try {
        // The first character that is not white space picks the format: "{" means a JWK Set,
        // anything else PEM. An empty or blank file goes to FromPem and fails there.
        if (first != std::string::npos && text.Text[first] == '{') return FromJwkSet(text.Text, AKid);
        SigningKey key = FromPem(text.Text);
        // PEM carries no kid, so FromPem leaves the thumbprint in place. It is replaced only when
        // the caller names one.
        if (!AKid.empty()) key.set_Kid(AKid);
        return key;
    } catch (const EMVJoseError& e) {
        throw EMVJoseError("the key file " + APath + ": " + e.what());
    }
}

SigningKey SigningKey::FromPem(std::string_view APem) {
    // The BIO reads APem in place without copying it, so the text has to outlive the BIO, as it
    // does within this call.
    std::unique_ptr<BIO, TBioFree> bio(BIO_new_mem_buf(APem.data(), static_cast<int>(APem.size())));
    if (!bio) Fail("no memory for the key");
    // No passphrase is asked for: an encrypted key fails to read.
    auto noPassphrase = [](char*, int, int, void*) { return -1; };
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
    if (!key) Fail("no unencrypted PEM private key");
    return SigningKey(std::make_unique<TKey>(key), "");
}

namespace {

// The private key of one JWK.
EVP_PKEY* KeyOfJwk(const TMVObject& AJwk) {
    const std::string kty = AJwk.GetString("kty");
    std::unique_ptr<OSSL_PARAM_BLD, TParamBldFree> build(OSSL_PARAM_BLD_new());
    // The builder keeps pointers to the numbers until OSSL_PARAM_BLD_to_param copies them, so they
    // must live until then. Growth of the vector moves the owners, not the BIGNUMs themselves.
    std::vector<TBn> numbers;
    auto push = [&](const char* AParam, const char* AMember, bool ARequired) {
        TSecretText bytes{JwkBytes(AJwk, AMember)};
        if (bytes.Text.empty()) {
            if (ARequired) throw EMVJoseError(std::string("the JWK lacks \"") + AMember + "\"");
            return;
        }
        numbers.push_back(BigNumber(bytes.Text));
        if (!OSSL_PARAM_BLD_push_BN(build.get(), AParam, numbers.back().get())) Fail("the JWK cannot be read");
    };
    // Declared outside the EC branch for the same reason: the builder refers to these bytes until
    // the parameters are made.
    TSecretText point;
    const char* type = nullptr;
    if (kty == "RSA") {
        type = "RSA";
        push(OSSL_PKEY_PARAM_RSA_N, "n", true);
        push(OSSL_PKEY_PARAM_RSA_E, "e", true);
        push(OSSL_PKEY_PARAM_RSA_D, "d", true);
        // The five CRT values are passed together or not at all. They only speed up signing, so a
        // JWK with some of them is still built from n, e and d.
        if (AJwk.Contains("p") && AJwk.Contains("q") && AJwk.Contains("dp") && AJwk.Contains("dq") &&
            AJwk.Contains("qi")) {
            push(OSSL_PKEY_PARAM_RSA_FACTOR1, "p", true);
            push(OSSL_PKEY_PARAM_RSA_FACTOR2, "q", true);
            push(OSSL_PKEY_PARAM_RSA_EXPONENT1, "dp", true);
            push(OSSL_PKEY_PARAM_RSA_EXPONENT2, "dq", true);
            push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, "qi", true);
        }
    } else if (kty == "EC") {
        type = "EC";
        if (AJwk.GetString("crv") != "P-384")
            throw EMVJoseError("an EC JWK for ES384 is on the curve P-384, not \"" + AJwk.GetString("crv") + "\"");
        const std::string x = JwkBytes(AJwk, "x");
        const std::string y = JwkBytes(AJwk, "y");
        // JWK coordinates have a fixed width, zeros included. A shorter x would also shift y
        // within the point put together below.
        if (x.size() != kP384Bytes || y.size() != kP384Bytes) throw EMVJoseError("the EC JWK's x or y is not 48 bytes");
        // 0x04 marks an uncompressed point, giving 1 + 48 + 48 = 97 bytes.
        point.Text = "\x04" + x + y;
        if (!OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-384", 0) ||
            !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.Text.data(),
                                              point.Text.size()))
            Fail("the JWK cannot be read");
        if (JwkBytes(AJwk, "d").size() > kP384Bytes) throw EMVJoseError("the EC JWK's d is longer than 48 bytes");
        push(OSSL_PKEY_PARAM_PRIV_KEY, "d", true);
    } else {
        throw EMVJoseError("a JWK of kty \"" + kty + "\": only RSA and EC keys sign here");
    }
    std::unique_ptr<OSSL_PARAM, TParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, TPkeyCtxFree> context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0)
        Fail("the JWK is not a usable " + kty + " key");
    // The private part must belong to the public one, or the kid and the
    // thumbprint would name a key other than the one that signs.
    std::unique_ptr<EVP_PKEY_CTX, TPkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // Building the key does not by itself prove that d fits the public numbers. The key is still a
    // raw pointer here, so it is freed by hand before Fail throws.
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
        EVP_PKEY_free(key);
        Fail("the JWK's private and public members do not make one " + kty + " key");
    }
    return key;
}

// Names are compared ignoring ASCII case, as plain objects look members up.
bool HasRepeatedMember(const TMVObject& AObject) {
    std::set<std::string> names;
    for (int i = 0; i < AObject.Count(); ++i) {
        std::string name = AObject.GetNames(i);
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!names.insert(name).second) return true;
    }
    return false;
}

}  // namespace

SigningKey SigningKey::FromJwkSet(std::string_view AJson, const std::string& AKid) {
    // Owns the whole parsed tree. The candidates, named and chosen below are plain pointers into
    // it, so it has to stay alive until the key is built.
    std::unique_ptr<TMVValue> root;
    try {
        CheckStrictJSON(AJson);
        // Repeated names are kept as written, so that they can be refused.
        TMVJSONReadOptions options;
        options.LiteralNames = true;
        std::size_t position = 0;
        root = ParseJSON(AJson, position, options);
    } catch (const EMVError& e) {
        throw EMVJoseError(std::string("the JWK Set is not JSON: ") + e.what());
    }
    const auto* set = dynamic_cast<const TMVObject*>(root.get());
    TMVArray* keys = set ? set->GetArray("keys") : nullptr;
    if (!keys) throw EMVJoseError("the JWK Set has no \"keys\" array");
    // The signing keys this library can use; the one of kid AKid, else the only one.
    std::vector<const TMVObject*> candidates;
    const TMVObject* named = nullptr;
    for (int i = 0; i < keys->Count(); ++i) {
        const auto* jwk = dynamic_cast<const TMVObject*>(keys->GetItem(i));
        // Entries without a private part are passed over, so a set may list public keys too
        // without making the choice ambiguous.
        if (!jwk || !jwk->Contains("d")) continue;
        // Checked before kty, use, kid or alg is read, since with a repeated member it would be
        // unclear which value those lookups return. One such private entry refuses the whole set,
        // not just itself.
        if (HasRepeatedMember(*jwk)) throw EMVJoseError("a JWK repeats a member, which could hide another key");
        const std::string kty = jwk->GetString("kty");
        if (kty != "RSA" && kty != "EC") continue;
        if (jwk->Contains("use") && jwk->GetString("use") != "sig") continue;  // an encryption key
        candidates.push_back(jwk);
        if (!AKid.empty() && jwk->GetString("kid") == AKid) named = jwk;
    }
    if (candidates.empty()) throw EMVJoseError("the JWK Set holds no RSA or EC private key for signing");
    // A sole candidate is accepted even if its kid is not AKid. With two or more, a matching kid
    // is required, so that no key is picked by its position.
    if (!named && candidates.size() > 1)
        throw EMVJoseError(AKid.empty() ? std::string("the JWK Set holds several private keys: name one by its kid")
                                        : "the JWK Set holds several private keys, none with kid \"" + AKid + "\"");
    const TMVObject* chosen = named ? named : candidates.front();
    // Called for its exception only: an alg other than RS384 or ES384 is refused before any key is
    // built. Whether it fits the key is known only afterwards and is checked below.
    if (chosen->Contains("alg")) JwsAlgorithmNamed(chosen->GetString("alg"));
    // A kid given for the only key is the one its assertions name.
    SigningKey key(std::make_unique<TKey>(KeyOfJwk(*chosen)), AKid.empty() ? chosen->GetString("kid") : AKid);
    // An RSA key marked ES384 stops here, because the constructor derived RS384 from the key
    // itself.
    if (chosen->Contains("alg") && JwsAlgorithmNamed(chosen->GetString("alg")) != key.Algorithm())
        throw EMVJoseError("the JWK's alg " + chosen->GetString("alg") + " does not fit its key");
    return key;
}

SigningKey SigningKey::Generate(JwsAlgorithm AAlgorithm) {
    // The bit count is read as a size_t through variadic arguments, so a plain int literal would
    // have the wrong type. 2048 is the smallest size the constructor accepts.
    EVP_PKEY* key = AAlgorithm == JwsAlgorithm::RS384 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})
                                                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    if (!key) Fail("no key pair could be made");
    return SigningKey(std::make_unique<TKey>(key), "");
}

// The key's required public members, in lexical order (RFC 7638), as
// "name":"value" pairs separated by commas.
std::string SigningKey::PublicMembers() const {
    std::string members;
    if (FKey->IsRSA()) {
        // RSA numbers are written without leading zeros, so the usual exponent 65537 gives "AQAB".
        AppendMember(members, "e", Base64UrlEncode(BytesOf(FKey->Number(OSSL_PKEY_PARAM_RSA_E).get())));
        AppendMember(members, "kty", "RSA");
        AppendMember(members, "n", Base64UrlEncode(BytesOf(FKey->Number(OSSL_PKEY_PARAM_RSA_N).get())));
    } else {
        AppendMember(members, "crv", "P-384");
        AppendMember(members, "kty", "EC");
        // Coordinates keep their full 48 bytes, hence 64 characters each. Dropping a leading zero
        // would alter the thumbprint of roughly one key in 256 per coordinate.
        AppendMember(members, "x", Base64UrlEncode(BytesOf(FKey->Number(OSSL_PKEY_PARAM_EC_PUB_X).get(), kP384Bytes)));
        AppendMember(members, "y", Base64UrlEncode(BytesOf(FKey->Number(OSSL_PKEY_PARAM_EC_PUB_Y).get(), kP384Bytes)));
    }
    return members;
}

// The thumbprint hashes exactly the required public members (RFC 7638).
std::string SigningKey::Thumbprint() const { return Base64UrlEncode(Sha256("{" + PublicMembers() + "}")); }

// Adds kid, alg and use after the members that are hashed, so setting another kid leaves the
// thumbprint as it was.
std::string SigningKey::PublicJwk() const {
    std::string jwk = "{" + PublicMembers();
    AppendMember(jwk, "kid", FKid);
    AppendMember(jwk, "alg", JwsAlgorithmName(FAlgorithm));
    AppendMember(jwk, "use", "sig");  // (not key_ops too: RFC 7517, section 4.3)
    return jwk + "}";
}

std::string SigningKey::PublicJwkSet() const { return "{\"keys\":[" + PublicJwk() + "]}\n"; }

// Writes unencrypted PKCS#8, which FromPem can read back. The returned string holds the private
// key, and wiping it is up to the caller.
std::string SigningKey::PrivatePem() const {
    std::unique_ptr<BIO, TBioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_PKCS8PrivateKey(bio.get(), FKey->Key, nullptr, nullptr, 0, nullptr, nullptr))
        Fail("the key cannot be written");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<std::size_t>(size));
    // data points into the BIO's own buffer, so it is wiped after the copy and before the BIO is
    // freed.
    OPENSSL_cleanse(data, static_cast<std::size_t>(size));
    return pem;
}

// Hashes AInput with SHA-384 and returns raw signature bytes in JOSE form, not yet base64url.
std::string SigningKey::Sign(std::string_view AInput) const {
    std::unique_ptr<EVP_MD_CTX, TCtxFree> context(EVP_MD_CTX_new());
    std::size_t size = 0;
    // The first EVP_DigestSign has no output buffer and only asks for the size. For ECDSA that is
    // an upper bound, as the DER length varies from one signature to the next.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha384(), nullptr, FKey->Key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(AInput.data()),
                       AInput.size()) != 1)
        Fail("signing failed");
    std::string signature(size, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(AInput.data()), AInput.size()) != 1)
        Fail("signing failed");
    // The second call stores the true length in size. Without the cut, a shorter DER signature
    // would keep trailing zero bytes.
    signature.resize(size);
    if (FAlgorithm == JwsAlgorithm::RS384) return signature;
    // ECDSA signs as DER; JOSE wants r and s, 48 bytes each.
    const auto* der = reinterpret_cast<const unsigned char*>(signature.data());
    std::unique_ptr<ECDSA_SIG, TSigFree> parts(d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size())));
    if (!parts) Fail("the ECDSA signature cannot be read");
    return BytesOf(ECDSA_SIG_get0_r(parts.get()), kP384Bytes) + BytesOf(ECDSA_SIG_get0_s(parts.get()), kP384Bytes);
}

// Uses the algorithm of this key and never looks at a token's header. A signature that does not
// match gives false, while failures to set up the check throw.
bool SigningKey::Verify(std::string_view AInput, std::string_view ASignature) const {
    std::string signature(ASignature);
    if (FAlgorithm == JwsAlgorithm::ES384) {
        // Checked before the split, so that r and s are exactly 48 bytes each. A DER signature of
        // another length is simply not valid here.
        if (ASignature.size() != 2 * kP384Bytes) return false;
        std::unique_ptr<ECDSA_SIG, TSigFree> parts(ECDSA_SIG_new());
        TBn r = BigNumber(ASignature.substr(0, kP384Bytes));
        TBn s = BigNumber(ASignature.substr(kP384Bytes));
        if (!parts || !ECDSA_SIG_set0(parts.get(), r.get(), s.get())) Fail("the ECDSA signature cannot be made");
        // On success ECDSA_SIG_set0 takes over both numbers, so they are released only now:
        // earlier they would leak if it failed, and kept they would be freed twice.
        r.release();
        s.release();
        // Null tells i2d_ECDSA_SIG to allocate the output itself, which is why OPENSSL_free
        // follows once the bytes are copied.
        unsigned char* der = nullptr;
        const int size = i2d_ECDSA_SIG(parts.get(), &der);
        if (size <= 0) Fail("the ECDSA signature cannot be written");
        signature.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
        OPENSSL_free(der);
    }
    std::unique_ptr<EVP_MD_CTX, TCtxFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha384(), nullptr, FKey->Key) != 1)
        Fail("verifying failed");
    const int verified =
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(AInput.data()), AInput.size());
    // A failed check may leave entries in OpenSSL's queue. They are dropped so that a later Fail
    // does not report them as its own reason.
    ERR_clear_error();
    return verified == 1;
}

// ---- tokens ----

std::string SignJwt(const SigningKey& AKey, std::string_view AClaimsJson) {
    std::string header = "{";
    AppendMember(header, "alg", JwsAlgorithmName(AKey.Algorithm()));
    AppendMember(header, "kid", AKey.Kid());
    AppendMember(header, "typ", "JWT");
    header += '}';
    // The signature covers this encoded text with its dot, not the JSON. A verifier has to use the
    // token's characters before the second dot as received.
    const std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(AClaimsJson);
    return input + "." + Base64UrlEncode(AKey.Sign(input));
}

namespace {

std::string JwtPart(std::string_view AToken, std::size_t AIndex) {
    const std::size_t first = AToken.find('.');
    // If there is no first dot, second becomes npos too, so the one test below covers a missing
    // first or second dot as well as a third one.
    const std::size_t second = first == std::string_view::npos ? first : AToken.find('.', first + 1);
    if (second == std::string_view::npos || AToken.find('.', second + 1) != std::string_view::npos)
        throw EMVJoseError("the token is not a compact JWT (three parts)");
    // For "aa.bb.cc" first is 2 and second is 5, so index 0 gives "aa" and any other index gives
    // "bb".
    const std::string_view part =
        AIndex == 0 ? AToken.substr(0, first) : AToken.substr(first + 1, second - first - 1);
    return Base64UrlDecode(part);
}

}  // namespace

// Splits and decodes only: neither the signature nor the JSON is checked, so the contents are
// unproven until Verify has accepted the token.
std::string JwtHeaderJson(std::string_view AToken) { return JwtPart(AToken, 0); }
std::string JwtClaimsJson(std::string_view AToken) { return JwtPart(AToken, 1); }

}  // namespace mv
