// The host's main job without the container, for its share of the host's
// time: libsndfile reading and writing a file alone, or with the host's
// chain (gain 0.5, delay 250 ms; or the DMOs CHAIN names: gain, delay,
// copy) driven by hand in between. Also writes the generated input file.
//   qvx_bench_sndfile make OUT.wav SECONDS [RATE]
//   qvx_bench_sndfile copy|hand IN.wav OUT.wav [CHAIN]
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
#include <memory>
#include <string>
#include <vector>

namespace {

// Only the default for make when RATE is left out; copy and hand take the rate from the input
// file.
constexpr int kRate = 48000;
constexpr int kChannels = 2;
// Counted in frames: at 4 bytes per stereo 16-bit frame a block is 4800 * 4 = 19200 bytes.
constexpr DWORD kBlockFrames = 4800;   // the host's block

// Generates the tone block by block and returns the process exit code. The frame count is cut to a
// whole number, and a length of zero or less gives a file without audio.
int Make(const char* path, double seconds, int rate) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = kChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path, SFM_WRITE, &info);
    if (!f) {
        fprintf(stderr, "cannot write %s: %s\n", path, sf_strerror(nullptr));
        return 1;
    }
    const sf_count_t frames = sf_count_t(seconds * rate);
    std::vector<short> block(kBlockFrames * kChannels);
    for (sf_count_t pos = 0; pos < frames;) {
        // The last block may be short: 44100 frames make nine blocks of 4800 and one of 900.
        const sf_count_t n = frames - pos < kBlockFrames ? frames - pos : kBlockFrames;
        for (sf_count_t k = 0; k < n; ++k, ++pos) {
            const double t = double(pos) / rate;
            // The peak is 0.45 * 32767, about 14745, so the rounded value fits a short. The right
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
    // Closing can still fail after every write succeeded, so its result decides the exit code.
    return sf_close(f) == 0 ? 0 : 1;
}

// The order matters: a DMO needs both types before it can allocate streaming resources. The first
// failure ends the sequence, and a null pszValue leaves the parameter alone.
bool SetUp(IMediaObject* p, const char* pszValue, const DMO_MEDIA_TYPE& mt) {
    return (!pszValue || SUCCEEDED(SetSampleDmoParameterText(p, nullptr, pszValue))) &&
           SUCCEEDED(p->SetInputType(0, &mt, 0)) && SUCCEEDED(p->SetOutputType(0, &mt, 0)) &&
           SUCCEEDED(p->AllocateStreamingResources());
}

// Without fHand no DMO is created and CHAIN is ignored, so each block is written from the buffer
// it was read into.
int Run(bool fHand, const char* inPath, const char* outPath, std::string chain) {
    SF_INFO inInfo = {};
    SNDFILE* in = sf_open(inPath, SFM_READ, &inInfo);
    if (!in) {
        fprintf(stderr, "cannot read %s: %s\n", inPath, sf_strerror(nullptr));
        return 1;
    }
    // The loop moves raw sample bytes without conversion, so the file must already hold what the
    // DMOs are told they get. The rate may differ.
    if (inInfo.channels != kChannels || (inInfo.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
        fprintf(stderr, "%s: not the generated format\n", inPath);
        sf_close(in);
        return 1;
    }
    const DWORD cbFrame = 2 * kChannels;
    const DWORD cbBlock = kBlockFrames * cbFrame;

    bench::PcmType type;
    type.wfx.nSamplesPerSec = DWORD(inInfo.samplerate);
    // The byte rate has to follow the new sample rate, for example 44100 * 4 = 176400.
    type.wfx.nAvgBytesPerSec = type.wfx.nSamplesPerSec * type.wfx.nBlockAlign;
    std::vector<ComPtr<IMediaObject>> dmos;
    // The <= lets an empty name through to the check below: "gain," has length 5, the second pass
    // starts at 5, finds "" and is refused.
    for (size_t at = 0; fHand && at <= chain.size();) {
        size_t end = chain.find(',', at);
        if (end == std::string::npos) end = chain.size();
        const std::string name = chain.substr(at, end - at);
        at = end + 1;
        const CLSID* pclsid = name == "gain" ? &CLSID_QvxSampleGain
                              : name == "delay" ? &CLSID_QvxSampleDelay
                              : name == "copy"  ? &CLSID_QvxSampleCopy
                                                : nullptr;
        const char* value = name == "gain" ? "0.5" : name == "delay" ? "250ms" : nullptr;
        ComPtr<IMediaObject> p;
        if (!pclsid || FAILED(CreateSampleDmo(*pclsid, p.Put())) || !SetUp(p.Get(), value, type.mt)) {
            fprintf(stderr, "cannot set up the DMO %s\n", name.c_str());
            sf_close(in);
            return 1;
        }
        dmos.push_back(p);
    }
    std::vector<std::unique_ptr<bench::BenchBuffer>> path;
    // One buffer more than there are DMOs: DMO i reads path[i] and writes path[i + 1]. With no
    // DMOs only the read buffer exists.
    for (size_t i = 0; i <= dmos.size(); ++i) path.emplace_back(new bench::BenchBuffer(cbBlock));
    bench::BenchBuffer& a = *path[0];

    SF_INFO outInfo = {};
    outInfo.samplerate = inInfo.samplerate;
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
    // Opening the files, setting up the DMOs and closing the files stay outside the timed span.
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        const sf_count_t cbRead = sf_read_raw(in, a.Data(), cbBlock);
        if (cbRead <= 0) break;
        // The last read may be short, and the length tells the first DMO or the writer how much is
        // valid.
        a.SetLength(DWORD(cbRead));
        cbIn += cbRead;
        bench::BenchBuffer* pResult = &a;
        if (fHand) {
            for (size_t i = 0; i < dmos.size(); ++i) {
                // The buffer still carries the length of the previous block.
                path[i + 1]->SetLength(0);
                DMO_OUTPUT_DATA_BUFFER db = {path[i + 1].get(), 0, 0, 0};
                DWORD dwStatus = 0;
                // Each DMO is asked for output once per input, so it must hand over the whole
                // block in that call. A failure is remembered in fOk while the loop runs on.
                fOk &= SUCCEEDED(dmos[i]->ProcessInput(0, path[i].get(), 0, 0, 0)) &&
                       SUCCEEDED(dmos[i]->ProcessOutput(0, 1, &db, &dwStatus));
            }
            pResult = path.back().get();
        }
        if (sf_write_raw(out, pResult->Data(), pResult->Length()) != sf_count_t(pResult->Length())) fOk = false;
        cbOut += pResult->Length();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sf_close(in);
    if (sf_close(out) != 0) fOk = false;
    // Output must be as long as input. The delay's tail is not asked for at the end, so it does
    // not add to the count.
    if (!fOk || cbOut != cbIn) {
        fprintf(stderr, "failed: %llu bytes in, %llu out\n", cbIn, cbOut);
        return 1;
    }
    // Printed only after a complete run, so a failed one yields no time.
    printf("seconds %.6f bytes %llu\n", seconds, cbIn);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 4 || argc == 5) && !strcmp(argv[1], "make"))
        return Make(argv[2], atof(argv[3]), argc == 5 ? atoi(argv[4]) : kRate);
    if ((argc == 4 || argc == 5) && (!strcmp(argv[1], "copy") || !strcmp(argv[1], "hand")))
        return Run(!strcmp(argv[1], "hand"), argv[2], argv[3], argc == 5 ? argv[4] : "gain,delay");
    fprintf(stderr, "usage: %s make OUT.wav SECONDS [RATE] | copy|hand IN.wav OUT.wav [CHAIN]\n", argv[0]);
    return 2;
}
