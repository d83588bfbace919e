// mimeextract: decoding, file naming under hostile names, listing, usage,
// and agreement with Python's email package on the shared corpus.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mimeextract/naming.h"
#include "programs.h"

namespace fs = std::filesystem;
using moxtest::run_program;

namespace {

// Every entry of dir: name -> content, or "-> target" for a symbolic link.
std::map<std::string, std::string> entries(const std::string &dir)
{
    // Runs mimeextract on messages built here and checks the files it writes, its -l listing, its
    // warnings and its status; one naming function is also called directly. multipart wraps parts
    // under boundary XY, archive and offset_of make mbox input, and placed replaces "IN/" with
    // real paths. extract and check run the program in fresh temporary directories, and entries
    // and tree read the results back as maps of name to content. Tables of cases drive most tests.
    // The corpus test runs a Python script over the same messages and compares payloads byte for
    // byte.
    std::map<std::string, std::string> result;
    for (const auto &entry : fs::directory_iterator(dir)) {
        // filename() drops the directory, so the keys are bare names.
        std::string name = entry.path().filename().string();
        // is_symlink looks at the entry itself without following it, and it is tested first. A
        // link to a directory, or a dangling link, is therefore shown by its target and never read
        // through.
        if (entry.is_symlink())
            result[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            result[name] = "<dir>";
        else
            result[name] = moxtest::read_file(entry.path().string());
    }
    return result;
}

// Writes bytes in binary mode. operator<< on a std::string writes its full length, NUL bytes
// included.
void write_file(const std::string &path, const std::string &bytes)
{
    // The stream truncates an existing file, so a rewrite leaves no old tail.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A message with one part per body, all under the same headers.
std::string multipart(const std::vector<std::string> &parts)
{
    // Boundary XY is declared in the header. The preamble here and the epilogue at the end must
    // never be saved as parts.
    std::string m = "Content-Type: multipart/mixed; boundary=XY\n\npreamble\n";
    // Each part follows a separator line and ends with one line feed. That line feed is the break
    // before the next separator, not content, so {"Content-Type: text/plain\n"} gives a header, an
    // empty line and an empty body.
    for (const auto &p : parts)
        m += "--XY\n" + p + "\n";
    // "--XY--" closes the multipart, and everything after it is epilogue.
    return m + "--XY--\nepilogue\n";
}

// n copies of text in a row; an n of zero or less gives an empty string.
std::string times(const std::string &text, int n)
{
    std::string result;
    for (int i = 0; i < n; ++i)
        result += text;
    return result;
}

// The run's result, the DIR it wrote into and that DIR's top-level entries, read after the run.
struct Extraction {
    moxtest::RunResult result;
    std::string dir;
    std::map<std::string, std::string> files;
};

// Runs mimeextract on message (given as FILE) with DIR a fresh directory.
Extraction extract(const std::string &message, std::vector<std::string> extra = {})
{
    // The run's fields are filled one by one below.
    Extraction run;
    // A fresh directory per run, so files holds only what this run wrote.
    run.dir = moxtest::make_temp_dir();
    // The message goes into a temporary file named message.eml, and that path is the input
    // operand.
    std::string input = moxtest::write_temp_file(message, "message.eml");
    // The options in extra go between -d DIR and the input, so {"-l"} lists instead of saving.
    std::vector<std::string> args = {"-d", run.dir};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(input);
    // The run gives no standard input.
    run.result = run_program("mimeextract", args);
    // Read after the run. With -l this should stay empty.
    run.files = entries(run.dir);
    return run;
}

// ------------------------------------------------------------------------
// Usage
// ------------------------------------------------------------------------

const char usage_line[] =
    "usage: mimeextract [-d DIR] [-l] [-m] [--files-from LIST [-0]] [FILE|DIR|- ...]\n";

// complaint is standard error's first line after "mimeextract: ", without its line feed.
struct UsageCase {
    std::vector<std::string> args;
    std::string complaint; // the line before the usage line
};

// The cases cover an unknown short option, a missing option argument, an unknown option after a
// valid one, an unknown letter among bundled letters, an unknown long option, and an option at the
// end that needs an argument.
const UsageCase usage_cases[] = {
    {{"-x"}, "unknown option -x"},
    {{"-d"}, "an argument is missing after -d"},
    {{"-l", "-q", "message"}, "unknown option -q"},
    {{"-lq", "message"}, "unknown option -q"},
    {{"--bogus"}, "unknown option --bogus"},
    {{"message", "--files-from"}, "an argument is missing after --files-from"},
};

TEST(MimeextractUsage, BadCommandLinesGiveTheUsageLineAndStatus2)
{
    // Every case must give status 2, nothing on standard output and exactly two lines on standard
    // error.
    for (const auto &c : usage_cases) {
        auto r = run_program("mimeextract", c.args);
        // The first argument, or "" for none, labels a failing case.
        std::string shown = c.args.empty() ? "" : c.args[0];
        EXPECT_EQ(r.status, 2) << shown;
        // Standard error must be exactly the complaint line followed by the usage line.
        EXPECT_EQ(r.err, "mimeextract: " + c.complaint + "\n" + usage_line) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
}

// --help writes to standard output with status 0 and nothing on standard error.
TEST(MimeextractUsage, HelpAndVersion)
{
    auto help = run_program("mimeextract", {"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind at position 0 checks that the help begins with the usage line.
    EXPECT_EQ(help.out.rfind(usage_line, 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--files-from LIST"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    // An operand after --version must not make it a usage error: the status is 0 all the same.
    auto version = run_program("mimeextract", {"--version", "ignored"});
    EXPECT_EQ(version.status, 0);
    // The version here must be three numbers separated by dots.
    EXPECT_TRUE(std::regex_match(version.out,
                                 std::regex("mimeextract \\(mox\\) [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
}

// A missing input or DIR is a failed run with status 1, not a usage error with status 2; only a
// missing list gives status 2.
TEST(MimeextractUsage, MissingInputOrDirectoryIsAnErrorNotAUsageError)
{
    std::string dir = moxtest::make_temp_dir();
    // The path and the strerror text must be the only line on standard error.
    auto missing_file = run_program("mimeextract", {"-d", dir, dir + "/absent.eml"});
    EXPECT_EQ(missing_file.status, 1);
    EXPECT_EQ(missing_file.err, "mimeextract: " + dir + "/absent.eml: No such file or directory\n");

    std::string input = moxtest::write_temp_file("Subject: x\n\nbody\n");
    // A DIR that does not exist also gives status 1.
    auto missing_dir = run_program("mimeextract", {"-d", dir + "/absent", input});
    EXPECT_EQ(missing_dir.status, 1);
    // dir holds nothing: absent was not created, and no part was written.
    EXPECT_TRUE(entries(dir).empty());

    // As mimejson has it: a list that cannot be read stops the run.
    auto missing_list = run_program("mimeextract", {"-d", dir, "--files-from", dir + "/absent"});
    // An unreadable list stops the run with status 2, while an unreadable input file gives status
    // 1.
    EXPECT_EQ(missing_list.status, 2);
    EXPECT_EQ(missing_list.err, "mimeextract: " + dir + "/absent: No such file or directory\n");
}

// ------------------------------------------------------------------------
// Decoding: one message, one leaf, its exact bytes
// ------------------------------------------------------------------------

struct DecodeCase {
    // Names the case in failure messages.
    const char *what;
    std::string message;
    std::string expected; // content of the only file written
};

// Each message has exactly one leaf, so the only file written holds its decoded bytes. The cases
// cover line ends, encodings and where a part's content ends.
const DecodeCase decode_cases[] = {
    // Text as it is.
    {"body keeps its last line break", "Subject: x\n\none\ntwo\n", "one\ntwo\n"},
    {"body without a final line break", "Subject: x\n\none\ntwo", "one\ntwo"},
    {"CR LF lines keep their CR LF", "Subject: x\r\n\r\none\r\ntwo\r\n", "one\r\ntwo\r\n"},
    {"a lone CR inside a line stays", "Subject: x\n\na\rb\n", "a\rb\n"},
    {"empty body", "Subject: x\n\n", ""},
    {"part drops the break before its boundary",
     multipart({"\nfirst\nsecond\n"}),
     "first\nsecond\n"},
    {"part with an empty body", multipart({"Content-Type: text/plain\n"}), ""},
    {"part ended by the end of input",
     "Content-Type: multipart/mixed; boundary=XY\n\n--XY\n\nline\n",
     "line"},
    {"8bit bytes pass", "Content-Transfer-Encoding: 8bit\n\n\xe9t\xe9\n", "\xe9t\xe9\n"},
    // Every byte of a binary part counts, its CR LF included; only the
    // break before the boundary goes.
    {"binary part keeps its CR LF",
     "Content-Type: multipart/mixed; boundary=XY\r\n\r\n--XY\r\n"
     "Content-Transfer-Encoding: binary\r\n\r\nline1\r\nline2\r\n--XY--\r\n",
     "line1\r\nline2"},
    {"7bit part in a CR LF message keeps its CR LF",
     "Content-Type: multipart/mixed; boundary=XY\r\n\r\n--XY\r\n\r\na\r\n\r\nb\r\n--XY--\r\n",
     "a\r\n\r\nb"},
    {"unknown encoding is kept as it is",
     "Content-Transfer-Encoding: x-gzip64\n\nbegin 644\n",
     "begin 644\n"},
    {"uuencode decoded",
     "Content-Transfer-Encoding: x-uuencode\n\nbegin 644 a.txt\n#86)C\n`\nend\n",
     "abc"},
    // Quoted-printable.
    {"qp escapes and soft breaks",
     "Content-Transfer-Encoding: quoted-printable\n\ncaf=C3=A9 =3D=\nsame line\nnext\n",
     "caf\xc3\xa9 =same line\nnext\n"},
    {"qp with CR LF lines keeps them",
     "Content-Transfer-Encoding: quoted-printable\r\n\r\na=\r\nb\r\nc\r\n",
     "ab\r\nc\r\n"},
    {"qp keeps an = that begins no escape",
     "Content-Transfer-Encoding: quoted-printable\n\n5=G1 and =4\nx=\n",
     "5=G1 and =4\nx"},
    {"qp soft break on the last line of a part",
     multipart({"Content-Transfer-Encoding: quoted-printable\n\nno newline=\n"}),
     "no newline"},
    // RFC 2045, 6.7 (3): white space at the end of an encoded line was
    // added in transport and is dropped, on the last line too; (2): an "="
    // that begins no escape stays.
    {"qp trailing white space goes",
     "Content-Transfer-Encoding: Quoted-Printable\n\na \t\nb\n",
     "a\nb\n"},
    {"qp bad escape kept, trailing blanks of the last line dropped",
     multipart({"Content-Transfer-Encoding: quoted-printable\n\nA=4G B  "}),
     "A=4G B"},
    {"qp soft break with white space after its =",
     "Content-Transfer-Encoding: quoted-printable\n\nab= \ncd\n",
     "abcd\n"},
    // Base64.
    {"base64 lines",
     "Content-Transfer-Encoding: base64\n\nSGVsbG8s\nIHdvcmxk\nIQ==\n",
     "Hello, world!"},
    {"base64 groups running across lines",
     "Content-Transfer-Encoding: base64\n\nSGVsb\nG8sIHdv\ncmxkIQ=\n=\n",
     "Hello, world!"},
    {"base64 without its padding",
     "Content-Transfer-Encoding: base64\n\nSGVsbG8sIHdvcmxkIQ\n",
     "Hello, world!"},
    {"base64 with CR LF and stray characters",
     "Content-Transfer-Encoding: BASE64\r\n\r\nSGVs bG8s\r\n*IHdv\tcmxk\r\nIQ==\r\n",
     "Hello, world!"},
    {"base64 ends at its padding; a footer after it is not data",
     multipart({"Content-Transfer-Encoding: base64\n\nSGk=\n--\nList footer text\n"}),
     "Hi"},
    {"base64 binary bytes",
     "Content-Transfer-Encoding: base64\n\nAP8ACg0=\n",
     std::string("\x00\xff\x00\n\r", 5)},
};

// One extraction per case, each in its own directory.
TEST(MimeextractDecode, EachPartIsWrittenDecoded)
{
    for (const auto &c : decode_cases) {
        // A fresh directory per case means that a count of 1 is this case's part alone.
        Extraction run = extract(c.message);
        EXPECT_EQ(run.result.status, 0) << c.what << ": " << run.result.err;
        // ASSERT leaves the test when the count is wrong, since begin() of an empty map cannot be
        // read.
        ASSERT_EQ(run.files.size(), 1u) << c.what;
        // With one entry, begin() is that file, whatever its name.
        EXPECT_EQ(run.files.begin()->second, c.expected) << c.what;
    }
}

TEST(MimeextractDecode, LongBase64LineDecodesWhole)
{
    // One base64 line far longer than the parser's read block.
    std::string bytes;
    // Byte i is i * 7 mod 256, so every value occurs, NUL and 0xFF included. 30000 is a multiple
    // of 3, so the encoding below needs no padding and never reads past the end.
    for (int i = 0; i < 30000; ++i)
        bytes += static_cast<char>(i * 7 % 256);
    // The standard base64 alphabet: 64 characters and the terminating NUL fill the array.
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Packs three bytes into 24 bits, the first byte highest. The unsigned char casts keep
        // bytes above 0x7F from turning negative.
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        // Shifts of 18, 12, 6 and 0 take the four 6-bit groups in order, so 30000 bytes become a
        // single line of 40000 characters.
        for (int s = 18; s >= 0; s -= 6)
            text += alphabet[(v >> s) & 63];
    }
    // The single line is followed by one line feed, and the file must match bytes exactly.
    Extraction run = extract("Content-Transfer-Encoding: base64\n\n" + text + "\n");
    EXPECT_EQ(run.result.status, 0);
    ASSERT_EQ(run.files.size(), 1u);
    EXPECT_EQ(run.files.begin()->second, bytes);
}

// saved is what the file must hold when the part cannot be decoded: its text as it stood in the
// message.
struct UndecodableCase {
    const char *what;
    std::string message;
    std::string saved;
};

// The first case leaves one symbol after QUJD, and the second puts padding right after a single
// symbol; neither makes whole bytes.
const UndecodableCase undecodable_cases[] = {
    {"one symbol left over", "Content-Transfer-Encoding: base64\n\nQUJD\nR\n", "QUJD\nR\n"},
    {"padding after one symbol",
     multipart({"Content-Transfer-Encoding: base64\n\nQUJDR===\nQUJD"}),
     "QUJDR===\nQUJD"},
    {"raw text is saved as it stands, CR LF included",
     "Content-Transfer-Encoding: base64\r\n\r\n<base64 content>\r\nmore\r\n",
     "<base64 content>\r\nmore\r\n"},
};

// Each of these parts must still be saved with status 0, under exactly one warning.
TEST(MimeextractDecode, UndecodablePartIsSavedUndecodedWithAWarning)
{
    for (const auto &c : undecodable_cases) {
        Extraction run = extract(c.message);
        EXPECT_EQ(run.result.status, 0) << c.what;
        // The warning must say "does not decode", and standard error must hold exactly one line.
        EXPECT_NE(run.result.err.find("does not decode"), std::string::npos) << c.what;
        EXPECT_EQ(std::count(run.result.err.begin(), run.result.err.end(), '\n'), 1) << c.what;
        ASSERT_EQ(run.files.size(), 1u) << c.what;
        EXPECT_EQ(run.files.begin()->second, c.saved) << c.what;
    }
}

// One part that cannot be decoded is followed by one that can.
TEST(MimeextractDecode, UndecodablePartDoesNotStopTheOthers)
{
    // The first part is a single base64 symbol.
    Extraction run =
        extract(multipart({"Content-Transfer-Encoding: base64\n\nQ",
                           "Content-Disposition: attachment; filename=ok.txt\n\nfine"}));
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.files["ok.txt"], "fine");
    // The bad part keeps its generated name and its raw text "Q", without the break multipart()
    // put before the next separator.
    EXPECT_EQ(run.files["part-1.txt"], "Q");
}

// A base64 text too long to be kept in full, and undecodable at its very end.
TEST(MimeextractDecode, UndecodableTextBeyondAMebibyteKeepsWhatDecoded)
{
    // Memory stays small: text that long is not held to be saved as it
    // stands, and what decoded stays in the file.
    std::string lines = times("QUJD", 19) + "\n";
    // Each line is 19 groups of four symbols and a line feed, and the lone R after the last line
    // makes the whole text undecodable.
    int count = 15000; // 1.14 MB
    // The R comes after every full line, so everything before it decodes.
    Extraction run = extract("Content-Transfer-Encoding: base64\n\n" + times(lines, count) + "R\n");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_NE(run.result.err.find("does not decode; kept what decoded"), std::string::npos)
        << run.result.err;
    ASSERT_EQ(run.files.size(), 1u);
    // Each group of four symbols decodes to three bytes, so the file holds 19 times count copies
    // of the decoded group and nothing from the R.
    EXPECT_EQ(run.files.begin()->second, times("ABC", 19 * count));
}

// Multipart bodies whose separators never come must still be saved whole, past any buffer kept in
// memory.
TEST(MimeextractDecode, LongBodyWithoutPartsIsSavedWhole)
{
    // More than is held in memory before it is known to be a part.
    std::string body;
    // 40000 numbered lines, even ones ending in LF and odd ones in CR LF, so the body mixes both
    // line ends.
    for (int i = 0; i < 40000; ++i)
        body += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    // In the first case the outer boundary never appears. In the second the outer one does, but
    // the nested boundary never does.
    const std::pair<const char *, std::string> cases[] = {
        {"boundary never comes", "Content-Type: multipart/mixed; boundary=never\n\n" + body},
        {"nested separator never comes",
         multipart({"Content-Type: multipart/alternative; boundary=never\n\n" + body})},
    };
    // Each case gets its own directory.
    for (const auto &[what, message] : cases) {
        Extraction run = extract(message);
        EXPECT_EQ(run.result.status, 0) << what << ": " << run.result.err;
        ASSERT_EQ(run.files.size(), 1u) << what;
        // The body as it stands, its mixed line breaks included, up to the
        // line that ends it: multipart() ends a part's body with a line
        // break of its own.
        std::string expected = std::string(what).find("nested") == 0 ? body + "\n" : body;
        EXPECT_TRUE(run.files.begin()->second == expected) << what; // too long to show
        // The listing of the same message must give the saved file's size.
        auto listed = run_program("mimeextract", {"-l", moxtest::write_temp_file(message)});
        // The leading space and the trailing line feed tie the number to the size column and the
        // name to the end of the row.
        EXPECT_NE(listed.out.find(" " + std::to_string(expected.size()) + " part-1.txt\n"),
                  std::string::npos)
            << what << ": " << listed.out;
    }
}

// ------------------------------------------------------------------------
// File names
// ------------------------------------------------------------------------

struct NameCase {
    const char *headers; // the part's headers, one per line
    const char *name;    // the file written
};

// Each row pairs a part's headers with the name its file must get. Generated names number the part
// and take an extension from its type.
const NameCase name_cases[] = {
    // Where the name comes from.
    {"Content-Disposition: attachment; filename=report.pdf", "report.pdf"},
    {"Content-Type: application/pdf; name=\"by type.pdf\"", "by type.pdf"},
    {"Content-Type: text/plain; name=second.txt\nContent-Disposition: attachment; "
     "filename=first.txt",
     "first.txt"},
    {"Content-Disposition: attachment; FILENAME=upper.txt", "upper.txt"},
    // Names that are not used as they are.
    {"Content-Disposition: attachment; filename=\"../../etc/passwd\"", "passwd"},
    {"Content-Disposition: attachment; filename=\"/abs/path\"", "path"},
    {"Content-Disposition: attachment; filename=\"C:\\\\Users\\\\me\\\\doc.txt\"", "doc.txt"},
    {"Content-Disposition: attachment; filename=\"..\"", "part-1.txt"},
    {"Content-Disposition: attachment; filename=\".\"", "part-1.txt"},
    {"Content-Disposition: attachment; filename=\"dir/..\"", "part-1.txt"},
    {"Content-Disposition: attachment; filename=\"\"", "part-1.txt"},
    {"Content-Disposition: attachment; filename=\"a/\"", "part-1.txt"},
    {"Content-Disposition: attachment; filename=\".bashrc\"", "part-1.txt"},
    {"Content-Disposition: attachment; filename=\"-rf\"", "part-1.txt"},
    {"Content-Disposition: attachment; filename=\"tab\there\"", "tab_here"},
    {"Content-Disposition: attachment; filename=\"=?UTF-8?Q?line=0Abreak?=\"", "line_break"},
    {"Content-Disposition: attachment; filename=\"=?UTF-8?B?Li4vLi4vZXRjL3Bhc3N3ZA==?=\"",
     "passwd"},
    {"Content-Type: text/html\nContent-Disposition: attachment; filename=\"=?UTF-8?Q?=2E?=\"",
     "part-1.html"},
    // Encoded words.
    {"Content-Disposition: attachment; filename=\"=?UTF-8?B?w6l0w6kucGRm?=\"",
     "\xc3\xa9t\xc3\xa9.pdf"},
    {"Content-Disposition: attachment; filename=\"=?us-ascii?q?two_words.txt?=\"", "two words.txt"},
    {"Content-Disposition: attachment; filename=\"=?UTF-8?Q?a?= =?UTF-8?Q?b.txt?=\"", "ab.txt"},
    {"Content-Disposition: attachment; filename=\"x =?UTF-8?Q?y?=.txt\"", "x y.txt"},
    {"Content-Disposition: attachment; filename=\"=?ISO-8859-1?Q?caf=E9.txt?=\"",
     "caf\xc3\xa9.txt"},
    {"Content-Disposition: attachment; filename=\"=?KOI8-R?B?8NLJ18XULnR4dA==?=\"",
     "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.txt"},
    {"Content-Disposition: attachment; filename=\"=?Shift_JIS?B?k/qWe4zqLnR4dA==?=\"",
     "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt"},
    // RFC 2231 values.
    {"Content-Disposition: attachment; filename*=UTF-8''%E2%82%AC%20rates.txt",
     "\xe2\x82\xac rates.txt"},
    {"Content-Disposition: attachment; filename*0*=us-ascii'en'a%20; filename*1=\"b c.txt\"",
     "a b c.txt"},
    {"Content-Disposition: attachment; filename=fallback.txt; filename*=UTF-8''real.txt",
     "real.txt"},
    {"Content-Type: text/plain; name*=UTF-8''%2E%2E%2Fup.txt", "up.txt"},
    {"Content-Disposition: attachment; filename*=iso-8859-1''caf%E9.txt", "caf\xc3\xa9.txt"},
    // An RFC 2231 value is decoded once: an encoded word inside it is text
    // (RFC 2047 section 5 keeps encoded words out of parameters).
    {"Content-Disposition: attachment; "
     "filename*=utf-8''%3D%3Futf-8%3FB%3FZm9vLnR4dA%3D%3D%3F%3D",
     "=?utf-8?B?Zm9vLnR4dA==?="},
    {"Content-Disposition: attachment; filename*0*=utf-8''%E2%82; filename*1*=%AC.txt",
     "\xe2\x82\xac.txt"},
    // 8-bit bytes without a charset: UTF-8 where they are, else windows-1252.
    {"Content-Disposition: attachment; filename=\"caf\xe9 \xe2\x82\xac.txt\"",
     "caf\xc3\xa9 \xe2\x82\xac.txt"},
    // Generated names.
    {"Content-Type: text/plain", "part-1.txt"},
    {"Content-Type: TEXT/HTML; charset=utf-8", "part-1.html"},
    {"Content-Type: image/png", "part-1.png"},
    {"Content-Type: application/x-unheard-of", "part-1.bin"},
    {"Content-Type: message/rfc822", "part-1.eml"},
    {"Content-Type: garbage", "part-1.txt"},
    {"X-Other: nothing about content", "part-1.txt"},
};

// Runs a one-part message with the given part headers, its body "body",
// and checks the one file written and the name the listing gives it.
void expect_one_file_named(const std::string &headers, const std::string &name)
{
    // DIR is a directory inside another, so a write beside it shows.
    std::string outer = moxtest::make_temp_dir();
    // DIR lies inside outer, so a file written through ".." or beside DIR appears in outer.
    std::string dir = outer + "/out";
    // outer holds nothing but this folder before the run.
    fs::create_directory(dir);
    // The part's body is "body". The break multipart() adds before the closing separator is not
    // part of it.
    std::string input = moxtest::write_temp_file(multipart({headers + "\n\nbody"}), "message.eml");
    // One part, one file.
    auto r = run_program("mimeextract", {"-d", dir, input});
    EXPECT_EQ(r.status, 0) << headers << ": " << r.err;
    auto files = entries(dir);
    ASSERT_EQ(files.size(), 1u) << headers;
    EXPECT_EQ(files.begin()->first, name) << headers;
    EXPECT_EQ(files.begin()->second, "body") << headers;
    // outer must still hold only "out": nothing was written outside DIR.
    EXPECT_EQ(entries(outer).size(), 1u) << headers;
    // "N type encoding disposition size name"
    auto listed = run_program("mimeextract", {"-l", input}).out;
    // Skips five fields: each pass moves at past the next space, so after five passes it points at
    // the sixth field, the name. In "1 text/plain - attachment 4 a b.txt" at stops on the "a", and
    // substr keeps the space inside the name.
    size_t at = 0;
    for (int field = 0; field < 5 && at != std::string::npos; ++field)
        at = listed.find(' ', at) == std::string::npos ? std::string::npos
                                                       : listed.find(' ', at) + 1;
    // npos means the row had fewer than five spaces.
    ASSERT_NE(at, std::string::npos) << listed;
    // The rest of the row, line feed included, must be exactly the name.
    EXPECT_EQ(listed.substr(at), name + "\n") << headers;
}

// Every name case runs through expect_one_file_named.
TEST(MimeextractNames, NamesFromTheMessageAreReducedOrReplaced)
{
    for (const auto &c : name_cases)
        expect_one_file_named(c.headers, c.name);
}

// Three bytes, repeated below to make names long in bytes but short in characters.
const std::string euro = "\xe2\x82\xac";
// The disposition field up to the parameter name. A case adds "=..." for a plain value or "*=..."
// for an RFC 2231 value.
const std::string disposition = "Content-Disposition: attachment; filename";

// headers is the part's header block; name is the expected file name.
struct ShownCase {
    std::string headers;
    std::string name;
};

// Names shown (in a listing, a file manager) as they are: nothing in them
// changes how the rest looks.
const ShownCase shown_cases[] = {
    // The right-to-left override that shows "invoiceexe.jpg", however it is
    // written.
    {disposition + "*=UTF-8''invoice%E2%80%AEgpj.exe", "invoicegpj.exe"},
    {disposition + "=\"invoice\xe2\x80\xaegpj.exe\"", "invoicegpj.exe"},
    {disposition + "=\"=?UTF-8?Q?invoice=E2=80=AEgpj.exe?=\"", "invoicegpj.exe"},
    // Every bidirectional control and zero-width character goes...
    {disposition + "*=UTF-8''a%E2%80%AAb%E2%80%ABc%E2%80%ACd%E2%80%ADe.txt", "abcde.txt"},
    {disposition + "*=UTF-8''a%E2%81%A6b%E2%81%A7c%E2%81%A8d%E2%81%A9e.txt", "abcde.txt"},
    {disposition + "*=UTF-8''a%E2%80%8Eb%E2%80%8Fc%D8%9Cd.txt", "abcd.txt"},
    {disposition + "*=UTF-8''%EF%BB%BFa%E2%80%8Bb%E2%80%8Cc%E2%80%8Dd%E2%81%A0e.txt", "abcde.txt"},
    // ... and their neighbours stay.
    {disposition + "*=UTF-8''a%E2%80%8Ab%E2%80%AFc%E2%81%A1d.txt",
     "a\xe2\x80\x8a"
     "b\xe2\x80\xaf"
     "c\xe2\x81\xa1"
     "d.txt"},
    // What was removed hides neither a leading dot nor a path.
    {disposition + "*=UTF-8''%E2%80%AE.bashrc", "part-1.txt"},
    {disposition + "*=UTF-8''%E2%80%8B-rf", "part-1.txt"},
    {disposition + "*=UTF-8''..%E2%80%8B%2Fx", "x"},
    // Control characters (C0, DEL, C1) become "_".
    {disposition + "*=UTF-8''a%01b%1Fc%7Fd.txt", "a_b_c_d.txt"},
    {disposition + "*=UTF-8''a%C2%80b%C2%85c%C2%9Fd.txt", "a_b_c_d.txt"},
    {disposition + "=\"x\x81y.txt\"", "x_y.txt"}, // windows-1252 leaves 0x81 a C1 control
    // Bytes that are not UTF-8 in a UTF-8 name come decoded as U+FFFD.
    {disposition + "*=UTF-8''caf%E9.txt", "caf\xef\xbf\xbd.txt"},
    // Trailing dots and spaces go.
    {disposition + "=\"report.pdf. . \"", "report.pdf"},
    {disposition + "=\"notes...\"", "notes"},
    {disposition + "*=UTF-8''a.txt%E2%80%8B.", "a.txt"},
    {disposition + "=\"...\"", "part-1.txt"},
    {disposition + "=\"   \"", "part-1.txt"},
    // Long names are cut to 200 bytes at a character boundary, keeping
    // their extension.
    {disposition + "=\"" + times("a", 300) + ".exe\"", times("a", 196) + ".exe"},
    {disposition + "=\"" + times(euro, 100) + ".txt\"", times(euro, 65) + ".txt"},
    {disposition + "=\"" + times(euro, 100) + "\"", times(euro, 66)},
    {disposition + "=\"a." + times("b", 250) + "\"", "a." + times("b", 198)},
    {disposition + "=\"" + times("a", 199) + " " + times("b", 20) + "\"", times("a", 199)},
    {disposition + "=\"" + times("c", 196) + ".pdf\"", times("c", 196) + ".pdf"},
};

// The long names keep at most 200 bytes. 196 letters and ".exe" make 200. 65 three-byte characters
// and ".txt" make 199, where a 66th would make 202. Without an extension, 66 of them make 198,
// where a 67th would make 201. 199 letters and a space, cut at 200, lose the space as trailing
// white space.
TEST(MimeextractNames, NamesAreSafeToShow)
{
    // Each case gives one part and one file.
    for (const auto &c : shown_cases)
        expect_one_file_named(c.headers, c.name);
}

// What no message can bring through the library's decoding (it hands out
// valid UTF-8) is still handled: the name rules on their own.
TEST(MimeextractNames, InvalidUtf8BecomesUnderscores)
{
    // Calls shown_name directly. Each byte that does not belong to a valid UTF-8 character becomes
    // one "_", so three bytes give "___" and a cut two-byte tail gives "__".
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xe9.txt", "caf_.txt"},
        {"x\xc0\xaf..\xc0\xaf"
         "y",
         "x__..__y"}, // an overlong "/" is no separator
        {"a\xed\xa0\x80"
         "b",
         "a___b"}, // a surrogate
        {"a\xf4\x90\x80\x80"
         "b",
         "a____b"},             // beyond U+10FFFF
        {"ok\xe2\x82", "ok__"}, // cut short
        {"\xff.txt", "_.txt"},
        {"\xe2\x80\xae\xff", "_"},
    };
    // given is printed on failure, raw bytes included.
    for (const auto &[given, shown] : cases)
        EXPECT_EQ(mimeextract::shown_name(given), shown) << given;
}

// a.txt and a-1.txt already exist, so the new part must pass over both and take a-2.txt. A name
// without an extension gets its number at the end.
TEST(MimeextractNames, ExistingFilesAreNeverOverwritten)
{
    std::string dir = moxtest::make_temp_dir();
    // A part may not replace any of these three files.
    write_file(dir + "/a.txt", "old");
    write_file(dir + "/a-1.txt", "older");
    write_file(dir + "/noext", "x");
    std::string input = moxtest::write_temp_file(
        multipart({"Content-Disposition: attachment; filename=a.txt\n\nnew",
                   "Content-Disposition: attachment; filename=noext\n\nsecond"}));
    // The run must succeed while leaving the old files alone.
    auto r = run_program("mimeextract", {"-d", dir, input});
    EXPECT_EQ(r.status, 0) << r.err;
    auto files = entries(dir);
    EXPECT_EQ(files["a.txt"], "old");
    EXPECT_EQ(files["a-1.txt"], "older");
    // The first free name after a.txt and a-1.txt.
    EXPECT_EQ(files["a-2.txt"], "new");
    EXPECT_EQ(files["noext"], "x");
    // With no extension, "-1" is appended to the whole name.
    EXPECT_EQ(files["noext-1"], "second");
    // Five entries: the three old files and the two new ones.
    EXPECT_EQ(files.size(), 5u);
}

// report.txt links to an existing file outside DIR, and dangling.txt links to a path that does not
// exist. Neither may be written through.
TEST(MimeextractNames, SymlinkPlantedInDirIsNotFollowed)
{
    std::string outside = moxtest::make_temp_dir();
    write_file(outside + "/victim", "precious");
    std::string dir = moxtest::make_temp_dir();
    fs::create_symlink(outside + "/victim", dir + "/report.txt");
    // A write through this link would create created-through-link in outside, which the check on
    // outside rules out.
    fs::create_symlink(outside + "/created-through-link", dir + "/dangling.txt");
    std::string input = moxtest::write_temp_file(
        multipart({"Content-Disposition: attachment; filename=report.txt\n\nattack",
                   "Content-Disposition: attachment; filename=dangling.txt\n\nattack"}));
    auto r = run_program("mimeextract", {"-d", dir, input});
    EXPECT_EQ(r.status, 0) << r.err;
    // outside must still hold only victim, with its old content.
    EXPECT_EQ(entries(outside), (std::map<std::string, std::string>{{"victim", "precious"}}));
    auto files = entries(dir);
    // Each link counts as a taken name, so the parts go to the next free names.
    EXPECT_EQ(files["report-1.txt"], "attack");
    EXPECT_EQ(files["dangling-1.txt"], "attack");
    EXPECT_EQ(files["report.txt"], "-> " + outside + "/victim");
    // Four entries: the two links, unchanged, and the two new files.
    EXPECT_EQ(files.size(), 4u);
}

// 10000 parts named same.txt: the first keeps the name and the rest take same-1.txt to
// same-9999.txt, in part order.
TEST(MimeextractNames, TenThousandPartsWithOneNameGetTenThousandFiles)
{
    // Large enough that finding a free name by counting up must keep working over many taken
    // names.
    const int count = 10000;
    std::vector<std::string> parts;
    for (int i = 0; i < count; ++i)
        parts.push_back("Content-Disposition: attachment; filename=\"same.txt\"\n\n" +
                        std::to_string(i));
    // Part i's body is its own number.
    std::string message = multipart(parts);
    Extraction run = extract(message);
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.files.size(), static_cast<size_t>(count));
    EXPECT_EQ(run.files["same.txt"], "0");
    // The file numbered i must hold i: the numbers follow part order.
    for (int i = 1; i < count; ++i)
        ASSERT_EQ(run.files["same-" + std::to_string(i) + ".txt"], std::to_string(i)) << i;

    // The listing names the same files, without writing any.
    std::string empty = moxtest::make_temp_dir();
    // -l with -d empty computes the names as a save into empty would, and empty must stay empty.
    auto listed =
        run_program("mimeextract", {"-l", "-d", empty, moxtest::write_temp_file(message)});
    // The listing created nothing.
    EXPECT_TRUE(entries(empty).empty());
    std::istringstream rows(listed.out);
    std::string row;
    std::set<std::string> names;
    // rfind(' ') + 1 takes the last field of each row, the name; these names hold no space.
    while (std::getline(rows, row))
        names.insert(row.substr(row.rfind(' ') + 1));
    // 10000 distinct names: the listing, too, gives each duplicate its own number.
    EXPECT_EQ(names.size(), static_cast<size_t>(count));
    EXPECT_EQ(names.count("same-9999.txt"), 1u);
}

// ------------------------------------------------------------------------
// Part structure and listing
// ------------------------------------------------------------------------

struct ListCase {
    const char *what;
    std::string message;
    std::string listing;
};

// Each row of a listing reads "N type encoding disposition size name", with "-" for no encoding or
// no disposition. The size is the decoded one, so "AAAA" in base64 counts 3 and "<p>=3D</p>" in
// quoted-printable counts 8.
const ListCase list_cases[] = {
    {"single body", "Subject: x\n\nhello\n", "1 text/plain - - 6 part-1.txt\n"},
    {"parts with codes and names",
     multipart({"Content-Type: text/plain\n\nplain",
                "Content-Type: image/png; name=x.png\nContent-Transfer-Encoding: Base64\n"
                "Content-Disposition: attachment\n\nAAAA",
                "Content-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n"
                "Content-Disposition: INLINE; filename=\"a b.html\"\n\n<p>=3D</p>"}),
     "1 text/plain - - 5 part-1.txt\n"
     "2 image/png base64 attachment 3 x.png\n"
     "3 text/html quoted-printable inline 8 a b.html\n"},
    {"nested multipart: only leaves are listed, its epilogue is not a part",
     "Content-Type: multipart/mixed; boundary=A\n\n--A\n"
     "Content-Type: multipart/alternative; boundary=B\n\ninner preamble\n--B\n\nplain\n"
     "--B\nContent-Type: text/html\n\n<p>\n--B--\n\ninner epilogue\n--A\n"
     "Content-Type: application/pdf\n\n%PDF\n--A--\n",
     "1 text/plain - - 5 part-1.txt\n2 text/html - - 3 part-2.html\n"
     "3 application/pdf - - 4 part-3.pdf\n"},
    {"separator right after an inner closing line starts a real part",
     "Content-Type: multipart/mixed; boundary=A\n\n--A\n"
     "Content-Type: multipart/alternative; boundary=B\n\n--B\n\nin\n--B--\n--A\n"
     "Content-Type: text/html\n\nout\n--A--\n",
     "1 text/plain - - 2 part-1.txt\n2 text/html - - 3 part-2.html\n"},
    {"digest parts default to message/rfc822",
     "Content-Type: multipart/digest; boundary=D\n\n--D\n\nSubject: one\n\nbody\n--D--\n",
     "1 message/rfc822 - - 18 part-1.eml\n"},
    {"multipart whose boundary never comes is one part",
     "Content-Type: multipart/mixed; boundary=never\n\nall\nof it\n",
     "1 multipart/mixed - - 10 part-1.txt\n"},
    {"multipart that closes before any part keeps what came before",
     "Content-Type: multipart/mixed; boundary=X\n\nbefore\n--X--\nafter\n",
     "1 multipart/mixed - - 7 part-1.txt\n"},
    // The enclosing separator ends the nested multipart, as mail readers
    // read it: the part after it is the enclosing multipart's.
    {"nested multipart whose separator never comes ends at the enclosing one",
     multipart({"Content-Type: multipart/alternative; boundary=never\n\ninside\nstill",
                "Content-Type: text/plain\n\nlast"}),
     "1 multipart/alternative - - 13 part-1.txt\n2 text/plain - - 4 part-2.txt\n"},
    // Comments are no part of a field's value (RFC 2045 section 3).
    {"disposition with a comment",
     multipart({"Content-Disposition: attachment (see below)\n\nx",
                "Content-Disposition: (shown) INLINE (as text); filename=a.txt\n\ny"}),
     "1 text/plain - attachment 1 part-1.txt\n2 text/plain - inline 1 a.txt\n"},
    {"multipart without a boundary parameter is one part",
     "Content-Type: multipart/mixed\n\n--XY\nbody\n",
     "1 multipart/mixed - - 10 part-1.txt\n"},
};

// Each listing must name every leaf and leave DIR empty.
TEST(MimeextractList, ListsOneLinePerLeafAndWritesNothing)
{
    for (const auto &c : list_cases) {
        // extract puts -l between -d DIR and the input.
        Extraction run = extract(c.message, {"-l"});
        EXPECT_EQ(run.result.status, 0) << c.what << ": " << run.result.err;
        EXPECT_EQ(run.result.out, c.listing) << c.what;
        // -l wrote nothing into DIR.
        EXPECT_TRUE(run.files.empty()) << c.what;
    }
}

// Broken mail is read as mail readers read it: every part saved, one
// warning for each fault, and the status stays 0.
TEST(MimeextractDefects, EachFaultIsOneWarningAndThePartsAreSaved)
{
    // Two faults: the outer header runs into the preamble with no empty line, and the inner
    // multipart with boundary i is never closed before the outer separator.
    const std::string message = "Content-Type: multipart/mixed; boundary=o\n"
                                "no empty line before the preamble\n"
                                "--o\nContent-Type: multipart/alternative; boundary=i\n\n"
                                "--i\n\ninner\n--o\n\nouter\n--o--\n";
    Extraction run = extract(message, {});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    // One warning per fault, in order: the first for the message and the second for part 1.
    EXPECT_EQ(run.result.err,
              "mimeextract: message: missing-header-separator\n"
              "mimeextract: part 1: boundary-not-closed\n");
    // Both leaves, inner and outer, are still saved.
    EXPECT_EQ(run.files.size(), 2u);
}

// With -m the files inside an attached message go to a folder named after
// its .eml file, which is saved as always; without it only the .eml.
TEST(MimeextractMessages, FilesInsideAttachedMessagesWithOption)
{
    // Part 2 is an attached message holding a text part and a base64 attachment named data.bin.
    const std::string message =
        multipart({"Content-Type: text/plain\n\nouter text",
                   "Content-Type: message/rfc822\n\nSubject: inner\n"
                   "Content-Type: multipart/mixed; boundary=in\n\n--in\n\ninner text\n--in\n"
                   "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
                   "Content-Disposition: attachment; filename=data.bin\n\nAAEC\n--in--"});
    Extraction plain = extract(message, {});
    EXPECT_EQ(plain.result.status, 0) << plain.result.err;
    // Without -m there is no part-2 folder beside part-2.eml.
    EXPECT_EQ(plain.files.count("part-2"), 0u);
    // With -m, the same message goes into a fresh directory.
    Extraction run = extract(message, {"-m"});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(run.files.count("part-2.eml"), 1u);
    // The folder takes the .eml file's name without its extension.
    EXPECT_EQ(run.files["part-2"], "<dir>");
    // -m leaves the .eml file as it is without the option.
    EXPECT_EQ(run.files["part-2.eml"], plain.files["part-2.eml"]);
    // The folder holds the attached message's own leaves, named by the same rules.
    const auto inside = entries(run.dir + "/part-2");
    EXPECT_EQ(inside.size(), 2u);
    // at() on a missing key would throw, so the count guard makes the check fail with "" instead.
    EXPECT_EQ(inside.count("part-1.txt") ? inside.at("part-1.txt") : "", "inner text");
    EXPECT_EQ(inside.count("data.bin") ? inside.at("data.bin") : "", std::string("\0\1\2", 3));
}

// Listing must count files already in DIR, as saving does.
TEST(MimeextractList, ListingShowsTheNamesFilesWouldGet)
{
    std::string message = multipart({"Content-Disposition: attachment; filename=a.txt\n\none",
                                     "Content-Disposition: attachment; filename=a.txt\n\ntwo"});
    std::string dir = moxtest::make_temp_dir();
    // An existing a.txt shifts both parts to a-1.txt and a-2.txt.
    write_file(dir + "/a.txt", "there already");
    std::string input = moxtest::write_temp_file(message);
    // The listing must give the names a save into this DIR would give.
    auto listed = run_program("mimeextract", {"-l", "-d", dir, input});
    EXPECT_EQ(listed.out,
              "1 text/plain - attachment 3 a-1.txt\n"
              "2 text/plain - attachment 3 a-2.txt\n");
    // The save that follows writes exactly those names.
    run_program("mimeextract", {"-d", dir, input});
    auto files = entries(dir);
    // Each part's content is under the name the listing gave it.
    EXPECT_EQ(files["a-1.txt"], "one");
    EXPECT_EQ(files["a-2.txt"], "two");
}

// A CR LF message whose first part cannot be decoded and whose second keeps its inner CR LF.
TEST(MimeextractInput, PipeGivesTheSameFilesAsAFile)
{
    // The second part's content ends before the CR LF that precedes the closing separator.
    std::string message = "Content-Type: multipart/mixed; boundary=XY\r\n\r\n--XY\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\nQ\r\n--XY\r\n\r\n"
                          "text\r\nlines\r\n--XY--\r\n";
    std::string input = moxtest::write_temp_file(message);
    Extraction from_file = extract(message);
    std::string dir = moxtest::make_temp_dir();
    // cat makes standard input a pipe instead of the file itself. Single quotes keep the shell
    // from splitting paths, and 2>/dev/null drops the expected warning.
    std::string command = "cat '" + input + "' | '" + moxtest::program_path("mimeextract") +
                          "' -d '" + dir + "' 2>/dev/null";
    // system returns a wait status, which WEXITSTATUS turns into the exit code.
    int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0); // the undecodable part: a warning
    // A pipe must give the same files and bytes as a file.
    EXPECT_EQ(entries(dir), from_file.files);
    EXPECT_EQ(from_file.files["part-1.txt"], "Q");
    EXPECT_EQ(from_file.files["part-2.txt"], "text\r\nlines");
}

// A part whose writes fail must give status 1 and a named error, while the other parts are still
// saved.
TEST(MimeextractInput, FailedWriteIsReportedAndTheOtherPartsGoOn)
{
    // A file size limit of 1 KiB makes the large part's writes fail.
    std::string big(5000, 'x');
    // big.txt, 5000 bytes, comes before small.txt.
    std::string input = moxtest::write_temp_file(
        multipart({"Content-Disposition: attachment; filename=big.txt\n\n" + big,
                   "Content-Disposition: attachment; filename=small.txt\n\nsmall"}));
    std::string dir = moxtest::make_temp_dir();
    // Standard error goes beside DIR, not into it, so entries(dir) sees only the saved files.
    std::string err = dir + "/../stderr.txt";
    // bash's ulimit -f counts 1024-byte blocks, so 1 limits files to 1 KiB. Ignoring SIGXFSZ turns
    // the write past the limit into a failing write instead of a killed process. exec makes
    // mimeextract's exit status bash's.
    std::string command = "bash -c \"ulimit -f 1; trap '' XFSZ; exec '" +
                          moxtest::program_path("mimeextract") + "' -d '" + dir + "' '" + input +
                          "'\" 2>'" + err + "'";
    // Every path is single-quoted inside the double-quoted bash command.
    int status = std::system(command.c_str());
    // A failed write ends the run with status 1.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(moxtest::read_file(err).find("cannot write big.txt"), std::string::npos)
        << moxtest::read_file(err);
    // small.txt comes after big.txt and is still saved whole.
    EXPECT_EQ(entries(dir)["small.txt"], "small");
}

// With no operand, the message is read from standard input.
TEST(MimeextractInput, StandardInputIsReadWithoutFile)
{
    std::string dir = moxtest::make_temp_dir();
    // The one message is saved straight into DIR, as a single file operand would be.
    auto r = run_program("mimeextract", {"-d", dir}, "Subject: x\n\nfrom stdin\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(entries(dir), (std::map<std::string, std::string>{{"part-1.txt", "from stdin\n"}}));
}

// ------------------------------------------------------------------------
// Inputs: archives, maildirs, directories, lists, several operands
// ------------------------------------------------------------------------

// Every file and folder below dir: relative path -> content, "<dir>" for a
// folder.
std::map<std::string, std::string> tree(const std::string &dir)
{
    // Maps each path under dir to its content, or to "<dir>" for a folder.
    std::map<std::string, std::string> result;
    // recursive_directory_iterator also lists folders, which is why the expected maps need
    // with_folders.
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(entry.path(), dir).string();
        // Paths are relative to dir, so the maps compare the same in any temporary directory.
        result[rel] = entry.is_directory() ? "<dir>" : moxtest::read_file(entry.path().string());
    }
    return result;
}

// The files expected and the folders that hold them.
std::map<std::string, std::string> with_folders(const std::map<std::string, std::string> &files)
{
    // Adds every ancestor folder of each expected file as "<dir>": "a/b/c.txt" adds "a/b" and "a".
    auto result = files;
    // Only the file keys are walked, not the folders being added.
    for (const auto &file : files)
        for (fs::path p = fs::path(file.first).parent_path(); !p.empty(); p = p.parent_path())
            result[p.string()] = "<dir>";
    return result;
}

// An mbox envelope line of 50 bytes, its line feed included.
const std::string envelope = "From someone@example.org Mon Jan  1 00:00:00 2024\n";

// Three small messages, the second with an attachment; the empty line
// before an envelope line frames it and belongs to no message.
const std::string archive = envelope + "Subject: one\n\nfirst\n\n" + envelope +
                            "Subject: two\nContent-Type: multipart/mixed; boundary=XY\n\n--XY\n"
                            "Content-Disposition: attachment; filename=a.txt\n\nA\n--XY--\n\n" +
                            envelope + "Subject: three\n\nthird\n";

// The offset of the k-th envelope line (from 0) of an archive: the name of
// its message's folder.
std::string offset_of(const std::string &box, int k)
{
    // Counts lines that begin with "From ". k-- == 0 holds only at the k-th such line, counting
    // from 0, because k drops at each earlier one. For the archive, k = 1 stops at 71: the 50-byte
    // envelope plus the 21 bytes of the first message and its framing empty line.
    for (size_t i = 0; i < box.size(); ++i)
        if ((i == 0 || box[i - 1] == '\n') && box.compare(i, 5, "From ") == 0 && k-- == 0)
            return std::to_string(i);
    // "none" would give folder names no case expects, so a miscount shows as a mismatch.
    return "none";
}

// Computed once at start-up; the names below depend on them.
const std::string second = offset_of(archive, 1), third = offset_of(archive, 2);

// What the archive gives in a folder (with "/" at its end, or "").
std::map<std::string, std::string> archive_files(const std::string &folder)
{
    // Each message in the archive gets a folder named by its envelope's byte offset: 0, second and
    // third.
    return {{folder + "0/part-1.txt", "first\n"},
            {folder + second + "/a.txt", "A"},
            {folder + third + "/part-1.txt", "third\n"}};
}

std::string archive_listing(const std::string &name)
{
    // The listing heads each message with "message OFFSET NAME" and then lists its leaves.
    return "message 0 " + name + "\n1 text/plain - - 6 part-1.txt\nmessage " + second + " " + name +
           "\n1 text/plain - attachment 1 a.txt\nmessage " + third + " " + name +
           "\n1 text/plain - - 6 part-1.txt\n";
}

// Combines two maps of expected files.
std::map<std::string, std::string> joined(std::map<std::string, std::string> a,
                                          const std::map<std::string, std::string> &b)
{
    // insert keeps a's value where both maps hold a key.
    a.insert(b.begin(), b.end());
    return a;
}

// Its second message does not decode.
const std::string undecodable_box =
    envelope + "Subject: ok\n\nfine\n\n" + envelope + "Content-Transfer-Encoding: base64\n\nQ\n";
// The offset the warning below names.
const std::string undecodable_at = offset_of(undecodable_box, 1);

// Two small messages with parts of 4 and 3 bytes, "aaa\n" and "bb\n".
const std::string note_a = "Subject: a\n\naaa\n", note_b = "Subject: b\n\nbb\n";

// A case gives its input files, arguments, expected status, files, standard error and listing.
// Members with defaults may be left off the end of a case.
struct InputCase {
    const char *what;
    std::map<std::string, std::string> inputs; // made below IN: path -> bytes
    std::vector<std::string> args;             // after -d DIR or -l
    int status;
    std::map<std::string, std::string> files; // DIR afterwards (folders implied)
    // Standard error of the save, compared exactly after "IN/" is placed.
    std::string err = "";
    std::string listing = ""; // standard output of -l
    std::string stdin_bytes = "";
    std::vector<std::string> unreadable = {}; // below IN, made unreadable
    bool read_only_dir = false;               // DIR cannot be written
};
// "IN/" anywhere in a case stands for the folder of its inputs.

const InputCase input_cases[] = {
    {"an mbox of three messages: a folder per message, named by its offset",
     {{"box.mbox", archive}},
     {"IN/box.mbox"},
     0,
     archive_files(""),
     "",
     archive_listing("IN/box.mbox")},
    {"an mbox on standard input (a file)",
     {},
     {},
     0,
     archive_files(""),
     "",
     archive_listing("-"),
     archive},
    // Read whole, as before mbox archives were read: the envelope line is no
    // header and the last empty line stays in the body.
    {"an mbox of one message is a single message",
     {{"one.mbox", envelope + "Subject: x\n\nbody\n\n"}},
     {"IN/one.mbox"},
     0,
     {{"part-1.txt", "body\n\n"}},
     "",
     "1 text/plain - - 6 part-1.txt\n"},
    {"a maildir: cur and new, not tmp or the server's files",
     {{"md/cur/1.host:2,S", note_a},
      {"md/new/2.host", note_b},
      {"md/tmp/3.host", "Subject: c\n\nunfinished\n"},
      {"md/dovecot.index", "not mail"}},
     {"IN/md"},
     0,
     {{"1.host:2,S/part-1.txt", "aaa\n"}, {"2.host/part-1.txt", "bb\n"}},
     "",
     "message 0 IN/md/cur/1.host:2,S\n1 text/plain - - 4 part-1.txt\n"
     "message 0 IN/md/new/2.host\n1 text/plain - - 3 part-1.txt\n"},
    {"two file operands: a folder each",
     {{"a.eml", note_a}, {"b.eml", note_b}},
     {"IN/a.eml", "IN/b.eml"},
     0,
     {{"a.eml/part-1.txt", "aaa\n"}, {"b.eml/part-1.txt", "bb\n"}},
     "",
     "message 0 IN/a.eml\n1 text/plain - - 4 part-1.txt\n"
     "message 0 IN/b.eml\n1 text/plain - - 3 part-1.txt\n"},
    {"operands of one name, standard input and an mbox among them",
     {{"x/m.eml", note_a}, {"y/m.eml", note_b}, {"box.mbox", archive}},
     {"IN/x/m.eml", "IN/y/m.eml", "-", "IN/box.mbox"},
     0,
     joined({{"m.eml/part-1.txt", "aaa\n"},
             {"m.eml-2/part-1.txt", "bb\n"},
             {"stdin/part-1.txt", "from stdin\n"}},
            archive_files("box.mbox/")),
     "",
     "message 0 IN/x/m.eml\n1 text/plain - - 4 part-1.txt\n"
     "message 0 IN/y/m.eml\n1 text/plain - - 3 part-1.txt\n"
     "message 0 -\n1 text/plain - - 11 part-1.txt\n" +
         archive_listing("IN/box.mbox"),
     "Subject: s\n\nfrom stdin\n"},
    {"a directory, walked in byte order of names",
     {{"tree/b.eml", note_b}, {"tree/sub/a.eml", note_a}, {"tree/A.eml", note_a}},
     {"IN/tree"},
     0,
     {{"A.eml/part-1.txt", "aaa\n"}, {"a.eml/part-1.txt", "aaa\n"}, {"b.eml/part-1.txt", "bb\n"}},
     "",
     "message 0 IN/tree/A.eml\n1 text/plain - - 4 part-1.txt\n"
     "message 0 IN/tree/b.eml\n1 text/plain - - 3 part-1.txt\n"
     "message 0 IN/tree/sub/a.eml\n1 text/plain - - 4 part-1.txt\n"},
    {"--files-from: operands first, then the list in its order",
     {{"a.eml", note_a}, {"b.eml", note_b}, {"list", "IN/b.eml\n\nIN/a.eml\n"}},
     {"--files-from", "IN/list", "IN/a.eml"},
     0,
     {{"a.eml/part-1.txt", "aaa\n"}, {"b.eml/part-1.txt", "bb\n"}, {"a.eml-2/part-1.txt", "aaa\n"}},
     "",
     "message 0 IN/a.eml\n1 text/plain - - 4 part-1.txt\n"
     "message 0 IN/b.eml\n1 text/plain - - 3 part-1.txt\n"
     "message 0 IN/a.eml\n1 text/plain - - 4 part-1.txt\n"},
    {"--files-from of one name still gives a folder; -0 lets a name hold a line feed",
     {{"odd\nname.eml", note_a}, {"list0", std::string("IN/odd\nname.eml\0", 17)}},
     {"-0", "--files-from", "IN/list0"},
     0,
     {{"odd_name.eml/part-1.txt", "aaa\n"}},
     "",
     "message 0 IN/odd?name.eml\n1 text/plain - - 4 part-1.txt\n"},
    {"/dev/null has no part", {}, {"/dev/null"}, 0, {}},
    {"an empty file has no part", {{"empty.eml", ""}}, {"IN/empty.eml"}, 0, {}},
    {"an empty file among others gets no folder",
     {{"empty.eml", ""}, {"a.eml", note_a}},
     {"IN/empty.eml", "/dev/null", "IN/a.eml"},
     0,
     {{"a.eml/part-1.txt", "aaa\n"}},
     "",
     "message 0 IN/a.eml\n1 text/plain - - 4 part-1.txt\n"},
    {"only an empty line: no header, no body, no part",
     {{"blank.eml", "\r\n"}},
     {"IN/blank.eml"},
     0,
     {}},
    {"a header and an empty body: a part of 0 bytes",
     {{"h.eml", "Subject: x\n\n"}},
     {"IN/h.eml"},
     0,
     {{"part-1.txt", ""}},
     "",
     "1 text/plain - - 0 part-1.txt\n"},
    {"an empty message in an archive gets no folder",
     {{"box.mbox", envelope + envelope + "Subject: x\n\nb\n"}},
     {"IN/box.mbox"},
     0,
     {{std::to_string(envelope.size()) + "/part-1.txt", "b\n"}},
     "",
     "message " + std::to_string(envelope.size()) +
         " IN/box.mbox\n1 text/plain - - 2 part-1.txt\n"},
    {"a missing file",
     {},
     {"IN/absent.eml"},
     1,
     {},
     "mimeextract: IN/absent.eml: No such file or directory\n"},
    {"a missing file does not stop the others",
     {{"a.eml", note_a}},
     {"IN/absent.eml", "IN/a.eml"},
     1,
     {{"a.eml/part-1.txt", "aaa\n"}},
     "mimeextract: IN/absent.eml: No such file or directory\n",
     "message 0 IN/a.eml\n1 text/plain - - 4 part-1.txt\n"},
    // Its first page is not mapped: reading it fails with EIO.
    {"an input that cannot be read is named with the reason",
     {{"a.eml", note_a}},
     {"/proc/self/mem", "IN/a.eml"},
     1,
     {{"a.eml/part-1.txt", "aaa\n"}},
     "mimeextract: /proc/self/mem: Input/output error\n",
     "message 0 IN/a.eml\n1 text/plain - - 4 part-1.txt\n"},
    {"a warning names the message of an archive",
     {{"box.mbox", undecodable_box}},
     {"IN/box.mbox"},
     0,
     {{"0/part-1.txt", "fine\n"}, {undecodable_at + "/part-1.txt", "Q\n"}},
     "mimeextract: IN/box.mbox at " + undecodable_at +
         ": part 1 (part-1.txt): does not decode; saved undecoded\n",
     "message 0 IN/box.mbox\n1 text/plain - - 5 part-1.txt\n"
     "message " +
         undecodable_at + " IN/box.mbox\n1 text/plain base64 - 2 part-1.txt\n"},
};

// Replaces every "IN/" of text by the folder of the inputs.
std::string placed(const std::string &text, const std::string &in)
{
    // Copies text byte by byte, writing the input folder and a slash for each "IN/". Near the end
    // of text, compare looks at fewer than three characters and simply does not match.
    std::string result;
    for (size_t i = 0; i < text.size();) {
        // Only the exact three characters match, so "IN" without a slash stays.
        if (text.compare(i, 3, "IN/") == 0) {
            result += in + "/";
            i += 3;
        } else {
            result += text[i++];
        }
    }
    return result;
}

// Saves with -d DIR, then lists with -l, and compares both with the case.
void check(const InputCase &c)
{
    // Every failure below carries the case's description.
    SCOPED_TRACE(c.what);
    // Each case gets its own input folder.
    std::string in = moxtest::make_temp_dir();
    // Inputs may lie in subfolders, which are made first.
    for (const auto &[path, bytes] : c.inputs) {
        // The parent folders are made before the file is written into them.
        fs::create_directories(fs::path(in + "/" + path).parent_path());
        // File contents go through placed too, so a list for --files-from names real paths.
        write_file(in + "/" + path, placed(bytes, in));
    }
    // perms::none removes every permission, so opening or walking the path fails with "Permission
    // denied".
    for (const auto &path : c.unreadable)
        fs::permissions(in + "/" + path, fs::perms::none);
    std::vector<std::string> args;
    // Arguments get the real input folder as well.
    for (const auto &a : c.args)
        args.push_back(placed(a, in));

    // A fresh DIR for the save.
    std::string dir = moxtest::make_temp_dir();
    // Owner read and execute only: DIR can be read, but nothing can be made in it.
    if (c.read_only_dir)
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    std::vector<std::string> saving = {"-d", dir};
    saving.insert(saving.end(), args.begin(), args.end());
    // stdin_bytes is empty for most cases and holds the message for a "-" operand or for no
    // operand.
    auto saved = run_program("mimeextract", saving, c.stdin_bytes);
    EXPECT_EQ(saved.status, c.status) << saved.err;
    // Standard error must match exactly, once "IN/" is placed.
    EXPECT_EQ(saved.err, placed(c.err, in));
    // tree lists folders too, so the expected files gain their folders.
    EXPECT_EQ(tree(dir), with_folders(c.files));

    // The listing step is skipped for a read-only DIR: a listing makes nothing, so it would not
    // meet the error the case expects.
    if (!c.read_only_dir) {
        // Nothing is created, and the names are those of a fresh folder.
        std::string empty = moxtest::make_temp_dir();
        // A fresh empty folder, so the listed names are those a save into a fresh DIR gives.
        std::vector<std::string> listing = {"-l", "-d", empty};
        listing.insert(listing.end(), args.begin(), args.end());
        auto listed = run_program("mimeextract", listing, c.stdin_bytes);
        EXPECT_EQ(listed.status, c.status) << listed.err;
        EXPECT_EQ(listed.out, placed(c.listing, in));
        // The listing created nothing, not even message folders.
        EXPECT_TRUE(tree(empty).empty());
    }
    // Restores the permissions so the temporary folders can be removed later. It still runs after
    // a failed EXPECT, which does not return.
    for (const auto &path : c.unreadable)
        fs::permissions(in + "/" + path, fs::perms::owner_all);
}

// Every ordinary input case, saved and then listed.
TEST(MimeextractInputs, EachMessageGoesWhereTheManualSays)
{
    for (const auto &c : input_cases)
        check(c);
}

// Permissions keep no file or folder from root.
const InputCase permission_cases[] = {
    {"an unreadable file and folder in a directory: the rest is saved",
     {{"tree/a.eml", note_a}, {"tree/b.eml", note_b}, {"tree/sub/c.eml", note_b}},
     {"IN/tree"},
     1,
     {{"a.eml/part-1.txt", "aaa\n"}},
     "mimeextract: IN/tree/b.eml: Permission denied\n"
     "mimeextract: IN/tree/sub: Permission denied\n",
     "message 0 IN/tree/a.eml\n1 text/plain - - 4 part-1.txt\n",
     "",
     {"tree/b.eml", "tree/sub"}},
    {"a folder that cannot be made",
     {{"a.eml", note_a}, {"b.eml", note_b}},
     {"IN/a.eml", "IN/b.eml"},
     1,
     {},
     "mimeextract: IN/a.eml: cannot create the folder a.eml: Permission denied\n"
     "mimeextract: IN/b.eml: cannot create the folder b.eml: Permission denied\n",
     "",
     "",
     {},
     true},
};

TEST(MimeextractInputs, WhatCannotBeReadOrMadeIsReportedAndTheRestSaved)
{
    // geteuid is the effective user, and root passes permission checks, so both cases would
    // succeed.
    if (geteuid() == 0)
        GTEST_SKIP() << "run as root: permissions do not keep root from reading a file or "
                        "making a folder";
    // Run through the same save and listing as the other inputs.
    for (const auto &c : permission_cases)
        check(c);
}

// A pipe cannot be read twice or seeked, yet an archive through one must give the same folders as
// a file.
TEST(MimeextractInputs, ArchiveThroughAPipeGivesTheFoldersOfAFile)
{
    std::string dir = moxtest::make_temp_dir();
    // run_through_pipe hands the archive to the program through a pipe.
    auto piped = moxtest::run_through_pipe("mimeextract", {"-d", dir}, archive);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(tree(dir), with_folders(archive_files("")));
    // Standard input is named "-" in the listing headings.
    auto listed = moxtest::run_through_pipe("mimeextract", {"-l"}, archive);
    EXPECT_EQ(listed.out, archive_listing("-"));
    // One message behind an envelope line: read whole, as from a file.
    auto one =
        moxtest::run_through_pipe("mimeextract", {"-l"}, envelope + "Subject: x\n\nbody\n\n");
    // One message behind an envelope line is listed with no "message" heading.
    EXPECT_EQ(one.out, "1 text/plain - - 6 part-1.txt\n");
}

// Standard input opened on a directory must be named by "-" with the reason.
TEST(MimeextractInputs, StandardInputThatIsADirectoryIsNamed)
{
    std::string dir = moxtest::make_temp_dir();
    std::string err = moxtest::make_temp_dir() + "/stderr";
    // The shell opens DIR as standard input: opening a directory read-only succeeds, and the first
    // read fails with EISDIR.
    std::string command = "'" + moxtest::program_path("mimeextract") + "' -d '" + dir + "' <'" +
                          dir + "' 2>'" + err + "'";
    int status = std::system(command.c_str());
    // A failed input gives status 1.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // "-" stands for standard input in the diagnostic.
    EXPECT_EQ(moxtest::read_file(err), "mimeextract: -: Is a directory\n");
    // Nothing was written into DIR.
    EXPECT_TRUE(tree(dir).empty());
}

// ------------------------------------------------------------------------
// Agreement with Python's email package on the shared corpus
// ------------------------------------------------------------------------

// Messages where both see the same leaf parts but read them differently,
// and why.  Every other agreeing message must give identical bytes.
const std::map<std::string, std::string> known_differences = {
    // Fields with blanks before the colon (RFC 5322's obsolete syntax) stay
    // fields, as GMime reads them; Python ends the header block there.
    {"mime4j/testmsgs/obsolete.msg", "obsolete header syntax"},
    // A separator followed at once by the closing line is one empty part
    // (RFC 2046); Python reads the epilogue as its text.
    {"mime4j/testmsgs/multipartemptypart.msg", "empty part"},
    // Python does not decode when white space follows the
    // Content-Transfer-Encoding value; mimeextract does.
    {"mail-parser/thirdparty/003.eml", "encoding with trailing space"},
    {"mime4j/mimetools-testmsgs/twopart.msg", "encoding with trailing space"},
    // Two Content-Type headers: the library takes the last, Python the first.
    {"mime4j/mimetools-testmsgs/multi-bad.msg", "duplicate Content-Type"},
};

// type comes from the listing's second field and name from the rest of the row.
struct Leaf {
    std::string type;
    std::string name; // mimeextract's file name
};

// mimeextract -l rows: "N type encoding disposition size name".
std::vector<Leaf> parse_listing(const std::string &text)
{
    // One Leaf per row, in listing order.
    std::vector<Leaf> leaves;
    std::istringstream rows(text);
    std::string row;
    while (std::getline(rows, row)) {
        std::istringstream fields(row);
        std::string index, encoding, disposition, size;
        Leaf leaf;
        // The first five fields hold no space, so >> reads each in turn and leaves the name.
        fields >> index >> leaf.type >> encoding >> disposition >> size;
        // get() drops the single space before the name, so getline keeps only the name, inner
        // spaces included.
        fields.get();
        // An empty name would mean the row had only five fields.
        std::getline(fields, leaf.name);
        leaves.push_back(leaf);
    }
    return leaves;
}

// Runs the Python side once over every message: message number (from 1)
// -> content types of its leaves; payloads land in dir/K/N.
std::map<int, std::vector<std::string>> run_python(const std::vector<std::string> &messages,
                                                   const std::string &dir, int &status)
{
    // The script gets the payload folder and then every message path, each in single quotes.
    // MOX_SOURCE_DIR locates the script in the source tree.
    std::string command =
        "python3 '" + std::string(MOX_SOURCE_DIR) + "/tests/mimeextract_payloads.py' '" + dir + "'";
    // All messages go into one command, so Python starts once.
    for (const auto &m : messages)
        command += " '" + m + "'";
    // Keyed by message number, counted from 1.
    std::map<int, std::vector<std::string>> types;
    // popen runs the command through the shell and reads its standard output; standard error
    // passes through.
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return types;
    }
    std::string out;
    char block[4096];
    size_t n;
    // Reads all the output before pclose, so the script cannot block on a full pipe.
    while ((n = fread(block, 1, sizeof block, pipe)) > 0)
        out.append(block, n);
    // pclose gives the wait status; 0 means the script exited with 0.
    status = pclose(pipe);
    std::istringstream rows(out);
    int number, index;
    std::string type;
    // Each row is "number index type". The types are appended per message in row order, and index
    // is read only to skip it.
    while (rows >> number >> index >> type)
        types[number].push_back(type);
    return types;
}

// Where both sides see the same leaf types, mimeextract's files must equal Python's payloads,
// except for the listed known differences.
TEST(MimeextractCorpus, FilesEqualPythonPayloadsWhereTheLeafPartsAgree)
{
    auto messages = moxtest::corpus_messages();
    // Without a corpus the test is skipped rather than failed.
    if (messages.empty())
        GTEST_SKIP() << "no corpus at ../shared/corpus";
    // python3 and its email package are checked quietly, once.
    if (std::system("python3 -c 'import email' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with the email package is not available";
    // The trailing slash makes substr below give paths relative to the corpus, the keys of
    // known_differences.
    std::string root = moxtest::corpus_dir() + "/";
    std::string python_dir = moxtest::make_temp_dir();
    int status = 0;
    auto python = run_python(messages, python_dir, status);
    // A failed popen or script leaves no payloads to compare.
    ASSERT_EQ(status, 0);
    int compared = 0, identical = 0, disagreeing = 0;
    // k counts from 0 while the script numbers messages from 1.
    for (size_t k = 0; k < messages.size(); ++k) {
        const std::string &path = messages[k];
        // The path without the corpus folder and its slash.
        std::string rel = path.substr(root.size());
        // operator[] gives an empty list for a message the script wrote no rows for, which
        // disagrees unless mimeextract lists no leaf either.
        const auto &theirs = python[static_cast<int>(k + 1)];
        std::string dir = moxtest::make_temp_dir();
        auto ours = parse_listing(run_program("mimeextract", {"-l", "-d", dir, path}).out);
        // Agreement needs the same number of leaves and the same type for each, in order.
        bool agree = ours.size() == theirs.size();
        for (size_t i = 0; agree && i < ours.size(); ++i)
            agree = ours[i].type == theirs[i];
        // Messages whose leaves disagree are counted and skipped; their files are never compared.
        if (!agree) {
            ++disagreeing;
            fs::remove_all(dir);
            continue;
        }
        // Only agreeing messages are saved and compared.
        ++compared;
        // Its standard error is shown if the files differ.
        auto written = run_program("mimeextract", {"-d", dir, path});
        auto files = entries(dir);
        // One file per leaf: no two leaves share a name.
        EXPECT_EQ(files.size(), ours.size()) << rel;
        bool same = true;
        for (size_t i = 0; i < ours.size(); ++i) {
            std::string payload =
                python_dir + "/" + std::to_string(k + 1) + "/" + std::to_string(i + 1);
            // Leaf i from mimeextract and payload i + 1 from the script must hold the same bytes.
            // files[] gives "" for a name that was not written.
            if (files[ours[i].name] != moxtest::read_file(payload))
                same = false;
        }
        // Counted for the summary whether or not the message is a known difference.
        if (same)
            ++identical;
        // A message in known_differences is compared and counted, but it may differ without
        // failing.
        if (known_differences.count(rel) == 0) {
            EXPECT_TRUE(same) << rel << ": files differ from Python's payloads\n" << written.err;
        }
        // Each message's files are removed before the next.
        fs::remove_all(dir);
    }
    // Removes the whole payload tree at the end.
    fs::remove_all(python_dir);
    // The counts only go to the test log and assert nothing.
    std::printf("corpus: %zu messages, %d with the same leaf parts (%d identical), %d with "
                "different leaf parts\n",
                messages.size(),
                compared,
                identical,
                disagreeing);
    // At least one message must be compared, so a corpus where no message agrees cannot pass
    // unnoticed.
    EXPECT_GT(compared, 0);
}

} // namespace
