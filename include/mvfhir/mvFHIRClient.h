// TmvFHIRClient: the FHIR REST interactions (create, read, version read,
// update, delete, search) against one server, over a lent TMVHttp component.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mvfhir/mvFHIRObject.h"
#include "mvfhir/mvFhirTokenSource.h"
#include "mvfhir/mvHttp.h"

namespace mv {

enum TMVHTTPVerb : int { hvGet, hvPost, hvPut, hvDelete, hvOptions, hvPatch };

// What a write asks the server to return ("Prefer: return=..."): prNone
// sends no Prefer header and leaves it to the server.
enum TMVPreferReturn : int { prNone, prMinimal, prRepresentation, prOperationOutcome };

class TOperationOutcome;
class TCapabilityStatement;
namespace r4 {
class TOperationOutcome;
class TCapabilityStatement;
}  // namespace r4

const char* VerbName(TMVHTTPVerb AVerb);

// Called while each request is prepared, with the verb name, the URL before
// percent-encoding and the extra header lines of this request only, which it
// may change. The client gives its lines as "Name=Value"; a hook may add
// "Name=Value" or "Name: value" lines (a header name holds neither ':' nor
// '=', so the first of them ends the name). The client's persistent headers
// and credentials are not among the lines.
using TMVOnSetHeader =
    std::function<void(const std::string& AVerb, const std::string& AUrl, TStringArray& AHeaders)>;

// A 2xx answer that is not the complete resource asked for: another media
// type than the encoding asked for, text that does not read completely,
// another resource type, an id that is not a FHIR id.
class EMVFHIRResponseError : public EMVError {
public:
    EMVFHIRResponseError(int AStatus, std::string AMediaType, std::string ABodyStart, std::string AReason);
    int Status() const { return FStatus; }
    const std::string& MediaType() const { return FMediaType; }
    // The first bytes of the body (up to 200).
    const std::string& BodyStart() const { return FBodyStart; }
    const std::string& Reason() const { return FReason; }

private:
    int FStatus;
    std::string FMediaType;
    std::string FBodyStart;
    std::string FReason;
};

// A search with more pages than the caller allowed: SearchAll stops and
// raises rather than return a part as the whole.
class EMVFHIRPageLimitError : public EMVError {
public:
    EMVFHIRPageLimitError(int AMaxPages, const std::string& AMessage) : EMVError(AMessage), FMaxPages(AMaxPages) {}
    int MaxPages() const { return FMaxPages; }

private:
    int FMaxPages;
};

// Thread safety: a client and the TMVHttp lent to it are used by one thread
// at a time; clients on different threads (each with its own TMVHttp) share
// the loaded definitions registry safely.
class TmvFHIRClient {
public:
    TmvFHIRClient();
    explicit TmvFHIRClient(const std::string& AURL);
    TmvFHIRClient(const TmvFHIRClient&) = delete;
    TmvFHIRClient& operator=(const TmvFHIRClient&) = delete;
    virtual ~TmvFHIRClient() = default;

    const std::string& URL() const { return FURL; }
    // Stored with a trailing "/".
    void set_URL(const std::string& Value);
    // The transport, lent and never owned.
    TMVHttp* IndyHttp() const { return FIndy; }
    void set_IndyHttp(TMVHttp* Value) { FIndy = Value; }
    TMVFHIRFormat EncodingFormat() const { return FEncodingFormat; }
    void set_EncodingFormat(TMVFHIRFormat Value) { FEncodingFormat = Value; }
    bool UseFormatParam() const { return FUseFormatParam; }
    void set_UseFormatParam(bool Value) { FUseFormatParam = Value; }
    // The FHIR version the client speaks (fverSTU3 by default, or fverR4):
    // answers are read as objects of it, and only its resources are sent.
    TMVFHIRVersion Version() const { return FFhirVersion; }
    void set_Version(TMVFHIRVersion Value) { FFhirVersion = Value; }
    int LastResponseCode() const { return FLastResponseCode; }
    const std::string& LastResponseText() const { return FLastResponseText; }
    // How answers are read (lenient by default: oddities are recorded; strict:
    // the first one raises EMVFHIRReaderError), and the issues the last read
    // answer had (cleared by every exchange).
    TMVFHIRReadMode ReadMode() const { return FReadLog.Mode(); }
    void set_ReadMode(TMVFHIRReadMode Value) { FReadLog.set_Mode(Value); }
    const std::vector<TMVFHIRReadIssue>& LastReadIssues() const { return FReadLog.Issues(); }
    const TMVOnSetHeader& OnSetHeader() const { return FOnSetHeader; }
    void set_OnSetHeader(TMVOnSetHeader Value) { FOnSetHeader = std::move(Value); }

