// CQvxDmoBuffer: own storage and wrapping, the moves between buffers, the
// size limits and allocation failures, and release from another thread.
#include "streaming/QvxDmoBuffer.h"

#include "kit/QvxTest.h"
#include "kit/TestBuffer.h"
#include "support/ComPtr.h"

#include <qvx_platform_hooks.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Values climb by one from first and wrap at 256 through the BYTE cast, so Pattern(4, 1) is 1, 2,
// 3, 4. Because the values are consecutive, the tail of a pattern is itself a pattern: Pattern(25,
// 100) without its first 10 bytes equals Pattern(15, 110). The move and split tests state their
// expected remainders that way.
Bytes Pattern(DWORD n, BYTE first) {
    Bytes v(n);
    for (DWORD i = 0; i < n; ++i) v[i] = BYTE(first + i);
    return v;
}

// The first argument is taken by value, so the insert extends a private copy and the caller's
// vector stays as it was.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The top bit is set, so FAILED() holds. The value differs from the standard codes the tests
// expect elsewhere, so meeting it in a result shows that the client's own answer was handed
// through.
constexpr HRESULT kClientError = HRESULT(0x80041234L);

// Holds the shared helpers. Create, Wrap and Client return smart pointers that own the creation
// reference, so a test releases its buffers simply by leaving scope, and the reference counts in
// the tests build on that.
class BufferTest : public QvxTest {
protected:
    // CreateBuffer hands out a pointer that already carries one reference; Adopt takes it over
    // without adding another. If creation fails, the mismatch is recorded, p is still null and the
    // caller gets an empty pointer.
    static ComPtr<IQvxDmoBuffer> Create(DWORD cbMax, DWORD cbAlign = 1) {
        IQvxDmoBuffer* p = nullptr;
        EXPECT_EQ(S_OK, CQvxDmoBuffer::CreateBuffer(&p, cbMax, cbAlign));
        return ComPtr<IQvxDmoBuffer>::Adopt(p);
    }
    // The content must not be longer than cbMax, because Fill copies before the length is checked.
    // An empty pointer from a failed creation is returned unfilled.
    static ComPtr<IQvxDmoBuffer> Create(DWORD cbMax, const Bytes& content, DWORD cbAlign = 1) {
        ComPtr<IQvxDmoBuffer> p = Create(cbMax, cbAlign);
        if (p) Fill(p.Get(), content);
        return p;
    }
    // The wrapper takes its own reference on pClient, so a client with one owner counts 2 while
    // wrapped. A null pClient is accepted too.
    static ComPtr<IQvxDmoBuffer> Wrap(IMediaBuffer* pClient) {
        IQvxDmoBuffer* p = nullptr;
        EXPECT_EQ(S_OK, CQvxDmoBuffer::WrapBuffer(&p, pClient));
        return ComPtr<IQvxDmoBuffer>::Adopt(p);
    }
    static ComPtr<TestBuffer> Client(DWORD cbMax, const Bytes& content = {}) {
        return ComPtr<TestBuffer>::Adopt(TestBuffer::Create(cbMax, content));
    }

    // The copy comes before SetLength, so a content above the capacity would be written past the
    // end before anything could refuse it. Empty content skips memcpy, since a buffer without
    // storage has a null start. A failed ASSERT here leaves only this helper, not the calling
    // test.
    static void Fill(IMediaBuffer* p, const Bytes& content) {
        BYTE* pb = nullptr;
        ASSERT_EQ(S_OK, p->GetBufferAndLength(&pb, nullptr));
        if (!content.empty()) memcpy(pb, content.data(), content.size());
        ASSERT_EQ(S_OK, p->SetLength(DWORD(content.size())));
    }
    // With a null data start the result is cb zero bytes rather than nothing, so a buffer that
    // reports a length without data does not compare equal to an empty one.
    static Bytes Contents(IMediaBuffer* p) {
        BYTE* pb = nullptr;
        DWORD cb = 0;
        EXPECT_EQ(S_OK, p->GetBufferAndLength(&pb, &cb));
        return pb ? Bytes(pb, pb + cb) : Bytes(cb, 0);
    }
    // Tests compare this address before and after a call to see whether the block was replaced. It
    // is stale once a Reallocate or a growing append has succeeded.
    static BYTE* Data(IMediaBuffer* p) {
        BYTE* pb = nullptr;
        EXPECT_EQ(S_OK, p->GetBufferAndLength(&pb, nullptr));
        return pb;
    }
    static DWORD MaxLength(IMediaBuffer* p) {
        // Starts at a value no test expects, so a call that returns S_OK without writing cannot
        // pass for a capacity of 0.
        DWORD cb = 0xDEADBEEF;
        EXPECT_EQ(S_OK, p->GetMaxLength(&cb));
        return cb;
    }
};

// --- Creation, alignment, identity ------------------------------------------

TEST_F(BufferTest, AlignmentRoundsUpToPowerOfTwoAndWholeCapacityIsUsable) {
    struct Case {
        DWORD cbAlign;
        uintptr_t multiple;
    };
    // The second column is the smallest power of two not below the request: 3 becomes 4 and 24
    // becomes 32, while 0 counts as 1. The address is therefore tested against 32 for a request of
    // 24.
    const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {16, 16}, {24, 32}, {4096, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cbAlign);
        ComPtr<IQvxDmoBuffer> p = Create(100, c.cbAlign);
        ASSERT_TRUE(p);
        BYTE* pb = nullptr;
        // Starts nonzero so that the 0 expected below must have been written by the call.
        DWORD cb = 99;
        ASSERT_EQ(S_OK, p->GetBufferAndLength(&pb, &cb));
        ASSERT_NE(nullptr, pb);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pb) % c.multiple);
        EXPECT_EQ(0u, cb);
        EXPECT_EQ(100u, MaxLength(p.Get()));
        // All 100 bytes behind the aligned start belong to the block.
        memset(pb, 0xA5, 100);
        // The limit is the capacity asked for, not the larger block that alignment may need. The
        // refused 101 is tried first, then 100 is accepted and exposes the bytes just written,
        // which shows that SetLength does not clear them.
        EXPECT_EQ(E_INVALIDARG, p->SetLength(101));
        EXPECT_EQ(S_OK, p->SetLength(100));
        EXPECT_EQ(Bytes(100, 0xA5), Contents(p.Get()));
    }
}

