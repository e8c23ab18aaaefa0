/*
 * Checks how FHIR objects are made, filled and replaced, using a small hand-written set of STU3
 * definitions kept in the global registry. The fixture registers that set before a test and clears
 * it afterwards, so a test may add or replace definitions without the next one seeing them. A
 * typical test asks the registry for an object by type name, then reads or writes through its
 * members with slash-separated paths and compares the result with the definitions it came from.
 * The closing tests leave the fixture out and construct their objects directly, to show what still
 * works when no definition backs a type.
 */
#include "mvfhir/mvFHIRObject.h"

#include <gtest/gtest.h>

#include <functional>

using namespace mv;

namespace {

// One member as Define() hands it to TMVFHIRDefinition::Add. A max of -1 marks a member that
// repeats and is held as an array; 1 marks a single value. The two defaulted fields let most rows
// give only name, type and max.
struct MemberSpec {
    const char* name;
    const char* type;
    int max;
    TMVNodeType nodeType = mvntElement;
    const char* choiceType = "";
};

// A small STU3-like definition set, registered in the global registry for
// the length of one test.
class FHIRDefinitions : public ::testing::Test {
protected:
    // The order of these calls is free: Resource names Meta, and Patient names HumanName, before
    // either is registered. The registry must accept a name it cannot resolve yet and link it when
    // the type is needed.
    void SetUp() override {
        // The kind letter decides what CreateValue makes: R and C give an object with members, L
        // an element standing for a choice, P a primitive picked by its data type, E an enum, and
        // D a plain value that is no FHIR object.
        Define("Resource", 'R', "", "", {{"id", "id", 1}, {"meta", "Meta", 1}});
        Define("DomainResource", 'R', "Resource", "",
               {{"text", "Narrative", 1}, {"contained", "Resource", -1, mvntElement, "R"},
                {"extension", "Extension", -1}});
        // The deceased member names a definition of kind L, so its real type is settled by
        // whichever alternative is stored there. The -1 on name makes it the one array among
        // Patient's own members.
        Define("Patient", 'R', "DomainResource", "",
               {{"active", "boolean", 1}, {"name", "HumanName", -1}, {"gender", "AdministrativeGender", 1},
                {"birthDate", "date", 1}, {"deceased", "Patient.Deceased", 1}, {"multipleBirth", "integer", 1}});
        // An Element's id is an attribute holding a plain xsstring, while a Resource's id above is
        // an element of the primitive type id. That is why paths on a patient end in id/value
        // rather than id.
        Define("Element", 'C', "", "", {{"id", "xsstring", 1, mvntAttribute}, {"extension", "Extension", -1}});
        Define("Extension", 'C', "Element", "", {{"url", "xsstring", 1, mvntAttribute}, {"valueString", "string", 1}});
        Define("Meta", 'C', "Element", "", {{"versionId", "id", 1}});
        Define("Narrative", 'C', "Element", "", {{"status", "NarrativeStatus", 1}, {"div", "xhtml", 1}});
        Define("HumanName", 'C', "Element", "", {{"family", "string", 1}, {"given", "string", -1}});
        // The members of a choice are its alternatives under their full names, type suffix
        // included. FindMember relies on this to resolve deceasedDateTime to the member deceased.
        Define("Patient.Deceased", 'L', "", "", {{"deceasedBoolean", "boolean", 1}, {"deceasedDateTime", "dateTime", 1}});
        for (const char* primitive : {"string", "id", "xhtml"}) Define(primitive, 'P', "Element", "string", {{"value", "xsstring", 1, mvntAttribute}});
        Define("boolean", 'P', "Element", "boolean", {{"value", "xsboolean", 1, mvntAttribute}});
        // The data type is in capitals here and in small letters for xsinteger below, yet
        // CreateValue gives an integer class for both, so the match must ignore case.
        Define("integer", 'P', "Element", "INTEGER", {{"value", "xsinteger", 1, mvntAttribute}});
        Define("date", 'P', "Element", "datetime", {{"value", "xsstring", 1, mvntAttribute}});
        Define("dateTime", 'P', "Element", "datetime", {{"value", "xsstring", 1, mvntAttribute}});
        Define("AdministrativeGender", 'E', "Element", "", {{"value", "xsstring", 1, mvntAttribute}});
        Define("NarrativeStatus", 'E', "Element", "", {{"value", "xsstring", 1, mvntAttribute}});
        // The D types have no members and end the chain: a path such as active/value stops at one
        // of them.
        Define("xsstring", 'D', "", "string", {});
        Define("xsboolean", 'D', "", "boolean", {});
        Define("xsinteger", 'D', "", "integer", {});
    }

