// Tests of the Linux platform layer: task allocator, media-type helpers, class
// table, kernel helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/sdk.h"

#ifdef QVX_LINUX_PLATFORM
#include "qvx_platform_hooks.h"

namespace {

// {6A0C2D51-7E34-4B8F-9C1A-2F5E8D3B4A71}
const CLSID kTestClsid = {0x6A0C2D51, 0x7E34, 0x4B8F, {0x9C, 0x1A, 0x2F, 0x5E, 0x8D, 0x3B, 0x4A, 0x71}};

// An IUnknown that only counts references.
struct CountedUnknown : public IUnknown {
    // The count starts at 1 for the test that owns the object. Release only counts and never
    // deletes, so an instance can live on the stack and its refs can be read after the last
    // outside reference has gone.
    LONG refs = 1;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Runs after *ppv was set to null, so a refused interface leaves a null pointer and adds
        // no reference.
        if (riid != IID_IUnknown) return E_NOINTERFACE;
        AddRef();
        *ppv = this;
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs)); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(InterlockedDecrement(&refs)); }
};

// A class factory handing out `product` and recording the last request.
struct TestFactory : public IClassFactory {
    LONG refs = 1;
    // The same embedded object answers all CreateInstance calls. A successful call adds one to
    // product.refs, and the caller must release it to bring the count back to 1.
    CountedUnknown product;
    IUnknown* lastOuter = nullptr;
    IID lastIid = GUID_NULL;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Both accepted interfaces lead to the same IClassFactory pointer; anything else leaves
        // *ppv null and the count unchanged.
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs)); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(InterlockedDecrement(&refs)); }
    // The request is recorded before the product is queried, so lastOuter and lastIid are set even
    // if the query fails. The outer object is only noted, not aggregated. The product's answer is
    // returned as it is: E_NOINTERFACE for an interface other than IUnknown, E_POINTER for a null
    // ppv.
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        lastOuter = outer;
        lastIid = riid;
        return product.QueryInterface(riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

// Measures task memory against the number of blocks live when a test starts, so blocks held
// elsewhere in the process do not matter. A test must free what it allocates, or TearDown reports
// the difference as a leak.
class TaskMemTest : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = QvxTaskMemLiveBlocks(); }
    void TearDown() override {
        // An ASSERT can leave a test with a failure still armed; disarming here keeps it from
        // hitting an allocation in a later test.
        QvxTaskMemFailAfter(0);
        EXPECT_EQ(QvxTaskMemLiveBlocks(), baseline_) << "task memory leaked";
    }
    LONG baseline_ = 0;
};

// A request for zero bytes must still give a real block: non-null, with its own address, and
// counted until it is freed.
TEST_F(TaskMemTest, CountsBlocksAndZeroSizeBlocksAreDistinct) {
    const ULONGLONG allocs = QvxTaskMemAllocCount();
    void* a = CoTaskMemAlloc(0);
    void* b = CoTaskMemAlloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(QvxTaskMemLiveBlocks(), baseline_ + 2);
    EXPECT_EQ(QvxTaskMemAllocCount(), allocs + 2);
    CoTaskMemFree(a);
    CoTaskMemFree(b);
    // Freeing null must not touch the live count; a decrement here would leave it at baseline_ - 1
    // in the check below.
    CoTaskMemFree(nullptr);
    EXPECT_EQ(QvxTaskMemLiveBlocks(), baseline_);
}

// Takes one block through the three roles of realloc: a null pointer allocates, a larger size
// grows, and size 0 frees.
TEST_F(TaskMemTest, ReallocAllocatesGrowsAndFrees) {
    auto* p = static_cast<char*>(CoTaskMemRealloc(nullptr, 4));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(QvxTaskMemLiveBlocks(), baseline_ + 1);
    // Four bytes include the terminating zero, which the string comparison after the growth relies
    // on.
    memcpy(p, "abc", 4);
    // Growing from 4 to 65536 bytes may move the block, so the old pointer is replaced by the
    // result. The live count must stay at one either way.
    p = static_cast<char*>(CoTaskMemRealloc(p, 1 << 16));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    EXPECT_EQ(QvxTaskMemLiveBlocks(), baseline_ + 1);
    // Here null means the block was freed, not that the call failed, so p must not be used or
    // freed afterwards.
    EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr);
    EXPECT_EQ(QvxTaskMemLiveBlocks(), baseline_);
}

