// SMART on FHIR: discovery, the token endpoint's answers, client
// assertions and the backend services login.
#include "mvfhir/mvFhirSmart.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "mvfhir/mvObject.h"

namespace mv {

namespace {

using TForm = std::vector<std::pair<std::string, std::string>>;

// Finds where a FHIR server issues tokens, requests them and keeps a backend login's token fresh.
// DiscoverSmart reads the well-known document, or the CapabilityStatement when that request gets
// an error status, and passes the endpoints through CheckEndpointURL. RequestToken posts a form to
// such an endpoint and returns a SmartToken only once the answer has passed its checks, those of
// ReadIdToken included when there is an id_token. SmartBackendAuth joins these steps: Login, run
// with FMutex held, sends an assertion from MakeClientAssertion, and AccessToken calls Login when
// ExpiresSoon says the token is due.
constexpr const char* kOAuthUrisExtension = "http://fhir-registry.smarthealthit.org/StructureDefinition/oauth-uris";
// In bytes, not characters; ShownText cuts here and then adds "...", so a shown text has at most
// 303 bytes.
constexpr std::size_t kLongestDescription = 300;
// The bounds of what the logins read: a token answer or a SMART
// configuration is a few kilobytes; a CapabilityStatement may be larger.
constexpr std::size_t kLongestSmartAnswer = 64 * 1024;
// 16 MiB, 256 times the bound of a SMART answer; used only for the metadata request of
// DiscoverSmart.
constexpr std::size_t kLongestCapabilityStatement = 16 * 1024 * 1024;
// No server takes a header line near this long (most stop at 8 or 16 KiB).
constexpr std::size_t kLongestAccessToken = 32 * 1024;

// Sets a connection's answer bound for one exchange and puts the caller's back.
class TAnswerBound {
public:
    // FKept must be read before the new bound is set, or the destructor would put back the wrong
    // one. The smaller of the two applies, so a caller's tighter limit still holds: a kept limit
    // of 10000 stays 10000 under a bound of 65536.
    TAnswerBound(TMVHttp& AHttp, std::size_t ABound) : FHttp(AHttp), FKept(AHttp.MaxResponseSize()) {
        FHttp.set_MaxResponseSize(std::min(ABound, FKept));
    }
    // Runs on a throw as well, so a failed exchange does not leave the caller's connection with
    // the login's small bound.
    ~TAnswerBound() { FHttp.set_MaxResponseSize(FKept); }
    // Not copyable: a second copy would restore the limit a second time, perhaps in the middle of
    // another exchange.
    TAnswerBound(const TAnswerBound&) = delete;
    TAnswerBound& operator=(const TAnswerBound&) = delete;

private:
    // Not owned; the connection must outlive this object.
    TMVHttp& FHttp;
    std::size_t FKept;
};

// Whether a transport failure is an answer past its bound.
bool IsOversized(const EMVHttpError& AError) {
    // Told apart by the message text alone, so this wording must stay in step with the one the
    // transport throws. If they drift apart, GetJson and RequestToken pass the bare transport
    // error on instead of their own explanation.
    return std::string_view(AError.what()).find("larger than the limit") != std::string_view::npos;
}

std::string WithSlash(std::string AURL) {
    // Relative paths are appended to the result directly: "base" and "base/" both give
    // "base/metadata".
    if (AURL.empty() || AURL.back() != '/') AURL += '/';
    return AURL;
}

// A JSON object's text read strictly; SmartAuthError naming AWhat otherwise.
std::unique_ptr<TMVObject> JsonObject(const std::string& AText, const std::string& AWhat) {
    auto object = std::make_unique<TMVObject>();
    try {
        // The strict check comes first, so set_AsJSON is only given text that has passed it.
        CheckStrictJSON(AText);
        object->set_AsJSON(AText);
    } catch (const EMVError& e) {
        // The parser's message may quote the peer's text, hence PrintablePeerText before it goes
        // into the error.
        throw SmartAuthError(AWhat + " is not a JSON object: " + PrintablePeerText(e.what()));
    }
    return object;
}

// A member that must be a string when present; "" when absent.
std::string StringMember(const TMVObject& AObject, const std::string& AName, const std::string& AWhat) {
    const TMVPair* pair = AObject.GetPair(AName);
    // A JSON null counts as absent, so "scope": null reads as "". A number or an object is an
    // error instead of being turned into text.
    if (!pair || !pair->Value() || pair->Value()->IsNull()) return {};
    if (pair->Value()->ValueType() != vtString) throw SmartAuthError(AWhat + "'s \"" + AName + "\" is not a string");
    return pair->Value()->AsString();
}

// Items that are not strings are skipped, and a missing array gives an empty list. Callers take an
// empty list as "the server did not say", not as "nothing is supported".
std::vector<std::string> StringList(const TMVObject& AObject, const std::string& AName) {
    std::vector<std::string> list;
    if (const TMVArray* array = AObject.GetArray(AName))
        for (int i = 0; i < array->Count(); ++i)
            if (const TMVValue* item = array->GetItem(i); item && item->ValueType() == vtString)
                list.push_back(item->AsString());
    return list;
}

// Exact, case-sensitive comparison of whole items.
bool Lists(const std::vector<std::string>& AList, const std::string& AItem) {
    return std::find(AList.begin(), AList.end(), AItem) != AList.end();
}

// Names the fields that may be shown; any other counts as secret. A form field added later is
// therefore masked until it is listed here. The code, the code verifier, the refresh token and the
// client assertion all fall under this.
bool IsSecretField(const std::string& AName) {
    return !(AName == "grant_type" || AName == "scope" || AName == "client_id" || AName == "redirect_uri" ||
             AName == "client_assertion_type");
}

// AText printable and on one line, cut short, with every secret of the
// request shown as ***: a whole value of 8 characters or more, and any run
// of 16 or more of one.
std::string ShownText(std::string AText, const TForm& AForm) {
    std::vector<std::string> secrets;
    for (const auto& [name, value] : AForm) {
        // Values under 8 characters are left alone: masking something like "ab" would riddle an
        // ordinary message with asterisks.
        if (!IsSecretField(name) || value.size() < 8) continue;
        // As sent and as the form encoded it (a server may echo either).
        for (const std::string& shown : {value, FormEncode(value)}) {
            // The search goes on from the place of the replacement, so every occurrence is masked.
            // This is done on the full text, before the cut below: a secret lying across the cut
            // would otherwise lose its tail and no longer match as a whole.
            for (std::size_t at = AText.find(shown); at != std::string::npos; at = AText.find(shown, at))
                AText.replace(at, shown.size(), "***");
            // Kept for PrintablePeerText, which gets the list to deal with parts of a secret that
            // the whole-value search above does not find.
            secrets.push_back(shown);
        }
    }
    // What can be shown is short: the rest is not looked at.
    if (AText.size() > 4 * kLongestDescription) AText.resize(4 * kLongestDescription);
    // Works on at most 1200 bytes, four times what can be shown, so there is still enough left
    // when masking or cleaning shortens the text.
    std::string shown = PrintablePeerText(AText, secrets);
    // The list holds copies of the request's secrets; they are overwritten before their memory is
    // given back.
    for (std::string& secret : secrets) OPENSSL_cleanse(secret.data(), secret.size());
    // UTF-8 continuation bytes have the form 10xxxxxx, so the cut steps back while it stands on
    // one. If a two-byte character starts at byte 299, byte 300 is its second half and the cut
    // moves to 299, leaving the character out whole.
    if (shown.size() > kLongestDescription) {
        // Cut at the start of a character, never inside one.
        std::size_t cut = kLongestDescription;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
        shown = shown.substr(0, cut) + "...";
    }
    return shown;
}

// The OAuth URIs of a CapabilityStatement's rest.security; "" for a kind not named.
void ReadOAuthUris(const TMVObject& ACapabilities, SmartConfiguration& AConfiguration) {
    const TMVArray* rests = ACapabilities.GetArray("rest");
    // Each level is optional: a missing or wrongly typed element becomes a null pointer, which the
    // next condition skips. A malformed statement thus yields no endpoints rather than an error
    // here, and DiscoverSmart reports the missing token endpoint.
    for (int r = 0; rests && r < rests->Count(); ++r) {
        const auto* rest = dynamic_cast<const TMVObject*>(rests->GetItem(r));
        const auto* security = rest ? dynamic_cast<const TMVObject*>(rest->GetObject("security")) : nullptr;
        const TMVArray* extensions = security ? security->GetArray("extension") : nullptr;
        for (int e = 0; extensions && e < extensions->Count(); ++e) {
            const auto* extension = dynamic_cast<const TMVObject*>(extensions->GetItem(e));
            // The extension is recognised by its exact URL; its nested extensions use short names
            // such as "token" as their url.
            if (!extension || extension->GetString("url") != kOAuthUrisExtension) continue;
            const TMVArray* uris = extension->GetArray("extension");
            for (int u = 0; uris && u < uris->Count(); ++u) {
                const auto* uri = dynamic_cast<const TMVObject*>(uris->GetItem(u));
                if (!uri) continue;
                const std::string kind = uri->GetString("url");
                // With several rest entries or repeated kinds, the last one read wins.
                if (kind == "token") AConfiguration.TokenEndpoint = uri->GetString("valueUri");
                if (kind == "authorize") AConfiguration.AuthorizationEndpoint = uri->GetString("valueUri");
            }
        }
    }
}

// The body of a GET of at most ABound bytes, or "" with AStatus set for an
// error status; SmartAuthError for a longer answer.
std::string GetJson(TMVHttp& AHttp, const std::string& AURL, const char* AAccept, std::size_t ABound, int& AStatus) {
    AHttp.set_Accept(AAccept);
    // Declared outside the try block, so it is still in force in the handlers and the message
    // below reports the limit that applied, not the caller's.
    const TAnswerBound bound(AHttp, ABound);
    try {
        std::string body = AHttp.Get(AURL);
        AStatus = AHttp.ResponseCode();
        return body;
    } catch (const EMVHttpProtocolError& e) {
        // An error status is a result here, not a failure: DiscoverSmart uses it to choose the
        // fallback. Other transport errors, such as a refused connection, are thrown on and end
        // the discovery.
        AStatus = e.ErrorCode();
        return {};
    } catch (const EMVHttpError& e) {
        if (!IsOversized(e)) throw;
        throw SmartAuthError(TMVHttp::MaskedURL(AURL) + " answered more than " + std::to_string(AHttp.MaxResponseSize()) +
                             " bytes, more than a login reads: refused");
    }
}

}  // namespace

// The gate for any address that is to receive a token or a login secret; IsTokenSafeURL decides
// and TokenUnsafeReason words the refusal. DiscoverSmart, RequestToken and both login classes call
// it before they use an address.
void CheckEndpointURL(const std::string& AURL, const std::string& AWhat) {
    if (!IsTokenSafeURL(AURL)) throw SmartAuthError(TokenUnsafeReason(AURL, AWhat));
}

// On return the token endpoint is set and checked; the authorization endpoint may be empty, which
// matters only to a login through a browser. AHttp is used for one or two GETs and keeps the
// Accept header of the last.
SmartConfiguration DiscoverSmart(const std::string& ABaseURL, TMVHttp& AHttp) {
    const std::string base = WithSlash(ABaseURL);
    SmartConfiguration configuration;
    int status = 0;
    const std::string wellKnown = base + ".well-known/smart-configuration";
    const std::string text = GetJson(AHttp, wellKnown, "application/json", kLongestSmartAnswer, status);
    // Any 2xx answer settles the source. If its document is malformed or names no token_endpoint,
    // that is an error and the CapabilityStatement is not tried; only an error status such as 404
    // leads there.
    if (status >= 200 && status <= 299) {
        const auto document = JsonObject(text, TMVHttp::MaskedURL(wellKnown));
        const std::string what = ".well-known/smart-configuration";
        configuration.TokenEndpoint = StringMember(*document, "token_endpoint", what);
        configuration.AuthorizationEndpoint = StringMember(*document, "authorization_endpoint", what);
        configuration.Issuer = StringMember(*document, "issuer", what);
        configuration.JwksURI = StringMember(*document, "jwks_uri", what);
        // Optional lists: what the server leaves out stays empty, and the login checks then let it
        // pass.
        configuration.GrantTypes = StringList(*document, "grant_types_supported");
        configuration.CodeChallengeMethods = StringList(*document, "code_challenge_methods_supported");
        configuration.TokenEndpointAuthMethods = StringList(*document, "token_endpoint_auth_methods_supported");
        configuration.SigningAlgorithms = StringList(*document, "token_endpoint_auth_signing_alg_values_supported");
        configuration.Scopes = StringList(*document, "scopes_supported");
        configuration.Capabilities = StringList(*document, "capabilities");
        configuration.Source = what;
        if (configuration.TokenEndpoint.empty())
            throw SmartAuthError(TMVHttp::MaskedURL(wellKnown) + " names no token_endpoint");
    } else {
        int metadataStatus = 0;
        const std::string metadata = GetJson(AHttp, base + "metadata", "application/fhir+json, application/json",
                                             kLongestCapabilityStatement, metadataStatus);
        // A failed metadata request is not thrown here; its status goes into the message below
        // beside the first one, so both attempts can be seen.
        if (metadataStatus >= 200 && metadataStatus <= 299)
            ReadOAuthUris(*JsonObject(metadata, "the CapabilityStatement of " + TMVHttp::MaskedURL(base)),
                          configuration);
        configuration.Source = "CapabilityStatement";
        if (configuration.TokenEndpoint.empty())
            throw SmartAuthError("the server at " + TMVHttp::MaskedURL(base) +
                                 " offers no SMART login: .well-known/smart-configuration answered " +
                                 std::to_string(status) + " and its CapabilityStatement (metadata answered " +
                                 std::to_string(metadataStatus) + ") names no OAuth URIs");
    }
    // Both sources end here, so neither can hand out an endpoint that has not been checked.
    CheckEndpointURL(configuration.TokenEndpoint, "token endpoint");
    if (!configuration.AuthorizationEndpoint.empty())
        CheckEndpointURL(configuration.AuthorizationEndpoint, "authorization endpoint");
    return configuration;
}

// Leaves letters, digits and -._~ as they are, the same set as IsUnreserved. The two must agree,
// since ShownText looks for secrets in this encoding while RequestToken sends the one of
// AppendFormEncoded.
std::string FormEncode(std::string_view AText) { return PercentEncode(AText, "-._~"); }

namespace {

// Spelled out as ASCII ranges, so the locale has no say, unlike with isalnum.
bool IsUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The exact length AppendFormEncoded will produce: "a b" becomes a%20b, 1 + 3 + 1 = 5 bytes.
// RequestToken relies on it to reserve its buffer, so a change to one function needs the same
// change in the other.
std::size_t EncodedFormSize(std::string_view AText) {
    std::size_t size = 0;
    for (char c : AText) size += IsUnreserved(c) ? 1 : 3;
    return size;
}

// FormEncode(AText) appended to AOut, with no text of its own.
void AppendFormEncoded(std::string& AOut, std::string_view AText) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : AText) {
        if (IsUnreserved(c)) {
            AOut += c;
        } else {
            AOut += '%';
            // The cast matters where char is signed: byte 0xC3 would be negative and index outside
            // the table. As unsigned it gives 0xC and 0x3, so "%C3".
            AOut += kHex[static_cast<unsigned char>(c) >> 4];
            AOut += kHex[static_cast<unsigned char>(c) & 0xF];
        }
    }
}

}  // namespace

