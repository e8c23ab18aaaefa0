// The registry's hot paths: loading the STU3 and R4 libraries, type lookups, and
// making a resource and filling it through paths.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "mvfhir/mvFHIRObject.h"

namespace {

std::string LibraryBytes(const char* APath) {
    std::ifstream file(APath, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The lookup of Patient serves as the test for loaded definitions, so repeated calls cost one
// lookup and no second load.
void EnsureLibraryLoaded() {
    if (!mv::GlobalFHIRLibrary()->GetType("Patient", mv::fverSTU3, ""))
        mv::GlobalFHIRLibrary()->LoadFromFile(MV_DEFINITIONS_FILE);
}

// Loads one release's library (the argument: 3 for STU3, 4 for R4) into a
// fresh registry.
void BM_LoadLibrary(benchmark::State& state) {
    // Only 4 selects the R4 file; other arguments fall to STU3. The bytes are read before the
    // loop, so disk access stays out of the timing.
    const std::string bytes = LibraryBytes(state.range(0) == 4 ? MV_R4_DEFINITIONS_FILE : MV_DEFINITIONS_FILE);
    for (auto _ : state) {
        // A new registry per iteration makes each load start from nothing; its destruction is
        // timed with it.
        mv::TMVFHIRLibraryHelper registry;
        std::istringstream stream(bytes);
        registry.LoadFromStream(stream);
        benchmark::DoNotOptimize(registry.DefinitionList().Count());
    }
    state.counters["file_KB"] = static_cast<double>(bytes.size()) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadLibrary)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_GetType(benchmark::State& state) {
    EnsureLibraryLoaded();
    const char* const names[] = {"Patient", "HumanName", "string", "Bundle.Entry", "CodeableConcept", "dateTime"};
    std::size_t i = 0;
    // The index cycles through the table, so 7 % 6 picks names[1], HumanName. The 6 must follow
    // the table's length. Varying the names keeps the figure from resting on a single type.
    for (auto _ : state) benchmark::DoNotOptimize(mv::GlobalFHIRLibrary()->GetType(names[i++ % 6], mv::fverSTU3, ""));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_GetType);

void BM_CreatePatientAndSetTwelvePaths(benchmark::State& state) {
    EnsureLibraryLoaded();
    for (auto _ : state) {
        // Each iteration starts with a new Patient, so every path is set on an object that does
        // not have it yet. List positions in paths start at 1, and the second given name is
        // appended after the first. One item is the whole Patient, not a single path.
        auto patient = mv::GlobalFHIRLibrary()->CreateResource("Patient", mv::fverSTU3, "");
        patient->SetString("id/value", "example");
        patient->SetBoolean("active/value", true);
        patient->SetString("text/status/value", "generated");
        patient->SetString("identifier(1)/system/value", "urn:oid:1.2.36.146.595.217.0.1");
        patient->SetString("identifier(1)/value/value", "12345");
        patient->SetString("name(1)/family/value", "Chalmers");
        patient->SetString("name(1)/given(1)/value", "Peter");
        patient->SetString("name(1)/given(2)/value", "James");
        patient->SetString("telecom(1)/value/value", "(03) 5555 6473");
        patient->SetString("gender/value", "male");
        patient->SetString("birthDate/value", "1974-12-25");
        patient->SetString("address(1)/city/value", "PleasantVille");
        benchmark::DoNotOptimize(patient.get());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CreatePatientAndSetTwelvePaths);

}  // namespace
