// Module lifetime: every object whose code is in the container module keeps
// the module loaded, seen through the built module as a client loads it; and
// the suite's live-object check names what a test left behind.
#include "kit/FakeDmo.h"
#include "kit/QvxTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"

#include "module/ContainerDMO.h"
#include "page/ContainerDMOprop.h"
#include "qvxdmo.h"
#include "samples/SampleDmos.h"
#include "streaming/QvxDmoBuffer.h"
#include "support/ComPtr.h"
#include "support/ComSupport.h"

#include <gtest/gtest-spi.h>
#include <qvx_platform_hooks.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

// Loads the built module with dlopen, creates objects through its exported class-object function
// as a client would, and asks its unload function whether anything still holds it. The later tests
// use the classes linked into the test program instead: each table row leaves one thing behind
// inside a probe fixture and expects a failure naming its kind, and the last test runs this same
// program again to see a plain test fail for a leak. SetUp must succeed before the entry points
// can be used, and TearDown expects every module object to be gone before it unloads.
class ModuleLifetimeTest : public QvxTest {
protected:
    using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
    using CanUnloadNowFn = HRESULT (*)();

    void SetUp() override {
        QvxTest::SetUp();
        // RTLD_NOW resolves undefined functions at load time, so a missing one fails here and not
        // in the middle of a test. RTLD_LOCAL keeps the module's symbols out of later lookups by
        // other libraries.
        m_module = dlopen(QVX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_module, nullptr) << dlerror();
        m_getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(m_module, "DllGetClassObject"));
        m_canUnloadNow = reinterpret_cast<CanUnloadNowFn>(dlsym(m_module, "DllCanUnloadNow"));
        ASSERT_NE(m_getClassObject, nullptr);
        ASSERT_NE(m_canUnloadNow, nullptr);
        m_frame = CreateWindowExW(0, u"Static", u"frame", WS_POPUP, 0, 0, 700, 500, nullptr, nullptr, nullptr,
                                  nullptr);
        ASSERT_NE(m_frame, nullptr);
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, so the frame may never have
        // been created.
        if (m_frame) DestroyWindow(m_frame);
        if (m_module) {
            // Has to come before dlclose, which may unmap the code this pointer leads to.
            EXPECT_EQ(m_canUnloadNow(), S_OK);
            dlclose(m_module);
        }
        QvxTest::TearDown();
    }

    // Returns an object owning one reference, or an empty pointer after reporting a failure, so
    // callers check it. EXPECT is used because a gtest ASSERT cannot stand in a function that
    // returns a value. The factory is released on return and does not itself keep the module
    // locked.
    template <class I>
    ComPtr<I> Create(REFCLSID clsid, REFIID riid) {
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(m_getClassObject(clsid, IID_IClassFactory, factory.PutVoid()), S_OK);
        ComPtr<I> p;
        if (factory) {
            EXPECT_EQ(factory->CreateInstance(nullptr, riid, p.PutVoid()), S_OK);
        }
        return p;
    }

    void* m_module = nullptr;
    GetClassObjectFn m_getClassObject = nullptr;
    CanUnloadNowFn m_canUnloadNow = nullptr;
    HWND m_frame = nullptr;
};

