// Hosted DMOs and a client buffer that behave in ways the published contract
// allows but the sample DMOs never do, for tests of the pipeline's edges.
#pragma once

#include "support/sdk.h"

#include "kit/FakeDmo.h"

#include <climits>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

// A DMO that keeps a copy of its input and gives it back as output, with
// knobs for the awkward answers. Build it with EdgeDmoConfig; the state is
// shared with the test, which may change the knobs between calls. Output
// that starts an input buffer carries that buffer's stamp and sync point;
// with a byte rate, output starting inside one is stamped at its offset.
struct EdgeDmoState {
    // Input side.
    bool statusNotImpl = false;    // GetInputStatus answers E_NOTIMPL
    bool gateClosed = false;       // not accepting, for reasons of its own (an output gate, say)
    // Once it has given its last byte it takes no input until it has been
    // asked for output once more (a decoder that wants its output taken first).
    bool closeWhenDrained = false;
    size_t holdLimit = SIZE_MAX;   // not accepting while it holds this many bytes or more

    // Output side, counted afresh for every input buffer taken.
    int notReadyAnswers = 0;       // S_FALSE, nothing written, no INCOMPLETE
    int emptyAnswers = 0;          // S_OK, nothing written, INCOMPLETE set
    DWORD maxOut = 0xFFFFFFFF;     // bytes written per call at most
    DWORD frameBytes = 1;          // writes whole multiples of this only
    bool sFalseWithData = false;   // the call that writes its last bytes answers S_FALSE
    DWORD bytesPerSecond = 0;      // >0: output starting inside an input buffer is stamped too

    // What happened.
    std::vector<BYTE> held;
    std::vector<DWORD> inputSizes;   // bytes of every buffer taken
    std::vector<DWORD> outputRooms;  // capacity of every output buffer offered
    int gateViolations = 0;          // ProcessInput calls while its status said not accepting
    int notReadyLeft = 0;
    int emptyLeft = 0;

    // The input buffers whose bytes are held, oldest first.
    struct Piece {
        size_t cbSize;
        size_t cbLeft;
        DWORD dwFlags;
        REFERENCE_TIME rtTimestamp;
        bool fStarted;   // some of it has gone out
    };
    std::deque<Piece> pieces;

    bool Accepts() const { return !gateClosed && held.size() < holdLimit; }
    void Clear() {
        held.clear();
        pieces.clear();
        notReadyLeft = emptyLeft = 0;
    }
};

FakeDmoConfig EdgeDmoConfig(const std::shared_ptr<EdgeDmoState>& s, const TestType& t);

// A client output buffer owned by the test whose GetBufferAndLength fails
// (and SetLength with it); GetMaxLength answers its capacity. Counts the
// references taken and given back.
class FailingBuffer final : public IMediaBuffer {
public:
    explicit FailingBuffer(DWORD cbMax, HRESULT hr = E_FAIL) : m_cbMax(cbMax), m_hr(hr) {}
    FailingBuffer(const FailingBuffer&) = delete;
    FailingBuffer& operator=(const FailingBuffer&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++m_cOutstanding + 1); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--m_cOutstanding + 1); }
    HRESULT STDMETHODCALLTYPE SetLength(DWORD) override { return m_hr; }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcb) override;
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppb, DWORD* pcb) override;

    LONG Outstanding() const { return m_cOutstanding; }

private:
    DWORD m_cbMax;
    HRESULT m_hr;
    LONG m_cOutstanding = 0;
};
