/*
 * Checks the typed STU3 classes with small hand-made objects, first without and then with the type
 * definitions loaded. The definitions live in one process-wide library and are not unloaded, so
 * the cases of STU3ClassesWithoutDefinitions have to run before the STU3Classes fixture loads
 * them. Most later cases fill an object through typed setters and array views and look at the
 * result as JSON, XML or untyped values; others read text and look at it through the typed
 * accessors. One case replaces the shared Patient definition and must restore it for the cases
 * that follow.
 */
#include "mvfhir/mvFhir_stu3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace mv;

namespace {

class STU3Classes : public ::testing::Test {
protected:
    // Runs once, before the first test of this suite. The lookup skips the load when Patient is
    // already defined, and nothing is undone afterwards.
    static void SetUpTestSuite() {
        if (!GlobalFHIRLibrary()->GetType("Patient", fverSTU3, "")) GlobalFHIRLibrary()->LoadFromFile("MVFRSTU3.MVL");
    }
};

TEST(STU3ClassesWithoutDefinitions, StampIdentityButHaveNoMembers) {
    // A precondition rather than a result: if an earlier test has loaded the definitions, this
    // case stops here instead of failing in confusing ways further down.
    ASSERT_EQ(GlobalFHIRLibrary()->GetType("Patient", fverSTU3, ""), nullptr);
    TPatient patient;
    EXPECT_EQ(patient.TypeName(), "Patient");
    EXPECT_EQ(patient.FHIRVersion(), fverSTU3);
    EXPECT_EQ(patient.FHIRTypeVendor(), "");
    // With no definition there is nothing to complete the member from, so the element is null,
    // while the value accessor still answers with an empty string. With definitions loaded the
    // same call gives a null-valued element instead.
    EXPECT_EQ(patient.idElement(), nullptr);
    EXPECT_EQ(patient.id(), "");
    patient.set_active(true);  // writes create what they need
    EXPECT_TRUE(patient.active());
}

// Without definitions an object's text would be no FHIR ("family":{"value":
// "X"}): writing and reading raise, saying what to load.
TEST(STU3ClassesWithoutDefinitions, AreNeitherWrittenNorRead) {
    ASSERT_EQ(GlobalFHIRLibrary()->GetType("Patient", fverSTU3, ""), nullptr);
    TPatient patient;
    // Gives the object real content, so the two writers are refused for want of definitions and
    // not because there is nothing to write.
    patient.name_().Add()->set_family("X");
    // Both writers, both readers into an existing object, and the library's own reader in both
    // formats. The first four share the patient by reference, so it must outlive the array.
    const std::function<void()> refused[] = {
        [&] { patient.AsJSON(); },
        [&] { patient.AsXML(); },
        [&] { patient.set_AsJSON(R"({"resourceType" : "Patient", "active" : true})"); },
        [&] { patient.set_AsXML(R"(<Patient xmlns="http://hl7.org/fhir"><active value="true"/></Patient>)"); },
        [] { GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", R"({"resourceType" : "Patient"})", ffmtJSON); },
        [] { GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", R"(<Patient xmlns="http://hl7.org/fhir"/>)", ffmtXML); },
    };
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        try {
            refused[i]();
            // Reached only when the call returned normally. The index names the case, as the
            // functions themselves have no name to print. An exception of another type is not
            // caught and fails the test.
            ADD_FAILURE() << "case " << i << " did not raise";
        } catch (const EMVError& e) {
            EXPECT_NE(std::string(e.what()).find("LoadDefaultLibrary(fverSTU3)"), std::string::npos) << e.what();
        }
    }
}

TEST_F(STU3Classes, LoadingTheLibraryAgainKeepsEarlierObjectsWorking) {
    TPatient patient;
    patient.name_().Add()->set_family("Chalmers");
    // One object is built through setters and one is read from text, so both ways of binding to a
    // definition are covered by the reload.
    auto read = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "",
                                                    R"({"resourceType" : "Patient", "gender" : "male"})", ffmtJSON);
    const std::string json = patient.AsJSON();
    // The address is kept from before the reload. Comparing it afterwards shows that loading equal
    // definitions leaves the registered one in place, for new objects as well.
    TMVFHIRDefinition* definition = GlobalFHIRLibrary()->GetType("Patient", fverSTU3, "");
    GlobalFHIRLibrary()->LoadFromFile("MVFRSTU3.MVL");
    EXPECT_EQ(GlobalFHIRLibrary()->GetType("Patient", fverSTU3, ""), definition);  // the same: nothing changes
    EXPECT_EQ(patient.AsJSON(), json);
    EXPECT_EQ(read->AsJSON(), R"({"resourceType" : "Patient", "gender" : "male"})");
    EXPECT_EQ(TPatient().TypeObject(), definition);
}

// A copy of a library definition, with one more member when AExtra is given.
std::unique_ptr<TMVFHIRDefinition> CopyOf(const TMVFHIRDefinition& ADefinition, const std::string& AExtra) {
    // The copy is built from the public getters, and each item is read by field name as an untyped
    // object, so its integers need casting back to int and to the node type.
    auto copy = std::make_unique<TMVFHIRDefinition>();
    copy->set_Name(ADefinition.Name());
    copy->set_BaseTypeName(ADefinition.BaseTypeName());
    copy->set_Version(ADefinition.Version());
    copy->set_DefType(ADefinition.DefType());
    for (int i = 0; i < ADefinition.Items().Count(); ++i) {
        const TMVObject* item = ADefinition.Items().GetTypeItem(i);
        copy->Add(item->GetString("name"), item->GetString("typename"), static_cast<int>(item->GetInteger("min")),
                  static_cast<int>(item->GetInteger("max")), static_cast<TMVNodeType>(item->GetInteger("nodetype")),
                  false, item->GetString("vendor"), item->GetString("choicetype"));
    }
    // An empty AExtra gives a copy with the same members, which is how the replacement test
    // restores the original.
    if (!AExtra.empty()) copy->Add(AExtra, "string", 0, 1, mvntElement, false, "", "");
    return copy;
}

// A definition of the same name that differs replaces the registered one; the
// objects made from the earlier one keep using it (it stays alive).
TEST_F(STU3Classes, ObjectsOfAReplacedDefinitionKeepWorking) {
    // This pointer is read again after the definition has been replaced, to build the restoring
    // copy, so the test itself depends on the earlier definition staying alive.
    TMVFHIRDefinition* definition = GlobalFHIRLibrary()->GetType("Patient", fverSTU3, "");
    auto patient = std::make_unique<TPatient>();
    patient->name_().Add()->set_family("Chalmers");
    patient->set_gender("male");
    const std::string json = patient->AsJSON();
    // The added member makes the copy differ from the registered definition. An equal one would be
    // dropped in favour of the existing one, as the reload test shows, and nothing would be
    // replaced.
    TMVFHIRDefinition* replacement = GlobalFHIRLibrary()->AddType(CopyOf(*definition, "extra"));
    EXPECT_NE(replacement, definition);
    EXPECT_EQ(GlobalFHIRLibrary()->GetType("Patient", fverSTU3, ""), replacement);
    EXPECT_EQ(patient->AsJSON(), json);
    // Writing after the replacement matters as much as reading: the setter has to find gender
    // through the definition the object was made with.
    patient->set_gender("female");
    EXPECT_NE(patient->AsXML().find("<gender value=\"female\" />"), std::string::npos) << patient->AsXML();
    // A new object takes its members from the replacement, unlike the patient made before it.
    EXPECT_NE(TPatient().GetPair("extra"), nullptr);
    // The library's definition again, for the other tests.
    GlobalFHIRLibrary()->AddType(CopyOf(*definition, ""));
    EXPECT_EQ(TPatient().GetPair("extra"), nullptr);
    EXPECT_EQ(patient->gender(), "female");
}

TEST_F(STU3Classes, NewObjectsHaveTheirIdentityAndMembers) {
    TPatient patient;
    EXPECT_EQ(patient.TypeName(), "Patient");
    // Count covers the members the definition gives, set or not: this patient is still empty.
    EXPECT_EQ(patient.Count(), 25);
    EXPECT_EQ(patient.id(), "");
    EXPECT_EQ(patient.contained().Count(), 0);
    // The element exists but holds null, so callers have to test for a value and not just for a
    // pointer.
    ASSERT_NE(patient.idElement(), nullptr);
    EXPECT_TRUE(patient.idElement()->IsNull());
    EXPECT_EQ(THumanName().TypeName(), "HumanName");
    EXPECT_EQ(TPatientContact().TypeName(), "Patient.Contact");
    EXPECT_EQ(Tdate_().ValueType(), vtDateTime);
    EXPECT_EQ(TAdministrativeGender().TypeName(), "AdministrativeGender");
    EXPECT_EQ(TMVFHIRString("x").TypeName(), "Primitive");  // no recorded type
}

TEST_F(STU3Classes, NarrativeDivAndAttachmentContentTypeHaveTheirElementClasses) {
    auto patient = GlobalFHIRLibrary()->CreateResource(
        "", fverSTU3, "",
        R"({"resourceType":"Patient","text":{"status":"generated","div":"<div xmlns=\"http://www.w3.org/1999/xhtml\">x</div>"},)"
        R"("photo":[{"contentType":"image/png"}]})",
        ffmtJSON);
    auto* typed = dynamic_cast<TPatient*>(patient.get());
    ASSERT_NE(typed, nullptr);
    Tstring* div = typed->text()->div_Element();
    ASSERT_NE(div, nullptr);
    // In the JSON the markup is a string with escaped quotes; value() returns it with the escapes
    // resolved.
    EXPECT_EQ(div->value(), R"(<div xmlns="http://www.w3.org/1999/xhtml">x</div>)");
    Tcode* contentType = typed->photo().GetItem(0)->contentTypeElement();
    ASSERT_NE(contentType, nullptr);
    EXPECT_EQ(contentType->value(), "image/png");
    // Written back as before: the div as XHTML in XML.
    EXPECT_NE(patient->AsXML().find(R"(<div xmlns="http://www.w3.org/1999/xhtml">x</div>)"), std::string::npos);
}

TEST_F(STU3Classes, HeldArrayViewsStayBoundAndRefuseNegativeIndexes) {
    TPatient patient;
    auto& names = patient.name_();
    // Asks for another array between taking the view and using it. If the accessors shared one
    // view, names would now point at telecom and the families would land there.
    patient.telecom();
    names.Add()->set_family("Smith");
    names.Add()->set_family("Jones");
    // The telecom view was touched but stayed empty, so it leaves no trace in the text.
    EXPECT_EQ(patient.AsJSON(), R"({"resourceType" : "Patient", "name" : [{"family" : "Smith"},{"family" : "Jones"}]})");
    std::vector<std::string> families;
    for (THumanName* name : names) families.push_back(name->family());
    EXPECT_EQ(families, (std::vector<std::string>{"Smith", "Jones"}));

    // A negative index is refused before anything is stored or freed.
    EXPECT_THROW(names.GetItem(0)->given().SetItem(-1, "John"), EArgumentOutOfRangeException);
    // The index has to be checked before the new identifier is taken over. Both counts are
    // compared with 0 below to show that the refused calls left no half-made item.
    EXPECT_THROW(patient.identifier().SetItem(-1, std::make_unique<TIdentifier>()), EArgumentOutOfRangeException);
    EXPECT_EQ(names.GetItem(0)->given().Count(), 0);
    EXPECT_EQ(patient.identifier().Count(), 0);
}

TEST_F(STU3Classes, ValueElementObjectAndArrayAccessors) {
    TPatient patient;
    patient.set_active(true);
    EXPECT_TRUE(patient.active());
    ASSERT_NE(patient.activeElement(), nullptr);
    EXPECT_TRUE(patient.activeElement()->value());
    patient.set_id("p1");
    EXPECT_EQ(patient.idElement()->value(), "p1");
    patient.set_gender("male");
    EXPECT_EQ(patient.genderElement()->value(), "male");
    EXPECT_NE(patient.deceased(), nullptr);  // the choice placeholder
    EXPECT_EQ(patient.deceased()->TypeName(), "Patient.Deceased");

    auto narrative = std::make_unique<TNarrative>();
    narrative->set_status("generated");
    narrative->set_div_("<div xmlns=\"http://www.w3.org/1999/xhtml\">x</div>");
    // Ownership moves into the patient, so the narrative is read back through text() from here on.
    patient.set_text(std::move(narrative));
    EXPECT_EQ(patient.text()->status(), "generated");

    TIdentifier* identifier = patient.identifier().Add();
    identifier->set_value("12345");
    EXPECT_EQ(patient.identifier().Count(), 1);
    EXPECT_EQ(patient.identifier().Last(), identifier);
    // The path has two steps: the identifier's member named value, then the value inside that
    // primitive element.
    EXPECT_EQ(identifier->GetString("value/value"), "12345");
    // With one item stored, index 1 is just past the end. Reading there gives nullptr, whereas a
    // negative index raises in SetItem.
    EXPECT_EQ(patient.identifier().GetItem(1), nullptr);

    TIdentifierArray& held = patient.identifier();
    THumanName* name = patient.name_().Add();
    EXPECT_EQ(held.Name(), "identifier");  // a held view stays bound to its member
    EXPECT_EQ(held.Count(), 1);
    name->set_family("Chalmers");
    // Index 0 equals the count of the empty array, so SetItem appends here. The Add after it makes
    // two items, in that order.
    name->given().SetItem(0, "Peter");
    name->given().Add("James");
    EXPECT_EQ(patient.name_().GetItem(0)->family(), "Chalmers");
    EXPECT_EQ(name->given().Count(), 2);
    EXPECT_EQ(name->given().GetItem(0), "Peter");
    EXPECT_EQ(name->TypeName(), "HumanName");
    EXPECT_EQ(patient.name_().Last(), name);

    TBundle bundle;
    EXPECT_EQ(bundle.entry().Count(), 0);
    // An empty array answers index 0 with nullptr, so no count check is needed before the read.
    EXPECT_EQ(bundle.entry().GetItem(0), nullptr);
}

TEST_F(STU3Classes, DatePropertiesStoreFHIRText) {
    TPatient patient;
    // The double counts days from 1899-12-30, with the time of day as the fraction: 27388 is
    // 1974-12-25, and the .75 used below is 18:00.
    patient.set_birthDate(27388.0);  // 1974-12-25
    EXPECT_EQ(patient.birthDateElement()->value(), "1974-12-25");
    EXPECT_DOUBLE_EQ(patient.birthDate(), 27388.0);
    TAttachment attachment;
    attachment.set_creation(27388.75);
    EXPECT_EQ(attachment.creationElement()->value(), "1974-12-25T18:00:00Z");
    EXPECT_DOUBLE_EQ(attachment.creation(), 27388.75);

    // Partial dates mean the first day of their period: 1974 is January 1st, 358 days before
    // 27388. An offset is subtracted, so 06:00 at +10:00 is 20:00 UTC the day before. Text that
    // cannot be parsed gives 0.0, the same as 1899-12-30, so the double alone cannot tell the two
    // apart.
    const std::pair<const char*, double> texts[] = {
        {"1974-12-25", 27388.0},        {"1974", 27030.0},           {"1974-12", 27364.0},
        {"1899-12-30", 0.0},            {"1974-12-25T06:00:00Z", 27388.25},
        {"1974-12-25T06:00:00+10:00", 27388.25 - 10.0 / 24},  // in UTC
        {"1974-12-25T06:00:00.5-05:00", 27388.25 + 5.0 / 24 + 0.5 / 86400},
        {"1974-12-25T06:00", 27388.25}, {"", 0.0}, {"1974-13-01", 0.0}, {"1974-02-30", 0.0}, {"not a date", 0.0},
        {"1974-12-25T25:00:00", 0.0},   {"1974-12-25 06:00", 0.0},
    };
    // The tolerance is in days: 1e-9 is under a tenth of a millisecond, tight enough to notice the
    // half second in the table.
    for (const auto& [text, value] : texts) EXPECT_NEAR(FHIRTextToDateTime(text), value, 1e-9) << text;
    // The fraction runs forward in time for negative values too: -1.5 is day -2 plus half a day,
    // so noon on December 28th and not the 29th.
    EXPECT_EQ(DateTimeToFHIRDate(-1.5), "1899-12-28");
    EXPECT_EQ(DateTimeToFHIRDateTime(45000.5), "2023-03-15T12:00:00Z");
    // The fraction is 86399.9 seconds, which rounds to 86400. That is a full day, so the date has
    // to move on as well and the time must not read 24:00:00.
    EXPECT_EQ(DateTimeToFHIRDateTime(45000.999999), "2023-03-16T00:00:00Z");  // to the nearest second
    // The first and last day that four-digit years can express. The half day in the second value
    // is dropped by the date-only form.
    EXPECT_EQ(DateTimeToFHIRDate(-693593.0), "0001-01-01");
    EXPECT_EQ(DateTimeToFHIRDate(2958465.5), "9999-12-31");
    // Values without a date text raise instead of storing garbage.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -693594.0, 2958466.0}) {
        // The last two values lie one day outside each limit, next to the ones accepted above. The
        // setter has to convert before it stores, or the failed call would disturb the birth date
        // checked after the loop.
        EXPECT_THROW(DateTimeToFHIRDateTime(bad), EConvertError) << bad;
        EXPECT_THROW(patient.set_birthDate(bad), EConvertError) << bad;
    }
    EXPECT_EQ(patient.birthDateElement()->value(), "1974-12-25");  // unchanged

    TPatient read;
    read.set_AsJSON(R"({"resourceType" : "Patient", "birthDate" : "1974-12-25"})");
    EXPECT_DOUBLE_EQ(read.birthDate(), 27388.0);
}

// FHIR forbids a time without a zone: a dateTime double setter writes UTC
// ("Z"), text our own checks accept, and a time read with an offset and set
// back is the same instant.
TEST_F(STU3Classes, DateTimeDoubleSettersWriteUTCWithItsZone) {
    // The negative value shows the day split again: -1.25 is day -2 plus 0.75, so 18:00 on
    // December 28th.
    const std::pair<double, const char*> values[] = {
        {27388.75, "1974-12-25T18:00:00Z"}, {0.0, "1899-12-30T00:00:00Z"}, {-1.25, "1899-12-28T18:00:00Z"},
        {45000.999999, "2023-03-16T00:00:00Z"}, {2958465.5, "9999-12-31T12:00:00Z"},
    };
    for (const auto& [value, text] : values) {
        TAttachment attachment;
        attachment.set_creation(value);
        EXPECT_EQ(attachment.creationText(), text);
        EXPECT_NO_THROW(accessor::CheckedDateText(attachment.creationText(), true)) << text;
        EXPECT_TRUE(FHIRTextToTimePoint(attachment.creationText()).has_value()) << text;
        TPatient patient;
        // The same values go through a choice member, whose setter has to pick the dateTime
        // alternative before it writes.
        patient.set_deceasedDateTime(value);
        EXPECT_EQ(patient.deceasedDateTimeText(), text);
    }
    // The first two become 03:42 and 19:12 UTC on the same day, so a dropped offset or a lost half
    // hour would show.
    for (const char* read : {"2015-02-14T13:42:00+10:00", "2015-02-14T13:42:00-05:30", "2015-02-14T13:42:00Z"}) {
        TPatient patient;
        patient.set_deceasedDateTimeText(read);
        // The round trip goes through a double, which cannot hold every second exactly. Writing to
        // the nearest second brings back the same instant.
        patient.set_deceasedDateTime(patient.deceasedDateTime());
        // Instants are compared and not texts, because the offset is expected to turn into Z.
        EXPECT_EQ(FHIRTextToTimePoint(patient.deceasedDateTimeText()), FHIRTextToTimePoint(read))
            << read << " became " << patient.deceasedDateTimeText();
    }
}

// The generated accessors match names exactly, as the readers do: a kept
// unknown "Gender" is neither read nor overwritten by gender().
TEST_F(STU3Classes, AccessorsMatchNamesExactly) {
    for (TMVFHIRFormat format : {ffmtJSON, ffmtXML}) {
        // The unknown name stands before the real one, so a lookup that ignored case would meet it
        // first and return "x".
        const char* text = format == ffmtJSON
                               ? R"({"resourceType" : "Patient", "Gender" : "x", "gender" : "female"})"
                               : R"(<Patient xmlns="http://hl7.org/fhir"><Gender value="x"/><gender value="female"/></Patient>)";
        auto read = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", text, format);
        auto* patient = dynamic_cast<TPatient*>(read.get());
        ASSERT_NE(patient, nullptr);
        EXPECT_EQ(patient->gender(), "female");
        patient->set_gender("male");
        EXPECT_EQ(patient->genderElement()->value(), "male");
        // Reading the written text again shows that the setter changed the member that is written
        // out, and that the kept "Gender" does not take its place.
        auto again = GlobalFHIRLibrary()->CreateResource(
            "", fverSTU3, "", format == ffmtJSON ? patient->AsJSON() : patient->AsXML(), format);
        EXPECT_EQ(dynamic_cast<TPatient*>(again.get())->gender(), "male");
        // Text read into the typed object replaces what it held.
        patient->set_AsJSON(R"({"resourceType" : "Patient", "active" : true})");
        EXPECT_EQ(patient->AsJSON(), R"({"resourceType" : "Patient", "active" : true})");
        EXPECT_EQ(patient->gender(), "");
    }
}

TEST_F(STU3Classes, ObjectsReadFromTextAreInstancesOfTheClasses) {
    const char* json = R"({"resourceType" : "Patient", "id" : "p1", "identifier" : [{"system" : "urn:s", "value" : "1"}],
        "name" : [{"family" : "Chalmers", "given" : ["Peter", "James"]}], "telecom" : [{"system" : "phone", "value" : "555"}],
        "address" : [{"city" : "PleasantVille", "line" : ["534 Erewhon St"]}], "deceasedBoolean" : true})";
    auto fromJSON = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", json, ffmtJSON);
    // The XML comes from the object just read, so both trees should hold the same content and one
    // set of checks serves for both.
    auto fromXML = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", fromJSON->AsXML(), ffmtXML);
    for (TMVFHIRObject* object : {fromJSON.get(), fromXML.get()}) {
        auto* patient = dynamic_cast<TPatient*>(object);
        ASSERT_NE(patient, nullptr);
        EXPECT_EQ(patient->id(), "p1");
        EXPECT_EQ(patient->identifier().GetItem(0)->system(), "urn:s");
        THumanName* name = patient->name_().GetItem(0);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->family(), "Chalmers");
        EXPECT_EQ(name->given().GetItem(1), "James");
        // The value alone would not show which class the reader made for the element; the cast
        // does.
        EXPECT_NE(dynamic_cast<Tstring*>(name->familyElement()), nullptr);
        EXPECT_EQ(patient->telecom().GetItem(0)->value(), "555");
        EXPECT_EQ(patient->address().GetItem(0)->line().GetItem(0), "534 Erewhon St");
        // The accessor of a choice returns an untyped element. The class the reader picked from
        // the name deceasedBoolean shows which alternative is held.
        auto* deceased = dynamic_cast<Tboolean*>(patient->deceased());
        ASSERT_NE(deceased, nullptr);
        EXPECT_TRUE(deceased->value());
    }

