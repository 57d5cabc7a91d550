// Memory shortage over one whole use of the container: build a chain of three
// samples, set the types, stream a second of audio, save, load into a new
// container and stream again. The run is repeated with the k-th task-memory
// allocation failing, for every k the run makes, and then with the k-th
// operator new failing; once for 16-bit audio written straight into the
// client's buffers, once for packed 24-bit audio converted on both sides and
// taken out through small buffers.
//
// The client in these runs acts as a careful one: when a call fails it
// checks the container, waits for memory to come back (the failure is
// lifted) and makes the same call again. So every run must end as the run
// without a shortage did: the same output from both containers, byte for
// byte (a call that answered success lost nothing, a call that failed kept
// its data), no exception out of any call, nothing left alive, and the chain
// whole at every failure.
#include "kit/NewFailure.h"
#include "kit/SampleTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"
#include "module/ContainerDMO.h"
#include "samples/SampleDmos.h"
#include "support/ComPtr.h"
#include "qvxdmo.h"

#include <qvx_platform_hooks.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

constexpr DWORD kRate = 8000;

struct ChainNode {
    const CLSID* pclsid;
    const char* name;
    const char* param;   // one parameter set away from its default, or none
    double value;
};

// One use of the container: the client's input type, three samples, and
// the client's output buffers.
struct Scenario {
    const char* name;
    WORD wBitsPerSample;   // stereo PCM at kRate
    ChainNode nodes[3];
    WORD wOutBits;         // PCM output of kOutChannels, or 0 for the type the chain offers
    WORD nOutChannels;
    DWORD cbOutFrame;
    DWORD cbOutCapacity;
};

const Scenario kScenarios[] = {
    // Output straight into the client's buffers; the block DMO's remainder waits at an inner link.
    {"Pcm16",
     16,
     {{&CLSID_QvxSampleGain, "gain", "gain", 0.8},
      {&CLSID_QvxSampleDelay, "delay", "delay", 5.0},
      {&CLSID_QvxSampleBlockDc, "blockdc", "block", 160.0}},
     0,
     0,
     4,
     1500},
    // Packed 24-bit converted on both sides, into client buffers smaller than a DMO's output.
    {"Packed24SmallBuffers",
     24,
     {{&CLSID_QvxSampleGain, "gain", "gain", 1.5},
      {&CLSID_QvxSampleStereoToMono, "mono", nullptr, 0},
      {&CLSID_QvxSampleCopy, "copy", nullptr, 0}},
     24,
     1,
     3,
     100},
};
constexpr DWORD kNodes = 3;

// Input chunk sizes in frames, used in turn; most end off a block.
const DWORD kChunkFrames[] = {1000, 309, 600, 1, 839};

Bytes MakeInput(const Scenario& sc) {
    Bytes b(size_t(kRate) * 2 * sc.wBitsPerSample / 8);
    uint32_t rng = 7;
    for (size_t i = 0; i < b.size(); ++i) {
        rng = rng * 1664525u + 1013904223u;
        b[i] = BYTE(rng >> 24);
    }
    return b;
}

enum class Starve { TaskMemory, OperatorNew };

const char* NameOf(Starve s) { return s == Starve::TaskMemory ? "TaskMemory" : "OperatorNew"; }
void PrintTo(Starve s, std::ostream* os) { *os << NameOf(s); }
void PrintTo(const Scenario& sc, std::ostream* os) { *os << sc.name; }

void Arm(Starve s, long k) {
    if (s == Starve::TaskMemory)
        QvxTaskMemFailAfter(LONG(k));
    else
        QvxFailNewAfter(k);
}

void Lift() {
    QvxTaskMemFailAfter(0);
    QvxNewFailureDisarm();
}

unsigned long long Allocations(Starve s) { return s == Starve::TaskMemory ? QvxTaskMemAllocCount() : QvxNewCount(); }

// One run of the scenario. Its own bookkeeping stays out of the operator new
// count (QvxNewFailureSuspend), so only the product's allocations are failed.
class ScenarioRun {
public:
    // fStarved: a run with a shortage, where a node may lose its name
    // (the name copy is allowed to fail silently).
    ScenarioRun(const Scenario& sc, Starve s, bool fStarved) : m_sc(sc), m_starve(s), m_fStarved(fStarved) {}

    std::vector<std::string> faults;
    Bytes out[2];
    bool aborted = false;

