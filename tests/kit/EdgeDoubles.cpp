#include "kit/EdgeDoubles.h"

#include <algorithm>
#include <string>

FakeDmoConfig EdgeDmoConfig(const std::shared_ptr<EdgeDmoState>& s, const TestType& t) {
    FakeDmoConfig c;
    c.Offer(t);
    c.offerInputTypeAsOutput = true;
    c.inputStatusHook = [s](FakeDmo&, DWORD, DWORD* pdw) -> HRESULT {
        if (s->statusNotImpl) return E_NOTIMPL;
        if (!pdw) return E_POINTER;
        *pdw = s->Accepts() ? DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA) : 0;
        return S_OK;
    };
    c.processInputHook = [s](FakeDmo&, DWORD, IMediaBuffer* p, DWORD dwFlags, REFERENCE_TIME rt,
                             REFERENCE_TIME) -> HRESULT {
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
        if (cb) s->pieces.push_back({cb, cb, dwFlags, rt, false});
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
        if (!p || s->held.empty()) {
            if (s->closeWhenDrained) s->gateClosed = false;
            return S_FALSE;
        }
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
        size_t k = std::min<size_t>({size_t(cbMax - cb), size_t(s->maxOut), s->held.size()});
        if (k < s->held.size()) k -= k % s->frameBytes;
        if (k == 0) {
            pOut[0].dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;   // no room for a whole frame
            return S_FALSE;
        }
        std::copy(s->held.begin(), s->held.begin() + k, pb + cb);
        hr = p->SetLength(DWORD(cb + k));
        if (FAILED(hr)) return hr;
        s->held.erase(s->held.begin(), s->held.begin() + k);
        if (!s->pieces.empty()) {
            const EdgeDmoState::Piece& f = s->pieces.front();
            const ULONGLONG cbDone = f.cbSize - f.cbLeft;
            if (!f.fStarted && (f.dwFlags & DMO_INPUT_DATA_BUFFERF_SYNCPOINT))
                pOut[0].dwStatus |= DMO_OUTPUT_DATA_BUFFERF_SYNCPOINT;
            if ((f.dwFlags & DMO_INPUT_DATA_BUFFERF_TIME) && (!f.fStarted || s->bytesPerSecond)) {
                pOut[0].dwStatus |= DMO_OUTPUT_DATA_BUFFERF_TIME;
                pOut[0].rtTimestamp =
                    f.rtTimestamp +
                    (f.fStarted ? REFERENCE_TIME((cbDone * 10000000ull + s->bytesPerSecond / 2) / s->bytesPerSecond) : 0);
            }
        }
        for (size_t left = k; left > 0 && !s->pieces.empty();) {
            EdgeDmoState::Piece& f = s->pieces.front();
            const size_t n = std::min(left, f.cbLeft);
            f.cbLeft -= n;
            f.fStarted = true;
            left -= n;
            if (f.cbLeft == 0) s->pieces.pop_front();
        }
        if (!s->held.empty()) {
            pOut[0].dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
            return S_OK;
        }
        if (s->closeWhenDrained) s->gateClosed = true;
        return s->sFalseWithData ? S_FALSE : S_OK;
    };
    c.onCall = [s](FakeDmo&, const std::string& method) {
        if (method == "Flush" || method == "FreeStreamingResources") s->Clear();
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
