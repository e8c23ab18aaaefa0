// A loopback HTTP/1.1 server on plain sockets that can do what a library
// server will not: read a request whole, keep it, and close the connection
// without answering (a server that stored a POST and then died). Each
// request takes the next step of a script, then the standing step;
// connections are kept alive between answers.
//
// Thread safety: each connection is served on a thread of its own; every
// member function may be called from the test's thread at any time (one
// mutex guards the recorded requests and the script).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mvtest {

class DropServer {
public:
    struct Step {
        bool drop = false;  // read the request, keep it, close without a byte
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers{};
        std::string body{};
        bool cut = false;  // the status line and headers, then a close before the whole body
    };
    struct Request {
        std::string method;
        std::string target;
        std::string body;
    };

    DropServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0)
            std::abort();
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~DropServer() {
        stop_ = true;
        acceptor_.join();
        for (std::thread& connection : connections_) connection.join();
        ::close(listener_);
    }
    DropServer(const DropServer&) = delete;
    DropServer& operator=(const DropServer&) = delete;

    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/fhir/"; }
    // The step of every request once the script is used up.
    void Standing(Step AStep) {
        std::lock_guard<std::mutex> lock(mutex_);
        standing_ = std::move(AStep);
    }
    void Then(Step AStep) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.push_back(std::move(AStep));
    }
    std::vector<Request> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::size_t CountOf(const std::string& AMethod) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t count = 0;
        for (const Request& request : requests_) count += request.method == AMethod ? 1 : 0;
        return count;
    }
    // Connections accepted so far.
    int Connections() const { return accepted_; }

private:
    // Waits up to 50 ms for AFd to be readable; false when it is not (yet).
    static bool Readable(int AFd) {
        pollfd poll{AFd, POLLIN, 0};
        return ::poll(&poll, 1, 50) > 0;
    }
    void Accept() {
        while (!stop_) {
            if (!Readable(listener_)) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            ++accepted_;
            connections_.emplace_back([this, fd] { Serve(fd); });
        }
    }
    // Reads one request (head and Content-Length body); false when the
    // client closed or the server stops.
    bool ReadRequest(int AFd, std::string& ABuffer, Request& ARequest) {
        std::size_t headEnd;
        while ((headEnd = ABuffer.find("\r\n\r\n")) == std::string::npos)
            if (!Fill(AFd, ABuffer)) return false;
        const std::string head = ABuffer.substr(0, headEnd);
        const std::size_t space = head.find(' ');
        ARequest.method = head.substr(0, space);
        ARequest.target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
        std::size_t length = 0;
        for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
            at += 2;
            if (strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0)
                length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
        }
        while (ABuffer.size() < headEnd + 4 + length)
            if (!Fill(AFd, ABuffer)) return false;
        ARequest.body = ABuffer.substr(headEnd + 4, length);
        ABuffer.erase(0, headEnd + 4 + length);
        return true;
    }
    bool Fill(int AFd, std::string& ABuffer) {
        while (!stop_) {
            if (!Readable(AFd)) continue;
            char chunk[4096];
            const ssize_t got = ::recv(AFd, chunk, sizeof chunk, 0);
            if (got <= 0) return false;
            ABuffer.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
        return false;
    }
    void Serve(int AFd) {
        std::string buffer;
        Request request;
        while (ReadRequest(AFd, buffer, request)) {
            Step step;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
                step = standing_;
                if (!script_.empty()) {
                    step = std::move(script_.front());
                    script_.pop_front();
                }
            }
            if (step.drop) break;
            std::string answer = "HTTP/1.1 " + std::to_string(step.status) + " Answer\r\nContent-Length: " +
                                 std::to_string(step.body.size() + (step.cut ? 100 : 0)) + "\r\n";
            if (!step.body.empty()) answer += "Content-Type: application/fhir+json\r\n";
            for (const auto& [name, value] : step.headers) answer += name + ": " + value + "\r\n";
            answer += "\r\n" + step.body;
            if (::send(AFd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) break;
            if (step.cut) break;
        }
        ::close(AFd);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // the acceptor's only
    std::mutex mutex_;
    Step standing_;
    std::deque<Step> script_;
    std::vector<Request> requests_;
};

}  // namespace mvtest
