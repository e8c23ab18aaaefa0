// TMVTokenSource: where a client gets the OAuth access token it sends as
// "Authorization: Bearer ..." to its server's origin, and a fresh one after
// the server answered 401. SmartBackendAuth and SmartAppLaunch
// (mvFhirSmart.h, mvFhirSmartLaunch.h) are token sources; a program may
// write its own.
//
// Thread safety: one source may serve several clients and threads at once
// (a FhirClient, its bulk export's downloads); implementations must allow
// concurrent calls.
#pragma once

#include <string>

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

}  // namespace mv
