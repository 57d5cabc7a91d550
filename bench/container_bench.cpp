// Throughput of the container against the same DMOs driven by hand and
// against memcpy, and what the container itself asks, allocates and copies
// per block.
#include "bench/BenchKit.h"
#include "support/CopyCounter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using bench::BenchBuffer;
using bench::Chain;

// Blocks run before anything is counted: link buffers and spares settle.
constexpr int kWarmUpBlocks = 16;
// Blocks of the counting pass.
constexpr int kCountedBlocks = 64;

// A pass of counting DMOs over the same set-up, outside the timed loop:
// ProcessOutput asks per DMO, bytes the container copied (its own counter
// and what buffer identity shows) and output bytes per input byte.
void CountPass(benchmark::State& state, std::unique_ptr<Chain> pChain, int n, DWORD cb) {
    if (!pChain) {
        state.SkipWithError("counting set-up failed");
        return;
    }
    for (int i = 0; i < kWarmUpBlocks; ++i) pChain->RunBlock(cb);
    pChain->ResetCounts();
    const uint64_t copiedBefore = QvxContainerBytesCopied().load();
    for (int i = 0; i < kCountedBlocks; ++i) {
        if (!pChain->RunBlock(cb)) {
            state.SkipWithError("a counted block failed");
            return;
        }
    }
    const bench::Tally& t = pChain->Counts();
    state.counters["asks"] = double(t.processOutputCalls) / (double(n) * kCountedBlocks);
    state.counters["moved"] = double(t.bytesMoved) / kCountedBlocks;
    state.counters["copied"] = double(QvxContainerBytesCopied().load() - copiedBefore) / kCountedBlocks;
    state.counters["out_in"] = double(t.bytesOut) / (double(cb) * kCountedBlocks);
}

// The timed loop, with every allocation of the process counted.
void TimedPass(benchmark::State& state, Chain* pChain, DWORD cb) {
    for (int i = 0; i < kWarmUpBlocks; ++i) pChain->RunBlock(cb);
    const uint64_t heapBefore = bench::HeapAllocCount();
    const uint64_t allBefore = bench::AllAllocCount();
    bool fOk = true;
    for (auto _ : state) fOk &= pChain->RunBlock(cb);
    if (!fOk) state.SkipWithError("a block failed");
    const double blocks = double(state.iterations());
    state.counters["new"] = double(bench::HeapAllocCount() - heapBefore) / blocks;
    state.counters["allocs"] = double(bench::AllAllocCount() - allBefore) / blocks;
    state.SetBytesProcessed(int64_t(state.iterations()) * cb);
}

void RunContainer(benchmark::State& state, WORD bits) {
    const int n = int(state.range(0));
    const DWORD cb = DWORD(state.range(1));
    std::unique_ptr<Chain> pChain = bench::MakeContainerChain(n, cb, bits, false);
    if (!pChain) {
        state.SkipWithError("container set-up failed");
        return;
    }
    TimedPass(state, pChain.get(), cb);
    CountPass(state, bench::MakeContainerChain(n, cb, bits, true), n, cb);
}

void BM_Container(benchmark::State& state) { RunContainer(state, 16); }
void BM_ContainerPacked(benchmark::State& state) { RunContainer(state, 24); }
// Cost per byte over block sizes, at N = 4.
void BM_PerByte(benchmark::State& state) { RunContainer(state, 16); }

void BM_HandDriven(benchmark::State& state) {
    const int n = int(state.range(0));
    const DWORD cb = DWORD(state.range(1));
    std::unique_ptr<Chain> pChain = bench::MakeHandChain(n, cb, false);
    if (!pChain) {
        state.SkipWithError("set-up failed");
        return;
    }
    TimedPass(state, pChain.get(), cb);
    CountPass(state, bench::MakeHandChain(n, cb, true), n, cb);
}

// The memory limit: the same bytes copied n times with memcpy.
void MemcpyChain(benchmark::State& state, const std::vector<size_t>& steps, size_t cbBlock) {
    size_t cbMax = 0;
    for (size_t cb : steps) cbMax = cb > cbMax ? cb : cbMax;
    std::vector<BenchBuffer> bufs;
    bufs.reserve(steps.size() + 1);
    for (size_t i = 0; i <= steps.size(); ++i) bufs.emplace_back(DWORD(cbMax));
    for (auto _ : state) {
        for (size_t i = 0; i < steps.size(); ++i) memcpy(bufs[i + 1].Data(), bufs[i].Data(), steps[i]);
        benchmark::DoNotOptimize(bufs.back().Data()[0]);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(cbBlock));
}

void BM_Memcpy(benchmark::State& state) {
    const size_t cb = size_t(state.range(1));
    MemcpyChain(state, std::vector<size_t>(size_t(state.range(0)), cb), cb);
}

// The packed path's memory limit: widening in (cb bytes), n copies of the
// widened bytes, packing out, each counted as a memcpy of the larger side.
void BM_MemcpyPacked(benchmark::State& state) {
    const size_t cb = size_t(state.range(1));
    const size_t cbWide = cb / 3 * 4;
    std::vector<size_t> steps(size_t(state.range(0)) + 2, cbWide);
    MemcpyChain(state, steps, cb);
}

// Growth: the same total through the chain in 16 KiB blocks; time per byte
// should stay flat as the total grows.
void BM_Growth(benchmark::State& state) {
    const uint64_t total = uint64_t(state.range(0));
    const DWORD cb = 16 * 1024;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Chain> pChain = bench::MakeContainerChain(4, cb, 16, false);
        state.ResumeTiming();
        for (uint64_t done = 0; done < total; done += cb) pChain->RunBlock(cb);
        state.PauseTiming();
        pChain.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void ChainArgs(benchmark::internal::Benchmark* b) {
    for (int n : {1, 4, 8})
        for (int cb : {1920, 16 * 1024, 256 * 1024}) b->Args({n, cb});
}

// Whole stereo frames of packed 24-bit samples (6 bytes) near each size.
void PackedArgs(benchmark::internal::Benchmark* b) {
    for (int n : {1, 4})
        for (int cb : {1920, 16380, 262140, 1048572, 4194300}) b->Args({n, cb});
}

void PerByteArgs(benchmark::internal::Benchmark* b) {
    for (int cb = 4 << 10; cb <= 4 << 20; cb *= 4) b->Args({4, cb});
}

// On a shared machine the fastest repetition is the one least disturbed.
double Fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_Container)->Apply(ChainArgs)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_HandDriven)->Apply(ChainArgs)->ComputeStatistics("min", Fastest);
// memcpy at the chain sizes and at the per-byte sizes at N = 4.
void MemcpyArgs(benchmark::internal::Benchmark* b) {
    ChainArgs(b);
    for (int cb = 4 << 10; cb <= 4 << 20; cb *= 4)
        if (cb != 16 << 10 && cb != 256 << 10) b->Args({4, cb});
}

BENCHMARK(BM_Memcpy)->Apply(MemcpyArgs)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_PerByte)->Apply(PerByteArgs)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_ContainerPacked)->Apply(PackedArgs)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_MemcpyPacked)->Apply(PackedArgs)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_Growth)->RangeMultiplier(4)->Range(16 << 10, 64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
