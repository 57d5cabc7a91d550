#include "streaming/QvxDmoBuffer.h"

#include "support/ComSupport.h"
#include "support/CopyCounter.h"
#include "support/LiveObjects.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

// Largest block the buffer asks for: the product is a 32-bit module, and the
// same limit on every build keeps the results alike.
constexpr ULONGLONG kMaxBlock = 0xFFFFFFFFull;
constexpr DWORD kMaxAlignShift = 31;

// Smallest shift whose power of two reaches cbAlign; 0 and 1 give 0.
// Alignments above 2^31 have no 32-bit power of two: false.
bool AlignShiftFor(DWORD cbAlign, DWORD* pnShift) {
    // The bound is tested before the shift because shifting a 32-bit value by 32 is undefined. An
    // alignment of 16 gives 4, and 20 gives 5, which means 32.
    DWORD n = 0;
    while (n <= kMaxAlignShift && (DWORD(1) << n) < cbAlign) ++n;
    if (n > kMaxAlignShift) return false;
    *pnShift = n;
    return true;
}

// Size of a block holding cbMax bytes behind a data start aligned to
// 2^nShift, or 0 when it exceeds kMaxBlock. cbMax must not be 0.
ULONGLONG BlockSize(DWORD nShift, DWORD cbMax) {
    // The extra 2^nShift - 1 bytes cover the worst gap before the aligned start: shift 4 and 100
    // bytes need 115, so up to 15 can be skipped. The sum is made in 64 bits because it can exceed
    // a DWORD.
    const ULONGLONG cb = (ULONGLONG(1) << nShift) + cbMax - 1;
    return cb > kMaxBlock ? 0 : cb;
}

LONG volatile g_cLiveBuffers = 0;

}  // namespace

// Exchanging 0 for 0 leaves the counter as it is and returns its value atomically.
LONG QvxLiveLinkBuffers() { return InterlockedCompareExchange(&g_cLiveBuffers, 0, 0); }

// A hosted DMO may keep a buffer beyond the container's life, and the
// buffer's code is in this module: each buffer keeps the module loaded.
CQvxDmoBuffer::CQvxDmoBuffer() : CUnknownBase(nullptr) {
    QvxModuleLock();
    InterlockedIncrement(&g_cLiveBuffers);
}

CQvxDmoBuffer::~CQvxDmoBuffer() {
    if (m_pWrapped && !m_fBorrowed) m_pWrapped->Release();
    m_pWrapped = nullptr;
    if (m_fOwnsBlock && m_pbBlock) CoTaskMemFree(m_pbBlock);
    m_pbBlock = nullptr;
    InterlockedDecrement(&g_cLiveBuffers);
    QvxModuleUnlock();
}

BYTE* CQvxDmoBuffer::WrappedRead(DWORD* pcb) {
    BYTE* pb = nullptr;
    DWORD cb = 0;
    // The client fills locals, so a failed call yields null and length 0 whatever it wrote before
    // failing.
    if (FAILED(m_pWrapped->GetBufferAndLength(&pb, &cb))) {
        *pcb = 0;
        return nullptr;
    }
    *pcb = cb;
    return pb;
}

void CQvxDmoBuffer::Rewrap(IMediaBuffer* pClient) {
    m_cbLimit = 0;
    if (pClient) pClient->AddRef();
    if (m_pWrapped && !m_fBorrowed) m_pWrapped->Release();
    m_pWrapped = pClient;
    m_fBorrowed = FALSE;
}

HRESULT CQvxDmoBuffer::CreateBuffer(IQvxDmoBuffer** ppOut, DWORD cbMax, DWORD cbAlign) {
    if (!ppOut) return E_POINTER;
    DWORD nShift = 0;
    if (!AlignShiftFor(cbAlign, &nShift)) return E_INVALIDARG;
    ULONGLONG cbBlock = 0;
    if (cbMax != 0) {
        cbBlock = BlockSize(nShift, cbMax);
        if (cbBlock == 0) return E_OUTOFMEMORY;
    }

    CQvxDmoBuffer* p = new (std::nothrow) CQvxDmoBuffer();
    if (!p) return E_OUTOFMEMORY;
    p->m_fOwnsBlock = TRUE;
    p->m_pWrapped = nullptr;
    p->m_cbLength = 0;
    p->m_cbMaxLength = cbMax;
    p->m_nAlignShift = nShift;
    p->SetBlock(nullptr);
    if (cbBlock != 0) {
        p->SetBlock(static_cast<BYTE*>(CoTaskMemAlloc(SIZE_T(cbBlock))));
        if (!p->m_pbBlock) {
            delete p;
            return E_OUTOFMEMORY;
        }
    }
    return HandOutInterface(static_cast<IQvxDmoBuffer*>(p), reinterpret_cast<void**>(ppOut));
}