TEST_F(BufferTest, CapacityZeroHasNoStorage) {
    // Counted before creation and compared while the buffer is alive, so equality means that no
    // storage block stands behind a capacity of 0, even with an alignment of 16.
    const LONG blocks = QvxTaskMemLiveBlocks();
    ComPtr<IQvxDmoBuffer> p = Create(0, 16);
    EXPECT_EQ(blocks, QvxTaskMemLiveBlocks());

    // The pointer starts as its own address, which is not null, so the null expected below has to
    // come from the call.
    BYTE* pb = reinterpret_cast<BYTE*>(&pb);
    DWORD cb = 7;
    EXPECT_EQ(S_OK, p->GetBufferAndLength(&pb, &cb));
    EXPECT_EQ(nullptr, pb);
    EXPECT_EQ(0u, cb);
    EXPECT_EQ(0u, MaxLength(p.Get()));
    DWORD cbFree = 7;
    EXPECT_EQ(S_OK, p->GetFreeLength(&cbFree));
    EXPECT_EQ(0u, cbFree);
    EXPECT_EQ(S_OK, p->SetLength(0));
    EXPECT_EQ(E_INVALIDARG, p->SetLength(1));

    // Neither end of a move can be a buffer without storage.
    ComPtr<IQvxDmoBuffer> full = Create(8, Pattern(8, 1));
    // A missing block is an error, unlike a target that has storage but is full, where a move
    // returns S_OK and moves nothing. The bufferless end fails as the source as well, although it
    // has no bytes to give.
    EXPECT_EQ(E_FAIL, full->MoveTo(p.Get()));
    EXPECT_EQ(E_FAIL, p->MoveFrom(full.Get()));
    EXPECT_EQ(E_FAIL, p->MoveTo(full.Get()));
    EXPECT_EQ(Pattern(8, 1), Contents(full.Get()));
}

TEST_F(BufferTest, WrapWithoutClientIsAnEmptyBufferWithoutStorage) {
    // A missing client is not an error for WrapBuffer. The result answers like a buffer created
    // with capacity 0, including the refusal of a nonzero length.
    ComPtr<IQvxDmoBuffer> p = Wrap(nullptr);
    BYTE* pb = reinterpret_cast<BYTE*>(&pb);
    DWORD cb = 7;
    EXPECT_EQ(S_OK, p->GetBufferAndLength(&pb, &cb));
    EXPECT_EQ(nullptr, pb);
    EXPECT_EQ(0u, cb);
    EXPECT_EQ(0u, MaxLength(p.Get()));
    EXPECT_EQ(E_INVALIDARG, p->SetLength(1));
}

// For alignment 2 and capacity 0xFFFFFFFF the block would be 2 + 0xFFFFFFFF - 1 = 0x100000000, one
// past the 32-bit range; 0x80000000 + 0x80000001 - 1 gives the same sum. An alignment of
// 0x80000001 would round up to 2^32, so it is an invalid argument whatever the capacity, even 0.
TEST_F(BufferTest, OversizeRequestsAreRefusedWithoutAllocating) {
    struct Case {
        DWORD cbMax;
        DWORD cbAlign;
        HRESULT hr;
    };
    // 2^shift + capacity - 1 must fit in 32 bits; no power of two above 2^31 does.
    const Case cases[] = {
        {0xFFFFFFFF, 16, E_OUTOFMEMORY},
        {0xFFFFFFFF, 2, E_OUTOFMEMORY},
        {0x80000001, 0x80000000, E_OUTOFMEMORY},
        {16, 0x80000001, E_INVALIDARG},
        {0, 0xFFFFFFFF, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cbMax << " / " << c.cbAlign);
        const ULONGLONG allocs = QvxTaskMemAllocCount();
        // A marker address that is only compared, not dereferenced. It shows that a failing
        // CreateBuffer leaves the caller's pointer alone, whereas SplitFront sets its out pointer
        // to null on failure.
        IQvxDmoBuffer* sentinel = reinterpret_cast<IQvxDmoBuffer*>(uintptr_t(0x1234));
        IQvxDmoBuffer* p = sentinel;
        EXPECT_EQ(c.hr, CQvxDmoBuffer::CreateBuffer(&p, c.cbMax, c.cbAlign));
        EXPECT_EQ(sentinel, p);
        EXPECT_EQ(allocs, QvxTaskMemAllocCount());
    }
    // The largest alignment there is still works.
    ComPtr<IQvxDmoBuffer> p = Create(0, 0x80000000);
    EXPECT_TRUE(p);
}

TEST_F(BufferTest, FailedBlockAllocationLeavesNothingBehind) {
    IQvxDmoBuffer* sentinel = reinterpret_cast<IQvxDmoBuffer*>(uintptr_t(0x1234));
    IQvxDmoBuffer* p = sentinel;
    // Armed directly before the call, so the storage for the 100 bytes is the allocation that
    // fails. With capacity 0 there would be no such allocation to hit.
    QvxTaskMemFailAfter(1);
    EXPECT_EQ(E_OUTOFMEMORY, CQvxDmoBuffer::CreateBuffer(&p, 100, 16));
    EXPECT_EQ(sentinel, p);
    // The fixture checks that no block is left.
}

