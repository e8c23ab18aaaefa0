// Values as a reader expects them.
#include "mvfhir/mvFhirValues.h"

namespace mv {

std::string DecimalText(const TMVFHIRFloat* ADecimal) {
    if (!ADecimal || ADecimal->IsNull()) return {};
    return ADecimal->AsString();
}

}  // namespace mv
