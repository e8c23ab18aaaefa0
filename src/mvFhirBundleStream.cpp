// A streamed Bundle: a scanner over the top-level object copies each entry's
// text out and the other members' text aside; the FHIR reader reads each
// entry (inside a Bundle of one) and, at the end, the other members.
#include "mvfhir/mvFhirBundleStream.h"

#include "mvFHIRReading.h"

namespace mv {

namespace {

// 65536 bytes per read. Entries and keys may straddle chunks, because all scanning state lives in
// members and is not tied to the buffer.
constexpr std::size_t kReadChunk = 64u << 10;
// FKey is not covered by MaxEntryBytes while it is being read, so this limit stops a key whose
// closing quote never comes.
constexpr std::size_t kMaxKeyBytes = 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string EntryPath(std::int64_t AIndex) { return "Bundle.entry[" + std::to_string(AIndex) + "]"; }

// An issue path of the Bundle of one ("Bundle.entry[0]...") as a path of
// the whole Bundle.
std::string WholeBundlePath(const std::string& APath, std::int64_t AIndex) {
    // With AIndex 7, "Bundle.entry[0].resource" becomes "Bundle.entry[7].resource". A path that
    // does not start with the single entry, such as "Bundle.type", comes back unchanged.
    const std::string single = EntryPath(0);
    return APath.compare(0, single.size(), single) == 0 ? EntryPath(AIndex) + APath.substr(single.size()) : APath;
}

}  // namespace

// FStream points at the reader's own FFile here, while the other constructor borrows the caller's
// stream, which must then outlive the reader.
BundleStreamReader::BundleStreamReader(const std::string& APath, BundleStreamOptions AOptions)
    : FFile(APath, std::ios::binary), FStream(&FFile), FSource(APath), FOptions(AOptions) {
    if (!FFile) throw EMVError("cannot open " + APath + " to read a Bundle");
}

BundleStreamReader::BundleStreamReader(std::istream& AStream, std::string ASource, BundleStreamOptions AOptions)
    : FStream(&AStream), FSource(std::move(ASource)), FOptions(AOptions) {}

// FOffset moves on only after a character has been handled, so a failure during scanning reports
// the offending character and not the one after it.
void BundleStreamReader::Fail(const std::string& AMessage) const {
    throw EMVFHIRReaderError("", FSource + " (byte " + std::to_string(FOffset) + "): " + AMessage);
}

// Replaces the used-up chunk and returns false once nothing is left. A short last read sets the
// stream's fail bit yet still delivers gcount() bytes; the call after it stops at the first test.
bool BundleStreamReader::Refill() {
    if (!*FStream) return false;
    FChunk.resize(kReadChunk);
    FStream->read(FChunk.data(), static_cast<std::streamsize>(FChunk.size()));
    // Only bad() means a real read error here, since reaching the end also sets the fail bit.
    if (FStream->bad()) throw EMVError("reading " + FSource + " failed");
    FChunkSize = static_cast<std::size_t>(FStream->gcount());
    FChunkPos = 0;
    // A byte order mark is skipped only in the very first chunk. read() fills the buffer unless
    // the stream ends, so the mark cannot be split over two chunks.
    if (FAtStart && FChunkSize >= kByteOrderMark.size() &&
        std::string_view(FChunk.data(), kByteOrderMark.size()) == kByteOrderMark)
        FChunkPos = kByteOrderMark.size();
    FAtStart = false;
    return FChunkSize > 0;
}

// Hands out one entry per call and resumes right behind the previous entry's closing brace. Scan
// moves through the chunk, Refill supplies the next one, and ReadEntry turns the copied text into
// objects. On false the whole text has been consumed and FHeader is set; calling again just
// returns false.
bool BundleStreamReader::Next(StreamedEntry& AEntry) {
    while (FState != State::Done) {
        // Running out of text in any state but Done means a truncated Bundle; an empty input ends
        // here too.
        if (FChunkPos == FChunkSize && !Refill()) Fail("the text ends before the Bundle does");
        if (Scan()) {
            ReadEntry(AEntry);
            return true;
        }
    }
    // Only blanks may follow the Bundle.
    do {
        for (; FChunkPos < FChunkSize; ++FChunkPos, ++FOffset)
            if (!IsSpace(FChunk[FChunkPos])) Fail("text after the Bundle");
    } while (Refill());
    // The other members may stand before or after the entry array, so they can be read only once
    // the closing brace has been seen.
    if (!FHeader) ReadHeader();
    return false;
}

// Runs the state machine over the current chunk. True means a complete entry waits in FEntryText;
// false means the chunk is used up or the Bundle has closed.
bool BundleStreamReader::Scan() {
    for (; FChunkPos < FChunkSize && FState != State::Done; ++FOffset) {
        const char c = FChunk[FChunkPos++];
        switch (FState) {
            case State::BeforeBundle:
                if (IsSpace(c)) break;
                if (c != '{') Fail("not a JSON object");
                FState = State::BeforeKey;
                break;
            case State::BeforeKey:
            case State::AfterKey:
                ScanBetweenMembers(c);
                break;
            case State::InKey:
                ScanKey(c);
                break;
            case State::InValue:
                ScanValue(c);
                break;
            case State::BeforeEntries:
            case State::BeforeEntry:
            case State::AfterEntry:
            case State::AfterEntries:
                ScanEntries(c);
                break;
            case State::InEntry:
                if (ScanEntry(c)) {
                    // Returning skips the loop's own increment, so the closing brace is counted
                    // here.
                    ++FOffset;
                    return true;
                }
                break;
            case State::Done:
                break;
        }
    }
    return false;
}

// Between the Bundle's members: a key's opening quote, the colon after it,
// or the Bundle's closing brace.
void BundleStreamReader::ScanBetweenMembers(char c) {
    if (IsSpace(c)) return;
    // This state follows both the opening brace and a comma, so '}' is accepted only while no
    // member has been seen: {} passes, {"type":"batch",} fails.
    if (FState == State::BeforeKey) {
        if (c == '"') {
            FKey.clear();
            FKeyEscape = false;
            FState = State::InKey;
        } else if (c == '}' && FHeaderText.empty() && !FSeenEntries) {
            FState = State::Done;  // {}
        } else {
            Fail("a member name expected");
        }
        return;
    }
    if (c != ':') Fail("':' expected after \"" + FKey + "\"");
    // An escaped name could spell "entry" unseen: never guess.
    if (FKey.find('\\') != std::string::npos) Fail("a member name with an escape is not read in a streamed Bundle");
    if (FKey == "entry") {
        if (FSeenEntries) Fail("Bundle.entry given twice");
        FSeenEntries = true;
        FState = State::BeforeEntries;
        return;
    }
    // Rebuilds the members as one comma-separated list without the outer braces, for example
    // "resourceType":"Bundle","type":"batch". ReadHeader adds the braces.
    if (!FHeaderText.empty()) FHeaderText += ',';
    FHeaderText += '"' + FKey + "\":";
    // EndMember cuts the value out from this position.
    FValueStart = FHeaderText.size();
    FInString = FEscape = false;
    FDepth = 0;
    FState = State::InValue;
}

void BundleStreamReader::ScanKey(char c) {
    if (c == '"' && !FKeyEscape) {
        FState = State::AfterKey;
        return;
    }
    // The second of two backslashes is itself escaped, so a quote after it closes the key.
    // Backslashes stay in FKey, where ScanBetweenMembers looks for them.
    FKeyEscape = !FKeyEscape && c == '\\';
    if (FKey.size() == kMaxKeyBytes) Fail("a member name longer than " + std::to_string(kMaxKeyBytes) + " bytes");
    FKey += c;
}

// A member other than entry: copied until the ',' or '}' that ends it.
void BundleStreamReader::ScanValue(char c) {
    // Tested before Track sees the character: at depth 0 a '}' belongs to the Bundle, not to the
    // value. In "meta":{"tag":[1,2]}, the inner comma is at depth 2 and the first '}' only returns
    // to depth 0; the last comma ends the member.
    if (!FInString && FDepth == 0 && (c == ',' || c == '}')) {
        EndMember();
        FState = c == ',' ? State::BeforeKey : State::Done;
        return;
    }
    Track(c);
    FHeaderText += c;
    // The limit applies to all collected members together, not to each one.
    if (FHeaderText.size() > FOptions.MaxEntryBytes)
        Fail("the Bundle's members other than entry exceed " + std::to_string(FOptions.MaxEntryBytes) + " bytes");
}

// A member's value is complete: the type marker is checked at once, so that
// a text of another type fails before its entries are read.
void BundleStreamReader::EndMember() {
    if (FKey != "resourceType") return;
    FSeenResourceType = true;
    std::string value = FHeaderText.substr(FValueStart);
    while (!value.empty() && IsSpace(value.back())) value.pop_back();
    std::size_t first = 0;
    while (first < value.size() && IsSpace(value[first])) ++first;
    // Compares raw JSON text, hence the quotes inside the literal. If resourceType follows the
    // entry array, this check comes after the entries were handed out.
    if (value.substr(first) != "\"Bundle\"") Fail("the resource is not a Bundle (resourceType " + value.substr(first) + ")");
}

// The entry array's brackets and commas.
void BundleStreamReader::ScanEntries(char c) {
    if (IsSpace(c)) return;
    switch (FState) {
        case State::BeforeEntries:
            if (c != '[') Fail("Bundle.entry is not an array");
            FState = State::BeforeEntry;
            return;
        // Reached after '[' and after each comma, so ']' is accepted only while FEntries is 0: []
        // passes, a trailing comma fails.
        case State::BeforeEntry:
            if (c == '{') {
                // The opening brace is consumed here, so the text starts with it and the depth at
                // 1; ScanEntry sees only what follows.
                FEntryText.assign(1, c);
                FInString = FEscape = false;
                FDepth = 1;
                FState = State::InEntry;
            } else if (c == ']' && FEntries == 0) {  // []
                FState = State::AfterEntries;
            } else {
                Fail(EntryPath(FEntries) + " is not an object");
            }
            return;
        case State::AfterEntry:
            if (c == ',') FState = State::BeforeEntry;
            else if (c == ']') FState = State::AfterEntries;
            else Fail("',' or ']' expected after " + EntryPath(FEntries - 1));
            return;
        default:  // AfterEntries
            if (c == ',') {
                FState = State::BeforeKey;
            } else if (c == '}') {
                FState = State::Done;
            } else {
                Fail("',' or '}' expected after Bundle.entry");
            }
            return;
    }
}

// Copies an entry's text; true when its closing brace arrives.
bool BundleStreamReader::ScanEntry(char c) {
    FEntryText += c;
    if (FEntryText.size() > FOptions.MaxEntryBytes)
        Fail(EntryPath(FEntries) + " is longer than " + std::to_string(FOptions.MaxEntryBytes) + " bytes");
    // The depth falls to 0 only at the brace matching the entry's first one. FEntries is raised
    // after that, so during the scan it is the index of the current entry and afterwards one more.
    if (Track(c) > 0) return false;
    ++FEntries;
    FState = State::AfterEntry;
    return true;
}

// Returns the nesting depth after c, for both ScanValue and ScanEntry. Brackets inside strings do
// not count, and an escaped quote does not end a string: in {"a":"}"} the first '}' leaves the
// depth at 1.
int BundleStreamReader::Track(char c) {
    if (FInString) {
        if (FEscape) FEscape = false;
        else if (c == '\\') FEscape = true;
        else if (c == '"') FInString = false;
    } else if (c == '"') {
        FInString = true;
    } else if (c == '{' || c == '[') {
        ++FDepth;
    } else if (c == '}' || c == ']') {
        --FDepth;
    }
    return FDepth;
}

// Reads the entry's text inside a Bundle of one; issues and errors carry the
// entry's place in the whole Bundle.
void BundleStreamReader::ReadEntry(StreamedEntry& AEntry) {
    const std::int64_t index = FEntries - 1;
    const std::string text = R"({"resourceType":"Bundle","entry":[)" + FEntryText + "]}";
    FEntryText.clear();
    FEntryText.shrink_to_fit();  // the bound holds between entries too
    TMVFHIRReadLog log(FOptions.Mode);
    std::unique_ptr<TMVFHIRObject> holder;
    try {
        holder = GlobalFHIRLibrary()->CreateResource("Bundle", FOptions.Release, "", text, ffmtJSON, &log);
    } catch (const EMVFHIRReaderError& e) {
        // An error without a path is assigned to the entry itself, so the caller can tell which
        // entry failed.
        throw EMVFHIRReaderError(WholeBundlePath(e.Path().empty() ? EntryPath(0) : e.Path(), index),
                                 detail::ReaderErrorMessage(e) + " (" + FSource + ")");
    } catch (const EMVJSONError& e) {
        throw EMVFHIRReaderError(EntryPath(index), std::string(e.what()) + " (" + FSource + ")");
    }
    for (const TMVFHIRReadIssue& issue : log.Issues())
        FIssues.push_back({WholeBundlePath(issue.Path, index), issue.Message});
    AEntry.Index = index;
    // The wrapper holds exactly one entry, so the first is the one wanted whatever its index in
    // the whole Bundle.
    AEntry.Entry = dynamic_cast<TMVFHIRObject*>(holder->GetValue("entry(1)"));
    TMVValue* resource = AEntry.Entry ? AEntry.Entry->GetObject("resource") : nullptr;
    AEntry.Resource = resource && !resource->IsNull() ? dynamic_cast<TMVFHIRObject*>(resource) : nullptr;
    // Entry and Resource point into the tree that Holder takes over, so they are usable only as
    // long as it is kept.
    AEntry.Holder = std::move(holder);
}

void BundleStreamReader::ReadHeader() {
    if (!FSeenResourceType) Fail("no resourceType: the text is no FHIR resource");
    TMVFHIRReadLog log(FOptions.Mode);
    try {
        // The empty type name lets the reader take the type from the text, which is then checked
        // below. The entries are not part of this object.
        FHeader = GlobalFHIRLibrary()->CreateResource("", FOptions.Release, "", "{" + FHeaderText + "}", ffmtJSON, &log);
    } catch (const EMVFHIRReaderError& e) {
        throw EMVFHIRReaderError(e.Path(), detail::ReaderErrorMessage(e) + " (" + FSource + ")");
    } catch (const EMVJSONError& e) {
        throw EMVFHIRReaderError("Bundle", std::string(e.what()) + " (" + FSource + ")");
    }
    if (FHeader->TypeName() != "Bundle") Fail("the resource is not a Bundle");
    FIssues.insert(FIssues.end(), log.Issues().begin(), log.Issues().end());
}

}  // namespace mv
