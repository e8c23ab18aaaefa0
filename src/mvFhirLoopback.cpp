// The loopback listener of a native app's login, on POSIX sockets.
#include "mvFhirLoopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "mvfhir/mvFhirSmart.h"

namespace mv {

namespace {

constexpr std::size_t kLongestRequestHead = 16 * 1024;
// A browser sends its request head at once; a connection that sends none
// in this time is closed (a speculative connection, or one held open to
// stall the login), without delaying the others.
constexpr std::chrono::seconds kHeadTime{2};
// Connections served at once; past it the one waiting longest is dropped.
constexpr std::size_t kMostConnections = 64;

// Never negative, because poll takes a negative timeout as "wait forever". The cast truncates, so
// 1.9 ms left counts as 1.
long MsLeft(std::chrono::steady_clock::time_point ADeadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - std::chrono::steady_clock::now());
    return std::max<long>(0, static_cast<long>(left.count()));
}

// Waits for AEvents on ASocket until the deadline; false when it passed.
bool WaitFor(int ASocket, short AEvents, std::chrono::steady_clock::time_point ADeadline) {
    for (;;) {
        pollfd entry{ASocket, AEvents, 0};
        // The cap of 60000 ms keeps the value within an int; for a longer wait the loop simply
        // polls again.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long>(MsLeft(ADeadline), 60000)));
        // Also true when poll reports an error or hang-up on the socket; the caller's next send
        // then meets it.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (MsLeft(ADeadline) == 0) return false;
    }
}

// OPENSSL_cleanse is not optimised away as a plain memset before destruction may be. It covers the
// current size only, so a string must not have been reallocated or shortened while it held a
// secret.
void Wipe(std::string& AText) { OPENSSL_cleanse(AText.data(), AText.size()); }

}  // namespace

// One browser connection: its request head read as it comes, wiped when
// the connection ends (it holds the authorization code).
class TConnection {
public:
    // Only Partial keeps a connection open; the wait loop erases it on each of the other three.
    enum class THead { Partial, Complete, TooLong, Gone };

    // Takes ownership of ASocket, which must be non-blocking: Read and Drain loop until recv has
    // nothing more to give.
    TConnection(int ASocket, std::chrono::steady_clock::time_point ADeadline) : FSocket(ASocket), FDeadline(ADeadline) {
        // Room for the longest head and one read past it: no reallocation
        // leaves a copy behind.
        FHead.reserve(kLongestRequestHead + kReadSize);
    }
    ~TConnection() {
        Wipe(FHead);
        if (FSocket >= 0) ::close(FSocket);
    }
    // A copy would close the same descriptor twice and duplicate the head.
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    int Socket() const { return FSocket; }
    std::chrono::steady_clock::time_point Deadline() const { return FDeadline; }
    const std::string& Head() const { return FHead; }

    // Reads what has arrived (the socket does not block).
    THead Read() {
        char buffer[kReadSize];
        for (;;) {
            const ssize_t count = ::recv(FSocket, buffer, sizeof buffer, 0);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Zero means the peer closed its side before the head was complete, so there is
            // nothing to answer.
            if (count <= 0) {
                OPENSSL_cleanse(buffer, sizeof buffer);
                return THead::Gone;
            }
            FHead.append(buffer, static_cast<std::size_t>(count));
            OPENSSL_cleanse(buffer, static_cast<std::size_t>(count));
            // Checked after each piece, which keeps FHead within its reserve: a Partial head has
            // at most 16383 bytes, and one more read of 2048 makes 18431 of the 18432 reserved. It
            // also lets a browser that closes its sending side right after the head still get its
            // answer.
            if (const THead state = State(); state != THead::Partial) return state;
        }
        return State();
    }
    void Answer(const std::string& AStatus, const std::string& ABody) {
        const std::string text = "HTTP/1.1 " + AStatus +
                                 "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                                 "Connection: close\r\nContent-Length: " +
                                 std::to_string(ABody.size()) + "\r\n\r\n" + ABody;
        // One limit for the whole answer, not for each send, and looked at only when the socket
        // would block. The wait loop stands still meanwhile, hence the short time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        std::size_t sent = 0;
        while (sent < text.size()) {
            // MSG_NOSIGNAL turns a connection closed by the browser into an error return instead
            // of a SIGPIPE that could end the program.
            const ssize_t count = ::send(FSocket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (!WaitFor(FSocket, POLLOUT, deadline)) return;
                continue;
            }
            if (count <= 0) return;
            // send may take only part of the text; the next round goes on from here.
            sent += static_cast<std::size_t>(count);
        }
    }