    auto bundle = GlobalFHIRLibrary()->CreateResource(
        "", fverSTU3, "",
        R"({"resourceType" : "Bundle", "type" : "searchset", "entry" : [{"resource" : {"resourceType" : "Patient", "id" : "a"}}, {"resource" : {"resourceType" : "Patient", "id" : "b"}}]})",
        ffmtJSON);
    auto* typed = dynamic_cast<TBundle*>(bundle.get());
    ASSERT_NE(typed, nullptr);
    ASSERT_EQ(typed->entry().Count(), 2);
    // resource() can hold any resource type, so id is reached without a cast, while the Patient
    // class needs the dynamic_cast on the next line.
    EXPECT_EQ(typed->entry().GetItem(1)->resource()->id(), "b");
    EXPECT_NE(dynamic_cast<TPatient*>(typed->entry().GetItem(0)->resource()), nullptr);
}

TEST_F(STU3Classes, TheDemosCreatePatient) {
    TPatient patient;
    patient.set_active(true);
    auto narrative = std::make_unique<TNarrative>();
    narrative->set_status("generated");
    patient.set_text(std::move(narrative));
    TIdentifier* identifier = patient.identifier().Add();
    identifier->set_system("http://morvanesoftware.com/fhir/demo");
    identifier->set_value("1234567");
    THumanName* name = patient.name_().Add();
    name->set_family("James");
    name->given().Add("John");
    // Members are written in the order of the definition and not of the calls: active was set
    // first but comes after text and identifier.
    EXPECT_EQ(patient.AsJSON(),
              R"({"resourceType" : "Patient", "text" : {"status" : "generated"}, "identifier" : [{"system" : "http://morvanesoftware.com/fhir/demo", "value" : "1234567"}], "active" : true, "name" : [{"family" : "James", "given" : ["John"]}]})");
}

}  // namespace
