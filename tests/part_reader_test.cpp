// The MIME part reader: the call-by-call walk of a two-part message, parts
// without a boundary, deep nesting, the part header functions and walks under
// allocation failure.  Whole walks of how parts end, through every input
// path, are message files in tests/data (walk_test).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_fail.h"
#include "mox.h"
#include "programs.h"
#include "walk_log.h"

namespace {

using Log = std::vector<std::string>;

// Everything the pull interface hands out for the message in memory, the
// parser's state included.
Log walk_memory(std::string message)
{
    mox_block block{message.data(), message.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    if (!parser)
        return {"begin failed"};
    moxtest::WalkLog log(moxtest::kWalkState, 100000);
    EXPECT_TRUE(moxtest::walk(parser, log)) << "the walk does not end";
    EXPECT_TRUE(moxtest::exhausted(parser));
    mox_end(parser);
    return log.items();
}

std::string data_file(const char *name)
{
    return moxtest::read_file(std::string(MOX_SOURCE_DIR) + "/tests/data/" + name);
}

// ---------------------------------------------------------------------------
// The walk of a two-part message, call by call.

enum Call { NextHeader, NextLine, PartBegin, PartHeader, PartLine };

struct Step {
    Call call;
    const char *result; // raw header, line, "1"/"0", or nullptr for NULL
    const char *state;  // part_state() afterwards, or nullptr: not checked
};

const Step kTwoPartSteps[] = {
    {NextHeader, "Subject: demo", nullptr},
    {NextHeader, "Content-Type: multipart/mixed; boundary=XY", nullptr},
    {NextHeader, nullptr, nullptr},
    {NextLine, "preamble", nullptr},
    {NextLine, nullptr, nullptr},
    {PartBegin, "1", "type text - enc=unset disp=none file=- depth=1 line=- eof=0 stack=([XY]1)/1"},
    {PartHeader,
     "Content-Type: text/plain; name=a.txt",
     "type text [text/plain] enc=unset disp=none file=[a.txt] depth=1 line=- eof=0 "
     "stack=([XY]1)/1"},
    {PartHeader, nullptr, nullptr},
    {PartLine,
     "first",
     "type text [text/plain] enc=unset disp=none file=[a.txt] depth=1 line=- eof=0 "
     "stack=([XY]1)/1"},
    {PartLine,
     nullptr,
     "type text [text/plain] enc=unset disp=none file=[a.txt] depth=1 line=[--XY] eof=0 "
     "stack=([XY]1)/1"},
    {PartBegin, "1", "type text - enc=unset disp=none file=- depth=1 line=- eof=0 stack=([XY]1)/1"},
    {PartHeader,
     "Content-Type: text/html",
     "type text [text/html] enc=unset disp=none file=- depth=1 line=- eof=0 stack=([XY]1)/1"},
    {PartHeader,
     "Content-Disposition: attachment; filename=b.html",
     "type text [text/html] enc=unset disp=attachment file=[b.html] depth=1 line=- eof=0 "
     "stack=([XY]1)/1"},
    {PartHeader, nullptr, nullptr},
    {PartLine, "second", nullptr},
    {PartLine,
     nullptr,
     "type text [text/html] enc=unset disp=attachment file=[b.html] depth=-1 line=[--XY--] eof=1 "
     "stack=()/0"},
    {NextLine, nullptr, nullptr},
    {PartLine, nullptr, nullptr},
    {NextHeader, nullptr, nullptr},
};

TEST(PartWalk, TwoPartMessageCallByCall)
{
    std::string message = data_file("two_parts.eml");
    mox_block block{message.data(), message.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    ASSERT_NE(parser, nullptr);
    int i = 0;
    for (const Step &step : kTwoPartSteps) {
        SCOPED_TRACE("step " + std::to_string(++i));
        std::string got;
        const char *result = nullptr;
        switch (step.call) {
        case NextHeader:
        case PartHeader: {
            mox_header *h =
                step.call == NextHeader ? mox_next_header(parser) : mox_part_next_header(parser);
            result = h ? h->raw : nullptr;
            break;
        }
        case NextLine:
            result = mox_next_line(parser);
            break;
        case PartLine:
            result = mox_part_next_line(parser);
            break;
        case PartBegin:
            got = std::to_string(mox_part_begin(parser));
            result = got.c_str();
            break;
        }
        EXPECT_EQ(moxtest::quote(result), moxtest::quote(step.result));
        if (step.state) {
            EXPECT_EQ(moxtest::part_state(parser), step.state);
        }
        if (i == 2) {
            EXPECT_EQ(parser->content_type, MOX_CT_MULTIPART);
            EXPECT_STREQ(parser->content_type_value, "multipart/mixed");
            EXPECT_EQ(moxtest::stack_of(parser), "([XY]1)/1");
        }
        if (i == 5) { // the separator stays in line, the stack untouched
            EXPECT_STREQ(parser->line, "--XY");
        }
    }
    // The epilogue was never read.
    EXPECT_STREQ(parser->line, "--XY--");
    mox_end(parser);
}

// ---------------------------------------------------------------------------
// Parts without a usable boundary, reads without a part, deep nesting.  Whole
// walks of how parts end are message files in tests/data (walk_test).

TEST(PartWalk, PartBeginWithoutUsableBoundary)
{
    // No stack at all (not multipart), and a stack emptied by its closing
    // line: the part has no boundary and depth -1.
    for (const char *message : {"Subject: x\n\nbody\n",
                                "Content-Type: multipart/mixed; boundary=XY\n\n--XY\n\n--XY--\n"}) {
        std::string text = message;
        mox_block block{text.data(), text.size()};
        mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
        ASSERT_NE(parser, nullptr);
        while (mox_next_header(parser)) {
        }
        if (parser->boundaries) {
            ASSERT_EQ(mox_next_line(parser), nullptr);
            ASSERT_EQ(mox_part_begin(parser), 1);
            ASSERT_EQ(mox_part_next_header(parser), nullptr);
            ASSERT_EQ(mox_part_next_line(parser), nullptr);
            ASSERT_EQ(parser->boundaries->depth, 0);
        }
        ASSERT_EQ(mox_part_begin(parser), 1);
        EXPECT_EQ(parser->part->depth, -1);
        EXPECT_EQ(parser->part->boundary, nullptr);
        EXPECT_EQ(parser->part->content_type, MOX_CT_TEXT);
        EXPECT_EQ(parser->part->encoding, MOX_ENC_UNSET);
        EXPECT_EQ(parser->part->disposition, MOX_DISP_NONE);
        mox_end(parser);
    }
}

TEST(PartWalk, ReadsWithoutCurrentPartGiveNull)
{
    std::string text = "Content-Type: multipart/mixed; boundary=XY\n\n--XY\nA: b\n\nline\n";
    mox_block block{text.data(), text.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    ASSERT_NE(parser, nullptr);
    while (mox_next_header(parser)) {
    }
    ASSERT_EQ(mox_next_line(parser), nullptr);
    EXPECT_EQ(mox_part_next_header(parser), nullptr);
    EXPECT_EQ(mox_part_next_line(parser), nullptr);
    // Nothing was consumed: the part, once begun, reads its header.
    ASSERT_EQ(mox_part_begin(parser), 1);
    mox_header *h = mox_part_next_header(parser);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->raw, "A: b");
    mox_end(parser);
}

TEST(PartWalk, NestingDeeperThanTheStackNeverWraps)
{
    // 130 nested multiparts: pushes beyond 127 are refused, and their
    // boundaries are then plain body lines.
    const int levels = 130;
    std::string m = "Content-Type: multipart/mixed; boundary=b1\n\n";
    for (int i = 1; i < levels; ++i)
        m += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=b" +
             std::to_string(i + 1) + "\n\n";
    m += "--b" + std::to_string(levels) + "\n\ntext\n";
    for (int i = levels; i >= 1; --i)
        m += "--b" + std::to_string(i) + "--\n";
    mox_block block{m.data(), m.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    ASSERT_NE(parser, nullptr);
    // The stack's own bound, under no depth limit (MOX_LIMIT_DEPTH stops at
    // 100 by default).
    ASSERT_EQ(mox_set_limit(parser, MOX_LIMIT_DEPTH, 0), 1);
    int most = 0;
    moxtest::WalkLog log(0, 100000);
    bool ended = moxtest::walk(
        parser,
        log,
        {[&] {
             if (parser->boundaries) {
                 most = std::max<int>(most, parser->boundaries->depth);
                 ASSERT_GE(parser->boundaries->depth, 0);
             }
             if (parser->part) {
                 ASSERT_TRUE(parser->part->depth == -1 ||
                             (parser->part->depth >= 1 && parser->part->depth <= MOX_BOUNDARY_MAX));
             }
         },
         {},
         {}});
    EXPECT_TRUE(ended) << "the walk does not end";
    EXPECT_EQ(most, MOX_BOUNDARY_MAX);
    EXPECT_TRUE(moxtest::exhausted(parser));
    mox_end(parser);
}

// ---------------------------------------------------------------------------
// Allocation failures of single operations.

TEST(PartAllocation, BeginWithoutRecordOrBoundaryCopy)
{
    std::string text = "Content-Type: multipart/mixed; boundary=XY\n\n--XY\nA: b\n\nx\n";
    mox_block block{text.data(), text.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    ASSERT_NE(parser, nullptr);
    while (mox_next_header(parser)) {
    }
    ASSERT_EQ(mox_next_line(parser), nullptr);
    ASSERT_EQ(mox_part_begin(parser), 1);
    {
        moxtest::AllocFailure failure(1); // the record
        EXPECT_EQ(mox_part_begin(parser), 0);
        EXPECT_EQ(parser->part, nullptr); // the previous part is gone too
    }
    EXPECT_EQ(mox_part_next_header(parser), nullptr);
    EXPECT_EQ(mox_part_next_line(parser), nullptr);
    {
        moxtest::AllocFailure failure(2); // the boundary copy
        ASSERT_EQ(mox_part_begin(parser), 1);
        EXPECT_EQ(parser->part->boundary, nullptr);
        EXPECT_EQ(parser->part->depth, 1);
    }
    // Nothing was consumed meanwhile: the part reads its header.
    mox_header *h = mox_part_next_header(parser);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->raw, "A: b");
    mox_end(parser);
}

TEST(PartAllocation, FailedEndingLineCopyStillEndsThePart)
{
    for (const char *ending : {"--XY", "--XY--"}) {
        SCOPED_TRACE(ending);
        std::string text = "Content-Type: multipart/mixed; boundary=XY\n\n--XY\n\n" +
                           std::string(ending) + "\nafter\n";
        mox_block block{text.data(), text.size()};
        mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
        ASSERT_NE(parser, nullptr);
        while (mox_next_header(parser)) {
        }
        ASSERT_EQ(mox_next_line(parser), nullptr);
        ASSERT_EQ(mox_part_begin(parser), 1);
        ASSERT_EQ(mox_part_next_header(parser), nullptr);
        {
            // The copy kept in `line` reuses the block of the line before,
            // so the copy of the ending line is the first allocation.
            moxtest::AllocFailure failure(1);
            EXPECT_EQ(mox_part_next_line(parser), nullptr);
            EXPECT_TRUE(failure.injected());
        }
        EXPECT_EQ(parser->part->boundary_line, nullptr);
        bool closing = std::string(ending) == "--XY--";
        EXPECT_EQ(parser->part->depth, closing ? -1 : 1);
        EXPECT_EQ(parser->boundaries->depth, closing ? 0 : 1);
        EXPECT_EQ(mox_is_eof(parser), closing ? 1 : 0);
        mox_end(parser);
    }
}

struct HeaderFunctionCase {
    mox_header_action action;
    const char *line;
    const char *expected; // part fields after the call on a new part
};

const HeaderFunctionCase kHeaderFunctionCases[] = {
    {mox_part_content_type,
     "Content-Type: text/html; name=\"a b.txt\"",
     "type text [text/html] enc=unset disp=none file=[a b.txt]"},
    {mox_part_content_type,
     "Content-Type: image/png; NAME=p.png; name=q.png",
     "type other [image/png] enc=unset disp=none file=[p.png]"},
    // The first parameter is the main value, named or not.
    {mox_part_content_type,
     "Content-Type: ; name=x",
     "type other [x] enc=unset disp=none file=[x]"},
    {mox_part_content_type,
     "Content-Type: text/plain; name=",
     "type text [text/plain] enc=unset disp=none file=-"},
    {mox_part_transfer_encoding,
     "Content-Transfer-Encoding: BASE64",
     "type text - enc=base64 disp=none file=-"},
    {mox_part_transfer_encoding,
     "Content-Transfer-Encoding: x-uuencode",
     "type text - enc=other disp=none file=-"},
    {mox_part_disposition,
     "Content-Disposition: attachment; filename=f.pdf",
     "type text - enc=unset disp=attachment file=[f.pdf]"},
    {mox_part_disposition,
     "Content-Disposition: inline; name=n.txt",
     "type text - enc=unset disp=inline file=-"},
    {mox_part_disposition,
     "Content-Disposition: form-data; filename=\"\"",
     "type text - enc=unset disp=inline file=-"},
};

TEST(PartHeaderFunctions, TableAndFailedCopies)
{
    for (const HeaderFunctionCase &c : kHeaderFunctionCases) {
        SCOPED_TRACE(c.line);
        mox_header *header = mox_header_parse(c.line);
        ASSERT_NE(header, nullptr);
        mox_part part{};
        part.content_type = MOX_CT_TEXT;
        part.encoding = MOX_ENC_UNSET;
        c.action(nullptr, header, &part);
        EXPECT_EQ(moxtest::describe(moxtest::fields_of(&part)), c.expected);
        // A failed copy leaves that string NULL; the codes are set all the same.
        moxtest::alloc_sweep([&](long k) {
            mox_part p{};
            p.content_type = MOX_CT_TEXT;
            p.encoding = MOX_ENC_UNSET;
            c.action(nullptr, header, &p);
            EXPECT_EQ(p.content_type, part.content_type) << k;
            EXPECT_EQ(p.encoding, part.encoding) << k;
            EXPECT_EQ(p.disposition, part.disposition) << k;
            if (p.content_type_value) {
                EXPECT_STREQ(p.content_type_value, part.content_type_value) << k;
            }
            if (p.filename) {
                EXPECT_STREQ(p.filename, part.filename) << k;
            }
            free(p.content_type_value);
            free(p.filename);
        });
        free(part.content_type_value);
        free(part.filename);
        mox_header_free(header);
    }
}

// ---------------------------------------------------------------------------
// Allocation failure across a whole walk of a nested message.

// Every physical line of the message, and every logical line that the
// unfolder could build starting at any of them.
std::set<std::string> message_lines(const std::string &message)
{
    std::vector<std::string> physical;
    size_t start = 0;
    while (start < message.size()) {
        size_t lf = message.find('\n', start);
        size_t end = lf == std::string::npos ? message.size() : lf;
        std::string line = message.substr(start, end - start);
        if (!line.empty() && line.back() == '\r' && lf != std::string::npos)
            line.pop_back();
        physical.push_back(line);
        start = end + 1;
    }
    std::set<std::string> lines(physical.begin(), physical.end());
    for (size_t i = 0; i < physical.size(); ++i) {
        std::string logical =
            physical[i][0] == ' ' || physical[i][0] == '\t' ? physical[i].substr(1) : physical[i];
        for (size_t j = i + 1;
             j < physical.size() && (physical[j][0] == ' ' || physical[j][0] == '\t');
             ++j)
            logical += physical[j].substr(1);
        lines.insert(logical);
    }
    return lines;
}

// One walk with some allocation failing: whatever comes out is a line of
// the message, the copy in `line` is such a line or NULL, a part that could
// not be begun is absent, the walk ends, and the caller's block is left
// as it was.
Log checked_walk(const std::string &message, bool by_descriptor, long k)
{
    const std::set<std::string> lines = message_lines(message);
    std::string copy = message;
    mox_block block{copy.data(), copy.size()};
    int32_t fd = -1;
    std::string path;
    if (by_descriptor) {
        path = moxtest::write_temp_file(message);
        fd = open(path.c_str(), O_RDONLY);
    }
    mox_parser *parser =
        by_descriptor ? mox_begin(MOX_SRC_FD, &fd) : mox_begin(MOX_SRC_BUFFER, &block);
    Log log = {"begin failed"};
    if (parser) {
        long calls = 0;
        moxtest::WalkHooks hooks;
        hooks.after_call = [&] {
            ASSERT_LT(++calls, 1000) << "walk does not end with allocation " << k << " failing";
            if (parser->line) {
                EXPECT_TRUE(lines.count(parser->line)) << "k=" << k << ": " << parser->line;
            }
        };
        // A record that is not a header shows nothing of its own: `line`,
        // checked above, tells what it was made of.
        hooks.on_header = [&](const mox_header *h) {
            if (h->name && h->value) {
                EXPECT_TRUE(h->raw && lines.count(h->raw))
                    << "k=" << k << ": " << moxtest::quote(h->raw);
            }
        };
        hooks.on_line = [&](std::string_view line) {
            EXPECT_TRUE(lines.count(std::string(line))) << "k=" << k << ": " << line;
        };
        moxtest::WalkLog walk_log(moxtest::kWalkState, 1000);
        EXPECT_TRUE(moxtest::walk(parser, walk_log, hooks))
            << "walk does not end with allocation " << k << " failing";
        log = walk_log.items();
        if (std::find(log.begin(), log.end(), "part begin failed") != log.end()) {
            EXPECT_EQ(parser->part, nullptr) << "k=" << k;
        }
        mox_end(parser);
    }
    if (fd >= 0)
        close(fd);
    EXPECT_EQ(copy, message) << "the caller's block was written";
    if (!path.empty())
        std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    return log;
}

// A part line too long for the memory left must end the input, as it does at
// the top level: otherwise every walk loop begins part after part on the same
// unread bytes and never ends.
TEST(PartWalkAllocation, LineThatCannotBeHeldEndsTheWalk)
{
    const std::string message = "Content-Type: multipart/mixed; boundary=XY\n\n--XY\nA: b\n\n" +
                                std::string(200000, 'a') + "\nafter\n--XY\nB: c\n\nlast\n--XY--\n";
    Log log;
    {
        moxtest::AllocFailure failure(moxtest::AllocFailure::SizeLimit{100000});
        log = walk_memory(message);
        EXPECT_TRUE(failure.injected());
    }
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.back(), "eof 1");
    EXPECT_EQ(log[log.size() - 2].rfind("  end ", 0), 0u) << log[log.size() - 2];
    EXPECT_EQ(std::count_if(log.begin(),
                            log.end(),
                            [](const std::string &item) { return item.rfind("part ", 0) == 0; }),
              1);
}

TEST(PartWalkAllocation, NestedWalkUnderEveryFailure)
{
    const std::string message =
        moxtest::read_file(std::string(MOX_SOURCE_DIR) + "/examples/sample.eml");
    const Log clean = walk_memory(message);
    for (bool by_descriptor : {false, true}) {
        SCOPED_TRACE(by_descriptor ? "descriptor" : "memory");
        Log last;
        long runs =
            moxtest::alloc_sweep([&](long k) { last = checked_walk(message, by_descriptor, k); });
        // The last run is the one without a failure: the full walk.
        EXPECT_EQ(last, clean);
        // A walk allocates for every header line and every part, so the
        // sweep is long.
        EXPECT_GT(runs, 40);
    }
}

} // namespace
