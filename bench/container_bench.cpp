// Throughput of the container against a chain driven by hand, against
// memcpy, and what the container itself allocates and copies per block.
#include "chain/MediaTypes.h"
#include "module/ContainerDMO.h"
#include "samples/SampleDmos.h"
#include "support/ComPtr.h"
#include "support/CopyCounter.h"
#include "qvx_platform_hooks.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Each buffer's data starts at another offset within a page, so that copies
// between buffers do not suffer from 4 KiB address aliasing.
size_t NextOffset() {
    static size_t s_next = 0;
    s_next = (s_next + 1) % 16;
    return 64 + s_next * 256;
}

// A client buffer over ordinary memory, owned by the benchmark.
class BenchBuffer : public IMediaBuffer {
public:
    explicit BenchBuffer(DWORD cbMax) : m_store(cbMax + 8192), m_offset(NextOffset()), m_cbMax(cbMax) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaBuffer)) {
            *ppv = static_cast<IMediaBuffer*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SetLength(DWORD cb) override {
        if (cb > m_cbMax) return E_INVALIDARG;
        m_cb = cb;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcb) override {
        *pcb = m_cbMax;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppb, DWORD* pcb) override {
        if (ppb) *ppb = Data();
        if (pcb) *pcb = m_cb;
        return S_OK;
    }
    DWORD Length() const { return m_cb; }
    BYTE* Data() { return m_store.data() + m_offset; }

private:
    std::vector<BYTE> m_store;
    size_t m_offset;
    DWORD m_cbMax;
    DWORD m_cb = 0;
};

struct PcmType {
    WAVEFORMATEX wfx;
    DMO_MEDIA_TYPE mt;
    PcmType() {
        ZeroMemory(&wfx, sizeof(wfx));
        wfx.wFormatTag = WAVE_FORMAT_PCM;
        wfx.nChannels = 2;
        wfx.nSamplesPerSec = 48000;
        wfx.wBitsPerSample = 16;
        wfx.nBlockAlign = 4;
        wfx.nAvgBytesPerSec = 192000;
        ZeroMemory(&mt, sizeof(mt));
        mt.majortype = MEDIATYPE_Audio;
        mt.subtype = MEDIASUBTYPE_PCM;
        mt.formattype = kFormatWaveFormatEx;
        mt.cbFormat = sizeof(wfx);
        mt.pbFormat = reinterpret_cast<BYTE*>(&wfx);
    }
};

ComPtr<IMediaObject> MakeCopy() {
    ComPtr<IMediaObject> p;
    CreateSampleDmo(CLSID_QvxSampleCopy, p.Put());
    return p;
}

// A container holding n copy DMOs, types set and resources allocated.
ComPtr<IMediaObject> MakeContainer(int n) {
    ComPtr<IMediaObject> pContainer;
    CQvxContainerDMO::CreateInstance(nullptr, IID_IMediaObject, pContainer.PutVoid());
    ComPtr<IQvxDmoManager> pManager;
    pContainer->QueryInterface(IID_IQvxDmoManager, pManager.PutVoid());
    PcmType type;
    pContainer->SetInputType(0, &type.mt, 0);
    for (int i = 0; i < n; ++i) pManager->AppendDmo(MakeCopy().Get(), "copy", 0, 0, nullptr, nullptr);
    if (getenv("QVX_BENCH_MINBUF")) pManager->SetMinBufferSize(DWORD(atoi(getenv("QVX_BENCH_MINBUF"))));
    pContainer->SetOutputType(0, &type.mt, 0);
    pContainer->AllocateStreamingResources();
    return pContainer;
}

// One block through the container: input, then output until it runs dry.
void RunContainerBlock(IMediaObject* pContainer, BenchBuffer* pIn, BenchBuffer* pOut, DWORD cb) {
    pIn->SetLength(cb);
    pContainer->ProcessInput(0, pIn, 0, 0, 0);
    for (;;) {
        pOut->SetLength(0);
        DMO_OUTPUT_DATA_BUFFER db = {pOut, 0, 0, 0};
        DWORD dwStatus = 0;
        HRESULT hr = pContainer->ProcessOutput(0, 1, &db, &dwStatus);
        if (hr != S_OK || !(db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE)) break;
    }
}

