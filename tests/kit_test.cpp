// The test kit checked on its own: the fixture's balance checks, the type
// builders, and the fake DMO's types, verdicts, streaming and call record.
#include "kit/FakeDmo.h"
#include "kit/QvxTest.h"
#include "kit/TestBuffer.h"

#include <gtest/gtest-spi.h>
#include <qvx_platform_hooks.h>

#include <thread>
#include <utility>

namespace {

// Checks the kit's helpers against known answers: a probe fixture provokes the teardown reports,
// built media types are compared field by field, and a fake DMO is driven through its type, size,
// streaming and interface calls. The DMO tests follow one path: optionally fill a FakeDmoConfig,
// create a FakeDmo, make calls, then compare return values with the state and the call record the
// fake exposes. References are counted by hand, so each created object must be released before its
// test ends, or the fixture's own balance check reports it. Two globals carry what a probe leaves
// behind to the test that frees it.
class KitTest : public QvxTest {};

// Runs the fixture's SetUp/TearDown around a body, to see what TearDown reports.
class FixtureProbe : public QvxTest {
public:
    // The gtest base class leaves TestBody pure virtual, so the probe needs this empty override to
    // be created as a local object. The using-declarations re-export SetUp and TearDown as public,
    // so that free functions can call them.
    void TestBody() override {}
    using QvxTest::SetUp;
    using QvxTest::TearDown;
};

// What the probed test body keeps alive past its end; released afterwards.
FakeDmo* g_keptDmo = nullptr;
// Filled inside a probe and freed by the test once the expected failure has been caught, so the
// outer fixture's balance still comes out even.
void* g_keptBlock = nullptr;

// The DMO is created between SetUp and TearDown, so it counts as left over in the probe's window.
// TearDown then raises a failure that the caller intercepts.
void ProbeKeepingDmo() {
    FixtureProbe probe;
    probe.SetUp();
    g_keptDmo = FakeDmo::Create();
    probe.TearDown();
}

void ProbeKeepingTaskMemory() {
    FixtureProbe probe;
    probe.SetUp();
    g_keptBlock = CoTaskMemAlloc(8);
    probe.TearDown();
}

// EXPECT_NONFATAL_FAILURE passes only when its statement yields exactly one nonfatal failure
// containing the given text, so a probe that also reported something else would fail here. Each
// leftover is freed right after its probe.
TEST_F(KitTest, FixtureReportsKeptObjectsAndTaskMemory) {
    EXPECT_NONFATAL_FAILURE(ProbeKeepingDmo(), "kit objects out of balance");
    g_keptDmo->Release();
    EXPECT_NONFATAL_FAILURE(ProbeKeepingTaskMemory(), "task memory out of balance");
    CoTaskMemFree(g_keptBlock);
}

TEST_F(KitTest, FixtureDisarmsFailureInjection) {
    {
        FixtureProbe probe;
        probe.SetUp();
        // Armed inside the probe and not reset by hand: disarming is left to the probe's TearDown,
        // and the allocation below happens outside the probe.
        QvxTaskMemFailAfter(1);
        probe.TearDown();
    }
    void* p = CoTaskMemAlloc(8);
    EXPECT_NE(p, nullptr);
    CoTaskMemFree(p);
}

TEST_F(KitTest, WaveBuildersFillConsistentBlocks) {
    struct Case {
        TestType type;
        WORD tag;
        ULONG cbFormat;
        WORD blockAlign;
        DWORD avgBytes;
        WORD validBits;   // 0 for a bare WAVEFORMATEX
    };
    // Block align is channels times bytes per sample, and the byte rate is that times the sample
    // rate: 2 channels of 16 bits give 4, and 4 * 44100 = 176400. In the last row the 32 valid
    // bits outweigh the 24 container bits, so a sample takes 4 bytes: 2 * 4 = 8, and 8 * 48000 =
    // 384000.
    const Case cases[] = {
        {MakePcmType(2, 44100, 16), WAVE_FORMAT_PCM, 18, 4, 176400, 0},
        {MakePcmType(1, 8000, 8), WAVE_FORMAT_PCM, 18, 1, 8000, 0},
        {MakeFloatType(6, 48000), WAVE_FORMAT_IEEE_FLOAT, 18, 24, 1152000, 0},
        {MakeExtensible24Type(2, 48000, 24), WAVE_FORMAT_EXTENSIBLE, 40, 6, 288000, 24},
        {MakeExtensible24Type(2, 48000, 32), WAVE_FORMAT_EXTENSIBLE, 40, 8, 384000, 32},
    };
    for (const Case& c : cases) {
        const DMO_MEDIA_TYPE* mt = c.type.Get();
        const WAVEFORMATEX* w = c.type.Wave();
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(IsEqualGUID(mt->majortype, TestGuid::Audio));
        EXPECT_TRUE(IsEqualGUID(mt->formattype, TestGuid::WaveFormatEx));
        EXPECT_EQ(mt->cbFormat, c.cbFormat);
        // Compares addresses, not contents: pbFormat has to point into the object's own vector.
        EXPECT_EQ(static_cast<const void*>(mt->pbFormat), static_cast<const void*>(c.type.Format().data()));
        EXPECT_EQ(w->wFormatTag, c.tag);
        EXPECT_EQ(w->nBlockAlign, c.blockAlign);
        EXPECT_EQ(w->nAvgBytesPerSec, c.avgBytes);
        EXPECT_EQ(mt->lSampleSize, ULONG(c.blockAlign));
        // cbSize counts the bytes after the 18 of WAVEFORMATEX: 0 for a bare block, 40 - 18 = 22
        // for an extensible one.
        EXPECT_EQ(w->cbSize, WORD(c.cbFormat - 18));
        if (c.validBits) {
            ASSERT_NE(c.type.Extensible(), nullptr);
            EXPECT_EQ(c.type.Extensible()->Samples.wValidBitsPerSample, c.validBits);
            // Stays 24 in both extensible rows, even with 32 valid bits: the larger size affects
            // the block align, not this field.
            EXPECT_EQ(w->wBitsPerSample, 24);
            EXPECT_TRUE(IsEqualGUID(c.type.Extensible()->SubFormat, TestGuid::Pcm));
        }
    }
    const TestType other = MakeNonWaveType();
    EXPECT_EQ(other.Get()->cbFormat, 0u);
    EXPECT_EQ(other.Get()->pbFormat, nullptr);
    EXPECT_EQ(other.Wave(), nullptr);
}

TEST_F(KitTest, TestTypeCopiesAreDeepAndCountPunk) {
    // The count starts at 1 for this pointer, then goes to 2 with a, 3 with b and 4 with c.
    // Leaving the inner scope destroys the holders and brings it back to 1.
    FakeUnknown* unk = FakeUnknown::Create();
    {
        TestType a = MakePcmType(2, 48000, 16);
        a.SetUnk(unk);
        EXPECT_EQ(unk->RefCount(), 2u);
        TestType b = a;
        EXPECT_EQ(unk->RefCount(), 3u);
        EXPECT_TRUE(SameType(a.Get(), b.Get()));
        // Equal contents at different addresses: this is what tells a deep copy from a shared
        // block.
        EXPECT_NE(a.Get()->pbFormat, b.Get()->pbFormat);
        TestType c;
        c = a;
        EXPECT_EQ(unk->RefCount(), 4u);
        // A move hands the reference over instead of adding one, so the count is still 4 after the
        // round trip. It also shows that a moved-from object can be assigned to again.
        TestType d = std::move(c);
        c = std::move(d);
        EXPECT_EQ(unk->RefCount(), 4u);
        EXPECT_TRUE(c.Equals(a.Get()));
        // Edits b's block in place. If a and b shared one block, both would change together and
        // still compare equal.
        b.Wave()->nChannels = 1;
        EXPECT_FALSE(a.Equals(b.Get()));
        // 10 bytes are fewer than the 16 of the basic wave fields, so Wave() answers null although
        // a block still exists, and cbFormat follows the new size.
        a.ResizeFormat(10);
        EXPECT_EQ(a.Wave(), nullptr);
        EXPECT_EQ(a.Get()->cbFormat, 10u);
    }
    EXPECT_EQ(unk->RefCount(), 1u);
    unk->Release();
}

TEST_F(KitTest, OfferedTypesWalkAsDeepCopies) {
    FakeDmoConfig cfg;
    cfg.inputStreams = 2;
    // Stream 0 gets two types and stream 1 none, which gives the table below a stream that exists
    // but has nothing to offer.
    cfg.OfferInput(0, MakePcmType(2, 48000, 16)).OfferInput(0, MakeExtensible24Type(2, 48000, 32));
    cfg.OfferOutput(0, MakeFloatType(2, 48000));
    FakeDmo* dmo = FakeDmo::Create(cfg);

    DWORD index = 0;
    // The walk has no bound of its own: it ends on DMO_E_NO_MORE_ITEMS, and another unexpected
    // result leaves the test through the ASSERT. Indexes 0 and 1 succeed, so index is 2 at the
    // break.
    for (;; ++index) {
        DMO_MEDIA_TYPE mt;
        ZeroMemory(&mt, sizeof(mt));
        const HRESULT hr = dmo->GetInputType(0, index, &mt);
        if (hr == DMO_E_NO_MORE_ITEMS) break;
        ASSERT_EQ(hr, S_OK);
        EXPECT_TRUE(SameType(&mt, cfg.inputTypes[0][index].Get()));
        EXPECT_NE(mt.pbFormat, cfg.inputTypes[0][index].Get()->pbFormat);
        // The returned format block belongs to the caller. Without this call the fixture would
        // report task memory out of balance.
        MoFreeMediaType(&mt);
    }
    EXPECT_EQ(index, 2u);

    struct Case {
        bool input;
        DWORD stream, typeIndex;
        HRESULT expected;
    };
    // These calls pass no structure to fill, so they only ask whether an index exists. A bad
    // stream index and a type index past the end have different codes.
    const Case cases[] = {
        {true, 0, 1, S_OK},                       // null out pointer, valid index
        {true, 1, 0, DMO_E_NO_MORE_ITEMS},        // stream exists, offers nothing
        {true, 2, 0, DMO_E_INVALIDSTREAMINDEX},
        {false, 0, 0, S_OK},
        {false, 0, 1, DMO_E_NO_MORE_ITEMS},
        {false, 1, 0, DMO_E_INVALIDSTREAMINDEX},
    };
    for (const Case& c : cases) {
        const HRESULT hr = c.input ? dmo->GetInputType(c.stream, c.typeIndex, nullptr)
                                   : dmo->GetOutputType(c.stream, c.typeIndex, nullptr);
        EXPECT_EQ(hr, c.expected) << (c.input ? "input" : "output") << " stream " << c.stream << " index "
                                  << c.typeIndex;
    }
    dmo->Release();
}

TEST_F(KitTest, VerdictsDecideWhatIsStored) {
    const TestType pcm = MakePcmType(2, 48000, 16);
    const TestType flt = MakeFloatType(2, 48000);
    struct Case {
        const char* name;
        TypeVerdict verdict;
        // Points at pcm or flt above, which outlive the table.
        const TestType* type;
        DWORD flags;
        HRESULT expected;
        bool stored;
    };
    // Storing takes a result of exactly S_OK and no test-only flag. S_FALSE counts as success for
    // SUCCEEDED, yet it must leave the type unset.
    const Case cases[] = {
        {"default accepts", TypeVerdict(), &flt, 0, S_OK, true},
        {"test only", TypeVerdict(), &pcm, DMO_SET_TYPEF_TEST_ONLY, S_OK, false},
        {"subtype listed", Verdict::AcceptSubtypes({TestGuid::Pcm}), &pcm, 0, S_OK, true},
        {"subtype not listed", Verdict::AcceptSubtypes({TestGuid::Pcm}), &flt, 0, DMO_E_TYPE_NOT_ACCEPTED, false},
        {"S_FALSE stores nothing", Verdict::AnswerForSubtypes({TestGuid::IeeeFloat}, S_FALSE), &flt, 0, S_FALSE,
         false},
        {"S_FALSE rule passes others", Verdict::AnswerForSubtypes({TestGuid::IeeeFloat}, S_FALSE), &pcm, 0, S_OK,
         true},
        {"matching exact", Verdict::AcceptMatching({pcm}), &pcm, 0, S_OK, true},
        {"refuse", Verdict::Refuse(), &pcm, DMO_SET_TYPEF_TEST_ONLY, DMO_E_TYPE_NOT_ACCEPTED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDmoConfig cfg;
        cfg.outputVerdict = c.verdict;
        FakeDmo* dmo = FakeDmo::Create(cfg);
        EXPECT_EQ(dmo->SetOutputType(0, c.type->Get(), c.flags), c.expected);
        EXPECT_EQ(dmo->OutputType(0).has_value(), c.stored);
        DMO_MEDIA_TYPE mt;
        ZeroMemory(&mt, sizeof(mt));
        const HRESULT hr = dmo->GetOutputCurrentType(0, &mt);
        if (c.stored) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_TRUE(c.type->Equals(&mt));
            MoFreeMediaType(&mt);
        } else {
            EXPECT_EQ(hr, DMO_E_TYPE_NOT_SET);
        }
        // Only the output side was addressed, so a type stored there must not show up on the input
        // side.
        EXPECT_FALSE(dmo->InputType(0).has_value());
        dmo->Release();
    }
}

TEST_F(KitTest, ClearAndBadArgumentsOnSetType) {
    FakeDmoConfig cfg;
    cfg.inputVerdict = Verdict::Refuse();   // clearing never asks the verdict
    FakeDmo* dmo = FakeDmo::Create(cfg);
    const TestType pcm = MakePcmType(2, 48000, 16);
    EXPECT_EQ(dmo->SetInputType(0, pcm.Get(), 0), DMO_E_TYPE_NOT_ACCEPTED);
    // Config() reaches the configuration of the running DMO, so the new verdict applies from the
    // next call on.
    dmo->Config().inputVerdict = TypeVerdict();
    EXPECT_EQ(dmo->SetInputType(0, pcm.Get(), 0), S_OK);
    dmo->Config().inputVerdict = Verdict::Refuse();
    // Succeeds although Refuse is in force again, and the type stored two calls earlier is gone
    // afterwards. A null type is accepted only together with the clear flag; the call with flags 0
    // gets E_POINTER.
    EXPECT_EQ(dmo->SetInputType(0, nullptr, DMO_SET_TYPEF_CLEAR), S_OK);
    EXPECT_FALSE(dmo->InputType(0).has_value());
    EXPECT_EQ(dmo->SetInputType(0, nullptr, 0), E_POINTER);
    // The stream index is judged first: Refuse would turn this type down and the next call passes
    // a null pointer, yet both report the bad stream.
    EXPECT_EQ(dmo->SetInputType(1, pcm.Get(), 0), DMO_E_INVALIDSTREAMINDEX);
    EXPECT_EQ(dmo->GetInputCurrentType(1, nullptr), DMO_E_INVALIDSTREAMINDEX);
    dmo->Release();
}

TEST_F(KitTest, SizeInfoCanWaitForTypes) {
    FakeDmoConfig cfg;
    cfg.outputSize = 4096;
    cfg.outputAlignment = 16;
    cfg.sizeInfoNeedsType = true;
    FakeDmo* dmo = FakeDmo::Create(cfg);
    DWORD size = 0, align = 0;
    EXPECT_EQ(dmo->GetOutputSizeInfo(0, &size, &align), DMO_E_TYPE_NOT_SET);
    // No input type is ever set here, so the output type alone is enough to unlock the size
    // information.
    ASSERT_EQ(dmo->SetOutputType(0, MakePcmType(2, 48000, 16).Get(), 0), S_OK);
    EXPECT_EQ(dmo->GetOutputSizeInfo(0, &size, &align), S_OK);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(align, 16u);
    dmo->Release();
}

TEST_F(KitTest, PassThroughSplitsInputAcrossOutputBuffers) {
    FakeDmo* dmo = FakeDmo::Create();
    const std::vector<BYTE> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    TestBuffer* in = TestBuffer::Create(16, payload);
    const DWORD inFlags = DMO_INPUT_DATA_BUFFERF_SYNCPOINT | DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
    ASSERT_EQ(dmo->ProcessInput(0, in, inFlags, 1000, 500), S_OK);
    // One reference is the test's, the other is held by the DMO until the input is drained or
    // flushed.
    EXPECT_EQ(in->RefCount(), 2u);

    // Starts at 1 so that the 0 expected below proves the call wrote it; the 0xFFFF status and the
    // reserved value further down serve the same end.
    DWORD status = 1;
    EXPECT_EQ(dmo->GetInputStatus(0, &status), S_OK);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(dmo->ProcessInput(0, in, 0, 0, 0), DMO_E_NOTACCEPTING);

    // Room for 3 bytes after one already there: first chunk carries the times.
    TestBuffer* small = TestBuffer::Create(4, std::vector<BYTE>{0xEE});
    DMO_OUTPUT_DATA_BUFFER out = {small, 0xFFFF, 0, 0};
    DWORD reserved = 1;
    EXPECT_EQ(dmo->ProcessOutput(0, 1, &out, &reserved), S_OK);
    EXPECT_EQ(reserved, 0u);
    // Output is appended: 4 bytes of room less the 1 already there takes 3 of the 10 input bytes.
    // The other 7 are why the incomplete flag is set.
    EXPECT_EQ(small->Bytes(), (std::vector<BYTE>{0xEE, 1, 2, 3}));
    EXPECT_EQ(out.dwStatus, DWORD(DMO_OUTPUT_DATA_BUFFERF_SYNCPOINT | DMO_OUTPUT_DATA_BUFFERF_TIME |
                                  DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH | DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE));
    EXPECT_EQ(out.rtTimestamp, 1000);
    EXPECT_EQ(out.rtTimelength, 500);

    // A full buffer takes nothing and keeps the input pending.
    EXPECT_EQ(dmo->ProcessOutput(0, 1, &out, &reserved), S_FALSE);
    // The earlier sync point and time flags are gone, so the status is rewritten on each call, not
    // added to.
    EXPECT_EQ(out.dwStatus, DWORD(DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE));
    EXPECT_EQ(dmo->HeldBytesLeft(), 7u);

    TestBuffer* big = TestBuffer::Create(64);
    out = {big, 0xFFFF, 0, 0};
    EXPECT_EQ(dmo->ProcessOutput(0, 1, &out, &reserved), S_OK);
    EXPECT_EQ(big->Bytes(), (std::vector<BYTE>{4, 5, 6, 7, 8, 9, 10}));
    // The last 7 bytes fit into 64, so nothing is incomplete, and the times went out with the
    // first chunk only.
    EXPECT_EQ(out.dwStatus, 0u);
    EXPECT_EQ(in->RefCount(), 1u);   // drained input is let go
    EXPECT_EQ(dmo->GetInputStatus(0, &status), S_OK);
    EXPECT_EQ(status, DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA));
    EXPECT_EQ(dmo->ProcessOutput(0, 1, &out, &reserved), S_FALSE);

