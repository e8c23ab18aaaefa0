// mvfhir, and as the ceiling RapidJSON's DOM and pugixml, on the comparison's
// workloads (bench/compare/run.sh). Usage:
//   mvfhir_compare INPUT_DIR MVFRSTU3.MVL          timings, one "workload value unit" line each
//   mvfhir_compare --hold INPUT_DIR MVFRSTU3.MVL   parse the 1,000-Patient Bundle and hold it
//   mvfhir_compare --generate INPUT_DIR MVFRSTU3.MVL EXAMPLES_DIR
//                                                  write the inputs: patients and examples Bundles,
//                                                  JSON and XML
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <filesystem>

#include "../bench_data.h"
#include "mvfhir/mvFHIRObject.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Median of five samples, each repeating the work for at least a second;
// seconds per run.
double Median(const std::function<void()>& work) {
    work();  // warm-up
    std::vector<double> samples;
    for (int sample = 0; sample < 5; ++sample) {
        const auto start = Clock::now();
        int runs = 0;
        double elapsed = 0;
        do {
            work();
            ++runs;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < 1.0);
        samples.push_back(elapsed / runs);
    }
    std::sort(samples.begin(), samples.end());
    return samples[2];
}

void Report(const std::string& workload, double value, const char* unit) {
    std::printf("%s %.6g %s\n", workload.c_str(), value, unit);
}

std::unique_ptr<mv::TMVFHIRObject> Read(const std::string& text, mv::TMVFHIRFormat format, int entries) {
    auto bundle = mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", text, format);
    if (bundle->GetArrayLen("entry") != entries) throw std::runtime_error("the Bundle lost entries");
    return bundle;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    if (!file) throw std::runtime_error("cannot write " + path);
}

// The searchset of 1,000 Patients, and a collection Bundle holding each
// official JSON example as one entry; each also as FHIR XML.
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
    const std::pair<const char*, std::string> inputs[] = {{"patients", mvbench::PatientBundleJSON(1000)},
                                                          {"examples", examples}};
    for (const auto& [name, json] : inputs) {
        WriteFile(dir + "/" + name + ".json", json);
        auto bundle = mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", json, mv::ffmtJSON);
        WriteFile(dir + "/" + name + ".xml", bundle->AsXML());
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 5 && std::strcmp(argv[1], "--generate") == 0) {
            mv::GlobalFHIRLibrary()->LoadFromFile(argv[3]);
            Generate(argv[2], argv[4]);
            return 0;
        }
        const bool hold = argc == 4 && std::strcmp(argv[1], "--hold") == 0;
        const std::string dir = argv[hold ? 2 : 1];
        const std::string library = argv[hold ? 3 : 2];
        const std::string libraryBytes = ReadFile(library);
        if (hold) {
            mv::GlobalFHIRLibrary()->LoadFromFile(library);
            auto held = Read(ReadFile(dir + "/patients.json"), mv::ffmtJSON, 1000);
            std::printf("held %d\n", held->GetArrayLen("entry"));
            return 0;
        }
        const double startup = Median([&] {
            mv::TMVFHIRLibraryHelper registry;
            std::istringstream stream(libraryBytes);
            registry.LoadFromStream(stream);
        });
        Report("startup", startup * 1000, "ms");
        mv::GlobalFHIRLibrary()->LoadFromFile(library);

        const std::pair<const char*, int> inputs[] = {{"patients", 1000}, {"examples", 528}};
        for (const auto& [name, entries] : inputs) {
            for (const char* format : {"json", "xml"}) {
                const bool json = std::strcmp(format, "json") == 0;
                const mv::TMVFHIRFormat encoding = json ? mv::ffmtJSON : mv::ffmtXML;
                const std::string text = ReadFile(dir + "/" + name + "." + format);
                const double megabytes = static_cast<double>(text.size()) / 1e6;
                auto bundle = Read(text, encoding, entries);
                const double read = Median([&] { Read(text, encoding, entries); });
                const std::string written = json ? bundle->AsJSON() : bundle->AsXML();
                Read(written, encoding, entries);  // the round trip holds
                const double write = Median([&] { (void)(json ? bundle->AsJSON() : bundle->AsXML()); });
                const std::string prefix = std::string(format) + "_";
                Report(prefix + "read_" + name, megabytes / read, "MB/s");
                Report(prefix + "read_" + name + "_resources", entries / read, "resources/s");
                Report(prefix + "write_" + name, static_cast<double>(written.size()) / 1e6 / write, "MB/s");
                Report(prefix + "write_" + name + "_resources", entries / write, "resources/s");
                const double ceiling = Median([&] {
                    if (json) {
                        rapidjson::Document document;
                        document.Parse(text.data(), text.size());
                        if (document.HasParseError()) throw std::runtime_error("RapidJSON refused the text");
                    } else {
                        pugi::xml_document document;
                        if (!document.load_buffer(text.data(), text.size())) throw std::runtime_error("pugixml refused");
                    }
                });
                Report("ceiling_" + prefix + "read_" + name, megabytes / ceiling, "MB/s");
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mvfhir_compare: %s\n", e.what());
        return 1;
    }
    return 0;
}
