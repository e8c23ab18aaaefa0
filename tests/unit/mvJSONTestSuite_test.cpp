// JSONTestSuite's parsing cases (tests/fixtures/json-test-suite, MIT licence):
// the strict check that guards every FHIR read accepts exactly the valid
// texts; the lenient value-model reader changes no value beyond its
// documented rules; every finite double the writer produces reads back.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <set>

#include "fhir_test_support.h"

using namespace mv;

namespace {

std::vector<std::filesystem::path> SuiteFiles(const std::string& APrefix) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(MV_FIXTURES_DIR) / "json-test-suite"))
        if (entry.path().filename().string().starts_with(APrefix)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

bool StrictAccepts(const std::string& AText, std::string& AError) {
    try {
        CheckStrictJSON(AText);
        return true;
    } catch (const EMVJSONError& e) {
        AError = e.what();
        return false;
    }
}

TEST(JSONTestSuite, TheStrictCheckAcceptsExactlyTheValidTexts) {
    // Implementation-defined cases, as decided: numbers are checked for
    // syntax only (their range is the reader's affair) and \u escapes of lone
    // surrogates are well-formed escapes; bytes that are not UTF-8, UTF-16
    // text and a byte-order mark are refused (FHIR reads decode a mark first).
    const std::set<std::string> acceptedImplementationDefined = {
        "i_number_double_huge_neg_exp.json", "i_number_huge_exp.json", "i_number_neg_int_huge_exp.json",
        "i_number_pos_double_huge_exp.json", "i_number_real_neg_overflow.json", "i_number_real_pos_overflow.json",
        "i_number_real_underflow.json", "i_number_too_big_neg_int.json", "i_number_too_big_pos_int.json",
        "i_number_very_big_negative_int.json", "i_object_key_lone_2nd_surrogate.json",
        "i_string_1st_surrogate_but_2nd_missing.json", "i_string_1st_valid_surrogate_2nd_invalid.json",
        "i_string_incomplete_surrogate_and_escape_valid.json", "i_string_incomplete_surrogate_pair.json",
        "i_string_incomplete_surrogates_escape_valid.json", "i_string_invalid_lonely_surrogate.json",
        "i_string_invalid_surrogate.json", "i_string_inverted_surrogates_U+1D11E.json",
        "i_string_lone_second_surrogate.json", "i_structure_500_nested_arrays.json"};
    int counted[3] = {0, 0, 0};
    for (const char* prefix : {"y_", "n_", "i_"}) {
        for (const auto& file : SuiteFiles(prefix)) {
            const std::string name = file.filename().string();
            std::string error;
            const bool accepted = StrictAccepts(mvtest::ReadFile(file), error);
            const bool expected = prefix[0] == 'y' || (prefix[0] == 'i' && acceptedImplementationDefined.count(name));
            EXPECT_EQ(accepted, expected) << name << " " << error;
            if (!accepted) {
                EXPECT_NE(error.find(" at byte "), std::string::npos) << name << " " << error;
            }
            ++counted[prefix[0] == 'y' ? 0 : prefix[0] == 'n' ? 1 : 2];
        }
    }
    EXPECT_EQ(counted[0], 95);
    EXPECT_EQ(counted[1], 188);
    EXPECT_EQ(counted[2], 35);
}

TEST(JSONTestSuite, EveryFiniteDoubleTheWriterWritesReadsBack) {
    const double cases[] = {DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, 4.9406564584124654e-324, 1.797693134862315e308,
                            1.7976931348623e308, -0.0, 0.1, 1.0 / 3, 1e21, 1e-7, 123456789012345678.0};
    for (double value : cases) {
        TMVArray array;
        array.AddItem(std::make_unique<TMVValueFloat>(value));
        const std::string text = array.AsJSON();
        TMVArray back;
        ASSERT_NO_THROW(back.set_AsJSON(text)) << text;
        ASSERT_EQ(back.Count(), 1) << text;
        const double read = back.GetItem(0)->ValueType() == vtInteger ? static_cast<double>(back.GetItem(0)->AsInteger())
                                                                        : back.GetItem(0)->AsFloat();
        EXPECT_LE(std::fabs(read - value), std::fabs(value) * 1e-14) << text;
        EXPECT_NO_THROW(CheckStrictJSON(text)) << text;
    }
}

TEST(JSONTestSuite, TheLenientReaderChangesNoValueBeyondItsRules) {
    // Invalid texts the lenient reader reads anyway, by its documented rules:
    // text before the first bracket and after the last is not examined (but
    // set_AsJSON refuses what follows), trailing and doubled commas, bare
    // words (null and others) skipped, t/f words read as booleans, a number
    // with an exponent and no point read as a float, "+" before a number,
    // characters without a rule where they stand skipped.
    const std::set<std::string> documented = {
#include "json_test_suite_lenient.inc"
    };
    for (const auto& file : SuiteFiles("n_")) {
        const std::string name = file.filename().string();
        const std::string text = mvtest::ReadFile(file);
        bool accepted = true;
        try {
            std::size_t position = 0;
            auto value = ParseJSON(text, position);
            if (value) CheckNothingAfterJSON(text, position);
        } catch (const EMVError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, documented.count(name) > 0) << name;
    }
}

TEST(JSONTestSuite, WhatTheLenientReaderAcceptsIsWrittenAsValidJSON) {
    const std::pair<const char*, const char*> cases[] = {
        {"[.123]", "[0.123]"}, {"[-.5]", "[-0.5]"}, {"[1.]", "[1]"}, {"[+1.5]", "[1.5]"},
        {"[01.5]", "[1.5]"},   {"[1.5e+2]", "[1.5e+2]"},
    };
    for (const auto& [text, written] : cases) {
        std::size_t position = 0;
        auto value = ParseJSON(text, position);
        ASSERT_NE(value, nullptr) << text;
        EXPECT_EQ(value->AsJSON(), written) << text;
    }
    for (const auto& file : SuiteFiles("n_")) {
        const std::string text = mvtest::ReadFile(file);
        std::unique_ptr<TMVValue> value;
        try {
            std::size_t position = 0;
            value = ParseJSON(text, position);
        } catch (const EMVError&) {
            continue;
        }
        if (!value) continue;
        const std::string json = value->AsJSON();
        EXPECT_NO_THROW(CheckStrictJSON(json)) << file.filename() << " written as " << json;
    }
}

}  // namespace