// COM identity requires that asking for IUnknown gives the same pointer whichever interface is
// asked, hence the query through both p and media.
TEST_F(BufferTest, InterfacesAndIdentity) {
    ComPtr<IQvxDmoBuffer> p = Create(4);
    ComPtr<IMediaBuffer> media;
    ComPtr<IQvxDmoBuffer> own;
    ComPtr<IUnknown> unk1, unk2;
    ASSERT_EQ(S_OK, p->QueryInterface(IID_IMediaBuffer, media.PutVoid()));
    ASSERT_EQ(S_OK, p->QueryInterface(IID_IQvxDmoBuffer, own.PutVoid()));
    ASSERT_EQ(S_OK, p->QueryInterface(IID_IUnknown, unk1.PutVoid()));
    ASSERT_EQ(S_OK, media->QueryInterface(IID_IUnknown, unk2.PutVoid()));
    EXPECT_EQ(static_cast<IMediaBuffer*>(p.Get()), media.Get());
    EXPECT_EQ(p.Get(), own.Get());
    EXPECT_EQ(unk1.Get(), unk2.Get());

    // Starts non-null, because QueryInterface must clear the out pointer when it refuses an
    // interface.
    void* pv = &pv;
    EXPECT_EQ(E_NOINTERFACE, p->QueryInterface(IID_IMediaObject, &pv));
    EXPECT_EQ(nullptr, pv);
    EXPECT_EQ(E_POINTER, p->QueryInterface(IID_IMediaBuffer, nullptr));

    // Every face counts on the one object: creator + media + own + unk1 + unk2.
    EXPECT_EQ(6u, p->AddRef());
    EXPECT_EQ(5u, unk1->Release());
}

TEST_F(BufferTest, NullPointersAreRefused) {
    // Half full on purpose: there are bytes to lose and room to gain, so the checks at the end
    // would notice a refused call that had still changed the contents or the capacity.
    ComPtr<IQvxDmoBuffer> p = Create(8, Pattern(4, 1));
    EXPECT_EQ(E_POINTER, CQvxDmoBuffer::CreateBuffer(nullptr, 8, 1));
    EXPECT_EQ(E_POINTER, CQvxDmoBuffer::WrapBuffer(nullptr, p.Get()));
    EXPECT_EQ(E_POINTER, p->GetMaxLength(nullptr));
    // This is refused because both pointers are null. Leaving out just one of them is allowed, and
    // the Fill and Data helpers depend on that.
    EXPECT_EQ(E_POINTER, p->GetBufferAndLength(nullptr, nullptr));
    EXPECT_EQ(E_POINTER, p->GetFreeLength(nullptr));
    EXPECT_EQ(E_POINTER, p->SplitFront(nullptr, 2));
    EXPECT_EQ(E_POINTER, p->AppendAllFrom(nullptr));
    EXPECT_EQ(E_POINTER, p->MoveTo(nullptr));
    EXPECT_EQ(E_POINTER, p->MoveFrom(nullptr));
    EXPECT_EQ(Pattern(4, 1), Contents(p.Get()));
    EXPECT_EQ(8u, MaxLength(p.Get()));
}

TEST_F(BufferTest, GetBufferAndLengthFillsEachOutPointerAlone) {
    ComPtr<IQvxDmoBuffer> p = Create(8, Pattern(3, 1), 8);
    BYTE* pb = nullptr;
    ASSERT_EQ(S_OK, p->GetBufferAndLength(&pb, nullptr));
    ASSERT_NE(nullptr, pb);
    EXPECT_EQ(1, pb[0]);
    DWORD cb = 0;
    ASSERT_EQ(S_OK, p->GetBufferAndLength(nullptr, &cb));
    EXPECT_EQ(3u, cb);
}

TEST_F(BufferTest, GetFreeLengthAndCompareLength) {
    ComPtr<IQvxDmoBuffer> p = Create(12, Pattern(5, 1));
    DWORD cbFree = 0;
    EXPECT_EQ(S_OK, p->GetFreeLength(&cbFree));
    // Capacity 12 less length 5.
    EXPECT_EQ(7u, cbFree);
    EXPECT_EQ(1, p->CompareLength(4));
    EXPECT_EQ(0, p->CompareLength(5));
    EXPECT_EQ(-1, p->CompareLength(6));
    // The comparison must be unsigned. Taken as a signed number, 0xFFFFFFFF is -1, and 5 would
    // then count as the longer one.
    EXPECT_EQ(-1, p->CompareLength(0xFFFFFFFF));

    // A client whose length cannot be read counts as empty.
    TestBuffer client(TestBuffer::Scripted());
    client.script.hrGetBuffer = kClientError;
    {
        ComPtr<IQvxDmoBuffer> w = Wrap(&client);
        EXPECT_EQ(0, w->CompareLength(0));
        EXPECT_EQ(-1, w->CompareLength(1));
        // GetFreeLength can return the client's error, while CompareLength has only its ordering
        // to return and so treats the length as 0.
        EXPECT_EQ(kClientError, w->GetFreeLength(&cbFree));
    }
    // The inner scope has dropped the wrapper, so only the reference of the stack object itself is
    // left.
    EXPECT_EQ(1, LONG(client.RefCount()));
}

