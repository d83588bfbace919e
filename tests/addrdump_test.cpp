// addrdump end to end: the address headers of a message as the address
// parser sees them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs.h"

namespace {

using moxtest::run_program;

// One run of addrdump: the header block fed on standard input and the exact text expected on
// standard output; an empty expectation means nothing at all is printed.
struct Case {
    const char *headers; // the header block, each line ended by LF
    const char *expected;
};

// The table pins the output format. Only To, Cc, From, Reply-To, Return-Path and Delivered-To
// print, matched without regard to case, while "To :" with a blank before the colon and Sender,
// X-To and Resent-To print nothing. An item without '@', such as "Joe <joe>", is dropped but the
// header line stays. "Bcc: " with a blank prints "no atoms", yet "Bcc:" prints nothing. A folded
// continuation joins its header, and CR LF line ends give the same output as LF.
const Case cases[] = {
    {"To: Joe <joe@ex>, k@d\n", "To: \n  (Joe) { [joe] @ [ex] }\n  { [k] @ [d] }\n"},
    {"Cc: Friends: a@b, k@d;\n", "Cc: (of group Friends)\n  { [a] @ [b] }\n  { [k] @ [d;] }\n"},
    {"To: undisclosed-recipients:;\n", "To: (of group undisclosed-recipients)\n"},
    {"To: G:\n", "To: (of group G)\n"},
    {"From: k@d (Kay)\n", "From: \n  { [k] @ [d ] }\n"},
    {"from: k@d\n", "from: \n  { [k] @ [d] }\n"},
    {"To : k@d\n", ""},
    {"To: Joe <joe>\n", "To: \n"},
    {"To: Joe <joe>, a@b\n", "To: \n  { [a] @ [b] }\n"},
    {"Bcc: \n", "no atoms\n"},
    {"To: ;\n", "no atoms\n"},
    {"To: (nobody)\n", "no atoms\n"},
    {"Bcc:\n", ""},
    {"Reply-To: \"Doe, J\" <jd@x>\n", "Reply-To: \n  (Doe, J) { [jd] @ [x] }\n"},
    {"To: a@b, \"Joe\" <j@x>\n", "To: \n  { [a] @ [b] }\n  ( Joe) { [j] @ [x] }\n"},
    {"Return-Path: <r@x>\n", "Return-Path: \n  { [r] @ [x] }\n"},
    {"DELIVERED-TO: d@x\n", "DELIVERED-TO: \n  { [d] @ [x] }\n"},
    {"Sender: s@x\nX-To: a@b\nResent-To: a@b\n", ""},
    {"To: a@b,\n c@d\n", "To: \n  { [a] @ [b] }\n  { [c] @ [d] }\n"},
    {"Subject: hi\nTo: a@b\nnot a header\nCc: c@d\n",
     "To: \n  { [a] @ [b] }\nCc: \n  { [c] @ [d] }\n"},
    {"To: a@b\r\nCc: <c@d>\r\n", "To: \n  { [a] @ [b] }\nCc: \n  { [c] @ [d] }\n"},
};

TEST(Addrdump, PrintsAddressHeadersFromStandardInput)
{
    for (const Case &c : cases) {
        // Failures then name the header block that produced them.
        SCOPED_TRACE(c.headers);
        // The body is never read: its address-like lines print nothing.
        auto r = run_program("addrdump", {}, std::string(c.headers) + "\nTo: body@x\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.expected);
        // A successful run writes nothing on standard error.
        EXPECT_EQ(r.err, "");
    }
}

// Only the first argument is read: the second path does not exist and causes no error, and the Cc
// header on standard input never shows up.
TEST(Addrdump, ReadsTheFileNamedAndIgnoresFurtherArguments)
{
    std::string path = moxtest::write_temp_file("To: a@b\n\n", "m");
    auto r = run_program("addrdump", {path, "/nonexistent"}, "Cc: c@d\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "To: \n  { [a] @ [b] }\n");
}

TEST(Addrdump, UnopenableFileGivesStatusOneAndNoOutput)
{
    // A path inside a fresh temporary directory that was never created, so opening it must fail.
    auto r = run_program("addrdump", {moxtest::make_temp_dir() + "/missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(Addrdump, UnreadableInputGivesStatusOne)
{
    // A directory opens but cannot be read.
    auto r = run_program("addrdump", {moxtest::make_temp_dir()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

TEST(Addrdump, WriteFailureGivesStatusOne)
{
    // Standard output goes to /dev/full, so every write fails; the failure shows only in the
    // status, with nothing on standard error.
    auto r = run_program("addrdump", {}, "To: a@b\n\n", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

TEST(Addrdump, EveryCorpusMessageRunsClean)
{
    // The corpus may be absent, in which case the test is skipped instead of passing with no runs.
    auto messages = moxtest::corpus_messages();
    if (messages.empty())
        GTEST_SKIP() << "no message corpus at ../shared/corpus";
    for (const std::string &path : messages) {
        SCOPED_TRACE(path);
        auto r = run_program("addrdump", {path});
        // Only status and quiet standard error are checked, since no expected output exists for
        // corpus messages.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

} // namespace
