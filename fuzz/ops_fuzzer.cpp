// libFuzzer target: random sequences of container operations over the
// sample DMOs. Each input is read as a list of operations: chain edits,
// media types with random wave formats (odd block alignments, format blocks
// cut short), ProcessInput with random sizes, ProcessOutput into buffers of
// random sizes, Flush, Discontinuity, streaming resources, parameter
// changes, Save/Load, the in-place face (Process, GetLatency, Clone), and
// task-memory and operator new failures armed at random points. The
// target's own allocations are kept out of the latter.
//
// Besides the sanitizers' findings, every input must leave nothing alive,
// no exception may leave a call, the chain must show as many names as
// nodes, ProcessOutput must never write past a buffer or answer S_FALSE
// after writing, a saved chain must load into a fresh container with no
// more nodes, and at the end, emptied and given plain types, the container
// must pass bytes through unchanged.
#include "fuzz/fuzz_dmo.h"
#include "fuzz/op_reader.h"
#include "kit/NewFailure.h"

#include "module/ContainerDMO.h"
#include "samples/SampleDmos.h"
#include "support/ComPtr.h"

#include <qvx_platform_hooks.h>
#include <uuids.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Drives one container through operations decoded from the fuzz input and aborts as soon as a rule
// is broken. LLVMFuzzerInitialize registers the classes once; LLVMFuzzerTestOneInput then notes
// the live counts, hands an OpReader to RunOps and compares the counts once the container is gone.
// RunOps decodes an operation number and the code for it reads its own arguments from the same
// reader, so the bytes one operation takes decide where the next begins. An armed allocation
// failure outlives the operation that armed it, so the helpers accept failed calls, and RunOps
// disarms everything before its closing checks.
void Check(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "ops_fuzzer: %s\n", what);
    abort();
}

// Calls into the product: an exception out of one is a finding.
template <class F>
HRESULT Call(const char* what, F f) {
    // The callable runs inside this try block, so arguments evaluated in the lambda body are
    // covered as well. A failing HRESULT is handed back for the caller to judge; only an exception
    // aborts here.
    try {
        return f();
    } catch (...) {
        fprintf(stderr, "ops_fuzzer: exception out of %s\n", what);
        abort();
    }
}

// QVX_FUZZ_NO_NEW_FAILURES=1 leaves operator new alone, so that a run can
// look past an exception it would otherwise stop at.
bool NewFailuresWanted() {
    // Tests only whether the variable is set, so an empty value or 0 turns the failures off too.
    // It is read once, on the first call, and kept for the whole run.
    static const bool fWanted = getenv("QVX_FUZZ_NO_NEW_FAILURES") == nullptr;
    return fWanted;
}

// Used as a subtype that is neither PCM nor float, to reach the paths for types the container does
// not know.
const GUID kRandomGuid = {0x6B1F1D2E, 0x33A1, 0x4C55, {0x90, 0x12, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45}};

// A media type whose format block is an exact-size malloc block, so that a
// read past it is caught. Freed here, never by the product.
class FuzzType {
public:
    // Zeroing leaves pbFormat null, so the destructor is correct even when Make was never called,
    // as in Append without a preferred type.
    FuzzType() { memset(&m_mt, 0, sizeof(m_mt)); }
    // The destructor frees pbFormat, so a copy would free the same block twice.
    FuzzType(const FuzzType&) = delete;
    FuzzType& operator=(const FuzzType&) = delete;
    ~FuzzType() { free(m_mt.pbFormat); }
    const DMO_MEDIA_TYPE* Get() const { return &m_mt; }

