// The pipeline against hosted DMOs that behave differently from the sample
// DMOs but within the published contract: DMOs that hold several inputs
// before they give output, that keep the input buffers they are given, that
// give output in small pieces, and first DMOs that take fixed-size pieces and
// run short of memory part way through a buffer. Also what ProcessInput may
// do to the client's own buffer.
#include "chain/DmoManager.h"

#include "kit/BareContainer.h"
#include "kit/FakeDmo.h"
#include "kit/QvxTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"
#include "support/ComPtr.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

constexpr DWORD kFixed = DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE;
constexpr int kMaxCalls = 100000;   // a client loop that runs longer never ends

Bytes Pattern(size_t n, BYTE first) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = BYTE(first + i * 7 + i / 251);
    return v;
}

Bytes Slice(const Bytes& v, size_t from, size_t to) { return Bytes(v.begin() + from, v.begin() + to); }

Bytes BytesOf(IMediaBuffer* p) {
    BYTE* pb = nullptr;
    DWORD cb = 0;
    if (FAILED(p->GetBufferAndLength(&pb, &cb)) || !pb) return {};
    return Bytes(pb, pb + cb);
}

// A DMO with latency: it takes up to `hold` input buffers (copied, or kept
// by reference), gives nothing until it holds that many or the stream ends,
// then gives everything it holds, at most `maxOut` bytes per call.
struct Lag {
    size_t hold = 3;
    bool keepRefs = false;
    DWORD maxOut = 0xFFFFFFFF;
    bool sFalseWithData = false;   // answers S_FALSE on its last piece of output

    std::deque<Bytes> copies;
    std::deque<IMediaBuffer*> refs;
    Bytes ready;
    bool ending = false;

    size_t Held() const { return keepRefs ? refs.size() : copies.size(); }
    void Clear() {
        for (IMediaBuffer* p : refs) p->Release();
        refs.clear();
        copies.clear();
        ready.clear();
        ending = false;
    }
    void Release() {
        while (Held() > 0) {
            const Bytes b = keepRefs ? BytesOf(refs.front()) : copies.front();
            ready.insert(ready.end(), b.begin(), b.end());
            if (keepRefs) {
                refs.front()->Release();
                refs.pop_front();
            } else {
                copies.pop_front();
            }
        }
    }
};

FakeDmoConfig LagConfig(const std::shared_ptr<Lag>& lag, const TestType& t) {
    FakeDmoConfig c;
    c.Offer(t);
    c.inputStatusHook = [lag](FakeDmo&, DWORD, DWORD* pdw) {
        *pdw = (lag->Held() < lag->hold && !lag->ending && lag->ready.empty()) ? DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA)
                                                                                : 0;
        return S_OK;
    };
    c.processInputHook = [lag](FakeDmo&, DWORD, IMediaBuffer* p, DWORD, REFERENCE_TIME, REFERENCE_TIME) {
        if (lag->Held() >= lag->hold || lag->ending || !lag->ready.empty()) return HRESULT(DMO_E_NOTACCEPTING);
        if (lag->keepRefs) {
            p->AddRef();
            lag->refs.push_back(p);
        } else {
            lag->copies.push_back(BytesOf(p));
        }
        return S_OK;
    };
    c.processOutputHook = [lag](FakeDmo&, DWORD, DWORD, DMO_OUTPUT_DATA_BUFFER* pOut, DWORD*) {
        pOut[0].dwStatus = 0;
        if (lag->Held() >= lag->hold || lag->ending) lag->Release();
        IMediaBuffer* p = pOut[0].pBuffer;
        if (!p || lag->ready.empty()) {
            lag->ending = false;
            return S_FALSE;
        }
        BYTE* pb = nullptr;
        DWORD cb = 0, cbMax = 0;
        p->GetBufferAndLength(&pb, &cb);
        p->GetMaxLength(&cbMax);
        DWORD k = cbMax - cb;
        if (k > lag->maxOut) k = lag->maxOut;
        if (k > lag->ready.size()) k = DWORD(lag->ready.size());
        std::copy(lag->ready.begin(), lag->ready.begin() + k, pb + cb);
        p->SetLength(cb + k);
        lag->ready.erase(lag->ready.begin(), lag->ready.begin() + k);
        if (!lag->ready.empty()) {
            pOut[0].dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
            return S_OK;
        }
        lag->ending = false;
        return (lag->sFalseWithData && k) ? S_FALSE : S_OK;
    };
    c.onCall = [lag](FakeDmo&, const std::string& method) {
        if (method == "Discontinuity") lag->ending = true;
        if (method == "Flush" || method == "FreeStreamingResources") lag->Clear();
    };
    return c;
}

