// The C++ layer (mox.hpp) against the C interface it wraps: the same items in
// the same order, clean-up on every way out of a loop, and its own additions
// (memory sources, stage skipping, stale views, codec results).
#include "mox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_fail.h"
#include "programs.h"
#include "walk_log.h"

namespace {

using Trace = std::vector<std::string>;

// A message in a file of its own, removed with its directory at the end.
struct TempMessage {
    // Compares the C++ layer in mox.hpp with the C message model it reads through. c_walk and
    // cxx_walk walk a message in the same order: headers, type, body lines, end, then for each
    // part its headers, fields, lines and end. Both feed a WalkLog, and the two logs must be equal
    // for in-memory, view and descriptor sources, across restarts and over the corpus. Further
    // tests fix the order of the layer's stages, stale part views, source forms, header accessors,
    // and clean-up when a loop is left by break or exception, or when memory runs out.
    explicit TempMessage(const std::string &bytes) : path(moxtest::write_temp_file(bytes)) {}
    // Removes the file's whole parent directory along with everything in it.
    ~TempMessage() { std::filesystem::remove_all(std::filesystem::path(path).parent_path()); }
    // Copying is deleted, because two copies would each remove the same directory.
    TempMessage(const TempMessage &) = delete;
    TempMessage &operator=(const TempMessage &) = delete;
    std::string path;
};

template <class Range> std::vector<std::string> collect(Range &&range)
{
    // Each view is copied into an owned string, so the list can still be compared after the range
    // has moved on.
    std::vector<std::string> items;
    for (std::string_view item : range)
        items.emplace_back(item);
    return items;
}

// ---------------------------------------------------------------------------
// The same walk on both interfaces, each feeding one walk log (with every
// header's parameters and addresses); the two logs must be equal.  The C
// side is the message model (mox_walk), which the layer reads through.
// ---------------------------------------------------------------------------

constexpr unsigned kDetail = moxtest::kWalkParams | moxtest::kWalkAddresses;

Trace c_walk(mox_parser *p)
{
    mox_walk *w = mox_walk_new(p);
    if (w == nullptr)
        return {"mox_walk_new failed"};
    moxtest::WalkLog log(kDetail);
    auto headers = [&] {
        while (const mox_header *h = mox_walk_next_header(w))
            moxtest::walk_detail::log_header(log, p, h);
    };
    auto lines = [&] {
        uint64_t n = 0;
        // The length comes back through n, so lines holding NUL bytes are logged in full.
        while (const char *line = mox_walk_next_line(w, &n, nullptr))
            log.line(std::string_view(line, n));
    };
    // The first entity from mox_walk_next is the message itself; each later one is a part.
    mox_walk_next(w); // the message
    headers();
    log.type(p->content_type, moxtest::text(p->content_type_value));
    lines();
    // The end item records the content type, the last line read and whether the source is at end
    // of file.
    log.end(p->content_type,
            moxtest::text(p->content_type_value),
            moxtest::text(p->line),
            mox_is_eof(p));
    while (const mox_entity *e = mox_walk_next(w)) {
        log.part(e->index, moxtest::text(p->part->boundary), p->part->depth);
        headers();
        log.part_type(moxtest::fields_of(p->part));
        lines();
        log.part_end(moxtest::fields_of(p->part),
                     p->part->depth,
                     moxtest::text(p->part->boundary_line),
                     mox_is_eof(p));
    }
    log.done(mox_is_eof(p));
    // The walk is freed before returning; the caller still owns and ends the parser.
    mox_walk_free(w);
    return log.items();
}

void cxx_header(moxtest::WalkLog &log, const mox::header &h)
{
    // The items must match what walk_detail::log_header writes for the same header, or the traces
    // differ.
    log.header(h.name(), h.value(), h.raw());
    for (mox::param p : h.params())
        log.param(p.name(), p.value());
    if (h.is_field()) {
        mox::result<mox::address_list> list = h.addresses();
        // A failed address parse logs one item and no addresses.
        if (!list) {
            log.addresses_failed();
            return;
        }
        log.group(list->group(), list->size());
        for (mox::address a : *list)
            log.address(a.display_name(), a.local(), a.domain());
    }
}

moxtest::PartFields cxx_fields(const mox::part &part)
{
    // Enum values are cast to int32_t so they compare equal with the C fields that fields_of
    // reads.
    return {static_cast<int32_t>(part.content_type()),
            part.content_type_value(),
            static_cast<int32_t>(part.encoding()),
            static_cast<int32_t>(part.disposition()),
            part.filename()};
}

// Mirrors c_walk step for step; any change to the order of log calls in one must be made in the
// other.
Trace cxx_walk(mox::parser &p)
{
    moxtest::WalkLog log(kDetail);
    for (mox::header h : p.headers())
        cxx_header(log, h);
    log.type(static_cast<int32_t>(p.content_type()), p.content_type_value());
    for (std::string_view line : p.lines())
        log.line(line);
    log.end(
        static_cast<int32_t>(p.content_type()), p.content_type_value(), p.last_line(), p.at_eof());
    for (const mox::part &part : p.parts()) {
        log.part(part.number(), part.boundary(), part.depth());
        for (mox::header h : part.headers())
            cxx_header(log, h);
        log.part_type(cxx_fields(part));
        for (std::string_view line : part.lines())
            log.line(line);
        log.part_end(cxx_fields(part), part.depth(), part.boundary_line(), p.at_eof());
    }
    log.done(p.at_eof());
    return log.items();
}

Trace c_walk_memory(const std::string &message)
{
    // mox_begin refuses an empty block; a parser without a source reads as
    // an empty message.
    mox_block block{const_cast<char *>(message.data()), message.size()};
    // A parser created with source 0 and a null argument stands in for the empty message, which
    // cannot be given as a block.
    mox_parser *p = message.empty() ? mox_begin(0, nullptr) : mox_begin(MOX_SRC_BUFFER, &block);
    if (p == nullptr)
        return {"mox_begin failed"};
    Trace t = c_walk(p);
    mox_end(p);
    return t;
}

Trace c_walk_fd(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return {"cannot open " + path};
    // The descriptor is passed by address as an int32_t.
    int32_t d = fd;
    mox_parser *p = mox_begin(MOX_SRC_FD, &d);
    Trace t = p ? c_walk(p) : Trace{"mox_begin failed"};
    // The parser is ended before the descriptor is closed, because it reads from that descriptor.
    if (p)
        mox_end(p);
    close(fd);
    return t;
}

Trace cxx_walk_fd(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return {"cannot open " + path};
    Trace t;
    {
        mox::result<mox::parser> p = mox::parser::from_fd(fd);
        t = p ? cxx_walk(*p) : Trace{"from_fd failed"};
    }
    close(fd);
    return t;
}

Trace cxx_walk_memory(const std::string &message)
{
    mox::result<mox::parser> p = mox::parser::from_memory(message);
    return p ? cxx_walk(*p) : Trace{"from_memory failed"};
}

// Through a view that is not NUL-terminated: the layer must copy it.
Trace cxx_walk_view(const std::string &message)
{
    // The extra header lies just past the view's end. If the layer read beyond the view, that
    // header would show in the trace and the comparison with the unpadded walk would fail.
    std::string padded = message + "X-Not-Part-Of-It: 1\n";
    mox::result<mox::parser> p =
        mox::parser::from_memory(std::string_view(padded).substr(0, message.size()));
    return p ? cxx_walk(*p) : Trace{"from_memory failed"};
}

// ---------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------

std::string data_file(const char *name)
{
    return moxtest::read_file(std::string(MOX_SOURCE_DIR) + "/tests/data/" + name);
}

// Read during static initialisation, before any test runs, from MOX_SOURCE_DIR.
const std::string kTwoParts = data_file("two_parts.eml");
// Nested, CR LF, a folded header, address lists, both codecs.
const std::string kNested = data_file("crlf_nested_addresses.eml");

// The messages compared across both interfaces: the empty one (which the C
// interface cannot be given in memory) and every walk case.
std::vector<std::pair<std::string, std::string>> messages()
{
    // The empty message is listed first; every walk case follows under its path.
    std::vector<std::pair<std::string, std::string>> all = {{"empty", ""}};
    for (const std::string &path : moxtest::walk_case_messages())
        all.emplace_back(path, moxtest::read_file(path));
    return all;
}

TEST(CxxLayer, EveryMessageGivesTheItemsOfTheCWalkInEveryMode)
{
    for (const auto &[name, message] : messages()) {
        SCOPED_TRACE(name);
        // The C in-memory walk is the reference for the memory and view modes; the descriptor mode
        // is compared with the C descriptor walk.
        const Trace expected = c_walk_memory(message);
        EXPECT_EQ(cxx_walk_memory(message), expected);
        EXPECT_EQ(cxx_walk_view(message), expected);
        TempMessage file(message);
        EXPECT_EQ(cxx_walk_fd(file.path), c_walk_fd(file.path));
    }
}

TEST(CxxLayer, CorpusMessagesGiveTheSameItemsThroughBothInterfaces)
{
    std::vector<std::string> messages = moxtest::corpus_messages();
    if (messages.empty())
        GTEST_SKIP() << "../shared/corpus is absent: no corpus messages to compare";
    for (const std::string &path : messages) {
        SCOPED_TRACE(path);
        std::string message = moxtest::read_file(path);
        // Corpus messages are read from their own paths, so no temporary file is needed.
        Trace expected = c_walk_fd(path);
        EXPECT_EQ(cxx_walk_fd(path), expected);
        EXPECT_EQ(cxx_walk_memory(message), c_walk_memory(message));
        EXPECT_EQ(cxx_walk_view(message), c_walk_memory(message));
    }
}

// One parser restarted for message after message must read each as a fresh
// one would: nothing of the previous message may show.
TEST(CxxLayer, OneParserRestartedForEveryMessageReadsEachAfresh)
{
    std::vector<std::string> texts;
    for (const auto &[name, message] : messages())
        texts.push_back(message);
    for (const std::string &path : moxtest::corpus_messages())
        texts.push_back(moxtest::read_file(path));

    // Two default-constructed parsers are reused for every message. Any state left from the
    // previous message would make the trace differ from a fresh C walk.
    mox::parser from_memory;
    mox::parser from_fd;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const Trace expected = c_walk_memory(texts[i]);
        ASSERT_TRUE(from_memory.restart(texts[i]));
        EXPECT_EQ(cxx_walk(from_memory), expected);

        TempMessage file(texts[i]);
        // A new descriptor is opened for each message and closed after the walk. The TempMessage
        // removes its file at the end of the iteration.
        int fd = open(file.path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(from_fd.restart(fd));
        EXPECT_EQ(cxx_walk(from_fd), c_walk_fd(file.path));
        close(fd);
    }
}

// The worked example, spelt out, so that a fault shared by both walks of
// this file still shows.
TEST(CxxLayer, WorkedExampleWalk)
{
    auto p = mox::parser::from_memory(kTwoParts);
    ASSERT_TRUE(p);
    std::vector<std::string> headers;
    // raw gives the whole header line as written, name and value together.
    for (mox::header h : p->headers())
        headers.emplace_back(*h.raw());
    EXPECT_EQ(
        headers,
        (std::vector<std::string>{"Subject: demo", "Content-Type: multipart/mixed; boundary=XY"}));
    EXPECT_EQ(p->content_type(), mox::content_type::multipart);
    EXPECT_EQ(p->content_type_value(), "multipart/mixed");
    std::vector<std::string> body = collect(p->lines());
    EXPECT_EQ(body, (std::vector<std::string>{"preamble"}));
    // Body lines stop before the first boundary, which becomes the last line read.
    EXPECT_EQ(p->last_line(), "--XY");

    struct Seen {
        std::size_t number;
        std::string type, file, line;
        mox::disposition disposition;
        std::string end;
        int depth;
    };
    std::vector<Seen> parts;
    for (const mox::part &part : p->parts()) {
        std::string lines;
        for (std::string_view line : part.lines())
            lines += line;
        parts.push_back({part.number(),
                         std::string(part.content_type_value().value_or("-")),
                         std::string(part.filename().value_or("-")),
                         lines,
                         part.disposition(),
                         std::string(part.boundary_line().value_or("-")),
                         part.depth()});
    }
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].number, 1u);
    EXPECT_EQ(parts[0].type, "text/plain");
    EXPECT_EQ(parts[0].file, "a.txt");
    EXPECT_EQ(parts[0].line, "first");
    EXPECT_EQ(parts[0].end, "--XY");
    // The first part reports depth 1; the last one, closed by "--XY--", reports -1.
    EXPECT_EQ(parts[0].depth, 1);
    EXPECT_EQ(parts[1].number, 2u);
    EXPECT_EQ(parts[1].type, "text/html");
    EXPECT_EQ(parts[1].file, "b.html");
    EXPECT_EQ(parts[1].disposition, mox::disposition::attachment);
    EXPECT_EQ(parts[1].line, "second");
    EXPECT_EQ(parts[1].end, "--XY--");
    EXPECT_EQ(parts[1].depth, -1);
    EXPECT_TRUE(p->at_eof());
}

