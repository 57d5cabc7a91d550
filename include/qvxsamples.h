// Public declarations of the sample DMOs: their class identifiers, their
// parameter interface and the property sets that carry their parameters.
// Self-contained: it takes only the system SDK headers. C++17.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <mediaobj.h>

// The samples and their parameters (name, unit, range, default); the first
// parameter of a sample is its primary one:
//   gain     gain       factor   0 to 16            1     exact product, rounded
//   delay    delay      ms       1 to 4000          250   feedback delay
//            feedback   -        0 to 0.95          0.5
//            mix        -        0 to 1             1     0: input only, 1: delayed only
//   blockdc  block      frames   1 to 65536 whole   256   removes each block's DC
//   mono     -                                            stereo in, (L + R) / 2 out
//   copy     -                                            copies any integer PCM or float
//
// Every sample takes 16-bit PCM, the 24-in-32 form and 32-bit IEEE float
// (unsaturated). Gain, delay and copy also answer IMediaObjectInPlace.

// Description of one parameter of a sample.
struct SampleParamInfo {
    const char* pszName;
    const char* pszUnit;    // "" when the value has no unit
    double minValue;
    double maxValue;
    double defaultValue;
    bool fInteger;          // only whole numbers are valid
};

// Gain: output = input * gain; output type = input type.
// {7E2B3250-DC18-4B0C-82EC-70D65A8D2345}
inline constexpr CLSID CLSID_QvxSampleGain = {
    0x7E2B3250, 0xDC18, 0x4B0C, {0x82, 0xEC, 0x70, 0xD6, 0x5A, 0x8D, 0x23, 0x45}};
// Feedback delay: the wet signal is the delay line's output; Flush and
// Discontinuity clear the line.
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
// Byte copy of any integer PCM or float type.
// {9F6A17B2-2602-4F43-8D03-920C252E5E6E}
inline constexpr CLSID CLSID_QvxSampleCopy = {
    0x9F6A17B2, 0x2602, 0x4F43, {0x8D, 0x03, 0x92, 0x0C, 0x25, 0x2E, 0x5E, 0x6E}};

// {CAFA8682-7557-438B-95A2-92CE82ED854B}
inline constexpr IID IID_IQvxSampleParams = {
    0xCAFA8682, 0x7557, 0x438B, {0x95, 0xA2, 0x92, 0xCE, 0x82, 0xED, 0x85, 0x4B}};

// Named numeric parameters of a sample DMO. Every sample object answers
// QueryInterface for it, and for IPersistStream, IKsPropertySet and
// ISpecifyPropertyPages. Names and ranges are those of the sample's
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

// Parameters as properties (IKsPropertySet). A sample with parameters has a
// property set of its own; the property id is the parameter's index in the
// sample's table and the data is one double (8 bytes, native order).
// Get with a null buffer of size 0 answers S_OK and the size needed in
// *pcbReturned; a buffer below 8 bytes is E_INVALIDARG. QuerySupported gives
// KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET for every id of the set.
// An unknown set or id gives these (E_PROP_SET_UNSUPPORTED, E_PROP_ID_UNSUPPORTED):
inline constexpr HRESULT kSamplePropSetUnsupported = HRESULT(0x80070492u);
inline constexpr HRESULT kSamplePropIdUnsupported = HRESULT(0x80070490u);

// Gain parameters: 0 gain.
// {9283BAC9-1C87-4A7F-9D13-E0899B53D31D}
inline constexpr GUID PROPSETID_QvxSampleGain = {
    0x9283BAC9, 0x1C87, 0x4A7F, {0x9D, 0x13, 0xE0, 0x89, 0x9B, 0x53, 0xD3, 0x1D}};
// Delay parameters: 0 delay (ms), 1 feedback, 2 mix.
// {AA213E18-E582-42BD-A16B-B336EE9F7631}
inline constexpr GUID PROPSETID_QvxSampleDelay = {
    0xAA213E18, 0xE582, 0x42BD, {0xA1, 0x6B, 0xB3, 0x36, 0xEE, 0x9F, 0x76, 0x31}};
// Block DC remover parameters: 0 block (frames).
// {03109BE3-A789-416F-810D-2EDB2FF8EBDC}
inline constexpr GUID PROPSETID_QvxSampleBlockDc = {
    0x03109BE3, 0xA789, 0x416F, {0x81, 0x0D, 0x2E, 0xDB, 0x2F, 0xF8, 0xEB, 0xDC}};

// Property pages the samples with parameters name through
// ISpecifyPropertyPages (one each; the others name none). No page class of
// these is provided here.
// {C5531D57-C201-4332-BC9F-F378629CB2AF}
inline constexpr CLSID CLSID_QvxSampleGainPage = {
    0xC5531D57, 0xC201, 0x4332, {0xBC, 0x9F, 0xF3, 0x78, 0x62, 0x9C, 0xB2, 0xAF}};
// {94727997-0F4F-43C5-AFA3-6EBBAC6AAD4D}
inline constexpr CLSID CLSID_QvxSampleDelayPage = {
    0x94727997, 0x0F4F, 0x43C5, {0xAF, 0xA3, 0x6E, 0xBB, 0xAC, 0x6A, 0xAD, 0x4D}};
// {319B3FCD-D4BD-4C0A-9B34-5A925AFF9272}
inline constexpr CLSID CLSID_QvxSampleBlockDcPage = {
    0x319B3FCD, 0xD4BD, 0x4C0A, {0x9B, 0x34, 0x5A, 0x92, 0x5A, 0xFF, 0x92, 0x72}};

