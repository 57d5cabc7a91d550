/*
 * Implements an in-memory IStream over a byte vector and a 32-bit position, with faults that a
 * test can switch on. Read and Write work out how many bytes may move from the position, the data
 * and the fault settings, then advance the position by that number. One mutex guards the bytes,
 * position and faults, while the call counters are atomics updated outside it. Calls are counted
 * before their arguments are checked, so rejected calls count too.
 */
#include "kit/TestStream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {
std::atomic<LONG> g_liveStreams{0};
}

TestStream::TestStream(std::vector<BYTE> bytes) : m_bytes(std::move(bytes)) { ++g_liveStreams; }
TestStream::~TestStream() { --g_liveStreams; }

TestStream* TestStream::Create(std::vector<BYTE> bytes) { return new TestStream(std::move(bytes)); }
LONG TestStream::LiveCount() { return g_liveStreams.load(); }

// The offset is measured from the start of the stream, not from the current position, and the cut
// stays in force until ClearFaults.
void TestStream::CutReadsAt(ULONG offset, HRESULT hrAtCut) {
    std::lock_guard<std::mutex> g(m_lock);
    m_cut = true;
    m_cutOffset = offset;
    m_hrAtCut = hrAtCut;
}

// The budget counts bytes stored from this call on and replaces whatever was left of an earlier
// one.
void TestStream::FailWritesAfter(ULONG cb, HRESULT hrAtLimit) {
    std::lock_guard<std::mutex> g(m_lock);
    m_writeLimit = true;
    m_writeBudget = cb;
    m_hrAtLimit = hrAtLimit;
}

void TestStream::ClearFaults() {
    std::lock_guard<std::mutex> g(m_lock);
    m_cut = false;
    m_writeLimit = false;
}

std::vector<BYTE> TestStream::Bytes() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bytes;
}

// Faults stay set: a read cut still applies to the new bytes, and a write budget is not refilled.
void TestStream::SetBytes(std::vector<BYTE> bytes) {
    std::lock_guard<std::mutex> g(m_lock);
    m_bytes = std::move(bytes);
    m_pos = 0;
}

void TestStream::Rewind() {
    std::lock_guard<std::mutex> g(m_lock);
    m_pos = 0;
}

ULONG TestStream::Position() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_pos;
}

HRESULT TestStream::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISequentialStream) || IsEqualIID(riid, IID_IStream)) {
        *ppv = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG TestStream::AddRef() { return ++m_cRef; }

ULONG TestStream::Release() {
    const ULONG c = --m_cRef;
    if (c == 0) delete this;
    return c;
}

HRESULT TestStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    ++m_reads;
    ULONG largest = m_largestRead.load();
    // Raises the maximum without the lock. A failed exchange reloads largest, so the loop stops
    // once another thread has stored a value at least as big.
    while (cb > largest && !m_largestRead.compare_exchange_weak(largest, cb)) {
    }
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> g(m_lock);
    // After a seek past the data, end is the position itself, so end - m_pos is 0 instead of
    // wrapping around.
    ULONG end = m_pos < m_bytes.size() ? ULONG(m_bytes.size()) : m_pos;
    bool cutHere = false;
    if (m_cut && m_cutOffset < end) {
        // With 10 bytes, a cut at 6 and the position at 4, a read of 4 gets end = 6 and, as 8 > 6,
        // hits the cut: it moves 2 bytes, or none if the cut has a failure code. A read of 2 stops
        // exactly at the cut and succeeds. The max keeps end from falling below a position already
        // past the cut.
        end = std::max(m_cutOffset, m_pos);
        // The sum is made in 64 bits because position plus cb can exceed a ULONG.
        cutHere = ULONGLONG(m_pos) + cb > m_cutOffset;
    }
    if (cutHere && FAILED(m_hrAtCut)) return m_hrAtCut;
    const ULONG n = std::min(cb, end - m_pos);
    if (n) memcpy(pv, m_bytes.data() + m_pos, n);
    m_pos += n;
    if (pcbRead) *pcbRead = n;
    return S_OK;
}

HRESULT TestStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    ++m_writes;
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> g(m_lock);
    ULONG n = cb;
    HRESULT hr = S_OK;
    // With 5 bytes left, a write of 8 stores 5, brings the budget to 0 and answers m_hrAtLimit. A
    // later write of zero bytes still answers S_OK.
    if (m_writeLimit && cb > m_writeBudget) {
        n = m_writeBudget;
        hr = m_hrAtLimit;
    }
    if (m_writeLimit) m_writeBudget -= n;
    if (n) {
        // Only ever grows the vector: a write inside the data overwrites in place, and one after a
        // seek past the end fills the gap with zeros.
        if (m_bytes.size() < size_t(m_pos) + n) m_bytes.resize(size_t(m_pos) + n);
        memcpy(m_bytes.data() + m_pos, pv, n);
        m_pos += n;
    }
    if (pcbWritten) *pcbWritten = n;
    return hr;
}

HRESULT TestStream::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
    ++m_seeks;
    std::lock_guard<std::mutex> g(m_lock);
    LONGLONG base = 0;
    if (dwOrigin == STREAM_SEEK_CUR)
        base = m_pos;
    else if (dwOrigin == STREAM_SEEK_END)
        base = LONGLONG(m_bytes.size());
    else if (dwOrigin != STREAM_SEEK_SET)
        return STG_E_INVALIDFUNCTION;
    // A position past the end is accepted and leaves the size as it is. A rejected move changes
    // neither m_pos nor the caller's output.
    const LONGLONG pos = base + dlibMove.QuadPart;
    if (pos < 0 || pos > 0xFFFFFFFFll) return STG_E_INVALIDFUNCTION;
    m_pos = ULONG(pos);
    if (plibNewPosition) plibNewPosition->QuadPart = ULONGLONG(pos);
    return S_OK;
}

HRESULT TestStream::SetSize(ULARGE_INTEGER libNewSize) {
    ++m_others;
    if (libNewSize.QuadPart > 0xFFFFFFFFull) return STG_E_MEDIUMFULL;
    std::lock_guard<std::mutex> g(m_lock);
    // The position is not adjusted, so it may lie past the end after shrinking; Read then returns
    // 0 bytes.
    m_bytes.resize(size_t(libNewSize.QuadPart));
    return S_OK;
}

HRESULT TestStream::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) {
    ++m_others;
    return E_NOTIMPL;
}

HRESULT TestStream::Commit(DWORD) {
    ++m_others;
    return S_OK;
}

HRESULT TestStream::Revert() {
    ++m_others;
    return S_OK;
}

HRESULT TestStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
    ++m_others;
    return STG_E_INVALIDFUNCTION;
}

HRESULT TestStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
    ++m_others;
    return STG_E_INVALIDFUNCTION;
}

HRESULT TestStream::Stat(STATSTG* pstatstg, DWORD) {
    ++m_others;
    if (!pstatstg) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> g(m_lock);
    // Clearing the structure also leaves the name pointer null, so the caller has no string to
    // free.
    memset(pstatstg, 0, sizeof(*pstatstg));
    pstatstg->type = STGTY_STREAM;
    pstatstg->cbSize.QuadPart = m_bytes.size();
    return S_OK;
}

HRESULT TestStream::Clone(IStream** ppstm) {
    ++m_others;
    if (ppstm) *ppstm = nullptr;
    return E_NOTIMPL;
}
