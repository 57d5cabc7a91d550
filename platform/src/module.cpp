// Module handles over the dynamic loader, and module resources.
//
// An HMODULE is the address the object is mapped at (the dladdr base). The
// loader's own reference counts stand for module reference counts: every
// handle-taking call is one dlopen, every FreeLibrary one dlclose.
#include <new>
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "nomemory.h"
#include "fileapi.h"
#include "libloaderapi.h"
#include "qvx_resources.h"
#include "text.h"
#include "winbase.h"
#include "windows.h"

namespace {

// The dynamic loader's text for the calling thread's last failed load,
// given by FormatMessage for the error code that failure set.
thread_local std::string t_loaderText;
// The error code t_loaderText belongs to. MessageText gives the loader's text only when it is
// asked for this same code; it starts as 0 beside an empty text, so the code 0 still gets its
// fixed wording.
thread_local DWORD t_loaderError = 0;

// Records why a dlopen failed, for a later FormatMessage on the same thread. Call it straight
// after the failing call, because dlerror reports only the latest failure.
void LoaderFailed(DWORD error) {
    // dlerror hands its text out once and then clears it, and its buffer may be reused by the next
    // loader call, hence the copy into t_loaderText.
    const char* text = dlerror();
    t_loaderText = text ? text : "";
    t_loaderError = error;
    SetLastError(error);
}

// The base address of the object containing p, or null.
HMODULE ModuleOfAddress(const void* p) {
    Dl_info info;
    // dladdr returns 0 when the address lies in no loaded object.
    if (!p || dladdr(p, &info) == 0 || !info.dli_fbase) return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

// Turns a dlopen handle into an HMODULE; the handle's reference is left as it was. The link map's
// l_addr would not serve, since it is the load bias, which is 0 for an executable linked at a
// fixed address. l_ld points at the dynamic section inside the mapped object, so asking dladdr
// about it gives the true base.
HMODULE ModuleOfDlHandle(void* handle) {
    link_map* map = nullptr;
    if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return nullptr;
    return ModuleOfAddress(map->l_ld);
}

HMODULE MainModule() {
    // Worked out once, on the first call. The main program is never unloaded, so the reference can
    // be dropped at once and the address stays good.
    static HMODULE main = [] {
        void* self = dlopen(nullptr, RTLD_LAZY);
        HMODULE h = ModuleOfDlHandle(self);
        if (self) dlclose(self);
        return h;
    }();
    return main;
}

// Resolves links and relative parts; a path that is empty or cannot be resolved comes back
// unchanged rather than as an error.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (path.empty() || !realpath(path.c_str(), resolved)) return path;
    return resolved;
}

// The full path of a loaded module; false when hModule is not one's base.
bool ModulePath(HMODULE hModule, std::string* path) {
    // Null stands for the program itself. Its path is read from /proc because dladdr may report
    // the main program under the name it was started with, which can be relative.
    if (!hModule || hModule == MainModule()) {
        *path = RealPath("/proc/self/exe");
        return true;
    }
    Dl_info info;
    // The base must equal hModule: an address further inside a module, say base + 0x10, is found
    // by dladdr but is no module handle.
    if (dladdr(hModule, &info) == 0 || info.dli_fbase != static_cast<void*>(hModule) || !info.dli_fname) return false;
    *path = RealPath(info.dli_fname);
    return true;
}

// A new loader reference on an already loaded module, or null.
void* ReferenceLoaded(HMODULE hModule) {
    // An HMODULE is an address and cannot be given to dlsym or dlclose, so the module is found
    // again by path to get a dlopen handle. Each non-null result is one more reference, which the
    // caller must close.
    std::string path;
    if (!ModulePath(hModule, &path)) return nullptr;
    if (hModule == MainModule()) return dlopen(nullptr, RTLD_LAZY);
    // RTLD_NOLOAD makes this a lookup: a module that has been unloaded gives null and is not
    // brought back.
    return dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
}

// The shared body of LoadLibraryA and LoadLibraryW. On success the dlopen reference is left open
// and belongs to the caller until FreeLibrary.
HMODULE Load(const char* path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // RTLD_NOW binds every symbol here, so a missing one fails the load and not some later call.
    // RTLD_LOCAL keeps the module's symbols from serving libraries loaded after it.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Every dlopen failure gets this code, even when the file exists but one of its
        // dependencies does not; the loader's text carries the difference.
        LoaderFailed(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    HMODULE h = ModuleOfDlHandle(handle);
    // Without a base address the caller would have nothing to pass to FreeLibrary, so the
    // reference is given back here.
    if (!h) {
        dlclose(handle);
        SetLastError(ERROR_MOD_NOT_FOUND);
    }
    return h;
}

// The shared body of the GetModuleHandle family. The flags choose whether address or name is
// looked at; with neither in play, a null name means the main program. On failure *phModule is
// null, provided phModule itself is not.
BOOL HandleEx(DWORD dwFlags, const void* address, const char* name, HMODULE* phModule) {
    if (!phModule) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *phModule = nullptr;
    // Pinning changes how the module is held, so it contradicts leaving the count alone.
    if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HMODULE h = nullptr;
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        h = ModuleOfAddress(address);
    } else if (!name) {
        h = MainModule();
    } else {
        // Finds the module only if it is already loaded. The probe adds a reference of its own,
        // closed below once the base address is known.
        void* handle = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
        h = ModuleOfDlHandle(handle);
        if (handle) dlclose(handle);
    }
    if (!h) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // The handle from dlopen is dropped on purpose: leaving it open is what raises the count.
    if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
        // The reference stays with the caller until FreeLibrary; a pinned
        // module is never unloaded.
        std::string path;
        ModulePath(h, &path);
        int mode = RTLD_LAZY | RTLD_NOLOAD;
        // With RTLD_NOLOAD, RTLD_NODELETE is added to the module already in memory.
        if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) mode |= RTLD_NODELETE;
        // The main program takes no reference here, and FreeLibrary gives none back for it, so the
        // two stay in balance.
        if (h != MainModule() && !dlopen(path.c_str(), mode)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
    }
    *phModule = h;
    return TRUE;
}

