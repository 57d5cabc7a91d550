// A memory IStream for tests that need a stream to end early, to fail, or to
// tell how it was used: reads can be cut at a byte offset, writes can stop
// after a number of bytes, and every call is counted.
#pragma once

#include "support/sdk.h"

#include <atomic>
#include <mutex>
#include <vector>

class TestStream final : public IStream {
public:
    // One reference, owned by the caller. The position starts at 0.
    static TestStream* Create(std::vector<BYTE> bytes = {});

    // No read moves a byte at or past `offset`. The read that reaches it
    // moves the bytes before it and answers S_OK (a short read, as at the
    // end of a stream); with a failure code it moves nothing and answers that.
    void CutReadsAt(ULONG offset, HRESULT hrAtCut = S_OK);
    // Writes store `cb` bytes in all. The write that would pass that stores
    // what fits and answers hrAtLimit; with S_OK it is a short write.
    void FailWritesAfter(ULONG cb, HRESULT hrAtLimit = STG_E_MEDIUMFULL);
    void ClearFaults();

    std::vector<BYTE> Bytes() const;
    void SetBytes(std::vector<BYTE> bytes);   // also rewinds
    void Rewind();
    ULONG Position() const;

    ULONG ReadCalls() const { return m_reads.load(); }
    ULONG WriteCalls() const { return m_writes.load(); }
    ULONG SeekCalls() const { return m_seeks.load(); }
    // Calls of IStream methods other than Read, Write and Seek.
    ULONG OtherCalls() const { return m_others.load(); }
    // The largest cb any Read asked for.
    ULONG LargestRead() const { return m_largestRead.load(); }
    ULONG RefCount() const { return m_cRef.load(); }

    static LONG LiveCount();

    // IUnknown: IUnknown, ISequentialStream, IStream.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) override;
    HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                     ULARGE_INTEGER* pcbWritten) override;   // E_NOTIMPL
    HRESULT STDMETHODCALLTYPE Commit(DWORD grfCommitFlags) override;
    HRESULT STDMETHODCALLTYPE Revert() override;
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;   // size only, no name
    HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) override;                      // E_NOTIMPL

private:
    explicit TestStream(std::vector<BYTE> bytes);
    ~TestStream();

    std::atomic<ULONG> m_cRef{1};
    mutable std::mutex m_lock;
    std::vector<BYTE> m_bytes;
    ULONG m_pos = 0;

    bool m_cut = false;
    ULONG m_cutOffset = 0;
    HRESULT m_hrAtCut = S_OK;
    bool m_writeLimit = false;
    ULONG m_writeBudget = 0;
    HRESULT m_hrAtLimit = S_OK;

    std::atomic<ULONG> m_reads{0};
    std::atomic<ULONG> m_writes{0};
    std::atomic<ULONG> m_seeks{0};
    std::atomic<ULONG> m_others{0};
    std::atomic<ULONG> m_largestRead{0};
};