// The JWT by which a client proves it holds the key. iss and sub are both the client id, aud ties
// it to this one token endpoint, and a new random jti makes each call's assertion distinct, so one
// is made per request and not reused.
std::string MakeClientAssertion(const SigningKey& AKey, const std::string& AClientId,
                                const std::string& ATokenEndpoint) {
    // Wall-clock seconds since 1970, as JWT times are defined; the steady clock used for token
    // lifetimes has no such epoch.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string claims = "{\"iss\":";
    // Strings go through AppendJSONString so that a quote or backslash in a client id or URL
    // cannot break the claims.
    AppendJSONString(claims, AClientId);
    claims += ",\"sub\":";
    AppendJSONString(claims, AClientId);
    claims += ",\"aud\":";
    AppendJSONString(claims, ATokenEndpoint);
    // exp and iat come from the same reading of the clock, so they lie exactly kAssertionLifetime
    // apart.
    claims += ",\"exp\":" + std::to_string(now + kAssertionLifetime.count());
    claims += ",\"iat\":" + std::to_string(now);
    claims += ",\"jti\":";
    AppendJSONString(claims, RandomToken(24));
    claims += '}';
    return SignJwt(AKey, claims);
}

namespace {

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a guess was right. It needs equal lengths, hence the size test first; only the
// length can show.
bool SameSecret(const std::string& AGiven, const std::string& AExpected) {
    return AGiven.size() == AExpected.size() && CRYPTO_memcmp(AGiven.data(), AExpected.data(), AGiven.size()) == 0;
}

// The claims of an id_token, checked against the issuer discovery named,
// the client, the nonce sent (when one was) and the clock.
void ReadIdToken(SmartToken& AToken, const std::string& AClientId, const std::string& AIssuer,
                 const std::string& ANonce) {
    std::string claims;
    try {
        claims = JwtClaimsJson(AToken.IdToken);
    } catch (const EMVJoseError& e) {
        throw SmartAuthError(std::string("the token endpoint's id_token is not a JWT: ") + e.what());
    }
    const auto object = JsonObject(claims, "the id_token's claims");
    // Without an issuer from discovery there is nothing to compare iss with, so the answer is
    // refused rather than taken unchecked.
    if (AIssuer.empty())
        throw SmartAuthError("the token endpoint answered an id_token, but the server's discovery named no issuer "
                             "to hold it to");
    const std::string issuer = StringMember(*object, "iss", "the id_token");
    // Compared character by character: a trailing slash on one side only is a mismatch. The peer's
    // value is cut to 200 bytes before it is shown.
    if (issuer != AIssuer)
        throw SmartAuthError("the id_token was issued by \"" + PrintablePeerText(issuer.substr(0, 200)) +
                             "\", not by the server's issuer " + TMVHttp::MaskedURL(AIssuer) + " (its iss)");
    // An empty ANonce means none was sent and skips the test; a token that lacks the claim reads
    // as "" and fails it.
    if (!ANonce.empty() && !SameSecret(StringMember(*object, "nonce", "the id_token"), ANonce))
        throw SmartAuthError("the id_token does not carry the nonce of this login (its nonce)");
    // JWT allows aud to be one string or an array, so both shapes are tried; in an array it is
    // enough that the client is among the items.
    bool audience = object->GetString("aud") == AClientId;
    for (const std::string& item : StringList(*object, "aud")) audience = audience || item == AClientId;
    if (!audience) throw SmartAuthError("the id_token is not meant for the client " + AClientId + " (its aud)");
    const TMVPair* exp = object->GetPair("exp");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // No leeway for clock differences: a token whose exp equals the current second is already
    // refused. An exp that is missing or not an integer is refused too.
    if (!exp || !exp->Value() || exp->Value()->ValueType() != vtInteger || object->GetInteger("exp") <= now)
        throw SmartAuthError("the id_token has expired (or names no exp)");
    // Set only after all the checks above, so claims of a refused id_token never reach the token.
    AToken.FhirUser = StringMember(*object, "fhirUser", "the id_token");
    AToken.IdTokenClaims = claims;
}

}  // namespace

