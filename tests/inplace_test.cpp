// The container's in-place face: which object answers the query, the
// refusals, the chain run on the caller's bytes when every member works in
// place and through the streaming face otherwise (checked against the same
// chain driven through ProcessInput / ProcessOutput), latency, the zero
// flag, Clone, and the thread rules. Also: float wave types are cut into
// whole frames like PCM.
#include "kit/BareContainer.h"
#include "kit/FakeDmo.h"
#include "kit/InPlaceDmo.h"
#include "kit/SampleTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"

#include "module/ContainerDMO.h"
#include "samples/SampleDmos.h"
#include "samples/SampleDsp.h"
#include "support/ComPtr.h"
#include "qvxsamples.h"

#include <qvx_platform_hooks.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
using Members = std::function<std::vector<ComPtr<IMediaObject>>()>;

class InPlaceTest : public SampleTest {};

// Three interface pointers to one and the same container: mo sets types and streams data, chain
// edits the member list, ip processes the caller's memory. Each holds its own COM reference, so
// copying or assigning a Container shares the object and does not duplicate it.
struct Container {
    ComPtr<IMediaObject> mo;
    ComPtr<IQvxDmoManager> chain;
    ComPtr<IMediaObjectInPlace> ip;
};

// The checks are EXPECT and not ASSERT because gtest's ASSERT macros return without a value and so
// need a void function. After a failure here the helper still returns, and the fields may be
// empty.
Container NewContainer() {
    Container c;
    EXPECT_EQ(CQvxContainerDMO::CreateInstance(nullptr, IID_IMediaObject, c.mo.PutVoid()), S_OK);
    EXPECT_EQ(c.mo->QueryInterface(IID_IQvxDmoManager, c.chain.PutVoid()), S_OK);
    EXPECT_EQ(c.mo->QueryInterface(IID_IMediaObjectInPlace, c.ip.PutVoid()), S_OK);
    return c;
}

