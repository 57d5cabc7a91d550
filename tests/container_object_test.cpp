// The container as a COM object: its interface table and identity in the
// plain and aggregated forms, the free-threaded marshaler, queries answered
// by hosted DMOs, teardown order, use from several threads, and the class
// object and module entry points.
#include "kit/FakeDmo.h"
#include "kit/QvxTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestStream.h"
#include "kit/TestTypes.h"

#include "module/ContainerDMO.h"
#include "support/ComPtr.h"
#include "support/ComSupport.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// CLSID_InProcFreeMarshaler {0000033A-0000-0000-C000-000000000046}
constexpr CLSID kClsidFreeMarshaler = {0x0000033A, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// An interface only the test objects know. {5C1B7E02-9D4A-4F3B-8E6D-2A7C0B9F1E44}
constexpr IID kIidCustom = {0x5C1B7E02, 0x9D4A, 0x4F3B, {0x8E, 0x6D, 0x2A, 0x7C, 0x0B, 0x9F, 0x1E, 0x44}};
// One more, answered by the test outer object only. {0E8F4A61-3B2C-4D5E-9F70-8192A3B4C5D6}
constexpr IID kIidOuterOnly = {0x0E8F4A61, 0x3B2C, 0x4D5E, {0x9F, 0x70, 0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6}};

// The count is what Release returns after a matching AddRef: with one holder it goes 1, 2, 1 and
// the result is 1. The pair goes through the pointer passed in, so for an aggregated face this
// reads the outer object's count. The result means something only while no other thread is
// counting on the object.
ULONG RefCount(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

// The reference from the query is given back before returning, so the result is borrowed: the
// caller must keep the object alive by some other reference and use the pointer for comparison. A
// failed query is recorded and yields null.
IUnknown* IdentityOf(IUnknown* p) {
    IUnknown* pUnk = nullptr;
    EXPECT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk)), S_OK);
    if (pUnk) pUnk->Release();
    return pUnk;
}

// One offered type, built with the same three numbers as the type that the teardown and threading
// tests set on the container.
FakeDmoConfig PcmConfig() {
    FakeDmoConfig c;
    c.Offer(MakePcmType(2, 44100, 16));
    return c;
}

// The plain form, with no outer object. EXPECT is used because ASSERT returns without a value and
// so cannot stand in a function that returns one; after a failure the caller gets an empty
// pointer.
ComPtr<IMediaObject> NewContainer() {
    ComPtr<IMediaObject> p;
    EXPECT_EQ(CQvxContainerDMO::CreateInstance(nullptr, IID_IMediaObject, p.PutVoid()), S_OK);
    return p;
}

// When called inside a larger expression, the returned pointer lasts until that statement ends, so
// its reference is gone before the next line reads a count.
ComPtr<IQvxDmoManager> Manager(IUnknown* p) {
    ComPtr<IQvxDmoManager> m;
    EXPECT_EQ(p->QueryInterface(IID_IQvxDmoManager, m.PutVoid()), S_OK);
    return m;
}

// A controlling object for the aggregated form. It answers IUnknown and
// kIidOuterOnly itself and, when `delegates` is set, hands every other
// request to the container's inner unknown.
class TestOuter final : public IUnknown {
public:
    // The caller receives the first reference. The constructor and destructor are private, so an
    // outer object lives on the heap and ends through Release.
    static TestOuter* Create() { return new TestOuter; }

    // Filled by passing its address straight to CreateInstance. It may stay null when creation was
    // refused, and both QueryInterface and Release allow for that.
    IUnknown* inner = nullptr;   // owned
    bool delegates = true;
    // Raised at the top of QueryInterface, so refused requests count too. A rise between two
    // readings shows that a query made on a face came through here.
    std::atomic<ULONG> queries{0};

    // Both interfaces answered here yield the same IUnknown pointer, so a test can compare either
    // result with the outer object itself. The output is cleared before the refusal or the
    // hand-over to the inner unknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        ++queries;
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIidOuterOnly)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        if (!delegates || !inner) return E_NOINTERFACE;
        // No AddRef here: the inner unknown's answer already carries its reference, and for a
        // container face that reference is counted on this object.
        return inner->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    // At zero the count is put back to 1 before the inner object is released. An AddRef and
    // Release pair made during that teardown then goes 1, 2, 1; from zero it would go 0, 1, 0 and
    // enter this branch a second time.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG c = --m_cRef;
        if (c == 0) {
            m_cRef = 1;   // the inner object's teardown may count on us
            // Released before the delete so that calls made on the outer object during the
            // container's teardown still find it whole.
            if (inner) inner->Release();
            delete this;
        }
        return c;
    }
    ULONG Count() const { return m_cRef.load(); }
    static LONG LiveCount() { return s_live.load(); }

private:
    // Together with the destructor this keeps the number of outer objects alive, which the fixture
    // compares before and after each test to catch one that was leaked.
    TestOuter() { ++s_live; }
    ~TestOuter() { --s_live; }
    std::atomic<ULONG> m_cRef{1};
    static std::atomic<LONG> s_live;
};
std::atomic<LONG> TestOuter::s_live{0};

// The module lock count and the number of outer objects are process-wide, so each test measures
// them against the values found at its start and not against zero.
class ContainerObjectTest : public QvxTest {
protected:
    // The baselines are read after the base class has set up, so whatever it may hold is part of
    // them.
    void SetUp() override {
        QvxTest::SetUp();
        m_locks = QvxModuleLockCount();
        m_outers = TestOuter::LiveCount();
    }
    // Smart pointers local to a test body are destroyed before this runs, so their references no
    // longer count here. Raw pointers must have been released by the test itself.
    void TearDown() override {
        EXPECT_EQ(QvxModuleLockCount(), m_locks) << "a module lock was kept or given back twice";
        EXPECT_EQ(TestOuter::LiveCount(), m_outers);
        QvxTest::TearDown();
    }
    // An outer object holding a new aggregated container; one reference.
    static TestOuter* NewAggregate() {
        // CreateInstance writes the inner unknown directly into the outer object. IID_IUnknown is
        // the one interface that may be asked for here, since the outer object needs the unknown
        // that does not delegate back to it.
        TestOuter* outer = TestOuter::Create();
        EXPECT_EQ(CQvxContainerDMO::CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&outer->inner)),
                  S_OK);
        return outer;
    }

    LONG m_locks = 0;
    LONG m_outers = 0;
};

