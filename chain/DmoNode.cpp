#include "chain/DmoNode.h"

#include "chain/MediaTypes.h"
#include "support/ComPtr.h"

#include <cstring>

CDmoNode::CDmoNode()
    : m_pDmo(nullptr), m_pszName(nullptr), m_dwInputFlags(0), m_dwInputStream(0),
      m_pmtPreferredInput(nullptr), m_cbInputSize(1), m_cbInputAlignment(1), m_cbInputMaxLookahead(0),
      m_cbInputPerSecond(0), m_dwOutputStream(0), m_cOutputStreams(0), m_pmtPreferredOutput(nullptr),
      m_cbOutputSize(1), m_cbOutputAlignment(1), m_cbOutputPerSecond(0), m_pStash(nullptr),
      m_cbStashed(0), m_cbStashFree(0) {}

CDmoNode::~CDmoNode() {
    ReleaseAll();
    if (m_pStash) CoTaskMemFree(m_pStash);
}

// Shared by Init and the destructor; the pointers are nulled so that a repeated call does nothing.
// The stash is not part of it and outlives a new Init.
void CDmoNode::ReleaseAll() {
    if (m_pszName) CoTaskMemFree(m_pszName);
    m_pszName = nullptr;
    if (m_pDmo) m_pDmo->Release();
    m_pDmo = nullptr;
    if (m_pmtPreferredInput) MoDeleteMediaType(m_pmtPreferredInput);
    m_pmtPreferredInput = nullptr;
    if (m_pmtPreferredOutput) MoDeleteMediaType(m_pmtPreferredOutput);
    m_pmtPreferredOutput = nullptr;
}

namespace {

HRESULT CopyPreferred(const DMO_MEDIA_TYPE* pmt, DMO_MEDIA_TYPE** ppOut) {
    *ppOut = nullptr;
    // No preference is a success with a null result, which TryCandidate later skips.
    if (!pmt) return S_OK;
    MediaTypePtr copy;
    HRESULT hr = MoCreateMediaType(copy.Put(), 0);
    if (FAILED(hr)) return hr;
    hr = MoCopyMediaType(copy.Get(), pmt);
    if (FAILED(hr)) return hr;
    *ppOut = copy.Detach();
    return S_OK;
}

}  // namespace

namespace {

// Exact names, terminating zero included; a node without a name matches neither.
bool IsReblockedName(LPCSTR pszName) {
    return pszName && (strcmp(pszName, "Spatializer UltraPC HD Processor") == 0 ||
                       strcmp(pszName, "SpazDownMixer") == 0);
}

}  // namespace

HRESULT CDmoNode::Init(IMediaObject* pDmo, LPCSTR pszName, DWORD dwInputStream, DWORD dwOutputStream,
                       const DMO_MEDIA_TYPE* pmtPreferredInput, const DMO_MEDIA_TYPE* pmtPreferredOutput) {
    if (!pDmo) return E_POINTER;
    DWORD cIn = 0, cOut = 0;
    if (FAILED(pDmo->GetStreamCount(&cIn, &cOut)) || dwInputStream >= cIn || dwOutputStream >= cOut)
        return E_FAIL;

    // Copy the preferred types before anything changes, so that a copy that
    // cannot be made leaves the node as it was.
    DMO_MEDIA_TYPE* pIn = nullptr;
    DMO_MEDIA_TYPE* pOut = nullptr;
    HRESULT hr = CopyPreferred(pmtPreferredInput, &pIn);
    if (SUCCEEDED(hr)) hr = CopyPreferred(pmtPreferredOutput, &pOut);
    if (FAILED(hr)) {
        // Only the first copy can exist here, as a failed second one leaves pOut null.
        if (pIn) MoDeleteMediaType(pIn);
        return hr;
    }
    // The name is copied and the DMO referenced before the old ones go too:
    // either may be what the node holds now.
    LPSTR pszCopy = nullptr;
    if (pszName) {
        size_t cb = strlen(pszName) + 1;
        pszCopy = static_cast<LPSTR>(CoTaskMemAlloc(cb));
        if (pszCopy) memcpy(pszCopy, pszName, cb);   // no memory: the node has no name
    }
    pDmo->AddRef();

    ReleaseAll();
    m_pDmo = pDmo;
    // Zeroed first so that a DMO that fails the query leaves no flags from an earlier one.
    m_dwInputFlags = 0;
    m_pDmo->GetInputStreamInfo(dwInputStream, &m_dwInputFlags);
    m_pszName = pszCopy;
    // Judged by the copy, so a name that could not be copied counts as no name here too.
    m_fReblocked = IsReblockedName(m_pszName);
    m_pmtPreferredInput = pIn;
    m_pmtPreferredOutput = pOut;

    m_dwInputStream = dwInputStream;
    m_dwOutputStream = dwOutputStream;
    m_cOutputStreams = cOut;
    // Neutral values until SetType or RefreshSizes reads the real ones.
    m_cbInputSize = m_cbInputAlignment = m_cbOutputSize = m_cbOutputAlignment = 1;
    m_cbInputMaxLookahead = m_cbInputPerSecond = m_cbOutputPerSecond = 0;
    return S_OK;
}

