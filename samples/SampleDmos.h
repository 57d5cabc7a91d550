// The sample DMOs: small audio effects with one input and one output stream,
// used by the host program, the benchmarks and the end-to-end tests.
#pragma once

#include "support/sdk.h"
#include "samples/SampleDsp.h"

// Gain: output = input * gain. 16-bit PCM and 24-in-32; output type = input type.
// {7E2B3250-DC18-4B0C-82EC-70D65A8D2345}
inline constexpr CLSID CLSID_QvxSampleGain = {
    0x7E2B3250, 0xDC18, 0x4B0C, {0x82, 0xEC, 0x70, 0xD6, 0x5A, 0x8D, 0x23, 0x45}};
// Feedback delay; Flush and Discontinuity clear the delay line.
// {A39E7BCC-4547-4CDA-9595-7CA863C018DE}
inline constexpr CLSID CLSID_QvxSampleDelay = {
    0xA39E7BCC, 0x4547, 0x4CDA, {0x95, 0x95, 0x7C, 0xA8, 0x63, 0xC0, 0x18, 0xDE}};
// Block DC remover with fixed-size input blocks.
// {774DE0BE-E40C-4AAA-87F6-A4CDA2E9B71D}
inline constexpr CLSID CLSID_QvxSampleBlockDc = {
    0x774DE0BE, 0xE40C, 0x4AAA, {0x87, 0xF6, 0xA4, 0xCD, 0xA2, 0xE9, 0xB7, 0x1D}};
// Stereo in, mono out.
// {A79F7896-644B-46C5-8FD8-2576EA5F8E23}
inline constexpr CLSID CLSID_QvxSampleStereoToMono = {
    0xA79F7896, 0x644B, 0x46C5, {0x8F, 0xD8, 0x25, 0x76, 0xEA, 0x5F, 0x8E, 0x23}};
// Byte copy of any integer PCM type.
// {9F6A17B2-2602-4F43-8D03-920C252E5E6E}
inline constexpr CLSID CLSID_QvxSampleCopy = {
    0x9F6A17B2, 0x2602, 0x4F43, {0x8D, 0x03, 0x92, 0x0C, 0x25, 0x2E, 0x5E, 0x6E}};

// {CAFA8682-7557-438B-95A2-92CE82ED854B}
inline constexpr IID IID_IQvxSampleParams = {
    0xCAFA8682, 0x7557, 0x438B, {0x95, 0xA2, 0x92, 0xCE, 0x82, 0xED, 0x85, 0x4B}};

// Named numeric parameters of a sample DMO. Every sample object answers
// QueryInterface for it. Names and ranges are those of the sample's
// SampleParamInfo table; a change applies from the next processed frame (a
// new delay length starts a cleared delay line, a new block length applies
// from the next input buffer).
struct IQvxSampleParams : public IUnknown {
    // E_INVALIDARG for an unknown name or a value out of range, E_POINTER for a null name.
    virtual HRESULT STDMETHODCALLTYPE SetParameter(LPCSTR pszName, double value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetParameter(LPCSTR pszName, double* pValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetParameterCount(DWORD* pcParams) = 0;
    // E_INVALIDARG past the end. The strings are static.
    virtual HRESULT STDMETHODCALLTYPE GetParameterInfo(DWORD dwIndex, SampleParamInfo* pInfo) = 0;
};

// One entry of the sample table.
struct SampleDmoInfo {
    const CLSID* pclsid;
    const char* pszName;            // short name, e.g. "gain"
    const WCHAR* pwszFriendlyName;  // e.g. "QVX Sample Gain"
    const SampleParamInfo* pParams; // pParams[0], if any, is the primary parameter
    DWORD cParams;
};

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
