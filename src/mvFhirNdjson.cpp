// NDJSON: lines cut from pushed bytes, each read as one resource.
#include "mvfhir/mvFhirNdjson.h"

#include <algorithm>

#include "mvFHIRReading.h"

namespace mv {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kReadChunk = 64u << 10;

bool IsBlank(std::string_view AText) {
    return std::all_of(AText.begin(), AText.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

}  // namespace

NdjsonError::NdjsonError(NdjsonPlace APlace, TMVFHIRReadIssue AIssue)
    : EMVError(APlace.Text() + ": " + AIssue.Text()), FPlace(std::move(APlace)), FIssue(std::move(AIssue)) {}

NdjsonParser::NdjsonParser(std::string ASource, NdjsonOptions AOptions)
    : FSource(std::move(ASource)), FOptions(AOptions) {}

void NdjsonParser::Push(std::string_view ABytes) {
    if (FFinished) throw EMVError("NDJSON " + FSource + ": bytes pushed after the end");
    Compact();
    FBuffer.append(ABytes);
    // A line may only grow to the bound: the bytes after the last line end
    // are the line being received.
    const std::size_t lastEnd = FBuffer.rfind('\n');
    const bool ended = lastEnd != std::string::npos && lastEnd >= FTaken;
    const std::size_t open = ended ? FBuffer.size() - lastEnd - 1 : FBuffer.size() - FTaken;
    if (open > FOptions.MaxLineBytes + 1) {  // + 1: a CR before the LF
        // The open line's number: after the complete lines still unread.
        const auto unread = ended ? std::count(FBuffer.begin() + static_cast<std::ptrdiff_t>(FTaken),
                                               FBuffer.begin() + static_cast<std::ptrdiff_t>(lastEnd) + 1, '\n')
                                  : 0;
        throw NdjsonError({FSource, FLine + 1 + unread}, TooLong());
    }
}

void NdjsonParser::Finish() { FFinished = true; }

bool NdjsonParser::AtEnd() const { return FFinished && FTaken == FBuffer.size(); }

// Drops the bytes taken once they are most of the buffer (amortised: each
// byte is moved at most once per doubling).
void NdjsonParser::Compact() {
    if (FTaken == 0 || FTaken < FBuffer.size() / 2) return;
    FBuffer.erase(0, FTaken);
    FScanned -= std::min(FScanned, FTaken);
    FTaken = 0;
}

std::unique_ptr<TMVFHIRObject> NdjsonParser::Next() {
    for (;;) {
        std::size_t end = FBuffer.find('\n', std::max(FScanned, FTaken));
        std::string_view line;
        if (end != std::string::npos) {
            line = std::string_view(FBuffer).substr(FTaken, end - FTaken);
            FTaken = end + 1;
            FScanned = FTaken;
        } else {
            FScanned = FBuffer.size();
            if (!FFinished || FTaken == FBuffer.size()) return nullptr;
            line = std::string_view(FBuffer).substr(FTaken);  // the last line, without a line end
            FTaken = FBuffer.size();
        }
        ++FLine;
        if (!FStarted && line.substr(0, kByteOrderMark.size()) == kByteOrderMark) line.remove_prefix(kByteOrderMark.size());
        FStarted = true;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > FOptions.MaxLineBytes) throw NdjsonError({FSource, FLine}, TooLong());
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
    TMVFHIRReadLog log(FOptions.Mode);
    std::unique_ptr<TMVFHIRObject> resource;
    try {
        resource = GlobalFHIRLibrary()->CreateResource("", FOptions.Release, "", ALine, ffmtJSON, &log);
        const TMVFHIRDefinition* type =
            GlobalFHIRLibrary()->GetType(resource->TypeName(), FOptions.Release, resource->FHIRTypeVendor());
        if (!type || type->Info().DefType != 'R')
            return Refuse(place, {"", "no resource of FHIR " + FHIRVersionName(FOptions.Release) + " (resourceType \"" +
                                          resource->TypeName() + "\")"});
    } catch (const EMVFHIRReaderError& e) {
        return Refuse(place, {e.Path(), detail::ReaderErrorMessage(e)});
    } catch (const EMVError& e) {
        return Refuse(place, {"", e.what()});
    }
    for (const TMVFHIRReadIssue& issue : log.Issues()) FIssues.push_back({place, issue});
    return resource;
}

std::unique_ptr<TMVFHIRObject> NdjsonParser::Refuse(const NdjsonPlace& APlace, TMVFHIRReadIssue AIssue) {
    if (FOptions.Mode == frmStrict) throw NdjsonError(APlace, std::move(AIssue));
    FIssues.push_back({APlace, std::move(AIssue)});
    return nullptr;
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