// The armed failure is used up once it strikes: with 3 armed, a and b succeed, c fails, and d
// succeeds again.
TEST_F(TaskMemTest, FailAfterFailsExactlyTheNthAllocation) {
    QvxTaskMemFailAfter(3);
    void* a = CoTaskMemAlloc(8);
    void* b = CoTaskMemAlloc(8);
    void* c = CoTaskMemAlloc(8);
    void* d = CoTaskMemAlloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    CoTaskMemFree(a);
    CoTaskMemFree(b);
    CoTaskMemFree(d);

    QvxTaskMemFailAfter(1);
    QvxTaskMemFailAfter(0);  // disarmed
    void* e = CoTaskMemAlloc(8);
    EXPECT_NE(e, nullptr);
    CoTaskMemFree(e);
}

TEST_F(TaskMemTest, FailedReallocKeepsTheOriginalBlock) {
    auto* p = static_cast<char*>(CoTaskMemAlloc(4));
    ASSERT_NE(p, nullptr);
    memcpy(p, "xyz", 4);
    // A realloc counts as an allocation for the countdown, so 1 strikes the very next call.
    QvxTaskMemFailAfter(1);
    EXPECT_EQ(CoTaskMemRealloc(p, 64), nullptr);
    EXPECT_STREQ(p, "xyz");
    EXPECT_EQ(QvxTaskMemLiveBlocks(), baseline_ + 1);
    // After a failed realloc the caller still owns the old block and has to free it.
    CoTaskMemFree(p);
}

// Unlike the single failure of QvxTaskMemFailAfter, this one persists: with 2 armed the first
// allocation succeeds, and the three in the loop all fail until the call with 0.
TEST_F(TaskMemTest, FailFromFailsUntilDisarmed) {
    QvxTaskMemFailFrom(2);
    void* a = CoTaskMemAlloc(8);
    EXPECT_NE(a, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CoTaskMemAlloc(8), nullptr) << i;
    QvxTaskMemFailFrom(0);
    void* b = CoTaskMemAlloc(8);
    EXPECT_NE(b, nullptr);
    CoTaskMemFree(a);
    CoTaskMemFree(b);
}

using MediaTypeTest = TaskMemTest;

TEST_F(MediaTypeTest, CreateAllocatesFormatBlockOnlyWhenAsked) {
    DMO_MEDIA_TYPE* empty = nullptr;
    ASSERT_EQ(MoCreateMediaType(&empty, 0), S_OK);
    EXPECT_EQ(empty->pbFormat, nullptr);
    EXPECT_EQ(empty->cbFormat, 0u);
    EXPECT_EQ(empty->pUnk, nullptr);
    // Without a format block only the structure itself is allocated.
    EXPECT_EQ(QvxTaskMemLiveBlocks(), baseline_ + 1);

    DMO_MEDIA_TYPE* sized = nullptr;
    ASSERT_EQ(MoCreateMediaType(&sized, 18), S_OK);
    EXPECT_NE(sized->pbFormat, nullptr);
    EXPECT_EQ(sized->cbFormat, 18u);
    // The second type adds two blocks, its structure and its 18-byte format, to the one already
    // live: 1 + 2 = 3.
    EXPECT_EQ(QvxTaskMemLiveBlocks(), baseline_ + 3);

    EXPECT_EQ(MoDeleteMediaType(empty), S_OK);
    EXPECT_EQ(MoDeleteMediaType(sized), S_OK);
}

