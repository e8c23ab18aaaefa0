// The R4 release beside STU3 in one program: its definitions library, its
// typed classes, and its JSON and XML read and written as faithfully as STU3's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <tuple>
#include <unistd.h>

#include "fhir_test_support.h"
#include "mvfhir/mvFhir_r4.h"
#include "mvfhir/stu3/Patient.h"

using namespace mv;

namespace {

// Checks that R4 works beside STU3 in one process: the definitions are looked up by release, and
// resources are read into typed classes, changed, written and read again. Most reading goes
// through the one global library, which the suite fills before its first test. Round trips compare
// parsed trees where layout may differ and exact text where the input already has the writer's
// spacing. Tests that expect clean input pass a strict read log, while those that expect problems
// use a collecting log and look at the issues and their paths.
class R4 : public ::testing::Test {
protected:
    // The global library lives as long as the process and is shared with other suites, so each
    // release is loaded only if its Patient is not there yet.
    static void SetUpTestSuite() {
        if (!GlobalFHIRLibrary()->GetType("Patient", fverSTU3, "")) GlobalFHIRLibrary()->LoadFromFile("MVFRSTU3.MVL");
        if (!GlobalFHIRLibrary()->GetType("Patient", fverR4, "")) GlobalFHIRLibrary()->LoadFromFile("MVFRR4.MVL");
    }
};

// No type name is given, so the resource's type comes from the text itself. Without a log the
// caller learns nothing of read issues; tests that care pass one.
std::unique_ptr<TMVFHIRObject> ReadR4(std::string_view AText, TMVFHIRFormat AFormat, TMVFHIRReadLog* ALog = nullptr) {
    return GlobalFHIRLibrary()->CreateResource("", fverR4, "", AText, AFormat, ALog);
}

std::string Fixture(const std::string& AName) {
    return mvtest::ReadFile(std::filesystem::path(MV_FIXTURES_DIR) / "r4" / AName);
}

// The names come in the order of the definition, on which the comparison of the dose number's
// alternatives relies.
std::vector<std::string> MemberNames(const TMVFHIRDefinition* ADefinition) {
    std::vector<std::string> names;
    for (const TMVFHIRMemberInfo& member : ADefinition->Members()) names.push_back(member.Name);
    return names;
}

bool Has(const std::vector<std::string>& ANames, const std::string& AName) {
    return std::find(ANames.begin(), ANames.end(), AName) != ANames.end();
}

TEST_F(R4, BothLibrariesSitSideBySideWithoutConfusingTheReleases) {
    // The two lookups differ only in the release; were the libraries keyed by name alone, one
    // Patient would hide the other.
    TMVFHIRDefinition* stu3 = GlobalFHIRLibrary()->GetType("Patient", fverSTU3, "");
    TMVFHIRDefinition* r4 = GlobalFHIRLibrary()->GetType("Patient", fverR4, "");
    ASSERT_NE(stu3, nullptr);
    ASSERT_NE(r4, nullptr);
    EXPECT_NE(stu3, r4);
    EXPECT_EQ(stu3->Version(), fverSTU3);
    EXPECT_EQ(r4->Version(), fverR4);
    EXPECT_TRUE(Has(MemberNames(stu3), "animal"));  // gone in R4
    EXPECT_FALSE(Has(MemberNames(r4), "animal"));
    // R4 types Resource.id by a system type naming string; STU3 says id.
    EXPECT_EQ(GlobalFHIRLibrary()->GetType("Resource", fverR4, "")->GetItem("id")->GetString("typename"), "string");
    EXPECT_EQ(GlobalFHIRLibrary()->GetType("Resource", fverSTU3, "")->GetItem("id")->GetString("typename"), "id");
    // Element.id is an attribute in XML, whereas a resource's id is an element of its own, so the
    // definition has to tell the writer which it is.
    EXPECT_EQ(GlobalFHIRLibrary()->GetType("Element", fverR4, "")->GetItem("id")->GetInteger("nodetype"), mvntAttribute);
    EXPECT_EQ(GlobalFHIRLibrary()->GetType("Extension", fverR4, "")->GetItem("url")->GetString("typename"), "uri");
}

// One type name with what each release must say of it. The kinds are P for a primitive, R for a
// resource and C for a complex data type.
struct TypeCase {
    const char* Name;
    char Kind;             // '\0': not in the release
    const char* DataType;  // of primitives
    char KindInSTU3;
};

// The rows mix types new in R4 (canonical, ServiceRequest), types in both releases (decimal), one
// that R4 dropped (ProcedureRequest) and one that neither has (integer64). The last two show that
// a lookup does not fall back to another release.
const TypeCase kR4Types[] = {
    {"canonical", 'P', "string", '\0'},      {"url", 'P', "string", '\0'},
    {"uuid", 'P', "string", 'P'},            {"markdown", 'P', "string", 'P'},
    {"positiveInt", 'P', "integer", 'P'},    {"unsignedInt", 'P', "integer", 'P'},
    {"decimal", 'P', "float", 'P'},          {"integer64", '\0', "", '\0'},
    {"ServiceRequest", 'R', "", '\0'},       {"MedicinalProduct", 'R', "", '\0'},
    {"RiskEvidenceSynthesis", 'R', "", '\0'}, {"ProcedureRequest", '\0', "", 'R'},
    {"Expression", 'C', "", '\0'},           {"MarketingStatus", 'C', "", '\0'},
};

TEST_F(R4, DefinitionsHoldTheR4TypesAndOnlyThose) {
    for (const TypeCase& c : kR4Types) {
        SCOPED_TRACE(c.Name);
        TMVFHIRDefinition* r4 = GlobalFHIRLibrary()->GetType(c.Name, fverR4, "");
        TMVFHIRDefinition* stu3 = GlobalFHIRLibrary()->GetType(c.Name, fverSTU3, "");
        // A missing definition is turned into '\0', so one comparison covers both whether the type
        // exists and what kind it is.
        EXPECT_EQ(r4 ? r4->DefType() : '\0', c.Kind);
        EXPECT_EQ(stu3 ? stu3->DefType() : '\0', c.KindInSTU3);
        // Only primitives have a data type to compare, and the test of r4 keeps a missing
        // definition from being dereferenced after the failed check above.
        if (r4 && c.Kind == 'P') {
            EXPECT_EQ(r4->Info().DataType, c.DataType);
        }
    }
}

TEST_F(R4, ChoicesHaveTheirR4Alternatives) {
    // The alternatives of a choice are members of a definition of their own, each named after the
    // element and its type: value and canonical give valueCanonical.
    const auto r4 = MemberNames(GlobalFHIRLibrary()->GetType("Extension.Value", fverR4, ""));
    const auto stu3 = MemberNames(GlobalFHIRLibrary()->GetType("Extension.Value", fverSTU3, ""));
    for (const char* name : {"valueCanonical", "valueUrl", "valueUuid", "valueContactDetail", "valueDosage", "valueMeta",
                             "valueExpression", "valuePositiveInt"})
        EXPECT_TRUE(Has(r4, name)) << name;
    EXPECT_FALSE(Has(stu3, "valueCanonical"));
    EXPECT_GT(r4.size(), stu3.size());
    // The whole list is compared, so an extra alternative would fail as well as a missing one.
    const auto doseNumber = MemberNames(GlobalFHIRLibrary()->GetType("Immunization.ProtocolApplied.DoseNumber", fverR4, ""));
    EXPECT_EQ(doseNumber, (std::vector<std::string>{"doseNumberPositiveInt", "doseNumberString"}));
}

// One fixture of R4 content: its file and what its typed classes must show.
struct FixtureCase {
    const char* File;
    // Called twice for each fixture, on the object read from JSON and on the one read back from
    // XML, so it may only ask for what both encodings carry.
    std::function<void(TMVFHIRObject&)> Check;
};

// Casts to the expected class and throws when the object is of another, so that a wrong class ends
// the test with the type's name and not with a null dereference.
template <class T>
T& As(TMVFHIRObject& AObject) {
    auto* typed = dynamic_cast<T*>(&AObject);
    if (!typed) throw std::runtime_error(AObject.TypeName() + " is not of the expected class");
    return *typed;
}

// A failed ASSERT inside one of these functions leaves only that function; the round trip that
// called it goes on with its comparisons.
const FixtureCase kFixtures[] = {
    {"patient.json",
     [](TMVFHIRObject& o) {
         auto& patient = As<r4::TPatient>(o);
         // The extension list is one class for both releases, so the release shows only in the
         // class of each value, which the casts below check.
         TExtensionArray& extensions = patient.extension();
         ASSERT_EQ(extensions.Count(), 6);
         auto* uuid = dynamic_cast<r4::Tuuid*>(extensions.GetItem(0)->Value());
         ASSERT_NE(uuid, nullptr);
         EXPECT_EQ(uuid->value(), "urn:uuid:0f2c4a1e-8a53-4b3e-9d3c-2f7a5e1b9c44");
         ASSERT_NE(dynamic_cast<r4::Turl*>(extensions.GetItem(1)->Value()), nullptr);
         // A canonical may carry a version after the bar; it is part of the value and must not be
         // split off.
         auto* canonical = dynamic_cast<r4::Tcanonical*>(extensions.GetItem(2)->Value());
         ASSERT_NE(canonical, nullptr);
         EXPECT_EQ(canonical->value(), "http://example.org/fhir/StructureDefinition/my-patient|1.0");
         auto* visits = dynamic_cast<r4::TpositiveInt*>(extensions.GetItem(3)->Value());
         ASSERT_NE(visits, nullptr);
         EXPECT_EQ(visits->value(), 12);
         ASSERT_NE(dynamic_cast<r4::TunsignedInt*>(extensions.GetItem(4)->Value()), nullptr);
         auto* weight = dynamic_cast<r4::Tdecimal*>(extensions.GetItem(5)->Value());
         ASSERT_NE(weight, nullptr);
         // The text is compared and not a number, because the trailing zero of 70.50 states
         // precision and a floating-point value would lose it.
         EXPECT_EQ(weight->AsString(), "70.50");
         EXPECT_EQ(patient.birthDateText(), "1974-12-25");
         // An extension on a primitive stands beside the value in JSON, under _birthDate, and has
         // to end up on the same element as the date.
         EXPECT_EQ(patient.birthDateElement()->extension().Count(), 1);
         EXPECT_EQ(patient.name_().GetItem(0)->given().GetItem(1), "James");
         EXPECT_FALSE(patient.deceasedBoolean());
         EXPECT_EQ(patient.multipleBirthInteger(), 2);
     }},
    {"immunization.json",
     [](TMVFHIRObject& o) {
         auto& immunization = As<r4::TImmunization>(o);
         ASSERT_EQ(immunization.protocolApplied().Count(), 1);
         r4::TImmunizationProtocolApplied* applied = immunization.protocolApplied().GetItem(0);
         EXPECT_EQ(applied->doseNumberPositiveInt(), 1);
         // Of a choice only the alternative that was read has an element; the other is null.
         EXPECT_EQ(applied->doseNumberStringElement(), nullptr);
         // The same dose entry has its number as a positiveInt and its series as a string, so each
         // choice is resolved by itself.
         EXPECT_EQ(applied->seriesDosesString(), "3");
         EXPECT_EQ(immunization.doseQuantity()->valueElement()->AsString(), "5.0");
         EXPECT_NE(dynamic_cast<r4::Tmarkdown*>(immunization.note().GetItem(0)->textElement()), nullptr);
     }},
    {"servicerequest.json",
     [](TMVFHIRObject& o) {
         auto& request = As<r4::TServiceRequest>(o);
         ASSERT_EQ(request.instantiatesCanonical().Count(), 1);
         // GetElement gives the element object and not its text, which is needed to see that it is
         // a canonical and not some other string type.
         EXPECT_NE(dynamic_cast<r4::Tcanonical*>(request.instantiatesCanonical().GetElement(0)), nullptr);
         EXPECT_EQ(request.quantityRatio()->numerator()->valueElement()->AsString(), "1.25");
         EXPECT_EQ(request.occurrenceTiming()->repeat()->periodElement()->AsString(), "1.0");
         EXPECT_EQ(request.authoredOnText(), "2017-02-01T17:23:07Z");
     }},
    {"endpoint.json",
     [](TMVFHIRObject& o) {
         auto& endpoint = As<r4::TEndpoint>(o);
         EXPECT_NE(dynamic_cast<r4::Turl*>(endpoint.addressElement()), nullptr);
         EXPECT_EQ(endpoint.address(), "http://fhir3.healthintersections.com.au/open/CarePlan");
     }},
    {"observation.json",
     [](TMVFHIRObject& o) {
         auto& observation = As<r4::TObservation>(o);
         EXPECT_EQ(observation.valueQuantity()->valueElement()->AsString(), "7.20");
         // The exponent form is kept too: 6.0E0 is not rewritten as 6.0.
         EXPECT_EQ(observation.referenceRange().GetItem(0)->high()->valueElement()->AsString(), "6.0E0");
         EXPECT_EQ(observation.component().GetItem(0)->valueInteger(), 107);
         EXPECT_NE(observation.component().GetItem(1)->valueCodeableConcept(), nullptr);
         // The instant is one of the alternatives of effective in R4; the pointer is checked first
         // because the next line dereferences it.
         ASSERT_NE(observation.effectiveInstantElement(), nullptr);
         EXPECT_TRUE(observation.effectiveInstantElement()->TimePoint().has_value());
     }},
    {"bundle.json",
     [](TMVFHIRObject& o) {
         auto& bundle = As<r4::TBundle>(o);
         EXPECT_NE(dynamic_cast<r4::TunsignedInt*>(bundle.totalElement()), nullptr);
         EXPECT_EQ(bundle.total(), 2);
         ASSERT_EQ(bundle.entry().Count(), 2);
         // Each entry's resource gets the class of its own type, though the Bundle's definition
         // only says that some resource stands there.
         EXPECT_NE(dynamic_cast<r4::TPatient*>(bundle.entry().GetItem(0)->resource()), nullptr);
         EXPECT_NE(dynamic_cast<r4::TEndpoint*>(bundle.entry().GetItem(1)->resource()), nullptr);
     }},
};

TEST_F(R4, FixturesReadTypedAndRoundTripInBothEncodings) {
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.File);
        const std::string json = Fixture(c.File);
        TMVFHIRReadLog strict(frmStrict);
        // Declared outside the macro because ASSERT_NO_THROW puts its statement in a block of its
        // own.
        std::unique_ptr<TMVFHIRObject> fromJSON;
        ASSERT_NO_THROW(fromJSON = ReadR4(json, ffmtJSON, &strict));
        EXPECT_EQ(fromJSON->FHIRVersion(), fverR4);
        c.Check(*fromJSON);