    // The whole scenario; the containers stay alive for Finish.
    void Run(const Bytes& input) {
        m_stage = "first container: ";
        if (!Build(&m_first)) return;
        if (!Stream(m_first.Get(), input, &out[0])) return;
        if (!Save(m_first.Get(), &m_saved)) return;
        m_stage = "loaded container: ";
        if (!Create(&m_second)) return;
        ComPtr<IPersistStream> persist;
        if (!Do("QueryInterface(IPersistStream)", nullptr,
                [&] { return m_second->QueryInterface(IID_IPersistStream, persist.PutVoid()); }))
            return;
        if (!Do("Load", m_second.Get(), [&] {
                LARGE_INTEGER zero;
                zero.QuadPart = 0;
                const HRESULT hr = m_saved->Seek(zero, STREAM_SEEK_SET, nullptr);
                return FAILED(hr) ? hr : persist->Load(m_saved.Get());
            }))
            return;
        if (ComPtr<IQvxDmoManager> chain = Manager(m_second.Get()); chain && chain->GetDmoCount() != kNodes)
            Fault("Load answered S_OK and dropped a node");
        // The size queries allocate nothing and tell whether each type is set.
        DWORD cb = 0, cbLookahead = 0, cbAlign = 0;
        if (m_second->GetInputSizeInfo(0, &cb, &cbLookahead, &cbAlign) == DMO_E_TYPE_NOT_SET)
            Fault("Load answered S_OK and left the input type unset");
        if (m_second->GetOutputSizeInfo(0, &cb, &cbAlign) == DMO_E_TYPE_NOT_SET)
            Fault("Load answered S_OK and left the output type unset");
        if (!Stream(m_second.Get(), input, &out[1])) return;
    }

    // With the shortage lifted: both containers hold the whole chain, then
    // everything is released.
    void Finish() {
        Lift();
        if (!aborted) {
            m_stage = "";
            CheckChain("end of run, ", "first container", m_first.Get(), true);
            CheckChain("end of run, ", "loaded container", m_second.Get(), true);
        }
        m_first.Reset();
        m_second.Reset();
        m_saved.Reset();
    }

private:
    // Built here, out of the count, as allocations may still be failing.
    template <class... Parts>
    void Fault(const Parts&... parts) {
        QvxNewFailureSuspend quiet;
        std::ostringstream s;
        s << m_stage;
        (s << ... << parts);
        faults.push_back(s.str());
    }

    static std::string Hex(HRESULT hr) {
        char s[16];
        snprintf(s, sizeof(s), "0x%08lx", static_cast<unsigned long>(static_cast<ULONG>(hr)));
        return s;
    }

    // Calls f until it answers an acceptable code: a failure is answered at
    // most once, then the shortage is lifted, the container checked and the
    // call made again. An exception out of the call ends the run.
    template <class F>
    bool Do(const char* what, IMediaObject* pContainer, F f, HRESULT hrAlso = S_OK) {
        for (int attempt = 0;; ++attempt) {
            HRESULT hr;
            try {
                hr = f();
            } catch (const std::bad_alloc&) {
                Fault("std::bad_alloc escaped ", what);
                aborted = true;
                return false;
            } catch (...) {
                Fault("an exception escaped ", what);
                aborted = true;
                return false;
            }
            if (hr == S_OK || hr == hrAlso) {
                m_last = hr;
                return true;
            }
            const bool fPending = m_starve == Starve::OperatorNew && QvxNewFailurePending();
            Lift();
            if (attempt > 0) {
                Fault(what, " answered ", Hex(hr), " after the shortage was lifted");
                aborted = true;
                return false;
            }
            if (fPending) Fault(what, " answered ", Hex(hr), " with no allocation failed");
            if (pContainer) CheckChain("after a failed ", what, pContainer, false);
        }
    }

    bool Create(ComPtr<IMediaObject>* pp) {
        return Do("CreateInstance", nullptr,
                  [&] { return CQvxContainerDMO::CreateInstance(nullptr, IID_IMediaObject, pp->PutVoid()); });
    }

