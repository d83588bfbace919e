// Date header values: the table in tests/data/dates.txt (RFC 5322 examples,
// obsolete zones and years, comments, junk), checked against our reading and
// against Python's email.utils.parsedate_to_datetime.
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

const std::string kTable = std::string(MOX_SOURCE_DIR) + "/tests/data/dates.txt";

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
    if (std::system("python3 -c 'import email.utils' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with the email package is not available";
    const std::vector<DateCase> cases = load_table();
    const std::string command =
        "python3 '" + std::string(MOX_SOURCE_DIR) + "/tests/date_python.py' '" + kTable + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> results;
    char line[256];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        results.push_back(text);
    }
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_EQ(results.size(), cases.size());

    size_t agreed = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const DateCase &c = cases[i];
        const std::vector<std::string> py = split_tabs(results[i]);
        const std::string where = kTable + ":" + std::to_string(c.line);
        if (c.python == "=" && c.expected == "-") {
            ++agreed;
            EXPECT_EQ(py[0], "error") << where;
            continue;
        }
        if (c.python != "=") {
            EXPECT_EQ(py[0], c.python) << where << ": Python's result differs from the table";
            EXPECT_FALSE(c.reason.empty()) << where << ": a difference needs its reason";
            continue;
        }
        ++agreed;
        EXPECT_EQ(py[0], c.expected) << where;
        ASSERT_EQ(py.size(), 2u) << where;
        mox_date date;
        int64_t seconds = 0;
        ASSERT_TRUE(mox_date_parse(c.input.data(), c.input.size(), &date)) << where;
        ASSERT_TRUE(mox_date_timestamp(&date, &seconds)) << where;
        EXPECT_EQ(std::to_string(seconds), py[1]) << where;
    }
    std::printf("dates: %zu cases, Python agrees on %zu\n", cases.size(), agreed);
}

// Every Date field of the shared corpus reads as Python reads it, except the
// ones listed with their reason in tests/data/corpus_dates.txt.
TEST(Date, CorpusAgreesWithPythonExceptWhereListed)
{
    const std::string corpus = moxtest::corpus_dir();
    if (corpus.empty())
        GTEST_SKIP() << "the shared corpus is absent";
    if (std::system("python3 -c 'import email.utils' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with the email package is not available";

    struct Listed {
        std::string ours, python;
        bool seen = false;
    };
    std::map<std::string, Listed> listed;
    const std::string list_path = std::string(MOX_SOURCE_DIR) + "/tests/data/corpus_dates.txt";
    std::ifstream in(list_path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::vector<std::string> f = split_tabs(line);
        ASSERT_GE(f.size(), 4u) << line;
        ASSERT_FALSE(f[3].empty()) << line;
        listed[f[0]] = {f[1], f[2]};
    }

    const std::vector<std::string> fields =
        run_lines("python3 '" + std::string(MOX_SOURCE_DIR) + "/tests/date_python.py' --corpus '" +
                  corpus + "'");
    ASSERT_FALSE(fields.empty());
    size_t agreed = 0;
    for (const std::string &text : fields) {
        const std::vector<std::string> f = split_tabs(text);
        ASSERT_GE(f.size(), 3u) << text;
        std::string value;
        for (size_t i = 0; i + 1 < f[1].size(); i += 2)
            value += static_cast<char>(std::stoi(f[1].substr(i, 2), nullptr, 16));
        const std::string ours = parse_and_format(value);
        const std::string python = f[2] == "error" ? "-" : f[2];
        auto it = listed.find(f[0]);
        if (it != listed.end()) {
            it->second.seen = true;
            EXPECT_EQ(ours, it->second.ours) << f[0] << ": " << value;
            EXPECT_EQ(f[2], it->second.python) << f[0] << ": " << value;
            continue;
        }
        EXPECT_EQ(ours, python) << f[0] << ": " << value;
        agreed += ours == python;
    }
    for (const auto &[file, entry] : listed)
        EXPECT_TRUE(entry.seen) << file << " is listed but has no Date field";
    std::printf("corpus: %zu Date fields, %zu read as Python reads them, %zu listed differences\n",
                fields.size(),
                agreed,
                listed.size());
}

TEST(Date, Fields)
{
    mox_date d;
    const char *text = "tue, 1 Jul 2003 10:52 EST";
    ASSERT_TRUE(mox_date_parse(text, std::strlen(text), &d));
    EXPECT_EQ(d.weekday, 2);
    EXPECT_EQ(d.has_seconds, 0);
    EXPECT_EQ(d.second, 0);
    EXPECT_EQ(d.offset, -300);
    EXPECT_EQ(d.zone_unknown, 0);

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
    mox_date d;
    std::memset(&d, 0x5a, sizeof d);
    const char *text = "29 Feb 2003 10:52:37 +0000";
    EXPECT_EQ(mox_date_parse(text, std::strlen(text), &d), 0);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&d);
    for (size_t i = 0; i < sizeof d; ++i)
        ASSERT_EQ(bytes[i], 0x5a) << "byte " << i;
    EXPECT_EQ(mox_date_parse(nullptr, 0, &d), 0);
    EXPECT_EQ(mox_date_parse(text, std::strlen(text), nullptr), 0);
}

// The length bounds the text: what lies beyond it is never read.
TEST(Date, LengthBoundsTheText)
{
    const std::string text = "1 Jul 2003 10:52:37 +0200 and 1234";
    mox_date d;
    EXPECT_EQ(mox_date_parse(text.data(), text.size(), &d), 0);
    const size_t date_length = text.find(" and");
    std::vector<char> exact(text.begin(), text.begin() + static_cast<long>(date_length));
    ASSERT_TRUE(mox_date_parse(exact.data(), exact.size(), &d));
    EXPECT_EQ(d.offset, 120);
    // Cut inside the zone: "+02" is no zone.
    EXPECT_EQ(mox_date_parse(text.data(), date_length - 2, &d), 0);
}

TEST(Date, FormatRefusesSmallBuffersAndBadFields)
{
    mox_date d;
    const char *text = "1 Jul 2003 10:52:37 +0200";
    ASSERT_TRUE(mox_date_parse(text, std::strlen(text), &d));
    char out[MOX_DATE_RFC3339_SIZE];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(mox_date_format(&d, out, sizeof out - 1), 0u);
    EXPECT_EQ(out[0], 'x');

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
        mox_date spoilt = d;
        b.spoil(spoilt);
        EXPECT_EQ(mox_date_format(&spoilt, out, sizeof out), 0u) << b.why;
        int64_t seconds;
        EXPECT_EQ(mox_date_timestamp(&spoilt, &seconds), 0) << b.why;
    }
}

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

} // namespace
