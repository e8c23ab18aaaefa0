// What the generated STU3 classes (mvFhir_stu3.h) build on: the item-array
// template and the date-time conversions of their date properties.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mvfhir/mvFHIRObject.h"

namespace mv {

// Marks the construction of an STU3 object without its members: the registry
// makes objects this way and gives them their type and members itself.
struct TMVNoMembers {};
inline constexpr TMVNoMembers mvNoMembers{};

// The array view of a member whose items are of class TItem.
template <class TItem>
class TMVFHIRItemArray : public TMVFHIRObjectArray {
public:
    using TMVFHIRObjectArray::TMVFHIRObjectArray;

    // A new item of the item class (with its type and members), appended.
    TItem* Add() {
        auto item = std::make_unique<TItem>();
        TItem* added = item.get();
        SetItem(Count(), std::move(item));
        return added;
    }
    TItem* Last() const { return dynamic_cast<TItem*>(LastObject()); }
    TItem* GetItem(int AIndex) const { return dynamic_cast<TItem*>(GetObjectAt(AIndex)); }
    // Replaces the item at AIndex, or appends past the end.
    void SetItem(int AIndex, std::unique_ptr<TItem> AValue) { SetObjectAt(AIndex, std::move(AValue)); }
    TMVFHIRViewIterator<TMVFHIRItemArray> begin() const { return {this, 0}; }
    TMVFHIRViewIterator<TMVFHIRItemArray> end() const { return {this, Count()}; }
};

// Date-time values of the date properties: days since 1899-12-30, the
// fraction being the time of day (the OLE Automation date form).
//
// FHIRTextToDateTime reads FHIR date and dateTime text: "yyyy", "yyyy-mm",
// "yyyy-mm-dd", "yyyy-mm-ddThh:mm[:ss[.fff]]" with an optional "Z" or
// "+hh:mm"/"-hh:mm" zone. A partial date counts from its first day. The
// time is taken as written: the zone offset is not applied (the double
// carries no zone). Text that is none of these gives 0.
double FHIRTextToDateTime(std::string_view AText);
// "yyyy-mm-dd" of the day the value falls on.
std::string DateTimeToFHIRDate(double AValue);
// "yyyy-mm-ddThh:mm:ss", to the nearest second, without a zone.
// Both raise EConvertError for NaN, infinities and values outside the years
// 1 to 9999.
std::string DateTimeToFHIRDateTime(double AValue);

}  // namespace mv
