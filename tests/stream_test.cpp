// The platform's streams: global memory blocks, the memory stream over them,
// the file stream, and the test kit's faulting stream that other tests use.
#include "kit/QvxTest.h"
#include "kit/TestStream.h"

#include "support/ComPtr.h"

#include <shlwapi.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The high half 0x8007 marks a failure that wraps a Win32 error, whose code sits in the low 16
// bits: 2, 80 and 5. The cast is needed because the literals do not fit a signed 32-bit value.
constexpr HRESULT kFileNotFound = HRESULT(0x80070002);
constexpr HRESULT kFileExists = HRESULT(0x80070050);
constexpr HRESULT kAccessDenied = HRESULT(0x80070005);

// IStream takes its offsets and sizes as unions passed by value, so these two helpers let a plain
// number stand inline in a call.
LARGE_INTEGER Li(LONGLONG v) {
    LARGE_INTEGER li;
    li.QuadPart = v;
    return li;
}
ULARGE_INTEGER Uli(ULONGLONG v) {
    ULARGE_INTEGER li;
    li.QuadPart = v;
    return li;
}

// Values wrap modulo 256, so long patterns repeat: with the default start, element 98 is 99,
// element 255 is 0 and element 990 is 223.
std::vector<BYTE> Iota(size_t n, BYTE first = 1) {
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = BYTE(first + i);
    return v;
}

// Asking for no name means the caller has no string to free, which the null check on pwcsName
// confirms.
ULONGLONG StreamSize(IStream* p) {
    STATSTG st;
    EXPECT_EQ(p->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.pwcsName, nullptr);
    return st.cbSize.QuadPart;
}

// A zero move from the current position reports the position without changing it. The all-ones
// start value would show up in the caller's comparison if Seek succeeded without storing a result.
ULONGLONG Tell(IStream* p) {
    ULARGE_INTEGER pos = Uli(~0ull);
    EXPECT_EQ(p->Seek(Li(0), STREAM_SEEK_CUR, &pos), S_OK);
    return pos.QuadPart;
}

// Makes one Read from the current position, without looping, and trims the buffer to the count
// returned. Passing a cbMax larger than the expected content therefore also checks where the
// stream ends.
std::vector<BYTE> ReadAllFrom(IStream* p, ULONG cbMax) {
    std::vector<BYTE> v(cbMax);
    ULONG got = 0;
    EXPECT_EQ(p->Read(v.data(), cbMax, &got), S_OK);
    v.resize(got);
    return v;
}

// The null handle makes the stream allocate its own block, and TRUE ties that block's life to the
// stream, so tests using this helper free nothing themselves.
ComPtr<IStream> NewMemoryStream() {
    ComPtr<IStream> p;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, p.Put()), S_OK);
    return p;
}

class GlobalMemoryTest : public QvxTest {};

