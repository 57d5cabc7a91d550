#include "kit/FakeDmo.h"

#include <algorithm>
#include <cstring>

namespace {

// Atomic, so the count stays exact when objects are created and released on different threads.
std::atomic<LONG> g_liveDmos{0};

FakeCall Call(const char* method, DWORD dwStream = 0) {
    FakeCall c;
    c.method = method;
    c.stream = dwStream;
    return c;
}

// The format block is copied because the log entry outlives the call, after which the caller may
// free its type. A null pmt leaves present at its default, which keeps "no type passed" apart from
// an empty type.
TypeSummary Summarize(const DMO_MEDIA_TYPE* pmt) {
    TypeSummary s;
    if (!pmt) return s;
    s.present = true;
    s.majortype = pmt->majortype;
    s.subtype = pmt->subtype;
    s.formattype = pmt->formattype;
    s.cbFormat = pmt->cbFormat;
    // cbFormat above keeps the caller's number even when there are no bytes to copy: a cbFormat of
    // 18 with a null pbFormat is logged as cbFormat 18 with an empty format.
    if (pmt->pbFormat && pmt->cbFormat) s.format.assign(pmt->pbFormat, pmt->pbFormat + pmt->cbFormat);
    return s;
}

// Reads pmt without a check, so it must not be null; SetType returns E_POINTER for a null type
// before it asks a verdict.
bool HasSubtype(const std::vector<GUID>& subtypes, const DMO_MEDIA_TYPE* pmt) {
    return std::any_of(subtypes.begin(), subtypes.end(),
                       [pmt](const GUID& g) { return IsEqualGUID(g, pmt->subtype); });
}

}  // namespace

// --- Verdicts ---------------------------------------------------------------

TypeVerdict Verdict::AcceptAll() {
    return [](DWORD, const DMO_MEDIA_TYPE*, DWORD) -> HRESULT { return S_OK; };
}

TypeVerdict Verdict::Refuse(HRESULT hr) {
    return [hr](DWORD, const DMO_MEDIA_TYPE*, DWORD) { return hr; };
}

TypeVerdict Verdict::AcceptSubtypes(std::vector<GUID> subtypes, HRESULT otherwise) {
    // The list is moved into the closure because the verdict is called long after this function
    // has returned.
    return [subtypes = std::move(subtypes), otherwise](DWORD, const DMO_MEDIA_TYPE* pmt, DWORD) {
        return HasSubtype(subtypes, pmt) ? S_OK : otherwise;
    };
}

TypeVerdict Verdict::AcceptMatching(std::vector<TestType> types, HRESULT otherwise) {
    return [types = std::move(types), otherwise](DWORD, const DMO_MEDIA_TYPE* pmt, DWORD) {
        const bool found =
            std::any_of(types.begin(), types.end(), [pmt](const TestType& t) { return t.Equals(pmt); });
        return found ? S_OK : otherwise;
    };
}

TypeVerdict Verdict::AnswerIf(std::function<bool(const DMO_MEDIA_TYPE*)> pred, HRESULT hr, TypeVerdict otherwise) {
    // The predicate is asked first, so with nested rules the outermost match decides. An empty
    // otherwise accepts what the predicate lets through. hr may also be a success code such as
    // S_FALSE, which SetType passes on without storing the type.
    return [pred = std::move(pred), hr, otherwise = std::move(otherwise)](DWORD s, const DMO_MEDIA_TYPE* pmt,
                                                                          DWORD f) {
        if (pred(pmt)) return hr;
        return otherwise ? otherwise(s, pmt, f) : S_OK;
    };
}

TypeVerdict Verdict::AnswerForSubtypes(std::vector<GUID> subtypes, HRESULT hr, TypeVerdict otherwise) {
    return AnswerIf([subtypes = std::move(subtypes)](const DMO_MEDIA_TYPE* pmt) { return HasSubtype(subtypes, pmt); },
                    hr, std::move(otherwise));
}

// --- Config and record helpers ----------------------------------------------

FakeDmoConfig& FakeDmoConfig::OfferInput(DWORD dwStream, const TestType& t) {
    // Grows the list up to the stream's index, leaving skipped streams with empty lists: a first
    // offer on stream 2 creates empty entries for 0 and 1. The stream count in inputStreams is not
    // raised, so an offer beyond it stays out of reach behind DMO_E_INVALIDSTREAMINDEX.
    if (inputTypes.size() <= dwStream) inputTypes.resize(dwStream + 1);
    inputTypes[dwStream].push_back(t);
    return *this;
}

FakeDmoConfig& FakeDmoConfig::OfferOutput(DWORD dwStream, const TestType& t) {
    if (outputTypes.size() <= dwStream) outputTypes.resize(dwStream + 1);
    outputTypes[dwStream].push_back(t);
    return *this;
}

