// A tiny local HTTP server inside the tests, for answers a real FHIR server
// rarely gives. It records every request and answers with canned responses:
// the queued ones first, in order, then the standing one.
//
// Thread safety: the server answers on its own thread; every member function
// may be called from the test's thread at any time (one mutex guards the
// recorded requests and the canned answers).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fhir_server.h"
#include "mvfhir/mvFHIRClient.h"

namespace mvtest {

struct Recorded {
    std::string method;
    std::string target;
    std::string contentType;
    std::string accept;
    std::string body;
    std::string apiKey;  // the X-Api-Key header
    httplib::Headers headers;
    std::chrono::steady_clock::time_point at;

    // A header's value, "" when it was not sent.
    std::string Header(const std::string& AName) const {
        auto found = headers.find(AName);
        return found == headers.end() ? std::string() : found->second;
    }
};

struct Canned {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string mediaType = "application/fhir+json";
    std::chrono::milliseconds delay{0};  // how long the server takes to answer
};

class StubServer {
public:
    StubServer() {
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock<std::mutex> lock(mutex_);
            std::string target = request.path;
            if (!request.params.empty()) {
                target += "?";
                bool first = true;
                for (const auto& [name, value] : request.params) {
                    target += (first ? "" : "&") + name + "=" + value;
                    first = false;
                }
            }
            recorded_.push_back({request.method, target, request.get_header_value("Content-Type"),
                                 request.get_header_value("Accept"), request.body,
                                 request.get_header_value("X-Api-Key"), request.headers,
                                 std::chrono::steady_clock::now()});
            Canned answer = standing_;
            if (!queued_.empty()) {
                answer = std::move(queued_.front());
                queued_.pop_front();
            }
            lock.unlock();
            std::this_thread::sleep_for(answer.delay);
            response.status = answer.status;
            for (const auto& [name, value] : answer.headers) response.set_header(name, value);
            if (!answer.body.empty()) response.set_content(answer.body, answer.mediaType);
        };
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        server_.Put(".*", handler);
        server_.Patch(".*", handler);
        server_.Delete(".*", handler);
        server_.set_tcp_nodelay(true);  // no 40 ms wait between an answer's parts
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StubServer() {
        server_.stop();
        thread_.join();
    }
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;

    // The standing answer, given once the queue is empty.
    void Answer(int status, std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "",
                std::string mediaType = "application/fhir+json") {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_.clear();
        standing_ = {status, std::move(headers), std::move(body), std::move(mediaType), {}};
    }
    // Answers given once each, in order, before the standing one.
    void Queue(Canned answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_.push_back(std::move(answer));
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return recorded_.size();
    }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/fhir/"; }
    Recorded Last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return recorded_.back();
    }
    std::vector<Recorded> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return recorded_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    Canned standing_;
    std::deque<Canned> queued_;
    std::vector<Recorded> recorded_;
};

// A client on a stub server, the STU3 definitions loaded once.
class StubClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LoadSTU3Definitions(); }
    void SetUp() override {
        client.set_URL(stub.Base());
        client.set_IndyHttp(&http);
    }
    StubServer stub;
    mv::TMVHttp http;
    mv::TmvFHIRClient client;
};

}  // namespace mvtest
