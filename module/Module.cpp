// The module's entry points, class table and registration.
#include "module/ContainerDMO.h"
#include "page/ContainerDMOprop.h"
#include "qvxdmo.h"
#include "resources/resource.h"
#include "support/ComSupport.h"
#include "support/Registrar.h"

namespace {

// Lookup order of DllGetClassObject and order of registration.
QvxClassEntry g_ClassTable[] = {
    {&CLSID_QvxContainerDMO, &CQvxContainerDMO::CreateInstance, IDR_QVXCONTAINERDMO, nullptr},
    {&CLSID_QvxContainerDMOprop, &CQvxContainerDMOprop::CreateInstance, IDR_QVXCONTAINERDMOPROP, nullptr},
};
QvxModuleState g_Module(g_ClassTable);

// The container's entry in the DMO registry.
const WCHAR kDmoFriendlyName[] = OLESTR("Quorvex Container DMO");

// Takes back a type library registered for the module: one held in the module
// file, or else in the file beside it with the extension ".tlb". The module
// carries none; the outcome does not matter to the caller.
void UnregisterModuleTypeLib() {
#if defined(_WIN32)
    std::basic_string<WCHAR> path;
    if (FAILED(QvxGetModulePath(g_Module.Instance(), &path))) return;
    ITypeLib* pTypeLib = nullptr;
    if (FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &pTypeLib))) {
        const size_t dot = path.find_last_of(OLESTR("."));
        const size_t slash = path.find_last_of(OLESTR("\\/"));
        if (dot != std::basic_string<WCHAR>::npos && (slash == std::basic_string<WCHAR>::npos || dot > slash))
            path.erase(dot);
        path += OLESTR(".tlb");
        if (FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &pTypeLib))) return;
    }
    TLIBATTR* pAttr = nullptr;
    if (SUCCEEDED(pTypeLib->GetLibAttr(&pAttr))) {
        UnRegisterTypeLib(pAttr->guid, pAttr->wMajorVerNum, pAttr->wMinorVerNum, pAttr->lcid, pAttr->syskind);
        pTypeLib->ReleaseTLibAttr(pAttr);
    }
    pTypeLib->Release();
#else
    // Type libraries do not exist on this platform.
#endif
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID /*pReserved*/) {
    return g_Module.OnDllMain(hInstance, dwReason);
}

HINSTANCE QvxModuleInstance() { return g_Module.Instance(); }

// The exports (module/exports.map names them for the Linux linker).
#if !defined(_WIN32)
#pragma GCC visibility push(default)
#endif

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return g_Module.GetClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() { return QvxModuleLockCount() == 0 ? S_OK : S_FALSE; }

// The DMO entry first, then each class of the table in order. A failure
// stops the walk; what was entered before stays.
STDAPI DllRegisterServer() {
    HRESULT hr =
        DMORegister(kDmoFriendlyName, CLSID_QvxContainerDMO, DMOCATEGORY_VIDEO_EFFECT, 0, 0, nullptr, 0, nullptr);
    if (FAILED(hr)) return hr;
    for (const QvxClassEntry& entry : g_Module) {
        hr = QvxUpdateRegistryFromResource(g_Module.Instance(), entry.nRegistryScript, TRUE);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// The DMO entry first; when it cannot be taken back the classes stay.
// Failures after that are of no consequence.
STDAPI DllUnregisterServer() {
    HRESULT hr = DMOUnregister(CLSID_QvxContainerDMO, DMOCATEGORY_VIDEO_EFFECT);
    if (FAILED(hr)) return hr;
    for (const QvxClassEntry& entry : g_Module)
        QvxUpdateRegistryFromResource(g_Module.Instance(), entry.nRegistryScript, FALSE);
    UnregisterModuleTypeLib();
    return S_OK;
}

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif

#if !defined(_WIN32)
// The Linux loader calls no DllMain: the library's load and unload hooks do.
__attribute__((constructor)) static void QvxOnLibraryLoad() {
    DllMain(QvxModuleFromAddress(reinterpret_cast<const void*>(&QvxOnLibraryLoad)), DLL_PROCESS_ATTACH, nullptr);
}
__attribute__((destructor)) static void QvxOnLibraryUnload() { DllMain(g_Module.Instance(), DLL_PROCESS_DETACH, nullptr); }
#endif
