// The base URLs of the local test server that the test run started (STU3 and
// R4 endpoints), and the definitions the integration tests read with. The
// server's state folder is MV_TEST_SERVER_STATE when set (CTest sets it: the
// same tests run against each server), else the small server's.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "mvfhir/mvFHIRObject.h"

namespace mvtest {

// Loads the STU3 definitions into the global registry unless they are there.
inline void LoadSTU3Definitions() {
    if (!mv::GlobalFHIRLibrary()->GetType("Patient", mv::fverSTU3, ""))
        mv::GlobalFHIRLibrary()->LoadFromFile("MVFRSTU3.MVL");
}

// Loads the R4 definitions into the global registry unless they are there.
inline void LoadR4Definitions() {
    if (!mv::GlobalFHIRLibrary()->GetType("Patient", mv::fverR4, ""))
        mv::GlobalFHIRLibrary()->LoadFromFile("MVFRR4.MVL");
}

// The line the server script wrote to a state file ("url": the STU3 base,
// "r4url": the R4 base).
inline std::string ServerState(const std::string& AName) {
    const char* folder = std::getenv("MV_TEST_SERVER_STATE");
    std::ifstream file(std::string(folder && *folder ? folder : MV_SERVER_STATE_DIR) + "/" + AName);
    std::string url;
    std::getline(file, url);
    return url;
}

inline std::string ServerURL() { return ServerState("url"); }
inline std::string R4ServerURL() { return ServerState("r4url"); }

// A stale If-Match: FHIR answers 412 Precondition Failed, HAPI's JPA server
// 409 Conflict; both are the version conflict.
inline bool IsVersionConflict(int AStatus) { return AStatus == 412 || AStatus == 409; }

}  // namespace mvtest
