// Exports a server's Patients and Observations with FHIR Bulk Data, then
// reads the NDJSON files one resource at a time.
//   bulk_export BASE-URL FOLDER
#include <chrono>
#include <iostream>

#include "mvfhir/mvFhirNdjson.h"
#include "mvfhir/mvFhirRestClient.h"

int main(int argc, char** argv) try {
    if (argc != 3) {
        std::cerr << "usage: bulk_export BASE-URL FOLDER\n";
        return 2;
    }
    mv::FhirClient client = mv::FhirClient::FromServer(argv[1]);

    mv::BulkExportOptions options;
    options.MaxPollInterval = std::chrono::seconds(2);  // servers may ask for minutes; jobs often take seconds
    options.OnProgress = [](const mv::BulkExportProgress& p) {
        std::cerr << "status " << p.Status << " " << p.Progress << ", files " << p.FilesDone << "/" << p.FilesTotal
                  << "\n";
    };
    mv::BulkExportRequest request;
    request.Types = {"Patient", "Observation"};
    const auto files = client.BulkExport(options).Export(request, argv[2]);  // raises unless every file arrived

    for (const mv::BulkExportDownload& file : files) {
        mv::NdjsonReader reader(file.Path.string(), {client.Release()});  // one line in memory at a time
        int count = 0;
        while (auto resource = reader.Next()) ++count;
        std::cout << file.Path.filename().string() << ": " << count << " resources\n";
        for (const mv::NdjsonIssue& issue : reader.Issues()) std::cerr << issue.Text() << "\n";
    }
    return 0;
} catch (const mv::EMVError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
