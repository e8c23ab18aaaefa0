/*
 * Measures the throughput of CRC32CUpdate on buffers of 1 KiB and 1 MiB, and the time CRC32CText
 * takes on one short type id.
 */
#include "mvfhir/mvUtils.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_CRC32CUpdate(benchmark::State& state) {
    std::vector<unsigned char> data(static_cast<std::size_t>(state.range(0)));
    // The product is cut to its low byte: i = 9 gives 279 - 256 = 23.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31);
    for (auto _ : state) benchmark::DoNotOptimize(mv::CRC32CUpdate(0, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CRC32CUpdate)->Arg(1 << 10)->Arg(1 << 20);

void BM_CRC32CText_TypeId(benchmark::State& state) {
    const std::string id = "3__Patient.Contact";
    for (auto _ : state) benchmark::DoNotOptimize(mv::CRC32CText(id));
}
BENCHMARK(BM_CRC32CText_TypeId);

}  // namespace
