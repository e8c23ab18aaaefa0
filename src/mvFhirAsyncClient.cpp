// FhirAsyncClient: a queue of requests served by workers, each with its own
// FhirClient.
#include "mvfhir/mvFhirAsyncClient.h"

#include <algorithm>

namespace mv {

namespace {

constexpr int kMostInFlight = 64;

}  // namespace

FhirAsyncClient::FhirAsyncClient(const std::string& ABaseURL, FhirClientOptions AOptions, int AMaxInFlight,
                                 const std::function<void(FhirClient&)>& AConfigure)
    : FBaseURL(ABaseURL) {
    if (AMaxInFlight < 1 || AMaxInFlight > kMostInFlight)
        throw EMVError("requests in flight: 1 to " + std::to_string(kMostInFlight) + ", not " +
                       std::to_string(AMaxInFlight));
    FClients.reserve(static_cast<std::size_t>(AMaxInFlight));
    // The first client makes the login (when the options ask for one); the
    // others take its token source, so that one token serves every worker.
    FClients.emplace_back(ABaseURL, AOptions);
    if (!AOptions.tokenSource && FClients.front().TokenSource()) {
        AOptions.tokenSource = FClients.front().TokenSource();
        AOptions.smart = {};
    }
    for (int i = 1; i < AMaxInFlight; ++i) FClients.emplace_back(ABaseURL, AOptions);
    if (AConfigure)
        for (FhirClient& client : FClients) AConfigure(client);
    FWorkers.reserve(FClients.size());
    try {
        for (FhirClient& client : FClients) FWorkers.emplace_back([this, &client] { Work(client); });
    } catch (...) {
        // No thread to be had: the ones started stop before the error goes on.
        Stop();
        throw;
    }
}

void FhirAsyncClient::Stop() {
    CancelJobs(true);
    FReady.notify_all();
    for (std::thread& worker : FWorkers) worker.join();
}

FhirAsyncClient::~FhirAsyncClient() { Stop(); }

const std::string& FhirAsyncClient::BaseURL() const { return FBaseURL; }
int FhirAsyncClient::MaxInFlight() const { return static_cast<int>(FClients.size()); }

std::size_t FhirAsyncClient::Queued() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FQueue.size();
}

void FhirAsyncClient::CancelAll() { CancelJobs(false); }

void FhirAsyncClient::CancelJobs(bool AStop) {
    std::deque<std::shared_ptr<detail::TAsyncJob>> queued;
    std::vector<std::shared_ptr<detail::TAsyncJob>> inFlight;
    {
        // A stop is under the same lock, so that nothing queued from then on runs.
        std::lock_guard<std::mutex> lock(FMutex);
        FStopping = FStopping || AStop;
        queued.swap(FQueue);
        inFlight = FInFlight;
    }
    // Outside the lock: a cancelled job's result is set here.
    for (const auto& job : queued) job->Cancel();
    for (const auto& job : inFlight) job->Cancel();
}

void FhirAsyncClient::Enqueue(std::shared_ptr<detail::TAsyncJob> AJob) {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        if (!FStopping) {
            FQueue.push_back(std::move(AJob));
            AJob = nullptr;
        }
    }
    if (AJob) {
        AJob->Cancel();
        return;
    }
    FReady.notify_one();
}

void FhirAsyncClient::Work(FhirClient& AClient) {
    for (;;) {
        std::shared_ptr<detail::TAsyncJob> job;
        {
            std::unique_lock<std::mutex> lock(FMutex);
            FReady.wait(lock, [this] { return FStopping || !FQueue.empty(); });
            if (FQueue.empty()) return;
            job = std::move(FQueue.front());
            FQueue.pop_front();
            if (!job->TryStart()) continue;  // cancelled while queued: its result is set
            FInFlight.push_back(job);
        }
        AClient.Http().set_CancelFlag(&job->Cancelled);
        job->Run(AClient);
        AClient.Http().set_CancelFlag(nullptr);
        std::lock_guard<std::mutex> lock(FMutex);
        FInFlight.erase(std::find(FInFlight.begin(), FInFlight.end(), job));
    }
}

}  // namespace mv
