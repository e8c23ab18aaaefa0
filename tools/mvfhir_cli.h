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
    bool fhirVersionGiven = false;  // else a server's commands take the server's release
    std::string server;           // --server, else MVFHIR_SERVER
    bool xml = false;
    bool formatParam = true;
    std::vector<std::string> headers;  // "Name: value"
    std::string bearerTokenFile;
    std::string cacert;           // --cacert, a CA bundle file
    std::string ifMatch;          // a version
    std::string ifNoneExist;      // a query: name=value&...
    bool pretty = false;
    bool verbose = false;
    bool all = false;
    bool ndjson = false;
    std::string to;               // convert: json, xml or ndjson
    std::string from;             // convert: json, xml or ndjson (else from the content, or a .ndjson name)
    std::string types;            // export --type T1,T2
    std::string since;            // export --since INSTANT
    bool patient = false;         // export --patient
    std::string group;            // export --group ID
    std::string out;              // export --out DIR
    std::string pollMax;          // export --poll-max SECONDS
    std::string maxWait;          // export --max-wait SECONDS: the polls in all
    std::string maxDownloadTime;  // export --max-download-time SECONDS: one file's download
    std::string maxFileBytes;     // export --max-file-bytes N
    std::string maxTotalBytes;    // export --max-total-bytes N
    std::string maxFiles;         // export --max-files N
    std::string smartClientId;    // --smart-client-id: a SMART login first (backend services; login: app launch)
    std::string smartKey;         // --smart-key FILE: PEM or JWK Set private key
    std::string smartScope;       // --smart-scope SCOPES
    std::string smartKid;         // --smart-kid KID
    std::string alg;              // keygen --alg RS384|ES384
    bool noBrowser = false;       // login --no-browser: print the address only
    std::string parallel;         // upload --parallel K: requests in flight
    bool update = false;          // upload --update: PUT by id instead of POST
    bool strict = false;          // a read issue in a FILE or an answer is an error
    bool lenient = false;         // read issues printed and counted, not an error (exit 0)
    std::string report;           // upload --report FILE: one NDJSON line per resource
    std::string command;
    std::vector<std::string> arguments;
};

extern const char* const kUsage;

// Options may stand anywhere; "--" ends them. A missing --server is taken
// from AServerFromEnvironment (MVFHIR_SERVER).
Options ParseArguments(const std::vector<std::string>& AArguments, const char* AServerFromEnvironment);

// The CA bundle as curl finds it: --cacert, else $CURL_CA_BUNDLE, else
// $SSL_CERT_FILE; "" leaves the system's. An unreadable one raises EMVError.
std::string CABundle(const Options& AOptions);
// A warning on standard error when group or others may read the file (a
// secret's), as ssh gives for keys.
void WarnIfShared(const std::string& APath, const char* AWhat);
// A file's bytes, or standard input's for "-".
std::string ReadInput(const std::string& APath);
// The definitions of the FHIR version: AGiven (--library), else its file
// (MVFRSTU3.MVL, MVFRR4.MVL) in the working directory, else where the
// library's default lookup finds it. A file without that version's
// definitions raises EMVError.
void LoadDefinitions(const std::string& AGiven, mv::TMVFHIRVersion AVersion);
// AText (an option's value, for AName) as a whole number from 1; a usage
// error naming the option otherwise.
int PositiveNumber(const std::string& AName, const std::string& AText);
// AText on one line: every control character (line breaks, tabs) a space.
std::string OneLine(std::string_view AText);
// Compact JSON text indented two spaces a level.
std::string PrettyJSON(std::string_view AText);
// XML when the first character past blanks and byte-order marks is "<".
mv::TMVFHIRFormat DetectFormat(const std::string& AText);
mv::TMVFHIRFormat FormatNamed(const std::string& AName);
// What a read found odd, one line each on standard error.
void PrintReadIssues(const mv::TMVFHIRReadLog& ALog);
// "; the text reads clean as R4: give --fhir-version 4" when AText, read
// with issues as AVersion, reads without any as the other release; else "".
std::string OtherReleaseHint(const std::string& AText, mv::TMVFHIRFormat AFormat, mv::TMVFHIRVersion AVersion);
// "N read issues: AWhat (--lenient accepts that)".
std::string LeftOutMessage(std::size_t AIssues, const std::string& AWhat);
// A resource of that FHIR version from text in either encoding, its issues
// printed; AStrict makes the first issue an error (EMVFHIRReaderError); any
// issue is an error (EMVError) unless ALenient.
std::unique_ptr<mv::TMVFHIRObject> ResourceFromText(const std::string& AText, mv::TMVFHIRVersion AVersion,
                                                    bool AStrict, bool ALenient);
// The resource as the options ask: XML, JSON or indented JSON.
std::string ResourceText(const mv::TMVFHIRObject& AResource, const Options& AOptions);

}  // namespace mvcli
