// Header records: name, value, raw line and the parameter list.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "mox.h"

namespace {

struct HeaderDeleter {
    void operator()(mox_header *header) const { mox_header_free(header); }
};
using Header = std::unique_ptr<mox_header, HeaderDeleter>;

std::string show(const char *s)
{
    return s ? "'" + std::string(s) + "'" : "(null)";
}

bool same(const char *a, const char *b)
{
    return (a == nullptr || b == nullptr) ? a == b : std::strcmp(a, b) == 0;
}

struct Param {
    const char *name; // nullptr: bare value
    const char *value;
};

enum List { kNoHeader, kNoList, kList };

struct HeaderCase {
    const char *line;
    const char *name;
    const char *value;
    List list;
    std::vector<Param> params;
};

const HeaderCase kHeaders[] = {
    {"Subject: hello", "Subject", "hello", kList, {{nullptr, "hello"}}},
    {R"~(Content-Type: text/plain; charset="us-ascii")~",
     "Content-Type",
     R"~(text/plain; charset="us-ascii")~",
     kList,
     {{nullptr, "text/plain"}, {"charset", "us-ascii"}}},
    {"Content-Type: multipart/mixed;\tboundary = \"abc def\" ; x=1",
     "Content-Type",
     "multipart/mixed;\tboundary = \"abc def\" ; x=1",
     kList,
     {{nullptr, "multipart/mixed"}, {"boundary", "abc def"}, {"x", "1"}}},
    // Not headers: no colon, colon first, colon last.
    {"X:", nullptr, nullptr, kNoHeader, {}},
    {":x", nullptr, nullptr, kNoHeader, {}},
    {"no colon here", nullptr, nullptr, kNoHeader, {}},
    {"", nullptr, nullptr, kNoHeader, {}},
    {"X:(c)", nullptr, nullptr, kNoHeader, {}},     // last byte once comments are gone
    {"(c):x", nullptr, nullptr, kNoHeader, {}},     // first byte likewise
    {R"~("X:")~", nullptr, nullptr, kNoHeader, {}}, // the only colon is quoted
    {"X:   ", "X", "", kNoList, {}},                // only spaces: no list at all
    {"X: \t", "X", "\t", kList, {}},                // a tab is kept, the list is empty
    {"X:\ty", "X", "\ty", kList, {{nullptr, "y"}}},
    {"Subject : hi", "Subject ", "hi", kList, {{nullptr, "hi"}}},
    {"Sub(n)ject: a (n) b", "Subject", "a  b", kList, {{nullptr, "a  b"}}},
    {"X(a:b): v", "X", "v", kList, {{nullptr, "v"}}}, // colon inside a comment
    {R"~("A:B": v)~", R"~("A:B")~", "v", kList, {{nullptr, "v"}}},
    {"X: a=b", "X", "a=b", kList, {{"a", "b"}}},
    {"X: ;;a;; b ;", "X", ";;a;; b ;", kList, {{nullptr, "a"}, {nullptr, "b"}}},
    {"X: ;a=b", "X", ";a=b", kList, {{"a", "b"}}},
    {"X: name=", "X", "name=", kList, {{"name", nullptr}}},
    {"X: =v", "X", "=v", kList, {}},
    {"X: a; b=  v", "X", "a; b=  v", kList, {{nullptr, "a"}, {"b", " v"}}},
    {"X: a; b=\t\tv", "X", "a; b=\t\tv", kList, {{nullptr, "a"}, {"b", "\tv"}}},
    {R"~(X: a; "b"="v w"; e = "f;g")~",
     "X",
     R"~(a; "b"="v w"; e = "f;g")~",
     kList,
     {{nullptr, "a"}, {"b", "v w"}, {"e", "f;g"}}},
    {R"~(X: a\;b; d)~", "X", R"~(a\;b; d)~", kList, {{nullptr, "a;b"}, {nullptr, "d"}}},
    {R"~(X: ""; n="")~", "X", R"~(""; n="")~", kList, {{"n", nullptr}}},
    {R"~(X: "" = v; "")~", "X", R"~("" = v; "")~", kList, {}}, // quoted empty name
    {"X: text/plain (comment", "X", "text/plain ", kList, {{nullptr, "text/plain"}}},
    {"X: a  ; b", "X", "a  ; b", kList, {{nullptr, "a"}, {nullptr, "b"}}},
    {"X: a=b=c", "X", "a=b=c", kList, {{"a", "b=c"}}}, // first sign splits
    {R"~(X: "a=b"; c\=d)~", "X", R"~("a=b"; c\=d)~", kList, {{nullptr, "a=b"}, {nullptr, "c=d"}}},
    {"X: a =  b ", "X", "a =  b ", kList, {{"a", " b"}}},
    {R"~(X: a\)~", "X", R"~(a\)~", kList, {{nullptr, R"~(a\)~"}}}, // lone final escape
    {R"~(X: "a;b)~", "X", R"~("a;b)~", kList, {{nullptr, "a;b"}}}, // unclosed quote
    {"X: \xff=\xfe", "X", "\xff=\xfe", kList, {{"\xff", "\xfe"}}},
};

void expect_record(const mox_header *h, const HeaderCase &c)
{
    const std::string where = std::string("line: ") + c.line;
    EXPECT_TRUE(same(h->name, c.name)) << where << " name " << show(h->name);
    EXPECT_TRUE(same(h->value, c.value)) << where << " value " << show(h->value);
    if (c.list == kNoHeader) {
        EXPECT_EQ(h->raw, nullptr) << where;
        EXPECT_EQ(h->params, nullptr) << where;
        EXPECT_EQ(h->params_tail, nullptr) << where;
        return;
    }
    EXPECT_TRUE(same(h->raw, c.line)) << where << " raw " << show(h->raw);
    if (c.list == kNoList) {
        EXPECT_EQ(h->params, nullptr) << where;
        return;
    }
    ASSERT_NE(h->params, nullptr) << where;
    size_t i = 0;
    const mox_param *last = h->params;
    for (const mox_param *p = h->params->next; p != nullptr; p = p->next, ++i) {
        last = p;
        ASSERT_LT(i, c.params.size()) << where << " extra parameter " << show(p->name);
        EXPECT_TRUE(same(p->name, c.params[i].name))
            << where << " #" << i << " name " << show(p->name);
        EXPECT_TRUE(same(p->value, c.params[i].value))
            << where << " #" << i << " value " << show(p->value);
    }
    EXPECT_EQ(i, c.params.size()) << where;
    EXPECT_EQ(h->params_tail, last) << where;
}

TEST(HeaderParse, Cases)
{
    for (const auto &c : kHeaders) {
        Header h(mox_header_parse(c.line));
        ASSERT_NE(h, nullptr) << c.line;
        expect_record(h.get(), c);
    }
}

TEST(HeaderParse, LineIsNotModified)
{
    std::string line = R"~(X(c): a; "b"=c; d)~";
    const std::string before = line;
    Header h(mox_header_parse(line.c_str()));
    EXPECT_EQ(line, before);
    ASSERT_NE(h->raw, nullptr);
    EXPECT_NE(h->raw, line.c_str());
}

// When an allocation fails, the record is NULL (the record itself), empty
// (the raw or working copy), or it lacks just what could not be built: a
// name or value string, a parameter, or a parameter's value.
TEST(HeaderParse, AllocationFailure)
{
    for (const auto &c : kHeaders) {
        moxtest::alloc_sweep([&](long k) {
            Header h(mox_header_parse(c.line));
            const std::string where =
                std::string("line: ") + c.line + " failing #" + std::to_string(k);
            if (k == 1) {
                EXPECT_EQ(h, nullptr) << where;
                return;
            }
            ASSERT_NE(h, nullptr) << where;
            if (h->raw == nullptr) { // the empty record
                EXPECT_TRUE(k <= 3 || c.list == kNoHeader) << where;
                EXPECT_EQ(h->name, nullptr) << where;
                EXPECT_EQ(h->value, nullptr) << where;
                EXPECT_EQ(h->params, nullptr) << where;
                return;
            }
            EXPECT_STREQ(h->raw, c.line) << where;
            EXPECT_TRUE(h->name == nullptr || same(h->name, c.name)) << where;
            EXPECT_TRUE(h->value == nullptr || same(h->value, c.value)) << where;
            if (h->params == nullptr) {
                EXPECT_EQ(h->params_tail, nullptr) << where;
                return;
            }
            // What is there is an in-order selection of the expected list.
            size_t j = 0;
            for (const mox_param *p = h->params->next; p != nullptr; p = p->next, ++j) {
                auto matches = [&](const Param &want) {
                    return same(p->name, want.name) &&
                           (p->value == nullptr || same(p->value, want.value));
                };
                while (j < c.params.size() && !matches(c.params[j]))
                    ++j;
                ASSERT_LT(j, c.params.size())
                    << where << " unexpected " << show(p->name) << " = " << show(p->value);
                EXPECT_TRUE(p->name != nullptr || p->value != nullptr) << where;
            }
        });
    }
}

TEST(HeaderFree, NullAndEmptyRecord)
{
    mox_header_free(nullptr);
    mox_header *h = mox_header_parse("not a header");
    ASSERT_NE(h, nullptr);
    mox_header_free(h); // LeakSanitizer and ASan watch this
}

// mox_header_free releases any record: one parsed (with a parameter a
// caller appended to it) and one a caller put together from allocations of
// its own, which must be freed piece by piece and never read past its end.
// ASan and LeakSanitizer tell if either goes wrong.
TEST(HeaderFree, ParsedAndHandMadeRecords)
{
    mox_header *parsed = mox_header_parse("Content-Type: text/plain; charset=utf-8");
    ASSERT_NE(parsed, nullptr);
    mox_param *extra = mox_param_append(&parsed->params_tail);
    ASSERT_NE(extra, nullptr);
    extra->name = strdup("format");
    extra->value = strdup("flowed");
    EXPECT_STREQ(mox_param_lookup(parsed, "format"), "flowed");
    mox_header_free(parsed);

    // Strings of the record's own size, which an allocator tends to place
    // just after it: a free that took the bytes past the record for part
    // of it would leave them unreleased (or read past the record first).
    auto *made = static_cast<mox_header *>(std::calloc(1, sizeof(mox_header)));
    ASSERT_NE(made, nullptr);
    const std::string long_value(sizeof(mox_header), 'v');
    made->name = strdup("X");
    made->value = strdup(long_value.c_str());
    made->raw = strdup(("X: " + long_value).c_str());
    mox_param *head = static_cast<mox_param *>(std::calloc(1, sizeof(mox_param)));
    ASSERT_NE(head, nullptr);
    made->params = made->params_tail = head;
    for (const char *name : {"", "b"}) {
        mox_param *p = mox_param_append(&made->params_tail);
        ASSERT_NE(p, nullptr);
        p->name = *name ? strdup(name) : nullptr;
        p->value = strdup(*name ? "c" : long_value.c_str());
    }
    EXPECT_STREQ(mox_param_lookup(made, "b"), "c");
    mox_header_free(made);
}

// ---------------------------------------------------------------------------

struct LookupCase {
    const char *line;
    const char *key;
    const char *want;
};

const LookupCase kLookups[] = {
    {"Content-Type: text/plain; CHARSET=x; charset=y", "charset", "x"},
    {"Content-Type: text/plain; charset=x", "ChArSeT", "x"},
    {"X: n=; n=v", "n", nullptr},            // the first of that name decides
    {"X: charset; a=b", "charset", nullptr}, // a bare value is never matched
    {"X: a=b", "a", "b"},
    {"X: a=b", "ab", nullptr}, // no prefix matching
    {"X: ab=b", "a", nullptr},
    {"X:   ", "a", nullptr}, // no list
    {"no header", "a", nullptr},
    {"X: \xc4=1; \xe4=2", "\xe4", "2"}, // ASCII folding only
};

TEST(ParamLookup, Cases)
{
    for (const auto &c : kLookups) {
        Header h(mox_header_parse(c.line));
        ASSERT_NE(h, nullptr);
        const char *got = mox_param_lookup(h.get(), c.key);
        EXPECT_TRUE(same(got, c.want)) << c.line << " key " << c.key << " gave " << show(got);
    }
}

// ---------------------------------------------------------------------------

TEST(ParamAppend, LinksAtTheTail)
{
    mox_param head{};
    mox_param *tail = &head;
    mox_param *a = mox_param_append(&tail);
    mox_param *b = mox_param_append(&tail);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(head.next, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(tail, b);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(b->name, nullptr);
    EXPECT_EQ(b->value, nullptr);
    {
        moxtest::AllocFailure failure(1);
        EXPECT_EQ(mox_param_append(&tail), nullptr);
    }
    EXPECT_EQ(tail, b); // nothing changed
    EXPECT_EQ(b->next, nullptr);
    std::free(a);
    std::free(b);
}

} // namespace