        // Kept as the reference for both encodings. Trees are compared, so blanks and line breaks
        // do not count; an empty string means no difference.
        auto original = mvtest::Parse(json);
        EXPECT_EQ(mvtest::JSONDifference(original.get(), mvtest::Parse(fromJSON->AsJSON()).get()), "");

        // The XML is made from the object read from JSON, and what is read from it is held against
        // the original file again. A loss in writing or in reading XML therefore shows up, even if
        // both sides of the XML code agree with each other.
        const std::string xml = fromJSON->AsXML();
        TMVFHIRReadLog strictXML(frmStrict);
        std::unique_ptr<TMVFHIRObject> fromXML;
        ASSERT_NO_THROW(fromXML = ReadR4(xml, ffmtXML, &strictXML)) << xml;
        c.Check(*fromXML);
        EXPECT_EQ(mvtest::JSONDifference(original.get(), mvtest::Parse(fromXML->AsJSON()).get()), "");
        // There is no XML original for these fixtures, so the first writing is compared with the
        // second: writing what was read must change nothing.
        TXMLDocument first = NewXMLDocument(xml, true);
        TXMLDocument second = NewXMLDocument(fromXML->AsXML(), true);
        EXPECT_EQ(mvtest::XMLDifference(first->document_element(), second->document_element()), "");
    }
}

