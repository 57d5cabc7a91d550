// The chain manager: its query, node lookup, renegotiation and link table,
// and the IQvxDmoManager edits with their restores on refusal, allocation
// failures, concurrent use and calls back into the container.
#include "chain/DmoManager.h"

#include "kit/FakeDmo.h"
#include "kit/FakeDmoClass.h"
#include "kit/QvxTest.h"
#include "support/ComPtr.h"

#include <qvx_platform_hooks.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives a real chain manager with scripted fake DMOs and checks both the results and the calls
// the fakes recorded. A typical test sets the container's types, appends fakes whose verdicts
// decide which types they take, makes one edit, and then reads back the count, the types, the
// reference counts and the dirty flag. Type negotiation runs from the container's input type
// through each link to its output type, so the expected types follow from what neighbouring fakes
// list and accept. Verdicts are often changed after the chain is built, so that the setup succeeds
// and just the edit under test meets the refusal.
class ChainTest : public QvxTest {};

using DmoPtr = ComPtr<FakeDmo>;

// Exposes the state the faces do not show.
class ProbeManager : public CQvxDmoManager {
public:
    // The constructor passes the raw minimum on, so the base class's own clamping stays visible to
    // the tests.
    explicit ProbeManager(DWORD cbMinBuffer) : CQvxDmoManager(cbMinBuffer) {}
    using CQvxDmoManager::m_cbMinBuffer;
    using CQvxDmoManager::m_fDirty;
    using CQvxDmoManager::m_pLinks;
};

// Holds a manager through its non-delegating unknown, as the container does.
class Manager {
public:
    // The AddRef takes the one reference this wrapper owns, and the destructor gives it back. m_p
    // is a raw pointer, so nothing else in the wrapper keeps the manager alive.
    explicit Manager(DWORD cbMinBuffer = 16384) : m_p(new ProbeManager(cbMinBuffer)) {
        m_p->NonDelegatingUnknown()->AddRef();
    }
    ~Manager() { m_p->NonDelegatingUnknown()->Release(); }
    // A copy would release the same single reference a second time, so copying is ruled out.
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    IQvxDmoManager* operator->() { return m_p; }
    IQvxDmoManager* Chain() { return m_p; }
    IMediaObject* Mo() { return m_p; }
    ProbeManager* Core() { return m_p; }
    IUnknown* Unk() { return m_p->NonDelegatingUnknown(); }

private:
    ProbeManager* m_p;
};

// These three types differ in how far a check by subtype can tell them apart: kPcm and kPcm48 look
// the same to AcceptOnly, while kFloat does not. AnswerFor compares the whole type and does
// separate kPcm from kPcm48.
const TestType kPcm = MakePcmType(2, 44100, 16);
const TestType kPcm48 = MakePcmType(2, 48000, 16);   // same GUIDs, other format block
const TestType kFloat = MakeFloatType(2, 44100);      // other subtype

// Adopt takes over the reference that Create returns instead of adding one. A fake therefore has a
// count of 1 while just the test holds it and 2 once a chain holds it too, which is what the
// RefCount checks rely on.
DmoPtr MakeDmo(const FakeDmoConfig& config = FakeDmoConfig()) { return DmoPtr::Adopt(FakeDmo::Create(config)); }

// Offers t on both sides and takes anything.
FakeDmoConfig Pass(const TestType& t) {
    // Listing a type is separate from accepting it. A fake built here proposes t but, with no
    // verdict set, still takes any other type it is offered.
    FakeDmoConfig c;
    c.Offer(t);
    return c;
}

TypeVerdict AcceptOnly(const GUID& subtype) { return Verdict::AcceptSubtypes({subtype}); }
// Gives hr as the answer for a type equal to t, format block included. The lambda captures t by
// value because the verdict is called long after this function has returned.
TypeVerdict AnswerFor(const TestType& t, HRESULT hr) {
    return Verdict::AnswerIf([t](const DMO_MEDIA_TYPE* pmt) { return t.Equals(pmt); }, hr);
}

// Appends with stream 0 on both sides and no preferred types, so the link types come from the
// fakes and the container alone.
HRESULT Append(Manager& m, FakeDmo* dmo, const char* name = nullptr) {
    return m->AppendDmo(dmo, name, 0, 0, nullptr, nullptr);
}

// An empty optional counts as not holding the type, so a type that was never set fails the check
// instead of being dereferenced.
bool Holds(const std::optional<TestType>& got, const TestType& want) { return got && want.Equals(got->Get()); }

// Any answer but S_OK becomes nullopt, so a test can ask whether the container has an output type
// at all. The returned type owns task memory, so it is copied into a TestType first and then freed
// here.
std::optional<TestType> CurrentOutput(Manager& m) {
    DMO_MEDIA_TYPE mt = {};
    if (m.Mo()->GetOutputCurrentType(0, &mt) != S_OK) return std::nullopt;
    TestType t(mt);
    MoFreeMediaType(&mt);
    return t;
}

// A null pointer leaves that side unset. The checks are EXPECTs, so a refused type is reported but
// the calling test goes on.
void SetTypes(Manager& m, const TestType* in, const TestType* out) {
    if (in) {
        EXPECT_EQ(m.Mo()->SetInputType(0, in->Get(), 0), S_OK);
    }
    if (out) {
        EXPECT_EQ(m.Mo()->SetOutputType(0, out->Get(), 0), S_OK);
    }
}

// Returns a borrowed pointer: it is valid only while the node stays in the chain, and it does not
// disturb the reference counts that tests compare. A position outside the chain gives null.
IMediaObject* DmoAt(Manager& m, DWORD pos) {
    IMediaObject* p = nullptr;
    if (FAILED(m->GetDmoInterface(pos, IID_IMediaObject, reinterpret_cast<void**>(&p)))) return nullptr;
    p->Release();   // the chain keeps its own reference
    return p;
}

// --- Core -----------------------------------------------------------------------

TEST_F(ChainTest, ConstructionClampsTheMinimumAndStartsEmptyAndDirty) {
    // A minimum of 0 is raised to 1, while the wrapper's default of 16384 goes through unchanged.
    Manager zero(0), normal;
    EXPECT_EQ(zero.Core()->m_cbMinBuffer, 1u);
    EXPECT_EQ(normal.Core()->m_cbMinBuffer, 16384u);
    EXPECT_TRUE(normal.Core()->m_fDirty);
    EXPECT_EQ(normal->GetDmoCount(), 0u);
    EXPECT_EQ(normal.Core()->m_pLinks, nullptr);
}

