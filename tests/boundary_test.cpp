// The boundary stack: matching by depth, find by depth, push, pop, remove,
// dump, and allocation failures.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "mox.h"

namespace {

// A parser record that holds nothing but a boundary stack: the stack
// operations reach the stack only through the parser's field.
struct StackParser {
    // Value-initialised, so every field but boundaries is zero; with_stack false leaves boundaries
    // null for the tests of the stack-less paths.
    mox_parser parser{};
    explicit StackParser(bool with_stack = true)
    {
        if (with_stack)
            parser.boundaries = mox_boundary_stack_new();
    }
    // Also runs with a null stack, which the free accepts, as the allocation sweep below relies on
    // too.
    ~StackParser() { mox_boundary_stack_free(parser.boundaries); }
    mox_parser *operator->() { return &parser; }
    mox_parser *get() { return &parser; }
};

// Entries outermost first as text(depth), then "/" and the stack's depth.
std::string describe(const mox_parser *parser)
{
    const mox_boundary_stack *stack = parser->boundaries;
    if (!stack)
        return "no stack";
    std::string s;
    // The head is a sentinel with null text and depth 0, so the walk starts at head->next; pushing
    // A and B gives "A(1) B(2) /2".
    for (const mox_boundary *e = stack->head->next; e; e = e->next)
        s += std::string(e->text) + "(" + std::to_string(e->depth) + ") ";
    return s + "/" + std::to_string(stack->depth);
}

std::string describe_entry(const mox_boundary *entry)
{
    if (!entry)
        return "none";
    return std::string(entry->text) + "(" + std::to_string(entry->depth) + ")";
}

// A failed ASSERT returns from this helper only, skipping the remaining pushes; gtest still marks
// the calling test as failed.
void push_all(mox_parser *parser, const std::vector<const char *> &texts)
{
    for (const char *t : texts)
        ASSERT_EQ(mox_boundary_push(parser, t), 1) << t;
}

// Removes an entry the way the part reader does: match its closing line,
// then pop.
void close_entry(mox_parser *parser, const std::string &text)
{
    // The closing line "A--" makes A current, so the pop that follows removes A and not the last
    // entry pushed.
    ASSERT_EQ(mox_boundary_match(parser, (text + "--").c_str()), MOX_BOUNDARY_CLOSE);
    ASSERT_EQ(mox_boundary_pop(parser), 1);
}

// Compared as text at the check below, never by pointer.
constexpr const char *kUnchanged = "unchanged";

struct MatchCase {
    std::vector<const char *> pushes;
    const char *closed; // entry removed after the pushes, or nullptr
    std::string text;
    int32_t result;
    const char *current; // text(depth) of `current` afterwards, or kUnchanged
};

// Matching ignores case and rejects trailing blanks, extra dashes and prefixes. Only the entry at
// the stack's depth gives a separator, while a closing line may name any entry, so with A(1) B(2)
// "A" is nothing but "A--" closes A.
const MatchCase kMatchCases[] = {
    {{"XY"}, nullptr, "XY", MOX_BOUNDARY_SEPARATOR, "XY(1)"},
    {{"XY"}, nullptr, "xy", MOX_BOUNDARY_SEPARATOR, "XY(1)"},
    {{"XY"}, nullptr, "XY--", MOX_BOUNDARY_CLOSE, "XY(1)"},
    {{"XY"}, nullptr, "xY--", MOX_BOUNDARY_CLOSE, "XY(1)"},
    {{"XY"}, nullptr, "XY ", MOX_BOUNDARY_NONE, kUnchanged},
    {{"XY"}, nullptr, "XY-- ", MOX_BOUNDARY_NONE, kUnchanged},
    {{"XY"}, nullptr, "XY\t", MOX_BOUNDARY_NONE, kUnchanged},
    {{"XY"}, nullptr, "XYZ", MOX_BOUNDARY_NONE, kUnchanged},
    {{"XY"}, nullptr, "XY-", MOX_BOUNDARY_NONE, kUnchanged},
    {{"XY"}, nullptr, "XY---", MOX_BOUNDARY_NONE, kUnchanged},
    {{"XY"}, nullptr, "X", MOX_BOUNDARY_NONE, kUnchanged},
    {{"XY"}, nullptr, "", MOX_BOUNDARY_NONE, kUnchanged},
    {{"XY"}, nullptr, "--", MOX_BOUNDARY_NONE, kUnchanged},
    {{"A", "B"}, nullptr, "A", MOX_BOUNDARY_NONE, kUnchanged},
    {{"A", "B"}, nullptr, "B", MOX_BOUNDARY_SEPARATOR, "B(2)"},
    {{"A", "B"}, nullptr, "A--", MOX_BOUNDARY_CLOSE, "A(1)"},
    {{"A", "B"}, nullptr, "B--", MOX_BOUNDARY_CLOSE, "B(2)"},
    // What is left of A(1), B(2) after A's closing line: stack depth 1.
    {{"A", "B"}, "A", "B", MOX_BOUNDARY_NONE, kUnchanged},
    {{"A", "B"}, "A", "B--", MOX_BOUNDARY_CLOSE, "B(2)"},
    // A nested multipart that reuses its parent's boundary: the outer entry
    // shadows the inner one for separators and takes its closing line.
    {{"X", "X"}, nullptr, "X", MOX_BOUNDARY_NONE, kUnchanged},
    {{"X", "X"}, nullptr, "X--", MOX_BOUNDARY_CLOSE, "X(1)"},
    {{"A", "B", "C"}, nullptr, "c", MOX_BOUNDARY_SEPARATOR, "C(3)"},
    {{"A", "B", "C"}, nullptr, "b--", MOX_BOUNDARY_CLOSE, "B(2)"},
    // An empty boundary: "--" alone separates and "----" closes.
    {{""}, nullptr, "", MOX_BOUNDARY_SEPARATOR, "(1)"},
    {{""}, nullptr, "--", MOX_BOUNDARY_CLOSE, "(1)"},
};

TEST(BoundaryMatch, Table)
{
    for (const MatchCase &c : kMatchCases) {
        StackParser p;
        push_all(p.get(), c.pushes);
        if (c.closed)
            close_entry(p.get(), c.closed);
        const std::string before = describe(p.get());
        // Saved to show that a NONE result leaves current pointing where it did.
        const mox_boundary *current_before = p->boundaries->current;
        SCOPED_TRACE(before + " match [" + c.text + "]");

        EXPECT_EQ(mox_boundary_match(p.get(), c.text.c_str()), c.result);
        if (std::string(c.current) == kUnchanged)
            EXPECT_EQ(p->boundaries->current, current_before);
        else
            EXPECT_EQ(describe_entry(p->boundaries->current), c.current);
        // Match never changes the entries or the depth.
        EXPECT_EQ(describe(p.get()), before);
    }
}

// Pop lowers the stack's depth from 2 to 1 but leaves the remaining entry's own depth at 2, giving
// the mismatch the table's depth cases build on.
TEST(BoundaryMatch, ClosingLineOfSharedTextMakesPopRemoveOuterEntry)
{
    StackParser p;
    push_all(p.get(), {"X", "X"});
    ASSERT_EQ(mox_boundary_match(p.get(), "X--"), MOX_BOUNDARY_CLOSE);
    ASSERT_EQ(mox_boundary_pop(p.get()), 1);
    EXPECT_EQ(describe(p.get()), "X(2) /1");
}

TEST(BoundaryMatch, WithoutStackIsNone)
{
    StackParser p(false);
    EXPECT_EQ(mox_boundary_match(p.get(), "XY"), MOX_BOUNDARY_NONE);
    EXPECT_EQ(mox_boundary_match(p.get(), "XY--"), MOX_BOUNDARY_NONE);
}

struct AtDepthCase {
    std::vector<const char *> pushes;
    const char *closed;
    // A signed byte, so -1 and -128 exercise negative depths.
    int8_t depth;
    const char *text; // nullptr: not found
};

// A depth is found only if an entry carries it and it does not exceed the stack's depth; after
// C(3) and closing B, A(1) is still found, but 2 is not.
const AtDepthCase kAtDepthCases[] = {
    {{"A", "B"}, nullptr, 1, "A"},
    {{"A", "B"}, nullptr, 2, "B"},
    {{"A", "B"}, nullptr, 3, nullptr},
    {{"A", "B"}, nullptr, 0, nullptr},
    {{"A", "B"}, nullptr, -1, nullptr},
    {{"A", "B"}, nullptr, -128, nullptr},
    {{}, nullptr, 1, nullptr},
    {{}, nullptr, 0, nullptr},
    // B(2) with stack depth 1: no entry carries 1, and 2 exceeds the depth.
    {{"A", "B"}, "A", 1, nullptr},
    {{"A", "B"}, "A", 2, nullptr},
    {{"A", "B", "C"}, "B", 2, nullptr},
    {{"A", "B", "C"}, "B", 1, "A"},
};

TEST(BoundaryAtDepth, Table)
{
    for (const AtDepthCase &c : kAtDepthCases) {
        StackParser p;
        push_all(p.get(), c.pushes);
        if (c.closed)
            close_entry(p.get(), c.closed);
        const mox_boundary *current_before = p->boundaries->current;
        SCOPED_TRACE(describe(p.get()) + " find " + std::to_string(c.depth));

        const char *found = mox_boundary_at_depth(p.get(), c.depth);
        // A failed lookup must not disturb current, or a following pop would remove something.
        if (!c.text) {
            EXPECT_EQ(found, nullptr);
            EXPECT_EQ(p->boundaries->current, current_before);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_STREQ(found, c.text);
            // The entry found becomes current, so a pop removes it.
            ASSERT_NE(p->boundaries->current, nullptr);
            EXPECT_EQ(p->boundaries->current->text, found);
        }
    }
}

TEST(BoundaryAtDepth, PushAfterGapRepeatsDepthAndFindTakesFirst)
{
    StackParser p;
    push_all(p.get(), {"A", "B"});
    close_entry(p.get(), "A");
    // Pushing at stack depth 1 gives D depth 1 + 1 = 2, the same as B, so two entries now share
    // depth 2.
    ASSERT_EQ(mox_boundary_push(p.get(), "D"), 1);
    EXPECT_EQ(describe(p.get()), "B(2) D(2) /2");
    EXPECT_STREQ(mox_boundary_at_depth(p.get(), 2), "B");
    // The first entry with the stack's depth is B, so B's separator is one
    // and D's is not.
    EXPECT_EQ(mox_boundary_match(p.get(), "B"), MOX_BOUNDARY_SEPARATOR);
    EXPECT_EQ(mox_boundary_match(p.get(), "D"), MOX_BOUNDARY_SEPARATOR);
}

TEST(BoundaryAtDepth, WithoutStackIsNull)
{
    StackParser p(false);
    EXPECT_EQ(mox_boundary_at_depth(p.get(), 1), nullptr);
}

TEST(BoundaryPush, AppendsAtTailWithIncreasingDepth)
{
    StackParser p;
    push_all(p.get(), {"one", "two", "three"});
    EXPECT_EQ(describe(p.get()), "one(1) two(2) three(3) /3");
    EXPECT_EQ(describe_entry(p->boundaries->current), "three(3)");
    // The text is copied, not referenced.
    std::string text = "temp";
    ASSERT_EQ(mox_boundary_push(p.get(), text.c_str()), 1);
    text[0] = 'X';
    // Changing the caller's string after the push must not reach the entry, so the push keeps a
    // copy of its own.
    EXPECT_STREQ(p->boundaries->current->text, "temp");
}

TEST(BoundaryPush, WithoutStackIsRefusedAndCreatesNone)
{
    StackParser p(false);
    // A push refused for lack of a stack returns 0 and does not create one.
    EXPECT_EQ(mox_boundary_push(p.get(), "XY"), 0);
    EXPECT_EQ(p->boundaries, nullptr);
}

TEST(BoundaryPush, FullStackRefusesAndDepthsNeverWrap)
{
    StackParser p;
    for (int i = 1; i <= MOX_BOUNDARY_MAX; ++i)
        ASSERT_EQ(mox_boundary_push(p.get(), ("b" + std::to_string(i)).c_str()), 1) << i;
    // After MOX_BOUNDARY_MAX pushes the signed byte depth stands at 127, so a further push would
    // overflow it; it is refused with entries, depth and current untouched.
    ASSERT_EQ(p->boundaries->depth, 127);
    const mox_boundary *current = p->boundaries->current;
    const std::string before = describe(p.get());

    EXPECT_EQ(mox_boundary_push(p.get(), "one-too-many"), 0);
    EXPECT_EQ(describe(p.get()), before);
    EXPECT_EQ(p->boundaries->current, current);
    EXPECT_STREQ(mox_boundary_at_depth(p.get(), 127), "b127");
    EXPECT_EQ(mox_boundary_match(p.get(), "b127"), MOX_BOUNDARY_SEPARATOR);

    // After a pop there is room for one again, at depth 127.
    ASSERT_EQ(mox_boundary_pop(p.get()), 1);
    ASSERT_EQ(mox_boundary_push(p.get(), "again"), 1);
    EXPECT_EQ(describe_entry(p->boundaries->current), "again(127)");
}

TEST(BoundaryPush, FailedAllocationLeavesStackUnchanged)
{
    StackParser p;
    push_all(p.get(), {"A", "B"});
    const std::string before = describe(p.get());
    const mox_boundary *current = p->boundaries->current;
    // Pushes C on every run; a failed run must leave entries, depth and current as before, and
    // only the final run, with no failure, appends C.
    long runs = moxtest::alloc_sweep([&](long) {
        int pushed = mox_boundary_push(p.get(), "C");
        if (!pushed) {
            EXPECT_EQ(describe(p.get()), before);
            EXPECT_EQ(p->boundaries->current, current);
        }
    });
    // Entry and text: two allocations, then the clean run.
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(describe(p.get()), "A(1) B(2) C(3) /3");
}

TEST(BoundaryPop, RemovesCurrentOnly)
{
    StackParser p;
    // A fresh stack has no current entry, so there is nothing to pop.
    EXPECT_EQ(mox_boundary_pop(p.get()), 0); // fresh stack: no current
    push_all(p.get(), {"A", "B"});
    EXPECT_EQ(mox_boundary_pop(p.get()), 1); // push then pop removes the pushed
    EXPECT_EQ(describe(p.get()), "A(1) /1");
    // A pop clears current, so a second pop in a row finds nothing and removes nothing.
    EXPECT_EQ(mox_boundary_pop(p.get()), 0); // right after a pop: no current
    EXPECT_EQ(describe(p.get()), "A(1) /1");

    push_all(p.get(), {"B", "C"});
    // Finding depth 1 makes A current, so the pop removes the outermost entry; B and C keep depths
    // 2 and 3 while the stack's depth drops from 3 to 2.
    ASSERT_STREQ(mox_boundary_at_depth(p.get(), 1), "A");
    EXPECT_EQ(mox_boundary_pop(p.get()), 1); // removes what find selected
    EXPECT_EQ(describe(p.get()), "B(2) C(3) /2");
}

TEST(BoundaryPop, WithoutStackIsZero)
{
    StackParser p(false);
    EXPECT_EQ(mox_boundary_pop(p.get()), 0);
}

TEST(BoundaryRemove, UnlinkedEntryLeavesListAndDepth)
{
    StackParser p;
    push_all(p.get(), {"A"});
    // A new entry starts with null text, depth 0 and no next, and is never linked into the stack.
    mox_boundary *loose = mox_boundary_new();
    ASSERT_NE(loose, nullptr);
    EXPECT_EQ(loose->text, nullptr);
    EXPECT_EQ(loose->depth, 0);
    EXPECT_EQ(loose->next, nullptr);
    loose->text = static_cast<char *>(malloc(2));
    loose->text[0] = 'Z';
    loose->text[1] = '\0';
    // Removing an entry not in the list leaves the list, depth and current as they were.
    mox_boundary_remove(&p->boundaries, loose);
    EXPECT_EQ(describe(p.get()), "A(1) /1");
    EXPECT_EQ(describe_entry(p->boundaries->current), "A(1)");
}

TEST(BoundaryRemove, MiddleEntryKeepsOtherDepths)
{
    StackParser p;
    push_all(p.get(), {"A", "B", "C"});
    // After the sentinel head, the second entry is B.
    mox_boundary *middle = p->boundaries->head->next->next;
    // Removal lowers the stack's depth from 3 to 2 but renumbers no entry, so C keeps 3; current
    // stays C because B was not current.
    mox_boundary_remove(&p->boundaries, middle);
    EXPECT_EQ(describe(p.get()), "A(1) C(3) /2");
    EXPECT_EQ(describe_entry(p->boundaries->current), "C(3)");
}

TEST(BoundaryStack, NewAndFailedNewLeaveNothing)
{
    mox_boundary_stack *stack = mox_boundary_stack_new();
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->depth, 0);
    EXPECT_EQ(stack->current, nullptr);
    ASSERT_NE(stack->head, nullptr);
    EXPECT_EQ(stack->head->text, nullptr);
    EXPECT_EQ(stack->head->depth, 0);
    EXPECT_EQ(stack->head->next, nullptr);
    mox_boundary_stack_free(stack);