    // Builds the type from a shape byte, a layout byte, a rate index and a cut byte, with extra
    // bytes read in between when the shape or layout asks for them. PutType in make_seeds.cpp
    // writes the same order, so a change here must be made there too. Call it once per object: it
    // sets pbFormat without freeing an earlier block.
    void Make(OpReader& in) {
        const BYTE shape = in.ConsumeIntegral<BYTE>();
        m_mt.majortype = (shape & 0x80) ? MEDIATYPE_Video : MEDIATYPE_Audio;
        // Bit 0x40 overrides bit 0x80, so only shapes with 0x80 set and 0x40 clear give video, a
        // quarter of them. The seeds use 0x40 and 0x4C, which are audio.
        if (shape & 0x40) m_mt.majortype = MEDIATYPE_Audio;
        switch (shape & 3) {
        case 0: m_mt.subtype = MEDIASUBTYPE_PCM; break;
        case 1: m_mt.subtype = MEDIASUBTYPE_IEEE_FLOAT; break;
        case 2: m_mt.subtype = kRandomGuid; break;
        default: m_mt.subtype = MEDIASUBTYPE_PCM; break;
        }
        m_mt.formattype = (shape & 0x20) ? FORMAT_None : FORMAT_WaveFormatEx;
        m_mt.bFixedSizeSamples = (shape & 0x10) ? FALSE : TRUE;

        // The wave fields: mostly a sane PCM layout, then bent.
        static const WORD kBits[] = {16, 24, 32, 8, 20, 0, 7, 64};
        static const DWORD kRates[] = {44100, 48000, 8000, 96000, 16000, 1, 0, 0xFFFFFFFFu};
        const BYTE pick = in.ConsumeIntegral<BYTE>();
        WAVEFORMATEXTENSIBLE wf;
        memset(&wf, 0, sizeof(wf));
        // Both bits must be set, so one shape in four is extensible.
        const bool fExtensible = (shape & 0x0C) == 0x0C;
        wf.Format.wFormatTag = fExtensible ? WAVE_FORMAT_EXTENSIBLE
                               : IsEqualGUID(m_mt.subtype, MEDIASUBTYPE_IEEE_FLOAT) ? 3
                                                                                   : WAVE_FORMAT_PCM;
        // The low three bits give 1 to 8 channels and the next three index kBits. For example,
        // 0x09 means two channels of 24 bits and so a block alignment of 6.
        wf.Format.nChannels = WORD(1 + (pick & 7));
        // With all three index bits set the sample size is 64 bits and the channel count is forced
        // to 0, which makes the computed block alignment 0 as well.
        if ((pick & 0x38) == 0x38) wf.Format.nChannels = 0;
        wf.Format.wBitsPerSample = kBits[(pick >> 3) & 7];
        wf.Format.nSamplesPerSec = kRates[in.ConsumeIntegralInRange<int>(0, 7)];
        // Bits are rounded up to whole bytes, so 20 bits take 3 bytes and 7 bits take 1.
        wf.Format.nBlockAlign = WORD(wf.Format.nChannels * ((wf.Format.wBitsPerSample + 7) / 8));
        // The sum is cut to a WORD, so an alignment of 0 with -3 added becomes 65533.
        if (pick & 0x40) wf.Format.nBlockAlign = WORD(wf.Format.nBlockAlign + in.ConsumeIntegralInRange<int>(-3, 3));
        // Replaces the alignment outright, so with both 0x40 and 0x80 set the small offset is
        // still read from the input but has no effect.
        if (pick & 0x80) wf.Format.nBlockAlign = in.ConsumeIntegral<WORD>();
        // Unsigned arithmetic: the rate 0xFFFFFFFF wraps here, so the byte rate need not match the
        // other fields.
        wf.Format.nAvgBytesPerSec = wf.Format.nSamplesPerSec * wf.Format.nBlockAlign;
        if (fExtensible) {
            wf.Format.cbSize = 22;
            wf.Samples.wValidBitsPerSample = in.ConsumeBool() ? wf.Format.wBitsPerSample : WORD(24);
            wf.dwChannelMask = in.ConsumeIntegral<BYTE>();
            wf.SubFormat = in.ConsumeBool() ? KSDATAFORMAT_SUBTYPE_PCM : KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        }
        m_mt.lSampleSize = wf.Format.nBlockAlign;

        // The block: whole, cut short anywhere, or with a tail.
        size_t cb = fExtensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX);
        const BYTE cut = in.ConsumeIntegral<BYTE>();
        // Values 64 to 240 leave the block whole. Below 64 the modulus allows any length from 0 to
        // the full size: for the 18-byte WAVEFORMATEX, 10 gives 10 bytes, 18 the whole block and
        // 19 none.
        if (cut < 64) cb = cut % (cb + 1);
        else if (cut > 240) cb += cut - 240;
        m_mt.cbFormat = ULONG(cb);
        m_mt.pbFormat = cb ? static_cast<BYTE*>(malloc(cb)) : nullptr;
        if (cb) {
            // The filler shows through only beyond the 40 bytes of wf. A plain block of 18 bytes
            // with a tail of 15 is copied from wf entirely and so ends in zeros.
            memset(m_mt.pbFormat, 0xA5, cb);
            memcpy(m_mt.pbFormat, &wf, cb < sizeof(wf) ? cb : sizeof(wf));
        }
    }

