// NDJSON (one FHIR resource as JSON per line, as bulk data exports write
// them) read one resource at a time with memory bounded by the longest line,
// and written.
//
// Thread safety: a parser, reader or writer is used by one thread at a time;
// the definitions registry must be loaded before (see TMVFHIRLibraryHelper).
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "mvfhir/mvFHIRObject.h"

namespace mv {

// Where an NDJSON line is: its source (a file name, a URL) and its number,
// from 1.
struct NdjsonPlace {
    std::string Source;
    std::int64_t Line = 0;
    std::string Text() const { return Source + ":" + std::to_string(Line); }
};

// An oddity of one line: where, and the read issue (its path starts with the
// resource's type; empty when the line is no resource at all).
struct NdjsonIssue {
    NdjsonPlace Place;
    TMVFHIRReadIssue Issue;
    // The line gave no resource (lenient reading went on past it).
    bool Refused = false;
    // "source:line: path: message".
    std::string Text() const { return Place.Text() + ": " + Issue.Text(); }
};

// A line that cannot be taken: in strict mode any issue; in both modes a line
// longer than the bound. what() is "source:line: path: message".
class NdjsonError : public EMVError {
public:
    NdjsonError(NdjsonPlace APlace, TMVFHIRReadIssue AIssue);
    const NdjsonPlace& Place() const { return FPlace; }
    // The path inside the line's resource (empty for the line as a whole)
    // and the message.
    const TMVFHIRReadIssue& Issue() const { return FIssue; }

private:
    NdjsonPlace FPlace;
    TMVFHIRReadIssue FIssue;
};

struct NdjsonOptions {
    TMVFHIRVersion Release = fverSTU3;
    // Lenient: a line with read issues gives its resource and records them;
    // a line that is no resource (not JSON, no resourceType, a type that is
    // no resource of the release) records an issue and gives nothing.
    // Strict: either raises NdjsonError.
    TMVFHIRReadMode Mode = frmLenient;
    // The longest line taken, in bytes, without its line end (LF or CR LF)
    // and, on the first line, without a byte-order mark. The same text gives
    // the same lines and the same refusal however its bytes are pushed.
    std::size_t MaxLineBytes = 64u << 20;
    // The issues Issues() keeps: the first MaxIssues; the later ones are
    // counted (DroppedIssues()) and not kept, so that a long lenient read
    // holds no more than this many.
    std::size_t MaxIssues = 1000;
    // When set, each issue is handed to it as it is found instead of being
    // kept (Issues() stays empty and nothing is dropped). It is called from
    // Next, on the thread that calls it; what it raises leaves Next, the line
    // being taken.
    std::function<void(const NdjsonIssue&)> OnIssue = nullptr;
};

// Reads NDJSON as its bytes arrive: Push hands over the next bytes (of any
// size: a download's chunks), Next gives the resources of the complete lines
// so far, Finish marks the end. Blank lines are skipped; lines end with LF or
// CR LF; a byte-order mark at the start is skipped. It holds the bytes of the
// complete lines not yet taken and of one unfinished line (up to the bound),
// and looks at each byte a bounded number of times.
class NdjsonParser {
public:
    explicit NdjsonParser(std::string ASource, NdjsonOptions AOptions = {});
    // Raises NdjsonError when a line grows past MaxLineBytes and every line
    // before it has been taken; otherwise its bytes are not kept and Next
    // raises the error once it reaches the line. After that error the parser
    // takes no more: Push and Next raise it again.
    void Push(std::string_view ABytes);
    // The end of the input: a last line without a line end counts.
    void Finish();
    // The next resource of a complete line, or nullptr when none is complete
    // (after Finish: at the end).
    std::unique_ptr<TMVFHIRObject> Next();
    // Whether Finish was called and every line was taken.
    bool AtEnd() const;
    // The issues kept (see NdjsonOptions::MaxIssues and OnIssue).
    const std::vector<NdjsonIssue>& Issues() const { return FIssues; }
    // The issues found past MaxIssues and not kept.
    std::int64_t DroppedIssues() const { return FDropped; }
    // The lines taken so far, blank ones included.
    std::int64_t Lines() const { return FLine; }
    const std::string& Source() const { return FSource; }

private:
    std::unique_ptr<TMVFHIRObject> ReadLine(std::string_view ALine);
    // Strict: raises the issue; lenient: records it and gives nothing.
    std::unique_ptr<TMVFHIRObject> Refuse(const NdjsonPlace& APlace, TMVFHIRReadIssue AIssue);
    TMVFHIRReadIssue TooLong() const;
    void Record(NdjsonIssue AIssue);
    [[noreturn]] void RefuseLongLine(std::int64_t ALine);
    bool OpenLineTooLong() const;
    void Compact();

    std::string FSource;
    NdjsonOptions FOptions;
    std::string FBuffer;          // bytes not yet taken
    std::size_t FTaken = 0;       // FBuffer's bytes already taken
    std::size_t FOpenStart = 0;   // where the line without a line end yet begins
    bool FOpenTooLong = false;    // that line is past the bound (its bytes dropped)
    bool FLineEndSeen = false;    // a byte-order mark can only come before the first
    std::int64_t FRefusedLine = 0;  // the line refused as too long, once raised
    std::int64_t FLine = 0;
    bool FFinished = false;
    std::vector<NdjsonIssue> FIssues;
    std::int64_t FDropped = 0;
};

// A file or stream read as NDJSON, one resource at a time:
//     NdjsonReader reader("Patient.ndjson", {fverR4});
//     while (auto resource = reader.Next()) ...
class NdjsonReader {
public:
    // EMVError naming the file when it cannot be opened.
    explicit NdjsonReader(const std::string& APath, NdjsonOptions AOptions = {});
    // Reads AStream (which must outlive the reader), ASource naming it in issues.
    NdjsonReader(std::istream& AStream, std::string ASource, NdjsonOptions AOptions = {});
    // The next resource, nullptr at the end. EMVError when the stream fails.
    std::unique_ptr<TMVFHIRObject> Next();
    const std::vector<NdjsonIssue>& Issues() const { return FParser.Issues(); }
    std::int64_t DroppedIssues() const { return FParser.DroppedIssues(); }
    std::int64_t Lines() const { return FParser.Lines(); }

private:
    std::ifstream FFile;
    std::istream* FStream;
    NdjsonParser FParser;
    std::vector<char> FChunk;
};

// Writes resources as NDJSON, one compact JSON line each.
class NdjsonWriter {
public:
    // AStream must outlive the writer.
    explicit NdjsonWriter(std::ostream& AStream) : FStream(AStream) {}
    // EMVError for an object that is no resource.
    void Write(const TMVFHIRObject& AResource);
    std::int64_t Count() const { return FCount; }

private:
    std::ostream& FStream;
    std::int64_t FCount = 0;
};

}  // namespace mv