// Posts AForm and turns the answer into a SmartToken. ARequestedScope stands in when the answer
// names no scope; AClientId, AIssuer and ANonce serve only to check an id_token. It throws on any
// failed check and returns the token by value, so a caller that assigns the result keeps its
// former token on failure.
SmartToken RequestToken(TMVHttp& AHttp, const std::string& ATokenEndpoint, const TForm& AForm,
                        const std::string& ARequestedScope, const std::string& AClientId, const std::string& AIssuer,
                        const std::string& ANonce) {
    CheckEndpointURL(ATokenEndpoint, "token endpoint");
    // The destructor overwrites the text on every way out, exceptions included; one instance holds
    // the request body, the other the answer with its tokens.
    struct TWiped {
        std::string Text;
        ~TWiped() { OPENSSL_cleanse(Text.data(), Text.size()); }
    } wiped, wipedAnswer;
    // The form encoded straight into a buffer of its final size: no
    // temporary copy and no reallocation leaves a secret behind unwiped.
    std::string& body = wiped.Text;
    std::size_t size = 0;
    // Two more bytes per field for '=' and '&': grant_type=refresh_token counts 10 + 13 + 2 = 25.
    // The first field has no '&', so the total is one byte more than needed and the appends below
    // never outgrow the reserve.
    for (const auto& [name, value] : AForm) size += EncodedFormSize(name) + EncodedFormSize(value) + 2;
    body.reserve(size);
    for (const auto& [name, value] : AForm) {
        if (!body.empty()) body += '&';
        AppendFormEncoded(body, name);
        body += '=';
        AppendFormEncoded(body, value);
    }
    AHttp.set_ContentType("application/x-www-form-urlencoded");
    AHttp.set_Charset("");
    AHttp.set_Accept("application/json");
    const std::string where = "the token endpoint " + TMVHttp::MaskedURL(ATokenEndpoint);
    std::string& answer = wipedAnswer.Text;
    const auto sent = std::chrono::steady_clock::now();  // the lifetime counts from the request
    // Lives to the end of the function, so the message for an oversized answer can still read the
    // limit in force.
    const TAnswerBound bound(AHttp, kLongestSmartAnswer);
    try {
        answer = AHttp.Post(ATokenEndpoint, body);
    } catch (const EMVHttpError& e) {
        if (!IsOversized(e)) throw;
        throw SmartAuthError(where + " answered more than " + std::to_string(AHttp.MaxResponseSize()) +
                             " bytes: no token answer is that long (an access token must fit a request header)");
    } catch (const EMVHttpProtocolError& e) {
        std::string error, description;
        try {
            CheckStrictJSON(e.ErrorMessage());
            TMVObject object;
            object.set_AsJSON(e.ErrorMessage());
            error = ShownText(object.GetString("error"), AForm);
            description = ShownText(object.GetString("error_description"), AForm);
        } catch (const EMVError&) {
            // Not an OAuth error answer (a proxy's page): only its status is
            // shown, as it may echo the request.
        }
        throw SmartAuthError(where + " refused the request: " + std::to_string(e.ErrorCode()) +
                                 (error.empty() ? "" : " " + error) + (description.empty() ? "" : ": " + description),
                             e.ErrorCode(), error, description);
    }
    const auto object = JsonObject(answer, "the answer of " + where);
    SmartToken token;
    token.AccessToken = StringMember(*object, "access_token", "the token answer");
    const std::string type = StringMember(*object, "token_type", "the token answer");
    if (token.AccessToken.empty()) throw SmartAuthError(where + " answered no access_token");
    // The token is going to be sent as a bearer token, so another type would be of no use; a
    // missing token_type reads as "" and is refused as well.
    if (!SameText(type, "bearer"))
        throw SmartAuthError(where + " answered a token of type \"" + ShownText(type, AForm) + "\", not bearer");
    // The token ends up in a request header, where a line break would start a new header line. The
    // explicit length of 4 is needed because the set contains a NUL: without it the view would end
    // after "\r\n" and miss both NUL and blank.
    if (token.AccessToken.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos)
        throw SmartAuthError(where + " answered an access token holding blanks or line breaks");
    if (token.AccessToken.size() > kLongestAccessToken)
        throw SmartAuthError(where + " answered an access_token of " + std::to_string(token.AccessToken.size()) +
                             " bytes, longer than the " + std::to_string(kLongestAccessToken) +
                             " a request header can carry: refused");
    // expires_in is optional; when it is absent or null, Lifetime and ExpiresAt keep the defaults
    // of SmartToken. A value given as a string, such as "3600", is refused.
    if (const TMVPair* expires = object->GetPair("expires_in"); expires && expires->Value() && !expires->Value()->IsNull()) {
        if (expires->Value()->ValueType() != vtInteger || object->GetInteger("expires_in") <= 0)
            throw SmartAuthError(where + "'s expires_in is not a positive whole number");
        // (At most a year: a larger figure would overflow the clock.)
        token.Lifetime = std::chrono::seconds(std::min<std::int64_t>(object->GetInteger("expires_in"), 366 * 86400));
        // Time spent waiting for the answer counts against the token: with 3600 seconds and an
        // answer after 2, it has 3598 left, so the estimate errs on the early side.
        token.ExpiresAt = sent + token.Lifetime;
    }
    token.Scope = StringMember(*object, "scope", "the token answer");
    // In OAuth an answer without scope means that the scope asked for was granted.
    if (token.Scope.empty()) token.Scope = ARequestedScope;
    token.RefreshToken = StringMember(*object, "refresh_token", "the token answer");
    token.Patient = StringMember(*object, "patient", "the token answer");
    token.Encounter = StringMember(*object, "encounter", "the token answer");
    token.IdToken = StringMember(*object, "id_token", "the token answer");
    // Must come after IdToken is set, which ReadIdToken reads. A bad id_token discards the whole
    // answer, its access token included.
    if (!token.IdToken.empty()) ReadIdToken(token, AClientId, AIssuer, ANonce);
    return token;
}

