// Hostile input against the programs: huge lines, huge folded headers, a
// million headers, nesting far past the boundary stack, a million empty
// parts, extreme boundaries, NUL and 8-bit bytes, CR-only line ends, a
// directory as input, standard output on /dev/full and a pipe that delivers
// one byte per write.  Every run must give the expected status, no sanitizer
// report, and output whose structure is right (counts, first and last
// lines, or the whole text where it is small).  Inputs are generated into
// temporary files at run time and removed afterwards.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programs.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using moxtest::RunResult;

// Block size for writing and reading test files, and the unit for input sizes.
constexpr size_t kMiB = 1024 * 1024;

// A private directory, removed with everything in it at the end of the test.
class TempDir {
  public:
    // Each TempDir gets a fresh directory of its own from make_temp_dir.
    TempDir() : path_(moxtest::make_temp_dir()) {}
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload does not throw, so a failed removal cannot throw out of the
        // destructor.
        fs::remove_all(path_, ec);
    }
    // Not copyable, so only one object ever removes the directory.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Writes a file piece by piece, so that no input has to exist as a whole in
// the test's memory.
class Writer {
  public:
    // Binary mode writes bytes such as CR and NUL exactly as given.
    explicit Writer(const std::string &path) : out_(path, std::ios::binary) {}
    Writer &operator<<(const std::string &bytes)
    {
        out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return *this;
    }
    // Writes unit count times while keeping at most about 1 MiB in memory: with a 4096-byte unit
    // each chunk holds 256 copies, and with the 5-byte "line\r" it holds 209,715. An empty unit
    // gets one copy per chunk and writes nothing.
    Writer &repeat(const std::string &unit, size_t count)
    {
        std::string chunk;
        size_t per_chunk = unit.empty() ? 1 : std::max<size_t>(1, kMiB / unit.size());
        while (count > 0) {
            size_t n = std::min(count, per_chunk);
            chunk.clear();
            for (size_t i = 0; i < n; ++i)
                chunk += unit;
            *this << chunk;
            // The last chunk may hold fewer copies than per_chunk.
            count -= n;
        }
        return *this;
    }

  private:
    std::ofstream out_;
};

std::string write_file(const TempDir &dir, const std::string &name, const std::string &bytes)
{
    std::string path = dir.file(name);
    // The temporary Writer is destroyed at the end of this statement, which closes and flushes the
    // file before the path is returned.
    Writer(path) << bytes;
    return path;
}

// Structural facts of an output file, read in pieces.
struct Facts {
    uint64_t size = 0;
    uint64_t lines = 0;      // LF count
    std::string first;       // first line, at most 200 bytes
    // Bytes after the final LF are never counted as the last line.
    std::string last;        // last LF-ended line, at most 200 bytes from its end
    std::string before_last; // the line before it, likewise
};

// Reads in 1 MiB blocks and keeps only line tails, so memory stays bounded even for outputs of
// hundreds of megabytes.
Facts facts_of(const std::string &path)
{
    Facts f;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(kMiB);
    std::string current, previous, older; // tails of the last lines
    bool first_done = false;
    // Adds a piece of the current line. Until the first LF, f.first fills up to 200 bytes: with
    // 150 already held and a 1000-byte piece, only 50 bytes are added.
    auto add = [&](const char *bytes, size_t n) {
        if (!first_done)
            f.first.append(bytes, std::min(n, 200 - std::min<size_t>(200, f.first.size())));
        // current never keeps more than 400 bytes, so earlier bytes of a long piece cannot matter.
        if (n > 400) {
            bytes += n - 400;
            n = 400;
        }
        current.append(bytes, n);
        // 400 bytes are kept, more than the 200 reported by tail.
        if (current.size() > 400)
            current.erase(0, current.size() - 400);
    };
    // The final short read sets the stream's failure state but still reports its bytes through
    // gcount, so they are counted before the loop ends.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const char *p = buffer.data();
        const char *end = p + in.gcount();
        f.size += static_cast<uint64_t>(end - p);
        while (p < end) {
            const char *lf =
                static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            // Without an LF the line continues into the next block.
            if (!lf) {
                add(p, static_cast<size_t>(end - p));
                break;
            }
            add(p, static_cast<size_t>(lf - p));
            ++f.lines;
            first_done = true;
            // Rotation at each LF: previous becomes the line just ended and older the one before
            // it.
            older = std::move(previous);
            previous = std::move(current);
            current.clear();
            p = lf + 1;
        }
    }
    auto tail = [](const std::string &s) { return s.size() > 200 ? s.substr(s.size() - 200) : s; };
    f.last = tail(previous);
    f.before_last = tail(older);
    return f;
}

// Splits text on LF. A trailing LF adds no empty line and a final piece without LF is kept:
// "a\n\nb" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        lines.push_back(text.substr(start, lf - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

