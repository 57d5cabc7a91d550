// The container's IMediaObject face: argument checks and their order, the
// empty chain's answers, type setting (tests, clearing, refusals, restores),
// types-set with optional output streams, the fan-out operations, input
// status, the implicit allocation of processing, and the client lock.
#include "chain/DmoManager.h"

#include "kit/FakeDmo.h"
#include "kit/QvxTest.h"
#include "kit/TestBuffer.h"
#include "support/ComPtr.h"

#include <qvx_platform_hooks.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives a DMO container through its IMediaObject interface and compares its answers with what
// hosted fakes were asked and told. Most tests make a Manager, fill it through BuildChain from
// FakeDmoConfig values, call the container, then read the outcome back with Current, TypesSet and
// the fakes' call logs. BuildChain empties those logs once its setup is done, so counts and call
// positions in a test start from that point. Allocation failures are injected with
// QvxTaskMemFailAfter and switched off again with 0. The lock tests hold the client lock on a
// second thread and use a pair of promises to fix the order of steps.
class ContainerFaceTest : public QvxTest {};

using DmoPtr = ComPtr<FakeDmo>;
using BufferPtr = ComPtr<TestBuffer>;

// Makes m_pLinks reachable from the tests. They use it as the sign that the link table exists:
// non-null after a successful allocation, null again once the streaming resources are freed.
class ProbeManager : public CQvxDmoManager {
public:
    explicit ProbeManager(DWORD cbMinBuffer) : CQvxDmoManager(cbMinBuffer) {}
    using CQvxDmoManager::m_pLinks;
};

// Holds a manager through its non-delegating unknown, as the container does.
class Manager {
public:
    // The reference is taken on the non-delegating unknown and given back on the same one in the
    // destructor. m_p itself counts nothing, so the pointers handed out by Mo, Chain and Core are
    // good only while this Manager lives.
    Manager() : m_p(new ProbeManager(16384)) { m_p->NonDelegatingUnknown()->AddRef(); }
    // Giving up this reference ends the container, and with it the types it stores;
    // StoredTypesHoldTheirUnknownWhileStored relies on that when its inner scope closes.
    ~Manager() { m_p->NonDelegatingUnknown()->Release(); }
    // A copy would release the same object a second time for one AddRef, so copying is ruled out.
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The arrow reaches the IMediaObject face, so m->X is a client's call on the container, while
    // m.Chain() edits the chain and m.Core() reaches into the object.
    IMediaObject* operator->() { return m_p; }
    IMediaObject* Mo() { return m_p; }
    IQvxDmoManager* Chain() { return m_p; }
    ProbeManager* Core() { return m_p; }

private:
    ProbeManager* m_p;
};

// The starting type of most tests. The others differ from it by a known amount, so a test can
// choose a type that matches in all but the format block, or one that differs in subtype as well.
const TestType kPcm = MakePcmType(2, 44100, 16);
const TestType kPcm48 = MakePcmType(2, 48000, 16);   // same GUIDs, other format block
const TestType kFloat = MakeFloatType(2, 44100);      // other subtype
// 24-bit PCM, used to tell a type passed on as given from one that was replaced by the substituted
// form.
const TestType kPacked24 = MakePcmType(2, 48000, 24);

// Adopt takes over the reference that comes from Create and adds none, so the DmoPtr is the one
// owner until the fake is appended to a chain.
DmoPtr MakeDmo(const FakeDmoConfig& config = FakeDmoConfig()) { return DmoPtr::Adopt(FakeDmo::Create(config)); }

// Offering t does not limit the fake to t: a DMO made from Pass(kPcm) still accepts kFloat or
// kPcm48 when asked to. A test that needs a refusal has to install a verdict.
FakeDmoConfig Pass(const TestType& t) {
    FakeDmoConfig c;
    c.Offer(t);
    return c;
}

// The lambda keeps its own copy of t, because the verdict is stored in a fake's configuration and
// runs long after this call has returned.
TypeVerdict AnswerFor(const TestType& t, HRESULT hr) {
    return Verdict::AnswerIf([t](const DMO_MEDIA_TYPE* pmt) { return t.Equals(pmt); }, hr);
}

// False for an empty optional as well as for another type. EXPECT_TRUE(Holds(...)) therefore also
// proves that a type is set, while a false result does not tell the two cases apart.
bool Holds(const std::optional<TestType>& got, const TestType& want) { return got && want.Equals(got->Get()); }

// Reads a type the way a client would. A result other than S_OK becomes an empty optional, so
// tests that care about the exact error call the container directly.
std::optional<TestType> Current(Manager& m, bool input) {
    DMO_MEDIA_TYPE mt = {};
    const HRESULT hr = input ? m->GetInputCurrentType(0, &mt) : m->GetOutputCurrentType(0, &mt);
    if (hr != S_OK) return std::nullopt;
    // t has to be built before the next line, which frees the format block and the unknown that mt
    // holds.
    TestType t(mt);
    MoFreeMediaType(&mt);
    return t;
}

// types-set, read through the one call that needs it and changes nothing.
bool TypesSet(Manager& m) {
    DWORD flags = 0;
    // Just the one code means that types are missing; another failure would read as "set".
    return m->GetInputStatus(0, &flags) != DMO_E_TYPE_NOT_SET;
}

