// The mimejson program: its command line, the inputs it finds (mbox files,
// single messages, maildirs, directory trees, standard input, name lists),
// error records and exit statuses, and that every line it writes is JSON.
// What a record holds is the record writer's business, tested with it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_check.h"
#include "mimejson/file_range.h"
#include "programs.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using moxtest::run_program;
using moxtest::RunResult;

const std::string kSample = std::string(MOX_SOURCE_DIR) + "/examples/sample.mbox";

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            ADD_FAILURE() << "output does not end in a line feed";
            lf = text.size();
        }
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

// Every line is one JSON object by the strict reader of the tests; each
// record summed up as "FILE OFFSET" (with " error" for an error record),
// read by Python's json module, which must accept every line as well (a
// line feed in a name shown as \n).
std::vector<std::string> sources(const std::string &out)
{
    for (const std::string &line : lines_of(out)) {
        moxtest::JsonCheck check(line);
        EXPECT_TRUE(check.valid()) << check.error << ": " << line.substr(0, 300);
        EXPECT_TRUE(!line.empty() && line[0] == '{') << line.substr(0, 100);
    }
    const std::string path = moxtest::write_temp_file(out, "records.jsonl");
    const std::string command = "python3 -c 'import json, sys\n"
                                "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
                                "    r = json.loads(line)\n"
                                "    name = r[\"source\"][\"file\"].replace(\"\\n\", \"\\\\n\")\n"
                                "    print(name, r[\"source\"][\"offset\"], end=\"\")\n"
                                "    print(\" error\" if \"error\" in r else \"\")\n"
                                "' " +
                                path;
    const RunResult shown = moxtest::run_shell(command);
    EXPECT_EQ(shown.status, 0) << "Python's json refused the output";
    std::vector<std::string> summary;
    for (const std::string &line : lines_of(shown.out))
        summary.push_back(line);
    return summary;
}

// Offsets of the lines beginning "From " in an archive.
std::vector<size_t> envelope_offsets(const std::string &archive)
{
    std::vector<size_t> offsets;
    for (size_t at = 0; at < archive.size(); at = archive.find('\n', at) + 1) {
        if (archive.compare(at, 5, "From ") == 0)
            offsets.push_back(at);
        if (archive.find('\n', at) == std::string::npos)
            break;
    }
    return offsets;
}

void write(const std::string &path, const std::string &bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string message(const std::string &subject)
{
    return "From: a@example.org\r\nSubject: " + subject + "\r\n\r\nbody of " + subject + "\r\n";
}

bool have_python()
{
    return std::system("python3 -c 'import json' >/dev/null 2>&1") == 0;
}

class Mimejson : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!have_python())
            GTEST_SKIP() << "python3 is needed to read the records";
    }
};