// A DMO that takes every buffer it is given, keeps a copy and gives nothing;
// its ProcessInput answers E_OUTOFMEMORY once, on call `failAt` (from 1).
struct Sink {
    std::vector<Bytes> inputs;
    int calls = 0;
    int failAt = 0;

    Bytes All() const {
        Bytes all;
        for (const Bytes& b : inputs) all.insert(all.end(), b.begin(), b.end());
        return all;
    }
};

FakeDmoConfig SinkConfig(const std::shared_ptr<Sink>& sink, const TestType& t) {
    FakeDmoConfig c;
    c.Offer(t);
    c.inputStatusHook = [](FakeDmo&, DWORD, DWORD* pdw) {
        *pdw = DMO_INPUT_STATUSF_ACCEPT_DATA;
        return S_OK;
    };
    c.processInputHook = [sink](FakeDmo&, DWORD, IMediaBuffer* p, DWORD, REFERENCE_TIME, REFERENCE_TIME) {
        if (++sink->calls == sink->failAt) return E_OUTOFMEMORY;
        sink->inputs.push_back(BytesOf(p));
        return S_OK;
    };
    c.forcedResults["ProcessOutput"] = S_FALSE;
    return c;
}

class PipelineReviewTest : public QvxTest {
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
        if (m_pReused) m_pReused->Release();
        m_pReused = nullptr;
        m_c.Release();
        for (FakeDmo* p : m_dmos) p->Release();
        m_dmos.clear();
    }
    void Remake() {
        Reset();
        ASSERT_TRUE(m_c.Make());
    }
    FakeDmo* Append(const FakeDmoConfig& config) {
        FakeDmo* p = FakeDmo::Create(config);
        m_dmos.push_back(p);
        EXPECT_EQ(S_OK, m_c.pChain->AppendDmo(p, nullptr, 0, 0, nullptr, nullptr));
        return p;
    }
    void SetTypes(const TestType& t) {
        ASSERT_EQ(S_OK, m_c.pMo->SetInputType(0, t.Get(), 0));
        ASSERT_EQ(S_OK, m_c.pMo->SetOutputType(0, t.Get(), 0));
    }
    HRESULT Push(const Bytes& bytes) {
        if (m_pReused) {
            // One buffer object for every call, its bytes replaced each time.
            BYTE* pb = nullptr;
            DWORD cb = 0;
            m_pReused->GetBufferAndLength(&pb, &cb);
            std::copy(bytes.begin(), bytes.end(), pb);
            m_pReused->SetLength(DWORD(bytes.size()));
            return m_c.pMo->ProcessInput(0, m_pReused, 0, 0, 0);
        }
        TestBuffer* p = TestBuffer::Create(DWORD(bytes.size()), bytes);
        const HRESULT hr = m_c.pMo->ProcessInput(0, p, 0, 0, 0);
        p->Release();
        return hr;
    }
    // ProcessOutput until S_FALSE; what came out is appended to *pOut.
    // False when a call failed, wrote bytes and answered S_FALSE, or the
    // loop did not end.
    bool PullAll(DWORD cbBuffer, Bytes* pOut) {
        for (int n = 0; n < kMaxCalls; ++n) {
            TestBuffer* p = TestBuffer::Create(cbBuffer);
            DMO_OUTPUT_DATA_BUFFER e = {};
            e.pBuffer = p;
            DWORD dwStatus = 0;
            const HRESULT hr = m_c.pMo->ProcessOutput(0, 1, &e, &dwStatus);
            const Bytes got = p->Bytes();
            p->Release();
            if (FAILED(hr)) {
                ADD_FAILURE() << "ProcessOutput failed: " << std::hex << hr;
                return false;
            }
            pOut->insert(pOut->end(), got.begin(), got.end());
            if (hr == S_FALSE) {
                EXPECT_TRUE(got.empty()) << "S_FALSE from a call that wrote bytes";
                return got.empty();
            }
        }
        ADD_FAILURE() << "ProcessOutput never answered S_FALSE";
        return false;
    }
    // The client loop: each block in, pulling until S_FALSE after each and
    // whenever the container does not accept; then the end of the stream.
    bool Stream(const Bytes& data, const std::vector<size_t>& blocks, DWORD cbOut, Bytes* pOut) {
        size_t at = 0;
        for (size_t i = 0; at < data.size(); ++i) {
            size_t cb = blocks[i % blocks.size()];
            if (cb > data.size() - at) cb = data.size() - at;
            const Bytes block = Slice(data, at, at + cb);
            HRESULT hr = Push(block);
            for (int n = 0; hr == HRESULT(DMO_E_NOTACCEPTING) && n < 100; ++n) {
                if (!PullAll(cbOut, pOut)) return false;
                hr = Push(block);
            }
            if (hr != S_OK) {
                ADD_FAILURE() << "ProcessInput answered " << std::hex << hr << " for block " << std::dec << i;
                return false;
            }
            at += cb;
            if (!PullAll(cbOut, pOut)) return false;
        }
        EXPECT_EQ(S_OK, m_c.pMo->Discontinuity(0));
        return PullAll(cbOut, pOut);
    }

    BareContainer m_c;
    std::vector<FakeDmo*> m_dmos;
    TestBuffer* m_pReused = nullptr;
};

