// refold end to end: headers written back folded with CR LF TAB
// continuations, nothing added to or lost from their text.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "programs.h"

namespace {

using moxtest::run_program;

// A header text of n bytes without fold points: "X:" and n - 2 x.
std::string unbroken(size_t n)
{
    // Every caller passes n of 78 or more, so the result is exactly n bytes and holds no space,
    // tab, comma or semicolon at which refold could break it.
    return "X:" + std::string(n - 2, 'x');
}

// The expected output of one header: segments joined by the continuation.
std::string folded(const std::vector<std::string> &segments)
{
    // Each continuation gets CR LF TAB in front of it and keeps its own first byte, so {"a", " b"}
    // becomes "a\r\n\t b\r\n"; a segment that starts with a tab gets a second tab.
    std::string s;
    for (size_t i = 0; i < segments.size(); ++i)
        s += (i ? "\r\n\t" : "") + segments[i];
    return s + "\r\n";
}

// The segments are the expected pieces of the output line; joined without separators they must
// give back the header exactly.
struct Case {
    const char *what;
    std::string header; // one header line of the input
    std::vector<std::string> segments;
};

// Together these rows pin the rule: break at the first fold point at offset 78 or later, counted
// from the start of the current segment, with the fold byte opening the continuation; if no fold
// point comes before offset 998, cut hard there. For 2100 bytes that gives 998 + 998 + 104.
const Case cases[] = {
    {"short header", "Subject: hi", {"Subject: hi"}},
    {"78 bytes, one line", unbroken(78), {unbroken(78)}},
    {"79 bytes without fold point, one line", unbroken(79), {unbroken(79)}},
    {"space at offset 78 breaks", unbroken(78) + " yz", {unbroken(78), " yz"}},
    {"space at offset 77 is too early", unbroken(77) + " yz", {unbroken(77) + " yz"}},
    {"comma moves to the continuation", unbroken(80) + ",abc", {unbroken(80), ",abc"}},
    {"semicolon is a fold point", unbroken(80) + ";abc", {unbroken(80), ";abc"}},
    {"tab is a fold point", unbroken(80) + "\tabc", {unbroken(80), "\tabc"}},
    {"first fold point from 78 on, not the last",
     unbroken(78) + " a b c",
     {unbroken(78), " a b c"}},
    {"hard cut at 998", unbroken(998) + "yz", {unbroken(998), "yz"}},
    {"2100 bytes: 998, 998, 104",
     unbroken(2100),
     {unbroken(998), std::string(998, 'x'), std::string(104, 'x')}},
    {"fold point at offset 997 still breaks", unbroken(997) + " q", {unbroken(997), " q"}},
    {"fold point at offset 999 is past the cut", unbroken(999) + " q", {unbroken(998), "x q"}},
    {"trailing space alone on the continuation", unbroken(78) + " ", {unbroken(78), " "}},
    {"continuation: its fold point is offset 0, next space at 77 stays",
     unbroken(78) + " " + std::string(76, 'y') + " zzzzz",
     {unbroken(78), " " + std::string(76, 'y') + " zzzzz"}},
    {"continuation: next space at 78 breaks again",
     unbroken(78) + " " + std::string(77, 'y') + " zzzzz",
     {unbroken(78), " " + std::string(77, 'y'), " zzzzz"}},
};

TEST(Refold, FoldsEachHeader)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The blank line and body follow the header, so any body text in the output would make it
        // differ from the single folded header.
        auto r = run_program("refold", {}, c.header + "\n\nbody\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, folded(c.segments));
        EXPECT_EQ(r.err, "");
    }
}

