// mimetrace, bodydump and paramdump end to end: message files beside their
// expected outputs, edge cases, exit statuses, and the shared corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "programs.h"

using namespace std::string_literals;

namespace {

// Every cross-program test loops over these three; each is run both with a message path and with
// the message on standard input.
const char *const kPrograms[] = {"mimetrace", "bodydump", "paramdump"};

std::string data_dir()
{
    // MOX_SOURCE_DIR comes from the build, so the data is found from whatever directory the test
    // runs in.
    return std::string(MOX_SOURCE_DIR) + "/tests/data";
}

// Each tests/data/NAME.eml with a NAME.<program> beside it: the program's
// output for that message, read from the named file and from standard input.
TEST(TracePrograms, GoldenOutputs)
{
    // The directory iterator gives no fixed order, so the list is sorted below to keep failures in
    // a stable order between runs.
    std::vector<std::filesystem::path> messages;
    for (const auto &entry : std::filesystem::directory_iterator(data_dir()))
        if (entry.path().extension() == ".eml")
            messages.push_back(entry.path());
    std::sort(messages.begin(), messages.end());
    // With no .eml files the loops below would check nothing and the test would pass.
    ASSERT_FALSE(messages.empty());
    int compared = 0;
    for (const auto &message : messages) {
        for (const char *program : kPrograms) {
            std::filesystem::path expected_path = message;
            // two_parts.eml pairs with two_parts.mimetrace, two_parts.bodydump and so on; a
            // message without such a file is not checked for that program.
            expected_path.replace_extension(program);
            if (!std::filesystem::exists(expected_path))
                continue;
            SCOPED_TRACE(std::string(program) + " " + message.filename().string());
            const std::string expected = moxtest::read_file(expected_path.string());
            auto by_name = moxtest::run_program(program, {message.string()});
            EXPECT_EQ(by_name.status, 0);
            EXPECT_EQ(by_name.out, expected);
            EXPECT_EQ(by_name.err, "");
            // The same bytes on standard input must give exactly the same output as reading the
            // file by name.
            auto by_stdin = moxtest::run_program(program, {}, moxtest::read_file(message.string()));
            EXPECT_EQ(by_stdin.status, 0);
            EXPECT_EQ(by_stdin.out, expected);
            ++compared;
        }
    }
    // Requires at least ten golden comparisons, so losing most of the expectation files makes the
    // test fail.
    EXPECT_GE(compared, 10);
}

// One edge case: its name shows in the trace, input is fed on standard input, and output must
// match standard output byte for byte.
struct Case {
    const char *name;
    std::string input;
    std::string output;
};

// Every case must exit with status 0 and write nothing to standard error.
void run_cases(const char *program, const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(program) + ": " + c.name);
        auto r = moxtest::run_program(program, {}, c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.output);
        EXPECT_EQ(r.err, "");
    }
}

// Expected outputs echo this header without its final LF, hence the substr of size minus one in
// the cases below.
const std::string kMultipart = "Content-Type: multipart/mixed; boundary=XY\n";