// The client reports 9 bytes in a capacity of 4. As a DWORD, 4 - 9 would wrap to 0xFFFFFFFB, so
// the result has to be held at 0 or a later copy would see nearly 4 GiB of room.
TEST_F(BufferTest, FreeLengthOfClientOverItsCapacityIsZero) {
    BYTE storage[4] = {};
    TestBuffer client(TestBuffer::Scripted());
    client.script.pData = storage;
    client.script.cbLength = 9;
    client.script.cbMax = 4;
    // Declared after the client, so it is destroyed first and gives back its reference while the
    // stack object still exists.
    ComPtr<IQvxDmoBuffer> w = Wrap(&client);
    DWORD cbFree = 7;
    EXPECT_EQ(S_OK, w->GetFreeLength(&cbFree));
    EXPECT_EQ(0u, cbFree);
}

// --- Wrapping ---------------------------------------------------------------

TEST_F(BufferTest, WrappingWorksInTheClientsMemory) {
    ComPtr<TestBuffer> client = Client(10, Pattern(4, 1));
    {
        ComPtr<IQvxDmoBuffer> w = Wrap(client.Get());
        EXPECT_EQ(2u, client->RefCount());
        BYTE* pb = nullptr;
        DWORD cb = 0;
        ASSERT_EQ(S_OK, w->GetBufferAndLength(&pb, &cb));
        // The same address means that wrapping copies nothing: writes through the wrapper land in
        // the client, and a new length shows there at once.
        EXPECT_EQ(client->Data(), pb);
        EXPECT_EQ(4u, cb);
        EXPECT_EQ(10u, MaxLength(w.Get()));
        EXPECT_EQ(S_OK, w->SetLength(6));
        EXPECT_EQ(6u, client->Length());
        EXPECT_EQ(E_INVALIDARG, w->SetLength(11));   // the client's own answer
        EXPECT_EQ(6u, client->Length());
    }
    EXPECT_EQ(1u, client->RefCount());
}

TEST_F(BufferTest, WrappingPassesClientResultsThrough) {
    BYTE storage[8] = {};
    TestBuffer client(TestBuffer::Scripted());
    client.script.pData = storage;
    client.script.cbMax = 8;
    client.script.hrSetLength = kClientError;
    // S_FALSE is a success code other than S_OK. Expecting it back shows that the wrapper does not
    // flatten results to S_OK, and that the outputs are still filled in.
    client.script.hrGetMaxLength = S_FALSE;
    client.script.hrGetBuffer = S_FALSE;
    {
        ComPtr<IQvxDmoBuffer> w = Wrap(&client);
        EXPECT_EQ(kClientError, w->SetLength(3));
        DWORD cb = 0;
        EXPECT_EQ(S_FALSE, w->GetMaxLength(&cb));
        EXPECT_EQ(8u, cb);
        BYTE* pb = nullptr;
        EXPECT_EQ(S_FALSE, w->GetBufferAndLength(&pb, &cb));
        EXPECT_EQ(storage, pb);
        // The script changes while the client is wrapped, so the next answer must come from a
        // fresh call and not from a stored one.
        client.script.hrGetBuffer = kClientError;
        EXPECT_EQ(kClientError, w->GetBufferAndLength(&pb, &cb));
    }
    EXPECT_EQ(1, LONG(client.RefCount()));
}

// --- MoveTo / MoveFrom -------------------------------------------------------

TEST_F(BufferTest, MoveToFillsTargetAndKeepsTheRestAtTheFront) {
    ComPtr<IQvxDmoBuffer> src = Create(32, Pattern(25, 100), 16);
    ComPtr<IQvxDmoBuffer> dst = Create(15, Pattern(5, 1));
    // The target has 15 - 5 = 10 bytes free, so values 100 to 109 are appended to it. The other 15
    // bytes slide to the start of the source, which then begins with 110.
    EXPECT_EQ(S_OK, src->MoveTo(dst.Get()));
    EXPECT_EQ(Concat(Pattern(5, 1), Pattern(10, 100)), Contents(dst.Get()));
    EXPECT_EQ(Pattern(15, 110), Contents(src.Get()));

    // Full target: nothing moves.
    EXPECT_EQ(S_OK, src->MoveTo(dst.Get()));
    EXPECT_EQ(15u, Contents(dst.Get()).size());
    EXPECT_EQ(Pattern(15, 110), Contents(src.Get()));

    // Everything fits: the source ends empty.
    ComPtr<IQvxDmoBuffer> big = Create(64);
    EXPECT_EQ(S_OK, src->MoveTo(big.Get()));
    EXPECT_EQ(Pattern(15, 110), Contents(big.Get()));
    EXPECT_EQ(0, src->CompareLength(0));
}

// The same rule as MoveTo with the roles turned round: the object called is the target. The second
// call finds no free room, returns S_OK and leaves the source alone.
TEST_F(BufferTest, MoveFromTakesAsMuchAsFits) {
    ComPtr<IQvxDmoBuffer> src = Create(32, Pattern(25, 100));
    ComPtr<IQvxDmoBuffer> dst = Create(15, Pattern(5, 1), 4);
    EXPECT_EQ(S_OK, dst->MoveFrom(src.Get()));
    EXPECT_EQ(Concat(Pattern(5, 1), Pattern(10, 100)), Contents(dst.Get()));
    EXPECT_EQ(Pattern(15, 110), Contents(src.Get()));
    EXPECT_EQ(S_OK, dst->MoveFrom(src.Get()));
    EXPECT_EQ(Pattern(15, 110), Contents(src.Get()));
}

