// Run-length coding of one screen update on the agent's side: time per 4000-byte image.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "protocol/screen_encoder.h"

namespace {

// Half picture, half filler: each of 25 rows has 60 varied bytes and a run of 20 spaces, then 2000
// equal bytes follow. The fixed seed makes every run code the same image.
std::vector<std::uint8_t> text_screen() {
    std::vector<std::uint8_t> image(4000, 7);
    std::mt19937 random(1);
    for (std::size_t i = 0; i < 2000; ++i) image[i] = static_cast<std::uint8_t>(i % 80 < 60 ? 32 + random() % 90 : ' ');
    return image;
}

std::vector<std::uint8_t> sparse_delta() {
    std::vector<std::uint8_t> delta(4000, 0);
    // Offsets 0, 97 up to 3977 give 42 changed cells, with 96 zeros between neighbours and 22
    // after the last.
    for (std::size_t i = 0; i < 4000; i += 97) delta[i] = 0x41;
    return delta;
}

void encode(benchmark::State& state, const std::vector<std::uint8_t>& cells) {
    std::vector<std::uint8_t> coded;
    for (auto _ : state) {
        // Clearing keeps the capacity, so later passes can reuse the buffer.
        coded.clear();
        varnel::protocol::encode_screen_cells(cells, coded);
        benchmark::DoNotOptimize(coded.data());
    }
    state.counters["coded_bytes"] = static_cast<double>(coded.size());
    // Throughput counts image bytes, not coded ones.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cells.size()));
}

void BM_EncodeFullTextScreen(benchmark::State& state) { encode(state, text_screen()); }
void BM_EncodeSparseDelta(benchmark::State& state) { encode(state, sparse_delta()); }
BENCHMARK(BM_EncodeFullTextScreen);
BENCHMARK(BM_EncodeSparseDelta);

}  // namespace

BENCHMARK_MAIN();