// True when a token should be renewed before use. The margin is 30 seconds or a quarter of the
// lifetime, whichever is less: a 3600-second token is due 30 seconds before its end, a 60-second
// one 15 seconds before, a 5-second one 1.25 seconds before. Without the quarter, a token living
// under 30 seconds would be due at once, on every call.
bool ExpiresSoon(const SmartToken& AToken, std::chrono::steady_clock::time_point ANow) {
    if (AToken.AccessToken.empty()) return true;
    // max() marks a token without a known end; it is never renewed for its age, only through
    // RenewAccessToken after a refusal.
    if (AToken.ExpiresAt == std::chrono::steady_clock::time_point::max()) return false;
    // (In milliseconds: a quarter of a lifetime of a few seconds is not a whole second.)
    const auto margin = std::min<std::chrono::steady_clock::duration>(
        std::chrono::seconds(30), std::chrono::milliseconds(AToken.Lifetime) / 4);
    return ANow >= AToken.ExpiresAt - margin;
}

// ---- backend services ----

namespace {

// Runs while the delegating constructor's arguments are built, so a missing key file is reported
// before a missing client id.
SigningKey KeyOfOptions(const SmartBackendOptions& AOptions) {
    if (AOptions.keyFile.empty()) throw EMVError("a SMART backend login needs a key file (PEM or JWK Set)");
    return SigningKey::FromFile(AOptions.keyFile, AOptions.kid);
}

}  // namespace

