#include "kit/TestBuffer.h"

#include "kit/FakeDmo.h"
#include "kit/InPlaceDmo.h"

#include <gtest/gtest.h>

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

TestBuffer::TestBuffer(DWORD cbMaxLength, const Options& options)
    : m_options(options), m_capacity(cbMaxLength), m_data(std::max<DWORD>(cbMaxLength, 1), 0) {
    if (!m_options.fTestOwned) ++g_liveBuffers;
}

TestBuffer::TestBuffer(const Options& options, DWORD cbMaxLength, const std::vector<BYTE>& bytes)
    : TestBuffer(cbMaxLength, options) {
    if (options.fRuntimeStyle) m_capacity = DWORD(m_data.size());
    Refill(bytes);
}

TestBuffer::~TestBuffer() {
    if (!m_options.fTestOwned) --g_liveBuffers;
}

TestBuffer* TestBuffer::Create(DWORD cbMaxLength, const void* pbData, DWORD cbLength) {
    TestBuffer* p = new TestBuffer(cbMaxLength, Options());
    cbLength = std::min(cbLength, cbMaxLength);
    if (pbData && cbLength) memcpy(p->m_data.data(), pbData, cbLength);
    p->m_length = cbLength;
    return p;
}

TestBuffer* TestBuffer::Create(DWORD cbMaxLength, const std::vector<BYTE>& bytes) {
    return Create(cbMaxLength, bytes.data(), DWORD(bytes.size()));
}

LONG TestBuffer::LiveCount() { return g_liveBuffers.load(); }

bool TestBuffer::Usable(const char* pszMethod) const {
    if (!m_fRetired) return true;
    ADD_FAILURE() << pszMethod << " on a client buffer the client has already reused";
    return false;
}

HRESULT TestBuffer::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!Usable("QueryInterface")) return E_UNEXPECTED;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaBuffer)) {
        *ppv = static_cast<IMediaBuffer*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG TestBuffer::AddRef() {
    if (!Usable("AddRef")) return 1;
    const LONG c = ++m_cRef;
    // The runtime's answer is no count at all; 1 keeps callers that look at it calm.
    return m_options.fRuntimeStyle ? 1 : ULONG(c);
}

ULONG TestBuffer::Release() {
    if (!Usable("Release")) return 1;
    const LONG c = --m_cRef;
    if (m_options.fRuntimeStyle) return 1;
    if (c == 0 && !m_options.fTestOwned) delete this;
    return ULONG(c);
}

HRESULT TestBuffer::SetLength(DWORD cbLength) {
    if (!Usable("SetLength")) return E_UNEXPECTED;
    if (m_options.fScripted) {
        ++script.cSetLength;
        if (SUCCEEDED(script.hrSetLength)) script.cbLength = cbLength;
        return script.hrSetLength;
    }
    if (cbLength > m_capacity) return E_INVALIDARG;
    m_length = cbLength;
    return S_OK;
}

HRESULT TestBuffer::GetMaxLength(DWORD* pcbMaxLength) {
    if (!Usable("GetMaxLength")) return E_UNEXPECTED;
    if (!pcbMaxLength) return E_POINTER;
    if (m_options.fScripted) {
        *pcbMaxLength = script.cbMax;
        return script.hrGetMaxLength;
    }
    *pcbMaxLength = m_capacity;
    return S_OK;
}

HRESULT TestBuffer::GetBufferAndLength(BYTE** ppBuffer, DWORD* pcbLength) {
    if (!Usable("GetBufferAndLength")) return E_UNEXPECTED;
    if (m_options.fScripted) {
        if (FAILED(script.hrGetBuffer)) return script.hrGetBuffer;
        if (ppBuffer) *ppBuffer = script.pData;
        if (pcbLength) *pcbLength = script.cbLength;
        return script.hrGetBuffer;
    }
    if (m_options.fRuntimeStyle && (!ppBuffer || !pcbLength)) {
        // Once a test: the caller would have crashed at the first.
        static const ::testing::TestInfo* s_pReported = nullptr;
        const ::testing::TestInfo* pTest = ::testing::UnitTest::GetInstance()->current_test_info();
        if (pTest != s_pReported)
            ADD_FAILURE() << "GetBufferAndLength on a client buffer with a NULL " << (!ppBuffer ? "data" : "length")
                          << " argument";
        s_pReported = pTest;
        return E_POINTER;
    }
    if (!ppBuffer && !pcbLength) return E_POINTER;
    if (ppBuffer) *ppBuffer = m_data.data();
    if (pcbLength) *pcbLength = m_length;
    return S_OK;
}

// Contents that do not fit leave the buffer unchanged, where Create would truncate them. After a
// shorter assignment the old bytes stay in memory beyond m_length.
bool TestBuffer::Assign(const std::vector<BYTE>& bytes) {
    if (bytes.size() > m_capacity) return false;
    std::copy(bytes.begin(), bytes.end(), m_data.begin());
    m_length = DWORD(bytes.size());
    return true;
}

void TestBuffer::Refill(const std::vector<BYTE>& bytes) {
    if (bytes.size() > m_data.size()) m_data.resize(bytes.size());
    if (bytes.size() > m_capacity) m_capacity = DWORD(bytes.size());
    std::copy(bytes.begin(), bytes.end(), m_data.begin());
    m_length = DWORD(bytes.size());
}

// --- FakeUnknown ------------------------------------------------------------

FakeUnknown::FakeUnknown(const IID& iid) : m_iid(iid) { ++g_liveUnknowns; }

FakeUnknown::~FakeUnknown() { --g_liveUnknowns; }

FakeUnknown* FakeUnknown::Create(const IID& iid) { return new FakeUnknown(iid); }

LONG FakeUnknown::LiveCount() { return g_liveUnknowns.load(); }

// Whatever m_iid is, the object behind the pointer has only the three IUnknown methods, so no
// others may be called through it.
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
