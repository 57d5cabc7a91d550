// DMO registration and enumeration: not backed by a registry yet.
#include "dmoreg.h"

extern "C" {

HRESULT WINAPI DMORegister(LPCWSTR, REFCLSID, REFGUID, DWORD, DWORD, const DMO_PARTIAL_MEDIATYPE*, DWORD,
                           const DMO_PARTIAL_MEDIATYPE*) {
    return E_NOTIMPL;
}

HRESULT WINAPI DMOUnregister(REFCLSID, REFGUID) { return E_NOTIMPL; }

HRESULT WINAPI DMOEnum(REFGUID, DWORD, DWORD, const DMO_PARTIAL_MEDIATYPE*, DWORD, const DMO_PARTIAL_MEDIATYPE*,
                       IEnumDMO** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    return E_NOTIMPL;
}

HRESULT WINAPI DMOGetTypes(REFCLSID, ULONG, ULONG* pulInputTypesSupplied, DMO_PARTIAL_MEDIATYPE*, ULONG,
                           ULONG* pulOutputTypesSupplied, DMO_PARTIAL_MEDIATYPE*) {
    if (pulInputTypesSupplied) *pulInputTypesSupplied = 0;
    if (pulOutputTypesSupplied) *pulOutputTypesSupplied = 0;
    return E_NOTIMPL;
}

HRESULT WINAPI DMOGetName(REFCLSID, WCHAR szName[80]) {
    if (szName) szName[0] = 0;
    return E_NOTIMPL;
}

}  // extern "C"
