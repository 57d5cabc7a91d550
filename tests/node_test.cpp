// CDmoNode (Init, type setting with the 24-in-32 substitution, ClearTypes,
// the byte store), ConnectNodes, the media-type helpers and CUnknownBase.
#include "chain/DmoNode.h"
#include "chain/MediaTypes.h"
#include "chain/UnknownBase.h"

#include "kit/FakeDmo.h"
#include "kit/QvxTest.h"
#include "support/ComPtr.h"

#include <qvx_platform_hooks.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs a node that wraps one DMO, and pairs of connected nodes, against fake DMOs whose answers
// are scripted in a FakeDmoConfig. The node tests hand the fake to Init, call the node, then
// compare the HRESULT, the node's public fields and the calls the fake recorded. Init has to come
// before any type setting, and sizes and byte rates change only once the DMO has answered S_OK.
// Reference counts read around a step show who still owns a DMO or a pUnk. The later tests need no
// DMO: they check the media-type helpers, the byte store and the reference-counting base class
// directly.
class NodeTest : public QvxTest {};

using DmoPtr = ComPtr<FakeDmo>;

// Adopt takes over the reference Create returns instead of adding one. A fresh DmoPtr therefore
// stands for a count of 1, and a count of 2 in a test means that a node holds the DMO too.
DmoPtr MakeDmo(const FakeDmoConfig& config = FakeDmoConfig()) { return DmoPtr::Adopt(FakeDmo::Create(config)); }

// Takes ints so that literals need no cast; each is cut to its low eight bits.
std::vector<BYTE> Bytes(std::initializer_list<int> v) {
    std::vector<BYTE> out;
    for (int b : v) out.push_back(BYTE(b));
    return out;
}

// The sample rate identifies a candidate type in the call record.
DWORD RateOf(const TypeSummary& s) { return s.Wave() ? s.Wave()->nSamplesPerSec : 0; }

// Keeps the order of the calls. A call without a wave format counts as rate 0, so it still takes
// its place in the result and spoils a comparison instead of vanishing.
std::vector<DWORD> RatesOf(const std::vector<FakeCall>& calls) {
    std::vector<DWORD> out;
    for (const FakeCall& c : calls) out.push_back(RateOf(c.type));
    return out;
}

// --- Init --------------------------------------------------------------------

TEST_F(NodeTest, InitRecordsStreamsAndDefaultsWithoutSettingTypes) {
    // The counts 2 and 3 make the indices 1 and 2 used below the last valid ones. They also differ
    // from each other and from 0, so swapped or defaulted indices would show.
    FakeDmoConfig cfg;
    cfg.inputStreams = 2;
    cfg.outputStreams = 3;
    cfg.inputStreamFlags = DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE;
    DmoPtr dmo = MakeDmo(cfg);
    // The count of unk is followed through the test: 1 for its creator, 2 once the type `in`
    // carries it, 3 while the node holds its copy of that type.
    FakeUnknown* unk = FakeUnknown::Create();
    TestType in = MakePcmType(2, 44100, 16);
    in.SetUnk(unk);
    const TestType out = MakePcmType(1, 8000, 8);
    const char name[] = "node name";
    {
        // The inner scope ends the node's life before the final counts are read.
        CDmoNode node;
        ASSERT_EQ(node.Init(dmo.Get(), name, 1, 2, in.Get(), out.Get()), S_OK);
        EXPECT_EQ(node.m_pDmo, dmo.Get());
        EXPECT_EQ(dmo->RefCount(), 2u);
        ASSERT_NE(node.m_pszName, nullptr);
        // A different address with equal text proves that the node made its own copy of the name
        // and doesn't depend on the caller's buffer.
        EXPECT_NE(node.m_pszName, name);
        EXPECT_STREQ(node.m_pszName, name);
        EXPECT_EQ(node.m_dwInputStream, 1u);
        EXPECT_EQ(node.m_dwOutputStream, 2u);
        EXPECT_EQ(node.m_cOutputStreams, 3u);
        EXPECT_EQ(node.m_dwInputFlags, DWORD(DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE));
        // The flags must be asked for the input stream in use, here 1, not for stream 0.
        EXPECT_EQ(dmo->LastCall("GetInputStreamInfo").stream, 1u);
        // Until a type is accepted, sizes and alignments stand at 1, lookahead and byte rates at
        // 0.
        EXPECT_EQ(node.m_cbInputSize, 1u);
        EXPECT_EQ(node.m_cbInputAlignment, 1u);
        EXPECT_EQ(node.m_cbOutputSize, 1u);
        EXPECT_EQ(node.m_cbOutputAlignment, 1u);
        EXPECT_EQ(node.m_cbInputMaxLookahead, 0u);
        EXPECT_EQ(node.m_cbInputPerSecond, 0u);
        EXPECT_EQ(node.m_cbOutputPerSecond, 0u);
        // Deep copies: own format blocks with the same contents.
        ASSERT_NE(node.m_pmtPreferredInput, nullptr);
        ASSERT_NE(node.m_pmtPreferredOutput, nullptr);
        EXPECT_TRUE(in.Equals(node.m_pmtPreferredInput));
        EXPECT_TRUE(out.Equals(node.m_pmtPreferredOutput));
        EXPECT_NE(node.m_pmtPreferredInput->pbFormat, in.Get()->pbFormat);
        // The one part of the type that is shared: the copy points at the same object and holds
        // its own reference on it.
        EXPECT_EQ(node.m_pmtPreferredInput->pUnk, unk);
        EXPECT_EQ(unk->RefCount(), 3u);
        // Init only stores the preferred types. A sum of 0 proves that neither setter was called.
        EXPECT_EQ(dmo->CallCount("SetInputType") + dmo->CallCount("SetOutputType"), 0u);
    }
    EXPECT_EQ(dmo->RefCount(), 1u);
    // The node's copy gave its reference back; the creator and `in` still hold theirs.
    EXPECT_EQ(unk->RefCount(), 2u);
    unk->Release();
}

