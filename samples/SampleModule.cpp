// The sample DMOs as an in-process server module of their own: entry points,
// class table and registration. Kept out of the qvxsamples library, which
// the tests and tools link directly.
#include "resources/SampleResource.h"
#include "samples/SampleCommon.h"
#include "samples/SampleDmos.h"
#include "support/ComSupport.h"
#include "support/Registrar.h"

namespace {

// Sample objects refuse aggregation; CQvxClassFactory passes an outer
// unknown through only with IID_IUnknown.
template <const CLSID& kClsid>
HRESULT CreateSample(IUnknown* pOuter, REFIID riid, void** ppv) {
    if (pOuter) return CLASS_E_NOAGGREGATION;
    IMediaObject* pDmo = nullptr;
    HRESULT hr = CreateSampleDmo(kClsid, &pDmo);
    if (FAILED(hr)) return hr;
    hr = pDmo->QueryInterface(riid, ppv);
    pDmo->Release();
    return hr;
}

// Lookup order of DllGetClassObject and order of registration.
QvxClassEntry g_ClassTable[] = {
    {&CLSID_QvxSampleGain, &CreateSample<CLSID_QvxSampleGain>, IDR_QVXSAMPLEGAIN, nullptr},
    {&CLSID_QvxSampleDelay, &CreateSample<CLSID_QvxSampleDelay>, IDR_QVXSAMPLEDELAY, nullptr},
    {&CLSID_QvxSampleBlockDc, &CreateSample<CLSID_QvxSampleBlockDc>, IDR_QVXSAMPLEBLOCKDC, nullptr},
    {&CLSID_QvxSampleStereoToMono, &CreateSample<CLSID_QvxSampleStereoToMono>, IDR_QVXSAMPLESTEREOTOMONO,
     nullptr},
    {&CLSID_QvxSampleCopy, &CreateSample<CLSID_QvxSampleCopy>, IDR_QVXSAMPLECOPY, nullptr},
};
QvxModuleState g_Module(g_ClassTable);

// Every sample takes and gives integer PCM and IEEE float audio.
const DMO_PARTIAL_MEDIATYPE kAudioTypes[] = {{kSampleMediaTypeAudio, kSampleSubtypePcm},
                                             {kSampleMediaTypeAudio, kSampleSubtypeFloat}};
constexpr DWORD kAudioTypeCount = sizeof(kAudioTypes) / sizeof(kAudioTypes[0]);

// The module stays while sample objects live (the samples count their own
// objects) and while clients hold class objects or server locks.
LONG ModuleLockCount() { return QvxModuleLockCount() + SampleDmoLiveObjects(); }

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID /*pReserved*/) {
    return g_Module.OnDllMain(hInstance, dwReason);
}

// The exports (module/exports.map names them for the Linux linker).
#if !defined(_WIN32)
#pragma GCC visibility push(default)
#endif

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return g_Module.GetClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() { return ModuleLockCount() == 0 ? S_OK : S_FALSE; }

// The DMO entries first, each an audio effect under its friendly name, then
// the classes, all in table order. A failure stops the walk; what was
// entered before stays.
STDAPI DllRegisterServer() {
    for (const QvxClassEntry& entry : g_Module) {
        const SampleDmoInfo* pInfo = FindSampleDmo(*entry.pclsid);
        if (!pInfo) return E_UNEXPECTED;
        HRESULT hr = DMORegister(pInfo->pwszFriendlyName, *entry.pclsid, DMOCATEGORY_AUDIO_EFFECT, 0,
                                 kAudioTypeCount, kAudioTypes, kAudioTypeCount, kAudioTypes);
        if (FAILED(hr)) return hr;
    }
    for (const QvxClassEntry& entry : g_Module) {
        HRESULT hr = QvxUpdateRegistryFromResource(g_Module.Instance(), entry.nRegistryScript, TRUE);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Each sample's DMO entry first; a class whose entry cannot be taken back
// stays, as the container's does. The walk goes on past a failure so that a
// partly registered module can be cleaned up; the first failure is the
// result. Failures of the class scripts are of no consequence.
STDAPI DllUnregisterServer() {
    HRESULT hrFirst = S_OK;
    for (const QvxClassEntry& entry : g_Module) {
        HRESULT hr = DMOUnregister(*entry.pclsid, DMOCATEGORY_AUDIO_EFFECT);
        if (FAILED(hr)) {
            if (SUCCEEDED(hrFirst)) hrFirst = hr;
            continue;
        }
        QvxUpdateRegistryFromResource(g_Module.Instance(), entry.nRegistryScript, FALSE);
    }
    return hrFirst;
}

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif

#if !defined(_WIN32)
// The Linux loader calls no DllMain: the library's load and unload hooks do.
__attribute__((constructor)) static void QvxOnSampleModuleLoad() {
    DllMain(QvxModuleFromAddress(reinterpret_cast<const void*>(&QvxOnSampleModuleLoad)), DLL_PROCESS_ATTACH, nullptr);
}
__attribute__((destructor)) static void QvxOnSampleModuleUnload() { DllMain(g_Module.Instance(), DLL_PROCESS_DETACH, nullptr); }
#endif