HRESULT CQvxDmoBuffer::WrapBuffer(IQvxDmoBuffer** ppOut, IMediaBuffer* pClient) {
    if (!ppOut) return E_POINTER;
    CQvxDmoBuffer* p = new (std::nothrow) CQvxDmoBuffer();
    if (!p) return E_OUTOFMEMORY;
    p->m_fOwnsBlock = FALSE;
    p->m_nAlignShift = 0;
    if (pClient) {
        pClient->AddRef();
        p->m_pWrapped = pClient;
    }
    return HandOutInterface(static_cast<IQvxDmoBuffer*>(p), reinterpret_cast<void**>(ppOut));
}

HRESULT CQvxDmoBuffer::InnerQueryInterface(REFIID riid, void** ppv) {
    if (IsEqualIID(riid, IID_IMediaBuffer) || IsEqualIID(riid, IID_IQvxDmoBuffer))
        return HandOutInterface(static_cast<IQvxDmoBuffer*>(this), ppv);
    return CUnknownBase::InnerQueryInterface(riid, ppv);
}

HRESULT STDMETHODCALLTYPE CQvxDmoBuffer::QueryInterface(REFIID riid, void** ppv) {
    return m_pOwner->QueryInterface(riid, ppv);
}

// Never aggregated: the count is kept here, without the calls through the
// owner and the inner face that the hosted DMOs would pay on every buffer.
ULONG STDMETHODCALLTYPE CQvxDmoBuffer::AddRef() {
    const LONG c = InterlockedIncrement(&m_cRef);
    return c < 1 ? 1u : static_cast<ULONG>(c);
}

ULONG STDMETHODCALLTYPE CQvxDmoBuffer::Release() {
    const LONG c = InterlockedDecrement(&m_cRef);
    if (c == 0) {
        m_cRef = 1;   // releases made by the destructor must not reach 0 again
        delete this;
        return 0;
    }
    return c < 1 ? 1u : static_cast<ULONG>(c);
}