    // The registry is global and outlives the fixture, so definitions left behind would show up in
    // later tests, for example as a Patient that lacks members.
    void TearDown() override { GlobalFHIRLibrary()->DefinitionList().Clear(); }

    // Builds a definition and registers it. The pointer returned is the one AddType gives back,
    // which need not be the object built here: if an equal definition is already registered, the
    // caller gets that earlier one.
    static TMVFHIRDefinition* Define(const std::string& name, char kind, const std::string& base,
                                     const std::string& dataType, std::initializer_list<MemberSpec> members,
                                     TMVFHIRVersion version = fverSTU3, const std::string& vendor = "") {
        auto definition = std::make_unique<TMVFHIRDefinition>();
        definition->set_Name(name);
        definition->set_Version(version);
        definition->set_Vendor(vendor);
        definition->set_DefType(kind);
        // An empty base or data type is left unset rather than set to an empty string, so a root
        // type such as Element has no base name to look up.
        if (!base.empty()) definition->set_BaseTypeName(base);
        if (!dataType.empty()) definition->set_DataType(dataType);
        // Each member gets a minimum of 0, so nothing in this set is required, and the vendor of
        // the definition is repeated on its members.
        for (const auto& m : members)
            definition->Add(m.name, m.type, 0, m.max, m.nodeType, false, vendor, m.choiceType);
        // Ownership passes to the registry; tests keep plain pointers, to compare identity.
        return GlobalFHIRLibrary()->AddType(std::move(definition));
    }

    // Looks up a type of the fixture's own release without a vendor, and gives null when the name
    // is not registered.
    static TMVFHIRDefinition* Type(const std::string& name) { return GlobalFHIRLibrary()->GetType(name, fverSTU3, ""); }