HRESULT CDmoNode::SetType(bool fInput, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) {
    if (!m_pDmo) return E_FAIL;
    if (!pmt) return E_POINTER;
    DMO_MEDIA_TYPE mt = *pmt;   // the format block is shared, not copied
    if (!mt.pbFormat) return E_POINTER;

    WAVEFORMATEXTENSIBLE wfx;
    WaveInfo wi;
    if (ReadWaveInfo(mt.pbFormat, mt.cbFormat, &wi) && wi.wBitsPerSample == 24 &&
        (wi.wFormatTag == WAVE_FORMAT_PCM ||
         (wi.wFormatTag == WAVE_FORMAT_EXTENSIBLE && wi.wValidBitsPerSample != 32))) {
        MakeWaveFormat(&wfx, wi.nChannels, wi.nSamplesPerSec);
        mt.pbFormat = reinterpret_cast<BYTE*>(&wfx);
        mt.cbFormat = sizeof(wfx);
    }

    HRESULT hr = fInput ? m_pDmo->SetInputType(m_dwInputStream, &mt, dwFlags)
                        : m_pDmo->SetOutputType(m_dwOutputStream, &mt, dwFlags);
    if (hr != S_OK || (dwFlags & DMO_SET_TYPEF_TEST_ONLY)) return hr;

    if (fInput) {
        m_pDmo->GetInputSizeInfo(m_dwInputStream, &m_cbInputSize, &m_cbInputMaxLookahead, &m_cbInputAlignment);
        m_cbInputPerSecond = BytesPerSecond(&mt);
    } else {
        m_pDmo->GetOutputSizeInfo(m_dwOutputStream, &m_cbOutputSize, &m_cbOutputAlignment);
        m_cbOutputPerSecond = BytesPerSecond(&mt);
        // Frames of wave output, so that re-blocked output goes on whole.
        WaveInfo wo;
        m_cbOutputFrame = ReadWaveInfo(mt.pbFormat, mt.cbFormat, &wo) && wo.nBlockAlign > 1 ? wo.nBlockAlign : 1;
    }
    return S_OK;
}

HRESULT CDmoNode::SetInputType(const DMO_MEDIA_TYPE* pmt) { return SetType(true, pmt); }
HRESULT CDmoNode::SetOutputType(const DMO_MEDIA_TYPE* pmt) { return SetType(false, pmt); }
HRESULT CDmoNode::TestInputType(const DMO_MEDIA_TYPE* pmt) { return SetType(true, pmt, DMO_SET_TYPEF_TEST_ONLY); }
HRESULT CDmoNode::TestOutputType(const DMO_MEDIA_TYPE* pmt) { return SetType(false, pmt, DMO_SET_TYPEF_TEST_ONLY); }

HRESULT CDmoNode::ClearTypes() {
    if (!m_pDmo) return E_FAIL;
    m_pDmo->SetInputType(m_dwInputStream, nullptr, DMO_SET_TYPEF_CLEAR);
    m_pDmo->SetOutputType(m_dwOutputStream, nullptr, DMO_SET_TYPEF_CLEAR);
    return S_OK;
}

// Keeps m_cbStashed plus m_cbStashFree equal to the size of the block. With 300 bytes stashed, 100
// free and 200 to add, 500 are needed, 1000 are allocated and 700 are then free. If no memory is
// found, the old block and its contents stay.
bool CDmoNode::ReserveStash(DWORD cb) {
    if (m_pStash && m_cbStashFree >= cb) return true;
    // Grow to twice what is needed; sizes are computed in 64 bits so that
    // they cannot wrap, and a size beyond 32 bits is not attempted.
    ULONGLONG cbNeeded = ULONGLONG(m_cbStashed) + cb;
    ULONGLONG cbNew = 2 * cbNeeded;
    if (cbNew > 0xFFFFFFFFull) cbNew = cbNeeded;
    if (cbNew > 0xFFFFFFFFull) return false;
    BYTE* pNew = static_cast<BYTE*>(CoTaskMemAlloc(size_t(cbNew)));
    if (!pNew) return false;
    if (m_cbStashed) memcpy(pNew, m_pStash, m_cbStashed);
    if (m_pStash) CoTaskMemFree(m_pStash);
    m_pStash = pNew;
    m_cbStashFree = DWORD(cbNew - m_cbStashed);
    return true;
}

