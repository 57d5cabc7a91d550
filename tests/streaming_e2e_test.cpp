// Real data through chains of sample DMOs hosted by the container: a
// generated stereo signal goes in, in blocks of varied sizes, and what comes
// out must equal the same DSP applied directly, sample for sample, with time
// stamps and lengths that follow the samples, nothing lost or doubled, for
// 16-bit, packed 24-bit and 24-in-32 input and output, through client
// buffers large and small, and across Discontinuity and Flush.
#include "chain/DmoManager.h"

#include "kit/BareContainer.h"
#include "kit/QvxTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"
#include "samples/SampleDmos.h"
#include "samples/SampleDsp.h"
#include "support/ComPtr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// At this rate every whole-frame duration is an exact count of 100 ns units,
// so times can be checked for equality.
constexpr DWORD kRate = 40000;
constexpr REFERENCE_TIME kFrameTime = 250;
constexpr DWORD kBlockFrames = 256;
constexpr DWORD kTimes = DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
constexpr DWORD kIncomplete = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;

enum class Kind { Pcm16, Packed24, In32 };

bool Is24(Kind k) { return k != Kind::Pcm16; }

DWORD ClientSampleBytes(Kind k) { return k == Kind::Pcm16 ? 2 : k == Kind::Packed24 ? 3 : 4; }

TestType ClientType(Kind k, WORD nChannels) {
    switch (k) {
    case Kind::Pcm16: return MakePcmType(nChannels, kRate, 16);
    case Kind::Packed24: return MakePcmType(nChannels, kRate, 24);
    default: return MakeExtensible24Type(nChannels, kRate, 32);
    }
}

// Chain shapes: the block DMO last (its remainder waits at an inner link and
// it sets the output block size) or first (its remainder waits at link 0).
enum class Shape { BlockLast, BlockFirst };
enum class Stage { Gain, Delay, BlockDc, Mono, Copy };

std::vector<Stage> StagesOf(Shape s) {
    if (s == Shape::BlockLast) return {Stage::Gain, Stage::Delay, Stage::Mono, Stage::BlockDc};
    return {Stage::BlockDc, Stage::Gain, Stage::Delay, Stage::Mono, Stage::Copy};
}

GainParams Gain() {
    GainParams p;
    p.gain = 1.5;   // the peaks saturate
    return p;
}

DelayParams Delay() {
    DelayParams p;
    p.delayMs = 3.0;
    p.feedback = 0.5;
    p.mix = 0.5;
    return p;
}

uint32_t Next(uint32_t* pState) {
    *pState = *pState * 1664525u + 1013904223u;
    return *pState >> 8;
}

// Interleaved stereo: a sine on each channel, a DC offset and some noise.
std::vector<int32_t> MakeSignal(DWORD cFrames, bool f24) {
    const double full = f24 ? 8388607.0 : 32767.0;
    std::vector<int32_t> s(size_t(cFrames) * 2);
    uint32_t rng = 12345;
    for (DWORD n = 0; n < cFrames; ++n) {
        for (int c = 0; c < 2; ++c) {
            const double noise = (double(Next(&rng) % 2001) - 1000.0) / 1000.0;
            const double v = 0.8 * std::sin(0.013 * n * (c + 1)) + 0.1 + 0.05 * noise;
            s[size_t(n) * 2 + c] = int32_t(std::lround(std::max(-1.0, std::min(1.0, v)) * full));
        }
    }
    return s;
}

void PutLe(Bytes* p, int32_t v, DWORD cb) {
    for (DWORD i = 0; i < cb; ++i) p->push_back(BYTE(uint32_t(v) >> (8 * i)));
}

// Frames [from, to) as the client sends them. 24-in-32 samples carry a junk
// fourth byte that the container replaces with the sign.
Bytes ClientBytes(const std::vector<int32_t>& s, size_t from, size_t to, Kind k, uint32_t* pRng) {
    Bytes b;
    for (size_t i = from * 2; i < to * 2; ++i) {
        if (k == Kind::In32) {
            PutLe(&b, s[i], 3);
            b.push_back(BYTE(Next(pRng)));
        } else {
            PutLe(&b, s[i], ClientSampleBytes(k));
        }
    }
    return b;
}