const WAVEFORMATEX* TypeSummary::Wave() const {
    // 16 bytes is the size of a PCMWAVEFORMAT, which ends before cbSize, so read cbSize only when
    // the format has at least 18 bytes. The pointer leads into the format vector and is valid only
    // while this summary lives and its format is unchanged.
    return format.size() >= 16 ? reinterpret_cast<const WAVEFORMATEX*>(format.data()) : nullptr;
}

bool TypeSummary::Matches(const TestType& t) const {
    const DMO_MEDIA_TYPE* p = t.Get();
    // Both the declared size and the copied bytes must agree, so a type logged with a size but no
    // bytes does not match one that has them. An absent type matches nothing.
    return present && IsEqualGUID(majortype, p->majortype) && IsEqualGUID(subtype, p->subtype) &&
           IsEqualGUID(formattype, p->formattype) && cbFormat == p->cbFormat && format == t.Format();
}

// --- Lifetime ---------------------------------------------------------------

FakeDmo::FakeDmo(const FakeDmoConfig& config) : m_config(config) {
    ++g_liveDmos;
    // AddInterface takes this object's own references and files them in m_extras, the one list
    // NaturalInterface searches, so the config's copy can be emptied afterwards.
    for (const auto& e : m_config.extraInterfaces) AddInterface(e.first, e.second);
    m_config.extraInterfaces.clear();
}

FakeDmo::~FakeDmo() {
    // Called without m_stateLock: the last reference is gone, so no other thread may still be
    // using the object.
    DropInputLocked();
    for (auto& e : m_extras) e.second->Release();
    --g_liveDmos;
}

FakeDmo* FakeDmo::Create(const FakeDmoConfig& config) { return new FakeDmo(config); }

LONG FakeDmo::LiveCount() { return g_liveDmos.load(); }

void FakeDmo::AddInterface(const IID& iid, IUnknown* pUnk) {
    // Ignoring null keeps m_extras free of null entries, which the destructor and NaturalInterface
    // rely on when they call through them.
    if (!pUnk) return;
    pUnk->AddRef();
    std::lock_guard<std::mutex> g(m_stateLock);
    m_extras.emplace_back(iid, pUnk);
}

// Gives back a pointer that already carries a reference for the caller, or null when the interface
// is unknown. IUnknown and IMediaObject yield the same pointer, as COM identity requires. If an
// IID was added twice, the earlier entry wins.
IUnknown* FakeDmo::NaturalInterface(REFIID riid) {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaObject)) {
        AddRef();
        return static_cast<IMediaObject*>(this);
    }
    std::lock_guard<std::mutex> g(m_stateLock);
    for (auto& e : m_extras) {
        if (IsEqualIID(riid, e.first)) {
            e.second->AddRef();
            return e.second;
        }
    }
    return nullptr;
}

HRESULT FakeDmo::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Configured answers come before the natural ones and may pair any result with or without a
    // pointer, for instance S_OK with *ppv left null, or a failure code with a live pointer. The
    // first entry for an IID decides.
    for (const QiAnswer& a : m_config.qiAnswers) {
        if (!IsEqualIID(riid, a.iid)) continue;
        if (a.givePointer) {
            IUnknown* p = NaturalInterface(riid);
            // A pointer was asked for but the interface is not supported, so the object hands out
            // itself. The added reference balances the caller's Release; only the IUnknown methods
            // are meaningful through this pointer.
            if (!p) {
                AddRef();
                p = static_cast<IMediaObject*>(this);
            }
            *ppv = p;
        }
        return a.hr;
    }
    IUnknown* p = NaturalInterface(riid);
    if (!p) return E_NOINTERFACE;
    *ppv = p;
    return S_OK;
}

ULONG FakeDmo::AddRef() { return ULONG(++m_cRef); }

ULONG FakeDmo::Release() {
    // The count is kept in a local because members no longer exist after delete this.
    const LONG c = --m_cRef;
    if (c == 0) delete this;
    return ULONG(c);
}

// --- Record -----------------------------------------------------------------

size_t FakeDmo::Record(FakeCall call) {
    // The name is copied now because call is moved into the log below, and only when there is a
    // hook to receive it.
    const std::string method = m_config.onCall ? call.method : std::string();
    size_t id;
    {
        std::lock_guard<std::mutex> g(m_callLock);
        m_calls.push_back(std::move(call));
        // Ids keep counting across ClearCalls. With three calls cleared, m_callBase is 3, so the
        // next two calls get ids 3 and 4 although they sit at positions 0 and 1.
        id = m_callBase + m_calls.size() - 1;
    }
    // Runs after m_callLock is released, so the hook can read the log or call the fake again
    // without deadlock. The call is already logged at this point, but its result is not yet known.
    if (m_config.onCall) m_config.onCall(*this, method);
    return id;
}

