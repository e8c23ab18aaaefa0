// Where a bearer token may go: the one rule the client, bulk export and the
// SMART logins share.
#include "mvfhir/mvFhirTokenSource.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "mvTextScan.h"
#include "mvfhir/mvHttp.h"

namespace mv {

namespace {

struct TUrlFree {
    void operator()(CURLU* AURL) const { curl_url_cleanup(AURL); }
};

// A part of a parsed URL, lower-cased; "" when it has none.
std::string LowerPart(CURLU* AURL, CURLUPart APart) {
    char* text = nullptr;
    if (curl_url_get(AURL, APart, &text, 0) != CURLUE_OK || !text) return {};
    std::string part(text);
    curl_free(text);
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return part;
}

}  // namespace

bool IsLoopbackHost(const std::string& AHost) {
    if (AHost == "localhost") return true;
    if (AHost == "[::1]") return true;
    // 127.0.0.0/8 written out as four decimal parts (inet_pton takes no other form).
    in_addr address{};
    if (::inet_pton(AF_INET, AHost.c_str(), &address) == 1) return (ntohl(address.s_addr) >> 24) == 127;
    return false;
}

bool IsTokenSafeURL(const std::string& AURL) {
    std::unique_ptr<CURLU, TUrlFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, AURL.c_str(), 0) != CURLUE_OK) return false;
    const std::string scheme = LowerPart(url.get(), CURLUPART_SCHEME);
    const std::string host = LowerPart(url.get(), CURLUPART_HOST);
    if (host.empty()) return false;
    if (scheme == "https") return true;
    return scheme == "http" && IsLoopbackHost(host);
}

std::string TokenUnsafeReason(const std::string& AURL, const std::string& AWhat) {
    return "the " + AWhat + " " + TMVHttp::MaskedURL(AURL) +
           " is not an https URL, and a token goes over plain http to a loopback address only (127.0.0.0/8, ::1, "
           "localhost)";
}

void CheckTokenSafeURL(const std::string& AURL, const std::string& AWhat) {
    if (!IsTokenSafeURL(AURL)) throw EMVInsecureTokenURL(TokenUnsafeReason(AURL, AWhat));
}

namespace {

// The length of a well-formed UTF-8 sequence at AText[AAt] and its code
// point; 0 when the bytes there are not one.
std::size_t Utf8Sequence(std::string_view AText, std::size_t AAt, char32_t& ACode) {
    const std::size_t length = detail::UTF8SequenceLength(AText, AAt);
    if (length == 0) return 0;
    const auto first = static_cast<unsigned char>(AText[AAt]);
    char32_t code = length == 1 ? first : first & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) code = code << 6 | (static_cast<unsigned char>(AText[AAt + i]) & 0x3F);
    ACode = code;
    return length;
}

// Characters that move the cursor, end a line, turn text around or do not
// show: C0 and C1 controls, DEL, line and paragraph separators, the
// bidirectional controls, zero-width characters and the byte order mark.
bool ShowsEscaped(char32_t ACode) {
    return ACode < 0x20 || (ACode >= 0x7F && ACode <= 0x9F) || ACode == 0x2028 || ACode == 0x2029 ||
           (ACode >= 0x200B && ACode <= 0x200F) || (ACode >= 0x202A && ACode <= 0x202E) ||
           (ACode >= 0x2060 && ACode <= 0x2069) || ACode == 0xFEFF;
}

void AppendHex(std::string& AText, unsigned AValue, int ADigits) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int shift = (ADigits - 1) * 4; shift >= 0; shift -= 4) AText += kHex[(AValue >> shift) & 0xF];
}

}  // namespace

std::string PrintablePeerText(std::string_view AText, const std::vector<std::string>& ASecrets) {
    constexpr std::size_t kPiece = 16;
    // Which bytes belong to a run of kPiece or more bytes found in a secret.
    std::vector<bool> masked(AText.size(), false);
    for (const std::string& secret : ASecrets) {
        if (secret.size() < kPiece) continue;
        for (std::size_t at = 0; at + kPiece <= AText.size(); ++at)
            for (std::size_t from = 0; from + kPiece <= secret.size(); ++from)
                if (AText.compare(at, kPiece, secret, from, kPiece) == 0) {
                    std::fill(masked.begin() + static_cast<std::ptrdiff_t>(at),
                              masked.begin() + static_cast<std::ptrdiff_t>(at + kPiece), true);
                    break;
                }
    }
    std::string shown;
    shown.reserve(AText.size());
    for (std::size_t at = 0; at < AText.size();) {
        if (masked[at]) {
            shown += "***";
            while (at < AText.size() && masked[at]) ++at;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = Utf8Sequence(AText, at, code);
        if (length == 0) {
            shown += "\\x";
            AppendHex(shown, static_cast<unsigned char>(AText[at]), 2);
            ++at;
            continue;
        }
        if (!ShowsEscaped(code)) {
            shown.append(AText.substr(at, length));
        } else if (code == '\n') {
            shown += "\\n";
        } else if (code == '\r') {
            shown += "\\r";
        } else if (code == '\t') {
            shown += "\\t";
        } else if (code < 0x100) {
            shown += "\\x";
            AppendHex(shown, static_cast<unsigned>(code), 2);
        } else {
            shown += "\\u";
            AppendHex(shown, static_cast<unsigned>(code), 4);
        }
        at += length;
    }
    return shown;
}

}  // namespace mv
