// The client's typed answers: the last OperationOutcome and the
// CapabilityStatement. Apart from the rest of the client: including the STU3
// classes registers them, which only programs that use them should do (a
// static library links this file only for callers of these two).
#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhir_stu3.h"

namespace mv {

TOperationOutcome* TmvFHIRClient::LastOperationOutcome() const {
    return dynamic_cast<TOperationOutcome*>(FLastOutcome.get());
}

std::unique_ptr<TCapabilityStatement> TmvFHIRClient::Capabilities() {
    std::unique_ptr<TMVFHIRObject> answer = GetResource(URLOf("metadata", {}), "CapabilityStatement");
    if (!answer) return nullptr;
    auto* typed = dynamic_cast<TCapabilityStatement*>(answer.get());
    if (!typed) throw EMVError("the CapabilityStatement class is not registered with the definitions registry");
    answer.release();
    return std::unique_ptr<TCapabilityStatement>(typed);
}

}  // namespace mv
