// The container with client buffers and hosted DMOs that behave as the
// Windows runtime's do: buffers that need both out arguments of
// GetBufferAndLength, one buffer object used again for every sample without
// counting references, and DMOs whose optional calls answer E_NOTIMPL.
#include "chain/DmoManager.h"

#include "kit/BareContainer.h"
#include "kit/FakeDmo.h"
#include "kit/QvxTest.h"
#include "kit/RuntimeDoubles.h"
#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"
#include "support/ComPtr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

constexpr DWORD kFixed = DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE;
constexpr DWORD kStamps = DMO_INPUT_DATA_BUFFERF_SYNCPOINT | DMO_INPUT_DATA_BUFFERF_TIME;

Bytes Pattern(size_t n, BYTE first) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = BYTE(first + i * 11);
    return v;
}

// Empty when equal; otherwise the sizes and the first byte that differs.
std::string Difference(const Bytes& got, const Bytes& want) {
    if (got == want) return std::string();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return std::to_string(got.size()) + " bytes, expected " + std::to_string(want.size()) +
           "; first difference at byte " + std::to_string(i);
}

Bytes Join(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A hosted DMO that copies what it is given inside ProcessInput, keeps no
// reference to the buffer and produces nothing; it takes `budget` inputs
// (all when negative) and then reports that it accepts none.
struct Sink {
    std::vector<Bytes> inputs;
    int budget = -1;
};

FakeDmoConfig SinkConfig(const std::shared_ptr<Sink>& sink, const TestType& t, DWORD cbBlock) {
    FakeDmoConfig c;
    c.Offer(t);
    c.inputStreamFlags = kFixed;
    c.inputSize = cbBlock;
    c.inputStatusHook = [sink](FakeDmo&, DWORD, DWORD* pdw) {
        *pdw = sink->budget != 0 ? DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA) : 0;
        return S_OK;
    };
    c.processInputHook = [sink](FakeDmo&, DWORD, IMediaBuffer* p, DWORD, REFERENCE_TIME, REFERENCE_TIME) {
        BYTE* pb = nullptr;
        DWORD cb = 0;
        if (FAILED(p->GetBufferAndLength(&pb, &cb)) || !pb) return E_FAIL;
        sink->inputs.emplace_back(pb, pb + cb);
        if (sink->budget > 0) --sink->budget;
        return S_OK;
    };
    c.forcedResults["ProcessOutput"] = S_FALSE;
    return c;
}

FakeDmoConfig PassThrough(const TestType& t, DWORD cbBlock = 0, DWORD cbOutputSize = 0) {
    FakeDmoConfig c;
    c.Offer(t);
    if (cbBlock) {
        c.inputStreamFlags = kFixed;
        c.inputSize = cbBlock;
    }
    c.outputSize = cbOutputSize;
    return c;
}

