// FhirClient: typed interactions and exceptions over TmvFHIRClient.
#include "mvfhir/mvFhirRestClient.h"

namespace mv {

// Lives on the heap so that the lower client's hook, which records each
// request, keeps pointing at it when the FhirClient moves.
struct FhirClient::TState {
    FhirClientOptions Options;
    TMVHttp Http;
    TmvFHIRClient Lower;
    std::string LastMethod;  // the last request the lower client prepared
    std::string LastURL;
    std::string BearerToken;  // for the export client only (BulkExport)
};

namespace {

// The connection set-up of the options, for the connections a client makes
// beside its own (token endpoint, export downloads).
std::function<void(TMVHttp&)> HttpSetup(const FhirClientOptions& AOptions) {
    return [caFile = AOptions.caFile, connect = AOptions.connectTimeoutMs, timeout = AOptions.timeoutMs](TMVHttp& AHttp) {
        AHttp.set_CABundle(caFile);
        AHttp.set_ConnectTimeoutMs(connect);
        AHttp.set_TimeoutMs(timeout);
    };
}

}  // namespace

FhirClient::FhirClient(const std::string& ABaseURL, FhirClientOptions AOptions)
    : FState(std::make_unique<TState>()) {
    TState& state = *FState;
    state.Options = std::move(AOptions);
    HttpSetup(state.Options)(state.Http);
    state.Lower.set_URL(ABaseURL);
    state.Lower.set_IndyHttp(&state.Http);
    state.Lower.set_EncodingFormat(state.Options.format);
    if (state.Options.tokenSource)
        state.Lower.set_TokenSource(state.Options.tokenSource);
    else if (!state.Options.smart.clientId.empty())
        state.Lower.set_TokenSource(
            std::make_shared<SmartBackendAuth>(ABaseURL, state.Options.smart, HttpSetup(state.Options)));
    else if (!state.Options.bearerToken.empty())
        state.Lower.set_BearerToken(state.Options.bearerToken);
    else if (!state.Options.user.empty())
        state.Lower.set_BasicCredentials(state.Options.user, state.Options.password);
    state.Lower.set_OnSetHeader([&state](const std::string& AVerb, const std::string& AURL, TStringArray&) {
        state.LastMethod = AVerb;
        state.LastURL = AURL;
    });
    // Options() shows no secret: the lower client holds them (and the state
    // the token, which an export client needs).
    state.BearerToken = std::move(state.Options.bearerToken);
    state.Options.bearerToken.clear();
    state.Options.password.clear();
    if (state.Options.release != fverUnknown) {
        const TMVFHIRVersion release = state.Options.release;
        state.Options.release = fverUnknown;
        Use(release);
    } else {
        // Resources made from now on have their members, whichever release
        // the first call takes.
        UseEveryRelease();
    }
}

FhirClient FhirClient::FromServer(const std::string& ABaseURL, FhirClientOptions AOptions) {
    AOptions.release = fverUnknown;
    FhirClient client(ABaseURL, std::move(AOptions));
    const TMVFHIRVersion release = client.Lower().ServerVersion();
    if (release == fverUnknown) client.RaiseIfFailed();
    client.Use(release);
    return client;
}

FhirClient::FhirClient(FhirClient&&) noexcept = default;
FhirClient& FhirClient::operator=(FhirClient&&) noexcept = default;
FhirClient::~FhirClient() = default;

const std::string& FhirClient::BaseURL() const { return FState->Lower.URL(); }
TMVFHIRVersion FhirClient::Release() const { return FState->Options.release; }
const FhirClientOptions& FhirClient::Options() const { return FState->Options; }

BulkExportClient FhirClient::BulkExport(BulkExportOptions AOptions) const {
    const FhirClientOptions& options = FState->Options;
    if (AOptions.AccessToken.empty() && !AOptions.TokenSource) {
        AOptions.TokenSource = TokenSource();
        if (!AOptions.TokenSource) AOptions.AccessToken = FState->BearerToken;
    }
    if (!AOptions.ConfigureHttp) AOptions.ConfigureHttp = HttpSetup(options);
    if (AOptions.Release == fverUnknown) AOptions.Release = Release();  // the files' lines read as the client reads
    return BulkExportClient(BaseURL(), std::move(AOptions));
}

std::shared_ptr<TMVTokenSource> FhirClient::TokenSource() const { return FState->Lower.TokenSource(); }
TmvFHIRClient& FhirClient::Lower() { return FState->Lower; }
TMVHttp& FhirClient::Http() { return FState->Http; }

void FhirClient::Use(TMVFHIRVersion ARelease) {
    TMVFHIRVersion& release = FState->Options.release;
    if (release == ARelease) return;
    if (release != fverUnknown)
        throw EMVError("this client speaks FHIR " + FHIRVersionName(release) + " to " +
                       TMVHttp::MaskedURL(BaseURL()) + "; it cannot send or read " + FHIRVersionName(ARelease) +
                       " resources (make a client of that release)");
    UseRelease(ARelease);
    FState->Lower.set_Version(ARelease);
    release = ARelease;
}

void FhirClient::RaiseIfFailed() const {
    const TmvFHIRClient& lower = FState->Lower;
    if (lower.IsSuccessResponse()) return;
    RaiseStatusError(lower.LastResponseCode(), FState->LastMethod, FState->LastURL, lower.LastResponseText(),
                     lower.Version());
}

void FhirClient::ClassMismatch(const TMVFHIRObject& AObject) {
    throw EMVError("the " + FHIRVersionName(AObject.FHIRVersion()) + " " + AObject.TypeName() +
                   " read is not of the class asked for: include the release's header of that class");
}

std::unique_ptr<TMVFHIRObject> FhirClient::ReadBack(const std::string& AType, const std::string& AId,
                                                    const std::string& AVersion) {
    return Checked(AVersion.empty() ? Lower().ReadResource(AType, AId) : Lower().ReadResourceV(AType, AId, AVersion));
}

namespace {

// Whether a write's answer is the resource written: its id, and its version
// when the answer named one.
bool IsWritten(const TMVFHIRObject* AStored, const std::string& AId, const std::string& AVersion) {
    return AStored && AStored->GetString("id/value") == AId &&
           (AVersion.empty() || AStored->GetString("meta/versionId/value") == AVersion);
}

}  // namespace

Written<TMVFHIRObject> FhirClient::CreateObject(TMVFHIRObject& AResource, const SearchParams* AIfNoneExist) {
    std::string id;
    if (AIfNoneExist) {
        TStringArray lines;
        for (const auto& [name, value] : *AIfNoneExist) lines.push_back(name + "=" + value);
        id = Lower().CreateResource(AResource, lines);
    } else {
        id = Lower().CreateResource(AResource);
    }
    RaiseIfFailed();
    const std::string version = Lower().LastVersionId();
    // The answer's resource stands for the stored one only when it is the
    // one created (its id, and its version when the answer named one);
    // else the read-back, which raises when it is another.
    std::unique_ptr<TMVFHIRObject> stored = Lower().ReturnedResource();
    if (!IsWritten(stored.get(), id, version)) stored = ReadBack(AResource.TypeName(), id, version);
    return {std::move(stored), id, version};
}

Written<TMVFHIRObject> FhirClient::UpdateObject(TMVFHIRObject& AResource, bool AIfMatch) {
    if (AIfMatch)
        Lower().UpdateResourceIfMatch(AResource);
    else
        Lower().UpdateResource(AResource);
    RaiseIfFailed();
    const std::string id = AResource.GetString("id/value");
    const std::string version = Lower().LastVersionId();
    // As for a create: the answer's resource when it is the one updated,
    // else the read-back.
    std::unique_ptr<TMVFHIRObject> stored = Lower().ReturnedResource();
    if (!IsWritten(stored.get(), id, version)) stored = ReadBack(AResource.TypeName(), id, version);
    return {std::move(stored), id, version};
}

Written<TMVFHIRObject> FhirClient::PatchObject(const std::string& AType, const std::string& AId,
                                               const std::string& AJSONPatch, const std::string& AIfMatchVersion) {
    Lower().PatchResource(AType, AId, AJSONPatch, AIfMatchVersion);
    RaiseIfFailed();
    const std::string version = Lower().LastVersionId();
    std::unique_ptr<TMVFHIRObject> stored = Lower().ReturnedResource();
    if (!IsWritten(stored.get(), AId, version)) stored = ReadBack(AType, AId, version);
    return {std::move(stored), AId, version};
}

void FhirClient::DeleteObject(const std::string& AType, const std::string& AId) {
    Lower().DeleteResource(AType, AId);
    RaiseIfFailed();
}

void FhirClient::Delete(const TMVFHIRObject& AResource) {
    Use(AResource.FHIRVersion());
    Lower().DeleteResource(AResource);
    RaiseIfFailed();
}

TransactionResult FhirClient::Transaction(const TransactionBuilder& ABuilder) {
    if (ABuilder.Release() != fverUnknown) Use(ABuilder.Release());
    if (Release() == fverUnknown) throw EMVError("a Bundle of deletes only needs a client of a known release");
    std::unique_ptr<TMVFHIRObject> bundle = ABuilder.Build(Release());
    std::unique_ptr<TMVFHIRObject> answer = ABuilder.BundleKind() == TransactionBuilder::Batch
                                                ? Lower().Batch(*bundle)
                                                : Lower().Transaction(*bundle);
    RaiseIfFailed();
    std::vector<EntryResponse> entries = EntryResponses(*answer);
    return {std::move(answer), std::move(entries)};
}

}  // namespace mv
