// Global memory blocks and the two stream kinds built on the platform: a
// growable memory stream over a global block and a stream over a file.
// The platform headers come first: the system's fcntl.h defines LOCK_WRITE
// as a macro, which would break the declaration of the LOCKTYPE values.
#include "objbase.h"
#include "shlwapi.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace {

// Win32 codes this file reports that the shared error header lacks.
constexpr DWORD kErrorNotLocked = 158;
constexpr DWORD kErrorFileExists = 80;

// --- Global memory ----------------------------------------------------------

struct GlobalBlock {
    BYTE* data;      // null for an empty moveable block
    SIZE_T size;
    LONG locks;      // moveable blocks only
    // Decides what the handle is, whether locks are counted, and whether GlobalReAlloc needs
    // GMEM_MOVEABLE to grow the block.
    bool fixed;
};

// Every live block by handle: a fixed block's handle is its data address,
// a moveable block's handle is its record.
struct GlobalTable {
    // Covers the map and the fields of the records in it, such as the lock counts.
    std::mutex lock;
    std::unordered_map<void*, GlobalBlock*> blocks;
};

GlobalTable& Globals() {
    // Built in place, never destroyed (streams may outlive static teardown),
    // and without a heap allocation that could fail and throw.
    alignas(GlobalTable) static unsigned char storage[sizeof(GlobalTable)];
    static GlobalTable* table = new (storage) GlobalTable;
    return *table;
}

// Caller holds the table lock.
GlobalBlock* FindBlock(GlobalTable& t, HGLOBAL h) {
    // The handle serves purely as a lookup key and is not dereferenced, so an unknown or already
    // freed one just yields null.
    auto it = t.blocks.find(h);
    return it == t.blocks.end() ? nullptr : it->second;
}

// --- Helpers shared by the streams -------------------------------------------

bool ValidOrigin(DWORD dwOrigin) {
    return dwOrigin == STREAM_SEEK_SET || dwOrigin == STREAM_SEEK_CUR || dwOrigin == STREAM_SEEK_END;
}

// base + move with the result in [0, limit]; false when it falls outside.
bool OffsetPosition(ULONGLONG base, LONGLONG move, ULONGLONG limit, ULONGLONG* pResult) {
    if (move < 0) {
        // Negated in unsigned arithmetic, because -move would overflow for the smallest LONGLONG.
        // With base 10 and move -3, back is 3 and the result 7.
        const ULONGLONG back = 0 - static_cast<ULONGLONG>(move);
        if (back > base) return false;
        *pResult = base - back;
        return true;
    }
    const ULONGLONG forward = static_cast<ULONGLONG>(move);
    // Compared by subtraction, since base + forward could wrap around. The first test keeps limit
    // - forward from going below zero.
    if (forward > limit || base > limit - forward) return false;
    *pResult = base + forward;
    return true;
}

// Copies through a bounce buffer; shared by both streams' CopyTo.
HRESULT CopyBetween(IStream* pFrom, IStream* pTo, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                    ULARGE_INTEGER* pcbWritten) {
    // The counts are cleared before any check, so a failed call leaves them defined too. No lock
    // is held across the loop: each Read and Write takes its own stream's lock in turn, so copying
    // a stream to itself does not deadlock.
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (!pTo) return STG_E_INVALIDPOINTER;
    BYTE buffer[4096];
    ULONGLONG left = cb.QuadPart, read = 0, written = 0;
    HRESULT hr = S_OK;
    while (left > 0) {
        // A request for 10000 bytes goes in pieces of 4096, 4096 and 1808.
        const ULONG want = left < sizeof(buffer) ? ULONG(left) : ULONG(sizeof(buffer));
        ULONG got = 0;
        hr = pFrom->Read(buffer, want, &got);
        if (FAILED(hr)) break;
        // Counted before the write, so after a failed write the read count can exceed the written
        // count.
        read += got;
        if (got == 0) break;
        ULONG put = 0;
        hr = pTo->Write(buffer, got, &put);
        written += put;
        if (FAILED(hr)) break;
        // A target that reports success but takes fewer bytes than offered is treated as full, or
        // the rest would be lost unnoticed.
        if (put < got) {
            hr = STG_E_MEDIUMFULL;
            break;
        }
        left -= got;
        // A short read is taken as the end of the source, which saves one more Read that would
        // return nothing.
        if (got < want) break;
    }
    if (pcbRead) pcbRead->QuadPart = read;
    if (pcbWritten) pcbWritten->QuadPart = written;
    return hr;
}

