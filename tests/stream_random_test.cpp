// Randomized differential streaming: long generated signals go through random
// chains of the sample DMOs hosted by the container, fed and drained the way
// clients do it (input split anywhere, output buffers from one byte up, pulls
// until S_FALSE, Discontinuity and Flush at random points), and what comes out
// must equal the same DSP applied directly.
//
// Each case comes from one seed. QVX_RANDOM_SEED=n runs that seed alone;
// QVX_RANDOM_CASES=n runs seeds 1..n. A failure names its seed and the case.
//
// Besides the samples, chains hold copying DMOs with awkward answers (data
// with S_FALSE, runs of "nothing yet, more to come", refusals through
// GetInputStatus, no input status, re-blocked output), and some cases stream
// a type that is not PCM through such DMOs alone. The stricter cases and
// checks are all on unless QVX_RANDOM_STRICT says otherwise: "0" (or "none")
// for none of them, or a comma list of those to keep: empty (runs of over 64 empty answers), gate (DMOs that take
// no input once drained until asked for output again, and no ProcessInput
// while the status says no),
// nostatus (a first DMO without input status that refuses input),
// reblock (re-blocked DMOs, some answering S_FALSE with data), nonpcm (non-PCM
// types with format blocks), frames (client buffers that hold a frame get
// whole frames) and stamps (each stamp within a unit per step of t + d(byte
// offset), nothing accumulated).
//
// The parts: a case generator (MakeCase), a reference model (Reference), a
// driver that plays the client (Driver) and the checks it makes on the way.
#include "chain/DmoManager.h"

#include "kit/BareContainer.h"
#include "kit/EdgeDoubles.h"
#include "kit/FakeDmo.h"
#include "kit/SampleTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"
#include "samples/SampleDmos.h"
#include "samples/SampleDsp.h"
#include "support/ComPtr.h"

#include <qvx_platform_hooks.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

constexpr DWORD kDefaultCases = 200;
constexpr DWORD kDefaultMinBuffer = 16384;
constexpr DWORD kTimes = DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
constexpr DWORD kIncomplete = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
constexpr double kUnitsPerSecond = 1e7;

// ---------------------------------------------------------------- random

