// qvxhosttest: a client that knows the container and the sample DMOs only
// through the registry.
//
//   qvxhosttest <container module path> [<sample module path>]
//
// Registers the container module, finds the container among the video-effect
// DMOs, creates it by class (the registry names the module, which is loaded
// on demand), checks that the module stays while an object lives and is
// unloaded once everything is released, creates it once more after the
// unload, and unregisters the module.
//
// With the sample module as well: registers both modules, finds the
// container and the samples with DMOEnum, builds a chain of gain and copy in
// the container through the registry, processes a generated signal through
// it and checks the output against the gain DSP, checks that each module
// stays exactly as long as its objects or a class object it gave out live,
// and unregisters both.
//
// Exit status 0 when every step holds; otherwise the failing step is
// reported and the status is 1.
#include "support/WaveType.h"
#include "tools/HostBuffer.h"
#include "qvxdmo.h"
#include "qvx_platform_hooks.h"
#include "samples/SampleDmos.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef HRESULT(STDAPICALLTYPE* EntryPoint)(void);

int Fail(const char* step, HRESULT hr = S_OK) {
    fprintf(stderr, "qvxhosttest: %s (0x%08X)\n", step, unsigned(hr));
    return 1;
}

// Runs an entry point of the module, loading it for the call only.
HRESULT CallEntry(const std::string& path, const char* name) {
    HMODULE hModule = LoadLibraryA(path.c_str());
    if (!hModule) return HRESULT_FROM_WIN32(GetLastError());
    EntryPoint entry = reinterpret_cast<EntryPoint>(reinterpret_cast<void (*)()>(GetProcAddress(hModule, name)));
    HRESULT hr = entry ? entry() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    FreeLibrary(hModule);
    return hr;
}

bool IsLoaded(const std::string& path) { return GetModuleHandleA(path.c_str()) != nullptr; }

// Whether DMOEnum lists the class under the name in the category.
bool ListedAs(REFGUID category, REFCLSID wanted, const std::u16string& name) {
    IEnumDMO* pEnum = nullptr;
    if (FAILED(DMOEnum(category, 0, 0, nullptr, 0, nullptr, &pEnum))) return false;
    bool found = false;
    CLSID clsid;
    WCHAR* pName = nullptr;
    while (!found && pEnum->Next(1, &clsid, &pName, nullptr) == S_OK) {
        found = clsid == wanted && std::u16string(pName) == name;
        CoTaskMemFree(pName);
    }
    pEnum->Release();
    return found;
}

// Whether DMOEnum lists the container under its name in the video-effect category.
bool Listed() { return ListedAs(DMOCATEGORY_VIDEO_EFFECT, CLSID_QvxContainerDMO, u"Quorvex Container DMO"); }

// The number of DMOs DMOEnum lists in the category.
DWORD CountListed(REFGUID category) {
    IEnumDMO* pEnum = nullptr;
    if (FAILED(DMOEnum(category, 0, 0, nullptr, 0, nullptr, &pEnum))) return 0;
    DWORD n = 0;
    CLSID clsid;
    while (pEnum->Next(1, &clsid, nullptr, nullptr) == S_OK) ++n;
    pEnum->Release();
    return n;
}

// Creates a container by class and checks that it is one.
HRESULT CreateAndCheck(IMediaObject** ppDmo) {
    HRESULT hr = CoCreateInstance(CLSID_QvxContainerDMO, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                                  reinterpret_cast<void**>(ppDmo));
    if (FAILED(hr)) return hr;
    IQvxDmoManager* pManager = nullptr;
    hr = (*ppDmo)->QueryInterface(IID_IQvxDmoManager, reinterpret_cast<void**>(&pManager));
    if (FAILED(hr)) return hr;
    const DWORD count = pManager->GetDmoCount();
    pManager->Release();
    DWORD cIn = 0, cOut = 0;
    hr = (*ppDmo)->GetStreamCount(&cIn, &cOut);
    if (FAILED(hr)) return hr;
    return count == 0 && cIn == 1 && cOut == 1 ? S_OK : E_UNEXPECTED;
}

constexpr WORD kChannels = 2;
constexpr DWORD kRate = 44100;
constexpr DWORD kFramesPerBuffer = 1000;
constexpr DWORD kBuffers = 4;
// Loud enough that part of the signal saturates at this gain.
constexpr double kGain = 1.75;

DMO_MEDIA_TYPE Pcm16Type(WAVEFORMATEX* pwfx) { return QvxPcmType(pwfx, kChannels, kRate, 16); }


// Two tones, opposite in the two channels, peaking near full scale.
std::vector<BYTE> Signal() {
    std::vector<BYTE> bytes(size_t(kFramesPerBuffer) * kBuffers * kChannels * 2);
    for (DWORD f = 0; f < kFramesPerBuffer * kBuffers; ++f) {
        const double t = double(f) / kRate;
        const double v = 0.8 * std::sin(2 * M_PI * 440.0 * t) + 0.15 * std::sin(2 * M_PI * 3001.0 * t);
        for (WORD c = 0; c < kChannels; ++c) {
            const int16_t x = int16_t(std::lround((c ? -v : v) * 32767));
            memcpy(&bytes[(size_t(f) * kChannels + c) * 2], &x, 2);
        }
    }
    return bytes;
}

