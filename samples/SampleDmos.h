// The sample DMOs: small audio effects with one input and one output stream,
// used by the host program, the benchmarks and the end-to-end tests.
#pragma once

#include "support/sdk.h"
#include "qvxsamples.h"
#include "samples/SampleDsp.h"

// Saved state (IPersistStream). Every sample saves one record: a 4-byte
// header, then each parameter in table order as the 8 little-endian bytes of
// its IEEE double. The header is two little-endian WORDs: the record version
// (kSampleRecordVersion) and the number of parameter bytes that follow
// (8 per parameter, 0 for a sample without parameters). Load reads exactly
// one record and refuses with E_FAIL, changing nothing, a record that is
// short, of another version or length, or holds a value the parameter's
// range does not allow. GetSizeMax is the exact size of the record. IsDirty
// is S_OK after a successful parameter change (by any path) since the last
// Load or the last Save that cleared the dirty state.
inline constexpr WORD kSampleRecordVersion = 1;
inline constexpr DWORD kSampleRecordHeaderBytes = 4;

// One entry of the sample table.
struct SampleDmoInfo {
    const CLSID* pclsid;
    const char* pszName;            // short name, e.g. "gain"
    const WCHAR* pwszFriendlyName;  // e.g. "QVX Sample Gain"
    const SampleParamInfo* pParams; // pParams[0], if any, is the primary parameter
    DWORD cParams;
    const GUID* pPropSet;           // the parameters' property set; null without parameters
    const CLSID* pPage;             // the property page named; null for none
};

// Most parameters any sample has.
inline constexpr DWORD kSampleMaxParams = 3;

DWORD GetSampleDmoCount();
const SampleDmoInfo* GetSampleDmoInfo(DWORD dwIndex);        // null past the end
const SampleDmoInfo* FindSampleDmo(const char* pszName);      // by short name; null if unknown
const SampleDmoInfo* FindSampleDmo(REFCLSID clsid);

// Creates a new sample object with one reference. CLASS_E_CLASSNOTAVAILABLE
// for a CLSID that is not a sample.
HRESULT CreateSampleDmo(REFCLSID clsid, IMediaObject** ppDmo);

// A new class object (IClassFactory) for a sample, with one reference on the
// interface riid. Its CreateInstance refuses aggregation (CLASS_E_NOAGGREGATION).
HRESULT GetSampleDmoClassObject(REFCLSID clsid, REFIID riid, void** ppv);

// Registers a class object for every sample with CoRegisterClassObject
// (CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE); adwCookies has one slot per
// sample. On failure nothing stays registered.
HRESULT RegisterSampleDmoClassObjects(DWORD* adwCookies);
void RevokeSampleDmoClassObjects(const DWORD* adwCookies);

// Parameter access through IQvxSampleParams; E_NOINTERFACE for a DMO that is
// not a sample. A null or empty name means the sample's primary parameter.
HRESULT SetSampleDmoParameter(IMediaObject* pDmo, const char* pszName, double value);
HRESULT GetSampleDmoParameter(IMediaObject* pDmo, const char* pszName, double* pValue);
// As SetSampleDmoParameter with the value as text: a number optionally followed
// by the parameter's unit, e.g. "250ms" or "250" for the delay, "0.5" for the gain.
HRESULT SetSampleDmoParameterText(IMediaObject* pDmo, const char* pszName, const char* pszValue);

// Sample objects and class objects alive in the process, for leak checks.
LONG SampleDmoLiveObjects();
