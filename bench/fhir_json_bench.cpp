// FHIR JSON reading (text to FHIR objects) and writing on a searchset Bundle
// of 1,000 Patients.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "bench_data.h"
#include "mvfhir/mvFHIRObject.h"

namespace {

constexpr int kPatients = 1000;

// The text is generated on the first call and kept, so later iterations and the size counters use
// the same string.
const std::string& BundleText() {
    static const std::string text = mvbench::PatientBundleJSON(kPatients);
    return text;
}

// A successful lookup of Patient shows that the definitions are present, so whichever benchmark
// runs second does not load them again.
void LoadLibrary() {
    if (!mv::GlobalFHIRLibrary()->GetType("Patient", mv::fverSTU3, ""))
        mv::GlobalFHIRLibrary()->LoadFromFile(MV_DEFINITIONS_FILE);
}

std::unique_ptr<mv::TMVFHIRObject> ReadBundle() {
    auto bundle = mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", BundleText(), mv::ffmtJSON);
    if (bundle->GetArrayLen("entry") != kPatients) throw std::runtime_error("the Bundle lost entries");
    return bundle;
}

void BM_FHIRJSONRead(benchmark::State& state) {
    LoadLibrary();
    // The temporary Bundle is destroyed at the end of each iteration, so the time includes freeing
    // it.
    for (auto _ : state) benchmark::DoNotOptimize(ReadBundle().get());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BundleText().size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPatients);
    state.counters["input_MB"] = static_cast<double>(BundleText().size()) / 1e6;
}
BENCHMARK(BM_FHIRJSONRead)->Unit(benchmark::kMillisecond);

void BM_FHIRJSONWrite(benchmark::State& state) {
    LoadLibrary();
    // Read once outside the loop, so only AsJSON and the release of its text are timed.
    auto bundle = ReadBundle();
    std::size_t written = 0;
    for (auto _ : state) {
        std::string text = bundle->AsJSON();
        written = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    // Bytes are counted from the output, which need not be as long as the text read.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPatients);
}
BENCHMARK(BM_FHIRJSONWrite)->Unit(benchmark::kMillisecond);

}  // namespace
