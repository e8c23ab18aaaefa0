// One resource read from text, read by many threads at once through const
// access only: member accessors, path lookups and both writers. Objects read
// from text hold only the members present until their member list is asked
// for, so the threads meet on the completion of the same objects. Run under
// ThreadSanitizer by scripts/test.sh --tsan.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fhir_test_support.h"

using namespace mv;

namespace {

constexpr int kThreads = 8;

// Every member and item in order, with the value text of each primitive:
// walks the whole tree through the const member accessors.
void Walk(const TMVValue& AValue, std::string& AOut) {
    if (const auto* primitive = dynamic_cast<const TPrimitive*>(&AValue)) {
        AOut += primitive->AsString();
        AOut += primitive->IsNull() ? "~" : "";
    }
    if (const auto* object = dynamic_cast<const TMVObject*>(&AValue)) {
        AOut += '{';
        for (int i = 0; i < object->Count(); ++i) {
            const TMVPair* pair = object->GetPair(i);
            AOut += pair->Name();
            AOut += ':';
            if (pair->Value()) Walk(*pair->Value(), AOut);
            AOut += ',';
        }
        AOut += '}';
    } else if (const auto* array = dynamic_cast<const TMVArray*>(&AValue)) {
        AOut += '[';
        for (int i = 0; i < array->Count(); ++i) {
            if (const TMVValue* item = array->GetItem(i)) Walk(*item, AOut);
            AOut += ',';
        }
        AOut += ']';
    } else if (!dynamic_cast<const TPrimitive*>(&AValue)) {
        AOut += AValue.AsString();
    }
}

std::string Walked(const TMVValue& AValue) {
    std::string out;
    Walk(AValue, out);
    return out;
}

// What one thread sees of the shared Bundle, in an order of its own.
struct TSeen {
    std::string JSON, XML, Walk, Lookups;
};

std::string Lookups(const TMVFHIRObject& ABundle) {
    std::string out;
    const TMVArray* entries = ABundle.GetArray("entry");
    for (int i = 0; entries && i < entries->Count(); ++i) {
        const std::string at = "entry(" + std::to_string(i + 1) + ")/resource/";
        out += ABundle.GetString(at + "id/value") + "|" + ABundle.GetString(at + "status/value") + "|" +
               std::to_string(ABundle.GetArrayLen(at + "result")) + ";";
    }
    return out;
}

TSeen Look(const TMVFHIRObject& ABundle, int AOrder) {
    TSeen seen;
    for (int step = 0; step < 4; ++step) switch ((step + AOrder) % 4) {
            case 0: seen.JSON = ABundle.AsJSON(); break;
            case 1: seen.XML = ABundle.AsXML(); break;
            case 2: seen.Walk = Walked(ABundle); break;
            case 3: seen.Lookups = Lookups(ABundle); break;
        }
    return seen;
}

}  // namespace

class SharedRead : public mvtest::STU3Test {};

TEST_F(SharedRead, EightThreadsReadAndWriteOneParsedBundle) {
    const std::string text =
        mvtest::ReadFile(mvtest::ExamplesDir("json") / "diagnosticreport-examples-general.json");
    // What one thread sees, each part on an object of its own.
    TSeen expected;
    expected.JSON = mvtest::FromJSON(text)->AsJSON();
    expected.XML = mvtest::FromJSON(text)->AsXML();
    expected.Walk = Walked(*mvtest::FromJSON(text));
    expected.Lookups = Lookups(*mvtest::FromJSON(text));
    ASSERT_NE(expected.Lookups.find("|final|"), std::string::npos);

    const std::unique_ptr<TMVFHIRObject> bundle = mvtest::FromJSON(text);
    const TMVFHIRObject& shared = *bundle;
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    std::vector<TSeen> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (++waiting == kThreads) changed.notify_all();
                changed.wait(lock, [&] { return waiting == kThreads; });
            }
            seen[t] = Look(shared, t);
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(seen[t].JSON, expected.JSON);
        EXPECT_EQ(seen[t].XML, expected.XML);
        EXPECT_EQ(seen[t].Walk, expected.Walk);
        EXPECT_EQ(seen[t].Lookups, expected.Lookups);
    }
    // Once shared reading is over, the object changes as any other.
    const std::string before = bundle->GetString("entry(1)/resource/status/value");
    bundle->SetString("entry(1)/resource/status/value", "amended");
    EXPECT_EQ(bundle->GetString("entry(1)/resource/status/value"), "amended");
    EXPECT_NE(bundle->AsJSON().find("\"amended\""), std::string::npos);
    // (the walk shows a primitive's value twice: as the element's text and as its "value" member)
    EXPECT_EQ(Walked(*bundle).size(), expected.Walk.size() + 2 * (std::string("amended").size() - before.size()));
}

