// A streamed Bundle: a scanner over the top-level object copies each entry's
// text out and the other members' text aside; the FHIR reader reads each
// entry (inside a Bundle of one) and, at the end, the other members.
#include "mvfhir/mvFhirBundleStream.h"

#include "mvFHIRReading.h"
#include "mvJSONTape.h"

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

// The next text to scan: UTF-8 as read, other encodings decoded as far as
// their characters are whole (a character cut by a read waits for the next).
bool BundleStreamReader::Refill() {
    for (;;) {
        if (!*FStream) {
            if (!FCarry.empty()) Fail(std::string("malformed text: it ends inside a character at byte ") +
                                      std::to_string(FRawOffset));
            return false;
        }
        FRaw.resize(kReadChunk);
        FStream->read(FRaw.data(), static_cast<std::streamsize>(FRaw.size()));
        if (FStream->bad()) throw EMVError("reading " + FSource + " failed");
        FRaw.resize(static_cast<std::size_t>(FStream->gcount()));
        std::size_t start = 0;
        if (FAtStart) {
            FEncoding = detail::ByteOrderMarkOf(FRaw, start);
            FRawOffset = start;
            FAtStart = false;
        }
        FChunkPos = 0;
        if (FEncoding == detail::TTextEncoding::UTF8) {
            FChunk.swap(FRaw);
            FChunkPos = start;
        } else {
            FCarry.append(std::string_view(FRaw).substr(start));
            FChunk.clear();
            std::size_t used = 0;
            try {
                used = detail::DecodeWholeCharacters(FCarry, FEncoding, FRawOffset, FChunk);
            } catch (const EMVFHIRReaderError& e) {
                Fail(e.what());
            }
            FCarry.erase(0, used);
            FRawOffset += used;
        }
        FChunkSize = FChunk.size();
        if (FChunkPos < FChunkSize) return true;
    }
}

bool BundleStreamReader::Next(StreamedEntry& AEntry) {
    while (FState != State::Done) {
        if (FChunkPos == FChunkSize && !Refill()) Fail("the text ends before the Bundle does");
        if (Scan() && ReadEntry(AEntry)) return true;
    }
    // Only blanks may follow the Bundle.
    do {
        for (; FChunkPos < FChunkSize; ++FChunkPos, ++FOffset)
            if (!IsSpace(FChunk[FChunkPos])) Fail("text after the Bundle");
    } while (Refill());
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
    const std::string raw = FKey;
    // Names are compared as a whole read compares them: with escapes decoded.
    if (FKey.find('\\') != std::string::npos) FKey = Decoded('"' + FKey + '"');
    FInString = FEscape = false;
    FDepth = 0;
    FSkipValue = false;
    if (FKey == "entry" && !FSeenEntries) {
        FSeenEntries = true;
        FState = State::BeforeEntries;
        return;
    }
    if (FKey == "entry") {
        // As a whole read: the first member of a name counts.
        TMVFHIRReadLog log(FOptions.Mode);
        log.Report("Bundle.entry", "a second member of the same name, left out");
        Record(log.Issues().front());
        FSkipValue = true;
        FState = State::InValue;
        return;
    }
    if (!FHeaderText.empty()) FHeaderText += ',';
    FHeaderText += '"' + raw + "\":";
    FValueStart = FHeaderText.size();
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
    if (!FInString && FDepth == 0 && (c == ',' || c == '}')) {
        if (!FSkipValue) EndMember();
        FState = c == ',' ? State::BeforeKey : State::Done;
        return;
    }
    Track(c);
    if (FSkipValue) return;
    FHeaderText += c;
    if (FHeaderText.size() > FOptions.MaxEntryBytes)
        Fail("the Bundle's members other than entry exceed " + std::to_string(FOptions.MaxEntryBytes) + " bytes");
}

// A member's value is complete: the type marker is checked at once, so that
// a text of another type fails before its entries are read.
void BundleStreamReader::EndMember() {
    if (FKey != "resourceType" || FSeenResourceType) return;
    FSeenResourceType = true;
    std::string value = FHeaderText.substr(FValueStart);
    while (!value.empty() && IsSpace(value.back())) value.pop_back();
    std::size_t first = 0;
    while (first < value.size() && IsSpace(value[first])) ++first;
    value.erase(0, first);
    if (value.empty() || value.front() != '"' || Decoded(value) != "Bundle")
        Fail("the resource is not a Bundle (resourceType " + value + ")");
}

