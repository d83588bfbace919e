// Date header values: the table in tests/data/dates.txt (RFC 5322 examples,
// obsolete zones and years, comments, junk), checked against our reading and
// against Python's email.utils.parsedate_to_datetime; then mox_date_read's
// free forms, a table of its own checked the same way.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mox.h"
#include "programs.h"

namespace {

// One row of the dates table. The line number points failure messages at the file. The input is
// already unescaped. The expected value is RFC 3339 text, or "-" when the strict parser must
// refuse. The python column is "=", "error" or Python's own text. The reason may be empty, but the
// Python test rejects an empty reason whenever python is not "=".
struct DateCase {
    int line;             // in the table file
    std::string input;    // unescaped bytes
    std::string expected; // RFC 3339, or "-"
    std::string python;   // "=", "error" or Python's RFC 3339
    std::string reason;
};

std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is copied unchanged.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 't') {
            out += '\t';
        } else if (c == 'r') {
            out += '\r';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (c == '\\') {
            out += c;
        } else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

// Splits on every tab and keeps the empty fields between adjacent tabs. getline yields nothing for
// a trailing tab, so the check below adds the empty last field: "a\t" gives {"a", ""}, and "\t"
// gives {"", ""}. An empty line gives no fields at all.
std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    if (!line.empty() && line.back() == '\t')
        fields.emplace_back();
    return fields;
}

// Built from the source directory, so the tests find the table whatever directory they run in.
const std::string kTable = std::string(MOX_SOURCE_DIR) + "/tests/data/dates.txt";

// Counts every physical line, blanks and # comments included, so the reported numbers match the
// file. A row with fewer than three columns records a non-fatal failure and is dropped. A missing
// fourth column gives an empty reason. Only the input column is unescaped. An unreadable file
// yields an empty vector, which each caller turns into an assertion.
std::vector<DateCase> load_table()
{
    std::vector<DateCase> cases;
    std::ifstream in(kTable);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f = split_tabs(line);
        if (f.size() < 3) {
            ADD_FAILURE() << kTable << ":" << number << ": fewer than three columns";
            continue;
        }
        cases.push_back({number, unescape(f[0]), f[1], f[2], f.size() > 3 ? f[3] : ""});
    }
    return cases;
}

// Reduces a strict parse to one comparable string: "-" when mox_date_parse refuses, otherwise the
// RFC 3339 text. Any formatted length other than MOX_DATE_RFC3339_SIZE - 1 becomes "format
// failed", so every accepted date must format to that one fixed length.
std::string parse_and_format(const std::string &input)
{
    mox_date date;
    if (!mox_date_parse(input.data(), input.size(), &date))
        return "-";
    char text[MOX_DATE_RFC3339_SIZE];
    if (mox_date_format(&date, text, sizeof text) != MOX_DATE_RFC3339_SIZE - 1)
        return "format failed";
    return text;
}

// Runs a shell command and returns its standard output as lines without their newlines. Only text
// ended by a newline becomes a line. Reading byte by byte puts no limit on line length. A popen
// failure returns no lines, and a non-zero exit status is recorded as a non-fatal failure.
std::vector<std::string> run_lines(const std::string &command)
{
    std::vector<std::string> lines;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return lines;
    std::string line;
    int c;
    while ((c = fgetc(pipe)) != EOF) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return lines;
}

// Each row must read exactly as its expected column says. Refusals compare as "-".
TEST(Date, Table)
{
    const std::vector<DateCase> cases = load_table();
    ASSERT_FALSE(cases.empty()) << "cannot read " << kTable;
    for (const DateCase &c : cases)
        EXPECT_EQ(parse_and_format(c.input), c.expected) << kTable << ":" << c.line;
}

