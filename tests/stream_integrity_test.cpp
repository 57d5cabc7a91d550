// Chains of sample DMOs that used to stall, lose or join data: every byte a
// client gives comes out once, in order, with the time line it came with.
#include "chain/DmoManager.h"
#include "kit/BareContainer.h"
#include "kit/SampleTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"
#include "support/ComPtr.h"
#include "qvx_platform_hooks.h"

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
constexpr DWORD kTimes = DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH;

Bytes Ramp(size_t cb, BYTE seed) {
    Bytes b(cb);
    for (size_t k = 0; k < cb; ++k) b[k] = BYTE(seed + k * 7 + k / 251);
    return b;
}

struct Stage {
    const CLSID* clsid;
    double block;   // blockdc block in frames; 0 for other stages
};

class StreamIntegrityTest : public SampleTest {
protected:
    void SetUp() override {
        SampleTest::SetUp();
        ASSERT_TRUE(m_c.Make());
    }
    void TearDown() override {
        m_c.Release();
        SampleTest::TearDown();
    }

    void Build(const std::vector<Stage>& stages, const TestType& t) {
        ASSERT_EQ(S_OK, m_pMo->SetInputType(0, t.Get(), 0));
        for (const Stage& s : stages) {
            ComPtr<IMediaObject> p = Create(*s.clsid);
            ASSERT_TRUE(p);
            if (s.block) {
                ASSERT_EQ(S_OK, SetSampleDmoParameter(p.Get(), "block", s.block));
            }
            ASSERT_EQ(S_OK, m_pChain->AppendDmo(p.Get(), nullptr, 0, 0, nullptr, nullptr));
        }
        ASSERT_EQ(S_OK, m_pMo->SetOutputType(0, t.Get(), 0));
    }

    HRESULT Push(const Bytes& b, REFERENCE_TIME ts, DWORD flags = kTimes, REFERENCE_TIME tl = 0) {
        TestBuffer* p = TestBuffer::Create(DWORD(b.size()), b);
        HRESULT hr = m_pMo->ProcessInput(0, p, flags, ts, tl);
        p->Release();
        return hr;
    }

    struct Pulled {
        HRESULT hr;
        Bytes bytes;
        DWORD status;
        REFERENCE_TIME ts;
    };
    Pulled Pull(DWORD cbRoom) {
        TestBuffer* p = TestBuffer::Create(cbRoom);
        DMO_OUTPUT_DATA_BUFFER e = {};
        e.pBuffer = p;
        DWORD dw = 0;
        Pulled r;
        r.hr = m_pMo->ProcessOutput(0, 1, &e, &dw);
        r.bytes = p->Bytes();
        r.status = e.dwStatus;
        r.ts = e.rtTimestamp;
        p->Release();
        return r;
    }
    // ProcessOutput until S_FALSE, as a client would.
    Bytes PullAll(DWORD cbRoom, std::vector<Pulled>* pParts = nullptr) {
        Bytes all;
        for (int k = 0; k < 100000; ++k) {
            Pulled p = Pull(cbRoom);
            EXPECT_TRUE(p.hr == S_OK || p.hr == S_FALSE) << std::hex << p.hr;
            if (p.hr != S_OK) {
                EXPECT_TRUE(p.bytes.empty()) << "S_FALSE after bytes were written";
                break;
            }
            all.insert(all.end(), p.bytes.begin(), p.bytes.end());
            if (pParts) pParts->push_back(p);
        }
        return all;
    }
    bool Accepting() {
        DWORD dw = 0;
        EXPECT_EQ(S_OK, m_pMo->GetInputStatus(0, &dw));
        return (dw & DMO_INPUT_STATUSF_ACCEPT_DATA) != 0;
    }

    BareContainer m_c;
    CQvxDmoManager*& m_pMgr = m_c.pMgr;
    ComPtr<IMediaObject>& m_pMo = m_c.pMo;
    ComPtr<IQvxDmoManager>& m_pChain = m_c.pChain;
};