HRESULT FakeDmo::Finish(size_t id, HRESULT hr) {
    std::lock_guard<std::mutex> g(m_callLock);
    // The log may have been cleared between Record and Finish, for example by the onCall hook. An
    // id of 2 with m_callBase at 3 is then skipped, so the result does not land on another call's
    // entry. hr is returned either way, which lets callers end with return Finish(...).
    if (id >= m_callBase && id - m_callBase < m_calls.size()) m_calls[id - m_callBase].result = hr;
    return hr;
}

// On false *phr is untouched, so callers must not read it. On true they return at once, skipping
// argument checks, out parameters and state changes: a forced S_OK for GetStreamCount leaves both
// counts unwritten.
bool FakeDmo::Forced(const char* method, HRESULT* phr) const {
    auto it = m_config.forcedResults.find(method);
    if (it == m_config.forcedResults.end()) return false;
    *phr = it->second;
    return true;
}

std::vector<FakeCall> FakeDmo::Calls() const {
    std::lock_guard<std::mutex> g(m_callLock);
    // Returned by value, so a test can walk the list while other threads add calls.
    return m_calls;
}

std::vector<FakeCall> FakeDmo::CallsTo(const std::string& method) const {
    std::lock_guard<std::mutex> g(m_callLock);
    std::vector<FakeCall> out;
    for (const FakeCall& c : m_calls)
        if (c.method == method) out.push_back(c);
    return out;
}

std::vector<std::string> FakeDmo::CallNames() const {
    std::lock_guard<std::mutex> g(m_callLock);
    std::vector<std::string> out;
    for (const FakeCall& c : m_calls) out.push_back(c.method);
    return out;
}

size_t FakeDmo::CallCount(const std::string& method) const {
    std::lock_guard<std::mutex> g(m_callLock);
    return size_t(std::count_if(m_calls.begin(), m_calls.end(), [&](const FakeCall& c) { return c.method == method; }));
}

FakeCall FakeDmo::LastCall(const std::string& method) const {
    std::lock_guard<std::mutex> g(m_callLock);
    for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it)
        if (it->method == method) return *it;
    // No match gives a default FakeCall and no error; use CallCount to tell that apart from a real
    // entry.
    return FakeCall();
}

void FakeDmo::ClearCalls() {
    std::lock_guard<std::mutex> g(m_callLock);
    // The base must grow by the old size before the clear, or old ids would be handed out again.
    m_callBase += m_calls.size();
    m_calls.clear();
}

// --- State ------------------------------------------------------------------

std::optional<TestType> FakeDmo::InputType(DWORD dwStream) const {
    // Takes m_stateLock itself, and std::mutex is not recursive, so code already holding that lock
    // must not call this.
    std::lock_guard<std::mutex> g(m_stateLock);
    auto it = m_inputTypes.find(dwStream);
    if (it == m_inputTypes.end()) return std::nullopt;
    return it->second;
}

std::optional<TestType> FakeDmo::OutputType(DWORD dwStream) const {
    std::lock_guard<std::mutex> g(m_stateLock);
    auto it = m_outputTypes.find(dwStream);
    if (it == m_outputTypes.end()) return std::nullopt;
    return it->second;
}

bool FakeDmo::HoldsInput() const {
    std::lock_guard<std::mutex> g(m_stateLock);
    return m_held != nullptr;
}

DWORD FakeDmo::HeldBytesLeft() const {
    std::lock_guard<std::mutex> g(m_stateLock);
    // The offset grows only by bytes counted within m_heldLength, so the subtraction cannot wrap:
    // 100 bytes with 60 copied gives 40. An empty held buffer also gives 0; HoldsInput tells the
    // two cases apart.
    return m_held ? m_heldLength - m_heldOffset : 0;
}

void FakeDmo::DropInput() {
    std::lock_guard<std::mutex> g(m_stateLock);
    DropInputLocked();
}

// The caller must hold m_stateLock, except in the destructor. The buffer's Release runs under that
// lock, so it must not call back into methods that take it.
void FakeDmo::DropInputLocked() {
    if (m_held) m_held->Release();
    m_held = nullptr;
    m_heldLength = m_heldOffset = 0;
    m_firstChunkPending = false;
}

bool FakeDmo::ResourcesAllocated() const {
    std::lock_guard<std::mutex> g(m_stateLock);
    return m_allocated;
}