    bool Build(ComPtr<IMediaObject>* pp) {
        if (!Create(pp)) return false;
        IMediaObject* c = pp->Get();
        ComPtr<IQvxDmoManager> chain = Manager(c);
        if (!chain) {
            Fault("no IQvxDmoManager");
            aborted = true;
            return false;
        }
        TestType type;
        {
            QvxNewFailureSuspend quiet;
            type = MakePcmType(2, kRate, m_sc.wBitsPerSample);
        }
        if (!Do("SetInputType", c, [&] { return c->SetInputType(0, type.Get(), 0); })) return false;
        for (const ChainNode& node : m_sc.nodes) {
            ComPtr<IMediaObject> dmo;
            if (!Do("CreateSampleDmo", nullptr, [&] { return CreateSampleDmo(*node.pclsid, dmo.Put()); })) return false;
            if (node.param && !Do("SetSampleDmoParameter", nullptr,
                                  [&] { return SetSampleDmoParameter(dmo.Get(), node.param, node.value); }))
                return false;
            const DWORD cBefore = chain->GetDmoCount();
            if (!Do("AppendDmo", c, [&] {
                    const HRESULT hr = chain->AppendDmo(dmo.Get(), node.name, 0, 0, nullptr, nullptr);
                    if (FAILED(hr) && chain->GetDmoCount() != cBefore) Fault("a failed AppendDmo changed the count");
                    return hr;
                }))
                return false;
            if (chain->GetDmoCount() != cBefore + 1) Fault("AppendDmo answered S_OK without adding one node");
        }
        if (m_sc.wOutBits) {
            {
                QvxNewFailureSuspend quiet;
                type = MakePcmType(m_sc.nOutChannels, kRate, m_sc.wOutBits);
            }
            return Do("SetOutputType", c, [&] { return c->SetOutputType(0, type.Get(), 0); });
        }
        MediaTypeValue offered;
        if (!Do("GetOutputType", c, [&] {
                offered.Clear();
                return c->GetOutputType(0, 0, offered.Get());
            }))
            return false;
        return Do("SetOutputType", c, [&] { return c->SetOutputType(0, offered.Get(), 0); });
    }

