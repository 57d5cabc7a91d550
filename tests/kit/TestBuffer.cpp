#include "kit/TestBuffer.h"

#include "kit/FakeDmo.h"
#include "kit/InPlaceDmo.h"

#include <algorithm>
#include <cstring>

namespace {
std::atomic<LONG> g_liveBuffers{0};
std::atomic<LONG> g_liveUnknowns{0};
}  // namespace

LONG KitLiveObjects() {
    return FakeDmo::LiveCount() + TestBuffer::LiveCount() + FakeUnknown::LiveCount() + InPlaceDmo::LiveCount();
}

// --- TestBuffer -------------------------------------------------------------

TestBuffer::TestBuffer(DWORD cbMaxLength) : m_capacity(cbMaxLength), m_data(std::max<DWORD>(cbMaxLength, 1), 0) {
    ++g_liveBuffers;
}

TestBuffer::~TestBuffer() { --g_liveBuffers; }

TestBuffer* TestBuffer::Create(DWORD cbMaxLength, const void* pbData, DWORD cbLength) {
    TestBuffer* p = new TestBuffer(cbMaxLength);
    cbLength = std::min(cbLength, cbMaxLength);
    if (pbData && cbLength) memcpy(p->m_data.data(), pbData, cbLength);
    p->m_length = cbLength;
    return p;
}

TestBuffer* TestBuffer::Create(DWORD cbMaxLength, const std::vector<BYTE>& bytes) {
    return Create(cbMaxLength, bytes.data(), DWORD(bytes.size()));
}

LONG TestBuffer::LiveCount() { return g_liveBuffers.load(); }

HRESULT TestBuffer::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaBuffer)) {
        *ppv = static_cast<IMediaBuffer*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG TestBuffer::AddRef() { return ULONG(++m_cRef); }

ULONG TestBuffer::Release() {
    const LONG c = --m_cRef;
    if (c == 0) delete this;
    return ULONG(c);
}

HRESULT TestBuffer::SetLength(DWORD cbLength) {
    if (cbLength > m_capacity) return E_INVALIDARG;
    m_length = cbLength;
    return S_OK;
}

HRESULT TestBuffer::GetMaxLength(DWORD* pcbMaxLength) {
    if (!pcbMaxLength) return E_POINTER;
    *pcbMaxLength = m_capacity;
    return S_OK;
}

HRESULT TestBuffer::GetBufferAndLength(BYTE** ppBuffer, DWORD* pcbLength) {
    if (!ppBuffer && !pcbLength) return E_POINTER;
    if (ppBuffer) *ppBuffer = m_data.data();
    if (pcbLength) *pcbLength = m_length;
    return S_OK;
}

bool TestBuffer::Assign(const std::vector<BYTE>& bytes) {
    if (bytes.size() > m_capacity) return false;
    std::copy(bytes.begin(), bytes.end(), m_data.begin());
    m_length = DWORD(bytes.size());
    return true;
}

// --- FakeUnknown ------------------------------------------------------------

FakeUnknown::FakeUnknown(const IID& iid) : m_iid(iid) { ++g_liveUnknowns; }

FakeUnknown::~FakeUnknown() { --g_liveUnknowns; }

FakeUnknown* FakeUnknown::Create(const IID& iid) { return new FakeUnknown(iid); }

LONG FakeUnknown::LiveCount() { return g_liveUnknowns.load(); }

HRESULT FakeUnknown::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, m_iid)) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG FakeUnknown::AddRef() { return ULONG(++m_cRef); }

ULONG FakeUnknown::Release() {
    const LONG c = --m_cRef;
    if (c == 0) delete this;
    return ULONG(c);
}