bool FakeDmo::Locked() const {
    std::lock_guard<std::mutex> g(m_stateLock);
    return m_locked;
}

REFERENCE_TIME FakeDmo::LastSetMaxLatency() const {
    std::lock_guard<std::mutex> g(m_stateLock);
    return m_lastLatency;
}

// --- IMediaObject: streams and types ----------------------------------------

HRESULT FakeDmo::GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) {
    const size_t id = Record(Call("GetStreamCount"));
    HRESULT hr;
    if (Forced("GetStreamCount", &hr)) return Finish(id, hr);
    if (m_config.failStreamCount) return Finish(id, E_FAIL);
    if (!pcInputStreams || !pcOutputStreams) return Finish(id, E_POINTER);
    *pcInputStreams = m_config.inputStreams;
    *pcOutputStreams = m_config.outputStreams;
    return Finish(id, S_OK);
}

HRESULT FakeDmo::GetInputStreamInfo(DWORD dwInputStreamIndex, DWORD* pdwFlags) {
    const size_t id = Record(Call("GetInputStreamInfo", dwInputStreamIndex));
    HRESULT hr;
    if (Forced("GetInputStreamInfo", &hr)) return Finish(id, hr);
    // The index is checked before the pointer, so a bad index with a null pdwFlags reports the
    // index.
    if (dwInputStreamIndex >= m_config.inputStreams) return Finish(id, DMO_E_INVALIDSTREAMINDEX);
    if (!pdwFlags) return Finish(id, E_POINTER);
    *pdwFlags = m_config.inputStreamFlags;
    return Finish(id, S_OK);
}

HRESULT FakeDmo::GetOutputStreamInfo(DWORD dwOutputStreamIndex, DWORD* pdwFlags) {
    const size_t id = Record(Call("GetOutputStreamInfo", dwOutputStreamIndex));
    HRESULT hr;
    if (Forced("GetOutputStreamInfo", &hr)) return Finish(id, hr);
    if (dwOutputStreamIndex >= m_config.outputStreams) return Finish(id, DMO_E_INVALIDSTREAMINDEX);
    if (!pdwFlags) return Finish(id, E_POINTER);
    *pdwFlags = m_config.outputStreamFlags;
    return Finish(id, S_OK);
}

HRESULT FakeDmo::GetType(bool input, DWORD dwStream, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) {
    if (dwStream >= (input ? m_config.inputStreams : m_config.outputStreams)) return DMO_E_INVALIDSTREAMINDEX;
    if (!input && m_config.offerInputTypeAsOutput) {
        if (std::optional<TestType> in = InputType(dwStream)) {
            if (dwTypeIndex == 0) return pmt ? in->CopyTo(pmt) : S_OK;
            --dwTypeIndex;
        }
    }
    const auto& lists = input ? m_config.inputTypes : m_config.outputTypes;
    if (dwStream >= lists.size() || dwTypeIndex >= lists[dwStream].size()) return DMO_E_NO_MORE_ITEMS;
    if (!pmt) return S_OK;
    return lists[dwStream][dwTypeIndex].CopyTo(pmt);
}

HRESULT FakeDmo::GetInputType(DWORD dwInputStreamIndex, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) {
    FakeCall c = Call("GetInputType", dwInputStreamIndex);
    // Logged before any check, so refused and forced calls keep their arguments too.
    c.typeIndex = dwTypeIndex;
    const size_t id = Record(std::move(c));
    HRESULT hr;
    if (Forced("GetInputType", &hr)) return Finish(id, hr);
    return Finish(id, GetType(true, dwInputStreamIndex, dwTypeIndex, pmt));
}

HRESULT FakeDmo::GetOutputType(DWORD dwOutputStreamIndex, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) {
    FakeCall c = Call("GetOutputType", dwOutputStreamIndex);
    c.typeIndex = dwTypeIndex;
    const size_t id = Record(std::move(c));
    HRESULT hr;
    if (Forced("GetOutputType", &hr)) return Finish(id, hr);
    return Finish(id, GetType(false, dwOutputStreamIndex, dwTypeIndex, pmt));
}