size_t count_prefixed(const std::vector<std::string> &lines, const std::string &prefix)
{
    size_t n = 0;
    // compare returns 0 only when the line starts with the whole prefix; a line shorter than the
    // prefix never counts.
    for (const std::string &line : lines)
        n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// The demonstration programs and tools write nothing on standard error; a
// sanitizer does.
void expect_quiet(const RunResult &r, const std::string &what)
{
    EXPECT_EQ(r.err, "") << what;
}

// One program run over a file: the arguments (where "{}" stands for the
// input path), the status, and a check of the output kept in a file.
struct Run {
    const char *program;
    std::vector<std::string> args;
    // The exit status the program must return.
    int status;
    // May be null, in which case only the status and the quiet standard error are checked.
    std::function<void(const std::string &out_path, const std::string &in_path)> check;
};

// Runs each program with empty standard input and its output in a file, since some outputs are far
// too large to hold as strings.
void run_table(const TempDir &dir, const std::string &input, const std::vector<Run> &runs)
{
    for (const Run &run : runs) {
        std::vector<std::string> args;
        std::string shown = run.program;
        for (const std::string &a : run.args) {
            args.push_back(a == "{}" ? input : a);
            // The trace shows only the input's file name, so failure messages stay short.
            shown += " " + (a == "{}" ? fs::path(input).filename().string() : a);
        }
        SCOPED_TRACE(shown);
        const std::string out = dir.file("out");
        RunResult r = moxtest::run_program(run.program, args, "", out);
        EXPECT_EQ(r.status, run.status);
        expect_quiet(r, shown);
        if (run.check)
            run.check(out, input);
        // Removed after each check so that the next run starts with no output file.
        fs::remove(out);
    }
}

// ---------------------------------------------------------------------------

// A body line of 100 MiB: the line buffers grow to it in time linear in its
// length, and it comes out whole.
TEST(Adversarial, HundredMegabyteLine)
{
    TempDir dir;
    // A multiple of 4096, so the repeated blocks make exactly n bytes.
    const size_t n = 100 * kMiB;
    const std::string input = dir.file("line.eml");
    {
        Writer out(input);
        out << "Subject: x\n\n";
        out.repeat(std::string(4096, 'a'), n / 4096);
        // The LF ends the long line, and a short line follows it.
        out << "\ntail\n";
    }
    const std::string a200(200, 'a');
    run_table(dir,
              input,
              {
                  {"bodydump",
                   {"{}"},
                   0,
                   [&](const std::string &out, const std::string &) {
                       Facts f = facts_of(out);
                       EXPECT_EQ(f.lines, 2u);
                       // "BODY: " is 6 bytes, then the n a's and an LF, then "BODY: tail" with its
                       // LF, which is 11 bytes.
                       EXPECT_EQ(f.size, 6 + n + 1 + 11);
                       // f.first holds at most 200 bytes: the 6-byte prefix and 194 a's.
                       EXPECT_EQ(f.first, "BODY: " + std::string(194, 'a'));
                       EXPECT_EQ(f.before_last, a200);
                       EXPECT_EQ(f.last, "BODY: tail");
                   }},
                  {"mimetrace",
                   {"{}"},
                   0,
                   [&](const std::string &out, const std::string &) {
                       Facts f = facts_of(out);
                       EXPECT_EQ(f.lines, 5u);
                       // "HEADER:[Subject: x]" with its LF is 20 bytes, then 1 for the empty line,
                       // 6 for "LINE:[", n, 2 for "]" and LF, 12 for "LINE:[tail]" with its LF,
                       // and 1 for the final empty line.
                       EXPECT_EQ(f.size, 20 + 1 + 6 + n + 2 + 12 + 1);
                       EXPECT_EQ(f.first, "HEADER:[Subject: x]");
                       EXPECT_EQ(f.before_last, "LINE:[tail]");
                       EXPECT_EQ(f.last, "");
                   }},
                  {"rebuild",
                   {"1", "{}"},
                   0,
                   [&](const std::string &out, const std::string &in) {
                       Facts f = facts_of(out);
                       std::string title =
                           in + ": (" + std::to_string(12 + n + 6) + " byte(s) in memory)";
                       EXPECT_EQ(f.first, title.substr(0, 200));
                       EXPECT_EQ(f.lines, 5u);
                       // The title and its LF, 11 for "Subject: x\n", 1 for the empty line, the
                       // long line and its LF, then "tail\n".
                       EXPECT_EQ(f.size, title.size() + 1 + 11 + 1 + n + 1 + 5);
                       EXPECT_EQ(f.before_last, a200);
                       EXPECT_EQ(f.last, "tail");
                   }},
              });
}

// One header folded over 50 MiB of continuation lines: unfolded once,
// folded anew by refold without losing a byte, cut into parameters by
// paramdump.
TEST(Adversarial, FiftyMegabyteFoldedHeader)
{
    TempDir dir;
    const std::string input = dir.file("folded.eml");
    std::string logical = "X-Long: start";
    {
        // Continuation lines with fold points of every kind; each loses
        // exactly its first blank when unfolded.
        const std::string units[] = {"  lorem, ipsum dolor",
                                     "\t; sit amet,consectetur",
                                     "  adipiscing\telit;",
                                     " sed-do-eiusmod-tempor-incididunt-ut-labore"};
        std::string chunk, unfolded_chunk;
        for (int i = 0; i < 1000; ++i) {
            const std::string &u = units[i % 4];
            // Each unit starts with a blank, so after CR LF it is a continuation line; unfolding
            // removes the CR LF and that first blank.
            chunk += "\r\n" + u;
            unfolded_chunk += u.substr(1);
        }
        // Integer division, so the input stays at or below about 50 MiB of continuation lines.
        const size_t repeats = 50 * kMiB / chunk.size();
        Writer out(input);
        out << logical;
        out.repeat(chunk, repeats);
        // The last continuation unfolds to "; last=end", and the empty line after it ends the
        // headers.
        out << "\r\n ; last=end\r\n\r\nbody\r\n";
        logical.reserve(logical.size() + repeats * unfolded_chunk.size() + 12);
        for (size_t i = 0; i < repeats; ++i)
            logical += unfolded_chunk;
        logical += "; last=end";
    }
    // Guards that the unfolded header really is large, so the test cannot pass on a small input.
    ASSERT_GT(logical.size(), 35 * kMiB);
    run_table(dir,
              input,
              {
                  {"refold",
                   {"{}"},
                   0,
                   [&](const std::string &out, const std::string &) {
                       const std::string text = moxtest::read_file(out);
                       ASSERT_GE(text.size(), 2u);
                       // Output must end with CR LF.
                       ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
                       std::string joined;
                       joined.reserve(logical.size());
                       size_t start = 0, lines = 0, short_lines = 0, long_lines = 0;
                       for (;;) {
                           // Each "\r\n\t" is a fold point refold inserted; start = brk + 3 skips
                           // exactly those three bytes.
                           size_t brk = text.find("\r\n\t", start);
                           size_t end = brk == std::string::npos ? text.size() - 2 : brk;
                           size_t length = end - start;
                           ++lines;
                           long_lines += length > 998;
                           // Every piece before the last must be at least 78 bytes long, so no
                           // fold is made early.
                           short_lines += brk != std::string::npos && length < 78;
                           joined.append(text, start, length);
                           if (brk == std::string::npos)
                               break;
                           start = brk + 3;
                       }
                       // Pieces of at most 998 bytes must number more than the header's length
                       // divided by 998.
                       EXPECT_GT(lines, logical.size() / 998);
                       EXPECT_EQ(long_lines, 0u);
                       EXPECT_EQ(short_lines, 0u);
                       // Joining the pieces without the fold points must give back the unfolded
                       // header exactly.
                       EXPECT_TRUE(joined == logical) << "refold lost or added bytes";
                   }},
                  {"paramdump",
                   {"{}"},
                   0,
                   [&](const std::string &out, const std::string &) {
                       Facts f = facts_of(out);
                       EXPECT_EQ(f.lines, 1u);
                       // The header shows up as "X-Long: (" followed by the whole unfolded line,
                       // starting with its own name.
                       EXPECT_EQ(f.first, ("X-Long: (" + logical).substr(0, 200));
                       // Output must exceed 1.6 times the header's length.
                       EXPECT_GT(f.size, 2 * logical.size() - 2 * logical.size() / 5);
                       // Parameters come out as "name = value".
                       EXPECT_EQ(f.last.substr(f.last.size() - 12), "; last = end");
                   }},
              });
}

TEST(Adversarial, MillionHeaders)
{
    TempDir dir;
    const std::string input = dir.file("headers.eml");
    const int n = 1000000;
    {
        Writer out(input);
        std::string chunk;
        for (int i = 0; i < n; ++i) {
            // Every tenth header, i = 0, 10, 20 and so on, is a To header; the others are unique
            // names that no address parser reads.
            chunk += i % 10 == 0 ? "To: user" + std::to_string(i) + "@example.org\n"
                                 : "H" + std::to_string(i) + ": value " + std::to_string(i) + "\n";
            // Flushed to the file once past 1 MiB, so the whole header block is never held in
            // memory.
            if (chunk.size() > kMiB) {
                out << chunk;
                chunk.clear();
            }
        }
        out << chunk << "\nbody\n";
    }
    run_table(dir,
              input,
              {
                  {"mimetrace",
                   {"{}"},
                   0,
                   [&](const std::string &out, const std::string &) {
                       Facts f = facts_of(out);
                       // n header lines, the empty line after the headers, "LINE:[body]" and a
                       // final empty line.
                       EXPECT_EQ(f.lines, uint64_t(n) + 3);
                       EXPECT_EQ(f.first, "HEADER:[To: user0@example.org]");
                       EXPECT_EQ(f.before_last, "LINE:[body]");
                       EXPECT_EQ(f.last, "");
                   }},
                  {"addrdump",
                   {"{}"},
                   0,
                   [&](const std::string &out, const std::string &) {
                       Facts f = facts_of(out);
                       // 100,000 To headers, each printing a "To: " line and one address line.
                       EXPECT_EQ(f.lines, uint64_t(n) / 10 * 2);
                       EXPECT_EQ(f.first, "To: ");
                       // The last To header is i = 999,990.
                       EXPECT_EQ(f.last, "  { [user999990] @ [example.org] }");
                   }},
              });
}

// Each part opens the next multipart level, 10,000 deep.  The stack stops
// at 127 entries: deeper separators are body lines of the 127th part, the
// walk stays linear, and the closing lines left open come from the stack.
TEST(Adversarial, NestedTenThousandDeep)
{
    TempDir dir;
    const int n = 10000;
    std::string message = "Subject: deep\nContent-Type: multipart/mixed; boundary=b1\n\npreamble\n";
    // Level i opens with separator "--b<i>", and its part header declares boundary b<i+1>, so each
    // part is the next multipart level.
    for (int i = 1; i <= n; ++i)
        message += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=b" +
                   std::to_string(i + 1) + "\n\n";
    message += "--b" + std::to_string(n + 1) + "\nContent-Type: text/plain\n\ndeep\n";
    // Closing lines from the innermost boundary, b10001, back out to b1.
    for (int i = n + 1; i >= 1; --i)
        message += "--b" + std::to_string(i) + "--\n";
    message += "epilogue\n";
    const std::string input = write_file(dir, "nested.eml", message);

    // Part 127 (boundary b127) holds everything from "--b128" to "--b128--".
    const size_t inner_lines = size_t(n - 127) * 3 + 4 + size_t(n + 1 - 127);
    std::string closings;
    for (int i = 126; i >= 1; --i)
        closings += "--b" + std::to_string(i) + "--\n";

    // Both rebuild outputs are kept so that they can be compared after the table has run.
    std::string rebuilt[2];
    run_table(
        dir,
        input,
        {
            {"mimetrace",
             {"{}"},
             0,
             [&](const std::string &out, const std::string &) {
                 const auto lines = split_lines(moxtest::read_file(out));
                 // One part header per level down to the 127th; the header naming b128 is still
                 // printed, though its boundary is never pushed.
                 EXPECT_EQ(count_prefixed(lines, "MHEADER:["), 127u);
                 EXPECT_EQ(count_prefixed(lines,
                                          "MHEADER:[Content-Type: multipart/mixed; boundary=b128]"),
                           1u);
                 EXPECT_EQ(count_prefixed(lines,
                                          "MHEADER:[Content-Type: multipart/mixed; boundary=b129]"),
                           0u);
                 EXPECT_EQ(count_prefixed(lines, "MLINE:["), inner_lines);
                 EXPECT_EQ(count_prefixed(lines, "MLINE:[deep]"), 1u);
                 ASSERT_GE(lines.size(), 3u);
                 // The last body line of part 127 is the closing line of a boundary that was never
                 // pushed.
                 EXPECT_EQ(lines[lines.size() - 3], "MLINE:[--b128--]");
             }},
            {"rebuild",
             {"0", "{}"},
             0,
             [&](const std::string &out, const std::string &) {
                 rebuilt[0] = moxtest::read_file(out);
             }},
            {"rebuild",
             {"1", "{}"},
             0,
             [&](const std::string &out, const std::string &) {
                 rebuilt[1] = moxtest::read_file(out);
             }},
            {"bodydump",
             {"{}"},
             0,
             [&](const std::string &out, const std::string &) {
                 // Only the preamble prints as body.
                 EXPECT_EQ(moxtest::read_file(out), "BODY: preamble\n");
             }},
        });
    for (std::string &r : rebuilt) {
        ASSERT_GT(r.size(), closings.size());
        // Both modes must end with the closing lines "--b126--" down to "--b1--".
        EXPECT_EQ(r.substr(r.size() - closings.size()), closings);
        // Removes the first line up to its LF, so the rest must match byte for byte.
        r.erase(0, r.find('\n')); // the title lines differ
    }
    EXPECT_EQ(rebuilt[0], rebuilt[1]);
}

TEST(Adversarial, MillionEmptyParts)
{
    TempDir dir;
    const std::string input = dir.file("empty-parts.eml");
    const size_t n = 1000000;
    {
        Writer out(input);
        out << "Content-Type: multipart/mixed; boundary=X\n\n";
        // Each part is a separator followed by an empty line: no headers and no body.
        out.repeat("--X\n\n", n);
        out << "--X--\nepilogue\n";
    }
    run_table(dir,
              input,
              {
                  {"mimetrace",
                   {"{}"},
                   0,
                   [&](const std::string &out, const std::string &) {
                       // The header, the empty line after the headers, one
                       // empty line per part and the one that ends the walk.
                       Facts f = facts_of(out);
                       EXPECT_EQ(f.lines, n + 3);
                       // Every line after the first is empty, so the file is the first line plus
                       // one LF for each of the n + 3 lines.
                       EXPECT_EQ(f.size, f.first.size() + n + 3);
                       EXPECT_EQ(f.first, "HEADER:[Content-Type: multipart/mixed; boundary=X]");
                       EXPECT_EQ(f.last, "");
                   }},
                  {"rebuild",
                   {"0", "{}"},
                   0,
                   [&](const std::string &out, const std::string &in) {
                       // Parts without headers write nothing; the open
                       // boundary is closed from the stack.
                       EXPECT_EQ(moxtest::read_file(out),
                                 in + ":\nContent-Type: multipart/mixed; boundary=X\n\n--X--\n");
                   }},
              });
}

// A full stack of 10,000-character boundaries and 200,000 body lines that
// begin with "--": each line is compared within its own length, so the
// walk costs the input's length, not the lines times the stack's bytes.
TEST(Adversarial, FullStackOfLongBoundaries)
{
    TempDir dir;
    // Each boundary is 10,000 bytes: a six-digit number (100001 for i = 1) padded with 'q', so
    // they differ only in the first six bytes and share a long tail.
    auto boundary = [](int i) {
        std::string b = std::to_string(100000 + i);
        return b + std::string(10000 - b.size(), 'q');
    };
    const size_t m = 200000;
    const std::string input = dir.file("long-boundaries.eml");
    // One byte short of the closing line of boundary(127), so it must stay a body line.
    const std::string near_close = "--" + boundary(127).substr(0, 9999) + "--";
    // The outermost boundary followed by a single '-', which is neither a separator nor a closing
    // line.
    const std::string near_separator = "--" + boundary(1) + "-";
    {
        Writer out(input);
        out << "Content-Type: multipart/mixed; boundary=" + boundary(1) + "\n\n";
        for (int i = 1; i < 127; ++i)
            out << "--" + boundary(i) +
                       "\nContent-Type: multipart/mixed; boundary=" + boundary(i + 1) + "\n\n";
        out << "--" + boundary(127) + "\nContent-Type: text/plain\n\n" + near_close + "\n" +
                   near_separator + "\n";
        // m lines that start with "--", each of which has to be compared against the stack.
        out.repeat("--x\n", m);
        out << "--" + boundary(127) + "--\n";
    }
    run_table(
        dir, input, {{"mimetrace", {"{}"}, 0, [&](const std::string &out, const std::string &) {
                          const auto lines = split_lines(moxtest::read_file(out));
                          EXPECT_EQ(count_prefixed(lines, "MHEADER:["), 127u);
                          // The m "--x" lines plus the two near-matches.
                          EXPECT_EQ(count_prefixed(lines, "MLINE:["), m + 2);
                          EXPECT_EQ(count_prefixed(lines, "MLINE:[" + near_close + "]"), 1u);
                          EXPECT_EQ(count_prefixed(lines, "MLINE:[" + near_separator + "]"), 1u);
                          ASSERT_GE(lines.size(), 3u);
                          EXPECT_EQ(lines[lines.size() - 3], "MLINE:[--x]");
                      }}});
}

// One header with 300,000 parameters (the boundary last) and one address
// header with 300,000 addresses.
TEST(Adversarial, HugeParameterAndAddressLists)
{
    TempDir dir;
    const int n = 300000;
    const std::string params = dir.file("params.eml");
    {
        Writer out(params);
        out << "Content-Type: multipart/mixed";
        std::string chunk;
        for (int i = 0; i < n; ++i)
            chunk += "; p" + std::to_string(i) + "=\"v " + std::to_string(i) + "\"";
        out << chunk
            << "; boundary=Z\n\n--Z\nContent-Type: text/plain; name=f.txt\n\nbody\n--Z--\n";
    }
    run_table(dir,
              params,
              {
                  {"paramdump",
                   {"{}"},
                   0,
                   [&](const std::string &out, const std::string &) {
                       Facts f = facts_of(out);
                       EXPECT_EQ(f.lines, 1u);
                       // Quotes are gone from the values, and the boundary is still found after
                       // 300,000 parameters.
                       const std::string end = "; p299999 = v 299999; boundary = Z";
                       EXPECT_EQ(f.last.substr(f.last.size() - end.size()), end);
                   }},
                  {"mimetrace",
                   {"{}"},
                   0,
                   [&](const std::string &out, const std::string &) {
                       Facts f = facts_of(out);
                       EXPECT_EQ(f.lines, 6u); // the boundary was found: one part
                       EXPECT_EQ(f.before_last, "MLINE:[body]");
                   }},
              });
    const std::string addresses = dir.file("addresses.eml");
    {
        std::string value;
        for (int i = 0; i < n; ++i)
            value += (i ? ", \"User " : "\"User ") + std::to_string(i) + "\" <u" +
                     std::to_string(i) + "@example.org>";
        Writer(addresses) << "To: " + value + "\n\nbody\n";
    }
    run_table(
        dir, addresses, {{"addrdump", {"{}"}, 0, [&](const std::string &out, const std::string &) {
                              Facts f = facts_of(out);
                              // One "To: " line and one line per address.
                              EXPECT_EQ(f.lines, uint64_t(n) + 1);
                              EXPECT_EQ(f.first, "To: ");
                              // The name keeps the leading blank from after the comma, as in "
                              // Joe" in the address tests.
                              EXPECT_EQ(f.last, "  ( User 299999) { [u299999] @ [example.org] }");
                          }}});
}

// Boundaries of 1 and of 10,000 characters, with lines that nearly match.
TEST(Adversarial, ExtremeBoundaryLengths)
{
    for (size_t length : {size_t(1), size_t(10000)}) {
        SCOPED_TRACE(length);
        TempDir dir;
        std::string b;
        // Letters cycle from a to z: length 1 gives "a", and 10,000 gives the alphabet repeated.
        for (size_t i = 0; i < length; ++i)
            b += static_cast<char>('a' + i % 26);
        // The boundary minus its last byte; for length 1 that leaves just "--".
        const std::string near_short = "--" + b.substr(0, length - 1);
        // Inside part one, the line "--" + b + "x" and near_short must both stay body lines; the
        // quoted boundary must have its quotes removed.
        const std::string message = "Content-Type: multipart/mixed; boundary=\"" + b +
                                    "\"\n\npre\n--" + b + "\nContent-Type: text/plain\n\none\n--" +
                                    b + "x\n" + near_short + "\n--" + b + "\nX-Part: 2\n\ntwo\n--" +
                                    b + "--\n";
        const std::string input = write_file(dir, "bound.eml", message + "epilogue\n");
        // The epilogue line appears nowhere in the trace.
        const std::string trace =
            "HEADER:[Content-Type: multipart/mixed; boundary=\"" + b +
            "\"]\n\nLINE:[pre]\n\nMHEADER:[Content-Type: text/plain]\nMLINE:[one]\n"
            "MLINE:[--" +
            b + "x]\nMLINE:[" + near_short +
            "]\n\n"
            "MHEADER:[X-Part: 2]\nMLINE:[two]\n\n";
        run_table(dir,
                  input,
                  {
                      {"mimetrace",
                       {"{}"},
                       0,
                       [&](const std::string &out, const std::string &) {
                           EXPECT_EQ(moxtest::read_file(out), trace);
                       }},
                      {"rebuild",
                       {"0", "{}"},
                       0,
                       [&](const std::string &out, const std::string &in) {
                           // Rebuild must reproduce the message byte for byte after its title
                           // line, without the epilogue.
                           EXPECT_EQ(moxtest::read_file(out), in + ":\n" + message);
                       }},
                  });
    }
}

// NUL bytes and bytes 0x80-0xFF in header names and values, boundaries,
// part headers and body lines.
TEST(Adversarial, NulAndEightBitBytes)
{
    TempDir dir;
    // A fixed seed makes the random input the same on every run.
    std::mt19937 random(7);
    // Random bytes of any value except LF, so NUL and CR both occur.
    auto bytes = [&](size_t n) {
        std::string s;
        while (s.size() < n) {
            char c = static_cast<char>(random() & 0xff);
            if (c != '\n')
                s += c;
        }
        return s;
    };
    // Bytes from 0x80 to 0xFF only.
    auto high = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += static_cast<char>(0x80 | (random() & 0x7f));
        return s;
    };
    // The boundary has 8-bit bytes and is quoted in the header.
    const std::string boundary = "\x80\xff" + high(10) + "=b";
    std::vector<std::string> bodies[3];
    // A Subject holding a NUL, a header whose name is four 8-bit bytes, and a To address with
    // 8-bit bytes in its name, local part and domain.
    std::string message = "Subject: " + high(30) + std::string(1, '\0') + high(5) + "\n" + high(4) +
                          ": \xff\xfe" + std::string(1, '\0') + "v\n" +
                          "To: \xe9l\xe8ve <\xe9@\xff.example>\n" +
                          "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n";
    for (int part = 0; part < 3; ++part) {
        message += "--" + boundary + "\nContent-Type: text/plain; name=\"\xe9t\xe9" +
                   std::string(1, '\0') + "x\"\n\n";
        for (int i = 0; i < 200; ++i) {
            // Never a boundary line, never a lone CR that vanishes.
            std::string line = "x" + bytes(1 + random() % 300);
            while (line.back() == '\r')
                line.back() = 'r';
            bodies[part].push_back(line);
            message += line + "\n";
        }
    }
    message += "--" + boundary + "--\n";
    const std::string input = write_file(dir, "bytes.eml", message);

    run_table(dir,
              input,
              {
                  {"mimetrace",
                   {"{}"},
                   0,
                   [&](const std::string &out, const std::string &) {
                       const auto lines = split_lines(moxtest::read_file(out));
                       std::vector<std::string> got;
                       for (const std::string &l : lines)
                           if (l.compare(0, 7, "MLINE:[") == 0)
                               got.push_back(l.substr(7, l.size() - 8));
                       std::vector<std::string> want;
                       for (const auto &b : bodies)
                           want.insert(want.end(), b.begin(), b.end());
                       EXPECT_TRUE(got == want) << "body lines with NUL and 8-bit bytes changed";
                       EXPECT_EQ(count_prefixed(lines, "MHEADER:["), 3u);
                   }},
                  {"bodydump", {"{}"}, 0, nullptr},
                  {"paramdump", {"{}"}, 0, nullptr},
                  {"addrdump",
                   {"{}"},
                   0,
                   [&](const std::string &out, const std::string &) {
                       // 8-bit bytes pass through the address parser unchanged.
                       EXPECT_EQ(moxtest::read_file(out),
                                 "To: \n  (\xe9l\xe8ve) { [\xe9] @ [\xff.example] }\n");
                   }},
                  {"refold",
                   {"{}"},
                   0,
                   [&](const std::string &out, const std::string &) {
                       // Three headers have a name and a value; each is cut
                       // at its first NUL, since it is kept as a string.
                       const std::string text = moxtest::read_file(out);
                       EXPECT_EQ(text.find('\0'), std::string::npos);
                       // The output still begins with the Subject header.
                       EXPECT_EQ(text.compare(0, 9, "Subject: "), 0);
                   }},
                  {"rebuild", {"0", "{}"}, 0, nullptr},
                  {"rebuild", {"1", "{}"}, 0, nullptr},
                  {"b64encode", {"{}"}, 0, nullptr},
              });
    // Body lines holding every byte but LF: the line count is kept, and
    // so is every line.
    std::string body_input = "Subject: s\n\n";
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) {
        std::string line = bytes(1 + random() % 200);
        // A trailing CR would merge with the line end, so all are removed; a line may end up
        // empty.
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        // Odd lines end in CR LF and even lines in LF alone; bodydump must give the same line for
        // either.
        body_input += line + (i % 2 ? "\r\n" : "\n");
    }
    const std::string body_path = write_file(dir, "body.eml", body_input);
    run_table(
        dir, body_path, {{"bodydump", {"{}"}, 0, [&](const std::string &out, const std::string &) {
                              std::string want;
                              for (const std::string &l : lines)
                                  want += "BODY: " + l + "\n";
                              EXPECT_TRUE(moxtest::read_file(out) == want);
                          }}});
}