// The command line: what each option or mistake gives, and that a usage
// error writes nothing on standard output.
TEST(MimejsonOptions, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out; // regular expression over standard output
        const char *err; // over standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "^usage: mimejson \\[options\\][^]*--max-body N[^]*--files-from", "^$"},
        {{"--version"}, 0, "^mimejson \\(mox\\) [0-9]+\\.[0-9]+\\.[0-9]+\n$", "^$"},
        {{"--bogus"}, 2, "^$", "^mimejson: unknown option --bogus\nusage: mimejson"},
        {{"-x", kSample}, 2, "^$", "^mimejson: unknown option"},
        {{"--max-body"}, 2, "^$", "^mimejson: an argument is missing after --max-body\n"},
        {{"--max-body", "ten", kSample}, 2, "^$", "^mimejson: --max-body needs a number"},
        {{"--max-body", "-1", kSample}, 2, "^$", "^mimejson: --max-body needs a number"},
        {{"--max-body", "99999999999999999999999", kSample}, 2, "^$", "^mimejson: --max-body"},
        {{"--files-from"}, 2, "^$", "^mimejson: an argument is missing"},
        {{"--files-from", "/nonexistent/list"},
         2,
         "^$",
         "^mimejson: /nonexistent/list: No such file or directory\n$"},
        {{"--piece", "0/2", kSample}, 2, "^$", "^mimejson: --piece needs K/N with 1 <= K <= N"},
        {{"--piece", "3/2", kSample}, 2, "^$", "^mimejson: --piece needs K/N"},
        {{"--piece", "2", kSample}, 2, "^$", "^mimejson: --piece needs K/N"},
        {{"--piece", "1/x", kSample}, 2, "^$", "^mimejson: --piece needs K/N"},
        {{"-j", "0", kSample}, 2, "^$", "^mimejson: -j needs a number of threads from 1 to 1024"},
        {{"--jobs", "1025", kSample}, 2, "^$", "^mimejson: -j needs a number"},
        {{"-j", "two", kSample}, 2, "^$", "^mimejson: -j needs a number"},
        {{"-j", "-1", kSample}, 2, "^$", "^mimejson: -j needs a number"},
        {{"-j"}, 2, "^$", "^mimejson: an argument is missing after -j\n"},
        {{"-j", "3", kSample}, 0, "^(\\{[^\n]*\n){5}$", "^$"},
        {{"--jobs=2", "--progress", kSample},
         0,
         "^(\\{[^\n]*\n){5}$",
         "^[^\n]*mimejson: [^\n]* of [^\n]*5 messages"},
        {{"--headers", kSample}, 0, "^(\\{[^\n]*\"headers\":\\[\\{\"name\":[^\n]*\n){5}$", "^$"},
        {{"--bodies", kSample}, 0, "^(\\{[^\n]*\"bodyValues\":\\{[^\n]*\n){5}$", "^$"},
        {{"--max-body", "4", kSample}, 0, "\"isTruncated\":true", "^$"},
        {{"--groups", kSample}, 0, "\"addresses\":\\[", "^$"},
        {{"--attached", kSample}, 0, "^(\\{[^\n]*\n){5}$", "^$"},
        {{"--no-progress", kSample}, 0, "^(\\{[^\n]*\n){5}$", "^$"},
        {{"--progress", kSample},
         0,
         "^(\\{[^\n]*\n){5}$",
         "^[^\n]*mimejson: [^\n]* of [^\n]*messages/s"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        RunResult r = run_program("mimejson", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(std::regex_search(r.out, std::regex(c.out))) << r.out.substr(0, 500);
        EXPECT_TRUE(std::regex_search(r.err, std::regex(c.err))) << r.err;
    }
}

// Without the options the records carry none of what they add.
TEST(MimejsonOptions, PlainRecordsHoldNoExtras)
{
    RunResult r = run_program("mimejson", {kSample});
    ASSERT_EQ(r.status, 0);
    for (const char *key : {"\"headers\":", "\"bodyValues\":", "\"addresses\":"})
        EXPECT_EQ(r.out.find(key), std::string::npos) << key;
}

// An mbox file: one record per message, the offsets those of its envelope
// lines, the name as given; the same archive on standard input, from a
// file or trickling through a pipe one byte at a time, gives the same
// records under the name "-".
TEST_F(Mimejson, ArchiveFromFileStandardInputAndPipe)
{
    const std::string archive = moxtest::read_file(kSample);
    std::vector<std::string> want;
    for (size_t offset : envelope_offsets(archive))
        want.push_back(kSample + " " + std::to_string(offset));
    ASSERT_EQ(want.size(), 5u);

    RunResult file = run_program("mimejson", {kSample});
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.err, "");
    EXPECT_EQ(sources(file.out), want);

    RunResult standard_input = run_program("mimejson", {}, archive);
    RunResult dash = run_program("mimejson", {"-"}, archive);
    RunResult piped = moxtest::run_through_pipe("mimejson", {"--no-progress"}, archive);
    for (const RunResult *r : {&standard_input, &dash, &piped}) {
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->err, "");
    }
    std::string renamed = file.out;
    const std::string quoted = "\"" + kSample + "\"";
    for (size_t at; (at = renamed.find(quoted)) != std::string::npos;)
        renamed.replace(at, quoted.size(), "\"-\"");
    EXPECT_EQ(standard_input.out, renamed);
    EXPECT_EQ(dash.out, renamed);
    EXPECT_TRUE(piped.out == renamed) << "a 1-byte pipe reads differently from a file";
}

