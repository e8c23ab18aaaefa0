#include "mvfhir/mvFHIRClient.h"

#include <algorithm>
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

// Locale-independent: the C library's classes follow the user's locale.
bool IsASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsASCIILetterOrDigit(char c) { return IsASCIILetter(c) || (c >= '0' && c <= '9'); }

// Refuses a resource type name that is not letters only: "Patient/7#" or
// "Patient?" would turn the id after it into something else.
const std::string& CheckedTypeName(const std::string& AName, const char* AOperation) {
    if (AName.empty() || AName.size() > 64 || !std::all_of(AName.begin(), AName.end(), IsASCIILetter))
        throw EMVError(std::string(AOperation) + ": \"" + AName.substr(0, 80) +
                       "\" is not a resource type name (letters only); nothing was sent");
    return AName;
}

// Refuses a path below the base that holds a fragment or a "." or ".."
// step, which would make the request address another resource.
const std::string& CheckedPath(const std::string& APath, const char* AOperation) {
    const std::string path = APath.substr(0, APath.find('?'));
    bool dotStep = false;
    for (const std::string& step : SplitText(path, "/")) dotStep = dotStep || step == "." || step == "..";
    if (APath.find('#') != std::string::npos || dotStep)
        throw EMVError(std::string(AOperation) + ": the path \"" + APath.substr(0, 80) +
                       "\" holds a fragment or a dot step; nothing was sent");
    return APath;
}

// Refuses what is not a FHIR id before it reaches a URL.
const std::string& CheckedId(const std::string& AId, const std::string& AResourceName, const char* AOperation,
                             const char* AWhat = "id") {
    if (AId.empty())
        throw EMVError(std::string(AOperation) + " needs the " + AResourceName + "'s " + AWhat +
                       ": without it the request would address every resource of the type");
    if (!TmvFHIRClient::IsValidId(AId))
        throw EMVError(std::string(AOperation) + ": \"" + AId.substr(0, 80) + "\" is not a FHIR " + AWhat +
                       " (1 to 64 of A-Z a-z 0-9 - .); nothing was sent");
    return AId;
}

std::string ResourceId(const TMVFHIRObject& AResource, const char* AOperation) {
    std::string id = AResource.GetString("id/value");
    CheckedId(id, AResource.TypeName(), AOperation);
    return id;
}

// The media type without parameters, in lower case.
std::string BareMediaType(const std::string& AContentType) {
    std::string type = AContentType.substr(0, AContentType.find(';'));
    type.erase(0, type.find_first_not_of(" \t"));
    type.erase(type.find_last_not_of(" \t") + 1);
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type;
}

bool FitsEncoding(const std::string& AMediaType, TMVFHIRFormat AEncoding) {
    if (AEncoding == ffmtXML)
        return AMediaType == "application/fhir+xml" || AMediaType == "application/xml+fhir" ||
               AMediaType == "application/xml" || AMediaType == "text/xml";
    return AMediaType == "application/fhir+json" || AMediaType == "application/json+fhir" ||
           AMediaType == "application/json";
}

// A resource's type must be known to write it: without its definition the
// writer has no member names, kinds or node types.
void CheckDefinitionLoaded(const TMVFHIRObject& AResource) {
    if (AResource.TypeObject() &&
        GlobalFHIRLibrary()->GetType(AResource.TypeName(), AResource.FHIRVersion(), AResource.FHIRTypeVendor()))
        return;
    throw EMVError("no definition of \"" + AResource.TypeName() +
                   "\" is loaded: load the definitions library (GlobalFHIRLibrary()->LoadFromFile(\"MVFRSTU3.MVL\") "
                   "for STU3) before making and sending resources; nothing was sent");
}

// The path asks for one resource of a type ("Type/id", "Type/id/_history/v"):
// that type; otherwise (searches, operations, history, metadata) "".
std::string TypeAskedFor(const std::string& APath) {
    const TStringArray steps = SplitText(APath.substr(0, APath.find('?')), "/");
    const bool single = steps.size() == 2 || (steps.size() == 4 && steps[2] == "_history");
    if (APath.find('?') != std::string::npos || !single || steps[0].empty() ||
        !std::all_of(steps[0].begin(), steps[0].end(), IsASCIILetter))
        return {};
    return steps[0];
}

}  // namespace