// Every byte comes out once and in order through DMOs with latency, whatever
// the chain around them, the input blocks and the client's output buffers.
TEST_F(PipelineReviewTest, DmosWithLatencyLoseNothing) {
    const TestType pcm = MakePcmType(1, 8000, 8);
    struct LagCase {
        const char* name;
        size_t hold;
        bool keepRefs;
        DWORD maxOut;
        bool sFalseWithData;
        DWORD cbPiece;   // fixed input size; 0 for any
    };
    const LagCase lags[] = {
        {"holds 3 copies", 3, false, 0xFFFFFFFF, false, 0},
        {"holds 3 buffers", 3, true, 0xFFFFFFFF, false, 0},
        {"holds 5 buffers, gives 7 bytes a call", 5, true, 7, false, 0},
        {"holds 2 copies, S_FALSE on its last piece", 2, false, 0xFFFFFFFF, true, 0},
        {"holds 3 copies of 4-byte pieces", 3, false, 0xFFFFFFFF, false, 4},
        {"holds 2 buffers of 7-byte pieces, gives 5 bytes a call", 2, true, 5, false, 7},
    };
    struct Shape {
        const char* name;
        int before, after;   // pass-through DMOs around the one with latency
        DWORD cbLastOut;     // output size the last pass-through DMO asks for
    };
    const Shape shapes[] = {{"alone", 0, 0, 0},
                            {"first", 0, 2, 0},
                            {"last", 2, 0, 0},
                            {"middle", 1, 1, 0},
                            {"first, then a DMO that asks for 64-byte output buffers", 0, 1, 64}};
    struct Feed {
        std::vector<size_t> blocks;
        DWORD cbOut;
        bool reuse;   // the client fills one buffer object for every call
    };
    const Feed feeds[] = {
        {{1000}, 65536, false}, {{333, 1, 4096, 17}, 100, false}, {{5000}, 1, false}, {{333, 1, 4096, 17}, 100, true}};
    const Bytes data = Pattern(12345, 3);
    for (const LagCase& lc : lags)
        for (const Shape& s : shapes)
            for (const Feed& f : feeds) {
                // A DMO that keeps its input buffers depends on the client
                // keeping them as they were.
                if (f.reuse && lc.keepRefs) continue;
                SCOPED_TRACE(std::string(lc.name) + ", " + s.name + ", first block " +
                             std::to_string(f.blocks[0]) + ", output buffer " + std::to_string(f.cbOut) +
                             (f.reuse ? ", one client buffer" : ""));
                Remake();
                if (f.reuse) m_pReused = TestBuffer::Create(65536);
                auto lag = std::make_shared<Lag>();
                lag->hold = lc.hold;
                lag->keepRefs = lc.keepRefs;
                lag->maxOut = lc.maxOut;
                lag->sFalseWithData = lc.sFalseWithData;
                FakeDmoConfig copy;
                copy.Offer(pcm);
                for (int i = 0; i < s.before; ++i) Append(copy);
                FakeDmoConfig lagConfig = LagConfig(lag, pcm);
                if (lc.cbPiece) {
                    lagConfig.inputStreamFlags = kFixed;
                    lagConfig.inputSize = lc.cbPiece;
                }
                Append(lagConfig);
                for (int i = 0; i < s.after; ++i) {
                    FakeDmoConfig after = copy;
                    if (i + 1 == s.after) after.outputSize = s.cbLastOut;
                    Append(after);
                }
                SetTypes(pcm);
                Bytes out;
                Stream(data, f.blocks, f.cbOut, &out);
                EXPECT_EQ(data.size(), out.size());
                EXPECT_TRUE(data == out) << "bytes lost, doubled or reordered";
                lag->Clear();
            }
}