// Every case through Python: where the table says Python agrees, the text
// and the instant must match; elsewhere Python must give what the table
// says it gives (so the list of differences stays true), with a reason.
TEST(Date, AgreesWithPythonWhereTheTableSays)
{
    // The probe exits non-zero when python3 or its email package is missing. The test is then
    // skipped rather than failed.
    if (std::system("python3 -c 'import email.utils' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with the email package is not available";
    const std::vector<DateCase> cases = load_table();
    // The script is given the table path and must print one tab-separated line per table row, in
    // the same order. Its first field is the RFC 3339 text or "error". Its second field is
    // compared with mox_date_timestamp's seconds.
    const std::string command =
        "python3 '" + std::string(MOX_SOURCE_DIR) + "/tests/date_python.py' '" + kTable + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> results;
    // Each output line must fit in 255 bytes including its newline. A longer one would arrive as
    // two results and fail the count check below.
    char line[256];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        results.push_back(text);
    }
    ASSERT_EQ(pclose(pipe), 0);
    // Results are paired with cases by position, so the counts must match first.
    ASSERT_EQ(results.size(), cases.size());

    size_t agreed = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const DateCase &c = cases[i];
        const std::vector<std::string> py = split_tabs(results[i]);
        const std::string where = kTable + ":" + std::to_string(c.line);
        // Both sides refuse here, so Python's first field must be "error" and there is no instant
        // to compare.
        if (c.python == "=" && c.expected == "-") {
            ++agreed;
            EXPECT_EQ(py[0], "error") << where;
            continue;
        }
        // This row is a listed difference. Python must still give exactly the recorded text, and
        // the row must carry a reason.
        if (c.python != "=") {
            EXPECT_EQ(py[0], c.python) << where << ": Python's result differs from the table";
            EXPECT_FALSE(c.reason.empty()) << where << ": a difference needs its reason";
            continue;
        }
        // Python agrees on a date. The text must equal our expected value, and the seconds must
        // equal the timestamp of a fresh strict parse.
        ++agreed;
        EXPECT_EQ(py[0], c.expected) << where;
        ASSERT_EQ(py.size(), 2u) << where;
        mox_date date;
        int64_t seconds = 0;
        ASSERT_TRUE(mox_date_parse(c.input.data(), c.input.size(), &date)) << where;
        ASSERT_TRUE(mox_date_timestamp(&date, &seconds)) << where;
        EXPECT_EQ(std::to_string(seconds), py[1]) << where;
    }
    // The agreed count includes both shared refusals and shared dates.
    std::printf("dates: %zu cases, Python agrees on %zu\n", cases.size(), agreed);
}

