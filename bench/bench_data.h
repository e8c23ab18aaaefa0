// Deterministic benchmark inputs shaped like FHIR data.
#pragma once

#include <string>

namespace mvbench {

// A searchset Bundle of APatients Patient resources with names, identifiers,
// telecoms, addresses, an extension and a narrative, as compact JSON.
std::string PatientBundleJSON(int APatients);

}  // namespace mvbench