// {6E2B51A4-33C8-4B0E-9E51-0D8C7A41F2B9}: answered only by this file's memory
// stream, so that GetHGlobalFromStream can tell its own streams from others.
const IID kIidGlobalStream = {0x6E2B51A4, 0x33C8, 0x4B0E, {0x9E, 0x51, 0x0D, 0x8C, 0x7A, 0x41, 0xF2, 0xB9}};

// --- Memory stream -------------------------------------------------------------

// Sizes and positions are 32-bit, as the block sizes of the system's memory
// streams are.
constexpr ULONGLONG kMemoryLimit = 0xFFFFFFFFu;

// What both streams share: identity and counting, and the operations that
// neither supports beyond their plain answers.
std::atomic<LONG> g_cLiveStreams{0};

// An object starts with one reference, which the creating function passes to its caller, and is
// destroyed through Release alone, as the destructors are not public. Derived classes supply the
// data operations and may answer one more interface id.
class StreamBase : public IStream {
public:
    StreamBase() { ++g_cLiveStreams; }
    StreamBase(const StreamBase&) = delete;
    StreamBase& operator=(const StreamBase&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISequentialStream) ||
            IsEqualIID(riid, IID_IStream) || AnswersOwnIid(riid)) {
            *ppv = static_cast<IStream*>(this);
            // The pointer handed out is a reference of its own, which the caller must release.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the object may be gone after the delete. The
        // decrement is atomic, so exactly one caller sees zero.
        const ULONG c = --m_cRef;
        if (c == 0) delete this;
        return c;
    }

    HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                     ULARGE_INTEGER* pcbWritten) override {
        return CopyBetween(this, pstm, cb, pcbRead, pcbWritten);
    }
    // Writes go straight to the block or the file, so nothing is held back that would need
    // committing.
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) override {
        if (ppstm) *ppstm = nullptr;
        return E_NOTIMPL;
    }

protected:
    // Virtual, since Release deletes through this class and the derived destructor must run to let
    // go of the block or the descriptor.
    virtual ~StreamBase() { --g_cLiveStreams; }
    // An identifier of the stream's own, answered besides the standard ones.
    virtual bool AnswersOwnIid(REFIID) { return false; }

private:
    std::atomic<ULONG> m_cRef{1};
};

// A stream over a global block, whose handle it keeps rather than an address. m_lock makes each
// operation and its position change one step. The Global calls take the table lock inside it; no
// code takes the two in the opposite order.
class GlobalStream final : public StreamBase {
public:
    GlobalStream(HGLOBAL h, BOOL fDeleteOnRelease, ULONG cbSize)
        : m_h(h), m_fDeleteOnRelease(fDeleteOnRelease != FALSE), m_cbSize(cbSize) {}