private:
    DMO_MEDIA_TYPE m_mt;
};

// Creation must succeed here, so this is called only while no failure is armed, at the start of
// RunOps. SaveAndLoad creates its container through Call instead, because a shortage may be in
// force there.
ComPtr<IMediaObject> NewContainer() {
    ComPtr<IMediaObject> c;
    Check(CQvxContainerDMO::CreateInstance(nullptr, IID_IMediaObject, c.PutVoid()) == S_OK, "container creation");
    return c;
}

// Aborts unless the interface is there, even during a shortage: a container may not lose a face
// because memory is low. The returned pointer owns its reference.
template <class I>
ComPtr<I> Query(IUnknown* p, REFIID iid) {
    ComPtr<I> q;
    Check(p->QueryInterface(iid, q.PutVoid()) == S_OK, "a face of the container");
    return q;
}

// The chain shows one name slot per node and none past them.
void CheckChain(IMediaObject* c) {
    ComPtr<IQvxDmoManager> chain = Query<IQvxDmoManager>(c, IID_IQvxDmoManager);
    const DWORD n = chain->GetDmoCount();
    // Runs one index past the end on purpose. With three nodes, 0 to 2 must answer and 3 must
    // fail.
    for (DWORD i = 0; i <= n; ++i) {
        LPSTR psz = nullptr;
        const HRESULT hr = Call("GetDmoName", [&] { return chain->GetDmoName(i, &psz); });
        Check(i < n ? hr == S_OK || hr == E_OUTOFMEMORY : FAILED(hr), "names do not match the node count");
        // A node may have been added with a null name, so a null string is accepted. A string that
        // is returned belongs to the caller.
        if (psz) CoTaskMemFree(psz);
    }
}

// Returns early when the sample cannot be created, leaving its remaining argument bytes to be read
// as the next operations.
HRESULT Append(OpReader& in, IQvxDmoManager* chain, bool fInsert) {
    const SampleDmoInfo* pInfo = GetSampleDmoInfo(in.ConsumeIntegralInRange<DWORD>(0, GetSampleDmoCount() - 1));
    ComPtr<IMediaObject> dmo;
    if (Call("CreateSampleDmo", [&] { return CreateSampleDmo(*pInfo->pclsid, dmo.Put()); }) != S_OK)
        return E_OUTOFMEMORY;
    // One raw value in nine selects stream index 1, the rest 0. Exhausted input reads as 0 and so
    // selects 1, which is why the seeds write a 1 here to get index 0.
    const DWORD dwIn = in.ConsumeIntegralInRange<DWORD>(0, 8) == 0 ? 1 : 0;
    const DWORD dwOut = in.ConsumeIntegralInRange<DWORD>(0, 8) == 0 ? 1 : 0;
    // Lives until the call has returned and is then freed, so a container that kept the pointer
    // instead of a copy would read freed memory later.
    FuzzType preferred;
    const bool fPreferred = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    if (fPreferred) preferred.Make(in);
    const char* name = in.ConsumeBool() ? pInfo->pszName : nullptr;
    if (fInsert) {
        // Reaches one past the append position: with three nodes the range is 0 to 4.
        const DWORD pos = in.ConsumeIntegralInRange<DWORD>(0, chain->GetDmoCount() + 1);
        return Call("InsertDmo", [&] {
            // Inserting passes the preferred type in the first type slot and appending in the
            // second, so the two operations together cover both sides of a node.
            return chain->InsertDmo(pos, dmo.Get(), name, dwIn, dwOut, fPreferred ? preferred.Get() : nullptr, nullptr);
        });
    }
    return Call("AppendDmo", [&] {
        return chain->AppendDmo(dmo.Get(), name, dwIn, dwOut, nullptr, fPreferred ? preferred.Get() : nullptr);
    });
}

