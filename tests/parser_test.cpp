// The parser handle: flags and sources of mox_begin, the top-level
// Content-type header, body lines, restart, end, the kept line, attaching a
// memory block, and allocation failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "mox.h"
#include "walk_log.h"

namespace {

// Gives "-" for a null pointer, so records and kept lines without text can still be compared as
// strings.
std::string show(const char *text)
{
    return text ? text : "-";
}

// A message in a file descriptor (an in-memory file), closed on scope exit.
struct MessageFd {
    int32_t fd;
    // Writes the whole message into an anonymous in-memory file and rewinds it, so the parser
    // reads from offset zero.
    explicit MessageFd(const std::string &message)
    {
        fd = memfd_create("message", 0);
        EXPECT_EQ(write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
        lseek(fd, 0, SEEK_SET);
    }
    ~MessageFd() { close(fd); }
};

// Collects the raw text of each top-level header record until mox_next_header returns null.
std::vector<std::string> headers(mox_parser *parser)
{
    std::vector<std::string> out;
    while (mox_header *h = mox_next_header(parser))
        out.push_back(show(h->raw));
    return out;
}

// Collects top-level body lines, taking each line's length from mox_line_length rather than from
// strlen.
std::vector<std::string> body(mox_parser *parser)
{
    std::vector<std::string> out;
    while (char *line = mox_next_line(parser))
        out.push_back(std::string(line, mox_line_length(parser)));
    return out;
}

// ---------------------------------------------------------------------------
// mox_begin

enum Source { kNone, kFd, kMemory, kFail };

// Pairs a flag word with the kind of source passed and the reading mode the parser should end up
// in.
struct BeginCase {
    int32_t flags;
    Source pass;   // what the source argument points to
    Source result; // how the parser reads, or kFail for NULL
};

// Every row passes the same message. Some rows pass a source that the flags do not accept, and
// mox_begin must then return null; the last row shows that the flag word need not be a small
// value.
const BeginCase kBeginCases[] = {
    {0, kNone, kNone},
    {1, kFd, kFd},
    {2, kMemory, kMemory},
    {3, kFd, kFd},
    {9, kFd, kFd},
    {11, kFd, kFd},
    {6, kMemory, kMemory},
    {18, kMemory, kMemory},
    {8, kFd, kFail},
    {10, kMemory, kFail},
    {4, kFd, kFail},
    {16, kFd, kFail},
    {12, kMemory, kFail},
    {-1, kFd, kFd},
};

TEST(ParserBegin, Flags)
{
    const std::string message = "Subject: hi\n\nbody\n";
    for (const BeginCase &c : kBeginCases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags));
        MessageFd file(message);
        std::string copy = message;
        mox_block block{copy.data(), copy.size()};
        void *source = c.pass == kFd       ? static_cast<void *>(&file.fd)
                       : c.pass == kMemory ? static_cast<void *>(&block)
                                           : nullptr;
        mox_parser *parser = mox_begin(c.flags, source);
        if (c.result == kFail) {
            EXPECT_EQ(parser, nullptr);
            continue;
        }
        ASSERT_NE(parser, nullptr);
        // The flag word is stored exactly as given, and a new parser starts with no header, no
        // kept line, no boundary stack and no part.
        EXPECT_EQ(parser->flags, c.flags);
        EXPECT_EQ(parser->content_type, 0);
        EXPECT_EQ(parser->content_type_value, nullptr);
        EXPECT_EQ(parser->line, nullptr);
        EXPECT_EQ(parser->header, nullptr);
        EXPECT_EQ(parser->boundaries, nullptr);
        EXPECT_EQ(parser->part, nullptr);
        if (c.result == kNone) {
            EXPECT_EQ(parser->unfolder, nullptr);
        } else {
            ASSERT_NE(parser->unfolder, nullptr);
            const mox_line_reader *reader = parser->unfolder->reader;
            // A memory reader records -1 as its descriptor and keeps the caller's block without
            // owning it. A descriptor reader allocates its own buffer of MOX_READ_BLOCK bytes.
            EXPECT_EQ(reader->fd, c.result == kFd ? file.fd : -1);
            if (c.result == kMemory) {
                EXPECT_EQ(reader->block, copy.data());
                EXPECT_EQ(reader->own_block, 0);
            } else {
                EXPECT_EQ(reader->size, static_cast<uint64_t>(MOX_READ_BLOCK));
            }
            EXPECT_EQ(parser->unfolder->logical->capacity, static_cast<uint64_t>(MOX_READ_BLOCK));
            EXPECT_EQ(headers(parser), std::vector<std::string>{"Subject: hi"});
            EXPECT_EQ(body(parser), std::vector<std::string>{"body"});
        }
        mox_end(parser);
    }
}

