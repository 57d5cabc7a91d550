// The pipeline's answers at the edges of a node's state: DMOs that refuse
// input for reasons of their own, that ask to be called again many times,
// that fail, and clients whose buffers cannot be read.
#include "chain/DmoManager.h"

#include "kit/BareContainer.h"
#include "kit/FakeDmo.h"
#include "kit/QvxTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"
#include "support/ComPtr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

constexpr DWORD kFixed = DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE;
constexpr DWORD kIncomplete = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
constexpr int kMaxCalls = 10000;

Bytes Pattern(size_t n, BYTE first) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = BYTE(first + i * 7 + i / 251);
    return v;
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Pulled {
    HRESULT hr;
    DWORD status;
    REFERENCE_TIME ts;
    Bytes bytes;
};

// A client buffer whose reads fail.
class BrokenBuffer final : public IMediaBuffer {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaBuffer)) {
            *ppv = static_cast<IMediaBuffer*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_cRef; }
    HRESULT STDMETHODCALLTYPE SetLength(DWORD) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcb) override {
        *pcb = 4096;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE**, DWORD*) override { return E_FAIL; }
    ULONG m_cRef = 1;
};

class StreamEngineTest : public QvxTest {
protected:
    void SetUp() override {
        QvxTest::SetUp();
        ASSERT_TRUE(m_c.Make());
    }
    void TearDown() override {
        Reset();
        QvxTest::TearDown();
    }
    void Reset() {
        m_c.Release();
        for (FakeDmo* p : m_dmos) p->Release();
        m_dmos.clear();
    }
    void Remake() {
        Reset();
        ASSERT_TRUE(m_c.Make());
    }
    FakeDmo* Append(const FakeDmoConfig& config, const char* pszName = nullptr) {
        FakeDmo* p = FakeDmo::Create(config);
        m_dmos.push_back(p);
        EXPECT_EQ(S_OK, m_c.pChain->AppendDmo(p, pszName, 0, 0, nullptr, nullptr));
        return p;
    }
    void SetTypes(const TestType& t) {
        ASSERT_EQ(S_OK, m_c.pMo->SetInputType(0, t.Get(), 0));
        ASSERT_EQ(S_OK, m_c.pMo->SetOutputType(0, t.Get(), 0));
    }
    HRESULT Push(const Bytes& bytes, DWORD dwFlags = 0, REFERENCE_TIME ts = 0) {
        TestBuffer* p = TestBuffer::Create(DWORD(bytes.size()), bytes);
        const HRESULT hr = m_c.pMo->ProcessInput(0, p, dwFlags, ts, 0);
        p->Release();
        return hr;
    }
    Pulled Pull(DWORD cb) {
        TestBuffer* p = TestBuffer::Create(cb);
        DMO_OUTPUT_DATA_BUFFER e = {};
        e.pBuffer = p;
        DWORD dw = 0;
        Pulled r;
        r.hr = m_c.pMo->ProcessOutput(0, 1, &e, &dw);
        r.status = e.dwStatus;
        r.ts = e.rtTimestamp;
        r.bytes = p->Bytes();
        p->Release();
        return r;
    }
    // ProcessOutput until S_FALSE or a failure; the bytes are appended.
    HRESULT PullAll(DWORD cb, Bytes* pOut) {
        for (int n = 0; n < kMaxCalls; ++n) {
            const Pulled r = Pull(cb);
            pOut->insert(pOut->end(), r.bytes.begin(), r.bytes.end());
            if (r.hr != S_OK) return r.hr;
        }
        ADD_FAILURE() << "ProcessOutput never answered S_FALSE";
        return E_FAIL;
    }
    bool Accepting() {
        DWORD dw = 0;
        EXPECT_EQ(S_OK, m_c.pMo->GetInputStatus(0, &dw));
        return (dw & DMO_INPUT_STATUSF_ACCEPT_DATA) != 0;
    }

    const TestType pcm = MakePcmType(2, 48000, 16);
    BareContainer m_c;
    std::vector<FakeDmo*> m_dmos;
};

// A DMO that answers "nothing yet, more to come" `waits` times after each
// input before it gives that input; it takes new input only once it has
// given the last.
struct Slow {
    int waits = 0;
    int left = 0;
    Bytes held;
};

