#include "kit/InPlaceDmo.h"

#include "kit/TestTypes.h"

#include <cstring>

namespace {

std::atomic<LONG> g_cLive{0};

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, the extensible subformat.
bool IsFloatSubformat(const DMO_MEDIA_TYPE* pmt) {
    return pmt->cbFormat >= sizeof(WAVEFORMATEXTENSIBLE) &&
           IsEqualGUID(reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(pmt->pbFormat)->SubFormat, TestGuid::IeeeFloat);
}

bool IsFloat(const DMO_MEDIA_TYPE* pmt) {
    const auto* pwfx = reinterpret_cast<const WAVEFORMATEX*>(pmt->pbFormat);
    return pwfx->wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
           (pwfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE && IsFloatSubformat(pmt));
}

}  // namespace

InPlaceDmo* InPlaceDmo::Create(const InPlaceDmoConfig& config) { return new InPlaceDmo(config); }

InPlaceDmo::InPlaceDmo(const InPlaceDmoConfig& config) : m_config(config) { ++g_cLive; }

InPlaceDmo::~InPlaceDmo() {
    if (m_fIn) MoFreeMediaType(&m_mtIn);
    if (m_fOut) MoFreeMediaType(&m_mtOut);
    --g_cLive;
}

LONG InPlaceDmo::LiveCount() { return g_cLive.load(); }

std::vector<InPlaceCall> InPlaceDmo::InPlaceCalls() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaObject))
        *ppv = static_cast<IMediaObject*>(this);
    else if (IsEqualIID(riid, IID_IMediaObjectInPlace) && m_config.inPlace)
        *ppv = static_cast<IMediaObjectInPlace*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE InPlaceDmo::AddRef() { return ULONG(++m_cRef); }

