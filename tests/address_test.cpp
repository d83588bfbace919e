// Address lists: group prefix, items, display names, local parts, domains.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "mox.h"

namespace {

struct ListDeleter {
    // Lets unique_ptr release a whole list through mox_address_list_free, so a case that stops at
    // a failed ASSERT still frees what it parsed.
    void operator()(mox_address_list *list) const { mox_address_list_free(list); }
};
using List = std::unique_ptr<mox_address_list, ListDeleter>;

struct AddressDeleter {
    // Does the same for a single address from mox_address_parse.
    void operator()(mox_address *address) const { mox_address_free(address); }
};
using Address = std::unique_ptr<mox_address, AddressDeleter>;

// Renders a field that may be null for failure messages: null shows as "-" and an empty string as
// "''", so the two stay apart.
std::string show(const char *s)
{
    return s ? "'" + std::string(s) + "'" : "-";
}

// Two nulls match, a null never matches a string, including an empty one, and otherwise the bytes
// are compared with strcmp.
bool same(const char *a, const char *b)
{
    return (a == nullptr || b == nullptr) ? a == b : std::strcmp(a, b) == 0;
}

// Expected fields of one parsed address; a nullptr means that field must be null, not empty.
struct Want {
    const char *name;
    const char *local;
    const char *domain;
};

// What an item that yields no address looks like: a node whose three fields are all null.
const Want kEmpty = {nullptr, nullptr, nullptr};

std::string describe(const mox_address *a)
{
    return "(" + show(a->name) + ", " + show(a->local) + ", " + show(a->domain) + ")";
}

// ---------------------------------------------------------------------------

struct ItemCase {
    const char *item;
    Want want;
};

// Rules seen here: a '>' after a blank does not cut the domain, while an unspaced '>' does; an
// item missing its '@' or closing '>' keeps only the display name, with any quotes still on it.
// The first unquoted, unescaped '@' splits local part from domain, and a quoted '<' is not the
// angle.
const ItemCase kItems[] = {
    {"Joe <joe@ex>", {"Joe", "joe", "ex"}},
    {"a@b ", {nullptr, "a", "b "}},               // trailing space stays in the domain
    {"j@x foo>bar", {nullptr, "j", "x foo>bar"}}, // a space before '>' prevents the cut
    {"j@x>foo bar", {nullptr, "j", "x"}},         // '>' first: cut there
    {"Joe <joe>", {"Joe", nullptr, nullptr}},
    {R"~("Joe" <joe>)~", {R"~("Joe")~", nullptr, nullptr}}, // incomplete: name keeps its quotes
    {"joe@", kEmpty},
    {"Joe <", kEmpty},
    {"Joe <joe@", {"Joe", nullptr, nullptr}},
    {"<j@x>", {nullptr, "j", "x"}},
    {" <j@x>", {nullptr, "j", "x"}},
    {"< j@x>", {nullptr, " j", "x"}}, // angle form keeps leading blanks
    {"\t j@x", {nullptr, "j", "x"}},  // bare form skips them
    {"Joe <joe@>", {"Joe", "joe", ""}},
    {R"~("a@b"@d)~", {nullptr, R"~("a@b")~", "d"}},
    {"x@y@z", {nullptr, "x", "y@z"}},
    {R"~("J \"Q\"" <q@x>)~", {R"~(J "Q")~", "q", "x"}},
    {R"~( "Joe"  <j@x>)~", {" Joe", "j", "x"}}, // only trailing blanks go
    {"Joe \t<j@x>", {"Joe", "j", "x"}},
    {"<sip:a@b>", {nullptr, "sip:a", "b"}},
    {"a>b@c", kEmpty},                            // '>' stops the search for '@'
    {R"~(a\@b@c)~", {nullptr, R"~(a\@b)~", "c"}}, // escaped at sign
    {R"~(J "<" <j@x>)~", {"J <", "j", "x"}},      // quoted '<' is not the angle
    {"j@\"x>y\">z", {nullptr, "j", "\"x>y\""}},
    {"", kEmpty},
    {"   ", kEmpty},
};

TEST(AddressParse, Cases)
{
    for (const auto &c : kItems) {
        // Each case parses its own copy, passed as a writable buffer, so no case sees another's
        // bytes.
        std::string item = c.item;
        Address a(mox_address_parse(item.data()));
        ASSERT_NE(a, nullptr) << c.item;
        EXPECT_TRUE(same(a->name, c.want.name) && same(a->local, c.want.local) &&
                    same(a->domain, c.want.domain))
            << "item '" << c.item << "' gave " << describe(a.get());
        // A single item always gives exactly one node.
        EXPECT_EQ(a->next, nullptr);
    }
}

// ---------------------------------------------------------------------------

struct ListCase {
    const char *value;
    // nullptr means no group prefix was found; ":a@b" gives an empty group name instead.
    const char *group;
    // An empty vector means no node follows the list head.
    std::vector<Want> addresses;
};

// Empty items count where a later item follows them: "a@b,, k@d" keeps a kEmpty between its
// addresses, and "," or "Joe <j@x>, ," keeps one, yet "a@b," adds none. Only the first unquoted
// colon marks a group, and only when no ';' or '>' comes before it: "A:B:k@d" has group "A". A
// blank after a comma stays in the next quoted name, as in " Joe".
const ListCase kLists[] = {
    {"Joe <joe@ex>", nullptr, {{"Joe", "joe", "ex"}}},
    {"a@b, k@d", nullptr, {{nullptr, "a", "b"}, {nullptr, "k", "d"}}},
    {"a@b ", nullptr, {{nullptr, "a", "b "}}},
    {"j@x foo>bar", nullptr, {{nullptr, "j", "x foo>bar"}}},
    {R"~("Smith, J" <js@x>, k@y)~", nullptr, {{"Smith, J", "js", "x"}, {nullptr, "k", "y"}}},
    {R"~(a@b, "Joe" <j@x>)~", nullptr, {{nullptr, "a", "b"}, {" Joe", "j", "x"}}},
    {"Friends: a@b, k@d;", "Friends", {{nullptr, "a", "b"}, {nullptr, "k", "d;"}}},
    {R"~("My Group" : a@b)~", "My Group ", {{nullptr, "a", "b"}}},
    {"undisclosed-recipients:;", "undisclosed-recipients", {kEmpty}},
    {":a@b", "", {{nullptr, "a", "b"}}},
    {"G:", "G", {}},
    {"G: \t ", "G", {}},
    {"Joe <joe>", nullptr, {{"Joe", nullptr, nullptr}}},
    {R"~("Joe" <joe>)~", nullptr, {{R"~("Joe")~", nullptr, nullptr}}},
    {"joe@", nullptr, {kEmpty}},
    {"Joe <", nullptr, {kEmpty}},
    {"<j@x>", nullptr, {{nullptr, "j", "x"}}},
    {" <j@x>", nullptr, {{nullptr, "j", "x"}}},
    {"< j@x>", nullptr, {{nullptr, " j", "x"}}},
    {"Joe <joe@>", nullptr, {{"Joe", "joe", ""}}},
    {"a@b,, k@d", nullptr, {{nullptr, "a", "b"}, kEmpty, {nullptr, "k", "d"}}},
    {"a@b,", nullptr, {{nullptr, "a", "b"}}},
    {"Joe <j@x>, ,", nullptr, {{"Joe", "j", "x"}, kEmpty}},
    {",", nullptr, {kEmpty}},
    {"", nullptr, {}},
    {R"~("a@b"@d)~", nullptr, {{nullptr, R"~("a@b")~", "d"}}},
    {"x@y@z", nullptr, {{nullptr, "x", "y@z"}}},
    {R"~("J \"Q\"" <q@x>)~", nullptr, {{R"~(J "Q")~", "q", "x"}}},
    {"A:B:k@d", "A", {{nullptr, "B:k", "d"}}},
    {"<sip:a@b>", nullptr, {{nullptr, "sip:a", "b"}}},
    {R"~("a:b" <x@y>)~", nullptr, {{"a:b", "x", "y"}}},
    {"a@b;k@d", nullptr, {{nullptr, "a", "b;k@d"}}},
    {"a@b;G: k@d", nullptr, {{nullptr, "a", "b;G: k@d"}}}, // ';' before the colon: no group
    {"a>G: k@d", nullptr, {kEmpty}},                       // so does '>'
    {"\t j@x", nullptr, {{nullptr, "j", "x"}}},
    {R"~("G\"x": a@b)~", R"~(G"x)~", {{nullptr, "a", "b"}}}, // group is unquoted
    {R"~(G\: a@b)~", nullptr, {{nullptr, "G\\: a", "b"}}},   // escaped colon is no marker
};

void expect_list(const mox_address_list *list, const ListCase &c)
{
    const std::string where = std::string("value '") + c.value + "'";
    EXPECT_TRUE(same(list->group, c.group)) << where << " group " << show(list->group);
    // Even an empty list has a head node; the addresses start at head->next.
    ASSERT_NE(list->head, nullptr) << where;
    size_t i = 0;
    for (const mox_address *a = list->head->next; a != nullptr; a = a->next, ++i) {
        // Stops at the first surplus node, so c.addresses is never indexed past its end.
        ASSERT_LT(i, c.addresses.size()) << where << " extra " << describe(a);
        const Want &w = c.addresses[i];
        EXPECT_TRUE(same(a->name, w.name) && same(a->local, w.local) && same(a->domain, w.domain))
            << where << " #" << i << " gave " << describe(a);
    }
    EXPECT_EQ(i, c.addresses.size()) << where;
    // count must agree with the nodes actually linked after the head.
    EXPECT_EQ(list->count, i) << where;
}

TEST(AddressListParse, Cases)
{
    for (const auto &c : kLists) {
        List list(mox_address_list_parse(c.value));
        ASSERT_NE(list, nullptr) << c.value;
        expect_list(list.get(), c);
    }
}

// A null value gives an empty list, not a null pointer: no group, count 0, and a head with nothing
// after it.
TEST(AddressListParse, NullIsEmpty)
{
    List list(mox_address_list_parse(nullptr));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->group, nullptr);
    EXPECT_EQ(list->count, 0u);
    ASSERT_NE(list->head, nullptr);
    EXPECT_EQ(list->head->next, nullptr);
}