// What the hosted DMOs work on: 16-bit or sign-extended 24-in-32.
Bytes DspBytes(const std::vector<int32_t>& s, size_t from, size_t to, Kind k) {
    Bytes b;
    for (size_t i = from * 2; i < to * 2; ++i) PutLe(&b, s[i], Is24(k) ? 4 : 2);
    return b;
}

Bytes ToClientOutput(const Bytes& dsp, Kind out) {
    if (out != Kind::Packed24) return dsp;
    Bytes b;
    for (size_t k = 0; k + 4 <= dsp.size(); k += 4) b.insert(b.end(), dsp.begin() + k, dsp.begin() + k + 3);
    return b;
}

// The chain's DSP applied directly to one stretch of input, from fresh state.
// fEnded: the stretch is a stream that ended with a Discontinuity, so
// blockdc takes its last, shorter block; otherwise a partial block never goes in.
Bytes Reference(const Bytes& stereo, bool f24, Shape shape, bool fEnded = false) {
    SampleAudioFormat fmt = f24 ? MakeSampleFormat24In32(2, kRate) : MakeSampleFormatPcm16(2, kRate);
    Bytes cur = stereo;
    for (Stage stage : StagesOf(shape)) {
        DWORD cFrames = DWORD(cur.size() / fmt.nBlockAlign);
        Bytes out;
        switch (stage) {
        case Stage::Gain: {
            GainDsp dsp;
            EXPECT_TRUE(dsp.Configure(fmt, Gain()));
            out.resize(cur.size());
            dsp.Process(cur.data(), out.data(), cFrames);
            break;
        }
        case Stage::Delay: {
            DelayDsp dsp;
            EXPECT_TRUE(dsp.Configure(fmt, Delay()));
            out.resize(cur.size());
            dsp.Process(cur.data(), out.data(), cFrames);
            dsp.Release();
            break;
        }
        case Stage::BlockDc: {
            BlockDcDsp dsp;
            EXPECT_TRUE(dsp.Configure(fmt));
            out.resize(size_t(cFrames) * fmt.nBlockAlign);
            DWORD done = 0;
            for (DWORD f = 0; f < cFrames; f += kBlockFrames) {
                const DWORD c = std::min(kBlockFrames, cFrames - f);
                if (c < kBlockFrames && !fEnded) break;
                dsp.Process(cur.data() + size_t(f) * fmt.nBlockAlign, out.data() + size_t(f) * fmt.nBlockAlign, c);
                done = f + c;
            }
            out.resize(size_t(done) * fmt.nBlockAlign);
            break;
        }
        case Stage::Mono: {
            StereoToMonoDsp dsp;
            EXPECT_TRUE(dsp.Configure(fmt));
            fmt = StereoToMonoDsp::MonoFormatFor(fmt);
            out.resize(size_t(cFrames) * fmt.nBlockAlign);
            dsp.Process(cur.data(), out.data(), cFrames);
            break;
        }
        case Stage::Copy: {
            CopyDsp dsp;
            EXPECT_TRUE(dsp.Configure(fmt));
            out.resize(cur.size());
            dsp.Process(cur.data(), out.data(), cFrames);
            break;
        }
        }
        cur.swap(out);
    }
    return cur;
}

enum class Break { None, Discontinuity, Flush };

struct Scenario {
    const char* name;
    Kind in;
    Kind out;
    Shape shape;
    DWORD cbClientOut;   // capacity of every client output buffer
    Break brk;
};

struct Part {
    DWORD status;
    REFERENCE_TIME ts;
    REFERENCE_TIME tl;
    size_t cb;
};

