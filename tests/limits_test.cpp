// Limits for mail from strangers (mox_set_limit): for each limit a message
// at the limit reads exactly as without it, and one past it reads on with
// the limit's defect, as the walk documents it, losing nothing but what a
// cut field drops.  Each case is read from memory and from a file; the line
// reader's pieces also from reads of one, two and three bytes, where a
// line's CR and LF arrive apart.  Memory bounds are checked by making every
// allocation above a size fail: a message whose fields or lines would need
// more still reads to its end.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "mox.h"
#include "mox.hpp"

namespace {

using Log = std::vector<std::string>;

struct Limit {
    int32_t code;
    uint64_t value;
};

std::string eol_mark(mox_eol eol)
{
    return eol == MOX_EOL_CRLF ? "\\r\\n" : eol == MOX_EOL_LF ? "\\n" : "";
}

// The walk as text: each entity ("= index type id depth"), its header lines
// ("h name: ..." as read), its body lines with their breaks ("b text\n";
// a piece of a longer line shows no break), then the defects ("! entity
// name").
Log walk_log(mox_parser *parser, const std::vector<Limit> &limits, int32_t flags = 0)
{
    Log log;
    if (parser == nullptr)
        return {"begin failed"};
    for (const Limit &l : limits)
        EXPECT_EQ(mox_set_limit(parser, l.code, l.value), 1);
    mox_walk *walk = mox_walk_new(parser);
    mox_walk_set_flags(walk, flags);
    while (const mox_entity *e = mox_walk_next(walk)) {
        Log fields;
        while (const char *line = mox_walk_next_field(walk, nullptr, nullptr))
            fields.push_back(std::string("h ") + line);
        // The entity's fields are known once its headers are read.
        log.push_back("= " + std::to_string(e->index) + " " + e->media_type + " " + e->part_id +
                      " " + std::to_string(e->depth));
        log.insert(log.end(), fields.begin(), fields.end());
        // An attached message is descended into only while its body is
        // unread.
        if ((flags & MOX_WALK_MESSAGES) && std::strcmp(e->media_type, "message/rfc822") == 0)
            continue;
        uint64_t n = 0;
        mox_eol eol = MOX_EOL_NONE;
        while (const char *line = mox_walk_next_line(walk, &n, &eol))
            log.push_back("b " + std::string(line, n) + eol_mark(eol));
    }
    size_t count = 0;
    const mox_defect *d = mox_walk_defects(walk, &count);
    for (size_t i = 0; i < count; ++i)
        log.push_back("! " + std::to_string(d[i].entity) + " " + mox_defect_name(d[i].kind));
    EXPECT_FALSE(mox_walk_failed(walk));
    mox_walk_free(walk);
    mox_end(parser);
    return log;
}

Log walk_memory(const std::string &message, const std::vector<Limit> &limits, int32_t flags = 0)
{
    std::string copy = message;
    mox_block block{copy.data(), copy.size()};
    return walk_log(mox_begin(MOX_SRC_BUFFER, &block), limits, flags);
}

Log walk_file(const std::string &message, const std::vector<Limit> &limits, int32_t flags = 0)
{
    int fd = memfd_create("message", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    lseek(fd, 0, SEEK_SET);
    int32_t source = fd;
    Log log = walk_log(mox_begin(MOX_SRC_FD, &source), limits, flags);
    close(fd);
    return log;
}

struct WalkCase {
    const char *name;
    const char *message;
    std::vector<Limit> limits;
    Log expected;
    int32_t flags = 0;
};

void check(const WalkCase &c)
{
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk_memory(c.message, c.limits, c.flags), c.expected) << "from memory";
    EXPECT_EQ(walk_file(c.message, c.limits, c.flags), c.expected) << "from a file";
}

const char *const kThreeFields = "A: 1\nB: 2\nC: 3\n\nbody\n";

const Log kThreeFieldsWhole = {"= 0 text/plain 1 0", "h A: 1", "h B: 2", "h C: 3", "b body\\n"};

// Past the block's limit, the field that would pass it and the rest of
// the block are the body's first lines: nothing is dropped.
const Log kThreeFieldsCut = {
    "= 0 text/plain 1 0", "h A: 1", "h B: 2", "b C: 3\\n", "b \\n", "b body\\n"};

TEST(Limits, HeaderBlock)
{
    const std::vector<WalkCase> cases = {
        {"bytes at the limit", kThreeFields, {{MOX_LIMIT_HEADER_BYTES, 15}}, kThreeFieldsWhole},
        {"bytes one past",
         kThreeFields,
         {{MOX_LIMIT_HEADER_BYTES, 14}},
         [] {
             Log l = kThreeFieldsCut;
             l.push_back("! 0 header-bytes-limit");
             return l;
         }()},
        {"fields at the limit", kThreeFields, {{MOX_LIMIT_FIELDS, 3}}, kThreeFieldsWhole},
        {"fields one past",
         kThreeFields,
         {{MOX_LIMIT_FIELDS, 2}},
         [] {
             Log l = kThreeFieldsCut;
             l.push_back("! 0 fields-limit");
             return l;
         }()},
        // A block ended inside a folded field: its continuation line is the
        // body's first line.
        {"bytes past inside a fold",
         "A: 1\nB: 2\n more\n\nbody\n",
         {{MOX_LIMIT_HEADER_BYTES, 12}},
         {"= 0 text/plain 1 0",
          "h A: 1",
          "h B: 2",
          "b  more\\n",
          "b \\n",
          "b body\\n",
          "! 0 header-bytes-limit"}},
        // Line breaks count: CR LF is two bytes.
        {"bytes with CR LF at the limit",
         "A: 1\r\nB: 2\r\n\r\nbody\r\n",
         {{MOX_LIMIT_HEADER_BYTES, 12}},
         {"= 0 text/plain 1 0", "h A: 1", "h B: 2", "b body\\r\\n"}},
        {"bytes with CR LF one past",
         "A: 1\r\nB: 2\r\n\r\nbody\r\n",
         {{MOX_LIMIT_HEADER_BYTES, 11}},
         {"= 0 text/plain 1 0",
          "h A: 1",
          "b B: 2\\r\\n",
          "b \\r\\n",
          "b body\\r\\n",
          "! 0 header-bytes-limit"}},
        // Each part's block is counted on its own.
        {"fields of each part",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nA: 1\nB: 2\n\none\n--b\nC: "
         "3\n\ntwo\n--b--\n",
         {{MOX_LIMIT_FIELDS, 1}},
         {"= 0 multipart/mixed  0",
          "h Content-Type: multipart/mixed; boundary=b",
          "= 1 text/plain 1 1",
          "h A: 1",
          "b B: 2\\n",
          "b \\n",
          "b one\\n",
          "= 2 text/plain 2 1",
          "h C: 3",
          "b two\\n",
          "! 1 fields-limit"}},
    };
    for (const WalkCase &c : cases)
        check(c);
}

TEST(Limits, FieldBytes)
{
    const char *message = "Subject: abcdef\n folded\nTo: x\n\nbody\n";
    const std::vector<WalkCase> cases = {
        // The logical line is "Subject: abcdeffolded" (21 bytes).
        {"at the limit",
         message,
         {{MOX_LIMIT_FIELD_BYTES, 21}},
         {"= 0 text/plain 1 0", "h Subject: abcdeffolded", "h To: x", "b body\\n"}},
        {"one past",
         message,
         {{MOX_LIMIT_FIELD_BYTES, 20}},
         {"= 0 text/plain 1 0",
          "h Subject: abcdeffolde",
          "h To: x",
          "b body\\n",
          "! 0 field-bytes-limit"}},
        // The rest of a cut field is dropped, its fold lines with it.
        {"cut in the first line",
         message,
         {{MOX_LIMIT_FIELD_BYTES, 12}},
         {"= 0 text/plain 1 0", "h Subject: abc", "h To: x", "b body\\n", "! 0 field-bytes-limit"}},
    };
    for (const WalkCase &c : cases)
        check(c);
}

const char *const kThreeParts = "Content-Type: multipart/mixed; boundary=b\n"
                                "\n"
                                "--b\n"
                                "\n"
                                "one\n"
                                "--b\n"
                                "\n"
                                "two\n"
                                "--b\n"
                                "Content-Type: text/html\n"
                                "\n"
                                "three\n"
                                "--b--\n"
                                "epilogue\n";

TEST(Limits, Parts)
{
    const Log whole = {"= 0 multipart/mixed  0",
                       "h Content-Type: multipart/mixed; boundary=b",
                       "= 1 text/plain 1 1",
                       "b one\\n",
                       "= 2 text/plain 2 1",
                       "b two\\n",
                       "= 3 text/html 3 1",
                       "h Content-Type: text/html",
                       "b three\\n"};
    const std::vector<WalkCase> cases = {
        {"at the limit", kThreeParts, {{MOX_LIMIT_PARTS, 3}}, whole},
        {"no limit", kThreeParts, {{MOX_LIMIT_PARTS, 0}}, whole},
        // The part past the limit and all after it, boundary lines and
        // epilogue included, are one leaf read as it stands.
        {"one past",
         kThreeParts,
         {{MOX_LIMIT_PARTS, 2}},
         {"= 0 multipart/mixed  0",
          "h Content-Type: multipart/mixed; boundary=b",
          "= 1 text/plain 1 1",
          "b one\\n",
          "= 2 text/plain 2 1",
          "b two\\n",
          "= 3 application/octet-stream 3 1",
          "b Content-Type: text/html\\n",
          "b \\n",
          "b three\\n",
          "b --b--\\n",
          "b epilogue\\n",
          "! 3 parts-limit"}},
        // Parts inside parts count alike.
        {"nested, one past",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: multipart/mixed; "
         "boundary=c\n\n--c\n\nin\n--c--\n--b\n\nout\n--b--\n",
         {{MOX_LIMIT_PARTS, 2}},
         {"= 0 multipart/mixed  0",
          "h Content-Type: multipart/mixed; boundary=b",
          "= 1 multipart/mixed 1 1",
          "h Content-Type: multipart/mixed; boundary=c",
          "= 2 text/plain 1.1 2",
          "b in\\n",
          "= 3 application/octet-stream 2 1",
          "b --b\\n",
          "b \\n",
          "b out\\n",
          "b --b--\\n",
          "! 3 parts-limit"}},
    };
    for (const WalkCase &c : cases)
        check(c);
}

// Attached messages and uuencoded files are parts too: past the limit none
// begins, and its lines stay in the part they were in.
TEST(Limits, PartsOfAttachedMessagesAndUuencodedFiles)
{
    const char *attached = "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: "
                           "message/rfc822\n\nSubject: in\n\ninner\n--b--\n";
    const char *uuencoded = "\ntext\nbegin 644 a.bin\n#86)C\n`\nend\nafter\n";
    const std::vector<WalkCase> cases = {
        {"attached message at the limit",
         attached,
         {{MOX_LIMIT_PARTS, 2}},
         {"= 0 multipart/mixed  0",
          "h Content-Type: multipart/mixed; boundary=b",
          "= 1 message/rfc822 1 1",
          "h Content-Type: message/rfc822",
          "= 2 text/plain 1.1 2",
          "h Subject: in",
          "b inner\\n"},
         MOX_WALK_MESSAGES},
        {"attached message one past",
         attached,
         {{MOX_LIMIT_PARTS, 1}},
         {"= 0 multipart/mixed  0",
          "h Content-Type: multipart/mixed; boundary=b",
          "= 1 message/rfc822 1 1",
          "h Content-Type: message/rfc822",
          "! 1 parts-limit"},
         MOX_WALK_MESSAGES},
        {"uuencoded file at the limit",
         uuencoded,
         {{MOX_LIMIT_PARTS, 2}},
         {"= 0 text/plain 1 0",
          "b text\\n",
          "b ",
          "= 1 application/octet-stream 1.u1 0",
          "b begin 644 a.bin\\n",
          "b #86)C\\n",
          "b `\\n",
          "b end\\n",
          "= 2 text/plain 1 0",
          "b after\\n"},
         MOX_WALK_UUENCODED},
        // The text after the file would be one more part: it stays the
        // file's.
        {"uuencoded file one past",
         uuencoded,
         {{MOX_LIMIT_PARTS, 1}},
         {"= 0 text/plain 1 0",
          "b text\\n",
          "b ",
          "= 1 application/octet-stream 1.u1 0",
          "b begin 644 a.bin\\n",
          "b #86)C\\n",
          "b `\\n",
          "b end\\n",
          "b after\\n",
          "! 1 parts-limit"},
         MOX_WALK_UUENCODED},
    };
    for (const WalkCase &c : cases)
        check(c);
}

// The parser without the message model stops pushing boundaries at the
// depth limit: the multipart there reads as one body.
TEST(Limits, DepthOfTheBoundaryStack)
{
    std::string m = "Content-Type: multipart/mixed; boundary=b1\n\n";
    for (int i = 1; i < 5; ++i)
        m += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=b" +
             std::to_string(i + 1) + "\n\n";
    m += "--b5\n\ntext\n--b5--\n--b4--\n--b3--\n--b2--\n--b1--\n";
    for (uint64_t limit : {5, 3}) {
        SCOPED_TRACE("depth " + std::to_string(limit));
        mox_block block{m.data(), m.size()};
        mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
        ASSERT_EQ(mox_set_limit(parser, MOX_LIMIT_DEPTH, limit), 1);
        while (mox_next_header(parser) != nullptr) {
        }
        while (mox_next_line(parser) != nullptr) {
        }
        int most = 0;
        for (int parts = 0; parts < 100 && !mox_is_eof(parser) && mox_part_begin(parser); ++parts) {
            while (mox_part_next_header(parser) != nullptr) {
            }
            while (mox_part_next_line(parser) != nullptr) {
            }
            most = std::max<int>(most, parser->boundaries ? parser->boundaries->depth : 0);
        }
        EXPECT_EQ(most, static_cast<int>(limit));
        EXPECT_EQ(parser->push_refused, limit < 5 ? 1 : 0);
        mox_end(parser);
    }
}

const char *const kNested = "Content-Type: multipart/mixed; boundary=b\n"
                            "\n"
                            "--b\n"
                            "Content-Type: multipart/alternative; boundary=c\n"
                            "\n"
                            "--c\n"
                            "\n"
                            "deep\n"
                            "--c--\n"
                            "--b\n"
                            "\n"
                            "flat\n"
                            "--b--\n";

TEST(Limits, Depth)
{
    const std::vector<WalkCase> cases = {
        {"at the limit",
         kNested,
         {{MOX_LIMIT_DEPTH, 2}},
         {"= 0 multipart/mixed  0",
          "h Content-Type: multipart/mixed; boundary=b",
          "= 1 multipart/alternative 1 1",
          "h Content-Type: multipart/alternative; boundary=c",
          "= 2 text/plain 1.1 2",
          "b deep\\n",
          "= 3 text/plain 2 1",
          "b flat\\n"}},
        // The multipart at the limit is one leaf: its parts stay in its body.
        {"one past",
         kNested,
         {{MOX_LIMIT_DEPTH, 1}},
         {"= 0 multipart/mixed  0",
          "h Content-Type: multipart/mixed; boundary=b",
          "= 1 multipart/alternative 1 1",
          "h Content-Type: multipart/alternative; boundary=c",
          "b --c\\n",
          "b \\n",
          "b deep\\n",
          "b --c--\\n",
          "= 2 text/plain 2 1",
          "b flat\\n",
          "! 1 depth-limit"}},
        // An attached message below the limit is descended into; at it, it
        // stays its part's body.
        {"attached message at the limit",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: "
         "message/rfc822\n\nSubject: in\n\ninner\n--b--\n",
         {{MOX_LIMIT_DEPTH, 2}},
         {"= 0 multipart/mixed  0",
          "h Content-Type: multipart/mixed; boundary=b",
          "= 1 message/rfc822 1 1",
          "h Content-Type: message/rfc822",
          "= 2 text/plain 1.1 2",
          "h Subject: in",
          "b inner\\n"},
         MOX_WALK_MESSAGES},
        {"attached message one past",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: "
         "message/rfc822\n\nSubject: in\n\ninner\n--b--\n",
         {{MOX_LIMIT_DEPTH, 1}},
         {"= 0 multipart/mixed  0",
          "h Content-Type: multipart/mixed; boundary=b",
          "= 1 message/rfc822 1 1",
          "h Content-Type: message/rfc822",
          "! 1 depth-limit"},
         MOX_WALK_MESSAGES},
    };
    for (const WalkCase &c : cases)
        check(c);
}

TEST(Limits, LineBytes)
{
    const std::vector<WalkCase> cases = {
        {"at the limit",
         "\n0123456789\nx\n",
         {{MOX_LIMIT_LINE_BYTES, 10}},
         {"= 0 text/plain 1 0", "b 0123456789\\n", "b x\\n"}},
        // Pieces of the limit's size, each but the last without a break:
        // written back with their breaks they are the line.
        {"one past",
         "\n0123456789\nx\n",
         {{MOX_LIMIT_LINE_BYTES, 9}},
         {"= 0 text/plain 1 0", "b 012345678", "b 9\\n", "b x\\n", "! 0 line-bytes-limit"}},
        {"several pieces, CR LF",
         "\n0123456789\r\n",
         {{MOX_LIMIT_LINE_BYTES, 4}},
         {"= 0 text/plain 1 0", "b 0123", "b 4567", "b 89\\r\\n", "! 0 line-bytes-limit"}},
        // A piece that begins "--" is inside a line: never a boundary.
        {"a piece is no boundary line",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nabcde--b\n--b--\n",
         {{MOX_LIMIT_LINE_BYTES, 5}},
         {"= 0 multipart/mixed  0",
          "h Content-Type: multipart/mixed; boundary=b",
          "= 1 text/plain 1 1",
          "b abcde",
          "b --b\\n",
          "! 1 line-bytes-limit"}},
        // Nor is a line's first piece: the boundary line is the whole line.
        {"a first piece is no boundary line",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n--bbb\n--b--\n",
         {{MOX_LIMIT_LINE_BYTES, 3}},
         {"= 0 multipart/mixed  0",
          "h Content-Type: multipart/mixed; boundary=b",
          "= 1 text/plain 1 1",
          "b --b",
          "b bb\\n",
          "b --b",
          "b --\\n",
          "! 1 line-bytes-limit",
          "! 0 boundary-not-closed"}},
        // In a header block the pieces are joined again.
        {"a long header line",
         "Subject: 0123456789\n next\n\nbody\n",
         {{MOX_LIMIT_LINE_BYTES, 5}},
         {"= 0 text/plain 1 0", "h Subject: 0123456789next", "b body\\n"}},
        // The rest of a long line beginning "begin 644 ..." opens no file.
        {"a piece is no uuencode begin line",
         "\nxxxxbegin 644 a.bin\n",
         {{MOX_LIMIT_LINE_BYTES, 4}},
         {"= 0 text/plain 1 0",
          "b xxxx",
          "b begi",
          "b n 64",
          "b 4 a.",
          "b bin\\n",
          "! 0 line-bytes-limit"},
         MOX_WALK_UUENCODED},
    };
    for (const WalkCase &c : cases)
        check(c);
}

// A line reader fed by reads of `step` bytes: CR and LF come in reads of
// their own.
struct Chunks {
    std::string text;
    size_t at = 0;
    size_t step = 1;
};

int64_t read_chunks(void *context, char *bytes, uint64_t n)
{
    auto *c = static_cast<Chunks *>(context);
    size_t k = std::min<size_t>({c->step, static_cast<size_t>(n), c->text.size() - c->at});
    std::memcpy(bytes, c->text.data() + c->at, k);
    c->at += k;
    return static_cast<int64_t>(k);
}

Log reader_pieces(const std::string &input, uint64_t max, size_t step)
{
    Chunks chunks{input, 0, step};
    mox_line_reader *reader = mox_line_reader_new(-2, 16);
    reader->read = read_chunks;
    reader->read_context = &chunks;
    reader->line_max = max;
    Log log;
    while (const char *line = mox_line_reader_next(reader))
        log.push_back(std::string(line, reader->line->length) +
                      eol_mark(static_cast<mox_eol>(reader->eol)) +
                      (reader->continued ? " (continued)" : ""));
    mox_line_reader_free(reader);
    return log;
}

TEST(Limits, LineReaderPieces)
{
    struct Case {
        const char *input;
        uint64_t max;
        Log expected;
    };
    const std::vector<Case> cases = {
        {"abc\r\nd\n", 3, {"abc\\r\\n", "d\\n"}},
        {"abcd\r\n", 3, {"abc", "d\\r\\n (continued)"}},
        // A CR that no LF follows is a byte of the line: past the limit it
        // begins the next piece.
        {"abc\rd\n", 3, {"abc", "\rd\\n (continued)"}},
        {"abc\r", 3, {"abc", "\r (continued)"}},
        {"abcdefg", 3, {"abc", "def (continued)", "g (continued)"}},
        {"ab\n\ncd", 2, {"ab\\n", "\\n", "cd"}},
        {"a\r\r\n", 1, {"a", "\r\\r\\n (continued)"}},
    };
    for (const Case &c : cases)
        for (size_t step : {1, 2, 3, 15}) {
            SCOPED_TRACE(std::string(c.input) + " in reads of " + std::to_string(step));
            EXPECT_EQ(reader_pieces(c.input, c.max, step), c.expected);
        }
}

// Random messages under random small limits: the walk ends without a
// fault, and reads the same from memory as through reads of a few bytes
// (where a line's pieces, and a CR before its LF, fall across reads).
TEST(Limits, RandomMessagesReadAlikeFromMemoryAndInSmallReads)
{
    const char *const kLines[] = {"A: 1",
                                  "Subject: a longer value here",
                                  " folded",
                                  "\tfolded too",
                                  "no colon here",
                                  "Content-Type: multipart/mixed; boundary=b",
                                  "Content-Type: multipart/mixed; boundary=c",
                                  "Content-Type: message/rfc822",
                                  "--b",
                                  "--b--",
                                  "--c",
                                  "--c--",
                                  "",
                                  "",
                                  "text",
                                  "begin 644 f",
                                  "#86)C",
                                  "end",
                                  "0123456789012345678901234567890123456789"};
    std::mt19937 rng(20261213);
    std::uniform_int_distribution<size_t> pick(0, std::size(kLines) - 1);
    for (int round = 0; round < 2000; ++round) {
        std::string message;
        const int lines = std::uniform_int_distribution<int>(1, 30)(rng);
        for (int i = 0; i < lines; ++i)
            message += std::string(kLines[pick(rng)]) + (rng() % 3 == 0 ? "\r\n" : "\n");
        std::vector<Limit> limits;
        for (int32_t limit = 1; limit <= MOX_LIMIT_LAST; ++limit)
            if (rng() % 2 == 0) {
                const uint64_t most = limit == MOX_LIMIT_DEPTH || limit == MOX_LIMIT_PARTS ||
                                              limit == MOX_LIMIT_FIELDS
                                          ? 4
                                          : 40;
                limits.push_back({limit, 1 + rng() % most});
            }
        const int32_t flags = static_cast<int32_t>(rng() % 4);
        const Log memory = walk_memory(message, limits, flags);
        Chunks chunks{message, 0, 1 + rng() % 7};
        int32_t none = -2;
        mox_parser *parser = mox_begin(MOX_SRC_FD, &none);
        parser->unfolder->reader->read = read_chunks;
        parser->unfolder->reader->read_context = &chunks;
        const Log small_reads = walk_log(parser, limits, flags);
        if (memory != small_reads) {
            ADD_FAILURE() << "round " << round << ", reads of " << chunks.step;
            EXPECT_EQ(memory, small_reads) << message;
            return;
        }
    }
}

TEST(Limits, Names)
{
    for (int32_t limit = 1; limit <= MOX_LIMIT_LAST; ++limit) {
        const char *name = mox_limit_name(limit);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(mox_limit_code(name), limit) << name;
    }
    EXPECT_EQ(mox_limit_code("HEADER-BYTES"), MOX_LIMIT_HEADER_BYTES);
    EXPECT_EQ(mox_limit_code("header_bytes"), 0);
    EXPECT_EQ(mox_limit_name(0), nullptr);
    EXPECT_EQ(mox_limit_name(MOX_LIMIT_LAST + 1), nullptr);

    mox_parser *parser = mox_begin(0, nullptr);
    for (int32_t limit = 1; limit <= MOX_LIMIT_LAST; ++limit)
        EXPECT_EQ(mox_get_limit(parser, limit), mox_limit_default(limit)) << limit;
    EXPECT_EQ(mox_set_limit(parser, MOX_LIMIT_DEPTH, MOX_BOUNDARY_MAX + 1), 0);
    EXPECT_EQ(mox_get_limit(parser, MOX_LIMIT_DEPTH), mox_limit_default(MOX_LIMIT_DEPTH));
    EXPECT_EQ(mox_set_limit(parser, 99, 1), 0);
    EXPECT_EQ(mox_set_limit(parser, MOX_LIMIT_PARTS, 7), 1);
    EXPECT_EQ(mox_get_limit(parser, MOX_LIMIT_PARTS), 7u);
    mox_restart(parser, nullptr);
    EXPECT_EQ(mox_get_limit(parser, MOX_LIMIT_PARTS), 7u) << "kept across a restart";
    mox_end(parser);
}

// The limits of an archive's parser hold for each of its messages.
TEST(Limits, Mbox)
{
    const std::string archive = "From a\nA: 1\nB: 2\n\none\n\nFrom b\nC: 3\nD: 4\n\ntwo\n";
    mox_mbox *mbox = mox_mbox_open_memory(archive.data(), archive.size(), 0);
    ASSERT_EQ(mox_mbox_set_limit(mbox, MOX_LIMIT_FIELDS, 1), 1);
    EXPECT_EQ(mox_mbox_set_limit(mbox, MOX_LIMIT_DEPTH, 1000), 0);
    Log log;
    while (mox_parser *parser = mox_mbox_next(mbox)) {
        mox_walk *walk = mox_walk_new(parser);
        while (mox_walk_next(walk) != nullptr) {
            while (const char *line = mox_walk_next_field(walk, nullptr, nullptr))
                log.push_back(std::string("h ") + line);
            while (const char *line = mox_walk_next_line(walk, nullptr, nullptr))
                log.push_back(std::string("b ") + line);
        }
        size_t count = 0;
        const mox_defect *d = mox_walk_defects(walk, &count);
        log.push_back(count == 1 ? mox_defect_name(d[0].kind)
                                 : "defects: " + std::to_string(count));
        mox_walk_free(walk);
    }
    mox_mbox_free(mbox);
    EXPECT_EQ(log,
              (Log{"h A: 1",
                   "b B: 2",
                   "b ",
                   "b one",
                   "fields-limit",
                   "h C: 3",
                   "b D: 4",
                   "b ",
                   "b two",
                   "fields-limit"}));

    // The envelope line is kept to the line limit; the message after it
    // is whole.
    mbox = mox_mbox_open_memory(archive.data(), archive.size(), 0);
    ASSERT_EQ(mox_mbox_set_limit(mbox, MOX_LIMIT_LINE_BYTES, 3), 1);
    Log envelopes;
    while (mox_parser *parser = mox_mbox_next(mbox)) {
        uint64_t n = 0;
        const char *envelope = mox_mbox_envelope(mbox, &n);
        mox_header *h = mox_next_header(parser);
        envelopes.push_back(std::string(envelope, n) + " " + (h ? h->raw : "none"));
    }
    mox_mbox_free(mbox);
    EXPECT_EQ(envelopes, (Log{"Fro A: 1", "Fro C: 3"}));
}

// What one message makes the reader hold stays within the limits: with
// every allocation above 4 MiB failing, a message of a million header
// fields, and one whose header line or body line runs to 32 MiB, read to
// its end with the defaults and their defects.  Without the limits the
// long lines exhaust that memory (the fields, read one at a time, do not).
TEST(Limits, MemoryBound)
{
    std::string fields;
    for (int i = 0; i < 1000000; ++i)
        fields += "X: y\n";
    fields += "\nbody\n";
    const std::string long_header = "Subject: " + std::string(32u << 20, 'a') + "\n\nbody\n";
    const std::string long_body = "Subject: s\n\n" + std::string(32u << 20, 'a') + "\n";

    struct Case {
        const char *name;
        const std::string &message;
        uint64_t headers;
        int32_t defect;
    };
    const Case cases[] = {
        {"a million fields", fields, 10000, MOX_DEFECT_FIELDS_LIMIT},
        {"a 32 MiB header line", long_header, 1, MOX_DEFECT_HEADER_BYTES_LIMIT},
        {"a 32 MiB body line", long_body, 1, MOX_DEFECT_LINE_BYTES_LIMIT},
    };
    for (const Case &c : cases)
        for (bool limited : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (limited ? "" : ", no limits"));
            int fd = memfd_create("message", 0);
            ASSERT_EQ(write(fd, c.message.data(), c.message.size()),
                      static_cast<ssize_t>(c.message.size()));
            lseek(fd, 0, SEEK_SET);
            int32_t source = fd;
            mox_parser *parser = mox_begin(MOX_SRC_FD, &source);
            if (!limited)
                for (int32_t limit = 1; limit <= MOX_LIMIT_LAST; ++limit)
                    mox_set_limit(parser, limit, 0);
            mox_walk *walk = mox_walk_new(parser);
            uint64_t headers = 0, lines = 0, bytes = 0;
            {
                moxtest::AllocFailure big(moxtest::AllocFailure::SizeLimit{4u << 20});
                while (mox_walk_next(walk) != nullptr) {
                    while (mox_walk_next_field(walk, nullptr, nullptr) != nullptr)
                        ++headers;
                    uint64_t n = 0;
                    mox_eol eol = MOX_EOL_NONE;
                    while (mox_walk_next_line(walk, &n, &eol) != nullptr) {
                        ++lines;
                        bytes += n + (eol == MOX_EOL_CRLF ? 2 : eol);
                    }
                }
            }
            size_t count = 0;
            const mox_defect *d = mox_walk_defects(walk, &count);
            if (limited) {
                EXPECT_FALSE(mox_walk_failed(walk));
                EXPECT_EQ(headers, c.headers);
                ASSERT_GE(count, 1u);
                EXPECT_EQ(d[0].kind, c.defect);
                EXPECT_GT(lines, 0u);
            } else if (c.defect != MOX_DEFECT_FIELDS_LIMIT) {
                // The reader could not hold a field or a line that large.
                EXPECT_TRUE(mox_walk_failed(walk) || bytes < c.message.size() / 2);
            }
            mox_walk_free(walk);
            mox_end(parser);
            close(fd);
        }
}