TEST_F(ModuleLifetimeTest, LinkBufferKeptByHostedDmoKeepsTheModule) {
    // Declared outside the inner block so that it outlives the container, the manager and the
    // client's buffers.
    ComPtr<IMediaBuffer> kept;
    FakeDmoConfig config;
    config.Offer(MakePcmType(2, 44100, 16));
    config.processInputHook = [&](FakeDmo& dmo, DWORD s, IMediaBuffer* b, DWORD f, REFERENCE_TIME t,
                                  REFERENCE_TIME l) {
        // Both DMOs share this configuration and so this one slot: only the first buffer seen is
        // kept. The default handling still runs, so data keeps flowing.
        if (!kept) kept = ComPtr<IMediaBuffer>(b);
        return dmo.DefaultProcessInput(s, b, f, t, l);
    };
    ComPtr<FakeDmo> first = ComPtr<FakeDmo>::Adopt(FakeDmo::Create(config));
    ComPtr<FakeDmo> second = ComPtr<FakeDmo>::Adopt(FakeDmo::Create(config));
    {
        ComPtr<IMediaObject> container = Create<IMediaObject>(CLSID_QvxContainerDMO, IID_IMediaObject);
        ASSERT_TRUE(container);
        ComPtr<IQvxDmoManager> manager;
        ASSERT_EQ(container->QueryInterface(IID_IQvxDmoManager, manager.PutVoid()), S_OK);
        ASSERT_EQ(manager->AppendDmo(first.Get(), "first", 0, 0, nullptr, nullptr), S_OK);
        ASSERT_EQ(manager->AppendDmo(second.Get(), "second", 0, 0, nullptr, nullptr), S_OK);
        const TestType pcm = MakePcmType(2, 44100, 16);
        ASSERT_EQ(container->SetInputType(0, pcm.Get(), 0), S_OK);
        ASSERT_EQ(container->SetOutputType(0, pcm.Get(), 0), S_OK);
        ComPtr<TestBuffer> in = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(4096, std::vector<BYTE>(4096, 7)));
        ASSERT_EQ(container->ProcessInput(0, in.Get(), 0, 0, 0), S_OK);
        ComPtr<TestBuffer> out = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(8192));
        DMO_OUTPUT_DATA_BUFFER odb{out.Get(), 0, 0, 0};
        DWORD status = 0;
        // S_FALSE is accepted too, as the test is about the buffer's lifetime and not about the
        // output.
        EXPECT_TRUE(SUCCEEDED(container->ProcessOutput(0, 1, &odb, &status)));
    }
    // The second DMO got an inner link buffer of the module and kept it
    // after the container and the client's buffers were gone.
    ASSERT_TRUE(kept);
    // Drops whatever input the fake still holds, so that the module's S_FALSE below depends on the
    // reference in kept. Resetting that one then turns the answer to S_OK.
    second->DropInput();
    EXPECT_EQ(m_canUnloadNow(), S_FALSE);
    kept.Reset();
    EXPECT_EQ(m_canUnloadNow(), S_OK);
}

TEST_F(ModuleLifetimeTest, PageDialogKeepsTheModuleUntilItIsDestroyed) {
    const RECT r{5, 5, 400, 300};
    struct Case {
        const char* name;
        bool deactivate;   // before the last release
    };
    for (const Case& c : {Case{"deactivated", true}, Case{"released while active", false}}) {
        SCOPED_TRACE(c.name);
        ComPtr<IPropertyPage> page = Create<IPropertyPage>(CLSID_QvxContainerDMOprop, IID_IPropertyPage);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->Activate(m_frame, &r, FALSE), S_OK);
        // The frame was created without children, so its first child is the dialog the page has
        // just made.
        HWND dialog = GetWindow(m_frame, GW_CHILD);
        ASSERT_NE(dialog, nullptr);
        if (c.deactivate) {
            EXPECT_EQ(page->Deactivate(), S_OK);
        }
        page.Reset();
        // Deactivate destroys the dialog, so in that case the window is gone and the module is
        // free. Without it the dialog outlives the page and holds the module, hence S_FALSE on the
        // next line.
        EXPECT_EQ(IsWindow(dialog) != FALSE, !c.deactivate);
        EXPECT_EQ(m_canUnloadNow(), c.deactivate ? S_OK : S_FALSE);
        // The orphaned dialog still answers its messages and gives the lock
        // back with its last one.
        SendMessageW(dialog, WM_COMMAND, 0, 0);
        // Only the page released while active still has a window here; destroying it must give the
        // module back.
        if (IsWindow(dialog)) DestroyWindow(dialog);
        EXPECT_EQ(m_canUnloadNow(), S_OK);
    }
}

// --- The live-object check ---------------------------------------------------------------------