// A first DMO that takes fixed-size pieces and runs short of memory part way
// through a client buffer: the client is told of the failure only when
// nothing of the buffer was taken, so that sending it again doubles nothing.
TEST_F(PipelineReviewTest, FirstDmoShortOfMemoryPartWayThroughDoublesNothing) {
    const TestType pcm = MakePcmType(1, 8000, 8);
    struct Case {
        const char* name;
        Bytes held;   // sent before, waiting for the rest of a piece
        int failAt;   // the ProcessInput call of the first DMO that fails
    };
    const Case cases[] = {
        {"first piece", {}, 1},
        {"second piece", {}, 2},
        {"third piece", {}, 3},
        {"second piece behind held bytes", Pattern(2, 200), 2},
    };
    const Bytes data = Pattern(12, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        auto sink = std::make_shared<Sink>();
        sink->failAt = c.failAt;
        FakeDmoConfig config = SinkConfig(sink, pcm);
        config.inputStreamFlags = kFixed;
        config.inputSize = 4;
        Append(config);
        SetTypes(pcm);
        if (!c.held.empty()) {
            ASSERT_EQ(S_OK, Push(c.held));
        }
        HRESULT hr = Push(data);
        if (FAILED(hr)) {
            EXPECT_EQ(E_OUTOFMEMORY, hr);
            hr = Push(data);   // a failure means "nothing taken": the client sends it again
        }
        ASSERT_EQ(S_OK, hr);
        ASSERT_EQ(S_OK, m_c.pMo->Discontinuity(0));
        Bytes out;
        PullAll(100, &out);
        Bytes expected = c.held;
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_EQ(expected, sink->All());
    }
}