HRESULT STDMETHODCALLTYPE CQvxDmoBuffer::SetLength(DWORD cbLength) {
    if (m_pWrapped) return m_pWrapped->SetLength(cbLength);
    // A length equal to the capacity is accepted. Only the count changes; bytes newly covered by a
    // longer length are not initialised.
    if (cbLength > m_cbMaxLength) return E_INVALIDARG;
    m_cbLength = cbLength;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoBuffer::GetMaxLength(DWORD* pcbMaxLength) {
    if (!pcbMaxLength) return E_POINTER;
    if (m_pWrapped) {
        const HRESULT hr = m_pWrapped->GetMaxLength(pcbMaxLength);
        if (SUCCEEDED(hr) && m_cbLimit && *pcbMaxLength > m_cbLimit) *pcbMaxLength = m_cbLimit;
        return hr;
    }
    *pcbMaxLength = m_cbLimit && m_cbLimit < m_cbMaxLength ? m_cbLimit : m_cbMaxLength;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoBuffer::GetBufferAndLength(BYTE** ppBuffer, DWORD* pcbLength) {
    if (!ppBuffer && !pcbLength) return E_POINTER;
    if (m_pWrapped) {
        // Both are asked for: some runtimes' buffers do not take a null
        // pointer there, although the interface allows it.
        BYTE* pb = nullptr;
        DWORD cb = 0;
        const HRESULT hr = m_pWrapped->GetBufferAndLength(&pb, &cb);
        if (FAILED(hr)) return hr;
        if (ppBuffer) *ppBuffer = pb;
        if (pcbLength) *pcbLength = cb;
        // The client's own success code is passed on, and the outputs are written only once it has
        // succeeded.
        return hr;
    }
    if (ppBuffer) *ppBuffer = DataStart();
    if (pcbLength) *pcbLength = m_cbLength;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoBuffer::Reallocate(DWORD cbNewMaxLength) {
    BYTE* pbNewBlock = nullptr;
    DWORD cbNewLength = 0;
    if (cbNewMaxLength != 0) {
        const ULONGLONG cbBlock = BlockSize(m_nAlignShift, cbNewMaxLength);
        if (cbBlock == 0) return E_OUTOFMEMORY;
        pbNewBlock = static_cast<BYTE*>(CoTaskMemAlloc(SIZE_T(cbBlock)));
        if (!pbNewBlock) return E_OUTOFMEMORY;

        // Through the face, so that a wrapping buffer reads its client.
        BYTE* pbOld = nullptr;
        DWORD cbOld = 0;
        const HRESULT hr = GetBufferAndLength(&pbOld, &cbOld);
        if (FAILED(hr)) {
            CoTaskMemFree(pbNewBlock);
            return hr;
        }
        // A data start of null holds nothing, whatever length it reports.
        if (pbOld) {
            cbNewLength = cbOld < cbNewMaxLength ? cbOld : cbNewMaxLength;
            if (cbNewLength) memcpy(AlignUp(pbNewBlock, m_nAlignShift), pbOld, cbNewLength);
            QvxCountCopy(cbNewLength);
        }
    }

    if (m_fOwnsBlock && m_pbBlock) CoTaskMemFree(m_pbBlock);
    if (m_pWrapped) m_pWrapped->Release();
    m_pWrapped = nullptr;
    m_fOwnsBlock = TRUE;
    SetBlock(pbNewBlock);
    m_cbMaxLength = cbNewMaxLength;
    m_cbLimit = 0;
    m_cbLength = cbNewLength;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoBuffer::GetFreeLength(DWORD* pcbFree) {
    if (!pcbFree) return E_POINTER;
    DWORD cbLength = 0;
    HRESULT hr = GetBufferAndLength(nullptr, &cbLength);
    if (FAILED(hr)) return hr;
    DWORD cbMax = 0;
    hr = GetMaxLength(&cbMax);
    if (FAILED(hr)) return hr;
    *pcbFree = cbLength < cbMax ? cbMax - cbLength : 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoBuffer::SplitFront(IQvxDmoBuffer** ppFront, DWORD cb) {
    if (!ppFront) return E_POINTER;
    *ppFront = nullptr;
    DWORD cbLength = 0;
    HRESULT hr = GetBufferAndLength(nullptr, &cbLength);
    if (FAILED(hr)) return hr;
    // With 100 bytes held, cb = 30 leaves 70 here, while cb = 500 hands over all 100.
    const DWORD k = cb < cbLength ? cb : cbLength;

    IQvxDmoBuffer* pFront = nullptr;
    // The capacity is exactly k, which is what makes MoveTo stop after k bytes.
    hr = CreateBuffer(&pFront, k, DWORD(1) << m_nAlignShift);
    if (FAILED(hr)) return hr;
    // An empty front has no block, and MoveTo would refuse its null data start with E_FAIL.
    if (k != 0) {
        hr = MoveTo(pFront);
        if (FAILED(hr)) {
            pFront->Release();
            return hr;
        }
    }
    *ppFront = pFront;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoBuffer::AppendAllFrom(IMediaBuffer* pSource) {
    if (!pSource) return E_POINTER;
    BYTE* pbSource = nullptr;   // asked for too: some buffers do not take a null pointer
    DWORD cbSource = 0;
    HRESULT hr = pSource->GetBufferAndLength(&pbSource, &cbSource);
    if (FAILED(hr) || cbSource == 0) return hr;

    DWORD cbLength = 0;
    hr = GetBufferAndLength(nullptr, &cbLength);
    if (FAILED(hr)) return hr;
    DWORD cbMax = 0;
    hr = GetMaxLength(&cbMax);
    if (FAILED(hr)) return hr;
    // Keeps the unsigned subtraction below from wrapping.
    if (cbLength > cbMax) return E_UNEXPECTED;

    // MoveFrom alone would take only what fits. With 60 of 100 bytes used and 50 arriving, the
    // room is 40, so the buffer grows to 110 first.
    if (cbMax - cbLength < cbSource) {
        // Grow to exactly what is needed; a sum past 32 bits cannot be had.
        const ULONGLONG cbNeeded = ULONGLONG(cbLength) + cbSource;
        if (cbNeeded > 0xFFFFFFFFull) return E_OUTOFMEMORY;
        hr = Reallocate(DWORD(cbNeeded));
        if (FAILED(hr)) return hr;
    }
    return MoveFrom(pSource);
}

HRESULT STDMETHODCALLTYPE CQvxDmoBuffer::MoveTo(IMediaBuffer* pTarget) {
    if (!pTarget) return E_POINTER;
    BYTE* pbTarget = nullptr;
    DWORD cbTarget = 0;
    HRESULT hr = pTarget->GetBufferAndLength(&pbTarget, &cbTarget);
    if (FAILED(hr)) return hr;
    DWORD cbTargetMax = 0;
    hr = pTarget->GetMaxLength(&cbTargetMax);
    if (FAILED(hr)) return hr;
    // Rejecting a length above the capacity keeps cbRoom from wrapping to a huge value.
    if (!pbTarget || cbTargetMax == 0 || cbTarget > cbTargetMax) return E_FAIL;

    BYTE* pbData = nullptr;
    DWORD cbData = 0;
    hr = GetBufferAndLength(&pbData, &cbData);
    if (FAILED(hr)) return hr;
    if (!pbData) return E_FAIL;

    const DWORD cbRoom = cbTargetMax - cbTarget;
    const DWORD k = cbData < cbRoom ? cbData : cbRoom;
    // A full target or an empty source is a success that moves nothing, so callers must check the
    // lengths to see what was moved.
    if (k == 0) return S_OK;

    // memmove throughout: two buffers may wrap the same client memory.
    memmove(pbTarget + cbTarget, pbData, k);
    // With 25 bytes here and room for 10, 10 are appended to the target and the other 15 slide to
    // the front. Both moves together touch cbData bytes, the amount counted.
    if (cbData > k) memmove(pbData, pbData + k, cbData - k);
    QvxCountCopy(cbData);
    // The data has moved; the lengths are set without looking back.
    (void)pTarget->SetLength(cbTarget + k);
    (void)SetLength(cbData - k);
    return S_OK;
}

// The mirror of MoveTo: this buffer receives, and pSource keeps what did not fit, moved to its
// start.
HRESULT STDMETHODCALLTYPE CQvxDmoBuffer::MoveFrom(IMediaBuffer* pSource) {
    if (!pSource) return E_POINTER;
    BYTE* pbSource = nullptr;   // asked for too: some buffers do not take a null pointer
    DWORD cbSource = 0;
    HRESULT hr = pSource->GetBufferAndLength(&pbSource, &cbSource);
    if (FAILED(hr)) return hr;
    // A null data start fails even when the reported length is 0, unlike in AppendAllFrom, which
    // returns before coming here.
    if (!pbSource) return E_FAIL;

    BYTE* pbData = nullptr;
    DWORD cbData = 0;
    hr = GetBufferAndLength(&pbData, &cbData);
    if (FAILED(hr)) return hr;
    DWORD cbMax = 0;
    hr = GetMaxLength(&cbMax);
    if (FAILED(hr)) return hr;
    if (!pbData || cbMax == 0 || cbData > cbMax) return E_FAIL;

    const DWORD cbRoom = cbMax - cbData;
    const DWORD k = cbSource < cbRoom ? cbSource : cbRoom;
    if (k == 0) return S_OK;

    memmove(pbData + cbData, pbSource, k);
    if (cbSource > k) memmove(pbSource, pbSource + k, cbSource - k);
    QvxCountCopy(cbSource);
    (void)pSource->SetLength(cbSource - k);
    (void)SetLength(cbData + k);
    return S_OK;
}

LONG STDMETHODCALLTYPE CQvxDmoBuffer::CompareLength(DWORD cb) {
    DWORD cbLength = 0;
    // A buffer that cannot be read compares as empty: equal to 0 and less than any other cb.
    if (FAILED(GetBufferAndLength(nullptr, &cbLength))) cbLength = 0;
    if (cbLength == cb) return 0;
    return cbLength > cb ? 1 : -1;
}
