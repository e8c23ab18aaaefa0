#include "mvfhir/mvNameIndex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mv;

namespace {

// Names of every length the key treats apart (none, under four, under
// eight, up to sixteen, longer), names that differ in one byte only, names
// of more than sixteen bytes that share their first and last eight bytes and
// their length (the key cannot tell them apart: their text is compared), and
// enough of them to make the index grow several times.
std::vector<std::string> Names() {
    std::vector<std::string> names = {"",
                                      "a",
                                      "ab",
                                      "abc",
                                      "aXc",
                                      "abcd",
                                      "value",
                                      "valueString",
                                      "valueCoding",
                                      "identifier",
                                      "extension",
                                      "abcdefgh",
                                      "abcdefghijkl",
                                      "abcdeXghijkl",
                                      "abcdefghijklmnop",
                                      "abcdefghijkXmnop",
                                      "abcdefghXijklmnop",
                                      "abcdefghYijklmnop"};
    for (int i = 0; i < 200; ++i) names.push_back("member" + std::to_string(i));
    return names;
}

}  // namespace

TEST(TMVNameIndex, FindsEveryNameAddedAndNoOther) {
    TMVNameIndex<int> index;
    const std::vector<std::string> names = Names();
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(index.Add(names[i], static_cast<int>(i)));
    EXPECT_EQ(index.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const int* found = index.Find(names[i]);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, static_cast<int>(i));
    }
    for (const char* absent : {"abcdefghZijklmnop", "abcdefghijkYmnop", "abcdeYghijkl", "member200", "Value", "valu",
                               "abcde", "aYc", "b"})
        EXPECT_EQ(index.Find(absent), nullptr) << absent;
}

TEST(TMVNameIndex, TheFirstValueGivenForANameStays) {
    TMVNameIndex<int> index;
    EXPECT_EQ(index.Find("value"), nullptr);  // empty index
    EXPECT_TRUE(index.Add("value", 1));
    EXPECT_FALSE(index.Add("value", 2));
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(*index.Find("value"), 1);
}
