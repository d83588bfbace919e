// Decoding speed: the streaming transfer decoder (base64, quoted-printable)
// fed line by line as a parser hands lines out and in 64 KiB blocks, UTF-8
// text through the charset converter, and header words of typical Subject
// lines.
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mox.h"

namespace {

// The generators below keep adding until the text is at least this long (8 MiB).
constexpr size_t kBytes = 8 << 20;
// 64 KiB per feed in the block benchmarks, so block edges fall inside lines.
constexpr size_t kBlock = 64 << 10;

// Holds a line split from a text; text has no line break and eol records which one was removed, so
// it can be passed back when the line is fed.
struct Line {
    std::string text; // without its break
    mox_eol eol;
};

// Receives the output as a program writing it would: the bytes are read.
int consume(void *context, const char *bytes, size_t n)
{
    // Adds the length and the last byte so the output is really read and can't be optimised away.
    auto *sum = static_cast<uint64_t *>(context);
    *sum += n + static_cast<unsigned char>(bytes[n - 1]);
    return 1;
}

// The characters are drawn at random instead of encoding bytes: 76 per line, so each line decodes
// to 57 bytes; 78-byte lines stop at 107,547 lines, 8,388,666 bytes.
std::string base64_text()
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937_64 rng(20261212);
    std::string text;
    while (text.size() < kBytes) {
        // rng() & 63 picks one of the 64 alphabet characters.
        for (int i = 0; i < 76; ++i)
            text += alphabet[rng() & 63];
        text += "\r\n";
    }
    return text;
}

std::string qp_text()
{
    const char *shapes[] = {
        "The message body of a mail that was sent to the list yesterday and fo=\r\n",
        "rwarded again with caf=C3=A9 na=C3=AFve =E2=82=AC100 and a=3Db remarks\r\n",
        "<p class=3D\"para\" style=3D\"font-family: Arial\">Gr=C3=BC=C3=9Fe</p>\r\n",
        "plain text line without anything to decode in it at all, just words\r\n",
    };
    std::string text;
    // i % 4 cycles through the four shapes; the text ends on the first whole line that reaches 8
    // MiB.
    for (size_t i = 0; text.size() < kBytes; ++i)
        text += shapes[i % 4];
    return text;
}

// A text body in UTF-8: mostly ASCII, with accented letters, a euro sign
// and the odd line in Cyrillic, as European mail carries it.
std::string utf8_text()
{
    // The non-ASCII letters in these shapes are multi-byte in UTF-8, so the converter sees
    // sequences of 2 and 3 bytes.
    const char *shapes[] = {
        "Dear colleagues, the minutes of yesterday's meeting are attached below.\r\n",
        "Grüße aus Köln – the budget is now €4,500 for the café renovation.\r\n",
        "Please reply before Friday so that we can book the rooms in time.\r\n",
        "Привет, это пример текста на русском языке для проверки.\r\n",
    };
    std::string text;
    for (size_t i = 0; text.size() < kBytes; ++i)
        text += shapes[i % 4];
    return text;
}

std::vector<Line> split_lines(const std::string &text)
{
    std::vector<Line> lines;
    size_t at = 0;
    while (at < text.size()) {
        // Every shape used here ends in LF, so each search finds one.
        size_t lf = text.find('\n', at);
        // lf > at keeps an empty line from looking back at the previous line's byte; e.g. "ab\r\n"
        // at 0 has lf 3 and text[2] is '\r', so crlf is true.
        bool crlf = lf > at && text[lf - 1] == '\r';
        lines.push_back(
            {text.substr(at, lf - at - (crlf ? 1 : 0)), crlf ? MOX_EOL_CRLF : MOX_EOL_LF});
        at = lf + 1;
    }
    return lines;
}

void stream_lines(benchmark::State &state, int32_t encoding, const std::string &text)
{
    // Splitting happens before the timed loop, so only feeding is measured.
    const std::vector<Line> lines = split_lines(text);
    uint64_t sum = 0;
    mox_decoder *d = mox_decoder_new(encoding, MOX_LINES_ASIS, consume, &sum);
    for (auto _ : state) {
        for (const Line &line : lines)
            mox_decoder_feed_line(d, line.text.data(), line.text.size(), line.eol);
        // Finish closes each pass so the next starts from the first line again.
        mox_decoder_finish(d);
        benchmark::DoNotOptimize(sum);
    }
    // Flags are checked once, after all passes.
    if (mox_decoder_flags(d) != 0)
        state.SkipWithError("input reported damaged");
    // Counts the whole text, line breaks included, although Line texts don't hold them.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    mox_decoder_free(d);
}

