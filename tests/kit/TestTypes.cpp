/*
 * Wraps a DMO_MEDIA_TYPE as a C++ value and builds the audio and other types that tests use. The
 * format bytes live in a vector, and Sync points the raw structure's pbFormat and cbFormat at it,
 * so it must run after every change to the vector. The pUnk member is a counted reference that
 * copying adds to, moving hands over and Release gives back. The wave builders fill a format
 * structure on the stack and pass its bytes through WaveType, which copies them into the result.
 */
#include "kit/TestTypes.h"

#include <algorithm>
#include <cstring>
#include <utility>

TestType::TestType() { ZeroMemory(&m_mt, sizeof(m_mt)); }

// The member copy briefly holds the source's pbFormat until Sync replaces it with this object's
// own. A source with a size but no format pointer ends up with cbFormat 0.
TestType::TestType(const DMO_MEDIA_TYPE& mt) : m_mt(mt) {
    if (mt.pbFormat && mt.cbFormat) m_format.assign(mt.pbFormat, mt.pbFormat + mt.cbFormat);
    if (m_mt.pUnk) m_mt.pUnk->AddRef();
    Sync();
}

TestType::TestType(const TestType& o) : m_mt(o.m_mt), m_format(o.m_format) {
    if (m_mt.pUnk) m_mt.pUnk->AddRef();
    Sync();
}

// The reference changes hands without an AddRef, so the source's pUnk must be cleared or both
// destructors would release it. The source keeps its GUIDs and flags but has no format.
TestType::TestType(TestType&& o) noexcept : m_mt(o.m_mt), m_format(std::move(o.m_format)) {
    o.m_mt.pUnk = nullptr;
    o.m_format.clear();
    o.Sync();
    Sync();
}

TestType& TestType::operator=(const TestType& o) {
    if (this != &o) {
        // The copy is made first, so if allocating it throws, this object is still unchanged.
        TestType copy(o);
        *this = std::move(copy);
    }
    return *this;
}

TestType& TestType::operator=(TestType&& o) noexcept {
    if (this != &o) {
        // The old pUnk must be given back before m_mt is overwritten, or its reference would be
        // lost.
        Release();
        m_mt = o.m_mt;
        m_format = std::move(o.m_format);
        o.m_mt.pUnk = nullptr;
        o.m_format.clear();
        o.Sync();
        Sync();
    }
    return *this;
}

TestType::~TestType() { Release(); }

void TestType::Release() {
    if (m_mt.pUnk) m_mt.pUnk->Release();
    m_mt.pUnk = nullptr;
}

// An empty vector is shown as a null pointer with size 0, never as a pointer to nothing.
void TestType::Sync() {
    m_mt.cbFormat = ULONG(m_format.size());
    m_mt.pbFormat = m_format.empty() ? nullptr : m_format.data();
}

// 16 bytes cover the fields up to wBitsPerSample (2+2+4+4+2+2). With fewer than 18 bytes cbSize
// lies outside the block and must not be read.
const WAVEFORMATEX* TestType::Wave() const {
    return m_format.size() >= 16 ? reinterpret_cast<const WAVEFORMATEX*>(m_format.data()) : nullptr;
}
WAVEFORMATEX* TestType::Wave() {
    return m_format.size() >= 16 ? reinterpret_cast<WAVEFORMATEX*>(m_format.data()) : nullptr;
}
const WAVEFORMATEXTENSIBLE* TestType::Extensible() const {
    return m_format.size() >= sizeof(WAVEFORMATEXTENSIBLE)
               ? reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(m_format.data())
               : nullptr;
}
WAVEFORMATEXTENSIBLE* TestType::Extensible() {
    return m_format.size() >= sizeof(WAVEFORMATEXTENSIBLE) ? reinterpret_cast<WAVEFORMATEXTENSIBLE*>(m_format.data())
                                                           : nullptr;
}

// A null pb gives a block of cb zero bytes.
TestType& TestType::SetFormat(const void* pb, size_t cb) {
    const BYTE* p = static_cast<const BYTE*>(pb);
    if (p && cb) m_format.assign(p, p + cb);
    else m_format.assign(cb, 0);
    Sync();
    return *this;
}

// Shrinking keeps the leading bytes and growing adds zeros. Fields inside the block, such as
// cbSize, are not adjusted, and pointers obtained earlier from Wave or Extensible may no longer be
// valid.
TestType& TestType::ResizeFormat(size_t cb) {
    m_format.resize(cb, 0);
    Sync();
    return *this;
}

TestType& TestType::SetUnk(IUnknown* pUnk) {
    // Taking the new reference first keeps the object alive when pUnk is the one already held and
    // this was its last reference.
    if (pUnk) pUnk->AddRef();
    Release();
    m_mt.pUnk = pUnk;
    return *this;
}

// The copy gets its own format block and its own reference on pUnk, which the caller frees with
// MoFreeMediaType.
HRESULT TestType::CopyTo(DMO_MEDIA_TYPE* pmt) const { return MoCopyMediaType(pmt, &m_mt); }

bool TestType::Equals(const DMO_MEDIA_TYPE* pmt) const { return SameType(&m_mt, pmt); }

