// In-process servers: HKCR\CLSID\{clsid}\InprocServer32 names the module.
// Each module is loaded once and kept until CoFreeUnusedLibraries finds that
// its DllCanUnloadNow answers S_OK.
#include <new>
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "inproc.h"
#include "qvx_platform_hooks.h"
#include "registry_store.h"
#include "text.h"

namespace {

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFn)(void);

struct Server {
    void* handle;  // the one loader reference this table holds
    GetClassObjectFn getClassObject;
    CanUnloadNowFn canUnloadNow;  // null: never unloaded
};

// Recursive: a module's entry points may create objects of other servers.
std::recursive_mutex& ServerLock() {
    // In place: no heap allocation that could fail and throw on first use.
    alignas(std::recursive_mutex) static unsigned char lockStorage[sizeof(std::recursive_mutex)];
    static std::recursive_mutex* lock = new (lockStorage) std::recursive_mutex;
    return *lock;
}

std::vector<Server>& Servers() {
    // In place: no heap allocation that could fail and throw on first use.
    alignas(std::vector<Server>) static unsigned char serversStorage[sizeof(std::vector<Server>)];
    static std::vector<Server>* servers = new (serversStorage) std::vector<Server>;
    return *servers;
}

// The module path registered for a class; REGDB_E_CLASSNOTREG when none.
HRESULT ServerPath(REFCLSID rclsid, std::string* path) {
    OLECHAR text[CHARS_IN_GUID];
    StringFromGUID2(rclsid, text, CHARS_IN_GUID);
    qvx::reg::Tree tree;
    LONG rc = qvx::reg::Read(&tree);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
    qvx::reg::Key* key =
        tree.Walk(qvx::reg::kClassesRoot, {u"CLSID", std::u16string(text, CHARS_IN_GUID - 1), u"InprocServer32"});
    const qvx::reg::Value* v = key ? key->FindValue(u"") : nullptr;
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return REGDB_E_CLASSNOTREG;
    std::u16string wide(v->data.size() / sizeof(char16_t), u'\0');
    if (!wide.empty()) memcpy(&wide[0], v->data.data(), wide.size() * sizeof(char16_t));
    while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
    if (wide.empty()) return REGDB_E_CLASSNOTREG;
    *path = qvx::Utf16ToUtf8(wide.data(), wide.size());
    return S_OK;
}

// Finds or loads the server at path. Called with the server lock held.
HRESULT LoadServer(const std::string& path, Server* out) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    for (const Server& s : Servers()) {
        if (s.handle != handle) continue;
        dlclose(handle);  // the table already holds its reference
        *out = s;
        return S_OK;
    }
    Server s;
    s.handle = handle;
    s.getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
    s.canUnloadNow = reinterpret_cast<CanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
    if (!s.getClassObject) {
        dlclose(handle);
        return CO_E_ERRORINDLL;
    }
    Servers().push_back(s);
    *out = s;
    return S_OK;
}

}  // namespace

namespace qvx {

HRESULT GetInprocServerClassObject(REFCLSID rclsid, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    *ppv = nullptr;
    if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    std::string path;
    HRESULT hr = ServerPath(rclsid, &path);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::recursive_mutex> guard(ServerLock());
    Server server;
    hr = LoadServer(path, &server);
    if (FAILED(hr)) return hr;
    hr = server.getClassObject(rclsid, riid, ppv);
    if (FAILED(hr) && *ppv) *ppv = nullptr;
    return hr;
}

}  // namespace qvx

extern "C" {

void WINAPI CoFreeUnusedLibrariesEx(DWORD, DWORD) {
    std::lock_guard<std::recursive_mutex> guard(ServerLock());
    std::vector<Server>& servers = Servers();
    for (size_t i = 0; i < servers.size();) {
        Server s = servers[i];
        if (!s.canUnloadNow || s.canUnloadNow() != S_OK) {
            ++i;
            continue;
        }
        servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(i));
        dlclose(s.handle);
    }
}

void WINAPI CoFreeUnusedLibraries(void) { CoFreeUnusedLibrariesEx(0, 0); }

LONG QvxLoadedServerCount(void) {
    std::lock_guard<std::recursive_mutex> guard(ServerLock());
    return static_cast<LONG>(Servers().size());
}

}  // extern "C"
