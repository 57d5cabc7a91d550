// Client buffers and hosted DMOs that behave as the Windows runtime's do, for
// tests of how the container copes with them:
// (The runtime's media buffers are TestBuffer::RuntimeStyle(), kit/TestBuffer.h.)
// - RuntimeStyleDmo: a hosted DMO whose optional calls answer E_NOTIMPL.
#pragma once

#include "support/sdk.h"

#include "kit/FakeDmo.h"

#include <vector>

// A hosted DMO as the runtime's own DMOs answer: GetInputStatus and both
// Get*CurrentType calls are E_NOTIMPL, and so is size information on a
// stream that has no type yet. Everything else goes to a FakeDmo made from
// the configuration, so a pass-through configuration takes one buffer at a
// time and answers DMO_E_NOTACCEPTING from ProcessInput while it holds one.
class RuntimeStyleDmo final : public IMediaObject {
public:
    // One reference, owned by the caller.
    static RuntimeStyleDmo* Create(const FakeDmoConfig& config);
    FakeDmo* Inner() { return m_pInner; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcIn, DWORD* pcOut) override;
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD i, DWORD* pdwFlags) override;
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD i, DWORD* pdwFlags) override;
    HRESULT STDMETHODCALLTYPE GetInputType(DWORD i, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetOutputType(DWORD i, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD i, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD i, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD i, DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD i, DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetInputSizeInfo(DWORD i, DWORD* pcbSize, DWORD* pcbMaxLookahead,
                                               DWORD* pcbAlignment) override;
    HRESULT STDMETHODCALLTYPE GetOutputSizeInfo(DWORD i, DWORD* pcbSize, DWORD* pcbAlignment) override;
    HRESULT STDMETHODCALLTYPE GetInputMaxLatency(DWORD i, REFERENCE_TIME* prt) override;
    HRESULT STDMETHODCALLTYPE SetInputMaxLatency(DWORD i, REFERENCE_TIME rt) override;
    HRESULT STDMETHODCALLTYPE Flush() override;
    HRESULT STDMETHODCALLTYPE Discontinuity(DWORD i) override;
    HRESULT STDMETHODCALLTYPE AllocateStreamingResources() override;
    HRESULT STDMETHODCALLTYPE FreeStreamingResources() override;
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD i, DWORD* pdwFlags) override;
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD i, IMediaBuffer* pBuffer, DWORD dwFlags, REFERENCE_TIME rtTimestamp,
                                           REFERENCE_TIME rtTimelength) override;
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                            DMO_OUTPUT_DATA_BUFFER* pOutputBuffers, DWORD* pdwStatus) override;
    HRESULT STDMETHODCALLTYPE Lock(LONG bLock) override;

private:
    explicit RuntimeStyleDmo(FakeDmo* pInner) : m_pInner(pInner) {}
    ~RuntimeStyleDmo() { m_pInner->Release(); }

    std::atomic<LONG> m_cRef{1};
    FakeDmo* m_pInner;   // counted; keeps the kit's live count while this lives
};
