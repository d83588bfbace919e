// The C++ layer of the decoding calls: ownership, flags, absent parameters
// and the callable behind the streaming decoders.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "mox.hpp"

namespace {

TEST(DecodingCxx, WordsAndCharsets)
{
    auto subject = mox::decode_words("=?UTF-8?B?4oI=?= =?UTF-8?B?rA==?= 5");
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->view(), "€ 5");
    EXPECT_TRUE(subject->flags().clean());

    auto text = mox::to_utf8("caf\xe9", "x-unknown");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->view(), "café");
    EXPECT_TRUE(text->flags().guessed());

    char *owned = text->release();
    EXPECT_STREQ(owned, "café");
    free(owned);
}

TEST(DecodingCxx, Params)
{
    mox_header *h = mox_header_parse(
        "Content-Disposition: attachment; filename*1*=%AC.txt; filename*0*=utf-8''%E2%82");
    ASSERT_NE(h, nullptr);
    mox::header view(h);
    auto name = mox::decode_param(view, "filename");
    ASSERT_TRUE(name);
    ASSERT_TRUE(name->has_value());
    EXPECT_EQ((*name)->view(), "€.txt");
    auto none = mox::decode_param(view, "size");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    {
        moxtest::AllocFailure failure(1, true);
        auto failed = mox::decode_param(view, "filename");
        EXPECT_FALSE(failed);
        EXPECT_EQ(failed.error(), mox::error::out_of_memory);
    }
    mox_header_free(h);
}

TEST(DecodingCxx, StreamingDecoders)
{
    std::string out;
    auto write = [&out](std::string_view bytes) {
        out += bytes;
        return out.size() < 100;
    };
    auto qp =
        mox::transfer_decoder::create(mox::encoding::quoted_printable, write, mox::line_breaks::lf);
    ASSERT_TRUE(qp);
    EXPECT_TRUE(qp->feed_line("caf=C3=A9 =", mox::eol::crlf));
    EXPECT_TRUE(qp->feed_line("au lait", mox::eol::crlf));
    EXPECT_TRUE(qp->feed("=G1"));
    EXPECT_TRUE(qp->finish());
    EXPECT_EQ(out, "café au lait\n=G1");
    EXPECT_TRUE(qp->flags().damaged());

    // The callable's false stops the decoder.
    EXPECT_FALSE(qp->feed(std::string(200, 'x')));
    EXPECT_FALSE(qp->finish());

    out.clear();
    auto koi8 = mox::charset_decoder::create("koi8-r", write);
    ASSERT_TRUE(koi8);
    EXPECT_TRUE(koi8->feed("\xf0\xd2\xc9"));
    EXPECT_TRUE(koi8->feed("\xd7\xc5\xd4"));
    EXPECT_TRUE(koi8->finish());
    EXPECT_EQ(out, "Привет");
    EXPECT_TRUE(koi8->flags().clean());
}

TEST(DecodingCxx, LineEndsDecodeAPartAsItStands)
{
    const std::string text = "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                             "Content-Transfer-Encoding: quoted-printable\n\n"
                             "caf=C3=A9 =\r\nau lait\r\nfin\n--b--\n";
    auto opened = mox::parser::from_memory(text);
    ASSERT_TRUE(opened);
    std::string out;
    auto write = [&out](std::string_view bytes) {
        out += bytes;
        return true;
    };
    std::vector<mox::eol> ends;
    for (const mox::part &part : opened->parts()) {
        for (mox::header h : part.headers()) // the part's encoding is known after them
            (void)h;
        auto d = mox::transfer_decoder::create(part.encoding(), write);
        ASSERT_TRUE(d);
        for (std::string_view line : part.lines()) {
            ends.push_back(opened->line_end());
            d->feed_line(line, opened->line_end());
        }
        d->finish();
    }
    EXPECT_EQ(out, "café au lait\r\nfin\n");
    EXPECT_EQ(ends, (std::vector<mox::eol>{mox::eol::crlf, mox::eol::crlf, mox::eol::lf}));
}

