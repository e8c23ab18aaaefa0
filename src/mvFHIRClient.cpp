#include "mvfhir/mvFHIRClient.h"

#include <cctype>

namespace mv {

namespace {

// Percent-encodes one search parameter name or value: everything but the
// unreserved characters and FHIR's search syntax (, | : $).
std::string EncodeQueryComponent(std::string_view AText) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char ch : AText) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || std::string_view("-._~,|:$").find(ch) != std::string_view::npos) {
            encoded += ch;
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0xF];
        }
    }
    return encoded;
}

std::pair<std::string, std::string> SplitLine(const std::string& ALine) {
    std::size_t equals = ALine.find('=');
    if (equals == std::string::npos) return {ALine, ""};
    return {ALine.substr(0, equals), ALine.substr(equals + 1)};
}

std::string ResourceId(const TMVFHIRObject& AResource, const char* AOperation) {
    std::string id = AResource.GetString("id/value");
    if (id.empty())
        throw EMVError(std::string(AOperation) + " needs the " + AResource.TypeName() +
                       "'s id: without it the request would address every resource of the type");
    return id;
}

}  // namespace

const char* VerbName(TMVHTTPVerb AVerb) {
    static const char* const kNames[] = {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
    return kNames[AVerb];
}

TmvFHIRClient::TmvFHIRClient() = default;

TmvFHIRClient::TmvFHIRClient(const std::string& AURL) { set_URL(AURL); }

void TmvFHIRClient::set_URL(const std::string& Value) {
    FURL = Value;
    if (FURL.empty() || FURL.back() != '/') FURL += '/';
}

std::string TmvFHIRClient::ContentTypeOf(TMVFHIRFormat AEncoding, TMVFHIRVersion AVersion) {
    if (AVersion == fverUnknown) return {};
    const bool older = AVersion == fverDSTU1 || AVersion == fverDSTU2;
    if (AEncoding == ffmtXML) return older ? "application/xml+fhir" : "application/fhir+xml";
    return older ? "application/json+fhir" : "application/fhir+json";
}

std::string TmvFHIRClient::FormatParameterOf(TMVFHIRFormat AEncoding) {
    return AEncoding == ffmtXML ? "_format=xml" : "_format=json";
}

std::string TmvFHIRClient::BuildResourceURL(const std::string& AResourceName, const std::string& AId) const {
    std::string url = FURL + AResourceName;
    if (!AId.empty()) url += "/" + AId;
    if (FUseFormatParam) {
        const std::string parameter = FormatParameterOf(FEncodingFormat);
        if (url.find("/?" + parameter) == std::string::npos) url += "?" + parameter;
    }
    return url;
}

std::string TmvFHIRClient::BuildSearchQuery(const TStringArray& AParams) const {
    if (AParams.empty()) return {};
    std::string joined;
    for (const std::string& line : AParams) {
        auto [name, value] = SplitLine(line);
        if (!joined.empty()) joined += '&';
        joined += EncodeQueryComponent(name) + "=" + EncodeQueryComponent(value);
    }
    return FUseFormatParam ? "/?" + FormatParameterOf(FEncodingFormat) + "&" + joined : "/?" + joined;
}

TMVHttp& TmvFHIRClient::Transport() const {
    if (!FIndy) throw EMVError("TmvFHIRClient has no HTTP component: set IndyHttp before an interaction");
    return *FIndy;
}

void TmvFHIRClient::PrepareRequest(TMVHTTPVerb AVerb, const std::string& AURL, const TStringArray& AHeaders) {
    TMVHttp& http = Transport();
    http.ClearCustomHeaders();
    TStringArray lines = AHeaders;
    if (FOnSetHeader) FOnSetHeader(VerbName(AVerb), AURL, lines);
    for (const std::string& line : lines) {
        auto [name, value] = SplitLine(line);
        http.AddCustomHeader(name, value);
    }
    http.set_ContentType(ContentTypeOf(FEncodingFormat, FFhirVersion) + "; charset=utf-8");
    http.set_Accept(http.ContentType());
    http.set_Charset("utf-8");
}

void TmvFHIRClient::ExecuteRequest(TMVHTTPVerb AVerb, const std::string& AURL, const TStringArray& AHeaders,
                                   std::string& AResponse, const std::string& ARequest) {
    FReadLog.Clear();
    PrepareRequest(AVerb, AURL, AHeaders);
    TMVHttp& http = Transport();
    const std::string encoded = TMVHttp::URLEncode(AURL);
    try {
        switch (AVerb) {
            case hvGet: AResponse = http.Get(encoded); break;
            case hvPost: AResponse = http.Post(encoded, ARequest); break;
            case hvPut: AResponse = http.Put(encoded, ARequest); break;
            case hvDelete: AResponse = http.Delete(encoded); break;
            default: throw EMVError(std::string("the ") + VerbName(AVerb) + " verb is not supported");
        }
        FLastResponseCode = http.ResponseCode();
        FLastResponseText = http.ResponseText();
    } catch (const EMVHttpProtocolError& error) {
        FLastResponseCode = error.ErrorCode();
        FLastResponseText = error.ErrorMessage().empty() ? error.Message() : error.ErrorMessage();
    }
}

std::string TmvFHIRClient::SendText(TMVHTTPVerb AVerb, const std::string& AURL, const TStringArray& AHeaders,
                                    const std::string& ABody) {
    std::string response;
    ExecuteRequest(AVerb, AURL, AHeaders, response, ABody);
    return response;
}

std::string TmvFHIRClient::HTTPGet(const std::string& AURL) { return SendText(hvGet, AURL, {}, ""); }
std::string TmvFHIRClient::HTTPPost(const std::string& AURL, const std::string& ABody) {
    return SendText(hvPost, AURL, {}, ABody);
}
std::string TmvFHIRClient::HTTPPut(const std::string& AURL, const std::string& ABody, const TStringArray& AHeaders) {
    return SendText(hvPut, AURL, AHeaders, ABody);
}
std::string TmvFHIRClient::HTTPDelete(const std::string& AURL) { return SendText(hvDelete, AURL, {}, ""); }

std::string TmvFHIRClient::Serialise(TMVFHIRObject& AResource) const {
    return FEncodingFormat == ffmtXML ? AResource.AsXML() : AResource.AsJSON();
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ResourceFromResponse(const std::string& AName,
                                                                   const std::string& AText) {
    return GlobalFHIRLibrary()->CreateResource(AName, FFhirVersion, "", AText, FEncodingFormat, &FReadLog);
}

std::string TmvFHIRClient::CreateResource(const std::string& AResourceName, const std::string& AData) {
    HTTPPost(BuildResourceURL(AResourceName, ""), AData);
    if (!IsSuccessResponse()) return {};
    TStringArray parts = SplitText(Transport().ResponseHeader("Location"), "/");
    for (std::size_t i = parts.size(); i-- > 0;)
        if (SameText(parts[i], AResourceName)) return i + 1 < parts.size() ? parts[i + 1] : std::string();
    return {};
}

std::string TmvFHIRClient::CreateResource(TMVFHIRObject& AResource) {
    AResource.set_IsResource(true);
    try {
        std::string id = CreateResource(AResource.TypeName(), Serialise(AResource));
        AResource.set_IsResource(false);
        return id;
    } catch (...) {
        AResource.set_IsResource(false);
        throw;
    }
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ReadResource(const std::string& AResourceName, const std::string& AId) {
    std::string text = HTTPGet(BuildResourceURL(AResourceName, AId));
    if (!IsSuccessResponse()) return nullptr;
    return ResourceFromResponse(AResourceName, text);
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ReadResource(const TMVFHIRObject& AResource, const std::string& AId) {
    return ReadResource(AResource.TypeName(), AId);
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ReadResource(const std::string& AParams) {
    const bool completeURL = SameText(AParams.substr(0, 4), "http");
    std::string text = HTTPGet(completeURL ? AParams : BuildResourceURL(AParams, ""));
    if (!IsSuccessResponse()) return nullptr;
    return ResourceFromResponse("", text);
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ReadResourceV(const std::string& AResourceName, const std::string& AId,
                                                            const std::string& AVersionNo) {
    return ReadResource(AResourceName, AId + "/_history/" + AVersionNo);
}

bool TmvFHIRClient::UpdateResource(TMVFHIRObject& AResource) {
    const std::string id = ResourceId(AResource, "UpdateResource");
    const TStringArray headers = {"Content-Location=" + FURL + AResource.TypeName() + "/" + id};
    HTTPPut(BuildResourceURL(AResource.TypeName(), id), Serialise(AResource), headers);
    return IsSuccessResponse();
}

bool TmvFHIRClient::DeleteResource(const std::string& AResourceName, const std::string& AId) {
    if (AId.empty())
        throw EMVError("DeleteResource needs the " + AResourceName +
                       "'s id: without it the request would address every resource of the type");
    HTTPDelete(BuildResourceURL(AResourceName, AId));
    return IsSuccessResponse();
}

bool TmvFHIRClient::DeleteResource(const TMVFHIRObject& AResource) {
    return DeleteResource(AResource.TypeName(), ResourceId(AResource, "DeleteResource"));
}

bool TmvFHIRClient::DeleteResource(const std::string& AResourceName, const TStringArray& AConditionalParams) {
    if (AConditionalParams.empty())
        throw EMVError("a conditional DeleteResource needs search parameters: without them it would delete every " +
                       AResourceName);
    std::string query = BuildSearchQuery(AConditionalParams);  // "/?..."
    HTTPDelete(FURL + AResourceName + query.substr(1));
    return IsSuccessResponse();
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::Search(const std::string& AResourceName,
                                                     const TStringArray& AConditionalParams) {
    return Search(AResourceName, BuildSearchQuery(AConditionalParams));
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::Search(const std::string& AResourceName, const std::string& AParam) {
    std::string text = HTTPGet(BuildResourceURL(AResourceName + AParam, ""));
    if (!IsSuccessResponse()) return nullptr;
    return ResourceFromResponse("Bundle", text);
}

}  // namespace mv