// ---------------------------------------------------------------------------
// Order of the stages
// ---------------------------------------------------------------------------

std::vector<std::string> part_types(mox::parser &p)
{
    std::vector<std::string> types;
    for (const mox::part &part : p.parts()) {
        // Every line is read before the type is taken, to check that a part drained to its end
        // still reports its type.
        for (std::string_view line : part.lines())
            (void)line;
        types.emplace_back(part.content_type_value().value_or("-"));
    }
    return types;
}

TEST(CxxLayerStages, LaterStagePassesOverWhatIsLeftOfTheEarlierOnes)
{
    const std::vector<std::string> all{
        "multipart/alternative", "text/plain", "application/octet-stream"};
    {
        auto p = mox::parser::from_memory(kNested);
        EXPECT_EQ(part_types(*p), all) << "parts() on a fresh parser";
    }
    {
        auto p = mox::parser::from_memory(kNested);
        // Leaving after one header and then calling parts() must still yield every part. Once the
        // walk is past them, headers() and lines() are empty.
        for (mox::header h : p->headers()) {
            (void)h;
            break;
        }
        EXPECT_EQ(part_types(*p), all) << "parts() after one header";
        EXPECT_EQ(p->headers().begin(), std::default_sentinel) << "headers() once left";
        EXPECT_EQ(p->lines().begin(), std::default_sentinel) << "lines() once left";
    }
    {
        auto p = mox::parser::from_memory(kTwoParts);
        std::vector<std::string> body = collect(p->lines());
        // lines() on a fresh parser passes over the headers without their being read.
        EXPECT_EQ(body, (std::vector<std::string>{"preamble"})) << "lines() skips the headers";
    }
}

