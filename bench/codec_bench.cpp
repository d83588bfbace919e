// Codec speed: base64 decoding (line by line, as b64decode feeds it, and
// as one text) and encoding, quoted-printable decoding line by line, and
// uuencode through the streaming transfer decoder in 64 KiB blocks.
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mox.h"

namespace {

// 8 MiB, the size of the base64 text, of the encoder's input and the minimum size of the
// quoted-printable text.
constexpr size_t kBytes = 8 << 20;

// A fixed seed means every call with the same n returns the same bytes, so runs can be compared.
std::string random_bytes(size_t n)
{
    std::mt19937_64 rng(20261212);
    std::string bytes(n, '\0');
    // Each character keeps only the low 8 bits of a 64-bit draw.
    for (char &c : bytes)
        c = static_cast<char>(rng());
    return bytes;
}

// Lines of 76 base64 characters, each ending in CR LF, as mail carries them.
const std::vector<std::string> &base64_lines()
{
    // The lambda runs once, on the first call, and both base64 benchmarks then share the same
    // lines; C++ makes this first-call initialisation thread-safe.
    static const std::vector<std::string> lines = [] {
        static const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // kBytes / 4 * 3 = 6,291,456 raw bytes, a multiple of 3, so the text is exactly 8,388,608
        // characters with no "=" padding: 110,376 full lines and a last line of 32 characters.
        const std::string bytes = random_bytes(kBytes / 4 * 3);
        std::vector<std::string> out;
        std::string line;
        // The condition i + 3 <= size would leave out a trailing 1 or 2 bytes, but the size here
        // is a multiple of 3, so nothing is dropped.
        for (size_t i = 0; i + 3 <= bytes.size(); i += 3) {
            // Packs three bytes into one 24-bit value, first byte highest.
            const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                               static_cast<unsigned char>(bytes[i + 1]) << 8 |
                               static_cast<unsigned char>(bytes[i + 2]);
            // Shifts 18, 12, 6 and 0 give the four 6-bit indexes, most significant first.
            for (int shift = 18; shift >= 0; shift -= 6)
                line += alphabet[(v >> shift) & 63];
            // 76 is 19 groups of 4, so a line never splits a group and decodes on its own to 57
            // bytes, as the line-by-line benchmark needs.
            if (line.size() == 76) {
                out.push_back(line + "\r\n");
                line.clear();
            }
        }
        // Keeps the short last line of 32 characters.
        if (!line.empty())
            out.push_back(line + "\r\n");
        return out;
    }();
    return lines;
}

// Quoted-printable text: soft breaks, escapes of UTF-8 and of "=".
const std::vector<std::string> &qp_lines()
{
    static const std::vector<std::string> lines = [] {
        // The first shape ends in a soft break "=", so "forwarded" runs across two lines, and
        // escapes such as =C3=A9 and =3D make the decoder do real work.
        const std::vector<std::string> shapes = {
            "The message body of a mail that was sent to the list yesterday and fo=\r\n",
            "rwarded again with caf=C3=A9 na=C3=AFve =E2=82=AC100 and a=3Db remarks\r\n",
            "<p class=3D\"para\" style=3D\"font-family: Arial\">Gr=C3=BC=C3=9Fe</p>\r\n",
            "plain text line without anything to decode in it at all, just words\r\n",
        };
        std::vector<std::string> out;
        size_t total = 0;
        // Stops once total reaches kBytes, so the text goes past 8 MiB by less than one line.
        for (size_t i = 0; total < kBytes; ++i) {
            out.push_back(shapes[i % shapes.size()]);
            total += out.back().size();
        }
        return out;
    }();
    return lines;
}

// 32 MiB of bytes as a uuencoded file: "M" lines of 45 bytes ending in
// CR LF, the short last line, "`" and "end".
const std::string &uuencoded_text()
{
    static const std::string text = [] {
        // 32 << 20 = 33,554,432 bytes: 745,654 full lines of 45 bytes, then a last line of 2
        // bytes.
        const std::string bytes = random_bytes(32 << 20);
        // A value of 0 becomes "`" rather than a space; 1 to 63 become characters 33 to 95, so a
        // full line's length character, 32 + 45 = 77, is "M".
        auto symbol = [](unsigned v) { return v == 0 ? '`' : static_cast<char>(32 + v); };
        std::string out = "begin 644 data.bin\r\n";
        for (size_t at = 0; at < bytes.size(); at += 45) {
            // The last pass gets min(45, 2) = 2.
            const size_t n = std::min<size_t>(45, bytes.size() - at);
            out += symbol(static_cast<unsigned>(n));
            // A line is encoded in groups of 3 bytes, 4 characters per group; when n is not a
            // multiple of 3 the last group is filled with zero bytes, so the 2-byte last line
            // still emits 4 characters.
            for (size_t i = 0; i < n; i += 3) {
                unsigned v = 0;
                for (size_t k = 0; k < 3; ++k)
                    v = v << 8 | (i + k < n ? static_cast<unsigned char>(bytes[at + i + k]) : 0u);
                for (int shift = 18; shift >= 0; shift -= 6)
                    out += symbol(v >> shift & 63);
            }
            out += "\r\n";
        }
        // "`" is the line of length zero that closes the data before "end".
        return out + "`\r\nend\r\n";
    }();
    return text;
}

// Receives the output as a program writing it would: the bytes are read.
int consume(void *context, const char *bytes, size_t n)
{
    // Adds the length and the last byte so the output is really read and the work can't be
    // optimised away; it returns 1 on every call.
    auto *sum = static_cast<uint64_t *>(context);
    *sum += n + static_cast<unsigned char>(bytes[n - 1]);
    return 1;
}

// Counts the encoded input, CR LF included, as the bytes processed.
template <class Lines> int64_t total_bytes(const Lines &lines)
{
    int64_t n = 0;
    for (const auto &line : lines)
        n += static_cast<int64_t>(line.size());
    return n;
}

void BM_Base64DecodeLines(benchmark::State &state)
{
    // The table is built before the timed loop, so its setup isn't measured.
    mox_base64_table table;
    mox_base64_init(&table);
    const auto &lines = base64_lines();
    mox_buffer *out = mox_buffer_new();
    for (auto _ : state) {
        // One buffer is reused; clearing it each pass keeps it to the output of one pass.
        mox_buffer_clear(out);
        // Each line goes in separately, CR LF included, as a NUL-terminated string.
        for (const std::string &line : lines)
            if (!mox_base64_decode(&table, out, line.c_str()))
                state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out->data);
    }
    // Throughput is counted in encoded input bytes, not decoded output.
    state.SetBytesProcessed(state.iterations() * total_bytes(lines));
    mox_buffer_free(out);
}

