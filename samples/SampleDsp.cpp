/*
 * Does the sample-level work of the audio effects: it parses and builds wave format descriptions,
 * checks parameter values and processes interleaved frames. A media type becomes a
 * SampleAudioFormat, which a DSP's Configure checks and remembers; Process then picks the float
 * routine or the integer template for that kind. The integer kernels share one shape: a codec
 * reads a sample, the arithmetic runs in 64 bits, and the codec clamps the result on writing.
 * Configure has to come before Process, which does not check the kind again. Only the delay
 * carries audio from one call to the next, in a ring of past frames.
 */
#include "samples/SampleDsp.h"

#include "samples/SampleCommon.h"
#include "samples/SampleDspFloat.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// Copying the bytes avoids a misaligned access, as nothing guarantees the alignment of a format
// block.
WORD ReadWord(const BYTE* p) { WORD v; memcpy(&v, p, sizeof(v)); return v; }
DWORD ReadDword(const BYTE* p) { DWORD v; memcpy(&v, p, sizeof(v)); return v; }

// Byte offsets within WAVEFORMATEX / WAVEFORMATEXTENSIBLE.
constexpr ULONG kOffTag = 0, kOffChannels = 2, kOffRate = 4, kOffAvgBytes = 8, kOffBlockAlign = 12,
                kOffBits = 14, kOffCbSize = 16, kOffValidBits = 18, kOffChannelMask = 20, kOffSubFormat = 24;
constexpr ULONG kCbPcmWaveFormat = 16;      // the block without cbSize
constexpr ULONG kCbExtensible = 40;
// The bytes that follow the 18-byte WAVEFORMATEX: 40 - 18 = 22. This is the least cbSize an
// extensible block may state.
constexpr WORD kCbExtensibleExtra = 22;

// value / 2^shift, rounded half away from zero.
inline int64_t RoundShift(int64_t value, int shift) {
    // Needs a shift of at least 1. Negative values are negated first because a right shift alone
    // rounds towards minus infinity. With shift 15, 16384 (one half) gives 1 and -16384 gives -1,
    // so the rounding adds no offset to the signal.
    const int64_t half = int64_t(1) << (shift - 1);
    return value >= 0 ? (value + half) >> shift : -((-value + half) >> shift);
}

// A codec tells the kernels the range, the byte size and the way to read and write one sample.
// Write takes 64 bits and clamps before it narrows, so 40000 becomes 32767 instead of wrapping to
// a negative value.
struct Codec16 {
    static constexpr int32_t kMin = -32768;
    static constexpr int32_t kMax = 32767;
    static constexpr DWORD kBytes = 2;
    static int32_t Read(const BYTE* p) { int16_t v; memcpy(&v, p, sizeof(v)); return v; }
    static void Write(BYTE* p, int64_t v) {
        const int16_t s = int16_t(v < kMin ? kMin : v > kMax ? kMax : v);
        memcpy(p, &s, sizeof(s));
    }
};

struct Codec24In32 {
    static constexpr int32_t kMin = -8388608;
    static constexpr int32_t kMax = 8388607;
    static constexpr DWORD kBytes = 4;
    static int32_t Read(const BYTE* p) {
        uint32_t u;
        memcpy(&u, p, sizeof(u));
        // Only the low three bytes carry the sample.
        u &= 0x00FFFFFFu;
        // Bit 23 is the sign: 0x800000 is 8388608, and less 16777216 that is -8388608.
        return (u & 0x00800000u) ? int32_t(u) - 0x01000000 : int32_t(u);
    }
    static void Write(BYTE* p, int64_t v) {
        const int32_t s = int32_t(v < kMin ? kMin : v > kMax ? kMax : v);
        // Stores all four bytes, so the top byte holds the sign extension and not whatever the
        // input had there.
        memcpy(p, &s, sizeof(s));
    }
};

