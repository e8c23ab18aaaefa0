// FHIR XML reading and writing on the same 1,000-Patient Bundle as the JSON
// benchmarks.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "bench_data.h"
#include "mvfhir/mvFHIRObject.h"

namespace {

constexpr int kPatients = 1000;

// The first call loads the definitions if needed, converts the generated JSON to XML and keeps the
// result. That is why the benchmarks here have no loading step of their own.
const std::string& BundleXML() {
    static const std::string text = [] {
        if (!mv::GlobalFHIRLibrary()->GetType("Patient", mv::fverSTU3, ""))
            mv::GlobalFHIRLibrary()->LoadFromFile(MV_DEFINITIONS_FILE);
        return mv::GlobalFHIRLibrary()
            ->CreateResource("", mv::fverSTU3, "", mvbench::PatientBundleJSON(kPatients), mv::ffmtJSON)
            ->AsXML();
    }();
    return text;
}

std::unique_ptr<mv::TMVFHIRObject> ReadBundle() {
    // BundleXML is evaluated as an argument, so the definitions are loaded before CreateResource
    // runs.
    auto bundle = mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", BundleXML(), mv::ffmtXML);
    if (bundle->GetArrayLen("entry") != kPatients) throw std::runtime_error("the Bundle lost entries");
    return bundle;
}

void BM_FHIRXMLRead(benchmark::State& state) {
    // Destroying the Bundle falls inside the iteration and is timed with the read.
    for (auto _ : state) benchmark::DoNotOptimize(ReadBundle().get());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BundleXML().size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPatients);
    state.counters["input_MB"] = static_cast<double>(BundleXML().size()) / 1e6;
}
BENCHMARK(BM_FHIRXMLRead)->Unit(benchmark::kMillisecond);

void BM_FHIRXMLWrite(benchmark::State& state) {
    // The Bundle is read once before the loop, which leaves only the writing in the timing.
    auto bundle = ReadBundle();
    std::size_t written = 0;
    for (auto _ : state) {
        std::string text = bundle->AsXML();
        written = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
    // Items are Patients, so this rate can be set beside the JSON one even though the two texts
    // differ in size.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPatients);
}
BENCHMARK(BM_FHIRXMLWrite)->Unit(benchmark::kMillisecond);

}  // namespace
