// --limit NAME=N of mimejson and mimeextract: a limit reaches the walk of
// every message (its defect in the record, or on standard error), and a bad
// name or value is a usage error (status 2, the complaint on standard
// error, nothing read).  With the defaults no message of the corpus goes
// past a limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs.h"

namespace {

const char *const kMessage = "A: 1\nB: 2\nC: 3\n\nbody\n";

TEST(LimitsPrograms, CommandLine)
{
    const std::string path = moxtest::write_temp_file(kMessage, "m.eml");
    struct Case {
        const char *program;
        std::vector<std::string> args;
        int status;
        const char *out; // found in standard output ("" : output empty)
        const char *err; // found in standard error ("" : nothing there)
    };
    const std::vector<Case> cases = {
        {"mimejson", {"--limit", "fields=3"}, 0, "\"defects\":[]", ""},
        {"mimejson", {"--limit", "fields=2"}, 0, "\"defects\":[\"fields-limit\"]", ""},
        // Repeatable; the last of a name counts.
        {"mimejson",
         {"--limit", "fields=2", "--limit", "header-bytes=9", "--limit", "fields=0"},
         0,
         "\"defects\":[\"header-bytes-limit\"]",
         ""},
        {"mimejson", {"--limit=FIELDS=2"}, 0, "fields-limit", ""},
        {"mimejson", {"--limit", "lines=2"}, 2, "", "mimejson: unknown limit \"lines\""},
        {"mimejson", {"--limit", "fields"}, 2, "", "--limit fields needs a number"},
        {"mimejson", {"--limit", "fields=-1"}, 2, "", "--limit fields needs a number"},
        {"mimejson", {"--limit", "fields=1x"}, 2, "", "--limit fields needs a number"},
        {"mimejson", {"--limit", "depth=128"}, 2, "", "--limit depth needs a number from 0 to 127"},
        {"mimejson", {"--limit="}, 2, "", "mimejson: unknown limit \"\""},
        {"mimeextract", {"-l", "--limit", "fields=3"}, 0, "part-1.txt", ""},
        {"mimeextract",
         {"-l", "--limit", "fields=2"},
         0,
         "part-1.txt",
         "mimeextract: message: fields-limit"},
        {"mimeextract", {"-l", "--limit", "parts=x"}, 2, "", "--limit parts needs a number"},
        {"mimeextract", {"-l", "--limit", "x=1"}, 2, "", "mimeextract: unknown limit \"x\""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(path);
        std::string shown = c.program;
        for (const std::string &a : args)
            shown += " " + a;
        SCOPED_TRACE(shown);
        const moxtest::RunResult r = moxtest::run_program(c.program, args);
        EXPECT_EQ(r.status, c.status);
        if (*c.out == '\0')
            EXPECT_EQ(r.out, "");
        else
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        if (*c.err == '\0')
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// The --help of both names every limit.
TEST(LimitsPrograms, Help)
{
    for (const char *program : {"mimejson", "mimeextract"}) {
        const moxtest::RunResult r = moxtest::run_program(program, {"--help"});
        EXPECT_EQ(r.status, 0);
        for (const char *name : {"--limit NAME=N",
                                 "header-bytes",
                                 "fields",
                                 "field-bytes",
                                 "parts",
                                 "depth",
                                 "line-bytes"})
            EXPECT_NE(r.out.find(name), std::string::npos) << program << ": " << name;
    }
}

TEST(LimitsPrograms, CorpusWithinTheDefaults)
{
    const std::string corpus = moxtest::corpus_dir();
    if (corpus.empty())
        GTEST_SKIP() << "the corpus (../shared/corpus) is absent";
    const moxtest::RunResult r = moxtest::run_program("mimejson", {"--no-progress", corpus});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"defects\""), std::string::npos);
    EXPECT_EQ(r.out.find("-limit\""), std::string::npos) << "a corpus message passed a limit";
}

} // namespace