TEST_F(GlobalMemoryTest, FixedBlockIsItsOwnAddress) {
    // GPTR asks for fixed, zero-filled memory; the handle comparison and the all-zero comparison
    // below check one half each.
    HGLOBAL h = GlobalAlloc(GPTR, 16);
    ASSERT_NE(h, nullptr);
    BYTE* p = static_cast<BYTE*>(GlobalLock(h));
    EXPECT_EQ(static_cast<void*>(p), h);
    EXPECT_EQ(std::vector<BYTE>(p, p + 16), std::vector<BYTE>(16, 0));
    EXPECT_EQ(GlobalSize(h), 16u);
    EXPECT_FALSE(GlobalUnlock(h));
    // A fixed block may shrink in place but cannot grow without moving.
    EXPECT_EQ(GlobalReAlloc(h, 8, 0), h);
    EXPECT_EQ(GlobalSize(h), 8u);
    // The refused resize leaves the block valid and still owned by the test, so the original
    // handle has to be freed afterwards.
    EXPECT_EQ(GlobalReAlloc(h, 64, 0), nullptr);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST_F(GlobalMemoryTest, MoveableBlockCountsLocksAndKeepsItsHandleWhenResized) {
    HGLOBAL h = GlobalAlloc(GHND, 4);
    ASSERT_NE(h, nullptr);
    BYTE* p = static_cast<BYTE*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abcd", 4);
    ASSERT_NE(GlobalLock(h), nullptr);
    // The two locks above set the count to 2. Unlock returns TRUE while locks remain and FALSE
    // both on reaching zero and on a block that was not locked, so only the last error tells the
    // latter two apart.
    EXPECT_TRUE(GlobalUnlock(h));    // still locked once
    EXPECT_FALSE(GlobalUnlock(h));   // unlocked now
    EXPECT_EQ(GetLastError(), DWORD(NO_ERROR));
    EXPECT_FALSE(GlobalUnlock(h));   // was not locked
    EXPECT_NE(GetLastError(), DWORD(NO_ERROR));

    // Resizing happens with the lock count back at zero, so the memory is free to move while the
    // handle stays the same. The old address must not be used after this; p is fetched again
    // below.
    EXPECT_EQ(GlobalReAlloc(h, 100000, GMEM_MOVEABLE | GMEM_ZEROINIT), h);
    EXPECT_EQ(GlobalSize(h), 100000u);
    p = static_cast<BYTE*>(GlobalLock(h));
    EXPECT_EQ(memcmp(p, "abcd", 4), 0);
    // The last byte lies in the grown part, which GMEM_ZEROINIT must clear, while the first four
    // bytes keep their old content.
    EXPECT_EQ(p[99999], 0);
    GlobalUnlock(h);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST_F(GlobalMemoryTest, EmptyMoveableBlockHasNoAddressAndStaleHandlesAreRefused) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 0);
    ASSERT_NE(h, nullptr);
    // A zero-sized moveable block has a valid handle but no memory behind it, so a null result
    // from GlobalLock does not by itself mean a bad handle.
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GlobalFree(h), nullptr);
    // Freed: every call now sees an unknown handle.
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GlobalLock(h), nullptr);
    // GlobalFree returns null on success and hands the handle back on failure, so getting h here
    // means the second free was refused. Freeing null counts as success.
    EXPECT_EQ(GlobalFree(h), h);
    EXPECT_EQ(GlobalFree(nullptr), nullptr);
}

class MemoryStreamTest : public QvxTest {};

TEST_F(MemoryStreamTest, WritesReadsBackAndReadPastTheEndIsShortButSucceeds) {
    ComPtr<IStream> s = NewMemoryStream();
    ASSERT_TRUE(s);
    const std::vector<BYTE> data = Iota(1000);
    ULONG cb = 0;
    ASSERT_EQ(s->Write(data.data(), 1000, &cb), S_OK);
    EXPECT_EQ(cb, 1000u);
    EXPECT_EQ(StreamSize(s.Get()), 1000u);
    EXPECT_EQ(Tell(s.Get()), 1000u);

    // Ten bytes remain after offset 990, so the 32-byte request returns 10 and the next one
    // returns 0. Both give S_OK, so a reader must detect the end from the count, not from the
    // result code.
    ASSERT_EQ(s->Seek(Li(990), STREAM_SEEK_SET, nullptr), S_OK);
    BYTE buf[32];
    ASSERT_EQ(s->Read(buf, sizeof(buf), &cb), S_OK);
    EXPECT_EQ(cb, 10u);
    EXPECT_EQ(std::vector<BYTE>(buf, buf + 10), std::vector<BYTE>(data.begin() + 990, data.end()));
    ASSERT_EQ(s->Read(buf, sizeof(buf), &cb), S_OK);
    EXPECT_EQ(cb, 0u);
    // Null count pointers are allowed.
    EXPECT_EQ(s->Read(buf, 1, nullptr), S_OK);
    EXPECT_EQ(s->Write(buf, 0, nullptr), S_OK);
    EXPECT_EQ(s->Write(nullptr, 1, &cb), STG_E_INVALIDPOINTER);
}