// Every Date field of the shared corpus reads as Python reads it, except the
// ones listed with their reason in tests/data/corpus_dates.txt.
TEST(Date, CorpusAgreesWithPythonExceptWhereListed)
{
    // An empty path means no corpus, and the test is skipped.
    const std::string corpus = moxtest::corpus_dir();
    if (corpus.empty())
        GTEST_SKIP() << "the shared corpus is absent";
    if (std::system("python3 -c 'import email.utils' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with the email package is not available";

    // One exception from corpus_dates.txt. It holds our result, Python's raw result ("error", not
    // "-"), and whether any corpus field matched the key. Entries that no field matched fail at
    // the end.
    struct Listed {
        std::string ours, python;
        bool seen = false;
    };
    std::map<std::string, Listed> listed;
    const std::string list_path = std::string(MOX_SOURCE_DIR) + "/tests/data/corpus_dates.txt";
    std::ifstream in(list_path);
    std::string line;
    // Each row holds the key, our result, Python's result and a reason, and the reason must be
    // non-empty. If a key appears twice, the later row replaces the earlier one.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::vector<std::string> f = split_tabs(line);
        ASSERT_GE(f.size(), 4u) << line;
        ASSERT_FALSE(f[3].empty()) << line;
        listed[f[0]] = {f[1], f[2]};
    }

    // In corpus mode the script prints one line per Date field. The line holds a key looked up in
    // the list, the field value in hex, and Python's result.
    const std::vector<std::string> fields =
        run_lines("python3 '" + std::string(MOX_SOURCE_DIR) + "/tests/date_python.py' --corpus '" +
                  corpus + "'");
    ASSERT_FALSE(fields.empty());
    size_t agreed = 0;
    for (const std::string &text : fields) {
        const std::vector<std::string> f = split_tabs(text);
        ASSERT_GE(f.size(), 3u) << text;
        std::string value;
        // Two hex digits per byte, so "4a" becomes 'J'. An odd trailing digit is ignored.
        for (size_t i = 0; i + 1 < f[1].size(); i += 2)
            value += static_cast<char>(std::stoi(f[1].substr(i, 2), nullptr, 16));
        const std::string ours = parse_and_format(value);
        // Python's "error" becomes "-" so that it compares with parse_and_format's refusal.
        const std::string python = f[2] == "error" ? "-" : f[2];
        auto it = listed.find(f[0]);
        // A listed field is checked against the list rather than against Python. If either side
        // changes, the entry fails. Listed fields never count as agreed.
        if (it != listed.end()) {
            it->second.seen = true;
            EXPECT_EQ(ours, it->second.ours) << f[0] << ": " << value;
            EXPECT_EQ(f[2], it->second.python) << f[0] << ": " << value;
            continue;
        }
        EXPECT_EQ(ours, python) << f[0] << ": " << value;
        agreed += ours == python;
    }
    // Every listed entry must have matched at least one corpus field.
    for (const auto &[file, entry] : listed)
        EXPECT_TRUE(entry.seen) << file << " is listed but has no Date field";
    std::printf("corpus: %zu Date fields, %zu read as Python reads them, %zu listed differences\n",
                fields.size(),
                agreed,
                listed.size());
}

// Checks fields that the RFC 3339 text cannot show.
TEST(Date, Fields)
{
    mox_date d;
    // Lowercase "tue" is accepted, and Tuesday reads as 2. With no seconds written, has_seconds
    // and second are both 0. EST gives an offset of -300 minutes.
    const char *text = "tue, 1 Jul 2003 10:52 EST";
    ASSERT_TRUE(mox_date_parse(text, std::strlen(text), &d));
    EXPECT_EQ(d.weekday, 2);
    EXPECT_EQ(d.has_seconds, 0);
    EXPECT_EQ(d.second, 0);
    EXPECT_EQ(d.offset, -300);
    EXPECT_EQ(d.zone_unknown, 0);

    // With no weekday, weekday is -1. "-0000" sets zone_unknown and keeps the offset at 0.
    text = "1 Jul 2003 10:52:37 -0000";
    ASSERT_TRUE(mox_date_parse(text, std::strlen(text), &d));
    EXPECT_EQ(d.weekday, -1);
    EXPECT_EQ(d.has_seconds, 1);
    EXPECT_EQ(d.zone_unknown, 1);
    EXPECT_EQ(d.offset, 0);

    // "+0000" is a known zone, "-0000" is not.
    text = "1 Jul 2003 10:52:37 +0000";
    ASSERT_TRUE(mox_date_parse(text, std::strlen(text), &d));
    EXPECT_EQ(d.zone_unknown, 0);
}

TEST(Date, FailureLeavesTheResultAlone)
{
    // The struct is filled with 0x5a and checked byte by byte afterwards, so any write during a
    // refused parse shows up. 29 Feb 2003 is refused because 2003 has no Feb 29.
    mox_date d;
    std::memset(&d, 0x5a, sizeof d);
    const char *text = "29 Feb 2003 10:52:37 +0000";
    EXPECT_EQ(mox_date_parse(text, std::strlen(text), &d), 0);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&d);
    for (size_t i = 0; i < sizeof d; ++i)
        ASSERT_EQ(bytes[i], 0x5a) << "byte " << i;
    // A null text or a null result gives 0.
    EXPECT_EQ(mox_date_parse(nullptr, 0, &d), 0);
    EXPECT_EQ(mox_date_parse(text, std::strlen(text), nullptr), 0);
}