// --- Interface table and identity -------------------------------------------------

const IID* const kFaces[] = {&IID_IMediaObject, &IID_ISpecifyPropertyPages, &IID_IPersistStream,
                             &IID_IKsPropertySet, &IID_IQvxDmoManager};

// Each pass of the loop keeps one reference per face and gives back the extra one it took for the
// pointer comparison, so the count at the end tells whether all faces share a single counter.
TEST_F(ContainerObjectTest, EveryFaceAnswersTheTableAndSharesOneIdentityAndCount) {
    ComPtr<IMediaObject> c = NewContainer();
    IUnknown* identity = IdentityOf(c.Get());
    EXPECT_EQ(identity, static_cast<IUnknown*>(c.Get()));   // the IMediaObject face
    EXPECT_EQ(QvxModuleLockCount(), m_locks + 1);
    // The baseline is 1, the reference held by the smart pointer; IdentityOf has already given
    // back its own.
    const ULONG base = RefCount(c.Get());
    EXPECT_EQ(base, 1u);
    std::vector<IUnknown*> faces;
    for (const IID* iid : kFaces) {
        IUnknown* face = nullptr;
        ASSERT_EQ(c->QueryInterface(*iid, reinterpret_cast<void**>(&face)), S_OK);
        faces.push_back(face);
        EXPECT_EQ(IdentityOf(face), identity);
        // Asked again through any face, an interface comes back as the same pointer.
        IUnknown* again = nullptr;
        // The first pass stores the IMediaObject face, so from then on this asks that face for
        // each of the others and expects the pointer the container gave directly.
        ASSERT_EQ(faces.front()->QueryInterface(*iid, reinterpret_cast<void**>(&again)), S_OK);
        EXPECT_EQ(again, face);
        again->Release();
    }
    // Five faces are held on top of the first reference, so the count read through the container
    // is 1 + 5 = 6.
    EXPECT_EQ(RefCount(c.Get()), base + faces.size());
    for (IUnknown* f : faces) f->Release();
    EXPECT_EQ(RefCount(c.Get()), base);

    // Starting from a value that is not null lets the check below prove that the failing call
    // cleared the output and did not just leave it alone. Other tests in this file do the same.
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(c->QueryInterface(kIidCustom, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(c->QueryInterface(IID_IMediaObject, nullptr), E_POINTER);
    // This was the last reference, so the container is destroyed here and its module lock goes
    // with it.
    c.Reset();
    EXPECT_EQ(QvxModuleLockCount(), m_locks);
}

// Two counters are followed side by side: the inner unknown's own, which stays at 1, and the outer
// object's, which moves with each reference on a face.
TEST_F(ContainerObjectTest, AggregatedFacesDelegateToTheOuterAndTheInnerUnknownCountsItself) {
    TestOuter* outer = NewAggregate();
    ASSERT_NE(outer->inner, nullptr);
    IUnknown* inner = outer->inner;
    // The single lock belongs to the container; the outer object takes none.
    EXPECT_EQ(QvxModuleLockCount(), m_locks + 1);
    EXPECT_EQ(IdentityOf(inner), inner);   // the inner unknown answers IUnknown with itself
    EXPECT_EQ(RefCount(inner), 1u);

    // Asked of the inner unknown directly, which is how an outer object reaches the container's
    // faces. The reference lands on the outer object, taking it from 1 to 2.
    IMediaObject* dmo = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IMediaObject, reinterpret_cast<void**>(&dmo)), S_OK);
    // The face counts on the outer object, not on the inner unknown.
    EXPECT_EQ(outer->Count(), 2u);
    EXPECT_EQ(RefCount(inner), 1u);
    dmo->AddRef();
    EXPECT_EQ(outer->Count(), 3u);
    dmo->Release();

    // A face's queries go to the outer object first.
    EXPECT_EQ(IdentityOf(dmo), static_cast<IUnknown*>(outer));
    // Read before the two queries below, both of which are made on a face and not on the outer
    // object.
    const ULONG queries = outer->queries;
    IUnknown* p = nullptr;
    ASSERT_EQ(dmo->QueryInterface(kIidOuterOnly, reinterpret_cast<void**>(&p)), S_OK);
    EXPECT_EQ(p, static_cast<IUnknown*>(outer));
    p->Release();
    ASSERT_EQ(dmo->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&p)), S_OK);
    EXPECT_GT(outer->queries, queries);
    p->Release();
    // An outer object that does not pass the request on: the container's own table answers.
    outer->delegates = false;
    // The outer object now refuses this interface, yet the call succeeds, so a face must fall back
    // to the container's table after the refusal. The unknown interface asked for next is in
    // neither place and fails.
    ASSERT_EQ(dmo->QueryInterface(IID_IQvxDmoManager, reinterpret_cast<void**>(&p)), S_OK);
    p->Release();
    EXPECT_EQ(dmo->QueryInterface(kIidCustom, reinterpret_cast<void**>(&p)), E_NOINTERFACE);
    outer->delegates = true;

    // Everything the outer object holds goes with it, hosted DMOs included.
    ComPtr<FakeDmo> hosted = ComPtr<FakeDmo>::Adopt(FakeDmo::Create(PcmConfig()));
    // The temporary manager pointer also counts on the outer object, but it is gone when the
    // statement ends. The hosted DMO is left with two references, the test's and the container's.
    ASSERT_EQ(Manager(dmo)->AppendDmo(hosted.Get(), "h", 0, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(hosted->RefCount(), 2u);
    // With the face released, the outer object is down to the reference it was created with.
    // Releasing that one runs the whole chain of ownership: outer object, inner unknown,
    // container, hosted DMO, whose count falls from 2 to 1.
    dmo->Release();
    EXPECT_EQ(outer->Count(), 1u);
    outer->Release();
    EXPECT_EQ(hosted->RefCount(), 1u);
}

// Under COM's aggregation rule an outer object has to receive the inner unknown. Any other
// interface would give it a pointer that counts on itself, so the container refuses before it
// creates anything.
TEST_F(ContainerObjectTest, AggregationNeedsTheInnerUnknownToBeAskedFor) {
    TestOuter* outer = TestOuter::Create();
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(CQvxContainerDMO::CreateInstance(outer, IID_IMediaObject, &pv), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(QvxModuleLockCount(), m_locks);   // nothing was made
    EXPECT_EQ(CQvxContainerDMO::CreateInstance(outer, IID_IUnknown, nullptr), E_POINTER);
    // Neither call filled the inner pointer, so the outer object goes away with nothing to
    // release.
    outer->Release();
    // A plain object that does not offer the interface is torn down.
    EXPECT_EQ(CQvxContainerDMO::CreateInstance(nullptr, kIidCustom, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    // An object had to exist for its interfaces to be asked, so an unchanged lock count shows that
    // it was destroyed again after the refusal.
    EXPECT_EQ(QvxModuleLockCount(), m_locks);
}

// --- Free-threaded marshaler -----------------------------------------------------------

ComPtr<IStream> MemoryStream() {
    // The null handle makes the system allocate the memory, and TRUE makes the stream free it on
    // its last release. Each call gives an empty stream positioned at its start.
    ComPtr<IStream> s;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.Put()), S_OK);
    return s;
}

// Writing and reading share one position in the stream, so a packet just written can be read back
// only after this. The ASSERT here leaves this helper alone; the calling test runs on.
void Rewind(IStream* s) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    ASSERT_EQ(s->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
}

// Each kind of packet is followed through its life by the container's reference count: who holds a
// reference after marshalling, and which call gives it back.
TEST_F(ContainerObjectTest, MarshalerRoundTripsInProcessToTheSameObject) {
    ComPtr<IMediaObject> c = NewContainer();
    ComPtr<IMarshal> m;
    ASSERT_EQ(c->QueryInterface(IID_IMarshal, m.PutVoid()), S_OK);
    EXPECT_EQ(IdentityOf(m.Get()), static_cast<IUnknown*>(c.Get()));   // aggregated on the container
    CLSID clsid = GUID_NULL;
    ASSERT_EQ(m->GetUnmarshalClass(IID_IMediaObject, c.Get(), MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL, &clsid),
              S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, kClsidFreeMarshaler));
    DWORD cbMax = 0;
    // Kept as an upper bound for the number of bytes the first packet really takes in the stream.
    ASSERT_EQ(m->GetMarshalSizeMax(IID_IMediaObject, c.Get(), MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL, &cbMax),
              S_OK);
    // Taken while the marshaler pointer is held, because that pointer is aggregated and counts on
    // the container as well.
    const ULONG base = RefCount(c.Get());

    // Normal: the packet holds one reference until it is unmarshalled.
    ComPtr<IStream> s = MemoryStream();
    ASSERT_EQ(m->MarshalInterface(s.Get(), IID_IMediaObject, c.Get(), MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL),
              S_OK);
    STATSTG st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_LE(st.cbSize.QuadPart, cbMax);
    EXPECT_EQ(RefCount(c.Get()), base + 1);
    Rewind(s.Get());
    // A different interface from the one marshalled is asked for on purpose: unmarshalling has to
    // query the object for it, and the answer must still have the container's identity.
    IKsPropertySet* pSet = nullptr;
    ASSERT_EQ(m->UnmarshalInterface(s.Get(), IID_IKsPropertySet, reinterpret_cast<void**>(&pSet)), S_OK);
    EXPECT_EQ(IdentityOf(pSet), static_cast<IUnknown*>(c.Get()));
    EXPECT_EQ(RefCount(c.Get()), base + 1);   // the packet's reference became the caller's
    pSet->Release();
    EXPECT_EQ(RefCount(c.Get()), base);

    // Strong table entry: any number of unmarshals until the data is released.
    s = MemoryStream();
    ASSERT_EQ(m->MarshalInterface(s.Get(), IID_IMediaObject, c.Get(), MSHCTX_INPROC, nullptr,
                                  MSHLFLAGS_TABLESTRONG),
              S_OK);
    // Reading moves the stream position, so each round rewinds. Each unmarshal gives a reference
    // of its own, released at once, which leaves base + 1 after both rounds: the extra one is the
    // table entry's.
    for (int i = 0; i < 2; ++i) {
        Rewind(s.Get());
        IMediaObject* p = nullptr;
        ASSERT_EQ(m->UnmarshalInterface(s.Get(), IID_IMediaObject, reinterpret_cast<void**>(&p)), S_OK);
        EXPECT_EQ(p, c.Get());
        p->Release();
    }
    EXPECT_EQ(RefCount(c.Get()), base + 1);
    // ReleaseMarshalData reads the packet to find what it has to release, so it needs the stream
    // at its start just as an unmarshal does.
    Rewind(s.Get());
    ASSERT_EQ(m->ReleaseMarshalData(s.Get()), S_OK);
    EXPECT_EQ(RefCount(c.Get()), base);

    // Weak table entry and an unused normal packet.
    s = MemoryStream();
    // A weak packet keeps no reference, so the count stays at the baseline after marshalling, and
    // releasing the packet must not take one away either.
    ASSERT_EQ(m->MarshalInterface(s.Get(), IID_IMediaObject, c.Get(), MSHCTX_INPROC, nullptr,
                                  MSHLFLAGS_TABLEWEAK | MSHLFLAGS_NOPING),
              S_OK);
    EXPECT_EQ(RefCount(c.Get()), base);
    Rewind(s.Get());
    ASSERT_EQ(m->ReleaseMarshalData(s.Get()), S_OK);
    EXPECT_EQ(RefCount(c.Get()), base);
    s = MemoryStream();
    // This packet is never unmarshalled, so ReleaseMarshalData has to give back the reference it
    // holds. It is written for another context in the same process, which the marshaler accepts
    // like the in-process case.
    ASSERT_EQ(m->MarshalInterface(s.Get(), IID_IMediaObject, c.Get(), MSHCTX_CROSSCTX, nullptr, MSHLFLAGS_NORMAL),
              S_OK);
    Rewind(s.Get());
    ASSERT_EQ(m->ReleaseMarshalData(s.Get()), S_OK);
    EXPECT_EQ(RefCount(c.Get()), base);
}

// After the refused marshalling calls, and after the packet that is read for a missing interface,
// the container's count must be back at this one baseline.
TEST_F(ContainerObjectTest, MarshalerFailuresKeepReferencesBalanced) {
    ComPtr<IMediaObject> c = NewContainer();
    ComPtr<IMarshal> m;
    ASSERT_EQ(c->QueryInterface(IID_IMarshal, m.PutVoid()), S_OK);
    const ULONG base = RefCount(c.Get());

    // A stream that takes nothing.
    ComPtr<TestStream> full = ComPtr<TestStream>::Adopt(TestStream::Create());
    // With a limit of zero the very first write fails, so the marshaler must end up holding
    // nothing for a packet that was not written.
    full->FailWritesAfter(0);
    EXPECT_EQ(m->MarshalInterface(full.Get(), IID_IMediaObject, c.Get(), MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL),
              STG_E_MEDIUMFULL);
    EXPECT_EQ(RefCount(c.Get()), base);
    // An interface the object does not have.
    ComPtr<IStream> s = MemoryStream();
    EXPECT_EQ(m->MarshalInterface(s.Get(), kIidCustom, c.Get(), MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL),
              E_NOINTERFACE);
    EXPECT_EQ(RefCount(c.Get()), base);
    // Another process would get a pointer it cannot use.
    EXPECT_EQ(m->MarshalInterface(s.Get(), IID_IMediaObject, c.Get(), MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL),
              E_NOTIMPL);
    CLSID clsid;
    EXPECT_EQ(m->GetUnmarshalClass(IID_IMediaObject, c.Get(), MSHCTX_DIFFERENTMACHINE, nullptr, 0, &clsid),
              E_NOTIMPL);
    // A packet cut short, and one asked for an interface the object lacks.
    ComPtr<IStream> shortPacket = MemoryStream();
    // Three bytes are fewer than a packet needs, so the read ends early; the error is reported and
    // the output cleared.
    ASSERT_EQ(shortPacket->Write("abc", 3, nullptr), S_OK);
    Rewind(shortPacket.Get());
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(m->UnmarshalInterface(shortPacket.Get(), IID_IMediaObject, &pv), STG_E_READFAULT);
    EXPECT_EQ(pv, nullptr);
    // The stream already went through two refused calls, and the rewind goes back to its very
    // start. This packet can be read from there only because those calls wrote nothing.
    ASSERT_EQ(m->MarshalInterface(s.Get(), IID_IMediaObject, c.Get(), MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL),
              S_OK);
    Rewind(s.Get());
    EXPECT_EQ(m->UnmarshalInterface(s.Get(), kIidCustom, &pv), E_NOINTERFACE);
    EXPECT_EQ(RefCount(c.Get()), base);   // the packet's reference was still used up
    EXPECT_EQ(m->MarshalInterface(nullptr, IID_IMediaObject, c.Get(), MSHCTX_INPROC, nullptr, 0), E_POINTER);
    EXPECT_EQ(CoCreateFreeThreadedMarshaler(nullptr, nullptr), E_INVALIDARG);
}

// In the aggregated form the marshaler must report the outer object as its identity, and what it
// unmarshals must do so too.
TEST_F(ContainerObjectTest, AggregatedMarshalerBelongsToTheOuterObject) {
    TestOuter* outer = NewAggregate();
    IMarshal* m = nullptr;
    // The outer object does not know this interface itself and hands the request to the inner
    // unknown.
    ASSERT_EQ(outer->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&m)), S_OK);
    EXPECT_EQ(IdentityOf(m), static_cast<IUnknown*>(outer));
    ComPtr<IStream> s = MemoryStream();
    // The pointer passed is the outer object's, so asking it for IMediaObject also leads through
    // to the container.
    ASSERT_EQ(m->MarshalInterface(s.Get(), IID_IMediaObject, outer, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL), S_OK);
    Rewind(s.Get());
    IMediaObject* dmo = nullptr;
    ASSERT_EQ(m->UnmarshalInterface(s.Get(), IID_IMediaObject, reinterpret_cast<void**>(&dmo)), S_OK);
    EXPECT_EQ(IdentityOf(dmo), static_cast<IUnknown*>(outer));
    dmo->Release();
    m->Release();
    // The packet's reference was passed on by the unmarshal and released with the face, so the
    // creation reference is what remains. The stream still exists but holds nothing more.
    EXPECT_EQ(outer->Count(), 1u);
    outer->Release();
}