// Follows unk.refs through the ownership rules: 1 at the start, 2 with src, 3 with dst, 2 after
// dst is freed, 3 with dup, 2 after dup is deleted, and 1 once src is freed.
TEST_F(MediaTypeTest, CopyIsDeepAndCountsUnknownReferences) {
    CountedUnknown unk;
    DMO_MEDIA_TYPE src;
    ASSERT_EQ(MoInitMediaType(&src, 4), S_OK);
    src.majortype = MEDIATYPE_Audio;
    src.lSampleSize = 7;
    memcpy(src.pbFormat, "\x01\x02\x03\x04", 4);
    src.pUnk = &unk;
    // MoFreeMediaType releases pUnk, so src has to own a reference of its own; without this one
    // the final count would be 0.
    unk.AddRef();

    DMO_MEDIA_TYPE dst;
    ASSERT_EQ(MoCopyMediaType(&dst, &src), S_OK);
    EXPECT_EQ(dst.majortype, MEDIATYPE_Audio);
    EXPECT_EQ(dst.lSampleSize, 7u);
    ASSERT_EQ(dst.cbFormat, 4u);
    // A shared format pointer would be freed twice, once through dst and once through src.
    EXPECT_NE(dst.pbFormat, src.pbFormat);
    EXPECT_EQ(memcmp(dst.pbFormat, src.pbFormat, 4), 0);
    EXPECT_EQ(dst.pUnk, &unk);
    EXPECT_EQ(unk.refs, 3);

    EXPECT_EQ(MoFreeMediaType(&dst), S_OK);
    EXPECT_EQ(dst.pbFormat, nullptr);
    EXPECT_EQ(dst.cbFormat, 0u);
    EXPECT_EQ(dst.pUnk, nullptr);
    EXPECT_EQ(dst.majortype, MEDIATYPE_Audio);  // the structure itself is left alone
    EXPECT_EQ(unk.refs, 2);

    DMO_MEDIA_TYPE* dup = nullptr;
    ASSERT_EQ(MoDuplicateMediaType(&dup, &src), S_OK);
    EXPECT_NE(dup->pbFormat, src.pbFormat);
    EXPECT_EQ(unk.refs, 3);
    EXPECT_EQ(MoDeleteMediaType(dup), S_OK);
    EXPECT_EQ(MoFreeMediaType(&src), S_OK);
    EXPECT_EQ(unk.refs, 1);
}

TEST_F(MediaTypeTest, AllocationFailuresLeaveNoLeakAndNoReference) {
    CountedUnknown unk;
    DMO_MEDIA_TYPE src;
    ASSERT_EQ(MoInitMediaType(&src, 16), S_OK);
    src.pUnk = &unk;
    unk.AddRef();
    // Taken while src holds its format block, so a failed call is compared with the state just
    // before it, not with baseline_.
    const LONG held = QvxTaskMemLiveBlocks();

    // Copy needs one allocation.
    QvxTaskMemFailAfter(1);
    // Left uninitialized, so the null and zero values checked below can only come from the failed
    // copy itself.
    DMO_MEDIA_TYPE dst;
    EXPECT_EQ(MoCopyMediaType(&dst, &src), E_OUTOFMEMORY);
    EXPECT_EQ(dst.pbFormat, nullptr);
    EXPECT_EQ(dst.cbFormat, 0u);
    EXPECT_EQ(dst.pUnk, nullptr);

    // Create and duplicate need two: fail each in turn, then succeed.
    for (LONG n = 1;; ++n) {
        // With n = 1 the first allocation fails, with n = 2 the second, and with n = 3 both
        // succeed and the loop ends.
        QvxTaskMemFailAfter(n);
        DMO_MEDIA_TYPE* created = nullptr;
        HRESULT hrCreate = MoCreateMediaType(&created, 16);
        // Armed afresh so that the duplicate meets the same n. At n = 3 the create has used up
        // only two steps of the countdown.
        QvxTaskMemFailAfter(n);
        // A non-null start value shows that a failing duplicate clears its out pointer and does
        // not merely leave it alone.
        DMO_MEDIA_TYPE* dup = reinterpret_cast<DMO_MEDIA_TYPE*>(1);
        HRESULT hrDup = MoDuplicateMediaType(&dup, &src);
        // At n = 3 the countdown has not run out, so it is disarmed before anything else
        // allocates.
        QvxTaskMemFailAfter(0);
        EXPECT_EQ(hrCreate == S_OK, hrDup == S_OK) << n;
        if (hrDup == S_OK) {
            EXPECT_GT(n, 2);
            MoDeleteMediaType(created);
            MoDeleteMediaType(dup);
            break;
        }
        EXPECT_EQ(hrCreate, E_OUTOFMEMORY) << n;
        EXPECT_EQ(hrDup, E_OUTOFMEMORY) << n;
        EXPECT_EQ(created, nullptr) << n;
        EXPECT_EQ(dup, nullptr) << n;
        EXPECT_EQ(QvxTaskMemLiveBlocks(), held) << n;
        // One reference belongs to the test and one to src; a third would be left over from a
        // half-made duplicate.
        EXPECT_EQ(unk.refs, 2) << n;
    }
    EXPECT_EQ(unk.refs, 2);
    MoFreeMediaType(&src);
    EXPECT_EQ(unk.refs, 1);
}

