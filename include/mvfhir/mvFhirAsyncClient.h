// FhirAsyncClient: many requests in flight from one thread. Each call queues
// a request and returns at once with a Pending result; up to MaxInFlight()
// requests run at the same time, each on a worker that owns a FhirClient of
// its own (its own keep-alive connection), so every request gets exactly
// what the blocking client gives: its retries, its login and token renewal,
// its checks of the answer and its exceptions, which Pending::Get raises.
//
//   mv::FhirAsyncClient client("http://127.0.0.1:8080/fhir/", {}, 8);
//   std::vector<mv::Pending<mv::Written<mv::TPatient>>> created;
//   for (auto& patient : patients) created.push_back(client.Create(std::move(patient)));
//   for (auto& pending : created) std::cout << pending.Get().id << "\n";
//
// A request may be cancelled: one still queued is never sent, one in flight
// has its transfer stopped; either way Get raises RequestCancelled. A write
// stopped in flight may have been carried out by the server.
//
// Thread safety: any thread may queue requests on one client and cancel
// them; a Pending is used by one thread at a time (Get once). The workers'
// clients are used by their worker only. The first client of the process
// loads the definitions: make it before other threads use the library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "mvfhir/mvFhirRestClient.h"

namespace mv {

namespace detail {

// One queued request: its work, its result and its cancel flag, which the
// worker's connection watches while the request is in flight. It is
// started by a worker or cancelled while queued, never both.
class TAsyncJob {
public:
    virtual ~TAsyncJob() = default;
    // Runs the work on AClient and keeps its result or its exception.
    virtual void Run(FhirClient& AClient) = 0;
    // Whether a worker may run it: false once it was cancelled in the queue.
    bool TryStart() {
        int queued = kQueued;
        return FState.compare_exchange_strong(queued, kStarted);
    }
    // A queued job ends at once with RequestCancelled; a started one has its
    // transfer stopped.
    void Cancel() {
        Cancelled.store(true);
        int queued = kQueued;
        if (FState.compare_exchange_strong(queued, kCancelled))
            Fail(std::make_exception_ptr(RequestCancelled("the request was cancelled before it was sent")));
    }
    std::atomic<bool> Cancelled{false};

protected:
    virtual void Fail(std::exception_ptr AError) = 0;

private:
    static constexpr int kQueued = 0, kStarted = 1, kCancelled = 2;
    std::atomic<int> FState{kQueued};
};

template <class R, class F>
class TAsyncJobOf : public TAsyncJob {
public:
    explicit TAsyncJobOf(F AWork) : FWork(std::move(AWork)) {}
    std::future<R> Future() { return FPromise.get_future(); }
    void Run(FhirClient& AClient) override {
        try {
            if constexpr (std::is_void_v<R>) {
                FWork(AClient);
                FPromise.set_value();
            } else {
                FPromise.set_value(FWork(AClient));
            }
        } catch (...) {
            FPromise.set_exception(std::current_exception());
        }
    }
protected:
    void Fail(std::exception_ptr AError) override { FPromise.set_exception(std::move(AError)); }

private:
    F FWork;
    std::promise<R> FPromise;
};

}  // namespace detail

// The result of a queued request, once it has come.
template <class R>
class Pending {
public:
    Pending() = default;
    Pending(std::future<R> AFuture, std::shared_ptr<detail::TAsyncJob> AJob)
        : FFuture(std::move(AFuture)), FJob(std::move(AJob)) {}

    // Waits for the answer and gives the request's result, or raises its
    // exception (FhirStatusError, EMVHttpError, RequestCancelled, ...). Once.
    R Get() { return FFuture.get(); }
    void Wait() const { FFuture.wait(); }
    // Whether the answer came within ATimeout.
    bool WaitFor(std::chrono::milliseconds ATimeout) const {
        return FFuture.wait_for(ATimeout) == std::future_status::ready;
    }
    bool Ready() const { return WaitFor(std::chrono::milliseconds(0)); }
    // Still queued: never sent; in flight: its transfer is stopped. Get then
    // raises RequestCancelled. A request whose answer came keeps it.
    void Cancel() {
        if (FJob) FJob->Cancel();
    }
    // False for a default-made Pending and after Get.
    bool Valid() const { return FFuture.valid(); }

private:
    std::future<R> FFuture;
    std::shared_ptr<detail::TAsyncJob> FJob;
};

class FhirAsyncClient {
public:
    // AMaxInFlight workers (1 to 64), each with a FhirClient of AOptions on
    // ABaseURL, made here and given to AConfigure (when set) for what the
    // options do not hold (headers, the lower client's settings); one login
    // (AOptions.smart) serves them all.
    FhirAsyncClient(const std::string& ABaseURL, FhirClientOptions AOptions = {}, int AMaxInFlight = 8,
                    const std::function<void(FhirClient&)>& AConfigure = {});
    FhirAsyncClient(const FhirAsyncClient&) = delete;
    FhirAsyncClient& operator=(const FhirAsyncClient&) = delete;
    // Cancels what is queued or in flight and waits for the workers.
    ~FhirAsyncClient();

    const std::string& BaseURL() const;
    int MaxInFlight() const;
    // Requests queued and not yet taken by a worker (a request cancelled in
    // the queue counts until a worker passes it by).
    std::size_t Queued() const;
    // Cancels every request queued or in flight now.
    void CancelAll();

    // ---- typed interactions, as FhirClient's; the resource moves in ----
    template <class T>
    Pending<Written<T>> Create(std::unique_ptr<T> AResource) {
        return Submit([resource = std::move(AResource)](FhirClient& AClient) { return AClient.Create(*resource); });
    }
    template <class T>
    Pending<Written<T>> Update(std::unique_ptr<T> AResource) {
        return Submit([resource = std::move(AResource)](FhirClient& AClient) { return AClient.Update(*resource); });
    }
    template <class T>
    Pending<std::unique_ptr<T>> Read(std::string AId) {
        return Submit([id = std::move(AId)](FhirClient& AClient) { return AClient.Read<T>(id); });
    }
    template <class T>
    Pending<void> Delete(std::string AId) {
        return Submit([id = std::move(AId)](FhirClient& AClient) { AClient.Delete<T>(id); });
    }

    // Any work on a worker's client: AWork(FhirClient&) runs on a worker
    // thread, and what it returns or raises is the Pending's.
    template <class F>
    auto Submit(F AWork) -> Pending<std::invoke_result_t<F&, FhirClient&>> {
        using R = std::invoke_result_t<F&, FhirClient&>;
        auto job = std::make_shared<detail::TAsyncJobOf<R, F>>(std::move(AWork));
        std::future<R> future = job->Future();
        Enqueue(job);
        return Pending<R>(std::move(future), std::move(job));
    }

private:
    void Enqueue(std::shared_ptr<detail::TAsyncJob> AJob);
    // Cancels what is queued or in flight, and what is queued from now on,
    // and joins the workers.
    void Stop();
    // Cancels what is queued or in flight; AStop: and what is queued later.
    void CancelJobs(bool AStop);
    void Work(FhirClient& AClient);

    std::string FBaseURL;
    std::vector<FhirClient> FClients;
    std::vector<std::thread> FWorkers;
    mutable std::mutex FMutex;
    std::condition_variable FReady;
    std::deque<std::shared_ptr<detail::TAsyncJob>> FQueue;
    std::vector<std::shared_ptr<detail::TAsyncJob>> FInFlight;
    bool FStopping = false;
};

}  // namespace mv
