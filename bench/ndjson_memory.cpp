// Throughput and peak memory of reading patient records as NDJSON, as a
// streamed Bundle and as a whole Bundle, each read in its own process.
// Usage:
//   mvfhir_ndjson_memory make FILE.ndjson FILE.json MB   write both forms of about MB megabytes
//   mvfhir_ndjson_memory ndjson|stream|whole FILE        read one form, print MB/s and peak RSS
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_data.h"
#include "mvfhir/mvFHIRObject.h"
#include "mvfhir/mvFhirBundleStream.h"
#include "mvfhir/mvFhirNdjson.h"

namespace {

double PeakMB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Batches of generated records, each entry's resource written as an NDJSON
// line and as an entry of one collection Bundle, until AMegabytes.
int Make(const char* ANdjsonPath, const char* ABundlePath, double AMegabytes) {
    std::ofstream ndjson(ANdjsonPath, std::ios::binary);
    std::ofstream bundle(ABundlePath, std::ios::binary);
    mv::NdjsonWriter lines(ndjson);
    bundle << R"({"resourceType" : "Bundle", "type" : "collection", "entry" : [)";
    std::uint64_t written = 0;
    bool first = true;
    while (static_cast<double>(written) < AMegabytes * 1e6) {
        int entries = 0;
        auto batch = mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", mvbench::RecordsBundleJSON(100, entries),
                                                             mv::ffmtJSON);
        for (int i = 1; i <= entries; ++i) {
            auto* resource = dynamic_cast<mv::TMVFHIRObject*>(batch->GetValue("entry(" + std::to_string(i) + ")/resource"));
            const std::string text = resource->AsString();
            lines.Write(*resource);
            bundle << (first ? "" : ",") << R"({"resource" : )" << text << "}";
            first = false;
            written += text.size() + 1;
        }
    }
    bundle << "]}\n";
    std::printf("wrote %.1f MB of NDJSON (%lld resources)\n", static_cast<double>(written) / 1e6,
                static_cast<long long>(lines.Count()));
    return ndjson && bundle ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mvfhir_ndjson_memory make FILE.ndjson FILE.json MB | ndjson|stream|whole FILE\n");
        return 2;
    }
    mv::GlobalFHIRLibrary()->LoadFromFile(MV_DEFINITIONS_FILE);
    const std::string mode = argv[1];
    if (mode == "make" && argc == 5) return Make(argv[2], argv[3], std::atof(argv[4]));
    std::ifstream probe(argv[2], std::ios::binary | std::ios::ate);
    const double inputMB = static_cast<double>(probe.tellg()) / 1e6;
    const double baseline = PeakMB();
    const auto start = std::chrono::steady_clock::now();
    long long resources = 0;
    if (mode == "ndjson") {
        mv::NdjsonReader reader(argv[2]);
        while (auto resource = reader.Next()) ++resources;
    } else if (mode == "stream") {
        mv::BundleStreamReader reader(argv[2]);
        mv::StreamedEntry entry;
        while (reader.Next(entry)) ++resources;
    } else if (mode == "whole") {
        std::ifstream file(argv[2], std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        auto bundle = mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", text, mv::ffmtJSON);
        resources = bundle->GetArrayLen("entry");
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-6s %8.1f MB  %8lld resources  %6.2f s  %6.1f MB/s  peak RSS %7.1f MB (%.1f MB before reading)\n",
                mode.c_str(), inputMB, resources, seconds, inputMB / seconds, PeakMB(), baseline);
    return 0;
}