    long runs = moxtest::alloc_sweep([](long) {
        mox_boundary_stack *s = mox_boundary_stack_new();
        mox_boundary_stack_free(s); // NULL is ignored
    });
    // Three runs are expected for a stack creation; a null result from a failed run goes straight
    // to the free.
    EXPECT_EQ(runs, 3);
}

std::string dump(mox_parser *parser)
{
    testing::internal::CaptureStdout();
    mox_boundary_dump(parser);
    // Flushes stdout so the dump's buffered output reaches the capture before it is read.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(BoundaryDump, Format)
{
    StackParser none(false);
    EXPECT_EQ(dump(none.get()), "");

    StackParser empty;
    // Without a stack nothing is printed; an empty stack still prints the header with depth 0.
    EXPECT_EQ(dump(empty.get()), "BOUNDARY_DEBUG:\nCurrent depth: 0\n  Current boundaries:\n");

    StackParser p;
    push_all(p.get(), {"A", "B"});
    close_entry(p.get(), "A");
    push_all(p.get(), {"D"});
    // After closing A the stack's depth is 1, and D is pushed at 2, so two entries show depth 2
    // under a stack depth of 2.
    EXPECT_EQ(dump(p.get()),
              "BOUNDARY_DEBUG:\nCurrent depth: 2\n  Current boundaries:\n"
              "    [B](Depth: 2)\n    [D](Depth: 2)\n");
}

} // namespace