// Each part's decoded content as decoded() hands it out, chunks joined.
struct Decoded {
    std::string bytes;
    bool complete = false;
    int flags = 0;
    size_t chunks = 0;
};

Decoded drain(mox::decoded_content content)
{
    Decoded d;
    for (std::string_view chunk : content) {
        EXPECT_FALSE(chunk.empty());
        d.bytes += chunk;
        ++d.chunks;
    }
    d.complete = content.complete();
    d.flags = content.flags().bits;
    return d;
}

TEST(DecodingCxx, PartsDecodedWithTheirNamesAndCharsets)
{
    const std::string text =
        "Content-Type: multipart/mixed; boundary=b\n\n"
        "preamble\n--b\n"
        "Content-Type: text/plain; charset=\"ISO-8859-1\"\n"
        "Content-Transfer-Encoding: quoted-printable\n\n"
        "caf=E9 =\r\nau lait\r\n\r\n--b\n"
        "Content-Type: application/octet-stream; name=\"=?utf-8?B?0L/RgNC40LLQtdGC?=.bin\"\n"
        "Content-Disposition: attachment; filename*0*=utf-8''%E2%82; filename*1*=%AC.txt\n"
        "Content-Transfer-Encoding: base64\n\n"
        "AAEC\n/f7/\n--b\n"
        "Content-Type: text/plain; name=\"=?utf-8?B?0L/RgNC40LLQtdGC?=.txt\"\n\n"
        "plain \xe2\x82\xac\n--b--\n";
    auto opened = mox::parser::from_memory(text);
    ASSERT_TRUE(opened);
    std::vector<std::string> names, charsets;
    std::vector<Decoded> bytes;
    for (const mox::part &part : opened->parts()) {
        // decoded() reads the headers first, so the fields are known after.
        bytes.push_back(drain(part.decoded()));
        names.push_back(std::string(part.file_name().value_or("-")));
        charsets.push_back(std::string(part.charset().value_or("-")));
    }
    ASSERT_EQ(bytes.size(), 3u);
    // The break before a boundary line is the boundary's; the others stay.
    EXPECT_EQ(bytes[0].bytes, "caf\xe9 au lait\r\n");
    EXPECT_EQ(bytes[1].bytes, std::string("\x00\x01\x02\xfd\xfe\xff", 6));
    EXPECT_EQ(bytes[2].bytes, "plain \xe2\x82\xac");
    for (const Decoded &d : bytes) {
        EXPECT_TRUE(d.complete);
        EXPECT_EQ(d.flags, 0);
    }
    // Disposition filename (RFC 2231, a character split over two sections)
    // wins over the Content-Type name; an RFC 2047 word in a plain name.
    EXPECT_EQ(names, (std::vector<std::string>{"-", "€.txt", "привет.txt"}));
    // The charset the text is read in: lower case; text without one is
    // US-ASCII (RFC 2045 section 5.2); other content has none.
    EXPECT_EQ(charsets, (std::vector<std::string>{"iso-8859-1", "-", "us-ascii"}));

    // The same parts as UTF-8 text: Latin-1 converted; text without a
    // charset is US-ASCII, and its 8-bit bytes are read as UTF-8 and flagged.
    opened = mox::parser::from_memory(text);
    ASSERT_TRUE(opened);
    std::vector<Decoded> texts;
    for (const mox::part &part : opened->parts())
        texts.push_back(drain(part.decoded(mox::content_form::text, mox::line_breaks::lf)));
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].bytes, "café au lait\n");
    EXPECT_EQ(texts[0].flags, 0);
    EXPECT_EQ(texts[2].bytes, "plain €");
    EXPECT_EQ(texts[2].flags, MOX_DECODE_INVALID);
}

