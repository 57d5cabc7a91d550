// The container's IPersistStream (stream format, round trips, dirty flag,
// damaged and failing streams), its IKsPropertySet forwarding and its
// property-page list.
#include "kit/FakeDmo.h"
#include "kit/QvxTest.h"
#include "kit/TestStream.h"
#include "kit/TestTypes.h"

#include "module/ContainerDMO.h"
#include "support/ComPtr.h"

#include <qvx_platform_hooks.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// {11223344-5566-7788-99AA-BBCCDDEEFF00}: every byte differs, so the stored
// byte order shows.
constexpr CLSID kClsidPersistDmo = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
// {6A0C5E1F-2B3D-4C7E-8F90-A1B2C3D4E5F6}: a second class, registered only where a test says so.
constexpr CLSID kClsidOtherDmo = {0x6A0C5E1F, 0x2B3D, 0x4C7E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};

// Stored low byte first, 16384 = 0x4000 reads as 00 40 00 00 at offset 4 of a new container's
// saved bytes. The expected streams below rely on a container that had no SetMinBufferSize call.
constexpr DWORD kDefaultMinBuffer = 16384;
// One length shared by three places: the state TestPersist reads by default, the vectors
// StateBytes builds and the fixed step ParseRecords takes over a node's state. They must stay
// equal, or the record bounds no longer match the saved stream.
constexpr ULONG kStateSize = 8;

// --- Helper objects -------------------------------------------------------------

std::atomic<LONG> g_liveHelpers{0};

// A counted single-interface object; IUnknown answers with the same pointer.
template <class I>
class Helper : public I {
public:
    // Hands out one pointer for both IUnknown and the derived class's interfaces, which keeps COM
    // identity simple. The cast to I* also lets a test turn the returned interface back into its
    // helper class with static_cast. A null ppv is refused before anything is written, and an
    // unknown interface leaves *ppv null.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || Answers(riid)) {
            *ppv = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because m_cRef no longer exists once the object has
        // deleted itself, yet the count still has to be returned.
        const ULONG c = --m_cRef;
        if (c == 0) delete this;
        return c;
    }

protected:
    // Constructor and destructor keep g_liveHelpers in step with the number of helper objects
    // alive. The fixture compares that number before and after a test, so one reference too many
    // on a helper shows up as a count that did not come back down.
    Helper() { ++g_liveHelpers; }
    // Protected, so that code outside cannot delete a helper directly and Release stays the way to
    // end its life.
    virtual ~Helper() { --g_liveHelpers; }
    virtual bool Answers(REFIID riid) const = 0;

private:
    // Starts at 1, which is the creator's reference. Whoever calls a Create function owns it and
    // must release it or pass it on, as DmoWith does.
    std::atomic<ULONG> m_cRef{1};
};

// A hosted DMO's own persistence: Save writes `state` as it is, Load reads
// `loadSize` bytes into `state`. A method named in `forced` answers that
// result and does nothing else.
class TestPersist final : public Helper<IPersistStream> {
public:
    // The result carries one reference owned by the caller. PersistingDmo hands it to DmoWith,
    // which lets the DMO take it over.
    static TestPersist* Create(const CLSID& clsid, std::vector<BYTE> state) {
        TestPersist* p = new TestPersist;
        p->clsid = clsid;
        p->state = std::move(state);
        return p;
    }

    CLSID clsid = GUID_NULL;
    std::vector<BYTE> state;
    // Independent of state.size(): Load asks for this many bytes whatever the object held before.
    // With the default, a state of any other length would not survive a round trip.
    ULONG loadSize = kStateSize;
    // Returned by IsDirty unchanged, so a test can also put a failure or an odd success code here
    // and see how the container judges it.
    HRESULT dirty = S_FALSE;
    bool stayDirty = false;   // Save(TRUE) leaves `dirty` as it is
    ULONGLONG sizeMax = kStateSize;
    std::map<std::string, HRESULT> forced;
    // Filled before onSave and before a forced result is looked up, so a Save that is made to fail
    // is recorded too. An empty vector therefore proves that Save was not called.
    std::vector<BOOL> saveFlags;   // fClearDirty of each Save
    int loads = 0;
    std::function<void()> onSave;   // runs at the start of Save

    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override {
        HRESULT hr;
        if (Forced("GetClassID", &hr)) return hr;
        *pClassID = clsid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsDirty() override {
        HRESULT hr;
        if (Forced("IsDirty", &hr)) return hr;
        return dirty;
    }
    // Counts the call even when a forced result ends it. The bytes go into a temporary first and
    // replace `state` after a complete read, so a failed or short read leaves the old state in
    // place. The cut-stream test depends on this when it expects the 0xEE fill in a DMO whose
    // state was cut off.
    HRESULT STDMETHODCALLTYPE Load(IStream* pStm) override {
        ++loads;
        HRESULT hr;
        if (Forced("Load", &hr)) return hr;
        std::vector<BYTE> bytes(loadSize);
        ULONG cb = 0;
        hr = pStm->Read(bytes.data(), loadSize, &cb);
        if (FAILED(hr)) return hr;
        // IStream::Read may report success with fewer bytes at the end of the stream, so the count
        // has to be checked apart from the result.
        if (cb != loadSize) return E_FAIL;
        state = bytes;
        return S_OK;
    }
    // The order matters: the flag is recorded, then onSave runs, then a forced result may end the
    // call before anything is written. The dirty state changes last, after all bytes are known to
    // be written.
    HRESULT STDMETHODCALLTYPE Save(IStream* pStm, BOOL fClearDirty) override {
        saveFlags.push_back(fClearDirty);
        if (onSave) onSave();
        HRESULT hr;
        if (Forced("Save", &hr)) return hr;
        ULONG cb = 0;
        hr = pStm->Write(state.data(), ULONG(state.size()), &cb);
        if (FAILED(hr)) return hr;
        // A stream can accept part of a write and still report success. Turning that into E_FAIL
        // gives the same answer the write-failure test expects from the container for its own
        // fields.
        if (cb != state.size()) return E_FAIL;
        if (fClearDirty && !stayDirty) dirty = S_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* pcbSize) override {
        HRESULT hr;
        if (Forced("GetSizeMax", &hr)) return hr;
        pcbSize->QuadPart = sizeMax;
        return S_OK;
    }

private:
    TestPersist() = default;
    bool Answers(REFIID riid) const override {
        return IsEqualIID(riid, IID_IPersistStream) || IsEqualIID(riid, IID_IPersist);
    }
    // Looks the method up by its exact name, so a misspelt key in `forced` has no effect. *phr is
    // written just when true is returned, which is why the callers may leave their hr
    // uninitialised and read it in that case alone.
    bool Forced(const char* method, HRESULT* phr) const {
        auto it = forced.find(method);
        if (it == forced.end()) return false;
        *phr = it->second;
        return true;
    }
};

// A hosted DMO's property set: answers each method with the configured
// result and records what it was passed.
class TestPropertySet final : public Helper<IKsPropertySet> {
public:
    static TestPropertySet* Create(HRESULT hr) {
        TestPropertySet* p = new TestPropertySet;
        p->result = hr;
        return p;
    }

    // The pointers are kept as plain addresses and compared for identity, which proves that the
    // container passes the caller's buffers through without copying them. They must not be
    // followed after the call, as the buffers belong to the test.
    struct Call {
        std::string method;
        GUID set;
        DWORD id;
        void* instance;
        DWORD cbInstance;
        void* data;
        DWORD cbData;
        void* out;   // pcbReturned or pTypeSupport
    };
    HRESULT result = S_OK;
    std::vector<Call> calls;
    std::function<void()> onSet;   // runs at the start of Set

    HRESULT STDMETHODCALLTYPE Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                                  LPVOID pPropData, DWORD cbPropData) override {
        // Runs before the call is recorded, so code inside the callback does not yet see this call
        // in `calls`.
        if (onSet) onSet();
        calls.push_back({"Set", guidPropSet, dwPropID, pInstanceData, cbInstanceData, pPropData, cbPropData, nullptr});
        return result;
    }
    HRESULT STDMETHODCALLTYPE Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                                  LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) override {
        calls.push_back(
            {"Get", guidPropSet, dwPropID, pInstanceData, cbInstanceData, pPropData, cbPropData, pcbReturned});
        return result;
    }
    HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) override {
        calls.push_back({"QuerySupported", guidPropSet, dwPropID, nullptr, 0, nullptr, 0, pTypeSupport});
        return result;
    }

private:
    TestPropertySet() = default;
    bool Answers(REFIID riid) const override { return IsEqualIID(riid, IID_IKsPropertySet); }
};

// A hosted DMO's page list, handed out in task memory as the interface asks.
class TestPages final : public Helper<ISpecifyPropertyPages> {
public:
    // The result can be a success code other than S_OK. GetPages then still delivers the list
    // along with that code.
    static TestPages* Create(std::vector<GUID> pages, HRESULT hr = S_OK) {
        TestPages* p = new TestPages;
        p->pages = std::move(pages);
        p->result = hr;
        return p;
    }

    std::vector<GUID> pages;
    HRESULT result = S_OK;

    HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pPages) override {
        // A configured failure returns before pPages is touched, so the caller finds its structure
        // as it was and has no block to free.
        if (FAILED(result)) return result;
        // An empty list still comes in a block of its own, which the caller frees.
        pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * pages.size()));
        if (!pPages->pElems) return E_OUTOFMEMORY;
        // The data pointer of an empty vector may be null, and memcpy does not allow null pointers
        // even for zero bytes, hence the test before copying.
        if (!pages.empty()) memcpy(pPages->pElems, pages.data(), sizeof(GUID) * pages.size());
        pPages->cElems = ULONG(pages.size());
        return result;
    }

private:
    TestPages() = default;
    bool Answers(REFIID riid) const override { return IsEqualIID(riid, IID_ISpecifyPropertyPages); }
};

// One stream each way offering 16-bit stereo PCM, so that neighbours agree.
FakeDmoConfig PcmConfig() {
    FakeDmoConfig c;
    c.Offer(MakePcmType(2, 44100, 16));
    return c;
}

// Carries none of the optional interfaces that DmoWith adds, so it serves as the DMO that cannot
// be saved, has no property set and offers no pages.
ComPtr<FakeDmo> PlainDmo() { return ComPtr<FakeDmo>::Adopt(FakeDmo::Create(PcmConfig())); }