// The length bounds the text: what lies beyond it is never read.
TEST(Date, LengthBoundsTheText)
{
    // The whole text is refused because of the words after the zone.
    const std::string text = "1 Jul 2003 10:52:37 +0200 and 1234";
    mox_date d;
    EXPECT_EQ(mox_date_parse(text.data(), text.size(), &d), 0);
    const size_t date_length = text.find(" and");
    // The copy ends exactly where the date ends, with no terminator after it, so only the length
    // can stop the parser. +0200 reads as 120 minutes.
    std::vector<char> exact(text.begin(), text.begin() + static_cast<long>(date_length));
    ASSERT_TRUE(mox_date_parse(exact.data(), exact.size(), &d));
    EXPECT_EQ(d.offset, 120);
    // Cut inside the zone: "+02" is no zone.
    EXPECT_EQ(mox_date_parse(text.data(), date_length - 2, &d), 0);
}

// One byte short of MOX_DATE_RFC3339_SIZE must give 0. The first output byte must still be 'x', so
// the formatter writes nothing it cannot finish.
TEST(Date, FormatRefusesSmallBuffersAndBadFields)
{
    mox_date d;
    const char *text = "1 Jul 2003 10:52:37 +0200";
    ASSERT_TRUE(mox_date_parse(text, std::strlen(text), &d));
    char out[MOX_DATE_RFC3339_SIZE];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(mox_date_format(&d, out, sizeof out - 1), 0u);
    EXPECT_EQ(out[0], 'x');

    // Each entry spoils one field of a valid date, and both mox_date_format and mox_date_timestamp
    // must refuse the result. The base date has offset 120, so the last entry sets zone_unknown
    // while a non-zero offset remains.
    struct Bad {
        const char *why;
        void (*spoil)(mox_date &);
    };
    const Bad bad[] = {
        {"month 13", [](mox_date &x) { x.month = 13; }},
        {"month 0", [](mox_date &x) { x.month = 0; }},
        {"Feb 29 2003", [](mox_date &x) { x.month = 2, x.day = 29; }},
        {"hour 24", [](mox_date &x) { x.hour = 24; }},
        {"second 61", [](mox_date &x) { x.second = 61; }},
        {"year 1899", [](mox_date &x) { x.year = 1899; }},
        {"year 10000", [](mox_date &x) { x.year = 10000; }},
        {"offset 24 h", [](mox_date &x) { x.offset = 24 * 60; }},
        {"unknown zone with an offset", [](mox_date &x) { x.zone_unknown = 1; }},
    };
    for (const Bad &b : bad) {
        // A fresh copy for each case, so every spoil starts from the valid date.
        mox_date spoilt = d;
        b.spoil(spoilt);
        EXPECT_EQ(mox_date_format(&spoilt, out, sizeof out), 0u) << b.why;
        int64_t seconds;
        EXPECT_EQ(mox_date_timestamp(&spoilt, &seconds), 0) << b.why;
    }
}

// Expected seconds are UTC since 1970 after removing the offset: 01:00 at +0100 is 0. -0000 is
// counted as UTC, which gives -1. 1900 is -25567 days: 70 years with 17 leap days, since 1900 has
// no Feb 29. 1 Mar 2000 is 11017 days, which counts Feb 29 2000.
TEST(Date, Timestamps)
{
    struct Case {
        const char *text;
        int64_t seconds;
    };
    const Case cases[] = {
        {"1 Jan 1970 00:00:00 +0000", 0},
        {"1 Jan 1970 01:00:00 +0100", 0},
        {"31 Dec 1969 23:59:59 -0000", -1},
        {"1 Jan 1900 00:00:00 +0000", -2208988800},
        {"31 Dec 2016 23:59:60 +0000", 1483228800}, // the leap second ends up on the next minute
        {"1 Mar 2000 00:00:00 +0000", 951868800},
    };
    for (const Case &c : cases) {
        mox_date d;
        int64_t seconds = 0;
        ASSERT_TRUE(mox_date_parse(c.text, std::strlen(c.text), &d)) << c.text;
        ASSERT_TRUE(mox_date_timestamp(&d, &seconds)) << c.text;
        EXPECT_EQ(seconds, c.seconds) << c.text;
    }
}

