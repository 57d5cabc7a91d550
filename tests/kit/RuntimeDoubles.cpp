#include "kit/RuntimeDoubles.h"

#include <gtest/gtest.h>

#include <algorithm>

// --- RuntimeStyleDmo ---------------------------------------------------------

RuntimeStyleDmo* RuntimeStyleDmo::Create(const FakeDmoConfig& config) {
    // The reference that FakeDmo::Create returns is handed to the wrapper's constructor.
    return new RuntimeStyleDmo(FakeDmo::Create(config));
}

HRESULT RuntimeStyleDmo::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Extra interfaces and forced QueryInterface answers configured on the inner fake cannot be
    // reached through the wrapper, which answers for these two IIDs itself.
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMediaObject)) return E_NOINTERFACE;
    *ppv = static_cast<IMediaObject*>(this);
    AddRef();
    return S_OK;
}

ULONG RuntimeStyleDmo::AddRef() { return ULONG(++m_cRef); }

ULONG RuntimeStyleDmo::Release() {
    // The result is kept in a local because m_cRef is gone once the object has deleted itself.
    const LONG c = --m_cRef;
    if (c == 0) delete this;
    return ULONG(c);
}

HRESULT RuntimeStyleDmo::GetStreamCount(DWORD* pcIn, DWORD* pcOut) { return m_pInner->GetStreamCount(pcIn, pcOut); }
HRESULT RuntimeStyleDmo::GetInputStreamInfo(DWORD i, DWORD* pdw) { return m_pInner->GetInputStreamInfo(i, pdw); }
HRESULT RuntimeStyleDmo::GetOutputStreamInfo(DWORD i, DWORD* pdw) { return m_pInner->GetOutputStreamInfo(i, pdw); }
HRESULT RuntimeStyleDmo::GetInputType(DWORD i, DWORD t, DMO_MEDIA_TYPE* pmt) { return m_pInner->GetInputType(i, t, pmt); }
HRESULT RuntimeStyleDmo::GetOutputType(DWORD i, DWORD t, DMO_MEDIA_TYPE* pmt) {
    return m_pInner->GetOutputType(i, t, pmt);
}
HRESULT RuntimeStyleDmo::SetInputType(DWORD i, const DMO_MEDIA_TYPE* pmt, DWORD f) {
    return m_pInner->SetInputType(i, pmt, f);
}
HRESULT RuntimeStyleDmo::SetOutputType(DWORD i, const DMO_MEDIA_TYPE* pmt, DWORD f) {
    return m_pInner->SetOutputType(i, pmt, f);
}
// The caller has to remember the type it set, since it cannot be read back here; pmt is left
// untouched.
HRESULT RuntimeStyleDmo::GetInputCurrentType(DWORD, DMO_MEDIA_TYPE*) { return E_NOTIMPL; }
HRESULT RuntimeStyleDmo::GetOutputCurrentType(DWORD, DMO_MEDIA_TYPE*) { return E_NOTIMPL; }

HRESULT RuntimeStyleDmo::GetInputSizeInfo(DWORD i, DWORD* pcbSize, DWORD* pcbMaxLookahead, DWORD* pcbAlignment) {
    // The size is refused until this stream has a stored type. The check comes before the inner
    // call, so a caller asking too early sees E_NOTIMPL even where sizeInfoNeedsType would have
    // given DMO_E_TYPE_NOT_SET.
    if (!m_pInner->InputType(i)) return E_NOTIMPL;
    return m_pInner->GetInputSizeInfo(i, pcbSize, pcbMaxLookahead, pcbAlignment);
}

HRESULT RuntimeStyleDmo::GetOutputSizeInfo(DWORD i, DWORD* pcbSize, DWORD* pcbAlignment) {
    // Looks at the output type alone; having set an input type does not make the output size
    // available.
    if (!m_pInner->OutputType(i)) return E_NOTIMPL;
    return m_pInner->GetOutputSizeInfo(i, pcbSize, pcbAlignment);
}

HRESULT RuntimeStyleDmo::GetInputMaxLatency(DWORD i, REFERENCE_TIME* prt) { return m_pInner->GetInputMaxLatency(i, prt); }
HRESULT RuntimeStyleDmo::SetInputMaxLatency(DWORD i, REFERENCE_TIME rt) { return m_pInner->SetInputMaxLatency(i, rt); }
HRESULT RuntimeStyleDmo::Flush() { return m_pInner->Flush(); }
HRESULT RuntimeStyleDmo::Discontinuity(DWORD i) { return m_pInner->Discontinuity(i); }
HRESULT RuntimeStyleDmo::AllocateStreamingResources() { return m_pInner->AllocateStreamingResources(); }
HRESULT RuntimeStyleDmo::FreeStreamingResources() { return m_pInner->FreeStreamingResources(); }
// An inputStatusHook in the configuration is never run from here. A caller learns that input is
// not wanted from ProcessInput itself, which by default answers DMO_E_NOTACCEPTING while a buffer
// is held.
HRESULT RuntimeStyleDmo::GetInputStatus(DWORD, DWORD*) { return E_NOTIMPL; }

HRESULT RuntimeStyleDmo::ProcessInput(DWORD i, IMediaBuffer* pBuffer, DWORD dwFlags, REFERENCE_TIME rtTimestamp,
                                      REFERENCE_TIME rtTimelength) {
    // The caller's buffer is passed on unwrapped, so a reference the inner fake keeps is taken on
    // that very buffer.
    return m_pInner->ProcessInput(i, pBuffer, dwFlags, rtTimestamp, rtTimelength);
}

HRESULT RuntimeStyleDmo::ProcessOutput(DWORD dwFlags, DWORD c, DMO_OUTPUT_DATA_BUFFER* p, DWORD* pdwStatus) {
    return m_pInner->ProcessOutput(dwFlags, c, p, pdwStatus);
}

HRESULT RuntimeStyleDmo::Lock(LONG bLock) { return m_pInner->Lock(bLock); }