TEST(CxxLayerStages, BreakingOutAndStartingAgainGoesOnWithTheNextItem)
{
    // Three headers and three body lines. After a break, a new loop goes on with the next item,
    // giving "ABCxyz".
    const std::string message = "A: 1\nB: 2\nC: 3\n\nx\ny\nz\n";
    auto p = mox::parser::from_memory(message);
    std::string seen;
    for (mox::header h : p->headers()) {
        seen += *h.name();
        break;
    }
    for (mox::header h : p->headers())
        seen += *h.name();
    for (std::string_view line : p->lines()) {
        seen += line;
        break;
    }
    for (std::string_view line : p->lines())
        seen += line;
    EXPECT_EQ(seen, "ABCxyz");
}

TEST(CxxLayerStages, NextPartPassesOverTheRestOfTheCurrentOne)
{
    auto p = mox::parser::from_memory(kTwoParts);
    std::vector<std::string> firsts;
    for (const mox::part &part : p->parts()) {
        // Only the first line of each part is read; moving to the next part passes over the rest.
        for (std::string_view line : part.lines()) {
            firsts.emplace_back(line);
            break;
        }
    }
    EXPECT_EQ(firsts, (std::vector<std::string>{"first", "second"}));
}

TEST(CxxLayerStages, StalePartViewReadsAsEmpty)
{
    auto p = mox::parser::from_memory(kTwoParts);
    auto it = p->parts().begin();
    mox::part first = *it;
    EXPECT_EQ(first.number(), 1u);
    EXPECT_TRUE(first.current());
    // Advancing the parts iterator makes the earlier part view stale: it is no longer current,
    // reads as empty and numbers as 0.
    ++it;
    ASSERT_NE(it, std::default_sentinel);
    EXPECT_FALSE(first.current());
    EXPECT_EQ(first.content_type_value(), std::nullopt);
    EXPECT_EQ(first.filename(), std::nullopt);
    EXPECT_EQ(first.number(), 0u);
    EXPECT_EQ(first.lines().begin(), std::default_sentinel);
    EXPECT_EQ(first.headers().begin(), std::default_sentinel);
    // The iterator's current part still reads its own lines.
    std::vector<std::string> second = collect(it->lines());
    EXPECT_EQ(second, (std::vector<std::string>{"second"}));
}

