// Where LoadDefaultLibrary finds a release's definitions library: files in a
// fixed order, then the copy embedded in the library.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "mvfhir/mvFHIRObject.h"

namespace mv {

namespace detail {
#ifdef MV_EMBEDDED_STU3
extern const char kEmbeddedSTU3Definitions[];
extern const std::size_t kEmbeddedSTU3DefinitionsSize;
#endif
#ifdef MV_EMBEDDED_R4
extern const char kEmbeddedR4Definitions[];
extern const std::size_t kEmbeddedR4DefinitionsSize;
#endif
}  // namespace detail

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEmbeddedPrefix = "embedded:";

// The environment variable that names a release's library file.
const char* LibraryVariable(TMVFHIRVersion AVersion) {
    return AVersion == fverR4 ? "MVFHIR_DEFINITIONS_R4" : "MVFHIR_DEFINITIONS";
}

// The packed library of a release compiled into this library; empty when
// the release was not built.
std::string_view EmbeddedDefinitions(TMVFHIRVersion AVersion) {
#ifdef MV_EMBEDDED_STU3
    if (AVersion == fverSTU3) return {detail::kEmbeddedSTU3Definitions, detail::kEmbeddedSTU3DefinitionsSize};
#endif
#ifdef MV_EMBEDDED_R4
    if (AVersion == fverR4) return {detail::kEmbeddedR4Definitions, detail::kEmbeddedR4DefinitionsSize};
#endif
    (void)AVersion;
    return {};
}

// An address inside this library's code, to ask the loader where it came from.
const char kModuleAnchor = 0;

// The running program's folder; empty when unknown.
fs::path ProgramFolder() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : program.parent_path();
}

// The install's definitions folder, found from where this code was loaded:
// a shared libmvfhir lies in the install's lib folder; a static one is part
// of a program, which an install keeps in its bin folder. Empty when unknown.
fs::path InstalledDefinitionsFolder() {
    Dl_info info{};
    link_map* module = nullptr;
    if (dladdr1(&kModuleAnchor, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) && module &&
        module->l_name && *module->l_name) {
        std::error_code error;
        const fs::path library = fs::weakly_canonical(module->l_name, error);
        if (error || !library.is_absolute()) return {};
        return (library.parent_path() / MV_LIBDIR_TO_DEFINITIONS).lexically_normal();
    }
    const fs::path program = ProgramFolder();
    return program.empty() ? fs::path() : (program / MV_BINDIR_TO_DEFINITIONS).lexically_normal();
}

void AddPlace(std::vector<std::string>& APlaces, const fs::path& AFolder, const std::string& AFile) {
    if (AFolder.empty()) return;
    const std::string place = (AFolder / AFile).lexically_normal().string();
    if (std::find(APlaces.begin(), APlaces.end(), place) == APlaces.end()) APlaces.push_back(place);
}

bool IsEmbeddedPlace(const std::string& APlace) { return APlace.starts_with(kEmbeddedPrefix); }

}  // namespace

std::string TMVFHIRLibraryHelper::LibraryFileName(TMVFHIRVersion AVersion) {
    if (!HasLibrary(AVersion))
        throw EMVDefinitionsError("there is no definitions library for FHIR " + FHIRVersionName(AVersion));
    return "MVFR" + FHIRVersionName(AVersion) + ".MVL";
}

std::vector<std::string> TMVFHIRLibraryHelper::DefaultLibraryPlaces(TMVFHIRVersion AVersion) {
    const std::string file = LibraryFileName(AVersion);
    std::vector<std::string> places;
    if (const char* named = std::getenv(LibraryVariable(AVersion)); named && *named) places.emplace_back(named);
    AddPlace(places, ProgramFolder(), file);
    AddPlace(places, InstalledDefinitionsFolder(), file);
    AddPlace(places, MV_BUILD_DEFINITIONS_DIR, file);
    if (!EmbeddedDefinitions(AVersion).empty()) places.push_back(std::string(kEmbeddedPrefix) + file);
    return places;
}

std::string TMVFHIRLibraryHelper::LoadDefaultLibrary(TMVFHIRVersion AVersion) {
    const char* variable = LibraryVariable(AVersion);
    const char* named = std::getenv(variable);
    // The file the variable names is the first place, and it must be there.
    bool isNamedPlace = named && *named;
    std::string looked;
    for (const std::string& place : DefaultLibraryPlaces(AVersion)) {
        const std::string origin = isNamedPlace ? std::string(variable) + " names " + place : place;
        try {
            if (IsEmbeddedPlace(place)) {
                std::istringstream embedded{std::string(EmbeddedDefinitions(AVersion))};
                LoadDefinitions(embedded, AVersion);
                return place;
            }
            // A place that cannot be looked at (a folder the user may not
            // enter) is as good as empty.
            std::error_code unreadable;
            if (fs::is_regular_file(place, unreadable)) {
                std::ifstream file(place, std::ios::binary);
                if (!file) throw EMVDefinitionsError("the file cannot be opened");
                LoadDefinitions(file, AVersion);
                return place;
            }
        } catch (const EMVDefinitionsError& e) {
            throw EMVDefinitionsError(origin + ": " + e.what());
        }
        if (isNamedPlace) throw EMVDefinitionsError(origin + ", which is not a file");
        isNamedPlace = false;
        looked += "\n  " + place;
    }
    throw EMVDefinitionsError("the definitions library " + LibraryFileName(AVersion) +
                              " was not found; looked at (set " + variable + " to name the file):" + looked);
}

}  // namespace mv
