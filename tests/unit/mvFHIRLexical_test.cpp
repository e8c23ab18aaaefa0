// The lexical forms of FHIR primitives: a value whose text is not of its
// type's form is an issue with its path (lenient: kept as read; strict:
// raised); integers in XML follow FHIR's integer syntax as JSON numbers do.
#include <gtest/gtest.h>

#include "fhir_test_support.h"

using namespace mv;
using mvtest::STU3Test;

namespace {

class FHIRLexical : public STU3Test {};

// Text escaped for an XML attribute value.
std::string XMLEscaped(std::string_view AText) {
    // Works byte by byte, so UTF-8 text passes through unchanged. Tab, line feed and carriage
    // return become character references because an XML parser turns the literal ones in an
    // attribute value into spaces, and the text would then not compare equal after reading.
    std::string out;
    for (char c : AText) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '"': out += "&quot;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default:
                // The cast matters where char is signed: the bytes of "ë" are negative there and
                // would otherwise count as below 0x20.
                if (static_cast<unsigned char>(c) < 0x20)
                    out += "&#" + std::to_string(static_cast<int>(c)) + ";";
                else
                    out += c;
        }
    }
    return out;
}

// A Parameters resource with one parameter whose value is of type AType
// ("Date" for valueDate), holding AText; numbers go into JSON as numbers.
std::string ParameterJSON(const std::string& AType, const std::string& AText, bool ANumber) {
    // A number goes in exactly as written, so "-0.5e10" is not reformatted on its way to the
    // reader. AppendJSONString has to supply the quotes as well as the escapes, since none are
    // added below.
    std::string value;
    if (ANumber)
        value = AText;
    else
        AppendJSONString(value, AText);
    return R"({"resourceType":"Parameters","parameter":[{"name":"p","value)" + AType + "\":" + value + "}]}";
}

// Needs no number flag, as an XML attribute is quoted whatever its type. It describes the same
// resource as ParameterJSON, so the tests can expect the same value and issue path from both.
std::string ParameterXML(const std::string& AType, const std::string& AText) {
    return R"(<Parameters xmlns="http://hl7.org/fhir"><parameter><name value="p"/><value)" + AType + " value=\"" +
           XMLEscaped(AText) + "\"/></parameter></Parameters>";
}

// Takes the suffix of value[x], not the FHIR type name: "integer" gives false. A numeric type new
// to the tables must be added here, or its JSON would carry a string.
bool IsNumberType(const std::string& AType) {
    return AType == "Integer" || AType == "PositiveInt" || AType == "UnsignedInt" || AType == "Decimal";
}

// Several rows below sit on a limit: -2147483648 is the lowest 32-bit integer, 2016-02-29 exists
// only because 2016 is a leap year, and second 60 is a leap second.
struct FormCase {
    const char* Type;  // the alternative of Parameters.parameter.value[x]
    const char* Text;
};

