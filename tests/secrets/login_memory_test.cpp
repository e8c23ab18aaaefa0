// What a login leaves in freed memory. This program replaces the global
// operator new and delete: while a login runs on the watched thread, every
// block it frees is copied aside, and afterwards no copy may hold a piece
// (16 bytes or more) of the authorization code or the PKCE verifier. The
// stub server and the browser run on other threads, which are not watched.
// (libcurl's and OpenSSL's own blocks are freed with free(), which this does
// not see: docs/security.md says what they may keep.)
// The replacement operator new below hands out malloc's blocks, which its
// operator delete gives back to free: a matched pair the compiler cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <new>

#include "mvfhir/mvFhirSmartLaunch.h"
#include "stub_server.h"

namespace {

thread_local bool gWatching = false;
std::vector<std::string>* gFreed = nullptr;

void Keep(void* APointer, std::size_t ASize) {
    if (!APointer || !gWatching || !gFreed) return;
    gWatching = false;  // the copy's own blocks are not watched
    gFreed->emplace_back(static_cast<const char*>(APointer), ASize);
    gWatching = true;
}

}  // namespace

// Each block is zeroed when handed out and carries its size before it, so
// what a freed block holds was written by its owner, never left there by
// an earlier owner of the memory (libcurl's own blocks among them).
constexpr std::size_t kHeader = 16;

void* operator new(std::size_t ASize) {
    auto* block = static_cast<unsigned char*>(std::calloc(1, ASize + kHeader));
    if (!block) throw std::bad_alloc();
    std::memcpy(block, &ASize, sizeof ASize);
    return block + kHeader;
}
void* operator new[](std::size_t ASize) { return operator new(ASize); }
void operator delete(void* APointer) noexcept {
    if (!APointer) return;
    auto* block = static_cast<unsigned char*>(APointer) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    Keep(APointer, size);
    std::free(block);
}
void operator delete[](void* APointer) noexcept { operator delete(APointer); }
void operator delete(void* APointer, std::size_t) noexcept { operator delete(APointer); }
void operator delete[](void* APointer, std::size_t) noexcept { operator delete(APointer); }

namespace {

using namespace std::chrono_literals;

std::string Param(const std::string& AText, const std::string& AName) {
    for (const char* lead : {"?", "&", ""}) {
        const std::string key = lead + AName + "=";
        const std::size_t at = AText.find(key);
        if (at == std::string::npos || (*lead == '\0' && at != 0)) continue;
        const std::size_t start = at + key.size();
        std::string value = AText.substr(start, AText.find('&', start) - start);
        std::string decoded;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '%' && i + 2 < value.size()) {
                decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += value[i];
            }
        }
        return decoded;
    }
    return {};
}

std::string Redirect(const std::string& ARedirectURI, const std::string& AQuery) {
    const std::string port = ARedirectURI.substr(ARedirectURI.rfind(':') + 1);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "no connection";
    }
    const std::string request = "GET /?" + AQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// Where a freed block holds 16 bytes or more of ASecret; "" when none does.
std::string PieceIn(const std::vector<std::string>& ABlocks, const std::string& ASecret, const char* AName) {
    constexpr std::size_t kPiece = 16;
    for (std::size_t b = 0; b < ABlocks.size(); ++b)
        for (std::size_t from = 0; from + kPiece <= ASecret.size(); ++from)
            if (ABlocks[b].find(std::string_view(ASecret).substr(from, kPiece)) != std::string::npos)
                return std::string(AName) + ": freed block " + std::to_string(b) + " of " +
                       std::to_string(ABlocks.size()) + " (" + std::to_string(ABlocks[b].size()) + " bytes): " +
                       mv::PrintablePeerText(ABlocks[b]);
    return {};
}

TEST(SecretsInFreedMemory, ALoginWipesTheCodeAndTheVerifier) {
    mvtest::StubServer stub;
    const std::string origin = mv::TMVHttp::Origin(stub.Base());
    stub.Queue({200, {},
                R"({"authorization_endpoint":")" + origin + R"(/authorize","token_endpoint":")" + stub.Base() +
                    R"(token","code_challenge_methods_supported":["S256"]})",
                "application/json"});
    stub.Queue({200, {}, R"({"access_token":"tok-1","token_type":"bearer","patient":"p1"})", "application/json"});
    // Long enough that every copy of it is on the heap.
    const std::string code = "code-" + mv::RandomToken(30);
    std::future<std::string> browser;
    mv::SmartLaunchOptions options{.clientId = "app", .scope = "launch/patient", .timeout = 10s};
    options.openURL = [&](const std::string& AURL) {
        // The code is put together on the browser's thread, not the login's.
        browser = std::async(std::launch::async, [&code, AURL] {
            return Redirect(Param(AURL, "redirect_uri"), "code=" + code + "&state=" + Param(AURL, "state"));
        });
    };
    mv::SmartAppLaunch launch(stub.Base(), options);
    std::vector<std::string> freed;
    freed.reserve(100000);
    gFreed = &freed;
    gWatching = true;
    try {
        launch.Login();
    } catch (...) {
        gWatching = false;
        gFreed = nullptr;
        throw;
    }
    gWatching = false;
    gFreed = nullptr;
    EXPECT_NE(browser.get().find("200 OK"), std::string::npos);
    ASSERT_EQ(launch.Patient(), "p1");
    const std::string form = stub.Last().body;
    const std::string verifier = Param(form, "code_verifier");
    ASSERT_EQ(Param(form, "code"), code);
    ASSERT_EQ(verifier.size(), 64u);
    EXPECT_GT(freed.size(), 10u);  // the watch saw the login's blocks
    EXPECT_EQ(PieceIn(freed, code, "the code"), "");
    EXPECT_EQ(PieceIn(freed, verifier, "the verifier"), "");
}

}  // namespace