TEST(DecodingCxx, MessageBodyDecoded)
{
    struct Case {
        const char *name;
        const char *message;
        const char *file_name;
        mox::encoding encoding;
        std::string want;
    };
    const Case cases[] = {
        {"the last break of a body that runs to the end stays",
         "Content-Transfer-Encoding: quoted-printable\n\nsoft=\nbreak=3D\n",
         "-",
         mox::encoding::quoted_printable,
         "softbreak=\n"},
        {"no last break, a named body",
         "Content-Disposition: inline; filename=a.bin\nContent-Transfer-Encoding: Base64\n\n"
         "aGVs\r\nbG8=",
         "a.bin",
         mox::encoding::base64,
         "hello"},
        // The parser's code stays "other"; the model decodes it.
        {"uuencode, as mail readers decode it",
         "Content-Transfer-Encoding: x-uuencode\n\nbegin 644 a.txt\n#86)C\n`\nend\n",
         "-",
         mox::encoding::other,
         "abc"},
        {"unknown encodings pass through",
         "Content-Transfer-Encoding: x-gzip64\n\nbegin\n",
         "-",
         mox::encoding::other,
         "begin\n"},
        {"no body", "Subject: s\n", "-", mox::encoding::unset, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = mox::parser::from_memory(c.message);
        ASSERT_TRUE(opened);
        Decoded d = drain(opened->decoded());
        EXPECT_EQ(d.bytes, c.want);
        EXPECT_TRUE(d.complete);
        EXPECT_EQ(opened->file_name().value_or("-"), std::string_view(c.file_name));
        EXPECT_EQ(opened->encoding(), c.encoding);
    }
}

TEST(DecodingCxx, TextWithAPairTheConverterCannotRead)
{
    // glibc's CP949 steps past A2 E8 before it fails: the pair becomes one
    // U+FFFD, at the end of the body and before more text.
    const struct {
        std::string body;
        std::string want;
    } cases[] = {
        {"ok \xa2\xe8", "ok \ufffd"},
        {"ok \xa2\xe8 \xb0\xa1\n", "ok \ufffd 가\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body));
        const std::string message = "Content-Type: text/plain; charset=euc-kr\n\n" + c.body;
        auto opened = mox::parser::from_memory(message);
        ASSERT_TRUE(opened);
        Decoded d = drain(opened->decoded(mox::content_form::text, mox::line_breaks::lf));
        EXPECT_EQ(d.bytes, c.want);
        EXPECT_TRUE(d.complete);
        EXPECT_EQ(d.flags, MOX_DECODE_INVALID);
    }
}

TEST(DecodingCxx, DecodedContentStreamsInChunksAndStopsWhenTheWalkMovesOn)
{
    // 600 KiB of base64: handed out in bounded chunks, the same bytes.
    std::string payload;
    for (int i = 0; i < 600 * 1024; ++i)
        payload += static_cast<char>(i * 7 % 251);
    auto encoded = mox::base64_encode(payload);
    ASSERT_TRUE(encoded);
    std::string text = "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                       "Content-Transfer-Encoding: base64\n\n" +
                       std::string(encoded->view()) + "\n--b\n\nsecond\n--b--\n";
    auto opened = mox::parser::from_memory(text);
    ASSERT_TRUE(opened);
    auto parts = opened->parts();
    auto it = parts.begin();
    ASSERT_NE(it, parts.end());
    mox::part first = *it;
    {
        auto content = first.decoded();
        std::string got;
        size_t chunks = 0;
        for (std::string_view chunk : content) {
            EXPECT_LE(chunk.size(), 32768u);
            got += chunk;
            ++chunks;
        }
        EXPECT_EQ(got, payload);
        EXPECT_GT(chunks, 10u);
        EXPECT_TRUE(content.complete());
    }

    // A range whose part the walk has left hands out nothing and says so.
    opened = mox::parser::from_memory(text);
    ASSERT_TRUE(opened);
    parts = opened->parts();
    it = parts.begin();
    first = *it;
    auto content = first.decoded();
    auto chunk = content.begin();
    ASSERT_FALSE(chunk == content.end());
    ++it; // the walk moves to the second part
    ASSERT_NE(it, parts.end());
    ++chunk;
    EXPECT_TRUE(chunk == content.end());
    EXPECT_FALSE(content.complete());
    EXPECT_EQ(drain(first.decoded()).bytes, "");
    EXPECT_EQ(drain(it->decoded()).bytes, "second");
}

TEST(DecodingCxx, DecodedContentUnderAllocationFailure)
{
    const std::string text = "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                             "Content-Type: text/plain; charset=koi8-r\n"
                             "Content-Transfer-Encoding: base64\n\n8NLJ18XU\n--b--\n";
    bool completed = false;
    for (int fail_at = 1; fail_at < 40; ++fail_at) {
        auto opened = mox::parser::from_memory(text);
        ASSERT_TRUE(opened);
        auto parts = opened->parts();
        auto it = parts.begin();
        ASSERT_NE(it, parts.end());
        Decoded d;
        {
            moxtest::AllocFailure failure(fail_at, true);
            d = drain(it->decoded(mox::content_form::text));
        }
        // Either the whole text, or less and not complete: never wrong bytes.
        completed = completed || d.complete;
        if (d.complete)
            EXPECT_EQ(d.bytes, "Привет") << "allocation " << fail_at;
        else
            EXPECT_EQ(std::string_view("Привет").substr(0, d.bytes.size()), d.bytes)
                << "allocation " << fail_at;
    }
    EXPECT_TRUE(completed) << "every allocation was failed";
}

} // namespace

// A body line of several pieces' length (MOX_PIECE_SIZE) is decoded in
// pieces: the content is that of the whole line, and no chunk holds the
// line, whether the message is read from memory or through a descriptor
// (where the line spans many reads).  Base64 symbols, a quoted-printable
// "=XX" and UTF-8 sequences fall across the seams.
TEST(DecodingCxx, LongLinesDecodeInPieces)
{
    const size_t piece = MOX_PIECE_SIZE;
    std::string data;
    for (size_t i = 0; data.size() < 3 * piece; ++i)
        data += static_cast<char>(i * 7 % 251);
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64;
    for (size_t i = 0; i + 3 <= data.size(); i += 3) {
        const auto v = static_cast<unsigned>(static_cast<unsigned char>(data[i])) << 16 |
                       static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
        for (int shift : {18, 12, 6, 0})
            base64 += kDigits[(v >> shift) & 63];
    }
    data.resize(data.size() / 3 * 3);
    std::string qp, qp_decoded;
    while (qp.size() < 2 * piece + 11) {
        qp += "abcdefg=C3=A9";
        qp_decoded += "abcdefg\xc3\xa9";
    }
    const std::string message = "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                                "Content-Transfer-Encoding: base64\n\n" +
                                base64 +
                                "\n--b\nContent-Type: text/plain; charset=utf-8\n"
                                "Content-Transfer-Encoding: quoted-printable\n\n" +
                                qp + "=\n" + qp + "\n--b--\n";
    int fd = memfd_create("message", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    for (bool memory : {true, false}) {
        SCOPED_TRACE(memory ? "memory" : "descriptor");
        lseek(fd, 0, SEEK_SET);
        auto opened = memory ? mox::parser::from_memory(message) : mox::parser::from_fd(fd);
        ASSERT_TRUE(opened);
        std::vector<std::string> bodies;
        size_t largest = 0;
        for (const mox::part &part : opened->parts()) {
            std::string body;
            for (std::string_view chunk : part.decoded()) {
                body += chunk;
                largest = std::max(largest, chunk.size());
            }
            bodies.push_back(body);
        }
        EXPECT_EQ(bodies, (std::vector<std::string>{data, qp_decoded + qp_decoded}));
        // A chunk ends after the piece that filled it: far less than a line.
        EXPECT_LT(largest, 2 * piece);
    }
    close(fd);
}