    bool Drain(IMediaObject* c, Bytes* pOut) {
        for (int guard = 0; guard < 100000; ++guard) {
            if (!Do("ProcessOutput", c,
                    [&] {
                        ComPtr<TestBuffer> buffer;
                        {
                            QvxNewFailureSuspend quiet;
                            buffer = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(m_sc.cbOutCapacity));
                        }
                        DMO_OUTPUT_DATA_BUFFER db = {buffer.Get(), 0, 0, 0};
                        DWORD dwStatus = 0;
                        const HRESULT hr = c->ProcessOutput(0, 1, &db, &dwStatus);
                        if (hr == S_OK) {
                            QvxNewFailureSuspend quiet;
                            const Bytes b = buffer->Bytes();
                            pOut->insert(pOut->end(), b.begin(), b.end());
                        } else if (buffer->Length() != 0 && hr == S_FALSE) {
                            Fault("ProcessOutput wrote bytes and answered S_FALSE");
                        }
                        return hr;
                    },
                    S_FALSE))
                return false;
            if (m_last == S_FALSE) return true;
        }
        Fault("output never ran dry");
        aborted = true;
        return false;
    }

    bool Stream(IMediaObject* c, const Bytes& input, Bytes* pOut) {
        if (!Do("AllocateStreamingResources", c, [&] { return c->AllocateStreamingResources(); })) return false;
        size_t chunk = 0;
        for (size_t at = 0; at < input.size(); ++chunk) {
            const DWORD cbFrame = 2 * m_sc.wBitsPerSample / 8;
            const DWORD cb = DWORD(std::min<size_t>(
                size_t(kChunkFrames[chunk % (sizeof(kChunkFrames) / sizeof(kChunkFrames[0]))]) * cbFrame,
                input.size() - at));
            ComPtr<TestBuffer> in;
            {
                QvxNewFailureSuspend quiet;
                in = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(cb, &input[at], cb));
            }
            for (int guard = 0;; ++guard) {
                if (guard == 1000) {
                    Fault("the container never took input again");
                    aborted = true;
                    return false;
                }
                if (!Do("ProcessInput", c, [&] { return c->ProcessInput(0, in.Get(), 0, 0, 0); },
                        DMO_E_NOTACCEPTING))
                    return false;
                if (m_last == S_OK) break;
                if (!Drain(c, pOut)) return false;
            }
            at += cb;
            if (!Drain(c, pOut)) return false;
        }
        if (!Do("Discontinuity", c, [&] { return c->Discontinuity(0); })) return false;
        if (!Drain(c, pOut)) return false;
        return Do("FreeStreamingResources", c, [&] { return c->FreeStreamingResources(); });
    }

    bool Save(IMediaObject* c, ComPtr<IStream>* pp) {
        ComPtr<IPersistStream> persist;
        if (!Do("QueryInterface(IPersistStream)", nullptr,
                [&] { return c->QueryInterface(IID_IPersistStream, persist.PutVoid()); }))
            return false;
        // A fresh stream for every attempt, so that a failed save leaves nothing behind in it.
        return Do("Save", c, [&] {
            const HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, pp->Put());
            return FAILED(hr) ? hr : persist->Save(pp->Get(), TRUE);
        });
    }

    // The chain as the container shows it: the count matches the names,
    // types agree across every link, and a container with its output type
    // has every link typed. fComplete asks for the scenario's whole chain.
    // Runs with the shortage lifted.
    void CheckChain(const char* when, const char* what, IMediaObject* c, bool fComplete) {
        QvxNewFailureSuspend quiet;
        if (!c) {
            if (fComplete) Fault(when, what, ": no container");
            return;
        }
        ComPtr<IQvxDmoManager> chain = Manager(c);
        if (!chain) {
            Fault(when, what, ": no IQvxDmoManager");
            return;
        }
        const DWORD cNodes = chain->GetDmoCount();
        for (DWORD i = 0; i <= cNodes; ++i) {
            LPSTR psz = nullptr;
            const HRESULT hr = chain->GetDmoName(i, &psz);
            if (i == cNodes) {
                if (SUCCEEDED(hr)) Fault(when, what, ": a name past the end of the chain");
            } else if (hr != S_OK) {
                Fault(when, what, ": GetDmoName answered ", Hex(hr));
            } else if (!psz ? !m_fStarved : i >= kNodes || std::string(psz) != m_sc.nodes[i].name) {
                Fault(when, what, ": a node with another name than it was given");
            }
            if (psz) CoTaskMemFree(psz);
            if (i == cNodes) break;
            ComPtr<IPersist> persist;
            CLSID clsid = GUID_NULL;
            if (chain->GetDmoInterface(i, IID_IPersist, persist.PutVoid()) != S_OK ||
                persist->GetClassID(&clsid) != S_OK || i >= kNodes || !IsEqualCLSID(clsid, *m_sc.nodes[i].pclsid))
                Fault(when, what, ": the chain's nodes out of order");
        }
        if (fComplete && cNodes != kNodes) Fault(when, what, ": the chain lost nodes");

        // Types along the chain: container input, each node's input and output, container output.
        std::vector<TestType> types;
        std::vector<bool> set;
        auto take = [&](HRESULT hr, const DMO_MEDIA_TYPE& mt) {
            set.push_back(hr == S_OK);
            types.push_back(hr == S_OK ? TestType(mt) : TestType());
        };
        MediaTypeValue mt;
        take(c->GetInputCurrentType(0, mt.Get()), *mt.Get());
        mt.Clear();
        for (DWORD i = 0; i < cNodes; ++i) {
            ComPtr<IMediaObject> node;
            if (chain->GetDmoInterface(i, IID_IMediaObject, node.PutVoid()) != S_OK) {
                Fault(when, what, ": a node without IMediaObject");
                return;
            }
            take(node->GetInputCurrentType(0, mt.Get()), *mt.Get());
            mt.Clear();
            take(node->GetOutputCurrentType(0, mt.Get()), *mt.Get());
            mt.Clear();
        }
        take(c->GetOutputCurrentType(0, mt.Get()), *mt.Get());
        mt.Clear();
        const bool fOutput = set.back();
        for (size_t link = 0; link + 1 < set.size(); link += 2) {
            // The container converts packed 24-bit samples on its own two
            // sides, so only the links between hosted DMOs must match exactly.
            const bool fInner = link > 0 && link + 2 < set.size();
            if (fInner && set[link] && set[link + 1] && !SameType(types[link].Get(), types[link + 1].Get()))
                Fault(when, what, ": the two sides of a link disagree on the type");
            if ((fOutput || fComplete) && !(set[link] && set[link + 1]))
                Fault(when, what, ": a link without a type in a chain that should be typed throughout");
        }
    }

    static ComPtr<IQvxDmoManager> Manager(IMediaObject* c) {
        ComPtr<IQvxDmoManager> chain;
        if (c->QueryInterface(IID_IQvxDmoManager, chain.PutVoid()) != S_OK) chain.Reset();
        return chain;
    }

    const Scenario& m_sc;
    Starve m_starve;
    bool m_fStarved;
    const char* m_stage = "";
    HRESULT m_last = S_OK;
    ComPtr<IMediaObject> m_first, m_second;
    ComPtr<IStream> m_saved;
};

struct Balance {
    LONG taskBlocks = QvxTaskMemLiveBlocks();
    long newBlocks = QvxNewLiveBlocks();
    LONG samples = SampleDmoLiveObjects();
    LONG kit = KitLiveObjects();
};