HRESULT FakeDmo::SetType(bool input, DWORD dwStream, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) {
    if (dwStream >= (input ? m_config.inputStreams : m_config.outputStreams)) return DMO_E_INVALIDSTREAMINDEX;
    if (dwFlags & ~DWORD(DMO_SET_TYPEF_TEST_ONLY | DMO_SET_TYPEF_CLEAR)) return E_INVALIDARG;
    auto& current = input ? m_inputTypes : m_outputTypes;
    // Clearing is handled before pmt is looked at, so a null type is accepted here. Clearing a
    // stream that has no type also succeeds.
    if (dwFlags & DMO_SET_TYPEF_CLEAR) {
        std::lock_guard<std::mutex> g(m_stateLock);
        current.erase(dwStream);
        return S_OK;
    }
    if (!pmt) return E_POINTER;
    // The verdict runs unlocked so that it may look at the fake.
    const TypeVerdict verdict = input ? m_config.inputVerdict : m_config.outputVerdict;
    const HRESULT hr = verdict ? verdict(dwStream, pmt, dwFlags) : S_OK;
    // Only an exact S_OK stores the type. After S_FALSE, a failure or a test-only call the
    // previous type stays in force, and the verdict's answer is returned unchanged.
    if (hr == S_OK && !(dwFlags & DMO_SET_TYPEF_TEST_ONLY)) {
        TestType t(*pmt);
        std::lock_guard<std::mutex> g(m_stateLock);
        current[dwStream] = std::move(t);
    }
    return hr;
}

HRESULT FakeDmo::SetInputType(DWORD dwInputStreamIndex, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) {
    FakeCall c = Call("SetInputType", dwInputStreamIndex);
    c.flags = dwFlags;
    // Summarized before Record, so the onCall hook already finds the type in the log, even if it
    // is refused later.
    c.type = Summarize(pmt);
    const size_t id = Record(std::move(c));
    HRESULT hr;
    if (Forced("SetInputType", &hr)) return Finish(id, hr);
    return Finish(id, SetType(true, dwInputStreamIndex, pmt, dwFlags));
}

HRESULT FakeDmo::SetOutputType(DWORD dwOutputStreamIndex, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) {
    FakeCall c = Call("SetOutputType", dwOutputStreamIndex);
    c.flags = dwFlags;
    c.type = Summarize(pmt);
    const size_t id = Record(std::move(c));
    HRESULT hr;
    if (Forced("SetOutputType", &hr)) return Finish(id, hr);
    return Finish(id, SetType(false, dwOutputStreamIndex, pmt, dwFlags));
}

HRESULT FakeDmo::CurrentType(bool input, DWORD dwStream, DMO_MEDIA_TYPE* pmt) {
    if (dwStream >= (input ? m_config.inputStreams : m_config.outputStreams)) return DMO_E_INVALIDSTREAMINDEX;
    // The lock stays held through CopyTo, so the stored type cannot be replaced or cleared halfway
    // through the copy.
    std::lock_guard<std::mutex> g(m_stateLock);
    const auto& current = input ? m_inputTypes : m_outputTypes;
    auto it = current.find(dwStream);
    // A missing type is reported before a null pmt is.
    if (it == current.end()) return DMO_E_TYPE_NOT_SET;
    if (!pmt) return E_POINTER;
    return it->second.CopyTo(pmt);
}

HRESULT FakeDmo::GetInputCurrentType(DWORD dwInputStreamIndex, DMO_MEDIA_TYPE* pmt) {
    const size_t id = Record(Call("GetInputCurrentType", dwInputStreamIndex));
    HRESULT hr;
    if (Forced("GetInputCurrentType", &hr)) return Finish(id, hr);
    return Finish(id, CurrentType(true, dwInputStreamIndex, pmt));
}

HRESULT FakeDmo::GetOutputCurrentType(DWORD dwOutputStreamIndex, DMO_MEDIA_TYPE* pmt) {
    const size_t id = Record(Call("GetOutputCurrentType", dwOutputStreamIndex));
    HRESULT hr;
    if (Forced("GetOutputCurrentType", &hr)) return Finish(id, hr);
    return Finish(id, CurrentType(false, dwOutputStreamIndex, pmt));
}

HRESULT FakeDmo::GetInputSizeInfo(DWORD dwInputStreamIndex, DWORD* pcbSize, DWORD* pcbMaxLookahead,
                                  DWORD* pcbAlignment) {
    const size_t id = Record(Call("GetInputSizeInfo", dwInputStreamIndex));
    HRESULT hr;
    if (Forced("GetInputSizeInfo", &hr)) return Finish(id, hr);
    if (dwInputStreamIndex >= m_config.inputStreams) return Finish(id, DMO_E_INVALIDSTREAMINDEX);
    if (!pcbSize || !pcbMaxLookahead || !pcbAlignment) return Finish(id, E_POINTER);
    // InputType locks m_stateLock for itself, so it is called with no lock held. The out values
    // are written only after this last check, so a failing call leaves all three untouched.
    if (m_config.sizeInfoNeedsType && !InputType(dwInputStreamIndex)) return Finish(id, DMO_E_TYPE_NOT_SET);
    *pcbSize = m_config.inputSize;
    *pcbMaxLookahead = m_config.maxLookahead;
    *pcbAlignment = m_config.inputAlignment;
    return Finish(id, S_OK);
}