// A buffer source needs both a data pointer and a non-zero size; a null block, a null data pointer
// or a size of zero each give null.
TEST(ParserBegin, RejectsUnusableSources)
{
    char text[] = "A: b\n";
    mox_block no_data{nullptr, 5};
    mox_block empty{text, 0};
    EXPECT_EQ(mox_begin(MOX_SRC_BUFFER, nullptr), nullptr);
    EXPECT_EQ(mox_begin(MOX_SRC_BUFFER, &no_data), nullptr);
    EXPECT_EQ(mox_begin(MOX_SRC_BUFFER, &empty), nullptr);
    // A descriptor flag without a descriptor to read.
    EXPECT_EQ(mox_begin(MOX_SRC_FD, nullptr), nullptr);
}

TEST(ParserBegin, AllocationFailureLeavesNothing)
{
    std::string message = "A: b\n";
    mox_block block{message.data(), message.size()};
    MessageFd file(message);
    for (int32_t flags : {MOX_SRC_FD, MOX_SRC_BUFFER}) {
        void *source = flags == MOX_SRC_FD ? static_cast<void *>(&file.fd) : &block;
        // Whichever allocation fails, mox_begin returns either null or a parser that has both an
        // unfolder and a reader. The count check makes sure the sweep ran more than three times.
        long runs = moxtest::alloc_sweep([&](long) {
            mox_parser *parser = mox_begin(flags, source);
            if (parser) {
                // Only a complete parser is ever returned.
                ASSERT_NE(parser->unfolder, nullptr);
                ASSERT_NE(parser->unfolder->reader, nullptr);
                mox_end(parser);
            }
        });
        EXPECT_GT(runs, 3);
    }
}

// ---------------------------------------------------------------------------
// A parser without a source

TEST(ParserWithoutSource, ReadsGiveNullAndInputIsExhausted)
{
    // Without a source every read gives null and the input counts as ended. mox_part_begin still
    // succeeds, with a part at depth -1. mox_attach_block returns 0 and mox_restart installs no
    // unfolder, because neither has a reader to work on.
    mox_parser *parser = mox_begin(0, nullptr);
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(mox_next_header(parser), nullptr);
    EXPECT_EQ(mox_next_line(parser), nullptr);
    EXPECT_EQ(mox_is_eof(parser), 1);
    EXPECT_EQ(mox_line_length(parser), 0u);
    EXPECT_EQ(mox_part_next_header(parser), nullptr);
    EXPECT_EQ(mox_part_next_line(parser), nullptr);
    ASSERT_EQ(mox_part_begin(parser), 1);
    EXPECT_EQ(parser->part->depth, -1);
    EXPECT_EQ(mox_part_next_header(parser), nullptr);
    EXPECT_EQ(mox_part_next_line(parser), nullptr);
    char text[] = "A: b\n";
    mox_block block{text, 5};
    EXPECT_EQ(mox_attach_block(parser, &block), 0);
    mox_restart(parser, &block); // installs nothing
    EXPECT_EQ(parser->unfolder, nullptr);
    EXPECT_EQ(mox_next_header(parser), nullptr);
    mox_release_header(parser);
    mox_end(parser);
}

