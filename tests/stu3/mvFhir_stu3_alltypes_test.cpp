// The typed classes of every STU3 type, checked against the official examples:
// everything the readers make is an instance of its registered class, and the
// typed accessors yield exactly what the readers filled.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <typeinfo>

#include "fhir_test_support.h"
#include "member_probes.h"
#include "mvfhir/mvFhir_stu3.h"

using namespace mv;

namespace {

// Every FHIR object of a tree read from text, parents first. Only the
// members a reader stored are visited, so the walk completes nothing.
void CollectObjects(TMVValue* AValue, std::vector<TMVFHIRObject*>& AObjects) {
    // The recursion below hands over pair values and array items untested, so a null among them
    // ends its branch here.
    if (!AValue) return;
    // Objects are recorded and then searched. Arrays are searched but not recorded, and a value
    // that is neither ends the branch. The list borrows its pointers from the tree, so the root
    // must outlive it.
    if (TMVFHIRObject* object = FHIRObjectOf(AValue)) {
        AObjects.push_back(object);
        for (const auto& pair : object->StoredPairs()) CollectObjects(pair->Value(), AObjects);
    } else if (auto* array = dynamic_cast<TMVArray*>(AValue)) {
        for (int i = 0; i < array->Count(); ++i) CollectObjects(array->GetItem(i), AObjects);
    }
}

std::unique_ptr<TMVFHIRObject> ReadExample(const std::filesystem::path& AFile, TMVFHIRFormat AFormat) {
    return GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", mvtest::ReadFile(AFile), AFormat);
}

std::string Written(const TMVFHIRObject& AObject, TMVFHIRFormat AFormat) {
    return AFormat == ffmtJSON ? AObject.AsJSON() : AObject.AsXML();
}

struct Encoding {
    const char* Folder;
    TMVFHIRFormat Format;
};

// Each TEST_P of this fixture runs once per Encoding, with the folder name as the suffix of the
// test's name.
class EveryExample : public mvtest::STU3Test, public ::testing::WithParamInterface<Encoding> {};

INSTANTIATE_TEST_SUITE_P(Encodings, EveryExample,
                         ::testing::Values(Encoding{"json", ffmtJSON}, Encoding{"xml", ffmtXML}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Folder); });

TEST_P(EveryExample, IsReadAsItsTypedClassesThroughout) {
    std::set<std::string> resourceTypes;
    int checked = 0;
    for (const auto& file : mvtest::ExampleFiles(GetParam().Folder)) {
        std::unique_ptr<TMVFHIRObject> resource = ReadExample(file, GetParam().Format);
        // An ASSERT in the loop ends the whole test, so the first bad file hides those after it.
        ASSERT_NE(dynamic_cast<TResource*>(resource.get()), nullptr) << file;
        resourceTypes.insert(resource->TypeName());
        std::vector<TMVFHIRObject*> objects;
        CollectObjects(resource.get(), objects);
        for (TMVFHIRObject* object : objects) {
            const TMVFHIRDefinition* type = GlobalFHIRLibrary()->GetType(object->TypeName(), fverSTU3, "");
            if (type && type->DefType() == 'L') {  // a choice member with no alternative chosen
                // A placeholder has a definition but no class of its own, so it must be exactly
                // TElement. It is left out of the count in checked.
                ASSERT_EQ(typeid(*object), typeid(TElement)) << file.filename() << ": " << object->TypeName();
                continue;
            }
            // A fresh object made from the type name alone is the reference. Comparing typeid
            // demands the same dynamic class, where a dynamic_cast would also accept a derived
            // one.
            std::unique_ptr<TMVFHIRObject> registered =
                GlobalFHIRLibrary()->NewRegisteredObject(object->TypeName(), fverSTU3, "");
            ASSERT_NE(registered, nullptr) << file.filename() << ": no class for " << object->TypeName();
            ASSERT_EQ(typeid(*object), typeid(*registered)) << file.filename() << ": " << object->TypeName();
            ++checked;
        }
    }
    EXPECT_EQ(resourceTypes.size(), 117u);
    // The loops pass without checking anything when no files are found, so this floor and the type
    // count make such a run fail.
    EXPECT_GT(checked, 10000);
}

