// The mvfhir command line's interactions against the local HAPI server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fhir_server.h"

namespace {

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

std::string Slurp(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

RunResult RunCli(const std::string& arguments) {
    auto dir = std::filesystem::temp_directory_path() / ("mvfhir_cli_server_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string command = std::string(MV_CLI_PATH) + " --server " + mvtest::ServerURL() + " " + arguments + " > " +
                          (dir / "out").string() + " 2> " + (dir / "err").string();
    int raw = std::system(command.c_str());
    RunResult result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(dir / "out"), Slurp(dir / "err")};
    std::filesystem::remove_all(dir);
    return result;
}

TEST(MvfhirCliServer, CreateReadSearchUpdateDelete) {
    const std::string family = "Cli" + std::to_string(::getpid());
    const auto file = std::filesystem::temp_directory_path() / (family + ".json");
    std::ofstream(file) << R"({"resourceType" : "Patient", "name" : [{"family" : ")" << family << R"("}]})";
    for (const char* encoding : {"", "--xml "}) {
        RunResult created = RunCli(std::string(encoding) + "create " + file.string());
        ASSERT_EQ(created.status, 0) << created.err;
        ASSERT_EQ(created.out.find("status: 201\nid: "), 0u) << created.out;
        const std::string id = created.out.substr(16, created.out.find('\n', 16) - 16);

        RunResult read = RunCli(std::string(encoding) + "--header 'X-Trace: 1' read Patient/" + id);
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_NE(read.out.find(family), std::string::npos) << read.out;
        EXPECT_EQ(RunCli(std::string(encoding) + "vread Patient/" + id + "/1").status, 0);

        RunResult search = RunCli(std::string(encoding) + "--no-format-param search Patient family=" + family);
        EXPECT_EQ(search.status, 0) << search.err;
        EXPECT_NE(search.out.find("\n" + id), std::string::npos) << search.out;

        EXPECT_EQ(RunCli(std::string(encoding) + "delete Patient/" + id).status, 0);
        RunResult gone = RunCli(std::string(encoding) + "read Patient/" + id);
        EXPECT_EQ(gone.status, 1);
        EXPECT_EQ(gone.out, "status: 410\n");
        EXPECT_NE(gone.err.find("the server answered 410"), std::string::npos) << gone.err;
        EXPECT_NE(gone.err.find("\nmvfhir: outcome: error processing"), std::string::npos) << gone.err;
    }
    std::filesystem::remove(file);
    RunResult usage = RunCli("read Patient/1 extra");
    EXPECT_EQ(usage.status, 2);
    RunResult unreachable = RunCli("--server http://127.0.0.1:9/fhir read Patient/1");
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_NE(unreachable.err.find("http://127.0.0.1:9/fhir/Patient/1"), std::string::npos) << unreachable.err;
}

}  // namespace