void BM_Container(benchmark::State& state) {
    const int n = int(state.range(0));
    const DWORD cb = DWORD(state.range(1));
    ComPtr<IMediaObject> pContainer = MakeContainer(n);
    BenchBuffer in(cb), out(cb);
    const ULONGLONG allocsBefore = QvxTaskMemAllocCount();
    const uint64_t copiedBefore = QvxContainerBytesCopied().load();
    for (auto _ : state) RunContainerBlock(pContainer.Get(), &in, &out, cb);
    const double blocks = double(state.iterations());
    state.counters["allocs/block"] = double(QvxTaskMemAllocCount() - allocsBefore) / blocks;
    state.counters["copied/block"] = double(QvxContainerBytesCopied().load() - copiedBefore) / blocks;
    state.SetBytesProcessed(int64_t(state.iterations()) * cb);
}

// The same DMOs driven directly by a caller loop with its own buffers.
void BM_HandDriven(benchmark::State& state) {
    const int n = int(state.range(0));
    const DWORD cb = DWORD(state.range(1));
    PcmType type;
    std::vector<ComPtr<IMediaObject>> dmos;
    for (int i = 0; i < n; ++i) {
        dmos.push_back(MakeCopy());
        dmos.back()->SetInputType(0, &type.mt, 0);
        dmos.back()->SetOutputType(0, &type.mt, 0);
        dmos.back()->AllocateStreamingResources();
    }
    std::vector<BenchBuffer> bufs;
    bufs.reserve(n + 1);
    for (int i = 0; i <= n; ++i) bufs.emplace_back(cb);
    for (auto _ : state) {
        bufs[0].SetLength(cb);
        for (int i = 0; i < n; ++i) {
            dmos[i]->ProcessInput(0, &bufs[i], 0, 0, 0);
            bufs[i + 1].SetLength(0);
            DMO_OUTPUT_DATA_BUFFER db = {&bufs[i + 1], 0, 0, 0};
            DWORD dwStatus = 0;
            dmos[i]->ProcessOutput(0, 1, &db, &dwStatus);
        }
        benchmark::DoNotOptimize(bufs[n].Length());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * cb);
}

// The memory limit: the same bytes copied n times with memcpy.
void BM_Memcpy(benchmark::State& state) {
    const int n = int(state.range(0));
    const size_t cb = size_t(state.range(1));
    std::vector<BenchBuffer> bufs;
    bufs.reserve(n + 1);
    for (int i = 0; i <= n; ++i) bufs.emplace_back(DWORD(cb));
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) memcpy(bufs[i + 1].Data(), bufs[i].Data(), cb);
        benchmark::DoNotOptimize(bufs[n].Data()[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(cb));
}

// Growth: the same total through the chain in 16 KiB blocks; time per byte
// should stay flat as the total grows.
void BM_Growth(benchmark::State& state) {
    const uint64_t total = uint64_t(state.range(0));
    const DWORD cb = 16 * 1024;
    for (auto _ : state) {
        state.PauseTiming();
        ComPtr<IMediaObject> pContainer = MakeContainer(4);
        BenchBuffer in(cb), out(cb);
        state.ResumeTiming();
        for (uint64_t done = 0; done < total; done += cb) RunContainerBlock(pContainer.Get(), &in, &out, cb);
        state.PauseTiming();
        pContainer.Reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void ChainArgs(benchmark::internal::Benchmark* b) {
    for (int n : {1, 4, 8})
        for (int cb : {1920, 16 * 1024, 256 * 1024}) b->Args({n, cb});
}

BENCHMARK(BM_Container)->Apply(ChainArgs);
BENCHMARK(BM_HandDriven)->Apply(ChainArgs);
BENCHMARK(BM_Memcpy)->Apply(ChainArgs);
BENCHMARK(BM_Growth)->RangeMultiplier(4)->Range(16 << 10, 64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
