// TMVHttp: a small HTTP client component over libcurl, with the operations
// the FHIR client needs: custom request headers, content type / Accept /
// charset, GET/POST/PUT/DELETE/PATCH with a request and a response body, the
// response code, status line and headers, compressed answers decoded, and a
// URL encoder.
//
// Thread safety: a TMVHttp is used by one thread at a time (it holds one
// libcurl handle and the last answer); any number of components may work on
// as many threads at once.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mvfhir/mvUtils.h"

namespace mv {

// A transport failure: refused connection, unknown host, TLS failure,
// time-out, an answer larger than the size limit. The message names the URL
// (user information masked) and the reason.
class EMVHttpError : public EMVError {
public:
    explicit EMVHttpError(const std::string& AMessage, bool AConnectionFailure = false, bool ANeverConnected = false)
        : EMVError(AMessage), FConnectionFailure(AConnectionFailure), FNeverConnected(ANeverConnected) {}
    // The connection could not be made or broke before a whole answer came
    // (refused, reset, nothing received): worth another try for a request
    // that may be repeated. Time-outs, TLS and size failures are not.
    bool ConnectionFailure() const { return FConnectionFailure; }
    // The connection never opened (refused, unreachable): nothing of the
    // request reached the server, so any request, a POST too, may go again.
    bool NeverConnected() const { return FNeverConnected; }

private:
    bool FConnectionFailure;
    bool FNeverConnected;
};

// A request that is not repeatable (POST, PATCH) went out and no answer
// came: the connection closed or failed after the request was sent, or the
// exchange timed out. The server may or may not have carried it out; the
// transport never sends it a second time (libcurl's own second try on a
// fresh connection is refused), and neither does TmvFHIRClient. The message
// names the request (verb and URL, user information masked).
class EMVHttpAnswerNotSeen : public EMVHttpError {
public:
    EMVHttpAnswerNotSeen(const std::string& AMessage, bool AConnectionFailure)
        : EMVHttpError(AMessage, AConnectionFailure) {}
};

// A request its caller cancelled (TMVHttp::set_CancelFlag): never sent, or
// its transfer stopped. Not a connection failure: never tried again.
class RequestCancelled : public EMVHttpError {
public:
    explicit RequestCancelled(const std::string& AMessage) : EMVHttpError(AMessage) {}
};

// Request headers as (name, value) pairs.
using TMVHttpHeaders = std::vector<std::pair<std::string, std::string>>;

// An error status (400 and above) answered by the server.
class EMVHttpProtocolError : public EMVError {
public:
    EMVHttpProtocolError(int AErrorCode, std::string AStatusLine, std::string ABody)
        : EMVError(AStatusLine), FErrorCode(AErrorCode), FErrorMessage(std::move(ABody)) {}
    int ErrorCode() const { return FErrorCode; }
    // The status line as received.
    std::string Message() const { return what(); }
    // The response body.
    const std::string& ErrorMessage() const { return FErrorMessage; }

private:
    int FErrorCode;
    std::string FErrorMessage;
};

class TMVHttp {
public:
    TMVHttp();
    TMVHttp(const TMVHttp&) = delete;
    TMVHttp& operator=(const TMVHttp&) = delete;
    ~TMVHttp();

    // Extra request headers, sent with every request until cleared. A name
    // or value holding CR or LF (a second header or a body in disguise) or a
    // NUL (which would cut the value short), or a
    // name that is not an HTTP token (empty, ':', '=', blanks), raises
    // EMVError. The one-string form takes "Name: value".
    void ClearCustomHeaders() { FCustomHeaders.clear(); }
    void AddCustomHeader(const std::string& AName, const std::string& AValue);
    void AddCustomHeader(const std::string& ALine);
    const TMVHttpHeaders& CustomHeaders() const { return FCustomHeaders; }
    // "Name: value" as (name, value), blanks around the value dropped;
    // EMVError without a ':' or with a name or value AddCustomHeader refuses.
    static std::pair<std::string, std::string> ParseHeaderLine(std::string_view ALine);
    // Raises EMVError for a header AddCustomHeader refuses.
    static void CheckHeader(std::string_view AName, std::string_view AValue);
    // Headers whose values are secrets (Authorization, Proxy-Authorization,
    // Cookie, Set-Cookie): whatever shows headers shows their values as "***".
    // Other values are shown with the user information of URLs masked.
    static bool IsSecretHeader(std::string_view AName);
    static std::string ShownHeaderValue(std::string_view AName, std::string_view AValue);

    // The request media type; a "; charset=x" part goes to Charset.
    const std::string& ContentType() const { return FContentType; }
    void set_ContentType(const std::string& Value);
    const std::string& Accept() const { return FAccept; }
    void set_Accept(const std::string& Value) { FAccept = Value; }
    const std::string& Charset() const { return FCharset; }
    void set_Charset(const std::string& Value) { FCharset = Value; }