EMVFHIRResponseError::EMVFHIRResponseError(int AStatus, std::string AMediaType, std::string ABodyStart,
                                           std::string AReason)
    : EMVError("the server's answer (" + std::to_string(AStatus) + ", " +
               (AMediaType.empty() ? std::string("no media type") : AMediaType) + ") is refused: " + AReason +
               "; it begins \"" + ABodyStart + "\""),
      FStatus(AStatus),
      FMediaType(std::move(AMediaType)),
      FBodyStart(std::move(ABodyStart)),
      FReason(std::move(AReason)) {}

bool TmvFHIRClient::IsValidId(std::string_view AId) {
    // "." and ".." fit the pattern but are path steps: a URL would lose them.
    if (AId.empty() || AId.size() > 64 || AId == "." || AId == "..") return false;
    return std::all_of(AId.begin(), AId.end(), [](char c) { return IsASCIILetterOrDigit(c) || c == '-' || c == '.'; });
}

namespace {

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
        if (url.find(parameter) == std::string::npos)
            url += (url.find('?') == std::string::npos ? "?" : "&") + parameter;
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

void TmvFHIRClient::RaiseResponseError(const std::string& AText, const std::string& AReason) const {
    std::string start = AText.substr(0, 200);
    for (char& c : start)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n') c = ' ';
    throw EMVFHIRResponseError(FLastResponseCode, BareMediaType(Transport().ResponseHeader("Content-Type")), start,
                               AReason);
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ResourceFromResponse(const std::string& AExpected,
                                                                   const std::string& AText) {
    const std::string mediaType = BareMediaType(Transport().ResponseHeader("Content-Type"));
    const char* encoding = FEncodingFormat == ffmtXML ? "XML" : "JSON";
    if (!mediaType.empty() && !FitsEncoding(mediaType, FEncodingFormat))
        RaiseResponseError(AText, std::string("the media type is not FHIR ") + encoding);
    std::unique_ptr<TMVFHIRObject> resource;
    try {
        resource = GlobalFHIRLibrary()->CreateResource("", FFhirVersion, "", AText, FEncodingFormat, &FReadLog);
    } catch (const EMVError& e) {
        RaiseResponseError(AText, std::string("the body is not a FHIR ") + encoding + " resource: " + e.what());
    }
    // Issues of the text as a whole (content after the resource) mean the
    // answer is not one complete resource.
    for (const TMVFHIRReadIssue& issue : FReadLog.Issues())
        if (issue.Path.empty()) RaiseResponseError(AText, "the body is more than one resource: " + issue.Message);
    if (!resource->TypeObject())
        RaiseResponseError(AText, "\"" + resource->TypeName() + "\" is not a known resource type");
    if (!AExpected.empty() && resource->TypeName() != AExpected)
        RaiseResponseError(AText, "a " + AExpected + " was asked for, the answer is a " + resource->TypeName());
    return resource;
}

std::string TmvFHIRClient::CreateResource(const std::string& AResourceName, const std::string& AData) {
    const std::string body = HTTPPost(BuildResourceURL(CheckedTypeName(AResourceName, "CreateResource"), ""), AData);
    if (!IsSuccessResponse()) return {};
    const std::string location = Transport().ResponseHeader("Location");
    TStringArray parts = SplitText(location, "/");
    for (std::size_t i = parts.size(); i-- > 0;) {
        if (!SameText(parts[i], AResourceName) || i + 1 >= parts.size()) continue;
        if (!IsValidId(parts[i + 1]))
            RaiseResponseError(body, "the Location header's id \"" + parts[i + 1].substr(0, 80) + "\" is not a FHIR id");
        return parts[i + 1];
    }
    // Without a Location naming the new resource, the returned resource tells.
    if (!body.empty()) {
        const std::string id = ResourceFromResponse(AResourceName, body)->GetString("id/value");
        if (IsValidId(id)) return id;
    }
    RaiseResponseError(body, "the create succeeded (" + std::to_string(FLastResponseCode) +
                                 ") but neither a Location header nor a returned resource gives the new id");
}

std::string TmvFHIRClient::CreateResource(TMVFHIRObject& AResource) {
    CheckDefinitionLoaded(AResource);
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
    CheckedTypeName(AResourceName, "ReadResource");
    return ReadPath(AResourceName, CheckedId(AId, AResourceName, "ReadResource"));
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ReadPath(const std::string& AResourceName, const std::string& APath) {
    std::string text = HTTPGet(BuildResourceURL(AResourceName, APath));
    if (!IsSuccessResponse()) return nullptr;
    return ResourceFromResponse(AResourceName, text);
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ReadResource(const TMVFHIRObject& AResource, const std::string& AId) {
    return ReadResource(AResource.TypeName(), AId);
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ReadResource(const std::string& AParams) {
    const bool completeURL = SameText(AParams.substr(0, 4), "http");
    std::string text = HTTPGet(completeURL ? AParams : BuildResourceURL(CheckedPath(AParams, "ReadResource"), ""));
    if (!IsSuccessResponse()) return nullptr;
    // "Patient/123" asks for a Patient; other paths and complete URLs for
    // whatever they name.
    return ResourceFromResponse(completeURL ? std::string() : TypeAskedFor(AParams), text);
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ReadResourceV(const std::string& AResourceName, const std::string& AId,
                                                            const std::string& AVersionNo) {
    CheckedTypeName(AResourceName, "ReadResourceV");
    CheckedId(AId, AResourceName, "ReadResourceV");
    CheckedId(AVersionNo, AResourceName, "ReadResourceV", "version");
    return ReadPath(AResourceName, AId + "/_history/" + AVersionNo);
}

bool TmvFHIRClient::UpdateResource(TMVFHIRObject& AResource) {
    const std::string id = ResourceId(AResource, "UpdateResource");
    CheckDefinitionLoaded(AResource);
    // The location names the resource, never the credentials of the base URL.
    const TStringArray headers = {"Content-Location=" + TMVHttp::URLWithoutUserInfo(FURL) + AResource.TypeName() + "/" +
                                  id};
    HTTPPut(BuildResourceURL(AResource.TypeName(), id), Serialise(AResource), headers);
    return IsSuccessResponse();
}

bool TmvFHIRClient::DeleteResource(const std::string& AResourceName, const std::string& AId) {
    CheckedTypeName(AResourceName, "DeleteResource");
    HTTPDelete(BuildResourceURL(AResourceName, CheckedId(AId, AResourceName, "DeleteResource")));
    return IsSuccessResponse();
}

bool TmvFHIRClient::DeleteResource(const TMVFHIRObject& AResource) {
    return DeleteResource(AResource.TypeName(), ResourceId(AResource, "DeleteResource"));
}

bool TmvFHIRClient::DeleteResource(const std::string& AResourceName, const TStringArray& AConditionalParams) {
    CheckedTypeName(AResourceName, "DeleteResource");
    const bool unnamed = std::any_of(AConditionalParams.begin(), AConditionalParams.end(),
                                     [](const std::string& ALine) { return SplitLine(ALine).first.empty(); });
    if (AConditionalParams.empty() || unnamed)
        throw EMVError("a conditional DeleteResource needs named search parameters: without them it would delete "
                       "every " + AResourceName);
    std::string query = BuildSearchQuery(AConditionalParams);  // "/?..."
    HTTPDelete(FURL + AResourceName + query.substr(1));
    return IsSuccessResponse();
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::Search(const std::string& AResourceName,
                                                     const TStringArray& AConditionalParams) {
    return Search(AResourceName, BuildSearchQuery(AConditionalParams));
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::Search(const std::string& AResourceName, const std::string& AParam) {
    CheckedTypeName(AResourceName, "Search");
    // "family=X" gets its "?"; "?..." and "/?..." (BuildSearchQuery's form) stand.
    std::string query = AParam;
    if (!query.empty() && !query.starts_with("?") && !query.starts_with("/?")) query = "?" + query;
    std::string url = FURL + CheckedPath(AResourceName + query, "Search");
    const std::string format = FormatParameterOf(FEncodingFormat);
    if (FUseFormatParam && query.find(format) == std::string::npos) url += (query.empty() ? "?" : "&") + format;
    std::string text = HTTPGet(url);
    if (!IsSuccessResponse()) return nullptr;
    return ResourceFromResponse("Bundle", text);
}

}  // namespace mv

namespace mv {

void TmvFHIRClient::KeepOperationOutcome(const std::string& ABody) {
    if (ABody.find("OperationOutcome") == std::string::npos) return;
    try {
        TMVFHIRReadLog lenient;
        std::unique_ptr<TMVFHIRObject> outcome =
            GlobalFHIRLibrary()->CreateResource("", FFhirVersion, "", ABody, FEncodingFormat, &lenient);
        if (outcome->TypeName() == "OperationOutcome") FLastOutcome = std::move(outcome);
    } catch (const EMVError&) {
        // A body that does not read is no outcome; the answer's own checks report it.
    }
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::FollowLink(const TMVFHIRObject& ABundle,
                                                         std::initializer_list<std::string_view> ARelations) {
    std::string url;
    if (const TMVArray* links = ABundle.GetArray("link"))
        for (int i = 0; i < links->Count() && url.empty(); ++i)
            if (auto* link = dynamic_cast<const TMVObject*>(links->GetItem(i)))
                for (std::string_view relation : ARelations)
                    if (url.empty() && link->GetString("relation/value") == relation) url = link->GetString("url/value");
    if (url.empty()) return nullptr;
    if (TMVHttp::Origin(url).empty() || TMVHttp::Origin(url) != TMVHttp::Origin(FURL))
        throw EMVFHIRResponseError(FLastResponseCode, "", "",
                                   "the \"" + std::string(*ARelations.begin()) + "\" link " + TMVHttp::MaskedURL(url) +
                                       " leaves the server's origin; nothing was sent");
    std::string text = HTTPGet(url);
    if (!IsSuccessResponse()) return nullptr;
    return ResourceFromResponse("Bundle", text);
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::NextPage(const TMVFHIRObject& ABundle) {
    return FollowLink(ABundle, {"next"});
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::PreviousPage(const TMVFHIRObject& ABundle) {
    // FHIR names it "previous"; servers of older releases say "prev".
    return FollowLink(ABundle, {"previous", "prev"});
}

std::vector<std::unique_ptr<TMVFHIRObject>> TmvFHIRClient::SearchAll(const std::string& AResourceName,
                                                                     const TStringArray& AParams, int AMaxPages) {
    std::vector<std::unique_ptr<TMVFHIRObject>> resources;
    std::unique_ptr<TMVFHIRObject> page = Search(AResourceName, AParams);
    for (int pages = 0; page && pages < AMaxPages; ++pages) {
        if (TMVArray* entries = page->GetArray("entry"))
            for (int i = 0; i < entries->Count(); ++i)
                if (auto* entry = dynamic_cast<TMVObject*>(entries->GetItem(i)))
                    if (TMVPair* resource = entry->GetPair("resource")) {
                        std::unique_ptr<TMVValue> released = resource->ReleaseValue();
                        if (auto* object = dynamic_cast<TMVFHIRObject*>(released.get())) {
                            released.release();
                            resources.emplace_back(object);
                        }
                    }
        if (pages + 1 < AMaxPages) page = NextPage(*page);
    }
    if (!IsSuccessResponse())
        throw EMVFHIRResponseError(FLastResponseCode, "", FLastResponseText.substr(0, 200),
                                   "a page of the search answered with an error status");
    return resources;
}

}  // namespace mv