// N runs with --piece K/N share a file: together, in the order of K, they
// write exactly the records of one run, whatever N; the cuts fall only at
// envelope lines (never at a "From " inside a body, which the quoting
// writers leave as ">From ", nor inside a CR LF message).  A file that is
// not an mbox is the first piece's; a pipe cannot be cut.
TEST_F(Mimejson, PiecesTogetherAreTheWholeRun)
{
    std::string archive;
    for (int i = 0; i < 40; ++i)
        archive +=
            "From x Thu Jan  1 00:00:00 1970\r\n" + message("m" + std::to_string(i)) +
            (i % 3 == 0 ? ">From inside a body\r\n" + std::string(i * 37, 'x') + "\r\n" : "") +
            "\r\n";
    const std::string mbox = moxtest::write_temp_file(archive, "pieces.mbox");
    const std::string single =
        moxtest::write_temp_file(message("one") + "From here on a body line\r\n", "one.eml");
    for (const std::string &path : {mbox, single}) {
        RunResult whole = run_program("mimejson", {path});
        ASSERT_EQ(whole.status, 0);
        for (int n : {1, 2, 3, 7, 64}) {
            std::string joined;
            for (int k = 1; k <= n; ++k) {
                RunResult piece = run_program(
                    "mimejson", {"--piece", std::to_string(k) + "/" + std::to_string(n), path});
                EXPECT_EQ(piece.status, 0);
                joined += piece.out;
            }
            EXPECT_EQ(joined, whole.out) << path << " in " << n << " pieces";
        }
    }
    RunResult piped = moxtest::run_through_pipe("mimejson", {"--piece", "1/2"}, archive);
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.out.find("\"error\":\"a piece (--piece) is taken of a regular file only\""),
              std::string::npos);
}

// A large file is walked through a few windows of its mapping, opened as
// the walk touches them: the records are those of the same archive read
// through a pipe, a message far larger than a window included.
TEST_F(Mimejson, LargeFileReadsAsThroughAPipe)
{
    std::string line(76, 'A');
    line += "\r\n";
    std::string archive = "From x Thu Jan  1 00:00:00 1970\r\n"
                          "Subject: large\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                          "--b\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n"
                          "--b\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\n";
    while (archive.size() < (12u << 20))
        archive += line;
    archive += "--b--\r\n\r\nFrom x Thu Jan  1 00:00:00 1970\r\n" + message("after");
    const std::string path = moxtest::write_temp_file(archive, "large.mbox");
    RunResult file = run_program("mimejson", {path});
    RunResult piped = run_program("mimejson", {"-"}, archive);
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.err, "");
    EXPECT_EQ(sources(file.out),
              (std::vector<std::string>{path + " 0",
                                        path + " " + std::to_string(archive.rfind("From x"))}));
    EXPECT_NE(
        file.out.find("\"size\":" +
                      std::to_string((archive.rfind("--b--") - archive.find("AAAA")) / 78 * 57)),
        std::string::npos)
        << file.out.substr(0, 2000);
    std::string renamed = file.out;
    for (size_t at; (at = renamed.find("\"" + path + "\"")) != std::string::npos;)
        renamed.replace(at, path.size() + 2, "\"-\"");
    EXPECT_TRUE(piped.out == renamed);
}

