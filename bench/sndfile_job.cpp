// The host's main job without the container, for its share of the host's
// time: libsndfile reading and writing a file alone, or with the host's
// chain (gain 0.5, delay 250 ms) driven by hand in between. Also writes the
// generated input file.
//   qvx_bench_sndfile make OUT.wav SECONDS
//   qvx_bench_sndfile copy|hand IN.wav OUT.wav
// copy and hand print the seconds of the read-process-write loop, timed as
// the host times its own.
#include "bench/BenchKit.h"
#include "samples/SampleDmos.h"

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
// 4800 frames are 100 ms at 48 kHz, or 19200 bytes of 16-bit stereo.
constexpr DWORD kBlockFrames = 4800;   // the host's block

int Make(const char* path, double seconds) {
    SF_INFO info = {};
    info.samplerate = kRate;
    info.channels = kChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path, SFM_WRITE, &info);
    if (!f) {
        fprintf(stderr, "cannot write %s: %s\n", path, sf_strerror(nullptr));
        return 1;
    }
    // The fraction of a frame is dropped: 2.5 seconds give 120000 frames, written as 25 blocks.
    // Zero or negative seconds leave a file without samples.
    const sf_count_t frames = sf_count_t(seconds * kRate);
    std::vector<short> block(kBlockFrames * kChannels);
    for (sf_count_t pos = 0; pos < frames;) {
        // The last block may be shorter than the rest.
        const sf_count_t n = frames - pos < kBlockFrames ? frames - pos : kBlockFrames;
        // pos runs on across blocks, so the tone has no break at block borders.
        for (sf_count_t k = 0; k < n; ++k, ++pos) {
            const double t = double(pos) / kRate;
            // The factor 0.45 keeps the peak near 14745, well inside the range of short. The right
            // channel is the left one negated.
            const double v = 0.45 * std::sin(2 * M_PI * (220.0 + 7.0 * std::fmod(t, 60.0)) * t);
            block[size_t(k) * 2] = short(std::lround(v * 32767));
            block[size_t(k) * 2 + 1] = short(std::lround(-v * 32767));
        }
        if (sf_writef_short(f, block.data(), n) != n) {
            fprintf(stderr, "cannot write %s\n", path);
            sf_close(f);
            return 1;
        }
    }
    // Closing can still fail while the file is being completed, so its result decides the exit
    // code.
    return sf_close(f) == 0 ? 0 : 1;
}

// Stops at the first step that fails; streaming resources are allocated only after the parameter
// and both types have been accepted.
bool SetUp(IMediaObject* p, const char* pszValue, const bench::PcmType& type) {
    return SUCCEEDED(SetSampleDmoParameterText(p, nullptr, pszValue)) && SUCCEEDED(p->SetInputType(0, &type.mt, 0)) &&
           SUCCEEDED(p->SetOutputType(0, &type.mt, 0)) && SUCCEEDED(p->AllocateStreamingResources());
}

int Run(bool fHand, const char* inPath, const char* outPath) {
    SF_INFO inInfo = {};
    SNDFILE* in = sf_open(inPath, SFM_READ, &inInfo);
    if (!in) {
        fprintf(stderr, "cannot read %s: %s\n", inPath, sf_strerror(nullptr));
        return 1;
    }
    // The loop below passes raw bytes on without conversion, and both the DMO type and the output
    // header are fixed, so the input must match them.
    if (inInfo.samplerate != kRate || inInfo.channels != kChannels ||
        (inInfo.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
        fprintf(stderr, "%s: not the generated format\n", inPath);
        sf_close(in);
        return 1;
    }
    const DWORD cbFrame = 2 * kChannels;
    const DWORD cbBlock = kBlockFrames * cbFrame;

    bench::PcmType type;
    ComPtr<IMediaObject> pGain, pDelay;
    if (fHand) {
        if (FAILED(CreateSampleDmo(CLSID_QvxSampleGain, pGain.Put())) ||
            FAILED(CreateSampleDmo(CLSID_QvxSampleDelay, pDelay.Put())) || !SetUp(pGain.Get(), "0.5", type) ||
            !SetUp(pDelay.Get(), "250ms", type)) {
            fprintf(stderr, "cannot set up the DMOs\n");
            sf_close(in);
            return 1;
        }
    }
    // a takes the file data, b links gain to delay and c receives the result. Without the DMOs
    // only a is used and is written straight back out.
    bench::BenchBuffer a(cbBlock), b(cbBlock), c(cbBlock);
    // Both pointers are null in copy mode; the loop uses them only when fHand is set.
    IMediaObject* apDmo[2] = {pGain.Get(), pDelay.Get()};
    bench::BenchBuffer* apPath[3] = {&a, &b, &c};

    SF_INFO outInfo = {};
    outInfo.samplerate = kRate;
    outInfo.channels = kChannels;
    outInfo.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(outPath, SFM_WRITE, &outInfo);
    if (!out) {
        fprintf(stderr, "cannot write %s: %s\n", outPath, sf_strerror(nullptr));
        sf_close(in);
        return 1;
    }
    unsigned long long cbIn = 0, cbOut = 0;
    bool fOk = true;
    // Started after the files are open and the DMOs set up, and read again before the files are
    // closed, so only the loop is timed.
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        const sf_count_t cbRead = sf_read_raw(in, a.Data(), cbBlock);
        // Zero is the end of the data; a negative count ends the loop too.
        if (cbRead <= 0) break;
        a.SetLength(DWORD(cbRead));
        cbIn += cbRead;
        bench::BenchBuffer* pResult = &a;
        if (fHand) {
            for (int i = 0; i < 2; ++i) {
                apPath[i + 1]->SetLength(0);
                DMO_OUTPUT_DATA_BUFFER db = {apPath[i + 1], 0, 0, 0};
                DWORD dwStatus = 0;
                // A failure is remembered but does not stop the loop; the run is reported as
                // failed at the end. If the input is refused, no output is asked for and the
                // target stays empty.
                fOk &= SUCCEEDED(apDmo[i]->ProcessInput(0, apPath[i], 0, 0, 0)) &&
                       SUCCEEDED(apDmo[i]->ProcessOutput(0, 1, &db, &dwStatus));
            }
            pResult = &c;
        }
        if (sf_write_raw(out, pResult->Data(), pResult->Length()) != sf_count_t(pResult->Length())) fOk = false;
        cbOut += pResult->Length();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sf_close(in);
    if (sf_close(out) != 0) fOk = false;
    // Output must be as long as input. The DMOs are not drained after the last block, so what the
    // delay still holds then is not written.
    if (!fOk || cbOut != cbIn) {
        fprintf(stderr, "failed: %llu bytes in, %llu out\n", cbIn, cbOut);
        return 1;
    }
    printf("seconds %.6f bytes %llu\n", seconds, cbIn);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit codes: 0 for success, 1 for a failed job, 2 for wrong arguments.
    if (argc == 4 && !strcmp(argv[1], "make")) return Make(argv[2], atof(argv[3]));
    if (argc == 4 && (!strcmp(argv[1], "copy") || !strcmp(argv[1], "hand")))
        return Run(!strcmp(argv[1], "hand"), argv[2], argv[3]);
    fprintf(stderr, "usage: %s make OUT.wav SECONDS | copy|hand IN.wav OUT.wav\n", argv[0]);
    return 2;
}