TEST_F(MemoryStreamTest, SeekFromEachOriginAndRefusesBadTargets) {
    ComPtr<IStream> s = NewMemoryStream();
    const std::vector<BYTE> data = Iota(100);
    ASSERT_EQ(s->Write(data.data(), 100, nullptr), S_OK);
    // The rows share one stream and run in order, each starting where the previous one left the
    // position: 10, 15, 0, 0, 99, 150 and then 150 to the end. Inserting or reordering rows
    // changes the expected values of later relative moves.
    struct Case {
        DWORD origin;
        LONGLONG move;
        HRESULT hr;
        // For a refused seek this repeats the previous row's position, because a failure must not
        // move the stream. The refused targets include 2^32, one more than 32 bits can hold, and
        // an origin outside the three defined ones.
        ULONGLONG expected;   // position afterwards
    } cases[] = {
        {STREAM_SEEK_SET, 10, S_OK, 10},
        {STREAM_SEEK_CUR, 5, S_OK, 15},
        {STREAM_SEEK_CUR, -15, S_OK, 0},
        {STREAM_SEEK_CUR, -1, STG_E_INVALIDFUNCTION, 0},
        {STREAM_SEEK_END, -1, S_OK, 99},
        {STREAM_SEEK_END, 50, S_OK, 150},   // past the end is allowed
        {STREAM_SEEK_SET, -1, STG_E_INVALIDFUNCTION, 150},
        {STREAM_SEEK_SET, 0x100000000ll, STG_E_INVALIDFUNCTION, 150},
        {3, 0, STG_E_INVALIDFUNCTION, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "origin " << c.origin << " move " << c.move);
        EXPECT_EQ(s->Seek(Li(c.move), c.origin, nullptr), c.hr);
        EXPECT_EQ(Tell(s.Get()), c.expected);
    }
    // A write past the end fills the gap with zeros.
    const BYTE b = 0xEE;
    // The position is still 150 from the last rows, so this single byte lands at offset 150 and
    // makes the size 151.
    ASSERT_EQ(s->Write(&b, 1, nullptr), S_OK);
    EXPECT_EQ(StreamSize(s.Get()), 151u);
    ASSERT_EQ(s->Seek(Li(98), STREAM_SEEK_SET, nullptr), S_OK);
    std::vector<BYTE> tail = ReadAllFrom(s.Get(), 100);
    // Offsets 98 and 99 hold 99 and 100. Offsets 100 to 149 are the 50-byte gap, which brings the
    // vector to 52 elements, and the byte written at 150 makes 53.
    std::vector<BYTE> expected = {99, 100};
    expected.resize(52, 0);
    expected.push_back(0xEE);
    EXPECT_EQ(tail, expected);
}

TEST_F(MemoryStreamTest, SetSizeGrowsWithZerosShrinksAndLeavesThePosition) {
    ComPtr<IStream> s = NewMemoryStream();
    const std::vector<BYTE> data = Iota(300);
    ASSERT_EQ(s->Write(data.data(), 300, nullptr), S_OK);
    // The position stays at 300 although the stream now ends at 10, so the test has to seek back
    // before it can read.
    ASSERT_EQ(s->SetSize(Uli(10)), S_OK);
    EXPECT_EQ(StreamSize(s.Get()), 10u);
    EXPECT_EQ(Tell(s.Get()), 300u);
    // Bytes cut off do not come back when the stream grows again.
    ASSERT_EQ(s->SetSize(Uli(20)), S_OK);
    ASSERT_EQ(s->Seek(Li(0), STREAM_SEEK_SET, nullptr), S_OK);
    // Offsets 10 to 19 once held 11 to 20. Growing must show zeros there, even if the underlying
    // memory was never given back.
    std::vector<BYTE> expected(data.begin(), data.begin() + 10);
    expected.resize(20, 0);
    EXPECT_EQ(ReadAllFrom(s.Get(), 100), expected);
    // 2^32 is the smallest size that no longer fits in 32 bits, the same limit that Seek applies
    // to positions.
    EXPECT_EQ(s->SetSize(Uli(0x100000000ull)), STG_E_INVALIDFUNCTION);
}

