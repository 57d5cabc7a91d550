// The sample DMOs: their DSP cores against hand-worked values, type
// negotiation, size and stream information, and streaming through the DMO
// compared sample for sample with the DSP applied directly.
#include "samples/SampleDmos.h"

#include "kit/FakeDmo.h"
#include "kit/NewFailure.h"
#include "kit/SampleTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"
#include "support/ComPtr.h"
#include "windows/FloatSignal.h"

#include <qvx_platform_hooks.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace {

// With these flags set, ProcessInput is told that its time stamp and length arguments are valid;
// Stream then expects the three matching flags on each output buffer.
constexpr DWORD kAllTimeFlags =
    DMO_INPUT_DATA_BUFFERF_SYNCPOINT | DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
// REFERENCE_TIME counts 100 ns units, so a second is 10,000,000 of them and a frame at 8000 Hz
// lasts exactly 1250.
constexpr REFERENCE_TIME kUnits = 10000000;

// Fixture for the tests that need a DMO ready to stream. The helper records failures with EXPECT,
// because the ASSERT macros return without a value and can't be used in a function that returns a
// pointer.
class SamplesTest : public SampleTest {
protected:
    // A DMO with both types set to t (the output type it offers for t).
    static ComPtr<IMediaObject> CreateWithTypes(REFCLSID clsid, const TestType& t) {
        // Parameters are left at their defaults here. Tests that need others set them on the
        // result, which is allowed with types already set.
        ComPtr<IMediaObject> p = Create(clsid);
        EXPECT_EQ(p->SetInputType(0, t.Get(), 0), S_OK);
        // The input type has to be set first: until then GetOutputType gives a bare type without a
        // format block, which says nothing of rate or channels.
        MediaTypeValue out;
        EXPECT_EQ(p->GetOutputType(0, 0, out.Get()), S_OK);
        EXPECT_EQ(p->SetOutputType(0, out.Get(), 0), S_OK);
        return p;
    }
};

// Parses the wave format of a test type. If it can't be parsed, the failure is recorded and the
// default-constructed format is returned, so it suits only types known to be valid.
SampleAudioFormat FormatOf(const TestType& t) {
    SampleAudioFormat f;
    EXPECT_TRUE(ParseSampleAudioFormat(t.Get(), &f));
    return f;
}

// --- Sample access for building and reading test data ---------------------

void PutSample(std::vector<BYTE>& v, SampleKind kind, int32_t s) {
    // The position is kept as an index, not a pointer, since resize may move the bytes.
    const size_t at = v.size();
    if (kind == SampleKind::Pcm16) {
        // The cast keeps the low 16 bits without clamping, so callers must pass values from -32768
        // to 32767.
        const int16_t x = int16_t(s);
        v.resize(at + 2);
        memcpy(&v[at], &x, 2);
    } else {
        // The other kinds take four bytes, so a negative 24-bit value goes in sign-extended: -5
        // becomes FB FF FF FF on a little-endian machine.
        v.resize(at + 4);
        memcpy(&v[at], &s, 4);
    }
}

// Lays out integer samples as the bytes a DMO or DSP core reads. Channels are interleaved by the
// caller: {1, 2, 3, 4} in stereo is two frames, (1, 2) and (3, 4).
std::vector<BYTE> Samples(SampleKind kind, const std::vector<int32_t>& s) {
    std::vector<BYTE> v;
    for (int32_t x : s) PutSample(v, kind, x);
    return v;
}

// The inverse of Samples. 16-bit samples are widened with their sign, so results compare directly
// with the plain integers in the tests.
std::vector<int32_t> Values(SampleKind kind, const std::vector<BYTE>& v) {
    std::vector<int32_t> s;
    const size_t cb = kind == SampleKind::Pcm16 ? 2 : 4;
    // The bound leaves out a last partial sample: five bytes of 16-bit data give two values, not a
    // read past the end.
    for (size_t i = 0; i + cb <= v.size(); i += cb) {
        if (kind == SampleKind::Pcm16) {
            int16_t x;
            memcpy(&x, &v[i], 2);
            s.push_back(x);
        } else {
            int32_t x;
            memcpy(&x, &v[i], 4);
            s.push_back(x);
        }
    }
    return s;
}

// Copies the bit patterns unchanged, so infinities, NaN and the sign of zero reach the DSP as
// written.
std::vector<BYTE> Floats(const std::vector<float>& s) {
    std::vector<BYTE> v(s.size() * 4);
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!s.empty()) memcpy(v.data(), s.data(), v.size());
    return v;
}

// The inverse of Floats; up to three bytes after the last whole float are dropped by the division.
std::vector<float> FloatValues(const std::vector<BYTE>& v) {
    std::vector<float> s(v.size() / 4);
    if (!s.empty()) memcpy(s.data(), v.data(), s.size() * 4);
    return s;
}

// A test signal: per-channel DC offset, a tone, noise and full-scale bursts
// so that saturation is exercised (float bursts go beyond full scale). Other
// PCM layouts get noise bytes.
std::vector<BYTE> Signal(const SampleAudioFormat& f, DWORD cFrames) {
    std::vector<BYTE> v;
    // The seed is fixed and local, so each call with the same format and length gives the same
    // bytes and a failing comparison can be repeated.
    uint32_t seed = 12345;
    // A linear congruential generator that relies on unsigned 32-bit wraparound. The shift drops
    // the low eight bits, which repeat with short periods in such a generator.
    auto next = [&seed] { seed = seed * 1664525u + 1013904223u; return seed >> 8; };
    // These layouts have no tone or bursts because PutSample can't write them; the copy DMO passes
    // their bytes through, so noise is enough.
    if (f.kind == SampleKind::OtherPcm) {
        for (DWORD i = 0; i < cFrames * f.nBlockAlign; ++i) v.push_back(BYTE(next()));
        return v;
    }
    if (f.kind == SampleKind::Float32) {
        std::vector<float> s;
        for (DWORD i = 0; i < cFrames; ++i) {
            for (WORD c = 0; c < f.nChannels; ++c) {
                // Offset and tone frequency grow with the channel number, so swapped channels
                // would show. Channel 0 is 0.1 plus a tone of 0.5 plus noise of at most about
                // 0.03; channel 1 has offset 0.2 and twice the frequency.
                float x = float(0.1 * (c + 1) + 0.5 * std::sin(0.05 * i * (c + 1)) +
                                double(int32_t(next() % 2001) - 1000) / 32767.0);
                // Frames 13, 110, 207 and so on are bursts. Both values are exact in float and lie
                // beyond full scale, so a stage that clipped float data would give a different
                // result.
                if (i % 97 == 13) x = (c % 2) ? -1.75f : 1.5f;
                s.push_back(x);
            }
        }
        return Floats(s);
    }
    // The largest positive sample; the most negative one is one step further out, which is why the
    // lower limit below is -full - 1.
    const double full = f.kind == SampleKind::Pcm16 ? 32767.0 : 8388607.0;
    for (DWORD i = 0; i < cFrames; ++i) {
        for (WORD c = 0; c < f.nChannels; ++c) {
            double x = full * (0.1 * (c + 1) + 0.5 * std::sin(0.05 * i * (c + 1))) +
                       double(int32_t(next() % 2001) - 1000) * full / 32767.0;
            // A burst sits exactly on the limit, upward in even channels and downward in odd ones,
            // so a gain above 1 must saturate in both directions.
            if (i % 97 == 13) x = (c % 2) ? -full - 1 : full;
            // Clamping comes before the conversion to integer. From the fifth channel on, offset,
            // tone and noise can add up to more than full scale: 0.5 + 0.5 + 0.03 for channel
            // index 4.
            if (x > full) x = full;
            if (x < -full - 1) x = -full - 1;
            PutSample(v, f.kind, int32_t(x));
        }
    }
    return v;
}

// --- Streaming driver ------------------------------------------------------

struct StreamSetup {
    // At least one entry, each above 0: the index is taken modulo the size, and a chunk of no
    // frames would not advance. For the block DMO no entry may exceed its block length.
    std::vector<DWORD> chunkFrames;   // input buffer sizes, used in turn
    // Must be at least 1, or no output buffer could take a whole frame.
    DWORD cOutFrames;                 // output buffer room per ProcessOutput call
    // Time stamp of the first input frame; later chunks are stamped from it by their frame
    // position.
    REFERENCE_TIME rtStart = 0;
};

// Feeds input in chunks with sync point, time stamp and length, drains each
// chunk through output buffers that already hold one marker byte, and checks
// buffer holding, flags and times on the way.
std::vector<BYTE> Stream(IMediaObject* pDmo, const std::vector<BYTE>& input, const StreamSetup& setup) {
    // Both types must be set already, as rate and frame sizes are read from them. Input and output
    // are parsed apart because their frames may differ: the mono converter halves the frame size.
    MediaTypeValue mtIn, mtOut;
    EXPECT_EQ(pDmo->GetInputCurrentType(0, mtIn.Get()), S_OK);
    EXPECT_EQ(pDmo->GetOutputCurrentType(0, mtOut.Get()), S_OK);
    SampleAudioFormat in, out;
    EXPECT_TRUE(ParseSampleAudioFormat(mtIn.Get(), &in));
    EXPECT_TRUE(ParseSampleAudioFormat(mtOut.Get(), &out));
    const DWORD rate = in.nSamplesPerSec;
    // Turns a frame position into time, rounded down. Lengths are taken as differences of two
    // positions so that rounding doesn't add up: at 44100 Hz frame 1 is at 226 and frame 2 at 453,
    // so the second frame lasts 227 units.
    auto time = [rate](uint64_t frames) { return REFERENCE_TIME(frames * kUnits / rate); };

    std::vector<BYTE> result;
    // Counts whole frames only; bytes after the last whole frame would not be fed.
    const DWORD cTotal = DWORD(input.size() / in.nBlockAlign);
    DWORD cFed = 0;
    for (size_t iChunk = 0; cFed < cTotal; ++iChunk) {
        // The sizes are used in a cycle and the last chunk is cut to what is left. Reference and
        // the in-place test repeat this same rule so that their pieces match.
        const DWORD cChunk = std::min(setup.chunkFrames[iChunk % setup.chunkFrames.size()], cTotal - cFed);
        const REFERENCE_TIME rtChunk = setup.rtStart + time(cFed);
        // Adopt takes over the reference that Create returns, so pIn is the only holder and the
        // RefCount check below can tell whether the DMO still has one.
        ComPtr<TestBuffer> pIn = ComPtr<TestBuffer>::Adopt(
            TestBuffer::Create(cChunk * in.nBlockAlign, &input[size_t(cFed) * in.nBlockAlign], cChunk * in.nBlockAlign));
        DWORD dwStatus = 0;
        // The chunk before has been drained completely, so the DMO must be ready for input again.
        EXPECT_EQ(pDmo->GetInputStatus(0, &dwStatus), S_OK);
        EXPECT_EQ(dwStatus, DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA));
        EXPECT_EQ(pDmo->ProcessInput(0, pIn.Get(), kAllTimeFlags, rtChunk, time(cFed + cChunk) - time(cFed)), S_OK);
        // One input at a time: a second is refused until the first is drained. The call has no
        // flags and no times, and the checks below show that it leaves the data and times already
        // held as they were.
        EXPECT_EQ(pDmo->ProcessInput(0, pIn.Get(), 0, 0, 0), DMO_E_NOTACCEPTING);

        DWORD cDone = 0;
        for (;;) {
            // Room for the marker byte and cOutFrames frames. The marker puts the output at an odd
            // offset, so the DMO must write from the current length without relying on alignment.
            ComPtr<TestBuffer> pOut = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(1 + setup.cOutFrames * out.nBlockAlign));
            const BYTE marker = 0xA5;
            pOut->Assign({marker});
            // The times start at -1 so that a stamp or length the DMO fails to write is noticed.
            DMO_OUTPUT_DATA_BUFFER db = {pOut.Get(), 0, -1, -1};
            // Starts at a value other than 0, so the check below proves that ProcessOutput writes
            // it.
            DWORD dwReserved = 99;
            EXPECT_EQ(pDmo->ProcessOutput(0, 1, &db, &dwReserved), S_OK);
            EXPECT_EQ(dwReserved, 0u);
            EXPECT_EQ(pOut->Data()[0], marker) << "output must go after the data already there";
            const DWORD cbNew = pOut->Length() - 1;
            EXPECT_EQ(cbNew % out.nBlockAlign, 0u);
            // The frames delivered follow from the bytes added to the buffer, in units of the
            // output frame.
            const DWORD c = cbNew / out.nBlockAlign;
            EXPECT_GT(c, 0u);
            result.insert(result.end(), pOut->Data() + 1, pOut->Data() + pOut->Length());

            EXPECT_TRUE(db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_SYNCPOINT);
            EXPECT_TRUE(db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIME);
            EXPECT_TRUE(db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH);
            // The position is counted from the start of the chunk. In a chunk of 333 frames at
            // 44100 Hz with room for 50, the second output starts at rtChunk + 11337 and the third
            // at rtChunk + 22675.
            EXPECT_EQ(db.rtTimestamp, rtChunk + time(cDone)) << "chunk " << iChunk << " frame " << cDone;
            // The length follows from frame positions, not from a share of the input's length: in
            // the example above the second output lasts 22675 - 11337 = 11338 units.
            EXPECT_EQ(db.rtTimelength, time(cDone + c) - time(cDone));
            cDone += c;
            const bool fIncomplete = (db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) != 0;
            // INCOMPLETE must be set exactly while frames of this chunk are left, since callers
            // use it to decide whether to call again.
            EXPECT_EQ(fIncomplete, cDone < cChunk);
            // An output without data ends the loop too, so a DMO that delivers nothing fails the
            // checks above and doesn't hang the test.
            if (!fIncomplete || c == 0) break;
        }
        EXPECT_EQ(pIn->RefCount(), 1u) << "input buffer kept after its data was delivered";
        cFed += cChunk;
    }
    // With everything drained a further call has nothing to give and returns S_FALSE, even without
    // an output buffer.
    DMO_OUTPUT_DATA_BUFFER db = {nullptr, 0, 0, 0};
    EXPECT_EQ(pDmo->ProcessOutput(0, 1, &db, nullptr), S_FALSE);
    return result;
}

// Drains whatever is held into one large buffer.
std::vector<BYTE> Drain(IMediaObject* pDmo) {
    // The same buffer goes into each call, and output is appended to it. It holds 65536 bytes,
    // which is more than the tests that use it feed in.
    ComPtr<TestBuffer> pOut = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(1 << 16));
    DMO_OUTPUT_DATA_BUFFER db = {pOut.Get(), 0, 0, 0};
    // Ends when nothing more is waiting or when a call returns something other than S_OK, so a
    // full buffer or a DMO with nothing held can't make it loop for ever. With nothing held the
    // result is empty.
    while (pDmo->ProcessOutput(0, 1, &db, nullptr) == S_OK && (db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE)) {
    }
    return pOut->Bytes();
}

