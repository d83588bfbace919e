// Record writing speed: JSON strings (plain ASCII, mixed UTF-8 text, text
// needing escapes, invalid bytes) and Date values parsed and formatted.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "json_writer.h"
#include "mox.h"

namespace {

constexpr size_t kBytes = 4 << 20;

std::string repeat_to_size(const std::string &unit)
{
    std::string out;
    while (out.size() < kBytes)
        out += unit;
    return out;
}

void write_string(benchmark::State &state, const std::string &text)
{
    mox_buffer *out = mox_buffer_new();
    for (auto _ : state) {
        mox_buffer_clear(out);
        mox_internal::JsonWriter json(out);
        json.string(text);
        benchmark::DoNotOptimize(out->data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    mox_buffer_free(out);
}

void BM_JsonAscii(benchmark::State &state)
{
    static const std::string text = repeat_to_size(
        "The quick brown fox jumps over the lazy dog; see http://example.com/a?b=c. ");
    write_string(state, text);
}
BENCHMARK(BM_JsonAscii);

// A text body with line breaks: CR LF escaped every 72 bytes or so.
void BM_JsonMailText(benchmark::State &state)
{
    static const std::string text =
        repeat_to_size("Dear all, the meeting moved to room 4; \"bring slides\" and notes.\r\n");
    write_string(state, text);
}
BENCHMARK(BM_JsonMailText);

void BM_JsonUtf8(benchmark::State &state)
{
    static const std::string text =
        repeat_to_size("Gr\xc3\xbc\xc3\x9f"
                       "e aus K\xc3\xb6ln, \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e "
                       "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xf0\x9f\x93\xa7 ");
    write_string(state, text);
}
BENCHMARK(BM_JsonUtf8);

void BM_JsonRandomBytes(benchmark::State &state)
{
    static const std::string text = [] {
        std::mt19937_64 rng(20261212);
        std::string bytes(kBytes, '\0');
        for (char &c : bytes)
            c = static_cast<char>(rng());
        return bytes;
    }();
    write_string(state, text);
}
BENCHMARK(BM_JsonRandomBytes);

void BM_DateParseFormat(benchmark::State &state)
{
    static const std::vector<std::string> values = {
        "Tue, 1 Jul 2003 10:52:37 +0200",
        "Fri, 21 Nov 1997 09:55:06 -0600 (CST)",
        "21 Nov 97 09:55:06 GMT",
        "Thu, 13 Feb 1969 23:32:54 -0330",
    };
    size_t i = 0;
    for (auto _ : state) {
        const std::string &v = values[i++ & 3];
        mox_date date;
        char text[MOX_DATE_RFC3339_SIZE];
        benchmark::DoNotOptimize(mox_date_parse(v.data(), v.size(), &date) &&
                                 mox_date_format(&date, text, sizeof text));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DateParseFormat);

} // namespace