// Lines ended by CR alone are no lines: the whole input is one line, and a
// final CR stays in it.
TEST(Adversarial, CrOnlyLineEnds)
{
    TempDir dir;
    const std::string message = "Subject: x\rContent-Type: multipart/mixed; "
                                "boundary=B\r\r--B\rContent-Type: text/plain\r\rone\r--B--\r";
    const std::string input = write_file(dir, "cr.eml", message);
    run_table(dir,
              input,
              {
                  {"mimetrace",
                   {"{}"},
                   0,
                   [&](const std::string &out, const std::string &) {
                       // The whole input is one header line, CRs included, followed by the empty
                       // lines mimetrace prints.
                       EXPECT_EQ(moxtest::read_file(out), "HEADER:[" + message + "]\n\n\n");
                   }},
                  {"bodydump",
                   {"{}"},
                   0,
                   [&](const std::string &out, const std::string &) {
                       // With no empty line there is no body.
                       EXPECT_EQ(moxtest::read_file(out), "");
                   }},
                  {"paramdump",
                   {"{}"},
                   0,
                   [&](const std::string &out, const std::string &) {
                       // The whole input is one header named Subject; only the first 20 bytes are
                       // compared.
                       EXPECT_EQ(moxtest::read_file(out).compare(0, 20, "Subject: (Subject: x"), 0);
                   }},
              });
    // Ten megabytes of CR-ended "lines" in a body: one line, linear time.
    const std::string big = dir.file("cr-body.eml");
    // 2 Mi copies of the 5-byte "line\r" make 10 MiB of input.
    const size_t n = 2 * kMiB;
    {
        Writer out(big);
        out << "Subject: x\n\n";
        out.repeat("line\r", n);
    }
    run_table(dir, big, {{"bodydump", {"{}"}, 0, [&](const std::string &out, const std::string &) {
                              Facts f = facts_of(out);
                              EXPECT_EQ(f.lines, 1u);
                              // "BODY: " is 6 bytes, then the 5n bytes and one LF.
                              EXPECT_EQ(f.size, 6 + 5 * n + 1);
                              EXPECT_EQ(f.last.substr(f.last.size() - 10), "line\rline\r");
                          }}});
}

