// The pipeline at its edges: hosted DMOs that answer in ways the sample DMOs
// never do (data with S_FALSE, long runs of "nothing yet, more to come",
// refusals through GetInputStatus, no input status at all), input that is not
// uncompressed PCM, time stamps at frame and chunk boundaries, client buffers
// that fail or are reused, and what the container allocates per block.
//
// Disabled until the engine fix lands (each is enabled with it):
//   ReblockedDmoThatAnswersSFalseWithDataLosesNothing
//   ReblockedOutputGoesOnInWholeFrames
//   NodeThatNeedsManyEmptyAnswersIsNotCutOff
//   InputIsNeverGivenToADmoThatSaysItIsNotAccepting
//   InputThatIsNotPcmPassesWhole
//   NextStreamIsStampedOnItsOwnTimeLine
//   OutputStartingWithHeldBytesIsBackDated
//   FixedSizeChunksAreStampedFromTheirByteOffset
//   NoReferenceToTheClientsInputBufferOutlivesTheBlock
//   ClientBuffersGetWholeFrames
//   FailingClientBufferIsReported
//   NoAllocationsPerBlock
//   FixedBlockFirstDmoWithoutInputStatusKeepsStreaming
//   InnerDmoThatRefusesInputWhileItHoldsOutputIsAskedAgain
//   RefusalOfAWholeBufferFailsProcessInput
#include "chain/DmoManager.h"

#include "kit/ChainFixture.h"
#include "kit/EdgeDoubles.h"
#include "kit/FakeDmo.h"
#include "kit/NewFailure.h"
#include "kit/QvxTest.h"
#include "kit/RuntimeDoubles.h"
#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"
#include "samples/SampleDmos.h"
#include "support/ComPtr.h"

#include <qvx_platform_hooks.h>
#include <qvxsamples.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

constexpr DWORD kTime = DMO_INPUT_DATA_BUFFERF_TIME;
constexpr DWORD kFixed = DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE;
constexpr DWORD kIncomplete = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
constexpr int kMaxCalls = 20000;   // a client loop that runs longer never ends
const char* const kReblocked = "SpazDownMixer";

Bytes Pattern(size_t n, BYTE first) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = BYTE(first + i * 7 + i / 251);
    return v;
}

Bytes Slice(const Bytes& v, size_t from, size_t to) { return Bytes(v.begin() + from, v.begin() + to); }

// Equal byte strings; otherwise where they part.
testing::AssertionResult SameBytes(const Bytes& want, const Bytes& got) {
    if (want == got) return testing::AssertionSuccess();
    size_t k = 0;
    while (k < want.size() && k < got.size() && want[k] == got[k]) ++k;
    return testing::AssertionFailure() << got.size() << " bytes of " << want.size() << ", first difference at "
                                       << k;
}

// Duration of cb bytes in 100 ns units, rounded to nearest.
REFERENCE_TIME Dur(ULONGLONG cb, DWORD rate) { return REFERENCE_TIME((cb * 10000000ull + rate / 2) / rate); }

struct Pulled {
    HRESULT hr = S_OK;
    Bytes bytes;
    DWORD status = 0;
    REFERENCE_TIME ts = 0;
    REFERENCE_TIME tl = 0;
    size_t offset = 0;   // output bytes before this call's
};

class StreamEdgesTest : public ChainFixture {
protected:
    void Reset() override {
        ChainFixture::Reset();
        m_cbOut = 0;
    }
    FakeDmo* AppendCopy(const TestType& t) {
        FakeDmoConfig c;
        c.Offer(t);
        return Append(c);
    }
    Pulled Pull(DWORD cbBuffer) {
        TestBuffer* p = TestBuffer::Create(cbBuffer);
        Pulled r = PullInto(p);
        r.bytes = p->Bytes();
        p->Release();
        r.offset = m_cbOut;
        m_cbOut += r.bytes.size();
        return r;
    }
    Pulled PullInto(IMediaBuffer* p) {
        DMO_OUTPUT_DATA_BUFFER e = {};
        e.pBuffer = p;
        DWORD dwStatus = 0;
        Pulled r;
        r.hr = m_c.pMo->ProcessOutput(0, 1, &e, &dwStatus);
        r.status = e.dwStatus;
        r.ts = e.rtTimestamp;
        r.tl = e.rtTimelength;
        return r;
    }
    // ProcessOutput until it answers anything but S_OK; every call that
    // wrote bytes is kept (and appended to *pOut).
    std::vector<Pulled> PullAll(DWORD cbBuffer, Bytes* pOut = nullptr) {
        std::vector<Pulled> got;
        for (int n = 0; n < kMaxCalls; ++n) {
            Pulled p = Pull(cbBuffer);
            if (FAILED(p.hr)) ADD_FAILURE() << "ProcessOutput failed: " << std::hex << p.hr;
            if (p.hr == S_FALSE) {
                EXPECT_TRUE(p.bytes.empty()) << "S_FALSE from a call that wrote bytes";
            }
            if (pOut) pOut->insert(pOut->end(), p.bytes.begin(), p.bytes.end());
            const bool fMore = p.hr == S_OK;
            if (!p.bytes.empty()) got.push_back(std::move(p));
            if (!fMore) return got;
        }
        ADD_FAILURE() << "ProcessOutput never stopped answering S_OK";
        return got;
    }
    // The client's loop: a buffer the container does not accept is sent
    // again after output is taken.
    HRESULT PushPulling(const Bytes& bytes, DWORD cbOut, Bytes* pOut, DWORD dwFlags = 0, REFERENCE_TIME ts = 0) {
        HRESULT hr = Push(bytes, dwFlags, ts);
        for (int n = 0; hr == HRESULT(DMO_E_NOTACCEPTING) && n < 100; ++n) {
            PullAll(cbOut, pOut);
            hr = Push(bytes, dwFlags, ts);
        }
        return hr;
    }
    HRESULT EndPulling(DWORD cbOut, Bytes* pOut) {
        HRESULT hr = m_c.pMo->Discontinuity(0);
        for (int n = 0; hr == HRESULT(DMO_E_NOTACCEPTING) && n < 100; ++n) {
            PullAll(cbOut, pOut);
            hr = m_c.pMo->Discontinuity(0);
        }
        return hr;
    }
    // Sends the blocks, pulling after each, then ends the stream and pulls.
    Bytes Stream(const Bytes& data, size_t cbBlock, DWORD cbOut) {
        Bytes out;
        for (size_t at = 0; at < data.size(); at += cbBlock) {
            const size_t to = std::min(data.size(), at + cbBlock);
            EXPECT_EQ(S_OK, PushPulling(Slice(data, at, to), cbOut, &out)) << "block at " << at;
            PullAll(cbOut, &out);
        }
        EXPECT_EQ(S_OK, EndPulling(cbOut, &out));
        PullAll(cbOut, &out);
        return out;
    }

