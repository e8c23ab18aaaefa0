// Checks and small text helpers shared by the client's source files.
#include "mvFHIRClientChecks.h"

#include <algorithm>
#include <cctype>

#include "mvfhir/mvFHIRClient.h"

namespace mv::detail {

// Percent-encodes one search parameter name or value: everything but the
// unreserved characters and FHIR's search syntax (, | : $).
std::string EncodeQueryComponent(std::string_view AText) { return PercentEncode(AText, "-._~,|:$"); }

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
                             const char* AWhat) {
    if (AId.empty())
        throw EMVError(std::string(AOperation) + " needs the " + AResourceName + "'s " + AWhat +
                       ": without it the request would address every resource of the type");
    if (!TmvFHIRClient::IsValidId(AId))
        throw EMVError(std::string(AOperation) + ": \"" + AId.substr(0, 80) + "\" is not a FHIR " + AWhat +
                       " (1 to 64 of A-Z a-z 0-9 - .); nothing was sent");
    return AId;
}

void CheckNamedParams(const TStringArray& AParams, const std::string& AWhat) {
    const bool unnamed = std::any_of(AParams.begin(), AParams.end(),
                                     [](const std::string& ALine) { return SplitLine(ALine).first.empty(); });
    if (AParams.empty() || unnamed)
        throw EMVError(AWhat + " needs named search parameters: without them it would match every resource; nothing "
                               "was sent");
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
// writer has no member names, kinds or node types. A resource of another FHIR
// version than the client's would reach a server that reads it otherwise.
void CheckSendable(const TMVFHIRObject& AResource, TMVFHIRVersion AClientVersion) {
    if (AResource.TypeObject() && AResource.FHIRVersion() != AClientVersion &&
        TMVFHIRLibraryHelper::HasLibrary(AClientVersion))
        throw EMVError("the " + AResource.TypeName() + " is " + FHIRVersionName(AResource.FHIRVersion()) +
                       " and the client speaks " + FHIRVersionName(AClientVersion) + " (set_Version); nothing was sent");
    if (AResource.TypeObject() &&
        GlobalFHIRLibrary()->GetType(AResource.TypeName(), AResource.FHIRVersion(), AResource.FHIRTypeVendor()))
        return;
    throw EMVError("no definition of \"" + AResource.TypeName() +
                   "\" is loaded for this FHIR version: load its definitions library "
                   "(GlobalFHIRLibrary()->LoadDefaultLibrary(version): MVFRSTU3.MVL, MVFRR4.MVL) before making "
                   "and sending resources; nothing was sent");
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

std::string LinkURL(const TMVFHIRObject& ABundle, std::initializer_list<std::string_view> ARelations) {
    if (const TMVArray* links = ABundle.GetArray("link"))
        for (int i = 0; i < links->Count(); ++i)
            if (auto* link = dynamic_cast<const TMVObject*>(links->GetItem(i)))
                for (std::string_view relation : ARelations)
                    if (link->GetString("relation/value") == relation) return link->GetString("url/value");
    return {};
}

bool IsMatch(const TMVObject& AEntry) {
    const std::string mode = AEntry.GetString("search/mode/value");
    return mode.empty() || mode == "match";
}

}  // namespace mv::detail
