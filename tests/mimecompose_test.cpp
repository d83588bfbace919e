// mimecompose: usage errors and refused values (nothing written), file
// errors, the shape of the message, and files given back byte for byte by
// mimeextract, with LF and CR LF lines; --from-json from mimejson's
// records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "programs.h"

namespace fs = std::filesystem;
using moxtest::run_program;

namespace {

// Runs mimecompose as a separate program with arguments, files and standard input, and checks its
// status, standard output and standard error; mimeextract and mimejson then read the messages it
// wrote, so the round trips need all three programs. Most tests loop over a table of cases, with
// SCOPED_TRACE naming the failing one. Each test makes its own temporary directories. `addressed`
// holds the from, to and subject options a message needs, so a case adds only what it tests.
const std::vector<std::string> addressed = {
    "--from", "Ada <ada@example.org>", "--to", "bob@example.org", "--subject", "Hello"};

// Appends more to a copy of args. Taking args by value leaves the shared `addressed` vector
// untouched, so with(addressed, {"--bogus"}) yields the six address arguments followed by
// "--bogus".
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Writes bytes exactly, with an explicit length so NUL bytes and CR LF pairs survive; an existing
// file is truncated.
void write_file(const std::string &path, const std::string &bytes)
{
    // Binary mode keeps the stream from translating line breaks, which the byte-for-byte round
    // trips below depend on.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Maps each bare name in dir to its full content, so two directories compare with one equality.
// Subdirectories are not descended into, and std::map orders the names bytewise.
std::map<std::string, std::string> files_in(const std::string &dir)
{
    std::map<std::string, std::string> files;
    // directory_iterator never yields "." or "..", so only real entries are read.
    for (const auto &entry : fs::directory_iterator(dir))
        files[entry.path().filename().string()] = moxtest::read_file(entry.path().string());
    return files;
}

// The content types of a message in order, parameters left out.
std::vector<std::string> content_types(const std::string &message)
{
    std::vector<std::string> types;
    // Anchoring at a line start keeps a "Content-Type:" inside a body from counting. icase lets
    // the field name and the type match in any case, and the pattern stops before ";". Being
    // static, the regex is compiled once for all calls.
    static const std::regex line("(^|\n)Content-Type: ([a-z]+/[a-z0-9.+-]+)", std::regex::icase);
    for (auto it = std::sregex_iterator(message.begin(), message.end(), line);
         it != std::sregex_iterator();
         ++it)
        types.push_back((*it)[2]);
    return types;
}

// Fills n bytes from a Mersenne Twister seeded with seed. The same n and seed always give the same
// bytes, which lets a test rebuild the expected content later instead of keeping a copy.
std::string random_bytes(size_t n, unsigned seed)
{
    // The standard fixes mt19937's algorithm, so a seed gives the same sequence on every standard
    // library.
    std::mt19937 rng(seed);
    std::string bytes(n, '\0');
    for (char &c : bytes)
        c = static_cast<char>(rng() & 0xFF);
    return bytes;
}

// A usage error or a refused value: status 2, nothing on standard output,
// one diagnostic naming the fault (controls escaped, so a refused line
// break never reaches the terminal as one), then the usage lines.
TEST(MimecomposeUsage, RefusedWithStatusTwoAndNothingWritten)
{
    // a names a real file, so a case that attaches it is refused for its type= or name= parameter,
    // not for a file that does not exist.
    const std::string dir = moxtest::make_temp_dir();
    write_file(dir + "/a.txt", "text\n");
    const std::string a = dir + "/a.txt";
    // diagnostic is text that the first line of standard error must contain. For the line-break
    // cases it shows the value in quotes, with CR and LF written as backslash-r and backslash-n,
    // two characters each.
    struct Case {
        std::vector<std::string> args;
        std::string diagnostic;
    } cases[] = {
        {{}, "--from is missing"},
        {{"--from", "a@example.org", "--subject", "s"}, "--to is missing"},
        {{"--from", "a@example.org", "--to", "b@example.org"}, "--subject is missing"},
        {with(addressed, {"--bogus"}), "unknown option --bogus"},
        {with(addressed, {"--attach"}), "an argument is missing after --attach"},
        {with(addressed, {"stray"}), "unexpected operand stray"},
        {with(addressed, {"--parts", dir}), "--parts goes with --from-json"},
        {{"--from-json", "--to", "b@example.org"}, "--from-json takes the message"},
        {with(addressed, {"--text", "-", "--html", "-"}), "cannot both read standard input"},
        {with(addressed, {"--attach", ";type=text/plain"}), "no file"},
        {with(addressed, {"--attach", a + ";type="}), "an empty type="},
        {with(addressed, {"--header", "X-No-Colon"}), "no \":\""},
        {with(addressed, {"--header", "from: x@example.org"}), "From is written from its own"},
        {with(addressed, {"--header", "Content-Type: text/html"}), "the content fields"},
        // Header injection: a line break in any value is refused, never
        // written as one.
        {{"--from",
          "a@example.org",
          "--to",
          "b@example.org",
          "--subject",
          "Hi\r\nBcc: victim@example.org"},
         "--subject 'Hi\\r\\nBcc: victim@example.org'"},
        {{"--from", "a@example.org", "--to", "b@example.org", "--subject", "Hi\nBcc: v@e.org"},
         "--subject 'Hi\\nBcc: v@e.org'"},
        {{"--from", "a@example.org", "--to", "b@example.org", "--subject", "Hi\rX"},
         "--subject 'Hi\\rX'"},
        {with(addressed, {"--header", "X-Note: a\r\nBcc: v@e.org"}),
         "--header 'X-Note: a\\r\\nBcc: v@e.org'"},
        {with(addressed, {"--header", "X-Note: a\n b"}), "--header 'X-Note: a\\n b'"},
        {{"--from", "a@example.org", "--to", "b@example.org\r\nBcc: v@e.org", "--subject", "s"},
         "--to 'b@example.org\\r\\nBcc: v@e.org'"},
        {{"--from", "a@example.org\nBcc: v@e.org", "--to", "b@example.org", "--subject", "s"},
         "--from 'a@example.org\\nBcc: v@e.org'"},
        {with(addressed, {"--cc", "c@example.org\r\nX: y"}), "--cc 'c@example.org\\r\\nX: y'"},
        {with(addressed, {"--header", "Bad Name: v"}), "not a field or parameter name"},
        {with(addressed, {"--header", "X-Bad\x7f: v"}), "not a field or parameter name"},
        {{"--from", "not an address", "--to", "b@example.org", "--subject", "s"},
         "--from 'not an address'"},
        {with(addressed, {"--subject", "caf\xe9"}), "not UTF-8"},
        {with(addressed, {"--attach", a + ";type=nonsense"}), "the type \"nonsense\""},
        {with(addressed, {"--attach", a + ";name=x\ny"}), "the name \"x\\ny\""},
    };
    for (const Case &c : cases) {
        // The expected diagnostic is what tells the cases apart when one fails.
        SCOPED_TRACE(c.diagnostic);
        moxtest::RunResult r = run_program("mimecompose", c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        // rfind from position 0 only finds the prefix at the very start, so standard error must
        // begin with the program name and a colon.
        EXPECT_EQ(r.err.rfind("mimecompose: ", 0), 0u) << r.err;
        // Only the first line is searched, so a diagnostic that appears only inside the usage text
        // does not satisfy the case. With no line feed, npos makes substr take all of standard
        // error.
        const std::string first = r.err.substr(0, r.err.find('\n'));
        // find accepts the diagnostic anywhere in that line, with context around it.
        EXPECT_NE(first.find(c.diagnostic), std::string::npos) << r.err;
        // The usage line only has to be present somewhere after the diagnostic.
        EXPECT_NE(r.err.find("usage: mimecompose"), std::string::npos);
    }
}

// --help must exit 0 and mention --from-json on standard output. --version must print one line of
// the name, "(mox)" and a version made of digits and dots.
TEST(MimecomposeUsage, HelpAndVersion)
{
    moxtest::RunResult help = run_program("mimecompose", {"--help"});
    EXPECT_EQ(help.status, 0);
    // Only the presence of --from-json in the help text is checked.
    EXPECT_NE(help.out.find("--from-json"), std::string::npos);
    moxtest::RunResult version = run_program("mimecompose", {"--version"});
    EXPECT_EQ(version.status, 0);
    // regex_match needs the whole output to match, so an extra line or a missing final line feed
    // fails.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("mimecompose \\(mox\\) [0-9.]+\n")))
        << version.out;
}

// Files that cannot be read and bodies that are not UTF-8: status 1, the
// file named, nothing written (every file is opened and checked first).
TEST(MimecomposeFiles, UnreadableFilesAndBodiesThatAreNotUtf8)
{
    // One directory holds every case's file, each under its own name.
    const std::string dir = moxtest::make_temp_dir();
    struct Case {
        std::string bytes; // of the text body; "" for a missing file
        std::string option;
        std::string diagnostic;
    } cases[] = {
        {"", "--text", "No such file or directory"},
        {"", "--attach", "No such file or directory"},
        {"", "--html", "No such file or directory"},
        {"caf\xe9\n", "--text", "is not UTF-8"},          // Latin-1
        {"\xc0\xaf\n", "--text", "is not UTF-8"},         // overlong "/"
        {"\xed\xa0\x80\n", "--text", "is not UTF-8"},     // a surrogate
        {"\xf4\x90\x80\x80\n", "--html", "is not UTF-8"}, // past U+10FFFF
        {"ends cut \xe2\x82", "--text", "is not UTF-8"},  // cut character
        {"\x80 lone continuation\n", "--html", "is not UTF-8"},
        // Cut where the file is read in blocks of 64 KiB: the character
        // goes on in the next block, wrongly.
        {std::string(65535, 'a') + "\xe2\x82(\n", "--text", "is not UTF-8"},
        {std::string(65534, 'a') + "\xf0\x9f\x98"
                                   "a\n",
         "--html",
         "is not UTF-8"},
    };
    // n numbers the case files.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option + " " + c.diagnostic);
        // n++ gives the paths file0, file1 and so on, so each of the three missing-file cases
        // names a path that no earlier case wrote.
        const std::string path = dir + "/file" + std::to_string(n++);
        // An empty bytes field leaves the file unwritten, which is how the first three cases get
        // "No such file or directory" for --text, --attach and --html alike.
        if (!c.bytes.empty())
            write_file(path, c.bytes);
        // Each case adds one option with one path after the address options.
        moxtest::RunResult r = run_program("mimecompose", with(addressed, {c.option, path}));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        // The path must follow the program name directly, with ": " and then the reason.
        EXPECT_NE(r.err.find("mimecompose: " + path + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.diagnostic), std::string::npos) << r.err;
    }
    // Characters cut by those blocks are UTF-8 all the same, from a file
    // and from a pipe.
    const std::string cut =
        std::string(65535, 'a') + "\xe2\x82\xac " + std::string(65533, 'b') + "\xf0\x9f\x98\x80\n";
    // The 65535 letters put the three bytes of the first multibyte character at offsets 65535 to
    // 65537, on both sides of the block boundary at 65536, and the text must still be accepted.
    write_file(dir + "/cut.txt", cut);
    // The first run reads the file and the second reads "-". Both are handed cut as input, which
    // the file run has no "-" to read.
    for (const std::string &source : {dir + "/cut.txt", std::string("-")}) {
        moxtest::RunResult r = run_program("mimecompose", with(addressed, {"--text", source}), cut);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // The same bytes through standard input.
    moxtest::RunResult r =
        run_program("mimecompose", with(addressed, {"--text", "-"}), "caf\xe9\n");
    // These are the same Latin-1 bytes as the first UTF-8 case, now through standard input. The
    // diagnostic says "standard input" where a file would be named by its path.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("standard input: the text is not UTF-8"), std::string::npos) << r.err;
    // A directory is no file.
    r = run_program("mimecompose", with(addressed, {"--attach", dir}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir + ": Is a directory"), std::string::npos) << r.err;
    // Standard output that cannot be written.
    write_file(dir + "/ok.txt", "fine\n");
    // Standard output goes to /dev/full, where every write fails with "No space left on device".
    // The program must notice the failed write and exit 1.
    r = run_program("mimecompose", with(addressed, {"--text", dir + "/ok.txt"}), "", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mimecompose: "), std::string::npos);
}

// The shape of the message follows what is given.
TEST(MimecomposeStructure, ShapeFollowsTextHtmlAndAttachments)
{
    // Every file the cases attach is written here. The expected list gives x.unknown's part the
    // type application/octet-stream.
    const std::string dir = moxtest::make_temp_dir();
    write_file(dir + "/t.txt", "plain\n");
    write_file(dir + "/h.html", "<p>html</p>\n");
    write_file(dir + "/r.pdf", "%PDF-1.4\n");
    write_file(dir + "/x.unknown", "x");
    // These are short names for the three paths the cases use.
    const std::string t = dir + "/t.txt", h = dir + "/h.html", p = dir + "/r.pdf";
    // types is the list content_types must return in message order, with each multipart container
    // before its parts.
    struct Case {
        std::vector<std::string> more;
        std::vector<std::string> types;
        int utf8_labels; // "charset=utf-8" on the text and the HTML (-1: not counted)
    } cases[] = {
        {{}, {"text/plain"}, 1},
        {{"--text", t}, {"text/plain"}, 1},
        {{"--html", h}, {"text/html"}, 1},
        {{"--text", t, "--html", h}, {"multipart/alternative", "text/plain", "text/html"}, 2},
        {{"--attach", p}, {"multipart/mixed", "application/pdf"}, 0},
        {{"--text", t, "--attach", p}, {"multipart/mixed", "text/plain", "application/pdf"}, 1},
        {{"--text", t, "--html", h, "--attach", p, "--attach", dir + "/x.unknown"},
         {"multipart/mixed",
          "multipart/alternative",
          "text/plain",
          "text/html",
          "application/pdf",
          "application/octet-stream"},
         2},
        {{"--attach", p + ";type=image/png;name=shown.png"}, {"multipart/mixed", "image/png"}, 0},
        // The writer labels a text attachment itself.
        {{"--attach", dir + "/T.TXT"}, {"multipart/mixed", "text/plain"}, -1},
    };
    // The table only holds T.TXT's path as a string, so writing the file after the table is built
    // is enough; it exists before the loop runs.
    write_file(dir + "/T.TXT", "upper case extension\n");
    for (const Case &c : cases) {
        // PrintToString shows the extra arguments as a list, so a failure shows which options
        // built the message.
        SCOPED_TRACE(testing::PrintToString(c.more));
        moxtest::RunResult r = run_program("mimecompose", with(addressed, c.more));
        // ASSERT leaves the whole test on a failed run, since an empty output would fail every
        // later check for the same reason.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(content_types(r.out), c.types) << r.out;
        // Counts each "charset=utf-8", case-sensitively. Searching again from at + 1 also finds
        // the next match at once, so a message with a text and an HTML body counts two.
        int labels = 0;
        for (size_t at = r.out.find("charset=utf-8"); at != std::string::npos;
             at = r.out.find("charset=utf-8", at + 1))
            ++labels;
        // A case with -1 skips the count and is checked by its types alone.
        if (c.utf8_labels >= 0) {
            EXPECT_EQ(labels, c.utf8_labels) << r.out;
        }
    }
    // The name given, else the file's base name.
    moxtest::RunResult r = run_program(
        "mimecompose", with(addressed, {"--attach", p + ";name=shown.pdf", "--attach", p}));
    // The same file is attached twice. The first, given name=, shows that name in its filename
    // parameter; the second falls back to r.pdf.
    EXPECT_NE(r.out.find("filename=shown.pdf"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("filename=r.pdf"), std::string::npos) << r.out;
}

// Attached files come back from mimeextract byte for byte, under their
// names, in LF and in CR LF messages; so does the text, its line breaks
// those of the message.
TEST(MimecomposeRoundTrip, MimeextractGivesBackEveryFile)
{
    // given maps each attachment's file name to its bytes. The binary ones come from fixed seeds,
    // so they can be rebuilt when comparing.
    const std::string in = moxtest::make_temp_dir();
    // The inputs include a line that starts with "From ", a lone ".", a line that looks like a
    // boundary, a name outside ASCII, an empty file and a NUL byte. The NUL byte needs the string
    // constructor that takes a length, or the literal would stop at it.
    const std::map<std::string, std::string> given = {
        {"random.bin", random_bytes(200000, 7)},
        {"crlf.txt", "first line\r\nsecond line\r\n\r\nlast, no break"},
        {"lf.txt", "From the start\n.\n--=_looks-like-a-boundary\nend\n"},
        {"Grüße € 日本.dat", random_bytes(1000, 8)},
        {"empty.dat", ""},
        {"mixed breaks.txt", "a\nb\r\nc\rd\n"},
        {"nul.bin", std::string("a\0b\n", 4)},
    };
    // "-" makes the body text come from standard input, given below as text.
    std::vector<std::string> args = with(addressed, {"--text", "-"});
    for (const auto &[name, bytes] : given) {
        write_file(in + "/" + name, bytes);
        args.push_back("--attach");
        args.push_back(in + "/" + name);
    }
    // Named differently from the file.
    write_file(in + "/source.bin", random_bytes(4321, 9));
    args.push_back("--attach");
    // Everything before ";type=" is the path. The expected name at the comparison shows that the
    // name= value, given last, keeps its own semicolon and space.
    args.push_back(in + "/source.bin;type=application/x-thing;name=renamed; with semicolon.bin");
    // The text holds letters outside ASCII, an empty line and a line of over 100 characters, and
    // it ends with a line feed.
    const std::string text = "Grüße,\nthe files.\n\nA line of 100 " + std::string(100, 'x') + "\n";
    // Each pass composes the message, first with LF line ends and then with --crlf, and the files
    // must come back the same either way.
    for (bool crlf : {false, true}) {
        SCOPED_TRACE(crlf ? "CR LF" : "LF");
        // Working on a copy adds --crlf for one pass only and leaves args as built.
        std::vector<std::string> run_args = args;
        // Only the second pass asks for CR LF line ends.
        if (crlf)
            run_args.push_back("--crlf");
        // text is standard input, read by "--text -".
        moxtest::RunResult r = run_program("mimecompose", run_args, text);
        ASSERT_EQ(r.status, 0) << r.err;
        // Every line ends as asked, and none is over 998 characters.
        size_t start = 0;
        // Walks the output line by line: start is the first byte of the current line and lf is its
        // line feed.
        for (size_t lf = r.out.find('\n'); lf != std::string::npos;
             start = lf + 1, lf = r.out.find('\n', start)) {
            // With --crlf every line feed must follow a CR, and without it none may. lf > start
            // keeps an empty line from reading the byte before it, so in CR LF mode a bare empty
            // line fails as well.
            ASSERT_EQ(lf > start && r.out[lf - 1] == '\r', crlf) << r.out.substr(start, 80);
            // lf - start counts the CR in CR LF mode, so the bound of 1000 leaves room for 998
            // characters and that CR.
            ASSERT_LE(lf - start, 1000u);
        }
        // The message goes into a file, so mimeextract gets it as a file operand.
        const std::string message = moxtest::write_temp_file(r.out, "composed.eml");
        const std::string out = moxtest::make_temp_dir();
        // With one file operand, mimeextract writes the parts straight into out, not into a folder
        // per message.
        moxtest::RunResult x = run_program("mimeextract", {"-d", out, message});
        ASSERT_EQ(x.status, 0) << x.err;
        // Besides the attached files, the renamed attachment comes back under its name= value and
        // the body text comes back as part-1.txt.
        std::map<std::string, std::string> expected = given;
        // Seed 9 and 4321 bytes rebuild what source.bin held.
        expected["renamed; with semicolon.bin"] = random_bytes(4321, 9);
        std::string text_back = text;
        // In CR LF mode the text comes back with each LF turned into CR LF, as the message carried
        // it, while the attachments keep their own bytes in both modes.
        if (crlf)
            text_back = std::regex_replace(text, std::regex("\n"), "\r\n");
        // part-1.txt is the name mimeextract gives the body text, the first leaf and one without a
        // name.
        expected["part-1.txt"] = text_back;
        std::map<std::string, std::string> back = files_in(out);
        // Equal sizes, with every expected name present, mean that no extra file was written.
        EXPECT_EQ(back.size(), expected.size());
        for (const auto &[name, bytes] : expected) {
            SCOPED_TRACE(name);
            // ASSERT leaves at the first missing name, before back[name] could insert an empty
            // entry.
            ASSERT_TRUE(back.count(name));
            // EXPECT_TRUE with == keeps a failure from printing 200000 random bytes; the two sizes
            // are printed instead.
            EXPECT_TRUE(back[name] == bytes)
                << back[name].size() << " bytes, given " << bytes.size();
        }
    }
}

// A record's message written again: the fields and bodies as the record
// gives them, the attachments from mimeextract's files.
TEST(MimecomposeFromJson, RecordWrittenAgainReadsTheSame)
{
    // The inputs are a body text outside ASCII, a 5000-byte binary and a 10-byte binary that is
    // attached twice, so the record holds two attachments with one name.
    const std::string in = moxtest::make_temp_dir();
    write_file(in + "/t.txt", "Text body ünïcode\n");
    write_file(in + "/h.html", "<p>HTML body</p>\n");
    write_file(in + "/data.bin", random_bytes(5000, 11));
    write_file(in + "/same.bin", random_bytes(10, 12));
    // The first message sets every kind of field a record carries: display names outside ASCII, a
    // quoted name with a comma, a group in --cc and a subject outside ASCII. Date and Message-ID
    // are fixed, so the two records can match.
    moxtest::RunResult first =
        run_program("mimecompose", {"--from",    "Jörg Müller <j@example.org>",
                                    "--to",      "\"Doe, J\" <d@example.org>, e@example.org",
                                    "--cc",      "Team: f@example.org, g@example.org;",
                                    "--subject", "Grüße über alles",
                                    "--header",  "Date: Mon, 14 Dec 2026 04:05:06 +0100",
                                    "--header",  "Message-ID: <one@example.org>",
                                    "--text",    in + "/t.txt",
                                    "--html",    in + "/h.html",
                                    "--attach",  in + "/data.bin",
                                    "--attach",  in + "/same.bin",
                                    "--attach",  in + "/same.bin"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string message = moxtest::write_temp_file(first.out, "first.eml");
    // --bodies puts the body text into the record, which --from-json needs, as the error case
    // naming mimejson --bodies shows.
    moxtest::RunResult record = run_program("mimejson", {"--bodies", message});
    ASSERT_EQ(record.status, 0) << record.err;
    const std::string parts = moxtest::make_temp_dir();
    // mimeextract's folder is what --parts points at below; it holds the two same.bin parts under
    // two names.
    ASSERT_EQ(run_program("mimeextract", {"-d", parts, message}).status, 0);

    // The record goes in on standard input, and with --parts the attachments are taken from files
    // in parts, as the a.png error case shows.
    moxtest::RunResult again =
        run_program("mimecompose", {"--from-json", "--parts", parts}, record.out);
    // It must succeed with nothing on standard error, which means every attachment was found.
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    const std::string second = moxtest::write_temp_file(again.out, "second.eml");
    moxtest::RunResult record_again = run_program("mimejson", {"--bodies", second});
    // The records agree but for the size and the source.
    auto without = [](std::string r) {
        // The size pattern needs the comma after the number. [^}]* takes the source object up to
        // its first closing brace.
        r = std::regex_replace(r, std::regex("\"size\":[0-9]+,"), "");
        return std::regex_replace(r, std::regex("\"source\":\\{[^}]*\\}"), "");
    };
    // The two records must match once those fields are dropped.
    EXPECT_EQ(without(record_again.out), without(record.out));
    // The attachments byte for byte, the two of the same name included.
    const std::string parts_again = moxtest::make_temp_dir();
    // The second message is extracted the same way, into a fresh folder.
    ASSERT_EQ(run_program("mimeextract", {"-d", parts_again, second}).status, 0);
    // Comparing the two folders checks every attachment, byte for byte and under the same names.
    EXPECT_EQ(files_in(parts_again), files_in(parts));
    // Seed 11 rebuilds data.bin, so the first extraction is also checked against the original, not
    // only against the second.
    EXPECT_EQ(files_in(parts)["data.bin"], random_bytes(5000, 11));

    // Without --parts the attachments are left out, each with a warning.
    moxtest::RunResult bare = run_program("mimecompose", {"--from-json"}, record.out);
    // Leaving attachments out is a warning, not a failure.
    EXPECT_EQ(bare.status, 0);
    // The warning names the part by its number in the record and by its file name.
    EXPECT_NE(bare.err.find("part 2 (data.bin) is left out"), std::string::npos) << bare.err;
    // What remains is the text and HTML alternative, with no multipart/mixed around it.
    EXPECT_EQ(content_types(bare.out),
              (std::vector<std::string>{"multipart/alternative", "text/plain", "text/html"}));
}

// Records that cannot give a message: status 1 and the reason.
TEST(MimecomposeFromJson, RecordsThatCannotBeWritten)
{
    // The directory is empty, so the last case's a.png is not found in it.
    const std::string dir = moxtest::make_temp_dir();
    // A textBody entry points at part 1, with no bodyValues to give its text.
    const std::string body_part =
        "\"textBody\":[{\"partId\":\"1\",\"type\":\"text/plain\"}],\"htmlBody\":[],";
    struct Case {
        std::string record;
        std::string diagnostic;
    } cases[] = {
        {"", "no JSON record"},
        {"not json", "no JSON record"},
        {"[1,2]", "no JSON record"},
        {"{\"subject\":\"a\"}\n{\"subject\":\"b\"}\n", "more than one record"},
        {"{\"error\":\"cannot read\",\"source\":{}}", "an error record: cannot read"},
        {"{\"subject\":\"a\\r\\nBcc: v@e.org\"}", "the record's subject"},
        {"{\"from\":\"a@example.org\"}", "\"from\" is no list"},
        {"{\"sentAt\":\"yesterday\"}", "\"sentAt\" is no RFC 3339 date"},
        {"{" + body_part + "\"subject\":\"s\"}", "write the record with mimejson --bodies"},
        {"{" + body_part + "\"bodyValues\":{\"1\":{\"value\":\"cut\",\"isTruncated\":true}}}",
         "cut short"},
        {"{\"attachments\":[{\"partId\":\"2\",\"type\":\"image/png\",\"name\":\"a.png\"}],"
         "\"bodyStructure\":{\"partId\":null,\"type\":\"multipart/mixed\",\"subParts\":[{"
         "\"partId\":\"1\",\"type\":\"text/plain\"},{\"partId\":\"2\",\"type\":\"image/png\","
         "\"name\":\"a.png\"}]}}",
         dir + "/a.png: No such file or directory"},
    };
    // Every case must end with status 1, nothing on standard output and its reason on standard
    // error. The record comes on standard input.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record);
        // --parts is given to every case, so an attachment case reaches the file lookup.
        moxtest::RunResult r =
            run_program("mimecompose", {"--from-json", "--parts", dir}, c.record);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.diagnostic), std::string::npos) << r.err;
    }
}

// Dates as the record has them: the offset kept, -00:00 as the unknown
// zone -0000.
TEST(MimecomposeFromJson, DatesKeepTheirOffset)
{
    // back is the sentAt mimejson must read from the message, or empty when it equals sent_at.
    struct Case {
        std::string sent_at, date, back; // date: a pattern (the day has one digit or two)
    } cases[] = {
        {"2026-12-14T04:05:06+01:00", "Mon, 14 Dec 2026 04:05:06 \\+0100", ""},
        {"1994-10-07T16:15:05-07:00", "Fri, 0?7 Oct 1994 16:15:05 -0700", ""},
        {"2002-04-03T17:56:00Z", "Wed, 0?3 Apr 2002 17:56:00 \\+0000", "2002-04-03T17:56:00+00:00"},
        {"2006-05-03T00:09:22-00:00", "Wed, 0?3 May 2006 00:09:22 -0000", ""},
        {"2026-02-28T23:59:59.250+05:30",
         "Sat, 28 Feb 2026 23:59:59 \\+0530",
         "2026-02-28T23:59:59+05:30"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent_at);
        // A record holding only sentAt is enough for a message: the run must succeed.
        moxtest::RunResult r =
            run_program("mimecompose", {"--from-json"}, "{\"sentAt\":\"" + c.sent_at + "\"}");
        ASSERT_EQ(r.status, 0) << r.err;
        // The date pattern sits between a line start and a line end that may carry a CR. "0?"
        // allows a day with or without a leading zero, and "\\+" keeps the offset's plus from
        // acting as a regex repeat.
        EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)Date: " + c.date + "\r?\n")))
            << r.out;
        // And mimejson reads back the same instant and offset.
        moxtest::RunResult back = run_program("mimejson", {"-"}, r.out);
        // Z reads back as +00:00, and .250 is lost because the Date field has whole seconds;
        // -00:00 survives as the -0000 zone.
        const std::string expected = c.back.empty() ? c.sent_at : c.back;
        // The quotes around the value make the match exact, so a sentAt of 2002-04-03T17:56:00Z
        // would not pass where +00:00 is expected.
        EXPECT_NE(back.out.find("\"sentAt\":\"" + expected + "\""), std::string::npos) << back.out;
    }
}

} // namespace
