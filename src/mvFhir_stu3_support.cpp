#include <cmath>
#include <cstdio>

#include "mvfhir/mvFhir_stu3_support.h"

#include "mvFHIRReading.h"

namespace mv {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

constexpr std::int64_t kDaysFrom1899To1970 = 25569;

bool ReadDigits(std::string_view AText, std::size_t APos, std::size_t ACount, int& AValue) {
    if (APos + ACount > AText.size()) return false;
    AValue = 0;
    for (std::size_t i = APos; i < APos + ACount; ++i) {
        if (AText[i] < '0' || AText[i] > '9') return false;
        AValue = AValue * 10 + (AText[i] - '0');
    }
    return true;
}

unsigned DaysInMonth(int year, int month) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// A zone designator ends the text: "Z", "+hh:mm" or "-hh:mm".
bool IsZone(std::string_view AText) {
    int hours = 0, minutes = 0;
    if (AText == "Z") return true;
    return AText.size() == 6 && (AText[0] == '+' || AText[0] == '-') && ReadDigits(AText, 1, 2, hours) &&
           AText[3] == ':' && ReadDigits(AText, 4, 2, minutes) && hours <= 14 && minutes < 60;
}

bool IsWholeDate(std::string_view AText, int& AYear, int& AMonth, int& ADay) {
    return AText.size() >= 10 && ReadDigits(AText, 0, 4, AYear) && AText[4] == '-' && ReadDigits(AText, 5, 2, AMonth) &&
           AText[7] == '-' && ReadDigits(AText, 8, 2, ADay) && AMonth >= 1 && AMonth <= 12 && ADay >= 1 &&
           ADay <= static_cast<int>(DaysInMonth(AYear, AMonth));
}

// Minutes east of UTC of a zone designator IsZone accepted.
int ZoneMinutes(std::string_view AZone) {
    if (AZone == "Z") return 0;
    int hours = 0, minutes = 0;
    ReadDigits(AZone, 1, 2, hours);
    ReadDigits(AZone, 4, 2, minutes);
    return (AZone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
}

void CheckYear(int AYear) {
    if (AYear < 1 || AYear > 9999)
        throw EConvertError("the year " + std::to_string(AYear) + " lies outside the years 1 to 9999");
}

// FHIR date or dateTime text taken apart: "yyyy", "yyyy-mm", "yyyy-mm-dd",
// or "yyyy-mm-ddThh:mm:ss[.f...]" with a zone designator.
struct TDateParts {
    int Year = 0, Month = 1, Day = 1;
    int DateLength = 0;  // 4, 7 or 10: how much of the date is given
    bool HasTime = false;
    int Hour = 0, Minute = 0, Second = 0;
    int FractionDigits = 0;
    std::int64_t Microseconds = 0;  // from the first six fraction digits
    int ZoneMinutes = 0;
};

std::optional<TDateParts> ParseDateText(std::string_view AText) {
    TDateParts parts;
    if (!ReadDigits(AText, 0, 4, parts.Year)) return std::nullopt;
    parts.DateLength = 4;
    if (AText.size() == 4) return parts;
    if (AText[4] != '-' || !ReadDigits(AText, 5, 2, parts.Month) || parts.Month < 1 || parts.Month > 12)
        return std::nullopt;
    parts.DateLength = 7;
    if (AText.size() == 7) return parts;
    if (!IsWholeDate(AText, parts.Year, parts.Month, parts.Day)) return std::nullopt;
    parts.DateLength = 10;
    if (AText.size() == 10) return parts;
    if (AText.size() < 20 || AText[10] != 'T' || !ReadDigits(AText, 11, 2, parts.Hour) || AText[13] != ':' ||
        !ReadDigits(AText, 14, 2, parts.Minute) || AText[16] != ':' || !ReadDigits(AText, 17, 2, parts.Second) ||
        parts.Hour > 23 || parts.Minute > 59 || parts.Second > 60)
        return std::nullopt;
    parts.HasTime = true;
    std::size_t pos = 19;
    if (AText[pos] == '.') {
        for (++pos; pos < AText.size() && AText[pos] >= '0' && AText[pos] <= '9'; ++pos, ++parts.FractionDigits)
            if (parts.FractionDigits < 6) parts.Microseconds = parts.Microseconds * 10 + (AText[pos] - '0');
        if (parts.FractionDigits == 0) return std::nullopt;
        for (int digits = parts.FractionDigits; digits < 6; ++digits) parts.Microseconds *= 10;
    }
    const std::string_view zone = AText.substr(pos);
    if (!IsZone(zone)) return std::nullopt;
    parts.ZoneMinutes = ZoneMinutes(zone);
    return parts;
}

}  // namespace

namespace accessor {
std::string GetString(const TMVFHIRObject& AObject, const char* APath) { return AObject.GetString(APath); }
bool GetBoolean(const TMVFHIRObject& AObject, const char* APath) { return AObject.GetBoolean(APath); }
std::int64_t GetInteger(const TMVFHIRObject& AObject, const char* APath) { return AObject.GetInteger(APath); }
double GetFloat(const TMVFHIRObject& AObject, const char* APath) { return AObject.GetFloat(APath); }
TMVValue* GetObject(const TMVFHIRObject& AObject, const char* AName) { return AObject.GetObject(AName); }
void SetString(TMVFHIRObject& AObject, const char* APath, const std::string& AValue) { AObject.SetString(APath, AValue); }
void SetBoolean(TMVFHIRObject& AObject, const char* APath, bool AValue) { AObject.SetBoolean(APath, AValue); }
void SetInteger(TMVFHIRObject& AObject, const char* APath, std::int64_t AValue) { AObject.SetInteger(APath, AValue); }
void SetFloat(TMVFHIRObject& AObject, const char* APath, double AValue) { AObject.SetFloat(APath, AValue); }
void SetObject(TMVFHIRObject& AObject, const char* AName, std::unique_ptr<TMVValue> AValue) {
    AObject.SetObject(AName, std::move(AValue));
}

void SetChoice(TMVFHIRObject& AObject, const char* AName, std::unique_ptr<TMVValue> AValue) {
    const TMVFHIRObject* current = FHIRObjectOf(AObject.GetObject(AName));
    TMVFHIRObject* incoming = FHIRObjectOf(AValue.get());
    if (current && incoming && current->ChoiceType()) {
        incoming->set_ChoiceType(current->ChoiceType());
        if (!detail::ChoiceAlternativeName(*incoming))
            throw EConvertError("a " + incoming->TypeName() + " is none of the types of " + AName + " (" +
                                current->ChoiceType()->Name() + ")");
    }
    AObject.SetObject(AName, std::move(AValue));
}

const std::string& CheckedDateText(const std::string& AValue, bool ADateTime) {
    const std::optional<TDateParts> parts = ParseDateText(AValue);
    if (!parts || (parts->HasTime && !ADateTime))
        throw EConvertError("\"" + AValue + "\" is no FHIR " + (ADateTime ? "dateTime" : "date"));
    return AValue;
}
}  // namespace accessor

std::optional<std::chrono::year_month_day> FHIRTextToDate(std::string_view AText) {
    const std::optional<TDateParts> parts = ParseDateText(AText);
    if (!parts || parts->DateLength != 10 || parts->HasTime) return std::nullopt;
    return std::chrono::year_month_day{std::chrono::year{parts->Year},
                                       std::chrono::month{static_cast<unsigned>(parts->Month)},
                                       std::chrono::day{static_cast<unsigned>(parts->Day)}};
}

std::string DateToFHIRText(std::chrono::year_month_day AValue) {
    if (!AValue.ok()) throw EConvertError("the date is not a valid day");
    CheckYear(static_cast<int>(AValue.year()));
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(AValue.year()),
                  static_cast<unsigned>(AValue.month()), static_cast<unsigned>(AValue.day()));
    return text;
}