// ---------------------------------------------------------------------------
// Top-level headers and body

// Whole top-level walks (content type, boundary stack, body lines, the kept
// line, the end of input) are message files in tests/data (walk_test).

TEST(ParserTop, AfterLastHeaderRecordAndLineRemain)
{
    // The folded header "B: 2" plus " x" unfolds to "B: 2x": the line break and the leading space
    // of the continuation both go.
    std::string message = "A: 1\nB: 2\n x\n\nbody\n";
    mox_block block{message.data(), message.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    ASSERT_NE(parser, nullptr);
    mox_header *first = mox_next_header(parser);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(parser->line, "A: 1");
    EXPECT_NE(parser->line, first->raw); // a copy, not the record's text
    mox_header *second = mox_next_header(parser);
    ASSERT_NE(second, nullptr);
    // When the headers run out, the last record stays in parser->header and its text stays as the
    // kept line. mox_release_header then clears the record, and a second call does nothing.
    EXPECT_EQ(mox_next_header(parser), nullptr);
    EXPECT_EQ(parser->header, second);
    EXPECT_STREQ(parser->header->raw, "B: 2x");
    EXPECT_STREQ(parser->line, "B: 2x");
    mox_release_header(parser);
    EXPECT_EQ(parser->header, nullptr);
    mox_release_header(parser);
    char *line = mox_next_line(parser);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "body");
    // After a body line, parser->line holds its own copy of that line, apart from the buffer that
    // mox_next_line returned.
    EXPECT_STREQ(parser->line, "body");
    EXPECT_NE(parser->line, line);
    mox_end(parser);
}

