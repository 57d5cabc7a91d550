// A class object that makes FakeDmos, registered with CoRegisterClassObject
// for its lifetime, so that code creating DMOs by CLSID gets fakes.
#pragma once

#include <new>

#include "kit/FakeDmo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

class FakeDmoClass final : public IClassFactory {
public:
    FakeDmoClass(const CLSID& clsid, FakeDmoConfig config) : m_config(std::move(config)) {
        EXPECT_EQ(CoRegisterClassObject(clsid, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie), S_OK);
    }
    FakeDmoClass(const FakeDmoClass&) = delete;
    FakeDmoClass& operator=(const FakeDmoClass&) = delete;
    ~FakeDmoClass() { CoRevokeClassObject(m_cookie); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    // Lives on the test's stack or heap; the count is only watched.
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++m_cRef); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--m_cRef); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
        if (pOuter) return CLASS_E_NOAGGREGATION;
        if (onCreate) onCreate();
        // A class object answers a shortage of memory; nothing throws out of it.
        FakeDmo* d = nullptr;
        try {
            d = FakeDmo::Create(m_config);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        last = d;
        HRESULT hr = d->QueryInterface(riid, ppv);
        d->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    FakeDmo* last = nullptr;        // the latest DMO made; not counted
    std::function<void()> onCreate; // called before each DMO is made

private:
    FakeDmoConfig m_config;
    DWORD m_cookie = 0;
    std::atomic<LONG> m_cRef{1};
};
