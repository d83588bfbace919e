// The header-field text of the message writer (lib/write/field_text.h):
// what each kind of field puts out, that every line keeps to 78 (998 at
// most) characters, that every encoded word is whole by itself, and that
// the library's own readers give each value back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "mox.h"
#include "programs.h"
#include "utf8.h"
#include "write/field_text.h"

using mox_internal::field_addresses;
using mox_internal::field_content_type_check;
using mox_internal::field_date;
using mox_internal::field_mailbox;
using mox_internal::field_message_ids;
using mox_internal::field_name_check;
using mox_internal::field_param_check;
using mox_internal::field_raw;
using mox_internal::field_text;
using mox_internal::field_with_params;
using mox_internal::FieldOut;
using mox_internal::FieldParam;

namespace {

// Returns the bytes written so far as a string. A null data() is swapped for "" because
// std::string's pointer constructor must not be given null.
std::string text_of(const FieldOut &out)
{
    return std::string(out.data() == nullptr ? "" : out.data(), out.size());
}

// The field's form: "\n"-ended lines, no CR, each at most `limit`
// characters, continuation lines beginning with white space and holding
// more than white space (RFC 5322 section 2.2.3).
void check_form(const std::string &field, size_t limit)
{
    // The two asserts make the loop below sound. Since the field ends in '\n', each find from a
    // start before the end finds a '\n', so end is never npos.
    ASSERT_FALSE(field.empty());
    ASSERT_EQ(field.back(), '\n') << field;
    EXPECT_EQ(field.find('\r'), std::string::npos) << field;
    size_t start = 0;
    bool first = true;
    while (start < field.size()) {
        const size_t end = field.find('\n', start);
        // The line excludes its '\n', so `limit` counts characters without the line ending. With
        // 78, "Subject: " plus 69 characters is the longest first line allowed.
        const std::string line = field.substr(start, end - start);
        EXPECT_LE(line.size(), limit) << "line: " << line;
        if (!first) {
            // An empty continuation line means two '\n' in a row. A reader would take that blank
            // line as the end of the header.
            ASSERT_FALSE(line.empty()) << field;
            EXPECT_TRUE(line[0] == ' ' || line[0] == '\t') << "line: " << line;
            // A continuation line of only blanks would unfold to trailing white space, which RFC
            // 5322 does not allow as a line of its own.
            EXPECT_NE(line.find_first_not_of(" \t"), std::string::npos) << field;
        }
        first = false;
        start = end + 1;
    }
}

// The bytes an encoded word stands for, decoded here apart from the
// library's decoder.
std::string word_bytes(const std::string &word)
{
    // An encoded word here always starts with "=?utf-8?" (eight characters), so index 8 is the
    // encoding letter and the text starts at 10. For "=?utf-8?q?=01?=" (15 characters) the text is
    // substr(10, 15 - 12) = "=01".
    const char kind = word[8];
    const std::string text = word.substr(10, word.size() - 12);
    std::string bytes;
    // Q text: '_' stands for a space and "=XX" for the byte with hex value XX. Every other
    // character is itself.
    if (kind == 'q' || kind == 'Q') {
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '_') {
                bytes += ' ';
            } else if (text[i] == '=' && i + 2 < text.size()) {
                // For "=01" this parses "01" in base 16 and appends byte 0x01, then skips the two
                // digits.
                bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                bytes += text[i];
            }
        }
        return bytes;
    }
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned bits = 0, count = 0;
    for (char c : text) {
        // Base64 padding ends the data. The pad characters add no bits.
        if (c == '=')
            break;
        // Each base64 character adds 6 bits at the low end. Bits above the ones still pending are
        // masked off when bytes are taken out, so the shifts running past the top of `bits` do no
        // harm.
        bits = bits << 6 | static_cast<unsigned>(alphabet.find(c));
        count += 6;
        // Once 8 bits or more are pending, the oldest 8 make a byte. For example, two characters
        // give 12 bits: one byte is emitted and 4 bits wait for the next character.
        if (count >= 8) {
            count -= 8;
            // Operator precedence makes this (bits >> count) & 0xFF. The `count` bits left below
            // stay pending.
            bytes += static_cast<char>(bits >> count & 0xFF);
        }
    }
    return bytes;
}

// Every encoded word: at most 75 characters and well-formed UTF-8 by
// itself (no character split between two words); no B word with "=" pad
// right before another B word (GMime joins their base64 and stops at the
// pad).
void check_words(const std::string &field)
{
    // Holds the position just after the previous word when that word was a B word ending in '='.
    // Otherwise it is npos, so the check below only fires right after a padded B word.
    size_t padded_end = std::string::npos; // after the last B word with a pad
    // The loop resumes its search after each word's closing "?=" (at is moved to end below), so
    // text inside a word is never taken as the start of another.
    for (size_t at = field.find("=?"); at != std::string::npos; at = field.find("=?", at + 2)) {
        // The charset must be exactly lowercase "utf-8". Any other spelling fails the whole field.
        ASSERT_EQ(field.compare(at, 8, "=?utf-8?"), 0) << field.substr(at, 20);
        // The search starts at the text, past the "=?utf-8?X?" prefix. An empty text is still
        // found, with end equal to at + 10, and the emptiness check below then rejects it.
        const size_t end = field.find("?=", at + 10);
        ASSERT_NE(end, std::string::npos);
        const std::string word = field.substr(at, end + 2 - at);
        EXPECT_LE(word.size(), 75u) << word;
        // No blank or line break may sit inside a word. This proves a fold never split an encoded
        // word.
        EXPECT_EQ(word.find_first_of(" \t\n"), std::string::npos) << word;
        const std::string bytes = word_bytes(word);
        EXPECT_FALSE(bytes.empty()) << word;
        // Each word on its own must decode to whole UTF-8, so a reader that converts word by word
        // never sees half a character.
        EXPECT_TRUE(moxtest::valid_utf8(bytes.data(), bytes.size())) << word;
        // Only a lowercase 'b' counts as a B word, matching the lowercase letters the writer's
        // expected fields use.
        const bool b = word[8] == 'b';
        // Between a padded B word and the next B word there must be something other than white
        // space. In the emoji case, " time " separates the padded first word from the second B
        // word, so the check passes.
        if (b && padded_end != std::string::npos) {
            EXPECT_NE(field.substr(padded_end, at - padded_end).find_first_not_of(" \t\n"),
                      std::string::npos)
                << "a padded B word before " << word;
        }
        // word[size - 3] is the last text character before "?=", so a trailing '=' marks a padded
        // B word.
        padded_end = b && word[word.size() - 3] == '=' ? end + 2 : std::string::npos;
        at = end;
    }
}

// The value after "Name:", unfolded (RFC 5322 section 2.2.3).
std::string unfolded_value(const std::string &field)
{
    // Takes everything after the first colon, including the blank the writer puts after it. Field
    // names cannot contain ':' because the name check refuses it.
    std::string value = field.substr(field.find(':') + 1);
    // Drops the final '\n'. Removing the other '\n' characters keeps the white space that began
    // each continuation line, which is RFC 5322 unfolding.
    value.pop_back();
    std::string out;
    for (char c : value)
        if (c != '\n')
            out += c;
    return out;
}