    // Names come in index order, so comparing the list checks the order of the members as well as
    // their presence.
    static std::vector<std::string> MemberNames(const TMVObject& object) {
        std::vector<std::string> names;
        for (int i = 0; i < object.Count(); ++i) names.push_back(object.GetNames(i));
        return names;
    }
};

// The key is version, vendor and name joined by underscores: version 3 with no vendor gives
// "3__Patient", and with vendor "x" the part before the name is "3_x_". A lookup must match all
// three parts, including the case of the name.
TEST_F(FHIRDefinitions, KeysCarryVersionAndVendor) {
    TMVFHIRDefinition* patient = Type("Patient");
    ASSERT_NE(patient, nullptr);
    EXPECT_EQ(patient->Id(), "3__Patient");
    EXPECT_EQ(GlobalFHIRLibrary()->GetType("Patient", fverR4, ""), nullptr);
    EXPECT_EQ(GlobalFHIRLibrary()->GetType("Patient", fverSTU3, "x"), nullptr);
    EXPECT_EQ(GlobalFHIRLibrary()->GetType("patient", fverSTU3, ""), nullptr);
    TMVFHIRDefinition* vendored = Define("Thing", 'C', "", "", {}, fverSTU3, "x");
    EXPECT_EQ(vendored->Schema(), "3_x_");
    EXPECT_EQ(GlobalFHIRLibrary()->GetType("Thing", fverSTU3, "x"), vendored);
}

TEST_F(FHIRDefinitions, DefinitionProperties) {
    TMVFHIRDefinition definition;
    EXPECT_EQ(definition.Version(), fverUnknown);
    EXPECT_EQ(definition.DefType(), '\0');
    // An empty string has no first character to take as the kind, so the kind stays unset instead
    // of failing.
    definition.SetString("deftype", "");
    EXPECT_EQ(definition.DefType(), '\0');
    definition.set_DefType('P');
    EXPECT_TRUE(definition.IsPrimitive());
    // 0x103 is 259, and 259 less 256 leaves 3, the number of STU3.
    definition.SetInteger("version", 0x103);
    EXPECT_EQ(definition.Version(), fverSTU3);  // low eight bits
    // The item reports version 3 although Add is not given one: it takes the version from the
    // definition it is added to.
    TMVTypedObject* item = definition.Add("n", "t", 1, -1, mvntAttribute, true, "v", "R");
    EXPECT_EQ(item->AsJSON(),
              R"({"name" : "n", "typename" : "t", "version" : 3, "vendor" : "v", "nodetype" : 2, "min" : 1, "max" : -1, "choicetype" : "R"})");
}

// Walks through the kinds and data types and checks the exact class made for each, then the cases
// outside the ordinary ones: an unlisted number type, a type with no fixed value, and no
// definition at all.
TEST_F(FHIRDefinitions, CreateValueByKindAndDataType) {
    auto library = GlobalFHIRLibrary();
    struct Case {
        const char* type;
        const std::type_info& made;
    };
    const Case cases[] = {
        {"string", typeid(TMVFHIRString)},     {"boolean", typeid(TMVFHIRBoolean)},
        {"integer", typeid(TMVFHIRInteger)},   {"date", typeid(TMVFHIRDateTime)},
        {"AdministrativeGender", typeid(TMVFHIREnum)}, {"Patient.Deceased", typeid(TElement)},
        {"HumanName", typeid(TMVFHIRObject)},  {"Patient", typeid(TMVFHIRObject)},
        {"xsstring", typeid(TMVValueString)},  {"xsboolean", typeid(TMVValueBoolean)},
        {"xsinteger", typeid(TMVValueInteger)},
    };
    // typeid is compared rather than a cast tried, because a cast would also accept a class
    // derived from the expected one.
    for (const auto& c : cases) {
        auto value = library->CreateValue(Type(c.type));
        ASSERT_NE(value, nullptr) << c.type;
        EXPECT_EQ(typeid(*value), c.made) << c.type;
        EXPECT_TRUE(value->IsNull()) << c.type;
        // Plain values made from D types carry no type object, so these checks apply just to the
        // values that are FHIR objects.
        if (auto* object = dynamic_cast<TMVFHIRObject*>(value.get())) {
            EXPECT_EQ(object->TypeObject(), Type(c.type)) << c.type;
            EXPECT_EQ(object->Count(), 0) << c.type;  // members come on first use
            EXPECT_FALSE(object->TypeImplemented());
        }
    }
    // The element made for a choice has the choice itself as its ChoiceType. SetObject later hands
    // this on to the value that takes the element's place.
    auto choice = library->CreateValue(Type("Patient.Deceased"));
    auto* element = dynamic_cast<TElement*>(choice.get());
    EXPECT_EQ(element->ChoiceType(), Type("Patient.Deceased"));
    EXPECT_EQ(element->TypeName(), "Patient.Deceased");

    // Int64 has no integer class of its own here and is held as a string.
    auto longValue = library->CreateValue(Define("long", 'D', "", "Int64", {}));
    EXPECT_EQ(typeid(*longValue), typeid(TMVValueString));
    // For the data type Varies there is nothing to make and the result is null, so a caller of
    // CreateValue must check it. A null definition is different: it gives an untyped object of
    // unknown release.
    EXPECT_EQ(library->CreateValue(Define("any", 'P', "", "Varies", {})), nullptr);
    auto untyped = library->CreateValue(nullptr);
    EXPECT_EQ(typeid(*untyped), typeid(TMVFHIRObject));
    EXPECT_EQ(static_cast<TMVFHIRObject*>(untyped.get())->FHIRVersion(), fverUnknown);
}

// Building a resource walks from Patient through DomainResource to Resource and adds members from
// the root down: two, then three, then Patient's six, eleven in all.
TEST_F(FHIRDefinitions, ResourceGetsBaseMembersFirstOneLevelDeep) {
    auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    EXPECT_EQ(MemberNames(*patient),
              (std::vector<std::string>{"id", "meta", "text", "contained", "extension", "active", "name", "gender",
                                        "birthDate", "deceased", "multipleBirth"}));
    EXPECT_TRUE(patient->TypeImplemented());
    EXPECT_EQ(patient->TypeName(), "Patient");
    // Having members does not make a resource non-null; all eleven are still empty.
    EXPECT_TRUE(patient->IsNull());
    // A repeating member is an empty array from the start and already knows the type of its future
    // items.
    auto* names = dynamic_cast<TMVFHIRArray*>(patient->GetObject("name"));
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->Count(), 0);
    EXPECT_EQ(names->TypeName(), "HumanName");
    // The text object exists but has no members of its own. Building stops at this level because
    // types may contain themselves, as Extension does through its extension member, and full
    // building would not end.
    auto* text = dynamic_cast<TMVFHIRObject*>(patient->GetObject("text"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->Count(), 0);  // not built until reached
    EXPECT_EQ(text->ItemDefinition()->GetString("name"), "text");
    auto* active = dynamic_cast<TMVFHIRBoolean*>(patient->GetObject("active"));
    ASSERT_NE(active, nullptr);
    EXPECT_TRUE(active->IsNull());

    // An unknown name still gives an object, one with that name but no definition and no members.
    // Callers tell the two apart by TypeObject(), not by a null result.
    auto unknown = GlobalFHIRLibrary()->CreateResource("Nothing", fverSTU3, "");
    EXPECT_EQ(unknown->TypeName(), "Nothing");
    EXPECT_EQ(unknown->Count(), 0);
    EXPECT_EQ(unknown->TypeObject(), nullptr);
}

// Loop1 names Loop2 as its base and Loop2 names Loop1. The walk must stop when it meets a type
// again, or it would run forever; each type then adds its members once, base first, which gives b
// before a.
TEST_F(FHIRDefinitions, BaseChainThatLoopsIsAppliedOnce) {
    Define("Loop1", 'C', "Loop2", "", {{"a", "string", 1}});
    Define("Loop2", 'C', "Loop1", "", {{"b", "string", 1}});
    auto object = GlobalFHIRLibrary()->CreateResource("Loop1", fverSTU3, "");
    EXPECT_EQ(MemberNames(*object), (std::vector<std::string>{"b", "a"}));
}

TEST_F(FHIRDefinitions, PathSettersCreateImplementAndDiscard) {
    auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    // The last step is needed: id is a FHIR object, and its text sits in that object's value
    // member.
    patient->SetString("id/value", "x");
    EXPECT_EQ(patient->GetString("id/value"), "x");
    EXPECT_EQ(patient->GetString("id"), "");  // a FHIR object, not a plain string
    // Text that is no number reads as 0 through the integer getter, with no error.
    EXPECT_EQ(patient->GetInteger("id/value"), 0);

    // Path indexes count from 1, and an index past the end appends a single item. With the array
    // empty, name(3) creates item 1, so the count is 1 and the text is found at name(1).
    patient->SetString("name(3)/family/value", "Chalmers");
    auto* names = patient->GetArray("name");
    ASSERT_EQ(names->Count(), 1);
    EXPECT_EQ(patient->GetString("name(1)/family/value"), "Chalmers");
    patient->SetString("name(1)/given(1)/value", "Peter");
    // A step onto an array without an index means its first item, so name/given/value reads the
    // same text as name(1)/given(1)/value.
    EXPECT_EQ(patient->GetString("name/given/value"), "Peter");

    patient->SetString("text", "ignored");  // ends at a FHIR object: discarded
    EXPECT_EQ(dynamic_cast<TMVFHIRObject*>(patient->GetObject("text"))->GetString("status/value"), "");
    EXPECT_NE(dynamic_cast<TMVFHIRObject*>(patient->GetObject("text")), nullptr);

    patient->SetFloat("weight", 72.5);  // a one-step path: the plain value becomes the member
    EXPECT_EQ(patient->GetFloat("weight"), 72.5);
    // A number stored as a float is not converted: the integer getter gives 0, not 72.
    EXPECT_EQ(patient->GetInteger("weight"), 0);
    patient->SetString("custom/code", "abc");  // a missing first step becomes a FHIR object
    auto* custom = dynamic_cast<TMVFHIRObject*>(patient->GetObject("custom"));
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->TypeName(), "custom");
    EXPECT_EQ(patient->GetString("custom/code"), "abc");
    // An empty path, or one whose first step is empty, names no member, and the write is dropped
    // without an error.
    patient->SetString("", "nothing");
    patient->SetString("/x", "nothing");

