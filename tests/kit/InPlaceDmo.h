// A small DMO for the in-place tests: a stateful filter over 16-bit PCM or
// 32-bit float, with an IMediaObject face and, when configured, an
// IMediaObjectInPlace face too, so that the same processing can be reached
// both ways. It takes any input type of those two sample formats, offers the
// input type as its output type, and records its in-place calls.
//
// Each sample goes through an optional delay line of delayFrames frames and
// then y = x + offset + prev(y) / 2 per channel (16-bit with wrap-around,
// float in float), so that order, state and split points all show in the
// output. DMO_INPLACE_ZERO processes zeros in place of the buffer's bytes.
#pragma once

#include "support/sdk.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

struct InPlaceDmoConfig {
    bool inPlace = true;     // offer IMediaObjectInPlace
    int offset = 1;          // added to every sample (float: offset / 1024)
    DWORD delayFrames = 0;   // reported as the in-place latency
    REFERENCE_TIME latency = -1;   // reported in its place when 0 or more
    bool seesZeroFlag = true;      // false: processes the buffer's bytes whatever the flag says
    // Runs at the start of every in-place Process, without the DMO's lock.
    std::function<void()> onProcess;
};

struct InPlaceCall {
    ULONG size;
    DWORD flags;
    REFERENCE_TIME start;
};

class InPlaceDmo final : public IMediaObject, public IMediaObjectInPlace {
public:
    // One reference, owned by the caller.
    static InPlaceDmo* Create(const InPlaceDmoConfig& config = InPlaceDmoConfig());

    std::vector<InPlaceCall> InPlaceCalls() const;
    size_t ProcessInputCalls() const { return m_cProcessInput.load(); }
    ULONG RefCount() const { return ULONG(m_cRef.load()); }
    static LONG LiveCount();

    // IUnknown (one for both faces)
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IMediaObject
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) override;
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD dwInputStreamIndex, DWORD* pdwFlags) override;
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD dwOutputStreamIndex, DWORD* pdwFlags) override;
    HRESULT STDMETHODCALLTYPE GetInputType(DWORD dwInputStreamIndex, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetOutputType(DWORD dwOutputStreamIndex, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD dwInputStreamIndex, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD dwOutputStreamIndex, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD dwInputStreamIndex, DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD dwOutputStreamIndex, DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetInputSizeInfo(DWORD dwInputStreamIndex, DWORD* pcbSize, DWORD* pcbMaxLookahead,
                                               DWORD* pcbAlignment) override;
    HRESULT STDMETHODCALLTYPE GetOutputSizeInfo(DWORD dwOutputStreamIndex, DWORD* pcbSize, DWORD* pcbAlignment) override;
    HRESULT STDMETHODCALLTYPE GetInputMaxLatency(DWORD dwInputStreamIndex, REFERENCE_TIME* prtMaxLatency) override;
    HRESULT STDMETHODCALLTYPE SetInputMaxLatency(DWORD dwInputStreamIndex, REFERENCE_TIME rtMaxLatency) override;
    HRESULT STDMETHODCALLTYPE Flush() override;
    HRESULT STDMETHODCALLTYPE Discontinuity(DWORD dwInputStreamIndex) override;
    HRESULT STDMETHODCALLTYPE AllocateStreamingResources() override;
    HRESULT STDMETHODCALLTYPE FreeStreamingResources() override;
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD dwInputStreamIndex, DWORD* dwFlags) override;
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD dwInputStreamIndex, IMediaBuffer* pBuffer, DWORD dwFlags,
                                           REFERENCE_TIME rtTimestamp, REFERENCE_TIME rtTimelength) override;
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                            DMO_OUTPUT_DATA_BUFFER* pOutputBuffers, DWORD* pdwStatus) override;
    HRESULT STDMETHODCALLTYPE Lock(LONG bLock) override;

    // IMediaObjectInPlace
    HRESULT STDMETHODCALLTYPE Process(ULONG ulSize, BYTE* pData, REFERENCE_TIME refTimeStart, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE Clone(IMediaObjectInPlace** ppMediaObject) override;
    HRESULT STDMETHODCALLTYPE GetLatency(REFERENCE_TIME* pLatencyTime) override;

private:
    explicit InPlaceDmo(const InPlaceDmoConfig& config);
    ~InPlaceDmo();

    static bool Acceptable(const DMO_MEDIA_TYPE* pmt);
    void ResetState();
    void Filter(BYTE* pb, DWORD cb, bool fZero);   // with m_lock held

    std::atomic<LONG> m_cRef{1};
    InPlaceDmoConfig m_config;

    mutable std::mutex m_lock;
    DMO_MEDIA_TYPE m_mtIn{};
    DMO_MEDIA_TYPE m_mtOut{};
    bool m_fIn = false;
    bool m_fOut = false;
    bool m_fFloat = false;
    WORD m_nChannels = 0;
    DWORD m_cbFrame = 0;
    DWORD m_nRate = 0;
    std::vector<BYTE> m_delay;     // delay line, delayFrames frames
    DWORD m_iDelay = 0;
    std::vector<double> m_prev;    // last output per channel
    std::vector<BYTE> m_held;      // processed input waiting for ProcessOutput
    DWORD m_cbHeldDone = 0;
    std::vector<InPlaceCall> m_calls;
    std::atomic<size_t> m_cProcessInput{0};
};