void SetParameter(OpReader& in, IQvxDmoManager* chain) {
    const DWORD n = chain->GetDmoCount();
    // Without this, n - 1 below would wrap to the largest DWORD and the index would be drawn from
    // the full range.
    if (n == 0) return;
    ComPtr<IMediaObject> dmo;
    if (chain->GetDmoInterface(in.ConsumeIntegralInRange<DWORD>(0, n - 1), IID_IMediaObject, dmo.PutVoid()) != S_OK)
        return;
    const double value = in.ConsumeFloatingPointInRange(-10.0, 5000.0);
    Call("SetSampleDmoParameter", [&] { return SetSampleDmoParameter(dmo.Get(), nullptr, value); });
}

void ProcessInput(OpReader& in, IMediaObject* c) {
    DWORD cb = in.ConsumeIntegralInRange<DWORD>(0, 9000);
    if (in.ConsumeBool()) {
        // Mostly whole frames of the current input type.
        DWORD cbSize = 0, cbLookahead = 0, cbAlign = 1;
        // Rounds down to whole frames: 1000 bytes at an alignment of 6 become 996. When no input
        // type is set the call does not return S_OK and the size stays as read.
        if (c->GetInputSizeInfo(0, &cbSize, &cbLookahead, &cbAlign) == S_OK && cbAlign > 1) cb -= cb % cbAlign;
    }
    std::vector<BYTE> bytes;
    {
        // The vector allocates with operator new. Were an armed failure to strike here, the
        // exception would come from the fuzzer itself and not from the container.
        QvxNewFailureSuspend quiet;
        bytes = in.ConsumeBytes(cb);
    }
    ComPtr<IMediaBuffer> buffer;
    // Near the end of the input fewer than cb bytes may be left, so the buffer can have a capacity
    // of cb and a shorter length.
    if (CreateFuzzBuffer(cb, bytes.data(), DWORD(bytes.size()), buffer.Put()) != S_OK) return;
    // Covers all combinations of the sync point, time and time length flags.
    const DWORD dwFlags = in.ConsumeIntegralInRange<DWORD>(0, 7);
    // Read as a signed 32-bit value and widened, so negative times occur too.
    const REFERENCE_TIME rt = in.ConsumeIntegral<int32_t>();
    const REFERENCE_TIME rtLength = in.ConsumeIntegral<int32_t>();
    Call("ProcessInput", [&] { return c->ProcessInput(0, buffer.Get(), dwFlags, rt, rtLength); });
}

void ProcessOutput(OpReader& in, IMediaObject* c) {
    const int cCalls = in.ConsumeIntegralInRange<int>(1, 16);
    const DWORD cbMax = in.ConsumeIntegralInRange<DWORD>(0, 9000);
    // One raw value in sixteen passes no buffer and asks the container to discard its output.
    const bool fDiscard = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    for (int k = 0; k < cCalls; ++k) {
        ComPtr<IMediaBuffer> buffer;
        if (!fDiscard && CreateFuzzBuffer(cbMax, nullptr, 0, buffer.Put()) != S_OK) return;
        DMO_OUTPUT_DATA_BUFFER db = {buffer.Get(), 0, 0, 0};
        DWORD dwStatus = 0;
        const HRESULT hr = Call("ProcessOutput", [&] {
            return c->ProcessOutput(fDiscard ? DMO_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER : 0, 1, &db, &dwStatus);
        });
        if (buffer) {
            BYTE* pb = nullptr;
            DWORD cb = 0;
            buffer->GetBufferAndLength(&pb, &cb);
            // Checked whatever the result was, so a failed call may not leave an overlong buffer
            // either.
            Check(cb <= cbMax, "output longer than its buffer");
            Check(hr != S_FALSE || cb == 0, "S_FALSE after output was written");
        }
        // S_FALSE means there is nothing more to give, so it ends the loop just as a failure does.
        if (hr != S_OK) return;
    }
}