// A file cut short while it is read: the bytes before the cut read as they
// were, then the range ends and says so, unless the cut falls past the
// envelope line that ends it; bytes added after the file was opened are not
// read.
TEST(MimejsonFileRange, FileCutShortWhileRead)
{
    const size_t size = size_t{3} << 20, cut = (size_t{1} << 20) + 100;
    const std::string path = moxtest::write_temp_file(std::string(size, 'm'), "cut.mbox");
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<char> block(size_t{1} << 20);
    const auto read_all = [&](mimejson::FileRange &range) {
        std::string got;
        for (int64_t n; (n = mimejson::FileRange::read(&range, block.data(), block.size())) > 0;)
            got.append(block.data(), static_cast<size_t>(n));
        return got;
    };

    mimejson::FileRange whole(fd, size, 0);
    ASSERT_EQ(mimejson::FileRange::read(&whole, block.data(), block.size()),
              static_cast<int64_t>(block.size()));
    EXPECT_FALSE(whole.truncated());
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(cut)), 0);
    EXPECT_EQ(read_all(whole), std::string(cut - block.size(), 'm'));
    EXPECT_TRUE(whole.truncated());

    struct Case {
        uint64_t from, stop;
        bool truncated;
    };
    for (const Case &c : {Case{0, cut - 5, false}, // its last envelope line was read whole
                          Case{0, cut - 4, true},
                          Case{cut - 10, UINT64_MAX, true},
                          Case{cut, cut + 10, true}}) {
        mimejson::FileRange range(fd, size, c.from, c.stop);
        EXPECT_EQ(read_all(range), std::string(cut - c.from, 'm'));
        EXPECT_EQ(range.truncated(), c.truncated) << c.from << " " << c.stop;
    }

    // Grown since it was opened: read as it was.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    mimejson::FileRange grown(fd, cut, 7);
    EXPECT_EQ(read_all(grown).size(), cut - 7);
    EXPECT_FALSE(grown.truncated());
    close(fd);
}

// Where a range of a file may begin: the first line starting "From " at or
// after a byte (and before another), found block by block, whether the line
// start falls inside a block or across two (the search reads 64 KB at a
// time).
TEST(MimejsonFileRange, EnvelopeLineAtOrAfter)
{
    const size_t block = 64 * 1024;
    for (const size_t line : {size_t{8},
                              size_t{100},
                              block - 7,
                              block - 6,
                              block - 5,
                              block - 3,
                              block - 1,
                              block,
                              block + 1,
                              3 * block - 2}) {
        std::string bytes = "From a\n" + std::string(4 * block, 'x');
        // "From " inside a line and ">From " are no envelope lines.
        bytes.replace(block / 2, 7, " From >");
        bytes.replace(line - 1, 6, "\nFrom ");
        bytes.replace(2 * block + 17, 7, "\n>From ");
        const std::string path = moxtest::write_temp_file(bytes, "envelopes.mbox");
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const uint64_t size = bytes.size();
        EXPECT_TRUE(mimejson::begins_mbox(fd, size));
        for (const uint64_t at : {uint64_t{0},
                                  uint64_t{1},
                                  uint64_t{line},
                                  uint64_t{line + 1},
                                  uint64_t{size - 1},
                                  uint64_t{size},
                                  uint64_t{size + 9}}) {
            const size_t want = at == 0 ? 0 : at > line ? size : line;
            EXPECT_EQ(mimejson::envelope_at_or_after(fd, size, at), want)
                << "line at " << line << ", from " << at;
        }
        // Only the lines that start before a byte: the line at `line`
        // starts before line + 1, not before line.
        EXPECT_EQ(mimejson::envelope_at_or_after(fd, size, 1, line + 1), line);
        EXPECT_EQ(mimejson::envelope_at_or_after(fd, size, 1, line), size) << line;
        EXPECT_EQ(mimejson::envelope_at_or_after(fd, size, line + 1, size - 3), size) << line;
        close(fd);
    }
    const std::string path = moxtest::write_temp_file("From", "short.eml");
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(mimejson::begins_mbox(fd, 4));
    close(fd);
}