    // Flush drops what is held.
    ASSERT_EQ(dmo->ProcessInput(0, in, 0, 0, 0), S_OK);
    EXPECT_EQ(dmo->Flush(), S_OK);
    EXPECT_FALSE(dmo->HoldsInput());
    EXPECT_EQ(in->RefCount(), 1u);

    big->Release();
    small->Release();
    in->Release();
    dmo->Release();
}

TEST_F(KitTest, NoOutputBufferDiscardsOnlyWhenAsked) {
    FakeDmo* dmo = FakeDmo::Create();
    TestBuffer* in = TestBuffer::Create(8, std::vector<BYTE>{1, 2});
    ASSERT_EQ(dmo->ProcessInput(0, in, 0, 0, 0), S_OK);
    DMO_OUTPUT_DATA_BUFFER out = {nullptr, 0, 0, 0};
    DWORD reserved = 0;
    // With no buffer and no discard flag the input must survive, which the incomplete flag
    // announces. The same call with the flag then drops it and answers S_OK.
    EXPECT_EQ(dmo->ProcessOutput(0, 1, &out, &reserved), S_FALSE);
    EXPECT_EQ(out.dwStatus, DWORD(DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE));
    EXPECT_TRUE(dmo->HoldsInput());
    EXPECT_EQ(dmo->ProcessOutput(DMO_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER, 1, &out, &reserved), S_OK);
    EXPECT_FALSE(dmo->HoldsInput());
    EXPECT_EQ(dmo->ProcessOutput(0, 2, &out, &reserved), E_INVALIDARG);   // one buffer per output stream
    in->Release();
    dmo->Release();
}

