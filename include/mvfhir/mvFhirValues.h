// Values as a reader expects them: a decimal as the text it was read with
// ("72.5", not "72.500000") and a Quantity as "72.5 kg". Dates need nothing
// here: the typed classes give their FHIR text (birthDateText()) and their
// std::chrono forms (birthDateElement()->Date(), an instant's TimePoint()).
//
// Thread safety: the functions only read (or make) the objects given.
#pragma once

#include <memory>
#include <string>

#include "mvfhir/mvFHIRObject.h"

namespace mv {

// The decimal's text: as read while unchanged, else the value with up to 15
// significant digits; "" for nullptr.
std::string DecimalText(const TMVFHIRFloat* ADecimal);

// "72.5 kg": the value's decimal text, then the unit (else the code) when
// there is one; "" for nullptr. TQuantity is the release's Quantity class
// (or a kind of it: Age, Duration, ...).
template <class TQuantity>
std::string QuantityText(const TQuantity* AQuantity) {
    if (!AQuantity) return {};
    std::string text = DecimalText(AQuantity->valueElement());
    const std::string unit = !AQuantity->unit().empty() ? AQuantity->unit() : AQuantity->code();
    if (!unit.empty()) text += (text.empty() ? "" : " ") + unit;
    return AQuantity->comparator() + text;
}

// A new Quantity of the release's class, for a choice member or a list:
//   observation.set_valueQuantity(mv::MakeQuantity<mv::TQuantity>(72.5, "kg"));
// The code is the unit and the system UCUM's unless given.
template <class TQuantity>
std::unique_ptr<TQuantity> MakeQuantity(double AValue, const std::string& AUnit,
                                        const std::string& ASystem = "http://unitsofmeasure.org",
                                        const std::string& ACode = "") {
    auto quantity = std::make_unique<TQuantity>();
    quantity->set_value(AValue);
    if (!AUnit.empty()) quantity->set_unit(AUnit);
    if (!ASystem.empty()) quantity->set_system(ASystem);
    if (!ACode.empty() || !AUnit.empty()) quantity->set_code(ACode.empty() ? AUnit : ACode);
    return quantity;
}

}  // namespace mv