    size_t m_cbOut = 0;   // bytes pulled so far
};

const TestType kPcm44 = MakePcmType(2, 44100, 16);   // 176,400 bytes a second
const TestType kPcm48 = MakePcmType(2, 48000, 16);   // 192,000 bytes a second

// ---------------------------------------------------------------- answers of hosted DMOs

// Output written with S_FALSE is output, for a re-blocked DMO as for any.
TEST_F(StreamEdgesTest, ReblockedDmoThatAnswersSFalseWithDataLosesNothing) {
    const Bytes data = Pattern(17268, 3);
    struct Case {
        const char* what;
        const char* name;
        bool behindCopy;
    };
    const Case cases[] = {
        {"re-blocked, alone", kReblocked, false},
        {"re-blocked, behind a copy", kReblocked, true},
        {"not re-blocked", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Remake();
        if (c.behindCopy) AppendCopy(kPcm44);
        auto s = std::make_shared<EdgeDmoState>();
        s->sFalseWithData = true;
        Append(EdgeDmoConfig(s, kPcm44), c.name);
        SetTypes(kPcm44);
        const Bytes out = Stream(data, data.size(), 100000);
        EXPECT_EQ(data.size(), out.size());
        EXPECT_TRUE(SameBytes(data, out));
    }
}

// A DMO that answers "nothing yet, more to come" a hundred times before each
// output: the container never answers S_FALSE while the DMO still holds
// data, takes the end of the stream once the client has pulled to S_FALSE,
// and flushes nothing the DMO still holds.
TEST_F(StreamEdgesTest, NodeThatNeedsManyEmptyAnswersIsNotCutOff) {
    const Bytes data = Pattern(31360, 9);
    struct Shape {
        const char* name;
        int before, after;
    };
    const Shape shapes[] = {{"alone", 0, 0}, {"first", 0, 1}, {"last", 1, 0}};
    for (const Shape& sh : shapes) {
        for (bool fEndAtOnce : {false, true}) {
            SCOPED_TRACE(std::string(sh.name) + (fEndAtOnce ? ", stream ends at once" : ", pulled block by block"));
            Remake();
            for (int i = 0; i < sh.before; ++i) AppendCopy(kPcm44);
            auto s = std::make_shared<EdgeDmoState>();
            s->emptyAnswers = 100;
            s->holdLimit = 1;   // takes more only once it has given what it holds
            Append(EdgeDmoConfig(s, kPcm44));
            for (int i = 0; i < sh.after; ++i) AppendCopy(kPcm44);
            SetTypes(kPcm44);

            Bytes out;
            if (fEndAtOnce) {
                ASSERT_EQ(S_OK, Push(data));
                EXPECT_EQ(S_OK, m_c.pMo->Discontinuity(0)) << "the end of the stream is taken";
                PullAll(8192, &out);
            } else {
                for (size_t at = 0; at < data.size(); at += 3920) {
                    ASSERT_EQ(S_OK, PushPulling(Slice(data, at, at + 3920), 8192, &out));
                    PullAll(8192, &out);
                    EXPECT_TRUE(s->held.empty()) << "S_FALSE while the DMO holds " << s->held.size() << " bytes";
                }
                EXPECT_EQ(S_OK, m_c.pMo->Discontinuity(0)) << "the client pulled to S_FALSE";
                PullAll(8192, &out);
            }
            EXPECT_EQ(data.size(), out.size());
            EXPECT_TRUE(SameBytes(data, out));
        }
    }
}

// A DMO may refuse input for reasons of its own while it holds nothing:
// GetInputStatus is asked before every ProcessInput, and the container's own
// input status follows the first DMO's.
TEST_F(StreamEdgesTest, InputIsNeverGivenToADmoThatSaysItIsNotAccepting) {
    const Bytes A = Pattern(4000, 1), B = Pattern(4000, 77);
    for (bool fFirst : {true, false}) {
        SCOPED_TRACE(fFirst ? "first DMO" : "inner DMO");
        Remake();
        if (!fFirst) AppendCopy(kPcm44);
        auto s = std::make_shared<EdgeDmoState>();
        Append(EdgeDmoConfig(s, kPcm44));
        if (!fFirst) AppendCopy(kPcm44);
        SetTypes(kPcm44);

        Bytes out;
        ASSERT_EQ(S_OK, Push(A));
        PullAll(100000, &out);
        ASSERT_TRUE(SameBytes(A, out));

        s->gateClosed = true;
        if (fFirst) {
            DWORD dwStatus = 0xFFFF;
            EXPECT_EQ(S_OK, m_c.pMo->GetInputStatus(0, &dwStatus));
            EXPECT_EQ(0u, dwStatus) << "the first DMO does not accept";
            EXPECT_EQ(HRESULT(DMO_E_NOTACCEPTING), Push(B));
        } else {
            EXPECT_EQ(S_OK, Push(B));
            PullAll(100000, &out);
        }
        EXPECT_EQ(0, s->gateViolations) << "ProcessInput while the DMO said it was not accepting";

        s->gateClosed = false;
        if (fFirst) {
            EXPECT_EQ(S_OK, Push(B));
        }
        PullAll(100000, &out);
        EXPECT_EQ(S_OK, EndPulling(100000, &out));
        PullAll(100000, &out);
        EXPECT_EQ(0, s->gateViolations);
        Bytes both = A;
        both.insert(both.end(), B.begin(), B.end());
        EXPECT_TRUE(SameBytes(both, out));
    }
}

// Only uncompressed PCM and float wave input has frames to keep whole; any
// other buffer goes to the first DMO as it is, and nothing is dropped at the
// end of the stream.
TEST_F(StreamEdgesTest, InputThatIsNotPcmPassesWhole) {
    Bytes video(88, 0);   // VIDEOINFOHEADER, rcSource {0, 0, 320, 240}
    const LONG rc[4] = {0, 0, 320, 240};
    memcpy(video.data(), rc, sizeof(rc));
    memcpy(video.data() + 16, rc, sizeof(rc));   // rcTarget
    Bytes mp3(30, 0);     // a layer-3 wave format: tag 0x55, 1152 bytes a block
    const WORD tag = 0x55, channels = 2, blockAlign = 1152, bits = 0, cbExtra = 12;
    const DWORD rate = 44100, avg = 16000;
    memcpy(&mp3[0], &tag, 2);
    memcpy(&mp3[2], &channels, 2);
    memcpy(&mp3[4], &rate, 4);
    memcpy(&mp3[8], &avg, 4);
    memcpy(&mp3[12], &blockAlign, 2);
    memcpy(&mp3[14], &bits, 2);
    memcpy(&mp3[16], &cbExtra, 2);
    const GUID mp3Subtype = {0x00000055, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    struct Case {
        const char* name;
        TestType type;
        std::vector<size_t> sizes;
    };
    const Case cases[] = {
        {"video", MakeType(TestGuid::Video, TestGuid::Rgb24, TestGuid::VideoInfo, video), {1000, 1000}},
        {"mp3", MakeType(TestGuid::Audio, mp3Subtype, TestGuid::WaveFormatEx, mp3), {417, 418}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        auto s = std::make_shared<EdgeDmoState>();
        Append(EdgeDmoConfig(s, c.type));
        SetTypes(c.type);
        Bytes data, out;
        for (size_t cb : c.sizes) {
            const Bytes b = Pattern(cb, BYTE(data.size()));
            data.insert(data.end(), b.begin(), b.end());
            ASSERT_EQ(S_OK, PushPulling(b, 100000, &out));
            PullAll(100000, &out);
        }
        EXPECT_EQ(S_OK, EndPulling(100000, &out));
        PullAll(100000, &out);
        std::vector<DWORD> sizes(c.sizes.begin(), c.sizes.end());
        EXPECT_EQ(sizes, s->inputSizes) << "the DMO was given other pieces";
        EXPECT_TRUE(SameBytes(data, out));
    }
}

// A re-blocked DMO's output that does not fit its link buffer waits in the
// store; what goes on is cut at a frame, whatever the link buffer's size
// (here 1803 bytes, for 4-byte frames), so the next DMO gets whole frames.
TEST_F(StreamEdgesTest, ReblockedOutputGoesOnInWholeFrames) {
    ASSERT_TRUE(m_c.Make(1803));
    ASSERT_EQ(S_OK, m_c.pMo->SetInputType(0, kPcm44.Get(), 0));
    auto r = std::make_shared<EdgeDmoState>();
    r->frameBytes = 4;
    Append(EdgeDmoConfig(r, kPcm44), kReblocked);
    ComPtr<IMediaObject> copy;
    ASSERT_EQ(S_OK, CreateSampleDmo(CLSID_QvxSampleCopy, copy.Put()));   // refuses partial frames
    ASSERT_EQ(S_OK, m_c.pChain->AppendDmo(copy.Get(), nullptr, 0, 0, nullptr, nullptr));
    ASSERT_EQ(S_OK, m_c.pMo->SetOutputType(0, kPcm44.Get(), 0));
    // Three blocks before any output is taken: the copy holds the first,
    // the second waits at its link, the third overflows that link.
    const Bytes data = Pattern(3000, 1);
    for (size_t at = 0; at < data.size(); at += 1000) ASSERT_EQ(S_OK, Push(Slice(data, at, at + 1000)));
    Bytes out;
    PullAll(100000, &out);
    EXPECT_EQ(S_OK, EndPulling(100000, &out));
    PullAll(100000, &out);
    EXPECT_TRUE(SameBytes(data, out));
}

// ---------------------------------------------------------------- types while data is inside

// A test of a new input type while data is inside gives the answer the real
// change gives, and leaves the chain, its types and its data as they were.
TEST_F(StreamEdgesTest, TestOnlyInputTypeWithDataInsideAnswersAsTheRealChange) {
    const TestType mono48 = MakePcmType(1, 48000, 16);
    struct Case {
        const char* name;
        TestType type;
        bool accepted;
    };
    const Case cases[] = {{"44.1 kHz, refused downstream", kPcm44, false}, {"48 kHz mono, accepted", mono48, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        // A passes its input type through; B takes 48 kHz only.
        auto pA = std::make_shared<FakeDmo*>(nullptr);
        FakeDmoConfig a;
        a.OfferOutput(0, kPcm44).OfferOutput(0, kPcm48).OfferOutput(0, mono48);
        a.outputVerdict = [pA](DWORD, const DMO_MEDIA_TYPE* pmt, DWORD) -> HRESULT {
            const std::optional<TestType> in = *pA ? (*pA)->InputType(0) : std::nullopt;
            return !in || in->Equals(pmt) ? S_OK : HRESULT(DMO_E_TYPE_NOT_ACCEPTED);
        };
        FakeDmo* A = Append(a);
        *pA = A;
        FakeDmoConfig b;
        b.OfferInput(0, kPcm48).OfferOutput(0, kPcm48).OfferOutput(0, mono48);
        b.inputVerdict = Verdict::AnswerIf(
            [](const DMO_MEDIA_TYPE* pmt) {
                return reinterpret_cast<const WAVEFORMATEX*>(pmt->pbFormat)->nSamplesPerSec != 48000;
            },
            DMO_E_TYPE_NOT_ACCEPTED);
        FakeDmo* B = Append(b);
        SetTypes(kPcm48);
        const Bytes data = Pattern(400, 5);
        ASSERT_EQ(S_OK, Push(data));
        A->ClearCalls();
        B->ClearCalls();

        const HRESULT hrTest = m_c.pMo->SetInputType(0, c.type.Get(), DMO_SET_TYPEF_TEST_ONLY);
        EXPECT_EQ(c.accepted, hrTest == S_OK) << std::hex << hrTest;
        for (FakeDmo* p : {A, B}) {
            EXPECT_EQ(0u, p->CallCount("FreeStreamingResources"));
            EXPECT_EQ(0u, p->CallCount("Flush"));
            ASSERT_TRUE(p->InputType(0).has_value());
            EXPECT_TRUE(p->InputType(0)->Equals(kPcm48.Get())) << "types are as they were";
            ASSERT_TRUE(p->OutputType(0).has_value());
            EXPECT_TRUE(p->OutputType(0)->Equals(kPcm48.Get()));
        }
        DMO_MEDIA_TYPE mt = {};
        ASSERT_EQ(S_OK, m_c.pMo->GetInputCurrentType(0, &mt));
        EXPECT_TRUE(kPcm48.Equals(&mt));
        MoFreeMediaType(&mt);

        if (!c.accepted) {
            const HRESULT hrReal = m_c.pMo->SetInputType(0, c.type.Get(), 0);
            EXPECT_NE(S_OK, hrReal);
            // A refusal with a success code is S_FALSE for a test, a failure for the change.
            EXPECT_EQ(FAILED(hrReal) ? hrReal : S_FALSE, hrTest) << std::hex << hrTest << " tested, " << hrReal << " set";
        }
        Bytes out;
        EXPECT_EQ(S_OK, EndPulling(1000, &out));
        PullAll(1000, &out);
        EXPECT_TRUE(SameBytes(data, out)) << "the data inside is kept";
    }
}

// ---------------------------------------------------------------- time stamps

// A stream whose last buffer completes no frame leaves nothing of its time
// line to the next stream.
TEST_F(StreamEdgesTest, NextStreamIsStampedOnItsOwnTimeLine) {
    struct Case {
        const char* name;
        TestType type;
        size_t cbBody, cbLast;
    };
    const Case cases[] = {
        {"16-bit stereo, 1-byte last buffer", kPcm44, 4000, 1},
        {"packed 24-bit stereo, empty last buffer", MakePcmType(2, 44100, 24), 4002, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        AppendCopy(c.type);
        SetTypes(c.type);
        Bytes out;
        ASSERT_EQ(S_OK, Push(Pattern(c.cbBody, 1), kTime, 0));
        PullAll(100000, &out);
        ASSERT_EQ(S_OK, Push(Pattern(c.cbLast, 2), kTime, 2500));
        ASSERT_EQ(S_OK, EndPulling(100000, &out));
        PullAll(100000, &out);

        ASSERT_EQ(S_OK, Push(Pattern(c.cbBody, 3), kTime, 100000000));
        const std::vector<Pulled> got = PullAll(100000);
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(got[0].status & kTime);
        EXPECT_EQ(100000000, got[0].ts);
    }
}

// Input appended behind a held partial frame: the output that starts with
// the held bytes is stamped their duration before the client's stamp.
TEST_F(StreamEdgesTest, OutputStartingWithHeldBytesIsBackDated) {
    AppendCopy(kPcm44);
    SetTypes(kPcm44);
    ASSERT_EQ(S_OK, Push(Pattern(17, 1)));
    std::vector<Pulled> got = PullAll(100000);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(16u, got[0].bytes.size());
    ASSERT_EQ(S_OK, Push(Pattern(4000, 2), kTime, 964));
    got = PullAll(100000);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(16u, got[0].offset);
    EXPECT_TRUE(got[0].status & kTime);
    EXPECT_EQ(964 - Dur(1, 176400), got[0].ts) << "907: one byte before the client's stamp";
}

// Stamps of fixed-size chunks come from their byte offset, t + d(k * size),
// so nothing accumulates from rounding (53,333.3 units a chunk here).
TEST_F(StreamEdgesTest, FixedSizeChunksAreStampedFromTheirByteOffset) {
    FakeDmoConfig first;
    first.Offer(kPcm48);
    first.inputStreamFlags = kFixed;
    first.inputSize = 1024;
    FakeDmo* pFirst = Append(first);
    SetTypes(kPcm48);
    const REFERENCE_TIME t0 = 1000;
    Bytes out;
    ASSERT_EQ(S_OK, Push(Pattern(8 * 1024, 1), kTime, t0));
    PullAll(100000, &out);
    ASSERT_EQ(8u * 1024, out.size());
    std::vector<REFERENCE_TIME> taken;
    for (const FakeCall& call : pFirst->CallsTo("ProcessInput"))
        if (call.result == S_OK) taken.push_back(call.timestamp);
    ASSERT_EQ(8u, taken.size());
    for (size_t k = 0; k < taken.size(); ++k) EXPECT_EQ(t0 + Dur(k * 1024, 192000), taken[k]) << "chunk " << k;
}

// With no DMO in the chain, one input buffer that leaves in several pieces
// (a small client buffer, or one that ends mid-frame) has each piece dated
// from its byte offset and its length the piece's own; only the first piece
// is a sync point.
TEST_F(StreamEdgesTest, EmptyChainDatesEachPieceFromItsOffset) {
    const DWORD kFlags = DMO_INPUT_DATA_BUFFERF_SYNCPOINT | kTime | DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
    const struct {
        TestType type;
        DWORD cbPiece;
    } cases[] = {{kPcm44, 300}, {MakePcmType(7, 44100, 16), 100}, {MakePcmType(7, 44100, 16), 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cbPiece);
        Remake();
        SetTypes(c.type);
        const DWORD rate = 44100 * c.type.Wave()->nBlockAlign;
        const REFERENCE_TIME t0 = 5000, tl = Dur(1400, rate);
        const Bytes data = Pattern(1400, 3);
        ASSERT_EQ(S_OK, Push(data, kFlags, t0, tl));
        Bytes out;
        const std::vector<Pulled> got = PullAll(c.cbPiece, &out);
        EXPECT_TRUE(SameBytes(data, out));
        ASSERT_GT(got.size(), 2u);
        for (const Pulled& p : got) {
            SCOPED_TRACE(p.offset);
            EXPECT_EQ(p.offset == 0, (p.status & DMO_OUTPUT_DATA_BUFFERF_SYNCPOINT) != 0);
            ASSERT_TRUE(p.status & kTime);
            EXPECT_EQ(t0 + Dur(p.offset, rate), p.ts);
            ASSERT_TRUE(p.status & DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH);
            EXPECT_EQ(Dur(p.offset + p.bytes.size(), rate) - Dur(p.offset, rate), p.tl);
        }
    }
}

// ---------------------------------------------------------------- client buffers

// Once ProcessOutput has drained a block, the container holds nothing of the
// client's input buffer: a client that frees it may then flush safely.
TEST_F(StreamEdgesTest, NoReferenceToTheClientsInputBufferOutlivesTheBlock) {
    for (int n : {1, 2}) {
        SCOPED_TRACE(testing::Message() << n << " DMOs");
        Remake();
        for (int i = 0; i < n; ++i) AppendCopy(kPcm44);
        SetTypes(kPcm44);
        const Bytes data = Pattern(4000, 1);
        TestBuffer in(TestBuffer::RuntimeStyle(), 4000, data);
        ASSERT_EQ(S_OK, m_c.pMo->ProcessInput(0, &in, 0, 0, 0));
        const Pulled p = Pull(100000);   // the whole block, as a client that stops without INCOMPLETE sees it
        EXPECT_EQ(S_OK, p.hr);
        EXPECT_TRUE(SameBytes(data, p.bytes));
        EXPECT_EQ(0, in.Outstanding()) << "references to the client's buffer after the block";
        in.Retire();
        EXPECT_EQ(S_OK, m_c.pMo->Flush());
        Reset();   // before the client's buffer goes
    }
}

// Every client buffer that holds a frame gets whole frames only, and the
// output size asked for holds at least one.
TEST_F(StreamEdgesTest, ClientBuffersGetWholeFrames) {
    struct Case {
        const char* name;
        TestType type;
        DWORD cbFrame;
        DWORD cbBuffer;
    };
    const Case cases[] = {
        {"6-channel packed 24-bit, 64 KiB", MakePcmType(6, 48000, 24), 18, 65536},
        {"6-channel packed 24-bit, 100 bytes", MakePcmType(6, 48000, 24), 18, 100},
        {"16-bit stereo, 1001 bytes", kPcm44, 4, 1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        AppendCopy(c.type);
        SetTypes(c.type);
        DWORD cbSize = 0, cbAlign = 0;
        ASSERT_EQ(S_OK, m_c.pMo->GetOutputSizeInfo(0, &cbSize, &cbAlign));
        EXPECT_GE(cbSize, c.cbFrame) << "the output size holds a frame";
        const Bytes data = Pattern(size_t(c.cbFrame) * 10000, 1);
        Bytes out;
        ASSERT_EQ(S_OK, Push(data));
        std::vector<Pulled> got = PullAll(c.cbBuffer, &out);
        EXPECT_EQ(S_OK, EndPulling(c.cbBuffer, &out));
        const std::vector<Pulled> tail = PullAll(c.cbBuffer, &out);
        got.insert(got.end(), tail.begin(), tail.end());
        EXPECT_TRUE(SameBytes(data, out));
        size_t cPartial = 0;
        for (const Pulled& p : got) cPartial += p.bytes.size() % c.cbFrame != 0;
        EXPECT_EQ(0u, cPartial) << "buffers with a partial frame, of " << got.size();
    }
}

// A client buffer that cannot be read fails the call, also while the
// container holds output; nothing is lost for the next call.
TEST_F(StreamEdgesTest, FailingClientBufferIsReported) {
    struct Case {
        const char* name;
        TestType type;
        DWORD cbLastOutputSize;
        bool fPullFirst;   // output is left over from an earlier call
    };
    const Case cases[] = {
        {"output left from an earlier call", kPcm44, 4096, true},
        {"output still inside", kPcm44, 0, false},
        {"packed output still inside", MakePcmType(2, 44100, 24), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        FakeDmoConfig copy;
        copy.Offer(c.type);
        copy.outputSize = c.cbLastOutputSize;
        Append(copy);
        SetTypes(c.type);
        const Bytes data = Pattern(12000, 1);
        ASSERT_EQ(S_OK, Push(data));
        Bytes out;
        if (c.fPullFirst) {
            const Pulled p = Pull(1200);
            ASSERT_EQ(S_OK, p.hr);
            ASSERT_TRUE(p.status & kIncomplete);
            out = p.bytes;
        }
        FailingBuffer bad(1200);
        const Pulled p = PullInto(&bad);
        EXPECT_TRUE(FAILED(p.hr)) << std::hex << p.hr << ", status " << p.status;
        EXPECT_EQ(0, bad.Outstanding());
        EXPECT_EQ(S_OK, EndPulling(1200, &out));
        PullAll(1200, &out);
        EXPECT_TRUE(SameBytes(data, out));
    }
}

// ---------------------------------------------------------------- waiting input, carried bytes, link buffers

// Bytes too few for the first DMO's fixed block wait at link 0; input
// appended behind them dates the block from its own stamp, less the
// duration of the bytes in front, unless those had a stamp of their own.
TEST_F(StreamEdgesTest, InputAppendedBehindWaitingBytesIsDatedFromItsStamp) {
    const REFERENCE_TIME t = 1000000;
    struct Case {
        const char* name;
        DWORD heldFlags;
        REFERENCE_TIME heldStamp;
        REFERENCE_TIME expected;
    };
    const Case cases[] = {
        {"waiting bytes without a stamp", 0, 0, t - Dur(1000, 192000)},
        {"waiting bytes stamped", kTime, 500, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        FakeDmoConfig first;
        first.Offer(kPcm48);
        first.inputStreamFlags = kFixed;
        first.inputSize = 1024;
        FakeDmo* pFirst = Append(first);
        SetTypes(kPcm48);
        ASSERT_EQ(S_OK, Push(Pattern(1000, 1), c.heldFlags, c.heldStamp));
        EXPECT_EQ(0u, pFirst->CallCount("ProcessInput")) << "1000 bytes wait for a block of 1024";
        ASSERT_EQ(S_OK, Push(Pattern(1048, 2), kTime, t));
        const FakeCall call = pFirst->LastCall("ProcessInput");
        ASSERT_EQ("ProcessInput", call.method);
        EXPECT_EQ(1024u, call.bufferLength);
        EXPECT_TRUE(call.flags & kTime);
        EXPECT_EQ(c.expected, call.timestamp);
    }
}

// A call whose input the first DMO cannot take at all (short of memory)
// gives back the partial frame carried from the call before, so that
// sending the same buffer again loses and doubles nothing.
TEST_F(StreamEdgesTest, CarriedPartialFrameIsGivenBackWhenTheFirstDmoTakesNothing) {
    for (int n : {1, 2}) {
        SCOPED_TRACE(testing::Message() << n << " DMOs");
        Remake();
        auto cShort = std::make_shared<int>(0);
        FakeDmoConfig first;
        first.Offer(kPcm44);
        first.processInputHook = [cShort](FakeDmo& dmo, DWORD i, IMediaBuffer* p, DWORD f, REFERENCE_TIME t,
                                          REFERENCE_TIME l) {
            if (*cShort > 0) {
                --*cShort;
                return E_OUTOFMEMORY;
            }
            return dmo.DefaultProcessInput(i, p, f, t, l);
        };
        Append(first);
        if (n == 2) AppendCopy(kPcm44);
        SetTypes(kPcm44);
        // The refused call leaves a partial frame of its own (3 bytes) where
        // the carried byte was.
        const Bytes data = Pattern(17 + 4002, 1);
        Bytes out;
        ASSERT_EQ(S_OK, Push(Slice(data, 0, 17)));   // 16 bytes go, 1 is carried
        PullAll(100000, &out);
        *cShort = 1;
        EXPECT_EQ(E_OUTOFMEMORY, Push(Slice(data, 17, data.size())));
        ASSERT_EQ(S_OK, Push(Slice(data, 17, data.size())));
        EXPECT_EQ(S_OK, EndPulling(100000, &out));
        PullAll(100000, &out);
        EXPECT_TRUE(SameBytes(Slice(data, 0, 4016), out)) << "the partial frame at the end goes";
    }
}

// Packed 24-bit output keeps the bytes of a partial sample in front of the
// last DMO's next output: with a last DMO that needs 8 bytes of room and
// writes 6 at a time, and client buffers of a few bytes, there is room for
// both and nothing stalls.
TEST_F(StreamEdgesTest, PackedOutputKeepsRoomForCarriedBytes) {
    const TestType packed = MakePcmType(2, 44100, 24);
    const Bytes data = Pattern(600, 1);
    for (DWORD cbClient : {1u, 2u, 5u, 7u}) {
        SCOPED_TRACE(testing::Message() << cbClient << "-byte client buffers");
        Remake();
        auto s = std::make_shared<EdgeDmoState>();
        s->maxOut = 6;   // one and a half 32-bit samples
        FakeDmoConfig last = EdgeDmoConfig(s, packed);
        last.outputSize = 8;
        Append(last);
        SetTypes(packed);
        Bytes out;
        ASSERT_EQ(S_OK, Push(data));
        PullAll(cbClient, &out);
        EXPECT_EQ(S_OK, EndPulling(cbClient, &out));
        PullAll(cbClient, &out);
        EXPECT_TRUE(SameBytes(data, out));
    }
}

// Output of a re-blocked DMO beyond its link buffer waits in the store;
// Flush empties the store with everything else.
TEST_F(StreamEdgesTest, FlushEmptiesTheReblockStore) {
    auto r = std::make_shared<EdgeDmoState>();
    Append(EdgeDmoConfig(r, kPcm44), kReblocked);
    auto sink = std::make_shared<EdgeDmoState>();
    sink->gateClosed = true;   // link 1 fills up
    Append(EdgeDmoConfig(sink, kPcm44));
    SetTypes(kPcm44);
    ASSERT_EQ(S_OK, Push(Pattern(10000, 1)));
    ASSERT_EQ(S_OK, Push(Pattern(10000, 2)));   // 20000 bytes for a 16384-byte link
    EXPECT_TRUE(r->held.empty()) << "the re-blocked DMO gave everything";
    EXPECT_EQ(S_OK, m_c.pMo->Flush());

    sink->gateClosed = false;
    const Bytes fresh = Pattern(1000, 3);
    Bytes out;
    ASSERT_EQ(S_OK, Push(fresh));
    PullAll(100000, &out);
    EXPECT_EQ(S_OK, EndPulling(100000, &out));
    PullAll(100000, &out);
    EXPECT_TRUE(SameBytes(fresh, out)) << "nothing from before the Flush";
}

// Link buffers grow with the largest input block, so that a block crosses
// a link in one piece, but no further than 256 KiB.
TEST_F(StreamEdgesTest, LinkBuffersGrowWithTheInputUpToTheirCap) {
    auto s = std::make_shared<EdgeDmoState>();
    Append(EdgeDmoConfig(s, kPcm44));
    AppendCopy(kPcm44);
    SetTypes(kPcm44);
    for (DWORD cb : {100000u, 1u << 20}) {
        SCOPED_TRACE(testing::Message() << cb << "-byte blocks");
        const Bytes data = Pattern(cb, 1);
        s->outputRooms.clear();
        Bytes out;
        ASSERT_EQ(S_OK, PushPulling(data, 1u << 21, &out));
        PullAll(1u << 21, &out);
        EXPECT_TRUE(SameBytes(data, out));
        ASSERT_FALSE(s->outputRooms.empty());
        for (DWORD cbRoom : s->outputRooms) {
            EXPECT_GE(cbRoom, std::min<DWORD>(cb, 256u << 10));
            EXPECT_LE(cbRoom, 256u << 10);
        }
    }
}

// ---------------------------------------------------------------- allocations

// After the link buffers have settled, a block costs no heap allocation, at
// any block size up to 4 MiB, in 16-bit and in packed 24-bit.
TEST_F(StreamEdgesTest, NoAllocationsPerBlock) {
    for (WORD bits : {WORD(16), WORD(24)}) {
        for (int n : {1, 4}) {
            for (DWORD cbWanted : {1920u, 256u << 10, 1u << 20, 4u << 20}) {
                const DWORD cbFrame = 2 * bits / 8;
                const DWORD cb = cbWanted / cbFrame * cbFrame;
                SCOPED_TRACE(testing::Message() << bits << "-bit, " << n << " DMOs, " << cb << "-byte blocks");
                Remake();
                const TestType type = MakePcmType(2, 48000, bits);
                ASSERT_EQ(S_OK, m_c.pMo->SetInputType(0, type.Get(), 0));
                std::vector<ComPtr<IMediaObject>> dmos(n);
                for (auto& p : dmos) {
                    ASSERT_EQ(S_OK, CreateSampleDmo(CLSID_QvxSampleCopy, p.Put()));
                    ASSERT_EQ(S_OK, m_c.pChain->AppendDmo(p.Get(), nullptr, 0, 0, nullptr, nullptr));
                }
                ASSERT_EQ(S_OK, m_c.pMo->SetOutputType(0, type.Get(), 0));
                TestBuffer* pIn = TestBuffer::Create(cb, Pattern(cb, 1));
                TestBuffer* pOut = TestBuffer::Create(cb);
                auto block = [&]() {
                    pIn->SetLength(cb);
                    if (m_c.pMo->ProcessInput(0, pIn, 0, 0, 0) != S_OK) return false;
                    for (int k = 0; k < 1000; ++k) {
                        pOut->SetLength(0);
                        DMO_OUTPUT_DATA_BUFFER e = {};
                        e.pBuffer = pOut;
                        DWORD dwStatus = 0;
                        if (m_c.pMo->ProcessOutput(0, 1, &e, &dwStatus) != S_OK) return true;
                    }
                    return false;
                };
                for (int i = 0; i < 4; ++i) ASSERT_TRUE(block());
                const unsigned long long cNew = QvxNewCount();
                const ULONGLONG cTask = QvxTaskMemAllocCount();
                const int cBlocks = 8;
                for (int i = 0; i < cBlocks; ++i) ASSERT_TRUE(block());
                const double perBlock = double(QvxNewCount() - cNew + (QvxTaskMemAllocCount() - cTask)) / cBlocks;
                EXPECT_EQ(0.0, perBlock) << "allocations per block";
                pIn->Release();
                pOut->Release();
                dmos.clear();
                Reset();
            }
        }
    }
}

// ---------------------------------------------------------------- DMOs without input status

// A first DMO of fixed 16-byte blocks that cannot tell its input status:
// after 40 bytes (8 left waiting) the container still accepts, its
// ProcessInput decides, and the end of the stream passes the rest as a last,
// shorter block.
TEST_F(StreamEdgesTest, FixedBlockFirstDmoWithoutInputStatusKeepsStreaming) {
    for (bool fMoreInput : {false, true}) {
        SCOPED_TRACE(fMoreInput ? "more input, then the end" : "the end at once");
        Remake();
        FakeDmoConfig first;
        first.Offer(kPcm44);
        first.forcedResults["GetInputStatus"] = E_NOTIMPL;
        first.inputStreamFlags = kFixed;
        first.inputSize = 16;
        FakeDmo* pFirst = Append(first);
        SetTypes(kPcm44);
        const Bytes data = Pattern(fMoreInput ? 60 : 40, 1);
        Bytes out;
        ASSERT_EQ(S_OK, Push(Slice(data, 0, 40)));
        PullAll(1000, &out);
        EXPECT_EQ(32u, out.size());
        DWORD dwStatus = 0;
        EXPECT_EQ(S_OK, m_c.pMo->GetInputStatus(0, &dwStatus));
        EXPECT_EQ(DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA), dwStatus);
        if (fMoreInput) {
            EXPECT_EQ(S_OK, Push(Slice(data, 40, 60)));
            PullAll(1000, &out);
        }
        EXPECT_EQ(S_OK, m_c.pMo->Discontinuity(0));
        PullAll(1000, &out);
        EXPECT_TRUE(SameBytes(data, out));
        EXPECT_EQ(fMoreInput ? 12u : 8u, pFirst->LastCall("ProcessInput").bufferLength) << "the last, shorter block";
    }
}

// An inner DMO without input status that refuses input while it holds
// output it could not give yet is asked for that output again.
TEST_F(StreamEdgesTest, InnerDmoThatRefusesInputWhileItHoldsOutputIsAskedAgain) {
    AppendCopy(kPcm44);
    auto s = std::make_shared<EdgeDmoState>();
    s->statusNotImpl = true;
    s->holdLimit = 1;        // one buffer at a time
    s->notReadyAnswers = 1;  // S_FALSE the first time it is asked for each
    Append(EdgeDmoConfig(s, kPcm44));
    SetTypes(kPcm44);
    const Bytes data = Pattern(4700, 1);
    const Bytes out = Stream(data, 100, 1000);
    EXPECT_EQ(data.size(), out.size());
    EXPECT_TRUE(SameBytes(data, out));
}

// A DMO that, once it has given its last byte, takes no input until it has
// been asked for output once more (one that wants its output taken first):
// once it has refused, it is asked before the container answers S_FALSE, so
// a client refused once and then pulled to S_FALSE can send the buffer
// again, and nothing waits inside.
TEST_F(StreamEdgesTest, DmoThatTakesInputOnlyOnceAskedAgainIsAskedBeforeSFalse) {
    struct Case {
        const char* what;
        bool fFirst;
        bool fSFalseWithData;
        int cEmptyAnswers;
    };
    const Case cases[] = {
        {"first", true, false, 0},
        {"first, last bytes with S_FALSE", true, true, 0},
        {"first, 100 empty answers before its output", true, false, 100},
        {"inner", false, false, 0},
        {"inner, last bytes with S_FALSE", false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Remake();
        if (!c.fFirst) AppendCopy(kPcm44);
        auto s = std::make_shared<EdgeDmoState>();
        s->closeWhenDrained = true;
        s->sFalseWithData = c.fSFalseWithData;
        s->emptyAnswers = c.cEmptyAnswers;
        s->maxOut = 700;
        s->holdLimit = 1000;   // refuses while it holds as much
        Append(EdgeDmoConfig(s, kPcm44));
        SetTypes(kPcm44);
        Bytes sent, out;
        for (int k = 0; k < 3; ++k) {
            // Sent while the DMO still holds the block before: refused once.
            const Bytes block = Pattern(3000, k + 1);
            HRESULT hr = Push(block);
            if (hr == HRESULT(DMO_E_NOTACCEPTING)) {
                PullAll(1000, &out);
                hr = Push(block);
            }
            ASSERT_EQ(S_OK, hr) << "block " << k << ", after the client pulled to S_FALSE";
            sent.insert(sent.end(), block.begin(), block.end());
        }
        PullAll(1000, &out);
        EXPECT_EQ(0, s->gateViolations);
        EXPECT_TRUE(SameBytes(sent, out));
    }
}

// A fixed-block first DMO that fails a call's first block: the container
// gives the call back whole and keeps using its spare blocks safely.
TEST_F(StreamEdgesTest, FixedBlockFirstDmoFailingACallsFirstBlockLeavesTheSparesSound) {
    auto fFail = std::make_shared<bool>(false);
    FakeDmoConfig first;
    first.Offer(kPcm44);
    first.inputStreamFlags = kFixed;
    first.inputSize = 16;
    first.processInputHook = [fFail](FakeDmo& dmo, DWORD i, IMediaBuffer* p, DWORD f, REFERENCE_TIME t,
                                     REFERENCE_TIME l) {
        return *fFail ? E_FAIL : dmo.DefaultProcessInput(i, p, f, t, l);
    };
    Append(first);
    SetTypes(kPcm44);
    const Bytes data = Pattern(120, 1);
    Bytes out;
    for (int k = 0; k < 3; ++k) {
        const Bytes block = Slice(data, 40 * k, 40 * k + 40);
        *fFail = true;
        EXPECT_EQ(E_FAIL, Push(block)) << "block " << k;
        *fFail = false;
        ASSERT_EQ(S_OK, Push(block)) << "block " << k;
        PullAll(1000, &out);
    }
    EXPECT_EQ(S_OK, m_c.pMo->Discontinuity(0));
    PullAll(1000, &out);
    EXPECT_TRUE(SameBytes(data, out));
}

// A first DMO that refuses a call's whole input: ProcessInput fails, nothing
// of it is kept or reported later, and the client can send it again.
TEST_F(StreamEdgesTest, RefusalOfAWholeBufferFailsProcessInput) {
    for (int n : {1, 2}) {
        SCOPED_TRACE(testing::Message() << n << " DMOs");
        Remake();
        auto cRefusals = std::make_shared<int>(1);
        FakeDmoConfig first;
        first.Offer(kPcm44);
        first.processInputHook = [cRefusals](FakeDmo& dmo, DWORD i, IMediaBuffer* p, DWORD f, REFERENCE_TIME t,
                                             REFERENCE_TIME l) {
            if (*cRefusals > 0) {
                --*cRefusals;
                return E_FAIL;
            }
            return dmo.DefaultProcessInput(i, p, f, t, l);
        };
        Append(first);
        if (n == 2) AppendCopy(kPcm44);
        SetTypes(kPcm44);
        const Bytes data = Pattern(4000, 1);
        EXPECT_EQ(E_FAIL, Push(data));
        EXPECT_EQ(S_FALSE, Pull(100000).hr) << "nothing is kept, nothing reported late";
        ASSERT_EQ(S_OK, Push(data));
        Bytes out;
        PullAll(100000, &out);
        EXPECT_TRUE(SameBytes(data, out));
    }
}

}  // namespace
