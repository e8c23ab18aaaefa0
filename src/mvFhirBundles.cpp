// Bundle helpers and the transaction builder.
#include "mvfhir/mvFhirBundles.h"

#include <cstdio>
#include <random>

#include "mvFHIRClientChecks.h"

namespace mv {

// Returns pointers into ABundle in entry order; ABundle keeps ownership and must outlive them.
// Entries without a resource are left out, so positions in the result need not match entry
// indexes.
std::vector<TMVFHIRObject*> BundleResources(const TMVFHIRObject& ABundle, EntryMode AMode) {
    std::vector<TMVFHIRObject*> resources;
    const TMVArray* entries = ABundle.GetArray("entry");
    for (int i = 0; entries && i < entries->Count(); ++i) {
        auto* entry = dynamic_cast<const TMVObject*>(entries->GetItem(i));
        // Match relies on detail::IsMatch, Include wants the search mode to be exactly "include",
        // and any other mode lets every entry object through.
        if (!entry || (AMode == EntryMode::Match && !detail::IsMatch(*entry)) ||
            (AMode == EntryMode::Include && entry->GetString("search/mode/value") != "include"))
            continue;
        auto* resource = dynamic_cast<TMVFHIRObject*>(entry->GetObject("resource"));
        if (resource && !resource->IsNull()) resources.push_back(resource);
    }
    return resources;
}

// Keeps the entry order, so a response can be matched by position to the request that caused it as
// long as every item is an object.
std::vector<EntryResponse> EntryResponses(const TMVFHIRObject& ABundle) {
    std::vector<EntryResponse> responses;
    const TMVArray* entries = ABundle.GetArray("entry");
    for (int i = 0; entries && i < entries->Count(); ++i)
        if (auto* entry = dynamic_cast<const TMVObject*>(entries->GetItem(i)))
            responses.push_back({entry->GetString("response/status/value"), entry->GetString("response/location/value"),
                                 entry->GetString("response/etag/value")});
    return responses;
}

std::string NewUuidReference() {
    // One generator per thread, seeded from the system's entropy source.
    thread_local std::mt19937_64 generator{std::random_device{}() ^
                                           (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
    // Two 64-bit draws give the 128 bits, of which six are then fixed by the masks below.
    std::uint64_t high = generator();
    std::uint64_t low = generator();
    // Only the third group's first digit changes: abcd becomes 4bcd.
    high = (high & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    // The top two bits become 10, so the fourth group starts with 8, 9, a or b: 1234 becomes 9234.
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;    // the RFC 4122 variant
    // 32 hex digits, four hyphens and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return std::string("urn:uuid:") + text;
}

// The shared path for entries that carry a resource. The returned fullUrl lets other resources in
// the Bundle refer to this one before the server has given it an id; it is empty for an update.
std::string TransactionBuilder::Add(const TMVFHIRObject& AResource, Entry AEntry) {
    // The first resource fixes the release and later ones must agree. The test comes before any
    // change, so a refused resource leaves the builder as it was.
    if (FRelease != fverUnknown && AResource.FHIRVersion() != FRelease)
        throw EMVError("a " + FHIRVersionName(AResource.FHIRVersion()) + " " + AResource.TypeName() +
                       " cannot join a Bundle of " + FHIRVersionName(FRelease) + " resources");
    FRelease = AResource.FHIRVersion();
    // The resource is stored as text at this moment, so later changes to AResource do not reach
    // the Bundle.
    AEntry.resourceJSON = AResource.AsJSON();
    FEntries.push_back(std::move(AEntry));
    return FEntries.back().fullUrl;
}

// The braces fill Entry by position: method, url, fullUrl, ifNoneExist, ifMatch and the resource
// text, which Add supplies.
std::string TransactionBuilder::Create(const TMVFHIRObject& AResource) {
    return Add(AResource, {"POST", detail::CheckedTypeName(AResource.TypeName(), "Create"), NewUuidReference(), "", "", ""});
}

std::string TransactionBuilder::CreateIf(const TMVFHIRObject& AResource, const SearchParams& AIfNoneExist) {
    // The check gets the plain name=value pairs, while the query below is built from encoded ones.
    TStringArray lines;
    for (const auto& [name, value] : AIfNoneExist) lines.push_back(name + "=" + value);
    detail::CheckNamedParams(lines, "a conditional create");
    std::string query;
    // Pairs are joined in the order given, with '&' only between them: name Smith and gender male
    // give name=Smith&gender=male.
    for (const auto& [name, value] : AIfNoneExist)
        query += (query.empty() ? "" : "&") + detail::EncodeQueryComponent(name) + "=" +
                 detail::EncodeQueryComponent(value);
    return Add(AResource, {"POST", detail::CheckedTypeName(AResource.TypeName(), "CreateIf"), NewUuidReference(), query,
                           "", ""});
}

// The resource must already have an id, since the request url is type/id. No fullUrl is set, so
// Build leaves that element out.
void TransactionBuilder::Update(const TMVFHIRObject& AResource, const std::string& AIfMatchVersion) {
    const std::string id = detail::ResourceId(AResource, "Update");
    std::string ifMatch;
    // Version 3 becomes W/"3", a weak ETag; without a version the update is unconditional.
    if (!AIfMatchVersion.empty())
        ifMatch = "W/\"" + detail::CheckedId(AIfMatchVersion, AResource.TypeName(), "Update", "version") + "\"";
    const std::string url = detail::CheckedTypeName(AResource.TypeName(), "Update") + "/" + id;
    Add(AResource, {"PUT", url, "", "", ifMatch, ""});
}

// Bypasses Add because there is no resource, so a deletion neither sets nor checks FRelease.
void TransactionBuilder::Delete(const std::string& AType, const std::string& AId) {
    FEntries.push_back({"DELETE", detail::CheckedTypeName(AType, "Delete") + "/" + detail::CheckedId(AId, AType, "Delete"),
                        "", "", "", ""});
}

// Leaves the builder unchanged, so it can be called again and makes a new Bundle each time.
std::unique_ptr<TMVFHIRObject> TransactionBuilder::Build(TMVFHIRVersion AFallback) const {
    // AFallback counts only when no resource was added, as with a builder holding nothing but
    // deletions.
    const TMVFHIRVersion release = FRelease != fverUnknown ? FRelease : AFallback;
    TMVFHIRLibraryHelper& library = *GlobalFHIRLibrary();
    std::unique_ptr<TMVFHIRObject> bundle = library.CreateResource("Bundle", release, "");
    bundle->SetString("type/value", FKind == Batch ? "batch" : "transaction");
    int index = 0;
    // Entries keep the order in which they were added, and empty optional fields are not written
    // as elements.
    for (const Entry& source : FEntries) {
        std::unique_ptr<TMVFHIRObject> entry = library.CreateResource("Bundle.Entry", release, "");
        if (!source.fullUrl.empty()) entry->SetString("fullUrl/value", source.fullUrl);
        // The stored JSON is parsed again into a fresh object, whose ownership passes to the
        // entry.
        if (!source.resourceJSON.empty())
            entry->SetObject("resource", library.CreateResource("", release, "", source.resourceJSON, ffmtJSON));
        std::unique_ptr<TMVFHIRObject> request = library.CreateResource("Bundle.Entry.Request", release, "");
        request->SetString("method/value", source.method);
        request->SetString("url/value", source.url);
        if (!source.ifNoneExist.empty()) request->SetString("ifNoneExist/value", source.ifNoneExist);
        if (!source.ifMatch.empty()) request->SetString("ifMatch/value", source.ifMatch);
        entry->SetObject("request", std::move(request));
        bundle->SetArrayObject("entry", index++, std::move(entry));
    }
    return bundle;
}

}  // namespace mv