    // ---- headers and credentials ----
    // Headers sent with every request to the base URL's origin (scheme,
    // host, port) until cleared, as "Name: value" (EMVError for a line
    // TMVHttp::ParseHeaderLine refuses). Headers added to the lent TMVHttp
    // go with every request of that component, whatever its origin.
    void AddHeader(const std::string& ALine);
    void ClearHeaders() { FHeaders.clear(); }
    const TMVHttpHeaders& Headers() const { return FHeaders; }
    // Credentials sent as "Authorization" to the base URL's origin only
    // (never to a complete URL or redirect elsewhere), and never written
    // into a message, a hook's lines or the TMVHttp's headers. A token or
    // password with a line break or a NUL raises EMVError. Setting one kind
    // replaces the other. Without them, the user information of the base URL
    // ("https://user:password@host/fhir/") is sent as basic credentials to
    // the base's origin, for every request there (later pages included).
    void set_BearerToken(const std::string& AToken);
    void set_BasicCredentials(const std::string& AUser, const std::string& APassword);
    // A token source (a SMART login) gives the bearer token of each request
    // to the base's origin; a 401 answer to one is followed by one more try
    // with the source's fresh token (RenewAccessToken), never more. It
    // replaces a bearer token or basic credentials, and they replace it.
    void set_TokenSource(std::shared_ptr<TMVTokenSource> ASource);
    const std::shared_ptr<TMVTokenSource>& TokenSource() const { return FTokenSource; }
    void ClearCredentials() {
        FAuthorization.clear();
        FTokenSource.reset();
    }
    bool HasCredentials() const { return !FAuthorization.empty() || FTokenSource; }

    // ---- retries ----
    // A request that may be repeated (GET, PUT, DELETE, a POST with
    // If-None-Exist, a POST to _search) is sent again after a 429, 502, 503
    // or 504 answer or a connection failure (EMVHttpError::ConnectionFailure),
    // at most MaxRetries times (2 by default; 0 turns retries off). Such a
    // call, tries and waits together, lasts at most RetryTimeLimitMs (60 s,
    // the transport's own time-out): each try's time-out is cut to the time
    // left, and a try that runs out of it raises EMVHttpError. The wait is
    // the answer's Retry-After (seconds or an HTTP date), else RetryDelayMs
    // (500 ms) doubled at each try; when the wait would leave no time for
    // another try, the last answer stands. Other POSTs and PATCH keep the
    // transport's time-outs and are sent again, under the same bounds, only
    // when the server is known not to have acted on them: a 429 or 503 that
    // carries a readable Retry-After, or a connection that never opened
    // (EMVHttpError::NeverConnected). One that went out and got no answer
    // raises EMVHttpAnswerNotSeen and is never repeated. A RetryTimeLimitMs of 0 or
    // less sets no bound on the whole call: the tries keep the transport's
    // time-outs and MaxRetries alone bounds them. LastRetryCount tells how
    // many times the last request was repeated.
    int MaxRetries() const { return FMaxRetries; }
    void set_MaxRetries(int Value) { FMaxRetries = Value; }
    long RetryTimeLimitMs() const { return FRetryTimeLimitMs; }
    void set_RetryTimeLimitMs(long Value) { FRetryTimeLimitMs = Value; }
    long RetryDelayMs() const { return FRetryDelayMs; }
    void set_RetryDelayMs(long Value) { FRetryDelayMs = Value; }
    int LastRetryCount() const { return FLastRetryCount; }