class SampleStreamingTest : public QvxTest, public testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override {
        QvxTest::SetUp();
        m_cSampleObjects = SampleDmoLiveObjects();
        ASSERT_TRUE(m_c.Make());
    }
    void TearDown() override {
        ReleaseContainer();
        EXPECT_EQ(m_cSampleObjects, SampleDmoLiveObjects());
        QvxTest::TearDown();
    }
    void ReleaseContainer() {
        m_c.Release();
    }

    void AppendSample(REFCLSID clsid) {
        ComPtr<IMediaObject> pDmo;
        ASSERT_EQ(S_OK, CreateSampleDmo(clsid, pDmo.Put()));
        if (IsEqualCLSID(clsid, CLSID_QvxSampleGain)) {
            ASSERT_EQ(S_OK, SetSampleDmoParameter(pDmo.Get(), "gain", Gain().gain));
        } else if (IsEqualCLSID(clsid, CLSID_QvxSampleDelay)) {
            const DelayParams p = Delay();
            ASSERT_EQ(S_OK, SetSampleDmoParameter(pDmo.Get(), "delay", p.delayMs));
            ASSERT_EQ(S_OK, SetSampleDmoParameter(pDmo.Get(), "feedback", p.feedback));
            ASSERT_EQ(S_OK, SetSampleDmoParameter(pDmo.Get(), "mix", p.mix));
        } else if (IsEqualCLSID(clsid, CLSID_QvxSampleBlockDc)) {
            ASSERT_EQ(S_OK, SetSampleDmoParameter(pDmo.Get(), "block", kBlockFrames));
        }
        ASSERT_EQ(S_OK, m_pChain->AppendDmo(pDmo.Get(), nullptr, 0, 0, nullptr, nullptr));
    }

    // The container's input type first, so that each appended DMO is
    // connected to the one before it; the output type last.
    void BuildChain(const Scenario& sc) {
        ASSERT_EQ(S_OK, m_pMo->SetInputType(0, ClientType(sc.in, 2).Get(), 0));
        for (Stage s : StagesOf(sc.shape)) {
            switch (s) {
            case Stage::Gain: AppendSample(CLSID_QvxSampleGain); break;
            case Stage::Delay: AppendSample(CLSID_QvxSampleDelay); break;
            case Stage::BlockDc: AppendSample(CLSID_QvxSampleBlockDc); break;
            case Stage::Mono: AppendSample(CLSID_QvxSampleStereoToMono); break;
            case Stage::Copy: AppendSample(CLSID_QvxSampleCopy); break;
            }
        }
        ASSERT_EQ(S_OK, m_pMo->SetOutputType(0, ClientType(sc.out, 1).Get(), 0));
    }

    bool Accepting() {
        DWORD dw = 0;
        EXPECT_EQ(S_OK, m_pMo->GetInputStatus(0, &dw));
        return (dw & DMO_INPUT_STATUSF_ACCEPT_DATA) != 0;
    }

    // One ProcessOutput into a fresh client buffer; bytes and status recorded.
    HRESULT PullOne(DWORD cbCapacity) {
        TestBuffer* p = TestBuffer::Create(cbCapacity);
        DMO_OUTPUT_DATA_BUFFER e = {};
        e.pBuffer = p;
        DWORD dwStatus = 0;
        const HRESULT hr = m_pMo->ProcessOutput(0, 1, &e, &dwStatus);
        const Bytes b = p->Bytes();
        p->Release();
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
        if (hr == S_FALSE) {
            EXPECT_TRUE(b.empty()) << "S_FALSE after bytes were written";
        } else if (hr == S_OK) {
            m_out.insert(m_out.end(), b.begin(), b.end());
            if (!b.empty()) m_parts.push_back({e.dwStatus, e.rtTimestamp, e.rtTimelength, b.size()});
        }
        return hr;
    }

    // Pulls until nothing more comes (S_FALSE) or, with fUntilQuiet false,
    // until a call leaves nothing waiting.
    void Pull(DWORD cbCapacity, bool fToTheEnd) {
        for (int k = 0; k < 100000; ++k) {
            const DWORD cParts = DWORD(m_parts.size());
            const HRESULT hr = PullOne(cbCapacity);
            if (hr != S_OK) return;
            if (!fToTheEnd && m_parts.size() > cParts && !(m_parts.back().status & kIncomplete)) return;
        }
        ADD_FAILURE() << "output never ran dry";
    }

    BareContainer m_c;
    CQvxDmoManager*& m_pMgr = m_c.pMgr;
    ComPtr<IMediaObject>& m_pMo = m_c.pMo;
    ComPtr<IQvxDmoManager>& m_pChain = m_c.pChain;
    LONG m_cSampleObjects = 0;
    Bytes m_out;
    std::vector<Part> m_parts;
};

