// Random texts over the bytes that matter to the lexical rules, run through
// every string, header and address operation.  Each text lives in an
// exactly sized heap block so that AddressSanitizer reports any read past
// its terminator; the checks are properties that hold for every input.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <strings.h>

#include <gtest/gtest.h>

#include "mox.h"

namespace {

// Fuzzes the library's string, header and address functions with random texts built from a small
// alphabet of the bytes the lexical rules care about. Each text is put into an exactly sized
// malloc block, and `FreeDeleter` lets `unique_ptr` free both those copies and the strings the
// library returns. Each text goes through the string checks, then through header parsing on its
// own and behind an `X:` prefix, then through address parsing. `mox_find_unquoted` is compared
// against `findable`, an independent reference. The loop stops at the first failing iteration and
// reports its text.
struct FreeDeleter {
    void operator()(void *block) const { std::free(block); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

CString exact_copy(const std::string &text)
{
    // Allocating size+1 bytes makes the terminator the block's last byte, so any read past it
    // falls outside the block.
    CString copy(static_cast<char *>(std::malloc(text.size() + 1)));
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

constexpr char kAlphabet[] = "\"\\():;,=<>@ \tab\xff";
constexpr int kIterations = 20000;
constexpr int kMaxLength = 40;

std::string random_text(std::mt19937 &rng)
{
    std::uniform_int_distribution<int> length(0, kMaxLength);
    // `sizeof kAlphabet` counts the trailing NUL, so 0..sizeof-2 covers every real byte and never
    // picks the NUL, which would cut the C string short.
    std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
    // Lengths run from 0 to 40, so the empty text is tested too.
    std::string text(static_cast<size_t>(length(rng)), ' ');
    for (char &c : text)
        c = kAlphabet[pick(rng)];
    return text;
}

// Independent of the library: the offsets a search may stop at, that is
// bytes outside quotes that are neither quotes nor the second byte of an
// escape pair.
std::vector<bool> findable(const std::string &t)
{
    std::vector<bool> ok(t.size(), false);
    bool quoted = false;
    for (size_t i = 0; i < t.size(); ++i) {
        // Skipping the escaped byte means an escaped quote never toggles quoting, and that both
        // bytes stay unfindable. For example, in `a"b"\:c` only `a` and `c` are findable. A
        // trailing lone backslash falls to the else branch instead.
        if (t[i] == '\\' && i + 1 < t.size()) {
            ++i;
        } else if (t[i] == '"') {
            quoted = !quoted;
        } else {
            ok[i] = !quoted;
        }
    }
    return ok;
}

// The result must lie within the text, no earlier offset may be both findable and wanted, and a
// result short of the end must be both. A result at the end means the terminator was reached.
void check_find(const std::string &text, char byte, const char *stops)
{
    CString copy = exact_copy(text);
    char *got = mox_find_unquoted(copy.get(), byte, stops);
    ASSERT_NE(got, nullptr);
    const size_t at = static_cast<size_t>(got - copy.get());
    ASSERT_LE(at, text.size()) << text;
    const auto ok = findable(text);
    auto wanted = [&](char c) {
        return (byte != '\0' && c == byte) ||
               (stops != nullptr && c != '\0' && std::strchr(stops, c));
    };
    for (size_t i = 0; i < at; ++i)
        ASSERT_FALSE(ok[i] && wanted(text[i])) << "missed offset " << i << " in " << text;
    if (at < text.size()) {
        ASSERT_TRUE(ok[at] && wanted(text[at])) << "wrong offset " << at << " in " << text;
    }
}

void check_strings(const std::string &text)
{
    // The exact copy is freed at the end of this statement, so the result must not point into it.
    CString stripped(mox_strip_comments(exact_copy(text).get()));
    ASSERT_NE(stripped, nullptr);
    const std::string s = stripped.get();
    EXPECT_LE(s.size(), text.size());
    // Without parentheses there are no comments to remove.
    if (text.find_first_of("()") == std::string::npos) {
        EXPECT_EQ(s, text);
    }
    // Removing comments leaves none behind.
    CString again(mox_strip_comments(stripped.get()));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again.get()), s) << text;

    CString unquoted(mox_unquote(exact_copy(text).get()));
    ASSERT_NE(unquoted, nullptr);
    // This mirrors `findable`'s escape rule: each escape pair loses one byte and each unescaped
    // quote is removed. For example, `a"b"` drops 2 bytes, so the expected length is 2.
    size_t dropped = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++dropped;
            ++i;
        } else if (text[i] == '"') {
            ++dropped;
        }
    }
    EXPECT_EQ(std::strlen(unquoted.get()), text.size() - dropped) << text;
    if (text.find_first_of("\"\\") == std::string::npos) {
        EXPECT_EQ(std::string(unquoted.get()), text);
    }