// A directory opens but cannot be read: every program reports the read
// error with status 1 after what it wrote (rebuild in memory mode skips
// what is not a regular file).
TEST(Adversarial, DirectoryAsInput)
{
    TempDir dir;
    const std::string input = dir.file("a-directory");
    fs::create_directory(input);
    // Builds a check that compares the whole output with want.
    auto output_is = [](const std::string &want) {
        return [want](const std::string &out, const std::string &) {
            EXPECT_EQ(moxtest::read_file(out), want);
        };
    };
    run_table(dir,
              input,
              {
                  {"bodydump", {"{}"}, 1, output_is("")},
                  {"mimetrace", {"{}"}, 1, output_is("\n\n")},
                  {"paramdump", {"{}"}, 1, output_is("")},
                  {"addrdump", {"{}"}, 1, output_is("")},
                  {"refold", {"{}"}, 1, output_is("")},
                  {"rebuild", {"0", "{}"}, 1, output_is(input + ":\n\n")},
                  {"rebuild", {"1", "{}"}, 0, output_is("")},
                  {"b64decode", {"{}"}, 1, output_is("Error reading\n")},
                  {"b64encode", {"{}"}, 1, output_is("Error reading\n")},
                  {"qpdecode", {"{}"}, 1, output_is("Error reading\n")},
              });
}