// Feeds one buffer without time or sync flags and hands back the result unchecked, so tests can
// expect a refusal. The local reference ends on return; a DMO that still needs the buffer has to
// hold its own.
HRESULT Feed(IMediaObject* pDmo, const std::vector<BYTE>& bytes) {
    ComPtr<TestBuffer> p = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(DWORD(bytes.size()), bytes));
    return pDmo->ProcessInput(0, p.Get(), 0, 0, 0);
}

// Leaves the DMO ready for the next input. State inside the DSP, such as a delay line, carries on
// into the next call.
std::vector<BYTE> FeedAndDrain(IMediaObject* pDmo, const std::vector<BYTE>& bytes) {
    EXPECT_EQ(Feed(pDmo, bytes), S_OK);
    return Drain(pDmo);
}

// --- DSP cores against hand-worked values ----------------------------------

TEST(SampleDspTest, GainRoundsHalfAwayFromZeroAndSaturates) {
    GainParams p;
    GainDsp dsp;
    ASSERT_TRUE(dsp.Configure(MakeSampleFormatPcm16(1, 8000), p));
    // The odd values test the rounding and the two limits test saturation.
    const std::vector<int32_t> in16 = {1000, -1000, 32767, -32768, 3, -3};
    std::vector<BYTE> out(in16.size() * 2);

    p.gain = 0.5;
    // SetParams changes the gain of a configured DSP without a new Configure.
    dsp.SetParams(p);
    dsp.Process(Samples(SampleKind::Pcm16, in16).data(), out.data(), DWORD(in16.size()));
    // Halves go away from zero: 3 becomes 1.5 and then 2, -3 becomes -2, and 32767 becomes 16383.5
    // and then 16384.
    EXPECT_EQ(Values(SampleKind::Pcm16, out), (std::vector<int32_t>{500, -500, 16384, -16384, 2, -2}));

    p.gain = 2.0;
    dsp.SetParams(p);
    dsp.Process(Samples(SampleKind::Pcm16, in16).data(), out.data(), DWORD(in16.size()));
    // 65534 and -65536 don't fit in 16 bits and stop at the limits; the small values double
    // exactly.
    EXPECT_EQ(Values(SampleKind::Pcm16, out), (std::vector<int32_t>{2000, -2000, 32767, -32768, 6, -6}));

    // 24-in-32: saturation at 24 bits, written back sign-extended.
    ASSERT_TRUE(dsp.Configure(MakeSampleFormat24In32(1, 8000), p));
    const std::vector<int32_t> in24 = {8388607, -8388608, -5, 100000};
    std::vector<BYTE> out24(in24.size() * 4);
    // p still holds the gain of 2.0, now passed in by Configure. Clipping at the 24-bit limits
    // shows that the 32-bit container isn't used as headroom.
    dsp.Process(Samples(SampleKind::Pcm24In32, in24).data(), out24.data(), DWORD(in24.size()));
    EXPECT_EQ(Values(SampleKind::Pcm24In32, out24), (std::vector<int32_t>{8388607, -8388608, -10, 200000}));
}

// The gain is the exact product of the sample and the double factor,
// rounded once: checked against 128-bit arithmetic on 24-bit data, where a
// coarse fixed-point factor is many LSB off.
TEST(SampleDspTest, GainIsExactForEveryFactor) {
    // The factors include ones with no exact binary form, one just below 1, ones at and just below
    // 16, and 1e-9, with which even the largest sample rounds to 0.
    const double kGains[] = {0.7, 0.1, 1.0 / 3, 0.9999999, 1.5, 3.7, 15.999999, 16.0, 1e-9, 0.0};
    std::vector<int32_t> in24;
    // The step covers the whole 24-bit range with about four thousand values; the next line adds
    // both limits and the values around zero.
    for (int32_t x = -8388608; x <= 8388607; x += 4099) in24.push_back(x);
    for (int32_t x : {-8388608, 8388607, -1, 1, 5, -5, 0}) in24.push_back(x);
    for (double g : kGains) {
        SCOPED_TRACE(g);
        GainParams p;
        p.gain = g;
        GainDsp dsp;
        ASSERT_TRUE(dsp.Configure(MakeSampleFormat24In32(1, 8000), p));
        std::vector<BYTE> out(in24.size() * 4);
        dsp.Process(Samples(SampleKind::Pcm24In32, in24).data(), out.data(), DWORD(in24.size()));
        const std::vector<int32_t> got = Values(SampleKind::Pcm24In32, out);
        int e = 0;
        // frexp gives g = f * 2^e with f from 0.5 up to 1. A double has 53 significant bits, so f
        // * 2^53 is a whole number and the conversion loses nothing. For g = 1.5, f is 0.75, e is
        // 1 and s is 52.
        const double f = std::frexp(g, &e);
        const unsigned __int128 m = (unsigned __int128)(uint64_t)std::ldexp(f, 53);
        const int s = 53 - e;   // g = m / 2^s
        for (size_t i = 0; i < in24.size(); ++i) {
            const int64_t x = in24[i];
            // The magnitude is at most 2^23 and m is below 2^53, so the product stays below 2^76
            // and fits in 128 bits without rounding.
            const unsigned __int128 mag = (unsigned __int128)(uint64_t)(x < 0 ? -x : x) * m;
            // round half away from zero: floor((mag + 2^(s-1)) / 2^s)
            int64_t r = s >= 127 ? 0 : int64_t((mag + ((unsigned __int128)1 << (s - 1))) >> s);
            // The sign is put back after rounding the magnitude, which makes negative halves go
            // away from zero as well.
            if (x < 0) r = -r;
            // The limits apply after rounding: 8388607 * 16 is far above 24 bits and ends at
            // 8388607.
            r = std::min<int64_t>(std::max<int64_t>(r, -8388608), 8388607);
            ASSERT_EQ(got[i], r) << "x=" << x;
        }
    }
}

// Float gain is the double product rounded once to float, never saturated.
TEST(SampleDspTest, FloatGainRoundsTheDoubleProductOnceAndPassesBeyondFullScale) {
    // The expected floats are compared bit for bit, so each must be the float nearest to the
    // double product. One row multiplies -0.5 by 0 and must keep the minus sign of zero.
    const struct {
        float x;
        double gain;
        float y;
    } cases[] = {
        {0.75f, 2.0, 1.5f}, {-1.0f, 16.0, -16.0f}, {3.0f, 1.0, 3.0f}, {1.0f, 0.1, 0.100000001490116f},
        {-0.5f, 0.0, -0.0f}, {1e-3f, 0.5, 5e-4f},
        // 0.7f * 3 in double is 2.09999990463..., which rounds to 2.0999999f.
        {0.7f, 3.0, 2.0999999f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " * " << c.gain);
        GainParams p;
        p.gain = c.gain;
        GainDsp dsp;
        ASSERT_TRUE(dsp.Configure(MakeSampleFormatFloat(1, 8000), p));
        std::vector<BYTE> out(4);
        dsp.Process(Floats({c.x}).data(), out.data(), 1);
        const float y = FloatValues(out)[0];
        // memcmp compares the bits because == would treat -0.0 and 0.0 as equal.
        EXPECT_EQ(memcmp(&y, &c.y, 4), 0) << y;
    }
}

TEST(SampleDspTest, DelayEchoesWithFeedbackMixAndSaturation) {
    // 1000 Hz and 2 ms: a delay of two frames.
    const SampleAudioFormat f = MakeSampleFormatPcm16(1, 1000);
    // mix isn't set here; the first expected output shows that its default is 1, the echo without
    // the dry input.
    DelayParams p;
    p.delayMs = 2;
    p.feedback = 0.5;
    DelayDsp dsp;
    ASSERT_TRUE(dsp.Configure(f, p));
    EXPECT_EQ(dsp.DelayFrames(), 2u);

    // Mix 1 is the delay line's output alone: the first echo is the input itself.
    const std::vector<int32_t> impulse = {10000, 0, 0, 0, 0, 0};
    std::vector<BYTE> out(impulse.size() * 2);
    dsp.Process(Samples(SampleKind::Pcm16, impulse).data(), out.data(), 6);
    // The impulse comes out two frames later at full height. The line then takes the input plus
    // half the echo, so 5000 follows after another two frames.
    EXPECT_EQ(Values(SampleKind::Pcm16, out), (std::vector<int32_t>{0, 0, 10000, 0, 5000, 0}));

    p.mix = 0.5;
    ASSERT_TRUE(dsp.SetParams(p));
    // Clears the line, which still holds an echo of 2500 from the last run; without this it would
    // come out in the first frame below.
    dsp.Reset();
    dsp.Process(Samples(SampleKind::Pcm16, impulse).data(), out.data(), 6);
    // Each output is half the input plus half the echo: 5000 from the input at frame 0, 5000 from
    // the first echo and 2500 from the second.
    EXPECT_EQ(Values(SampleKind::Pcm16, out), (std::vector<int32_t>{5000, 0, 5000, 0, 2500, 0}));

    // The line saturates, so the echo of a clipped sum is the clipped value.
    p.mix = 1;
    p.feedback = 0.9;
    ASSERT_TRUE(dsp.SetParams(p));
    dsp.Reset();
    const std::vector<int32_t> loud = {30000, 0, 30000, 0, 0, 0, 0, 0};
    out.resize(loud.size() * 2);
    dsp.Process(Samples(SampleKind::Pcm16, loud).data(), out.data(), 8);
    // At frame 2 the line takes 30000 + 0.9 * 30000 = 57000, clipped to 32767, and this comes out
    // at frame 4. It returns as 0.9 * 32767 = 29490 at frame 6.
    EXPECT_EQ(Values(SampleKind::Pcm16, out), (std::vector<int32_t>{0, 0, 30000, 0, 32767, 0, 29490, 0}));

    // Split processing carries the line across calls.
    dsp.Reset();
    std::vector<BYTE> split(16);
    const std::vector<BYTE> in = Samples(SampleKind::Pcm16, loud);
    // A frame is two bytes, so the pieces of 1, 4 and 3 frames start at bytes 0, 2 and 10. Both
    // cuts fall while an echo is on its way and must not change the output.
    dsp.Process(in.data(), split.data(), 1);
    dsp.Process(in.data() + 2, split.data() + 2, 4);
    dsp.Process(in.data() + 10, split.data() + 10, 3);
    EXPECT_EQ(split, out);
}

TEST(SampleDspTest, FloatDelayMixesInDoubleAndItsTailEnds) {
    DelayParams p;
    p.delayMs = 2;
    p.feedback = 0.5;
    p.mix = 1;
    DelayDsp dsp;
    ASSERT_TRUE(dsp.Configure(MakeSampleFormatFloat(1, 1000), p));
    // Beyond full scale passes; the echo halves exactly.
    std::vector<BYTE> out(6 * 4);
    // 4.0 is four times full scale and must come back unclipped, first as 4.0 and then as 2.0.
    dsp.Process(Floats({4.0f, 0, 0, 0, 0, 0}).data(), out.data(), 6);
    EXPECT_EQ(FloatValues(out), (std::vector<float>{0, 0, 4.0f, 0, 2.0f, 0}));

    p.mix = 0.3;
    ASSERT_TRUE(dsp.SetParams(p));
    dsp.Reset();
    std::vector<BYTE> mixed(4 * 4);
    dsp.Process(Floats({0.1f, 0, 0.2f, 0}).data(), mixed.data(), 4);
    // The expected values are worked out in double and rounded to float once. Frame 2 mixes 0.7 of
    // the input 0.2 with 0.3 of the echo of 0.1, about 0.17.
    const double dry = 1.0 - 0.3;
    EXPECT_EQ(FloatValues(mixed), (std::vector<float>{float(dry * double(0.1f)), 0,
                                                      float(dry * double(0.2f) + 0.3 * double(0.1f)), 0}));

    // A non-finite sample is not kept in the line, and the smallest echoes
    // end as silence instead of lingering below the normal range.
    p.mix = 1;
    p.delayMs = 1;
    // The delay is now a single frame, so each output is the line's content from the frame before.
    ASSERT_TRUE(dsp.SetParams(p));
    dsp.Reset();
    std::vector<BYTE> bad(3 * 4);
    // At mix 1 the output is the line alone, so an infinity or NaN that got into it would show one
    // frame later and then keep circulating through the feedback.
    dsp.Process(Floats({INFINITY, NAN, 0}).data(), bad.data(), 3);
    EXPECT_EQ(FloatValues(bad), (std::vector<float>{0, 0, 0}));
    EXPECT_TRUE(dsp.Silent());
    std::vector<float> impulse(200, 0.0f);
    impulse[0] = 1.0f;
    std::vector<BYTE> tail(impulse.size() * 4);
    dsp.Process(Floats(impulse).data(), tail.data(), DWORD(impulse.size()));
    const std::vector<float> t = FloatValues(tail);
    EXPECT_EQ(t[1], 1.0f);
    // With feedback 0.5 and one frame of delay, frame k gives 2^-(k-1). Frame 127 gives 2^-126,
    // the smallest normal float; the next echo would be below the normal range and must be 0.
    EXPECT_EQ(t[127], std::ldexp(1.0f, -126));
    EXPECT_EQ(t[128], 0.0f);
    // Once the echo is cut to 0 the line holds only zeros, which lets a caller know that the tail
    // is over.
    EXPECT_TRUE(dsp.Silent());
}

TEST(SampleDspTest, FloatMonoAndBlockDcWorkInDoubleWithoutSaturation) {
    StereoToMonoDsp mono;
    ASSERT_TRUE(mono.Configure(MakeSampleFormatFloat(2, 8000)));
    const float big = 3.0e38f;   // the float sum would overflow
    std::vector<BYTE> out(3 * 4);
    // Three stereo frames. The second pair adds up to 6.0e38, beyond the largest float of about
    // 3.4e38, so the average comes out right only if the sum is taken in double.
    mono.Process(Floats({1.5f, 1.0f, big, big, -0.25f, 0.75f}).data(), out.data(), 3);
    EXPECT_EQ(FloatValues(out), (std::vector<float>{1.25f, big, 0.25f}));

    BlockDcDsp dc;
    ASSERT_TRUE(dc.Configure(MakeSampleFormatFloat(2, 8000)));
    // Left 1, 2, 3, 6 (mean 3); right 2, 2, 2, 3 (mean 2.25).
    std::vector<BYTE> blk(8 * 4);
    // One Process call is one block: the mean is taken per channel over the four frames of this
    // call and subtracted from each of them.
    dc.Process(Floats({1, 2, 2, 2, 3, 2, 6, 3}).data(), blk.data(), 4);
    EXPECT_EQ(FloatValues(blk), (std::vector<float>{-2, -0.25f, -1, -0.25f, 0, -0.25f, 3, 0.75f}));
}

