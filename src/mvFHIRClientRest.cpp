// The client's interactions beyond create, read, update, delete and search:
// history, transaction and batch, conditional and versioned writes, PATCH,
// operations and searches by POST.
#include <algorithm>

#include "mvFHIRClientChecks.h"
#include "mvfhir/mvFHIRClient.h"

namespace mv {

using namespace detail;

namespace {

// Gives the text after "Prefer=" in the header that SendBody adds. The empty default also covers
// prNone, which SendBody tests for beforehand, so that setting sends no Prefer header at all.
const char* PreferValue(TMVPreferReturn APrefer) {
    switch (APrefer) {
        case prMinimal: return "return=minimal";
        case prRepresentation: return "return=representation";
        case prOperationOutcome: return "return=OperationOutcome";
        default: return "";
    }
}

// An operation's name without its "$": letters, digits, '-' and '_'.
std::string CheckedOperationName(const std::string& AName) {
    // One leading "$" is dropped, because both Operation overloads put it back: "everything" and
    // "$everything" give the same path. A second "$" stays in the name and fails the character
    // test, and "$" alone leaves an empty name, which is refused too.
    const std::string name = AName.starts_with("$") ? AName.substr(1) : AName;
    const bool fits = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return IsASCIILetterOrDigit(c) || c == '-' || c == '_';
    });
    if (!fits) throw EMVError("Operation: \"" + AName.substr(0, 80) + "\" is not an operation name; nothing was sent");
    return name;
}

// "", "Type/" or "Type/id/" for an interaction on the system, a type or an
// instance.
std::string LevelPath(const std::string& AResourceName, const std::string& AId, const char* AOperation) {
    // The trailing slash lets callers append "_history" or "$name" directly: "Patient" and "1"
    // give "Patient/1/", and an empty type gives a path on the system level.
    if (AResourceName.empty()) {
        // Without this throw the id would be dropped silently and the request would go to the
        // whole system instead of one instance.
        if (!AId.empty())
            throw EMVError(std::string(AOperation) + " of an id needs its resource type; nothing was sent");
        return {};
    }
    std::string path = CheckedTypeName(AResourceName, AOperation) + "/";
    if (!AId.empty()) path += CheckedId(AId, AResourceName, AOperation) + "/";
    return path;
}

}  // namespace

// Builds the address by plain joining: no slash is put between FURL and APath, so FURL has to end
// in one. An empty APath addresses the base itself, which is where SendBundle posts.
std::string TmvFHIRClient::URLOf(const std::string& APath, const TStringArray& AParams) const {
    std::string url = FURL + APath;
    std::string query = EncodedParams(AParams);
    // The format parameter goes first, and the "&" is added only when other parameters follow it.
    // With neither, the address ends without a "?".
    if (FUseFormatParam) query = FormatParameterOf(FEncodingFormat) + (query.empty() ? "" : "&" + query);
    return query.empty() ? url : url + "?" + query;
}

// The common way out for the requests here that carry a body. AHeaders is a copy in "Name=value"
// form, so adding Prefer does not change the caller's list. The body type travels through the
// field FBodyType, not as an argument of SendText, and so must be set before that call.
std::string TmvFHIRClient::SendBody(TMVHTTPVerb AVerb, const std::string& AURL, TStringArray AHeaders,
                                    const std::string& ABody, const std::string& ABodyType) {
    if (FPreferReturn != prNone) AHeaders.push_back(std::string("Prefer=") + PreferValue(FPreferReturn));
    FBodyType = ABodyType;
    return SendText(AVerb, AURL, AHeaders, ABody);
}

// Returns nullptr when the server answers with a failure status, so callers have to test the
// result before using it. AExpected is handed on as the resource type the answer should have.
std::unique_ptr<TMVFHIRObject> TmvFHIRClient::GetResource(const std::string& AURL, const std::string& AExpected) {
    const std::string text = HTTPGet(AURL);
    if (!IsSuccessResponse()) return nullptr;
    return ResourceFromResponse(AExpected, text);
}

