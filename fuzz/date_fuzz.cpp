// Date values: any bytes either fail or give a date whose RFC 3339 text is
// valid (checked by a reader of its own here) and names the same fields, and
// whose plain RFC 5322 form reads back to the same date.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox.h"

namespace {

bool digits(const char *s, int n, int *value)
{
    *value = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        *value = *value * 10 + (s[i] - '0');
    }
    return true;
}

// RFC 3339 date-time with a numeric offset, fields in range.
bool read_rfc3339(const char *s, size_t length, mox_date *d, bool *minus_zero)
{
    int year, month, day, hour, minute, second, oh, om;
    if (length != 25 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
        s[16] != ':' || (s[19] != '+' && s[19] != '-') || s[22] != ':' || !digits(s, 4, &year) ||
        !digits(s + 5, 2, &month) || !digits(s + 8, 2, &day) || !digits(s + 11, 2, &hour) ||
        !digits(s + 14, 2, &minute) || !digits(s + 17, 2, &second) || !digits(s + 20, 2, &oh) ||
        !digits(s + 23, 2, &om))
        return false;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60 || oh > 23 ||
        om > 59)
        return false;
    d->year = year;
    d->month = static_cast<uint8_t>(month);
    d->day = static_cast<uint8_t>(day);
    d->hour = static_cast<uint8_t>(hour);
    d->minute = static_cast<uint8_t>(minute);
    d->second = static_cast<uint8_t>(second);
    d->offset = (s[19] == '-' ? -1 : 1) * (oh * 60 + om);
    *minus_zero = s[19] == '-' && oh == 0 && om == 0;
    return true;
}

bool same_instant_fields(const mox_date &a, const mox_date &b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.offset == b.offset;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // libFuzzer's block is exactly size bytes: a read past it is reported.
    mox_date date;
    if (!mox_date_parse(reinterpret_cast<const char *>(data), size, &date))
        return 0;

    char text[MOX_DATE_RFC3339_SIZE];
    const size_t length = mox_date_format(&date, text, sizeof text);
    mox_date back{};
    bool minus_zero = false;
    if (length != MOX_DATE_RFC3339_SIZE - 1 || std::strlen(text) != length ||
        !read_rfc3339(text, length, &back, &minus_zero))
        abort(); // a parsed date always formats to valid RFC 3339
    if (!same_instant_fields(date, back) || minus_zero != (date.zone_unknown != 0))
        abort();
    if (!date.has_seconds && date.second != 0)
        abort();

    // The same date in the plain modern form reads back identically.
    static const char *const kMonths[] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char plain[64];
    const int32_t magnitude = date.offset < 0 ? -date.offset : date.offset;
    const int n = std::snprintf(plain,
                                sizeof plain,
                                "%d %s %04d %02d:%02d:%02d %c%02d%02d",
                                date.day,
                                kMonths[date.month - 1],
                                date.year,
                                date.hour,
                                date.minute,
                                date.second,
                                date.offset < 0 || date.zone_unknown ? '-' : '+',
                                magnitude / 60,
                                magnitude % 60);
    mox_date again;
    if (n <= 0 || !mox_date_parse(plain, static_cast<size_t>(n), &again) ||
        !same_instant_fields(date, again) || again.zone_unknown != date.zone_unknown)
        abort();

    int64_t first, second;
    if (!mox_date_timestamp(&date, &first) || !mox_date_timestamp(&again, &second) ||
        first != second)
        abort();
    return 0;
}
