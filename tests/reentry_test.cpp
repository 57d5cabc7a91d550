// Hosted DMOs that call back into the container, several threads editing one
// container, deeply nested saved chains, operator new failing, and type
// changes that fail: nothing is corrupted, reordered or lost, and every
// failure is reported.
#include "chain/DmoManager.h"
#include "module/ContainerDMO.h"

#include "kit/FakeDmo.h"
#include "kit/FakeDmoClass.h"
#include "kit/NewFailure.h"
#include "kit/SampleTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestStream.h"
#include "kit/TestTypes.h"
#include "support/ComPtr.h"

#include <qvx_platform_hooks.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

class ReentryTest : public SampleTest {};

using DmoPtr = ComPtr<FakeDmo>;

const TestType kPcm = MakePcmType(2, 44100, 16);
const TestType kPcm48 = MakePcmType(2, 48000, 16);

// {7C1E58A2-93D4-4B0F-A6E1-25D8C9F0B314}
constexpr CLSID kClsidFake = {0x7C1E58A2, 0x93D4, 0x4B0F, {0xA6, 0xE1, 0x25, 0xD8, 0xC9, 0xF0, 0xB3, 0x14}};

FakeDmoConfig Pass(const TestType& t) {
    FakeDmoConfig c;
    c.Offer(t);
    return c;
}

DmoPtr MakeDmo(const FakeDmoConfig& config) { return DmoPtr::Adopt(FakeDmo::Create(config)); }

template <class I>
ComPtr<I> Qi(IUnknown* p, const IID& iid) {
    ComPtr<I> out;
    EXPECT_EQ(p->QueryInterface(iid, out.PutVoid()), S_OK);
    return out;
}

// A container through its three faces.
class Container {
public:
    Container() { EXPECT_EQ(CQvxContainerDMO::CreateInstance(nullptr, IID_IMediaObject, m_mo.PutVoid()), S_OK); }
    IMediaObject* Mo() const { return m_mo.Get(); }
    ComPtr<IQvxDmoManager> Chain() const { return Qi<IQvxDmoManager>(m_mo.Get(), IID_IQvxDmoManager); }
    ComPtr<IPersistStream> Persist() const { return Qi<IPersistStream>(m_mo.Get(), IID_IPersistStream); }

    void SetTypes(const TestType& in, const TestType& out) {
        EXPECT_EQ(m_mo->SetInputType(0, in.Get(), 0), S_OK);
        EXPECT_EQ(m_mo->SetOutputType(0, out.Get(), 0), S_OK);
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        ComPtr<IQvxDmoManager> m = Chain();
        for (DWORD i = 0; i < m->GetDmoCount(); ++i) {
            LPSTR psz = nullptr;
            EXPECT_EQ(m->GetDmoName(i, &psz), S_OK);
            names.push_back(psz ? psz : "");
            CoTaskMemFree(psz);
        }
        return names;
    }
    std::optional<TestType> OutputType() const {
        DMO_MEDIA_TYPE mt = {};
        if (m_mo->GetOutputCurrentType(0, &mt) != S_OK) return std::nullopt;
        TestType t(mt);
        MoFreeMediaType(&mt);
        return t;
    }
    ComPtr<IMediaObject> Hosted(DWORD i) const {
        ComPtr<IMediaObject> p;
        EXPECT_EQ(Chain()->GetDmoInterface(i, IID_IMediaObject, p.PutVoid()), S_OK);
        return p;
    }

    HRESULT Push(const std::vector<BYTE>& bytes) {
        ComPtr<TestBuffer> b = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(DWORD(bytes.size()), bytes));
        return m_mo->ProcessInput(0, b.Get(), 0, 0, 0);
    }
    // ProcessOutput until S_FALSE; every byte that came out.
    std::vector<BYTE> PullAll() {
        std::vector<BYTE> out;
        for (int guard = 0; guard < 1000; ++guard) {
            ComPtr<TestBuffer> b = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(4096));
            DMO_OUTPUT_DATA_BUFFER db = {b.Get(), 0, 0, 0};
            DWORD dwStatus = 0;
            const HRESULT hr = m_mo->ProcessOutput(0, 1, &db, &dwStatus);
            EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
            const std::vector<BYTE> got = b->Bytes();
            out.insert(out.end(), got.begin(), got.end());
            if (hr != S_OK) return out;
        }
        ADD_FAILURE() << "output never ends";
        return out;
    }

private:
    ComPtr<IMediaObject> m_mo;
};

std::optional<TestType> CurrentOutputOf(IMediaObject* p) {
    DMO_MEDIA_TYPE mt = {};
    if (p->GetOutputCurrentType(0, &mt) != S_OK) return std::nullopt;
    TestType t(mt);
    MoFreeMediaType(&mt);
    return t;
}

bool Holds(const std::optional<TestType>& got, const TestType& want) { return got && want.Equals(got->Get()); }

std::vector<BYTE> Ramp(size_t n, BYTE first) {
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = BYTE(first + i);
    return v;
}

std::vector<BYTE> Join(std::vector<BYTE> a, const std::vector<BYTE>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Stored chain bytes, field by field.
class Bytes {
public:
    Bytes& U32(DWORD v) {
        for (int i = 0; i < 4; ++i) m_v.push_back(BYTE(v >> (8 * i)));
        return *this;
    }
    Bytes& Guid(const GUID& g) {
        U32(g.Data1);
        m_v.push_back(BYTE(g.Data2));
        m_v.push_back(BYTE(g.Data2 >> 8));
        m_v.push_back(BYTE(g.Data3));
        m_v.push_back(BYTE(g.Data3 >> 8));
        m_v.insert(m_v.end(), g.Data4, g.Data4 + 8);
        return *this;
    }
    // A type block whose size field says cbFormatField, whatever its length says.
    Bytes& Type(const TestType& t, DWORD cbFormatField) {
        const DMO_MEDIA_TYPE* mt = t.Get();
        U32(72 + mt->cbFormat).Guid(mt->majortype).Guid(mt->subtype);
        U32(DWORD(mt->bFixedSizeSamples)).U32(DWORD(mt->bTemporalCompression)).U32(mt->lSampleSize);
        Guid(mt->formattype).U32(0).U32(cbFormatField).U32(0);
        m_v.insert(m_v.end(), t.Format().begin(), t.Format().end());
        return *this;
    }
    Bytes& Type(const TestType& t) { return Type(t, t.Get()->cbFormat); }
    // A present record with no name and no preferred types.
    Bytes& Record(const CLSID& clsid) { return U32(1).Guid(clsid).U32(0).U32(0).U32(0).U32(0).U32(0); }
    const std::vector<BYTE>& Get() const { return m_v; }

private:
    std::vector<BYTE> m_v;
};

HRESULT LoadBytes(IPersistStream* p, const std::vector<BYTE>& bytes) {
    ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create(bytes));
    return p->Load(s.Get());
}

// The class object behind CLSID_QvxContainerDMO for chains that hold containers.
class ContainerClass final : public IClassFactory {
public:
    ContainerClass() {
        EXPECT_EQ(CoRegisterClassObject(CLSID_QvxContainerDMO, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                        &m_cookie),
                  S_OK);
    }
    ~ContainerClass() { CoRevokeClassObject(m_cookie); }
    ContainerClass(const ContainerClass&) = delete;
    ContainerClass& operator=(const ContainerClass&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
        return CQvxContainerDMO::CreateInstance(pOuter, riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    DWORD m_cookie = 0;
};

// --- Calls back from hosted DMOs ------------------------------------------------------

// What a hosted DMO's nested calls answered.
struct Nested {
    std::map<std::string, HRESULT> changes;   // each must be refused
    std::map<std::string, HRESULT> reads;     // each must work as usual
    DWORD count = 0;
};

// Every call that changes the chain, its types, its resources or its data,
// then the reads, all from inside a running operation.
Nested CallBackInto(Container& c, FakeDmo* pSpare) {
    ComPtr<IQvxDmoManager> m = c.Chain();
    IMediaObject* mo = c.Mo();
    ComPtr<TestBuffer> in = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(16, Ramp(16, 0xA0)));
    ComPtr<TestBuffer> out = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(64));
    DMO_OUTPUT_DATA_BUFFER db = {out.Get(), 0, 0, 0};
    DWORD dwStatus = 0;
    ComPtr<TestStream> stream =
        ComPtr<TestStream>::Adopt(TestStream::Create(Bytes().U32(0).U32(1).U32(0).U32(0).Get()));

