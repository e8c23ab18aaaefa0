// Requests per second against a FHIR R4 server (bench/compare/inflight.sh):
// COUNT Patient creates, then a read of each created id, one at a time or
// with several in flight. Every read must answer the Patient that was asked
// for (its id, and the family name that its create gave: a marker of the
// run and the index); any mismatch or failed request ends the program with
// exit code 1. Usage:
//   mvfhir_inflight MODE BASE-URL COUNT [IN-FLIGHT]
// MODE:
//   client   FhirClient, one request at a time (Create posts and reads the
//            stored resource back: two exchanges per create)
//   async    FhirAsyncClient with IN-FLIGHT workers (Create as above)
//   lower    creates through the lower level (TmvFHIRClient::CreateResource,
//            one POST, the id from the Location header), on one FhirClient
//            (IN-FLIGHT 1) or on FhirAsyncClient's workers; reads as FhirClient's
//   raw      libcurl, IN-FLIGHT threads each with its own keep-alive
//            connection, gzip offered, no FHIR parsing: what the server manages
//   rawplain the same without offering gzip (answers not compressed)
// Before the timed part a warm-up of min(200, COUNT) creates and reads runs
// the same way. Prints "create N WALL_S CPU_S" and "read N WALL_S CPU_S"
// (CPU time of this whole process).
#include <curl/curl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mvfhir/mvFhirAsyncClient.h"
#include "mvfhir/mvFhirRestClient.h"
#include "mvfhir/mvFhir_r4.h"

