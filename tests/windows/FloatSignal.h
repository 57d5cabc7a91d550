// A float signal and the float sample DSP over it, shared by the Linux tests
// and the Windows client: every build must give the same bytes, which the
// digests below pin down.
#pragma once

#include "samples/SampleDsp.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace float_signal {

constexpr DWORD kRate = 40000;
constexpr WORD kChannels = 2;
constexpr DWORD kFrames = 12000;
constexpr DWORD kBlockFrames = 256;

// Interleaved stereo, partly beyond full scale, made from integers alone:
// each value is exact on every build.
inline std::vector<BYTE> Signal() {
    std::vector<BYTE> v(size_t(kFrames) * kChannels * 4);
    uint32_t rng = 77;
    for (size_t i = 0; i < v.size(); i += 4) {
        rng = rng * 1664525u + 1013904223u;
        const float x = float(int32_t(rng >> 8) - (1 << 23)) / 4194304.0f;   // -2 to 2
        memcpy(&v[i], &x, 4);
    }
    return v;
}

inline GainParams Gain() {
    GainParams p;
    p.gain = 0.7;
    return p;
}

inline DelayParams Delay() {
    DelayParams p;
    p.delayMs = 10;
    p.feedback = 0.9;
    p.mix = 0.7;
    return p;
}

// Each stage's output: gain on the signal, delay on that, mono on that, and
// the block DC remover on the mono output in blocks of kBlockFrames.
struct Stages {
    std::vector<BYTE> gain, delay, mono, blockdc;
};

inline bool Run(const std::vector<BYTE>& in, Stages* p) {
    const SampleAudioFormat stereo = MakeSampleFormatFloat(kChannels, kRate);
    const SampleAudioFormat mono = MakeSampleFormatFloat(1, kRate);
    GainDsp gain;
    DelayDsp delay;
    StereoToMonoDsp s2m;
    BlockDcDsp dc;
    if (!gain.Configure(stereo, Gain()) || !delay.Configure(stereo, Delay()) || !s2m.Configure(stereo) ||
        !dc.Configure(mono))
        return false;
    p->gain.resize(in.size());
    p->delay.resize(in.size());
    p->mono.resize(in.size() / 2);
    p->blockdc.resize(in.size() / 2);
    gain.Process(in.data(), p->gain.data(), kFrames);
    delay.Process(p->gain.data(), p->delay.data(), kFrames);
    s2m.Process(p->delay.data(), p->mono.data(), kFrames);
    for (DWORD done = 0; done < kFrames; done += kBlockFrames) {
        const DWORD n = kFrames - done < kBlockFrames ? kFrames - done : kBlockFrames;
        dc.Process(&p->mono[size_t(done) * 4], &p->blockdc[size_t(done) * 4], n);
    }
    return true;
}

// The stages' digests, as every build gives them.
constexpr uint64_t kGainDigest = 0x6d8622f55f18623aull;
constexpr uint64_t kDelayDigest = 0xbda6dfdc3499055full;
constexpr uint64_t kMonoDigest = 0xd2045e5c2454c8f7ull;
constexpr uint64_t kBlockDcDigest = 0xcb2decdd10493049ull;

// FNV-1a, 64 bits.
inline uint64_t Digest(const std::vector<BYTE>& b) {
    uint64_t h = 14695981039346656037ull;
    for (BYTE x : b) h = (h ^ x) * 1099511628211ull;
    return h;
}

}  // namespace float_signal
