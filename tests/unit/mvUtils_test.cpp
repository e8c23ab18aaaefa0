/*
 * Checks the helpers below the JSON and XML code: number formatting and parsing that ignore the
 * process locale, the CRC-32C checksum, decoding of byte streams to UTF-8, text splitting, and
 * reading of pugixml documents. Most tests run a table of inputs against exact results, since
 * callers depend on the precise text. Failing input is checked through the exception message. One
 * test changes the process-wide locale and must put it back before it ends.
 */
#include "mvfhir/mvUtils.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

using namespace mv;

namespace {

// A number with its text for the two padding arguments, 0 and 3, which set the least number of
// exponent digits.
struct FloatCase {
    double value;
    const char* noPadding;
    const char* threeDigits;
};

TEST(FormatGeneralFloat, GivesTheGeneralForms) {
    // Up to fifteen significant digits are written. 123456789012345 still fits and stays plain,
    // while one digit more gives 1.23456789012346E15, rounded in the last place. On the small side
    // 0.0001 stays plain and 0.00001 switches to an exponent. Padding to three digits turns 1E-5
    // into 1E-005 and leaves plain forms alone.
    const FloatCase cases[] = {
        {2.5, "2.5", "2.5"},
        {3.0, "3", "3"},
        {-0.25, "-0.25", "-0.25"},
        {100, "100", "100"},
        {0, "0", "0"},
        {1e20, "1E20", "1E020"},
        {0.0001, "0.0001", "0.0001"},
        {0.00001, "1E-5", "1E-005"},
        {1234567890123456.0, "1.23456789012346E15", "1.23456789012346E015"},
        {123456789012345.0, "123456789012345", "123456789012345"},
        {0.1, "0.1", "0.1"},
        {1.0 / 3.0, "0.333333333333333", "0.333333333333333"},
        {-1.5e-10, "-1.5E-10", "-1.5E-010"},
        {6.02214076e23, "6.02214076E23", "6.02214076E023"},
        {std::numeric_limits<double>::quiet_NaN(), "NAN", "NAN"},
        {std::numeric_limits<double>::infinity(), "INF", "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF", "-INF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatGeneralFloat(c.value, 0), c.noPadding) << c.noPadding;
        EXPECT_EQ(FormatGeneralFloat(c.value, 3), c.threeDigits) << c.threeDigits;
    }
}

TEST(FormatInteger, WritesFull64BitRange) {
    EXPECT_EQ(FormatInteger(0), "0");
    EXPECT_EQ(FormatInteger(-42), "-42");
    // The smallest value has no positive counterpart in 64 bits, so a formatter that simply flips
    // the sign would overflow here.
    EXPECT_EQ(FormatInteger(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(FormatInteger(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
}

TEST(ParseInvariantFloat, ReadsDecimalText) {
    EXPECT_DOUBLE_EQ(ParseInvariantFloat("1.5"), 1.5);
    EXPECT_DOUBLE_EQ(ParseInvariantFloat("-2.25e2"), -225);
    EXPECT_DOUBLE_EQ(ParseInvariantFloat("+3E-1"), 0.3);
    EXPECT_DOUBLE_EQ(ParseInvariantFloat("7"), 7);
    EXPECT_DOUBLE_EQ(ParseInvariantFloat(".5"), 0.5);
}

TEST(ParseInvariantFloat, RefusesWhatIsNotANumber) {
    // The whole text must be a finite decimal number. Spaces at either end, hex, inf, nan, a
    // second sign, an unfinished exponent and a value too large for a double are refused with the
    // same message.
    for (const char* text : {"1,5", "", "-", "abc", "1.5x", " 1.5", "1.5 ", "inf", "nan", "1e", "--1", "+-1", "0x10", "1e999"}) {
        try {
            ParseInvariantFloat(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("'") + text + "' is not a valid floating point value");
        }
    }
}

TEST(ParseInvariantFloat, IgnoresTheProcessLocale) {
    // A locale with a comma decimal separator, when the machine has one.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied, because later setlocale calls may overwrite the text behind the returned pointer.
    std::string saved = previous ? previous : "C";
    bool switched = false;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"}) {
        if (std::setlocale(LC_ALL, name)) {
            // A locale that can be set does not always use a comma: C.UTF-8 has a point, so the
            // separator itself is checked.
            switched = std::strcmp(std::localeconv()->decimal_point, ",") == 0;
            if (switched) break;
        }
    }
    EXPECT_DOUBLE_EQ(ParseInvariantFloat("1.5"), 1.5);
    EXPECT_THROW(ParseInvariantFloat("1,5"), EConvertError);
    EXPECT_EQ(FormatGeneralFloat(2.5, 0), "2.5");
    // Restored before the skip below, which returns from the test. Otherwise later tests would run
    // under the changed locale.
    std::setlocale(LC_ALL, saved.c_str());
    if (!switched) GTEST_SKIP() << "no comma-decimal locale installed; checked under the current one";
}

TEST(ParseInteger, ReadsTheRangeOfEachType) {
    EXPECT_EQ(ParseInt32("2147483647"), 2147483647);
    EXPECT_EQ(ParseInt32("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(ParseInt32("+12"), 12);
    EXPECT_EQ(ParseInt64("2147483648"), 2147483648LL);
    EXPECT_EQ(ParseInt64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ParseInt64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
}

TEST(ParseInteger, RefusesBadTextAndOverflow) {
    // A generic lambda, so the 32-bit and 64-bit parsers share one check. Overflow and malformed
    // text must give the same message.
    auto expectIntegerError = [](auto parse, const char* text) {
        try {
            parse(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("'") + text + "' is not a valid integer value");
        }
    };
    // 2147483648 is one past the 32-bit maximum and is refused here, although ParseInt64 accepts
    // it in the test above.
    for (const char* text : {"2147483648", "-2147483649", "", "+", "1.0", "12a", " 1", "0x1F", "+-3"})
        expectIntegerError(ParseInt32, text);
    for (const char* text : {"9223372036854775808", "-9223372036854775809", "99999999999999999999", "1e3"})
        expectIntegerError(ParseInt64, text);
}

TEST(InvariantFormatSettings, HoldsTheInvariantFields) {
    TFormatSettings s = InvariantFormatSettings();
    EXPECT_EQ(s.DecimalSeparator, '.');
    EXPECT_EQ(s.ThousandSeparator, ',');
    EXPECT_EQ(s.DateSeparator, '-');
    EXPECT_EQ(s.TimeSeparator, ':');
    EXPECT_EQ(s.ShortDateFormat, "yyyy-mm-dd");
    EXPECT_EQ(s.LongDateFormat, "yyyy-mm-dd hh:nn:ss");
    EXPECT_EQ(s.ShortTimeFormat, "hh:nn:ss");
    // Fields without an invariant value stay empty or zero, so code that formats with them must
    // not expect a default.
    EXPECT_EQ(s.LongTimeFormat, "");
    EXPECT_EQ(s.ListSeparator, '\0');
    EXPECT_EQ(s.LongMonthNames[0], "");
}

TEST(CRC32C, MatchesTheCheckValues) {
    // The published CRC-32C check value for these nine digits, which fixes polynomial, bit order
    // and final inversion at once.
    EXPECT_EQ(CRC32CText("123456789"), 0xE3069283u);
    EXPECT_EQ(CRC32CText("abc"), 0x364B3FB7u);
    EXPECT_EQ(CRC32CText(""), 0u);
    EXPECT_NE(CRC32CText("Patient"), CRC32CText("patient"));
    // A null pointer or a zero length returns the running checksum as it was, even when a length
    // of 5 comes with the null pointer.
    EXPECT_EQ(CRC32CUpdate(0x1234u, nullptr, 5), 0x1234u);
    EXPECT_EQ(CRC32CUpdate(0x1234u, "x", 0), 0x1234u);
}

TEST(CRC32C, TablesAreDerivedFromTableZero) {
    const auto& t = CRC32CTables();
    EXPECT_EQ(t[1], 0xF26B8303u);
    for (std::size_t k = 1; k < 4; ++k)
        for (std::size_t i = 0; i < 256; ++i) {
            // Each later table carries the entry of the one before it through one more zero byte.
            // That relation is what allows several input bytes to be looked up in one step.
            std::uint32_t previous = t[(k - 1) * 256 + i];
            ASSERT_EQ(t[k * 256 + i], t[previous & 0xFF] ^ (previous >> 8));
        }
}

TEST(CRC32C, SameResultForAnyAlignmentAndChaining) {
    // 1037 is not a multiple of 4 or 8, so bytes are left over after whole words have been
    // processed.
    std::vector<unsigned char> data(1037);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
    const std::uint32_t whole = CRC32CUpdate(0, data.data(), data.size());
    // Eight spare bytes leave room for the largest offset, 7. The same data then starts at eight
    // different alignments and must give one checksum.
    std::vector<unsigned char> shifted(data.size() + 8);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        std::copy(data.begin(), data.end(), shifted.begin() + static_cast<std::ptrdiff_t>(offset));
        EXPECT_EQ(CRC32CUpdate(0, shifted.data() + offset, data.size()), whole) << "offset " << offset;
    }
    for (std::size_t split : {0u, 1u, 3u, 500u, 1036u}) {
        std::uint32_t first = CRC32CUpdate(0, data.data(), split);
        // The first result is the starting value for the rest. A split at 0 begins with an empty
        // part, and one at 1036 leaves a single byte.
        EXPECT_EQ(CRC32CUpdate(first, data.data() + split, data.size() - split), whole) << "split " << split;
    }
}

TEST(CRC32C, TextCountsNonAsciiAsOneQuestionMarkPerUnit) {
    // The count follows UTF-16 units and not bytes: the two bytes of é make one question mark,
    // while the emoji is a surrogate pair and makes two. Different non-ASCII texts can therefore
    // share a checksum.
    EXPECT_EQ(CRC32CText("a\xC3\xA9z"), CRC32CText("a?z"));
    EXPECT_EQ(CRC32CText("\xF0\x9F\x98\x80"), CRC32CText("??"));
}

// Both fields are std::string because the UTF-16 inputs contain zero bytes, which would cut a C
// string short.
struct DecodeCase {
    std::string bytes;
    std::string text;
};

TEST(StreamToText, DecodesByMarkThenUtf8ThenWindows1252) {
    // A byte order mark decides first and is dropped from the result. Without one, the bytes must
    // be valid UTF-8 as a whole; overlong forms, encoded surrogates and truncated sequences send
    // the text to Windows-1252, where C3 alone becomes Ã. Broken UTF-16 does not fall back but
    // gives U+FFFD.
    const DecodeCase cases[] = {
        {"", ""},
        {"\xEF\xBB\xBF" "a", "a"},
        {std::string("\xFF\xFE" "a\0", 4), "a"},
        {std::string("\xFE\xFF\0a", 4), "a"},
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},   // surrogate pair
        {std::string("\xFF\xFE\x3D\xD8" "a\0", 6), "\xEF\xBF\xBD" "a"},     // lone high surrogate
        {std::string("\xFF\xFE" "a", 3), "\xEF\xBF\xBD"},                   // odd trailing byte
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE9", "\xC3\xA9"},                                               // not UTF-8: Windows-1252 é
        {"\x80 \x9F", "\xE2\x82\xAC \xC5\xB8"},
        {"\xC3", "\xC3\x83"},                                               // truncated sequence
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                                   // overlong
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},                   // encoded surrogate
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"},   // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        std::istringstream stream(c.bytes);
        EXPECT_EQ(StreamToText(stream), c.text);
    }
}

TEST(StreamToText, ReadsFromTheCurrentPosition) {
    std::istringstream stream("skip:rest");
    // Skips the five bytes of "skip:". The reader must not rewind, so callers can consume a header
    // first.
    stream.seekg(5);
    EXPECT_EQ(StreamToText(stream), "rest");
}

TEST(SplitText, SplitsAtEverySeparator) {
    // An empty text gives no parts at all, but a separator at the start or end gives an empty part
    // there: "a/b/" has three.
    const std::pair<const char*, TStringArray> cases[] = {
        {"", {}},
        {"Patient/12/_history/1", {"Patient", "12", "_history", "1"}},
        {"a/b/", {"a", "b", ""}},
        {"/a", {"", "a"}},
        {"plain", {"plain"}},
    };
    for (const auto& [text, parts] : cases) EXPECT_EQ(SplitText(text, "/"), parts) << text;
    EXPECT_EQ(SplitText("a::b", "::"), (TStringArray{"a", "b"}));
    // An empty separator cannot split anything, so the text comes back as one part.
    EXPECT_EQ(SplitText("a/b", ""), (TStringArray{"a/b"}));
}

TEST(CharAt, GivesZeroOutsideTheText) {
    // Positions count from 1, so 0 is already outside. The zero character lets callers look one
    // past the end without a length check.
    EXPECT_EQ(CharAt("", 1), '\0');
    EXPECT_EQ(CharAt("x", 2), '\0');
    EXPECT_EQ(CharAt("x", 0), '\0');
    EXPECT_EQ(CharAt("x", 1), 'x');
    EXPECT_EQ(CharAt("abc", 3), 'c');
}

TEST(XMLHelpers, ReadNodesAndAttributes) {
    TXMLDocument doc = NewXMLDocument(R"(<Patient xmlns="http://hl7.org/fhir"><id value="7"/><text>hi</text><empty/></Patient>)");
    pugi::xml_node root = doc->document_element();
    EXPECT_EQ(std::string(root.name()), "Patient");
    pugi::xml_node id = root.child("id");
    EXPECT_EQ(XMLAttributeText(id, "value"), "7");
    EXPECT_EQ(XMLAttributeText(id, "missing"), "");
    // An empty node handle behaves like a missing attribute, so lookups can be chained without a
    // test after every step.
    EXPECT_EQ(XMLAttributeText(pugi::xml_node(), "value"), "");
    EXPECT_EQ(XMLAttributeCount(id), 1);
    EXPECT_EQ(XMLAttributeCount(root.child("empty")), 0);
    EXPECT_EQ(XMLNodeText(root.child("text")), "hi");
    EXPECT_EQ(XMLNodeText(id.attribute("value")), "7");
    EXPECT_EQ(XMLNodeText(pugi::xml_node()), "");
    EXPECT_TRUE(XMLHasChildNodes(root));
    EXPECT_FALSE(XMLHasChildNodes(root.child("empty")));
    EXPECT_FALSE(XMLHasChildNodes(pugi::xml_node()));
}

TEST(XMLHelpers, DocumentOutlivesTheFunctionThatMadeIt) {
    pugi::xml_node node;
    TXMLDocument held;
    {
        TXMLDocument doc = NewXMLDocument("<a><b/></a>");
        // Nodes are bare handles into memory owned by the document. The copy shares that
        // ownership, so the node is still valid when doc goes out of scope.
        held = doc;
        node = doc->document_element().child("b");
    }
    EXPECT_EQ(std::string(node.name()), "b");
}

TEST(XMLHelpers, ParseErrorsNameMessageAndPosition) {
    try {
        NewXMLDocument("<a>\n<b></a>");
        FAIL() << "malformed XML accepted";
    } catch (const EMVXMLError& e) {
        std::string message = e.what();
        EXPECT_NE(message.find("XML parse error"), std::string::npos) << message;
        // Byte 9 is the name in the closing tag that does not match. The second line starts at
        // byte 4, so 9 - 4 + 1 gives column 6.
        EXPECT_NE(message.find(" at byte 9 (line 2, column 6)"), std::string::npos) << message;
    }
}

TEST(XMLHelpers, NeverExpandsDeclaredEntities) {
    TXMLDocument doc = NewXMLDocument(
        "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>");
    // The reference stays in the text as written, so the file named in the declaration does not
    // get into the result.
    EXPECT_EQ(XMLNodeText(doc->document_element()), "&x;");
}

}  // namespace