    // Reads and drops what has arrived past the head (so that closing does
    // not reset the connection before the browser has read the answer).
    void Drain() {
        ::shutdown(FSocket, SHUT_WR);
        char buffer[kReadSize];
        // Bounded, so a peer that keeps sending cannot hold the loop: it stops once 65536 bytes
        // are dropped, or sooner when nothing is waiting.
        for (std::size_t dropped = 0; dropped < 4 * kLongestRequestHead;) {
            const ssize_t count = ::recv(FSocket, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            dropped += static_cast<std::size_t>(count);
        }
        OPENSSL_cleanse(buffer, sizeof buffer);
    }

private:
    static constexpr std::size_t kReadSize = 2048;

    // The head ends at the first blank line, within kLongestRequestHead bytes.
    THead State() const {
        const std::size_t end = FHead.find("\r\n\r\n");
        // The blank line counts towards the limit: found at 16380 it ends at byte 16384 and the
        // head is Complete, at 16381 it is TooLong. This check is needed because the last read may
        // run past the limit.
        if (end != std::string::npos) return end + 4 <= kLongestRequestHead ? THead::Complete : THead::TooLong;
        return FHead.size() >= kLongestRequestHead ? THead::TooLong : THead::Partial;
    }

    int FSocket;
    std::chrono::steady_clock::time_point FDeadline;
    std::string FHead;
};

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The result is never longer than AText, since an escape turns three characters into one, so the
// reserve suffices.
std::string Decoded(std::string_view AText) {
    std::string text;
    text.reserve(AText.size());  // never reallocated: no copy of a secret left behind
    for (std::size_t i = 0; i < AText.size(); ++i) {
        if (AText[i] == '+') {
            text += ' ';
        } else if (AText[i] == '%' && i + 2 < AText.size() && HexDigit(AText[i + 1]) >= 0 && HexDigit(AText[i + 2]) >= 0) {
            // "%2B" gives 2 * 16 + 11 = 43, a '+'. It is added as it is and not looked at again,
            // so it does not become a space.
            text += static_cast<char>(HexDigit(AText[i + 1]) * 16 + HexDigit(AText[i + 2]));
            i += 2;
        } else {
            // A '%' without two hex digits after it is kept literally, as in "100%" or "%zz".
            text += AText[i];
        }
    }
    return text;
}

}  // namespace

std::map<std::string, std::string> QueryParameters(const std::string& AQuery) {
    std::map<std::string, std::string> parameters;
    std::size_t start = 0;
    // With "a=1&b" start goes 0, 4, 6 and the loop ends as 6 is past the size 5. Stepping past the
    // size is what ends it; an empty query or a trailing '&' gives one empty part, which is
    // skipped.
    while (start <= AQuery.size()) {
        std::size_t end = AQuery.find('&', start);
        if (end == std::string::npos) end = AQuery.size();
        const std::string_view part(AQuery.data() + start, end - start);
        if (!part.empty()) {
            const std::size_t equals = part.find('=');
            // Split first and decoded after, so an escaped '&' or '=' stays inside its name or
            // value. emplace leaves an existing name alone, which makes the first of a repeated
            // name win.
            parameters.emplace(Decoded(part.substr(0, equals)),
                               equals == std::string_view::npos ? std::string() : Decoded(part.substr(equals + 1)));
        }
        start = end + 1;
    }
    return parameters;
}