TEST_F(MemoryStreamTest, MinorMethods) {
    ComPtr<IStream> s = NewMemoryStream();
    EXPECT_EQ(s->Commit(STGC_DEFAULT), S_OK);
    EXPECT_EQ(s->Revert(), S_OK);
    // Starting from a non-null dummy proves that the failing call itself clears the output
    // pointer. The same trick is used with other output parameters in these tests.
    IStream* pClone = reinterpret_cast<IStream*>(1);
    EXPECT_EQ(s->Clone(&pClone), E_NOTIMPL);
    EXPECT_EQ(pClone, nullptr);
    EXPECT_EQ(s->Stat(nullptr, STATFLAG_DEFAULT), STG_E_INVALIDPOINTER);
    STATSTG st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(st.type, DWORD(STGTY_STREAM));
    // STATFLAG_DEFAULT does ask for a name, but a memory stream has none, so the caller gets null
    // and has nothing to free.
    EXPECT_EQ(st.pwcsName, nullptr);

    ComPtr<ISequentialStream> seq;
    EXPECT_EQ(s->QueryInterface(IID_ISequentialStream, seq.PutVoid()), S_OK);
    ComPtr<IUnknown> unk;
    EXPECT_EQ(s->QueryInterface(IID_IPersist, unk.PutVoid()), E_NOINTERFACE);
    EXPECT_FALSE(unk);

    // CopyTo moves what is there, stopping at the end.
    const std::vector<BYTE> data = Iota(10);
    ASSERT_EQ(s->Write(data.data(), 10, nullptr), S_OK);
    // From offset 4 of 10 only 6 bytes remain, so a request for 100 copies 6 and still succeeds,
    // with both counters reporting the real amount.
    ASSERT_EQ(s->Seek(Li(4), STREAM_SEEK_SET, nullptr), S_OK);
    ComPtr<IStream> target = NewMemoryStream();
    ULARGE_INTEGER read, written;
    ASSERT_EQ(s->CopyTo(target.Get(), Uli(100), &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 6u);
    EXPECT_EQ(written.QuadPart, 6u);
    EXPECT_EQ(StreamSize(target.Get()), 6u);
}

TEST_F(MemoryStreamTest, StreamOverAGivenBlockStartsWithItsContentAndSharesIt) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 5);
    ASSERT_NE(h, nullptr);
    memcpy(GlobalLock(h), "hello", 5);
    // The lock is released before the stream takes over, because the later write has to grow the
    // block from 5 to 11 bytes and may move it.
    GlobalUnlock(h);
    {
        ComPtr<IStream> s;
        // FALSE leaves ownership of the block with the test, which frees it after the inner scope
        // has released the stream.
        ASSERT_EQ(CreateStreamOnHGlobal(h, FALSE, s.Put()), S_OK);
        EXPECT_EQ(StreamSize(s.Get()), 5u);
        EXPECT_EQ(Tell(s.Get()), 0u);
        // Asking for 10 bytes returns the 5 present and leaves the position at 5, which is why the
        // next write appends instead of overwriting.
        EXPECT_EQ(ReadAllFrom(s.Get(), 10), std::vector<BYTE>({'h', 'e', 'l', 'l', 'o'}));
        ASSERT_EQ(s->Write(" world", 6, nullptr), S_OK);
        HGLOBAL hFromStream = nullptr;
        ASSERT_EQ(GetHGlobalFromStream(s.Get(), &hFromStream), S_OK);
        EXPECT_EQ(hFromStream, h);   // a moveable block keeps its handle as it grows
    }
    // Without delete-on-release the block outlives the stream with the content.
    ASSERT_GE(GlobalSize(h), 11u);
    EXPECT_EQ(memcmp(GlobalLock(h), "hello world", 11), 0);
    GlobalUnlock(h);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST_F(MemoryStreamTest, DeleteOnReleaseFreesTheBlock) {
    HGLOBAL h = nullptr;
    {
        ComPtr<IStream> s = NewMemoryStream();
        ASSERT_EQ(s->Write("x", 1, nullptr), S_OK);
        // The handle is only borrowed: the stream still owns the block and frees it when the scope
        // ends. It is kept in the outer variable so that the checks below can probe it after the
        // release.
        ASSERT_EQ(GetHGlobalFromStream(s.Get(), &h), S_OK);
        ASSERT_NE(h, nullptr);
        EXPECT_GE(GlobalSize(h), 1u);
    }
    // Size 0 alone could also mean an empty block; the refused free that follows shows that the
    // handle is no longer known.
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GlobalFree(h), h);   // no longer a block
}

