// qvxgraphtest: the container inside the runtime's own filter graph. A file
// source reads a generated wave file, the wave parser feeds the runtime's DMO
// wrapper filter set up with the container, a sample grabber collects the
// wrapper's output and a null renderer ends the graph. The chain is set up
// through the wrapper itself, after its input pin is connected and before its
// output pin is.
//
//   qvxgraphtest <folder for the wave file> [case]
//
// The cases are empty, gain-delay, mono and blockdc; without one, all run.
//
// Prints one line per check and "N passed, N failed"; the exit status is 0
// when every check passed.
#include "tests/windows/GraphKit.h"
#include "tests/windows/WinTest.h"

#include "samples/SampleDmos.h"
#include "samples/SampleDsp.h"
#include "support/ComPtr.h"
#include "qvxdmo.h"

#include <dmodshow.h>
#include <dshow.h>
#include <qedit.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// At this rate a frame lasts exactly 250 units of 100 ns.
constexpr DWORD kRate = 40000;
constexpr WORD kChannels = 2;
// That is 234 full blocks of 256 frames (59904) and a last one of 96, so the blockdc case passes
// only if the short block at the end of the stream comes out too.
constexpr DWORD kFrames = 60000;   // 1.5 s; not a whole number of blockdc blocks
// Both the "block" parameter of the hosted DMO and the loop in BlockDcOf use this value; the two
// must cut the signal at the same frames or the comparison fails.
constexpr DWORD kBlockFrames = 256;
constexpr double kGain = 0.75;

struct GrabbedSample {
    REFERENCE_TIME start, stop;
    // The result of GetTime. A success other than S_OK means that the sample has a start time but
    // no valid stop time.
    HRESULT hrTime;
    DWORD cb;
};

// Collects every sample the grabber passes on; runs on the streaming thread.
class Collector final : public ISampleGrabberCB {
public:
    // The lock covers the appends in SampleCB. Run reads both vectors without it, which works
    // because RunGraph has stopped the graph by then.
    Collector() { InitializeCriticalSection(&m_cs); }
    ~Collector() { DeleteCriticalSection(&m_cs); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // Hands out the pointer without counting it, since AddRef and Release keep no count.
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISampleGrabberCB)) {
            *ppv = static_cast<ISampleGrabberCB*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the client's stack for the whole graph.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    // Never reaches 0 and never deletes, so the object must outlive the graph. Run declares the
    // Collector before it calls RunGraph, which drops the graph before it returns.
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SampleCB(double, IMediaSample* pSample) override {
        BYTE* pb = nullptr;
        pSample->GetPointer(&pb);
        const long cb = pSample->GetActualDataLength();
        // A negative length is recorded as 0, so the frame arithmetic in TimeGap never sees a huge
        // unsigned count.
        GrabbedSample s = {0, 0, E_FAIL, DWORD(cb > 0 ? cb : 0)};
        s.hrTime = pSample->GetTime(&s.start, &s.stop);
        EnterCriticalSection(&m_cs);
        // An empty sample adds no bytes but still gets its entry in samples, so its time stamp is
        // checked as well.
        if (pb && cb > 0) bytes.insert(bytes.end(), pb, pb + cb);
        samples.push_back(s);
        LeaveCriticalSection(&m_cs);
        return S_OK;
    }
    // Not used: RunGraph passes 0 to SetCallback, which selects SampleCB.
    HRESULT STDMETHODCALLTYPE BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    std::vector<BYTE> bytes;
    std::vector<GrabbedSample> samples;

private:
    CRITICAL_SECTION m_cs;
};