TEST_F(ChainTest, QueryHandsOutOwnFacesThenAsksHostedDmosInOrder) {
    // The test keeps its own reference to each of these objects. They are made outside the block
    // so that they outlive the manager and the DMOs, and their last Release must then return 0,
    // which shows that no query or DMO kept a reference.
    FakeUnknown* firstPersist = FakeUnknown::Create(IID_IPersistStream);
    FakeUnknown* secondPersist = FakeUnknown::Create(IID_IPersistStream);
    FakeUnknown* secondPages = FakeUnknown::Create(IID_ISpecifyPropertyPages);
    {
        Manager m;
        // The pointer starts as a non-null marker so that a failed query can be seen to write
        // null. It is compared and never dereferenced.
        void* pv = reinterpret_cast<void*>(1);
        EXPECT_EQ(m.Unk()->QueryInterface(IID_IPersistStream, &pv), E_NOINTERFACE);
        EXPECT_EQ(pv, nullptr);
        EXPECT_EQ(m.Unk()->QueryInterface(IID_IMediaObject, nullptr), E_POINTER);

        // Both DMOs offer IID_IPersistStream but with different objects, so the returned address
        // tells which DMO was asked first.
        FakeDmoConfig c1 = Pass(kPcm), c2 = Pass(kPcm);
        c1.extraInterfaces = {{IID_IPersistStream, firstPersist}};
        c2.extraInterfaces = {{IID_IPersistStream, secondPersist}, {IID_ISpecifyPropertyPages, secondPages}};
        // The first DMO fails the property-set query with its own code; the second has none.
        c1.qiAnswers = {{IID_IKsPropertySet, E_ACCESSDENIED, false}};
        DmoPtr d1 = MakeDmo(c1), d2 = MakeDmo(c2);
        ASSERT_EQ(Append(m, d1.Get()), S_OK);
        ASSERT_EQ(Append(m, d2.Get()), S_OK);

        // The expected pointer is part of each row because success alone would not show who
        // answered. The manager's faces are base subobjects that may lie at different addresses,
        // hence the casts to the exact face in the rows.
        struct Case {
            const char* what;
            IID iid;
            HRESULT hr;
            void* expected;
        };
        const Case cases[] = {
            {"own media object face", IID_IMediaObject, S_OK, static_cast<IMediaObject*>(m.Core())},
            {"own manager face", IID_IQvxDmoManager, S_OK, static_cast<IQvxDmoManager*>(m.Core())},
            {"own unknown", IID_IUnknown, S_OK, m.Unk()},
            {"both offer it: the first wins", IID_IPersistStream, S_OK, firstPersist},
            {"only the second offers it", IID_ISpecifyPropertyPages, S_OK, secondPages},
            {"nobody offers it: the last answer", IID_IKsPropertySet, E_NOINTERFACE, nullptr},
        };
        // In the last row the first DMO answers E_ACCESSDENIED and the second E_NOINTERFACE. The
        // manager returns the second answer, so a failure does not stop the search and the latest
        // one is reported.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            pv = reinterpret_cast<void*>(1);
            EXPECT_EQ(m.Unk()->QueryInterface(c.iid, &pv), c.hr);
            EXPECT_EQ(pv, c.expected);
            // A successful query adds a reference, which must go back here or the zero checks at
            // the end of the test would fail.
            if (pv) static_cast<IUnknown*>(pv)->Release();
        }
        // With the second DMO gone the first one's own failure comes back.
        ASSERT_EQ(m->RemoveDmo(1), S_OK);
        pv = reinterpret_cast<void*>(1);
        // Only the first DMO is left, so its E_ACCESSDENIED is now the last answer. The code comes
        // back as it is and is not turned into E_NOINTERFACE.
        EXPECT_EQ(m.Unk()->QueryInterface(IID_IKsPropertySet, &pv), E_ACCESSDENIED);
        EXPECT_EQ(pv, nullptr);
        // The faces forward to the same object.
        EXPECT_EQ(m.Chain()->QueryInterface(IID_ISpecifyPropertyPages, &pv), E_NOINTERFACE);
        EXPECT_EQ(m.Mo()->QueryInterface(IID_IPersistStream, &pv), S_OK);
        EXPECT_EQ(pv, firstPersist);
        static_cast<IUnknown*>(pv)->Release();
    }
    // The block has destroyed the manager and released the DMOs, so the test's reference is the
    // last one.
    EXPECT_EQ(firstPersist->Release(), 0u);
    EXPECT_EQ(secondPersist->Release(), 0u);
    EXPECT_EQ(secondPages->Release(), 0u);
}

TEST_F(ChainTest, NodeLookupAndRenegotiationCheckTheirArguments) {
    Manager m;
    DmoPtr a = MakeDmo(Pass(kPcm)), b = MakeDmo(Pass(kPcm));
    ASSERT_EQ(Append(m, a.Get()), S_OK);
    ASSERT_EQ(Append(m, b.Get()), S_OK);
    // GetNodeAt and RenegotiateFrom are called directly here, not through a face, so the test
    // takes the manager's lock itself. The lock is declared after the manager and is therefore let
    // go before the manager is released.
    ManagerLock lock(m.Core());
    CDmoNode* node = nullptr;
    // The position is checked before the out pointer: position 2 in a chain of two gives
    // E_INVALIDARG even with a null pointer, and only the valid position 1 gets as far as
    // E_POINTER.
    EXPECT_EQ(m.Core()->GetNodeAt(2, &node), E_INVALIDARG);
    EXPECT_EQ(m.Core()->GetNodeAt(2, nullptr), E_INVALIDARG);
    EXPECT_EQ(m.Core()->GetNodeAt(1, nullptr), E_POINTER);
    ASSERT_EQ(m.Core()->GetNodeAt(1, &node), S_OK);
    EXPECT_EQ(node->m_pDmo, b.Get());
    // RenegotiateFrom takes positions up to and including the count. With two nodes 2 would mean
    // the end of the chain, and 3 is the first refused value.
    EXPECT_EQ(m.Core()->RenegotiateFrom(3, node), E_INVALIDARG);
    EXPECT_EQ(m.Core()->RenegotiateFrom(0, nullptr), E_POINTER);
}

TEST_F(ChainTest, RenegotiateAtTheEndOnlyOffersTheOutputType) {
    Manager m;
    SetTypes(m, &kPcm, &kPcm);
    DmoPtr a = MakeDmo(Pass(kPcm)), b = MakeDmo(Pass(kPcm));
    ASSERT_EQ(Append(m, a.Get()), S_OK);
    ASSERT_EQ(Append(m, b.Get()), S_OK);
    // The appends have already made type calls on both fakes. Clearing the records leaves just
    // what RenegotiateFrom causes.
    a->ClearCalls();
    b->ClearCalls();
    ManagerLock lock(m.Core());
    CDmoNode* last = nullptr;
    ASSERT_EQ(m.Core()->GetNodeAt(1, &last), S_OK);
    // Position 2 equals the count, so there is no downstream node to connect. The one thing left
    // to do is to offer the container's output type to the node passed in, which is why a sees no
    // call and b sees exactly one.
    EXPECT_EQ(m.Core()->RenegotiateFrom(2, last), S_OK);
    EXPECT_TRUE(a->Calls().empty());
    ASSERT_EQ(b->CallsTo("SetOutputType").size(), 1u);
    EXPECT_TRUE(b->LastCall("SetOutputType").type.Matches(kPcm));
    EXPECT_EQ(b->CallCount("SetInputType"), 0u);
}

