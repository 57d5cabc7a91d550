// A client IMediaBuffer over ordinary memory for the host programs, freed
// with its last reference. Made with one reference for the maker.
#pragma once

#include "support/sdk.h"

#include <vector>

class HostBuffer final : public IMediaBuffer {
public:
    // The object starts with one reference, so the maker ends its use with Release; delete does
    // not compile outside the class because the destructor is private.
    static HostBuffer* Create(DWORD cbMax) { return new HostBuffer(cbMax); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaBuffer)) {
            *ppv = static_cast<IMediaBuffer*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&m_cRef)); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because m_cRef is gone once delete this has run.
        LONG c = InterlockedDecrement(&m_cRef);
        if (c == 0) delete this;
        return ULONG(c);
    }
    HRESULT STDMETHODCALLTYPE SetLength(DWORD cb) override {
        // The vector is never resized, so the size given to Create stays the limit, and pointers
        // handed out by Data or GetBufferAndLength hold until the last Release. A refused length
        // leaves the old one.
        if (cb > m_data.size()) return E_INVALIDARG;
        m_cb = cb;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcb) override {
        if (!pcb) return E_POINTER;
        *pcb = DWORD(m_data.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppb, DWORD* pcb) override {
        // Either pointer may be null, so a caller can ask for the address or the length alone.
        if (!ppb && !pcb) return E_POINTER;
        if (ppb) *ppb = m_data.data();
        if (pcb) *pcb = m_cb;
        return S_OK;
    }

    BYTE* Data() { return m_data.data(); }
    DWORD Length() const { return m_cb; }
    // References held now; 1 means only the maker holds it.
    LONG Refs() const { return m_cRef; }

private:
    explicit HostBuffer(DWORD cbMax) : m_data(cbMax) {}
    ~HostBuffer() = default;

    std::vector<BYTE> m_data;
    DWORD m_cb = 0;
    LONG volatile m_cRef = 1;
};