// Returns the first pin of the given direction, connected or not, and null if there is none or the
// pins cannot be enumerated. That is enough here because each connection in RunGraph needs just
// one pin from either side.
ComPtr<IPin> FindPin(IBaseFilter* pFilter, PIN_DIRECTION dir) {
    ComPtr<IEnumPins> pEnum;
    ComPtr<IPin> pFound;
    if (FAILED(pFilter->EnumPins(pEnum.Put()))) return pFound;
    for (;;) {
        ComPtr<IPin> pPin;
        // The end of the list is S_FALSE, which is a success code, so a FAILED test would not end
        // the loop.
        if (pEnum->Next(1, pPin.Put(), nullptr) != S_OK) break;
        PIN_DIRECTION d;
        if (SUCCEEDED(pPin->QueryDirection(&d)) && d == dir) return pPin;
    }
    return pFound;
}

// Frees what the structure owns, not the structure itself. The cleared fields make a second call
// harmless.
void FreeAmType(AM_MEDIA_TYPE* pmt) {
    CoTaskMemFree(pmt->pbFormat);
    pmt->pbFormat = nullptr;
    pmt->cbFormat = 0;
    if (pmt->pUnk) pmt->pUnk->Release();
    pmt->pUnk = nullptr;
}

// One link of a chain: AppendChain creates it through the container and then sets at most one
// parameter on it.
struct HostedDmo {
    CLSID clsid;
    const char* pszName;
    const char* pszParam;   // one parameter to set, or null
    double value;
};

// A chain to host, together with an independent way to compute what it must produce. RunGraph uses
// the chain, and Run compares the collected bytes with the result of reference.
struct GraphCase {
    const char* key;
    const char* name;
    std::vector<HostedDmo> chain;
    WORD outChannels;
    // Maps the input bytes to the expected output bytes. For the cases that use a DSP, an empty
    // result means that Configure refused the format, which Run counts as a failure.
    std::function<std::vector<BYTE>(const std::vector<BYTE>&)> reference;
};

SampleAudioFormat Stereo() { return MakeSampleFormatPcm16(kChannels, kRate); }

// Runs the gain over the whole signal in one call. A frame is 2 bytes per channel, so 240000 bytes
// of stereo are 60000 frames.
std::vector<BYTE> GainOf(const std::vector<BYTE>& in, WORD nChannels) {
    GainDsp gain;
    GainParams p;
    p.gain = kGain;
    std::vector<BYTE> out(in.size());
    if (!gain.Configure(MakeSampleFormatPcm16(nChannels, kRate), p)) return {};
    gain.Process(in.data(), out.data(), DWORD(in.size() / (2 * nChannels)));
    return out;
}

// The DC of each block of kBlockFrames removed; the last block may be shorter.
std::vector<BYTE> BlockDcOf(const std::vector<BYTE>& in) {
    BlockDcDsp dc;
    std::vector<BYTE> out(in.size());
    if (!dc.Configure(Stereo())) return {};
    const size_t cbFrame = 2 * kChannels, cbBlock = kBlockFrames * cbFrame;
    // A block is 1024 bytes. The 240000 bytes of input give 234 calls with 256 frames, and a last
    // call with the remaining 384 bytes, or 96 frames.
    for (size_t pos = 0; pos < in.size(); pos += cbBlock) {
        const size_t cb = std::min(cbBlock, in.size() - pos);
        dc.Process(in.data() + pos, out.data() + pos, DWORD(cb / cbFrame));
    }
    return out;
}

// Applies the gain first and the delay second, in the order of the chain in Run. The delay gets
// the whole signal in one call, so the graph's output can only match if the hosted delay carries
// its state from one sample to the next.
std::vector<BYTE> GainDelayOf(const std::vector<BYTE>& in) {
    const std::vector<BYTE> mid = GainOf(in, kChannels);
    DelayDsp delay;
    DelayParams p;   // feedback and mix as the DMO starts
    // Must equal the value the gain-delay case sets on the hosted DMO. At 40000 Hz, 20 ms are 800
    // frames.
    p.delayMs = 20.0;
    std::vector<BYTE> out(in.size());
    if (mid.empty() || !delay.Configure(Stereo(), p)) return {};
    delay.Process(mid.data(), out.data(), DWORD(in.size() / (2 * kChannels)));
    return out;
}

