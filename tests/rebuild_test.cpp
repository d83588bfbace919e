// rebuild end to end: fixtures in both input modes, the file handling around
// them, and the corpus messages whose pieces can add up to the message.

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "programs.h"

namespace {

using moxtest::run_program;
using namespace std::string_literals;

// The lines joined, each ended by LF.
std::string text(std::initializer_list<std::string_view> lines)
{
    // Every line gets an LF, the last one too, so text({"a", ""}) is "a\n\n", and an empty list
    // gives an empty string.
    std::string s;
    for (auto l : lines) {
        s += l;
        s += '\n';
    }
    return s;
}

// The first line rebuild is expected to print for a file. In descriptor mode it is only the path
// and a colon. In memory mode the message size follows, as in "m: (12 byte(s) in memory)".
std::string title(const std::string &path, bool memory, size_t size)
{
    if (!memory)
        return path + ":\n";
    return path + ": (" + std::to_string(size) + " byte(s) in memory)\n";
}

// Value for rebuild's first argument: "1" selects memory mode and "0" descriptor mode.
// UsebufLowBitsChooseMode covers other values.
const char *mode_arg(bool memory)
{
    return memory ? "1" : "0";
}

// The two-part message with a preamble and an epilogue used throughout.
const std::string demo_message =
    moxtest::read_file(std::string(MOX_SOURCE_DIR) + "/tests/data/two_parts.eml");

// One fixture: the file content fed to rebuild and the bytes it must print after the title. what
// labels the failure trace.
struct Case {
    const char *what;
    std::string message;
    std::string expected; // everything after the title line
};

// Several tests below use indexes into this array: cases[0] as the demo output, and cases[1], [6],
// [8] and [10] in the checker table, so inserting or reordering entries changes those tests. The
// expectations show how rebuild stops at the outermost closing line, writes missing closing lines
// from its stack innermost first, drops non-header lines in header blocks, unfolds headers, turns
// CR LF into LF and keeps NUL bytes. The NUL case needs the s suffix, since a plain literal would
// end at its first NUL.
const Case cases[] = {
    {"two parts: epilogue left out",
     demo_message,
     text({"Subject: demo",
           "Content-Type: multipart/mixed; boundary=XY",
           "",
           "preamble",
           "--XY",
           "Content-Type: text/plain; name=a.txt",
           "",
           "first",
           "--XY",
           "Content-Type: text/html",
           "Content-Disposition: attachment; filename=b.html",
           "",
           "second",
           "--XY--"})},
    {"closing line missing: written from the stack",
     text({"Subject: demo",
           "Content-Type: multipart/mixed; boundary=XY",
           "",
           "preamble",
           "--XY",
           "Content-Type: text/plain; name=a.txt",
           "",
           "first",
           "--XY",
           "Content-Type: text/html",
           "Content-Disposition: attachment; filename=b.html",
           "",
           "second",
           "epilogue"}),
     text({"Subject: demo",
           "Content-Type: multipart/mixed; boundary=XY",
           "",
           "preamble",
           "--XY",
           "Content-Type: text/plain; name=a.txt",
           "",
           "first",
           "--XY",
           "Content-Type: text/html",
           "Content-Disposition: attachment; filename=b.html",
           "",
           "second",
           "epilogue",
           "--XY--"})},
    {"not multipart: lines starting with -- are body lines",
     text({"Subject: plain", "", "body", "--XY", "--XY--", "", "end"}),
     text({"Subject: plain", "", "body", "--XY", "--XY--", "", "end"})},
    {"multipart without boundary parameter: one body",
     text({"Content-Type: multipart/mixed", "", "--XY", "A: b", "", "x", "--XY--"}),
     text({"Content-Type: multipart/mixed", "", "--XY", "A: b", "", "x", "--XY--"})},
    {"separator in other case shows the parameter's case; closing line as read",
     text({"Content-Type: multipart/mixed; boundary=XY", "", "--xy", "A: 1", "", "a", "--xY--"}),
     text({"Content-Type: multipart/mixed; boundary=XY", "", "--XY", "A: 1", "", "a", "--xY--"})},
    {"quoted boundary parameter: separator is its unquoted text",
     text({"Content-Type: multipart/mixed; boundary=\"a b\"",
           "",
           "--a b",
           "A: 1",
           "",
           "a",
           "--a b--"}),
     text({"Content-Type: multipart/mixed; boundary=\"a b\"",
           "",
           "--a b",
           "A: 1",
           "",
           "a",
           "--a b--"})},
    {"part without headers: its body becomes the next header block",
     text({"Content-Type: multipart/mixed; boundary=XY",
           "",
           "--XY",
           "",
           "dropped line",
           "K: v",
           "",
           "body",
           "--XY--"}),
     text(
         {"Content-Type: multipart/mixed; boundary=XY", "", "--XY", "K: v", "", "body", "--XY--"})},
    {"part header lines that are not headers are dropped",
     text({"Content-Type: multipart/mixed; boundary=XY",
           "",
           "--XY",
           "no colon",
           "K: v",
           "X:",
           "",
           "b",
           "--XY--"}),
     text({"Content-Type: multipart/mixed; boundary=XY", "", "--XY", "K: v", "", "b", "--XY--"})},
    {"nested multipart",
     text({"Content-Type: multipart/mixed; boundary=A",
           "",
           "pre",
           "--A",
           "Content-Type: multipart/alternative; boundary=B",
           "",
           "inner pre",
           "--B",
           "Content-Type: text/plain",
           "",
           "plain",
           "--B",
           "Content-Type: text/html",
           "",
           "html",
           "--B--",
           "--A",
           "Content-Type: image/png",
           "",
           "png",
           "--A--",
           "after"}),
     text({"Content-Type: multipart/mixed; boundary=A",
           "",
           "pre",
           "--A",
           "Content-Type: multipart/alternative; boundary=B",
           "",
           "inner pre",
           "--B",
           "Content-Type: text/plain",
           "",
           "plain",
           "--B",
           "Content-Type: text/html",
           "",
           "html",
           "--B--",
           "--A",
           "Content-Type: image/png",
           "",
           "png",
           "--A--"})},
    {"nested multipart left open: innermost closing line first",
     text({"Content-Type: multipart/mixed; boundary=A",
           "",
           "--A",
           "Content-Type: multipart/alternative; boundary=B",
           "",
           "--B",
           "C: 1",
           "",
           "c"}),
     text({"Content-Type: multipart/mixed; boundary=A",
           "",
           "--A",
           "Content-Type: multipart/alternative; boundary=B",
           "",
           "--B",
           "C: 1",
           "",
           "c",
           "--B--",
           "--A--"})},
    {"part after the outer closing line has no boundary: bare separator",
     text({"Content-Type: multipart/mixed; boundary=A",
           "",
           "--A",
           "Content-Type: multipart/alternative; boundary=B",
           "",
           "--B",
           "H: 1",
           "",
           "b1",
           "--A--",
           "H: 2",
           "",
           "tail",
           "--B--",
           "never read"}),
     text({"Content-Type: multipart/mixed; boundary=A",
           "",
           "--A",
           "Content-Type: multipart/alternative; boundary=B",
           "",
           "--B",
           "H: 1",
           "",
           "b1",
           "--A--",
           "--",
           "H: 2",
           "",
           "tail",
           "--B--"})},
    {"part without boundary running to the end: UH OH",
     text({"Content-Type: multipart/mixed; boundary=A",
           "",
           "--A",
           "Content-Type: multipart/alternative; boundary=B",
           "",
           "--B",
           "H: 1",
           "",
           "b1",
           "--A--",
           "H: 2",
           "",
           "tail"}),
     text({"Content-Type: multipart/mixed; boundary=A",
           "",
           "--A",
           "Content-Type: multipart/alternative; boundary=B",
           "",
           "--B",
           "H: 1",
           "",
           "b1",
           "--A--",
           "--",
           "H: 2",
           "",
           "tail",
           "*** UH OH ***"})},
    {"folded headers come out unfolded, CR LF as LF",
     "Subject: one\r\n  two\r\nX-A: b\r\n\tc\r\n\r\nbody\r\n",
     text({"Subject: one two", "X-A: bc", "", "body"})},
    {"top-level lines that are not headers are dropped",
     text({"Subject: a", "not a header", "X:", "Y:   ", "", "b"}),
     text({"Subject: a", "Y:   ", "", "b"})},
    {"message without headers", text({"", "body"}), text({"", "body"})},
    {"headers only, no empty line", "Subject: a\n", text({"Subject: a", ""})},
    {"text after the last LF ends the last line",
     "Subject: a\n\nbody\ntail",
     text({"Subject: a", "", "body", "tail"})},
    {"NUL bytes in body lines are kept", "Subject: a\n\nx\0y\n\0\n"s, "Subject: a\n\nx\0y\n\0\n"s},
    {"line longer than a read block",
     "Subject: a\n\n" + std::string(2500, 'L') + "\nend\n",
     "Subject: a\n\n" + std::string(2500, 'L') + "\nend\n"},
};

// The parameter is the input mode. False runs rebuild with "0", true with "1", and the
// instantiation below names the two.
class RebuildFixture : public ::testing::TestWithParam<bool> {};

TEST_P(RebuildFixture, PrintsTitleAndPieces)
{
    bool memory = GetParam();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own temp file, so the title carries that path and, in memory mode,
        // the exact size of c.message.
        std::string path = moxtest::write_temp_file(c.message, "m");
        auto r = run_program("rebuild", {mode_arg(memory), path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, title(path, memory, c.message.size()) + c.expected);
        // Nothing may reach stderr, not even for the malformed fixtures.
        EXPECT_EQ(r.err, "");
    }
}

// One parser restarted for every file: each message comes out as it does
// alone, whatever the previous one left on the stack or in the part.
TEST_P(RebuildFixture, SeveralFilesShareOneParserWithoutLeaks)
{
    bool memory = GetParam();
    // All fixtures go to one run, after the mode argument.
    std::vector<std::string> args = {mode_arg(memory)};
    std::string expected;
    for (const Case &c : cases) {
        std::string path = moxtest::write_temp_file(c.message, "m");
        args.push_back(path);
        // expected is built in the same order as args. A message that leaves state behind then
        // shows up as a mismatch right after the next title.
        expected += title(path, memory, c.message.size()) + c.expected;
    }
    auto r = run_program("rebuild", args);
    // Unlike the single-file test, stderr is not checked here.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
}

TEST_P(RebuildFixture, WriteFailureGivesStatusOne)
{
    // run_program gets /dev/full, a device on which every write fails. Rebuild must turn that into
    // status 1 without writing anything to stderr.
    std::string path = moxtest::write_temp_file(demo_message, "m");
    auto r = run_program("rebuild", {mode_arg(GetParam()), path}, "", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

TEST_P(RebuildFixture, UnopenableFilesAreSkipped)
{
    bool memory = GetParam();
    std::string path = moxtest::write_temp_file(demo_message, "m");
    // The missing path lies inside a fresh temp dir, so it cannot exist. It is given before and
    // after the good file, so neither position may stop the run or change the status.
    std::string missing = moxtest::make_temp_dir() + "/missing";
    auto r = run_program("rebuild", {mode_arg(memory), missing, path, missing});
    EXPECT_EQ(r.status, 0);
    // Files that cannot be opened print no title at all, only the good file's output appears.
    EXPECT_EQ(r.out, title(path, memory, demo_message.size()) + cases[0].expected);
}

// The lambda gives the two instances readable names, Descriptor for false and Memory for true.
INSTANTIATE_TEST_SUITE_P(Modes, RebuildFixture, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Memory" : "Descriptor"; });

TEST(RebuildCommandLine, FewerThanTwoArgumentsPrintUsage)
{
    // Zero arguments and one argument both fall short of usebuf plus at least one file.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"1"}}) {
        auto r = run_program("rebuild", args);
        EXPECT_EQ(r.status, 1);
        // The usage line goes to stdout and names the program by the path program_path reports for
        // rebuild.
        EXPECT_EQ(r.out, "Usage: " + moxtest::program_path("rebuild") + " <usebuf> <files>\n");
    }
}

// usebuf is read as a number and only its low 8 bits choose the mode.
TEST(RebuildCommandLine, UsebufLowBitsChooseMode)
{
    // How the rows follow from the low byte: "256" is 0x100, whose low byte is zero, so descriptor
    // mode. "257" leaves 1, so memory mode, and "-1" has every bit set. "abc" reads as zero. "3x"
    // reads as 3 and " 2" as 2, so leading blanks and trailing text are accepted.
    struct {
        const char *usebuf;
        bool memory;
    } const table[] = {
        {"0", false},
        {"1", true},
        {"7", true},
        {"256", false},
        {"257", true},
        {"-1", true},
        {"abc", false},
        {"3x", true},
        {" 2", true},
    };
    // One file serves every row; the expected output is always cases[0] under the title of the
    // chosen mode.
    std::string path = moxtest::write_temp_file(demo_message, "m");
    for (const auto &row : table) {
        SCOPED_TRACE(row.usebuf);
        auto r = run_program("rebuild", {row.usebuf, path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, title(path, row.memory, demo_message.size()) + cases[0].expected);
    }
}

// In memory mode a directory yields no output at all and the status stays 0. In descriptor mode a
// directory gives a title, an empty line and status 1.
TEST(RebuildMemoryMode, DirectoriesAreSkipped)
{
    std::string dir = moxtest::make_temp_dir();
    std::string path = moxtest::write_temp_file(demo_message, "m");
    // The directory comes before and after the file so both positions are covered.
    auto r = run_program("rebuild", {"1", dir, path, dir});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, title(path, true, demo_message.size()) + cases[0].expected);
}

// An empty first file ends the run with status 1 before any output, so the valid file after it is
// never printed.
TEST(RebuildMemoryMode, EmptyFirstFileCannotBeginTheParser)
{
    std::string empty = moxtest::write_temp_file("", "empty");
    std::string path = moxtest::write_temp_file(demo_message, "m");
    auto r = run_program("rebuild", {"1", empty, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

TEST(RebuildMemoryMode, EmptyLaterFileGivesTitleAndEmptyLine)
{
    std::string empty = moxtest::write_temp_file("", "empty");
    std::string path = moxtest::write_temp_file(demo_message, "m");
    // The empty file sits between two copies of the same message, so both sides of it are checked.
    auto r = run_program("rebuild", {"1", path, empty, path});
    EXPECT_EQ(r.status, 0);
    std::string one = title(path, true, demo_message.size()) + cases[0].expected;
    // The empty message prints as its title with a size of 0 plus one LF. The file after it still
    // comes out as it would alone.
    EXPECT_EQ(r.out, one + empty + ": (0 byte(s) in memory)\n\n" + one);
}

// An empty file in descriptor mode prints the bare title and one empty line, with status 0.
TEST(RebuildDescriptorMode, EmptyFileGivesTitleAndEmptyLine)
{
    std::string empty = moxtest::write_temp_file("", "empty");
    auto r = run_program("rebuild", {"0", empty});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, empty + ":\n\n");
}

// A directory opens but cannot be read: the message is empty, the other
// files still follow, and the exit status reports the failed read.
TEST(RebuildDescriptorMode, ReadFailureGivesStatusOneAfterTheOutput)
{
    std::string dir = moxtest::make_temp_dir();
    std::string path = moxtest::write_temp_file(demo_message, "m");
    auto r = run_program("rebuild", {"0", dir, path});
    EXPECT_EQ(r.status, 1);
    // The directory's title and empty line come first. The readable file follows in full, and only
    // the status shows the failure.
    EXPECT_EQ(r.out, dir + ":\n\n" + title(path, false, demo_message.size()) + cases[0].expected);
}

// ---------------------------------------------------------------------------
// Corpus: which messages can add up, decided without the library.
//
// The message adds up when rebuild reproduces it byte for byte up to its last
// closing line.  The walk below follows a well-formed MIME structure and turns
// down everything whose pieces cannot come out as they went in.
// ---------------------------------------------------------------------------

struct Line {
    std::string_view text; // without the LF
    bool lf;               // ended by LF
    size_t end;            // offset just after the line
};

// Splits at LF only, so a CR stays in text. For example, "a\nb" gives {"a", LF, 2} and {"b", no
// LF, 3}, "a\n" gives one line, and an empty string gives none. The views point into m, which must
// outlive the result.
std::vector<Line> split_lines(const std::string &m)
{
    std::vector<Line> lines;
    size_t start = 0;
    while (start < m.size()) {
        size_t lf = m.find('\n', start);
        if (lf == std::string::npos) {
            lines.push_back({std::string_view(m).substr(start), false, m.size()});
            break;
        }
        lines.push_back({std::string_view(m).substr(start, lf - start), true, lf + 1});
        start = lf + 1;
    }
    return lines;
}

// Byte-wise case-insensitive compare that needs equal lengths first. strncasecmp then reads
// exactly size bytes, so the views need no NUL terminator.
bool same_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips only spaces and tabs, from both ends: "\t a b \t" becomes "a b", and all blanks give an
// empty view.
std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Reasons a message cannot add up, grouped as the report names them.
struct Refusal {
    // category groups the corpus report and is what the checker table compares. detail is free
    // text, cut to 60 characters by refuse.
    std::string category;
    std::string detail;
};

// Defaults to not eligible with an empty refusal. check sets eligible only when the walk succeeds,
// and end matters only then.
struct Verdict {
    bool eligible = false;
    Refusal refusal;
    size_t end = 0; // bytes that rebuild reproduces
};

// Walks a message line by line as a MIME structure, with next_ as the cursor and open_ as the
// boundary stack. It refuses at the first construct whose rebuild output it cannot predict byte
// for byte. check moves the cursor and changes the stack, so a checker serves one call.
class AddsUpChecker {
  public:
    // lines_ holds views into m, so m must outlive the checker.
    explicit AddsUpChecker(const std::string &m) : lines_(split_lines(m)), size_(m.size()) {}

    // Each refusal path fills v.refusal through refuse and returns false, which leaves eligible
    // false.
    Verdict check()
    {
        Verdict v;
        if (!walk(v))
            return v;
        v.eligible = true;
        return v;
    }

  private:
    // headers counts the lines accepted as headers. pushed gets the boundary of each multipart
    // Content-Type, while multipart follows only the last Content-Type. So a multipart type
    // followed by a plain one keeps its boundary in pushed, but walk does not push it.
    struct Block {
        size_t headers = 0;
        bool multipart = false;          // the last Content-Type decides
        std::vector<std::string> pushed; // boundaries of multipart Content-Types
    };
    // End means the lines ran out. Separator is "--b" and Close is "--b--", each for the innermost
    // open boundary b.
    enum class Stop { End, Separator, Close };

    // Always returns false, so callers can write return refuse(...). A detail over 60 characters
    // keeps its first 60 plus "...", so a 70-character line becomes 63.
    bool refuse(Verdict &v, const char *category, std::string detail)
    {
        if (detail.size() > 60)
            detail = detail.substr(0, 60) + "...";
        v.refusal = {category, std::move(detail)};
        return false;
    }

    // Line ends that the line reader would change.
    bool plain_line(Verdict &v, const Line &l)
    {
        if (!l.lf)
            return refuse(v, "lines do not end in LF", "last line without LF");
        // Only a CR right before the LF counts; a CR elsewhere in the line passes.
        if (!l.text.empty() && l.text.back() == '\r')
            return refuse(v, "lines do not end in LF", "CR LF line ends");
        return true;
    }

    // Removes (...) comments, nesting and backslash pairs honoured.
    static std::string without_comments(std::string_view s)
    {
        std::string out;
        int level = 0;
        // For example, "a(b(c)d)e" gives "ae". In "a\\(b" the escaped paren opens no comment, so
        // "a\\(b" is kept whole. A ')' with no open '(' stays as text, and an unclosed '(' drops
        // the rest.
        for (size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            if (c == '\\' && i + 1 < s.size()) {
                if (level == 0)
                    out.append(s.substr(i, 2));
                ++i;
            } else if (c == '(') {
                ++level;
            } else if (c == ')' && level > 0) {
                --level;
            } else if (level == 0) {
                out += c;
            }
        }
        return out;
    }

    enum class Kind { Header, NotHeader, Unclear };

    static Kind classify(std::string_view line, std::string_view &name, std::string_view &value)
    {
        // Needs a name before the first colon and a non-empty value, so "X:" is NotHeader while
        // "Y:   " is a Header. name and value are set only past that check.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return Kind::NotHeader;
        name = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (name.find_first_of("()\"\\") != std::string_view::npos)
            return Kind::Unclear;
        if (value.empty())
            return Kind::NotHeader;
        // A value made only of comments decides by its blanks. "A:(c)" strips to empty and is
        // NotHeader, or Unclear if it holds a quote. "A: (c)" keeps its blank and is a Header.
        if (value.find('(') != std::string_view::npos && without_comments(value).empty())
            return value.find('"') == std::string_view::npos ? Kind::NotHeader : Kind::Unclear;
        return Kind::Header;
    }

    // The items of a header value split at semicolons outside quotes.
    static std::vector<std::string_view> items(std::string_view value)
    {
        std::vector<std::string_view> out;
        bool quoted = false;
        size_t start = 0;
        for (size_t i = 0; i < value.size(); ++i) {
            // A backslash skips the next byte, so an escaped quote does not toggle quoting. For
            // example, "text/plain; name=\"a;b\"" splits only once. The result is never empty, and
            // a trailing ';' adds an empty last item.
            if (value[i] == '\\')
                ++i;
            else if (value[i] == '"')
                quoted = !quoted;
            else if (value[i] == ';' && !quoted) {
                out.push_back(value.substr(start, i - start));
                start = i + 1;
            }
        }
        out.push_back(value.substr(start));
        return out;
    }

    // Records what a Content-Type header means for the walk; false when it is
    // too unusual to predict.
    bool content_type(Verdict &v, std::string_view value, Block &block)
    {
        // Any paren or backslash in the value is refused before splitting, so comments never reach
        // items here.
        if (value.find_first_of("()\\") != std::string_view::npos)
            return refuse(v,
                          "unusual syntax the checker does not model",
                          "comment or escape in Content-Type");
        auto parts = items(value);
        std::string_view main = trim_blanks(parts[0]);
        if (main.find_first_of("\"=") != std::string_view::npos)
            return refuse(v,
                          "unusual syntax the checker does not model",
                          "quoted or named main value in Content-Type");
        // Case-insensitive prefix test on the 10 bytes of "multipart/": "Multipart/Mixed" counts,
        // and so does "multipart/" alone.
        block.multipart = main.size() >= 10 && strncasecmp(main.data(), "multipart/", 10) == 0;
        if (!block.multipart)
            return true;
        // Only the first item named boundary is used; other parameters and items without '=' are
        // skipped. A multipart type without one leaves pushed empty, so walk reads the message as
        // one body, as in its fixture.
        for (size_t k = 1; k < parts.size(); ++k) {
            std::string_view item = trim_blanks(parts[k]);
            size_t eq = item.find('=');
            if (eq == std::string_view::npos)
                continue;
            if (!same_ignoring_case(trim_blanks(item.substr(0, eq)), "boundary"))
                continue;
            std::string_view b = item.substr(eq + 1);
            // The item is already trimmed at both ends, so one blank after '=' is dropped here.
            // Quotes are stripped only as a matching pair: boundary= "a b" gives a b. boundary=""
            // or boundary=a"b is refused.
            if (!b.empty() && (b.front() == ' ' || b.front() == '\t'))
                b.remove_prefix(1);
            if (b.size() >= 2 && b.front() == '"' && b.back() == '"')
                b = b.substr(1, b.size() - 2);
            if (b.empty() || b.find('"') != std::string_view::npos)
                return refuse(v,
                              "unusual syntax the checker does not model",
                              "empty or oddly quoted boundary parameter");
            block.pushed.emplace_back(b);
            return true;
        }
        return true;
    }

    // A header block up to and including its empty line.
    bool header_block(Verdict &v, Block &block)
    {
        // Consumes lines up to and including the empty line, leaving next_ just after it on
        // success. Running out of lines, a bad line end, a continuation line or a non-header line
        // each refuse.
        for (;;) {
            if (next_ == lines_.size())
                return refuse(v,
                              "header block not ended by an empty line",
                              "input ends inside a header block");
            const Line &l = lines_[next_++];
            if (!plain_line(v, l))
                return false;
            if (l.text.empty())
                break;
            if (l.text.front() == ' ' || l.text.front() == '\t')
                return refuse(v, "folded header", "continuation line");
            std::string_view name, value;
            switch (classify(l.text, name, value)) {
            case Kind::NotHeader:
                return refuse(v, "header block line that is not a header", std::string(l.text));
            case Kind::Unclear:
                return refuse(v,
                              "unusual syntax the checker does not model",
                              "header name with quotes or comments");
            case Kind::Header:
                break;
            }
            ++block.headers;
            if (same_ignoring_case(name, "Content-Type") && !content_type(v, value, block))
                return false;
        }
        // Several boundaries in one block would open more than one level at once, which the walk
        // does not model.
        if (block.pushed.size() > 1)
            return refuse(v,
                          "unusual syntax the checker does not model",
                          "several multipart Content-Type headers in one block");
        return true;
    }

    // Body lines up to a boundary line of an open multipart.
    bool body(Verdict &v, Stop &stop)
    {
        // Consumes body lines up to and including the boundary line it stops at, so next_ then
        // points past that line. End leaves next_ at lines_.size().
        for (;;) {
            if (next_ == lines_.size()) {
                stop = Stop::End;
                return true;
            }
            const Line &l = lines_[next_];
            if (!open_.empty() && !plain_line(v, l))
                return false;
            ++next_;
            if (open_.empty() || l.text.substr(0, 2) != "--")
                continue;
            std::string_view rest = l.text.substr(2);
            for (size_t k = 0; k < open_.size(); ++k) {
                const std::string &b = open_[k];
                // separator compares the whole rest without case, so "--xy" matches XY. close
                // needs the boundary plus "--", as in "--xY--". A line like "--XY  " matches
                // neither and stays a body line.
                bool separator = same_ignoring_case(rest, b);
                bool close = rest.size() == b.size() + 2 && rest.substr(b.size()) == "--" &&
                             same_ignoring_case(rest.substr(0, b.size()), b);
                if (!separator && !close)
                    continue;
                // A match with any boundary but the innermost is refused. In cases[10], for
                // example, "--A--" appears while B is still open.
                if (k + 1 != open_.size())
                    return refuse(v,
                                  "multipart not closed",
                                  "boundary line of an outer multipart inside an inner one");
                // A separator in another case is refused, because rebuild prints it with the
                // parameter's case. A closing line in any case passes, since rebuild keeps it as
                // read.
                if (separator && rest != b)
                    return refuse(
                        v, "separator not written as its boundary parameter", std::string(l.text));
                stop = separator ? Stop::Separator : Stop::Close;
                return true;
            }
        }
    }

    // body matches each line against every open boundary without case. A new boundary equal to an
    // open one ignoring case is therefore refused.
    bool push(Verdict &v, const Block &block)
    {
        for (const std::string &b : block.pushed) {
            for (const std::string &o : open_) {
                if (same_ignoring_case(b, o))
                    return refuse(v,
                                  "unusual syntax the checker does not model",
                                  "nested boundary repeats an open one");
            }
            open_.push_back(b);
        }
        return true;
    }

    bool walk(Verdict &v)
    {
        Block top;
        if (!header_block(v, top))
            return false;
        if (top.multipart && !push(v, top))
            return false;
        Stop stop;
        // The stack is empty here when the top block is not multipart or has no usable boundary.
        if (open_.empty()) {
            // Not multipart: the whole body comes back, every line of it.
            for (; next_ < lines_.size(); ++next_) {
                if (!plain_line(v, lines_[next_]))
                    return false;
            }
            // The whole message counts, so "A: b\n\nx\n" gives 8.
            v.end = size_;
            return true;
        }
        // The preamble must end at a separator. Running out of lines or meeting a closing line
        // first is refused.
        if (!body(v, stop))
            return false;
        if (stop == Stop::End)
            return refuse(v, "multipart not closed", "no boundary line in the body");
        if (stop == Stop::Close)
            return refuse(v,
                          "part without headers as the part walk sees it",
                          "closing line before the first separator");
        for (;;) {
            // Each pass reads one part: its header block, a push if it is multipart itself, and
            // its body up to the next boundary line.
            Block part;
            if (!header_block(v, part))
                return false;
            if (part.headers == 0)
                return refuse(v,
                              "part without headers as the part walk sees it",
                              "separator followed by an empty line");
            if (part.multipart && !push(v, part))
                return false;
            if (!body(v, stop))
                return false;
            if (stop == Stop::End)
                return refuse(v, "multipart not closed", "input ends inside a part");
            if (stop == Stop::Separator)
                continue;
            // A closing line pops the innermost boundary. When none is left, end stops just after
            // that line and text after it is excluded. The nested fixture ends "--A--\nafter\n",
            // so end is the size minus 6.
            open_.pop_back();
            if (open_.empty()) {
                v.end = lines_[next_ - 1].end;
                return true;
            }
            // After an inner closing line the walk reads a header block at
            // once; only the enclosing separator, dropped there and printed
            // back from the stack, lets the pieces add up.
            if (next_ == lines_.size())
                return refuse(v, "multipart not closed", "input ends after an inner closing line");
            const Line &l = lines_[next_];
            if (!plain_line(v, l))
                return false;
            // The next line must be exactly the enclosing separator. A boundary containing ':' is
            // refused too, because classify would read that separator as a header.
            std::string expected = "--" + open_.back();
            if (l.text != expected || expected.find(':') != std::string::npos)
                return refuse(v,
                              "part without headers as the part walk sees it",
                              "line after an inner closing line is not the enclosing separator");
            // Consumes the enclosing separator; the loop goes on with that part's header block.
            ++next_;
        }
    }

    // Views into the message the checker was built from.
    std::vector<Line> lines_;
    // Total message size, used as end when the message is not multipart.
    size_t size_;
    // Index of the next unread line in lines_.
    size_t next_ = 0;
    // Boundaries of the open multiparts, innermost last.
    std::vector<std::string> open_;
};

// The checker itself, on fixtures whose verdict is known.
TEST(AddsUpChecker, JudgesKnownMessages)
{
    // The end values follow from the byte counts. "A: b\n\nx\n" is 8, "\nx\n" is 3 and "A:
    // (c)\n\nx\n" is 10. The nested case drops its trailing "after\n" of 6 bytes. Rows taken from
    // cases depend on its order.
    struct {
        const char *what;
        std::string message;
        const char *category; // "" when eligible
        size_t end;
    } const table[] = {
        {"two parts", demo_message, "", demo_message.size() - 9},
        {"nested", cases[8].message, "", cases[8].message.size() - 6},
        {"plain", text({"A: b", "", "x"}), "", 8},
        {"no headers", text({"", "x"}), "", 3},
        {"CR LF", "A: b\r\n\r\nx\r\n", "lines do not end in LF", 0},
        {"unterminated", "A: b\n\nx", "lines do not end in LF", 0},
        {"folded", text({"A: b", " c", "", "x"}), "folded header", 0},
        {"not a header",
         text({"A: b", "junk", "", "x"}),
         "header block line that is not a header",
         0},
        {"comment-only value", text({"A: (c)", "", "x"}), "", 10},
        {"no empty line", "A: b\n", "header block not ended by an empty line", 0},
        {"case",
         text({"Content-Type: multipart/mixed; boundary=XY", "", "--xy", "A: 1", "", "--XY--"}),
         "separator not written as its boundary parameter",
         0},
        {"unclosed", cases[1].message, "multipart not closed", 0},
        {"headerless part", cases[6].message, "part without headers as the part walk sees it", 0},
        {"bare separator", cases[10].message, "multipart not closed", 0},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.what);
        // The temporary checker lives only through the full expression, while row.message outlives
        // it.
        Verdict v = AddsUpChecker(row.message).check();
        // On a mismatch the refusal detail is printed too, to show where the walk stopped.
        EXPECT_EQ(v.refusal.category, row.category) << v.refusal.detail;
        EXPECT_EQ(v.eligible, std::string(row.category).empty());
        if (v.eligible) {
            EXPECT_EQ(v.end, row.end);
        }
    }
}

TEST(RebuildCorpus, EligibleMessagesAddUpInBothModes)
{
    auto messages = moxtest::corpus_messages();
    // The test skips without the corpus rather than failing.
    if (messages.empty())
        GTEST_SKIP() << "no message corpus at ../shared/corpus";
    // std::map keeps the categories sorted, so the report order does not depend on the corpus
    // order.
    std::map<std::string, std::vector<std::string>> left_out;
    size_t checked = 0;
    std::string root = moxtest::corpus_dir() + "/";
    for (const std::string &path : messages) {
        std::string m = moxtest::read_file(path);
        Verdict v = AddsUpChecker(m).check();
        if (!v.eligible) {
            // Strips the corpus directory and slash from the front of the path, which corpus paths
            // are expected to start with.
            left_out[v.refusal.category].push_back(path.substr(root.size()) + " (" +
                                                   v.refusal.detail + ")");
            continue;
        }
        ++checked;
        for (bool memory : {false, true}) {
            SCOPED_TRACE(path + (memory ? " in memory" : " by descriptor"));
            auto r = run_program("rebuild", {mode_arg(memory), path});
            EXPECT_EQ(r.status, 0);
            // The output must equal the title plus the message prefix up to v.end. The ==
            // comparison inside EXPECT_TRUE prints only the two sizes on failure, not both
            // outputs.
            EXPECT_TRUE(r.out == title(path, memory, m.size()) + m.substr(0, v.end))
                << "output differs (" << r.out.size() << " bytes against "
                << title(path, memory, m.size()).size() + v.end << ")";
        }
    }
    // The report goes to stdout: counts first, then each category with the names it left out.
    std::cout << "rebuild adds up for " << checked << " of " << messages.size()
              << " corpus messages; left out:\n";
    for (const auto &[category, names] : left_out) {
        std::cout << "  " << category << ": " << names.size() << "\n";
        for (const auto &n : names)
            std::cout << "    " << n << "\n";
    }
    // At least one message must be eligible, otherwise the test would pass with nothing checked.
    EXPECT_GT(checked, 0u);
}

// Every corpus message, eligible or not: no sanitizer finding, status 0, and
// the same output in one run over all files as file by file.
TEST(RebuildCorpus, AllMessagesRunCleanAlsoInOneRun)
{
    auto messages = moxtest::corpus_messages();
    if (messages.empty())
        GTEST_SKIP() << "no message corpus at ../shared/corpus";
    // Both modes run separately, each with its own joined output and argument list.
    for (bool memory : {false, true}) {
        std::vector<std::string> args = {mode_arg(memory)};
        std::string joined;
        for (const std::string &path : messages) {
            SCOPED_TRACE(path);
            // Each file first runs alone; its output is appended to joined in corpus order.
            auto r = run_program("rebuild", {mode_arg(memory), path});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            joined += r.out;
            args.push_back(path);
        }
        // The same paths in the same order go to one run, whose output must equal the per-file
        // outputs joined.
        auto all = run_program("rebuild", args);
        EXPECT_EQ(all.status, 0);
        EXPECT_EQ(all.err, "");
        EXPECT_TRUE(all.out == joined) << "one run over every file differs from file by file";
    }
}

} // namespace
