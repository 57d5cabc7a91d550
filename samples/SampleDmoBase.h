// Shared IMediaObject machinery of the sample DMOs: one input and one output
// stream, type bookkeeping, buffer holding, time stamps and locking, the
// in-place face (IMediaObjectInPlace, answered for the samples that offer it)
// and the parameter faces (IQvxSampleParams, IPersistStream, IKsPropertySet,
// ISpecifyPropertyPages). A derived class supplies the type rules, the
// processing and the parameter values.
#pragma once

#include "support/ComPtr.h"
#include "samples/SampleDmos.h"

#include <vector>

class CSampleDmoBase : public IMediaObject,
                       public IMediaObjectInPlace,
                       public IQvxSampleParams,
                       public IPersistStream,
                       public IKsPropertySet,
                       public ISpecifyPropertyPages {
public:
    CSampleDmoBase(const CSampleDmoBase&) = delete;
    CSampleDmoBase& operator=(const CSampleDmoBase&) = delete;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IMediaObject
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) override;
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD dwInputStreamIndex, DWORD* pdwFlags) override;
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD dwOutputStreamIndex, DWORD* pdwFlags) override;
    HRESULT STDMETHODCALLTYPE GetInputType(DWORD dwInputStreamIndex, DWORD dwTypeIndex,
                                           DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetOutputType(DWORD dwOutputStreamIndex, DWORD dwTypeIndex,
                                            DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD dwInputStreamIndex, const DMO_MEDIA_TYPE* pmt,
                                           DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD dwOutputStreamIndex, const DMO_MEDIA_TYPE* pmt,
                                            DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD dwInputStreamIndex, DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD dwOutputStreamIndex, DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetInputSizeInfo(DWORD dwInputStreamIndex, DWORD* pcbSize, DWORD* pcbMaxLookahead,
                                               DWORD* pcbAlignment) override;
    HRESULT STDMETHODCALLTYPE GetOutputSizeInfo(DWORD dwOutputStreamIndex, DWORD* pcbSize,
                                                DWORD* pcbAlignment) override;
    HRESULT STDMETHODCALLTYPE GetInputMaxLatency(DWORD dwInputStreamIndex, REFERENCE_TIME* prtMaxLatency) override;
    HRESULT STDMETHODCALLTYPE SetInputMaxLatency(DWORD dwInputStreamIndex, REFERENCE_TIME rtMaxLatency) override;
    HRESULT STDMETHODCALLTYPE Flush() override;
    HRESULT STDMETHODCALLTYPE Discontinuity(DWORD dwInputStreamIndex) override;
    HRESULT STDMETHODCALLTYPE AllocateStreamingResources() override;
    HRESULT STDMETHODCALLTYPE FreeStreamingResources() override;
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD dwInputStreamIndex, DWORD* pdwFlags) override;
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD dwInputStreamIndex, IMediaBuffer* pBuffer, DWORD dwFlags,
                                           REFERENCE_TIME rtTimestamp, REFERENCE_TIME rtTimelength) override;
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                            DMO_OUTPUT_DATA_BUFFER* pOutputBuffers, DWORD* pdwStatus) override;
    HRESULT STDMETHODCALLTYPE Lock(LONG bLock) override;

    // IMediaObjectInPlace, on the types set (input and output alike)
    HRESULT STDMETHODCALLTYPE Process(ULONG ulSize, BYTE* pData, REFERENCE_TIME refTimeStart,
                                      DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE Clone(IMediaObjectInPlace** ppMediaObject) override;
    HRESULT STDMETHODCALLTYPE GetLatency(REFERENCE_TIME* pLatencyTime) override;

    // IQvxSampleParams
    HRESULT STDMETHODCALLTYPE SetParameter(LPCSTR pszName, double value) override;
    HRESULT STDMETHODCALLTYPE GetParameter(LPCSTR pszName, double* pValue) override;
    HRESULT STDMETHODCALLTYPE GetParameterCount(DWORD* pcParams) override;
    HRESULT STDMETHODCALLTYPE GetParameterInfo(DWORD dwIndex, SampleParamInfo* pInfo) override;

    // IPersistStream
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override;
    HRESULT STDMETHODCALLTYPE IsDirty() override;
    HRESULT STDMETHODCALLTYPE Load(IStream* pStm) override;
    HRESULT STDMETHODCALLTYPE Save(IStream* pStm, BOOL fClearDirty) override;
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* pcbSize) override;

    // IKsPropertySet
    HRESULT STDMETHODCALLTYPE Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                                  LPVOID pPropData, DWORD cbPropData) override;
    HRESULT STDMETHODCALLTYPE Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                                  LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) override;
    HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) override;

    // ISpecifyPropertyPages
    HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pPages) override;