// The C++ layer: a parser's limits hold for it and its restarts, an
// archive's for each of its messages.
TEST(Limits, Cxx)
{
    const std::string message = "A: 1\nB: 2\n\nbody\n";
    auto read = [](mox::parser &p) {
        Log log;
        for (const mox::header &h : p.headers())
            log.push_back("h " + std::string(h.name().value_or("")));
        for (std::string_view line : p.lines())
            log.push_back("b " + std::string(line));
        for (const mox_defect &d : p.defects())
            log.push_back(std::string("! ") + mox_defect_name(d.kind));
        return log;
    };
    const Log cut = {"h A", "b B: 2", "b ", "b body", "! fields-limit"};

    auto parsed = mox::parser::from_memory(message);
    ASSERT_TRUE(parsed);
    mox::parser &p = *parsed;
    EXPECT_EQ(p.get_limit(mox::limit::fields), 10000u);
    EXPECT_TRUE(p.set_limit(mox::limit::fields, 1));
    EXPECT_FALSE(p.set_limit(mox::limit::depth, 128));
    EXPECT_EQ(p.get_limit(mox::limit::fields), 1u);
    EXPECT_EQ(read(p), cut);
    // A restart from a descriptor begins a parser of another kind: the
    // limit goes with it.
    int fd = memfd_create("message", 0);
    ASSERT_EQ(write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    lseek(fd, 0, SEEK_SET);
    ASSERT_TRUE(p.restart(fd));
    EXPECT_EQ(read(p), cut);
    close(fd);

    const std::string archive = "From a\n" + message + "\nFrom b\n" + message;
    auto box = mox::mbox::from_memory(archive);
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->set_limit(mox::limit::fields, 1));
    Log both;
    while (mox::parser *m = box->next()) {
        Log one = read(*m);
        both.insert(both.end(), one.begin(), one.end());
    }
    Log expected = cut;
    expected.insert(expected.end(), cut.begin(), cut.end());
    EXPECT_EQ(both, expected);
}

} // namespace
