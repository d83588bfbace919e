// Date header values: RFC 5322 §3.3 date-time, with the obsolete forms of
// §4.3, read into fields and written back as RFC 3339.  The free forms that
// mox_date_read takes beyond this grammar are read in date_forms.cpp.
//
// What is accepted beyond the strict grammar, and why:
//  - Comments (nested, with quoted pairs) and folding white space (space,
//    tab, CR, LF) wherever §4.3 allows CFWS, which is between any two
//    tokens; a comment left open runs to the end of the text.
//  - Names in any letter case (RFC 5234 strings are case-insensitive), and
//    full English day and month names ("Tuesday", "July"), which some
//    mailers write.
//  - A day-of-week without its comma; the day-of-week itself is kept but not
//    checked against the date (mail with a wrong one is common, and the date
//    is what readers rely on).
//  - One- and two-digit day, hour, minute and second; the seconds optional.
//  - Two- and three-digit years as §4.3 says: 00-49 are 2000-2049, 50-99
//    and three digits are 1900 + the value.  Four-digit years must be 1900
//    or later ("the year is any numeric year 1900 or later", §3.3).
//  - The zone "UTC" beside the obsolete names of §4.3.  Military letters are
//    read as "-0000", as §4.3 asks, since RFC 822 defined their signs
//    backwards.
//  - A numeric zone of three digits ("-600", a one-digit hour), which some
//    old mailers wrote.
//  - After the zone, one word of letters separated by white space
//    ("+0200 CEST"): a redundant zone name, ignored.
//
// Refused: a missing or unknown zone ("CET", "GMT+0100", "+02:00"), because
// the instant it names cannot be known; a month before the day; anything
// else after the zone; values out of range (day beyond its month, Feb 29
// outside leap years, hour 24, zone hours beyond 23 or minutes beyond 59).
#include <cstddef>
#include <cstdint>

#include "base/internal.h"
#include "header/comments.h"
#include "header/date_internal.h"
#include "mox.h"

namespace {

using mox_internal::date::days_in_month;
using mox_internal::date::is_digit;
using mox_internal::date::is_letter;
using mox_internal::date::kDays;
using mox_internal::date::kMonths;
using mox_internal::date::kZones;
using mox_internal::date::lookup;
using mox_internal::date::lower;

class Scanner {
  public:
    Scanner(const unsigned char *text, size_t length) : p_(text), end_(text + length) {}

    bool at_end() const { return p_ == end_; }
    unsigned char peek() const { return p_ == end_ ? 0 : *p_; }

    // Skips CFWS; true when anything was skipped.  Comments nest and hold
    // quoted pairs (RFC 5322 §3.2.2).
    bool skip_cfws()
    {
        const unsigned char *start = p_;
        while (p_ != end_) {
            if (mox_internal::is_space(*p_)) {
                ++p_;
            } else if (*p_ == '(') {
                p_ = mox_internal::skip_comment(p_ + 1, end_, mox_internal::Nesting::Nested);
            } else {
                break;
            }
        }
        return p_ != start;
    }

    bool take(unsigned char c)
    {
        if (peek() != c)
            return false;
        ++p_;
        return true;
    }

    // A run of digits: its length (0 when none), and its value when the
    // run is at most 9 digits long.
    size_t digits(int32_t *value)
    {
        size_t n = 0;
        int32_t v = 0;
        while (p_ != end_ && is_digit(*p_)) {
            if (n < 9)
                v = v * 10 + (*p_ - '0');
            ++n;
            ++p_;
        }
        *value = v;
        return n;
    }

    // A run of ASCII letters: its length; *start points at it.
    size_t letters(const unsigned char **start)
    {
        *start = p_;
        while (p_ != end_ && is_letter(*p_))
            ++p_;
        return static_cast<size_t>(p_ - *start);
    }

