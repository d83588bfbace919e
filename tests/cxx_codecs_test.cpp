// The C++ layer's codecs (mox/codecs.hpp): base64 and quoted-printable
// decoding of whole texts and of part lines, encoding, and the buffer they
// write to.
#include "mox.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "programs.h"

namespace {

// Checks the C++ layer's codec functions. base64_decode and qp_decode take a whole text and return
// a mox::result holding a mox::buffer, or mox::error::malformed on bad input; both are driven by
// tables of DecodeCase. base64_encode is checked against two literals and by round trips through
// base64_decode. The streaming test decodes each part of a sample message line by line: one
// base64_decoder object is used for base64 parts, and qp_decode writes into a caller's buffer for
// quoted-printable ones. A last test covers the buffer's append, clear, move and release.
struct DecodeCase {
    const char *name;
    std::string text;
    std::optional<std::string> bytes; // nullopt: malformed
};

TEST(CxxLayerCodecs, Base64Decode)
{
    const DecodeCase cases[] = {
        {"empty", "", ""},
        {"one group", "QUJD\n", "ABC"},
        {"lines decoded on their own", "QQ==\nQkM=\r\nREVG", "ABCDEF"},
        {"blanks skipped", "Q U\tJ D", "ABC"},
        {"padding ends only its line", "QQ==QUJD\nQkM=\n", "ABC"},
        {"NUL byte in the result", "AEEA\n", std::string("\0A\0", 3)},
        {"group cut short", "QUJDR\n", std::nullopt},
        {"lone symbol before padding", "Q=\n", std::nullopt},
    };
    // ASSERT on presence first, so the value or the error is only read when the result has the
    // expected kind.
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        mox::result<mox::buffer> out = mox::base64_decode(c.text);
        ASSERT_EQ(out.has_value(), c.bytes.has_value());
        if (out)
            EXPECT_EQ(out->to_string(), *c.bytes);
        else
            EXPECT_EQ(out.error(), mox::error::malformed);
    }
}

TEST(CxxLayerCodecs, QuotedPrintableDecode)
{
    const DecodeCase cases[] = {
        {"empty", "", ""},
        {"plain line keeps its break", "abc\r\n", "abc\r\n"},
        {"escape", "a=3Db\n", "a=b\n"},
        {"soft break joins lines", "soft=\nbreak\n", "softbreak\n"},
        {"soft break with CR LF", "soft=\r\nbreak", "softbreak"},
        {"escape to NUL", "=00\n", std::string("\0\n", 2)},
        {"equals sign at the very end", "abc=", std::nullopt},
        {"escape cut short", "abc=4", std::nullopt},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        mox::result<mox::buffer> out = mox::qp_decode(c.text);
        ASSERT_EQ(out.has_value(), c.bytes.has_value());
        if (out)
            EXPECT_EQ(out->to_string(), *c.bytes);
        else
            EXPECT_EQ(out.error(), mox::error::malformed);
    }
}

TEST(CxxLayerCodecs, Base64EncodeRoundTrip)
{
    // A single group comes out with no line break after it.
    EXPECT_EQ(mox::base64_encode("ABC")->to_string(), "QUJD");
    EXPECT_EQ(mox::base64_encode("")->to_string(), "");
    for (std::size_t n = 0; n <= 200; ++n) {
        std::string bytes;
        for (std::size_t i = 0; i < n; ++i)
            bytes += static_cast<char>((i * 37 + n) & 0xff);
        mox::result<mox::buffer> text = mox::base64_encode(bytes);
        ASSERT_TRUE(text);
        // Decodes straight from the encoded buffer's view, with no copy in between.
        mox::result<mox::buffer> back = mox::base64_decode(text->view());
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(back->to_string(), bytes) << n;
    }
}

TEST(CxxLayerCodecs, StreamingDecodeOfPartLines)
{
    // Nested, CR LF, both codecs.
    const std::string nested =
        moxtest::read_file(std::string(MOX_SOURCE_DIR) + "/tests/data/crlf_nested_addresses.eml");
    auto p = mox::parser::from_memory(nested);
    // One decoder object serves every base64 line of every part.
    mox::base64_decoder base64;
    std::vector<std::string> decoded;
    for (const mox::part &part : p->parts()) {
        mox::buffer out;
        for (mox::cstring_view line : part.lines()) {
            if (part.encoding() == mox::encoding::base64) {
                ASSERT_TRUE(base64.decode(line, out));
            } else if (part.encoding() == mox::encoding::quoted_printable) {
                // The line arrives without its break. Adding "\n" lets a trailing "=" act as a
                // soft break; on its own, "abc=" is malformed, as the cases above show.
                std::string with_break = std::string(line) + "\n";
                ASSERT_TRUE(mox::qp_decode(with_break, out));
            }
        }
        decoded.push_back(out.to_string());
    }
    // Three parts: the first decodes to nothing, the second is the quoted-printable text, and the
    // third is the base64 bytes 0, 1 and 2.
    EXPECT_EQ(decoded, (std::vector<std::string>{"", "softbreak\n", std::string("\0\1\2", 3)}));
}

TEST(CxxLayerCodecs, BufferAppendsAndClears)
{
    mox::buffer b;
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.view(), "");
    // The length is passed explicitly so that the NUL inside the data is appended rather than
    // ending it.
    ASSERT_TRUE(b.append(std::string_view("a\0b", 3)));
    EXPECT_EQ(b.view(), std::string_view("a\0b", 3));
    b.clear();
    EXPECT_EQ(b.size(), 0u);
    mox::buffer moved = std::move(b);
    // After the move, the source no longer holds a C buffer.
    EXPECT_EQ(b.c_buffer(), nullptr);
    ASSERT_TRUE(moved.append("xy"));
    // release hands the C buffer to the caller, who must free it with mox_buffer_free.
    mox_buffer *raw = moved.release();
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string(raw->data, raw->length), "xy");
    mox_buffer_free(raw);
}

} // namespace
