// Public declarations of the container's custom interfaces and class
// identifiers. Self-contained: it takes only the system SDK headers (on
// Linux, those of the installed platform layer). C++17.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <mediaobj.h>

// {411D229E-4F54-41F8-A5AF-251A01C0AF33}
inline constexpr CLSID CLSID_QvxContainerDMO = {
    0x411D229E, 0x4F54, 0x41F8, {0xA5, 0xAF, 0x25, 0x1A, 0x01, 0xC0, 0xAF, 0x33}};
// {4D1401BB-D436-4D94-8BFF-9F49AABCEF33}
inline constexpr CLSID CLSID_QvxContainerDMOprop = {
    0x4D1401BB, 0xD436, 0x4D94, {0x8B, 0xFF, 0x9F, 0x49, 0xAA, 0xBC, 0xEF, 0x33}};
// {8490A8AE-426F-4BE2-B847-5CCAC4D90C16}
inline constexpr IID IID_IQvxDmoManager = {
    0x8490A8AE, 0x426F, 0x4BE2, {0xB8, 0x47, 0x5C, 0xCA, 0xC4, 0xD9, 0x0C, 0x16}};
// {E3EB2081-9E82-474B-97BD-8E7E422657DE}
inline constexpr IID IID_IQvxDmoBuffer = {
    0xE3EB2081, 0x9E82, 0x474B, {0x97, 0xBD, 0x8E, 0x7E, 0x42, 0x26, 0x57, 0xDE}};

// Builds and inspects the container's chain of hosted DMOs. Positions count
// from 0 at the upstream end. Names are narrow zero-terminated strings.
struct IQvxDmoManager : public IUnknown {
    // The order of these declarations fixes the vtable slots: after the three of IUnknown,
    // AppendDmo is slot 3. Reordering or inserting methods breaks clients built against
    // IID_IQvxDmoManager, so a changed layout needs a new IID.
    virtual HRESULT STDMETHODCALLTYPE AppendDmo(IMediaObject* pDmo, LPCSTR pszName, DWORD dwInputStream,
                                                DWORD dwOutputStream, const DMO_MEDIA_TYPE* pmtPreferredInput,
                                                const DMO_MEDIA_TYPE* pmtPreferredOutput) = 0;
    // Between the name and the stream numbers stands ppDmo, which AppendDmo does not have. The
    // chain editor passes null there, 0 for both streams and null for both preferred types. On
    // failure it keeps its displayed list, so a failing call must leave the chain as it was.
    virtual HRESULT STDMETHODCALLTYPE AppendDmoByClsid(REFCLSID clsid, LPCSTR pszName, IMediaObject** ppDmo,
                                                       DWORD dwInputStream, DWORD dwOutputStream,
                                                       const DMO_MEDIA_TYPE* pmtPreferredInput,
                                                       const DMO_MEDIA_TYPE* pmtPreferredOutput) = 0;
    virtual HRESULT STDMETHODCALLTYPE InsertDmo(DWORD dwPosition, IMediaObject* pDmo, LPCSTR pszName,
                                                DWORD dwInputStream, DWORD dwOutputStream,
                                                const DMO_MEDIA_TYPE* pmtPreferredInput,
                                                const DMO_MEDIA_TYPE* pmtPreferredOutput) = 0;
    virtual HRESULT STDMETHODCALLTYPE InsertDmoByClsid(DWORD dwPosition, REFCLSID clsid, LPCSTR pszName,
                                                       IMediaObject** ppDmo, DWORD dwInputStream,
                                                       DWORD dwOutputStream,
                                                       const DMO_MEDIA_TYPE* pmtPreferredInput,
                                                       const DMO_MEDIA_TYPE* pmtPreferredOutput) = 0;
    // Positions stay contiguous: after removing 1 from a chain of 0, 1 and 2, the former 2 is
    // reached as 1.
    virtual HRESULT STDMETHODCALLTYPE RemoveDmo(DWORD dwPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveAllDmos() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMinBufferSize(DWORD cbMinBuffer) = 0;
    // By the COM rule for returned interface pointers, the caller releases what arrives in ppv.
    virtual HRESULT STDMETHODCALLTYPE GetDmoInterface(DWORD dwPosition, REFIID riid, void** ppv) = 0;
    // The chain editor frees the string with CoTaskMemFree, accepts a null string alongside S_OK,
    // and takes any result other than S_OK as the end of the chain.
    virtual HRESULT STDMETHODCALLTYPE GetDmoName(DWORD dwPosition, LPSTR* ppszName) = 0;
    // Returns the number itself, not an HRESULT; a count of 3 means positions 0 to 2.
    virtual DWORD STDMETHODCALLTYPE GetDmoCount() = 0;
};

// The container's intermediate buffer: IMediaBuffer plus operations that move
// data between buffers through their IMediaBuffer faces.
struct IQvxDmoBuffer : public IMediaBuffer {
    // IMediaBuffer's own three methods come first in the vtable, so this is slot 6.
    virtual HRESULT STDMETHODCALLTYPE Reallocate(DWORD cbNewMaxLength) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFreeLength(DWORD* pcbFree) = 0;
    virtual HRESULT STDMETHODCALLTYPE SplitFront(IQvxDmoBuffer** ppFront, DWORD cb) = 0;
    // Takes a plain IMediaBuffer, so the source need not implement IQvxDmoBuffer.
    virtual HRESULT STDMETHODCALLTYPE AppendAllFrom(IMediaBuffer* pSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveTo(IMediaBuffer* pTarget) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveFrom(IMediaBuffer* pSource) = 0;
    // The LONG is a comparison result; SUCCEEDED or FAILED would misread its sign as a status.
    virtual LONG STDMETHODCALLTYPE CompareLength(DWORD cb) = 0;
};
