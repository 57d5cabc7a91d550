// Media-type helpers shared by the chain, the container's type checks and the
// processing pipeline.
#pragma once

#include "support/sdk.h"

// Published values, kept here so that product code needs no GUID libraries.
// FORMAT_WaveFormatEx {05589F81-C356-11CE-BF01-00AA0055595A}
inline constexpr GUID kFormatWaveFormatEx = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
// KSDATAFORMAT_SUBTYPE_PCM {00000001-0000-0010-8000-00AA00389B71}
inline constexpr GUID kSubtypeKsPcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// The fields of a wave format block that the chain looks at, read without
// touching anything outside the block.
struct WaveInfo {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD wValidBitsPerSample;   // 0 unless the tag is WAVE_FORMAT_EXTENSIBLE
};

// Reads the block as a WAVEFORMATEX. False when the block is absent or too
// short for the fields the tag calls for (16 bytes, 20 for the extensible tag).
bool ReadWaveInfo(const BYTE* pbFormat, ULONG cbFormat, WaveInfo* pInfo);

// Sample layouts the pipeline converts between.
enum class SampleLayout { Other, Plain, Packed24, In32 };
SampleLayout LayoutOf(const DMO_MEDIA_TYPE* pmt);

// Major type, subtype and format type are equal; format blocks are not compared.
bool MediaTypesMatch(const DMO_MEDIA_TYPE* a, const DMO_MEDIA_TYPE* b);

// Bytes per second of a wave type, 0 for anything else. Samples of the
// 24-in-32 form count the 4 bytes they occupy.
DWORD BytesPerSecond(const DMO_MEDIA_TYPE* pmt);

// The 24-in-32 form that replaces packed 24-bit PCM on hosted DMOs.
void MakeWaveFormat(WAVEFORMATEXTENSIBLE* pwfx, WORD nChannels, DWORD nSamplesPerSec);