TEST(AddressListParse, ValueIsNotModified)
{
    std::string value = R"~(G: "A, B" <a@b>, c@d)~";
    const std::string before = value;
    // The value goes in as a const pointer; the test checks that its bytes are unchanged after
    // parsing.
    List list(mox_address_list_parse(value.c_str()));
    EXPECT_EQ(value, before);
}

// ---------------------------------------------------------------------------

// Out of memory while copying a field leaves that field NULL; a failed node
// makes that item the last one parsed.  The list, its head and the working
// copy are the first three allocations: failing any of them gives NULL.
TEST(AddressListParse, AllocationFailure)
{
    for (const auto &c : kLists) {
        // k numbers the allocation made to fail, as the checks on k assume.
        moxtest::alloc_sweep([&](long k) {
            List list(mox_address_list_parse(c.value));
            const std::string where =
                std::string("value '") + c.value + "' failing #" + std::to_string(k);
            if (k <= 3) {
                EXPECT_EQ(list, nullptr) << where;
                return;
            }
            ASSERT_NE(list, nullptr) << where;
            // A group whose copy failed is null; any group that is present must match the full
            // parse.
            EXPECT_TRUE(list->group == nullptr || same(list->group, c.group)) << where;
            if (c.group == nullptr) {
                // A value without a group prefix must never gain one, whatever allocation fails.
                EXPECT_EQ(list->group, nullptr) << where;
            }
            uint64_t n = 0;
            // Each surviving node must match the node at the same position in the full parse, so a
            // failure may null a field or end the list early but never shift or alter entries.
            for (const mox_address *a = list->head->next; a != nullptr; a = a->next, ++n) {
                ASSERT_LT(n, c.addresses.size()) << where;
                const Want &w = c.addresses[n];
                EXPECT_TRUE(a->name == nullptr || same(a->name, w.name))
                    << where << " " << describe(a);
                EXPECT_TRUE(a->local == nullptr || same(a->local, w.local))
                    << where << " " << describe(a);
                EXPECT_TRUE(a->domain == nullptr || same(a->domain, w.domain))
                    << where << " " << describe(a);
            }
            // The count must still equal the nodes linked, even when the list was cut short.
            EXPECT_EQ(list->count, n) << where;
        });
    }
}