// ---------------------------------------------------------------------------
// Sources
// ---------------------------------------------------------------------------

TEST(CxxLayerSources, MemoryFormsReadTheSameMessage)
{
    std::string text = "Subject: s\n\nbody\n";
    const Trace expected = cxx_walk_memory(text);
    std::vector<char> bytes(text.begin(), text.end());
    // A span, a C string and a checked view of the same text must each give the same trace as
    // from_memory on a string.
    auto from_span = mox::parser::from_memory(std::span<const char>(bytes));
    ASSERT_TRUE(from_span);
    EXPECT_EQ(cxx_walk(*from_span), expected);
    auto from_c_string = mox::parser::from_memory(text.c_str());
    ASSERT_TRUE(from_c_string);
    EXPECT_EQ(cxx_walk(*from_c_string), expected);
    std::optional<mox::cstring_view> in_place = mox::cstring_view::checked(text);
    ASSERT_TRUE(in_place);
    auto from_checked = mox::parser::from_memory(*in_place);
    ASSERT_TRUE(from_checked);
    // A NUL-terminated view is read in place: the reader's block is the string's own storage, not
    // a copy.
    EXPECT_EQ(from_checked->c_parser()->unfolder->reader->block, text.data())
        << "a terminated view is read in place";
    EXPECT_EQ(cxx_walk(*from_checked), expected);
}

