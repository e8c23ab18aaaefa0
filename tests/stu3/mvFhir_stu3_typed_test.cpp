// What the generated classes add beyond the plain accessor pattern: choice
// alternatives, renamed members, typed contained resources and entries, and
// the text and std::chrono forms of dates.
#include <gtest/gtest.h>

#include "fhir_test_support.h"
#include "mvfhir/mvFhir_stu3.h"

using namespace mv;
using namespace std::chrono;

namespace {

// Yields null when the text reads as something other than T, so each caller asserts on the pointer
// before using it. On a mismatch the base pointer still owns the object and destroys it on return.
template <class T>
std::unique_ptr<T> ReadAs(std::string_view AText, TMVFHIRFormat AFormat = ffmtJSON) {
    std::unique_ptr<TMVFHIRObject> read = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", AText, AFormat);
    auto* typed = dynamic_cast<T*>(read.get());
    if (!typed) return nullptr;
    // Ownership is given up only after the cast has succeeded; without the release, both
    // unique_ptrs would delete the same object.
    read.release();
    return std::unique_ptr<T>(typed);
}

template <class T>
std::unique_ptr<T> ReadExample(const char* AName) {
    return ReadAs<T>(mvtest::ReadFile(mvtest::ExamplesDir("json") / AName));
}

bool Has(const std::string& AText, const std::string& APart) { return AText.find(APart) != std::string::npos; }

using STU3TypedClasses = mvtest::STU3Test;

// value() and valueQuantity() return the same pointer, two views of one member. For an alternative
// that is not held, object and element accessors give nullptr, while primitive accessors give a
// default: "" or false. A false from valueBoolean() therefore does not show that a boolean is
// present; the element accessor has to be asked for that.
TEST_F(STU3TypedClasses, ChoiceAlternativesYieldOnlyTheAlternativeHeld) {
    auto observation = ReadExample<TObservation>("observation-example.json");
    ASSERT_NE(observation, nullptr);
    ASSERT_NE(observation->valueQuantity(), nullptr);
    EXPECT_EQ(observation->valueQuantity()->value(), 185.0);
    EXPECT_EQ(observation->valueQuantity()->unit(), "lbs");
    EXPECT_EQ(observation->value(), observation->valueQuantity());
    EXPECT_EQ(observation->valueStringElement(), nullptr);
    EXPECT_EQ(observation->valueString(), "");
    EXPECT_FALSE(observation->valueBoolean());
    EXPECT_EQ(observation->valueCodeableConcept(), nullptr);
    EXPECT_EQ(observation->effectiveDateTimeText(), "2016-03-28");
    EXPECT_EQ(observation->effectivePeriod(), nullptr);

    // Setting another alternative replaces the member, in both encodings.
    observation->set_valueString("above range");
    EXPECT_EQ(observation->valueQuantity(), nullptr);
    EXPECT_EQ(observation->valueString(), "above range");
    // These searches depend on the writer's exact spacing, " : " in JSON and a space before "/>"
    // in XML, so a change of layout breaks them even when the data is right.
    EXPECT_TRUE(Has(observation->AsJSON(), R"("valueString" : "above range")"));
    EXPECT_FALSE(Has(observation->AsJSON(), "valueQuantity"));
    EXPECT_TRUE(Has(observation->AsXML(), R"(<valueString value="above range" />)"));
}

TEST_F(STU3TypedClasses, ChoiceValueSetterKeepsTheExtensionsOfTheAlternativeHeld) {
    auto patient = ReadAs<TPatient>(
        R"({"resourceType":"Patient","deceasedBoolean":true,)"
        R"("_deceasedBoolean":{"extension":[{"url":"http://example.org/source","valueString":"registry"}]}})");
    ASSERT_NE(patient, nullptr);
    EXPECT_TRUE(patient->deceasedBoolean());
    // Setting the value of the alternative already held changes it in place, so the extension read
    // from "_deceasedBoolean" is still written afterwards.
    patient->set_deceasedBoolean(false);
    EXPECT_EQ(patient->AsJSON(),
              R"({"resourceType" : "Patient", "deceasedBoolean" : false, "_deceasedBoolean" : )"
              R"({"extension" : [{"url" : "http://example.org/source", "valueString" : "registry"}]}})");

    // Changing to another alternative drops the old element together with its extension: the
    // expected JSON has neither "_deceasedBoolean" nor a "_deceasedDateTime" in its place.
    patient->set_deceasedDateTimeText("2015-02-14T13:42:00+10:00");
    EXPECT_EQ(patient->deceasedBooleanElement(), nullptr);
    EXPECT_EQ(patient->AsJSON(), R"({"resourceType" : "Patient", "deceasedDateTime" : "2015-02-14T13:42:00+10:00"})");
    // The text keeps its offset, but the time point is in UTC: 13:42 at +10:00 is 03:42 on the
    // same day.
    EXPECT_EQ(patient->deceasedDateTimeElement()->TimePoint(), sys_days{2015y / February / 14} + 3h + 42min);
}

TEST_F(STU3TypedClasses, ChoiceSettersRefuseTypesNoAlternativeHas) {
    TObservation observation;
    observation.set_valueString("kept");
    // A refused set_value must leave the member as it was, which is why "kept" is checked after
    // both throws.
    EXPECT_THROW(observation.set_value(std::make_unique<TCoding>()), EConvertError);
    EXPECT_THROW(observation.set_value(std::make_unique<TAddress>()), EConvertError);
    EXPECT_EQ(observation.valueString(), "kept");
    // A profile of an alternative's type is written as that alternative.
    auto simple = std::make_unique<TSimpleQuantity>();
    simple->set_value(3);
    // The member name comes from the alternative and not from the class of the object, so a
    // TSimpleQuantity appears as valueQuantity in both encodings.
    observation.set_valueQuantity(std::move(simple));
    EXPECT_TRUE(Has(observation.AsJSON(), R"("valueQuantity" : {"value" : 3})"));
    EXPECT_TRUE(Has(observation.AsXML(), R"(<valueQuantity><value value="3" /></valueQuantity>)"));
}

TEST_F(STU3TypedClasses, DateTextSettersRefuseTextThatIsNoFHIRDate) {
    TPatient patient;
    // A birth date takes no time part, and the day must exist in the calendar: month 13 and 30
    // February are refused like the wrong layout and the empty text. A year with a month is
    // enough, as the next setter call shows.
    for (const char* text : {"25/12/1974", "1974-13", "1974-02-30", "1974-12-25T10:00:00Z", ""})
        EXPECT_THROW(patient.set_birthDateText(text), EConvertError) << text;
    patient.set_birthDateText("1974-12");
    EXPECT_EQ(patient.birthDateText(), "1974-12");
    // Once a dateTime has a time, it needs seconds and a zone. The third text has a decimal point
    // with no digits after it, the fourth an hour of 25.
    for (const char* text : {"2017-01-18T10:20", "2017-01-18T10:20:30", "2017-01-18T10:20:30.Z", "2017-01-18T25:00:00Z"})
        EXPECT_THROW(patient.set_deceasedDateTimeText(text), EConvertError) << text;
    // The accepted text is kept as given: neither the offset nor the fraction is normalised.
    patient.set_deceasedDateTimeText("2017-01-18T10:20:30.5-03:00");
    EXPECT_EQ(patient.deceasedDateTimeText(), "2017-01-18T10:20:30.5-03:00");
}

// Add() appends an item and returns it for filling in. Text and chrono setters lead to the same
// stored form, so the item set from a year_month_day reads back as "2017-01-19" and both are
// written alike.
TEST_F(STU3TypedClasses, RepeatingNumbersAndDatesHaveTypedViews) {
    TTiming timing;
    timing.event().Add()->set_value("2017-01-18");
    timing.event().Add()->set_Date(2017y / January / 19);
    ASSERT_EQ(timing.event().Count(), 2);
    EXPECT_EQ(timing.event().GetItem(1)->value(), "2017-01-19");
    TClaimItem item;
    item.careTeamLinkId().Add()->set_value(2);
    EXPECT_EQ(item.careTeamLinkId().GetItem(0)->value(), 2);
    EXPECT_TRUE(Has(timing.AsJSON(), R"("event" : ["2017-01-18","2017-01-19"])"));
}

TEST_F(STU3TypedClasses, AnExtensionMadeWithUrlAndValueIsWrittenAsOne) {
    auto value = std::make_unique<Tstring>();
    value->set_value("scale-7");
    TPatient patient;
    // SetItem at index 0 works on a list that is still empty. The extension takes over the value
    // through the moved unique_ptr, and the value's type, Tstring, decides the JSON name
    // "valueString".
    patient.extension().SetItem(0, std::make_unique<TExtension>("http://example.org/device", std::move(value)));
    EXPECT_EQ(patient.extension().GetItem(0)->Url(), "http://example.org/device");
    EXPECT_TRUE(Has(patient.AsJSON(), R"("extension" : [{"url" : "http://example.org/device", "valueString" : "scale-7"}])"));
}

// In JSON the id of a data type sits inside its object, whereas the id of a primitive comes from
// the sibling member "_gender". In XML both kinds are attributes, so the changed id appears on the
// gender element itself.
TEST_F(STU3TypedClasses, ElementsOfDataTypesAndPrimitivesHaveTheirIds) {
    auto patient = ReadAs<TPatient>(
        R"({"resourceType":"Patient","maritalStatus":{"id":"m1","text":"married"},"gender":"male","_gender":{"id":"g1"}})");
    ASSERT_NE(patient, nullptr);
    EXPECT_EQ(patient->maritalStatus()->id(), "m1");
    EXPECT_EQ(patient->genderElement()->id(), "g1");
    ASSERT_NE(patient->genderElement()->idElement(), nullptr);
    patient->genderElement()->set_id("g2");
    // No space is expected before "/>" here, unlike the valueString element in the first test, so
    // this search also depends on the exact form written.
    EXPECT_TRUE(Has(patient->AsXML(), R"(<gender id="g2" value="male"/>)"));
}

TEST_F(STU3TypedClasses, ANewResourceIsBuiltThroughTypedAccessors) {
    TObservation observation;
    observation.set_status("final");
    // code() can be used on an empty observation without setting a code first, because the
    // accessor supplies an object to fill in. The quantity, by contrast, is built separately and
    // handed over by move.
    observation.code()->set_text("Body weight");
    auto quantity = std::make_unique<TQuantity>();
    quantity->set_value(72.5);
    quantity->set_unit("kg");
    observation.set_valueQuantity(std::move(quantity));
    observation.referenceRange().Add()->set_text("normal");
    // Comparing the whole text also proves that members never set are left out and that
    // resourceType comes first.
    EXPECT_EQ(observation.AsJSON(),
              R"({"resourceType" : "Observation", "status" : "final", "code" : {"text" : "Body weight"}, )"
              R"("valueQuantity" : {"value" : 72.5, "unit" : "kg"}, "referenceRange" : [{"text" : "normal"}]})");
}

TEST_F(STU3TypedClasses, MembersNamedLikeCppKeywordsTakeATrailingUnderscore) {
    auto encounter = ReadExample<TEncounter>("encounter-example.json");
    ASSERT_NE(encounter, nullptr);
    ASSERT_NE(encounter->class_(), nullptr);
    EXPECT_EQ(encounter->class_()->code(), "IMP");

    auto script = ReadExample<TTestScript>("testscript-example-history.json");
    ASSERT_NE(script, nullptr);
    // Items count from 0, so this is the second action of the setup. The returned pointers belong
    // to the script and are valid only while it lives.
    TTestScriptSetupActionAssert* check = script->setup()->action().GetItem(1)->assert_();
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->operator_(), "in");
    EXPECT_EQ(check->responseCode(), "200,204");
}

TEST_F(STU3TypedClasses, EntriesContainedResourcesAndExtensionsAreTyped) {
    const std::string text =
        R"({"resourceType":"Bundle","type":"collection","entry":[{"resource":{"resourceType":"Observation",)"
        R"("contained":[{"resourceType":"Practitioner","id":"p1","name":[{"family":"Careful"}]}],)"
        R"("extension":[{"url":"http://example.org/device","valueString":"scale-7"}],)"
        R"("status":"final","code":{"text":"weight"},"performer":[{"reference":"#p1"}]}}]})";
    // The second pass reads the JSON, writes it as XML and reads that back, so the same checks
    // also cover the XML writer and reader. The temporary XML string lives until the end of the
    // full expression, long enough for the string_view that ReadAs takes.
    for (TMVFHIRFormat format : {ffmtJSON, ffmtXML}) {
        auto bundle = ReadAs<TBundle>(format == ffmtJSON ? text : ReadAs<TBundle>(text)->AsXML(), format);
        ASSERT_NE(bundle, nullptr);
        // resource() and contained() give base pointers; the casts check that the reader created
        // the specific class and not just a generic resource.
        auto* observation = dynamic_cast<TObservation*>(bundle->entry().GetItem(0)->resource());
        ASSERT_NE(observation, nullptr);
        auto* practitioner = dynamic_cast<TPractitioner*>(observation->contained().GetItem(0));
        ASSERT_NE(practitioner, nullptr);
        // name_() has the trailing underscore too, although "name" is no C++ keyword.
        EXPECT_EQ(practitioner->name_().GetItem(0)->family(), "Careful");
        TExtension* extension = observation->extension().GetItem(0);
        ASSERT_NE(extension, nullptr);
        EXPECT_EQ(extension->Url(), "http://example.org/device");
        EXPECT_EQ(observation->performer().GetItem(0)->reference(), "#p1");
    }
}

TEST_F(STU3TypedClasses, DateMembersOfferTheirTextAndChronoForms) {
    auto patient = ReadExample<TPatient>("patient-example.json");
    ASSERT_NE(patient, nullptr);
    EXPECT_EQ(patient->birthDateText(), "1974-12-25");
    EXPECT_EQ(patient->birthDateElement()->Date(), 1974y / December / 25);
    // 1970-01-01 is day 25569 on this scale; 1461 days lead to 1974-01-01 and 358 more to 25
    // December, which makes 27388.
    EXPECT_DOUBLE_EQ(patient->birthDate(), 27388.0);  // days since 1899-12-30

    patient->birthDateElement()->set_Date(1980y / March / 1);
    EXPECT_EQ(patient->birthDateText(), "1980-03-01");
    patient->set_birthDateText("1980-03");  // a month: no day to give
    EXPECT_EQ(patient->birthDateElement()->Date(), std::nullopt);

    TMeta meta;
    // For lastUpdated the plain accessor already deals in text, so it has no separate Text form as
    // birthDate does. 15:30:10.01 at +01:00 becomes 14:30:10.010 in UTC.
    meta.set_lastUpdated("2013-04-03T15:30:10.01+01:00");
    EXPECT_EQ(meta.lastUpdatedElement()->TimePoint(), sys_days{2013y / April / 3} + 14h + 30min + 10s + 10ms);
    // 600 microseconds are the fraction .000600; trailing zeros are dropped, which gives ".0006".
    meta.lastUpdatedElement()->set_TimePoint(sys_days{2020y / January / 2} + 3h + 4min + 5s + 600us);
    EXPECT_EQ(meta.lastUpdated(), "2020-01-02T03:04:05.0006Z");
}

TEST(STU3DateForms, TextToDateAndInstant) {
    // Each text goes through both conversions. No row expects both results: a full date is not an
    // instant, an instant is not a date, and a row with two nullopt values must fail both ways.
    struct Case {
        const char* Text;
        std::optional<year_month_day> Date;
        std::optional<TMVFHIRTimePoint> Instant;
    };
    const sys_days day = 2017y / January / 18;
    // Offsets are subtracted to reach UTC: 10:20:30 at -05:30 is 15:50:30, and 00:20:30 at +01:00
    // falls on the day before at 23:20:30, hence day - 40min + 30s. Six fraction digits fit the
    // microsecond clock; a seventh makes the conversion fail instead of being rounded.
    const Case cases[] = {
        {"2017-01-18", 2017y / January / 18, std::nullopt},
        {"2017-01", std::nullopt, std::nullopt},
        {"2017", std::nullopt, std::nullopt},
        {"2017-02-29", std::nullopt, std::nullopt},  // not a leap year
        {"2016-02-29", 2016y / February / 29, std::nullopt},
        {"2017-01-18T10:20:30Z", std::nullopt, day + 10h + 20min + 30s},
        {"2017-01-18T10:20:30-05:30", std::nullopt, day + 15h + 50min + 30s},
        {"2017-01-18T00:20:30+01:00", std::nullopt, day - 40min + 30s},
        {"2017-01-18T10:20:30.123456Z", std::nullopt, day + 10h + 20min + 30s + 123456us},
        {"2017-01-18T10:20:30.1234567Z", std::nullopt, std::nullopt},  // finer than a microsecond
        {"2017-01-18T10:20:30.1234567890123456789012345Z", std::nullopt, std::nullopt},
        {"2016-12-31T23:59:60Z", std::nullopt, std::nullopt},  // a leap second: FHIR text, no instant
        {"2017-01-18T10:20:30", std::nullopt, std::nullopt},           // no zone: not an instant
        {"2017-01-18T24:00:00Z", std::nullopt, std::nullopt},
        {"2017-01-18T10:20Z", std::nullopt, std::nullopt},
        {"2017-01-18T10:20:30Zjunk", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FHIRTextToDate(c.Text), c.Date) << c.Text;
        EXPECT_EQ(FHIRTextToTimePoint(c.Text), c.Instant) << c.Text;
    }
}

TEST(STU3DateForms, ChronoValuesToText) {
    EXPECT_EQ(DateToFHIRText(2017y / January / 8), "2017-01-08");
    EXPECT_EQ(TimePointToFHIRText(sys_days{2017y / January / 8} + 7h + 6min + 5s), "2017-01-08T07:06:05Z");
    // The fraction is as short as the value allows: 120 ms gives ".12", and whole seconds have no
    // fraction at all.
    EXPECT_EQ(TimePointToFHIRText(sys_days{2017y / January / 8} + 120ms), "2017-01-08T00:00:00.12Z");
    // This instant is one microsecond before the epoch, so its count is negative. Splitting it
    // into day and time has to round down; rounding towards zero would land on 1970-01-01.
    EXPECT_EQ(TimePointToFHIRText(sys_days{1969y / December / 31} + 23h + 59min + 59s + 999999us),
              "1969-12-31T23:59:59.999999Z");
    // Chrono can hold values that the text form cannot: a day that does not exist, a year with
    // five digits and the year 0. Each one throws instead of producing malformed text.
    EXPECT_THROW(DateToFHIRText(2017y / February / 30), EConvertError);
    EXPECT_THROW(DateToFHIRText(year{10000} / January / 1), EConvertError);
    EXPECT_THROW(TimePointToFHIRText(sys_days{year{0} / December / 31}), EConvertError);
}

}  // namespace