// Takes every output the container has ready.
HRESULT Drain(IMediaObject* pDmo, std::vector<BYTE>* pOut) {
    HostBuffer* pBuf = HostBuffer::Create(4096);
    HRESULT hr = S_OK;
    for (;;) {
        pBuf->SetLength(0);
        DMO_OUTPUT_DATA_BUFFER db;
        ZeroMemory(&db, sizeof(db));
        db.pBuffer = pBuf;
        DWORD dwStatus = 0;
        hr = pDmo->ProcessOutput(0, 1, &db, &dwStatus);
        if (FAILED(hr)) break;
        pOut->insert(pOut->end(), pBuf->Data(), pBuf->Data() + pBuf->Length());
        if (hr == S_FALSE || !(db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE)) {
            hr = S_OK;
            break;
        }
    }
    pBuf->Release();
    return hr;
}

// Sends the signal through the container buffer by buffer; all its output.
HRESULT Stream(IMediaObject* pDmo, const std::vector<BYTE>& in, std::vector<BYTE>* pOut) {
    HRESULT hr = pDmo->AllocateStreamingResources();
    const DWORD cbBuffer = kFramesPerBuffer * kChannels * 2;
    for (DWORD i = 0; SUCCEEDED(hr) && i < kBuffers; ++i) {
        HostBuffer* pBuf = HostBuffer::Create(cbBuffer);
        memcpy(pBuf->Data(), &in[size_t(i) * cbBuffer], cbBuffer);
        pBuf->SetLength(cbBuffer);
        hr = pDmo->ProcessInput(0, pBuf, 0, 0, 0);
        pBuf->Release();
        if (SUCCEEDED(hr)) hr = Drain(pDmo, pOut);
    }
    if (SUCCEEDED(hr)) hr = pDmo->Discontinuity(0);
    if (SUCCEEDED(hr)) hr = Drain(pDmo, pOut);
    pDmo->FreeStreamingResources();
    return hr;
}

// What the gain sample must make of the signal.
std::vector<BYTE> ExpectedGain(const std::vector<BYTE>& in) {
    GainParams params;
    params.Set("gain", kGain);
    GainDsp dsp;
    dsp.Configure(MakeSampleFormatPcm16(kChannels, kRate), params);
    std::vector<BYTE> out(in.size());
    dsp.Process(in.data(), out.data(), DWORD(in.size() / (kChannels * 2)));
    return out;
}