    // Growing a fixed block can replace its handle, so the result is current only until the stream
    // next grows.
    HGLOBAL Handle() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_h;
    }

    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(m_lock);
        // The position may lie past the end after a Seek or a shrinking SetSize. With size 10 and
        // position 12 a plain subtraction would wrap to a huge count; this gives 0.
        const ULONG avail = m_pos < m_cbSize ? m_cbSize - m_pos : 0;
        const ULONG n = cb < avail ? cb : avail;
        // The block is locked only when there is something to copy, as GlobalLock returns null for
        // an empty moveable block. Reading at the end is thus a success with a count of 0.
        if (n) {
            BYTE* p = static_cast<BYTE*>(GlobalLock(m_h));
            if (!p) return STG_E_READFAULT;
            memcpy(pv, p + m_pos, n);
            GlobalUnlock(m_h);
            m_pos += n;
        }
        if (pcbRead) *pcbRead = n;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        if (cb == 0) return S_OK;
        std::lock_guard<std::mutex> g(m_lock);
        // Added in 64 bits so that the sum cannot wrap; after this check the end fits a ULONG.
        if (ULONGLONG(m_pos) + cb > kMemoryLimit) return STG_E_MEDIUMFULL;
        const ULONG end = m_pos + cb;
        // Resize clears everything from the old size on, so a gap left by Seek reads as zeros.
        // With size 4, position 10 and two bytes to write, end is 12 and bytes 4 to 9 become zero.
        if (end > m_cbSize && FAILED(Resize(end))) return STG_E_MEDIUMFULL;
        BYTE* p = static_cast<BYTE*>(GlobalLock(m_h));
        if (!p) return STG_E_WRITEFAULT;
        memcpy(p + m_pos, pv, cb);
        GlobalUnlock(m_h);
        m_pos = end;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (!ValidOrigin(dwOrigin)) return STG_E_INVALIDFUNCTION;
        const ULONGLONG base = dwOrigin == STREAM_SEEK_SET ? 0 : dwOrigin == STREAM_SEEK_CUR ? m_pos : m_cbSize;
        ULONGLONG pos = 0;
        // Any position up to the limit is accepted, even past the end, and the block does not grow
        // until a write. A refused move leaves the position unchanged.
        if (!OffsetPosition(base, dlibMove.QuadPart, kMemoryLimit, &pos)) return STG_E_INVALIDFUNCTION;
        m_pos = ULONG(pos);
        if (plibNewPosition) plibNewPosition->QuadPart = pos;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) override {
        if (libNewSize.QuadPart > kMemoryLimit) return STG_E_INVALIDFUNCTION;
        std::lock_guard<std::mutex> g(m_lock);
        // The position is not adjusted. If it now lies past the end, Read returns nothing and
        // Write fills the gap.
        return Resize(ULONG(libNewSize.QuadPart));
    }

    HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD) override {
        if (!pstatstg) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(m_lock);
        // Clearing also leaves the name null, since a memory stream has none to report.
        memset(pstatstg, 0, sizeof(*pstatstg));
        pstatstg->type = STGTY_STREAM;
        pstatstg->cbSize.QuadPart = m_cbSize;
        pstatstg->grfMode = STGM_READWRITE;
        return S_OK;
    }

private:
    ~GlobalStream() override {
        // Frees the handle held at this point, which may differ from the one the stream was
        // created with.
        if (m_fDeleteOnRelease) GlobalFree(m_h);
    }
    bool AnswersOwnIid(REFIID riid) override { return IsEqualIID(riid, kIidGlobalStream); }

    // Sets the logical size; grows the block geometrically so that many
    // small writes stay cheap. New bytes read as zero. Caller holds m_lock.
    HRESULT Resize(ULONG cbNew) {
        // The block may be larger than the stream because of earlier growth, so a new allocation
        // is needed only beyond the block's own size. Shrinking lowers m_cbSize and keeps the
        // memory.
        const SIZE_T cbBlock = GlobalSize(m_h);
        if (cbNew > cbBlock) {
            // At least 256 bytes, then doubling, but never less than needed: a 256-byte block
            // asked for 257 grows to 512, and asked for 5000 to 5000. The cap keeps the block
            // within 32-bit sizes.
            SIZE_T cbGrow = cbBlock < 256 ? 256 : cbBlock * 2;
            if (cbGrow > kMemoryLimit) cbGrow = SIZE_T(kMemoryLimit);
            if (cbGrow < cbNew) cbGrow = cbNew;
            // Without GMEM_MOVEABLE a fixed block would refuse to grow. With it the block may get
            // a new handle, so m_h must take the result.
            HGLOBAL h = GlobalReAlloc(m_h, cbGrow, GMEM_MOVEABLE);
            if (!h) return E_OUTOFMEMORY;
            m_h = h;
        }
        if (cbNew > m_cbSize) {
            BYTE* p = static_cast<BYTE*>(GlobalLock(m_h));
            if (!p) return E_OUTOFMEMORY;
            // Needed even when the block did not grow: spare bytes may still hold data from before
            // a shrink. Just the part that becomes visible is cleared.
            memset(p + m_cbSize, 0, cbNew - m_cbSize);
            GlobalUnlock(m_h);
        }
        m_cbSize = cbNew;
        return S_OK;
    }

    std::mutex m_lock;
    HGLOBAL m_h;
    bool m_fDeleteOnRelease;
    // The stream's length, which can be smaller than GlobalSize of the block.
    ULONG m_cbSize;
    ULONG m_pos = 0;
};

