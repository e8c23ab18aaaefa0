// mvfhir, and as the ceiling RapidJSON's DOM and pugixml, on the comparison's
// workloads (bench/compare/run.sh). Usage:
//   mvfhir_compare INPUT_DIR MVFRSTU3.MVL [MVFRR4.MVL]
//                                                  timings, one "workload value unit" line each
//                                                  (wall-clock rates, and "_cpu" ones on CPU time);
//                                                  the R4 library defaults to MVFRR4.MVL beside
//                                                  the STU3 one ("startup_r4" is left out without)
//   mvfhir_compare --startup MVFRSTU3.MVL [MVFRR4.MVL]
//                                                  the start-up timings only
//   mvfhir_compare --startup-once LIBRARY.MVL      load the library once into a fresh registry in
//                                                  CountedStartup (for callgrind), after one
//                                                  uncounted load
//   mvfhir_compare --hold INPUT_DIR MVFRSTU3.MVL NAME FORMAT
//                                                  read one input and hold it; prints the heap it holds
//   mvfhir_compare --read-once INPUT_DIR MVFRSTU3.MVL NAME FORMAT
//                                                  read one input once in CountedRead (for callgrind)
//   mvfhir_compare --read-free-once INPUT_DIR MVFRSTU3.MVL NAME FORMAT
//                                                  read one input and free what was read, once in
//                                                  CountedReadAndFree (for callgrind): what the
//                                                  timed read loop does
//   mvfhir_compare --write-once INPUT_DIR MVFRSTU3.MVL NAME FORMAT
//                                                  read one input, then write it once in CountedWrite
//                                                  (for callgrind)
//   mvfhir_compare --generate INPUT_DIR MVFRSTU3.MVL EXAMPLES_DIR
//                                                  write the inputs (patients, examples, records and
//                                                  realistic Bundles, JSON and XML) and entries.txt
#include <rapidjson/document.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <filesystem>

#include "../bench_data.h"
#include "mvfhir/mvFHIRObject.h"