// ProcessInput leaves the client's buffer as it was given: the client may
// read it again, or hand it to another consumer, once the call returns.
TEST_F(PipelineReviewTest, ProcessInputLeavesTheClientsBufferAsItWas) {
    const TestType pcm = MakePcmType(1, 8000, 8);
    struct Case {
        const char* name;
        DWORD cbPiece;   // 0: the first DMO takes any size
        Bytes before;    // sent first
        Bytes data;
    };
    const Case cases[] = {
        {"pieces taken, a remainder kept", 4, {}, Pattern(10, 1)},
        {"appended behind held bytes", 4, Pattern(2, 200), Pattern(9, 1)},
        {"taken whole", 0, {}, Pattern(10, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        auto sink = std::make_shared<Sink>();
        FakeDmoConfig config = SinkConfig(sink, pcm);
        if (c.cbPiece) {
            config.inputStreamFlags = kFixed;
            config.inputSize = c.cbPiece;
        }
        Append(config);
        SetTypes(pcm);
        if (!c.before.empty()) {
            ASSERT_EQ(S_OK, Push(c.before));
        }
        TestBuffer* p = TestBuffer::Create(DWORD(c.data.size()), c.data);
        EXPECT_EQ(S_OK, m_c.pMo->ProcessInput(0, p, 0, 0, 0));
        EXPECT_EQ(c.data, p->Bytes());
        p->Release();
    }
}

}  // namespace

namespace {

// The hosted DMOs are given whole frames whatever the frame size: bytes of a
// frame split between two client buffers wait for the rest of it.
TEST_F(PipelineReviewTest, HostedDmosAreGivenWholeFramesOfAnySize) {
    struct Case {
        const char* name;
        TestType type;
        DWORD cbDmoFrame;   // a frame as the hosted DMO sees it
        size_t cbFirst, cbSecond;
    };
    const Case cases[] = {
        {"16-bit stereo", MakePcmType(2, 8000, 16), 4, 5, 3},
        {"8-bit stereo", MakePcmType(2, 8000, 8), 2, 3, 1},
        {"16-bit, 129 channels", MakePcmType(129, 8000, 16), 258, 300, 216},
        {"packed 24-bit, 90 channels", MakePcmType(90, 8000, 24), 360, 405, 135},
        {"24-in-32, 65 channels", MakeExtensible24Type(65, 8000, 32), 260, 390, 130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        auto sink = std::make_shared<Sink>();
        Append(SinkConfig(sink, c.type));
        SetTypes(c.type);
        const Bytes data = Pattern(c.cbFirst + c.cbSecond, 1);
        ASSERT_EQ(S_OK, Push(Slice(data, 0, c.cbFirst)));
        ASSERT_EQ(S_OK, Push(Slice(data, c.cbFirst, data.size())));
        size_t cbAll = 0;
        for (const Bytes& b : sink->inputs) {
            EXPECT_EQ(0u, b.size() % c.cbDmoFrame) << "a buffer of " << b.size() << " bytes";
            cbAll += b.size();
        }
        EXPECT_EQ(2 * c.cbDmoFrame, cbAll);
    }
}

}  // namespace

namespace {

// A DMO that takes every buffer, gives back what it took when asked, and
// whose ProcessInput fails once, on call `failAt` (from 1).
struct Queue {
    Bytes held;
    int calls = 0;
    int failAt = 0;
    bool busyWhileHolding = false;   // takes more only once it has given all it holds
};

FakeDmoConfig QueueConfig(const std::shared_ptr<Queue>& q, const TestType& t) {
    FakeDmoConfig c;
    c.Offer(t);
    c.inputStatusHook = [q](FakeDmo&, DWORD, DWORD* pdw) {
        *pdw = (q->busyWhileHolding && !q->held.empty()) ? 0 : DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA);
        return S_OK;
    };
    c.processInputHook = [q](FakeDmo&, DWORD, IMediaBuffer* p, DWORD, REFERENCE_TIME, REFERENCE_TIME) {
        if (++q->calls == q->failAt) return E_FAIL;
        const Bytes b = BytesOf(p);
        q->held.insert(q->held.end(), b.begin(), b.end());
        return S_OK;
    };
    c.processOutputHook = [q](FakeDmo&, DWORD, DWORD, DMO_OUTPUT_DATA_BUFFER* pOut, DWORD*) {
        pOut[0].dwStatus = 0;
        IMediaBuffer* p = pOut[0].pBuffer;
        if (!p || q->held.empty()) return S_FALSE;
        BYTE* pb = nullptr;
        DWORD cb = 0, cbMax = 0;
        p->GetBufferAndLength(&pb, &cb);
        p->GetMaxLength(&cbMax);
        DWORD k = cbMax - cb;
        if (k > q->held.size()) k = DWORD(q->held.size());
        std::copy(q->held.begin(), q->held.begin() + k, pb + cb);
        p->SetLength(cb + k);
        q->held.erase(q->held.begin(), q->held.begin() + k);
        if (!q->held.empty()) pOut[0].dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
        return S_OK;
    };
    c.onCall = [q](FakeDmo&, const std::string& method) {
        if (method == "Flush") q->held.clear();
    };
    return c;
}

// An inner DMO that refuses input (the data it refused is gone): the client
// is told so by a later call, even when that call has output to deliver too.
// The refusal comes while the client's input is taken in, or while output is
// made, once the DMO has given what it held.
TEST_F(PipelineReviewTest, InnerFailureIsNotHiddenByOutput) {
    const TestType pcm = MakePcmType(1, 8000, 8);
    struct Case {
        const char* name;
        bool busyWhileHolding;
    };
    const Case cases[] = {{"while input is taken", false}, {"while output is made", true}};
    const Bytes a = Pattern(100, 1), b = Pattern(100, 50);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        auto q = std::make_shared<Queue>();
        q->failAt = 2;
        q->busyWhileHolding = c.busyWhileHolding;
        FakeDmoConfig copy;
        copy.Offer(pcm);
        Append(copy);
        Append(QueueConfig(q, pcm));
        SetTypes(pcm);
        ASSERT_EQ(S_OK, Push(a));
        std::vector<HRESULT> answers = {Push(b)};   // the inner DMO refuses b
        Bytes out;
        for (int n = 0; n < 10; ++n) {
            TestBuffer* p = TestBuffer::Create(1000);
            DMO_OUTPUT_DATA_BUFFER e = {};
            e.pBuffer = p;
            DWORD dwStatus = 0;
            const HRESULT hr = m_c.pMo->ProcessOutput(0, 1, &e, &dwStatus);
            const Bytes got = p->Bytes();
            p->Release();
            out.insert(out.end(), got.begin(), got.end());
            answers.push_back(hr);
            if (hr == S_FALSE) break;
        }
        EXPECT_EQ(a, out);
        EXPECT_EQ(2, q->calls) << "b was not offered to the inner DMO";
        bool fTold = false;
        for (HRESULT hr : answers) fTold = fTold || FAILED(hr);
        EXPECT_TRUE(fTold) << "100 bytes were lost and every call answered success";
    }
}

}  // namespace

