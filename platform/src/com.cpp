// COM runtime: apartment no-ops, the process-wide class table and GUID text.
#include <new>
#include <stdio.h>

#include <mutex>
#include <vector>

#include "inproc.h"
#include "objbase.h"

namespace {

// One registration. A class id may occur in several entries; lookups take the first usable one in
// order of registration.
struct ClassEntry {
    DWORD cookie;
    CLSID clsid;
    IUnknown* object;  // holds one reference while registered
    // Compared by overlap: one bit in common with the caller's context is enough for a match.
    DWORD context;
    DWORD flags;
    bool handedOut;
};

// The lock guards both the entries and the cookie counter. It is not recursive, so code running
// under it must not call back into the table.
struct ClassTable {
    std::mutex lock;
    std::vector<ClassEntry> entries;
    // Starts at 1 because CoRegisterClassObject writes 0 as the cookie when it rejects its
    // arguments.
    DWORD nextCookie = 1;
};

// Never destroyed: modules may revoke their classes from static destructors.
ClassTable& Table() {
    // In place: no heap allocation that could fail and throw on first use.
    alignas(ClassTable) static unsigned char tableStorage[sizeof(ClassTable)];
    // The static is just a pointer, so no destructor runs at exit; its initialisation happens once
    // even if threads race to the first call.
    static ClassTable* table = new (tableStorage) ClassTable;
    return *table;
}

// Finds a class object registered in this process; returns it AddRef'd.
IUnknown* FindRegistered(REFCLSID rclsid, DWORD dwClsContext) {
    ClassTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (ClassEntry& e : t.entries) {
        if (e.clsid != rclsid || (e.context & dwClsContext) == 0) continue;
        // A single-use class object serves one client only.
        if (e.flags == REGCLS_SINGLEUSE && e.handedOut) continue;
        // Marked for every kind of registration but consulted for single-use ones. That test
        // compares the flags for equality because REGCLS_SINGLEUSE is zero and cannot be tested as
        // a bit.
        e.handedOut = true;
        // Taken while the lock is held, so a concurrent revoke cannot drop the last reference
        // before the caller has its own.
        e.object->AddRef();
        return e.object;
    }
    return nullptr;
}

// Servers known to the registry rather than registered at run time.
HRESULT GetRegisteredServerClassObject(REFCLSID rclsid, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    return qvx::GetInprocServerClassObject(rclsid, dwClsContext, riid, ppv);
}

int HexValue(OLECHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Reads `digits` hex digits at s[pos]; false on a non-hex character.
bool ReadHex(LPCOLESTR s, int pos, int digits, uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        int h = HexValue(s[pos + i]);
        if (h < 0) return false;
        // Each digit shifts the earlier ones up by four bits: "1F" gives 1, then 16 + 15 = 31.
        // Eight digits fill the 32-bit value exactly.
        v = (v << 4) | static_cast<uint32_t>(h);
    }
    *out = v;
    return true;
}

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", hex digits in either case.
bool ParseGuid(LPCOLESTR s, GUID* out) {
    // Checks for an early terminator before anything is read by fixed position, so the indexed
    // reads below stay inside the string.
    for (int i = 0; i < CHARS_IN_GUID - 1; ++i)
        if (s[i] == 0) return false;
    if (s[CHARS_IN_GUID - 1] != 0) return false;
    if (s[0] != u'{' || s[9] != u'-' || s[14] != u'-' || s[19] != u'-' || s[24] != u'-' || s[37] != u'}')
        return false;
    uint32_t v;
    // Filled locally, so a failure halfway leaves the caller's GUID untouched.
    GUID g;
    if (!ReadHex(s, 1, 8, &v)) return false;
    g.Data1 = v;
    if (!ReadHex(s, 10, 4, &v)) return false;
    g.Data2 = static_cast<uint16_t>(v);
    if (!ReadHex(s, 15, 4, &v)) return false;
    g.Data3 = static_cast<uint16_t>(v);
    // String offsets of the last eight bytes. The step from 22 to 25 skips the dash at 24.
    static const int kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(s, kBytePos[i], 2, &v)) return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    *out = g;
    return true;
}

}  // namespace