// AOptions is copied here, not moved: KeyOfOptions reads it in the same argument list, whose order
// of evaluation is unspecified, and could otherwise find it emptied.
SmartBackendAuth::SmartBackendAuth(std::string ABaseURL, SmartBackendOptions AOptions,
                                   std::function<void(TMVHttp&)> AConfigureHttp)
    : SmartBackendAuth(std::move(ABaseURL), AOptions, KeyOfOptions(AOptions), std::move(AConfigureHttp)) {}

SmartBackendAuth::SmartBackendAuth(std::string ABaseURL, SmartBackendOptions AOptions, SigningKey AKey,
                                   std::function<void(TMVHttp&)> AConfigureHttp)
    : FBaseURL(WithSlash(std::move(ABaseURL))), FOptions(std::move(AOptions)), FKey(std::move(AKey)),
      FHttp(std::make_unique<TMVHttp>()), FTokenEndpoint(FOptions.tokenEndpoint) {
    if (FOptions.clientId.empty()) throw EMVError("a SMART backend login needs a client id");
    // A kid in the options overrides the one that came with the key.
    if (!FOptions.kid.empty()) FKey.set_Kid(FOptions.kid);
    if (AConfigureHttp) AConfigureHttp(*FHttp);
    // An endpoint given in the options skips discovery, and with it the checks of what the server
    // supports, so its address is checked here. Nothing is sent yet; the first request is made by
    // Login.
    if (!FTokenEndpoint.empty()) CheckEndpointURL(FTokenEndpoint, "token endpoint");
}

