/*
 * Wraps five small audio processors as DirectX Media Objects and makes them available by CLSID, by
 * short name and through COM class objects. One static table ties each CLSID to its description,
 * its parameters and a creating function; lookup, creation and registration all start from it.
 * Each DMO class answers CSampleDmoBase's questions about formats and state and hands the audio to
 * a DSP member, which StartStreaming has to configure before ProcessFrames uses it. Parameter
 * values live in the DMO, not only in the DSP, so they outlast a streaming session. The helpers at
 * the end reach parameters through IQvxSampleParams alone.
 */
#include "samples/SampleDmos.h"

#include "samples/SampleCommon.h"
#include "samples/SampleDmoBase.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Changed only by interlocked calls, because COM objects may be created and released on different
// threads at once.
LONG volatile g_cLiveObjects = 0;
LONG volatile g_cServerLocks = 0;

// The same three kinds that the DSP classes accept in their Configure methods, so a format that
// passes here cannot fail there because of its kind. OtherPcm is left out: no arithmetic exists
// for it, and only the copy sample takes it.
bool IsEffectKind(const SampleAudioFormat& f) {
    return f.kind == SampleKind::Pcm16 || f.kind == SampleKind::Pcm24In32 || f.kind == SampleKind::Float32;
}

// A parameter set with every value replaced, each through the set's own
// validating setter; *pOut is untouched on failure.
template <class Params>
HRESULT ParamsFromValues(const Params& current, const double* aValues, Params* pOut) {
    // aValues is read for kCount entries, so a parameter set that outgrows the shared limit has to
    // stop the build rather than read past a caller's array.
    static_assert(Params::kCount <= kSampleMaxParams, "kSampleMaxParams too small");
    // Working on a copy makes the change all or nothing: if the second of three values is out of
    // range, the first has changed only p. It also lets current and *pOut be the same object, as
    // the gain and block DC samples have it.
    Params p = current;
    for (DWORD i = 0; i < Params::kCount; ++i) {
        HRESULT hr = p.Set(Params::kInfo[i].pszName, aValues[i]);
        if (FAILED(hr)) return hr;
    }
    *pOut = p;
    return S_OK;
}

template <class Params>
void ValuesFromParams(const Params& p, double* aValues) {
    // The result of Get needs no check: the names come from the set's own table and the pointer is
    // never null, which are the only two things Get refuses.
    for (DWORD i = 0; i < Params::kCount; ++i) p.Get(Params::kInfo[i].pszName, &aValues[i]);
}

class CGainDmo : public CSampleDmoBase {
public:
    explicit CGainDmo(const SampleDmoInfo* pInfo) : CSampleDmoBase(pInfo) {}

private:
    bool AcceptsInput(const SampleAudioFormat& in) const override { return IsEffectKind(in); }
    bool OffersInPlace() const override { return true; }
    HRESULT StartStreaming(const SampleAudioFormat& in, const SampleAudioFormat&) override {
        // Passing m_params here makes values that were set while stopped take effect at the start
        // of streaming.
        return m_dsp.Configure(in, m_params) ? S_OK : E_FAIL;
    }
    void ResetState() override { m_dsp.Reset(); }
    void ProcessFrames(const BYTE* pIn, BYTE* pOut, DWORD cFrames) override { m_dsp.Process(pIn, pOut, cFrames); }
    HRESULT OnSetParameters(const double* aValues) override {
        HRESULT hr = ParamsFromValues(m_params, aValues, &m_params);
        // A running stream picks up the new gain with its next ProcessFrames call. Before
        // streaming this does no harm, since Configure derives the factor again.
        if (SUCCEEDED(hr)) m_dsp.SetParams(m_params);
        return hr;
    }
    void OnGetParameters(double* aValues) const override { ValuesFromParams(m_params, aValues); }

    GainParams m_params;
    GainDsp m_dsp;
};