// A chain of DMOs that pass kPcm, with the container's types both kPcm.
std::vector<DmoPtr> BuildChain(Manager& m, std::vector<FakeDmoConfig> configs, bool setTypes = true) {
    std::vector<DmoPtr> dmos;
    // The input type goes in while the chain is still empty and the output type after the last
    // append, so the output type is set on the finished chain and reaches its last DMO. With
    // setTypes false the test sets both itself, or checks what happens without them.
    if (setTypes) {
        EXPECT_EQ(m->SetInputType(0, kPcm.Get(), 0), S_OK);
    }
    for (const FakeDmoConfig& c : configs) {
        dmos.push_back(MakeDmo(c));
        // The two zeros choose the DMO's input and output stream. Tests that need other streams
        // call AppendDmo themselves.
        EXPECT_EQ(m.Chain()->AppendDmo(dmos.back().Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
    }
    if (setTypes) {
        EXPECT_EQ(m->SetOutputType(0, kPcm.Get(), 0), S_OK);
    }
    // Connecting the chain makes calls on the fakes too. Without this, counts such as "Flush was
    // called once" or positions such as "the second SetInputType" would include the setup.
    for (DmoPtr& d : dmos) d->ClearCalls();
    return dmos;
}

// --- Argument checks ----------------------------------------------------------------

struct Probe {
    // Shown through SCOPED_TRACE, since the rows share one expectation and a failure would not say
    // which row it came from.
    const char* what;
    // Gets the object as a parameter, so the same rows can run on any container and on any thread.
    std::function<HRESULT(IMediaObject*)> call;
    HRESULT expected;
    bool locksFirst;   // takes the lock before its argument checks
};

// Bad arguments in combination, on a container with no types, so that each
// row shows which check comes first.
std::vector<Probe> ArgumentProbes(IMediaBuffer* buffer) {
    // Static because the returned lambdas use these after this function has ended. Objects with
    // static storage need no capture, and their addresses stay good for calls made from other
    // threads.
    static DWORD a, b, c;
    static REFERENCE_TIME rt;
    static DMO_OUTPUT_DATA_BUFFER out;
    // The static keeps its contents between calls, so it is emptied each time the table is built.
    out = DMO_OUTPUT_DATA_BUFFER{};
    const DMO_MEDIA_TYPE* type = kPcm.Get();
    // Each row that tests an order breaks several arguments at once, and the result names the
    // check that ran first. For ProcessInput, a null buffer with stream 1 and flags 8 gives
    // E_POINTER; with a real buffer the same call gives DMO_E_INVALIDSTREAMINDEX; with stream 0 as
    // well, what remains is the flags error, E_INVALIDARG. Moving a check in the container changes
    // one of these answers.
    return {
        {"GetStreamCount null input count", [](IMediaObject* o) { return o->GetStreamCount(nullptr, &b); }, E_POINTER, true},
        {"GetStreamCount null output count", [](IMediaObject* o) { return o->GetStreamCount(&a, nullptr); }, E_POINTER, true},
        {"GetInputStreamInfo stream before pointer", [](IMediaObject* o) { return o->GetInputStreamInfo(1, nullptr); }, DMO_E_INVALIDSTREAMINDEX, true},
        {"GetInputStreamInfo null flags", [](IMediaObject* o) { return o->GetInputStreamInfo(0, nullptr); }, E_POINTER, true},
        {"GetOutputStreamInfo stream before pointer", [](IMediaObject* o) { return o->GetOutputStreamInfo(1, nullptr); }, DMO_E_INVALIDSTREAMINDEX, true},
        {"GetOutputStreamInfo null flags", [](IMediaObject* o) { return o->GetOutputStreamInfo(0, nullptr); }, E_POINTER, true},
        {"GetInputType stream", [](IMediaObject* o) { return o->GetInputType(1, 0, nullptr); }, DMO_E_INVALIDSTREAMINDEX, false},
        {"GetOutputType stream", [](IMediaObject* o) { return o->GetOutputType(1, 0, nullptr); }, DMO_E_INVALIDSTREAMINDEX, false},
        {"SetInputType stream before flags", [](IMediaObject* o) { return o->SetInputType(1, nullptr, 0x80); }, DMO_E_INVALIDSTREAMINDEX, true},
        {"SetInputType flags before type", [](IMediaObject* o) { return o->SetInputType(0, nullptr, 4); }, E_INVALIDARG, true},
        {"SetInputType null type", [](IMediaObject* o) { return o->SetInputType(0, nullptr, 0); }, E_POINTER, true},
        {"SetInputType null type for a test", [](IMediaObject* o) { return o->SetInputType(0, nullptr, DMO_SET_TYPEF_TEST_ONLY); }, E_POINTER, true},
        {"SetOutputType stream before flags", [type](IMediaObject* o) { return o->SetOutputType(1, type, 0x80); }, DMO_E_INVALIDSTREAMINDEX, true},
        {"SetOutputType flags", [type](IMediaObject* o) { return o->SetOutputType(0, type, 8); }, E_INVALIDARG, true},
        {"SetOutputType null type", [](IMediaObject* o) { return o->SetOutputType(0, nullptr, 0); }, E_POINTER, true},
        {"GetInputCurrentType stream before pointer", [](IMediaObject* o) { return o->GetInputCurrentType(1, nullptr); }, DMO_E_INVALIDSTREAMINDEX, false},
        {"GetInputCurrentType pointer before type", [](IMediaObject* o) { return o->GetInputCurrentType(0, nullptr); }, E_POINTER, false},
        {"GetOutputCurrentType stream before pointer", [](IMediaObject* o) { return o->GetOutputCurrentType(1, nullptr); }, DMO_E_INVALIDSTREAMINDEX, false},
        {"GetOutputCurrentType pointer before type", [](IMediaObject* o) { return o->GetOutputCurrentType(0, nullptr); }, E_POINTER, false},
        {"GetInputSizeInfo stream before pointers", [](IMediaObject* o) { return o->GetInputSizeInfo(1, nullptr, nullptr, nullptr); }, DMO_E_INVALIDSTREAMINDEX, false},
        {"GetInputSizeInfo null size", [](IMediaObject* o) { return o->GetInputSizeInfo(0, nullptr, &b, &c); }, E_POINTER, false},
        {"GetInputSizeInfo null lookahead", [](IMediaObject* o) { return o->GetInputSizeInfo(0, &a, nullptr, &c); }, E_POINTER, false},
        {"GetInputSizeInfo null alignment", [](IMediaObject* o) { return o->GetInputSizeInfo(0, &a, &b, nullptr); }, E_POINTER, false},
        {"GetOutputSizeInfo stream before pointers", [](IMediaObject* o) { return o->GetOutputSizeInfo(1, nullptr, nullptr); }, DMO_E_INVALIDSTREAMINDEX, false},
        {"GetOutputSizeInfo null size", [](IMediaObject* o) { return o->GetOutputSizeInfo(0, nullptr, &c); }, E_POINTER, false},
        {"GetOutputSizeInfo null alignment", [](IMediaObject* o) { return o->GetOutputSizeInfo(0, &a, nullptr); }, E_POINTER, false},
        {"GetInputMaxLatency pointer before stream", [](IMediaObject* o) { return o->GetInputMaxLatency(1, nullptr); }, E_POINTER, false},
        {"GetInputMaxLatency stream", [](IMediaObject* o) { return o->GetInputMaxLatency(1, &rt); }, DMO_E_INVALIDSTREAMINDEX, false},
        {"SetInputMaxLatency stream", [](IMediaObject* o) { return o->SetInputMaxLatency(1, 0); }, DMO_E_INVALIDSTREAMINDEX, false},
        {"Discontinuity stream before types", [](IMediaObject* o) { return o->Discontinuity(1); }, DMO_E_INVALIDSTREAMINDEX, false},
        {"GetInputStatus stream before pointer", [](IMediaObject* o) { return o->GetInputStatus(1, nullptr); }, DMO_E_INVALIDSTREAMINDEX, false},
        {"GetInputStatus null status", [](IMediaObject* o) { return o->GetInputStatus(0, nullptr); }, E_POINTER, false},
        {"ProcessInput buffer before stream and flags", [](IMediaObject* o) { return o->ProcessInput(1, nullptr, 8, 0, 0); }, E_POINTER, false},
        {"ProcessInput stream before flags", [buffer](IMediaObject* o) { return o->ProcessInput(1, buffer, 8, 0, 0); }, DMO_E_INVALIDSTREAMINDEX, false},
        {"ProcessInput flags", [buffer](IMediaObject* o) { return o->ProcessInput(0, buffer, 8, 0, 0); }, E_INVALIDARG, false},
        {"ProcessOutput status before count", [](IMediaObject* o) { return o->ProcessOutput(0x10, 2, nullptr, nullptr); }, E_POINTER, false},
        {"ProcessOutput count before array", [](IMediaObject* o) { return o->ProcessOutput(0, 2, nullptr, &a); }, E_INVALIDARG, false},
        {"ProcessOutput count zero", [](IMediaObject* o) { return o->ProcessOutput(0, 0, &out, &a); }, E_INVALIDARG, false},
        {"ProcessOutput flags before array", [](IMediaObject* o) { return o->ProcessOutput(2, 1, nullptr, &a); }, E_INVALIDARG, false},
        {"ProcessOutput null array", [](IMediaObject* o) { return o->ProcessOutput(0, 1, nullptr, &a); }, E_POINTER, false},
    };
}

TEST_F(ContainerFaceTest, ArgumentChecksComeInOrder) {
    // The container has neither types nor DMOs. A call that got past its argument checks would run
    // into the missing types, so the expected codes also prove that the arguments are judged
    // before the types.
    Manager m;
    BufferPtr buffer = BufferPtr::Adopt(TestBuffer::Create(16));
    for (const Probe& p : ArgumentProbes(buffer.Get())) {
        SCOPED_TRACE(p.what);
        EXPECT_EQ(p.call(m.Mo()), p.expected);
    }
    // One reference is the test's own: a refused ProcessInput must not keep the buffer.
    EXPECT_EQ(buffer->RefCount(), 1u);
}

// Argument faults are answered without waiting for a lock another thread
// holds, except by the operations that take the lock first.
TEST_F(ContainerFaceTest, ArgumentFaultsComeBeforeTheLockWhereTheyShould) {
    Manager m;
    BufferPtr buffer = BufferPtr::Adopt(TestBuffer::Create(16));
    std::promise<void> locked, release;
    // The lock has to be held by another thread. The owner may take it again, so probes run from
    // the owning thread would not wait at all.
    std::thread holder([&] {
        m->Lock(TRUE);
        locked.set_value();
        release.get_future().wait();
        m->Lock(FALSE);
    });
    // Without this wait the first probes could run before the lock is taken, and the rows expected
    // to wait would answer at once.
    locked.get_future().wait();

    // Calls that wait are collected after the lock is given back.
    std::vector<std::pair<const Probe*, std::future<HRESULT>>> waiting;
    // Kept in a named vector for the whole test, because the tasks capture its elements by
    // reference and the waiting list stores pointers to them.
    const std::vector<Probe> probes = ArgumentProbes(buffer.Get());
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.what);
        // The async policy forces a real thread. A deferred task would not start until get, and
        // wait_for would then report neither ready nor timeout.
        auto f = std::async(std::launch::async, [&p, &m] { return p.call(m.Mo()); });
        // The two limits serve opposite expectations. A row that should wait uses up its whole 20
        // ms, about a quarter of a second for the 13 such rows, so that limit is short. A row that
        // should answer does so at once, so its 5 seconds cost time only when it fails.
        const auto wait = p.locksFirst ? std::chrono::milliseconds(20) : std::chrono::milliseconds(5000);
        const bool answered = f.wait_for(wait) == std::future_status::ready;
        EXPECT_EQ(answered, !p.locksFirst);
        if (answered) {
            EXPECT_EQ(f.get(), p.expected);
        } else {
            // The future must be kept alive. The destructor of a future from std::async blocks
            // until the task ends, and this task cannot end before the lock is released after the
            // loop, so dropping it here would hang the test.
            waiting.emplace_back(&p, std::move(f));
        }
    }
    // The holder has to give the lock back before the waiting results are fetched, since get would
    // otherwise block for good. Those calls then return the same argument errors as on a free
    // container.
    release.set_value();
    holder.join();
    for (auto& w : waiting) {
        SCOPED_TRACE(w.first->what);
        EXPECT_EQ(w.second.get(), w.first->expected);
    }
}