// |x| * m / 2^s rounded half away from zero, exactly, for |x| <= 2^23 and
// m < 2^53: m is split at bit 24 so that both partial products fit 64 bits,
// and floor((2^24 A + B) / 2^s) = floor((A + floor(B / 2^24)) / 2^(s - 24)).
inline uint64_t ExactGainMagnitude(uint64_t magnitude, const GainFactor& g) {
    if (g.fZero) return 0;
    // The largest product is below 2^23 * 2^29 = 2^52, and halfHigh is at most 2^51, so the sum
    // cannot overflow. For a gain of 0.5, mHigh is 2^28, halfHigh is 2^28 and shiftHigh is 29: a
    // magnitude of 3 gives 2^30 >> 29 = 2, which is 1.5 rounded away from zero.
    const uint64_t a = magnitude * g.mHigh + g.halfHigh;
    const uint64_t b = magnitude * g.mLow;
    return (a + (b >> 24)) >> g.shiftHigh;
}

template <class Codec>
void GainProcess(const BYTE* pIn, BYTE* pOut, DWORD cSamples, const GainFactor& g) {
    for (DWORD i = 0; i < cSamples; ++i) {
        const int64_t x = Codec::Read(pIn);
        // Scaling the magnitude and restoring the sign afterwards keeps the result symmetric: if 3
        // gives 2, -3 gives -2. In 64 bits, negating the lowest sample value cannot overflow.
        const int64_t y = int64_t(ExactGainMagnitude(uint64_t(x < 0 ? -x : x), g));
        Codec::Write(pOut, x < 0 ? -y : y);
        pIn += Codec::kBytes;
        pOut += Codec::kBytes;
    }
}

template <class Codec>
void BlockDcProcess(const BYTE* pIn, BYTE* pOut, DWORD cFrames, WORD nChannels) {
    // Samples are interleaved, so a step of one whole frame stays within the channel. Each channel
    // is read twice, once for its sum and once to subtract the mean, and so has its own offset
    // removed.
    const DWORD cbFrame = Codec::kBytes * nChannels;
    for (WORD c = 0; c < nChannels; ++c) {
        int64_t sum = 0;
        const BYTE* p = pIn + c * Codec::kBytes;
        for (DWORD i = 0; i < cFrames; ++i, p += cbFrame) sum += Codec::Read(p);
        const int64_t n = cFrames;
        // The mean rounded half away from zero, using whole numbers only. Samples 1 and 2 give (6
        // + 2) / 4 = 2, and -1 and -2 give -2. cFrames must not be 0 here; BlockDcDsp::Process
        // returns early in that case.
        const int64_t mean = sum >= 0 ? (2 * sum + n) / (2 * n) : -((-2 * sum + n) / (2 * n));
        p = pIn + c * Codec::kBytes;
        BYTE* q = pOut + c * Codec::kBytes;
        // The difference can leave the sample range, so the clamp in Write matters. For 32767,
        // -32768, -32768 the mean is -10923, and the first sample would become 43690 but is
        // written as 32767.
        for (DWORD i = 0; i < cFrames; ++i, p += cbFrame, q += cbFrame) Codec::Write(q, Codec::Read(p) - mean);
    }
}

template <class Codec>
void StereoToMonoProcess(const BYTE* pIn, BYTE* pOut, DWORD cFrames) {
    for (DWORD i = 0; i < cFrames; ++i) {
        // Widened before adding, so the sum is formed in 64 bits. Channels 1 and 2 give 1, and 1
        // and -4 give -((3 + 1) / 2) = -2.
        const int64_t sum = int64_t(Codec::Read(pIn)) + Codec::Read(pIn + Codec::kBytes);
        // Floor division by two; the result always fits.
        Codec::Write(pOut, sum >= 0 ? sum / 2 : -((-sum + 1) / 2));
        pIn += 2 * Codec::kBytes;
        pOut += Codec::kBytes;
    }
}

// Configure must refuse other kinds, because the Process methods treat anything that is neither
// Float32 nor Pcm16 as 24-bit samples in four bytes.
bool IsProcessedKind(SampleKind kind) {
    return kind == SampleKind::Pcm16 || kind == SampleKind::Pcm24In32 || kind == SampleKind::Float32;
}

const SampleParamInfo* FindParam(const SampleParamInfo* pInfo, DWORD cInfo, const char* pszName) {
    if (!pszName) return nullptr;
    for (DWORD i = 0; i < cInfo; ++i)
        if (strcmp(pInfo[i].pszName, pszName) == 0) return &pInfo[i];
    return nullptr;
}

