// The loopback listener of a native app's login, on POSIX sockets.
#include "mvFhirLoopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include "mvfhir/mvFhirSmart.h"

namespace mv {

namespace {

constexpr std::size_t kLongestRequestHead = 16 * 1024;

long MsLeft(std::chrono::steady_clock::time_point ADeadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - std::chrono::steady_clock::now());
    return std::max<long>(0, static_cast<long>(left.count()));
}

// Waits for AEvents on ASocket until the deadline; false when it passed.
bool WaitFor(int ASocket, short AEvents, std::chrono::steady_clock::time_point ADeadline) {
    for (;;) {
        pollfd entry{ASocket, AEvents, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long>(MsLeft(ADeadline), 60000)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (MsLeft(ADeadline) == 0) return false;
    }
}

class TConnection {
public:
    explicit TConnection(int ASocket) : FSocket(ASocket) {}
    ~TConnection() {
        if (FSocket >= 0) ::close(FSocket);
    }
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    // The request's head (up to the blank line); "" when it does not come whole in time.
    std::string ReadHead(std::chrono::steady_clock::time_point ADeadline) {
        std::string head;
        char buffer[2048];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < kLongestRequestHead) {
            if (!WaitFor(FSocket, POLLIN, ADeadline)) return {};
            const ssize_t count = ::recv(FSocket, buffer, sizeof buffer, 0);
            if (count <= 0) return {};
            head.append(buffer, static_cast<std::size_t>(count));
        }
        return head;
    }
    void Answer(const std::string& AStatus, const std::string& ABody) {
        const std::string text = "HTTP/1.1 " + AStatus +
                                 "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                                 "Connection: close\r\nContent-Length: " +
                                 std::to_string(ABody.size()) + "\r\n\r\n" + ABody;
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t count = ::send(FSocket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) return;
            sent += static_cast<std::size_t>(count);
        }
    }

private:
    int FSocket;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Decoded(std::string_view AText) {
    std::string text;
    for (std::size_t i = 0; i < AText.size(); ++i) {
        if (AText[i] == '+') {
            text += ' ';
        } else if (AText[i] == '%' && i + 2 < AText.size() && HexDigit(AText[i + 1]) >= 0 && HexDigit(AText[i + 2]) >= 0) {
            text += static_cast<char>(HexDigit(AText[i + 1]) * 16 + HexDigit(AText[i + 2]));
            i += 2;
        } else {
            text += AText[i];
        }
    }
    return text;
}

}  // namespace

std::map<std::string, std::string> QueryParameters(const std::string& AQuery) {
    std::map<std::string, std::string> parameters;
    std::size_t start = 0;
    while (start <= AQuery.size()) {
        std::size_t end = AQuery.find('&', start);
        if (end == std::string::npos) end = AQuery.size();
        const std::string_view part(AQuery.data() + start, end - start);
        if (!part.empty()) {
            const std::size_t equals = part.find('=');
            parameters.emplace(Decoded(part.substr(0, equals)),
                               equals == std::string_view::npos ? std::string() : Decoded(part.substr(equals + 1)));
        }
        start = end + 1;
    }
    return parameters;
}

TLoopbackListener::TLoopbackListener(int APort) {
    if (APort < 0 || APort > 65535) throw SmartAuthError("the redirect port " + std::to_string(APort) + " is no port");
    // Non-blocking, so that a connection that went away between poll and
    // accept cannot hold the wait.
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FSocket < 0) throw SmartAuthError(std::string("no socket for the login's redirect: ") + std::strerror(errno));
    const int reuse = 1;  // a fixed port is free again at once after the last login
    ::setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    socklen_t size = sizeof address;
    if (::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(FSocket, 4) != 0 ||
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        const std::string reason = std::strerror(errno);
        ::close(FSocket);
        throw SmartAuthError("cannot listen on 127.0.0.1:" + std::to_string(APort) + " for the login's redirect: " +
                             reason);
    }
    FPort = ntohs(address.sin_port);
}

TLoopbackListener::~TLoopbackListener() { ::close(FSocket); }

std::string TLoopbackListener::RedirectURI() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/"; }

namespace {

bool SameSecret(const std::string& AGiven, const std::string& AExpected) {
    return AGiven.size() == AExpected.size() && CRYPTO_memcmp(AGiven.data(), AExpected.data(), AGiven.size()) == 0;
}

}  // namespace

std::map<std::string, std::string> TLoopbackListener::WaitForRedirect(const std::string& AState,
                                                                      std::chrono::steady_clock::time_point ADeadline) {
    int otherStates = 0;
    for (;;) {
        if (!WaitFor(FSocket, POLLIN, ADeadline))
            throw SmartAuthError("the browser did not come back to " + RedirectURI() +
                                 " in time: the login was not completed" +
                                 (otherStates ? " (" + std::to_string(otherStates) +
                                                    " answer(s) with another state were refused: forged or stale)"
                                              : std::string()));
        const int socket = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        TConnection connection(socket);
        // A connection gets a few seconds for its head, within the whole wait.
        const std::string head = connection.ReadHead(std::min(ADeadline, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
        const std::string line = head.substr(0, head.find("\r\n"));
        if (!line.starts_with("GET /") || line.size() < 5) {
            connection.Answer("400 Bad Request", "");
            continue;
        }
        const std::size_t targetEnd = line.find(' ', 4);
        const std::string target = line.substr(4, targetEnd == std::string::npos ? std::string::npos : targetEnd - 4);
        const std::size_t question = target.find('?');
        if (target.substr(0, question) != "/" || question == std::string::npos) {
            connection.Answer("404 Not Found", "");
            continue;
        }
        auto parameters = QueryParameters(target.substr(question + 1));
        if (!SameSecret(parameters["state"], AState)) {
            ++otherStates;
            connection.Answer("400 Bad Request", "<!DOCTYPE html><p>This is not the answer to this login.</p>");
            continue;
        }
        const bool refused = parameters.count("error") > 0;
        connection.Answer("200 OK", std::string("<!DOCTYPE html><html><head><title>Login</title></head><body><p>") +
                                        (refused ? "The login did not succeed." : "You are logged in.") +
                                        " You may close this window and go back to the program.</p></body></html>");
        return parameters;
    }
}

}  // namespace mv
