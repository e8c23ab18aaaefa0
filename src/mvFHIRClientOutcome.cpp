// The client's typed view of the last OperationOutcome. Apart from the rest
// of the client: including the STU3 classes registers them, which only
// programs that use them should do (a static library links this file only
// for callers of LastOperationOutcome).
#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhir_stu3.h"

namespace mv {

TOperationOutcome* TmvFHIRClient::LastOperationOutcome() const {
    return dynamic_cast<TOperationOutcome*>(FLastOutcome.get());
}

}  // namespace mv