// A link counted as done while the node before it still held output that
// the link had no room for: S_FALSE with data inside, then lost at the end.
TEST_F(StreamIntegrityTest, OutputCappedByLinkRoomIsNotLeftInside) {
    const TestType t = MakePcmType(2, 40000, 16);
    struct Case {
        const char* name;
        std::vector<Stage> stages;
        DWORD cbIn;
        bool discontinuity;
    };
    const Case cases[] = {
        {"two block sizes, stream ends",
         {{&CLSID_QvxSampleBlockDc, 16384}, {&CLSID_QvxSampleGain, 0}, {&CLSID_QvxSampleCopy, 0},
          {&CLSID_QvxSampleBlockDc, 12000}},
         65536, true},
        {"two block sizes, stream goes on",
         {{&CLSID_QvxSampleBlockDc, 16384}, {&CLSID_QvxSampleGain, 0}, {&CLSID_QvxSampleCopy, 0},
          {&CLSID_QvxSampleBlockDc, 12000}},
         65536, false},
        {"copies in front of a large block",
         {{&CLSID_QvxSampleCopy, 0}, {&CLSID_QvxSampleCopy, 0}, {&CLSID_QvxSampleBlockDc, 16384}},
         262144, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Build(c.stages, t);
        const Bytes in = Ramp(c.cbIn, 3);
        ASSERT_EQ(S_OK, Push(in, 0));
        if (c.discontinuity) {
            ASSERT_EQ(S_OK, m_pMo->Discontinuity(0));
        }
        const Bytes out = PullAll(65536);
        const DWORD cbLastBlock = DWORD(c.stages.back().block) * 4;
        // Whole blocks of the last DMO come out while the stream goes on;
        // at its end, the rest too.
        const size_t cbWant = c.discontinuity ? c.cbIn : c.cbIn / cbLastBlock * cbLastBlock;
        EXPECT_EQ(cbWant, out.size());
        EXPECT_TRUE(Accepting());
    }
}

// A remainder too short for the first DMO's block is offered as a last,
// shorter block when the stream ends, and the next stream starts clean.
TEST_F(StreamIntegrityTest, RemainderIsNotJoinedToTheNextStream) {
    const TestType t = MakePcmType(2, 40000, 16);
    Build({{&CLSID_QvxSampleBlockDc, 256}}, t);
    const Bytes first(300 * 4, 0);   // silence: blockdc leaves it as it is
    ASSERT_EQ(S_OK, Push(first, 0));
    std::vector<Pulled> parts;
    EXPECT_EQ(256u * 4, PullAll(100000, &parts).size());
    ASSERT_EQ(S_OK, m_pMo->Discontinuity(0));
    EXPECT_EQ(44u * 4, PullAll(100000, &parts).size()) << "the stream's last 44 frames come out";
    ASSERT_EQ(2u, parts.size());
    EXPECT_EQ(0, parts[0].ts);
    EXPECT_EQ(256 * 250, parts[1].ts);

    const REFERENCE_TIME tNext = 10 * 10000000LL;
    const Bytes next(512 * 4, 0x11);
    ASSERT_EQ(S_OK, Push(next, tNext));
    parts.clear();
    const Bytes out = PullAll(100000, &parts);
    EXPECT_EQ(next.size(), out.size());
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(tNext, parts.front().ts) << "the next stream's data carries its own time line";
    // A constant block loses its mean and comes out silent; old bytes joined
    // in front would leave a step.
    EXPECT_EQ(Bytes(next.size(), 0), out) << "nothing of the old stream is joined in";
}

// A client that stops pulling at the first S_FALSE and then gives more input
// gets every byte, whatever the block and buffer sizes.
TEST_F(StreamIntegrityTest, PullUntilFalseThenPushLosesNothing) {
    const TestType t = MakePcmType(1, 48000, 16);
    for (DWORD cbMin : {1u, 999u, 16384u}) {
        for (DWORD cbRoom : {2u, 100u, 4096u, 65536u}) {
            SCOPED_TRACE("min buffer " + std::to_string(cbMin) + ", room " + std::to_string(cbRoom));
            TearDown();
            SetUp();
            ASSERT_EQ(S_OK, m_pChain->SetMinBufferSize(cbMin));
            Build({{&CLSID_QvxSampleCopy, 0}, {&CLSID_QvxSampleBlockDc, 700}, {&CLSID_QvxSampleGain, 0},
                   {&CLSID_QvxSampleBlockDc, 33}},
                  t);
            const Bytes in(20000 * 2, 0x22);
            Bytes out;
            size_t at = 0;
            while (at < in.size()) {
                const size_t cb = std::min<size_t>(in.size() - at, 2 + (at * 13) % 3001 / 2 * 2);
                if (!Accepting()) {
                    const Bytes got = PullAll(cbRoom);
                    out.insert(out.end(), got.begin(), got.end());
                    ASSERT_TRUE(Accepting()) << "S_FALSE while the container takes no input";
                }
                ASSERT_EQ(S_OK, Push(Bytes(in.begin() + at, in.begin() + at + cb), 0, 0));
                at += cb;
                const Bytes got = PullAll(cbRoom);
                out.insert(out.end(), got.begin(), got.end());
            }
            ASSERT_EQ(S_OK, m_pMo->Discontinuity(0));
            const Bytes got = PullAll(cbRoom);
            out.insert(out.end(), got.begin(), got.end());
            EXPECT_EQ(in.size(), out.size());
        }
    }
}

// While no task memory can be had, every call that cannot move data says
// so, and nothing is lost: once memory is back the client retries and gets
// every byte.
TEST_F(StreamIntegrityTest, MemoryShortageIsReportedAndLosesNothing) {
    const TestType t = MakePcmType(2, 48000, 16);
    Build({{&CLSID_QvxSampleGain, 0}, {&CLSID_QvxSampleBlockDc, 500}, {&CLSID_QvxSampleCopy, 0}}, t);
    ASSERT_EQ(S_OK, m_pChain->SetMinBufferSize(1));
    const size_t cbTotal = 192000;
    const Bytes in(cbTotal, 0);
    size_t at = 0, cbOut = 0;
    int failures = 0;
    for (int k = 0; at < cbTotal || k == 0; ++k) {
        // Memory runs out every other block, while growing blocks need new
        // link buffers.
        const bool fShort = k % 2 == 0;
        if (fShort) QvxTaskMemFailFrom(1);
        if (at < cbTotal) {
            const size_t cb = std::min<size_t>(cbTotal - at, 4000 * size_t(k / 2 + 1));
            HRESULT hr = Push(Bytes(in.begin() + at, in.begin() + at + cb), 0, 0);
            if (hr == S_OK) {
                at += cb;
            } else if (hr != DMO_E_NOTACCEPTING) {
                EXPECT_EQ(E_OUTOFMEMORY, hr);
                ++failures;
            }
        }
        for (int j = 0; j < 1000; ++j) {
            Pulled p = Pull(3000);
            cbOut += p.bytes.size();
            if (p.hr == E_OUTOFMEMORY) {
                ++failures;
                break;
            }
            ASSERT_TRUE(p.hr == S_OK || p.hr == S_FALSE) << std::hex << p.hr;
            if (p.hr == S_FALSE) break;
        }
        QvxTaskMemFailFrom(0);
    }
    cbOut += PullAll(3000).size();
    ASSERT_EQ(S_OK, m_pMo->Discontinuity(0));
    cbOut += PullAll(3000).size();
    EXPECT_GT(failures, 0);
    EXPECT_EQ(cbTotal, cbOut);
}

}  // namespace
