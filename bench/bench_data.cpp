/*
 * Builds the JSON text of FHIR Bundles by plain string concatenation, with varied values drawn
 * from a small generator that each public function starts from its own fixed seed. The searchset
 * calls AppendPatient for each index, while the records Bundle calls AppendRecord, which writes
 * the same Patient and then adds its dependents through AppendEntry. One TSequence is passed by
 * reference through the whole build, so an added, removed or moved draw changes the values after
 * it. Ids come from the patient index instead, which keeps references between entries valid
 * whatever is drawn. Nothing is escaped, so the tables must hold text that can stand inside a JSON
 * string.
 */
#include "bench_data.h"

#include <cstdint>

namespace mvbench {

namespace {

// The sixth literal is split before its last letter because a hex escape takes in every hex digit
// that follows, so the "a" would become part of \xAD. AppendPatient draws below 8, 9 and 6 for
// these three tables, and those limits must change with their lengths.
const char* const kFamilies[] = {"Smith", "Johnson", "Williams", "Brown", "Jones", "Garc\xC3\xAD" "a", "Miller", "Davis"};
const char* const kGiven[] = {"James", "Mary", "John", "Patricia", "Robert", "Jennifer", "Michael", "Linda", "Jos\xC3\xA9"};
const char* const kCities[] = {"Springfield", "Riverside", "Franklin", "Greenville", "Bristol", "Clinton"};

// A small linear congruential generator: the same numbers on every machine.
struct TSequence {
    std::uint32_t state;
    std::uint32_t Next(std::uint32_t ALimit) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
        state = state * 1664525u + 1013904223u;
        // The low 8 bits are dropped because they repeat with short periods under a power-of-two
        // modulus. The result lies in 0 to ALimit - 1, so ALimit must not be 0. From state 0 the
        // new state is 1013904223, shifted 3960563, and a limit of 8 gives 3.
        return (state >> 8) % ALimit;
    }
};

// Appends one complete entry object without a comma before or after it; the callers place the
// separators.
void AppendPatient(std::string& AOut, int AIndex, TSequence& ASeq) {
    const std::string id = "pat-" + std::to_string(AIndex);
    // Both names are drawn up front because the narrative and the official name below must agree.
    const char* family = kFamilies[ASeq.Next(8)];
    const char* given = kGiven[ASeq.Next(9)];
    AOut += R"({"fullUrl" : "http://example.org/fhir/Patient/)" + id + R"(", "resource" : {"resourceType" : "Patient", "id" : ")" + id + R"(", )";
    // The month is 1 to 9 behind a literal 0, so it has two digits without padding code.
    AOut += R"("meta" : {"versionId" : "1", "lastUpdated" : "2017-0)" + std::to_string(1 + ASeq.Next(9)) + R"(-12T10:00:00Z"}, )";
    AOut += R"("text" : {"status" : "generated", "div" : "<div xmlns=\"http://www.w3.org/1999/xhtml\">)" + std::string(given) + " " + family + R"(</div>"}, )";
    AOut += R"("extension" : [{"url" : "http://hl7.org/fhir/StructureDefinition/patient-birthPlace", "valueAddress" : {"city" : ")" + std::string(kCities[ASeq.Next(6)]) + R"("}}], )";
    // The first identifier is unique because it is 100000 plus the index; the MRN is drawn and may
    // repeat between patients.
    AOut += R"("identifier" : [{"use" : "usual", "system" : "urn:oid:1.2.36.146.595.217.0.1", "value" : ")" + std::to_string(100000 + AIndex) + R"("}, {"system" : "http://hospital.example.org/mrn", "value" : "MRN)" + std::to_string(ASeq.Next(1000000)) + R"("}], )";
    AOut += R"("active" : true, "name" : [{"use" : "official", "family" : ")" + std::string(family) + R"(", "given" : [")" + given + R"(", ")" + kGiven[ASeq.Next(9)] + R"("]}, {"use" : "nickname", "given" : [")" + kGiven[ASeq.Next(9)] + R"("]}], )";
    // 1000 plus 0 to 8999 keeps the last phone group at four digits.
    AOut += R"("telecom" : [{"system" : "phone", "value" : "(03) 5555 )" + std::to_string(1000 + ASeq.Next(9000)) + R"(", "use" : "home"}, {"system" : "email", "value" : "patient)" + std::to_string(AIndex) + R"(@example.org", "use" : "work", "rank" : 2}], )";
    // Birth dates run from 1940 to 1999, months 01 to 09 and days 10 to 19, so each one exists in
    // the calendar. A draw of 40, 2 and 5 gives 1980-03-15.
    AOut += R"("gender" : ")" + std::string(ASeq.Next(2) ? "male" : "female") + R"(", "birthDate" : "19)" + std::to_string(40 + ASeq.Next(60)) + R"(-0)" + std::to_string(1 + ASeq.Next(9)) + R"(-1)" + std::to_string(ASeq.Next(10)) + R"(", "deceasedBoolean" : false, )";
    AOut += R"("address" : [{"use" : "home", "line" : [")" + std::to_string(1 + ASeq.Next(999)) + R"( Main Street", "Apt )" + std::to_string(ASeq.Next(50)) + R"("], "city" : ")" + kCities[ASeq.Next(6)] + R"(", "postalCode" : ")" + std::to_string(10000 + ASeq.Next(89999)) + R"(", "country" : "US", "period" : {"start" : "2001-05-06"}}], )";
    // The first pair of braces closes the reference and the resource, the last pair the search
    // element and the entry.
    AOut += R"("managingOrganization" : {"reference" : "Organization/1"}}, "search" : {"mode" : "match", "score" : 1}})";
}

