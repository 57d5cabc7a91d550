// The container's media buffer. It either owns an aligned block of task
// memory or wraps a client's IMediaBuffer and passes every data operation on
// to it, so client data is moved in place rather than copied to be held.
// The IQvxDmoBuffer operations move data between buffers through their
// IMediaBuffer faces and so work on wrapped client buffers as well.
//
// The reference count is interlocked; everything else is used by one thread
// at a time (the container's lock), except the final release, which a hosted
// DMO may make later from any thread.
#pragma once

#include "chain/UnknownBase.h"
#include "qvxdmo.h"
#include "support/sdk.h"

#include <cstdint>

class CQvxDmoBuffer final : public CUnknownBase, public IQvxDmoBuffer {
public:
    // A buffer of its own storage: capacity cbMax, length 0, data start a
    // multiple of cbAlign rounded up to a power of two (0 and 1: unaligned).
    // An alignment above 2^31 gives E_INVALIDARG; a block that would not fit
    // in 32 bits gives E_OUTOFMEMORY. *ppOut is written only on success.
    static HRESULT CreateBuffer(IQvxDmoBuffer** ppOut, DWORD cbMax, DWORD cbAlign);
    // A buffer over pClient (one reference held); null pClient gives an empty
    // buffer without storage. *ppOut is written only on success.
    static HRESULT WrapBuffer(IQvxDmoBuffer** ppOut, IMediaBuffer* pClient);

    HRESULT InnerQueryInterface(REFIID riid, void** ppv) override;

    // Direct reads for the pipeline, whose link buffers are all of this
    // class: own storage is read in place, a wrapped client buffer through
    // its interface (always asking for both values).
    static CQvxDmoBuffer* Of(IQvxDmoBuffer* p) { return static_cast<CQvxDmoBuffer*>(p); }
    // Data start and length in one read.
    BYTE* Read(DWORD* pcb) {
        if (m_pWrapped) return WrappedRead(pcb);
        *pcb = m_cbLength;
        return DataStart();
    }
    DWORD Length() {
        DWORD cb = 0;
        Read(&cb);
        return cb;
    }
    BYTE* Data() {
        DWORD cb = 0;
        return Read(&cb);
    }
    DWORD MaxLength() {
        if (!m_pWrapped) return m_cbLimit && m_cbLimit < m_cbMaxLength ? m_cbLimit : m_cbMaxLength;
        DWORD cb = 0;
        return FAILED(GetMaxLength(&cb)) ? 0 : cb;
    }
    // Own storage whatever the limit.
    DWORD Capacity() const { return m_cbMaxLength; }
    // The buffer reports at most cbMax (0: no limit) as its capacity, until
    // the next limit or rewrap: a DMO is offered room for whole frames.
    void LimitMaxLength(DWORD cbMax) { m_cbLimit = cbMax; }
    // Only the caller holds a reference: the buffer may be used again. An
    // atomic read, since a hosted DMO may drop its reference on another thread.
    bool Unshared() const { return __atomic_load_n(&m_cRef, __ATOMIC_ACQUIRE) == 1; }
    bool IsWrapper() const { return m_pWrapped != nullptr; }
    // A wrapping buffer of the container's own is pointed at another client
    // buffer (or at none), so that one need not be made for every call.
    void Rewrap(IMediaBuffer* pClient);
    // Points at pClient without a reference of its own, for the length of a
    // call in which the caller holds pClient. Before the call returns the
    // buffer is pointed at none, or made to hold its reference (HoldWrapped)
    // if someone else still holds the buffer.
    void BorrowWrapped(IMediaBuffer* pClient) {
        DropWrapped();
        m_pWrapped = pClient;
        m_fBorrowed = pClient != nullptr;
    }
    // Pointed at none, letting go of a reference it holds.
    void DropWrapped() {
        m_cbLimit = 0;
        if (!m_pWrapped) return;
        if (!m_fBorrowed) m_pWrapped->Release();
        m_pWrapped = nullptr;
        m_fBorrowed = FALSE;
    }
    void HoldWrapped() {
        if (!m_fBorrowed) return;
        m_pWrapped->AddRef();
        m_fBorrowed = FALSE;
    }
    // Own storage only: the length without a call through the interface.
    void SetOwnLength(DWORD cb) { m_cbLength = cb; }

    // IUnknown, forwarded to the owner.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IMediaBuffer.
    HRESULT STDMETHODCALLTYPE SetLength(DWORD cbLength) override;
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcbMaxLength) override;
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppBuffer, DWORD* pcbLength) override;

    // IQvxDmoBuffer.
    HRESULT STDMETHODCALLTYPE Reallocate(DWORD cbNewMaxLength) override;
    HRESULT STDMETHODCALLTYPE GetFreeLength(DWORD* pcbFree) override;
    HRESULT STDMETHODCALLTYPE SplitFront(IQvxDmoBuffer** ppFront, DWORD cb) override;
    HRESULT STDMETHODCALLTYPE AppendAllFrom(IMediaBuffer* pSource) override;
    HRESULT STDMETHODCALLTYPE MoveTo(IMediaBuffer* pTarget) override;
    HRESULT STDMETHODCALLTYPE MoveFrom(IMediaBuffer* pSource) override;
    LONG STDMETHODCALLTYPE CompareLength(DWORD cb) override;

private:
    CQvxDmoBuffer();
    ~CQvxDmoBuffer() override;

    // Aligned start of the data in m_pbBlock, or null without a block.
    BYTE* DataStart() const { return m_pbData; }
    void SetBlock(BYTE* pbBlock) {
        m_pbBlock = pbBlock;
        m_pbData = AlignUp(pbBlock, m_nAlignShift);
    }
    static BYTE* AlignUp(BYTE* pb, DWORD nShift) {
        if (!pb) return nullptr;
        const uintptr_t mask = (uintptr_t(1) << nShift) - 1;
        return reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(pb) + mask) & ~mask);
    }
    BYTE* WrappedRead(DWORD* pcb);

    DWORD m_cbLength = 0;                // bytes held in own storage
    DWORD m_cbMaxLength = 0;             // capacity of own storage
    DWORD m_nAlignShift = 0;             // data start is a multiple of 2^m_nAlignShift
    BYTE* m_pbBlock = nullptr;           // 2^m_nAlignShift + m_cbMaxLength - 1 bytes, or null
    BYTE* m_pbData = nullptr;            // its aligned data start, or null
    BOOL m_fOwnsBlock = FALSE;           // m_pbBlock is freed with the buffer
    IMediaBuffer* m_pWrapped = nullptr;  // wrapped client buffer (counted unless borrowed), or null
    DWORD m_cbLimit = 0;                 // capacity reported at most; 0: none
    BOOL m_fBorrowed = FALSE;            // m_pWrapped is not counted (see BorrowWrapped)
};
