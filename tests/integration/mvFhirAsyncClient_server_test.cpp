// FhirAsyncClient against the test servers: many requests in flight, each
// answer the one of its own request, failures kept to their requests,
// cancellation, and (on the small server's gauged endpoint) the bound on
// requests in flight and the connections kept alive, as the server saw them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "fhir_server.h"
#include "mvfhir/mvFhirAsyncClient.h"
#include "mvfhir/mvFhir_stu3.h"

namespace {

std::string RunMark() { return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()); }

std::unique_ptr<mv::TPatient> PatientNamed(const std::string& AFamily) {
    auto patient = std::make_unique<mv::TPatient>();
    patient->name_().Add()->set_family(AFamily);
    return patient;
}

std::string FamilyOf(const mv::TPatient& APatient) {
    return APatient.GetString("name(1)/family/value");
}

class AsyncClient : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(mvtest::ServerURL().empty()) << "the test server is not running"; }
};

}  // namespace

TEST_F(AsyncClient, ManyRequestsInFlightEachGetTheirOwnAnswer) {
    constexpr int kCount = 120;
    const std::string mark = "Async" + RunMark() + "-";
    mv::FhirAsyncClient client(mvtest::ServerURL(), {}, 8);
    std::vector<mv::Pending<mv::Written<mv::TPatient>>> created;
    for (int i = 0; i < kCount; ++i) created.push_back(client.Create(PatientNamed(mark + std::to_string(i))));
    std::vector<std::string> ids;
    for (int i = 0; i < kCount; ++i) {
        mv::Written<mv::TPatient> written = created[i].Get();
        ASSERT_FALSE(written.id.empty());
        EXPECT_EQ(FamilyOf(*written.resource), mark + std::to_string(i));
        ids.push_back(written.id);
    }
    // Reads in the reverse order, with one that fails among them.
    std::vector<mv::Pending<std::unique_ptr<mv::TPatient>>> reads;
    for (int i = kCount - 1; i >= 0; --i) {
        reads.push_back(client.Read<mv::TPatient>(ids[i]));
        if (i == kCount / 2) reads.push_back(client.Read<mv::TPatient>("missing-" + RunMark()));
    }
    int failed = 0;
    for (std::size_t k = 0, i = kCount - 1; k < reads.size(); ++k) {
        try {
            std::unique_ptr<mv::TPatient> read = reads[k].Get();
            EXPECT_EQ(read->id(), ids[i]);
            EXPECT_EQ(FamilyOf(*read), mark + std::to_string(i));
            --i;
        } catch (const mv::NotFound& e) {
            ++failed;
            EXPECT_EQ(k, static_cast<std::size_t>(kCount - kCount / 2)) << e.what();
        }
    }
    EXPECT_EQ(failed, 1);
    std::vector<mv::Pending<void>> deleted;
    for (const std::string& id : ids) deleted.push_back(client.Delete<mv::TPatient>(id));
    for (auto& pending : deleted) EXPECT_NO_THROW(pending.Get());
    EXPECT_THROW(client.Read<mv::TPatient>(ids.front()).Get(), mv::Gone);
}

TEST_F(AsyncClient, ACancelledQueuedRequestIsNeverSent) {
    const std::string family = "AsyncCancel" + RunMark();
    mv::FhirAsyncClient client(mvtest::ServerURL(), {}, 1);
    // The one worker waits here until the requests behind it are queued.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto blocker = client.Submit([released](mv::FhirClient&) { released.wait(); });
    auto first = client.Create(PatientNamed(family));
    auto cancelled = client.Create(PatientNamed(family));
    auto last = client.Create(PatientNamed(family));
    cancelled.Cancel();
    EXPECT_TRUE(cancelled.Ready());  // its answer is the cancellation, at once
    release.set_value();
    blocker.Get();
    EXPECT_THROW(cancelled.Get(), mv::RequestCancelled);
    const std::string firstId = first.Get().id;
    const std::string lastId = last.Get().id;
    // Only two were created.
    mv::FhirClient plain(mvtest::ServerURL());
    int found = 0;
    for (mv::TPatient& patient : plain.Search<mv::TPatient>({{"family", family}})) {
        EXPECT_TRUE(patient.id() == firstId || patient.id() == lastId) << patient.id();
        ++found;
    }
    EXPECT_EQ(found, 2);
    // CancelAll ends what is queued; the client then takes new requests.
    std::promise<void> again, started;
    std::shared_future<void> goOn = again.get_future().share();
    auto busy = client.Submit([goOn, &started](mv::FhirClient&) {
        started.set_value();
        goOn.wait();
    });
    started.get_future().wait();  // in flight, not queued
    auto queued = client.Read<mv::TPatient>(firstId);
    client.CancelAll();
    again.set_value();
    EXPECT_THROW(queued.Get(), mv::RequestCancelled);
    EXPECT_EQ(client.Read<mv::TPatient>(firstId).Get()->id(), firstId);
    busy.Get();
}

// The small server's /gauged/ endpoint holds each request 25 ms and counts
// them (the JPA run leaves these out).
TEST_F(AsyncClient, GaugedTheBoundOnRequestsInFlightHoldsAtTheServer) {
    std::string base = mvtest::ServerURL();
    base.replace(base.rfind("/fhir/"), 6, "/gauged/");
    const std::string gauge = base.substr(0, base.rfind("/gauged/")) + "/gauge";
    mv::TMVHttp http;
    http.Delete(gauge);
    constexpr int kInFlight = 4, kCount = 40;
    {
        mv::FhirAsyncClient client(base, {}, kInFlight);
        std::vector<mv::Pending<mv::Written<mv::TPatient>>> created;
        for (int i = 0; i < kCount; ++i) created.push_back(client.Create(PatientNamed("Gauged" + std::to_string(i))));
        for (int i = 0; i < kCount; ++i) EXPECT_EQ(FamilyOf(*created[i].Get().resource), "Gauged" + std::to_string(i));
    }
    std::size_t at = 0;
    auto stats = mv::ParseJSON(http.Get(gauge), at);
    auto* object = dynamic_cast<mv::TMVObject*>(stats.get());
    ASSERT_NE(object, nullptr);
    const std::int64_t most = object->GetInteger("maxInFlight");
    EXPECT_LE(most, kInFlight);
    EXPECT_GE(most, 2);  // they did overlap
    // Each worker keeps its connection for all its requests.
    EXPECT_GE(object->GetInteger("requests"), kCount);
    EXPECT_LE(object->GetInteger("connections"), kInFlight);
}