    // The FHIR media type of an encoding and version ("" for fverUnknown).
    static std::string ContentTypeOf(TMVFHIRFormat AEncoding, TMVFHIRVersion AVersion);
    static std::string FormatParameterOf(TMVFHIRFormat AEncoding);

    bool IsSuccessResponse() const { return FLastResponseCode >= 200 && FLastResponseCode <= 299; }
    // FHIR's id syntax: 1 to 64 of A-Z a-z 0-9 - and '.', but not "." or
    // ".." (path steps a URL drops). Every id and version put into a URL must
    // have it (EMVError otherwise, nothing sent).
    static bool IsValidId(std::string_view AId);
    std::string BuildResourceURL(const std::string& AResourceName, const std::string& AId) const;
    // "/?[_format=..&]name=value&..." with every name and value
    // percent-encoded (FHIR's , | : $ kept); "" for no lines.
    std::string BuildSearchQuery(const TStringArray& AParams) const;

    // ---- interactions ----
    // A 2xx body is read as a resource only when its media type fits the
    // encoding (FHIR, JSON or XML types; none when the text reads), it reads
    // completely, and it is the type asked for (a Bundle for a search):
    // otherwise EMVFHIRResponseError. Error statuses give nullptr / false /
    // "" with LastResponseCode and LastResponseText, as before.
    //
    // The new resource's id from the Location header (or, without one, from
    // the returned resource); "" on an error status. A 2xx without either,
    // with an id that is not a FHIR id, or with a Location on another origin
    // than the base or holding a "." or ".." step, raises
    // EMVFHIRResponseError. Sending a
    // resource whose type has no loaded definition raises EMVError.
    std::string CreateResource(const std::string& AResourceName, const std::string& AData);
    std::string CreateResource(TMVFHIRObject& AResource);
    std::unique_ptr<TMVFHIRObject> ReadResource(const std::string& AResourceName, const std::string& AId);
    std::unique_ptr<TMVFHIRObject> ReadResource(const TMVFHIRObject& AResource, const std::string& AId);
    // A path below the base ("Patient/123") or a complete URL ("http...").
    std::unique_ptr<TMVFHIRObject> ReadResource(const std::string& AParams);
    std::unique_ptr<TMVFHIRObject> ReadResourceV(const std::string& AResourceName, const std::string& AId,
                                                 const std::string& AVersionNo);
    // Read, version read, update and delete raise EMVError for an id (or
    // version) that is not a FHIR id, empty included, and send nothing;
    // update and delete succeed on any 2xx status. A read or version read
    // (a "Type/id" path too) whose answer is another resource raises
    // EMVFHIRResponseError: another id or none (a redirect to another
    // resource included), or another version than asked for, as the
    // resource's meta.versionId or else the answer's ETag names it.
    bool UpdateResource(TMVFHIRObject& AResource);
    bool DeleteResource(const std::string& AResourceName, const std::string& AId);
    bool DeleteResource(const TMVFHIRObject& AResource);
    // Conditional delete: DELETE [base]Type?params; refuses an empty list.
    bool DeleteResource(const std::string& AResourceName, const TStringArray& AConditionalParams);
    std::unique_ptr<TMVFHIRObject> Search(const std::string& AResourceName, const TStringArray& AConditionalParams);
    std::unique_ptr<TMVFHIRObject> Search(const std::string& AResourceName, const std::string& AParam);
    // A braced list ({"family=X", "_count=10"}) is a list of parameters
    // whatever its length (without these, two strings would also make one
    // std::string from a pair of iterators).
    bool DeleteResource(const std::string& AResourceName, std::initializer_list<std::string> AConditionalParams) {
        return DeleteResource(AResourceName, TStringArray(AConditionalParams));
    }
    std::unique_ptr<TMVFHIRObject> Search(const std::string& AResourceName,
                                          std::initializer_list<std::string> AConditionalParams) {
        return Search(AResourceName, TStringArray(AConditionalParams));
    }