// Two null types are equal, and a null never equals a real one. pUnk is not compared, so types
// that differ only there count as the same.
bool SameType(const DMO_MEDIA_TYPE* a, const DMO_MEDIA_TYPE* b) {
    if (!a || !b) return a == b;
    if (!IsEqualGUID(a->majortype, b->majortype) || !IsEqualGUID(a->subtype, b->subtype) ||
        !IsEqualGUID(a->formattype, b->formattype))
        return false;
    if (a->bFixedSizeSamples != b->bFixedSizeSamples || a->bTemporalCompression != b->bTemporalCompression ||
        a->lSampleSize != b->lSampleSize || a->cbFormat != b->cbFormat)
        return false;
    // With no format bytes the pointers do not matter. With a size but a missing block, the types
    // match only if both blocks are missing.
    if (a->cbFormat == 0) return true;
    if (!a->pbFormat || !b->pbFormat) return a->pbFormat == b->pbFormat;
    return memcmp(a->pbFormat, b->pbFormat, a->cbFormat) == 0;
}

namespace {

TestType WaveType(const GUID& subtype, const BYTE* pbFormat, size_t cbFormat, WORD nBlockAlign) {
    TestType t;
    t.SetMajorType(TestGuid::Audio)
        .SetSubtype(subtype)
        .SetFormatType(TestGuid::WaveFormatEx)
        .SetFixedSizeSamples(true)
        .SetSampleSize(nBlockAlign)
        .SetFormat(pbFormat, cbFormat);
    return t;
}

TestType BasicWave(WORD wFormatTag, const GUID& subtype, WORD nChannels, DWORD nSamplesPerSec, WORD wBitsPerSample) {
    WAVEFORMATEX wfx;
    ZeroMemory(&wfx, sizeof(wfx));
    wfx.wFormatTag = wFormatTag;
    wfx.nChannels = nChannels;
    wfx.nSamplesPerSec = nSamplesPerSec;
    wfx.wBitsPerSample = wBitsPerSample;
    // Bits are rounded up to whole bytes: 20 bits take (20 + 7) / 8 = 3. Stereo 16-bit at 48000 Hz
    // gives a block of 4 and 192000 bytes a second.
    wfx.nBlockAlign = WORD(nChannels * ((wBitsPerSample + 7) / 8));
    wfx.nAvgBytesPerSec = DWORD(wfx.nBlockAlign) * nSamplesPerSec;
    wfx.cbSize = 0;
    return WaveType(subtype, reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx), wfx.nBlockAlign);
}

DWORD UsualChannelMask(WORD nChannels) {
    switch (nChannels) {
    case 1: return 0x4;     // front centre
    case 2: return 0x3;     // front left, right
    case 4: return 0x33;    // front and back pairs
    case 6: return 0x3F;    // 5.1
    case 8: return 0x63F;   // 7.1 with side pair
    default: return 0;
    }
}

}  // namespace

TestType MakePcmType(WORD nChannels, DWORD nSamplesPerSec, WORD wBitsPerSample) {
    return BasicWave(WAVE_FORMAT_PCM, TestGuid::Pcm, nChannels, nSamplesPerSec, wBitsPerSample);
}

TestType MakeFloatType(WORD nChannels, DWORD nSamplesPerSec) {
    return BasicWave(WAVE_FORMAT_IEEE_FLOAT, TestGuid::IeeeFloat, nChannels, nSamplesPerSec, 32);
}

// subFormat is used twice, inside the format block and as the subtype of the media type, so the
// two agree.
TestType MakeExtensibleType(WORD nChannels, DWORD nSamplesPerSec, WORD wBitsPerSample, WORD wValidBitsPerSample,
                            const GUID& subFormat, DWORD dwChannelMask) {
    WAVEFORMATEXTENSIBLE wfx;
    ZeroMemory(&wfx, sizeof(wfx));
    // The block size follows the larger of the two bit counts. Stereo with 24 container bits and
    // 32 valid bits gets blocks of 2 * 4 = 8 bytes, while wBitsPerSample still says 24.
    const WORD container = std::max(wBitsPerSample, wValidBitsPerSample);
    wfx.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wfx.Format.nChannels = nChannels;
    wfx.Format.nSamplesPerSec = nSamplesPerSec;
    wfx.Format.wBitsPerSample = wBitsPerSample;
    wfx.Format.nBlockAlign = WORD(nChannels * ((container + 7) / 8));
    wfx.Format.nAvgBytesPerSec = DWORD(wfx.Format.nBlockAlign) * nSamplesPerSec;
    // cbSize counts only the bytes after the WAVEFORMATEX part: 40 - 18 = 22.
    wfx.Format.cbSize = WORD(sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX));
    wfx.Samples.wValidBitsPerSample = wValidBitsPerSample;
    // A mask of 0 asks for the usual one, so the result has a zero mask only for channel counts
    // without an entry, such as 3.
    wfx.dwChannelMask = dwChannelMask ? dwChannelMask : UsualChannelMask(nChannels);
    wfx.SubFormat = subFormat;
    return WaveType(subFormat, reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx), wfx.Format.nBlockAlign);
}

TestType MakeExtensible24Type(WORD nChannels, DWORD nSamplesPerSec, WORD wValidBitsPerSample) {
    return MakeExtensibleType(nChannels, nSamplesPerSec, 24, wValidBitsPerSample);
}

TestType MakeNonWaveType() { return MakeType(TestGuid::Video, TestGuid::Rgb24, TestGuid::FormatNone); }

// Sample size, both flags and pUnk keep the zeros from the default constructor.
TestType MakeType(const GUID& majortype, const GUID& subtype, const GUID& formattype,
                  const std::vector<BYTE>& format) {
    TestType t;
    t.SetMajorType(majortype).SetSubtype(subtype).SetFormatType(formattype).SetFormat(format);
    return t;
}
