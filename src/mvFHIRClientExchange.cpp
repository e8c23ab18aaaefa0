// The client's exchange: the headers and credentials of each request, and
// the request itself with its retries.
#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <thread>

#include "mvfhir/mvFHIRClient.h"

namespace mv {

namespace {

// Each round packs up to three bytes into a 24-bit group and reads it back as four 6-bit digits.
// "a:b" is 61 3A 62 in hex, which gives the digits 24, 19, 41 and 34, so "YTpi". Empty text gives
// an empty string.
std::string Base64(std::string_view AText) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (std::size_t i = 0; i < AText.size(); i += 3) {
        std::array<unsigned, 3> bytes{};
        const std::size_t count = std::min<std::size_t>(3, AText.size() - i);
        for (std::size_t j = 0; j < count; ++j) bytes[j] = static_cast<unsigned char>(AText[i + j]);
        const unsigned group = bytes[0] << 16 | bytes[1] << 8 | bytes[2];
        // One byte needs two digits and two bytes need three, hence count + 1 digits and '=' for
        // the rest: "a" gives "YQ==". Bytes beyond the text are zero from the initialiser, so the
        // spare bits are zero too.
        for (std::size_t j = 0; j < 4; ++j) encoded += j <= count ? kDigits[(group >> (18 - 6 * j)) & 0x3F] : '=';
    }
    return encoded;
}

void CheckSecret(std::string_view ASecret, const char* AWhat) {
    // The explicit length 3 keeps the NUL in the searched set; a view built from the literal alone
    // would end before it.
    if (ASecret.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw EMVError(std::string("the ") + AWhat + " holds a line break or a NUL and is refused");
}

// "Basic ..." of a URL's user information; "" without any.
std::string BasicOfUserInfo(const std::string& AURL) {
    const auto [user, password] = TMVHttp::UserInfo(AURL);
    if (user.empty() && password.empty()) return {};
    CheckSecret(user + password, "user information of the URL");
    return "Basic " + Base64(user + ":" + password);
}

// Sets a component's time-outs for one try and puts them back afterwards.
class TTryTimeouts {
public:
    // The old values are read before either setter runs, so the destructor has the configured
    // ones. A time-out of 0 or less counts as no limit: with 12000 ms left, 30000 becomes 12000,
    // 5000 stays and 0 becomes 12000.
    TTryTimeouts(TMVHttp& AHttp, long ALeftMs)
        : FHttp(AHttp), FTimeoutMs(AHttp.TimeoutMs()), FConnectTimeoutMs(AHttp.ConnectTimeoutMs()) {
        AHttp.set_TimeoutMs(FTimeoutMs > 0 ? std::min(FTimeoutMs, ALeftMs) : ALeftMs);
        AHttp.set_ConnectTimeoutMs(FConnectTimeoutMs > 0 ? std::min(FConnectTimeoutMs, ALeftMs) : ALeftMs);
    }
    // Runs also when the request throws, before the catch block is entered, so the next try starts
    // from the configured values again.
    ~TTryTimeouts() {
        FHttp.set_TimeoutMs(FTimeoutMs);
        FHttp.set_ConnectTimeoutMs(FConnectTimeoutMs);
    }
    TTryTimeouts(const TTryTimeouts&) = delete;
    TTryTimeouts& operator=(const TTryTimeouts&) = delete;

private:
    TMVHttp& FHttp;
    long FTimeoutMs;
    long FConnectTimeoutMs;
};

// A header line of the hook or an interaction: "Name=Value" or "Name: value",
// whichever separator comes first (a header name holds neither).
std::pair<std::string, std::string> HeaderOfLine(const std::string& ALine) {
    const std::size_t split = ALine.find_first_of(":=");
    // In "If-None-Exist=identifier=a:b" the '=' comes first, so everything after it, with its own
    // '=' and ':', is the value.
    if (split != std::string::npos && ALine[split] == ':') return TMVHttp::ParseHeaderLine(ALine);
    // Without a separator the whole line is the name and the value is empty. This form bypasses
    // ParseHeaderLine, so its halves are checked here.
    std::pair<std::string, std::string> header{ALine.substr(0, split),
                                               split == std::string::npos ? "" : ALine.substr(split + 1)};
    TMVHttp::CheckHeader(header.first, header.second);
    return header;
}

// A request the server may get twice without harm: FHIR's idempotent
// interactions, a conditional create, and a search sent as a POST.
bool IsRepeatable(TMVHTTPVerb AVerb, const std::string& AURL, const TMVHttpHeaders& AHeaders) {
    if (AVerb == hvGet || AVerb == hvPut || AVerb == hvDelete) return true;
    if (AVerb != hvPost) return false;
    // The query is cut off first, because URLOf may have added a format parameter after
    // "/_search".
    const std::string path = AURL.substr(0, AURL.find('?'));
    return path.ends_with("/_search") ||
           std::any_of(AHeaders.begin(), AHeaders.end(),
                       [](const auto& AHeader) { return SameText(AHeader.first, "If-None-Exist"); });
}

long ElapsedMs(std::chrono::steady_clock::time_point AStart) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - AStart).count());
}