// A FakeDmo that carries `extra` as one more interface. The DMO holds the
// only reference to the extra object, so it lives exactly as long as the DMO.
template <class T>
ComPtr<FakeDmo> DmoWith(T* extra, const IID& iid, const FakeDmoConfig& config = PcmConfig()) {
    // Adopt takes over the reference that Create returned without adding another, so the DMO goes
    // away with the last ComPtr or container that holds it.
    ComPtr<FakeDmo> dmo = ComPtr<FakeDmo>::Adopt(FakeDmo::Create(config));
    dmo->AddInterface(iid, extra);
    // Gives up the creation reference after the DMO has its own. The other way round, the count
    // would fall from 1 to 0 and the helper would be deleted before it could be added.
    extra->Release();
    return dmo;
}

// Builds a DMO that can be saved under `clsid` with the given state. The pointer returned through
// ppPersist is borrowed: it carries no reference and is valid for as long as the DMO lives, so
// tests keep the DMO or its container alive while they use it.
ComPtr<FakeDmo> PersistingDmo(std::vector<BYTE> state, TestPersist** ppPersist = nullptr,
                              const CLSID& clsid = kClsidPersistDmo, const FakeDmoConfig& config = PcmConfig()) {
    TestPersist* p = TestPersist::Create(clsid, std::move(state));
    if (ppPersist) *ppPersist = p;
    return DmoWith(p, IID_IPersistStream, config);
}

// Offers `type` on input and output streams 0 and 1 and accepts anything.
FakeDmoConfig TwoStreamConfig(const TestType& type) {
    // Two streams each way are needed because ThreeNodeChain connects nodes through index 0 as
    // well as index 1. Offering one type on all four lets any pairing of the two indices agree.
    FakeDmoConfig c;
    c.inputStreams = 2;
    c.outputStreams = 2;
    c.OfferInput(0, type).OfferInput(1, type).OfferOutput(0, type).OfferOutput(1, type);
    return c;
}

// The class object behind a test CLSID: makes persisting FakeDmos.
class TestDmoFactory final : public Helper<IClassFactory> {
public:
    // Each DMO made later is built from `config` as it stands at that moment, so a test may change
    // the configuration between two loads.
    static TestDmoFactory* Create(const CLSID& clsid) {
        TestDmoFactory* p = new TestDmoFactory;
        p->clsid = clsid;
        p->config = TwoStreamConfig(MakePcmType(2, 44100, 16));
        return p;
    }

    CLSID clsid = GUID_NULL;
    FakeDmoConfig config;
    bool offerPersist = true;
    // Called for each new DMO's persistence with the count of DMOs made before.
    std::function<void(TestPersist&, int)> customize;
    // Counts the DMOs built, raised before the final QueryInterface. Tests compare it before and
    // after a load, or read it to know which DMO of a chain is being connected.
    int made = 0;

    // Makes a DMO, lets the test adjust its persistence, and answers with the interface asked for.
    // The persistence must be adjusted here because the container creates and loads the instance
    // within a single Load, leaving a test no other moment to reach it.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (pOuter) return CLASS_E_NOAGGREGATION;
        ComPtr<FakeDmo> dmo;
        if (offerPersist) {
            TestPersist* p = nullptr;
            // The 0xEE fill marks an instance whose state has not been loaded. No StateBytes
            // pattern used with this class starts with it, so a skipped or failed state load is
            // easy to tell from a completed one.
            dmo = PersistingDmo(std::vector<BYTE>(kStateSize, 0xEE), &p, clsid, config);
            // `made` is still the old count here: the first DMO of a factory gets 0, the second 1.
            if (customize) customize(*p, made);
        } else {
            dmo = ComPtr<FakeDmo>::Adopt(FakeDmo::Create(config));
        }
        ++made;
        // On success the caller's reference comes from QueryInterface, and the local ComPtr drops
        // its own on return. If the interface is refused, that drop destroys the DMO.
        return dmo->QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    TestDmoFactory() = default;
    bool Answers(REFIID riid) const override { return IsEqualIID(riid, IID_IClassFactory); }
};

// --- Stream bytes -------------------------------------------------------------------

DWORD U32At(const std::vector<BYTE>& b, size_t off) {
    // Assembles the value low byte first, so 00 40 00 00 gives 0x4000 = 16384. The bytes are
    // widened to DWORD before shifting to keep the top byte out of a sign bit, and at() throws
    // when the offset runs past the end instead of reading foreign memory.
    return DWORD(b.at(off)) | DWORD(b.at(off + 1)) << 8 | DWORD(b.at(off + 2)) << 16 | DWORD(b.at(off + 3)) << 24;
}

// Builds stream content field by field, in the stored byte order.
class Bytes {
public:
    Bytes& U32(DWORD v) {
        // Shifts by 0, 8, 16 and 24, which puts 0x01020304 into the stream as 04 03 02 01 whatever
        // the byte order of the machine.
        for (int i = 0; i < 4; ++i) m_v.push_back(BYTE(v >> (8 * i)));
        return *this;
    }
    Bytes& Guid(const GUID& g) {
        // The three integer parts are written low byte first and Data4 in order. Writing them one
        // by one keeps the expected bytes independent of how the structure lies in memory.
        U32(g.Data1);
        m_v.push_back(BYTE(g.Data2));
        m_v.push_back(BYTE(g.Data2 >> 8));
        m_v.push_back(BYTE(g.Data3));
        m_v.push_back(BYTE(g.Data3 >> 8));
        m_v.insert(m_v.end(), g.Data4, g.Data4 + 8);
        return *this;
    }
    Bytes& Raw(const std::vector<BYTE>& v) {
        m_v.insert(m_v.end(), v.begin(), v.end());
        return *this;
    }
    Bytes& Str(const std::string& s) {
        m_v.insert(m_v.end(), s.begin(), s.end());
        return *this;
    }
    // A missing type is a length of zero with nothing after it, four bytes in all.
    Bytes& NoType() { return U32(0); }
    Bytes& Type(const TestType& t) {
        const DMO_MEDIA_TYPE* mt = t.Get();
        // The length does not count its own four bytes. The fixed part is 72: three GUIDs of 16
        // make 48, and six DWORDs make 24. A type without format thus takes 76 bytes and one with
        // 9 format bytes takes 85.
        U32(72 + mt->cbFormat).Guid(mt->majortype).Guid(mt->subtype);
        U32(DWORD(mt->bFixedSizeSamples)).U32(DWORD(mt->bTemporalCompression)).U32(mt->lSampleSize);
        // The two zeros around cbFormat stand where the structure has its pointers, pUnk and
        // pbFormat. Addresses mean nothing in a stored stream, so the slots are expected to be
        // zero even if the type holds pointers.
        Guid(mt->formattype).U32(0).U32(mt->cbFormat).U32(0);
        return Raw(t.Format());
    }
    // A node record up to and including its preferred types.
    Bytes& Node(const CLSID& clsid, DWORD in, DWORD out, const std::string& name) {
        // Takes 32 bytes plus the name: the present mark 4, the CLSID 16, and 4 each for input
        // stream, output stream and name length. The two preferred types and the DMO's own state
        // must follow to complete the record.
        U32(1).Guid(clsid).U32(in).U32(out).U32(DWORD(name.size())).Str(name);
        return *this;
    }
    std::vector<BYTE> Get() const { return m_v; }

private:
    std::vector<BYTE> m_v;
};

// Gives a rising run, so StateBytes(0x10) is 10 11 12 up to 17. Different start values keep the
// states of several nodes apart, and a shift by a single byte is visible.
std::vector<BYTE> StateBytes(BYTE first) {
    std::vector<BYTE> v(kStateSize);
    for (ULONG i = 0; i < kStateSize; ++i) v[i] = BYTE(first + i);
    return v;
}

// Where each node record of a saved chain ends its fixed part (the point at
// which Load appends the node) and where the node's own state ends. Every
// saved DMO here writes kStateSize bytes.
struct RecordBounds {
    size_t appendAt;
    size_t stateEnd;
};
// Walks a saved chain by its stored lengths, in the same order as the fields were written. In the
// stream of ThreeNodeChain the input type takes 94 bytes, and size and count bring the first
// record to 102. Its present mark, fixed fields, the 5 letters of "first" and two absent types end
// at 147, which is appendAt; stateEnd is 155.
std::vector<RecordBounds> ParseRecords(const std::vector<BYTE>& b) {
    size_t off = 0;
    auto skipType = [&] {
        const DWORD l = U32At(b, off);
        off += 4 + l;
    };
    skipType();
    off += 4;   // minimum buffer size
    const DWORD n = U32At(b, off);
    off += 4;
    std::vector<RecordBounds> out;
    for (DWORD i = 0; i < n; ++i) {
        const DWORD present = U32At(b, off);
        off += 4;
        // A node that could not be saved is just this zero, so there is nothing more to step over
        // and no bounds are recorded for it.
        if (!present) continue;
        // 28 covers the CLSID (16), both stream indices (8) and the name length (4). That leaves
        // the name length just behind `off`, where the next line reads it to step over the name.
        off += 28;
        off += U32At(b, off - 4);
        skipType();
        skipType();
        out.push_back({off, off + kStateSize});
        off += kStateSize;
    }
    return out;
}

// --- Fixture --------------------------------------------------------------------------

template <class I>
ComPtr<I> Qi(IUnknown* p, const IID& iid) {
    ComPtr<I> out;
    // A failure is recorded without ending the test, and the returned pointer is then empty.
    // Callers use the result at once, so this is meant for interfaces the object is expected to
    // have.
    EXPECT_EQ(p->QueryInterface(iid, out.PutVoid()), S_OK);
    return out;
}

// Gives the tests a registered class to load from, helpers to move configurations in and out as
// bytes, and a leak check around each test. The class registration is needed because Load creates
// the hosted DMOs from the CLSIDs in the stream.
class PersistTest : public QvxTest {
protected:
    void SetUp() override {
        QvxTest::SetUp();
        // Both baselines are taken before the factory is made, because the factory is itself a
        // counted helper. Taken later, the count after its release would be one lower than the
        // baseline.
        m_helpers = g_liveHelpers.load();
        m_streams = TestStream::LiveCount();
        m_factory = TestDmoFactory::Create(kClsidPersistDmo);
        ASSERT_EQ(CoRegisterClassObject(kClsidPersistDmo, m_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                        &m_cookie),
                  S_OK);
    }
    // The registrations hold references to the factories, so they are revoked and the fixture's
    // own references released before the counts are compared. The containers and DMOs of a test
    // are locals of its body and are gone by now.
    void TearDown() override {
        if (m_otherCookie) CoRevokeClassObject(m_otherCookie);
        if (m_other) m_other->Release();
        CoRevokeClassObject(m_cookie);
        m_factory->Release();
        EXPECT_EQ(g_liveHelpers.load(), m_helpers) << "a hosted DMO's extra interface was leaked or overreleased";
        EXPECT_EQ(TestStream::LiveCount(), m_streams);
        QvxTest::TearDown();
    }

