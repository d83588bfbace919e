// Allocation failure where the per-module tests do not reach: creators not
// swept elsewhere, single allocating calls, lines past the 64 KiB point where
// line buffers change their growth rule, codecs appending to a buffer that
// already holds data, and whole walks of two nested multipart messages
// through one restarted parser.  Every run fails one allocation (k = 1, 2,
// ... until a run fails none); LeakSanitizer reports what a failure path
// leaves behind.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "mox.h"
#include "programs.h"
#include "walk_log.h"

namespace {

using moxtest::alloc_sweep;
using moxtest::AllocFailure;
using Lines = std::vector<std::string>;

std::string content(const mox_buffer *b)
{
    return b->data ? std::string(b->data, b->length) : "";
}

struct Fd {
    explicit Fd(const std::string &path) : fd(open(path.c_str(), O_RDONLY))
    {
        EXPECT_GE(fd, 0) << path;
    }
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int32_t fd;
};

// What the parser does to point a reader at a caller's block.
void attach(mox_line_reader *reader, const std::string &block)
{
    if (reader->own_block) {
        std::free(reader->block);
        reader->own_block = 0;
    }
    reader->fd = -1;
    reader->block = const_cast<char *>(block.data());
    reader->cursor = reader->block;
    reader->size = block.size();
    reader->avail = block.size();
}

// Physical lines of a message, line ends removed (LF, and CR before LF).
Lines physical_lines(const std::string &message)
{
    Lines lines;
    size_t start = 0;
    while (start < message.size()) {
        size_t lf = message.find('\n', start);
        size_t end = lf == std::string::npos ? message.size() : lf;
        size_t text_end =
            (lf != std::string::npos && end > start && message[end - 1] == '\r') ? end - 1 : end;
        lines.push_back(message.substr(start, text_end - start));
        start = end + 1;
    }
    return lines;
}

// ---------------------------------------------------------------------------
// Creators: NULL and nothing held, or a complete object.

TEST(CreatorAllocation, NullOrWhole)
{
    struct Creator {
        const char *what;
        std::function<bool()> create_and_release; // true when an object came out
    };
    const std::string path = moxtest::write_temp_file("A: b\n\nbody\n");
    const Creator creators[] = {
        {"mox_buffer_new",
         [] {
             mox_buffer *b = mox_buffer_new();
             if (b) {
                 EXPECT_EQ(b->data, nullptr);
                 EXPECT_EQ(b->grow, 0u);
             }
             mox_buffer_free(b);
             return b != nullptr;
         }},
        {"mox_line_reader_new on a descriptor",
         [&] {
             Fd file(path);
             mox_line_reader *r = mox_line_reader_new(file.fd, 64);
             if (r) {
                 EXPECT_NE(r->line, nullptr);
                 EXPECT_NE(r->block, nullptr);
                 char *line = mox_line_reader_next(r);
                 EXPECT_STREQ(line ? line : "-", "A: b");
             }
             mox_line_reader_free(r);
             return r != nullptr;
         }},
        {"mox_unfolder_new on a descriptor",
         [&] {
             Fd file(path);
             mox_unfolder *u = mox_unfolder_new(file.fd, 64);
             if (u) {
                 EXPECT_NE(u->reader, nullptr);
                 EXPECT_NE(u->logical, nullptr);
                 EXPECT_NE(u->lookahead, nullptr);
             }
             mox_unfolder_free(u);
             return u != nullptr;
         }},
        {"mox_boundary_new",
         [] {
             mox_boundary *b = mox_boundary_new();
             if (b) {
                 EXPECT_EQ(b->text, nullptr);
                 EXPECT_EQ(b->next, nullptr);
             }
             std::free(b);
             return b != nullptr;
         }},
        {"mox_begin without a source",
         [] {
             mox_parser *p = mox_begin(0, nullptr);
             if (p) {
                 EXPECT_EQ(p->unfolder, nullptr);
                 EXPECT_EQ(mox_is_eof(p), 1);
                 EXPECT_EQ(mox_next_header(p), nullptr);
             }
             mox_end(p);
             return p != nullptr;
         }},
    };
    for (const Creator &c : creators) {
        SCOPED_TRACE(c.what);
        std::vector<bool> made;
        alloc_sweep([&](long) { made.push_back(c.create_and_release()); });
        ASSERT_FALSE(made.empty());
        EXPECT_TRUE(made.back()) << "the run without a failure creates the object";
        made.pop_back();
        EXPECT_EQ(made, std::vector<bool>(made.size(), false)) << "a failed creator returns NULL";
    }
}

// ---------------------------------------------------------------------------
// Single allocating calls.

TEST(SingleCallAllocation, ParamAppendChangesNothingOnFailure)
{
    // A list of one parameter: the new one goes after it.
    mox_param first{};
    mox_param *tail = &first;
    long runs = alloc_sweep([&](long k) {
        mox_param *p = mox_param_append(&tail);
        if (k == 1) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(tail, &first);
            EXPECT_EQ(first.next, nullptr);
            return;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(tail, p);
        EXPECT_EQ(first.next, p);
        EXPECT_EQ(p->name, nullptr);
        EXPECT_EQ(p->value, nullptr);
        EXPECT_EQ(p->next, nullptr);
        std::free(p);
        first.next = nullptr;
        tail = &first;
    });
    EXPECT_EQ(runs, 2);
}

TEST(SingleCallAllocation, KeepLineLeavesNullOnFailure)
{
    mox_parser *parser = mox_begin(0, nullptr);
    ASSERT_NE(parser, nullptr);
    ASSERT_EQ(mox_keep_line(parser, "previous"), 1);
    for (const std::string &text :
         {std::string(""), std::string("a line"), std::string(100000, 'l')}) {
        long runs = alloc_sweep([&](long k) {
            int kept = mox_keep_line(parser, text.c_str());
            if (k == 1) {
                EXPECT_EQ(kept, 0);
                EXPECT_EQ(parser->line, nullptr); // never the previous line
            } else {
                EXPECT_EQ(kept, 1);
                ASSERT_NE(parser->line, nullptr);
                EXPECT_EQ(parser->line, text);
            }
        });
        EXPECT_EQ(runs, 2);
    }
    mox_end(parser);
}

// A reader that walked a caller's block and is then pointed at a descriptor
// needs a block of its own; without one the new input is empty and marked
// as failed, and the caller's block is never read into.
TEST(SingleCallAllocation, ReaderResetToDescriptorWithoutBlock)
{
    const std::string original = "caller\n";
    const std::string path = moxtest::write_temp_file("from the file\n");
    // Only the reset is under test, so the sweep is written out: the reader
    // is made before the failure is armed.
    long k = 1;
    for (bool injected = true; injected; ++k) {
        SCOPED_TRACE(k);
        std::string block = original;
        Fd file(path);
        mox_line_reader *reader = mox_line_reader_new(-1, 1000);
        ASSERT_NE(reader, nullptr);
        attach(reader, block);
        char *line;
        {
            AllocFailure failure(k);
            mox_line_reader_reset(reader, file.fd);
            line = mox_line_reader_next(reader);
            injected = failure.injected();
        }
        if (injected) {
            EXPECT_EQ(line, nullptr);
            EXPECT_EQ(reader->eof, 1);
            EXPECT_EQ(reader->error, 1);
        } else {
            EXPECT_STREQ(line ? line : "-", "from the file");
        }
        EXPECT_EQ(block, original);
        mox_line_reader_free(reader);
    }
    EXPECT_EQ(k, 3); // one allocation, then the clean run
}

// ---------------------------------------------------------------------------
// Buffers: a failed append leaves every field as it was, in every growth
// regime (never initialised, linear, large).

TEST(BufferAllocation, FailedAppendChangesNoField)
{
    struct Case {
        const char *what;
        bool initialise;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {"never initialised: shortfall + 1 steps", false, {1, 2, 3, 700, 1}},
        {"initialised: linear steps", true, {999, 1, 500, 501, 2000}},
        {"large appends", true, {70000, 1, 300000, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        long runs = alloc_sweep([&](long) {
            mox_buffer *b = mox_buffer_new();
            if (!b)
                return;
            if (c.initialise && !mox_buffer_init(b, nullptr, 16)) {
                EXPECT_EQ(b->data, nullptr);
                mox_buffer_free(b);
                return;
            }
            std::string expected;
            char fill = 'a';
            for (size_t n : c.pieces) {
                const mox_buffer before = *b;
                std::string piece(n, fill++);
                if (!mox_buffer_append(b, piece.data(), piece.size())) {
                    EXPECT_EQ(b->data, before.data);
                    EXPECT_EQ(b->length, before.length);
                    EXPECT_EQ(b->capacity, before.capacity);
                    EXPECT_EQ(b->grow, before.grow);
                    continue; // later, smaller pieces may still fit
                }
                expected += piece;
            }
            EXPECT_EQ(content(b), expected);
            if (b->data) {
                EXPECT_EQ(b->data[b->length], '\0');
            }
            mox_buffer_free(b);
        });
        EXPECT_GT(runs, 2);
    }
}

// The allocating form of init on a buffer that already holds a block: the
// old block goes in any case, and a failure leaves an empty usable buffer.
TEST(BufferAllocation, ReinitialiseHoldingABlock)
{
    alloc_sweep([&](long) {
        mox_buffer *b = mox_buffer_new();
        if (!b)
            return;
        if (!mox_buffer_append(b, "old content", 11)) {
            mox_buffer_free(b);
            return;
        }
        if (mox_buffer_init(b, nullptr, 50)) {
            EXPECT_EQ(b->capacity, 50u);
            EXPECT_EQ(b->length, 0u);
            EXPECT_STREQ(b->data, "");
        } else {
            EXPECT_EQ(b->data, nullptr);
            EXPECT_EQ(b->length, 0u);
            EXPECT_EQ(b->capacity, 0u);
        }
        EXPECT_EQ(b->grow, uint64_t{MOX_BUFFER_GROW});
        mox_buffer_free(b);
    });
}

// ---------------------------------------------------------------------------
// Lines past 64 KiB, where the line buffers grow by half instead of linearly.

const std::string kLongInput =
    "first\n" + std::string(200000, 'x') + "\r\n" + std::string(70000, 'y') + "\nlast";
const Lines kLongLines = {"first", std::string(200000, 'x'), std::string(70000, 'y'), "last"};

// A NULL without eof is a line that could not grow: nothing is consumed, and
// calling again goes on where the failed call stopped.
Lines read_retrying(mox_line_reader *reader)
{
    Lines lines;
    for (int calls = 0; calls < 1000; ++calls) {
        char *line = mox_line_reader_next(reader);
        if (line)
            lines.emplace_back(line, reader->line->length);
        else if (reader->eof)
            return lines;
    }
    ADD_FAILURE() << "the reader does not end";
    return lines;
}

TEST(LongLineAllocation, ReaderLosesNothing)
{
    const std::string path = moxtest::write_temp_file(kLongInput);
    for (uint64_t size : {1000, 65536}) {
        SCOPED_TRACE(size);
        long runs = alloc_sweep([&](long) {
            Fd file(path);
            mox_line_reader *reader = mox_line_reader_new(file.fd, size);
            if (!reader)
                return;
            EXPECT_EQ(read_retrying(reader), kLongLines);
            mox_line_reader_free(reader);
        });
        EXPECT_GT(runs, 5);
    }
    long runs = alloc_sweep([&](long) {
        mox_line_reader *reader = mox_line_reader_new(-1, 1000);
        if (!reader)
            return;
        attach(reader, kLongInput);
        EXPECT_EQ(read_retrying(reader), kLongLines);
        mox_line_reader_free(reader);
    });
    EXPECT_GT(runs, 3);
}

// An unfolder that fails ends the header block: what came out is a prefix of
// the logical lines, and a reset onto new input starts clean (no part of the
// failed block survives in the look-ahead).
TEST(LongLineAllocation, UnfolderEndsTheBlockAndResetsClean)
{
    std::string folded = "X-Long: start";
    std::string unfolded = folded;
    for (int i = 0; i < 60; ++i) {
        std::string piece(2000, static_cast<char>('a' + i % 26));
        folded += "\r\n " + piece;
        unfolded += piece;
    }
    const std::string block = "Subject: s\r\n" + folded + "\r\nY: " + std::string(70000, 'z') +
                              "\r\nZ: end\r\n\r\nbody\r\n";
    const Lines expected = {"Subject: s", unfolded, "Y: " + std::string(70000, 'z'), "Z: end"};
    const std::string path = moxtest::write_temp_file(block);
    const std::string next_block = "Next: 1\n\tcontinued\n\nnext body\n";
    const std::string next_path = moxtest::write_temp_file(next_block);
    for (bool by_descriptor : {true, false}) {
        SCOPED_TRACE(by_descriptor ? "descriptor" : "memory");
        long runs = alloc_sweep([&](long) {
            Fd file(path);
            Fd next(next_path);
            mox_unfolder *u = mox_unfolder_new(by_descriptor ? file.fd : -1, 1000);
            if (!u)
                return;
            if (!by_descriptor)
                attach(u->reader, block);
            Lines got;
            while (char *line = mox_unfolder_next(u))
                got.emplace_back(line, u->logical->length);
            ASSERT_LE(got.size(), expected.size());
            EXPECT_EQ(got, Lines(expected.begin(), expected.begin() + got.size()));
            EXPECT_EQ(mox_unfolder_next(u), nullptr); // ended stays ended

            // The buffers already hold lines this long: the new block
            // needs no allocation and comes out whole.
            mox_unfolder_reset(u, by_descriptor ? next.fd : -1);
            if (!by_descriptor)
                attach(u->reader, next_block);
            Lines after;
            while (char *line = mox_unfolder_next(u))
                after.emplace_back(line, u->logical->length);
            EXPECT_EQ(after, Lines{"Next: 1continued"});
            mox_unfolder_free(u);
        });
        EXPECT_GT(runs, 10);
    }
}

// ---------------------------------------------------------------------------
// Codecs appending to a buffer that already holds data: a failure never
// touches what was there; what was added is a prefix of the result.

TEST(CodecAllocation, AppendToFilledBuffer)
{
    mox_base64_table table;
    mox_base64_init(&table);
    std::string bytes;
    for (int i = 0; i < 3000; ++i)
        bytes += static_cast<char>((i * 37) & 0xff);
    std::string encoded;
    {
        mox_buffer *in = mox_buffer_new();
        mox_buffer *out = mox_buffer_new();
        ASSERT_TRUE(in && out);
        ASSERT_EQ(mox_buffer_append(in, bytes.data(), bytes.size()), 1);
        ASSERT_EQ(mox_base64_encode(out, in), 1);
        encoded = content(out);
        mox_buffer_free(in);
        mox_buffer_free(out);
    }
    std::string unwrapped;
    for (char c : encoded)
        if (c != '\r' && c != '\n')
            unwrapped += c;
    std::string qp_text, qp_bytes;
    for (int i = 0; i < 200; ++i) {
        qp_text += "r=C3=A9sum=C3=A9 " + std::to_string(i) + "=\r\n";
        qp_bytes += "r\xc3\xa9sum\xc3\xa9 " + std::to_string(i);
    }

    const std::string prior(1200, 'p');
    struct Case {
        const char *what;
        std::function<int(mox_buffer *)> run;
        std::string added; // what a successful call appends
    };
    const Case cases[] = {
        {"base64 decode of one long line",
         [&](mox_buffer *out) { return mox_base64_decode(&table, out, unwrapped.c_str()); },
         bytes},
        {"base64 encode",
         [&](mox_buffer *out) {
             mox_buffer in{const_cast<char *>(bytes.data()), bytes.size(), bytes.size(), 0};
             return mox_base64_encode(out, &in);
         },
         encoded},
        {"quoted-printable decode",
         [&](mox_buffer *out) { return mox_qp_decode(out, qp_text.c_str()); },
         qp_bytes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        long runs = alloc_sweep([&](long) {
            mox_buffer *out = mox_buffer_new();
            if (!out)
                return;
            if (!mox_buffer_append(out, prior.data(), prior.size())) {
                mox_buffer_free(out);
                return;
            }
            int ok = c.run(out);
            std::string got = content(out);
            ASSERT_GE(got.size(), prior.size());
            EXPECT_EQ(got.compare(0, prior.size(), prior), 0) << "the earlier content was damaged";
            std::string added = got.substr(prior.size());
            if (ok) {
                EXPECT_TRUE(added == c.added);
            } else {
                EXPECT_LT(added.size(), c.added.size());
                EXPECT_EQ(c.added.compare(0, added.size(), added), 0);
            }
            mox_buffer_free(out);
        });
        EXPECT_GT(runs, 2);
    }
}

// ---------------------------------------------------------------------------
// Whole walks: two nested multipart messages through one parser, the second
// after mox_restart, with every header, line and part call and both codecs
// on the part bodies.

std::string base64_lines(const std::string &bytes)
{
    mox_buffer *in = mox_buffer_new();
    mox_buffer *out = mox_buffer_new();
    EXPECT_TRUE(in && out);
    EXPECT_EQ(mox_buffer_append(in, bytes.data(), bytes.size()), 1);
    EXPECT_EQ(mox_base64_encode(out, in), 1);
    std::string text = content(out);
    mox_buffer_free(in);
    mox_buffer_free(out);
    return text; // CR LF lines
}

const std::string kAttachment = [] {
    std::string s;
    for (int i = 0; i < 400; ++i)
        s += static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}();

// Two levels of nesting, a folded header, a quoted-printable and a base64
// part, a part without headers, an epilogue.
const std::string kFirst = "From: a@example.org\n"
                           "Subject: first\n"
                           " folded on\n"
                           "Content-Type: multipart/mixed; boundary=\"outer\"\n"
                           "\n"
                           "preamble one\n"
                           "--outer\n"
                           "Content-Type: multipart/alternative; boundary=inner\n"
                           "\n"
                           "inner preamble\n"
                           "--inner\n"
                           "Content-Type: text/plain\n"
                           "Content-Transfer-Encoding: quoted-printable\n"
                           "\n"
                           "caf=C3=A9 =\n"
                           "au lait\n"
                           "--inner\n"
                           "Content-Type: text/html; name=\"page.html\"\n"
                           "\n"
                           "<p>page</p>\n"
                           "--inner--\n"
                           "--outer\n"
                           "Content-Type: application/octet-stream\n"
                           "Content-Disposition: attachment; filename=\"data.bin\"\n"
                           "Content-Transfer-Encoding: base64\n"
                           "\n" +
                           base64_lines(kAttachment) +
                           "--outer\n"
                           "\n"
                           "a part without headers\n"
                           "--outer--\n"
                           "epilogue one\n";

// CR LF line ends, three levels, a body line past 64 KiB, and no closing
// line for the two outer boundaries.
const std::string kSecond = "Content-Type: multipart/related; boundary=L1\r\n"
                            "X-Second: yes\r\n"
                            "\r\n"
                            "--L1\r\n"
                            "Content-Type: multipart/mixed; boundary=L2\r\n"
                            "\r\n"
                            "--L2\r\n"
                            "Content-Type: multipart/alternative; boundary=L3\r\n"
                            "\r\n"
                            "--L3\r\n"
                            "Content-Type: text/plain; name=deep.txt\r\n"
                            "Content-Transfer-Encoding: base64\r\n"
                            "\r\n"
                            "ZGVlcA==\r\n"
                            "--L3--\r\n"
                            "--L2\r\n"
                            "Content-Disposition: inline\r\n"
                            "\r\n" +
                            std::string(70000, 'w') +
                            "\r\n"
                            "--L1\r\n"
                            "Content-Transfer-Encoding: quoted-printable\r\n"
                            "\r\n"
                            "tail=3D=\r\n"
                            "end\r\n";

struct Walk {
    Lines items;       // the walk log, for comparing whole walks
    Lines body;        // body lines of the message and its parts, in order
    Lines raws;        // raw text of every header record with one
    bool ended = true; // the walk came to an end by itself
};

// Every call, both codecs on the encoded part bodies, and the parser's state.
Walk walk(mox_parser *p)
{
    Walk w;
    moxtest::WalkHooks hooks;
    hooks.on_header = [&](const mox_header *h) {
        if (h->raw)
            w.raws.push_back(h->raw);
    };
    hooks.on_line = [&](std::string_view line) { w.body.emplace_back(line); };
    moxtest::WalkLog log(moxtest::kWalkState | moxtest::kWalkDecoded, 5000);
    w.ended = moxtest::walk(p, log, hooks);
    w.items = log.items();
    return w;
}

// The items of the part whose body decoded to `decoded`: its type item, the
// decoded item and its end item without the stack; empty when no part did.
Lines decoded_part(const Lines &items, const std::string &decoded)
{
    const std::string wanted = "  decoded " + moxtest::quote(moxtest::Text(decoded));
    auto at = std::find(items.begin(), items.end(), wanted);
    if (at == items.end() || at + 1 == items.end())
        return {};
    auto type = std::find_if(std::make_reverse_iterator(at),
                             items.rend(),
                             [](const std::string &item) { return item.rfind("  type ", 0) == 0; });
    if (type == items.rend())
        return {};
    const std::string &end = *(at + 1);
    return {*type, *at, end.substr(0, end.find(" stack="))};
}

struct Pair {
    Walk first, second;
    bool begun = false;
    long allocations_before_restart = 0;
};

// Begins on the first message, walks it, restarts on the second, walks it.
// counter, when given, tells how many allocations came before the restart.
Pair walk_pair(bool by_descriptor, const std::string &first_path, const std::string &second_path,
               const AllocFailure *counter)
{
    Pair result;
    std::string first = kFirst, second = kSecond;
    mox_block first_block{first.data(), first.size()};
    mox_block second_block{second.data(), second.size()};
    Fd first_file(first_path), second_file(second_path);
    mox_parser *p = by_descriptor ? mox_begin(MOX_SRC_FD, &first_file.fd)
                                  : mox_begin(MOX_SRC_BUFFER, &first_block);
    if (!p)
        return result;
    result.begun = true;
    result.first = walk(p);
    if (counter)
        result.allocations_before_restart = counter->attempts();
    mox_restart(p, by_descriptor ? static_cast<void *>(&second_file.fd) : &second_block);
    result.second = walk(p);
    mox_end(p);
    EXPECT_EQ(first, kFirst) << "the caller's block was written";
    EXPECT_EQ(second, kSecond) << "the caller's block was written";
    return result;
}

// Body lines come out in message order, each a line of the message.
void expect_ordered_lines(const Lines &body, const Lines &message, long k)
{
    size_t at = 0;
    for (const std::string &line : body) {
        while (at < message.size() && message[at] != line)
            ++at;
        ASSERT_LT(at, message.size())
            << "k=" << k << ": out of order or not in the message: " << line.substr(0, 60);
        ++at;
    }
}

void expect_known_raws(const Lines &raws, const std::set<std::string> &known, long k)
{
    for (const std::string &raw : raws)
        EXPECT_TRUE(known.count(raw)) << "k=" << k << ": " << raw.substr(0, 60);
}

TEST(WalkAllocation, TwoNestedMessagesThroughOneRestartedParser)
{
    const std::string first_path = moxtest::write_temp_file(kFirst, "first.eml");
    const std::string second_path = moxtest::write_temp_file(kSecond, "second.eml");
    const Lines first_lines = physical_lines(kFirst), second_lines = physical_lines(kSecond);

    for (bool by_descriptor : {false, true}) {
        SCOPED_TRACE(by_descriptor ? "descriptor" : "memory");
        Pair clean;
        {
            AllocFailure counter(LONG_MAX);
            clean = walk_pair(by_descriptor, first_path, second_path, &counter);
        }
        ASSERT_TRUE(clean.begun);
        ASSERT_TRUE(clean.first.ended && clean.second.ended);

        // The clean walks, checked where it matters: the codecs got every
        // encoded byte back, and the nesting came out as written.
        EXPECT_EQ(decoded_part(clean.first.items, "caf\xc3\xa9 au lait\n"),
                  (Lines{"  type text [text/plain] enc=quoted-printable disp=none file=-",
                         "  decoded [caf\\xc3\\xa9 au lait\\n]",
                         "  end depth=2 line=[--inner] eof=0"}));
        const Lines b64 = decoded_part(clean.first.items, kAttachment);
        ASSERT_EQ(b64.size(), 3u);
        EXPECT_EQ(b64[0],
                  "  type other [application/octet-stream] enc=base64 disp=attachment "
                  "file=[data.bin]");
        EXPECT_EQ(b64[2], "  end depth=1 line=[--outer] eof=0");
        EXPECT_EQ(clean.first.items.back(), "eof 1");
        EXPECT_EQ(std::count(clean.second.items.begin(),
                             clean.second.items.end(),
                             "  line [" + std::string(70000, 'w') + "]"),
                  1);
        EXPECT_EQ(std::count_if(clean.second.items.begin(),
                                clean.second.items.end(),
                                [](const std::string &item) {
                                    return item.rfind("part ", 0) == 0 &&
                                           item.ends_with(" boundary=[L3] depth=3");
                                }),
                  1);
        EXPECT_EQ(clean.second.items.back(), "eof 1");

        std::set<std::string> first_raws(first_lines.begin(), first_lines.end());
        first_raws.insert(clean.first.raws.begin(), clean.first.raws.end());
        std::set<std::string> second_raws(second_lines.begin(), second_lines.end());
        second_raws.insert(clean.second.raws.begin(), clean.second.raws.end());

        Pair last;
        long in_first = 0;
        long runs = alloc_sweep([&](long k) {
            last = walk_pair(by_descriptor, first_path, second_path, nullptr);
            if (!last.begun)
                return;
            EXPECT_TRUE(last.first.ended && last.second.ended)
                << "k=" << k << ": the walk does not end";
            expect_ordered_lines(last.first.body, first_lines, k);
            expect_ordered_lines(last.second.body, second_lines, k);
            expect_known_raws(last.first.raws, first_raws, k);
            expect_known_raws(last.second.raws, second_raws, k);
            if (k <= clean.allocations_before_restart) {
                // Whatever went wrong in the first message, the restart
                // leaves none of it behind for the second.
                ++in_first;
                EXPECT_EQ(last.second.items, clean.second.items) << "k=" << k;
            } else {
                EXPECT_EQ(last.first.items, clean.first.items) << "k=" << k;
            }
        });
        EXPECT_EQ(last.first.items, clean.first.items);
        EXPECT_EQ(last.second.items, clean.second.items);
        EXPECT_GT(in_first, 50);
        EXPECT_GT(runs, in_first + 20);
    }
}

} // namespace
