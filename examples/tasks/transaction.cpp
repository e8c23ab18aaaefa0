// Sends a Patient and two Observations of them as one transaction: the
// Observations refer to the Patient by the urn:uuid of its entry, which the
// server replaces with the Patient's new id.
//   transaction [BASE-URL]      (default: http://127.0.0.1:8080/fhir/)
#include <iostream>

#include "mvfhir/mvFhirRestClient.h"
#include "mvfhir/stu3/Observation.h"
#include "mvfhir/stu3/Patient.h"

int main(int argc, char** argv) try {
    mv::FhirClient client(argc > 1 ? argv[1] : "http://127.0.0.1:8080/fhir/");

    mv::TPatient patient;
    patient.name_().Add()->set_family("Chalmers");
    mv::TransactionBuilder transaction;
    const std::string patientReference = transaction.Create(patient);

    for (double kilograms : {72.5, 71.8}) {
        mv::TObservation weight;
        weight.set_status("final");
        weight.code()->set_text("Body weight");
        weight.subject()->set_reference(patientReference);
        weight.set_valueQuantity(mv::MakeQuantity<mv::TQuantity>(kilograms, "kg"));
        transaction.Create(weight);
    }

    mv::TransactionResult result = client.Transaction(transaction);
    for (const mv::EntryResponse& entry : result.entries) std::cout << entry.status << " " << entry.location << "\n";

    const std::string observationId = mv::SplitText(result.entries[1].location, "/")[1];
    std::unique_ptr<mv::TObservation> stored = client.Read<mv::TObservation>(observationId);
    std::cout << "Observation/" << observationId << " is about " << stored->subject()->reference() << ": "
              << mv::QuantityText(stored->valueQuantity()) << "\n";
    return 0;
} catch (const mv::EMVError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