void BM_Base64DecodeText(benchmark::State &state)
{
    mox_base64_table table;
    mox_base64_init(&table);
    // The lines are joined before timing, with their CR LF breaks left inside the text.
    std::string text;
    for (const std::string &line : base64_lines())
        text += line;
    mox_buffer *out = mox_buffer_new();
    for (auto _ : state) {
        mox_buffer_clear(out);
        if (!mox_base64_decode(&table, out, text.c_str()))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out->data);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    mox_buffer_free(out);
}

void BM_Base64Encode(benchmark::State &state)
{
    const std::string bytes = random_bytes(kBytes);
    mox_buffer *in = mox_buffer_new();
    mox_buffer *out = mox_buffer_new();
    // A failed append only marks the run with an error; the loop still runs.
    if (!mox_buffer_append(in, bytes.data(), bytes.size()))
        state.SkipWithError("no memory");
    for (auto _ : state) {
        mox_buffer_clear(out);
        if (!mox_base64_encode(out, in))
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out->data);
    }
    // Throughput is counted in raw input bytes, not in the larger encoded output.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    mox_buffer_free(in);
    mox_buffer_free(out);
}

void BM_QpDecodeLines(benchmark::State &state)
{
    const auto &lines = qp_lines();
    mox_buffer *out = mox_buffer_new();
    for (auto _ : state) {
        mox_buffer_clear(out);
        // A failed line marks the run with an error but doesn't stop the pass.
        for (const std::string &line : lines)
            if (!mox_qp_decode(out, line.c_str()))
                state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out->data);
    }
    state.SetBytesProcessed(state.iterations() * total_bytes(lines));
    mox_buffer_free(out);
}

// Bytes per second of uuencoded input.
void BM_UudecodeBlocks(benchmark::State &state)
{
    // The text is built on the first call, outside the timed loop.
    const std::string &text = uuencoded_text();
    // Block edges fall anywhere, often in the middle of a line, so the decoder has to carry
    // partial lines across feeds: the 46,976,237-byte text makes 716 full blocks and one short
    // one.
    constexpr size_t kBlock = 64 << 10;
    uint64_t sum = 0;
    mox_decoder *d = mox_decoder_new(MOX_ENC_UUENCODE, MOX_LINES_ASIS, consume, &sum);
    // Skips and returns before the loop when no decoder was made.
    if (d == nullptr) {
        state.SkipWithError("no memory");
        return;
    }
    // The same decoder and sum are used again after each finish.
    for (auto _ : state) {
        for (size_t at = 0; at < text.size(); at += kBlock)
            mox_decoder_feed(d, text.data() + at, std::min(kBlock, text.size() - at));
        mox_decoder_finish(d);
        // Checked after every pass, so any pass reporting damage marks the run.
        if (mox_decoder_flags(d) != 0)
            state.SkipWithError("damaged");
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    mox_decoder_free(d);
}

} // namespace

// Each benchmark reports its times in milliseconds.
BENCHMARK(BM_Base64DecodeLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64DecodeText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QpDecodeLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UudecodeBlocks)->Unit(benchmark::kMillisecond);