    auto array = std::make_unique<TMVArray>();
    patient->SetArray("plain", std::move(array));
    patient->SetString("plain(2)/x", "discarded");  // a plain array cannot grow
    EXPECT_EQ(patient->GetArrayLen("plain"), 0);
}

TEST_F(FHIRDefinitions, WritesThroughAMemberObjectMakeItsMembersFirst) {
    // The member objects of a new resource get their own members on first
    // write, so a path through them reaches the typed elements rather than
    // making objects of its own.
    auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    // At this point text is one of the unbuilt members. The write below has to build it from
    // Narrative first; otherwise status would become an untyped object instead of the enum checked
    // for.
    auto* text = dynamic_cast<TMVFHIRObject*>(patient->GetObject("text"));
    ASSERT_NE(text, nullptr);
    text->SetString("status/value", "generated");
    EXPECT_NE(dynamic_cast<TMVFHIREnum*>(text->GetObject("status")), nullptr);
    // Null members are left out of the text, so of Patient's eleven members only the one written
    // to appears.
    EXPECT_EQ(patient->AsJSON(), R"({"resourceType" : "Patient", "text" : {"status" : "generated"}})");

    auto* meta = dynamic_cast<TMVFHIRObject*>(patient->GetObject("meta"));
    ASSERT_NE(meta, nullptr);
    auto version = std::make_unique<TMVFHIRString>("7");
    // Storing a ready-made object must build the members as a path write does, or id and the other
    // members of Meta would be missing afterwards.
    meta->SetObject("versionId", std::move(version));
    EXPECT_NE(meta->GetObject("id"), nullptr);  // its other members were made first
    EXPECT_EQ(patient->GetString("meta/versionId/value"), "7");
}