TEST_F(MediaTypeTest, NullArgumentsGiveEPointer) {
    DMO_MEDIA_TYPE mt;
    DMO_MEDIA_TYPE* pmt = nullptr;
    // A format size of 0 gives mt no block to free, so the test can end without MoFreeMediaType.
    MoInitMediaType(&mt, 0);
    EXPECT_EQ(MoInitMediaType(nullptr, 4), E_POINTER);
    EXPECT_EQ(MoCreateMediaType(nullptr, 4), E_POINTER);
    EXPECT_EQ(MoCopyMediaType(nullptr, &mt), E_POINTER);
    EXPECT_EQ(MoCopyMediaType(&mt, nullptr), E_POINTER);
    EXPECT_EQ(MoFreeMediaType(nullptr), E_POINTER);
    EXPECT_EQ(MoDeleteMediaType(nullptr), E_POINTER);
    EXPECT_EQ(MoDuplicateMediaType(nullptr, &mt), E_POINTER);
    EXPECT_EQ(MoDuplicateMediaType(&pmt, nullptr), E_POINTER);
}

TEST(ClassTableTest, CreatesRegisteredClassAndForgetsItOnRevoke) {
    TestFactory factory;
    CountedUnknown outer;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kTestClsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    // The registration holds a reference of its own next to the test's.
    EXPECT_EQ(factory.refs, 2);

    for (int i = 0; i < 2; ++i) {  // multiple use
        IUnknown* obj = nullptr;
        ASSERT_EQ(CoCreateInstance(kTestClsid, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&obj)),
                  S_OK);
        EXPECT_EQ(obj, &factory.product);
        EXPECT_EQ(factory.lastOuter, &outer);
        EXPECT_EQ(factory.lastIid, IID_IUnknown);
        obj->Release();
    }
    // Two creations must leave no reference to the factory behind: only the test and the
    // registration still hold one.
    EXPECT_EQ(factory.refs, 2);
    EXPECT_EQ(factory.product.refs, 1);

    // Errors from the object itself come back unchanged, out pointer cleared.
    void* pv = &pv;
    EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    // The call above set pv to null, so it is made non-null again; otherwise the next check would
    // pass even if nothing were cleared.
    pv = &pv;
    EXPECT_EQ(CoGetClassObject(kTestClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IMediaObject, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
    // A context the class was not registered for does not find it.
    EXPECT_EQ(CoGetClassObject(kTestClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown, &pv), REGDB_E_CLASSNOTREG);

    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.refs, 1);
    // A cookie is good for one revoke; a second must fail and must not release the factory again.
    EXPECT_TRUE(FAILED(CoRevokeClassObject(cookie)));
    pv = &pv;
    EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &pv), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(factory.refs, 1);
}