// The float arithmetic is the same on every build: the Windows client checks
// the same digests.
TEST(SampleDspTest, FloatStagesGiveTheDigestsEveryBuildGives) {
    float_signal::Stages st;
    // Run fills one output for each DSP stage. Each has its own digest, so a mismatch below names
    // the stage whose arithmetic differs.
    ASSERT_TRUE(float_signal::Run(float_signal::Signal(), &st));
    EXPECT_EQ(float_signal::Digest(st.gain), float_signal::kGainDigest);
    EXPECT_EQ(float_signal::Digest(st.delay), float_signal::kDelayDigest);
    EXPECT_EQ(float_signal::Digest(st.mono), float_signal::kMonoDigest);
    EXPECT_EQ(float_signal::Digest(st.blockdc), float_signal::kBlockDcDigest);
}

TEST(SampleDspTest, BlockDcRemovesEachChannelsMean) {
    BlockDcDsp dsp;
    ASSERT_TRUE(dsp.Configure(MakeSampleFormatPcm16(2, 8000)));
    // Left 1,2,3,6 (mean 3); right -1,-1,-1,-2 (mean -1.25 -> -1).
    const std::vector<int32_t> in = {1, -1, 2, -1, 3, -1, 6, -2};
    std::vector<BYTE> out(in.size() * 2);
    dsp.Process(Samples(SampleKind::Pcm16, in).data(), out.data(), 4);
    // The right channel's sum of -5 over 4 frames gives a mean of -1, so its first three samples
    // become 0 and its last -1.
    EXPECT_EQ(Values(SampleKind::Pcm16, out), (std::vector<int32_t>{-2, 0, -1, 0, 0, 0, 3, -1}));

    ASSERT_TRUE(dsp.Configure(MakeSampleFormatPcm16(1, 8000)));
    const std::vector<int32_t> edge = {-32768, 32767, 32767};   // mean 10922
    std::vector<BYTE> outEdge(6);
    dsp.Process(Samples(SampleKind::Pcm16, edge).data(), outEdge.data(), 3);
    // -32768 - 10922 is below the 16-bit range and stops at -32768, while 32767 - 10922 = 21845
    // fits.
    EXPECT_EQ(Values(SampleKind::Pcm16, outEdge), (std::vector<int32_t>{-32768, 21845, 21845}));
}

TEST(SampleDspTest, StereoToMonoAveragesWithFloor) {
    StereoToMonoDsp dsp;
    // Configure reports a channel count it can't handle by returning false; it needs two channels.
    EXPECT_FALSE(dsp.Configure(MakeSampleFormatPcm16(1, 8000)));
    ASSERT_TRUE(dsp.Configure(MakeSampleFormat24In32(2, 8000)));
    const std::vector<int32_t> in = {1, 2, -1, -2, 8388607, 8388607, -8388608, -8388608, 8388607, -8388608};
    std::vector<BYTE> out(5 * 4);
    dsp.Process(Samples(SampleKind::Pcm24In32, in).data(), out.data(), 5);
    // Halves go down here, unlike in the gain: 1.5 becomes 1, -1.5 becomes -2, and the two
    // opposite limits average to -0.5, which becomes -1. Two equal limits come back unchanged, so
    // the sum must not be clipped.
    EXPECT_EQ(Values(SampleKind::Pcm24In32, out), (std::vector<int32_t>{1, -2, 8388607, -8388608, -1}));
}

// --- Table, factories and interfaces ----------------------------------------