TEST_F(BufferTest, MovesBetweenWrappedClientsShiftTheClientsData) {
    ComPtr<TestBuffer> in = Client(16, Pattern(12, 1));
    ComPtr<TestBuffer> out = Client(8, Pattern(3, 50));
    {
        ComPtr<IQvxDmoBuffer> win = Wrap(in.Get());
        ComPtr<IQvxDmoBuffer> wout = Wrap(out.Get());
        // The target has 8 - 3 = 5 bytes free and takes values 1 to 5. The remaining 7 bytes,
        // starting with value 6, are shifted to the front inside the client's own memory.
        EXPECT_EQ(S_OK, win->MoveTo(wout.Get()));
        EXPECT_EQ(Concat(Pattern(3, 50), Pattern(5, 1)), out->Bytes());
        EXPECT_EQ(Pattern(7, 6), in->Bytes());
        // Empties the full target so that the next move has 8 bytes of room for the 7 left.
        // Without this step MoveFrom would move nothing.
        ASSERT_EQ(S_OK, wout->SetLength(0));
        EXPECT_EQ(S_OK, wout->MoveFrom(win.Get()));
        EXPECT_EQ(Pattern(7, 6), out->Bytes());
        EXPECT_EQ(0u, in->Length());
    }
    EXPECT_EQ(1u, in->RefCount());
    EXPECT_EQ(1u, out->RefCount());
}

TEST_F(BufferTest, MovesRefuseEndsWithoutUsableStorage) {
    BYTE storage[16] = {};
    // Each row scripts one client, which is used first as the target and then as the source. The
    // two expected results differ where a fault in the capacity matters only for receiving.
    struct Case {
        const char* what;
        BYTE* pData;
        DWORD cbLength;
        DWORD cbMax;
        HRESULT hrGetBuffer;
        HRESULT hrMoveTo;     // client as the target
        HRESULT hrMoveFrom;   // client as the source
    };
    const Case cases[] = {
        {"null data start", nullptr, 0, 8, S_OK, E_FAIL, E_FAIL},
        {"capacity 0", storage, 0, 0, S_OK, E_FAIL, S_OK},   // as a source it merely has nothing
        {"length above capacity", storage, 9, 8, S_OK, E_FAIL, S_OK},   // a source's capacity is not read
        {"failing read", storage, 0, 8, kClientError, kClientError, kClientError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestBuffer client(TestBuffer::Scripted());
        client.script.pData = c.pData;
        client.script.cbLength = c.cbLength;
        client.script.cbMax = c.cbMax;
        client.script.hrGetBuffer = c.hrGetBuffer;
        ComPtr<IQvxDmoBuffer> p = Create(16, Pattern(4, 1));
        EXPECT_EQ(c.hrMoveTo, p->MoveTo(&client));
        EXPECT_EQ(Pattern(4, 1), Contents(p.Get()));
        // A refused target must not even have its length set again.
        EXPECT_EQ(0, client.script.cSetLength);
        const HRESULT hr = p->MoveFrom(&client);
        EXPECT_EQ(c.hrMoveFrom, hr);
        // The row with length 9 and capacity 8 succeeds as a source: its 9 bytes fit into the 16 -
        // 4 = 12 free ones, so p does change there and the check for unchanged contents is
        // skipped.
        if (FAILED(hr) || c.cbLength == 0) {
            EXPECT_EQ(Pattern(4, 1), Contents(p.Get()));
        }
    }
}

// Here the receiving object itself wraps the inconsistent client. A free room of 8 - 9 would wrap
// to a huge number, so both calls must refuse, each with its own code, before the source or the
// client is altered.
TEST_F(BufferTest, MovesRefuseAWrappedSelfOverItsCapacity) {
    BYTE storage[8] = {};
    TestBuffer client(TestBuffer::Scripted());
    client.script.pData = storage;
    client.script.cbLength = 9;
    client.script.cbMax = 8;
    ComPtr<IQvxDmoBuffer> w = Wrap(&client);
    ComPtr<IQvxDmoBuffer> src = Create(4, Pattern(4, 1));
    EXPECT_EQ(E_FAIL, w->MoveFrom(src.Get()));
    EXPECT_EQ(E_UNEXPECTED, w->AppendAllFrom(src.Get()));
    EXPECT_EQ(Pattern(4, 1), Contents(src.Get()));
    EXPECT_EQ(0, client.script.cSetLength);
}

// --- SplitFront --------------------------------------------------------------

TEST_F(BufferTest, SplitFrontTakesTheFirstBytesWithTheSameAlignment) {
    ComPtr<IQvxDmoBuffer> p = Create(64, Pattern(25, 1), 32);
    ComPtr<IQvxDmoBuffer> front;
    // The new buffer gets exactly the 10 bytes taken as its capacity and inherits the alignment of
    // 32. The 15 bytes left behind move to the start of p.
    ASSERT_EQ(S_OK, p->SplitFront(front.Put(), 10));
    ASSERT_TRUE(front);
    EXPECT_EQ(Pattern(10, 1), Contents(front.Get()));
    EXPECT_EQ(10u, MaxLength(front.Get()));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(Data(front.Get())) % 32);
    EXPECT_EQ(Pattern(15, 11), Contents(p.Get()));

    // A count above the length takes everything.
    ASSERT_EQ(S_OK, p->SplitFront(front.Put(), 1000));
    EXPECT_EQ(Pattern(15, 11), Contents(front.Get()));
    EXPECT_EQ(15u, MaxLength(front.Get()));
    EXPECT_EQ(0, p->CompareLength(0));
    EXPECT_EQ(64u, MaxLength(p.Get()));

    // Count 0 (or an empty buffer): an empty front of capacity 0.
    ASSERT_EQ(S_OK, front->SplitFront(p.Put(), 0));
    ASSERT_TRUE(p);
    EXPECT_EQ(0u, MaxLength(p.Get()));
    EXPECT_EQ(nullptr, Data(p.Get()));
    EXPECT_EQ(Pattern(15, 11), Contents(front.Get()));
}