namespace {

// An empty input buffer is taken and changes nothing: the data after it
// comes out as if it had not been sent.
TEST_F(PipelineReviewTest, EmptyInputBufferChangesNothing) {
    struct Case {
        const char* name;
        TestType type;
        int copies;   // pass-through DMOs in the chain
    };
    const Case cases[] = {
        {"empty chain, 16-bit", MakePcmType(2, 8000, 16), 0},
        {"one DMO, 16-bit", MakePcmType(2, 8000, 16), 1},
        {"one DMO, packed 24-bit", MakePcmType(2, 8000, 24), 1},
        {"empty chain, 8-bit", MakePcmType(1, 8000, 8), 0},
    };
    const Bytes data = Pattern(120, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        FakeDmoConfig copy;
        copy.Offer(c.type);
        for (int i = 0; i < c.copies; ++i) Append(copy);
        SetTypes(c.type);
        EXPECT_EQ(S_OK, Push(Bytes()));
        Bytes out;
        EXPECT_TRUE(PullAll(100, &out));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(S_OK, Push(data));
        EXPECT_TRUE(PullAll(100, &out));
        EXPECT_EQ(data, out);
    }
}

}  // namespace

namespace {

// A hosted DMO with several streams is fed and drained on the streams it was
// added with, wherever it stands in the chain.
TEST_F(PipelineReviewTest, DmosWithSeveralStreamsStreamOnTheirChosenOnes) {
    const TestType pcm = MakePcmType(2, 8000, 16);
    struct Case {
        const char* name;
        DWORD cIn, cOut, dwIn, dwOut;
        bool last;
    };
    const Case cases[] = {
        {"2 outputs, the second, last", 1, 2, 0, 1, true},
        {"2 inputs, 3 outputs, the second of each, first", 2, 3, 1, 1, false},
        {"12 outputs, the ninth, first", 1, 12, 0, 8, false},
        {"12 outputs, the last, last", 1, 12, 0, 11, true},
    };
    const Bytes data = Pattern(4000, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        FakeDmoConfig multi;
        multi.inputStreams = c.cIn;
        multi.outputStreams = c.cOut;
        multi.OfferInput(c.dwIn, pcm).OfferOutput(c.dwOut, pcm);
        multi.passThroughOutput = c.dwOut;
        FakeDmoConfig copy;
        copy.Offer(pcm);
        if (c.last) Append(copy);
        FakeDmo* p = FakeDmo::Create(multi);
        m_dmos.push_back(p);
        ASSERT_EQ(S_OK, m_c.pChain->AppendDmo(p, nullptr, c.dwIn, c.dwOut, nullptr, nullptr));
        if (!c.last) Append(copy);
        SetTypes(pcm);
        Bytes out;
        Stream(data, {700, 3, 1500}, 333, &out);
        EXPECT_TRUE(data == out) << out.size() << " bytes out of " << data.size();
        for (const FakeCall& call : p->CallsTo("ProcessInput")) EXPECT_EQ(c.dwIn, call.stream);
        for (const FakeCall& call : p->CallsTo("ProcessOutput")) EXPECT_EQ(c.cOut, call.bufferCount);
    }
}

}  // namespace

