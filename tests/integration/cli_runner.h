// Runs the mvfhir command line against a server and gathers its exit status
// and output, for the command line's integration tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mvtest {

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

inline std::string Slurp(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The command line against the server at ABase, AEnvironment ("NAME=value ...") before it.
inline RunResult RunCliOn(const std::string& ABase, const std::string& arguments, const std::string& AEnvironment = "") {
    auto dir = std::filesystem::temp_directory_path() / ("mvfhir_cli_server_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string command = AEnvironment + " " + MV_CLI_PATH + " --server " + ABase + " " + arguments +
                          " < /dev/null > " + (dir / "out").string() + " 2> " + (dir / "err").string();
    int raw = std::system(command.c_str());
    RunResult result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(dir / "out"), Slurp(dir / "err")};
    std::filesystem::remove_all(dir);
    return result;
}

inline std::filesystem::path WriteFile(const std::string& name, const std::string& text) {
    const auto file = std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()));
    std::ofstream(file) << text;
    return file;
}

}  // namespace mvtest