TEST(Mimetrace, EdgeCases)
{
    // Even empty input prints two newlines, one ending the header section and one at the end. The
    // Corpus test relies on this. Part lines carry an M prefix (MHEADER, MLINE), while the
    // message's own carry none.
    run_cases(
        "mimetrace",
        {
            {"empty input", "", "\n\n"},
            {"not multipart",
             "Subject: a\n\nline\n--XY\n",
             "HEADER:[Subject: a]\n\nLINE:[line]\nLINE:[--XY]\n\n"},
            {"no body", "Subject: a\n\n", "HEADER:[Subject: a]\n\n\n"},
            {"headers only, last without LF",
             "Subject: a\nB: c",
             "HEADER:[Subject: a]\nHEADER:[B: c]\n\n\n"},
            {"no headers", "\nbody\n", "\nLINE:[body]\n\n"},
            {"folded header", "Subject: a\n b\n\tc\n\n", "HEADER:[Subject: abc]\n\n\n"},
            {"header lines without colon or value",
             "junk\nX:\nSubject: a\n\n",
             "HEADER:[Subject: a]\n\n\n"},
            {"empty body line", "A: b\n\n\nx\n", "HEADER:[A: b]\n\nLINE:[]\nLINE:[x]\n\n"},
            {"last line without LF", "A: b\n\nx\ny", "HEADER:[A: b]\n\nLINE:[x]\nLINE:[y]\n\n"},
            {"CR LF", "A: b\r\n\r\nx\r\n", "HEADER:[A: b]\n\nLINE:[x]\n\n"},
            {"NUL byte printed in place", "A: b\n\nx\0y\n"s, "HEADER:[A: b]\n\nLINE:[x\0y]\n\n"s},
            {"part without headers",
             kMultipart + "\n--XY\n\nbody\n--XY--\n",
             "HEADER:[" + kMultipart.substr(0, kMultipart.size() - 1) + "]\n\n\nMLINE:[body]\n\n"},
            {"part without headers or lines",
             kMultipart + "\n--XY\n\n--XY--\n",
             "HEADER:[" + kMultipart.substr(0, kMultipart.size() - 1) + "]\n\n\n\n"},
            {"part header without value skipped",
             kMultipart + "\n--XY\nX:\nA: b\n\nx\n",
             "HEADER:[" + kMultipart.substr(0, kMultipart.size() - 1) +
                 "]\n\n\nMHEADER:[A: b]\nMLINE:[x]\n\n"},
            {"multipart without boundary is traced as one body",
             "Content-Type: multipart/mixed\n\n--XY\n",
             "HEADER:[Content-Type: multipart/mixed]\n\nLINE:[--XY]\n\n"},
        });
}

TEST(Bodydump, EdgeCases)
{
    // Only body lines are printed, each as "BODY: " plus the line without its terminator. A
    // multipart yields only its preamble.
    run_cases("bodydump",
              {
                  {"empty input", "", ""},
                  {"body lines", "A: b\n\none\n\ntwo\n", "BODY: one\nBODY: \nBODY: two\n"},
                  {"CR LF like LF", "A: b\r\n\r\none\r\ntwo\r\n", "BODY: one\nBODY: two\n"},
                  {"headers and empty line, no body", "A: b\n\n", ""},
                  {"only headers", "A: b\nC: d\n", ""},
                  {"multipart: the preamble only",
                   kMultipart + "\npre\namble\n--XY\nA: b\n\npart\n--XY--\n",
                   "BODY: pre\nBODY: amble\n"},
                  {"last line without LF", "A: b\n\none\ntwo", "BODY: one\nBODY: two\n"},
                  {"NUL byte printed in place", "A: b\n\nx\0y\n"s, "BODY: x\0y\n"s},
                  {"no headers", "\n\n", "BODY: \n"},
              });
}

TEST(Paramdump, EdgeCases)
{
    // Each header prints its name, then the unfolded raw line in parentheses, then the parsed
    // value with comments dropped, quotes removed and parameters shown as "name = value" joined by
    // "; ".
    run_cases("paramdump",
              {
                  {"quoted parameter",
                   "Content-Type: text/plain; charset=\"us-ascii\"\n",
                   "Content-Type: (Content-Type: text/plain; charset=\"us-ascii\") text/plain; "
                   "charset = us-ascii\n"},
                  {"comment",
                   "Subject: Hello (greeting)\n",
                   "Subject: (Subject: Hello (greeting)) Hello\n"},
                  {"empty value", "X-Empty: \n", "X-Empty: (X-Empty: ) \n"},
                  {"value of a tab: no parameters", "X:\t\n", "X: (X:\t) \n"},
                  {"no colon", "no colon here\n", ""},
                  {"folded", "Folded: a\n b\n", "Folded: (Folded: ab) ab\n"},
                  {"first parameter named", "X: a=b; d\n", "X: (X: a=b; d) a = b; d\n"},
                  {"only an empty quoted string", "X: \"\"\n", "X: (X: \"\") \n"},
                  {"named parameter without value", "X: name=\n", "X: (X: name=) name = \n"},
                  {"value missing in the middle",
                   "X: a; n=; b=c\n",
                   "X: (X: a; n=; b=c) a; n = ; b = c\n"},
                  {"no headers", "\nA: b\n", ""},
                  {"the body is never read", "A: b\n\nC: d\n", "A: (A: b) b\n"},
                  {"empty input", "", ""},
              });
}

