// Dates: the names, ranges and year rules shared by the strict RFC 5322
// grammar (date.cpp) and the free forms mail programs write (date_forms.cpp).
#ifndef MOX_HEADER_DATE_INTERNAL_H
#define MOX_HEADER_DATE_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "mox.h"

namespace mox_internal::date {

constexpr bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}
constexpr bool is_letter(unsigned char c)
{
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
constexpr unsigned char lower(unsigned char c)
{
    return is_letter(c) ? c | 0x20 : c;
}

struct Name {
    const char *text; // lower case
    int value;
};

inline constexpr Name kDays[] = {
    {"sun", 0},
    {"mon", 1},
    {"tue", 2},
    {"wed", 3},
    {"thu", 4},
    {"fri", 5},
    {"sat", 6},
    {"sunday", 0},
    {"monday", 1},
    {"tuesday", 2},
    {"wednesday", 3},
    {"thursday", 4},
    {"friday", 5},
    {"saturday", 6},
};

inline constexpr Name kMonths[] = {
    {"jan", 1},      {"feb", 2},       {"mar", 3},       {"apr", 4},      {"may", 5},
    {"jun", 6},      {"jul", 7},       {"aug", 8},       {"sep", 9},      {"oct", 10},
    {"nov", 11},     {"dec", 12},      {"january", 1},   {"february", 2}, {"march", 3},
    {"april", 4},    {"june", 6},      {"july", 7},      {"august", 8},   {"september", 9},
    {"october", 10}, {"november", 11}, {"december", 12},
};

// Offsets in minutes east of UTC (RFC 5322 §4.3, and UTC).
inline constexpr Name kZones[] = {
    {"ut", 0},
    {"utc", 0},
    {"gmt", 0},
    {"est", -300},
    {"edt", -240},
    {"cst", -360},
    {"cdt", -300},
    {"mst", -420},
    {"mdt", -360},
    {"pst", -480},
    {"pdt", -420},
};

// The value of the name equal to word (any case); false when none is.
template <size_t N>
bool lookup(const Name (&table)[N], const unsigned char *word, size_t length, int *value)
{
    for (const Name &name : table) {
        size_t i = 0;
        while (i < length && name.text[i] != '\0' &&
               static_cast<unsigned char>(name.text[i]) == lower(word[i]))
            ++i;
        if (i == length && name.text[i] == '\0') {
            *value = name.value;
            return true;
        }
    }
    return false;
}

constexpr bool is_leap(int32_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr int days_in_month(int32_t year, int month)
{
    constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDaysIn[month - 1];
}

// A year written with `digits` digits: two and three digits as RFC 5322
// §4.3 maps them (00-49 are 2000-2049, 50-99 and three digits 1900 + the
// value), four as they are but 1900 or later (§3.3).  False otherwise.
constexpr bool year_of(size_t digits, int32_t value, int32_t *year)
{
    switch (digits) {
    case 2:
        *year = value + (value < 50 ? 2000 : 1900);
        return true;
    case 3:
        *year = value + 1900;
        return true;
    case 4:
        *year = value;
        return value >= 1900;
    default:
        return false;
    }
}

// How the free forms read a date that names no zone.
enum class NoZone : bool {
    Unknown, // "-0000": the time is UTC, the sender's zone unknown (RFC 5322 §3.3)
    Utc,     // "+0000": the writer's times are UTC by definition
};

// The free forms of mox_date_read (date_forms.cpp), tried once the strict
// grammar has refused the text.  false with *date unchanged when the text
// is no date.
bool read_free_form(const unsigned char *text, size_t length, NoZone no_zone, mox_date *date);

// The date of an mbox envelope line ("From sender Wed May  3 00:09:22 2006",
// line break removed): any form mox_date_read takes, after the sender; a
// date without zone is UTC, as RFC 4155 says of the envelope's timestamp.
bool read_envelope_date(const char *line, size_t length, mox_date *date);

} // namespace mox_internal::date

#endif