std::string decode_words(const std::string &text)
{
    size_t length = 0;
    // The library decodes any RFC 2047 words and reports the decoded length through `length`. The
    // buffer is copied out and then released with std::free.
    char *decoded = mox_decode_words(text.data(), text.size(), &length, nullptr);
    std::string out(decoded, length);
    std::free(decoded);
    return out;
}

// Strips blanks and tabs at both ends, and a value of only blanks gives "". Comparisons need this
// because unfolded values start with the blank after the colon, and the writer drops surrounding
// white space.
std::string trimmed(const std::string &text)
{
    const size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    return text.substr(b, text.find_last_not_of(" \t") + 1 - b);
}

std::string repeat(const std::string &piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// ---- Unstructured text -------------------------------------------------

TEST(FieldText, EncodesWhatNeedsItFoldsAndReadsBack)
{
    // `want` pins the exact output for short values. Longer ones are checked only by form, word
    // shape and reading back.
    struct Case {
        const char *what;
        std::string value;
        const char *want; // the whole field where it is short; nullptr: not compared
    };
    // At 2000 bytes this word is longer than the 998-character line limit, so plain text cannot
    // hold it and the writer must use encoded words.
    const std::string long_word(2000, 'x');
    // Each expected field fixes both which runs get encoded and whether Q or B is chosen. The
    // latin-1 row shows B winning once Q's six characters per two-byte letter add up.
    const Case cases[] = {
        {"ascii", "Hello world", "Subject: Hello world\n"},
        // Q would be longer: 4 two-byte letters cost 6 each.
        {"latin-1 letters",
         "Café crème brûlée",
         "Subject: =?utf-8?b?Q2Fmw6kgY3LDqG1lIGJyw7tsw6ll?=\n"},
        // One word among ASCII: only that word is encoded; Q is shorter for it.
        {"one word",
         "Re: über-long-ascii-word now",
         "Subject: Re: =?utf-8?q?=C3=BCber-long-ascii-word?= now\n"},
        {"cjk",
         "日本語のメールです",
         "Subject: =?utf-8?b?5pel5pys6Kqe44Gu44Oh44O844Or44Gn44GZ?=\n"},
        {"emoji",
         "Party 🎉 time 🎉🎉",
         "Subject: Party =?utf-8?b?8J+OiQ==?= time =?utf-8?b?8J+OifCfjok=?=\n"},
        // Text that a reader would decode must be encoded to stay as it is.
        {"looks encoded",
         "see =?utf-8?q?x?= here",
         "Subject: see =?utf-8?b?PT91dGYtOD9xP3g/PQ==?= here\n"},
        // A tab is white space and stays; other controls are encoded.
        {"controls", "a\tb \x01 c", "Subject: a\tb =?utf-8?q?=01?= c\n"},
        {"white space around", "  padded  ", "Subject: padded\n"},
        {"empty", "", "Subject:\n"},
        {"300 characters, non-ASCII", repeat("Grüße ", 49) + "Grüße", nullptr},
        {"long ascii", repeat("word ", 60) + "end", nullptr},
        {"long cjk", repeat("日本語", 40), nullptr},
        {"emoji run", repeat("🎉", 40), nullptr},
        // A word no line can hold goes as encoded words, which fold.
        {"2000-byte word", long_word, nullptr},
        {"long word among text", "see " + std::string(120, 'y') + " end", nullptr},
        {"spaces inside a run", "ü  ü\tü", nullptr},
        // No character boundary on a multiple of three bytes: B words
        // alternate with Q ones rather than end in a pad before another.
        {"no boundary for unpadded words", "aa" + repeat("éa", 40), nullptr},
        // White space too long for a line goes inside encoded words, all
        // but a blank on each side that separates them from the words.
        {"long gap", "a" + std::string(39, ' ') + "b", nullptr},
        {"longer gap",
         "a" + std::string(40, ' ') + "b",
         "Subject: a =?utf-8?q?______________________________________?= b\n"},
        {"2000 blanks", "a" + std::string(2000, ' ') + "b", nullptr},
        {"gap after encoded", "ü" + std::string(100, '\t') + "b", nullptr},
        {"gap before encoded", "a" + std::string(100, ' ') + "ü", nullptr},
        {"gaps between encoded",
         "ü" + std::string(100, ' ') + "ü" + std::string(50, ' ') + "c",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FieldOut out;
        // field_text appends one complete field, name and "\n" included, to `out`.
        ASSERT_EQ(field_text(out, "Subject", c.value.c_str()), MOX_WRITER_OK);
        const std::string field = text_of(out);
        if (c.want != nullptr) {
            EXPECT_EQ(field, c.want);
        }
        // Every row, long ones included, must fold to lines of at most 78 characters.
        check_form(field, 78);
        check_words(field);
        // Trimming both sides lets leading and trailing blanks differ. For example, "  padded  "
        // is written as "Subject: padded\n", unfolds to " padded", and both sides trim to
        // "padded".
        EXPECT_EQ(trimmed(decode_words(unfolded_value(field))), trimmed(c.value)) << field;
    }
}

TEST(FieldText, RawValuesStandAndFoldAtTheirWhiteSpace)
{
    struct Case {
        std::string value;
        const char *want;
        // The line limit to hold this row to. It is 998 where the value contains a word longer
        // than a 78-character line can take.
        size_t limit;
    };
    // Raw values are written byte for byte with no encoding. Trailing blanks and non-UTF-8 bytes
    // survive, unlike with field_text.
    const Case cases[] = {
        {"<mailto:list@example.org>", "List-Unsubscribe: <mailto:list@example.org>\n", 78},
        {"=?utf-8?q?kept?=  as\tit stands",
         "List-Unsubscribe: =?utf-8?q?kept?=  as\tit stands\n",
         78},
        {"", "List-Unsubscribe:\n", 78},
        {"trailing  ", "List-Unsubscribe: trailing  \n", 78},
        // Raw bytes are not required to be UTF-8.
        {"caf\xe9", "List-Unsubscribe: caf\xe9\n", 78},
        {repeat("<https://example.org/a> ", 10), nullptr, 78},
        // A word longer than 78 stays whole, on a line of its own.
        {"a " + std::string(500, 'b') + " c", nullptr, 998},
        // The longest word there is room for after "List-Unsubscribe:" and a fold.
        {std::string(997, 'w'), nullptr, 998},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.substr(0, 40));
        FieldOut out;
        ASSERT_EQ(field_raw(out, "List-Unsubscribe", c.value.c_str()), MOX_WRITER_OK);
        const std::string field = text_of(out);
        if (c.want != nullptr) {
            EXPECT_EQ(field, c.want);
        }
        // Each row is held to its own limit. Rows whose words all fit are held to 78.
        check_form(field, c.limit);
        // Unfolding gives the value back exactly.
        EXPECT_EQ(unfolded_value(field), (c.value.empty() ? "" : " ") + c.value);
    }
}

// ---- Addresses ---------------------------------------------------------

struct Box {
    std::string name;
    std::string email;
    // Holds the decoded group name, so members of one group share the same string.
    std::string group; // "" outside a group
};

// The mailboxes as the library's reader gives them back, names decoded.
std::vector<Box> read_boxes(const std::string &value)
{
    std::vector<Box> boxes;
    // The library's list parser gives every mailbox with an index into `groups`. A negative index
    // means the mailbox is outside any group.
    mox_mailbox_list *list = mox_mailbox_list_parse(value.data(), value.size());
    for (uint64_t i = 0; i < list->count; ++i) {
        const mox_mailbox &m = list->mailboxes[i];
        Box box;
        // A null name means the mailbox had none and is compared as "". Present names go through
        // decode_words, so encoded words compare as their text.
        box.name = m.name != nullptr ? decode_words(m.name) : "";
        // The address is kept as the reader gives it, quotes and brackets included, as in
        // "\"odd,local\"@example.org".
        box.email = m.email;
        if (m.group >= 0)
            box.group = decode_words(list->groups[m.group].name);
        boxes.push_back(box);
    }
    // The list is freed only after each name and address has been copied into a Box.
    mox_mailbox_list_free(list);
    return boxes;
}

void expect_boxes(const std::vector<Box> &got, const std::vector<Box> &want)
{
    // Checked as an ASSERT so the loop never indexes past the shorter vector. The index streamed
    // with each EXPECT names the mailbox that differs.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << i;
        EXPECT_EQ(got[i].email, want[i].email) << i;
        EXPECT_EQ(got[i].group, want[i].group) << i;
    }
}

