// Bundles made easy: the resources of a Bundle as their classes, the answers
// to a transaction's entries, and TransactionBuilder, which makes
// transaction and batch Bundles whose entries refer to each other by
// urn:uuid references.
//
// Thread safety: a builder is used by one thread at a time; the functions
// only read the Bundle they are given.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mvfhir/mvFHIRObject.h"

namespace mv {

// Search parameters as (name, value) pairs: {{"family", "Chalmers"}, {"_count", "10"}}.
using SearchParams = std::vector<std::pair<std::string, std::string>>;

// Which entries of a search page: matches only, included resources only, or all.
enum class EntryMode { All, Match, Include };

// The resources of the Bundle's entries, in order; entries without one (or
// with an empty one) are left out. No copies: they live as long as the Bundle.
std::vector<TMVFHIRObject*> BundleResources(const TMVFHIRObject& ABundle, EntryMode AMode = EntryMode::All);

// The resources of the Bundle's entries that are of class T.
//   for (mv::TObservation* observation : mv::Resources<mv::TObservation>(bundle)) ...
template <class T>
std::vector<T*> Resources(const TMVFHIRObject& ABundle, EntryMode AMode = EntryMode::All) {
    std::vector<T*> found;
    for (TMVFHIRObject* resource : BundleResources(ABundle, AMode))
        if (auto* typed = dynamic_cast<T*>(resource)) found.push_back(typed);
    return found;
}

// What the server answered for one entry of a transaction or batch.
struct EntryResponse {
    std::string status;    // "201 Created"
    std::string location;  // "Patient/12/_history/1"; "" when none
    std::string etag;      // W/"1"; "" when none
};
std::vector<EntryResponse> EntryResponses(const TMVFHIRObject& ABundle);

// Builds a transaction (or batch) Bundle. Each entry holds a copy of the
// resource as it was when added. Create gives the new entry's fullUrl, a
// "urn:uuid:..." to put in references of later entries; the server replaces
// them with the created resources' ids.
//   mv::TransactionBuilder tx;
//   std::string patient = tx.Create(patient);
//   observation.subject()->set_reference(patient);
//   tx.Create(observation);
//   client.Transaction(tx);
class TransactionBuilder {
public:
    enum Kind { Transaction, Batch };
    explicit TransactionBuilder(Kind AKind = Transaction) : FKind(AKind) {}

    // POST Type; returns the entry's urn:uuid.
    std::string Create(const TMVFHIRObject& AResource);
    // POST Type with ifNoneExist: the server creates the resource unless one
    // matches AIfNoneExist (refused when empty).
    std::string CreateIf(const TMVFHIRObject& AResource, const SearchParams& AIfNoneExist);
    // PUT Type/id (the resource's id, refused when it has none); with
    // AIfMatchVersion, only while that is the current version.
    void Update(const TMVFHIRObject& AResource, const std::string& AIfMatchVersion = "");
    // DELETE Type/id.
    void Delete(const std::string& AType, const std::string& AId);

    Kind BundleKind() const { return FKind; }
    std::size_t Size() const { return FEntries.size(); }
    // The release of the resources added (fverUnknown while there are none
    // but deletes); every resource must be of one release.
    TMVFHIRVersion Release() const { return FRelease; }
    // A new Bundle of type transaction or batch holding the entries, as
    // AFallback's release when no resource named one.
    std::unique_ptr<TMVFHIRObject> Build(TMVFHIRVersion AFallback = fverSTU3) const;

private:
    struct Entry {
        std::string method;
        std::string url;
        std::string fullUrl;
        std::string ifNoneExist;
        std::string ifMatch;
        std::string resourceJSON;  // "" for a delete
    };
    std::string Add(const TMVFHIRObject& AResource, Entry AEntry);

    Kind FKind;
    TMVFHIRVersion FRelease = fverUnknown;
    std::vector<Entry> FEntries;
};

// A new "urn:uuid:" reference holding a random (version 4) UUID.
std::string NewUuidReference();

}  // namespace mv