// Too many requests and the gateway or availability errors, which may pass. Status 0, given for a
// failure without an HTTP answer, is not among them.
bool IsRetryStatus(int AStatus) { return AStatus == 429 || AStatus == 502 || AStatus == 503 || AStatus == 504; }

}  // namespace

void TmvFHIRClient::AddHeader(const std::string& ALine) { FHeaders.push_back(TMVHttp::ParseHeaderLine(ALine)); }

void TmvFHIRClient::set_BearerToken(const std::string& AToken) {
    CheckSecret(AToken, "bearer token");
    FAuthorization = AToken.empty() ? std::string() : "Bearer " + AToken;
    FTokenSource.reset();
}

void TmvFHIRClient::set_TokenSource(std::shared_ptr<TMVTokenSource> ASource) {
    FTokenSource = std::move(ASource);
    FAuthorization.clear();
}

void TmvFHIRClient::set_BasicCredentials(const std::string& AUser, const std::string& APassword) {
    CheckSecret(AUser, "user name");
    CheckSecret(APassword, "password");
    if (AUser.find(':') != std::string::npos) throw EMVError("a user name for basic credentials may not hold ':'");
    FAuthorization = "Basic " + Base64(AUser + ":" + APassword);
    FTokenSource.reset();
}

void TmvFHIRClient::PrepareRequest(TMVHTTPVerb AVerb, const std::string& AURL, const TStringArray& AHeaders) {
    TMVHttp& http = Transport();
    TStringArray lines = AHeaders;
    if (FOnSetHeader) FOnSetHeader(VerbName(AVerb), AURL, lines);
    FRequestHeaders.clear();
    for (const std::string& line : lines) FRequestHeaders.push_back(HeaderOfLine(line));
    const std::string origin = TMVHttp::Origin(AURL);
    if (!origin.empty() && origin == TMVHttp::Origin(FURL)) {
        FRequestHeaders.insert(FRequestHeaders.end(), FHeaders.begin(), FHeaders.end());
        // The base URL's user information goes with every request to its
        // origin, not only with URLs that repeat it (a server's page links
        // never do).
        if (FTokenSource || FAuthorization.starts_with("Bearer ")) CheckTokenSafeURL(AURL, "FHIR server");
        if (FTokenSource) {
            FSentToken = FTokenSource->AccessToken();
            CheckSecret(FSentToken, "access token");
            if (!FSentToken.empty()) FRequestHeaders.emplace_back("Authorization", "Bearer " + FSentToken);
        } else {
            const std::string authorization = FAuthorization.empty() ? BasicOfUserInfo(FURL) : FAuthorization;
            if (!authorization.empty()) FRequestHeaders.emplace_back("Authorization", authorization);
        }
    }
    const std::string fhirType = ContentTypeOf(FEncodingFormat, FFhirVersion);
    http.set_ContentType((FBodyType.empty() ? fhirType : FBodyType) + "; charset=utf-8");
    http.set_Accept(fhirType);
    http.set_Charset("utf-8");
}

void TmvFHIRClient::ExecuteRequest(TMVHTTPVerb AVerb, const std::string& AURL, const TStringArray& AHeaders,
                                   std::string& AResponse, const std::string& ARequest) {
    FReadLog.Clear();
    FLastResponseCode = 0;
    FLastResponseText.clear();
    FLastOutcome.reset();
    FLastVersionId.clear();
    FReturnedBody.clear();
    // The request's headers (credentials among them) and body type live no
    // longer than it.
    struct TForget {
        TmvFHIRClient& Client;
        ~TForget() {
            Client.FRequestHeaders.clear();
            Client.FBodyType.clear();
            Client.FSentToken.clear();
        }
    } forget{*this};
    if (AVerb == hvOptions) throw EMVError(std::string("the ") + VerbName(AVerb) + " verb is not supported");
    PrepareRequest(AVerb, AURL, AHeaders);
    TMVHttp& http = Transport();
    const std::string encoded = TMVHttp::URLEncode(AURL);
    const bool withBody = AVerb == hvPost || AVerb == hvPut || AVerb == hvPatch;
    try {
        AResponse = SendRenewingToken(AVerb, encoded, withBody ? &ARequest : nullptr);
        FLastResponseCode = http.ResponseCode();
        FLastResponseText = http.ResponseText();
        KeepVersionId();
        KeepOperationOutcome(AResponse);
    } catch (const EMVHttpProtocolError& error) {
        FLastResponseCode = error.ErrorCode();
        FLastResponseText = error.ErrorMessage().empty() ? error.Message() : error.ErrorMessage();
        KeepOperationOutcome(error.ErrorMessage());
    }
}

