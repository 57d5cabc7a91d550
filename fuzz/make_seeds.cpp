// Writes the seed corpora: for load_fuzzer saved chains of zero to three
// hosted DMOs with names, stream indices, preferred types, container types,
// chains of sample DMOs with their settings and containers nested deeper
// than Load needs to allow; for ops_fuzzer operation lists that build a
// chain of samples, set its types and stream through it. On request it also
// writes a chain nested 3,000 levels deep.
#include "fuzz/fuzz_dmo.h"
#include "fuzz/op_reader.h"

#include "module/ContainerDMO.h"
#include "samples/SampleDmos.h"
#include "support/ComPtr.h"

#include <uuids.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Type {
    DMO_MEDIA_TYPE mt;
    Type(const GUID& subtype, WORD channels, DWORD rate, WORD bits, DWORD cbFormat = sizeof(WAVEFORMATEX)) {
        MoInitMediaType(&mt, cbFormat);
        mt.majortype = MEDIATYPE_Audio;
        mt.subtype = subtype;
        mt.formattype = FORMAT_WaveFormatEx;
        mt.bFixedSizeSamples = TRUE;
        WAVEFORMATEX* pwf = reinterpret_cast<WAVEFORMATEX*>(mt.pbFormat);
        memset(pwf, 0, cbFormat);
        pwf->wFormatTag = IsEqualGUID(subtype, MEDIASUBTYPE_PCM) ? WAVE_FORMAT_PCM : 3;
        pwf->nChannels = channels;
        pwf->nSamplesPerSec = rate;
        pwf->wBitsPerSample = bits;
        pwf->nBlockAlign = WORD(channels * bits / 8);
        pwf->nAvgBytesPerSec = rate * pwf->nBlockAlign;
        pwf->cbSize = WORD(cbFormat - sizeof(WAVEFORMATEX));
        mt.lSampleSize = pwf->nBlockAlign;
    }
    ~Type() { MoFreeMediaType(&mt); }
};

ComPtr<IMediaObject> NewContainer() {
    ComPtr<IMediaObject> c;
    CQvxContainerDMO::CreateInstance(nullptr, IID_IMediaObject, c.PutVoid());
    return c;
}

ComPtr<IQvxDmoManager> Manager(IMediaObject* c) {
    ComPtr<IQvxDmoManager> m;
    c->QueryInterface(IID_IQvxDmoManager, m.PutVoid());
    return m;
}

void Append(IMediaObject* c, const CLSID& clsid, const char* name, const std::string& state, DWORD in, DWORD out,
            const DMO_MEDIA_TYPE* pIn = nullptr, const DMO_MEDIA_TYPE* pOut = nullptr) {
    ComPtr<IMediaObject> dmo;
    CreateFuzzDmo(clsid, std::vector<BYTE>(state.begin(), state.end()), dmo.Put());
    if (FAILED(Manager(c)->AppendDmo(dmo.Get(), name, in, out, pIn, pOut))) fprintf(stderr, "append refused\n");
}

