/*
 * Exercises the XML writer and reader for STU3 resources, with JSON as the second encoding to
 * check against. The first three tests push the example files through and judge the result by
 * schema, by XML comparison and by JSON comparison. The remaining tests pin exact output, read
 * values and errors on small resources built by hand or parsed from literals. In both, FromJSON or
 * FromXML produces an object, and AsXML or AsJSON writes it out again.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fhir_test_support.h"

using namespace mv;
using mvtest::FromJSON;
using mvtest::FromXML;
using mvtest::Parse;
using mvtest::STU3Test;

namespace {

class FHIRXML : public STU3Test {};

// The one official example that uses elements its STU3 type does not define
// (AdverseEvent.kind, event, severity); its own XML fails the STU3 schema too.
// They are kept in the encoding they were read from, not carried across.
bool IsNonConformantExample(const std::filesystem::path& file) {
    // Only the JSON-to-XML-to-JSON test skips this file. The XML round trip stays within one
    // encoding, so the extra elements are kept there.
    return file.stem() == "adverseevent-example";
}

TEST_F(FHIRXML, WrittenXMLOfEveryExampleIsSchemaValid) {
    const std::filesystem::path schema = mvtest::FHIRSchema();
    // The shell probe returns 0 only when xmllint is on the path.
    if (schema.empty() || std::system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint or the fhir@3.3.1 schema is missing (scripts/setup.sh, scripts/fetch-fhir-package.sh)";
    // The process id keeps parallel test processes out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("mvfhir_xsd_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string files;
    for (const auto& file : mvtest::ExampleFiles("json")) {
        const auto out = dir / (file.stem().string() + ".xml");
        // The temporary stream closes at the end of this statement, so each file is complete on
        // disk before xmllint opens it.
        std::ofstream(out) << FromJSON(mvtest::ReadFile(file))->AsXML();
        files += " " + out.string();
    }
    const std::string log = (dir / "xmllint.log").string();
    const int status = std::system(("xmllint --noout --schema " + schema.string() + files + " 2> " + log).c_str());
    // The log lives inside the directory, so it must be read before remove_all. Checking the
    // status last means a failure leaves no files behind.
    std::string output = mvtest::ReadFile(log);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(status, 0) << output.substr(0, 4000);
}

TEST_F(FHIRXML, EveryOfficialXMLExampleRoundTrips) {
    auto files = mvtest::ExampleFiles("xml");
    // An exact count, fatal on mismatch, because a missing or partial example set would otherwise
    // let the loop pass having tested little or nothing.
    ASSERT_EQ(files.size(), 528u);
    int failures = 0;
    for (const auto& file : files) {
        const std::string text = mvtest::ReadFile(file);
        std::string difference;
        try {
            std::string written = FromXML(text)->AsXML();
            TXMLDocument source = NewXMLDocument(text, true);
            TXMLDocument result = NewXMLDocument(written, true);
            // Parsed documents are compared rather than strings, since the writer has its own
            // layout, such as the space before a closing slash.
            difference = mvtest::XMLDifference(source->document_element(), result->document_element());
        } catch (const std::exception& e) {
            // An exception is turned into a difference, so one bad file is reported by name and
            // the loop carries on.
            difference = std::string("raised: ") + e.what();
        }
        // The counter rises only for a non-empty difference, and messages stop after 20. With 25
        // bad files, 20 are listed and the final check still shows 25.
        if (!difference.empty() && ++failures <= 20) ADD_FAILURE() << file.filename() << ": " << difference;
    }
    EXPECT_EQ(failures, 0);
}

TEST_F(FHIRXML, EveryJSONExampleSurvivesTheTripThroughXML) {
    int failures = 0;
    for (const auto& file : mvtest::ExampleFiles("json")) {
        if (IsNonConformantExample(file)) continue;
        const std::string text = mvtest::ReadFile(file);
        std::string difference;
        try {
            auto again = FromXML(FromJSON(text)->AsXML());
            difference = mvtest::JSONDifference(Parse(text).get(), Parse(again->AsJSON()).get());
        } catch (const std::exception& e) {
            difference = std::string("raised: ") + e.what();
        }
        if (!difference.empty() && ++failures <= 20) ADD_FAILURE() << file.filename() << ": " << difference;
    }
    EXPECT_EQ(failures, 0);
}

TEST_F(FHIRXML, WriterForms) {
    auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    EXPECT_EQ(patient->AsXML(), R"(<Patient xmlns="http://hl7.org/fhir"/>)");
    patient->SetString("id/value", "1");
    patient->SetBoolean("active/value", true);
    // Path indexes start at 1, and setting a value under name(1) creates the missing entry.
    patient->SetString("name(1)/family/value", "James");
    patient->SetString("name(1)/given(1)/value", "John");
    patient->SetString("name(1)/given(2)/value", "James");
    EXPECT_EQ(patient->AsXML(),
              R"(<Patient xmlns="http://hl7.org/fhir"><id value="1" /><active value="true" /><name><family value="James" /><given value="John" /><given value="James" /></name></Patient>)");

    // An inherited attribute member (Element.id) is an attribute; escapes.
    patient->SetString("name(1)/id/value", "n1");
    // Tab, newline and carriage return must come out as character references, because an XML
    // parser turns the literal characters in an attribute into spaces.
    patient->SetString("name(1)/family/value", "A&B <\"C\">\tline\nnext\r");
    EXPECT_NE(patient->AsXML().find(R"(<name id="n1"><family value="A&amp;B &lt;&quot;C&quot;&gt;&#9;line&#10;next&#13;" />)"),
              std::string::npos)
        << patient->AsXML();
    // Character 7 is not allowed in XML 1.0 even as a reference, so the writer has to refuse it.
    patient->SetString("name(1)/family/value", "bell\x07");
    EXPECT_THROW(patient->AsXML(), EMVError);
}

TEST_F(FHIRXML, ChoicesResourcesAndNarrative) {
    auto patient = FromJSON(R"({"resourceType" : "Patient", "text" : {"status" : "generated", "div" : "<div xmlns=\"http://www.w3.org/1999/xhtml\"><p>Hi &amp; bye</p></div>"}, "deceasedBoolean" : true})");
    const std::string xml = patient->AsXML();
    EXPECT_EQ(xml, R"(<Patient xmlns="http://hl7.org/fhir"><text><status value="generated" /><div xmlns="http://www.w3.org/1999/xhtml"><p>Hi &amp; bye</p></div></text><deceasedBoolean value="true" /></Patient>)");
    auto back = FromXML(xml);
    // The narrative travels as real markup but reads back as one string, with its namespace and
    // its single level of escaping intact.
    EXPECT_EQ(back->GetString("text/div/value"), R"(<div xmlns="http://www.w3.org/1999/xhtml"><p>Hi &amp; bye</p></div>)");
    EXPECT_TRUE(back->GetBoolean("deceased/value"));

    auto plainText = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    // Text that is not markup is escaped and wrapped in an XHTML div.
    plainText->SetString("text/div/value", "not <xhtml");
    EXPECT_NE(plainText->AsXML().find(R"(<div xmlns="http://www.w3.org/1999/xhtml">not &lt;xhtml</div>)"), std::string::npos);

    auto bundle = FromJSON(R"({"resourceType" : "Bundle", "entry" : [{"resource" : {"resourceType" : "Patient", "id" : "p1"}}]})");
    EXPECT_EQ(bundle->AsXML(), R"(<Bundle xmlns="http://hl7.org/fhir"><entry><resource><Patient><id value="p1" /></Patient></resource></entry></Bundle>)");
    auto observation = FromJSON(R"({"resourceType" : "Observation", "contained" : [{"resourceType" : "Patient", "id" : "c1"}]})");
    const std::string containedXML = observation->AsXML();
    EXPECT_EQ(containedXML, R"(<Observation xmlns="http://hl7.org/fhir"><contained><Patient><id value="c1" /></Patient></contained></Observation>)");
    auto readBack = FromXML(containedXML);
    // The type comes from the element inside contained. GetItem counts from 0, unlike the path
    // indexes.
    EXPECT_EQ(dynamic_cast<TMVFHIRObject*>(readBack->GetArray("contained")->GetItem(0))->TypeName(), "Patient");
    EXPECT_EQ(readBack->AsJSON(), observation->AsJSON());
}

TEST_F(FHIRXML, ReaderValuesAndErrors) {
    // The root element decides the type here, overriding the "Observation" passed as second
    // argument.
    auto patient = FromXML(R"(<Patient xmlns="http://hl7.org/fhir"><!-- c --><id value="p1"/>
        <active value="True"/><multipleBirthInteger value="12a"/><name><given value="a"/><given value="b"/><given value="c"/></name>
        <birthDate value="1974-12-25"/><unknown value="x"/></Patient>)", "Observation");
    EXPECT_EQ(patient->TypeName(), "Patient");
    EXPECT_EQ(patient->GetString("id/value"), "p1");
    // Malformed values do not raise: "True" with a capital reads as false, and "12a" gives 0, not
    // 12.
    EXPECT_FALSE(patient->GetBoolean("active/value"));
    EXPECT_EQ(patient->GetInteger("multipleBirth/value"), 0);
    EXPECT_EQ(patient->GetArray("name")->Count(), 1);
    EXPECT_EQ(patient->GetString("name(1)/given(3)/value"), "c");
    EXPECT_EQ(patient->GetString("birthDate/value"), "1974-12-25");
    // One above the largest signed 32-bit integer, 2147483647, yields 0 instead of wrapping. The
    // missing namespace is accepted too.
    EXPECT_EQ(FromXML(R"(<Patient><multipleBirthInteger value="2147483648"/></Patient>)")->GetInteger("multipleBirth/value"), 0);

    // A root without content is well-formed yet still an error, distinct from the parse errors for
    // a mismatched tag and for empty text.
    const std::pair<const char*, const char*> errors[] = {
        {"<Patient/>", "Error Message : vtObject"},
        {R"(<Patient xmlns="http://hl7.org/fhir"></Patient>)", "Error Message : vtObject"},
        {"<Patient><id value='1'></Patient>", "XML parse error"},
        {"", "XML parse error"},
    };
    for (const auto& [text, message] : errors) {
        try {
            FromXML(text, "Patient");
            ADD_FAILURE() << text;
        } catch (const EMVError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << text << " -> " << e.what();
        }
    }
    auto unchanged = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    // Unlike FromXML above, assigning malformed text must neither throw nor alter the resource.
    unchanged->set_AsXML("<a>");
    EXPECT_EQ(unchanged->AsJSON(), R"({"resourceType" : "Patient"})");
}

TEST_F(FHIRXML, HostileInputEndsInABoundedResultOrAnError) {
    // Entity declarations are never expanded and nothing is fetched.
    auto entities = FromXML(R"(<!DOCTYPE Patient [<!ENTITY x SYSTEM "file:///etc/passwd"><!ENTITY y "yyyyyyyyyy">]>
        <Patient><id value="&x;&y;"/></Patient>)");
    // "root:" would normally appear if the password file's content had been pulled in.
    EXPECT_EQ(entities->GetString("id/value").find("root:"), std::string::npos);
    std::string deep = "<Patient><contained>";
    for (int i = 0; i < 3000; ++i) deep += "<Patient><contained>";
    EXPECT_THROW(FromXML(deep), EMVError);
    std::string nested = "<Patient>";
    // This input closes every tag, unlike the previous one, so the nesting itself is what must be
    // rejected, with the reader's own error type.
    for (int i = 0; i < 2000; ++i) nested += "<contained><Patient>";
    nested += "<id value=\"deep\"/>";
    for (int i = 0; i < 2000; ++i) nested += "</Patient></contained>";
    nested += "</Patient>";
    EXPECT_THROW(FromXML(nested), EMVFHIRReaderError);
    // A single 104857600-character value must arrive at full length, neither cut nor refused.
    std::string big(100 * 1024 * 1024, 'a');
    auto large = FromXML("<Patient><id value=\"" + big + "\"/></Patient>");
    EXPECT_EQ(large->GetString("id/value").size(), big.size());
}

}  // namespace
