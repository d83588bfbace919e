// Streaming transfer decoder: expected bytes follow RFC 2045 §6.7 and §6.8
// (Python's binascii agrees except where noted: it neither drops trailing
// white space nor takes "= " + LF as a soft break, both of which §6.7 asks
// of a decoder).  Every case is fed whole, byte by byte, cut at every
// position and line by line through mox_decoder_feed_line.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "decoder_runs.h"
#include "mox.h"

namespace {

using namespace std::string_literals;

using Result = moxtest::DecodeResult;

Result run(int32_t encoding, int lines, const std::vector<std::string> &pieces)
{
    return moxtest::decode_pieces(encoding, lines, pieces);
}

Result run_lines(int32_t encoding, int lines, const std::string &input)
{
    return moxtest::decode_lines(encoding, lines, input);
}

struct Case {
    std::string input;
    std::string bytes;
    int flags;
    int lines = MOX_LINES_ASIS;
};

void check(int32_t encoding, const Case &c)
{
    SCOPED_TRACE(testing::PrintToString(c.input.substr(0, 80)));
    const Result want{c.bytes, c.flags};
    EXPECT_EQ(run(encoding, c.lines, {c.input}), want) << "whole";
    std::vector<std::string> bytes;
    for (char ch : c.input)
        bytes.emplace_back(1, ch);
    EXPECT_EQ(run(encoding, c.lines, bytes), want) << "byte by byte";
    for (size_t cut = 1; cut < c.input.size() && c.input.size() < 200; ++cut)
        EXPECT_EQ(run(encoding, c.lines, {c.input.substr(0, cut), c.input.substr(cut)}), want)
            << "cut at " << cut;
    EXPECT_EQ(run_lines(encoding, c.lines, c.input), want) << "line by line";
}

constexpr int D = MOX_DECODE_DAMAGED;
constexpr int U = MOX_DECODE_UNPADDED;

TEST(QpDecoder, Rules)
{
    const Case cases[] = {
        {"a=3Db\n", "a=b\n", 0},
        {"a=3db\r\n", "a=b\r\n", 0}, // lower-case hex
        {"caf=C3=A9 na=C3=AFve\r\n", "caf\xc3\xa9 na\xc3\xafve\r\n", 0},
        {"=0A=0D\n", "\n\r\n", 0},
        {"8bit \xe9\xff\n", "8bit \xe9\xff\n", 0},
        // soft line breaks, also with white space after the "=" (Python: kept)
        {"soft=\nbreak\n", "softbreak\n", 0},
        {"soft=\r\nbreak\r\n", "softbreak\r\n", 0},
        {"soft= \nbreak\n", "softbreak\n", 0},
        {"soft=  \t\r\nbreak\r\n", "softbreak\r\n", 0},
        {"a =\nb", "a b", 0}, // white space before a soft break is text
        {"=\n", "", 0},
        {"end=", "end", 0}, // a soft break with nothing after it
        {"end= \t", "end", 0},
        // an "=" without two hex digits stays as it is
        {"bad=G1\n", "bad=G1\n", D},
        {"bad=4\n", "bad=4\n", D},
        {"bad=4", "bad=4", D},
        {"==41\n", "=A\n", D}, // the second "=" begins a good escape (Python: "=41")
        {"= x\n", "= x\n", D},
        {"a=\r", "a=\r", D},
        // trailing white space of each line goes (Python: kept); encoded stays
        {"trail  \t\nx", "trail\nx", 0},
        {"trail  \r\nx  ", "trail\r\nx", 0},
        {"=20\n", " \n", 0},
        {"a=20 \n", "a \n", 0},
        {"a\t=09\t\r\n", "a\t\t\r\n", 0},
        // a CR without a LF is an ordinary byte
        {"x\r y\n", "x\r y\n", 0},
        {"a \r", "a \r", 0},
        {"a \r\r\n", "a \r\r\n", 0},
        // hard line breaks on request
        {"one\ntwo\r\nthree", "one\ntwo\nthree", 0, MOX_LINES_LF},
        {"one\ntwo\r\nthree", "one\r\ntwo\r\nthree", 0, MOX_LINES_CRLF},
        {"a =\r\nb \r\n", "a b\n", 0, MOX_LINES_LF},
        {"a \nb", "a\r\nb", 0, MOX_LINES_CRLF},
    };
    for (const Case &c : cases)
        check(MOX_ENC_QP, c);
}

TEST(QpDecoder, LongWhiteSpaceRunsAreKeptWhole)
{
    // Up to 1024 bytes of trailing white space are held back and dropped;
    // a longer run is written out as it comes, whatever follows.
    const std::string held(1024, ' '), kept(1025, '\t');
    const Case cases[] = {
        {"a" + held + "\nb", "a\nb", 0},
        {"a" + kept + "\nb", "a" + kept + "\nb", 0},
        {"a" + kept + "b", "a" + kept + "b", 0},
        {"a" + held + "b" + held, "a" + held + "b", 0},
    };
    for (const Case &c : cases)
        check(MOX_ENC_QP, c);
}

TEST(Base64Decoder, Rules)
{
    const Case cases[] = {
        {"", "", 0},
        {"QUJD", "ABC", 0},
        {"QUJD\r\nRUZH\r\n", "ABCEFG", 0},
        {"Q\nU\r\nJ D", "ABC", 0}, // breaks anywhere
        {"QUI=", "AB", 0},
        {"QQ==", "A", 0},
        {"QQ==\r\n\r\n", "A", 0},
        {"QQ=\n=", "A", 0},
        // missing padding tolerated
        {"QUI", "AB", U},
        {"QQ", "A", U},
        {"QUJDRA\r\n", "ABCD", U},
        // damage: skipped, stopped, or bits that make no byte
        {"QU*JD", "ABC", D},
        {"Q!U@I#=", "AB", D},
        {"QUI=QUJD", "AB", D}, // nothing after the padding
        {"QUJD=", "ABC", D},
        {"Q", "", D},
        {"QUJDR", "ABC", D},
        {"=QUJD", "", D},
    };
    for (const Case &c : cases)
        check(MOX_ENC_BASE64, c);
}

TEST(TransferDecoder, OtherEncodingsPassThrough)
{
    const std::string bytes = "line \r\n=41\n\0\xff tail "s;
    for (int32_t enc : {MOX_ENC_7BIT, MOX_ENC_8BIT, MOX_ENC_BINARY, MOX_ENC_UNSET, MOX_ENC_OTHER})
        for (int lines : {MOX_LINES_ASIS, MOX_LINES_LF})
            check(enc, {bytes, bytes, 0, lines});
}

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

TEST(Base64Decoder, RoundTripInRandomPieces)
{
    std::mt19937 rng(7);
    for (size_t n : {0u, 1u, 2u, 3u, 53u, 54u, 55u, 4095u, 40000u}) {
        SCOPED_TRACE(n);
        const std::string bytes = random_bytes(n, static_cast<unsigned>(n));
        mox_buffer *in = mox_buffer_new();
        mox_buffer *text = mox_buffer_new();
        ASSERT_EQ(mox_buffer_append(in, bytes.data(), bytes.size()), 1);
        ASSERT_EQ(mox_base64_encode(text, in), 1);
        const std::string encoded = text->data ? std::string(text->data, text->length) : "";
        mox_buffer_free(in);
        mox_buffer_free(text);
        std::vector<std::string> pieces;
        for (size_t at = 0; at < encoded.size();) {
            size_t len = std::min<size_t>(rng() % 100, encoded.size() - at);
            pieces.push_back(encoded.substr(at, len));
            at += len;
        }
        EXPECT_EQ(run(MOX_ENC_BASE64, MOX_LINES_ASIS, pieces), (Result{bytes, 0}));
        EXPECT_EQ(run_lines(MOX_ENC_BASE64, MOX_LINES_ASIS, encoded), (Result{bytes, 0}));
    }
}

TEST(QpDecoder, AgreesWithTheLineDecoderOnCleanText)
{
    // Well-formed text (no bad escape, no trailing white space): the
    // specified line decoder and the stream give the same bytes, also
    // across the stream's output area of 16 KiB.
    std::string text;
    const char *shapes[] = {"Gr=C3=BC=C3=9Fe aus K=C3=B6ln, =E2=82=AC 5 =3D f=FCnf=\r\n",
                            "plain text line without anything to decode in it\r\n",
                            "a=09tab and soft=\nbreak\n"};
    for (int i = 0; text.size() < 70000; ++i)
        text += shapes[i % 3];
    mox_buffer *out = mox_buffer_new();
    size_t at = 0;
    while (at < text.size()) {
        size_t lf = text.find('\n', at);
        std::string line = text.substr(at, lf + 1 - at);
        ASSERT_EQ(mox_qp_decode(out, line.c_str()), 1);
        at = lf + 1;
    }
    const std::string want(out->data, out->length);
    mox_buffer_free(out);
    EXPECT_EQ(run(MOX_ENC_QP, MOX_LINES_ASIS, {text}), (Result{want, 0}));
    EXPECT_EQ(run_lines(MOX_ENC_QP, MOX_LINES_ASIS, text), (Result{want, 0}));
}

struct Stopper {
    std::string out;
    int calls_left;
};

int stop_after(void *context, const char *bytes, size_t n)
{
    auto *s = static_cast<Stopper *>(context);
    if (s->calls_left-- == 0)
        return 0;
    s->out.append(bytes, n);
    return 1;
}

TEST(TransferDecoder, CallbackStopsTheDecoder)
{
    for (int32_t enc : {MOX_ENC_BASE64, MOX_ENC_QP, MOX_ENC_8BIT}) {
        SCOPED_TRACE(enc);
        Stopper s{"", 1};
        mox_decoder *d = mox_decoder_new(enc, MOX_LINES_ASIS, stop_after, &s);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(mox_decoder_feed(d, "QUJD\n", 5), 1);
        EXPECT_EQ(mox_decoder_feed(d, "QUJD\n", 5), 0);
        const std::string first = s.out;
        EXPECT_EQ(mox_decoder_feed(d, "QUJD\n", 5), 0);
        EXPECT_EQ(mox_decoder_finish(d), 0);
        EXPECT_EQ(s.out, first) << "nothing is written once stopped";
        mox_decoder_free(d);
    }
}

TEST(TransferDecoder, WritesIntoACallersBuffer)
{
    mox_buffer *out = mox_buffer_new();
    mox_decoder *d = mox_decoder_new(MOX_ENC_BASE64, MOX_LINES_ASIS, mox_write_to_buffer, out);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(mox_decoder_feed_line(d, "SGVsbG8s", 8, MOX_EOL_CRLF), 1);
    EXPECT_EQ(mox_decoder_feed_line(d, "IHdvcmxk", 8, MOX_EOL_NONE), 1);
    EXPECT_EQ(mox_decoder_finish(d), 1);
    EXPECT_EQ(std::string(out->data, out->length), "Hello, world");
    // Finishing made it ready for the next input; flags are kept until cleared.
    EXPECT_EQ(mox_decoder_feed(d, "*QQ", 3), 1);
    EXPECT_EQ(mox_decoder_finish(d), 1);
    EXPECT_EQ(std::string(out->data, out->length), "Hello, worldA");
    EXPECT_EQ(mox_decoder_flags(d), D | U);
    mox_decoder_clear_flags(d);
    EXPECT_EQ(mox_decoder_flags(d), 0);
    mox_decoder_free(d);
    mox_buffer_free(out);
}

TEST(TransferDecoder, NoWriterOrNoMemoryGivesNull)
{
    EXPECT_EQ(mox_decoder_new(MOX_ENC_QP, MOX_LINES_ASIS, nullptr, nullptr), nullptr);
    std::string out;
    long runs = moxtest::alloc_sweep([&](long k) {
        mox_decoder *d =
            mox_decoder_new(MOX_ENC_QP, MOX_LINES_ASIS, moxtest::append_to_string, &out);
        if (k == 1) {
            EXPECT_EQ(d, nullptr);
        }
        mox_decoder_free(d);
    });
    EXPECT_EQ(runs, 2) << "one allocation, then none while decoding";
    mox_decoder_free(nullptr);
}

TEST(TransferDecoder, DecodingAllocatesNothing)
{
    std::string out;
    mox_decoder *d = mox_decoder_new(MOX_ENC_QP, MOX_LINES_ASIS, moxtest::append_to_string, &out);
    ASSERT_NE(d, nullptr);
    {
        moxtest::AllocFailure failure(1, true);
        const std::string text(100000, 'x');
        EXPECT_EQ(mox_decoder_feed(d, text.data(), text.size()), 1);
        EXPECT_EQ(mox_decoder_finish(d), 1);
        EXPECT_FALSE(failure.injected());
    }
    EXPECT_EQ(out.size(), 100000u);
    mox_decoder_free(d);
}

} // namespace
