// The processing pipeline seen through the container's IMediaObject face:
// pass-through, 24-bit conversions and partial sample groups, fixed-size
// chunks and their times, link buffer sizing, times carried across links,
// output through small client buffers, discontinuities, re-blocking, size
// and allocation limits, and buffers kept by hosted DMOs.
#include "chain/DmoManager.h"

#include "kit/BareContainer.h"
#include "kit/FakeDmo.h"
#include "kit/QvxTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"
#include "support/ComPtr.h"

#include <qvx_platform_hooks.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

constexpr DWORD kSync = DMO_INPUT_DATA_BUFFERF_SYNCPOINT;
constexpr DWORD kTime = DMO_INPUT_DATA_BUFFERF_TIME;
constexpr DWORD kLength = DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
constexpr DWORD kIncomplete = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
constexpr DWORD kFixed = DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE;

Bytes Pattern(size_t n, BYTE first) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = BYTE(first + i * 7);
    return v;
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Slice(const Bytes& v, size_t from, size_t to) { return Bytes(v.begin() + from, v.begin() + to); }

// Not a wave format, but with a format block (a node refuses types without one).
TestType NonWaveType() { return MakeType(TestGuid::Video, TestGuid::Rgb24, TestGuid::VideoInfo, Bytes(88, 0)); }

Bytes BytesOf(IMediaBuffer* p) {
    BYTE* pb = nullptr;
    DWORD cb = 0;
    if (FAILED(p->GetBufferAndLength(&pb, &cb)) || !pb) return {};
    return Bytes(pb, pb + cb);
}

// Packed 24-bit samples widened to 24-in-32; a trailing partial group is left out.
Bytes Widen(const Bytes& packed) {
    Bytes out;
    for (size_t k = 0; k + 3 <= packed.size(); k += 3) {
        out.insert(out.end(), packed.begin() + k, packed.begin() + k + 3);
        out.push_back((packed[k + 2] & 0x80) ? 0xFF : 0x00);
    }
    return out;
}

// 24-in-32 samples with the fourth byte set from the sample's sign.
Bytes SignFixed(Bytes in32) {
    for (size_t k = 0; k + 4 <= in32.size(); k += 4) in32[k + 3] = (in32[k + 2] & 0x80) ? 0xFF : 0x00;
    in32.resize(in32.size() / 4 * 4);
    return in32;
}

Bytes Pack(const Bytes& in32) {
    Bytes out;
    for (size_t k = 0; k + 4 <= in32.size(); k += 4) out.insert(out.end(), in32.begin() + k, in32.begin() + k + 3);
    return out;
}

// What a hosted DMO was given through ProcessInput.
struct Received {
    Bytes bytes;
    const BYTE* pData;
    DWORD flags;
    REFERENCE_TIME ts;
    REFERENCE_TIME tl;
};

// A hosted DMO that takes input while open (and while its budget, when not
// negative, lasts), keeps a copy of each input and produces nothing.
struct Sink {
    std::vector<Received> inputs;
    bool open = true;
    int budget = -1;

    Bytes All() const {
        Bytes all;
        for (const Received& r : inputs) all = Cat(all, r.bytes);
        return all;
    }
};

FakeDmoConfig SinkConfig(const std::shared_ptr<Sink>& sink, const TestType& t) {
    FakeDmoConfig c;
    c.Offer(t);
    c.inputStatusHook = [sink](FakeDmo&, DWORD, DWORD* pdw) {
        *pdw = (sink->open && sink->budget != 0) ? DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA) : 0;
        return S_OK;
    };
    c.processInputHook = [sink](FakeDmo&, DWORD, IMediaBuffer* p, DWORD dwFlags, REFERENCE_TIME ts,
                                REFERENCE_TIME tl) {
        // Not asked for its status first when it was idle: it says so here.
        if (!sink->open || sink->budget == 0) return HRESULT(DMO_E_NOTACCEPTING);
        BYTE* pb = nullptr;
        DWORD cb = 0;
        p->GetBufferAndLength(&pb, &cb);
        sink->inputs.push_back({Bytes(pb, pb + cb), pb, dwFlags, ts, tl});
        if (sink->budget > 0) --sink->budget;
        return S_OK;
    };
    c.forcedResults["ProcessOutput"] = S_FALSE;
    return c;
}

// One answer of a scripted ProcessOutput: bytes written behind the buffer's
// data (or from its start), with status, times and result.
struct Emit {
    Bytes bytes;
    bool fromStart = false;
    DWORD status = 0;
    REFERENCE_TIME ts = 0;
    REFERENCE_TIME tl = 0;
    HRESULT hr = S_OK;
};

struct Script {
    std::deque<Emit> emits;
    int calls = 0;
    bool endless = false;   // always says more is to come, as a source fed elsewhere would
};

// A hosted DMO whose ProcessOutput plays a script; S_FALSE once it is used up.
FakeDmoConfig SourceConfig(const std::shared_ptr<Script>& script, const TestType& t) {
    FakeDmoConfig c;
    c.Offer(t);
    c.processOutputHook = [script](FakeDmo&, DWORD, DWORD, DMO_OUTPUT_DATA_BUFFER* pOut, DWORD*) {
        ++script->calls;
        if (script->emits.empty()) {
            if (script->endless) pOut[0].dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
            return S_FALSE;
        }
        Emit e = script->emits.front();
        script->emits.pop_front();
        IMediaBuffer* p = pOut[0].pBuffer;
        BYTE* pb = nullptr;
        DWORD cb = 0, cbMax = 0;
        p->GetBufferAndLength(&pb, &cb);
        p->GetMaxLength(&cbMax);
        const DWORD at = e.fromStart ? 0 : cb;
        EXPECT_LE(at + e.bytes.size(), cbMax) << "scripted output does not fit";
        if (at + e.bytes.size() <= cbMax) {
            std::copy(e.bytes.begin(), e.bytes.end(), pb + at);
            p->SetLength(DWORD(at + e.bytes.size()));
        }
        // A DMO with more to give says so, or it is not asked again.
        const bool fMore = script->endless || !script->emits.empty();
        pOut[0].dwStatus = e.status | (fMore ? DWORD(DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) : 0);
        pOut[0].rtTimestamp = e.ts;
        pOut[0].rtTimelength = e.tl;
        return e.hr;
    };
    return c;
}