// --- Queries answered by hosted DMOs ------------------------------------------------------

TEST_F(ContainerObjectTest, OtherInterfacesComeFromTheFirstHostedDmoThatHasThem) {
    ComPtr<IMediaObject> c = NewContainer();
    // The two objects answer the same interface and are named for the place in the chain of the
    // DMO that offers them. The first DMO offers nothing for it, so the search has to go past it.
    ComPtr<FakeUnknown> second = ComPtr<FakeUnknown>::Adopt(FakeUnknown::Create(kIidCustom));
    ComPtr<FakeUnknown> third = ComPtr<FakeUnknown>::Adopt(FakeUnknown::Create(kIidCustom));
    ComPtr<FakeDmo> a = ComPtr<FakeDmo>::Adopt(FakeDmo::Create(PcmConfig()));
    ComPtr<FakeDmo> b = ComPtr<FakeDmo>::Adopt(FakeDmo::Create(PcmConfig()));
    ComPtr<FakeDmo> d = ComPtr<FakeDmo>::Adopt(FakeDmo::Create(PcmConfig()));
    b->AddInterface(kIidCustom, second.Get());
    d->AddInterface(kIidCustom, third.Get());
    for (FakeDmo* dmo : {a.Get(), b.Get(), d.Get()})
        ASSERT_EQ(Manager(c.Get())->AppendDmo(dmo, nullptr, 0, 0, nullptr, nullptr), S_OK);

    // Read after the object was attached to its DMO, so the rise by one below is the caller's
    // reference alone.
    const ULONG before = second->RefCount();
    IUnknown* p = nullptr;
    ASSERT_EQ(c->QueryInterface(kIidCustom, reinterpret_cast<void**>(&p)), S_OK);
    EXPECT_EQ(p, static_cast<IUnknown*>(second.Get()));   // the DMO's own pointer
    EXPECT_EQ(second->RefCount(), before + 1);
    p->Release();
    EXPECT_EQ(third->RefCount(), 2u);   // held by its DMO only: never asked

    // The container's own rows come before any hosted DMO.
    for (const IID* iid : {&IID_IPersistStream, &IID_IKsPropertySet, &IID_ISpecifyPropertyPages, &IID_IMarshal}) {
        // The first DMO in the chain, the one a search would reach first, is made to offer each of
        // the container's own interfaces as well.
        ComPtr<FakeUnknown> shadow = ComPtr<FakeUnknown>::Adopt(FakeUnknown::Create(*iid));
        a->AddInterface(*iid, shadow.Get());
        ASSERT_EQ(c->QueryInterface(*iid, reinterpret_cast<void**>(&p)), S_OK);
        EXPECT_NE(p, static_cast<IUnknown*>(shadow.Get()));
        EXPECT_EQ(IdentityOf(p), static_cast<IUnknown*>(c.Get()));
        p->Release();
    }
}

