/*
 * Makes repeatable 16-bit test audio, writes it as wave files, reads files back, compares byte
 * streams and checks that COM modules leave the process. Samples go from MakeSignal16 through
 * Bytes16 into the byte vector that WriteWave stores after its header. FirstDifference reports
 * equality as an empty string, so its result serves as both verdict and detail text.
 * CheckModulesUnload belongs at the end of a case, once the objects of the listed modules are
 * released.
 */
#include "tests/windows/GraphKit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

std::vector<int16_t> MakeSignal16(DWORD cFrames, WORD nChannels) {
    std::vector<int16_t> s(size_t(cFrames) * nChannels);
    // The fixed seed makes each run produce the same samples, so outputs can be compared byte for
    // byte.
    uint32_t rng = 7;
    for (DWORD n = 0; n < cFrames; ++n) {
        for (WORD c = 0; c < nChannels; ++c) {
            rng = rng * 1664525u + 1013904223u;
            const double noise = double(rng >> 8) / double(1u << 24) - 0.5;
            // Channel c runs its first sine at c + 1 times the base step, so swapped channels show
            // up as a difference. The peaks add up to 0.6 + 0.25 + 0.05 + 0.04 = 0.94, which stays
            // inside the clamp below.
            const double v = 0.6 * std::sin(0.013 * n * (c + 1)) + 0.25 * std::sin(0.0017 * n) + 0.1 * noise + 0.04;
            s[size_t(n) * nChannels + c] = int16_t(std::lround(std::max(-1.0, std::min(1.0, v)) * 32767.0));
        }
    }
    return s;
}

std::vector<BYTE> Bytes16(const std::vector<int16_t>& samples) {
    std::vector<BYTE> b(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Low byte first, as PCM wave data needs: -2 is 0xFFFE and becomes FE FF.
        b[2 * i] = BYTE(uint16_t(samples[i]));
        b[2 * i + 1] = BYTE(uint16_t(samples[i]) >> 8);
    }
    return b;
}

namespace {
void Put32(std::vector<BYTE>* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p->push_back(BYTE(v >> (8 * i)));
}
void Put16(std::vector<BYTE>* p, uint16_t v) {
    p->push_back(BYTE(v));
    p->push_back(BYTE(v >> 8));
}
void PutTag(std::vector<BYTE>* p, const char* psz) { p->insert(p->end(), psz, psz + 4); }
}  // namespace

bool WriteWave(const std::wstring& path, const std::vector<BYTE>& data, WORD nChannels, DWORD nRate, WORD wBits) {
    std::vector<BYTE> f;
    const WORD nBlockAlign = WORD(nChannels * wBits / 8);
    PutTag(&f, "RIFF");
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for
    // the data chunk header make 36.
    Put32(&f, uint32_t(36 + data.size()));
    PutTag(&f, "WAVE");
    PutTag(&f, "fmt ");
    Put32(&f, 16);
    Put16(&f, WAVE_FORMAT_PCM);
    Put16(&f, nChannels);
    Put32(&f, nRate);
    Put32(&f, nRate * nBlockAlign);
    Put16(&f, nBlockAlign);
    Put16(&f, wBits);
    PutTag(&f, "data");
    Put32(&f, uint32_t(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    FILE* pf = _wfopen(path.c_str(), L"wb");
    if (!pf) return false;
    const bool ok = fwrite(f.data(), 1, f.size(), pf) == f.size();
    return fclose(pf) == 0 && ok;
}

// Appends to *pBytes without clearing it, so pass an empty vector to get this file alone.
bool ReadFileBytes(const std::wstring& path, std::vector<BYTE>* pBytes) {
    FILE* pf = _wfopen(path.c_str(), L"rb");
    if (!pf) return false;
    BYTE buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pf)) > 0) pBytes->insert(pBytes->end(), buf, buf + n);
    fclose(pf);
    return true;
}

std::string FirstDifference(const std::vector<BYTE>& got, const std::vector<BYTE>& want) {
    if (got == want) return std::string();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    std::string s = got.size() == want.size()
                        ? std::string()
                        : std::to_string(got.size()) + " bytes, expected " + std::to_string(want.size()) + "; ";
    return s + (i == std::min(got.size(), want.size()) ? "the shorter is a prefix of the longer"
                                                      : "first difference at byte " + std::to_string(i));
}

HRESULT ModuleCanUnloadNow(const WCHAR* pszModule) {
    // GetModuleHandleW adds no reference, so asking does not itself keep the module loaded.
    HMODULE h = GetModuleHandleW(pszModule);
    if (!h) return E_UNEXPECTED;
    typedef HRESULT(STDAPICALLTYPE * CanUnloadFn)();
    auto pfn = reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(GetProcAddress(h, "DllCanUnloadNow")));
    return pfn ? pfn() : E_UNEXPECTED;
}

void CheckModulesUnload(Checks* pChecks, const std::vector<const WCHAR*>& modules) {
    for (const WCHAR* pszModule : modules) {
        if (!GetModuleHandleW(pszModule)) continue;   // never loaded by this case (the empty chain)
        const HRESULT hr = ModuleCanUnloadNow(pszModule);
        pChecks->Check(hr == S_OK, "teardown: " + Narrow(pszModule) + " DllCanUnloadNow back to S_OK", Hr(hr));
    }
    CoFreeUnusedLibraries();
    // The call above may put off an unload; a delay of 0 here frees idle modules at once, before
    // the loop looks for them.
    CoFreeUnusedLibrariesEx(0, 0);
    for (const WCHAR* pszModule : modules)
        pChecks->Check(!GetModuleHandleW(pszModule), "teardown: " + Narrow(pszModule) + " unloaded");
}
