// Shared pieces of qvxwintest, the Windows client that checks the container
// and sample modules end to end through the registry and COM.
#pragma once

#include "support/sdk.h"

#include <string>
#include <vector>

// One line per check: "ok   name" or "FAIL name: detail".
class Checks {
public:
    bool Check(bool ok, const std::string& name, const std::string& detail = std::string());
    int Passed() const { return m_passed; }
    int Failed() const { return m_failed; }
    // Prints the summary line; the process exit status.
    int Finish();

private:
    int m_passed = 0;
    int m_failed = 0;
};

std::string Hr(HRESULT hr);
std::string Narrow(const WCHAR* psz);
std::wstring GuidText(REFGUID guid);

// Stops the process with a FAIL line if it is still running after the given
// time: a modal window or a lost message can never hang the run.
void StartWatchdog(DWORD dwSeconds, const char* pszWhat);

// A client IMediaBuffer over ordinary memory, freed with its last reference.
class ClientBuffer final : public IMediaBuffer {
public:
    static ClientBuffer* Create(DWORD cbMax) { return new ClientBuffer(cbMax); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE SetLength(DWORD cb) override;
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcb) override;
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppb, DWORD* pcb) override;
    BYTE* Data() { return m_data.data(); }
    DWORD Length() const { return m_cb; }
    LONG Refs() const { return m_cRef; }

private:
    explicit ClientBuffer(DWORD cbMax) : m_data(cbMax) {}
    std::vector<BYTE> m_data;
    DWORD m_cb = 0;
    LONG volatile m_cRef = 1;
};

// The registered name of a DMO category's members, in enumeration order.
struct DmoEntry {
    CLSID clsid;
    std::wstring name;
};
HRESULT EnumerateDmos(REFGUID category, DWORD dwFlags, std::vector<DmoEntry>* pEntries);

// The page in a real property frame; checks go to *pChecks.
void RunPageChecks(Checks* pChecks, const std::wstring& pngPath);

// Writes 32-bit BGRX pixels, top row first, as an RGB PNG file.
bool WritePng(const std::wstring& path, const BYTE* pBgrx, int width, int height);
