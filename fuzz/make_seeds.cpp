// Writes the seed corpus for load_fuzzer: saved chains of zero to three
// hosted DMOs with names, stream indices, preferred types, container types
// and a nested container.
#include "fuzz/fuzz_dmo.h"

#include "module/ContainerDMO.h"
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

bool Write(const std::string& dir, const char* name, IMediaObject* c) {
    std::vector<BYTE> bytes;
    if (!SaveToBytes(c, &bytes)) return false;
    FILE* f = fopen((dir + "/" + name).c_str(), "wb");
    if (!f) return false;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s corpus-dir\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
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
    return ok ? 0 : 1;
}
