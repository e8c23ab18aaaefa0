// NDJSON: lines cut from pushed bytes, each read as one resource.
#include "mvfhir/mvFhirNdjson.h"

#include <algorithm>

#include "mvFHIRReading.h"
#include "mvJSONTape.h"

namespace mv {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kReadChunk = 64u << 10;

bool IsBlank(std::string_view AText) {
    return std::all_of(AText.begin(), AText.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Why a line that does not begin with '{' (after blanks) is no resource:
// what JSON it holds, or that it is none.
std::string NoObjectMessage(std::string_view ALine) {
    try {
        const detail::TJSONTape tape(ALine);
        const TMVValueType kind = tape.Root()->Kind;
        const char* name = kind == vtString                      ? "a string"
                           : kind == vtArray                     ? "an array"
                           : kind == vtBoolean                   ? "a boolean"
                           : kind == vtNull                      ? "null"
                           : kind == vtInteger || kind == vtFloat ? "a number"
                                                                  : "a value";
        return "not a resource: the line holds " + std::string(name) + ", not a JSON object";
    } catch (const EMVError& e) {
        return "not a resource: the line is not JSON (" + std::string(e.what()) + ")";
    }
}

// Whether a line the reader refused is a JSON object without a resourceType
// (or with one that is no name), which the reader reports in its own terms.
bool LacksResourceType(std::string_view ALine) {
    try {
        const detail::TJSONTape tape(ALine);
        const detail::TJSONNode* type = tape.Member(tape.Root(), "resourceType");
        return tape.Root()->Kind == vtObject && (!type || type->Kind != vtString || type->Text.empty());
    } catch (const EMVJSONError&) {
        return false;
    }
}

constexpr const char* kNoResourceType = "not a resource: the object has no resourceType";

}  // namespace

NdjsonError::NdjsonError(NdjsonPlace APlace, TMVFHIRReadIssue AIssue)
    : EMVError(APlace.Text() + ": " + AIssue.Text()), FPlace(std::move(APlace)), FIssue(std::move(AIssue)) {}

NdjsonParser::NdjsonParser(std::string ASource, NdjsonOptions AOptions)
    : FSource(std::move(ASource)), FOptions(AOptions) {}

void NdjsonParser::Push(std::string_view ABytes) {
    if (FFinished) throw EMVError("NDJSON " + FSource + ": bytes pushed after the end");
    if (FRefusedLine) RefuseLongLine(FRefusedLine);
    // The bytes of a line past the bound are not kept: it is refused whole.
    if (FOpenTooLong) return;
    Compact();
    // Only the new bytes are looked at for a line end: the open line before
    // them holds none.
    const std::size_t lastEnd = ABytes.rfind('\n');
    if (lastEnd != std::string_view::npos) {
        const std::size_t complete = lastEnd + 1;
        FBuffer.append(ABytes.substr(0, complete));
        ABytes.remove_prefix(complete);
        FOpenStart = FBuffer.size();
        FLineEndSeen = true;
    }
    FBuffer.append(ABytes);
    if (!OpenLineTooLong()) return;
    FBuffer.resize(FOpenStart);
    FOpenTooLong = true;
    // Refused now when no line before it is left to give; else once Next
    // reaches it, so that the lines before it are given whatever the pushes.
    if (FTaken == FOpenStart) RefuseLongLine(FLine + 1);
}

// Whether the line being received is already longer than the bound, however
// it ends: a CR may still turn out to be part of its line end, and the first
// line's byte-order mark (or the start of one) does not count.
bool NdjsonParser::OpenLineTooLong() const {
    std::string_view open = std::string_view(FBuffer).substr(FOpenStart);
    if (!FLineEndSeen) {
        if (open.starts_with(kByteOrderMark)) open.remove_prefix(kByteOrderMark.size());
        else if (kByteOrderMark.starts_with(open)) open = {};
    }
    const std::size_t bound = FOptions.MaxLineBytes;
    if (open.size() <= bound) return false;
    return open.size() - bound > 1 || open.back() != '\r';
}

void NdjsonParser::RefuseLongLine(std::int64_t ALine) {
    FRefusedLine = ALine;
    throw NdjsonError({FSource, ALine}, TooLong());
}

void NdjsonParser::Finish() { FFinished = true; }

bool NdjsonParser::AtEnd() const { return FFinished && !FOpenTooLong && !FRefusedLine && FTaken == FBuffer.size(); }

// Drops the bytes taken once they are most of the buffer (amortised: each
// byte is moved at most once per doubling).
void NdjsonParser::Compact() {
    if (FTaken == 0 || FTaken < FBuffer.size() / 2) return;
    FBuffer.erase(0, FTaken);
    FOpenStart -= std::min(FOpenStart, FTaken);
    FTaken = 0;
}

std::unique_ptr<TMVFHIRObject> NdjsonParser::Next() {
    if (FRefusedLine) RefuseLongLine(FRefusedLine);
    for (;;) {
        std::string_view line;
        if (FTaken < FOpenStart) {
            // A complete line: its end is before the open line.
            const std::size_t end = FBuffer.find('\n', FTaken);
            line = std::string_view(FBuffer).substr(FTaken, end - FTaken);
            FTaken = end + 1;
        } else if (FOpenTooLong) {
            RefuseLongLine(FLine + 1);
        } else if (!FFinished || FTaken == FBuffer.size()) {
            return nullptr;
        } else {
            line = std::string_view(FBuffer).substr(FTaken);  // the last line, without a line end
            FTaken = FBuffer.size();
        }
        ++FLine;
        if (FLine == 1 && line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > FOptions.MaxLineBytes) RefuseLongLine(FLine);
        if (IsBlank(line)) continue;
        if (auto resource = ReadLine(line)) return resource;
    }
}

TMVFHIRReadIssue NdjsonParser::TooLong() const {
    return {"", "a line longer than " + std::to_string(FOptions.MaxLineBytes) + " bytes"};
}

// One line's resource. Lenient: issues recorded, and nothing for a line that
// is no resource; strict: NdjsonError for either.
std::unique_ptr<TMVFHIRObject> NdjsonParser::ReadLine(std::string_view ALine) {
    // Without the release's definitions no line could be read: not an issue
    // of each line.
    if (!GlobalFHIRLibrary()->GetType("Bundle", FOptions.Release, ""))
        throw EMVError("reading NDJSON " + FSource + ": no definitions of FHIR " + FHIRVersionName(FOptions.Release) +
                       " are loaded (LoadDefaultLibrary)");
    const NdjsonPlace place{FSource, FLine};
    // A line of JSON that is no object is named by what it holds.
    const std::size_t first = ALine.find_first_not_of(" \t\r");
    if (ALine[first] != '{') return Refuse(place, {"", NoObjectMessage(ALine)});
    TMVFHIRReadLog log(FOptions.Mode);
    std::unique_ptr<TMVFHIRObject> resource;
    try {
        resource = GlobalFHIRLibrary()->CreateResource("", FOptions.Release, "", ALine, ffmtJSON, &log);
        if (resource->TypeName().empty()) return Refuse(place, {"", kNoResourceType});
        const TMVFHIRDefinition* type =
            GlobalFHIRLibrary()->GetType(resource->TypeName(), FOptions.Release, resource->FHIRTypeVendor());
        if (!type || type->Info().DefType != 'R')
            return Refuse(place, {"", "no resource of FHIR " + FHIRVersionName(FOptions.Release) + " (resourceType \"" +
                                          resource->TypeName() + "\")"});
    } catch (const EMVFHIRReaderError& e) {
        if (LacksResourceType(ALine)) return Refuse(place, {"", kNoResourceType});
        return Refuse(place, {e.Path(), detail::ReaderErrorMessage(e)});
    } catch (const EMVError& e) {
        if (LacksResourceType(ALine)) return Refuse(place, {"", kNoResourceType});
        return Refuse(place, {"", e.what()});
    }
    for (const TMVFHIRReadIssue& issue : log.Issues()) Record({place, issue});
    return resource;
}

std::unique_ptr<TMVFHIRObject> NdjsonParser::Refuse(const NdjsonPlace& APlace, TMVFHIRReadIssue AIssue) {
    if (FOptions.Mode == frmStrict) throw NdjsonError(APlace, std::move(AIssue));
    Record({APlace, std::move(AIssue), true});
    return nullptr;
}

// Handed on, kept up to the bound, or counted.
void NdjsonParser::Record(NdjsonIssue AIssue) {
    if (FOptions.OnIssue) FOptions.OnIssue(AIssue);
    else if (FIssues.size() < FOptions.MaxIssues) FIssues.push_back(std::move(AIssue));
    else ++FDropped;
}

NdjsonReader::NdjsonReader(const std::string& APath, NdjsonOptions AOptions)
    : FFile(APath, std::ios::binary), FStream(&FFile), FParser(APath, AOptions) {
    if (!FFile) throw EMVError("cannot open " + APath + " to read NDJSON");
}

NdjsonReader::NdjsonReader(std::istream& AStream, std::string ASource, NdjsonOptions AOptions)
    : FStream(&AStream), FParser(std::move(ASource), AOptions) {}

std::unique_ptr<TMVFHIRObject> NdjsonReader::Next() {
    for (;;) {
        if (auto resource = FParser.Next()) return resource;
        if (FParser.AtEnd()) return nullptr;
        FChunk.resize(kReadChunk);
        FStream->read(FChunk.data(), static_cast<std::streamsize>(FChunk.size()));
        const auto got = static_cast<std::size_t>(FStream->gcount());
        if (FStream->bad() || (got == 0 && !FStream->eof())) throw EMVError("reading " + FParser.Source() + " failed");
        FParser.Push(std::string_view(FChunk.data(), got));
        if (FStream->eof()) FParser.Finish();
    }
}

void NdjsonWriter::Write(const TMVFHIRObject& AResource) {
    const TMVFHIRDefinition* type =
        GlobalFHIRLibrary()->GetType(AResource.TypeName(), AResource.FHIRVersion(), AResource.FHIRTypeVendor());
    if (!type || type->Info().DefType != 'R')
        throw EMVError("NDJSON holds resources, and a " + AResource.TypeName() + " is none");
    std::string line = AResource.AsString();
    line += '\n';
    FStream.write(line.data(), static_cast<std::streamsize>(line.size()));
    if (!FStream) throw EMVError("writing NDJSON failed");
    ++FCount;
}

}  // namespace mv
