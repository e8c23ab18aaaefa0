// TMVTokenSource: where a client gets the OAuth access token it sends as
// "Authorization: Bearer ..." to its server's origin, and a fresh one after
// the server answered 401. SmartBackendAuth and SmartAppLaunch
// (mvFhirSmart.h, mvFhirSmartLaunch.h) are token sources; a program may
// write its own. Beside it, the one rule for where a token may go, and how
// text a peer sent is shown.
//
// Thread safety: one source may serve several clients and threads at once
// (a FhirClient, its bulk export's downloads); implementations must allow
// concurrent calls. The functions below keep no state and may be called
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mvfhir/mvUtils.h"

namespace mv {

class TMVTokenSource {
public:
    virtual ~TMVTokenSource() = default;
    // A token to send now: the kept one, renewed first when it is about to
    // expire. Raises (EMVError) when none can be had.
    virtual std::string AccessToken() = 0;
    // The server answered 401 to ARefused: a fresh token to try once more,
    // or "" when there is none to give (the 401 then stands). A token
    // renewed meanwhile by another caller is returned as it is.
    virtual std::string RenewAccessToken(const std::string& ARefused) = 0;
};

// A token that would have gone over plain http to an address that is not
// loopback: refused before anything is sent.
class EMVInsecureTokenURL : public EMVError {
public:
    using EMVError::EMVError;
};

// The one rule for where a bearer token (and the requests that obtain one)
// may go: an https URL with a host, or plain http to a loopback host
// (127.0.0.0/8 in dotted decimal, [::1], localhost). The FHIR client, bulk
// export (kick-off, status, files) and the SMART logins (the FHIR base,
// discovered and given endpoints) all ask it before a token is sent.
bool IsTokenSafeURL(const std::string& AURL);
// Whether a host, as a parsed URL gives it in lower case ("127.0.0.2",
// "[::1]", "localhost"), is loopback.
bool IsLoopbackHost(const std::string& AHost);
// Why AURL may not carry a token, naming AWhat ("FHIR server") and the URL
// with its user information masked.
std::string TokenUnsafeReason(const std::string& AURL, const std::string& AWhat);
// Raises EMVInsecureTokenURL with that reason unless IsTokenSafeURL(AURL).
void CheckTokenSafeURL(const std::string& AURL, const std::string& AWhat);

// Text a peer sent (a server's error_description, a granted scope, a launch
// context) as it may be shown: control characters (C0, DEL, C1), line and
// paragraph separators, bidirectional and zero-width controls, the byte
// order mark and bytes that are not UTF-8 are escaped (\n, \x1b, \u202e),
// so the text stays on its line and cannot forge another; every run of 16
// or more bytes that is also part of one of ASecrets is shown as ***.
std::string PrintablePeerText(std::string_view AText, const std::vector<std::string>& ASecrets = {});

}  // namespace mv