bool WriteBytes(const std::string& dir, const char* name, const std::vector<BYTE>& bytes) {
    FILE* f = fopen((dir + "/" + name).c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

bool Write(const std::string& dir, const char* name, IMediaObject* c) {
    std::vector<BYTE> bytes;
    return SaveToBytes(c, &bytes) && WriteBytes(dir, name, bytes);
}

// A chain of samples by short name, each with its primary parameter set
// when a value is given, between the container's types.
ComPtr<IMediaObject> SampleChain(const DMO_MEDIA_TYPE& input, const std::vector<std::pair<const char*, double>>& nodes) {
    ComPtr<IMediaObject> c = NewContainer();
    c->SetInputType(0, &input, 0);
    for (const auto& node : nodes) {
        ComPtr<IMediaObject> dmo;
        if (FAILED(CreateSampleDmo(*FindSampleDmo(node.first)->pclsid, dmo.Put()))) continue;
        if (node.second >= 0) SetSampleDmoParameter(dmo.Get(), nullptr, node.second);
        if (FAILED(Manager(c.Get())->AppendDmo(dmo.Get(), node.first, 0, 0, nullptr, nullptr)))
            fprintf(stderr, "sample append refused\n");
    }
    DMO_MEDIA_TYPE offered;
    if (c->GetOutputType(0, 0, &offered) == S_OK) {
        c->SetOutputType(0, &offered, 0);
        MoFreeMediaType(&offered);
    }
    return c;
}

// A saved container holding a container, and so on, `depth` levels down.
std::vector<BYTE> Nested(int depth) {
    ComPtr<IMediaObject> inner = NewContainer();
    Append(inner.Get(), CLSID_FuzzPlainDmo, "core", "", 0, 0);
    for (int level = 1; level < depth; ++level) {
        ComPtr<IMediaObject> outer = NewContainer();
        if (FAILED(Manager(outer.Get())->AppendDmo(inner.Get(), "level", 0, 0, nullptr, nullptr))) break;
        inner = outer;
    }
    std::vector<BYTE> bytes;
    SaveToBytes(inner.Get(), &bytes);
    return bytes;
}

// --- Operation lists for ops_fuzzer (the operation numbers of its RunOps) ---

enum Op { kAppend = 0, kInsert = 2, kSetType = 5, kTakeOffered = 7, kInput = 9, kOutput = 12, kFlush = 14,
          kDiscontinuity = 15, kSaveLoad = 18, kShortage = 19 };

OpWriter& PutOp(OpWriter& w, Op op) { return w.Value<int>(op, 0, 19); }

// A wave type as the fuzzer's type maker reads it: shape, layout and rate
// index, then the length byte (100: the whole block).
OpWriter& PutType(OpWriter& w, BYTE shape, BYTE layout, int rateIndex) {
    w.Value<BYTE>(shape).Value<BYTE>(layout).Value<int>(rateIndex, 0, 7);
    if ((shape & 0x0C) == 0x0C) w.Bool(false).Value<BYTE>(3).Bool(true);   // 24 valid bits, PCM
    return w.Value<BYTE>(100);
}

void PutSetInput(OpWriter& w, BYTE shape, BYTE layout, int rateIndex) {
    PutOp(w, kSetType);
    PutType(w, shape, layout, rateIndex).Value<int>(1, 0, 7).Bool(true);
}

void PutAppend(OpWriter& w, DWORD sample) {
    PutOp(w, kAppend).Value<DWORD>(sample, 0, GetSampleDmoCount() - 1).Value<DWORD>(1, 0, 8).Value<DWORD>(1, 0, 8);
    w.Value<int>(1, 0, 3).Bool(true);
}

void PutStream(OpWriter& w, int cChunks, DWORD cbChunk, DWORD cbOut) {
    for (int k = 0; k < cChunks; ++k) {
        PutOp(w, kInput).Value<DWORD>(cbChunk, 0, 9000).Bool(true).Bytes(cbChunk, BYTE(0x11 * (k + 1)));
        w.Value<DWORD>(6, 0, 7).Value<int32_t>(k * 1000).Value<int32_t>(1000);
        PutOp(w, kOutput).Value<int>(8, 1, 16).Value<DWORD>(cbOut, 0, 9000).Value<int>(1, 0, 15);
    }
}

std::vector<BYTE> OpsChain(const std::vector<DWORD>& samples, BYTE shape, BYTE layout, bool fShortage) {
    OpWriter w;
    PutSetInput(w, shape, layout, 2);   // 8000 frames a second
    for (DWORD s : samples) PutAppend(w, s);
    PutOp(w, kTakeOffered).Bool(false).Value<DWORD>(0, 0, 2);
    PutStream(w, 3, 2000, 700);
    if (fShortage) PutOp(w, kShortage).Value<int>(0, 0, 2).Value<LONG>(3, 1, 64);   // one task allocation
    PutStream(w, 2, 1236, 4096);
    PutOp(w, kDiscontinuity).Value<DWORD>(0, 0, 1);
    PutOp(w, kOutput).Value<int>(16, 1, 16).Value<DWORD>(333, 0, 9000).Value<int>(1, 0, 15);
    PutOp(w, kSaveLoad).Bool(true);
    PutStream(w, 2, 4000, 9000);
    PutOp(w, kFlush);
    return w.bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s load-seed-dir ops-seed-dir [deep-dir]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string opsDir = argv[2];
    RegisterFuzzClasses();
    const Type pcm(MEDIASUBTYPE_PCM, 2, 44100, 16);
    const Type flt(MEDIASUBTYPE_IEEE_FLOAT, 2, 48000, 32);
    const Type ext(MEDIASUBTYPE_PCM, 6, 96000, 24, 40);
    bool ok = true;

    ok &= Write(dir, "empty", NewContainer().Get());
    {
        ComPtr<IMediaObject> c = NewContainer();
        Append(c.Get(), CLSID_FuzzPlainDmo, "gain", "abc", 0, 0);
        ok &= Write(dir, "one-node", c.Get());
    }
    {
        ComPtr<IMediaObject> c = NewContainer();
        c->SetInputType(0, &pcm.mt, 0);
        Manager(c.Get())->SetMinBufferSize(777);
        Append(c.Get(), CLSID_FuzzPlainDmo, "first", "", 1, 0, &pcm.mt, &flt.mt);
        Append(c.Get(), CLSID_FuzzPickyDmo, "picky one", "state bytes", 0, 1, nullptr, &pcm.mt);
        c->SetOutputType(0, &pcm.mt, 0);
        ok &= Write(dir, "two-nodes-types", c.Get());
    }
    {
        ComPtr<IMediaObject> inner = NewContainer();
        Append(inner.Get(), CLSID_FuzzPlainDmo, "inside", "x", 0, 0);
        ComPtr<IMediaObject> c = NewContainer();
        c->SetInputType(0, &ext.mt, 0);
        Append(c.Get(), CLSID_FuzzPlainDmo, "a", "1", 0, 0, &ext.mt, nullptr);
        if (FAILED(Manager(c.Get())->AppendDmo(inner.Get(), "nested", 0, 0, nullptr, nullptr)))
            fprintf(stderr, "nested append refused\n");
        Append(c.Get(), CLSID_FuzzPlainDmo, "", std::string(40, 'z'), 1, 1);
        ok &= Write(dir, "three-nodes-nested", c.Get());
    }
    {
        // A DMO that cannot save leaves an empty record.
        ComPtr<IMediaObject> c = NewContainer();
        Append(c.Get(), CLSID_FuzzMuteDmo, "mute", "", 0, 0);
        Append(c.Get(), CLSID_FuzzPlainDmo, "after", "ok", 0, 0, &flt.mt, &flt.mt);
        ok &= Write(dir, "empty-record", c.Get());
    }
    {
        const Type pcm8k(MEDIASUBTYPE_PCM, 2, 8000, 16);
        ok &= Write(dir, "samples-all",
                    SampleChain(pcm8k.mt, {{"gain", 0.5}, {"delay", 20}, {"blockdc", 64}, {"mono", -1}, {"copy", -1}})
                        .Get());
        const Type pcm24(MEDIASUBTYPE_PCM, 2, 48000, 24);
        ok &= Write(dir, "samples-24bit", SampleChain(pcm24.mt, {{"delay", 250}, {"gain", 1.5}}).Get());
    }
    // Deeper than Load needs to allow.
    ok &= WriteBytes(dir, "nested-40", Nested(40));
    // So deep that unbounded nesting runs out of a 1 MiB stack (about 180 KB).
    if (argc == 4) ok &= WriteBytes(argv[3], "nested-3000", Nested(3000));

    // Samples by table index: 0 gain, 1 delay, 2 block DC, 3 mono, 4 copy.
    // Layout 0x01: two channels of 16 bits; 0x09: two of 24; shape 0x4C: extensible.
    ok &= WriteBytes(opsDir, "three-samples", OpsChain({0, 1, 2}, 0x40, 0x01, false));
    ok &= WriteBytes(opsDir, "all-samples-shortage", OpsChain({2, 0, 1, 3, 4}, 0x40, 0x01, true));
    ok &= WriteBytes(opsDir, "packed-24", OpsChain({0, 3}, 0x40, 0x09, false));
    ok &= WriteBytes(opsDir, "extensible", OpsChain({4, 1}, 0x4C, 0x11, true));
    return ok ? 0 : 1;
}