// Each stereo frame of 4 bytes becomes one mono sample of 2, so the result is half as long: 240000
// bytes give 120000.
std::vector<BYTE> MonoOf(const std::vector<BYTE>& in) {
    StereoToMonoDsp s2m;
    std::vector<BYTE> out(in.size() / 2);
    if (!s2m.Configure(Stereo())) return {};
    s2m.Process(in.data(), out.data(), DWORD(in.size() / (2 * kChannels)));
    return out;
}

// hr = expr; a failure is returned with *pWhy naming what failed.
#define GRAPH_TRY(expr, what)                                            \
    do {                                                                 \
        hr = (expr);                                                     \
        if (FAILED(hr)) return *pWhy = (what) + (": " + Hr(hr)), hr;     \
    } while (0)

HRESULT AppendChain(IBaseFilter* pWrapper, const std::vector<HostedDmo>& chain, std::string* pWhy) {
    ComPtr<IQvxDmoManager> pManager;
    // GRAPH_TRY assigns to a local named hr and writes to pWhy, so a function that uses it needs
    // both.
    HRESULT hr;
    GRAPH_TRY(pWrapper->QueryInterface(IID_IQvxDmoManager, pManager.PutVoid()),
              std::string("the wrapper answers no IQvxDmoManager"));
    for (const HostedDmo& d : chain) {
        ComPtr<IMediaObject> pDmo;
        GRAPH_TRY(pManager->AppendDmoByClsid(d.clsid, d.pszName, pDmo.Put(), 0, 0, nullptr, nullptr),
                  std::string("append ") + d.pszName);
        // The parameter goes to the instance that the append handed back, so it reaches the DMO
        // inside the chain and not a second object of the same class.
        if (d.pszParam) {
            ComPtr<IQvxSampleParams> pParams;
            GRAPH_TRY(pDmo->QueryInterface(IID_IQvxSampleParams, pParams.PutVoid()), std::string("parameters"));
            GRAPH_TRY(pParams->SetParameter(d.pszParam, d.value), std::string("set ") + d.pszParam);
        }
    }
    return S_OK;
}

