// Small counted COM objects for tests that act as a client: a media buffer
// and a bare IUnknown. Both count their live instances so that the fixture
// can tell a leaked reference from a balanced one.
#pragma once

#include "support/sdk.h"

#include <atomic>
#include <vector>

// Live instances of every kit object (FakeDmo, TestBuffer, FakeUnknown).
LONG KitLiveObjects();

// An IMediaBuffer over its own memory. Starts with one reference owned by
// the caller and deletes itself when the last one goes.
class TestBuffer final : public IMediaBuffer {
public:
    static TestBuffer* Create(DWORD cbMaxLength, const void* pbData = nullptr, DWORD cbLength = 0);
    static TestBuffer* Create(DWORD cbMaxLength, const std::vector<BYTE>& bytes);

    // IUnknown: IUnknown and IMediaBuffer.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IMediaBuffer. SetLength beyond the capacity answers E_INVALIDARG.
    HRESULT STDMETHODCALLTYPE SetLength(DWORD cbLength) override;
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcbMaxLength) override;
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppBuffer, DWORD* pcbLength) override;

    BYTE* Data() { return m_data.data(); }
    DWORD Length() const { return m_length; }
    DWORD Capacity() const { return m_capacity; }
    std::vector<BYTE> Bytes() const { return std::vector<BYTE>(m_data.begin(), m_data.begin() + m_length); }
    // Replaces the contents; fails (false) when they do not fit.
    bool Assign(const std::vector<BYTE>& bytes);
    ULONG RefCount() const { return ULONG(m_cRef.load()); }

    static LONG LiveCount();

private:
    explicit TestBuffer(DWORD cbMaxLength);
    ~TestBuffer();

    std::atomic<LONG> m_cRef{1};
    DWORD m_capacity;
    DWORD m_length = 0;
    std::vector<BYTE> m_data;   // at least one byte, so the pointer is never null
};

// A bare counted object. QueryInterface answers IUnknown and the one IID it
// was made with, always with this same pointer, so it can stand in for an
// interface that the code under test only passes on or compares.
class FakeUnknown final : public IUnknown {
public:
    static FakeUnknown* Create(const IID& iid = IID_IUnknown);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    ULONG RefCount() const { return ULONG(m_cRef.load()); }
    static LONG LiveCount();

private:
    explicit FakeUnknown(const IID& iid);
    ~FakeUnknown();

    std::atomic<LONG> m_cRef{1};
    IID m_iid;
};