// Standard output that cannot take a byte: status 1 from every program.
TEST(Adversarial, StandardOutputOnDevFull)
{
    TempDir dir;
    const std::string message =
        moxtest::read_file(std::string(MOX_SOURCE_DIR) + "/examples/sample.eml");
    ASSERT_FALSE(message.empty());
    const std::string eml = write_file(dir, "sample.eml", message);
    // A small base64 file for b64decode.
    const std::string b64 = write_file(dir, "text.b64", "aGVsbG8gd29ybGQK\n");
    // A small quoted-printable file for qpdecode.
    const std::string qp = write_file(dir, "text.qp", "caf=C3=A9\n");
    const std::vector<std::pair<const char *, std::vector<std::string>>> runs = {
        {"bodydump", {eml}},
        {"mimetrace", {eml}},
        {"paramdump", {eml}},
        {"addrdump", {eml}},
        {"refold", {eml}},
        {"rebuild", {"0", eml}},
        {"rebuild", {"1", eml}},
        {"b64decode", {b64}},
        {"b64encode", {eml}},
        {"qpdecode", {qp}},
    };
    for (const auto &[program, args] : runs) {
        SCOPED_TRACE(std::string(program) + " " + args[0]);
        // The same run with a working standard output has something to write.
        RunResult normal = moxtest::run_program(program, args);
        EXPECT_EQ(normal.status, 0);
        // Guards that each program does try to write, so status 1 on /dev/full comes from a failed
        // write.
        EXPECT_FALSE(normal.out.empty());
        RunResult full = moxtest::run_program(program, args, "", "/dev/full");
        EXPECT_EQ(full.status, 1);
        expect_quiet(full, program);
    }
}

