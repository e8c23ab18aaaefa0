// The command line's SMART logins: the backend services login that
// --smart-client-id puts before any server command, `login` (the app launch
// in the browser) and `keygen` (a key pair to register with a server).
// Single-threaded program: nothing here is shared between threads.
#pragma once

#include <memory>

#include "mvfhir/mvFhirSmart.h"
#include "mvfhir_cli.h"

namespace mvcli {

// The backend services login of --smart-client-id and --smart-key (its key
// read; the token is requested with the run's first request); null without
// --smart-client-id.
std::shared_ptr<mv::SmartBackendAuth> BackendLogin(const Options& AOptions);
// `login`: prints the granted scopes and the launch context, never a token.
int Login(const Options& AOptions);
// `keygen`: writes PREFIX.pem and PREFIX.jwks.json, neither over a file
// that is there, and prints the public JWK Set.
int Keygen(const Options& AOptions);

}  // namespace mvcli