TEST_F(KitTest, HooksReplaceStreamingAndMayFallBack) {
    FakeDmoConfig cfg;
    // Captured by reference in the hook, so it has to outlive the DMO that carries the hook.
    int outputCalls = 0;
    // Writes from the buffer's start, ignoring what the caller put there.
    cfg.processOutputHook = [&outputCalls](FakeDmo& self, DWORD flags, DWORD count, DMO_OUTPUT_DATA_BUFFER* bufs,
                                           DWORD* status) -> HRESULT {
        // Fails before touching the buffer or the held input, so the second call still finds the
        // bytes to deliver.
        if (++outputCalls == 1) return E_FAIL;
        // The default path appends after the current length. Without this reset the buffer would
        // end as 9, 9, 9, 7, 8 instead of 7, 8.
        bufs[0].pBuffer->SetLength(0);
        // Calls the default directly, because ProcessOutput would enter this hook again.
        return self.DefaultProcessOutput(flags, count, bufs, status);
    };
    cfg.inputStatusHook = [](FakeDmo&, DWORD, DWORD* flags) {
        *flags = DMO_INPUT_STATUSF_ACCEPT_DATA;
        return S_OK;
    };
    FakeDmo* dmo = FakeDmo::Create(cfg);
    TestBuffer* in = TestBuffer::Create(8, std::vector<BYTE>{7, 8});
    TestBuffer* out = TestBuffer::Create(8, std::vector<BYTE>{9, 9, 9});
    ASSERT_EQ(dmo->ProcessInput(0, in, 0, 0, 0), S_OK);
    DWORD status = 0;
    EXPECT_EQ(dmo->GetInputStatus(0, &status), S_OK);
    EXPECT_EQ(status, DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA));   // even while holding

    DMO_OUTPUT_DATA_BUFFER odb = {out, 0, 0, 0};
    DWORD reserved = 0;
    EXPECT_EQ(dmo->ProcessOutput(0, 1, &odb, &reserved), E_FAIL);
    EXPECT_EQ(dmo->ProcessOutput(0, 1, &odb, &reserved), S_OK);
    EXPECT_EQ(out->Bytes(), (std::vector<BYTE>{7, 8}));
    // The record keeps what the caller received, hook results included: the first entry has the
    // hook's E_FAIL, the last the fallback's S_OK.
    EXPECT_EQ(dmo->LastCall("ProcessOutput").result, S_OK);
    EXPECT_EQ(dmo->CallsTo("ProcessOutput").front().result, E_FAIL);
    out->Release();
    in->Release();
    dmo->Release();
}

