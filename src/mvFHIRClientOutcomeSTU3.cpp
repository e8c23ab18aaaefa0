// The client's typed answers: the last OperationOutcome and the
// CapabilityStatement. Apart from the rest of the client: including the STU3
// classes registers them, which only programs that use them should do (a
// static library links this file only for callers of these two).
#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhir_stu3.h"

namespace mv {

TOperationOutcome* TmvFHIRClient::LastOperationOutcome() const {
    CheckClientVersion(fverSTU3, "LastOperationOutcome");
    return dynamic_cast<TOperationOutcome*>(FLastOutcome.get());
}

std::unique_ptr<TCapabilityStatement> TmvFHIRClient::Capabilities() {
    return TypedCapabilities<TCapabilityStatement>(fverSTU3, "Capabilities");
}

}  // namespace mv
