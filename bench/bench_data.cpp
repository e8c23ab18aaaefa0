/*
 * Builds FHIR Bundles as JSON text from fixed seeds, in three separate generators. Two of them
 * paste raw string fragments together; the third drives an indenting JSON writer through nested
 * callbacks and gives each resource an XHTML narrative made from the same values as its members.
 * One number sequence is handed by reference through a whole bundle, so a draw added, dropped or
 * moved changes what is drawn after it. Inside a record, ids and names are settled first, because
 * the resources written later refer to them.
 */
#include "bench_data.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace mvbench {

namespace {

// The literal is split before its last letter because a hex escape takes all hex digits that
// follow it: \xADa would be read as one oversized escape. AppendPatient indexes the eight entries
// with Next(8), so a new name is drawn only once that limit is raised.
const char* const kFamilies[] = {"Smith", "Johnson", "Williams", "Brown", "Jones", "Garc\xC3\xAD" "a", "Miller", "Davis"};
const char* const kGiven[] = {"James", "Mary", "John", "Patricia", "Robert", "Jennifer", "Michael", "Linda", "Jos\xC3\xA9"};
// The given names above and these cities are indexed with the literal limits 9 and 6. Shortening a
// table without lowering its limit would read past its end.
const char* const kCities[] = {"Springfield", "Riverside", "Franklin", "Greenville", "Bristol", "Clinton"};

// A small linear congruential generator: the same numbers on every machine.
struct TSequence {
    // This one word is the whole generator. It is passed on by reference, since a copy would hand
    // out the same numbers again.
    std::uint32_t state;
    // Returns a number from 0 to ALimit - 1. ALimit must not be zero, because it is the divisor.
    // The shift leaves 24 bits, so the result stays below 16777216 however large the limit is.
    std::uint32_t Next(std::uint32_t ALimit) {
        // Unsigned arithmetic wraps modulo 2^32, and that wrap is the generator's modulus. A
        // signed type would overflow with undefined behaviour, and a wider one would give another
        // sequence.
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after a few steps, the lowest one simply
        // alternating, so eight of them are dropped before the remainder is taken. A state of
        // 0xA05 shifts to 10, and with a limit of 8 the result is 2.
        return (state >> 8) % ALimit;
    }
};

// Appends one complete Patient entry with no comma before or after it, so the caller places the
// separators. Ids come from the index and the rest from draws. Values are pasted in unescaped,
// hence the name and city tables must hold nothing that JSON or XHTML would need escaped.
void AppendPatient(std::string& AOut, int AIndex, TSequence& ASeq) {
    const std::string id = "pat-" + std::to_string(AIndex);
    const char* family = kFamilies[ASeq.Next(8)];
    const char* given = kGiven[ASeq.Next(9)];
    AOut += R"({"fullUrl" : "http://example.org/fhir/Patient/)" + id + R"(", "resource" : {"resourceType" : "Patient", "id" : ")" + id + R"(", )";
    // A month from 1 to 9 behind a literal 0 stays two digits wide: a draw of 4 gives
    // "2017-05-12".
    AOut += R"("meta" : {"versionId" : "1", "lastUpdated" : "2017-0)" + std::to_string(1 + ASeq.Next(9)) + R"(-12T10:00:00Z"}, )";
    // In a raw literal the backslashes reach the output, so the JSON holds \" around the namespace
    // and the div stays one valid JSON string.
    AOut += R"("text" : {"status" : "generated", "div" : "<div xmlns=\"http://www.w3.org/1999/xhtml\">)" + std::string(given) + " " + family + R"(</div>"}, )";
    AOut += R"("extension" : [{"url" : "http://hl7.org/fhir/StructureDefinition/patient-birthPlace", "valueAddress" : {"city" : ")" + std::string(kCities[ASeq.Next(6)]) + R"("}}], )";
    // The first identifier is derived from the index and so differs from patient to patient; the
    // second is drawn and may repeat.
    AOut += R"("identifier" : [{"use" : "usual", "system" : "urn:oid:1.2.36.146.595.217.0.1", "value" : ")" + std::to_string(100000 + AIndex) + R"("}, {"system" : "http://hospital.example.org/mrn", "value" : "MRN)" + std::to_string(ASeq.Next(1000000)) + R"("}], )";
    AOut += R"("active" : true, "name" : [{"use" : "official", "family" : ")" + std::string(family) + R"(", "given" : [")" + given + R"(", ")" + kGiven[ASeq.Next(9)] + R"("]}, {"use" : "nickname", "given" : [")" + kGiven[ASeq.Next(9)] + R"("]}], )";
    AOut += R"("telecom" : [{"system" : "phone", "value" : "(03) 5555 )" + std::to_string(1000 + ASeq.Next(9000)) + R"(", "use" : "home"}, {"system" : "email", "value" : "patient)" + std::to_string(AIndex) + R"(@example.org", "use" : "work", "rank" : 2}], )";
    // Years run from 1940 to 1999, months from 01 to 09 and days from 10 to 19, so each
    // combination is a real date without a calendar check. Draws of 5, 2 and 7 for year, month and
    // day give "1945-03-17".
    AOut += R"("gender" : ")" + std::string(ASeq.Next(2) ? "male" : "female") + R"(", "birthDate" : "19)" + std::to_string(40 + ASeq.Next(60)) + R"(-0)" + std::to_string(1 + ASeq.Next(9)) + R"(-1)" + std::to_string(ASeq.Next(10)) + R"(", "deceasedBoolean" : false, )";
    AOut += R"("address" : [{"use" : "home", "line" : [")" + std::to_string(1 + ASeq.Next(999)) + R"( Main Street", "Apt )" + std::to_string(ASeq.Next(50)) + R"("], "city" : ")" + kCities[ASeq.Next(6)] + R"(", "postalCode" : ")" + std::to_string(10000 + ASeq.Next(89999)) + R"(", "country" : "US", "period" : {"start" : "2001-05-06"}}], )";
    // Of the two closing braces after the reference, the second ends the resource. The search
    // member belongs to the entry, so it has to come after that brace.
    AOut += R"("managingOrganization" : {"reference" : "Organization/1"}}, "search" : {"mode" : "match", "score" : 1}})";
}

// One code as three borrowed pointers, so copying it copies no text and the strings must outlive
// it. Further down, a null System stands for "no coding".
struct TCoding {
    const char* System;
    const char* Code;
    const char* Display;
};

// The order must follow kUnits, because AppendRecord uses a single draw to index both tables: row
// 1, body temperature, goes with unit 1, Cel. A row inserted here needs its unit at the same
// place.
const TCoding kObservationCodes[] = {{"http://loinc.org", "8867-4", "Heart rate"},
                                     {"http://loinc.org", "8310-5", "Body temperature"},
                                     {"http://loinc.org", "29463-7", "Body weight"},
                                     {"http://loinc.org", "2339-0", "Glucose [Mass/volume] in Blood"}};
const char* const kUnits[] = {"/min", "Cel", "kg", "mg/dL"};
// AppendRecord draws from this table and the next two with the fixed limits 3, 2 and 2, so added
// rows stay unused until the limit is raised with them.
const TCoding kConditions[] = {{"http://snomed.info/sct", "44054006", "Diabetes mellitus type 2"},
                               {"http://snomed.info/sct", "38341003", "Hypertensive disorder"},
                               {"http://snomed.info/sct", "195967001", "Asthma"}};
const TCoding kProcedures[] = {{"http://snomed.info/sct", "80146002", "Appendectomy"},
                               {"http://snomed.info/sct", "73761001", "Colonoscopy"}};
const TCoding kVaccines[] = {{"http://hl7.org/fhir/sid/cvx", "140", "Influenza, seasonal, injectable"},
                             {"http://hl7.org/fhir/sid/cvx", "113", "Td (adult) preservative free"}};

// Returns a whole JSON object, braces included, ready to follow a key or stand in an array. The
// display text is used twice, for the coding and for the concept's own text. Nothing is escaped,
// so a quote or backslash in a table would break the document.
std::string CodeableConcept(const TCoding& ACoding) {
    return std::string(R"({"coding" : [{"system" : ")") + ACoding.System + R"(", "code" : ")" + ACoding.Code +
           R"(", "display" : ")" + ACoding.Display + R"("}], "text" : ")" + ACoding.Display + R"("})";
}

// Uses three draws and gives dates from 2010-01-10 to 2018-09-19. The literal digits in front of
// month and day keep the width fixed: 3, 4 and 7 for year, month and day give "2013-05-17".
std::string Date(TSequence& ASeq) {
    return "20" + std::to_string(10 + ASeq.Next(9)) + "-0" + std::to_string(1 + ASeq.Next(9)) + "-1" +
           std::to_string(ASeq.Next(10));
}

// ABody holds the members that follow id, with no comma at either end. It must not be empty, since
// a comma is written before it. The two final braces close the resource and then the entry.
void AppendEntry(std::string& AOut, const std::string& AType, const std::string& AId, const std::string& ABody) {
    AOut += R"({"fullUrl" : "urn:uuid:)" + AId + R"(", "resource" : {"resourceType" : ")" + AType + R"(", "id" : ")" +
            AId + R"(", )" + ABody + "}}";
}

// One patient's record: the Patient, and Encounters, Observations,
// Conditions, a Procedure and Immunizations that refer to it.
void AppendRecord(std::string& AOut, int AIndex, TSequence& ASeq, int& AEntries) {
    // A record is 13 entries: 1 Patient, 2 Encounters, 5 Observations, 2 Conditions, 1 Procedure
    // and 2 Immunizations. The Patient gets no comma in front here; the caller writes the one
    // between records.
    std::string patient;
    AppendPatient(patient, AIndex, ASeq);
    AOut += patient;
    ++AEntries;
    // Shared by the entries that name their person as subject. The id must be spelled just as
    // AppendPatient spells it, "pat-" and the index, or the references lead nowhere.
    const std::string subject = R"("subject" : {"reference" : "Patient/pat-)" + std::to_string(AIndex) + R"("})";
    // Writes and counts one further entry, with the comma that parts it from the one before. Its
    // arguments are built before the call, so an entry's draws are finished before any of its text
    // is appended.
    auto next = [&](const std::string& AType, const std::string& AId, const std::string& ABody) {
        AOut += ',';
        AppendEntry(AOut, AType, AId, ABody);
        ++AEntries;
    };
    // The observations below all point to encounter number 0 of this patient, so this loop has to
    // write at least that one.
    for (int e = 0; e < 2; ++e) {
        const std::string id = "enc-" + std::to_string(AIndex) + "-" + std::to_string(e);
        next("Encounter", id,
             R"("status" : "finished", "class" : {"system" : "http://hl7.org/fhir/v3/ActCode", "code" : "AMB"}, )"
             R"("type" : [)" + CodeableConcept({"http://snomed.info/sct", "185349003", "Encounter for check up"}) +
                 "], " + subject + R"(, "period" : {"start" : ")" + Date(ASeq) + R"(T09:00:00Z", "end" : ")" +
                 Date(ASeq) + R"(T09:30:00Z"})");
    }
    for (int o = 0; o < 5; ++o) {
        const int kind = static_cast<int>(ASeq.Next(4));
        const std::string id = "obs-" + std::to_string(AIndex) + "-" + std::to_string(o);
        // The value is a bare JSON number from 40.0 to 159.9, joined from two draws around a
        // point: 32 for the whole part and 5 for the decimal give 72.5.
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
    for (int i = 0; i < 2; ++i) {
        const std::string id = "imm-" + std::to_string(AIndex) + "-" + std::to_string(i);
        // An Immunization names its person under "patient", not "subject", so the shared subject
        // string does not fit and the reference is spelled out here.
        next("Immunization", id,
             R"("status" : "completed", "notGiven" : false, "vaccineCode" : )" +
                 CodeableConcept(kVaccines[ASeq.Next(2)]) + R"(, "patient" : {"reference" : "Patient/pat-)" +
                 std::to_string(AIndex) + R"("}, "date" : ")" + Date(ASeq) + R"(", "primarySource" : true, )"
                 R"("lotNumber" : "LOT)" + std::to_string(ASeq.Next(100000)) + R"(")");
    }
}

}  // namespace

