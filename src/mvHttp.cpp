#include "mvfhir/mvHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>

namespace mv {

namespace {

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Trimmed(std::string_view AText) {
    std::size_t first = AText.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    std::size_t last = AText.find_last_not_of(" \t\r\n");
    return std::string(AText.substr(first, last - first + 1));
}

// CR and LF would start another header or the body; a NUL ends the C string
// libcurl sends, silently cutting the value.
bool HasLineBreak(std::string_view AText) {
    return AText.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Frees a curl_slist when the request is done.
struct TSlist {
    curl_slist* list = nullptr;
    ~TSlist() { curl_slist_free_all(list); }
    void Append(const std::string& ALine) {
        if (HasLineBreak(ALine)) throw EMVError("a request header holds a line break or a NUL and is refused");
        curl_slist* grown = curl_slist_append(list, ALine.c_str());
        if (!grown) throw EMVHttpError("out of memory building request headers");
        list = grown;
    }
};

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }


// "scheme://host:port" of a URL (default ports filled in), or "" when it
// does not parse.
std::string OriginOf(const std::string& AURL) {
    CURLU* url = curl_url();
    if (!url) return {};
    std::string origin;
    if (curl_url_set(url, CURLUPART_URL, AURL.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            origin = std::string(scheme) + "://" + host + ":" + port;
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(url);
    return origin;
}

bool IsRedirect(int ACode) { return ACode == 301 || ACode == 302 || ACode == 303 || ACode == 307 || ACode == 308; }

constexpr int kMaxRedirects = 5;

// libcurl's own bound on how long a kept connection may idle and still be used.
constexpr long kMaxAgeConnS = 118;

}  // namespace

// Where the body goes, and how much of it may come.
struct TMVHttp::TBody {
    std::string Text;
    std::size_t Limit = 0;
    bool Exceeded = false;
    // A download's successful body goes to Sink instead of Text.
    CURL* Curl = nullptr;
    const std::function<void(std::string_view)>* Sink = nullptr;
    std::uint64_t SinkLimit = 0;
    std::uint64_t SinkBytes = 0;
    std::exception_ptr SinkError;
};

// The body of a request that is not repeatable, given to libcurl as it asks
// for it. libcurl rewinds a body only to send it again (its second try after
// a kept connection closed without an answer); once any of it was given,
// the rewind is refused, so that second try fails instead.
struct TMVHttp::TUpload {
    const std::string* Body = nullptr;
    std::size_t Given = 0;
    bool Refused = false;  // libcurl wanted to send the body again
};

TMVHttp::TMVHttp() {
    InitCurlOnce();
    FCurl = curl_easy_init();
    if (!FCurl) throw EMVHttpError("libcurl could not make a handle");
}

TMVHttp::~TMVHttp() { curl_easy_cleanup(FCurl); }

namespace {

// RFC 9110's token characters, the only ones a header name may hold.
bool IsTokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

void TMVHttp::CheckHeader(std::string_view AName, std::string_view AValue) {
    bool token = !AName.empty();
    for (char c : AName) token = token && IsTokenChar(c);
    if (!token)
        throw EMVError("the request header name \"" + std::string(AName.substr(0, 40)) + "\" is not a header name");
    if (HasLineBreak(AValue))
        throw EMVError("the value of the request header \"" + std::string(AName) +
                       "\" holds a line break or a NUL and is refused");
}

void TMVHttp::AddCustomHeader(const std::string& AName, const std::string& AValue) {
    CheckHeader(AName, AValue);
    FCustomHeaders.emplace_back(AName, AValue);
}

void TMVHttp::AddCustomHeader(const std::string& ALine) {
    auto [name, value] = ParseHeaderLine(ALine);
    FCustomHeaders.emplace_back(std::move(name), std::move(value));
}

std::pair<std::string, std::string> TMVHttp::ParseHeaderLine(std::string_view ALine) {
    const std::size_t colon = ALine.find(':');
    if (colon == std::string_view::npos)
        throw EMVError("the request header \"" + std::string(ALine.substr(0, 40)) + "\" is not \"Name: value\"");
    std::pair<std::string, std::string> header{std::string(ALine.substr(0, colon)), Trimmed(ALine.substr(colon + 1))};
    CheckHeader(header.first, ALine.substr(colon + 1));
    return header;
}

bool TMVHttp::IsSecretHeader(std::string_view AName) {
    return SameText(AName, "Authorization") || SameText(AName, "Proxy-Authorization") || SameText(AName, "Cookie") ||
           SameText(AName, "Set-Cookie");
}

std::string TMVHttp::ShownHeaderValue(std::string_view AName, std::string_view AValue) {
    return IsSecretHeader(AName) ? std::string("***") : MaskedText(AValue);
}

namespace {

// A URL's user information and where it lies, found by libcurl's URL parser.
struct TUserInfo {
    bool Parsed = false;  // libcurl reads the text as a URL
    std::string User;      // decoded
    std::string Password;  // decoded
    bool Present = false;
};

TUserInfo ParseUserInfo(const std::string& AURL) {
    TUserInfo info;
    CURLU* url = curl_url();
    if (!url) return info;
    if (curl_url_set(url, CURLUPART_URL, AURL.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        info.Parsed = true;
        char* user = nullptr;
        char* password = nullptr;
        if (curl_url_get(url, CURLUPART_USER, &user, CURLU_URLDECODE) == CURLUE_OK) info.User = user;
        if (curl_url_get(url, CURLUPART_PASSWORD, &password, CURLU_URLDECODE) == CURLUE_OK) info.Password = password;
        info.Present = user || password;
        curl_free(user);
        curl_free(password);
    }
    curl_url_cleanup(url);
    return info;
}

bool IsSchemeChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Where the user information of the URL AURL ends (its '@', an index into
// AURL), or npos; AAuthority is where the part after "://" begins. libcurl's
// parser decides: user information it finds runs to the last '@' of the
// authority. A text it cannot read as a URL (a password holding an unencoded
// '/', '?' or '#') is masked up to its last '@': masking too much is safe,
// too little is not. A path step holding '@' counts as user information too
// ("http://alice:12/x@host" would show "12/x" otherwise), and so does a
// query or fragment right after the authority holding '@'
// ("http://bob:2024#Secret@host" reads as host bob, port 2024).
std::size_t UserInfoEnd(const std::string& AURL, std::size_t AAuthority) {
    const TUserInfo info = ParseUserInfo(AURL);
    const std::size_t last = AURL.rfind('@');
    if (last == std::string::npos || last < AAuthority) return std::string::npos;
    if (!info.Parsed) return last;
    const std::size_t authorityEnd = AURL.find_first_of("/?#", AAuthority);
    if (!info.Present && authorityEnd != std::string::npos && AURL[authorityEnd] != '/') return last;
    // "http://bob:20/x?s@host" parses as host "bob", port 20: a password that
    // starts with digits and holds a '/' reads as a port and a path. With a
    // port and an '@' further on, the text is masked to that '@' (too much
    // rather than a password).
    if (!info.Present && AURL.find(':', AAuthority) < authorityEnd) return last;
    const std::size_t pathEnd = AURL.find_first_of("?#", AAuthority);
    const std::string_view scope = std::string_view(AURL).substr(0, info.Present ? authorityEnd : pathEnd);
    const std::size_t at = scope.rfind('@');
    return at == std::string_view::npos || at < AAuthority ? std::string::npos : at;
}

// AText with the user information of each URL in it replaced. A URL begins
// with its scheme and runs to a blank (a password may hold quotes).
std::string ReplaceUserInfo(std::string_view AText, std::string_view AReplacement, bool AWholeURL) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t scheme = AText.find("://"); scheme != std::string_view::npos;
         scheme = AText.find("://", std::max(from, scheme + 3))) {
        std::size_t start = scheme;
        while (start > from && IsSchemeChar(AText[start - 1])) --start;
        const std::size_t end = AWholeURL ? AText.size() : AText.find_first_of(" \t\r\n", scheme);
        const std::string url(AText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        const std::size_t at = UserInfoEnd(url, scheme + 3 - start);
        if (at == std::string::npos) continue;
        out.append(AText.substr(from, scheme + 3 - from));
        out += AReplacement;
        from = start + at + 1;
    }
    out.append(AText.substr(from));
    return out;
}

}  // namespace

std::string TMVHttp::Origin(const std::string& AURL) { return OriginOf(AURL); }

std::string TMVHttp::MaskedURL(std::string_view AURL) { return ReplaceUserInfo(AURL, "***@", true); }

std::string TMVHttp::URLWithoutUserInfo(std::string_view AURL) { return ReplaceUserInfo(AURL, "", true); }

std::string TMVHttp::MaskedText(std::string_view AText) { return ReplaceUserInfo(AText, "***@", false); }

std::pair<std::string, std::string> TMVHttp::UserInfo(const std::string& AURL) {
    const TUserInfo info = ParseUserInfo(AURL);
    return {info.User, info.Password};
}

void TMVHttp::set_ContentType(const std::string& Value) {
    std::size_t semicolon = Value.find(';');
    FContentType = Trimmed(Value.substr(0, semicolon));
    if (semicolon == std::string::npos) return;
    std::string parameters = Value.substr(semicolon + 1);
    std::size_t charset = parameters.find("charset=");
    if (charset != std::string::npos) FCharset = Trimmed(parameters.substr(charset + 8));
}

std::string TMVHttp::ResponseHeader(std::string_view AName) const {
    for (const auto& [name, value] : FResponseHeaders)
        if (SameText(name, AName)) return value;
    return {};
}

std::size_t TMVHttp::OnHeader(char* AData, std::size_t ASize, std::size_t ACount, void* AThis) {
    auto* self = static_cast<TMVHttp*>(AThis);
    std::string_view line(AData, ASize * ACount);
    if (line.starts_with("HTTP/")) {
        // A new response (after a 100 Continue or a redirect): start afresh.
        self->FResponseText = Trimmed(line);
        self->FResponseHeaders.clear();
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        self->FResponseHeaders.emplace_back(Trimmed(line.substr(0, colon)), Trimmed(line.substr(colon + 1)));
    }
    return ASize * ACount;
}

std::size_t TMVHttp::OnBody(char* AData, std::size_t ASize, std::size_t ACount, void* ABody) {
    auto* body = static_cast<TBody*>(ABody);
    const std::size_t size = ASize * ACount;
    long status = 0;
    if (body->Sink) curl_easy_getinfo(body->Curl, CURLINFO_RESPONSE_CODE, &status);
    if (body->Sink && status >= 200 && status < 300) {
        if (size > body->SinkLimit - body->SinkBytes) {
            body->Exceeded = true;
            return 0;
        }
        try {
            (*body->Sink)(std::string_view(AData, size));
        } catch (...) {
            body->SinkError = std::current_exception();
            return 0;
        }
        body->SinkBytes += size;
        return size;
    }
    if (size > body->Limit - body->Text.size()) {
        body->Exceeded = true;
        return 0;  // stops the transfer
    }
    body->Text.append(AData, size);
    return size;
}

std::string TMVHttp::Perform(const std::string& AVerb, const std::string& AURL, const std::string* ABody,
                             const TMVHttpHeaders& AHeaders) {
    if (AVerb.empty() || !std::all_of(AVerb.begin(), AVerb.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        throw EMVError("\"" + AVerb.substr(0, 20) + "\" is not an HTTP verb");
    for (const auto& [name, value] : AHeaders) CheckHeader(name, value);
    const bool follow = FFollowRedirects && AVerb == "GET";
    std::string url = AURL;
    bool sameOrigin = true;
    const std::string origin = OriginOf(AURL);
    for (int redirects = 0;; ++redirects) {
        std::string response = PerformOnce(AVerb, url, ABody, AHeaders, sameOrigin);
        if (!follow || !IsRedirect(FResponseCode) || redirects == kMaxRedirects) return response;
        char* location = nullptr;
        curl_easy_getinfo(FCurl, CURLINFO_REDIRECT_URL, &location);
        if (!location) return response;
        if (SameText(OriginOf(url).substr(0, 8), "https://") && !SameText(OriginOf(location).substr(0, 8), "https://"))
            throw EMVHttpError(AVerb + " " + MaskedURL(url) + ": the redirect to " + MaskedURL(location) +
                               " leaves https for plain http and is refused");
        url = location;
        // Custom headers (keys, tokens) never travel to another origin.
        sameOrigin = sameOrigin && OriginOf(url) == origin;
    }
}

namespace {

// Failures where the connection could not be made or broke before a whole
// answer came: another try may succeed.
bool IsConnectionFailure(CURLcode ACode) {
    return ACode == CURLE_COULDNT_CONNECT || ACode == CURLE_GOT_NOTHING || ACode == CURLE_SEND_ERROR ||
           ACode == CURLE_RECV_ERROR;
}

// POST and PATCH: a server may act on each one it gets, so neither is ever
// sent twice by the transport.
bool IsOnceOnly(const std::string& AVerb) { return AVerb == "POST" || AVerb == "PATCH"; }

// Failures after which a request may have reached the server, with no
// answer seen: the connection closed or broke, or the exchange ran out of
// time. (A refused connection, an unknown host and a failed TLS handshake
// come before any of the request is sent.)
bool MayHaveBeenSent(CURLcode ACode) {
    return ACode == CURLE_GOT_NOTHING || ACode == CURLE_SEND_ERROR || ACode == CURLE_RECV_ERROR ||
           ACode == CURLE_SEND_FAIL_REWIND || ACode == CURLE_OPERATION_TIMEDOUT || ACode == CURLE_PARTIAL_FILE;
}

// libcurl refuses headers over 300 KiB in all as a receive error ("Too large
// response headers") and one header over 100 KiB as running out of memory
// once the status line has come: an answer too large, not a broken
// connection, and no other try will fare better. libcurl 8.6 and later
// say so with CURLE_TOO_LARGE.
bool AreHeadersTooLarge(CURLcode ACode, const std::string& AReason, bool AStatusLineCame) {
#if LIBCURL_VERSION_NUM >= 0x080600
    if (ACode == CURLE_TOO_LARGE) return true;
#endif
    return (ACode == CURLE_RECV_ERROR && AReason.find("Too large response headers") != std::string::npos) ||
           (ACode == CURLE_OUT_OF_MEMORY && AStatusLineCame);
}

}  // namespace

void TMVHttp::PrepareCookies(const std::string& AURL) {
    if (FAcceptCookies && !FCookieEngineOn) {
        curl_easy_setopt(FCurl, CURLOPT_COOKIEFILE, "");  // starts the engine, reading no file
        FCookieEngineOn = true;
    }
    if (!FCookieEngineOn) return;
    const std::string origin = OriginOf(AURL);
    if (!FAcceptCookies || origin != FCookieOrigin) curl_easy_setopt(FCurl, CURLOPT_COOKIELIST, "ALL");
    FCookieOrigin = FAcceptCookies ? origin : std::string();
}

std::string TMVHttp::PerformOnce(const std::string& AVerb, const std::string& AURL, const std::string* ABody,
                                 const TMVHttpHeaders& AHeaders, bool AWithHeaders) {
    if (CancelRequested()) throw RequestCancelled(AVerb + " " + MaskedURL(AURL) + " was cancelled before it was sent");
    // Every option is set afresh on the one handle, which keeps its
    // connections and cookies between requests.
    FResponseCode = 0;
    FResponseText.clear();
    FResponseHeaders.clear();
    TBody response;
    response.Limit = FMaxResponseSize;
    response.Curl = FCurl;
    response.Sink = FSink;
    response.SinkLimit = FSinkLimit;
    char errorText[CURL_ERROR_SIZE] = "";
    TSlist headers;
    if (AWithHeaders) {
        for (const auto& [name, value] : FCustomHeaders) headers.Append(name + ": " + value);
        for (const auto& [name, value] : AHeaders) headers.Append(name + ": " + value);
    }
    if (ABody && !FContentType.empty())
        headers.Append("Content-Type: " + FContentType + (FCharset.empty() ? "" : "; charset=" + FCharset));
    if (!FAccept.empty()) headers.Append("Accept: " + FAccept);
    headers.Append("Expect:");  // no 100-continue round trip for bodies

    curl_easy_setopt(FCurl, CURLOPT_URL, AURL.c_str());
    curl_easy_setopt(FCurl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(FCurl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(FCurl, CURLOPT_HEADERFUNCTION, &TMVHttp::OnHeader);
    curl_easy_setopt(FCurl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(FCurl, CURLOPT_WRITEFUNCTION, &TMVHttp::OnBody);
    curl_easy_setopt(FCurl, CURLOPT_WRITEDATA, &response);
    if (FUserAgent.find_first_of("\r\n") != std::string::npos)
        throw EMVError("the user agent holds a line break and is refused");
    curl_easy_setopt(FCurl, CURLOPT_USERAGENT, FUserAgent.c_str());
    curl_easy_setopt(FCurl, CURLOPT_CONNECTTIMEOUT_MS, FConnectTimeoutMs);
    // A download may take long: it fails when it stalls (nothing for the
    // time-out) rather than when the whole transfer outlasts the time-out.
    curl_easy_setopt(FCurl, CURLOPT_TIMEOUT_MS, FSink ? FDownloadTimeoutMs : FTimeoutMs);
    curl_easy_setopt(FCurl, CURLOPT_LOW_SPEED_LIMIT, FSink ? 1L : 0L);
    curl_easy_setopt(FCurl, CURLOPT_LOW_SPEED_TIME, FSink ? std::max(FTimeoutMs / 1000, 1L) : 0L);
    curl_easy_setopt(FCurl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(FCurl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(FSink ? std::max<std::uint64_t>(FSinkLimit, FMaxResponseSize) : FMaxResponseSize));
    curl_easy_setopt(FCurl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(FCurl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(FCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(FCurl, CURLOPT_SSL_VERIFYPEER, FVerifyTLS ? 1L : 0L);
    curl_easy_setopt(FCurl, CURLOPT_SSL_VERIFYHOST, FVerifyTLS ? 2L : 0L);
    if (!FCABundle.empty()) curl_easy_setopt(FCurl, CURLOPT_CAINFO, FCABundle.c_str());
    curl_easy_setopt(FCurl, CURLOPT_PROXY, FProxy.empty() ? nullptr : FProxy.c_str());
    // "" offers every encoding libcurl decodes (gzip, deflate); nullptr
    // neither offers nor decodes.
    curl_easy_setopt(FCurl, CURLOPT_ACCEPT_ENCODING, FAcceptCompressed ? "" : nullptr);
    // libcurl sends a request again by itself, on a fresh connection, when
    // a kept connection closes before any answer: harmless for the other
    // verbs, not for a POST or PATCH the server may have carried out. Their
    // bodies come through TUpload, whose rewind (needed for that second
    // try) is refused; one without a body has nothing to rewind and takes a
    // fresh connection instead. A kept connection idle for more than a
    // second is not used for them either, so a server's closing of an idle
    // connection seldom meets one of them.
    const bool onceOnly = IsOnceOnly(AVerb);
    TUpload upload;
    upload.Body = ABody;
    if (ABody && onceOnly && !ABody->empty()) {
        curl_easy_setopt(FCurl, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(FCurl, CURLOPT_POST, 1L);
        curl_easy_setopt(FCurl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ABody->size()));
        curl_easy_setopt(FCurl, CURLOPT_READFUNCTION, &TMVHttp::OnUpload);
        curl_easy_setopt(FCurl, CURLOPT_READDATA, &upload);
        curl_easy_setopt(FCurl, CURLOPT_SEEKFUNCTION, &TMVHttp::OnUploadSeek);
        curl_easy_setopt(FCurl, CURLOPT_SEEKDATA, &upload);
    } else if (ABody) {
        curl_easy_setopt(FCurl, CURLOPT_POSTFIELDS, ABody->data());
        curl_easy_setopt(FCurl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ABody->size()));
    } else {
        curl_easy_setopt(FCurl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(FCurl, CURLOPT_FRESH_CONNECT, onceOnly && (!ABody || ABody->empty()) ? 1L : 0L);
    curl_easy_setopt(FCurl, CURLOPT_MAXAGE_CONN, onceOnly ? 1L : kMaxAgeConnS);
    curl_easy_setopt(FCurl, CURLOPT_CUSTOMREQUEST, AVerb.c_str());
    curl_easy_setopt(FCurl, CURLOPT_NOPROGRESS, FCancelFlag ? 0L : 1L);
    curl_easy_setopt(FCurl, CURLOPT_XFERINFOFUNCTION, FCancelFlag ? &TMVHttp::OnProgress : nullptr);
    curl_easy_setopt(FCurl, CURLOPT_XFERINFODATA, FCancelFlag);
    FRefusedAddress.clear();
    curl_easy_setopt(FCurl, CURLOPT_OPENSOCKETFUNCTION, FRefuseLinkLocal ? &TMVHttp::OnOpenSocket : nullptr);
    curl_easy_setopt(FCurl, CURLOPT_OPENSOCKETDATA, FRefuseLinkLocal ? this : nullptr);
    PrepareCookies(AURL);

    CURLcode result = curl_easy_perform(FCurl);
    // The handle outlives this call's buffers: let it point at none of them.
    curl_easy_setopt(FCurl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(FCurl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(FCurl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(FCurl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(FCurl, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(FCurl, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(FCurl, CURLOPT_SEEKFUNCTION, nullptr);
    curl_easy_setopt(FCurl, CURLOPT_SEEKDATA, nullptr);
    if (response.SinkError) std::rethrow_exception(response.SinkError);
    if (result == CURLE_ABORTED_BY_CALLBACK && CancelRequested()) {
        FResponseCode = 0;
        throw RequestCancelled(AVerb + " " + MaskedURL(AURL) + " was cancelled in flight");
    }
    if (result != CURLE_OK && !FRefusedAddress.empty()) {
        FResponseCode = 0;
        throw EMVHttpError(AVerb + " " + MaskedURL(AURL) + " is refused: its host is at " + FRefusedAddress +
                           ", a link-local or unspecified address");
    }
    // A stall or a connect time-out ends with the same code: the overall
    // bound is named only when the transfer ran that long (90% of it, in
    // microseconds: libcurl's clock and its time-out differ a little).
    curl_off_t totalUs = 0;
    if (result == CURLE_OPERATION_TIMEDOUT && FSink && FDownloadTimeoutMs > 0 &&
        curl_easy_getinfo(FCurl, CURLINFO_TOTAL_TIME_T, &totalUs) == CURLE_OK &&
        totalUs >= FDownloadTimeoutMs * 900) {
        FResponseCode = 0;
        throw EMVHttpError(AVerb + " " + MaskedURL(AURL) + " failed: the download took longer than " +
                           std::to_string(FDownloadTimeoutMs) + " ms in all and was stopped");
    }
    if (result != CURLE_OK) {
        std::string reason = errorText[0] ? errorText : curl_easy_strerror(result);
        const bool headersTooLarge = AreHeadersTooLarge(result, reason, !FResponseText.empty());
        if (response.Exceeded || result == CURLE_FILESIZE_EXCEEDED)
            reason = "the answer is larger than the limit of " +
                     std::to_string(FSink ? FSinkLimit : FMaxResponseSize) + " bytes; the transfer was stopped";
        if (headersTooLarge)
            reason = "the answer's headers are larger than accepted (100 KiB a header, 300 KiB in all): " + reason;
        FResponseCode = 0;
        const bool connectionFailure =
            !response.Exceeded && !headersTooLarge && (IsConnectionFailure(result) || upload.Refused);
        // No status line came, or the answer was cut short after it: the
        // answer, if the server gave one whole, was not seen.
        const bool statusCame = !FResponseText.empty();
        if (onceOnly && !response.Exceeded && !headersTooLarge && (statusCame || MayHaveBeenSent(result))) {
            if (upload.Refused) reason = "the connection closed without an answer";
            throw EMVHttpAnswerNotSeen(AVerb + " " + MaskedURL(AURL) + " failed: " + MaskedText(reason) +
                                           "; the request went out and " +
                                           (statusCame ? "its answer was cut short" : "no answer came") +
                                           ", so the server may have carried it out: it is not sent again",
                                       connectionFailure);
        }
        throw EMVHttpError(AVerb + " " + MaskedURL(AURL) + " failed: " + MaskedText(reason), connectionFailure,
                           result == CURLE_COULDNT_CONNECT);
    }
    long code = 0;
    curl_easy_getinfo(FCurl, CURLINFO_RESPONSE_CODE, &code);
    FResponseCode = static_cast<int>(code);
    if (FResponseCode >= 400) throw EMVHttpProtocolError(FResponseCode, FResponseText, std::move(response.Text));
    return std::move(response.Text);
}

std::size_t TMVHttp::OnUpload(char* ABuffer, std::size_t ASize, std::size_t ACount, void* AUpload) {
    auto* upload = static_cast<TUpload*>(AUpload);
    const std::size_t size = std::min(ASize * ACount, upload->Body->size() - upload->Given);
    std::copy_n(upload->Body->data() + upload->Given, size, ABuffer);
    upload->Given += size;
    return size;
}

int TMVHttp::OnUploadSeek(void* AUpload, curl_off_t AOffset, int AOrigin) {
    auto* upload = static_cast<TUpload*>(AUpload);
    if (AOrigin == SEEK_SET && AOffset == 0 && upload->Given == 0) return CURL_SEEKFUNC_OK;  // nothing went out yet
    upload->Refused = true;
    return CURL_SEEKFUNC_FAIL;
}

namespace {

// A link-local (169.254.0.0/16, fe80::/10) or unspecified (0.0.0.0, ::)
// address, IPv4-mapped IPv6 forms included; its text in AText.
bool IsLinkLocalOrUnspecified(const sockaddr* AAddress, std::string& AText) {
    char text[INET6_ADDRSTRLEN] = "";
    if (AAddress->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(AAddress);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        AText = text;
        const std::uint32_t address = ntohl(in->sin_addr.s_addr);
        return address == 0 || (address >> 16) == 0xA9FE;
    }
    if (AAddress->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(AAddress);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        AText = text;
        const unsigned char* b = in6->sin6_addr.s6_addr;
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        static const unsigned char kZero[16] = {};
        if (std::memcmp(b, kZero, 16) == 0) return true;
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;
        if (std::memcmp(b, kMapped, 12) == 0)
            return (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0) || (b[12] == 169 && b[13] == 254);
        return false;
    }
    return false;
}

}  // namespace

curl_socket_t TMVHttp::OnOpenSocket(void* AThis, curlsocktype, curl_sockaddr* AAddress) {
    auto* self = static_cast<TMVHttp*>(AThis);
    std::string text;
    if (IsLinkLocalOrUnspecified(&AAddress->addr, text)) {
        self->FRefusedAddress = text;
        return CURL_SOCKET_BAD;
    }
    return ::socket(AAddress->family, AAddress->socktype | SOCK_CLOEXEC, AAddress->protocol);
}

std::uint64_t TMVHttp::ReceivedBytes() const {
    curl_off_t received = 0;
    if (curl_easy_getinfo(FCurl, CURLINFO_SIZE_DOWNLOAD_T, &received) != CURLE_OK || received < 0) return 0;
    return static_cast<std::uint64_t>(received);
}

int TMVHttp::OnProgress(void* AFlag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(AFlag)->load(std::memory_order_relaxed) ? 1 : 0;
}

std::string TMVHttp::Get(const std::string& AURL) { return Perform("GET", AURL, nullptr, {}); }
std::string TMVHttp::Post(const std::string& AURL, const std::string& ABody) {
    return Perform("POST", AURL, &ABody, {});
}
std::string TMVHttp::Put(const std::string& AURL, const std::string& ABody) { return Perform("PUT", AURL, &ABody, {}); }
std::string TMVHttp::Delete(const std::string& AURL) { return Perform("DELETE", AURL, nullptr, {}); }
std::string TMVHttp::Request(const std::string& AVerb, const std::string& AURL, const std::string* ABody,
                             const TMVHttpHeaders& AHeaders) {
    return Perform(AVerb, AURL, ABody, AHeaders);
}

long TMVHttp::RetryAfterMs(const std::string& AValue) {
    if (AValue.empty()) return -1;
    if (std::all_of(AValue.begin(), AValue.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return AValue.size() > 6 ? std::numeric_limits<long>::max() : std::stol(AValue) * 1000;
    const time_t when = curl_getdate(AValue.c_str(), nullptr);
    if (when < 0) return -1;
    const time_t now = std::time(nullptr);
    return when <= now ? 0 : static_cast<long>(std::min<time_t>(when - now, 1000000)) * 1000;
}

std::uint64_t TMVHttp::Download(const std::string& AURL, const std::function<void(std::string_view)>& ASink,
                                std::uint64_t ALimit, const TMVHttpHeaders& AHeaders) {
    std::uint64_t given = 0;
    const std::function<void(std::string_view)> counting = [&](std::string_view ABytes) {
        ASink(ABytes);
        given += ABytes.size();
    };
    FSink = &counting;
    FSinkLimit = ALimit;
    struct TReset {
        TMVHttp& Http;
        ~TReset() {
            Http.FSink = nullptr;
            Http.FSinkLimit = 0;
        }
    } reset{*this};
    Perform("GET", AURL, nullptr, AHeaders);
    // A 1xx or 3xx (a redirect not followed) gave the sink nothing: no file.
    if (FResponseCode < 200 || FResponseCode > 299)
        throw EMVHttpError("GET " + MaskedURL(AURL) + " answered " + FResponseText + ", not the file");
    return given;
}

std::string TMVHttp::URLEncode(std::string_view AURL) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(AURL.size());
    for (std::size_t i = 0; i < AURL.size(); ++i) {
        const auto c = static_cast<unsigned char>(AURL[i]);
        const bool existingEscape =
            c == '%' && i + 2 < AURL.size() && IsHexDigit(AURL[i + 1]) && IsHexDigit(AURL[i + 2]);
        const bool literal = (c > 0x20 && c < 0x7F && std::string_view("\"<>\\^`{}%").find(static_cast<char>(c)) ==
                                                          std::string_view::npos) ||
                             existingEscape;
        if (literal) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0xF];
        }
    }
    return encoded;
}

}  // namespace mv
