// Pieces the filter-graph and decoder clients share: wave files, the runtime
// identifiers that the mingw-w64 libraries lack, and module unloading.
#pragma once

#include "tests/windows/WinTest.h"

#include <cstdint>
#include <string>
#include <vector>

// {94297043-BD82-4DFD-B0DE-8177739C6D20}
constexpr CLSID kDmoWrapperFilter = {0x94297043, 0xBD82, 0x4DFD, {0xB0, 0xDE, 0x81, 0x77, 0x73, 0x9C, 0x6D, 0x20}};
// {D51BD5A1-7548-11CF-A520-0080C77EF58A}
constexpr CLSID kWaveParser = {0xD51BD5A1, 0x7548, 0x11CF, {0xA5, 0x20, 0x00, 0x80, 0xC7, 0x7E, 0xF5, 0x8A}};
// {C1F400A0-3F08-11D3-9F0B-006008039E37}
constexpr CLSID kSampleGrabber = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
// {C1F400A4-3F08-11D3-9F0B-006008039E37}
constexpr CLSID kNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
// The runtime's MP3 decoder DMO {BBEEA841-0A63-4F52-A7AB-A9B3A84ED38A}.
constexpr CLSID kMp3DecoderDmo = {0xBBEEA841, 0x0A63, 0x4F52, {0xA7, 0xAB, 0xA9, 0xB3, 0xA8, 0x4E, 0xD3, 0x8A}};

// Interleaved 16-bit samples: two sines and some noise, near full scale.
std::vector<int16_t> MakeSignal16(DWORD cFrames, WORD nChannels);
std::vector<BYTE> Bytes16(const std::vector<int16_t>& samples);

// A canonical PCM wave file.
bool WriteWave(const std::wstring& path, const std::vector<BYTE>& data, WORD nChannels, DWORD nRate, WORD wBits);
bool ReadFileBytes(const std::wstring& path, std::vector<BYTE>* pBytes);

std::string FirstDifference(const std::vector<BYTE>& got, const std::vector<BYTE>& want);

// Calls the loaded module's own DllCanUnloadNow; E_UNEXPECTED when it is not loaded.
HRESULT ModuleCanUnloadNow(const WCHAR* pszModule);
// DllCanUnloadNow back to S_OK for each module, and CoFreeUnusedLibrariesEx
// without a delay unloads it.
void CheckModulesUnload(Checks* pChecks, const std::vector<const WCHAR*>& modules);
