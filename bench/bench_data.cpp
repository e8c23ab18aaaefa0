#include "bench_data.h"

#include <cstdint>

namespace mvbench {

namespace {

const char* const kFamilies[] = {"Smith", "Johnson", "Williams", "Brown", "Jones", "Garc\xC3\xAD" "a", "Miller", "Davis"};
const char* const kGiven[] = {"James", "Mary", "John", "Patricia", "Robert", "Jennifer", "Michael", "Linda", "Jos\xC3\xA9"};
const char* const kCities[] = {"Springfield", "Riverside", "Franklin", "Greenville", "Bristol", "Clinton"};

// A small linear congruential generator: the same numbers on every machine.
struct TSequence {
    std::uint32_t state;
    std::uint32_t Next(std::uint32_t ALimit) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % ALimit;
    }
};

void AppendPatient(std::string& AOut, int AIndex, TSequence& ASeq) {
    const std::string id = "pat-" + std::to_string(AIndex);
    const char* family = kFamilies[ASeq.Next(8)];
    const char* given = kGiven[ASeq.Next(9)];
    AOut += R"({"fullUrl" : "http://example.org/fhir/Patient/)" + id + R"(", "resource" : {"resourceType" : "Patient", "id" : ")" + id + R"(", )";
    AOut += R"("meta" : {"versionId" : "1", "lastUpdated" : "2017-0)" + std::to_string(1 + ASeq.Next(9)) + R"(-12T10:00:00Z"}, )";
    AOut += R"("text" : {"status" : "generated", "div" : "<div xmlns=\"http://www.w3.org/1999/xhtml\">)" + std::string(given) + " " + family + R"(</div>"}, )";
    AOut += R"("extension" : [{"url" : "http://hl7.org/fhir/StructureDefinition/patient-birthPlace", "valueAddress" : {"city" : ")" + std::string(kCities[ASeq.Next(6)]) + R"("}}], )";
    AOut += R"("identifier" : [{"use" : "usual", "system" : "urn:oid:1.2.36.146.595.217.0.1", "value" : ")" + std::to_string(100000 + AIndex) + R"("}, {"system" : "http://hospital.example.org/mrn", "value" : "MRN)" + std::to_string(ASeq.Next(1000000)) + R"("}], )";
    AOut += R"("active" : true, "name" : [{"use" : "official", "family" : ")" + std::string(family) + R"(", "given" : [")" + given + R"(", ")" + kGiven[ASeq.Next(9)] + R"("]}, {"use" : "nickname", "given" : [")" + kGiven[ASeq.Next(9)] + R"("]}], )";
    AOut += R"("telecom" : [{"system" : "phone", "value" : "(03) 5555 )" + std::to_string(1000 + ASeq.Next(9000)) + R"(", "use" : "home"}, {"system" : "email", "value" : "patient)" + std::to_string(AIndex) + R"(@example.org", "use" : "work", "rank" : 2}], )";
    AOut += R"("gender" : ")" + std::string(ASeq.Next(2) ? "male" : "female") + R"(", "birthDate" : "19)" + std::to_string(40 + ASeq.Next(60)) + R"(-0)" + std::to_string(1 + ASeq.Next(9)) + R"(-1)" + std::to_string(ASeq.Next(10)) + R"(", "deceasedBoolean" : false, )";
    AOut += R"("address" : [{"use" : "home", "line" : [")" + std::to_string(1 + ASeq.Next(999)) + R"( Main Street", "Apt )" + std::to_string(ASeq.Next(50)) + R"("], "city" : ")" + kCities[ASeq.Next(6)] + R"(", "postalCode" : ")" + std::to_string(10000 + ASeq.Next(89999)) + R"(", "country" : "US", "period" : {"start" : "2001-05-06"}}], )";
    AOut += R"("managingOrganization" : {"reference" : "Organization/1"}}, "search" : {"mode" : "match", "score" : 1}})";
}

}  // namespace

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

}  // namespace mvbench