TEST_F(MemoryStreamTest, ArgumentChecks) {
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, nullptr), E_INVALIDARG);
    IStream* p = reinterpret_cast<IStream*>(1);
    // The address of a local variable is a non-null pointer that never came from GlobalAlloc, so
    // creation must reject it and clear p.
    int notABlock = 0;
    EXPECT_EQ(CreateStreamOnHGlobal(&notABlock, FALSE, &p), E_INVALIDARG);
    EXPECT_EQ(p, nullptr);

    HGLOBAL h = reinterpret_cast<HGLOBAL>(1);
    EXPECT_EQ(GetHGlobalFromStream(nullptr, &h), E_INVALIDARG);
    EXPECT_EQ(h, nullptr);
    ComPtr<IStream> s = NewMemoryStream();
    EXPECT_EQ(GetHGlobalFromStream(s.Get(), nullptr), E_INVALIDARG);
    // Another implementation's stream has no global block.
    ComPtr<TestStream> foreign = ComPtr<TestStream>::Adopt(TestStream::Create());
    EXPECT_EQ(GetHGlobalFromStream(foreign.Get(), &h), E_INVALIDARG);
    EXPECT_EQ(h, nullptr);
}

TEST_F(MemoryStreamTest, ConcurrentCountingAndWritesStayConsistent) {
    ComPtr<IStream> s = NewMemoryStream();
    constexpr int kThreads = 8, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes t while threads run. Capturing s
        // by reference is fine since all threads are joined before it goes out of scope.
        threads.emplace_back([&s, t] {
            const BYTE b[4] = {BYTE(t), BYTE(t), BYTE(t), BYTE(t)};
            for (int i = 0; i < kRounds; ++i) {
                // Each write is wrapped in its own reference, so the count is contended along with
                // the shared position. The test's own reference keeps the stream alive throughout.
                s->AddRef();
                s->Write(b, 4, nullptr);
                s->Release();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // 8 threads with 2000 rounds of 4 bytes make 64000. Two writes landing at the same position
    // would leave the stream shorter than that.
    EXPECT_EQ(StreamSize(s.Get()), ULONGLONG(kThreads) * kRounds * 4);
    // Each write landed whole: every 4-byte group holds one thread's byte.
    ASSERT_EQ(s->Seek(Li(0), STREAM_SEEK_SET, nullptr), S_OK);
    const std::vector<BYTE> all = ReadAllFrom(s.Get(), kThreads * kRounds * 4);
    for (size_t i = 0; i < all.size(); i += 4)
        ASSERT_TRUE(all[i] == all[i + 1] && all[i] == all[i + 2] && all[i] == all[i + 3]) << "at " << i;
    // After balanced calls from all threads only the reference held by s remains, so one more
    // gives 2. A lost update in the counting would show here.
    EXPECT_EQ(s->AddRef(), 2u);
    EXPECT_EQ(s->Release(), 1u);
}

// --- File stream ----------------------------------------------------------------

std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Gives each test a private temporary directory. Tests obtain paths through PathUtf8, which
// records them so that TearDown can delete the files before removing the directory.
class FileStreamTest : public QvxTest {
protected:
    void SetUp() override {
        QvxTest::SetUp();
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/qvx-stream-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override {
        // The results are ignored because a recorded path may never have been created or may
        // already be gone. rmdir needs an empty directory, so a file created without going through
        // PathUtf8 would be left behind together with the directory.
        for (const std::string& f : m_made) unlink(f.c_str());
        rmdir(m_dir.c_str());
        QvxTest::TearDown();
    }
    // A path in the test's directory, as UTF-8 and as UTF-16.
    std::string PathUtf8(const std::string& leafUtf8) {
        // This only records the name and creates nothing, so tests can also use it for files that
        // should be missing.
        m_made.push_back(m_dir + "/" + leafUtf8);
        return m_made.back();
    }
    static bool Exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    // ASSERT_NE returns from the enclosing function without a value, so this helper has to return
    // void.
    static void WriteFile(const std::string& path, const std::string& content) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    static std::string ReadFile(const std::string& path) {
        std::string out;
        FILE* f = fopen(path.c_str(), "rb");
        // The marker keeps a missing file distinct from an empty one, which reads as an empty
        // string; the disposition table depends on that difference.
        if (!f) return "<missing>";
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
        fclose(f);
        return out;
    }

    std::string m_dir;
    std::vector<std::string> m_made;
};

TEST_F(FileStreamTest, CreateDispositions) {
    // With STGM_CREATE the file ends up empty whatever fCreate says. With STGM_FAILIFTHERE,
    // fCreate decides: FALSE opens an existing file and fails if it is missing, TRUE creates a new
    // one and fails if it exists.
    struct Case {
        const char* name;
        DWORD grfMode;
        BOOL fCreate;
        bool exists;
        HRESULT hr;
        const char* contentAfter;   // file content after the stream is released
    } cases[] = {
        {"create-over", STGM_CREATE | STGM_READWRITE, FALSE, true, S_OK, ""},
        {"create-new", STGM_CREATE | STGM_READWRITE, TRUE, false, S_OK, ""},
        {"open-existing", STGM_FAILIFTHERE | STGM_READWRITE, FALSE, true, S_OK, "old"},
        {"open-missing", STGM_FAILIFTHERE | STGM_READWRITE, FALSE, false, kFileNotFound, "<missing>"},
        {"new-over", STGM_FAILIFTHERE | STGM_READWRITE, TRUE, true, kFileExists, "old"},
        {"new-missing", STGM_FAILIFTHERE | STGM_WRITE, TRUE, false, S_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's name doubles as the file name, so names must be unique or one row would find
        // the file left by another.
        const std::string path = PathUtf8(c.name);
        // The known content reveals what the open did: "old" afterwards means the file was left
        // alone, an empty string means it was truncated.
        if (c.exists) WriteFile(path, "old");
        IStream* p = reinterpret_cast<IStream*>(1);
        EXPECT_EQ(SHCreateStreamOnFileEx(Utf16(path).c_str(), c.grfMode, 0, c.fCreate, nullptr, &p), c.hr);
        if (SUCCEEDED(c.hr)) {
            ASSERT_NE(p, nullptr);
            p->Release();
        } else {
            EXPECT_EQ(p, nullptr);
        }
        EXPECT_EQ(ReadFile(path), c.contentAfter);
    }
}

TEST_F(FileStreamTest, ReadWriteSeekSizeAndStatOnANonAsciiName) {
    // "aé€𝄞.bin": two-, three- and four-byte UTF-8 sequences, the last from a surrogate pair.
    const std::u16string leaf16 = u"a\u00E9\u20AC\U0001D11E.bin";
    const std::string leaf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E.bin";
    const std::string path = PathUtf8(leaf8);
    // Utf16 widens one char at a time and is right only for ASCII, so it handles the directory
    // part while the leaf comes from a UTF-16 literal.
    const std::u16string path16 = Utf16(m_dir + "/") + leaf16;

    ComPtr<IStream> s;
    ASSERT_EQ(SHCreateStreamOnFileEx(path16.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, TRUE,
                                     nullptr, s.Put()),
              S_OK);
    // Checks the conversion from outside the stream: the file must exist under the hand-written
    // UTF-8 bytes.
    EXPECT_TRUE(Exists(path));
    const std::vector<BYTE> data = Iota(200);
    ULONG cb = 0;
    ASSERT_EQ(s->Write(data.data(), 200, &cb), S_OK);
    EXPECT_EQ(cb, 200u);
    ULARGE_INTEGER pos;
    // 50 before the end of 200 bytes is offset 150. The first read then gets the last 50 bytes and
    // the second gets none, still with S_OK.
    ASSERT_EQ(s->Seek(Li(-50), STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 150u);
    EXPECT_EQ(ReadAllFrom(s.Get(), 100), std::vector<BYTE>(data.begin() + 150, data.end()));
    EXPECT_EQ(ReadAllFrom(s.Get(), 100), std::vector<BYTE>());
    EXPECT_EQ(s->Seek(Li(-1), STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(s->Seek(Li(0), 7, nullptr), STG_E_INVALIDFUNCTION);

    ASSERT_EQ(s->SetSize(Uli(20)), S_OK);
    STATSTG st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 20u);
    EXPECT_EQ(st.type, DWORD(STGTY_STREAM));
    ASSERT_NE(st.pwcsName, nullptr);
    // A file stream reports the full path it was opened with, not just the leaf. The string comes
    // from the task allocator and belongs to the caller, hence the CoTaskMemFree.
    EXPECT_EQ(std::u16string(st.pwcsName), path16);
    CoTaskMemFree(st.pwcsName);
    EXPECT_EQ(s->Clone(nullptr), E_NOTIMPL);
    EXPECT_EQ(s->Commit(STGC_DEFAULT), S_OK);
    // The stream is released before the file is read back, so the check sees the final content:
    // the 20 bytes left by SetSize.
    s.Reset();
    EXPECT_EQ(ReadFile(path), std::string(data.begin(), data.begin() + 20));
}

TEST_F(FileStreamTest, AccessModesAreEnforced) {
    const std::string path = PathUtf8("modes");
    WriteFile(path, "0123456789");
    {
        ComPtr<IStream> s;
        ASSERT_EQ(SHCreateStreamOnFileEx(Utf16(path).c_str(), STGM_READ, 0, FALSE, nullptr, s.Put()), S_OK);
        // The non-zero start value shows that a refused write sets the count to 0 itself and does
        // not leave it untouched.
        ULONG cb = 7;
        EXPECT_EQ(s->Write("x", 1, &cb), STG_E_ACCESSDENIED);
        EXPECT_EQ(cb, 0u);
        EXPECT_EQ(s->SetSize(Uli(0)), STG_E_ACCESSDENIED);
        // Also shows that the refused write and resize changed neither the content nor the
        // position, which is still 0.
        EXPECT_EQ(ReadAllFrom(s.Get(), 4), std::vector<BYTE>({'0', '1', '2', '3'}));
    }
    {
        ComPtr<IStream> s;
        ASSERT_EQ(SHCreateStreamOnFileEx(Utf16(path).c_str(), STGM_WRITE, 0, FALSE, nullptr, s.Put()), S_OK);
        BYTE b[4];
        ULONG cb = 7;
        EXPECT_EQ(s->Read(b, 4, &cb), STG_E_ACCESSDENIED);
        EXPECT_EQ(cb, 0u);
        // STGM_WRITE without STGM_CREATE does not truncate, so two bytes replace "01" at the start
        // and the remaining eight stay.
        ASSERT_EQ(s->Write("ab", 2, nullptr), S_OK);
    }
    EXPECT_EQ(ReadFile(path), "ab23456789");
}

TEST_F(FileStreamTest, DeleteOnReleaseRemovesTheFile) {
    const std::string path = PathUtf8("temporary");
    ComPtr<IStream> s;
    ASSERT_EQ(SHCreateStreamOnFileEx(Utf16(path).c_str(), STGM_CREATE | STGM_READWRITE | STGM_DELETEONRELEASE, 0,
                                     FALSE, nullptr, s.Put()),
              S_OK);
    EXPECT_TRUE(Exists(path));
    // Dropping the only reference triggers the deletion. TearDown's later unlink of the same path
    // then finds nothing, which it tolerates.
    s.Reset();
    EXPECT_FALSE(Exists(path));
}

TEST_F(FileStreamTest, RefusesBadArguments) {
    const std::u16string path = Utf16(PathUtf8("args"));
    IStream* p = reinterpret_cast<IStream*>(1);
    ComPtr<IStream> tmpl = NewMemoryStream();
    // Such a sequence is not valid UTF-16 and has no UTF-8 form, so the name must be refused
    // rather than altered into some other file name.
    const char16_t lone[] = {u'x', char16_t(0xD800), u'y', 0};   // a high surrogate with no partner
    const std::u16string dir = Utf16(m_dir);
    struct Case {
        const char* what;
        LPCWSTR file;
        DWORD mode;
        IStream* pTemplate;
        HRESULT hr;
    } cases[] = {
        {"null name", nullptr, STGM_CREATE | STGM_READWRITE, nullptr, E_INVALIDARG},
        {"template given", path.c_str(), STGM_CREATE | STGM_READWRITE, tmpl.Get(), E_INVALIDARG},
        {"access 3", path.c_str(), STGM_CREATE | 3, nullptr, E_INVALIDARG},
        {"transacted", path.c_str(), STGM_CREATE | STGM_READWRITE | STGM_TRANSACTED, nullptr, E_INVALIDARG},
        {"unpaired surrogate", lone, STGM_CREATE | STGM_READWRITE, nullptr, E_INVALIDARG},
        {"a directory", dir.c_str(), STGM_READ, nullptr, kAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The dummy is set again for each row, since the previous call has already cleared p and
        // would hide a missing reset.
        p = reinterpret_cast<IStream*>(1);
        EXPECT_EQ(SHCreateStreamOnFileEx(c.file, c.mode, 0, FALSE, c.pTemplate, &p), c.hr);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_READ, 0, FALSE, nullptr, nullptr), E_INVALIDARG);
    // Entry 0 is the "args" path. Several refused rows carried STGM_CREATE, so its absence shows
    // that arguments are checked before any file is created.
    EXPECT_FALSE(Exists(m_made[0]));
}

// --- The kit's faulting stream ----------------------------------------------------

class TestStreamTest : public QvxTest {};

TEST_F(TestStreamTest, CutReadsAndLimitedWritesBehaveAsDocumented) {
    ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create(Iota(10)));
    // The stream holds 10 bytes but reads now end at offset 6, so requests of 4, 4 and 4 return 4,
    // 2 and 0, all with S_OK.
    s->CutReadsAt(6);
    BYTE buf[8];
    ULONG cb = 0;
    ASSERT_EQ(s->Read(buf, 4, &cb), S_OK);
    EXPECT_EQ(cb, 4u);
    ASSERT_EQ(s->Read(buf, 4, &cb), S_OK);   // crosses the cut: short
    EXPECT_EQ(cb, 2u);
    ASSERT_EQ(s->Read(buf, 4, &cb), S_OK);
    EXPECT_EQ(cb, 0u);
    s->Rewind();
    // With an error code given, reading exactly up to the cut still succeeds; only the next read,
    // which starts at the cut, fails and reports 0 bytes.
    s->CutReadsAt(6, STG_E_READFAULT);
    ASSERT_EQ(s->Read(buf, 6, &cb), S_OK);
    EXPECT_EQ(s->Read(buf, 1, &cb), STG_E_READFAULT);
    EXPECT_EQ(cb, 0u);
    // Three reads before the rewind and two after it: the counter runs on across Rewind and
    // includes the failed call.
    EXPECT_EQ(s->ReadCalls(), 5u);
    EXPECT_EQ(s->LargestRead(), 6u);

    s->ClearFaults();
    s->SetBytes({});
    // The budget of 5 bytes covers "abc" and the first two bytes of "defg". That second write
    // fails yet stores and reports its 2 bytes, so a failed write can still have changed the
    // stream; the third stores nothing.
    s->FailWritesAfter(5);
    ASSERT_EQ(s->Write("abc", 3, &cb), S_OK);
    EXPECT_EQ(s->Write("defg", 4, &cb), STG_E_MEDIUMFULL);
    EXPECT_EQ(cb, 2u);
    EXPECT_EQ(s->Write("h", 1, &cb), STG_E_MEDIUMFULL);
    EXPECT_EQ(cb, 0u);
    EXPECT_EQ(s->Bytes(), std::vector<BYTE>({'a', 'b', 'c', 'd', 'e'}));
    s->SetBytes({});
    // With S_OK as the result, a write over the limit reports success with a short count, which
    // lets tests check that callers compare the count and not just the result code.
    s->FailWritesAfter(1, S_OK);
    ASSERT_EQ(s->Write("xy", 2, &cb), S_OK);
    EXPECT_EQ(cb, 1u);
    // Three writes under the first limit and one under the second: neither SetBytes nor a new
    // limit resets the counter.
    EXPECT_EQ(s->WriteCalls(), 4u);
}

}  // namespace