// A client buffer that claims whatever length it is given over a few real
// bytes, for sizes that no test can allocate. Lives on the stack.
class ClaimingBuffer : public IMediaBuffer {
public:
    BYTE data[8] = {};
    DWORD cbClaimed = 0;
    LONG cRef = 1;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMediaBuffer)) return E_NOINTERFACE;
        *ppv = static_cast<IMediaBuffer*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++cRef); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--cRef); }
    HRESULT STDMETHODCALLTYPE SetLength(DWORD) override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcb) override {
        *pcb = cbClaimed;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppb, DWORD* pcb) override {
        if (ppb) *ppb = data;
        if (pcb) *pcb = cbClaimed;
        return S_OK;
    }
};

struct Pulled {
    HRESULT hr;
    DWORD status;
    REFERENCE_TIME ts;
    REFERENCE_TIME tl;
    Bytes bytes;
};

class PipelineTest : public QvxTest {
protected:
    void SetUp() override {
        QvxTest::SetUp();
        MakeContainer();
    }
    void TearDown() override {
        ReleaseContainer();
        QvxTest::TearDown();
    }

    void MakeContainer() {
        ReleaseContainer();
        ASSERT_TRUE(m_c.Make());
    }

    void ReleaseContainer() {
        m_c.Release();
        for (FakeDmo* p : m_dmos) p->Release();
        m_dmos.clear();
    }

    FakeDmo* Append(const FakeDmoConfig& config, const char* pszName = nullptr) {
        FakeDmo* p = FakeDmo::Create(config);
        m_dmos.push_back(p);
        EXPECT_EQ(S_OK, m_pChain->AppendDmo(p, pszName, 0, 0, nullptr, nullptr));
        return p;
    }

    void SetTypes(const TestType& in, const TestType& out) {
        ASSERT_EQ(S_OK, m_pMo->SetInputType(0, in.Get(), 0));
        ASSERT_EQ(S_OK, m_pMo->SetOutputType(0, out.Get(), 0));
    }

    HRESULT Push(const Bytes& bytes, DWORD dwFlags = 0, REFERENCE_TIME ts = 0, REFERENCE_TIME tl = 0) {
        TestBuffer* p = TestBuffer::Create(DWORD(bytes.size()), bytes);
        const HRESULT hr = m_pMo->ProcessInput(0, p, dwFlags, ts, tl);
        p->Release();
        return hr;
    }