namespace {

using Clock = std::chrono::steady_clock;
using Patient = mv::r4::TPatient;

double CPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct TPhase {
    double Wall = 0;
    double CPU = 0;
};

TPhase Timed(const std::function<void()>& AWork) {
    const double cpu = CPUSeconds();
    const auto start = Clock::now();
    AWork();
    return {std::chrono::duration<double>(Clock::now() - start).count(), CPUSeconds() - cpu};
}

// The family name of create AIndex in a run tagged ATag.
std::string Marker(const std::string& ATag, int AIndex) { return "Inflight" + ATag + "-" + std::to_string(AIndex); }

std::unique_ptr<Patient> NewPatient(const std::string& AFamily) {
    auto patient = std::make_unique<Patient>();
    auto* name = patient->name_().Add();
    name->set_family(AFamily);
    name->given().Add("Bench");
    patient->set_gender("female");
    patient->set_birthDateText("1970-01-01");
    return patient;
}

void CheckCreated(const std::string& AId, int AIndex) {
    if (AId.empty()) throw std::runtime_error("create " + std::to_string(AIndex) + " gave no id");
}

void CheckRead(Patient* ARead, const std::string& AId, const std::string& AFamily) {
    if (!ARead) throw std::runtime_error("read of Patient/" + AId + " gave nothing");
    if (ARead->id() != AId) throw std::runtime_error("read of Patient/" + AId + " answered Patient/" + ARead->id());
    const std::string family = ARead->name_().Count() > 0 ? ARead->name_().GetItem(0)->family() : "";
    if (family != AFamily)
        throw std::runtime_error("read of Patient/" + AId + " answered family \"" + family + "\", not \"" + AFamily +
                                 "\"");
}

// One run's work: COUNT creates, then COUNT reads of their ids.
struct TRun {
    std::function<std::vector<std::string>(const std::string& ATag, int ACount)> Create;
    std::function<void(const std::string& ATag, const std::vector<std::string>& AIds)> Read;
};

// ---- FhirClient, one at a time ----
TRun ClientRun(mv::FhirClient& AClient, bool ALowerCreate) {
    TRun run;
    run.Create = [&AClient, ALowerCreate](const std::string& ATag, int ACount) {
        std::vector<std::string> ids;
        ids.reserve(static_cast<std::size_t>(ACount));
        for (int i = 0; i < ACount; ++i) {
            auto patient = NewPatient(Marker(ATag, i));
            if (ALowerCreate) {
                AClient.Use(patient->FHIRVersion());
                ids.push_back(AClient.Lower().CreateResource(*patient));
                AClient.RaiseIfFailed();
            } else {
                ids.push_back(AClient.Create(*patient).id);
            }
            CheckCreated(ids.back(), i);
        }
        return ids;
    };
    run.Read = [&AClient](const std::string& ATag, const std::vector<std::string>& AIds) {
        for (std::size_t i = 0; i < AIds.size(); ++i)
            CheckRead(AClient.Read<Patient>(AIds[i]).get(), AIds[i], Marker(ATag, static_cast<int>(i)));
    };
    return run;
}

// ---- FhirAsyncClient: everything queued at once, at most IN-FLIGHT sent ----
TRun AsyncRun(mv::FhirAsyncClient& AClient, bool ALowerCreate) {
    TRun run;
    run.Create = [&AClient, ALowerCreate](const std::string& ATag, int ACount) {
        std::vector<std::string> ids;
        ids.reserve(static_cast<std::size_t>(ACount));
        if (ALowerCreate) {
            std::vector<mv::Pending<std::string>> pending;
            pending.reserve(static_cast<std::size_t>(ACount));
            for (int i = 0; i < ACount; ++i) {
                pending.push_back(AClient.Submit([patient = NewPatient(Marker(ATag, i))](mv::FhirClient& AWorker) {
                    AWorker.Use(patient->FHIRVersion());
                    std::string id = AWorker.Lower().CreateResource(*patient);
                    AWorker.RaiseIfFailed();
                    return id;
                }));
            }
            for (auto& one : pending) ids.push_back(one.Get());
        } else {
            std::vector<mv::Pending<mv::Written<Patient>>> pending;
            pending.reserve(static_cast<std::size_t>(ACount));
            for (int i = 0; i < ACount; ++i) pending.push_back(AClient.Create(NewPatient(Marker(ATag, i))));
            for (auto& one : pending) ids.push_back(one.Get().id);
        }
        for (int i = 0; i < ACount; ++i) CheckCreated(ids[static_cast<std::size_t>(i)], i);
        return ids;
    };
    run.Read = [&AClient](const std::string& ATag, const std::vector<std::string>& AIds) {
        std::vector<mv::Pending<std::unique_ptr<Patient>>> pending;
        pending.reserve(AIds.size());
        for (const std::string& id : AIds) pending.push_back(AClient.Read<Patient>(id));
        for (std::size_t i = 0; i < AIds.size(); ++i)
            CheckRead(pending[i].Get().get(), AIds[i], Marker(ATag, static_cast<int>(i)));
    };
    return run;
}

// ---- libcurl, no FHIR parsing ----
std::size_t KeepText(char* AData, std::size_t ASize, std::size_t ACount, void* AText) {
    static_cast<std::string*>(AText)->append(AData, ASize * ACount);
    return ASize * ACount;
}

// One thread's connection.
class TRawConnection {
public:
    explicit TRawConnection(bool ACompressed) : FCurl(curl_easy_init()) {
        if (!FCurl) throw std::runtime_error("curl_easy_init failed");
        FHeaders = curl_slist_append(FHeaders, "Accept: application/fhir+json");
        FHeaders = curl_slist_append(FHeaders, "Content-Type: application/fhir+json");
        curl_easy_setopt(FCurl, CURLOPT_HTTPHEADER, FHeaders);
        curl_easy_setopt(FCurl, CURLOPT_WRITEFUNCTION, KeepText);
        curl_easy_setopt(FCurl, CURLOPT_WRITEDATA, &FBody);
        curl_easy_setopt(FCurl, CURLOPT_HEADERFUNCTION, KeepText);
        curl_easy_setopt(FCurl, CURLOPT_HEADERDATA, &FHead);
        curl_easy_setopt(FCurl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(FCurl, CURLOPT_TIMEOUT, 60L);
        // Compressed answers, as the FHIR clients here ask for them (the
        // server compresses what it sends back).
        if (ACompressed) curl_easy_setopt(FCurl, CURLOPT_ACCEPT_ENCODING, "");
    }
    TRawConnection(const TRawConnection&) = delete;
    TRawConnection& operator=(const TRawConnection&) = delete;
    ~TRawConnection() {
        curl_slist_free_all(FHeaders);
        curl_easy_cleanup(FCurl);
    }
    // POST of the Patient with AFamily: its id, from the Location header.
    std::string Create(const std::string& ABase, const std::string& AFamily) {
        const std::string body = R"({"resourceType":"Patient","name":[{"family":")" + AFamily +
                                 R"(","given":["Bench"]}],"gender":"female","birthDate":"1970-01-01"})";
        curl_easy_setopt(FCurl, CURLOPT_HTTPGET, 0L);
        curl_easy_setopt(FCurl, CURLOPT_POST, 1L);
        curl_easy_setopt(FCurl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(FCurl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        Send(ABase + "Patient", 201);
        const std::size_t at = FHead.find("/Patient/");
        if (at == std::string::npos) throw std::runtime_error("create answered no Location of a Patient");
        const std::size_t from = at + 9;
        return FHead.substr(from, FHead.find_first_of("/\r\n", from) - from);
    }
    // GET of Patient/AId; its text must hold that id and AFamily.
    void Read(const std::string& ABase, const std::string& AId, const std::string& AFamily) {
        curl_easy_setopt(FCurl, CURLOPT_HTTPGET, 1L);
        Send(ABase + "Patient/" + AId, 200);
        if (FBody.find("\"id\":\"" + AId + "\"") == std::string::npos ||
            FBody.find("\"family\":\"" + AFamily + "\"") == std::string::npos)
            throw std::runtime_error("read of Patient/" + AId + " answered another resource: " + FBody.substr(0, 200));
    }

private:
    void Send(const std::string& AURL, long AStatus) {
        FBody.clear();
        FHead.clear();
        curl_easy_setopt(FCurl, CURLOPT_URL, AURL.c_str());
        const CURLcode result = curl_easy_perform(FCurl);
        if (result != CURLE_OK) throw std::runtime_error(AURL + ": " + curl_easy_strerror(result));
        long status = 0;
        curl_easy_getinfo(FCurl, CURLINFO_RESPONSE_CODE, &status);
        if (status != AStatus)
            throw std::runtime_error(AURL + " answered " + std::to_string(status) + ": " + FBody.substr(0, 200));
    }
    CURL* FCurl;
    curl_slist* FHeaders = nullptr;
    std::string FBody;
    std::string FHead;
};

