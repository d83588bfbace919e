// Streaming transfer encoders (mox_encoder_*): RFC 4648 vectors, the
// quoted-printable rules of RFC 2045 section 6.7 case by case, and round
// trips of random inputs cut into random feeds through the library's own
// decoder.  Python agrees where its rules are ours: base64.encodebytes
// always, email.quoprimime.body_encode on text that ends in a line break
// and has no "." or "From " line (it escapes neither, and does not end an
// unbroken last line with a soft break; one more difference is shown
// below).  quopri (binascii.b2a_qp) is not a
// reference: it lets white space escaped at the 76th column make a line of
// 78 characters.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "decoder_runs.h"
#include "mox.h"
#include "programs.h"

namespace {

using namespace std::string_literals;

constexpr int TEXT = MOX_ENCODE_TEXT;
constexpr int CRLF = MOX_ENCODE_CRLF;

std::string encode(int32_t encoding, int flags, const std::vector<std::string> &pieces)
{
    std::string out;
    mox_encoder *e = mox_encoder_new(encoding, flags, moxtest::append_to_string, &out);
    EXPECT_NE(e, nullptr);
    if (e == nullptr)
        return {};
    for (const std::string &piece : pieces)
        EXPECT_EQ(mox_encoder_feed(e, piece.data(), piece.size()), 1);
    EXPECT_EQ(mox_encoder_finish(e), 1);
    mox_encoder_free(e);
    return out;
}

std::string encode(int32_t encoding, int flags, const std::string &input)
{
    return encode(encoding, flags, std::vector<std::string>{input});
}

// The input cut into feeds of random sizes (empty ones among them), mostly
// short so that held bytes meet every cut.
std::vector<std::string> random_cuts(const std::string &input, std::mt19937 &rng)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; at < input.size();) {
        size_t n = rng() % 8 == 0 ? rng() % 3000 : rng() % 9;
        n = std::min(n, input.size() - at);
        pieces.push_back(input.substr(at, n));
        at += n;
    }
    return pieces;
}

std::string decode(int32_t encoding, int lines, const std::string &text)
{
    const moxtest::DecodeResult r = moxtest::decode_pieces(encoding, lines, {text});
    EXPECT_EQ(r.flags, 0) << "the decoder found the encoding damaged";
    return r.bytes;
}

// Text decodes to its lines with LF breaks (a lone CR stays); anything
// else to the very bytes.
std::string decode_qp(const std::string &text, int flags)
{
    return decode(MOX_ENC_QP, flags & MOX_ENCODE_TEXT ? MOX_LINES_LF : MOX_LINES_ASIS, text);
}

// CR LF made LF; a lone CR stays.
std::string to_lf(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            out += s[i];
    return out;
}

// Every line ends in the break the flags ask for, holds at most 76
// characters and nothing a transport may change; every nonempty output
// ends in a line break.
void check_lines(const std::string &out, int flags)
{
    const std::string eol = flags & CRLF ? "\r\n" : "\n";
    size_t start = 0;
    while (start < out.size()) {
        size_t lf = out.find('\n', start);
        ASSERT_NE(lf, std::string::npos) << "the output does not end in a line break";
        size_t end = lf + 1 - eol.size();
        ASSERT_EQ(out.compare(end, eol.size(), eol), 0) << "a line break other than the flags'";
        std::string line = out.substr(start, end - start);
        EXPECT_LE(line.size(), 76u) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << "a CR inside a line: " << line;
        // What transports change: white space that ends a line, a "." alone,
        // "From " at the start (base64 has none of them anyway).
        const char last = line.empty() ? '\0' : line.back();
        EXPECT_TRUE(last != ' ' && last != '\t') << line;
        EXPECT_NE(line, ".");
        EXPECT_NE(line.rfind("From ", 0), 0u) << line;
        start = lf + 1;
    }
}

// Encoded whole, byte by byte and cut at every position.
void expect_any_cut(int32_t encoding, int flags, const std::string &input, const std::string &want)
{
    SCOPED_TRACE(testing::PrintToString(input.substr(0, 90)));
    EXPECT_EQ(encode(encoding, flags, input), want) << "whole";
    std::vector<std::string> bytes;
    for (char c : input)
        bytes.emplace_back(1, c);
    EXPECT_EQ(encode(encoding, flags, bytes), want) << "byte by byte";
    for (size_t cut = 1; cut < input.size(); ++cut)
        EXPECT_EQ(encode(encoding, flags, {input.substr(0, cut), input.substr(cut)}), want)
            << "cut at " << cut;
}

