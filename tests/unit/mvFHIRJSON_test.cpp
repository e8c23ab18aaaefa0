#include <gtest/gtest.h>

#include "fhir_test_support.h"

using namespace mv;
using mvtest::FromJSON;
using mvtest::Parse;
using mvtest::STU3Test;

namespace {

class FHIRJSON : public STU3Test {};

TEST_F(FHIRJSON, EveryOfficialExampleRoundTrips) {
    auto files = mvtest::ExampleFiles("json");
    ASSERT_EQ(files.size(), 528u);
    int failures = 0;
    for (const auto& file : files) {
        const std::string text = mvtest::ReadFile(file);
        std::string difference;
        try {
            auto resource = FromJSON(text);
            difference = mvtest::JSONDifference(Parse(text).get(), Parse(resource->AsJSON()).get());
        } catch (const std::exception& e) {
            difference = std::string("raised: ") + e.what();
        }
        if (difference.empty()) continue;
        if (++failures <= 20) ADD_FAILURE() << file.filename() << ": " << difference;
    }
    EXPECT_EQ(failures, 0);
}

TEST_F(FHIRJSON, WriterForms) {
    auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    EXPECT_EQ(patient->AsJSON(), R"({"resourceType" : "Patient"})");
    patient->SetString("id/value", "1");
    patient->SetBoolean("active/value", true);
    patient->SetString("name(1)/family/value", "James");
    patient->SetString("name(1)/given(1)/value", "John");
    patient->SetString("name(1)/given(2)/value", "James");
    EXPECT_EQ(patient->AsJSON(),
              R"({"resourceType" : "Patient", "id" : "1", "active" : true, "name" : [{"family" : "James", "given" : ["John","James"]}]})");

    auto* name = dynamic_cast<TMVFHIRObject*>(patient->GetArray("name")->GetItem(0));
    EXPECT_EQ(name->AsJSON(), R"({"family" : "James", "given" : ["John","James"]})");
    name->set_IsResource(true);
    EXPECT_EQ(name->AsJSON().substr(0, 30), R"({"resourceType" : "HumanName",)");

    patient->SetString("text/div/value", "");
    EXPECT_NE(patient->AsJSON().find(R"("text" : {"div" : ""})"), std::string::npos);  // empty text is kept

    auto empty = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    empty->SetString("name(1)/given(1)/value", "x");
    auto* emptyName = dynamic_cast<TMVFHIRObject*>(empty->GetArray("name")->GetItem(0));
    emptyName->SetString("given(1)/value", "y");
    EXPECT_EQ(dynamic_cast<TMVFHIRObject*>(empty->GetObject("meta"))->AsJSON(), "{}");
}

TEST_F(FHIRJSON, ScalarArraysAndDecimals) {
    auto observation = FromJSON(
        R"({"resourceType" : "Observation", "valueQuantity" : {"value" : 185}, "component" : [{"valueQuantity" : {"value" : 2.50}}, {"valueQuantity" : {"value" : 3.0}}, {"valueQuantity" : {"value" : 1e20}}]})");
    EXPECT_EQ(observation->AsJSON(),
              R"({"resourceType" : "Observation", "valueQuantity" : {"value" : 185}, "component" : [{"valueQuantity" : {"value" : 2.50}},{"valueQuantity" : {"value" : 3.0}},{"valueQuantity" : {"value" : 1e20}}]})");
    // A decimal set by a program is written from its value.
    observation->SetFloat("value/value/value", 2.50);
    EXPECT_NE(observation->AsJSON().find(R"("valueQuantity" : {"value" : 2.5})"), std::string::npos);

    auto timing = FromJSON(R"({"resourceType" : "Timing", "event" : ["2020-01-01", "2020-02-01"], "repeat" : {"dayOfWeek" : ["mon"], "timeOfDay" : ["08:00:00"]}})", "Timing");
    EXPECT_EQ(timing->GetArray("event")->AsJSON(), R"(["2020-01-01","2020-02-01"])");

    TMVFHIRArray booleans;
    booleans.AddItem(std::make_unique<TMVFHIRBoolean>(true));
    booleans.AddItem(std::make_unique<TMVFHIRBoolean>(false));
    EXPECT_EQ(booleans.AsJSON(), "[true ,false ]");
    TMVFHIRArray integers;
    integers.AddItem(std::make_unique<TMVFHIRInteger>(1));
    integers.AddItem(std::make_unique<TMVFHIRInteger>(2));
    EXPECT_EQ(integers.AsJSON(), "[1,2]");
}

TEST_F(FHIRJSON, ReaderKeepsWhatTheTypeDoesNotHave) {
    auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    patient->set_AsJSON("{}");
    TMVFHIRReadLog log;
    patient->ReadJSON(R"({"resourceType" : "Observation", "Active" : true, "_birthDate" : {"id" : "x"}, "unknown" : [5.50, {"a" : null}]})", log);
    EXPECT_EQ(patient->AsJSON(), R"({"resourceType" : "Patient", "Active" : true, "_birthDate" : {"id" : "x"}, "unknown" : [5.50,{"a" : null}]})");
    ASSERT_EQ(log.Issues().size(), 3u);
    EXPECT_EQ(log.Issues()[0].Text(), "Patient: the text's resourceType \"Observation\" is read as Patient");
    EXPECT_EQ(log.Issues()[1].Text(), "Patient.Active: unknown element");
    EXPECT_EQ(log.Issues()[2].Text(), "Patient.unknown: unknown element");
    // Kept JSON is not written as XML.
    EXPECT_EQ(patient->AsXML(), R"(<Patient xmlns="http://hl7.org/fhir"><birthDate id="x"/></Patient>)");

    patient->set_AsJSON(R"({"name" : [{"given" : ["John", "James"]}]})");
    patient->set_AsJSON(R"({"name" : [{"given" : ["Paul"]}]})");  // replaces, does not merge
    EXPECT_EQ(patient->GetArrayLen("name"), 1);
    EXPECT_EQ(patient->GetString("name(1)/given(1)/value"), "Paul");
    EXPECT_EQ(patient->GetString("name(1)/given(2)/value"), "");
}

TEST_F(FHIRJSON, ChoicesAndDates) {
    auto patient = FromJSON(R"({"resourceType" : "Patient", "birthDate" : "1974-12-25", "deceasedBoolean" : true, "deceasedDateTime" : "2015-02-14"})");
    auto* deceased = dynamic_cast<TMVFHIRBoolean*>(patient->GetObject("deceased"));
    ASSERT_NE(deceased, nullptr);
    EXPECT_TRUE(deceased->value());
    EXPECT_EQ(patient->GetString("birthDate/value"), "1974-12-25");
    // The second alternative is reported and left out, as a second value of
    // any member that holds one.
    EXPECT_EQ(patient->AsJSON(), R"({"resourceType" : "Patient", "birthDate" : "1974-12-25", "deceasedBoolean" : true})");

    auto dated = FromJSON(R"({"resourceType" : "Patient", "deceasedDateTime" : "2015-02-14T13:42:00+10:00"})");
    EXPECT_EQ(dated->AsJSON(), R"({"resourceType" : "Patient", "deceasedDateTime" : "2015-02-14T13:42:00+10:00"})");
}

TEST_F(FHIRJSON, ResourcesInsideResourcesGetTheirConcreteType) {
    auto bundle = FromJSON(R"({"resourceType" : "Bundle", "entry" : [{"resource" : {"resourceType" : "Patient", "id" : "p1", "active" : true}}, {"resource" : {"id" : "r"}}]})");
    auto* first = dynamic_cast<TMVFHIRObject*>(bundle->GetValue("entry(1)/resource"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->TypeName(), "Patient");
    EXPECT_EQ(first->GetString("id/value"), "p1");
    EXPECT_TRUE(first->GetBoolean("active/value"));
    EXPECT_EQ(dynamic_cast<TMVFHIRObject*>(bundle->GetValue("entry(2)/resource"))->TypeName(), "Resource");

    auto withContained = FromJSON(R"({"resourceType" : "Observation", "contained" : [{"resourceType" : "Patient", "id" : "c1", "gender" : "male"}, {"resourceType" : "Practitioner", "id" : "c2"}]})");
    const std::string written = withContained->AsJSON();
    EXPECT_EQ(written, R"({"resourceType" : "Observation", "contained" : [{"resourceType" : "Patient", "id" : "c1", "gender" : "male"},{"resourceType" : "Practitioner", "id" : "c2"}]})");
}

TEST_F(FHIRJSON, ReaderErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "Error Message : vtObject"},
        {"{}", "Error Message : vtObject"},
        {"<Patient/>", "not FHIR JSON: expected an object at byte 0 (line 1, column 1)"},
        {"\n  [{\"resourceType\" : \"Patient\"}]", "not FHIR JSON: expected an object at byte 3 (line 2, column 3)"},
        {R"({"resourceType" : "Patient", "active" : tru)", "JSON syntax: expected a value at byte 40 (line 1, column 41)"},
        {R"({"resourceType" : "Patient", "multipleBirthInteger" : 1x})",
         "JSON syntax: expected ',' or '}' after a member at byte 55 (line 1, column 56)"},
        {R"({"resourceType" : "Patient", "active" : true,})", "JSON syntax: expected a member name at byte 45"},
    };
    for (const auto& [text, message] : cases) {
        try {
            FromJSON(text, std::string(text).empty() || std::string(text) == "{}" ? "Patient" : "");
            ADD_FAILURE() << text;
        } catch (const EMVFHIRReaderError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << text << " -> " << e.what();
        }
    }
}

TEST_F(FHIRJSON, ResourceTypeFromDataOrName) {
    EXPECT_EQ(FromJSON(R"({"resourceType" : "Patient", "id" : "x"})")->TypeName(), "Patient");
    auto bundle = FromJSON(R"({"resourceType" : "Patient", "id" : "x"})", "Bundle");
    EXPECT_EQ(bundle->TypeName(), "Bundle");
    EXPECT_EQ(bundle->GetString("id/value"), "x");
    auto unknown = FromJSON(R"({"resourceType" : "Nothing", "id" : "x"})");
    EXPECT_EQ(unknown->AsJSON(), R"({"resourceType" : "Nothing", "id" : "x"})");
}

TEST_F(FHIRJSON, EscapesRoundTrip) {
    auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    patient->SetString("name(1)/family/value", "O\"Brien \\ line\nbreak\t\x01");
    auto again = FromJSON(patient->AsJSON());
    EXPECT_EQ(again->GetString("name(1)/family/value"), "O\"Brien \\ line\nbreak\t\x01");
}

std::vector<std::string> MemberNames(const TMVObject& AObject) {
    std::vector<std::string> names;
    for (int i = 0; i < AObject.Count(); ++i) names.push_back(AObject.GetNames(i));
    return names;
}

// Members are written in layout order whatever order the text gives them
// in, and kept unknown content right after the member it followed.
TEST_F(FHIRJSON, MembersReadOutOfOrderAreWrittenInLayoutOrder) {
    struct Case {
        TMVFHIRFormat Format;
        const char* Text;
        const char* Names[3];  // as each encoding spells them
    };
    const Case cases[] = {
        {ffmtJSON, R"({"resourceType" : "Patient", "gender" : "male", "foo" : 1, "active" : true})",
         {"\"active\"", "\"gender\"", "\"foo\""}},
        {ffmtXML,
         R"(<Patient xmlns="http://hl7.org/fhir"><gender value="male"/><foo/><active value="true"/></Patient>)",
         {"<active ", "<gender ", "<foo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        auto patient = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", c.Text, c.Format);
        const std::string written = c.Format == ffmtJSON ? patient->AsJSON() : patient->AsXML();
        const std::size_t active = written.find(c.Names[0]), gender = written.find(c.Names[1]),
                          kept = written.find(c.Names[2]);
        ASSERT_NE(active, std::string::npos) << written;
        ASSERT_NE(gender, std::string::npos) << written;
        ASSERT_NE(kept, std::string::npos) << written;
        EXPECT_LT(active, gender) << written;
        EXPECT_LT(gender, kept) << written;
    }
}

// Objects read from text hold only the members present until something asks
// for the member list; then they show every member, in the order a new object
// has them, with kept unknown content where it was read.
TEST_F(FHIRJSON, ObjectsReadFromTextShowEveryMember) {
    struct Case {
        TMVFHIRFormat Format;
        const char* Text;
    };
    const Case cases[] = {
        {ffmtJSON, R"({"resourceType" : "Patient", "name" : [{"given" : ["Ann"], "zz" : 1, "family" : "Ash"}],)"
                   R"( "deceasedBoolean" : false, "birthDate" : "1970"})"},
        {ffmtXML, R"(<Patient xmlns="http://hl7.org/fhir"><name><given value="Ann"/><zz/><family value="Ash"/>)"
                  R"(</name><deceasedBoolean value="false"/><birthDate value="1970"/></Patient>)"},
    };
    auto fresh = GlobalFHIRLibrary()->CreateResource("HumanName", fverSTU3, "");
    std::vector<std::string> expected = MemberNames(*fresh);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        auto patient = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", c.Text, c.Format);
        const std::string written = c.Format == ffmtJSON ? patient->AsJSON() : patient->AsXML();
        auto* name = dynamic_cast<TMVFHIRObject*>(patient->GetArray("name")->GetItem(0));
        ASSERT_NE(name, nullptr);
        EXPECT_LT(name->StoredPairs().size(), expected.size());

        std::vector<std::string> withKept = expected;
        withKept.insert(std::find(withKept.begin(), withKept.end(), "given") + 1, "zz");
        EXPECT_EQ(MemberNames(*name), withKept);
        EXPECT_EQ(c.Format == ffmtJSON ? patient->AsJSON() : patient->AsXML(), written);

        // Paths and typed values reach members that were never read.
        EXPECT_EQ(patient->GetString("birthDate/value"), "1970");
        EXPECT_NE(patient->GetValue("birthDate/extension"), nullptr);
        patient->SetString("name(1)/text/value", "Ann Ash");
        patient->SetString("birthDate/id/value", "b");
        EXPECT_EQ(patient->GetString("name(1)/text/value"), "Ann Ash");
        auto again = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "",
                                                          c.Format == ffmtJSON ? patient->AsJSON() : patient->AsXML(),
                                                          c.Format);
        EXPECT_EQ(again->GetString("birthDate/id/value"), "b");
        EXPECT_EQ(again->GetString("name(1)/text/value"), "Ann Ash");
        TMVFHIRDefinition* alternative = nullptr;
        EXPECT_EQ(FindMember(again.get(), "deceasedDateTime", alternative), nullptr);  // the choice is taken
    }
}