// R4 XML written by hand: narrative, an extension on a primitive and a
// decimal's text come back as they were read.
TEST_F(R4, HandWrittenXMLIsReadStrictlyAndWrittenBackAsItWas) {
    // Here the XML is the source, so the written document can be compared with text that the
    // library did not produce.
    const std::string xml = Fixture("immunization.xml");
    TMVFHIRReadLog strict(frmStrict);
    std::unique_ptr<TMVFHIRObject> read;
    ASSERT_NO_THROW(read = ReadR4(xml, ffmtXML, &strict));
    auto& immunization = As<r4::TImmunization>(*read);
    // The value has two decimals here and one in the JSON fixture, so the digits must come from
    // the text read.
    EXPECT_EQ(immunization.doseQuantity()->valueElement()->AsString(), "5.00");
    // The series is a positiveInt in this file and a string in the JSON one, which covers the
    // other alternative of the choice.
    EXPECT_EQ(immunization.protocolApplied().GetItem(0)->seriesDosesPositiveInt(), 3);
    ASSERT_NE(immunization.occurrenceDateTimeElement(), nullptr);
    TExtension* recordedBy = immunization.occurrenceDateTimeElement()->extension().GetItem(0);
    ASSERT_NE(recordedBy, nullptr);
    EXPECT_NE(dynamic_cast<r4::Tcanonical*>(recordedBy->Value()), nullptr);
    TXMLDocument source = NewXMLDocument(xml, true);
    TXMLDocument written = NewXMLDocument(read->AsXML(), true);
    EXPECT_EQ(mvtest::XMLDifference(source->document_element(), written->document_element()), "") << read->AsXML();
    auto json = mvtest::Parse(read->AsJSON());
    // The JSON written from the XML is read and written once more, so the change of encoding is
    // checked in this direction too.
    auto fromJSON = ReadR4(read->AsJSON(), ffmtJSON);
    EXPECT_EQ(mvtest::JSONDifference(json.get(), mvtest::Parse(fromJSON->AsJSON()).get()), "");
}

