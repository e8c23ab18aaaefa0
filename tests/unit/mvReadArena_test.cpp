// The values of a read document come from the reading thread's arena: a
// chunk goes back to the heap when the last object in it is freed, whatever
// thread frees it, and a value kept from a read keeps its chunk.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "fhir_test_support.h"
#include "mvReadArena.h"

using namespace mv;

namespace {

class ReadArena : public mvtest::STU3Test {
protected:
    void SetUp() override {
        if (!detail::ReadArenaEnabled()) GTEST_SKIP() << "no read arena under AddressSanitizer";
    }
};

// The official examples in JSON, a few of each of many types: the first read
// of a type reads its definition's members, which must not stay in a chunk.
std::vector<std::string> ExampleTexts(std::size_t ACount) {
    std::vector<std::string> texts;
    for (const auto& file : mvtest::ExampleFiles("json")) {
        texts.push_back(mvtest::ReadFile(file));
        if (texts.size() == ACount) break;
    }
    return texts;
}

TEST_F(ReadArena, DocumentsReadAndFreedGiveTheirChunksBack) {
    const std::vector<std::string> texts = ExampleTexts(150);
    ASSERT_EQ(texts.size(), 150u);
    const std::size_t before = detail::ReadArenaChunks();
    for (const std::string& text : texts) {
        std::unique_ptr<TMVFHIRObject> resource = mvtest::FromJSON(text);
        ASSERT_FALSE(resource->IsNull());
        const std::string json = resource->AsJSON();
        EXPECT_EQ(mvtest::FromJSON(json)->AsJSON(), json);
        const std::string xml = resource->AsXML();
        EXPECT_EQ(mvtest::FromXML(xml)->AsXML(), xml);
    }
    // The chunk being filled stays the thread's.
    EXPECT_LE(detail::ReadArenaChunks(), before + 1);
}

TEST_F(ReadArena, AValueKeptFromAReadKeepsItsChunkUntilItIsFreed) {
    std::string bundle = R"({"resourceType":"Bundle","type":"collection","entry":[)";
    for (int i = 0; i < 2000; ++i)
        bundle += std::string(i ? "," : "") + R"({"resource":{"resourceType":"Patient","id":"p)" +
                  std::to_string(i) + R"(","name":[{"family":"Chalmers","given":["Peter","James"]}]}})";
    bundle += "]}";
    const std::size_t before = detail::ReadArenaChunks();
    std::unique_ptr<TMVFHIRObject> read = mvtest::FromJSON(bundle);
    const std::size_t whileRead = detail::ReadArenaChunks();
    ASSERT_GT(whileRead, before + 2);
    // The first entry's name moves into a Patient made by hand; the rest goes.
    std::unique_ptr<TMVFHIRObject> kept = GlobalFHIRLibrary()->CreateResource("Patient", fverSTU3, "");
    auto* first = dynamic_cast<TMVFHIRObject*>(read->GetValue("entry(0)/resource"));
    ASSERT_NE(first, nullptr);
    kept->SetObject("name", first->GetPair("name")->ReleaseValue());
    read.reset();
    EXPECT_LT(detail::ReadArenaChunks(), whileRead);
    EXPECT_GT(detail::ReadArenaChunks(), before);
    EXPECT_EQ(kept->AsJSON(),
              R"({"resourceType" : "Patient", "name" : [{"family" : "Chalmers", "given" : ["Peter","James"]}]})");
    kept.reset();
    mvtest::FromJSON(R"({"resourceType":"Patient","id":"moves the arena on"})");
    EXPECT_LE(detail::ReadArenaChunks(), before + 1);
}

// One thread reads, another writes and frees what it read, while the first
// goes on reading into the same chunks.
TEST_F(ReadArena, ObjectsOfAChunkAreFreedOnAnotherThreadWhileItIsFilled) {
    const std::vector<std::string> texts = ExampleTexts(60);
    const std::size_t before = detail::ReadArenaChunks();
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::unique_ptr<TMVFHIRObject>> handed;
    bool done = false;
    std::size_t written = 0;
    std::thread consumer([&] {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return done || !handed.empty(); });
            if (handed.empty()) return;
            std::unique_ptr<TMVFHIRObject> resource = std::move(handed.front());
            handed.pop_front();
            lock.unlock();
            written += resource->AsJSON().empty() ? 0 : 1;
        }
    });
    std::thread producer([&] {
        for (int round = 0; round < 3; ++round)
            for (const std::string& text : texts) {
                std::unique_ptr<TMVFHIRObject> resource = mvtest::FromJSON(text);
                std::lock_guard<std::mutex> lock(mutex);
                handed.push_back(std::move(resource));
                changed.notify_one();
            }
        // A thread's arena gives its chunk back when the thread ends.
    });
    producer.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_one();
    consumer.join();
    EXPECT_EQ(written, texts.size() * 3);
    EXPECT_EQ(detail::ReadArenaChunks(), before);
}

}  // namespace