// An empty ASince and an ACount of zero or less leave their parameters out. For example,
// "Patient", "1" and a count of 10 ask for Patient/1/_history with _count=10.
std::unique_ptr<TMVFHIRObject> TmvFHIRClient::History(const std::string& AResourceName, const std::string& AId,
                                                      const std::string& ASince, int ACount) {
    TStringArray params;
    if (!ASince.empty()) params.push_back("_since=" + ASince);
    if (ACount > 0) params.push_back("_count=" + std::to_string(ACount));
    return GetResource(URLOf(LevelPath(AResourceName, AId, "History") + "_history", params), "Bundle");
}

// Transaction and Batch both run through here. An empty Bundle type is filled in with AType, and a
// different one is refused. The type is written into the caller's own Bundle and stays there even
// when the request fails.
std::unique_ptr<TMVFHIRObject> TmvFHIRClient::SendBundle(TMVFHIRObject& ABundle, const char* AType) {
    if (ABundle.TypeName() != "Bundle")
        throw EMVError(std::string("a ") + AType + " sends a Bundle, not a " + ABundle.TypeName() +
                       "; nothing was sent");
    const std::string type = ABundle.GetString("type/value");
    if (!type.empty() && type != AType)
        throw EMVError("a Bundle of type \"" + type + "\" is no " + AType + "; nothing was sent");
    // Comes before the type is set, so a Bundle refused here is still as the caller passed it.
    CheckSendable(ABundle, FFhirVersion);
    ABundle.SetString("type/value", AType);
    const std::string text = SendBody(hvPost, URLOf("", {}), {}, Serialise(ABundle));
    if (!IsSuccessResponse()) return nullptr;
    std::unique_ptr<TMVFHIRObject> answer = ResourceFromResponse("Bundle", text);
    // Compares the answer with what was sent before handing it over, so that the caller can match
    // entry i of the answer to entry i of the request.
    CheckBundleAnswer(ABundle, *answer, text, AType);
    return answer;
}

namespace {

// The resource type a location names ("Patient/1/_history/2", absolute or
// not): the step before the id, or before "_history"; "" when none fits.
std::string TypeOfLocation(const std::string& ALocation) {
    // Query and fragment are cut off first, since a slash inside them would be counted as a step.
    const TStringArray steps = SplitText(ALocation.substr(0, ALocation.find_first_of("?#")), "/");
    if (steps.size() < 2) return {};
    // Counts from the end, so a leading server address does not matter. "Patient/1/_history/2" has
    // four steps with "_history" second to last, so the id is at 4 - 3 = 1 and the type at 0.
    // "Patient/1" has its id at 2 - 1 = 1. The size tests keep the unsigned subtractions from
    // wrapping.
    const std::size_t idStep =
        steps.size() >= 4 && steps[steps.size() - 2] == "_history" ? steps.size() - 3 : steps.size() - 1;
    return idStep == 0 ? std::string() : steps[idStep - 1];
}

// The resource type of a request entry's url ("Patient", "Patient/1",
// "Patient?identifier=x"); "" for the system level or an operation.
std::string TypeOfRequest(const std::string& AURL) {
    // An absolute url is cut to "http:", whose colon fails the letters test, so such an entry
    // gives "" and its type is not compared.
    const std::string type = AURL.substr(0, AURL.find_first_of("/?"));
    return !type.empty() && std::all_of(type.begin(), type.end(), IsASCIILetter) ? type : std::string();
}

}  // namespace

