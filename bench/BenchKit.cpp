/*
 * Builds chains of n sample copy DMOs and pushes blocks through them, either inside the container
 * or by a plain loop over the DMOs. Both kinds of chain take their DMOs from DmoSet, which can
 * wrap each one in a CountingDmo that forwards calls and adds to the chain's Tally. The wrappers
 * are linked by Region pointers: each compares its input address with the memory its predecessor
 * last wrote, and so detects copies made in between. Set-up happens in the constructors, and the
 * Make functions turn a failed one into null; after that RunBlock may be called repeatedly.
 */
#include "bench/BenchKit.h"

#include "chain/MediaTypes.h"
#include "qvxdmo.h"
#include "module/ContainerDMO.h"
#include "samples/SampleDmos.h"
#include "qvx_platform_hooks.h"

#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

// Each buffer's data starts at another offset within a page, so that copies
// between buffers do not suffer from 4 KiB address aliasing.
size_t NextOffset() {
    static size_t s_next = 0;
    s_next = (s_next + 1) % 16;
    // The first call gives 64 + 1 * 256 = 320, the fifteenth 3904 and the sixteenth 64 again. The
    // largest must stay below the 8192 spare bytes that BenchBuffer allocates.
    return 64 + s_next * 256;
}

// A half-open address range. The default value is empty and holds no address, so data compared
// with a region that was never filled counts as moved.
struct Region {
    const BYTE* p = nullptr;
    DWORD cb = 0;
    bool Holds(const BYTE* q) const { return p && q >= p && q < p + cb; }
};

// Covers the buffer's whole capacity, not just its filled part, so data later passed on from an
// offset inside the same buffer is still recognised. If either call fails the region stays empty.
Region RegionOf(IMediaBuffer* pBuffer) {
    Region r;
    BYTE* p = nullptr;
    DWORD cbMax = 0;
    if (SUCCEEDED(pBuffer->GetBufferAndLength(&p, nullptr)) && SUCCEEDED(pBuffer->GetMaxLength(&cbMax))) {
        r.p = p;
        r.cb = cbMax;
    }
    return r;
}

// A failed query reads as length 0.
DWORD LengthOf(IMediaBuffer* pBuffer) {
    DWORD cb = 0;
    return SUCCEEDED(pBuffer->GetBufferAndLength(nullptr, &cb)) ? cb : 0;
}