    // Settings, kept between requests.
    const std::string& UserAgent() const { return FUserAgent; }
    void set_UserAgent(const std::string& Value) { FUserAgent = Value; }
    long ConnectTimeoutMs() const { return FConnectTimeoutMs; }
    void set_ConnectTimeoutMs(long Value) { FConnectTimeoutMs = Value; }
    // The whole exchange, connection included.
    long TimeoutMs() const { return FTimeoutMs; }
    void set_TimeoutMs(long Value) { FTimeoutMs = Value; }
    // Off by default. When on, only GET follows redirects (up to five); a
    // redirect to another origin (scheme, host or port) drops the custom
    // headers, and one from https to http is refused (EMVHttpError). POST,
    // PUT and DELETE never follow: their 3xx is the answer.
    bool FollowRedirects() const { return FFollowRedirects; }
    void set_FollowRedirects(bool Value) { FFollowRedirects = Value; }
    // The largest response body accepted (256 MiB by default); past it the
    // transfer is stopped and EMVHttpError raised.
    std::size_t MaxResponseSize() const { return FMaxResponseSize; }
    void set_MaxResponseSize(std::size_t Value) { FMaxResponseSize = Value; }
    // "" uses libcurl's environment rules (http_proxy, ...).
    const std::string& Proxy() const { return FProxy; }
    void set_Proxy(const std::string& Value) { FProxy = Value; }
    bool VerifyTLS() const { return FVerifyTLS; }
    void set_VerifyTLS(bool Value) { FVerifyTLS = Value; }
    // A CA bundle file; "" uses the system's (once set, a bundle stays in
    // use for this component).
    const std::string& CABundle() const { return FCABundle; }
    void set_CABundle(const std::string& Value) { FCABundle = Value; }
    // Off by default (FHIR's REST interface is stateless): no cookie is kept
    // or sent. When on, cookies are kept for one origin (scheme, host, port)
    // at a time: a request to another origin forgets them first, so a cookie
    // never travels to an origin that did not set it.
    bool AcceptCookies() const { return FAcceptCookies; }
    void set_AcceptCookies(bool Value) { FAcceptCookies = Value; }
    // On by default: asks for gzip or deflate answers ("Accept-Encoding")
    // and decodes them before anyone sees the body.
    bool AcceptCompressed() const { return FAcceptCompressed; }
    void set_AcceptCompressed(bool Value) { FAcceptCompressed = Value; }
    // A flag another thread may set to stop the request under way: a request
    // started with the flag set is not sent, one in flight stops at libcurl's
    // next progress call (at once while data moves, within about a second
    // while it waits), both raising RequestCancelled; the lower client's wait
    // between tries stops too. Not owned; nullptr (the default) watches none.
    void set_CancelFlag(const std::atomic<bool>* Value) { FCancelFlag = Value; }
    // Whether the flag is set (a waiting caller stops waiting).
    bool CancelRequested() const { return FCancelFlag && FCancelFlag->load(std::memory_order_relaxed); }
    // The longest a Download may take in all, in milliseconds (a file
    // trickled slowly fails too, not only one that stalls); 0 (the default)
    // bounds only a stall.
    long DownloadTimeoutMs() const { return FDownloadTimeoutMs; }
    void set_DownloadTimeoutMs(long Value) { FDownloadTimeoutMs = Value; }
    // Off by default. When on, no connection is made to a link-local
    // (169.254.0.0/16, fe80::/10) or unspecified (0.0.0.0, ::) address,
    // whether the URL names it or its host resolves to it (IPv4-mapped IPv6
    // forms included): the request raises EMVHttpError naming the address.
    // Through a proxy only the proxy's address is seen.
    bool RefuseLinkLocal() const { return FRefuseLinkLocal; }
    void set_RefuseLinkLocal(bool Value) { FRefuseLinkLocal = Value; }
    // During a Download (from its sink): the body bytes received so far as
    // they came over the wire, before a gzip or deflate encoding is undone.
    std::uint64_t ReceivedBytes() const;

    // Each returns the response body. An error status raises
    // EMVHttpProtocolError, a transport failure EMVHttpError. The URL is
    // used as given (encode it with URLEncode first). A POST or PATCH is
    // sent once: when it went out and no answer came, EMVHttpAnswerNotSeen
    // is raised (libcurl's own second try on a fresh connection, made for
    // the other verbs when a kept connection closes without an answer, is
    // refused for them).
    std::string Get(const std::string& AURL);
    std::string Post(const std::string& AURL, const std::string& ABody);
    std::string Put(const std::string& AURL, const std::string& ABody);
    std::string Delete(const std::string& AURL);
    // Any verb (letters only), with AHeaders sent on this request only,
    // after the custom headers and under the same rules (checked like them,
    // dropped on a redirect to another origin). ABody nullptr sends none.
    std::string Request(const std::string& AVerb, const std::string& AURL, const std::string* ABody,
                        const TMVHttpHeaders& AHeaders = {});
    // A GET whose successful body goes to ASink as it arrives, never held
    // whole: up to ALimit bytes (past it the transfer stops with
    // EMVHttpError), MaxResponseSize not applying. Headers, redirects and
    // errors as for Request; an error status's body is kept (bounded by
    // MaxResponseSize) for EMVHttpProtocolError, and a final answer other
    // than 2xx (a redirect not followed) raises EMVHttpError. TimeoutMs
    // bounds a stall (no byte for that long), not the whole transfer. An
    // exception from ASink stops the transfer and propagates. Returns the
    // bytes given to ASink.
    std::uint64_t Download(const std::string& AURL, const std::function<void(std::string_view)>& ASink,
                           std::uint64_t ALimit, const TMVHttpHeaders& AHeaders = {});