// The entry array's brackets and commas.
void BundleStreamReader::ScanEntries(char c) {
    if (IsSpace(c)) return;
    switch (FState) {
        case State::BeforeEntries:
            // A value that is no array is read as a whole read reads it: as
            // an array of one, with its issue.
            FEntriesInArray = c == '[';
            if (FEntriesInArray) FState = State::BeforeEntry;
            else BeginEntry(c);
            return;
        case State::BeforeEntry:
            if (c == ']' && FEntries == 0) FState = State::AfterEntries;  // []
            else if (c == ']' || c == ',') Fail("a value expected in Bundle.entry");
            else BeginEntry(c);
            return;
        case State::AfterEntry:
            if (!FEntriesInArray) {
                FState = State::AfterEntries;
                ScanEntries(c);
            } else if (c == ',') {
                FState = State::BeforeEntry;
            } else if (c == ']') {
                FState = State::AfterEntries;
            } else {
                Fail("',' or ']' expected after " + EntryPath(FEntries - 1));
            }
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

// An item's first byte: objects and arrays end with their closing bracket,
// other values before the byte after them.
void BundleStreamReader::BeginEntry(char c) {
    FEntryText.assign(1, c);
    FInString = FEscape = false;
    FDepth = 0;
    Track(c);
    FItemIsScalar = c != '{' && c != '[';
    FState = State::InEntry;
}

// Copies an item's text; true when it is complete.
bool BundleStreamReader::ScanEntry(char c) {
    if (FItemIsScalar && !FInString && (IsSpace(c) || c == ',' || c == ']' || c == '}')) {
        ++FEntries;
        FState = State::AfterEntry;
        ScanEntries(c);
        return true;
    }
    FEntryText += c;
    if (FEntryText.size() > FOptions.MaxEntryBytes)
        Fail(EntryPath(FEntries) + " is longer than " + std::to_string(FOptions.MaxEntryBytes) + " bytes");
    if (Track(c) > 0 || FItemIsScalar) return false;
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

// Reads the item's text inside a Bundle of one; issues and errors carry the
// item's place in the whole Bundle. An item the whole read leaves out gives
// no entry (its issue is recorded).
bool BundleStreamReader::ReadEntry(StreamedEntry& AEntry) {
    const std::int64_t index = FEntries - 1;
    const std::string text = FEntriesInArray ? R"({"resourceType":"Bundle","entry":[)" + FEntryText + "]}"
                                             : R"({"resourceType":"Bundle","entry":)" + FEntryText + "}";
    FEntryText.clear();
    FEntryText.shrink_to_fit();  // the bound holds between entries too
    // Outside an array the item is the whole read's item 0 already.
    auto placed = [&](const std::string& APath) { return FEntriesInArray ? WholeBundlePath(APath, index) : APath; };
    TMVFHIRReadLog log(FOptions.Mode);
    std::unique_ptr<TMVFHIRObject> holder;
    try {
        holder = GlobalFHIRLibrary()->CreateResource("Bundle", FOptions.Release, "", text, ffmtJSON, &log);
    } catch (const EMVFHIRReaderError& e) {
        throw EMVFHIRReaderError(placed(e.Path().empty() ? EntryPath(0) : e.Path()),
                                 detail::ReaderErrorMessage(e) + " (" + FSource + ")");
    } catch (const EMVJSONError& e) {
        throw EMVFHIRReaderError(EntryPath(index), std::string(e.what()) + " (" + FSource + ")");
    }
    for (const TMVFHIRReadIssue& issue : log.Issues()) Record({placed(issue.Path), issue.Message});
    auto* entry = dynamic_cast<TMVFHIRObject*>(holder->GetValue("entry(1)"));
    if (!entry) return false;
    AEntry.Index = FGiven++;
    AEntry.TextIndex = index;
    AEntry.Entry = entry;
    TMVValue* resource = entry->GetObject("resource");
    AEntry.Resource = resource && !resource->IsNull() ? dynamic_cast<TMVFHIRObject*>(resource) : nullptr;
    AEntry.Holder = std::move(holder);
    return true;
}

void BundleStreamReader::Record(TMVFHIRReadIssue AIssue) {
    if (FOptions.OnIssue) FOptions.OnIssue(AIssue);
    else if (FIssues.size() < FOptions.MaxIssues) FIssues.push_back(std::move(AIssue));
    else ++FDropped;
}

std::string BundleStreamReader::Decoded(const std::string& AJSON) const {
    try {
        const detail::TJSONTape tape(AJSON);
        return std::string(tape.Root()->Text);
    } catch (const EMVJSONError& e) {
        Fail(e.what());
    }
}

void BundleStreamReader::ReadHeader() {
    if (!FSeenResourceType) Fail("no resourceType: the text is no FHIR resource");
    TMVFHIRReadLog log(FOptions.Mode);
    try {
        FHeader = GlobalFHIRLibrary()->CreateResource("", FOptions.Release, "", "{" + FHeaderText + "}", ffmtJSON, &log);
    } catch (const EMVFHIRReaderError& e) {
        throw EMVFHIRReaderError(e.Path(), detail::ReaderErrorMessage(e) + " (" + FSource + ")");
    } catch (const EMVJSONError& e) {
        throw EMVFHIRReaderError("Bundle", std::string(e.what()) + " (" + FSource + ")");
    }
    if (FHeader->TypeName() != "Bundle") Fail("the resource is not a Bundle");
    for (const TMVFHIRReadIssue& issue : log.Issues()) Record(issue);
}

}  // namespace mv