    // ---- outcomes and paging ----
    // The OperationOutcome the last answer's body was (error statuses and
    // successes alike), or nullptr. LastOperationOutcome() is an STU3
    // client's (include mvfhir/mvFhir_stu3.h), LastOperationOutcomeR4() an
    // R4 client's (mvfhir/mvFhir_r4.h); either raises EMVError on a client
    // of the other version.
    TOperationOutcome* LastOperationOutcome() const;
    r4::TOperationOutcome* LastOperationOutcomeR4() const;
    // The page a Bundle links as "next" / "previous", or nullptr when it
    // links none. The link must lie on the base URL's origin (scheme, host,
    // port): another raises EMVFHIRResponseError and nothing is sent.
    std::unique_ptr<TMVFHIRObject> NextPage(const TMVFHIRObject& ABundle);
    std::unique_ptr<TMVFHIRObject> PreviousPage(const TMVFHIRObject& ABundle);
    // Searches and follows the "next" links for at most AMaxPages pages:
    // one searchset Bundle (of the first page's, without links) holding the
    // entries of every page in order, as the server gave them (fullUrl,
    // search mode and score kept); its total counts the matches among them
    // (entries whose search mode is "match" or not given, not "include" or
    // "outcome"). A partial result is not a result: an error status on any
    // page raises EMVFHIRResponseError, and a "next" link left after
    // AMaxPages pages raises EMVFHIRPageLimitError. AMaxPages below 1 raises
    // EMVError and sends nothing.
    std::unique_ptr<TMVFHIRObject> SearchAllBundle(const std::string& AResourceName, const TStringArray& AParams,
                                                   int AMaxPages = 100);
    // The resources of SearchAllBundle's entries, in order; raises as it does.
    std::vector<std::unique_ptr<TMVFHIRObject>> SearchAll(const std::string& AResourceName,
                                                          const TStringArray& AParams, int AMaxPages = 100);

    // ---- history and capabilities ----
    // The history of one resource (type and id), of a type (id ""), or of
    // the whole system (both ""): a Bundle of type history, or nullptr on
    // an error status. ASince ("" none) is an instant; ACount 0 sends no
    // _count. Page through it with NextPage.
    std::unique_ptr<TMVFHIRObject> History(const std::string& AResourceName = "", const std::string& AId = "",
                                           const std::string& ASince = "", int ACount = 0);
    // GET [base]metadata: the server's CapabilityStatement, or nullptr on
    // an error status. Capabilities() for an STU3 client (include
    // mvfhir/mvFhir_stu3.h), CapabilitiesR4() for an R4 one
    // (mvfhir/mvFhir_r4.h); on a client of the other version either raises
    // EMVError before anything is sent.
    std::unique_ptr<TCapabilityStatement> Capabilities();
    std::unique_ptr<r4::TCapabilityStatement> CapabilitiesR4();

    // ---- the server's release ----
    // The release the base's CapabilityStatement (GET [base]metadata) names
    // as its fhirVersion, read without the definitions of either release:
    // 3.0.x is fverSTU3, 4.0.x fverR4. Asked once per base URL and kept;
    // fverUnknown on an error status (LastResponseCode tells; nothing kept).
    // Any other fhirVersion (1.0.2 of DSTU2, 4.3.0 of R4B, 5.0.0 of R5, a
    // ballot) raises EMVError naming it; an answer that is not a
    // CapabilityStatement (or DSTU2's Conformance) in the encoding asked
    // for, or that names no fhirVersion, raises EMVFHIRResponseError.
    TMVFHIRVersion ServerVersion();
    // ServerVersion() compared with Version(): a server of the other release
    // raises EMVError naming both releases. True when they agree; false on
    // an error status (nothing learnt).
    bool CheckServerVersion();