// The in-place face on an exact-size block, so that a write past the
// caller's bytes is caught; a failure that says the chain did not take the
// bytes must leave them as they were.
void ProcessInPlace(OpReader& in, IMediaObject* c) {
    ComPtr<IMediaObjectInPlace> ip = Query<IMediaObjectInPlace>(c, IID_IMediaObjectInPlace);
    DWORD cb = in.ConsumeIntegralInRange<DWORD>(0, 9000);
    if (in.ConsumeBool()) {
        DWORD cbSize = 0, cbLookahead = 0, cbAlign = 1;
        if (c->GetInputSizeInfo(0, &cbSize, &cbLookahead, &cbAlign) == S_OK && cbAlign > 1) cb -= cb % cbAlign;
    }
    std::vector<BYTE> bytes;
    {
        QvxNewFailureSuspend quiet;
        bytes = in.ConsumeBytes(cb);
        // Process is told the full cb, so a short read is padded with zeros. The vector then
        // serves as the reference copy for the comparison below.
        bytes.resize(cb);
    }
    // malloc(0) may return null, which would look like a failed allocation, so an empty block
    // still asks for one byte.
    BYTE* pb = static_cast<BYTE*>(malloc(cb ? cb : 1));
    if (!pb) return;
    if (cb) memcpy(pb, bytes.data(), cb);
    // 0 and 1 are the normal and zero-input modes; 2 is neither, to test how an unknown value is
    // handled.
    const DWORD dwFlags = in.ConsumeIntegralInRange<DWORD>(0, 2);
    const REFERENCE_TIME rt = in.ConsumeIntegral<int32_t>();
    const HRESULT hr = Call("Process", [&] { return ip->Process(cb, pb, rt, dwFlags); });
    // Only these three results promise untouched bytes. Other failures may come after part of the
    // chain has already worked in place.
    if (hr == E_INVALIDARG || hr == DMO_E_TYPE_NOT_SET || hr == DMO_E_TYPE_NOT_ACCEPTED)
        Check(cb == 0 || memcmp(pb, bytes.data(), cb) == 0, "refused Process changed the caller's bytes");
    free(pb);
    if (in.ConsumeBool()) {
        // Starts negative so that a call which returns S_OK without storing a time fails the
        // check.
        REFERENCE_TIME rtLatency = -1;
        Check(Call("GetLatency", [&] { return ip->GetLatency(&rtLatency); }) == S_OK && rtLatency >= 0,
              "GetLatency failed or gave a negative time");
    }
}

void CloneInPlace(IMediaObject* c) {
    ComPtr<IMediaObjectInPlace> ip = Query<IMediaObjectInPlace>(c, IID_IMediaObjectInPlace);
    ComPtr<IMediaObjectInPlace> clone;
    const HRESULT hr = Call("Clone", [&] { return ip->Clone(clone.Put()); });
    // Failure is allowed, since a shortage may be armed, but then the pointer must stay null;
    // success must come with an object.
    Check(SUCCEEDED(hr) == bool(clone), "Clone's result and pointer disagree");
    if (!clone) return;
    const DWORD cOld = Query<IQvxDmoManager>(c, IID_IQvxDmoManager)->GetDmoCount();
    ComPtr<IQvxDmoManager> chain;
    Check(clone->QueryInterface(IID_IQvxDmoManager, chain.PutVoid()) == S_OK && chain->GetDmoCount() == cOld,
          "a clone has another number of nodes");
}

HRESULT LoadFrom(IMediaObject* c, const std::vector<BYTE>& bytes) {
    ComPtr<IStream> s;
    if (StreamOverBytes(bytes.data(), bytes.size(), s.Put()) != S_OK) return E_OUTOFMEMORY;
    ComPtr<IPersistStream> persist = Query<IPersistStream>(c, IID_IPersistStream);
    return Call("Load", [&] { return persist->Load(s.Get()); });
}

