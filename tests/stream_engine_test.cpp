// The pipeline where a first DMO refuses input appended behind bytes that
// wait at the input.
#include "chain/DmoManager.h"

#include "kit/ChainFixture.h"
#include "kit/FakeDmo.h"
#include "kit/QvxTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"
#include "support/ComPtr.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

constexpr DWORD kFixed = DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE;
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

class StreamEngineTest : public ChainFixture {
protected:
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

    const TestType pcm = MakePcmType(2, 48000, 16);
};

// The first DMO fails the whole of a call's input, appended behind 20 bytes
// that wait for a whole 64-byte piece: ProcessInput returns the failure and
// gives back only the call's bytes; the waiting ones stay, and the client can
// send the call's bytes again.
TEST_F(StreamEngineTest, RefusalBehindWaitingBytesKeepsThoseBytes) {
    bool fail = false;
    FakeDmoConfig c;
    c.Offer(pcm);
    c.inputStreamFlags = kFixed;
    c.inputSize = 64;
    c.processInputHook = [&fail](FakeDmo& d, DWORD s, IMediaBuffer* p, DWORD f, REFERENCE_TIME t, REFERENCE_TIME l) {
        return fail ? E_FAIL : d.DefaultProcessInput(s, p, f, t, l);
    };
    Append(c);
    SetTypes(pcm);
    Bytes out;
    const Bytes head = Pattern(20, 9), data = Pattern(128, 1);
    ASSERT_EQ(S_OK, Push(head));
    EXPECT_EQ(S_FALSE, PullAll(4096, &out));
    fail = true;
    EXPECT_EQ(E_FAIL, Push(data));
    fail = false;
    EXPECT_EQ(S_FALSE, PullAll(4096, &out)) << "the failure is not reported again";
    ASSERT_EQ(S_OK, Push(data));
    ASSERT_EQ(S_OK, m_c.pMo->Discontinuity(0));
    EXPECT_EQ(S_FALSE, PullAll(4096, &out));
    EXPECT_EQ(Cat(head, data), out);
}

}  // namespace