class Rng {
public:
    // Seeds next to each other start far apart in the sequence.
    explicit Rng(uint64_t seed) : m_s(Mix(seed + 0x2545F4914F6CDD1Dull)) {}
    uint32_t Next() { return uint32_t(Mix(m_s += 0x9E3779B97F4A7C15ull) >> 32); }
    DWORD Below(DWORD n) { return n ? Next() % n : 0; }
    DWORD Between(DWORD lo, DWORD hi) { return lo + Below(hi - lo + 1); }   // inclusive
    bool Chance(DWORD percent) { return Below(100) < percent; }
    template <class T> const T& Pick(const std::vector<T>& v) { return v[Below(DWORD(v.size()))]; }

private:
    // splitmix64
    static uint64_t Mix(uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t m_s;
};

// ---------------------------------------------------------------- the case

// Opaque: a type that is not PCM, one byte a "frame", through copying DMOs.
enum class Kind { Pcm16, Packed24, In32, Opaque };
enum class Stage { Gain, Delay, BlockDc, Mono, Copy, Odd };
enum class OpaqueFormat { None, Video, Mp3 };

// The stricter cases and checks (all on unless QVX_RANDOM_STRICT says otherwise).
struct Strict {
    bool empty = false, gate = false, nostatus = false, reblock = false, nonpcm = false, frames = false,
         stamps = false;
};
enum class End { Discontinuity, Flush, Open };   // Open: the last stream just stops
// How big the client's input splits and output buffers are.
enum class Sizes { Bytes, Small, Medium, Large, Mixed };

const char* Name(Kind k) {
    const char* const names[] = {"pcm16", "packed24", "24in32", "opaque"};
    return names[int(k)];
}
const char* Name(OpaqueFormat f) { return f == OpaqueFormat::None ? "no format" : f == OpaqueFormat::Video ? "video" : "mp3"; }
const char* Name(Sizes s) {
    const char* const names[] = {"bytes", "small", "medium", "large", "mixed"};
    return names[int(s)];
}
bool Is24(Kind k) { return k == Kind::Packed24 || k == Kind::In32; }
DWORD ClientSampleBytes(Kind k) {
    return k == Kind::Pcm16 ? 2 : k == Kind::Packed24 ? 3 : k == Kind::In32 ? 4 : 1;
}

TestType OpaqueType(OpaqueFormat f) {
    // A format block too short to be read as a wave format.
    if (f == OpaqueFormat::None) return MakeType(TestGuid::Video, TestGuid::Unknown, TestGuid::FormatNone, Bytes(8, 0));
    if (f == OpaqueFormat::Video) {
        Bytes vih(88, 0);   // VIDEOINFOHEADER, rcSource and rcTarget {0, 0, 320, 240}
        const LONG rc[4] = {0, 0, 320, 240};
        memcpy(vih.data(), rc, sizeof(rc));
        memcpy(vih.data() + 16, rc, sizeof(rc));
        return MakeType(TestGuid::Video, TestGuid::Rgb24, TestGuid::VideoInfo, vih);
    }
    // A layer-3 wave format: tag 0x55, 1152 bytes a block, 12 bytes of extra.
    const BYTE mp3[30] = {0x55, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x80, 0x3E, 0, 0, 0x80, 4, 0, 0, 12, 0};
    const GUID subtype = {0x00000055, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    return MakeType(TestGuid::Audio, subtype, TestGuid::WaveFormatEx, Bytes(mp3, mp3 + sizeof(mp3)));
}

TestType ClientType(Kind k, WORD nChannels, DWORD rate, OpaqueFormat f = OpaqueFormat::None) {
    switch (k) {
    case Kind::Opaque: return OpaqueType(f);
    case Kind::Pcm16: return MakePcmType(nChannels, rate, 16);
    case Kind::Packed24: return MakePcmType(nChannels, rate, 24);
    default: return MakeExtensible24Type(nChannels, rate, 32);
    }
}

// A copying DMO with awkward answers (EdgeDmoState).
struct OddPlan {
    bool sFalseWithData;
    int emptyAnswers;      // per input buffer
    DWORD holdFrames;      // refuses while it holds this many frames; 0: never
    bool closeWhenDrained; // takes no input once drained until asked for output again
    bool statusNotImpl;
    bool reblocked;        // hosted under a name whose output is re-blocked
    DWORD maxOutFrames;    // 0: as much as fits
};

struct StagePlan {
    Stage stage;
    GainParams gain;
    DelayParams delay;
    DWORD blockFrames;
    OddPlan odd;
};

struct StreamPlan {
    DWORD cFrames;
    End end;
    DWORD cbFlushAt;      // bytes sent before a Flush (any byte, up to the whole stream)
    bool fDrainBeforeFlush;
    REFERENCE_TIME rtStart;
};

struct Case {
    uint32_t seed;
    Strict strict;
    Kind in, out;
    OpaqueFormat opaque = OpaqueFormat::None;
    WORD nChannels;
    DWORD rate;
    std::vector<StagePlan> stages;
    DWORD cbMinBuffer;
    Sizes inSizes, outSizes;
    bool fLazyClient;   // pulls a few times only, and sends while input is accepted
    std::vector<StreamPlan> streams;

    WORD OutChannels() const {
        WORD c = nChannels;
        for (const StagePlan& s : stages)
            if (s.stage == Stage::Mono) c = 1;
        return c;
    }
    DWORD InFrameBytes() const { return ClientSampleBytes(in) * nChannels; }
    DWORD OutFrameBytes() const { return ClientSampleBytes(out) * OutChannels(); }
    // Rates at which every whole frame lasts an exact number of 100 ns units.
    bool ExactRate() const { return 10000000 % rate == 0; }
};

std::string Describe(const Case& c) {
    std::ostringstream o;
    o << "seed " << c.seed << " (rerun alone: QVX_RANDOM_SEED=" << c.seed << "): " << Name(c.in) << " -> "
      << Name(c.out) << (c.in == Kind::Opaque ? std::string(" (") + Name(c.opaque) + ")" : std::string()) << ", " << c.nChannels << " ch, " << c.rate << " Hz, min buffer " << c.cbMinBuffer
      << ", chain [";
    for (size_t i = 0; i < c.stages.size(); ++i) {
        const StagePlan& s = c.stages[i];
        if (i) o << ", ";
        switch (s.stage) {
        case Stage::Gain: o << "gain " << s.gain.gain; break;
        case Stage::Delay:
            o << "delay " << s.delay.delayMs << " ms fb " << s.delay.feedback << " mix " << s.delay.mix;
            break;
        case Stage::BlockDc: o << "blockdc " << s.blockFrames; break;
        case Stage::Mono: o << "mono"; break;
        case Stage::Copy: o << "copy"; break;
        case Stage::Odd: {
            const OddPlan& d = s.odd;
            o << "odd" << (d.reblocked ? " re-blocked" : "") << (d.sFalseWithData ? " S_FALSE-with-data" : "");
            if (d.emptyAnswers) o << " " << d.emptyAnswers << "-empty";
            if (d.holdFrames) o << " holds<" << d.holdFrames;
            if (d.closeWhenDrained) o << " gated";
            if (d.statusNotImpl) o << " no-status";
            if (d.maxOutFrames) o << " out<=" << d.maxOutFrames;
            break;
        }
        }
    }
    o << "], input splits " << Name(c.inSizes) << ", output buffers " << Name(c.outSizes) << ", "
      << (c.fLazyClient ? "lazy" : "draining") << " client, streams [";
    for (size_t i = 0; i < c.streams.size(); ++i) {
        const StreamPlan& s = c.streams[i];
        if (i) o << ", ";
        o << s.cFrames << " frames at " << s.rtStart << " then ";
        if (s.end == End::Discontinuity) o << "discontinuity";
        if (s.end == End::Open) o << "end";
        if (s.end == End::Flush) o << "flush after " << s.cbFlushAt << " B" << (s.fDrainBeforeFlush ? " drained" : "");
    }
    o << "]";
    return o.str();
}

DWORD SizeOf(Rng& r, Sizes s, DWORD cbFrame) {
    if (s == Sizes::Mixed) s = Sizes(r.Below(4));
    switch (s) {
    case Sizes::Bytes: return r.Between(1, 2 * cbFrame + 1);
    case Sizes::Small: return r.Between(1, 600);
    case Sizes::Medium: return r.Between(1, 20000);
    default: return r.Between(20000, 200000);
    }
}

// Rough bytes per call, to keep the number of calls of a case bounded.
DWORD MeanSize(Sizes s, DWORD cbFrame) {
    switch (s) {
    case Sizes::Bytes: return cbFrame + 1;
    case Sizes::Small: return 300;
    case Sizes::Medium: return 10000;
    case Sizes::Large: return 110000;
    default: return 30;   // a quarter of the calls are byte sized
    }
}

OddPlan MakeOdd(Rng& x, const Strict& strict) {
    OddPlan d = {};
    d.reblocked = x.Chance(20) && strict.reblock;
    d.sFalseWithData = x.Chance(30);
    if (x.Chance(30)) d.emptyAnswers = strict.empty && x.Chance(50) ? int(x.Between(65, 300)) : int(x.Between(1, 50));
    if (x.Chance(30)) d.holdFrames = x.Between(1, 4000);
    d.closeWhenDrained = strict.gate && x.Chance(30);
    d.statusNotImpl = !d.closeWhenDrained && x.Chance(15);
    if (x.Chance(30)) d.maxOutFrames = x.Between(1, 500);
    return d;
}

// Odd stages added to a case of the samples, or a case of a type that is not
// PCM through odd stages alone. From a generator of its own, so that the
// samples' part of a case is the same as without them.
void AddOddStages(Case& c, const Strict& strict) {
    Rng x(c.seed ^ 0x0DD57A6Eu);
    if (x.Chance(15)) {
        c.in = c.out = Kind::Opaque;
        c.nChannels = 1;
        const DWORD pick = strict.nonpcm ? x.Below(3) : 0;
        c.opaque = OpaqueFormat(pick);
        c.stages.clear();
        for (DWORD i = x.Between(1, 4); i > 0; --i) {
            StagePlan s = {};
            s.stage = Stage::Odd;
            s.odd = MakeOdd(x, strict);
            c.stages.push_back(s);
        }
        for (StreamPlan& s : c.streams) s.cbFlushAt = x.Below(s.cFrames + 1);   // one byte a frame
    } else if (x.Chance(40)) {
        for (DWORD i = x.Between(1, 2); i > 0; --i) {
            StagePlan s = {};
            s.stage = Stage::Odd;
            s.odd = MakeOdd(x, strict);
            c.stages.insert(c.stages.begin() + x.Below(DWORD(c.stages.size()) + 1), s);
        }
    }
    // A first DMO without input status stalls today once it has refused input.
    if (!strict.nostatus && !c.stages.empty() && c.stages[0].stage == Stage::Odd) c.stages[0].odd.statusNotImpl = false;
}


Case MakeCase(uint32_t seed, const Strict& strict) {
    Rng r(seed);
    Case c;
    c.seed = seed;
    c.strict = strict;
    c.nChannels = r.Chance(70) ? 2 : 1;
    c.rate = r.Pick(std::vector<DWORD>{40000, 8000, 44100, 48000, 22050});
    const bool f24 = r.Chance(60);
    c.in = f24 ? (r.Chance(50) ? Kind::Packed24 : Kind::In32) : Kind::Pcm16;

    const DWORD cStages = r.Below(6);
    WORD nChannels = c.nChannels;
    for (DWORD i = 0; i < cStages; ++i) {
        StagePlan s = {};
        s.stage = Stage(r.Below(5));
        if (s.stage == Stage::Mono && nChannels != 2) s.stage = Stage::Copy;
        if (s.stage == Stage::Mono) nChannels = 1;
        s.gain.gain = r.Chance(20) ? double(r.Between(2, 16)) : r.Between(0, 300) / 100.0;
        s.delay.delayMs = r.Between(1, 40);
        s.delay.feedback = r.Between(0, 95) / 100.0;
        s.delay.mix = r.Between(0, 100) / 100.0;
        const DWORD pick = r.Below(4);
        s.blockFrames = pick == 0 ? r.Between(1, 8) : pick == 1 ? r.Between(255, 257) : pick == 2 ? r.Between(9, 2000)
                                                                                             : r.Between(2000, 20000);
        c.stages.push_back(s);
    }
    // Without a DMO the bytes pass unchanged, so the output is the input type.
    c.out = c.stages.empty() ? c.in : f24 ? (r.Chance(50) ? Kind::Packed24 : Kind::In32) : Kind::Pcm16;

    const DWORD pickMin = r.Below(4);
    c.cbMinBuffer = pickMin == 0 ? 1 : pickMin == 1 ? (r.Between(1, 2000) | 1) : pickMin == 2 ? kDefaultMinBuffer
                                                                                     : r.Between(1, 70000);
    c.inSizes = Sizes(r.Below(5));
    c.outSizes = Sizes(r.Below(5));
    c.fLazyClient = r.Chance(40);

    // About 4000 calls each way at most.
    const DWORD cbIn = c.InFrameBytes(), cbOut = c.OutFrameBytes();
    const DWORD cMaxFrames = std::min<DWORD>(std::min(4000 * MeanSize(c.inSizes, cbIn) / cbIn,
                                                      4000 * MeanSize(c.outSizes, cbOut) / cbOut),
                                             60000);
    const DWORD cStreams = r.Between(1, 4);
    REFERENCE_TIME rt = REFERENCE_TIME(r.Below(1000000)) * 100;
    for (DWORD i = 0; i < cStreams; ++i) {
        StreamPlan s = {};
        // Now and then an empty stream: a Discontinuity or Flush with nothing inside.
        s.cFrames = r.Chance(5) ? 0 : r.Between(1, std::max<DWORD>(1, cMaxFrames / cStreams));
        const bool fLast = i + 1 == cStreams;
        const DWORD pickEnd = r.Below(fLast ? 3 : 2);
        s.end = pickEnd == 0 ? End::Discontinuity : pickEnd == 1 ? End::Flush : End::Open;
        s.cbFlushAt = r.Below(s.cFrames * cbIn + 1);
        s.fDrainBeforeFlush = r.Chance(50);
        s.rtStart = rt;
        // The next stream starts somewhere else on the time line, as after a seek.
        rt += r.Chance(50) ? REFERENCE_TIME(r.Below(100000000)) : REFERENCE_TIME(r.Below(1000)) * 1000000;
        c.streams.push_back(s);
    }
    AddOddStages(c, strict);
    return c;
}

// ---------------------------------------------------------------- the signal

// Interleaved samples of every frame of every stream: tones, a DC offset,
// noise, and a stretch at full scale now and then so that gains saturate.
std::vector<int32_t> MakeSignal(const Case& c, DWORD cFrames) {
    Rng r(c.seed ^ 0xA5A5A5A5u);
    const double full = Is24(c.in) ? 8388607.0 : 32767.0;
    const double dc = (double(r.Below(41)) - 20.0) / 100.0;
    std::vector<int32_t> s(size_t(cFrames) * c.nChannels);
    for (DWORD n = 0; n < cFrames; ++n) {
        const bool fLoud = (n / 1000) % 7 == 3;
        for (WORD ch = 0; ch < c.nChannels; ++ch) {
            const double noise = (double(r.Below(2001)) - 1000.0) / 1000.0;
            double v = 0.6 * std::sin(0.011 * n * (ch + 1)) + dc + 0.1 * noise;
            if (fLoud) v = v < 0 ? -1.0 : 1.0;
            s[size_t(n) * c.nChannels + ch] = int32_t(std::lround(std::max(-1.0, std::min(1.0, v)) * full));
        }
    }
    return s;
}

void PutLe(Bytes* p, int32_t v, DWORD cb) {
    for (DWORD i = 0; i < cb; ++i) p->push_back(BYTE(uint32_t(v) >> (8 * i)));
}

// Frames [from, to) as the client sends them. 24-in-32 samples carry a junk
// top byte for the container to replace with the sign, when there is a DMO
// to hand them to.
Bytes ClientBytes(const Case& c, const std::vector<int32_t>& s, size_t from, size_t to, Rng& r) {
    Bytes b;
    for (size_t i = from * c.nChannels; i < to * c.nChannels; ++i) {
        if (c.in == Kind::In32 && !c.stages.empty()) {
            PutLe(&b, s[i], 3);
            b.push_back(BYTE(r.Next()));
        } else {
            PutLe(&b, s[i], ClientSampleBytes(c.in));
        }
    }
    return b;
}

// What the hosted DMOs work on: 16-bit or sign-extended 24-in-32.
DWORD DspSampleBytes(Kind k) { return k == Kind::Opaque ? 1 : Is24(k) ? 4 : 2; }
DWORD DspFrameBytes(const Case& c) { return DspSampleBytes(c.in) * c.nChannels; }
Bytes DspBytes(const Case& c, const std::vector<int32_t>& s, size_t from, size_t to) {
    Bytes b;
    for (size_t i = from * c.nChannels; i < to * c.nChannels; ++i) PutLe(&b, s[i], DspSampleBytes(c.in));
    return b;
}

// ---------------------------------------------------------------- the reference

// The chain's DSP applied directly, stream by stream. State that the hosted
// DMOs keep from one call to the next (the delay lines) lives here too; Reset
// is a Flush, or the end of a stream that every DMO was told of.
class Reference {
public:
    explicit Reference(const Case& c) : m_case(c) { Reset(); }

    void Reset() {
        m_delays.assign(m_case.stages.size(), DelayDsp());
        SampleAudioFormat fmt = InFormat();
        for (size_t i = 0; i < m_case.stages.size(); ++i) {
            const StagePlan& s = m_case.stages[i];
            if (s.stage == Stage::Delay) m_delays[i].Configure(fmt, s.delay);
            if (s.stage == Stage::Mono) fmt = StereoToMonoDsp::MonoFormatFor(fmt);
        }
    }

    // Output bytes, as the client gets them, of one stream. An ended stream
    // gives every block DMO its last, shorter block; an open one holds the
    // frames short of a whole block at each block DMO back.
    Bytes Stream(const Bytes& dspIn, bool fEnded) {
        // Without a DMO: the client's bytes; the odd DMOs alone copy them.
        if (m_case.stages.empty() || dspIn.empty() || m_case.in == Kind::Opaque) return dspIn;
        SampleAudioFormat fmt = InFormat();
        Bytes cur = dspIn;
        for (size_t i = 0; i < m_case.stages.size(); ++i) {
            const StagePlan& s = m_case.stages[i];
            DWORD cFrames = DWORD(cur.size() / fmt.nBlockAlign);
            if (cFrames == 0) return {};   // a block DMO held everything back
            Bytes out(cur.size());
            switch (s.stage) {
            case Stage::Gain: {
                GainDsp dsp;
                dsp.Configure(fmt, s.gain);
                dsp.Process(cur.data(), out.data(), cFrames);
                break;
            }
            case Stage::Delay: m_delays[i].Process(cur.data(), out.data(), cFrames); break;
            case Stage::BlockDc: {
                BlockDcDsp dsp;
                dsp.Configure(fmt);
                if (!fEnded) cFrames = cFrames / s.blockFrames * s.blockFrames;
                out.resize(size_t(cFrames) * fmt.nBlockAlign);
                for (DWORD f = 0; f < cFrames; f += s.blockFrames)
                    dsp.Process(cur.data() + size_t(f) * fmt.nBlockAlign, out.data() + size_t(f) * fmt.nBlockAlign,
                                std::min(s.blockFrames, cFrames - f));
                break;
            }
            case Stage::Mono: {
                StereoToMonoDsp dsp;
                dsp.Configure(fmt);
                fmt = StereoToMonoDsp::MonoFormatFor(fmt);
                out.resize(size_t(cFrames) * fmt.nBlockAlign);
                dsp.Process(cur.data(), out.data(), cFrames);
                break;
            }
            case Stage::Odd: out = cur; break;
            case Stage::Copy: {
                CopyDsp dsp;
                dsp.Configure(fmt);
                dsp.Process(cur.data(), out.data(), cFrames);
                break;
            }
            }
            cur.swap(out);
        }
        if (m_case.out != Kind::Packed24) return cur;
        Bytes packed;
        for (size_t k = 0; k + 4 <= cur.size(); k += 4) packed.insert(packed.end(), cur.begin() + k, cur.begin() + k + 3);
        return packed;
    }

    // Frames out of an open stream of cFrames frames.
    DWORD OpenFrames(DWORD cFrames) const {
        for (const StagePlan& s : m_case.stages)
            if (s.stage == Stage::BlockDc) cFrames = cFrames / s.blockFrames * s.blockFrames;
        return cFrames;
    }

private:
    SampleAudioFormat InFormat() const {
        return Is24(m_case.in) ? MakeSampleFormat24In32(m_case.nChannels, m_case.rate)
                               : MakeSampleFormatPcm16(m_case.nChannels, m_case.rate);
    }

    const Case& m_case;
    std::vector<DelayDsp> m_delays;   // used at delay stages only
};

// ---------------------------------------------------------------- the driver

struct Part {
    DWORD status;
    REFERENCE_TIME ts, tl;
    DWORD cb;
};

// Plays the client against one container. The first check that fails ends
// the case; Run returns its message, or nothing when all went well.
class Driver {
public:
    explicit Driver(const Case& c) : m_case(c), m_ref(c), m_rng(c.seed ^ 0x5EEDu) {}
    ~Driver() { Release(); }

    std::string Run();
    ULONGLONG BytesIn() const { return m_cbIn; }
    ULONGLONG BytesOut() const { return m_cbOut; }

private:
    bool Build();
    bool Fail(const std::string& what) {
        if (m_error.empty()) m_error = what;
        return false;
    }
    void Release() {
        for (TestBuffer* p : m_held) p->Release();
        m_held.clear();
        m_c.Release();
        for (FakeDmo* p : m_oddDmos) p->Release();
        m_oddDmos.clear();
    }

    bool Send(const Bytes& stream, DWORD from, DWORD cb, REFERENCE_TIME rtStart);
    int PullOne();   // 1 bytes came, 0 S_FALSE, -1 failed
    bool PullUntilFalse();
    bool SendDiscontinuity();
    bool CheckOpenCount(DWORD cbSent);
    bool ReturnHeld(bool fMustBeFree);
    bool CheckStream(const Bytes& expected, bool fPrefix, const StreamPlan& s, DWORD cFramesGiven);
    bool CheckOddDmos();

    const Case& m_case;
    Reference m_ref;
    Rng m_rng;
    std::string m_error;
    BareContainer m_c;
    CQvxDmoManager*& m_pMgr = m_c.pMgr;
    ComPtr<IMediaObject>& m_pMo = m_c.pMo;
    ComPtr<IQvxDmoManager>& m_pChain = m_c.pChain;

    // The current stream's output and the parts it came in.
    Bytes m_out;
    std::vector<Part> m_parts;
    DWORD m_cInputs = 0;
    ULONGLONG m_cbIn = 0, m_cbOut = 0;
    // Input buffers a hosted DMO still held when ProcessInput returned: the
    // client may reuse a buffer only once nobody else holds it.
    std::vector<TestBuffer*> m_held;
    // The odd DMOs, in chain order, and where the client's buffers of the
    // current stream end (for a type that is not PCM, the first odd DMO must
    // be given whole buffers: its input ends where a client buffer ends).
    std::vector<FakeDmo*> m_oddDmos;
    std::vector<std::shared_ptr<EdgeDmoState>> m_odd;
    std::vector<size_t> m_clientEnds;
    size_t m_cOddInputsBefore = 0;
};

// The client overwrites and lets go of every buffer nobody else holds; once
// the chain is drained, none may be held any more.
bool Driver::ReturnHeld(bool fMustBeFree) {
    bool fOk = true;
    for (size_t k = 0; k < m_held.size();) {
        TestBuffer* p = m_held[k];
        if (p->RefCount() == 1) {
            std::fill(p->Data(), p->Data() + p->Capacity(), BYTE(0xA5));
            p->Release();
            m_held.erase(m_held.begin() + k);
            continue;
        }
        if (fMustBeFree) fOk = false;
        ++k;
    }
    return fOk || Fail("a client's input buffer is still held after the stream was drained");
}

bool Driver::Build() {
    if (!m_c.Make(kDefaultMinBuffer)) return Fail("container interfaces missing");
    if (m_case.cbMinBuffer != kDefaultMinBuffer && m_pChain->SetMinBufferSize(m_case.cbMinBuffer) != S_OK)
        return Fail("SetMinBufferSize refused");
    if (m_pMo->SetInputType(0, ClientType(m_case.in, m_case.nChannels, m_case.rate, m_case.opaque).Get(), 0) != S_OK)
        return Fail("input type refused");
    WORD nChannels = m_case.nChannels;
    for (const StagePlan& s : m_case.stages) {
        if (s.stage == Stage::Mono) nChannels = 1;
        if (s.stage == Stage::Odd) {
            auto st = std::make_shared<EdgeDmoState>();
            const OddPlan& d = s.odd;
            const DWORD cbFrame = DspSampleBytes(m_case.in) * nChannels;
            st->frameBytes = cbFrame;
            st->sFalseWithData = d.sFalseWithData;
            st->emptyAnswers = d.emptyAnswers;
            if (d.holdFrames) st->holdLimit = size_t(d.holdFrames) * cbFrame;
            st->closeWhenDrained = d.closeWhenDrained;
            st->statusNotImpl = d.statusNotImpl;
            if (d.maxOutFrames) st->maxOut = d.maxOutFrames * cbFrame;
            const TestType t = m_case.in == Kind::Opaque ? OpaqueType(m_case.opaque)
                               : Is24(m_case.in)         ? MakeExtensibleType(nChannels, m_case.rate, 32, 24)
                                                         : MakePcmType(nChannels, m_case.rate, 16);
            if (m_case.in != Kind::Opaque) st->bytesPerSecond = cbFrame * m_case.rate;
            FakeDmoConfig config = EdgeDmoConfig(st, t);
            config.outputSize = cbFrame;   // room for a whole frame
            FakeDmo* p = FakeDmo::Create(config);
            m_oddDmos.push_back(p);
            m_odd.push_back(st);
            if (m_pChain->AppendDmo(p, d.reblocked ? "SpazDownMixer" : nullptr, 0, 0, nullptr, nullptr) != S_OK)
                return Fail("AppendDmo failed");
            continue;
        }
        const CLSID* pclsid = nullptr;
        switch (s.stage) {
        case Stage::Odd: break;
        case Stage::Gain: pclsid = &CLSID_QvxSampleGain; break;
        case Stage::Delay: pclsid = &CLSID_QvxSampleDelay; break;
        case Stage::BlockDc: pclsid = &CLSID_QvxSampleBlockDc; break;
        case Stage::Mono: pclsid = &CLSID_QvxSampleStereoToMono; break;
        case Stage::Copy: pclsid = &CLSID_QvxSampleCopy; break;
        }
        ComPtr<IMediaObject> pDmo;
        if (CreateSampleDmo(*pclsid, pDmo.Put()) != S_OK) return Fail("sample not created");
        HRESULT hr = S_OK;
        if (s.stage == Stage::Gain) hr = SetSampleDmoParameter(pDmo.Get(), "gain", s.gain.gain);
        if (s.stage == Stage::Delay) {
            hr = SetSampleDmoParameter(pDmo.Get(), "delay", s.delay.delayMs);
            if (hr == S_OK) hr = SetSampleDmoParameter(pDmo.Get(), "feedback", s.delay.feedback);
            if (hr == S_OK) hr = SetSampleDmoParameter(pDmo.Get(), "mix", s.delay.mix);
        }
        if (s.stage == Stage::BlockDc) hr = SetSampleDmoParameter(pDmo.Get(), "block", s.blockFrames);
        if (hr != S_OK) return Fail("sample parameter refused");
        if (m_pChain->AppendDmo(pDmo.Get(), nullptr, 0, 0, nullptr, nullptr) != S_OK) return Fail("AppendDmo failed");
    }
    if (m_pMo->SetOutputType(0, ClientType(m_case.out, m_case.OutChannels(), m_case.rate, m_case.opaque).Get(), 0) !=
        S_OK)
        return Fail("output type refused");
    return true;
}

// One ProcessOutput into a fresh client buffer of a random size.
int Driver::PullOne() {
    const DWORD cbRoom = SizeOf(m_rng, m_case.outSizes, m_case.OutFrameBytes());
    TestBuffer* p = TestBuffer::Create(cbRoom);
    DMO_OUTPUT_DATA_BUFFER e = {};
    e.pBuffer = p;
    DWORD dwStatus = 0;
    const HRESULT hr = m_pMo->ProcessOutput(0, 1, &e, &dwStatus);
    const Bytes b = p->Bytes();
    p->Release();
    std::ostringstream where;
    where << " (ProcessOutput into " << cbRoom << " B after " << m_out.size() << " B of the stream)";
    if (hr != S_OK && hr != S_FALSE) {
        std::ostringstream o;
        o << "ProcessOutput failed: 0x" << std::hex << uint32_t(hr) << where.str();
        return Fail(o.str()), -1;
    }
    const DWORD cb = DWORD(b.size());
    if (hr == S_FALSE) {
        if (cb) return Fail("S_FALSE after bytes were written" + where.str()), -1;
        return 0;
    }
    if (cb == 0) return 1;   // S_OK with status only
    m_out.insert(m_out.end(), b.begin(), b.end());
    const DWORD cbFrame = m_case.OutFrameBytes();
    if (m_case.strict.frames && !m_case.stages.empty() && cbRoom >= cbFrame && m_out.size() % cbFrame != 0) {
        std::ostringstream o;
        o << "a client buffer that holds a frame (" << cbFrame << " B) ends inside one: " << cb << " B" << where.str();
        return Fail(o.str()), -1;
    }
    m_parts.push_back({e.dwStatus, e.rtTimestamp, e.rtTimelength, cb});
    m_cbOut += cb;
    return 1;
}

// The client's loop: pull until S_FALSE. A second call must agree that
// nothing is left.
bool Driver::PullUntilFalse() {
    const size_t cMax = 1000000;
    for (size_t k = 0; k < cMax; ++k) {
        const int r = PullOne();
        if (r < 0) return false;
        if (r == 0) {
            const size_t cb = m_out.size();
            if (PullOne() < 0) return false;
            if (m_out.size() != cb) return Fail("S_FALSE while output was still waiting: the next call gave more");
            return true;
        }
    }
    return Fail("output never ran dry");
}

// After a pull until S_FALSE, everything the DMOs could make from the whole
// frames given is out; without a DMO, every byte given.
bool Driver::CheckOpenCount(DWORD cbSent) {
    const size_t cbWant = m_case.stages.empty()
                              ? cbSent
                              : size_t(m_ref.OpenFrames(cbSent / m_case.InFrameBytes())) * m_case.OutFrameBytes();
    if (m_out.size() == cbWant) return true;
    std::ostringstream o;
    o << "after " << cbSent << " B in and pulling until S_FALSE: " << m_out.size() << " B out, "
      << cbWant << " B expected" << (m_out.size() < cbWant ? " (data stuck inside while S_FALSE)" : "");
    return Fail(o.str());
}

// Sends stream bytes [from, from + cb) in one input buffer stamped on the
// stream's time line. When the container does not accept it, the client
// pulls until S_FALSE and tries again.
bool Driver::Send(const Bytes& stream, DWORD from, DWORD cb, REFERENCE_TIME rtStart) {
    const double rate = double(m_case.InFrameBytes()) * m_case.rate;
    const REFERENCE_TIME ts = rtStart + std::llround(from * kUnitsPerSecond / rate);
    const REFERENCE_TIME tl = rtStart + std::llround((from + cb) * kUnitsPerSecond / rate) - ts;
    const Bytes bytes(stream.begin() + from, stream.begin() + from + cb);
    for (int k = 0;; ++k) {
        // Room behind the data, as a client's buffer usually has.
        TestBuffer* pIn = TestBuffer::Create(cb + m_rng.Below(64), bytes);
        const HRESULT hr = m_pMo->ProcessInput(0, pIn, kTimes, ts, tl);
        // The client reuses its buffer at once unless a DMO holds it (what
        // the container keeps is its own copy).
        if (pIn->RefCount() == 1) {
            std::fill(pIn->Data(), pIn->Data() + pIn->Capacity(), BYTE(0xA5));
            pIn->Release();
        } else {
            m_held.push_back(pIn);
        }
        ReturnHeld(false);
        if (hr == S_OK || hr == S_FALSE) {   // S_FALSE: taken, nothing to process yet
            ++m_cInputs;
            m_cbIn += cb;
            m_clientEnds.push_back(from + cb);
            return true;
        }
        if (hr != DMO_E_NOTACCEPTING) {
            std::ostringstream o;
            o << "ProcessInput of " << cb << " B failed: 0x" << std::hex << uint32_t(hr);
            return Fail(o.str());
        }
        if (k > 0) return Fail("input refused after pulling until S_FALSE");
        if (!PullUntilFalse()) return false;
    }
}

// Like input, a Discontinuity waits while the container does not accept data.
bool Driver::SendDiscontinuity() {
    for (int k = 0;; ++k) {
        const HRESULT hr = m_pMo->Discontinuity(0);
        if (hr == S_OK) return true;
        if (hr != DMO_E_NOTACCEPTING) {
            std::ostringstream o;
            o << "Discontinuity failed: 0x" << std::hex << uint32_t(hr);
            return Fail(o.str());
        }
        if (k > 0) return Fail("Discontinuity refused after pulling until S_FALSE");
        if (!PullUntilFalse()) return false;
    }
}

// The output of one stream against the reference (or a prefix of it for a
// stream cut by a Flush), then its flags and times.
bool Driver::CheckStream(const Bytes& expected, bool fPrefix, const StreamPlan& s, DWORD cFramesGiven) {
    const size_t cbCommon = std::min(expected.size(), m_out.size());
    const size_t cbDiff = size_t(std::mismatch(m_out.begin(), m_out.begin() + cbCommon, expected.begin()).first -
                                 m_out.begin());
    if (cbDiff < cbCommon || (fPrefix ? m_out.size() > expected.size() : m_out.size() != expected.size())) {
        std::ostringstream o;
        o << "output differs from the DSP applied directly: " << m_out.size() << " B out, " << expected.size()
          << " B expected" << (fPrefix ? " at most" : "") << ", first difference at byte " << cbDiff;
        return Fail(o.str());
    }
    if (!CheckOddDmos()) return false;
    if (m_case.in == Kind::Opaque) return true;   // no byte rate to check times against

    // Times follow the byte counts, to within one frame: a client's buffer
    // that starts inside a frame stamps a point inside it. Besides, each
    // duration the container or a DMO works out is rounded or truncated once,
    // and at rates whose frames do not last whole units the stamps of later
    // chunks build on those of earlier ones.
    const double rate = double(m_case.OutFrameBytes()) * m_case.rate;
    DWORD cChunks = m_cInputs + 1;
    for (const StagePlan& st : m_case.stages)
        if (st.stage == Stage::BlockDc) cChunks += cFramesGiven / st.blockFrames + 1;
    // Strict: each stamp from its byte offset, t + d(offset), within one unit
    // for the client's rounding and one for each DMO's; nothing accumulates.
    const double tsTol = m_case.strict.stamps ? 1.0 + m_case.stages.size()
                                              : kUnitsPerSecond / m_case.rate + 2.0 + 2.0 * m_case.stages.size() +
                                                    (m_case.ExactRate() ? 0.0 : 0.5 * cChunks);
    const double tlTol = 2.0 + m_case.stages.size();

    size_t cbDone = 0;
    for (size_t i = 0; i < m_parts.size();) {
        const Part& first = m_parts[i];
        std::ostringstream at;
        at << " (output block at byte " << cbDone << " of the stream, part " << i << ")";
        if ((first.status & ~kIncomplete) != kTimes) {
            std::ostringstream o;
            o << "flags 0x" << std::hex << first.status << " on the first part of a block" << at.str();
            return Fail(o.str());
        }
        const double tsWant = double(s.rtStart) + cbDone * kUnitsPerSecond / rate;
        if (std::fabs(double(first.ts) - tsWant) > tsTol) {
            std::ostringstream o;
            o << "time stamp " << first.ts << ", " << std::llround(tsWant) << " expected" << at.str();
            return Fail(o.str());
        }
        // The rest of a block: parts flagged incomplete alone, or repeating
        // the block's own flags and times.
        size_t cb = first.cb;
        bool fMore = (first.status & kIncomplete) != 0;
        size_t j = i + 1;
        for (; j < m_parts.size() && fMore; ++j) {
            const Part& p = m_parts[j];
            const bool fRest = p.status == kIncomplete ||
                               ((p.status & ~kIncomplete) == kTimes && p.ts == first.ts && p.tl == first.tl);
            if (!fRest) break;
            cb += p.cb;
            fMore = (p.status & kIncomplete) != 0;
        }
        if (j < m_parts.size() && m_parts[j].status == kIncomplete)
            return Fail("a part flagged incomplete alone follows a finished block" + at.str());
        const bool fCut = fPrefix && j == m_parts.size() && fMore;   // its rest went with the Flush
        const double tlWant = cb * kUnitsPerSecond / rate;
        if (!fCut && std::fabs(double(first.tl) - tlWant) > tlTol) {
            std::ostringstream o;
            o << "time length " << first.tl << " for " << cb << " B, " << std::llround(tlWant) << " expected"
              << at.str();
            return Fail(o.str());
        }
        cbDone += cb;
        i = j;
    }
    return true;
}

// No odd DMO was given input while its status said it takes none (strict),
// and a type that is not PCM reaches the first DMO in whole client buffers.
bool Driver::CheckOddDmos() {
    if (m_case.strict.gate) {
        for (size_t i = 0; i < m_odd.size(); ++i)
            if (m_odd[i]->gateViolations)
                return Fail("ProcessInput on odd DMO " + std::to_string(i) + " while its input status said no");
    }
    if (m_case.in != Kind::Opaque || m_odd.empty()) return true;
    const std::vector<DWORD>& sizes = m_odd[0]->inputSizes;
    size_t end = 0;
    for (size_t k = m_cOddInputsBefore; k < sizes.size(); ++k) {
        end += sizes[k];
        if (!std::binary_search(m_clientEnds.begin(), m_clientEnds.end(), end)) {
            std::ostringstream o;
            o << "the first DMO was given a buffer ending at byte " << end << " of the stream, inside a client's buffer";
            return Fail(o.str());
        }
    }
    return true;
}

std::string Driver::Run() {
    if (!Build()) return m_error;
    DWORD frame = 0;
    size_t cFrames = 0;
    for (const StreamPlan& s : m_case.streams) cFrames += s.cFrames;
    const std::vector<int32_t> signal = MakeSignal(m_case, DWORD(cFrames));

    for (size_t k = 0; k < m_case.streams.size(); ++k) {
        const StreamPlan& s = m_case.streams[k];
        const Bytes bytes = ClientBytes(m_case, signal, frame, frame + s.cFrames, m_rng);
        const Bytes dsp = DspBytes(m_case, signal, frame, frame + s.cFrames);
        frame += s.cFrames;
        m_out.clear();
        m_parts.clear();
        m_cInputs = 0;
        m_clientEnds.clear();
        m_cOddInputsBefore = m_odd.empty() ? 0 : m_odd[0]->inputSizes.size();

        const DWORD cbSend = s.end == End::Flush ? s.cbFlushAt : DWORD(bytes.size());
        for (DWORD sent = 0; sent < cbSend;) {
            const DWORD cb = std::min(cbSend - sent, SizeOf(m_rng, m_case.inSizes, m_case.InFrameBytes()));
            if (!Send(bytes, sent, cb, s.rtStart)) return m_error;
            sent += cb;
            if (!m_case.fLazyClient || m_rng.Chance(20)) {
                if (!PullUntilFalse() || !CheckOpenCount(sent)) return m_error;
            } else {
                for (DWORD n = m_rng.Below(4); n > 0; --n) {
                    const int r = PullOne();
                    if (r < 0) return m_error;
                    if (r == 0) break;
                }
            }
        }

        const DWORD cFramesGiven = cbSend / m_case.InFrameBytes();
        // Without a DMO the bytes go through as they are, whole frames or not.
        const Bytes given = m_case.stages.empty()
                                ? Bytes(bytes.begin(), bytes.begin() + cbSend)
                                : Bytes(dsp.begin(), dsp.begin() + size_t(cFramesGiven) * DspFrameBytes(m_case));
        if (s.end == End::Flush) {
            const bool fDrained = s.fDrainBeforeFlush;
            if (fDrained && (!PullUntilFalse() || !CheckOpenCount(cbSend))) return m_error;
            // Whatever is still inside goes; what came out is the start of
            // what the stream would have given.
            if (!CheckStream(m_ref.Stream(given, false), true, s, cFramesGiven)) return m_error;
            if (m_pMo->Flush() != S_OK) return Fail("Flush failed"), m_error;
            if (!ReturnHeld(true)) return m_error;
            m_ref.Reset();
            const size_t cb = m_out.size();
            if (PullOne() < 0) return m_error;
            if (m_out.size() != cb) return Fail("output after a Flush"), m_error;
        } else {
            if (s.end == End::Discontinuity && !SendDiscontinuity()) return m_error;
            if (!PullUntilFalse()) return m_error;
            const bool fEnded = s.end == End::Discontinuity;
            if (!fEnded && !CheckOpenCount(cbSend)) return m_error;
            if (!CheckStream(m_ref.Stream(given, fEnded), false, s, cFramesGiven)) return m_error;
            if (fEnded && !ReturnHeld(true)) return m_error;
            // Each DMO is told that the stream ended: the delay lines start clear.
            if (fEnded) m_ref.Reset();
        }
        // A gated first DMO takes input again once asked for output: after
        // one more pull until S_FALSE.
        bool fAccepts = false;
        for (int k = 0; k < (m_case.strict.gate ? 2 : 1) && !fAccepts; ++k) {
            DWORD dwStatus = 0;
            if (k > 0 && !PullUntilFalse()) return m_error;
            fAccepts = m_pMo->GetInputStatus(0, &dwStatus) == S_OK && (dwStatus & DMO_INPUT_STATUSF_ACCEPT_DATA);
        }
        if (!fAccepts) return Fail("input not accepted after the stream was pulled until S_FALSE"), m_error;
    }
    return m_error;
}

// ---------------------------------------------------------------- the test

DWORD EnvNumber(const char* pszName, DWORD dwDefault, bool* pfSet = nullptr) {
    const char* p = std::getenv(pszName);
    if (pfSet) *pfSet = p && *p;
    return p && *p ? DWORD(std::strtoul(p, nullptr, 10)) : dwDefault;
}

Strict StrictFromEnv() {
    Strict st;
    const char* p = std::getenv("QVX_RANDOM_STRICT");
    const std::string v = p ? p : "";
    if (v == "0" || v == "none") return st;
    if (v.empty() || v == "1" || v == "all") {
        st.empty = st.gate = st.nostatus = st.reblock = st.nonpcm = st.frames = st.stamps = true;
        return st;
    }
    std::stringstream in(v);
    for (std::string name; std::getline(in, name, ',');) {
        if (name == "empty") st.empty = true;
        else if (name == "gate") st.gate = true;
        else if (name == "nostatus") st.nostatus = true;
        else if (name == "reblock") st.reblock = true;
        else if (name == "nonpcm") st.nonpcm = true;
        else if (name == "frames") st.frames = true;
        else if (name == "stamps") st.stamps = true;
        else if (!name.empty()) ADD_FAILURE() << "QVX_RANDOM_STRICT: unknown check " << name;
    }
    return st;
}

class StreamRandom : public SampleTest {};

// One seed's case run and checked; empty when it passed.
std::string RunSeed(DWORD seed, const Strict& strict, ULONGLONG* pcbIn, ULONGLONG* pcbOut) {
    const Case c = MakeCase(seed, strict);
    const LONG cBlocks = QvxTaskMemLiveBlocks(), cKit = KitLiveObjects(), cSamples = SampleDmoLiveObjects();
    std::string error;
    {
        Driver d(c);
        error = d.Run();
        *pcbIn += d.BytesIn();
        *pcbOut += d.BytesOut();
    }
    if (error.empty() &&
        (QvxTaskMemLiveBlocks() != cBlocks || KitLiveObjects() != cKit || SampleDmoLiveObjects() != cSamples))
        error = "leak: task memory, buffers or sample objects out of balance";
    return error.empty() ? error : Describe(c) + "\n  " + error;
}

// Seeds beyond the default range whose cases once failed: a DMO that holds
// output and refuses input until asked again, after long runs of empty
// answers too, and re-blocked output left in the store when the DMO has
// nothing more to give.
TEST_F(StreamRandom, CasesThatOnceFailed) {
    const Strict strict = StrictFromEnv();
    ULONGLONG cbIn = 0, cbOut = 0;
    for (DWORD seed : {368u, 808u, 1038u, 1590u, 2346u, 2487u, 4008u}) {
        const std::string error = RunSeed(seed, strict, &cbIn, &cbOut);
        if (!error.empty()) ADD_FAILURE() << error;
    }
}

TEST_F(StreamRandom, ChainsGiveWhatTheDspGivesDirectly) {
    bool fOneSeed = false;
    const DWORD seed = EnvNumber("QVX_RANDOM_SEED", 0, &fOneSeed);
    const DWORD first = fOneSeed ? seed : 1;
    const DWORD last = fOneSeed ? seed : EnvNumber("QVX_RANDOM_CASES", kDefaultCases);
    const Strict strict = StrictFromEnv();
    const auto t0 = std::chrono::steady_clock::now();
    ULONGLONG cbIn = 0, cbOut = 0;
    DWORD cFailed = 0;
    for (DWORD s = first; s >= first && s <= last; ++s) {
        const std::string error = RunSeed(s, strict, &cbIn, &cbOut);
        if (!error.empty() && ++cFailed <= 20) ADD_FAILURE() << error;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("[ random   ] seeds %u..%u, %u failed, %.1f MB in, %.1f MB out, %.2f s\n", unsigned(first),
                unsigned(last), unsigned(cFailed), cbIn / 1e6, cbOut / 1e6, secs);
}

}  // namespace