// S_FALSE is a success code, so a test with SUCCEEDED would let this answer through. The container
// takes S_OK alone, clears the output, and must leave the DMO's count as it was.
TEST_F(ContainerObjectTest, AHostedAnswerOtherThanSOkIsRefusedWithoutALeak) {
    ComPtr<IMediaObject> c = NewContainer();
    FakeDmoConfig cfg = PcmConfig();
    cfg.qiAnswers.push_back({kIidCustom, S_FALSE, true});
    ComPtr<FakeDmo> dmo = ComPtr<FakeDmo>::Adopt(FakeDmo::Create(cfg));
    ASSERT_EQ(Manager(c.Get())->AppendDmo(dmo.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
    const ULONG before = dmo->RefCount();
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(c->QueryInterface(kIidCustom, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(dmo->RefCount(), before);
}

// --- Teardown order ---------------------------------------------------------------------------

// A minimal hosted DMO that notes when its streaming resources are freed and
// when the chain lets go of it, with the module lock count at that moment.
class ProbeDmo final : public IMediaObject {
public:
    // The log is borrowed and must outlive the probe. The creator owns the first reference, which
    // Release relies on to recognise the chain's last one.
    explicit ProbeDmo(std::vector<std::string>* log) : m_log(log) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaObject)) {
            *ppv = static_cast<IMediaObject*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    // A count of 1 means the test's own reference is the one left, so the chain has just dropped
    // its hold. This works as long as the test keeps exactly one. Passing references taken while
    // the probe is hosted end at 2 and leave no note. The count is kept in a local because the
    // object may be gone by the return.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG c = --m_cRef;
        if (c == 1) Note("released by the chain");
        if (c == 0) delete this;
        return c;
    }
    // One stream each way, the shape of a DMO that can stand in a chain.
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcIn, DWORD* pcOut) override {
        *pcIn = *pcOut = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, DWORD* pdwFlags) override { return Zero(pdwFlags); }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, DWORD* pdwFlags) override { return Zero(pdwFlags); }
    // The probe proposes no types and the setters below accept whatever they are given, so it puts
    // no condition of its own on the format chosen for the chain.
    HRESULT STDMETHODCALLTYPE GetInputType(DWORD, DWORD, DMO_MEDIA_TYPE*) override { return DMO_E_NO_MORE_ITEMS; }
    HRESULT STDMETHODCALLTYPE GetOutputType(DWORD, DWORD, DMO_MEDIA_TYPE*) override { return DMO_E_NO_MORE_ITEMS; }
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD, const DMO_MEDIA_TYPE*, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, const DMO_MEDIA_TYPE*, DWORD) override { return S_OK; }
    // The setters store nothing, so a current type is reported as not set even after one was
    // accepted.
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, DMO_MEDIA_TYPE*) override { return DMO_E_TYPE_NOT_SET; }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, DMO_MEDIA_TYPE*) override { return DMO_E_TYPE_NOT_SET; }
    HRESULT STDMETHODCALLTYPE GetInputSizeInfo(DWORD, DWORD* pcb, DWORD* pcbLookahead, DWORD* pcbAlign) override {
        *pcb = *pcbAlign = 1;
        *pcbLookahead = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputSizeInfo(DWORD, DWORD* pcb, DWORD* pcbAlign) override {
        *pcb = *pcbAlign = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputMaxLatency(DWORD, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetInputMaxLatency(DWORD, REFERENCE_TIME) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Flush() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Discontinuity(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AllocateStreamingResources() override {
        Note("allocated");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FreeStreamingResources() override {
        Note("freed");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD* pdwFlags) override { return Zero(pdwFlags); }
    // No data is processed in the test that uses the probe; refusing input and reporting no output
    // is enough.
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMediaBuffer*, DWORD, REFERENCE_TIME, REFERENCE_TIME) override {
        return DMO_E_NOTACCEPTING;
    }
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD, DMO_OUTPUT_DATA_BUFFER*, DWORD*) override {
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Lock(LONG) override { return S_OK; }

private:
    ~ProbeDmo() = default;
    // Shared by the calls that report flags: none are set.
    static HRESULT Zero(DWORD* p) {
        *p = 0;
        return S_OK;
    }
    // The lock count is read at the moment of the event, which places it before or after the
    // container gave its module lock back. An entry reads like "freed at lock count 1".
    void Note(const char* what) { m_log->push_back(std::string(what) + " at lock count " + std::to_string(QvxModuleLockCount())); }

    std::atomic<ULONG> m_cRef{1};
    std::vector<std::string>* m_log;
};

// The module lock count serves as the clock: the two expected notes differ in it by one, so both
// the order of the steps and the point where the lock is dropped are checked.
TEST_F(ContainerObjectTest, LastReleaseFreesStreamingResourcesBeforeTheChainGoes) {
    std::vector<std::string> log;
    ProbeDmo* probe = new ProbeDmo(&log);
    ComPtr<IMediaObject> c = NewContainer();
    const TestType pcm = MakePcmType(2, 44100, 16);
    ASSERT_EQ(c->SetInputType(0, pcm.Get(), 0), S_OK);
    ASSERT_EQ(Manager(c.Get())->AppendDmo(probe, "probe", 0, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(c->SetOutputType(0, pcm.Get(), 0), S_OK);
    ASSERT_EQ(c->AllocateStreamingResources(), S_OK);
    // Drops the notes made while the chain was set up, such as the allocation, so that the log
    // holds the teardown alone.
    log.clear();
    // With no locks at the start, the expected entries are "freed at lock count 1" and then
    // "released by the chain at lock count 0".
    const std::string held = std::to_string(m_locks + 1), given = std::to_string(m_locks);
    c.Reset();
    // Freed while the container still held its module lock, i.e. in its own
    // teardown and not as part of emptying the chain, which comes last.
    EXPECT_EQ(log, std::vector<std::string>({"freed at lock count " + held, "released by the chain at lock count " + given}));
    // The probe goes from 1 to 0 here, which deletes it without writing another note.
    probe->Release();
}

// --- Several threads on one container -------------------------------------------------------------

TEST_F(ContainerObjectTest, ConcurrentUseOfOneContainer) {
    ComPtr<IMediaObject> c = NewContainer();
    const TestType pcm = MakePcmType(2, 44100, 16);
    // Both types are set, and to the same format, before a thread starts, so the processing
    // threads can expect an empty chain to pass their bytes through unchanged.
    ASSERT_EQ(c->SetInputType(0, pcm.Get(), 0), S_OK);
    ASSERT_EQ(c->SetOutputType(0, pcm.Get(), 0), S_OK);
    ComPtr<IQvxDmoManager> manager = Manager(c.Get());
    ComPtr<IPersistStream> persist;
    ASSERT_EQ(c->QueryInterface(IID_IPersistStream, persist.PutVoid()), S_OK);
    ComPtr<FakeDmo> dmo = ComPtr<FakeDmo>::Adopt(FakeDmo::Create(PcmConfig()));

    // The worker threads count failures in an atomic and the main thread checks the total after
    // joining them.
    constexpr int kRounds = 300;
    std::atomic<int> failures{0};
    std::atomic<int> passedThrough{0};
    // Takes the condition that should hold and counts a failure when it is false.
    auto fail = [&failures](bool ok) {
        if (!ok) ++failures;
    };
    std::vector<std::thread> threads;
    // Type queries and counts.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            DMO_MEDIA_TYPE mt;
            // The structure is not initialised, so it may be freed only when the call succeeded
            // and filled it. The results of the type queries are not judged here, as the chain
            // changes meanwhile.
            if (c->GetInputCurrentType(0, &mt) == S_OK) MoFreeMediaType(&mt);
            const HRESULT hr = c->GetOutputType(0, 0, &mt);
            if (hr == S_OK) MoFreeMediaType(&mt);
            // One thread edits the chain and removes its DMO before adding it again, so a reader
            // can see a count of 0 or 1.
            fail(manager->GetDmoCount() <= 1);
            DWORD flags = 0;
            c->GetInputStatus(0, &flags);
        }
    });
    // Saves into memory streams.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // A fresh stream for each round keeps the saves apart; the object being saved is what
            // the threads share.
            ComPtr<IStream> s;
            fail(CreateStreamOnHGlobal(nullptr, TRUE, s.Put()) == S_OK);
            fail(persist->Save(s.Get(), FALSE) == S_OK);
            ULARGE_INTEGER cb;
            fail(persist->GetSizeMax(&cb) == S_OK);
            persist->IsDirty();
        }
    });
    // Chain edits.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // No other thread adds or removes DMOs, so position 0 is sure to be the one just
            // appended.
            fail(manager->AppendDmo(dmo.Get(), "edit", 0, 0, nullptr, nullptr) == S_OK);
            fail(manager->RemoveDmo(0) == S_OK);
            manager->SetMinBufferSize(DWORD(1000 + i));
        }
    });
    // Processing through the empty chain, each round under the client lock.
    for (int t = 0; t < 2; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run; everything else is shared by reference.
        threads.emplace_back([&, t] {
            // Past its rounds a thread goes on until the chain has been found
            // empty once, however the edits happened to interleave.
            for (int i = 0; i < kRounds || (passedThrough.load() == 0 && i < 100 * kRounds); ++i) {
                // The two threads use separate values, 0 to 99 and 100 to 199, all of which fit a
                // byte. Thread 1 in round 250 fills its buffer with 150. Output that belongs to
                // the other thread would therefore be noticed.
                std::vector<BYTE> data(64, BYTE(t * 100 + i % 100));
                ComPtr<TestBuffer> in = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(64, data));
                ComPtr<TestBuffer> out = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(256));
                // The lock covers the count, the input and the output as one step. Without it a
                // DMO could be added after the check, or the other processing thread could collect
                // this thread's output.
                fail(c->Lock(TRUE) == S_OK);
                if (manager->GetDmoCount() == 0) {
                    fail(c->ProcessInput(0, in.Get(), 0, 0, 0) == S_OK);
                    DMO_OUTPUT_DATA_BUFFER ob = {};
                    ob.pBuffer = out.Get();
                    DWORD status = 0;
                    // Any success code will do; the bytes compared next decide whether the output
                    // is right.
                    fail(SUCCEEDED(c->ProcessOutput(0, 1, &ob, &status)));
                    fail(out->Bytes() == data);
                    ++passedThrough;
                }
                // Given back also when the chain was not empty, since each round takes the lock
                // whether or not it processes anything.
                fail(c->Lock(FALSE) == S_OK);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Without this the test could pass with the processing branch skipped in all rounds.
    EXPECT_GT(passedThrough.load(), 0);
    EXPECT_EQ(manager->GetDmoCount(), 0u);
    // Each append took a reference that the matching removal gave back, so the test's own is left.
    EXPECT_EQ(dmo->RefCount(), 1u);
}

// --- Class objects over a class table ----------------------------------------------------------------

class ClassObjectTest : public ContainerObjectTest {
protected:
    // Each test gets its own one-row class table and critical section, so no class object cached
    // by an earlier test can show up in it.
    void SetUp() override {
        ContainerObjectTest::SetUp();
        InitializeCriticalSection(&m_cs);
        m_table[0] = QvxClassEntry{};
        m_table[0].pclsid = &CLSID_QvxContainerDMO;
        m_table[0].pfnCreate = &CQvxContainerDMO::CreateInstance;
    }
    // The cached class object is released while the critical section still exists, and before the
    // base class compares the module locks.
    void TearDown() override {
        QvxReleaseClassObjects(m_table, 1);
        EXPECT_EQ(m_table[0].pCachedFactory, nullptr);
        DeleteCriticalSection(&m_cs);
        ContainerObjectTest::TearDown();
    }
    HRESULT Get(REFCLSID clsid, REFIID iid, void** ppv) { return QvxGetClassObject(m_table, 1, &m_cs, clsid, iid, ppv); }

    QvxClassEntry m_table[1];
    CRITICAL_SECTION m_cs;
};

// The cache and the clients hold the same class object, but they count differently: the cache's
// reference locks nothing, and any number of client references make one module lock.
TEST_F(ClassObjectTest, CachedClassObjectCountsClientReferencesAsOneModuleLock) {
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(Get(kIidCustom, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(Get(CLSID_QvxContainerDMO, IID_IClassFactory, nullptr), E_POINTER);
    // None of the refused requests above may have created a class object.
    EXPECT_EQ(m_table[0].pCachedFactory, nullptr);

    IClassFactory* f1 = nullptr;
    ASSERT_EQ(Get(CLSID_QvxContainerDMO, IID_IClassFactory, reinterpret_cast<void**>(&f1)), S_OK);
    EXPECT_NE(m_table[0].pCachedFactory, nullptr);
    EXPECT_EQ(QvxModuleLockCount(), m_locks + 1);
    IUnknown* f2 = nullptr;
    ASSERT_EQ(Get(CLSID_QvxContainerDMO, IID_IUnknown, reinterpret_cast<void**>(&f2)), S_OK);
    EXPECT_EQ(f2, static_cast<IUnknown*>(f1));   // the same class object
    EXPECT_EQ(QvxModuleLockCount(), m_locks + 1);
    EXPECT_EQ(Get(CLSID_QvxContainerDMO, IID_IMarshal, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    // One of two client references is gone and the lock stays; it is given back with the last one.
    f2->Release();
    EXPECT_EQ(QvxModuleLockCount(), m_locks + 1);
    f1->Release();
    EXPECT_EQ(QvxModuleLockCount(), m_locks);   // only the cache's reference is left
    // Reading the count briefly adds a client reference and takes it away again; the result of 1
    // is the cache's.
    EXPECT_EQ(RefCount(m_table[0].pCachedFactory), 1u);
}

TEST_F(ClassObjectTest, CreateInstanceAndLockServer) {
    ComPtr<IClassFactory> f;
    ASSERT_EQ(Get(CLSID_QvxContainerDMO, IID_IClassFactory, f.PutVoid()), S_OK);
    // The baseline includes the lock held through the factory pointer, so the checks below see
    // just what the created objects and LockServer add.
    const LONG withFactory = QvxModuleLockCount();
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IMediaObject, nullptr), E_POINTER);

    ComPtr<IMediaObject> dmo;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IMediaObject, dmo.PutVoid()), S_OK);
    EXPECT_EQ(QvxModuleLockCount(), withFactory + 1);
    dmo.Reset();
    EXPECT_EQ(QvxModuleLockCount(), withFactory);

    TestOuter* outer = TestOuter::Create();
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(f->CreateInstance(outer, IID_IMediaObject, &pv), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(QvxModuleLockCount(), withFactory);
    // The outer object from the refused attempt is used again, which shows that the refusal left
    // it in order.
    ASSERT_EQ(f->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&outer->inner)), S_OK);
    IMediaObject* face = nullptr;
    ASSERT_EQ(outer->inner->QueryInterface(IID_IMediaObject, reinterpret_cast<void**>(&face)), S_OK);
    face->Release();
    EXPECT_EQ(QvxModuleLockCount(), withFactory + 1);
    // This takes the container down along with the outer object, so its lock disappears while the
    // factory's stays.
    outer->Release();
    EXPECT_EQ(QvxModuleLockCount(), withFactory);

    EXPECT_EQ(f->CreateInstance(nullptr, kIidCustom, &pv), E_NOINTERFACE);
    EXPECT_EQ(QvxModuleLockCount(), withFactory);

    // Server locks add up: two taken and one given back leave the baseline plus one, and the last
    // call restores it.
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(QvxModuleLockCount(), withFactory + 1);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(QvxModuleLockCount(), withFactory);
}

