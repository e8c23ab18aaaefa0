// Where LoadDefaultLibrary looks, and in which order.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "mvfhir/mvFHIRObject.h"

using namespace mv;

namespace {

namespace fs = std::filesystem;

constexpr int kSkipped = 77;

// Sets an environment variable for the life of the object.
class TScopedVariable {
public:
    TScopedVariable(const char* AName, const std::string& AValue) : FName(AName) {
        ::setenv(AName, AValue.c_str(), 1);
    }
    ~TScopedVariable() { ::unsetenv(FName); }
    TScopedVariable(const TScopedVariable&) = delete;
    TScopedVariable& operator=(const TScopedVariable&) = delete;

private:
    const char* FName;
};

bool WriteText(const std::string& APath, const std::string& AText) {
    std::ofstream(APath) << AText;
    return true;
}

// Gives this process a mount namespace of its own in which it may mount
// (a user namespace too when it is not root); false where neither is allowed.
bool EnterPrivateMountNamespace() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) return false;
    if (uid != 0) {
        WriteText("/proc/self/setgroups", "deny");
        WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Nothing mounted here may reach the parent's namespace.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Runs ABody in a child process that sees every folder in AHidden as an
// empty one; returns its exit status, kSkipped when folders cannot be hidden.
int RunWithFoldersHidden(const std::vector<fs::path>& AHidden, const std::function<int()>& ABody) {
    std::cout.flush();
    const pid_t child = ::fork();
    if (child == 0) {
        if (!EnterPrivateMountNamespace()) ::_exit(kSkipped);
        for (const fs::path& folder : AHidden)
            if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) ::_exit(kSkipped);
        int status = 1;
        try {
            status = ABody();
        } catch (const std::exception& e) {
            std::cerr << "child: " << e.what() << "\n";
        }
        std::cerr.flush();
        ::_exit(status);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The release's variable names the file first (the tests run beside both
// libraries); a file of the other release is refused and registers nothing.
TEST(DefaultLibrary, LoadsTheReleaseAskedForAndRefusesTheOther) {
    EXPECT_EQ(TMVFHIRLibraryHelper::LibraryFileName(fverSTU3), "MVFRSTU3.MVL");
    EXPECT_EQ(TMVFHIRLibraryHelper::LibraryFileName(fverR4), "MVFRR4.MVL");
    EXPECT_THROW(TMVFHIRLibraryHelper::LibraryFileName(fverDSTU2), EMVDefinitionsError);

    {
        const TScopedVariable named("MVFHIR_DEFINITIONS_R4", "MVFRR4.MVL");
        TMVFHIRLibraryHelper registry;
        EXPECT_EQ(registry.LoadDefaultLibrary(fverR4), "MVFRR4.MVL");
        EXPECT_NE(registry.GetType("ServiceRequest", fverR4, ""), nullptr);
        EXPECT_EQ(registry.GetType("Patient", fverSTU3, ""), nullptr);
    }

    const TScopedVariable named("MVFHIR_DEFINITIONS_R4", "MVFRSTU3.MVL");
    TMVFHIRLibraryHelper wrong;
    try {
        wrong.LoadDefaultLibrary(fverR4);
        ADD_FAILURE() << "an STU3 file loaded as the R4 library";
    } catch (const EMVDefinitionsError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "MVFHIR_DEFINITIONS_R4 names MVFRSTU3.MVL: Definitions library: the text holds no R4 definitions");
    }
    EXPECT_EQ(wrong.DefinitionList().Count(), 0);
}

TEST(DefaultLibraryPlaces, TheNamedFileFirstTheProgramsFolderNextTheEmbeddedCopyLast) {
    const TScopedVariable named("MVFHIR_DEFINITIONS", "/somewhere/MVFRSTU3.MVL");
    const std::vector<std::string> places = TMVFHIRLibraryHelper::DefaultLibraryPlaces(fverSTU3);
    ASSERT_GE(places.size(), 3u);
    EXPECT_EQ(places.front(), "/somewhere/MVFRSTU3.MVL");
    const fs::path program = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(places[1], (program.parent_path() / "MVFRSTU3.MVL").string());
    EXPECT_EQ(places.back(), "embedded:MVFRSTU3.MVL");
    EXPECT_EQ(TMVFHIRLibraryHelper::DefaultLibraryPlaces(fverR4).back(), "embedded:MVFRR4.MVL");
}

TEST(DefaultLibraryPlaces, AVariableNamingNoReadableFileIsAnErrorNotSkipped) {
    const fs::path folder = fs::temp_directory_path() / ("mvfhir-places-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const struct {
        std::string Named;
        std::string Message;
    } cases[] = {
        {(folder / "missing.MVL").string(), "MVFHIR_DEFINITIONS names " + (folder / "missing.MVL").string() +
                                                ", which is not a file"},
        {folder.string(), "MVFHIR_DEFINITIONS names " + folder.string() + ", which is not a file"},
        {(folder / "empty.MVL").string(), "MVFHIR_DEFINITIONS names " + (folder / "empty.MVL").string() +
                                              ": Definitions library: the expanded text holds no array of records"},
    };
    std::ofstream(folder / "empty.MVL").flush();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Named);
        const TScopedVariable named("MVFHIR_DEFINITIONS", c.Named);
        TMVFHIRLibraryHelper registry;
        try {
            registry.LoadDefaultLibrary(fverSTU3);
            ADD_FAILURE() << "loaded although the named file is not a library";
        } catch (const EMVDefinitionsError& e) {
            EXPECT_EQ(std::string(e.what()), c.Message);
        }
        EXPECT_EQ(registry.DefinitionList().Count(), 0);
    }
    fs::remove_all(folder);
}

// With no file in any place (their folders hidden), each release's
// definitions come from the copy embedded in the library, and the place
// returned says so.
TEST(DefaultLibraryPlaces, TheEmbeddedCopyIsLoadedWhenNoPlaceHasAFile) {
    ::unsetenv("MVFHIR_DEFINITIONS");
    ::unsetenv("MVFHIR_DEFINITIONS_R4");
    std::vector<fs::path> hidden;
    for (const TMVFHIRVersion version : {fverSTU3, fverR4})
        for (const std::string& place : TMVFHIRLibraryHelper::DefaultLibraryPlaces(version)) {
            const fs::path folder = fs::path(place).parent_path();
            if (!folder.empty() && fs::is_directory(folder) &&
                std::find(hidden.begin(), hidden.end(), folder) == hidden.end())
                hidden.push_back(folder);
        }
    ASSERT_FALSE(hidden.empty());  // at least the program's folder and the source tree's
    const int status = RunWithFoldersHidden(hidden, [] {
        TMVFHIRLibraryHelper registry;
        const std::string stu3 = registry.LoadDefaultLibrary(fverSTU3);
        const std::string r4 = registry.LoadDefaultLibrary(fverR4);
        const bool loaded = registry.GetType("Patient", fverSTU3, "") && registry.GetType("ServiceRequest", fverR4, "");
        if (stu3 == "embedded:MVFRSTU3.MVL" && r4 == "embedded:MVFRR4.MVL" && loaded) return 0;
        std::cerr << "child: loaded " << stu3 << " and " << r4 << (loaded ? "" : ", without their types") << "\n";
        return 1;
    });
    if (status == kSkipped) GTEST_SKIP() << "this machine does not let a test hide folders (mount namespaces)";
    EXPECT_EQ(status, 0);
}

}  // namespace
