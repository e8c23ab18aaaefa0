// A Bundle in FHIR JSON read one entry at a time, with memory bounded by the
// largest entry rather than the whole text: for Bundles too large to hold.
//
// Thread safety: a reader is used by one thread at a time; the definitions
// registry must be loaded before (see TMVFHIRLibraryHelper).
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "mvfhir/mvFHIRObject.h"

namespace mv::detail {
// The text encodings the readers know (mvFHIRReading.h).
enum class TTextEncoding;
}

namespace mv {

// One entry of a streamed Bundle.
struct StreamedEntry {
    // The entry's position in Bundle.entry, from 0, as a whole read gives it:
    // items a whole read leaves out (empty objects, nulls, values that are no
    // object; each an issue) are not given and not counted.
    std::int64_t Index = -1;
    // The item's position in the text's entry array, from 0: the one issue
    // paths name ("Bundle.entry[TextIndex].resource...").
    std::int64_t TextIndex = -1;
    // A Bundle holding this entry alone: it owns Entry and Resource.
    std::unique_ptr<TMVFHIRObject> Holder;
    // The entry (fullUrl, resource, search, request, response); never
    // nullptr once Next has returned true.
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
    // The issues Issues() keeps: the first MaxIssues; the later ones are
    // counted (DroppedIssues()) and not kept.
    std::size_t MaxIssues = 1000;
    // When set, each issue is handed to it as it is found instead of being
    // kept (Issues() stays empty and nothing is dropped); called from Next,
    // on the thread that calls it.
    std::function<void(const TMVFHIRReadIssue&)> OnIssue = nullptr;
};

// Reads a Bundle's entries one at a time:
//     BundleStreamReader reader("big-bundle.json", {fverR4});
//     StreamedEntry entry;
//     while (reader.Next(entry)) ... entry.Resource ...
// The text is read as a whole read reads it: UTF-8, or UTF-16 or UTF-32 with
// a byte-order mark; escapes in member names and values. The Bundle's own
// issues come after its entries'.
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
    // The read issues kept so far (lenient mode), entries' and the Bundle's
    // own (see BundleStreamOptions::MaxIssues and OnIssue).
    const std::vector<TMVFHIRReadIssue>& Issues() const { return FIssues; }
    // The issues found past MaxIssues and not kept.
    std::int64_t DroppedIssues() const { return FDropped; }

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
    void BeginEntry(char c);
    // Tracks strings and nesting in copied text; returns the depth after c.
    int Track(char c);
    void EndMember();
    // Whether the item read holds an entry (a whole read keeps it).
    bool ReadEntry(StreamedEntry& AEntry);
    void ReadHeader();
    void Record(TMVFHIRReadIssue AIssue);
    // A member name or a string value decoded as a whole read decodes it.
    std::string Decoded(const std::string& AJSON) const;
    [[noreturn]] void Fail(const std::string& AMessage) const;
    bool Refill();

    std::ifstream FFile;
    std::istream* FStream;
    std::string FSource;
    BundleStreamOptions FOptions;
    std::string FChunk;        // UTF-8 text to scan
    std::string FRaw;          // bytes read
    std::string FCarry;        // the start of a character cut by a read
    detail::TTextEncoding FEncoding{};  // UTF-8 until a byte-order mark says otherwise
    std::uint64_t FRawOffset = 0;  // bytes read before FCarry, for errors
    std::size_t FChunkPos = 0;
    std::size_t FChunkSize = 0;
    std::int64_t FOffset = 0;  // bytes of UTF-8 text scanned, for errors
    bool FAtStart = true;

    State FState = State::BeforeBundle;
    std::string FKey;
    bool FKeyEscape = false;
    bool FSeenEntries = false;
    bool FSkipValue = false;      // a second entry member, left out
    bool FEntriesInArray = true;  // entry's value is an array (else read as one item)
    bool FItemIsScalar = false;   // the item being copied is no object or array
    std::int64_t FGiven = 0;      // entries given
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
    std::int64_t FDropped = 0;
};

}  // namespace mv
