// Builds an Observation through the typed STU3 classes, writes it as FHIR
// JSON, reads it back and reads its members through the same classes: a
// choice member, a backbone part and the text and std::chrono forms of dates.
//   typed_observation          (needs no server)
#include <chrono>
#include <iostream>

#include "mvfhir/stu3/Observation.h"

int main() try {
    using namespace std::chrono;
    mv::GlobalFHIRLibrary()->LoadDefaultLibrary();  // MVFRSTU3.MVL, found where it is installed

    mv::TObservation observation;
    observation.set_status("final");
    observation.code()->set_text("Body weight");
    auto weight = std::make_unique<mv::TQuantity>();
    weight->set_value(72.5);
    weight->set_unit("kg");
    observation.set_valueQuantity(std::move(weight));      // the choice value[x], written as "valueQuantity"
    observation.referenceRange().Add()->set_text("60 to 80 kg");
    observation.set_effectiveDateTimeText("2024-05-01T08:30:00+02:00");
    observation.set_issued("2024-05-01T07:00:00Z");
    const std::string json = observation.AsJSON();
    std::cout << json << "\n";

    std::unique_ptr<mv::TMVFHIRObject> read =
        mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", json, mv::ffmtJSON);
    auto* typed = dynamic_cast<mv::TObservation*>(read.get());  // read objects are instances of their classes
    if (!typed || !typed->valueQuantity()) return 1;
    std::cout << "value: " << typed->valueQuantity()->value() << " " << typed->valueQuantity()->unit() << "\n"
              << "as text: '" << typed->valueString() << "' (not the alternative held)\n"
              << "range: " << typed->referenceRange().GetItem(0)->text() << "\n"
              << "effective: " << typed->effectiveDateTimeText() << "\n";
    // A dateTime with a time and a zone, and an instant, are points in time.
    const std::optional<mv::TMVFHIRTimePoint> effective = typed->effectiveDateTimeElement()->TimePoint();
    const std::optional<mv::TMVFHIRTimePoint> issued = typed->issuedElement()->TimePoint();
    if (!effective || !issued) return 1;
    std::cout << "effective in UTC: " << mv::TimePointToFHIRText(*effective) << "\n"
              << "minutes from effective to issued: " << duration_cast<minutes>(*issued - *effective).count() << "\n";
    return 0;
} catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
}