// The one sample here whose output depends on earlier input. That is why it resets on a
// discontinuity, reports a tail and may not treat silent input as silent output.
class CDelayDmo : public CSampleDmoBase {
public:
    explicit CDelayDmo(const SampleDmoInfo* pInfo) : CSampleDmoBase(pInfo) {}

private:
    bool AcceptsInput(const SampleAudioFormat& in) const override { return IsEffectKind(in); }
    bool ResetsOnDiscontinuity() const override { return true; }
    bool OffersInPlace() const override { return true; }
    // Silence in still lets the echo out.
    bool SilenceGivesSilence() const override { return false; }
    // The Streaming test comes first because the delay line is only meaningful between
    // StartStreaming and StopStreaming.
    bool HasTail() const override { return Streaming() && !m_dsp.Silent(); }
    HRESULT StartStreaming(const SampleAudioFormat& in, const SampleAudioFormat&) override {
        // AcceptsInput has already limited the kind, so what remains to fail in Configure is the
        // allocation of the delay line.
        return m_dsp.Configure(in, m_params) ? S_OK : E_OUTOFMEMORY;
    }
    // Gives the delay line's memory back while the object is idle; the next Configure allocates a
    // new one.
    void StopStreaming() override { m_dsp.Release(); }
    void ResetState() override { m_dsp.Reset(); }
    void ProcessFrames(const BYTE* pIn, BYTE* pOut, DWORD cFrames) override { m_dsp.Process(pIn, pOut, cFrames); }
    HRESULT OnSetParameters(const double* aValues) override {
        DelayParams p;
        HRESULT hr = ParamsFromValues(m_params, aValues, &p);
        if (FAILED(hr)) return hr;
        // The DSP goes first because a new delay length may need memory. If that fails, m_params
        // and the DSP both keep their old values. While stopped the DSP is left alone, and
        // Configure applies the stored values later.
        if (Streaming() && !m_dsp.SetParams(p)) return E_OUTOFMEMORY;
        m_params = p;
        return S_OK;
    }
    void OnGetParameters(double* aValues) const override { ValuesFromParams(m_params, aValues); }

    DelayParams m_params;
    DelayDsp m_dsp;
};

class CBlockDcDmo : public CSampleDmoBase {
public:
    explicit CBlockDcDmo(const SampleDmoInfo* pInfo) : CSampleDmoBase(pInfo) {}

private:
    bool AcceptsInput(const SampleAudioFormat& in) const override { return IsEffectKind(in); }
    // The mean is taken over the frames of one ProcessFrames call, so the block size shapes the
    // output and is not just a matter of buffering.
    DWORD BlockFrames() const override { return m_params.blockFrames; }
    HRESULT StartStreaming(const SampleAudioFormat& in, const SampleAudioFormat&) override {
        return m_dsp.Configure(in) ? S_OK : E_FAIL;
    }
    void ResetState() override { m_dsp.Reset(); }
    void ProcessFrames(const BYTE* pIn, BYTE* pOut, DWORD cFrames) override { m_dsp.Process(pIn, pOut, cFrames); }
    HRESULT OnSetParameters(const double* aValues) override {
        // Nothing has to be passed to m_dsp, which knows no block size; BlockFrames reads the new
        // value from m_params.
        return ParamsFromValues(m_params, aValues, &m_params);
    }
    void OnGetParameters(double* aValues) const override { ValuesFromParams(m_params, aValues); }

    BlockDcParams m_params;
    BlockDcDsp m_dsp;
};

class CStereoToMonoDmo : public CSampleDmoBase {
public:
    explicit CStereoToMonoDmo(const SampleDmoInfo* pInfo) : CSampleDmoBase(pInfo) {}

private:
    bool AcceptsInput(const SampleAudioFormat& in) const override { return IsEffectKind(in) && in.nChannels == 2; }
    bool AcceptsOutput(const SampleAudioFormat& out) const override {
        return IsEffectKind(out) && out.nChannels == 1;
    }
    bool OutputAgrees(const SampleAudioFormat& in, const SampleAudioFormat& out) const override {
        // SameLayout leaves out the channel mask and the extensible flag, so for 16-bit stereo
        // input described by WAVEFORMATEXTENSIBLE a plain WAVEFORMATEX mono output agrees as well.
        return out.SameLayout(StereoToMonoDsp::MonoFormatFor(in));
    }
    HRESULT MakeOutputType(const DMO_MEDIA_TYPE*, const SampleAudioFormat& in,
                           DMO_MEDIA_TYPE* pmtOut) const override {
        // Built by the same function that OutputAgrees compares with, so the type offered is one
        // that is accepted.
        return InitSampleMediaType(pmtOut, StereoToMonoDsp::MonoFormatFor(in));
    }
    HRESULT StartStreaming(const SampleAudioFormat& in, const SampleAudioFormat&) override {
        return m_dsp.Configure(in) ? S_OK : E_FAIL;
    }
    void ResetState() override { m_dsp.Reset(); }
    void ProcessFrames(const BYTE* pIn, BYTE* pOut, DWORD cFrames) override { m_dsp.Process(pIn, pOut, cFrames); }
    HRESULT OnSetParameters(const double*) override { return S_OK; }   // no parameters
    void OnGetParameters(double*) const override {}

