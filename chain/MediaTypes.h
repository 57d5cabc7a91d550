// Media-type helpers shared by the chain, the container's type checks and the
// processing pipeline.
#pragma once

#include "support/sdk.h"

// kFormatWaveFormatEx and kSubtypeKsPcm, published values kept so that
// product code needs no GUID libraries.
#include "support/WaveType.h"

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