TEST_F(SamplesTest, TableEntriesCreateThroughFactoryAndClassObject) {
    ASSERT_EQ(GetSampleDmoCount(), 5u);
    // The index one past the end gives null, so the table can also be walked without the count.
    EXPECT_EQ(GetSampleDmoInfo(GetSampleDmoCount()), nullptr);
    for (DWORD i = 0; i < GetSampleDmoCount(); ++i) {
        const SampleDmoInfo* pInfo = GetSampleDmoInfo(i);
        ASSERT_NE(pInfo, nullptr);
        SCOPED_TRACE(pInfo->pszName);
        // Both lookups, by name and by class ID, must return the very table entry and not just an
        // equal one.
        EXPECT_EQ(FindSampleDmo(pInfo->pszName), pInfo);
        EXPECT_EQ(FindSampleDmo(*pInfo->pclsid), pInfo);
        EXPECT_NE(pInfo->pwszFriendlyName[0], 0);

        ComPtr<IMediaObject> pDmo = Create(*pInfo->pclsid);
        ComPtr<IUnknown> pUnk;
        ComPtr<IQvxSampleParams> pParams;
        ASSERT_EQ(pDmo->QueryInterface(IID_IUnknown, pUnk.PutVoid()), S_OK);
        ASSERT_EQ(pDmo->QueryInterface(IID_IQvxSampleParams, pParams.PutVoid()), S_OK);
        ComPtr<IUnknown> pUnk2;
        ASSERT_EQ(pParams->QueryInterface(IID_IUnknown, pUnk2.PutVoid()), S_OK);
        // COM requires that a query for IUnknown gives the same pointer whichever interface of the
        // object it is made on.
        EXPECT_EQ(pUnk.Get(), pUnk2.Get()) << "one identity";
        DWORD cParams = 99;
        EXPECT_EQ(pParams->GetParameterCount(&cParams), S_OK);
        EXPECT_EQ(cParams, pInfo->cParams);
        // Starts as a non-null pointer so that the check below proves it is set to null when the
        // query fails.
        void* pv = &cParams;
        EXPECT_EQ(pDmo->QueryInterface(IID_IClassFactory, &pv), E_NOINTERFACE);
        EXPECT_EQ(pv, nullptr);

        ComPtr<IClassFactory> pFactory;
        ASSERT_EQ(GetSampleDmoClassObject(*pInfo->pclsid, IID_IClassFactory, pFactory.PutVoid()), S_OK);
        ComPtr<IMediaObject> pMade;
        // A non-null outer object asks for aggregation, which the factory refuses, leaving the
        // output pointer null.
        EXPECT_EQ(pFactory->CreateInstance(pUnk.Get(), IID_IUnknown, pMade.PutVoid()), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(pMade.Get(), nullptr);
        EXPECT_EQ(pFactory->CreateInstance(nullptr, IID_IMediaObject, pMade.PutVoid()), S_OK);
        EXPECT_NE(pMade.Get(), nullptr);
        // Each lock is paired with an unlock, so the test leaves no server lock behind.
        EXPECT_EQ(pFactory->LockServer(TRUE), S_OK);
        EXPECT_EQ(pFactory->LockServer(FALSE), S_OK);
    }
    // An invalid non-null value that is never used as a pointer; it only shows that the failing
    // call writes null.
    IMediaObject* pNone = reinterpret_cast<IMediaObject*>(1);
    EXPECT_EQ(CreateSampleDmo(TestGuid::Unknown, &pNone), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(pNone, nullptr);
    EXPECT_EQ(FindSampleDmo("nonesuch"), nullptr);
}

TEST_F(SamplesTest, RegisteredClassObjectsServeCoCreateInstance) {
    // One cookie per table entry: registration writes into this array and revocation reads it, so
    // its size must follow the table.
    std::vector<DWORD> cookies(GetSampleDmoCount());
    ASSERT_EQ(RegisterSampleDmoClassObjects(cookies.data()), S_OK);
    ComPtr<IMediaObject> pDmo;
    EXPECT_EQ(CoCreateInstance(CLSID_QvxSampleDelay, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                               pDmo.PutVoid()),
              S_OK);
    double value = 0;
    EXPECT_EQ(GetSampleDmoParameter(pDmo.Get(), "delay", &value), S_OK);
    // The delay starts out at 250 ms, which also shows that the object was made with its default
    // parameters.
    EXPECT_EQ(value, 250.0);
    pDmo.Reset();
    // After this the same CoCreateInstance call must fail, which shows that the object above came
    // from the registered class objects.
    RevokeSampleDmoClassObjects(cookies.data());
    EXPECT_NE(CoCreateInstance(CLSID_QvxSampleDelay, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                               pDmo.PutVoid()),
              S_OK);
}

// --- Type negotiation --------------------------------------------------------

TEST_F(SamplesTest, TypeListsOfferPartialInputAndTheAgreeingOutput) {
    const TestType stereo = MakePcmType(2, 44100, 16);
    for (DWORD i = 0; i < GetSampleDmoCount(); ++i) {
        const SampleDmoInfo* pInfo = GetSampleDmoInfo(i);
        SCOPED_TRACE(pInfo->pszName);
        ComPtr<IMediaObject> pDmo = Create(*pInfo->pclsid);
        MediaTypeValue mt;
        // Each DMO has one input and one output stream, both with index 0.
        EXPECT_EQ(pDmo->GetInputType(1, 0, mt.Get()), DMO_E_INVALIDSTREAMINDEX);
        EXPECT_EQ(pDmo->GetOutputType(1, 0, mt.Get()), DMO_E_INVALIDSTREAMINDEX);
        // Without an input type both lists have two entries, 0 and 1.
        EXPECT_EQ(pDmo->GetInputType(0, 2, mt.Get()), DMO_E_NO_MORE_ITEMS);
        EXPECT_EQ(pDmo->GetOutputType(0, 2, mt.Get()), DMO_E_NO_MORE_ITEMS);
        // A null type pointer only asks whether the entry exists.
        EXPECT_EQ(pDmo->GetInputType(0, 0, nullptr), S_OK);
        // Integer PCM, then float; no format before the input type.
        for (DWORD i = 0; i < 2; ++i) {
            for (bool fInput : {true, false}) {
                ASSERT_EQ(fInput ? pDmo->GetInputType(0, i, mt.Get()) : pDmo->GetOutputType(0, i, mt.Get()), S_OK);
                EXPECT_TRUE(IsEqualGUID(mt->majortype, TestGuid::Audio));
                EXPECT_TRUE(IsEqualGUID(mt->subtype, i ? TestGuid::IeeeFloat : TestGuid::Pcm));
                // No format block: the entry names the kind of audio and leaves rate, channels and
                // bits open.
                EXPECT_EQ(mt->cbFormat, 0u);
                EXPECT_EQ(mt->pbFormat, nullptr);
                // Clears the type, so that the next call fills an empty one.
                mt.Clear();
            }
        }

        ASSERT_EQ(pDmo->SetInputType(0, stereo.Get(), 0), S_OK);
        // With the input type known the output list shrinks to the one full type that fits it.
        EXPECT_EQ(pDmo->GetOutputType(0, 1, mt.Get()), DMO_E_NO_MORE_ITEMS);
        ASSERT_EQ(pDmo->GetOutputType(0, 0, mt.Get()), S_OK);
        if (IsEqualCLSID(*pInfo->pclsid, CLSID_QvxSampleStereoToMono)) {
            EXPECT_TRUE(SameType(mt.Get(), MakePcmType(1, 44100, 16).Get()));
        } else {
            EXPECT_TRUE(SameType(mt.Get(), stereo.Get()));
        }
        // The type offered must be one that the DMO itself accepts.
        EXPECT_EQ(pDmo->SetOutputType(0, mt.Get(), DMO_SET_TYPEF_TEST_ONLY), S_OK);
    }
}

// One input type and the verdict expected of each DMO. The order of the letters has to match the
// dmos array in InputTypeAcceptance.
struct AcceptCase {
    const char* name;
    TestType type;
    const char* accepts;   // 'y' or 'n' for gain, delay, blockdc, mono, copy
};

// Builds the types to try. The malformed ones each start from a type that some DMO accepts and
// break one rule, with dependent fields kept in step, so a refusal can be traced to that rule.
std::vector<AcceptCase> AcceptCases() {
    TestType shortBlock = MakePcmType(2, 44100, 16);
    // 14 bytes end right before wBitsPerSample, so the sample size can't be read from the block.
    shortBlock.ResizeFormat(14);
    TestType badAlign = MakePcmType(2, 44100, 16);
    // Two channels of two bytes need a block align of 4.
    badAlign.Wave()->nBlockAlign = 2;
    TestType badAvg = MakePcmType(2, 44100, 16);
    // One more than 44100 * 4 = 176400: the field has to match exactly, not roughly.
    badAvg.Wave()->nAvgBytesPerSec += 1;
    TestType noRate = MakePcmType(2, 44100, 16);
    noRate.Wave()->nSamplesPerSec = 0;
    // The byte rate goes to 0 as well, so it still equals rate times block align and only the zero
    // rate is left to object to.
    noRate.Wave()->nAvgBytesPerSec = 0;
    TestType truncatedExt = MakeExtensible24Type(2, 48000, 32);
    // WAVEFORMATEXTENSIBLE takes 40 bytes, so this block is one byte short.
    truncatedExt.ResizeFormat(39);
    TestType extTagShortBlock = MakeExtensible24Type(2, 48000, 32);
    // 18 bytes are a whole WAVEFORMATEX, but the tag promises the extensible fields after it; they
    // must not be read.
    extTagShortBlock.ResizeFormat(18);
    TestType wrongMajor = MakePcmType(2, 44100, 16);
    wrongMajor.SetMajorType(TestGuid::Video);
    TestType noFormatType = MakePcmType(2, 44100, 16);
    noFormatType.SetFormatType(TestGuid::FormatNone);
    TestType floatDouble = MakeFloatType(2, 44100);
    floatDouble.Wave()->wBitsPerSample = 64;
    // Block align and byte rate are adjusted to 8 bytes a sample, so the type is consistent and
    // only its width is refused.
    floatDouble.Wave()->nBlockAlign = 16;
    floatDouble.Wave()->nAvgBytesPerSec = 16 * 44100;
    TestType floatTagPcmSubtype = MakeFloatType(2, 44100);
    // The subtype of the media type contradicts the tag in the format block.
    floatTagPcmSubtype.SetSubtype(TestGuid::Pcm);
    TestType extFloatPcmSubtype = MakeExtensibleType(2, 44100, 32, 32, TestGuid::IeeeFloat);
    // The same contradiction in extensible form: the SubFormat in the block still says float.
    extFloatPcmSubtype.SetSubtype(TestGuid::Pcm);
    // In these rows gain, delay and block processing take 16-bit, 24-in-32 and 32-bit float at
    // each channel count listed, the mono converter takes the same kinds only in stereo, and the
    // copy also takes 8-bit and packed 24-bit PCM.
    return {
        {"pcm16 stereo", MakePcmType(2, 44100, 16), "yyyyy"},
        {"pcm16 mono 8k", MakePcmType(1, 8000, 16), "yyyny"},
        {"pcm16 6ch 96k", MakePcmType(6, 96000, 16), "yyyny"},
        {"ext pcm16 stereo", MakeExtensibleType(2, 22050, 16, 16), "yyyyy"},
        {"24-in-32 stereo", MakeExtensible24Type(2, 48000, 32), "yyyyy"},
        {"24-in-32 mono", MakeExtensible24Type(1, 48000, 32), "yyyny"},
        {"packed 24", MakePcmType(2, 48000, 24), "nnnny"},
        {"ext packed 24", MakeExtensible24Type(2, 48000, 24), "nnnny"},
        {"8-bit", MakePcmType(3, 11025, 8), "nnnny"},
        {"float", MakeFloatType(2, 44100), "yyyyy"},
        {"float mono", MakeFloatType(1, 48000), "yyyny"},
        {"ext float", MakeExtensibleType(2, 44100, 32, 32, TestGuid::IeeeFloat), "yyyyy"},
        {"float of 64 bits", floatDouble, "nnnnn"},
        {"float tag, pcm subtype", floatTagPcmSubtype, "nnnnn"},
        {"ext float, pcm subtype", extFloatPcmSubtype, "nnnnn"},
        {"ext float, 24 valid bits", MakeExtensibleType(2, 44100, 32, 24, TestGuid::IeeeFloat), "nnnnn"},
        {"non-wave", MakeNonWaveType(), "nnnnn"},
        {"wrong major type", wrongMajor, "nnnnn"},
        {"wrong format type", noFormatType, "nnnnn"},
        {"block of 14 bytes", shortBlock, "nnnnn"},
        {"extensible cut to 39 bytes", truncatedExt, "nnnnn"},
        {"extensible tag in 18 bytes", extTagShortBlock, "nnnnn"},
        {"block align wrong", badAlign, "nnnnn"},
        {"bytes per second wrong", badAvg, "nnnnn"},
        {"rate 0", noRate, "nnnnn"},
    };
}

TEST_F(SamplesTest, InputTypeAcceptance) {
    // Same order as the letters in AcceptCase::accepts; change both together.
    const CLSID* dmos[] = {&CLSID_QvxSampleGain, &CLSID_QvxSampleDelay, &CLSID_QvxSampleBlockDc,
                           &CLSID_QvxSampleStereoToMono, &CLSID_QvxSampleCopy};
    for (const AcceptCase& c : AcceptCases()) {
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(std::string(c.name) + " / " + FindSampleDmo(*dmos[i])->pszName);
            const bool expected = c.accepts[i] == 'y';
            // A new object for each pair, so no type set earlier can influence the verdict.
            ComPtr<IMediaObject> pDmo = Create(*dmos[i]);
            // The trial call must give the same verdict as the real one below and leave the object
            // without a type.
            EXPECT_EQ(pDmo->SetInputType(0, c.type.Get(), DMO_SET_TYPEF_TEST_ONLY),
                      expected ? S_OK : DMO_E_TYPE_NOT_ACCEPTED);
            MediaTypeValue mt;
            EXPECT_EQ(pDmo->GetInputCurrentType(0, mt.Get()), DMO_E_TYPE_NOT_SET) << "test only sets nothing";
            EXPECT_EQ(pDmo->SetInputType(0, c.type.Get(), 0), expected ? S_OK : DMO_E_TYPE_NOT_ACCEPTED);
            if (expected) {
                ASSERT_EQ(pDmo->GetInputCurrentType(0, mt.Get()), S_OK);
                // The type read back must match the one set, its format block included.
                EXPECT_TRUE(SameType(mt.Get(), c.type.Get()));
            }
        }
    }
}

TEST_F(SamplesTest, SetTypeArgumentsAndClear) {
    ComPtr<IMediaObject> pDmo = Create(CLSID_QvxSampleGain);
    const TestType t = MakePcmType(2, 44100, 16);
    EXPECT_EQ(pDmo->SetInputType(1, t.Get(), 0), DMO_E_INVALIDSTREAMINDEX);
    EXPECT_EQ(pDmo->SetOutputType(1, t.Get(), 0), DMO_E_INVALIDSTREAMINDEX);
    // A flag bit that is neither TEST_ONLY nor CLEAR is refused.
    EXPECT_EQ(pDmo->SetInputType(0, t.Get(), 0x4), E_INVALIDARG);
    // A null type is allowed only together with the CLEAR flag, as the calls further down show.
    EXPECT_EQ(pDmo->SetInputType(0, nullptr, 0), E_POINTER);
    EXPECT_EQ(pDmo->GetInputCurrentType(0, nullptr), E_POINTER);

    ASSERT_EQ(pDmo->SetInputType(0, t.Get(), 0), S_OK);
    ASSERT_EQ(pDmo->SetOutputType(0, t.Get(), 0), S_OK);
    // CLEAR with TEST_ONLY only asks whether clearing would work; the type must still be there
    // afterwards.
    EXPECT_EQ(pDmo->SetOutputType(0, nullptr, DMO_SET_TYPEF_CLEAR | DMO_SET_TYPEF_TEST_ONLY), S_OK);
    MediaTypeValue mt;
    EXPECT_EQ(pDmo->GetOutputCurrentType(0, mt.Get()), S_OK);
    mt.Clear();
    EXPECT_EQ(pDmo->SetOutputType(0, nullptr, DMO_SET_TYPEF_CLEAR), S_OK);
    EXPECT_EQ(pDmo->GetOutputCurrentType(0, mt.Get()), DMO_E_TYPE_NOT_SET);
    // After clearing, the object is back in its first state and reports that no type is set.
    EXPECT_EQ(pDmo->SetInputType(0, nullptr, DMO_SET_TYPEF_CLEAR), S_OK);
    EXPECT_EQ(pDmo->GetInputCurrentType(0, mt.Get()), DMO_E_TYPE_NOT_SET);
}

TEST_F(SamplesTest, SetInputTypeOutOfMemoryLeavesTypeUnset) {
    ComPtr<IMediaObject> pDmo = Create(CLSID_QvxSampleGain);
    const TestType t = MakePcmType(2, 44100, 16);
    // Makes the next task memory allocation fail, here one that SetInputType needs to keep the
    // type. The call with 0 below turns this off again.
    QvxTaskMemFailAfter(1);
    EXPECT_EQ(pDmo->SetInputType(0, t.Get(), 0), E_OUTOFMEMORY);
    QvxTaskMemFailAfter(0);
    MediaTypeValue mt;
    EXPECT_EQ(pDmo->GetInputCurrentType(0, mt.Get()), DMO_E_TYPE_NOT_SET);
    // The failure must leave no trace: the same call works once memory is available.
    EXPECT_EQ(pDmo->SetInputType(0, t.Get(), 0), S_OK);
}

// Each output type is tried against a 16-bit stereo input at 44.1 kHz. Rate and sample kind must
// match it, and so must the channel count, except that the mono converter wants one channel.
TEST_F(SamplesTest, OutputMustAgreeWithInput) {
    const TestType stereo = MakePcmType(2, 44100, 16);
    const TestType stereoExt = MakeExtensibleType(2, 44100, 16, 16);
    struct Case {
        const CLSID* pclsid;
        TestType out;
        bool accepted;
    } cases[] = {
        {&CLSID_QvxSampleGain, stereo, true},
        {&CLSID_QvxSampleGain, stereoExt, true},   // same layout, other tag
        {&CLSID_QvxSampleGain, MakePcmType(2, 48000, 16), false},
        {&CLSID_QvxSampleGain, MakePcmType(1, 44100, 16), false},
        {&CLSID_QvxSampleGain, MakeExtensible24Type(2, 44100, 32), false},
        {&CLSID_QvxSampleGain, MakeFloatType(2, 44100), false},
        {&CLSID_QvxSampleCopy, MakePcmType(2, 44100, 8), false},
        {&CLSID_QvxSampleStereoToMono, MakePcmType(1, 44100, 16), true},
        {&CLSID_QvxSampleStereoToMono, stereo, false},
        {&CLSID_QvxSampleStereoToMono, MakePcmType(1, 48000, 16), false},
        {&CLSID_QvxSampleStereoToMono, MakeExtensible24Type(1, 44100, 32), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << FindSampleDmo(*c.pclsid)->pszName << " out " << c.out.Wave()->nChannels
                                        << "ch " << c.out.Wave()->nSamplesPerSec << " bits "
                                        << c.out.Wave()->wBitsPerSample);
        ComPtr<IMediaObject> pDmo = Create(*c.pclsid);
        ASSERT_EQ(pDmo->SetInputType(0, stereo.Get(), 0), S_OK);
        const HRESULT expected = c.accepted ? S_OK : DMO_E_TYPE_NOT_ACCEPTED;
        // Trial and real call must agree, and the trial comes first so that it can't profit from a
        // type already set.
        EXPECT_EQ(pDmo->SetOutputType(0, c.out.Get(), DMO_SET_TYPEF_TEST_ONLY), expected);
        EXPECT_EQ(pDmo->SetOutputType(0, c.out.Get(), 0), expected);
    }
}

TEST_F(SamplesTest, ConverterOffersOnlyTheMonoFormOfItsInput) {
    ComPtr<IMediaObject> pDmo = Create(CLSID_QvxSampleStereoToMono);
    // Before any input: a mono output alone is fine, stereo is not.
    EXPECT_EQ(pDmo->SetOutputType(0, MakePcmType(2, 32000, 16).Get(), 0), DMO_E_TYPE_NOT_ACCEPTED);
    // With no input type set the output is checked on its own, so the two types can be set in
    // either order.
    ASSERT_EQ(pDmo->SetOutputType(0, MakePcmType(1, 32000, 16).Get(), 0), S_OK);
    // A matching input keeps it; one at another rate drops it.
    ASSERT_EQ(pDmo->SetInputType(0, MakePcmType(2, 32000, 16).Get(), 0), S_OK);
    MediaTypeValue mt;
    EXPECT_EQ(pDmo->GetOutputCurrentType(0, mt.Get()), S_OK);
    mt.Clear();
    ASSERT_EQ(pDmo->SetInputType(0, MakePcmType(2, 44100, 16).Get(), 0), S_OK);
    // SetInputType succeeds and drops the output type that no longer fits, so a client that
    // changes the input has to set the output again before streaming.
    EXPECT_EQ(pDmo->GetOutputCurrentType(0, mt.Get()), DMO_E_TYPE_NOT_SET);

    // The 24-in-32 input gets the 24-in-32 mono form.
    ASSERT_EQ(pDmo->SetInputType(0, MakeExtensible24Type(2, 96000, 32).Get(), 0), S_OK);
    ASSERT_EQ(pDmo->GetOutputType(0, 0, mt.Get()), S_OK);
    // A copy of the offered type, which gives access to its wave fields while mt is kept for
    // SetOutputType below.
    TestType offered(*mt.Get());
    ASSERT_NE(offered.Extensible(), nullptr);
    EXPECT_EQ(offered.Wave()->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(offered.Wave()->nChannels, 1);
    EXPECT_EQ(offered.Wave()->nSamplesPerSec, 96000u);
    // One channel in a four-byte container, so the frame is half of the input's eight bytes.
    EXPECT_EQ(offered.Wave()->nBlockAlign, 4);
    EXPECT_EQ(offered.Wave()->nAvgBytesPerSec, 4u * 96000);
    EXPECT_EQ(offered.Wave()->wBitsPerSample, 24);
    EXPECT_EQ(offered.Extensible()->Samples.wValidBitsPerSample, 32);
    EXPECT_TRUE(IsEqualGUID(offered.Extensible()->SubFormat, TestGuid::Pcm));
    EXPECT_EQ(pDmo->SetOutputType(0, mt.Get(), 0), S_OK);

    // Float stereo gets float mono, with its tag or sub-format.
    mt.Clear();
    ASSERT_EQ(pDmo->SetInputType(0, MakeFloatType(2, 44100).Get(), 0), S_OK);
    ASSERT_EQ(pDmo->GetOutputType(0, 0, mt.Get()), S_OK);
    // The mono form keeps the plain float tag of its input; the extensible input below gets an
    // extensible output.
    EXPECT_TRUE(SameType(mt.Get(), MakeFloatType(1, 44100).Get()));
    mt.Clear();
    ASSERT_EQ(pDmo->SetInputType(0, MakeExtensibleType(2, 44100, 32, 32, TestGuid::IeeeFloat).Get(), 0), S_OK);
    ASSERT_EQ(pDmo->GetOutputType(0, 0, mt.Get()), S_OK);
    EXPECT_TRUE(SameType(mt.Get(), MakeExtensibleType(1, 44100, 32, 32, TestGuid::IeeeFloat).Get()));
    // 16-bit PCM is refused although rate and channel count fit, because the DMO doesn't convert
    // between sample kinds.
    EXPECT_EQ(pDmo->SetOutputType(0, MakePcmType(1, 44100, 16).Get(), 0), DMO_E_TYPE_NOT_ACCEPTED);
}

// --- Size and stream information ---------------------------------------------

TEST_F(SamplesTest, SizeInfoCountsWholeFramesAndBlocks) {
    DWORD cb = 0, cbLook = 0, cbAlign = 0;
    ComPtr<IMediaObject> pDmo = Create(CLSID_QvxSampleBlockDc);
    // Sizes follow from the format, so there are none to report before the types are set.
    EXPECT_EQ(pDmo->GetInputSizeInfo(0, &cb, &cbLook, &cbAlign), DMO_E_TYPE_NOT_SET);
    EXPECT_EQ(pDmo->GetOutputSizeInfo(0, &cb, &cbAlign), DMO_E_TYPE_NOT_SET);
    // The stream index is checked before the missing type is reported.
    EXPECT_EQ(pDmo->GetInputSizeInfo(1, &cb, &cbLook, &cbAlign), DMO_E_INVALIDSTREAMINDEX);

    // Expected sizes are one frame, such as 3 channels * 4 bytes = 12 or 3 * 3 = 9 for packed
    // 24-bit. The block DMO reports a whole block: its default of 256 frames * 4 bytes = 1024.
    struct Case {
        const CLSID* pclsid;
        TestType in;
        DWORD cbIn, cbOut, dwInFlags;
    } cases[] = {
        {&CLSID_QvxSampleGain, MakePcmType(2, 44100, 16), 4, 4, DMO_INPUT_STREAMF_WHOLE_SAMPLES},
        {&CLSID_QvxSampleDelay, MakeExtensible24Type(3, 44100, 32), 12, 12, DMO_INPUT_STREAMF_WHOLE_SAMPLES},
        {&CLSID_QvxSampleStereoToMono, MakeExtensible24Type(2, 44100, 32), 8, 4, DMO_INPUT_STREAMF_WHOLE_SAMPLES},
        {&CLSID_QvxSampleCopy, MakePcmType(3, 44100, 24), 9, 9, DMO_INPUT_STREAMF_WHOLE_SAMPLES},
        {&CLSID_QvxSampleBlockDc, MakePcmType(2, 44100, 16), 1024, 1024,
         DMO_INPUT_STREAMF_WHOLE_SAMPLES | DMO_INPUT_STREAMF_SINGLE_SAMPLE_PER_BUFFER |
             DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FindSampleDmo(*c.pclsid)->pszName);
        ComPtr<IMediaObject> p = CreateWithTypes(*c.pclsid, c.in);
        ASSERT_EQ(p->GetInputSizeInfo(0, &cb, &cbLook, &cbAlign), S_OK);
        EXPECT_EQ(cb, c.cbIn);
        // No look-ahead is needed and buffers may start at any address.
        EXPECT_EQ(cbLook, 0u);
        EXPECT_EQ(cbAlign, 1u);
        ASSERT_EQ(p->GetOutputSizeInfo(0, &cb, &cbAlign), S_OK);
        EXPECT_EQ(cb, c.cbOut);
        DWORD dwFlags = 0;
        ASSERT_EQ(p->GetInputStreamInfo(0, &dwFlags), S_OK);
        EXPECT_EQ(dwFlags, c.dwInFlags);
        ASSERT_EQ(p->GetOutputStreamInfo(0, &dwFlags), S_OK);
        EXPECT_EQ(dwFlags, DWORD(DMO_OUTPUT_STREAMF_WHOLE_SAMPLES));
    }

    ComPtr<IMediaObject> pBlock = CreateWithTypes(CLSID_QvxSampleBlockDc, MakePcmType(2, 44100, 16));
    // Changing the block length after the types are set must show in the sizes at once: 100 frames
    // * 4 bytes = 400.
    ASSERT_EQ(SetSampleDmoParameter(pBlock.Get(), "block", 100), S_OK);
    ASSERT_EQ(pBlock->GetInputSizeInfo(0, &cb, &cbLook, &cbAlign), S_OK);
    EXPECT_EQ(cb, 400u);
}

// --- Streaming against the DSP -------------------------------------------------

enum class Dsp { Gain, Delay, BlockDc, Mono, Copy };

// One streaming run. The parameters go by name to both the DMO and the reference DSP, so the two
// are set up the same way, and setup decides how the data is cut.
struct StreamCase {
    const char* name;
    Dsp dsp;
    TestType type;
    std::vector<std::pair<const char*, double>> params;
    StreamSetup setup;
};

// Returns references to the global class IDs, so the result stays valid; the default branch serves
// the copy.
const CLSID& ClsidOf(Dsp d) {
    switch (d) {
    case Dsp::Gain: return CLSID_QvxSampleGain;
    case Dsp::Delay: return CLSID_QvxSampleDelay;
    case Dsp::BlockDc: return CLSID_QvxSampleBlockDc;
    case Dsp::Mono: return CLSID_QvxSampleStereoToMono;
    default: return CLSID_QvxSampleCopy;
    }
}

// The case's processing applied directly; the block DSP takes the same blocks
// as the DMO's input buffers.
std::vector<BYTE> Reference(const StreamCase& c, const std::vector<BYTE>& input) {
    const SampleAudioFormat f = FormatOf(c.type);
    const DWORD cFrames = DWORD(input.size() / f.nBlockAlign);
    // Output is as long as the input in all cases except mono, which shrinks it below.
    std::vector<BYTE> out(input.size());
    switch (c.dsp) {
    case Dsp::Gain: {
        GainParams p;
        // The same names and values as on the DMO; a name the parameter struct doesn't know fails
        // here.
        for (const auto& kv : c.params) EXPECT_EQ(p.Set(kv.first, kv.second), S_OK);
        GainDsp dsp;
        EXPECT_TRUE(dsp.Configure(f, p));
        // One call for the whole signal. This equals the DMO's piecewise output because gain has
        // no memory between frames and the delay carries its line across calls.
        dsp.Process(input.data(), out.data(), cFrames);
        break;
    }
    case Dsp::Delay: {
        DelayParams p;
        for (const auto& kv : c.params) EXPECT_EQ(p.Set(kv.first, kv.second), S_OK);
        DelayDsp dsp;
        EXPECT_TRUE(dsp.Configure(f, p));
        dsp.Process(input.data(), out.data(), cFrames);
        break;
    }
    case Dsp::BlockDc: {
        BlockDcDsp dsp;
        EXPECT_TRUE(dsp.Configure(f));
        // The mean depends on where blocks begin and end, so the cuts repeat the rule in Stream,
        // the shortened last chunk included.
        for (DWORD done = 0, i = 0; done < cFrames; ++i) {
            const DWORD n = std::min(c.setup.chunkFrames[i % c.setup.chunkFrames.size()], cFrames - done);
            dsp.Process(&input[size_t(done) * f.nBlockAlign], &out[size_t(done) * f.nBlockAlign], n);
            done += n;
        }
        break;
    }
    case Dsp::Mono: {
        StereoToMonoDsp dsp;
        EXPECT_TRUE(dsp.Configure(f));
        // Two channels become one at the same sample size, so half the bytes remain.
        out.resize(input.size() / 2);
        dsp.Process(input.data(), out.data(), cFrames);
        break;
    }
    case Dsp::Copy:
        out = input;
        break;
    }
    return out;
}

// Chunk sizes lie below, at and above the output room, so some chunks leave in one piece and
// others in several. In the 8 kHz delay cases 10 ms are 80 frames, and chunks of 79, 80 and 81 put
// the buffer edges around the delay length.
std::vector<StreamCase> StreamCases() {
    // The last braces of a row are the StreamSetup: chunk sizes, output room in frames and start
    // time. Block processing rows keep their chunks within the block length, 256 frames unless the
    // row sets another.
    return {
        {"gain 0.5 pcm16 44.1k", Dsp::Gain, MakePcmType(2, 44100, 16), {{"gain", 0.5}}, {{1, 7, 64, 333}, 50, 0}},
        {"gain 3.7 24-in-32", Dsp::Gain, MakeExtensible24Type(2, 48000, 32), {{"gain", 3.7}}, {{500}, 128, 777}},
        {"delay pcm16 8k", Dsp::Delay, MakePcmType(2, 8000, 16),
         {{"delay", 10}, {"feedback", 0.9}, {"mix", 0.7}}, {{3, 79, 80, 81, 200}, 33, 5000}},
        {"delay 24-in-32 mono", Dsp::Delay, MakeExtensible24Type(1, 16000, 32),
         {{"delay", 3}, {"feedback", 0.95}}, {{17, 250}, 1000, 0}},
        {"blockdc pcm16", Dsp::BlockDc, MakePcmType(2, 44100, 16), {}, {{256}, 100, 0}},
        {"blockdc 24-in-32 block 64", Dsp::BlockDc, MakeExtensible24Type(3, 22050, 32), {{"block", 64}},
         {{64}, 64, 0}},
        {"mono pcm16", Dsp::Mono, MakePcmType(2, 44100, 16), {}, {{1, 100, 1000}, 77, 0}},
        {"mono 24-in-32", Dsp::Mono, MakeExtensible24Type(2, 8000, 32), {}, {{300}, 300, 0}},
        {"copy 8-bit 3ch", Dsp::Copy, MakePcmType(3, 11025, 8), {}, {{5, 400}, 64, 0}},
        {"gain 0.7 float", Dsp::Gain, MakeFloatType(2, 44100), {{"gain", 0.7}}, {{1, 7, 64, 333}, 50, 0}},
        {"gain 3.7 ext float", Dsp::Gain, MakeExtensibleType(6, 48000, 32, 32, TestGuid::IeeeFloat),
         {{"gain", 3.7}}, {{500}, 128, 777}},
        {"copy float", Dsp::Copy, MakeFloatType(2, 44100), {}, {{5, 400}, 64, 0}},
        {"delay float", Dsp::Delay, MakeFloatType(2, 8000), {{"delay", 10}, {"feedback", 0.9}, {"mix", 0.7}},
         {{3, 79, 80, 81, 200}, 33, 5000}},
        {"delay ext float 6ch", Dsp::Delay, MakeExtensibleType(6, 16000, 32, 32, TestGuid::IeeeFloat),
         {{"delay", 3}, {"feedback", 0.95}}, {{17, 250}, 1000, 0}},
        {"blockdc float", Dsp::BlockDc, MakeFloatType(2, 44100), {{"block", 100}}, {{100}, 64, 0}},
        {"blockdc ext float", Dsp::BlockDc, MakeExtensibleType(3, 22050, 32, 32, TestGuid::IeeeFloat), {},
         {{256}, 300, 0}},
        {"mono float", Dsp::Mono, MakeFloatType(2, 44100), {}, {{1, 100, 1000}, 77, 0}},
        {"mono ext float", Dsp::Mono, MakeExtensibleType(2, 48000, 32, 32, TestGuid::IeeeFloat), {}, {{300}, 300, 0}},
    };
}

TEST_F(SamplesTest, StreamingMatchesTheDspSampleForSample) {
    // Not a multiple of the chunk cycles used, so each case ends with a shortened chunk.
    const DWORD cFrames = 2345;
    for (const StreamCase& c : StreamCases()) {
        SCOPED_TRACE(c.name);
        ComPtr<IMediaObject> pDmo = Create(ClsidOf(c.dsp));
        // Parameters are set before the types here, while other tests set them afterwards; both
        // orders must work.
        for (const auto& kv : c.params) ASSERT_EQ(SetSampleDmoParameter(pDmo.Get(), kv.first, kv.second), S_OK);
        ASSERT_EQ(pDmo->SetInputType(0, c.type.Get(), 0), S_OK);
        MediaTypeValue mt;
        ASSERT_EQ(pDmo->GetOutputType(0, 0, mt.Get()), S_OK);
        ASSERT_EQ(pDmo->SetOutputType(0, mt.Get(), 0), S_OK);

        const std::vector<BYTE> input = Signal(FormatOf(c.type), cFrames);
        const std::vector<BYTE> expected = Reference(c, input);
        const std::vector<BYTE> got = Stream(pDmo.Get(), input, c.setup);
        ASSERT_EQ(got.size(), expected.size());
        // Comparing first and checking the bool keeps a failure message short where EXPECT_EQ
        // would print both byte vectors.
        EXPECT_TRUE(got == expected) << "output differs from the DSP";

        // The same data in place, in the same pieces, on a second object.
        ComPtr<IMediaObject> pOther = Create(ClsidOf(c.dsp));
        ComPtr<IMediaObjectInPlace> pInPlace;
        const HRESULT hrQuery = pOther->QueryInterface(IID_IMediaObjectInPlace, pInPlace.PutVoid());
        // Gain, delay and copy offer the in-place interface. The mono converter can't work in
        // place with its output half the size, and the block DMO doesn't offer it either.
        const bool fOffers = c.dsp == Dsp::Gain || c.dsp == Dsp::Delay || c.dsp == Dsp::Copy;
        ASSERT_EQ(hrQuery, fOffers ? S_OK : E_NOINTERFACE);
        if (!fOffers) continue;
        for (const auto& kv : c.params) ASSERT_EQ(SetSampleDmoParameter(pOther.Get(), kv.first, kv.second), S_OK);
        ASSERT_EQ(pOther->SetInputType(0, c.type.Get(), 0), S_OK);
        // mt is the output type taken from the first object, so both objects run with equal types.
        ASSERT_EQ(pOther->SetOutputType(0, mt.Get(), 0), S_OK);
        // A copy, because Process overwrites the buffer it is given.
        std::vector<BYTE> data = input;
        const DWORD cbFrame = FormatOf(c.type).nBlockAlign;
        for (DWORD done = 0, i = 0; done < cFrames; ++i) {
            const DWORD n = std::min(c.setup.chunkFrames[i % c.setup.chunkFrames.size()], cFrames - done);
            const HRESULT hr = pInPlace->Process(n * cbFrame, &data[size_t(done) * cbFrame], c.setup.rtStart, 0);
            // S_FALSE is a success too: it says that the DMO still has a tail to give, as the
            // delay does.
            ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << hr;
            done += n;
        }
        // Compared with the streamed output, which has already been checked against the DSP.
        EXPECT_TRUE(data == got) << "in place differs from streaming";
    }
}

// --- In-place face -------------------------------------------------------------

ComPtr<IMediaObjectInPlace> InPlaceOf(IMediaObject* pDmo) {
    // Gets the second interface of the same object, so types and parameters set on pDmo apply to
    // it. If the query fails the result is null, and callers check it before use.
    ComPtr<IMediaObjectInPlace> p;
    EXPECT_EQ(pDmo->QueryInterface(IID_IMediaObjectInPlace, p.PutVoid()), S_OK);
    return p;
}

TEST_F(SamplesTest, InPlaceRefusalsAndLatency) {
    ComPtr<IMediaObject> pDmo = Create(CLSID_QvxSampleGain);
    ComPtr<IMediaObjectInPlace> p = InPlaceOf(pDmo.Get());
    ASSERT_TRUE(p);
    ComPtr<IUnknown> pUnk1, pUnk2;
    ASSERT_EQ(pDmo->QueryInterface(IID_IUnknown, pUnk1.PutVoid()), S_OK);
    ASSERT_EQ(p->QueryInterface(IID_IUnknown, pUnk2.PutVoid()), S_OK);
    EXPECT_EQ(pUnk1.Get(), pUnk2.Get()) << "one identity";

    std::vector<BYTE> data = Samples(SampleKind::Pcm16, {100, -100, 7, 9});
    // In-place processing needs both types as well, and the refusals here come one by one as they
    // are set.
    EXPECT_EQ(p->Process(8, data.data(), 0, 0), DMO_E_TYPE_NOT_SET);
    const TestType t = MakePcmType(2, 8000, 16);
    ASSERT_EQ(pDmo->SetInputType(0, t.Get(), 0), S_OK);
    EXPECT_EQ(p->Process(8, data.data(), 0, 0), DMO_E_TYPE_NOT_SET) << "output type not set";
    ASSERT_EQ(pDmo->SetOutputType(0, t.Get(), 0), S_OK);
    // A stereo 16-bit frame is four bytes, so six bytes end in the middle of a frame.
    EXPECT_EQ(p->Process(6, data.data(), 0, 0), E_INVALIDARG) << "partial frame";
    EXPECT_EQ(p->Process(8, data.data(), 0, 0x2), E_INVALIDARG);
    EXPECT_EQ(p->Process(8, nullptr, 0, 0), E_POINTER);
    // With a size of zero nothing is read or written, so even a null pointer is fine.
    EXPECT_EQ(p->Process(0, nullptr, 0, 0), S_OK);
    EXPECT_EQ(data, Samples(SampleKind::Pcm16, {100, -100, 7, 9})) << "refusals change nothing";

    // Streamed input still held comes out first.
    ASSERT_EQ(Feed(pDmo.Get(), Samples(SampleKind::Pcm16, {1, 2})), S_OK);
    // Processing in place now would let this data overtake the streamed input, so it is refused
    // until that has been drained.
    EXPECT_EQ(p->Process(8, data.data(), 0, 0), DMO_E_NOTACCEPTING);
    EXPECT_EQ(Drain(pDmo.Get()), Samples(SampleKind::Pcm16, {1, 2}));
    ASSERT_EQ(SetSampleDmoParameter(pDmo.Get(), "gain", 2), S_OK);
    EXPECT_EQ(p->Process(8, data.data(), 0, 0), S_OK);
    // The gain of 2, set with the types in place, applies to the very next call.
    EXPECT_EQ(data, Samples(SampleKind::Pcm16, {200, -200, 14, 18}));

    // Starts at -1 so that the 0 below is known to come from the call.
    REFERENCE_TIME rt = -1;
    EXPECT_EQ(p->GetLatency(&rt), S_OK);
    EXPECT_EQ(rt, 0);
    EXPECT_EQ(p->GetLatency(nullptr), E_POINTER);
}

// DMO_INPLACE_ZERO: the delay still rings out its tail and says so with
// S_FALSE until the line is silent; the gain has nothing to do.
TEST_F(SamplesTest, InPlaceSilenceLetsTheDelayRingOut) {
    const TestType t = MakePcmType(1, 1000, 16);
    ComPtr<IMediaObject> pDelay = Create(CLSID_QvxSampleDelay);
    ASSERT_EQ(SetSampleDmoParameter(pDelay.Get(), "delay", 2), S_OK);
    ASSERT_EQ(SetSampleDmoParameter(pDelay.Get(), "feedback", 0.4), S_OK);
    ASSERT_EQ(pDelay->SetInputType(0, t.Get(), 0), S_OK);
    ASSERT_EQ(pDelay->SetOutputType(0, t.Get(), 0), S_OK);
    ComPtr<IMediaObjectInPlace> p = InPlaceOf(pDelay.Get());
    ASSERT_TRUE(p);

    std::vector<BYTE> silence = Samples(SampleKind::Pcm16, {0, 0});
    // S_OK says that no tail is left: the line is empty and silence in gives silence out.
    EXPECT_EQ(p->Process(4, silence.data(), 0, DMO_INPLACE_ZERO), S_OK) << "nothing held yet";
    std::vector<BYTE> impulse = Samples(SampleKind::Pcm16, {8000, 0});
    // Two frames a call and a delay of two frames: the impulse is now in the line, so the call
    // reports a tail with S_FALSE.
    EXPECT_EQ(p->Process(4, impulse.data(), 0, 0), S_FALSE);
    // The impulse, then echoes of 0.4 each; the tail is out once the line holds only zeros.
    std::vector<int32_t> tail;
    HRESULT hr = S_FALSE;
    // The limit of 40 calls stops the test if the tail doesn't end; hr then stays S_FALSE and
    // fails the check below.
    for (int i = 0; i < 40 && hr == S_FALSE; ++i) {
        std::vector<BYTE> zeros = Samples(SampleKind::Pcm16, {0, 0});
        hr = p->Process(4, zeros.data(), 0, DMO_INPLACE_ZERO);
        // The impulse was the first of its two frames and the delay equals one call, so each echo
        // is the first sample of a call. Rounded to whole samples they run 8000, 3200, 1280, 512
        // and so on.
        tail.push_back(Values(SampleKind::Pcm16, zeros)[0]);
    }
    EXPECT_EQ(hr, S_OK);
    ASSERT_GE(tail.size(), 3u);
    EXPECT_EQ(std::vector<int32_t>(tail.begin(), tail.begin() + 3), (std::vector<int32_t>{8000, 3200, 1280}));
    // The call that gives the last nonzero echo is also the one that leaves only zeros in the
    // line, so S_OK comes with it and not one call later.
    EXPECT_NE(tail.back(), 0) << "S_OK comes with the last echo out";
    std::vector<BYTE> after = Samples(SampleKind::Pcm16, {0, 0});
    EXPECT_EQ(p->Process(4, after.data(), 0, DMO_INPLACE_ZERO), S_OK);
    EXPECT_EQ(after, Samples(SampleKind::Pcm16, {0, 0}));

    ComPtr<IMediaObject> pGain = CreateWithTypes(CLSID_QvxSampleGain, t);
    ASSERT_EQ(SetSampleDmoParameter(pGain.Get(), "gain", 2), S_OK);
    std::vector<BYTE> zeros = Samples(SampleKind::Pcm16, {0, 0});
    // The gain keeps nothing between calls, so zeros stay zeros and there is no tail to report.
    EXPECT_EQ(InPlaceOf(pGain.Get())->Process(4, zeros.data(), 0, DMO_INPLACE_ZERO), S_OK);
    EXPECT_EQ(zeros, Samples(SampleKind::Pcm16, {0, 0}));
}

// DMO_INPLACE_ZERO stands for silence whatever the buffer holds: the result
// is the one a buffer of zeros gives, for a member that rings as well.
TEST_F(SamplesTest, InPlaceZeroIgnoresTheBuffersBytes) {
    const TestType t = MakeFloatType(2, 1000);
    for (const CLSID* pclsid : {&CLSID_QvxSampleGain, &CLSID_QvxSampleDelay, &CLSID_QvxSampleCopy}) {
        // Two equal objects: one gets noise together with the flag, the other real zeros, and they
        // must stay in step.
        ComPtr<IMediaObject> pNoise = CreateWithTypes(*pclsid, t), pZeros = CreateWithTypes(*pclsid, t);
        ComPtr<IMediaObjectInPlace> a = InPlaceOf(pNoise.Get()), b = InPlaceOf(pZeros.Get());
        ASSERT_TRUE(a && b);
        // Each object needs its own copy, as Process overwrites the data.
        std::vector<BYTE> impulse = Floats({0.5f, -0.5f}), impulse2 = impulse;
        ASSERT_EQ(a->Process(8, impulse.data(), 0, 0), b->Process(8, impulse2.data(), 0, 0));
        // A call is one stereo frame, and the default delay of 250 ms at 1000 Hz is 250 frames, so
        // 300 calls reach past the first echo.
        for (int i = 0; i < 300; ++i) {
            std::vector<BYTE> noise = Floats({0.25f, float(i)}), zeros(8, 0);
            ASSERT_EQ(a->Process(8, noise.data(), 0, DMO_INPLACE_ZERO), b->Process(8, zeros.data(), 0, DMO_INPLACE_ZERO));
            // After processing, the noise buffer must hold what the zero buffer holds: zeros at
            // first, and the echo when it is due.
            ASSERT_EQ(noise, zeros) << "call " << i;
        }
    }
    // 8-bit PCM, which only the copy takes, is silent at 0x80.
    ComPtr<IMediaObject> pCopy8 = CreateWithTypes(CLSID_QvxSampleCopy, MakePcmType(1, 8000, 8));
    std::vector<BYTE> bytes = {0x00, 0x13, 0xFF};
    EXPECT_EQ(InPlaceOf(pCopy8.Get())->Process(3, bytes.data(), 0, DMO_INPLACE_ZERO), S_OK);
    EXPECT_EQ(bytes, std::vector<BYTE>(3, 0x80));
}

TEST_F(SamplesTest, CloneHasTheClassParametersAndTypesButNotTheState) {
    const TestType t = MakePcmType(1, 1000, 16);
    ComPtr<IMediaObject> pDelay = Create(CLSID_QvxSampleDelay);
    ASSERT_EQ(SetSampleDmoParameter(pDelay.Get(), "delay", 3), S_OK);
    ASSERT_EQ(SetSampleDmoParameter(pDelay.Get(), "mix", 0.25), S_OK);
    ComPtr<IMediaObjectInPlace> p = InPlaceOf(pDelay.Get());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Clone(nullptr), E_POINTER);

    // Without types the clone has none either.
    ComPtr<IMediaObjectInPlace> pBare;
    // A clone can be made before any type is set; the parameters are copied all the same, as the
    // delay of 3 shows below.
    ASSERT_EQ(p->Clone(pBare.Put()), S_OK);
    ComPtr<IMediaObject> pBareDmo;
    ASSERT_EQ(pBare->QueryInterface(IID_IMediaObject, pBareDmo.PutVoid()), S_OK);
    MediaTypeValue mt;
    EXPECT_EQ(pBareDmo->GetInputCurrentType(0, mt.Get()), DMO_E_TYPE_NOT_SET);
    double v = 0;
    EXPECT_EQ(GetSampleDmoParameter(pBareDmo.Get(), "delay", &v), S_OK);
    EXPECT_EQ(v, 3);

    ASSERT_EQ(pDelay->SetInputType(0, t.Get(), 0), S_OK);
    ASSERT_EQ(pDelay->SetOutputType(0, t.Get(), 0), S_OK);
    std::vector<BYTE> first = Samples(SampleKind::Pcm16, {8000, 0, 0, 0});
    // Four frames with a delay of three: the impulse has come out once and its echo is back in the
    // line, so a tail is reported.
    ASSERT_EQ(p->Process(8, first.data(), 0, 0), S_FALSE);

    ComPtr<IMediaObjectInPlace> pClone;
    // Cloned after processing, while the source's line holds an echo that a copy of the state
    // would take along.
    ASSERT_EQ(p->Clone(pClone.Put()), S_OK);
    ComPtr<IMediaObject> pCloneDmo;
    ASSERT_EQ(pClone->QueryInterface(IID_IMediaObject, pCloneDmo.PutVoid()), S_OK);
    EXPECT_NE(pCloneDmo.Get(), pDelay.Get());
    CLSID clsid = GUID_NULL;
    ComPtr<IPersistStream> pPersist;
    ASSERT_EQ(pCloneDmo->QueryInterface(IID_IPersistStream, pPersist.PutVoid()), S_OK);
    // The class is asked for through IPersistStream, because the in-place interface doesn't tell
    // which DMO it belongs to.
    EXPECT_EQ(pPersist->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_QvxSampleDelay);
    for (const char* name : {"delay", "feedback", "mix"}) {
        // Two different start values, so reads that both fail can't pass as equal.
        double a = -1, b = -2;
        EXPECT_EQ(GetSampleDmoParameter(pDelay.Get(), name, &a), S_OK);
        EXPECT_EQ(GetSampleDmoParameter(pCloneDmo.Get(), name, &b), S_OK);
        EXPECT_EQ(a, b) << name;
    }
    ASSERT_EQ(pCloneDmo->GetInputCurrentType(0, mt.Get()), S_OK);
    EXPECT_TRUE(SameType(mt.Get(), t.Get()));
    mt.Clear();
    ASSERT_EQ(pCloneDmo->GetOutputCurrentType(0, mt.Get()), S_OK);
    EXPECT_TRUE(SameType(mt.Get(), t.Get()));

    // The clone starts with a clear line: it gives what a fresh object gives.
    std::vector<BYTE> again = Samples(SampleKind::Pcm16, {8000, 0, 0, 0});
    ASSERT_EQ(pClone->Process(8, again.data(), 0, 0), S_FALSE);
    // Equal output proves the clear line: the echo of 4000 left in the source would have added a
    // quarter of itself, 1000, to the third sample.
    EXPECT_EQ(again, first);
    ComPtr<IMediaObject> pCopy = Create(CLSID_QvxSampleCopy);
    EXPECT_EQ(InPlaceOf(pCopy.Get())->Clone(pClone.Put()), S_OK);
    ASSERT_EQ(pClone->QueryInterface(IID_IPersistStream, pPersist.PutVoid()), S_OK);
    EXPECT_EQ(pPersist->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_QvxSampleCopy);
}

// delay=250ms:feedback=0:mix=1 is the input 250 ms late; mix 0 is the input alone.
TEST_F(SamplesTest, DelayIsTheInputLateAndMixZeroTheInputAlone) {
    const TestType types[] = {MakePcmType(2, 8000, 16), MakeExtensible24Type(1, 8000, 32), MakeFloatType(2, 8000),
                              MakeExtensibleType(1, 8000, 32, 32, TestGuid::IeeeFloat)};
    for (const TestType& t : types) {
        const SampleAudioFormat f = FormatOf(t);
        SCOPED_TRACE(testing::Message() << int(f.kind) << " " << f.nChannels << "ch");
        const DWORD cFrames = 5000, cDelay = 2000;   // 250 ms at 8 kHz
        const std::vector<BYTE> input = Signal(f, cFrames);
        for (double mix : {1.0, 0.0}) {
            ComPtr<IMediaObject> pDmo = Create(CLSID_QvxSampleDelay);
            // Set as text with its unit, so the parser is covered too; 250 ms at 8 kHz are the
            // 2000 frames in cDelay.
            ASSERT_EQ(SetSampleDmoParameterText(pDmo.Get(), "delay", "250ms"), S_OK);
            ASSERT_EQ(SetSampleDmoParameter(pDmo.Get(), "feedback", 0), S_OK);
            ASSERT_EQ(SetSampleDmoParameter(pDmo.Get(), "mix", mix), S_OK);
            ASSERT_EQ(pDmo->SetInputType(0, t.Get(), 0), S_OK);
            ASSERT_EQ(pDmo->SetOutputType(0, t.Get(), 0), S_OK);
            // The chunks are shorter than the delay and the output room is larger than each chunk,
            // so the echo always comes from an earlier input buffer.
            const std::vector<BYTE> got = Stream(pDmo.Get(), input, {{1000, 777}, 4096, 0});
            std::vector<BYTE> expected = input;
            if (mix == 1.0) {
                // First 2000 frames of zero bytes, then the input's first 3000 frames. Its last
                // 2000 are still in the line when the stream ends and don't appear.
                expected.assign(size_t(cDelay) * f.nBlockAlign, 0);
                expected.insert(expected.end(), input.begin(), input.end() - size_t(cDelay) * f.nBlockAlign);
            }
            EXPECT_TRUE(got == expected) << "mix " << mix;
        }
    }
}

// Clone and the first in-place Process (which allocates the delay line) with
// each of their allocations failed in turn: a clean failure, the caller's
// data untouched, nothing leaked, and the object still works afterwards.
TEST_F(SamplesTest, InPlaceUnderEveryAllocationFailure) {
    const TestType t = MakeFloatType(2, 8000);
    const std::vector<BYTE> input = Floats({0.5f, -0.5f, 0.25f, 1.5f});
    // The objects allocate both through operator new and through the COM task allocator, so the
    // whole sequence runs once for each.
    for (bool fTaskMem : {false, true}) {
        SCOPED_TRACE(fTaskMem ? "task memory" : "operator new");
        auto count = [fTaskMem] { return fTaskMem ? QvxTaskMemAllocCount() : QvxNewCount(); };
        // n = 0 is the clean run that counts the allocations to fail.
        unsigned long long cAllocations = 0;
        // The bound is 0 on entry, so the counting run comes first; it then raises the bound to
        // the number of allocations it saw, and run n makes the nth one fail.
        for (unsigned long long n = 0; n <= cAllocations; ++n) {
            SCOPED_TRACE(n);
            // Everything is built before the failure is armed, so only the allocations of Clone
            // and Process are counted and failed.
            ComPtr<IMediaObject> pDmo = CreateWithTypes(CLSID_QvxSampleDelay, t);
            ComPtr<IMediaObjectInPlace> p = InPlaceOf(pDmo.Get());
            ASSERT_TRUE(p);
            std::vector<BYTE> data = input;
            ComPtr<IMediaObjectInPlace> pClone;
            const unsigned long long before = count();
            // Arming with 0 means no failure, so the counting run takes the same path as the
            // others.
            if (fTaskMem)
                QvxTaskMemFailAfter(LONG(n));
            else
                QvxFailNewAfter(long(n));
            const HRESULT hrClone = p->Clone(pClone.Put());
            const HRESULT hrProcess = p->Process(16, data.data(), 0, 0);
            // Both hooks are switched off before the first check, since gtest and the vectors
            // allocate as well.
            QvxTaskMemFailAfter(0);
            QvxNewFailureDisarm();
            if (n == 0) {
                ASSERT_EQ(hrClone, S_OK);
                ASSERT_EQ(hrProcess, S_FALSE);
                cAllocations = count() - before;
                ASSERT_GT(cAllocations, 0u);
                continue;
            }
            EXPECT_TRUE(hrClone == S_OK || hrClone == E_OUTOFMEMORY) << hrClone;
            // Success and a pointer go together; a failed Clone must leave null.
            EXPECT_EQ(hrClone == S_OK, pClone.Get() != nullptr);
            EXPECT_TRUE(hrProcess == S_FALSE || hrProcess == E_OUTOFMEMORY) << hrProcess;
            // One allocation fails in each of these runs, so at least one of the two calls has to
            // report it.
            EXPECT_FALSE(hrClone == S_OK && hrProcess == S_FALSE) << "the failure went unnoticed";
            if (hrProcess == E_OUTOFMEMORY) {
                // The memory must be obtained before the first sample is written, or the caller
                // would be left with half-processed data and couldn't try again.
                EXPECT_EQ(data, input);
                EXPECT_EQ(p->Process(16, data.data(), 0, 0), S_FALSE) << "works once memory is back";
            }
        }
    }
}

// Parameter changes from another thread (a new delay length replaces the
// line) take effect between two in-place calls, never inside one.
TEST_F(SamplesTest, InPlaceProcessAndParameterChangesOnTwoThreads) {
    ComPtr<IMediaObject> pDmo = CreateWithTypes(CLSID_QvxSampleDelay, MakeFloatType(2, 8000));
    ComPtr<IMediaObjectInPlace> p = InPlaceOf(pDmo.Get());
    ASSERT_TRUE(p);
    // Read by the editor thread and written by this one, so it has to be atomic.
    std::atomic<bool> fStop{false};
    std::thread editor([&] {
        for (int i = 0; !fStop; ++i) {
            // Cycles through delays of 1 to 7 ms, so nearly each change needs a line of another
            // length. The feedback below runs from 0 to 0.81, within the accepted range.
            SetSampleDmoParameter(pDmo.Get(), "delay", 1 + i % 7);
            SetSampleDmoParameter(pDmo.Get(), "feedback", (i % 10) * 0.09);
        }
    });
    // The same 64 frames go through again and again, so the values depend on timing; only the
    // results of the calls are checked.
    std::vector<BYTE> data = Signal(FormatOf(MakeFloatType(2, 8000)), 64);
    for (int i = 0; i < 2000; ++i) {
        const HRESULT hr = p->Process(DWORD(data.size()), data.data(), 0, 0);
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << hr;
    }
    fStop = true;
    // The thread uses pDmo and fStop by reference, so it has to end before they go out of scope.
    editor.join();
}

TEST_F(SamplesTest, TimeStampsContinueAcrossBuffers) {
    // At 8 kHz a frame is exactly 1250 units, so every piece starts where the last ended.
    ComPtr<IMediaObject> pDmo = CreateWithTypes(CLSID_QvxSampleGain, MakePcmType(1, 8000, 16));
    // An arbitrary start other than 0, carried forward from each output's stamp and length; the
    // next input is stamped with it.
    REFERENCE_TIME rtNext = 40000;
    const DWORD chunks[] = {10, 3, 25};
    for (DWORD cChunk : chunks) {
        ComPtr<TestBuffer> pIn = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(cChunk * 2, std::vector<BYTE>(cChunk * 2)));
        ASSERT_EQ(pDmo->ProcessInput(0, pIn.Get(), kAllTimeFlags, rtNext, cChunk * 1250), S_OK);
        for (;;) {
            // Room for four 16-bit frames, so the input of 10 leaves as 4, 4 and 2.
            ComPtr<TestBuffer> pOut = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(2 * 4));
            DMO_OUTPUT_DATA_BUFFER db = {pOut.Get(), 0, 0, 0};
            ASSERT_EQ(pDmo->ProcessOutput(0, 1, &db, nullptr), S_OK);
            EXPECT_EQ(db.rtTimestamp, rtNext);
            EXPECT_EQ(db.rtTimelength, REFERENCE_TIME(pOut->Length() / 2) * 1250);
            rtNext = db.rtTimestamp + db.rtTimelength;
            if (!(db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE)) break;
        }
    }
    // 10 + 3 + 25 = 38 frames in all, with no unit lost or gained at the joins.
    EXPECT_EQ(rtNext, 40000 + 38 * 1250);

    // A stamp at the end of the range: the count runs on and wraps.
    const REFERENCE_TIME rtLast = 0x7FFFFFFFFFFFFFFFll;
    ComPtr<TestBuffer> pIn = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(8 * 2, std::vector<BYTE>(8 * 2)));
    ASSERT_EQ(pDmo->ProcessInput(0, pIn.Get(), kAllTimeFlags, rtLast, 8 * 1250), S_OK);
    std::vector<REFERENCE_TIME> stamps;
    // Eight frames with room for four take two outputs; the second stamp is 4 * 1250 = 5000 units
    // after the largest value.
    for (int i = 0; i < 2; ++i) {
        ComPtr<TestBuffer> pOut = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(2 * 4));
        DMO_OUTPUT_DATA_BUFFER db = {pOut.Get(), 0, 0, 0};
        ASSERT_EQ(pDmo->ProcessOutput(0, 1, &db, nullptr), S_OK);
        stamps.push_back(db.rtTimestamp);
    }
    // The sum is formed in an unsigned type, where wrapping is defined; a signed overflow would
    // not be.
    EXPECT_EQ(stamps, (std::vector<REFERENCE_TIME>{rtLast, REFERENCE_TIME(ULONGLONG(rtLast) + 4 * 1250)}));
}