// AEntries is reset here, so its earlier value does not matter, and it ends at 13 times the number
// of patients. With APatients at zero or below the entry array is empty and the text is still
// valid JSON. Each call starts again from the same seed.
std::string RecordsBundleJSON(int APatients, int& AEntries) {
    TSequence sequence{20261215u};
    AEntries = 0;
    std::string text = R"({"resourceType" : "Bundle", "id" : "records", "type" : "collection", "entry" : [)";
    for (int i = 0; i < APatients; ++i) {
        if (i > 0) text += ',';
        AppendRecord(text, i, sequence, AEntries);
    }
    text += "]}";
    return text;
}

// Writes Patient entries alone. The total is printed from APatients before the loop runs, and the
// loop adds one entry per index, so the two agree for any count that is not negative. The seed
// differs from the one above, so the shared AppendPatient works from another sequence here.
std::string PatientBundleJSON(int APatients) {
    TSequence sequence{20261214u};
    std::string text = R"({"resourceType" : "Bundle", "id" : "bench", "type" : "searchset", "total" : )" + std::to_string(APatients) + R"(, "entry" : [)";
    for (int i = 0; i < APatients; ++i) {
        if (i > 0) text += ',';
        AppendPatient(text, i, sequence);
    }
    text += "]}";
    return text;
}

// ---------------------------------------------------------------------------
// RealisticRecordsBundleJSON: patient records shaped like a Synthea export.
// Apart from the generators above (their outputs must stay the same).

namespace {

// JSON printed as exports print it: two spaces a level, "name": value.
class TJSONWriter {
public:
    // Appends to AOut through a reference, so the string must outlive the writer, and text already
    // in it is kept. Callers nest callbacks the way the JSON nests. Each callback runs before the
    // call that took it returns, which lets lambdas capture locals by reference.
    explicit TJSONWriter(std::string& AOut) : FOut(AOut) {}
    // Writes an object without a separator in front, which suits the root and a value that follows
    // its key. An array element has to go through Item instead, or its comma would be missing.
    template <class F>
    void Object(F AMembers) {
        Open('{');
        AMembers();
        Close('}');
    }
    // Key places the comma, the line break and the name in the enclosing object; the form without
    // a key then writes the value. An object must already be open.
    template <class F>
    void Object(const char* AKey, F AMembers) {
        Key(AKey);
        Object(AMembers);
    }
    // AItems should call the Item functions and not the keyed ones, since array elements have no
    // names.
    template <class F>
    void Array(const char* AKey, F AItems) {
        Key(AKey);
        Open('[');
        AItems();
        Close(']');
    }
    // Array items.
    template <class F>
    void Item(F AMembers) {
        // Separate has to come first, because it acts on the flag of the enclosing array, and
        // Object then pushes a new flag for the element itself.
        Separate();
        Object(AMembers);
    }
    void ItemString(std::string_view AValue) {
        Separate();
        Quote(AValue);
    }
    // Keeps a place in an array whose positions carry meaning. Patient uses it in _given, where
    // the first given name has nothing to add.
    void ItemNull() {
        Separate();
        FOut += "null";
    }
    // Object members.
    void String(const char* AKey, std::string_view AValue) {
        Key(AKey);
        Quote(AValue);
    }
    // ALiteral is written as it is: "98.60" keeps its trailing zero.
    void Number(const char* AKey, std::string_view ALiteral) {
        // The literal is neither checked nor quoted, so the caller must pass text that is valid
        // JSON by itself.
        Key(AKey);
        FOut += ALiteral;
    }
    void Integer(const char* AKey, long AValue) { Number(AKey, std::to_string(AValue)); }
    // Goes through Number because that adds no quotes: true and false have to appear as bare
    // words.
    void Bool(const char* AKey, bool AValue) { Number(AKey, AValue ? "true" : "false"); }

private:
    // Each open bracket pushes a flag that means "nothing written inside yet". The depth of this
    // stack is also the indentation level, so Open and Close must stay paired.
    void Open(char ABracket) {
        FOut += ABracket;
        FFirst.push_back(true);
    }
    void Close(char ABracket) {
        // The flag is read before it is popped, and popped before the line break, so that the
        // closing bracket is indented like the line that opened it. A container that stayed empty
        // gets no line break and prints as {} or [].
        const bool empty = FFirst.back();
        FFirst.pop_back();
        if (!empty) NewLine();
        FOut += ABracket;
    }
    void NewLine() {
        FOut += '\n';
        FOut.append(2 * FFirst.size(), ' ');
    }
    // Runs once before each member or element: the first in a container gets no comma, the later
    // ones do. It needs an open container, since back() on an empty vector is undefined. In a root
    // object with members a and b, a is preceded by a line break and two spaces, b by a comma and
    // the same.
    void Separate() {
        if (!FFirst.back()) FOut += ',';
        FFirst.back() = false;
        NewLine();
    }
    // Key names are written without escaping, so they must contain no quote, backslash or control
    // character.
    void Key(const char* AKey) {
        Separate();
        FOut += '"';
        FOut += AKey;
        FOut += "\": ";
    }
    // Escapes the three things JSON demands inside a string: quotes, backslashes and control
    // characters. UTF-8 bytes pass through unchanged, so accented names stay readable in the
    // output.
    void Quote(std::string_view AValue) {
        FOut += '"';
        for (const char c : AValue) {
            if (c == '"' || c == '\\') {
                FOut += '\\';
                FOut += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                static const char kHex[] = "0123456789abcdef";
                FOut += "\\u00";
                FOut += kHex[(c >> 4) & 0xF];
                FOut += kHex[c & 0xF];
            } else
                FOut += c;
        }
        FOut += '"';
    }

