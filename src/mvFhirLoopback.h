// The loopback listener of a native app's login (RFC 8252, section 7.3):
// 127.0.0.1 on a given or free port, waiting a bounded time for the one
// request the browser makes when the authorization server sends it back.
//
// Thread safety: used by one thread (the login's).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace mv {

class TConnection;

// A query's parameters, names and values wiped when it goes (they hold the
// authorization code).
struct TWipedParameters {
    std::map<std::string, std::string> Map;
    ~TWipedParameters();
};

class TLoopbackListener {
public:
    // Listens on 127.0.0.1:APort (0: a free port); SmartAuthError when it cannot.
    explicit TLoopbackListener(int APort);
    TLoopbackListener(const TLoopbackListener&) = delete;
    TLoopbackListener& operator=(const TLoopbackListener&) = delete;
    ~TLoopbackListener();

    int Port() const { return FPort; }
    // "http://127.0.0.1:PORT/"
    std::string RedirectURI() const;
    // Waits until ADeadline for a GET of "/" whose "state" parameter is
    // AState (compared in constant time) and returns its query's parameters
    // (decoded), answering the browser with a page that tells the user to go
    // back to the program. Connections are served at once (up to 64), each
    // given 2 s for its request head (then 408); a head past 16 KiB is
    // refused with 431. Other requests (a favicon, an answer with another
    // state, which another program may send) are answered 404 or 400 and
    // the wait goes on. SmartAuthError when the time runs out (naming how
    // many answers of another state were refused). Every buffer that held
    // the request is wiped; the caller wipes what it returns.
    std::map<std::string, std::string> WaitForRedirect(const std::string& AState,
                                                       std::chrono::steady_clock::time_point ADeadline);

private:
    // Answers a complete request head; its parameters when it is the login's answer.
    static std::optional<std::map<std::string, std::string>> Serve(TConnection& AConnection, const std::string& AState,
                                                                   int& AOtherStates);

    int FSocket = -1;
    int FPort = 0;
};

// A query's parameters, percent-decoded ('+' is a space); the first of a
// repeated name.
std::map<std::string, std::string> QueryParameters(const std::string& AQuery);

}  // namespace mv