// One registered array of resources. The entries are borrowed, not copied: the module must keep
// them in place while they are registered and while any HRSRC found in them is in use.
struct ResourceTable {
    HMODULE module;
    const QvxResourceEntry* entries;
    DWORD count;
};

// Guards ResourceTables. It is never destroyed, so modules that unregister while the process is
// shutting down still find a working lock.
std::mutex& ResourceLock() {
    // In place: no heap allocation that could fail and throw on first use.
    alignas(std::mutex) static unsigned char lockStorage[sizeof(std::mutex)];
    // A function-local static is initialised once even when several threads arrive together.
    static std::mutex* lock = new (lockStorage) std::mutex;
    return *lock;
}

// Use only with ResourceLock held. Like the lock, the vector is never destroyed; only its
// construction avoids the heap, as adding a table may still allocate.
std::vector<ResourceTable>& ResourceTables() {
    // In place: no heap allocation that could fail and throw on first use.
    alignas(std::vector<ResourceTable>) static unsigned char tablesStorage[sizeof(std::vector<ResourceTable>)];
    static std::vector<ResourceTable>* tables = new (tablesStorage) std::vector<ResourceTable>;
    return *tables;
}

// A resource type or name: an integer id, or a string (case-insensitive,
// "#123" standing for the id 123).
struct ResourceId {
    // Says which of the two fields counts: id when true, text when false.
    bool isInt = false;
    WORD id = 0;
    std::u16string text;
};