    // Registers kClsidOtherDmo; the factory is this fixture's until TearDown.
    TestDmoFactory* RegisterOther() {
        // The fixture keeps the creation reference, so the returned pointer is borrowed. Call this
        // at most once per test, as a second call would overwrite the pointer and the cookie that
        // TearDown needs.
        m_other = TestDmoFactory::Create(kClsidOtherDmo);
        EXPECT_EQ(CoRegisterClassObject(kClsidOtherDmo, m_other, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                        &m_otherCookie),
                  S_OK);
        return m_other;
    }

    static ComPtr<IMediaObject> NewContainer() {
        ComPtr<IMediaObject> p;
        EXPECT_EQ(CQvxContainerDMO::CreateInstance(nullptr, IID_IMediaObject, p.PutVoid()), S_OK);
        return p;
    }
    static ComPtr<IPersistStream> Persist(IMediaObject* p) { return Qi<IPersistStream>(p, IID_IPersistStream); }
    static ComPtr<IQvxDmoManager> Manager(IMediaObject* p) { return Qi<IQvxDmoManager>(p, IID_IQvxDmoManager); }

    // Saves into a new memory stream and returns what was written. With the default argument this
    // also clears the container's dirty flag, so tests that want to keep the flag must pass FALSE.
    static std::vector<BYTE> SaveBytes(IMediaObject* p, BOOL fClearDirty = TRUE) {
        ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create());
        EXPECT_EQ(Persist(p)->Save(s.Get(), fClearDirty), S_OK);
        return s->Bytes();
    }
    // Returns the result without checking it, which lets the tests of damaged streams use it as
    // well as those that expect success.
    static HRESULT LoadBytes(IMediaObject* p, const std::vector<BYTE>& bytes) {
        ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create(bytes));
        return Persist(p)->Load(s.Get());
    }
    static ULONGLONG SizeMax(IMediaObject* p) {
        ULARGE_INTEGER cb;
        // Filled with ones beforehand, so a call that succeeds without writing a size does not
        // pass for a small, plausible one.
        cb.QuadPart = ~0ull;
        EXPECT_EQ(Persist(p)->GetSizeMax(&cb), S_OK);
        return cb.QuadPart;
    }
    // The persistence of the DMO at a chain position.
    static TestPersist* PersistAt(IMediaObject* p, DWORD pos) {
        ComPtr<IPersistStream> ps;
        // No failure is reported here: a null result tells that the position is not filled or that
        // its DMO has no persistence. The cast below holds for DMOs built by PersistingDmo, where
        // the interface pointer is a TestPersist.
        if (Manager(p)->GetDmoInterface(pos, IID_IPersistStream, ps.PutVoid()) != S_OK) return nullptr;
        return static_cast<TestPersist*>(ps.Get());   // the DMO keeps it alive
    }
    static std::string NameAt(IMediaObject* p, DWORD pos) {
        LPSTR psz = nullptr;
        EXPECT_EQ(Manager(p)->GetDmoName(pos, &psz), S_OK);
        // The marker separates a name that is absent from one that is empty. Strings that do come
        // back are task memory and belong to the caller, hence the CoTaskMemFree.
        if (!psz) return "<null>";
        std::string s = psz;
        CoTaskMemFree(psz);
        return s;
    }
    static bool HasInputType(IMediaObject* p) {
        DMO_MEDIA_TYPE mt;
        const HRESULT hr = p->GetInputCurrentType(0, &mt);
        // A type that was delivered owns its format block and perhaps a reference in pUnk, so it
        // has to be freed even though just its presence matters here.
        if (hr == S_OK) MoFreeMediaType(&mt);
        return hr == S_OK;
    }
    static bool HasOutputType(IMediaObject* p) {
        DMO_MEDIA_TYPE mt;
        const HRESULT hr = p->GetOutputCurrentType(0, &mt);
        if (hr == S_OK) MoFreeMediaType(&mt);
        return hr == S_OK;
    }

    // Three DMOs of the registered class with names, both stream indices in
    // use, preferred types on the middle one, container types and a changed
    // minimum buffer size.
    ComPtr<IMediaObject> ThreeNodeChain() {
        // The nodes use input and output streams 1/0, 0/1 and 1/1, so mixed-up indices would
        // change the saved bytes. The names have 5, 10 and 1 letters, giving the records different
        // lengths. The container's input type is set before the chain is built and its output type
        // after it, when the last node exists.
        ComPtr<IMediaObject> c = NewContainer();
        const TestType pcm = MakePcmType(2, 44100, 16);
        const TestType flt = MakeFloatType(2, 48000);
        EXPECT_EQ(c->SetInputType(0, pcm.Get(), 0), S_OK);
        ComPtr<IQvxDmoManager> m = Manager(c.Get());
        EXPECT_EQ(m->SetMinBufferSize(5000), S_OK);
        EXPECT_EQ(m->AppendDmoByClsid(kClsidPersistDmo, "first", nullptr, 1, 0, nullptr, nullptr), S_OK);
        EXPECT_EQ(m->AppendDmoByClsid(kClsidPersistDmo, "second one", nullptr, 0, 1, pcm.Get(), flt.Get()), S_OK);
        EXPECT_EQ(m->AppendDmoByClsid(kClsidPersistDmo, "3", nullptr, 1, 1, nullptr, nullptr), S_OK);
        EXPECT_EQ(c->SetOutputType(0, flt.Get(), 0), S_OK);
        // The new instances hold the 0xEE fill, so each gets its own pattern: 10 to 17, 20 to 27
        // and 30 to 37 in hexadecimal. After a load this shows which state reached which node.
        for (DWORD i = 0; i < 3; ++i) PersistAt(c.Get(), i)->state = StateBytes(BYTE(0x10 * (i + 1)));
        return c;
    }

    TestDmoFactory* m_factory = nullptr;
    DWORD m_cookie = 0;
    TestDmoFactory* m_other = nullptr;
    DWORD m_otherCookie = 0;
    LONG m_helpers = 0;
    LONG m_streams = 0;
};

// --- Stream format --------------------------------------------------------------------