extern "C" {

HRESULT WINAPI CoInitialize(LPVOID) { return S_OK; }
HRESULT WINAPI CoInitializeEx(LPVOID, DWORD) { return S_OK; }
void WINAPI CoUninitialize(void) {}

HRESULT WINAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                     LPDWORD lpdwRegister) {
    if (!lpdwRegister) return E_INVALIDARG;
    *lpdwRegister = 0;
    if (!pUnk) return E_INVALIDARG;
    ClassTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    const DWORD cookie = t.nextCookie++;
    // Stored before AddRef, so if growing the vector throws, no reference has been taken.
    t.entries.push_back(ClassEntry{cookie, rclsid, pUnk, dwClsContext, flags, false});
    pUnk->AddRef();
    *lpdwRegister = cookie;
    return S_OK;
}

HRESULT WINAPI CoRevokeClassObject(DWORD dwRegister) {
    IUnknown* object = nullptr;
    {
        ClassTable& t = Table();
        std::lock_guard<std::mutex> guard(t.lock);
        for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
            if (it->cookie != dwRegister) continue;
            // The entry's reference passes to this local and is given up by the Release below.
            object = it->object;
            t.entries.erase(it);
            break;
        }
    }
    if (!object) return CO_E_OBJNOTREG;
    // Released outside the lock: the final release may revoke other classes.
    object->Release();
    return S_OK;
}

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IUnknown* object = FindRegistered(rclsid, dwClsContext)) {
        // A registered object settles the request: if it lacks the interface, that error is
        // returned and the registry servers are not tried. The lookup's reference is dropped
        // either way.
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    return GetRegisteredServerClassObject(rclsid, dwClsContext, riid, ppv);
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    // The factory is needed just for this call, so it is released whether or not creation
    // succeeds.
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    // A buffer that is too short gets nothing written and a result of 0; on success the count
    // includes the terminator.
    if (!lpsz || cchMax < CHARS_IN_GUID) return 0;
    char text[CHARS_IN_GUID + 1];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", rguid.Data1, rguid.Data2,
             rguid.Data3, rguid.Data4[0], rguid.Data4[1], rguid.Data4[2], rguid.Data4[3], rguid.Data4[4],
             rguid.Data4[5], rguid.Data4[6], rguid.Data4[7]);
    // The text is plain ASCII, so widening each char is enough; the loop's last step copies the
    // terminator.
    for (int i = 0; i < CHARS_IN_GUID; ++i) lpsz[i] = static_cast<OLECHAR>(text[i]);
    return CHARS_IN_GUID;
}

HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (!lplpsz) return E_INVALIDARG;
    *lplpsz = static_cast<LPOLESTR>(CoTaskMemAlloc(CHARS_IN_GUID * sizeof(OLECHAR)));
    // On success the caller owns the string and frees it with CoTaskMemFree.
    if (!*lplpsz) return E_OUTOFMEMORY;
    StringFromGUID2(rclsid, *lplpsz, CHARS_IN_GUID);
    return S_OK;
}

HRESULT WINAPI StringFromIID(REFIID riid, LPOLESTR* lplpsz) { return StringFromCLSID(riid, lplpsz); }

HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (!pclsid) return E_INVALIDARG;
    *pclsid = GUID_NULL;
    // A null string counts as success and yields GUID_NULL; malformed text also leaves GUID_NULL
    // but reports an error.
    if (!lpsz) return S_OK;
    return ParseGuid(lpsz, pclsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    if (!lpiid) return E_INVALIDARG;
    *lpiid = GUID_NULL;
    if (!lpsz) return S_OK;
    // Same parsing as CLSIDFromString, but malformed text gives E_INVALIDARG instead of
    // CO_E_CLASSSTRING.
    return ParseGuid(lpsz, lpiid) ? S_OK : E_INVALIDARG;
}

}  // extern "C"