bool ValueInRange(const SampleParamInfo& info, double value) {
    if (!(value >= info.minValue && value <= info.maxValue)) return false;   // NaN fails too
    // For an integer parameter a value such as 256.5 is refused rather than rounded, so a later
    // cast to DWORD loses nothing.
    return !info.fInteger || std::floor(value) == value;
}

// Finds the parameter and checks the value: the index into the table or -1.
int CheckParam(const SampleParamInfo* pInfo, DWORD cInfo, const char* pszName, double value) {
    const SampleParamInfo* p = FindParam(pInfo, cInfo, pszName);
    if (!p || !ValueInRange(*p, value)) return -1;
    // The index is the position in the table, and the Set methods choose the field by it, so table
    // order and field order have to change together.
    return int(p - pInfo);
}

// Q15 fixed point, where 32768 stands for 1.0: a feedback of 0.5 becomes 16384, and 0.95 becomes
// 31130.
int64_t ToQ15(double v) { return int64_t(std::lround(v * 32768.0)); }

}  // namespace

// Compares what decides the bytes of the audio. The channel mask and the extensible flag are left
// out, since the same samples can be described either way.
bool SampleAudioFormat::SameLayout(const SampleAudioFormat& o) const {
    return kind == o.kind && nChannels == o.nChannels && nSamplesPerSec == o.nSamplesPerSec &&
           wBitsPerSample == o.wBitsPerSample && wValidBitsPerSample == o.wValidBitsPerSample &&
           nBlockAlign == o.nBlockAlign;
}

SampleAudioFormat MakeSampleFormatPcm16(WORD nChannels, DWORD nSamplesPerSec, bool fExtensible) {
    SampleAudioFormat f;
    f.kind = SampleKind::Pcm16;
    f.fExtensible = fExtensible;
    f.nChannels = nChannels;
    f.nSamplesPerSec = nSamplesPerSec;
    f.wBitsPerSample = 16;
    f.wValidBitsPerSample = 16;
    f.nBlockAlign = WORD(2 * nChannels);
    // Only one and two channels have an obvious speaker assignment. For more, the mask stays 0,
    // which names no speakers.
    if (fExtensible)
        f.dwChannelMask = nChannels == 1 ? SPEAKER_FRONT_CENTER
                          : nChannels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
                                           : 0;
    return f;
}

namespace {

// A layout of four bytes per sample, with the 16-bit format's rate, channels and mask.
SampleAudioFormat FourByteFormat(SampleKind kind, WORD wBitsPerSample, WORD nChannels, DWORD nSamplesPerSec,
                                 bool fExtensible) {
    SampleAudioFormat f = MakeSampleFormatPcm16(nChannels, nSamplesPerSec, fExtensible);
    f.kind = kind;
    f.wBitsPerSample = wBitsPerSample;
    // Holds for both kinds, so 24-in-32 carries 24 in wBitsPerSample and 32 here.
    // ParseSampleAudioFormat recognises the kind by exactly that pair.
    f.wValidBitsPerSample = 32;
    f.nBlockAlign = WORD(4 * nChannels);
    return f;
}

}  // namespace

SampleAudioFormat MakeSampleFormat24In32(WORD nChannels, DWORD nSamplesPerSec) {
    // Has to be extensible: a plain WAVEFORMATEX has no field for the second bit count, and the
    // parser accepts the kind only in the extensible form.
    return FourByteFormat(SampleKind::Pcm24In32, 24, nChannels, nSamplesPerSec, true);
}

SampleAudioFormat MakeSampleFormatFloat(WORD nChannels, DWORD nSamplesPerSec, bool fExtensible) {
    return FourByteFormat(SampleKind::Float32, 32, nChannels, nSamplesPerSec, fExtensible);
}

