// libFuzzer target: the container's IPersistStream::Load on arbitrary bytes.
//
// Every input must leave no task memory and no hosted DMO behind. An input
// that loads must save into bytes that load again and save the same way,
// and GetSizeMax must count exactly what Save writes. Each loaded input is
// then loaded once more with one task allocation failing.
#include "fuzz/fuzz_dmo.h"

#include "module/ContainerDMO.h"
#include "support/ComPtr.h"

#include <qvx_platform_hooks.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void Check(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "load_fuzzer: %s\n", what);
    abort();
}

ComPtr<IMediaObject> NewContainer() {
    ComPtr<IMediaObject> c;
    Check(CQvxContainerDMO::CreateInstance(nullptr, IID_IMediaObject, c.PutVoid()) == S_OK, "container creation");
    return c;
}

HRESULT LoadBytes(IMediaObject* c, const BYTE* pb, size_t cb) {
    ComPtr<IStream> s;
    Check(StreamOverBytes(pb, cb, s.Put()) == S_OK, "input stream");
    ComPtr<IPersistStream> persist;
    Check(c->QueryInterface(IID_IPersistStream, persist.PutVoid()) == S_OK, "IPersistStream");
    return persist->Load(s.Get());
}

// Touches the loaded chain through the other faces that walk it.
void Exercise(IMediaObject* c) {
    ComPtr<IPersistStream> persist;
    c->QueryInterface(IID_IPersistStream, persist.PutVoid());
    persist->IsDirty();
    ComPtr<ISpecifyPropertyPages> pages;
    c->QueryInterface(IID_ISpecifyPropertyPages, pages.PutVoid());
    CAUUID list = {0, nullptr};
    if (SUCCEEDED(pages->GetPages(&list))) CoTaskMemFree(list.pElems);
    DMO_MEDIA_TYPE mt;
    if (c->GetInputCurrentType(0, &mt) == S_OK) MoFreeMediaType(&mt);
    if (c->GetOutputCurrentType(0, &mt) == S_OK) MoFreeMediaType(&mt);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RegisterFuzzClasses();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const LONG blocks = QvxTaskMemLiveBlocks();
    const long dmos = FuzzDmoLiveCount();
    {
        ComPtr<IMediaObject> c = NewContainer();
        const ULONGLONG allocsBefore = QvxTaskMemAllocCount();
        const HRESULT hr = LoadBytes(c.Get(), data, size);
        const ULONGLONG allocs = QvxTaskMemAllocCount() - allocsBefore;
        Exercise(c.Get());
        if (hr == S_OK) {
            std::vector<BYTE> first, second;
            Check(SaveToBytes(c.Get(), &first), "save after load");
            ComPtr<IPersistStream> persist;
            c->QueryInterface(IID_IPersistStream, persist.PutVoid());
            ULARGE_INTEGER cb;
            Check(persist->GetSizeMax(&cb) == S_OK && cb.QuadPart == first.size(), "size of the saved chain");

            ComPtr<IMediaObject> again = NewContainer();
            Check(LoadBytes(again.Get(), first.data(), first.size()) == S_OK, "load of saved bytes");
            Check(SaveToBytes(again.Get(), &second), "second save");
            Check(first == second, "saved bytes differ after a round trip");

            if (allocs > 0) {
                ComPtr<IMediaObject> starved = NewContainer();
                QvxTaskMemFailAfter(LONG(1 + size % allocs));
                LoadBytes(starved.Get(), data, size);
                QvxTaskMemFailAfter(0);
                Exercise(starved.Get());
            }
        }
    }
    Check(QvxTaskMemLiveBlocks() == blocks, "task memory left behind");
    Check(FuzzDmoLiveCount() == dmos, "hosted DMO left behind");
    return 0;
}