// The node already holds a DMO and a name when each bad call arrives, so Init has to find the
// error before it replaces any member.
TEST_F(NodeTest, InitRefusesBadArgumentsAndKeepsWhatTheNodeHeld) {
    DmoPtr held = MakeDmo();
    CDmoNode node;
    ASSERT_EQ(node.Init(held.Get(), "held", 0, 0, nullptr, nullptr), S_OK);

    struct Case {
        const char* what;
        DWORD inputStreams, outputStreams;
        bool failStreamCount;
        bool nullDmo;
        DWORD inStream, outStream;
        HRESULT expected;
    };
    // Streams count from 0, so with two streams the valid indices are 0 and 1, and 2 is the first
    // one out of range. That boundary is tried for the input and the output separately.
    const Case cases[] = {
        {"null DMO", 1, 1, false, true, 0, 0, E_POINTER},
        {"stream count fails", 1, 1, true, false, 0, 0, E_FAIL},
        {"input index equals count", 2, 2, false, false, 2, 0, E_FAIL},
        {"output index equals count", 2, 2, false, false, 0, 2, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDmoConfig cfg;
        cfg.inputStreams = c.inputStreams;
        cfg.outputStreams = c.outputStreams;
        cfg.failStreamCount = c.failStreamCount;
        DmoPtr other = MakeDmo(cfg);
        // A valid preferred type is passed on purpose: if Init stored types before checking the
        // other arguments, m_pmtPreferredInput would no longer be null afterwards.
        const TestType pref = MakePcmType(2, 48000, 16);
        EXPECT_EQ(node.Init(c.nullDmo ? nullptr : other.Get(), "other", c.inStream, c.outStream, pref.Get(),
                            pref.Get()),
                  c.expected);
        // Even where the DMO was asked for its stream count first, a refused Init must not keep a
        // reference on it.
        EXPECT_EQ(other->RefCount(), 1u);
        EXPECT_EQ(node.m_pDmo, held.Get());
        EXPECT_STREQ(node.m_pszName, "held");
        EXPECT_EQ(node.m_pmtPreferredInput, nullptr);
    }
}

// Every allocation Init makes, failed in turn: a preferred type that cannot be
// copied fails the call with the node as it was; a name that cannot be copied
// leaves the node without a name.
TEST_F(NodeTest, InitAllocationFailuresLeaveNodeWholeAndLeakNothing) {
    DmoPtr oldDmo = MakeDmo();
    DmoPtr newDmo = MakeDmo();
    const TestType oldPref = MakePcmType(1, 8000, 8);
    const TestType newIn = MakePcmType(2, 44100, 16);
    const TestType newOut = MakePcmType(2, 48000, 16);

    // The number of allocations is measured on a successful Init, so the loop below covers them
    // all.
    ULONGLONG allocations = 0;
    {
        CDmoNode node;
        const ULONGLONG before = QvxTaskMemAllocCount();
        ASSERT_EQ(node.Init(newDmo.Get(), "new", 0, 0, newIn.Get(), newOut.Get()), S_OK);
        allocations = QvxTaskMemAllocCount() - before;
    }
    ASSERT_EQ(allocations, 5u);   // two types of two blocks each, then the name

    // Passes 1 to 4 fail inside one of the two media types and must leave the old state. Pass 5
    // fails on the name, the one allocation Init can do without.
    for (LONG n = 1; n <= LONG(allocations); ++n) {
        SCOPED_TRACE(n);
        CDmoNode node;
        // Runs before the failure is armed, so that its own allocations are not counted and every
        // pass starts from a complete old state.
        ASSERT_EQ(node.Init(oldDmo.Get(), "old", 0, 0, oldPref.Get(), oldPref.Get()), S_OK);
        QvxTaskMemFailAfter(n);
        const HRESULT hr = node.Init(newDmo.Get(), "new", 0, 0, newIn.Get(), newOut.Get());
        // Disarmed at once, so that nothing after the tested call can run into the failure.
        QvxTaskMemFailAfter(0);
        if (n < LONG(allocations)) {
            EXPECT_EQ(hr, E_OUTOFMEMORY);
            EXPECT_EQ(node.m_pDmo, oldDmo.Get());
            EXPECT_STREQ(node.m_pszName, "old");
            EXPECT_TRUE(oldPref.Equals(node.m_pmtPreferredInput));
            EXPECT_TRUE(oldPref.Equals(node.m_pmtPreferredOutput));
            // Only the test's own reference is left: a failed Init gives back whatever it took on
            // the new DMO.
            EXPECT_EQ(newDmo->RefCount(), 1u);
        } else {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(node.m_pDmo, newDmo.Get());
            // The node has moved on to the new DMO, so the old name must not stay behind with it;
            // no name at all is the expected result.
            EXPECT_EQ(node.m_pszName, nullptr);
            EXPECT_TRUE(newIn.Equals(node.m_pmtPreferredInput));
            EXPECT_EQ(oldDmo->RefCount(), 1u);
        }
    }
}

// Init again with what the node already holds, where the node's reference
// is the only one left on the DMO.
TEST_F(NodeTest, InitWithTheNodesOwnDmoAndNameKeepsThem) {
    // A raw pointer instead of a DmoPtr, because the test gives up its own reference before the
    // second Init.
    FakeDmo* dmo = FakeDmo::Create();
    const TestType pref = MakePcmType(2, 44100, 16);
    CDmoNode node;
    ASSERT_EQ(node.Init(dmo, "same", 0, 0, pref.Get(), pref.Get()), S_OK);
    dmo->Release();
    // Every argument aliases a member of the node. Init must therefore take its new reference and
    // make its copies before it lets go of the old ones. Releasing first would bring the count to
    // 0 and destroy the DMO, and the name and types would be read after they were freed.
    ASSERT_EQ(node.Init(node.m_pDmo, node.m_pszName, 0, 0, node.m_pmtPreferredInput, node.m_pmtPreferredOutput),
              S_OK);
    // Checked before the count is read: while one fake is alive, the raw pointer may still be
    // used.
    EXPECT_EQ(FakeDmo::LiveCount(), 1);
    EXPECT_EQ(dmo->RefCount(), 1u);
    EXPECT_STREQ(node.m_pszName, "same");
    EXPECT_TRUE(pref.Equals(node.m_pmtPreferredInput));
}

// --- Type setting -------------------------------------------------------------

struct Expected24 {
    // Holds only what varies between the cases; the other fields of a substituted block are fixed
    // and checked in ExpectSubstitute.
    WORD channels;
    DWORD rate;
    DWORD mask;
};

// Returns void because the ASSERT macros need that. A failed ASSERT leaves only this helper, and
// the calling test goes on.
void ExpectSubstitute(const TypeSummary& s, const TestType& given, const Expected24& e) {
    ASSERT_TRUE(s.present);
    EXPECT_EQ(s.cbFormat, 40u);
    ASSERT_EQ(s.format.size(), sizeof(WAVEFORMATEXTENSIBLE));
    // The recorded block is a plain byte vector, so it is copied into a real structure before its
    // fields are read.
    WAVEFORMATEXTENSIBLE w;
    memcpy(&w, s.format.data(), sizeof(w));
    EXPECT_EQ(w.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(w.Format.nChannels, e.channels);
    EXPECT_EQ(w.Format.nSamplesPerSec, e.rate);
    EXPECT_EQ(w.Format.wBitsPerSample, 24);
    EXPECT_EQ(w.Samples.wValidBitsPerSample, 32);
    // Each sample takes 4 bytes in this form. Stereo at 48000 gives a block of 4 * 2 = 8 bytes and
    // 8 * 48000 = 384000 bytes per second.
    EXPECT_EQ(w.Format.nBlockAlign, 4 * e.channels);
    EXPECT_EQ(w.Format.nAvgBytesPerSec, 4u * e.channels * e.rate);
    // The bytes that follow the 18 of WAVEFORMATEX in the 40-byte extensible block.
    EXPECT_EQ(w.Format.cbSize, 22);
    EXPECT_EQ(w.dwChannelMask, e.mask);
    EXPECT_TRUE(IsEqualGUID(w.SubFormat, TestGuid::Pcm));
    // The rest of the type is as given.
    EXPECT_TRUE(IsEqualGUID(s.majortype, given.Get()->majortype));
    EXPECT_TRUE(IsEqualGUID(s.subtype, given.Get()->subtype));
    EXPECT_TRUE(IsEqualGUID(s.formattype, given.Get()->formattype));
}

// Every type goes once through the input and once through the output setter, which must treat it
// alike. The fake's call record shows whether the DMO received the caller's type or the
// substitute.
TEST_F(NodeTest, SetTypeSubstitutes24In32ForPacked24BitPcmOnly) {
    TestType shortPcm24 = MakePcmType(2, 48000, 24);
    shortPcm24.ResizeFormat(14);   // cut before wBitsPerSample
    TestType shortExt24 = MakeExtensible24Type(2, 48000, 24);
    shortExt24.ResizeFormat(18);   // basic fields only, no valid-bits field
    TestType otherFormatType = MakePcmType(2, 48000, 24);
    otherFormatType.SetFormatType(TestGuid::FormatNone);   // the block is still read as a wave format

    struct Case {
        const char* what;
        TestType type;
        bool substituted;
        Expected24 e;
        // For a substituted type this is the rate of the substitute: packed 24-bit stereo at 48000
        // would be 288000, but the recorded value is 2 * 4 * 48000 = 384000. A block that isn't
        // labelled as a wave format records 0, even when it was substituted.
        DWORD bytesPerSecond;   // recorded for the type the DMO got
    };
    // Channel counts without a mask of their own, here 3 and 5, expect mask 0. For the
    // eight-channel case the rate is 8 * 4 * 48000 = 1536000.
    const Case cases[] = {
        {"16-bit PCM", MakePcmType(2, 44100, 16), false, {}, 176400},
        {"24-bit PCM stereo", MakePcmType(2, 48000, 24), true, {2, 48000, 0x3}, 384000},
        {"24-bit PCM mono", MakePcmType(1, 44100, 24), true, {1, 44100, 0x1}, 176400},
        {"24-bit PCM 3 channels", MakePcmType(3, 8000, 24), true, {3, 8000, 0}, 96000},
        {"24-bit PCM 5 channels", MakePcmType(5, 8000, 24), true, {5, 8000, 0}, 160000},
        {"24-bit PCM 6 channels", MakePcmType(6, 8000, 24), true, {6, 8000, 0x3F}, 192000},
        {"extensible 24 in 24", MakeExtensible24Type(2, 48000, 24), true, {2, 48000, 0x3}, 384000},
        {"extensible 24 in 20", MakeExtensible24Type(8, 48000, 20), true, {8, 48000, 0xFF}, 1536000},
        {"extensible 24 in 32 already", MakeExtensible24Type(2, 48000, 32), false, {}, 384000},
        {"extensible 16-bit", MakeExtensibleType(2, 48000, 16, 16), false, {}, 192000},
        {"block too short for the bits", shortPcm24, false, {}, 0},
        {"extensible block without valid bits", shortExt24, false, {}, 0},
        {"format type not wave", otherFormatType, true, {2, 48000, 0x3}, 0},
    };
    for (const Case& c : cases) {
        for (bool input : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (input ? " (input)" : " (output)"));
            FakeDmoConfig cfg;
            // Stream 1 of two is used, so a setter that passed a fixed 0 would be caught by the
            // stream check.
            cfg.inputStreams = cfg.outputStreams = 2;
            DmoPtr dmo = MakeDmo(cfg);
            CDmoNode node;
            ASSERT_EQ(node.Init(dmo.Get(), nullptr, 1, 1, nullptr, nullptr), S_OK);
            ASSERT_EQ(input ? node.SetInputType(c.type.Get()) : node.SetOutputType(c.type.Get()), S_OK);
            const FakeCall call = dmo->LastCall(input ? "SetInputType" : "SetOutputType");
            EXPECT_EQ(call.stream, 1u);
            // No flags: the type is really set, neither just tested nor cleared.
            EXPECT_EQ(call.flags, 0u);
            if (c.substituted)
                ExpectSubstitute(call.type, c.type, c.e);
            else
                EXPECT_TRUE(call.type.Matches(c.type));
            EXPECT_EQ(input ? node.m_cbInputPerSecond : node.m_cbOutputPerSecond, c.bytesPerSecond);
        }
    }
}

TEST_F(NodeTest, SetTypeRefusesMissingPiecesWithoutCallingTheDmo) {
    TestType noBlock = MakePcmType(2, 44100, 16);
    noBlock.ResizeFormat(0);
    DmoPtr dmo = MakeDmo();
    // This node has had no Init and so has no DMO. That is reported as E_FAIL, while a missing
    // type or format block is E_POINTER.
    CDmoNode empty;
    const TestType pcm = MakePcmType(2, 44100, 16);
    EXPECT_EQ(empty.SetInputType(pcm.Get()), E_FAIL);
    EXPECT_EQ(empty.SetOutputType(pcm.Get()), E_FAIL);
    EXPECT_EQ(empty.ClearTypes(), E_FAIL);

    CDmoNode node;
    ASSERT_EQ(node.Init(dmo.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(node.SetInputType(nullptr), E_POINTER);
    EXPECT_EQ(node.SetOutputType(nullptr), E_POINTER);
    // A type whose format block is empty counts as a missing pointer, like a null type.
    EXPECT_EQ(node.SetInputType(noBlock.Get()), E_POINTER);
    EXPECT_EQ(node.SetOutputType(noBlock.Get()), E_POINTER);
    EXPECT_EQ(dmo->CallCount("SetInputType") + dmo->CallCount("SetOutputType"), 0u);
}

// Only S_OK is acceptance: any other answer comes back as it was and the
// recorded sizes and byte rate keep the values of the last accepted type.
TEST_F(NodeTest, SetTypeRecordsSizesOnAcceptanceOnly) {
    // Each setting has its own value, so a size stored in the wrong field can't go unnoticed.
    FakeDmoConfig cfg;
    cfg.inputSize = 100;
    cfg.maxLookahead = 7;
    cfg.inputAlignment = 4;
    cfg.outputSize = 200;
    cfg.outputAlignment = 8;
    DmoPtr dmo = MakeDmo(cfg);
    CDmoNode node;
    ASSERT_EQ(node.Init(dmo.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
    const TestType first = MakePcmType(2, 44100, 16);
    ASSERT_EQ(node.SetInputType(first.Get()), S_OK);
    ASSERT_EQ(node.SetOutputType(first.Get()), S_OK);
    EXPECT_EQ(node.m_cbInputSize, 100u);
    EXPECT_EQ(node.m_cbInputMaxLookahead, 7u);
    EXPECT_EQ(node.m_cbInputAlignment, 4u);
    EXPECT_EQ(node.m_cbOutputSize, 200u);
    EXPECT_EQ(node.m_cbOutputAlignment, 8u);

    const TestType second = MakePcmType(1, 8000, 8);
    // From here the fake would report 999. If the node asked for sizes again after a refusal, the
    // old 100 and 200 would be gone.
    dmo->Config().inputSize = dmo->Config().outputSize = 999;
    // S_FALSE is in the list because SUCCEEDED would let it pass, while the node has to treat it
    // as a refusal and return it unchanged.
    for (HRESULT refusal : {S_FALSE, DMO_E_TYPE_NOT_ACCEPTED, E_INVALIDARG}) {
        SCOPED_TRACE(refusal);
        dmo->Config().inputVerdict = dmo->Config().outputVerdict = Verdict::Refuse(refusal);
        EXPECT_EQ(node.SetInputType(second.Get()), refusal);
        EXPECT_EQ(node.SetOutputType(second.Get()), refusal);
        EXPECT_EQ(node.m_cbInputSize, 100u);
        EXPECT_EQ(node.m_cbOutputSize, 200u);
        // 2 channels * 16 bits * 44100 / 8, from the first type. The refused second type would
        // have given 8000.
        EXPECT_EQ(node.m_cbInputPerSecond, 176400u);
        EXPECT_EQ(node.m_cbOutputPerSecond, 176400u);
    }
}

TEST_F(NodeTest, ClearTypesClearsBothStreamsInUseAndIgnoresAnswers) {
    FakeDmoConfig cfg;
    cfg.inputStreams = cfg.outputStreams = 3;
    cfg.inputSize = 64;
    // The DMO fails the output call, and ClearTypes is still expected to return S_OK.
    cfg.forcedResults["SetOutputType"] = E_FAIL;
    DmoPtr dmo = MakeDmo(cfg);
    CDmoNode node;
    ASSERT_EQ(node.Init(dmo.Get(), nullptr, 2, 1, nullptr, nullptr), S_OK);
    const TestType pcm = MakePcmType(2, 44100, 16);
    ASSERT_EQ(node.SetInputType(pcm.Get()), S_OK);
    // Empties the record of Init and SetInputType, so that the two calls counted below are those
    // of ClearTypes.
    dmo->ClearCalls();

    EXPECT_EQ(node.ClearTypes(), S_OK);
    const std::vector<FakeCall> calls = dmo->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "SetInputType");
    EXPECT_EQ(calls[0].stream, 2u);
    EXPECT_EQ(calls[1].method, "SetOutputType");
    EXPECT_EQ(calls[1].stream, 1u);
    for (const FakeCall& c : calls) {
        // A clear is a null type together with the clear flag, sent to the stream the node uses.
        EXPECT_EQ(c.flags, DWORD(DMO_SET_TYPEF_CLEAR));
        EXPECT_FALSE(c.type.present);
    }
    EXPECT_FALSE(dmo->InputType(2).has_value());
    // Clearing reaches the DMO only; the node keeps the numbers of the last accepted type.
    EXPECT_EQ(node.m_cbInputSize, 64u);
    EXPECT_EQ(node.m_cbInputPerSecond, 176400u);
}

// --- ConnectNodes -------------------------------------------------------------

struct NodePair {
    // Members are destroyed in reverse order, so the nodes go before these pointers drop their
    // references on the DMOs.
    DmoPtr upDmo, downDmo;
    CDmoNode up, down;
};

// Both nodes use stream 0. The two optional types are the ones that matter for the link between
// them: what the upstream node would like to give and what the downstream node would like to take.
void InitPair(NodePair* p, const FakeDmoConfig& upCfg, const FakeDmoConfig& downCfg,
              const DMO_MEDIA_TYPE* upPreferredOut = nullptr, const DMO_MEDIA_TYPE* downPreferredIn = nullptr) {
    p->upDmo = MakeDmo(upCfg);
    p->downDmo = MakeDmo(downCfg);
    ASSERT_EQ(p->up.Init(p->upDmo.Get(), "up", 0, 0, nullptr, upPreferredOut), S_OK);
    ASSERT_EQ(p->down.Init(p->downDmo.Get(), "down", 0, 0, downPreferredIn, nullptr), S_OK);
}

TEST_F(NodeTest, ConnectTriesCandidatesInOrderAndFailsWhenNoneFits) {
    // The sample rates number the candidates in the order expected below: 1000 for the upstream
    // preference, 2000 and 3000 for its list, then 4000 for the downstream preference, 5000 and
    // 6000 for its list.
    const TestType upPref = MakePcmType(2, 1000, 16);
    const TestType downPref = MakePcmType(2, 4000, 16);
    // Offered types carry a counted pUnk: the copy of every try is freed.
    FakeUnknown* unk = FakeUnknown::Create();
    FakeDmoConfig upCfg, downCfg;
    upCfg.OfferOutput(0, MakePcmType(2, 2000, 16).SetUnk(unk)).OfferOutput(0, MakePcmType(2, 3000, 16));
    downCfg.OfferInput(0, MakePcmType(2, 5000, 16)).OfferInput(0, MakePcmType(2, 6000, 16).SetUnk(unk));
    // The upstream side takes every type, the downstream side none.
    downCfg.inputVerdict = Verdict::Refuse();
    NodePair p;
    InitPair(&p, upCfg, downCfg, upPref.Get(), downPref.Get());
    // Read after the setup, when the configurations and fakes hold their copies. Any difference
    // after the connection attempt is then a reference lost or left over by ConnectNodes.
    const ULONG unkRefs = unk->RefCount();

    EXPECT_EQ(ConnectNodes(&p.up, &p.down), E_FAIL);
    const std::vector<DWORD> order = {1000, 2000, 3000, 4000, 5000, 6000};
    EXPECT_EQ(RatesOf(p.upDmo->CallsTo("SetOutputType")), order);
    EXPECT_EQ(RatesOf(p.downDmo->CallsTo("SetInputType")), order);
    // The downstream list is read until it ends; that end is the failure.
    const std::vector<FakeCall> lists = p.downDmo->CallsTo("GetInputType");
    // Indices 0 and 1 return types, index 2 reports the end.
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists.back().typeIndex, 2u);
    EXPECT_EQ(p.upDmo->CallsTo("GetOutputType").size(), 3u);
    p.up.ClearTypes();   // drops the fake's own copy of the last type it took
    EXPECT_EQ(unk->RefCount(), unkRefs);
    unk->Release();
}

// Three types are on offer and the first is refused by one side or the other; both sides must end
// up with the second.
TEST_F(NodeTest, ConnectAgreesTheFirstCandidateBothSidesAccept) {
    const TestType a = MakePcmType(2, 5000, 16);
    const TestType b = MakePcmType(2, 6000, 16);
    const TestType c = MakePcmType(2, 7000, 16);
    struct Case {
        const char* what;
        bool upRefusesA;   // otherwise the downstream side refuses a
    };
    for (const Case& k : {Case{"upstream refuses the first", true}, Case{"downstream refuses the first", false}}) {
        SCOPED_TRACE(k.what);
        // The upstream DMO has no output list; the downstream one lists a, b, c.
        FakeDmoConfig upCfg, downCfg;
        downCfg.OfferInput(0, a).OfferInput(0, b).OfferInput(0, c);
        (k.upRefusesA ? upCfg.outputVerdict : downCfg.inputVerdict) =
            Verdict::AnswerIf([&](const DMO_MEDIA_TYPE* pmt) { return a.Equals(pmt); }, DMO_E_TYPE_NOT_ACCEPTED);
        NodePair p;
        InitPair(&p, upCfg, downCfg);
        EXPECT_EQ(ConnectNodes(&p.up, &p.down), S_OK);
        ASSERT_TRUE(p.upDmo->OutputType(0).has_value());
        ASSERT_TRUE(p.downDmo->InputType(0).has_value());
        // The upstream side may have accepted the first type before the downstream side refused
        // it, so what counts is the type each DMO holds at the end.
        EXPECT_TRUE(b.Equals(p.upDmo->OutputType(0)->Get()));
        EXPECT_TRUE(b.Equals(p.downDmo->InputType(0)->Get()));
        // c is never asked for.
        EXPECT_EQ(p.downDmo->CallsTo("GetInputType").size(), 2u);
        // A refused candidate never reaches the downstream side.
        EXPECT_EQ(p.downDmo->CallCount("SetInputType"), k.upRefusesA ? 1u : 2u);
    }
}

TEST_F(NodeTest, ConnectStopsAtAnAcceptedPreferredType) {
    const TestType pref = MakePcmType(2, 1000, 16);
    FakeDmoConfig upCfg, downCfg;
    upCfg.OfferOutput(0, MakePcmType(2, 2000, 16));
    NodePair p;
    // Only the upstream node has a preferred type, and both fakes accept it. The upstream list
    // must then stay unread.
    InitPair(&p, upCfg, downCfg, pref.Get(), nullptr);
    EXPECT_EQ(ConnectNodes(&p.up, &p.down), S_OK);
    EXPECT_EQ(p.upDmo->CallCount("GetOutputType"), 0u);
    EXPECT_TRUE(pref.Equals(p.downDmo->InputType(0)->Get()));
    // 2 channels * 16 bits * 1000 / 8 = 4000, recorded by both ends because both went through
    // their own type setter.
    EXPECT_EQ(p.up.m_cbOutputPerSecond, 4000u);
    EXPECT_EQ(p.down.m_cbInputPerSecond, 4000u);
}

TEST_F(NodeTest, ConnectRefusesMissingNodesAndDmos) {
    DmoPtr dmo = MakeDmo();
    CDmoNode node, empty;
    ASSERT_EQ(node.Init(dmo.Get(), nullptr, 0, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(ConnectNodes(nullptr, &node), E_POINTER);
    EXPECT_EQ(ConnectNodes(&node, nullptr), E_POINTER);
    // A node without a DMO is E_FAIL, a null node E_POINTER.
    EXPECT_EQ(ConnectNodes(&empty, &node), E_FAIL);
    EXPECT_EQ(ConnectNodes(&node, &empty), E_FAIL);
    EXPECT_EQ(dmo->Calls().size(), 2u);   // GetStreamCount and GetInputStreamInfo from Init
}

// --- Media-type helpers ---------------------------------------------------------

TEST_F(NodeTest, MediaTypesMatchComparesTheThreeGuidsOnly) {
    const TestType base = MakePcmType(2, 44100, 16);
    struct Case {
        const char* what;
        TestType other;
        bool match;
    };
    const Case cases[] = {
        {"same", base, true},
        {"format block differs", MakePcmType(1, 8000, 8), true},
        {"no format block", TestType(base).ResizeFormat(0), true},
        {"major type differs", TestType(base).SetMajorType(TestGuid::Video), false},
        {"subtype differs", TestType(base).SetSubtype(TestGuid::IeeeFloat), false},
        {"format type differs", TestType(base).SetFormatType(TestGuid::FormatNone), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Asked in both orders, as the answer must not depend on which type comes first.
        EXPECT_EQ(MediaTypesMatch(base.Get(), c.other.Get()), c.match);
        EXPECT_EQ(MediaTypesMatch(c.other.Get(), base.Get()), c.match);
    }
}

TEST_F(NodeTest, BytesPerSecondCountsBitsOfWaveTypes) {
    // 32 * 0xFFFF * 0x10000 is 0x1FFFE00000; 32 bits keep 0xFFE00000, and divided by 8 that is
    // 0x1FFC0000.
    TestType wrap = MakePcmType(1, 0x10000, 32);
    wrap.Wave()->nChannels = 0xFFFF;
    // Sixteen bytes reach to the end of wBitsPerSample. The extensible tag is there but the field
    // it calls for is not, which must give 0.
    TestType ext16Bytes = MakeExtensible24Type(2, 48000, 32);
    ext16Bytes.ResizeFormat(16);
    TestType oddAverage = MakePcmType(2, 44100, 16);
    oddAverage.Wave()->nAvgBytesPerSec = 1;
    struct Case {
        const char* what;
        TestType type;
        DWORD expected;
    };
    // The expected values are channels * bits * rate / 8. Float with 6 channels, for example, is 6
    // * 32 * 48000 / 8 = 1152000.
    const Case cases[] = {
        {"16-bit stereo", MakePcmType(2, 44100, 16), 176400},
        {"8-bit mono", MakePcmType(1, 8000, 8), 8000},
        {"packed 24-bit", MakePcmType(2, 48000, 24), 288000},
        {"extensible 24 in 24", MakeExtensible24Type(2, 48000, 24), 288000},
        // The 24-in-32 form counts the 4 bytes its samples take.
        {"extensible 24 in 32", MakeExtensible24Type(2, 48000, 32), 384000},
        {"float 6 channels", MakeFloatType(6, 48000), 1152000},
        // Computed from the bits, not the stated average rate.
        {"average rate ignored", oddAverage, 176400},
        {"32-bit arithmetic wraps", wrap, DWORD((32u * 0xFFFFu * 0x10000u) >> 3)},
        {"not a wave format type", TestType(MakePcmType(2, 44100, 16)).SetFormatType(TestGuid::FormatNone), 0},
        {"no format block", TestType(MakePcmType(2, 44100, 16)).ResizeFormat(0), 0},
        {"block shorter than the wave fields", TestType(MakePcmType(2, 44100, 16)).ResizeFormat(15), 0},
        {"extensible tag without valid bits", ext16Bytes, 0},
        {"video", MakeNonWaveType(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(BytesPerSecond(c.type.Get()), c.expected);
    }
    EXPECT_EQ(BytesPerSecond(nullptr), 0u);
}

TEST_F(NodeTest, MakeWaveFormatFillsThe24In32Form) {
    // Pairs of channel count and expected mask. Counts without a mask, 0 among them, expect 0, and
    // the other fields are still filled in.
    const std::pair<WORD, DWORD> masks[] = {{1, 0x1}, {2, 0x3}, {3, 0},     {4, 0x33}, {5, 0},
                                            {6, 0x3F}, {7, 0x13F}, {8, 0xFF}, {9, 0},    {0, 0}};
    for (const auto& m : masks) {
        SCOPED_TRACE(m.first);
        WAVEFORMATEXTENSIBLE w;
        // Filled with a non-zero pattern, so a field that MakeWaveFormat leaves alone fails its
        // check.
        memset(&w, 0xCD, sizeof(w));
        MakeWaveFormat(&w, m.first, 96000);
        EXPECT_EQ(w.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(w.Format.nChannels, m.first);
        EXPECT_EQ(w.Format.nSamplesPerSec, 96000u);
        EXPECT_EQ(w.Format.nBlockAlign, 4 * m.first);
        EXPECT_EQ(w.Format.nAvgBytesPerSec, 4u * m.first * 96000u);
        EXPECT_EQ(w.Format.wBitsPerSample, 24);
        EXPECT_EQ(w.Format.cbSize, 22);
        EXPECT_EQ(w.Samples.wValidBitsPerSample, 32);
        EXPECT_EQ(w.dwChannelMask, m.second);
        EXPECT_TRUE(IsEqualGUID(w.SubFormat, TestGuid::Pcm));
    }
}

// --- Byte store -------------------------------------------------------------------

TEST_F(NodeTest, ByteStoreKeepsOrderAndCapacity) {
    // No Init: the byte store works without a DMO.
    CDmoNode node;
    BYTE out[64] = {};
    EXPECT_EQ(node.UnstashBytes(out, sizeof(out)), 0u);

    const std::vector<BYTE> ten = Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(node.StashBytes(ten.data(), 10), 10u);
    EXPECT_EQ(node.m_cbStashed, 10u);
    EXPECT_EQ(node.m_cbStashFree, 10u);   // a block of twice the first amount

    // Taking 4 of 10 bytes leaves 6 held and 14 free. The block stays at 20, and the freed room
    // can be used again.
    EXPECT_EQ(node.UnstashBytes(out, 4), 4u);
    EXPECT_EQ(std::vector<BYTE>(out, out + 4), Bytes({0, 1, 2, 3}));
    EXPECT_EQ(node.m_cbStashed, 6u);
    EXPECT_EQ(node.m_cbStashFree, 14u);

    // Fits in the room left: appended behind the bytes held.
    const std::vector<BYTE> more = Bytes({10, 11, 12});
    EXPECT_EQ(node.StashBytes(more.data(), 3), 3u);
    // Does not fit: a block of twice held + new, contents kept in order.
    const std::vector<BYTE> big(20, 0x55);
    // After the 3 bytes above, 9 are held and 11 free, so 20 more need a new block: 2 * (9 + 20) =
    // 58.
    EXPECT_EQ(node.StashBytes(big.data(), 20), 20u);
    EXPECT_EQ(node.m_cbStashed, 29u);
    EXPECT_EQ(node.m_cbStashed + node.m_cbStashFree, 58u);

    EXPECT_EQ(node.UnstashBytes(out, 9), 9u);
    EXPECT_EQ(std::vector<BYTE>(out, out + 9), Bytes({4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // Older bytes put back go in front.
    const std::vector<BYTE> front = Bytes({0xA, 0xB});
    EXPECT_EQ(node.StashBytesFront(front.data(), 2), 2u);
    // Asks for 64 and gets the 22 held: the 2 put in front, then the 20 of the last append.
    EXPECT_EQ(node.UnstashBytes(out, sizeof(out)), 22u);
    EXPECT_EQ(out[0], 0xA);
    EXPECT_EQ(out[1], 0xB);
    EXPECT_EQ(out[2], 0x55);
    EXPECT_EQ(node.m_cbStashed, 0u);
    EXPECT_EQ(node.m_cbStashFree, 58u);   // the block is kept
    EXPECT_EQ(node.UnstashBytes(out, sizeof(out)), 0u);
}

// --- CUnknownBase ---------------------------------------------------------------

int g_destroyed = 0;

// Adds and releases references on itself while it is being destroyed.
class SelfReferencing : public CUnknownBase {
public:
    // Every pair below raises the count and drops it again while the object is already being
    // destroyed. If that second drop counted as a last release, the object would be deleted again
    // and g_destroyed would pass 1.
    ~SelfReferencing() override {
        ++g_destroyed;
        NonDelegatingUnknown()->AddRef();
        NonDelegatingUnknown()->Release();
        IUnknown* p = nullptr;
        NonDelegatingUnknown()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&p));
        if (p) p->Release();
    }
};

TEST_F(NodeTest, UnknownBaseDestroysOnceAtTheLastRelease) {
    // The counter is shared between tests, so it is reset before use.
    g_destroyed = 0;
    auto* obj = new SelfReferencing();
    IUnknown* unk = obj->NonDelegatingUnknown();
    // A new object starts with no reference: the first AddRef answers 1, and the creator has to
    // make that call.
    EXPECT_EQ(unk->AddRef(), 1u);
    EXPECT_EQ(unk->AddRef(), 2u);
    EXPECT_EQ(unk->Release(), 1u);
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(unk->Release(), 0u);
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(NodeTest, UnknownBaseAnswersIUnknownOnly) {
    auto* obj = new SelfReferencing();
    IUnknown* unk = obj->NonDelegatingUnknown();
    unk->AddRef();
    // Starts non-null to show that a refused query sets the output to null.
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(unk->QueryInterface(IID_IMediaObject, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(unk->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(CUnknownBase::HandOutInterface(unk, nullptr), E_POINTER);
    ASSERT_EQ(unk->QueryInterface(IID_IUnknown, &pv), S_OK);
    // The same pointer comes back, so IUnknown keeps one identity for the object.
    EXPECT_EQ(pv, unk);
    // The query added a reference. Giving it back leaves the one taken at the start.
    EXPECT_EQ(static_cast<IUnknown*>(pv)->Release(), 1u);
    g_destroyed = 0;
    unk->Release();
    EXPECT_EQ(g_destroyed, 1);
}

}  // namespace
