// Parsing cost against input size: a header value of up to a million
// parameters (10 MB) and an address list of up to a million addresses
// (10 MB).  Each size runs separately and the fitted complexity is printed,
// so linear growth shows as a constant time per byte.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "mox.h"

namespace {

// "X: " then n items of 10 bytes each.  Every fourth value is quoted and
// holds a semicolon and an escape, so the quote-aware paths are exercised.
std::string header_line(int64_t n)
{
    std::string line = "X: main/value";
    line.reserve(static_cast<size_t>(n) * 10 + 16);
    char item[16];
    for (int64_t i = 0; i < n; ++i) {
        if (i % 4 == 3)
            std::snprintf(item, sizeof item, ";q=\"\\;%03d\"", static_cast<int>(i % 1000));
        else
            std::snprintf(item, sizeof item, ";k%06d=v", static_cast<int>(i % 1000000));
        line += item;
    }
    return line;
}

// n addresses of 10 bytes each; every fourth one in angle form with a
// quoted display name.
std::string address_list(int64_t n)
{
    std::string text = "Group: ";
    text.reserve(static_cast<size_t>(n) * 10 + 16);
    char item[16];
    for (int64_t i = 0; i < n; ++i) {
        if (i % 4 == 3)
            std::snprintf(item, sizeof item, "\"N\"<%02d@x>,", static_cast<int>(i % 100));
        else
            std::snprintf(item, sizeof item, "u%05d@ex,", static_cast<int>(i % 100000));
        text += item;
    }
    return text;
}

void BM_HeaderParse(benchmark::State &state)
{
    const std::string line = header_line(state.range(0));
    for (auto _ : state) {
        mox_header *header = mox_header_parse(line.c_str());
        benchmark::DoNotOptimize(header);
        if (header == nullptr || header->params == nullptr) {
            state.SkipWithError("parse failed");
            break;
        }
        mox_header_free(header);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(line.size()));
    state.counters["MB"] = static_cast<double>(line.size()) / 1e6;
}

void BM_AddressListParse(benchmark::State &state)
{
    const std::string text = address_list(state.range(0));
    for (auto _ : state) {
        mox_address_list *list = mox_address_list_parse(text.c_str());
        benchmark::DoNotOptimize(list);
        if (list == nullptr || list->count != static_cast<uint64_t>(state.range(0))) {
            state.SkipWithError("parse failed");
            break;
        }
        mox_address_list_free(list);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

// The string helpers alone, on the same 10-byte-item text.
void BM_StripComments(benchmark::State &state)
{
    const std::string line = header_line(state.range(0)) + " (trailing comment)";
    for (auto _ : state) {
        char *stripped = mox_strip_comments(line.c_str());
        benchmark::DoNotOptimize(stripped);
        std::free(stripped);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(line.size()));
}

// 1.25, 2.5, 5 and 10 MB.
void sizes(benchmark::internal::Benchmark *b)
{
    for (int64_t n = 125000; n <= 1000000; n *= 2)
        b->Arg(n);
}

} // namespace

BENCHMARK(BM_HeaderParse)->Apply(sizes)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_AddressListParse)->Apply(sizes)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_StripComments)->Apply(sizes)->Unit(benchmark::kMillisecond)->Complexity();
