// A configurable stand-in for a hosted DMO. It implements IMediaObject with a
// real reference count, offers the media types it is configured with, stores
// the types it accepts, copies input to output unless a hook replaces that,
// and records every IMediaObject call so tests can check what a caller did.
#pragma once

#include "support/sdk.h"

#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class FakeDmo;

// Answers SetInputType / SetOutputType for a type that is not being cleared.
// Only S_OK stores the type; any other answer (S_FALSE included) leaves the
// current type as it was.
using TypeVerdict = std::function<HRESULT(DWORD dwStream, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags)>;

struct Verdict {
    static TypeVerdict AcceptAll();
    static TypeVerdict Refuse(HRESULT hr = DMO_E_TYPE_NOT_ACCEPTED);
    // S_OK for the listed subtypes, `otherwise` for the rest.
    static TypeVerdict AcceptSubtypes(std::vector<GUID> subtypes, HRESULT otherwise = DMO_E_TYPE_NOT_ACCEPTED);
    // S_OK for types equal (SameType) to one in the list, `otherwise` for the rest.
    static TypeVerdict AcceptMatching(std::vector<TestType> types, HRESULT otherwise = DMO_E_TYPE_NOT_ACCEPTED);
    // `hr` where the predicate holds, the `otherwise` verdict elsewhere.
    static TypeVerdict AnswerIf(std::function<bool(const DMO_MEDIA_TYPE*)> pred, HRESULT hr,
                                TypeVerdict otherwise = AcceptAll());
    static TypeVerdict AnswerForSubtypes(std::vector<GUID> subtypes, HRESULT hr, TypeVerdict otherwise = AcceptAll());
};

// Hooks that replace the default streaming behaviour. They run without any of
// the fake's locks held and may call the Default* members to fall back.
using ProcessInputHook = std::function<HRESULT(FakeDmo& dmo, DWORD dwStream, IMediaBuffer* pBuffer, DWORD dwFlags,
                                               REFERENCE_TIME rtTimestamp, REFERENCE_TIME rtTimelength)>;
using ProcessOutputHook = std::function<HRESULT(FakeDmo& dmo, DWORD dwFlags, DWORD cOutputBufferCount,
                                                DMO_OUTPUT_DATA_BUFFER* pOutputBuffers, DWORD* pdwStatus)>;
using InputStatusHook = std::function<HRESULT(FakeDmo& dmo, DWORD dwStream, DWORD* pdwFlags)>;

// A forced QueryInterface answer for one IID. With givePointer the caller
// gets an added reference on the interface the fake would normally hand out
// for that IID (its IUnknown when it has none); without it *ppv is null.
struct QiAnswer {
    IID iid;
    HRESULT hr;
    bool givePointer;
};

struct FakeDmoConfig {
    DWORD inputStreams = 1;
    DWORD outputStreams = 1;
    bool failStreamCount = false;   // GetStreamCount answers E_FAIL

    // Offered types, [stream][type index]. Missing streams offer nothing.
    std::vector<std::vector<TestType>> inputTypes;
    std::vector<std::vector<TestType>> outputTypes;

    // Empty means accept everything.
    TypeVerdict inputVerdict;
    TypeVerdict outputVerdict;

    DWORD inputSize = 0;
    DWORD maxLookahead = 0;
    DWORD inputAlignment = 1;
    DWORD outputSize = 0;
    DWORD outputAlignment = 1;
    bool sizeInfoNeedsType = false;   // size queries answer DMO_E_TYPE_NOT_SET on a stream with no type

    DWORD inputStreamFlags = 0;    // DMO_INPUT_STREAMF_*
    DWORD outputStreamFlags = 0;   // DMO_OUTPUT_STREAMF_*

    REFERENCE_TIME inputMaxLatency = 0;
    HRESULT getInputMaxLatencyResult = S_OK;   // e.g. E_NOTIMPL
    HRESULT setInputMaxLatencyResult = S_OK;

    // Further interfaces QueryInterface answers, each pointer already of the
    // interface its IID names. Read by Create, which takes a reference on
    // each; use FakeDmo::AddInterface afterwards.
    std::vector<std::pair<IID, IUnknown*>> extraInterfaces;
    std::vector<QiAnswer> qiAnswers;   // checked before anything else

    // Method name -> answer given instead of running the method at all (the
    // call is still recorded). Out values are left untouched.
    std::map<std::string, HRESULT> forcedResults;

    // The output stream the pass-through copier writes to.
    DWORD passThroughOutput = 0;
    // GetOutputType offers the current input type of the same stream first,
    // once one is set, ahead of outputTypes.
    bool offerInputTypeAsOutput = false;

    ProcessInputHook processInputHook;
    ProcessOutputHook processOutputHook;
    InputStatusHook inputStatusHook;

    FakeDmoConfig& OfferInput(DWORD dwStream, const TestType& t);
    FakeDmoConfig& OfferOutput(DWORD dwStream, const TestType& t);
    // Offers t on input stream 0 and output stream 0.
    FakeDmoConfig& Offer(const TestType& t) { return OfferInput(0, t).OfferOutput(0, t); }

    // Runs at the start of every IMediaObject call, after it is recorded and
    // without the fake's locks held, with the method's name: lets a test call
    // back into whatever called the fake.
    std::function<void(FakeDmo& dmo, const std::string& method)> onCall;
};

