// The command line's upload: the resources of files sent a number at a time
// (FhirAsyncClient), each after the resources it refers to, so that every
// reference names the resource it named in the files. Single-threaded
// caller; the requests run on the client's workers.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "mvfhir/mvFhirRestClient.h"

namespace mvcli {

// What the server's CapabilityStatement allows an upload.
struct UploadCapabilities {
    // The types whose update may create a resource at the id the client
    // gives (rest.resource.updateCreate).
    std::set<std::string> updateCreate;
    bool transaction = false;  // rest.interaction "transaction"
};

// The server's CapabilityStatement (either release) as upload reads it.
UploadCapabilities UploadCapabilitiesOf(const mv::TMVFHIRObject& ACapabilityStatement);

struct UploadSettings {
    std::string server;
    mv::FhirClientOptions client;  // the release, credentials, CA bundle and format
    // For each worker's client: what the options do not hold (headers, the
    // lower client's settings).
    std::function<void(mv::FhirClient&)> configure;
    int parallel = 8;
    bool update = false;   // keep every id (PUT by id), whatever the CapabilityStatement says
    bool strict = false;   // a read issue in a file fails its resource (the read stops at it)
    bool lenient = false;  // a resource with read issues is sent as read (the issues printed)
    std::string report;    // a file for one NDJSON line per resource: what became of it
    UploadCapabilities capabilities;
};

// Creates (or updates) every resource of APaths: NDJSON files (.ndjson),
// Bundles (each entry's resource), single resources, and folders of such
// files (.json, .xml, .ndjson; sorted by name).
//
// All files are read first. A resource with an id keeps it (PUT by id) when
// the server creates resources at ids clients give (or --update says so);
// any other is created (POST) and every reference to it in the files (by
// Type/id or by its Bundle entry's fullUrl) is rewritten to its new id.
// Resources are sent after those they refer to; resources that refer to
// each other in a cycle go in one transaction, their references as the
// entries' urn:uuid fullUrls. When that cannot be done (no transaction on
// the server, one id given twice) nothing is sent and EMVError says why. A
// resource that refers to one that failed fails too.
//
// Progress and each failure go to standard error; returns how many
// resources failed.
int Upload(const UploadSettings& ASettings, const std::vector<std::string>& APaths);

}  // namespace mvcli