    StereoToMonoDsp m_dsp;
};

class CCopyDmo : public CSampleDmoBase {
public:
    explicit CCopyDmo(const SampleDmoInfo* pInfo) : CSampleDmoBase(pInfo) {}

private:
    // Any format that parses will do, OtherPcm included, since copying needs only the size of a
    // frame.
    bool AcceptsInput(const SampleAudioFormat&) const override { return true; }
    bool OffersInPlace() const override { return true; }
    HRESULT StartStreaming(const SampleAudioFormat& in, const SampleAudioFormat&) override {
        return m_dsp.Configure(in) ? S_OK : E_FAIL;
    }
    void ResetState() override { m_dsp.Reset(); }
    void ProcessFrames(const BYTE* pIn, BYTE* pOut, DWORD cFrames) override { m_dsp.Process(pIn, pOut, cFrames); }
    HRESULT OnSetParameters(const double*) override { return S_OK; }   // no parameters
    void OnGetParameters(double*) const override {}

    CopyDsp m_dsp;
};

// Gives every DMO class a creating function of one common type, so that the table can hold its
// address. Returns null when memory runs out instead of throwing, as exceptions must not cross a
// COM boundary.
template <class T>
CSampleDmoBase* NewDmo(const SampleDmoInfo* pInfo) {
    return new (std::nothrow) T(pInfo);
}

struct SampleEntry {
    SampleDmoInfo info;
    CSampleDmoBase* (*pfnCreate)(const SampleDmoInfo* pInfo);

    // The new object gets a pointer into the static table, not a copy, so the description stays
    // valid for as long as the module is loaded.
    CSampleDmoBase* Create() const { return pfnCreate(&info); }
};

// The order of the entries is visible outside: it gives the index for GetSampleDmoInfo and the
// cookie slot used when class objects are registered. Entries without parameters have a null
// table, a count of 0, and neither property set nor page.
const SampleEntry kSamples[] = {
    {{&CLSID_QvxSampleGain, "gain", OLESTR("QVX Sample Gain"), GainParams::kInfo, GainParams::kCount,
      &PROPSETID_QvxSampleGain, &CLSID_QvxSampleGainPage},
     &NewDmo<CGainDmo>},
    {{&CLSID_QvxSampleDelay, "delay", OLESTR("QVX Sample Feedback Delay"), DelayParams::kInfo, DelayParams::kCount,
      &PROPSETID_QvxSampleDelay, &CLSID_QvxSampleDelayPage},
     &NewDmo<CDelayDmo>},
    {{&CLSID_QvxSampleBlockDc, "blockdc", OLESTR("QVX Sample Block DC Remover"), BlockDcParams::kInfo,
      BlockDcParams::kCount, &PROPSETID_QvxSampleBlockDc, &CLSID_QvxSampleBlockDcPage},
     &NewDmo<CBlockDcDmo>},
    {{&CLSID_QvxSampleStereoToMono, "mono", OLESTR("QVX Sample Stereo To Mono"), nullptr, 0, nullptr, nullptr},
     &NewDmo<CStereoToMonoDmo>},
    {{&CLSID_QvxSampleCopy, "copy", OLESTR("QVX Sample Copy"), nullptr, 0, nullptr, nullptr}, &NewDmo<CCopyDmo>},
};
constexpr DWORD kSampleCount = sizeof(kSamples) / sizeof(kSamples[0]);

const SampleEntry* FindEntry(REFCLSID clsid) {
    for (const SampleEntry& e : kSamples)
        if (IsEqualCLSID(*e.info.pclsid, clsid)) return &e;
    return nullptr;
}