    // ---- transaction and batch ----
    // POST a Bundle to the base as a transaction (all or nothing) or a
    // batch (each entry on its own): the response Bundle, whose entries'
    // response tell status, location and etag; nullptr on an error status.
    // The Bundle's type is set; a Bundle of another type raises EMVError.
    // A 2xx answer that is not a transaction-response (batch-response)
    // Bundle with one entry per entry sent, in order, each with a
    // response.status beginning with a status code, raises
    // EMVFHIRResponseError naming what is wrong (entry order is checked
    // where an answer's location names a resource type).
    std::unique_ptr<TMVFHIRObject> Transaction(TMVFHIRObject& ABundle);
    std::unique_ptr<TMVFHIRObject> Batch(TMVFHIRObject& ABundle);

    // ---- conditional and versioned writes ----
    // Sent as "Prefer: return=..." with every create, update, patch,
    // transaction and operation POST.
    TMVPreferReturn PreferReturn() const { return FPreferReturn; }
    void set_PreferReturn(TMVPreferReturn Value) { FPreferReturn = Value; }
    // The version the last answer named: its ETag when it is W/"3" or "3"
    // (giving "3"), else the "_history/3" of its Location or
    // Content-Location; "" when none does. Only a FHIR id is a version.
    const std::string& LastVersionId() const { return FLastVersionId; }
    // Conditional create: POST with "If-None-Exist: params" (named search
    // parameters, refused when empty). The server creates the resource
    // unless one matches: the id of the new or the matching resource
    // (LastResponseCode 201 or 200); "" on an error status (412 when more
    // than one matches).
    std::string CreateResource(TMVFHIRObject& AResource, const TStringArray& AIfNoneExist);
    // Conditional update: PUT [base]Type?params (refused when empty); the
    // server updates the one match or creates. True on a 2xx.
    bool UpdateResource(TMVFHIRObject& AResource, const TStringArray& AConditionalParams);
    // Versioned update: sends "If-Match: W/\"<meta.versionId>\"" (EMVError
    // and nothing sent without a version). A server holding another version
    // answers 412 Precondition Failed, or 409 Conflict (HAPI's JPA server):
    // either gives false, is reported (LastResponseCode, LastOperationOutcome)
    // and is never retried.
    bool UpdateResourceIfMatch(TMVFHIRObject& AResource);
    // PATCH [base]Type/id with a JSON Patch document (a JSON array, checked
    // before anything is sent). AIfMatchVersion "" sends no If-Match; a stale
    // one answers 412 or 409, as for UpdateResourceIfMatch. True on a 2xx.
    // Retried only as other POSTs are (see MaxRetries).
    bool PatchResource(const std::string& AResourceName, const std::string& AId, const std::string& AJSONPatch,
                       const std::string& AIfMatchVersion = "");

    // The resource the last answer to a create (CreateResource), an update
    // (UpdateResource, UpdateResourceIfMatch) or PatchResource returned, read and checked as
    // every answer is (EMVFHIRResponseError otherwise): it carries the new
    // meta.versionId. nullptr when that answer had no body (Prefer:
    // return=minimal; LastVersionId and the Location header tell the new
    // version), was an OperationOutcome or an error status, or when the last
    // exchange was another interaction.
    std::unique_ptr<TMVFHIRObject> ReturnedResource();