// Values reached through const accessors and changed there are what the
// writers and the other accessors see: the member list a const accessor
// completes is the object's own.
TEST_F(SharedRead, ChangesThroughMembersFoundByConstAccessIsWhatIsWritten) {
    const char* const text =
        R"({"resourceType":"Patient","id":"p","gender":"male","birthDate":"1974-12-25","active":true})";
    std::unique_ptr<TMVFHIRObject> patient = mvtest::FromJSON(text);
    const TMVFHIRObject& view = *patient;
    // A member the text lacks, made by const access, then given a value.
    auto* name = dynamic_cast<TMVArray*>(view.GetValue("name"));
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(name->IsNull());
    // A primitive's value kept inline, reached as its "value" member and changed.
    auto* birthDate = dynamic_cast<const TPrimitive*>(view.GetValue("birthDate"));
    ASSERT_NE(birthDate, nullptr);
    ASSERT_GT(birthDate->Count(), 0);
    TMVValue* value = birthDate->GetValue("value");
    ASSERT_NE(value, nullptr);
    value->set_AsString("1975-01-01");
    EXPECT_EQ(birthDate->AsString(), "1975-01-01");
    const std::string json = patient->AsJSON();
    EXPECT_NE(json.find("\"birthDate\" : \"1975-01-01\""), std::string::npos) << json;
    EXPECT_EQ(json.find("1974"), std::string::npos) << json;
    // The first change of the object folds the list in, keeping both.
    patient->SetString("gender/value", "female");
    EXPECT_EQ(patient->GetString("birthDate/value"), "1975-01-01");
    EXPECT_EQ(patient->GetString("gender/value"), "female");
    EXPECT_NE(patient->AsXML().find("<birthDate value=\"1975-01-01\" />"), std::string::npos) << patient->AsXML();
}

// A member taken out of a resource read from text (after const access made
// its complete list) lives on in another resource once the first is gone.
TEST_F(SharedRead, AMemberMovedIntoAnotherResourceOutlivesTheFirst) {
    std::unique_ptr<TMVFHIRObject> first = mvtest::FromJSON(
        R"({"resourceType":"Patient","id":"a","name":[{"family":"Chalmers","given":["Peter"],"_given":[{"id":"g"}]}],)"
        R"("birthDate":"1974-12-25"})");
    std::unique_ptr<TMVFHIRObject> second = mvtest::FromJSON(R"({"resourceType":"Patient","id":"b"})");
    const TMVFHIRObject& view = *first;
    ASSERT_GT(view.Count(), 3);
    for (const char* member : {"name", "birthDate"}) {
        TMVPair* pair = first->GetPair(member);
        ASSERT_NE(pair, nullptr) << member;
        second->SetObject(member, pair->ReleaseValue());
    }
    first.reset();
    EXPECT_EQ(second->AsJSON(), mvtest::FromJSON(R"({"resourceType":"Patient","id":"b","name":[{"family":"Chalmers",)"
                                                 R"("given":["Peter"],"_given":[{"id":"g"}]}],"birthDate":"1974-12-25"})")
                                    ->AsJSON());
    EXPECT_NE(second->AsXML().find("<given id=\"g\" value=\"Peter\""), std::string::npos) << second->AsXML();
}

// The pairs of members a definition gives share one copy of the member's
// name: renaming one member leaves every other object's member of that
// name as it was.
TEST_F(SharedRead, RenamingAMemberChangesThatPairOnly) {
    std::unique_ptr<TMVFHIRObject> first = mvtest::FromJSON(R"({"resourceType":"Patient","gender":"male"})");
    std::unique_ptr<TMVFHIRObject> second = mvtest::FromJSON(R"({"resourceType":"Patient","gender":"female"})");
    TMVPair* renamed = first->GetPair("gender");
    ASSERT_NE(renamed, nullptr);
    renamed->set_Name("sex");
    EXPECT_EQ(renamed->Name(), "sex");
    renamed->set_Name("assigned sex");
    EXPECT_EQ(renamed->Name(), "assigned sex");
    EXPECT_EQ(first->GetPair("gender"), nullptr);
    ASSERT_NE(second->GetPair("gender"), nullptr);
    EXPECT_EQ(second->GetString("gender/value"), "female");
    std::unique_ptr<TMVFHIRObject> third = mvtest::FromJSON(R"({"resourceType":"Patient","gender":"other"})");
    EXPECT_EQ(third->GetString("gender/value"), "other");
    EXPECT_NE(third->AsJSON().find("\"gender\""), std::string::npos) << third->AsJSON();
}