// --- File stream ---------------------------------------------------------------

constexpr ULONGLONG kFileLimit = 0x7FFFFFFFFFFFFFFFull;

// Codes not listed become E_FAIL. EISDIR maps to the same answer that SHCreateStreamOnFileEx gives
// for a directory it managed to open.
HRESULT HresultFromErrno(int err) {
    switch (err) {
    case ENOENT: return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case ENOTDIR: return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EEXIST: return HRESULT_FROM_WIN32(kErrorFileExists);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case ENOMEM: return E_OUTOFMEMORY;
    case ENOSPC: return STG_E_MEDIUMFULL;
    default: return E_FAIL;
    }
}

// UTF-16 to UTF-8; false on an unpaired surrogate, which no file name on
// this system can carry.
bool Utf16ToUtf8(LPCWSTR psz, std::string* pOut) {
    // Runs to the terminating zero unit. On failure *pOut may already hold the characters before
    // the bad one, so the caller must discard it.
    for (size_t i = 0; psz[i]; ++i) {
        uint32_t c = psz[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            const uint32_t lo = psz[i + 1];
            // Looking one unit ahead stays inside the string: after a final high surrogate it
            // reads the terminator, which fails the range test.
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        // One to four bytes by size of the code point, six bits in each byte after the first.
        // U+00E9 takes two: 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
        if (c < 0x80) {
            pOut->push_back(char(c));
        } else if (c < 0x800) {
            pOut->push_back(char(0xC0 | (c >> 6)));
            pOut->push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            pOut->push_back(char(0xE0 | (c >> 12)));
            pOut->push_back(char(0x80 | ((c >> 6) & 0x3F)));
            pOut->push_back(char(0x80 | (c & 0x3F)));
        } else {
            pOut->push_back(char(0xF0 | (c >> 18)));
            pOut->push_back(char(0x80 | ((c >> 12) & 0x3F)));
            pOut->push_back(char(0x80 | ((c >> 6) & 0x3F)));
            pOut->push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

// 11644473600 is the number of seconds from 1601 to 1970, so Unix time 0 becomes
// 116444736000000000. A negative tv_sec wraps in the unsigned cast, and the addition brings it
// back for times from 1601 on.
FILETIME FileTimeFrom(const struct timespec& ts) {
    // 100-ns units since 1601-01-01.
    const ULONGLONG t = (ULONGLONG(ts.tv_sec) + 11644473600ull) * 10000000ull + ULONGLONG(ts.tv_nsec) / 100;
    FILETIME ft;
    ft.dwLowDateTime = DWORD(t);
    ft.dwHighDateTime = DWORD(t >> 32);
    return ft;
}

// A stream that owns an open descriptor and keeps its own position. pread and pwrite take that
// position as an argument, so the descriptor's file offset plays no part; m_lock joins each
// transfer with the advance of m_pos.
class FileStream final : public StreamBase {
public:
    FileStream(int fd, DWORD grfMode, std::u16string name, std::string path)
        : m_fd(fd), m_grfMode(grfMode), m_name(std::move(name)), m_path(std::move(path)) {}

    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        if (Access() == STGM_WRITE) return STG_E_ACCESSDENIED;
        std::lock_guard<std::mutex> g(m_lock);
        ULONG done = 0;
        // pread may return less than asked, so it is repeated until the request is filled or 0
        // marks the end of the file. Reaching the end is a success with a smaller count.
        while (done < cb) {
            const ssize_t n = pread(m_fd, static_cast<BYTE*>(pv) + done, cb - done, off_t(m_pos));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // What was read before the error is still reported, and the position has already
                // moved past it.
                if (pcbRead) *pcbRead = done;
                return STG_E_READFAULT;
            }
            if (n == 0) break;
            done += ULONG(n);
            m_pos += ULONGLONG(n);
        }
        if (pcbRead) *pcbRead = done;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        if (Access() == STGM_READ) return STG_E_ACCESSDENIED;
        std::lock_guard<std::mutex> g(m_lock);
        // Seek keeps m_pos within the limit, so the subtraction cannot wrap. Writing cb - done
        // bytes at m_pos then stays within off_t.
        if (cb > kFileLimit - m_pos) return STG_E_MEDIUMFULL;
        ULONG done = 0;
        while (done < cb) {
            const ssize_t n = pwrite(m_fd, static_cast<const BYTE*>(pv) + done, cb - done, off_t(m_pos));
            if (n < 0 && errno == EINTR) continue;
            // A result of 0 is a failure as well, or the loop might not end. The caller learns how
            // many bytes were written before it.
            if (n <= 0) {
                if (pcbWritten) *pcbWritten = done;
                return n < 0 && errno == ENOSPC ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT;
            }
            done += ULONG(n);
            m_pos += ULONGLONG(n);
        }
        if (pcbWritten) *pcbWritten = done;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (!ValidOrigin(dwOrigin)) return STG_E_INVALIDFUNCTION;
        ULONGLONG base = 0;
        if (dwOrigin == STREAM_SEEK_CUR) {
            base = m_pos;
        } else if (dwOrigin == STREAM_SEEK_END) {
            struct stat st;
            // The size is asked afresh each time, since others may change the file while the
            // stream is open.
            if (fstat(m_fd, &st) != 0) return STG_E_SEEKERROR;
            base = ULONGLONG(st.st_size);
        }
        ULONGLONG pos = 0;
        if (!OffsetPosition(base, dlibMove.QuadPart, kFileLimit, &pos)) return STG_E_INVALIDFUNCTION;
        m_pos = pos;
        if (plibNewPosition) plibNewPosition->QuadPart = pos;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) override {
        if (Access() == STGM_READ) return STG_E_ACCESSDENIED;
        if (libNewSize.QuadPart > kFileLimit) return STG_E_INVALIDFUNCTION;
        std::lock_guard<std::mutex> g(m_lock);
        // Repeated while signals interrupt it. The position stays as it is, even when the file
        // becomes shorter than that.
        while (ftruncate(m_fd, off_t(libNewSize.QuadPart)) != 0) {
            if (errno != EINTR) return errno == ENOSPC || errno == EFBIG ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT;
        }
        return S_OK;
    }


    // The name, unless STATFLAG_NONAME, is the path as given, in task memory
    // that the caller frees.
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
        if (!pstatstg) return STG_E_INVALIDPOINTER;
        memset(pstatstg, 0, sizeof(*pstatstg));
        struct stat st;
        // Done before the name is allocated, so a failure here leaves nothing for the caller to
        // free.
        if (fstat(m_fd, &st) != 0) return STG_E_ACCESSDENIED;
        if (!(grfStatFlag & STATFLAG_NONAME)) {
            // One unit more than the length, for the terminator that c_str() supplies.
            const size_t cb = (m_name.size() + 1) * sizeof(WCHAR);
            pstatstg->pwcsName = static_cast<LPOLESTR>(CoTaskMemAlloc(cb));
            if (!pstatstg->pwcsName) return STG_E_INSUFFICIENTMEMORY;
            memcpy(pstatstg->pwcsName, m_name.c_str(), cb);
        }
        pstatstg->type = STGTY_STREAM;
        pstatstg->cbSize.QuadPart = ULONGLONG(st.st_size);
        pstatstg->mtime = FileTimeFrom(st.st_mtim);
        pstatstg->ctime = FileTimeFrom(st.st_ctim);
        pstatstg->atime = FileTimeFrom(st.st_atim);
        pstatstg->grfMode = m_grfMode;
        return S_OK;
    }

private:
    // Runs on the last Release. With STGM_DELETEONRELEASE the file's name is removed too, which is
    // what m_path is kept for.
    ~FileStream() override {
        close(m_fd);
        if (m_grfMode & STGM_DELETEONRELEASE) unlink(m_path.c_str());
    }
    // The access mode is a two-bit number, not a set of flags: STGM_READ is 0, so it must be
    // compared and cannot be tested with &.
    DWORD Access() const { return m_grfMode & 3; }

    std::mutex m_lock;
    int m_fd;
    DWORD m_grfMode;
    // The path as the caller gave it, for Stat; m_path is the same path in UTF-8 for system calls.
    std::u16string m_name;
    std::string m_path;
    ULONGLONG m_pos = 0;
};

}  // namespace

