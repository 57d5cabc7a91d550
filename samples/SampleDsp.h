// Processing cores of the sample DMOs. Each DMO runs one of these classes, and
// callers can run the same class directly to get the output the DMO must give.
// Integer formats use integer arithmetic only, so results are identical on
// every build. Float formats compute in IEEE double and round each result
// once to float, as each class states; the float code is built for SSE on
// x86 builds too, so no build keeps extra precision.
#pragma once

#include "support/sdk.h"
#include "qvxsamples.h"

#include <cstdint>
#include <vector>

// Sample layouts the sample DMOs tell apart.
enum class SampleKind {
    Pcm16,      // 16-bit little-endian signed
    Pcm24In32,  // 32-bit little-endian int whose low three bytes hold a sign-extended 24-bit sample
    Float32,    // 32-bit IEEE float; full scale is 1, and values beyond it pass unsaturated
    OtherPcm,   // any other integer PCM layout; only the copy sample takes it
};

// The parts of a wave format block the samples work with.
struct SampleAudioFormat {
    SampleKind kind = SampleKind::OtherPcm;
    bool fExtensible = false;       // WAVEFORMATEXTENSIBLE rather than WAVEFORMATEX
    bool IsFloat() const { return kind == SampleKind::Float32; }
    WORD nChannels = 0;
    DWORD nSamplesPerSec = 0;
    WORD wBitsPerSample = 0;
    WORD wValidBitsPerSample = 0;   // wBitsPerSample for a plain WAVEFORMATEX
    WORD nBlockAlign = 0;           // bytes per frame
    DWORD dwChannelMask = 0;

    // Same data layout: the tag and channel mask may differ.
    bool SameLayout(const SampleAudioFormat& o) const;
};

SampleAudioFormat MakeSampleFormatPcm16(WORD nChannels, DWORD nSamplesPerSec, bool fExtensible = false);
SampleAudioFormat MakeSampleFormat24In32(WORD nChannels, DWORD nSamplesPerSec);
SampleAudioFormat MakeSampleFormatFloat(WORD nChannels, DWORD nSamplesPerSec, bool fExtensible = false);

// Reads an audio media type with a FORMAT_WaveFormatEx block: integer PCM, or
// 32-bit IEEE float (WAVE_FORMAT_IEEE_FLOAT, or extensible with the float
// sub-format); the media subtype must name the same. False for anything else
// or for an inconsistent block. Reads nothing beyond cbFormat.
bool ParseSampleAudioFormat(const DMO_MEDIA_TYPE* pmt, SampleAudioFormat* pFormat);

// Fills *pmt with the full media type of fmt; free it with MoFreeMediaType.
HRESULT InitSampleMediaType(DMO_MEDIA_TYPE* pmt, const SampleAudioFormat& fmt);
// The same without a format block: audio, PCM or IEEE float, fixed-size samples.
HRESULT InitSamplePartialType(DMO_MEDIA_TYPE* pmt, bool fFloat);

// Parameter sets. Set and Get take a parameter name from the set's table and
// return E_INVALIDARG for an unknown name or a value outside its range; a
// failed Set leaves the set unchanged.

struct GainParams {
    double gain = 1.0;      // linear factor

    static constexpr DWORD kCount = 1;
    static const SampleParamInfo kInfo[kCount];
    HRESULT Set(const char* pszName, double value);
    HRESULT Get(const char* pszName, double* pValue) const;
};

struct DelayParams {
    double delayMs = 250.0;
    double feedback = 0.5;
    double mix = 1.0;       // 0: input only, 1: delay output only

    static constexpr DWORD kCount = 3;
    static const SampleParamInfo kInfo[kCount];
    HRESULT Set(const char* pszName, double value);
    HRESULT Get(const char* pszName, double* pValue) const;
};

struct BlockDcParams {
    DWORD blockFrames = 256;

    static constexpr DWORD kCount = 1;
    static const SampleParamInfo kInfo[kCount];
    HRESULT Set(const char* pszName, double value);
    HRESULT Get(const char* pszName, double* pValue) const;
};