int RunChain(const std::string& containerPath, const std::string& samplesPath) {
    HRESULT hr = CallEntry(samplesPath, "DllRegisterServer");
    if (FAILED(hr)) return Fail("sample module: DllRegisterServer failed", hr);
    hr = CallEntry(containerPath, "DllRegisterServer");
    if (FAILED(hr)) return Fail("container module: DllRegisterServer failed", hr);
    if (IsLoaded(samplesPath) || IsLoaded(containerPath)) return Fail("a module stays loaded after registration");

    if (!Listed()) return Fail("DMOEnum does not list the container");
    for (DWORD i = 0; i < GetSampleDmoCount(); ++i) {
        const SampleDmoInfo* pInfo = GetSampleDmoInfo(i);
        if (!ListedAs(DMOCATEGORY_AUDIO_EFFECT, *pInfo->pclsid, pInfo->pwszFriendlyName))
            return Fail((std::string("DMOEnum does not list the sample ") + pInfo->pszName).c_str());
    }

    IMediaObject* pContainer = nullptr;
    hr = CreateAndCheck(&pContainer);
    if (FAILED(hr)) return Fail("creating the container by class failed", hr);
    IQvxDmoManager* pManager = nullptr;
    hr = pContainer->QueryInterface(IID_IQvxDmoManager, reinterpret_cast<void**>(&pManager));
    if (FAILED(hr)) return Fail("the container has no IQvxDmoManager", hr);

    // The chain is built onto a set input type, as a client building a chain
    // for its stream does; each DMO appended agrees its types on arrival.
    WAVEFORMATEX wfx;
    const DMO_MEDIA_TYPE mt = Pcm16Type(&wfx);
    hr = pContainer->SetInputType(0, &mt, 0);
    if (FAILED(hr)) return Fail("the empty container refuses 16-bit stereo PCM", hr);

    IMediaObject* pGain = nullptr;
    IMediaObject* pCopy = nullptr;
    hr = pManager->AppendDmoByClsid(CLSID_QvxSampleGain, "gain", &pGain, 0, 0, nullptr, nullptr);
    if (FAILED(hr)) return Fail("appending the gain by class failed", hr);
    hr = pManager->AppendDmoByClsid(CLSID_QvxSampleCopy, "copy", &pCopy, 0, 0, nullptr, nullptr);
    if (FAILED(hr)) return Fail("appending the copy by class failed", hr);
    pManager->Release();
    if (!IsLoaded(samplesPath) || QvxLoadedServerCount() != 2) return Fail("sample module not loaded through the registry");

    IQvxSampleParams* pParams = nullptr;
    hr = pGain->QueryInterface(IID_IQvxSampleParams, reinterpret_cast<void**>(&pParams));
    if (SUCCEEDED(hr)) {
        hr = pParams->SetParameter("gain", kGain);
        pParams->Release();
    }
    if (FAILED(hr)) return Fail("setting the gain failed", hr);

    hr = pContainer->SetOutputType(0, &mt, 0);
    if (FAILED(hr)) return Fail("the chain refuses 16-bit stereo PCM output", hr);

    const std::vector<BYTE> in = Signal();
    std::vector<BYTE> out;
    hr = Stream(pContainer, in, &out);
    if (FAILED(hr)) return Fail("processing through the chain failed", hr);
    if (out.size() != in.size()) return Fail("the chain gave out another number of bytes than it took");
    if (out != ExpectedGain(in)) return Fail("the chain's output is not the gain DSP's");

    // The container goes with its last reference; the gain, still held, keeps
    // the sample module.
    pCopy->Release();
    pContainer->Release();
    CoFreeUnusedLibraries();
    if (IsLoaded(containerPath)) return Fail("container module not unloaded once its objects were released");
    if (!IsLoaded(samplesPath)) return Fail("sample module unloaded while a sample lives");

    // A class object a client holds keeps the module too.
    IClassFactory* pFactory = nullptr;
    hr = CoGetClassObject(CLSID_QvxSampleCopy, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                          reinterpret_cast<void**>(&pFactory));
    if (FAILED(hr)) return Fail("getting a sample class object failed", hr);
    pGain->Release();
    CoFreeUnusedLibraries();
    if (!IsLoaded(samplesPath)) return Fail("sample module unloaded while a client holds a class object");
    pFactory->Release();
    CoFreeUnusedLibraries();
    if (IsLoaded(samplesPath) || QvxLoadedServerCount() != 0)
        return Fail("sample module not unloaded once everything was released");

    hr = CallEntry(samplesPath, "DllUnregisterServer");
    if (FAILED(hr)) return Fail("sample module: DllUnregisterServer failed", hr);
    hr = CallEntry(containerPath, "DllUnregisterServer");
    if (FAILED(hr)) return Fail("container module: DllUnregisterServer failed", hr);
    if (CountListed(GUID_NULL) != 0) return Fail("DMOs still listed after unregistration");
    hr = CoCreateInstance(CLSID_QvxSampleGain, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                          reinterpret_cast<void**>(&pGain));
    if (hr != REGDB_E_CLASSNOTREG) return Fail("sample still creatable after unregistration", hr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        fputs("usage: qvxhosttest <container module path> [<sample module path>]\n", stderr);
        return 2;
    }
    const std::string path = argv[1];
    CoInitialize(nullptr);

    HRESULT hr = CallEntry(path, "DllRegisterServer");
    if (FAILED(hr)) return Fail("DllRegisterServer failed", hr);
    if (IsLoaded(path)) return Fail("module still loaded after registration");
    if (!Listed()) return Fail("DMOEnum does not list the container");

    IMediaObject* pDmo = nullptr;
    hr = CreateAndCheck(&pDmo);
    if (FAILED(hr)) return Fail("creation by class failed", hr);
    if (!IsLoaded(path) || QvxLoadedServerCount() != 1) return Fail("module not loaded through the registry");

    // A second object comes from the same loaded module.
    IMediaObject* pSecond = nullptr;
    hr = CreateAndCheck(&pSecond);
    if (FAILED(hr)) return Fail("second creation failed", hr);
    if (QvxLoadedServerCount() != 1) return Fail("module loaded twice");

    pSecond->Release();
    CoFreeUnusedLibraries();
    if (!IsLoaded(path)) return Fail("module unloaded while an object lives");
    pDmo->Release();
    CoFreeUnusedLibraries();
    if (IsLoaded(path) || QvxLoadedServerCount() != 0) return Fail("module not unloaded once everything was released");

    hr = CreateAndCheck(&pDmo);
    if (FAILED(hr)) return Fail("creation after unloading failed", hr);
    pDmo->Release();
    CoFreeUnusedLibraries();
    if (IsLoaded(path)) return Fail("module not unloaded the second time");

    hr = CallEntry(path, "DllUnregisterServer");
    if (FAILED(hr)) return Fail("DllUnregisterServer failed", hr);
    if (Listed()) return Fail("container still listed after unregistration");
    hr = CoCreateInstance(CLSID_QvxContainerDMO, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                          reinterpret_cast<void**>(&pDmo));
    if (hr != REGDB_E_CLASSNOTREG) return Fail("class still creatable after unregistration", hr);

    if (argc == 3) {
        if (int rc = RunChain(path, argv[2])) return rc;
    }
    CoUninitialize();
    puts("qvxhosttest: all steps passed");
    return 0;
}