TEST_P(SampleStreamingTest, OutputMatchesTheDspAppliedDirectly) {
    const Scenario sc = GetParam();
    BuildChain(sc);
    if (HasFatalFailure()) return;

    const DWORD cFrames = 9000;
    const std::vector<int32_t> signal = MakeSignal(cFrames, Is24(sc.in));
    // Block sizes around the DMO block size and a frame, then varied.
    std::vector<DWORD> sizes = {1, 255, 256, 257, 3, 700, 512, 2};
    uint32_t rng = 99;
    for (DWORD total = 1986; total < cFrames;) {
        const DWORD n = std::min(cFrames - total, 1 + Next(&rng) % 600);
        sizes.push_back(n);
        total += n;
    }
    const size_t breakAfter = 12;   // input blocks before the break, ending off a block boundary

    // Stretches of input the chain processes from fresh state, and where
    // each starts in the input and in the output.
    struct Stretch {
        size_t inFrom, inTo;
        size_t outFrom;
        bool fEnded;   // ends with a Discontinuity
    };
    std::vector<Stretch> stretches = {{0, cFrames, 0, false}};

    size_t frame = 0;
    for (size_t b = 0; b < sizes.size(); ++b) {
        for (int k = 0; !Accepting(); ++k) {
            ASSERT_LT(k, 100000) << "the container never took input again";
            PullOne(sc.cbClientOut);
        }
        const Bytes bytes = ClientBytes(signal, frame, frame + sizes[b], sc.in, &rng);
        TestBuffer* pIn = TestBuffer::Create(DWORD(bytes.size() + Next(&rng) % 64), bytes);
        ASSERT_EQ(S_OK, m_pMo->ProcessInput(0, pIn, kTimes, REFERENCE_TIME(frame) * kFrameTime,
                                            REFERENCE_TIME(sizes[b]) * kFrameTime));
        pIn->Release();
        frame += sizes[b];
        Pull(sc.cbClientOut, false);

        if (b + 1 == breakAfter && sc.brk != Break::None) {
            ASSERT_NE(0u, frame % kBlockFrames);
            if (sc.brk == Break::Discontinuity) {
                ASSERT_EQ(S_OK, m_pMo->Discontinuity(0));
                EXPECT_FALSE(Accepting());
            }
            Pull(sc.cbClientOut, true);
            if (sc.brk == Break::Flush) {
                EXPECT_EQ(S_OK, m_pMo->Flush());
            }
            EXPECT_TRUE(Accepting());
            // A flush starts the DMOs afresh; so does a discontinuity, once
            // everything of the stream before it has come out.
            stretches[0].inTo = frame;
            stretches[0].fEnded = sc.brk == Break::Discontinuity;
            stretches.push_back({frame, cFrames, 0, false});
        }
    }
    Pull(sc.cbClientOut, true);

    Bytes expected;
    const DWORD cbOutFrame = ClientSampleBytes(sc.out);
    for (Stretch& s : stretches) {
        s.outFrom = expected.size() / cbOutFrame;
        const Bytes ref = Reference(DspBytes(signal, s.inFrom, s.inTo, sc.in), Is24(sc.in), sc.shape, s.fEnded);
        const Bytes out = ToClientOutput(ref, sc.out);
        expected.insert(expected.end(), out.begin(), out.end());
    }
    ASSERT_EQ(expected.size(), m_out.size());
    EXPECT_TRUE(expected == m_out) << "output differs from the DSP applied directly";

    // Every block of output starts with its flags and times; its later parts
    // (through small client buffers) carry the incomplete flag alone.
    auto inputFrameOf = [&](size_t outFrame) {
        size_t k = stretches.size() - 1;
        while (k > 0 && stretches[k].outFrom > outFrame) --k;
        return stretches[k].inFrom + (outFrame - stretches[k].outFrom);
    };
    size_t cbDone = 0;
    size_t i = 0;
    while (i < m_parts.size()) {
        const Part& first = m_parts[i];
        ASSERT_EQ(0u, cbDone % cbOutFrame);
        ASSERT_EQ(kTimes, first.status & ~kIncomplete) << "part " << i;
        const size_t outFrame = cbDone / cbOutFrame;
        EXPECT_EQ(REFERENCE_TIME(inputFrameOf(outFrame)) * kFrameTime, first.ts) << "part " << i;
        size_t cb = first.cb;
        bool fMore = (first.status & kIncomplete) != 0;
        for (++i; i < m_parts.size() && m_parts[i].status == kIncomplete; ++i) {
            ASSERT_TRUE(fMore);
            cb += m_parts[i].cb;
        }
        EXPECT_EQ(0u, cb % cbOutFrame);
        EXPECT_EQ(REFERENCE_TIME(cb / cbOutFrame) * kFrameTime, first.tl) << "block at part " << i;
        cbDone += cb;
    }
}