// Save, then load the bytes into a fresh container that must hold as many
// nodes; with fSwap the fresh one goes on in place of the old.
void SaveAndLoad(ComPtr<IMediaObject>* pc, bool fSwap) {
    ComPtr<IStream> s;
    // TRUE makes the stream free its memory on the last release, so each early return below leaves
    // nothing behind.
    if (CreateStreamOnHGlobal(nullptr, TRUE, s.Put()) != S_OK) return;
    ComPtr<IPersistStream> persist = Query<IPersistStream>(pc->Get(), IID_IPersistStream);
    if (Call("Save", [&] { return persist->Save(s.Get(), TRUE); }) != S_OK) return;
    std::vector<BYTE> bytes;
    {
        QvxNewFailureSuspend quiet;
        STATSTG st;
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        ULONG cb = 0;
        // Save leaves the position at the end, so the stream is rewound before reading.
        // STATFLAG_NONAME avoids a name string that would have to be freed.
        if (s->Stat(&st, STATFLAG_NONAME) != S_OK || s->Seek(zero, STREAM_SEEK_SET, nullptr) != S_OK) return;
        bytes.resize(size_t(st.cbSize.QuadPart));
        if (!bytes.empty() && (s->Read(bytes.data(), ULONG(bytes.size()), &cb) != S_OK || cb != bytes.size())) return;
    }
    ComPtr<IMediaObject> fresh;
    if (Call("CreateInstance", [&] {
            return CQvxContainerDMO::CreateInstance(nullptr, IID_IMediaObject, fresh.PutVoid());
        }) != S_OK)
        return;
    if (LoadFrom(fresh.Get(), bytes) != S_OK) return;
    // Every sample can be created again and saves its state, so only a
    // shortage may drop a node.
    const DWORD cOld = Query<IQvxDmoManager>(pc->Get(), IID_IQvxDmoManager)->GetDmoCount();
    const DWORD cNew = Query<IQvxDmoManager>(fresh.Get(), IID_IQvxDmoManager)->GetDmoCount();
    Check(cNew <= cOld, "a loaded chain has more nodes than the saved one");
    // The old container lives on until the last reference to it is released; RunOps still holds
    // one through its chain pointer until the iteration ends.
    if (fSwap) *pc = fresh;
}

