// A container hosted in another container, its chain edited through the
// outer one's GetDmoInterface on a second thread while the outer streams:
// the inner container lets go of the outer's link buffers on the editing
// thread, while the streaming thread asks whether they are still shared.
// Run under ThreadSanitizer to see the reference count read safely.
#include "chain/DmoManager.h"

#include "kit/BareContainer.h"
#include "kit/SampleTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"
#include "support/ComPtr.h"

#include <qvxsamples.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// Ends the process when the guarded run outlives its limit (a deadlock).
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit] {
              std::unique_lock<std::mutex> lock(m_lock);
              if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
                  fprintf(stderr, "nested stream: no end after %lld s, deadlock\n",
                          static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

class NestedStreamTest : public SampleTest {};

TEST_F(NestedStreamTest, InnerChainEditedWhileTheOuterStreams) {
    const TestType pcm = MakePcmType(2, 48000, 16);
    BareContainer inner, outer;
    ASSERT_TRUE(inner.Make());
    ASSERT_TRUE(outer.Make());
    ASSERT_EQ(S_OK, inner.pMo->SetInputType(0, pcm.Get(), 0));
    ComPtr<IMediaObject> first = Create(CLSID_QvxSampleCopy);
    ASSERT_EQ(S_OK, inner.pChain->AppendDmo(first.Get(), nullptr, 0, 0, nullptr, nullptr));
    ASSERT_EQ(S_OK, inner.pMo->SetOutputType(0, pcm.Get(), 0));

    ASSERT_EQ(S_OK, outer.pMo->SetInputType(0, pcm.Get(), 0));
    ASSERT_EQ(S_OK, outer.pChain->AppendDmo(inner.pMo.Get(), nullptr, 0, 0, nullptr, nullptr));
    ASSERT_EQ(S_OK, outer.pMo->SetOutputType(0, pcm.Get(), 0));

    ComPtr<IQvxDmoManager> innerChain;
    ASSERT_EQ(S_OK, outer.pChain->GetDmoInterface(0, IID_IQvxDmoManager, innerChain.PutVoid()));
    ComPtr<IMediaObject> extra = Create(CLSID_QvxSampleCopy);

    constexpr int kBlocks = 3000;
    std::atomic<bool> fStop{false};
    std::atomic<int> cEdits{0};
    long long cbOut = 0;
    {
        const Watchdog watchdog(std::chrono::seconds(120));
        std::thread editor([&] {
            while (!fStop.load()) {
                if (innerChain->AppendDmo(extra.Get(), nullptr, 0, 0, nullptr, nullptr) == S_OK) {
                    innerChain->RemoveDmo(1);
                    ++cEdits;
                }
                std::this_thread::yield();
            }
        });
        TestBuffer* pIn = TestBuffer::Create(1920, std::vector<BYTE>(1920, 7));
        TestBuffer* pOut = TestBuffer::Create(4096);
        for (int i = 0; i < kBlocks; ++i) {
            pIn->SetLength(1920);
            outer.pMo->ProcessInput(0, pIn, 0, 0, 0);   // refusals while the inner chain changes are fine
            for (int k = 0; k < 8; ++k) {
                pOut->SetLength(0);
                DMO_OUTPUT_DATA_BUFFER e = {};
                e.pBuffer = pOut;
                DWORD dwStatus = 0;
                const HRESULT hr = outer.pMo->ProcessOutput(0, 1, &e, &dwStatus);
                cbOut += pOut->Length();
                if (hr != S_OK || !(e.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE)) break;
            }
        }
        fStop = true;
        editor.join();
        pIn->Release();
        pOut->Release();
    }
    EXPECT_GT(cbOut, 0);
    EXPECT_GT(cEdits.load(), 0);
    innerChain.Reset();
    outer.Release();
    inner.Release();
}

}  // namespace
