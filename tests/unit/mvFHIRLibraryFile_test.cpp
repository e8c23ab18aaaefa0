/*
 * Checks the packed form of a definitions library and the registry that loads it. Readable JSON is
 * packed, wrapped in a stream and given to LoadFromStream, which takes the whole text or throws
 * and keeps nothing of it. A definition's items and members are built on first use, so several
 * tests look at the state both before and after that moment, and one does so from many threads.
 * The loading tests make registries of their own, while the STU3Library tests share the global
 * registry, filled once for the suite. The library files are opened by bare name, so the tests
 * must run in the directory that holds them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "mvfhir/mvFHIRObject.h"

using namespace mv;

namespace {

// Lets a test keep its definitions as readable JSON and still feed the loader packed bytes.
// PackDefinitionsLibrary throws on a control byte such as 0x10, and since most calls stand outside
// a try block, such a text would end the test here and not in the load.
std::istringstream Packed(std::string_view text) { return std::istringstream(PackDefinitionsLibrary(text)); }

// Expansion works byte by byte: one control byte becomes a fixed fragment, letters and digits are
// substituted, and punctuation passes through. In the first case 0x15 gives the seven characters
// up to the name's value, then N becomes A and xyz becomes klm.
TEST(DefinitionsLibraryFile, CodesExpandToTheirFragmentsByteForByte) {
    // 0x15 opens a record, 0x1C closes the last field and the record.
    EXPECT_EQ(ExpandDefinitionsLibrary("\x15\"N\"xyz"), "{ \"n\": \"A\"klm");
    // The literal is split because a hex escape takes every hex digit that follows it: written
    // together, the 0 would join the escape. As two pieces they are the byte 0x1C and a digit,
    // which comes out as 5.
    EXPECT_EQ(ExpandDefinitionsLibrary("\x1C" "0"), " }]},5");
    EXPECT_EQ(ExpandDefinitionsLibrary("\x1D\x1E"), "truefalse");
    EXPECT_EQ(ExpandDefinitionsLibrary("\"{}[], :-\n"), "\"{}[], :-\n");
    // The spacing matters as much as the words, since a fragment includes its blanks: 0x15 stands
    // for the brace, the quoted n, the colon and both spaces. Text in this spacing is what shrinks
    // below half its size, and it has to come back unchanged, trailing comma included.
    const std::string text = R"([{ "n": "Patient", "b": "DomainResource", "v": 3, "t": "R", "pt": "", "fields":[{ "nm": "active", "ty": "boolean", "mn": 0, "mx": 1, "nt": 1, "is": true, "ct": "" }]},])";
    std::string packed = PackDefinitionsLibrary(text);
    EXPECT_LT(packed.size(), text.size() / 2);
    EXPECT_EQ(packed.find("Patient"), std::string::npos);  // masked
    EXPECT_EQ(ExpandDefinitionsLibrary(packed), text);
    // A control byte already in the text could not be told from a fragment code when expanding, so
    // packing refuses it. The literal is split to keep the b out of the hex escape.
    EXPECT_THROW(PackDefinitionsLibrary("a\x10" "b"), EMVDefinitionsError);
}

// Each record exercises a different conversion: Patient has fields, boolean has a version above
// eight bits, and Untyped has no definition type.
TEST(DefinitionsLibraryFile, LoadsRecordsAndFields) {
    TMVFHIRLibraryHelper registry;
    auto stream = Packed(
        R"([{ "n": "Patient", "b": "DomainResource", "v": 3, "t": "R", "pt": "", "fields":[)"
        R"({ "nm": "name", "ty": "HumanName", "mn": 0, "mx": -1, "nt": 1, "is": false, "CT": "" },)"
        R"({ "nm": "contained", "ty": "Resource", "mn": 0, "mx": -1, "nt": 1, "is": false, "CT": "R" }]},)"
        R"({ "n": "boolean", "b": "Element", "v": 259, "t": "P", "pt": "boolean", "fields":[]},)"
        R"({ "n": "Untyped", "b": "", "v": 3, "t": "", "pt": "", "fields":[]}])");
    EXPECT_TRUE(registry.LoadFromStream(stream));
    EXPECT_EQ(registry.DefinitionList().Count(), 3);
    TMVFHIRDefinition* patient = registry.GetType("Patient", fverSTU3, "");
    ASSERT_NE(patient, nullptr);
    // The schema is the version and vendor part of the registry's key: "3__" followed by the name
    // gives "3__Patient".
    EXPECT_EQ(patient->AsJSON(),
              R"({"name" : "Patient", "base" : "DomainResource", "version" : 3, "deftype" : "R", "schema" : "3__"})");
    EXPECT_EQ(patient->DataType(), "");
    ASSERT_EQ(patient->Items().Count(), 2);
    EXPECT_EQ(patient->GetItem("name")->GetInteger("max"), -1);
    // The field spells this key "CT" where the writer's form has "ct", so the value arriving here
    // shows that the loader accepts both spellings.
    EXPECT_EQ(patient->GetItem("contained")->GetString("choicetype"), "R");
    // 259 is 256 + 3, so its low eight bits are 3, the value of fverSTU3. The lookup would miss if
    // the number were kept whole.
    TMVFHIRDefinition* boolean = registry.GetType("boolean", fverSTU3, "");  // 259: low eight bits
    ASSERT_NE(boolean, nullptr);
    EXPECT_EQ(boolean->DataType(), "boolean");
    EXPECT_EQ(registry.GetType("Untyped", fverSTU3, "")->DefType(), '\0');
}

TEST(DefinitionsLibraryFile, BadFilesLeaveTheRegistryAsItWas) {
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    const std::string good = R"({ "n": "Good", "b": "", "v": 3, "t": "C", "pt": "", "fields":[]})";
    // Each pair holds the bytes to load and a piece of text the error has to contain. Records and
    // fields are counted from 1 in the messages: with one good record ahead of it, the number 42
    // is record 2.
    const std::pair<std::string, std::string> cases[] = {
        {"", "no array"},
        {PackDefinitionsLibrary(R"({ "n": "x" })"), "no array"},
        {PackDefinitionsLibrary("[" + good + ", 42]"), "record 2 is not an object"},
        {PackDefinitionsLibrary("[" + good + R"(, { "n": "Bad", "v": 3 }])"), "record 2 (\"Bad\") has no \"fields\""},
        {PackDefinitionsLibrary(R"([{ "n": "Odd", "fields":[{ "nm": "a" }, "b"]}])"), "field 2 is not an object"},
        // Fields are read on first use: what could fail then fails now.
        {PackDefinitionsLibrary(R"([{ "n": "Odd", "fields":[{ "nm": "a", "mx": 1e400 }]}])"),
         "field 1 \"mx\" is not an integer"},
        {PackDefinitionsLibrary("[" + good + ", " + good).substr(0, 40), ""},
        {"[" + good + "]", "has no \"fields\""},  // packed with another substitution
        {noise, ""},
    };
    for (const auto& [bytes, message] : cases) {
        TMVFHIRLibraryHelper registry;
        // The registry starts with one definition, so that a refused load has something it could
        // damage.
        auto before = Packed("[" + good + "]");
        registry.LoadFromStream(before);
        std::istringstream stream(bytes);
        try {
            registry.LoadFromStream(stream);
            // ADD_FAILURE records the failure without leaving the loop, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted: " << message;
        } catch (const EMVError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
        // Exactly the definition registered beforehand remains. Names such as Odd or Bad would
        // raise the count if a failing load had registered them before it threw.
        EXPECT_EQ(registry.DefinitionList().Count(), 1) << message;
    }
}

// "3__Zz356ULxZ" has the CRC-32C of "3__Patient", the registry's key.
TEST(DefinitionsLibraryFile, ANameWithTheChecksumOfAnotherIsRefusedNamingBoth) {
    const std::string patient = R"({ "n": "Patient", "b": "", "v": 3, "t": "R", "pt": "", "fields":[]})";
    const std::string forged = R"({ "n": "Zz356ULxZ", "b": "", "v": 3, "t": "R", "pt": "", "fields":[]})";
    const std::string other = R"({ "n": "Other", "b": "", "v": 3, "t": "R", "pt": "", "fields":[]})";
    // The clash can arise in two places, so a case says what is registered beforehand and what the
    // failing text holds.
    struct Case {
        std::string registered;  // loaded first
        std::string loaded;
    };
    const Case cases[] = {
        {"[" + patient + "]", "[" + other + ", " + forged + "]"},    // against the registry
        {"[" + other + "]", "[" + patient + ", " + forged + "]"},    // within the text
        {"[" + other + "]", "[" + forged + ", " + patient + "]"},
    };
    for (const Case& c : cases) {
        TMVFHIRLibraryHelper registry;
        auto first = Packed(c.registered);
        registry.LoadFromStream(first);
        auto second = Packed(c.loaded);
        try {
            registry.LoadFromStream(second);
            ADD_FAILURE() << "accepted: " << c.loaded;
        } catch (const EMVDefinitionsError& e) {
            // The message must carry both full keys whichever of the two came first, because the
            // checksum alone would not tell a reader which names clash.
            EXPECT_NE(std::string(e.what()).find("\"3__Zz356ULxZ\""), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("\"3__Patient\""), std::string::npos) << e.what();
        }
        // In the first case Other is valid and stands ahead of the clashing record. The count
        // still has to be 1, so the whole text is checked before any of it is registered.
        EXPECT_EQ(registry.DefinitionList().Count(), 1) << c.loaded;  // nothing of the text registered
        // In the first case Patient is registered under the very checksum this name has. A null
        // result shows that the lookup compares the names too and does not return Patient on a
        // matching checksum.
        EXPECT_EQ(registry.GetType("Zz356ULxZ", fverSTU3, ""), nullptr);
    }
}

TEST(DefinitionsLibraryFile, LoadingTheSameDefinitionsAgainChangesNothing) {
    const std::string text =
        R"([{ "n": "Patient", "b": "", "v": 3, "t": "R", "pt": "", "fields":[)"
        R"({ "nm": "active", "ty": "boolean", "mn": 0, "mx": 1, "nt": 1, "is": false, "CT": "" }]},)"
        R"({ "n": "boolean", "b": "", "v": 3, "t": "P", "pt": "boolean", "fields":[]}])";
    TMVFHIRLibraryHelper registry;
    auto stream = Packed(text);
    registry.LoadFromStream(stream);
    TMVFHIRDefinition* patient = registry.GetType("Patient", fverSTU3, "");
    TMVFHIRDefinition* boolean = registry.GetType("boolean", fverSTU3, "");
    // Generation has to stand still when a load changes nothing, so its value is kept for
    // comparison after each reload.
    const unsigned generation = registry.Generation();
    // Items not read yet, then read: the same either way.
    for (int round = 0; round < 2; ++round) {
        auto again = Packed(text);
        registry.LoadFromStream(again);
        EXPECT_EQ(registry.GetType("Patient", fverSTU3, ""), patient) << round;
        EXPECT_EQ(registry.GetType("boolean", fverSTU3, ""), boolean) << round;
        EXPECT_EQ(registry.Generation(), generation) << round;
        // Asking for Items reads them, which makes the two rounds differ: round 0 reloads while
        // the definition's items are unread, round 1 after they were read here.
        ASSERT_EQ(patient->Items().Count(), 1);
    }
    // A changed definition replaces the registered one.
    std::string changed = text;
    // The seven characters replaced are the quoted mx, the colon, the blank and the 1. The boolean
    // record has no fields, so this is the sole match and only Patient changes.
    changed.replace(changed.find("\"mx\": 1"), 7, "\"mx\": -1");
    auto stream3 = Packed(changed);
    registry.LoadFromStream(stream3);
    TMVFHIRDefinition* replaced = registry.GetType("Patient", fverSTU3, "");
    // Comparing addresses works because the old definition is still alive, so the new one cannot
    // have been given its memory.
    EXPECT_NE(replaced, patient);
    EXPECT_EQ(replaced->GetItem("active")->GetInteger("max"), -1);
    EXPECT_EQ(patient->GetItem("active")->GetInteger("max"), 1);  // still alive for its objects
    EXPECT_EQ(registry.GetType("boolean", fverSTU3, ""), boolean);
}

// The committed libraries are in the writer's packed form, read straight from
// the packed bytes; with a byte-order mark first they go the general way
// (expanded, decoded, read as JSON). Both give the same definitions.
TEST(DefinitionsLibraryFile, TheWritersFormReadsAsTheGeneralWayDoes) {
    for (const char* file : {"MVFRSTU3.MVL", "MVFRR4.MVL"}) {
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << file;
        // With round brackets this line would declare a function and not a string. The braces make
        // it a string built from the whole stream.
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        TMVFHIRLibraryHelper packed;
        TMVFHIRLibraryHelper general;
        std::istringstream packedStream(bytes);
        std::istringstream generalStream("\xEF\xBB\xBF" + bytes);
        packed.LoadFromStream(packedStream);
        general.LoadFromStream(generalStream);
        // Without a lower bound, two loads that both came out empty would agree and pass.
        ASSERT_GT(packed.DefinitionList().Count(), 800) << file;
        ASSERT_EQ(packed.DefinitionList().Count(), general.DefinitionList().Count()) << file;
        // Definitions are compared by position, so both ways of reading must also keep the same
        // order.
        for (int i = 0; i < packed.DefinitionList().Count(); ++i) {
            auto* one = static_cast<TMVFHIRDefinition*>(packed.DefinitionList().GetObject(i));
            auto* other = static_cast<TMVFHIRDefinition*>(general.DefinitionList().GetObject(i));
            ASSERT_EQ(one->AsJSON(), other->AsJSON()) << file;
            // Odd positions are compared by SameAs while neither side has read its items. Even
            // positions skip this, so that their items are read without an earlier comparison.
            if (i % 2) {
                EXPECT_TRUE(one->SameAs(*other)) << one->Name();  // items not read yet
            }
            ASSERT_EQ(one->Items().Count(), other->Items().Count()) << one->Name();
            for (int item = 0; item < one->Items().Count(); ++item)
                EXPECT_EQ(one->GetItem(item)->AsJSON(), other->GetItem(item)->AsJSON()) << one->Name();
        }
        // Loading the other form again changes nothing.
        const unsigned generation = packed.Generation();
        // The address of the first definition is kept because an equal but newly made object would
        // also pass a comparison by content.
        TMVType* first = static_cast<TMVType*>(packed.DefinitionList().GetObject(0));
        std::istringstream again("\xEF\xBB\xBF" + bytes);
        packed.LoadFromStream(again);
        EXPECT_EQ(packed.Generation(), generation) << file;
        EXPECT_EQ(packed.DefinitionList().GetObject(0), first) << file;
    }
}

// A damaged library is refused at load, leaving the registry as it was; one
// that still reads is whole: every definition's items read later.
TEST(DefinitionsLibraryFile, DamagedLibrariesAreRefusedAtLoadNeverLater) {
    std::ifstream in("MVFRSTU3.MVL", std::ios::binary);
    ASSERT_TRUE(in);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::mt19937 random(11);
    int refused = 0;
    for (int round = 0; round < 150; ++round) {
        std::string damaged = bytes;
        // The position is below the size, so the resize in case 0 cuts off at least one byte, and
        // the erase starts inside the string and stops at its end if fewer bytes are left.
        const std::size_t at = random() % damaged.size();
        switch (round % 3) {
            case 0: damaged.resize(at); break;
            case 1: damaged[at] = static_cast<char>(random()); break;
            default: damaged.erase(at, 1 + random() % 8); break;
        }
        TMVFHIRLibraryHelper registry;
        std::istringstream stream(damaged);
        try {
            registry.LoadFromStream(stream);
        } catch (const EMVError&) {
            ++refused;
            EXPECT_EQ(registry.DefinitionList().Count(), 0);
            continue;
        }
        // Reading the items of every definition brings out any error the load had put off. It
        // would not be caught here and would fail the test.
        for (int i = 0; i < registry.DefinitionList().Count(); ++i)
            static_cast<TMVType*>(registry.DefinitionList().GetObject(i))->Items();
    }
    // The 150 rounds give 50 of each kind of damage. More than 50 refusals therefore means that
    // changed or deleted bytes are noticed too, and not only cut-off files.
    EXPECT_GT(refused, 50);
    // In the writer's form, the general reader's checks and errors hold.
    const std::string record =
        R"([{ "n": "Odd", "b": "", "v": 3, "t": "C", "pt": "", "fields":[{ "nm": "a", "ty": "string", "mn": 0, )"
        R"("mx": 1.5, "nt": 1, "is": true, "ct": "" }]},])";
    auto stream = Packed(record);
    TMVFHIRLibraryHelper registry;
    try {
        registry.LoadFromStream(stream);
        ADD_FAILURE() << "accepted a float";
    } catch (const EMVDefinitionsError& e) {
        EXPECT_NE(std::string(e.what()).find("field 1 \"mx\" is not an integer"), std::string::npos) << e.what();
    }
    EXPECT_EQ(registry.DefinitionList().Count(), 0);
}

// A library's definitions make their members and items on first use: many
// threads using a freshly loaded registry at once all see the same.
TEST(DefinitionsLibraryFile, ThreadsFirstUsingDefinitionsAtOnceSeeTheSame) {
    std::ifstream in("MVFRR4.MVL", std::ios::binary);
    ASSERT_TRUE(in);
    TMVFHIRLibraryHelper registry;
    registry.LoadFromStream(in);
    const TMVList& list = registry.DefinitionList();
    // Returns one line per definition, touching the parts that are made on first use. With 900
    // definitions, a start of 917 would begin at 17 and wrap round until each was visited once.
    auto describe = [&](int AFrom) {
        std::string text;
        for (int step = 0; step < list.Count(); ++step) {
            // Each thread starts elsewhere, so that first uses race.
            const int i = (AFrom + step) % list.Count();
            auto* definition = static_cast<TMVFHIRDefinition*>(list.GetObject(i));
            std::string one = definition->Name() + " " + definition->BaseTypeName() + " " +
                              std::to_string(definition->Version()) + " " + definition->Info().ClassKey + " " +
                              definition->AsJSON();
            for (const TMVFHIRMemberInfo& member : definition->Members()) one += " " + member.Name + ":" + member.TypeName;
            text += std::to_string(i) + "=" + one + "\n";
        }
        return text;
    };
    // Each thread writes only its own element and the vector is never resized, so no lock is
    // needed. The texts are read after the joins, and the checks run on the main thread.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[static_cast<std::size_t>(t)] = describe(t * 131); });
    for (std::thread& thread : threads) thread.join();
    // The same lines, in each thread's order: compared sorted.
    std::vector<std::vector<std::string>> lines;
    for (const std::string& text : seen) {
        std::vector<std::string> each;
        std::istringstream split(text);
        for (std::string line; std::getline(split, line);) each.push_back(line);
        std::sort(each.begin(), each.end());
        lines.push_back(std::move(each));
    }
    ASSERT_EQ(lines[0].size(), static_cast<std::size_t>(list.Count()));
    for (std::size_t t = 1; t < lines.size(); ++t) EXPECT_EQ(lines[t], lines[0]) << t;
}

// ---- the committed STU3 library ----

class STU3Library : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so all its tests see the same registry. They have
    // to leave the definitions unchanged for one another.
    static void SetUpTestSuite() { GlobalFHIRLibrary()->LoadFromFile("MVFRSTU3.MVL"); }
    static void TearDownTestSuite() { GlobalFHIRLibrary()->DefinitionList().Clear(); }

    // The pointers belong to the registry and are valid until the suite's teardown clears the
    // list.
    static std::vector<TMVFHIRDefinition*> All() {
        std::vector<TMVFHIRDefinition*> definitions;
        const TMVList& list = GlobalFHIRLibrary()->DefinitionList();
        for (int i = 0; i < list.Count(); ++i) definitions.push_back(static_cast<TMVFHIRDefinition*>(list.GetObject(i)));
        return definitions;
    }
};

TEST_F(STU3Library, EveryNameResolvesAndEveryBaseChainEndsAtARoot) {
    auto* library = GlobalFHIRLibrary();
    std::vector<TMVFHIRDefinition*> definitions = All();
    EXPECT_GT(definitions.size(), 800u);
    for (TMVFHIRDefinition* definition : definitions) {
        EXPECT_EQ(definition->Version(), fverSTU3);
        EXPECT_EQ(definition->Vendor(), "");
        for (const auto& entry : definition->Items().List()) {
            std::string type = static_cast<TMVObject*>(entry.get())->GetString("typename");
            EXPECT_NE(library->GetType(type, fverSTU3, ""), nullptr) << definition->Name() << " -> " << type;
        }
        // Names already passed on the way up. Bundle.Entry puts itself in, steps to
        // BackboneElement and goes on until a base name is empty. A name met twice would otherwise
        // keep the walk going for ever.
        std::set<std::string> seen;
        for (TMVFHIRDefinition* step = definition; !step->BaseTypeName().empty();) {
            ASSERT_TRUE(seen.insert(step->Name()).second) << "base chain loops at " << definition->Name();
            step = library->GetType(step->BaseTypeName(), fverSTU3, "");
            ASSERT_NE(step, nullptr) << definition->Name();
        }
    }
}

TEST_F(STU3Library, EveryResourceTypeIsRegistered) {
    const char* const resources[] = {
        "Resource", "Account", "ActivityDefinition", "AdverseEvent", "AllergyIntolerance", "Appointment",
        "AppointmentResponse", "AuditEvent", "Basic", "Binary", "BodySite", "Bundle", "CapabilityStatement",
        "CarePlan", "CareTeam", "ChargeItem", "Claim", "ClaimResponse", "ClinicalImpression", "CodeSystem",
        "Communication", "CommunicationRequest", "CompartmentDefinition", "Composition", "ConceptMap", "Condition",
        "Consent", "Contract", "Coverage", "DataElement", "DetectedIssue", "Device", "DeviceComponent",
        "DeviceMetric", "DeviceRequest", "DeviceUseStatement", "DiagnosticReport", "DocumentManifest",
        "DocumentReference", "DomainResource", "EligibilityRequest", "EligibilityResponse", "Encounter", "Endpoint",
        "EnrollmentRequest", "EnrollmentResponse", "EpisodeOfCare", "ExpansionProfile", "ExplanationOfBenefit",
        "FamilyMemberHistory", "Flag", "Goal", "GraphDefinition", "Group", "GuidanceResponse", "HealthcareService",
        "ImagingManifest", "ImagingStudy", "Immunization", "ImmunizationRecommendation", "ImplementationGuide",
        "Library", "Linkage", "List", "Location", "Measure", "MeasureReport", "Media", "Medication",
        "MedicationAdministration", "MedicationDispense", "MedicationRequest", "MedicationStatement",
        "MessageDefinition", "MessageHeader", "NamingSystem", "NutritionOrder", "Observation", "OperationDefinition",
        "OperationOutcome", "Organization", "Parameters", "Patient", "PaymentNotice", "PaymentReconciliation",
        "Person", "PlanDefinition", "Practitioner", "PractitionerRole", "Procedure", "ProcedureRequest",
        "ProcessRequest", "ProcessResponse", "Provenance", "Questionnaire", "QuestionnaireResponse",
        "ReferralRequest", "RelatedPerson", "RequestGroup", "ResearchStudy", "ResearchSubject", "RiskAssessment",
        "Schedule", "SearchParameter", "Sequence", "ServiceDefinition", "Slot", "Specimen", "StructureDefinition",
        "StructureMap", "Subscription", "Substance", "SupplyDelivery", "SupplyRequest", "Task", "TestReport",
        "TestScript", "ValueSet", "VisionPrescription"};
    for (const char* name : resources) {
        TMVFHIRDefinition* definition = GlobalFHIRLibrary()->GetType(name, fverSTU3, "");
        ASSERT_NE(definition, nullptr) << name;
        EXPECT_EQ(definition->DefType(), 'R') << name;
    }
}

TEST_F(STU3Library, PatientHasItsMembersInDefinitionOrder) {
    auto patient = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    const std::pair<const char*, bool> expected[] = {
        {"id", false}, {"meta", false}, {"implicitRules", false}, {"language", false}, {"text", false},
        {"contained", true}, {"extension", true}, {"modifierExtension", true}, {"identifier", true},
        {"active", false}, {"name", true}, {"telecom", true}, {"gender", false}, {"birthDate", false},
        {"deceased", false}, {"address", true}, {"maritalStatus", false}, {"multipleBirth", false},
        {"photo", true}, {"contact", true}, {"animal", false}, {"communication", true},
        {"generalPractitioner", true}, {"managingOrganization", false}, {"link", true}};
    // The loop below indexes up to 24, so a wrong count has to stop the test first. Inherited
    // members come ahead of the type's own: id from Resource and contained from DomainResource
    // precede active.
    ASSERT_EQ(patient->Count(), 25);
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(patient->GetNames(i), expected[i].first);
        EXPECT_EQ(dynamic_cast<TMVFHIRArray*>(patient->GetPair(i)->Value()) != nullptr, expected[i].second)
            << expected[i].first;
    }
    EXPECT_NE(dynamic_cast<TMVFHIREnum*>(patient->GetObject("gender")), nullptr);
    EXPECT_NE(dynamic_cast<TMVFHIRDateTime*>(patient->GetObject("birthDate")), nullptr);
    EXPECT_NE(dynamic_cast<TElement*>(patient->GetObject("deceased")), nullptr);
    TMVFHIRDefinition* definition = nullptr;
    // A choice is stored under its short name, but can be found by the name that includes the
    // type. The lookup returns the pair "deceased" and sets definition to the type chosen by the
    // ending, dateTime.
    EXPECT_EQ(FindMember(patient.get(), "deceasedDateTime", definition)->Name(), "deceased");
    EXPECT_EQ(definition->Name(), "dateTime");

    // No entry is added to name or given beforehand, so the write itself has to make what the path
    // needs.
    patient->SetString("name(1)/given(1)/value", "John");
    patient->SetString("birthDate/value", "1974-12-25");
    EXPECT_EQ(patient->GetString("name(1)/given(1)/value"), "John");
    EXPECT_EQ(patient->GetString("birthDate/value"), "1974-12-25");
}

TEST_F(STU3Library, BackbonePartsChoicesAndAttributes) {
    auto* library = GlobalFHIRLibrary();
    for (const char* name : {"Patient.Contact", "Bundle.Entry", "Bundle.Entry.Search", "Questionnaire.Item"})
        EXPECT_EQ(library->GetType(name, fverSTU3, "")->BaseTypeName(), "BackboneElement") << name;
    // This type contains itself, so code that follows member types downwards cannot count on
    // reaching an end.
    EXPECT_EQ(library->GetType("Questionnaire.Item", fverSTU3, "")->GetItem("item")->GetString("typename"),
              "Questionnaire.Item");
    EXPECT_EQ(library->GetType("Bundle.Entry", fverSTU3, "")->GetItem("resource")->GetString("choicetype"), "R");
    EXPECT_EQ(library->GetType("DomainResource", fverSTU3, "")->GetItem("contained")->GetString("choicetype"), "R");
    // Whether id is an attribute depends on the type that declares it: it is one on Element, but a
    // child element on Resource.
    EXPECT_EQ(library->GetType("Element", fverSTU3, "")->GetItem("id")->GetInteger("nodetype"), mvntAttribute);
    EXPECT_EQ(library->GetType("Extension", fverSTU3, "")->GetItem("url")->GetInteger("nodetype"), mvntAttribute);
    EXPECT_EQ(library->GetType("Resource", fverSTU3, "")->GetItem("id")->GetInteger("nodetype"), mvntElement);
    TMVFHIRDefinition* deceased = library->GetType("Patient.Deceased", fverSTU3, "");
    EXPECT_EQ(deceased->DefType(), 'L');
    EXPECT_EQ(deceased->GetItem("deceasedBoolean")->GetString("typename"), "boolean");
    struct Primitive {
        const char* name;
        const char* dataType;
    };
    // The first entry names Primitive so that the list's type can be deduced, which the bare
    // braces after it could not provide. Note that instant is held as a string, unlike date and
    // dateTime.
    for (auto [name, dataType] : {Primitive{"integer", "integer"}, {"unsignedInt", "integer"}, {"positiveInt", "integer"},
                                  {"boolean", "boolean"}, {"decimal", "float"}, {"date", "datetime"},
                                  {"dateTime", "datetime"}, {"instant", "string"}, {"code", "string"}, {"xhtml", "string"}}) {
        TMVFHIRDefinition* definition = library->GetType(name, fverSTU3, "");
        ASSERT_NE(definition, nullptr) << name;
        EXPECT_EQ(definition->DefType(), 'P') << name;
        EXPECT_EQ(definition->DataType(), dataType) << name;
        ASSERT_NE(definition->GetItem("value"), nullptr) << name;
        // The name is a char pointer, so it is made a string first to compare the text and not the
        // addresses.
        if (std::string(name) != "xhtml") {  // the narrative's XHTML is element content
            EXPECT_EQ(definition->GetItem("value")->GetInteger("nodetype"), mvntAttribute) << name;
        }
    }
    for (const char* name : {"AdministrativeGender", "NarrativeStatus", "NameUse"})
        EXPECT_EQ(library->GetType(name, fverSTU3, "")->DefType(), 'E') << name;
}

}  // namespace