    int ResponseCode() const { return FResponseCode; }
    // The status line as received, e.g. "HTTP/1.1 201 Created".
    const std::string& ResponseText() const { return FResponseText; }
    // A Retry-After value in milliseconds: delta-seconds or an HTTP date
    // (0 when past); -1 when empty or unreadable.
    static long RetryAfterMs(const std::string& AValue);
    // A response header by name (any letter case); "" when absent.
    std::string ResponseHeader(std::string_view AName) const;
    // Every response header, in the order received.
    const TMVHttpHeaders& ResponseHeaders() const { return FResponseHeaders; }

    // The URL with any user information ("user:password@") shown as "***@",
    // for every message that names a URL. libcurl's URL parser finds the user
    // information; a text it cannot read as a URL is masked up to its last
    // '@'.
    static std::string MaskedURL(std::string_view AURL);
    // The decoded user name and password of a URL's user information
    // (libcurl's URL parser); both "" without any.
    static std::pair<std::string, std::string> UserInfo(const std::string& AURL);
    // "scheme://host:port" of a URL (default port filled in); "" when it does
    // not parse.
    static std::string Origin(const std::string& AURL);
    // The URL without its user information, for what is sent to servers.
    static std::string URLWithoutUserInfo(std::string_view AURL);
    // AText with the user information of every URL in it masked (a URL runs
    // from its scheme to a blank).
    static std::string MaskedText(std::string_view AText);

    // Percent-encodes, as UTF-8, what may not stand literally in a URL:
    // spaces, control and non-ASCII bytes, and " < > \ ^ ` { }. The URL's
    // structure (: / ? # & = and the rest) and existing %XX escapes stay.
    static std::string URLEncode(std::string_view AURL);

private:
    struct TBody;
    std::string Perform(const std::string& AVerb, const std::string& AURL, const std::string* ABody,
                        const TMVHttpHeaders& AHeaders);
    // One exchange, redirects not followed; AWithHeaders false drops the
    // custom and the request's headers.
    std::string PerformOnce(const std::string& AVerb, const std::string& AURL, const std::string* ABody,
                            const TMVHttpHeaders& AHeaders, bool AWithHeaders);
    // Starts, keeps or forgets cookies before a request to AURL.
    void PrepareCookies(const std::string& AURL);
    static std::size_t OnHeader(char* AData, std::size_t ASize, std::size_t ACount, void* AThis);
    static std::size_t OnBody(char* AData, std::size_t ASize, std::size_t ACount, void* ABody);
    static int OnProgress(void* AFlag, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    struct TUpload;
    static std::size_t OnUpload(char* ABuffer, std::size_t ASize, std::size_t ACount, void* AUpload);
    static int OnUploadSeek(void* AUpload, curl_off_t AOffset, int AOrigin);
    static curl_socket_t OnOpenSocket(void* AThis, curlsocktype APurpose, curl_sockaddr* AAddress);

    CURL* FCurl;
    const std::atomic<bool>* FCancelFlag = nullptr;
    // During Download: where a successful body goes, and its bound.
    const std::function<void(std::string_view)>* FSink = nullptr;
    std::uint64_t FSinkLimit = 0;
    TMVHttpHeaders FCustomHeaders;
    std::string FContentType;
    std::string FAccept;
    std::string FCharset;
    std::string FUserAgent = "mvfhir/0.1";
    long FConnectTimeoutMs = 10000;
    long FTimeoutMs = 60000;
    bool FFollowRedirects = false;
    long FDownloadTimeoutMs = 0;
    bool FRefuseLinkLocal = false;
    std::string FRefusedAddress;  // the address OnOpenSocket refused, for the message
    std::size_t FMaxResponseSize = std::size_t{256} * 1024 * 1024;
    std::string FProxy;
    bool FVerifyTLS = true;
    std::string FCABundle;
    bool FAcceptCompressed = true;
    bool FAcceptCookies = false;
    bool FCookieEngineOn = false;  // libcurl's engine, once started, stays on
    std::string FCookieOrigin;     // the origin the kept cookies belong to

    int FResponseCode = 0;
    std::string FResponseText;
    TMVHttpHeaders FResponseHeaders;
};

}  // namespace mv
