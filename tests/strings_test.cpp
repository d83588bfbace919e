// Quote-, escape- and comment-aware string helpers.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "mox.h"

namespace {

struct FreeDeleter {
    void operator()(void *block) const { std::free(block); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// An exactly sized heap copy, so that AddressSanitizer sees any read past
// the terminator.
CString exact_copy(const std::string &text)
{
    CString copy(static_cast<char *>(std::malloc(text.size() + 1)));
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

struct StringCase {
    const char *text;
    const char *want;
};

// ---------------------------------------------------------------------------

const StringCase kStripComments[] = {
    {"a (b) d", "a  d"},                        // blanks on both sides stay
    {"x (a (b) d) y", "x  d y"},                // no nesting; stray ')' dropped
    {R"~("q(x)" (n) d)~", R"~("q(x)"  d)~"},    // parentheses within quotes
    {R"~(a\(b\) (n\)d) e)~", R"~(a\(b\)  e)~"}, // escaped ')' does not end a comment
    {"text/plain (comment", "text/plain "},     // unclosed comment runs to the end
    {R"~(a "b (d)~", R"~(a "b (d)~"},           // unclosed quote hides the '('
    {"a) b", "a b"},                            // stray ')'
    {R"~(tail\)~", R"~(tail\)~"},               // lone final escape is kept
    {R"~((n\)~", ""},                           // ... and skipped within a comment
    {"", ""},
    {R"~(("x) y)~", " y"},                  // a quote in a comment means nothing
    {R"~(a\"(b)" c)~", R"~(a\"" c)~"},      // escaped quote does not open quoting
    {R"~("a\"(b)" c)~", R"~("a\"(b)" c)~"}, // escaped quote does not close it
    {"(a)(b)c", "c"},
    {"a((b)c", "ac"},
    {"a\xff(\xfe)b",
     "a\xff"
     "b"}, // bytes above 0x7F are plain bytes
};

TEST(StripComments, Cases)
{
    for (const auto &c : kStripComments) {
        CString got(mox_strip_comments(c.text));
        ASSERT_NE(got, nullptr) << c.text;
        EXPECT_STREQ(got.get(), c.want) << "text: " << c.text;
    }
}

// ---------------------------------------------------------------------------

const StringCase kUnquote[] = {
    {R"~("abc")~", "abc"},
    {R"~(a\"b)~", R"~(a"b)~"},
    {R"~(x"y"z)~", "xyz"},
    {R"~("a\\b")~", R"~(a\b)~"},
    {R"~(tail\)~", R"~(tail\)~"},
    {R"~("")~", ""},
    {R"~(")~", ""},
    {"", ""},
    {"(a)", "(a)"}, // parentheses are ordinary here
    {R"~(\\\")~", R"~(\")~"},
    {R"~(\a\b)~", "ab"},
    {R"~("a"b"c)~", "abc"}, // quotes are not paired
};

TEST(Unquote, Cases)
{
    for (const auto &c : kUnquote) {
        CString got(mox_unquote(c.text));
        ASSERT_NE(got, nullptr) << c.text;
        EXPECT_STREQ(got.get(), c.want) << "text: " << c.text;
    }
}

// ---------------------------------------------------------------------------

struct FindCase {
    const char *text;
    char byte;
    const char *stops;
    size_t want; // offset of the result
};

const FindCase kFindUnquoted[] = {
    {R"~("a:b":d)~", ':', nullptr, 5},
    {R"~(a\:b:d)~", ':', nullptr, 4},
    {"ab<x:d", ':', "<>;", 2},
    {"abc", ':', nullptr, 3},
    {R"~(a\)~", '\\', nullptr, 1}, // lone final escape is an ordinary byte
    {R"~(a"b)~", '"', nullptr, 3}, // a quote is never found
    {R"~(a"b)~", '\0', "\"", 3},   // ... not even through the stop set
    {R"~("a>b" d>)~", '>', " ", 5},
    {"abc", '\0', nullptr, 3}, // nothing asked for
    {"a;b", '\0', ";", 1},     // stop set alone
    {R"~(\;;)~", ';', nullptr, 2},
    {R"~(\\;)~", ';', nullptr, 2},    // escaped backslash does not escape ';'
    {R"~("a;b)~", ';', nullptr, 4},   // unclosed quote hides the rest
    {R"~("a"";")~", ';', nullptr, 6}, // two quotes reopen quoting
    {"a(b:c)", ':', nullptr, 3},      // comments are unknown here
    {"ab\xff", '\xff', nullptr, 2},   // bytes compare as unsigned values
    {"ab\x80z", 'z', "\x80", 2},
};

TEST(FindUnquoted, Cases)
{
    for (const auto &c : kFindUnquoted) {
        CString text = exact_copy(c.text);
        const char *got = mox_find_unquoted(text.get(), c.byte, c.stops);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(static_cast<size_t>(got - text.get()), c.want)
            << "text: " << c.text << " byte: " << c.byte << " stops: " << (c.stops ? c.stops : "-");
    }
}

TEST(FindUnquoted, FullStopSet)
{
    // 255 stop bytes: every byte but NUL.  Only quotes and escapes pass.
    char stops[256];
    for (int i = 1; i < 256; ++i)
        stops[i - 1] = static_cast<char>(i);
    stops[255] = '\0';
    CString text = exact_copy(R"~("x"\yz)~");
    EXPECT_EQ(mox_find_unquoted(text.get(), '\0', stops) - text.get(), 5);
}

// ---------------------------------------------------------------------------

TEST(Strdup, Cases)
{
    const struct {
        const char *text;
        const char *want;
    } cases[] = {{nullptr, ""}, {"", ""}, {"abc", "abc"}, {"a\xff", "a\xff"}};
    for (const auto &c : cases) {
        CString got(mox_strdup(c.text));
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got.get(), c.want);
        EXPECT_NE(got.get(), c.text);
        // An empty result is two zero bytes; reading the second is only
        // legal (under AddressSanitizer) when the block really holds it.
        if (*c.want == '\0') {
            EXPECT_EQ(got.get()[1], '\0');
        }
    }
}

// ---------------------------------------------------------------------------

TEST(ByteClasses, ExactMembers)
{
    for (int c = 0; c < 256; ++c) {
        const bool blank = c == ' ' || c == '\t';
        const bool fold = blank || c == ',' || c == ';';
        EXPECT_EQ(mox_is_blank(static_cast<unsigned char>(c)), blank ? 1 : 0) << "byte " << c;
        EXPECT_EQ(mox_is_fold_point(static_cast<unsigned char>(c)), fold ? 1 : 0) << "byte " << c;
    }
}

// ---------------------------------------------------------------------------

// Each allocating helper counts first and allocates exactly once; when that
// one allocation fails it returns NULL and holds nothing.
TEST(StringAllocation, OneAllocationAndFailure)
{
    using Fn = char *(*)(const char *);
    const struct {
        const char *what;
        Fn fn;
    } fns[] = {
        {"strip_comments", mox_strip_comments},
        {"unquote", mox_unquote},
        {"strdup", mox_strdup},
    };
    const char *texts[] = {"", R"~(a "b(c)" (d\) e) \)~", "plain"};
    for (const auto &f : fns) {
        for (const char *text : texts) {
            const long runs = moxtest::alloc_sweep([&](long k) {
                CString got(f.fn(text));
                if (k == 1) {
                    EXPECT_EQ(got, nullptr) << f.what;
                } else {
                    EXPECT_NE(got, nullptr) << f.what;
                }
            });
            EXPECT_EQ(runs, 2) << f.what << " on '" << text << "' should allocate exactly once";
        }
    }
}

} // namespace