// When an object replaces a member, it takes over that member's item definition and choice
// definition, whatever it carried before. When there is no such member, it keeps what it came
// with.
TEST_F(FHIRDefinitions, SetObjectHandsOverChoiceDefinition) {
    auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    auto value = std::make_unique<TMVFHIRBoolean>(true);
    // The plain pointer is taken before the move; it stays usable because the patient then owns
    // the object.
    TMVFHIRBoolean* stored = value.get();
    patient->SetObject("deceased", std::move(value));
    EXPECT_EQ(stored->ChoiceType(), Type("Patient.Deceased"));
    EXPECT_EQ(stored->ItemDefinition()->GetString("name"), "deceased");
    EXPECT_TRUE(patient->GetBoolean("deceased/value"));

    // The enum arrives with a choice definition that does not belong to gender. It must be reset
    // to null, since a left-over choice would make gender look like an alternative of deceased.
    auto gender = std::make_unique<TMVFHIREnum>("male");
    gender->set_ChoiceType(Type("Patient.Deceased"));
    TMVFHIREnum* genderStored = gender.get();
    patient->SetObject("gender", std::move(gender));  // replaces an object with no choice definition
    EXPECT_EQ(genderStored->ChoiceType(), nullptr);

    auto fresh = std::make_unique<TMVFHIRString>("x");
    fresh->set_ChoiceType(Type("Patient.Deceased"));
    TMVFHIRString* freshStored = fresh.get();
    patient->SetObject("brandNew", std::move(fresh));
    EXPECT_EQ(freshStored->ChoiceType(), Type("Patient.Deceased"));
}

// FindMember gives the pair that holds the value and, through its last argument, the type of the
// chosen alternative. That argument is null when the name is a member in its own right.
TEST_F(FHIRDefinitions, FindMemberResolvesChoices) {
    auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    TMVFHIRDefinition* definition = nullptr;
    // The name deceasedDateTime is no member. It starts with the name of the choice member
    // deceased, whose definition lists it with the type dateTime, so the pair is deceased and the
    // type is dateTime.
    TMVPair* pair = FindMember(patient.get(), "deceasedDateTime", definition);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->Name(), "deceased");
    EXPECT_EQ(definition, Type("dateTime"));
    // The variable still holds dateTime from the call before, so this also checks that FindMember
    // clears it.
    pair = FindMember(patient.get(), "active", definition);
    EXPECT_EQ(pair->Name(), "active");
    EXPECT_EQ(definition, nullptr);
    EXPECT_EQ(FindMember(patient.get(), "deceasedString", definition), nullptr);
    EXPECT_EQ(FindMember(patient.get(), "Active", definition), nullptr);  // exact names only

    // A member whose name has a choice member's name as prefix is still found.
    Define("Odd", 'C', "", "", {{"deceased", "Patient.Deceased", 1}, {"deceasedFlag", "boolean", 1}});
    // deceasedFlag starts with deceased, but is none of that choice's alternatives. The search
    // must go on past the choice to the later member instead of giving up there.
    auto odd = GlobalFHIRLibrary()->CreateResource("Odd", fverSTU3, "");
    pair = FindMember(odd.get(), "deceasedFlag", definition);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->Name(), "deceasedFlag");
}

