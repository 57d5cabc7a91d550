// An example client of the container DMO: it creates the container through
// the registry, appends two sample DMOs, sets the types, processes one
// buffer of audio and saves the chain to a file.
//
//   qvx_example CHAIN_FILE
//
// The container module and the sample module must be registered (qvxregsvr
// on Linux, regsvr32 on Windows). Exit status 0 when the output is right.
#include <windows.h>
#include <objbase.h>
#include <mediaobj.h>
#include <mmreg.h>
#include <uuids.h>
#include <shlwapi.h>

#include <qvxdmo.h>
#include <qvxsamples.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The smallest IMediaBuffer: memory of a fixed size.
class Buffer : public IMediaBuffer {
public:
    explicit Buffer(DWORD cbMax) : m_data(cbMax) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaBuffer)) {
            *ppv = static_cast<IMediaBuffer*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the stack of main, which outlives every use by the chain.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SetLength(DWORD cb) override {
        if (cb > m_data.size()) return E_INVALIDARG;
        m_cb = cb;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcb) override {
        if (!pcb) return E_POINTER;
        *pcb = DWORD(m_data.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppb, DWORD* pcb) override {
        if (ppb) *ppb = m_data.data();
        if (pcb) *pcb = m_cb;
        return S_OK;
    }
    BYTE* Data() { return m_data.data(); }
    DWORD Length() const { return m_cb; }

private:
    std::vector<BYTE> m_data;
    DWORD m_cb = 0;
};

// FORMAT_WaveFormatEx
const GUID kFormatWaveFormatEx = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

int Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) fprintf(stderr, "example: %s failed: 0x%08X\n", what, unsigned(hr));
    return FAILED(hr) ? 1 : 0;
}

int Run(const char* chainFile) {
    // The container, created through the registry as any DMO is.
    IMediaObject* pContainer = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_QvxContainerDMO, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                                  reinterpret_cast<void**>(&pContainer));
    if (Check(hr, "creating the container (is it registered?)")) return 1;
    IQvxDmoManager* pManager = nullptr;
    hr = pContainer->QueryInterface(IID_IQvxDmoManager, reinterpret_cast<void**>(&pManager));
    if (Check(hr, "IQvxDmoManager")) return 1;

    // Types first: the samples have no preferred types, so the container
    // offers each appended DMO the type of the link before it.
    WAVEFORMATEX wfx = {};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = 2;
    wfx.nSamplesPerSec = 48000;
    wfx.wBitsPerSample = 16;
    wfx.nBlockAlign = 4;
    wfx.nAvgBytesPerSec = 48000 * 4;
    DMO_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = MEDIASUBTYPE_PCM;
    mt.bFixedSizeSamples = TRUE;
    mt.lSampleSize = 4;
    mt.formattype = kFormatWaveFormatEx;
    mt.cbFormat = sizeof(wfx);
    mt.pbFormat = reinterpret_cast<BYTE*>(&wfx);
    if (Check(pContainer->SetInputType(0, &mt, 0), "SetInputType")) return 1;

    // A gain of one half, then a copy.
    IMediaObject* pGain = nullptr;
    hr = pManager->AppendDmoByClsid(CLSID_QvxSampleGain, "gain", &pGain, 0, 0, nullptr, nullptr);
    if (Check(hr, "appending the gain (is the sample module registered?)")) return 1;
    IQvxSampleParams* pParams = nullptr;
    hr = pGain->QueryInterface(IID_IQvxSampleParams, reinterpret_cast<void**>(&pParams));
    if (SUCCEEDED(hr)) hr = pParams->SetParameter("gain", 0.5);
    if (Check(hr, "setting the gain")) return 1;
    pParams->Release();
    pGain->Release();
    if (Check(pManager->AppendDmoByClsid(CLSID_QvxSampleCopy, "copy", nullptr, 0, 0, nullptr, nullptr), "appending the copy"))
        return 1;
    if (Check(pContainer->SetOutputType(0, &mt, 0), "SetOutputType")) return 1;

    // One buffer in, everything out.
    const DWORD cFrames = 4800;
    Buffer in(cFrames * 4), out(cFrames * 4);
    std::vector<short> samples(cFrames * 2);
    for (DWORD i = 0; i < samples.size(); ++i) samples[i] = short(int(i * 37 % 20000) - 10000);
    memcpy(in.Data(), samples.data(), cFrames * 4);
    in.SetLength(cFrames * 4);
    if (Check(pContainer->ProcessInput(0, &in, 0, 0, 0), "ProcessInput")) return 1;
    std::vector<short> result;
    for (;;) {
        DMO_OUTPUT_DATA_BUFFER db = {};
        out.SetLength(0);
        db.pBuffer = &out;
        DWORD dwStatus = 0;
        hr = pContainer->ProcessOutput(0, 1, &db, &dwStatus);
        if (Check(hr, "ProcessOutput")) return 1;
        const short* p = reinterpret_cast<const short*>(out.Data());
        result.insert(result.end(), p, p + out.Length() / 2);
        if (hr == S_FALSE || !(db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE)) break;
    }
    if (result.size() != samples.size()) {
        fprintf(stderr, "example: %zu samples out for %zu in\n", result.size(), samples.size());
        return 1;
    }
    for (size_t i = 0; i < samples.size(); ++i) {
        // Half, rounded half away from zero.
        const int x = samples[i];
        const int want = x >= 0 ? (x + 1) / 2 : -((-x + 1) / 2);
        if (result[i] != want) {
            fprintf(stderr, "example: sample %zu is %d, not %d\n", i, result[i], want);
            return 1;
        }
    }

    // Save the chain: its DMOs, their settings and the container's types.
    WCHAR path[1024];
    MultiByteToWideChar(CP_UTF8, 0, chainFile, -1, path, 1024);
    IStream* pStm = nullptr;
    hr = SHCreateStreamOnFileEx(path, STGM_CREATE | STGM_WRITE, 0x80 /* FILE_ATTRIBUTE_NORMAL */, TRUE, nullptr, &pStm);
    if (Check(hr, "creating the chain file")) return 1;
    IPersistStream* pPersist = nullptr;
    hr = pContainer->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&pPersist));
    if (SUCCEEDED(hr)) hr = pPersist->Save(pStm, TRUE);
    if (SUCCEEDED(hr)) hr = pStm->Commit(STGC_DEFAULT);
    if (pPersist) pPersist->Release();
    pStm->Release();
    if (Check(hr, "saving the chain")) return 1;

    printf("example: %lu DMOs, %zu samples halved, chain saved to %s\n", (unsigned long)pManager->GetDmoCount(),
           result.size(), chainFile);
    pManager->Release();
    pContainer->Release();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: qvx_example CHAIN_FILE\n");
        return 2;
    }
    CoInitialize(nullptr);
    const int rc = Run(argv[1]);
    CoFreeUnusedLibraries();
    CoUninitialize();
    return rc;
}