TEST_F(ContainerFaceTest, EveryStreamIndexButZeroIsInvalid) {
    Manager m;
    // A real DMO with both types set, so that a call let through by mistake would leave a trace in
    // the fake's log or change a type.
    std::vector<DmoPtr> dmos = BuildChain(m, {Pass(kPcm)});
    BufferPtr buffer = BufferPtr::Adopt(TestBuffer::Create(16));
    DMO_MEDIA_TYPE mt = {};
    DWORD a = 0, b = 0, c = 0;
    REFERENCE_TIME rt = 0;
    // The index just past the end, one further, and the largest DWORD, which would turn into -1 if
    // it were compared as a signed number.
    for (DWORD stream : {1u, 2u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(stream);
        // Apart from the stream, the arguments are good ones, so the index is the only reason to
        // refuse. The failure message gives the position in this list: call 0 is
        // GetInputStreamInfo, call 6 the clearing SetOutputType.
        const HRESULT results[] = {
            m->GetInputStreamInfo(stream, &a),
            m->GetOutputStreamInfo(stream, &a),
            m->GetInputType(stream, 0, &mt),
            m->GetOutputType(stream, 0, &mt),
            m->SetInputType(stream, kPcm.Get(), 0),
            m->SetOutputType(stream, kPcm.Get(), 0),
            m->SetOutputType(stream, nullptr, DMO_SET_TYPEF_CLEAR),
            m->GetInputCurrentType(stream, &mt),
            m->GetOutputCurrentType(stream, &mt),
            m->GetInputSizeInfo(stream, &a, &b, &c),
            m->GetOutputSizeInfo(stream, &a, &b),
            m->GetInputMaxLatency(stream, &rt),
            m->SetInputMaxLatency(stream, 10),
            m->Discontinuity(stream),
            m->GetInputStatus(stream, &a),
            m->ProcessInput(stream, buffer.Get(), 0, 0, 0),
        };
        for (size_t i = 0; i < sizeof(results) / sizeof(results[0]); ++i)
            EXPECT_EQ(results[i], DMO_E_INVALIDSTREAMINDEX) << "call " << i;
    }
    // Nothing reached the chain, and the types are as they were.
    for (const char* method : {"SetInputType", "SetOutputType", "Flush", "SetInputMaxLatency"})
        EXPECT_EQ(dmos[0]->CallCount(method), 0u) << method;
    // The list includes a clear of the output type on a bad stream; the type still being there
    // shows that the clear had no effect.
    EXPECT_TRUE(Holds(Current(m, false), kPcm));
    DWORD cIn = 0, cOut = 0;
    EXPECT_EQ(m->GetStreamCount(&cIn, &cOut), S_OK);
    EXPECT_EQ(cIn, 1u);
    EXPECT_EQ(cOut, 1u);
}

// --- The empty chain ------------------------------------------------------------------

TEST_F(ContainerFaceTest, EmptyChainOffersTheOtherSidesTypeAtIndexZero) {
    Manager m;
    DMO_MEDIA_TYPE mt = {};
    // A nonzero start value, so that the 0 expected below must have been written by the call.
    DWORD flags = 7;
    // With neither side set there is nothing to offer, and the answer is E_FAIL. A chain with DMOs
    // passes on its DMO's own DMO_E_NO_MORE_ITEMS instead.
    EXPECT_EQ(m->GetInputType(0, 0, &mt), E_FAIL);
    EXPECT_EQ(m->GetOutputType(0, 0, &mt), E_FAIL);
    EXPECT_EQ(m->GetInputStreamInfo(0, &flags), S_OK);
    EXPECT_EQ(flags, 0u);

    ASSERT_EQ(m->SetOutputType(0, kPcm.Get(), 0), S_OK);
    ASSERT_EQ(m->GetInputType(0, 0, &mt), S_OK);
    EXPECT_TRUE(kPcm.Equals(&mt));
    MoFreeMediaType(&mt);
    EXPECT_EQ(m->GetInputType(0, 1, &mt), E_FAIL);
    // A null type pointer is allowed for a valid index: the caller just learns that the type
    // exists. That is why GetInputType and GetOutputType have no null-pointer row in
    // ArgumentProbes.
    EXPECT_EQ(m->GetInputType(0, 0, nullptr), S_OK);
    // The output side offers the input type, which is still unset; the output type that was stored
    // above does not count here.
    EXPECT_EQ(m->GetOutputType(0, 0, &mt), E_FAIL);

    ASSERT_EQ(m->SetInputType(0, kPcm48.Get(), 0), S_OK);   // passes through to kPcm
    ASSERT_EQ(m->GetOutputType(0, 0, &mt), S_OK);
    EXPECT_TRUE(kPcm48.Equals(&mt));
    MoFreeMediaType(&mt);
    EXPECT_EQ(m->GetOutputType(0, 1, &mt), E_FAIL);

    // A copy that cannot be made is a failure.
    QvxTaskMemFailAfter(1);
    EXPECT_EQ(m->GetInputType(0, 0, &mt), E_OUTOFMEMORY);
    // The failure is armed anew before each call and turned off with 0 at the end, so that no
    // later allocation is hit by it.
    QvxTaskMemFailAfter(1);
    EXPECT_EQ(m->GetOutputType(0, 0, &mt), E_OUTOFMEMORY);
    QvxTaskMemFailAfter(1);
    EXPECT_EQ(m->GetInputCurrentType(0, &mt), E_OUTOFMEMORY);
    QvxTaskMemFailAfter(0);
}

// A stored type keeps one reference on its pUnk until it is replaced,
// cleared or the container goes.
TEST_F(ContainerFaceTest, StoredTypesHoldTheirUnknownWhileStored) {
    // The counts run as follows: 1 from Create, 2 once withUnk holds it, 4 with both container
    // types stored, 3 after the input type is replaced, 2 after the output type is cleared.
    FakeUnknown* unk = FakeUnknown::Create();
    TestType withUnk = MakePcmType(2, 44100, 16);
    withUnk.SetUnk(unk);
    {
        Manager m;
        ASSERT_EQ(m->SetInputType(0, withUnk.Get(), 0), S_OK);
        ASSERT_EQ(m->SetOutputType(0, withUnk.Get(), 0), S_OK);
        EXPECT_EQ(unk->RefCount(), 4u);   // ours, the test type's, two stored
        DMO_MEDIA_TYPE mt = {};
        ASSERT_EQ(m->GetInputCurrentType(0, &mt), S_OK);
        EXPECT_EQ(mt.pUnk, unk);
        // Gives back the reference that came with the returned copy; otherwise the counts below
        // would be one too high.
        MoFreeMediaType(&mt);
        ASSERT_EQ(m->SetInputType(0, kPcm.Get(), 0), S_OK);
        // A test stores nothing, so the count stays at 3 even though this type carries the
        // unknown.
        ASSERT_EQ(m->SetInputType(0, withUnk.Get(), DMO_SET_TYPEF_TEST_ONLY), S_OK);
        EXPECT_EQ(unk->RefCount(), 3u);
        ASSERT_EQ(m->SetOutputType(0, nullptr, DMO_SET_TYPEF_CLEAR), S_OK);
        EXPECT_EQ(unk->RefCount(), 2u);
        // Stored again just before the scope ends, which brings the count to 3. The 2 expected
        // after the brace then proves that the container released its type as it went.
        ASSERT_EQ(m->SetOutputType(0, withUnk.Get(), 0), S_OK);
    }
    EXPECT_EQ(unk->RefCount(), 2u);
    // Takes the test type's reference away, so the Release below drops the last one and must
    // return 0.
    withUnk.SetUnk(nullptr);
    EXPECT_EQ(unk->Release(), 0u);
}

TEST_F(ContainerFaceTest, EmptyChainOutputMustMatchTheInputExceptInTheFormatBlock) {
    Manager m;
    ASSERT_EQ(m->SetInputType(0, kPcm.Get(), 0), S_OK);
    // An empty chain hands data straight through, so the two types have to agree in their GUIDs.
    // kFloat has another subtype and is refused; kPcm48 differs from kPcm in the format block
    // alone and is accepted below.
    EXPECT_EQ(m->SetOutputType(0, kFloat.Get(), 0), E_FAIL);
    EXPECT_EQ(m->SetOutputType(0, kFloat.Get(), DMO_SET_TYPEF_TEST_ONLY), E_FAIL);
    EXPECT_FALSE(Current(m, false).has_value());
    EXPECT_EQ(m->SetOutputType(0, kPcm48.Get(), DMO_SET_TYPEF_TEST_ONLY), S_OK);
    EXPECT_FALSE(Current(m, false).has_value());
    EXPECT_EQ(m->SetOutputType(0, kPcm48.Get(), 0), S_OK);
    EXPECT_TRUE(Holds(Current(m, false), kPcm48));
    EXPECT_TRUE(TypesSet(m));

    // A test of an input that cannot pass through keeps everything.
    EXPECT_EQ(m->SetInputType(0, kFloat.Get(), DMO_SET_TYPEF_TEST_ONLY), S_OK);
    EXPECT_TRUE(Holds(Current(m, true), kPcm));
    EXPECT_TRUE(Holds(Current(m, false), kPcm48));
    // Setting it clears the output type.
    EXPECT_EQ(m->SetInputType(0, kFloat.Get(), 0), S_OK);
    // The newer input type wins: it is stored even though the old output type no longer fits, and
    // the output type is given up to keep the pair consistent.
    EXPECT_TRUE(Holds(Current(m, true), kFloat));
    EXPECT_FALSE(Current(m, false).has_value());
    EXPECT_FALSE(TypesSet(m));
}

TEST_F(ContainerFaceTest, EmptyChainSizesAndStatus) {
    Manager m;
    // Start values that match none of the expected results, so that a value left unwritten shows
    // up.
    DWORD size = 9, lookahead = 9, alignment = 9, status = 9;
    EXPECT_EQ(m->GetInputSizeInfo(0, &size, &lookahead, &alignment), DMO_E_TYPE_NOT_SET);
    EXPECT_EQ(m->GetInputStatus(0, &status), DMO_E_TYPE_NOT_SET);
    // The status is set to 0 even though the call fails, so a client that reads it regardless sees
    // "not accepting".
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(m->SetInputType(0, kPcm.Get(), 0), S_OK);
    // Each size query depends on its own side's type: the input type is set by now and its sizes
    // are answered, while the output query is still refused.
    EXPECT_EQ(m->GetOutputSizeInfo(0, &size, &alignment), DMO_E_TYPE_NOT_SET);
    ASSERT_EQ(m->GetInputSizeInfo(0, &size, &lookahead, &alignment), S_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(lookahead, 0u);
    EXPECT_EQ(alignment, 1u);
    ASSERT_EQ(m->SetOutputType(0, kPcm.Get(), 0), S_OK);
    // The input query above left both variables at 1, the very values expected next, so they are
    // spoiled again first.
    size = alignment = 9;
    ASSERT_EQ(m->GetOutputSizeInfo(0, &size, &alignment), S_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(alignment, 1u);
    EXPECT_EQ(m->GetInputStatus(0, &status), S_OK);
    EXPECT_EQ(status, DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA));
    REFERENCE_TIME rt = 5;
    EXPECT_EQ(m->GetInputMaxLatency(0, &rt), S_OK);
    EXPECT_EQ(rt, 0);
    // A latency is shared out over the DMOs. With none in the chain there is nothing to divide by,
    // and the call must succeed without trying.
    EXPECT_EQ(m->SetInputMaxLatency(0, 1000), S_OK);
}

// --- A chain's ends ----------------------------------------------------------------------

TEST_F(ContainerFaceTest, InputQuestionsGoToTheFirstDmoAndOutputOnesToTheLast) {
    FakeDmoConfig first = Pass(kPcm);
    first.inputStreams = 2;
    first.OfferInput(1, kPcm48);
    first.inputStreamFlags = DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE;
    first.inputSize = 300;
    first.maxLookahead = 30;
    first.inputAlignment = 4;
    FakeDmoConfig last = Pass(kPcm);
    last.outputStreams = 3;
    last.OfferOutput(2, kFloat);
    last.outputStreamFlags = DMO_OUTPUT_STREAMF_WHOLE_SAMPLES;
    last.outputSize = 500;
    last.outputAlignment = 8;
    Manager m;
    // kPcm48 is what stream 1 of the first DMO offers, and that is the stream the append below
    // picks as the chain's input.
    ASSERT_EQ(m->SetInputType(0, kPcm48.Get(), 0), S_OK);
    DmoPtr a = MakeDmo(first), b = MakeDmo(Pass(kPcm)), c = MakeDmo(last);
    // The third argument selects the input stream and the fourth the output stream. The chain thus
    // starts at stream 1 of the first DMO and ends at stream 2 of the last, while the client uses
    // stream 0 for both.
    ASSERT_EQ(m.Chain()->AppendDmo(a.Get(), nullptr, 1, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(m.Chain()->AppendDmo(b.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(m.Chain()->AppendDmo(c.Get(), nullptr, 0, 2, nullptr, nullptr), S_OK);
    ASSERT_EQ(m->SetOutputType(0, kFloat.Get(), 0), S_OK);
    for (DmoPtr* d : {&a, &b, &c}) (*d)->ClearCalls();

    DWORD flags = 0;
    EXPECT_EQ(m->GetInputStreamInfo(0, &flags), S_OK);
    EXPECT_EQ(flags, DWORD(DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE));
    // The client's stream 0 has been translated to the stream chosen when the DMO was appended.
    EXPECT_EQ(a->LastCall("GetInputStreamInfo").stream, 1u);
    EXPECT_EQ(m->GetOutputStreamInfo(0, &flags), S_OK);
    EXPECT_EQ(flags, DWORD(DMO_OUTPUT_STREAMF_WHOLE_SAMPLES));
    EXPECT_EQ(c->LastCall("GetOutputStreamInfo").stream, 2u);

    DMO_MEDIA_TYPE mt = {};
    ASSERT_EQ(m->GetInputType(0, 0, &mt), S_OK);
    EXPECT_TRUE(kPcm48.Equals(&mt));
    MoFreeMediaType(&mt);
    // Past the last offered type the DMO's own answer comes through, unlike the E_FAIL of the
    // empty chain.
    EXPECT_EQ(m->GetInputType(0, 1, &mt), DMO_E_NO_MORE_ITEMS);
    ASSERT_EQ(m->GetOutputType(0, 0, &mt), S_OK);
    EXPECT_TRUE(kFloat.Equals(&mt));
    MoFreeMediaType(&mt);
    EXPECT_EQ(c->LastCall("GetOutputType").stream, 2u);
    // The middle DMO has received no call of any kind: these questions concern the chain's ends
    // alone.
    EXPECT_EQ(b->Calls().size(), 0u);

    DWORD size = 0, lookahead = 0, alignment = 0;
    ASSERT_EQ(m->GetInputSizeInfo(0, &size, &lookahead, &alignment), S_OK);
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(lookahead, 30u);
    EXPECT_EQ(alignment, 4u);
    ASSERT_EQ(m->GetOutputSizeInfo(0, &size, &alignment), S_OK);
    EXPECT_EQ(size, 500u);
    EXPECT_EQ(alignment, 8u);
    // The recorded values are answered: the DMOs are not asked again.
    EXPECT_EQ(a->CallCount("GetInputSizeInfo") + c->CallCount("GetOutputSizeInfo"), 0u);

    // The hosted DMOs' own results come back unchanged.
    a->Config().forcedResults["GetInputStreamInfo"] = E_NOTIMPL;
    c->Config().forcedResults["GetOutputType"] = E_UNEXPECTED;
    flags = 7;
    EXPECT_EQ(m->GetInputStreamInfo(0, &flags), E_NOTIMPL);
    // The flags come back as 0 even when the DMO fails; the 7 set above is there to show it.
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(m->GetOutputType(0, 0, &mt), E_UNEXPECTED);
}

// --- Type setting on a chain --------------------------------------------------------------

// The only DMO answers for a new type; the container's types were kPcm.
TEST_F(ContainerFaceTest, TypeSettingPassesOnTheChainsVerdict) {
    struct Case {
        bool input;
        bool test;
        // What the DMO's verdict returns for the new type; expected is what the container's client
        // gets to see.
        HRESULT answer;
        HRESULT expected;
    };
    // S_FALSE is the answer that depends on the kind of call. In a test it is handed back as it
    // is, but when setting it becomes DMO_E_TYPE_NOT_ACCEPTED, since S_FALSE is a success code and
    // a client would take the type as set. The other answers pass through unchanged.
    const Case cases[] = {
        {true, false, S_OK, S_OK},
        {true, false, S_FALSE, DMO_E_TYPE_NOT_ACCEPTED},
        {true, false, DMO_E_TYPE_NOT_ACCEPTED, DMO_E_TYPE_NOT_ACCEPTED},
        {true, false, E_INVALIDARG, E_INVALIDARG},
        {true, true, S_OK, S_OK},
        {true, true, S_FALSE, S_FALSE},
        {true, true, DMO_E_TYPE_NOT_ACCEPTED, DMO_E_TYPE_NOT_ACCEPTED},
        {false, false, S_OK, S_OK},
        {false, false, S_FALSE, DMO_E_TYPE_NOT_ACCEPTED},
        {false, false, DMO_E_TYPE_NOT_ACCEPTED, DMO_E_TYPE_NOT_ACCEPTED},
        {false, true, S_OK, S_OK},
        {false, true, S_FALSE, S_FALSE},
        {false, true, DMO_E_TYPE_NOT_ACCEPTED, DMO_E_TYPE_NOT_ACCEPTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.input ? "input" : "output") << (c.test ? " test" : "") << " answer "
                                          << std::hex << c.answer);
        // Every row gets a fresh container, because an accepted type would change the starting
        // point of the next one.
        Manager m;
        std::vector<DmoPtr> dmos = BuildChain(m, {Pass(kPcm)});
        FakeDmo* d = dmos[0].Get();
        // Allocated up front, so that the check further down can tell whether the call freed the
        // resources.
        ASSERT_EQ(m->AllocateStreamingResources(), S_OK);
        (c.input ? d->Config().inputVerdict : d->Config().outputVerdict) = AnswerFor(kPcm48, c.answer);
        const DWORD flags = c.test ? DMO_SET_TYPEF_TEST_ONLY : 0;

        EXPECT_EQ(c.input ? m->SetInputType(0, kPcm48.Get(), flags) : m->SetOutputType(0, kPcm48.Get(), flags),
                  c.expected);
        // Two conditions must hold for a type to be stored: the call is a real set, and the answer
        // is exactly S_OK. The expectations below all follow from this one value.
        const bool stored = !c.test && c.answer == S_OK;
        EXPECT_TRUE(Holds(Current(m, c.input), stored ? kPcm48 : kPcm));
        // The other side stays at kPcm even when this side becomes kPcm48. With a DMO in between,
        // the two ends need not match as they must in an empty chain.
        EXPECT_TRUE(Holds(Current(m, !c.input), kPcm));
        // A test or a refusal leaves the streaming resources; only a type the
        // chain accepted frees them.
        EXPECT_EQ(d->ResourcesAllocated(), !stored);
        // For an input type the new type arrives in the second SetInputType call the DMO gets,
        // hence index 1; for an output type it is the first SetOutputType call, index 0.
        const FakeCall asked = d->CallsTo(c.input ? "SetInputType" : "SetOutputType").at(c.input ? 1 : 0);
        EXPECT_TRUE(asked.type.Matches(kPcm48));
        if (c.input) {
            // After a test or a refusal the DMO carries the earlier type again.
            EXPECT_TRUE(Holds(d->InputType(0), stored ? kPcm48 : kPcm));
        } else {
            // The client's flags reach the DMO unchanged on the output side, so a test remains a
            // test there. The flags of an input call are not compared.
            EXPECT_EQ(asked.flags, flags);
            EXPECT_TRUE(Holds(d->OutputType(0), stored ? kPcm48 : kPcm));
        }
    }
}

// Testing an output type hands the last DMO the type as given; setting it
// hands over the 24-in-32 form.
TEST_F(ContainerFaceTest, OutputTestSkipsThe24BitSubstitution) {
    Manager m;
    std::vector<DmoPtr> dmos = BuildChain(m, {Pass(kPcm), Pass(kPcm)});
    ASSERT_EQ(m->SetOutputType(0, kPacked24.Get(), DMO_SET_TYPEF_TEST_ONLY), S_OK);
    FakeCall call = dmos[1]->LastCall("SetOutputType");
    EXPECT_TRUE(call.type.Matches(kPacked24));
    EXPECT_EQ(call.flags, DWORD(DMO_SET_TYPEF_TEST_ONLY));
    ASSERT_EQ(m->SetOutputType(0, kPacked24.Get(), 0), S_OK);
    call = dmos[1]->LastCall("SetOutputType");
    EXPECT_EQ(call.flags, 0u);
    // The size is asserted before the copy below, which reads a whole WAVEFORMATEXTENSIBLE from
    // the recorded format block.
    ASSERT_EQ(call.type.cbFormat, ULONG(sizeof(WAVEFORMATEXTENSIBLE)));
    WAVEFORMATEXTENSIBLE w;
    memcpy(&w, call.type.format.data(), sizeof(w));
    EXPECT_EQ(w.Format.wBitsPerSample, 24);
    EXPECT_EQ(w.Samples.wValidBitsPerSample, 32);
    EXPECT_TRUE(Holds(Current(m, false), kPacked24));   // the container keeps the client's form
}

TEST_F(ContainerFaceTest, SetInputTypeRenegotiatesAndRestoresTheChainOnRefusal) {
    Manager m;
    // The first DMO has two output types to try, so a refused input is not just a matter of a
    // single failed offer.
    FakeDmoConfig ac = Pass(kPcm);
    ac.OfferOutput(0, kPcm48);
    std::vector<DmoPtr> dmos = BuildChain(m, {ac, Pass(kPcm)});
    FakeDmo* a = dmos[0].Get();
    FakeDmo* b = dmos[1].Get();
    // a gives no output at all while its input is float.
    a->Config().outputVerdict = [a](DWORD, const DMO_MEDIA_TYPE*, DWORD) {
        // Looks at a's input type at the moment of the call. The refusal therefore holds only
        // while float is set and ends by itself once the container puts kPcm back, which lets the
        // earlier connection be restored.
        return Holds(a->InputType(0), kFloat) ? DMO_E_TYPE_NOT_ACCEPTED : S_OK;
    };

    // a accepts float as such; what fails is finding an output type to connect it to b. The client
    // gets E_FAIL, not the DMO_E_TYPE_NOT_ACCEPTED that a gave for its outputs.
    EXPECT_EQ(m->SetInputType(0, kFloat.Get(), 0), E_FAIL);
    EXPECT_TRUE(Holds(Current(m, true), kPcm));
    // By the time of the refusal the chain had been partly taken apart, so both ends of both DMOs
    // are checked, not just the type that was refused.
    EXPECT_TRUE(Holds(a->InputType(0), kPcm));
    EXPECT_TRUE(Holds(a->OutputType(0), kPcm));
    EXPECT_TRUE(Holds(b->InputType(0), kPcm));
    EXPECT_TRUE(Holds(b->OutputType(0), kPcm));
    EXPECT_TRUE(Holds(Current(m, false), kPcm));

    // Accepted: the first DMO takes it and the rest is connected again.
    b->ClearCalls();
    EXPECT_EQ(m->SetInputType(0, kPcm48.Get(), 0), S_OK);
    EXPECT_TRUE(Holds(a->InputType(0), kPcm48));
    // The new type stops at a, which can still put out kPcm, so b's input type is the same as
    // before.
    EXPECT_TRUE(Holds(b->InputType(0), kPcm));
    // The old connection is cleared before the new one is made, even though b ends up with the
    // same type.
    EXPECT_EQ(b->CallsTo("SetInputType").front().flags, DWORD(DMO_SET_TYPEF_CLEAR));
    // The stored output type is applied to the last DMO again as part of connecting the chain.
    EXPECT_TRUE(b->LastCall("SetOutputType").type.Matches(kPcm));
}

// A refused output type leaves the stored one; the last DMO keeps what it had.
TEST_F(ContainerFaceTest, SetOutputTypeGoesToTheLastDmoOnly) {
    Manager m;
    std::vector<DmoPtr> dmos = BuildChain(m, {Pass(kPcm), Pass(kPcm)});
    ASSERT_EQ(m->SetOutputType(0, kFloat.Get(), 0), S_OK);
    // An output type does not reach back into the chain: the first DMO is neither asked nor told.
    EXPECT_TRUE(dmos[0]->Calls().empty());
    EXPECT_TRUE(Holds(dmos[1]->OutputType(0), kFloat));
    dmos[1]->Config().outputVerdict = Verdict::Refuse(E_INVALIDARG);
    // A failure code from the DMO comes back as it is; compare S_FALSE in
    // TypeSettingPassesOnTheChainsVerdict.
    EXPECT_EQ(m->SetOutputType(0, kPcm48.Get(), 0), E_INVALIDARG);
    EXPECT_TRUE(Holds(Current(m, false), kFloat));
    EXPECT_TRUE(Holds(dmos[1]->OutputType(0), kFloat));
}

// The container copies the type before it touches the chain.
TEST_F(ContainerFaceTest, TypeThatCannotBeCopiedChangesNothing) {
    for (bool input : {true, false}) {
        SCOPED_TRACE(input ? "input" : "output");
        Manager m;
        std::vector<DmoPtr> dmos = BuildChain(m, {Pass(kPcm)});
        // With resources allocated, a container that freed them before making its copy would be
        // caught below.
        ASSERT_EQ(m->AllocateStreamingResources(), S_OK);
        dmos[0]->ClearCalls();
        QvxTaskMemFailAfter(1);
        EXPECT_EQ(input ? m->SetInputType(0, kPcm48.Get(), 0) : m->SetOutputType(0, kPcm48.Get(), 0),
                  E_OUTOFMEMORY);
        QvxTaskMemFailAfter(0);
        // Not a single call went to the DMO, so there is nothing to undo when the copy fails.
        EXPECT_TRUE(dmos[0]->Calls().empty());
        EXPECT_TRUE(dmos[0]->ResourcesAllocated());
        EXPECT_TRUE(Holds(Current(m, input), kPcm));
        // A test stores nothing, so it needs no copy.
        QvxTaskMemFailAfter(1);
        EXPECT_EQ(input ? m->SetInputType(0, kPcm48.Get(), DMO_SET_TYPEF_TEST_ONLY)
                        : m->SetOutputType(0, kPcm48.Get(), DMO_SET_TYPEF_TEST_ONLY),
                  S_OK);
        // Since the test made no copy, the failure may still be armed; it has to be off before the
        // next round builds its chain.
        QvxTaskMemFailAfter(0);
    }
}

// --- Clearing and types-set ---------------------------------------------------------------

TEST_F(ContainerFaceTest, ClearingTheOutputKeepsStreamingOnlyForAnOptionalLastStream) {
    for (bool optional : {false, true}) {
        SCOPED_TRACE(optional ? "optional" : "required");
        Manager m;
        FakeDmoConfig last = Pass(kPcm);
        // The flag belongs to the last DMO's output stream, which is the one the container's
        // output type stands for.
        if (optional) last.outputStreamFlags = DMO_OUTPUT_STREAMF_OPTIONAL;
        std::vector<DmoPtr> dmos = BuildChain(m, {Pass(kPcm), last});
        ASSERT_EQ(m->AllocateStreamingResources(), S_OK);
        // The type pointer is ignored when clearing, and so is the test flag.
        EXPECT_EQ(m->SetOutputType(0, reinterpret_cast<const DMO_MEDIA_TYPE*>(8),
                                   DMO_SET_TYPEF_CLEAR | DMO_SET_TYPEF_TEST_ONLY),
                  S_OK);
        EXPECT_FALSE(Current(m, false).has_value());
        // With an optional last stream the input type is enough for the types to count as set, so
        // streaming goes on. With a required one the clear undoes types-set, and the resources and
        // the link table go with it.
        EXPECT_EQ(TypesSet(m), optional);
        EXPECT_EQ(dmos[0]->ResourcesAllocated(), optional);
        EXPECT_EQ(m.Core()->m_pLinks != nullptr, optional);
        DWORD size = 0, alignment = 0;
        EXPECT_EQ(m->GetOutputSizeInfo(0, &size, &alignment), DMO_E_TYPE_NOT_SET);
        // In the optional case the resources are still there, so this is a repeated allocation,
        // which succeeds.
        EXPECT_EQ(m->AllocateStreamingResources(), optional ? S_OK : DMO_E_TYPE_NOT_SET);
    }
}

TEST_F(ContainerFaceTest, InputTypeAloneIsEnoughForAnOptionalLastStream) {
    Manager m;
    FakeDmoConfig last = Pass(kPcm);
    last.outputStreamFlags = DMO_OUTPUT_STREAMF_OPTIONAL;
    // Built without types, so that the effect of the input type can be seen by itself.
    std::vector<DmoPtr> dmos = BuildChain(m, {last}, false);
    // The optional output does not make up for a missing input type.
    EXPECT_FALSE(TypesSet(m));
    ASSERT_EQ(m->SetInputType(0, kPcm.Get(), 0), S_OK);
    EXPECT_TRUE(TypesSet(m));
    EXPECT_EQ(m->AllocateStreamingResources(), S_OK);

    // Clearing the input always ends streaming.
    EXPECT_EQ(m->SetInputType(0, nullptr, DMO_SET_TYPEF_CLEAR), S_OK);
    EXPECT_FALSE(TypesSet(m));
    EXPECT_FALSE(dmos[0]->ResourcesAllocated());
    EXPECT_FALSE(Current(m, true).has_value());
    EXPECT_EQ(m->SetInputType(0, nullptr, DMO_SET_TYPEF_CLEAR), S_OK);   // already clear
}

// --- Fan-out operations ------------------------------------------------------------------

TEST_F(ContainerFaceTest, LatencyIsSummedAndSharedAcrossTheChain) {
    FakeDmoConfig a = Pass(kPcm), b = Pass(kPcm), c = Pass(kPcm);
    a.inputMaxLatency = 5000000000000;   // beyond 32 bits
    b.inputMaxLatency = 777;
    b.getInputMaxLatencyResult = E_NOTIMPL;   // answers nothing: counts 0
    // A DMO that refuses its share does not make the container's call fail, and the DMO after it
    // still gets its own.
    b.setInputMaxLatencyResult = E_FAIL;
    c.inputMaxLatency = 300;
    // S_FALSE is a success code, so this latency counts towards the sum, unlike the one reported
    // together with E_NOTIMPL.
    c.getInputMaxLatencyResult = S_FALSE;
    c.inputStreams = 2;
    Manager m;
    ASSERT_EQ(m->SetInputType(0, kPcm.Get(), 0), S_OK);
    std::vector<DmoPtr> dmos;
    for (const FakeDmoConfig* cfg : {&a, &b, &c}) dmos.push_back(MakeDmo(*cfg));
    ASSERT_EQ(m.Chain()->AppendDmo(dmos[0].Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(m.Chain()->AppendDmo(dmos[1].Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(m.Chain()->AppendDmo(dmos[2].Get(), nullptr, 1, 0, nullptr, nullptr), S_OK);

    REFERENCE_TIME rt = -1;
    EXPECT_EQ(m->GetInputMaxLatency(0, &rt), S_OK);
    // 5000000000000 + 0 + 300. The 777 is left out because its call failed, and a sum kept in 32
    // bits would lose the first term.
    EXPECT_EQ(rt, 5000000000300);
    EXPECT_EQ(dmos[2]->LastCall("GetInputMaxLatency").stream, 1u);

    // The share is the latency divided by the three DMOs, cut towards zero: 1000 gives 333, -1000
    // gives -333 and 2 gives 0. The remainder is dropped, not handed to one of the DMOs.
    for (const std::pair<REFERENCE_TIME, REFERENCE_TIME>& v :
         {std::make_pair(REFERENCE_TIME(1000), REFERENCE_TIME(333)), std::make_pair(REFERENCE_TIME(-1000), REFERENCE_TIME(-333)),
          std::make_pair(REFERENCE_TIME(2), REFERENCE_TIME(0))}) {
        SCOPED_TRACE(v.first);
        EXPECT_EQ(m->SetInputMaxLatency(0, v.first), S_OK);
        for (DmoPtr& d : dmos) EXPECT_EQ(d->LastCall("SetInputMaxLatency").latency, v.second);
    }
    EXPECT_EQ(dmos[2]->LastCall("SetInputMaxLatency").stream, 1u);
}

TEST_F(ContainerFaceTest, FlushWorksOnlyWhenSomethingWasGiven) {
    Manager m;
    std::vector<DmoPtr> dmos = BuildChain(m, {Pass(kPcm), Pass(kPcm)}, false);
    EXPECT_EQ(m->Flush(), S_OK);   // no types
    ASSERT_EQ(m->SetInputType(0, kPcm.Get(), 0), S_OK);
    ASSERT_EQ(m->SetOutputType(0, kPcm.Get(), 0), S_OK);
    EXPECT_EQ(m->Flush(), S_OK);   // nothing given yet
    // Both flushes above succeeded without reaching a DMO, since there was nothing to throw away.
    for (DmoPtr& d : dmos) EXPECT_EQ(d->CallCount("Flush"), 0u);

    BufferPtr buffer = BufferPtr::Adopt(TestBuffer::Create(64, std::vector<BYTE>(64, 1)));
    // Also allocates the streaming resources, which this test did not ask for itself; the check
    // after the flushes relies on them.
    ASSERT_TRUE(SUCCEEDED(m->ProcessInput(0, buffer.Get(), 0, 0, 0)));
    for (DmoPtr& d : dmos) d->ClearCalls();
    EXPECT_EQ(m->Flush(), S_OK);
    EXPECT_EQ(m->Flush(), S_OK);
    // Two calls on the container give one on each DMO. The first flush uses up the fact that input
    // was given, and the second finds nothing left to do.
    for (DmoPtr& d : dmos) EXPECT_EQ(d->CallCount("Flush"), 1u);
    // The streaming resources stay.
    EXPECT_TRUE(dmos[0]->ResourcesAllocated());
    EXPECT_EQ(m->FreeStreamingResources(), S_OK);
    // Whatever reference the chain took on the input buffer is gone after flushing and freeing.
    EXPECT_EQ(buffer->RefCount(), 1u);
}

TEST_F(ContainerFaceTest, DiscontinuityStopsInputUntilFlushedOrReallocated) {
    Manager m;
    std::vector<DmoPtr> dmos = BuildChain(m, {Pass(kPcm)}, false);
    // The stream is good, so this time it is the missing types that stop the call.
    EXPECT_EQ(m->Discontinuity(0), DMO_E_TYPE_NOT_SET);
    ASSERT_EQ(m->SetInputType(0, kPcm.Get(), 0), S_OK);
    ASSERT_EQ(m->SetOutputType(0, kPcm.Get(), 0), S_OK);
    BufferPtr buffer = BufferPtr::Adopt(TestBuffer::Create(8, std::vector<BYTE>(8, 1)));
    DWORD status = 0;

    struct Case {
        const char* what;
        std::function<void()> before;   // run before the discontinuity
        std::function<void()> clear;    // works it off
        bool allocated;                 // while the discontinuity is pending
    };
    // Three ways to end a pending discontinuity, run one after another on the same container. Each
    // round must therefore leave it without resources and without a discontinuity for the next.
    const Case cases[] = {
        {"freeing", [&] { ASSERT_EQ(m->AllocateStreamingResources(), S_OK); },
         [&] { ASSERT_EQ(m->FreeStreamingResources(), S_OK); }, true},
        {"flush after input",
         [&] {
             ASSERT_TRUE(SUCCEEDED(m->ProcessInput(0, buffer.Get(), 0, 0, 0)));
             dmos[0]->DropInput();
         },
         [&] { ASSERT_EQ(m->Flush(), S_OK); }, true},
        // Without resources the implicit allocation of processing would clear it too.
        {"allocation", [] {}, [&] { ASSERT_EQ(m->AllocateStreamingResources(), S_OK); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        EXPECT_EQ(m->Discontinuity(0), S_OK);
        // A second discontinuity is refused while the first is pending, which also gives the test
        // a way to see that it is pending.
        EXPECT_EQ(m->Discontinuity(0), DMO_E_NOTACCEPTING);
        EXPECT_EQ(m->GetInputStatus(0, &status), S_OK);
        // The container answers this itself: a pending discontinuity makes it report "not
        // accepting", whatever the first DMO would say.
        EXPECT_EQ(status, 0u);
        if (c.allocated) {
            EXPECT_EQ(m->ProcessInput(0, buffer.Get(), 0, 0, 0), DMO_E_NOTACCEPTING);
        }
        c.clear();
        EXPECT_EQ(m->GetInputStatus(0, &status), S_OK);
        EXPECT_EQ(status, DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA));
        // Brings the container back to the unallocated state the next round starts from. After the
        // "freeing" case it is a repeated call, which succeeds as well.
        EXPECT_EQ(m->FreeStreamingResources(), S_OK);
    }
    // The hosted DMOs are never told.
    EXPECT_EQ(dmos[0]->CallCount("Discontinuity"), 0u);
    // A first DMO that takes no input for now (it holds output) does not
    // refuse it: the discontinuity waits until the chain has drained.
    dmos[0]->Config().inputStatusHook = [](FakeDmo&, DWORD, DWORD* pdw) {
        *pdw = 0;
        return S_OK;
    };
    EXPECT_EQ(m->Discontinuity(0), S_OK);
    EXPECT_EQ(m->Discontinuity(0), DMO_E_NOTACCEPTING);
}

TEST_F(ContainerFaceTest, AllocateAndFreeFanOutOnceEach) {
    Manager m;
    // The first DMO fails all three calls, yet the container's own calls succeed and the second
    // DMO is still reached. One DMO's failure must not keep the others from being allocated,
    // flushed or freed.
    FakeDmoConfig failing = Pass(kPcm);
    failing.forcedResults["AllocateStreamingResources"] = E_FAIL;
    failing.forcedResults["FreeStreamingResources"] = E_FAIL;
    failing.forcedResults["Flush"] = E_FAIL;
    std::vector<DmoPtr> dmos = BuildChain(m, {failing, Pass(kPcm)}, false);
    EXPECT_EQ(m->AllocateStreamingResources(), DMO_E_TYPE_NOT_SET);
    // Freeing with nothing allocated is no error, even with no types set.
    EXPECT_EQ(m->FreeStreamingResources(), S_OK);
    ASSERT_EQ(m->SetInputType(0, kPcm.Get(), 0), S_OK);
    ASSERT_EQ(m->SetOutputType(0, kPcm.Get(), 0), S_OK);
    // Neither the refused allocation nor the setting of types has allocated anything in the DMOs.
    for (DmoPtr& d : dmos) EXPECT_EQ(d->CallCount("AllocateStreamingResources"), 0u);

    EXPECT_EQ(m->AllocateStreamingResources(), S_OK);
    EXPECT_EQ(m->AllocateStreamingResources(), S_OK);
    // The second allocation was answered by the container alone, so a client may repeat it freely.
    for (DmoPtr& d : dmos) EXPECT_EQ(d->CallCount("AllocateStreamingResources"), 1u);
    for (DmoPtr& d : dmos) d->ClearCalls();
    EXPECT_EQ(m->FreeStreamingResources(), S_OK);
    EXPECT_EQ(m->FreeStreamingResources(), S_OK);
    for (DmoPtr& d : dmos) {
        const std::vector<std::string> names = d->CallNames();
        // Each DMO is flushed before its resources go, and the second FreeStreamingResources adds
        // nothing to the list.
        EXPECT_EQ(names, (std::vector<std::string>{"Flush", "FreeStreamingResources"}));
    }
    EXPECT_EQ(m.Core()->m_pLinks, nullptr);
}

// A link table that cannot be made leaves nothing allocated; the implicit
// allocation of the next processing call tries again.
TEST_F(ContainerFaceTest, LinkTableAllocationFailureIsRetried) {
    Manager m;
    std::vector<DmoPtr> dmos = BuildChain(m, {Pass(kPcm), Pass(kPcm)});
    BufferPtr buffer = BufferPtr::Adopt(TestBuffer::Create(8, std::vector<BYTE>(8, 1)));
    QvxTaskMemFailAfter(1);
    EXPECT_EQ(m->AllocateStreamingResources(), E_OUTOFMEMORY);
    EXPECT_EQ(m.Core()->m_pLinks, nullptr);
    QvxTaskMemFailAfter(1);
    EXPECT_EQ(m->ProcessInput(0, buffer.Get(), 0, 0, 0), E_OUTOFMEMORY);
    // The input was turned away before processing began, so the container must not hold on to the
    // buffer.
    EXPECT_EQ(buffer->RefCount(), 1u);
    DMO_OUTPUT_DATA_BUFFER out = {};
    DWORD status = 9;
    QvxTaskMemFailAfter(1);
    EXPECT_EQ(m->ProcessOutput(0, 1, &out, &status), E_OUTOFMEMORY);
    // The status is 0 even when the implicit allocation fails, in place of the 9 it started with.
    EXPECT_EQ(status, 0u);
    QvxTaskMemFailAfter(0);
    // The DMO was asked in each of the three attempts: one explicit, one through ProcessInput and
    // one through ProcessOutput. A failed attempt is not remembered as allocated, or the count
    // would have stopped at 1.
    EXPECT_EQ(dmos[0]->CallCount("AllocateStreamingResources"), 3u);
    EXPECT_EQ(m->AllocateStreamingResources(), S_OK);
    EXPECT_NE(m.Core()->m_pLinks, nullptr);
}

// --- Input status and processing's own checks ------------------------------------------

TEST_F(ContainerFaceTest, InputStatusFollowsTheFirstDmo) {
    Manager m;
    std::vector<DmoPtr> dmos = BuildChain(m, {Pass(kPcm), Pass(kPcm)});
    struct Case {
        const char* what;
        InputStatusHook hook;
        DWORD expected;
    };
    // The last row shows which part of the DMO's answer counts: the status word is used even when
    // the call returns a failure. The container itself returns S_OK in all four cases.
    const Case cases[] = {
        {"accepting", nullptr, DMO_INPUT_STATUSF_ACCEPT_DATA},
        {"full", [](FakeDmo&, DWORD, DWORD* p) { *p = 0; return S_OK; }, 0},
        {"failing", [](FakeDmo&, DWORD, DWORD*) { return E_FAIL; }, 0},
        {"failing but saying yes", [](FakeDmo&, DWORD, DWORD* p) { *p = DMO_INPUT_STATUSF_ACCEPT_DATA; return E_FAIL; },
         DMO_INPUT_STATUSF_ACCEPT_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dmos[0]->Config().inputStatusHook = c.hook;
        // The second DMO reports "full" throughout. The "accepting" case passes only if the
        // container leaves it unasked or ignores it.
        dmos[1]->Config().inputStatusHook = [](FakeDmo&, DWORD, DWORD* p) { *p = 0; return S_OK; };
        DWORD status = 0xFF;
        EXPECT_EQ(m->GetInputStatus(0, &status), S_OK);
        EXPECT_EQ(status, c.expected);
    }
    // Not accepting: processing refuses the input after allocating.
    dmos[0]->Config().inputStatusHook = cases[1].hook;
    BufferPtr buffer = BufferPtr::Adopt(TestBuffer::Create(8));
    EXPECT_EQ(m->ProcessInput(0, buffer.Get(), 0, 0, 0), DMO_E_NOTACCEPTING);
    // The refusal comes after the implicit allocation, so the resources stay allocated although no
    // data was taken.
    EXPECT_TRUE(dmos[0]->ResourcesAllocated());
    EXPECT_EQ(dmos[0]->CallCount("ProcessInput"), 0u);
}

TEST_F(ContainerFaceTest, ProcessingAllocatesImplicitlyOnceTypesAreSet) {
    Manager m;
    std::vector<DmoPtr> dmos = BuildChain(m, {Pass(kPcm)}, false);
    BufferPtr buffer = BufferPtr::Adopt(TestBuffer::Create(8, std::vector<BYTE>(8, 1)));
    BufferPtr outBuffer = BufferPtr::Adopt(TestBuffer::Create(64));
    DMO_OUTPUT_DATA_BUFFER out = {};
    out.pBuffer = outBuffer.Get();
    DWORD status = 9;
    EXPECT_EQ(m->ProcessInput(0, buffer.Get(), DMO_INPUT_DATA_BUFFERF_SYNCPOINT, 0, 0), DMO_E_TYPE_NOT_SET);
    EXPECT_EQ(m->ProcessOutput(0, 1, &out, &status), DMO_E_TYPE_NOT_SET);
    // A missing type also leaves the status at 0, not at the 9 set before.
    EXPECT_EQ(status, 0u);
    // The types are checked before the implicit allocation, so the refused calls must not have
    // allocated anything.
    EXPECT_EQ(dmos[0]->CallCount("AllocateStreamingResources"), 0u);

    ASSERT_EQ(m->SetInputType(0, kPcm.Get(), 0), S_OK);
    ASSERT_EQ(m->SetOutputType(0, kPcm.Get(), 0), S_OK);
    out.dwStatus = 0xFFFF;
    status = 9;
    // With no input given this may be a success code other than S_OK, so the test asks for success
    // alone.
    EXPECT_TRUE(SUCCEEDED(m->ProcessOutput(DMO_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER, 1, &out, &status)));
    EXPECT_EQ(dmos[0]->CallCount("AllocateStreamingResources"), 1u);
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(dmos[0]->ResourcesAllocated());
    EXPECT_NE(m.Core()->m_pLinks, nullptr);
    // Freed again so that ProcessInput below has to allocate by itself, which takes the count from
    // 1 to 2.
    EXPECT_EQ(m->FreeStreamingResources(), S_OK);

    // The complete set of input flags must get through; the value 8 in ArgumentProbes is one that
    // lies outside it.
    const DWORD allFlags =
        DMO_INPUT_DATA_BUFFERF_SYNCPOINT | DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
    EXPECT_TRUE(SUCCEEDED(m->ProcessInput(0, buffer.Get(), allFlags, 10, 20)));
    EXPECT_EQ(dmos[0]->CallCount("AllocateStreamingResources"), 2u);
    EXPECT_TRUE(dmos[0]->ResourcesAllocated());
    EXPECT_EQ(m->FreeStreamingResources(), S_OK);
    EXPECT_EQ(buffer->RefCount(), 1u);
}

// --- The client lock -------------------------------------------------------------------------

TEST_F(ContainerFaceTest, ClientLockPairsAndRefusesUnmatchedUnlocks) {
    Manager m;
    EXPECT_EQ(m->Lock(FALSE), E_UNEXPECTED);
    EXPECT_EQ(m->Lock(TRUE), S_OK);
    // Any nonzero value locks, not just TRUE, and the lock nests: two locks need two unlocks, and
    // the third unlock below is one too many.
    EXPECT_EQ(m->Lock(2), S_OK);
    EXPECT_EQ(m->Lock(FALSE), S_OK);
    EXPECT_EQ(m->Lock(FALSE), S_OK);
    EXPECT_EQ(m->Lock(FALSE), E_UNEXPECTED);

    // Held by one thread: others wait, except for the count; an unlock from
    // another thread is refused and leaves the holder's lock alone.
    std::promise<void> locked, release;
    std::thread holder([&] {
        m->Lock(TRUE);
        locked.set_value();
        release.get_future().wait();
        // Proves that the unlock tried from another thread left the lock in place; otherwise this
        // one would find nothing to release.
        EXPECT_EQ(m->Lock(FALSE), S_OK);
    });
    locked.get_future().wait();
    // Runs on this thread while the holder has the lock. If the count took the lock, the test
    // would hang here, because the release comes later.
    EXPECT_EQ(m.Chain()->GetDmoCount(), 0u);
    auto query = std::async(std::launch::async, [&] {
        DMO_MEDIA_TYPE mt = {};
        return m->GetInputCurrentType(0, &mt);
    });
    auto unlock = std::async(std::launch::async, [&] { return m->Lock(FALSE); });
    // The query is still waiting, so reading a type does need the lock.
    EXPECT_EQ(query.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    release.set_value();
    holder.join();
    EXPECT_EQ(query.get(), DMO_E_TYPE_NOT_SET);
    // Holds whichever way the threads run. While the holder has the lock, the unlock comes from
    // the wrong thread; after the release there is no lock to give back. Both cases give
    // E_UNEXPECTED.
    EXPECT_EQ(unlock.get(), E_UNEXPECTED);

    // The lock is free and works for everyone.
    auto after = std::async(std::launch::async, [&] { return m->Lock(TRUE) == S_OK && m->Lock(FALSE) == S_OK; });
    // A bounded wait, so that a lock left behind is reported here before get would block on it.
    ASSERT_EQ(after.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(after.get());
    EXPECT_EQ(m->SetInputType(0, kPcm.Get(), 0), S_OK);
}

}  // namespace