TEST(CxxLayerSources, CheckedViewNeedsTheNulAfterIt)
{
    std::string text = "abcdef";
    // A std::string's view has its NUL right after the end. The 3-byte substring is followed by
    // 'd', and a default view has no data, so both are refused.
    EXPECT_TRUE(mox::cstring_view::checked(std::string_view(text)));
    EXPECT_FALSE(mox::cstring_view::checked(std::string_view(text).substr(0, 3)));
    EXPECT_FALSE(mox::cstring_view::checked(std::string_view()));
}

TEST(CxxLayerSources, EmptyMessageHasNothing)
{
    auto p = mox::parser::from_memory(std::string_view());
    ASSERT_TRUE(p);
    // An empty message yields only a type of other, an end with no last line, and end of file.
    EXPECT_EQ(cxx_walk(*p), (Trace{"type other -", "end line=- eof=1", "eof 1"}));
}

TEST(CxxLayerSources, NegativeDescriptorIsRefused)
{
    auto p = mox::parser::from_fd(-1);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), mox::error::bad_descriptor);
    // value() on an error result throws bad_result_access.
    EXPECT_THROW((void)p.value(), mox::bad_result_access);
}

TEST(CxxLayerSources, RestartReadsTheNextMessageOfEitherKind)
{
    const std::string second = "Content-Type: text/html\n\nsecond body\n";
    TempMessage file(second);
    const std::string &path = file.path;
    const Trace expected = cxx_walk_memory(second);

    auto p = mox::parser::from_memory(kTwoParts);
    ASSERT_TRUE(p);
    for (const mox::part &part : p->parts()) {
        (void)part;
        // The walk is left in the middle of a part, so the restart must discard a walk in
        // progress.
        break; // leave the first message in the middle of a part
    }
    mox::parser &parser = *p;
    ASSERT_TRUE(parser.restart(second));
    EXPECT_EQ(cxx_walk(parser), expected) << "memory after memory";

    ASSERT_TRUE(parser.restart(std::string_view(kTwoParts)));
    // Two restarts in a row with no walk between them; only the second message counts.
    ASSERT_TRUE(parser.restart(std::string_view()));
    EXPECT_EQ(cxx_walk(parser), (Trace{"type other -", "end line=- eof=1", "eof 1"}))
        << "an empty message";

    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(parser.restart(fd));
    EXPECT_EQ(cxx_walk(parser), expected) << "descriptor after memory";
    // The first descriptor walk read the file to its end, so the offset is reset before restarting
    // with the same descriptor.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_TRUE(parser.restart(fd));
    EXPECT_EQ(cxx_walk(parser), expected) << "descriptor after descriptor";
    close(fd);

    const std::string third = "Subject: only\n\n";
    ASSERT_TRUE(parser.restart(third));
    // A message with no Content-Type must report no value, not the one from the previous message.
    EXPECT_EQ(parser.content_type_value(), std::nullopt)
        << "no content type carried over from the previous message";
}

