// The base URL of the local HAPI test server that the test run started, and
// the STU3 definitions the integration tests read with.
#pragma once

#include <fstream>
#include <string>

#include "mvfhir/mvFHIRObject.h"

namespace mvtest {

// Loads the STU3 definitions into the global registry unless they are there.
inline void LoadSTU3Definitions() {
    if (!mv::GlobalFHIRLibrary()->GetType("Patient", mv::fverSTU3, ""))
        mv::GlobalFHIRLibrary()->LoadFromFile("MVFRSTU3.MVL");
}

inline std::string ServerURL() {
    std::ifstream file(std::string(MV_SERVER_STATE_DIR) + "/url");
    std::string url;
    std::getline(file, url);
    return url;
}

}  // namespace mvtest
