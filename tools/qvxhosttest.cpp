// qvxhosttest: a client that knows the container only through the registry.
//
//   qvxhosttest <module path>
//
// Registers the module, finds the container among the video-effect DMOs,
// creates it by class (the registry names the module, which is loaded on
// demand), checks that the module stays while an object lives and is
// unloaded once everything is released, creates it once more after the
// unload, and unregisters the module. Exit status 0 when every step holds;
// otherwise the failing step is reported and the status is 1.
#include "qvxdmo.h"
#include "qvx_platform_hooks.h"

#include <cstdio>
#include <string>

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

// Whether DMOEnum lists the container under its name in the video-effect category.
bool Listed() {
    IEnumDMO* pEnum = nullptr;
    if (FAILED(DMOEnum(DMOCATEGORY_VIDEO_EFFECT, 0, 0, nullptr, 0, nullptr, &pEnum))) return false;
    bool found = false;
    CLSID clsid;
    WCHAR* pName = nullptr;
    while (!found && pEnum->Next(1, &clsid, &pName, nullptr) == S_OK) {
        found = clsid == CLSID_QvxContainerDMO && std::u16string(pName) == u"Quorvex Container DMO";
        CoTaskMemFree(pName);
    }
    pEnum->Release();
    return found;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: qvxhosttest <module path>\n", stderr);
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

    CoUninitialize();
    puts("qvxhosttest: all steps passed");
    return 0;
}