// Numbers beyond double's range are issues (lenient) or kept as written
// (unknown content), never an exception in the middle of a read.
TEST_F(FHIRJSON, NumbersBeyondRangeAreIssuesNotExceptions) {
    TMVFHIRReadLog log;
    auto patient = GlobalFHIRLibrary()->CreateResource(
        "", fverSTU3, "", R"({"resourceType" : "Patient", "multipleBirthInteger" : 1e400, "zz" : {"y" : -1e400}})",
        ffmtJSON, &log);
    ASSERT_EQ(log.Issues().size(), 2u);
    EXPECT_EQ(log.Issues()[0].Text(), "Patient.multipleBirthInteger: 1e400 is not an integer (32-bit)");
    EXPECT_EQ(patient->AsJSON(), R"({"resourceType" : "Patient", "zz" : {"y" : -1e400}})");
}

// FHIR names are case-sensitive: an element whose name differs from a member's
// only in case is unknown content (kept), never that member, for the readers
// and for every lookup after them.
TEST_F(FHIRJSON, MemberLookupsMatchNamesExactlyAsTheReadersDo) {
    struct Case {
        TMVFHIRFormat Format;
        const char* Text;
        const char* Read;  // gender as read
        const char* Written;
    };
    const Case cases[] = {
        {ffmtJSON, R"({"resourceType" : "Patient", "Gender" : "x", "gender" : "female"})", "female",
         R"({"resourceType" : "Patient", "Gender" : "x", "gender" : "male"})"},
        {ffmtJSON, R"({"resourceType" : "Patient", "Gender" : "x"})", "",
         R"({"resourceType" : "Patient", "Gender" : "x", "gender" : "male"})"},
        {ffmtXML, R"(<Patient xmlns="http://hl7.org/fhir"><Gender value="x"/><gender value="female"/></Patient>)",
         "female", R"(<Patient xmlns="http://hl7.org/fhir"><Gender value="x"/><gender value="male" /></Patient>)"},
        {ffmtXML, R"(<Patient xmlns="http://hl7.org/fhir"><Gender value="x"/></Patient>)", "",
         R"(<Patient xmlns="http://hl7.org/fhir"><Gender value="x"/><gender value="male" /></Patient>)"},
    };
    for (const Case& c : cases) {
        auto patient = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", c.Text, c.Format);
        EXPECT_EQ(patient->GetString("gender/value"), c.Read) << c.Text;
        EXPECT_EQ(patient->GetObject("GENDER"), nullptr) << c.Text;
        EXPECT_EQ(patient->GetString("Gender/value"), "") << c.Text;  // kept content, not an element
        patient->SetString("gender/value", "male");
        EXPECT_EQ(patient->GetString("gender/value"), "male") << c.Text;
        EXPECT_EQ(c.Format == ffmtJSON ? patient->AsJSON() : patient->AsXML(), c.Written);
    }
    // The value model's own objects keep their rule (names match ignoring case).
    TMVObject plain;
    plain.SetString("Gender", "x");
    EXPECT_EQ(plain.GetString("gender"), "x");
}

// Text read into an object replaces what it held: no array item, unknown
// member or value of the earlier content survives or is written twice.
TEST_F(FHIRJSON, ReadingTextIntoAnObjectReplacesItsContent) {
    struct Case {
        TMVFHIRFormat Format;
        const char* Before;
        const char* After;
    };
    const Case cases[] = {
        {ffmtJSON,
         R"({"resourceType" : "Patient", "id" : "1", "active" : true, "name" : [{"family" : "Ash"}], "zz" : 1, "_birthDate" : {"id" : "b"}})",
         R"({"resourceType" : "Patient", "name" : [{"family" : "Birch"}], "zz" : 2})"},
        {ffmtJSON, R"({"resourceType" : "Patient", "name" : [{"family" : "Ash"}]})", R"({"resourceType" : "Patient"})"},
        {ffmtXML,
         R"(<Patient xmlns="http://hl7.org/fhir"><id value="1"/><active value="true"/><name><family value="Ash"/></name><zz/></Patient>)",
         R"(<Patient xmlns="http://hl7.org/fhir"><name><family value="Birch"/></name><zz value="2"/></Patient>)"},
    };
    for (const Case& c : cases) {
        auto fresh = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", c.After, c.Format);
        const std::string expected = c.Format == ffmtJSON ? fresh->AsJSON() : fresh->AsXML();
        for (bool throughLog : {false, true}) {
            auto patient = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", c.Before, c.Format);
            TMVFHIRReadLog log;
            if (c.Format == ffmtJSON)
                throughLog ? patient->ReadJSON(c.After, log) : patient->set_AsJSON(c.After);
            else
                throughLog ? patient->ReadXML(c.After, log) : patient->set_AsXML(c.After);
            EXPECT_EQ(c.Format == ffmtJSON ? patient->AsJSON() : patient->AsXML(), expected) << c.Before;
            EXPECT_EQ(patient->GetString("id/value"), "") << c.Before;
            EXPECT_EQ(patient->GetArrayLen("name"), fresh->GetArrayLen("name")) << c.Before;
        }
    }
    // Text that cannot be read leaves the object as it was.
    auto patient = FromJSON(R"({"resourceType" : "Patient", "id" : "1"})");
    EXPECT_THROW(patient->set_AsJSON(R"({"resourceType" : "Patient", "id" : )"), EMVError);
    EXPECT_EQ(patient->GetString("id/value"), "1");
}

// "3__Zz356ULxZ" has the CRC-32C of "3__Patient", the registry's key: the
// name is still unknown, in both encodings.
TEST_F(FHIRJSON, ATypeNameWithPatientsChecksumIsAnUnknownType) {
    const std::pair<TMVFHIRFormat, const char*> texts[] = {
        {ffmtJSON, R"({"resourceType" : "Zz356ULxZ", "active" : true})"},
        {ffmtXML, R"(<Zz356ULxZ xmlns="http://hl7.org/fhir"><active value="true"/></Zz356ULxZ>)"},
    };
    for (const auto& [format, text] : texts) {
        TMVFHIRReadLog strict(frmStrict);
        try {
            GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", text, format, &strict);
            ADD_FAILURE() << "read: " << text;
        } catch (const EMVFHIRReaderError& e) {
            EXPECT_NE(std::string(e.what()).find("unknown resource type \"Zz356ULxZ\""), std::string::npos) << e.what();
        }
        auto lenient = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", text, format);
        EXPECT_EQ(lenient->TypeObject(), nullptr) << text;
        EXPECT_EQ(dynamic_cast<TMVFHIRObject*>(lenient->GetObject("active")), nullptr) << text;  // kept, not typed
    }
}

// Only the text read and the resources in it carry "resourceType" as their
// type marker; anywhere else it is an element like any other.
TEST_F(FHIRJSON, ResourceTypeIsTheMarkerOnlyAtTheTopOfAResource) {
    auto bundle = FromJSON(R"({"resourceType" : "Bundle", "entry" : [{"resource" : {"resourceType" : "Patient", "id" : "p"}}]})");
    EXPECT_EQ(bundle->GetString("entry(1)/resource/id/value"), "p");
    TMVFHIRReadLog log(frmStrict);
    auto read = GlobalFHIRLibrary()->CreateResource(
        "", fverSTU3, "", R"({"resourceType" : "Observation", "contained" : [{"resourceType" : "Patient", "id" : "c"}]})",
        ffmtJSON, &log);
    EXPECT_EQ(read->AsJSON(), R"({"resourceType" : "Observation", "contained" : [{"resourceType" : "Patient", "id" : "c"}]})");
    EXPECT_TRUE(log.Issues().empty());
    // Inside an element that is not a resource, it is an unknown element.
    TMVFHIRReadLog lenient;
    auto patient = GlobalFHIRLibrary()->CreateResource(
        "", fverSTU3, "", R"({"resourceType" : "Patient", "name" : [{"resourceType" : "x", "family" : "Ash"}]})",
        ffmtJSON, &lenient);
    ASSERT_EQ(lenient.Issues().size(), 1u);
    EXPECT_EQ(lenient.Issues()[0].Text(), "Patient.name[0].resourceType: unknown element");
    EXPECT_EQ(patient->AsJSON(), R"({"resourceType" : "Patient", "name" : [{"resourceType" : "x", "family" : "Ash"}]})");
}

}  // namespace