// mox_date_read: the free forms mail programs write.  expected is RFC 3339
// or "-" (not a date); python is "=" when Python's parsedate_to_datetime
// gives the same ("-00:00" for its result without zone, raising for "-"),
// else what it gives ("error" when it raises), with the reason.
struct FreeForm {
    const char *input;
    const char *expected;
    const char *python;
    const char *why;
};

// The Python test writes these inputs to the script in this order and pairs the results by index.
// Each input must therefore stay on one line. In "CET +0100", CET is unknown and is passed over,
// so +0100 gives +01:00.
const FreeForm kFreeForms[] = {
    {"Tue, 1 Jul 2003 10:52:37 +0200", "2003-07-01T10:52:37+02:00", "=", "strict"},
    // No zone, or one that cannot be mapped: the time as written, "-0000".
    {"Wed, 15 Feb 1995 09:38:18", "1995-02-15T09:38:18-00:00", "=", "no zone"},
    {"Tue, 1 Jul 2003 10:52:37 CET", "2003-07-01T10:52:37-00:00", "=", "unknown name"},
    {"Tue, 1 Jul 2003 10:52:37 MET DST", "2003-07-01T10:52:37-00:00", "=", "two unknown words"},
    {"Fri, 13 Dec 1996 15:01:02 Pacific Standard Time",
     "1996-12-13T15:01:02-00:00",
     "=",
     "a zone spelt out"},
    {"Tue, 1 Jul 2003 10:52:37 GMT+0100", "2003-07-01T10:52:37-00:00", "=", "glued offset"},
    {"Sat, 24 Mar 2007 23:00:00 GMT+2", "2007-03-24T23:00:00-00:00", "=", "glued hour"},
    {"Tue, 1 Jul 2003 10:52:37 GMT-05:00", "2003-07-01T10:52:37-00:00", "=", "glued h:m"},
    {"Tue, 1 Jul 2003 10:52:37 +02:00", "2003-07-01T10:52:37-00:00", "=", "offset with colon"},
    {"Tue Jul 01 2003 10:52:37 GMT+0200 (CEST)",
     "2003-07-01T10:52:37-00:00",
     "=",
     "a script's date: month first, glued offset"},
    {"Tue, 1 Jul 2003 10:52:37 (CEST)", "2003-07-01T10:52:37-00:00", "=", "a comment only"},
    {"Mon, 23 Dec 96 00:07 MET", "1996-12-23T00:07:00-00:00", "=", "corpus Received field"},
    {"Tue, 1 Jul 2003 10:52:37 AST",
     "2003-07-01T10:52:37-00:00",
     "2003-07-01T10:52:37-04:00",
     "Python knows Atlantic time; the name is ambiguous and not in RFC 5322"},
    // The first numeric zone or RFC 5322 name among the words counts.
    {"Tue, 1 Jul 2003 10:52:37 CET +0100",
     "2003-07-01T10:52:37+01:00",
     "2003-07-01T10:52:37-00:00",
     "Python reads the one word after the time; GMime reads +0100 as here"},
    {"Wed, 15 Feb 1995 09:38:18 +0100 +0200", "1995-02-15T09:38:18+01:00", "=", "two offsets"},
    {"Tue, 1 Jul 2003 10:52:37 GMT +0100", "2003-07-01T10:52:37+00:00", "=", "name, offset"},
    // The month first, commas after the day and the year.
    {"Jul 1 2003 10:52:37 +0200", "2003-07-01T10:52:37+02:00", "=", "month first"},
    {"May 3, 2006 00:09:22 +0200", "2006-05-03T00:09:22+02:00", "=", "comma after the day"},
    {"Jul 1, 2003, 10:52:37 +0200", "2003-07-01T10:52:37+02:00", "=", "and after the year"},
    {"Tue, 1 Jul 2003, 10:52 +0200", "2003-07-01T10:52:00+02:00", "=", "comma after the year"},
    // AM and PM.
    {"Wednesday, April 03, 2002 5:56 AM", "2002-04-03T05:56:00-00:00", "=", "AM"},
    {"Wednesday, April 03, 2002 5:56 PM",
     "2002-04-03T17:56:00-00:00",
     "2002-04-03T05:56:00-00:00",
     "Python takes PM for the zone and drops it (GMime drops it too)"},
    {"Wednesday, April 03, 2002 12:56 AM",
     "2002-04-03T00:56:00-00:00",
     "2002-04-03T12:56:00-00:00",
     "Python drops AM: 12 AM is midnight"},
    {"Wednesday, April 03, 2002 12:56 PM", "2002-04-03T12:56:00-00:00", "=", "12 PM is noon"},
    {"Feb 15 1995 9:38:00 pm EST",
     "1995-02-15T21:38:00-05:00",
     "1995-02-15T09:38:00-00:00",
     "Python takes pm for the zone and drops the real one"},
    {"Wed, 3 Apr 2002 5:56:01 PM +0200",
     "2002-04-03T17:56:01+02:00",
     "2002-04-03T05:56:01-00:00",
     "Python takes PM for the zone and drops the real one"},
    {"Wed, 15 Feb 1995 13:38:18 PM", "1995-02-15T13:38:18-00:00", "=", "PM said twice"},
    {"Wed, 15 Feb 1995 0:38:18 AM", "1995-02-15T00:38:18-00:00", "=", "hour 0 AM"},
    // asctime, with and without zone.
    {"Wed May  3 00:09:22 2006", "2006-05-03T00:09:22-00:00", "=", "asctime"},
    {"Wed May  3 00:09:22 PDT 2006", "2006-05-03T00:09:22-07:00", "=", "zone before the year"},
    {"Wed May 3 00:09:22 2006 +0200", "2006-05-03T00:09:22+02:00", "=", "zone after the year"},
    // Dashes.
    {"3-May-2006 00:09:22 +0000", "2006-05-03T00:09:22+00:00", "=", "RFC 850"},
    {"Wednesday, 03-May-06 00:09:22 GMT", "2006-05-03T00:09:22+00:00", "=", "RFC 850"},
    {"May-3-2006 00:09:22 +0000", "2006-05-03T00:09:22+00:00", "=", "month first, dashes"},
    {"3-May-2006 00:09:22",
     "2006-05-03T00:09:22-00:00",
     "error",
     "Python splits a dashed date only when three words are left, so not without a zone"},
    // Names.
    {"Tues, 1 Jul 2003 10:52:37 +0200", "2003-07-01T10:52:37+02:00", "=", "Tues,"},
    {"Thurs, 3 Jul 2003 10:52:37 +0200", "2003-07-03T10:52:37+02:00", "=", "Thurs,"},
    {"wed 15 FEB 1995 09:38:18", "1995-02-15T09:38:18-00:00", "=", "any case"},
    {"Tues 1 Jul 2003 10:52:37 +0200", "-", "=", "a cut weekday without its comma"},
    {"Sept 3 2006 00:09:22 +0000", "-", "=", "not a month name"},
    // Years.
    {"3 may 06 00:09 +0200", "2006-05-03T00:09:00+02:00", "=", "two digits"},
    {"3 May 69 00:00", "1969-05-03T00:00:00-00:00", "=", "two digits"},
    {"1 Jan 50 00:00",
     "1950-01-01T00:00:00-00:00",
     "2050-01-01T00:00:00-00:00",
     "Python maps 00-68 to 2000-2068, against RFC 5322 section 4.3"},
    {"3 May 1 00:00", "-", "2001-05-03T00:00:00-00:00", "one-digit year: no rule maps it"},
    {"1 Jan 1899 00:00", "-", "1899-01-01T00:00:00-00:00", "a year before 1900"},
    // No date.
    {"Whenever", "-", "=", "corpus"},
    {"Tue, 7 Apr 2026 10:00:t <rimap-test@example.test>", "-", "=", "corpus: cut short"},
    {"Mon, 13 Aug 1998 l8:14:23 +1000", "-", "=", "corpus: a letter in the hour"},
    {"3 May 2006", "-", "=", "no time"},
    {"5:56 PM", "-", "=", "no date"},
    {"2006-05-03 00:09:22", "-", "=", "ISO form: Python refuses it"},
    {"03.05.2006 00:09:22 +0000", "-", "=", "dots"},
    {"3/May/2006 00:09:22 +0000", "-", "=", "slashes"},
    {"3-May 2006 00:09:22 +0000", "-", "=", "one dash"},
    {"Tue, 1 Jul 2003 10.52.37 +0200",
     "-",
     "2003-07-01T10:52:37+02:00",
     "dots in the time: Python reads them, GMime reads 00:00:00"},
    {"31 Apr 2006 00:09:22", "-", "=", "no such day"},
    {"3 May 2006 25:09:22", "-", "=", "hour 25"},
    {"3 May 2006 00:09:22 +9900", "-", "=", "zone out of range"},
    {"Wednesday, April 03, 2002 13:56 AM",
     "-",
     "2002-04-03T13:56:00-00:00",
     "13 AM contradicts itself; Python drops AM"},
    {"Wednesday, April 03, 2002 0:56 PM",
     "-",
     "2002-04-03T00:56:00-00:00",
     "0 PM contradicts itself; Python drops PM"},
    {"Tue, 1 Jul 2003 10:52:37 +20", "-", "2003-07-01T10:52:37+00:20", "a two-digit zone"},
    {"Tue, 1 Jul 2003 10:52:37 +0200x",
     "-",
     "2003-07-01T10:52:37-00:00",
     "text glued to the zone; Python drops the zone"},
    {"1 Jul 2003 10:52:37 +0200 CEST 2003",
     "-",
     "2003-07-01T10:52:37+02:00",
     "a number after the zone; Python reads five words"},
    {"Wed, 15 Feb 1995 09:38 Pacific Standard Time Zone Info",
     "-",
     "1995-02-15T09:38:00-00:00",
     "more than four words after the time; Python reads five words"},
    {"Tue1 Jul 2003 10:52:37", "-", "=", "glued weekday"},
    {"1Jul2003 10:52:37", "-", "=", "glued parts"},
    {"1 2 3 4 5", "-", "=", "numbers"},
    {"", "-", "=", "empty"},
};