namespace {

using Clock = std::chrono::steady_clock;

// Binary mode keeps the bytes as they are on disk, so the size of the returned text can be used
// for the MB/s figures.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The clock covers the CPU time of the whole process, all threads included. A single value means
// little; Median uses the difference between two.
double CPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Seconds per run, on the wall clock and in CPU time.
struct TTiming {
    double Wall;
    double CPU;
};

// Medians of three samples, each repeating the work for at least half a
// second (run.sh takes the median over interleaved rounds as well).
TTiming Median(const std::function<void()>& work) {
    // One run goes untimed, so that first-use costs such as lazily built state and cold caches
    // stay out of the first sample.
    work();  // warm-up
    std::vector<double> walls, cpus;
    for (int sample = 0; sample < 3; ++sample) {
        const auto start = Clock::now();
        const double cpuStart = CPUSeconds();
        int runs = 0;
        double elapsed = 0;
        // The body runs before the time is tested, so runs is at least 1 when it is used as a
        // divisor. Work of 0.2 s stops after three runs at 0.6 s, and the sample is 0.6 / 3.
        do {
            work();
            ++runs;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < 0.5);
        walls.push_back(elapsed / runs);
        cpus.push_back((CPUSeconds() - cpuStart) / runs);
    }
    // The two lists are sorted apart from each other, so the wall and CPU medians may come from
    // different samples. Index 1 is the middle of three.
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    return {walls[1], cpus[1]};
}

void Report(const std::string& workload, double value, const char* unit) {
    std::printf("%s %.6g %s\n", workload.c_str(), value, unit);
}

// Shared by the timed and untimed reads. The count check stops a read that drops entries from
// passing as a fast one. The global library must have its definitions loaded first, which main
// does before each call.
std::unique_ptr<mv::TMVFHIRObject> Read(const std::string& text, mv::TMVFHIRFormat format, int entries) {
    auto bundle = mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", text, format);
    if (bundle->GetArrayLen("entry") != entries) throw std::runtime_error("the Bundle lost entries");
    return bundle;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    // A failed open ends up here as well, since writing to an unopened stream leaves it in a
    // failed state.
    if (!file) throw std::runtime_error("cannot write " + path);
}

// The inputs' names and entry counts, as entries.txt records them.
std::vector<std::pair<std::string, int>> Inputs(const std::string& dir) {
    std::vector<std::pair<std::string, int>> inputs;
    // Fields are split on whitespace, so an input's name must not contain any. Reading stops at
    // the first pair that does not parse.
    std::istringstream lines(ReadFile(dir + "/entries.txt"));
    std::string name;
    int entries = 0;
    while (lines >> name >> entries) inputs.emplace_back(name, entries);
    return inputs;
}

int EntriesOf(const std::string& dir, const std::string& name) {
    for (const auto& [input, entries] : Inputs(dir))
        if (input == name) return entries;
    // A name that entries.txt does not list is an error, because without a count Read has nothing
    // to check against.
    throw std::runtime_error("no input " + name);
}

// Reads text that must hold no oddities: any issue the read log records fails
// the generation, naming the first few.
std::unique_ptr<mv::TMVFHIRObject> ReadWithoutIssues(const std::string& name, const std::string& text,
                                                     mv::TMVFHIRFormat format, int entries) {
    mv::TMVFHIRReadLog log;
    auto bundle = mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", text, format, &log);
    if (!log.Issues().empty()) {
        std::string message = name + (format == mv::ffmtXML ? ".xml" : ".json") + ": " +
                              std::to_string(log.Issues().size()) + " read issues";
        for (std::size_t i = 0; i < log.Issues().size() && i < 5; ++i)
            message += "\n  " + log.Issues()[i].Text();
        throw std::runtime_error(message);
    }
    if (bundle->GetArrayLen("entry") != entries) throw std::runtime_error(name + ": the Bundle lost entries");
    return bundle;
}

// The searchset of 1,000 Patients, a collection Bundle holding each official
// JSON example as one entry, a collection of 200 patient records (Patient,
// Encounter, Observation, Condition, Procedure, Immunization), and one of 8
// realistic patient records (shaped like exported ones, see
// RealisticRecordsBundleJSON); each also as FHIR XML, written from the Bundle
// read. The realistic records must read without issues, in JSON and in XML.
void Generate(const std::string& dir, const std::string& examplesDir) {
    std::filesystem::create_directories(dir);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(examplesDir))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string examples = R"({"resourceType" : "Bundle", "id" : "examples", "type" : "collection", "entry" : [)";
    for (std::size_t i = 0; i < files.size(); ++i) {
        examples += (i ? "," : "") + std::string(R"({"resource" : )") + ReadFile(files[i].string()) + "}";
    }
    examples += "]}";
    int recordEntries = 0;
    std::string records = mvbench::RecordsBundleJSON(200, recordEntries);
    int realisticEntries = 0;
    std::string realistic = mvbench::RealisticRecordsBundleJSON(8, realisticEntries);
    // Name, JSON text, entries, and whether it must read without issues.
    const std::tuple<const char*, std::string, int, bool> inputs[] = {
        {"patients", mvbench::PatientBundleJSON(1000), 1000, false},
        {"examples", examples, static_cast<int>(files.size()), false},
        {"records", records, recordEntries, false},
        {"realistic", realistic, realisticEntries, true}};
    std::string counts;
    for (const auto& [name, json, entries, clean] : inputs) {
        WriteFile(dir + "/" + name + ".json", json);
        auto bundle = clean
                          ? ReadWithoutIssues(name, json, mv::ffmtJSON, entries)
                          : mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", json, mv::ffmtJSON);
        const std::string xml = bundle->AsXML();
        if (clean) ReadWithoutIssues(name, xml, mv::ffmtXML, entries);
        WriteFile(dir + "/" + name + ".xml", xml);
        counts += std::string(name) + " " + std::to_string(entries) + "\n";
    }
    WriteFile(dir + "/entries.txt", counts);
}