TEST_F(ClassObjectTest, FirstCreationIsSharedByConcurrentCallers) {
    constexpr int kThreads = 8;
    // One slot for each thread, so the results need no lock and can be read once the threads are
    // joined.
    std::vector<IUnknown*> got(kThreads, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            Get(CLSID_QvxContainerDMO, IID_IUnknown, reinterpret_cast<void**>(&got[t]));
        });
    }
    // The threads wait on this flag so that their first requests come as close together as
    // possible, when the class object does not exist yet.
    go = true;
    for (std::thread& t : threads) t.join();
    // All slots equal the first, and the first is not null, so all eight callers got the same
    // class object. A request that failed would have left its slot null and shown up here.
    for (IUnknown* p : got) EXPECT_EQ(p, got[0]);
    ASSERT_NE(got[0], nullptr);
    // Eight client references still make a single module lock.
    EXPECT_EQ(QvxModuleLockCount(), m_locks + 1);
    for (IUnknown* p : got) p->Release();
    EXPECT_EQ(QvxModuleLockCount(), m_locks);
}

// --- The module's entry points ------------------------------------------------------------------------

// The built module, loaded as a client would. It sits beside the test
// executable's directory in the build tree.
class ModuleTest : public QvxTest {
protected:
    using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
    using CanUnloadNowFn = HRESULT (*)();

