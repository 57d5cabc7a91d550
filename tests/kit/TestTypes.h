// Media types for tests: a value type that owns its format block in ordinary
// memory (never task memory, so holding one never shows up in the task-memory
// balance), builders for the common audio types, and the GUIDs they use.
#pragma once

#include "support/sdk.h"

#include <cstddef>
#include <vector>

// Published GUID values, spelled out so that tests need no GUID libraries.
struct TestGuid {
    // MEDIATYPE_Audio {73647561-0000-0010-8000-00AA00389B71}
    static constexpr GUID Audio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    // MEDIATYPE_Video {73646976-0000-0010-8000-00AA00389B71}
    static constexpr GUID Video = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    // MEDIASUBTYPE_PCM, also KSDATAFORMAT_SUBTYPE_PCM {00000001-0000-0010-8000-00AA00389B71}
    static constexpr GUID Pcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    // MEDIASUBTYPE_IEEE_FLOAT, also KSDATAFORMAT_SUBTYPE_IEEE_FLOAT {00000003-0000-0010-8000-00AA00389B71}
    static constexpr GUID IeeeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    // MEDIASUBTYPE_RGB24 {E436EB7D-524F-11CE-9F53-0020AF0BA770}
    static constexpr GUID Rgb24 = {0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
    // FORMAT_WaveFormatEx {05589F81-C356-11CE-BF01-00AA0055595A}
    static constexpr GUID WaveFormatEx = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
    // FORMAT_VideoInfo {05589F80-C356-11CE-BF01-00AA0055595A}
    static constexpr GUID VideoInfo = {0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
    // FORMAT_None {0F6417D6-C318-11D0-A43F-00A0C9223196}
    static constexpr GUID FormatNone = {0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    // A subtype no component knows.
    static constexpr GUID Unknown = {0x5A1E0C3B, 0x7D2F, 0x4E61, {0x9B, 0x08, 0x3C, 0x44, 0x6D, 0x71, 0x20, 0xE5}};
};

// A DMO_MEDIA_TYPE held by value. Copies are deep; pUnk is counted.
class TestType {
public:
    TestType();                                  // all zero, no format
    explicit TestType(const DMO_MEDIA_TYPE& mt);  // deep copy
    TestType(const TestType& o);
    TestType(TestType&& o) noexcept;
    TestType& operator=(const TestType& o);
    TestType& operator=(TestType&& o) noexcept;
    ~TestType();

    // The structure; pbFormat points into this object, null when there is no format.
    const DMO_MEDIA_TYPE* Get() const { return &m_mt; }
    const std::vector<BYTE>& Format() const { return m_format; }

    // The format block read as a wave format, null when it is shorter than
    // the 16 bytes of the basic fields. The mutable form edits the block in place.
    const WAVEFORMATEX* Wave() const;
    WAVEFORMATEX* Wave();
    const WAVEFORMATEXTENSIBLE* Extensible() const;   // null below sizeof(WAVEFORMATEXTENSIBLE)
    WAVEFORMATEXTENSIBLE* Extensible();

    TestType& SetMajorType(const GUID& g) { m_mt.majortype = g; return *this; }
    TestType& SetSubtype(const GUID& g) { m_mt.subtype = g; return *this; }
    TestType& SetFormatType(const GUID& g) { m_mt.formattype = g; return *this; }
    TestType& SetFixedSizeSamples(bool b) { m_mt.bFixedSizeSamples = b ? TRUE : FALSE; return *this; }
    TestType& SetTemporalCompression(bool b) { m_mt.bTemporalCompression = b ? TRUE : FALSE; return *this; }
    TestType& SetSampleSize(ULONG cb) { m_mt.lSampleSize = cb; return *this; }
    TestType& SetFormat(const void* pb, size_t cb);
    TestType& SetFormat(const std::vector<BYTE>& bytes) { return SetFormat(bytes.data(), bytes.size()); }
    // Cuts or zero-extends the format block, e.g. to make a short wave format.
    TestType& ResizeFormat(size_t cb);
    TestType& SetUnk(IUnknown* pUnk);   // adds a reference

    // Deep copy into a caller's structure with MoCopyMediaType; the caller frees it.
    HRESULT CopyTo(DMO_MEDIA_TYPE* pmt) const;
    // Every field but pUnk, and the format bytes.
    bool Equals(const DMO_MEDIA_TYPE* pmt) const;

private:
    void Sync();
    void Release();

    DMO_MEDIA_TYPE m_mt;
    std::vector<BYTE> m_format;
};

// Every field but pUnk, and the format bytes. Two nulls are equal.
bool SameType(const DMO_MEDIA_TYPE* a, const DMO_MEDIA_TYPE* b);

// Wave types: majortype Audio, formattype WaveFormatEx, fixed-size samples of
// one block. A bare WAVEFORMATEX block (18 bytes, cbSize 0).
TestType MakePcmType(WORD nChannels, DWORD nSamplesPerSec, WORD wBitsPerSample);
TestType MakeFloatType(WORD nChannels, DWORD nSamplesPerSec);   // 32-bit IEEE float
// A WAVEFORMATEXTENSIBLE block (40 bytes). nBlockAlign counts the larger of
// wBitsPerSample and wValidBitsPerSample, so 24 bits with 32 valid bits take
// 4 bytes per sample. A zero channel mask picks the usual mask for the count.
TestType MakeExtensibleType(WORD nChannels, DWORD nSamplesPerSec, WORD wBitsPerSample, WORD wValidBitsPerSample,
                            const GUID& subFormat = TestGuid::Pcm, DWORD dwChannelMask = 0);
TestType MakeExtensible24Type(WORD nChannels, DWORD nSamplesPerSec, WORD wValidBitsPerSample);
// Not a wave type: Video / RGB24 / FORMAT_None, no format block.
TestType MakeNonWaveType();
TestType MakeType(const GUID& majortype, const GUID& subtype, const GUID& formattype,
                  const std::vector<BYTE>& format = {});
