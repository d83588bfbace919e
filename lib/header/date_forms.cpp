// Dates as mail programs write them beyond RFC 5322: mox_date_read reads
// the strict grammar first (date.cpp), then these forms, the ones Python's
// email.utils and GMime both read the same way:
//
//   [weekday[,]] day month year [,] time [AM|PM] [zone...]
//                                        "3 May 2006 00:09:22", "3-May-06 ..."
//   [weekday[,]] month day[,] year[,] time [AM|PM] [zone...]
//                                        "Wednesday, April 03, 2002 5:56 AM"
//   [weekday] month day time [AM|PM] [zone...] year [zone...]
//                                        asctime: "Wed May  3 00:09:22 2006"
//
// Weekday and month names in any case, abbreviated or spelled out (a weekday
// also cut after three letters, "Tues", "Thurs", when a comma follows it as
// Python asks); the date's parts apart or joined by dashes ("3-May-2006",
// RFC 850); one- or two-digit day, hour, minute and second, the seconds
// optional; two- and three-digit years as RFC 5322 §4.3 maps them; comments
// and folding white space between any two tokens.
//
// The zone: the first numeric zone or RFC 5322 zone name among up to four
// words after the time.  Mail without zone ("Wed, 15 Feb 1995 09:38:18"),
// with a zone name nobody can map ("CET", "MET DST", "Pacific Standard
// Time", "BST" is British or Brazilian), or an offset in a form RFC 5322
// does not have ("GMT+0100", "UTC+2", "+02:00": "GMT+1" is an hour west in
// POSIX's TZ convention and east in most others) is read as "-0000": the
// time as written, taken as UTC, its zone unknown, which is also where
// Python and GMime put it (neither applies such an offset).
//
// AM and PM: "12 AM" is 00, "12 PM" 12, "1 PM" to "11 PM" 13 to 23; an
// hour that contradicts them ("13 AM", "0 PM") is refused.  Both peers drop
// the marker (5:56 PM reads as 05:56); the time the writer meant is kept
// here instead.
//
// Refused as before: values out of range, one-digit years, years before
// 1900, the ISO form "2006-05-03 00:09:22" (Python refuses it), dots
// between the parts ("03.05.2006", "10.52.37"), a date without a time, and
// any text left over.
#include <cstring>

#include "base/internal.h"
#include "header/comments.h"
#include "header/date_internal.h"
#include "mox.h"

