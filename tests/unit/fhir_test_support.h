// Helpers shared by the FHIR reader and writer tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mvfhir/mvFHIRObject.h"

namespace mvtest {

inline std::string ReadFile(const std::filesystem::path& APath) {
    std::ifstream file(APath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::filesystem::path ExamplesDir(const char* AFormat) {
    return std::filesystem::path(MV_FIXTURES_DIR) / "stu3-examples" / AFormat;
}

// The example files of one format, sorted by name.
inline std::vector<std::filesystem::path> ExampleFiles(const char* AFormat) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(ExamplesDir(AFormat)))
        if (entry.path().extension() == std::string(".") + AFormat) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

inline std::unique_ptr<mv::TMVFHIRObject> FromJSON(std::string_view AText, const std::string& AName = "") {
    return mv::GlobalFHIRLibrary()->CreateResource(AName, mv::fverSTU3, "", AText, mv::ffmtJSON);
}

inline std::unique_ptr<mv::TMVFHIRObject> FromXML(std::string_view AText, const std::string& AName = "") {
    return mv::GlobalFHIRLibrary()->CreateResource(AName, mv::fverSTU3, "", AText, mv::ffmtXML);
}

// A JSON text as a plain value tree.
inline std::unique_ptr<mv::TMVValue> Parse(std::string_view AText) {
    std::size_t position = 0;
    return mv::ParseJSON(AText, position);
}

// The STU3 definitions, loaded once for a test suite.
class STU3Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!mv::GlobalFHIRLibrary()->GetType("Patient", mv::fverSTU3, ""))
            mv::GlobalFHIRLibrary()->LoadFromFile("MVFRSTU3.MVL");
    }
};

// Compares two JSON trees as data: member order does not count, numbers
// compare by their text (decimals keep theirs), "_name" members of primitive
// extensions count like any other. Returns the path of the first difference,
// or "".
std::string JSONDifference(const mv::TMVValue* A, const mv::TMVValue* B, const std::string& APath = "");

}  // namespace mvtest

namespace mvtest {

// Compares two XML elements as data: attribute order, comments and
// whitespace do not count, except comments and processing instructions inside
// XHTML. Returns the path of
// the first difference, or "".
std::string XMLDifference(pugi::xml_node A, pugi::xml_node B, const std::string& APath = "", bool AInXHTML = false);

// An XHTML text in one canonical form (parsed and printed again), so that
// "&quot;" and '"' compare equal.
std::string CanonicalXHTML(const std::string& AText);

// The schema of FHIR XML of a release, when its package is in the cache
// (scripts/fetch-fhir-package.sh [stu3|r4]); empty otherwise.
std::filesystem::path FHIRSchema(mv::TMVFHIRVersion AVersion = mv::fverSTU3);

}  // namespace mvtest