TEST_F(BufferTest, SplitFrontOfAWrappedClientTakesFromTheClient) {
    ComPtr<TestBuffer> client = Client(16, Pattern(12, 1));
    {
        ComPtr<IQvxDmoBuffer> w = Wrap(client.Get());
        ComPtr<IQvxDmoBuffer> front;
        // The first five bytes are copied into a buffer of its own, while the removal happens in
        // the client, whose remaining 7 bytes move to the front.
        ASSERT_EQ(S_OK, w->SplitFront(front.Put(), 5));
        EXPECT_EQ(Pattern(5, 1), Contents(front.Get()));
        EXPECT_EQ(Pattern(7, 6), client->Bytes());
    }
    EXPECT_EQ(1u, client->RefCount());
}

TEST_F(BufferTest, SplitFrontFailuresChangeNothing) {
    ComPtr<IQvxDmoBuffer> p = Create(16, Pattern(8, 1));
    // Preset to a marker so that the null expected after the failure must have been written. The
    // bytes may leave the source only once the new buffer exists, which is why p still holds all
    // 8.
    IQvxDmoBuffer* front = reinterpret_cast<IQvxDmoBuffer*>(uintptr_t(0x1234));
    QvxTaskMemFailAfter(1);
    EXPECT_EQ(E_OUTOFMEMORY, p->SplitFront(&front, 4));
    EXPECT_EQ(nullptr, front);
    EXPECT_EQ(Pattern(8, 1), Contents(p.Get()));

    TestBuffer client(TestBuffer::Scripted());
    client.script.hrGetBuffer = kClientError;
    ComPtr<IQvxDmoBuffer> w = Wrap(&client);
    front = reinterpret_cast<IQvxDmoBuffer*>(uintptr_t(0x1234));
    EXPECT_EQ(kClientError, w->SplitFront(&front, 4));
    EXPECT_EQ(nullptr, front);
}

// --- Reallocate --------------------------------------------------------------

TEST_F(BufferTest, ReallocateKeepsTheFrontBytesAndTheAlignment) {
    ComPtr<IQvxDmoBuffer> p = Create(20, Pattern(20, 1), 64);
    ASSERT_EQ(S_OK, p->Reallocate(100));
    EXPECT_EQ(Pattern(20, 1), Contents(p.Get()));
    EXPECT_EQ(100u, MaxLength(p.Get()));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(Data(p.Get())) % 64);
    memset(Data(p.Get()), 0x5A, 100);   // the whole new capacity is in the block
    // The memset has overwritten the 20 old bytes as well, so the shrink below must yield 0x5A and
    // not the pattern.
    ASSERT_EQ(S_OK, p->SetLength(20));

    // Shrinking below the length cuts the length too: of 20 bytes the first 7 stay, and the
    // capacity becomes exactly 7.
    ASSERT_EQ(S_OK, p->Reallocate(7));
    EXPECT_EQ(Bytes(7, 0x5A), Contents(p.Get()));
    EXPECT_EQ(7u, MaxLength(p.Get()));
}

TEST_F(BufferTest, ReallocateToZeroDropsTheBlock) {
    ComPtr<IQvxDmoBuffer> p = Create(20, Pattern(20, 1), 16);
    // Taken after creation, so one less afterwards means that the old block is freed and no new
    // one takes its place.
    const LONG blocks = QvxTaskMemLiveBlocks();
    ASSERT_EQ(S_OK, p->Reallocate(0));
    EXPECT_EQ(blocks - 1, QvxTaskMemLiveBlocks());
    EXPECT_EQ(nullptr, Data(p.Get()));
    EXPECT_EQ(0u, MaxLength(p.Get()));
    EXPECT_EQ(0, p->CompareLength(0));
    EXPECT_EQ(E_INVALIDARG, p->SetLength(1));
}

TEST_F(BufferTest, ReallocateTurnsAWrappingBufferIntoOwnStorage) {
    ComPtr<TestBuffer> client = Client(16, Pattern(12, 1));
    ComPtr<IQvxDmoBuffer> w = Wrap(client.Get());
    // The first 8 of the client's 12 bytes are copied into a new block, then the wrapper gives up
    // its reference. From then on the client's length and data are independent of w.
    ASSERT_EQ(S_OK, w->Reallocate(8));
    EXPECT_EQ(1u, client->RefCount());
    EXPECT_EQ(Pattern(8, 1), Contents(w.Get()));
    EXPECT_NE(client->Data(), Data(w.Get()));
    EXPECT_EQ(8u, MaxLength(w.Get()));
    // The client is left as it was and no longer touched.
    EXPECT_EQ(S_OK, w->SetLength(2));
    EXPECT_EQ(Pattern(12, 1), client->Bytes());
}

TEST_F(BufferTest, ReallocateToZeroReleasesTheClient) {
    ComPtr<TestBuffer> client = Client(16, Pattern(12, 1));
    ComPtr<IQvxDmoBuffer> w = Wrap(client.Get());
    ASSERT_EQ(S_OK, w->Reallocate(0));
    EXPECT_EQ(1u, client->RefCount());
    EXPECT_EQ(0u, MaxLength(w.Get()));
    EXPECT_EQ(E_INVALIDARG, w->SetLength(1));
    // Detaching does not empty the client: it keeps its 12 bytes although the wrapper now has
    // none.
    EXPECT_EQ(12u, client->Length());
}