// Input type, the members appended in order, output type.
Container MakeContainer(const TestType& in, const std::vector<ComPtr<IMediaObject>>& members,
                        const TestType* pOut = nullptr) {
    // The order matters. The input type is there before the first append, and the output type
    // comes last because it is settled against the finished chain; an append can drop an output
    // type set earlier, as ProcessRefusesWhatItCannotServe checks.
    Container c = NewContainer();
    EXPECT_EQ(c.mo->SetInputType(0, in.Get(), 0), S_OK);
    for (const auto& m : members) EXPECT_EQ(c.chain->AppendDmo(m.Get(), "member", 0, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(c.mo->SetOutputType(0, (pOut ? *pOut : in).Get(), 0), S_OK);
    return c;
}

// Makes a new DMO on each call, so two chains built from the same config share no member and no
// processing state. Tests rely on that when one chain is the reference for the other.
ComPtr<IMediaObject> InPlace(const InPlaceDmoConfig& config = InPlaceDmoConfig()) {
    return ComPtr<IMediaObject>::Adopt(InPlaceDmo::Create(config));
}
// Valid only for pointers that came from InPlace(): the cast is unchecked, and a FakeDmo or a
// sample DMO passed here would be undefined behaviour. The result is borrowed and lives as long as
// the ComPtr it was taken from.
InPlaceDmo* AsInPlace(const ComPtr<IMediaObject>& p) { return static_cast<InPlaceDmo*>(p.Get()); }

// A member for the streaming face. A non-zero cbBlock, in bytes, makes it demand input in pieces
// of exactly that size, which forces the container to re-block: PassThrough(kPcm, 16 * 4) takes 16
// frames of 4 bytes at a time. Zero leaves the size free.
ComPtr<IMediaObject> PassThrough(const TestType& t, DWORD cbBlock = 0) {
    FakeDmoConfig c;
    c.Offer(t);
    if (cbBlock) {
        c.inputSize = cbBlock;
        c.inputStreamFlags = DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE;
    }
    return ComPtr<IMediaObject>::Adopt(FakeDmo::Create(c));
}

DWORD FrameOf(const TestType& t) { return t.Wave()->nBlockAlign; }

// Float comes in two shapes: kFloat matches on the plain format tag, kFloatEx only through the
// SubFormat of its extensible header. Extensible() is tested before it is dereferenced, so a plain
// PCM type falls through to false.
bool IsFloatType(const TestType& t) {
    return t.Wave()->wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
           (t.Extensible() && IsEqualGUID(t.Extensible()->SubFormat, TestGuid::IeeeFloat));
}

// The seed is fixed, so the same arguments give the same bytes within a run, and tests call this
// twice when they need equal input. Float samples are drawn as numbers between -1 and 1, because
// random bits could form NaN or infinity; integer formats accept raw random bytes.
Bytes Signal(const TestType& t, DWORD cFrames, unsigned seed = 7) {
    std::mt19937 rng(seed);
    Bytes out(size_t(cFrames) * FrameOf(t));
    if (IsFloatType(t)) {
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (size_t i = 0; i + 4 <= out.size(); i += 4) {
            const float v = d(rng);
            // memcpy stores the float in the byte vector without breaking the aliasing rules.
            memcpy(&out[i], &v, 4);
        }
    } else {
        for (auto& b : out) b = BYTE(rng());
    }
    return out;
}

// Frames per call, used in turn.
const std::vector<DWORD> kPieces = {441, 100, 1, 2000, 37, 512};

// Cuts cbTotal into whole-frame calls that cycle through kPieces, with the last one trimmed so the
// sum is exact. For 6000 frames of kPcm the first round takes 3091 frames, the second takes 441,
// 100, 1, 2000 and 37, and the twelfth piece is the remaining 330 frames, 1320 bytes.
std::vector<DWORD> PieceBytes(const TestType& t, size_t cbTotal) {
    std::vector<DWORD> sizes;
    for (size_t done = 0, i = 0; done < cbTotal; ++i) {
        const size_t cb = std::min<size_t>(size_t(kPieces[i % kPieces.size()]) * FrameOf(t), cbTotal - done);
        sizes.push_back(DWORD(cb));
        done += cb;
    }
    return sizes;
}

// Collects output until ProcessOutput answers something other than S_OK. S_FALSE is the normal
// end; a failure is recorded and ends the loop as well. The guard of 10000 rounds keeps a DMO that
// answers S_OK for ever from hanging the test.
Bytes Pull(IMediaObject* mo) {
    Bytes out;
    for (int guard = 0; guard < 10000; ++guard) {
        ComPtr<TestBuffer> buf = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(65536));
        DMO_OUTPUT_DATA_BUFFER e = {};
        e.pBuffer = buf.Get();
        DWORD dwStatus = 0;
        const HRESULT hr = mo->ProcessOutput(0, 1, &e, &dwStatus);
        EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
        const Bytes got = buf->Bytes();
        // Appended before the result is looked at, so bytes delivered together with the final
        // S_FALSE are not lost.
        out.insert(out.end(), got.begin(), got.end());
        if (hr != S_OK) break;
    }
    return out;
}

// The reference: the chain driven as a streaming client drives it, pieces
// as in the in-place run, and the tail drained at the end.
Bytes Streamed(IMediaObject* mo, const Bytes& in, const std::vector<DWORD>& pieces) {
    // The pieces must add up to no more than in.size(), since each buffer is filled straight from
    // in.data() + at. Output is pulled after each input, so the DMO can accept the next one.
    Bytes out;
    size_t at = 0;
    for (DWORD cb : pieces) {
        ComPtr<TestBuffer> buf = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(cb, in.data() + at, cb));
        EXPECT_EQ(mo->ProcessInput(0, buf.Get(), 0, 0, 0), S_OK);
        const Bytes got = Pull(mo);
        out.insert(out.end(), got.begin(), got.end());
        at += cb;
    }
    // Without the discontinuity a fixed-size member would keep its last partial block, and the
    // result would lack its end. Callers comparing with an in-place run cut the result to the
    // input's length afterwards.
    EXPECT_EQ(mo->Discontinuity(0), S_OK);
    const Bytes tail = Pull(mo);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// fRinging: a member still rings, so every call answers S_FALSE.
Bytes ProcessedInPlace(IMediaObjectInPlace* ip, Bytes data, const std::vector<DWORD>& pieces, DWORD dwFlags = 0,
                       bool fRinging = false) {
    // data was taken by value, so the calls overwrite this copy and the caller's signal stays
    // usable as reference input. The offset moves on by whole pieces, so the pieces together may
    // not exceed the data.
    size_t at = 0;
    for (DWORD cb : pieces) {
        EXPECT_EQ(ip->Process(cb, data.data() + at, 0, dwFlags), fRinging ? S_FALSE : S_OK);
        at += cb;
    }
    return data;
}

// Time in units of 100 ns, rounded down. The cast comes first so the product is formed in 64 bits:
// 5 frames at 44100 Hz give 50000000 / 44100 = 1133.
REFERENCE_TIME FramesToTime(DWORD cFrames, const TestType& t) {
    return REFERENCE_TIME(cFrames) * 10000000 / t.Wave()->nSamplesPerSec;
}

const TestType kPcm = MakePcmType(2, 44100, 16);
const TestType kFloat = MakeFloatType(2, 44100);
const TestType kFloatEx = MakeExtensibleType(2, 48000, 32, 32, TestGuid::IeeeFloat);
// Holds addresses, not copies, so a test can tell formats apart by comparing pointers. Frames are
// 4 bytes for kPcm and 8 bytes for both float types.
const std::vector<const TestType*> kTypes = {&kPcm, &kFloat, &kFloatEx};

// ---- queries

TEST_F(InPlaceTest, ContainerAnswersInPlaceQueriesItselfNeverWithAMembersFace) {
    auto member = InPlace();
    Container c = MakeContainer(kPcm, {member});
    ComPtr<IMediaObjectInPlace> memberFace;
    ASSERT_EQ(member->QueryInterface(IID_IMediaObjectInPlace, memberFace.PutVoid()), S_OK);

    ComPtr<IMediaObjectInPlace> face;
    ASSERT_EQ(c.mo->QueryInterface(IID_IMediaObjectInPlace, face.PutVoid()), S_OK);
    // A container that passed on its member's interface would run that member alone and skip the
    // rest of the chain.
    EXPECT_NE(face.Get(), memberFace.Get());
    // COM identity: whichever interface is asked, IUnknown must come back as the same pointer.
    // This ties the in-place face to the container object itself.
    ComPtr<IUnknown> id1, id2;
    ASSERT_EQ(face->QueryInterface(IID_IUnknown, id1.PutVoid()), S_OK);
    ASSERT_EQ(c.mo->QueryInterface(IID_IUnknown, id2.PutVoid()), S_OK);
    EXPECT_EQ(id1.Get(), id2.Get());
    ComPtr<IMediaObject> mo;
    ASSERT_EQ(face->QueryInterface(IID_IMediaObject, mo.PutVoid()), S_OK);
    EXPECT_EQ(mo.Get(), c.mo.Get());

    // The manager's fall-through to the members hands out neither face.
    BareContainer bare;
    ASSERT_TRUE(bare.Make());
    EXPECT_EQ(bare.pChain->AppendDmo(member.Get(), "m", 0, 0, nullptr, nullptr), S_OK);
    // Starts as a non-null pointer on purpose, so that the null check after the refused query
    // proves the callee cleared it.
    void* pv = &bare;
    EXPECT_EQ(bare.pMgr->InnerQueryInterface(IID_IMediaObjectInPlace, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    ASSERT_EQ(bare.pMgr->InnerQueryInterface(IID_IMediaObject, &pv), S_OK);
    EXPECT_EQ(pv, static_cast<IMediaObject*>(bare.pMgr));
    // The successful query returned a counted reference in a raw pointer, so it is given back by
    // hand, before the container itself is released.
    static_cast<IMediaObject*>(pv)->Release();
    bare.Release();
}

// ---- refusals and the empty chain

TEST_F(InPlaceTest, ProcessRefusesWhatItCannotServe) {
    Bytes data(64);
    Container unset = NewContainer();
    // A new container has neither type, so the missing types are reported although pointer, size
    // and flags are all in order.
    EXPECT_EQ(unset.ip->Process(4, data.data(), 0, 0), DMO_E_TYPE_NOT_SET);

    // Stereo in, mono out: the chain changes the size.
    const TestType mono = MakePcmType(1, 44100, 16);
    // Takes stereo and accepts nothing but mono on its output. Bytes in and bytes out differ in
    // count, so the result could not be written back over the caller's data.
    FakeDmoConfig down;
    down.OfferInput(0, kPcm).OfferOutput(0, mono);
    down.outputVerdict = Verdict::AcceptMatching({mono});
    Container narrowing = MakeContainer(kPcm, {ComPtr<IMediaObject>::Adopt(FakeDmo::Create(down))}, &mono);

    // The same chain built after the types were set: the container's output
    // type goes with the edit.
    Container edited = MakeContainer(kPcm, {});
    // The temporary ComPtr drops its reference at the end of this statement; from then on the
    // member lives by the reference the chain holds.
    ASSERT_EQ(edited.chain->AppendDmo(ComPtr<IMediaObject>::Adopt(FakeDmo::Create(down)).Get(), "down", 0, 0,
                                      nullptr, nullptr),
              S_OK);
    DMO_MEDIA_TYPE mt = {};
    ASSERT_EQ(edited.mo->GetOutputCurrentType(0, &mt), DMO_E_TYPE_NOT_SET);

    auto okMember = InPlace();
    Container ok = MakeContainer(kPcm, {okMember});
    // Each row has one thing wrong and is otherwise a valid call. Six bytes are one and a half
    // frames of 4 bytes; 2 is a bit outside DMO_INPLACE_ZERO, which is 1.
    struct Case {
        const char* what;
        IMediaObjectInPlace* ip;
        ULONG size;
        BYTE* data;
        DWORD flags;
        HRESULT hr;
    } cases[] = {
        {"null data", ok.ip.Get(), 4, nullptr, 0, E_POINTER},
        {"unknown flag", ok.ip.Get(), 4, data.data(), 2, E_INVALIDARG},
        {"part of a frame", ok.ip.Get(), 6, data.data(), 0, E_INVALIDARG},
        {"output type differs", narrowing.ip.Get(), 4, data.data(), 0, DMO_E_TYPE_NOT_ACCEPTED},
        {"output type differs after an edit", edited.ip.Get(), 4, data.data(), 0, DMO_E_TYPE_NOT_ACCEPTED},
    };
    for (const Case& k : cases) EXPECT_EQ(k.ip->Process(k.size, k.data, 0, k.flags), k.hr) << k.what;
    // The refusals come before any member runs: the shared container's member has not seen a
    // single call after the three bad ones.
    EXPECT_TRUE(AsInPlace(okMember)->InPlaceCalls().empty());
}

TEST_F(InPlaceTest, EmptyChainPassesBytesAndZeroGivesSilence) {
    const TestType pcm8 = MakePcmType(1, 8000, 8);
    for (const TestType* t : {&kPcm, &pcm8}) {
        Container c = MakeContainer(*t, {});
        const Bytes in = Signal(*t, 300);
        Bytes data = in;
        EXPECT_EQ(c.ip->Process(ULONG(data.size()), data.data(), 0, 0), S_OK);
        EXPECT_EQ(data, in);
        EXPECT_EQ(c.ip->Process(ULONG(data.size()), data.data(), 0, DMO_INPLACE_ZERO), S_OK);
        // Silence depends on the format. 8-bit PCM is unsigned with its middle at 0x80, so zero
        // bytes there would be full negative swing; 16-bit samples are signed and rest at 0.
        EXPECT_EQ(data, Bytes(in.size(), t->Wave()->wBitsPerSample == 8 ? 0x80 : 0x00));
        // Starts at -1 so that the 0 expected below can only have been written by GetLatency.
        REFERENCE_TIME rt = -1;
        EXPECT_EQ(c.ip->GetLatency(&rt), S_OK);
        EXPECT_EQ(rt, 0);
    }
}

// ---- the chain over the caller's bytes

TEST_F(InPlaceTest, InPlaceMembersRunOnTheCallersBytesAsTheStreamingFaceWould) {
    for (const TestType* t : kTypes) {
        SCOPED_TRACE(testing::Message() << "format tag " << t->Wave()->wFormatTag);
        // A delay of 5 frames makes the member carry samples from one call into the next. State
        // lost at a call boundary would then show up in the bytes.
        InPlaceDmoConfig delayed;
        delayed.offset = 7;
        delayed.delayFrames = 5;
        // Builds a fresh set of members on each call, so the container under test and the
        // reference start from equal, separate state. The lambda captures delayed by reference and
        // must not outlive this loop body.
        const Members members = [&] { return std::vector<ComPtr<IMediaObject>>{InPlace(), InPlace(delayed)}; };
        const Bytes in = Signal(*t, 6000);
        const auto pieces = PieceBytes(*t, in.size());

        auto used = members();
        Container c = MakeContainer(*t, used);
        REFERENCE_TIME rt = 0;
        EXPECT_EQ(c.ip->GetLatency(&rt), S_OK);
        EXPECT_EQ(rt, FramesToTime(5, *t));

        // Warm up, then the steady state takes no memory.
        Bytes data = in;
        // Only this first call may allocate. It is 441 frames long while a later piece has 2000,
        // so the count taken next also covers calls larger than the one that warmed things up.
        ASSERT_EQ(c.ip->Process(pieces[0], data.data(), 0, 0), S_OK);
        const ULONGLONG allocs = QvxTaskMemAllocCount();
        size_t at = pieces[0];
        for (size_t i = 1; i < pieces.size(); ++i) {
            ASSERT_EQ(c.ip->Process(pieces[i], data.data() + at, 0, 0), S_OK);
            at += pieces[i];
        }
        EXPECT_EQ(QvxTaskMemAllocCount(), allocs) << "task memory taken on the in-place path";
        // One in-place call per piece and no ProcessInput at all: this shows which path was taken,
        // which equal output bytes alone would not.
        for (const auto& m : used) {
            EXPECT_EQ(AsInPlace(m)->InPlaceCalls().size(), pieces.size());
            EXPECT_EQ(AsInPlace(m)->ProcessInputCalls(), 0u);
        }

        Container ref = MakeContainer(*t, members());
        EXPECT_EQ(data, Streamed(ref.mo.Get(), in, pieces));
    }
}

TEST_F(InPlaceTest, MemberHostedOnAnotherStreamRunsThroughTheStreamingFace) {
    // An in-place face serves a DMO's first streams only: a member hosted on
    // its second output stream goes through the streaming face.
    auto face = InPlace();
    ComPtr<IMediaObjectInPlace> pFace;
    ASSERT_EQ(face->QueryInterface(IID_IMediaObjectInPlace, pFace.PutVoid()), S_OK);
    // The fake hands out the in-place interface of a separate object, so asking the member for
    // that face succeeds. Only the stream number in AppendDmo tells the container not to use it.
    FakeDmoConfig two;
    two.outputStreams = 2;
    two.OfferInput(0, kPcm).OfferOutput(0, kPcm).OfferOutput(1, kPcm);
    two.passThroughOutput = 1;
    two.extraInterfaces = {{IID_IMediaObjectInPlace, pFace.Get()}};
    ComPtr<IMediaObject> member = ComPtr<IMediaObject>::Adopt(FakeDmo::Create(two));
    Container c = NewContainer();
    ASSERT_EQ(c.mo->SetInputType(0, kPcm.Get(), 0), S_OK);
    // The last two numbers are the member's input and output stream, here 0 and 1.
    ASSERT_EQ(c.chain->AppendDmo(member.Get(), "second output", 0, 1, nullptr, nullptr), S_OK);
    ASSERT_EQ(c.mo->SetOutputType(0, kPcm.Get(), 0), S_OK);
    const Bytes in = Signal(kPcm, 300);
    Bytes data = in;
    EXPECT_EQ(c.ip->Process(ULONG(data.size()), data.data(), 0, 0), S_OK);
    // The borrowed face was never called, and the equal bytes below show that the audio went
    // through the fake's second output instead.
    EXPECT_TRUE(AsInPlace(face)->InPlaceCalls().empty());
    EXPECT_EQ(data, in);
}

TEST_F(InPlaceTest, ChainWithoutInPlaceFacesRunsThroughTheStreamingFace) {
    for (const TestType* t : kTypes) {
        SCOPED_TRACE(testing::Message() << "format tag " << t->Wave()->wFormatTag);
        for (DWORD cBlockFrames : {0u, 64u}) {
            SCOPED_TRACE(testing::Message() << "block frames " << cBlockFrames);
            InPlaceDmoConfig delayed;
            delayed.offset = 3;
            delayed.delayFrames = 9;
            const Members members = [&] {
                // One member without the in-place face in the middle is enough to send the whole
                // chain down the streaming path. With cBlockFrames 0 the block size is 0 too, and
                // the pass-through takes input of whatever length.
                return std::vector<ComPtr<IMediaObject>>{InPlace(), PassThrough(*t, cBlockFrames * FrameOf(*t)),
                                                         InPlace(delayed)};
            };
            const Bytes in = Signal(*t, 6000);
            const auto pieces = PieceBytes(*t, in.size());

            auto used = members();
            Container c = MakeContainer(*t, used);
            // Latency is asked for before any processing and again afterwards; a host may read it
            // once at the start, so the silence held ahead has to be counted from the beginning.
            REFERENCE_TIME rtBefore = 0;
            EXPECT_EQ(c.ip->GetLatency(&rtBefore), S_OK);
            const Bytes out = ProcessedInPlace(c.ip.Get(), in, pieces);
            REFERENCE_TIME rtAfter = 0;
            EXPECT_EQ(c.ip->GetLatency(&rtAfter), S_OK);
            // This member offers an in-place face, yet it has to be driven by ProcessInput like
            // its neighbours.
            EXPECT_TRUE(AsInPlace(used[0])->InPlaceCalls().empty());
            EXPECT_GT(AsInPlace(used[0])->ProcessInputCalls(), 0u);

            // What re-blocking holds is one block less one frame, given
            // first as silence; the delay member's own latency adds to it.
            const DWORD cHeldFrames = cBlockFrames ? cBlockFrames - 1 : 0;
            // Rounds up, unlike FramesToTime. With 64-frame blocks of kPcm, 63 frames are 252
            // bytes at 176400 bytes a second: 14285.7 units, reported as 14286.
            const REFERENCE_TIME rtHeld = REFERENCE_TIME(
                (ULONGLONG(cHeldFrames) * FrameOf(*t) * 10000000 + t->Wave()->nAvgBytesPerSec - 1) /
                t->Wave()->nAvgBytesPerSec);
            EXPECT_EQ(rtBefore, FramesToTime(9, *t) + rtHeld);
            EXPECT_EQ(rtAfter, rtBefore);

            Container ref = MakeContainer(*t, members());
            // Silence of one block less one frame is just enough to answer each call in full. A
            // first call of 1 frame is answered from the 63 silent ones; after 441 frames six
            // blocks, 384 frames, have come out, and with the 63 ahead that makes 447. The
            // streamed output follows the silence, and the excess at the end is cut off.
            Bytes want(size_t(cHeldFrames) * FrameOf(*t), 0);
            const Bytes streamed = Streamed(ref.mo.Get(), in, pieces);
            want.insert(want.end(), streamed.begin(), streamed.end());
            want.resize(in.size());
            EXPECT_EQ(out, want);
        }
    }
}

// Random chains of members with and without in-place faces, block sizes,
// formats (packed 24-bit and 8-bit only with members of the streaming kind),
// output sizes, alignments, call sizes, time stamps, the zero flag and new
// streams between calls: the in-place run gives the streamed output behind
// the silence for what the blocks hold back.
// QVX_RANDOM_CASES sets the count.
TEST_F(InPlaceTest, RandomChainsAgainstTheStreamingFace) {
    const char* pszCases = getenv("QVX_RANDOM_CASES");
    const int cCases = pszCases ? atoi(pszCases) : 60;
    const TestType packed24 = MakePcmType(2, 48000, 24), pcm8 = MakePcmType(1, 8000, 8);
    const std::vector<const TestType*> types = {&kPcm, &kFloat, &kFloatEx, &packed24, &pcm8};
    // Zero, negative, very large and ordinary time stamps. The reference run uses none of them, so
    // the comparison also shows that time stamps leave the bytes alone.
    const REFERENCE_TIME times[] = {0, -1, 1ll << 50, -(1ll << 50), 123456789};
    for (int seed = 1; seed <= cCases; ++seed) {
        std::mt19937 rng{unsigned(seed)};
        const TestType& t = *types[rng() % types.size()];
        // Compares addresses: t refers to an element of types, so identity is enough to recognise
        // the two formats whose members must be of the streaming kind.
        const bool fInPlaceKind = &t != &packed24 && &t != &pcm8;
        const DWORD cbFrame = FrameOf(t);
        // What the members see: packed 24-bit comes to them as 24-in-32.
        const DWORD cbMemberFrame = &t == &packed24 ? 4u * t.Wave()->nChannels : cbFrame;
        const BYTE bSilence = &t == &pcm8 ? 0x80 : 0x00;
        struct Member {
            bool fInPlace;
            InPlaceDmoConfig config;
            DWORD cBlockFrames;
            DWORD cbOutputSize;
            DWORD cbAlign;
        };
        // Zero to four members; the empty chain is among the cases.
        std::vector<Member> plan(rng() % 5);
        DWORD cHeldFrames = 0;
        for (Member& m : plan) {
            m.fInPlace = fInPlaceKind && rng() % 3 != 0;
            m.config.offset = int(rng() % 9) - 4;
            m.config.delayFrames = rng() % 3 == 0 ? rng() % 50 : 0;
            // Blocks are 2 to 121 frames long, and only for streaming members. Each holds back its
            // length less one frame and the amounts add up along the chain: blocks of 10 and 5
            // frames hold 9 + 4 = 13.
            m.cBlockFrames = !m.fInPlace && rng() % 2 ? 2 + rng() % 120 : 0;
            if (m.cBlockFrames) cHeldFrames += m.cBlockFrames - 1;
            m.cbOutputSize = rng() % 3 == 0 ? (1 + rng() % 300) * cbMemberFrame : 0;
            m.cbAlign = 1u << (rng() % 5);
        }
        const Members members = [&] {
            std::vector<ComPtr<IMediaObject>> v;
            for (const Member& m : plan) {
                if (m.fInPlace) {
                    v.push_back(InPlace(m.config));
                    continue;
                }
                FakeDmoConfig fc;
                fc.Offer(t);
                if (m.cBlockFrames) {
                    // The block is counted in the member's own frames. For packed 24-bit stereo
                    // that is 8 bytes a frame where the caller has 6, so 10 frames are 80 bytes
                    // here.
                    fc.inputSize = m.cBlockFrames * cbMemberFrame;
                    fc.inputStreamFlags = DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE;
                }
                fc.outputSize = m.cbOutputSize;
                fc.inputAlignment = m.cbAlign;
                fc.outputAlignment = m.cbAlign;
                v.push_back(ComPtr<IMediaObject>::Adopt(FakeDmo::Create(fc)));
            }
            return v;
        };
        Bytes in = Signal(t, 500 + rng() % 4000, unsigned(seed));
        std::vector<DWORD> pieces;
        std::vector<DWORD> flags;
        for (size_t done = 0; done < in.size();) {
            const size_t cb = std::min<size_t>(size_t(1 + rng() % 700) * cbFrame, in.size() - done);
            pieces.push_back(DWORD(cb));
            // About one call in six carries the zero flag.
            flags.push_back(rng() % 6 == 0 ? DWORD(DMO_INPLACE_ZERO) : 0);
            done += cb;
        }
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", tag " << t.Wave()->wFormatTag << ", "
                                        << t.Wave()->wBitsPerSample << " bits, " << plan.size()
                                        << " members, held " << cHeldFrames);

        Container c = MakeContainer(t, members());
        Bytes out = in, want;
        // A flush, or the same types set again, between two calls starts a
        // new stream: the reference is a fresh chain for each stretch.
        std::vector<size_t> starts = {0};
        size_t at = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            // Roughly one gap in ten restarts the stream. The first call is left out because a new
            // stream starts there anyway.
            if (i > 0 && rng() % 10 == 0) {
                if (rng() % 2) {
                    ASSERT_EQ(c.mo->Flush(), S_OK);
                } else {
                    ASSERT_EQ(c.mo->SetInputType(0, t.Get(), 0), S_OK);
                    ASSERT_EQ(c.mo->SetOutputType(0, t.Get(), 0), S_OK);
                }
                // Records the index of the first call of the new stream, which is where the
                // reference has to begin again with a fresh chain.
                starts.push_back(i);
            }
            const HRESULT hr = c.ip->Process(pieces[i], out.data() + at, times[rng() % 5], flags[i]);
            ASSERT_EQ(hr, S_OK) << "call " << i;
            // The reference is given what the zero flag stands for.
            if (flags[i]) std::fill(in.begin() + long(at), in.begin() + long(at + pieces[i]), bSilence);
            at += pieces[i];
        }
        // The closing entry lets each stretch be read as a pair of neighbours: with 10 calls and
        // restarts at 3 and 8, {0, 3, 8, 10} gives calls 0-2, 3-7 and 8-9.
        starts.push_back(pieces.size());
        at = 0;
        for (size_t k = 0; k + 1 < starts.size(); ++k) {
            const std::vector<DWORD> stretch(pieces.begin() + long(starts[k]), pieces.begin() + long(starts[k + 1]));
            size_t cb = 0;
            for (DWORD p : stretch) cb += p;
            Container ref = MakeContainer(t, members());
            // Each new stream begins with the held-back silence again, and what its blocks still
            // held at the restart is dropped. With 13 frames held and a stretch of 100, that is 13
            // silent frames and the first 87 streamed ones.
            Bytes part(size_t(cHeldFrames) * cbFrame, bSilence);
            const Bytes streamed = Streamed(ref.mo.Get(), Bytes(in.begin() + long(at), in.begin() + long(at + cb)), stretch);
            part.insert(part.end(), streamed.begin(), streamed.end());
            part.resize(cb);
            want.insert(want.end(), part.begin(), part.end());
            at += cb;
        }
        // Minus 2 takes off the leading 0 and the closing entry, leaving the number of restarts.
        ASSERT_EQ(out, want) << starts.size() - 2 << " new streams";
    }
}

TEST_F(InPlaceTest, ZeroFlagGoesToTheFirstMemberAndZerosTheStreamedInput) {
    // In place: the first member processes zeros, the next its output.
    auto a = InPlace(), b = InPlace();
    Container c = MakeContainer(kPcm, {a, b});
    Bytes data = Signal(kPcm, 100);
    EXPECT_EQ(c.ip->Process(ULONG(data.size()), data.data(), 0, DMO_INPLACE_ZERO), S_OK);
    ASSERT_EQ(AsInPlace(a)->InPlaceCalls().size(), 1u);
    // Only the first member gets the flag. The second must process what the first produced from
    // silence, which need not be silent; passing the flag on would throw that away.
    EXPECT_EQ(AsInPlace(a)->InPlaceCalls()[0].flags, DWORD(DMO_INPLACE_ZERO));
    EXPECT_EQ(AsInPlace(b)->InPlaceCalls()[0].flags, DWORD(DMO_INPLACE_NORMAL));
    Container ref = MakeContainer(kPcm, {InPlace(), InPlace()});
    // An ordinary call over real zero bytes is the yardstick for what the flag has to produce.
    EXPECT_EQ(data, ProcessedInPlace(ref.ip.Get(), Bytes(data.size(), 0), {ULONG(data.size())}));

    // A first member that does not look at the flag is given silence too.
    InPlaceDmoConfig blind;
    blind.seesZeroFlag = false;
    Container blindFirst = MakeContainer(kPcm, {InPlace(blind), InPlace()});
    Bytes data1 = Signal(kPcm, 100);
    EXPECT_EQ(blindFirst.ip->Process(ULONG(data1.size()), data1.data(), 0, DMO_INPLACE_ZERO), S_OK);
    EXPECT_EQ(data1, data);

    // Through the streaming face: the chain is given zeros.
    Container mixed = MakeContainer(kPcm, {InPlace(), PassThrough(kPcm)});
    Bytes data2 = Signal(kPcm, 100);
    EXPECT_EQ(mixed.ip->Process(ULONG(data2.size()), data2.data(), 0, DMO_INPLACE_ZERO), S_OK);
    Container ref2 = MakeContainer(kPcm, {InPlace(), PassThrough(kPcm)});
    EXPECT_EQ(data2, Streamed(ref2.mo.Get(), Bytes(data2.size(), 0), {ULONG(data2.size())}));
}

TEST_F(InPlaceTest, EditBetweenCallsStartsTheNewChainCleanly) {
    // An in-place chain becomes one through the streaming face and back.
    Container c = MakeContainer(kPcm, {InPlace()});
    const Bytes in = Signal(kPcm, 500);
    Bytes data = in;
    ASSERT_EQ(c.ip->Process(ULONG(data.size()), data.data(), 0, 0), S_OK);
    // Blocks of 16 frames at 4 bytes. From here the chain has a member without an in-place face,
    // so the next call changes path. The container processes again without the types being set
    // anew.
    ASSERT_EQ(c.chain->AppendDmo(PassThrough(kPcm, 16 * 4).Get(), "block", 0, 0, nullptr, nullptr), S_OK);
    data = in;
    ASSERT_EQ(c.ip->Process(ULONG(data.size()), data.data(), 0, 0), S_OK);
    Container ref = MakeContainer(kPcm, {InPlace(), PassThrough(kPcm, 16 * 4)});
    // 15 frames of silence, one less than the block, come before the streamed data because the
    // edit started a new stream.
    Bytes want(15 * 4, 0);
    const Bytes streamed = Streamed(ref.mo.Get(), in, {ULONG(in.size())});
    want.insert(want.end(), streamed.begin(), streamed.end());
    want.resize(in.size());
    EXPECT_EQ(data, want);
    ASSERT_EQ(c.chain->RemoveDmo(1), S_OK);
    data = in;
    ASSERT_EQ(c.ip->Process(ULONG(data.size()), data.data(), 0, 0), S_OK);
    // Compared with a container that has never run, so anything carried over from the streamed
    // call or from the removed block member would show.
    Container fresh = MakeContainer(kPcm, {InPlace()});
    EXPECT_EQ(data, ProcessedInPlace(fresh.ip.Get(), in, {ULONG(in.size())}));
}

TEST_F(InPlaceTest, SampleChainsInPlaceGiveWhatTheDspGives) {
    // Float stereo, as a mixer gives it: [gain, delay] works in place,
    // [gain, blockdc] goes through the streaming face behind one block less
    // one frame of silence.
    const SampleAudioFormat fmt = MakeSampleFormatFloat(2, 48000);
    const TestType t = MakeFloatType(2, 48000);
    const DWORD cFrames = 48000;
    const Bytes in = Signal(t, cFrames, 11);
    const auto pieces = PieceBytes(t, in.size());
    GainParams gp;
    gp.gain = 0.5;
    DelayParams dp;
    dp.delayMs = 20;
    dp.feedback = 0.4;
    dp.mix = 0.5;
    // The reference runs the DSP classes directly and in one call over all 48000 frames, so the
    // cuts made by pieces must leave no trace in the result. The gained signal feeds both passes
    // of the loop.
    Bytes gained(in.size());
    GainDsp gain;
    ASSERT_TRUE(gain.Configure(fmt, gp));
    gain.Process(in.data(), gained.data(), cFrames);

    for (const bool fDelay : {true, false}) {
        SCOPED_TRACE(fDelay ? "[gain, delay]" : "[gain, blockdc]");
        ComPtr<IMediaObject> g = Create(CLSID_QvxSampleGain);
        ComPtr<IMediaObject> second = Create(fDelay ? CLSID_QvxSampleDelay : CLSID_QvxSampleBlockDc);
        ASSERT_EQ(SetSampleDmoParameter(g.Get(), "gain", gp.gain), S_OK);
        if (fDelay) {
            ASSERT_EQ(SetSampleDmoParameter(second.Get(), "delay", dp.delayMs), S_OK);
            ASSERT_EQ(SetSampleDmoParameter(second.Get(), "feedback", dp.feedback), S_OK);
            ASSERT_EQ(SetSampleDmoParameter(second.Get(), "mix", dp.mix), S_OK);
        }
        Container c = MakeContainer(t, {g, second});
        // The last argument expects S_FALSE from each call of the delay pass: a 20 ms line with
        // feedback still has sound to give after each piece. The block pass expects S_OK.
        const Bytes out = ProcessedInPlace(c.ip.Get(), in, pieces, 0, fDelay);

        Bytes want(in.size());
        if (fDelay) {
            DelayDsp delay;
            ASSERT_TRUE(delay.Configure(fmt, dp));
            delay.Process(gained.data(), want.data(), cFrames);
        } else {
            // 255 frames of silence, then whole blocks of 256.
            BlockDcDsp dc;
            ASSERT_TRUE(dc.Configure(fmt));
            const size_t cbBlock = 256 * 8, cbHeld = 255 * 8;
            Bytes blocked(in.size());
            for (size_t at = 0; at + cbBlock <= in.size(); at += cbBlock)
                dc.Process(gained.data() + at, blocked.data() + at, 256);
            // 48000 frames hold 187 whole blocks, 47872 frames; the last 128 are never processed.
            // Shifting by 255 frames copies only the first 47745, so that unprocessed end stays
            // out of the comparison.
            std::copy(blocked.begin(), blocked.end() - cbHeld, want.begin() + cbHeld);
        }
        EXPECT_EQ(out, want);
        REFERENCE_TIME rt = -1;
        EXPECT_EQ(c.ip->GetLatency(&rt), S_OK);
        // 255 frames at 48000 Hz are exactly 53125 units. The delay reports no latency although it
        // holds sound, since its direct signal comes out at once.
        EXPECT_EQ(rt, fDelay ? 0 : REFERENCE_TIME(255) * 10000000 / 48000);
    }
}

// [gain, delay] in float with the members' parameters changed between
// random calls: in place and through the streaming face give the same.
TEST_F(InPlaceTest, SampleParameterEditsBetweenCallsAgreeWithTheStreamingFace) {
    const TestType t = MakeFloatType(2, 48000);
    const char* pszCases = getenv("QVX_RANDOM_CASES");
    const int cCases = pszCases ? atoi(pszCases) : 60;
    for (int seed = 1; seed <= cCases; ++seed) {
        std::mt19937 rng{unsigned(seed)};
        const Bytes in = Signal(t, 4000, unsigned(seed));
        std::vector<DWORD> pieces;
        for (size_t done = 0; done < in.size();) {
            const size_t cb = std::min<size_t>(size_t(1 + rng() % 700) * 8, in.size() - done);
            pieces.push_back(DWORD(cb));
            done += cb;
        }
        struct Edit {
            int member;
            const char* name;
            double v;
        };
        // Edits are drawn ahead, one list per call, so both runs apply the same changes before the
        // same piece. About three calls in four have none.
        std::vector<std::vector<Edit>> edits(pieces.size());
        for (auto& e : edits) {
            if (rng() % 4) continue;
            switch (rng() % 4) {
            case 0: e.push_back({0, "gain", double(rng() % 100) / 50}); break;
            case 1: e.push_back({1, "delay", double(1 + rng() % 30)}); break;
            case 2: e.push_back({1, "feedback", double(rng() % 90) / 100}); break;
            default: e.push_back({1, "mix", double(rng() % 100) / 100}); break;
            }
        }
        // One run over all pieces, either in place or through ProcessInput and ProcessOutput, with
        // its own pair of sample DMOs. Parameters persist in the members, so sharing them would
        // let the first run's edits leak into the second.
        auto run = [&](bool fInPlace) {
            ComPtr<IMediaObject> g = Create(CLSID_QvxSampleGain), d = Create(CLSID_QvxSampleDelay);
            std::vector<ComPtr<IMediaObject>> m = {g, d};
            Container c = MakeContainer(t, m);
            Bytes out;
            size_t at = 0;
            for (size_t i = 0; i < pieces.size(); ++i) {
                for (const Edit& e : edits[i])
                    EXPECT_EQ(SetSampleDmoParameter(m[e.member].Get(), e.name, e.v), S_OK);
                Bytes piece(in.begin() + long(at), in.begin() + long(at + pieces[i]));
                if (fInPlace) {
                    const HRESULT hr = c.ip->Process(pieces[i], piece.data(), 0, 0);
                    // Both successes are allowed, because whether the delay still rings depends on
                    // the parameters drawn.
                    EXPECT_TRUE(hr == S_OK || hr == S_FALSE);
                } else {
                    ComPtr<TestBuffer> buf =
                        ComPtr<TestBuffer>::Adopt(TestBuffer::Create(pieces[i], piece.data(), pieces[i]));
                    EXPECT_EQ(c.mo->ProcessInput(0, buf.Get(), 0, 0, 0), S_OK);
                    // Output is pulled after each piece and there is no drain at the end; the two
                    // runs can only agree if the streamed chain gives back as much as it took.
                    piece = Pull(c.mo.Get());
                }
                out.insert(out.end(), piece.begin(), piece.end());
                at += pieces[i];
            }
            return out;
        };
        ASSERT_EQ(run(true), run(false)) << "seed " << seed;
    }
}

// ---- clone

TEST_F(InPlaceTest, CloneCopiesTheChainTheTypesAndTheMembersSettings) {
    DWORD cookies[8] = {};
    // The inner block ends the life of the containers, the clone and the member pointers before
    // the class objects are revoked below.
    ASSERT_EQ(RegisterSampleDmoClassObjects(cookies), S_OK);
    {
        ComPtr<IMediaObject> gain = Create(CLSID_QvxSampleGain);
        ASSERT_EQ(SetSampleDmoParameter(gain.Get(), nullptr, 0.5), S_OK);
        InPlaceDmoConfig delayed;
        delayed.delayFrames = 3;
        Container c = MakeContainer(kPcm, {InPlace(delayed), gain});

        ComPtr<IMediaObjectInPlace> clone;
        ASSERT_EQ(c.ip->Clone(clone.Put()), S_OK);
        ComPtr<IQvxDmoManager> chain;
        ComPtr<IMediaObject> mo;
        ASSERT_EQ(clone->QueryInterface(IID_IQvxDmoManager, chain.PutVoid()), S_OK);
        ASSERT_EQ(clone->QueryInterface(IID_IMediaObject, mo.PutVoid()), S_OK);
        ASSERT_EQ(chain->GetDmoCount(), 2u);
        DMO_MEDIA_TYPE mt = {};
        ASSERT_EQ(mo->GetOutputCurrentType(0, &mt), S_OK);
        EXPECT_TRUE(kPcm.Equals(&mt));
        // GetOutputCurrentType returns a media type whose format block belongs to the caller,
        // hence the explicit free.
        MoFreeMediaType(&mt);
        ComPtr<IMediaObject> clonedGain;
        ASSERT_EQ(chain->GetDmoInterface(1, IID_IMediaObject, clonedGain.PutVoid()), S_OK);
        // A distinct object with the same parameter value: the clone must not share the member, or
        // a later parameter change on one side would be heard on the other.
        EXPECT_NE(clonedGain.Get(), gain.Get());
        double value = 0;
        EXPECT_EQ(GetSampleDmoParameter(clonedGain.Get(), nullptr, &value), S_OK);
        EXPECT_EQ(value, 0.5);

        const Bytes in = Signal(kPcm, 3000);
        const auto pieces = PieceBytes(kPcm, in.size());
        // Neither side has processed anything before, and they share no members, so both start
        // from the same state and the order of the two runs does not matter.
        EXPECT_EQ(ProcessedInPlace(clone.Get(), in, pieces), ProcessedInPlace(c.ip.Get(), in, pieces));
        REFERENCE_TIME a = 0, b = 0;
        EXPECT_EQ(c.ip->GetLatency(&a), S_OK);
        EXPECT_EQ(clone->GetLatency(&b), S_OK);
        EXPECT_EQ(a, b);
    }
    RevokeSampleDmoClassObjects(cookies);

    // A member that can be neither cloned nor saved: no clone, nothing left.
    Container c = MakeContainer(kPcm, {InPlace(), PassThrough(kPcm)});
    ComPtr<IMediaObjectInPlace> clone;
    EXPECT_EQ(c.ip->Clone(clone.Put()), E_NOTIMPL);
    EXPECT_FALSE(clone);
    EXPECT_EQ(c.ip->Clone(nullptr), E_POINTER);
}

TEST_F(InPlaceTest, CloneCopiesANestedContainerWithItsChain) {
    InPlaceDmoConfig delayed;
    delayed.delayFrames = 5;
    Container inner = MakeContainer(kPcm, {InPlace(delayed), InPlace()});
    // A container is itself a media object with an in-place face, so it can sit in another chain
    // as a member. The 5 frames of its inner delay must show up in the outer latency.
    Container outer = MakeContainer(kPcm, {InPlace(), inner.mo, InPlace()});
    ComPtr<IMediaObjectInPlace> clone;
    ASSERT_EQ(outer.ip->Clone(clone.Put()), S_OK);
    const Bytes in = Signal(kPcm, 3000);
    const auto pieces = PieceBytes(kPcm, in.size());
    EXPECT_EQ(ProcessedInPlace(clone.Get(), in, pieces), ProcessedInPlace(outer.ip.Get(), in, pieces));
    REFERENCE_TIME a = 0, b = 0;
    EXPECT_EQ(outer.ip->GetLatency(&a), S_OK);
    EXPECT_EQ(clone->GetLatency(&b), S_OK);
    EXPECT_EQ(a, FramesToTime(5, kPcm));
    EXPECT_EQ(b, a);

    // A nested member that can be neither cloned nor saved: no clone.
    Container stuck = MakeContainer(kPcm, {InPlace(), MakeContainer(kPcm, {PassThrough(kPcm)}).mo});
    // Any failure code will do here, because the error rises through the nested container; what
    // counts is that no half-made clone is returned.
    EXPECT_TRUE(FAILED(stuck.ip->Clone(clone.Put())));
    EXPECT_FALSE(clone);
}

// ---- memory shortage

// One use of the in-place face through the streaming face and Clone, with
// the k-th task-memory allocation failing for every k the use makes. Every
// call answers success or a failure, nothing is left alive, and once memory
// is back the same container processes again.
TEST_F(InPlaceTest, EveryAllocationFailedInTurn) {
    DWORD cookies[8] = {};
    ASSERT_EQ(RegisterSampleDmoClassObjects(cookies), S_OK);
    const TestType t = MakeFloatType(2, 8000);
    const Bytes in = Signal(t, 300);
    // With fCheck set nothing is made to fail and the calls must succeed. Otherwise one allocation
    // fails somewhere on the way, and giving up early while building the chain is a legitimate
    // outcome.
    auto use = [&](bool fCheck) {
        Container c;
        if (FAILED(CQvxContainerDMO::CreateInstance(nullptr, IID_IMediaObject, c.mo.PutVoid()))) return;
        if (FAILED(c.mo->QueryInterface(IID_IQvxDmoManager, c.chain.PutVoid())) ||
            FAILED(c.mo->QueryInterface(IID_IMediaObjectInPlace, c.ip.PutVoid())) ||
            FAILED(c.mo->SetInputType(0, t.Get(), 0)))
            return;
        ComPtr<IMediaObject> dmo;
        // The block member after the gain puts the chain on the streaming path, where the
        // container needs buffers of its own.
        if (FAILED(c.chain->AppendDmoByClsid(CLSID_QvxSampleGain, "gain", dmo.Put(), 0, 0, nullptr, nullptr)) ||
            FAILED(c.chain->AppendDmoByClsid(CLSID_QvxSampleBlockDc, "dc", dmo.Put(), 0, 0, nullptr, nullptr)) ||
            FAILED(c.mo->SetOutputType(0, t.Get(), 0)))
            return;
        Bytes data = in;
        // Three calls of 100 frames, 8 bytes each, cover the 300-frame signal.
        for (DWORD at = 0; at < data.size(); at += 100 * 8) {
            const HRESULT hr = c.ip->Process(100 * 8, data.data() + at, 0, 0);
            if (fCheck) {
                EXPECT_EQ(hr, S_OK);
            }
        }
        ComPtr<IMediaObjectInPlace> clone;
        const HRESULT hrClone = c.ip->Clone(clone.Put());
        if (fCheck) {
            EXPECT_EQ(hrClone, S_OK);
        }
        // The result and the pointer must agree even when the clone ran out of memory halfway:
        // success with an object, failure with none.
        EXPECT_EQ(SUCCEEDED(hrClone), bool(clone));
        if (clone) clone->Process(100 * 8, data.data(), 0, 0);
        REFERENCE_TIME rt = 0;
        EXPECT_EQ(c.ip->GetLatency(&rt), S_OK);
        // Memory is back: the container works again.
        QvxTaskMemFailAfter(0);
        EXPECT_EQ(c.ip->Process(100 * 8, data.data(), 0, 0), S_OK);
    };
    const ULONGLONG before = QvxTaskMemAllocCount();
    use(true);
    // The clean run counts how many allocations one use makes, and that number bounds the loop
    // below. The lower limit of 10 guards against a hook that counts nothing, which would make the
    // loop pass without testing.
    const ULONGLONG cAllocs = QvxTaskMemAllocCount() - before;
    ASSERT_GT(cAllocs, 10u);
    for (ULONGLONG k = 1; k <= cAllocs; ++k) {
        QvxTaskMemFailAfter(LONG(k));
        use(false);
        // Turned off here as well, because use() may return before it reaches its own reset and
        // the pending failure would then hit later code.
        QvxTaskMemFailAfter(0);
    }
    RevokeSampleDmoClassObjects(cookies);
}

// ---- threads

TEST_F(InPlaceTest, EditFromAnotherThreadWaitsForProcess) {
    std::atomic<bool> inside{false};
    InPlaceDmoConfig slow;
    // Signals that Process is running and then stays inside the first member for 50 ms, which
    // gives the other thread time to try its edit while the second member is still to come.
    slow.onProcess = [&] {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    auto first = InPlace(slow), second = InPlace();
    Container c = MakeContainer(kPcm, {first, second});
    size_t secondCallsAtEdit = 0;
    std::thread editor([&] {
        while (!inside) std::this_thread::yield();
        EXPECT_EQ(c.chain->RemoveDmo(1), S_OK);
        // Read right after the edit returned. An edit let in halfway would see 0 calls here. The
        // local pointer keeps the removed member alive, and join() makes the value visible to the
        // main thread.
        secondCallsAtEdit = AsInPlace(second)->InPlaceCalls().size();
    });
    Bytes data = Signal(kPcm, 100);
    EXPECT_EQ(c.ip->Process(ULONG(data.size()), data.data(), 0, 0), S_OK);
    editor.join();
    EXPECT_EQ(secondCallsAtEdit, 1u) << "the edit ran inside Process";
}

TEST_F(InPlaceTest, EditOrProcessFromInsideProcessIsRefused) {
    // Declared before the hook because the hook captures it by reference; the real container is
    // assigned further down, before the hook can run.
    Container c;
    HRESULT hrEdit = S_OK, hrProcess = S_OK;
    BYTE inner[4] = {};
    InPlaceDmoConfig calling;
    calling.onProcess = [&] {
        hrEdit = c.chain->RemoveDmo(0);
        hrProcess = c.ip->Process(4, inner, 0, 0);
    };
    c = MakeContainer(kPcm, {InPlace(calling)});
    Bytes data = Signal(kPcm, 10);
    EXPECT_EQ(c.ip->Process(ULONG(data.size()), data.data(), 0, 0), S_OK);
    // Both calls come from the thread that is already inside Process. Waiting, as an edit from
    // another thread does, could never end here, so they are refused and the outer call still
    // succeeds.
    EXPECT_EQ(hrEdit, E_UNEXPECTED);
    EXPECT_EQ(hrProcess, E_UNEXPECTED);
    EXPECT_EQ(c.chain->GetDmoCount(), 1u);
    c.chain->RemoveAllDmos();   // the member's hook refers to the container
}

TEST_F(InPlaceTest, ProcessAndEditsOnTwoThreads) {
    Container c = MakeContainer(kPcm, {InPlace()});
    std::atomic<bool> done{false};
    // FAILED does not count S_FALSE, so only real errors raise this number.
    std::atomic<int> failures{0};
    std::thread player([&] {
        Bytes data = Signal(kPcm, 441);
        for (int i = 0; i < 400; ++i)
            if (FAILED(c.ip->Process(ULONG(data.size()), data.data(), 0, 0))) ++failures;
        done = true;
    });
    for (int i = 0; !done; ++i) {
        // In place, then through the streaming face, then back.
        const bool fStreamed = i % 3 == 2;
        // The added member sits at index 1 and is removed in the same round, so the player meets
        // chains of one or two members and the permanent member at index 0 stays. Every third
        // round the addition is of the streaming kind, with blocks of 32 frames.
        EXPECT_EQ(c.chain->AppendDmo((fStreamed ? PassThrough(kPcm, 32 * 4) : InPlace()).Get(), "x", 0, 0, nullptr,
                                     nullptr),
                  S_OK);
        REFERENCE_TIME rt = 0;
        EXPECT_EQ(c.ip->GetLatency(&rt), S_OK);
        EXPECT_EQ(c.chain->RemoveDmo(1), S_OK);
    }
    player.join();
    EXPECT_EQ(failures, 0);
}

// ---- float frames

TEST_F(InPlaceTest, FloatInputIsCutIntoWholeFramesLikePcm) {
    for (const TestType* t : {&kFloat, &kFloatEx}) {
        SCOPED_TRACE(testing::Message() << "format tag " << t->Wave()->wFormatTag);
        FakeDmoConfig config;
        config.Offer(*t);
        // Kept as a FakeDmo pointer beside the chain's own reference, so the recorded calls can be
        // read after the run.
        ComPtr<FakeDmo> fake = ComPtr<FakeDmo>::Adopt(FakeDmo::Create(config));
        Container c = MakeContainer(*t, {ComPtr<IMediaObject>(fake.Get())});
        const Bytes in = Signal(*t, 200);
        std::vector<DWORD> pieces;
        for (size_t done = 0, i = 0; done < in.size(); ++i) {
            // Sizes from 1 to 29 bytes, beginning 4, 11, 18, 25, 3, nearly all of them not
            // multiples of the 8-byte frame. The container has to carry the odd bytes over to the
            // next input.
            const DWORD cb = DWORD(std::min<size_t>((i * 7 + 3) % 29 + 1, in.size() - done));
            pieces.push_back(cb);
            done += cb;
        }
        // Equal output shows that the bytes carried between inputs are neither lost nor reordered;
        // the loop below then checks that the member saw only whole frames.
        EXPECT_EQ(Streamed(c.mo.Get(), in, pieces), in);
        for (const FakeCall& call : fake->CallsTo("ProcessInput"))
            EXPECT_EQ(call.bufferLength % FrameOf(*t), 0u) << call.bufferLength;
    }
}

}  // namespace

// ---- results and limits

namespace {

TEST_F(InPlaceTest, RingingMemberAnywhereMakesProcessAnswerStillData) {
    // S_FALSE: a member still has sound to give. One ringing member is
    // enough, wherever it sits; the chain is done once all are quiet.
    const TestType t = MakeFloatType(2, 48000);
    for (const bool fDelayFirst : {true, false}) {
        SCOPED_TRACE(fDelayFirst ? "[delay, gain]" : "[gain, delay]");
        ComPtr<IMediaObject> delay = Create(CLSID_QvxSampleDelay), gain = Create(CLSID_QvxSampleGain);
        // 1 ms is 48 frames at 48000 Hz, and with no feedback the line repeats its content once.
        // After the 480-frame signal the last 48 frames are still inside, hence S_FALSE.
        ASSERT_EQ(SetSampleDmoParameter(delay.Get(), "delay", 1), S_OK);
        ASSERT_EQ(SetSampleDmoParameter(delay.Get(), "feedback", 0), S_OK);
        Container c = MakeContainer(t, fDelayFirst ? std::vector<ComPtr<IMediaObject>>{delay, gain}
                                                   : std::vector<ComPtr<IMediaObject>>{gain, delay});
        Bytes data = Signal(t, 480);
        EXPECT_EQ(c.ip->Process(ULONG(data.size()), data.data(), 0, 0), S_FALSE);
        HRESULT hr = S_FALSE;
        // Feeds silence until the chain reports that it is quiet. The bound of 4 calls, 40 ms in
        // all, makes a member that never stops ringing fail the test and not hang it.
        for (int i = 0; i < 4 && hr == S_FALSE; ++i) {
            std::fill(data.begin(), data.end(), 0);
            hr = c.ip->Process(ULONG(data.size()), data.data(), 0, DMO_INPLACE_ZERO);
        }
        EXPECT_EQ(hr, S_OK) << "the line rang out";
    }
}

TEST_F(InPlaceTest, LatencySumStopsAtTheLargestTime) {
    InPlaceDmoConfig huge;
    // 15 below the largest 64-bit value. Two of these would overflow a plain sum, so the total has
    // to stop at the maximum, and the third member must not move it from there.
    huge.latency = 0x7FFFFFFFFFFFFFF0ll;
    Container c = MakeContainer(kPcm, {InPlace(huge), InPlace(huge), InPlace()});
    REFERENCE_TIME rt = 0;
    EXPECT_EQ(c.ip->GetLatency(&rt), S_OK);
    EXPECT_EQ(rt, 0x7FFFFFFFFFFFFFFFll);
}

// Fails under the undefined-behaviour sanitizer: the streaming face adds
// chunk durations to a time stamp near the end of the range.
TEST_F(InPlaceTest, TimeStampsAtTheEndsOfTheRange) {
    // The lowest value is written as minus the maximum minus one, because its magnitude does not
    // fit a signed 64-bit literal.
    for (const REFERENCE_TIME rt : {0x7FFFFFFFFFFFFFFFll, -0x7FFFFFFFFFFFFFFFll - 1}) {
        Container c = MakeContainer(kPcm, {PassThrough(kPcm, 64 * 4), PassThrough(kPcm, 16 * 4)});
        Bytes data = Signal(kPcm, 1000);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(c.ip->Process(ULONG(data.size()), data.data(), rt, 0), S_OK);
        ComPtr<TestBuffer> buf = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(ULONG(data.size()), data.data(),
                                                                              ULONG(data.size())));
        EXPECT_EQ(c.mo->ProcessInput(0, buf.Get(), DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH,
                                     rt, rt),
                  S_OK);
        Pull(c.mo.Get());
    }
}

TEST_F(InPlaceTest, SizeBeyondWhatTheStreamingFaceCanHoldIsRefused) {
    // The silence held back plus the caller's bytes pass 2^32: refused
    // before anything is touched.
    Container c = MakeContainer(kPcm, {PassThrough(kPcm, 64 * 4)});
    Bytes data = Signal(kPcm, 16);
    const Bytes before = data;
    // The size is a multiple of the 4-byte frame, so it passes the frame check. The 252 bytes of
    // silence for 63 frames bring 4294967280 to 4294967532, past 2^32. Only 64 bytes really stand
    // behind the pointer, so the refusal has to come before the data is read or written.
    EXPECT_EQ(c.ip->Process(0xFFFFFFF0u, data.data(), 0, 0), E_OUTOFMEMORY);
    EXPECT_EQ(data, before);
    EXPECT_EQ(c.ip->Process(ULONG(data.size()), data.data(), 0, 0), S_OK) << "works again at a sound size";
}

}  // namespace