// The upstream node may be one that is not in the chain.
TEST_F(ChainTest, RenegotiateConnectsTheChainBehindAnOutsideNode) {
    Manager m;
    SetTypes(m, nullptr, &kPcm);
    DmoPtr a = MakeDmo(Pass(kPcm)), b = MakeDmo(Pass(kPcm));
    ASSERT_EQ(Append(m, a.Get()), S_OK);
    ASSERT_EQ(Append(m, b.Get()), S_OK);
    // This DMO lists only a float output, while a lists pcm but accepts anything. Float in a's
    // input therefore proves that the link was agreed with the outside node.
    FakeDmoConfig oc;
    oc.OfferOutput(0, kFloat);
    DmoPtr outside = MakeDmo(oc);
    // This node lives on the stack and is never inserted; RenegotiateFrom uses it just as the
    // upstream end of the first link.
    CDmoNode up;
    ASSERT_EQ(up.Init(outside.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);

    ManagerLock lock(m.Core());
    // The types settle from front to back: float between the outside node and a, pcm between a and
    // b, and pcm at b's output from the container's own output type. The container has no input
    // type, and none is needed because the upstream node supplies the first link.
    EXPECT_EQ(m.Core()->RenegotiateFrom(0, &up), S_OK);
    EXPECT_TRUE(Holds(outside->OutputType(0), kFloat));
    EXPECT_TRUE(Holds(a->InputType(0), kFloat));
    EXPECT_TRUE(Holds(a->OutputType(0), kPcm));
    EXPECT_TRUE(Holds(b->InputType(0), kPcm));
    EXPECT_TRUE(Holds(b->OutputType(0), kPcm));
}

// A last node that refuses the container's output type clears it, unless the
// renegotiation is a test; edits clear a test flag left by an earlier call.
TEST_F(ChainTest, LastNodeRefusingTheOutputTypeClearsItOutsideTests) {
    Manager m;
    SetTypes(m, &kPcm, &kPcm);
    DmoPtr a = MakeDmo(Pass(kPcm));
    ASSERT_EQ(Append(m, a.Get()), S_OK);
    // The change comes after the append, so kPcm was accepted while the chain was built. From now
    // on a answers S_FALSE to kPcm, which counts as a refusal, and also lists kPcm48 for the next
    // node to agree on.
    a->Config().outputVerdict = AnswerFor(kPcm, S_FALSE);
    a->Config().OfferOutput(0, kPcm48);

    // The call succeeds although a no longer accepts the container's output type. As this is a
    // test, the output type must still be there afterwards.
    EXPECT_EQ(m.Mo()->SetInputType(0, kPcm.Get(), DMO_SET_TYPEF_TEST_ONLY), S_OK);
    EXPECT_TRUE(Holds(CurrentOutput(m), kPcm));

    // The test flag is still up; the append clears it before renegotiating.
    FakeDmoConfig bc = Pass(kPcm48);
    // The new last node refuses kPcm as its output. The link from a to b settles on kPcm48, the
    // append succeeds, and the refusal costs the container its output type.
    bc.outputVerdict = AnswerFor(kPcm, DMO_E_TYPE_NOT_ACCEPTED);
    DmoPtr b = MakeDmo(bc);
    EXPECT_EQ(Append(m, b.Get()), S_OK);
    EXPECT_EQ(m->GetDmoCount(), 2u);
    EXPECT_FALSE(CurrentOutput(m).has_value());
}

TEST_F(ChainTest, LinkTableSizesEachInnerLinkFromItsNeighbours) {
    // One row per node. A link takes its sizes from two rows: the output side of the node before
    // it and the input side of the node after it.
    struct NodeSizes {
        DWORD inSize, inAlign, outSize, outAlign;
    };
    Manager m(1000);
    SetTypes(m, &kPcm, &kPcm);
    // The third link's two sizes add up to more than 32 bits.
    const NodeSizes sizes[] = {{1, 1, 600, 16}, {300, 4, 100, 2}, {200, 8, 0x200, 1}, {0xFFFFFF00u, 1, 1, 1}};
    std::vector<DmoPtr> dmos;
    for (const NodeSizes& s : sizes) {
        FakeDmoConfig c = Pass(kPcm);
        c.inputSize = s.inSize;
        c.inputAlignment = s.inAlign;
        c.outputSize = s.outSize;
        c.outputAlignment = s.outAlign;
        dmos.push_back(MakeDmo(c));
        ASSERT_EQ(Append(m, dmos.back().Get()), S_OK);
    }
    // The link table does not follow the edits step by step; it is there once streaming resources
    // have been allocated.
    ASSERT_EQ(m.Mo()->AllocateStreamingResources(), S_OK);
    const LinkBufferInfo* links = m.Core()->m_pLinks;
    ASSERT_NE(links, nullptr);
    // Link i lies between node i-1 and node i, so link 1 joins the first two rows. Its size is the
    // sum of both sides, raised to the minimum if smaller, and its alignment is the larger one: 16
    // of 16 and 4 here, 8 of 2 and 8 on link 2.
    EXPECT_EQ(links[1].cbSize, 1000u);   // 600 + 300, below the minimum
    EXPECT_EQ(links[1].cbAlignment, 16u);
    EXPECT_EQ(links[2].cbSize, 1000u);   // 100 + 200
    EXPECT_EQ(links[2].cbAlignment, 8u);
    // 0x200 plus 0xFFFFFF00 is 0x100000100, which would wrap to 0x100 in 32 bits and then be
    // raised to a mere 1000. The sum is held at the largest DWORD instead.
    EXPECT_EQ(links[3].cbSize, 0xFFFFFFFFu);   // held at the top
    // Four nodes have five entries, because the chain's two outer ends are counted as well. No
    // entry has a buffer yet.
    for (DWORD i = 0; i <= 4; ++i) EXPECT_EQ(links[i].pBuffer, nullptr);

    // A new minimum frees the table; the next one is made with it.
    ASSERT_EQ(m->SetMinBufferSize(850), S_OK);
    EXPECT_EQ(m.Core()->m_pLinks, nullptr);
    ASSERT_EQ(m.Mo()->AllocateStreamingResources(), S_OK);
    // The sum of 900 now exceeds the minimum of 850 and is used as it is, while 300 on the next
    // link is still raised to 850.
    EXPECT_EQ(m.Core()->m_pLinks[1].cbSize, 900u);
    EXPECT_EQ(m.Core()->m_pLinks[2].cbSize, 850u);
}

// --- Insert ---------------------------------------------------------------------

// Refusals before the node is made change nothing: no resources freed, the
// chain and the dirty flag as they were, the DMO not kept.
TEST_F(ChainTest, InsertArgumentFaultsChangeNothing) {
    Manager m;
    SetTypes(m, &kPcm, &kPcm);
    DmoPtr a = MakeDmo(Pass(kPcm));
    ASSERT_EQ(Append(m, a.Get()), S_OK);
    ASSERT_EQ(m.Mo()->AllocateStreamingResources(), S_OK);
    // The append left the flag set. It is cleared by hand so that a refused insert that set it
    // again would show.
    m.Core()->m_fDirty = FALSE;
    a->ClearCalls();

    // With two streams on each side the valid indexes are 0 and 1, so 2 is the first one out of
    // range.
    FakeDmoConfig twoByTwo = Pass(kPcm);
    twoByTwo.inputStreams = twoByTwo.outputStreams = 2;
    FakeDmoConfig noCount = Pass(kPcm);
    noCount.failStreamCount = true;
    struct Case {
        const char* what;
        DWORD position;
        bool nullDmo;
        FakeDmoConfig config;
        DWORD inStream, outStream;
        HRESULT expected;
    };
    const Case cases[] = {
        {"position past the end", 2, false, Pass(kPcm), 0, 0, E_INVALIDARG},
        {"null DMO", 0, true, Pass(kPcm), 0, 0, E_POINTER},
        {"input stream out of range", 1, false, twoByTwo, 2, 0, E_FAIL},
        {"output stream out of range", 1, false, twoByTwo, 0, 2, E_FAIL},
        {"stream count fails", 0, false, noCount, 0, 0, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fake is made even for the null row, where it is never handed over, so that the same
        // checks can run for each case.
        DmoPtr d = MakeDmo(c.config);
        // The preferred types are valid in each row, so the refusal can only come from the
        // argument the row names.
        EXPECT_EQ(m->InsertDmo(c.position, c.nullDmo ? nullptr : d.Get(), "x", c.inStream, c.outStream,
                               kPcm.Get(), kPcm.Get()),
                  c.expected);
        EXPECT_EQ(d->RefCount(), 1u);
        EXPECT_EQ(m->GetDmoCount(), 1u);
        EXPECT_FALSE(m.Core()->m_fDirty);
        // Not a single call may reach the DMO already in the chain. Together with the resources
        // still being allocated, this shows that the arguments are checked before any streaming
        // state is touched.
        EXPECT_TRUE(a->Calls().empty());
        EXPECT_TRUE(a->ResourcesAllocated());
    }
}

TEST_F(ChainTest, InsertAtTheCountAppendsAndFlushesTheNewDmoLast) {
    Manager m;
    SetTypes(m, &kPcm, &kPcm);
    DmoPtr a = MakeDmo(Pass(kPcm)), b = MakeDmo(Pass(kPcm));
    ASSERT_EQ(m->InsertDmo(0, a.Get(), "a", 0, 0, nullptr, nullptr), S_OK);
    m.Core()->m_fDirty = FALSE;
    // Position 1 equals the count, the largest position an insert accepts, so b goes behind a.
    ASSERT_EQ(m->InsertDmo(1, b.Get(), "b", 0, 0, nullptr, nullptr), S_OK);
    EXPECT_TRUE(m.Core()->m_fDirty);
    EXPECT_EQ(m->GetDmoCount(), 2u);
    EXPECT_EQ(DmoAt(m, 0), a.Get());
    EXPECT_EQ(DmoAt(m, 1), b.Get());
    EXPECT_EQ(b->RefCount(), 2u);
    ASSERT_FALSE(b->CallNames().empty());
    // The flush must come after the type calls, so it has to be the last call that the new DMO
    // recorded.
    EXPECT_EQ(b->CallNames().back(), "Flush");
    EXPECT_TRUE(Holds(b->InputType(0), kPcm));
    EXPECT_TRUE(Holds(b->OutputType(0), kPcm));
}

// Into an empty chain: the container's input type first, then its output type.
TEST_F(ChainTest, InsertIntoEmptyChainAppliesTheContainerTypes) {
    // inputAnswer and outputAnswer are what the new DMO says to the container's types. The
    // remaining fields are the insert's result, whether the node stays, and whether the container
    // still has an output type.
    struct Case {
        const char* what;
        HRESULT inputAnswer;
        HRESULT outputAnswer;
        HRESULT expected;
        bool inserted;
        bool outputKept;
    };
    const Case cases[] = {
        {"accepted", S_OK, S_OK, S_OK, true, true},
        {"input refused", DMO_E_TYPE_NOT_ACCEPTED, S_OK, DMO_E_TYPE_NOT_ACCEPTED, false, true},
        {"input refused with S_FALSE", S_FALSE, S_OK, DMO_E_TYPE_NOT_ACCEPTED, false, true},
        {"input refused with another failure", E_INVALIDARG, S_OK, E_INVALIDARG, false, true},
        {"output refused", S_OK, DMO_E_TYPE_NOT_ACCEPTED, S_OK, true, false},
        {"output refused with S_FALSE", S_OK, S_FALSE, S_OK, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Manager m;
        SetTypes(m, &kPcm, &kPcm);
        m.Core()->m_fDirty = FALSE;
        FakeDmoConfig cfg = Pass(kPcm);
        // The rows use S_OK as the answer for acceptance, so the same verdict helper covers both
        // the accepting and the refusing cases.
        cfg.inputVerdict = Verdict::Refuse(c.inputAnswer);
        cfg.outputVerdict = Verdict::Refuse(c.outputAnswer);
        DmoPtr d = MakeDmo(cfg);
        // The two sides are treated differently. A refused input fails the insert, with S_FALSE
        // turned into DMO_E_TYPE_NOT_ACCEPTED and other failures passed on unchanged; a refused
        // output lets the insert succeed and drops the container's output type instead.
        EXPECT_EQ(Append(m, d.Get()), c.expected);
        EXPECT_EQ(m->GetDmoCount(), c.inserted ? 1u : 0u);
        EXPECT_EQ(d->RefCount(), c.inserted ? 2u : 1u);
        EXPECT_EQ(bool(m.Core()->m_fDirty), c.inserted);
        EXPECT_EQ(CurrentOutput(m).has_value(), c.outputKept);
        ASSERT_FALSE(d->CallsTo("SetInputType").empty());
        EXPECT_TRUE(d->CallsTo("SetInputType").back().type.Matches(kPcm));
        // After a refused input the output type is never offered, so more than one output call is
        // seen exactly when the input was accepted.
        EXPECT_EQ(d->CallCount("SetOutputType") > 1, c.inputAnswer == S_OK);   // clear, then the offer
    }
}

TEST_F(ChainTest, InsertAtTheFrontRenegotiatesTheWholeChain) {
    Manager m;
    SetTypes(m, &kPcm, &kPcm);
    DmoPtr b = MakeDmo(Pass(kPcm)), c = MakeDmo(Pass(kPcm));
    ASSERT_EQ(Append(m, b.Get()), S_OK);
    ASSERT_EQ(Append(m, c.Get()), S_OK);
    // The new DMO lists only float as output and takes any input, so its link to b must change
    // from what b had before.
    FakeDmoConfig ac;
    ac.OfferOutput(0, kFloat);
    DmoPtr a = MakeDmo(ac);
    // b's earlier input calls would otherwise come first in the record and hide what this insert
    // does first.
    b->ClearCalls();

    // The container's pcm now goes into a, a and b agree on float, and b and c are connected again
    // on pcm.
    ASSERT_EQ(m->InsertDmo(0, a.Get(), "a", 0, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(DmoAt(m, 0), a.Get());
    EXPECT_TRUE(Holds(a->InputType(0), kPcm));
    EXPECT_TRUE(Holds(a->OutputType(0), kFloat));
    EXPECT_TRUE(Holds(b->InputType(0), kFloat));
    EXPECT_TRUE(Holds(b->OutputType(0), kPcm));
    EXPECT_TRUE(Holds(c->InputType(0), kPcm));
    EXPECT_TRUE(Holds(c->OutputType(0), kPcm));
    // b still had the container's pcm as its input. That type is cleared before the new link is
    // negotiated.
    EXPECT_EQ(b->CallsTo("SetInputType").front().flags, DWORD(DMO_SET_TYPEF_CLEAR));
}

// The new node and its upstream neighbour agree nothing: the old link is made
// again (to the downstream neighbour, or the container's output type at the end).
TEST_F(ChainTest, InsertRefusedByTheUpstreamNeighbourRestoresTheOldLink) {
    for (bool atEnd : {false, true}) {
        SCOPED_TRACE(atEnd ? "at the end" : "in the middle");
        // a gives pcm48 to c, and pcm at the end of the chain.
        Manager m;
        SetTypes(m, &kPcm, &kPcm);
        // a lists only pcm48 but accepts anything. With c behind it the link is pcm48; at the end
        // of the chain it takes the container's pcm, so the type to be restored differs between
        // the two runs.
        FakeDmoConfig ac;
        ac.OfferOutput(0, kPcm48);
        DmoPtr a = MakeDmo(ac), c = MakeDmo(Pass(kPcm));
        ASSERT_EQ(Append(m, a.Get()), S_OK);
        if (!atEnd) {
            ASSERT_EQ(Append(m, c.Get()), S_OK);
        }
        const TestType& link = atEnd ? kPcm : kPcm48;
        m.Core()->m_fDirty = FALSE;
        // The attempt leaves a's output on the float type b lists but refuses.
        FakeDmoConfig bc;
        // b proposes float and then refuses whatever it is given, so no link from a to b can be
        // agreed.
        bc.OfferInput(0, kFloat);
        bc.inputVerdict = Verdict::Refuse();
        DmoPtr b = MakeDmo(bc);

        EXPECT_EQ(m->InsertDmo(1, b.Get(), "b", 0, 0, nullptr, nullptr), E_FAIL);
        EXPECT_EQ(b->RefCount(), 1u);
        EXPECT_EQ(m->GetDmoCount(), atEnd ? 1u : 2u);
        EXPECT_FALSE(m.Core()->m_fDirty);
        // a must be back on the type it had before the attempt, not on the float that was tried
        // with b.
        EXPECT_TRUE(Holds(a->OutputType(0), link));
        if (!atEnd) {
            EXPECT_TRUE(Holds(c->InputType(0), kPcm48));
            // The last input call on c carries the old type, which shows that the link was made
            // again by a call and not merely left in place.
            EXPECT_TRUE(c->LastCall("SetInputType").type.Matches(kPcm48));
        }
        EXPECT_TRUE(Holds(CurrentOutput(m), kPcm));
    }
}

TEST_F(ChainTest, InsertRefusedFurtherDownRestoresTheChain) {
    // b (new, at 1) takes a's output but can only give float, which c refuses.
    Manager m;
    SetTypes(m, &kPcm, &kPcm);
    FakeDmoConfig cc = Pass(kPcm);
    // c refuses any subtype but pcm, which is what makes b's float output a dead end.
    cc.inputVerdict = AcceptOnly(TestGuid::Pcm);
    DmoPtr a = MakeDmo(Pass(kPcm)), c = MakeDmo(cc);
    ASSERT_EQ(Append(m, a.Get()), S_OK);
    ASSERT_EQ(Append(m, c.Get()), S_OK);
    FakeDmoConfig bc;
    bc.OfferInput(0, kPcm).OfferOutput(0, kFloat);
    bc.outputVerdict = AcceptOnly(TestGuid::IeeeFloat);
    DmoPtr b = MakeDmo(bc);

    // The link from a to b succeeds first and the one from b to c fails after it. The restore
    // therefore has to undo a link already made and then connect a to c once more.
    EXPECT_EQ(m->InsertDmo(1, b.Get(), "b", 0, 0, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(b->RefCount(), 1u);
    EXPECT_EQ(m->GetDmoCount(), 2u);
    EXPECT_TRUE(Holds(a->OutputType(0), kPcm));
    EXPECT_TRUE(Holds(c->InputType(0), kPcm));
    EXPECT_TRUE(Holds(c->OutputType(0), kPcm));
}

// Without an upstream neighbour the former first node gets the container's
// input type again and the rest of the chain is connected behind it.
TEST_F(ChainTest, InsertAtTheFrontRefusedFurtherDownRestoresTheChain) {
    Manager m;
    SetTypes(m, &kPcm, &kPcm);
    FakeDmoConfig ac = Pass(kPcm);
    ac.inputVerdict = AcceptOnly(TestGuid::Pcm);
    DmoPtr a = MakeDmo(ac), c = MakeDmo(Pass(kPcm));
    ASSERT_EQ(Append(m, a.Get()), S_OK);
    ASSERT_EQ(Append(m, c.Get()), S_OK);
    FakeDmoConfig nc;
    // The new node can give nothing but float, and a takes nothing but pcm, so the insert gets
    // past the container's input type and fails at the first inner link.
    nc.OfferOutput(0, kFloat);
    nc.outputVerdict = AcceptOnly(TestGuid::IeeeFloat);
    DmoPtr n = MakeDmo(nc);

    // A failure here comes after the new node has taken the first place, so the restore has to
    // cover the whole chain down to the output type.
    EXPECT_EQ(m->InsertDmo(0, n.Get(), "n", 0, 0, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(n->RefCount(), 1u);
    EXPECT_EQ(DmoAt(m, 0), a.Get());
    EXPECT_TRUE(Holds(a->InputType(0), kPcm));
    EXPECT_TRUE(Holds(a->OutputType(0), kPcm));
    EXPECT_TRUE(Holds(c->InputType(0), kPcm));
    EXPECT_TRUE(Holds(c->OutputType(0), kPcm));
    EXPECT_TRUE(Holds(CurrentOutput(m), kPcm));
}

// Every task-memory allocation of an insert with a name and preferred types
// into a chain with types set, failed in turn.
TEST_F(ChainTest, InsertAllocationFailuresLeaveTheChainWhole) {
    Manager m;
    SetTypes(m, &kPcm, &kPcm);
    DmoPtr a = MakeDmo(Pass(kPcm));
    ASSERT_EQ(Append(m, a.Get()), S_OK);
    DmoPtr b = MakeDmo(Pass(kPcm));

    // A clean run comes first to count the allocations the insert makes. The loop below then fails
    // each of them once without a fixed number that would go stale.
    const ULONGLONG before = QvxTaskMemAllocCount();
    ASSERT_EQ(m->InsertDmo(1, b.Get(), "b", 0, 0, kPcm.Get(), kPcm.Get()), S_OK);
    const LONG allocations = LONG(QvxTaskMemAllocCount() - before);
    ASSERT_EQ(m->RemoveDmo(1), S_OK);
    // With too few allocations counted, the loop would pass while testing almost nothing.
    ASSERT_GE(allocations, 5);

    for (LONG n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(n);
        // The nth allocation from here on is the one that fails.
        QvxTaskMemFailAfter(n);
        const HRESULT hr = m->InsertDmo(1, b.Get(), "b", 0, 0, kPcm.Get(), kPcm.Get());
        // The hook is switched off before the checks, because reading the types back allocates
        // task memory too.
        QvxTaskMemFailAfter(0);
        // S_OK is allowed because an insert may get over a lost allocation, for example by
        // agreeing on another listed type; the two failure codes cover the rest.
        EXPECT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY || hr == E_FAIL) << std::hex << hr;
        // An insert that succeeded is undone, so that each round ends, and the next one starts,
        // with the single node a.
        if (hr == S_OK) {
            ASSERT_EQ(m->GetDmoCount(), 2u);
            ASSERT_EQ(m->RemoveDmo(1), S_OK);
        }
        EXPECT_EQ(m->GetDmoCount(), 1u);
        EXPECT_EQ(b->RefCount(), 1u);
        // Whatever the result, a must end with both types set, so a failed allocation must not
        // leave the chain half connected.
        EXPECT_TRUE(Holds(a->InputType(0), kPcm));
        EXPECT_TRUE(Holds(a->OutputType(0), kPcm));
        EXPECT_TRUE(Holds(CurrentOutput(m), kPcm));
    }
}

// --- Insert by class identifier ---------------------------------------------------

// {6C1F8A52-3E0B-4D7A-9F24-51B0C7E3D901}
constexpr CLSID kFakeClsid = {0x6C1F8A52, 0x3E0B, 0x4D7A, {0x9F, 0x24, 0x51, 0xB0, 0xC7, 0xE3, 0xD9, 0x01}};
// {0D4B7E19-2A6C-4F83-B5E0-9C17A3F4628B}, never registered
constexpr CLSID kUnknownClsid = {0x0D4B7E19, 0x2A6C, 0x4F83, {0xB5, 0xE0, 0x9C, 0x17, 0xA3, 0xF4, 0x62, 0x8B}};

TEST_F(ChainTest, InsertByClsidHandsTheCreatedDmoToTheCaller) {
    FakeDmoClass factory(kFakeClsid, Pass(kPcm));
    Manager m;
    IMediaObject* out = nullptr;
    // The out pointer receives a reference of its own, which the caller must release in addition
    // to the one the chain holds.
    ASSERT_EQ(m->AppendDmoByClsid(kFakeClsid, "made", &out, 0, 0, nullptr, nullptr), S_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out, factory.last);
    EXPECT_EQ(factory.last->RefCount(), 2u);   // the caller's and the chain's
    out->Release();

    // No out pointer: the chain's reference only, and the position is honoured.
    ASSERT_EQ(m->InsertDmoByClsid(0, kFakeClsid, "front", nullptr, 0, 0, nullptr, nullptr), S_OK);
    // A null out pointer means that the creation reference has been given back, and the chain's is
    // the only one left.
    EXPECT_EQ(factory.last->RefCount(), 1u);
    EXPECT_EQ(DmoAt(m, 0), factory.last);
    EXPECT_EQ(m->GetDmoCount(), 2u);
}

TEST_F(ChainTest, InsertByClsidFailuresLeaveTheOutPointerAlone) {
    // Only the last row gets as far as this refusal; the other two fail for a reason of their own.
    FakeDmoConfig refusing = Pass(kPcm);
    refusing.inputVerdict = Verdict::Refuse();
    FakeDmoClass factory(kFakeClsid, refusing);
    Manager m;
    // Without a container input type nothing would be offered to the DMO, and it would have
    // nothing to refuse.
    SetTypes(m, &kPcm, nullptr);
    // A marker that is neither null nor a real object. It must survive each failure, so even
    // setting the pointer to null would be caught.
    auto* const sentinel = reinterpret_cast<IMediaObject*>(0x10);
    struct Case {
        const char* what;
        CLSID clsid;
        DWORD position;
        HRESULT expected;
    };
    const Case cases[] = {
        {"class not registered", kUnknownClsid, 0, REGDB_E_CLASSNOTREG},
        {"position past the end", kFakeClsid, 1, E_INVALIDARG},
        {"the DMO refuses the input type", kFakeClsid, 0, DMO_E_TYPE_NOT_ACCEPTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IMediaObject* out = sentinel;
        EXPECT_EQ(m->InsertDmoByClsid(c.position, c.clsid, "x", &out, 0, 0, nullptr, nullptr), c.expected);
        EXPECT_EQ(out, sentinel);
        EXPECT_EQ(m->GetDmoCount(), 0u);
        // No fake may remain alive, so a DMO created before the insert failed has been released
        // again.
        EXPECT_EQ(FakeDmo::LiveCount(), 0);
    }
    IMediaObject* out = sentinel;
    EXPECT_EQ(m->AppendDmoByClsid(kUnknownClsid, "x", &out, 0, 0, nullptr, nullptr), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, sentinel);
}

// The DMO is made before the container's lock is taken.
TEST_F(ChainTest, InsertByClsidCreatesTheDmoOutsideTheLock) {
    FakeDmoClass factory(kFakeClsid, Pass(kPcm));
    // The promise is fulfilled from the factory callback, which runs on the appending thread. It
    // can be set once, so the test relies on a single creation.
    std::promise<void> created;
    factory.onCreate = [&] { created.set_value(); };
    Manager m;
    // The test thread keeps the container locked from here until the unlock below, while the
    // append runs on another thread.
    ASSERT_EQ(m.Mo()->Lock(TRUE), S_OK);
    auto append = std::async(std::launch::async, [&] {
        return m->AppendDmoByClsid(kFakeClsid, "x", nullptr, 0, 0, nullptr, nullptr);
    });
    // Five seconds is just the upper limit for a slow machine; the wait ends as soon as the DMO
    // has been made.
    const bool madeWhileLocked = created.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(madeWhileLocked);
    // The DMO exists, but it cannot be inserted while this thread has the lock, so the append must
    // still be waiting.
    EXPECT_EQ(append.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The unlock must come before get(), which would otherwise wait for a thread that waits for
    // this one. The checks above are EXPECTs for the same reason: leaving early would destroy the
    // future with the lock held, and its destructor waits for the append.
    EXPECT_EQ(m.Mo()->Lock(FALSE), S_OK);
    EXPECT_EQ(append.get(), S_OK);
    EXPECT_EQ(m->GetDmoCount(), 1u);
}

// --- Remove -----------------------------------------------------------------------

TEST_F(ChainTest, RemoveTheOnlyNodeEmptiesTheChainLikeRemoveAll) {
    Manager m;
    SetTypes(m, &kPcm, nullptr);
    DmoPtr a = MakeDmo(Pass(kPcm));
    ASSERT_EQ(Append(m, a.Get()), S_OK);
    // The output type is set with a in place, because an empty chain could not turn pcm into
    // float.
    ASSERT_EQ(m.Mo()->SetOutputType(0, kFloat.Get(), 0), S_OK);   // a converts
    m.Core()->m_fDirty = FALSE;
    // Position 1 is the count. An insert would accept it, but there is no node there to remove.
    EXPECT_EQ(m->RemoveDmo(1), E_INVALIDARG);
    EXPECT_EQ(m->RemoveDmo(0), S_OK);
    EXPECT_EQ(m->GetDmoCount(), 0u);
    EXPECT_EQ(a->RefCount(), 1u);
    EXPECT_TRUE(m.Core()->m_fDirty);
    EXPECT_FALSE(CurrentOutput(m).has_value());   // float out of pcm cannot pass through
}

// Chain a -> b where a turns pcm into pcm48, which b takes; the container's
// input type is pcm.
struct FrontPair {
    DmoPtr a, b;
};
// The ASSERTs in this helper end only the helper, so a test goes on after a failed setup. With
// containerInput false the container gets no input type, yet a and b are still linked on pcm48.
void BuildFrontPair(Manager& m, FrontPair* p, bool containerInput) {
    FakeDmoConfig ac;
    ac.OfferOutput(0, kPcm48);
    FakeDmoConfig bc = Pass(kPcm48);
    p->a = MakeDmo(ac);
    p->b = MakeDmo(bc);
    if (containerInput) SetTypes(m, &kPcm, nullptr);
    ASSERT_EQ(Append(m, p->a.Get()), S_OK);
    ASSERT_EQ(Append(m, p->b.Get()), S_OK);
    ASSERT_TRUE(Holds(p->b->InputType(0), kPcm48));
}

TEST_F(ChainTest, RemoveTheFirstNodeGivesTheNextOneTheContainerInput) {
    Manager m;
    FrontPair p;
    BuildFrontPair(m, &p, true);
    m.Core()->m_fDirty = FALSE;
    // b loses its upstream neighbour and is given the container's type directly, so its input goes
    // from pcm48 to pcm.
    EXPECT_EQ(m->RemoveDmo(0), S_OK);
    EXPECT_EQ(m->GetDmoCount(), 1u);
    EXPECT_EQ(p.a->RefCount(), 1u);
    EXPECT_TRUE(Holds(p.b->InputType(0), kPcm));
    EXPECT_TRUE(m.Core()->m_fDirty);
}

TEST_F(ChainTest, RemoveTheFirstNodeRefusedByTheNextOneRestoresTheChain) {
    // Each pair is b's answer to the container's type and the result of the removal. S_FALSE is
    // turned into DMO_E_TYPE_NOT_ACCEPTED, and real failure codes come back unchanged.
    const std::pair<HRESULT, HRESULT> cases[] = {
        {S_FALSE, DMO_E_TYPE_NOT_ACCEPTED},
        {DMO_E_TYPE_NOT_ACCEPTED, DMO_E_TYPE_NOT_ACCEPTED},
        {DMO_E_INVALIDTYPE, DMO_E_INVALIDTYPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Manager m;
        FrontPair p;
        BuildFrontPair(m, &p, true);
        m.Core()->m_fDirty = FALSE;
        // b now refuses exactly kPcm. The verdict is aimed at that one type, so that the old link
        // on kPcm48 can still be made again.
        p.b->Config().inputVerdict = AnswerFor(kPcm, c.first);
        EXPECT_EQ(m->RemoveDmo(0), c.second);
        EXPECT_EQ(m->GetDmoCount(), 2u);
        EXPECT_EQ(DmoAt(m, 0), p.a.Get());
        // A removal that was undone does not count as an edit, so the flag stays clear and both
        // nodes keep their places and types.
        EXPECT_FALSE(m.Core()->m_fDirty);
        EXPECT_TRUE(Holds(p.a->InputType(0), kPcm));
        EXPECT_TRUE(Holds(p.a->OutputType(0), kPcm48));
        EXPECT_TRUE(Holds(p.b->InputType(0), kPcm48));
    }
}

TEST_F(ChainTest, RemoveTheFirstNodeWithoutContainerInputRenegotiatesNothing) {
    Manager m;
    FrontPair p;
    BuildFrontPair(m, &p, false);
    p.b->ClearCalls();
    EXPECT_EQ(m->RemoveDmo(0), S_OK);
    EXPECT_EQ(m->GetDmoCount(), 1u);
    // With no container input type there is nothing to offer b, so it gets no type call at all and
    // keeps its old pcm48 input.
    EXPECT_EQ(p.b->CallCount("SetInputType") + p.b->CallCount("SetOutputType"), 0u);
    EXPECT_TRUE(Holds(p.b->InputType(0), kPcm48));
}

// The upstream neighbour of a removed last node is offered the output type.
TEST_F(ChainTest, RemoveTheLastNodeOffersTheOutputTypeToTheNewLast) {
    for (HRESULT answer : {S_OK, S_FALSE, DMO_E_TYPE_NOT_ACCEPTED}) {
        SCOPED_TRACE(answer);
        Manager m;
        SetTypes(m, &kPcm, &kPcm);
        DmoPtr a = MakeDmo(Pass(kPcm)), b = MakeDmo(Pass(kPcm));
        ASSERT_EQ(Append(m, a.Get()), S_OK);
        ASSERT_EQ(Append(m, b.Get()), S_OK);
        // a accepted the type while the chain was built; only the offer made by the removal meets
        // this answer.
        a->Config().outputVerdict = Verdict::Refuse(answer);
        a->ClearCalls();
        // The removal succeeds whatever a answers. A refusal, S_FALSE included, costs only the
        // container's output type.
        EXPECT_EQ(m->RemoveDmo(1), S_OK);
        EXPECT_EQ(m->GetDmoCount(), 1u);
        EXPECT_EQ(b->RefCount(), 1u);
        ASSERT_EQ(a->CallsTo("SetOutputType").size(), 1u);
        EXPECT_TRUE(a->LastCall("SetOutputType").type.Matches(kPcm));
        EXPECT_EQ(CurrentOutput(m).has_value(), answer == S_OK);
    }
}

TEST_F(ChainTest, RemoveAMiddleNodeWhoseNeighboursDisagreeKeepsEverything) {
    // a gives float only, c takes pcm only; b turns the one into the other.
    Manager m;
    SetTypes(m, &kPcm, nullptr);
    // a can give nothing but float and c takes nothing but pcm, so the two can be linked only
    // through b.
    FakeDmoConfig ac;
    ac.OfferOutput(0, kFloat);
    ac.outputVerdict = AcceptOnly(TestGuid::IeeeFloat);
    FakeDmoConfig bc;
    bc.OfferOutput(0, kPcm);
    FakeDmoConfig cc = Pass(kPcm);
    cc.inputVerdict = AcceptOnly(TestGuid::Pcm);
    DmoPtr a = MakeDmo(ac), b = MakeDmo(bc), c = MakeDmo(cc);
    for (FakeDmo* d : {a.Get(), b.Get(), c.Get()}) ASSERT_EQ(Append(m, d), S_OK);
    // The output type is set after the appends, when c is there to accept it.
    ASSERT_EQ(m.Mo()->SetOutputType(0, kPcm.Get(), 0), S_OK);
    m.Core()->m_fDirty = FALSE;

    // With b out of the way, a and c find no common type. The removal fails, b goes back to
    // position 1 and both of its links are made again.
    EXPECT_EQ(m->RemoveDmo(1), E_FAIL);
    EXPECT_EQ(m->GetDmoCount(), 3u);
    EXPECT_EQ(DmoAt(m, 1), b.Get());
    EXPECT_FALSE(m.Core()->m_fDirty);
    EXPECT_TRUE(Holds(a->OutputType(0), kFloat));
    EXPECT_TRUE(Holds(b->InputType(0), kFloat));
    EXPECT_TRUE(Holds(b->OutputType(0), kPcm));
    EXPECT_TRUE(Holds(c->InputType(0), kPcm));
    EXPECT_TRUE(Holds(c->OutputType(0), kPcm));
}

// Every edit past its checks drops the streaming resources first.
TEST_F(ChainTest, EditsFreeStreamingResources) {
    Manager m;
    SetTypes(m, &kPcm, &kPcm);
    DmoPtr a = MakeDmo(Pass(kPcm)), b = MakeDmo(Pass(kPcm));
    ASSERT_EQ(Append(m, a.Get()), S_OK);
    // The edits run in this order on one chain and depend on it: the first puts b in, the second
    // takes it out, and the refused insert uses the same b, which by then is free again.
    const std::pair<const char*, std::function<HRESULT()>> edits[] = {
        {"insert", [&] { return Append(m, b.Get()); }},
        {"remove", [&] { return m->RemoveDmo(1); }},
        {"minimum size", [&] { return m->SetMinBufferSize(4096); }},
        {"refused insert",
         [&] {
             // b refuses its input from here on, which is safe for the list because no later edit
             // inserts it. The expected refusal is mapped to S_OK so that one check fits each
             // entry.
             b->Config().inputVerdict = Verdict::Refuse();
             const HRESULT hr = m->InsertDmo(0, b.Get(), nullptr, 0, 0, nullptr, nullptr);
             return hr == DMO_E_TYPE_NOT_ACCEPTED ? S_OK : E_UNEXPECTED;
         }},
        {"remove all", [&] { return m->RemoveAllDmos(); }},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.first);
        // The previous edit freed the resources, so they are allocated again before each one;
        // otherwise the check below would prove nothing.
        ASSERT_EQ(m.Mo()->AllocateStreamingResources(), S_OK);
        ASSERT_TRUE(a->ResourcesAllocated());
        EXPECT_EQ(e.second(), S_OK);
        EXPECT_FALSE(a->ResourcesAllocated());
        EXPECT_EQ(m.Core()->m_pLinks, nullptr);
    }
}

// --- Remove all, minimum size, lookups ------------------------------------------------

TEST_F(ChainTest, RemoveAllKeepsTheOutputTypeOnlyWhenItCanPassThrough) {
    struct Case {
        const char* what;
        const TestType* out;
        bool kept;
    };
    const Case cases[] = {
        {"same type", &kPcm, true},
        {"format block differs", &kPcm48, true},
        {"subtype differs", &kFloat, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Manager m;
        SetTypes(m, &kPcm, nullptr);
        DmoPtr a = MakeDmo(Pass(kPcm)), b = MakeDmo(Pass(kPcm));
        ASSERT_EQ(Append(m, a.Get()), S_OK);
        ASSERT_EQ(Append(m, b.Get()), S_OK);
        // The output type is set while DMOs are in the chain, so the chain accepts even one that
        // does not match the container's input.
        ASSERT_EQ(m.Mo()->SetOutputType(0, c.out->Get(), 0), S_OK);
        EXPECT_EQ(m->RemoveAllDmos(), S_OK);
        EXPECT_EQ(m->GetDmoCount(), 0u);
        EXPECT_EQ(a->RefCount(), 1u);
        EXPECT_EQ(b->RefCount(), 1u);
        // Passing through is decided by the type's GUIDs, not by its format block: 48000 Hz out of
        // 44100 Hz is kept, while the float subtype is dropped.
        EXPECT_EQ(Holds(CurrentOutput(m), *c.out), c.kept);
    }
}

TEST_F(ChainTest, RemoveAllAndMinimumSizeSetTheDirtyFlag) {
    Manager m;
    m.Core()->m_fDirty = FALSE;
    // The setter refuses 0 and changes nothing, unlike the constructor, which raises it to 1.
    EXPECT_EQ(m->SetMinBufferSize(0), E_INVALIDARG);
    EXPECT_FALSE(m.Core()->m_fDirty);
    EXPECT_EQ(m.Core()->m_cbMinBuffer, 16384u);
    EXPECT_EQ(m->SetMinBufferSize(7), S_OK);
    EXPECT_EQ(m.Core()->m_cbMinBuffer, 7u);
    EXPECT_TRUE(m.Core()->m_fDirty);
    m.Core()->m_fDirty = FALSE;
    EXPECT_EQ(m->RemoveAllDmos(), S_OK);   // empty already
    EXPECT_TRUE(m.Core()->m_fDirty);
}

TEST_F(ChainTest, GetDmoInterfaceAnswersForTheHostedDmo) {
    Manager m;
    FakeUnknown* persist = FakeUnknown::Create(IID_IPersistStream);
    {
        FakeDmoConfig c = Pass(kPcm);
        c.extraInterfaces = {{IID_IPersistStream, persist}};
        DmoPtr a = MakeDmo(c);
        ASSERT_EQ(Append(m, a.Get()), S_OK);
        void* pv = reinterpret_cast<void*>(1);
        // A position outside the chain is refused before any DMO is asked.
        EXPECT_EQ(m->GetDmoInterface(1, IID_IMediaObject, &pv), E_INVALIDARG);
        EXPECT_EQ(m->GetDmoInterface(0, IID_ISpecifyPropertyPages, &pv), E_NOINTERFACE);
        EXPECT_EQ(pv, nullptr);
        ASSERT_EQ(m->GetDmoInterface(0, IID_IPersistStream, &pv), S_OK);
        EXPECT_EQ(pv, persist);
        EXPECT_EQ(persist->RefCount(), 3u);   // ours, the DMO's, the caller's
        static_cast<IUnknown*>(pv)->Release();
        // This drops the chain's hold on the DMO. The DMO itself goes at the end of the block, and
        // the object's count can then reach 0.
        ASSERT_EQ(m->RemoveAllDmos(), S_OK);
    }
    EXPECT_EQ(persist->Release(), 0u);
}

TEST_F(ChainTest, GetDmoNameCopiesTheNameIntoTaskMemory) {
    Manager m;
    DmoPtr a = MakeDmo(Pass(kPcm)), b = MakeDmo(Pass(kPcm));
    ASSERT_EQ(Append(m, a.Get(), "first DMO"), S_OK);
    ASSERT_EQ(Append(m, b.Get(), nullptr), S_OK);
    // Here the pointer is checked before the position: 5 is out of range, yet a null pointer gives
    // E_POINTER. GetNodeAt checks the two the other way round.
    EXPECT_EQ(m->GetDmoName(0, nullptr), E_POINTER);
    EXPECT_EQ(m->GetDmoName(5, nullptr), E_POINTER);
    LPSTR name = reinterpret_cast<LPSTR>(0x10);
    EXPECT_EQ(m->GetDmoName(2, &name), E_INVALIDARG);
    // A bad position leaves the caller's pointer as it was, while an unnamed DMO is a success that
    // sets it to null.
    EXPECT_EQ(name, reinterpret_cast<LPSTR>(0x10));
    EXPECT_EQ(m->GetDmoName(1, &name), S_OK);
    EXPECT_EQ(name, nullptr);
    ASSERT_EQ(m->GetDmoName(0, &name), S_OK);
    EXPECT_STREQ(name, "first DMO");
    // The returned name is a copy in task memory, and the caller has to free it.
    CoTaskMemFree(name);
    QvxTaskMemFailAfter(1);
    name = reinterpret_cast<LPSTR>(0x10);
    // When the copy cannot be made the pointer is set to null, so the caller never sees a stale
    // value next to the error.
    EXPECT_EQ(m->GetDmoName(0, &name), E_OUTOFMEMORY);
    EXPECT_EQ(name, nullptr);
}

// --- Threads and re-entry -------------------------------------------------------------

// Several threads edit and query one container at once. An append reads the
// count without the lock, so one that loses a race with a removal may find its
// position gone; every other call succeeds and the count adds up.
TEST_F(ChainTest, ConcurrentEditsAndQueriesKeepTheChainConsistent) {
    Manager m;
    SetTypes(m, &kPcm, &kPcm);
    // Four threads with 150 rounds each go through the five cases 30 times per thread, which makes
    // 240 append and 120 removal attempts in all.
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    std::atomic<int> appended{0}, removed{0}, unexpected{0};
    auto worker = [&](int seed) {
        for (int i = 0; i < kRounds; ++i) {
            // The seed shifts each thread by one case, so different operations meet at the same
            // time.
            switch ((i + seed) % 5) {
            case 0:
            case 1: {
                // The thread's own reference ends with this scope; an appended DMO lives on
                // through the chain's reference alone.
                DmoPtr d = MakeDmo(Pass(kPcm));
                const HRESULT hr = Append(m, d.Get(), "racer");
                if (hr == S_OK) ++appended;
                else if (hr != E_INVALIDARG) ++unexpected;
                break;
            }
            case 2: {
                const DWORD count = m->GetDmoCount();
                // Even rounds aim at the last node and odd rounds at the first: with a count of 3,
                // round 4 removes position 2. The count may be stale by the time of the call, and
                // an empty chain is asked for position 0, so E_INVALIDARG is a normal answer.
                const HRESULT hr = m->RemoveDmo(count ? (i % 2 ? 0 : count - 1) : 0);
                if (hr == S_OK) ++removed;
                else if (hr != E_INVALIDARG) ++unexpected;
                break;
            }
            case 3: {
                DMO_MEDIA_TYPE mt = {};
                if (m.Mo()->GetInputType(0, 0, &mt) == S_OK) MoFreeMediaType(&mt);
                // The output type must be there at any moment, because each DMO accepts kPcm and
                // no edit has a reason to drop it. The result of the input query is not counted
                // either way.
                if (m.Mo()->GetOutputCurrentType(0, &mt) == S_OK) MoFreeMediaType(&mt);
                else ++unexpected;
                break;
            }
            default: {
                LPSTR name = nullptr;
                // The chain may be empty at this point, so a failed lookup is no error. A name
                // that does come back must be intact, since each DMO here was appended under the
                // same one.
                if (m->GetDmoName(0, &name) == S_OK && name) {
                    if (std::string(name) != "racer") ++unexpected;
                    CoTaskMemFree(name);
                }
                if (m.Mo()->Lock(TRUE) != S_OK || m.Mo()->Lock(FALSE) != S_OK) ++unexpected;
                break;
            }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    // The counters and the chain are read only after the threads have ended, so the sum and the
    // borrowed pointers below cannot change underneath the checks.
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(m->GetDmoCount(), DWORD(appended.load() - removed.load()));
    // Every link still agrees.
    for (DWORD i = 0; i < m->GetDmoCount(); ++i) {
        auto* d = static_cast<FakeDmo*>(DmoAt(m, i));
        EXPECT_TRUE(Holds(d->InputType(0), kPcm));
        EXPECT_TRUE(Holds(d->OutputType(0), kPcm));
    }
    EXPECT_EQ(m->RemoveAllDmos(), S_OK);
}

// A hosted DMO that calls the container from inside a call made under the
// container's lock gets its answers on the same thread; another thread waits
// for the lock, except for the count, which takes none.
TEST_F(ChainTest, HostedDmoMayCallBackIntoTheContainer) {
    Manager m;
    SetTypes(m, &kPcm, &kPcm);
    DmoPtr a = MakeDmo(Pass(kPcm));
    ASSERT_EQ(Append(m, a.Get(), "a"), S_OK);

    // otherDone is written by a thread while the callback reads it, so it must be atomic.
    std::atomic<bool> once{false}, otherDone{false};
    // 99 cannot be mistaken for a real count in this test, so a query that never ran would show.
    DWORD countSeen = 99, countSeenElsewhere = 99;
    HRESULT typeSeen = E_FAIL, nameSeen = E_FAIL, lockSeen = E_FAIL, unlockSeen = E_FAIL;
    std::string name;
    bool otherBlocked = false;
    // The thread is declared out here because it must outlive the callback that starts it.
    std::thread other;
    FakeDmoConfig nc = Pass(kPcm);
    nc.inputVerdict = [&](DWORD, const DMO_MEDIA_TYPE*, DWORD) -> HRESULT {
        // The verdict may be asked several times during one insert. Only the first call runs the
        // queries, and starting the thread twice would assign over a running one and end the
        // program.
        if (once.exchange(true)) return S_OK;
        // The insert is still under way, and the count seen is 1: the new node is not counted
        // until it has been accepted.
        countSeen = m->GetDmoCount();
        DMO_MEDIA_TYPE mt = {};
        typeSeen = m.Mo()->GetInputCurrentType(0, &mt);
        if (typeSeen == S_OK) MoFreeMediaType(&mt);
        LPSTR psz = nullptr;
        nameSeen = m->GetDmoName(0, &psz);
        if (psz) {
            name = psz;
            CoTaskMemFree(psz);
        }
        // This thread is already inside a call that holds the lock, so taking it again must
        // succeed at once, and the unlock must not release the outer hold.
        lockSeen = m.Mo()->Lock(TRUE);
        unlockSeen = m.Mo()->Lock(FALSE);
        std::thread counter([&] { countSeenElsewhere = m->GetDmoCount(); });
        // Joining here works only because GetDmoCount takes no lock. If it did, the two threads
        // would wait for each other forever.
        counter.join();
        // GetStreamCount does need the lock, so this thread cannot be joined inside the callback;
        // that happens after the insert has returned.
        other = std::thread([&] {
            DWORD cIn = 0, cOut = 0;
            m.Mo()->GetStreamCount(&cIn, &cOut);
            otherDone = true;
        });
        // Gives the other thread time to reach the lock. Had it not been held up, it would most
        // likely be done by the end of this pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        otherBlocked = !otherDone;
        return S_OK;
    };
    DmoPtr n = MakeDmo(nc);
    EXPECT_EQ(m->InsertDmo(1, n.Get(), "n", 0, 0, nullptr, nullptr), S_OK);
    // If the callback never ran, there is no thread to join, and join() on it would throw.
    ASSERT_TRUE(other.joinable());
    other.join();
    EXPECT_TRUE(otherDone);
    EXPECT_TRUE(otherBlocked);
    EXPECT_EQ(countSeen, 1u);
    EXPECT_EQ(countSeenElsewhere, 1u);
    EXPECT_EQ(typeSeen, S_OK);
    EXPECT_EQ(nameSeen, S_OK);
    EXPECT_EQ(name, "a");
    EXPECT_EQ(lockSeen, S_OK);
    EXPECT_EQ(unlockSeen, S_OK);
    EXPECT_EQ(m->GetDmoCount(), 2u);
}

}  // namespace