// Checks the Bundle's type, then the number of entries, then each entry's status and location. The
// later steps rely on the earlier ones: entries are paired by index, which needs equal counts. A
// mismatch is raised with the response text, not returned.
void TmvFHIRClient::CheckBundleAnswer(const TMVFHIRObject& ASent, const TMVFHIRObject& AAnswer,
                                      const std::string& AText, const char* AType) const {
    const std::string expected = std::string(AType) + "-response";
    const std::string type = AAnswer.GetString("type/value");
    if (type != expected)
        RaiseResponseError(AText, "a " + std::string(AType) + " is answered by a " + expected + " Bundle, and this is " +
                                      (type.empty() ? std::string("one of no type") : "a " + type.substr(0, 40)));
    const int sent = ASent.GetArrayLen("entry");
    const int answered = AAnswer.GetArrayLen("entry");
    if (answered != sent)
        RaiseResponseError(AText, "the " + std::string(AType) + " sent " + std::to_string(sent) +
                                      " entries and the answer has " + std::to_string(answered) +
                                      ": every entry is answered, in order");
    // When both Bundles have no entries the loop does not run, and neither pointer is used.
    const TMVArray* requests = ASent.GetArray("entry");
    const TMVArray* responses = AAnswer.GetArray("entry");
    for (int i = 0; i < answered; ++i) {
        const auto* response = dynamic_cast<const TMVObject*>(responses->GetItem(i));
        const auto* request = dynamic_cast<const TMVObject*>(requests->GetItem(i));
        const std::string place = "entry " + std::to_string(i + 1) + " of the answer";
        // A null or non-object item gives an empty status and is raised on the next line, so
        // response can be used without a test further down. A missing request is tolerated and
        // only skips the type comparison.
        const std::string status = response ? response->GetString("response/status/value") : std::string();
        if (status.empty()) RaiseResponseError(AText, place + " has no response.status");
        // Three digits, alone or followed by a space: "201" and "201 Created" pass, "20" and
        // "2010" do not. The length is tested first because the digit test reads three characters.
        const bool code = status.size() >= 3 && std::all_of(status.begin(), status.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) &&
                          (status.size() == 3 || status[3] == ' ');
        if (!code)
            RaiseResponseError(AText, place + " has the response.status \"" + status.substr(0, 40) +
                                          "\", which does not begin with a status code");
        // An answer's location names a resource of the type its request
        // entry was about: another type means the entries are not in order.
        const std::string location = response->GetString("response/location/value");
        const std::string asked = request ? TypeOfRequest(request->GetString("request/url/value")) : std::string();
        const std::string named = TypeOfLocation(location);
        // Compared only when both types are known. A request to "Patient" answered with
        // "Observation/5/_history/1" is raised. Ids are not compared, as a create's request cannot
        // name the id the server assigns.
        if (!asked.empty() && !named.empty() && named != asked)
            RaiseResponseError(AText, place + " names " + TMVHttp::MaskedURL(location.substr(0, 200)) +
                                          " for a request about " + asked +
                                          ": the answer's entries are not in the order sent");
    }
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::Transaction(TMVFHIRObject& ABundle) {
    return SendBundle(ABundle, "transaction");
}

std::unique_ptr<TMVFHIRObject> TmvFHIRClient::Batch(TMVFHIRObject& ABundle) { return SendBundle(ABundle, "batch"); }

// A conditional create: the search criteria travel in the If-None-Exist header, and the server
// creates the resource only if nothing matches them. Returns the id read from the answer, or an
// empty string when the request failed.
std::string TmvFHIRClient::CreateResource(TMVFHIRObject& AResource, const TStringArray& AIfNoneExist) {
    const std::string type = CheckedTypeName(AResource.TypeName(), "CreateResource");
    CheckNamedParams(AIfNoneExist, "a conditional CreateResource");
    CheckSendable(AResource, FFhirVersion);
    const std::string body = SendBody(hvPost, BuildResourceURL(type, ""),
                                      {"If-None-Exist=" + EncodedParams(AIfNoneExist)}, Serialise(AResource));
    if (!IsSuccessResponse()) return {};
    std::string id = IdFromAnswer(type, body);
    KeepReturned(type, body);
    return id;
}

// A conditional update: the PUT goes to the type with search parameters, such as
// "Patient?identifier=x", and the server finds the resource to replace, so no id appears in the
// path.
bool TmvFHIRClient::UpdateResource(TMVFHIRObject& AResource, const TStringArray& AConditionalParams) {
    const std::string type = CheckedTypeName(AResource.TypeName(), "UpdateResource");
    CheckNamedParams(AConditionalParams, "a conditional UpdateResource");
    CheckSendable(AResource, FFhirVersion);
    // KeepReturned is called whatever the status was, unlike in CreateResource, which returns
    // before it on a failure.
    KeepReturned(type, SendBody(hvPut, URLOf(type, AConditionalParams), {}, Serialise(AResource)));
    return IsSuccessResponse();
}

// The update holds only if the server still has the version the resource was read with. A
// meta.versionId of 3 sends If-Match as W/"3".
bool TmvFHIRClient::UpdateResourceIfMatch(TMVFHIRObject& AResource) {
    const std::string version = AResource.GetString("meta/versionId/value");
    // Called for its check alone. The version is placed between quotes in a header as it stands,
    // so it must have the form of an id.
    CheckedId(version, AResource.TypeName(), "UpdateResourceIfMatch", "meta.versionId");
    return Update(AResource, {"If-Match=W/\"" + version + "\""});
}

bool TmvFHIRClient::PatchResource(const std::string& AResourceName, const std::string& AId,
                                  const std::string& AJSONPatch, const std::string& AIfMatchVersion) {
    CheckedTypeName(AResourceName, "PatchResource");
    CheckedId(AId, AResourceName, "PatchResource");
    // Looks at the first character that is not white space, so empty text and a single JSON object
    // are refused here, before the whole text is checked as strict JSON.
    const std::size_t first = AJSONPatch.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || AJSONPatch[first] != '[')
        throw EMVError("PatchResource: a JSON Patch is a JSON array of operations; nothing was sent");
    CheckStrictJSON(AJSONPatch);
    TStringArray headers;
    // Without a version no If-Match header is sent, and the patch applies to whatever version the
    // server holds.
    if (!AIfMatchVersion.empty())
        headers.push_back("If-Match=W/\"" + CheckedId(AIfMatchVersion, AResourceName, "PatchResource", "version") +
                          "\"");
    KeepReturned(AResourceName, SendBody(hvPatch, BuildResourceURL(AResourceName, AId), headers, AJSONPatch,
                                         "application/json-patch+json"));
    return IsSuccessResponse();
}