TEST_F(BufferTest, ReallocateFailuresChangeNothing) {
    ComPtr<IQvxDmoBuffer> p = Create(20, Pattern(20, 1), 16);
    BYTE* pbBefore = Data(p.Get());

    QvxTaskMemFailAfter(1);
    EXPECT_EQ(E_OUTOFMEMORY, p->Reallocate(40));
    // Read after the forced failure, so the comparison below covers only the oversize request,
    // which has to be turned down before the allocator is asked.
    const ULONGLONG allocs = QvxTaskMemAllocCount();
    EXPECT_EQ(E_OUTOFMEMORY, p->Reallocate(0xFFFFFFF8));   // 16 + capacity - 1 passes 32 bits
    EXPECT_EQ(allocs, QvxTaskMemAllocCount());
    // An unchanged address shows that the old block is given up only after its replacement is
    // ready.
    EXPECT_EQ(pbBefore, Data(p.Get()));
    EXPECT_EQ(Pattern(20, 1), Contents(p.Get()));
    EXPECT_EQ(20u, MaxLength(p.Get()));

    // A client that cannot be read: the new block goes, the client stays wrapped.
    BYTE storage[4] = {1, 2, 3, 4};
    TestBuffer client(TestBuffer::Scripted());
    client.script.pData = storage;
    client.script.cbLength = 4;
    client.script.cbMax = 4;
    client.script.hrGetBuffer = kClientError;
    {
        ComPtr<IQvxDmoBuffer> w = Wrap(&client);
        EXPECT_EQ(kClientError, w->Reallocate(10));
        // One reference belongs to the stack object and one to the wrapper, which therefore has
        // not let go of its client.
        EXPECT_EQ(2, LONG(client.RefCount()));
        // Reading is allowed again to prove that the wrapper still leads to the client's own
        // storage.
        client.script.hrGetBuffer = S_OK;
        EXPECT_EQ(storage, Data(w.Get()));
    }
    EXPECT_EQ(1, LONG(client.RefCount()));
}

TEST_F(BufferTest, ReallocateOverAClientWithoutDataCopiesNothing) {
    TestBuffer client(TestBuffer::Scripted());
    client.script.cbLength = 6;   // claims data but has no data start
    client.script.cbMax = 6;
    ComPtr<IQvxDmoBuffer> w = Wrap(&client);
    // The smaller of length 6 and capacity 4 would ask for 4 bytes from a null start. The result
    // must be an empty block of capacity 4, with length 0 and not 4.
    ASSERT_EQ(S_OK, w->Reallocate(4));
    EXPECT_EQ(1, LONG(client.RefCount()));
    EXPECT_EQ(0, w->CompareLength(0));
    EXPECT_EQ(4u, MaxLength(w.Get()));
}

// --- AppendAllFrom -----------------------------------------------------------

TEST_F(BufferTest, AppendAllFromGrowsToTheExactSize) {
    ComPtr<IQvxDmoBuffer> p = Create(40, Pattern(20, 1), 8);
    ComPtr<IQvxDmoBuffer> src = Create(30, Pattern(30, 100));
    // 20 + 30 = 50 bytes do not fit into 40, so the buffer grows to exactly 50 with no spare room.
    // The alignment of 8 carries over to the new block and the source ends empty.
    EXPECT_EQ(S_OK, p->AppendAllFrom(src.Get()));
    EXPECT_EQ(Concat(Pattern(20, 1), Pattern(30, 100)), Contents(p.Get()));
    EXPECT_EQ(50u, MaxLength(p.Get()));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(Data(p.Get())) % 8);
    EXPECT_EQ(0, src->CompareLength(0));
}

TEST_F(BufferTest, AppendAllFromAllocatesOnlyWhenItMustGrow) {
    ComPtr<IQvxDmoBuffer> p = Create(40, Pattern(20, 1));
    ComPtr<IQvxDmoBuffer> empty = Create(30);
    ComPtr<IQvxDmoBuffer> small = Create(30, Pattern(20, 100));
    BYTE* pbBefore = Data(p.Get());
    // Counted after the three buffers exist, so any difference would come from the appends
    // themselves.
    const ULONGLONG allocs = QvxTaskMemAllocCount();

    EXPECT_EQ(S_OK, p->AppendAllFrom(empty.Get()));
    // The boundary case: 40 - 20 = 20 bytes free for 20 bytes to add, which must not trigger
    // growth.
    EXPECT_EQ(S_OK, p->AppendAllFrom(small.Get()));   // exactly fills the free room
    EXPECT_EQ(allocs, QvxTaskMemAllocCount());
    EXPECT_EQ(pbBefore, Data(p.Get()));
    EXPECT_EQ(40u, MaxLength(p.Get()));
    EXPECT_EQ(Concat(Pattern(20, 1), Pattern(20, 100)), Contents(p.Get()));
}

TEST_F(BufferTest, AppendAllFromOnAFullWrapperMovesIntoOwnStorage) {
    ComPtr<TestBuffer> client = Client(8, Pattern(6, 1));
    ComPtr<IQvxDmoBuffer> w = Wrap(client.Get());
    ComPtr<IQvxDmoBuffer> src = Create(5, Pattern(5, 50));
    // The client has only 8 - 6 = 2 bytes free for 5 more. The wrapper copies the 6 bytes into its
    // own block of 6 + 5 = 11, releases the client and leaves the client's data as it was.
    EXPECT_EQ(S_OK, w->AppendAllFrom(src.Get()));
    EXPECT_EQ(1u, client->RefCount());
    EXPECT_EQ(Concat(Pattern(6, 1), Pattern(5, 50)), Contents(w.Get()));
    EXPECT_EQ(11u, MaxLength(w.Get()));
    EXPECT_EQ(Pattern(6, 1), client->Bytes());
    EXPECT_EQ(0, src->CompareLength(0));
}