    Pulled Pull(DWORD cbCapacity, const Bytes& prefill = {}) {
        TestBuffer* p = TestBuffer::Create(cbCapacity, prefill);
        DMO_OUTPUT_DATA_BUFFER e = {};
        e.pBuffer = p;
        e.dwStatus = 0xDEAD;
        DWORD dwStatus = 0xDEAD;
        Pulled r;
        r.hr = m_pMo->ProcessOutput(0, 1, &e, &dwStatus);
        EXPECT_EQ(0u, dwStatus);
        r.status = e.dwStatus;
        r.ts = e.rtTimestamp;
        r.tl = e.rtTimelength;
        r.bytes = p->Bytes();
        EXPECT_EQ(1u, p->RefCount()) << "the container kept the client's output buffer";
        p->Release();
        return r;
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
    std::vector<FakeDmo*> m_dmos;
};

// --- Empty chain ------------------------------------------------------------

TEST_F(PipelineTest, EmptyChainPassesInputOutInPiecesWithItsTimes) {
    const TestType pcm = MakePcmType(2, 44100, 16);
    SetTypes(pcm, pcm);
    const Bytes data = Pattern(100, 1);
    TestBuffer* pIn = TestBuffer::Create(100, data);
    ASSERT_EQ(S_OK, m_pMo->ProcessInput(0, pIn, kTime, 777, 0));
    EXPECT_FALSE(Accepting()) << "the previous input has not been passed out yet";

    Pulled a = Pull(60);
    EXPECT_EQ(S_OK, a.hr);
    EXPECT_EQ(Slice(data, 0, 60), a.bytes);
    EXPECT_EQ(kTime | kIncomplete, a.status);
    EXPECT_EQ(777, a.ts);
    EXPECT_EQ(data, pIn->Bytes()) << "the input is copied, and the client's buffer left as it was";

    Pulled b = Pull(60);
    EXPECT_EQ(S_OK, b.hr);
    EXPECT_EQ(Slice(data, 60, 100), b.bytes);
    EXPECT_EQ(kTime, b.status);
    EXPECT_EQ(777 + 3401, b.ts) << "dated from its byte offset: 60 bytes are 3,401 units";
    EXPECT_EQ(1u, pIn->RefCount()) << "used-up input is let go";

    EXPECT_EQ(S_FALSE, Pull(60).hr);
    EXPECT_TRUE(Accepting());
    pIn->Release();
}

// --- 24-bit layouts at the input --------------------------------------------

TEST_F(PipelineTest, InputLayoutsAreConvertedOrPassedOnAsTheyAre) {
    const Bytes packed = {0x01, 0x02, 0x83, 0x04, 0x05, 0x06};
    const Bytes widened = {0x01, 0x02, 0x83, 0xFF, 0x04, 0x05, 0x06, 0x00};
    const Bytes in32 = {0x01, 0x02, 0x83, 0x00, 0x04, 0x05, 0x06, 0xFF};
    const Bytes plain = Pattern(24, 0x80);   // whole frames of every case
    struct Case {
        const char* name;
        TestType type;
        Bytes in;
        Bytes atLink0;
        bool inClientBuffer;   // passed on in the client's own memory
    };
    const Case cases[] = {
        {"packed PCM", MakePcmType(2, 48000, 24), packed, widened, false},
        {"packed extensible 24 of 24", MakeExtensible24Type(2, 48000, 24), packed, widened, false},
        {"packed extensible 20 of 24", MakeExtensible24Type(2, 48000, 20), packed, widened, false},
        {"24-in-32", MakeExtensible24Type(2, 48000, 32), in32, widened, true},
        {"16-bit", MakePcmType(2, 48000, 16), plain, plain, true},
        {"8-bit", MakePcmType(1, 8000, 8), plain, plain, true},
        {"20-bit", MakePcmType(1, 8000, 20), plain, plain, true},
        {"float", MakeFloatType(2, 48000), plain, plain, true},
        {"not a wave type", NonWaveType(), plain, plain, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeContainer();
        auto sink = std::make_shared<Sink>();
        Append(SinkConfig(sink, c.type));
        SetTypes(c.type, c.type);

        TestBuffer* pIn = TestBuffer::Create(DWORD(c.in.size()), c.in);
        ASSERT_EQ(S_OK, m_pMo->ProcessInput(0, pIn, kSync | kTime, 5, 0));
        ASSERT_EQ(1u, sink->inputs.size());
        EXPECT_EQ(c.atLink0, sink->inputs[0].bytes);
        EXPECT_EQ(kSync | kTime, sink->inputs[0].flags);
        EXPECT_EQ(5, sink->inputs[0].ts);
        if (c.inClientBuffer) {
            EXPECT_EQ(pIn->Data(), sink->inputs[0].pData) << "not copied";
            EXPECT_EQ(c.atLink0, pIn->Bytes());
        } else {
            EXPECT_EQ(c.in, pIn->Bytes()) << "the client's packed samples are left alone";
        }
        EXPECT_EQ(1u, pIn->RefCount());
        pIn->Release();
    }
}

TEST_F(PipelineTest, PackedTypesReachHostedDmosAs24In32) {
    auto script = std::make_shared<Script>();
    FakeDmo* pDmo = Append(SourceConfig(script, MakePcmType(2, 48000, 24)));
    SetTypes(MakePcmType(2, 48000, 24), MakeExtensible24Type(2, 48000, 24));
    for (const std::optional<TestType>& t : {pDmo->InputType(0), pDmo->OutputType(0)}) {
        ASSERT_TRUE(t.has_value());
        ASSERT_NE(nullptr, t->Extensible());
        EXPECT_EQ(24, t->Extensible()->Format.wBitsPerSample);
        EXPECT_EQ(32, t->Extensible()->Samples.wValidBitsPerSample);
        EXPECT_EQ(8, t->Extensible()->Format.nBlockAlign);
    }
}

TEST_F(PipelineTest, PackedOutputLosesTheFillBytes) {
    const TestType types[] = {MakePcmType(2, 48000, 24), MakeExtensible24Type(2, 48000, 24)};
    for (const TestType& t : types) {
        MakeContainer();
        auto script = std::make_shared<Script>();
        script->emits.push_back({{0x01, 0x02, 0x83, 0xFF, 0x04, 0x05, 0x06, 0x00}, false, kTime, 40, 0});
        FakeDmoConfig config = SourceConfig(script, t);
        config.outputSize = 8;
        Append(config);
        SetTypes(t, t);
        Pulled p = Pull(64);
        EXPECT_EQ(S_OK, p.hr);
        EXPECT_EQ(Bytes({0x01, 0x02, 0x83, 0x04, 0x05, 0x06}), p.bytes);
        EXPECT_TRUE(p.status & kTime);
        EXPECT_EQ(40, p.ts);
        EXPECT_EQ(S_FALSE, Pull(64).hr);
    }
}

// Input split at every pair of points arrives whole at the first DMO, both
// when each piece goes on at once and when all wait at link 0 to be appended.
TEST_F(PipelineTest, PartialSampleGroupsAtTheInputWaitForTheirRest) {
    struct Case {
        const char* name;
        TestType type;
        Bytes stream;
        Bytes expected;
    };
    const Bytes packed = Pattern(12, 0x41);
    const Bytes in32 = Pattern(16, 0x63);
    const Case cases[] = {
        {"packed", MakePcmType(1, 48000, 24), packed, Widen(packed)},
        {"24-in-32", MakeExtensible24Type(1, 48000, 32), in32, SignFixed(in32)},
    };
    for (const Case& c : cases) {
        for (bool fAppend : {false, true}) {
            const size_t n = c.stream.size();
            for (size_t i = 0; i <= n; ++i) {
                for (size_t j = i; j <= n; ++j) {
                    SCOPED_TRACE(std::string(c.name) + (fAppend ? " appended" : " direct") + " split " +
                                 std::to_string(i) + "/" + std::to_string(j));
                    MakeContainer();
                    auto sink = std::make_shared<Sink>();
                    FakeDmoConfig config = SinkConfig(sink, c.type);
                    if (fAppend) {
                        config.inputStreamFlags = kFixed;
                        config.inputSize = DWORD(c.expected.size());
                    }
                    Append(config);
                    SetTypes(c.type, c.type);
                    ASSERT_EQ(S_OK, Push(Slice(c.stream, 0, i)));
                    ASSERT_EQ(S_OK, Push(Slice(c.stream, i, j)));
                    ASSERT_EQ(S_OK, Push(Slice(c.stream, j, n)));
                    EXPECT_EQ(c.expected, sink->All());
                    if (fAppend) {
                        EXPECT_EQ(1u, sink->inputs.size());
                    }
                }
            }
        }
    }
}

// The last DMO writes its 24-in-32 output in pieces that end inside samples.
TEST_F(PipelineTest, PartialSampleGroupsAtTheOutputWaitForTheirRest) {
    const TestType mono24 = MakePcmType(1, 48000, 24);
    const Bytes stream = Pattern(16, 0x11);
    for (size_t i = 0; i <= stream.size(); ++i) {
        for (size_t j = i; j <= stream.size(); ++j) {
            SCOPED_TRACE("split " + std::to_string(i) + "/" + std::to_string(j));
            MakeContainer();
            auto script = std::make_shared<Script>();
            const std::pair<size_t, size_t> pieces[] = {{0, i}, {i, j}, {j, stream.size()}};
            for (auto [from, to] : pieces)
                if (to > from) script->emits.push_back({Slice(stream, from, to), false, 0, 0, 0});
            FakeDmoConfig config = SourceConfig(script, mono24);
            config.outputSize = 16;
            Append(config);
            SetTypes(mono24, mono24);
            Bytes out;
            for (int k = 0; k < 10; ++k) {
                Pulled p = Pull(64);
                if (p.hr == S_FALSE) break;
                ASSERT_EQ(S_OK, p.hr);
                out = Cat(out, p.bytes);
            }
            EXPECT_EQ(Pack(stream), out);
        }
    }
}

// The last node reports no output size: packed output still gets room for a
// whole sample behind the bytes kept from an earlier call.
TEST_F(PipelineTest, PackedOutputMovesWhenTheLastDmoGivesNoOutputSize) {
    const TestType mono24 = MakePcmType(1, 48000, 24);
    const Bytes stream = Pattern(12, 0x31);
    auto script = std::make_shared<Script>();
    for (BYTE b : stream) script->emits.push_back({{b}, false, 0, 0, 0});
    Append(SourceConfig(script, mono24));   // output size 0
    SetTypes(mono24, mono24);
    Bytes out;
    for (int k = 0; k < 40 && out.size() < 9; ++k) out = Cat(out, Pull(64).bytes);
    EXPECT_EQ(Pack(stream), out);
}

TEST_F(PipelineTest, SizesBeyond32BitsAreRefusedAndChangeNothing) {
    struct Case {
        const char* name;
        TestType type;
        Bytes first;      // leaves a partial group behind
        DWORD cbClaimed;  // with that group, more than 32 bits of converted data
        Bytes rest;
        Bytes expected;
    };
    const Case cases[] = {
        {"packed", MakePcmType(1, 48000, 24), {0x01, 0x02}, 0xFFFFFFFFu, {0x83, 0x04, 0x05, 0x06},
         {0x01, 0x02, 0x83, 0xFF, 0x04, 0x05, 0x06, 0x00}},
        {"24-in-32", MakeExtensible24Type(1, 48000, 32), {0x01, 0x02, 0x83}, 0xFFFFFFFDu,
         {0x00, 0x04, 0x05, 0x06, 0xFF}, {0x01, 0x02, 0x83, 0xFF, 0x04, 0x05, 0x06, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeContainer();
        auto sink = std::make_shared<Sink>();
        Append(SinkConfig(sink, c.type));
        SetTypes(c.type, c.type);
        ASSERT_EQ(S_OK, Push(c.first));
        ClaimingBuffer huge;
        huge.cbClaimed = c.cbClaimed;
        EXPECT_EQ(E_OUTOFMEMORY, m_pMo->ProcessInput(0, &huge, 0, 0, 0));
        EXPECT_EQ(1, huge.cRef);
        ASSERT_EQ(S_OK, Push(c.rest));
        EXPECT_EQ(c.expected, sink->All());
    }
}

// Every allocation made while input is converted and appended at link 0 is
// made to fail in turn: a refused call changes nothing, so sending the same
// bytes again gives exactly the stream.
TEST_F(PipelineTest, AllocationFailureWhileTakingInputChangesNothing) {
    struct Case {
        const char* name;
        TestType type;
        Bytes stream;
        size_t cut1, cut2;
        Bytes expected;
    };
    const Bytes packed = Pattern(48, 0x21);
    const Bytes in32 = Pattern(64, 0x05);
    const Case cases[] = {
        {"packed", MakePcmType(1, 48000, 24), packed, 4, 45, Widen(packed)},
        {"24-in-32", MakeExtensible24Type(1, 48000, 32), in32, 5, 61, SignFixed(in32)},
        {"16-bit", MakePcmType(1, 48000, 16), packed, 4, 45, packed},
    };
    for (const Case& c : cases) {
        for (LONG n = 1; n <= 4; ++n) {
            SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(n) + " fails");
            MakeContainer();
            auto sink = std::make_shared<Sink>();
            FakeDmoConfig config = SinkConfig(sink, c.type);
            config.inputStreamFlags = kFixed;
            config.inputSize = DWORD(c.expected.size());   // everything waits at link 0
            Append(config);
            SetTypes(c.type, c.type);
            ASSERT_EQ(S_OK, Push(Slice(c.stream, 0, c.cut1)));
            const Bytes middle = Slice(c.stream, c.cut1, c.cut2);
            QvxTaskMemFailAfter(n);
            const HRESULT hr = Push(middle);
            QvxTaskMemFailAfter(0);
            if (FAILED(hr)) {
                EXPECT_EQ(E_OUTOFMEMORY, hr);
                ASSERT_EQ(S_OK, Push(middle));
            }
            ASSERT_EQ(S_OK, Push(Slice(c.stream, c.cut2, c.stream.size())));
            EXPECT_EQ(c.expected, sink->All());
        }
    }
}

// --- Feeding the first DMO --------------------------------------------------

TEST_F(PipelineTest, FixedSizeInputGoesInTimedChunksAndTheRestWaits) {
    struct Case {
        const char* name;
        TestType type;
        DWORD cbChunk;
        DWORD rate;   // bytes per second
    };
    // Each chunk's times follow from its byte offset, so no rounding adds up.
    const Case cases[] = {
        {"halves round up", MakePcmType(1, 256, 8), 3, 256},   // 117187.5 a chunk
        {"nearest", MakePcmType(2, 44100, 16), 100, 176400},  // 5668.93 a chunk
        {"beyond 32 bits", MakePcmType(1, 1, 8), 215, 1},      // 2.15e9 a chunk
    };
    const REFERENCE_TIME t = 1000000, tl = 9000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = [&c](DWORD cb) { return REFERENCE_TIME((ULONGLONG(cb) * 10000000 + c.rate / 2) / c.rate); };
        MakeContainer();
        auto sink = std::make_shared<Sink>();
        FakeDmoConfig config = SinkConfig(sink, c.type);
        config.inputStreamFlags = kFixed;
        config.inputSize = c.cbChunk;
        Append(config);
        SetTypes(c.type, c.type);

        const DWORD k = c.cbChunk / 2 + 1;
        const Bytes data = Pattern(2 * c.cbChunk + k, 9);
        ASSERT_EQ(S_OK, Push(data, kSync | kTime | kLength, t, tl));
        ASSERT_EQ(2u, sink->inputs.size());
        for (DWORD i = 0; i < 2; ++i) {
            const Received& r = sink->inputs[i];
            EXPECT_EQ(Slice(data, i * c.cbChunk, (i + 1) * c.cbChunk), r.bytes);
            EXPECT_EQ(kSync | kTime | kLength, r.flags);
            EXPECT_EQ(t + d(i * c.cbChunk), r.ts);
            EXPECT_EQ(tl - d(i * c.cbChunk), r.tl);
        }

        // The k bytes left are the front of the next chunk; the time stamp
        // still marks them, the length is that of what is held.
        const Bytes more = Pattern(c.cbChunk - k, 200);
        ASSERT_EQ(S_OK, Push(more, kTime | kLength, 55, 66));
        ASSERT_EQ(3u, sink->inputs.size());
        EXPECT_EQ(Cat(Slice(data, 2 * c.cbChunk, data.size()), more), sink->inputs[2].bytes);
        EXPECT_EQ(kSync | kTime | kLength, sink->inputs[2].flags);
        EXPECT_EQ(t + d(2 * c.cbChunk), sink->inputs[2].ts);
        EXPECT_EQ(d(3 * c.cbChunk) - d(2 * c.cbChunk), sink->inputs[2].tl);
    }
}

// A first DMO that takes one fixed-size chunk at a time: the chunks still
// waiting at link 0 go in while output is taken, and the client is told
// that more output is coming until only a remainder too short for a chunk is
// left.
TEST_F(PipelineTest, ChunksWaitingAtTheInputGoInWhileOutputIsTaken) {
    const TestType pcm = MakePcmType(1, 40000, 16);
    for (DWORD cNodes : {1u, 3u}) {
        SCOPED_TRACE(cNodes);
        MakeContainer();
        FakeDmoConfig first;
        first.Offer(pcm);
        first.inputStreamFlags = kFixed;
        first.inputSize = 10;
        Append(first);
        for (DWORD i = 1; i < cNodes; ++i) {
            FakeDmoConfig next;
            next.Offer(pcm);
            Append(next);
        }
        SetTypes(pcm, pcm);

        const Bytes data = Pattern(57, 3);
        ASSERT_EQ(S_OK, Push(data));
        Bytes out;
        Pulled p{};
        for (int k = 0; k < 50; ++k) {
            p = Pull(1000);
            if (p.hr == S_FALSE) break;
            ASSERT_EQ(S_OK, p.hr);
            out = Cat(out, p.bytes);
            if (!(p.status & kIncomplete)) break;
        }
        EXPECT_EQ(Slice(data, 0, 50), out);
        EXPECT_FALSE(p.status & kIncomplete) << "only a 7-byte remainder is left";
        EXPECT_EQ(S_FALSE, Pull(1000).hr);
    }
}

// Link buffers are used again only once the DMO that took one has let it
// go: a DMO that keeps every buffer it is given keeps its bytes intact.
TEST_F(PipelineTest, ALinkBufferADmoStillHoldsIsNotUsedAgain) {
    const TestType pcm = MakePcmType(1, 40000, 16);
    FakeDmoConfig first;
    first.Offer(pcm);
    Append(first);
    struct Kept {
        std::vector<ComPtr<IMediaBuffer>> buffers;
        std::vector<Bytes> bytes;
    };
    auto kept = std::make_shared<Kept>();
    FakeDmoConfig keeper;
    keeper.Offer(pcm);
    keeper.processInputHook = [kept](FakeDmo&, DWORD, IMediaBuffer* p, DWORD, REFERENCE_TIME, REFERENCE_TIME) {
        kept->buffers.push_back(ComPtr<IMediaBuffer>(p));
        kept->bytes.push_back(BytesOf(p));
        return S_OK;
    };
    Append(keeper);
    SetTypes(pcm, pcm);
    for (BYTE k = 0; k < 6; ++k) {
        ASSERT_EQ(S_OK, Push(Pattern(40, BYTE(10 * k))));
        Pull(100);
    }
    ASSERT_EQ(6u, kept->buffers.size());
    for (size_t i = 0; i < kept->buffers.size(); ++i) {
        EXPECT_EQ(kept->bytes[i], BytesOf(kept->buffers[i].Get())) << "buffer " << i << " was written again";
        for (size_t j = 0; j < i; ++j) EXPECT_NE(kept->buffers[i].Get(), kept->buffers[j].Get());
    }
    ReleaseContainer();   // the DMOs first, then what the hook kept
    kept->buffers.clear();
}

TEST_F(PipelineTest, FixedSizeChunksWithoutAByteRateDropTheirTimes) {
    const TestType t = NonWaveType();
    auto sink = std::make_shared<Sink>();
    FakeDmoConfig config = SinkConfig(sink, t);
    config.inputStreamFlags = kFixed;
    config.inputSize = 10;
    Append(config);
    SetTypes(t, t);
    ASSERT_EQ(S_OK, Push(Pattern(25, 1), kSync | kTime | kLength, 100, 200));
    ASSERT_EQ(2u, sink->inputs.size());
    EXPECT_EQ(kSync | kTime | kLength, sink->inputs[0].flags);
    EXPECT_EQ(0u, sink->inputs[1].flags);
    // Appended input brings its time stamp to the remainder; its length
    // cannot be added to a length that is no longer known.
    ASSERT_EQ(S_OK, Push(Pattern(5, 1), kTime | kLength, 300, 50));
    ASSERT_EQ(3u, sink->inputs.size());
    EXPECT_EQ(kTime, sink->inputs[2].flags);
    EXPECT_EQ(300, sink->inputs[2].ts);
}

TEST_F(PipelineTest, OtherDmosTakeTheWholeBufferOnceItHoldsTheirInputSize) {
    const TestType pcm = MakePcmType(2, 44100, 16);
    auto sink = std::make_shared<Sink>();
    FakeDmoConfig config = SinkConfig(sink, pcm);
    config.inputSize = 40;
    Append(config);
    SetTypes(pcm, pcm);

    const Bytes big = Pattern(132, 3);
    TestBuffer* pIn = TestBuffer::Create(132, big);
    ASSERT_EQ(S_OK, m_pMo->ProcessInput(0, pIn, 0, 0, 0));
    ASSERT_EQ(1u, sink->inputs.size());
    EXPECT_EQ(big, sink->inputs[0].bytes);
    EXPECT_EQ(pIn->Data(), sink->inputs[0].pData);
    pIn->Release();

    const Bytes small = Pattern(28, 90);
    ASSERT_EQ(S_OK, Push(small));
    EXPECT_EQ(1u, sink->inputs.size()) << "fewer bytes than the input size wait";
    const Bytes rest = Pattern(16, 60);
    ASSERT_EQ(S_OK, Push(rest));
    ASSERT_EQ(2u, sink->inputs.size());
    EXPECT_EQ(Cat(small, rest), sink->inputs[1].bytes);
}

// --- Inner links ------------------------------------------------------------

TEST_F(PipelineTest, NodeIsAskedForOutputOnlyWithRoomForItsOutputSize) {
    const TestType pcm = MakePcmType(2, 44100, 16);
    struct Case {
        DWORD cbWritten;   // into a 16384-byte link buffer
        int expectedCalls;
    };
    for (const Case& c : {Case{8384, 1}, Case{6384, 2}}) {
        SCOPED_TRACE(c.cbWritten);
        MakeContainer();
        auto script = std::make_shared<Script>();
        script->emits.push_back({Pattern(c.cbWritten, 1)});
        script->emits.push_back({Pattern(c.cbWritten, 2)});
        FakeDmoConfig source = SourceConfig(script, pcm);
        source.outputSize = 10000;
        FakeDmo* pSource = Append(source);
        auto sink = std::make_shared<Sink>();
        sink->open = false;
        Append(SinkConfig(sink, pcm));
        SetTypes(pcm, pcm);

        EXPECT_EQ(S_FALSE, Pull(100).hr);
        EXPECT_EQ(size_t(c.expectedCalls), pSource->CallCount("ProcessOutput"));
        sink->open = true;
        EXPECT_EQ(S_FALSE, Pull(100).hr);
        EXPECT_EQ(Cat(Pattern(c.cbWritten, 1), Pattern(c.cbWritten, 2)), sink->All());
    }
}

TEST_F(PipelineTest, LinkTimesAreCarriedFromTheDmoOutput) {
    const TestType pcm = MakePcmType(2, 44100, 16);   // 176400 bytes per second
    const TestType other = NonWaveType();
    const DWORD L = 100;
    struct Case {
        const char* name;
        TestType type;
        Emit first, second;
        DWORD flags;
        REFERENCE_TIME ts, tl;
    };
    const Case cases[] = {
        {"byte rate", pcm, {Pattern(L, 1), false, 0}, {Pattern(L, 2), false, kSync | kTime, 50000, 7},
         kSync | kTime | kLength, 50000 - 5669, 11338},
        {"no byte rate, lengths known", other, {Pattern(L, 1), false, kLength, 0, 300},
         {Pattern(L, 2), false, kTime | kLength, 50000, 400}, kTime | kLength, 50000, 700},
        {"no byte rate, a length missing", other, {Pattern(L, 1), false, 0},
         {Pattern(L, 2), false, kTime | kLength, 50000, 400}, kTime, 50000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeContainer();
        auto script = std::make_shared<Script>();
        script->emits = {c.first, c.second};
        Append(SourceConfig(script, c.type));
        auto sink = std::make_shared<Sink>();
        sink->open = false;
        Append(SinkConfig(sink, c.type));
        SetTypes(c.type, c.type);
        Pull(100);
        sink->open = true;
        Pull(100);
        ASSERT_EQ(1u, sink->inputs.size());
        const Received& r = sink->inputs[0];
        EXPECT_EQ(Cat(Pattern(L, 1), Pattern(L, 2)), r.bytes);
        EXPECT_EQ(c.flags, r.flags);
        EXPECT_EQ(c.ts, r.ts);
        if (c.flags & kLength) {
            EXPECT_EQ(c.tl, r.tl);
        }
    }
}

// Data waiting at a later link moves even when the links before it are quiet.
TEST_F(PipelineTest, EveryInnerLinkIsPumped) {
    const TestType pcm = MakePcmType(2, 44100, 16);
    FakeDmoConfig plain;
    plain.Offer(pcm);
    Append(plain);
    Append(plain);
    auto sink = std::make_shared<Sink>();
    sink->open = false;
    Append(SinkConfig(sink, pcm));
    SetTypes(pcm, pcm);
    const Bytes data = Pattern(48, 1);
    ASSERT_EQ(S_OK, Push(data));
    EXPECT_TRUE(sink->inputs.empty());
    sink->open = true;
    EXPECT_EQ(S_FALSE, Pull(100).hr);
    EXPECT_EQ(data, sink->All());
}

TEST_F(PipelineTest, FailingProcessOutputMeansNothingProduced) {
    const TestType pcm = MakePcmType(2, 44100, 16);
    for (size_t failing : {0u, 1u}) {
        SCOPED_TRACE(failing);
        MakeContainer();
        FakeDmoConfig configs[2];
        for (FakeDmoConfig& c : configs) c.Offer(pcm);
        configs[failing].forcedResults["ProcessOutput"] = E_FAIL;
        FakeDmo* pFirst = Append(configs[0]);
        Append(configs[1]);
        SetTypes(pcm, pcm);
        ASSERT_EQ(S_OK, Push(Pattern(64, 1), kTime, 10, 0));
        EXPECT_EQ(S_FALSE, Pull(100).hr);
        EXPECT_EQ(S_FALSE, Pull(100).hr);
        EXPECT_TRUE(pFirst->CallCount("ProcessOutput") > 0);
    }
}

// --- Output to the client ---------------------------------------------------

// Two 64-byte blocks through client buffers of every size up to and past one
// block: the first part of a block carries its flags and times, later parts
// only the incomplete flag, and a call that delivers bytes never says S_FALSE.
TEST_F(PipelineTest, ClientBuffersOfAnySizeGetEveryByteOnce) {
    struct Case {
        const char* name;
        TestType type;
        REFERENCE_TIME dBlock;   // duration of one 64-byte block at the last DMO
        bool packed;
    };
    const Case cases[] = {
        {"16-bit", MakePcmType(1, 40000, 16), 8000, false},
        {"packed 24-bit", MakePcmType(1, 40000, 24), 4000, true},
    };
    for (const Case& c : cases) {
        const Bytes blocks[2] = {Pattern(64, 1), Pattern(64, 77)};
        const Bytes all = c.packed ? Pack(Cat(blocks[0], blocks[1])) : Cat(blocks[0], blocks[1]);
        const size_t cbBlockOut = all.size() / 2;
        std::vector<DWORD> capacities;
        for (DWORD cb = 1; cb <= 65; ++cb) capacities.push_back(cb);
        capacities.push_back(128);
        for (DWORD cb : capacities) {
            SCOPED_TRACE(std::string(c.name) + ", client buffer " + std::to_string(cb));
            MakeContainer();
            auto script = std::make_shared<Script>();
            script->emits.push_back({blocks[0], false, kSync | kTime, 1000, 0});
            script->emits.push_back({blocks[1], false, kTime, 2000, 0});
            FakeDmoConfig config = SourceConfig(script, c.type);
            config.outputSize = 64;
            Append(config);
            SetTypes(c.type, c.type);

            Bytes out;
            int firstParts = 0;
            for (int k = 0; k < 400; ++k) {
                Pulled p = Pull(cb);
                if (p.hr == S_FALSE) {
                    EXPECT_TRUE(p.bytes.empty());
                    break;
                }
                ASSERT_EQ(S_OK, p.hr);
                if (out.size() % cbBlockOut == 0 && !p.bytes.empty()) {
                    const size_t block = out.size() / cbBlockOut;
                    ++firstParts;
                    EXPECT_EQ(block == 0 ? 1000 : 2000, p.ts);
                    EXPECT_EQ((block == 0 ? kSync : 0) | kTime | kLength, p.status & ~kIncomplete);
                    EXPECT_EQ(c.dBlock * DWORD(p.bytes.size() > cbBlockOut ? 2 : 1), p.tl);
                    if (p.bytes.size() < cbBlockOut) {
                        EXPECT_TRUE(p.status & kIncomplete);
                    }
                } else if (!p.bytes.empty()) {
                    EXPECT_EQ(kIncomplete, p.status) << "a later part carries no flags or times";
                }
                out = Cat(out, p.bytes);
            }
            EXPECT_EQ(all, out);
            // Packed output is collected to fill the client's room once
            // packed: both blocks come as one from 94 bytes of room on.
            EXPECT_EQ((c.packed ? cb >= 94 : cb >= 128) ? 1 : 2, firstParts);
        }
    }
}

// --- Discontinuity ----------------------------------------------------------

TEST_F(PipelineTest, DiscontinuityDrainsThenAcceptsAgain) {
    const TestType pcm = MakePcmType(1, 40000, 16);
    struct Case {
        const char* name;
        DWORD cbInput;
        bool flushed;   // bytes were still waiting at the inner link
    };
    for (const Case& c : {Case{"inner link holds a remainder", 100, false}, Case{"all drained", 128, false}}) {
        SCOPED_TRACE(c.name);
        MakeContainer();
        FakeDmoConfig plain, chunked;
        plain.Offer(pcm);
        chunked.Offer(pcm);
        chunked.inputStreamFlags = kFixed;
        chunked.inputSize = 64;
        FakeDmo* const pDmos[] = {Append(plain), Append(plain), Append(chunked)};
        SetTypes(pcm, pcm);
        for (FakeDmo* p : pDmos) p->ClearCalls();

        const Bytes data = Pattern(c.cbInput, 1);
        ASSERT_EQ(S_OK, Push(data));
        ASSERT_EQ(S_OK, m_pMo->Discontinuity(0));
        EXPECT_FALSE(Accepting());
        EXPECT_EQ(DMO_E_NOTACCEPTING, Push(Pattern(4, 1)));
        EXPECT_EQ(DMO_E_NOTACCEPTING, m_pMo->Discontinuity(0));

        Bytes out;
        Pulled p;
        for (int k = 0; k < 10; ++k) {
            p = Pull(1000);
            if (p.hr != S_OK) break;
            out = Cat(out, p.bytes);
        }
        EXPECT_EQ(S_FALSE, p.hr);
        // The stream ends whole: a remainder shorter than the last DMO's
        // block goes in as a last, shorter block, and nothing is flushed.
        EXPECT_EQ(data, out);
        for (const FakeDmo* pDmo : pDmos) EXPECT_EQ(c.flushed ? 1u : 0u, pDmo->CallCount("Flush"));
        EXPECT_TRUE(Accepting());

        const Bytes next = Pattern(64, 150);
        ASSERT_EQ(S_OK, Push(next));
        p = Pull(1000);
        EXPECT_EQ(S_OK, p.hr);
        EXPECT_EQ(next, p.bytes) << "nothing of the old stream is joined to the new one";
    }
}

// --- Re-blocking ------------------------------------------------------------

class ReblockTest : public PipelineTest {
protected:
    // A scripted DMO with the given name in front of a closed sink.
    void Build(const char* pszName, DWORD sinkChunk = 0) {
        MakeContainer();
        script = std::make_shared<Script>();
        script->endless = true;
        sink = std::make_shared<Sink>();
        sink->open = false;
        Append(SourceConfig(script, pcm), pszName);
        FakeDmoConfig config = SinkConfig(sink, pcm);
        if (sinkChunk) {
            config.inputStreamFlags = kFixed;
            config.inputSize = sinkChunk;
        }
        Append(config);
        SetTypes(pcm, pcm);
    }
    void Play(std::initializer_list<Emit> emits) {
        for (const Emit& e : emits) {
            script->emits.push_back(e);
            Pull(100);
            EXPECT_TRUE(script->emits.empty()) << "the DMO was not asked";
        }
    }
    Bytes Drain() {
        sink->open = true;
        sink->budget = -1;
        Pull(100);
        return sink->All();
    }

    const TestType pcm = MakePcmType(2, 44100, 16);
    std::shared_ptr<Script> script;
    std::shared_ptr<Sink> sink;
};

TEST_F(ReblockTest, OnlyTheTwoNamedDmosHaveTheirOutputJoined) {
    const Bytes A = Pattern(100, 1), B = Pattern(100, 101), C = Pattern(50, 201);
    struct Case {
        const char* name;
        bool reblocked;
    };
    const Case cases[] = {
        {"SpazDownMixer", true},
        {"Spatializer UltraPC HD Processor", true},
        {"SpazDownMixer ", false},
        {"spazdownmixer", false},
        {"Spatializer UltraPC HD", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(no name)");
        Build(c.name);
        Play({{A}, {B, true}});
        EXPECT_EQ(c.reblocked ? Cat(A, B) : B, Drain());
        // The store was emptied: a later block comes alone.
        sink->inputs.clear();
        Play({{C, true}});
        EXPECT_EQ(C, Drain());
    }
}

TEST_F(ReblockTest, FailureLeavesTheLinkAsItWas) {
    const Bytes A = Pattern(100, 1), B = Pattern(100, 101), C = Pattern(40, 201);
    for (HRESULT hr : {E_FAIL, DMO_E_NOTACCEPTING}) {
        for (const Bytes& junk : {Bytes(), Pattern(30, 250), Pattern(300, 250)}) {
            SCOPED_TRACE(testing::Message() << std::hex << hr << " after writing " << std::dec << junk.size());
            Build("SpazDownMixer");
            Play({{A}, {B, true}, {junk, true, 0, 0, 0, hr}});
            EXPECT_EQ(Cat(A, B), Drain());
            sink->inputs.clear();
            Play({{C, true}});
            EXPECT_EQ(C, Drain()) << "nothing of the old bytes was left in the store";
        }
    }
}

TEST_F(ReblockTest, OutputAppendedBehindTheOldBytesIsKeptAsItIs) {
    const Bytes A = Pattern(100, 1), B = Pattern(100, 101), C = Pattern(50, 201);
    Build("SpazDownMixer");
    Play({{A}, {C}, {B, true}});
    EXPECT_EQ(Cat(Cat(A, C), B), Drain());
}

// Output beyond the link buffer's capacity waits in the store; bytes still
// held in the link buffer when the DMO is next asked are older than it.
TEST_F(ReblockTest, OverflowKeepsTheOrderOfTheBytes) {
    const Bytes P = Pattern(10000, 1), Q = Pattern(10000, 2), Z = Pattern(4576, 3);
    Build("SpazDownMixer", 4096);
    Play({{P}, {Q, true}});   // 20000 bytes for a 16384-byte link
    sink->budget = 1;
    sink->open = true;
    script->emits.push_back({Z, true});
    Pull(100);                 // one chunk goes on, then the DMO is asked again
    EXPECT_TRUE(script->emits.empty());
    EXPECT_EQ(1u, sink->inputs.size());
    script->emits.push_back({Bytes(), true});   // S_OK with nothing new lets the store out
    const Bytes all = Drain();
    EXPECT_EQ(Cat(Cat(P, Q), Z), all);
}

// The next DMO takes the whole link buffer while part of the re-blocked
// output still waits in the store: that part leaves before newer output,
// and it leaves even when the DMO gives nothing more.
TEST_F(ReblockTest, StoredBytesLeaveBeforeNewerOutput) {
    const Bytes P = Pattern(10000, 1), Q = Pattern(10000, 2), C = Pattern(3000, 3);
    for (bool fMore : {true, false}) {
        SCOPED_TRACE(fMore ? "the DMO writes more" : "the DMO gives nothing more");
        Build("SpazDownMixer");
        Play({{P}, {Q, true}});   // 20000 bytes for a 16384-byte link
        sink->open = true;
        if (fMore) script->emits.push_back({C, true});
        const Bytes all = Drain();
        EXPECT_EQ(fMore ? Cat(Cat(P, Q), C) : Cat(P, Q), all);
    }
}

TEST_F(ReblockTest, LastDmoJoiningOntoClientBytesIsOutput) {
    MakeContainer();
    auto script2 = std::make_shared<Script>();
    script2->emits.push_back({Pattern(10, 50), true, kTime, 99, 0});
    Append(SourceConfig(script2, pcm), "SpazDownMixer");
    SetTypes(pcm, pcm);
    const Bytes old = Pattern(10, 1);
    Pulled p = Pull(100, old);
    EXPECT_EQ(S_OK, p.hr) << "bytes were written";
    EXPECT_EQ(Cat(old, Pattern(10, 50)), p.bytes);
    EXPECT_EQ(S_FALSE, Pull(100).hr);
}

// The last DMO has produced output in this call when asking it again fails
// for lack of memory: what it made is still delivered, and it is asked again
// on the next call.
TEST_F(ReblockTest, OutputMadeBeforeAFailureIsDelivered) {
    MakeContainer();
    auto script2 = std::make_shared<Script>();
    script2->emits.push_back({Pattern(10, 1), false, kTime, 99, 0});
    script2->emits.push_back({Bytes(), false, 0, 0, 0, E_OUTOFMEMORY});
    script2->emits.push_back({Pattern(10, 50), false, 0, 0, 0});
    Append(SourceConfig(script2, pcm), "SpazDownMixer");
    SetTypes(pcm, pcm);
    Pulled p = Pull(100);
    EXPECT_EQ(S_OK, p.hr);
    EXPECT_EQ(Pattern(10, 1), p.bytes);
    EXPECT_EQ(kTime | kLength | kIncomplete, p.status);
    EXPECT_EQ(99, p.ts);
    EXPECT_EQ(Pattern(10, 50), Pull(100).bytes);
    EXPECT_EQ(S_FALSE, Pull(100).hr);
}

// A re-blocked DMO whose store cannot grow is not asked, so its output waits.
TEST_F(ReblockTest, NoRoomInTheStoreLeavesTheOutputWithTheDmo) {
    MakeContainer();
    auto script2 = std::make_shared<Script>();
    script2->emits.push_back({Pattern(10, 1), false, kTime, 99, 0});
    Append(SourceConfig(script2, pcm), "SpazDownMixer");
    SetTypes(pcm, pcm);
    ASSERT_EQ(S_OK, m_pMo->AllocateStreamingResources());
    QvxTaskMemFailAfter(1);
    Pulled p = Pull(100);
    QvxTaskMemFailAfter(0);
    EXPECT_EQ(E_OUTOFMEMORY, p.hr);
    EXPECT_EQ(0, script2->calls);
    EXPECT_EQ(Pattern(10, 1), Pull(100).bytes);
}

// --- Buffers kept by hosted DMOs --------------------------------------------

TEST_F(PipelineTest, KeptInputBufferMayBeReleasedLaterOnAnotherThread) {
    struct Case {
        const char* name;
        TestType type;
        Bytes in;
        Bytes held;
    };
    const Case cases[] = {
        {"client's buffer", MakePcmType(1, 48000, 16), Pattern(32, 1), Pattern(32, 1)},
        {"container's own buffer", MakePcmType(1, 48000, 24), Pattern(30, 1), Widen(Pattern(30, 1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeContainer();
        auto kept = std::make_shared<std::vector<IMediaBuffer*>>();
        FakeDmoConfig config;
        config.Offer(c.type);
        config.processInputHook = [kept](FakeDmo&, DWORD, IMediaBuffer* p, DWORD, REFERENCE_TIME, REFERENCE_TIME) {
            p->AddRef();
            kept->push_back(p);
            return S_OK;
        };
        config.inputStatusHook = [](FakeDmo&, DWORD, DWORD* pdw) {
            *pdw = DMO_INPUT_STATUSF_ACCEPT_DATA;
            return S_OK;
        };
        Append(config);
        SetTypes(c.type, c.type);
        ASSERT_EQ(S_OK, Push(c.in));
        ReleaseContainer();   // the container and the DMO's node are gone
        ASSERT_EQ(1u, kept->size());
        Bytes seen;
        std::thread t([&] {
            seen = BytesOf((*kept)[0]);
            (*kept)[0]->Release();
        });
        t.join();
        EXPECT_EQ(c.held, seen);
    }
}

}  // namespace