// A view is a typed front for one array member, kept by the object and handed out by reference.
// Asking for another member must not rebind a view that is already held.
TEST_F(FHIRDefinitions, EachArrayMemberHasItsOwnView) {
    auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    auto* element = dynamic_cast<TMVFHIRObject*>(patient.get());
    auto& given = element->ArrayHelper<TMVFHIRPrimitiveStringArray>("given");
    EXPECT_EQ(given.Count(), 0);
    // Reading past the end gives an empty string and does not extend the array.
    EXPECT_EQ(given.GetItem(5), "");
    given.Add("John");
    given.SetItem(0, "Jim");
    given.Add("Paul");
    EXPECT_EQ(given.Count(), 2);
    EXPECT_EQ(given.GetItem(0), "Jim");
    EXPECT_EQ(given.GetElement(1)->value(), "Paul");

    auto& extensions = element->ArrayHelper<TExtensionArray>("extension");
    // The two views are of different classes, so both are cast to their common base before the
    // addresses are compared.
    EXPECT_NE(static_cast<TMVFHIRObjectArray*>(&extensions), static_cast<TMVFHIRObjectArray*>(&given));
    EXPECT_EQ(given.Name(), "given");  // a held view stays bound to its member
    EXPECT_EQ(given.Count(), 2);
    EXPECT_EQ(&element->ArrayHelper<TMVFHIRPrimitiveStringArray>("given"), &given);
    std::vector<std::string> seen;
    for (const std::string& text : given) seen.push_back(text);
    EXPECT_EQ(seen, (std::vector<std::string>{"Jim", "Paul"}));
}

TEST_F(FHIRDefinitions, ExtensionArrayAddMakesImplementedExtensions) {
    auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    // This element has no definition and no extension member yet; Add has to create the array and
    // choose a release by itself.
    TElement element;
    TExtensionArray& extensions = static_cast<TElement&>(element).extension();
    TExtension* added = extensions.Add();  // owner without the array member: STU3, empty vendor
    EXPECT_EQ(added->TypeName(), "Extension");
    // Add returns an extension whose members are already built, those of its base Element first,
    // so a caller can fill it at once.
    EXPECT_EQ(MemberNames(*added), (std::vector<std::string>{"id", "extension", "url", "valueString"}));
    added->set_Url("http://example.org/ext");
    EXPECT_EQ(added->Url(), "http://example.org/ext");  // a plain member: url/value replaced it
    EXPECT_EQ(extensions.Count(), 1);
    EXPECT_EQ(extensions.Last(), added);

    // Here the array member exists, so the new item takes its item definition from it, which the
    // bare element above could not offer.
    auto* patientElement = static_cast<TMVFHIRObject*>(patient.get());
    auto& patientExtensions = patientElement->ArrayHelper<TExtensionArray>("extension");
    TExtension* onPatient = patientExtensions.Add();
    EXPECT_EQ(patientExtensions.GetItem(0), onPatient);
    EXPECT_EQ(onPatient->ItemDefinition()->GetString("name"), "extension");

    // An extension constructed directly knows its type name but gets no members, unlike one made
    // by Add.
    TExtension bare;
    EXPECT_EQ(bare.Count(), 0);
    EXPECT_EQ(bare.TypeName(), "Extension");
}

TEST_F(FHIRDefinitions, ArraysNewItemAndValidity) {
    auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    auto* names = dynamic_cast<TMVFHIRArray*>(patient->GetObject("name"));
    EXPECT_TRUE(names->IsValid());
    // NewItem makes an item of the array's type but does not append it: the caller owns it, and
    // the count stays 0.
    auto item = names->NewItem();
    EXPECT_EQ(names->Count(), 0);
    EXPECT_EQ(item->ItemDefinition(), names->ItemDefinition());
    EXPECT_EQ(static_cast<TMVFHIRObject*>(item.get())->TypeObject(), Type("HumanName"));
}

// A class registered for a FHIR type is what the registry makes for it.
class TTestHumanName : public TMVFHIRObject {};