// Builds the graph, runs it to its end and tears it down; everything the
// graph made is released when this returns.
HRESULT RunGraph(const std::wstring& wavPath, const GraphCase& c, Collector* pCollector, WORD* pnOutChannels,
                 std::string* pWhy) {
    HRESULT hr;
    ComPtr<IGraphBuilder> pGraph;
    GRAPH_TRY(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               pGraph.PutVoid()),
              std::string("filter graph"));
    ComPtr<IBaseFilter> pSource, pParser, pWrapper, pGrabberFilter, pRenderer;
    GRAPH_TRY(CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, pSource.PutVoid()),
              std::string("file source"));
    ComPtr<IFileSourceFilter> pFile;
    GRAPH_TRY(pSource->QueryInterface(IID_IFileSourceFilter, pFile.PutVoid()), std::string("IFileSourceFilter"));
    GRAPH_TRY(pFile->Load(wavPath.c_str(), nullptr), std::string("load the wave file"));
    GRAPH_TRY(CoCreateInstance(kWaveParser, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, pParser.PutVoid()),
              std::string("wave parser"));
    GRAPH_TRY(CoCreateInstance(kDmoWrapperFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               pWrapper.PutVoid()),
              std::string("DMO wrapper filter"));
    ComPtr<IDMOWrapperFilter> pInit;
    GRAPH_TRY(pWrapper->QueryInterface(IID_IDMOWrapperFilter, pInit.PutVoid()), std::string("IDMOWrapperFilter"));
    // Init gives the wrapper its DMO. It has to come before the connections and before
    // AppendChain, which asks the wrapper for an interface of the container.
    GRAPH_TRY(pInit->Init(CLSID_QvxContainerDMO, DMOCATEGORY_AUDIO_EFFECT), std::string("wrapper Init"));
    GRAPH_TRY(CoCreateInstance(kSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               pGrabberFilter.PutVoid()),
              std::string("sample grabber"));
    ComPtr<ISampleGrabber> pGrabber;
    GRAPH_TRY(pGrabberFilter->QueryInterface(IID_ISampleGrabber, pGrabber.PutVoid()), std::string("ISampleGrabber"));
    AM_MEDIA_TYPE want;
    ZeroMemory(&want, sizeof(want));
    // Only the major type is set. The fields left zero accept any subtype and format, so the
    // grabber does not restrict what the container offers, be it mono or stereo.
    want.majortype = MEDIATYPE_Audio;
    GRAPH_TRY(pGrabber->SetMediaType(&want), std::string("grabber type"));
    GRAPH_TRY(pGrabber->SetBufferSamples(FALSE), std::string("grabber buffering"));
    // 0 selects SampleCB, which sees the sample with its time stamps and not just the bytes.
    GRAPH_TRY(pGrabber->SetCallback(pCollector, 0), std::string("grabber callback"));
    GRAPH_TRY(CoCreateInstance(kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               pRenderer.PutVoid()),
              std::string("null renderer"));
    GRAPH_TRY(pGraph->AddFilter(pSource.Get(), L"source"), std::string("add source"));
    GRAPH_TRY(pGraph->AddFilter(pParser.Get(), L"parser"), std::string("add parser"));
    GRAPH_TRY(pGraph->AddFilter(pWrapper.Get(), L"container"), std::string("add wrapper"));
    GRAPH_TRY(pGraph->AddFilter(pGrabberFilter.Get(), L"grabber"), std::string("add grabber"));
    GRAPH_TRY(pGraph->AddFilter(pRenderer.Get(), L"renderer"), std::string("add renderer"));

    // ConnectDirect joins exactly these two pins. The graph's Connect could insert other filters,
    // such as a converter, and hide a wrong output type. The null media type leaves the choice of
    // type to the pins. On failure the reason is already in *pWhy, so callers just return the
    // code.
    auto connect = [&](IBaseFilter* pFrom, IBaseFilter* pTo, const char* pszWhat) {
        ComPtr<IPin> pOut = FindPin(pFrom, PINDIR_OUTPUT), pIn = FindPin(pTo, PINDIR_INPUT);
        if (!pOut || !pIn) return *pWhy = std::string("no pins to connect ") + pszWhat, E_FAIL;
        const HRESULT hrConnect = pGraph->ConnectDirect(pOut.Get(), pIn.Get(), nullptr);
        if (FAILED(hrConnect)) *pWhy = std::string("connect ") + pszWhat + ": " + Hr(hrConnect);
        return hrConnect;
    };
    if (FAILED(hr = connect(pSource.Get(), pParser.Get(), "source to parser"))) return hr;
    if (FAILED(hr = connect(pParser.Get(), pWrapper.Get(), "parser to wrapper"))) return hr;
    // At this point the container has its input type, and its output type is still open. The type
    // agreed with the grabber in the next step is therefore that of the whole chain, such as one
    // channel for the mono case.
    if (FAILED(hr = AppendChain(pWrapper.Get(), c.chain, pWhy))) return hr;
    if (FAILED(hr = connect(pWrapper.Get(), pGrabberFilter.Get(), "wrapper to grabber"))) return hr;
    if (FAILED(hr = connect(pGrabberFilter.Get(), pRenderer.Get(), "grabber to renderer"))) return hr;

    ComPtr<IPin> pWrapperOut = FindPin(pWrapper.Get(), PINDIR_OUTPUT);
    AM_MEDIA_TYPE mt;
    ZeroMemory(&mt, sizeof(mt));
    // The format block in mt is allocated for the caller, hence the FreeAmType below. A type
    // without a WAVEFORMATEX is reported as 0 channels, which equals no expected count.
    GRAPH_TRY(pWrapperOut->ConnectionMediaType(&mt), std::string("wrapper output type"));
    *pnOutChannels = (IsEqualGUID(mt.formattype, FORMAT_WaveFormatEx) && mt.cbFormat >= sizeof(WAVEFORMATEX))
                         ? reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat)->nChannels
                         : 0;
    FreeAmType(&mt);

    // No clock: the renderer takes samples as fast as they come.
    ComPtr<IMediaFilter> pMediaFilter;
    GRAPH_TRY(pGraph->QueryInterface(IID_IMediaFilter, pMediaFilter.PutVoid()), std::string("IMediaFilter"));
    GRAPH_TRY(pMediaFilter->SetSyncSource(nullptr), std::string("SetSyncSource"));
    ComPtr<IMediaControl> pControl;
    ComPtr<IMediaEvent> pEvent;
    GRAPH_TRY(pGraph->QueryInterface(IID_IMediaControl, pControl.PutVoid()), std::string("IMediaControl"));
    GRAPH_TRY(pGraph->QueryInterface(IID_IMediaEvent, pEvent.PutVoid()), std::string("IMediaEvent"));
    GRAPH_TRY(pControl->Run(), std::string("Run"));
    long evCode = 0;
    // Waits at most 30 seconds. A timeout is a failure code, but a graph that aborts on an error
    // still returns success here with another event code, so both values are tested.
    hr = pEvent->WaitForCompletion(30000, &evCode);
    // Stops the graph before the result is looked at, so that a timeout too ends the streaming
    // before the filters and the Collector go away.
    pControl->Stop();
    if (FAILED(hr) || evCode != EC_COMPLETE)
        return *pWhy = "the graph did not complete: " + Hr(hr) + ", event " + std::to_string(evCode), E_FAIL;
    // Filters leave the graph before the last references go, as a client does.
    for (IBaseFilter* p : {pSource.Get(), pParser.Get(), pWrapper.Get(), pGrabberFilter.Get(), pRenderer.Get()})
        pGraph->RemoveFilter(p);
    return S_OK;
}