class RuntimeQuirksTest : public QvxTest {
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
        for (IMediaObject* p : m_dmos) p->Release();
        m_dmos.clear();
    }

    void Append(IMediaObject* pDmo) {
        m_dmos.push_back(pDmo);
        EXPECT_EQ(S_OK, m_pChain->AppendDmo(pDmo, nullptr, 0, 0, nullptr, nullptr));
    }
    FakeDmo* AppendFake(const FakeDmoConfig& config) {
        FakeDmo* p = FakeDmo::Create(config);
        Append(p);
        return p;
    }
    RuntimeStyleDmo* AppendRuntimeStyle(const FakeDmoConfig& config) {
        RuntimeStyleDmo* p = RuntimeStyleDmo::Create(config);
        Append(p);
        return p;
    }

    void SetTypes(const TestType& t) {
        ASSERT_EQ(S_OK, m_pMo->SetInputType(0, t.Get(), 0));
        ASSERT_EQ(S_OK, m_pMo->SetOutputType(0, t.Get(), 0));
    }

    // Everything ProcessOutput gives until it answers S_FALSE, through a
    // runtime buffer of the given room; false when the container failed.
    bool Drain(DWORD cbRoom, Bytes* pOut) {
        TestBuffer out(TestBuffer::RuntimeStyle(), cbRoom);
        for (int i = 0; i < 100000; ++i) {
            out.SetLength(0);
            DMO_OUTPUT_DATA_BUFFER e = {};
            e.pBuffer = &out;
            DWORD dwStatus = 0;
            const HRESULT hr = m_pMo->ProcessOutput(0, 1, &e, &dwStatus);
            if (FAILED(hr)) {
                ADD_FAILURE() << "ProcessOutput " << std::hex << hr;
                return false;
            }
            const Bytes got = out.Bytes();
            pOut->insert(pOut->end(), got.begin(), got.end());
            if (hr == S_FALSE) {
                EXPECT_TRUE(got.empty()) << "S_FALSE with output";
                EXPECT_EQ(0, out.Outstanding()) << "the client's output buffer is still held";
                return true;
            }
        }
        ADD_FAILURE() << "ProcessOutput never answers S_FALSE";
        return false;
    }

    // The client loop: after each sample the output is taken until S_FALSE;
    // DMO_E_NOTACCEPTING means take output, then give the sample again.
    // Before each ProcessInput, `before` may act on the input buffer; after
    // it, `after` may check it. A discontinuity ends the stream.
    struct Client {
        DWORD cbOutRoom = 4096;
        std::function<TestBuffer*(size_t iSample, const Bytes& sample)> input;
        std::function<void(TestBuffer*)> after;
        std::function<void()> beforeEnd;
        bool fDrainEach = true;   // false: the next sample follows at once
    };
    Bytes Stream(const std::vector<Bytes>& samples, const Client& client) {
        Bytes out;
        for (size_t i = 0; i < samples.size(); ++i) {
            TestBuffer* pIn = client.input(i, samples[i]);
            HRESULT hr = S_OK;
            for (int tries = 0; tries < 100; ++tries) {
                hr = m_pMo->ProcessInput(0, pIn, kStamps, REFERENCE_TIME(i) * 1000, 0);
                if (hr != HRESULT(DMO_E_NOTACCEPTING)) break;
                if (!Drain(client.cbOutRoom, &out)) return out;
            }
            EXPECT_EQ(S_OK, hr) << "sample " << i;
            if (client.after) client.after(pIn);
            if (client.fDrainEach && !Drain(client.cbOutRoom, &out)) return out;
        }
        if (client.beforeEnd) client.beforeEnd();
        EXPECT_EQ(S_OK, m_pMo->Discontinuity(0));
        Drain(client.cbOutRoom, &out);
        return out;
    }

    BareContainer m_c;
    CQvxDmoManager*& m_pMgr = m_c.pMgr;
    ComPtr<IMediaObject>& m_pMo = m_c.pMo;
    ComPtr<IQvxDmoManager>& m_pChain = m_c.pChain;
    std::vector<IMediaObject*> m_dmos;
};

// Every place that reads a client's buffer, or the container's wrapper
// around one, asks for both the data and the length: input and output,
// wrapped and copied, converted and not, direct and through the container's
// own output buffer.
TEST_F(RuntimeQuirksTest, ClientBuffersAreAlwaysAskedForDataAndLength) {
    const TestType pcm16 = MakePcmType(2, 40000, 16);
    const TestType packed = MakePcmType(2, 48000, 24);
    struct Case {
        const char* name;
        TestType type;
        std::vector<FakeDmoConfig> chain;
        DWORD cbOutRoom;
    };
    const Case cases[] = {
        {"empty chain", pcm16, {}, 4096},
        {"empty chain, output in pieces", pcm16, {}, 52},
        {"one DMO, straight into the client's buffer", pcm16, {PassThrough(pcm16)}, 4096},
        {"one DMO, through the container's buffer", pcm16, {PassThrough(pcm16, 0, 64)}, 40},
        {"fixed blocks with a remainder", pcm16, {PassThrough(pcm16, 24)}, 4096},
        {"three DMOs", pcm16, {PassThrough(pcm16), PassThrough(pcm16, 8), PassThrough(pcm16)}, 100},
        {"packed 24-bit", packed, {PassThrough(packed)}, 4096},
        {"packed 24-bit, fixed blocks", packed, {PassThrough(packed, 16)}, 60},
    };
    // 384 bytes: whole blocks for every fixed-block DMO below; each buffer
    // holds whole packed 24-bit stereo frames.
    const std::vector<Bytes> samples = {Pattern(102, 1), Pattern(36, 2), Pattern(240, 3), Pattern(6, 4)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeContainer();
        for (const FakeDmoConfig& config : c.chain) AppendFake(config);
        SetTypes(c.type);
        // Kept to the end of the test: a container that holds one fails
        // cleanly here instead of reading freed memory.
        std::vector<std::unique_ptr<TestBuffer>> inputs;
        Client client;
        client.cbOutRoom = c.cbOutRoom;
        client.input = [&](size_t, const Bytes& s) {
            inputs.push_back(std::make_unique<TestBuffer>(TestBuffer::RuntimeStyle(), DWORD(s.size()), s));
            return inputs.back().get();
        };
        EXPECT_EQ("", Difference(Stream(samples, client), Join(samples)));
        ReleaseContainer();
    }
}