const Scenario kScenarios[] = {
    {"Pcm16_BlockLast_Direct", Kind::Pcm16, Kind::Pcm16, Shape::BlockLast, 65536, Break::None},
    {"Pcm16_BlockLast_SmallBuffers", Kind::Pcm16, Kind::Pcm16, Shape::BlockLast, 100, Break::None},
    {"Pcm16_BlockFirst_TinyBuffers", Kind::Pcm16, Kind::Pcm16, Shape::BlockFirst, 7, Break::None},
    {"Packed24_BlockFirst", Kind::Packed24, Kind::Packed24, Shape::BlockFirst, 65536, Break::None},
    {"Packed24_BlockLast_SmallBuffers", Kind::Packed24, Kind::Packed24, Shape::BlockLast, 100, Break::None},
    {"In32_BlockFirst_Direct", Kind::In32, Kind::In32, Shape::BlockFirst, 65536, Break::None},
    {"In32_BlockLast_SmallBuffers", Kind::In32, Kind::In32, Shape::BlockLast, 100, Break::None},
    {"Packed24In_In32Out", Kind::Packed24, Kind::In32, Shape::BlockFirst, 65536, Break::None},
    {"In32In_Packed24Out", Kind::In32, Kind::Packed24, Shape::BlockLast, 65536, Break::None},
    {"Pcm16_Discontinuity_BlockLast", Kind::Pcm16, Kind::Pcm16, Shape::BlockLast, 100, Break::Discontinuity},
    {"Pcm16_Discontinuity_BlockFirst", Kind::Pcm16, Kind::Pcm16, Shape::BlockFirst, 65536, Break::Discontinuity},
    {"Packed24_Flush_BlockLast", Kind::Packed24, Kind::Packed24, Shape::BlockLast, 65536, Break::Flush},
    {"In32_Flush_BlockFirst", Kind::In32, Kind::In32, Shape::BlockFirst, 100, Break::Flush},
};

INSTANTIATE_TEST_SUITE_P(Chains, SampleStreamingTest, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// The DMOs still hold input buffers (the client's, wrapped, and one of the
// container's own) when the last reference to the container goes, on a
// thread other than the one that streamed.
TEST_F(SampleStreamingTest, ContainerMayGoOnAnotherThreadWhileDmosHoldBuffers) {
    for (Kind k : {Kind::Pcm16, Kind::Packed24}) {
        if (!m_pMgr) {
            ASSERT_TRUE(m_c.Make());
        }
        const Scenario sc = {"", k, k, Shape::BlockLast, 65536, Break::None};
        BuildChain(sc);
        // The last DMO is given input that nobody asks it to deliver.
        const DWORD cFrames = 20000;
        uint32_t rng = 1;
        const std::vector<int32_t> signal = MakeSignal(cFrames, Is24(k));
        TestBuffer* pIn = TestBuffer::Create(cFrames * 2 * ClientSampleBytes(k), ClientBytes(signal, 0, cFrames, k, &rng));
        ASSERT_EQ(S_OK, m_pMo->ProcessInput(0, pIn, kTimes, 0, cFrames * kFrameTime));
        pIn->Release();
        std::thread t([this] { ReleaseContainer(); });
        t.join();
    }
}

}  // namespace