TEST(FieldText, AddressListsAreWrittenAgainAndReadBack)
{
    struct Case {
        const char *list;
        const char *want;
        std::vector<Box> boxes;
    };
    // Eight copies of a 15-character piece give 120 characters, which cannot fit on one
    // 78-character line. This forces the name to be folded or split into encoded words.
    const std::string long_name = repeat("Very Long Name ", 8);
    // The "undisclosed-recipients:;" row expects no mailboxes at all: an empty group is written
    // again but adds no one to the reader's list.
    const Case cases[] = {
        {"ann@example.org", "To: ann@example.org\n", {{"", "ann@example.org", ""}}},
        {"Ann Lee <ann@example.org>",
         "To: Ann Lee <ann@example.org>\n",
         {{"Ann Lee", "ann@example.org", ""}}},
        // Specials are quoted, quotes and backslashes escaped.
        {"\"Doe, John\" <jd@example.org>",
         "To: \"Doe, John\" <jd@example.org>\n",
         {{"Doe, John", "jd@example.org", ""}}},
        {"\"say \\\"hi\\\" \\\\ o/\" <s@example.org>",
         "To: \"say \\\"hi\\\" \\\\ o/\" <s@example.org>\n",
         {{"say \"hi\" \\ o/", "s@example.org", ""}}},
        {"John Q. Public <jqp@example.org>",
         "To: \"John Q. Public\" <jqp@example.org>\n",
         {{"John Q. Public", "jqp@example.org", ""}}},
        // Non-ASCII names become encoded words; RFC 2047 words given are
        // read and encoded again.
        {"Jörg Müller <j@example.org>",
         "To: =?utf-8?b?SsO2cmcgTcO8bGxlcg==?= <j@example.org>\n",
         {{"Jörg Müller", "j@example.org", ""}}},
        {"=?iso-8859-1?q?J=F6rg?= <j@example.org>",
         "To: =?utf-8?b?SsO2cmc=?= <j@example.org>\n",
         {{"Jörg", "j@example.org", ""}}},
        // A comment stands in for a missing name.
        {"x@example.org (Comment Name)",
         "To: Comment Name <x@example.org>\n",
         {{"Comment Name", "x@example.org", ""}}},
        {"Team: a@example.org, Bob <b@example.org>;, c@example.org",
         "To: Team: a@example.org, Bob <b@example.org>;, c@example.org\n",
         {{"", "a@example.org", "Team"},
          {"Bob", "b@example.org", "Team"},
          {"", "c@example.org", ""}}},
        {"undisclosed-recipients:;", "To: undisclosed-recipients:;\n", {}},
        // A group left open is closed; empty items are dropped.
        {"Team: a@example.org", "To: Team: a@example.org;\n", {{"", "a@example.org", "Team"}}},
        {"a@example.org, , b@example.org,",
         "To: a@example.org, b@example.org\n",
         {{"", "a@example.org", ""}, {"", "b@example.org", ""}}},
        {"a@example.org, Empty:;, Équipe: b@example.org;",
         "To: a@example.org, Empty:;, =?utf-8?q?=C3=89quipe?=: b@example.org;\n",
         {{"", "a@example.org", ""}, {"", "b@example.org", "Équipe"}}},
        {"\"Müller, Jörg\" <jm@example.org>, \"Lee, Ann\" <al@example.org>, 张伟 "
         "<zw@example.org>, Ann <a.b+c@[192.0.2.1]>, \"odd,local\"@example.org",
         nullptr,
         {{"Müller, Jörg", "jm@example.org", ""},
          {"Lee, Ann", "al@example.org", ""},
          {"张伟", "zw@example.org", ""},
          {"Ann", "a.b+c@[192.0.2.1]", ""},
          {"", "\"odd,local\"@example.org", ""}}},
        {nullptr, nullptr, {}}, // the long-name row, filled below
    };
    // Copies every row except the placeholder. That row's list has to point into a string built at
    // run time.
    std::vector<Case> all(std::begin(cases), std::end(cases) - 1);
    // `many` lives to the end of the test, so the c_str() pointer stored in the row stays valid
    // while the loop uses it.
    const std::string many = long_name + "<long@example.org>, " + long_name + "Ü <u@example.org>";
    all.push_back(
        {many.c_str(),
         nullptr,
         {{trimmed(long_name), "long@example.org", ""}, {long_name + "Ü", "u@example.org", ""}}});
    for (const Case &c : all) {
        SCOPED_TRACE(c.list);
        FieldOut out;
        ASSERT_EQ(field_addresses(out, "To", c.list), MOX_WRITER_OK);
        const std::string field = text_of(out);
        if (c.want != nullptr) {
            EXPECT_EQ(field, c.want);
        }
        check_form(field, 78);
        check_words(field);
        // The field is unfolded and handed to the library's own parser. What comes back must match
        // name by name, address by address and group by group.
        expect_boxes(read_boxes(unfolded_value(field)), c.boxes);
    }
}

