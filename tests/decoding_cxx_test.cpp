// The C++ layer of the decoding calls: ownership, flags, absent parameters
// and the callable behind the streaming decoders.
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

} // namespace
