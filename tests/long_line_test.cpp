// Lines longer than any boundary line: the walk hands them on in pieces of
// MOX_PIECE_SIZE bytes (mox_walk_next_piece) and the body reader decodes the
// pieces as it would the whole line, so that no line decides the memory held;
// the whole-line calls hold a long line once, not twice.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "mox.h"

namespace {

constexpr size_t kPiece = MOX_PIECE_SIZE;

int append(void *context, const char *bytes, size_t n)
{
    static_cast<std::string *>(context)->append(bytes, n);
    return 1;
}

// What a body reader made of a body: its content, its size, the size a
// reader without a callback counts, and its flags.
struct Read {
    std::string content;
    uint64_t size = 0;
    uint64_t counted = 0;
    int flags = 0;
    bool operator==(const Read &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Read &r)
{
    return out << r.content.size() << " bytes, size " << r.size << ", counted " << r.counted
               << ", flags " << r.flags;
}

struct Line {
    std::string text;
    mox_eol eol;
};

// The body's lines through a writing and a counting reader, each line cut
// at the given offsets (sorted, inside the line) into pieces.
Read read_cut(int32_t encoding, int form, const char *charset, const std::vector<Line> &lines,
              const std::vector<size_t> &cuts)
{
    Read r;
    mox_body_reader *writer = mox_body_reader_new(append, &r.content);
    mox_body_reader *counter = mox_body_reader_new(nullptr, nullptr);
    EXPECT_TRUE(writer && counter);
    for (mox_body_reader *reader : {writer, counter}) {
        EXPECT_TRUE(mox_body_reader_begin(reader, encoding, form, charset, MOX_LINES_ASIS, 1));
        for (const Line &line : lines) {
            size_t at = 0;
            for (size_t cut : cuts) {
                if (cut <= at || cut >= line.text.size())
                    continue;
                EXPECT_TRUE(mox_body_reader_piece(reader, line.text.data() + at, cut - at));
                at = cut;
            }
            EXPECT_TRUE(mox_body_reader_line(
                reader, line.text.data() + at, line.text.size() - at, line.eol));
        }
        EXPECT_TRUE(mox_body_reader_end(reader));
    }
    r.size = mox_body_reader_size(writer);
    r.counted = mox_body_reader_size(counter);
    r.flags = mox_body_reader_flags(writer);
    mox_body_reader_free(writer);
    mox_body_reader_free(counter);
    return r;
}

// Each body's lines, every line cut once at every offset and then at every
// pair of neighbouring offsets: the content, sizes and flags never change
// from those of the lines read whole.  The seams fall inside a base64
// quantum, inside a quoted-printable "=XX", between a soft break's "=" and
// the line break, inside white space that ends a line, and inside multi-byte
// sequences of UTF-8, Shift_JIS and UTF-16.
TEST(BodyReaderPieces, DecodingHoldsAcrossEverySeam)
{
    constexpr mox_eol LF = MOX_EOL_LF, CRLF = MOX_EOL_CRLF, NONE = MOX_EOL_NONE;
    struct Case {
        const char *name;
        int32_t encoding;
        int form;
        const char *charset;
        std::vector<Line> lines;
    };
    const std::string sjis = "\x93\xfa\x96\x7b\x8c\xea a\x82\xa0"; // 日本語 a あ
    const std::string utf16 = std::string("a\0\xac\x20\x3d\xd8\x00\xde", 8);
    const Case cases[] = {
        {"base64",
         MOX_ENC_BASE64,
         MOX_BODY_BYTES,
         nullptr,
         {{"aGVsbG8gd29y", LF}, {"bGQhIQ==", LF}}},
        {"base64 with junk and no padding",
         MOX_ENC_BASE64,
         MOX_BODY_BYTES,
         nullptr,
         {{"aGV*sbG8g d29yb", CRLF}, {"GQ", NONE}}},
        {"base64 text in UTF-16",
         MOX_ENC_BASE64,
         MOX_BODY_TEXT,
         "utf-16le",
         {{"YQCsID3YAN5hAA==", LF}}},
        {"quoted-printable",
         MOX_ENC_QP,
         MOX_BODY_BYTES,
         nullptr,
         {{"caf=C3=A9 =3D x=", LF}, {"tail \t ", CRLF}, {"=4", LF}, {"end=", NONE}}},
        {"quoted-printable broken",
         MOX_ENC_QP,
         MOX_BODY_BYTES,
         nullptr,
         {{"a=ZZb=\r", LF}, {"=e9=", CRLF}, {"last  ", NONE}}},
        {"quoted-printable text",
         MOX_ENC_QP,
         MOX_BODY_TEXT,
         "iso-8859-1",
         {{"d=E9j=E0 vu=", LF}, {"=E9t=E9  ", LF}}},
        {"UTF-8",
         MOX_ENC_8BIT,
         MOX_BODY_TEXT,
         "utf-8",
         {{"\xe2\x82\xac\xc3\xa9\xf0\x9f\x98\x80x", LF}, {"\xe2\x82\xff\xc3", CRLF}}},
        {"Shift_JIS", MOX_ENC_8BIT, MOX_BODY_TEXT, "shift_jis", {{sjis, LF}, {sjis, NONE}}},
        {"UTF-16", MOX_ENC_BINARY, MOX_BODY_TEXT, "utf-16le", {{utf16, NONE}}},
        {"unknown charset",
         MOX_ENC_UNSET,
         MOX_BODY_TEXT,
         nullptr,
         {{"\xc3\xa9\xe9\x80x\xe2\x82\xac", LF}}},
        {"as written", MOX_ENC_7BIT, MOX_BODY_BYTES, nullptr, {{"a\rb", CRLF}, {"c\r", LF}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Read whole = read_cut(c.encoding, c.form, c.charset, c.lines, {});
        size_t longest = 0;
        for (const Line &line : c.lines)
            longest = std::max(longest, line.text.size());
        for (size_t at = 1; at < longest; ++at) {
            EXPECT_EQ(read_cut(c.encoding, c.form, c.charset, c.lines, {at}), whole)
                << "cut at " << at;
            EXPECT_EQ(read_cut(c.encoding, c.form, c.charset, c.lines, {at, at + 1}), whole)
                << "cut at " << at << " and " << at + 1;
        }
    }
}

// A piece of nothing changes nothing; a piece after the reader was stopped
// is refused.
TEST(BodyReaderPieces, EmptyPiecesAndStoppedReader)
{
    std::string out;
    mox_body_reader *reader = mox_body_reader_new(append, &out);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(mox_body_reader_piece(reader, "x", 1), 0); // not begun
    ASSERT_TRUE(mox_body_reader_begin(reader, MOX_ENC_8BIT, MOX_BODY_BYTES, nullptr, 0, 1));
    EXPECT_TRUE(mox_body_reader_line(reader, "a", 1, MOX_EOL_LF));
    EXPECT_TRUE(mox_body_reader_piece(reader, "", 0));
    EXPECT_TRUE(mox_body_reader_piece(reader, "b", 1));
    EXPECT_TRUE(mox_body_reader_line(reader, "", 0, MOX_EOL_CRLF));
    EXPECT_TRUE(mox_body_reader_end(reader));
    EXPECT_EQ(out, "a\nb\r\n");
    mox_body_reader_free(reader);
}

// The input of a walk: the caller's memory, or a file read through a
// descriptor in the parser's small blocks (so that a line spans many reads).
struct Source {
    std::string bytes;
    bool memory;
    int fd = -1;
    mox_block block{};
    mox_parser *parser = nullptr;

    Source(std::string message, bool in_memory) : bytes(std::move(message)), memory(in_memory)
    {
        if (memory) {
            block = mox_block{bytes.data(), bytes.size()};
            parser = mox_begin(MOX_SRC_BUFFER, &block);
        } else {
            fd = memfd_create("message", 0);
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            lseek(fd, 0, SEEK_SET);
            int32_t descriptor = fd;
            parser = mox_begin(MOX_SRC_FD, &descriptor);
        }
    }
    ~Source()
    {
        mox_end(parser);
        if (fd >= 0)
            close(fd);
    }
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
};

// What a walk made of a message: per entity its part id and type, its
// body's lines joined with their breaks, and its body decoded (text in
// UTF-8); with pieces, how many pieces came and the longest text handed out.
struct Walked {
    std::vector<std::string> items;
    size_t pieces = 0;
    uint64_t longest = 0;
    uint64_t bytes = 0;
};

std::string eol_text(mox_eol eol)
{
    return eol == MOX_EOL_CRLF ? "\r\n" : eol == MOX_EOL_LF ? "\n" : "";
}

// Walks the message twice over: the lines as mox_walk_next_line or
// mox_walk_next_piece gives them, and the bodies as mox_walk_read_body
// decodes them (which reads in pieces) or, for the whole-line reading, as a
// body reader fed line by line decodes them.
Walked walk(const std::string &message, bool memory, bool pieces)
{
    Walked out;
    for (int pass = 0; pass < 2; ++pass) {
        Source source(message, memory);
        mox_walk *w = mox_walk_new(source.parser);
        EXPECT_NE(w, nullptr);
        mox_walk_set_flags(w, MOX_WALK_MESSAGES | MOX_WALK_UUENCODED);
        std::string decoded;
        mox_body_reader *reader = mox_body_reader_new(append, &decoded);
        while (const mox_entity *e = mox_walk_next(w)) {
            while (mox_walk_next_field(w, nullptr, nullptr) != nullptr) {
            }
            std::string item = std::string(e->part_id) + " " + e->media_type + ": ";
            if (pass == 0) {
                uint64_t n = 0;
                mox_eol eol = MOX_EOL_NONE;
                int more = 0;
                for (;;) {
                    const char *text = pieces ? mox_walk_next_piece(w, &n, &eol, &more)
                                              : mox_walk_next_line(w, &n, &eol);
                    if (text == nullptr)
                        break;
                    out.pieces += more;
                    out.longest = std::max(out.longest, n);
                    if (more) {
                        EXPECT_EQ(n, kPiece);
                        EXPECT_EQ(eol, MOX_EOL_NONE);
                    }
                    item.append(text, n);
                    item += eol_text(eol);
                }
            } else if (e->multipart) {
                item += "multipart";
            } else {
                decoded.clear();
                const int form =
                    std::strncmp(e->media_type, "text/", 5) == 0 ? MOX_BODY_TEXT : MOX_BODY_BYTES;
                if (pieces) {
                    EXPECT_TRUE(mox_walk_read_body(w, reader, form, MOX_LINES_ASIS));
                } else {
                    EXPECT_TRUE(mox_walk_begin_body(w, reader, form, MOX_LINES_ASIS));
                    uint64_t n = 0;
                    mox_eol eol = MOX_EOL_NONE;
                    while (const char *line = mox_walk_next_line(w, &n, &eol))
                        EXPECT_TRUE(mox_body_reader_line(reader, line, n, eol));
                    EXPECT_TRUE(mox_body_reader_end(reader));
                }
                item += decoded + " (" + std::to_string(mox_body_reader_size(reader)) + ", " +
                        std::to_string(mox_body_reader_flags(reader)) + ")";
            }
            out.items.push_back(item);
        }
        EXPECT_FALSE(mox_walk_failed(w));
        if (pass == 0)
            out.bytes = mox_walk_bytes(w);
        mox_body_reader_free(reader);
        mox_walk_free(w);
    }
    return out;
}

std::string filled(char c, size_t n, std::initializer_list<std::pair<size_t, std::string>> at)
{
    std::string s(n, c);
    for (const auto &[offset, text] : at)
        s.replace(offset, text.size(), text);
    return s;
}

// Messages with lines of a few pieces' length: in pieces the walk gives the
// same lines (joined), the same entities and the same decoded bodies as
// whole, from memory and through a descriptor; a line that could be a
// boundary line, or a uuencoded file's "begin" or "end" line, comes whole
// and acts as one.
TEST(WalkPieces, SameMessageAsWholeLines)
{
    const std::string head = "From: a@b.c\nMIME-Version: 1.0\n";
    const std::string text = filled('x', 3 * kPiece + 5, {{kPiece - 1, "\r"}, {2 * kPiece, "y"}});
    std::string base64;
    for (size_t i = 0; base64.size() < 2 * kPiece + 3; ++i)
        base64 += "SGVsbG8sIHdvcmxkIQ";
    const std::string qp = filled(
        'q', 2 * kPiece + 9, {{kPiece - 2, "=C3=A9"}, {kPiece + 70, "  \t"}, {2 * kPiece, "="}});
    std::string utf8;
    while (utf8.size() < 2 * kPiece + 7)
        utf8 += "\xe2\x82\xac\xc3\xa9";
    const std::string padding(kPiece + 10, ' ');
    const std::string long_boundary(kPiece + 100, 'L');
    struct Case {
        const char *name;
        std::string message;
        size_t pieces; // at least this many pieces
        size_t parts;  // entities
        // The longest line that comes whole: one that could be a boundary
        // line or a uuencoded file's "begin" or "end" line.
        size_t whole = kPiece + 1;
    };
    const Case cases[] = {
        {"plain text, LF and CR LF", head + "\n" + text + "\n" + text + "\r\nshort\n" + text, 9, 1},
        {"a line of a piece and one byte ending in CR LF",
         head + "\n" + std::string(kPiece, 'a') + "\r\n" + std::string(kPiece + 1, 'b') + "\r\n",
         1,
         1},
        {"base64 in one line",
         head +
             "Content-Type: multipart/mixed; boundary=BB\n\n--BB\n"
             "Content-Transfer-Encoding: base64\n\n" +
             base64 + "\n--BB--\n",
         2,
         2},
        {"quoted-printable",
         head +
             "Content-Type: text/plain; charset=utf-8\n"
             "Content-Transfer-Encoding: quoted-printable\n\n" +
             qp + "\n" + qp + "=\n",
         4,
         1},
        {"UTF-8 text", head + "Content-Type: text/plain; charset=utf-8\n\n" + utf8 + "\n", 2, 1},
        {"lines beginning as boundary lines",
         head + "Content-Type: multipart/mixed; boundary=BB\n\n--BB\n\n--BB" +
             std::string(2 * kPiece, 'x') + "\n--BB" + padding + "\n" + "--BB--" + padding +
             "x\n--BB--" + padding + "\nepilogue " + text + "\n",
         2,
         3,
         padding.size() + 7},
        {"a boundary longer than a piece",
         head + "Content-Type: multipart/mixed; boundary=\"" + long_boundary + "\"\n\n--" +
             long_boundary + "\n\n" + text + "\n--" + long_boundary + "\n\nsecond\n--" +
             long_boundary + "--\n",
         3,
         3},
        {"preamble",
         head + "Content-Type: multipart/mixed; boundary=BB\n\n" + text + "\n",
         0,
         1,
         text.size()},
        {"attached message",
         head +
             "Content-Type: multipart/mixed; boundary=BB\n\n--BB\n"
             "Content-Type: message/rfc822\n\nSubject: in\n\n" +
             text + "\n--BB--\n",
         3,
         2},
        {"uuencoded text",
         head + "\n" + text + "\nb" + text + "\ne" + text + "\nbegin 644 f\n#86)C\n`\nend\n" +
             text + "\n",
         6,
         3,
         text.size() + 1},
        {"without headers, without a last LF", text + "\n" + text, 6, 1},
        {"a part without headers",
         head + "Content-Type: multipart/mixed; boundary=BB\n\n--BB\n" + text + "\nX: y\n" + text +
             "\n--BB\nX: y\n" + text + "\n--BB--\n",
         9,
         3},
    };
    for (const Case &c : cases) {
        for (bool memory : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (memory ? " (memory)" : " (descriptor)"));
            const Walked whole = walk(c.message, memory, false);
            const Walked cut = walk(c.message, memory, true);
            EXPECT_EQ(cut.items, whole.items);
            EXPECT_EQ(cut.bytes, whole.bytes);
            EXPECT_EQ(whole.items.size(), 2 * c.parts); // lines, then bodies
            EXPECT_EQ(whole.pieces, 0u);
            EXPECT_GE(cut.pieces, c.pieces);
            EXPECT_LE(cut.longest, c.whole);
        }
    }
}

// The whole-line calls hold a long line once: the parser's copy of the
// line handed out is the line itself, its length as mox_line_length tells
// it, and reading goes on after it (long lines in a row, short lines
// between), from memory and through a descriptor.
TEST(WholeLongLines, ParserKeepsTheLineOnce)
{
    const std::string first(3u << 20, 'a');
    const std::string second = filled('b', (2u << 20) + 3, {{1000, std::string(1, '\0')}});
    const std::string message = "Subject: x\n\n" + first + "\n" + second + "\r\nshort\n" + first;
    for (bool memory : {true, false}) {
        SCOPED_TRACE(memory ? "memory" : "descriptor");
        Source source(message, memory);
        mox_parser *p = source.parser;
        // Whole lines past the default line limit, as a caller who lifts it
        // reads them.
        ASSERT_EQ(mox_set_limit(p, MOX_LIMIT_LINE_BYTES, 0), 1);
        while (mox_next_header(p) != nullptr) {
        }
        std::vector<std::string> lines;
        while (const char *line = mox_next_line(p)) {
            lines.emplace_back(line, mox_line_length(p));
            ASSERT_NE(p->line, nullptr);
            // The copy is the text up to a NUL, as for any line.
            EXPECT_EQ(std::string(p->line), std::string(line));
        }
        EXPECT_EQ(lines, (std::vector<std::string>{first, second, "short", first}));
        EXPECT_TRUE(mox_is_eof(p));
    }
}

} // namespace