TEST_F(SamplesTest, OutputFlagsFollowTheInputFlags) {
    ComPtr<IMediaObject> pDmo = CreateWithTypes(CLSID_QvxSampleCopy, MakePcmType(1, 8000, 16));
    // Each input flag brings out its own counterpart and no other: a buffer without a time stamp
    // must not gain one.
    const struct {
        DWORD dwIn, dwOut;
    } cases[] = {
        {0, 0},
        {DMO_INPUT_DATA_BUFFERF_TIME, DMO_OUTPUT_DATA_BUFFERF_TIME},
        {DMO_INPUT_DATA_BUFFERF_SYNCPOINT | DMO_INPUT_DATA_BUFFERF_TIMELENGTH,
         DMO_OUTPUT_DATA_BUFFERF_SYNCPOINT | DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH},
    };
    for (const auto& c : cases) {
        ComPtr<TestBuffer> pIn = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(8, std::vector<BYTE>(8)));
        // Time and length are passed in each case; without their flags they must be ignored.
        ASSERT_EQ(pDmo->ProcessInput(0, pIn.Get(), c.dwIn, 100, 5000), S_OK);
        ComPtr<TestBuffer> pOut = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(64));
        DMO_OUTPUT_DATA_BUFFER db = {pOut.Get(), 0, 0, 0};
        ASSERT_EQ(pDmo->ProcessOutput(0, 1, &db, nullptr), S_OK);
        // The whole status is compared. The buffer has room for all eight bytes, so INCOMPLETE
        // must not be set either.
        EXPECT_EQ(db.dwStatus, c.dwOut);
        EXPECT_EQ(pOut->Length(), 8u);
    }
}