// What was passed for a media type: taken from the caller's structure before
// the call ran.
struct TypeSummary {
    bool present = false;
    GUID majortype{};
    GUID subtype{};
    GUID formattype{};
    ULONG cbFormat = 0;
    std::vector<BYTE> format;   // copy of pbFormat[0, cbFormat) when pbFormat was set

    // Null when absent or shorter than the 16 bytes of the basic wave fields.
    const WAVEFORMATEX* Wave() const;
    // Same GUIDs, cbFormat and format bytes as t.
    bool Matches(const TestType& t) const;
};

struct FakeCall {
    std::string method;               // the IMediaObject method, e.g. "SetInputType"
    DWORD stream = 0;                 // stream index, where the method takes one
    DWORD flags = 0;                  // dwFlags of Set*Type, ProcessInput, ProcessOutput; bLock of Lock
    DWORD typeIndex = 0;              // Get*Type
    TypeSummary type;                 // Set*Type
    DWORD bufferLength = 0;           // ProcessInput: length of the buffer passed
    DWORD bufferCount = 0;            // ProcessOutput: cOutputBufferCount
    REFERENCE_TIME timestamp = 0;     // ProcessInput
    REFERENCE_TIME timelength = 0;    // ProcessInput
    REFERENCE_TIME latency = 0;       // SetInputMaxLatency
    HRESULT result = S_OK;            // what the fake answered
};

class FakeDmo final : public IMediaObject {
public:
    // One reference, owned by the caller.
    static FakeDmo* Create(const FakeDmoConfig& config = FakeDmoConfig());

    // The configuration in use. Change it between calls, not during them.
    FakeDmoConfig& Config() { return m_config; }
    void AddInterface(const IID& iid, IUnknown* pUnk);   // takes a reference

    // IUnknown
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

    // The pass-through behaviour, for hooks that fall back to it.
    // ProcessInput keeps the buffer when none is held (DMO_E_NOTACCEPTING
    // otherwise). ProcessOutput appends as much of the held input as fits to
    // the buffer of output stream passThroughOutput, puts the input's
    // sync-point/time/time-length flags and times on the first chunk, sets
    // DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE while bytes remain, and answers
    // S_FALSE when it wrote nothing. With no buffer on that stream it drops
    // the input under DMO_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER and otherwise
    // keeps it and reports it as incomplete.
    HRESULT DefaultProcessInput(DWORD dwStream, IMediaBuffer* pBuffer, DWORD dwFlags, REFERENCE_TIME rtTimestamp,
                                REFERENCE_TIME rtTimelength);
    HRESULT DefaultProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount, DMO_OUTPUT_DATA_BUFFER* pOutputBuffers,
                                 DWORD* pdwStatus);
    HRESULT DefaultGetInputStatus(DWORD dwStream, DWORD* pdwFlags);

    // State.
    std::optional<TestType> InputType(DWORD dwStream) const;    // the current type, if any
    std::optional<TestType> OutputType(DWORD dwStream) const;
    bool HoldsInput() const;
    DWORD HeldBytesLeft() const;
    void DropInput();                                            // releases held input, as Flush does
    bool ResourcesAllocated() const;                             // between Allocate and Free
    bool Locked() const;                                         // last Lock argument was nonzero
    REFERENCE_TIME LastSetMaxLatency() const;                    // 0 until SetInputMaxLatency ran
    ULONG RefCount() const { return ULONG(m_cRef.load()); }

    // The call record.
    std::vector<FakeCall> Calls() const;
    std::vector<FakeCall> CallsTo(const std::string& method) const;
    std::vector<std::string> CallNames() const;
    size_t CallCount(const std::string& method) const;
    // The last call to the method; an entry with an empty name when there was none.
    FakeCall LastCall(const std::string& method) const;
    void ClearCalls();

    static LONG LiveCount();

private:
    explicit FakeDmo(const FakeDmoConfig& config);
    ~FakeDmo();

    size_t Record(FakeCall call);
    HRESULT Finish(size_t id, HRESULT hr);
    bool Forced(const char* method, HRESULT* phr) const;
    IUnknown* NaturalInterface(REFIID riid);   // counted, or null
    HRESULT GetType(bool input, DWORD dwStream, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt);
    HRESULT SetType(bool input, DWORD dwStream, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags);
    HRESULT CurrentType(bool input, DWORD dwStream, DMO_MEDIA_TYPE* pmt);
    void DropInputLocked();

    std::atomic<LONG> m_cRef{1};
    FakeDmoConfig m_config;
    std::vector<std::pair<IID, IUnknown*>> m_extras;   // counted

    mutable std::mutex m_stateLock;
    std::map<DWORD, TestType> m_inputTypes;
    std::map<DWORD, TestType> m_outputTypes;
    IMediaBuffer* m_held = nullptr;   // counted
    DWORD m_heldLength = 0;
    DWORD m_heldOffset = 0;
    DWORD m_heldFlags = 0;
    REFERENCE_TIME m_heldTimestamp = 0;
    REFERENCE_TIME m_heldTimelength = 0;
    bool m_firstChunkPending = false;
    bool m_allocated = false;
    bool m_locked = false;
    REFERENCE_TIME m_lastLatency = 0;

    mutable std::mutex m_callLock;
    std::vector<FakeCall> m_calls;
    size_t m_callBase = 0;   // id of m_calls[0]
};