namespace {

// Time stamps on the output follow the byte count of the stream, through
// fixed-size pieces, small client buffers and DMOs that stamp what they give.
TEST_F(PipelineReviewTest, OutputTimesFollowTheByteCount) {
    const TestType pcm = MakePcmType(2, 8000, 16);   // 32000 bytes a second
    auto at = [](size_t cb) { return REFERENCE_TIME(cb) * 10000000 / 32000; };
    struct Case {
        const char* name;
        DWORD cbPiece;   // fixed input size of the first DMO; 0 for any
        DWORD cbOut;
        int copies;
    };
    const Case cases[] = {
        {"one DMO", 0, 256, 1},
        {"100-byte pieces, then a DMO", 100, 256, 2},
        {"12-byte pieces, small buffers", 12, 40, 2},
    };
    const size_t cbBlock = 1000;
    const Bytes data = Pattern(8 * cbBlock, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        for (int i = 0; i < c.copies; ++i) {
            FakeDmoConfig copy;
            copy.Offer(pcm);
            if (i == 0 && c.cbPiece) {
                copy.inputStreamFlags = kFixed;
                copy.inputSize = c.cbPiece;
            }
            Append(copy);
        }
        SetTypes(pcm);
        size_t cbOut = 0;
        auto pull = [&]() {
            for (int n = 0; n < kMaxCalls; ++n) {
                TestBuffer* p = TestBuffer::Create(c.cbOut);
                DMO_OUTPUT_DATA_BUFFER e = {};
                e.pBuffer = p;
                DWORD dwStatus = 0;
                const HRESULT hr = m_c.pMo->ProcessOutput(0, 1, &e, &dwStatus);
                const size_t cb = p->Bytes().size();
                p->Release();
                if (hr != S_OK) return;
                if (e.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIME) {
                    EXPECT_NEAR(double(at(cbOut)), double(e.rtTimestamp), 1.0) << "output at byte " << cbOut;
                }
                cbOut += cb;
            }
        };
        for (size_t k = 0; k < data.size(); k += cbBlock) {
            TestBuffer* p = TestBuffer::Create(DWORD(cbBlock), Slice(data, k, k + cbBlock));
            HRESULT hr = m_c.pMo->ProcessInput(0, p, DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH,
                                               at(k), at(cbBlock));
            for (int n = 0; hr == HRESULT(DMO_E_NOTACCEPTING) && n < 100; ++n) {
                pull();
                hr = m_c.pMo->ProcessInput(0, p, DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH,
                                           at(k), at(cbBlock));
            }
            p->Release();
            EXPECT_EQ(S_OK, hr);
            pull();
        }
        m_c.pMo->Discontinuity(0);
        pull();
        EXPECT_EQ(data.size(), cbOut);
    }
}

}  // namespace

namespace {

// A DMO that works one frame of its input per ProcessOutput call, as a
// decoder does; every third frame of the stream, from the first, is a header
// that gives no output. While input is left it says so (incomplete), with or
// without bytes in that call. It takes more input only once it has used up
// what it holds, or at any time (adding it behind).
struct Framer {
    static constexpr DWORD kFrame = 100;
    bool acceptWhileHolding = false;
    Bytes held;
    size_t at = 0;

    bool Holds() const { return at < held.size(); }
};

FakeDmoConfig FramerConfig(const std::shared_ptr<Framer>& f, const TestType& t) {
    FakeDmoConfig c;
    c.Offer(t);
    c.outputSize = Framer::kFrame;
    c.inputStatusHook = [f](FakeDmo&, DWORD, DWORD* pdw) {
        *pdw = (f->Holds() && !f->acceptWhileHolding) ? 0 : DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA);
        return S_OK;
    };
    c.processInputHook = [f](FakeDmo&, DWORD, IMediaBuffer* p, DWORD, REFERENCE_TIME, REFERENCE_TIME) {
        if (f->Holds() && !f->acceptWhileHolding) return HRESULT(DMO_E_NOTACCEPTING);
        const Bytes b = BytesOf(p);
        f->held.insert(f->held.end(), b.begin(), b.end());
        return S_OK;
    };
    c.processOutputHook = [f](FakeDmo&, DWORD, DWORD, DMO_OUTPUT_DATA_BUFFER* pOut, DWORD*) {
        pOut[0].dwStatus = 0;
        IMediaBuffer* p = pOut[0].pBuffer;
        if (!p || !f->Holds()) return S_FALSE;
        BYTE* pb = nullptr;
        DWORD cb = 0, cbMax = 0;
        p->GetBufferAndLength(&pb, &cb);
        p->GetMaxLength(&cbMax);
        const size_t k = std::min<size_t>(Framer::kFrame, f->held.size() - f->at);
        if ((f->at / Framer::kFrame) % 3 != 0) {
            if (cbMax - cb < k) {
                pOut[0].dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
                return S_OK;
            }
            std::copy(f->held.begin() + f->at, f->held.begin() + f->at + k, pb + cb);
            p->SetLength(DWORD(cb + k));
        }
        f->at += k;
        if (f->Holds()) pOut[0].dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
        return S_OK;
    };
    c.onCall = [f](FakeDmo&, const std::string& method) {
        if (method == "Flush") {
            f->held.clear();
            f->at = 0;
        }
    };
    return c;
}