TEST_F(FHIRDefinitions, RegisteredClassesAreMadeByTheRegistry) {
    auto* library = GlobalFHIRLibrary();
    // The factory is called where the registry would otherwise make its standard object; the
    // registry still sets the type and builds the members, as the checks below show.
    library->RegisterClass("HumanName", fverSTU3, "", [] { return std::make_unique<TTestHumanName>(); });
    auto patient = library->CreateResource("Patient", fverSTU3, "");
    // Array items made on the way through a path also go through the registry, so the registered
    // class turns up inside a resource too.
    patient->SetString("name(1)/family/value", "Chalmers");
    auto* name = dynamic_cast<TTestHumanName*>(patient->GetArray("name")->GetItem(0));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->TypeName(), "HumanName");
    EXPECT_TRUE(name->TypeImplemented());
    auto direct = library->CreateResource("HumanName", fverSTU3, "");
    EXPECT_NE(dynamic_cast<TTestHumanName*>(direct.get()), nullptr);
    EXPECT_EQ(MemberNames(*direct), (std::vector<std::string>{"id", "extension", "family", "given"}));
    // TearDown clears definitions and does not unregister classes itself, so the test takes its
    // factory out of the global registry here.
    library->UnregisterClass("HumanName", fverSTU3, "");
    EXPECT_EQ(dynamic_cast<TTestHumanName*>(library->CreateResource("HumanName", fverSTU3, "").get()), nullptr);
}

TEST_F(FHIRDefinitions, AReplacedDefinitionStaysAliveForItsObjectsAndTheSameOneChangesNothing) {
    auto earlier = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    earlier->SetString("name(1)/family/value", "Ash");
    earlier->SetBoolean("active/value", true);
    const std::string json = earlier->AsJSON();
    const std::string xml = earlier->AsXML();
    TMVFHIRDefinition* patient = Type("Patient");
    // Generation tells whether the registry has changed. It must stay the same when an equal
    // definition is registered again, as checked below.
    const unsigned generation = GlobalFHIRLibrary()->Generation();

    TMVFHIRDefinition* same =
        Define("Patient", 'R', "DomainResource", "",
               {{"active", "boolean", 1}, {"name", "HumanName", -1}, {"gender", "AdministrativeGender", 1},
                {"birthDate", "date", 1}, {"deceased", "Patient.Deceased", 1}, {"multipleBirth", "integer", 1}});
    EXPECT_EQ(same, patient);
    EXPECT_EQ(GlobalFHIRLibrary()->Generation(), generation);

    // This definition differs, so it takes the name over. The earlier object still uses the old
    // definition, which is why the old one must stay alive and the two pointers can be compared.
    TMVFHIRDefinition* replaced = Define("Patient", 'R', "DomainResource", "", {{"gender", "AdministrativeGender", 1}});
    EXPECT_NE(replaced, patient);
    EXPECT_EQ(Type("Patient"), replaced);
    EXPECT_EQ(earlier->AsJSON(), json);
    EXPECT_EQ(earlier->AsXML(), xml);
    // The earlier object can also still grow: a second item is built from the old definition,
    // although the new Patient has no name member.
    earlier->SetString("name(2)/family/value", "Birch");
    EXPECT_EQ(earlier->GetArrayLen("name"), 2);
    auto later = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    EXPECT_EQ(later->GetPair("name"), nullptr);
    EXPECT_NE(later->GetPair("gender"), nullptr);
}

// A member type registered again is the one new objects get, also in types
// that were not registered again.
TEST_F(FHIRDefinitions, ATypeRegisteredAgainIsLinkedWhereverItIsNamed) {
    auto earlier = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    earlier->SetString("name(1)/family/value", "Ash");
    TMVFHIRDefinition* humanName = Type("HumanName");
    // Only HumanName is registered again; Patient is left as it was. A link from Patient's name
    // member that stayed bound to the old HumanName would make the suffix below an unknown member.
    TMVFHIRDefinition* replaced =
        Define("HumanName", 'C', "Element", "", {{"family", "string", 1}, {"given", "string", -1}, {"suffix", "string", -1}});
    auto later = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    later->SetString("name(1)/suffix(1)/value", "Jr");
    EXPECT_EQ(later->GetString("name(1)/suffix(1)/value"), "Jr");
    EXPECT_EQ(dynamic_cast<TMVFHIRObject*>(later->GetArray("name")->GetItem(0))->TypeObject(), replaced);
    // Items that already exist keep the definition they were built with.
    EXPECT_EQ(dynamic_cast<TMVFHIRObject*>(earlier->GetArray("name")->GetItem(0))->TypeObject(), humanName);
    EXPECT_EQ(earlier->AsJSON(), R"({"resourceType" : "Patient", "name" : [{"family" : "Ash"}]})");
}

