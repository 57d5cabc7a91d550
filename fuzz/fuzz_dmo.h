// Hosted DMO classes for fuzzing the container's Load: registered with the
// process's class table so that Load can create them by CLSID.
#pragma once

#include "support/sdk.h"

#include <vector>

// {9F3E2A10-5B7C-4D8E-A1F2-3C4D5E6F7081}: accepts every type, saves its state.
extern const CLSID CLSID_FuzzPlainDmo;
// {9F3E2A11-5B7C-4D8E-A1F2-3C4D5E6F7081}: as the plain one, but refuses float types.
extern const CLSID CLSID_FuzzPickyDmo;
// {9F3E2A12-5B7C-4D8E-A1F2-3C4D5E6F7081}: creatable, but offers no IPersistStream.
extern const CLSID CLSID_FuzzMuteDmo;

// Registers the three classes and the container class itself (so that saved
// chains may nest containers). Safe to call more than once.
void RegisterFuzzClasses();

// Live DMOs of the classes above.
long FuzzDmoLiveCount();

// Makes a DMO of one of the classes with the given own state.
HRESULT CreateFuzzDmo(const CLSID& clsid, const std::vector<BYTE>& state, IMediaObject** ppDmo);

// A client media buffer of exactly cbMax bytes (so that a write past it is
// caught), holding a copy of cb bytes of pb. One reference.
HRESULT CreateFuzzBuffer(DWORD cbMax, const BYTE* pb, DWORD cb, IMediaBuffer** ppBuffer);
// Live buffers made by CreateFuzzBuffer.
long FuzzBufferLiveCount();

// Saves a container (or anything with IPersistStream) into bytes; false on failure.
bool SaveToBytes(IUnknown* pObject, std::vector<BYTE>* pBytes);
// A memory stream holding a copy of the bytes, positioned at the start.
HRESULT StreamOverBytes(const BYTE* pb, size_t cb, IStream** ppStream);
