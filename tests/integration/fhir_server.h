// The base URL of the local HAPI test server that the test run started.
#pragma once

#include <fstream>
#include <string>

namespace mvtest {

inline std::string ServerURL() {
    std::ifstream file(std::string(MV_SERVER_STATE_DIR) + "/url");
    std::string url;
    std::getline(file, url);
    return url;
}

}  // namespace mvtest