// Brings both spellings of a number to one form, so that Matches can compare like with like.
// "#123" builds v as 1, 12, 123 and becomes the id 123. "#" alone, "#12a" and "#65536" remain
// strings.
ResourceId Normalise(std::u16string text) {
    ResourceId r;
    if (text.size() > 1 && text[0] == u'#') {
        unsigned long v = 0;
        bool digits = true;
        for (size_t i = 1; i < text.size() && digits; ++i) {
            if (text[i] < u'0' || text[i] > u'9')
                digits = false;
            else
                v = v * 10 + (text[i] - u'0');
            // Tested after each digit, so v never grows far enough to overflow, however long the
            // text is.
            if (v > 0xFFFF) digits = false;
        }
        if (digits) {
            r.isInt = true;
            r.id = static_cast<WORD>(v);
            return r;
        }
    }
    r.text = std::move(text);
    return r;
}

// A pointer whose value fits in 16 bits is the id itself and must not be read as a string.
ResourceId FromWide(LPCWSTR p) {
    if (IS_INTRESOURCE(p)) {
        ResourceId r;
        r.isInt = true;
        r.id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(p));
        return r;
    }
    return Normalise(p);
}

ResourceId FromNarrow(LPCSTR p) {
    if (IS_INTRESOURCE(p)) {
        ResourceId r;
        r.isInt = true;
        r.id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(p));
        return r;
    }
    // Narrow names are taken as UTF-8 and widened before comparison.
    return Normalise(qvx::Utf8ToUtf16(p));
}

// Compares a wanted id or string with one field of an entry. A null text means the entry goes by
// its number. Text is normalised too, so an entry named "#7" answers to the id 7, while a number
// never equals an ordinary string.
bool Matches(const ResourceId& want, const char* text, WORD id) {
    if (!text) return want.isInt && want.id == id;
    ResourceId have = Normalise(qvx::Utf8ToUtf16(text));
    if (have.isInt) return want.isInt && want.id == have.id;
    return !want.isInt && qvx::CompareNoCase(want.text, have.text) == 0;
}

// Searches the module's tables in the order they were registered; the first match wins. A module
// may have several tables, so the search goes on past one that lacks the resource.
HRSRC Find(HMODULE hModule, const ResourceId& name, const ResourceId& type) {
    if (!hModule) hModule = MainModule();
    std::lock_guard<std::mutex> guard(ResourceLock());
    // Remembers whether the type turned up at all, which decides between the two errors at the
    // end.
    bool typeSeen = false;
    for (const ResourceTable& t : ResourceTables()) {
        if (t.module != hModule) continue;
        for (DWORD i = 0; i < t.count; ++i) {
            const QvxResourceEntry& e = t.entries[i];
            if (!Matches(type, e.pszType, e.wTypeId)) continue;
            typeSeen = true;
            // The HRSRC is the entry's own address, which LoadResource and SizeofResource cast
            // back.
            if (Matches(name, e.pszName, e.wNameId)) return reinterpret_cast<HRSRC>(const_cast<QvxResourceEntry*>(&e));
        }
    }
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

}  // namespace

namespace {

// The texts of the errors the platform sets, as the system words them.
const char* SystemText(DWORD id) {
    switch (id) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_MOD_NOT_FOUND: return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND: return "The specified procedure could not be found.";
    // MessageText turns null into its own error.
    default: return nullptr;
    }
}

// The message for id, without its line break; false for an unknown id.
bool MessageText(DWORD dwFlags, DWORD id, std::string* text) {
    // Only system messages are available; a caller's format string or a module's message table is
    // refused.
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || (dwFlags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The loader's own words come first, as they name the file or symbol at fault where the fixed
    // text cannot.
    if (id == t_loaderError && !t_loaderText.empty()) {
        *text = t_loaderText;
        return true;
    }
    const char* s = SystemText(id);
    if (!s) {
        SetLastError(317);   // ERROR_MR_MID_NOT_FOUND
        return false;
    }
    *text = s;
    return true;
}

// Delivers a finished message in either character width. Returns the length without the
// terminator, or 0 with the last error set. "Access is denied." plus its line break is 19
// characters, so it needs an nSize of 20 and returns 19.
template <typename Char>
DWORD PutMessage(DWORD dwFlags, const std::basic_string<Char>& text, Char* lpBuffer, DWORD nSize) {
    const size_t cch = text.size() + 1;
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        if (!lpBuffer) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // In this mode lpBuffer is really the address of a pointer, and nSize is a minimum: a
        // 20-character need with nSize 64 allocates 64. The memory comes from malloc because
        // LocalFree releases it with free.
        Char* p = static_cast<Char*>(malloc((cch > nSize ? cch : nSize) * sizeof(Char)));
        if (!p) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        memcpy(p, text.c_str(), cch * sizeof(Char));
        *reinterpret_cast<Char**>(lpBuffer) = p;
        return static_cast<DWORD>(text.size());
    }
    // A message that does not fit is refused whole, never cut short.
    if (!lpBuffer || nSize < cch) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(lpBuffer, text.c_str(), cch * sizeof(Char));
    return static_cast<DWORD>(text.size());
}

}  // namespace

