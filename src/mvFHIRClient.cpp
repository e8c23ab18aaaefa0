/*
 * Turns create, read, update, delete and search calls into HTTP requests and their answers into
 * checked FHIR objects. A call checks its arguments, builds a URL on the base address and sends it
 * through the transport, which must be set beforehand. The status of the latest answer decides
 * what follows: an error status gives null, false or an empty id, while a success answer that does
 * not fit the request raises EMVFHIRResponseError. ResourceFromResponse is the common gate for
 * bodies returned as objects, and the paging methods build on Search by following the links of
 * each bundle.
 */
#include "mvfhir/mvFHIRClient.h"

#include "mvFHIRClientChecks.h"
#include "mvFHIRLexical.h"

#include <algorithm>
#include <cctype>

namespace mv {

using namespace detail;

// The base class is initialised before the fields, so the message is built from the parameters
// while they still hold their text; the moves come afterwards.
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
    return AId != "." && AId != ".." && detail::IsIdText(AId);
}

// The names stand in the order of TMVHTTPVerb, whose value is the index. A verb added there needs
// its name at the same place here, as no bound is checked.
const char* VerbName(TMVHTTPVerb AVerb) {
    static const char* const kNames[] = {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
    return kNames[AVerb];
}

TmvFHIRClient::TmvFHIRClient() = default;

TmvFHIRClient::TmvFHIRClient(const std::string& AURL) { set_URL(AURL); }

// The base always ends in "/", because the URL builders append the resource name directly. An
// empty value becomes "/".
void TmvFHIRClient::set_URL(const std::string& Value) {
    FURL = Value;
    if (FURL.empty() || FURL.back() != '/') FURL += '/';
}

// The two DSTU versions use the older names with "+fhir" at the end. An unknown version gives the
// empty text, so callers must be ready for no content type.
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
        // The parameter is added once, with "&" if the URL already has a query. With JSON and the
        // parameter in use, Patient and 123 give "Patient/123?_format=json" after the base.
        if (url.find(parameter) == std::string::npos)
            url += (url.find('?') == std::string::npos ? "?" : "&") + parameter;
    }
    return url;
}

// Gives the "/?..." form that Search accepts and the conditional DeleteResource shortens by its
// slash. No parameters give the empty text, even when the format parameter is in use.
std::string TmvFHIRClient::BuildSearchQuery(const TStringArray& AParams) const {
    if (AParams.empty()) return {};
    const std::string joined = EncodedParams(AParams);
    return FUseFormatParam ? "/?" + FormatParameterOf(FEncodingFormat) + "&" + joined : "/?" + joined;
}

