// The module's entry points and class table.
#include "module/ContainerDMO.h"
#include "qvxdmo.h"
#include "support/ComSupport.h"

namespace {

HINSTANCE g_hInstance = nullptr;
CRITICAL_SECTION g_csClassObjects;

// Lookup order of DllGetClassObject and order of registration.
QvxClassEntry g_ClassTable[] = {
    {&CLSID_QvxContainerDMO, &CQvxContainerDMO::CreateInstance, nullptr},
};
constexpr size_t kClassCount = sizeof(g_ClassTable) / sizeof(g_ClassTable[0]);

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID /*pReserved*/) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        g_hInstance = hInstance;
        InitializeCriticalSection(&g_csClassObjects);
        DisableThreadLibraryCalls(hInstance);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        QvxReleaseClassObjects(g_ClassTable, kClassCount);
        DeleteCriticalSection(&g_csClassObjects);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return QvxGetClassObject(g_ClassTable, kClassCount, &g_csClassObjects, rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() { return QvxModuleLockCount() == 0 ? S_OK : S_FALSE; }

HINSTANCE QvxModuleInstance() { return g_hInstance; }

#if !defined(_WIN32)
// The Linux loader calls no DllMain: the library's load and unload hooks do.
__attribute__((constructor)) static void QvxOnLibraryLoad() {
    HMODULE hModule = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&QvxOnLibraryLoad), &hModule);
    DllMain(hModule, DLL_PROCESS_ATTACH, nullptr);
}
__attribute__((destructor)) static void QvxOnLibraryUnload() { DllMain(g_hInstance, DLL_PROCESS_DETACH, nullptr); }
#endif