    void SetUp() override {
        QvxTest::SetUp();
        char exe[PATH_MAX] = {};
        // readlink adds no terminator, so one byte of the buffer is kept back and the returned
        // length sets the string's end.
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        ASSERT_GT(n, 0);
        std::string dir(exe, size_t(n));
        // Cuts the program's name: "/build/tests/run" becomes "/build/tests", and the module is
        // then looked for there and one level up.
        dir.erase(dir.find_last_of('/'));
        for (const std::string& candidate : {dir + "/QvxContainerDMO.so", dir + "/../QvxContainerDMO.so"}) {
            // RTLD_NOW resolves the module's functions at load time, so a missing one makes this
            // call fail and does not surface in the middle of a test.
            m_module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (m_module) break;
        }
        // Skipping here also skips the test body, but TearDown still runs, which is why it checks
        // that a module was loaded.
        if (!m_module) GTEST_SKIP() << "QvxContainerDMO.so is not built";
        m_getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(m_module, "DllGetClassObject"));
        m_canUnloadNow = reinterpret_cast<CanUnloadNowFn>(dlsym(m_module, "DllCanUnloadNow"));
        ASSERT_NE(m_getClassObject, nullptr);
        ASSERT_NE(m_canUnloadNow, nullptr);
    }
    void TearDown() override {
        if (m_module) {
            // Checked before unloading because an object or class object still in use would be
            // left pointing at code that is no longer mapped.
            EXPECT_EQ(m_canUnloadNow(), S_OK);
            dlclose(m_module);
        }
        QvxTest::TearDown();
    }

    void* m_module = nullptr;
    GetClassObjectFn m_getClassObject = nullptr;
    CanUnloadNowFn m_canUnloadNow = nullptr;
};

