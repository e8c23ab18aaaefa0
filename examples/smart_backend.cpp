// A backend service that logs in to a protected server with SMART on FHIR
// (a client assertion signed with its private key) and searches it.
//   smart_backend BASE-URL CLIENT-ID KEY-FILE
// The key file is what `mvfhir keygen --alg ES384 --out service` wrote
// (service.pem); the server has the client's service.jwks.json.
#include <iostream>

#include "mvfhir/mvFhirRestClient.h"
#include "mvfhir/mvFhir_r4.h"

int main(int argc, char** argv) try {
    if (argc != 4) {
        std::cerr << "usage: smart_backend BASE-URL CLIENT-ID KEY-FILE\n";
        return 2;
    }
    mv::FhirClient client(argv[1], {.release = mv::fverR4,
                                    .smart = {.clientId = argv[2], .keyFile = argv[3], .scope = "system/*.rs"}});
    // The first request logs in; the token serves every page and request after it.
    int count = 0;
    for (mv::r4::TPatient& patient : client.Search<mv::r4::TPatient>({{"_count", "50"}})) {
        (void)patient;
        ++count;
    }
    auto login = std::dynamic_pointer_cast<mv::SmartBackendAuth>(client.TokenSource());
    std::cout << "logged in as " << login->ClientId() << " with scope " << login->GrantedScope() << ": " << count
              << " Patients, " << login->TokenRequests() << " token request(s)\n";
    return 0;
} catch (const mv::EMVError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