HRESULT FakeDmo::GetOutputSizeInfo(DWORD dwOutputStreamIndex, DWORD* pcbSize, DWORD* pcbAlignment) {
    const size_t id = Record(Call("GetOutputSizeInfo", dwOutputStreamIndex));
    HRESULT hr;
    if (Forced("GetOutputSizeInfo", &hr)) return Finish(id, hr);
    if (dwOutputStreamIndex >= m_config.outputStreams) return Finish(id, DMO_E_INVALIDSTREAMINDEX);
    if (!pcbSize || !pcbAlignment) return Finish(id, E_POINTER);
    if (m_config.sizeInfoNeedsType && !OutputType(dwOutputStreamIndex)) return Finish(id, DMO_E_TYPE_NOT_SET);
    *pcbSize = m_config.outputSize;
    *pcbAlignment = m_config.outputAlignment;
    return Finish(id, S_OK);
}

HRESULT FakeDmo::GetInputMaxLatency(DWORD dwInputStreamIndex, REFERENCE_TIME* prtMaxLatency) {
    const size_t id = Record(Call("GetInputMaxLatency", dwInputStreamIndex));
    HRESULT hr;
    if (Forced("GetInputMaxLatency", &hr)) return Finish(id, hr);
    if (dwInputStreamIndex >= m_config.inputStreams) return Finish(id, DMO_E_INVALIDSTREAMINDEX);
    if (!prtMaxLatency) return Finish(id, E_POINTER);
    // A configured failure leaves *prtMaxLatency unwritten; a success code, S_FALSE included, is
    // returned along with the value.
    if (FAILED(m_config.getInputMaxLatencyResult)) return Finish(id, m_config.getInputMaxLatencyResult);
    *prtMaxLatency = m_config.inputMaxLatency;
    return Finish(id, m_config.getInputMaxLatencyResult);
}

HRESULT FakeDmo::SetInputMaxLatency(DWORD dwInputStreamIndex, REFERENCE_TIME rtMaxLatency) {
    FakeCall c = Call("SetInputMaxLatency", dwInputStreamIndex);
    c.latency = rtMaxLatency;
    const size_t id = Record(std::move(c));
    HRESULT hr;
    if (Forced("SetInputMaxLatency", &hr)) return Finish(id, hr);
    if (dwInputStreamIndex >= m_config.inputStreams) return Finish(id, DMO_E_INVALIDSTREAMINDEX);
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        // Stored whatever setInputMaxLatencyResult says, so LastSetMaxLatency also shows a value
        // the fake went on to refuse. Forced results and bad indexes do not get this far.
        m_lastLatency = rtMaxLatency;
    }
    return Finish(id, m_config.setInputMaxLatencyResult);
}

// --- IMediaObject: streaming ------------------------------------------------

HRESULT FakeDmo::Flush() {
    const size_t id = Record(Call("Flush"));
    HRESULT hr;
    if (Forced("Flush", &hr)) return Finish(id, hr);
    // Only the held input goes; the types and the allocated and locked flags stay.
    DropInput();
    return Finish(id, S_OK);
}

HRESULT FakeDmo::Discontinuity(DWORD dwInputStreamIndex) {
    const size_t id = Record(Call("Discontinuity", dwInputStreamIndex));
    HRESULT hr;
    if (Forced("Discontinuity", &hr)) return Finish(id, hr);
    if (dwInputStreamIndex >= m_config.inputStreams) return Finish(id, DMO_E_INVALIDSTREAMINDEX);
    // Has no effect on state: input already held can still be drawn out with ProcessOutput.
    return Finish(id, S_OK);
}

HRESULT FakeDmo::AllocateStreamingResources() {
    const size_t id = Record(Call("AllocateStreamingResources"));
    HRESULT hr;
    if (Forced("AllocateStreamingResources", &hr)) return Finish(id, hr);
    // Locked only after Record, whose hook may query the state. Finish then takes m_callLock with
    // this lock held, so the order is m_stateLock before m_callLock; taking them the other way
    // round elsewhere could deadlock.
    std::lock_guard<std::mutex> g(m_stateLock);
    m_allocated = true;
    return Finish(id, S_OK);
}

HRESULT FakeDmo::FreeStreamingResources() {
    const size_t id = Record(Call("FreeStreamingResources"));
    HRESULT hr;
    if (Forced("FreeStreamingResources", &hr)) return Finish(id, hr);
    std::lock_guard<std::mutex> g(m_stateLock);
    m_allocated = false;
    return Finish(id, S_OK);
}