    Nested n;
    // Sequenced in this order: each call sees what the ones before left.
    const std::pair<const char*, HRESULT> changes[] = {
        {"AppendDmo", m->AppendDmo(pSpare, "x", 0, 0, nullptr, nullptr)},
        {"AppendDmoByClsid", m->AppendDmoByClsid(kClsidFake, "x", nullptr, 0, 0, nullptr, nullptr)},
        {"InsertDmo", m->InsertDmo(0, pSpare, "x", 0, 0, nullptr, nullptr)},
        {"InsertDmoByClsid", m->InsertDmoByClsid(0, kClsidFake, "x", nullptr, 0, 0, nullptr, nullptr)},
        {"RemoveDmo", m->RemoveDmo(0)},
        {"RemoveAllDmos", m->RemoveAllDmos()},
        {"SetMinBufferSize", m->SetMinBufferSize(1)},
        {"SetInputType", mo->SetInputType(0, kPcm48.Get(), 0)},
        {"SetInputType test", mo->SetInputType(0, kPcm48.Get(), DMO_SET_TYPEF_TEST_ONLY)},
        {"SetOutputType clear", mo->SetOutputType(0, nullptr, DMO_SET_TYPEF_CLEAR)},
        {"AllocateStreamingResources", mo->AllocateStreamingResources()},
        {"FreeStreamingResources", mo->FreeStreamingResources()},
        {"Flush", mo->Flush()},
        {"Discontinuity", mo->Discontinuity(0)},
        {"ProcessInput", mo->ProcessInput(0, in.Get(), 0, 0, 0)},
        {"ProcessOutput", mo->ProcessOutput(0, 1, &db, &dwStatus)},
        {"Load", c.Persist()->Load(stream.Get())},
    };
    for (const auto& e : changes) n.changes[e.first] = e.second;

    n.count = m->GetDmoCount();
    DMO_MEDIA_TYPE mt = {};
    n.reads["GetInputCurrentType"] = mo->GetInputCurrentType(0, &mt);
    MoFreeMediaType(&mt);
    DWORD cIn = 0, cOut = 0;
    n.reads["GetStreamCount"] = mo->GetStreamCount(&cIn, &cOut);
    DWORD dwFlags = 0;
    n.reads["GetInputStatus"] = mo->GetInputStatus(0, &dwFlags);
    REFERENCE_TIME rt = 0;
    n.reads["GetInputMaxLatency"] = mo->GetInputMaxLatency(0, &rt);
    if (n.count) {
        LPSTR psz = nullptr;
        n.reads["GetDmoName"] = m->GetDmoName(0, &psz);
        CoTaskMemFree(psz);
        ComPtr<IMediaObject> p;
        n.reads["GetDmoInterface"] = m->GetDmoInterface(0, IID_IMediaObject, p.PutVoid());
    }
    return n;
}

// A hosted DMO calls back into the container from inside each operation that
// calls it. Every change is refused with E_UNEXPECTED and changes nothing; the
// reads answer; the operation itself completes, and the chain streams after.
TEST_F(ReentryTest, HostedDmoCallingBackCannotChangeTheContainerUnderARunningOperation) {
    struct Case {
        const char* operation;
        const char* trigger;   // the hosted DMO's call that calls back
        bool streamFirst;      // data goes in before the operation
        std::function<HRESULT(Container&, FakeDmo* pNewcomer)> run;
        HRESULT result;
        std::vector<std::string> chainAfter;
        DWORD countInside;
        HRESULT inputStatusInside = S_OK;
    };
    const std::vector<Case> cases = {
        {"InsertDmo", "SetInputType", false,
         [](Container& c, FakeDmo* n) { return c.Chain()->InsertDmo(1, n, "n", 0, 0, nullptr, nullptr); }, S_OK,
         {"a", "n", "b"}, 2},
        {"AppendDmo", "SetOutputType", false,
         [](Container& c, FakeDmo* n) { return c.Chain()->AppendDmo(n, "n", 0, 0, nullptr, nullptr); }, S_OK,
         {"a", "b", "n"}, 2},
        {"RemoveDmo", "SetInputType", false, [](Container& c, FakeDmo*) { return c.Chain()->RemoveDmo(0); }, S_OK,
         {"b"}, 2},
        {"SetInputType", "SetInputType", false,
         [](Container& c, FakeDmo*) { return c.Mo()->SetInputType(0, kPcm48.Get(), 0); }, S_OK, {"a", "b"}, 2},
        {"SetOutputType", "SetOutputType", false,
         [](Container& c, FakeDmo*) { return c.Mo()->SetOutputType(0, kPcm48.Get(), 0); }, S_OK, {"a", "b"}, 2},
        {"AllocateStreamingResources", "AllocateStreamingResources", false,
         [](Container& c, FakeDmo*) { return c.Mo()->AllocateStreamingResources(); }, S_OK, {"a", "b"}, 2},
        {"FreeStreamingResources", "FreeStreamingResources", true,
         [](Container& c, FakeDmo*) { return c.Mo()->FreeStreamingResources(); }, S_OK, {"a", "b"}, 2},
        {"Flush", "Flush", true, [](Container& c, FakeDmo*) { return c.Mo()->Flush(); }, S_OK, {"a", "b"}, 2},
        {"ProcessInput", "ProcessInput", false, [](Container& c, FakeDmo*) { return c.Push(Ramp(16, 1)); }, S_OK,
         {"a", "b"}, 2},
        {"ProcessOutput", "ProcessOutput", true,
         [](Container& c, FakeDmo*) {
             ComPtr<TestBuffer> b = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(4096));
             DMO_OUTPUT_DATA_BUFFER db = {b.Get(), 0, 0, 0};
             DWORD dwStatus = 0;
             return c.Mo()->ProcessOutput(0, 1, &db, &dwStatus);
         },
         S_OK, {"a", "b"}, 2},
        {"GetInputStatus", "GetInputStatus", false,
         [](Container& c, FakeDmo*) {
             DWORD dwFlags = 0;
             return c.Mo()->GetInputStatus(0, &dwFlags);
         },
         S_OK, {"a", "b"}, 2},
        {"GetInputMaxLatency", "GetInputMaxLatency", false,
         [](Container& c, FakeDmo*) {
             REFERENCE_TIME rt = 0;
             return c.Mo()->GetInputMaxLatency(0, &rt);
         },
         S_OK, {"a", "b"}, 2},
        // The loaded DMO offers no persistence of its own, so Load stops
        // after appending it and puts the chain back.
        {"Load", "SetInputType", false,
         [](Container& c, FakeDmo*) {
             return LoadBytes(c.Persist().Get(),
                              Bytes().Type(kPcm).U32(16384).U32(1).Record(kClsidFake).U32(0).Get());
         },
         E_NOINTERFACE, {"a", "b"}, 0, DMO_E_TYPE_NOT_SET},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.operation);
        bool armed = false;
        std::optional<Nested> seen;
        DmoPtr spare = MakeDmo(Pass(kPcm));
        Container c;
        FakeDmoConfig config = Pass(kPcm);
        config.onCall = [&](FakeDmo&, const std::string& method) {
            if (!armed || method != k.trigger) return;
            armed = false;   // the calls back reach the fakes too
            seen = CallBackInto(c, spare.Get());
        };
        FakeDmoClass loaded(kClsidFake, config);
        DmoPtr a = MakeDmo(config), b = MakeDmo(config), n = MakeDmo(config);
        c.SetTypes(kPcm, kPcm);
        ASSERT_EQ(c.Chain()->AppendDmo(a.Get(), "a", 0, 0, nullptr, nullptr), S_OK);
        ASSERT_EQ(c.Chain()->AppendDmo(b.Get(), "b", 0, 0, nullptr, nullptr), S_OK);
        if (k.streamFirst) { ASSERT_EQ(c.Push(Ramp(16, 1)), S_OK); }

        armed = true;
        EXPECT_EQ(k.run(c, n.Get()), k.result);
        armed = false;
        ASSERT_TRUE(seen.has_value());
        for (const auto& e : seen->changes) EXPECT_EQ(e.second, E_UNEXPECTED) << e.first;
        for (const auto& e : seen->reads)
            EXPECT_EQ(e.second, e.first == "GetInputStatus" ? k.inputStatusInside : S_OK) << e.first;
        EXPECT_EQ(seen->count, k.countInside);
        EXPECT_EQ(c.Names(), k.chainAfter);
        if (k.result != S_OK) continue;

        // Nothing the refused calls asked for happened: the minimum buffer
        // size is as it was, and the chain streams whole blocks through.
        ComPtr<TestStream> saved = ComPtr<TestStream>::Adopt(TestStream::Create());
        ASSERT_EQ(c.Persist()->Save(saved.Get(), FALSE), S_OK);
        const std::vector<BYTE> bytes = saved->Bytes();
        const DWORD cbType = bytes[0] | bytes[1] << 8;
        EXPECT_EQ(bytes[4 + cbType] | bytes[5 + cbType] << 8, 16384);
        ASSERT_EQ(c.Mo()->Flush(), S_OK);
        const std::vector<BYTE> data = Ramp(48, 0x30);
        ASSERT_EQ(c.Push(data), S_OK);
        EXPECT_EQ(c.PullAll(), data);
    }
}