// ProcessOutput answers S_FALSE only once the DMO has given all it can, also
// when one of its calls gave nothing but said more was to come; and at the
// end of the stream nothing it could still give is thrown away.
TEST_F(PipelineReviewTest, DmoThatGivesNothingInOneCallIsAskedAgain) {
    const TestType pcm = MakePcmType(1, 8000, 8);
    struct Shape {
        const char* name;
        int before, after;   // pass-through DMOs around it
    };
    const Shape shapes[] = {{"alone", 0, 0}, {"first", 0, 1}, {"last", 1, 0}};
    const Bytes data = Pattern(3 * Framer::kFrame, 1);
    const Bytes body = Slice(data, Framer::kFrame, data.size());
    for (bool fAcceptWhileHolding : {false, true}) {
        for (const Shape& s : shapes) {
            for (bool fEnd : {false, true}) {
                SCOPED_TRACE(std::string(s.name) + (fAcceptWhileHolding ? ", takes input while it holds some" : "") +
                             (fEnd ? ", end of the stream" : ""));
                Remake();
                auto f = std::make_shared<Framer>();
                f->acceptWhileHolding = fAcceptWhileHolding;
                FakeDmoConfig copy;
                copy.Offer(pcm);
                for (int i = 0; i < s.before; ++i) Append(copy);
                Append(FramerConfig(f, pcm));
                for (int i = 0; i < s.after; ++i) Append(copy);
                SetTypes(pcm);

                // One buffer: a header, then two frames of output.
                ASSERT_EQ(S_OK, Push(data));
                Bytes out;
                if (fEnd) {
                    // The end of the stream is sent once the container takes it.
                    HRESULT hr = m_c.pMo->Discontinuity(0);
                    for (int n = 0; hr == HRESULT(DMO_E_NOTACCEPTING) && n < 100; ++n) {
                        PullAll(1000, &out);
                        hr = m_c.pMo->Discontinuity(0);
                    }
                    EXPECT_EQ(S_OK, hr);
                }
                PullAll(1000, &out);
                EXPECT_EQ(body, out) << out.size() << " bytes out: S_FALSE while the DMO still had output";
            }
        }
    }
}

}  // namespace

namespace {

// A first DMO that cannot tell its input status and holds one buffer at a
// time: once it refuses more, the container says it does not accept either,
// rather than keeping every buffer the client sends.
TEST_F(PipelineReviewTest, FirstDmoWithoutInputStatusBoundsWhatIsKept) {
    const TestType pcm = MakePcmType(1, 8000, 8);
    FakeDmoConfig first;
    first.Offer(pcm);
    first.forcedResults["GetInputStatus"] = E_NOTIMPL;
    Append(first);
    SetTypes(pcm);
    const Bytes block = Pattern(1000, 1);
    int cTaken = 0;
    HRESULT hr = S_OK;
    for (; cTaken < 50; ++cTaken) {
        hr = Push(block);
        if (hr != S_OK) break;
    }
    EXPECT_EQ(HRESULT(DMO_E_NOTACCEPTING), hr) << cTaken << " buffers taken while the DMO holds one";
    Bytes out;
    PullAll(100000, &out);
    EXPECT_EQ(size_t(cTaken) * block.size(), out.size());
}

}  // namespace
