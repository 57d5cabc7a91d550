// What the benchmark and the fixed-iteration driver share: client buffers,
// the chains under measurement (in the container and driven by hand), a
// counting pass-through DMO and the allocation counters.
#pragma once

#include "support/ComPtr.h"
#include "support/sdk.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bench {

// A client buffer over ordinary memory, owned by its maker. References are
// not counted: the buffer outlives every user.
class BenchBuffer : public IMediaBuffer {
public:
    explicit BenchBuffer(DWORD cbMax);
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SetLength(DWORD cb) override;
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcb) override;
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppb, DWORD* pcb) override;
    DWORD Length() const { return m_cb; }
    DWORD MaxLength() const { return m_cbMax; }
    BYTE* Data() { return m_store.data() + m_offset; }

private:
    std::vector<BYTE> m_store;
    size_t m_offset;
    DWORD m_cbMax;
    DWORD m_cb = 0;
};

// Stereo 48 kHz PCM: 16-bit, or packed 24-bit (the container converts it
// for the hosted DMOs).
struct PcmType {
    WAVEFORMATEX wfx;
    DMO_MEDIA_TYPE mt;
    explicit PcmType(WORD bits = 16);
    PcmType(const PcmType&) = delete;
    PcmType& operator=(const PcmType&) = delete;
};

// What the counting DMOs saw, summed over every DMO of a chain.
struct Tally {
    uint64_t processOutputCalls = 0;
    uint64_t processInputCalls = 0;
    // Bytes a DMO received in a buffer other than the one its upstream
    // (the client, or the DMO before it) wrote, plus bytes the last DMO
    // wrote anywhere but into the client's output buffer: what the
    // container must have copied, read from buffer identity alone.
    uint64_t bytesMoved = 0;
    // Bytes the chain delivered to the client's output buffer.
    uint64_t bytesOut = 0;
};

// One measured chain of n copy DMOs. With fCounting, each copy DMO sits
// behind a pass-through that counts calls and checks buffer identity.
class Chain {
public:
    virtual ~Chain() = default;
    // One block of cb bytes in, then output until the chain runs dry.
    // Returns false on any failure.
    virtual bool RunBlock(DWORD cb) = 0;
    BenchBuffer& In() { return m_in; }
    BenchBuffer& Out() { return m_out; }
    const Tally& Counts() const { return m_tally; }
    void ResetCounts() { m_tally = Tally(); }

protected:
    Chain(DWORD cbIn, DWORD cbOut) : m_in(cbIn), m_out(cbOut) {}
    BenchBuffer m_in, m_out;
    Tally m_tally;
};

// The n DMOs in a container. bits: 16, or 24 for the packed path.
// Null when the container refuses the set-up.
std::unique_ptr<Chain> MakeContainerChain(int n, DWORD cbBlock, WORD bits, bool fCounting);
// The same DMOs driven by the obvious caller loop, 16-bit only.
std::unique_ptr<Chain> MakeHandChain(int n, DWORD cbBlock, bool fCounting);

// operator new / new[] calls in this process (a replaceable operator new in
// the benchmark binaries) and task-memory allocations.
uint64_t HeapAllocCount();
uint64_t AllAllocCount();

}  // namespace bench