// Runs the fixture's SetUp/TearDown around a body, to see what TearDown reports.
class Probe : public QvxTest {
public:
    void TestBody() override {}
    using QvxTest::SetUp;
    using QvxTest::TearDown;
};

TEST(LiveObjectCheck, NamesEachKindOfObjectLeftBehind) {
    struct Case {
        const char* what;
        // Called between the probe's SetUp and TearDown, so the object counts as left over.
        std::function<IUnknown*()> make;   // one reference, released after the probe
    };
    const Case cases[] = {
        {"containers",
         [] {
             IUnknown* p = nullptr;
             EXPECT_EQ(CQvxContainerDMO::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&p)), S_OK);
             return p;
         }},
        {"pages",
         [] {
             IUnknown* p = nullptr;
             EXPECT_EQ(CQvxContainerDMOprop::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&p)),
                       S_OK);
             return p;
         }},
        {"link buffers",
         [] {
             IQvxDmoBuffer* p = nullptr;
             EXPECT_EQ(CQvxDmoBuffer::CreateBuffer(&p, 0, 1), S_OK);
             return static_cast<IUnknown*>(p);
         }},
        {"sample DMOs",
         [] {
             IMediaObject* p = nullptr;
             EXPECT_EQ(CreateSampleDmo(*GetSampleDmoInfo(0)->pclsid, &p), S_OK);
             return static_cast<IUnknown*>(p);
         }},
        {"platform streams",
         [] {
             IStream* p = nullptr;
             // A null handle makes the stream allocate its own memory, and TRUE frees that memory
             // with the last release.
             EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &p), S_OK);
             return static_cast<IUnknown*>(p);
         }},
        {"module locks", [] { return static_cast<IUnknown*>(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IUnknown* kept = nullptr;
        // A lock has no object to release, so this row takes and returns it through the lock
        // functions, and its make is never called.
        const bool lockOnly = std::string(c.what) == "module locks";
        const std::string expected = std::string(c.what) + " out of balance";
        EXPECT_NONFATAL_FAILURE(
            {
                Probe probe;
                probe.SetUp();
                if (lockOnly)
                    QvxModuleLock();
                else
                    kept = c.make();
                probe.TearDown();
            },
            expected.c_str());
        // Undone only after the probe has reported, so that the next row starts from an even
        // balance.
        if (lockOnly)
            QvxModuleUnlock();
        else if (kept)
            kept->Release();
    }
}

// Run only by the test below, in a child process: a plain test, no fixture,
// that leaks a container.
TEST(LiveObjectCheck, DISABLED_LeaksAContainer) {
    // Deliberately never released: this is the leak the parent process looks for.
    IUnknown* p = nullptr;
    ASSERT_EQ(CQvxContainerDMO::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&p)), S_OK);
}

TEST(LiveObjectCheck, FailsAPlainTestThatLeaksAContainer) {
    char self[4096] = {};
    // readlink adds no terminating zero. Reading one byte less than the array holds leaves the
    // last zero in place.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // The quotes keep a path with spaces in one shell word, and 2>&1 sends error output through
    // the same pipe. The filter picks only the leaking test, so the child does not start a child
    // of its own.
    const std::string command = std::string("'") + self + "' --gtest_also_run_disabled_tests " +
                                "--gtest_filter=LiveObjectCheck.DISABLED_LeaksAContainer 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    while (size_t n = fread(chunk, 1, sizeof(chunk), pipe)) output.append(chunk, n);
    // Called after the loop has read to the end of the output; it waits for the child and returns
    // its exit status, which is nonzero when a test failed.
    const int status = pclose(pipe);
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find("containers out of balance: 1 live at the end, 0 at the start"), std::string::npos)
        << output;
    // Checks that the leak is charged to the test itself; a nonzero exit status alone would not
    // show that.
    EXPECT_NE(output.find("[  FAILED  ] LiveObjectCheck.DISABLED_LeaksAContainer"), std::string::npos) << output;
}

}  // namespace