// The gain factor as exact integers: gain = (mHigh * 2^24 + mLow) / 2^(shiftHigh + 24).
struct GainFactor {
    bool fZero = true;
    uint64_t mHigh = 0;
    uint64_t mLow = 0;
    uint64_t halfHigh = 0;      // 2^(shiftHigh - 1): the rounding half, in units of 2^24
    int shiftHigh = 0;
};

// y = x * gain, the exact product of the sample and the double factor rounded
// once, half away from zero, and saturated. Pcm16 and Pcm24In32. Float32:
// y = float(double(x) * gain).
class GainDsp {
public:
    bool Configure(const SampleAudioFormat& fmt, const GainParams& params);
    void SetParams(const GainParams& params);
    void Reset() {}
    void Process(const BYTE* pIn, BYTE* pOut, DWORD cFrames) const;

private:
    SampleKind m_kind = SampleKind::Pcm16;
    WORD m_nChannels = 0;
    double m_gain = 1.0;
    GainFactor m_factor;
};

// Per channel the delay line's output w[n] = sat(x[n - D] + feedback * w[n - D]),
// D = delay in frames (at least 1), and out[n] = sat((1 - mix) * x[n] + mix * w[n]):
// with feedback 0 and mix 1 the output is the input D frames late. Feedback
// and mix are applied in 1.15 fixed point. Pcm16 and Pcm24In32. Float32: the
// same in double with the line in float, unsaturated (DelayFloat).
class DelayDsp {
public:
    // Allocates a cleared delay line. False for other layouts or when out of memory.
    bool Configure(const SampleAudioFormat& fmt, const DelayParams& params);
    // A new delay length replaces the line with a cleared one. False when out
    // of memory; the previous parameters then stay.
    bool SetParams(const DelayParams& params);
    void Reset();
    void Process(const BYTE* pIn, BYTE* pOut, DWORD cFrames);
    void Release();
    DWORD DelayFrames() const { return m_cDelayFrames; }
    // The line holds only silence: silence in now gives silence out.
    bool Silent() const { return m_cQuietFrames >= m_cDelayFrames; }

    static DWORD DelayFramesFor(double delayMs, DWORD nSamplesPerSec);

private:
    bool Allocate(DWORD cDelayFrames);

    SampleKind m_kind = SampleKind::Pcm16;
    WORD m_nChannels = 0;
    DWORD m_nSamplesPerSec = 0;
    int64_t m_feedbackQ15 = 0;
    int64_t m_mixQ15 = 0;
    DelayParams m_params;
    DWORD m_cDelayFrames = 0;
    DWORD m_iPos = 0;                   // frame of the line that holds w[n]
    DWORD m_cQuietFrames = 0;           // frames of silence last written to the line, at most D
    std::vector<int32_t> m_line;        // w[n] to w[n + D - 1], interleaved; integer kinds
    std::vector<float> m_lineFloat;     // the same for Float32
};

// Removes the DC offset of one block: every sample of a channel loses the
// channel's mean over the block (rounded half away from zero), saturated.
// Each Process call is one block. Pcm16 and Pcm24In32. Float32: the mean in
// double, unsaturated (BlockDcFloat).
class BlockDcDsp {
public:
    bool Configure(const SampleAudioFormat& fmt);
    void Reset() {}
    void Process(const BYTE* pIn, BYTE* pOut, DWORD cFrames) const;

private:
    SampleKind m_kind = SampleKind::Pcm16;
    WORD m_nChannels = 0;
};

// Two channels in, one out: floor((left + right) / 2). Pcm16 and Pcm24In32.
// Float32: (left + right) / 2 in double, rounded once to float.
class StereoToMonoDsp {
public:
    // fmt is the stereo input format.
    bool Configure(const SampleAudioFormat& fmt);
    void Reset() {}
    void Process(const BYTE* pIn, BYTE* pOut, DWORD cFrames) const;

    // The mono format that goes with a stereo input format.
    static SampleAudioFormat MonoFormatFor(const SampleAudioFormat& stereo);

private:
    SampleKind m_kind = SampleKind::Pcm16;
};

// Copies whole frames of any PCM layout.
class CopyDsp {
public:
    bool Configure(const SampleAudioFormat& fmt);
    void Reset() {}
    void Process(const BYTE* pIn, BYTE* pOut, DWORD cFrames) const;

private:
    DWORD m_cbFrame = 0;
};