// A file that does not begin "From " is one message, at offset 0, from a
// file and from a pipe alike; an empty input gives no record.
TEST_F(Mimejson, SingleMessageAndEmptyInput)
{
    const std::string one = message("alone") + "From inside a body, not an envelope\r\n";
    const std::string path = moxtest::write_temp_file(one, "one.eml");
    RunResult file = run_program("mimejson", {path});
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(sources(file.out), std::vector<std::string>{path + " 0"});
    EXPECT_NE(file.out.find("\"subject\":\"alone\""), std::string::npos) << file.out;

    RunResult piped = moxtest::run_through_pipe("mimejson", {}, one);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(sources(piped.out), std::vector<std::string>{"- 0"});

    const std::string empty = moxtest::write_temp_file("", "empty");
    for (const RunResult &r : {run_program("mimejson", {empty}),
                               run_program("mimejson", {}),
                               moxtest::run_through_pipe("mimejson", {}, "")}) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

// A maildir gives the messages of cur/ and new/ and of its ".NAME"
// folders, never tmp/ (deliveries in progress) or the server's files.
// Any other directory is walked whole.  Names come in byte order.
TEST_F(Mimejson, MaildirAndDirectoryTree)
{
    const std::string root = moxtest::make_temp_dir();
    const std::string maildir = root + "/Maildir";
    write(maildir + "/cur/1700000001.M1.host:2,S", message("cur one"));
    write(maildir + "/cur/1700000000.M1.host:2,", message("cur zero"));
    write(maildir + "/new/1700000002.M1.host", message("new two"));
    write(maildir + "/tmp/1700000003.M1.host", message("tmp: half delivered"));
    write(maildir + "/dovecot-uidlist", "3 V1700000000 N4\n");
    write(maildir + "/.Sent/cur/1700000004.M1.host:2,S", message("sent"));
    write(maildir + "/.Sent/maildirfolder", "");
    fs::create_directories(maildir + "/.Sent/new");

    RunResult r = run_program("mimejson", {maildir});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> want_maildir = {
        maildir + "/.Sent/cur/1700000004.M1.host:2,S 0",
        maildir + "/cur/1700000000.M1.host:2, 0",
        maildir + "/cur/1700000001.M1.host:2,S 0",
        maildir + "/new/1700000002.M1.host 0",
    };
    EXPECT_EQ(sources(r.out), want_maildir);
    EXPECT_EQ(r.out.find("half delivered"), std::string::npos);

    // A tree: an mbox and single messages at every depth, an empty file,
    // the maildir inside it still read as one.
    const std::string archive = "From x Thu Jan  1 00:00:00 1970\n" + message("m1") +
                                "\nFrom x Thu Jan  1 00:00:00 1970\n" + message("m2");
    write(root + "/b/archive.mbox", archive);
    write(root + "/a/deep/er/single.eml", message("deep"));
    write(root + "/a/empty", "");
    write(root + "/c.eml", message("top"));
    RunResult tree = run_program("mimejson", {root});
    EXPECT_EQ(tree.status, 0);
    // "Maildir" sorts before "a": bytes, not letters.
    std::vector<std::string> want = want_maildir;
    want.push_back(root + "/a/deep/er/single.eml 0");
    want.push_back(root + "/b/archive.mbox 0");
    want.push_back(root + "/b/archive.mbox " + std::to_string(envelope_offsets(archive)[1]));
    want.push_back(root + "/c.eml 0");
    EXPECT_EQ(sources(tree.out), want);
}

// --files-from: LF-separated names, or NUL-separated with -0 (a name may
// then hold a line feed); the list itself may come on standard input.
TEST_F(Mimejson, FilesFrom)
{
    const std::string dir = moxtest::make_temp_dir();
    const std::string plain = dir + "/plain.eml", odd = dir + "/odd\nname.eml";
    write(plain, message("plain"));
    write(odd, message("odd"));

    const std::string lf_list = moxtest::write_temp_file(plain + "\n\n" + kSample + "\n", "list");
    RunResult lf = run_program("mimejson", {"--files-from", lf_list});
    EXPECT_EQ(lf.status, 0);
    std::vector<std::string> got = sources(lf.out);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], plain + " 0");
    EXPECT_EQ(got[1], kSample + " 0");

    const std::string nul_names = odd + std::string(1, '\0') + plain + std::string(1, '\0');
    const std::string nul_list = moxtest::write_temp_file(nul_names, "list0");
    const std::string odd_shown = dir + "/odd\\nname.eml";
    const std::vector<std::string> want = {odd_shown + " 0", plain + " 0"};
    RunResult nul = run_program("mimejson", {"-0", "--files-from", nul_list});
    EXPECT_EQ(nul.status, 0);
    EXPECT_EQ(sources(nul.out), want);
    RunResult nul_stdin = run_program("mimejson", {"--null", "--files-from", "-"}, nul_names);
    EXPECT_EQ(nul_stdin.status, 0);
    EXPECT_EQ(sources(nul_stdin.out), want);
    // Operands come first, then the listed names.
    RunResult both = run_program("mimejson", {plain, "-0", "--files-from", nul_list});
    EXPECT_EQ(sources(both.out),
              (std::vector<std::string>{plain + " 0", odd_shown + " 0", plain + " 0"}));
}