std::string TmvFHIRClient::SendRenewingToken(TMVHTTPVerb AVerb, const std::string& AURL, const std::string* ABody) {
    try {
        return SendWithRetries(AVerb, AURL, ABody);
    } catch (const EMVHttpProtocolError& error) {
        if (error.ErrorCode() != 401 || FSentToken.empty()) throw;
        // A refused request was not carried out, so sending it again with a
        // fresh token is safe whatever its verb; once only.
        const std::string fresh = FTokenSource->RenewAccessToken(FSentToken);
        if (fresh.empty() || fresh == FSentToken) throw;
        CheckSecret(fresh, "access token");
        FSentToken = fresh;
        for (auto& header : FRequestHeaders)
            if (header.first == "Authorization") header.second = "Bearer " + fresh;
        return SendWithRetries(AVerb, AURL, ABody);
    }
}

std::string TmvFHIRClient::SendWithRetries(TMVHTTPVerb AVerb, const std::string& AURL, const std::string* ABody) {
    TMVHttp& http = Transport();
    const bool repeatable = IsRepeatable(AVerb, AURL, FRequestHeaders);
    // Tries after the first stay within the retry time limit; the first try
    // of a request that is not repeatable keeps the transport's own time-outs
    // (cut short, its answer would be lost).
    const bool bounded = FMaxRetries > 0 && FRetryTimeLimitMs > 0;
    const auto start = std::chrono::steady_clock::now();
    FLastRetryCount = 0;
    for (;; ++FLastRetryCount) {
        long wait = -1;
        try {
            if (!bounded || (!repeatable && FLastRetryCount == 0))
                return http.Request(VerbName(AVerb), AURL, ABody, FRequestHeaders);
            TTryTimeouts timeouts(http, std::max(1L, FRetryTimeLimitMs - ElapsedMs(start)));
            return http.Request(VerbName(AVerb), AURL, ABody, FRequestHeaders);
        } catch (const EMVHttpProtocolError& error) {
            wait = RetryWait(repeatable, error.ErrorCode(), false, false, FLastRetryCount, ElapsedMs(start));
            if (wait < 0) throw;
        } catch (const EMVHttpError& error) {
            wait = RetryWait(repeatable, 0, error.ConnectionFailure(), error.NeverConnected(), FLastRetryCount,
                             ElapsedMs(start));
            if (wait < 0) throw;
        }
        SleepUnlessCancelled(http, wait);
    }
}

void TmvFHIRClient::SleepUnlessCancelled(const TMVHttp& AHttp, long AMs) {
    // In slices, so that a cancelled request (TMVHttp::set_CancelFlag) stops waiting.
    constexpr long kSliceMs = 50;
    for (long left = AMs; left > 0; left -= kSliceMs) {
        if (AHttp.CancelRequested()) throw RequestCancelled("the request was cancelled while waiting to try again");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kSliceMs)));
    }
}

namespace {

// The version of an ETag: W/"3" or "3" gives 3; anything else "".
std::string VersionOfETag(std::string_view AETag) {
    if (AETag.starts_with("W/")) AETag.remove_prefix(2);
    // The shortest usable tag is a quoted single character, three in all; an empty pair of quotes
    // is refused here.
    if (AETag.size() < 3 || AETag.front() != '"' || AETag.back() != '"') return {};
    const std::string version(AETag.substr(1, AETag.size() - 2));
    return TmvFHIRClient::IsValidId(version) ? version : std::string();
}

// The version of a location's "_history/3"; "" without a usable one.
std::string VersionOfLocation(const std::string& ALocation) {
    const std::size_t start = ALocation.find("/_history/");
    if (start == std::string::npos) return {};
    const std::size_t from = start + 10;
    // Without a further separator find_first_of gives npos; the unsigned difference is then still
    // larger than the rest, and substr takes all of it.
    const std::string version = ALocation.substr(from, ALocation.find_first_of("/?#", from) - from);
    return TmvFHIRClient::IsValidId(version) ? version : std::string();
}

}  // namespace

void TmvFHIRClient::KeepVersionId() {
    const TMVHttp& http = Transport();
    std::string version = VersionOfETag(http.ResponseHeader("ETag"));
    // The ETag has precedence; a location is read only while no version has been found.
    for (const char* header : {"Location", "Content-Location"})
        if (version.empty()) version = VersionOfLocation(http.ResponseHeader(header));
    FLastVersionId = version;
}

long TmvFHIRClient::RetryWait(bool ARepeatable, int AStatus, bool AConnectionFailure, bool ANeverConnected, int ATry,
                              long AElapsedMs) const {
    if (ATry >= FMaxRetries) return -1;
    long wait = AConnectionFailure ? -1 : TMVHttp::RetryAfterMs(Transport().ResponseHeader("Retry-After"));
    if (ARepeatable) {
        if (!AConnectionFailure && !IsRetryStatus(AStatus)) return -1;
    } else {
        // Sent again only when the server is known not to have acted: it
        // said "not now" with a time to come back, or the connection never
        // opened.
        const bool notNow = (AStatus == 429 || AStatus == 503) && wait >= 0;
        if (!notNow && !ANeverConnected) return -1;
    }
    if (wait < 0) wait = FRetryDelayMs << std::min(ATry, 16);
    // A wait that leaves no time for the next try is not made.
    return FRetryTimeLimitMs > 0 && wait >= FRetryTimeLimitMs - AElapsedMs ? -1 : wait;
}

}  // namespace mv