  private:
    const unsigned char *p_;
    const unsigned char *end_;
};

// A one- or two-digit number no larger than max.
bool small_number(Scanner &s, int32_t max, uint8_t *out)
{
    int32_t value;
    const size_t n = s.digits(&value);
    if (n == 0 || n > 2 || value > max)
        return false;
    *out = static_cast<uint8_t>(value);
    return true;
}

bool parse_zone(Scanner &s, mox_date *date)
{
    const unsigned char sign = s.peek();
    if (sign == '+' || sign == '-') {
        s.take(sign);
        int32_t value;
        // Three digits are a one-digit hour ("-600"): seen in real mail,
        // and read one way only.
        const size_t n = s.digits(&value);
        if ((n != 4 && n != 3) || value / 100 > 23 || value % 100 > 59)
            return false;
        const int32_t minutes = value / 100 * 60 + value % 100;
        // "-0000": the time is UTC and the local zone unknown (§3.3).
        date->zone_unknown = sign == '-' && minutes == 0;
        date->offset = sign == '-' ? -minutes : minutes;
        return true;
    }
    const unsigned char *word;
    const size_t length = s.letters(&word);
    if (length == 1 && lower(word[0]) != 'j') {
        date->zone_unknown = 1;
        date->offset = 0;
        return true;
    }
    int offset;
    if (length <= 1 || !lookup(kZones, word, length, &offset))
        return false;
    date->offset = offset;
    date->zone_unknown = 0;
    return true;
}

bool parse(Scanner &s, mox_date *date)
{
    *date = mox_date{};
    date->weekday = -1;
    s.skip_cfws();

    const unsigned char *word;
    size_t length = s.letters(&word);
    if (length != 0) {
        int day;
        if (!lookup(kDays, word, length, &day))
            return false;
        date->weekday = static_cast<int8_t>(day);
        // A comma or white space must end the name ("Tue1 Jul" is no date).
        const bool spaced = s.skip_cfws();
        if (s.take(','))
            s.skip_cfws();
        else if (!spaced)
            return false;
    }

    if (!small_number(s, 31, &date->day) || date->day == 0 || !s.skip_cfws())
        return false;

    length = s.letters(&word);
    int month;
    if (length == 0 || !lookup(kMonths, word, length, &month) || !s.skip_cfws())
        return false;
    date->month = static_cast<uint8_t>(month);

    int32_t value, year;
    const size_t digits = s.digits(&value);
    if (!mox_internal::date::year_of(digits, value, &year))
        return false;
    date->year = year;
    if (date->day > days_in_month(year, month) || !s.skip_cfws())
        return false;

    if (!small_number(s, 23, &date->hour))
        return false;
    s.skip_cfws();
    if (!s.take(':'))
        return false;
    s.skip_cfws();
    if (!small_number(s, 59, &date->minute))
        return false;
    s.skip_cfws();
    if (s.take(':')) {
        s.skip_cfws();
        if (!small_number(s, 60, &date->second))
            return false;
        date->has_seconds = 1;
        s.skip_cfws();
    }

    if (!parse_zone(s, date))
        return false;

    // Tolerated trailing text: one word of letters after white space.
    if (!s.skip_cfws())
        return s.at_end();
    if (s.letters(&word) != 0)
        s.skip_cfws();
    return s.at_end();
}

void put2(char *out, int value)
{
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool valid(const mox_date *d)
{
    return d->year >= 1900 && d->year <= 9999 && d->month >= 1 && d->month <= 12 && d->day >= 1 &&
           d->day <= days_in_month(d->year, d->month) && d->hour <= 23 && d->minute <= 59 &&
           d->second <= 60 && d->offset > -24 * 60 && d->offset < 24 * 60 &&
           (!d->zone_unknown || d->offset == 0);
}

} // namespace

extern "C" int mox_date_parse(const char *text, size_t length, mox_date *date)
{
    mox_date parsed;
    if (text == nullptr || date == nullptr)
        return 0;
    Scanner s(reinterpret_cast<const unsigned char *>(text), length);
    if (!parse(s, &parsed))
        return 0;
    *date = parsed;
    return 1;
}

extern "C" size_t mox_date_format(const mox_date *date, char *out, size_t size)
{
    constexpr size_t kLength = MOX_DATE_RFC3339_SIZE - 1;
    if (date == nullptr || out == nullptr || size < MOX_DATE_RFC3339_SIZE || !valid(date))
        return 0;
    const int32_t y = date->year;
    put2(out, y / 100);
    put2(out + 2, y % 100);
    out[4] = '-';
    put2(out + 5, date->month);
    out[7] = '-';
    put2(out + 8, date->day);
    out[10] = 'T';
    put2(out + 11, date->hour);
    out[13] = ':';
    put2(out + 14, date->minute);
    out[16] = ':';
    put2(out + 17, date->second);
    // RFC 3339 §4.3: "-00:00" is a time in UTC whose local offset is
    // unknown, exactly what RFC 5322's "-0000" means.
    const int32_t offset = date->offset;
    out[19] = offset < 0 || date->zone_unknown ? '-' : '+';
    const int32_t magnitude = offset < 0 ? -offset : offset;
    put2(out + 20, magnitude / 60);
    out[22] = ':';
    put2(out + 23, magnitude % 60);
    out[kLength] = '\0';
    return kLength;
}

extern "C" int mox_date_timestamp(const mox_date *date, int64_t *seconds)
{
    if (date == nullptr || seconds == nullptr || !valid(date))
        return 0;
    const int64_t days = days_from_civil(date->year, date->month, date->day);
    *seconds = days * 86400 + date->hour * 3600 + date->minute * 60 + date->second -
               int64_t{date->offset} * 60;
    return 1;
}