TEST(Refold, WritesOnlyHeadersUnfoldedThenFolded)
{
    // Unfolding drops each line break together with one following blank: "one\r\n  two" becomes
    // "one two", and "a\r\n\tb" becomes "ab".
    struct {
        const char *what;
        std::string input;
        std::string expected;
    } const table[] = {
        {"folded input, CR LF",
         "Subject: one\r\n  two\r\nX: a\r\n\tb\r\n\r\nbody\r\n",
         "Subject: one two\r\nX: ab\r\n"},
        {"lines that are not headers are skipped",
         "A: 1\nno colon\nB:\nC: 3\n\n",
         "A: 1\r\nC: 3\r\n"},
        {"header with only spaces after the colon", "A:   \n\n", "A:   \r\n"},
        {"message without headers", "\nSubject: body\n", ""},
        {"empty input", "", ""},
        {"header block without empty line", "A: 1", "A: 1\r\n"},
    };
    // Rows check that lines without a colon and headers with nothing after the colon are dropped,
    // that a header with only spaces after the colon is kept, that input starting with an empty
    // line gives no output, and that a last header without a newline is still written.
    for (const auto &row : table) {
        SCOPED_TRACE(row.what);
        auto r = run_program("refold", {}, row.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, row.expected);
    }
}

TEST(Refold, ReadsTheFileNamed)
{
    // The named file is read in place of standard input, so "B: 2" from stdin must not appear, and
    // the second argument has no effect.
    std::string path = moxtest::write_temp_file("A: 1\n\n", "m");
    auto r = run_program("refold", {path, "ignored"}, "B: 2\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "A: 1\r\n");
}

TEST(Refold, UnopenableFileIsReported)
{
    // The path lies in a fresh temporary directory and is never created.
    std::string missing = moxtest::make_temp_dir() + "/missing";
    auto r = run_program("refold", {missing});
    EXPECT_EQ(r.status, 1);
    // The message is expected on standard output, not standard error.
    EXPECT_EQ(r.out, "cannot open " + missing + "\n");
    EXPECT_EQ(r.err, "");
}

TEST(Refold, UnreadableInputGivesStatusOne)
{
    // A directory as the input path must end with status 1 and with nothing written, not even a
    // "cannot open" message.
    auto r = run_program("refold", {moxtest::make_temp_dir()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

TEST(Refold, WriteFailureGivesStatusOne)
{
    // With /dev/full as the last argument, every write fails for lack of space; the long second
    // header gives the run more than one line to write.
    auto r = run_program("refold", {}, "A: 1\nB: " + std::string(3000, 'b') + "\n\n", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Property: for any header text the output loses nothing, and every break is
// made exactly where the folding rule puts it.
// ---------------------------------------------------------------------------

bool fold_point(char c)
{
    // These are the same four bytes that the folds string in the property test draws from.
    return c == ' ' || c == '\t' || c == ',' || c == ';';
}

// The output of one run cut into headers, each into its segments.
std::vector<std::vector<std::string>> segments_of(const std::string &out)
{
    // A CR LF followed by a tab continues the current header, and dropping that one tab restores
    // the segment as written. For example, "A\r\n\t B\r\nC\r\n" gives {{"A", " B"}, {"C"}}.
    std::vector<std::vector<std::string>> headers;
    std::vector<std::string> current;
    size_t start = 0;
    while (start < out.size()) {
        size_t crlf = out.find("\r\n", start);
        // Without a final CR LF, the segments collected so far for the unfinished header are
        // discarded.
        if (crlf == std::string::npos) {
            ADD_FAILURE() << "output does not end in CR LF";
            break;
        }
        current.push_back(out.substr(start, crlf - start));
        start = crlf + 2;
        if (start < out.size() && out[start] == '\t') {
            ++start;
        } else {
            headers.push_back(std::move(current));
            current.clear();
        }
    }
    return headers;
}

// Checks one header's segments against its text; returns what is wrong.
std::string judge(const std::string &text, const std::vector<std::string> &segments)
{
    // Checks run in this order: the text is unchanged, every segment is within 998 bytes, and
    // every segment but the last has at least 78 bytes.
    std::string joined;
    for (const auto &s : segments)
        joined += s;
    if (joined != text)
        return "text changed";
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string &s = segments[i];
        bool last = i + 1 == segments.size();
        if (s.size() > 998)
            return "segment " + std::to_string(i) + " longer than 998";
        if (!last && s.size() < 78)
            return "segment " + std::to_string(i) + " shorter than 78";
        // No break was due inside the segment...
        for (size_t k = 78; k < s.size() && k < 998; ++k) {
            if (fold_point(s[k]))
                return "segment " + std::to_string(i) + " passes a fold point at " +
                       std::to_string(k);
        }
        // ...and a break is at a fold point or at the hard cut.
        if (!last && s.size() != 998 && !fold_point(segments[i + 1][0]))
            return "segment " + std::to_string(i) + " ends neither at a fold point nor at 998";
    }
    return "";
}

TEST(RefoldProperty, LosesNothingAndBreaksWhereTheRuleSays)
{
    // The seed is fixed, so a failure reported by run and header number can be reproduced.
    std::mt19937 random(20261212);
    // Filler holds no fold-point byte, so density alone decides how many fold points a text gets.
    const std::string filler = "abcXYZ0129.-_@<>\"()\\=\x80\xff";
    const std::string folds = " \t,;";
    for (int run = 0; run < 40; ++run) {
        std::string input;
        std::vector<std::string> texts;
        int headers = 1 + static_cast<int>(random() % 8);
        for (int h = 0; h < headers; ++h) {
            // Fold-point density from none (hard cuts) to dense.
            double density = (random() % 4 == 0) ? 0.0 : (random() % 100) / 300.0;
            // Lengths run up to 3499 bytes after the prefix, which needs up to four segments when
            // there are no fold points.
            size_t length = random() % 3500;
            std::string text = "H" + std::to_string(h) + ": ";
            for (size_t i = 0; i < length; ++i) {
                bool fold = std::uniform_real_distribution<double>(0, 1)(random) < density;
                text += fold ? folds[random() % folds.size()] : filler[random() % filler.size()];
            }
            texts.push_back(text);
            // Half the headers arrive folded: a line break and one added blank
            // before random bytes, which unfolding takes out again.
            std::string line;
            for (size_t i = 0; i < text.size(); ++i) {
                // Only odd-numbered headers are broken, about once per 200 bytes, and never before
                // byte 5, so the "Hn: " prefix stays on the first line.
                if (i > 4 && h % 2 == 1 && random() % 200 == 0)
                    line += (random() % 2) ? "\r\n\t" : "\n ";
                line += text[i];
            }
            input += line + "\n";
        }
        // The body after the blank line must yield no output, so the header count of the output
        // matches texts.
        input += "\nbody\n";
        auto r = run_program("refold", {}, input);
        ASSERT_EQ(r.status, 0);
        auto got = segments_of(r.out);
        ASSERT_EQ(got.size(), texts.size()) << "run " << run;
        for (size_t h = 0; h < texts.size(); ++h)
            EXPECT_EQ(judge(texts[h], got[h]), "") << "run " << run << ", header " << h;
    }
}

TEST(RefoldProperty, JudgeRejectsWrongFolds)
{
    // The text is 151 bytes, and its only fold point is the space at offset 100, so the only
    // correct fold breaks there.
    std::string text = unbroken(100) + " " + unbroken(50);
    struct {
        const char *what;
        std::vector<std::string> segments;
        bool good;
    } const table[] = {
        {"right", {unbroken(100), " " + unbroken(50)}, true},
        {"byte lost", {unbroken(100), unbroken(50)}, false},
        {"break too early", {unbroken(60), std::string(40, 'x') + " " + unbroken(50)}, false},
        {"missed break", {text}, false},
        {"break not at fold point",
         {unbroken(90), std::string(10, 'x') + " " + unbroken(50)},
         false},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(judge(text, row.segments).empty(), row.good);
    }
}

TEST(RefoldCorpus, EveryMessageRunsCleanWithinLineLimits)
{
    // The exact breaks in corpus messages are not known here, so only the 998 upper bound and the
    // 78 lower bound for non-last segments are checked.
    auto messages = moxtest::corpus_messages();
    if (messages.empty())
        GTEST_SKIP() << "no message corpus at ../shared/corpus";
    for (const std::string &path : messages) {
        SCOPED_TRACE(path);
        auto r = run_program("refold", {path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const auto &segments : segments_of(r.out)) {
            for (size_t i = 0; i < segments.size(); ++i) {
                EXPECT_LE(segments[i].size(), 998u);
                if (i + 1 < segments.size()) {
                    EXPECT_GE(segments[i].size(), 78u);
                }
            }
        }
    }
}

} // namespace