// The first request for the class object uses up the registration, so the second finds no class
// although nothing has been revoked.
TEST(ClassTableTest, SingleUseServesOneClient) {
    TestFactory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kTestClsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
    void* pv = nullptr;
    // CLSCTX_ALL includes the in-process context the class was registered for, so the contexts
    // need only overlap, not be equal.
    ASSERT_EQ(CoGetClassObject(kTestClsid, CLSCTX_ALL, nullptr, IID_IClassFactory, &pv), S_OK);
    static_cast<IClassFactory*>(pv)->Release();
    EXPECT_EQ(CoGetClassObject(kTestClsid, CLSCTX_ALL, nullptr, IID_IClassFactory, &pv), REGDB_E_CLASSNOTREG);
    // The cookie stays valid after the one use, and the count of 1 below shows that the
    // registration's reference is gone too.
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.refs, 1);
}

TEST(ClassTableTest, RegisterRejectsMissingArguments) {
    TestFactory factory;
    // A non-zero start value makes it visible that a refused registration sets the cookie to 0.
    DWORD cookie = 123;
    EXPECT_EQ(CoRegisterClassObject(kTestClsid, nullptr, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              E_INVALIDARG);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(CoRegisterClassObject(kTestClsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, nullptr),
              E_INVALIDARG);
    // Neither refused call may keep a reference to the factory.
    EXPECT_EQ(factory.refs, 1);
}

TEST(GuidTextTest, RegistryNotationRoundTrips) {
    WCHAR text[CHARS_IN_GUID];
    // The returned length counts the terminator: 32 hex digits, 4 hyphens, 2 braces and the final
    // zero make 39.
    ASSERT_EQ(StringFromGUID2(IID_IMediaObject, text, CHARS_IN_GUID), CHARS_IN_GUID);
    EXPECT_EQ(std::u16string(text), u"{D8AD0F58-5494-4102-97C5-EC798E59BCF4}");
    ASSERT_EQ(StringFromGUID2(IID_IMediaObjectInPlace, text, CHARS_IN_GUID), CHARS_IN_GUID);
    EXPECT_EQ(std::u16string(text), u"{651B9AD0-0FC7-4AA9-9538-D89931010741}");
    // Puts the first GUID back into text, since the parsing below compares with IID_IMediaObject.
    ASSERT_EQ(StringFromGUID2(IID_IMediaObject, text, CHARS_IN_GUID), CHARS_IN_GUID);
    // A buffer one character short gives 0. The text must also survive this call, because it is
    // parsed next.
    EXPECT_EQ(StringFromGUID2(IID_IMediaObject, text, CHARS_IN_GUID - 1), 0);

    CLSID parsed;
    ASSERT_EQ(CLSIDFromString(text, &parsed), S_OK);
    EXPECT_EQ(parsed, IID_IMediaObject);
    // Hex digits are accepted in lower case as well.
    ASSERT_EQ(CLSIDFromString(u"{d8ad0f58-5494-4102-97c5-ec798e59bcf4}", &parsed), S_OK);
    EXPECT_EQ(parsed, IID_IMediaObject);

    // Malformed forms include missing braces, a missing closing brace, a trailing character, a G
    // among the hex digits, and a plus sign in place of a hyphen.
    const char16_t* bad[] = {u"", u"D8AD0F58-5494-4102-97C5-EC798E59BCF4", u"{D8AD0F58-5494-4102-97C5-EC798E59BCF4",
                             u"{D8AD0F58-5494-4102-97C5-EC798E59BCF4}x", u"{D8AD0F58-5494-4102-97C5-EC798E59BCG4}",
                             u"{D8AD0F58+5494-4102-97C5-EC798E59BCF4}"};
    for (const char16_t* s : bad) {
        EXPECT_EQ(CLSIDFromString(s, &parsed), CO_E_CLASSSTRING);
        // A failed parse must overwrite the GUID left by the earlier success with GUID_NULL.
        EXPECT_EQ(parsed, GUID_NULL);
    }
}

// The product is divided at full width and rounded to the nearest integer, halves away from zero:
// 1/2 gives 1, -3/2 gives -2, 5/4 gives 1, and 20000000/3 gives 6666667. A zero divisor or a
// result outside 32 bits gives -1, which is also the proper result of -1*1/2, so -1 alone does not
// prove an error.
TEST(KernelTest, MulDivRoundsHalfAwayFromZeroAndFlagsOverflow) {
    struct Case {
        int a, b, c, expected;
    };
    const Case cases[] = {
        {1, 1, 2, 1},
        {-1, 1, 2, -1},
        {3, 1, 2, 2},
        {-3, 1, 2, -2},
        {5, 1, 4, 1},
        {7, 1, 4, 2},
        {1, 10000000, 3, 3333333},
        {2, 10000000, 3, 6666667},
        {-2, 10000000, 3, -6666667},
        {2, 10000000, -3, -6666667},
        {-2, -10000000, -3, -6666667},
        {-2, 10000000, -3, 6666667},
        {0, 5, 7, 0},
        {44100, 10000000, 44100, 10000000},
        {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},   // needs the 64-bit product
        {0x40000000, 4, 2, -1},                              // 2^31 does not fit
        {-0x40000000, 4, 2, static_cast<int>(0x80000000u)},  // -2^31 does
        {0x7FFFFFFF, 0x7FFFFFFF, 1, -1},
        {1, 1, 0, -1},
        {0, 0, 0, -1},
    };
    for (const Case& t : cases)
        EXPECT_EQ(MulDiv(t.a, t.b, t.c), t.expected) << t.a << "*" << t.b << "/" << t.c;
}

TEST(KernelTest, CriticalSectionIsReentrantAndExcludesOtherThreads) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // The owning thread may also enter through the try call. That makes a third level, which the
    // next line takes off again, leaving two.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);

    std::atomic<bool> tried{false}, entered{false};
    // Starts as TRUE so that the check for FALSE depends on the other thread's answer.
    BOOL triedResult = TRUE;
    std::thread other([&] {
        triedResult = TryEnterCriticalSection(&cs);
        // Set only after triedResult is written; the main thread waits for this flag before it
        // reads that plain variable.
        tried = true;
        EnterCriticalSection(&cs);
        entered = true;
        LeaveCriticalSection(&cs);
    });
    while (!tried) std::this_thread::yield();
    // This check must not be a fatal one: returning here would destroy a thread that is still
    // joinable, which ends the process.
    EXPECT_FALSE(triedResult);
    // Gives the other thread time to get in wrongly. The wait can only expose a broken lock; it
    // cannot make a correct one fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered);
    LeaveCriticalSection(&cs);  // still held once
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered);
    LeaveCriticalSection(&cs);
    // Joining first ensures the other thread has entered and left before the flag is read and the
    // section is deleted.
    other.join();
    EXPECT_TRUE(entered);
    DeleteCriticalSection(&cs);
}