void stream_blocks(benchmark::State &state, int32_t encoding, const std::string &text)
{
    uint64_t sum = 0;
    mox_decoder *d = mox_decoder_new(encoding, MOX_LINES_ASIS, consume, &sum);
    for (auto _ : state) {
        for (size_t at = 0; at < text.size(); at += kBlock)
            mox_decoder_feed(d, text.data() + at, std::min(kBlock, text.size() - at));
        mox_decoder_finish(d);
        benchmark::DoNotOptimize(sum);
    }
    if (mox_decoder_flags(d) != 0)
        state.SkipWithError("input reported damaged");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    mox_decoder_free(d);
}

void BM_StreamBase64Lines(benchmark::State &state)
{
    // The text is generated on each call of the benchmark function, outside the timed loop.
    stream_lines(state, MOX_ENC_BASE64, base64_text());
}
void BM_StreamBase64Blocks(benchmark::State &state)
{
    stream_blocks(state, MOX_ENC_BASE64, base64_text());
}
void BM_StreamQpLines(benchmark::State &state)
{
    stream_lines(state, MOX_ENC_QP, qp_text());
}
void BM_StreamQpBlocks(benchmark::State &state)
{
    stream_blocks(state, MOX_ENC_QP, qp_text());
}

void utf8_pass(benchmark::State &state, bool by_line)
{
    const std::string text = utf8_text();
    const std::vector<Line> lines = split_lines(text);
    uint64_t sum = 0;
    // The decoder converts from "utf-8"; its output goes to consume.
    mox_charset_decoder *d = mox_charset_decoder_new("utf-8", consume, &sum);
    for (auto _ : state) {
        if (by_line) {
            for (const Line &line : lines) {
                mox_charset_decoder_feed(d, line.text.data(), line.text.size());
                // The break is fed as a second call; every shape ends in CR LF, so the bytes fed
                // match the text.
                mox_charset_decoder_feed(d, "\r\n", 2);
            }
        } else {
            // The last block is the remainder; otherwise each feed is 64 KiB and may split a
            // multi-byte character across two feeds.
            for (size_t at = 0; at < text.size(); at += kBlock)
                mox_charset_decoder_feed(d, text.data() + at, std::min(kBlock, text.size() - at));
        }
        mox_charset_decoder_finish(d);
        benchmark::DoNotOptimize(sum);
    }
    // Checked once after all passes.
    if (mox_charset_decoder_flags(d) != 0)
        state.SkipWithError("input reported invalid");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    mox_charset_decoder_free(d);
}

void BM_Utf8PassThroughBlocks(benchmark::State &state)
{
    utf8_pass(state, false);
}
void BM_Utf8PassThroughLines(benchmark::State &state)
{
    utf8_pass(state, true);
}

// Subject lines as they come: plain ASCII, UTF-8 in B and Q words (one and
// two words, folded), Latin-1 Q, and plain UTF-8 (RFC 6532).
void BM_DecodeWordsSubjects(benchmark::State &state)
{
    // Built once per run, outside the timed loop.
    const std::vector<std::string> subjects = {
        "Re: Meeting notes for the quarterly planning session",
        "=?UTF-8?B?UmU6IEdyw7zDn2UgYXVzIEvDtmxu?=",
        "=?utf-8?Q?Caf=C3=A9_au_lait_=E2=80=93_tomorrow_at_nine?=",
        "=?UTF-8?B?0J/RgNC40LLQtdGCLCDRjdGC0L4g0L/RgNC40LzQtdGAINGC0LXQutGB0YLQsA==?= "
        "=?UTF-8?B?INC90LAg0YDRg9GB0YHQutC+0Lwg0Y/Qt9GL0LrQtQ==?=",
        "=?iso-8859-1?Q?R=E9union_d=27=E9quipe?= (updated)",
        "Fwd: invoice #4471 for March",
        "Grüße aus Köln",
        "=?utf-8?q?Your_order_has_shipped?=",
    };
    size_t i = 0;
    for (auto _ : state) {
        // One subject per iteration, cycling through all eight, so each iteration counts as one
        // item.
        const std::string &s = subjects[i++ % subjects.size()];
        size_t length;
        int flags;
        // length and flags are filled in but unused; only the returned text is kept and freed.
        char *out = mox_decode_words(s.data(), s.size(), &length, &flags);
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_StreamBase64Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamBase64Blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamQpLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamQpBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8PassThroughBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8PassThroughLines)->Unit(benchmark::kMillisecond);
// No unit is set, so times are reported in the default nanoseconds.
BENCHMARK(BM_DecodeWordsSubjects);