// Values of each type's form, edge cases included: none is an issue.
const FormCase kValid[] = {
    {"String", "a"},
    {"String", " spaces\tand\nlines\r are text "},
    {"String", "Zoë 😀"},
    {"Markdown", "*a*\n\n- b"},
    {"Code", "male"},
    {"Code", "two words"},
    {"Id", "a-B.9"},
    {"Id", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    {"Uri", "http://example.org/a?b=c#d"},
    {"Uri", "urn:oid:1.2.3"},
    {"Oid", "urn:oid:1.2.840.10008"},
    {"Oid", "urn:oid:2.0"},
    {"Base64Binary", "aGVsbG8="},
    {"Base64Binary", "aGVs\nbG8h"},
    {"Base64Binary", "a+/="},
    {"Date", "2020"},
    {"Date", "2020-02"},
    {"Date", "2016-02-29"},
    {"DateTime", "2020"},
    {"DateTime", "2020-12"},
    {"DateTime", "2020-12-31"},
    {"DateTime", "2020-01-01T10:00:00Z"},
    {"DateTime", "2020-01-01T23:59:60.123+14:00"},
    {"DateTime", "2020-01-01T00:00:00-05:30"},
    {"Instant", "2015-02-07T13:28:17.239+02:00"},
    {"Time", "00:00:00"},
    {"Time", "23:59:59.5"},
    {"Integer", "0"},
    {"Integer", "-2147483648"},
    {"PositiveInt", "1"},
    {"UnsignedInt", "0"},
    {"Decimal", "-0.5e10"},
};

TEST_F(FHIRLexical, ValuesOfTheirTypesFormReadWithoutIssueAndAreWrittenAsRead) {
    for (const FormCase& c : kValid) {
        SCOPED_TRACE(std::string(c.Type) + ": " + c.Text);
        const std::string json = ParameterJSON(c.Type, c.Text, IsNumberType(c.Type));
        const std::string xml = ParameterXML(c.Type, c.Text);
        for (const auto& [text, format] : {std::pair{json, ffmtJSON}, std::pair{xml, ffmtXML}}) {
            // A strict log turns an issue into an exception, so a read that does not throw shows
            // that there was none.
            TMVFHIRReadLog strict(frmStrict);
            std::unique_ptr<TMVFHIRObject> read;
            ASSERT_NO_THROW(read = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", text, format, &strict));
            // Paths given to GetObject count from 1, issue paths from 0. Comparing text, not a
            // number, shows that "-0.5e10" keeps its spelling.
            EXPECT_EQ(read->GetObject("parameter(1)/value")->AsString(), c.Text);
        }
    }
}

// Text is a std::string so that a row can give a length or a repeat count: std::string(65, 'x') is
// one character over FHIR's limit of 64 for an id.
struct BadFormCase {
    const char* Type;
    std::string Text;
    const char* Message;  // a part of the issue's message
};

// Values not of their type's form, in both encodings. The lenient read keeps
// the text as read.
const BadFormCase kInvalid[] = {
    {"String", "", "an empty string"},
    {"String", "a\bb", "\"a\\bb\" holds the control character U+0008"},
    {"String", std::string("a\x05", 2), "control character U+0005"},
    {"Markdown", std::string("\x1F", 1), "control character U+001F"},
    {"Code", " male ", "\" male \" is not a valid code"},
    {"Code", "a  b", "is not a valid code"},
    {"Code", "", "an empty code"},
    {"Id", "a b!", "\"a b!\" is not a valid id"},
    {"Id", "a_b", "is not a valid id"},
    {"Id", std::string(65, 'x'), "is not a valid id"},
    {"Uri", "http://example.org/a b", "is not a valid uri"},
    {"Oid", "1.2.3", "is not a valid oid"},
    {"Oid", "urn:oid:3.1", "is not a valid oid"},
    {"Oid", "urn:oid:1.02", "is not a valid oid"},
    {"Base64Binary", "aGVsbG8", "is not a valid base64Binary"},
    {"Base64Binary", "aG=sbG8=", "is not a valid base64Binary"},
    {"Date", "2020-13-45", "\"2020-13-45\" is not a valid date"},
    {"Date", "2019-02-29", "is not a valid date"},
    {"Date", "0000", "is not a valid date"},
    {"Date", "2020-01-01T10:00:00Z", "is not a valid date"},
    {"DateTime", "2020-01-01T10:00:00", "\"2020-01-01T10:00:00\" is not a valid dateTime (a time without its zone)"},
    {"DateTime", "2020-01-01T10:00Z", "is not a valid dateTime"},
    {"DateTime", "2020-01-01T24:00:00Z", "is not a valid dateTime"},
    {"DateTime", "2020-01-01T10:00:00+15:00", "is not a valid dateTime"},
    {"DateTime", "2020-01-01 10:00:00Z", "is not a valid dateTime"},
    {"DateTime", "20200101", "is not a valid dateTime"},
    {"Instant", "2020-01-01", "\"2020-01-01\" is not a valid instant"},
    {"Instant", "2020-01-01T10:00:00", "is not a valid instant (a time without its zone)"},
    {"Time", "10:00", "\"10:00\" is not a valid time"},
    {"Time", "10:00:00Z", "is not a valid time"},
    {"PositiveInt", "0", "0 is not a positiveInt (1 or more)"},
    {"UnsignedInt", "-1", "-1 is not an unsignedInt (0 or more)"},
};

TEST_F(FHIRLexical, ValuesNotOfTheirTypesFormAreIssuesKeptAsReadAndRefusedWhenStrict) {
    for (const BadFormCase& c : kInvalid) {
        // The two numeric rows are well-formed integers outside their type's range, 0 for
        // PositiveInt and -1 for UnsignedInt, so JSON carries them unquoted to reach the range
        // check.
        const bool number = IsNumberType(c.Type);
        const std::string json = ParameterJSON(c.Type, c.Text, number);
        const std::string xml = ParameterXML(c.Type, c.Text);
        // The expected message also decides whether a row runs as XML. If "control character" were
        // reworded in the table, those rows would go to the XML reader, which refuses such a
        // document even when lenient.
        const bool control = std::string(c.Message).find("control character") != std::string::npos;
        for (const auto& [text, format] : {std::pair{json, ffmtJSON}, std::pair{xml, ffmtXML}}) {
            if (control && format == ffmtXML) continue;  // not XML at all: TheXMLReaderRefuses...
            SCOPED_TRACE(text);
            TMVFHIRReadLog lenient;
            std::unique_ptr<TMVFHIRObject> read;
            ASSERT_NO_THROW(read = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", text, format, &lenient));
            // Exactly one issue: a bad value must not be reported twice, nor draw complaints about
            // its neighbours. The assertion also guards the index 0 used next.
            ASSERT_EQ(lenient.Issues().size(), 1u);
            EXPECT_EQ(lenient.Issues()[0].Path, std::string("Parameters.parameter[0].value") + c.Type);
            EXPECT_NE(lenient.Issues()[0].Message.find(c.Message), std::string::npos) << lenient.Issues()[0].Message;
            if (!c.Text.empty()) {
                EXPECT_EQ(read->GetObject("parameter(1)/value")->AsString(), c.Text);
            }

            TMVFHIRReadLog strict(frmStrict);
            EXPECT_THROW(GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", text, format, &strict),
                         EMVFHIRReaderError);
        }
    }
}

TEST_F(FHIRLexical, MembersOfResourcesAreCheckedByTheirOwnType) {
    // Each pair is a document with one bad value and the path of its issue. Of the two "given"
    // entries only the second is bad, hence given[1]. The id inside "_birthDate" is reported under
    // birthDate, without the underscore, which is also the path of the id attribute in XML.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"resourceType":"Patient","id":"a b!"})", "Patient.id"},
        {R"({"resourceType":"Patient","birthDate":"2020-13-45"})", "Patient.birthDate"},
        {R"({"resourceType":"Patient","gender":" male "})", "Patient.gender"},
        {R"({"resourceType":"Patient","name":[{"family":""}]})", "Patient.name[0].family"},
        {R"({"resourceType":"Patient","name":[{"given":["a","b\u0007"]}]})", "Patient.name[0].given[1]"},
        {R"({"resourceType":"Patient","deceasedDateTime":"2020-01-01T10:00:00"})", "Patient.deceasedDateTime"},
        {R"({"resourceType":"Patient","meta":{"lastUpdated":"2020-01-01"}})", "Patient.meta.lastUpdated"},
        {R"({"resourceType":"Patient","implicitRules":"a b"})", "Patient.implicitRules"},
        {R"({"resourceType":"Patient","photo":[{"size":-1}]})", "Patient.photo[0].size"},
        {R"({"resourceType":"Patient","_birthDate":{"id":""}})", "Patient.birthDate.id"},
        {R"({"resourceType":"Patient","extension":[{"url":"a b","valueString":"x"}]})", "Patient.extension[0].url"},
        {R"(<Patient xmlns="http://hl7.org/fhir"><birthDate id="" value="2020-01-01"/></Patient>)",
         "Patient.birthDate.id"},
        {R"(<Patient xmlns="http://hl7.org/fhir"><extension url="a b"><valueString value="x"/></extension></Patient>)",
         "Patient.extension[0].url"},
    };
    for (const auto& [text, path] : cases) {
        SCOPED_TRACE(text);
        const TMVFHIRFormat format = text[0] == '<' ? ffmtXML : ffmtJSON;
        TMVFHIRReadLog lenient;
        GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", text, format, &lenient);
        ASSERT_EQ(lenient.Issues().size(), 1u);
        EXPECT_EQ(lenient.Issues()[0].Path, path);
        TMVFHIRReadLog strict(frmStrict);
        EXPECT_THROW(GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", text, format, &strict), EMVFHIRReaderError);
    }
}

// XML carries integers as text: FHIR's integer syntax applies to it as JSON
// number syntax does; a value that is not one is left out.
TEST_F(FHIRLexical, XMLIntegersFollowFHIRIntegerSyntax) {
    // The rows cover leading zeros, a plus sign, spaces, a fraction, hexadecimal, a double sign
    // and 2147483648, which is one above the largest 32-bit integer.
    const char* const kTexts[] = {"05", "+5", "-05", " 5", "5 ", "", "1.0", "0x10", "--1", "2147483648"};
    for (const char* type : {"Integer", "PositiveInt", "UnsignedInt"}) {
        for (const char* value : kTexts) {
            const std::string xml = ParameterXML(type, value);
            SCOPED_TRACE(xml);
            TMVFHIRReadLog lenient;
            auto read = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", xml, ffmtXML, &lenient);
            ASSERT_EQ(lenient.Issues().size(), 1u);
            EXPECT_EQ(lenient.Issues()[0].Path, std::string("Parameters.parameter[0].value") + type);
            // The whole value member is gone and only the name remains. A PositiveInt of 0 is
            // different: it is an integer, only out of range, and is kept as read.
            EXPECT_EQ(read->AsJSON(), R"({"resourceType" : "Parameters", "parameter" : [{"name" : "p"}]})");
            TMVFHIRReadLog strict(frmStrict);
            EXPECT_THROW(GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", xml, ffmtXML, &strict),
                         EMVFHIRReaderError);
        }
    }
    // A minus sign before zero is within the syntax, so "-0" passes even a strict read and gives
    // 0.
    TMVFHIRReadLog strict(frmStrict);
    auto read = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", ParameterXML("Integer", "-0"), ffmtXML, &strict);
    EXPECT_EQ(read->GetInteger("parameter(1)/value/value"), 0);
}

// XML 1.0 cannot carry most control characters, not even as character data.
TEST_F(FHIRLexical, TheXMLReaderRefusesCharactersXMLDoesNotAllow) {
    // The explicit lengths matter: without one, "\x00" would make an empty string. EF BF BF is
    // U+FFFF in UTF-8. The references fail by the character they stand for: D800 is a surrogate,
    // and 110000 lies just past the last code point, 10FFFF.
    for (const std::string& bad : {std::string("\x05", 1), std::string("\x00", 1), std::string("\x1B", 1),
                                   std::string("\xEF\xBF\xBF", 3), std::string("&#5;"), std::string("&#xD800;"),
                                   std::string("&#x110000;"), std::string("&#0;")}) {
        // The text before the bad character is 59 bytes: 37 for the Patient tag, 6 for the name
        // tag, 15 for the family tag up to its opening quote and 1 for the letter a. The offset in
        // the message counts from zero, so a change to this prefix changes the number expected
        // below.
        const std::string xml = R"(<Patient xmlns="http://hl7.org/fhir"><name><family value="a)" + bad +
                                R"("/></name></Patient>)";
        for (TMVFHIRReadMode mode : {frmLenient, frmStrict}) {
            TMVFHIRReadLog log(mode);
            try {
                GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", xml, ffmtXML, &log);
                ADD_FAILURE() << "read " << xml;
            } catch (const EMVError& e) {
                EXPECT_NE(std::string(e.what()).find("a character XML 1.0 does not allow at byte 59"),
                          std::string::npos)
                    << e.what();
            }
        }
    }
}

// A string read from JSON with a control character is refused when strict,
// so every text that reads strictly also writes as FHIR XML.
TEST_F(FHIRLexical, WhatReadsStrictlyFromJSONWritesAsXML) {
    // In this raw literal \b is a JSON escape, which the JSON reader turns into U+0008. In the
    // ordinary literal compared at the end it is the C++ escape for the same character.
    const std::string json = R"({"resourceType":"Patient","name":[{"family":"a\bb"}]})";
    TMVFHIRReadLog strict(frmStrict);
    EXPECT_THROW(GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", json, ffmtJSON, &strict), EMVFHIRReaderError);
    TMVFHIRReadLog lenient;
    auto read = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", json, ffmtJSON, &lenient);
    EXPECT_EQ(read->GetString("name(1)/family/value"), "a\bb");
}

}  // namespace