// Accepts only types whose fields agree with one another, and writes *pFormat only on success, so
// a caller's earlier format survives a refusal.
bool ParseSampleAudioFormat(const DMO_MEDIA_TYPE* pmt, SampleAudioFormat* pFormat) {
    if (!pmt || !pFormat) return false;
    if (!IsEqualGUID(pmt->majortype, kSampleMediaTypeAudio) || !IsEqualGUID(pmt->formattype, kSampleFormatWaveFormatEx))
        return false;
    const bool fFloatSubtype = IsEqualGUID(pmt->subtype, kSampleSubtypeFloat);
    if (!fFloatSubtype && !IsEqualGUID(pmt->subtype, kSampleSubtypePcm)) return false;
    const BYTE* pb = pmt->pbFormat;
    const ULONG cb = pmt->cbFormat;
    // 16 bytes are enough for the plain tags, whose cbSize is never read.
    if (!pb || cb < kCbPcmWaveFormat) return false;

    SampleAudioFormat f;
    const WORD wTag = ReadWord(pb + kOffTag);
    f.nChannels = ReadWord(pb + kOffChannels);
    f.nSamplesPerSec = ReadDword(pb + kOffRate);
    const DWORD nAvgBytesPerSec = ReadDword(pb + kOffAvgBytes);
    f.nBlockAlign = ReadWord(pb + kOffBlockAlign);
    f.wBitsPerSample = ReadWord(pb + kOffBits);

    bool fFloat = false;
    if (wTag == WAVE_FORMAT_PCM || wTag == WAVE_FORMAT_IEEE_FLOAT) {
        fFloat = wTag == WAVE_FORMAT_IEEE_FLOAT;
        f.wValidBitsPerSample = f.wBitsPerSample;
    } else if (wTag == WAVE_FORMAT_EXTENSIBLE) {
        // The size test has to come first, as it ensures that cbSize and the fields after it lie
        // inside the block.
        if (cb < kCbExtensible || ReadWord(pb + kOffCbSize) < kCbExtensibleExtra) return false;
        GUID subFormat;
        memcpy(&subFormat, pb + kOffSubFormat, sizeof(subFormat));
        fFloat = IsEqualGUID(subFormat, kSampleSubtypeFloat);
        if (!fFloat && !IsEqualGUID(subFormat, kSampleSubtypePcm)) return false;
        f.fExtensible = true;
        f.wValidBitsPerSample = ReadWord(pb + kOffValidBits);
        f.dwChannelMask = ReadDword(pb + kOffChannelMask);
    } else {
        return false;
    }
    if (f.nChannels == 0 || f.nSamplesPerSec == 0) return false;

    // The format block and the media type's subtype must both say float or both say PCM.
    if (fFloat != fFloatSubtype) return false;

    DWORD cbSample;
    if (fFloat) {
        if (f.wBitsPerSample != 32 || f.wValidBitsPerSample != 32) return false;
        f.kind = SampleKind::Float32;
        cbSample = 4;
    } else if (f.wBitsPerSample == 16 && f.wValidBitsPerSample == 16) {
        f.kind = SampleKind::Pcm16;
        cbSample = 2;
    } else if (f.fExtensible && f.wBitsPerSample == 24 && f.wValidBitsPerSample == 32) {
        // Tested before the general PCM case, whose rule that the valid bits may not exceed
        // wBitsPerSample would refuse 24 and 32.
        f.kind = SampleKind::Pcm24In32;
        cbSample = 4;
    } else {
        // Other PCM needs whole bytes, four at most. An extensible format with 20 valid bits in 24
        // passes and takes 3 bytes per sample.
        if (f.wBitsPerSample == 0 || f.wBitsPerSample % 8 != 0 || f.wBitsPerSample > 32) return false;
        if (f.wValidBitsPerSample == 0 || f.wValidBitsPerSample > f.wBitsPerSample) return false;
        f.kind = SampleKind::OtherPcm;
        cbSample = f.wBitsPerSample / 8;
    }
    // Rules out padding between frames, so the kernels can step by sample size alone. 16-bit
    // stereo needs 2 * 2 = 4.
    if (DWORD(f.nBlockAlign) != cbSample * f.nChannels) return false;
    // Multiplied in 64 bits, so a huge rate cannot wrap around to a matching value. With 4 bytes
    // per frame at 44100 Hz the field must be 176400.
    if (uint64_t(nAvgBytesPerSec) != uint64_t(f.nBlockAlign) * f.nSamplesPerSec) return false;
    *pFormat = f;
    return true;
}

