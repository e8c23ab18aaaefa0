// Peak memory of reading the 1,000-Patient Bundle, per MB of input.
// Usage: mvfhir_memory json|xml
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "bench_data.h"
#include "mvfhir/mvFHIRObject.h"

namespace {

long PeakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const bool xml = argc > 1 && std::strcmp(argv[1], "xml") == 0;
    mv::GlobalFHIRLibrary()->LoadFromFile(MV_DEFINITIONS_FILE);
    std::string text = mvbench::PatientBundleJSON(1000);
    if (xml) text = mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", text, mv::ffmtJSON)->AsXML();
    const long before = PeakKilobytes();
    const std::size_t heldBefore = mallinfo2().uordblks;
    auto bundle = mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", text,
                                                          xml ? mv::ffmtXML : mv::ffmtJSON);
    const long after = PeakKilobytes();
    const double heldMB = static_cast<double>(mallinfo2().uordblks - heldBefore) / 1e6;
    const double inputMB = static_cast<double>(text.size()) / 1e6;
    const double peakMB = static_cast<double>(after - before) / 1024.0;
    // The peak is meaningful for JSON only: making the XML text raised it first.
    std::printf("%s input %.2f MB, entries %d, held after reading %.1f MB (%.1f x input), peak growth %.1f MB (%.1f x)\n",
                xml ? "XML" : "JSON", inputMB, bundle->GetArrayLen("entry"), heldMB, heldMB / inputMB, peakMB,
                peakMB / inputMB);
    return 0;
}