// Time stamps follow the bytes: each sample starts where the one before it
// stopped, at 250 units per frame from 0.
std::string TimeGap(const std::vector<GrabbedSample>& samples, DWORD cbFrame) {
    // Expected times come from the running frame count and not from the previous stamp, so errors
    // cannot cancel out. With 4 bytes a frame, a first sample of 8000 bytes is 2000 frames and
    // must run from 0 to 500000; the next must start at 500000.
    ULONGLONG frames = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const GrabbedSample& s = samples[i];
        const REFERENCE_TIME want = REFERENCE_TIME(frames * 10000000ull / kRate);
        const REFERENCE_TIME len = REFERENCE_TIME((s.cb / cbFrame) * 10000000ull / kRate);
        // The stop time is compared only when GetTime returned S_OK; otherwise it is not valid. A
        // sample with no time at all counts as a gap.
        if (FAILED(s.hrTime) || s.start != want || (s.hrTime == S_OK && s.stop != want + len))
            return "sample " + std::to_string(i) + " at frame " + std::to_string(frames) + " stamped " +
                   std::to_string(s.start) + "-" + std::to_string(s.stop) + " (" + Hr(s.hrTime) + "), expected " +
                   std::to_string(want) + "-" + std::to_string(want + len);
        frames += s.cb / cbFrame;
    }
    // Empty means no gap, which is also the answer for no samples; Run checks for that separately.
    return std::string();
}

