// What the FHIR readers do with text that does not fit the definitions:
// lenient reads record an issue with its path and invent nothing, strict reads
// raise at the first; values, primitive extensions and unknown content are
// written back as they were read.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "fhir_test_support.h"
#include "mvfhir/mvFhirBundleStream.h"
#include "mvfhir/mvFhirNdjson.h"

using namespace mv;
using mvtest::Parse;
using mvtest::STU3Test;

namespace {

// Feeds short JSON and XML texts, fixture files and example files to the FHIR reader, then checks
// three things: the object built, the issues logged and the text written back. Read is the common
// entry, and the log passed to it collects issues in lenient mode or makes the read raise in
// strict mode. Tables of cases drive most of the larger tests, with a fresh log per case so that
// issues do not mix. Round-trip tests write an object, read the result again and compare, in one
// encoding or across both. The later tests take the same approach to NUL characters, nested
// resources that hold only their type, and lone surrogates, also through the NDJSON parser and the
// streamed Bundle reader.
class FHIRReadIssues : public STU3Test {};

// The caller names no resource type, so the root type comes out of the text and the same call can
// return a Patient, an Observation or a Bundle. ALog has two roles: it receives the issues, and
// its mode decides whether the first one raises. The caller owns the object returned.
std::unique_ptr<TMVFHIRObject> Read(std::string_view AText, TMVFHIRFormat AFormat, TMVFHIRReadLog& ALog) {
    return GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", AText, AFormat, &ALog);
}

// Only joins the path and does not check that the file exists. MV_FIXTURES_DIR has to be defined
// by the build as a string.
std::filesystem::path Fixture(const char* AName) {
    return std::filesystem::path(MV_FIXTURES_DIR) / "faithful" / AName;
}

// One text with a single oddity and the issue it must produce. The members point at string
// literals, so the table owns nothing and rows can be added freely.
struct OddityCase {
    const char* Name;
    TMVFHIRFormat Format;
    const char* Text;
    // Compared as a whole, not as a part. Indexes in issue paths are in brackets and start at 0,
    // so the first name is name[0], while the paths given to GetString use parentheses and start
    // at 1.
    const char* Path;
    const char* Message;  // a part of the issue's message
};

// Many oddities appear once per encoding because the reader notices them differently. A JSON "yes"
// for active is the wrong kind of value (a string), while the XML "True" is the right kind with
// the wrong spelling, so the expected messages differ.
const OddityCase kOddities[] = {
    {"unknown element", ffmtJSON, R"({"resourceType":"Patient","foo":{"a":1}})", "Patient.foo", "unknown element"},
    {"unknown element", ffmtXML, R"(<Patient xmlns="http://hl7.org/fhir"><foo value="1"/></Patient>)", "Patient.foo",
     "unknown element"},
    {"unknown nested element", ffmtJSON, R"({"resourceType":"Patient","name":[{"family":"x","fam":"y"}]})",
     "Patient.name[0].fam", "unknown element"},
    {"unknown nested element", ffmtXML,
     R"(<Patient xmlns="http://hl7.org/fhir"><name><family value="x"/><fam value="y"/></name></Patient>)",
     "Patient.name[0].fam", "unknown element"},
    {"unknown attribute", ffmtXML, R"(<Patient xmlns="http://hl7.org/fhir"><id value="1" lang="x"/></Patient>)",
     "Patient.id.lang", "unknown attribute"},
    {"unknown resource type", ffmtJSON, R"({"resourceType":"Pateint","id":"1"})", "Pateint",
     "unknown resource type \"Pateint\""},
    {"unknown resource type", ffmtXML, R"(<Pateint xmlns="http://hl7.org/fhir"><id value="1"/></Pateint>)", "Pateint",
     "unknown resource type \"Pateint\""},
    {"unknown contained type", ffmtJSON, R"({"resourceType":"Patient","contained":[{"resourceType":"Nope"}]})",
     "Patient.contained[0]", "unknown resource type \"Nope\""},
    {"second choice alternative", ffmtJSON,
     R"({"resourceType":"Patient","deceasedBoolean":true,"deceasedDateTime":"2015-02-14"})",
     "Patient.deceasedDateTime", "a second alternative of a choice"},
    {"second choice alternative", ffmtXML,
     R"(<Patient xmlns="http://hl7.org/fhir"><deceasedBoolean value="true"/><deceasedDateTime value="2015-02-14"/></Patient>)",
     "Patient.deceasedDateTime", "a second alternative of a choice"},
    {"choice without its type", ffmtJSON, R"({"resourceType":"Patient","deceased":true})", "Patient.deceased",
     "a choice needs its type in the name"},
    {"choice without its type", ffmtXML, R"(<Patient xmlns="http://hl7.org/fhir"><deceased value="true"/></Patient>)",
     "Patient.deceased", "a choice needs its type in the name"},
    {"boolean of the wrong type", ffmtJSON, R"({"resourceType":"Patient","active":"yes"})", "Patient.active",
     "expected a boolean, found a string"},
    {"boolean of the wrong type", ffmtXML, R"(<Patient xmlns="http://hl7.org/fhir"><active value="True"/></Patient>)",
     "Patient.active", "\"True\" is not a boolean"},
    {"integer of the wrong type", ffmtJSON, R"({"resourceType":"Patient","multipleBirthInteger":"3"})",
     "Patient.multipleBirthInteger", "expected an integer, found a string"},
    {"integer of the wrong type", ffmtXML,
     R"(<Patient xmlns="http://hl7.org/fhir"><multipleBirthInteger value="abc"/></Patient>)",
     "Patient.multipleBirthInteger", "\"abc\" is not an integer"},
    {"fractional integer", ffmtJSON, R"({"resourceType":"Patient","multipleBirthInteger":2.5})",
     "Patient.multipleBirthInteger", "2.5 is not an integer"},
    {"decimal with a comma", ffmtXML,
     R"(<Observation xmlns="http://hl7.org/fhir"><valueQuantity><value value="1,5"/></valueQuantity></Observation>)",
     "Observation.valueQuantity.value", "\"1,5\" is not a decimal"},
    {"decimal with a leading zero", ffmtXML,
     R"(<Observation xmlns="http://hl7.org/fhir"><valueQuantity><value value="007"/></valueQuantity></Observation>)",
     "Observation.valueQuantity.value", "\"007\" is not a decimal"},
    {"decimal out of range", ffmtXML,
     R"(<Observation xmlns="http://hl7.org/fhir"><valueQuantity><value value="1e999"/></valueQuantity></Observation>)",
     "Observation.valueQuantity.value", "\"1e999\" is not a decimal"},
    {"decimal as a string", ffmtJSON, R"({"resourceType":"Observation","valueQuantity":{"value":"1.5"}})",
     "Observation.valueQuantity.value", "expected a decimal number, found a string"},
    {"string as a number", ffmtJSON, R"({"resourceType":"Patient","id":123})", "Patient.id",
     "expected a string, found an integer"},
    {"object for an array", ffmtJSON, R"({"resourceType":"Patient","name":{"family":"x"}})", "Patient.name",
     "expected an array, found an object (read as an array of one)"},
    {"array for a single value", ffmtJSON, R"({"resourceType":"Patient","gender":["male"]})", "Patient.gender",
     "expected a single value, found an array"},
    {"scalar for an object", ffmtJSON, R"({"resourceType":"Patient","text":"abc"})", "Patient.text",
     "expected an object, found a string"},
    {"empty complex element", ffmtXML, R"(<Patient xmlns="http://hl7.org/fhir"><text/></Patient>)", "Patient.text",
     "element without content"},
    {"null item", ffmtJSON, R"({"resourceType":"Patient","name":[{"given":["a",null]}]})", "Patient.name[0].given[1]",
     "null item"},
    {"null value", ffmtJSON, R"({"resourceType":"Patient","active":null})", "Patient.active", "null value"},
    {"misaligned extras", ffmtJSON,
     R"({"resourceType":"Patient","name":[{"given":["a"],"_given":[null,{"id":"x"}]}]})", "Patient.name[0].given",
     "the \"_\" array has 2 items for 1 values"},
    {"text content", ffmtXML, R"(<Patient xmlns="http://hl7.org/fhir">stray<id value="1"/></Patient>)", "Patient",
     "text content outside a value attribute"},
    {"a second document", ffmtXML, R"(<Patient xmlns="http://hl7.org/fhir"><id value="1"/></Patient><Patient/>)", "",
     "content after the resource"},
    {"a repeated member name", ffmtJSON, R"({"resourceType":"Patient","gender":"male","gender":"female"})",
     "Patient.gender", "a second member of the same name, left out"},
    {"a name in another case", ffmtJSON, R"({"resourceType":"Patient","name":[{"family":"x"}],"Name":"y"})",
     "Patient.Name", "unknown element"},
    {"a name in path syntax", ffmtJSON, R"x({"resourceType":"Patient","gender(1)":"female"})x", "Patient.gender(1)",
     "unknown element"},
    {"a repeated single element", ffmtXML,
     R"(<Patient xmlns="http://hl7.org/fhir"><gender value="male"/><gender value="female"/></Patient>)",
     "Patient.gender", "a second element for a member that holds one"},
    {"two resources in one wrapper", ffmtXML,
     R"(<Bundle xmlns="http://hl7.org/fhir"><entry><resource><Patient><id value="1"/></Patient><Patient><id value="2"/></Patient></resource></entry></Bundle>)",
     "Bundle.entry[0].resource", "a second resource in one wrapper (Patient), left out"},
    {"a data type as a resource", ffmtJSON, R"({"resourceType":"HumanName","family":"x"})", "HumanName",
     "\"HumanName\" is not a resource type"},
    {"a data type as a contained resource", ffmtJSON,
     R"({"resourceType":"Patient","contained":[{"resourceType":"HumanName","family":"x"}]})", "Patient.contained[0]",
     "unknown resource type \"HumanName\""},
    {"an item of the wrong kind", ffmtJSON, R"({"resourceType":"Patient","name":[{"family":"x"},5]})",
     "Patient.name[1]", "expected an object, found an integer"},
    {"an empty item", ffmtJSON, R"({"resourceType":"Patient","name":[{}]})", "Patient.name[0]",
     "empty object, left out"},
    {"an empty primitive item", ffmtXML,
     R"(<Patient xmlns="http://hl7.org/fhir"><name><given value="a"/><given/></name></Patient>)",
     "Patient.name[0].given[1]", "element without a value, id or extension"},
};

// The lenient read has to come first, since its first issue is what the strict read of the same
// text is then measured against.
TEST_F(FHIRReadIssues, LenientRecordsAndStrictRaisesWithThePath) {
    for (const OddityCase& c : kOddities) {
        // An empty fragment is found in any message, so such a row could not tell a right message
        // from a wrong one.
        if (std::string(c.Message).empty()) continue;
        // Several rows share a name across the two encodings, so the trace adds the format and the
        // text to tell them apart.
        SCOPED_TRACE(std::string(c.Name) + (c.Format == ffmtJSON ? " (JSON): " : " (XML): ") + c.Text);
        TMVFHIRReadLog lenient;
        EXPECT_NO_THROW(Read(c.Text, c.Format, lenient));
        bool found = false;
        // The whole log is searched, because one text may give more than one issue and the row
        // describes just one of them. Path and message must match on the same issue.
        for (const TMVFHIRReadIssue& issue : lenient.Issues())
            found = found || (issue.Path == c.Path && issue.Message.find(c.Message) != std::string::npos);
        EXPECT_TRUE(found) << (lenient.Issues().empty() ? "no issue" : lenient.Issues()[0].Text());

        // A separate log in strict mode, so the lenient issues stay untouched for the comparison
        // below.
        TMVFHIRReadLog strict(frmStrict);
        try {
            Read(c.Text, c.Format, strict);
            ADD_FAILURE() << "strict read did not raise";
        } catch (const EMVFHIRReaderError& e) {
            // Compared with the first lenient issue rather than with the row, since a strict read
            // stops at the first issue and the row may describe a later one. This pins both modes
            // to the same order of detection.
            EXPECT_EQ(e.Path(), lenient.Issues().front().Path);
            // The exception's text equals the issue's own text, which is the path, a colon and the
            // message, as in "Patient.foo: unknown element".
            EXPECT_EQ(e.what(), lenient.Issues().front().Text());
        }
    }
}

// Guards against false alarms: the example files of both formats are read, and a new check in the
// reader that complains about valid data shows up here.
TEST_F(FHIRReadIssues, WellFormedDataHasNoIssues) {
    for (const char* format : {"json", "xml"}) {
        // Counted per format, so the final message tells which encoding has the trouble.
        int withIssues = 0;
        for (const auto& file : mvtest::ExampleFiles(format)) {
            // This file has a test of its own below, which expects exactly three issues from it.
            if (file.stem() == "adverseevent-example") continue;  // uses elements STU3 does not define
            TMVFHIRReadLog log;
            Read(mvtest::ReadFile(file), std::string(format) == "xml" ? ffmtXML : ffmtJSON, log);
            // The order in the condition matters: the counter rises only for a file that has
            // issues, and only the first five are printed. A sixth file is still counted, so the
            // check after the loop reports the full number.
            if (!log.Issues().empty() && ++withIssues <= 5) ADD_FAILURE() << file.filename() << ": " << log.Issues()[0].Text();
        }
        EXPECT_EQ(withIssues, 0) << format;
    }
    // On the root element, xsi:schemaLocation and xml:lang must pass without an issue, unlike the
    // plain lang attribute on id in the table above, which is an unknown attribute.
    TMVFHIRReadLog log;
    Read(R"(<Patient xmlns="http://hl7.org/fhir" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
         R"(xsi:schemaLocation="http://hl7.org/fhir fhir-single.xsd" xml:lang="en"><id value="1"/></Patient>)",
         ffmtXML, log);
    // The streamed part is evaluated only when the check fails, that is when there is at least one
    // issue, so indexing the first one cannot run on an empty list.
    EXPECT_TRUE(log.Issues().empty()) << log.Issues()[0].Text();
}

// Both encodings of the same example must report the same three elements in the same order.
TEST_F(FHIRReadIssues, OfficialExampleWithUnknownElementsKeepsAndReportsThem) {
    for (const char* format : {"json", "xml"}) {
        TMVFHIRReadLog log;
        // The format serves twice, as the choice of folder and as the file extension.
        const auto file = mvtest::ExamplesDir(format) / (std::string("adverseevent-example.") + format);
        auto event = Read(mvtest::ReadFile(file), std::string(format) == "xml" ? ffmtXML : ffmtJSON, log);
        std::vector<std::string> issues;
        for (const TMVFHIRReadIssue& issue : log.Issues()) issues.push_back(issue.Text());
        // Comparing whole lists pins the number, order and wording of the issues, so an extra
        // issue fails the test as surely as a missing one.
        EXPECT_EQ(issues, (std::vector<std::string>{"AdverseEvent.kind: unknown element",
                                                    "AdverseEvent.event: unknown element",
                                                    "AdverseEvent.severity: unknown element"}))
            << format;
    }
}

// A value that cannot be read must leave its member absent, rather than turn into false, 0 or a
// partly parsed number.
TEST_F(FHIRReadIssues, WrongValuesAreNotInvented) {
    // The values are near misses that a loose parser would accept: "12a" begins with 12, "1" could
    // pass for true, and 2147483648 is one more than a signed 32-bit integer holds. Empty and null
    // items are mixed in to show that they leave no name array behind.
    const std::pair<TMVFHIRFormat, const char*> cases[] = {
        {ffmtJSON, R"({"resourceType":"Patient","active":"yes","multipleBirthInteger":"3","gender":7})"},
        {ffmtJSON, R"({"resourceType":"Patient","multipleBirthInteger":1e300,"name":[5,{},null]})"},
        {ffmtXML, R"(<Patient xmlns="http://hl7.org/fhir"><active value="1"/><multipleBirthInteger value="12a"/></Patient>)"},
        {ffmtXML, R"(<Patient xmlns="http://hl7.org/fhir"><multipleBirthInteger value="2147483648"/><name/></Patient>)"},
    };
    for (const auto& [format, text] : cases) {
        TMVFHIRReadLog log;
        auto patient = Read(text, format, log);
        // Leaving the value out is not enough. The log must say so, or data would vanish silently.
        EXPECT_FALSE(log.Issues().empty()) << text;
        // The comparison is exact, down to the writer's spaces around the colon. A bare
        // resourceType proves that neither the wrong members nor empty shells for them remain.
        EXPECT_EQ(patient->AsJSON(), R"({"resourceType" : "Patient"})") << text;
    }
    // Names are exact: another case or a repeated name never replaces a member.
    TMVFHIRReadLog log;
    // Two rules in one text: "Name" differs from name and is kept as unknown content, while the
    // second gender is dropped in favour of the first.
    auto named = Read(R"({"resourceType":"Patient","name":[{"family":"x"}],"Name":"y","gender":"male","gender":"female"})",
                      ffmtJSON, log);
    EXPECT_EQ(named->AsJSON(), R"({"resourceType" : "Patient", "name" : [{"family" : "x"}], "Name" : "y", "gender" : "male"})");
    // Items of which nothing could be read leave no empty item behind.
    const std::string expected = R"(<Patient xmlns="http://hl7.org/fhir"><name><given value="a" /></name></Patient>)";
    // The 1 inside given and the 5 beside the name object are both dropped, leaving one name with
    // one given. The XML below reaches the same result from an empty given and an empty name.
    EXPECT_EQ(Read(R"({"resourceType":"Patient","name":[{"given":["a",1]},5]})", ffmtJSON, log)->AsXML(), expected);
    EXPECT_EQ(Read(R"(<Patient xmlns="http://hl7.org/fhir"><name><given value="a"/><given/></name><name/></Patient>)",
                   ffmtXML, log)
                  ->AsXML(),
              expected);
}

// These texts cannot be parsed at all, so lenient mode has nothing to go on with and must raise as
// strict mode does.
TEST_F(FHIRReadIssues, UnusableTextRaisesInBothModesNamingWhere) {
    // The test cuts this fixture at half its size and expects the cut to fall inside a string.
    // Editing the fixture can move the middle elsewhere and change the message.
    const std::string bundle = mvtest::ReadFile(Fixture("bundle-reasonreference-object.json"));
    // Byte offsets start at 0 while lines and columns start at 1, so a text of 47 bytes ends at
    // byte 47, column 48. A byte order mark counts: the UTF-8 case that has one reports byte 35,
    // where the same prefix without it gives 32. Texts holding a NUL are built with an explicit
    // length, because a plain literal would end at the NUL.
    const std::pair<std::string, const char*> cases[] = {
        {bundle.substr(0, bundle.size() / 2), "JSON syntax: the text ends inside the string that starts at byte"},
        {R"({"resourceType":"Patient","name":[{"given":["a")", "JSON syntax: the text ends where ',' or ']' after an item belongs at byte 47 (line 1, column 48)"},
        {"<html><body>Login</body></html>", "not FHIR JSON: expected an object at byte 0"},
        {R"({"resourceType":"Patient"} {"resourceType":"Patient"})",
         "JSON syntax: content after the JSON text at byte 27 (line 1, column 28)"},
        {"{\"resourceType\":\"Patient\"}\n]", "JSON syntax: content after the JSON text at byte 27 (line 2, column 1)"},
        {R"({"resourceType":"Patient","active":tru})", "JSON syntax: expected a value at byte 35"},
        {R"({"resourceType":"Patient","multipleBirthInteger":.5})", "JSON syntax: expected a value at byte 49"},
        {std::string("{\"resourceType\":\"Patient\",\"id\":\"a\0b\"}", 37),
         "JSON syntax: a control character inside a string at byte 33"},
        {std::string("\xFF\xFE{\0\"\0", 6) + std::string("\x00\xD8", 2), "malformed UTF-16 text at byte 6"},
        {"{\"resourceType\":\"Patient\",\"id\":\"\xC3(\"}", "malformed UTF-8 text at byte 32"},
        {"\xEF\xBB\xBF{\"resourceType\":\"Patient\",\"id\":\"\xC0\xAF\"}", "malformed UTF-8 text at byte 35"},
    };
    for (TMVFHIRReadMode mode : {frmLenient, frmStrict}) {
        for (const auto& [text, message] : cases) {
            // A fresh log per text, made in the mode under test.
            TMVFHIRReadLog log(mode);
            try {
                Read(text, ffmtJSON, log);
                ADD_FAILURE() << text;
            } catch (const EMVFHIRReaderError& e) {
                // Searched for rather than compared, since the first case leaves out the offset,
                // which depends on the fixture's size.
                EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
            }
        }
    }
}

// Lenient reading repairs this one shape instead of dropping it, so the data must be reachable as
// if the array had been there.
TEST_F(FHIRReadIssues, ObjectWhereAnArrayBelongsIsReadAsOneItem) {
    TMVFHIRReadLog log;
    auto bundle = Read(mvtest::ReadFile(Fixture("bundle-reasonreference-object.json")), ffmtJSON, log);
    // Stops the test here if the count is wrong, as the next check indexes the list.
    ASSERT_EQ(log.Issues().size(), 1u);
    EXPECT_EQ(log.Issues()[0].Text(),
              "Bundle.entry[1].resource.reasonReference: expected an array, found an object (read as an array of one)");
    // The same place written in the getter's way: entry[1] in the issue is entry(2) here, and the
    // single object has become reasonReference(1).
    EXPECT_EQ(bundle->GetString("entry(2)/resource/reasonReference(1)/reference/value"),
              "urn:uuid:2f8e3c1a-0000-4000-8000-000000000001");
}

// Unknown content is kept as text of the encoding it came from. It is written back in that
// encoding and left out of the other one.
TEST_F(FHIRReadIssues, UnknownContentIsWrittenBackInItsOwnEncoding) {
    TMVFHIRReadLog log;
    // The kept text must survive unchanged: 1.50 keeps its last zero and the null stays in its
    // array. "_newer" has no partner without the underscore and is still kept.
    auto patient = Read(R"({"resourceType":"Patient","id":"1","newElement":{"a":[1.50,null,"x"]},"_newer":{"id":"n"}})",
                        ffmtJSON, log);
    patient->SetBoolean("active/value", true);  // read, change, write
    // The unknown members stay behind id, the known member they followed when read. The newly set
    // active comes after them, so changing the object does not disturb what was kept.
    EXPECT_EQ(patient->AsJSON(),
              R"({"resourceType" : "Patient", "id" : "1", "newElement" : {"a" : [1.50,null,"x"]}, "_newer" : {"id" : "n"}, "active" : true})");
    // Neither unknown member appears in XML, while the value set after reading does.
    EXPECT_EQ(patient->AsXML(), R"(<Patient xmlns="http://hl7.org/fhir"><id value="1" /><active value="true" /></Patient>)");

    // Two elements named newer, one of them empty, are both kept. The rule that a repeated single
    // element is dropped applies to members the definitions know.
    auto fromXML = Read(R"(<Patient xmlns="http://hl7.org/fhir"><id value="1"/><newer a="b"><x value="1"/></newer><newer/></Patient>)",
                        ffmtXML, log);
    EXPECT_EQ(fromXML->AsXML(),
              R"(<Patient xmlns="http://hl7.org/fhir"><id value="1" /><newer a="b"><x value="1"/></newer><newer/></Patient>)");
    EXPECT_EQ(fromXML->AsJSON(), R"({"resourceType" : "Patient", "id" : "1"})");

    // An element in a namespace of its own keeps the prefix declaration.
    auto prefixed = Read(R"(<Patient xmlns="http://hl7.org/fhir" xmlns:x="urn:x"><x:note a="1"/><id value="1"/></Patient>)",
                         ffmtXML, log);
    // The declaration of x stood on the root, which is written with the default namespace only, so
    // it moves onto the kept element. Without it the prefix would be unbound in the output.
    EXPECT_EQ(prefixed->AsXML(), R"(<Patient xmlns="http://hl7.org/fhir"><x:note a="1" xmlns:x="urn:x"/><id value="1" /></Patient>)");
    EXPECT_NO_THROW(NewXMLDocument(prefixed->AsXML()));
    // A repeated single element is left out, as a repeated JSON member is.
    auto repeated = Read(R"(<Patient xmlns="http://hl7.org/fhir"><gender value="male"/><gender value="female"/><active value="true"/></Patient>)",
                         ffmtXML, log);
    // The first value wins, and the one left out does not overwrite it.
    EXPECT_EQ(repeated->GetString("gender/value"), "male");
    // The order changes from the input: active is written before gender because the definition has
    // it first.
    EXPECT_EQ(repeated->AsXML(),
              R"(<Patient xmlns="http://hl7.org/fhir"><active value="true" /><gender value="male" /></Patient>)");

    // With no definition to go by, the whole resource is unknown content and comes back with its
    // type, members and array shape as read.
    auto unknownType = Read(R"({"resourceType":"Pateint","id":"1","name":[{"family":"x"}]})", ffmtJSON, log);
    EXPECT_EQ(unknownType->AsJSON(), R"({"resourceType" : "Pateint", "id" : "1", "name" : [{"family" : "x"}]})");
}

// A second value for a member that holds one is reported and left out in
// both encodings; members are written in the definition's order whatever the
// order read, so writing what was read and written gives the same text.
TEST_F(FHIRReadIssues, ASecondValueOfASingleMemberIsLeftOutAndWritingIsStable) {
    struct StableCase {
        TMVFHIRFormat Format;
        const char* Text;
        // Compared with the texts of all issues joined together, so it stands for the complete log
        // of the read.
        const char* Issue;  // "" for none
        const char* JSON;   // what is written
    };
    // Inputs are out of definition order on purpose. In the TestScript case path is read before
    // label, and the output has label first with path "a", the first of the two values. In the
    // Observation case the value is read first but written after status and code.
    const StableCase cases[] = {
        {ffmtXML,
         R"(<Patient xmlns="http://hl7.org/fhir"><gender value="male"/><gender value="female"/><active value="true"/></Patient>)",
         "Patient.gender: a second element for a member that holds one, left out",
         R"({"resourceType" : "Patient", "active" : true, "gender" : "male"})"},
        {ffmtJSON, R"({"resourceType":"Patient","deceasedBoolean":true,"deceasedDateTime":"2015-02-14","active":true})",
         "Patient.deceasedDateTime: a second alternative of a choice, left out",
         R"({"resourceType" : "Patient", "active" : true, "deceasedBoolean" : true})"},
        {ffmtXML,
         R"(<Patient xmlns="http://hl7.org/fhir"><deceasedBoolean value="true"/><deceasedDateTime value="2015-02-14"/><active value="true"/></Patient>)",
         "Patient.deceasedDateTime: a second alternative of a choice, left out",
         R"({"resourceType" : "Patient", "active" : true, "deceasedBoolean" : true})"},
        {ffmtJSON,
         R"({"resourceType":"Observation","valueCodeableConcept":{"text":"a"},"valueQuantity":{"value":1},"status":"final","code":{"text":"c"}})",
         "Observation.valueQuantity: a second alternative of a choice, left out",
         R"({"resourceType" : "Observation", "status" : "final", "code" : {"text" : "c"}, "valueCodeableConcept" : {"text" : "a"}})"},
        {ffmtXML,
         R"(<TestScript xmlns="http://hl7.org/fhir"><setup><action><assert><path value="a"/><label value="l"/><path value="b"/></assert></action></setup></TestScript>)",
         "TestScript.setup.action[0].assert.path: a second element for a member that holds one, left out",
         R"({"resourceType" : "TestScript", "setup" : {"action" : [{"assert" : {"label" : "l", "path" : "a"}}]}})"},
        {ffmtJSON, R"({"resourceType":"Patient","gender":"male","active":true,"id":"1"})", "",
         R"({"resourceType" : "Patient", "id" : "1", "active" : true, "gender" : "male"})"},
    };
    for (const StableCase& c : cases) {
        SCOPED_TRACE(c.Text);
        TMVFHIRReadLog log;
        auto read = Read(c.Text, c.Format, log);
        // Joined without a separator: a second issue makes the string longer than the expected
        // one, so the comparison also checks the count.
        std::string issues;
        for (const TMVFHIRReadIssue& issue : log.Issues()) issues += issue.Text();
        EXPECT_EQ(issues, c.Issue);
        const std::string json = read->AsJSON();
        const std::string xml = read->AsXML();
        EXPECT_EQ(json, c.JSON);
        // One log serves all the reads of written text below and must still be empty at the end,
        // as the writer's own output may not contain anything the reader objects to.
        TMVFHIRReadLog again;
        // Writing must be a fixed point: reading the written text and writing it again gives the
        // same bytes. The next check asks the same of XML.
        EXPECT_EQ(Read(json, ffmtJSON, again)->AsJSON(), json);
        EXPECT_EQ(Read(xml, ffmtXML, again)->AsXML(), xml);
        if (c.Format == ffmtXML) {
            // For input that came as XML, going once more through XML must also lead to the same
            // JSON, so the two writers agree on the content.
            EXPECT_EQ(Read(xml, ffmtXML, again)->AsJSON(), json);
        }
        EXPECT_TRUE(again.Issues().empty()) << again.Issues()[0].Text();
    }
    // An element holding only content kept from the other encoding is not
    // written empty there (it would not read back).
    TMVFHIRReadLog log;
    // "texv" is no element of code, so each code here holds nothing but unknown JSON.
    auto fromJSON = Read(R"({"resourceType":"Observation","status":"final","code":{"texv":"c"},"component":[{"code":{"texv":"d"}}]})",
                         ffmtJSON, log);
    const std::string xml = fromJSON->AsXML();
    // Emptiness passes upwards: the component's only child has nothing to write in XML, so the
    // component goes too, not just its code.
    EXPECT_EQ(xml, R"(<Observation xmlns="http://hl7.org/fhir"><status value="final" /></Observation>)");
    EXPECT_EQ(Read(xml, ffmtXML, log)->AsXML(), xml);
    // The reverse direction: the name holds only an unknown XML element, so JSON gets neither an
    // empty object nor an empty name array.
    auto fromXML = Read(R"(<Patient xmlns="http://hl7.org/fhir"><name><foo value="1"/></name><active value="true"/></Patient>)",
                        ffmtXML, log);
    const std::string json = fromXML->AsJSON();
    EXPECT_EQ(json, R"({"resourceType" : "Patient", "active" : true})");
    EXPECT_EQ(Read(json, ffmtJSON, log)->AsJSON(), json);
}

// Faults the FHIR reader fuzz targets found: what reads writes text that
// reads back the same, or the writer refuses.
TEST_F(FHIRReadIssues, WhatReadsWritesTextThatReadsBack) {
    // An element whose only content is an attribute (an extension's url).
    TMVFHIRReadLog strict(frmStrict);
    // Strict mode makes this read a check in itself: a birthDate that has only an extension, and
    // an extension that has only a url, must raise nothing.
    auto extension = Read(R"({"resourceType":"Patient","_birthDate":{"extension":[{"url":"http://x"}]}})", ffmtJSON, strict);
    const std::string xml = extension->AsXML();
    // In XML the url is an attribute, so the extension has no child elements. A writer judging
    // emptiness by children alone would drop it, and birthDate with it.
    EXPECT_EQ(xml, R"(<Patient xmlns="http://hl7.org/fhir"><birthDate><extension url="http://x"/></birthDate></Patient>)");
    EXPECT_EQ(Read(xml, ffmtXML, strict)->AsXML(), xml);
    // A narrative with a control character, which FHIR XML cannot carry.
    TMVFHIRReadLog log;
    // In the raw literal the \b stays two characters, which JSON reads as the control character
    // U+0008. The text is valid JSON, so the issue comes from the narrative and not from the
    // syntax.
    Read(R"({"resourceType":"Patient","text":{"status":"generated","div":"<div>a\bb</div>"}})", ffmtJSON, log);
    ASSERT_EQ(log.Issues().size(), 1u);
    EXPECT_EQ(log.Issues()[0].Path, "Patient.text.div");
    // A narrative that is not XHTML, holding carriage returns: written as
    // references (a parser would turn CR LF into LF), so that it reads back
    // as written.
    auto narrative = Read("{\"resourceType\":\"Patient\",\"text\":{\"status\":\"generated\",\"div\":\"a\\r\\nb\\rc <\"}}",
                          ffmtJSON, log);
    const std::string escaped = narrative->AsXML();
    // Both carriage returns become references while the line feed stays as it is, and the "<" is
    // escaped because the text is not markup. The closing tag in the fragment shows that the
    // writer put the text inside a div.
    EXPECT_NE(escaped.find("a&#13;\nb&#13;c &lt;</div>"), std::string::npos) << escaped;
    EXPECT_EQ(Read(escaped, ffmtXML, log)->AsXML(), escaped);
    // A resource type read from JSON that is no XML name is refused by the
    // XML writer rather than written as text that is not XML.
    auto odd = Read(R"({"resourceType":"a b","id":"1"})", ffmtJSON, log);
    EXPECT_THROW(odd->AsXML(), EMVError);
}

// A decimal's digits carry its precision, so the reader must hold the text itself and not just a
// number made from it.
TEST_F(FHIRReadIssues, DecimalsKeepTheirText) {
    const std::string text = mvtest::ReadFile(Fixture("observation-decimals.json"));
    TMVFHIRReadLog log;
    auto observation = Read(text, ffmtJSON, log);
    EXPECT_TRUE(log.Issues().empty());
    const std::string json = observation->AsJSON();
    // Numerals that a trip through a double could alter: 6.0 and 125.00 could lose their zeros,
    // 1e2 its notation, and 12345678901234567890 has more digits than a double can hold exactly.
    for (const char* number : {"66.899999999999991", "42.73761737106997", "6.0", "125.00", "12345678901234567890",
                               "1e2", "-0.000100", "185"})
        EXPECT_NE(json.find(std::string("\"value\" : ") + number), std::string::npos) << number << " in " << json;
    // The loop looks at selected numerals only; this compares the whole document with the
    // original.
    EXPECT_EQ(mvtest::JSONDifference(Parse(text).get(), Parse(json).get()), "");
    // Through XML and back, and XML to XML.
    const std::string xml = observation->AsXML();
    EXPECT_NE(xml.find(R"(<value value="66.899999999999991" />)"), std::string::npos);
    // Original JSON to object, to XML, to object and to JSON again, compared with the original, so
    // XML must carry the digits as exactly as JSON does.
    EXPECT_EQ(mvtest::JSONDifference(Parse(text).get(), Parse(Read(xml, ffmtXML, log)->AsJSON()).get()), "");
    EXPECT_EQ(Read(xml, ffmtXML, log)->AsXML(), xml);
    // The number is still available beside the text. The first step of the path names the choice
    // without its type (valueQuantity in the text), the second the quantity's value, the third the
    // primitive's own content.
    EXPECT_DOUBLE_EQ(observation->GetFloat("value/value/value"), 66.899999999999991);
}

TEST_F(FHIRReadIssues, PrimitiveIdsAndExtensionsRoundTripInBothEncodings) {
    // The two fixtures must describe the same patient, because results from one are compared with
    // the other. A change to one needs the same change in its partner.
    const std::string json = mvtest::ReadFile(Fixture("patient-extension-without-value.json"));
    const std::string xml = mvtest::ReadFile(Fixture("patient-extension-without-value.xml"));
    TMVFHIRReadLog log;
    auto fromJSON = Read(json, ffmtJSON, log);
    auto fromXML = Read(xml, ffmtXML, log);
    // Checked before the conversions below, so an issue seen here comes from the fixtures
    // themselves and not from text the writer made.
    EXPECT_TRUE(log.Issues().empty()) << log.Issues()[0].Text();
    // JSON -> JSON, XML -> JSON, JSON -> XML -> JSON, XML -> XML, JSON -> XML, XML -> JSON -> XML.
    auto throughXML = Read(fromJSON->AsXML(), ffmtXML, log);
    auto throughJSON = Read(fromXML->AsJSON(), ffmtJSON, log);
    // The original JSON is the yardstick for three routes: from JSON, from XML, and from JSON
    // through XML.
    for (const auto* resource : {fromJSON.get(), fromXML.get(), throughXML.get()})
        EXPECT_EQ(mvtest::JSONDifference(Parse(json).get(), Parse(resource->AsJSON()).get()), "");
    TXMLDocument expected = NewXMLDocument(xml);
    // The same check against the XML fixture, this time including the route from XML through JSON.
    for (const auto* resource : {fromXML.get(), fromJSON.get(), throughJSON.get()}) {
        TXMLDocument written = NewXMLDocument(resource->AsXML());
        EXPECT_EQ(mvtest::XMLDifference(expected->document_element(), written->document_element()), "");
    }
    // An element with extensions and no value has no value attribute.
    EXPECT_EQ(fromJSON->AsXML().find("value=\"\""), std::string::npos);
    EXPECT_NE(fromJSON->AsXML().find(R"(<birthDate><extension url="http://hl7.org/fhir/StructureDefinition/patient-birthTime">)"),
              std::string::npos);
    // The typed view of the same members.
    auto* gender = dynamic_cast<TPrimitive*>(fromXML->GetObject("gender"));
    // The cast gives null if the member is not a primitive, and the lines below use the pointer,
    // so the test has to stop here.
    ASSERT_NE(gender, nullptr);
    // The id belongs to the primitive itself, which is the part JSON carries in the separate
    // "_gender" member.
    EXPECT_EQ(gender->GetString("id/value"), "g1");
    EXPECT_EQ(gender->GetString("extension(1)/value/value"), "as recorded");
    // The birthDate object exists because of its extension but has no value. HasValue tells this
    // apart from a value that was read.
    EXPECT_FALSE(dynamic_cast<TPrimitive*>(fromXML->GetObject("birthDate"))->HasValue());
}

// The same resource is encoded in five ways, and the reader must find the encoding from the byte
// order mark alone, as the call gives no hint.
TEST_F(FHIRReadIssues, TextWithAByteOrderMarkIsDecoded) {
    // The same text is spelled out again in both helpers below as a UTF-32 literal. A change here
    // must be made there too.
    const std::string text = R"({"resourceType":"Patient","name":[{"family":"Zoë 😀"}]})";
    auto utf16 = [&](bool ABigEndian) {
        std::string out = ABigEndian ? "\xFE\xFF" : "\xFF\xFE";
        std::u16string units;
        for (char32_t c : std::u32string{U"{\"resourceType\":\"Patient\",\"name\":[{\"family\":\"Zoë 😀\"}]}"}) {
            // Characters above U+FFFF need two units. For U+1F600 the remainder is 0xF600: its
            // upper bits give 0xD800 + 0x3D = 0xD83D and its lower ten bits 0xDC00 + 0x200 =
            // 0xDE00.
            if (c >= 0x10000) {
                units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                units += static_cast<char16_t>(c);
            }
        }
        for (char16_t unit : units) {
            // Bytes are split by hand so that the result does not depend on the byte order of the
            // machine. The unit 0xD83D becomes D8 3D in big endian and 3D D8 in little endian.
            const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
            out += ABigEndian ? high : low;
            out += ABigEndian ? low : high;
        }
        return out;
    };
    auto utf32 = [&](bool ABigEndian) {
        // The length is given because both marks contain NUL bytes, at which a plain literal would
        // be cut.
        std::string out = ABigEndian ? std::string("\0\0\xFE\xFF", 4) : std::string("\xFF\xFE\0\0", 4);
        // Four bytes per character, taken by shifting: big endian starts with a shift of 24 and
        // ends with 0, little endian goes the other way. U+1F600 becomes 00 01 F6 00 in big
        // endian.
        for (char32_t c : std::u32string{U"{\"resourceType\":\"Patient\",\"name\":[{\"family\":\"Zoë 😀\"}]}"})
            for (int k = 0; k < 4; ++k) out += static_cast<char>(c >> (8 * (ABigEndian ? 3 - k : k)));
        return out;
    };
    // The little-endian UTF-32 mark begins with the same FF FE as the UTF-16 one, so a reader that
    // tested for UTF-16 first would take this text for the wrong encoding.
    for (const std::string& data : {"\xEF\xBB\xBF" + text, utf16(false), utf16(true), utf32(false), utf32(true)}) {
        TMVFHIRReadLog log;
        EXPECT_EQ(Read(data, ffmtJSON, log)->GetString("name(1)/family/value"), "Zoë 😀");
    }
    const std::string xml = "\xEF\xBB\xBF<Patient xmlns=\"http://hl7.org/fhir\"><id value=\"é\"/></Patient>";
    TMVFHIRReadLog log;
    EXPECT_EQ(Read(xml, ffmtXML, log)->GetString("id/value"), "é");
}

// The narrative is kept as markup, including the nodes that are neither elements nor text and that
// a parser may discard by default.
TEST_F(FHIRReadIssues, NarrativeCommentsAndProcessingInstructionsSurvive) {
    const std::string xml =
        R"(<Patient xmlns="http://hl7.org/fhir"><text><status value="generated"/>)"
        R"(<div xmlns="http://www.w3.org/1999/xhtml"><!-- reviewed --><p>Hi</p><?render fast?></div></text></Patient>)";
    TMVFHIRReadLog log;
    auto patient = Read(xml, ffmtXML, log);
    // The whole div is one string value, so the checks below can look for markup in it.
    const std::string div = patient->GetString("text/div/value");
    EXPECT_NE(div.find("<!-- reviewed -->"), std::string::npos) << div;
    EXPECT_NE(div.find("<?render fast?>"), std::string::npos) << div;
    // Found unescaped in the output: the narrative is written as markup again, not as text with
    // its angle brackets replaced.
    EXPECT_NE(patient->AsXML().find("<!-- reviewed --><p>Hi</p><?render fast?>"), std::string::npos);
    // XML to JSON to XML and back to an object. The div must be the identical string at the end,
    // so neither encoding may reformat it.
    auto again = Read(Read(patient->AsJSON(), ffmtJSON, log)->AsXML(), ffmtXML, log);
    EXPECT_EQ(again->GetString("text/div/value"), div);
}

}  // namespace

namespace {

// A NUL in a name or value read: every message and path carries the text
// whole, the NUL shown as \u0000, and every failure is an EMVError.
struct NulCase {
    const char* Name;
    // The raw literals hold the six characters of the escape, not a NUL byte. The NUL comes into
    // being when the JSON is parsed, so the text can be joined and streamed like any other.
    std::string Text;  // one resource (the Bundle's entry for the streamed reader)
    const char* Issue;  // the issue's text
};

const NulCase kNulCases[] = {
    {"a NUL in an unknown element's name", std::string(R"({"resourceType":"Patient","a\u0000b":1})"),
     "Patient.a\\u0000b: unknown element"},
    {"a NUL in a nested unknown element's name", std::string(R"({"resourceType":"Patient","name":[{"x\u0000":1}]})"),
     "Patient.name[0].x\\u0000: unknown element"},
    {"a NUL in the resource type", std::string(R"({"resourceType":"Pat\u0000ient","id":"1"})"),
     "Pat\\u0000ient: unknown resource type \"Pat\\u0000ient\" (its content is kept as it is)"},
};

// One text goes through the three ways of reading, whole, by line and as a stream, and the issue
// must read the same apart from the place put before it.
TEST_F(FHIRReadIssues, ANulInAPathOrMessageIsShownWholeEverywhere) {
    for (const NulCase& c : kNulCases) {
        SCOPED_TRACE(c.Name);
        // The whole read.
        TMVFHIRReadLog lenient;
        EXPECT_NO_THROW(Read(c.Text, ffmtJSON, lenient));
        ASSERT_FALSE(lenient.Issues().empty());
        // The full text is compared, so a message cut short at the NUL fails even though its
        // beginning is right.
        EXPECT_EQ(lenient.Issues()[0].Text(), c.Issue);
        try {
            TMVFHIRReadLog strict(frmStrict);
            Read(c.Text, ffmtJSON, strict);
            ADD_FAILURE() << "strict read did not raise";
        } catch (const EMVFHIRReaderError& e) {
            EXPECT_EQ(std::string(e.what()), c.Issue);
        }

        // NDJSON, both modes (a lenient line of an unknown type is refused
        // as no resource, by a message of its own).
        const bool namesTheType = std::string_view(c.Issue).starts_with("Pat\\u0000");
        for (TMVFHIRReadMode mode : {frmLenient, frmStrict}) {
            if (namesTheType && mode == frmLenient) continue;
            NdjsonOptions options;
            options.Mode = mode;
            // The name given here only labels the messages, with the line number after it, as in
            // "lines.ndjson:1: ". The text itself arrives through Push.
            NdjsonParser parser("lines.ndjson", options);
            parser.Push(c.Text + "\n");
            // Marks the end of the input before Next is asked for the resource.
            parser.Finish();
            try {
                std::unique_ptr<TMVFHIRObject> resource = parser.Next();
                // Reached only if Next returned, which in strict mode means that the issue was not
                // raised. The catch below makes the opposite check for lenient mode.
                EXPECT_EQ(mode, frmLenient) << "strict NDJSON did not raise";
                ASSERT_FALSE(parser.Issues().empty());
                EXPECT_EQ(parser.Issues()[0].Text(), std::string("lines.ndjson:1: ") + c.Issue);
            } catch (const EMVError& e) {
                EXPECT_EQ(mode, frmStrict) << e.what();
                EXPECT_EQ(std::string(e.what()), std::string("lines.ndjson:1: ") + c.Issue);
            }
        }

        // A streamed Bundle holding the resource, both modes.
        const std::string bundle = R"({"resourceType":"Bundle","type":"collection","entry":[{"resource":)" + c.Text + "}]}";
        const std::string inBundle = std::string("Bundle.entry[0].resource") + (c.Issue + std::strlen("Patient"));
        for (TMVFHIRReadMode mode : {frmLenient, frmStrict}) {
            if (namesTheType) continue;  // its path names the type
            // Declared before the reader built on it, so it is also destroyed after it.
            std::istringstream stream(bundle);
            BundleStreamOptions options;
            options.Mode = mode;
            BundleStreamReader reader(stream, "bundle.json", options);
            try {
                StreamedEntry entry;
                // Entries are read on demand, so the loop has to run to the end before the issues
                // are complete. The entries themselves are not looked at.
                while (reader.Next(entry)) {
                }
                EXPECT_EQ(mode, frmLenient) << "strict streamed read did not raise";
                ASSERT_FALSE(reader.Issues().empty());
                EXPECT_EQ(reader.Issues()[0].Text(), inBundle);
            } catch (const EMVError& e) {
                EXPECT_EQ(mode, frmStrict) << e.what();
                // Searched for, so the message may carry more than the issue, such as the name of
                // the source.
                EXPECT_NE(std::string(e.what()).find(inBundle), std::string::npos) << e.what();
            }
        }
    }
    // XML cannot carry a NUL: a reference to one is refused, by an EMVError.
    for (TMVFHIRReadMode mode : {frmLenient, frmStrict}) {
        // The mode makes no difference here: a reference to character 0 is not well-formed XML, so
        // there is no document to read leniently.
        TMVFHIRReadLog log(mode);
        EXPECT_THROW(Read(R"(<Patient xmlns="http://hl7.org/fhir"><id value="a&#0;b"/></Patient>)", ffmtXML, log),
                     EMVError);
    }
}

// A resource that holds nothing but its type is a resource: kept where it is
// nested as at the top level, in both encodings, strict reading included.
struct EmptyResourceCase {
    // The JSON and XML of one case must describe the same resource, as the results of reading them
    // are compared with each other.
    const char* Name;
    const char* JSON;
    const char* XML;
};

// The last row adds a second entry after the empty Bundle, so a lost resource or shifted entry
// would show. The row with an entry holding only its resource matters too: if the Patient were
// taken for empty, the entry would go with it.
const EmptyResourceCase kEmptyResources[] = {
    {"a Bundle entry's resource",
     R"({"resourceType":"Bundle","type":"collection","entry":[{"fullUrl":"urn:uuid:1","resource":{"resourceType":"Patient"}}]})",
     R"(<Bundle xmlns="http://hl7.org/fhir"><type value="collection"/><entry><fullUrl value="urn:uuid:1"/><resource><Patient/></resource></entry></Bundle>)"},
    {"an entry holding only its resource",
     R"({"resourceType":"Bundle","type":"collection","entry":[{"resource":{"resourceType":"Patient"}}]})",
     R"(<Bundle xmlns="http://hl7.org/fhir"><type value="collection"/><entry><resource><Patient/></resource></entry></Bundle>)"},
    {"a parameter's resource",
     R"({"resourceType":"Parameters","parameter":[{"name":"p","resource":{"resourceType":"Patient"}}]})",
     R"(<Parameters xmlns="http://hl7.org/fhir"><parameter><name value="p"/><resource><Patient/></resource></parameter></Parameters>)"},
    {"a contained resource", R"({"resourceType":"Patient","contained":[{"resourceType":"Organization"}],"active":true})",
     R"(<Patient xmlns="http://hl7.org/fhir"><contained><Organization/></contained><active value="true"/></Patient>)"},
    {"an empty Bundle in an entry",
     R"({"resourceType":"Bundle","type":"collection","entry":[{"resource":{"resourceType":"Bundle"}},{"fullUrl":"urn:uuid:2"}]})",
     R"(<Bundle xmlns="http://hl7.org/fhir"><type value="collection"/><entry><resource><Bundle/></resource></entry><entry><fullUrl value="urn:uuid:2"/></entry></Bundle>)"},
};

TEST_F(FHIRReadIssues, ANestedResourceHoldingOnlyItsTypeIsKept) {
    for (const EmptyResourceCase& c : kEmptyResources) {
        SCOPED_TRACE(c.Name);
        // All three logs are strict, so a nested resource reported as empty content would raise
        // instead of passing unnoticed.
        TMVFHIRReadLog fromJSON(frmStrict), fromXML(frmStrict), again(frmStrict);
        // Declared outside the ASSERT_NO_THROW statements, since a variable declared inside one
        // would be gone after it.
        std::unique_ptr<TMVFHIRObject> json, xml;
        ASSERT_NO_THROW(json = Read(c.JSON, ffmtJSON, fromJSON));
        ASSERT_NO_THROW(xml = Read(c.XML, ffmtXML, fromXML));
        EXPECT_TRUE(fromJSON.Issues().empty());
        EXPECT_TRUE(fromXML.Issues().empty());
        // JSON -> JSON, XML -> XML, JSON -> XML -> JSON; the two encodings
        // read the same.
        EXPECT_EQ(mvtest::JSONDifference(Parse(json->AsJSON()).get(), Parse(c.JSON).get()), "") << json->AsJSON();
        // The documents are temporaries that live until the whole expression has been evaluated,
        // so their elements are still valid during the comparison.
        EXPECT_EQ(mvtest::XMLDifference(NewXMLDocument(xml->AsXML())->document_element(),
                                        NewXMLDocument(c.XML)->document_element()),
                  "")
            << xml->AsXML();
        std::unique_ptr<TMVFHIRObject> crossed;
        // From JSON through XML: the empty nested resource must be written as an element such as
        // <Patient/> and read back as a resource.
        ASSERT_NO_THROW(crossed = Read(json->AsXML(), ffmtXML, again)) << json->AsXML();
        EXPECT_EQ(crossed->AsJSON(), json->AsJSON());
        // Objects read from either encoding write identical JSON, so the empty resource is held
        // the same way whichever text it came from.
        EXPECT_EQ(xml->AsJSON(), json->AsJSON());
    }
    // An entry without a resource stays without one, a made Bundle entry
    // that was given no resource writes none.
    TMVFHIRReadLog log(frmStrict);
    // The counterpart to the table: keeping empty resources must not make one appear where the
    // text had none.
    auto bundle = Read(R"({"resourceType":"Bundle","type":"collection","entry":[{"fullUrl":"urn:uuid:1"}]})", ffmtJSON, log);
    EXPECT_EQ(bundle->AsJSON(), R"({"resourceType" : "Bundle", "type" : "collection", "entry" : [{"fullUrl" : "urn:uuid:1"}]})");
    EXPECT_EQ(bundle->AsXML(),
              R"(<Bundle xmlns="http://hl7.org/fhir"><type value="collection" /><entry><fullUrl value="urn:uuid:1" /></entry></Bundle>)");
    auto made = GlobalFHIRLibrary()->CreateResource("Bundle", fverSTU3, "");
    // The path creates what it passes through: entry 1 does not exist before this call. Nothing is
    // said about its resource, and the output below must not invent one.
    made->SetString("entry(1)/fullUrl/value", "urn:uuid:1");
    // There is no type member either, since only what was set is written.
    EXPECT_EQ(made->AsJSON(), R"({"resourceType" : "Bundle", "entry" : [{"fullUrl" : "urn:uuid:1"}]})");
    EXPECT_EQ(made->AsXML(), R"(<Bundle xmlns="http://hl7.org/fhir"><entry><fullUrl value="urn:uuid:1" /></entry></Bundle>)");
}

// A lone surrogate escape cannot be a character: the value keeps U+FFFD in
// its place, and the read reports it with its path (strict reads raise).
struct SurrogateCase {
    const char* Name;
    const char* Text;
    // Where the issue is reported, which is not always a value: a bad member name is shown with
    // U+FFFD in the path itself, and content below an unknown element is reported at that element.
    const char* Path;
    const char* Family;  // the family name read, "" when the case has none
};

const SurrogateCase kSurrogates[] = {
    {"a lone high surrogate", R"({"resourceType":"Patient","name":[{"family":"a\ud800b"}]})", "Patient.name[0].family",
     "a\xEF\xBF\xBD" "b"},
    {"a lone low surrogate", R"({"resourceType":"Patient","name":[{"family":"\udc00"}]})", "Patient.name[0].family",
     "\xEF\xBF\xBD"},
    {"a high surrogate before another character", R"({"resourceType":"Patient","name":[{"family":"\ud800\u0041"}]})",
     "Patient.name[0].family", "\xEF\xBF\xBD" "A"},
    {"a high surrogate at the end", R"({"resourceType":"Patient","name":[{"family":"x\uDBFF"}]})",
     "Patient.name[0].family", "x\xEF\xBF\xBD"},
    {"two high surrogates", R"({"resourceType":"Patient","name":[{"family":"\ud800\ud800"}]})",
     "Patient.name[0].family", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"in an array of primitives", R"({"resourceType":"Patient","name":[{"given":["ok","\ud800"]}]})",
     "Patient.name[0].given[1]", ""},
    {"in a primitive's extension", R"({"resourceType":"Patient","_gender":{"extension":[{"url":"u","valueString":"\udfff"}]}})",
     "Patient.gender.extension[0].valueString", ""},
    {"in a member name", R"({"resourceType":"Patient","\ud800x":1})", "Patient.\xEF\xBF\xBDx", ""},
    {"in unknown content", R"({"resourceType":"Patient","other":{"a":["\udc00"]}})", "Patient.other", ""},
    {"in the resource type", R"({"resourceType":"Patient\ud800"})", "Patient\xEF\xBF\xBD.resourceType", ""},
};

// Lenient and strict reads are paired as in the oddity test, with the repaired value checked as
// well.
TEST_F(FHIRReadIssues, ALoneSurrogateEscapeIsAnIssue) {
    for (const SurrogateCase& c : kSurrogates) {
        SCOPED_TRACE(std::string(c.Name) + ": " + c.Text);
        TMVFHIRReadLog lenient;
        std::unique_ptr<TMVFHIRObject> patient;
        ASSERT_NO_THROW(patient = Read(c.Text, ffmtJSON, lenient));
        bool found = false;
        // Any issue in the log may match, as a damaged name or type can cause others besides this
        // one.
        for (const TMVFHIRReadIssue& issue : lenient.Issues())
            found = found || (issue.Path == c.Path && issue.Message.find("lone surrogate") != std::string::npos);
        EXPECT_TRUE(found) << (lenient.Issues().empty() ? "no issue" : lenient.Issues()[0].Text());
        // Tests the first character, so rows without an expected family skip the lookup. In those
        // the surrogate sits somewhere other than in the family name.
        if (*c.Family) {
            EXPECT_EQ(patient->GetString("name(1)/family/value"), c.Family);
        }

        TMVFHIRReadLog strict(frmStrict);
        try {
            Read(c.Text, ffmtJSON, strict);
            ADD_FAILURE() << "strict read did not raise";
        } catch (const EMVFHIRReaderError& e) {
            // Strict reading must stop at the place that lenient reading reports first, so both
            // find the faults in the same order.
            EXPECT_EQ(e.Path(), lenient.Issues().front().Path);
        }
    }
    // A pair is one character, without an issue; so is an escape of a
    // character that is no surrogate.
    TMVFHIRReadLog strict(frmStrict);
    // The pair joins into one character: 0xD83D gives 0x3D for the upper bits and 0xDE00 gives
    // 0x200 for the lower ones, which makes U+1F600, four bytes in UTF-8. Strict mode would raise
    // if either half were taken for a lone surrogate.
    auto patient = Read(R"({"resourceType":"Patient","name":[{"family":"\ud83d\ude00 \u00e9"}]})", ffmtJSON, strict);
    EXPECT_EQ(patient->GetString("name(1)/family/value"), "\xF0\x9F\x98\x80 \xC3\xA9");
    EXPECT_TRUE(strict.Issues().empty());
}

}  // namespace