// Works like parse_and_format for mox_date_read. A refusal must also leave the 0x5a-filled struct
// unchanged. A refusal that wrote anyway returns its own string, so an expected "-" fails on it.
std::string read_and_format(const std::string &input)
{
    mox_date date;
    std::memset(&date, 0x5a, sizeof date);
    const mox_date before = date;
    if (!mox_date_read(input.data(), input.size(), &date))
        return std::memcmp(&date, &before, sizeof date) == 0 ? "-" : "failed but changed *date";
    char text[MOX_DATE_RFC3339_SIZE];
    if (mox_date_format(&date, text, sizeof text) != MOX_DATE_RFC3339_SIZE - 1)
        return "format failed";
    return text;
}

// Each free form must read exactly as its expected column says.
TEST(DateRead, FreeForms)
{
    for (const FreeForm &f : kFreeForms)
        EXPECT_EQ(read_and_format(f.input), f.expected) << f.input << " (" << f.why << ")";
}

// Where mox_date_parse reads a value, mox_date_read gives exactly its date,
// every field alike; where it refuses one, mox_date_read reads the free
// forms only.
TEST(DateRead, StrictValuesReadAsMoxDateParseReadsThem)
{
    const std::vector<DateCase> cases = load_table();
    ASSERT_FALSE(cases.empty()) << "cannot read " << kTable;
    for (const DateCase &c : cases) {
        mox_date strict, read;
        // Both structs are zeroed, so bytes neither reader writes, padding included, compare equal
        // in the memcmp below.
        std::memset(&strict, 0, sizeof strict);
        std::memset(&read, 0, sizeof read);
        const int parsed = mox_date_parse(c.input.data(), c.input.size(), &strict);
        const int got = mox_date_read(c.input.data(), c.input.size(), &read);
        // Only rows the strict parser accepts are checked. For rows it refuses, mox_date_read may
        // accept or refuse.
        if (parsed) {
            ASSERT_TRUE(got) << kTable << ":" << c.line;
            EXPECT_EQ(std::memcmp(&strict, &read, sizeof strict), 0) << kTable << ":" << c.line;
        }
    }
}