HRESULT FakeDmo::GetInputStatus(DWORD dwInputStreamIndex, DWORD* dwFlags) {
    const size_t id = Record(Call("GetInputStatus", dwInputStreamIndex));
    HRESULT hr;
    if (Forced("GetInputStatus", &hr)) return Finish(id, hr);
    // The hook gets the fake itself and can fall back on DefaultGetInputStatus. The default
    // methods do not record, so the call still appears once in the log.
    if (m_config.inputStatusHook) return Finish(id, m_config.inputStatusHook(*this, dwInputStreamIndex, dwFlags));
    return Finish(id, DefaultGetInputStatus(dwInputStreamIndex, dwFlags));
}

HRESULT FakeDmo::ProcessInput(DWORD dwInputStreamIndex, IMediaBuffer* pBuffer, DWORD dwFlags,
                              REFERENCE_TIME rtTimestamp, REFERENCE_TIME rtTimelength) {
    FakeCall c = Call("ProcessInput", dwInputStreamIndex);
    c.flags = dwFlags;
    c.timestamp = rtTimestamp;
    c.timelength = rtTimelength;
    // The length is read now because the buffer may be changed after this call. If the read fails,
    // bufferLength keeps its default and the call goes on.
    if (pBuffer) {
        BYTE* pb = nullptr;
        DWORD cb = 0;
        if (SUCCEEDED(pBuffer->GetBufferAndLength(&pb, &cb))) c.bufferLength = cb;
    }
    const size_t id = Record(std::move(c));
    HRESULT hr;
    if (Forced("ProcessInput", &hr)) return Finish(id, hr);
    if (m_config.processInputHook)
        return Finish(id, m_config.processInputHook(*this, dwInputStreamIndex, pBuffer, dwFlags, rtTimestamp,
                                                    rtTimelength));
    return Finish(id, DefaultProcessInput(dwInputStreamIndex, pBuffer, dwFlags, rtTimestamp, rtTimelength));
}

HRESULT FakeDmo::ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount, DMO_OUTPUT_DATA_BUFFER* pOutputBuffers,
                               DWORD* pdwStatus) {
    FakeCall c = Call("ProcessOutput");
    c.flags = dwFlags;
    c.bufferCount = cOutputBufferCount;
    const size_t id = Record(std::move(c));
    HRESULT hr;
    if (Forced("ProcessOutput", &hr)) return Finish(id, hr);
    if (m_config.processOutputHook)
        return Finish(id, m_config.processOutputHook(*this, dwFlags, cOutputBufferCount, pOutputBuffers, pdwStatus));
    return Finish(id, DefaultProcessOutput(dwFlags, cOutputBufferCount, pOutputBuffers, pdwStatus));
}

HRESULT FakeDmo::Lock(LONG bLock) {
    FakeCall c = Call("Lock");
    // The log keeps the raw argument, while m_locked below reduces any nonzero value to true.
    c.flags = DWORD(bLock);
    const size_t id = Record(std::move(c));
    HRESULT hr;
    if (Forced("Lock", &hr)) return Finish(id, hr);
    std::lock_guard<std::mutex> g(m_stateLock);
    m_locked = bLock != 0;
    return Finish(id, S_OK);
}

HRESULT FakeDmo::DefaultGetInputStatus(DWORD dwStream, DWORD* pdwFlags) {
    if (dwStream >= m_config.inputStreams) return DMO_E_INVALIDSTREAMINDEX;
    if (!pdwFlags) return E_POINTER;
    // All inputs share one slot, so a buffer taken on stream 0 also stops stream 1 from accepting.
    // Not accepting is still S_OK, with flags of 0.
    std::lock_guard<std::mutex> g(m_stateLock);
    *pdwFlags = m_held ? 0 : DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA);
    return S_OK;
}

HRESULT FakeDmo::DefaultProcessInput(DWORD dwStream, IMediaBuffer* pBuffer, DWORD dwFlags,
                                     REFERENCE_TIME rtTimestamp, REFERENCE_TIME rtTimelength) {
    if (dwStream >= m_config.inputStreams) return DMO_E_INVALIDSTREAMINDEX;
    if (!pBuffer) return E_POINTER;
    std::lock_guard<std::mutex> g(m_stateLock);
    // Refused before AddRef, so the caller's buffer and the held one are both unaffected.
    if (m_held) return DMO_E_NOTACCEPTING;
    BYTE* pb = nullptr;
    DWORD cb = 0;
    const HRESULT hr = pBuffer->GetBufferAndLength(&pb, &cb);
    if (FAILED(hr)) return hr;
    // The reference is taken only once the length is known, so the failure path above has nothing
    // to release. DropInputLocked gives it back.
    pBuffer->AddRef();
    m_held = pBuffer;
    m_heldLength = cb;
    m_heldOffset = 0;
    m_heldFlags = dwFlags;
    m_heldTimestamp = rtTimestamp;
    m_heldTimelength = rtTimelength;
    // Makes DefaultProcessOutput attach the flags and times to the first chunk only.
    m_firstChunkPending = true;
    return S_OK;
}