TEST_F(PersistTest, EmptyContainerSavesSixteenBytes) {
    ComPtr<IMediaObject> c = NewContainer();
    // Four DWORDs: no input type, a minimum buffer size of 0x4000, no nodes and no output type.
    // This is the shortest stream a container writes, and each field is there even when it has
    // nothing to say.
    EXPECT_EQ(SaveBytes(c.Get()), std::vector<BYTE>({0, 0, 0, 0, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SizeMax(c.Get()), 16u);
}

TEST_F(PersistTest, OneNodeSavesSixtyEightBytesInStoredByteOrder) {
    ComPtr<IMediaObject> c = NewContainer();
    TestPersist* persist = nullptr;
    ComPtr<FakeDmo> dmo = PersistingDmo({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}, &persist);
    // Deliberately larger than the 8 bytes the DMO will write. GetSizeMax must add what the hosted
    // DMO claims rather than what it has, so the size and the length of the saved stream differ in
    // this test.
    persist->sizeMax = 1000;
    ASSERT_EQ(Manager(c.Get())->AppendDmo(dmo.Get(), "abcd", 0, 0, nullptr, nullptr), S_OK);

    const std::vector<BYTE> expected = {
        0, 0, 0, 0,                                       // no input type
        0x00, 0x40, 0x00, 0x00,                           // 16384
        1, 0, 0, 0,                                       // one node
        1, 0, 0, 0,                                       // present
        0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,   // Data1, Data2, Data3 little-endian
        0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00,   // Data4 as it is
        0, 0, 0, 0,                                       // input stream
        0, 0, 0, 0,                                       // output stream
        4, 0, 0, 0, 'a', 'b', 'c', 'd',                   // name without its zero
        0, 0, 0, 0,                                       // no preferred input
        0, 0, 0, 0,                                       // no preferred output
        0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,   // the DMO's own state
        0, 0, 0, 0,                                       // no output type
    };
    ASSERT_EQ(expected.size(), 68u);
    EXPECT_EQ(SaveBytes(c.Get()), expected);
    EXPECT_EQ(persist->saveFlags, std::vector<BOOL>({TRUE}));
    // 68 bytes were saved, 8 of them the DMO's own state. The container's share is therefore 60,
    // and the claimed 1000 is added to it.
    EXPECT_EQ(SizeMax(c.Get()), 60u + 1000u);
}

TEST_F(PersistTest, MediaTypeBlocksUseTheThirtyTwoBitLayout) {
    ComPtr<IMediaObject> c = NewContainer();
    // A type with every field set to something telling, and a reference in pUnk.
    TestType in = MakeType(TestGuid::Audio, TestGuid::Pcm, TestGuid::WaveFormatEx, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // The four bytes of the sample size all differ, so the stored order can be read off, and both
    // flags are true to show that each is stored as a full DWORD holding 1.
    in.SetTemporalCompression(true).SetFixedSizeSamples(true).SetSampleSize(0x01020304);
    ComPtr<FakeUnknown> unk = ComPtr<FakeUnknown>::Adopt(FakeUnknown::Create());
    in.SetUnk(unk.Get());
    ASSERT_EQ(c->SetInputType(0, in.Get(), 0), S_OK);
    const TestType noFormat = MakeNonWaveType();

    TestPersist* persist = nullptr;
    ComPtr<FakeDmo> dmo = PersistingDmo(StateBytes(1), &persist);
    // The preferred input has no format and the preferred output has one, so the two shapes of a
    // type block stand side by side in one record and swapping them would show.
    ASSERT_EQ(Manager(c.Get())->AppendDmo(dmo.Get(), nullptr, 0, 0, noFormat.Get(), in.Get()), S_OK);
    const std::vector<BYTE> b = SaveBytes(c.Get());

    // Container input type block at offset 0.
    EXPECT_EQ(U32At(b, 0), 72u + 9u);
    EXPECT_EQ(std::vector<BYTE>(b.begin() + 4, b.begin() + 20),
              std::vector<BYTE>({0x61, 0x75, 0x64, 0x73, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38,
                                 0x9B, 0x71}));   // {73647561-0000-0010-8000-00AA00389B71}
    EXPECT_EQ(std::vector<BYTE>(b.begin() + 20, b.begin() + 24), std::vector<BYTE>({0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(U32At(b, 36), 1u);
    EXPECT_EQ(U32At(b, 40), 1u);
    EXPECT_EQ(std::vector<BYTE>(b.begin() + 44, b.begin() + 48), std::vector<BYTE>({0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(std::vector<BYTE>(b.begin() + 48, b.begin() + 52), std::vector<BYTE>({0x81, 0x9F, 0x58, 0x05}));
    // The type given to the container does hold a reference in pUnk, so a zero here shows that the
    // pointer is left out, not that there was none.
    EXPECT_EQ(U32At(b, 64), 0u);   // pUnk slot
    EXPECT_EQ(U32At(b, 68), 9u);   // cbFormat
    EXPECT_EQ(U32At(b, 72), 0u);   // pbFormat slot
    EXPECT_EQ(std::vector<BYTE>(b.begin() + 76, b.begin() + 85), std::vector<BYTE>({1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // The rest, field by field: a type without format takes 76 bytes.
    const std::vector<BYTE> expected = Bytes()
                                           .Type(in)
                                           .U32(kDefaultMinBuffer)
                                           .U32(1)
                                           .Node(kClsidPersistDmo, 0, 0, "")
                                           .Type(noFormat)
                                           .Type(in)
                                           .Raw(StateBytes(1))
                                           .NoType()
                                           .Get();
    EXPECT_EQ(b, expected);
    // In stream order: input type 85, size and count 8, node with an empty name 32, preferred
    // types 76 and 85, state 8 and an absent output type 4, together 298. GetSizeMax gives the
    // same figure because this DMO claims exactly the 8 bytes it writes.
    EXPECT_EQ(b.size(), size_t(85 + 8 + 32 + 76 + 85 + 8 + 4));
    EXPECT_EQ(SizeMax(c.Get()), b.size());
}

TEST_F(PersistTest, NamesAreStoredWithoutTheirZeroAndAnEmptyNameComesBackAsNone) {
    const std::string longName(300, 'x');
    struct Case {
        const char* name;
        DWORD stored;
        std::string after;
    } cases[] = {
        {nullptr, 0, "<null>"},
        {"", 0, "<null>"},
        {"n", 1, "n"},
        {"\xC3\xA9t\xC3\xA9", 5, "\xC3\xA9t\xC3\xA9"},   // bytes as they are, no conversion
        {longName.c_str(), 300, longName},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.after);
        ComPtr<IMediaObject> c = NewContainer();
        ASSERT_EQ(Manager(c.Get())->AppendDmoByClsid(kClsidPersistDmo, k.name, nullptr, 0, 0, nullptr, nullptr), S_OK);
        const std::vector<BYTE> b = SaveBytes(c.Get());
        // A node with the four-letter name took 68 bytes, so without a name it is 64 plus the
        // stored length. The accented case counts bytes and not letters: 2 + 1 + 2 = 5.
        EXPECT_EQ(b.size(), 68u + k.stored - 4);
        // Offset 40 is the name length: 12 bytes of container head, then the present mark 4, the
        // CLSID 16 and the two stream indices 8.
        EXPECT_EQ(U32At(b, 40), k.stored);
        EXPECT_EQ(SizeMax(c.Get()), b.size());
        ComPtr<IMediaObject> loaded = NewContainer();
        ASSERT_EQ(LoadBytes(loaded.Get(), b), S_OK);
        EXPECT_EQ(NameAt(loaded.Get(), 0), k.after);
    }
}

TEST_F(PersistTest, ADmoThatCannotSaveLeavesAnEmptyRecordAndIsMissingAfterLoad) {
    struct Case {
        const char* what;
        bool offersPersist;
        HRESULT classIdResult;
    } cases[] = {
        {"no IPersistStream", false, S_OK},
        {"GetClassID fails", true, E_FAIL},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ComPtr<IMediaObject> c = NewContainer();
        ComPtr<IQvxDmoManager> m = Manager(c.Get());
        ComPtr<FakeDmo> first = PersistingDmo(StateBytes(0x10));
        TestPersist* middlePersist = nullptr;
        ComPtr<FakeDmo> middle = k.offersPersist ? PersistingDmo(StateBytes(0x20), &middlePersist)
                                                 : PlainDmo();
        // Without a class ID the node could not be created again on load, so the container is
        // expected to treat this DMO like one that has no persistence at all, and Save still
        // succeeds.
        if (middlePersist) middlePersist->forced["GetClassID"] = k.classIdResult;
        ComPtr<FakeDmo> last = PersistingDmo(StateBytes(0x30));
        ASSERT_EQ(m->AppendDmo(first.Get(), "first", 0, 0, nullptr, nullptr), S_OK);
        ASSERT_EQ(m->AppendDmo(middle.Get(), "middle", 0, 0, nullptr, nullptr), S_OK);
        ASSERT_EQ(m->AppendDmo(last.Get(), "last", 0, 0, nullptr, nullptr), S_OK);

        const std::vector<BYTE> b = SaveBytes(c.Get());
        // The count stays 3 although one node is missing: the middle record is a single zero
        // DWORD. A reader must therefore go through all the records and cannot take the count as
        // the number of DMOs it will get.
        const std::vector<BYTE> expected = Bytes()
                                               .NoType()
                                               .U32(kDefaultMinBuffer)
                                               .U32(3)
                                               .Node(kClsidPersistDmo, 0, 0, "first")
                                               .NoType()
                                               .NoType()
                                               .Raw(StateBytes(0x10))
                                               .U32(0)
                                               .Node(kClsidPersistDmo, 0, 0, "last")
                                               .NoType()
                                               .NoType()
                                               .Raw(StateBytes(0x30))
                                               .NoType()
                                               .Get();
        EXPECT_EQ(b, expected);
        // The empty record counts with its 4 bytes, so the size stays exact even when a node is
        // left out.
        EXPECT_EQ(SizeMax(c.Get()), b.size());

        ComPtr<IMediaObject> loaded = NewContainer();
        ASSERT_EQ(LoadBytes(loaded.Get(), b), S_OK);
        ASSERT_EQ(Manager(loaded.Get())->GetDmoCount(), 2u);
        EXPECT_EQ(NameAt(loaded.Get(), 0), "first");
        EXPECT_EQ(NameAt(loaded.Get(), 1), "last");
        EXPECT_EQ(PersistAt(loaded.Get(), 0)->state, StateBytes(0x10));
        EXPECT_EQ(PersistAt(loaded.Get(), 1)->state, StateBytes(0x30));
    }
}

// --- Round trip -------------------------------------------------------------------------

TEST_F(PersistTest, SaveThenLoadRestoresTheWholeConfiguration) {
    ComPtr<IMediaObject> original = ThreeNodeChain();
    const std::vector<BYTE> saved = SaveBytes(original.Get());
    // 94 is the length of the input type block: 4 for the length, 72 fixed and 18 for the PCM
    // format. The minimum buffer size comes right after it.
    EXPECT_EQ(U32At(saved, 4 + 72 + 18), 5000u);   // after the input type block

    ComPtr<IMediaObject> loaded = NewContainer();
    const int madeBefore = m_factory->made;
    ASSERT_EQ(LoadBytes(loaded.Get(), saved), S_OK);
    EXPECT_EQ(m_factory->made - madeBefore, 3);
    ASSERT_EQ(Manager(loaded.Get())->GetDmoCount(), 3u);
    EXPECT_EQ(NameAt(loaded.Get(), 0), "first");
    EXPECT_EQ(NameAt(loaded.Get(), 1), "second one");
    EXPECT_EQ(NameAt(loaded.Get(), 2), "3");
    for (DWORD i = 0; i < 3; ++i) {
        TestPersist* p = PersistAt(loaded.Get(), i);
        // One load per instance proves that each node is read once and that no instance is reused
        // for two records.
        EXPECT_EQ(p->loads, 1);
        EXPECT_EQ(p->state, StateBytes(BYTE(0x10 * (i + 1))));
    }
    // The first DMO got the container's input type on the stream it was saved with.
    ComPtr<IMediaObject> first;
    ASSERT_EQ(Manager(loaded.Get())->GetDmoInterface(0, IID_IMediaObject, first.PutVoid()), S_OK);
    const FakeCall set = static_cast<FakeDmo*>(first.Get())->LastCall("SetInputType");
    // "first" was appended with input stream 1. Had the index been lost on the way, the
    // container's input type would have gone to stream 0.
    EXPECT_EQ(set.stream, 1u);
    EXPECT_TRUE(set.type.Matches(MakePcmType(2, 44100, 16)));

    DMO_MEDIA_TYPE mt;
    ASSERT_EQ(loaded->GetOutputCurrentType(0, &mt), S_OK);
    EXPECT_TRUE(MakeFloatType(2, 48000).Equals(&mt));
    MoFreeMediaType(&mt);
    EXPECT_EQ(Persist(loaded.Get())->IsDirty(), S_FALSE);
    // Indices, preferred types, sizes and types: saving again gives the same bytes.
    EXPECT_EQ(SaveBytes(loaded.Get()), saved);
}

TEST_F(PersistTest, LoadReplacesWhatTheContainerHeld) {
    ComPtr<IMediaObject> c = ThreeNodeChain();
    ComPtr<IMediaObject> empty = NewContainer();
    ASSERT_EQ(LoadBytes(c.Get(), SaveBytes(empty.Get())), S_OK);
    EXPECT_EQ(Manager(c.Get())->GetDmoCount(), 0u);
    EXPECT_FALSE(HasInputType(c.Get()));
    EXPECT_FALSE(HasOutputType(c.Get()));
    EXPECT_EQ(SaveBytes(c.Get()), SaveBytes(empty.Get()));
}

TEST_F(PersistTest, LargeFormatBlocksAreReadInBoundedPiecesAndRoundTrip) {
    std::vector<BYTE> format(200000);
    // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so bytes lost
    // or shifted by a few places between two reads make the format differ.
    for (size_t i = 0; i < format.size(); ++i) format[i] = BYTE(i * 7);
    const TestType big = MakeType(TestGuid::Video, TestGuid::Unknown, TestGuid::VideoInfo, format);
    ComPtr<IMediaObject> c = NewContainer();
    ASSERT_EQ(c->SetInputType(0, big.Get(), 0), S_OK);
    const std::vector<BYTE> saved = SaveBytes(c.Get());
    // The input type takes 4 + 72 + 200000 bytes, size and count 8, and the absent output type 4.
    EXPECT_EQ(saved.size(), 4u + 72 + 200000 + 8 + 4);

    ComPtr<IMediaObject> loaded = NewContainer();
    ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create(saved));
    ASSERT_EQ(Persist(loaded.Get())->Load(s.Get()), S_OK);
    // With at most 65536 bytes per read, the 200000 format bytes need at least four reads. Joining
    // the pieces correctly is what the comparison below then checks.
    EXPECT_LE(s->LargestRead(), 65536u);
    DMO_MEDIA_TYPE mt;
    ASSERT_EQ(loaded->GetInputCurrentType(0, &mt), S_OK);
    EXPECT_TRUE(big.Equals(&mt));
    MoFreeMediaType(&mt);
}

TEST_F(PersistTest, AnyNonzeroPresentValueCountsAndAStoredZeroMinimumIsTakenAsOne) {
    std::vector<BYTE> b = Bytes()
                              .NoType()
                              .U32(0)
                              .U32(1)
                              .U32(0x80000001)
                              .Guid(kClsidPersistDmo)
                              .U32(0)
                              .U32(0)
                              .U32(0)
                              .NoType()
                              .NoType()
                              .Raw(StateBytes(5))
                              .NoType()
                              .Get();
    ComPtr<IMediaObject> c = NewContainer();
    ASSERT_EQ(LoadBytes(c.Get(), b), S_OK);
    ASSERT_EQ(Manager(c.Get())->GetDmoCount(), 1u);
    EXPECT_EQ(PersistAt(c.Get(), 0)->state, StateBytes(5));
    const std::vector<BYTE> again = SaveBytes(c.Get());
    // A zero was stored. Saving again shows the value the container really holds, since the stream
    // is where the size can be read back.
    EXPECT_EQ(U32At(again, 4), 1u);    // minimum buffer size
    EXPECT_EQ(U32At(again, 12), 1u);   // present is written as 1
}

// --- Dirty flag -----------------------------------------------------------------------------

TEST_F(PersistTest, DirtyFlagFollowsSavesEditsAndHostedDmos) {
    ComPtr<IMediaObject> c = NewContainer();
    ComPtr<IPersistStream> ps = Persist(c.Get());
    ComPtr<IQvxDmoManager> m = Manager(c.Get());
    EXPECT_EQ(ps->IsDirty(), S_OK);   // new
    // Each pair of steps checks both directions: FALSE must leave a dirty container dirty, and
    // further down must leave a clean one clean.
    SaveBytes(c.Get(), FALSE);
    EXPECT_EQ(ps->IsDirty(), S_OK);   // Save(FALSE) leaves it
    SaveBytes(c.Get(), TRUE);
    EXPECT_EQ(ps->IsDirty(), S_FALSE);
    SaveBytes(c.Get(), FALSE);
    EXPECT_EQ(ps->IsDirty(), S_FALSE);

    // Own types are not part of the dirty state.
    const TestType pcm = MakePcmType(1, 8000, 8);
    ASSERT_EQ(c->SetInputType(0, pcm.Get(), 0), S_OK);
    ASSERT_EQ(c->SetOutputType(0, pcm.Get(), 0), S_OK);
    ASSERT_EQ(c->SetOutputType(0, nullptr, DMO_SET_TYPEF_CLEAR), S_OK);
    EXPECT_EQ(ps->IsDirty(), S_FALSE);

    ASSERT_EQ(m->SetMinBufferSize(100), S_OK);
    EXPECT_EQ(ps->IsDirty(), S_OK);
    SaveBytes(c.Get());

    TestPersist* hosted = nullptr;
    ComPtr<FakeDmo> dmo = PersistingDmo(StateBytes(1), &hosted);
    ASSERT_EQ(m->AppendDmo(dmo.Get(), "d", 0, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(ps->IsDirty(), S_OK);   // a chain edit
    // Setting this by hand makes the next Save do two jobs: the container clears its own flag and
    // passes TRUE on, upon which the hosted DMO clears its state as well. If either were left out,
    // the container would still report dirty.
    hosted->dirty = S_OK;
    SaveBytes(c.Get(), TRUE);
    EXPECT_EQ(hosted->saveFlags.back(), TRUE);
    EXPECT_EQ(ps->IsDirty(), S_FALSE);   // the hosted DMO cleared itself too

    // Only a hosted S_OK counts as dirty.
    struct Answer {
        HRESULT hr;
        HRESULT expected;
    } answers[] = {{S_OK, S_OK}, {S_FALSE, S_FALSE}, {E_FAIL, S_FALSE}, {HRESULT(2), S_FALSE}};
    // The container itself is clean at this point, so the answer depends on the hosted DMO alone.
    // A failure and an unusual success code such as 2 both count as not dirty, so the container
    // must compare with S_OK and not test for success.
    for (const Answer& a : answers) {
        hosted->dirty = a.hr;
        EXPECT_EQ(ps->IsDirty(), a.expected) << "hosted answer " << a.hr;
    }
    // A hosted DMO that stays dirty after Save(TRUE) keeps the container dirty.
    hosted->dirty = S_OK;
    // Save succeeds and clears the container's own flag, but the next IsDirty asks the DMO again
    // and gets S_OK. The hosted state is thus not cached at the time of saving.
    hosted->stayDirty = true;
    SaveBytes(c.Get(), TRUE);
    EXPECT_EQ(ps->IsDirty(), S_OK);
}

TEST_F(PersistTest, FailedSaveLeavesTheDirtyFlagAndLoadClearsIt) {
    ComPtr<IMediaObject> c = NewContainer();
    ComPtr<IPersistStream> ps = Persist(c.Get());
    ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create());
    // Six bytes let the first DWORD through and break off in the second, so the failure falls
    // inside the container's own fields before any node is reached.
    s->FailWritesAfter(6);
    EXPECT_EQ(ps->Save(s.Get(), TRUE), STG_E_MEDIUMFULL);
    EXPECT_EQ(ps->IsDirty(), S_OK);

    ComPtr<IMediaObject> other = NewContainer();
    ASSERT_EQ(LoadBytes(c.Get(), SaveBytes(other.Get())), S_OK);
    EXPECT_EQ(ps->IsDirty(), S_FALSE);
}

// --- Arguments and hosted failures ----------------------------------------------------------

TEST_F(PersistTest, NullArgumentsAndClassId) {
    ComPtr<IMediaObject> c = ThreeNodeChain();
    ComPtr<IPersistStream> ps = Persist(c.Get());
    EXPECT_EQ(ps->Save(nullptr, TRUE), E_POINTER);
    EXPECT_EQ(ps->Load(nullptr), E_POINTER);
    EXPECT_EQ(Manager(c.Get())->GetDmoCount(), 3u);   // a refused Load changes nothing
    EXPECT_EQ(ps->GetSizeMax(nullptr), E_POINTER);
    EXPECT_EQ(ps->GetClassID(nullptr), E_POINTER);
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(ps->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_QvxContainerDMO));
    // IPersistStream derives from IPersist, so the pointer returned for it can be used through the
    // base interface.
    ComPtr<IPersist> persist = Qi<IPersist>(c.Get(), IID_IPersistStream);
    EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
}

TEST_F(PersistTest, HostedSaveAndSizeFailuresAreReturnedAtOnce) {
    ComPtr<IMediaObject> c = NewContainer();
    TestPersist* first = nullptr;
    TestPersist* second = nullptr;
    ComPtr<FakeDmo> a = PersistingDmo(StateBytes(1), &first);
    ComPtr<FakeDmo> b = PersistingDmo(StateBytes(2), &second);
    ASSERT_EQ(Manager(c.Get())->AppendDmo(a.Get(), "a", 0, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(Manager(c.Get())->AppendDmo(b.Get(), "b", 0, 0, nullptr, nullptr), S_OK);
    first->forced["Save"] = E_ACCESSDENIED;
    first->forced["GetSizeMax"] = E_UNEXPECTED;

    ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create());
    EXPECT_EQ(Persist(c.Get())->Save(s.Get(), TRUE), E_ACCESSDENIED);
    // The walk stopped at the first DMO. Since the flag is recorded at the very start of Save, an
    // empty list means the second was not asked at all.
    EXPECT_TRUE(second->saveFlags.empty());
    // What was written before the failure stays: everything up to the first DMO's state.
    EXPECT_EQ(s->Bytes().size(), 12u + 32 + 1 + 8);
    EXPECT_EQ(Persist(c.Get())->IsDirty(), S_OK);

    ULARGE_INTEGER cb;
    // An arbitrary value that a failing call has to replace with zero, so that a caller who
    // ignores the result does not use a stale or partial sum.
    cb.QuadPart = 77;
    EXPECT_EQ(Persist(c.Get())->GetSizeMax(&cb), E_UNEXPECTED);
    EXPECT_EQ(cb.QuadPart, 0u);
}

TEST_F(PersistTest, SizeMaxStopsAtTheTopInsteadOfWrapping) {
    ComPtr<IMediaObject> c = NewContainer();
    TestPersist* first = nullptr;
    TestPersist* second = nullptr;
    ComPtr<FakeDmo> a = PersistingDmo(StateBytes(1), &first);
    ComPtr<FakeDmo> b = PersistingDmo(StateBytes(2), &second);
    ASSERT_EQ(Manager(c.Get())->AppendDmo(a.Get(), "a", 0, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(Manager(c.Get())->AppendDmo(b.Get(), "b", 0, 0, nullptr, nullptr), S_OK);
    // Adding the second DMO's 0x200 would pass the top of 64 bits and wrap to a small number. A
    // caller reserving space from that would reserve far too little, so the sum is expected to
    // stay at the largest value.
    first->sizeMax = 0xFFFFFFFFFFFFFF00ull;
    second->sizeMax = 0x200;
    EXPECT_EQ(SizeMax(c.Get()), ~0ull);
    second->sizeMax = 0;
    // With the second claim at zero the sum still fits: 12 for the head, 2 x 33 for the records
    // with one-letter names, 4 x 4 for the absent preferred types and 4 for the output type add 98
    // = 0x62, giving 0xFFFFFFFFFFFFFF62. This shows the limit is applied on overflow and not
    // merely near it.
    EXPECT_EQ(SizeMax(c.Get()), 0xFFFFFFFFFFFFFF00ull + 12 + 2 * 33 + 4 * 4 + 4);
}

// Save and Set hold the container lock for the whole walk: a hosted DMO
// may call back into the container on its own thread, and another thread
// waits until the walk is over.
TEST_F(PersistTest, WalksHoldTheLockYetLetHostedDmosCallBack) {
    ComPtr<IMediaObject> c = NewContainer();
    TestPersist* hosted = nullptr;
    ComPtr<FakeDmo> dmo = PersistingDmo(StateBytes(1), &hosted);
    ASSERT_EQ(Manager(c.Get())->AppendDmo(dmo.Get(), "d", 0, 0, nullptr, nullptr), S_OK);
    ComPtr<IPersistStream> ps = Persist(c.Get());

    // `inside` tells the other thread that the walk has begun, `done` is set just before the
    // callback returns, and `waited` keeps what the other thread saw once it got through. They are
    // atomic because both threads use them without a lock of their own.
    std::atomic<bool> inside{false}, done{false}, waited{false};
    // Calls IsDirty once the walk is under way. If the lock is held, the call returns after the
    // walk, when `done` is true. If not, it would return within the 50 ms pause and find `done`
    // still false.
    std::thread other([&] {
        while (!inside) std::this_thread::yield();
        ps->IsDirty();
        waited = done.load();
    });
    hosted->onSave = [&] {
        // This would hang if the container's lock could not be entered twice by one thread. It
        // runs before `inside` is set, so the other thread is not yet competing for the lock.
        EXPECT_EQ(ps->IsDirty(), S_OK);   // the same thread gets in again
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = true;   // still inside the walk
    };
    ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create());
    EXPECT_EQ(ps->Save(s.Get(), FALSE), S_OK);
    other.join();
    EXPECT_TRUE(waited) << "IsDirty on another thread ran during Save";
    // The callback refers to locals of this test by reference, so it is removed once the check is
    // over and cannot run again at a time when they are gone.
    hosted->onSave = nullptr;

    TestPropertySet* set = TestPropertySet::Create(S_OK);
    ComPtr<FakeDmo> withSet = DmoWith(set, IID_IKsPropertySet);
    ASSERT_EQ(Manager(c.Get())->AppendDmo(withSet.Get(), "s", 0, 0, nullptr, nullptr), S_OK);
    ComPtr<IKsPropertySet> ks = Qi<IKsPropertySet>(c.Get(), IID_IKsPropertySet);
    // The first thread has been joined, so nothing else reads the flags and they can be used again
    // for the second half.
    inside = done = waited = false;
    std::thread editor([&] {
        while (!inside) std::this_thread::yield();
        // Removes the persisting DMO. The callback still counts 2 because this edit has to wait
        // for Set, and 1 remains after the join.
        Manager(c.Get())->RemoveDmo(0);
        waited = done.load();
    });
    set->onSet = [&] {
        EXPECT_EQ(Manager(c.Get())->GetDmoCount(), 2u);
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = true;
    };
    EXPECT_EQ(ks->Set(GUID_NULL, 0, nullptr, 0, nullptr, 0), S_OK);
    editor.join();
    EXPECT_TRUE(waited) << "a chain edit ran during Set";
    set->onSet = nullptr;
    EXPECT_EQ(Manager(c.Get())->GetDmoCount(), 1u);
}

// --- Damaged streams -------------------------------------------------------------------------

TEST_F(PersistTest, TypeBlockLengthsOneToSeventyOneAreRefused) {
    ComPtr<IMediaObject> c = ThreeNodeChain();
    const bool fInput = HasInputType(c.Get()), fOutput = HasOutputType(c.Get());
    for (DWORD l = 1; l <= 71; ++l) {
        // A failed load keeps what the container held.
        ASSERT_EQ(LoadBytes(c.Get(), Bytes().U32(l).Raw(std::vector<BYTE>(100, 0)).Get()), E_FAIL) << l;
        ASSERT_EQ(Manager(c.Get())->GetDmoCount(), 3u);
        ASSERT_EQ(HasInputType(c.Get()), fInput);
        ASSERT_EQ(HasOutputType(c.Get()), fOutput);
    }
    ASSERT_EQ(Manager(c.Get())->RemoveAllDmos(), S_OK);
    // The same rule inside a node record; 72 is a type without format.
    const std::vector<BYTE> prefix = Bytes().NoType().U32(1000).U32(1).Node(kClsidPersistDmo, 0, 0, "n").Get();
    EXPECT_EQ(LoadBytes(c.Get(), Bytes().Raw(prefix).U32(71).Raw(std::vector<BYTE>(200, 0)).Get()), E_FAIL);
    EXPECT_EQ(Manager(c.Get())->GetDmoCount(), 0u);
    EXPECT_EQ(LoadBytes(c.Get(), Bytes()
                                     .Raw(prefix)
                                     .NoType()
                                     .Type(MakeNonWaveType())
                                     .Raw(StateBytes(0))
                                     .NoType()
                                     .Get()),
              S_OK);
    EXPECT_EQ(Manager(c.Get())->GetDmoCount(), 1u);
}

TEST_F(PersistTest, AStreamCutAtEveryOffsetFailsAndLeavesTheContainerAsItWas) {
    ComPtr<IMediaObject> original = ThreeNodeChain();
    const std::vector<BYTE> saved = SaveBytes(original.Get());
    const std::vector<RecordBounds> records = ParseRecords(saved);
    ASSERT_EQ(records.size(), 3u);

    ComPtr<IMediaObject> c = NewContainer();
    ComPtr<FakeDmo> kept = PersistingDmo(StateBytes(0x77));
    ASSERT_EQ(Manager(c.Get())->AppendDmo(kept.Get(), "kept", 0, 0, nullptr, nullptr), S_OK);
    const std::vector<BYTE> before = SaveBytes(c.Get(), FALSE);
    for (ULONG cut = 0; cut < saved.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut << " of " << saved.size());
        ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create(saved));
        s->CutReadsAt(cut);
        ASSERT_EQ(Persist(c.Get())->Load(s.Get()), E_FAIL);
        ASSERT_EQ(Manager(c.Get())->GetDmoCount(), 1u);
        ComPtr<IMediaObject> first;
        ASSERT_EQ(Manager(c.Get())->GetDmoInterface(0, IID_IMediaObject, first.PutVoid()), S_OK);
        ASSERT_EQ(first.Get(), static_cast<IMediaObject*>(kept.Get()));
        ASSERT_EQ(SaveBytes(c.Get(), FALSE), before);
        ASSERT_EQ(Persist(c.Get())->IsDirty(), S_OK);
    }
    // A read that fails (rather than ending early) gives its own code.
    for (ULONG cut : std::vector<ULONG>{0, 40, ULONG(records[1].appendAt), ULONG(saved.size() - 1)}) {
        ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create(saved));
        s->CutReadsAt(cut, STG_E_READFAULT);
        EXPECT_EQ(Persist(c.Get())->Load(s.Get()), STG_E_READFAULT) << cut;
    }
}

TEST_F(PersistTest, HugeClaimedLengthsInAShortStreamFailWithoutHugeReservations) {
    // Ends where the name length is expected, so each case can append a length of its choice.
    // Since the type blocks come after the name, a case that goes beyond the name must supply it
    // first.
    const std::vector<BYTE> nodeHead = Bytes().NoType().U32(1).U32(1).U32(1).Guid(kClsidPersistDmo).U32(0).U32(0).Get();
    const std::vector<BYTE> fixed72(72, 0x11);
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
        HRESULT hr;
    } cases[] = {
        {"name 0xFFFFFFFF", Bytes().Raw(nodeHead).U32(0xFFFFFFFF).Str("abc").Get(), E_OUTOFMEMORY},
        {"name 0xFFFFFFF0", Bytes().Raw(nodeHead).U32(0xFFFFFFF0).Str("abc").Get(), E_FAIL},
        {"name 0x7FFFFFFF", Bytes().Raw(nodeHead).U32(0x7FFFFFFF).Str("abc").Get(), E_FAIL},
        {"name one past a piece", Bytes().Raw(nodeHead).U32(65537).Raw(std::vector<BYTE>(65536, 'n')).Get(),
         E_FAIL},
        {"input format 0xFFFFFFFF", Bytes().U32(0xFFFFFFFF).Raw(fixed72).Str("xyz").Get(), E_FAIL},
        {"input format 0xFFFFFFF0", Bytes().U32(0xFFFFFFF0).Raw(fixed72).Str("xyz").Get(), E_FAIL},
        {"preferred format 0xFFFFFFFF", Bytes().Raw(nodeHead).U32(1).Str("n").NoType().U32(0xFFFFFFFF).Raw(fixed72).Get(),
         E_FAIL},
        {"output format 0xFFFFFFF8",
         Bytes().NoType().U32(1).U32(0).U32(0xFFFFFFF8).Raw(fixed72).Raw(std::vector<BYTE>(10, 0)).Get(), E_FAIL},
    };
    ComPtr<IMediaObject> c = NewContainer();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create(k.bytes));
        const LONG blocksBefore = QvxTaskMemLiveBlocks();
        const ULONGLONG allocsBefore = QvxTaskMemAllocCount();
        EXPECT_EQ(Persist(c.Get())->Load(s.Get()), k.hr);
        // These limits show that a claimed length is not believed before the bytes arrive: no read
        // asks for more than 65536 bytes at once, at most 4 blocks are allocated in the whole
        // load, and all of them are freed when it fails.
        EXPECT_LE(s->LargestRead(), 65536u);
        EXPECT_LE(QvxTaskMemAllocCount() - allocsBefore, 4u);
        EXPECT_EQ(QvxTaskMemLiveBlocks(), blocksBefore);
        EXPECT_EQ(Manager(c.Get())->GetDmoCount(), 0u);
    }
}

TEST_F(PersistTest, ASavedDmoThatCannotBeRestoredStopsTheLoad) {
    // first (registered class), second (kClsidOtherDmo), third (registered class)
    ComPtr<IMediaObject> original = NewContainer();
    ComPtr<FakeDmo> a = PersistingDmo(StateBytes(0x10));
    ComPtr<FakeDmo> b = PersistingDmo(StateBytes(0x20), nullptr, kClsidOtherDmo);
    ComPtr<FakeDmo> d = PersistingDmo(StateBytes(0x30));
    ASSERT_EQ(Manager(original.Get())->AppendDmo(a.Get(), "a", 0, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(Manager(original.Get())->AppendDmo(b.Get(), "b", 0, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(Manager(original.Get())->AppendDmo(d.Get(), "d", 0, 0, nullptr, nullptr), S_OK);
    const std::vector<BYTE> saved = SaveBytes(original.Get());

    ComPtr<IMediaObject> c = NewContainer();
    // Not registered: the creation's failure is the answer.
    // Each failure leaves the chain as it was before the load: empty here.
    EXPECT_EQ(LoadBytes(c.Get(), saved), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(Manager(c.Get())->GetDmoCount(), 0u);
    EXPECT_EQ(Persist(c.Get())->IsDirty(), S_OK);

    // Creatable, but the new instance cannot load its state.
    RegisterOther()->offerPersist = false;
    EXPECT_EQ(LoadBytes(c.Get(), saved), E_NOINTERFACE);
    EXPECT_EQ(Manager(c.Get())->GetDmoCount(), 0u);

    // Its own Load failing is returned as it came.
    m_other->offerPersist = true;
    m_other->customize = [](TestPersist& p, int) { p.forced["Load"] = E_ACCESSDENIED; };
    EXPECT_EQ(LoadBytes(c.Get(), saved), E_ACCESSDENIED);
    EXPECT_EQ(Manager(c.Get())->GetDmoCount(), 0u);

    m_other->customize = nullptr;
    EXPECT_EQ(LoadBytes(c.Get(), saved), S_OK);
    EXPECT_EQ(Manager(c.Get())->GetDmoCount(), 3u);
}

TEST_F(PersistTest, ARefusedAppendStopsTheLoad) {
    ComPtr<IMediaObject> original = ThreeNodeChain();
    const std::vector<BYTE> saved = SaveBytes(original.Get());
    // The second DMO made refuses every input type, so it cannot follow the first.
    m_factory->customize = nullptr;
    const int base = m_factory->made;
    m_factory->config.inputVerdict = [this, base](DWORD, const DMO_MEDIA_TYPE*, DWORD) {
        return m_factory->made == base + 2 ? DMO_E_TYPE_NOT_ACCEPTED : S_OK;
    };
    ComPtr<IMediaObject> c = NewContainer();
    EXPECT_TRUE(FAILED(LoadBytes(c.Get(), saved)));
    EXPECT_EQ(Manager(c.Get())->GetDmoCount(), 0u);
}

// --- Memory and stream failures ----------------------------------------------------------------

TEST_F(PersistTest, EveryWriteFailureDuringSaveIsReported) {
    ComPtr<IMediaObject> c = ThreeNodeChain();
    // Passing FALSE keeps the container dirty. Otherwise the check in the loop that a failed Save
    // leaves the flag set would start from a cleared one.
    const std::vector<BYTE> saved = SaveBytes(c.Get(), FALSE);
    // With an error code the stream fails openly once the limit is reached. With S_OK it reports
    // success but takes fewer bytes, and Save has to notice this from the count and answer E_FAIL.
    for (HRESULT mode : {STG_E_MEDIUMFULL, S_OK}) {
        for (ULONG limit = 0; limit < saved.size(); ++limit) {
            ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create());
            s->FailWritesAfter(limit, mode);
            ASSERT_EQ(Persist(c.Get())->Save(s.Get(), TRUE), mode == S_OK ? E_FAIL : mode) << limit;
            // Exactly the first `limit` bytes arrived, which shows that Save writes in order and
            // does not carry on after the failed write.
            ASSERT_EQ(s->Bytes(), std::vector<BYTE>(saved.begin(), saved.begin() + limit));
            ASSERT_EQ(Persist(c.Get())->IsDirty(), S_OK);
        }
    }
}

TEST_F(PersistTest, AllocationFailuresDuringSaveAndLoadFailCleanly) {
    ComPtr<IMediaObject> original = ThreeNodeChain();
    const std::vector<BYTE> saved = SaveBytes(original.Get());

    // Count the allocations of an undisturbed Load, then fail each in turn.
    ULONGLONG allocs = 0;
    {
        ComPtr<IMediaObject> c = NewContainer();
        const ULONGLONG before = QvxTaskMemAllocCount();
        ASSERT_EQ(LoadBytes(c.Get(), saved), S_OK);
        allocs = QvxTaskMemAllocCount() - before;
    }
    ASSERT_GT(allocs, 0u);
    int failures = 0;
    // Goes one past the counted allocations, so the last round runs with nothing failing inside
    // the load.
    for (LONG k = 1; k <= LONG(allocs) + 1; ++k) {
        SCOPED_TRACE(testing::Message() << "allocation " << k << " of " << allocs);
        const LONG blocks = QvxTaskMemLiveBlocks();
        ComPtr<IMediaObject> c = NewContainer();
        QvxTaskMemFailAfter(k);
        const HRESULT hr = LoadBytes(c.Get(), saved);
        // Switched off before anything is checked: an ASSERT leaves the test at once, and a
        // failure still armed would then strike some later allocation.
        QvxTaskMemFailAfter(0);
        if (FAILED(hr)) {
            ++failures;
            ASSERT_LE(Manager(c.Get())->GetDmoCount(), 3u);
            ASSERT_EQ(Persist(c.Get())->IsDirty(), S_OK);
        } else {
            // A load may still succeed if the failing allocation was one it can do without, but
            // then it has to report plain S_OK.
            ASSERT_EQ(hr, S_OK);
        }
        // The container's own blocks must be freed first. The number was taken before it was
        // created, so what remains afterwards would be a leak from the load.
        c.Reset();
        ASSERT_EQ(QvxTaskMemLiveBlocks(), blocks) << "hr " << hr;
    }
    // Guards the test itself: if no round had failed, the injection would not have reached Load
    // and the checks above would prove nothing.
    EXPECT_GT(failures, 0);

    // Save allocates as it needs; whatever fails, nothing is left behind and
    // a Save that succeeds wrote the whole configuration.
    for (LONG k = 1; k <= 50; ++k) {
        SCOPED_TRACE(testing::Message() << "save allocation " << k);
        ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create());
        const LONG blocks = QvxTaskMemLiveBlocks();
        QvxTaskMemFailAfter(k);
        const HRESULT hr = Persist(original.Get())->Save(s.Get(), FALSE);
        QvxTaskMemFailAfter(0);
        ASSERT_EQ(QvxTaskMemLiveBlocks(), blocks);
        if (hr == S_OK) {
            ASSERT_EQ(s->Bytes(), saved);
            break;
        }
        ASSERT_TRUE(FAILED(hr));
    }
}

TEST_F(PersistTest, SavesIntoThePlatformMemoryStream) {
    ComPtr<IMediaObject> original = ThreeNodeChain();
    const std::vector<BYTE> expected = SaveBytes(original.Get(), FALSE);
    ComPtr<IStream> s;
    // TRUE makes the stream free its memory when it is released, so the test has no handle of its
    // own to clean up.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.Put()), S_OK);
    ASSERT_EQ(Persist(original.Get())->Save(s.Get(), TRUE), S_OK);
    STATSTG st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, expected.size());
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // Save leaves the position behind the last byte written, and Load reads from the current
    // position. Without going back to the start it would find the stream empty.
    ASSERT_EQ(s->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
    ComPtr<IMediaObject> loaded = NewContainer();
    ASSERT_EQ(Persist(loaded.Get())->Load(s.Get()), S_OK);
    EXPECT_EQ(SaveBytes(loaded.Get()), expected);
}

// --- Property-set forwarding ----------------------------------------------------------------------

// {D2B3A1C0-0001-4E6F-9A8B-112233445566}
constexpr GUID kPropSet = {0xD2B3A1C0, 0x0001, 0x4E6F, {0x9A, 0x8B, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
// A marker for the chain builder and not a result any DMO returns. It must stay different from all
// result codes used in the cases.
constexpr HRESULT kNoInterface = HRESULT(0x7FFFFFFF);   // marks a DMO without IKsPropertySet

// Keeps the helpers of the last chain in a list by position, so a test can see what each DMO was
// asked. The pointers hold no references and are valid while the container returned by Chain
// lives.
class PropertySetTest : public PersistTest {
protected:
    // One DMO per entry; kNoInterface makes a DMO without the interface.
    ComPtr<IMediaObject> Chain(const std::vector<HRESULT>& results) {
        ComPtr<IMediaObject> c = NewContainer();
        m_sets.clear();
        for (HRESULT hr : results) {
            ComPtr<FakeDmo> dmo;
            if (hr == kNoInterface) {
                dmo = PlainDmo();
                // The null keeps the list in step with the chain, so index i means the same DMO in
                // both.
                m_sets.push_back(nullptr);
            } else {
                TestPropertySet* set = TestPropertySet::Create(hr);
                m_sets.push_back(set);
                dmo = DmoWith(set, IID_IKsPropertySet);
            }
            EXPECT_EQ(Manager(c.Get())->AppendDmo(dmo.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
        }
        return c;
    }
    size_t CallsAt(size_t i) const { return m_sets[i] ? m_sets[i]->calls.size() : 0; }

    std::vector<TestPropertySet*> m_sets;   // owned by the DMOs in the chain
};

TEST_F(PropertySetTest, SetGoesToEveryDmoAndSucceedsIfAnyDid) {
    // Any success, S_FALSE included, becomes plain S_OK. If none succeeds the answer is E_NOTIMPL
    // and not the last DMO's error, as the case ending in E_INVALIDARG shows.
    struct Case {
        std::vector<HRESULT> results;
        HRESULT expected;
    } cases[] = {
        {{}, E_NOTIMPL},
        {{S_OK, S_OK, E_FAIL}, S_OK},
        {{E_FAIL, kNoInterface, S_FALSE}, S_OK},
        {{E_FAIL, kNoInterface, E_INVALIDARG}, E_NOTIMPL},
        {{kNoInterface}, E_NOTIMPL},
    };
    // The sizes 3 and 5 differ so that swapped arguments would be noticed. The contents are not
    // read, only the addresses and sizes are compared, so they can stay uninitialised.
    BYTE instance[3], data[5];
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.results.size() << " DMOs, expected " << k.expected);
        ComPtr<IMediaObject> c = Chain(k.results);
        ComPtr<IKsPropertySet> set = Qi<IKsPropertySet>(c.Get(), IID_IKsPropertySet);
        EXPECT_EQ(set->Set(kPropSet, 7, instance, sizeof(instance), data, sizeof(data)), k.expected);
        for (TestPropertySet* s : m_sets) {
            if (!s) continue;
            ASSERT_EQ(s->calls.size(), 1u);   // every DMO is asked, whatever the others said
            const TestPropertySet::Call& call = s->calls[0];
            EXPECT_EQ(call.method, "Set");
            EXPECT_TRUE(IsEqualGUID(call.set, kPropSet));
            EXPECT_EQ(call.id, 7u);
            EXPECT_EQ(call.instance, instance);
            EXPECT_EQ(call.cbInstance, sizeof(instance));
            EXPECT_EQ(call.data, data);
            EXPECT_EQ(call.cbData, sizeof(data));
        }
    }
}

TEST_F(PropertySetTest, GetAndQuerySupportedReturnTheFirstSuccessAsItCame) {
    // The walk ends at the first success and returns that code as it is, even an unusual one such
    // as 7. In {E_FAIL, S_FALSE, S_OK} the second DMO answers, so the calls are 1, 1 and 0.
    struct Case {
        std::vector<HRESULT> results;
        HRESULT expected;
        std::vector<size_t> calls;   // per DMO
    } cases[] = {
        {{}, E_NOTIMPL, {}},
        {{E_FAIL, S_FALSE, S_OK}, S_FALSE, {1, 1, 0}},
        {{kNoInterface, S_OK, S_OK}, S_OK, {0, 1, 0}},
        {{HRESULT(0x00000007), S_OK}, HRESULT(0x00000007), {1, 0}},
        {{E_FAIL, E_INVALIDARG, E_NOTIMPL}, E_NOTIMPL, {1, 1, 1}},
        {{kNoInterface, kNoInterface}, E_NOTIMPL, {0, 0}},
    };
    BYTE instance[2], data[9];
    DWORD cbReturned = 0, support = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.results.size() << " DMOs, expected " << k.expected);
        {
            // Each method gets a chain of its own. The recorded calls start at zero again, so the
            // same expected counts hold for both.
            ComPtr<IMediaObject> c = Chain(k.results);
            ComPtr<IKsPropertySet> set = Qi<IKsPropertySet>(c.Get(), IID_IKsPropertySet);
            EXPECT_EQ(set->Get(kPropSet, 3, instance, sizeof(instance), data, sizeof(data), &cbReturned),
                      k.expected);
            for (size_t i = 0; i < m_sets.size(); ++i) {
                EXPECT_EQ(CallsAt(i), k.calls[i]) << "DMO " << i;
                if (!CallsAt(i)) continue;
                const TestPropertySet::Call& call = m_sets[i]->calls[0];
                EXPECT_EQ(call.method, "Get");
                EXPECT_TRUE(IsEqualGUID(call.set, kPropSet));
                EXPECT_EQ(call.id, 3u);
                EXPECT_EQ(call.instance, instance);
                EXPECT_EQ(call.cbInstance, sizeof(instance));
                EXPECT_EQ(call.data, data);
                EXPECT_EQ(call.cbData, sizeof(data));
                EXPECT_EQ(call.out, &cbReturned);
            }
        }
        {
            ComPtr<IMediaObject> c = Chain(k.results);
            ComPtr<IKsPropertySet> set = Qi<IKsPropertySet>(c.Get(), IID_IKsPropertySet);
            EXPECT_EQ(set->QuerySupported(kPropSet, 4, &support), k.expected);
            for (size_t i = 0; i < m_sets.size(); ++i) {
                EXPECT_EQ(CallsAt(i), k.calls[i]) << "DMO " << i;
                if (!CallsAt(i)) continue;
                EXPECT_EQ(m_sets[i]->calls[0].method, "QuerySupported");
                EXPECT_EQ(m_sets[i]->calls[0].id, 4u);
                EXPECT_EQ(m_sets[i]->calls[0].out, &support);
            }
        }
    }
}

// --- Page list -----------------------------------------------------------------------------------------

GUID Page(DWORD n) { return GUID{0xBA6E0000u + n, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}}; }

// Pages(10, 6) gives the pages numbered 10 to 15. The cases use ranges that do not overlap except
// where duplicates are the point, so a page tells which DMO it came from.
std::vector<GUID> Pages(DWORD first, DWORD count) {
    std::vector<GUID> v;
    for (DWORD i = 0; i < count; ++i) v.push_back(Page(first + i));
    return v;
}

class PageListTest : public PersistTest {
protected:
    // One DMO per entry; `offers` false makes a DMO without the interface.
    struct PageDmo {
        bool offers;
        std::vector<GUID> pages;
        HRESULT hr;
    };
    // TestPages::Create returns an owned reference that DmoWith passes to the DMO, and the
    // container keeps the DMO after the local pointer is gone. No pointer to the page helpers is
    // needed later, as the tests look at the resulting list alone.
    ComPtr<IMediaObject> Chain(const std::vector<PageDmo>& dmos) {
        ComPtr<IMediaObject> c = NewContainer();
        for (const PageDmo& s : dmos) {
            ComPtr<FakeDmo> dmo = s.offers ? DmoWith(TestPages::Create(s.pages, s.hr), IID_ISpecifyPropertyPages)
                                           : PlainDmo();
            EXPECT_EQ(Manager(c.Get())->AppendDmo(dmo.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
        }
        return c;
    }
    static std::vector<GUID> GetPages(IMediaObject* c, HRESULT expected = S_OK) {
        ComPtr<ISpecifyPropertyPages> sp = Qi<ISpecifyPropertyPages>(c, IID_ISpecifyPropertyPages);
        // Starts with a count and an address that cannot be right. If the container left either
        // field untouched, the copy below would go wrong visibly instead of looking like an empty
        // list.
        CAUUID list = {99, reinterpret_cast<GUID*>(1)};
        EXPECT_EQ(sp->GetPages(&list), expected);
        std::vector<GUID> out;
        if (list.pElems) out.assign(list.pElems, list.pElems + list.cElems);
        // The list is task memory owned by the caller. CoTaskMemFree accepts null, so this also
        // covers a call that delivered no block.
        CoTaskMemFree(list.pElems);
        return out;
    }
    static std::vector<GUID> Own(std::vector<GUID> rest = {}) {
        rest.insert(rest.begin(), CLSID_QvxContainerDMOprop);
        return rest;
    }
    static std::vector<GUID> Join(std::vector<GUID> a, const std::vector<GUID>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

TEST_F(PageListTest, OwnPageFirstThenHostedPagesUpToSixteen) {
    // A DMO's pages are taken whole or not at all, with the container's own page counted in the
    // 16. For 6+6+6 that is 1 + 6 + 6 = 13, and another 6 would make 19. With 10, 6 and 1 the
    // second DMO would reach 17, which ends the walk, so the last DMO's single page is left out
    // although 12 would fit.
    struct Case {
        const char* what;
        std::vector<PageDmo> chain;
        std::vector<GUID> expected;
    } cases[] = {
        {"empty chain", {}, Own()},
        {"6+6+6 gives 13", {{true, Pages(0, 6), S_OK}, {true, Pages(10, 6), S_OK}, {true, Pages(20, 6), S_OK}},
         Own(Join(Pages(0, 6), Pages(10, 6)))},
        {"15 then 1 gives 16", {{true, Pages(0, 15), S_OK}, {true, Pages(30, 1), S_OK}}, Own(Pages(0, 15))},
        {"14 then 1 fills up", {{true, Pages(0, 14), S_OK}, {true, Pages(30, 1), S_OK}},
         Own(Join(Pages(0, 14), Pages(30, 1)))},
        {"16 first stops everything", {{true, Pages(0, 16), S_OK}, {true, Pages(30, 1), S_OK}}, Own()},
        {"a later DMO that does not fit ends the walk",
         {{true, Pages(0, 10), S_OK}, {true, Pages(10, 6), S_OK}, {true, Pages(20, 1), S_OK}}, Own(Pages(0, 10))},
        {"no page, no interface and a failure do not stop the walk",
         {{true, {}, S_OK}, {false, {}, S_OK}, {true, Pages(5, 2), E_FAIL}, {true, Pages(0, 2), S_OK}},
         Own(Pages(0, 2))},
        {"duplicates stay",
         {{true, {Page(1), Page(1), CLSID_QvxContainerDMOprop}, S_OK}, {true, {Page(1)}, S_OK}},
         Own({Page(1), Page(1), CLSID_QvxContainerDMOprop, Page(1)})},
        {"another success code counts", {{true, Pages(0, 1), S_FALSE}}, Own(Pages(0, 1))},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ComPtr<IMediaObject> c = Chain(k.chain);
        const std::vector<GUID> got = GetPages(c.Get());
        EXPECT_TRUE(got == k.expected) << "got " << got.size() << " pages, expected " << k.expected.size();
    }
}

TEST_F(PageListTest, NullArgumentAndNoMemoryForTheList) {
    ComPtr<IMediaObject> c = Chain({{true, Pages(0, 3), S_OK}});
    ComPtr<ISpecifyPropertyPages> sp = Qi<ISpecifyPropertyPages>(c.Get(), IID_ISpecifyPropertyPages);
    EXPECT_EQ(sp->GetPages(nullptr), E_POINTER);
    // The DMO's own list is the first allocation, the result the second.
    CAUUID list = {99, reinterpret_cast<GUID*>(1)};
    // Makes the second allocation from here fail, so the DMO delivers its list and the container
    // then cannot get memory for the result. The block the DMO handed over is the container's to
    // free in that case.
    QvxTaskMemFailAfter(2);
    EXPECT_EQ(sp->GetPages(&list), E_OUTOFMEMORY);
    QvxTaskMemFailAfter(0);
    // The out structure held 99 and a false address, so zeros here mean that the container cleared
    // it. A caller that frees the list after a failure then frees null.
    EXPECT_EQ(list.cElems, 0u);
    EXPECT_EQ(list.pElems, nullptr);
    // The DMO failing to allocate its own list only leaves its pages out.
    QvxTaskMemFailAfter(1);
    // The failure hits one allocation only: TestPages answers E_OUTOFMEMORY and is passed over
    // like any failing DMO, while the later allocation for the result succeeds and holds the
    // container's own page.
    EXPECT_TRUE(GetPages(c.Get()) == Own());
    QvxTaskMemFailAfter(0);
}

}  // namespace