TEST(FieldText, MailboxNamesAreTextNeverSyntax)
{
    struct Case {
        const char *display;
        const char *address;
        const char *want;
    };
    // Names are given as plain text. Commas, brackets, quotes and "=?" are quoted or encoded
    // rather than read as address syntax, so one call always writes exactly one mailbox.
    const Case cases[] = {
        {"Ann Lee", "ann@example.org", "From: Ann Lee <ann@example.org>\n"},
        {nullptr, "ann@example.org", "From: ann@example.org\n"},
        {"   ", "ann@example.org", "From: ann@example.org\n"},
        {"Lee, Ann", "ann@example.org", "From: \"Lee, Ann\" <ann@example.org>\n"},
        // Angle brackets and an address in the name cannot add a recipient.
        {"evil@example.org>, <x",
         "ann@example.org",
         "From: \"evil@example.org>, <x\" <ann@example.org>\n"},
        // "=?" in a name is text: encoded, so no reader decodes it.
        {"=?utf-8?q?x?=",
         "ann@example.org",
         "From: =?utf-8?b?PT91dGYtOD9xP3g/PQ==?= <ann@example.org>\n"},
        {"Müller, \"Jörg\"", "j@example.org", nullptr},
        {"tab\there", "t@example.org", "From: =?utf-8?q?tab=09here?= <t@example.org>\n"},
        {"日本語の名前がとても長い場合でも正しく折り返されることを確認する",
         "jp@example.org",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.display != nullptr ? c.display : "(null)");
        FieldOut out;
        ASSERT_EQ(field_mailbox(out, "From", c.display, c.address), MOX_WRITER_OK);
        const std::string field = text_of(out);
        if (c.want != nullptr) {
            EXPECT_EQ(field, c.want);
        }
        check_form(field, 78);
        check_words(field);
        // A null display name and one of only blanks must both read back as no name. Trimming the
        // expected name matches the writer dropping surrounding blanks.
        expect_boxes(read_boxes(unfolded_value(field)),
                     {{trimmed(c.display != nullptr ? c.display : ""), c.address, ""}});
    }
}

// ---- Message identifiers and dates ---------------------------------------

TEST(FieldText, MessageIdsAreSeparatedBySingleSpacesAndFolded)
{
    // The id is 1 + 40 + 13 = 54 characters. "Message-ID: <a@b> " is 18 characters, so the first
    // id fits (72) but a second would reach 127 and must go on its own line.
    const std::string id = "<" + std::string(40, '1') + "@example.org>";
    struct Case {
        std::string ids;
        std::string want;
    };
    const Case cases[] = {
        {"<a@b>", "Message-ID: <a@b>\n"},
        {"  <a@b>\t <c.d@[e]>  ", "Message-ID: <a@b> <c.d@[e]>\n"},
        {"<a@b> " + id + " " + id, "Message-ID: <a@b> " + id + "\n " + id + "\n"},
    };
    for (const Case &c : cases) {
        FieldOut out;
        ASSERT_EQ(field_message_ids(out, "Message-ID", c.ids.c_str()), MOX_WRITER_OK);
        EXPECT_EQ(text_of(out), c.want);
        // Checked after the exact comparison so a mismatch still reports which form rule broke.
        check_form(text_of(out), 78);
    }
}