std::optional<TMVFHIRTimePoint> FHIRTextToTimePoint(std::string_view AText) {
    const std::optional<TDateParts> parts = ParseDateText(AText);
    // A leap second and fractions finer than a microsecond have no exact instant.
    if (!parts || !parts->HasTime || parts->Second > 59 || parts->FractionDigits > 6) return std::nullopt;
    using namespace std::chrono;
    const sys_days days{year_month_day{std::chrono::year{parts->Year},
                                       std::chrono::month{static_cast<unsigned>(parts->Month)},
                                       std::chrono::day{static_cast<unsigned>(parts->Day)}}};
    return TMVFHIRTimePoint{days} + hours{parts->Hour} + minutes{parts->Minute - parts->ZoneMinutes} +
           seconds{parts->Second} + std::chrono::microseconds{parts->Microseconds};
}

std::string TimePointToFHIRText(TMVFHIRTimePoint AValue) {
    using namespace std::chrono;
    const sys_days days = floor<std::chrono::days>(AValue);
    const year_month_day date{days};
    CheckYear(static_cast<int>(date.year()));
    const hh_mm_ss<std::chrono::microseconds> time{AValue - days};
    std::string text = DateToFHIRText(date);
    char clock[32];
    std::snprintf(clock, sizeof clock, "T%02d:%02d:%02d", static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    text += clock;
    if (const auto fraction = time.subseconds().count()) {
        char digits[16];
        std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(fraction));
        std::string_view written(digits);
        text += written.substr(0, written.find_last_not_of('0') + 1);
    }
    return text + "Z";
}