struct TCoding {
    const char* System;
    const char* Code;
    const char* Display;
};

// The position in this table also selects the unit in kUnits, so the two must keep the same order
// and length: index 1 is body temperature with Cel.
const TCoding kObservationCodes[] = {{"http://loinc.org", "8867-4", "Heart rate"},
                                     {"http://loinc.org", "8310-5", "Body temperature"},
                                     {"http://loinc.org", "29463-7", "Body weight"},
                                     {"http://loinc.org", "2339-0", "Glucose [Mass/volume] in Blood"}};
const char* const kUnits[] = {"/min", "Cel", "kg", "mg/dL"};
const TCoding kConditions[] = {{"http://snomed.info/sct", "44054006", "Diabetes mellitus type 2"},
                               {"http://snomed.info/sct", "38341003", "Hypertensive disorder"},
                               {"http://snomed.info/sct", "195967001", "Asthma"}};
const TCoding kProcedures[] = {{"http://snomed.info/sct", "80146002", "Appendectomy"},
                               {"http://snomed.info/sct", "73761001", "Colonoscopy"}};
const TCoding kVaccines[] = {{"http://hl7.org/fhir/sid/cvx", "140", "Influenza, seasonal, injectable"},
                             {"http://hl7.org/fhir/sid/cvx", "113", "Td (adult) preservative free"}};

// The display text serves as the concept's text too. The first literal is wrapped in std::string
// because two character pointers cannot be added.
std::string CodeableConcept(const TCoding& ACoding) {
    return std::string(R"({"coding" : [{"system" : ")") + ACoding.System + R"(", "code" : ")" + ACoding.Code +
           R"(", "display" : ")" + ACoding.Display + R"("}], "text" : ")" + ACoding.Display + R"("})";
}

// Takes three draws and gives a date from 2010 to 2018, with the month in 01 to 09 and the day in
// 10 to 19, so no month length needs checking.
std::string Date(TSequence& ASeq) {
    return "20" + std::to_string(10 + ASeq.Next(9)) + "-0" + std::to_string(1 + ASeq.Next(9)) + "-1" +
           std::to_string(ASeq.Next(10));
}

// ABody is a run of JSON members without outer braces. It must not be empty, because a comma is
// written before it.
void AppendEntry(std::string& AOut, const std::string& AType, const std::string& AId, const std::string& ABody) {
    AOut += R"({"fullUrl" : "urn:uuid:)" + AId + R"(", "resource" : {"resourceType" : ")" + AType + R"(", "id" : ")" +
            AId + R"(", )" + ABody + "}}";
}