TEST_F(KitTest, RecordsCallsWithArgumentsAndResults) {
    FakeDmoConfig cfg;
    // Makes the method answer with this code; the call is still recorded.
    cfg.forcedResults["Discontinuity"] = E_UNEXPECTED;
    FakeDmo* dmo = FakeDmo::Create(cfg);
    const TestType pcm = MakePcmType(2, 48000, 16);
    dmo->SetInputType(0, pcm.Get(), DMO_SET_TYPEF_TEST_ONLY);
    dmo->SetOutputType(0, nullptr, DMO_SET_TYPEF_CLEAR);
    dmo->GetOutputType(0, 3, nullptr);
    dmo->SetInputMaxLatency(0, 12345);
    // Capacity 32 but only 20 bytes filled, so the recorded bufferLength can be told apart from
    // the capacity.
    TestBuffer* in = TestBuffer::Create(32, std::vector<BYTE>(20, 0));
    dmo->ProcessInput(0, in, DMO_INPUT_DATA_BUFFERF_TIME, 77, 0);
    EXPECT_EQ(dmo->Discontinuity(0), E_UNEXPECTED);

    EXPECT_EQ(dmo->CallNames(), (std::vector<std::string>{"SetInputType", "SetOutputType", "GetOutputType",
                                                          "SetInputMaxLatency", "ProcessInput", "Discontinuity"}));
    const FakeCall set = dmo->LastCall("SetInputType");
    EXPECT_EQ(set.flags, DWORD(DMO_SET_TYPEF_TEST_ONLY));
    // The type is recorded even though the call was test-only and so stores nothing in the DMO.
    EXPECT_TRUE(set.type.Matches(pcm));
    ASSERT_NE(set.type.Wave(), nullptr);
    EXPECT_EQ(set.type.Wave()->nSamplesPerSec, 48000u);
    EXPECT_FALSE(dmo->LastCall("SetOutputType").type.present);
    EXPECT_EQ(dmo->LastCall("GetOutputType").typeIndex, 3u);
    EXPECT_EQ(dmo->LastCall("GetOutputType").result, DMO_E_NO_MORE_ITEMS);
    EXPECT_EQ(dmo->LastCall("SetInputMaxLatency").latency, 12345);
    EXPECT_EQ(dmo->LastSetMaxLatency(), 12345);
    const FakeCall pi = dmo->LastCall("ProcessInput");
    EXPECT_EQ(pi.bufferLength, 20u);
    EXPECT_EQ(pi.flags, DWORD(DMO_INPUT_DATA_BUFFERF_TIME));
    EXPECT_EQ(pi.timestamp, 77);
    // Asking for a method that was never called yields a record with an empty name, not an error.
    EXPECT_TRUE(dmo->LastCall("Flush").method.empty());

    dmo->ClearCalls();
    EXPECT_TRUE(dmo->Calls().empty());
    dmo->Flush();
    EXPECT_EQ(dmo->CallCount("Flush"), 1u);
    in->Release();
    dmo->Release();
}

