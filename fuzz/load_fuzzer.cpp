// libFuzzer target: the container's IPersistStream::Load on arbitrary bytes,
// with the fuzz DMO classes and the sample DMOs creatable by CLSID.
//
// Every input must leave no task memory and no hosted DMO behind. An input
// that loads must save into bytes that load again and save the same way,
// and GetSizeMax must count exactly what Save writes. Each loaded input is
// then loaded once more with one task allocation failing and once with one
// operator new failing; no exception may leave Load.
#include "fuzz/fuzz_dmo.h"
#include "kit/NewFailure.h"

#include "module/ContainerDMO.h"
#include "samples/SampleDmos.h"
#include "support/ComPtr.h"

#include <qvx_platform_hooks.h>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t kStackBytes = 1 << 20;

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
    {
        QvxNewFailureSuspend quiet;
        Check(StreamOverBytes(pb, cb, s.Put()) == S_OK, "input stream");
    }
    ComPtr<IPersistStream> persist;
    Check(c->QueryInterface(IID_IPersistStream, persist.PutVoid()) == S_OK, "IPersistStream");
    try {
        return persist->Load(s.Get());
    } catch (...) {
        Check(false, "exception out of Load");
        return E_UNEXPECTED;
    }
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
    static DWORD cookies[16];
    Check(GetSampleDmoCount() <= 16 && RegisterSampleDmoClassObjects(cookies) == S_OK, "sample classes");
    return 0;
}

namespace {

void RunOne(const uint8_t* data, size_t size) {
    const LONG blocks = QvxTaskMemLiveBlocks();
    const long dmos = FuzzDmoLiveCount();
    const LONG samples = SampleDmoLiveObjects();
    {
        ComPtr<IMediaObject> c = NewContainer();
        const ULONGLONG allocsBefore = QvxTaskMemAllocCount();
        const unsigned long long newsBefore = QvxNewCount();
        const HRESULT hr = LoadBytes(c.Get(), data, size);
        const ULONGLONG allocs = QvxTaskMemAllocCount() - allocsBefore;
        const unsigned long long news = QvxNewCount() - newsBefore;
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
            if (news > 0 && getenv("QVX_FUZZ_NO_NEW_FAILURES") == nullptr) {
                ComPtr<IMediaObject> starved = NewContainer();
                QvxFailNewAfter(long(1 + size % news));
                LoadBytes(starved.Get(), data, size);
                QvxNewFailureDisarm();
                Exercise(starved.Get());
            }
        }
    }
    Check(QvxTaskMemLiveBlocks() == blocks, "task memory left behind");
    Check(FuzzDmoLiveCount() == dmos, "hosted DMO left behind");
    Check(SampleDmoLiveObjects() == samples, "sample DMO left behind");
}

struct Input {
    const uint8_t* data;
    size_t size;
};

void* RunOneOnThread(void* pv) {
    const Input* p = static_cast<const Input*>(pv);
    RunOne(p->data, p->size);
    return nullptr;
}

}  // namespace

// Each input runs on a thread with the stack a Windows thread gets by
// default (1 MiB), so that deep recursion fails here as it would there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in = {data, size};
    pthread_attr_t attr;
    pthread_t thread;
    Check(pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kStackBytes) == 0, "thread attributes");
    Check(pthread_create(&thread, &attr, RunOneOnThread, &in) == 0, "thread creation");
    pthread_attr_destroy(&attr);
    Check(pthread_join(thread, nullptr) == 0, "thread join");
    return 0;
}