ULONG STDMETHODCALLTYPE InPlaceDmo::Release() {
    const LONG c = --m_cRef;
    if (c == 0) delete this;
    return ULONG(c);
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::GetStreamCount(DWORD* pcIn, DWORD* pcOut) {
    if (!pcIn || !pcOut) return E_POINTER;
    *pcIn = *pcOut = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::GetInputStreamInfo(DWORD dwStream, DWORD* pdwFlags) {
    if (dwStream) return DMO_E_INVALIDSTREAMINDEX;
    if (!pdwFlags) return E_POINTER;
    *pdwFlags = DMO_INPUT_STREAMF_WHOLE_SAMPLES;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::GetOutputStreamInfo(DWORD dwStream, DWORD* pdwFlags) {
    if (dwStream) return DMO_E_INVALIDSTREAMINDEX;
    if (!pdwFlags) return E_POINTER;
    *pdwFlags = DMO_OUTPUT_STREAMF_WHOLE_SAMPLES;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::GetInputType(DWORD dwStream, DWORD, DMO_MEDIA_TYPE*) {
    return dwStream ? DMO_E_INVALIDSTREAMINDEX : DMO_E_NO_MORE_ITEMS;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::GetOutputType(DWORD dwStream, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) {
    if (dwStream) return DMO_E_INVALIDSTREAMINDEX;
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_fIn || dwTypeIndex) return DMO_E_NO_MORE_ITEMS;
    return pmt ? MoCopyMediaType(pmt, &m_mtIn) : S_OK;
}

bool InPlaceDmo::Acceptable(const DMO_MEDIA_TYPE* pmt) {
    if (!IsEqualGUID(pmt->formattype, TestGuid::WaveFormatEx) || !pmt->pbFormat || pmt->cbFormat < 16) return false;
    const auto* pwfx = reinterpret_cast<const WAVEFORMATEX*>(pmt->pbFormat);
    if (pwfx->nChannels == 0 || pwfx->nBlockAlign != pwfx->nChannels * (pwfx->wBitsPerSample / 8)) return false;
    return IsFloat(pmt) ? pwfx->wBitsPerSample == 32 : pwfx->wBitsPerSample == 16;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::SetInputType(DWORD dwStream, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) {
    if (dwStream) return DMO_E_INVALIDSTREAMINDEX;
    std::lock_guard<std::mutex> lock(m_lock);
    if (dwFlags & DMO_SET_TYPEF_CLEAR) {
        if (m_fIn) MoFreeMediaType(&m_mtIn);
        m_fIn = false;
        return S_OK;
    }
    if (!pmt) return E_POINTER;
    if (!Acceptable(pmt)) return DMO_E_TYPE_NOT_ACCEPTED;
    if (dwFlags & DMO_SET_TYPEF_TEST_ONLY) return S_OK;
    if (m_fIn) MoFreeMediaType(&m_mtIn);
    m_fIn = SUCCEEDED(MoCopyMediaType(&m_mtIn, pmt));
    if (!m_fIn) return E_OUTOFMEMORY;
    const auto* pwfx = reinterpret_cast<const WAVEFORMATEX*>(pmt->pbFormat);
    m_fFloat = IsFloat(pmt);
    m_nChannels = pwfx->nChannels;
    m_cbFrame = pwfx->nBlockAlign;
    m_nRate = pwfx->nSamplesPerSec;
    // An output type that no longer matches goes.
    if (m_fOut && !SameType(&m_mtOut, &m_mtIn)) {
        MoFreeMediaType(&m_mtOut);
        m_fOut = false;
    }
    ResetState();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::SetOutputType(DWORD dwStream, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) {
    if (dwStream) return DMO_E_INVALIDSTREAMINDEX;
    std::lock_guard<std::mutex> lock(m_lock);
    if (dwFlags & DMO_SET_TYPEF_CLEAR) {
        if (m_fOut) MoFreeMediaType(&m_mtOut);
        m_fOut = false;
        return S_OK;
    }
    if (!pmt) return E_POINTER;
    if (!Acceptable(pmt) || (m_fIn && !SameType(pmt, &m_mtIn))) return DMO_E_TYPE_NOT_ACCEPTED;
    if (dwFlags & DMO_SET_TYPEF_TEST_ONLY) return S_OK;
    if (m_fOut) MoFreeMediaType(&m_mtOut);
    m_fOut = SUCCEEDED(MoCopyMediaType(&m_mtOut, pmt));
    return m_fOut ? S_OK : E_OUTOFMEMORY;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::GetInputCurrentType(DWORD dwStream, DMO_MEDIA_TYPE* pmt) {
    if (dwStream) return DMO_E_INVALIDSTREAMINDEX;
    if (!pmt) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_lock);
    return m_fIn ? MoCopyMediaType(pmt, &m_mtIn) : DMO_E_TYPE_NOT_SET;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::GetOutputCurrentType(DWORD dwStream, DMO_MEDIA_TYPE* pmt) {
    if (dwStream) return DMO_E_INVALIDSTREAMINDEX;
    if (!pmt) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_lock);
    return m_fOut ? MoCopyMediaType(pmt, &m_mtOut) : DMO_E_TYPE_NOT_SET;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::GetInputSizeInfo(DWORD dwStream, DWORD* pcbSize, DWORD* pcbMaxLookahead,
                                                       DWORD* pcbAlignment) {
    if (dwStream) return DMO_E_INVALIDSTREAMINDEX;
    if (!pcbSize || !pcbMaxLookahead || !pcbAlignment) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_lock);
    *pcbSize = m_cbFrame ? m_cbFrame : 1;
    *pcbMaxLookahead = 0;
    *pcbAlignment = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::GetOutputSizeInfo(DWORD dwStream, DWORD* pcbSize, DWORD* pcbAlignment) {
    if (dwStream) return DMO_E_INVALIDSTREAMINDEX;
    if (!pcbSize || !pcbAlignment) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_lock);
    *pcbSize = m_cbFrame ? m_cbFrame : 1;
    *pcbAlignment = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::GetInputMaxLatency(DWORD, REFERENCE_TIME*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE InPlaceDmo::SetInputMaxLatency(DWORD, REFERENCE_TIME) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE InPlaceDmo::Flush() {
    std::lock_guard<std::mutex> lock(m_lock);
    ResetState();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::Discontinuity(DWORD dwStream) {
    return dwStream ? DMO_E_INVALIDSTREAMINDEX : S_OK;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::AllocateStreamingResources() { return S_OK; }
HRESULT STDMETHODCALLTYPE InPlaceDmo::FreeStreamingResources() { return S_OK; }

HRESULT STDMETHODCALLTYPE InPlaceDmo::GetInputStatus(DWORD dwStream, DWORD* pdwFlags) {
    if (dwStream) return DMO_E_INVALIDSTREAMINDEX;
    if (!pdwFlags) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_lock);
    *pdwFlags = m_held.empty() ? DMO_INPUT_STATUSF_ACCEPT_DATA : 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::ProcessInput(DWORD dwStream, IMediaBuffer* pBuffer, DWORD, REFERENCE_TIME,
                                                   REFERENCE_TIME) {
    if (dwStream) return DMO_E_INVALIDSTREAMINDEX;
    if (!pBuffer) return E_POINTER;
    ++m_cProcessInput;
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_fIn || !m_fOut) return DMO_E_TYPE_NOT_SET;
    if (!m_held.empty()) return DMO_E_NOTACCEPTING;
    BYTE* pb = nullptr;
    DWORD cb = 0;
    HRESULT hr = pBuffer->GetBufferAndLength(&pb, &cb);
    if (FAILED(hr)) return hr;
    if (cb % m_cbFrame) return E_INVALIDARG;
    m_held.assign(pb, pb + cb);
    m_cbHeldDone = 0;
    Filter(m_held.data(), cb, false);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::ProcessOutput(DWORD, DWORD cOutputBufferCount,
                                                    DMO_OUTPUT_DATA_BUFFER* pOutputBuffers, DWORD* pdwStatus) {
    if (!pdwStatus || !pOutputBuffers) return E_POINTER;
    if (cOutputBufferCount != 1) return E_INVALIDARG;
    *pdwStatus = 0;
    std::lock_guard<std::mutex> lock(m_lock);
    DMO_OUTPUT_DATA_BUFFER& e = pOutputBuffers[0];
    e.dwStatus = 0;
    if (m_held.empty()) return S_FALSE;
    if (!e.pBuffer) return E_POINTER;
    BYTE* pb = nullptr;
    DWORD cb = 0, cbMax = 0;
    e.pBuffer->GetBufferAndLength(&pb, &cb);
    e.pBuffer->GetMaxLength(&cbMax);
    DWORD cbRoom = cbMax > cb ? cbMax - cb : 0;
    cbRoom -= cbRoom % m_cbFrame;
    const DWORD cbLeft = DWORD(m_held.size()) - m_cbHeldDone;
    const DWORD cbGive = cbLeft < cbRoom ? cbLeft : cbRoom;
    if (cbGive == 0) return S_FALSE;
    memcpy(pb + cb, m_held.data() + m_cbHeldDone, cbGive);
    e.pBuffer->SetLength(cb + cbGive);
    m_cbHeldDone += cbGive;
    if (m_cbHeldDone == m_held.size()) {
        m_held.clear();
        m_cbHeldDone = 0;
    } else {
        e.dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::Lock(LONG) { return S_OK; }

HRESULT STDMETHODCALLTYPE InPlaceDmo::Process(ULONG ulSize, BYTE* pData, REFERENCE_TIME refTimeStart, DWORD dwFlags) {
    if (m_config.onProcess) m_config.onProcess();
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back({ulSize, dwFlags, refTimeStart});
    if (!pData) return E_POINTER;
    if (!m_fIn || !m_fOut) return DMO_E_TYPE_NOT_SET;
    if (ulSize % m_cbFrame) return E_INVALIDARG;
    Filter(pData, ulSize, m_config.seesZeroFlag && (dwFlags & DMO_INPLACE_ZERO) != 0);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::Clone(IMediaObjectInPlace** ppMediaObject) {
    if (!ppMediaObject) return E_POINTER;
    InPlaceDmo* p = Create(m_config);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_fIn) p->SetInputType(0, &m_mtIn, 0);
        if (m_fOut) p->SetOutputType(0, &m_mtOut, 0);
        p->m_delay = m_delay;
        p->m_iDelay = m_iDelay;
        p->m_prev = m_prev;
    }
    *ppMediaObject = p;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InPlaceDmo::GetLatency(REFERENCE_TIME* pLatencyTime) {
    if (!pLatencyTime) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_config.latency >= 0) {
        *pLatencyTime = m_config.latency;
        return S_OK;
    }
    *pLatencyTime = m_nRate ? REFERENCE_TIME(m_config.delayFrames) * 10000000 / m_nRate : 0;
    return S_OK;
}

void InPlaceDmo::ResetState() {
    m_delay.assign(size_t(m_config.delayFrames) * m_cbFrame, 0);
    m_iDelay = 0;
    m_prev.assign(m_nChannels, 0.0);
    m_held.clear();
    m_cbHeldDone = 0;
}

void InPlaceDmo::Filter(BYTE* pb, DWORD cb, bool fZero) {
    if (m_delay.size() != size_t(m_config.delayFrames) * m_cbFrame || m_prev.size() != m_nChannels) ResetState();
    const DWORD cbSample = m_fFloat ? 4 : 2;
    for (DWORD f = 0; f + m_cbFrame <= cb; f += m_cbFrame) {
        BYTE* pFrame = pb + f;
        if (fZero) memset(pFrame, 0, m_cbFrame);
        if (m_config.delayFrames) {
            BYTE* pSlot = m_delay.data() + size_t(m_iDelay) * m_cbFrame;
            for (DWORD k = 0; k < m_cbFrame; ++k) {
                const BYTE b = pSlot[k];
                pSlot[k] = pFrame[k];
                pFrame[k] = b;
            }
            m_iDelay = (m_iDelay + 1) % m_config.delayFrames;
        }
        for (WORD c = 0; c < m_nChannels; ++c) {
            BYTE* pSample = pFrame + c * cbSample;
            if (m_fFloat) {
                float x;
                memcpy(&x, pSample, 4);
                const float y = x + float(m_config.offset) / 1024.0f + float(m_prev[c]) * 0.5f;
                memcpy(pSample, &y, 4);
                m_prev[c] = y;
            } else {
                int16_t x;
                memcpy(&x, pSample, 2);
                const int16_t y = int16_t(uint16_t(x + m_config.offset + (int(m_prev[c]) >> 1)));
                memcpy(pSample, &y, 2);
                m_prev[c] = y;
            }
        }
    }
}
