// The Date field (RFC 5322 section 3.3): "Mon, 14 Dec 2026 04:05:06 +0100".
#include <climits>
#include <cstdio>
#include <ctime>

#include "write/field_build.h"

namespace mox_internal {

int field_date(FieldOut &out, const char *name, int64_t seconds, int32_t zone_minutes)
{
    int code = field_name_check(name);
    if (code != MOX_WRITER_OK)
        return code;
    if (seconds == MOX_WRITER_NOW)
        seconds = static_cast<int64_t>(std::time(nullptr));
    if (zone_minutes == MOX_WRITER_LOCAL_ZONE) {
        // The system's offset at that very time (daylight saving included);
        // a zone with seconds (old local mean times) is cut to its minutes.
        if (seconds < static_cast<int64_t>(LONG_MIN) || seconds > static_cast<int64_t>(LONG_MAX))
            return MOX_WRITER_BAD_VALUE;
        const time_t t = static_cast<time_t>(seconds);
        struct tm local;
        if (localtime_r(&t, &local) == nullptr)
            return MOX_WRITER_BAD_VALUE;
        zone_minutes = static_cast<int32_t>(local.tm_gmtoff / 60);
    }
    // The zone is four digits: +-99:59 at most.
    if (zone_minutes < -(99 * 60 + 59) || zone_minutes > 99 * 60 + 59)
        return MOX_WRITER_BAD_VALUE;
    // The wall clock of the zone: the time shifted by the offset, read as UTC.
    if (seconds > INT64_MAX - 6000 * 60 || seconds < INT64_MIN + 6000 * 60)
        return MOX_WRITER_BAD_VALUE;
    const int64_t wall = seconds + static_cast<int64_t>(zone_minutes) * 60;
    if (wall < static_cast<int64_t>(LONG_MIN) || wall > static_cast<int64_t>(LONG_MAX))
        return MOX_WRITER_BAD_VALUE;
    const time_t t = static_cast<time_t>(wall);
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr)
        return MOX_WRITER_BAD_VALUE;
    // Four-digit years from 1900 on (RFC 5322 section 3.3: "1900 or later").
    if (tm.tm_year < 0 || tm.tm_year > 9999 - 1900)
        return MOX_WRITER_BAD_VALUE;
    static const char kDays[] = "SunMonTueWedThuFriSat";
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const int zone = zone_minutes < 0 ? -zone_minutes : zone_minutes;
    char text[64];
    const int len = std::snprintf(text,
                                  sizeof text,
                                  "%.3s, %02d %.3s %04d %02d:%02d:%02d %c%02d%02d",
                                  kDays + 3 * tm.tm_wday,
                                  tm.tm_mday,
                                  kMonths + 3 * tm.tm_mon,
                                  tm.tm_year + 1900,
                                  tm.tm_hour,
                                  tm.tm_min,
                                  tm.tm_sec,
                                  zone_minutes < 0 ? '-' : '+',
                                  zone / 60,
                                  zone % 60);
    FieldLine line(out);
    line.begin(name);
    line.item(Span{" ", 1}, Span{text, static_cast<size_t>(len)});
    return line.finish();
}

} // namespace mox_internal