TEST(CxxLayerSources, MovedParserKeepsReading)
{
    auto opened = mox::parser::from_memory(kTwoParts);
    mox::parser p = std::move(*opened);
    std::string first;
    for (mox::header h : p.headers()) {
        first = *h.raw();
        break;
    }
    mox::parser q;
    q = std::move(p);
    // The moved-from parser yields no headers.
    EXPECT_EQ(p.headers().begin(), std::default_sentinel);
    // q goes on from where p left off, after the first header, and still reaches both parts.
    std::vector<std::string> types = part_types(q);
    EXPECT_EQ(first, "Subject: demo");
    EXPECT_EQ(types, (std::vector<std::string>{"text/plain", "text/html"}));
}

// ---------------------------------------------------------------------------
// Headers, parameters, addresses
// ---------------------------------------------------------------------------

TEST(CxxLayerHeaders, Accessors)
{
    const std::string message("Content-TYPE: Text/Plain; Charset=\"utf-8\"; format=; x\n"
                              "X-Empty:(only a comment)\n"
                              "To: Grp: a@b, \"C\" <c@d>;\n\n");
    auto p = mox::parser::from_memory(message);
    auto it = p->headers().begin();
    mox::header ct = *it;
    EXPECT_TRUE(ct.is_field());
    EXPECT_TRUE(ct.is("content-type"));
    // is() compares the whole name, ignoring case, so a shorter prefix does not match.
    EXPECT_FALSE(ct.is("content-typ"));
    EXPECT_EQ(ct.main_value(), "Text/Plain");
    ASSERT_TRUE(ct.find_param("CHARSET"));
    EXPECT_EQ(ct.find_param("charset")->value(), "utf-8");
    ASSERT_TRUE(ct.find_param("format")) << "a parameter without a value is still found";
    // A parameter written as "format=" is found but has no value.
    EXPECT_EQ(ct.find_param("format")->value(), std::nullopt);
    EXPECT_FALSE(ct.find_param("x")) << "a bare value has no name to find";
    EXPECT_FALSE(ct.find_param("absent"));
    EXPECT_EQ(mox::content_type_of(*ct.main_value()), mox::content_type::text);

    // The second item, "X-Empty:(only a comment)", reads as no field: no name, no main value and
    // no parameters.
    mox::header junk = *++it;
    EXPECT_FALSE(junk.is_field());
    EXPECT_EQ(junk.name(), std::nullopt);
    EXPECT_EQ(junk.main_value(), std::nullopt);
    EXPECT_EQ(junk.params().begin(), std::default_sentinel);

    mox::header to = *++it;
    auto list = to.addresses();
    ASSERT_TRUE(list);
    // The group name is given apart from the addresses, and iterating the list yields exactly
    // size() addresses.
    EXPECT_EQ(list->group(), "Grp");
    std::vector<std::string> seen;
    for (mox::address a : *list)
        seen.push_back(moxtest::quote(a.display_name()) + moxtest::quote(a.local()) +
                       moxtest::quote(a.domain()));
    EXPECT_EQ(seen.size(), list->size());
    // The message has three header items, so a fourth step reaches the end.
    EXPECT_EQ(++it, std::default_sentinel);
}