namespace {

// The fields every sample type has; the format block is cbFormat bytes of zeros.
HRESULT InitWaveMediaType(DMO_MEDIA_TYPE* pmt, bool fFloat, DWORD cbFormat, DWORD cbSample) {
    if (!pmt) return E_POINTER;
    // Allocates the format block along with the type, so on success the caller has to free it with
    // MoFreeMediaType.
    HRESULT hr = MoInitMediaType(pmt, cbFormat);
    if (FAILED(hr)) return hr;
    pmt->majortype = kSampleMediaTypeAudio;
    pmt->subtype = fFloat ? kSampleSubtypeFloat : kSampleSubtypePcm;
    pmt->bFixedSizeSamples = TRUE;
    pmt->bTemporalCompression = FALSE;
    pmt->lSampleSize = cbSample;
    // A type without a format block gets the null GUID, which marks it as partial.
    pmt->formattype = cbFormat ? kSampleFormatWaveFormatEx : GUID();
    pmt->pUnk = nullptr;
    if (cbFormat) ZeroMemory(pmt->pbFormat, cbFormat);
    return S_OK;
}

}  // namespace

HRESULT InitSamplePartialType(DMO_MEDIA_TYPE* pmt, bool fFloat) { return InitWaveMediaType(pmt, fFloat, 0, 0); }

HRESULT InitSampleMediaType(DMO_MEDIA_TYPE* pmt, const SampleAudioFormat& fmt) {
    const DWORD cbFormat = fmt.fExtensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX);
    HRESULT hr = InitWaveMediaType(pmt, fmt.IsFloat(), cbFormat, fmt.nBlockAlign);
    if (FAILED(hr)) return hr;

    // The full structure is filled in either case and only cbFormat bytes of it are copied. Its
    // first member is the WAVEFORMATEX, so the plain form is simply the start, with cbSize left at
    // 0.
    WAVEFORMATEXTENSIBLE wfx;
    ZeroMemory(&wfx, sizeof(wfx));
    wfx.Format.wFormatTag = fmt.fExtensible ? WAVE_FORMAT_EXTENSIBLE : fmt.IsFloat() ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
    wfx.Format.nChannels = fmt.nChannels;
    wfx.Format.nSamplesPerSec = fmt.nSamplesPerSec;
    wfx.Format.nBlockAlign = fmt.nBlockAlign;
    wfx.Format.nAvgBytesPerSec = DWORD(fmt.nBlockAlign) * fmt.nSamplesPerSec;
    wfx.Format.wBitsPerSample = fmt.wBitsPerSample;
    if (fmt.fExtensible) {
        wfx.Format.cbSize = kCbExtensibleExtra;
        wfx.Samples.wValidBitsPerSample = fmt.wValidBitsPerSample;
        wfx.dwChannelMask = fmt.dwChannelMask;
        // The same GUID as the subtype, so the type passes the parser's check that the two agree.
        wfx.SubFormat = pmt->subtype;
    }
    memcpy(pmt->pbFormat, &wfx, cbFormat);
    return S_OK;
}

// Parameter tables.

const SampleParamInfo GainParams::kInfo[kCount] = {
    {"gain", "", 0.0, 16.0, 1.0, false},
};

HRESULT GainParams::Set(const char* pszName, double value) {
    // The table has one entry, so 0 is the only good index; an unknown name or a bad value gives
    // -1.
    if (CheckParam(kInfo, kCount, pszName, value) != 0) return E_INVALIDARG;
    gain = value;
    return S_OK;
}

HRESULT GainParams::Get(const char* pszName, double* pValue) const {
    if (!pValue) return E_POINTER;
    if (!FindParam(kInfo, kCount, pszName)) return E_INVALIDARG;
    *pValue = gain;
    return S_OK;
}

const SampleParamInfo DelayParams::kInfo[kCount] = {
    {"delay", "ms", 1.0, 4000.0, 250.0, false},
    {"feedback", "", 0.0, 0.95, 0.5, false},
    {"mix", "", 0.0, 1.0, 1.0, false},
};

HRESULT DelayParams::Set(const char* pszName, double value) {
    // The cases are positions in kInfo: 0 delay, 1 feedback, 2 mix. An unknown name and a value
    // out of range both arrive as -1 and leave every field as it was.
    switch (CheckParam(kInfo, kCount, pszName, value)) {
    case 0: delayMs = value; return S_OK;
    case 1: feedback = value; return S_OK;
    case 2: mix = value; return S_OK;
    default: return E_INVALIDARG;
    }
}