// One buffer object carries every sample and counts no references. What the
// container keeps beyond ProcessInput (a remainder shorter than the first
// DMO's block, blocks the first DMO has not taken yet) is its own copy: the
// DMO receives the bytes as they were given, however the client rewrites its
// buffer afterwards, and the container holds no reference to it between
// calls. At the end of the stream the remainder still comes from the copy.
TEST_F(RuntimeQuirksTest, InputKeptBeyondTheCallIsTheContainersOwnCopy) {
    const TestType pcm16 = MakePcmType(1, 40000, 16);
    constexpr DWORD kBlock = 20;
    struct Case {
        const char* name;
        int budget;   // inputs the first DMO takes before it stops accepting
        std::vector<Bytes> samples;
    };
    const Case cases[] = {
        {"remainders", -1, {Pattern(2 * kBlock + 6, 1), Pattern(kBlock + 10, 2), Pattern(4, 3), Pattern(kBlock, 4)}},
        {"blocks not taken yet", 1, {Pattern(3 * kBlock + 2, 5), Pattern(kBlock, 6)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeContainer();
        auto sink = std::make_shared<Sink>();
        sink->budget = c.budget;
        AppendFake(SinkConfig(sink, pcm16, kBlock));
        SetTypes(pcm16);

        TestBuffer reused(TestBuffer::RuntimeStyle(), 1024);
        Client client;
        client.input = [&](size_t, const Bytes& s) {
            reused.Refill(s);
            return &reused;
        };
        client.after = [&](TestBuffer* p) {
            EXPECT_EQ(0, p->Outstanding()) << "the container still holds the client's buffer";
            // The client is done with the sample: the memory is rewritten at once.
            p->Refill(Bytes(p->Bytes().size(), 0xEE));
            sink->budget = -1;
        };
        client.beforeEnd = [&] {
            reused.Refill(Bytes(64, 0xDD));
            reused.Retire();
        };
        Stream(c.samples, client);
        const Bytes all = Join(c.samples);
        EXPECT_EQ("", Difference(Join(sink->inputs), all)) << "the first DMO must see every byte once, as given";
        size_t cbTaken = 0;
        for (size_t i = 0; i < sink->inputs.size(); ++i) {
            cbTaken += sink->inputs[i].size();
            if (cbTaken < all.size()) {
                EXPECT_EQ(kBlock, sink->inputs[i].size()) << "block " << i;
            }
        }
        ReleaseContainer();
    }
}

// The runtime's DMOs answer E_NOTIMPL to GetInputStatus: that counts as
// accepting, and their ProcessInput decides (DMO_E_NOTACCEPTING while they
// hold a buffer). They also answer E_NOTIMPL to Get*CurrentType and to size
// queries before their types are set. Wherever such a DMO stands in the
// chain, every byte comes through once and in order.
TEST_F(RuntimeQuirksTest, DmosWithoutInputStatusAreFedAndProcessInputDecides) {
    const TestType pcm16 = MakePcmType(2, 40000, 16);
    struct Case {
        const char* name;
        std::vector<bool> chain;   // true: a runtime-style DMO
    };
    const Case cases[] = {
        {"alone", {true}},
        {"first", {true, false}},
        {"in the middle", {false, true, false}},
        {"two in a row", {true, true}},
    };
    const std::vector<Bytes> samples = {Pattern(400, 1), Pattern(4, 2), Pattern(1000, 3), Pattern(96, 4)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeContainer();
        // Appended before the container has types: size queries fail then.
        for (bool fRuntime : c.chain) {
            if (fRuntime)
                AppendRuntimeStyle(PassThrough(pcm16, 0, 128));
            else
                AppendFake(PassThrough(pcm16));
        }
        SetTypes(pcm16);
        std::vector<std::unique_ptr<TestBuffer>> inputs;
        Client client;
        client.cbOutRoom = 256;
        client.input = [&](size_t, const Bytes& s) {
            inputs.push_back(std::make_unique<TestBuffer>(TestBuffer::RuntimeStyle(), DWORD(s.size()), s));
            return inputs.back().get();
        };
        EXPECT_EQ("", Difference(Stream(samples, client), Join(samples)));
        ReleaseContainer();
    }
}

// A decoder as the runtime ships one: no input status, a copy of each input
// taken inside ProcessInput, DMO_E_NOTACCEPTING until ProcessOutput has
// consumed it, output in whole frames only (the rest at the end of the
// stream). The client gives samples back to back from one buffer that it
// rewrites after every call. Whether the container keeps a refused sample
// (as its own copy) or refuses it too, every byte comes out once, in order,
// and the container never holds the client's buffer between calls.
// Gives whole frames, and its last, partial frame once told that the
// stream ends.
struct Decoder {
    Bytes held, pending;
    bool holding = false, ended = false;
    size_t cTold = 0;
};

FakeDmoConfig DecoderConfig(const std::shared_ptr<Decoder>& d, const TestType& t, DWORD cbFrame) {
    FakeDmoConfig c;
    c.Offer(t);
    c.processInputHook = [d](FakeDmo&, DWORD, IMediaBuffer* p, DWORD, REFERENCE_TIME, REFERENCE_TIME) {
        if (d->holding) return HRESULT(DMO_E_NOTACCEPTING);
        BYTE* pb = nullptr;
        DWORD cb = 0;
        if (FAILED(p->GetBufferAndLength(&pb, &cb)) || !pb) return E_FAIL;
        d->held.assign(pb, pb + cb);
        d->holding = true;
        d->ended = false;
        return S_OK;
    };
    c.processOutputHook = [d, cbFrame](FakeDmo& dmo, DWORD, DWORD, DMO_OUTPUT_DATA_BUFFER* pOut, DWORD*) {
        if (dmo.CallCount("Discontinuity") != d->cTold) {
            d->cTold = dmo.CallCount("Discontinuity");
            d->ended = true;
        }
        d->pending.insert(d->pending.end(), d->held.begin(), d->held.end());
        d->held.clear();
        d->holding = false;
        pOut[0].dwStatus = 0;
        IMediaBuffer* p = pOut[0].pBuffer;
        BYTE* pb = nullptr;
        DWORD cb = 0, cbMax = 0;
        if (!p || FAILED(p->GetBufferAndLength(&pb, &cb)) || FAILED(p->GetMaxLength(&cbMax))) return S_FALSE;
        DWORD n = DWORD(std::min<size_t>(cbMax - cb, d->pending.size()));
        if (!d->ended) n -= n % cbFrame;
        if (n == 0) return S_FALSE;
        std::copy(d->pending.begin(), d->pending.begin() + n, pb + cb);
        p->SetLength(cb + n);
        d->pending.erase(d->pending.begin(), d->pending.begin() + n);
        if (d->pending.size() >= (d->ended ? 1 : cbFrame)) pOut[0].dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
        return S_OK;
    };
    c.forcedResults["Discontinuity"] = S_OK;
    return c;
}

TEST_F(RuntimeQuirksTest, SamplesADecoderRefusesAreKeptAsGivenOrRefused) {
    const TestType pcm16 = MakePcmType(2, 40000, 16);
    for (DWORD cNodes : {1u, 2u}) {
        SCOPED_TRACE(cNodes);
        MakeContainer();
        auto decoder = std::make_shared<Decoder>();
        AppendRuntimeStyle(DecoderConfig(decoder, pcm16, 64));
        if (cNodes == 2) AppendFake(PassThrough(pcm16));
        SetTypes(pcm16);
        TestBuffer reused(TestBuffer::RuntimeStyle(), 1024);
        Client client;
        client.fDrainEach = false;
        client.input = [&](size_t, const Bytes& sample) {
            reused.Refill(sample);
            return &reused;
        };
        client.after = [&](TestBuffer* p) {
            EXPECT_EQ(0, p->Outstanding()) << "the container still holds the client's buffer";
            p->Refill(Bytes(p->Bytes().size(), 0xEE));
        };
        const std::vector<Bytes> samples = {Pattern(100, 1), Pattern(40, 2), Pattern(300, 3), Pattern(8, 4),
                                            Pattern(64, 5)};
        EXPECT_EQ("", Difference(Stream(samples, client), Join(samples)));
        ReleaseContainer();
    }
}

// Only E_NOTIMPL means "ProcessInput decides": any other failure of the first
// DMO's GetInputStatus still means it takes nothing, and the container says so.
TEST_F(RuntimeQuirksTest, OtherInputStatusFailuresStillMeanNotAccepting) {
    const TestType pcm16 = MakePcmType(2, 40000, 16);
    for (HRESULT hrStatus : {E_FAIL, E_UNEXPECTED, HRESULT(DMO_E_TYPE_NOT_SET)}) {
        SCOPED_TRACE(hrStatus);
        MakeContainer();
        FakeDmoConfig config = PassThrough(pcm16);
        config.forcedResults["GetInputStatus"] = hrStatus;
        FakeDmo* pDmo = AppendFake(config);
        SetTypes(pcm16);
        TestBuffer* pIn = TestBuffer::Create(40, Pattern(40, 1));
        EXPECT_EQ(HRESULT(DMO_E_NOTACCEPTING), m_pMo->ProcessInput(0, pIn, 0, 0, 0));
        EXPECT_EQ(0u, pDmo->CallCount("ProcessInput"));
        EXPECT_EQ(1u, pIn->RefCount());
        pIn->Release();
        ReleaseContainer();
    }
}

}  // namespace
