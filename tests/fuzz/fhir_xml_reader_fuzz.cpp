// Any bytes as FHIR XML either raise an EMVError or make a resource whose
// written JSON and XML read back and write the same text (fhir_round_trip.h).
#include "fhir_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mvfuzz::CheckRoundTrip(std::string_view(reinterpret_cast<const char*>(data), size), mv::ffmtXML);
    return 0;
}
