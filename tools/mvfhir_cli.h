// The command line's options and the text helpers its commands share.
// Single-threaded program: nothing here is shared between threads.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mvfhir/mvFHIRObject.h"

namespace mvcli {

// A mistake in the command line: exit status 2 with the usage.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    bool help = false;
    bool version = false;
    std::string library;
    mv::TMVFHIRVersion fhirVersion = mv::fverSTU3;  // --fhir-version 3|4
    std::string server;           // --server, else MVFHIR_SERVER
    bool xml = false;
    bool formatParam = true;
    std::vector<std::string> headers;  // "Name: value"
    std::string bearerTokenFile;
    std::string ifMatch;          // a version
    std::string ifNoneExist;      // a query: name=value&...
    bool pretty = false;
    bool verbose = false;
    bool all = false;
    bool ndjson = false;
    std::string to;               // convert
    std::string from;             // convert
    bool strict = false;          // convert
    std::string command;
    std::vector<std::string> arguments;
};

extern const char* const kUsage;

// Options may stand anywhere; "--" ends them. A missing --server is taken
// from AServerFromEnvironment (MVFHIR_SERVER).
Options ParseArguments(const std::vector<std::string>& AArguments, const char* AServerFromEnvironment);

// A file's bytes, or standard input's for "-".
std::string ReadInput(const std::string& APath);
// Compact JSON text indented two spaces a level.
std::string PrettyJSON(std::string_view AText);
// XML when the first character past blanks and byte-order marks is "<".
mv::TMVFHIRFormat DetectFormat(const std::string& AText);
mv::TMVFHIRFormat FormatNamed(const std::string& AName);
// What a read found odd, one line each on standard error.
void PrintReadIssues(const mv::TMVFHIRReadLog& ALog);
// A resource of that FHIR version from a file (or "-") in either encoding,
// its issues printed.
std::unique_ptr<mv::TMVFHIRObject> ResourceFromFile(const std::string& APath, mv::TMVFHIRVersion AVersion);
// The resource as the options ask: XML, JSON or indented JSON.
std::string ResourceText(const mv::TMVFHIRObject& AResource, const Options& AOptions);

}  // namespace mvcli
