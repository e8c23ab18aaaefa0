// The client's typed R4 answers: the last OperationOutcome and the
// CapabilityStatement as R4 classes. In a file of their own for the reason the
// STU3 ones are: including the R4 classes registers them.
#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhir_r4.h"

namespace mv {

r4::TOperationOutcome* TmvFHIRClient::LastOperationOutcomeR4() const {
    CheckClientVersion(fverR4, "LastOperationOutcomeR4");
    return dynamic_cast<r4::TOperationOutcome*>(FLastOutcome.get());
}

std::unique_ptr<r4::TCapabilityStatement> TmvFHIRClient::CapabilitiesR4() {
    return TypedCapabilities<r4::TCapabilityStatement>(fverR4, "CapabilitiesR4");
}

}  // namespace mv