// Threads that take the section in turn, often waiting for each other, lose
// no update and leave no waiter asleep.
TEST(KernelTest, ContendedCriticalSectionLosesNoUpdate) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    // Deliberately a plain variable: only the section protects it, so a lapse in exclusion can
    // show up as a total below 4 * 100000.
    long long total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&]() {
            for (int i = 0; i < 100000; ++i) {
                EnterCriticalSection(&cs);
                // The second entry makes each update run at depth two, so the first leave must not
                // yet let another thread in.
                EnterCriticalSection(&cs);
                ++total;
                LeaveCriticalSection(&cs);
                LeaveCriticalSection(&cs);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(400000, total);
    DeleteCriticalSection(&cs);
}

// Increment and decrement return the new value, while the exchange, add and compare forms return
// the old one. The variable goes 5, 6, 5, 9, 5, stays 5 on the failed compare, and ends at 1.
TEST(KernelTest, InterlockedOperations) {
    LONG volatile v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, -4), 9);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 4), 5);  // no match: unchanged
    EXPECT_EQ(v, 5);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 5), 5);
    EXPECT_EQ(v, 1);

    LONG volatile counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                InterlockedIncrement(&counter);
                InterlockedExchangeAdd(&counter, 2);
                // Each round adds 1 + 2 - 1 = 2, so four threads with 100000 rounds must reach
                // 800000; a smaller or larger total means a lost update.
                InterlockedDecrement(&counter);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4 * 100000 * 2);
}

}  // namespace

#endif  // QVX_LINUX_PLATFORM