// Follows one client through the module: class object, then object, then nothing, with the unload
// answer checked at each stage.
TEST_F(ModuleTest, CanUnloadOnlyWhenNothingIsHeld) {
    EXPECT_EQ(m_canUnloadNow(), S_OK);
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(m_getClassObject(kIidCustom, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(m_getClassObject(CLSID_QvxContainerDMO, IID_IClassFactory, nullptr), E_POINTER);

    IClassFactory* f = nullptr;
    ASSERT_EQ(m_getClassObject(CLSID_QvxContainerDMO, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    EXPECT_EQ(m_canUnloadNow(), S_FALSE);   // a client holds the class object
    IClassFactory* again = nullptr;
    ASSERT_EQ(m_getClassObject(CLSID_QvxContainerDMO, IID_IClassFactory, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, f);
    again->Release();

    IMediaObject* dmo = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IMediaObject, reinterpret_cast<void**>(&dmo)), S_OK);
    // The class object is let go first, so the next check shows that the object keeps the module
    // loaded by itself.
    f->Release();
    EXPECT_EQ(m_canUnloadNow(), S_FALSE);   // an object is alive
    IMarshal* m = nullptr;
    ASSERT_EQ(dmo->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&m)), S_OK);
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(m->GetUnmarshalClass(IID_IMediaObject, dmo, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL, &clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, kClsidFreeMarshaler));
    m->Release();
    dmo->Release();
    EXPECT_EQ(m_canUnloadNow(), S_OK);
}

// Checks that a server lock holds the module by itself, without any pointer in the client's hands.
TEST_F(ModuleTest, ServerLocksKeepTheModule) {
    IClassFactory* f = nullptr;
    ASSERT_EQ(m_getClassObject(CLSID_QvxContainerDMO, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    // No reference is left now; the one server lock that remains of 2 - 1 is what refuses the
    // unload.
    f->Release();
    EXPECT_EQ(m_canUnloadNow(), S_FALSE);
    // Giving back the remaining lock needs a class object, so one is fetched again. The lock
    // belongs to the module and not to the pointer it was taken through.
    ASSERT_EQ(m_getClassObject(CLSID_QvxContainerDMO, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    f->Release();
    EXPECT_EQ(m_canUnloadNow(), S_OK);
}

}  // namespace