// A hosted DMO's property set whose calls run a callback.
class CallbackPropertySet final : public IKsPropertySet {
public:
    explicit CallbackPropertySet(std::function<void()> f) : m_f(std::move(f)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IKsPropertySet)) return E_NOINTERFACE;
        *ppv = static_cast<IKsPropertySet*>(this);
        AddRef();
        return S_OK;
    }
    // Lives on the test's stack; the count is only kept.
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++m_cRef); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--m_cRef); }
    HRESULT STDMETHODCALLTYPE Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override {
        m_f();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Get(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD, DWORD*) override {
        m_f();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID, DWORD, DWORD*) override {
        m_f();
        return S_OK;
    }

private:
    std::function<void()> m_f;
    std::atomic<LONG> m_cRef{1};
};

// Property-set requests walk the chain too: a DMO that edits the chain from
// one is refused, and the walk goes on over the chain it started with.
TEST_F(ReentryTest, EditsFromInsideAPropertySetRequestAreRefused) {
    Container c;
    c.SetTypes(kPcm, kPcm);
    std::vector<HRESULT> nested;
    CallbackPropertySet set([&] {
        nested.push_back(c.Chain()->RemoveDmo(0));
        nested.push_back(c.Chain()->RemoveAllDmos());
    });
    DmoPtr a = MakeDmo(Pass(kPcm)), b = MakeDmo(Pass(kPcm));
    a->AddInterface(IID_IKsPropertySet, &set);
    b->AddInterface(IID_IKsPropertySet, &set);
    ASSERT_EQ(c.Chain()->AppendDmo(a.Get(), "a", 0, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(c.Chain()->AppendDmo(b.Get(), "b", 0, 0, nullptr, nullptr), S_OK);
    ComPtr<IKsPropertySet> outer = Qi<IKsPropertySet>(c.Mo(), IID_IKsPropertySet);
    DWORD dw = 0;
    EXPECT_EQ(outer->Set(GUID_NULL, 0, nullptr, 0, &dw, sizeof(dw)), S_OK);
    EXPECT_EQ(outer->QuerySupported(GUID_NULL, 0, &dw), S_OK);
    EXPECT_EQ(nested, std::vector<HRESULT>(6, E_UNEXPECTED));
    EXPECT_EQ(c.Names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c.Chain()->RemoveAllDmos(), S_OK);
}

// A DMO that frees or allocates the container's resources from a type verdict
// during an insert used to get a link table sized for the old chain.
TEST_F(ReentryTest, ResourcesAskedForDuringAnInsertAreRefusedAndTheNewChainStreams) {
    for (const char* nested : {"AllocateStreamingResources", "FreeStreamingResources"}) {
        SCOPED_TRACE(nested);
        Container c;
        c.SetTypes(kPcm, kPcm);
        DmoPtr a = MakeDmo(Pass(kPcm));
        ASSERT_EQ(c.Chain()->AppendDmo(a.Get(), "a", 0, 0, nullptr, nullptr), S_OK);
        ASSERT_EQ(c.Mo()->AllocateStreamingResources(), S_OK);
        HRESULT hrNested = S_OK;
        FakeDmoConfig nc = Pass(kPcm);
        nc.inputVerdict = [&](DWORD, const DMO_MEDIA_TYPE*, DWORD) -> HRESULT {
            hrNested = std::string(nested) == "FreeStreamingResources" ? c.Mo()->FreeStreamingResources()
                                                                       : c.Mo()->AllocateStreamingResources();
            return S_OK;
        };
        DmoPtr n = MakeDmo(nc);
        EXPECT_EQ(c.Chain()->AppendDmo(n.Get(), "n", 0, 0, nullptr, nullptr), S_OK);
        EXPECT_EQ(hrNested, E_UNEXPECTED);
        const std::vector<BYTE> data = Ramp(40, 7);
        ASSERT_EQ(c.Push(data), S_OK);
        EXPECT_EQ(c.PullAll(), data);
        EXPECT_EQ(c.Mo()->FreeStreamingResources(), S_OK);
    }
}

// --- Threads ------------------------------------------------------------------------

// Appends find the end under the lock: each thread's nodes keep their order.
TEST_F(ReentryTest, ConcurrentAppendsKeepEachThreadsOrder) {
    Container c;
    c.SetTypes(kPcm, kPcm);
    constexpr int kEach = 300;
    std::atomic<int> refused{0};
    auto appender = [&](char tag) {
        ComPtr<IQvxDmoManager> m = c.Chain();
        for (int i = 0; i < kEach; ++i) {
            DmoPtr d = MakeDmo(Pass(kPcm));
            const std::string name = tag + std::to_string(i);
            if (m->AppendDmo(d.Get(), name.c_str(), 0, 0, nullptr, nullptr) != S_OK) ++refused;
        }
    };
    std::thread t1(appender, 'A'), t2(appender, 'B');
    t1.join();
    t2.join();
    EXPECT_EQ(refused.load(), 0);
    int next[2] = {0, 0};
    int outOfOrder = 0;
    for (const std::string& name : c.Names()) {
        int& expected = next[name[0] == 'A' ? 0 : 1];
        if (std::stoi(name.substr(1)) != expected) ++outOfOrder;
        expected = std::stoi(name.substr(1)) + 1;
    }
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(c.Chain()->GetDmoCount(), DWORD(2 * kEach));
    EXPECT_EQ(c.Chain()->RemoveAllDmos(), S_OK);
}

// Sixteen threads append, insert, remove and read at once: no append is ever
// refused, a removal is refused only for a position that is gone, and the
// count adds up.
TEST_F(ReentryTest, SixteenThreadMixNeverRefusesAnAppend) {
    Container c;
    c.SetTypes(kPcm, kPcm);
    constexpr int kThreads = 16;
    constexpr int kRounds = 60;
    std::atomic<int> appended{0}, removed{0}, unexpected{0};
    auto worker = [&](int seed) {
        ComPtr<IQvxDmoManager> m = c.Chain();
        for (int i = 0; i < kRounds; ++i) {
            switch ((i + seed) % 4) {
            case 0:
            case 1: {
                DmoPtr d = MakeDmo(Pass(kPcm));
                if (m->AppendDmo(d.Get(), "t", 0, 0, nullptr, nullptr) == S_OK) ++appended;
                else ++unexpected;
                break;
            }
            case 2: {
                const DWORD count = m->GetDmoCount();
                const HRESULT hr = m->RemoveDmo(count && i % 2 ? count - 1 : 0);
                if (hr == S_OK) ++removed;
                else if (hr != E_INVALIDARG) ++unexpected;
                break;
            }
            default: {
                DMO_MEDIA_TYPE mt = {};
                if (c.Mo()->GetOutputCurrentType(0, &mt) == S_OK) MoFreeMediaType(&mt);
                else ++unexpected;
                LPSTR psz = nullptr;
                if (SUCCEEDED(m->GetDmoName(0, &psz))) CoTaskMemFree(psz);
                break;
            }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(c.Chain()->GetDmoCount(), DWORD(appended.load() - removed.load()));
    EXPECT_EQ(c.Chain()->RemoveAllDmos(), S_OK);
}

// --- Nested containers in a stored chain ---------------------------------------------

// A chain of `levels` containers, each the only node of the one before.
std::vector<BYTE> NestedContainers(int levels) {
    Bytes b;
    for (int i = 1; i < levels; ++i) b.U32(0).U32(16384).U32(1).Record(CLSID_QvxContainerDMO);
    b.U32(0).U32(16384).U32(0).U32(0);   // the innermost: empty
    for (int i = 1; i < levels; ++i) b.U32(0);   // each level's output type, after its node
    return b.Get();
}

// Runs f on a thread with a 1 MiB stack, the size a Windows thread gets.
void OnSmallStack(std::function<void()> f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Nesting is allowed up to 16 containers on one thread; a stream that nests
// deeper is refused with E_FAIL instead of running the stack out.
TEST_F(ReentryTest, LoadBoundsTheNestingOfContainers) {
    ContainerClass containers;
    struct Case {
        int levels;
        HRESULT expected;
    };
    for (const Case& k : {Case{2, S_OK}, Case{16, S_OK}, Case{17, E_FAIL}, Case{3000, E_FAIL}}) {
        SCOPED_TRACE(k.levels);
        const std::vector<BYTE> bytes = NestedContainers(k.levels);
        HRESULT hr = S_OK;
        int depth = 0;
        OnSmallStack([&] {
            Container outer;
            hr = LoadBytes(outer.Persist().Get(), bytes);
            // Walk down the loaded levels.
            ComPtr<IQvxDmoManager> m = outer.Chain();
            for (depth = 1; m && m->GetDmoCount() == 1; ++depth) {
                ComPtr<IQvxDmoManager> inner;
                if (FAILED(m->GetDmoInterface(0, IID_IQvxDmoManager, inner.PutVoid()))) break;
                m = inner;
            }
        });
        EXPECT_EQ(hr, k.expected);
        if (k.expected == S_OK) { EXPECT_EQ(depth, k.levels); }
    }
}

// --- Containers inside containers, built through the API ------------------------

// `levels` containers, each the only node of the one before; [0] is the outermost.
std::vector<std::unique_ptr<Container>> ContainerTower(int levels) {
    std::vector<std::unique_ptr<Container>> tower;
    for (int i = 0; i < levels; ++i) tower.push_back(std::make_unique<Container>());
    // Built from the top down: every edit sees a container that holds nothing.
    for (int i = 1; i < levels; ++i)
        EXPECT_EQ(tower[i - 1]->Chain()->AppendDmo(tower[i]->Mo(), "inner", 0, 0, nullptr, nullptr), S_OK);
    return tower;
}

HRESULT SaveTo(IPersistStream* p, std::vector<BYTE>* pBytes) {
    ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create());
    const HRESULT hr = p->Save(s.Get(), FALSE);
    *pBytes = s->Bytes();
    return hr;
}

// A container never hosts itself, nor a container that holds it at any
// depth; the refused edit changes nothing.
TEST_F(ReentryTest, AContainerRefusesItselfAndEveryCycle) {
    struct Case {
        const char* what;
        int levels;   // a tower this tall, then its innermost gets the outermost
    };
    for (const Case& k : {Case{"itself", 1}, Case{"its holder", 2}, Case{"a holder three levels up", 4}}) {
        SCOPED_TRACE(k.what);
        std::vector<std::unique_ptr<Container>> tower = ContainerTower(k.levels);
        Container& inner = *tower.back();
        DmoPtr spare = MakeDmo(Pass(kPcm));
        ASSERT_EQ(inner.Chain()->AppendDmo(spare.Get(), "spare", 0, 0, nullptr, nullptr), S_OK);
        inner.SetTypes(kPcm, kPcm);
        const size_t callsBefore = spare->Calls().size();
        EXPECT_EQ(inner.Chain()->AppendDmo(tower[0]->Mo(), "cycle", 0, 0, nullptr, nullptr), E_INVALIDARG);
        EXPECT_EQ(inner.Chain()->InsertDmo(0, tower[0]->Mo(), "cycle", 0, 0, nullptr, nullptr), E_INVALIDARG);
        EXPECT_EQ(inner.Names(), std::vector<std::string>{"spare"});
        EXPECT_TRUE(Holds(inner.OutputType(), kPcm));
        EXPECT_EQ(spare->Calls().size(), callsBefore);   // nothing was renegotiated
        // Read-only walks still answer.
        DMO_MEDIA_TYPE mt = {};
        EXPECT_EQ(tower[0]->Mo()->GetOutputType(0, 0, &mt), S_OK);
        MoFreeMediaType(&mt);
    }
}

// Two threads each putting one container into the other: at most one wins.
TEST_F(ReentryTest, ConcurrentCrossInsertsNeverMakeACycle) {
    for (int round = 0; round < 200; ++round) {
        Container a, b;
        std::atomic<int> go{0};
        HRESULT hrA = S_OK, hrB = S_OK;
        std::thread t([&] {
            ++go;
            while (go.load() < 2) {}
            hrA = a.Chain()->AppendDmo(b.Mo(), "b", 0, 0, nullptr, nullptr);
        });
        ++go;
        while (go.load() < 2) {}
        hrB = b.Chain()->AppendDmo(a.Mo(), "a", 0, 0, nullptr, nullptr);
        t.join();
        ASSERT_FALSE(SUCCEEDED(hrA) && SUCCEEDED(hrB)) << round;
        // Break whatever held so the pair can go.
        a.Chain()->RemoveAllDmos();
        b.Chain()->RemoveAllDmos();
    }
}

// A cycle the container cannot see (a hosted DMO that calls back into its
// container for the same answer) ends in a failure, not a stack overflow.
TEST_F(ReentryTest, AWalkThatMeetsAHiddenCycleStops) {
    OnSmallStack([&] {
        Container c;
        FakeDmoConfig config = Pass(kPcm);
        config.onCall = [&c](FakeDmo&, const std::string& method) {
            if (method != "GetOutputType") return;
            DMO_MEDIA_TYPE mt = {};
            if (c.Mo()->GetOutputType(0, 0, &mt) == S_OK) MoFreeMediaType(&mt);
        };
        DmoPtr loop = MakeDmo(config);
        ASSERT_EQ(c.Chain()->AppendDmo(loop.Get(), "loop", 0, 0, nullptr, nullptr), S_OK);
        DMO_MEDIA_TYPE mt = {};
        if (c.Mo()->GetOutputType(0, 0, &mt) == S_OK) MoFreeMediaType(&mt);
        EXPECT_EQ(c.Chain()->RemoveAllDmos(), S_OK);
    });
}

// A holder whose last reference goes while its member asks about holders on
// another thread: the member's walk never reaches a holder being torn down.
TEST_F(ReentryTest, AHolderReleasedWhileItsMemberAsksUpwardsIsNotReachedWhileItGoes) {
    Container member;
    std::atomic<bool> stop{false};
    std::thread editor([&] {
        while (!stop.load()) {
            Container c;
            if (member.Chain()->AppendDmo(c.Mo(), "c", 0, 0, nullptr, nullptr) == S_OK) {
                EXPECT_EQ(member.Chain()->RemoveAllDmos(), S_OK);
            }
        }
    });
    for (int round = 0; round < 300; ++round) {
        auto holder = std::make_unique<Container>();
        ASSERT_EQ(holder->Chain()->AppendDmo(member.Mo(), "member", 0, 0, nullptr, nullptr), S_OK);
        holder.reset();
    }
    stop = true;
    editor.join();
}

// Answers for a container as its probe does, but holds the first walk down
// on its way back up until `pause` has run: a plain DMO that names this as
// its probe stands in the chain for that container.
class PausingProbe final : public IQvxChainProbe {
public:
    explicit PausingProbe(IQvxChainProbe* pInner) : m_pInner(pInner) {}
    std::function<void()> pause;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQvxChainProbe)) return E_NOINTERFACE;
        *ppv = static_cast<IQvxChainProbe*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++m_cRef); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--m_cRef); }
    HRESULT STDMETHODCALLTYPE ProbeNesting(IUnknown* pTarget, DWORD cLevelsLeft, DWORD* pcLevels) override {
        const HRESULT hr = m_pInner->ProbeNesting(pTarget, cLevelsLeft, pcLevels);
        if (std::function<void()> f = std::exchange(pause, nullptr)) f();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE AddHolder(IQvxChainProbe* p) override { return m_pInner->AddHolder(p); }
    HRESULT STDMETHODCALLTYPE RemoveHolder(IQvxChainProbe* p) override { return m_pInner->RemoveHolder(p); }
    HRESULT STDMETHODCALLTYPE ProbeHolders(DWORD cLevelsLeft, DWORD* pcLevels) override {
        return m_pInner->ProbeHolders(cLevelsLeft, pcLevels);
    }

private:
    IQvxChainProbe* m_pInner;
    std::atomic<LONG> m_cRef{1};
};

// A holder taken on above a tower while another tower goes in below it:
// each fits alone, together they nest one level deeper than a load accepts.
// The edit above is held between its look down and its record upwards
// while the edit below runs whole; one of them is refused all the same.
TEST_F(ReentryTest, EditsAboveAndBelowAtOnceNeverNestTooDeep) {
    Container top;
    std::vector<std::unique_ptr<Container>> upper = ContainerTower(7), lower = ContainerTower(8);
    Container head;   // upper[0] stands below head through a plain DMO and the pausing probe
    PausingProbe probe(Qi<IQvxChainProbe>(upper[0]->Mo(), IID_IQvxChainProbe).Get());
    FakeDmoConfig config = Pass(kPcm);
    config.extraInterfaces.push_back({IID_IQvxChainProbe, &probe});
    DmoPtr bridge = MakeDmo(config);
    ASSERT_EQ(head.Chain()->AppendDmo(bridge.Get(), "bridge", 0, 0, nullptr, nullptr), S_OK);

    HRESULT hrBelow = E_PENDING;
    probe.pause = [&] {
        std::thread below([&] {
            hrBelow = upper.back()->Chain()->AppendDmo(lower[0]->Mo(), "lower", 0, 0, nullptr, nullptr);
        });
        below.join();
    };
    const HRESULT hrAbove = top.Chain()->AppendDmo(head.Mo(), "head", 0, 0, nullptr, nullptr);
    EXPECT_NE(hrBelow, E_PENDING);
    EXPECT_FALSE(hrAbove == S_OK && hrBelow == S_OK);
    EXPECT_TRUE(hrAbove == S_OK || hrBelow == S_OK);

    top.Chain()->RemoveAllDmos();
    head.Chain()->RemoveAllDmos();
    for (auto& c : upper) c->Chain()->RemoveAllDmos();
}

// Edits never build deeper nesting than a load accepts, and what saves loads.
TEST_F(ReentryTest, NestingBuiltThroughTheApiStaysWithinWhatLoads) {
    ContainerClass containers;
    OnSmallStack([&] {
        // Bottom up: a tower of 16 fits in nothing more.
        std::vector<std::unique_ptr<Container>> tower = ContainerTower(16);
        Container top;
        EXPECT_EQ(top.Chain()->AppendDmo(tower[0]->Mo(), "deep", 0, 0, nullptr, nullptr), E_FAIL);
        EXPECT_EQ(top.Chain()->GetDmoCount(), 0u);
        EXPECT_EQ(top.Chain()->AppendDmo(tower[1]->Mo(), "deep", 0, 0, nullptr, nullptr), S_OK);

        // 16 levels save and load back whole.
        std::vector<BYTE> saved;
        ASSERT_EQ(SaveTo(top.Persist().Get(), &saved), S_OK);
        Container loaded;
        EXPECT_EQ(LoadBytes(loaded.Persist().Get(), saved), S_OK);
        int depth = 1;
        for (ComPtr<IQvxDmoManager> m = loaded.Chain(); m->GetDmoCount() == 1; ++depth) {
            ComPtr<IQvxDmoManager> next;
            ASSERT_EQ(m->GetDmoInterface(0, IID_IQvxDmoManager, next.PutVoid()), S_OK);
            m = next;
        }
        EXPECT_EQ(depth, 16);

        // The levels above count too: the bottom of a tower of 16 takes no
        // further container while either holder of its second level holds it.
        Container extra;
        EXPECT_EQ(tower.back()->Chain()->AppendDmo(extra.Mo(), "extra", 0, 0, nullptr, nullptr), E_FAIL);
        EXPECT_EQ(top.Chain()->RemoveAllDmos(), S_OK);
        EXPECT_EQ(tower.back()->Chain()->AppendDmo(extra.Mo(), "extra", 0, 0, nullptr, nullptr), E_FAIL);
        EXPECT_EQ(tower[0]->Chain()->RemoveAllDmos(), S_OK);
        EXPECT_EQ(tower.back()->Chain()->AppendDmo(extra.Mo(), "extra", 0, 0, nullptr, nullptr), S_OK);
        EXPECT_EQ(tower.back()->Chain()->RemoveAllDmos(), S_OK);
    });
}

// Built from the top down, a tower stops at the depth a load accepts, and
// the deepest one streams whole on a thread with a Windows-sized stack.
TEST_F(ReentryTest, ATowerBuiltFromTheTopStopsAtTheLoadDepthAndStreams) {
    OnSmallStack([&] {
        std::vector<std::unique_ptr<Container>> tower;
        tower.push_back(std::make_unique<Container>());
        for (int i = 0; i < 1600; ++i) {
            auto next = std::make_unique<Container>();
            if (tower.back()->Chain()->AppendDmo(next->Mo(), "inner", 0, 0, nullptr, nullptr) != S_OK) break;
            tower.push_back(std::move(next));
        }
        EXPECT_EQ(tower.size(), size_t(16));
        ComPtr<IMediaObjectInPlace> clone;
        EXPECT_EQ(Qi<IMediaObjectInPlace>(tower[0]->Mo(), IID_IMediaObjectInPlace)->Clone(clone.Put()), S_OK);
        DmoPtr last = MakeDmo(Pass(kPcm));
        ASSERT_EQ(tower.back()->Chain()->AppendDmo(last.Get(), "last", 0, 0, nullptr, nullptr), S_OK);
        tower[0]->SetTypes(kPcm, kPcm);
        const std::vector<BYTE> input = Ramp(4096, 3);
        EXPECT_EQ(tower[0]->Push(input), S_OK);
        EXPECT_EQ(tower[0]->PullAll(), input);
        // In place too.
        ComPtr<IMediaObjectInPlace> inPlace = Qi<IMediaObjectInPlace>(tower[0]->Mo(), IID_IMediaObjectInPlace);
        std::vector<BYTE> bytes = input;
        EXPECT_EQ(inPlace->Process(ULONG(bytes.size()), bytes.data(), 0, DMO_INPLACE_NORMAL), S_OK);
        EXPECT_EQ(bytes, input);
        for (auto& c : tower) c->Chain()->RemoveAllDmos();
    });
}

// A load that fails leaves the chain, its types and its minimum as they were.
TEST_F(ReentryTest, AFailedLoadLeavesTheChainAsItWas) {
    ContainerClass containers;
    Container c;
    DmoPtr a = MakeDmo(Pass(kPcm)), b = MakeDmo(Pass(kPcm));
    ASSERT_EQ(c.Chain()->AppendDmo(a.Get(), "a", 0, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(c.Chain()->AppendDmo(b.Get(), "b", 0, 0, nullptr, nullptr), S_OK);
    c.SetTypes(kPcm, kPcm);
    ASSERT_EQ(c.Chain()->SetMinBufferSize(777), S_OK);
    std::vector<BYTE> before;
    ASSERT_EQ(SaveTo(c.Persist().Get(), &before), S_OK);
    // {0BADC1A5-0000-0000-0000-000000000001}: not registered.
    constexpr CLSID kNowhere = {0x0BADC1A5, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
    } cases[] = {
        {"cut short", Bytes().U32(0).U32(4096).U32(2).Record(CLSID_QvxContainerDMO).Get()},
        {"class not registered",
         Bytes().Type(kPcm).U32(4096).U32(2).Record(CLSID_QvxContainerDMO).U32(0).U32(16384).U32(0).U32(0)
             .Record(kNowhere).Get()},
        {"nested too deep", NestedContainers(17)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        OnSmallStack([&] { EXPECT_TRUE(FAILED(LoadBytes(c.Persist().Get(), k.bytes))); });
        EXPECT_EQ(c.Names(), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(c.Hosted(0).Get(), static_cast<IMediaObject*>(a.Get()));
        EXPECT_EQ(c.Hosted(1).Get(), static_cast<IMediaObject*>(b.Get()));
        EXPECT_TRUE(Holds(c.OutputType(), kPcm));
        std::vector<BYTE> after;
        ASSERT_EQ(SaveTo(c.Persist().Get(), &after), S_OK);
        EXPECT_EQ(after, before);
        EXPECT_EQ(c.Push(Ramp(16, 1)), S_OK);
        EXPECT_EQ(c.PullAll(), Ramp(16, 1));
    }
}

// --- Operator new failing --------------------------------------------------------------

// The sample DMOs, registered by class for the loads below.
class SampleClasses {
public:
    SampleClasses() : m_cookies(GetSampleDmoCount()) {
        EXPECT_EQ(RegisterSampleDmoClassObjects(m_cookies.data()), S_OK);
    }
    ~SampleClasses() { RevokeSampleDmoClassObjects(m_cookies.data()); }

private:
    std::vector<DWORD> m_cookies;
};

const CLSID& SampleClsid(const char* name) { return *FindSampleDmo(name)->pclsid; }

// Each operation runs with the k-th operator new failing, for every k it
// reaches, then likewise task memory. No exception leaves it; it answers
// S_OK or E_OUTOFMEMORY, and after a failure the chain and the container's
// output type are as they were.
TEST_F(ReentryTest, FailingOperatorNewGivesOutOfMemoryAndChangesNothing) {
    SampleClasses classes;
    const TestType pcm = MakePcmType(2, 16000, 16);
    std::vector<BYTE> saved;
    {
        Container c;
        c.SetTypes(pcm, pcm);
        ASSERT_EQ(c.Chain()->AppendDmoByClsid(SampleClsid("gain"), "g", nullptr, 0, 0, nullptr, nullptr), S_OK);
        ASSERT_EQ(c.Chain()->AppendDmoByClsid(SampleClsid("copy"), "c", nullptr, 0, 0, nullptr, nullptr), S_OK);
        ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create());
        ASSERT_EQ(c.Persist()->Save(s.Get(), TRUE), S_OK);
        saved = s->Bytes();
    }
    struct Case {
        const char* name;
        std::function<HRESULT(Container&, IMediaObject*)> run;
        std::vector<std::string> after;   // the chain once it succeeded
    };
    const std::vector<Case> cases = {
        {"AppendDmo", [](Container& c, IMediaObject* d) { return c.Chain()->AppendDmo(d, "n", 0, 0, nullptr, nullptr); },
         {"g", "n"}},
        {"InsertDmo",
         [](Container& c, IMediaObject* d) { return c.Chain()->InsertDmo(0, d, "n", 0, 0, nullptr, nullptr); },
         {"n", "g"}},
        {"AppendDmoByClsid",
         [](Container& c, IMediaObject*) {
             return c.Chain()->AppendDmoByClsid(SampleClsid("copy"), "n", nullptr, 0, 0, nullptr, nullptr);
         },
         {"g", "n"}},
        {"RemoveDmo", [](Container& c, IMediaObject*) { return c.Chain()->RemoveDmo(0); }, {}},
        {"SetInputType", [](Container& c, IMediaObject*) { return c.Mo()->SetInputType(0, kPcm48.Get(), 0); },
         {"g"}},
        {"Load",
         [&](Container& c, IMediaObject*) {
             ComPtr<TestStream> s;
             {
                 const QvxNewFailureSuspend notCounted;   // the test's own stream
                 *s.Put() = TestStream::Create(saved);
             }
             return c.Persist()->Load(s.Get());
         },
         {"g", "c"}},
    };
    // Operator new fails in turn, then task memory; the latter is counted
    // over a clean run first.
    for (const bool taskMemory : {false, true})
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SCOPED_TRACE(taskMemory ? "task memory" : "operator new");
        long cTaskAllocs = 0;
        if (taskMemory) {
            Container c;
            c.SetTypes(pcm, pcm);
            ASSERT_EQ(c.Chain()->AppendDmoByClsid(SampleClsid("gain"), "g", nullptr, 0, 0, nullptr, nullptr), S_OK);
            ComPtr<IMediaObject> d = Create(SampleClsid("copy"));
            const ULONGLONG before = QvxTaskMemAllocCount();
            ASSERT_EQ(k.run(c, d.Get()), S_OK);
            cTaskAllocs = long(QvxTaskMemAllocCount() - before);
        }
        bool reachedEnd = false;
        for (long n = 1; n < 2000 && !reachedEnd; ++n) {
            SCOPED_TRACE(n);
            Container c;
            c.SetTypes(pcm, pcm);
            ASSERT_EQ(c.Chain()->AppendDmoByClsid(SampleClsid("gain"), "g", nullptr, 0, 0, nullptr, nullptr), S_OK);
            ComPtr<IMediaObject> d = Create(SampleClsid("copy"));
            HRESULT hr = E_FAIL;
            bool threw = false;
            if (taskMemory)
                QvxTaskMemFailAfter(n);
            else
                QvxFailNewAfter(n);
            try {
                hr = k.run(c, d.Get());
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            reachedEnd = taskMemory ? n > cTaskAllocs : QvxNewFailurePending();
            QvxTaskMemFailAfter(0);
            QvxNewFailureDisarm();
            ASSERT_FALSE(threw);
            // A node whose name could not be copied has none; a hosted DMO
            // short of task memory may refuse a type instead.
            if (hr == E_OUTOFMEMORY || (taskMemory && FAILED(hr))) {
                EXPECT_EQ(c.Names(), std::vector<std::string>{"g"});
            } else {
                EXPECT_EQ(hr, S_OK) << std::hex << hr;
                if (taskMemory) {
                    EXPECT_EQ(c.Names().size(), k.after.size());
                } else {
                    EXPECT_EQ(c.Names(), k.after);
                }
            }
            // A shortage is no refusal: the container keeps its output type.
            if (FAILED(hr) || std::string(k.name) != "SetInputType") {
                EXPECT_TRUE(Holds(c.OutputType(), pcm));
            }
            EXPECT_FALSE(reachedEnd && hr != S_OK);
        }
        EXPECT_TRUE(reachedEnd) << "the operation never ran without a failure";
    }
}

// --- Type changes that fail --------------------------------------------------------------

// A refused type change changes nothing, data inside the chain included: a
// remainder waiting for the first DMO's next block and input a DMO holds come
// out once the stream goes on.
TEST_F(ReentryTest, RefusedTypeChangeKeepsTheDataInsideTheChain) {
    struct Case {
        const char* name;
        bool input;
        int refuser;   // 0 the first DMO, 1 the last
        HRESULT answer;
        HRESULT expected;
    };
    const Case cases[] = {
        {"input refused by the first DMO", true, 0, DMO_E_TYPE_NOT_ACCEPTED, DMO_E_TYPE_NOT_ACCEPTED},
        {"input refused by the first DMO with S_FALSE", true, 0, S_FALSE, DMO_E_TYPE_NOT_ACCEPTED},
        {"input refused further down", true, 1, DMO_E_TYPE_NOT_ACCEPTED, E_FAIL},
        {"output refused by the last DMO", false, 1, DMO_E_TYPE_NOT_ACCEPTED, DMO_E_TYPE_NOT_ACCEPTED},
        {"output refused with S_FALSE", false, 1, S_FALSE, DMO_E_TYPE_NOT_ACCEPTED},
    };
    for (const Case& k : cases) {
        for (bool pullFirst : {true, false}) {
            SCOPED_TRACE(::testing::Message() << k.name << (pullFirst ? ", output pulled" : ", output waiting"));
            Container c;
            c.SetTypes(kPcm, kPcm);
            FakeDmoConfig first = Pass(kPcm);
            first.inputSize = 8;
            first.inputStreamFlags = DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE;
            DmoPtr dmos[2] = {MakeDmo(first), MakeDmo(Pass(kPcm))};
            for (DmoPtr& d : dmos) ASSERT_EQ(c.Chain()->AppendDmo(d.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
            FakeDmo* pFirst = dmos[0].Get();
            const HRESULT answer = k.answer;
            TypeVerdict refuse;
            if (k.input && k.refuser == 1) {
                // The second DMO takes nothing from a first DMO that has the new type.
                refuse = [pFirst, answer](DWORD, const DMO_MEDIA_TYPE*, DWORD) {
                    return Holds(pFirst->InputType(0), kPcm48) ? answer : S_OK;
                };
            } else {
                refuse = Verdict::AnswerIf([](const DMO_MEDIA_TYPE* pmt) { return kPcm48.Equals(pmt); }, answer);
            }
            (k.input ? dmos[k.refuser]->Config().inputVerdict : dmos[k.refuser]->Config().outputVerdict) = refuse;

            const std::vector<BYTE> head = Ramp(12, 0x10), tail = Ramp(4, 0x80);
            ASSERT_EQ(c.Push(head), S_OK);   // 8 bytes go in, 4 wait for the next block
            std::vector<BYTE> out;
            if (pullFirst) out = c.PullAll();
            const HRESULT hr =
                k.input ? c.Mo()->SetInputType(0, kPcm48.Get(), 0) : c.Mo()->SetOutputType(0, kPcm48.Get(), 0);
            EXPECT_EQ(hr, k.expected);
            EXPECT_TRUE(pFirst->ResourcesAllocated());
            EXPECT_TRUE(Holds(c.OutputType(), kPcm));
            EXPECT_TRUE(Holds(pFirst->InputType(0), kPcm));
            out = Join(out, c.PullAll());
            ASSERT_EQ(c.Push(tail), S_OK);
            out = Join(out, c.PullAll());
            EXPECT_EQ(out, Join(head, tail));
        }
    }
}

// A sample DMO drops what it holds when its types are cleared: while it
// holds input, neither a type test nor a refused type may clear them.
TEST_F(ReentryTest, TypeTestsAndRefusalsKeepWhatASampleDmoHolds) {
    const TestType pcm = MakePcmType(2, 16000, 16);
    const TestType same = MakePcmType(2, 16000, 16).SetSampleSize(0);   // taken by the sample
    const TestType refused = MakePcmType(2, 16000, 8);                     // refused by it
    struct Case {
        const char* name;
        const TestType* type;
        DWORD flags;
        HRESULT expected;
    };
    const Case cases[] = {
        {"test of a type it takes", &same, DMO_SET_TYPEF_TEST_ONLY, S_OK},
        {"test of a type it refuses", &refused, DMO_SET_TYPEF_TEST_ONLY, DMO_E_TYPE_NOT_ACCEPTED},
        {"setting of a type it refuses", &refused, 0, DMO_E_TYPE_NOT_ACCEPTED},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Container c;
        c.SetTypes(pcm, pcm);
        ComPtr<IMediaObject> gain = Create(SampleClsid("gain"));
        ASSERT_EQ(c.Chain()->AppendDmo(gain.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
        const std::vector<BYTE> data(256, 0);
        ASSERT_EQ(c.Push(data), S_OK);   // the sample holds it until asked for output
        EXPECT_EQ(c.Mo()->SetInputType(0, k.type->Get(), k.flags), k.expected);
        EXPECT_EQ(c.PullAll().size(), data.size());
    }
}

// The last DMO drops its type before it refuses a new one: the container puts
// the old type back, keeps its own, and goes on streaming.
TEST_F(ReentryTest, FailedOutputTypeGivesTheLastDmoItsTypeBack) {
    Container c;
    c.SetTypes(kPcm, kPcm);
    DmoPtr a = MakeDmo(Pass(kPcm)), b = MakeDmo(Pass(kPcm));
    FakeDmo* pb = b.Get();
    b->Config().outputVerdict = [pb](DWORD, const DMO_MEDIA_TYPE* pmt, DWORD) -> HRESULT {
        if (!kPcm48.Equals(pmt)) return S_OK;
        pb->SetOutputType(0, nullptr, DMO_SET_TYPEF_CLEAR);
        return E_OUTOFMEMORY;
    };
    ASSERT_EQ(c.Chain()->AppendDmo(a.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(c.Chain()->AppendDmo(b.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(c.Mo()->SetOutputType(0, kPcm48.Get(), 0), E_OUTOFMEMORY);
    EXPECT_TRUE(Holds(c.OutputType(), kPcm));
    EXPECT_TRUE(Holds(b->OutputType(0), kPcm));
    const std::vector<BYTE> data = Ramp(32, 3);
    ASSERT_EQ(c.Push(data), S_OK);
    EXPECT_EQ(c.PullAll(), data);
}

// The same with a sample DMO whose copy of the new type cannot be made: for
// every task-memory allocation the change makes, a failed change leaves the
// container and the sample with the type they had, and streaming goes on.
TEST_F(ReentryTest, OutputTypeChangeFailingForMemoryLeavesTheChainWhole) {
    const TestType pcm = MakePcmType(2, 16000, 16);
    const TestType other = MakePcmType(2, 16000, 16).SetSampleSize(0);   // same format, other record
    ULONGLONG cAllocations = 0;
    for (LONG n = 0; n == 0 || ULONGLONG(n) <= cAllocations; ++n) {
        SCOPED_TRACE(n);
        Container c;
        c.SetTypes(pcm, pcm);
        ComPtr<IMediaObject> gain = Create(SampleClsid("gain"));
        ASSERT_EQ(c.Chain()->AppendDmo(gain.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
        const ULONGLONG before = QvxTaskMemAllocCount();
        QvxTaskMemFailAfter(n);
        const HRESULT hr = c.Mo()->SetOutputType(0, other.Get(), 0);
        QvxTaskMemFailAfter(0);
        if (n == 0) cAllocations = QvxTaskMemAllocCount() - before;
        const TestType& want = hr == S_OK ? other : pcm;
        EXPECT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY) << std::hex << hr;
        EXPECT_TRUE(Holds(c.OutputType(), want));
        EXPECT_TRUE(Holds(CurrentOutputOf(gain.Get()), want));
        const std::vector<BYTE> data(64, 0);
        ASSERT_EQ(c.Push(data), S_OK);
        EXPECT_EQ(c.PullAll().size(), data.size());
    }
    EXPECT_GT(cAllocations, 0u);
}

// A sample DMO that cannot copy a new type keeps the one it had.
TEST_F(ReentryTest, SampleKeepsItsTypeWhenTheNewOneCannotBeCopied) {
    for (bool input : {true, false}) {
        SCOPED_TRACE(input ? "input" : "output");
        ComPtr<IMediaObject> gain = Create(SampleClsid("gain"));
        const TestType pcm = MakePcmType(2, 16000, 16);
        ASSERT_EQ(gain->SetInputType(0, pcm.Get(), 0), S_OK);
        ASSERT_EQ(gain->SetOutputType(0, pcm.Get(), 0), S_OK);
        QvxTaskMemFailAfter(1);
        const TestType other = MakePcmType(2, 16000, 16).SetSampleSize(0);
        EXPECT_EQ(input ? gain->SetInputType(0, other.Get(), 0) : gain->SetOutputType(0, other.Get(), 0),
                  E_OUTOFMEMORY);
        QvxTaskMemFailAfter(0);
        DMO_MEDIA_TYPE mt = {};
        ASSERT_EQ(input ? gain->GetInputCurrentType(0, &mt) : gain->GetOutputCurrentType(0, &mt), S_OK);
        EXPECT_TRUE(pcm.Equals(&mt));
        MoFreeMediaType(&mt);
    }
}

// --- State the faces do not show ----------------------------------------------------------

class ProbeManager : public CQvxDmoManager {
public:
    explicit ProbeManager(DWORD cbMinBuffer) : CQvxDmoManager(cbMinBuffer) {}
    using CQvxDmoManager::m_pLinks;
};

class Manager {
public:
    Manager() : m_p(new ProbeManager(16384)) { m_p->NonDelegatingUnknown()->AddRef(); }
    ~Manager() { m_p->NonDelegatingUnknown()->Release(); }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    IQvxDmoManager* operator->() { return m_p; }
    IMediaObject* Mo() { return m_p; }
    ProbeManager* Core() { return m_p; }

private:
    ProbeManager* m_p;
};

// An edit clears a test-only mark left by an earlier type test: a new last
// node that refuses the container's output type then clears that type.
TEST_F(ReentryTest, EditsClearTheTestOnlyMarkBeforeTheyRenegotiate) {
    for (bool remove : {true, false}) {
        SCOPED_TRACE(remove ? "RemoveDmo" : "InsertDmo");
        Manager m;
        ASSERT_EQ(m.Mo()->SetInputType(0, kPcm.Get(), 0), S_OK);
        // a gives kPcm only; b turns kPcm into kPcm48.
        FakeDmoConfig ac = Pass(kPcm);
        ac.outputVerdict = Verdict::AcceptMatching({kPcm});
        FakeDmoConfig bc;
        bc.OfferInput(0, kPcm).OfferOutput(0, kPcm48);
        DmoPtr a = MakeDmo(ac), b = MakeDmo(bc);
        if (remove) { ASSERT_EQ(m->AppendDmo(a.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK); }
        ASSERT_EQ(m->AppendDmo(b.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
        ASSERT_EQ(m.Mo()->SetOutputType(0, kPcm48.Get(), 0), S_OK);
        // A test leaves its mark behind; the edit must not run under it. The
        // new last node, a, refuses kPcm48.
        m.Mo()->SetOutputType(0, kPcm48.Get(), DMO_SET_TYPEF_TEST_ONLY);
        const HRESULT hr = remove ? m->RemoveDmo(1) : m->InsertDmo(1, a.Get(), nullptr, 0, 0, nullptr, nullptr);
        EXPECT_EQ(hr, S_OK);
        DMO_MEDIA_TYPE mt = {};
        EXPECT_EQ(m.Mo()->GetOutputCurrentType(0, &mt), DMO_E_TYPE_NOT_SET);
        MoFreeMediaType(&mt);
    }
}

// A minimum link size of 1 is used as given: each inner link is then sized
// by its two DMOs alone.
TEST_F(ReentryTest, MinimumLinkSizeOfOneLeavesTheSizeToTheDmos) {
    struct Case {
        DWORD minimum, outSize, inSize, expected;
    };
    for (const Case& k : {Case{1, 100, 28, 128}, Case{1, 0, 0, 1}, Case{1, 0, 3, 3}, Case{200, 100, 28, 200}}) {
        SCOPED_TRACE(::testing::Message() << k.minimum << " " << k.outSize << "+" << k.inSize);
        Manager m;
        ASSERT_EQ(m.Mo()->SetInputType(0, kPcm.Get(), 0), S_OK);
        ASSERT_EQ(m.Mo()->SetOutputType(0, kPcm.Get(), 0), S_OK);
        FakeDmoConfig up = Pass(kPcm), down = Pass(kPcm);
        up.outputSize = k.outSize;
        down.inputSize = k.inSize;
        DmoPtr a = MakeDmo(up), b = MakeDmo(down);
        ASSERT_EQ(m->AppendDmo(a.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
        ASSERT_EQ(m->AppendDmo(b.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
        ASSERT_EQ(m->SetMinBufferSize(k.minimum), S_OK);
        ASSERT_EQ(m.Mo()->AllocateStreamingResources(), S_OK);
        ASSERT_NE(m.Core()->m_pLinks, nullptr);
        EXPECT_EQ(m.Core()->m_pLinks[1].cbSize, k.expected);
    }
}

// Load takes the format block's length from the block's own length field;
// the stored size field, whatever it says, is not read.
TEST_F(ReentryTest, LoadReadsTheFormatBlockByTheBlockLength) {
    for (DWORD field : {0u, 5u, 18u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(field);
        const std::vector<BYTE> bytes = Bytes().Type(kPcm, field).U32(512).U32(0).Type(kPcm, field).Get();
        ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create(bytes));
        Container c;
        ASSERT_EQ(c.Persist()->Load(s.Get()), S_OK);
        EXPECT_EQ(s->Position(), bytes.size());
        DMO_MEDIA_TYPE mt = {};
        ASSERT_EQ(c.Mo()->GetInputCurrentType(0, &mt), S_OK);
        EXPECT_TRUE(kPcm.Equals(&mt));
        MoFreeMediaType(&mt);
        EXPECT_TRUE(Holds(c.OutputType(), kPcm));
    }
}

}  // namespace