HRESULT DelayParams::Get(const char* pszName, double* pValue) const {
    if (!pValue) return E_POINTER;
    const SampleParamInfo* p = FindParam(kInfo, kCount, pszName);
    if (!p) return E_INVALIDARG;
    // Must list the fields in the order of kInfo, because the entry's position in the table
    // selects the value.
    const double values[] = {delayMs, feedback, mix};
    *pValue = values[p - kInfo];
    return S_OK;
}

const SampleParamInfo BlockDcParams::kInfo[kCount] = {
    {"block", "frames", 1.0, 65536.0, 256.0, true},
};

HRESULT BlockDcParams::Set(const char* pszName, double value) {
    if (CheckParam(kInfo, kCount, pszName, value) != 0) return E_INVALIDARG;
    // The cast is exact: CheckParam has passed only whole numbers from 1 to 65536.
    blockFrames = DWORD(value);
    return S_OK;
}

HRESULT BlockDcParams::Get(const char* pszName, double* pValue) const {
    if (!pValue) return E_POINTER;
    if (!FindParam(kInfo, kCount, pszName)) return E_INVALIDARG;
    *pValue = blockFrames;
    return S_OK;
}

// Gain.

bool GainDsp::Configure(const SampleAudioFormat& fmt, const GainParams& params) {
    if (!IsProcessedKind(fmt.kind)) return false;
    m_kind = fmt.kind;
    m_nChannels = fmt.nChannels;
    SetParams(params);
    return true;
}

void GainDsp::SetParams(const GainParams& params) {
    // gain = m / 2^s with m the 53-bit significand; gain <= 16 keeps s >= 48.
    m_gain = params.gain;
    // Set back first, so that the early return below does not leave the factor of an earlier gain
    // in place.
    m_factor = GainFactor();
    int e = 0;
    // Splits the gain into f * 2^e with f from 0.5 up to, but not including, 1. A gain of 16 gives
    // f = 0.5, e = 5 and s = 48; a gain of 0.5 gives e = 0 and s = 53.
    const double f = std::frexp(params.gain, &e);
    const int s = 53 - e;
    // Below 2^-25 every product with a 24-bit sample rounds to zero.
    if (!(params.gain > 0) || s >= 77) return;
    const uint64_t m = uint64_t(std::ldexp(f, 53));
    m_factor.fZero = false;
    m_factor.mHigh = m >> 24;
    m_factor.mLow = m & 0xFFFFFFu;
    // Half of the divisor 2^s, already divided by the 2^24 that the split of m takes out: 2^(s - 1
    // - 24).
    m_factor.halfHigh = uint64_t(1) << (s - 25);
    m_factor.shiftHigh = s - 24;
}

void GainDsp::Process(const BYTE* pIn, BYTE* pOut, DWORD cFrames) const {
    // The channels do not affect one another, so frames are handled as one flat run of samples.
    const DWORD cSamples = cFrames * m_nChannels;
    if (m_kind == SampleKind::Float32)
        GainFloat(pIn, pOut, cSamples, m_gain);
    else if (m_kind == SampleKind::Pcm16)
        GainProcess<Codec16>(pIn, pOut, cSamples, m_factor);
    else
        GainProcess<Codec24In32>(pIn, pOut, cSamples, m_factor);
}

// Feedback delay.

DWORD DelayDsp::DelayFramesFor(double delayMs, DWORD nSamplesPerSec) {
    return DelayFramesOf(delayMs, nSamplesPerSec);
}