TEST(Base64Encoder, Rfc4648Vectors)
{
    struct Case {
        std::string input, output;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg==\n"},
        {"fo", "Zm8=\n"},
        {"foo", "Zm9v\n"},
        {"foob", "Zm9vYg==\n"},
        {"fooba", "Zm9vYmE=\n"},
        {"foobar", "Zm9vYmFy\n"},
    };
    for (const Case &c : cases) {
        expect_any_cut(MOX_ENC_BASE64, 0, c.input, c.output);
        std::string crlf = c.output;
        if (!crlf.empty())
            crlf.insert(crlf.size() - 1, "\r");
        expect_any_cut(MOX_ENC_BASE64, CRLF, c.input, crlf);
        // MOX_ENCODE_TEXT means nothing to base64.
        EXPECT_EQ(encode(MOX_ENC_BASE64, TEXT, c.input), c.output);
    }
}

// 57 bytes fill a line of 76 characters; the line break after the last
// line is there whether it is full or not.
TEST(Base64Encoder, LineLengths)
{
    std::mt19937 rng(4648);
    for (size_t n : {56u, 57u, 58u, 113u, 114u, 115u, 1000u, 40000u, 100000u}) {
        std::string input(n, '\0');
        for (char &c : input)
            c = static_cast<char>(rng());
        for (int flags : {0, CRLF}) {
            SCOPED_TRACE(testing::Message() << n << " bytes, flags " << flags);
            const std::string out = encode(MOX_ENC_BASE64, flags, input);
            check_lines(out, flags);
            const size_t line = flags & CRLF ? 78 : 77;
            const size_t chars = (n + 2) / 3 * 4;
            EXPECT_EQ(out.size(), chars + (chars + 75) / 76 * (line - 76));
            for (size_t at = 0; at + line < out.size(); at += line)
                EXPECT_EQ(out.find('\n', at), at + line - 1) << "a short line before the last";
            EXPECT_EQ(encode(MOX_ENC_BASE64, flags, random_cuts(input, rng)), out);
            EXPECT_EQ(decode(MOX_ENC_BASE64, MOX_LINES_ASIS, out), input);
        }
    }
}

// Each case is text (MOX_ENCODE_TEXT, LF output) unless it says otherwise.
struct QpCase {
    std::string input, output;
    int flags = TEXT;
};

const std::string x73(73, 'x'), x74(74, 'x'), x75(75, 'x'), x76(76, 'x');

