// Deterministic benchmark inputs shaped like FHIR data.
#pragma once

#include <string>

namespace mvbench {

// A searchset Bundle of APatients Patient resources with names, identifiers,
// telecoms, addresses, an extension and a narrative, as compact JSON.
std::string PatientBundleJSON(int APatients);
// A collection Bundle of patient records: each Patient with two Encounters,
// five Observations, two Conditions, a Procedure and two Immunizations
// referring to it; AEntries receives the number of entries.
std::string RecordsBundleJSON(int APatients, int& AEntries);

}  // namespace mvbench