// ---------------------------------------------------------------------------
// Clean-up: every way out of a loop releases everything (LeakSanitizer
// checks at exit), and exhausted memory ends a walk early, never badly.
// ---------------------------------------------------------------------------

struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stop") {}
};

// Walks the message with owned objects alive inside the loops and leaves
// at item `stop_at` (0-based) by break or by exception.  Returns the items
// seen.
int walk_and_leave(const std::string &message, int stop_at, bool by_exception)
{
    int item = 0;
    // Counts every item and leaves at item number stop_at, either by returning true or by throwing
    // Stop. A stop_at of -1 never matches, so the whole message is walked and the total count is
    // returned.
    auto leave = [&] {
        if (item++ == stop_at) {
            if (by_exception)
                throw Stop();
            return true;
        }
        return false;
    };
    // The parser, buffer, decoder, address lists and encoded text are all alive when a loop is
    // left, so every one of them must be released by its destructor.
    auto p = mox::parser::from_memory(std::string_view(message)); // owns a copy
    mox::buffer decoded;
    mox::base64_decoder base64;
    for (mox::header h : p->headers()) {
        auto list = h.addresses();
        if (leave())
            return item;
    }
    for (std::string_view line : p->lines()) {
        decoded.append(line);
        if (leave())
            return item;
    }
    for (const mox::part &part : p->parts()) {
        for (mox::header h : part.headers()) {
            auto list = h.addresses();
            if (leave())
                return item;
        }
        for (mox::cstring_view line : part.lines()) {
            (void)base64.decode(line, decoded);
            auto encoded = mox::base64_encode(line);
            if (leave())
                return item;
        }
        // Each part also counts as an item once its lines are done, so leaving between parts is
        // tested too.
        if (leave())
            return item;
    }
    return item;
}

TEST(CxxLayerCleanUp, LeavingEveryLoopAtEveryItem)
{
    for (const auto &[name, message] : messages()) {
        SCOPED_TRACE(name);
        // The full count sets how many leaving points there are; leaving at item k returns k + 1.
        const int total = walk_and_leave(message, -1, false);
        for (int stop = 0; stop < total; ++stop) {
            EXPECT_EQ(walk_and_leave(message, stop, false), stop + 1);
            // The same leaving point is tested with an exception thrown from inside the loop, not
            // only with a break.
            EXPECT_THROW(walk_and_leave(message, stop, true), Stop);
        }
    }
}

TEST(CxxLayerCleanUp, ExhaustedMemoryEndsTheWalkEarly)
{
    const Trace full = cxx_walk_memory(kNested);
    moxtest::alloc_sweep([&](long) {
        auto p = mox::parser::from_memory(kNested);
        // Creating the parser may itself fail; the only allowed error then is out_of_memory.
        if (!p) {
            EXPECT_EQ(p.error(), mox::error::out_of_memory);
            return;
        }
        (void)cxx_walk(*p);
    });
    // A walk after the sweep must match the one before it, so no failure may leave lasting state
    // behind.
    EXPECT_EQ(cxx_walk_memory(kNested), full);
}

} // namespace