extern "C" {

BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
    // With this flag the argument is an address within a module, not text, and must not be
    // converted.
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) return HandleEx(dwFlags, lpModuleName, nullptr, phModule);
    std::string name = lpModuleName ? qvx::Utf16ToUtf8(lpModuleName) : std::string();
    // Null must stay null: it means the main program, which an empty string would not.
    return HandleEx(dwFlags, nullptr, lpModuleName ? name.c_str() : nullptr, phModule);
}

BOOL WINAPI GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule) {
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) return HandleEx(dwFlags, lpModuleName, nullptr, phModule);
    return HandleEx(dwFlags, nullptr, lpModuleName, phModule);
}

// The handle is borrowed: no reference is added, so it must not be passed to FreeLibrary. A
// failure needs no check, as h is then still null.
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    HMODULE h = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, lpModuleName, &h);
    return h;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
    HMODULE h = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, lpModuleName, &h);
    return h;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::string path;
    if (!ModulePath(hModule, &path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::u16string wide = qvx::Utf8ToUtf16(path.data(), path.size());
    DWORD n = qvx::CopyOut(wide, lpFilename, nSize);
    // A count equal to nSize is taken to mean the buffer was filled. The last error is set on
    // success as well, so callers can tell the cases apart.
    SetLastError(n == nSize ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
    return n;
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    std::string path;
    if (!ModulePath(hModule, &path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    DWORD n = qvx::CopyOut(path, lpFilename, nSize);
    SetLastError(n == nSize ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
    return n;
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    // Checked before the conversion, which needs a string to read.
    if (!lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Load(qvx::Utf16ToUtf8(lpLibFileName).c_str());
}

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) { return Load(lpLibFileName); }

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    // Matches HandleEx, which takes no reference for the main program.
    if (hLibModule == MainModule()) return TRUE;
    // This lookup both checks the handle and supplies what dlclose needs. With one reference held
    // by the caller, the count goes 1, 2, then 1 and 0 through the two closes. The loader gives
    // the same handle for the same object, so one value serves for both.
    void* handle = ReferenceLoaded(hLibModule);
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Drop the reference just taken and the caller's.
    dlclose(handle);
    dlclose(handle);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    // Symbols are found by name only, so a small number passed as an ordinal is refused before it
    // is read as a string.
    if (!lpProcName || IS_INTRESOURCE(lpProcName)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* handle = ReferenceLoaded(hModule);
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* symbol = dlsym(handle, lpProcName);
    // Only the temporary reference goes. The address returned is good for as long as the caller's
    // own reference holds the module.
    dlclose(handle);
    if (!symbol) SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(symbol);
}

// pAnchor may be any address inside the module; it serves to find the base that Find compares. An
// empty table may have null entries.
BOOL WINAPI QvxRegisterModuleResources(const void* pAnchor, const QvxResourceEntry* pEntries, DWORD cEntries) {
    HMODULE module = ModuleOfAddress(pAnchor);
    if (!module || (!pEntries && cEntries)) return FALSE;
    std::lock_guard<std::mutex> guard(ResourceLock());
    ResourceTables().push_back(ResourceTable{module, pEntries, cEntries});
    return TRUE;
}

// Removes every table the module registered. An anchor that belongs to no module removes nothing,
// because registration refuses a null module.
void WINAPI QvxUnregisterModuleResources(const void* pAnchor) {
    HMODULE module = ModuleOfAddress(pAnchor);
    std::lock_guard<std::mutex> guard(ResourceLock());
    std::vector<ResourceTable>& tables = ResourceTables();
    // erase returns the element after the removed one, so the iterator moves on by itself in that
    // case.
    for (auto it = tables.begin(); it != tables.end();) it = it->module == module ? tables.erase(it) : it + 1;
}

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) try {
    // Null would otherwise pass as the integer id 0.
    if (!lpName || !lpType) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Find(hModule, FromWide(lpName), FromWide(lpType));
} catch (const std::bad_alloc&) { return QvxNoMemory<HRSRC>(nullptr); }

HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType) try {
    if (!lpName || !lpType) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Find(hModule, FromNarrow(lpName), FromNarrow(lpType));
} catch (const std::bad_alloc&) { return QvxNoMemory<HRSRC>(nullptr); }

// Hands out the data where it lies in the module, without a copy. That is why LockResource returns
// its argument and FreeResource has nothing to release.
HGLOBAL WINAPI LoadResource(HMODULE, HRSRC hResInfo) {
    if (!hResInfo) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    const QvxResourceEntry* e = reinterpret_cast<const QvxResourceEntry*>(hResInfo);
    return const_cast<BYTE*>(e->pbData);
}

DWORD WINAPI SizeofResource(HMODULE, HRSRC hResInfo) {
    if (!hResInfo) return 0;
    return reinterpret_cast<const QvxResourceEntry*>(hResInfo)->cbData;
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

// FALSE is this function's answer for success.
BOOL WINAPI FreeResource(HGLOBAL) { return FALSE; }

DWORD WINAPI GetLongPathNameA(LPCSTR lpszShortPath, LPSTR lpszLongPath, DWORD cchBuffer) {
    if (!lpszShortPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char resolved[PATH_MAX];
    // realpath needs the file to exist and also resolves symbolic links.
    if (!realpath(lpszShortPath, resolved)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    const std::string path(resolved);
    // Too small: the size needed, terminator included.
    if (!lpszLongPath || cchBuffer <= path.size()) return static_cast<DWORD>(path.size() + 1);
    return qvx::CopyOut(path, lpszLongPath, cchBuffer);
}

DWORD WINAPI GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer) {
    if (!lpszShortPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char resolved[PATH_MAX];
    if (!realpath(qvx::Utf16ToUtf8(lpszShortPath).c_str(), resolved)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    const std::u16string path = qvx::Utf8ToUtf16(resolved);
    // As in the narrow version, but counted in UTF-16 units: a path of 8 units with a buffer of 8
    // returns 9, the size to ask for next.
    if (!lpszLongPath || cchBuffer <= path.size()) return static_cast<DWORD>(path.size() + 1);
    return qvx::CopyOut(path, lpszLongPath, cchBuffer);
}

// The message source, the language and the inserts are ignored; inserts in a text are not
// expanded.
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPSTR lpBuffer, DWORD nSize,
                            va_list*) {
    std::string text;
    if (!MessageText(dwFlags, dwMessageId, &text)) return 0;
    return PutMessage<char>(dwFlags, text + "\r\n", lpBuffer, nSize);
}

DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPWSTR lpBuffer, DWORD nSize,
                            va_list*) {
    std::string text;
    if (!MessageText(dwFlags, dwMessageId, &text)) return 0;
    return PutMessage<char16_t>(dwFlags, qvx::Utf8ToUtf16((text + "\r\n").c_str()), reinterpret_cast<char16_t*>(lpBuffer),
                                nSize);
}

// Releases what PutMessage allocated with malloc. Null is accepted, and the null result means
// success.
HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    free(hMem);
    return nullptr;
}

}  // extern "C"
