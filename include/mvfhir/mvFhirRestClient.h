// FhirClient: a FHIR server as a C++ program expects it. It owns its
// connection, knows its release (given, learnt from the server's
// CapabilityStatement, or taken from the first class used), loads that
// release's definitions itself, answers with typed resources and raises
// FhirStatusError (NotFound, Gone, Conflict, Unprocessable) for error
// statuses. It works through the lower level, TmvFHIRClient over TMVHttp,
// which Lower() and Http() give for whatever this level does not offer.
//
//   mv::FhirClient client("http://127.0.0.1:8080/fhir/");
//   auto created = client.Create(patient);                 // Written<TPatient>
//   std::unique_ptr<mv::TPatient> read = client.Read<mv::TPatient>(created.id);
//   for (mv::TPatient& p : client.Search<mv::TPatient>({{"family", "Chalmers"}})) ...
//
// Thread safety: a client is used by one thread at a time, like the lower
// one; clients on different threads are independent. The first client of a
// release loads its definitions: make it before other threads use the
// library.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhirBulkExport.h"
#include "mvfhir/mvFhirBundles.h"
#include "mvfhir/mvFhirErrors.h"
#include "mvfhir/mvFhirFiles.h"
#include "mvfhir/mvFhirSearch.h"
#include "mvfhir/mvFhirSmart.h"
#include "mvfhir/mvFhirValues.h"

namespace mv {

struct FhirClientOptions {
    // fverUnknown: the release of the first class the client is used with
    // (or the server's, with FhirClient::FromServer).
    TMVFHIRVersion release = fverUnknown;
    TMVFHIRFormat format = ffmtJSON;
    long connectTimeoutMs = 10000;
    long timeoutMs = 60000;  // each exchange; retries are bounded as the lower client's
    // Credentials, sent to the base URL's origin only: a bearer token, or a
    // user and password (basic).
    std::string bearerToken{};
    std::string user{};
    std::string password{};
    // A SMART backend services login (when smart.clientId is set): a token
    // asked of the server's token endpoint before the first request, kept,
    // renewed before it expires and once after a 401 (mvFhirSmart.h).
    SmartBackendOptions smart{};
    // Or any token source (a SmartAppLaunch after its Login, a program's
    // own); it takes precedence over the other credentials.
    std::shared_ptr<TMVTokenSource> tokenSource{};
    // A CA bundle file for https; "" uses the system's.
    std::string caFile{};
    // The most pages a search follows before raising EMVFHIRPageLimitError.
    int maxPages = 100;
};

// A resource as the server holds it after a write, with its id and version.
template <class T>
struct Written {
    std::unique_ptr<T> resource;
    std::string id;
    std::string version;  // "" when the server named none
};

// The answer to a transaction or batch: the response Bundle and its entries' answers, in order.
struct TransactionResult {
    std::unique_ptr<TMVFHIRObject> bundle;
    std::vector<EntryResponse> entries;
};

class FhirClient {
public:
    explicit FhirClient(const std::string& ABaseURL, FhirClientOptions AOptions = {});
    // A client of the release the server's CapabilityStatement names (3.0.x
    // STU3, 4.0.x R4; another raises EMVError); FhirStatusError when the
    // server answers the question with an error status.
    static FhirClient FromServer(const std::string& ABaseURL, FhirClientOptions AOptions = {});
    FhirClient(FhirClient&&) noexcept;
    FhirClient& operator=(FhirClient&&) noexcept;
    ~FhirClient();

    const std::string& BaseURL() const;
    // fverUnknown until the first typed call fixes it.
    TMVFHIRVersion Release() const;
    const FhirClientOptions& Options() const;
    // A bulk data export client for this server: its base URL, and its
    // bearer token (or token source) and CA file unless AOptions sets
    // AccessToken, TokenSource or ConfigureHttp itself, and its release
    // unless AOptions sets Release (see mvFhirBulkExport.h).
    BulkExportClient BulkExport(BulkExportOptions AOptions = {}) const;
    // The token source the client's requests take their bearer token from
    // (the SMART login of options.smart, or options.tokenSource); null without.
    std::shared_ptr<TMVTokenSource> TokenSource() const;
    // The lower level this client works through, for what it does not offer
    // (headers, retries, history, operations); statuses there are not raised.
    TmvFHIRClient& Lower();
    TMVHttp& Http();