namespace {

using mox_internal::date::days_in_month;
using mox_internal::date::is_digit;
using mox_internal::date::is_letter;
using mox_internal::date::lookup;
using mox_internal::date::lower;
using mox_internal::date::NoZone;

enum class Kind : uint8_t {
    Number, // a run of digits
    Word,   // a run of letters
    Time,   // h:m or h:m:s, one or two digits each
    Signed, // "+" or "-", digits, and ":" and digits ("+0200", "+02:00")
    Glued,  // a word glued to an offset: "GMT+0100", "UTC+2", "GMT-05:00"
    Comma,
    Dash, // a "-" glued to the number or word before it: "3-May-2006"
};

struct Token {
    Kind kind;
    bool spaced; // white space or a comment before it (or the text's start)
    const unsigned char *text;
    size_t length;
    int32_t value;   // Number, Signed: of the first digits (at most 9 read)
    size_t digits;   // Number, Signed: how many first digits
    int32_t value2;  // Signed: of the digits after ":"
    size_t digits2;  // Signed: how many digits after ":" (0: no ":")
    uint8_t time[3]; // Time: hour, minute, second
    bool seconds;    // Time: the seconds were given
};

// More tokens than any date has: the text is no date.
constexpr size_t kMaxTokens = 16;

const unsigned char *digits_at(const unsigned char *p, const unsigned char *end, int32_t *value,
                               size_t *count)
{
    int32_t v = 0;
    size_t n = 0;
    for (; p != end && is_digit(*p); ++p, ++n)
        if (n < 9)
            v = v * 10 + (*p - '0');
    *value = v;
    *count = n;
    return p;
}

// Cuts the text into tokens; false for a byte no date holds or too many
// tokens.
bool tokenize(const unsigned char *p, const unsigned char *end, Token *tokens, size_t *count)
{
    size_t n = 0;
    for (;;) {
        const unsigned char *before = p;
        while (p != end) {
            if (mox_internal::is_space(*p))
                ++p;
            else if (*p == '(')
                p = mox_internal::skip_comment(p + 1, end, mox_internal::Nesting::Nested);
            else
                break;
        }
        if (p == end)
            break;
        if (n == kMaxTokens)
            return false;
        Token &t = tokens[n];
        t = Token{};
        t.spaced = p != before || n == 0;
        t.text = p;
        const unsigned char c = *p;
        const Token *last = n != 0 ? &tokens[n - 1] : nullptr;
        if (is_digit(c)) {
            p = digits_at(p, end, &t.value, &t.digits);
            t.kind = Kind::Number;
            if (end - p >= 2 && p[0] == ':' && is_digit(p[1])) {
                t.kind = Kind::Time;
                int32_t part[3] = {t.value, 0, 0};
                size_t length[3] = {t.digits, 0, 0};
                int parts = 1;
                while (parts < 3 && end - p >= 2 && p[0] == ':' && is_digit(p[1])) {
                    p = digits_at(p + 1, end, &part[parts], &length[parts]);
                    ++parts;
                }
                if (p != end && p[0] == ':')
                    return false;
                for (int k = 0; k < parts; ++k) {
                    if (length[k] > 2)
                        return false;
                    t.time[k] = static_cast<uint8_t>(part[k]);
                }
                t.seconds = parts == 3;
            }
        } else if (is_letter(c)) {
            while (p != end && is_letter(*p))
                ++p;
            t.kind = Kind::Word;
            int month;
            if (end - p >= 2 && (p[0] == '+' || p[0] == '-') && is_digit(p[1]) &&
                !lookup(
                    mox_internal::date::kMonths, t.text, static_cast<size_t>(p - t.text), &month)) {
                // "GMT+0100": an offset whose sign convention is unclear;
                // its form is checked, its value never used.
                int32_t hours, minutes;
                size_t h, m = 0;
                p = digits_at(p + 1, end, &hours, &h);
                if (end - p >= 2 && p[0] == ':' && is_digit(p[1]))
                    p = digits_at(p + 1, end, &minutes, &m);
                if (h > 4 || (m != 0 && (h > 2 || m != 2)))
                    return false;
                t.kind = Kind::Glued;
            }
        } else if (c == '-' && !t.spaced && last != nullptr &&
                   (last->kind == Kind::Number || last->kind == Kind::Word)) {
            ++p;
            t.kind = Kind::Dash;
        } else if ((c == '+' || c == '-') && end - p >= 2 && is_digit(p[1])) {
            p = digits_at(p + 1, end, &t.value, &t.digits);
            if (end - p >= 2 && p[0] == ':' && is_digit(p[1]))
                p = digits_at(p + 1, end, &t.value2, &t.digits2);
            t.kind = Kind::Signed;
        } else if (c == ',') {
            ++p;
            t.kind = Kind::Comma;
        } else {
            return false;
        }
        t.length = static_cast<size_t>(p - t.text);
        ++n;
    }
    *count = n;
    return true;
}

bool word_is(const Token &t, const char *lower_text)
{
    const size_t n = std::strlen(lower_text);
    if (t.kind != Kind::Word || t.length != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(t.text[i]) != static_cast<unsigned char>(lower_text[i]))
            return false;
    return true;
}

// A weekday: a name of the table, or three or more letters that begin a
// full name ("Tues", "Thurs"), which *exact tells apart.
bool weekday_of(const Token &t, int *day, bool *exact)
{
    if (t.kind != Kind::Word)
        return false;
    *exact = lookup(mox_internal::date::kDays, t.text, t.length, day);
    if (*exact)
        return true;
    static constexpr const char *kFull[] = {
        "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
    for (int d = 0; d < 7; ++d) {
        const size_t n = std::strlen(kFull[d]);
        if (t.length < 3 || t.length > n)
            continue;
        size_t i = 0;
        while (i < t.length && lower(t.text[i]) == static_cast<unsigned char>(kFull[d][i]))
            ++i;
        if (i == t.length) {
            *day = d;
            return true;
        }
    }
    return false;
}

class Reader {
  public:
    Reader(const Token *tokens, size_t count) : t_(tokens), n_(count) {}

    bool read(NoZone no_zone, mox_date *date);

  private:
    const Token *at(Kind kind) const { return i_ < n_ && t_[i_].kind == kind ? &t_[i_] : nullptr; }
    bool take(Kind kind)
    {
        if (at(kind) == nullptr)
            return false;
        ++i_;
        return true;
    }
    // A token of the kind that stands apart from the one before it (or
    // follows a comma or dash, which separate by themselves).
    const Token *apart(Kind kind)
    {
        const Token *t = at(kind);
        if (t == nullptr || (!t->spaced && i_ != 0 && t_[i_ - 1].kind != Kind::Comma &&
                             t_[i_ - 1].kind != Kind::Dash))
            return nullptr;
        ++i_;
        return t;
    }
    bool day(mox_date *date);
    bool month(mox_date *date);
    bool year(mox_date *date);
    bool time(mox_date *date);
    bool zone_word();

    const Token *t_;
    size_t n_;
    size_t i_ = 0;
    // The zone: the first known one among the words after the time.
    int words_ = 0;
    bool known_ = false;
    int32_t offset_ = 0;
    bool minus_zero_ = false;
};

bool Reader::day(mox_date *date)
{
    const Token *t = apart(Kind::Number);
    if (t == nullptr || t->digits > 2 || t->value < 1 || t->value > 31)
        return false;
    date->day = static_cast<uint8_t>(t->value);
    return true;
}

bool Reader::month(mox_date *date)
{
    const Token *t = apart(Kind::Word);
    int value;
    if (t == nullptr || !lookup(mox_internal::date::kMonths, t->text, t->length, &value))
        return false;
    date->month = static_cast<uint8_t>(value);
    return true;
}

bool Reader::year(mox_date *date)
{
    const Token *t = apart(Kind::Number);
    return t != nullptr && mox_internal::date::year_of(t->digits, t->value, &date->year);
}

// The time of day, then AM or PM when given.
bool Reader::time(mox_date *date)
{
    const Token *t = apart(Kind::Time);
    if (t == nullptr || t->time[1] > 59 || t->time[2] > 60)
        return false;
    int hour = t->time[0];
    if (i_ < n_ && t_[i_].spaced && (word_is(t_[i_], "am") || word_is(t_[i_], "pm"))) {
        const bool pm = word_is(t_[i_], "pm");
        ++i_;
        if (!pm && hour <= 12)
            hour = hour == 12 ? 0 : hour;
        else if (pm && hour >= 1 && hour <= 23)
            hour = hour < 12 ? hour + 12 : hour;
        else
            return false;
    }
    if (hour > 23)
        return false;
    date->hour = static_cast<uint8_t>(hour);
    date->minute = t->time[1];
    date->second = t->time[2];
    date->has_seconds = t->seconds;
    return true;
}

// One word of the zone; false when the token is none.
bool Reader::zone_word()
{
    if (i_ == n_ || words_ == 4)
        return false;
    const Token &t = t_[i_];
    bool known = false;
    int32_t minutes = 0;
    if (t.kind == Kind::Signed) {
        if (t.digits2 == 0) {
            // "+hhmm", or "+hmm" with a one-digit hour as the strict
            // grammar reads it.
            if ((t.digits != 4 && t.digits != 3) || t.value / 100 > 23 || t.value % 100 > 59)
                return false;
            known = true;
            minutes = (t.value / 100 * 60 + t.value % 100) * (t.text[0] == '-' ? -1 : 1);
        } else if (t.digits > 2 || t.digits2 != 2 || t.value > 23 || t.value2 > 59) {
            return false;
        }
    } else if (t.kind == Kind::Word && t.spaced) {
        int value = 0;
        known = lookup(mox_internal::date::kZones, t.text, t.length, &value);
        minutes = value;
    } else if (t.kind != Kind::Glued || !t.spaced) {
        return false;
    }
    if (known && !known_) {
        known_ = true;
        offset_ = minutes;
        minus_zero_ = minutes == 0 && t.text[0] == '-';
    }
    ++words_;
    ++i_;
    return true;
}

bool Reader::read(NoZone no_zone, mox_date *date)
{
    *date = mox_date{};
    date->weekday = -1;
    int weekday;
    bool exact;
    if (i_ < n_ && weekday_of(t_[i_], &weekday, &exact)) {
        ++i_;
        // "Tues" and "Thurs" only before a comma, where Python takes any
        // word for the weekday.
        if (!take(Kind::Comma) && (!exact || i_ == n_ || !t_[i_].spaced))
            return false;
        date->weekday = static_cast<int8_t>(weekday);
    }

    bool asctime = false;
    if (at(Kind::Number) != nullptr) {
        // Day month year, apart or joined by two dashes.
        if (!day(date))
            return false;
        const bool dashes = take(Kind::Dash);
        if (!month(date) || (dashes && !take(Kind::Dash)) || !year(date))
            return false;
        take(Kind::Comma);
    } else {
        // Month day: then the year, or asctime's time with the year after.
        if (!month(date))
            return false;
        const bool dashes = take(Kind::Dash);
        if (!day(date))
            return false;
        if (dashes) {
            if (!take(Kind::Dash) || !year(date))
                return false;
        } else if (take(Kind::Comma) || at(Kind::Time) == nullptr) {
            if (!year(date))
                return false;
        } else {
            asctime = true;
        }
        take(Kind::Comma);
    }
    if (!time(date))
        return false;
    while (zone_word()) {
    }
    if (asctime) {
        if (!year(date))
            return false;
        while (zone_word()) {
        }
    }
    if (i_ != n_ || date->day > days_in_month(date->year, date->month))
        return false;
    if (known_) {
        date->offset = offset_;
        date->zone_unknown = minus_zero_;
    } else {
        // No zone, or none that can be read: "-0000" (RFC 5322 §3.3), or
        // UTC for a writer whose times are UTC.
        date->offset = 0;
        date->zone_unknown = words_ != 0 || no_zone == NoZone::Unknown;
    }
    return true;
}

} // namespace

namespace mox_internal::date {

bool read_free_form(const unsigned char *text, size_t length, NoZone no_zone, mox_date *date)
{
    Token tokens[kMaxTokens];
    size_t count = 0;
    if (!tokenize(text, text + length, tokens, &count) || count == 0)
        return false;
    mox_date read;
    Reader reader(tokens, count);
    if (!reader.read(no_zone, &read))
        return false;
    *date = read;
    return true;
}

bool read_envelope_date(const char *line, size_t length, mox_date *date)
{
    if (line == nullptr || length < 5 || std::memcmp(line, "From ", 5) != 0)
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(line) + 5;
    const auto *end = reinterpret_cast<const unsigned char *>(line) + length;
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
    // The sender, then the date; a sender holding blanks (a quoted local
    // part) is passed over a word at a time, a few words at most.
    for (int word = 0; word < 4; ++word) {
        while (p != end && blank(*p))
            ++p;
        while (p != end && !blank(*p))
            ++p;
        while (p != end && blank(*p))
            ++p;
        if (p == end)
            return false;
        const size_t left = static_cast<size_t>(end - p);
        mox_date read;
        // asctime's form first: envelope lines are seldom in RFC 5322's.
        if (read_free_form(p, left, NoZone::Utc, &read) ||
            mox_date_parse(reinterpret_cast<const char *>(p), left, &read)) {
            *date = read;
            return true;
        }
    }
    return false;
}

} // namespace mox_internal::date

extern "C" int mox_date_read(const char *text, size_t length, mox_date *date)
{
    if (text == nullptr || date == nullptr)
        return 0;
    if (mox_date_parse(text, length, date))
        return 1;
    return mox_internal::date::read_free_form(
               reinterpret_cast<const unsigned char *>(text), length, NoZone::Unknown, date)
               ? 1
               : 0;
}