extern "C" {

// Without GMEM_MOVEABLE the block is fixed. A moveable block of size 0 gets a record but no
// memory, and its handle is valid all the same.
HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    GlobalBlock* pBlock = new (std::nothrow) GlobalBlock{nullptr, dwBytes, 0, !(uFlags & GMEM_MOVEABLE)};
    if (!pBlock) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A fixed block always has an address to serve as its handle.
    if (dwBytes || pBlock->fixed) {
        // A fixed block of size 0 still gets one byte, so that it has an address of its own; the
        // recorded size remains 0.
        pBlock->data = static_cast<BYTE*>((uFlags & GMEM_ZEROINIT) ? calloc(dwBytes ? dwBytes : 1, 1)
                                                                   : malloc(dwBytes ? dwBytes : 1));
        if (!pBlock->data) {
            delete pBlock;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    HGLOBAL h = pBlock->fixed ? static_cast<HGLOBAL>(pBlock->data) : static_cast<HGLOBAL>(pBlock);
    GlobalTable& t = Globals();
    // Inserting into the map can throw for lack of memory. Callers expect a null handle and an
    // error code, so the exception ends here and both allocations are undone.
    try {
        std::lock_guard<std::mutex> g(t.lock);
        t.blocks.emplace(h, pBlock);
    } catch (...) {
        free(pBlock->data);
        delete pBlock;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return h;
}

HGLOBAL WINAPI GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) {
    GlobalTable& t = Globals();
    std::lock_guard<std::mutex> g(t.lock);
    GlobalBlock* pBlock = FindBlock(t, hMem);
    if (!pBlock) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A change of attributes alone: the size is ignored and the block stays as it is.
    if (uFlags & GMEM_MODIFY) return hMem;
    if (pBlock->fixed && !(uFlags & GMEM_MOVEABLE)) {
        // A fixed block may not move: it can only shrink in place.
        if (dwBytes > pBlock->size) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        // Just the recorded size drops; the memory is kept, so the address and with it the handle
        // stay the same.
        pBlock->size = dwBytes;
        return hMem;
    }
    if (!pBlock->fixed && dwBytes == 0) {
        free(pBlock->data);
        pBlock->data = nullptr;
        pBlock->size = 0;
        return hMem;
    }
    // For an empty moveable block data is null and realloc acts as malloc. Size 0 gets here only
    // for a fixed block, which keeps one byte and so an address. If realloc fails, the old block
    // is still intact.
    BYTE* p = static_cast<BYTE*>(realloc(pBlock->data, dwBytes ? dwBytes : 1));
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Needs the old size, so it must come before the record is updated.
    if ((uFlags & GMEM_ZEROINIT) && dwBytes > pBlock->size) memset(p + pBlock->size, 0, dwBytes - pBlock->size);
    pBlock->data = p;
    pBlock->size = dwBytes;
    // A moveable block's handle is its record, so its data may move without the caller noticing.
    if (!pBlock->fixed || p == hMem) return hMem;
    // A fixed block that moved has a new handle.
    t.blocks.erase(hMem);
    try {
        t.blocks.emplace(p, pBlock);
    } catch (...) {
        free(p);
        delete pBlock;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return p;
}

LPVOID WINAPI GlobalLock(HGLOBAL hMem) {
    GlobalTable& t = Globals();
    std::lock_guard<std::mutex> g(t.lock);
    GlobalBlock* pBlock = FindBlock(t, hMem);
    if (!pBlock) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Fixed blocks are not counted, as their address is the handle itself.
    if (pBlock->fixed) return pBlock->data;
    if (!pBlock->data) return nullptr;   // an empty moveable block has no address
    if (pBlock->locks < 0xFF) ++pBlock->locks;
    return pBlock->data;
}

// TRUE means that locks remain. FALSE stands both for the last unlock and for an error, told apart
// by the last error: after two locks the calls give TRUE, then FALSE with NO_ERROR, then FALSE
// with kErrorNotLocked.
BOOL WINAPI GlobalUnlock(HGLOBAL hMem) {
    GlobalTable& t = Globals();
    std::lock_guard<std::mutex> g(t.lock);
    GlobalBlock* pBlock = FindBlock(t, hMem);
    if (!pBlock) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (pBlock->fixed) {
        SetLastError(NO_ERROR);
        return FALSE;
    }
    if (pBlock->locks == 0) {
        SetLastError(kErrorNotLocked);
        return FALSE;
    }
    if (--pBlock->locks > 0) return TRUE;
    SetLastError(NO_ERROR);
    return FALSE;
}

// An empty block has size 0 too; only an unknown handle also sets the last error.
SIZE_T WINAPI GlobalSize(HGLOBAL hMem) {
    GlobalTable& t = Globals();
    std::lock_guard<std::mutex> g(t.lock);
    GlobalBlock* pBlock = FindBlock(t, hMem);
    if (!pBlock) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return pBlock->size;
}

// Null means success, and also answers a null handle; an unknown handle is returned as it came.
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
    if (!hMem) return nullptr;
    GlobalBlock* pBlock = nullptr;
    {
        GlobalTable& t = Globals();
        std::lock_guard<std::mutex> g(t.lock);
        pBlock = FindBlock(t, hMem);
        // Removed from the table under the lock, so of two threads freeing one handle a single one
        // gets the record. The memory can then be released outside the lock.
        if (pBlock) t.blocks.erase(hMem);
    }
    if (!pBlock) {
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    free(pBlock->data);
    delete pBlock;
    return nullptr;
}

HRESULT WINAPI CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
    if (!ppstm) return E_INVALIDARG;
    *ppstm = nullptr;
    // Remembers whose block it is: one allocated here is freed again when a later step fails,
    // while the caller's own block is left to the caller.
    const bool fOwnBlock = hGlobal == nullptr;
    if (fOwnBlock) {
        hGlobal = GlobalAlloc(GMEM_MOVEABLE | GMEM_NODISCARD | GMEM_SHARE, 0);
        if (!hGlobal) return E_OUTOFMEMORY;
    }
    SIZE_T cbSize = 0;
    {
        GlobalTable& t = Globals();
        std::lock_guard<std::mutex> g(t.lock);
        // Looked up directly instead of through GlobalSize, whose 0 would not tell an unknown
        // handle from an empty block.
        GlobalBlock* pBlock = FindBlock(t, hGlobal);
        if (!pBlock) return E_INVALIDARG;
        cbSize = pBlock->size;
    }
    if (cbSize > kMemoryLimit) {
        if (fOwnBlock) GlobalFree(hGlobal);
        return E_INVALIDARG;
    }
    // The whole of an existing block becomes the stream's content, with the position at its start.
    GlobalStream* p = new (std::nothrow) GlobalStream(hGlobal, fDeleteOnRelease, ULONG(cbSize));
    if (!p) {
        if (fOwnBlock) GlobalFree(hGlobal);
        return E_OUTOFMEMORY;
    }
    *ppstm = p;
    return S_OK;
}

HRESULT WINAPI GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal) {
    if (!phglobal) return E_INVALIDARG;
    *phglobal = nullptr;
    if (!pstm) return E_INVALIDARG;
    IStream* pOwn = nullptr;
    // GlobalStream alone answers this private id, and it answers with its IStream pointer; that is
    // what makes the cast below valid.
    if (FAILED(pstm->QueryInterface(kIidGlobalStream, reinterpret_cast<void**>(&pOwn))) || !pOwn)
        return E_INVALIDARG;
    *phglobal = static_cast<GlobalStream*>(pOwn)->Handle();
    // Gives back the reference QueryInterface added. The handle still belongs to the stream, so
    // the caller gets no ownership with it.
    pOwn->Release();
    return S_OK;
}

HRESULT WINAPI SHCreateStreamOnFileEx(LPCWSTR pszFile, DWORD grfMode, DWORD dwAttributes, BOOL fCreate,
                                      IStream* pstmTemplate, IStream** ppstm) {
    if (!ppstm) return E_INVALIDARG;
    *ppstm = nullptr;
    if (!pszFile || pstmTemplate) return E_INVALIDARG;
    const DWORD access = grfMode & 3;
    // 3 is none of the three access modes. Transacted mode is refused because writes reach the
    // file at once and Revert undoes nothing.
    if (access == 3 || (grfMode & STGM_TRANSACTED)) return E_INVALIDARG;

    std::string path;
    std::u16string name;
    // The strings allocate and may throw; callers expect an HRESULT.
    try {
        if (!Utf16ToUtf8(pszFile, &path)) return E_INVALIDARG;
        name = pszFile;
    } catch (...) {
        return E_OUTOFMEMORY;
    }

    int flags = O_CLOEXEC | (access == STGM_READ ? O_RDONLY : access == STGM_WRITE ? O_WRONLY : O_RDWR);
    // STGM_CREATE empties an existing file or makes a new one. fCreate alone insists on a new file
    // and fails with kErrorFileExists if there is one. With neither, the file must already exist.
    if (grfMode & STGM_CREATE)
        flags |= O_CREAT | O_TRUNC;
    else if (fCreate)
        flags |= O_CREAT | O_EXCL;
    // FILE_ATTRIBUTE_READONLY (1) makes a new file read-only.
    const mode_t mode = (dwAttributes & 1) ? 0444 : 0666;
    int fd;
    do {
        // The mode matters only if the call creates the file, and the process umask still reduces
        // it.
        fd = open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return HresultFromErrno(errno);

    struct stat st;
    // A directory can be opened for reading, so it has to be recognised here.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    // From here the stream owns the descriptor and closes it in its destructor; if there is no
    // stream, it must be closed here.
    FileStream* p = new (std::nothrow) FileStream(fd, grfMode, std::move(name), std::move(path));
    if (!p) {
        close(fd);
        return E_OUTOFMEMORY;
    }
    *ppstm = p;
    return S_OK;
}

// Counts memory and file streams together. Other threads may create or release streams meanwhile,
// so the number is a momentary one.
LONG QvxLiveStreamCount(void) { return g_cLiveStreams.load(); }

}  // extern "C"