// Appends as much of the held input as fits to one output. A 100-byte input drawn into empty
// 40-byte buffers leaves in passes of 40, 40 and 20: the first two are marked INCOMPLETE, and the
// third releases the input.
HRESULT FakeDmo::DefaultProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount, DMO_OUTPUT_DATA_BUFFER* pOutputBuffers,
                                      DWORD* pdwStatus) {
    if (pdwStatus) *pdwStatus = 0;
    if (cOutputBufferCount != m_config.outputStreams) return E_INVALIDARG;
    if (cOutputBufferCount && !pOutputBuffers) return E_POINTER;
    // Cleared before the later returns, so a caller reusing its array does not read flags from an
    // earlier pass. Outputs other than the pass-through one keep this 0.
    for (DWORD i = 0; i < cOutputBufferCount; ++i) pOutputBuffers[i].dwStatus = 0;

    std::lock_guard<std::mutex> g(m_stateLock);
    if (!m_held) return S_FALSE;
    // With no such output there is nowhere to copy to; the input stays held.
    if (m_config.passThroughOutput >= cOutputBufferCount) return E_INVALIDARG;
    DMO_OUTPUT_DATA_BUFFER& out = pOutputBuffers[m_config.passThroughOutput];
    if (!out.pBuffer) {
        // Without an output buffer, the discard flag throws away all that is left of the input.
        // Otherwise the input is kept and INCOMPLETE tells the caller that data is waiting.
        if (dwFlags & DMO_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER) {
            DropInputLocked();
            return S_OK;
        }
        out.dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
        return S_FALSE;
    }

    BYTE* src = nullptr;
    DWORD srcLength = 0;
    HRESULT hr = m_held->GetBufferAndLength(&src, &srcLength);
    if (FAILED(hr)) return hr;
    BYTE* dst = nullptr;
    DWORD dstLength = 0;
    DWORD dstMax = 0;
    hr = out.pBuffer->GetBufferAndLength(&dst, &dstLength);
    if (SUCCEEDED(hr)) hr = out.pBuffer->GetMaxLength(&dstMax);
    if (FAILED(hr)) return hr;

    // The buffer may have been shortened since ProcessInput, so the smaller length bounds the
    // read. With 100 bytes taken, 60 copied and the length now 80, 20 remain; with the length now
    // 50, none remain and the input counts as drained.
    const DWORD end = std::min(m_heldLength, srcLength);
    const DWORD remaining = end > m_heldOffset ? end - m_heldOffset : 0;
    // Data already in the output is kept and appended to: a maximum of 64 with 16 in use leaves
    // room for 48.
    const DWORD room = dstMax > dstLength ? dstMax - dstLength : 0;
    const DWORD n = std::min(remaining, room);
    if (n) {
        memcpy(dst + dstLength, src + m_heldOffset, n);
        hr = out.pBuffer->SetLength(dstLength + n);
        // The offset has not moved yet, so the same bytes are offered again on the next call.
        if (FAILED(hr)) return hr;
        m_heldOffset += n;
    }
    const bool drained = m_heldOffset >= end;
    // An empty input gives no bytes but is drained at once, so it still yields S_OK and passes on
    // its flags. A full output buffer gives neither, so the result is S_FALSE and the flags wait
    // for the next pass.
    const bool gave = n > 0 || drained;
    if (gave && m_firstChunkPending) {
        if (m_heldFlags & DMO_INPUT_DATA_BUFFERF_SYNCPOINT) out.dwStatus |= DMO_OUTPUT_DATA_BUFFERF_SYNCPOINT;
        if (m_heldFlags & DMO_INPUT_DATA_BUFFERF_TIME) {
            out.dwStatus |= DMO_OUTPUT_DATA_BUFFERF_TIME;
            out.rtTimestamp = m_heldTimestamp;
        }
        if (m_heldFlags & DMO_INPUT_DATA_BUFFERF_TIMELENGTH) {
            out.dwStatus |= DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH;
            // The duration of the whole input goes out with the first chunk, even if that chunk
            // holds only part of the data.
            out.rtTimelength = m_heldTimelength;
        }
        m_firstChunkPending = false;
    }
    // Must come after the flags and times are copied, since dropping the input ends its pending
    // state.
    if (drained) DropInputLocked();
    else out.dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
    return gave ? S_OK : S_FALSE;
}