// Whatever came before, with the shortage over, an emptied container with
// one plain type on both sides passes bytes through unchanged.
void CheckStillStreams(IMediaObject* c) {
    ComPtr<IQvxDmoManager> chain = Query<IQvxDmoManager>(c, IID_IQvxDmoManager);
    // Drops data left from earlier operations, so that only the bytes sent below can come out.
    Check(Call("Flush", [&] { return c->Flush(); }) == S_OK, "Flush refused");
    Check(Call("RemoveAllDmos", [&] { return chain->RemoveAllDmos(); }) == S_OK, "RemoveAllDmos refused");
    DMO_MEDIA_TYPE mt;
    memset(&mt, 0, sizeof(mt));
    WAVEFORMATEX wf;
    memset(&wf, 0, sizeof(wf));
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.nChannels = 2;
    wf.nSamplesPerSec = 44100;
    wf.wBitsPerSample = 16;
    wf.nBlockAlign = 4;
    wf.nAvgBytesPerSec = 44100 * 4;
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = MEDIASUBTYPE_PCM;
    mt.formattype = FORMAT_WaveFormatEx;
    mt.bFixedSizeSamples = TRUE;
    mt.lSampleSize = 4;
    mt.cbFormat = sizeof(wf);
    // Points at the local wf, so this type must not be given to MoFreeMediaType.
    mt.pbFormat = reinterpret_cast<BYTE*>(&wf);
    Check(Call("SetInputType", [&] { return c->SetInputType(0, &mt, 0); }) == S_OK, "plain input type refused");
    Check(Call("SetOutputType", [&] { return c->SetOutputType(0, &mt, 0); }) == S_OK, "plain output type refused");

    BYTE bytes[4000];
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so lost, repeated or
    // shifted data shows up in the comparison.
    for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = BYTE(i * 7 + 3);
    ComPtr<IMediaBuffer> input;
    Check(CreateFuzzBuffer(sizeof(bytes), bytes, sizeof(bytes), input.Put()) == S_OK, "input buffer");
    Check(Call("ProcessInput", [&] { return c->ProcessInput(0, input.Get(), 0, 0, 0); }) == S_OK,
          "an emptied container takes no input");
    std::vector<BYTE> out;
    // At 1000 bytes a buffer the 4000 bytes need four calls. The limit of 100 stops a container
    // that never clears the incomplete flag.
    for (int k = 0; k < 100; ++k) {
        ComPtr<IMediaBuffer> buffer;
        Check(CreateFuzzBuffer(1000, nullptr, 0, buffer.Put()) == S_OK, "output buffer");
        DMO_OUTPUT_DATA_BUFFER db = {buffer.Get(), 0, 0, 0};
        DWORD dwStatus = 0;
        const HRESULT hr = Call("ProcessOutput", [&] { return c->ProcessOutput(0, 1, &db, &dwStatus); });
        Check(hr == S_OK || hr == S_FALSE, "ProcessOutput failed on an emptied container");
        BYTE* pb = nullptr;
        DWORD cb = 0;
        buffer->GetBufferAndLength(&pb, &cb);
        out.insert(out.end(), pb, pb + cb);
        if (hr == S_FALSE || !(db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE)) break;
    }
    Check(out.size() == sizeof(bytes) && memcmp(out.data(), bytes, sizeof(bytes)) == 0,
          "an emptied container does not pass its input through");
}

