// A Bundle in FHIR JSON read one entry at a time, with memory bounded by the
// largest entry rather than the whole text: for Bundles too large to hold.
//
// Thread safety: a reader is used by one thread at a time; the definitions
// registry must be loaded before (see TMVFHIRLibraryHelper).
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "mvfhir/mvFHIRObject.h"

namespace mv {

// One entry of a streamed Bundle.
struct StreamedEntry {
    // The entry's position in Bundle.entry, from 0.
    std::int64_t Index = -1;
    // A Bundle holding this entry alone: it owns Entry and Resource.
    std::unique_ptr<TMVFHIRObject> Holder;
    // The entry (fullUrl, resource, search, request, response).
    TMVFHIRObject* Entry = nullptr;
    // The entry's resource, or nullptr when it has none.
    TMVFHIRObject* Resource = nullptr;
};

struct BundleStreamOptions {
    TMVFHIRVersion Release = fverSTU3;
    // As for a whole read: lenient records issues (Issues()), strict raises
    // EMVFHIRReaderError at the first. Paths are those of the whole Bundle
    // ("Bundle.entry[12].resource.gender").
    TMVFHIRReadMode Mode = frmLenient;
    // The largest entry taken, in bytes of text; the Bundle's other members
    // (type, total, link, ...) together have the same bound.
    std::size_t MaxEntryBytes = 64u << 20;
};

// Reads a Bundle's entries one at a time:
//     BundleStreamReader reader("big-bundle.json", {fverR4});
//     StreamedEntry entry;
//     while (reader.Next(entry)) ... entry.Resource ...
// Text that is not a JSON Bundle, that ends before the Bundle does, or an
// entry or member past the bound raises EMVFHIRReaderError in both modes
// (entries given before stay given: a caller that must have all or nothing
// keeps them until Next returns false).
class BundleStreamReader {
public:
    // EMVError naming the file when it cannot be opened.
    explicit BundleStreamReader(const std::string& APath, BundleStreamOptions AOptions = {});
    // Reads AStream (which must outlive the reader), ASource naming it in errors.
    BundleStreamReader(std::istream& AStream, std::string ASource, BundleStreamOptions AOptions = {});

    // The next entry into AEntry; false at the end of the Bundle.
    bool Next(StreamedEntry& AEntry);
    // The Bundle without its entries (type, total, link, id, meta...), once
    // Next has returned false; nullptr before.
    const TMVFHIRObject* Header() const { return FHeader.get(); }
    // The read issues so far (lenient mode), entries' and the Bundle's own.
    const std::vector<TMVFHIRReadIssue>& Issues() const { return FIssues; }

private:
    enum class State {
        BeforeBundle, BeforeKey, InKey, AfterKey, InValue, BeforeEntries, BeforeEntry, InEntry, AfterEntry,
        AfterEntries, Done
    };
    // Scans the bytes at hand; true when an entry's text is complete.
    bool Scan();
    void ScanBetweenMembers(char c);
    void ScanKey(char c);
    void ScanValue(char c);
    void ScanEntries(char c);
    bool ScanEntry(char c);
    // Tracks strings and nesting in copied text; returns the depth after c.
    int Track(char c);
    void EndMember();
    void ReadEntry(StreamedEntry& AEntry);
    void ReadHeader();
    [[noreturn]] void Fail(const std::string& AMessage) const;
    bool Refill();

    std::ifstream FFile;
    std::istream* FStream;
    std::string FSource;
    BundleStreamOptions FOptions;
    std::vector<char> FChunk;
    std::size_t FChunkPos = 0;
    std::size_t FChunkSize = 0;
    std::int64_t FOffset = 0;  // bytes scanned, for errors
    bool FAtStart = true;

    State FState = State::BeforeBundle;
    std::string FKey;
    bool FKeyEscape = false;
    bool FSeenEntries = false;
    bool FSeenResourceType = false;
    std::string FHeaderText;  // the other members, as "key":value,...
    std::size_t FValueStart = 0;
    std::string FEntryText;
    bool FInString = false;
    bool FEscape = false;
    int FDepth = 0;
    std::int64_t FEntries = 0;

    std::unique_ptr<TMVFHIRObject> FHeader;
    std::vector<TMVFHIRReadIssue> FIssues;
};

}  // namespace mv
