// FhirAsyncClient on a stub server: a request in flight stopped by Cancel,
// and what is left when the client goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mvfhir/mvFhirAsyncClient.h"
#include "mvfhir/mvFhir_stu3.h"
#include "stub_server.h"

namespace {

const char* const kPatient = R"({"resourceType":"Patient","id":"1"})";

// Waits until the stub has been sent ACount requests.
void AwaitRequests(mvtest::StubServer& AStub, std::size_t ACount) {
    for (int i = 0; i < 5000 && AStub.Count() < ACount; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(AStub.Count(), ACount);
}

class AsyncStub : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mvtest::LoadSTU3Definitions(); }
};

}  // namespace

TEST_F(AsyncStub, ARequestInFlightIsStoppedByCancel) {
    mvtest::StubServer stub;
    // The first answer takes seconds; the others come at once.
    stub.Answer(200, {}, kPatient);
    stub.Queue({200, {}, kPatient, "application/fhir+json", std::chrono::milliseconds(3000)});
    mv::FhirAsyncClient client(stub.Base(), {.release = mv::fverSTU3}, 1);
    auto slow = client.Read<mv::TPatient>("1");
    AwaitRequests(stub, 1);
    slow.Cancel();
    EXPECT_THROW(slow.Get(), mv::RequestCancelled);
    // The worker goes on with the next request (on a new connection).
    EXPECT_EQ(client.Read<mv::TPatient>("1").Get()->id(), "1");
}

TEST_F(AsyncStub, ErrorsAndTheirRequestsStayTogether) {
    mvtest::StubServer stub;
    stub.Answer(200, {}, kPatient);
    stub.Queue({404, {}, R"({"resourceType":"OperationOutcome","issue":[{"severity":"error","code":"not-found"}]})"});
    mv::FhirAsyncClient client(stub.Base(), {.release = mv::fverSTU3}, 1);
    auto missing = client.Read<mv::TPatient>("2");
    auto found = client.Read<mv::TPatient>("1");
    EXPECT_THROW(missing.Get(), mv::NotFound);
    EXPECT_EQ(found.Get()->id(), "1");
    // Work that raises gives its own exception.
    auto raising = client.Submit([](mv::FhirClient&) -> int { throw mv::EMVError("the work's own"); });
    try {
        raising.Get();
        ADD_FAILURE() << "no exception";
    } catch (const mv::EMVError& e) {
        EXPECT_STREQ(e.what(), "the work's own");
    }
    EXPECT_THROW(mv::FhirAsyncClient(stub.Base(), {}, 0), mv::EMVError);
}

TEST_F(AsyncStub, ClosingTheClientCancelsWhatIsLeft) {
    mvtest::StubServer stub;
    stub.Answer(200, {}, kPatient);
    stub.Queue({200, {}, kPatient, "application/fhir+json", std::chrono::milliseconds(3000)});
    std::vector<mv::Pending<std::unique_ptr<mv::TPatient>>> reads;
    {
        mv::FhirAsyncClient client(stub.Base(), {.release = mv::fverSTU3}, 1);
        for (int i = 0; i < 5; ++i) reads.push_back(client.Read<mv::TPatient>("1"));
        AwaitRequests(stub, 1);
    }
    for (auto& read : reads) EXPECT_THROW(read.Get(), mv::RequestCancelled);
    EXPECT_EQ(stub.Count(), 1u);
}