TEST(AddressListParse, FailedNodeEndsTheList)
{
    // Allocations: list, head, working copy, then node, local and domain for
    // each address.  The 7th is the second item's node: that item is parsed
    // once more as the last one and the third is never reached.
    moxtest::AllocFailure failure(7);
    List list(mox_address_list_parse("a@b, c@d, e@f"));
    // Confirms the 7th allocation happened, so the test cannot pass with no failure injected.
    ASSERT_TRUE(failure.injected());
    ASSERT_NE(list, nullptr);
    // Counting allocations 1 to 3 for the list, 4 to 6 for a@b and 7 for the failed node, the
    // expected list holds a@b and c@d with every field intact.
    expect_list(list.get(), {"a@b, c@d, e@f", nullptr, {{nullptr, "a", "b"}, {nullptr, "c", "d"}}});
}

TEST(AddressListParse, FailedNodeOfAnEmptyItem)
{
    // The failed item is empty: retried as the last one, it adds nothing.
    moxtest::AllocFailure failure(7);
    // Allocations 4 to 6 serve a@b and the 7th is the empty item's node.
    List list(mox_address_list_parse("a@b,, e@f"));
    ASSERT_TRUE(failure.injected());
    ASSERT_NE(list, nullptr);
    // The full parse would hold a kEmpty node in the middle; here a@b is the only address and e@f
    // is never reached.
    expect_list(list.get(), {"a@b,, e@f", nullptr, {{nullptr, "a", "b"}}});
}

TEST(AddressParse, AllocationFailure)
{
    for (const auto &c : kItems) {
        moxtest::alloc_sweep([&](long k) {
            std::string item = c.item;
            Address a(mox_address_parse(item.data()));
            // Only a failure of the first allocation makes mox_address_parse return null; every
            // later one only leaves a field null.
            if (k == 1) {
                EXPECT_EQ(a, nullptr) << c.item;
                return;
            }
            ASSERT_NE(a, nullptr) << c.item;
            EXPECT_TRUE(a->name == nullptr || same(a->name, c.want.name)) << c.item;
            EXPECT_TRUE(a->local == nullptr || same(a->local, c.want.local)) << c.item;
            EXPECT_TRUE(a->domain == nullptr || same(a->domain, c.want.domain)) << c.item;
        });
    }
}

TEST(AddressFree, Null)
{
    // Passes only if mox_address_free returns on a null pointer without crashing.
    mox_address_free(nullptr);
    // A full parse followed by a free, so LeakSanitizer reports any node or field left behind.
    mox_address_list_free(mox_address_list_parse("a@b, c@d")); // leaks would show under LSan
}

} // namespace