std::string TmvFHIRClient::EncodedParams(const TStringArray& AParams) {
    std::string joined;
    for (const std::string& line : AParams) {
        auto [name, value] = SplitLine(line);
        if (!joined.empty()) joined += '&';
        // Name and value are encoded apart and joined afterwards, so the "=" and "&" that
        // structure the query are not encoded themselves.
        joined += EncodeQueryComponent(name) + "=" + EncodeQueryComponent(value);
    }
    return joined;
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

// Raises only if the client's own version has a library and differs from AVersion. A client set to
// a version without a library passes, whichever accessor was called.
void TmvFHIRClient::CheckClientVersion(TMVFHIRVersion AVersion, const char* AAccessor) const {
    if (FFhirVersion != AVersion && TMVFHIRLibraryHelper::HasLibrary(FFhirVersion))
        throw EMVError(std::string(AAccessor) + "() gives " + FHIRVersionName(AVersion) + " classes and the client speaks " +
                       FHIRVersionName(FFhirVersion));
}

// Always throws, and its callers count on that: nothing after a call to it handles the refused
// answer.
void TmvFHIRClient::RaiseResponseError(const std::string& AText, const std::string& AReason) const {
    std::string start = AText.substr(0, 200);
    // Control characters other than the line feed become blanks to keep the message readable.
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
    // letters would be blanked too.
    for (char& c : start)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n') c = ' ';
    throw EMVFHIRResponseError(FLastResponseCode, BareMediaType(Transport().ResponseHeader("Content-Type")), start,
                               AReason);
}

// Checks run from the outside in: media type, readability, a single resource, a known type, the
// expected type. An empty AExpected accepts whichever known type comes back.
std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ResourceFromResponse(const std::string& AExpected,
                                                                   const std::string& AText) {
    const std::string mediaType = BareMediaType(Transport().ResponseHeader("Content-Type"));
    const char* encoding = FEncodingFormat == ffmtXML ? "XML" : "JSON";
    // An answer without a media type is let through; the parser then decides whether the body fits
    // the encoding.
    if (!mediaType.empty() && !FitsEncoding(mediaType, FEncodingFormat))
        RaiseResponseError(AText, std::string("the media type is not FHIR ") + encoding);
    std::unique_ptr<TMVFHIRObject> resource;
    try {
        // Reading issues go to FReadLog. Those with a path concern a place inside the resource and
        // do not refuse the answer here; those with an empty path do.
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

// An empty result means an error status. After a success status the id is either found or
// IdFromAnswer raises, and then the body is not kept for ReturnedResource.
std::string TmvFHIRClient::CreateResource(const std::string& AResourceName, const std::string& AData) {
    const std::string body =
        SendBody(hvPost, BuildResourceURL(CheckedTypeName(AResourceName, "CreateResource"), ""), {}, AData);
    if (!IsSuccessResponse()) return {};
    std::string id = IdFromAnswer(AResourceName, body);
    KeepReturned(AResourceName, body);
    return id;
}

// Looks for the id in the Location header first and falls back to the returned body. An id that
// does not pass IsValidId is never returned.
std::string TmvFHIRClient::IdFromAnswer(const std::string& AResourceName, const std::string& ABody) {
    const std::string location = Transport().ResponseHeader("Location");
    TStringArray parts = SplitText(location, "/");
    // A Location elsewhere, or one that steps back out of the resource, names
    // no resource of this server.
    // A scheme-relative Location ("//host/...") takes the server's scheme.
    const std::string resolved =
        location.starts_with("//") ? FURL.substr(0, FURL.find(':') + 1) + location : location;
    // A relative Location has no origin to compare and counts as this server's; an absolute one
    // must match the base URL's origin.
    const bool absolute = resolved.find("://") != std::string::npos;
    if (absolute && TMVHttp::Origin(resolved) != TMVHttp::Origin(FURL))
        RaiseResponseError(ABody, "the Location header " + TMVHttp::MaskedURL(location.substr(0, 200)) +
                                      " is on another origin than the server");
    if (std::any_of(parts.begin(), parts.end(), [](const std::string& AStep) { return AStep == "." || AStep == ".."; }))
        RaiseResponseError(ABody, "the Location header \"" + TMVHttp::MaskedURL(location.substr(0, 200)) +
                                      "\" holds a \".\" or \"..\" step");
    // Searches from the end, so a base path that happens to contain the type name does not win.
    // "Patient/123/_history/1" is passed over down to "Patient" at 0, and the step after it,
    // "123", is the id. A type name in last place has no id behind it and is skipped.
    for (std::size_t i = parts.size(); i-- > 0;) {
        if (!SameText(parts[i], AResourceName) || i + 1 >= parts.size()) continue;
        if (!IsValidId(parts[i + 1]))
            RaiseResponseError(ABody, "the Location header's id \"" + parts[i + 1].substr(0, 80) + "\" is not a FHIR id");
        return parts[i + 1];
    }
    // Without a Location naming the new resource, the returned resource tells.
    if (!ABody.empty()) {
        // A body that is unreadable or of another type raises inside ResourceFromResponse; a
        // fitting resource without a valid id goes on to the error below.
        const std::string id = ResourceFromResponse(AResourceName, ABody)->GetString("id/value");
        if (IsValidId(id)) return id;
    }
    RaiseResponseError(ABody, "the create succeeded (" + std::to_string(FLastResponseCode) +
                                  ") but neither a Location header nor a returned resource gives the new id");
}

std::string TmvFHIRClient::CreateResource(TMVFHIRObject& AResource) {
    CheckSendable(AResource, FFhirVersion);
    // The mark stays set while the resource is serialised and sent, and both ways out clear it, so
    // an exception can't leave it behind on the caller's object.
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
    return ReadPath(AResourceName, CheckedId(AId, AResourceName, "ReadResource"), "");
}

// Common path of plain and versioned reads, whose callers check the arguments first. Id "123" with
// version "2" asks for "123/_history/2"; an empty version asks for the current one. An error
// status gives null.
std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ReadPath(const std::string& AResourceName, const std::string& AId,
                                                       const std::string& AVersion) {
    std::string text = HTTPGet(BuildResourceURL(AResourceName, AVersion.empty() ? AId : AId + "/_history/" + AVersion));
    if (!IsSuccessResponse()) return nullptr;
    std::unique_ptr<TMVFHIRObject> resource = ResourceFromResponse(AResourceName, text);
    CheckIdentity(*resource, text, AId, AVersion);
    return resource;
}

// Makes sure the answer is the very resource requested, not just one of the same type. It runs
// right after the request, because FLastVersionId belongs to the latest answer.
void TmvFHIRClient::CheckIdentity(const TMVFHIRObject& AResource, const std::string& AText, const std::string& AId,
                                  const std::string& AVersion) const {
    const std::string asked = AResource.TypeName() + "/" + AId;
    const std::string id = AResource.GetString("id/value");
    // A server gives the id of every resource it returns; without it the
    // answer cannot be told from another resource.
    if (id.empty()) RaiseResponseError(AText, asked + " was asked for, and the answer has no id");
    if (id != AId)
        RaiseResponseError(AText, asked + " was asked for, and the answer is " + AResource.TypeName() + "/" +
                                      id.substr(0, 80));
    if (AVersion.empty()) return;
    // The version the resource names, else the answer's ETag or location; a
    // server that names none (versions are not required of it) is taken at
    // its word.
    std::string version = AResource.GetString("meta/versionId/value");
    if (version.empty()) version = FLastVersionId;
    if (!version.empty() && version != AVersion)
        RaiseResponseError(AText, asked + "/_history/" + AVersion + " was asked for, and the answer is version " +
                                      version.substr(0, 80));
}

// Takes only the type from AResource; an id stored in that object plays no part.
std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ReadResource(const TMVFHIRObject& AResource, const std::string& AId) {
    return ReadResource(AResource.TypeName(), AId);
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ReadResource(const std::string& AParams) {
    // The test covers four letters in either case, so "HTTPS:" counts as well. A complete URL is
    // sent as it stands, without the format parameter, and its answer may be of any known type.
    const bool completeURL = SameText(AParams.substr(0, 4), "http");
    std::string text = HTTPGet(completeURL ? AParams : BuildResourceURL(CheckedPath(AParams, "ReadResource"), ""));
    if (!IsSuccessResponse()) return nullptr;
    // "Patient/123" asks for Patient 123 (and "Patient/123/_history/2" for
    // its version 2); other paths and complete URLs for whatever they name.
    const std::string type = completeURL ? std::string() : TypeAskedFor(AParams);
    std::unique_ptr<TMVFHIRObject> resource = ResourceFromResponse(type, text);
    // Taking steps[1] unchecked relies on TypeAskedFor naming a type only for paths that have an
    // id. "Patient/123/_history/2" gives four steps, with the id in steps[1] and the version in
    // steps[3].
    if (!type.empty()) {
        const TStringArray steps = SplitText(AParams, "/");
        CheckIdentity(*resource, text, steps[1], steps.size() == 4 ? steps[3] : std::string());
    }
    return resource;
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ReadResourceV(const std::string& AResourceName, const std::string& AId,
                                                            const std::string& AVersionNo) {
    CheckedTypeName(AResourceName, "ReadResourceV");
    CheckedId(AId, AResourceName, "ReadResourceV");
    CheckedId(AVersionNo, AResourceName, "ReadResourceV", "version");
    return ReadPath(AResourceName, AId, AVersionNo);
}

bool TmvFHIRClient::UpdateResource(TMVFHIRObject& AResource) { return Update(AResource, {}); }

// Extra headers are "Name=value" lines and follow the Content-Location line. The id comes from the
// resource itself and is fetched before anything is serialised or sent.
bool TmvFHIRClient::Update(TMVFHIRObject& AResource, const TStringArray& AHeaders) {
    const std::string id = ResourceId(AResource, "UpdateResource");
    CheckSendable(AResource, FFhirVersion);
    // The location names the resource, never the credentials of the base URL.
    TStringArray headers = {"Content-Location=" + TMVHttp::URLWithoutUserInfo(FURL) + AResource.TypeName() + "/" + id};
    headers.insert(headers.end(), AHeaders.begin(), AHeaders.end());
    // SendBody runs as an argument, hence before KeepReturned, which therefore tests the status of
    // this very answer.
    KeepReturned(AResource.TypeName(),
                 SendBody(hvPut, BuildResourceURL(AResource.TypeName(), id), headers, Serialise(AResource)));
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
    // One line without a name is enough to refuse the call, even if the others are named. The
    // check comes before anything is sent.
    const bool unnamed = std::any_of(AConditionalParams.begin(), AConditionalParams.end(),
                                     [](const std::string& ALine) { return SplitLine(ALine).first.empty(); });
    if (AConditionalParams.empty() || unnamed)
        throw EMVError("a conditional DeleteResource needs named search parameters: without them it would delete "
                       "every " + AResourceName);
    // The resource name has to be followed directly by "?", so the leading slash is cut:
    // "/?gender=male" ends up as "Patient?gender=male". The guard above also keeps the query from
    // being empty, for which substr(1) would throw.
    std::string query = BuildSearchQuery(AConditionalParams);  // "/?..."
    HTTPDelete(FURL + AResourceName + query.substr(1));
    return IsSuccessResponse();
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::Search(const std::string& AResourceName,
                                                     const TStringArray& AConditionalParams) {
    return Search(AResourceName, BuildSearchQuery(AConditionalParams));
}

// AParam is taken as already encoded, unlike the lines of the list overload. The answer has to be
// a Bundle; an error status gives null.
std::unique_ptr<TMVFHIRObject> TmvFHIRClient::Search(const std::string& AResourceName, const std::string& AParam) {
    CheckedTypeName(AResourceName, "Search");
    // "family=X" gets its "?"; "?..." and "/?..." (BuildSearchQuery's form) stand.
    std::string query = AParam;
    if (!query.empty() && !query.starts_with("?") && !query.starts_with("/?")) query = "?" + query;
    std::string url = FURL + CheckedPath(AResourceName + query, "Search");
    const std::string format = FormatParameterOf(FEncodingFormat);
    // A query from BuildSearchQuery already carries the format parameter, so it is looked for
    // before being added. Any non-empty query starts its "?" above, which is why "&" fits here.
    if (FUseFormatParam && query.find(format) == std::string::npos) url += (query.empty() ? "?" : "&") + format;
    std::string text = HTTPGet(url);
    if (!IsSuccessResponse()) return nullptr;
    return ResourceFromResponse("Bundle", text);
}

}  // namespace mv

namespace mv {

// The text search spares most bodies a parse. As the word may also occur deep inside another
// resource, the type is checked again after reading. A local log is used so that FReadLog keeps
// the issues of the regular read.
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

// Keeps the body as text and leaves the parsing to ReturnedResource, so a caller who never asks
// pays nothing. Blank bodies, error answers and answers with an outcome are not kept.
void TmvFHIRClient::KeepReturned(const std::string& AResourceName, const std::string& ABody) {
    if (!IsSuccessResponse() || FLastOutcome || ABody.find_first_not_of(" \t\r\n") == std::string::npos) return;
    FReturnedType = AResourceName;
    FReturnedBody = ABody;
}

// Parses anew on each call and gives the caller a separate object. The media type is read from the
// transport at that moment, so the call belongs before the next request.
std::unique_ptr<TMVFHIRObject> TmvFHIRClient::ReturnedResource() {
    if (FReturnedBody.empty()) return nullptr;
    return ResourceFromResponse(FReturnedType, FReturnedBody);
}

// Null means either that no such link exists or that the page came back with an error status;
// IsSuccessResponse tells the two apart.
std::unique_ptr<TMVFHIRObject> TmvFHIRClient::FollowLink(const TMVFHIRObject& ABundle,
                                                         std::initializer_list<std::string_view> ARelations) {
    const std::string url = LinkURL(ABundle, ARelations);
    if (url.empty()) return nullptr;
    // The URL comes out of the server's answer, so it must stay on the base URL's origin before a
    // request goes there. The test for an empty origin matters because two empty ones would
    // compare as equal.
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

namespace {

// A new entry of AEntry's type holding AEntry's members, which AEntry gives up.
std::unique_ptr<TMVFHIRObject> MovedEntry(TMVFHIRObject& AEntry) {
    std::unique_ptr<TMVFHIRObject> moved =
        GlobalFHIRLibrary()->CreateResource(AEntry.TypeName(), AEntry.FHIRVersion(), AEntry.FHIRTypeVendor());
    // Values change owner instead of being copied. Null ones are skipped, and the emptied entry
    // stays in its array, so the caller's loop index remains valid.
    for (TMVPair* pair : AEntry.StoredPairs())
        if (pair->Value() && !pair->Value()->IsNull()) moved->SetObject(pair->Name(), pair->ReleaseValue());
    return moved;
}

}  // namespace

// The first page becomes the result and the entries of later pages are moved into it. Either the
// whole search is returned or an exception is raised; a partial bundle never is.
std::unique_ptr<TMVFHIRObject> TmvFHIRClient::SearchAllBundle(const std::string& AResourceName,
                                                              const TStringArray& AParams, int AMaxPages) {
    if (AMaxPages < 1)
        throw EMVError("SearchAll needs at least one page (AMaxPages " + std::to_string(AMaxPages) +
                       "); nothing was sent");
    std::unique_ptr<TMVFHIRObject> merged = Search(AResourceName, AParams);
    std::unique_ptr<TMVFHIRObject> page;
    for (int pages = 1; merged; ++pages) {
        // On the first round this is the merged bundle, whose own "next" link is still in place.
        // The reference may dangle once page is assigned below, so it must not be used after that.
        const TMVFHIRObject& last = page ? *page : *merged;
        // The limit counts pages already received and raises only if another one follows. With a
        // limit of 2, a second page without a "next" link completes the search; with one, it
        // raises before a third request.
        if (pages == AMaxPages && !LinkURL(last, {"next"}).empty())
            throw EMVFHIRPageLimitError(AMaxPages, "the search of " + AResourceName + " has more than " +
                                                       std::to_string(AMaxPages) +
                                                       " pages; raise the page limit or narrow the search");
        page = NextPage(last);
        if (!page) break;
        if (TMVArray* entries = page->GetArray("entry"))
            for (int i = 0; i < entries->Count(); ++i)
                if (auto* entry = dynamic_cast<TMVFHIRObject*>(entries->GetItem(i)))
                    merged->SetArrayObject("entry", merged->GetArrayLen("entry"), MovedEntry(*entry));
    }
    // The loop ends alike for the last page and for a failed one, and the status tells them apart.
    // It also covers a failed first search, so merged is not null below.
    if (!IsSuccessResponse())
        throw EMVFHIRResponseError(FLastResponseCode, "", FLastResponseText.substr(0, 200),
                                   "a page of the search answered with an error status");
    int matches = 0;
    if (TMVArray* entries = merged->GetArray("entry"))
        for (int i = 0; i < entries->Count(); ++i)
            if (auto* entry = dynamic_cast<TMVObject*>(entries->GetItem(i))) matches += IsMatch(*entry) ? 1 : 0;
    // The links belong to the first page alone and would lead to pages whose entries are already
    // merged, so they are emptied, after the loop has used them.
    if (TMVArray* links = merged->GetArray("link")) links->Clear();
    // Replaces the server's total with the number of entries IsMatch accepts, which may be lower
    // than the number of entries in the bundle.
    merged->SetInteger("total/value", matches);
    return merged;
}

// Takes the resource out of each entry, matches or not, so the list can be longer than the
// bundle's total. Entries without a resource are left out, and the order of the pages is kept.
std::vector<std::unique_ptr<TMVFHIRObject>> TmvFHIRClient::SearchAll(const std::string& AResourceName,
                                                                     const TStringArray& AParams, int AMaxPages) {
    std::unique_ptr<TMVFHIRObject> bundle = SearchAllBundle(AResourceName, AParams, AMaxPages);
    std::vector<std::unique_ptr<TMVFHIRObject>> resources;
    if (TMVArray* entries = bundle->GetArray("entry"))
        for (int i = 0; i < entries->Count(); ++i)
            if (auto* entry = dynamic_cast<TMVObject*>(entries->GetItem(i)))
                if (TMVPair* resource = entry->GetPair("resource")) {
                    // Once released, the resource outlives the bundle, which is destroyed on
                    // return. Ownership passes by hand because a pointer to the base type does not
                    // convert to the derived one; a value of another type is destroyed here.
                    std::unique_ptr<TMVValue> released = resource->ReleaseValue();
                    if (auto* object = dynamic_cast<TMVFHIRObject*>(released.get())) {
                        released.release();
                        resources.emplace_back(object);
                    }
                }
    return resources;
}

}  // namespace mv
