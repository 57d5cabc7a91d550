// Small counted COM objects for tests that act as a client: a media buffer
// and a bare IUnknown. Both count their live instances so that the fixture
// can tell a leaked reference from a balanced one.
#pragma once

#include "support/sdk.h"

#include <atomic>
#include <vector>

// Live instances of every kit object (FakeDmo, TestBuffer, FakeUnknown).
LONG KitLiveObjects();

// The tests' one IMediaBuffer, over its own memory, in three forms:
// - Create(): on the heap with one reference owned by the caller; it deletes
//   itself when the last one goes, and counts among the live kit objects.
// - RuntimeStyle(): owned by the test (its stack or containers), as the
//   Windows runtime's buffers are: AddRef and Release answer 1 and only
//   count what is outstanding; a NULL argument to GetBufferAndLength fails
//   the test (once a test) and answers E_POINTER, where the runtime's
//   buffers crash; after Retire every call fails the test.
// - Scripted(): owned by the test; answers whatever `script` says, including
//   states no well-behaved buffer has (a null data start, a length above the
//   capacity, a length of nearly 4 GiB).
struct TestBufferScript {
    BYTE* pData = nullptr;
    DWORD cbLength = 0;
    DWORD cbMax = 0;
    HRESULT hrSetLength = S_OK;
    HRESULT hrGetMaxLength = S_OK;
    HRESULT hrGetBuffer = S_OK;
    int cSetLength = 0;
};

class TestBuffer final : public IMediaBuffer {
public:
    struct Options {
        bool fTestOwned = false;     // never deletes itself
        bool fRuntimeStyle = false;  // see above
        bool fScripted = false;      // answers from `script`
    };
    static Options RuntimeStyle() { return Options{true, true, false}; }
    static Options Scripted() { return Options{true, false, true}; }

    static TestBuffer* Create(DWORD cbMaxLength, const void* pbData = nullptr, DWORD cbLength = 0);
    static TestBuffer* Create(DWORD cbMaxLength, const std::vector<BYTE>& bytes);
    // A buffer the test owns.
    explicit TestBuffer(const Options& options, DWORD cbMaxLength = 0, const std::vector<BYTE>& bytes = {});
    TestBuffer(const TestBuffer&) = delete;
    TestBuffer& operator=(const TestBuffer&) = delete;
    ~TestBuffer();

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
    // What a client does between samples: new content in the same memory,
    // grown when it does not fit.
    void Refill(const std::vector<BYTE>& bytes);
    void Retire() { m_fRetired = true; }
    ULONG RefCount() const { return ULONG(m_cRef.load()); }
    // References taken minus references given back, of a test-owned buffer.
    LONG Outstanding() const { return m_cRef.load() - 1; }

    TestBufferScript script;

    static LONG LiveCount();

private:
    TestBuffer(DWORD cbMaxLength, const Options& options);
    bool Usable(const char* pszMethod) const;

    Options m_options;
    std::atomic<LONG> m_cRef{1};
    DWORD m_capacity;
    DWORD m_length = 0;
    std::vector<BYTE> m_data;   // at least one byte, so the pointer is never null
    bool m_fRetired = false;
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