// --- Output buffer handling --------------------------------------------------

TEST_F(SamplesTest, ProcessOutputWithoutRoomOrBuffer) {
    ComPtr<IMediaObject> pDmo = CreateWithTypes(CLSID_QvxSampleGain, MakePcmType(2, 8000, 16));
    DMO_OUTPUT_DATA_BUFFER db = {nullptr, 0, 0, 0};
    EXPECT_EQ(pDmo->ProcessOutput(0, 1, &db, nullptr), S_FALSE) << "nothing held";
    EXPECT_EQ(db.dwStatus, 0u);
    // The DMO has one output stream, so the caller has to pass exactly one output buffer
    // structure.
    EXPECT_EQ(pDmo->ProcessOutput(0, 0, &db, nullptr), E_INVALIDARG);
    EXPECT_EQ(pDmo->ProcessOutput(0x2, 1, &db, nullptr), E_INVALIDARG);
    EXPECT_EQ(pDmo->ProcessOutput(0, 1, nullptr, nullptr), E_POINTER);

    const std::vector<BYTE> in = Samples(SampleKind::Pcm16, {1, 2, 3, 4, 5, 6});   // three frames
    ASSERT_EQ(Feed(pDmo.Get(), in), S_OK);

    // No buffer and no discard flag: the data waits.
    EXPECT_EQ(pDmo->ProcessOutput(0, 1, &db, nullptr), S_FALSE);
    // S_FALSE with INCOMPLETE tells the caller that nothing was written but data is waiting,
    // unlike the first call, which left the status at 0.
    EXPECT_EQ(db.dwStatus, DWORD(DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE));

    // Room for less than a frame: nothing written.
    ComPtr<TestBuffer> pOut = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(5, std::vector<BYTE>{9, 9}));
    db.pBuffer = pOut.Get();
    EXPECT_EQ(pDmo->ProcessOutput(0, 1, &db, nullptr), S_FALSE);
    EXPECT_EQ(db.dwStatus, DWORD(DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE));
    // Three free bytes can't hold a four-byte frame, so the buffer keeps its two bytes and the
    // input stays held.
    EXPECT_EQ(pOut->Length(), 2u);

    // Room for one and a half frames: one whole frame appended.
    pOut = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(8, std::vector<BYTE>{9, 9}));
    db.pBuffer = pOut.Get();
    EXPECT_EQ(pDmo->ProcessOutput(0, 1, &db, nullptr), S_OK);
    // Six bytes are free, so one frame of four goes in after the two nines; samples 1 and 2 are
    // stored low byte first.
    EXPECT_EQ(pOut->Bytes(), (std::vector<BYTE>{9, 9, 1, 0, 2, 0}));
    EXPECT_TRUE(db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE);

    // The failed and partial calls have lost nothing: the other two frames follow in order.
    EXPECT_EQ(Drain(pDmo.Get()), Samples(SampleKind::Pcm16, {3, 4, 5, 6}));
}