FakeDmoConfig SlowConfig(const std::shared_ptr<Slow>& slow, const TestType& t) {
    FakeDmoConfig c;
    c.Offer(t);
    c.inputStatusHook = [slow](FakeDmo&, DWORD, DWORD* pdw) {
        *pdw = slow->held.empty() ? DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA) : 0;
        return S_OK;
    };
    c.processInputHook = [slow](FakeDmo&, DWORD, IMediaBuffer* p, DWORD, REFERENCE_TIME, REFERENCE_TIME) {
        if (!slow->held.empty()) return HRESULT(DMO_E_NOTACCEPTING);
        BYTE* pb = nullptr;
        DWORD cb = 0;
        p->GetBufferAndLength(&pb, &cb);
        slow->held.assign(pb, pb + cb);
        slow->left = slow->waits;
        return S_OK;
    };
    c.processOutputHook = [slow](FakeDmo&, DWORD, DWORD, DMO_OUTPUT_DATA_BUFFER* pOut, DWORD*) {
        pOut[0].dwStatus = 0;
        if (slow->held.empty()) return S_FALSE;
        if (slow->left > 0) {
            --slow->left;
            pOut[0].dwStatus = kIncomplete;
            return S_FALSE;
        }
        IMediaBuffer* p = pOut[0].pBuffer;
        BYTE* pb = nullptr;
        DWORD cb = 0, cbMax = 0;
        p->GetBufferAndLength(&pb, &cb);
        p->GetMaxLength(&cbMax);
        if (cbMax - cb < slow->held.size()) return E_FAIL;
        std::copy(slow->held.begin(), slow->held.end(), pb + cb);
        p->SetLength(cb + DWORD(slow->held.size()));
        slow->held.clear();
        return S_OK;
    };
    c.onCall = [slow](FakeDmo&, const std::string& method) {
        if (method == "Flush") slow->held.clear();
    };
    return c;
}

// A node that needs many asks before it gives anything is never cut off:
// the container answers S_OK with INCOMPLETE until it gives, flushes nothing
// at the stream end, and takes the discontinuity while the node is busy.
TEST_F(StreamEngineTest, NodeThatNeedsManyAsksIsNotCutOff) {
    for (int where : {0, 1}) {
        for (bool fEnd : {false, true}) {
            SCOPED_TRACE(std::string(where ? "inner" : "first") + (fEnd ? ", at the stream end" : ""));
            Remake();
            auto slow = std::make_shared<Slow>();
            slow->waits = 500;
            FakeDmoConfig copy;
            copy.Offer(pcm);
            if (where) Append(copy);
            Append(SlowConfig(slow, pcm));
            Append(copy);
            SetTypes(pcm);
            const Bytes data = Pattern(3000, 5);
            ASSERT_EQ(S_OK, Push(data));
            if (fEnd) {
                ASSERT_EQ(S_OK, m_c.pMo->Discontinuity(0));
            }
            Bytes out;
            EXPECT_EQ(S_FALSE, PullAll(4096, &out));
            EXPECT_EQ(data, out);
            EXPECT_TRUE(Accepting());
        }
    }
}

// The first DMO's own answer is asked before every ProcessInput, also when
// the container thinks it holds nothing.
TEST_F(StreamEngineTest, FirstAndInnerDmosAreAskedBeforeEveryInput) {
    bool open = false;
    FakeDmoConfig gate;
    gate.Offer(pcm);
    gate.inputStatusHook = [&open](FakeDmo& d, DWORD s, DWORD* pdw) {
        if (!open) {
            *pdw = 0;
            return S_OK;
        }
        return d.DefaultGetInputStatus(s, pdw);
    };
    for (int where : {0, 1}) {
        SCOPED_TRACE(where ? "inner" : "first");
        Remake();
        open = false;
        FakeDmoConfig copy;
        copy.Offer(pcm);
        if (where) Append(copy);
        FakeDmo* pGate = Append(gate);
        SetTypes(pcm);
        const Bytes data = Pattern(400, 1);
        // Once it has given all its output, it closes.
        open = true;
        ASSERT_EQ(S_OK, Push(data));
        Bytes first;
        EXPECT_EQ(S_FALSE, PullAll(4096, &first));
        EXPECT_EQ(data, first);
        open = false;
        pGate->ClearCalls();
        if (where == 0) {
            EXPECT_FALSE(Accepting());
            EXPECT_EQ(HRESULT(DMO_E_NOTACCEPTING), Push(data));
        } else {
            ASSERT_EQ(S_OK, Push(data));
            Bytes out;
            EXPECT_EQ(S_FALSE, PullAll(4096, &out));
            EXPECT_TRUE(out.empty());
        }
        EXPECT_EQ(0u, pGate->CallCount("ProcessInput"));
        open = true;
        if (where == 0) {
            ASSERT_EQ(S_OK, Push(data));
        }
        Bytes out;
        EXPECT_EQ(S_FALSE, PullAll(4096, &out));
        EXPECT_EQ(data, out);
    }
}