    std::string& FOut;
    std::vector<bool> FFirst;
};

const char* const kSNOMED = "http://snomed.info/sct";
const char* const kLOINC = "http://loinc.org";
const char* const kUCUM = "http://unitsofmeasure.org";
const char* const kRxNorm = "http://www.nlm.nih.gov/research/umls/rxnorm";
const char* const kICD10 = "http://hl7.org/fhir/sid/icd-10-cm";
const char* const kNDC = "http://hl7.org/fhir/sid/ndc";
const char* const kCVX = "http://hl7.org/fhir/sid/cvx";

// A concept as exports code it: a primary coding and, where there is one, a
// second code system's coding of the same thing.
struct TConcept {
    TCoding Primary;
    TCoding Secondary;  // System nullptr: none
};

// The fixed parts of one vital sign; the measured value is passed along with it. Unit has to be a
// UCUM code, because Quantity writes it both as the unit and as the code. Profile ends up in the
// entry's meta.
struct TVital {
    TCoding Code;
    const char* Unit;
    const char* Profile;
};

const TVital kHeight{
    {kLOINC, "8302-2", "Body Height"}, "cm", "http://hl7.org/fhir/StructureDefinition/bodyheight"};
const TVital kWeight{
    {kLOINC, "29463-7", "Body Weight"}, "kg", "http://hl7.org/fhir/StructureDefinition/bodyweight"};
const TVital kBMI{
    {kLOINC, "39156-5", "Body Mass Index"}, "kg/m2", "http://hl7.org/fhir/StructureDefinition/bmi"};
const TVital kHeartRate{
    {kLOINC, "8867-4", "Heart rate"}, "/min", "http://hl7.org/fhir/StructureDefinition/heartrate"};
const TVital kRespiration{
    {kLOINC, "9279-1", "Respiratory rate"}, "/min", "http://hl7.org/fhir/StructureDefinition/resprate"};
const TVital kTemperature{
    {kLOINC, "8310-5", "Body temperature"}, "Cel", "http://hl7.org/fhir/StructureDefinition/bodytemp"};

// A lab test together with the span its results are drawn from. LabResult adds a number below
// Range to Low, so the largest result is Low + Range - 1, and Range must be above zero. Whole
// hundredths keep floating point out and fix the number of decimals at two.
struct TLab {
    TCoding Code;
    const char* Unit;
    int Low, Range;  // hundredths
    int High;        // hundredths: above it the result is flagged H
};
const TLab kLipids[] = {
    {{kLOINC, "2093-3", "Total Cholesterol"}, "mg/dL", 15000, 9000, 20000},
    {{kLOINC, "2571-8", "Triglycerides"}, "mg/dL", 9000, 12000, 15000},
    {{kLOINC, "18262-6", "Low Density Lipoprotein Cholesterol"}, "mg/dL", 7000, 9000, 13000},
    {{kLOINC, "2085-9", "High Density Lipoprotein Cholesterol"}, "mg/dL", 3500, 5000, 8000}};
const TLab kGlucose{{kLOINC, "2339-0", "Glucose"}, "mg/dL", 7000, 6000, 10000};
const TLab kHbA1c{{kLOINC, "4548-4", "Hemoglobin A1c/Hemoglobin.total in Blood"}, "%", 450, 350, 570};

// Type is used twice: as the type of the Encounter and as the first service on the Claim for it.
struct TEncounterKind {
    TCoding Type;
    const char* Class;
    const char* ClassDisplay;
};
const TEncounterKind kWellness{
    {kSNOMED, "185349003", "Encounter for check up (procedure)"}, "AMB", "ambulatory"};
const TEncounterKind kSymptom{{kSNOMED, "185345009", "Encounter for symptom"}, "AMB", "ambulatory"};
const TEncounterKind kEmergency{
    {kSNOMED, "50849002", "Emergency room admission (procedure)"}, "EMER", "emergency"};

// One short illness and what it leads to. A null System in Procedure makes Record leave out both
// the procedure and its charge. ResolvedAfterDays must be above zero, because Condition reads zero
// as still active.
struct TAcute {
    TConcept Condition;
    TConcept Medication;
    TCoding Procedure;  // System nullptr: none
    bool CarePlan;
    int ResolvedAfterDays;
};
// Record draws a row with the fixed limit 4. The second row shows the case without a procedure,
// with all three pointers null.
const TAcute kAcute[] = {
    {{{kSNOMED, "10509002", "Acute bronchitis (disorder)"},
      {kICD10, "J20.9", "Acute bronchitis, unspecified"}},
     {{kRxNorm, "313782", "Acetaminophen 325 MG Oral Tablet"},
      {kNDC, "50580-0449-01", "Tylenol Regular Strength"}},
     {kSNOMED, "23426006", "Measurement of respiratory function (procedure)"},
     true,
     21},
    {{{kSNOMED, "444814009", "Viral sinusitis (disorder)"},
      {kICD10, "J01.90", "Acute sinusitis, unspecified"}},
     {{kRxNorm, "308182", "Amoxicillin 250 MG Oral Capsule"},
      {kNDC, "0093-3107-01", "Amoxicillin 250 mg capsule"}},
     {nullptr, nullptr, nullptr},
     false,
     14},
    {{{kSNOMED, "43878008", "Streptococcal sore throat (disorder)"},
      {kICD10, "J02.0", "Streptococcal pharyngitis"}},
     {{kRxNorm, "834061", "Penicillin V Potassium 250 MG Oral Tablet"},
      {kNDC, "0093-1172-01", "Penicillin V potassium 250 mg tablet"}},
     {kSNOMED, "117015009", "Throat culture (procedure)"},
     false,
     10},
    {{{kSNOMED, "44465007", "Sprain of ankle"},
      {kICD10, "S93.409A", "Sprain of unspecified ligament of unspecified ankle, initial encounter"}},
     {{kRxNorm, "198405", "Ibuprofen 100 MG Oral Tablet"}, {kNDC, "0573-0150-20", "Advil 100 mg tablet"}},
     {kSNOMED, "168594001", "Plain X-ray of ankle (procedure)"},
     true,
     30}};

// A condition that stays with the patient, so unlike TAcute it has no number of days until it
// ends. Activities has a fixed size of two, the count that Record passes to CarePlan.
struct TChronic {
    TConcept Condition;
    TConcept Medication;
    TCoding Plan;
    TCoding Activities[2];
};
// The order matters: Record compares the row number with 1 to give diabetes the Hemoglobin A1c
// test and the other rows glucose. Moving the diabetes row would hand its test to another
// condition.
const TChronic kChronic[] = {
    {{{kSNOMED, "38341003", "Hypertension"}, {kICD10, "I10", "Essential (primary) hypertension"}},
     {{kRxNorm, "314076", "lisinopril 10 MG Oral Tablet"},
      {kNDC, "68180-0513-01", "Lisinopril 10 mg tablet"}},
     {kSNOMED, "443402002", "Lifestyle education regarding hypertension (procedure)"},
     {{kSNOMED, "386463000", "Prescribed activity/exercise education"},
      {kSNOMED, "1151000175103", "Dietary approaches to stop hypertension diet"}}},
    {{{kSNOMED, "44054006", "Diabetes"}, {kICD10, "E11.9", "Type 2 diabetes mellitus without complications"}},
     {{kRxNorm, "860975", "24 HR Metformin hydrochloride 500 MG Extended Release Oral Tablet"},
      {kNDC, "0378-6001-01", "Metformin ER 500 mg tablet"}},
     {kSNOMED, "698360004", "Diabetes self management plan"},
     {{kSNOMED, "160670007", "Diabetic diet"}, {kSNOMED, "229065009", "Exercise therapy"}}},
    {{{kSNOMED, "195967001", "Asthma"}, {kICD10, "J45.909", "Unspecified asthma, uncomplicated"}},
     {{kRxNorm, "895994", "120 ACTUAT Fluticasone propionate 0.044 MG/ACTUAT Metered Dose Inhaler"},
      {kNDC, "0173-0718-20", "Flovent HFA 44 mcg inhaler"}},
     {kSNOMED, "699728000", "Asthma self management"},
     {{kSNOMED, "710081004", "Smoking cessation therapy"},
      {kSNOMED, "708409001", "Home nebulizer therapy"}}}};

struct TVaccine {
    TConcept Vaccine;
    TCoding Disease;
};
// The order matters here as well. Row 0, influenza, serves the later wellness visits, while the
// first visit of a record picks row 1 or 2 with 1 + Next(2).
const TVaccine kVaccines2[] = {
    {{{kCVX, "140", "Influenza, seasonal, injectable, preservative free"},
      {kNDC, "49281-0418-10", "Fluzone Quadrivalent"}},
     {kSNOMED, "6142004", "Influenza"}},
    {{{kCVX, "113", "Td (adult) preservative free"}, {kNDC, "13533-0131-01", "Tenivac"}},
     {kSNOMED, "76902006", "Tetanus"}},
    {{{kCVX, "133", "Pneumococcal conjugate PCV 13"}, {kNDC, "0005-1971-02", "Prevnar 13"}},
     {kSNOMED, "16814004", "Pneumococcal infectious disease"}}};

// Category is written as a plain string, whereas Code and Reaction become full concepts with
// system, code and display.
struct TAllergy {
    TCoding Code;
    const char* Category;
    TCoding Reaction;
};
const TAllergy kAllergies[] = {
    {{kSNOMED, "91935009", "Allergy to peanuts"}, "food", {kSNOMED, "271807003", "Eruption of skin"}},
    {{kSNOMED, "300916003", "Latex allergy"}, "environment", {kSNOMED, "247472004", "Wheal"}},
    {{kSNOMED, "232350006", "House dust mite allergy"}, "environment", {kSNOMED, "267036007", "Dyspnea"}},
    {{kSNOMED, "294505008", "Allergy to penicillin"},
     "medication",
     {kSNOMED, "271807003", "Eruption of skin"}}};
// Indexed by P.Smoking, which is drawn once per patient with a limit of 3, so the status is the
// same at each visit.
const TCoding kSmoking[] = {{kSNOMED, "266919005", "Never smoker"},
                            {kSNOMED, "8517006", "Ex-smoker"},
                            {kSNOMED, "449868002", "Smokes tobacco daily"}};

// The hex escapes need no split literal here, since the letters after them, l and g, are not hex
// digits. The twelve entries match the limit of 12 used for family names.
const char* const kRealFamilies[] = {"Schaefer", "Kovacek",          "O'Keefe",   "Gonz\xC3\xA1lez",
                                     "Nguyen",   "Okafor",           "Lindqvist", "Murphy",
                                     "Haddad",   "Rodr\xC3\xADguez", "Bernier",   "Kim"};
// This table and the next both have nine entries, and the limit 9 is used for whichever fits the
// sex, so their lengths have to change together. Patient also indexes this one with AIndex % 9.
const char* const kFemaleGiven[] = {"Maria", "Aisha", "Sofia", "Emily", "Ingrid",
                                    "Lucía", "Grace", "Mei",   "Olivia"};
const char* const kMaleGiven[] = {"James",  "Mateo", "Liam", "Kwame", "Henrik",
                                  "Daniel", "Omar",  "Noah", "Wei"};
const char* const kStreets[] = {"Maple Avenue",  "Harbor Road",  "Elm Street",
                                "Chestnut Lane", "Union Square", "Ridge Drive"};
// Postal codes are text so that their leading zero survives. Coordinates are whole numbers that
// Fixed prints with six decimals: 42336029 becomes 42.336029.
struct TTown {
    const char* City;
    const char* PostalCode;
    int Latitude, Longitude;  // millionths of a degree
};
const TTown kTowns[] = {
    {"Boston", "02118", 42336029, -71073246},      {"Worcester", "01604", 42254260, -71762510},
    {"Springfield", "01109", 42116034, -72539978}, {"Lowell", "01852", 42633425, -71316172},
    {"Cambridge", "02139", 42365250, -71104360},   {"Quincy", "02169", 42251750, -71006950}};
// Each row is a code and its display text. Patient keeps a pointer to one row and reads [0] and
// [1] from it.
const char* const kRaces[][2] = {
    {"2106-3", "White"}, {"2054-5", "Black or African American"}, {"2028-9", "Asian"}};

// A decimal with ADigits digits after the point, trailing zeros kept.
std::string Fixed(long AScaled, int ADigits) {
    // The sign is set aside and put back at the end, so the zeros and the point are placed among
    // digits alone. Padding leaves at least one digit before the point: Fixed(5, 3) goes from "5"
    // to "0005" to "0.005", and Fixed(-71073246, 6) gives "-71.073246". With no decimals asked
    // for, no point is written.
    std::string digits = std::to_string(AScaled < 0 ? -AScaled : AScaled);
    if (static_cast<int>(digits.size()) <= ADigits) digits.insert(0, ADigits + 1 - digits.size(), '0');
    if (ADigits > 0) digits.insert(digits.size() - ADigits, 1, '.');
    return (AScaled < 0 ? "-" : "") + digits;
}

// Meant for 0 to 99, as in months, days and clock parts; a larger number keeps all its digits.
std::string TwoDigits(int AValue) { return (AValue < 10 ? "0" : "") + std::to_string(AValue); }

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void CivilFromDays(long ADays, int& AYear, int& AMonth, int& ADay) {
    // Moves the origin to 0000-03-01. With years that begin in March the leap day comes last, so
    // it does not disturb the months before it. For 1970-01-01, ADays is 0 and becomes 719468.
    ADays += 719468;
    // An era is 400 years or 146097 days. The adjustment makes the division round down for
    // negative days, where plain division would round toward zero and pick the wrong era. 719468
    // gives era 4 and day 135080 within it.
    const long era = (ADays >= 0 ? ADays : ADays - 146096) / 146097;
    const long dayOfEra = ADays - era * 146097;
    // Takes out the leap days so that dividing by 365 yields the year: (135080 - 92 + 3 - 0) / 365
    // = 369. The last term matters on the final day of an era, 146096, which would otherwise count
    // as year 400 instead of 399.
    const long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months are counted from March as 0, with five months spanning 153 days. Day 306 of the year
    // gives (1530 + 2) / 153 = 10, which is January, and the next line turns the remainder into
    // day 1.
    const long monthIndex = (5 * dayOfYear + 2) / 153;
    ADay = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    AMonth = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // January and February belong to a year that began the March before, so they add one: 369 +
    // 1600 + 1 = 1970.
    AYear = static_cast<int>(yearOfEra + era * 400 + (AMonth <= 2 ? 1 : 0));
}

// A moment as the records write it, local time in Massachusetts.
struct TMoment {
    long Seconds;  // local, since 1970-01-01T00:00 (before it negative)
    // Rounds down, also before 1970, which many birth dates need: second -1 is on day -1, as (1 +
    // 86399) / 86400 is 1. Plain division would put it on day 0.
    long Day() const { return Seconds >= 0 ? Seconds / 86400 : -((-Seconds + 86399) / 86400); }
    std::string Date() const {
        int year, month, day;
        CivilFromDays(Day(), year, month, day);
        return std::to_string(year) + "-" + TwoDigits(month) + "-" + TwoDigits(day);
    }
    // Depends on the month alone: April to October get the summer offset in whatever year. It is a
    // label for the local time and does not change the seconds.
    std::string Zone() const {
        int year, month, day;
        CivilFromDays(Day(), year, month, day);
        return month >= 4 && month <= 10 ? "-04:00" : "-05:00";
    }
    std::string Clock() const {
        // Not negative, because Day rounds down. For -3600 the day is -1 and the rest is 82800
        // seconds, which prints as 23:00:00.
        const long inDay = Seconds - Day() * 86400;
        return TwoDigits(static_cast<int>(inDay / 3600)) + ":" +
               TwoDigits(static_cast<int>(inDay / 60 % 60)) + ":" + TwoDigits(static_cast<int>(inDay % 60));
    }
    std::string DateTime() const { return Date() + "T" + Clock() + Zone(); }
    std::string Instant(int AMillis) const {
        // Adding 1000 and cutting off the first digit pads to three places: 7 becomes 1007 and
        // then "007". AMillis must lie between 0 and 999.
        return Date() + "T" + Clock() + "." + std::to_string(1000 + AMillis).substr(1) + Zone();
    }
    // Moves the local clock, so adding whole days keeps the time of day even if Zone gives another
    // offset on the new date.
    TMoment Plus(long ASeconds) const { return {Seconds + ASeconds}; }
};

// Made for text between tags. Quotes are left alone, so it does not suit attribute values; the
// JSON writer escapes them later, when the finished div is written as a string.
std::string Escape(std::string_view AText) {
    std::string out;
    for (const char c : AText) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// A narrative like the generated ones of FHIR servers: a heading, one line
// per element, tables for lists.
class TNarrative {
public:
    // The div opened here stays open in FText. Text() closes it in the copy it returns, so lines
    // can still be added after a call to it.
    explicit TNarrative(const std::string& AType) {
        FText =
            "<div xmlns=\"http://www.w3.org/1999/xhtml\"><p><b>Generated Narrative: " + AType + "</b></p>";
    }
    // Returns the object itself so that calls can be chained, and the order of the calls is the
    // order of the paragraphs. The value is escaped but the label is not.
    TNarrative& Line(const char* ALabel, std::string_view AValue) {
        FText += "<p><b>" + std::string(ALabel) + "</b>: " + Escape(AValue) + "</p>";
        return *this;
    }
    // Needs a complete coding: SystemName builds a std::string from System, which must not be
    // null.
    TNarrative& Code(const char* ALabel, const TCoding& ACoding) {
        FText += "<p><b>" + std::string(ALabel) + "</b>: " + Escape(ACoding.Display) + " <span>(Details : {" +
                 SystemName(ACoding.System) + " code '" + ACoding.Code + "' = '" + Escape(ACoding.Display) +
                 "', given as '" + Escape(ACoding.Display) + "'})</span></p>";
        return *this;
    }
    // Row 0 is the heading and is set in bold; the rows after it are data. Cells are escaped, the
    // label is not.
    TNarrative& Table(const char* ALabel, const std::vector<std::vector<std::string>>& ARows) {
        FText += "<h3>" + std::string(ALabel) + "</h3><table class=\"grid\">";
        for (std::size_t r = 0; r < ARows.size(); ++r) {
            FText += "<tr>";
            for (const std::string& cell : ARows[r])
                FText += (r ? "<td>" : "<td><b>") + Escape(cell) + (r ? "</td>" : "</b></td>");
            FText += "</tr>";
        }
        FText += "</table>";
        return *this;
    }
    std::string Text() const { return FText + "</div>"; }

private:
    // Compares the text and not the pointers, so an equal URI written elsewhere matches too. A
    // system without a short name here, such as ICD-10, is shown by its URI.
    static std::string SystemName(const char* ASystem) {
        const std::string system = ASystem;
        if (system == kSNOMED) return "SNOMED CT";
        if (system == kLOINC) return "LOINC";
        if (system == kRxNorm) return "RxNorm";
        if (system == kCVX) return "CVX";
        return system;
    }
    std::string FText;
};

// What the resource writers share about the current patient. Record fills in the ids, the
// organization's name, sex, birth and smoking status; Practitioner then adds PractitionerName and
// Patient adds Name. A writer that ran earlier would print an empty name.
struct TPatientInfo {
    std::string Id, Name, OrganizationId, OrganizationName, PractitionerId, PractitionerName;
    bool Female;
    TMoment Birth;
    int Smoking;
};

// Writes one patient's record after another into a collection Bundle.
class TRealisticRecords {
public:
    // Keeps references to the output and the sequence, so both must outlive the object. One object
    // writes all patients: P is replaced for each, while Entries goes on counting.
    TRealisticRecords(std::string& AOut, TSequence& ASequence) : W(AOut), Seq(ASequence) {}

    template <class F>
    void Bundle(F AEntries) {
        // AEntries runs while the entry array is open. Record has to be called from inside it,
        // because each entry is added as an element of the innermost open array.
        W.Object([&] {
            W.String("resourceType", "Bundle");
            W.String("id", "realistic-records");
            W.Object("meta", [&] { W.String("lastUpdated", "2019-02-11T15:14:02.713-05:00"); });
            W.String("type", "collection");
            W.Array("entry", AEntries);
        });
    }

    void Record(int AIndex);
    // Raised in Entry and not reset between patients, so after Bundle returns it holds the count
    // for the whole text.
    int Entries = 0;

private:
    // Takes its digits from the shared sequence, so one id more or less changes all that is drawn
    // afterwards.
    std::string Uuid() {
        static const char kHex[] = "0123456789abcdef";
        std::string id;
        for (int i = 0; i < 32; ++i) {
            if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
            // The digit is drawn even where it is about to be replaced, so each id uses exactly 32
            // draws. Position 12 becomes the UUID version, 4, and position 16 the variant, 8 to b:
            // a draw of 13 gives 8 + 1 = 9.
            std::uint32_t digit = Seq.Next(16);
            if (i == 12) digit = 4;
            if (i == 16) digit = 8 + digit % 4;
            id += kHex[digit];
        }
        return id;
    }
    int Millis() { return static_cast<int>(Seq.Next(1000)); }

    // One entry: fullUrl and the resource, with id, meta and narrative.
    template <class F>
    void Entry(const char* AType, const std::string& AId, const char* AProfile, const TMoment& AUpdated,
               const TNarrative& ANarrative, F ABody) {
        // The frame that all resources share. ABody runs last, while the resource object is still
        // open, so what it writes lands after the narrative as further members of the resource.
        ++Entries;
        // Drawn before the callbacks start, so it comes ahead of draws made inside ABody, such as
        // the one for an issued time.
        const int millis = Millis();
        W.Item([&] {
            W.String("fullUrl", "urn:uuid:" + AId);
            W.Object("resource", [&] {
                W.String("resourceType", AType);
                W.String("id", AId);
                W.Object("meta", [&] {
                    W.Array("profile", [&] { W.ItemString(AProfile); });
                    W.String("lastUpdated", AUpdated.Instant(millis));
                });
                W.Object("text", [&] {
                    W.String("status", "generated");
                    W.String("div", ANarrative.Text());
                });
                ABody();
            });
        });
    }

    // Writes an array element, so an array must be open, and all three pointers must be set.
    void Coding(const TCoding& ACoding) {
        W.Item([&] {
            W.String("system", ACoding.System);
            W.String("code", ACoding.Code);
            W.String("display", ACoding.Display);
        });
    }
    // ASecond is a further coding of the same thing, or null for none. The pointer is used during
    // the call and not kept.
    void Concept(const char* AKey, const TCoding& ACoding, const TCoding* ASecond = nullptr) {
        W.Object(AKey, [&] { ConceptBody(ACoding, ASecond); });
    }
    // Turns the table convention, a null System for no second coding, into the null pointer that
    // Concept expects.
    void ConceptOf(const char* AKey, const TConcept& AConcept) {
        Concept(AKey, AConcept.Primary, AConcept.Secondary.System ? &AConcept.Secondary : nullptr);
    }
    // Writes the inside of a concept, for use under a key or as an array element. The text is
    // taken from the first coding, also when there is a second.
    void ConceptBody(const TCoding& ACoding, const TCoding* ASecond) {
        W.Array("coding", [&] {
            Coding(ACoding);
            if (ASecond) Coding(*ASecond);
        });
        W.String("text", ACoding.Display);
    }
    // For members that FHIR defines as lists, such as category: the concept is wrapped in an array
    // of one.
    void Concepts(const char* AKey, const TCoding& ACoding) {
        W.Array(AKey, [&] { W.Item([&] { ConceptBody(ACoding, nullptr); }); });
    }
    // An empty display leaves that member out. AReference is written as given, so the caller
    // chooses between the urn:uuid form and the type/id form.
    void Reference(const char* AKey, const std::string& AReference, const std::string& ADisplay = "") {
        W.Object(AKey, [&] {
            W.String("reference", AReference);
            if (!ADisplay.empty()) W.String("display", ADisplay);
        });
    }
    // AValue is text that goes out as a bare number, so the caller decides how many decimals
    // appear. AUnit is written as the readable unit and again as the UCUM code.
    void Quantity(const char* AKey, const std::string& AValue, const char* AUnit) {
        W.Object(AKey, [&] {
            W.Number("value", AValue);
            W.String("unit", AUnit);
            W.String("system", kUCUM);
            W.String("code", AUnit);
        });
    }
    // Amounts are whole cents, which lets totals add up exactly: 12525 prints as 125.25.
    void Money(const char* AKey, long ACents) {
        W.Object(AKey, [&] {
            W.Number("value", Fixed(ACents, 2));
            W.String("system", "urn:iso:std:iso:4217");
            W.String("code", "USD");
        });
    }
    void Period(const TMoment& AStart, const TMoment& AEnd) {
        W.Object("period", [&] {
            W.String("start", AStart.DateTime());
            W.String("end", AEnd.DateTime());
        });
    }
    // Gives the same form that Entry writes as fullUrl, so a reference built with it matches an
    // entry of the bundle.
    std::string Urn(const std::string& AId) const { return "urn:uuid:" + AId; }
    // The key varies because allergies, immunizations and claims call the person patient. P.Name
    // is written as the display, so Patient must have run before.
    void Subject(const char* AKey = "subject") { Reference(AKey, Urn(P.Id), P.Name); }
    void Context(const std::string& AEncounter) { Reference("context", Urn(AEncounter)); }
    void Identifier(const std::string& AValue) {
        W.Array("identifier", [&] {
            W.Item([&] {
                W.String("use", "official");
                W.String("system", "https://github.com/synthetichealth/synthea");
                W.String("value", AValue);
            });
        });
    }

    void Organization(const TMoment& AUpdated);
    void Practitioner(const TMoment& AUpdated);
    void Patient(int AIndex, const TMoment& AUpdated);
    // The writers below that return a string return the id of the entry they wrote, so that the
    // caller can link later resources to it. Encounter is handed its id instead.
    std::string Allergy(const TMoment& AWhen);
    void Encounter(const std::string& AId, const TEncounterKind& AKind, const TMoment& AStart,
                   const TMoment& AEnd, const TCoding* AReason);
    std::string VitalSign(const std::string& AEncounter, const TMoment& AWhen, const TVital& AVital,
                          const std::string& AValue);
    std::string BloodPressure(const std::string& AEncounter, const TMoment& AWhen);
    void VitalsPanel(const std::string& AEncounter, const TMoment& AWhen,
                     const std::vector<std::string>& AMembers);
    std::string Smoking(const std::string& AEncounter, const TMoment& AWhen);
    std::string LabResult(const std::string& AEncounter, const TMoment& AWhen, const TLab& ALab);
    void Report(const std::string& AEncounter, const TMoment& AWhen, const TCoding& ACode,
                const std::vector<std::string>& AResults);
    std::string Condition(const std::string& AEncounter, const TMoment& AOnset, const TConcept& ACode,
                          int AResolvedAfter);
    std::string Procedure(const std::string& AEncounter, const TMoment& AStart, const TCoding& ACode,
                          const std::string& AReason);
    std::string Immunization(const std::string& AEncounter, const TMoment& AWhen, const TVaccine& AVaccine);
    void MedicationRequest(const std::string& AEncounter, const TMoment& AWhen, const TConcept& AMedication,
                           const std::string& AReason, bool AChronic);
    void CarePlan(const std::string& AEncounter, const TMoment& AStart, const TCoding& APlan,
                  const TCoding* AActivities, int AActivityCount, const std::string& ACondition,
                  bool AActive);
    void Claim(const std::string& AEncounter, const TMoment& AStart, const TMoment& AEnd,
               const TCoding& AService, const std::vector<std::pair<TCoding, long>>& AItems,
               const std::vector<std::string>& ADiagnoses);

    TJSONWriter W;
    TSequence& Seq;
    TPatientInfo P;
};

// Everything is drawn before the first write, because the narrative comes ahead of the members and
// both have to show the same values.
void TRealisticRecords::Organization(const TMoment& AUpdated) {
    const TTown& town = kTowns[Seq.Next(6)];
    // The offset keeps the width fixed: 2000000 to 9999998 has seven digits, so the number has ten
    // with its prefix. The next line does the same for a ten-digit identifier.
    const std::string phone = "508" + std::to_string(2000000 + Seq.Next(7999999));
    const std::string npi = std::to_string(1000000000 + Seq.Next(8999999));
    const std::string line = std::to_string(10 + Seq.Next(990)) + " " + kStreets[Seq.Next(6)];
    TNarrative text("Organization");
    text.Line("name", P.OrganizationName)
        .Line("type", "Healthcare Provider")
        .Line("telecom", phone)
        .Line("address", line + ", " + town.City + ", MA " + town.PostalCode);
    Entry("Organization", P.OrganizationId,
          "http://hl7.org/fhir/us/core/StructureDefinition/us-core-organization", AUpdated, text, [&] {
              W.Array("identifier", [&] {
                  W.Item([&] {
                      W.String("system", "http://hl7.org/fhir/sid/us-npi");
                      W.String("value", npi);
                  });
              });
              W.Bool("active", true);
              W.Array("type", [&] {
                  W.Item([&] {
                      W.Array("coding", [&] {
                          Coding({"http://hl7.org/fhir/organization-type", "prov", "Healthcare Provider"});
                      });
                      W.String("text", "Healthcare Provider");
                  });
              });
              W.String("name", P.OrganizationName);
              W.Array("telecom", [&] {
                  W.Item([&] {
                      W.String("system", "phone");
                      W.String("value", phone);
                  });
              });
              W.Array("address", [&] {
                  W.Item([&] {
                      W.Array("line", [&] { W.ItemString(line); });
                      W.String("city", town.City);
                      W.String("state", "MA");
                      W.String("postalCode", town.PostalCode);
                      W.String("country", "US");
                  });
              });
          });
}

void TRealisticRecords::Practitioner(const TMoment& AUpdated) {
    // The sex drawn here is the practitioner's own, local to this method and separate from
    // P.Female.
    const bool female = Seq.Next(2) == 0;
    // Ten digits, from 9999900000 to 9999999998. That exceeds 32 bits, so the sum has to be done
    // in a wider type than the draw itself.
    const std::string npi = std::to_string(9999900000L + Seq.Next(99999));
    const char* given = female ? kFemaleGiven[Seq.Next(9)] : kMaleGiven[Seq.Next(9)];
    const char* family = kRealFamilies[Seq.Next(12)];
    // Stored in P because later resources print it. Patient is the first to do so, for the general
    // practitioner, so this method has to run before it.
    P.PractitionerName = std::string("Dr. ") + given + " " + family;
    const std::string email = std::string(given) + "." + std::to_string(Seq.Next(1000)) + "@example.com";
    TNarrative text("Practitioner");
    text.Line("identifier", "NPI " + npi)
        .Line("active", "true")
        .Line("name", P.PractitionerName)
        .Line("telecom", email)
        .Line("gender", female ? "female" : "male");
    Entry("Practitioner", P.PractitionerId,
          "http://hl7.org/fhir/us/core/StructureDefinition/us-core-practitioner", AUpdated, text, [&] {
              W.Array("identifier", [&] {
                  W.Item([&] {
                      W.String("system", "http://hl7.org/fhir/sid/us-npi");
                      W.String("value", npi);
                  });
              });
              W.Bool("active", true);
              W.Array("name", [&] {
                  W.Item([&] {
                      W.String("family", family);
                      W.Array("given", [&] { W.ItemString(given); });
                      W.Array("prefix", [&] { W.ItemString("Dr."); });
                  });
              });
              W.Array("telecom", [&] {
                  W.Item([&] {
                      W.String("system", "email");
                      W.String("value", email);
                      W.String("use", "work");
                  });
              });
              W.String("gender", female ? "female" : "male");
          });
}

void TRealisticRecords::Patient(int AIndex, const TMoment& AUpdated) {
    // This block draws all of the patient's values before anything is written, so that the
    // narrative and the members agree. The order of the lines decides which value gets which draw.
    const char* family = kRealFamilies[Seq.Next(12)];
    const char* given = P.Female ? kFemaleGiven[Seq.Next(9)] : kMaleGiven[Seq.Next(9)];
    // The second name below is drawn whether or not it is used, and so is the unit number further
    // down. That keeps these choices from shifting the later draws.
    const bool middle = Seq.Next(3) != 0;
    const char* second = P.Female ? kFemaleGiven[Seq.Next(9)] : kMaleGiven[Seq.Next(9)];
    // Used in two places: as the mother's maiden name and, for a married patient, as the patient's
    // own.
    const char* maiden = kRealFamilies[Seq.Next(12)];
    // For men the && stops before the draw, so the sequence advances one step less than for women.
    const bool married = P.Female && Seq.Next(2) == 0;
    const char* const* race = kRaces[Seq.Next(3)];
    const bool hispanic = Seq.Next(5) == 0;
    const TTown& home = kTowns[Seq.Next(6)];
    const TTown& born = kTowns[Seq.Next(6)];
    const std::string line = std::to_string(100 + Seq.Next(900)) + " " + kStreets[Seq.Next(6)];
    const bool unit = Seq.Next(3) == 0;
    const std::string unitLine = "Unit " + std::to_string(1 + Seq.Next(40));
    const std::string ssn =
        "999-" + TwoDigits(static_cast<int>(Seq.Next(100))) + "-" + std::to_string(1000 + Seq.Next(9000));
    const std::string license = "S99" + std::to_string(100000 + Seq.Next(900000));
    const std::string passport = "X" + std::to_string(10000000 + Seq.Next(90000000)) + "X";
    const std::string mrn = Uuid();
    const std::string phone =
        "555-" + std::to_string(100 + Seq.Next(900)) + "-" + std::to_string(1000 + Seq.Next(9000));
    // The first is in thousandths, 0.000 to 0.399. The second is in hundredths and is multiplied
    // by ten before printing, so it shows three decimals with a trailing zero: 4523 prints as
    // 45.230.
    const long daly = Seq.Next(400), qaly = 1000 + Seq.Next(6000);
    // Shifts the town's position by up to 0.01 degree, or 10000 millionths, either way. The cast
    // keeps the sum signed, which matters for the negative longitudes below.
    const int latitude = home.Latitude + static_cast<int>(Seq.Next(20000)) - 10000;
    const int longitude = home.Longitude + static_cast<int>(Seq.Next(20000)) - 10000;
    // Must be set before the text is built, and the resources written after the patient show it as
    // their display name.
    P.Name = std::string(P.Female ? (married ? "Mrs. " : "Ms. ") : "Mr. ") + given + " " + family;
    TNarrative text("Patient");
    text.Line("id", P.Id)
        .Table("identifier",
               {{"Type", "System", "Value"},
                {"Medical Record Number", "http://hospital.smarthealthit.org", mrn},
                {"Social Security Number", "http://hl7.org/fhir/sid/us-ssn", ssn},
                {"Driver's License", "urn:oid:2.16.840.1.113883.4.3.25", license},
                {"Passport Number", "http://standardhealthrecord.org/fhir/StructureDefinition/passportNumber",
                 passport}})
        .Line("name", P.Name + (middle ? std::string(" (") + second + ")" : ""))
        .Line("telecom", "ph: " + phone + " (HOME)")
        .Line("gender", P.Female ? "female" : "male")
        .Line("birthDate", P.Birth.Date())
        .Line("address",
              line + (unit ? " " + unitLine : "") + " " + home.City + " MA " + home.PostalCode + " US")
        .Line("maritalStatus", married ? "Married" : "Never Married")
        .Line("communication", "English (United States)")
        .Line("generalPractitioner", P.PractitionerName)
        .Line("managingOrganization", P.OrganizationName);
    Entry(
        "Patient", P.Id, "http://hl7.org/fhir/us/core/StructureDefinition/us-core-patient", AUpdated, text,
        [&] {
            W.Array("extension", [&] {
                // Race and ethnicity have the same shape: an extension that itself holds two
                // extensions, one with a coding and one with the plain text.
                auto category = [&](const char* AUrl, const char* ACode, const char* ADisplay) {
                    W.Item([&] {
                        W.String("url", AUrl);
                        W.Array("extension", [&] {
                            W.Item([&] {
                                W.String("url", "ombCategory");
                                W.Object("valueCoding", [&] {
                                    W.String("system", "urn:oid:2.16.840.1.113883.6.238");
                                    W.String("code", ACode);
                                    W.String("display", ADisplay);
                                });
                            });
                            W.Item([&] {
                                W.String("url", "text");
                                W.String("valueString", ADisplay);
                            });
                        });
                    });
                };
                category("http://hl7.org/fhir/us/core/StructureDefinition/us-core-race", race[0], race[1]);
                category("http://hl7.org/fhir/us/core/StructureDefinition/us-core-ethnicity",
                         hispanic ? "2135-2" : "2186-5",
                         hispanic ? "Hispanic or Latino" : "Not Hispanic or Latino");
                W.Item([&] {
                    W.String("url", "http://hl7.org/fhir/StructureDefinition/patient-mothersMaidenName");
                    // The given name comes from the index and costs no draw. AIndex must not be
                    // negative, and 9 is the length of the table.
                    W.String("valueString", std::string(kFemaleGiven[AIndex % 9]) + " " + maiden);
                });
                W.Item([&] {
                    W.String("url", "http://hl7.org/fhir/us/core/StructureDefinition/us-core-birthsex");
                    W.String("valueCode", P.Female ? "F" : "M");
                });
                W.Item([&] {
                    W.String("url", "http://hl7.org/fhir/StructureDefinition/birthPlace");
                    W.Object("valueAddress", [&] {
                        W.String("city", born.City);
                        W.String("state", "Massachusetts");
                        W.String("country", "US");
                    });
                });
                W.Item([&] {
                    W.String("url",
                             "http://synthetichealth.github.io/synthea/disability-adjusted-life-years");
                    W.Number("valueDecimal", Fixed(daly, 3));
                });
                W.Item([&] {
                    W.String("url", "http://synthetichealth.github.io/synthea/quality-adjusted-life-years");
                    W.Number("valueDecimal", Fixed(qaly * 10, 3));
                });
            });
            W.Array("identifier", [&] {
                W.Item([&] {
                    W.String("system", "https://github.com/synthetichealth/synthea");
                    W.String("value", P.Id);
                });
                // Writes an identifier that says what kind it is. The four calls below use the
                // same values that the narrative's table lists.
                auto typed = [&](const char* ACode, const char* ADisplay, const char* ASystem,
                                 const std::string& AValue) {
                    W.Item([&] {
                        W.Object("type", [&] {
                            W.Array("coding", [&] {
                                Coding({"http://hl7.org/fhir/v2/0203", ACode, ADisplay});
                            });
                            W.String("text", ADisplay);
                        });
                        W.String("system", ASystem);
                        W.String("value", AValue);
                    });
                };
                typed("MR", "Medical Record Number", "http://hospital.smarthealthit.org", mrn);
                typed("SB", "Social Security Number", "http://hl7.org/fhir/sid/us-ssn", ssn);
                typed("DL", "Driver's License", "urn:oid:2.16.840.1.113883.4.3.25", license);
                typed("PPN", "Passport Number",
                      "http://standardhealthrecord.org/fhir/StructureDefinition/passportNumber", passport);
            });
            W.Array("name", [&] {
                W.Item([&] {
                    W.String("use", "official");
                    W.String("family", family);
                    W.Array("given", [&] {
                        W.ItemString(given);
                        if (middle) W.ItemString(second);
                    });
                    // In FHIR JSON the array with the underscore extends its twin position by
                    // position: null for the first given name, the object for the second. Without
                    // a middle name there is nothing to extend, so the array is left out.
                    if (middle)
                        W.Array("_given", [&] {
                            W.ItemNull();
                            W.Item([&] {
                                W.String("id", "middle-" + std::to_string(AIndex));
                                W.Array("extension", [&] {
                                    W.Item([&] {
                                        W.String(
                                            "url",
                                            "http://hl7.org/fhir/StructureDefinition/iso21090-EN-qualifier");
                                        W.String("valueCode", "MID");
                                    });
                                });
                            });
                        });
                    W.Array("prefix", [&] { W.ItemString(P.Female ? (married ? "Mrs." : "Ms.") : "Mr."); });
                });
                // A married patient gets a second name entry with the same given name and the
                // family name drawn as maiden.
                if (married)
                    W.Item([&] {
                        W.String("use", "maiden");
                        W.String("family", maiden);
                        W.Array("given", [&] { W.ItemString(given); });
                        W.Array("prefix", [&] { W.ItemString("Ms."); });
                    });
            });
            W.Array("telecom", [&] {
                W.Item([&] {
                    W.String("system", "phone");
                    W.String("value", phone);
                    W.String("use", "home");
                });
            });
            W.String("gender", P.Female ? "female" : "male");
            W.String("birthDate", P.Birth.Date());
            // A plain string cannot carry members of its own, so FHIR puts the extension in a
            // sibling with an underscore. It adds the time of birth, while birthDate holds the
            // date alone.
            W.Object("_birthDate", [&] {
                W.Array("extension", [&] {
                    W.Item([&] {
                        W.String("url", "http://hl7.org/fhir/StructureDefinition/patient-birthTime");
                        W.String("valueDateTime", P.Birth.DateTime());
                    });
                });
            });
            W.Array("address", [&] {
                W.Item([&] {
                    W.Array("extension", [&] {
                        W.Item([&] {
                            W.String("url", "http://hl7.org/fhir/StructureDefinition/geolocation");
                            W.Array("extension", [&] {
                                W.Item([&] {
                                    W.String("url", "latitude");
                                    W.Number("valueDecimal", Fixed(latitude, 6));
                                });
                                W.Item([&] {
                                    W.String("url", "longitude");
                                    W.Number("valueDecimal", Fixed(longitude, 6));
                                });
                            });
                        });
                    });
                    W.String("use", "home");
                    W.Array("line", [&] {
                        W.ItemString(line);
                        if (unit) W.ItemString(unitLine);
                    });
                    // Gives both address lines an id, in the same order as in line. It is written
                    // under the same condition as the second line, so the two arrays keep equal
                    // lengths.
                    if (unit)
                        W.Array("_line", [&] {
                            W.Item([&] { W.String("id", "street-" + std::to_string(AIndex)); });
                            W.Item([&] { W.String("id", "unit-" + std::to_string(AIndex)); });
                        });
                    W.String("city", home.City);
                    W.String("state", "MA");
                    W.String("postalCode", home.PostalCode);
                    W.String("country", "US");
                });
            });
            W.Object("maritalStatus", [&] {
                W.Array("coding", [&] {
                    Coding({"http://hl7.org/fhir/v3/MaritalStatus", married ? "M" : "S",
                            married ? "Married" : "Never Married"});
                });
                W.String("text", married ? "Married" : "Never Married");
            });
            W.Bool("multipleBirthBoolean", false);
            W.Array("communication", [&] {
                W.Item([&] {
                    W.Object("language", [&] {
                        W.Array("coding", [&] {
                            Coding({"urn:ietf:bcp:47", "en-US", "English (United States)"});
                        });
                        W.String("text", "English");
                    });
                    W.Bool("preferred", true);
                });
            });
            W.Array("generalPractitioner", [&] {
                W.Item([&] {
                    W.String("reference", Urn(P.PractitionerId));
                    W.String("display", P.PractitionerName);
                });
            });
            Reference("managingOrganization", "Organization/" + P.OrganizationId, P.OrganizationName);
        });
}

std::string TRealisticRecords::Allergy(const TMoment& AWhen) {
    const std::string id = Uuid();
    const TAllergy& allergy = kAllergies[Seq.Next(4)];
    const bool high = Seq.Next(4) == 0;
    // High criticality goes with a severe reaction and takes no further draw; otherwise one more
    // draw picks moderate or mild.
    const char* severity = high ? "severe" : (Seq.Next(2) ? "moderate" : "mild");
    TNarrative text("AllergyIntolerance");
    text.Line("clinicalStatus", "active")
        .Line("verificationStatus", "confirmed")
        .Line("type", "allergy")
        .Line("category", allergy.Category)
        .Line("criticality", high ? "high" : "low")
        .Code("code", allergy.Code)
        .Line("patient", P.Name)
        .Line("onset", AWhen.DateTime())
        .Table("reactions", {{"Manifestation", "Severity"}, {allergy.Reaction.Display, severity}});
    Entry("AllergyIntolerance", id,
          "http://hl7.org/fhir/us/core/StructureDefinition/us-core-allergyintolerance", AWhen, text, [&] {
              W.String("clinicalStatus", "active");
              W.String("verificationStatus", "confirmed");
              W.String("type", "allergy");
              W.Array("category", [&] { W.ItemString(allergy.Category); });
              W.String("criticality", high ? "high" : "low");
              Concept("code", allergy.Code);
              Subject("patient");
              W.String("onsetDateTime", AWhen.DateTime());
              W.String("assertedDate", AWhen.DateTime());
              Reference("recorder", "Practitioner/" + P.PractitionerId, P.PractitionerName);
              W.Array("reaction", [&] {
                  W.Item([&] {
                      W.Array("manifestation",
                              [&] { W.Item([&] { ConceptBody(allergy.Reaction, nullptr); }); });
                      W.String("severity", severity);
                  });
              });
          });
    return id;
}

// The id is passed in because the other resources of the visit refer to it. AReason is null for a
// check-up, and then both the narrative line and the member are left out. The entry counts as
// updated when the visit ends.
void TRealisticRecords::Encounter(const std::string& AId, const TEncounterKind& AKind, const TMoment& AStart,
                                  const TMoment& AEnd, const TCoding* AReason) {
    TNarrative text("Encounter");
    text.Line("status", "finished")
        .Line("class", AKind.ClassDisplay)
        .Code("type", AKind.Type)
        .Line("subject", P.Name)
        .Line("participant", P.PractitionerName)
        .Line("period", AStart.DateTime() + " --> " + AEnd.DateTime());
    if (AReason) text.Code("reason", *AReason);
    text.Line("serviceProvider", P.OrganizationName);
    Entry("Encounter", AId, "http://hl7.org/fhir/us/core/StructureDefinition/us-core-encounter", AEnd, text,
          [&] {
              Identifier(AId);
              W.String("status", "finished");
              W.Object("class", [&] {
                  W.String("system", "http://hl7.org/fhir/v3/ActCode");
                  W.String("code", AKind.Class);
                  W.String("display", AKind.ClassDisplay);
              });
              Concepts("type", AKind.Type);
              Subject();
              W.Array("participant", [&] {
                  W.Item([&] {
                      Concepts("type",
                               {"http://hl7.org/fhir/v3/ParticipationType", "PPRF", "primary performer"});
                      Reference("individual", "Practitioner/" + P.PractitionerId, P.PractitionerName);
                  });
              });
              Period(AStart, AEnd);
              if (AReason) Concepts("reason", *AReason);
              Reference("serviceProvider", "Organization/" + P.OrganizationId, P.OrganizationName);
          });
}

// AValue comes already formatted, since the caller knows its scale, and the same text goes into
// the narrative and the quantity. The id returned here is what VitalsPanel links to.
std::string TRealisticRecords::VitalSign(const std::string& AEncounter, const TMoment& AWhen,
                                         const TVital& AVital, const std::string& AValue) {
    const std::string id = Uuid();
    TNarrative text("Observation");
    text.Line("status", "final")
        .Line("category", "Vital Signs")
        .Code("code", AVital.Code)
        .Line("subject", P.Name)
        .Line("effective", AWhen.DateTime())
        .Line("value", AValue + " " + AVital.Unit);
    Entry("Observation", id, AVital.Profile, AWhen, text, [&] {
        W.String("status", "final");
        Concepts("category", {"http://hl7.org/fhir/observation-category", "vital-signs", "Vital Signs"});
        Concept("code", AVital.Code);
        Subject();
        Context(AEncounter);
        W.String("effectiveDateTime", AWhen.DateTime());
        // A second draw of milliseconds, made after the one in Entry, so issued and lastUpdated
        // share the second but can differ in the fraction.
        W.String("issued", AWhen.Instant(Millis()));
        Quantity("valueQuantity", AValue, AVital.Unit);
    });
    return id;
}

std::string TRealisticRecords::BloodPressure(const std::string& AEncounter, const TMoment& AWhen) {
    const std::string id = Uuid();
    // The ranges are 100 to 149 and 60 to 94, so the systolic value is the larger one without any
    // check.
    const long systolic = 100 + Seq.Next(50), diastolic = 60 + Seq.Next(35);
    const TCoding code{kLOINC, "55284-4", "Blood Pressure"};
    const TCoding systolicCode{kLOINC, "8480-6", "Systolic Blood Pressure"};
    const TCoding diastolicCode{kLOINC, "8462-4", "Diastolic Blood Pressure"};
    TNarrative text("Observation");
    text.Line("status", "final")
        .Line("category", "Vital Signs")
        .Code("code", code)
        .Line("subject", P.Name)
        .Line("effective", AWhen.DateTime())
        .Table("component", {{"Code", "Value"},
                             {systolicCode.Display, std::to_string(systolic) + " mm[Hg]"},
                             {diastolicCode.Display, std::to_string(diastolic) + " mm[Hg]"}});
    Entry("Observation", id, "http://hl7.org/fhir/StructureDefinition/bp", AWhen, text, [&] {
        W.String("status", "final");
        Concepts("category", {"http://hl7.org/fhir/observation-category", "vital-signs", "Vital Signs"});
        Concept("code", code);
        Subject();
        Context(AEncounter);
        W.String("effectiveDateTime", AWhen.DateTime());
        W.String("issued", AWhen.Instant(Millis()));
        W.Array("component", [&] {
            // Both components have the same shape and differ in code and value. The value is
            // scaled by ten to print with one decimal: 120 becomes 1200 and then "120.0", while
            // the narrative shows plain 120.
            for (const auto& [coding, value] :
                 {std::pair{systolicCode, systolic}, std::pair{diastolicCode, diastolic}})
                W.Item([&] {
                    Concept("code", coding);
                    Quantity("valueQuantity", Fixed(value * 10, 1), "mm[Hg]");
                });
        });
    });
    return id;
}

// Groups measurements that were written before it: it carries no value of its own, just a link to
// each id in AMembers.
void TRealisticRecords::VitalsPanel(const std::string& AEncounter, const TMoment& AWhen,
                                    const std::vector<std::string>& AMembers) {
    const std::string id = Uuid();
    const TCoding code{kLOINC, "85353-1",
                       "Vital signs, weight, height, head circumference, oxygen saturation and BMI panel"};
    std::vector<std::vector<std::string>> rows{{"Type", "Target"}};
    // Row 0 is the heading, so each member adds one row below it, in the order of the links in the
    // resource.
    for (const std::string& member : AMembers) rows.push_back({"has-member", Urn(member)});
    TNarrative text("Observation");
    text.Line("status", "final")
        .Line("category", "Vital Signs")
        .Code("code", code)
        .Line("subject", P.Name)
        .Line("effective", AWhen.DateTime())
        .Table("related", rows);
    Entry("Observation", id, "http://hl7.org/fhir/StructureDefinition/vitalsigns", AWhen, text, [&] {
        W.String("status", "final");
        // Attaches an id to the status string through the sibling with an underscore. The first
        // eight characters of the UUID are the part before its first dash.
        W.Object("_status", [&] { W.String("id", "panel-status-" + id.substr(0, 8)); });
        Concepts("category", {"http://hl7.org/fhir/observation-category", "vital-signs", "Vital Signs"});
        Concept("code", code);
        Subject();
        Context(AEncounter);
        W.String("effectiveDateTime", AWhen.DateTime());
        W.String("issued", AWhen.Instant(Millis()));
        W.Array("related", [&] {
            for (const std::string& member : AMembers)
                W.Item([&] {
                    W.String("type", "has-member");
                    Reference("target", Urn(member));
                });
        });
    });
}

std::string TRealisticRecords::Smoking(const std::string& AEncounter, const TMoment& AWhen) {
    const std::string id = Uuid();
    const TCoding code{kLOINC, "72166-2", "Tobacco smoking status NHIS"};
    // P.Smoking must be 0, 1 or 2, the rows of kSmoking.
    const TCoding& value = kSmoking[P.Smoking];
    TNarrative text("Observation");
    text.Line("status", "final")
        .Line("category", "Social History")
        .Code("code", code)
        .Line("subject", P.Name)
        .Line("effective", AWhen.DateTime())
        .Code("value", value);
    Entry("Observation", id, "http://hl7.org/fhir/us/core/StructureDefinition/us-core-smokingstatus", AWhen,
          text, [&] {
              W.String("status", "final");
              Concepts("category",
                       {"http://hl7.org/fhir/observation-category", "social-history", "Social History"});
              Concept("code", code);
              Subject();
              Context(AEncounter);
              W.String("effectiveDateTime", AWhen.DateTime());
              W.String("issued", AWhen.Instant(Millis()));
              Concept("valueCodeableConcept", value);
          });
    return id;
}

std::string TRealisticRecords::LabResult(const std::string& AEncounter, const TMoment& AWhen,
                                         const TLab& ALab) {
    const std::string id = Uuid();
    // For total cholesterol a draw of 5250 gives 15000 + 5250 = 20250, printed as 202.50 and
    // flagged, since it is above 20000. A result equal to High counts as normal, in step with the
    // "<=" in the reference range.
    const long value = ALab.Low + Seq.Next(ALab.Range);
    const bool high = value > ALab.High;
    TNarrative text("Observation");
    text.Line("status", "final")
        .Line("category", "Laboratory")
        .Code("code", ALab.Code)
        .Line("subject", P.Name)
        .Line("effective", AWhen.DateTime())
        .Line("value", Fixed(value, 2) + " " + ALab.Unit)
        .Line("interpretation", high ? "High" : "Normal")
        .Line("referenceRange", "<= " + Fixed(ALab.High, 2) + " " + ALab.Unit);
    Entry("Observation", id, "http://hl7.org/fhir/us/core/StructureDefinition/us-core-observationresults",
          AWhen, text, [&] {
              W.String("status", "final");
              Concepts("category", {"http://hl7.org/fhir/observation-category", "laboratory", "Laboratory"});
              Concept("code", ALab.Code);
              Subject();
              Context(AEncounter);
              W.String("effectiveDateTime", AWhen.DateTime());
              W.String("issued", AWhen.Instant(Millis()));
              Quantity("valueQuantity", Fixed(value, 2), ALab.Unit);
              W.Object("interpretation", [&] {
                  W.Array("coding", [&] {
                      Coding({"http://hl7.org/fhir/v2/0078", high ? "H" : "N", high ? "High" : "Normal"});
                  });
              });
              W.Array("referenceRange", [&] {
                  W.Item([&] {
                      Quantity("high", Fixed(ALab.High, 2), ALab.Unit);
                      W.String("text", "<= " + Fixed(ALab.High, 2) + " " + ALab.Unit);
                  });
              });
          });
    return id;
}

// AResults holds the ids returned by LabResult, so the results are written first and the report
// then links to them.
void TRealisticRecords::Report(const std::string& AEncounter, const TMoment& AWhen, const TCoding& ACode,
                               const std::vector<std::string>& AResults) {
    const std::string id = Uuid();
    std::vector<std::vector<std::string>> rows{{"Result"}};
    for (const std::string& result : AResults) rows.push_back({Urn(result)});
    TNarrative text("DiagnosticReport");
    text.Line("status", "final")
        .Line("category", "Laboratory")
        .Code("code", ACode)
        .Line("subject", P.Name)
        .Line("effective", AWhen.DateTime())
        .Line("performer", P.OrganizationName)
        .Table("result", rows);
    Entry("DiagnosticReport", id, "http://hl7.org/fhir/us/core/StructureDefinition/us-core-diagnosticreport",
          AWhen, text, [&] {
              W.String("status", "final");
              W.Object("category", [&] {
                  W.Array("coding", [&] { Coding({"http://hl7.org/fhir/v2/0074", "LAB", "Laboratory"}); });
              });
              Concept("code", ACode);
              Subject();
              Context(AEncounter);
              W.String("effectiveDateTime", AWhen.DateTime());
              // The report is issued an hour after the results were taken, while effectiveDateTime
              // stays at the time of the sample.
              W.String("issued", AWhen.Plus(3600).Instant(Millis()));
              W.Array("performer", [&] {
                  W.Item([&] { Reference("actor", "Organization/" + P.OrganizationId, P.OrganizationName); });
              });
              W.Array("result", [&] {
                  for (const std::string& result : AResults)
                      W.Item([&] { W.String("reference", Urn(result)); });
              });
          });
}

// An AResolvedAfter of zero means the condition is still active, and then no abatement is written.
// The narrative prints both codings, so ACode needs a Secondary, which the rows of kAcute and
// kChronic have.
std::string TRealisticRecords::Condition(const std::string& AEncounter, const TMoment& AOnset,
                                         const TConcept& ACode, int AResolvedAfter) {
    const std::string id = Uuid();
    // Also computed for an active condition, where it equals the onset and is not used.
    const TMoment abated = AOnset.Plus(86400L * AResolvedAfter);
    TNarrative text("Condition");
    text.Line("clinicalStatus", AResolvedAfter ? "resolved" : "active")
        .Line("verificationStatus", "confirmed")
        .Line("category", "Encounter Diagnosis")
        .Code("code", ACode.Primary)
        .Code("code", ACode.Secondary)
        .Line("subject", P.Name)
        .Line("onset", AOnset.DateTime());
    if (AResolvedAfter) text.Line("abatement", abated.DateTime());
    Entry("Condition", id, "http://hl7.org/fhir/us/core/StructureDefinition/us-core-condition", AOnset, text,
          [&] {
              W.String("clinicalStatus", AResolvedAfter ? "resolved" : "active");
              W.String("verificationStatus", "confirmed");
              Concepts("category", {"http://hl7.org/fhir/condition-category", "encounter-diagnosis",
                                    "Encounter Diagnosis"});
              ConceptOf("code", ACode);
              Subject();
              Context(AEncounter);
              W.String("onsetDateTime", AOnset.DateTime());
              if (AResolvedAfter) W.String("abatementDateTime", abated.DateTime());
              W.String("assertedDate", AOnset.Date());
              Reference("asserter", "Practitioner/" + P.PractitionerId, P.PractitionerName);
          });
    return id;
}

// An empty AReason leaves out the link to a condition, in the narrative as well as in the
// resource.
std::string TRealisticRecords::Procedure(const std::string& AEncounter, const TMoment& AStart,
                                         const TCoding& ACode, const std::string& AReason) {
    const std::string id = Uuid();
    // Lasts 15 to 59 minutes: 900 seconds and up to 44 further minutes. The end also serves as the
    // entry's update time.
    const TMoment end = AStart.Plus(900 + 60L * Seq.Next(45));
    TNarrative text("Procedure");
    text.Line("status", "completed")
        .Code("code", ACode)
        .Line("subject", P.Name)
        .Line("performed", AStart.DateTime() + " --> " + end.DateTime())
        .Line("performer", P.PractitionerName);
    if (!AReason.empty()) text.Line("reasonReference", Urn(AReason));
    Entry("Procedure", id, "http://hl7.org/fhir/us/core/StructureDefinition/us-core-procedure", end, text,
          [&] {
              W.String("status", "completed");
              Concept("code", ACode);
              Subject();
              Context(AEncounter);
              W.Object("performedPeriod", [&] {
                  W.String("start", AStart.DateTime());
                  W.String("end", end.DateTime());
              });
              W.Array("performer", [&] {
                  W.Item([&] { Reference("actor", "Practitioner/" + P.PractitionerId, P.PractitionerName); });
              });
              if (!AReason.empty())
                  W.Array("reasonReference", [&] { W.Item([&] { W.String("reference", Urn(AReason)); }); });
          });
    return id;
}

std::string TRealisticRecords::Immunization(const std::string& AEncounter, const TMoment& AWhen,
                                            const TVaccine& AVaccine) {
    const std::string id = Uuid();
    const std::string lot =
        std::to_string(10000 + Seq.Next(90000)) + "-" + std::string(1, static_cast<char>('A' + Seq.Next(26)));
    // The batch expires 200 to 499 days after it was given, so never before the vaccination
    // itself.
    const TMoment expires = AWhen.Plus(86400L * (200 + Seq.Next(300)));
    const bool left = Seq.Next(2) == 0;
    TNarrative text("Immunization");
    text.Line("status", "completed")
        .Line("notGiven", "false")
        .Code("vaccineCode", AVaccine.Vaccine.Primary)
        .Line("patient", P.Name)
        .Line("date", AWhen.DateTime())
        .Line("primarySource", "true")
        .Line("lotNumber", lot)
        .Line("expirationDate", expires.Date())
        .Line("site", left ? "left arm" : "right arm")
        .Line("route", "Injection, intramuscular")
        .Line("doseQuantity", "0.50 mL")
        .Table("vaccinationProtocol",
               {{"Dose", "Target disease", "Status"}, {"1", AVaccine.Disease.Display, "Counts"}});
    Entry("Immunization", id, "http://hl7.org/fhir/us/core/StructureDefinition/us-core-immunization", AWhen,
          text, [&] {
              W.String("status", "completed");
              W.Bool("notGiven", false);
              ConceptOf("vaccineCode", AVaccine.Vaccine);
              Subject("patient");
              // The visit is linked under encounter here, so Context(), which writes the key
              // context, cannot be used.
              Reference("encounter", Urn(AEncounter));
              W.String("date", AWhen.DateTime());
              W.Bool("primarySource", true);
              W.String("lotNumber", lot);
              W.String("expirationDate", expires.Date());
              Concept("site", {"http://hl7.org/fhir/v3/ActSite", left ? "LA" : "RA",
                               left ? "left arm" : "right arm"});
              Concept("route",
                      {"http://hl7.org/fhir/v3/RouteOfAdministration", "IM", "Injection, intramuscular"});
              Quantity("doseQuantity", "0.50", "mL");
              W.Array("practitioner", [&] {
                  W.Item([&] {
                      Concept("role", {"http://hl7.org/fhir/v2/0443", "AP", "Administering Provider"});
                      Reference("actor", "Practitioner/" + P.PractitionerId, P.PractitionerName);
                  });
              });
              W.Array("vaccinationProtocol", [&] {
                  W.Item([&] {
                      W.Integer("doseSequence", 1);
                      W.String("series", "routine");
                      Concepts("targetDisease", AVaccine.Disease);
                      Concept("doseStatus",
                              {"http://hl7.org/fhir/vaccination-protocol-dose-status", "count", "Counts"});
                  });
              });
          });
    return id;
}

// AChronic chooses between two kinds of prescription. A lasting one is active, for 90 days with 3
// repeats and one tablet a day; a short one is stopped and has its dose and length drawn.
void TRealisticRecords::MedicationRequest(const std::string& AEncounter, const TMoment& AWhen,
                                          const TConcept& AMedication, const std::string& AReason,
                                          bool AChronic) {
    const std::string id = Uuid();
    // A chronic prescription makes neither this draw nor the next, so the two kinds advance the
    // sequence by different amounts. Drawn values run from 1 to 3 times a day and from 7 to 14
    // days.
    const int perDay = AChronic ? 1 : 1 + static_cast<int>(Seq.Next(3));
    const int days = AChronic ? 90 : 7 + static_cast<int>(Seq.Next(8));
    const int repeats = AChronic ? 3 : 0;
    const std::string instruction = "Take 1 tablet by mouth " +
                                    std::string(perDay == 1   ? "once"
                                                : perDay == 2 ? "twice"
                                                              : "three times") +
                                    " daily" + (AChronic ? "" : " for " + std::to_string(days) + " days");
    TNarrative text("MedicationRequest");
    text.Line("status", AChronic ? "active" : "stopped")
        .Line("intent", "order")
        .Code("medication", AMedication.Primary)
        .Line("subject", P.Name)
        .Line("authoredOn", AWhen.DateTime())
        .Line("requester", P.PractitionerName + " on behalf of " + P.OrganizationName)
        .Line("dosageInstruction", instruction)
        .Table("dispenseRequest", {{"Repeats", "Quantity", "Supply"},
                                   {std::to_string(repeats), std::to_string(perDay * days) + " tablets",
                                    std::to_string(days) + " days"}});
    Entry("MedicationRequest", id,
          "http://hl7.org/fhir/us/core/StructureDefinition/us-core-medicationrequest", AWhen, text, [&] {
              W.String("status", AChronic ? "active" : "stopped");
              W.String("intent", "order");
              ConceptOf("medicationCodeableConcept", AMedication);
              Subject();
              Context(AEncounter);
              W.String("authoredOn", AWhen.DateTime());
              W.Object("requester", [&] {
                  Reference("agent", "Practitioner/" + P.PractitionerId, P.PractitionerName);
                  Reference("onBehalfOf", "Organization/" + P.OrganizationId, P.OrganizationName);
              });
              if (!AReason.empty())
                  W.Array("reasonReference", [&] { W.Item([&] { W.String("reference", Urn(AReason)); }); });
              W.Array("dosageInstruction", [&] {
                  W.Item([&] {
                      W.Integer("sequence", 1);
                      W.String("text", instruction);
                      W.Object("timing", [&] {
                          W.Object("repeat", [&] {
                              W.Integer("frequency", perDay);
                              W.Number("period", "1.0");
                              W.String("periodUnit", "d");
                          });
                      });
                      W.Bool("asNeededBoolean", false);
                      Concept("route", {kSNOMED, "26643006", "Oral route"});
                      Quantity("doseQuantity", "1.0", "{tbl}");
                  });
              });
              W.Object("dispenseRequest", [&] {
                  W.Object("validityPeriod", [&] {
                      W.String("start", AWhen.DateTime());
                      W.String("end", AWhen.Plus(86400L * 365).DateTime());
                  });
                  // Zero repeats are left out of the resource, though the narrative's table still
                  // shows 0.
                  if (repeats > 0) W.Integer("numberOfRepeatsAllowed", repeats);
                  // Twice a day for 10 days is 20 tablets, scaled to 200 and printed as "20.0".
                  Quantity("quantity", Fixed(perDay * days * 10, 1), "{tbl}");
                  W.Object("expectedSupplyDuration", [&] {
                      W.Number("value", Fixed(days * 10, 1));
                      W.String("unit", "days");
                      W.String("system", kUCUM);
                      W.String("code", "d");
                  });
              });
          });
}

// The activities come as a pointer and a count because one caller passes an array from a table and
// another a local one. They are read during the call and not kept.
void TRealisticRecords::CarePlan(const std::string& AEncounter, const TMoment& AStart, const TCoding& APlan,
                                 const TCoding* AActivities, int AActivityCount,
                                 const std::string& ACondition, bool AActive) {
    const std::string id = Uuid();
    // From 14 to 43 days after the start. It is drawn for an active plan too, which does not print
    // it, so both kinds use the same number of draws.
    const TMoment end = AStart.Plus(86400L * (14 + Seq.Next(30)));
    std::vector<std::vector<std::string>> rows{{"Activity", "Status"}};
    for (int i = 0; i < AActivityCount; ++i)
        rows.push_back({AActivities[i].Display, AActive ? "in-progress" : "completed"});
    TNarrative text("CarePlan");
    text.Line("status", AActive ? "active" : "completed")
        .Line("intent", "plan")
        .Code("category", APlan)
        .Line("subject", P.Name)
        .Line("period", AStart.DateTime() + (AActive ? "" : " --> " + end.DateTime()))
        .Line("addresses", Urn(ACondition))
        .Table("activity", rows);
    Entry("CarePlan", id, "http://hl7.org/fhir/us/core/StructureDefinition/us-core-careplan", AStart, text,
          [&] {
              W.String("status", AActive ? "active" : "completed");
              W.String("intent", "plan");
              W.Array("category", [&] {
                  W.Item([&] {
                      W.Array("coding", [&] {
                          // The category has two codings: a general one that is the same for all
                          // plans, then the plan's own, whose display also becomes the text.
                          Coding(
                              {"http://argonaut.hl7.org", "assess-plan", "Assessment and Plan of Treatment"});
                          Coding(APlan);
                      });
                      W.String("text", APlan.Display);
                  });
              });
              W.String("title", APlan.Display);
              Subject();
              Context(AEncounter);
              W.Object("period", [&] {
                  W.String("start", AStart.DateTime());
                  if (!AActive) W.String("end", end.DateTime());
              });
              W.Array("addresses", [&] { W.Item([&] { W.String("reference", Urn(ACondition)); }); });
              W.Array("activity", [&] {
                  for (int i = 0; i < AActivityCount; ++i)
                      W.Item([&] {
                          W.Object("detail", [&] {
                              Concept("code", AActivities[i]);
                              W.String("status", AActive ? "in-progress" : "completed");
                              Reference("location", "Organization/" + P.OrganizationId, P.OrganizationName);
                          });
                      });
              });
          });
}

// Bills one visit. AItems are the extra services with their price in cents, and ADiagnoses the ids
// of conditions already written. The visit itself costs 75.00 to 174.75 and is the first line.
void TRealisticRecords::Claim(const std::string& AEncounter, const TMoment& AStart, const TMoment& AEnd,
                              const TCoding& AService, const std::vector<std::pair<TCoding, long>>& AItems,
                              const std::vector<std::string>& ADiagnoses) {
    const std::string id = Uuid();
    const long visit = 7500 + 25L * Seq.Next(400);  // cents, multiples of a quarter
    long total = visit;
    std::vector<std::vector<std::string>> rows{{"Sequence", "Service", "Net"},
                                               {"1", AService.Display, Fixed(visit, 2)}};
    for (std::size_t i = 0; i < AItems.size(); ++i) {
        total += AItems[i].second;
        rows.push_back({std::to_string(i + 2), AItems[i].first.Display, Fixed(AItems[i].second, 2)});
    }
    TNarrative text("Claim");
    text.Line("status", "active")
        .Line("type", "professional")
        .Line("use", "complete")
        .Line("patient", P.Name)
        .Line("billablePeriod", AStart.DateTime() + " --> " + AEnd.DateTime())
        .Line("provider", P.PractitionerName)
        .Line("organization", P.OrganizationName)
        .Table("item", rows)
        .Line("total", Fixed(total, 2) + " USD");
    Entry("Claim", id, "http://hl7.org/fhir/StructureDefinition/Claim", AEnd, text, [&] {
        W.String("status", "active");
        Concept("type", {"http://hl7.org/fhir/ex-claimtype", "professional", "Professional"});
        W.String("use", "complete");
        Subject("patient");
        W.Object("billablePeriod", [&] {
            W.String("start", AStart.DateTime());
            W.String("end", AEnd.DateTime());
        });
        W.String("created", AEnd.DateTime());
        Reference("provider", "Practitioner/" + P.PractitionerId, P.PractitionerName);
        Reference("organization", "Organization/" + P.OrganizationId, P.OrganizationName);
        Concept("priority", {"http://hl7.org/fhir/processpriority", "normal", "Normal"});
        // FHIR JSON does not allow empty arrays, and a check-up without a chronic condition has no
        // diagnosis, so the whole member is left out then.
        if (!ADiagnoses.empty())
            W.Array("diagnosis", [&] {
                for (std::size_t i = 0; i < ADiagnoses.size(); ++i)
                    W.Item([&] {
                        W.Integer("sequence", static_cast<long>(i + 1));
                        Reference("diagnosisReference", Urn(ADiagnoses[i]));
                    });
            });
        W.Array("insurance", [&] {
            W.Item([&] {
                W.Integer("sequence", 1);
                W.Bool("focal", true);
                W.Object("coverage", [&] { W.String("display", "Blue Cross Blue Shield"); });
            });
        });
        W.Array("item", [&] {
            W.Item([&] {
                W.Integer("sequence", 1);
                Concept("service", AService);
                W.Array("encounter", [&] { W.Item([&] { W.String("reference", Urn(AEncounter)); }); });
                Money("net", visit);
            });
            for (std::size_t i = 0; i < AItems.size(); ++i)
                W.Item([&] {
                    W.Integer("sequence", static_cast<long>(i + 2));
                    Concept("service", AItems[i].first);
                    Money("net", AItems[i].second);
                });
        });
        Money("total", total);
    });
}

// One record: the patient's organization, practitioner and Patient, their
// allergies, then encounter after encounter with what each produced.
void TRealisticRecords::Record(int AIndex) {
    // Clears what the previous patient left behind, such as names that are filled in later by
    // other methods.
    P = TPatientInfo{};
    // The three ids are drawn ahead of any writing, because the first resources already refer to
    // one another.
    P.Id = Uuid();
    P.OrganizationId = Uuid();
    P.PractitionerId = Uuid();
    P.OrganizationName = std::string(kTowns[Seq.Next(6)].City) + " " +
                         (Seq.Next(2) ? "Family Medicine" : "Community Health Center");
    P.Female = Seq.Next(2) == 0;
    // Born 1940 to 1999, at some minute of the day.
    P.Birth = {(-10957L + static_cast<long>(Seq.Next(21900))) * 86400 + 60L * Seq.Next(1440)};
    P.Smoking = static_cast<int>(Seq.Next(3));
    // First serves as the update time of the three resources below; the loop then moves the same
    // variable forward from visit to visit.
    TMoment visit{(14610L + static_cast<long>(Seq.Next(730))) * 86400};  // 2010 or 2011
    Organization(visit);
    Practitioner(visit);
    Patient(AIndex, visit);
    const int allergies = static_cast<int>(Seq.Next(3));
    // Zero to two allergies, recorded at 09:00 and 10:00. Each is drawn by itself, so the same one
    // can come up twice.
    for (int a = 0; a < allergies; ++a) Allergy(visit.Plus(3600L * (9 + a)));
    // A row number in kChronic, or -1 for none. It lives outside the loop, like the condition's id
    // below, so that later visits can go on treating the same condition.
    int chronic = -1;  // the chronic condition, once diagnosed
    std::string chronicCondition;
    const int encounters = 6 + static_cast<int>(Seq.Next(5));
    for (int e = 0; e < encounters; ++e) {
        // Day() drops the old time of day, so the hours do not add up from visit to visit. The
        // next visit is 40 to 339 days later and starts between 08:00 and 16:55, which keeps the
        // visits in order.
        visit = {(visit.Day() + 40 + static_cast<long>(Seq.Next(300))) * 86400 + 3600L * (8 + Seq.Next(9)) +
                 60L * 5 * Seq.Next(12)};
        // Visits 0, 3, 6 and so on are check-ups, so each record begins with one.
        const bool wellness = e % 3 == 0;
        // Drawn for check-ups too, where the illness is not used. Moving it into the other branch
        // would shift the draws after it.
        const TAcute& acute = kAcute[Seq.Next(4)];
        const TEncounterKind& kind = wellness ? kWellness : (Seq.Next(4) == 0 ? kEmergency : kSymptom);
        // A visit lasts 15 to 60 minutes, in steps of five.
        const TMoment end = visit.Plus(900 + 300L * Seq.Next(10));
        // Drawn here and not in Encounter, since each resource written for this visit needs it.
        const std::string encounter = Uuid();
        Encounter(encounter, kind, visit, end, wellness ? nullptr : &acute.Condition.Primary);
        // The two lists collect charges and condition ids in either branch below, for the claim
        // that ends the visit.
        std::vector<std::pair<TCoding, long>> items;
        std::vector<std::string> diagnoses;
        TMoment at = visit.Plus(300);
        if (wellness) {
            const long height = 1500 + Seq.Next(400), weight = 500 + Seq.Next(600);  // tenths
            // Weight in tenths of a kilogram over height in tenths of a centimetre needs the
            // factor 10000000 to give hundredths of kg/m2. For 70.0 kg and 175.0 cm it is
            // 7000000000 / 3062500 = 2285, printed as 22.85; the rest is cut off, not rounded.
            const long bmi = weight * 10000000L / (height * height);                 // hundredths
            std::vector<std::string> members;
            members.push_back(VitalSign(encounter, at, kHeight, Fixed(height, 1)));
            members.push_back(VitalSign(encounter, at, kWeight, Fixed(weight, 1)));
            members.push_back(VitalSign(encounter, at, kBMI, Fixed(bmi, 2)));
            members.push_back(BloodPressure(encounter, at));
            // Whole numbers are multiplied by ten to print with one decimal, so 72 becomes "72.0".
            // The temperature below is drawn in tenths and printed with two decimals: 370 becomes
            // "37.00".
            members.push_back(VitalSign(encounter, at, kHeartRate, Fixed(10L * (55 + Seq.Next(45)), 1)));
            members.push_back(VitalSign(encounter, at, kRespiration, Fixed(10L * (12 + Seq.Next(8)), 1)));
            members.push_back(VitalSign(encounter, at, kTemperature, Fixed(10L * (361 + Seq.Next(15)), 2)));
            // Comes after the seven measurements, because it needs the ids they returned.
            VitalsPanel(encounter, at, members);
            Smoking(encounter, at);
            // Laboratory work, prescriptions and vaccinations of a check-up are dated 25 minutes
            // after its start.
            at = at.Plus(1200);
            if (Seq.Next(2) == 0) {
                std::vector<std::string> results;
                for (const TLab& lab : kLipids) results.push_back(LabResult(encounter, at, lab));
                Report(encounter, at, {kLOINC, "57698-3", "Lipid Panel"}, results);
                items.push_back({{kLOINC, "57698-3", "Lipid Panel"}, 2000 + 25L * Seq.Next(200)});
            }
            // The draw is made only while no chronic condition is known, and one in three then
            // leads to a diagnosis. Because of the else below, the visit that finds the condition
            // does not also run its follow-up test.
            if (chronic < 0 && Seq.Next(3) == 0) {
                chronic = static_cast<int>(Seq.Next(3));
                const TChronic& condition = kChronic[chronic];
                chronicCondition = Condition(encounter, at, condition.Condition, 0);
                diagnoses.push_back(chronicCondition);
                MedicationRequest(encounter, at, condition.Medication, chronicCondition, true);
                CarePlan(encounter, at, condition.Plan, condition.Activities, 2, chronicCondition, true);
            } else if (chronic >= 0) {
                // Row 1 of kChronic is diabetes, which is followed with Hemoglobin A1c; the others
                // get glucose.
                std::vector<std::string> results{LabResult(encounter, at, chronic == 1 ? kHbA1c : kGlucose)};
                Report(encounter, at, {kLOINC, "51990-0", "Basic Metabolic Panel"}, results);
                // Uses the id kept from the visit that made the diagnosis, so the condition is
                // linked again and not written a second time.
                diagnoses.push_back(chronicCondition);
                MedicationRequest(encounter, at, kChronic[chronic].Medication, chronicCondition, true);
            }
            // Two check-ups in three include a vaccination, which is also charged. The choice
            // among vaccines takes a further draw at the first visit only.
            if (Seq.Next(3) != 0) {
                const TVaccine& vaccine = kVaccines2[e == 0 ? 1 + Seq.Next(2) : 0];
                Immunization(encounter, at, vaccine);
                items.push_back({vaccine.Vaccine.Primary, 1000 + 25L * Seq.Next(400)});
            }
        } else {
            // Written before the rest, since its id is the reason for the procedure and the
            // prescription, what the care plan addresses and the diagnosis on the claim.
            const std::string condition = Condition(encounter, at, acute.Condition, acute.ResolvedAfterDays);
            diagnoses.push_back(condition);
            VitalSign(encounter, at, kTemperature, Fixed(10L * (365 + Seq.Next(25)), 2));
            if (acute.Procedure.System) {
                // Counted from the start of the visit, the procedure begins after 15 minutes, the
                // prescription follows at 25 and the care plan at 30, because at already stands at
                // five.
                Procedure(encounter, at.Plus(600), acute.Procedure, condition);
                items.push_back({acute.Procedure, 5000 + 25L * Seq.Next(2000)});
            }
            MedicationRequest(encounter, at.Plus(1200), acute.Medication, condition, false);
            if (acute.CarePlan) {
                const TCoding activities[] = {
                    {kSNOMED, "304510005", "Recommendation to avoid exercise"},
                    {kSNOMED, "371605008", "Deep breathing and coughing exercises"}};
                CarePlan(encounter, at.Plus(1500), {kSNOMED, "53950000", "Respiratory therapy"}, activities,
                         2, condition, false);
            }
        }
        // Comes last, when the charges and diagnoses of the visit are complete.
        Claim(encounter, visit, end, kind.Type, items, diagnoses);
    }
}

}  // namespace

std::string RealisticRecordsBundleJSON(int APatients, int& AEntries) {
    // The sequence and the text are declared before the writer, which keeps references to both and
    // so has to be destroyed first.
    TSequence sequence{20261216u};
    std::string text;
    TRealisticRecords records(text, sequence);
    // Calls Record from within Bundle, while the entry array is open. With no patients the array
    // prints as [].
    records.Bundle([&] {
        for (int i = 0; i < APatients; ++i) records.Record(i);
    });
    text += '\n';
    // Read after Bundle has returned. The number of entries per patient varies with the draws, so
    // it is counted while writing and cannot be worked out from APatients.
    AEntries = records.Entries;
    return text;
}

}  // namespace mvbench
