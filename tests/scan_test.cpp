// The line scan and copy: the first LF at every offset, in every length
// around the 16-byte pieces and the 128 bytes searched inline, from every
// alignment.
// Each input sits at the very end of a heap block of its exact size, so a
// read past the end is reported by the address sanitizer.
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/scan.h"

namespace {

using mox_internal::copy_line;
using mox_internal::find_lf;
using mox_internal::line_text_length;

// Bytes an LF scan must pass over: NUL, CR, LF with the high bit set, text.
constexpr char kFiller[] = {'\0', '\r', '\x8a', 'a', ' ', '\x0b', '\x0c', 'z'};

TEST(FindLf, FirstLfAtEveryOffsetAndNoneBeyondTheEnd)
{
    for (size_t n = 0; n <= 200; ++n) {
        for (size_t offset = 0; offset < 16; ++offset) {
            std::unique_ptr<char[]> block(new char[offset + n]);
            char *text = block.get() + offset;
            for (size_t lf = 0; lf <= n; ++lf) { // lf == n: no LF at all
                for (size_t i = 0; i < n; ++i)
                    text[i] = kFiller[(i + lf) % sizeof kFiller];
                if (lf < n)
                    text[lf] = '\n';
                if (lf + 3 < n)
                    text[lf + 3] = '\n'; // a later LF never wins
                ASSERT_EQ(find_lf(text, n), lf) << "length " << n << " offset " << offset;
            }
        }
    }
}

TEST(CopyLine, EveryLengthToOneOrTwoPlaces)
{
    for (size_t n = 0; n <= 80; ++n) {
        std::string from(n, '\0');
        for (size_t i = 0; i < n; ++i)
            from[i] = static_cast<char>('A' + i % 26);
        std::unique_ptr<char[]> source(new char[n]);
        std::unique_ptr<char[]> to(new char[n]);
        std::unique_ptr<char[]> also(new char[n]);
        from.copy(source.get(), n);
        copy_line(to.get(), also.get(), source.get(), n);
        EXPECT_EQ(std::string(to.get(), n), from) << "length " << n;
        EXPECT_EQ(std::string(also.get(), n), from) << "length " << n;
        std::unique_ptr<char[]> alone(new char[n]);
        copy_line(alone.get(), nullptr, source.get(), n);
        EXPECT_EQ(std::string(alone.get(), n), from) << "length " << n;
    }
}

TEST(LineTextLength, OneCrBeforeTheLfGoes)
{
    const struct {
        std::string line; // up to and including its LF
        uint64_t text;
        const char *why;
    } cases[] = {
        {"\n", 0, "empty line"},
        {"\r\n", 0, "empty line ending in CR LF"},
        {"ab\n", 2, "bare LF"},
        {"ab\r\n", 2, "CR LF"},
        {"ab\r\r\n", 3, "only the last CR goes"},
        {"\rab\n", 3, "a CR elsewhere is text"},
    };
    for (const auto &c : cases) {
        const uint64_t k = c.line.size() - 1;
        EXPECT_EQ(find_lf(c.line.data(), c.line.size()), k) << c.why;
        EXPECT_EQ(line_text_length(c.line.data(), k), c.text) << c.why;
    }
}

} // namespace
