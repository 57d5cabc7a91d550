/*
 * Keeps the reference count and the non-delegating IUnknown. Without an outer owner, m_pOwner is
 * the object's own inner face, so derived faces forward the same way in both cases.
 */
#include "chain/UnknownBase.h"

// The count starts at 0, so the creator must take the first reference itself.
CUnknownBase::CUnknownBase(IUnknown* pOwner)
    : m_Inner(this), m_pOwner(pOwner ? pOwner : &m_Inner), m_cRef(0) {}

CUnknownBase::~CUnknownBase() = default;

HRESULT CUnknownBase::InnerQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) return HandOutInterface(&m_Inner, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CUnknownBase::InnerAddRef() {
    LONG c = InterlockedIncrement(&m_cRef);
    return c < 1 ? 1u : static_cast<ULONG>(c);
}

ULONG CUnknownBase::InnerRelease() {
    LONG c = InterlockedDecrement(&m_cRef);
    if (c == 0) {
        // Releases made by the destructor must not reach 0 a second time.
        m_cRef = 1;
        delete this;
        return 0;
    }
    return c < 1 ? 1u : static_cast<ULONG>(c);
}

HRESULT CUnknownBase::HandOutInterface(IUnknown* pFace, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = pFace;
    pFace->AddRef();
    return S_OK;
}
