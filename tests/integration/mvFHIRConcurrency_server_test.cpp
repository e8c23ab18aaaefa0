// Several threads at once, each with its own client and HTTP component,
// against the local HAPI FHIR server and in memory, sharing one registry.
// Run under ThreadSanitizer by scripts/test.sh --tsan.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fhir_server.h"
#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhir_stu3.h"

using namespace mv;

namespace {

// The start line, the thread loop and the rows of collected output all use this count. They must
// agree, because Wait lets threads go only when exactly this many have arrived.
constexpr int kThreads = 4;

// Starts every thread's work at once, so that first uses of the shared
// definitions meet.
class TStartLine {
public:
    // Serves one use only, since the count is never reset. With four threads the first three
    // sleep, and the fourth raises the count to 4 and wakes them. A fifth call would make it 5, so
    // that call would never return.
    void Wait() {
        std::unique_lock<std::mutex> lock(FMutex);
        if (++FWaiting == kThreads) FChanged.notify_all();
        // The condition is tested under the lock before sleeping and after each wake, so a
        // spurious wake does not release a thread early, and the last to arrive passes straight
        // through.
        FChanged.wait(lock, [this] { return FWaiting == kThreads; });
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    int FWaiting = 0;
};

// Runs AWork on kThreads threads; the failures they report, joined.
template <class TWork>
std::string RunOnThreads(TWork AWork) {
    // The threads hold references to these locals and to AWork, which is sound because all of them
    // are joined before the function returns. Only t is captured by value, as the loop goes on
    // changing it.
    TStartLine start;
    std::mutex mutex;
    std::string failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.Wait();
            // An exception that leaves a thread's function ends the whole process, so it is turned
            // into a line of text here. Work therefore reports failure by throwing something
            // derived from std::exception.
            try {
                AWork(t);
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(mutex);
                failures += "thread " + std::to_string(t) + ": " + e.what() + "\n";
            }
        });
    for (std::thread& thread : threads) thread.join();
    return failures;
}

class Concurrency : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mvtest::LoadSTU3Definitions(); }
};

// The order matters: the first test reads index 0 as JSON and index 1 as XML. The texts include
// uneven cases, such as a null in _given, a long decimal, an element named newElement and a
// birthDate with an extension but no value.
const char* const kTexts[] = {
    R"({"resourceType":"Bundle","type":"searchset","total":2,"entry":[{"resource":{"resourceType":"Patient","id":"1",
        "name":[{"family":"Chalmers","given":["Peter","James"],"_given":[null,{"id":"g"}]}],"birthDate":"1974-12-25",
        "deceasedBoolean":false,"contained":[{"resourceType":"Organization","id":"o","name":"Acme"}]}},
        {"resource":{"resourceType":"Observation","id":"2","status":"final","code":{"text":"weight"},
        "valueQuantity":{"value":66.899999999999991,"unit":"kg"},"newElement":1}}]})",
    R"(<Bundle xmlns="http://hl7.org/fhir"><type value="collection"/><entry><resource><Patient><id value="3"/>
        <text><status value="generated"/><div xmlns="http://www.w3.org/1999/xhtml"><!-- c --><p>x</p></div></text>
        <birthDate><extension url="http://hl7.org/fhir/StructureDefinition/patient-birthTime">
        <valueDateTime value="1974-12-25T14:35:45-05:00"/></extension></birthDate></Patient></resource></entry>
        <entry><resource><Encounter><id value="4"/><status value="finished"/><class><code value="AMB"/></class>
        </Encounter></resource></entry></Bundle>)",
};

TEST_F(Concurrency, ThreadsReadAndWriteResourcesInMemory) {
    // Each thread writes only its own row, so no lock is needed, and the rows are compared after
    // the join. Each round overwrites the last, so the final round's text is what counts.
    std::string written[kThreads][2];
    const std::string failures = RunOnThreads([&](int t) {
        for (int round = 0; round < 20; ++round) {
            for (int i = 0; i < 2; ++i) {
                TMVFHIRReadLog log;
                auto resource = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", kTexts[i],
                                                                    i == 0 ? ffmtJSON : ffmtXML, &log);
                written[t][i] = resource->AsJSON() + resource->AsXML();
            }
            TPatient patient;
            patient.set_active(true);
            patient.name_().Add()->set_family("Thread" + std::to_string(t));
            if (patient.AsJSON().find("Thread") == std::string::npos) throw std::runtime_error(patient.AsJSON());
        }
    });
    EXPECT_EQ(failures, "");
    // Thread 0 is the reference: this shows that the threads agree with each other, not that the
    // text itself is right.
    for (int t = 1; t < kThreads; ++t)
        for (int i = 0; i < 2; ++i) EXPECT_EQ(written[t][i], written[0][i]);
}

TEST_F(Concurrency, ThreadsTalkToTheServerEachWithItsOwnClient) {
    ASSERT_FALSE(mvtest::ServerURL().empty()) << "the test server is not running";
    const std::string family = "Concurrent" + std::to_string(::getpid());
    const std::string failures = RunOnThreads([&](int t) {
        TMVHttp http;
        // The client is given the address of http, which is declared first and so is destroyed
        // after it.
        TmvFHIRClient client(mvtest::ServerURL());
        client.set_IndyHttp(&http);
        // Threads 0 and 2 use JSON while 1 and 3 use XML, so both formats are in use at the same
        // time.
        client.set_EncodingFormat(t % 2 == 0 ? ffmtJSON : ffmtXML);
        for (int round = 0; round < 3; ++round) {
            TPatient patient;
            patient.set_active(true);
            patient.name_().Add()->set_family(family);
            const std::string id = client.CreateResource(patient);
            auto read = client.ReadResource("Patient", id);
            // The cast gives null both for an empty answer and for another resource type, so the
            // one test below covers both before the name is read.
            auto* typed = dynamic_cast<TPatient*>(read.get());
            if (!typed || typed->name_().GetItem(0)->family() != family)
                throw std::runtime_error("read back another patient: " + (read ? read->AsJSON() : std::string()));
            // All threads share the family name, so a hit may be another thread's patient. The
            // search comes before the delete so that this thread's own patient is still there to
            // find.
            if (!client.Search("Patient", TStringArray{"family=" + family})) throw std::runtime_error("no search result");
            if (!client.DeleteResource("Patient", id)) throw std::runtime_error("delete failed");
        }
    });
    EXPECT_EQ(failures, "");
}

}  // namespace