TEST_F(BufferTest, AppendAllFromOnAWrapperWithRoomWritesIntoTheClient) {
    ComPtr<TestBuffer> client = Client(16, Pattern(6, 1));
    {
        ComPtr<IQvxDmoBuffer> w = Wrap(client.Get());
        ComPtr<IQvxDmoBuffer> src = Create(5, Pattern(5, 50));
        // With 16 - 6 = 10 bytes free the data fits, so it goes into the client's memory and the
        // wrapper keeps its reference.
        EXPECT_EQ(S_OK, w->AppendAllFrom(src.Get()));
        EXPECT_EQ(Concat(Pattern(6, 1), Pattern(5, 50)), client->Bytes());
        EXPECT_EQ(2u, client->RefCount());
    }
    EXPECT_EQ(1u, client->RefCount());
}

TEST_F(BufferTest, AppendAllFromBeyond32BitsChangesNothing) {
    struct Case {
        DWORD cbAlign;
        DWORD cbSource;   // with the 10 bytes held: the sum, or the block, passes 32 bits
    };
    // First row: 10 + 0xFFFFFFF8 = 0x100000002, so the sum itself overflows. Second row: 10 +
    // 0xFFFFFFF0 = 0xFFFFFFFA still fits, but the block with alignment 16 needs 15 more and
    // reaches 0x100000009.
    const Case cases[] = {{1, 0xFFFFFFF8}, {16, 0xFFFFFFF0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cbAlign);
        BYTE storage[16] = {};
        TestBuffer huge(TestBuffer::Scripted());   // claims nearly 4 GiB; it is never read that far
        huge.script.pData = storage;
        huge.script.cbLength = c.cbSource;
        huge.script.cbMax = c.cbSource;
        ComPtr<IQvxDmoBuffer> p = Create(10, Pattern(10, 1), c.cbAlign);
        BYTE* pbBefore = Data(p.Get());
        const ULONGLONG allocs = QvxTaskMemAllocCount();
        EXPECT_EQ(E_OUTOFMEMORY, p->AppendAllFrom(&huge));
        EXPECT_EQ(allocs, QvxTaskMemAllocCount());
        EXPECT_EQ(pbBefore, Data(p.Get()));
        EXPECT_EQ(10u, MaxLength(p.Get()));
        EXPECT_EQ(Pattern(10, 1), Contents(p.Get()));
        // The source must be left alone as well: neither its length nor its data is consumed by an
        // append that cannot finish.
        EXPECT_EQ(0, huge.script.cSetLength);
        EXPECT_EQ(c.cbSource, huge.script.cbLength);
    }
}

TEST_F(BufferTest, AppendAllFromFailuresChangeNothing) {
    ComPtr<IQvxDmoBuffer> p = Create(10, Pattern(10, 1));
    ComPtr<IQvxDmoBuffer> src = Create(5, Pattern(5, 50));
    // The buffer is full at 10 of 10, so the append has to allocate and meets the forced failure.
    // Both the receiver and the source must come out unchanged.
    QvxTaskMemFailAfter(1);
    EXPECT_EQ(E_OUTOFMEMORY, p->AppendAllFrom(src.Get()));
    EXPECT_EQ(Pattern(10, 1), Contents(p.Get()));
    EXPECT_EQ(10u, MaxLength(p.Get()));
    EXPECT_EQ(Pattern(5, 50), Contents(src.Get()));

    TestBuffer unreadable(TestBuffer::Scripted());
    unreadable.script.hrGetBuffer = kClientError;
    EXPECT_EQ(kClientError, p->AppendAllFrom(&unreadable));
    EXPECT_EQ(Pattern(10, 1), Contents(p.Get()));
}

// --- Lifetime across threads -------------------------------------------------

TEST_F(BufferTest, ReferencesHeldAndReleasedOnOtherThreads) {
    ComPtr<TestBuffer> client = Client(16, Pattern(4, 1));
    IQvxDmoBuffer* wrapped = nullptr;
    IQvxDmoBuffer* owned = nullptr;
    ASSERT_EQ(S_OK, CQvxDmoBuffer::WrapBuffer(&wrapped, client.Get()));
    ASSERT_EQ(S_OK, CQvxDmoBuffer::CreateBuffer(&owned, 64, 16));

    // Each thread keeps one reference of its own, as a hosted DMO may, churns
    // the count, and makes the last release of its buffer on its own thread.
    constexpr int kThreads = 8;
    // The references for the threads are taken here, before any thread starts. If each thread took
    // its own, a fast one could drop the count to zero before a later one had begun.
    for (int i = 0; i < kThreads; ++i) {
        wrapped->AddRef();
        owned->AddRef();
    }
    // Gives up the creator's references, leaving 1 + 8 - 1 = 8 on each buffer, one per thread.
    // From here the raw pointers are good only while some thread still holds its share.
    wrapped->Release();
    owned->Release();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([wrapped, owned] {
            // Each pass is balanced and runs on top of the thread's own reference, so the count
            // cannot reach zero inside the loop, however the threads interleave.
            for (int n = 0; n < 2000; ++n) {
                wrapped->AddRef();
                owned->AddRef();
                wrapped->Release();
                owned->Release();
            }
            // Whichever thread comes last here destroys the buffer, so destruction happens away
            // from the thread that created it.
            wrapped->Release();
            owned->Release();
        });
    }
    // The client's count is settled only after every thread has finished. A result of 1 then means
    // that the wrapper released its client exactly once.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(1u, client->RefCount());
    // The fixture checks that the owned block was freed exactly once.
}

}  // namespace
