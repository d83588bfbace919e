// Address fields read into mailboxes and groups (mox_mailbox_list_parse):
// groups that close and follow one another, comments kept apart (nested,
// with quoted pairs), names as written, items that are no address.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "header/mailbox_list_internal.h"
#include "mox.h"

namespace {

struct ListDeleter {
    void operator()(mox_mailbox_list *list) const { mox_mailbox_list_free(list); }
};
using List = std::unique_ptr<mox_mailbox_list, ListDeleter>;

std::string show(const char *s)
{
    return s != nullptr ? s : "-";
}

// The list in one line: each group as "G<name>[first+count]", then each
// mailbox as "<name|comment|email>" with "@g" and its group's index.
std::string render(const mox_mailbox_list &list)
{
    std::string out;
    for (uint64_t g = 0; g < list.group_count; ++g) {
        const mox_mailbox_group &group = list.groups[g];
        out += "G" + show(group.name) + "[" + std::to_string(group.first) + "+" +
               std::to_string(group.count) + "] ";
    }
    for (uint64_t i = 0; i < list.count; ++i) {
        const mox_mailbox &m = list.mailboxes[i];
        out += "<" + show(m.name) + "|" + show(m.comment) + "|" + show(m.email) + ">";
        if (m.group >= 0)
            out += "@" + std::to_string(m.group);
        out += " ";
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

struct Case {
    const char *value;
    const char *want;
};

const Case kCases[] = {
    // A group closes at ";": what follows is outside it.
    {"Friends: a@b.example, d@e.example;, g@h.example (Gee)",
     "GFriends[0+2] <-|-|a@b.example>@0 <-|-|d@e.example>@0 <-|Gee|g@h.example>"},
    {"A: ;, B: b@x;", "GA[0+0] GB[0+1] <-|-|b@x>@1"},
    {"undisclosed-recipients:;", "Gundisclosed-recipients[0+0]"},
    {"G: a@b", "GG[0+1] <-|-|a@b>@0"}, // a group left open ends with the field
    {"x@y, G: a@b; z@w", "GG[1+1] <-|-|x@y> <-|-|a@b>@0 <-|-|z@w>"},
    {"\"The G\" : a@b;", "GThe G[0+1] <-|-|a@b>@0"},
    {": a@b;", "G-[0+1] <-|-|a@b>@0"},
    // A ":" after "<" or "@", or inside a group, opens nothing.
    {"<sip:a@b>", "<-|-|sip:a@b>"},
    {"a@b:c", "<-|-|a@b:c>"},
    {"G: x:y@z;", "GG[0+1] <-|-|x:y@z>@0"},
    // Display names as written: unquoted for an address, RFC 2047 words kept.
    {"\"Joe Q\" <joe@x>", "<Joe Q|-|joe@x>"},
    {"=?utf-8?q?J=C3=B6?= <j@x>", "<=?utf-8?q?J=C3=B6?=|-|j@x>"},
    {"Joe <bogus>", "<Joe|-|bogus>"},
    {"\"Joe\" <>", "<\"Joe\"|-|>"}, // no address: the name keeps its quotes
    {"just text", "<-|-|just text>"},
    // Comments: nested, quoted pairs resolved, several joined by a space;
    // a comment alone is no mailbox.
    {"joe@x (Joe (the) Man)", "<-|Joe (the) Man|joe@x>"},
    {"x@y (one) (two)", "<-|one two|x@y>"},
    {"x@y (a \\) b)", "<-|a ) b|x@y>"},
    {"Joe (home) <j@x>", "<Joe|home|j@x>"},
    {"(only a comment), a@b", "<-|-|a@b>"},
    {"a@b (open", "<-|open|a@b>"},
    // Separators: quoted and bracketed commas are text; empty items vanish.
    {"\"a,b\" <x@y>", "<a,b|-|x@y>"},
    {"<a@b,c@d>", "<-|-|a@b,c@d>"},
    {"a@b, , c@d,", "<-|-|a@b> <-|-|c@d>"},
    {"<>", ""},
    {"", ""},
    {" \t ", ""},
};

TEST(MailboxListParse, Cases)
{
    for (const Case &c : kCases) {
        List list(mox_mailbox_list_parse(c.value, std::strlen(c.value)));
        ASSERT_NE(list, nullptr) << c.value;
        EXPECT_EQ(render(*list), c.want) << c.value;
        EXPECT_EQ(list->mailboxes == nullptr, list->count == 0) << c.value;
        EXPECT_EQ(list->groups == nullptr, list->group_count == 0) << c.value;
    }
}

// The message records ask for names unquoted also where the "<...>" holds
// no address (a bounce's '"Mail System" <>'), as RFC 5322 section 3.2.4
// reads a quoted string; mox_mailbox_list_parse keeps those as written.
// Where Python's email package (getaddresses) and GMime
// (internet_address_list_parse) both give a name, this is theirs.
TEST(MailboxListParse, NamesUnquotedForRecords)
{
    const Case cases[] = {
        // Python: ('Jetmail System', ''); GMime: no mailbox
        {"\"Jetmail System\" <>", "<Jetmail System|-|>"},
        {"\"Joe\" <>, a@b", "<Joe|-|> <-|-|a@b>"},
        // Python: ('Name', ''); GMime: no mailbox
        {"\"Name\" <@>", "<Name|-|@>"},
        // both: Name, x
        {"\"Name\" <x>", "<Name|-|x>"},
        {"\"The G\" : \"Joe\" <>;", "GThe G[0+1] <Joe|-|>@0"},
        // Python: ('', ''); GMime: no mailbox
        {"<>", ""},
        // unchanged: the name of an address was unquoted already
        {"\"a\\\"b\" <x@y>", "<a\"b|-|x@y>"},
        {"\"Last, First\" Middle <x@y>", "<Last, First Middle|-|x@y>"},
        {"Middle \"Last, First\" <x@y>", "<Middle Last, First|-|x@y>"},
        {"\"a\"b\"c\" <x@y>", "<abc|-|x@y>"},
        {"Name <x@y>", "<Name|-|x@y>"},
        // no "<...>": the text is the email, as written (Python strips the
        // quotes, GMime keeps them)
        {"\"Name\"", "<-|-|\"Name\">"},
        // an unclosed quote runs to the end (Python: the email
        // 'unclosed <x@y>'; GMime: the name "unclosed" and x@y)
        {"\"unclosed <x@y>", "<-|-|x@y>"},
    };
    mox_internal::MailboxScratch scratch;
    for (const Case &c : cases) {
        List list(mox_internal::parse_mailbox_list(
            c.value, std::strlen(c.value), scratch, mox_internal::Names::Unquoted));
        ASSERT_NE(list, nullptr) << c.value;
        EXPECT_EQ(render(*list), c.want) << c.value;
    }
    // Out of memory while unquoting gives NULL.
    const char *value = "\"Jetmail System\" <>";
    std::vector<std::string> got;
    const long runs = moxtest::alloc_sweep([&](long) {
        mox_internal::MailboxScratch fresh;
        List list(mox_internal::parse_mailbox_list(
            value, std::strlen(value), fresh, mox_internal::Names::Unquoted));
        got.push_back(list != nullptr ? render(*list) : "NULL");
    });
    ASSERT_EQ(got.size(), static_cast<size_t>(runs));
    for (long k = 1; k < runs; ++k)
        EXPECT_EQ(got[k - 1], "NULL") << "failing #" << k;
    EXPECT_EQ(got.back(), "<Jetmail System|-|>");
}

// The length bounds the text, which need not be NUL-terminated; NULL text
// reads as an empty one.
TEST(MailboxListParse, LengthAndNull)
{
    const char text[] = "a@b, c@d";
    List first(mox_mailbox_list_parse(text, 3));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(render(*first), "<-|-|a@b>");

    List none(mox_mailbox_list_parse(nullptr, 10));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count, 0u);
    EXPECT_EQ(none->group_count, 0u);
    mox_mailbox_list_free(nullptr);
}

// Out of memory anywhere gives NULL, never a shortened list, and leaks
// nothing (LeakSanitizer checks the failed runs).  alloc_sweep stops at the
// first run in which no allocation failed, so every run before it failed one.
TEST(MailboxListParse, AllocationFailure)
{
    for (const Case &c : kCases) {
        std::vector<std::string> got; // "NULL" or the rendered list, run by run
        const long runs = moxtest::alloc_sweep([&](long) {
            List list(mox_mailbox_list_parse(c.value, std::strlen(c.value)));
            got.push_back(list != nullptr ? render(*list) : "NULL");
        });
        ASSERT_EQ(got.size(), static_cast<size_t>(runs)) << c.value;
        for (long k = 1; k < runs; ++k)
            EXPECT_EQ(got[k - 1], "NULL") << c.value << " failing #" << k;
        EXPECT_EQ(got.back(), c.want) << c.value;
    }
}

} // namespace