    CString dup(mox_strdup(exact_copy(text).get()));
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(std::string(dup.get()), text);

    for (unsigned char c : text) {
        // Every blank is also a fold point.
        if (mox_is_blank(c)) {
            EXPECT_EQ(mox_is_fold_point(c), 1);
        }
    }

    check_find(text, ':', nullptr);
    check_find(text, ';', "<>");
    check_find(text, '@', ">");
    check_find(text, '>', " ");
    // With NUL as the byte, only the stop set counts.
    check_find(text, '\0', "\"\\=,");
    // A quote is never findable, so this search must run to the terminator.
    check_find(text, '"', nullptr);
}

void check_header(const std::string &text)
{
    CString line = exact_copy(text);
    mox_header *h = mox_header_parse(line.get());
    ASSERT_NE(h, nullptr);
    // Parsing must not change the input line.
    EXPECT_EQ(std::string(line.get()), text);
    if (h->name == nullptr) {
        EXPECT_EQ(h->raw, nullptr);
        EXPECT_EQ(h->params, nullptr);
    } else {
        EXPECT_STREQ(h->raw, text.c_str());
        ASSERT_NE(h->value, nullptr);
        // The parameter list exists exactly when the value is non-empty.
        EXPECT_EQ(h->params == nullptr, h->value[0] == '\0') << text;
        if (h->params != nullptr) {
            const mox_param *last = h->params;
            // `h->params` is a head node; the real parameters follow it.
            for (const mox_param *p = h->params->next; p != nullptr; p = p->next) {
                last = p;
                EXPECT_TRUE((p->name && *p->name) || (p->value && *p->value)) << text;
                if (p->name != nullptr) {
                    EXPECT_NE(*p->name, '\0') << text;
                    // A lookup finds this parameter or an earlier one of the same name.
                    const mox_param *first = h->params->next;
                    // This loop always ends, at `p` itself if no earlier parameter matches.
                    while (first->name == nullptr || strcasecmp(first->name, p->name) != 0)
                        first = first->next;
                    EXPECT_EQ(mox_param_lookup(h, p->name), first->value) << text;
                }
                if (p->value != nullptr) {
                    EXPECT_NE(*p->value, '\0') << text;
                }
            }
            EXPECT_EQ(h->params_tail, last);
        }
    }
    // The results are ignored; this only checks that every selector runs on any value, null
    // included, without a sanitizer report.
    for (uint8_t selector = 0; selector < 4; ++selector)
        mox_content_code(h->value, selector);
    mox_header_free(h);
}

void check_addresses(const std::string &text)
{
    mox_address_list *list = mox_address_list_parse(exact_copy(text).get());
    ASSERT_NE(list, nullptr);
    uint64_t n = 0;
    // The first node is a head; `count` must equal the number of nodes after it.
    for (const mox_address *a = list->head->next; a != nullptr; a = a->next, ++n)
        EXPECT_EQ(a->local == nullptr, a->domain == nullptr) << text;
    EXPECT_EQ(list->count, n) << text;
    mox_address_list_free(list);

    CString item = exact_copy(text);
    mox_address *a = mox_address_parse(item.get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->local == nullptr, a->domain == nullptr) << text;
    mox_address_free(a);
}

TEST(LexicalFuzz, RandomTexts)
{
    // A fixed seed makes a failing iteration repeat on every run.
    std::mt19937 rng(20261212);
    for (int i = 0; i < kIterations; ++i) {
        const std::string text = random_text(rng);
        check_strings(text);
        check_header(text);
        // The prefix guarantees a named field, so the value and parameter paths run on the text.
        check_header("X:" + text);
        check_addresses(text);
        // A fatal assertion inside a helper only returns from that helper; this check ends the
        // loop and names the text.
        if (HasFatalFailure() || HasNonfatalFailure())
            FAIL() << "stopped at iteration " << i << ", text: " << text;
    }
}

} // namespace