// "3__Zz356ULxZ" has the CRC-32C of "3__Patient", the registry's key.
TEST_F(FHIRDefinitions, ATypeNameWithTheChecksumOfAnotherIsNeitherFoundNorRegistered) {
    // Both names lead to the same checksum, so a lookup must compare the full key after the
    // checksum matches. Without that, this call would return Patient.
    EXPECT_EQ(GlobalFHIRLibrary()->GetType("Zz356ULxZ", fverSTU3, ""), nullptr);
    auto forged = GlobalFHIRLibrary()->CreateResource("Zz356ULxZ", fverSTU3, "");
    EXPECT_EQ(forged->TypeObject(), nullptr);
    EXPECT_EQ(forged->Count(), 0);
    try {
        // Registering must fail rather than overwrite or hide Patient. The message gives both
        // keys, so the reader can see which two names clash.
        Define("Zz356ULxZ", 'R', "DomainResource", "", {});
        ADD_FAILURE() << "registered";
    } catch (const EMVError& e) {
        EXPECT_NE(std::string(e.what()).find("\"3__Zz356ULxZ\""), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("\"3__Patient\""), std::string::npos) << e.what();
    }
    EXPECT_EQ(Type("Patient")->Name(), "Patient");
    EXPECT_EQ(GlobalFHIRLibrary()->GetType("Zz356ULxZ", fverSTU3, ""), nullptr);
}

// Without definitions of its release an object has no member names, kinds or
// node types: its text would be no FHIR.
TEST(FHIRObjectWithoutDefinitions, IsNeitherWrittenNorReadAndTheMessageSaysWhatToLoad) {
    // The test proves something only if no DSTU2 definitions are present, so it stops here
    // otherwise.
    ASSERT_EQ(GlobalFHIRLibrary()->GetType("Element", fverDSTU2, ""), nullptr);
    TMVFHIRObject patient("Patient", fverDSTU2, "");
    // Setting a value by path works without definitions. The refusal comes later, when the object
    // is turned into text or filled from it.
    patient.SetString("name(1)/family/value", "X");
    // Writing, reading into an existing object and creating from text are each tried in both
    // encodings, and each must raise by itself.
    const std::function<void()> refused[] = {
        [&] { patient.AsJSON(); },
        [&] { patient.AsXML(); },
        [&] { patient.set_AsJSON(R"({"resourceType" : "Patient", "active" : true})"); },
        [&] { patient.set_AsXML(R"(<Patient xmlns="http://hl7.org/fhir"><active value="true"/></Patient>)"); },
        [&] { GlobalFHIRLibrary()->CreateResource("", fverDSTU2, "", R"({"resourceType" : "Patient"})", ffmtJSON); },
        [&] { GlobalFHIRLibrary()->CreateResource("", fverDSTU2, "", R"(<Patient xmlns="http://hl7.org/fhir"/>)", ffmtXML); },
    };
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        try {
            refused[i]();
            ADD_FAILURE() << "case " << i << " did not raise";
        } catch (const EMVError& e) {
            EXPECT_NE(std::string(e.what()).find("LoadDefaultLibrary()"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("DSTU2"), std::string::npos) << e.what();
        }
    }
    // An object of no release is a plain object, written as before.
    TMVFHIRObject plain;
    EXPECT_NO_THROW(plain.AsJSON());
}

TEST(FHIRObjectWithoutDefinitions, StaysMemberless) {
    TMVFHIRObject object("Patient", fverSTU3, "");
    EXPECT_EQ(object.Count(), 0);
    EXPECT_EQ(object.TypeName(), "Patient");
    // Primitive classes carry their value and value type themselves, so they work without
    // definitions. Without one, the type name falls back to the general "Primitive".
    TMVFHIRString text("x");
    EXPECT_EQ(text.value(), "x");
    EXPECT_EQ(text.ValueType(), vtString);
    EXPECT_EQ(TMVFHIRInteger(5).value(), 5);
    EXPECT_EQ(TMVFHIRDateTime("2020").ValueType(), vtDateTime);
    EXPECT_TRUE(TMVFHIRBoolean(true).value());
    EXPECT_EQ(TMVFHIRFloat(2.5).value(), 2.5);
    EXPECT_EQ(TMVFHIRInteger(5).TypeName(), "Primitive");
}

}  // namespace