// Anything other than "xml" counts as JSON.
mv::TMVFHIRFormat FormatNamed(const std::string& format) { return format == "xml" ? mv::ffmtXML : mv::ffmtJSON; }

// Reads one input once: the only work callgrind counts (--toggle-collect).
__attribute__((noinline)) std::unique_ptr<mv::TMVFHIRObject> CountedRead(const std::string& text,
                                                                        mv::TMVFHIRFormat format, int entries) {
    // The noinline attribute keeps this a function of its own in the binary, which callgrind needs
    // to switch collection on at its entry and off at its return.
    return Read(text, format, entries);
}

__attribute__((noinline)) void CountedReadAndFree(const std::string& text, mv::TMVFHIRFormat format, int entries) {
    Read(text, format, entries);
}

// Loads a definitions library into a fresh registry: the start-up measured
// (the registry's destruction included).
void Startup(const std::string& libraryBytes) {
    mv::TMVFHIRLibraryHelper registry;
    std::istringstream stream(libraryBytes);
    registry.LoadFromStream(stream);
}

// One start-up: the only work callgrind counts (--toggle-collect). Not a tail
// call, so that callgrind sees it return.
__attribute__((noinline)) void CountedStartup(const std::string& libraryBytes) {
    Startup(libraryBytes);
    asm volatile("" ::: "memory");
}

// The R4 library: the one named, else MVFRR4.MVL beside the STU3 one; empty
// when there is none.
std::string R4Library(const std::string& stu3Library, int argc, char** argv, int at) {
    if (argc > at) return argv[at];
    const std::filesystem::path beside = std::filesystem::path(stu3Library).parent_path() / "MVFRR4.MVL";
    return std::filesystem::is_regular_file(beside) ? beside.string() : std::string();
}

// The start-up lines, STU3 ("startup") and R4 ("startup_r4") when given.
void ReportStartups(const std::string& stu3Library, const std::string& r4Library) {
    for (const auto& [workload, library] : {std::pair{"startup", stu3Library}, std::pair{"startup_r4", r4Library}}) {
        if (library.empty()) continue;
        const std::string libraryBytes = ReadFile(library);
        const TTiming startup = Median([&] { Startup(libraryBytes); });
        Report(workload, startup.Wall * 1000, "ms");
        Report(std::string(workload) + "_cpu", startup.CPU * 1000, "ms");
    }
}

