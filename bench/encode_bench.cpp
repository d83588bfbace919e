// Streaming transfer encoders through mox_encoder_feed in 64 KiB pieces, as
// the writer feeds a body read from a file: base64 of random bytes (an
// attachment) and quoted-printable of text that is mostly ASCII, with
// about 2% of its bytes outside it (UTF-8 letters), in lines of 40 to 100
// characters; quoted-printable of random bytes as the worst case.
// Throughput is counted in input bytes.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "mox.h"

namespace {

constexpr size_t kBytes = 64 << 20;
constexpr size_t kPiece = 64 << 10;

std::string random_bytes(size_t n)
{
    std::mt19937_64 rng(20261214);
    std::string bytes(n, '\0');
    for (char &c : bytes)
        c = static_cast<char>(rng());
    return bytes;
}

std::string mostly_ascii_text(size_t n)
{
    static const char *const words[] = {"the",
                                        "message",
                                        "body",
                                        "of",
                                        "a",
                                        "mail",
                                        "that",
                                        "was",
                                        "sent",
                                        "to",
                                        "list",
                                        "with",
                                        "remarks",
                                        "and",
                                        "a=b",
                                        "(see",
                                        "below)",
                                        "yesterday,",
                                        "forwarded"};
    std::mt19937 rng(2045);
    std::string text;
    text.reserve(n + 128);
    size_t line_end = 40 + rng() % 61;
    size_t line_start = 0;
    while (text.size() < n) {
        // One word in five carries a two-byte UTF-8 letter: about 2% of
        // the bytes are outside ASCII.
        text += words[rng() % std::size(words)];
        if (rng() % 5 == 0)
            text += "\xc3\xa9";
        if (text.size() - line_start >= line_end) {
            text += '\n';
            line_start = text.size();
            line_end = 40 + rng() % 61;
        } else {
            text += ' ';
        }
    }
    text.resize(n);
    return text;
}

// Receives the output as a program writing it would: the bytes are read.
int consume(void *context, const char *bytes, size_t n)
{
    auto *sum = static_cast<uint64_t *>(context);
    *sum += n + static_cast<unsigned char>(bytes[n - 1]);
    return 1;
}

void run(benchmark::State &state, int32_t encoding, int flags, const std::string &input)
{
    uint64_t sum = 0;
    mox_encoder *e = mox_encoder_new(encoding, flags, consume, &sum);
    if (e == nullptr) {
        state.SkipWithError("no memory");
        return;
    }
    for (auto _ : state) {
        for (size_t at = 0; at < input.size(); at += kPiece)
            mox_encoder_feed(e, input.data() + at, std::min(kPiece, input.size() - at));
        if (!mox_encoder_finish(e))
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
    mox_encoder_free(e);
}

void BM_EncodeBase64(benchmark::State &state)
{
    static const std::string bytes = random_bytes(kBytes);
    run(state, MOX_ENC_BASE64, MOX_ENCODE_CRLF, bytes);
}

void BM_EncodeQpText(benchmark::State &state)
{
    static const std::string text = mostly_ascii_text(kBytes);
    run(state, MOX_ENC_QP, MOX_ENCODE_TEXT | MOX_ENCODE_CRLF, text);
}

void BM_EncodeQpBinary(benchmark::State &state)
{
    static const std::string bytes = random_bytes(kBytes);
    run(state, MOX_ENC_QP, MOX_ENCODE_CRLF, bytes);
}

} // namespace

BENCHMARK(BM_EncodeBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeQpText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeQpBinary)->Unit(benchmark::kMillisecond);
