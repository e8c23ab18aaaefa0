/*
 * Checks how FHIR resources are written to XML and read back, through the calls AsXML,
 * CreateResource and set_AsXML and the test helpers FromXML and FromJSON. The tests over the
 * official examples validate written XML against a schema, or send a file through the library and
 * compare parsed trees. The smaller tests compare exact output text, and two of them work out the
 * expected text on their own, from a pugixml printout or a small escaping function. The tests
 * share no objects: the resources a test uses are made inside it, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <random>
#include <sstream>

#include "fhir_test_support.h"

using namespace mv;
using mvtest::FromJSON;
using mvtest::FromXML;
using mvtest::Parse;
using mvtest::STU3Test;

namespace {

// Adds nothing to its base; it gives these tests a suite name of their own while the set-up stays
// in STU3Test.
class FHIRXML : public STU3Test {};

// The one official example that uses elements its STU3 type does not define
// (AdverseEvent.kind, event, severity); its own XML fails the STU3 schema too.
// They are kept in the encoding they were read from, not carried across.
bool IsNonConformantExample(const std::filesystem::path& file) {
    // stem() drops the directory and the extension, so the same test holds for the example's JSON
    // file and its XML file.
    return file.stem() == "adverseevent-example";
}

TEST_F(FHIRXML, WrittenXMLOfEveryExampleIsSchemaValid) {
    // Both conditions are settled before a file is written, so a skipped run leaves nothing
    // behind. The shell's "command -v" gives a non-zero status when xmllint is not on the path.
    const std::filesystem::path schema = mvtest::FHIRSchema();
    if (schema.empty() || std::system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint or the fhir@3.3.1 schema is missing (scripts/setup.sh, scripts/fetch-fhir-package.sh)";
    // The process id keeps test processes that run at the same time out of each other's directory,
    // which matters because the directory is removed as a whole below.
    const auto dir = std::filesystem::temp_directory_path() / ("mvfhir_xsd_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The paths are gathered into one argument list, so xmllint is started, and loads the schema,
    // once for the whole set instead of once per example.
    std::string files;
    for (const auto& file : mvtest::ExampleFiles("json")) {
        const auto out = dir / (file.stem().string() + ".xml");
        // The stream is a temporary that is destroyed at the end of this statement, so the file is
        // flushed and closed before xmllint opens it.
        std::ofstream(out) << FromJSON(mvtest::ReadFile(file))->AsXML();
        files += " " + out.string();
    }
    const std::string log = (dir / "xmllint.log").string();
    // A single invalid file makes the status non-zero. xmllint reports on standard error, which
    // goes to the log so that the failure message can show it.
    const int status = std::system(("xmllint --noout --schema " + schema.string() + files + " 2> " + log).c_str());
    // The log lies inside the directory removed on the next line, so it has to be read first. The
    // status is checked after the removal, and only the first 4000 characters of the log go into
    // the message.
    std::string output = mvtest::ReadFile(log);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(status, 0) << output.substr(0, 4000);
}

TEST_F(FHIRXML, EveryOfficialXMLExampleRoundTrips) {
    auto files = mvtest::ExampleFiles("xml");
    // The exact count stops an empty or partly fetched example directory from passing, since a
    // loop over no files would end with zero failures.
    ASSERT_EQ(files.size(), 528u);
    int failures = 0;
    for (const auto& file : files) {
        const std::string text = mvtest::ReadFile(file);
        std::string difference;
        // An exception is turned into a difference, so one file that cannot be read or written is
        // reported by name and the remaining files are still checked.
        try {
            std::string written = FromXML(text)->AsXML();
            // Source and result are parsed by the same call with the same arguments, so the
            // comparison is between two trees and not between two texts that may be laid out
            // differently.
            TXMLDocument source = NewXMLDocument(text, true);
            TXMLDocument result = NewXMLDocument(written, true);
            difference = mvtest::XMLDifference(source->document_element(), result->document_element());
        } catch (const std::exception& e) {
            difference = std::string("raised: ") + e.what();
        }
        // The order of the condition matters: failures is raised only for a file with a
        // difference, and only the first 20 are described. With 25 bad files there are 20
        // messages, and the check after the loop reports the full 25.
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
            // The left side is the file's own text, not the AsJSON of the object read from it. A
            // member lost while reading the JSON is therefore found too, not only one lost on the
            // way through XML.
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
    // With no members set the root closes itself without a space before the slash, unlike the
    // elements with a value below, which end in a space and a slash. The comparison is exact, so
    // both forms are fixed here.
    EXPECT_EQ(patient->AsXML(), R"(<Patient xmlns="http://hl7.org/fhir"/>)");
    patient->SetString("id/value", "1");
    patient->SetBoolean("active/value", true);
    // Indexes in a path count from 1, and setting a value makes the list items on the way to it.
    // The new Patient has no name until this line.
    patient->SetString("name(1)/family/value", "James");
    patient->SetString("name(1)/given(1)/value", "John");
    patient->SetString("name(1)/given(2)/value", "James");
    EXPECT_EQ(patient->AsXML(),
              R"(<Patient xmlns="http://hl7.org/fhir"><id value="1" /><active value="true" /><name><family value="James" /><given value="John" /><given value="James" /></name></Patient>)");

    // An inherited attribute member (Element.id) is an attribute; escapes.
    patient->SetString("name(1)/id/value", "n1");
    // The tab, line feed and carriage return must come out as numeric references: an XML parser
    // turns the raw characters in an attribute value into spaces, and the value would not read
    // back the same.
    patient->SetString("name(1)/family/value", "A&B <\"C\">\tline\nnext\r");
    EXPECT_NE(patient->AsXML().find(R"(<name id="n1"><family value="A&amp;B &lt;&quot;C&quot;&gt;&#9;line&#10;next&#13;" />)"),
              std::string::npos)
        << patient->AsXML();
    // XML 1.0 has no way to write character 7, not even as a reference. Setting the value is
    // accepted; the error comes when the resource is written.
    patient->SetString("name(1)/family/value", "bell\x07");
    EXPECT_THROW(patient->AsXML(), EMVError);
}

TEST_F(FHIRXML, ChoicesResourcesAndNarrative) {
    // In JSON the narrative is a string holding markup, while in XML the same markup stands as an
    // element in the tree. The escaped ampersand must pass through once, without being escaped
    // again.
    auto patient = FromJSON(R"({"resourceType" : "Patient", "text" : {"status" : "generated", "div" : "<div xmlns=\"http://www.w3.org/1999/xhtml\"><p>Hi &amp; bye</p></div>"}, "deceasedBoolean" : true})");
    const std::string xml = patient->AsXML();
    EXPECT_EQ(xml, R"(<Patient xmlns="http://hl7.org/fhir"><text><status value="generated" /><div xmlns="http://www.w3.org/1999/xhtml"><p>Hi &amp; bye</p></div></text><deceasedBoolean value="true" /></Patient>)");
    auto back = FromXML(xml);
    EXPECT_EQ(back->GetString("text/div/value"), R"(<div xmlns="http://www.w3.org/1999/xhtml"><p>Hi &amp; bye</p></div>)");
    // The written name carries the type of the choice, deceasedBoolean, but the path uses the bare
    // member name, deceased.
    EXPECT_TRUE(back->GetBoolean("deceased/value"));

    auto plainText = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    // Text that is not an XHTML div is kept as plain text: it is escaped and put inside a div made
    // for it, so the output stays well-formed.
    plainText->SetString("text/div/value", "not <xhtml");
    EXPECT_NE(plainText->AsXML().find(R"(<div xmlns="http://www.w3.org/1999/xhtml">not &lt;xhtml</div>)"), std::string::npos);

    auto bundle = FromJSON(R"({"resourceType" : "Bundle", "entry" : [{"resource" : {"resourceType" : "Patient", "id" : "p1"}}]})");
    // A resource inside another is wrapped in an element named after its type, which takes the
    // place of resourceType in JSON. The namespace is declared on the root only.
    EXPECT_EQ(bundle->AsXML(), R"(<Bundle xmlns="http://hl7.org/fhir"><entry><resource><Patient><id value="p1" /></Patient></resource></entry></Bundle>)");
    auto observation = FromJSON(R"({"resourceType" : "Observation", "contained" : [{"resourceType" : "Patient", "id" : "c1"}]})");
    const std::string containedXML = observation->AsXML();
    EXPECT_EQ(containedXML, R"(<Observation xmlns="http://hl7.org/fhir"><contained><Patient><id value="c1" /></Patient></contained></Observation>)");
    auto readBack = FromXML(containedXML);
    EXPECT_EQ(dynamic_cast<TMVFHIRObject*>(readBack->GetArray("contained")->GetItem(0))->TypeName(), "Patient");
    EXPECT_EQ(readBack->AsJSON(), observation->AsJSON());
}

// A carriage return in the text of printed XHTML (outside tags, comments,
// CDATA sections and processing instructions) as "&#13;".
std::string TextCarriageReturnsAsReferences(const std::string& APrinted) {
    std::string out;
    // The loop header does not advance i; the three branches do, by one character or by a whole
    // piece of markup.
    for (std::size_t i = 0; i < APrinted.size();) {
        if (APrinted[i] == '\r') {
            out += "&#13;";
            ++i;
            continue;
        }
        if (APrinted[i] != '<') {
            out += APrinted[i++];
            continue;
        }
        std::size_t end = std::string::npos;
        // These three kinds of markup do not end at the first closing angle bracket, so their own
        // end marks are looked for. While end is npos no kind has matched yet, which also stops a
        // later pair from replacing a match.
        for (const auto& [open, close] : {std::pair<std::string, std::string>{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}})
            if (end == std::string::npos && APrinted.compare(i, open.size(), open) == 0) {
                // The search starts behind the opening mark, so that its last characters cannot be
                // taken for part of the closing mark. A piece left open runs to the end of the
                // text.
                const std::size_t found = APrinted.find(close, i + open.size());
                end = found == std::string::npos ? APrinted.size() : found + close.size();
            }
        if (end == std::string::npos) {
            // For an ordinary tag, a closing angle bracket inside double quotes belongs to an
            // attribute value and does not end the tag. Single quotes need no such care, as
            // pugixml prints attribute values in double quotes here.
            bool quoted = false;
            for (end = i + 1; end < APrinted.size() && (quoted || APrinted[end] != '>'); ++end)
                if (APrinted[end] == '"') quoted = !quoted;
            // The loop stops on the closing bracket, and the added one takes it into the piece.
            // For a tag left open, end is already the size, and the minimum keeps it from going
            // past.
            end = std::min(end + 1, APrinted.size());
        }
        out += APrinted.substr(i, end - i);
        i = end;
    }
    return out;
}

// A narrative's div as pugixml parses it (attribute values and line ends as
// they are) and prints it raw (the namespace added when missing), a carriage
// return in text as a reference; or escaped inside a div of its own when it
// is not one well-formed div element: what the writer must give, however it
// gets there.
std::string PugixmlDiv(const std::string& AText) {
    pugi::xml_document fragment;
    // The flags for line ends and for white space in attributes, part of pugixml's default set,
    // are left out because they would change carriage returns, line feeds and tabs. Comments,
    // processing instructions and white space between tags are dropped unless asked for, so those
    // flags are given.
    const bool parsed =
        fragment.load_buffer(AText.data(), AText.size(),
                             pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata | pugi::parse_comments |
                                 pugi::parse_pi,
                             pugi::encoding_utf8);
    pugi::xml_node div = fragment.first_child();
    std::ostringstream out;
    // The first child being also the last means there is exactly one node at the top. Two divs
    // side by side fail here, and so does an element named divx, since the whole name is compared.
    if (parsed && div && div == fragment.last_child() && std::strcmp(div.name(), "div") == 0) {
        // Only a missing xmlns is filled in; one that is present with an empty or different value
        // stays. The new attribute goes in front of those already there.
        if (!div.attribute("xmlns")) div.prepend_attribute("xmlns") = "http://www.w3.org/1999/xhtml";
        div.print(out, "", pugi::format_raw, pugi::encoding_utf8);
        return TextCarriageReturnsAsReferences(out.str());
    }
    std::string escaped = "<div xmlns=\"http://www.w3.org/1999/xhtml\">";
    // Quotes, tabs and line feeds are left as they are, since this text lands between tags and not
    // in an attribute value. A raw carriage return there would be read back as a line feed, hence
    // the reference.
    for (std::size_t i = 0; i < AText.size(); ++i) {
        switch (const char c = AText[i]) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '\r': escaped += "&#13;"; break;
            default: escaped += c; break;
        }
    }
    return escaped + "</div>";
}

// Only the div is set, so it is all that the text element holds. The closing tag is searched from
// the end, so one that occurs within the narrative does not cut the result short.
std::string WrittenDiv(const std::string& AText) {
    auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    patient->SetString("text/div/value", AText);
    const std::string xml = patient->AsXML();
    const std::string open = "<text>";
    const std::size_t start = xml.find(open) + open.size();
    return xml.substr(start, xml.rfind("</text>") - start);
}

TEST_F(FHIRXML, NarrativesAreWrittenAsPugixmlPrintsThem) {
    // The list mixes narratives to be copied, ones to be changed in form (other quotes, spare
    // spaces, a missing namespace) and ones to be escaped whole, such as an unclosed paragraph or
    // a div cut off in the middle.
    const char* const cases[] = {
        R"(<div xmlns="http://www.w3.org/1999/xhtml"><p>Hi &amp; bye</p></div>)",
        R"(<div><p>no namespace</p></div>)",
        R"(<div/>)",
        R"(<div xmlns="http://www.w3.org/1999/xhtml"/>)",
        R"(<div></div>)",
        R"(<div><br></br><br/><br /></div>)",
        R"(<div><p class="a" id='b'>quotes</p></div>)",
        R"(<div><p title="a &quot; &amp; &lt; &gt; &apos; ' &#65; b">x</p></div>)",
        R"(<div><p>a &quot; &apos; " ' &#65; &#x42; &nbsp; > b</p></div>)",
        R"(<div><p>&lt;tag&gt; &amp;amp;</p></div>)",
        "<div><p>tab\tand\nline feed</p></div>",
        "<div><p>carriage\r\nreturn\rhere</p></div>",
        "<div><p title=\"tab\tline\nfeed\">x</p></div>",
        R"(<div><!-- a comment --><p>x</p><?pi here?></div>)",
        R"(<div><![CDATA[ <raw> & ]]></div>)",
        R"(<div xml:lang="en" lang="en"><p>x</p></div>)",
        R"(<div  class="two spaces"><p >x</p ></div >)",
        R"(<div class = "spaced">x</div>)",
        R"(<div><p>unclosed</div>)",
        R"(<div><p>x</p></div> )",
        R"( <div><p>x</p></div>)",
        R"(<div><p>x</p></div><div/>)",
        R"(<span>not a div</span>)",
        R"(<divx>not a div</divx>)",
        R"(<div><table><tr><td>1</td><td>2</td></tr></table></div>)",
        "<div><p>caf\xC3\xA9 \xE2\x82\xAC</p></div>",
        R"(<div><p data-x="1" data.y="2" _z="3">x</p></div>)",
        R"(<div><a href="http://example.org/?a=1&amp;b=2">link</a></div>)",
        R"(<div>text only</div>)",
        R"(<div><p>x</p>tail</div>)",
        R"(not xhtml at all)",
        R"(<div xmlns="urn:other"><p>x</p></div>)",
        R"(<div xmlns=""><p>x</p></div>)",
        R"(<div>]]&gt;</div>)",
        R"(<div><p>x</P></div>)",
        R"(<div><1p>x</1p></div>)",
        R"(<div><p>x</p></div)",
        R"(<div>)",
        R"(<div><)",
        R"(<div>&amp)",
        R"(<div>&</div>)",
    };
    for (const char* text : cases) EXPECT_EQ(WrittenDiv(text), PugixmlDiv(text)) << text;

    // Random divs made of pieces the writer's own check of XHTML treats
    // differently.
    const std::vector<std::string> pieces = {
        "<p>", "</p>", "<b>", "</b>", "<br/>", "<br />", "<br></br>", "<i class=\"c\">", "</i>", " ", "  ", "text",
        "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#65;", "&", "<", ">", "\"", "'", "\t", "\n", "\r", "\r\n",
        "<!--c-->", "<?pi x?>", "<![CDATA[x]]>", "<a href=\"x&amp;y\">", "<a href=\"x&gt;y\">", "<a href=\"x'y\">",
        "<a href='x'>", "<a href=\"x\"  id=\"y\">", "</a>", "<span title=\"&quot;\"/>", "\xC3\xA9", "<x:y>", "</x:y>",
    };
    // The fixed seed gives the same 20000 texts on every run, so a failure can be repeated. The
    // raw numbers of mt19937 are set by the C++ standard, while the results of its distributions
    // may differ between libraries.
    std::mt19937 random(20240611);
    for (int round = 0; round < 20000; ++round) {
        std::string text = random() % 4 == 0 ? "<div>" : "<div xmlns=\"http://www.w3.org/1999/xhtml\">";
        // Takes 0 to 11 pieces in any order, so many of the divs are not well-formed and the
        // choice between copying and escaping is tried along with the copying itself.
        for (int count = static_cast<int>(random() % 12); count > 0; --count) text += pieces[random() % pieces.size()];
        text += random() % 8 == 0 ? "</div> " : "</div>";
        // Stops at the first mismatch, unlike the loop over the fixed cases, which goes through
        // the whole list.
        ASSERT_EQ(WrittenDiv(text), PugixmlDiv(text)) << text;
    }
}

// Attribute values of every length up to 40 with a character to escape at
// every position (the writer looks at up to sixteen bytes at a time).
TEST_F(FHIRXML, AttributeValuesAreEscapedAtEveryPosition) {
    auto escaped = [](const std::string& AText) {
        std::string out;
        for (char c : AText) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\t': out += "&#9;"; break;
                case '\n': out += "&#10;"; break;
                case '\r': out += "&#13;"; break;
                default: out += c; break;
            }
        }
        return out;
    };
    auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    for (std::size_t length = 0; length <= 40; ++length) {
        // The apostrophe and byte 7F are here as characters that must not be escaped: the function
        // above passes them through unchanged.
        for (const char special : {'&', '<', '>', '"', '\t', '\n', '\r', '\'', '\x7F'}) {
            // The last round, with at equal to length, places no special character, so a plain
            // value of that length is tried too. For length 0 it is the only round.
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text;
                for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
                if (at < length) text[at] = special;
                // Puts a second character of interest in the last byte when there is room after
                // the first. At length 20, position 5 gives index 2, an ampersand, so two escapes
                // are needed in one value; position 4 gives the lone byte A9, which must come out
                // unchanged.
                if (length > 3 && at + 2 < length) text[length - 1] = "\xC3\xA9&"[at % 3];
                patient->SetString("name(1)/family/value", text);
                const std::string xml = patient->AsXML();
                const std::string expected = "<family value=\"" + escaped(text) + "\" />";
                ASSERT_NE(xml.find(expected), std::string::npos) << length << " " << at << ": " << xml;
            }
        }
    }
    // The forbidden character sits in the middle, at index 0 for length 1 and index 10 for length
    // 20. The zero byte is among them: a std::string holds it like any other character, so it must
    // raise the error and not end the value early.
    for (const char control : {'\x01', '\x1F', '\0'}) {
        for (std::size_t length = 1; length <= 20; ++length) {
            std::string text(length, 'x');
            text[length / 2] = control;
            patient->SetString("name(1)/family/value", text);
            EXPECT_THROW(patient->AsXML(), EMVError) << length;
        }
    }
}

TEST_F(FHIRXML, ReaderValuesAndErrors) {
    // The type name passed as the second argument differs from the root element on purpose: the
    // root decides, as the first check shows.
    auto patient = FromXML(R"(<Patient xmlns="http://hl7.org/fhir"><!-- c --><id value="p1"/>
        <active value="True"/><multipleBirthInteger value="12a"/><name><given value="a"/><given value="b"/><given value="c"/></name>
        <birthDate value="1974-12-25"/><unknown value="x"/></Patient>)", "Observation");
    EXPECT_EQ(patient->TypeName(), "Patient");
    EXPECT_EQ(patient->GetString("id/value"), "p1");
    // Only the exact spelling counts, so "True" with a capital reads as false. Likewise "12a"
    // reads as 0 and not 12, and neither raises an error.
    EXPECT_FALSE(patient->GetBoolean("active/value"));
    EXPECT_EQ(patient->GetInteger("multipleBirth/value"), 0);
    EXPECT_EQ(patient->GetArray("name")->Count(), 1);
    EXPECT_EQ(patient->GetString("name(1)/given(3)/value"), "c");
    EXPECT_EQ(patient->GetString("birthDate/value"), "1974-12-25");
    // 2147483648 is one more than a signed 32-bit integer can hold; it reads as 0 and does not
    // wrap to a negative number.
    EXPECT_EQ(FromXML(R"(<Patient><multipleBirthInteger value="2147483648"/></Patient>)")->GetInteger("multipleBirth/value"), 0);

    // The first two texts are well-formed but have a root without content, which is an error with
    // or without the namespace. The last two fail earlier, in the XML parser.
    const std::pair<const char*, const char*> errors[] = {
        {"<Patient/>", "Error Message : vtObject"},
        {R"(<Patient xmlns="http://hl7.org/fhir"></Patient>)", "Error Message : vtObject"},
        {"<Patient><id value='1'></Patient>", "XML parse error"},
        {"", "XML parse error"},
    };
    for (const auto& [text, message] : errors) {
        try {
            FromXML(text, "Patient");
            // Reached only when reading did not raise an error, so a text that is accepted fails
            // the test.
            ADD_FAILURE() << text;
        } catch (const EMVError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << text << " -> " << e.what();
        }
    }
    auto unchanged = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    // Unlike FromXML above, setting ill-formed XML on an existing resource raises nothing here and
    // leaves the resource as it was.
    unchanged->set_AsXML("<a>");
    EXPECT_EQ(unchanged->AsJSON(), R"({"resourceType" : "Patient"})");
}

TEST_F(FHIRXML, HostileInputEndsInABoundedResultOrAnError) {
    // Entity declarations are never expanded and nothing is fetched.
    auto entities = FromXML(R"(<!DOCTYPE Patient [<!ENTITY x SYSTEM "file:///etc/passwd"><!ENTITY y "yyyyyyyyyy">]>
        <Patient><id value="&x;&y;"/></Patient>)");
    EXPECT_EQ(entities->GetString("id/value").find("root:"), std::string::npos);
    std::string deep = "<Patient><contained>";
    for (int i = 0; i < 3000; ++i) deep += "<Patient><contained>";
    EXPECT_THROW(FromXML(deep), EMVError);
    // This text closes all its elements, unlike the one before, so it is well-formed XML and the
    // error has to come from the resource reader, because of the 2000 nested resources.
    std::string nested = "<Patient>";
    for (int i = 0; i < 2000; ++i) nested += "<contained><Patient>";
    nested += "<id value=\"deep\"/>";
    for (int i = 0; i < 2000; ++i) nested += "</Patient></contained>";
    nested += "</Patient>";
    EXPECT_THROW(FromXML(nested), EMVFHIRReaderError);
    // 100 MiB in one attribute value, 104857600 characters: size alone is no error, and the value
    // must arrive at its full length.
    std::string big(100 * 1024 * 1024, 'a');
    auto large = FromXML("<Patient><id value=\"" + big + "\"/></Patient>");
    EXPECT_EQ(large->GetString("id/value").size(), big.size());
}

}  // namespace

namespace {

// Line breaks and tabs in a narrative, in attribute values and in text, come
// back as they were through XML: JSON -> XML -> JSON gives the same div.
TEST_F(FHIRXML, NarrativeLineBreaksSurviveXML) {
    // A parser turns raw line breaks in an attribute value into spaces and a carriage return in
    // text into a line feed, so these come back only if written as references. The last two divs
    // hold text that merely looks like a reference, which must not become a line break.
    const char* const divs[] = {
        "<div xmlns=\"http://www.w3.org/1999/xhtml\"><p title=\"one\ntwo\">x</p></div>",
        "<div xmlns=\"http://www.w3.org/1999/xhtml\"><p title=\"one\rtwo\">x</p></div>",
        "<div xmlns=\"http://www.w3.org/1999/xhtml\"><p title=\"one\r\ntwo\">x</p></div>",
        "<div xmlns=\"http://www.w3.org/1999/xhtml\"><p title=\"one\ttwo\" class=\"a\n\">x</p></div>",
        "<div xmlns=\"http://www.w3.org/1999/xhtml\"><p>one\r\ntwo\rthree\nfour</p></div>",
        "<div xmlns=\"http://www.w3.org/1999/xhtml\"><table><tr><td title=\"a\nb\">1\r\n</td></tr></table></div>",
        "<div xmlns=\"http://www.w3.org/1999/xhtml\"><p title=\"&amp;#10; stays\">&amp;#13; stays</p></div>",
        "<div xmlns=\"http://www.w3.org/1999/xhtml\"><!-- a&#10;b --><p title=\"x\ny\">z</p></div>",
    };
    for (const char* div : divs) {
        SCOPED_TRACE(div);
        auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
        patient->SetString("text/status/value", "generated");
        patient->SetString("text/div/value", div);
        const std::string xml = patient->AsXML();
        TMVFHIRReadLog log(frmStrict);
        // The type name is left empty, so the type comes from the root element; the JSON
        // comparison below would differ if it were not Patient.
        auto back = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", xml, ffmtXML, &log);
        // The result is compared with the literal the test began with, so a change made on the way
        // out and a change made on the way in are both caught.
        EXPECT_EQ(back->GetString("text/div/value"), div) << xml;
        EXPECT_EQ(back->AsJSON(), patient->AsJSON());
        // And the XML written again is the same.
        EXPECT_EQ(back->AsXML(), xml);
    }
}

}  // namespace