// A line with no colon, a name with an empty value and a name in parentheses all come out as
// records. The result is MOX_CT_OTHER, which differs from the MOX_CT_TEXT that
// mox_top_content_type sets when there is no header.
TEST(ParserTop, TableRunsOnHeadersWithNameAndValueOnly)
{
    std::string message = "Content-Type\nContent-Type:\n(Content-Type): multipart/mixed\n\n";
    mox_block block{message.data(), message.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    ASSERT_NE(parser, nullptr);
    int records = 0;
    while (mox_next_header(parser))
        ++records;
    EXPECT_EQ(records, 3);
    EXPECT_EQ(parser->content_type, MOX_CT_OTHER);
    mox_end(parser);
}

// The walk passes two NULL pointers; the function works on the parser's
// current header.
TEST(ParserTop, ContentTypeFunctionReadsCurrentHeader)
{
    mox_parser *parser = mox_begin(0, nullptr);
    ASSERT_NE(parser, nullptr);
    // With no current header the function falls back to text; the two pointer arguments are not
    // consulted.
    mox_top_content_type(parser, nullptr, nullptr);
    EXPECT_EQ(parser->content_type, MOX_CT_TEXT);
    // A multipart type with a boundary sets the multipart kind and pushes a one-entry stack
    // holding Q.
    parser->header = mox_header_parse("Content-Type: multipart/x; boundary=Q");
    mox_top_content_type(parser, nullptr, nullptr);
    EXPECT_EQ(parser->content_type, MOX_CT_MULTIPART);
    EXPECT_EQ(moxtest::stack_of(parser), "([Q]1)/1");
    // The table has a single entry, and the null name after it ends the table.
    ASSERT_EQ(mox_top_header_table[0].action, mox_top_content_type);
    EXPECT_STREQ(mox_top_header_table[0].name, "Content-type");
    EXPECT_EQ(mox_top_header_table[1].name, nullptr);
    mox_end(parser);
}

// ---------------------------------------------------------------------------
// mox_restart

TEST(ParserRestart, NewDescriptor)
{
    MessageFd first("Content-Type: multipart/mixed; boundary=XY\n\n--XY\n"
                    "Content-Type: text/plain; name=f.txt\n\nx\n--XY\n");
    MessageFd second("Subject: second\n\nline 1\n--XY\n");
    mox_parser *parser = mox_begin(MOX_SRC_FD, &first.fd);
    ASSERT_NE(parser, nullptr);
    // The first message is walked into its part headers, so the part record and the copied
    // Content-Type value both exist before the restart.
    headers(parser);
    ASSERT_EQ(mox_next_line(parser), nullptr);
    ASSERT_EQ(mox_part_begin(parser), 1);
    while (mox_part_next_header(parser)) {
    }
    mox_part *part = parser->part;
    char *value = parser->content_type_value;

    // Restart clears the top-level state (kind, header, kept line, stack) and the end-of-input
    // mark. It keeps the part and the Content-Type value as the same objects, so they are freed
    // only once later.
    mox_restart(parser, &second.fd);
    EXPECT_EQ(parser->content_type, 0);
    EXPECT_EQ(parser->header, nullptr);
    EXPECT_EQ(parser->line, nullptr);
    EXPECT_EQ(parser->boundaries, nullptr);
    EXPECT_EQ(parser->part, part); // left for the next mox_part_begin
    EXPECT_STREQ(parser->part->filename, "f.txt");
    EXPECT_EQ(parser->content_type_value, value);
    EXPECT_STREQ(parser->content_type_value, "multipart/mixed");
    EXPECT_EQ(mox_is_eof(parser), 0);
    EXPECT_EQ(parser->unfolder->reader->fd, second.fd);

    EXPECT_EQ(headers(parser), std::vector<std::string>{"Subject: second"});
    // The second message has no boundary stack, so "--XY" comes out as an ordinary body line.
    EXPECT_EQ(body(parser), (std::vector<std::string>{"line 1", "--XY"}));
    EXPECT_EQ(mox_is_eof(parser), 1);
    mox_end(parser);
}

TEST(ParserRestart, DropsTheLineReadAheadAndTheRestOfTheOldInput)
{
    // The first message is left in the middle of its headers.
    MessageFd first("A: 1\nB: 2\n\nold body\n");
    MessageFd second("C: 3\n\nnew body\n");
    mox_parser *parser = mox_begin(MOX_SRC_FD, &first.fd);
    ASSERT_NE(parser, nullptr);
    ASSERT_NE(mox_next_header(parser), nullptr); // B: 2 is read ahead
    mox_restart(parser, &second.fd);
    // Neither the read-ahead "B: 2" nor the old body appears after the restart; the new descriptor
    // is read from its start.
    EXPECT_EQ(headers(parser), std::vector<std::string>{"C: 3"});
    EXPECT_EQ(body(parser), std::vector<std::string>{"new body"});
    mox_end(parser);
}

TEST(ParserRestart, NewMemoryBlock)
{
    std::string first = "Content-Type: multipart/mixed; boundary=XY\n\npre\n--XY\n";
    std::string second = "Subject: two\n\nbody\n";
    const std::string first_copy = first;
    mox_block block1{first.data(), first.size()};
    mox_block block2{second.data(), second.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block1);
    ASSERT_NE(parser, nullptr);
    headers(parser);
    EXPECT_EQ(body(parser), std::vector<std::string>{"pre"});

    // The reader points straight at the new caller block with that block's size. The previous
    // block is only dropped, never written or freed.
    mox_restart(parser, &block2);
    EXPECT_EQ(parser->content_type, 0);
    EXPECT_EQ(parser->boundaries, nullptr);
    EXPECT_EQ(parser->line, nullptr);
    EXPECT_EQ(parser->header, nullptr);
    EXPECT_STREQ(parser->content_type_value, "multipart/mixed");
    const mox_line_reader *reader = parser->unfolder->reader;
    EXPECT_EQ(reader->fd, -1);
    EXPECT_EQ(reader->block, second.data());
    EXPECT_EQ(reader->size, second.size());
    EXPECT_EQ(headers(parser), std::vector<std::string>{"Subject: two"});
    EXPECT_EQ(body(parser), std::vector<std::string>{"body"});
    EXPECT_EQ(first, first_copy); // the previous block is neither written nor freed

    // An empty block is installed without a test: the input ends at once.
    char nothing[] = "";
    mox_block empty{nothing, 0};
    // Unlike mox_begin and mox_attach_block, restart accepts a zero-size block, so the input
    // simply ends at once.
    mox_restart(parser, &empty);
    EXPECT_EQ(mox_next_header(parser), nullptr);
    EXPECT_EQ(mox_next_line(parser), nullptr);
    EXPECT_EQ(mox_is_eof(parser), 1);

    // And reading again after that.
    mox_restart(parser, &block1);
    EXPECT_EQ(headers(parser),
              std::vector<std::string>{"Content-Type: multipart/mixed; boundary=XY"});
    mox_end(parser);
}

TEST(ParserRestart, WithoutSourceTheInputIsEmpty)
{
    MessageFd file("A: b\n\nbody\n");
    mox_parser *parser = mox_begin(MOX_SRC_FD, &file.fd);
    ASSERT_NE(parser, nullptr);
    // A null source on restart drops whichever input was there and leaves nothing to read, for a
    // descriptor parser and a memory parser alike.
    mox_restart(parser, nullptr);
    EXPECT_EQ(mox_next_header(parser), nullptr);
    EXPECT_EQ(mox_next_line(parser), nullptr);
    mox_end(parser);

    std::string text = "A: b\n\nbody\n";
    mox_block block{text.data(), text.size()};
    parser = mox_begin(MOX_SRC_BUFFER, &block);
    ASSERT_NE(parser, nullptr);
    mox_restart(parser, nullptr);
    EXPECT_EQ(mox_next_header(parser), nullptr);
    EXPECT_EQ(mox_next_line(parser), nullptr);
    mox_end(parser);
}

// ---------------------------------------------------------------------------
// mox_end, descriptors and blocks stay the caller's

TEST(ParserEnd, LeavesDescriptorOpenAndBlockUntouched)
{
    MessageFd file("Content-Type: multipart/mixed; boundary=XY\n\n--XY\nA: b\n\nx\n");
    mox_parser *parser = mox_begin(MOX_SRC_FD, &file.fd);
    ASSERT_NE(parser, nullptr);
    headers(parser);
    body(parser);
    ASSERT_EQ(mox_part_begin(parser), 1);
    ASSERT_NE(mox_part_next_header(parser), nullptr);
    // The parser is ended with a part open and a part header read, so mox_end has to release part
    // state as well as top-level state.
    mox_end(parser); // everything it owns goes: LeakSanitizer checks
    // F_GETFD on a closed descriptor returns -1, so this shows mox_end left the caller's
    // descriptor open.
    EXPECT_NE(fcntl(file.fd, F_GETFD), -1);

    std::string text = "Content-Type: multipart/mixed; boundary=XY\n\n--XY\nA: b\n\nx\n--XY--\n";
    const std::string copy = text;
    mox_block block{text.data(), text.size()};
    parser = mox_begin(MOX_SRC_BUFFER, &block);
    ASSERT_NE(parser, nullptr);
    headers(parser);
    body(parser);
    // Walks every part until the input ends or mox_part_begin finds no further part.
    while (!mox_is_eof(parser) && mox_part_begin(parser)) {
        while (mox_part_next_header(parser)) {
        }
        while (mox_part_next_line(parser)) {
        }
    }
    mox_end(parser);
    EXPECT_EQ(text, copy);
}

// ---------------------------------------------------------------------------
// mox_keep_line and mox_attach_block

TEST(ParserKeepLine, CopiesOrLeavesNull)
{
    mox_parser *parser = mox_begin(0, nullptr);
    ASSERT_NE(parser, nullptr);
    // A null line returns 0 and keeps no copy.
    EXPECT_EQ(mox_keep_line(parser, nullptr), 0);
    EXPECT_EQ(parser->line, nullptr);
    char text[] = "hello";
    EXPECT_EQ(mox_keep_line(parser, text), 1);
    ASSERT_NE(parser->line, nullptr);
    EXPECT_NE(parser->line, text);
    EXPECT_STREQ(parser->line, "hello");
    EXPECT_EQ(mox_keep_line(parser, nullptr), 0);
    EXPECT_STREQ(parser->line, "hello"); // NULL changes nothing
    // An empty string counts as a line and is kept as an empty copy.
    EXPECT_EQ(mox_keep_line(parser, ""), 1);
    EXPECT_STREQ(parser->line, "");
    {
        moxtest::AllocFailure failure(1);
        // With the next allocation failing, the call returns 0. The earlier copy is gone
        // afterwards, so parser->line is null rather than left holding stale text.
        EXPECT_EQ(mox_keep_line(parser, text), 0);
        EXPECT_TRUE(failure.injected());
    }
    EXPECT_EQ(parser->line, nullptr);
    mox_end(parser);
}

TEST(ParserAttachBlock, ReleasesOwnBlockOnceAndNeverTheCallers)
{
    std::string one = "A: 1\n";
    std::string two = "B: 2\n";
    mox_block block1{one.data(), one.size()};
    mox_block block2{two.data(), two.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block1);
    ASSERT_NE(parser, nullptr);
    mox_line_reader *reader = parser->unfolder->reader;
    EXPECT_EQ(reader->own_block, 0);

    // Attaching again must not free the first caller's block (ASan would
    // report it) and must leave it as it was.
    ASSERT_EQ(mox_attach_block(parser, &block2), 1);
    EXPECT_EQ(reader->own_block, 0);
    EXPECT_EQ(reader->block, two.data());
    EXPECT_EQ(reader->cursor, two.data());
    EXPECT_EQ(reader->size, two.size());
    EXPECT_EQ(reader->avail, two.size());
    EXPECT_EQ(reader->fd, -1);
    EXPECT_EQ(headers(parser), std::vector<std::string>{"B: 2"});
    EXPECT_EQ(one, "A: 1\n");
    EXPECT_EQ(two, "B: 2\n");

    // Unusable blocks change nothing.
    mox_block no_data{nullptr, 3};
    mox_block empty{one.data(), 0};
    EXPECT_EQ(mox_attach_block(parser, nullptr), 0);
    EXPECT_EQ(mox_attach_block(parser, &no_data), 0);
    EXPECT_EQ(mox_attach_block(parser, &empty), 0);
    EXPECT_EQ(reader->block, two.data());
    EXPECT_EQ(reader->size, two.size());
    mox_end(parser);
}

TEST(ParserAttachBlock, DescriptorReaderGivesUpItsOwnBlock)
{
    MessageFd file("A: 1\n");
    mox_parser *parser = mox_begin(MOX_SRC_FD, &file.fd);
    ASSERT_NE(parser, nullptr);
    // A descriptor reader owns its buffer. After a caller block is attached, own_block is 0, so
    // mox_end must leave the caller's block alone.
    EXPECT_EQ(parser->unfolder->reader->own_block, 1);
    std::string text = "B: 2\n";
    mox_block block{text.data(), text.size()};
    ASSERT_EQ(mox_attach_block(parser, &block), 1);
    EXPECT_EQ(parser->unfolder->reader->own_block, 0);
    EXPECT_EQ(headers(parser), std::vector<std::string>{"B: 2"});
    mox_end(parser); // frees neither block twice nor the caller's
    EXPECT_EQ(text, "B: 2\n");
}

// ---------------------------------------------------------------------------
// Allocation failure over begin, headers, body and restart

TEST(ParserAllocation, TopLevelWalkAndRestart)
{
    const std::string message = "Subject: x\nContent-Type: multipart/mixed; boundary=XY\n\n"
                                "pre\n--XY\n";
    // Every header text and body line reported during the sweep must be one of these physical
    // lines of the message: a failure may drop output but must never produce altered text.
    const std::set<std::string> physical = {
        "Subject: x", "Content-Type: multipart/mixed; boundary=XY", "", "pre", "--XY"};
    for (bool by_descriptor : {false, true}) {
        SCOPED_TRACE(by_descriptor ? "descriptor" : "memory");
        std::vector<std::string> last;
        long runs = moxtest::alloc_sweep([&](long k) {
            std::string copy = message;
            mox_block block{copy.data(), copy.size()};
            MessageFd file(message);
            mox_parser *parser =
                by_descriptor ? mox_begin(MOX_SRC_FD, &file.fd) : mox_begin(MOX_SRC_BUFFER, &block);
            // Cleared on each run, so after the sweep this holds the output of the last run only,
            // which must be the complete walk, once per round.
            last.clear();
            if (!parser)
                return;
            for (int round = 0; round < 2; ++round) {
                while (mox_header *h = mox_next_header(parser)) {
                    if (h->raw) {
                        EXPECT_TRUE(physical.count(h->raw)) << "k=" << k << " " << h->raw;
                    }
                    // Only checked when the record is whole and the message still counts as
                    // multipart.
                    if (h->name && h->value && parser->content_type == MOX_CT_MULTIPART &&
                        mox_param_lookup(h, "boundary")) {
                        // The stack exists whenever the message counts as
                        // multipart; without it the message is text.
                        EXPECT_NE(parser->boundaries, nullptr) << "k=" << k;
                    }
                    last.push_back(show(h->raw));
                }
                while (char *line = mox_next_line(parser)) {
                    EXPECT_TRUE(physical.count(line)) << "k=" << k << " " << line;
                    if (parser->line) {
                        EXPECT_STREQ(parser->line, line);
                    }
                    last.push_back(line);
                }
                // After the body ends the kept line is the separator "--XY", which is not itself
                // returned as a body line.
                last.push_back("line=" + show(parser->line));
                if (round == 0) {
                    // Both sources go back to the start of the message so the second round walks
                    // the same text as the first.
                    copy = message;
                    lseek(file.fd, 0, SEEK_SET);
                    mox_restart(parser,
                                by_descriptor ? static_cast<void *>(&file.fd)
                                              : static_cast<void *>(&block));
                }
            }
            mox_end(parser);
            // The caller's copy must be unchanged after every run, whether or not an allocation
            // failed.
            EXPECT_EQ(copy, message);
        });
        EXPECT_GT(runs, 10);
        const std::vector<std::string> clean = {
            "Subject: x", "Content-Type: multipart/mixed; boundary=XY", "pre", "line=--XY"};
        std::vector<std::string> both = clean;
        both.insert(both.end(), clean.begin(), clean.end());
        EXPECT_EQ(last, both);
    }
}

// If the boundary stack cannot be allocated, the message is treated as text and its separator
// comes out as a body line. seen_text requires at least one run to reach that path.
TEST(ParserAllocation, StackThatCannotBeCreatedMakesTheMessageText)
{
    std::string message = "Content-Type: multipart/mixed; boundary=XY\n\n--XY\n";
    bool seen_text = false;
    moxtest::alloc_sweep([&](long) {
        std::string copy = message;
        mox_block block{copy.data(), copy.size()};
        mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
        if (!parser)
            return;
        mox_header *h = mox_next_header(parser);
        // Only runs in which the record came out whole and the value was
        // copied tell about the stack.
        if (h && h->name && h->value && mox_param_lookup(h, "boundary") &&
            show(parser->content_type_value) == "multipart/mixed") {
            if (!parser->boundaries) {
                EXPECT_EQ(parser->content_type, MOX_CT_TEXT);
                // Then the separator is an ordinary body line.
                mox_next_header(parser);
                char *line = mox_next_line(parser);
                EXPECT_STREQ(line ? line : "-", "--XY");
                seen_text = true;
            } else {
                EXPECT_EQ(parser->content_type, MOX_CT_MULTIPART);
            }
        }
        mox_end(parser);
    });
    EXPECT_TRUE(seen_text);
}

} // namespace
