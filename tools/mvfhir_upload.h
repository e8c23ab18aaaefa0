// The command line's upload: the resources of files sent a number at a time
// (FhirAsyncClient). Single-threaded caller; the requests run on the
// client's workers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mvfhir/mvFhirRestClient.h"

namespace mvcli {

struct UploadSettings {
    std::string server;
    mv::FhirClientOptions client;  // the release, credentials, CA bundle and format
    // For each worker's client: what the options do not hold (headers, the
    // lower client's settings).
    std::function<void(mv::FhirClient&)> configure;
    int parallel = 8;
    bool update = false;  // PUT by id instead of POST
    bool strict = false;  // a read issue in a file fails its resource
};

// Creates (or updates) every resource of APaths: NDJSON files (.ndjson),
// Bundles (each entry's resource), single resources, and folders of such
// files (.json, .xml, .ndjson; sorted by name). Progress and each failure go
// to standard error; returns how many resources failed.
int Upload(const UploadSettings& ASettings, const std::vector<std::string>& APaths);

}  // namespace mvcli
