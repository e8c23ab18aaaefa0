// What the generated classes of both releases (mvFhir_stu3.h, mvFhir_r4.h)
// build on: the item-array template, the choice alternative lookup and the
// conversions of their date properties. The name keeps the header STU3's
// classes first included.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mvfhir/mvFHIRObject.h"

namespace mv {

// Marks the construction of a typed object without its members: the registry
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

// The reads and writes of the generated accessors, out of line so that each
// of the thousands of accessors compiles to one call. APath is a member name
// or "<member>/value"; each is the object's own operation of that name.
namespace accessor {
std::string GetString(const TMVFHIRObject& AObject, const char* APath);
bool GetBoolean(const TMVFHIRObject& AObject, const char* APath);
std::int64_t GetInteger(const TMVFHIRObject& AObject, const char* APath);
double GetFloat(const TMVFHIRObject& AObject, const char* APath);
TMVValue* GetObject(const TMVFHIRObject& AObject, const char* AName);
void SetString(TMVFHIRObject& AObject, const char* APath, const std::string& AValue);
void SetBoolean(TMVFHIRObject& AObject, const char* APath, bool AValue);
void SetInteger(TMVFHIRObject& AObject, const char* APath, std::int64_t AValue);
void SetFloat(TMVFHIRObject& AObject, const char* APath, double AValue);
void SetObject(TMVFHIRObject& AObject, const char* AName, std::unique_ptr<TMVValue> AValue);
// SetObject for a choice member: raises EConvertError, changing nothing,
// when the value's FHIR type (or a base type) is none of the member's
// alternatives, which no FHIR text could name.
void SetChoice(TMVFHIRObject& AObject, const char* AName, std::unique_ptr<TMVValue> AValue);
// AValue when it is FHIR date text ("yyyy", "yyyy-mm", "yyyy-mm-dd") or, for
// a dateTime (ADateTime), also "yyyy-mm-ddThh:mm:ss[.f...]" with a zone;
// raises EConvertError otherwise.
const std::string& CheckedDateText(const std::string& AValue, bool ADateTime);
}  // namespace accessor

// The member value AMember when it holds the choice alternative of FHIR type
// ATypeName as class T; nullptr while it holds another alternative or none.
template <class T>
T* ChoiceAlternative(TMVValue* AMember, std::string_view ATypeName) {
    auto* alternative = dynamic_cast<T*>(AMember);
    return alternative && alternative->TypeName() == ATypeName ? alternative : nullptr;
}

// Date-time values of the date properties: days since 1899-12-30, the
// fraction being the time of day (the OLE Automation date form).
//
// A value with a time of day is in UTC.
//
// FHIRTextToDateTime reads FHIR date and dateTime text: "yyyy", "yyyy-mm",
// "yyyy-mm-dd", "yyyy-mm-ddThh:mm[:ss[.fff]]" with an optional "Z" or
// "+hh:mm"/"-hh:mm" zone. A partial date counts from its first day. A time
// with a zone offset is turned into UTC ("06:00:00+10:00" is 20:00 UTC the
// day before); a time without a zone is taken as UTC. Text that is none of
// these gives 0.
double FHIRTextToDateTime(std::string_view AText);
// "yyyy-mm-dd" of the day the value falls on.
std::string DateTimeToFHIRDate(double AValue);
// "yyyy-mm-ddThh:mm:ssZ", to the nearest second, in UTC (FHIR requires a
// zone on a dateTime with a time).
// Both raise EConvertError for NaN, infinities and values outside the years
// 1 to 9999.
std::string DateTimeToFHIRDateTime(double AValue);

// The std::chrono forms of FHIR dates and instants, where the text's
// precision allows one: a whole date is a day; a time with its zone is an
// instant, to the microsecond.
using TMVFHIRTimePoint = std::chrono::sys_time<std::chrono::microseconds>;
// The day of "yyyy-mm-dd" text; std::nullopt for a year, a month, a time or
// anything else.
std::optional<std::chrono::year_month_day> FHIRTextToDate(std::string_view AText);
// "yyyy-mm-dd"; raises EConvertError for an invalid day or a year outside 1
// to 9999.
std::string DateToFHIRText(std::chrono::year_month_day AValue);
// The instant of "yyyy-mm-ddThh:mm:ss[.f...]" text with a zone ("Z" or
// "+hh:mm"/"-hh:mm"), the zone applied; std::nullopt without a time or a
// zone, or with more than six fraction digits.
std::optional<TMVFHIRTimePoint> FHIRTextToTimePoint(std::string_view AText);
// "yyyy-mm-ddThh:mm:ss[.ffffff]Z" in UTC, the fraction only when it is not
// zero (trailing zeros dropped); raises EConvertError for a year outside 1
// to 9999.
std::string TimePointToFHIRText(TMVFHIRTimePoint AValue);

}  // namespace mv
