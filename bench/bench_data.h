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
// A collection Bundle of patient records shaped like real exported ones
// (Synthea's STU3 exports): per patient an Organization, a Practitioner, the
// Patient (us-core race and ethnicity, birthPlace, mothersMaidenName, a
// birthTime on "_birthDate"), AllergyIntolerances, and 6 to 10 Encounters
// with their vital signs (a blood-pressure Observation with components and a
// panel), laboratory Observations and DiagnosticReports, Conditions,
// Procedures, Immunizations, MedicationRequests, CarePlans and a Claim each.
// Every resource has meta, a generated narrative and an urn:uuid fullUrl;
// decimals keep their trailing zeros. Indented like an export. AEntries
// receives the number of entries.
std::string RealisticRecordsBundleJSON(int APatients, int& AEntries);

}  // namespace mvbench