std::string Leaks(const Balance& before) {
    const Balance now;
    std::string s;
    if (now.taskBlocks != before.taskBlocks) s += " task-memory blocks";
    if (now.newBlocks != before.newBlocks) s += " operator-new blocks";
    if (now.samples != before.samples) s += " sample objects";
    if (now.kit != before.kit) s += " client buffers";
    return s.empty() ? s : "left alive:" + s;
}

// "3..7, 12, 40..41"
std::string Ranges(const std::vector<long>& ks) {
    std::ostringstream s;
    for (size_t i = 0; i < ks.size();) {
        size_t j = i;
        while (j + 1 < ks.size() && ks[j + 1] == ks[j] + 1) ++j;
        if (i) s << ", ";
        s << ks[i];
        if (j > i) s << ".." << ks[j];
        i = j + 1;
    }
    return s.str();
}

class AllocSweepTest : public SampleTest, public testing::WithParamInterface<std::tuple<Scenario, Starve>> {
protected:
    void SetUp() override {
        SampleTest::SetUp();
        m_cookies.resize(GetSampleDmoCount());
        ASSERT_EQ(RegisterSampleDmoClassObjects(m_cookies.data()), S_OK);
        m_registered = true;
    }
    void TearDown() override {
        Lift();
        if (m_registered) RevokeSampleDmoClassObjects(m_cookies.data());
        SampleTest::TearDown();
    }

private:
    std::vector<DWORD> m_cookies;
    bool m_registered = false;
};

TEST_P(AllocSweepTest, EveryFailedAllocationIsReportedAndLosesNothing) {
    const Scenario& sc = std::get<0>(GetParam());
    const Starve starve = std::get<1>(GetParam());
    const Bytes input = MakeInput(sc);

    // A first run warms up whatever the process sets up once; the second
    // is the reference and gives the number of allocations to fail.
    {
        ScenarioRun warm(sc, starve, false);
        warm.Run(input);
        warm.Finish();
    }
    const Balance before;
    const unsigned long long allocsBefore = Allocations(starve);
    ScenarioRun reference(sc, starve, false);
    reference.Run(input);
    const long cAllocs = long(Allocations(starve) - allocsBefore);
    reference.Finish();
    ASSERT_TRUE(reference.faults.empty()) << reference.faults.front();
    ASSERT_EQ(Leaks(before), "");
    ASSERT_EQ(reference.out[0].size(), size_t(kRate) * sc.cbOutFrame) << "a second of audio in, a second out";
    ASSERT_TRUE(reference.out[0] == reference.out[1]) << "the loaded chain streams differently";
    ASSERT_GT(cAllocs, 0);
    std::printf("[ sweep    ] %s, %s: k = 1..%ld\n", sc.name, NameOf(starve), cAllocs);

    std::map<std::string, std::vector<long>> found;
    for (long k = 1; k <= cAllocs; ++k) {
        const Balance start;
        ScenarioRun run(sc, starve, true);
        Arm(starve, k);
        try {
            run.Run(input);
        } catch (...) {
            // The product's calls are guarded one by one; this is the client's own code.
            Lift();
            run.faults.push_back("an exception escaped the client's own code");
            run.aborted = true;
        }
        run.Finish();
        QvxNewFailureSuspend quiet;
        if (!run.aborted) {
            for (int i = 0; i < 2; ++i)
                if (run.out[i] != reference.out[0])
                    run.faults.push_back(std::string(i ? "the loaded container's" : "the first container's") +
                                         " output differs from the run without a shortage (" +
                                         std::to_string(run.out[i].size()) + " of " +
                                         std::to_string(reference.out[0].size()) + " bytes)");
        }
        const std::string leaks = Leaks(start);
        if (!leaks.empty()) run.faults.push_back(leaks);
        for (const std::string& f : run.faults) {
            std::vector<long>& ks = found[f];
            if (ks.empty() || ks.back() != k) ks.push_back(k);
        }
    }
    for (const auto& f : found) ADD_FAILURE() << f.first << " (k = " << Ranges(f.second) << ")";
}

INSTANTIATE_TEST_SUITE_P(Starved, AllocSweepTest,
                         testing::Combine(testing::ValuesIn(kScenarios),
                                          testing::Values(Starve::TaskMemory, Starve::OperatorNew)),
                         [](const testing::TestParamInfo<std::tuple<Scenario, Starve>>& i) {
                             return std::string(std::get<0>(i.param).name) + "_" + NameOf(std::get<1>(i.param));
                         });

}  // namespace