TEST(DateRead, AgreesWithPythonWhereTheTableSays)
{
    if (std::system("python3 -c 'import email.utils' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with the email package is not available";
    std::string table;
    // Only the inputs are written, one per line. Backslashes are doubled so that the escape
    // reading used for the table gives them back unchanged.
    for (const FreeForm &f : kFreeForms) {
        for (const char *c = f.input; *c != '\0'; ++c)
            table += *c == '\\' ? std::string("\\\\") : std::string(1, *c);
        // The script passes over empty lines: the empty value is written
        // as a lone space, which reads the same.
        table += f.input[0] == '\0' ? " \n" : "\n";
    }
    const std::vector<std::string> results =
        run_lines("python3 '" + std::string(MOX_SOURCE_DIR) + "/tests/date_python.py' '" +
                  moxtest::write_temp_file(table, "forms.txt") + "'");
    // One result per form, in table order.
    ASSERT_EQ(results.size(), std::size(kFreeForms));
    for (size_t i = 0; i < results.size(); ++i) {
        const FreeForm &f = kFreeForms[i];
        const std::vector<std::string> py = split_tabs(results[i]);
        // want is Python's recorded text for a listed difference, "error" when both sides refuse,
        // and otherwise our own expected text. Example: "3 May 69 00:00" with "=" wants
        // "1969-05-03T00:00:00-00:00".
        const std::string want = std::string(f.python) != "="     ? f.python
                                 : std::string(f.expected) == "-" ? "error"
                                                                  : f.expected;
        EXPECT_EQ(py[0], want) << f.input << " (" << f.why << ")";
        // Instants are compared only where Python agrees on a date. The text check above is the
        // only check for differences and refusals.
        if (std::string(f.python) != "=" || want == "error")
            continue;
        // The same instant, too.
        mox_date date;
        int64_t seconds = 0;
        ASSERT_TRUE(mox_date_read(f.input, std::strlen(f.input), &date)) << f.input;
        ASSERT_TRUE(mox_date_timestamp(&date, &seconds)) << f.input;
        ASSERT_EQ(py.size(), 2u) << f.input;
        EXPECT_EQ(std::to_string(seconds), py[1]) << f.input;
    }
}

TEST(DateRead, Fields)
{
    mox_date d;
    // "Thurs," is accepted with weekday 4. 5:56 PM gives hour 17. With no zone, zone_unknown is 1
    // and the offset is 0.
    const char *text = "Thurs, 3 Jul 2003 5:56 PM";
    ASSERT_TRUE(mox_date_read(text, std::strlen(text), &d));
    EXPECT_EQ(d.weekday, 4);
    EXPECT_EQ(d.hour, 17);
    EXPECT_EQ(d.has_seconds, 0);
    EXPECT_EQ(d.zone_unknown, 1);
    EXPECT_EQ(d.offset, 0);

    // An asctime form with the zone before the year: PDT gives -420 minutes.
    text = "Wed May  3 00:09:22 PDT 2006";
    ASSERT_TRUE(mox_date_read(text, std::strlen(text), &d));
    EXPECT_EQ(d.weekday, 3);
    EXPECT_EQ(d.has_seconds, 1);
    EXPECT_EQ(d.zone_unknown, 0);
    EXPECT_EQ(d.offset, -420);

    // A null text or a null result is refused.
    EXPECT_EQ(mox_date_read(nullptr, 0, &d), 0);
    EXPECT_EQ(mox_date_read(text, std::strlen(text), nullptr), 0);
    // The length bounds the text: the year lies beyond it.
    EXPECT_EQ(mox_date_read(text, std::strlen(text) - 5, &d), 0);
}

} // namespace