TEST_F(SamplesTest, DiscardWithoutBufferDropsOutputButAdvancesState) {
    const TestType t = MakePcmType(1, 1000, 16);
    ComPtr<IMediaObject> pDmo = Create(CLSID_QvxSampleDelay);
    ASSERT_EQ(SetSampleDmoParameter(pDmo.Get(), "delay", 2), S_OK);
    ASSERT_EQ(pDmo->SetInputType(0, t.Get(), 0), S_OK);
    ASSERT_EQ(pDmo->SetOutputType(0, t.Get(), 0), S_OK);

    ComPtr<TestBuffer> pIn = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(4, Samples(SampleKind::Pcm16, {8000, 0})));
    ASSERT_EQ(pDmo->ProcessInput(0, pIn.Get(), 0, 0, 0), S_OK);
    DMO_OUTPUT_DATA_BUFFER db = {nullptr, 0, 0, 0};
    // The flag makes the DMO process its input and throw the result away. This is not the same as
    // dropping the input, because the delay line takes it in.
    EXPECT_EQ(pDmo->ProcessOutput(DMO_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER, 1, &db, nullptr), S_OK);
    EXPECT_EQ(db.dwStatus, 0u);
    // The input counts as consumed, so the DMO has let go of its buffer and has nothing more to
    // give.
    EXPECT_EQ(pIn->RefCount(), 1u);
    EXPECT_EQ(pDmo->ProcessOutput(0, 1, &db, nullptr), S_FALSE);
    // The discarded impulse still comes out of the line.
    EXPECT_EQ(FeedAndDrain(pDmo.Get(), Samples(SampleKind::Pcm16, {0, 0})), Samples(SampleKind::Pcm16, {8000, 0}));
}

// --- Input handling --------------------------------------------------------------

TEST_F(SamplesTest, ProcessInputRefusals) {
    ComPtr<IMediaObject> pDmo = Create(CLSID_QvxSampleGain);
    // Room for 16 bytes with 8 in use: two stereo 16-bit frames. SetLength below changes the
    // amount in use.
    ComPtr<TestBuffer> pIn = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(16, std::vector<BYTE>(8)));
    DWORD dwStatus = 99;
    EXPECT_EQ(pDmo->GetInputStatus(0, &dwStatus), S_OK);
    EXPECT_EQ(dwStatus, 0u) << "no types, no input";
    // Without both types there is no frame size to check the buffer against, so it is refused; the
    // other streaming calls do the same.
    EXPECT_EQ(pDmo->ProcessInput(0, pIn.Get(), 0, 0, 0), DMO_E_TYPE_NOT_SET);
    EXPECT_EQ(pDmo->AllocateStreamingResources(), DMO_E_TYPE_NOT_SET);
    EXPECT_EQ(pDmo->Discontinuity(0), DMO_E_TYPE_NOT_SET);

    const TestType t = MakePcmType(2, 8000, 16);
    ASSERT_EQ(pDmo->SetInputType(0, t.Get(), 0), S_OK);
    EXPECT_EQ(pDmo->ProcessInput(0, pIn.Get(), 0, 0, 0), DMO_E_TYPE_NOT_SET) << "output type not set";
    ASSERT_EQ(pDmo->SetOutputType(0, t.Get(), 0), S_OK);
    EXPECT_EQ(pDmo->AllocateStreamingResources(), S_OK);

    EXPECT_EQ(pDmo->ProcessInput(1, pIn.Get(), 0, 0, 0), DMO_E_INVALIDSTREAMINDEX);
    EXPECT_EQ(pDmo->ProcessInput(0, nullptr, 0, 0, 0), E_POINTER);
    EXPECT_EQ(pDmo->ProcessInput(0, pIn.Get(), 0x8, 0, 0), E_INVALIDARG);
    pIn->SetLength(6);
    EXPECT_EQ(pDmo->ProcessInput(0, pIn.Get(), 0, 0, 0), E_INVALIDARG) << "partial frame";
    pIn->SetLength(0);
    // An empty buffer is no error, but it isn't held either: the DMO still accepts data and the
    // reference count is unchanged.
    EXPECT_EQ(pDmo->ProcessInput(0, pIn.Get(), 0, 0, 0), S_FALSE) << "empty buffer";
    EXPECT_EQ(pDmo->GetInputStatus(0, &dwStatus), S_OK);
    EXPECT_EQ(dwStatus, DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA));
    EXPECT_EQ(pIn->RefCount(), 1u);

    pIn->SetLength(8);
    ASSERT_EQ(pDmo->ProcessInput(0, pIn.Get(), 0, 0, 0), S_OK);
    // The DMO reads from the caller's buffer later and holds a reference until then, so the caller
    // must not change the bytes before they are delivered.
    EXPECT_EQ(pIn->RefCount(), 2u) << "the buffer is held until delivered";
    EXPECT_EQ(pDmo->GetInputStatus(0, &dwStatus), S_OK);
    EXPECT_EQ(dwStatus, 0u);
    EXPECT_EQ(pDmo->ProcessInput(0, pIn.Get(), 0, 0, 0), DMO_E_NOTACCEPTING);

    // Releasing the DMO while it holds input gives the buffer back.
    pDmo.Reset();
    EXPECT_EQ(pIn->RefCount(), 1u);
}