TLoopbackListener::TLoopbackListener(int APort) {
    // Checked before the cast to 16 bits below, where 65536 would turn into 0 and silently mean a
    // free port.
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
    // getsockname comes last: after bind it writes the port really taken into address, which is
    // how a free port (APort 0) becomes known.
    if (::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(FSocket, static_cast<int>(kMostConnections)) != 0 ||
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // Read before close, which may change errno. The socket is closed by hand because a
        // constructor that throws does not run the destructor.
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

// CRYPTO_memcmp needs equal lengths, so the sizes are compared first; its time does not depend on
// where the contents differ.
bool SameSecret(const std::string& AGiven, const std::string& AExpected) {
    return AGiven.size() == AExpected.size() && CRYPTO_memcmp(AGiven.data(), AExpected.data(), AGiven.size()) == 0;
}

}  // namespace

std::map<std::string, std::string> TLoopbackListener::WaitForRedirect(const std::string& AState,
                                                                      std::chrono::steady_clock::time_point ADeadline) {
    int otherStates = 0;
    // Local to the wait, so returning or throwing closes and wipes every connection still open.
    std::vector<std::unique_ptr<TConnection>> connections;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // Checked at the top of each round, so a steady stream of other requests cannot extend the
        // wait.
        if (now >= ADeadline)
            throw SmartAuthError("the browser did not come back to " + RedirectURI() +
                                 " in time: the login was not completed" +
                                 (otherStates ? " (" + std::to_string(otherStates) +
                                                    " answer(s) with another state were refused: forged or stale)"
                                              : std::string()));
        // A connection whose head has not come in its time is closed.
        std::erase_if(connections, [&](const std::unique_ptr<TConnection>& AConnection) {
            if (now < AConnection->Deadline()) return false;
            AConnection->Answer("408 Request Timeout", "");
            return true;
        });
        // The earliest of all deadlines, so that poll returns in time to close a stalled
        // connection.
        auto wake = ADeadline;
        std::vector<pollfd> watched{{FSocket, POLLIN, 0}};
        for (const auto& connection : connections) {
            watched.push_back({connection->Socket(), POLLIN, 0});
            wake = std::min(wake, connection->Deadline());
        }
        // MsLeft rounds down; the added millisecond makes poll wake after the deadline rather than
        // just before it, which would spin with zero timeouts.
        const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::min<long>(MsLeft(wake) + 1, 60000)));
        if (ready < 0 && errno != EINTR)
            throw SmartAuthError(std::string("the login's redirect listener failed: ") + std::strerror(errno));
        // Timed out or interrupted by a signal: back to the top, where the deadlines are handled.
        if (ready <= 0) continue;
        // Each connection with something to read, then the new ones.
        for (std::size_t i = watched.size(); i-- > 1;) {
            if (!watched[i].revents) continue;
            auto& connection = connections[i - 1];
            const TConnection::THead state = connection->Read();
            if (state == TConnection::THead::Partial) continue;
            std::optional<std::map<std::string, std::string>> answer;
            if (state == TConnection::THead::TooLong) {
                connection->Answer("431 Request Header Fields Too Large", "");
                connection->Drain();
            } else if (state == TConnection::THead::Complete) {
                answer = Serve(*connection, AState, otherStates);
            }
            // Erased after the answer is sent, since this closes the socket. A Gone connection
            // comes here without an answer.
            connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i - 1));
            if (answer) return std::move(*answer);
        }
        if (watched[0].revents) {
            // Takes all pending connections until accept4 fails, normally because none is left.
            for (;;) {
                const int socket = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (socket < 0) break;
                if (connections.size() >= kMostConnections) {
                    // The one waiting longest makes room.
                    auto oldest = std::min_element(connections.begin(), connections.end(), [](const auto& a, const auto& b) {
                        return a->Deadline() < b->Deadline();
                    });
                    connections.erase(oldest);
                }
                connections.push_back(std::make_unique<TConnection>(
                    socket, std::min(ADeadline, std::chrono::steady_clock::now() + kHeadTime)));
            }
        }
    }
}

// Expects a Complete head. Sends exactly one answer on each path and returns a value only for the
// request whose state matches.
std::optional<std::map<std::string, std::string>> TLoopbackListener::Serve(TConnection& AConnection,
                                                                           const std::string& AState, int& AOtherStates) {
    // Every piece of the head may hold the code: wiped on every path.
    struct TWiped {
        std::string Text;
        ~TWiped() { Wipe(Text); }
    } line, target, query;
    const std::string& head = AConnection.Head();
    line.Text.assign(head, 0, head.find("\r\n"));
    if (!line.Text.starts_with("GET /") || line.Text.size() < 5) {
        AConnection.Answer("400 Bad Request", "");
        return std::nullopt;
    }
    const std::size_t targetEnd = line.Text.find(' ', 4);
    // The target starts at offset 4, after "GET ". In "GET /?code=x&state=y HTTP/1.1" the next
    // space is at 20, giving the 16 characters "/?code=x&state=y".
    target.Text.assign(line.Text, 4, targetEnd == std::string::npos ? std::string::npos : targetEnd - 4);
    const std::size_t question = target.Text.find('?');
    // A '?' at index 1 means the path is exactly "/". "/favicon.ico" has none, and "/a?b=c" has it
    // at 2.
    if (question == std::string::npos || question != 1) {
        AConnection.Answer("404 Not Found", "");
        return std::nullopt;
    }
    query.Text.assign(target.Text, question + 1);
    TWipedParameters parameters{QueryParameters(query.Text)};
    // The [] adds an empty value when the request names no state, so a missing state takes the
    // same comparison as a wrong one.
    if (!SameSecret(parameters.Map["state"], AState)) {
        ++AOtherStates;
        AConnection.Answer("400 Bad Request", "<!DOCTYPE html><p>This is not the answer to this login.</p>");
        return std::nullopt;
    }
    // Looked at only after the state matched. A refused login is returned like a successful one,
    // so the caller must check for "error" itself.
    const bool refused = parameters.Map.count("error") > 0;
    AConnection.Answer("200 OK", std::string("<!DOCTYPE html><html><head><title>Login</title></head><body><p>") +
                                     (refused ? "The login did not succeed." : "You are logged in.") +
                                     " You may close this window and go back to the program.</p></body></html>");
    // Moving hands over the map's entries without copying their strings; wiping them is then up to
    // the caller.
    return std::move(parameters.Map);
}

TWipedParameters::~TWipedParameters() {
    // Each entry taken out of the map, where its name may be written to.
    while (!Map.empty()) {
        // Keys inside a map are const; the extracted node gives write access and frees the entry
        // at the end of the round, after both wipes.
        auto entry = Map.extract(Map.begin());
        Wipe(entry.key());
        Wipe(entry.mapped());
    }
}

}  // namespace mv