// Takes all the bytes or none, so 0 for a nonzero cb means there was no room. The source must not
// lie in the stash, as growing frees the old block before the copy.
DWORD CDmoNode::StashBytes(const BYTE* pb, DWORD cb) {
    if (cb == 0 || !ReserveStash(cb)) return 0;
    memcpy(m_pStash + m_cbStashed, pb, cb);
    m_cbStashed += cb;
    m_cbStashFree -= cb;
    return cb;
}

DWORD CDmoNode::StashBytesFront(const BYTE* pb, DWORD cb) {
    if (cb == 0 || !ReserveStash(cb)) return 0;
    // The old bytes move up by cb first, and the ranges may overlap: putting AB in front of CD
    // gives ABCD.
    memmove(m_pStash + cb, m_pStash, m_cbStashed);
    memcpy(m_pStash, pb, cb);
    m_cbStashed += cb;
    m_cbStashFree -= cb;
    return cb;
}

// Reads into locals so that a failed query leaves the earlier sizes standing.
void CDmoNode::RefreshSizes() {
    if (!m_pDmo) return;
    DWORD cbSize = 0, cbLookahead = 0, cbAlignment = 0;
    if (SUCCEEDED(m_pDmo->GetInputSizeInfo(m_dwInputStream, &cbSize, &cbLookahead, &cbAlignment))) {
        m_cbInputSize = cbSize;
        m_cbInputMaxLookahead = cbLookahead;
        m_cbInputAlignment = cbAlignment;
    }
    if (SUCCEEDED(m_pDmo->GetOutputSizeInfo(m_dwOutputStream, &cbSize, &cbAlignment))) {
        m_cbOutputSize = cbSize;
        m_cbOutputAlignment = cbAlignment;
    }
}

DWORD CDmoNode::UnstashBytes(BYTE* pb, DWORD cbMax) {
    DWORD cb = cbMax < m_cbStashed ? cbMax : m_cbStashed;
    if (cb == 0) return 0;
    memcpy(pb, m_pStash, cb);
    // The rest closes up to the front: taking 4 of 10 bytes moves 6 down and adds 4 to the free
    // count. The block itself does not shrink.
    memmove(m_pStash, m_pStash + cb, m_cbStashed - cb);
    m_cbStashed -= cb;
    m_cbStashFree += cb;
    return cb;
}

namespace {

// Up's output then down's input; only S_OK from both counts.
bool TryCandidate(CDmoNode* pUp, CDmoNode* pDown, const DMO_MEDIA_TYPE* pmt) {
    if (!pmt) return false;
    // The lower node is asked only when the upper one accepts. If it then refuses, the upper one
    // keeps the tried type until another candidate replaces it.
    return pUp->SetOutputType(pmt) == S_OK && pDown->SetInputType(pmt) == S_OK;
}

}  // namespace

// Candidates come in a fixed order: the upper node's preferred output, the types it offers, the
// lower node's preferred input, then the types that one offers. The first accepted by both wins
// and stays set. After a failure the upper node may be left with a type the lower one refused, so
// callers have to set it again.
HRESULT ConnectNodes(CDmoNode* pUp, CDmoNode* pDown) {
    if (!pUp || !pDown) return E_POINTER;
    if (!pUp->m_pDmo || !pDown->m_pDmo) return E_FAIL;

    if (TryCandidate(pUp, pDown, pUp->m_pmtPreferredOutput)) return S_OK;
    for (DWORD i = 0;; ++i) {
        MediaTypeValue mt;
        if (FAILED(pUp->m_pDmo->GetOutputType(pUp->m_dwOutputStream, i, mt.Get()))) break;
        if (TryCandidate(pUp, pDown, mt.Get())) return S_OK;
    }
    if (TryCandidate(pUp, pDown, pDown->m_pmtPreferredInput)) return S_OK;
    for (DWORD i = 0;; ++i) {
        MediaTypeValue mt;
        // The end of the lower node's list is the last resort used up, so any failure here fails
        // the link.
        if (FAILED(pDown->m_pDmo->GetInputType(pDown->m_dwInputStream, i, mt.Get()))) return E_FAIL;
        if (TryCandidate(pUp, pDown, mt.Get())) return S_OK;
    }
}