// Forwards every call to a copy DMO; counts the streaming calls and checks
// where the bytes it is given come from and where its output goes.
class CountingDmo final : public IMediaObject {
public:
    // The tally and the regions are borrowed and must outlive this object: the tally belongs to
    // the Chain, the regions to the DmoSet or to the preceding CountingDmo.
    CountingDmo(ComPtr<IMediaObject> pInner, Tally* pTally, const Region* pUpstream, const Region* pClientOut)
        : m_pInner(std::move(pInner)), m_pTally(pTally), m_pUpstream(pUpstream), m_pClientOut(pClientOut) {}
    // The address stays fixed while the contents change with the output, so the next DMO can keep
    // this pointer from set-up on and still see the latest buffer.
    const Region* Written() const { return &m_written; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // Answered here rather than forwarded: handing out the inner object's pointer would let a
        // caller go around the counters. Interfaces other than these two are therefore refused,
        // even if the inner DMO has them.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaObject)) {
            *ppv = static_cast<IMediaObject*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++m_cRef); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG c = --m_cRef;
        if (c == 0) delete this;
        return ULONG(c);
    }

    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* a, DWORD* b) override { return m_pInner->GetStreamCount(a, b); }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD i, DWORD* p) override { return m_pInner->GetInputStreamInfo(i, p); }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD i, DWORD* p) override { return m_pInner->GetOutputStreamInfo(i, p); }
    HRESULT STDMETHODCALLTYPE GetInputType(DWORD i, DWORD t, DMO_MEDIA_TYPE* p) override { return m_pInner->GetInputType(i, t, p); }
    HRESULT STDMETHODCALLTYPE GetOutputType(DWORD i, DWORD t, DMO_MEDIA_TYPE* p) override { return m_pInner->GetOutputType(i, t, p); }
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD i, const DMO_MEDIA_TYPE* p, DWORD f) override { return m_pInner->SetInputType(i, p, f); }
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD i, const DMO_MEDIA_TYPE* p, DWORD f) override { return m_pInner->SetOutputType(i, p, f); }
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD i, DMO_MEDIA_TYPE* p) override { return m_pInner->GetInputCurrentType(i, p); }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD i, DMO_MEDIA_TYPE* p) override { return m_pInner->GetOutputCurrentType(i, p); }
    HRESULT STDMETHODCALLTYPE GetInputSizeInfo(DWORD i, DWORD* a, DWORD* b, DWORD* c) override { return m_pInner->GetInputSizeInfo(i, a, b, c); }
    HRESULT STDMETHODCALLTYPE GetOutputSizeInfo(DWORD i, DWORD* a, DWORD* b) override { return m_pInner->GetOutputSizeInfo(i, a, b); }
    HRESULT STDMETHODCALLTYPE GetInputMaxLatency(DWORD i, REFERENCE_TIME* p) override { return m_pInner->GetInputMaxLatency(i, p); }
    HRESULT STDMETHODCALLTYPE SetInputMaxLatency(DWORD i, REFERENCE_TIME rt) override { return m_pInner->SetInputMaxLatency(i, rt); }
    HRESULT STDMETHODCALLTYPE Flush() override { return m_pInner->Flush(); }
    HRESULT STDMETHODCALLTYPE Discontinuity(DWORD i) override { return m_pInner->Discontinuity(i); }
    HRESULT STDMETHODCALLTYPE AllocateStreamingResources() override { return m_pInner->AllocateStreamingResources(); }
    HRESULT STDMETHODCALLTYPE FreeStreamingResources() override { return m_pInner->FreeStreamingResources(); }
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD i, DWORD* p) override { return m_pInner->GetInputStatus(i, p); }
    HRESULT STDMETHODCALLTYPE Lock(LONG b) override { return m_pInner->Lock(b); }

    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD i, IMediaBuffer* pBuffer, DWORD f, REFERENCE_TIME t,
                                           REFERENCE_TIME l) override {
        ++m_pTally->processInputCalls;
        if (pBuffer) {
            BYTE* p = nullptr;
            DWORD cb = 0;
            // Only the start address is tested. If the upstream DMO wrote to one buffer and 1920
            // bytes arrive in another, bytesMoved grows by 1920; the same buffer adds nothing.
            // Empty input is ignored.
            if (SUCCEEDED(pBuffer->GetBufferAndLength(&p, &cb)) && cb && !m_pUpstream->Holds(p))
                m_pTally->bytesMoved += cb;
        }
        return m_pInner->ProcessInput(i, pBuffer, f, t, l);
    }
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD f, DWORD c, DMO_OUTPUT_DATA_BUFFER* p, DWORD* s) override {
        ++m_pTally->processOutputCalls;
        IMediaBuffer* pOut = (p && c) ? p[0].pBuffer : nullptr;
        // The length is taken before the call because the buffer may already hold data; only the
        // growth belongs to this call. With 1000 bytes before and 2920 after, 1920 were written.
        const DWORD cbBefore = pOut ? LengthOf(pOut) : 0;
        const HRESULT hr = m_pInner->ProcessOutput(f, c, p, s);
        if (pOut) {
            const DWORD cbAfter = LengthOf(pOut);
            if (cbAfter > cbBefore) {
                // Updated only when bytes were added, so an ask that yields nothing keeps the
                // region of the last real output.
                m_written = RegionOf(pOut);
                if (m_pClientOut && !m_pClientOut->Holds(m_written.p)) m_pTally->bytesMoved += cbAfter - cbBefore;
            }
        }
        return hr;
    }

private:
    // Private, so that the object can end only through Release and cannot be placed on the stack.
    ~CountingDmo() = default;
    LONG m_cRef = 1;
    ComPtr<IMediaObject> m_pInner;
    Tally* m_pTally;
    const Region* m_pUpstream;
    const Region* m_pClientOut;   // set for the last DMO only
    Region m_written;
};

// The creation result is not passed on; DmoSet recognises failure by the null pointer.
ComPtr<IMediaObject> MakeCopy() {
    ComPtr<IMediaObject> p;
    CreateSampleDmo(CLSID_QvxSampleCopy, p.Put());
    return p;
}