// One class serves all samples; the table entry it is given decides what CreateInstance makes.
class CSampleClassFactory final : public IClassFactory {
public:
    explicit CSampleClassFactory(const SampleEntry* pEntry) : m_pEntry(pEntry) {
        SampleLiveObjectAdded();
    }
    CSampleClassFactory(const CSampleClassFactory&) = delete;
    CSampleClassFactory& operator=(const CSampleClassFactory&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&m_cRef)); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because m_cRef no longer exists once the object has
        // deleted itself.
        const LONG cRef = InterlockedDecrement(&m_cRef);
        if (cRef == 0) delete this;
        return ULONG(cRef);
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        CSampleDmoBase* pObj = m_pEntry->Create();
        if (!pObj) return E_OUTOFMEMORY;
        HRESULT hr = pObj->QueryInterface(riid, ppv);
        // Drops the reference from creation. After a successful QueryInterface the caller's
        // reference keeps the object alive; after a failed one this call destroys it, so nothing
        // leaks for an unsupported riid.
        pObj->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
        if (fLock)
            InterlockedIncrement(&g_cServerLocks);
        else
            InterlockedDecrement(&g_cServerLocks);
        return S_OK;
    }

private:
    // Private, so the object can only be destroyed through Release and cannot be placed on the
    // stack.
    ~CSampleClassFactory() { SampleLiveObjectRemoved(); }

    // Starts at 1 for the creator, who has to release it once QueryInterface has given the caller
    // a reference.
    LONG volatile m_cRef = 1;
    const SampleEntry* m_pEntry;
};

HRESULT QueryParams(IMediaObject* pDmo, ComPtr<IQvxSampleParams>* ppParams) {
    if (!pDmo) return E_POINTER;
    return pDmo->QueryInterface(IID_IQvxSampleParams, ppParams->PutVoid());
}

// Looks the parameter up by name (null or empty: the primary one).
HRESULT FindParamInfo(IQvxSampleParams* pParams, const char* pszName, SampleParamInfo* pInfo) {
    DWORD cParams = 0;
    HRESULT hr = pParams->GetParameterCount(&cParams);
    if (FAILED(hr)) return hr;
    for (DWORD i = 0; i < cParams; ++i) {
        hr = pParams->GetParameterInfo(i, pInfo);
        if (FAILED(hr)) return hr;
        // Without a name the first entry matches at once, which is what makes pParams[0] the
        // primary parameter. A sample with no parameters never enters the loop and gives
        // E_INVALIDARG, even for a null name.
        if (!pszName || !*pszName || strcmp(pInfo->pszName, pszName) == 0) return S_OK;
    }
    return E_INVALIDARG;
}

bool EqualsNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    // The loop stops at the end of the shorter string, so both must have ended: "ms" against "m"
    // compares 's' with the terminator and fails.
    return *a == *b;
}

}  // namespace

void SampleLiveObjectAdded() { InterlockedIncrement(&g_cLiveObjects); }
void SampleLiveObjectRemoved() { InterlockedDecrement(&g_cLiveObjects); }
// Adding 0 reads the counter atomically and leaves it unchanged.
LONG SampleDmoLiveObjects() { return InterlockedExchangeAdd(&g_cLiveObjects, 0); }

DWORD GetSampleDmoCount() { return kSampleCount; }

const SampleDmoInfo* GetSampleDmoInfo(DWORD dwIndex) {
    return dwIndex < kSampleCount ? &kSamples[dwIndex].info : nullptr;
}

const SampleDmoInfo* FindSampleDmo(const char* pszName) {
    if (!pszName) return nullptr;
    for (const SampleEntry& e : kSamples)
        if (strcmp(e.info.pszName, pszName) == 0) return &e.info;
    return nullptr;
}

const SampleDmoInfo* FindSampleDmo(REFCLSID clsid) {
    const SampleEntry* pEntry = FindEntry(clsid);
    return pEntry ? &pEntry->info : nullptr;
}

HRESULT CreateSampleDmo(REFCLSID clsid, IMediaObject** ppDmo) {
    if (!ppDmo) return E_POINTER;
    *ppDmo = nullptr;
    const SampleEntry* pEntry = FindEntry(clsid);
    if (!pEntry) return CLASS_E_CLASSNOTAVAILABLE;
    CSampleDmoBase* pObj = pEntry->Create();
    if (!pObj) return E_OUTOFMEMORY;
    *ppDmo = pObj;
    // The reference from creation passes to the caller, so there is no AddRef or Release here.
    return S_OK;
}

