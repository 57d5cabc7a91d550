#include "kit/EdgeDoubles.h"

#include <algorithm>
#include <string>

FakeDmoConfig EdgeDmoConfig(const std::shared_ptr<EdgeDmoState>& s, const TestType& t) {
    FakeDmoConfig c;
    c.Offer(t);
    c.inputStatusHook = [s](FakeDmo&, DWORD, DWORD* pdw) -> HRESULT {
        if (s->statusNotImpl) return E_NOTIMPL;
        if (!pdw) return E_POINTER;
        *pdw = s->Accepts() ? DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA) : 0;
        return S_OK;
    };
    c.processInputHook = [s](FakeDmo&, DWORD, IMediaBuffer* p, DWORD, REFERENCE_TIME, REFERENCE_TIME) -> HRESULT {
        if (!s->Accepts()) {
            if (!s->statusNotImpl) ++s->gateViolations;
            return DMO_E_NOTACCEPTING;
        }
        BYTE* pb = nullptr;
        DWORD cb = 0;
        const HRESULT hr = p->GetBufferAndLength(&pb, &cb);
        if (FAILED(hr)) return hr;
        s->held.insert(s->held.end(), pb, pb + cb);
        s->inputSizes.push_back(cb);
        s->notReadyLeft = s->notReadyAnswers;
        s->emptyLeft = s->emptyAnswers;
        return S_OK;
    };
    c.processOutputHook = [s](FakeDmo&, DWORD, DWORD, DMO_OUTPUT_DATA_BUFFER* pOut, DWORD*) -> HRESULT {
        pOut[0].dwStatus = 0;
        IMediaBuffer* p = pOut[0].pBuffer;
        if (p) {
            DWORD cbRoom = 0;
            if (SUCCEEDED(p->GetMaxLength(&cbRoom))) s->outputRooms.push_back(cbRoom);
        }
        if (!p || s->held.empty()) return S_FALSE;
        if (s->notReadyLeft > 0) {
            --s->notReadyLeft;
            return S_FALSE;
        }
        if (s->emptyLeft > 0) {
            --s->emptyLeft;
            pOut[0].dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
            return S_OK;
        }
        BYTE* pb = nullptr;
        DWORD cb = 0, cbMax = 0;
        HRESULT hr = p->GetBufferAndLength(&pb, &cb);
        if (SUCCEEDED(hr)) hr = p->GetMaxLength(&cbMax);
        if (FAILED(hr)) return hr;
        const size_t k = std::min<size_t>({size_t(cbMax - cb), size_t(s->maxOut), s->held.size()});
        std::copy(s->held.begin(), s->held.begin() + k, pb + cb);
        hr = p->SetLength(DWORD(cb + k));
        if (FAILED(hr)) return hr;
        s->held.erase(s->held.begin(), s->held.begin() + k);
        if (!s->held.empty()) {
            pOut[0].dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
            return S_OK;
        }
        return (s->sFalseWithData && k) ? S_FALSE : S_OK;
    };
    c.onCall = [s](FakeDmo&, const std::string& method) {
        if (method == "Flush" || method == "FreeStreamingResources") s->held.clear();
    };
    return c;
}

HRESULT FailingBuffer::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMediaBuffer)) return E_NOINTERFACE;
    *ppv = static_cast<IMediaBuffer*>(this);
    AddRef();
    return S_OK;
}

HRESULT FailingBuffer::GetMaxLength(DWORD* pcb) {
    if (!pcb) return E_POINTER;
    *pcb = m_cbMax;
    return S_OK;
}

HRESULT FailingBuffer::GetBufferAndLength(BYTE** ppb, DWORD* pcb) {
    if (ppb) *ppb = nullptr;
    if (pcb) *pcb = 0;
    return m_hr;
}
