/*
 * Carries the services the test client is built on: a pass/fail tally that becomes the exit
 * status, text forms of COM values, a time limit for the process, a media buffer over a vector and
 * a listing of registered DMOs. Results are flushed line by line because the watchdog ends the
 * process without the usual runtime cleanup.
 */
#include "tests/windows/WinTest.h"

#include <cstdio>

bool Checks::Check(bool ok, const std::string& name, const std::string& detail) {
    if (ok) {
        ++m_passed;
        printf("ok   %s\n", name.c_str());
    } else {
        ++m_failed;
        printf("FAIL %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    }
    fflush(stdout);
    return ok;
}

int Checks::Finish() {
    printf("%d passed, %d failed\n", m_passed, m_failed);
    fflush(stdout);
    return m_failed ? 1 : 0;
}

std::string Hr(HRESULT hr) {
    char s[16];
    snprintf(s, sizeof(s), "0x%08lX", static_cast<unsigned long>(hr));
    return s;
}

std::string Narrow(const WCHAR* psz) {
    if (!psz) return "(null)";
    // With a length of -1 the count includes the terminator, which the resize below drops again.
    int cb = WideCharToMultiByte(CP_UTF8, 0, psz, -1, nullptr, 0, nullptr, nullptr);
    if (cb <= 0) return std::string();
    std::string s(size_t(cb), '\0');
    WideCharToMultiByte(CP_UTF8, 0, psz, -1, &s[0], cb, nullptr, nullptr);
    s.resize(size_t(cb - 1));
    return s;
}

std::wstring GuidText(REFGUID guid) {
    // The text form has 38 characters and a terminator, so 40 is enough.
    WCHAR sz[40];
    StringFromGUID2(guid, sz, 40);
    return sz;
}

namespace {

struct Watch {
    DWORD dwSeconds;
    const char* pszWhat;
};

DWORD WINAPI WatchdogThread(LPVOID pv) {
    const Watch* pWatch = static_cast<const Watch*>(pv);
    Sleep(pWatch->dwSeconds * 1000);
    printf("FAIL watchdog: %s did not finish within %lu s\n", pWatch->pszWhat,
           static_cast<unsigned long>(pWatch->dwSeconds));
    fflush(stdout);
    // Ends the process even while other threads are stuck; status 3 differs from the 0 and 1 of
    // Finish.
    TerminateProcess(GetCurrentProcess(), 3);
    return 0;
}

}  // namespace

void StartWatchdog(DWORD dwSeconds, const char* pszWhat) {
    // Static because the thread reads it long after this function has returned. A second call
    // would overwrite it, so start one watchdog per process.
    static Watch watch;
    watch = {dwSeconds, pszWhat};
    HANDLE h = CreateThread(nullptr, 0, WatchdogThread, &watch, 0, nullptr);
    if (h) CloseHandle(h);
}

HRESULT STDMETHODCALLTYPE ClientBuffer::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaBuffer)) {
        *ppv = static_cast<IMediaBuffer*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE ClientBuffer::AddRef() { return ULONG(InterlockedIncrement(&m_cRef)); }

ULONG STDMETHODCALLTYPE ClientBuffer::Release() {
    // The count is kept in a local because the object may be gone by the return. It starts at 1,
    // owned by whoever called Create.
    LONG c = InterlockedDecrement(&m_cRef);
    if (c == 0) delete this;
    return ULONG(c);
}

HRESULT STDMETHODCALLTYPE ClientBuffer::SetLength(DWORD cb) {
    if (cb > m_data.size()) return E_INVALIDARG;
    m_cb = cb;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ClientBuffer::GetMaxLength(DWORD* pcb) {
    if (!pcb) return E_POINTER;
    *pcb = DWORD(m_data.size());
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ClientBuffer::GetBufferAndLength(BYTE** ppb, DWORD* pcb) {
    // Either pointer may be null when the caller wants just the other value, but not both.
    if (!ppb && !pcb) return E_POINTER;
    if (ppb) *ppb = m_data.data();
    if (pcb) *pcb = m_cb;
    return S_OK;
}

HRESULT EnumerateDmos(REFGUID category, DWORD dwFlags, std::vector<DmoEntry>* pEntries) {
    pEntries->clear();
    IEnumDMO* pEnum = nullptr;
    HRESULT hr = DMOEnum(category, dwFlags, 0, nullptr, 0, nullptr, &pEnum);
    if (FAILED(hr)) return hr;
    for (;;) {
        CLSID clsid;
        WCHAR* pszName = nullptr;
        DWORD cFetched = 0;
        hr = pEnum->Next(1, &clsid, &pszName, &cFetched);
        if (hr != S_OK || cFetched != 1) break;
        pEntries->push_back({clsid, pszName ? pszName : L""});
        CoTaskMemFree(pszName);
    }
    pEnum->Release();
    // The S_FALSE that ends the enumeration becomes S_OK; a failure is passed on, with the entries
    // read so far left in place.
    return SUCCEEDED(hr) ? S_OK : hr;
}
