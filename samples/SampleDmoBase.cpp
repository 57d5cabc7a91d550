/*
 * Runs audio through a one-input, one-output DirectX Media Object whose type rules, arithmetic and
 * parameter values come from virtual calls into a derived class. Once both types are set,
 * ProcessInput takes one buffer and ProcessOutput hands its frames out over one or more calls,
 * until m_cFramesDone reaches m_cFramesHeld. In-place Process bypasses that pair and is refused
 * while frames are held. Streaming starts on first need and ends when a type is set or cleared,
 * resources are freed or the last reference goes. Parameters arrive by name, property id or saved
 * record and meet in OnSetParameters. m_cs guards the types, held input and change counts.
 */
#include "samples/SampleDmoBase.h"

#include "samples/SampleCommon.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

// The flags the type setters understand; a bit outside this mask is refused with E_INVALIDARG
// rather than ignored.
constexpr DWORD kSetTypeFlags = DMO_SET_TYPEF_TEST_ONLY | DMO_SET_TYPEF_CLEAR;
constexpr DWORD kInputBufferFlags =
    DMO_INPUT_DATA_BUFFERF_SYNCPOINT | DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH;

}  // namespace

// The reference count starts at 1, so whoever creates the object already owns a reference. The
// live-object count raised here is lowered in the destructor.
CSampleDmoBase::CSampleDmoBase(const SampleDmoInfo* pInfo) : m_pInfo(pInfo) {
    InitializeCriticalSection(&m_cs);
    SampleLiveObjectAdded();
}

CSampleDmoBase::~CSampleDmoBase() {
    // Derived parts are gone already; only the base's own state is released.
    DropInput();
    DeleteCriticalSection(&m_cs);
    SampleLiveObjectRemoved();
}

// IUnknown

HRESULT STDMETHODCALLTYPE CSampleDmoBase::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // IUnknown is answered through the IMediaObject base. The class has several COM bases, each
    // with its own IUnknown, and COM identity requires the same pointer on each query for
    // IUnknown.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaObject)) {
        *ppv = static_cast<IMediaObject*>(this);
    } else if (IsEqualIID(riid, IID_IMediaObjectInPlace) && OffersInPlace()) {
        *ppv = static_cast<IMediaObjectInPlace*>(this);
    } else if (IsEqualIID(riid, IID_IQvxSampleParams)) {
        *ppv = static_cast<IQvxSampleParams*>(this);
    } else if (IsEqualIID(riid, IID_IPersistStream) || IsEqualIID(riid, IID_IPersist)) {
        *ppv = static_cast<IPersistStream*>(this);
    } else if (IsEqualIID(riid, IID_IKsPropertySet)) {
        *ppv = static_cast<IKsPropertySet*>(this);
    } else if (IsEqualIID(riid, IID_ISpecifyPropertyPages)) {
        *ppv = static_cast<ISpecifyPropertyPages*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CSampleDmoBase::AddRef() { return ULONG(InterlockedIncrement(&m_cRef)); }

ULONG STDMETHODCALLTYPE CSampleDmoBase::Release() {
    // The new count is kept in a local because the object, and m_cRef with it, may be gone by the
    // return statement.
    const LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0) {
        // Stop streaming while the derived object still exists.
        EndStreaming();
        // EndStreaming has to come before this: it calls the virtual StopStreaming, which would no
        // longer reach the derived class from the base destructor.
        delete this;
    }
    return ULONG(cRef);
}