TEST(QpEncoder, Rules)
{
    const QpCase cases[] = {
        {"", ""},
        {"plain text\n", "plain text\n"},
        // The last line, not ended by the input, ends in a soft break.
        {"no break", "no break=\n"},
        {"a=b\n", "a=3Db\n"},
        {"caf\xc3\xa9 \x7f\x01~\n", "caf=C3=A9 =7F=01~\n"},
        // White space before a line break or at the end of the input.
        {"trailing \n", "trailing=20\n"},
        {"tab\t\n", "tab=09\n"},
        {"two  \n", "two =20\n"},
        {"crlf \r\nnext\r\n", "crlf=20\nnext\n"},
        {"end ", "end=20=\n"},
        {" \n\t", "=20\n=09=\n"},
        {"inner space\tand tab\n", "inner space\tand tab\n"},
        // A "." alone on a line; not one with more on its line.
        {".\n", "=2E\n"},
        {"a\n.\nb\n", "a\n=2E\nb\n"},
        {".\r\n", "=2E\n"},
        {"..\n.x\n", "..\n.x\n"},
        {"a.\n", "a.\n"},
        {".", ".=\n"},
        // "From " at the start of a line, and things like it.
        {"From me\n", "=46rom me\n"},
        {"a\nFrom x\n", "a\n=46rom x\n"},
        {"From ", "=46rom=20=\n"},
        {"From\n", "From\n"},
        {"Frome\n", "Frome\n"},
        {"Fro", "Fro=\n"},
        {" From x\n", " From x\n"},
        {"a From x\n", "a From x\n"},
        // Line breaks of text: LF or CR LF; a lone CR is a byte.
        {"x\r\ny\r\n", "x\ny\n"},
        {"x\r\ny\r\n", "x\r\ny\r\n", TEXT | CRLF},
        {"x\ny\n", "x\r\ny\r\n", TEXT | CRLF},
        {"a\rb\n", "a=0Db\n"},
        {"a\r", "a=0D=\n"},
        {"a\r\r\n", "a=0D\n"},
        {"\n\n", "\n\n"},
        // Without MOX_ENCODE_TEXT every CR and LF is escaped.
        {"a\r\nb", "a=0D=0Ab=\n", 0},
        {"a \nb\n", "a =0Ab=0A=\n", 0},
        {"end ", "end=20=\n", 0},
        {".\n", ".=0A=\n", 0},
        {"From x", "=46rom x=\n", 0},
        {"a=\r", "a=3D=0D=\r\n", CRLF},
        // A line that a hard break ends may use the 76th column, with a
        // byte or an escape; any other is cut by a soft break after 75, and
        // an escape goes whole to the next line.
        {x76 + "\n", x76 + "\n"},
        {x76 + "\nFrom\n", x76 + "\nFrom\n"},
        {x76 + "y\n", x75 + "=\nxy\n"},
        {x76, x75 + "=\nx=\n"},
        {x73 + "=\n", x73 + "=3D\n"},
        {x73 + "=y\n", x73 + "=\n=3Dy\n"},
        {x74 + "=\n", x74 + "=\n=3D\n"},
        {x74.substr(2) + "=y\n", x74.substr(2) + "=3Dy\n"},
        {x75 + " \n", x75 + "=\n=20\n"},
        {x73 + " \n", x73 + "=20\n"},
        {x74 + " yz\n", x74 + " =\nyz\n"},
        {x75 + "From you\n", x75 + "=\n=46rom you\n"},
        {x75 + ".\n", x75 + ".\n"},
        {x76, x75 + "=\r\nx=\r\n", TEXT | CRLF},
        {x73 + "=", x73 + "=\n=3D=\n", 0},
    };
    for (const QpCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags);
        expect_any_cut(MOX_ENC_QP, c.flags, c.input, c.output);
        check_lines(c.output, c.flags);
        EXPECT_EQ(decode_qp(c.output, c.flags), c.flags & TEXT ? to_lf(c.input) : c.input);
    }
}

// White space before a line break, a "." or "From " after one, at every
// column: the fast loop over whole blocks and the careful byte-by-byte path
// must agree, and no line may end in white space.
TEST(QpEncoder, EdgesAtEveryColumn)
{
    for (size_t k = 0; k < 160; ++k) {
        for (const char *edge : {" \n", "\t\r\n", " \r", "=\n", "\n.\n", "\nFrom x", " \n.\r\n"}) {
            const std::string input = std::string(k, 'a') + edge + std::string(40, 'b') + "\n";
            for (int flags : {TEXT, 0}) {
                SCOPED_TRACE(testing::Message() << k << " " << testing::PrintToString(edge));
                const std::string out = encode(MOX_ENC_QP, flags, input);
                std::vector<std::string> bytes;
                for (char c : input)
                    bytes.emplace_back(1, c);
                EXPECT_EQ(encode(MOX_ENC_QP, flags, bytes), out);
                check_lines(out, flags);
                EXPECT_EQ(decode_qp(out, flags), flags & TEXT ? to_lf(input) : input);
            }
        }
    }
}

// A line of 1000 bytes without a break: thirteen lines of 75 and soft
// breaks, then the rest.
TEST(QpEncoder, LongLine)
{
    std::string want;
    for (int i = 0; i < 13; ++i)
        want += std::string(75, 'a') + "=\n";
    want += std::string(25, 'a') + "\n";
    expect_any_cut(MOX_ENC_QP, TEXT, std::string(1000, 'a') + "\n", want);
    want.insert(want.size() - 1, "=");
    EXPECT_EQ(encode(MOX_ENC_QP, 0, std::string(1000, 'a')), want);
}

