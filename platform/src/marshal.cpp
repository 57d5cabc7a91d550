// The free-threaded marshaler: an aggregatable object whose IMarshal hands
// interface pointers across apartments of this process unchanged.
#include "objbase.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {

// CLSID_InProcFreeMarshaler {0000033A-0000-0000-C000-000000000046}
const CLSID kClsidInProcFreeMarshaler = {0x0000033A, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// What a marshal packet holds for each kind of marshal: a normal one keeps
// one reference until it is unmarshalled or released, a strong table entry
// until it is released, a weak one none. MSHLFLAGS_NOPING changes nothing.
bool KeepsReference(DWORD mshlflags) { return (mshlflags & MSHLFLAGS_TABLEWEAK) == 0; }
// A strong table packet passes KeepsReference but not this test, so unmarshalling leaves its
// reference in place and the packet can be unmarshalled again.
bool IsNormal(DWORD mshlflags) { return (mshlflags & (MSHLFLAGS_TABLESTRONG | MSHLFLAGS_TABLEWEAK)) == 0; }

// The pointer means something only inside this process.
bool InProcess(DWORD dwDestContext) { return dwDestContext == MSHCTX_INPROC || dwDestContext == MSHCTX_CROSSCTX; }

// One allocation with two COM faces: m_inner counts references to this object, and m_marshal
// forwards its IUnknown methods to m_pOuter. An aggregating object holds m_inner and reaches
// IMarshal through it.
class FreeThreadedMarshaler {
public:
    // The outer pointer is kept without AddRef: the outer object owns this one, and a reference
    // back would keep both alive forever. Without an outer, m_inner takes that role and the object
    // stands alone.
    explicit FreeThreadedMarshaler(IUnknown* pOuter) : m_inner(this), m_marshal(this), m_pOuter(pOuter) {
        if (!m_pOuter) m_pOuter = &m_inner;
    }
    IUnknown* Inner() { return &m_inner; }

private:
    // Non-delegating unknown: counts the object itself.
    struct InnerUnknown : public IUnknown {
        explicit InnerUnknown(FreeThreadedMarshaler* p) : m_p(p) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            if (IsEqualIID(riid, IID_IUnknown)) {
                *ppv = static_cast<IUnknown*>(this);
            } else if (IsEqualIID(riid, IID_IMarshal)) {
                *ppv = static_cast<IMarshal*>(&m_p->m_marshal);
            } else {
                *ppv = nullptr;
                return E_NOINTERFACE;
            }
            // Called through the interface being returned, so the reference lands where its
            // Release will go: on this object for IUnknown, on the controlling unknown for
            // IMarshal.
            static_cast<IUnknown*>(*ppv)->AddRef();
            return S_OK;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return ++m_p->m_cRef; }
        ULONG STDMETHODCALLTYPE Release() override {
            ULONG c = --m_p->m_cRef;
            // This destroys the InnerUnknown as well, being a member of the deleted object, so
            // only the local count is used afterwards.
            if (c == 0) delete m_p;
            return c;
        }
        FreeThreadedMarshaler* m_p;
    };

    // IMarshal, delegating its IUnknown to the controlling unknown.
    struct Marshal : public IMarshal {
        explicit Marshal(FreeThreadedMarshaler* p) : m_p(p) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            // Asking IMarshal for another interface therefore gives the outer object's answer,
            // which keeps the aggregate a single COM identity.
            return m_p->m_pOuter->QueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return m_p->m_pOuter->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return m_p->m_pOuter->Release(); }

        // Other processes and machines would need a proxy, which this
        // platform does not have.
        HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID, void*, DWORD dwDestContext, void*, DWORD,
                                                    CLSID* pCid) override {
            if (!pCid) return E_POINTER;
            if (!InProcess(dwDestContext)) return E_NOTIMPL;
            *pCid = kClsidInProcFreeMarshaler;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID, void*, DWORD dwDestContext, void*, DWORD,
                                                    DWORD* pSize) override {
            if (!pSize) return E_POINTER;
            if (!InProcess(dwDestContext)) return E_NOTIMPL;
            *pSize = sizeof(void*) + sizeof(DWORD);
            return S_OK;
        }
        // Writes a packet of the interface pointer followed by the marshal flags, 12 bytes where
        // pointers take 8. The flags travel along because the reader must know whether the packet
        // owns a reference.
        HRESULT STDMETHODCALLTYPE MarshalInterface(IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext, void*,
                                                   DWORD mshlflags) override {
            if (!pStm || !pv) return E_POINTER;
            if (!InProcess(dwDestContext)) return E_NOTIMPL;
            IUnknown* pItf = nullptr;
            // The reference gained here becomes the packet's own when the marshal kind keeps one.
            HRESULT hr = static_cast<IUnknown*>(pv)->QueryInterface(riid, reinterpret_cast<void**>(&pItf));
            if (FAILED(hr)) return hr;
            // The stream holds the pointer and, for a normal marshal, one reference.
            BYTE data[sizeof(void*) + sizeof(DWORD)];
            memcpy(data, &pItf, sizeof(void*));
            memcpy(data + sizeof(void*), &mshlflags, sizeof(DWORD));
            ULONG cb = 0;
            hr = pStm->Write(data, sizeof(data), &cb);
            // A short write counts as failure even if the stream reports success. No usable packet
            // exists then, so the reference is given back.
            if (FAILED(hr) || cb != sizeof(data)) {
                pItf->Release();
                return FAILED(hr) ? hr : STG_E_MEDIUMFULL;
            }
            // A weak table packet does not keep the object alive; whoever marshalled it must do so
            // for as long as the packet may be used.
            if (!KeepsReference(mshlflags)) pItf->Release();
            return S_OK;
        }
        // Reads one packet from the stream's current position, which the caller must have set to
        // its start. The pointer comes back without an added reference.
        static HRESULT ReadData(IStream* pStm, IUnknown** ppItf, DWORD* pFlags) {
            BYTE data[sizeof(void*) + sizeof(DWORD)];
            ULONG cb = 0;
            HRESULT hr = pStm->Read(data, sizeof(data), &cb);
            if (FAILED(hr)) return hr;
            if (cb != sizeof(data)) return STG_E_READFAULT;
            memcpy(ppItf, data, sizeof(void*));
            memcpy(pFlags, data + sizeof(void*), sizeof(DWORD));
            return *ppItf ? S_OK : E_UNEXPECTED;
        }
        HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) override {
            if (!pStm || !ppv) return E_POINTER;
            *ppv = nullptr;
            IUnknown* pItf = nullptr;
            DWORD dwFlags = 0;
            HRESULT hr = ReadData(pStm, &pItf, &dwFlags);
            if (FAILED(hr)) return hr;
            // Query before releasing: the packet's reference may be the last one, and the object
            // has to survive until the caller has its own. For a normal packet the reference is
            // spent even if the query fails.
            hr = pItf->QueryInterface(riid, ppv);
            if (IsNormal(dwFlags)) pItf->Release();   // the packet's reference is used up
            return hr;
        }
        HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream* pStm) override {
            if (!pStm) return E_POINTER;
            IUnknown* pItf = nullptr;
            DWORD dwFlags = 0;
            HRESULT hr = ReadData(pStm, &pItf, &dwFlags);
            if (FAILED(hr)) return hr;
            // Normal and strong table packets give back their reference here. A normal packet that
            // was already unmarshalled has none left and must not be passed in.
            if (KeepsReference(dwFlags)) pItf->Release();
            return S_OK;
        }
        // Clients hold the object's direct pointer, so there is no connection to cut.
        HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD) override { return S_OK; }
        FreeThreadedMarshaler* m_p;
    };

    InnerUnknown m_inner;
    Marshal m_marshal;
    IUnknown* m_pOuter;
    // Starts at 0; the creating function's AddRef brings it to 1.
    std::atomic<ULONG> m_cRef{0};
};

}  // namespace

// Returns the non-delegating unknown with one reference, owned by the caller. An aggregating
// object keeps it and releases it in its own teardown.
EXTERN_C HRESULT WINAPI CoCreateFreeThreadedMarshaler(LPUNKNOWN punkOuter, LPUNKNOWN* ppunkMarshal) {
    if (!ppunkMarshal) return E_INVALIDARG;
    *ppunkMarshal = nullptr;
    auto* p = new (std::nothrow) FreeThreadedMarshaler(punkOuter);
    if (!p) return E_OUTOFMEMORY;
    *ppunkMarshal = p->Inner();
    (*ppunkMarshal)->AddRef();
    return S_OK;
}
