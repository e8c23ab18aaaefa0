// TMVHttp: a small HTTP client component over libcurl, with the operations
// the FHIR client needs: custom request headers, content type / Accept /
// charset, GET/POST/PUT/DELETE with a request and a response body, the
// response code, status line and headers, and a URL encoder.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mvfhir/mvUtils.h"

namespace mv {

// A transport failure: refused connection, unknown host, TLS failure,
// time-out. The message names the URL and libcurl's reason.
class EMVHttpError : public EMVError {
public:
    using EMVError::EMVError;
};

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

    // Extra request headers, sent with every request until cleared.
    void ClearCustomHeaders() { FCustomHeaders.clear(); }
    void AddCustomHeader(const std::string& AName, const std::string& AValue);
    const std::vector<std::pair<std::string, std::string>>& CustomHeaders() const { return FCustomHeaders; }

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
    // Off by default: a POST or PUT is not silently re-sent elsewhere.
    bool FollowRedirects() const { return FFollowRedirects; }
    void set_FollowRedirects(bool Value) { FFollowRedirects = Value; }
    // "" uses libcurl's environment rules (http_proxy, ...).
    const std::string& Proxy() const { return FProxy; }
    void set_Proxy(const std::string& Value) { FProxy = Value; }
    bool VerifyTLS() const { return FVerifyTLS; }
    void set_VerifyTLS(bool Value) { FVerifyTLS = Value; }
    // A CA bundle file; "" uses the system's (once set, a bundle stays in
    // use for this component).
    const std::string& CABundle() const { return FCABundle; }
    void set_CABundle(const std::string& Value) { FCABundle = Value; }

    // Each returns the response body. An error status raises
    // EMVHttpProtocolError, a transport failure EMVHttpError. The URL is
    // used as given (encode it with URLEncode first).
    std::string Get(const std::string& AURL);
    std::string Post(const std::string& AURL, const std::string& ABody);
    std::string Put(const std::string& AURL, const std::string& ABody);
    std::string Delete(const std::string& AURL);

    int ResponseCode() const { return FResponseCode; }
    // The status line as received, e.g. "HTTP/1.1 201 Created".
    const std::string& ResponseText() const { return FResponseText; }
    // A response header by name (any letter case); "" when absent.
    std::string ResponseHeader(std::string_view AName) const;

    // Percent-encodes, as UTF-8, what may not stand literally in a URL:
    // spaces, control and non-ASCII bytes, and " < > \ ^ ` { }. The URL's
    // structure (: / ? # & = and the rest) and existing %XX escapes stay.
    static std::string URLEncode(std::string_view AURL);

private:
    std::string Perform(const char* AVerb, const std::string& AURL, const std::string* ABody);
    static std::size_t OnHeader(char* AData, std::size_t ASize, std::size_t ACount, void* AThis);
    static std::size_t OnBody(char* AData, std::size_t ASize, std::size_t ACount, void* AResponse);

    CURL* FCurl;
    std::vector<std::pair<std::string, std::string>> FCustomHeaders;
    std::string FContentType;
    std::string FAccept;
    std::string FCharset;
    std::string FUserAgent = "mvfhir/0.1";
    long FConnectTimeoutMs = 10000;
    long FTimeoutMs = 60000;
    bool FFollowRedirects = false;
    std::string FProxy;
    bool FVerifyTLS = true;
    std::string FCABundle;

    int FResponseCode = 0;
    std::string FResponseText;
    std::vector<std::pair<std::string, std::string>> FResponseHeaders;
};

}  // namespace mv