// The examples of these resource types exercise the generated probes.
std::map<std::string, std::vector<const mvtest::TMemberProbe*>> ProbesByType() {
    std::map<std::string, std::vector<const mvtest::TMemberProbe*>> byType;
    // The map holds pointers into the vector MemberProbes() returns by reference, not copies, so a
    // probe's address can identify it in a set.
    for (const mvtest::TMemberProbe& probe : mvtest::MemberProbes()) byType[probe.Type].push_back(&probe);
    return byType;
}

// What the accessor of one probe yields next to the member the reader filled.
void CheckProbe(const mvtest::TMemberProbe& AProbe, TMVFHIRObject& AObject, const std::string& AWhere) {
    // The untyped lookup is the reference for the typed accessor. All comparisons below are of
    // addresses, so an equal copy would not pass.
    TMVValue* member = AObject.GetObject(AProbe.Member);
    const std::string where = AWhere + " " + AObject.TypeName() + "." + AProbe.Member;
    if (AProbe.Count) {
        auto* array = dynamic_cast<TMVArray*>(member);
        // A member that is missing or no array counts as 0, and the typed view must then report 0
        // too. A wrong count leaves only this function, before the loop indexes anything.
        const int count = array ? array->Count() : 0;
        ASSERT_EQ(AProbe.Count(AObject), count) << where;
        for (int i = 0; i < count; ++i) EXPECT_EQ(AProbe.Read(AObject, i), array->GetItem(i)) << where << "[" << i << "]";
        return;
    }
    if (AProbe.Alternative) {
        const TMVFHIRObject* chosen = FHIRObjectOf(member);
        // Just the alternative that is stored may yield the member: with a boolean held, the
        // boolean accessor returns it and the dateTime accessor returns nullptr.
        const bool holdsIt = chosen && chosen->TypeName() == AProbe.Alternative;
        EXPECT_EQ(AProbe.Read(AObject, 0), holdsIt ? member : nullptr) << where << " as " << AProbe.Alternative;
        return;
    }
    EXPECT_EQ(AProbe.Read(AObject, 0), member) << where;
}

TEST_P(EveryExample, TypedAccessorsYieldWhatTheReaderFilledAndWriteItBack) {
    const auto probes = ProbesByType();
    std::set<const mvtest::TMemberProbe*> exercised;
    int examples = 0;
    for (const auto& file : mvtest::ExampleFiles(GetParam().Folder)) {
        std::unique_ptr<TMVFHIRObject> resource = ReadExample(file, GetParam().Format);
        if (!probes.count(resource->TypeName())) continue;
        ++examples;
        // The text is taken before any accessor or setter runs, as those may complete members in
        // the tree.
        const std::string before = Written(*resource, GetParam().Format);
        // The list is fixed before the probes run, so objects that accessors add meanwhile are not
        // visited.
        std::vector<TMVFHIRObject*> objects;
        CollectObjects(resource.get(), objects);
        for (TMVFHIRObject* object : objects) {
            auto found = probes.find(object->TypeName());
            if (found == probes.end()) continue;
            for (const mvtest::TMemberProbe* probe : found->second) {
                const TMVValue* member = object->GetObject(probe->Member);
                // Only a member with a non-null value counts as exercised; the check itself also
                // runs for absent ones.
                if (member && !member->IsNull()) exercised.insert(probe);
                CheckProbe(*probe, *object, file.filename().string());
                if (probe->Rewrite) probe->Rewrite(*object);
            }
        }
        // One comparison covers all rewrites in the resource, including those in nested objects.
        EXPECT_EQ(Written(*resource, GetParam().Format), before) << file.filename() << ": a setter changed the text";
    }
    EXPECT_GT(examples, 50);
    // These two numbers go into the test report and assert nothing.
    RecordProperty("ProbesExercised", static_cast<int>(exercised.size()));
    RecordProperty("Probes", static_cast<int>(mvtest::MemberProbes().size()));
}

}  // namespace
