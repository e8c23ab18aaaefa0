// Value-model JSON reading and writing on a FHIR-shaped text, with RapidJSON's
// DOM parse of the same text as the yardstick.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <stdexcept>

#include "bench_data.h"
#include "mvfhir/mvObject.h"

namespace {

// Generated once and shared by the three benchmarks, so both parsers read the same bytes. No FHIR
// definitions are loaded, because the value model works on plain JSON.
const std::string& BundleText() {
    static const std::string text = mvbench::PatientBundleJSON(8000);
    return text;
}

void BM_JSONRead_Ours(benchmark::State& state) {
    const std::string& text = BundleText();
    for (auto _ : state) {
        // Declared inside the loop so that each parse starts at offset 0.
        std::size_t position = 0;
        auto value = mv::ParseJSON(text, position);
        benchmark::DoNotOptimize(value.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_JSONRead_Ours)->Unit(benchmark::kMillisecond);

void BM_JSONRead_RapidJSON(benchmark::State& state) {
    const std::string& text = BundleText();
    for (auto _ : state) {
        rapidjson::Document document;
        // This form of Parse leaves the source text unchanged, so the shared string serves every
        // iteration.
        document.Parse(text.data(), text.size());
        // A refused text would end the parse early and look fast, so it stops the benchmark
        // instead.
        if (document.HasParseError()) throw std::runtime_error("RapidJSON refused the benchmark text");
        benchmark::DoNotOptimize(&document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JSONRead_RapidJSON)->Unit(benchmark::kMillisecond);

void BM_JSONWrite_Ours(benchmark::State& state) {
    std::size_t position = 0;
    // Parsed once ahead of the loop, so only the writing is timed.
    auto value = mv::ParseJSON(BundleText(), position);
    std::size_t written = 0;
    for (auto _ : state) {
        std::string text = value->AsJSON();
        written = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}
BENCHMARK(BM_JSONWrite_Ours)->Unit(benchmark::kMillisecond);

}  // namespace