// Called with FMutex held, by AccessToken and RenewAccessToken; it must not lock it again, as
// std::mutex is not recursive.
void SmartBackendAuth::Login() {
    // The token is for the FHIR base: one it may not go to gets none.
    CheckEndpointURL(FBaseURL, "FHIR server");
    // Discovery runs until it has succeeded once; later logins reuse the endpoint.
    if (FTokenEndpoint.empty()) {
        const SmartConfiguration configuration = DiscoverSmart(FBaseURL, *FHttp);
        const std::string alg = JwsAlgorithmName(FKey.Algorithm());
        const std::string where = "the server at " + TMVHttp::MaskedURL(FBaseURL);
        // Each of these three tests applies only if the server published the list in question.
        // They refuse before anything is signed, with a clearer reason than the token endpoint
        // might give.
        if (!configuration.GrantTypes.empty() && !Lists(configuration.GrantTypes, "client_credentials"))
            throw SmartAuthError(where + " offers no backend services login (no client_credentials grant)");
        if (!configuration.TokenEndpointAuthMethods.empty() &&
            !Lists(configuration.TokenEndpointAuthMethods, "private_key_jwt"))
            throw SmartAuthError(where + " takes no signed client assertions (no private_key_jwt)");
        if (!configuration.SigningAlgorithms.empty() && !Lists(configuration.SigningAlgorithms, alg))
            throw SmartAuthError(where + " takes no " + alg + " client assertions");
        // Stored last, so a login refused above starts again with discovery the next time.
        FTokenEndpoint = configuration.TokenEndpoint;
    }
    // Counted before the request, so failed ones are included.
    ++FTokenRequests;
    // FToken changes only if RequestToken returns; after an exception the old token is still
    // there, which AccessToken relies on.
    FToken = RequestToken(*FHttp, FTokenEndpoint,
                          {{"grant_type", "client_credentials"},
                           {"scope", FOptions.scope},
                           {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                           {"client_assertion", MakeClientAssertion(FKey, FOptions.clientId, FTokenEndpoint)}},
                          FOptions.scope, FOptions.clientId);
}

// The lock is held throughout the login, so threads arriving meanwhile wait and then find the new
// token instead of each requesting their own.
std::string SmartBackendAuth::AccessToken() {
    std::lock_guard<std::mutex> lock(FMutex);
    const auto now = std::chrono::steady_clock::now();
    if (ExpiresSoon(FToken, now)) {
        try {
            Login();
        } catch (const EMVError&) {
            // A token in hand serves until it ends; then the failure is the caller's.
            if (FToken.AccessToken.empty() || now >= FToken.ExpiresAt) throw;
        }
    }
    return FToken.AccessToken;
}

std::string SmartBackendAuth::RenewAccessToken(const std::string& ARefused) {
    std::lock_guard<std::mutex> lock(FMutex);
    // ARefused is the token the server turned down. If two threads were both refused with token A,
    // the first logs in and gets B; the second then finds B in place and returns it without
    // another request.
    if (FToken.AccessToken == ARefused) Login();
    return FToken.AccessToken;
}

// Waits while a login is running, since that holds the same mutex; empty before the first token.
std::string SmartBackendAuth::GrantedScope() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FToken.Scope;
}

int SmartBackendAuth::TokenRequests() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FTokenRequests;
}

}  // namespace mv