// Stream information and types

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) {
    if (!pcInputStreams || !pcOutputStreams) return E_POINTER;
    *pcInputStreams = 1;
    *pcOutputStreams = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetInputStreamInfo(DWORD dwInputStreamIndex, DWORD* pdwFlags) {
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!pdwFlags) return E_POINTER;
    CritSecGuard lock(&m_cs);
    *pdwFlags = DMO_INPUT_STREAMF_WHOLE_SAMPLES;
    // A block DMO takes one block per buffer, so it also reports a fixed sample size;
    // GetInputSizeInfo gives that size.
    if (BlockFrames() != 0)
        *pdwFlags |= DMO_INPUT_STREAMF_SINGLE_SAMPLE_PER_BUFFER | DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetOutputStreamInfo(DWORD dwOutputStreamIndex, DWORD* pdwFlags) {
    if (dwOutputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!pdwFlags) return E_POINTER;
    *pdwFlags = DMO_OUTPUT_STREAMF_WHOLE_SAMPLES;
    return S_OK;
}

HRESULT CSampleDmoBase::MakeOutputType(const DMO_MEDIA_TYPE* pmtIn, const SampleAudioFormat&,
                                       DMO_MEDIA_TYPE* pmtOut) const {
    return MoCopyMediaType(pmtOut, pmtIn);
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetInputType(DWORD dwInputStreamIndex, DWORD dwTypeIndex,
                                                       DMO_MEDIA_TYPE* pmt) {
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (dwTypeIndex >= 2) return DMO_E_NO_MORE_ITEMS;
    // A null pmt asks just whether the index exists, so the range check has to come first.
    if (!pmt) return S_OK;
    // Integer PCM, then float. The format block is left to the caller: any
    // rate and, within the derived class's rules, any channel count is taken.
    return InitSamplePartialType(pmt, dwTypeIndex == 1);
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetOutputType(DWORD dwOutputStreamIndex, DWORD dwTypeIndex,
                                                        DMO_MEDIA_TYPE* pmt) {
    if (dwOutputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    CritSecGuard lock(&m_cs);
    // Before the input type the same partial list; then the one type that goes with it.
    if (dwTypeIndex >= (m_fInputSet ? 1u : 2u)) return DMO_E_NO_MORE_ITEMS;
    // As for the input, a null pmt tests the index alone. With an input type set index 0 is the
    // last one; without it index 1 is.
    if (!pmt) return S_OK;
    if (!m_fInputSet) return InitSamplePartialType(pmt, dwTypeIndex == 1);
    return MakeOutputType(m_mtInput.Get(), m_fmtInput, pmt);
}

// Picks the rule for a candidate type. An input is judged alone, even when an output is set,
// because SetStreamType clears an output that no longer fits. An output is judged against the
// input once there is one. Called with the lock held.
bool CSampleDmoBase::Accepts(bool fInput, const SampleAudioFormat& fmt) const {
    if (fInput) return AcceptsInput(fmt);
    return m_fInputSet ? OutputAgrees(m_fmtInput, fmt) : AcceptsOutput(fmt);
}

// The body of both type setters. A type is checked and copied in full before the stream is
// stopped, so a refused type, a test or a failed copy leaves the object unchanged. A successful
// set, even of the same type again, ends streaming and drops held input.
HRESULT CSampleDmoBase::SetStreamType(bool fInput, DWORD dwStreamIndex, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) {
    if (dwStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (dwFlags & ~kSetTypeFlags) return E_INVALIDARG;
    CritSecGuard lock(&m_cs);
    MediaTypeValue& mtSlot = fInput ? m_mtInput : m_mtOutput;
    bool& fSet = fInput ? m_fInputSet : m_fOutputSet;
    // Clearing is handled before pmt is looked at, so a null pmt is fine here. Together with
    // TEST_ONLY it succeeds without clearing.
    if (dwFlags & DMO_SET_TYPEF_CLEAR) {
        if (dwFlags & DMO_SET_TYPEF_TEST_ONLY) return S_OK;
        EndStreaming();
        mtSlot.Clear();
        fSet = false;
        return S_OK;
    }
    if (!pmt) return E_POINTER;
    SampleAudioFormat fmt;
    if (!ParseSampleAudioFormat(pmt, &fmt) || !Accepts(fInput, fmt)) return DMO_E_TYPE_NOT_ACCEPTED;
    // The test leaves after the full format check, so it gives the same verdict on the type as a
    // real call.
    if (dwFlags & DMO_SET_TYPEF_TEST_ONLY) return S_OK;

    // Copied before anything changes: a copy that cannot be made leaves
    // the old type and the stream as they were.
    DMO_MEDIA_TYPE copy;
    ZeroMemory(&copy, sizeof(copy));
    HRESULT hr = MoCopyMediaType(&copy, pmt);
    if (FAILED(hr)) {
        MoFreeMediaType(&copy);
        return hr;
    }
    // The derived class was started with the old formats, and frames held were made or measured
    // with them, so both go before the slot changes.
    EndStreaming();
    // The struct assignment below hands the copy's format block to the slot, which is why copy is
    // not freed on this path.
    mtSlot.Clear();
    *mtSlot.Get() = copy;
    (fInput ? m_fmtInput : m_fmtOutput) = fmt;
    fSet = true;
    // Input and output must agree whenever both are set. A client that changes the input may
    // therefore have to set the output again before TypesSet holds.
    if (fInput && m_fOutputSet && !OutputAgrees(m_fmtInput, m_fmtOutput)) {
        m_mtOutput.Clear();
        m_fOutputSet = false;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::SetInputType(DWORD dwInputStreamIndex, const DMO_MEDIA_TYPE* pmt,
                                                       DWORD dwFlags) {
    return SetStreamType(true, dwInputStreamIndex, pmt, dwFlags);
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::SetOutputType(DWORD dwOutputStreamIndex, const DMO_MEDIA_TYPE* pmt,
                                                        DWORD dwFlags) {
    return SetStreamType(false, dwOutputStreamIndex, pmt, dwFlags);
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetInputCurrentType(DWORD dwInputStreamIndex, DMO_MEDIA_TYPE* pmt) {
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!pmt) return E_POINTER;
    CritSecGuard lock(&m_cs);
    if (!m_fInputSet) return DMO_E_TYPE_NOT_SET;
    return MoCopyMediaType(pmt, m_mtInput.Get());
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetOutputCurrentType(DWORD dwOutputStreamIndex, DMO_MEDIA_TYPE* pmt) {
    if (dwOutputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!pmt) return E_POINTER;
    CritSecGuard lock(&m_cs);
    if (!m_fOutputSet) return DMO_E_TYPE_NOT_SET;
    return MoCopyMediaType(pmt, m_mtOutput.Get());
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetInputSizeInfo(DWORD dwInputStreamIndex, DWORD* pcbSize,
                                                           DWORD* pcbMaxLookahead, DWORD* pcbAlignment) {
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!pcbSize || !pcbMaxLookahead || !pcbAlignment) return E_POINTER;
    CritSecGuard lock(&m_cs);
    if (!m_fInputSet) return DMO_E_TYPE_NOT_SET;
    // A streaming DMO reports 0 block frames and so asks for at least one frame. With 4-byte
    // frames that gives 4 bytes, while a block of 256 frames gives 1024.
    const DWORD cFrames = BlockFrames();
    *pcbSize = m_fmtInput.nBlockAlign * (cFrames ? cFrames : 1);
    *pcbMaxLookahead = 0;
    *pcbAlignment = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetOutputSizeInfo(DWORD dwOutputStreamIndex, DWORD* pcbSize,
                                                            DWORD* pcbAlignment) {
    if (dwOutputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!pcbSize || !pcbAlignment) return E_POINTER;
    CritSecGuard lock(&m_cs);
    if (!m_fOutputSet) return DMO_E_TYPE_NOT_SET;
    const DWORD cFrames = BlockFrames();
    *pcbSize = m_fmtOutput.nBlockAlign * (cFrames ? cFrames : 1);
    *pcbAlignment = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetInputMaxLatency(DWORD, REFERENCE_TIME*) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE CSampleDmoBase::SetInputMaxLatency(DWORD, REFERENCE_TIME) { return E_NOTIMPL; }

// Streaming

HRESULT CSampleDmoBase::EnsureStreaming() {
    // Repeated calls cost nothing once started. If StartStreaming fails the flag stays false, so
    // the next call tries again.
    if (m_fStreaming) return S_OK;
    HRESULT hr = StartStreaming(m_fmtInput, m_fmtOutput);
    if (FAILED(hr)) return hr;
    m_fStreaming = true;
    return S_OK;
}

// Forgets the input being delivered, whether it is a held buffer or a processed block. The
// vector's clear keeps its memory for the next block, and a pending reset is left for the caller
// to deal with.
void CSampleDmoBase::DropInput() {
    m_pInput.Reset();
    m_pbInput = nullptr;
    m_block.clear();
    m_cFramesHeld = 0;
    m_cFramesDone = 0;
    m_dwInputFlags = 0;
}

void CSampleDmoBase::EndStreaming() {
    DropInput();
    // Swapping with an empty vector gives the block's memory back, which clear in DropInput does
    // not do.
    std::vector<BYTE>().swap(m_block);
    m_fResetPending = false;
    // StopStreaming is called just once for a successful StartStreaming, so ending an idle stream
    // is harmless.
    if (m_fStreaming) {
        StopStreaming();
        m_fStreaming = false;
    }
}

// Called after frames have been delivered or discarded. When the last one is out it releases the
// input and carries out a reset that Discontinuity had put off.
void CSampleDmoBase::FinishInputIfDone() {
    if (m_cFramesDone < m_cFramesHeld) return;
    DropInput();
    if (m_fResetPending) {
        ResetState();
        m_fResetPending = false;
    }
}

// Turns a frame count into a time offset, rounded down. Multiplying before dividing keeps the
// fraction until the end: with 100 ns units at 44100 Hz, 1 frame gives 226 and 2 frames give 453,
// not 452. The 64-bit product has room for the largest DWORD frame count.
REFERENCE_TIME CSampleDmoBase::FrameTime(DWORD cFrames) const {
    return REFERENCE_TIME(cFrames) * kSampleUnitsPerSecond / REFERENCE_TIME(m_fmtInput.nSamplesPerSec);
}

// Drops held frames but keeps the types and the streaming resources. The pending reset is
// cancelled because the state is reset right here, provided the stream was started.
HRESULT STDMETHODCALLTYPE CSampleDmoBase::Flush() {
    CritSecGuard lock(&m_cs);
    DropInput();
    m_fResetPending = false;
    if (m_fStreaming) ResetState();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::Discontinuity(DWORD dwInputStreamIndex) {
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    CritSecGuard lock(&m_cs);
    if (!TypesSet()) return DMO_E_TYPE_NOT_SET;
    if (ResetsOnDiscontinuity() && m_fStreaming) {
        // Held frames belong to the audio before the break. A streaming DMO has yet to process
        // them and needs the old state for that, so the reset waits for FinishInputIfDone.
        if (m_cFramesHeld > m_cFramesDone)
            m_fResetPending = true;
        else
            ResetState();
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::AllocateStreamingResources() {
    CritSecGuard lock(&m_cs);
    if (!TypesSet()) return DMO_E_TYPE_NOT_SET;
    return EnsureStreaming();
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::FreeStreamingResources() {
    CritSecGuard lock(&m_cs);
    EndStreaming();
    return S_OK;
}

// Input is accepted when both types are set and no frames are held, the same two conditions that
// ProcessInput checks.
HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetInputStatus(DWORD dwInputStreamIndex, DWORD* pdwFlags) {
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!pdwFlags) return E_POINTER;
    CritSecGuard lock(&m_cs);
    *pdwFlags = (TypesSet() && m_cFramesHeld == 0) ? DMO_INPUT_STATUSF_ACCEPT_DATA : 0;
    return S_OK;
}

// Takes one buffer. A block DMO processes it at once into m_block; a streaming one keeps the
// buffer and leaves the work to ProcessOutput. m_cFramesHeld is set after the last step that can
// fail, so a failed call leaves no input held.
HRESULT STDMETHODCALLTYPE CSampleDmoBase::ProcessInput(DWORD dwInputStreamIndex, IMediaBuffer* pBuffer,
                                                       DWORD dwFlags, REFERENCE_TIME rtTimestamp,
                                                       REFERENCE_TIME rtTimelength) {
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!pBuffer) return E_POINTER;
    if (dwFlags & ~kInputBufferFlags) return E_INVALIDARG;
    CritSecGuard lock(&m_cs);
    if (!TypesSet()) return DMO_E_TYPE_NOT_SET;
    if (m_cFramesHeld != 0) return DMO_E_NOTACCEPTING;

    BYTE* pb = nullptr;
    DWORD cb = 0;
    HRESULT hr = pBuffer->GetBufferAndLength(&pb, &cb);
    if (FAILED(hr)) return hr;
    const DWORD cbFrame = m_fmtInput.nBlockAlign;
    // Partial frames are refused: with 4-byte frames, 1024 bytes are 256 frames and 1022 bytes are
    // an error.
    if (cb % cbFrame != 0) return E_INVALIDARG;
    const DWORD cFrames = cb / cbFrame;
    const DWORD cBlockFrames = BlockFrames();
    // A block DMO takes a short block, such as the last one of a stream, but not more than one
    // block.
    if (cBlockFrames != 0 && cFrames > cBlockFrames) return E_INVALIDARG;
    // An empty buffer succeeds with S_FALSE, meaning no output will come of it. It is answered
    // before the pointer check and before streaming starts, so a null data pointer is accepted
    // with zero length.
    if (cFrames == 0) return S_FALSE;
    if (!pb) return E_POINTER;

    hr = EnsureStreaming();
    if (FAILED(hr)) return hr;

    if (cBlockFrames != 0) {
        // The exception is turned into an HRESULT because it must not cross a COM method boundary.
        // The block is sized in output frames, which may differ in bytes from input frames.
        try {
            m_block.resize(size_t(cFrames) * m_fmtOutput.nBlockAlign);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        ProcessFrames(pb, m_block.data(), cFrames);
    } else {
        // m_pbInput points into this buffer's memory, so the buffer has to be held as long as the
        // pointer is used. DropInput clears both together.
        m_pInput = ComPtr<IMediaBuffer>(pBuffer);
        m_pbInput = pb;
    }
    m_cFramesHeld = cFrames;
    m_cFramesDone = 0;
    m_dwInputFlags = dwFlags;
    m_rtInputStart = rtTimestamp;
    m_rtInputLength = rtTimelength;
    return S_OK;
}

// Consumes the held frames when the client wants no output. A block DMO changed its state when the
// input arrived, so for it the frames are simply counted as done. If the scratch memory cannot be
// had, the input stays held.
HRESULT CSampleDmoBase::DiscardHeldOutput() {
    if (m_pbInput) {
        // The output goes nowhere, but the processing state moves on as if
        // it had been delivered.
        const DWORD cbOut = m_fmtOutput.nBlockAlign;
        // Works in pieces of up to 64 KB so that the scratch space stays small. With 4-byte output
        // frames a piece is 16384 frames, and 40000 held frames run as 16384, 16384 and 7232. A
        // frame above 64 KB goes singly; a piece of 0 frames would keep the loop from ending.
        const DWORD cChunk = cbOut > 65536 ? 1 : 65536 / cbOut;
        std::vector<BYTE> scratch;
        try {
            scratch.resize(size_t(cChunk) * cbOut);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        while (m_cFramesDone < m_cFramesHeld) {
            const DWORD c = m_cFramesHeld - m_cFramesDone < cChunk ? m_cFramesHeld - m_cFramesDone : cChunk;
            ProcessFrames(m_pbInput + size_t(m_cFramesDone) * m_fmtInput.nBlockAlign, scratch.data(), c);
            m_cFramesDone += c;
        }
    }
    // Changes nothing after the loop above, but marks the frames of a block DMO as done.
    m_cFramesDone = m_cFramesHeld;
    FinishInputIfDone();
    return S_OK;
}

// Delivers as many held frames as fit after the data already in the client's buffer. Input too
// long for one buffer comes out over several calls, with INCOMPLETE set while frames remain.
// S_FALSE means that nothing was produced.
HRESULT STDMETHODCALLTYPE CSampleDmoBase::ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                                        DMO_OUTPUT_DATA_BUFFER* pOutputBuffers, DWORD* pdwStatus) {
    if (pdwStatus) *pdwStatus = 0;
    if (dwFlags & ~DWORD(DMO_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER)) return E_INVALIDARG;
    if (cOutputBufferCount != 1) return E_INVALIDARG;
    if (!pOutputBuffers) return E_POINTER;
    CritSecGuard lock(&m_cs);
    if (!TypesSet()) return DMO_E_TYPE_NOT_SET;

    DMO_OUTPUT_DATA_BUFFER& out = pOutputBuffers[0];
    // Cleared before the early returns below, so the client does not read old flags or stamps
    // after S_FALSE.
    out.dwStatus = 0;
    out.rtTimestamp = 0;
    out.rtTimelength = 0;
    const DWORD cLeft = m_cFramesHeld - m_cFramesDone;
    if (cLeft == 0) return S_FALSE;

    if (!out.pBuffer) {
        if (dwFlags & DMO_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER) return DiscardHeldOutput();
        out.dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
        return S_FALSE;
    }

    BYTE* pb = nullptr;
    DWORD cbCurrent = 0;
    DWORD cbMax = 0;
    HRESULT hr = out.pBuffer->GetBufferAndLength(&pb, &cbCurrent);
    if (SUCCEEDED(hr)) hr = out.pBuffer->GetMaxLength(&cbMax);
    if (FAILED(hr)) return hr;

    const DWORD cbOutFrame = m_fmtOutput.nBlockAlign;
    // Comparing first keeps the unsigned subtraction from wrapping when the buffer is already
    // full. With a maximum of 1000 bytes, 100 in use and 8-byte frames, 900 bytes are left and 112
    // whole frames fit.
    const DWORD cFit = cbMax > cbCurrent ? (cbMax - cbCurrent) / cbOutFrame : 0;
    const DWORD c = cLeft < cFit ? cLeft : cFit;
    if (c == 0 || !pb) {
        out.dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
        return S_FALSE;
    }
    // The length is set before processing. If the buffer refuses it, neither the state nor
    // m_cFramesDone has moved, and the same frames can be asked for again.
    hr = out.pBuffer->SetLength(cbCurrent + c * cbOutFrame);
    if (FAILED(hr)) return hr;

    BYTE* pDest = pb + cbCurrent;
    // A held pointer means a streaming DMO, whose frames are processed now, straight into the
    // client's buffer. Otherwise the finished block is copied out from where the last call
    // stopped.
    if (m_pbInput)
        ProcessFrames(m_pbInput + size_t(m_cFramesDone) * m_fmtInput.nBlockAlign, pDest, c);
    else
        memcpy(pDest, m_block.data() + size_t(m_cFramesDone) * cbOutFrame, size_t(c) * cbOutFrame);

    // Flags of the input apply to each output cut from it, so a later piece of a sync-point buffer
    // is marked as a sync point too.
    if (m_dwInputFlags & DMO_INPUT_DATA_BUFFERF_SYNCPOINT) out.dwStatus |= DMO_OUTPUT_DATA_BUFFERF_SYNCPOINT;
    if (m_dwInputFlags & DMO_INPUT_DATA_BUFFERF_TIME) {
        out.dwStatus |= DMO_OUTPUT_DATA_BUFFERF_TIME;
        // Counted on without overflow: a stamp near the end of the range wraps.
        out.rtTimestamp = REFERENCE_TIME(ULONGLONG(m_rtInputStart) + ULONGLONG(FrameTime(m_cFramesDone)));
    }
    if (m_dwInputFlags & DMO_INPUT_DATA_BUFFERF_TIMELENGTH) {
        out.dwStatus |= DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH;
        // The length is the difference of two rounded offsets, so one piece ends exactly where the
        // next begins. At 44100 Hz in 100 ns units, two single frames last 226 and 227, which adds
        // up to the 453 of both together.
        out.rtTimelength = FrameTime(m_cFramesDone + c) - FrameTime(m_cFramesDone);
    }
    m_cFramesDone += c;
    if (m_cFramesDone < m_cFramesHeld)
        out.dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
    else
        FinishInputIfDone();
    return S_OK;
}

// Lets a client hold the object's lock across calls. A critical section can be entered again by
// the thread that owns it, so the locking client can go on calling the other methods while other
// threads wait.
HRESULT STDMETHODCALLTYPE CSampleDmoBase::Lock(LONG bLock) {
    const DWORD dwThread = GetCurrentThreadId();
    EnterCriticalSection(&m_cs);
    if (bLock) {
        // Stays entered until Lock(FALSE) from this thread.
        ++m_cClientLocks;
        m_dwClientLockThread = dwThread;
        return S_OK;
    }
    // An unlock without a matching lock from this thread is refused, since leaving a critical
    // section that the thread does not own would corrupt it. The counters are read after entering
    // because m_cs guards them.
    if (m_cClientLocks == 0 || m_dwClientLockThread != dwThread) {
        LeaveCriticalSection(&m_cs);
        return E_UNEXPECTED;
    }
    if (--m_cClientLocks == 0) m_dwClientLockThread = 0;
    // Two exits: one for the entry made by this call and one for the entry left by the matching
    // Lock(TRUE). After two locks, an unlock goes from 2 entries to 3 and back to 1, which agrees
    // with the remaining count.
    LeaveCriticalSection(&m_cs);
    LeaveCriticalSection(&m_cs);
    return S_OK;
}

// IMediaObjectInPlace

HRESULT STDMETHODCALLTYPE CSampleDmoBase::Process(ULONG ulSize, BYTE* pData, REFERENCE_TIME, DWORD dwFlags) {
    if (dwFlags & ~DWORD(DMO_INPLACE_ZERO)) return E_INVALIDARG;
    if (!pData && ulSize != 0) return E_POINTER;
    CritSecGuard lock(&m_cs);
    if (!TypesSet()) return DMO_E_TYPE_NOT_SET;
    // Input taken through ProcessInput comes out first, in order.
    if (m_cFramesHeld != 0) return DMO_E_NOTACCEPTING;
    const DWORD cbFrame = m_fmtInput.nBlockAlign;
    if (ulSize % cbFrame != 0) return E_INVALIDARG;
    HRESULT hr = EnsureStreaming();
    if (FAILED(hr)) return hr;
    // DMO_INPLACE_ZERO: the input is silence whatever the buffer holds, which
    // needs no work unless the state still has output to give.
    const bool fZero = (dwFlags & DMO_INPLACE_ZERO) != 0;
    // Silence in 8-bit PCM is the midpoint 0x80, as those samples are unsigned; in the other
    // formats, float included, it is zero bytes. The buffer is written even when processing is
    // skipped, because it is also the output.
    if (fZero && ulSize != 0) memset(pData, m_fmtInput.wBitsPerSample == 8 ? 0x80 : 0x00, ulSize);
    const bool fSkip = fZero && SilenceGivesSilence();
    if (ulSize != 0 && !fSkip) ProcessFrames(pData, pData, ulSize / cbFrame);
    return HasTail() ? S_FALSE : S_OK;
}

// Makes a new object with the same parameters, types and dirty state. Held input and processing
// state are not carried over, so the clone starts fresh.
HRESULT STDMETHODCALLTYPE CSampleDmoBase::Clone(IMediaObjectInPlace** ppMediaObject) {
    if (!ppMediaObject) return E_POINTER;
    *ppMediaObject = nullptr;
    double aValues[kSampleMaxParams];
    MediaTypeValue mtIn, mtOut;
    bool fDirty, fInputSet, fOutputSet;
    {
        // Everything needed is read under one lock, so the values and types belong together. The
        // lock is released before the new object is created and filled, so two objects' locks are
        // not held at once.
        CritSecGuard lock(&m_cs);
        OnGetParameters(aValues);
        fDirty = m_cChanges != m_cChangesClean;
        fInputSet = m_fInputSet;
        fOutputSet = m_fOutputSet;
        HRESULT hr = m_fInputSet ? MoCopyMediaType(mtIn.Get(), m_mtInput.Get()) : S_OK;
        if (SUCCEEDED(hr) && m_fOutputSet) hr = MoCopyMediaType(mtOut.Get(), m_mtOutput.Get());
        if (FAILED(hr)) return hr;
    }
    ComPtr<IMediaObject> pNew;
    HRESULT hr = CreateSampleDmo(*m_pInfo->pclsid, pNew.Put());
    if (FAILED(hr)) return hr;
    // The downcast relies on CreateSampleDmo returning an object built on this class.
    CSampleDmoBase* pClone = static_cast<CSampleDmoBase*>(pNew.Get());
    {
        CritSecGuard lock(&pClone->m_cs);
        hr = pClone->OnSetParameters(aValues);
        if (FAILED(hr)) return hr;
        // OnSetParameters is called directly and does not count as a change, so both counters are
        // still 0 here. Setting one to 1 makes the clone dirty like its source.
        if (fDirty) pClone->m_cChanges = 1;
    }
    // The input goes first, so that the output is then checked against it, as it was in the source
    // object.
    if (fInputSet) {
        hr = pClone->SetInputType(0, mtIn.Get(), 0);
        if (FAILED(hr)) return hr;
    }
    if (fOutputSet) {
        hr = pClone->SetOutputType(0, mtOut.Get(), 0);
        if (FAILED(hr)) return hr;
    }
    *ppMediaObject = static_cast<IMediaObjectInPlace*>(pClone);
    // Gives up the local reference without releasing it; that reference now belongs to the caller.
    pNew.Detach();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetLatency(REFERENCE_TIME* pLatencyTime) {
    if (!pLatencyTime) return E_POINTER;
    *pLatencyTime = 0;
    return S_OK;
}

// IQvxSampleParams

namespace {

// The index of the named parameter, or cParams when there is none.
DWORD FindParamIndex(const SampleDmoInfo* pInfo, const char* pszName) {
    // Names are compared exactly, including case. The count serves as the not-found answer because
    // it is one past the last valid index.
    for (DWORD i = 0; i < pInfo->cParams; ++i)
        if (strcmp(pInfo->pParams[i].pszName, pszName) == 0) return i;
    return pInfo->cParams;
}

}  // namespace

// OnSetParameters takes a complete set, so the current values are read, one is replaced and the
// whole goes back. The lock must be held throughout or a change made in between would be lost. The
// index is used unchecked; callers compare it with cParams first.
HRESULT CSampleDmoBase::SetParameterAt(DWORD dwIndex, double value) {
    double aValues[kSampleMaxParams];
    OnGetParameters(aValues);
    aValues[dwIndex] = value;
    HRESULT hr = OnSetParameters(aValues);
    // Counts accepted calls, so setting a value to what it already was also makes the object
    // dirty.
    if (SUCCEEDED(hr)) ++m_cChanges;
    return hr;
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::SetParameter(LPCSTR pszName, double value) {
    if (!pszName) return E_POINTER;
    // The lookup needs no lock, as m_pInfo is set in the constructor and not changed afterwards.
    const DWORD i = FindParamIndex(m_pInfo, pszName);
    if (i == m_pInfo->cParams) return E_INVALIDARG;
    CritSecGuard lock(&m_cs);
    return SetParameterAt(i, value);
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetParameter(LPCSTR pszName, double* pValue) {
    if (!pszName || !pValue) return E_POINTER;
    const DWORD i = FindParamIndex(m_pInfo, pszName);
    if (i == m_pInfo->cParams) return E_INVALIDARG;
    double aValues[kSampleMaxParams];
    CritSecGuard lock(&m_cs);
    OnGetParameters(aValues);
    *pValue = aValues[i];
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetParameterCount(DWORD* pcParams) {
    if (!pcParams) return E_POINTER;
    *pcParams = m_pInfo->cParams;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetParameterInfo(DWORD dwIndex, SampleParamInfo* pInfo) {
    if (!pInfo) return E_POINTER;
    if (dwIndex >= m_pInfo->cParams) return E_INVALIDARG;
    *pInfo = m_pInfo->pParams[dwIndex];
    return S_OK;
}

// IPersistStream

namespace {

// Sizes the stack buffers in Save and Load for the largest parameter table; RecordBytes gives the
// length for this sample.
constexpr DWORD kMaxRecordBytes = kSampleRecordHeaderBytes + 8 * kSampleMaxParams;

DWORD RecordBytes(const SampleDmoInfo* pInfo) { return kSampleRecordHeaderBytes + 8 * pInfo->cParams; }

// Stores the bits of a double low byte first, whatever the machine's byte order. 1.0 has the bits
// 3FF0000000000000, so it becomes six zero bytes, then F0 and 3F.
void PutDouble(BYTE* p, double v) {
    uint64_t u;
    memcpy(&u, &v, sizeof(u));
    for (int i = 0; i < 8; ++i) p[i] = BYTE(u >> (8 * i));
}

double GetDouble(const BYTE* p) {
    uint64_t u = 0;
    // Each byte is widened before the shift, since shifts of up to 56 bits would not fit in an
    // int.
    for (int i = 0; i < 8; ++i) u |= uint64_t(p[i]) << (8 * i);
    double v;
    memcpy(&v, &u, sizeof(v));
    return v;
}

// Reads up to cb bytes; *pcbRead < cb only at the end of the stream.
HRESULT ReadUpTo(IStream* pStm, BYTE* pb, ULONG cb, ULONG* pcbRead) {
    *pcbRead = 0;
    // A stream may return less than was asked for without being at its end, so reading goes on
    // until the count is met or a read brings nothing.
    while (*pcbRead < cb) {
        ULONG cbNow = 0;
        HRESULT hr = pStm->Read(pb + *pcbRead, cb - *pcbRead, &cbNow);
        if (FAILED(hr)) return hr;
        if (cbNow == 0) break;
        *pcbRead += cbNow;
    }
    return S_OK;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetClassID(CLSID* pClassID) {
    if (!pClassID) return E_POINTER;
    *pClassID = *m_pInfo->pclsid;
    return S_OK;
}

// Compares two counts instead of keeping a flag, which lets Save mark clean exactly the state that
// it wrote.
HRESULT STDMETHODCALLTYPE CSampleDmoBase::IsDirty() {
    CritSecGuard lock(&m_cs);
    return m_cChanges != m_cChangesClean ? S_OK : S_FALSE;
}

// Writes a header with version and value size, both low byte first, then the values in table
// order. Load expects the same layout.
HRESULT STDMETHODCALLTYPE CSampleDmoBase::Save(IStream* pStm, BOOL fClearDirty) {
    if (!pStm) return E_POINTER;
    const DWORD cParams = m_pInfo->cParams;
    double aValues[kSampleMaxParams];
    DWORD cChanges;
    {
        CritSecGuard lock(&m_cs);
        OnGetParameters(aValues);
        // Read under the same lock as the values, so the count describes exactly the values being
        // saved.
        cChanges = m_cChanges;
    }
    BYTE record[kMaxRecordBytes];
    const WORD cbValues = WORD(8 * cParams);
    record[0] = BYTE(kSampleRecordVersion);
    record[1] = BYTE(kSampleRecordVersion >> 8);
    record[2] = BYTE(cbValues);
    record[3] = BYTE(cbValues >> 8);
    for (DWORD i = 0; i < cParams; ++i) PutDouble(record + kSampleRecordHeaderBytes + 8 * i, aValues[i]);

    // Written outside the lock: the stream may be slow or call back.
    const ULONG cb = RecordBytes(m_pInfo);
    ULONG cbWritten = 0;
    HRESULT hr = pStm->Write(record, cb, &cbWritten);
    if (FAILED(hr)) return hr;
    // A short write counts as failure even when the stream reports success, and the object stays
    // dirty.
    if (cbWritten != cb) return STG_E_MEDIUMFULL;
    if (fClearDirty) {
        // A change made while writing keeps the object dirty.
        CritSecGuard lock(&m_cs);
        // If the count was 5 when the values were read and a setter made it 6 during the write, 5
        // is stored here and IsDirty still answers S_OK.
        m_cChangesClean = cChanges;
    }
    return S_OK;
}

// Reads and checks a whole record before touching the parameters, so a bad or cut-off one leaves
// them as they were. The stream is read outside the lock, as in Save.
HRESULT STDMETHODCALLTYPE CSampleDmoBase::Load(IStream* pStm) {
    if (!pStm) return E_POINTER;
    const DWORD cParams = m_pInfo->cParams;
    BYTE record[kMaxRecordBytes];
    ULONG cbRead = 0;
    HRESULT hr = ReadUpTo(pStm, record, kSampleRecordHeaderBytes, &cbRead);
    if (FAILED(hr)) return hr;
    if (cbRead < kSampleRecordHeaderBytes) return E_FAIL;
    const WORD wVersion = WORD(record[0] | record[1] << 8);
    // This size comes from the stream. Requiring it to equal 8 bytes per parameter also bounds the
    // second read to the space in the record buffer.
    const WORD cbValues = WORD(record[2] | record[3] << 8);
    // Nothing past the header is read for a record this sample cannot take.
    if (wVersion != kSampleRecordVersion || cbValues != 8 * cParams) return E_FAIL;
    hr = ReadUpTo(pStm, record + kSampleRecordHeaderBytes, cbValues, &cbRead);
    if (FAILED(hr)) return hr;
    if (cbRead < cbValues) return E_FAIL;

    double aValues[kSampleMaxParams];
    for (DWORD i = 0; i < cParams; ++i) aValues[i] = GetDouble(record + kSampleRecordHeaderBytes + 8 * i);
    CritSecGuard lock(&m_cs);
    hr = OnSetParameters(aValues);
    // The caller passed no bad argument; the record held a value outside the table's rules, so it
    // is reported like other bad data.
    if (hr == E_INVALIDARG) return E_FAIL;
    if (FAILED(hr)) return hr;
    // Loading counts as a change and then as the clean point. If a Save that read the older values
    // finishes afterwards, it stores its lower count and the object turns dirty, as the loaded
    // values are not the ones written.
    m_cChangesClean = ++m_cChanges;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetSizeMax(ULARGE_INTEGER* pcbSize) {
    if (!pcbSize) return E_POINTER;
    pcbSize->QuadPart = RecordBytes(m_pInfo);
    return S_OK;
}

// IKsPropertySet

HRESULT CSampleDmoBase::CheckProperty(REFGUID guidPropSet, DWORD dwPropID) const {
    // A sample without a property set refuses them all. The set is checked before the id, so the
    // caller can tell an unknown set from an unknown id.
    if (!m_pInfo->pPropSet || !IsEqualGUID(guidPropSet, *m_pInfo->pPropSet)) return kSamplePropSetUnsupported;
    if (dwPropID >= m_pInfo->cParams) return kSamplePropIdUnsupported;
    return S_OK;
}

// The property id is the parameter's index in the table, so a property set and a named parameter
// end in the same SetParameterAt call. The instance data is ignored.
HRESULT STDMETHODCALLTYPE CSampleDmoBase::Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID, DWORD,
                                              LPVOID pPropData, DWORD cbPropData) {
    HRESULT hr = CheckProperty(guidPropSet, dwPropID);
    if (FAILED(hr)) return hr;
    if (!pPropData) return E_POINTER;
    if (cbPropData < sizeof(double)) return E_INVALIDARG;
    double value;
    // Copied bytewise because the client's pointer need not be aligned for a double. Extra bytes
    // in a larger buffer are ignored.
    memcpy(&value, pPropData, sizeof(value));
    CritSecGuard lock(&m_cs);
    return SetParameterAt(dwPropID, value);
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID, DWORD,
                                              LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) {
    HRESULT hr = CheckProperty(guidPropSet, dwPropID);
    if (FAILED(hr)) return hr;
    if (!pcbReturned) return E_POINTER;
    *pcbReturned = 0;
    // A null data pointer with zero size asks how much room is needed; null with a size is an
    // error.
    if (!pPropData) {
        if (cbPropData != 0) return E_POINTER;
        *pcbReturned = sizeof(double);   // the size query
        return S_OK;
    }
    if (cbPropData < sizeof(double)) return E_INVALIDARG;
    double aValues[kSampleMaxParams];
    {
        // The lock covers just the reading of the values; the client's memory is written after it
        // is released.
        CritSecGuard lock(&m_cs);
        OnGetParameters(aValues);
    }
    memcpy(pPropData, &aValues[dwPropID], sizeof(double));
    *pcbReturned = sizeof(double);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSampleDmoBase::QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) {
    if (!pTypeSupport) return E_POINTER;
    *pTypeSupport = 0;
    HRESULT hr = CheckProperty(guidPropSet, dwPropID);
    if (FAILED(hr)) return hr;
    *pTypeSupport = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
    return S_OK;
}

// ISpecifyPropertyPages

HRESULT STDMETHODCALLTYPE CSampleDmoBase::GetPages(CAUUID* pPages) {
    if (!pPages) return E_POINTER;
    pPages->cElems = 0;
    pPages->pElems = nullptr;
    if (!m_pInfo->pPage) return S_OK;
    // COM's task allocator is required here, because the caller frees the array with
    // CoTaskMemFree. The count stays 0 until the allocation has succeeded.
    pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pPages->pElems) return E_OUTOFMEMORY;
    pPages->pElems[0] = *m_pInfo->pPage;
    pPages->cElems = 1;
    return S_OK;
}