    // ---- operations and searches by POST ----
    // $name (given with or without the "$") on the system (type and id ""),
    // a type (id "") or an instance. Without a body: GET with AQuery as
    // parameters, for operations without side effects; with a body (a
    // Parameters resource or the resource the operation takes): POST. The
    // answer's resource, whatever its type; nullptr on an error status
    // (LastOperationOutcome tells why).
    std::unique_ptr<TMVFHIRObject> Operation(const std::string& AName, const std::string& AResourceName = "",
                                             const std::string& AId = "", const TStringArray& AQuery = {});
    std::unique_ptr<TMVFHIRObject> Operation(const std::string& AName, const std::string& AResourceName,
                                             const std::string& AId, TMVFHIRObject& ABody);
    // POST [base]Type/_search with the parameters as a form body, for
    // queries too long for a URL: the Bundle, or nullptr on an error status.
    std::unique_ptr<TMVFHIRObject> SearchPost(const std::string& AResourceName, const TStringArray& AParams);

    // ---- the exchange ----
    std::string SendText(TMVHTTPVerb AVerb, const std::string& AURL, const TStringArray& AHeaders,
                         const std::string& ABody);
    std::string HTTPGet(const std::string& AURL);
    std::string HTTPPost(const std::string& AURL, const std::string& ABody);
    std::string HTTPPut(const std::string& AURL, const std::string& ABody, const TStringArray& AHeaders);
    std::string HTTPDelete(const std::string& AURL);

protected:
    // Sets the media types and gathers this request's headers: AHeaders
    // and the hook's lines, then (on the base's origin) the persistent
    // headers and the credentials.
    virtual void PrepareRequest(TMVHTTPVerb AVerb, const std::string& AURL, const TStringArray& AHeaders);
    // Runs one exchange; an error status is recorded, not raised.
    void ExecuteRequest(TMVHTTPVerb AVerb, const std::string& AURL, const TStringArray& AHeaders,
                        std::string& AResponse, const std::string& ARequest);

private:
    TMVHttp& Transport() const;
    std::string Serialise(TMVFHIRObject& AResource) const;
    // The answer's resource, checked; AExpected "" accepts any type.
    std::unique_ptr<TMVFHIRObject> ResourceFromResponse(const std::string& AExpected, const std::string& AText);
    [[noreturn]] void RaiseResponseError(const std::string& AText, const std::string& AReason) const;
    // The id a successful create names: Location, else the returned resource.
    std::string IdFromAnswer(const std::string& AResourceName, const std::string& ABody);
    // GET [base]Type/id (/_history/version when AVersion is given), checked
    // to be that resource.
    std::unique_ptr<TMVFHIRObject> ReadPath(const std::string& AResourceName, const std::string& AId,
                                            const std::string& AVersion);
    // Raises EMVFHIRResponseError when the answer is not resource AId (at
    // AVersion, when given and the answer names a version).
    void CheckIdentity(const TMVFHIRObject& AResource, const std::string& AText, const std::string& AId,
                       const std::string& AVersion) const;
    // The page of the first link with one of ARelations; nullptr without one.
    std::unique_ptr<TMVFHIRObject> FollowLink(const TMVFHIRObject& ABundle,
                                              std::initializer_list<std::string_view> ARelations);
    // Sends the prepared request, repeating it as the retry settings allow.
    std::string SendWithRetries(TMVHTTPVerb AVerb, const std::string& AURL, const std::string* ABody);
    // The wait before another try; RequestCancelled once the transport's
    // cancel flag is set.
    static void SleepUnlessCancelled(const TMVHttp& AHttp, long AMs);
    // SendWithRetries, once more with the token source's fresh token after a 401.
    std::string SendRenewingToken(TMVHTTPVerb AVerb, const std::string& AURL, const std::string* ABody);
    // How long to wait before the next try, in ms; -1 when none is due.
    long RetryWait(bool ARepeatable, int AStatus, bool AConnectionFailure, bool ANeverConnected, int ATry,
                   long AElapsedMs) const;
    // [base]APath?[_format&]params.
    std::string URLOf(const std::string& APath, const TStringArray& AParams) const;
    std::unique_ptr<TMVFHIRObject> GetResource(const std::string& AURL, const std::string& AExpected);
    // Raises EMVError when the client speaks another version than AVersion,
    // the one AAccessor's classes are of.
    void CheckClientVersion(TMVFHIRVersion AVersion, const char* AAccessor) const;
    // GET [base]metadata as T, the CapabilityStatement class of AVersion.
    template <class T>
    std::unique_ptr<T> TypedCapabilities(TMVFHIRVersion AVersion, const char* AAccessor) {
        CheckClientVersion(AVersion, AAccessor);
        std::unique_ptr<TMVFHIRObject> answer = GetResource(URLOf("metadata", {}), "CapabilityStatement");
        if (!answer) return nullptr;
        auto* typed = dynamic_cast<T*>(answer.get());
        if (!typed) throw EMVError("the CapabilityStatement class is not registered with the definitions registry");
        answer.release();
        return std::unique_ptr<T>(typed);
    }
    // The fhirVersion of a metadata answer, checked to be a CapabilityStatement.
    std::string CapabilityFhirVersion(const std::string& AText) const;
    // PUT of the resource to [base]Type/id with its Content-Location and AHeaders.
    bool Update(TMVFHIRObject& AResource, const TStringArray& AHeaders);
    // "a=b&c=d", every name and value percent-encoded; no _format.
    static std::string EncodedParams(const TStringArray& AParams);
    // A request with a body, sent as ABodyType (the encoding's media type
    // when "") with the Prefer header the settings ask for.
    std::string SendBody(TMVHTTPVerb AVerb, const std::string& AURL, TStringArray AHeaders, const std::string& ABody,
                         const std::string& ABodyType = "");
    std::unique_ptr<TMVFHIRObject> SendBundle(TMVFHIRObject& ABundle, const char* AType);
    // Raises EMVFHIRResponseError unless AAnswer answers ASent, a Bundle of
    // AType: its type AType-response, an entry per entry sent, each with a
    // status, none naming a resource of another type than its request's.
    void CheckBundleAnswer(const TMVFHIRObject& ASent, const TMVFHIRObject& AAnswer, const std::string& AText,
                           const char* AType) const;
    // Takes the version from the answer's ETag or Location.
    void KeepVersionId();
    // Keeps the body as the last OperationOutcome when it is one.
    void KeepOperationOutcome(const std::string& ABody);
    // Keeps a successful create, update or patch answer's body for ReturnedResource.
    void KeepReturned(const std::string& AResourceName, const std::string& ABody);