// Input trickling in one byte per write gives the same output as a file.
TEST(Adversarial, PipeDeliveringOneBytePerWrite)
{
    TempDir dir;
    std::string message = moxtest::read_file(std::string(MOX_SOURCE_DIR) + "/examples/sample.eml");
    ASSERT_FALSE(message.empty());
    // A line longer than a read block, CR LF ends, and a last line without LF.
    message.insert(message.find("\n\n") + 2, std::string(3000, 'L') + "\r\ncrlf line\r\n");
    message += "trailing text";
    const std::string eml = write_file(dir, "message.eml", message);
    // b64encode produces the base64 input from the message itself.
    const std::string b64text = moxtest::run_program("b64encode", {eml}).out;
    ASSERT_FALSE(b64text.empty());
    const std::string b64 = write_file(dir, "message.b64", b64text);
    const std::string qp = write_file(dir, "message.qp", "caf=C3=A9 =\nau lait=3D\n");
    struct Case {
        const char *program;
        // Programs that read standard input get no path; the others get /dev/stdin.
        std::vector<std::string> file_args; // reading the file
        std::vector<std::string> pipe_args; // reading the pipe
        std::string file;                   // what the pipe carries
    };
    const Case cases[] = {
        {"bodydump", {eml}, {}, eml},
        {"mimetrace", {eml}, {}, eml},
        {"paramdump", {eml}, {}, eml},
        {"addrdump", {eml}, {}, eml},
        {"refold", {eml}, {}, eml},
        {"rebuild", {"0", eml}, {"0", "/dev/stdin"}, eml},
        {"b64decode", {b64}, {"/dev/stdin"}, b64},
        {"b64encode", {eml}, {"/dev/stdin"}, eml},
        {"qpdecode", {qp}, {"/dev/stdin"}, qp},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        RunResult from_file = moxtest::run_program(c.program, c.file_args);
        RunResult from_pipe =
            moxtest::run_through_pipe(c.program, c.pipe_args, moxtest::read_file(c.file));
        EXPECT_EQ(from_file.status, 0);
        EXPECT_EQ(from_pipe.status, 0);
        expect_quiet(from_pipe, c.program);
        std::string want = from_file.out, got = from_pipe.out;
        if (std::string(c.program) == "rebuild") { // the title names the file
            // Only the title line up to its LF is removed, since it names a different path.
            want.erase(0, want.find('\n'));
            got.erase(0, got.find('\n'));
        }
        // Rules out a pass where both outputs are empty.
        EXPECT_FALSE(want.empty());
        EXPECT_TRUE(got == want) << "pipe output differs from file output";
    }
    // rebuild in memory mode needs a regular file: the pipe is skipped.
    RunResult skipped = moxtest::run_through_pipe("rebuild", {"1", "/dev/stdin"}, message);
    EXPECT_EQ(skipped.status, 0);
    // Nothing is printed, and the status is still 0.
    EXPECT_EQ(skipped.out, "");
}

} // namespace
