// The client's exchange: the headers and credentials of each request, and
// the request itself with its retries.
#include <algorithm>
#include <array>

#include "mvfhir/mvFHIRClient.h"

namespace mv {

namespace {

std::string Base64(std::string_view AText) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (std::size_t i = 0; i < AText.size(); i += 3) {
        std::array<unsigned, 3> bytes{};
        const std::size_t count = std::min<std::size_t>(3, AText.size() - i);
        for (std::size_t j = 0; j < count; ++j) bytes[j] = static_cast<unsigned char>(AText[i + j]);
        const unsigned group = bytes[0] << 16 | bytes[1] << 8 | bytes[2];
        for (std::size_t j = 0; j < 4; ++j) encoded += j <= count ? kDigits[(group >> (18 - 6 * j)) & 0x3F] : '=';
    }
    return encoded;
}

void CheckSecret(std::string_view ASecret, const char* AWhat) {
    if (ASecret.find_first_of("\r\n") != std::string_view::npos)
        throw EMVError(std::string("the ") + AWhat + " holds a line break and is refused");
}

// A header line of the hook or an interaction: "Name=Value" or "Name: value",
// whichever separator comes first (a header name holds neither).
std::pair<std::string, std::string> HeaderOfLine(const std::string& ALine) {
    const std::size_t split = ALine.find_first_of(":=");
    if (split != std::string::npos && ALine[split] == ':') return TMVHttp::ParseHeaderLine(ALine);
    std::pair<std::string, std::string> header{ALine.substr(0, split),
                                               split == std::string::npos ? "" : ALine.substr(split + 1)};
    TMVHttp::CheckHeader(header.first, header.second);
    return header;
}

}  // namespace

void TmvFHIRClient::AddHeader(const std::string& ALine) { FHeaders.push_back(TMVHttp::ParseHeaderLine(ALine)); }

void TmvFHIRClient::set_BearerToken(const std::string& AToken) {
    CheckSecret(AToken, "bearer token");
    FAuthorization = AToken.empty() ? std::string() : "Bearer " + AToken;
}

void TmvFHIRClient::set_BasicCredentials(const std::string& AUser, const std::string& APassword) {
    CheckSecret(AUser, "user name");
    CheckSecret(APassword, "password");
    if (AUser.find(':') != std::string::npos) throw EMVError("a user name for basic credentials may not hold ':'");
    FAuthorization = "Basic " + Base64(AUser + ":" + APassword);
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
        if (!FAuthorization.empty()) FRequestHeaders.emplace_back("Authorization", FAuthorization);
    }
    http.set_ContentType(ContentTypeOf(FEncodingFormat, FFhirVersion) + "; charset=utf-8");
    http.set_Accept(http.ContentType());
    http.set_Charset("utf-8");
}

void TmvFHIRClient::ExecuteRequest(TMVHTTPVerb AVerb, const std::string& AURL, const TStringArray& AHeaders,
                                   std::string& AResponse, const std::string& ARequest) {
    FReadLog.Clear();
    FLastResponseCode = 0;
    FLastResponseText.clear();
    FLastOutcome.reset();
    PrepareRequest(AVerb, AURL, AHeaders);
    TMVHttp& http = Transport();
    const std::string encoded = TMVHttp::URLEncode(AURL);
    const bool withBody = AVerb == hvPost || AVerb == hvPut || AVerb == hvPatch;
    if (AVerb == hvOptions) throw EMVError(std::string("the ") + VerbName(AVerb) + " verb is not supported");
    // The request's headers (credentials among them) live no longer than it.
    struct TForget {
        TMVHttpHeaders& Headers;
        ~TForget() { Headers.clear(); }
    } forget{FRequestHeaders};
    try {
        AResponse = http.Request(VerbName(AVerb), encoded, withBody ? &ARequest : nullptr, FRequestHeaders);
        FLastResponseCode = http.ResponseCode();
        FLastResponseText = http.ResponseText();
        KeepOperationOutcome(AResponse);
    } catch (const EMVHttpProtocolError& error) {
        FLastResponseCode = error.ErrorCode();
        FLastResponseText = error.ErrorMessage().empty() ? error.Message() : error.ErrorMessage();
        KeepOperationOutcome(error.ErrorMessage());
    }
}

}  // namespace mv