double FHIRTextToDateTime(std::string_view AText) {
    int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    if (!ReadDigits(AText, 0, 4, year)) return 0;
    std::size_t pos = 4;
    if (pos < AText.size()) {
        if (AText[pos] != '-' || !ReadDigits(AText, pos + 1, 2, month) || month < 1 || month > 12) return 0;
        pos += 3;
    }
    if (pos < AText.size()) {
        if (AText[pos] != '-' || !ReadDigits(AText, pos + 1, 2, day) || day < 1 ||
            day > static_cast<int>(DaysInMonth(year, month)))
            return 0;
        pos += 3;
    }
    double fraction = 0;
    if (pos < AText.size()) {
        if (AText[pos] != 'T' || !ReadDigits(AText, pos + 1, 2, hour) || AText.size() < pos + 6 ||
            AText[pos + 3] != ':' || !ReadDigits(AText, pos + 4, 2, minute) || hour > 23 || minute > 59)
            return 0;
        pos += 6;
        if (pos < AText.size() && AText[pos] == ':') {
            if (!ReadDigits(AText, pos + 1, 2, second) || second > 60) return 0;
            pos += 3;
            if (pos < AText.size() && AText[pos] == '.') {
                std::size_t end = pos + 1;
                double scale = 0.1;
                double milliseconds = 0;
                while (end < AText.size() && AText[end] >= '0' && AText[end] <= '9') {
                    milliseconds += (AText[end] - '0') * scale;
                    scale /= 10;
                    ++end;
                }
                if (end == pos + 1) return 0;
                fraction = milliseconds / 86400.0;
                pos = end;
            }
        }
        if (pos < AText.size()) {
            if (!IsZone(AText.substr(pos))) return 0;
            // The value is in UTC: a time at +10:00 is ten hours earlier there.
            minute -= ZoneMinutes(AText.substr(pos));
        }
        pos = AText.size();
    }
    if (pos != AText.size()) return 0;
    const double days = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                                            kDaysFrom1899To1970);
    return days + (hour * 3600.0 + minute * 60.0 + second) / 86400.0 + fraction;
}

std::string DateTimeToFHIRDate(double AValue) {
    return DateTimeToFHIRDateTime(std::floor(AValue)).substr(0, 10);
}

std::string DateTimeToFHIRDateTime(double AValue) {
    // FHIR dates run from year 1 to 9999: 0001-01-01 is day -693593 and the
    // day after 9999-12-31 is 2958466. Anything else (NaN, infinities) has
    // no text: converting it would be undefined.
    if (!std::isfinite(AValue) || AValue < -693593.0 || AValue >= 2958466.0)
        throw EConvertError("the date-time value " + FormatGeneralFloat(AValue, 0) +
                            " lies outside the years 1 to 9999");
    const double wholeSeconds = std::round(AValue * 86400.0);
    const auto totalSeconds = static_cast<std::int64_t>(wholeSeconds);
    std::int64_t days = totalSeconds / 86400;
    std::int64_t seconds = totalSeconds % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days - kDaysFrom1899To1970, year, month, day);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                  month, day, static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

}  // namespace mv