protected:
    explicit CSampleDmoBase(const SampleDmoInfo* pInfo);
    virtual ~CSampleDmoBase();

    // Type rules. The input rules the output: a new input type that the output
    // no longer agrees with clears the output type.
    virtual bool AcceptsInput(const SampleAudioFormat& in) const = 0;
    // An output type on its own, while no input type is set.
    virtual bool AcceptsOutput(const SampleAudioFormat& out) const { return AcceptsInput(out); }
    virtual bool OutputAgrees(const SampleAudioFormat& in, const SampleAudioFormat& out) const {
        return in.SameLayout(out);
    }
    // The one output type offered for the current input type.
    virtual HRESULT MakeOutputType(const DMO_MEDIA_TYPE* pmtIn, const SampleAudioFormat& in,
                                   DMO_MEDIA_TYPE* pmtOut) const;

    // Frames per input block for a fixed-size-input DMO, 0 for a streaming one.
    // A block DMO processes each input buffer (at most one block) as a whole
    // when it arrives; a streaming one processes straight from the held buffer
    // into the output buffer.
    virtual DWORD BlockFrames() const { return 0; }
    // Discontinuity clears the processing state once the held input is out.
    virtual bool ResetsOnDiscontinuity() const { return false; }

    // In-place processing: whether the sample offers IMediaObjectInPlace,
    // whether silence in gives silence out (so DMO_INPLACE_ZERO needs no
    // work), and whether output is still to come from input already taken
    // (in-place Process then answers S_FALSE).
    virtual bool OffersInPlace() const { return false; }
    virtual bool SilenceGivesSilence() const { return true; }
    virtual bool HasTail() const { return false; }

    // Processing, all called with the lock held and both types set.
    virtual HRESULT StartStreaming(const SampleAudioFormat& in, const SampleAudioFormat& out) = 0;
    virtual void StopStreaming() {}
    virtual void ResetState() = 0;
    // pIn and pOut may be the same memory (in-place processing).
    virtual void ProcessFrames(const BYTE* pIn, BYTE* pOut, DWORD cFrames) = 0;

    // Parameters, called with the lock held. aValues holds one value per
    // entry of the sample's parameter table, in table order. Setting is all
    // or nothing: E_INVALIDARG for a value the table does not allow.
    virtual HRESULT OnSetParameters(const double* aValues) = 0;
    virtual void OnGetParameters(double* aValues) const = 0;

    bool Streaming() const { return m_fStreaming; }

private:
    bool TypesSet() const { return m_fInputSet && m_fOutputSet; }
    // The input type rules the output: a new input type that the output no
    // longer agrees with clears the output type. One body for both setters.
    HRESULT SetStreamType(bool fInput, DWORD dwStreamIndex, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags);
    bool Accepts(bool fInput, const SampleAudioFormat& fmt) const;
    HRESULT EnsureStreaming();
    void DropInput();
    void EndStreaming();
    void FinishInputIfDone();
    HRESULT DiscardHeldOutput();
    REFERENCE_TIME FrameTime(DWORD cFrames) const;
    // Sets one parameter by table index, with the lock held.
    HRESULT SetParameterAt(DWORD dwIndex, double value);
    // The property id the request names, or a failure for another set or id.
    HRESULT CheckProperty(REFGUID guidPropSet, DWORD dwPropID) const;

    LONG volatile m_cRef = 1;
    CRITICAL_SECTION m_cs;
    LONG m_cClientLocks = 0;
    DWORD m_dwClientLockThread = 0;

    const SampleDmoInfo* m_pInfo;
    // Parameter changes so far, and the count at the last clean point (a
    // load, or a save that clears the dirty state).
    DWORD m_cChanges = 0;
    DWORD m_cChangesClean = 0;

    MediaTypeValue m_mtInput;
    MediaTypeValue m_mtOutput;
    SampleAudioFormat m_fmtInput;
    SampleAudioFormat m_fmtOutput;
    bool m_fInputSet = false;
    bool m_fOutputSet = false;
    bool m_fStreaming = false;

    // The input being delivered. A streaming DMO holds the buffer; a block DMO
    // holds the processed block in m_block.
    ComPtr<IMediaBuffer> m_pInput;
    const BYTE* m_pbInput = nullptr;
    std::vector<BYTE> m_block;
    DWORD m_cFramesHeld = 0;
    DWORD m_cFramesDone = 0;
    DWORD m_dwInputFlags = 0;
    REFERENCE_TIME m_rtInputStart = 0;
    REFERENCE_TIME m_rtInputLength = 0;
    bool m_fResetPending = false;
};