TEST(TracePrograms, ExtraArgumentsIgnored)
{
    std::string path = data_dir() + "/two_parts.eml";
    for (const char *program : kPrograms) {
        SCOPED_TRACE(program);
        auto once = moxtest::run_program(program, {path});
        // Arguments after the first are ignored, even a path that does not exist, so the output
        // equals that of a single-argument run.
        auto more = moxtest::run_program(program, {path, "/nonexistent", "x"});
        EXPECT_EQ(more.status, 0);
        EXPECT_EQ(more.out, once.out);
    }
}

TEST(TracePrograms, UnopenableFileGivesStatusOneAndNoOutput)
{
    for (const char *program : kPrograms) {
        SCOPED_TRACE(program);
        // A file that cannot be opened gives status 1 and leaves both standard output and standard
        // error empty.
        auto r = moxtest::run_program(program, {"/nonexistent/message"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

// A directory opens but cannot be read: what could be printed is, then
// status 1.
TEST(TracePrograms, ReadErrorGivesStatusOneAfterOutput)
{
    // The directory opens but reading it fails, so mimetrace has already printed its two newlines
    // while the other two have printed nothing.
    std::string dir = moxtest::make_temp_dir();
    const std::pair<const char *, const char *> expected[] = {
        {"mimetrace", "\n\n"}, {"bodydump", ""}, {"paramdump", ""}};
    for (const auto &[program, output] : expected) {
        SCOPED_TRACE(program);
        auto r = moxtest::run_program(program, {dir});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, output);
        EXPECT_EQ(r.err, "");
    }
    // Cleanup runs only if no ASSERT stopped the test earlier; the loop above uses EXPECT only.
    std::filesystem::remove_all(dir);
}

TEST(TracePrograms, WriteFailureGivesStatusOne)
{
    std::string path = data_dir() + "/two_parts.eml";
    for (const char *program : kPrograms) {
        SCOPED_TRACE(program);
        // Output goes to /dev/full, where every write fails, so the failure must be noticed and
        // turned into status 1 without a message.
        auto r = moxtest::run_program(program, {path}, "", "/dev/full");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
    }
    // Output larger than any buffer fails the same way.
    std::string big = "A: b\n\n";
    // Twenty thousand body lines give well over a hundred kilobytes of output. paramdump is left
    // out because it never reads the body and would print a single line.
    for (int i = 0; i < 20000; ++i)
        big += "line " + std::to_string(i) + "\n";
    for (const char *program : {"mimetrace", "bodydump"}) {
        SCOPED_TRACE(program);
        EXPECT_EQ(moxtest::run_program(program, {}, big, "/dev/full").status, 1);
    }
}

TEST(TracePrograms, Corpus)
{
    const std::vector<std::string> messages = moxtest::corpus_messages();
    // The corpus sits outside this source tree, so its absence skips the test instead of failing
    // it.
    if (messages.empty())
        GTEST_SKIP() << "no message corpus at " << MOX_SOURCE_DIR << "/../shared/corpus";
    for (const std::string &message : messages) {
        for (const char *program : kPrograms) {
            SCOPED_TRACE(std::string(program) + " " + message);
            auto r = moxtest::run_program(program, {message});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, ""); // sanitizer reports would appear here
            // Only mimetrace has an output shape that holds for every message; the other two may
            // print nothing at all.
            if (std::string(program) == "mimetrace") {
                // At least the empty line after the headers and the one at the end.
                EXPECT_GE(std::count(r.out.begin(), r.out.end(), '\n'), 2);
            }
        }
    }
}

} // namespace