TEST_F(SamplesTest, BlockProcessorTakesAtMostOneBlockPerBuffer) {
    ComPtr<IMediaObject> pDmo = Create(CLSID_QvxSampleBlockDc);
    ASSERT_EQ(SetSampleDmoParameter(pDmo.Get(), "block", 4), S_OK);
    const TestType t = MakePcmType(1, 8000, 16);
    ASSERT_EQ(pDmo->SetInputType(0, t.Get(), 0), S_OK);
    ASSERT_EQ(pDmo->SetOutputType(0, t.Get(), 0), S_OK);

    // Five frames exceed the block of four. The DMO doesn't cut the buffer into blocks but refuses
    // it, so the caller has to keep to the block length.
    EXPECT_EQ(Feed(pDmo.Get(), Samples(SampleKind::Pcm16, {1, 2, 3, 4, 5})), E_INVALIDARG);
    // Each buffer is its own block, a short one included.
    EXPECT_EQ(FeedAndDrain(pDmo.Get(), Samples(SampleKind::Pcm16, {10, 10, 10, 14})),
              Samples(SampleKind::Pcm16, {-1, -1, -1, 3}));
    // A buffer of two frames is a block of its own with mean 101; the DMO doesn't wait for more
    // data to fill four.
    EXPECT_EQ(FeedAndDrain(pDmo.Get(), Samples(SampleKind::Pcm16, {100, 102})), Samples(SampleKind::Pcm16, {-1, 1}));

    // The block is taken when it arrives: the buffer is not held.
    ComPtr<TestBuffer> pIn = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(8, Samples(SampleKind::Pcm16, {0, 0, 0, 0})));
    ASSERT_EQ(pDmo->ProcessInput(0, pIn.Get(), 0, 0, 0), S_OK);
    // The caller may reuse its buffer at once, unlike with the gain, which holds a reference.
    EXPECT_EQ(pIn->RefCount(), 1u);
    // The result still waits for ProcessOutput, so no further block is taken until it has been
    // drained.
    EXPECT_EQ(Feed(pDmo.Get(), Samples(SampleKind::Pcm16, {0})), DMO_E_NOTACCEPTING);
    EXPECT_EQ(Drain(pDmo.Get()).size(), 8u);
}

// --- State: Flush, Discontinuity, streaming resources ---------------------------

class DelayStateTest : public SamplesTest {
protected:
    // A delay of 2 ms at 1000 Hz is two frames, so a two-frame Run gives exactly what the line
    // took in during the Run before. Feedback and mix stay at their defaults, which the expected
    // values show to be 0.5 and 1.
    void SetUp() override {
        SamplesTest::SetUp();
        const TestType t = MakePcmType(1, 1000, 16);
        m_pDmo = Create(CLSID_QvxSampleDelay);
        ASSERT_EQ(SetSampleDmoParameter(m_pDmo.Get(), "delay", 2), S_OK);
        ASSERT_EQ(m_pDmo->SetInputType(0, t.Get(), 0), S_OK);
        ASSERT_EQ(m_pDmo->SetOutputType(0, t.Get(), 0), S_OK);
    }
    void TearDown() override {
        // The DMO is released before the base class cleans up, so it doesn't outlive the test.
        m_pDmo.Reset();
        SamplesTest::TearDown();
    }
    // One buffer in and all of its output back. The line carries over, so the order of Run calls
    // within a test matters.
    std::vector<BYTE> Run(const std::vector<int32_t>& s) {
        return FeedAndDrain(m_pDmo.Get(), Samples(SampleKind::Pcm16, s));
    }
    static std::vector<BYTE> S(const std::vector<int32_t>& s) { return Samples(SampleKind::Pcm16, s); }

    ComPtr<IMediaObject> m_pDmo;
};

TEST_F(DelayStateTest, EchoCarriesOverUntilFlush) {
    EXPECT_EQ(Run({8000, 0}), S({0, 0}));
    EXPECT_EQ(Run({0, 0}), S({8000, 0})) << "the line carries over between buffers";
    EXPECT_EQ(Run({0, 0}), S({4000, 0}));
    // The line holds an echo of 2000 at this point, which the Run below would otherwise give
    // first.
    EXPECT_EQ(m_pDmo->Flush(), S_OK);
    EXPECT_EQ(Run({0, 0, 0}), S({0, 0, 0})) << "Flush clears the line";
}

TEST_F(DelayStateTest, FlushDropsHeldInput) {
    ComPtr<TestBuffer> pIn = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(4, S({8000, 0})));
    ASSERT_EQ(m_pDmo->ProcessInput(0, pIn.Get(), 0, 0, 0), S_OK);
    // The held input is given up without being processed, so its buffer is released, nothing comes
    // out and new input is welcome.
    EXPECT_EQ(m_pDmo->Flush(), S_OK);
    EXPECT_EQ(pIn->RefCount(), 1u);
    DWORD dwStatus = 0;
    EXPECT_EQ(m_pDmo->GetInputStatus(0, &dwStatus), S_OK);
    EXPECT_EQ(dwStatus, DWORD(DMO_INPUT_STATUSF_ACCEPT_DATA));
    EXPECT_TRUE(Drain(m_pDmo.Get()).empty());
}

TEST_F(DelayStateTest, DiscontinuityClearsTheLineAfterHeldInput) {
    EXPECT_EQ(Run({8000, 0}), S({0, 0}));
    // Held input still gets the echo; what comes after the discontinuity does not.
    ASSERT_EQ(Feed(m_pDmo.Get(), S({0, 0})), S_OK);
    // The call succeeds with input still held. Clearing has to wait until that input is out,
    // because its frames come before the break.
    EXPECT_EQ(m_pDmo->Discontinuity(0), S_OK);
    EXPECT_EQ(Drain(m_pDmo.Get()), S({8000, 0}));
    // Without the discontinuity the echo of 4000 would come here.
    EXPECT_EQ(Run({0, 0}), S({0, 0}));
    EXPECT_EQ(m_pDmo->Discontinuity(1), DMO_E_INVALIDSTREAMINDEX);
}

TEST_F(DelayStateTest, FreeStreamingResourcesReleasesInputAndState) {
    EXPECT_EQ(Run({8000, 0}), S({0, 0}));
    ComPtr<TestBuffer> pIn = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(4, S({0, 0})));
    ASSERT_EQ(m_pDmo->ProcessInput(0, pIn.Get(), 0, 0, 0), S_OK);
    // Drops the held input and the line together, but keeps the types: the Run below works without
    // setting anything again.
    EXPECT_EQ(m_pDmo->FreeStreamingResources(), S_OK);
    EXPECT_EQ(pIn->RefCount(), 1u);
    // The first echo of 8000 was still due and must be gone.
    EXPECT_EQ(Run({0, 0}), S({0, 0}));
}

TEST_F(DelayStateTest, ParameterChangesApplyWhileStreaming) {
    EXPECT_EQ(Run({8000, 0}), S({0, 0}));
    ASSERT_EQ(SetSampleDmoParameter(m_pDmo.Get(), "feedback", 0.25), S_OK);
    // A feedback change keeps the line's content, so the first echo comes out at full height; only
    // what goes back in is scaled, giving 2000 in the next Run.
    EXPECT_EQ(Run({0, 0}), S({8000, 0}));
    EXPECT_EQ(Run({0, 0}), S({2000, 0}));
    // A new length starts a cleared line.
    ASSERT_EQ(SetSampleDmoParameter(m_pDmo.Get(), "delay", 1), S_OK);
    // The echo of 500 that was due is gone with the old line, and 400 comes back after one frame.
    EXPECT_EQ(Run({0, 0, 400, 0}), S({0, 0, 0, 400}));
    ASSERT_EQ(SetSampleDmoParameter(m_pDmo.Get(), "mix", 0.5), S_OK);
    // The line holds 400 * 0.25 = 100, and half of it gives 50. It then holds 25, and half of
    // that, 12.5, rounds to 13.
    EXPECT_EQ(Run({0, 0}), S({50, 13}));
}

// --- Parameters and the rest of the interface ------------------------------------

TEST_F(SamplesTest, ParameterValidationAndText) {
    ComPtr<IMediaObject> pDelay = Create(CLSID_QvxSampleDelay);
    double v = 0;
    // The rows run in order on one object. They cover both ends of the feedback range, a NaN, a
    // delay below 1 ms and a name that doesn't exist.
    const struct {
        const char* name;
        double value;
        HRESULT hr;
    } numeric[] = {
        {"feedback", 0.95, S_OK}, {"feedback", 0.96, E_INVALIDARG}, {"feedback", -0.1, E_INVALIDARG},
        {"feedback", NAN, E_INVALIDARG}, {"mix", 1.0, S_OK}, {"mix", 1.5, E_INVALIDARG},
        {"delay", 0.5, E_INVALIDARG}, {"wet", 0.5, E_INVALIDARG},
    };
    for (const auto& c : numeric) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SetSampleDmoParameter(pDelay.Get(), c.name, c.value), c.hr);
    }
    EXPECT_EQ(GetSampleDmoParameter(pDelay.Get(), "feedback", &v), S_OK);
    EXPECT_EQ(v, 0.95) << "refused values change nothing";

    // A null or empty name means the first parameter, here the delay. The unit may follow a space
    // and be in either case, but a number is required and the mix takes no unit. A refused text
    // leaves the value of the row before.
    const struct {
        const char* name;
        const char* text;
        HRESULT hr;
        double value;
    } text[] = {
        {"delay", "120ms", S_OK, 120}, {"delay", "75 MS", S_OK, 75}, {nullptr, "42", S_OK, 42},
        {"", "43ms", S_OK, 43},        {"delay", "2s", E_INVALIDARG, 43}, {"delay", "ms", E_INVALIDARG, 43},
        {"mix", "0.25", S_OK, 0.25},   {"mix", "0.3ms", E_INVALIDARG, 0.25},
    };
    for (const auto& c : text) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SetSampleDmoParameterText(pDelay.Get(), c.name, c.text), c.hr);
        EXPECT_EQ(GetSampleDmoParameter(pDelay.Get(), c.name, &v), S_OK);
        EXPECT_EQ(v, c.value);
    }

    ComPtr<IMediaObject> pBlock = Create(CLSID_QvxSampleBlockDc);
    // The block length is a count of frames, so fractions and 0 are refused.
    EXPECT_EQ(SetSampleDmoParameter(pBlock.Get(), "block", 10.5), E_INVALIDARG);
    EXPECT_EQ(SetSampleDmoParameter(pBlock.Get(), "block", 0), E_INVALIDARG);
    EXPECT_EQ(SetSampleDmoParameterText(pBlock.Get(), nullptr, "512frames"), S_OK);
    EXPECT_EQ(GetSampleDmoParameter(pBlock.Get(), nullptr, &v), S_OK);
    EXPECT_EQ(v, 512);

    ComPtr<IMediaObject> pCopy = Create(CLSID_QvxSampleCopy);
    // With no name the first parameter is meant, and the copy has none.
    EXPECT_EQ(SetSampleDmoParameter(pCopy.Get(), nullptr, 1), E_INVALIDARG) << "no parameters";
    ComPtr<IMediaObject> pFake = ComPtr<IMediaObject>::Adopt(FakeDmo::Create());
    // An object without the parameter interface is told apart from one that refuses the value.
    EXPECT_EQ(SetSampleDmoParameter(pFake.Get(), "gain", 1), E_NOINTERFACE);
}

TEST_F(SamplesTest, GainChangeAppliesFromTheNextBuffer) {
    ComPtr<IMediaObject> pDmo = CreateWithTypes(CLSID_QvxSampleGain, MakePcmType(1, 8000, 16));
    EXPECT_EQ(FeedAndDrain(pDmo.Get(), Samples(SampleKind::Pcm16, {100, -7})), Samples(SampleKind::Pcm16, {100, -7}));
    ASSERT_EQ(SetSampleDmoParameterText(pDmo.Get(), "gain", "0.5"), S_OK);
    // The line before set the gain from text. -7 * 0.5 = -3.5 goes away from zero to -4.
    EXPECT_EQ(FeedAndDrain(pDmo.Get(), Samples(SampleKind::Pcm16, {100, -7})), Samples(SampleKind::Pcm16, {50, -4}));
}

TEST_F(SamplesTest, LockHoldsOtherThreadsOut) {
    ComPtr<IMediaObject> pDmo = Create(CLSID_QvxSampleCopy);
    EXPECT_EQ(pDmo->Lock(FALSE), E_UNEXPECTED) << "not locked";
    ASSERT_EQ(pDmo->Lock(TRUE), S_OK);
    // The lock counts: the thread that owns it may take it again and has to release it as often.
    ASSERT_EQ(pDmo->Lock(TRUE), S_OK);
    std::atomic<bool> fDone{false};
    // GetInputStatus takes the same lock, so this thread can't get past it while the test holds
    // the DMO.
    std::thread other([&] {
        DWORD dwStatus = 0;
        pDmo->GetInputStatus(0, &dwStatus);
        fDone = true;
    });
    // Gives the other thread time to reach the call; as long as the lock holds, fDone stays false
    // however long this takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fDone.load());
    EXPECT_EQ(pDmo->Lock(FALSE), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // One of the two locks is released, which must not let the other thread in yet.
    EXPECT_FALSE(fDone.load()) << "still locked once";
    EXPECT_EQ(pDmo->Lock(FALSE), S_OK);
    // Returns only once the call has got through, so the check after it needs no waiting time.
    other.join();
    EXPECT_TRUE(fDone.load());

    REFERENCE_TIME rt = 0;
    // The DMO doesn't implement the latency calls and says so, which callers have to accept.
    EXPECT_EQ(pDmo->GetInputMaxLatency(0, &rt), E_NOTIMPL);
    EXPECT_EQ(pDmo->SetInputMaxLatency(0, 0), E_NOTIMPL);
    DWORD cIn = 0, cOut = 0;
    EXPECT_EQ(pDmo->GetStreamCount(&cIn, &cOut), S_OK);
    EXPECT_EQ(cIn + cOut, 2u);
}

}  // namespace