// The DMOs of a chain, counting or plain.
class DmoSet {
public:
    // Reads the addresses of both client buffers, so they must be constructed already. They are
    // members of the Chain base, which is built before the derived class's DmoSet.
    DmoSet(int n, bool fCounting, Tally* pTally, BenchBuffer* pIn, BenchBuffer* pOut) {
        m_in.p = pIn->Data();
        m_in.cb = pIn->MaxLength();
        m_out.p = pOut->Data();
        m_out.cb = pOut->MaxLength();
        // The first DMO's upstream is the client's input buffer; each later one gets the region
        // written by the DMO before it.
        const Region* pUpstream = &m_in;
        for (int i = 0; i < n; ++i) {
            ComPtr<IMediaObject> pCopy = MakeCopy();
            if (!pCopy) {
                m_fOk = false;
                return;
            }
            if (!fCounting) {
                m_dmos.push_back(pCopy);
                continue;
            }
            CountingDmo* pCounting = new CountingDmo(pCopy, pTally, pUpstream, i == n - 1 ? &m_out : nullptr);
            // The region lies inside the heap object, so the pointer stays valid when the vector
            // grows and moves its elements.
            pUpstream = pCounting->Written();
            // Adopt takes over the reference the object was born with (m_cRef = 1).
            m_dmos.push_back(ComPtr<IMediaObject>::Adopt(pCounting));
        }
    }
    bool Ok() const { return m_fOk; }
    std::vector<ComPtr<IMediaObject>>& Dmos() { return m_dmos; }

private:
    // The counting DMOs hold pointers to these two, so a DmoSet must stay where it was
    // constructed.
    Region m_in, m_out;
    std::vector<ComPtr<IMediaObject>> m_dmos;
    bool m_fOk = true;
};

class ContainerChain final : public Chain {
public:
    ContainerChain(int n, DWORD cbBlock, WORD bits, bool fCounting)
        : Chain(cbBlock, cbBlock), m_dmos(n, fCounting, &m_tally, &m_in, &m_out) {
        // The container is not touched if a copy DMO could not be created.
        m_fOk = m_dmos.Ok() && SetUp(bits);
    }
    bool Ok() const { return m_fOk; }

    bool RunBlock(DWORD cb) override {
        m_in.SetLength(cb);
        if (FAILED(m_pContainer->ProcessInput(0, &m_in, 0, 0, 0))) return false;
        for (;;) {
            m_out.SetLength(0);
            DMO_OUTPUT_DATA_BUFFER db = {&m_out, 0, 0, 0};
            DWORD dwStatus = 0;
            // The output length is reset before each ask, so every round can use the full buffer
            // and m_out.Length() is that round's output alone.
            const HRESULT hr = m_pContainer->ProcessOutput(0, 1, &db, &dwStatus);
            if (FAILED(hr)) return false;
            // Added before the exit test, so the last round's bytes count as well.
            m_tally.bytesOut += m_out.Length();
            // The incomplete flag says that more output is waiting for the same input. S_FALSE, a
            // success code for no output, also ends the block.
            if (hr != S_OK || !(db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE)) return true;
        }
    }

private:
    bool SetUp(WORD bits) {
        if (FAILED(CQvxContainerDMO::CreateInstance(nullptr, IID_IMediaObject, m_pContainer.PutVoid()))) return false;
        ComPtr<IQvxDmoManager> pManager;
        if (FAILED(m_pContainer->QueryInterface(IID_IQvxDmoManager, pManager.PutVoid()))) return false;
        PcmType type(bits);
        if (FAILED(m_pContainer->SetInputType(0, &type.mt, 0))) return false;
        for (auto& p : m_dmos.Dmos())
            if (FAILED(pManager->AppendDmo(p.Get(), "copy", 0, 0, nullptr, nullptr))) return false;
        // Read anew for each chain that is set up. Text that does not start with a number gives 0.
        if (const char* psz = getenv("QVX_BENCH_MINBUF")) pManager->SetMinBufferSize(DWORD(atoi(psz)));
        return SUCCEEDED(m_pContainer->SetOutputType(0, &type.mt, 0)) &&
               SUCCEEDED(m_pContainer->AllocateStreamingResources());
    }

    // Declared before the container pointer, so it is destroyed after it: the container's
    // reference is dropped while the DMOs and their regions still exist.
    DmoSet m_dmos;
    ComPtr<IMediaObject> m_pContainer;
    bool m_fOk = false;
};

// Drives the DMOs directly along m_path, where DMO i reads buffer i and writes buffer i + 1.
class HandChain final : public Chain {
public:
    HandChain(int n, DWORD cbBlock, bool fCounting)
        : Chain(cbBlock, cbBlock), m_dmos(n, fCounting, &m_tally, &m_in, &m_out) {
        m_fOk = m_dmos.Ok();
        PcmType type;
        for (auto& p : m_dmos.Dmos())
            m_fOk = m_fOk && SUCCEEDED(p->SetInputType(0, &type.mt, 0)) &&
                    SUCCEEDED(p->SetOutputType(0, &type.mt, 0)) && SUCCEEDED(p->AllocateStreamingResources());
        // Links between the DMOs; the client's buffers at the ends.
        m_links.reserve(n > 1 ? n - 1 : 0);
        // For n = 4 this makes 3 links and a path of 5 buffers; for n = 1 there are no links and
        // the path is just the client's input and output.
        for (int i = 1; i < n; ++i) m_links.emplace_back(cbBlock);
        m_path.push_back(&m_in);
        // Addresses are taken only once all links exist, because vector growth could move them.
        // m_links must not change size afterwards.
        for (auto& b : m_links) m_path.push_back(&b);
        m_path.push_back(&m_out);
    }
    bool Ok() const { return m_fOk; }

