// JSON codec costs per payload: encoding into a reused buffer, decoding with
// the per-thread parser.
#include <benchmark/benchmark.h>

#include <string>

#include "wire/json_codec.h"
#include "wire/packets.h"

using namespace ostrel::wire;

namespace {

// Every key is 44 characters long, the length Base64 gives for 32 bytes. The list encode, copy and
// decode benchmarks all use this one sample, so their byte rates can be compared.
ListSyncFragmentPayload sampleFragment() {
    const std::string key(44, 'K');
    return ListSyncFragmentPayload{"6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f",
                                   0,
                                   false,
                                   {{1, "alicja", key, 2}, {2, "bartek", key, 0}, {3, "celina", key, 0}}};
}

void BM_EncodeListFragment(benchmark::State& state) {
    const auto fragment = sampleFragment();
    std::string out;
    out.reserve(2048);
    for (auto _ : state) {
        // clear() keeps the capacity, so no pass allocates for the output as long as the JSON fits
        // the 2048 bytes reserved above.
        out.clear();
        appendJson(out, fragment);
        benchmark::DoNotOptimize(out.data());
    }
    // out still holds the JSON of the last pass, so its size is the byte count of one iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_EncodeListFragment);

// Baseline for the encoder: copying the same number of bytes.
void BM_CopyListFragmentBytes(benchmark::State& state) {
    // Encoded once outside the loop, so that only the copy is timed.
    const std::string json = toJson(sampleFragment());
    std::string out;
    out.reserve(2048);
    for (auto _ : state) {
        out.assign(json);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}
BENCHMARK(BM_CopyListFragmentBytes);

void BM_EncodeEscapeHeavyText(benchmark::State& state) {
    // Mixes markup characters, quotes, a newline, U+2028 (E2 80 A8), two-byte Polish letters and a
    // final lone 0xFF, which is never valid UTF-8.
    const AckPayload ack{"<tag>&\"quoted\"\n\xE2\x80\xA8 za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xFF"};
    std::string out;
    out.reserve(2048);
    for (auto _ : state) {
        out.clear();
        appendJson(out, ack);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_EncodeEscapeHeavyText);

void BM_DecodeJoinRequest(benchmark::State& state) {
    const std::string json =
        toJson(JoinRequestPayload{17, "alicja", "pokoj-glowny", "haslo", "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f",
                                  "0a1b2c3d-8d3b-4c5a-9e7f-6f1c2a4e4e5f", "", "", 6, ""});
    for (auto _ : state) {
        // The result is built and destroyed within each iteration, so the figure includes both.
        auto r = decodeJson<JoinRequestPayload>(json);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}
BENCHMARK(BM_DecodeJoinRequest);

void BM_DecodeListFragment(benchmark::State& state) {
    const std::string json = toJson(sampleFragment());
    for (auto _ : state) {
        auto r = decodeJson<ListSyncFragmentPayload>(json);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}
BENCHMARK(BM_DecodeListFragment);

}  // namespace