// Writes one object once in its input's format: the only work callgrind counts.
__attribute__((noinline)) std::size_t CountedWrite(const mv::TMVFHIRObject& bundle, mv::TMVFHIRFormat format) {
    return (format == mv::ffmtXML ? bundle.AsXML() : bundle.AsJSON()).size();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 5 && std::strcmp(argv[1], "--generate") == 0) {
            mv::GlobalFHIRLibrary()->LoadFromFile(argv[3]);
            Generate(argv[2], argv[4]);
            return 0;
        }
        if (argc == 6 && (std::strcmp(argv[1], "--hold") == 0 || std::strcmp(argv[1], "--read-once") == 0 ||
                          std::strcmp(argv[1], "--read-free-once") == 0 || std::strcmp(argv[1], "--write-once") == 0)) {
            const std::string dir = argv[2], name = argv[4], format = argv[5];
            mv::GlobalFHIRLibrary()->LoadFromFile(argv[3]);
            const std::string text = ReadFile(dir + "/" + name + "." + format);
            const int entries = EntriesOf(dir, name);
            if (std::strcmp(argv[1], "--read-once") == 0) {
                Read(text, FormatNamed(format), entries);  // definitions linked before counting
                CountedRead(text, FormatNamed(format), entries);
                return 0;
            }
            if (std::strcmp(argv[1], "--read-free-once") == 0) {
                Read(text, FormatNamed(format), entries);  // definitions linked before counting
                CountedReadAndFree(text, FormatNamed(format), entries);
                return 0;
            }
            if (std::strcmp(argv[1], "--write-once") == 0) {
                auto bundle = Read(text, FormatNamed(format), entries);
                (void)(format == "xml" ? bundle->AsXML() : bundle->AsJSON());  // first-use caches filled before counting
                const std::size_t size = CountedWrite(*bundle, FormatNamed(format));
                std::printf("wrote %zu bytes\n", size);
                return 0;
            }
            const std::size_t before = mallinfo2().uordblks;
            auto held = Read(text, FormatNamed(format), entries);
            const double heldMB = static_cast<double>(mallinfo2().uordblks - before) / 1e6;
            std::printf("held %.1f MB for %.2f MB of input (%.1f x)\n", heldMB, text.size() / 1e6,
                        heldMB / (text.size() / 1e6));
            return 0;
        }
        if (argc == 3 && std::strcmp(argv[1], "--startup-once") == 0) {
            const std::string libraryBytes = ReadFile(argv[2]);
            Startup(libraryBytes);  // code and allocator warmed before counting
            CountedStartup(libraryBytes);
            return 0;
        }
        if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--startup") == 0) {
            ReportStartups(argv[2], R4Library(argv[2], argc, argv, 3));
            return 0;
        }
        if (argc != 3 && argc != 4) {
            std::fprintf(stderr, "usage: mvfhir_compare INPUT_DIR MVFRSTU3.MVL [MVFRR4.MVL] (see the file's head)\n");
            return 2;
        }
        const std::string dir = argv[1];
        const std::string library = argv[2];
        ReportStartups(library, R4Library(library, argc, argv, 3));
        mv::GlobalFHIRLibrary()->LoadFromFile(library);

        for (const auto& [name, entries] : Inputs(dir)) {
            for (const char* format : {"json", "xml"}) {
                const bool json = std::strcmp(format, "json") == 0;
                const mv::TMVFHIRFormat encoding = FormatNamed(format);
                const std::string text = ReadFile(dir + "/" + name + "." + format);
                const double megabytes = static_cast<double>(text.size()) / 1e6;
                auto bundle = Read(text, encoding, entries);
                const TTiming read = Median([&] { Read(text, encoding, entries); });
                const std::string written = json ? bundle->AsJSON() : bundle->AsXML();
                Read(written, encoding, entries);  // the round trip holds
                const TTiming write = Median([&] { (void)(json ? bundle->AsJSON() : bundle->AsXML()); });
                const std::string prefix = std::string(format) + "_";
                const double writtenMB = static_cast<double>(written.size()) / 1e6;
                for (const auto& [suffix, readTime, writeTime] :
                     {std::tuple{"", read.Wall, write.Wall}, std::tuple{"_cpu", read.CPU, write.CPU}}) {
                    Report(prefix + "read_" + name + suffix, megabytes / readTime, "MB/s");
                    Report(prefix + "read_" + name + "_resources" + suffix, entries / readTime, "resources/s");
                    Report(prefix + "write_" + name + suffix, writtenMB / writeTime, "MB/s");
                    Report(prefix + "write_" + name + "_resources" + suffix, entries / writeTime, "resources/s");
                }
                const TTiming ceiling = Median([&] {
                    if (json) {
                        rapidjson::Document document;
                        document.Parse(text.data(), text.size());
                        if (document.HasParseError()) throw std::runtime_error("RapidJSON refused the text");
                    } else {
                        pugi::xml_document document;
                        if (!document.load_buffer(text.data(), text.size())) throw std::runtime_error("pugixml refused");
                    }
                });
                Report("ceiling_" + prefix + "read_" + name, megabytes / ceiling.Wall, "MB/s");
                Report("ceiling_" + prefix + "read_" + name + "_cpu", megabytes / ceiling.CPU, "MB/s");
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mvfhir_compare: %s\n", e.what());
        return 1;
    }
    return 0;
}