bool DelayDsp::Allocate(DWORD cDelayFrames) {
    // Computed in 64 bits and compared with max_size below, because a vector that is too long
    // throws length_error, which the handler for bad_alloc would not catch.
    const uint64_t cValues = uint64_t(cDelayFrames) * m_nChannels;
    try {
        if (m_kind == SampleKind::Float32) {
            if (cValues > m_lineFloat.max_size()) return false;
            // The new line is complete before it is swapped in, so a failed allocation leaves the
            // old line, its length and its position usable. Swapping the other vector with an
            // empty one frees its memory, which clear would not do.
            std::vector<float> line(size_t(cValues), 0.0f);
            m_lineFloat.swap(line);
            std::vector<int32_t>().swap(m_line);
        } else {
            if (cValues > m_line.max_size()) return false;
            std::vector<int32_t> line(size_t(cValues), 0);
            m_line.swap(line);
            std::vector<float>().swap(m_lineFloat);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_cDelayFrames = cDelayFrames;
    m_iPos = 0;
    // A line of zeros counts as quiet over its whole length.
    m_cQuietFrames = cDelayFrames;
    return true;
}

bool DelayDsp::Configure(const SampleAudioFormat& fmt, const DelayParams& params) {
    if (!IsProcessedKind(fmt.kind)) return false;
    m_kind = fmt.kind;
    m_nChannels = fmt.nChannels;
    m_nSamplesPerSec = fmt.nSamplesPerSec;
    // Makes the length differ from any that SetParams computes above 0, so it allocates a new
    // line. The old one may have another sample type or channel count even when the delay is the
    // same.
    m_cDelayFrames = 0;
    return SetParams(params);
}

bool DelayDsp::SetParams(const DelayParams& params) {
    // The rate is 0 while there is no configured stream; the values are then stored and no memory
    // is taken.
    if (m_nSamplesPerSec != 0) {
        const DWORD cFrames = DelayFramesFor(params.delayMs, m_nSamplesPerSec);
        // With the length unchanged the line is kept, so a change of feedback or mix does not cut
        // off the echo. A new length starts from silence. The fields below are set only after this
        // has succeeded.
        if (cFrames != m_cDelayFrames && !Allocate(cFrames)) return false;
    }
    m_params = params;
    m_feedbackQ15 = ToQ15(params.feedback);
    m_mixQ15 = ToQ15(params.mix);
    return true;
}

void DelayDsp::Reset() {
    // One of the two lines is empty, depending on the kind, so clearing both needs no test.
    std::fill(m_line.begin(), m_line.end(), 0);
    std::fill(m_lineFloat.begin(), m_lineFloat.end(), 0.0f);
    m_iPos = 0;
    m_cQuietFrames = m_cDelayFrames;
}

void DelayDsp::Release() {
    std::vector<int32_t>().swap(m_line);
    std::vector<float>().swap(m_lineFloat);
    m_cDelayFrames = 0;
    // Tells SetParams that no stream is configured, so it will not allocate a line again until
    // Configure has run.
    m_nSamplesPerSec = 0;
    m_iPos = 0;
    m_cQuietFrames = 0;
}

namespace {

template <class Codec>
void DelayProcess(const BYTE* pIn, BYTE* pOut, DWORD cFrames, WORD nChannels, int32_t* pLine, DWORD cDelayFrames,
                  DWORD* piPos, DWORD* pcQuiet, int64_t feedbackQ15, int64_t mixQ15) {
    DWORD iPos = *piPos;
    DWORD cQuiet = *pcQuiet;
    for (DWORD i = 0; i < cFrames; ++i) {
        // The slot at iPos holds the frame stored cDelayFrames earlier. It is read as the echo and
        // then overwritten with the current frame, so one ring serves as both input and output of
        // the delay.
        int32_t* pPast = pLine + size_t(iPos) * nChannels;
        bool fQuiet = true;
        for (WORD c = 0; c < nChannels; ++c) {
            // Example with feedback and mix both 0.5: an input of 1000 and a stored 800 put 1000 +
            // 400 = 1400 into the line and write (1000 + 800) / 2 = 900. The input is read before
            // the output is written, so both buffers may be the same.
            const int64_t x = Codec::Read(pIn);
            const int64_t w = pPast[c];
            int64_t v = x + RoundShift(feedbackQ15 * w, 15);
            // Clamped on every pass, because this value is fed back: without the limit a loud
            // input could build up beyond what the line's 32-bit entries hold.
            v = v < Codec::kMin ? Codec::kMin : v > Codec::kMax ? Codec::kMax : v;
            pPast[c] = int32_t(v);   // comes out as w[n + D]
            fQuiet = fQuiet && v == 0;
            Codec::Write(pOut, RoundShift(x * (32768 - mixQ15) + w * mixQ15, 15));
            pIn += Codec::kBytes;
            pOut += Codec::kBytes;
        }
        // Counts the latest frames in a row that stored zero in every channel, up to the length of
        // the line. At a delay of 3 frames, three such frames mean the whole ring is zero; a
        // single nonzero sample sets the count back to 0.
        cQuiet = !fQuiet ? 0 : cQuiet < cDelayFrames ? cQuiet + 1 : cQuiet;
        if (++iPos == cDelayFrames) iPos = 0;
    }
    *piPos = iPos;
    *pcQuiet = cQuiet;
}

}  // namespace

void DelayDsp::Process(const BYTE* pIn, BYTE* pOut, DWORD cFrames) {
    // Without a line there is nothing to index, so the call returns and leaves pOut as it is.
    if (m_cDelayFrames == 0) return;
    // The float routine takes feedback and mix as they were set; only the integer kinds use the
    // Q15 values.
    if (m_kind == SampleKind::Float32)
        DelayFloat(pIn, pOut, cFrames, m_nChannels, m_lineFloat.data(), m_cDelayFrames, &m_iPos, &m_cQuietFrames,
                   m_params.feedback, m_params.mix);
    else if (m_kind == SampleKind::Pcm16)
        DelayProcess<Codec16>(pIn, pOut, cFrames, m_nChannels, m_line.data(), m_cDelayFrames, &m_iPos,
                              &m_cQuietFrames, m_feedbackQ15, m_mixQ15);
    else
        DelayProcess<Codec24In32>(pIn, pOut, cFrames, m_nChannels, m_line.data(), m_cDelayFrames, &m_iPos,
                                  &m_cQuietFrames, m_feedbackQ15, m_mixQ15);
}

// Block DC removal.

bool BlockDcDsp::Configure(const SampleAudioFormat& fmt) {
    if (!IsProcessedKind(fmt.kind)) return false;
    m_kind = fmt.kind;
    m_nChannels = fmt.nChannels;
    return true;
}

void BlockDcDsp::Process(const BYTE* pIn, BYTE* pOut, DWORD cFrames) const {
    // The mean divides by the number of frames.
    if (cFrames == 0) return;
    if (m_kind == SampleKind::Float32)
        BlockDcFloat(pIn, pOut, cFrames, m_nChannels);
    else if (m_kind == SampleKind::Pcm16)
        BlockDcProcess<Codec16>(pIn, pOut, cFrames, m_nChannels);
    else
        BlockDcProcess<Codec24In32>(pIn, pOut, cFrames, m_nChannels);
}

// Stereo to mono.

bool StereoToMonoDsp::Configure(const SampleAudioFormat& fmt) {
    // The kernels read exactly two samples per frame, so any other channel count has to be refused
    // here.
    if (!IsProcessedKind(fmt.kind) || fmt.nChannels != 2) return false;
    m_kind = fmt.kind;
    return true;
}

void StereoToMonoDsp::Process(const BYTE* pIn, BYTE* pOut, DWORD cFrames) const {
    if (m_kind == SampleKind::Float32)
        StereoToMonoFloat(pIn, pOut, cFrames);
    else if (m_kind == SampleKind::Pcm16)
        StereoToMonoProcess<Codec16>(pIn, pOut, cFrames);
    else
        StereoToMonoProcess<Codec24In32>(pIn, pOut, cFrames);
}

SampleAudioFormat StereoToMonoDsp::MonoFormatFor(const SampleAudioFormat& stereo) {
    SampleAudioFormat mono = stereo;
    mono.nChannels = 1;
    // Half of a stereo frame is one sample: 8 bytes become 4 for the four-byte kinds. Rate and bit
    // depth are carried over unchanged.
    mono.nBlockAlign = WORD(stereo.nBlockAlign / 2);
    mono.dwChannelMask = stereo.fExtensible ? SPEAKER_FRONT_CENTER : 0;
    return mono;
}

// Copy.

bool CopyDsp::Configure(const SampleAudioFormat& fmt) {
    m_cbFrame = fmt.nBlockAlign;
    // A frame size of 0 would make every copy empty, so it counts as a failure.
    return m_cbFrame != 0;
}

void CopyDsp::Process(const BYTE* pIn, BYTE* pOut, DWORD cFrames) const {
    // The buffers must be identical or not overlap at all, as memcpy does not allow a partial
    // overlap.
    if (pOut != pIn) memcpy(pOut, pIn, size_t(cFrames) * m_cbFrame);   // in place there is nothing to do
}
