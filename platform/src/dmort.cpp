// DMO media-type helpers.
#include "dmort.h"

extern "C" {

// Manages what a DMO media type owns: a format block from CoTaskMemAlloc and a counted reference
// in pUnk. Init and copy fill a structure the caller provides, and free drops both holdings;
// create, duplicate and delete do the same for a structure that is itself allocated. Init zeroes
// without freeing, so a structure in use must go through free first.
HRESULT WINAPI MoInitMediaType(DMO_MEDIA_TYPE* pmt, DWORD cbFormat) {
    if (!pmt) return E_POINTER;
    ZeroMemory(pmt, sizeof(*pmt));
    if (cbFormat == 0) return S_OK;
    pmt->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(cbFormat));
    if (!pmt->pbFormat) return E_OUTOFMEMORY;
    pmt->cbFormat = cbFormat;
    return S_OK;
}

HRESULT WINAPI MoFreeMediaType(DMO_MEDIA_TYPE* pmt) {
    if (!pmt) return E_POINTER;
    CoTaskMemFree(pmt->pbFormat);
    // Pointer and size are cleared together, so freeing the same structure twice does no harm.
    pmt->pbFormat = nullptr;
    pmt->cbFormat = 0;
    if (pmt->pUnk) {
        pmt->pUnk->Release();
        pmt->pUnk = nullptr;
    }
    return S_OK;
}

// Deep copy. The target's previous contents are overwritten, not freed. On
// failure the target holds the scalar fields only: no format block, no pUnk.
HRESULT WINAPI MoCopyMediaType(DMO_MEDIA_TYPE* pmtDest, const DMO_MEDIA_TYPE* pmtSrc) {
    if (!pmtDest || !pmtSrc) return E_POINTER;
    *pmtDest = *pmtSrc;
    // The assignment above also copied the source's pointers; drop them before the allocation can
    // fail, or freeing the target would free the source's block.
    pmtDest->pUnk = nullptr;
    pmtDest->pbFormat = nullptr;
    pmtDest->cbFormat = 0;
    if (pmtSrc->cbFormat && pmtSrc->pbFormat) {
        BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(pmtSrc->cbFormat));
        if (!block) return E_OUTOFMEMORY;
        CopyMemory(block, pmtSrc->pbFormat, pmtSrc->cbFormat);
        pmtDest->pbFormat = block;
        pmtDest->cbFormat = pmtSrc->cbFormat;
    }
    if (pmtSrc->pUnk) {
        pmtSrc->pUnk->AddRef();
        pmtDest->pUnk = pmtSrc->pUnk;
    }
    return S_OK;
}

HRESULT WINAPI MoCreateMediaType(DMO_MEDIA_TYPE** ppmt, DWORD cbFormat) {
    if (!ppmt) return E_POINTER;
    *ppmt = nullptr;
    auto* pmt = static_cast<DMO_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(DMO_MEDIA_TYPE)));
    if (!pmt) return E_OUTOFMEMORY;
    HRESULT hr = MoInitMediaType(pmt, cbFormat);
    if (FAILED(hr)) {
        // The only failure here is the format block's allocation, so just the structure is left to
        // free.
        CoTaskMemFree(pmt);
        return hr;
    }
    *ppmt = pmt;
    return S_OK;
}

// Frees the structure too, so it suits only those from MoCreateMediaType or MoDuplicateMediaType,
// not one on the stack.
HRESULT WINAPI MoDeleteMediaType(DMO_MEDIA_TYPE* pmt) {
    if (!pmt) return E_POINTER;
    MoFreeMediaType(pmt);
    CoTaskMemFree(pmt);
    return S_OK;
}

HRESULT WINAPI MoDuplicateMediaType(DMO_MEDIA_TYPE** ppmtDest, const DMO_MEDIA_TYPE* pmtSrc) {
    if (!ppmtDest) return E_POINTER;
    *ppmtDest = nullptr;
    if (!pmtSrc) return E_POINTER;
    auto* pmt = static_cast<DMO_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(DMO_MEDIA_TYPE)));
    if (!pmt) return E_OUTOFMEMORY;
    HRESULT hr = MoCopyMediaType(pmt, pmtSrc);
    if (FAILED(hr)) {
        CoTaskMemFree(pmt);
        return hr;
    }
    *ppmtDest = pmt;
    return S_OK;
}

}  // extern "C"