TEST_F(KitTest, RecordHoldsUpUnderTwoThreads) {
    FakeDmo* dmo = FakeDmo::Create();
    constexpr int kCalls = 2000;
    // Each thread writes to its own locals, so the DMO and its call record are all they share.
    std::thread a([dmo] {
        DWORD flags = 0;
        for (int i = 0; i < kCalls; ++i) dmo->GetInputStatus(0, &flags);
    });
    std::thread b([dmo] {
        DWORD in = 0, out = 0;
        for (int i = 0; i < kCalls; ++i) dmo->GetStreamCount(&in, &out);
    });
    // Both threads must be finished before the counts are read and before the DMO is released,
    // since they use a plain pointer without a reference.
    a.join();
    b.join();
    EXPECT_EQ(dmo->CallCount("GetInputStatus"), size_t(kCalls));
    EXPECT_EQ(dmo->CallCount("GetStreamCount"), size_t(kCalls));
    // 2000 + 2000 = 4000 entries: a lost or doubled entry would show here or in the counts per
    // method.
    EXPECT_EQ(dmo->Calls().size(), size_t(2 * kCalls));
    dmo->Release();
}

TEST_F(KitTest, ReferenceCountsAndInterfaces) {
    const IID kExtra = {0x1C2D3E4F, 0x5A6B, 0x4C7D, {0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}};
    const IID kOdd = {0x2C2D3E4F, 0x5A6B, 0x4C7D, {0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}};
    FakeUnknown* extra = FakeUnknown::Create(kExtra);
    FakeDmoConfig cfg;
    cfg.extraInterfaces.push_back({kExtra, extra});
    // The last member says whether a pointer is delivered along with the result: this entry hands
    // out the object with S_FALSE, the next hands out null.
    cfg.qiAnswers.push_back({kOdd, S_FALSE, true});
    // The DMO does implement this interface, so a refusal shows that configured answers come
    // before the built-in ones.
    cfg.qiAnswers.push_back({IID_IMediaObject, E_NOINTERFACE, false});

    // Compared as a difference, so objects already alive elsewhere don't matter.
    const LONG before = FakeDmo::LiveCount();
    FakeDmo* dmo = FakeDmo::Create(cfg);
    EXPECT_EQ(FakeDmo::LiveCount(), before + 1);
    EXPECT_EQ(dmo->RefCount(), 1u);
    // The test's own reference plus one held by the DMO. The configuration entry adds none: the
    // count is back to 1 after the DMO dies while cfg still exists.
    EXPECT_EQ(extra->RefCount(), 2u);

    void* p = nullptr;
    EXPECT_EQ(dmo->QueryInterface(kExtra, &p), S_OK);
    EXPECT_EQ(p, static_cast<IUnknown*>(extra));
    EXPECT_EQ(extra->RefCount(), 3u);
    extra->Release();

    // A non-null start value, so that the null expected afterwards must have been written by the
    // failing call.
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(dmo->QueryInterface(IID_IMediaObject, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(dmo->QueryInterface(kOdd, &p), S_FALSE);
    // The cast goes through IMediaObject to name one particular IUnknown base, the one whose
    // address the DMO hands out.
    EXPECT_EQ(p, static_cast<IUnknown*>(static_cast<IMediaObject*>(dmo)));
    EXPECT_EQ(dmo->RefCount(), 2u);
    dmo->Release();

    EXPECT_EQ(dmo->QueryInterface(IID_IUnknown, &p), S_OK);
    // Gives back the reference from the query above, leaving only the one from Create.
    EXPECT_EQ(dmo->Release(), 1u);

    EXPECT_EQ(dmo->Release(), 0u);
    EXPECT_EQ(FakeDmo::LiveCount(), before);
    EXPECT_EQ(extra->RefCount(), 1u);
    extra->Release();
}

}  // namespace