void RunOps(OpReader& in) {
    ComPtr<IMediaObject> c = NewContainer();
    bool fStarving = false;
    // The cap of 256 operations bounds the time spent on a long input.
    for (int op = 0; op < 256 && in.remaining_bytes() > 0; ++op) {
        // Queried anew for each operation because case 18 may have replaced the container.
        ComPtr<IQvxDmoManager> chain = Query<IQvxDmoManager>(c.Get(), IID_IQvxDmoManager);
        // The number is a raw byte modulo 22, so 22 means 0 again. Operations with several case
        // labels are picked more often. The seeds in make_seeds.cpp use these numbers, so
        // renumbering a case changes what they do.
        switch (in.ConsumeIntegralInRange<int>(0, 21)) {
        case 0:
        case 1: Append(in, chain.Get(), false); break;
        case 2: Append(in, chain.Get(), true); break;
        case 3: {
            // Includes the node count itself, which is one past the last node, so an empty chain
            // is asked to remove node 0.
            const DWORD pos = in.ConsumeIntegralInRange<DWORD>(0, chain->GetDmoCount());
            Call("RemoveDmo", [&] { return chain->RemoveDmo(pos); });
            break;
        }
        case 4: Call("RemoveAllDmos", [&] { return chain->RemoveAllDmos(); }); break;
        case 5:
        case 6: {
            FuzzType t;
            t.Make(in);
            const DWORD dwFlags = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? DMO_SET_TYPEF_TEST_ONLY : 0;
            if (in.ConsumeBool())
                Call("SetInputType", [&] { return c->SetInputType(0, t.Get(), dwFlags); });
            else
                Call("SetOutputType", [&] { return c->SetOutputType(0, t.Get(), dwFlags); });
            break;
        }
        case 7: {
            // The type the container offers, as a well-behaved client takes it.
            const bool fInput = in.ConsumeBool();
            const DWORD i = in.ConsumeIntegralInRange<DWORD>(0, 2);
            DMO_MEDIA_TYPE mt;
            memset(&mt, 0, sizeof(mt));
            const HRESULT hr = Call("GetType", [&] {
                return fInput ? c->GetInputType(0, i, &mt) : c->GetOutputType(0, i, &mt);
            });
            if (hr == S_OK) {
                Call("SetType", [&] { return fInput ? c->SetInputType(0, &mt, 0) : c->SetOutputType(0, &mt, 0); });
                // The format block of an offered type belongs to the caller, whether or not
                // setting the type succeeded.
                MoFreeMediaType(&mt);
            }
            break;
        }
        case 8: {
            const bool fInput = in.ConsumeBool();
            Call("ClearType", [&] {
                return fInput ? c->SetInputType(0, nullptr, DMO_SET_TYPEF_CLEAR)
                              : c->SetOutputType(0, nullptr, DMO_SET_TYPEF_CLEAR);
            });
            break;
        }
        case 9:
        case 10:
        case 11: ProcessInput(in, c.Get()); break;
        case 12:
        case 13: ProcessOutput(in, c.Get()); break;
        case 14: Call("Flush", [&] { return c->Flush(); }); break;
        case 15: Call("Discontinuity", [&] { return c->Discontinuity(in.ConsumeIntegralInRange<DWORD>(0, 1)); }); break;
        case 16:
            if (in.ConsumeBool())
                Call("AllocateStreamingResources", [&] { return c->AllocateStreamingResources(); });
            else
                Call("FreeStreamingResources", [&] { return c->FreeStreamingResources(); });
            break;
        case 17:
            if (in.ConsumeBool()) {
                SetParameter(in, chain.Get());
            } else {
                const DWORD cb = in.ConsumeIntegralInRange<DWORD>(0, 70000);
                Call("SetMinBufferSize", [&] { return chain->SetMinBufferSize(cb); });
            }
            break;
        case 18: SaveAndLoad(&c, in.ConsumeBool()); break;
        case 19:
            // A shortage from here on: one task-memory failure, every task
            // allocation until disarmed, or one failing operator new.
            switch (in.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: QvxTaskMemFailAfter(in.ConsumeIntegralInRange<LONG>(1, 64)); break;
            case 1:
                QvxTaskMemFailFrom(in.ConsumeIntegralInRange<LONG>(1, 64));
                fStarving = true;
                break;
            default: {
                // Read before the switch is consulted, so an input decodes the same way with
                // operator new failures on or off.
                const long n = in.ConsumeIntegralInRange<long>(1, 64);
                if (NewFailuresWanted()) QvxFailNewAfter(n);
                break;
            }
            }
            break;
        case 20: ProcessInPlace(in, c.Get()); break;
        case 21: CloneInPlace(c.Get()); break;
        }
        // While starving, one extra byte is read after each operation, including the one that
        // armed the shortage, and one value in four ends it. The other two kinds of failure strike
        // once and need no such step.
        if (fStarving && in.ConsumeIntegralInRange<int>(0, 3) == 0) {
            QvxTaskMemFailFrom(0);
            fStarving = false;
        }
    }
    // All three must be disarmed before the checks below, which demand S_OK and would abort on a
    // leftover failure. It also keeps a failure from reaching the next input.
    QvxTaskMemFailAfter(0);
    QvxTaskMemFailFrom(0);
    QvxNewFailureDisarm();
    // Has to come first, because CheckStillStreams empties the chain.
    CheckChain(c.Get());
    CheckStillStreams(c.Get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RegisterFuzzClasses();
    static DWORD cookies[16];
    // The count is tested first, so the cookie array cannot be overrun by the registration.
    Check(GetSampleDmoCount() <= 16 && RegisterSampleDmoClassObjects(cookies) == S_OK, "sample classes");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The counts are compared with their values on entry and not with zero, so objects kept since
    // start-up are not reported as leaks.
    const LONG blocks = QvxTaskMemLiveBlocks();
    const LONG samples = SampleDmoLiveObjects();
    const long buffers = FuzzBufferLiveCount();
    {
        OpReader in(data, size);
        RunOps(in);
    }
    Check(QvxTaskMemLiveBlocks() == blocks, "task memory left behind");
    Check(SampleDmoLiveObjects() == samples, "sample DMO left behind");
    Check(FuzzBufferLiveCount() == buffers, "client buffer left behind");
    return 0;
}