TEST_F(R4, WrittenXMLIsValidAgainstTheR4Schema) {
    // The check needs an outside tool and a downloaded schema, so the test is skipped and not
    // failed where either is missing. The shell's command -v gives 0 only when it finds xmllint.
    const std::filesystem::path schema = mvtest::FHIRSchema(fverR4);
    if (schema.empty() || std::system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint or the R4 schema is missing (scripts/setup.sh, scripts/fetch-fhir-package.sh r4)";
    const auto dir = std::filesystem::temp_directory_path() / ("mvfhir_r4_xsd_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string files;
    // Writes one resource and adds its path to the list, so that a single xmllint run checks them
    // all. The stream is closed within its statement, which puts the whole text on disk before
    // that run.
    auto write = [&](const std::string& AName, const TMVFHIRObject& AResource) {
        const auto out = dir / (AName + ".xml");
        std::ofstream(out) << AResource.AsXML();
        files += " " + out.string();
    };
    for (const FixtureCase& c : kFixtures)
        write(std::filesystem::path(c.File).stem().string(), *ReadR4(Fixture(c.File), ffmtJSON));
    // Named apart from the immunization made from JSON, which would otherwise be overwritten.
    write("immunization-from-xml", *ReadR4(Fixture("immunization.xml"), ffmtXML));
    const std::string log = (dir / "xmllint.log").string();
    // The messages go to a file because std::system returns only the status; that is not 0 if even
    // one document is invalid.
    const int status = std::system(("xmllint --noout --schema " + schema.string() + files + " 2> " + log).c_str());
    // Read before the directory and the log in it are removed.
    const std::string output = mvtest::ReadFile(log);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(status, 0) << output.substr(0, 4000);
}

TEST_F(R4, ContentOfTheOtherReleaseIsReportedWithItsPath) {
    struct Case {
        TMVFHIRVersion Version;
        const char* Text;
        const char* Path;  // "" for no issue
    };
    // The same content is given to the release that knows it and to the one that does not: animal
    // is an issue in R4 and none in STU3, valueCanonical the other way round. An unknown resource
    // type is reported under its own name, and list positions in a path count from 0.
    const Case cases[] = {
        {fverR4, R"({"resourceType":"Patient","animal":{"species":{"text":"dog"}}})", "Patient.animal"},
        {fverSTU3, R"({"resourceType":"Patient","animal":{"species":{"text":"dog"}}})", ""},
        {fverR4, R"({"resourceType":"ProcedureRequest","id":"1"})", "ProcedureRequest"},
        {fverSTU3, R"({"resourceType":"ServiceRequest","id":"1"})", "ServiceRequest"},
        {fverSTU3, R"({"resourceType":"Patient","extension":[{"url":"u","valueCanonical":"c"}]})",
         "Patient.extension[0].valueCanonical"},
        {fverR4, R"({"resourceType":"Patient","extension":[{"url":"u","valueCanonical":"c"}]})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        // This log is not strict: reading goes on past an issue and returns a resource, which the
        // comparison at the end needs.
        TMVFHIRReadLog log;
        auto resource = GlobalFHIRLibrary()->CreateResource("", c.Version, "", c.Text, ffmtJSON, &log);
        if (std::string(c.Path).empty()) {
            // The message is built only when the check fails, and then there is an issue for
            // front() to return.
            EXPECT_TRUE(log.Issues().empty()) << log.Issues().front().Text();
        } else {
            // Must stop here on an empty list, since the next line takes its first issue.
            ASSERT_FALSE(log.Issues().empty());
            EXPECT_EQ(log.Issues().front().Path, c.Path);
        }
        // Whatever was not understood is written back as it was read.
        EXPECT_EQ(mvtest::JSONDifference(mvtest::Parse(c.Text).get(), mvtest::Parse(resource->AsJSON()).get()), "");
    }
}

// R4's canonical, url and uuid values are held against their forms as
// STU3's primitives are (the STU3 cases are in the unit tests).
TEST_F(R4, CanonicalUrlAndUuidValuesAreCheckedByTheirForm) {
    // The number is the count of issues expected. A blank inside a canonical or url, an empty
    // canonical, a UUID with capital letters and a UUID without urn:uuid: in front each give one.
    const std::tuple<const char*, const char*, std::size_t> cases[] = {
        {"Canonical", "http://example.org/fhir/StructureDefinition/x|1.0", 0},
        {"Canonical", "http://example.org/a b", 1},
        {"Canonical", "", 1},
        {"Url", "http://example.org/a?b=c", 0},
        {"Url", "http://example.org/a b", 1},
        {"Uuid", "urn:uuid:a76d9bbf-f293-4fb7-ad4c-2851cac77162", 0},
        {"Uuid", "urn:uuid:A76D9BBF-F293-4FB7-AD4C-2851CAC77162", 1},
        {"Uuid", "a76d9bbf-f293-4fb7-ad4c-2851cac77162", 1},
    };
    for (const auto& [type, text, issues] : cases) {
        std::string value;
        // Adds the quotes and escapes for JSON; for the XML below the text goes in as it is, so a
        // new case must not contain &, < or a double quote.
        AppendJSONString(value, text);
        // The type ends the member's name, so "Url" gives valueUrl. Parameters is used because its
        // value can be of each of these types.
        const std::string json = std::string(R"({"resourceType":"Parameters","parameter":[{"name":"p","value)") + type +
                                 "\":" + value + "}]}";
        const std::string xml = std::string(R"(<Parameters xmlns="http://hl7.org/fhir"><parameter><name value="p"/><value)") +
                                type + " value=\"" + text + "\"/></parameter></Parameters>";
        for (const auto& [data, format] : {std::pair{json, ffmtJSON}, std::pair{xml, ffmtXML}}) {
            SCOPED_TRACE(data);
            TMVFHIRReadLog log;
            auto read = GlobalFHIRLibrary()->CreateResource("", fverR4, "", data, format, &log);
            // Stops on a wrong count, because the path check that follows takes issue 0.
            ASSERT_EQ(log.Issues().size(), issues);
            if (issues > 0) {
                EXPECT_EQ(log.Issues()[0].Path, std::string("Parameters.parameter[0].value") + type);
            }
            // A value that breaks its form is reported but kept, so it can still be read. This
            // path counts from 1, the issue's path from 0: parameter(1) and parameter[0] are the
            // same element.
            EXPECT_EQ(read->GetObject("parameter(1)/value")->AsString(), text);
        }
    }
}

TEST_F(R4, NewR4ResourcesAreBuiltThroughTheirClasses) {
    r4::TServiceRequest request;
    request.set_status("active");
    request.set_intent("order");
    request.instantiatesCanonical().Add("http://example.org/fhir/PlanDefinition/p|1");
    request.subject()->set_reference("Patient/1");
    request.set_occurrenceDateTimeText("2024-05-01T06:30:00+02:00");
    // A text that is no date and time is refused, and the value set before stays, as the JSON
    // compared below shows.
    EXPECT_THROW(request.set_occurrenceDateTimeText("May 1st"), EConvertError);

    auto json = mvtest::Parse(request.AsJSON());
    const std::string expected = R"({"resourceType":"ServiceRequest","instantiatesCanonical":["http://example.org/fhir/PlanDefinition/p|1"],
        "status":"active","intent":"order","subject":{"reference":"Patient/1"},"occurrenceDateTime":"2024-05-01T06:30:00+02:00"})";
    EXPECT_EQ(mvtest::JSONDifference(mvtest::Parse(expected).get(), json.get()), "") << request.AsJSON();
    // The second trip goes through XML; the time keeps its offset of +02:00 and is not turned into
    // UTC.
    auto back = ReadR4(request.AsXML(), ffmtXML);
    EXPECT_EQ(dynamic_cast<r4::TServiceRequest*>(back.get())->occurrenceDateTimeText(), "2024-05-01T06:30:00+02:00");
}

// An extension takes its release from its value (or from the caller), so an
// R4-only value type is written under its R4 name in both encodings.
TEST_F(R4, ExtensionsOfR4ValuesAreR4Extensions) {
    for (bool givenVersion : {false, true}) {
        SCOPED_TRACE(givenVersion);
        // Made anew in each round because the extension takes ownership of it.
        auto canonical = std::make_unique<r4::Tcanonical>();
        canonical->set_value("http://example.org/p|1");
        auto extension = givenVersion
                             ? std::make_unique<TExtension>("http://example.org/x", std::move(canonical), fverR4)
                             : std::make_unique<TExtension>("http://example.org/x", std::move(canonical));
        EXPECT_EQ(extension->FHIRVersion(), fverR4);
        r4::TPatient patient;
        // The list is still empty, so setting item 0 adds the first one; the expected JSON has
        // exactly this extension.
        patient.extension().SetItem(0, std::move(extension));
        const auto expected = mvtest::Parse(
            R"({"resourceType":"Patient","extension":[{"url":"http://example.org/x","valueCanonical":"http://example.org/p|1"}]})");
        EXPECT_EQ(mvtest::JSONDifference(expected.get(), mvtest::Parse(patient.AsJSON()).get()), "") << patient.AsJSON();
        // The searched text stops before the end of the tag, so how the writer closes an empty
        // element does not matter.
        EXPECT_NE(patient.AsXML().find("<valueCanonical value=\"http://example.org/p|1\""), std::string::npos)
            << patient.AsXML();
    }
    TExtension plain("http://example.org/x", std::make_unique<TMVFHIRString>("text"));
    EXPECT_EQ(plain.FHIRVersion(), fverSTU3);  // a value of no release: STU3, as before
}

TEST_F(R4, OneProgramReadsChangesAndWritesBothReleasesInBothEncodings) {
    const std::string stu3Text = mvtest::ReadFile(mvtest::ExamplesDir("json") / "patient-example.json");
    for (TMVFHIRFormat format : {ffmtJSON, ffmtXML}) {
        // Both sources are read from JSON in each round; the format decides only how the changed
        // resources are written and read back.
        auto stu3 = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", stu3Text, ffmtJSON);
        // This variable does not hide the namespace in r4::TPatient below, because a name before
        // :: is looked up only among namespaces and types.
        auto r4 = ReadR4(Fixture("patient.json"), ffmtJSON);
        auto* stu3Patient = dynamic_cast<TPatient*>(stu3.get());
        auto* r4Patient = dynamic_cast<r4::TPatient*>(r4.get());
        ASSERT_NE(stu3Patient, nullptr);
        ASSERT_NE(r4Patient, nullptr);
        // The two names differ, so a mix-up of the releases would show in the checks at the end.
        stu3Patient->name_().GetItem(0)->set_family("Changed3");
        r4Patient->name_().GetItem(0)->set_family("Changed4");
        const std::string stu3Written = format == ffmtJSON ? stu3->AsJSON() : stu3->AsXML();
        const std::string r4Written = format == ffmtJSON ? r4->AsJSON() : r4->AsXML();
        auto stu3Back = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", stu3Written, format);
        auto r4Back = ReadR4(r4Written, format);
        EXPECT_EQ(dynamic_cast<TPatient*>(stu3Back.get())->name_().GetItem(0)->family(), "Changed3");
        EXPECT_EQ(dynamic_cast<r4::TPatient*>(r4Back.get())->name_().GetItem(0)->family(), "Changed4");
        // A value that was not touched has to survive next to the one that was changed.
        EXPECT_EQ(dynamic_cast<r4::TPatient*>(r4Back.get())->multipleBirthInteger(), 2);
    }
}

// R4's ExampleScenario.instance has an element named "resourceType" (a code):
// only the top of the text and the resources in it carry the name as their
// type marker.
TEST_F(R4, AnElementNamedResourceTypeInsideAResourceIsReadAndWritten) {
    // Written with the blanks the library's writer uses, so the result can be compared as exact
    // text, order of members included.
    const std::string scenario =
        R"({"resourceType" : "ExampleScenario", "status" : "draft", "instance" : [{"resourceId" : "a", "resourceType" : "Patient"},)"
        R"({"resourceId" : "b", "resourceType" : "Observation", "name" : "B"}]})";
    // The scenario stands at the top, in a Bundle's entry and among contained resources. In each
    // place its first resourceType is the marker, and those inside instance are plain elements.
    const std::string texts[] = {
        scenario,
        R"({"resourceType" : "Bundle", "type" : "collection", "entry" : [{"resource" : )" + scenario + "}]}",
        R"({"resourceType" : "Basic", "contained" : [)" + scenario + R"(], "code" : {"text" : "c"}})",
    };
    for (const std::string& text : texts) {
        // Strict, and used for both reads of the round, so a marker mistaken for an element or the
        // reverse would not pass unnoticed.
        TMVFHIRReadLog log(frmStrict);
        auto read = ReadR4(text, ffmtJSON, &log);
        EXPECT_TRUE(log.Issues().empty()) << text;
        EXPECT_EQ(read->AsJSON(), text);
        auto fromXML = ReadR4(read->AsXML(), ffmtXML, &log);
        EXPECT_EQ(fromXML->AsJSON(), text);
        // In XML the type is the element's tag, so a resourceType element can come only from the
        // instance.
        EXPECT_NE(read->AsXML().find(R"(<resourceType value="Observation" />)"), std::string::npos) << read->AsXML();
    }
    auto read = ReadR4(scenario, ffmtJSON);
    auto* typed = dynamic_cast<r4::TExampleScenario*>(read.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->instance().GetItem(1)->resourceType(), "Observation");

    // An instance written by itself: the element, not a type marker.
    r4::TExampleScenarioInstance instance;
    instance.set_resourceId("a");
    instance.set_resourceType("Patient");
    EXPECT_EQ(instance.AsJSON(), R"({"resourceId" : "a", "resourceType" : "Patient"})");
    // and read back by itself, the element again.
    r4::TExampleScenarioInstance back;
    // The class is known here, so the reader must not take the member for the name of a resource
    // type to create.
    back.set_AsJSON(instance.AsJSON());
    EXPECT_EQ(back.resourceType(), "Patient");
    EXPECT_EQ(back.AsJSON(), instance.AsJSON());
}

}  // namespace