// Inputs of every kind, cut at random: the same output as in one feed,
// lines of at most 76, and the decoder gives the input back.
TEST(Encoders, RoundTripsUnderRandomFeeds)
{
    std::mt19937 rng(2045);
    const std::string pieces[] = {
        "From ", ".", "\n", "\r\n", "\r", " ", "\t", "=", "\xc3\xa9", "word", "x", "F", ". \n"};
    for (int round = 0; round < 300; ++round) {
        std::string input;
        const size_t n = rng() % 4 == 0 ? rng() % 5000 : rng() % 300;
        const bool binary = round % 3 == 0;
        while (input.size() < n) {
            if (binary)
                input += static_cast<char>(rng());
            else
                input += pieces[rng() % std::size(pieces)];
        }
        SCOPED_TRACE(testing::Message()
                     << "round " << round << ": " << testing::PrintToString(input.substr(0, 60)));
        for (int flags : {0, CRLF, TEXT, TEXT | CRLF}) {
            const std::string qp = encode(MOX_ENC_QP, flags, input);
            EXPECT_EQ(encode(MOX_ENC_QP, flags, random_cuts(input, rng)), qp) << flags;
            check_lines(qp, flags);
            EXPECT_EQ(decode_qp(qp, flags), flags & TEXT ? to_lf(input) : input) << flags;
            if (flags & TEXT)
                continue;
            const std::string b64 = encode(MOX_ENC_BASE64, flags, input);
            EXPECT_EQ(encode(MOX_ENC_BASE64, flags, random_cuts(input, rng)), b64);
            check_lines(b64, flags);
            EXPECT_EQ(decode(MOX_ENC_BASE64, MOX_LINES_ASIS, b64), input);
        }
    }
}

// After mox_encoder_finish the encoder starts afresh: nothing held, at the
// start of a line.
TEST(Encoders, FinishStartsAfresh)
{
    for (int32_t encoding : {MOX_ENC_BASE64, MOX_ENC_QP}) {
        std::string out;
        mox_encoder *e = mox_encoder_new(encoding, TEXT, moxtest::append_to_string, &out);
        ASSERT_NE(e, nullptr);
        for (const std::string &input : {"ab"s, "From x\n.\n"s, ""s, "z "s}) {
            EXPECT_EQ(mox_encoder_feed(e, input.data(), input.size()), 1);
            EXPECT_EQ(mox_encoder_finish(e), 1);
        }
        mox_encoder_free(e);
        EXPECT_EQ(out,
                  encode(encoding, TEXT, "ab") + encode(encoding, TEXT, "From x\n.\n") +
                      encode(encoding, TEXT, "z "));
    }
}

struct Stopping {
    int calls = 0;
    int stop_at = 1; // the call that returns 0
    std::string out;
};

int stop_writing(void *context, const char *bytes, size_t n)
{
    auto *s = static_cast<Stopping *>(context);
    s->out.append(bytes, n);
    return ++s->calls == s->stop_at ? 0 : 1;
}

// A callback that returns 0 stops the encoder for good: every later call
// returns 0 and writes nothing.
TEST(Encoders, CallbackStops)
{
    const std::string big(200000, 'q');
    for (int32_t encoding : {MOX_ENC_BASE64, MOX_ENC_QP}) {
        for (int stop_at : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "encoding " << encoding << ", stop at " << stop_at);
            Stopping s;
            s.stop_at = stop_at;
            mox_encoder *e = mox_encoder_new(encoding, 0, stop_writing, &s);
            ASSERT_NE(e, nullptr);
            int fed = 1;
            for (int i = 0; i < 10 && fed == 1; ++i)
                fed = mox_encoder_feed(e, big.data(), big.size());
            EXPECT_EQ(fed, 0);
            EXPECT_EQ(s.calls, stop_at);
            EXPECT_EQ(mox_encoder_feed(e, "x", 1), 0);
            EXPECT_EQ(mox_encoder_feed(e, nullptr, 0), 0);
            EXPECT_EQ(mox_encoder_finish(e), 0);
            EXPECT_EQ(s.calls, stop_at);
            mox_encoder_free(e);
        }
        // Stopped by the last write, at finish.
        Stopping s;
        mox_encoder *e = mox_encoder_new(encoding, 0, stop_writing, &s);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(mox_encoder_feed(e, "abcd", 4), 1);
        EXPECT_EQ(mox_encoder_finish(e), 0);
        EXPECT_EQ(mox_encoder_feed(e, "abcd", 4), 0);
        EXPECT_EQ(mox_encoder_finish(e), 0);
        EXPECT_EQ(s.calls, 1);
        EXPECT_EQ(s.out, encode(encoding, 0, "abcd"));
        mox_encoder_free(e);
    }
}