// Runs AWork(connection, index) for every index below ACount on AThreads
// threads, each taking the next index; the first error is raised here.
void OnThreads(std::vector<std::unique_ptr<TRawConnection>>& AConnections, int ACount,
               const std::function<void(TRawConnection&, int)>& AWork) {
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::string error;
    std::vector<std::thread> threads;
    for (auto& connection : AConnections) {
        threads.emplace_back([&, connection = connection.get()] {
            try {
                for (int i = next++; i < ACount && !failed; i = next++) AWork(*connection, i);
            } catch (const std::exception& e) {
                if (!failed.exchange(true)) error = e.what();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    if (failed) throw std::runtime_error(error);
}

TRun RawRun(const std::string& ABase, std::vector<std::unique_ptr<TRawConnection>>& AConnections) {
    TRun run;
    run.Create = [&ABase, &AConnections](const std::string& ATag, int ACount) {
        std::vector<std::string> ids(static_cast<std::size_t>(ACount));
        OnThreads(AConnections, ACount, [&](TRawConnection& AConnection, int AIndex) {
            ids[static_cast<std::size_t>(AIndex)] = AConnection.Create(ABase, Marker(ATag, AIndex));
        });
        for (int i = 0; i < ACount; ++i) CheckCreated(ids[static_cast<std::size_t>(i)], i);
        return ids;
    };
    run.Read = [&ABase, &AConnections](const std::string& ATag, const std::vector<std::string>& AIds) {
        OnThreads(AConnections, static_cast<int>(AIds.size()), [&](TRawConnection& AConnection, int AIndex) {
            AConnection.Read(ABase, AIds[static_cast<std::size_t>(AIndex)], Marker(ATag, AIndex));
        });
    };
    return run;
}

void Measure(const TRun& ARun, const std::string& ATag, int ACount) {
    // Warm-up: connections, the server's and this process's first calls.
    const int warmup = std::min(200, ACount);
    ARun.Read(ATag + "w", ARun.Create(ATag + "w", warmup));
    std::vector<std::string> ids;
    const TPhase create = Timed([&] { ids = ARun.Create(ATag, ACount); });
    const TPhase read = Timed([&] { ARun.Read(ATag, ids); });
    std::printf("create %d %.6f %.6f\nread %d %.6f %.6f\n", ACount, create.Wall, create.CPU, ACount, read.Wall,
                read.CPU);
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: mvfhir_inflight client|async|lower|raw|rawplain BASE-URL COUNT [IN-FLIGHT]\n";
        return 2;
    }
    const std::string mode = argv[1];
    std::string base = argv[2];
    if (!base.empty() && base.back() != '/') base += '/';
    const int count = std::atoi(argv[3]);
    const int inFlight = argc > 4 ? std::atoi(argv[4]) : 1;
    if (count < 1 || inFlight < 1) throw std::runtime_error("COUNT and IN-FLIGHT are at least 1");
    // A marker of this run, so that a read can only match this run's create.
    const std::string tag = std::to_string(getpid()) + "x" +
                            std::to_string(Clock::now().time_since_epoch().count() % 1000000007);

    if (mode == "raw" || mode == "rawplain") {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        std::vector<std::unique_ptr<TRawConnection>> connections;
        for (int i = 0; i < inFlight; ++i) connections.push_back(std::make_unique<TRawConnection>(mode == "raw"));
        Measure(RawRun(base, connections), tag, count);
        connections.clear();
        curl_global_cleanup();
        return 0;
    }
    if (mode != "client" && mode != "async" && mode != "lower")
        throw std::runtime_error("unknown mode " + mode);
    // The first client loads the R4 definitions, before any worker runs.
    mv::FhirClient client(base);
    client.Use(mv::fverR4);
    if (mode == "async" || (mode == "lower" && inFlight > 1)) {
        mv::FhirAsyncClient async(base, {}, inFlight);
        Measure(AsyncRun(async, mode == "lower"), tag, count);
    } else {
        Measure(ClientRun(client, mode == "lower"), tag, count);
    }
    return 0;
} catch (const std::exception& e) {
    std::cerr << "mvfhir_inflight: " << e.what() << "\n";
    return 1;
}