TEST(FieldText, DatesInTheirZoneAndReadBack)
{
    struct Case {
        int64_t seconds;
        // The offset in minutes east of UTC. For example, 60 is written "+0100" and -330 is
        // written "-0530".
        int32_t zone;
        const char *want; // as Python's email.utils.format_datetime writes it
    };
    const Case cases[] = {
        {1797217506, 60, "Mon, 14 Dec 2026 04:05:06 +0100"},
        {951782400, -330, "Mon, 28 Feb 2000 18:30:00 -0530"},
        {0, 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {-2208988800, 0, "Mon, 01 Jan 1900 00:00:00 +0000"},
        {253402300799, 0, "Fri, 31 Dec 9999 23:59:59 +0000"},
        {1797217506, 825, "Mon, 14 Dec 2026 16:50:06 +1345"},
        {1797217506, 23 * 60 + 59, "Tue, 15 Dec 2026 03:04:06 +2359"},
        // The form allows up to 99:59 (readers such as ours and Python's
        // take only offsets under a day).
        {1797217506, -(99 * 60 + 59), "Wed, 09 Dec 2026 23:06:06 -9959"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        FieldOut out;
        ASSERT_EQ(field_date(out, "Date", c.seconds, c.zone), MOX_WRITER_OK);
        EXPECT_EQ(text_of(out), std::string("Date: ") + c.want + "\n");
        // Only offsets under a day are read back, because the reader takes no larger ones. The
        // -9959 row is compared as text only.
        if (c.zone > -1440 && c.zone < 1440) {
            mox_date date;
            const std::string value = unfolded_value(text_of(out));
            // mox_date_parse returns 1 when it has read a whole date into `date`.
            ASSERT_EQ(mox_date_parse(value.data(), value.size(), &date), 1);
            EXPECT_EQ(date.offset, c.zone);
        }
    }
    // Now, in the system's zone: within a minute of the clock.
    FieldOut out;
    // Taken before the writer reads the clock, so the written time can only be the same or later.
    const time_t before = std::time(nullptr);
    ASSERT_EQ(field_date(out, "Date", MOX_WRITER_NOW, MOX_WRITER_LOCAL_ZONE), MOX_WRITER_OK);
    const std::string value = unfolded_value(text_of(out));
    mox_date date;
    ASSERT_EQ(mox_date_parse(value.data(), value.size(), &date), 1) << value;
    struct tm local;
    localtime_r(&before, &local);
    // tm_gmtoff is in seconds east of UTC, and the writer's zone is in minutes.
    EXPECT_EQ(date.offset, local.tm_gmtoff / 60);
    // The written fields are rebuilt into a struct tm and turned into seconds with timegm, which
    // treats them as UTC.
    struct tm written = {};
    written.tm_year = date.year - 1900;
    written.tm_mon = date.month - 1;
    written.tm_mday = date.day;
    written.tm_hour = date.hour;
    written.tm_min = date.minute;
    written.tm_sec = date.second;
    // Subtracting the offset turns local time back into UTC. "04:05:06 +0100" gives 04:05:06 from
    // timegm, and 3600 seconds less is 03:05:06 UTC.
    const int64_t at = static_cast<int64_t>(timegm(&written)) - date.offset * 60;
    // Allows a minute between the clock reading and the written time, since the date has only
    // whole seconds.
    EXPECT_LE(std::llabs(at - static_cast<int64_t>(before)), 60) << value;
}

// ---- Parameters ----------------------------------------------------------

struct ParamRead {
    std::string extended; // mox_param_decode: RFC 2231 first
    std::string legacy;   // the plain name="..." form, RFC 2047 words decoded
};

ParamRead read_param(const std::string &field, const char *name)
{
    // One logical line, as a reader has it after unfolding.
    std::string line;
    // Dropping each '\n' unfolds the field into the single logical line that the header parser
    // reads.
    for (char c : field)
        if (c != '\n')
            line += c;
    mox_header *header = mox_header_parse(line.c_str());
    ParamRead read;
    size_t length = 0;
    // A null result means neither parameter form was found, and `extended` stays "". std::free is
    // well defined on null, so the release below needs no check.
    char *value = mox_param_decode(header, name, &length, nullptr);
    if (value != nullptr)
        read.extended.assign(value, length);
    std::free(value);
    // mox_param_lookup returns the plain parameter's value, which is then decoded as RFC 2047
    // words.
    const char *plain = mox_param_lookup(header, name);
    read.legacy = plain != nullptr ? decode_words(plain) : ""; // NULL also for ""
    mox_header_free(header);
    return read;
}

// Each RFC 2231 section's bytes: whole UTF-8 by themselves (readers that
// convert sections one by one get no broken character).
void check_sections(const std::string &field)
{
    // Each "*=" marks an RFC 2231 value: either a whole "name*=" or one "name*N*=" section.
    for (size_t at = field.find("*="); at != std::string::npos; at = field.find("*=", at + 2)) {
        size_t i = at + 2;
        // Only the first section carries the "utf-8''" prefix. It is skipped so that only the
        // value's bytes are checked.
        if (field.compare(i, 7, "utf-8''") == 0)
            i += 7;
        std::string bytes;
        // A section runs to the ';' before the next parameter or to the end of its line.
        for (; i < field.size() && field[i] != ';' && field[i] != '\n'; ++i) {
            // "%XX" is the byte with hex value XX. Other characters stand for themselves.
            if (field[i] == '%') {
                bytes += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                bytes += field[i];
            }
        }
        EXPECT_TRUE(moxtest::valid_utf8(bytes.data(), bytes.size())) << field.substr(at, 80);
    }
}

TEST(FieldText, ParametersReadBackInBothForms)
{
    struct Case {
        const char *what;
        std::string value;
        const char *want; // nullptr: not compared
        // Defaults to 78. Rows whose plain form is a long unfolded value set 998.
        size_t limit = 78;
    };
    // Twelve 15-character pieces plus ".txt" make 184 characters. Quoted on its own line as "
    // filename=\"…\"" that is 196, too long for 78 but within 998.
    const std::string long_ascii = repeat("long file name ", 12) + ".txt";
    // The non-ASCII row shows the writer giving both the RFC 2231 form and a quoted plain form
    // holding RFC 2047 words. Readers of either kind then get the name.
    const Case cases[] = {
        {"token", "report.pdf", "Content-Disposition: attachment; filename=report.pdf\n"},
        {"needs quotes",
         "my report.pdf",
         "Content-Disposition: attachment; filename=\"my report.pdf\"\n"},
        {"quotes and semicolons",
         "a \"b\"; c\\d.txt",
         "Content-Disposition: attachment; filename=\"a \\\"b\\\"; c\\\\d.txt\"\n"},
        {"empty", "", "Content-Disposition: attachment; filename=\"\"\n"},
        {"non-ascii",
         "Grüße aus Köln.pdf",
         "Content-Disposition: attachment;\n"
         " filename*=utf-8''Gr%C3%BC%C3%9Fe%20aus%20K%C3%B6ln.pdf;\n"
         " filename=\"=?utf-8?b?R3LDvMOfZSBhdXMgS8O2bG4ucGRm?=\"\n"},
        {"looks encoded", "=?utf-8?q?x?=.txt", nullptr},
        // The plain form of a long value is not folded (its readers do not
        // unfold), up to 998 characters; words beyond.
        {"long ascii", long_ascii, nullptr, 998},
        {"long ascii word", std::string(1200, 'n') + ".txt", nullptr},
        {"long cjk", repeat("日本", 40) + ".txt", nullptr},
        {"emoji", repeat("🎉", 30), nullptr},
        {"percent and star", "100% *done*'s.txt", nullptr},
        {"tab", "a\tb", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A single parameter, so each row tests one value's forms alone.
        const FieldParam params[] = {{"filename", c.value.c_str()}};
        FieldOut out;
        ASSERT_EQ(field_with_params(out, "Content-Disposition", "attachment", params, 1),
                  MOX_WRITER_OK);
        const std::string field = text_of(out);
        if (c.want != nullptr) {
            EXPECT_EQ(field, c.want);
        }
        // The long ASCII row is held only to 998, because its plain form must stay whole.
        check_form(field, c.limit);
        check_words(field);
        check_sections(field);
        const ParamRead read = read_param(field, "filename");
        // Both forms must give the exact value, whether the reader prefers RFC 2231 or the plain
        // form.
        EXPECT_EQ(read.extended, c.value) << field;
        EXPECT_EQ(read.legacy, c.value) << field;
        // The plain "filename=" is always written, after a blank either on the same line or at the
        // start of a continuation line.
        EXPECT_NE(field.find(" filename="), std::string::npos) << field;
    }
    // The plain form of the long ASCII value whole on its line.
    const FieldParam params[] = {{"filename", long_ascii.c_str()}};
    FieldOut out;
    ASSERT_EQ(field_with_params(out, "Content-Disposition", "attachment", params, 1),
              MOX_WRITER_OK);
    // The plain form must be the field's last line, starting with the fold's blank and holding the
    // quoted value whole.
    const std::string legacy = "\n filename=\"" + long_ascii + "\"\n";
    EXPECT_EQ(text_of(out).substr(text_of(out).size() - legacy.size()), legacy);
}

TEST(FieldText, SeveralParametersFoldBetweenThem)
{
    // Six copies of an 8-letter piece plus ".txt". The non-ASCII letters force RFC 2231 sections
    // and encoded words for the name.
    const std::string name = repeat("Ünïcödé ", 6) + ".txt";
    const FieldParam params[] = {
        {"charset", "utf-8"}, {"name", name.c_str()}, {"format", "flowed"}, {"x-long", "a b c"}};
    FieldOut out;
    ASSERT_EQ(field_with_params(out, "Content-Type", "text/plain", params, 4), MOX_WRITER_OK);
    const std::string field = text_of(out);
    check_form(field, 78);
    check_words(field);
    // rfind(…, 0) == 0 tests that the field starts with this text. charset stays on the first line
    // and the name begins on the next as section 0.
    EXPECT_EQ(field.rfind("Content-Type: text/plain; charset=utf-8;\n name*0*=utf-8''", 0), 0u)
        << field;
    // Each call parses the field anew. Calls are independent and their order does not matter.
    EXPECT_EQ(read_param(field, "name").extended, name);
    EXPECT_EQ(read_param(field, "name").legacy, name);
    EXPECT_EQ(read_param(field, "charset").extended, "utf-8");
    EXPECT_EQ(read_param(field, "format").extended, "flowed");
    EXPECT_EQ(read_param(field, "x-long").extended, "a b c");
    // A fold only where the next piece would not fit the line before it.
    std::vector<std::string> lines;
    // Each find succeeds because check_form has already shown the field ends in '\n'.
    for (size_t at = 0; at < field.size();) {
        const size_t end = field.find('\n', at);
        lines.push_back(field.substr(at, end - at));
        at = end + 1;
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        // The piece is the continuation line's first parameter, leading blank included. For "
        // format=flowed; x-long=…" the piece is " format=flowed;", 15 characters.
        const std::string piece = lines[i].substr(0, lines[i].find(' ', 1));
        // A fold is only justified if the piece would have pushed the line before past 78. With
        // the 15-character piece above, that line must be longer than 63.
        EXPECT_GT(lines[i - 1].size() + piece.size(), 78u) << lines[i - 1] << "|" << piece;
    }
    EXPECT_EQ(lines.back(), " format=flowed; x-long=\"a b c\"");
}

// ---- What is refused -------------------------------------------------------

enum class Kind { Text, Raw, Addresses, Display, Address, Ids, ParamValue, ParamName, ContentType };

int write_kind(FieldOut &out, Kind kind, const char *name, const char *value)
{
    // Display fixes the address and Address fixes the display name, so each case exercises one
    // argument of field_mailbox.
    switch (kind) {
    case Kind::Text:
        return field_text(out, name, value);
    case Kind::Raw:
        return field_raw(out, name, value);
    case Kind::Addresses:
        return field_addresses(out, name, value);
    case Kind::Display:
        return field_mailbox(out, name, value, "a@example.org");
    case Kind::Address:
        return field_mailbox(out, name, "Ann", value);
    case Kind::Ids:
        return field_message_ids(out, name, value);
    case Kind::ParamValue: {
        const FieldParam params[] = {{"filename", value}};
        return field_with_params(out, name, "attachment", params, 1);
    }
    case Kind::ParamName: {
        const FieldParam params[] = {{value, "x"}};
        return field_with_params(out, name, "attachment", params, 1);
    }
    // A content type is checked first and written with no parameters only when the check passes,
    // so a bad type returns the check's code.
    case Kind::ContentType: {
        const int code = field_content_type_check(value);
        return code != MOX_WRITER_OK ? code : field_with_params(out, name, value, nullptr, 0);
    }
    }
    // Reached only for a value outside the enumerators.
    return -1;
}

TEST(FieldText, LineBreaksInAnyValueAreRefused)
{
    // A valid value of each kind, cut where a line break is put in.
    struct Base {
        Kind kind;
        const char *before;
        const char *after;
    };
    const Base bases[] = {
        {Kind::Text, "Hello", " world"},
        {Kind::Raw, "Hello", " world"},
        {Kind::Addresses, "a@example.org,", " b@example.org"},
        {Kind::Display, "Ann", " Lee"},
        {Kind::Address, "a@example.org", ""},
        {Kind::Ids, "<a@b>", " <c@d>"},
        {Kind::ParamValue, "file", ".txt"},
        {Kind::ParamValue, "Grüße", ".txt"},
    };
    for (const Base &b : bases) {
        // "\r\n " and "\n\t" look like legal folds, yet are still refused. A caller's value may
        // never carry a line break of any kind.
        for (const char *brk : {"\r", "\n", "\r\n", "\r\n ", "\n\t"}) {
            const std::string value = std::string(b.before) + brk + b.after;
            SCOPED_TRACE(value);
            FieldOut out;
            // Nine bytes already in `out` show that a refused field leaves earlier fields as they
            // were and adds nothing.
            ASSERT_TRUE(out.append("Keep: me\n", 9));
            EXPECT_EQ(write_kind(out, b.kind, "X-Field", value.c_str()), MOX_WRITER_BAD_VALUE);
            EXPECT_EQ(text_of(out), "Keep: me\n");
            // A header injected through the line break would read so.
            const std::string injected = value + "Bcc: victim@example.org";
            // The same `out` is reused. After two refusals it must still hold only the first nine
            // bytes.
            EXPECT_EQ(write_kind(out, b.kind, "X-Field", injected.c_str()), MOX_WRITER_BAD_VALUE);
            EXPECT_EQ(text_of(out), "Keep: me\n");
        }
    }
}

TEST(FieldText, RefusedNamesAndValues)
{
    struct Case {
        Kind kind;
        const char *name;
        std::string value;
        int code;
    };
    // 2000 characters, far past 998, so raw must refuse it while text encodes it.
    const std::string word2000(2000, 'w');
    // 1 + 1000 + 13 = 1014 characters, more than a 998-character line can hold even alone, so the
    // ids writer refuses it.
    const std::string long_id = "<" + std::string(1000, 'i') + "@example.org>";
    // Field names are checked the same way by every kind. Values are checked per kind: UTF-8 for
    // text, address syntax for lists and mailboxes, angle-bracketed local@domain for ids, and a
    // type/subtype token pair for content types.
    const Case cases[] = {
        // Field names: printable ASCII without ":", not empty.
        {Kind::Text, "Sub ject", "x", MOX_WRITER_BAD_NAME},
        {Kind::Text, "Subject:", "x", MOX_WRITER_BAD_NAME},
        {Kind::Text, "Sübject", "x", MOX_WRITER_BAD_NAME},
        {Kind::Text, "", "x", MOX_WRITER_BAD_NAME},
        {Kind::Text, "X\r\nBcc", "x", MOX_WRITER_BAD_NAME},
        {Kind::Raw, "X\tY", "x", MOX_WRITER_BAD_NAME},
        {Kind::Addresses, "To:", "a@example.org", MOX_WRITER_BAD_NAME},
        {Kind::Display, "From ", "Ann", MOX_WRITER_BAD_NAME},
        {Kind::Ids, "\x7f", "<a@b>", MOX_WRITER_BAD_NAME},
        {Kind::ParamValue, "Content:Disposition", "x", MOX_WRITER_BAD_NAME},
        // Parameter names: tokens, without RFC 2231's "*", "'" and "%".
        {Kind::ParamName, "Content-Type", "file name", MOX_WRITER_BAD_NAME},
        {Kind::ParamName, "Content-Type", "filename*", MOX_WRITER_BAD_NAME},
        {Kind::ParamName, "Content-Type", "file'name", MOX_WRITER_BAD_NAME},
        {Kind::ParamName, "Content-Type", "filé", MOX_WRITER_BAD_NAME},
        {Kind::ParamName, "Content-Type", "a=b", MOX_WRITER_BAD_NAME},
        {Kind::ParamName, "Content-Type", "", MOX_WRITER_BAD_NAME},
        // Text that must be UTF-8 and is not.
        {Kind::Text, "Subject", "caf\xe9", MOX_WRITER_BAD_VALUE},
        {Kind::Text, "Subject", "\xc3", MOX_WRITER_BAD_VALUE},
        {Kind::Text, "Subject", "\xed\xa0\x80", MOX_WRITER_BAD_VALUE}, // a surrogate
        {Kind::Display, "From", "J\xf6rg", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", "J\xf6rg <j@example.org>", MOX_WRITER_BAD_VALUE},
        {Kind::ParamValue, "Content-Disposition", "\xff.txt", MOX_WRITER_BAD_VALUE},
        // A word no line can hold: raw refuses it, text encodes it.
        {Kind::Raw, "Subject", word2000, MOX_WRITER_TOO_LONG},
        {Kind::Raw, "Subject", "short " + word2000 + " short", MOX_WRITER_TOO_LONG},
        {Kind::Raw, "Subject", std::string(998, 'w'), MOX_WRITER_TOO_LONG},
        {Kind::Text, "Subject", word2000, MOX_WRITER_OK},
        {Kind::Ids, "References", long_id, MOX_WRITER_TOO_LONG},
        // Address lists: every item an address, nothing the reader would drop.
        {Kind::Addresses, "To", "", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", " , ", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", "just text", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", "a@example.org, Ann", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", "a@example.org b@example.org", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", "Ann a@example.org", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", "Ann <a@example.org> trailing", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", "<a@example.org> <b@example.org>", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", "Ann <a@example.org", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", "\"Ann <a@example.org>", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", "a@example.org (open", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", "a@", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", "@example.org", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", "a@b@example.org", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", "a..b@example.org", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses, "To", ":;", MOX_WRITER_BAD_VALUE},
        {Kind::Addresses,
         "To",
         "=?utf-8?b?YQ0KQmNjOiB4?= <a@example.org>", // "a\r\nBcc: x"
         MOX_WRITER_BAD_VALUE},
        // A mailbox's address: local@domain, nothing else.
        {Kind::Address, "From", "", MOX_WRITER_BAD_VALUE},
        {Kind::Address, "From", "ann", MOX_WRITER_BAD_VALUE},
        {Kind::Address, "From", "ann @example.org", MOX_WRITER_BAD_VALUE},
        {Kind::Address, "From", "<ann@example.org>", MOX_WRITER_BAD_VALUE},
        {Kind::Address, "From", "ann@example.org, b@example.org", MOX_WRITER_BAD_VALUE},
        {Kind::Address, "From", "a@b@example.org", MOX_WRITER_BAD_VALUE},
        {Kind::Address, "From", "ann@exa\x01mple.org", MOX_WRITER_BAD_VALUE},
        {Kind::Address, "From", "ann@", MOX_WRITER_BAD_VALUE},
        {Kind::Address, "From", ".ann@example.org", MOX_WRITER_BAD_VALUE},
        {Kind::Address, "From", "\"a b\"@example.org", MOX_WRITER_BAD_VALUE},
        {Kind::Address, "From", "\"a@b\"@example.org", MOX_WRITER_OK},
        {Kind::Address, "From", "a@[192.0.2.1]", MOX_WRITER_OK},
        // Message identifiers.
        {Kind::Ids, "References", "", MOX_WRITER_BAD_VALUE},
        {Kind::Ids, "References", "a@b", MOX_WRITER_BAD_VALUE},
        {Kind::Ids, "References", "<a@b> c@d", MOX_WRITER_BAD_VALUE},
        {Kind::Ids, "References", "<a@b>,<c@d>", MOX_WRITER_BAD_VALUE},
        {Kind::Ids, "References", "<ab>", MOX_WRITER_BAD_VALUE},
        {Kind::Ids, "References", "<@b>", MOX_WRITER_BAD_VALUE},
        {Kind::Ids, "References", "<a@>", MOX_WRITER_BAD_VALUE},
        {Kind::Ids, "References", "<a<b@c>", MOX_WRITER_BAD_VALUE},
        {Kind::Ids, "References", "<a@b\x01>", MOX_WRITER_BAD_VALUE},
        {Kind::Ids, "References", "<ä@b>", MOX_WRITER_BAD_VALUE},
        // Content types: "type/subtype", both tokens.
        {Kind::ContentType, "Content-Type", "text", MOX_WRITER_BAD_VALUE},
        {Kind::ContentType, "Content-Type", "text/", MOX_WRITER_BAD_VALUE},
        {Kind::ContentType, "Content-Type", "/plain", MOX_WRITER_BAD_VALUE},
        {Kind::ContentType, "Content-Type", "text/plain/x", MOX_WRITER_BAD_VALUE},
        {Kind::ContentType, "Content-Type", "text/pl ain", MOX_WRITER_BAD_VALUE},
        {Kind::ContentType, "Content-Type", "text/plain; charset=x", MOX_WRITER_BAD_VALUE},
        {Kind::ContentType, "Content-Type", "text/plain", MOX_WRITER_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " | " + c.value.substr(0, 60));
        FieldOut out;
        // Refused writes must leave these nine bytes unchanged. Accepted writes are checked only
        // on what comes after them.
        ASSERT_TRUE(out.append("Keep: me\n", 9));
        EXPECT_EQ(write_kind(out, c.kind, c.name, c.value.c_str()), c.code);
        const std::string field = text_of(out);
        if (c.code != MOX_WRITER_OK) {
            EXPECT_EQ(field, "Keep: me\n");
        } else {
            // Accepted rows are held only to 998, since an address such as "\"a@b\"@example.org"
            // keeps its own form.
            check_form(field.substr(9), 998);
        }
    }
    // Also called directly so the check functions are seen to accept ordinary names.
    EXPECT_EQ(field_name_check("X-Mailer"), MOX_WRITER_OK);
    EXPECT_EQ(field_param_check("filename", nullptr), MOX_WRITER_OK);
}

TEST(FieldText, RefusedDates)
{
    struct Case {
        int64_t seconds;
        int32_t zone;
    };
    const Case cases[] = {
        {0, 99 * 60 + 60},
        {0, -(100 * 60)},
        {0, INT32_MAX},
        {-2208988801, 0},  // 1899
        {253402300800, 0}, // 10000
        {INT64_MAX, 0},
        {INT64_MIN + 1, 0},
        {INT64_MAX, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        FieldOut out;
        EXPECT_EQ(field_date(out, "Date", c.seconds, c.zone), MOX_WRITER_BAD_VALUE);
        // Size zero shows a refused date writes nothing at all.
        EXPECT_EQ(out.size(), 0u);
    }
}

// Memory that runs out at any allocation: MOX_WRITER_NO_MEMORY and the
// field not begun, never a part of it.
TEST(FieldText, RunningOutOfMemoryLeavesNothingBehind)
{
    const std::string subject = repeat("Grüße ", 60);
    const std::string list = "Jörg Müller <j@example.org>, \"Doe, John\" <jd@example.org>, "
                             "Team: =?utf-8?q?=C3=A9?= <a@example.org>;";
    // The mix of CJK and ASCII makes the name go out in several RFC 2231 sections and encoded
    // words, so many allocations can fail along the way.
    const std::string filename = repeat("日本 name ", 20);
    const FieldParam params[] = {{"charset", "utf-8"}, {"name", filename.c_str()}};
    for (int kind = 0; kind < 5; ++kind) {
        SCOPED_TRACE(kind);
        // moxtest::alloc_sweep runs this body and returns how many runs it made. Each run gets a
        // fresh FieldOut.
        const long runs = moxtest::alloc_sweep([&](long) {
            FieldOut out;
            int code = MOX_WRITER_OK;
            switch (kind) {
            case 0:
                code = field_text(out, "Subject", subject.c_str());
                break;
            case 1:
                code = field_addresses(out, "To", list.c_str());
                break;
            case 2:
                code = field_mailbox(out, "From", "Lee, Ann", "ann@example.org");
                break;
            case 3:
                code = field_with_params(out, "Content-Type", "text/plain", params, 2);
                break;
            case 4:
                code = field_raw(out, "X-Raw", subject.c_str());
                break;
            }
            // Any failure must be NO_MEMORY with nothing written. A run that succeeds must give a
            // well-formed field.
            if (code != MOX_WRITER_OK) {
                EXPECT_EQ(code, MOX_WRITER_NO_MEMORY);
                EXPECT_EQ(out.size(), 0u);
            } else {
                check_form(text_of(out), 78);
            }
        });
        EXPECT_GT(runs, 1); // some allocation was made to fail
    }
}

// ---- Peers ------------------------------------------------------------------

std::string hex(const std::string &text)
{
    std::string out;
    char two[3];
    // Bytes are taken as unsigned char so values of 0x80 and above print as two digits, for
    // example "é" as "c3a9". `two` holds the two digits and the terminating NUL.
    for (unsigned char c : text) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// Whole messages of the fields each kind writes, read by Python's email
// package (tests/field_text_peers.py): the subject, the addresses and the
// file names must come back as they were given.  MOX_FIELD_PEERS_DIR keeps
// the messages there (for other readers, such as a GMime program).
TEST(FieldText, PythonReadsTheFieldsAsTheyWereGiven)
{
    // Without python3 and its email package the test skips rather than fails.
    if (std::system("python3 -c 'import email.policy' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with the email package is not available";
    struct Case {
        const char *name;
        std::string subject;
        std::string display;
        std::string list;
        std::vector<Box> to;
        std::string filename;
    };
    // Each row gives one message. The expected values are what Python should read back: trimmed
    // display names, decoded group and mailbox names, and the file name in both parameters.
    const std::vector<Case> cases = {
        {"ascii",
         "Hello world",
         "Ann Lee",
         "Bob <bob@example.org>, carol@example.org",
         {{"Bob", "bob@example.org", ""}, {"", "carol@example.org", ""}},
         "report.pdf"},
        {"latin1",
         "Café crème brûlée",
         "Jörg Müller",
         "Jörg Müller <j@example.org>, =?iso-8859-1?q?Fran=E7ois?= <f@example.org>",
         {{"Jörg Müller", "j@example.org", ""}, {"François", "f@example.org", ""}},
         "Grüße aus Köln.pdf"},
        {"cjk",
         repeat("日本語のメールです。", 8),
         "张伟",
         "张伟 <zw@example.org>",
         {{"张伟", "zw@example.org", ""}},
         repeat("日本", 40) + ".txt"},
        {"emoji",
         "Party 🎉 time 🎉🎉 " + repeat("🎉", 30),
         "🎉 Party People 🎉",
         "\"🎉, Party\" <p@example.org>",
         {{"🎉, Party", "p@example.org", ""}},
         "🎉 party 🎉.txt"},
        {"long",
         repeat("A rather long subject line ", 11) + "end",
         repeat("Very Long Name ", 8) + "End",
         repeat("Very Long Name ", 8) + "<long@example.org>",
         {{trimmed(repeat("Very Long Name ", 8)), "long@example.org", ""}},
         repeat("long file name ", 12) + ".txt"},
        {"longword",
         std::string(2000, 'x'),
         "Ann",
         "ann@example.org",
         {{"", "ann@example.org", ""}},
         std::string(1200, 'n') + ".txt"},
        {"specials",
         "Re: [list] \"quoted\" (parens), commas; semicolons",
         "Doe, \"JJ\" John",
         "Team: a@example.org, \"Lee, Ann\" <b@example.org>;, \"Say \\\"hi\\\"\" <c@example.org>",
         {{"", "a@example.org", "Team"},
          {"Lee, Ann", "b@example.org", "Team"},
          {"Say \"hi\"", "c@example.org", ""}},
         "a \"b\"; c\\d.txt"},
        {"unaligned",
         "aa" + repeat("éa", 40),
         "Ünïcödé Nämé " + repeat("Éa ", 12) + "Énd",
         "ann@example.org",
         {{"", "ann@example.org", ""}},
         "aa" + repeat("éa", 40)},
        {"looksencoded",
         "see =?utf-8?q?x?= here",
         "=?utf-8?q?x?=",
         "Ann <a@example.org>",
         {{"Ann", "a@example.org", ""}},
         "=?utf-8?q?x?=.txt"},
    };
    const char *keep = std::getenv("MOX_FIELD_PEERS_DIR");
    // With MOX_FIELD_PEERS_DIR the messages are kept there. Otherwise they go to a fresh temporary
    // directory that is removed at the end.
    const std::string dir = keep != nullptr ? keep : moxtest::make_temp_dir();
    std::filesystem::create_directories(dir);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const FieldParam name[] = {{"name", c.filename.c_str()}};
        const FieldParam filename[] = {{"filename", c.filename.c_str()}};
        // All six fields are appended to one FieldOut in order, making a whole header that Python
        // reads as a message.
        FieldOut out;
        ASSERT_EQ(field_mailbox(out, "From", c.display.c_str(), "sender@example.org"),
                  MOX_WRITER_OK);
        ASSERT_EQ(field_addresses(out, "To", c.list.c_str()), MOX_WRITER_OK);
        ASSERT_EQ(field_text(out, "Subject", c.subject.c_str()), MOX_WRITER_OK);
        ASSERT_EQ(field_raw(out, "MIME-Version", "1.0"), MOX_WRITER_OK);
        ASSERT_EQ(field_with_params(out, "Content-Type", "application/octet-stream", name, 1),
                  MOX_WRITER_OK);
        ASSERT_EQ(field_with_params(out, "Content-Disposition", "attachment", filename, 1),
                  MOX_WRITER_OK);
        // The header, a blank line ending it, and a one-line body.
        std::ofstream(dir + "/" + c.name + ".eml", std::ios::binary) << text_of(out) << "\nbody\n";
        std::ofstream want(dir + "/" + c.name + ".want", std::ios::binary);
        // Each .want line holds tab-separated values in hex, so tabs, newlines and any bytes in a
        // value cannot break the line format.
        want << "subject\t" << hex(c.subject) << "\n";
        // The display name is expected trimmed, because the writer drops blanks around it.
        want << "from\t" << hex(trimmed(c.display)) << "\t" << hex("sender@example.org") << "\n";
        for (const Box &b : c.to)
            want << "to\t" << hex(b.group) << "\t" << hex(b.name) << "\t" << hex(b.email) << "\n";
        want << "filename\t" << hex(c.filename) << "\nname\t" << hex(c.filename) << "\n";
    }
    // Paths are put in single quotes for the shell, and 2>&1 sends Python's errors into the report
    // printed on failure.
    const std::string command = "python3 '" + std::string(MOX_SOURCE_DIR) +
                                "/tests/field_text_peers.py' '" + dir + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string report;
    char buffer[4096];
    size_t n;
    // The whole output is read before pclose, so the script never waits on a full pipe.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) != 0)
        report.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << report;
    // Besides a zero exit status, the report must count every message written, so a skipped
    // message also fails the test.
    EXPECT_NE(report.find(std::to_string(cases.size()) + " messages read"), std::string::npos)
        << report;
    // A directory named by MOX_FIELD_PEERS_DIR is kept. The error_code overload of remove_all
    // reports failure without throwing.
    if (keep == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

} // namespace