// A fixed-block first DMO without input status: a remainder shorter than a
// block does not stop the stream, and the stream end passes it on.
TEST_F(StreamEngineTest, FixedBlockFirstDmoWithoutStatusKeepsAccepting) {
    FakeDmoConfig fixed;
    fixed.Offer(pcm);
    fixed.inputStreamFlags = kFixed;
    fixed.inputSize = 16;
    fixed.forcedResults["GetInputStatus"] = E_NOTIMPL;
    FakeDmo* pFirst = Append(fixed);
    SetTypes(pcm);
    const Bytes data = Pattern(40, 1), more = Pattern(20, 77);
    ASSERT_EQ(S_OK, Push(data));
    Bytes out;
    EXPECT_EQ(S_FALSE, PullAll(4096, &out));
    EXPECT_EQ(32u, out.size());
    EXPECT_TRUE(Accepting());
    ASSERT_EQ(S_OK, Push(more));
    ASSERT_EQ(S_OK, m_c.pMo->Discontinuity(0));
    EXPECT_EQ(S_FALSE, PullAll(4096, &out));
    EXPECT_EQ(Cat(data, more), out);
    const std::vector<FakeCall> calls = pFirst->CallsTo("ProcessInput");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(12u, calls.back().bufferLength) << "the rest goes as a last, shorter block";
}

// An inner DMO that refuses input while it holds output is asked for that
// output again.
TEST_F(StreamEngineTest, InnerDmoThatRefusesInputIsAskedForOutput) {
    struct Hold {
        Bytes bytes;
        int asks = 0;
    };
    auto hold = std::make_shared<Hold>();
    FakeDmoConfig copy;
    copy.Offer(pcm);
    FakeDmoConfig c;
    c.Offer(pcm);
    c.forcedResults["GetInputStatus"] = E_NOTIMPL;
    c.processInputHook = [hold](FakeDmo&, DWORD, IMediaBuffer* p, DWORD, REFERENCE_TIME, REFERENCE_TIME) {
        if (!hold->bytes.empty()) return HRESULT(DMO_E_NOTACCEPTING);
        BYTE* pb = nullptr;
        DWORD cb = 0;
        p->GetBufferAndLength(&pb, &cb);
        hold->bytes.assign(pb, pb + cb);
        hold->asks = 0;
        return S_OK;
    };
    // Not ready the first time it is asked after an input: S_FALSE while
    // it still holds the data.
    c.processOutputHook = [hold](FakeDmo&, DWORD, DWORD, DMO_OUTPUT_DATA_BUFFER* pOut, DWORD*) {
        pOut[0].dwStatus = 0;
        if (hold->bytes.empty() || hold->asks++ == 0) return S_FALSE;
        BYTE* pb = nullptr;
        DWORD cb = 0;
        pOut[0].pBuffer->GetBufferAndLength(&pb, &cb);
        std::copy(hold->bytes.begin(), hold->bytes.end(), pb + cb);
        pOut[0].pBuffer->SetLength(cb + DWORD(hold->bytes.size()));
        hold->bytes.clear();
        return S_OK;
    };
    Append(copy);
    Append(c);
    SetTypes(pcm);
    Bytes in, out;
    for (int k = 0; k < 4; ++k) {
        const Bytes block = Pattern(1000 + k * 100, BYTE(k));
        in = Cat(in, block);
        ASSERT_EQ(S_OK, Push(block));
        EXPECT_EQ(S_FALSE, PullAll(8192, &out));
    }
    ASSERT_EQ(S_OK, m_c.pMo->Discontinuity(0));
    EXPECT_EQ(S_FALSE, PullAll(8192, &out));
    EXPECT_EQ(in, out);
}

// A first DMO that fails the whole of a call's input: ProcessInput returns
// the failure and keeps nothing of it, so the client may send it again.
TEST_F(StreamEngineTest, FirstDmoRefusingTheWholeInputFailsProcessInput) {
    for (bool fHeld : {false, true}) {
        SCOPED_TRACE(fHeld ? "behind bytes waiting at link 0" : "alone");
        Remake();
        bool fail = false;
        FakeDmoConfig c;
        c.Offer(pcm);
        if (fHeld) {
            c.inputStreamFlags = kFixed;
            c.inputSize = 64;
        }
        c.processInputHook = [&fail](FakeDmo& d, DWORD s, IMediaBuffer* p, DWORD f, REFERENCE_TIME t,
                                     REFERENCE_TIME l) {
            return fail ? E_FAIL : d.DefaultProcessInput(s, p, f, t, l);
        };
        Append(c);
        SetTypes(pcm);
        Bytes out;
        const Bytes head = Pattern(fHeld ? 20 : 0, 9);
        if (fHeld) {
            ASSERT_EQ(S_OK, Push(head));
            EXPECT_EQ(S_FALSE, PullAll(4096, &out));
        }
        const Bytes data = Pattern(128, 1);
        fail = true;
        EXPECT_EQ(E_FAIL, Push(data));
        fail = false;
        EXPECT_EQ(S_FALSE, PullAll(4096, &out)) << "the failure is not reported again";
        ASSERT_EQ(S_OK, Push(data));
        ASSERT_EQ(S_OK, m_c.pMo->Discontinuity(0));
        EXPECT_EQ(S_FALSE, PullAll(4096, &out));
        EXPECT_EQ(Cat(head, data), out);
    }
}