    bool RunBlock(DWORD cb) override {
        m_in.SetLength(cb);
        auto& dmos = m_dmos.Dmos();
        for (size_t i = 0; i < dmos.size(); ++i) {
            // One input and one output call per DMO and block; the incomplete flag is not looked
            // at, so each DMO is expected to deliver its block in a single ask.
            if (FAILED(dmos[i]->ProcessInput(0, m_path[i], 0, 0, 0))) return false;
            // Clears the length left by the previous block. Otherwise a CountingDmo would see
            // equal lengths before and after, and take the call for one without output.
            m_path[i + 1]->SetLength(0);
            DMO_OUTPUT_DATA_BUFFER db = {m_path[i + 1], 0, 0, 0};
            DWORD dwStatus = 0;
            if (FAILED(dmos[i]->ProcessOutput(0, 1, &db, &dwStatus))) return false;
        }
        m_tally.bytesOut += m_out.Length();
        return true;
    }

private:
    DmoSet m_dmos;
    std::vector<BenchBuffer> m_links;
    std::vector<BenchBuffer*> m_path;
    bool m_fOk = false;
};

}  // namespace

// The spare 8192 bytes leave room for the start offset, so cbMax bytes are usable from any of its
// values.
BenchBuffer::BenchBuffer(DWORD cbMax) : m_store(cbMax + 8192), m_offset(NextOffset()), m_cbMax(cbMax) {}

HRESULT STDMETHODCALLTYPE BenchBuffer::QueryInterface(REFIID riid, void** ppv) {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaBuffer)) {
        *ppv = static_cast<IMediaBuffer*>(this);
        // No AddRef here, in keeping with the uncounted references.
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE BenchBuffer::SetLength(DWORD cb) {
    // A refused length leaves the old one in place.
    if (cb > m_cbMax) return E_INVALIDARG;
    m_cb = cb;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE BenchBuffer::GetMaxLength(DWORD* pcb) {
    *pcb = m_cbMax;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE BenchBuffer::GetBufferAndLength(BYTE** ppb, DWORD* pcb) {
    // Either pointer may be null; LengthOf and RegionOf each ask for just one of the two values.
    if (ppb) *ppb = Data();
    if (pcb) *pcb = m_cb;
    return S_OK;
}

PcmType::PcmType(WORD bits) {
    ZeroMemory(&wfx, sizeof(wfx));
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = 2;
    wfx.nSamplesPerSec = 48000;
    wfx.wBitsPerSample = bits;
    // Bytes per stereo frame: 2 * 16 / 8 = 4, or 6 for 24 bits, which gives 192000 or 288000 bytes
    // per second below.
    wfx.nBlockAlign = WORD(2 * bits / 8);
    wfx.nAvgBytesPerSec = wfx.nBlockAlign * wfx.nSamplesPerSec;
    ZeroMemory(&mt, sizeof(mt));
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = MEDIASUBTYPE_PCM;
    mt.formattype = kFormatWaveFormatEx;
    mt.cbFormat = sizeof(wfx);
    // Points into this same object, which is why PcmType cannot be copied: a copy would refer to
    // the original's wfx. The block is not task memory and must not be freed as such.
    mt.pbFormat = reinterpret_cast<BYTE*>(&wfx);
}

std::unique_ptr<Chain> MakeContainerChain(int n, DWORD cbBlock, WORD bits, bool fCounting) {
    std::unique_ptr<ContainerChain> p(new ContainerChain(n, cbBlock, bits, fCounting));
    // The constructor can only record a failure, so it is tested here, through the concrete type
    // because Chain has no Ok.
    if (!p->Ok()) return nullptr;
    return p;
}

std::unique_ptr<Chain> MakeHandChain(int n, DWORD cbBlock, bool fCounting) {
    std::unique_ptr<HandChain> p(new HandChain(n, cbBlock, fCounting));
    if (!p->Ok()) return nullptr;
    return p;
}

uint64_t AllAllocCount() { return HeapAllocCount() + QvxTaskMemAllocCount(); }

}  // namespace bench
