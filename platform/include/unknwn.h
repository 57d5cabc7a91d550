// IUnknown and IClassFactory.
#pragma once

#include "windows.h"

// Declares the COM base interfaces, whose method order is a binary contract between separately
// built modules; IClassFactory derives from IUnknown, so the three reference and query methods
// come first in a factory's table.
EXTERN_C const IID IID_IUnknown;
EXTERN_C const IID IID_IClassFactory;

interface IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

interface IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
typedef IClassFactory* LPCLASSFACTORY;