// A client output buffer that cannot be read gets the failure, also while
// the container holds output from before.
TEST_F(StreamEngineTest, UnreadableOutputBufferGetsTheFailure) {
    FakeDmoConfig copy;
    copy.Offer(pcm);
    copy.outputSize = 256;
    Append(copy);
    SetTypes(pcm);
    const Bytes data = Pattern(1000, 3);
    ASSERT_EQ(S_OK, Push(data));
    const Pulled first = Pull(100);   // small: the container keeps the rest
    ASSERT_EQ(S_OK, first.hr);
    ASSERT_TRUE(first.status & kIncomplete);
    for (int k = 0; k < 2; ++k) {
        BrokenBuffer broken;
        DMO_OUTPUT_DATA_BUFFER e = {};
        e.pBuffer = &broken;
        DWORD dw = 0;
        EXPECT_EQ(E_FAIL, m_c.pMo->ProcessOutput(0, 1, &e, &dw));
        EXPECT_EQ(1u, broken.m_cRef);
    }
    Bytes out = first.bytes;
    EXPECT_EQ(S_FALSE, PullAll(100, &out));
    EXPECT_EQ(data, out);
}

// Only uncompressed wave audio is cut into frames; any other type goes on
// in whole buffers and nothing is kept back at the stream end.
TEST_F(StreamEngineTest, CompressedAndVideoInputGoesOnWhole) {
    auto le16 = [](Bytes* p, size_t at, WORD v) {
        (*p)[at] = BYTE(v);
        (*p)[at + 1] = BYTE(v >> 8);
    };
    Bytes mp3(30, 0);   // tag 0x55, 2 channels, 44100 Hz, nBlockAlign 1152
    le16(&mp3, 0, 0x55);
    le16(&mp3, 2, 2);
    le16(&mp3, 4, 44100 & 0xFFFF);
    le16(&mp3, 12, 1152);
    le16(&mp3, 16, 12);
    Bytes video(88, 0);   // rcSource {0, 0, 320, 240}: 240 at byte 12
    le16(&video, 8, 320);
    le16(&video, 12, 240);
    le16(&video, 14, 0);
    struct Case {
        const char* name;
        TestType type;
        std::vector<size_t> blocks;
    };
    const Case cases[] = {
        {"mp3", MakeType(TestGuid::Audio, TestGuid::Unknown, TestGuid::WaveFormatEx, mp3), {417, 418}},
        {"video", MakeType(TestGuid::Video, TestGuid::Rgb24, TestGuid::VideoInfo, video), {1000, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        FakeDmoConfig copy;
        copy.Offer(c.type);
        FakeDmo* pFirst = Append(copy);
        SetTypes(c.type);
        Bytes in, out;
        for (size_t cb : c.blocks) {
            const Bytes block = Pattern(cb, BYTE(cb));
            in = Cat(in, block);
            ASSERT_EQ(S_OK, Push(block));
            EXPECT_EQ(S_FALSE, PullAll(4096, &out));
        }
        ASSERT_EQ(S_OK, m_c.pMo->Discontinuity(0));
        EXPECT_EQ(S_FALSE, PullAll(4096, &out));
        EXPECT_EQ(in, out);
        const std::vector<FakeCall> calls = pFirst->CallsTo("ProcessInput");
        ASSERT_EQ(c.blocks.size(), calls.size());
        for (size_t k = 0; k < calls.size(); ++k) EXPECT_EQ(c.blocks[k], calls[k].bufferLength);
    }
}

// Stamps of input that follows a carried partial frame: a stream's last
// buffer that completes no frame leaves nothing stamped for the next stream,
// and input appended behind a held partial frame is back-dated to it.
TEST_F(StreamEngineTest, StampsAroundCarriedPartialFrames) {
    constexpr DWORD kTime = DMO_INPUT_DATA_BUFFERF_TIME;
    struct Case {
        const char* name;
        TestType type;
        Bytes last;   // the first stream's last buffer
    };
    const Case cases[] = {
        {"one byte of a 16-bit stereo frame", MakePcmType(2, 44100, 16), Pattern(1, 9)},
        {"an empty packed 24-bit buffer", MakePcmType(2, 44100, 24), Bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        FakeDmoConfig copy;
        copy.Offer(c.type);
        Append(copy);
        SetTypes(c.type);
        Bytes out;
        ASSERT_EQ(S_OK, Push(Pattern(240, 1), kTime, 0));
        EXPECT_EQ(S_FALSE, PullAll(4096, &out));
        ASSERT_EQ(S_OK, Push(c.last, kTime, 2500));
        ASSERT_EQ(S_OK, m_c.pMo->Discontinuity(0));
        EXPECT_EQ(S_FALSE, PullAll(4096, &out));
        ASSERT_EQ(S_OK, Push(Pattern(240, 2), kTime, 100000000));
        const Pulled p = Pull(4096);
        EXPECT_EQ(S_OK, p.hr);
        EXPECT_TRUE(p.status & DMO_OUTPUT_DATA_BUFFERF_TIME);
        EXPECT_EQ(100000000, p.ts);
    }
    // 17 bytes of 16-bit stereo at 44.1 kHz: 16 go on, 1 waits; the next
    // buffer's output starts with that byte, 1/176400 s before its stamp.
    Remake();
    FakeDmoConfig copy;
    copy.Offer(pcm);
    Append(copy);
    const TestType cd = MakePcmType(2, 44100, 16);
    SetTypes(cd);
    ASSERT_EQ(S_OK, Push(Pattern(17, 1), kTime, 0));
    Bytes out;
    EXPECT_EQ(S_FALSE, PullAll(4096, &out));
    ASSERT_EQ(16u, out.size());
    ASSERT_EQ(S_OK, Push(Pattern(4000, 2), kTime, 964));
    const Pulled p = Pull(8192);
    EXPECT_EQ(S_OK, p.hr);
    EXPECT_EQ(4000u, p.bytes.size());
    EXPECT_EQ(907, p.ts);
}

// Client output buffers get whole frames whenever one fits, in the
// container's own buffer (packed output) and in the client's (direct).
TEST_F(StreamEngineTest, ClientOutputBuffersGetWholeFrames) {
    struct Case {
        const char* name;
        TestType type;
        DWORD cbFrame;
        DWORD cbOut;
    };
    const Case cases[] = {
        {"6-channel packed 24-bit", MakePcmType(6, 48000, 24), 18, 65536},
        {"16-bit stereo, direct", MakePcmType(2, 48000, 16), 4, 1001},
        {"6-channel packed 24-bit, buffers below a frame", MakePcmType(6, 48000, 24), 18, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        FakeDmoConfig copy;
        copy.Offer(c.type);
        Append(copy);
        SetTypes(c.type);
        DWORD cbSize = 0, cbAlign = 0;
        ASSERT_EQ(S_OK, m_c.pMo->GetOutputSizeInfo(0, &cbSize, &cbAlign));
        EXPECT_GE(cbSize, c.cbFrame);
        const Bytes data = Pattern(c.cbFrame * 5000, 3);
        ASSERT_EQ(S_OK, Push(data));
        Bytes out;
        for (int n = 0; n < 100000; ++n) {
            const Pulled r = Pull(c.cbOut);
            if (c.cbOut >= c.cbFrame) {
                EXPECT_EQ(0u, r.bytes.size() % c.cbFrame) << "call " << n;
            }
            out = Cat(out, r.bytes);
            if (r.hr != S_OK) break;
        }
        EXPECT_EQ(data, out);
    }
}

// Once a block is through, the container holds no reference to the
// client's input buffer, although the DMO held it while it made output.
TEST_F(StreamEngineTest, NoReferenceToTheClientsInputOutlivesTheBlock) {
    FakeDmoConfig copy;
    copy.Offer(pcm);
    Append(copy);
    SetTypes(pcm);
    TestBuffer* pIn = TestBuffer::Create(4000, Pattern(4000, 1));
    ASSERT_EQ(S_OK, m_c.pMo->ProcessInput(0, pIn, 0, 0, 0));
    const Pulled r = Pull(8192);
    EXPECT_EQ(S_OK, r.hr);
    EXPECT_EQ(4000u, r.bytes.size());
    EXPECT_EQ(1u, pIn->RefCount());
    pIn->Release();
    EXPECT_EQ(S_OK, m_c.pMo->Flush());
}

}  // namespace