HRESULT GetSampleDmoClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    const SampleEntry* pEntry = FindEntry(clsid);
    if (!pEntry) return CLASS_E_CLASSNOTAVAILABLE;
    CSampleClassFactory* pFactory = new (std::nothrow) CSampleClassFactory(pEntry);
    if (!pFactory) return E_OUTOFMEMORY;
    HRESULT hr = pFactory->QueryInterface(riid, ppv);
    // As in CreateInstance, this leaves the caller's reference as the only one, or frees the
    // factory if riid was refused.
    pFactory->Release();
    return hr;
}

HRESULT RegisterSampleDmoClassObjects(DWORD* adwCookies) {
    if (!adwCookies) return E_POINTER;
    for (DWORD i = 0; i < kSampleCount; ++i) {
        // Released at the end of each turn; COM holds its own reference to a registered class
        // object until it is revoked.
        ComPtr<IClassFactory> pFactory;
        HRESULT hr = GetSampleDmoClassObject(*kSamples[i].info.pclsid, IID_IClassFactory, pFactory.PutVoid());
        if (SUCCEEDED(hr))
            hr = CoRegisterClassObject(*kSamples[i].info.pclsid, pFactory.Get(), CLSCTX_INPROC_SERVER,
                                       REGCLS_MULTIPLEUSE, &adwCookies[i]);
        // Undoes the registrations already made, newest first. A failure at i = 2 revokes slots 1
        // and 0; slot 2 was never registered and is not touched.
        if (FAILED(hr)) {
            while (i > 0) CoRevokeClassObject(adwCookies[--i]);
            return hr;
        }
    }
    return S_OK;
}

void RevokeSampleDmoClassObjects(const DWORD* adwCookies) {
    if (!adwCookies) return;
    // Expects the array as a successful RegisterSampleDmoClassObjects filled it, with a valid
    // cookie in every slot.
    for (DWORD i = 0; i < kSampleCount; ++i) CoRevokeClassObject(adwCookies[i]);
}

HRESULT SetSampleDmoParameter(IMediaObject* pDmo, const char* pszName, double value) {
    ComPtr<IQvxSampleParams> pParams;
    HRESULT hr = QueryParams(pDmo, &pParams);
    if (FAILED(hr)) return hr;
    SampleParamInfo info;
    hr = FindParamInfo(pParams.Get(), pszName, &info);
    if (FAILED(hr)) return hr;
    // Uses the name that was found, because pszName may be null or empty for the primary
    // parameter.
    return pParams->SetParameter(info.pszName, value);
}

HRESULT GetSampleDmoParameter(IMediaObject* pDmo, const char* pszName, double* pValue) {
    if (!pValue) return E_POINTER;
    ComPtr<IQvxSampleParams> pParams;
    HRESULT hr = QueryParams(pDmo, &pParams);
    if (FAILED(hr)) return hr;
    SampleParamInfo info;
    hr = FindParamInfo(pParams.Get(), pszName, &info);
    if (FAILED(hr)) return hr;
    return pParams->GetParameter(info.pszName, pValue);
}

HRESULT SetSampleDmoParameterText(IMediaObject* pDmo, const char* pszName, const char* pszValue) {
    if (!pszValue) return E_POINTER;
    ComPtr<IQvxSampleParams> pParams;
    HRESULT hr = QueryParams(pDmo, &pParams);
    if (FAILED(hr)) return hr;
    SampleParamInfo info;
    hr = FindParamInfo(pParams.Get(), pszName, &info);
    if (FAILED(hr)) return hr;

    char* pEnd = nullptr;
    // strtod skips leading blanks and leaves pEnd at the first character that is not part of the
    // number: "250 ms" gives 250 and, once the blank is skipped, "ms". The decimal point it
    // expects follows the C locale.
    const double value = std::strtod(pszValue, &pEnd);
    if (pEnd == pszValue) return E_INVALIDARG;
    while (std::isspace(static_cast<unsigned char>(*pEnd))) ++pEnd;
    // The rest must be empty or the whole unit in either case, so "250MS" passes for the delay and
    // "250m" does not. Where the unit is empty, as for the gain, only blanks may follow the
    // number.
    if (*pEnd && !EqualsNoCase(pEnd, info.pszUnit)) return E_INVALIDARG;
    return pParams->SetParameter(info.pszName, value);
}