// A file that cannot be read gives an error record and a diagnostic, the
// files after it are still read, and the status is 1.
TEST_F(Mimejson, UnreadableInputGivesErrorRecordAndRunGoesOn)
{
    const std::string dir = moxtest::make_temp_dir();
    const std::string good = dir + "/good.eml", missing = dir + "/missing.eml";
    write(good, message("good"));
    std::vector<std::string> args = {missing, good};
    std::vector<std::string> want = {missing + " 0 error", good + " 0"};
    // Permissions do not stop root.
    if (geteuid() != 0) {
        const std::string locked = dir + "/locked.eml";
        write(locked, message("locked"));
        chmod(locked.c_str(), 0);
        args.insert(args.begin(), locked);
        want.insert(want.begin(), locked + " 0 error");
    }
    // In a walked directory, a link that leads nowhere.
    const std::string tree = dir + "/tree";
    write(tree + "/z.eml", message("z"));
    ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (tree + "/a-dangling").c_str()), 0);
    args.push_back(tree);
    want.push_back(tree + "/a-dangling 0 error");
    want.push_back(tree + "/z.eml 0");

    RunResult r = run_program("mimejson", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(sources(r.out), want);
    EXPECT_NE(r.out.find("{\"error\":\"No such file or directory\""), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("mimejson: " + missing + " at 0: No such file or directory\n"),
              std::string::npos)
        << r.err;
}

// Standard output that cannot be written: status 1 and a diagnostic.
TEST(MimejsonOutput, FullDevice)
{
    RunResult r = run_program("mimejson", {kSample}, "", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mimejson: standard output: No space left on device\n");
}

// Every record of every corpus message is one line of valid JSON, read
// from the corpus tree and from each file; no message fails.
TEST_F(Mimejson, CorpusGivesValidJson)
{
    const std::string corpus = moxtest::corpus_dir();
    if (corpus.empty())
        GTEST_SKIP() << "no corpus";
    const std::vector<std::string> files = moxtest::corpus_messages();
    std::string list;
    for (const std::string &f : files)
        list += f + '\n';
    RunResult r = run_program("mimejson", {"--headers", "--bodies", "--files-from", "-"}, list);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> got = sources(r.out);
    EXPECT_GE(got.size(), files.size());
    for (const std::string &s : got)
        EXPECT_EQ(s.find(" error"), std::string::npos) << s;
}

// The corpus as one archive, read from the file and through a pipe whose
// every read ends right after a CR: the same records (line ends, and the
// sizes counted from them, included).
TEST_F(Mimejson, CorpusArchiveThroughPipeCutAfterCr)
{
    const std::vector<std::string> files = moxtest::corpus_messages();
    if (files.empty())
        GTEST_SKIP() << "no corpus";
    std::string archive;
    for (const std::string &f : files) {
        std::string m = moxtest::read_file(f);
        if (!m.empty() && m.back() != '\n')
            m += '\n';
        archive += "From corpus@example.org Thu Jan  1 00:00:00 1970\n" + m + "\n";
    }
    const std::string path = moxtest::write_temp_file(archive, "corpus.mbox");
    RunResult file = run_program("mimejson", {path});
    RunResult piped =
        moxtest::run_through_pipe("mimejson", {}, archive, moxtest::Feed::cut_after_cr);
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(piped.status, 0);
    const std::vector<std::string> from_file = lines_of(file.out), from_pipe = lines_of(piped.out);
    ASSERT_EQ(from_file.size(), from_pipe.size());
    const std::string quoted = "\"" + path + "\"";
    for (size_t i = 0; i < from_file.size(); ++i) {
        std::string want = from_file[i];
        const size_t at = want.find(quoted);
        ASSERT_NE(at, std::string::npos);
        want.replace(at, quoted.size(), "\"-\"");
        EXPECT_EQ(from_pipe[i], want) << "record " << i;
    }
}

} // namespace