    // ---- typed interactions; the release is the class's ----
    // Every resource these give is the one asked for or written: an answer
    // (or read-back) of another id, or of another version than the one
    // asked for or named by the write's answer, raises EMVFHIRResponseError.
    template <class T>
    std::unique_ptr<T> Read(const std::string& AId) {
        Use(ReleaseOf<T>());
        return Typed<T>(Checked(Lower().ReadResource(TypeNameOf<T>(), AId)));
    }
    template <class T>
    std::unique_ptr<T> ReadVersion(const std::string& AId, const std::string& AVersion) {
        Use(ReleaseOf<T>());
        return Typed<T>(Checked(Lower().ReadResourceV(TypeNameOf<T>(), AId, AVersion)));
    }
    // POST: the resource as the server stored it (read back), its id and version.
    template <class T>
    Written<T> Create(T& AResource) {
        Use(AResource.FHIRVersion());
        return Typed<T>(CreateObject(AResource));
    }
    // Conditional create (If-None-Exist): the new resource, or the one that
    // matched (Lower().LastResponseCode() 200); Conflict when several match.
    template <class T>
    Written<T> CreateIf(T& AResource, const SearchParams& AIfNoneExist) {
        Use(AResource.FHIRVersion());
        return Typed<T>(CreateObject(AResource, &AIfNoneExist));
    }
    // PUT [base]Type/id: the stored resource with its new version.
    template <class T>
    Written<T> Update(T& AResource) {
        Use(AResource.FHIRVersion());
        return Typed<T>(UpdateObject(AResource, false));
    }
    // PUT with If-Match of the resource's meta.versionId: Conflict (409 or
    // 412) when the server holds a newer version.
    template <class T>
    Written<T> UpdateIfMatch(T& AResource) {
        Use(AResource.FHIRVersion());
        return Typed<T>(UpdateObject(AResource, true));
    }
    // PATCH with a JSON Patch document; AIfMatchVersion "" sends no If-Match.
    template <class T>
    Written<T> Patch(const std::string& AId, const std::string& AJSONPatch, const std::string& AIfMatchVersion = "") {
        Use(ReleaseOf<T>());
        return Typed<T>(PatchObject(TypeNameOf<T>(), AId, AJSONPatch, AIfMatchVersion));
    }
    template <class T>
    void Delete(const std::string& AId) {
        Use(ReleaseOf<T>());
        DeleteObject(TypeNameOf<T>(), AId);
    }
    void Delete(const TMVFHIRObject& AResource);
    // The matches of every page, fetched as the iteration goes; AMaxPages 0
    // takes Options().maxPages.
    template <class T>
    SearchResults<T> Search(const SearchParams& AParams = {}, int AMaxPages = 0) {
        Use(ReleaseOf<T>());
        return SearchResults<T>(*this, TypeNameOf<T>(), AParams, AMaxPages > 0 ? AMaxPages : Options().maxPages);
    }
    TransactionResult Transaction(const TransactionBuilder& ABuilder);

    // ---- what the typed calls build on ----
    // Fixes the client's release to ARelease (loading its definitions), or
    // raises EMVError when it speaks another.
    void Use(TMVFHIRVersion ARelease);
    // Raises the FhirStatusError of the last answer unless it was a 2xx;
    // the request is the last one the lower client sent.
    void RaiseIfFailed() const;
    std::unique_ptr<TMVFHIRObject> Checked(std::unique_ptr<TMVFHIRObject> AResource) const {
        RaiseIfFailed();
        return AResource;
    }
    Written<TMVFHIRObject> CreateObject(TMVFHIRObject& AResource, const SearchParams* AIfNoneExist = nullptr);
    Written<TMVFHIRObject> UpdateObject(TMVFHIRObject& AResource, bool AIfMatch);
    Written<TMVFHIRObject> PatchObject(const std::string& AType, const std::string& AId, const std::string& AJSONPatch,
                                       const std::string& AIfMatchVersion);
    void DeleteObject(const std::string& AType, const std::string& AId);

private:
    // The object as T; EMVError when T's class is not the one registered for its type.
    template <class T>
    static std::unique_ptr<T> Typed(std::unique_ptr<TMVFHIRObject> AObject) {
        if (!AObject) return nullptr;
        T* typed = dynamic_cast<T*>(AObject.get());
        if (!typed) ClassMismatch(*AObject);
        AObject.release();
        return std::unique_ptr<T>(typed);
    }
    template <class T>
    static Written<T> Typed(Written<TMVFHIRObject> AWritten) {
        return {Typed<T>(std::move(AWritten.resource)), std::move(AWritten.id), std::move(AWritten.version)};
    }
    [[noreturn]] static void ClassMismatch(const TMVFHIRObject& AObject);
    // The resource AId of AType as the server holds it (at AVersion when given).
    std::unique_ptr<TMVFHIRObject> ReadBack(const std::string& AType, const std::string& AId, const std::string& AVersion);

    struct TState;
    std::unique_ptr<TState> FState;
};

}  // namespace mv