// One patient's record: the Patient, and Encounters, Observations,
// Conditions, a Procedure and Immunizations that refer to it.
void AppendRecord(std::string& AOut, int AIndex, TSequence& ASeq, int& AEntries) {
    std::string patient;
    AppendPatient(patient, AIndex, ASeq);
    AOut += patient;
    // AEntries is only raised here and in the lambda below; one record adds 1 + 2 + 5 + 2 + 1 + 2
    // = 13.
    ++AEntries;
    const std::string subject = R"("subject" : {"reference" : "Patient/pat-)" + std::to_string(AIndex) + R"("})";
    // The comma can come first without a check because the Patient entry has already been written.
    auto next = [&](const std::string& AType, const std::string& AId, const std::string& ABody) {
        AOut += ',';
        AppendEntry(AOut, AType, AId, ABody);
        ++AEntries;
    };
    for (int e = 0; e < 2; ++e) {
        const std::string id = "enc-" + std::to_string(AIndex) + "-" + std::to_string(e);
        next("Encounter", id,
             R"("status" : "finished", "class" : {"system" : "http://hl7.org/fhir/v3/ActCode", "code" : "AMB"}, )"
             R"("type" : [)" + CodeableConcept({"http://snomed.info/sct", "185349003", "Encounter for check up"}) +
                 "], " + subject + R"(, "period" : {"start" : ")" + Date(ASeq) + R"(T09:00:00Z", "end" : ")" +
                 Date(ASeq) + R"(T09:30:00Z"})");
    }
    for (int o = 0; o < 5; ++o) {
        // The kind is drawn once and kept, so that the code and both uses of the unit describe the
        // same measurement.
        const int kind = static_cast<int>(ASeq.Next(4));
        const std::string id = "obs-" + std::to_string(AIndex) + "-" + std::to_string(o);
        // All five Observations refer to the patient's Encounter 0, whose id the loop above has
        // written. The value joins 40 to 159 with one decimal digit, such as 87.5.
        next("Observation", id,
             R"("status" : "final", "category" : [)" +
                 CodeableConcept({"http://hl7.org/fhir/observation-category", "vital-signs", "Vital Signs"}) +
                 R"(], "code" : )" + CodeableConcept(kObservationCodes[kind]) + ", " + subject +
                 R"(, "context" : {"reference" : "Encounter/enc-)" + std::to_string(AIndex) + R"(-0"}, )"
                 R"("effectiveDateTime" : ")" + Date(ASeq) + R"(T09:10:00Z", "issued" : ")" + Date(ASeq) +
                 R"(T10:00:00.000Z", "valueQuantity" : {"value" : )" + std::to_string(40 + ASeq.Next(120)) + "." +
                 std::to_string(ASeq.Next(10)) + R"(, "unit" : ")" + kUnits[kind] +
                 R"(", "system" : "http://unitsofmeasure.org", "code" : ")" + kUnits[kind] + R"("})");
    }
    for (int c = 0; c < 2; ++c) {
        const std::string id = "cond-" + std::to_string(AIndex) + "-" + std::to_string(c);
        next("Condition", id,
             R"("clinicalStatus" : "active", "verificationStatus" : "confirmed", "code" : )" +
                 CodeableConcept(kConditions[ASeq.Next(3)]) + ", " + subject + R"(, "onsetDateTime" : ")" +
                 Date(ASeq) + R"(", "assertedDate" : ")" + Date(ASeq) + R"(")");
    }
    next("Procedure", "proc-" + std::to_string(AIndex),
         R"("status" : "completed", "code" : )" + CodeableConcept(kProcedures[ASeq.Next(2)]) + ", " + subject +
             R"(, "performedPeriod" : {"start" : ")" + Date(ASeq) + R"(T08:00:00Z", "end" : ")" + Date(ASeq) +
             R"(T09:00:00Z"})");
    // The reference is spelled out here because an Immunization names its member "patient", so the
    // shared subject text does not fit.
    for (int i = 0; i < 2; ++i) {
        const std::string id = "imm-" + std::to_string(AIndex) + "-" + std::to_string(i);
        next("Immunization", id,
             R"("status" : "completed", "notGiven" : false, "vaccineCode" : )" +
                 CodeableConcept(kVaccines[ASeq.Next(2)]) + R"(, "patient" : {"reference" : "Patient/pat-)" +
                 std::to_string(AIndex) + R"("}, "date" : ")" + Date(ASeq) + R"(", "primarySource" : true, )"
                 R"("lotNumber" : "LOT)" + std::to_string(ASeq.Next(100000)) + R"(")");
    }
}

}  // namespace

std::string RecordsBundleJSON(int APatients, int& AEntries) {
    TSequence sequence{20261215u};
    // The count starts afresh, whatever the caller's variable held; with no patients it stays 0
    // and the entry array is empty.
    AEntries = 0;
    std::string text = R"({"resourceType" : "Bundle", "id" : "records", "type" : "collection", "entry" : [)";
    for (int i = 0; i < APatients; ++i) {
        if (i > 0) text += ',';
        AppendRecord(text, i, sequence, AEntries);
    }
    text += "]}";
    return text;
}

std::string PatientBundleJSON(int APatients) {
    // The sequence is local, so a second call starts from the same seed instead of continuing the
    // first.
    TSequence sequence{20261214u};
    std::string text = R"({"resourceType" : "Bundle", "id" : "bench", "type" : "searchset", "total" : )" + std::to_string(APatients) + R"(, "entry" : [)";
    for (int i = 0; i < APatients; ++i) {
        if (i > 0) text += ',';
        AppendPatient(text, i, sequence);
    }
    text += "]}";
    return text;
}

}  // namespace mvbench