int Run(const std::wstring& folder, const std::wstring& only) {
    Checks checks;
    const std::vector<BYTE> input = Bytes16(MakeSignal16(kFrames, kChannels));
    const std::wstring wavPath = folder + L"\\graph_input.wav";
    if (!checks.Check(WriteWave(wavPath, input, kChannels, kRate, 16), "graph: wave file written"))
        return checks.Finish();

    // The keys are matched against the command line and repeated in the usage text of wmain. The
    // parameter values must agree with those the reference functions use.
    const GraphCase cases[] = {
        {"empty", "the empty chain passes the input through", {}, kChannels, [](const std::vector<BYTE>& in) { return in; }},
        {"gain-delay", "gain and delay",
         {{CLSID_QvxSampleGain, "gain", "gain", kGain}, {CLSID_QvxSampleDelay, "delay", "delay", 20.0}},
         kChannels,
         GainDelayOf},
        {"mono", "stereo to mono", {{CLSID_QvxSampleStereoToMono, "mono", nullptr, 0}}, 1, MonoOf},
        {"blockdc", "fixed blocks first: blockdc, gain",
         {{CLSID_QvxSampleBlockDc, "blockdc", "block", double(kBlockFrames)},
          {CLSID_QvxSampleGain, "gain", "gain", kGain}},
         kChannels,
         [](const std::vector<BYTE>& in) { return GainOf(BlockDcOf(in), kChannels); }},
    };
    bool fAny = false;
    for (const GraphCase& c : cases) {
        // Widening char by char is enough because the keys are plain ASCII.
        if (!only.empty() && only != std::wstring(c.key, c.key + strlen(c.key))) continue;
        fAny = true;
        const std::string name = std::string("graph: ") + c.name;
        Collector collector;
        WORD nOutChannels = 0;
        std::string why;
        HRESULT hr = RunGraph(wavPath, c, &collector, &nOutChannels, &why);
        // A graph that fails skips only the remaining checks of its own case; the next case still
        // runs.
        if (!checks.Check(SUCCEEDED(hr), name + ": the graph runs to its end", why)) continue;
        checks.Check(nOutChannels == c.outChannels, name + ": the wrapper's output pin has " +
                                                       std::to_string(c.outChannels) + " channel(s)",
                     std::to_string(nOutChannels) + " channels");
        const std::vector<BYTE> want = c.reference(input);
        checks.Check(collector.bytes.size() == want.size(), name + ": total bytes",
                     std::to_string(collector.bytes.size()) + ", expected " + std::to_string(want.size()));
        // Without the test for an empty want, a reference that failed to configure would match a
        // graph that produced nothing.
        checks.Check(!want.empty() && collector.bytes == want, name + ": every sample equals the DSP applied directly",
                     FirstDifference(collector.bytes, want));
        checks.Check(!collector.samples.empty(), name + ": the grabber saw samples");
        // The frame size follows the expected channel count: 4 bytes for stereo, 2 for mono.
        const std::string gap = TimeGap(collector.samples, DWORD(2 * c.outChannels));
        checks.Check(gap.empty(), name + ": time stamps are continuous", gap);
    }
    // A key that matches no case would otherwise run nothing and still end with no failed check.
    if (!checks.Check(fAny, "graph: the case is known", Narrow(only.c_str()))) return checks.Finish();
    // Comes after the loop, when the graphs and their DMOs have been released, and before
    // CoUninitialize, which would unload the DLLs in any case.
    CheckModulesUnload(&checks, {L"QvxContainerDMO.dll", L"QvxSampleDmos.dll"});
    return checks.Finish();
}

}  // namespace

int wmain(int argc, WCHAR** argv) {
    if (argc != 2 && argc != 3) {
        fputs("usage: qvxgraphtest <folder for the wave file> [empty|gain-delay|mono|blockdc]\n", stderr);
        return 2;
    }
    // In the multithreaded apartment this thread needs no message loop while it blocks in
    // WaitForCompletion.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        printf("FAIL COM cannot start: %s\n", Hr(hr).c_str());
        return 1;
    }
    // RunGraph limits only its wait for completion; the other calls, such as connecting or
    // stopping, have no time limit of their own.
    StartWatchdog(150, "qvxgraphtest");
    const int rc = Run(argv[1], argc == 3 ? argv[2] : L"");
    // Run is a function of its own, so its COM pointers are gone before COM shuts down.
    CoUninitialize();
    return rc;
}