// The GET form, with its parameters in the query: "everything" on "Patient" and "1" asks for
// Patient/1/$everything.
std::unique_ptr<TMVFHIRObject> TmvFHIRClient::Operation(const std::string& AName, const std::string& AResourceName,
                                                        const std::string& AId, const TStringArray& AQuery) {
    const std::string path = LevelPath(AResourceName, AId, "Operation") + "$" + CheckedOperationName(AName);
    const std::string text = HTTPGet(URLOf(path, AQuery));
    // nullptr stands for a failed request as well as for a success without a body. The response
    // status tells the two apart.
    if (!IsSuccessResponse() || text.empty()) return nullptr;
    // No expected type is given, because the type of resource returned depends on the operation.
    return ResourceFromResponse("", text);
}

// The POST form: the input is a resource sent as the body, and it is checked as sendable before
// anything goes out.
std::unique_ptr<TMVFHIRObject> TmvFHIRClient::Operation(const std::string& AName, const std::string& AResourceName,
                                                        const std::string& AId, TMVFHIRObject& ABody) {
    const std::string path = LevelPath(AResourceName, AId, "Operation") + "$" + CheckedOperationName(AName);
    CheckSendable(ABody, FFhirVersion);
    const std::string text = SendBody(hvPost, URLOf(path, {}), {}, Serialise(ABody));
    if (!IsSuccessResponse() || text.empty()) return nullptr;
    return ResourceFromResponse("", text);
}

// The search parameters go into the body as form data and stay out of the address, which carries
// at most the format parameter. The answer is expected to be a Bundle.
std::unique_ptr<TMVFHIRObject> TmvFHIRClient::SearchPost(const std::string& AResourceName,
                                                         const TStringArray& AParams) {
    const std::string path = CheckedTypeName(AResourceName, "SearchPost") + "/_search";
    const std::string text =
        SendBody(hvPost, URLOf(path, {}), {}, EncodedParams(AParams), "application/x-www-form-urlencoded");
    if (!IsSuccessResponse()) return nullptr;
    return ResourceFromResponse("Bundle", text);
}

}  // namespace mv
