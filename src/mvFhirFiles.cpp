// Resources in and out of text and files.
#include "mvfhir/mvFhirFiles.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

namespace mv {

void UseRelease(TMVFHIRVersion ARelease) {
    if (!TMVFHIRLibraryHelper::HasLibrary(ARelease))
        throw EMVError("FHIR " + FHIRVersionName(ARelease) + " has no definitions; use STU3 or R4");
    // Two clients made at once on two threads load the library once.
    static std::mutex loading;
    // The lock covers the test as well as the load; otherwise two threads could both find the type
    // absent and both load.
    std::lock_guard<std::mutex> lock(loading);
    // The presence of the Bundle type serves as the sign that a release is loaded, so repeated
    // calls do not load again.
    if (!GlobalFHIRLibrary()->GetType("Bundle", ARelease, "")) GlobalFHIRLibrary()->LoadDefaultLibrary(ARelease);
}

void UseEveryRelease() {
    std::string failures;
    int loaded = 0;
    // The try sits inside the loop, so a failure with one release does not keep the other from
    // loading.
    for (TMVFHIRVersion release : {fverSTU3, fverR4}) try {
            UseRelease(release);
            ++loaded;
        } catch (const EMVError& error) {
            failures += std::string(failures.empty() ? "" : "; ") + error.what();
        }
    // One loaded release is enough; the collected failures are reported only when none could be
    // loaded.
    if (loaded == 0) throw EMVError("no FHIR definitions could be loaded: " + failures);
}

TMVFHIRFormat DetectFormat(std::string_view AText) {
    if (AText.starts_with("\xEF\xBB\xBF")) AText.remove_prefix(3);
    const std::size_t first = AText.find_first_not_of(" \t\r\n");
    // Only a leading '<' means XML. Everything else, including empty or blank text, counts as JSON
    // and is left to that parser to reject.
    return first != std::string_view::npos && AText[first] == '<' ? ffmtXML : ffmtJSON;
}

std::unique_ptr<TMVFHIRObject> ParseResource(std::string_view AText, TMVFHIRVersion ARelease) {
    // The definitions must be loaded before the library can create a resource of this release.
    UseRelease(ARelease);
    return GlobalFHIRLibrary()->CreateResource("", ARelease, "", AText, DetectFormat(AText));
}

std::unique_ptr<TMVFHIRObject> ReadResourceFile(const std::string& APath, TMVFHIRVersion ARelease) {
    std::ifstream file(APath, std::ios::binary);
    std::ostringstream text;
    // An empty file is refused here too, because inserting no characters sets the output stream's
    // fail bit.
    if (!file || !(text << file.rdbuf())) throw EMVError("cannot read the file " + APath);
    return ParseResource(text.str(), ARelease);
}

// Takes ownership and gives it back on success; on a mismatch or null it throws, and the resource
// is destroyed.
std::unique_ptr<TMVFHIRObject> CheckedAs(std::unique_ptr<TMVFHIRObject> AResource, const std::string& AType) {
    if (!AResource || AResource->TypeName() != AType)
        throw EMVError("expected a " + AType + ", found " + (AResource ? "a " + AResource->TypeName() : "nothing"));
    return AResource;
}

std::string ResourceText(const TMVFHIRObject& AResource, TMVFHIRFormat AFormat) {
    return AFormat == ffmtXML ? AResource.AsXML() : AResource.AsJSON();
}

void WriteResourceFile(const TMVFHIRObject& AResource, const std::string& APath) {
    std::string lower = APath;
    // Only the copy is lowered, to make "Patient.XML" count as XML; the file is opened under APath
    // as given. The unsigned char parameter matters because tolower is undefined for negative
    // values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    WriteResourceFile(AResource, APath, lower.ends_with(".xml") ? ffmtXML : ffmtJSON);
}

void WriteResourceFile(const TMVFHIRObject& AResource, const std::string& APath, TMVFHIRFormat AFormat) {
    // The text is made before the file is opened, since opening truncates it: if serialising
    // throws, an existing file keeps its content.
    const std::string text = ResourceText(AResource, AFormat);
    std::ofstream file(APath, std::ios::binary | std::ios::trunc);
    // The explicit flush brings out errors in buffered data, which the destructor would otherwise
    // swallow.
    if (!file || !file.write(text.data(), static_cast<std::streamsize>(text.size())) || !file.flush())
        throw EMVError("cannot write the file " + APath);
}

}  // namespace mv