    std::string FURL;
    TMVHttp* FIndy = nullptr;
    TMVFHIRFormat FEncodingFormat = ffmtJSON;
    TMVFHIRVersion FFhirVersion = fverSTU3;
    int FLastResponseCode = 0;
    std::string FLastResponseText;
    bool FUseFormatParam = true;
    TMVOnSetHeader FOnSetHeader;
    TMVHttpHeaders FHeaders;
    std::string FAuthorization;      // the header's value; never shown
    std::shared_ptr<TMVTokenSource> FTokenSource;
    std::string FSentToken;          // the source's token in the request being sent
    TMVHttpHeaders FRequestHeaders;  // the request being prepared
    int FMaxRetries = 2;
    long FRetryTimeLimitMs = 60000;
    long FRetryDelayMs = 500;
    int FLastRetryCount = 0;
    TMVPreferReturn FPreferReturn = prNone;
    std::string FLastVersionId;
    std::string FBodyType;  // the next request's Content-Type, when not the encoding's
    TMVFHIRReadLog FReadLog;
    std::unique_ptr<TMVFHIRObject> FLastOutcome;
    std::string FReturnedType;  // the type and body of the last create, update or patch answer
    std::string FReturnedBody;
    TMVFHIRVersion FServerVersion = fverUnknown;  // what ServerVersion learnt, of FServerVersionBase
    std::string FServerVersionBase;
};

}  // namespace mv