TEST(Encoders, NewRefusesAndFails)
{
    std::string out;
    EXPECT_EQ(mox_encoder_new(MOX_ENC_BASE64, 0, nullptr, nullptr), nullptr);
    for (int32_t encoding :
         {MOX_ENC_7BIT, MOX_ENC_8BIT, MOX_ENC_BINARY, MOX_ENC_UUENCODE, MOX_ENC_UNSET, 0, -1})
        EXPECT_EQ(mox_encoder_new(encoding, 0, moxtest::append_to_string, &out), nullptr)
            << encoding;
    mox_encoder_free(nullptr);
    // One allocation, whose failure gives NULL.
    const long runs = moxtest::alloc_sweep([&](long) {
        mox_encoder *e = mox_encoder_new(MOX_ENC_QP, 0, moxtest::append_to_string, &out);
        if (e == nullptr)
            return;
        EXPECT_EQ(mox_encoder_feed(e, "x", 1), 1);
        mox_encoder_free(e);
    });
    EXPECT_EQ(runs, 2);
}

// Runs a Python expression over a file holding `input`; its bytes.
std::string python(const std::string &expression, const std::string &input)
{
    const std::string path = moxtest::write_temp_file(input);
    const moxtest::RunResult r =
        moxtest::run_shell("python3 -c 'import sys, base64; from email import quoprimime; "
                           "data = open(sys.argv[1], \"rb\").read(); sys.stdout.buffer.write(" +
                           expression + ")' '" + path + "'");
    EXPECT_EQ(r.status, 0) << expression;
    return r.out;
}

TEST(Encoders, AgreeWithPython)
{
    if (std::system("python3 -c 'from email import quoprimime' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with the email package is not available";
    std::mt19937 rng(76);
    std::string bytes;
    for (size_t n : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 171u, 5000u}) {
        std::string input(n, '\0');
        for (char &c : input)
            c = static_cast<char>(rng());
        bytes += input;
        EXPECT_EQ(encode(MOX_ENC_BASE64, 0, input), python("base64.encodebytes(data)", input)) << n;
    }
    // Text: long lines, escapes near the 76th column, white space at line
    // ends, Latin-1 bytes (body_encode takes each character for a byte),
    // compared line by line.
    std::vector<std::string> lines;
    const std::string words[] = {"w", "word", " ", "\t", "=", "\xe9", "\xff", "x=y"};
    for (int i = 0; i < 3000; ++i) {
        std::string line;
        for (size_t n = rng() % 100; line.size() < n;)
            line += words[rng() % std::size(words)];
        lines.push_back(line + "\n");
    }
    for (size_t width = 60; width < 90; ++width)
        for (const char *end : {"=", " ", "\t", "\xe9", "ab"})
            lines.push_back(std::string(width, 'y') + end + "\n");
    std::string text;
    for (const std::string &line : lines)
        text += line;
    const std::string py =
        python("b\"\".join(quoprimime.body_encode(line).encode() + b\"\\0\" for line in "
               "data.decode(\"latin-1\").splitlines(True))",
               text);
    size_t at = 0;
    for (const std::string &line : lines) {
        const size_t nul = py.find('\0', at);
        ASSERT_NE(nul, std::string::npos);
        std::string want = py.substr(at, nul - at);
        at = nul + 1;
        // Where white space that ends a line has room for itself but not
        // for its escape, body_encode writes it as it stands, then a soft
        // break and an empty line; here it goes escaped to the next line.
        const size_t n = want.size();
        if (n >= 4 && want.compare(n - 3, 3, "=\n\n") == 0 &&
            (want[n - 4] == ' ' || want[n - 4] == '\t')) {
            want = want.substr(0, n - 4) + (want[n - 4] == ' ' ? "=\n=20\n" : "=\n=09\n");
        }
        EXPECT_EQ(encode(MOX_ENC_QP, TEXT, line), want);
    }
}

} // namespace
