/*
 * Reads wave format blocks field by field and answers what the chain asks about them: sample
 * layout, byte rate, and whether two types agree. LayoutOf and BytesPerSecond both go through
 * ReadWaveInfo, so a missing or short block ends as Other or 0. The functions share no state.
 * MakeWaveFormat works the other way and fills in a 24-in-32 block that LayoutOf reports as In32.
 */
#include "chain/MediaTypes.h"

#include <cstring>

namespace {

// Copies through memcpy because a format block is a plain byte pointer with no promised alignment.
WORD ReadWord(const BYTE* p) { WORD v; memcpy(&v, p, sizeof(v)); return v; }
DWORD ReadDword(const BYTE* p) { DWORD v; memcpy(&v, p, sizeof(v)); return v; }

}  // namespace

// A false answer for a short extensible block comes after the common fields are written, so
// callers must test the result before using pInfo.
bool ReadWaveInfo(const BYTE* pbFormat, ULONG cbFormat, WaveInfo* pInfo) {
    // Offsets within WAVEFORMATEX / WAVEFORMATEXTENSIBLE.
    if (!pbFormat || cbFormat < 16) return false;
    pInfo->wFormatTag = ReadWord(pbFormat + 0);
    pInfo->nChannels = ReadWord(pbFormat + 2);
    pInfo->nSamplesPerSec = ReadDword(pbFormat + 4);
    pInfo->nBlockAlign = ReadWord(pbFormat + 12);
    pInfo->wBitsPerSample = ReadWord(pbFormat + 14);
    pInfo->wValidBitsPerSample = 0;
    if (pInfo->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (cbFormat < 20) return false;
        pInfo->wValidBitsPerSample = ReadWord(pbFormat + 18);
    }
    return true;
}

SampleLayout LayoutOf(const DMO_MEDIA_TYPE* pmt) {
    WaveInfo wi;
    if (!pmt || !ReadWaveInfo(pmt->pbFormat, pmt->cbFormat, &wi)) return SampleLayout::Other;
    if (wi.wBitsPerSample == 24) {
        if (wi.wFormatTag == WAVE_FORMAT_PCM) return SampleLayout::Packed24;
        // Same test as the node's substitution: every packed 24-bit form
        // that the hosted DMOs see as 24-in-32 is converted.
        if (wi.wFormatTag == WAVE_FORMAT_EXTENSIBLE)
            return wi.wValidBitsPerSample == 32 ? SampleLayout::In32 : SampleLayout::Packed24;
        return SampleLayout::Other;
    }
    if (wi.wBitsPerSample == 16 || wi.wBitsPerSample == 32) return SampleLayout::Plain;
    return SampleLayout::Other;
}

bool MediaTypesMatch(const DMO_MEDIA_TYPE* a, const DMO_MEDIA_TYPE* b) {
    return IsEqualGUID(a->majortype, b->majortype) && IsEqualGUID(a->subtype, b->subtype) &&
           IsEqualGUID(a->formattype, b->formattype);
}

DWORD BytesPerSecond(const DMO_MEDIA_TYPE* pmt) {
    if (!pmt || !IsEqualGUID(pmt->formattype, kFormatWaveFormatEx)) return 0;
    WaveInfo wi;
    if (!ReadWaveInfo(pmt->pbFormat, pmt->cbFormat, &wi)) return 0;
    DWORD bits = wi.wBitsPerSample;
    // Stereo at 48000 Hz gives 32 * 2 * 48000 / 8 = 384000 here, against 288000 for packed
    // samples.
    if (wi.wFormatTag == WAVE_FORMAT_EXTENSIBLE && bits == 24 && wi.wValidBitsPerSample == 32) bits = 32;
    return (bits * DWORD(wi.nChannels) * wi.nSamplesPerSec) >> 3;
}

void MakeWaveFormat(WAVEFORMATEXTENSIBLE* pwfx, WORD nChannels, DWORD nSamplesPerSec) {
    ZeroMemory(pwfx, sizeof(*pwfx));
    pwfx->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    pwfx->Format.nChannels = nChannels;
    pwfx->Format.nSamplesPerSec = nSamplesPerSec;
    pwfx->Format.wBitsPerSample = 24;
    // The extensible structure has 22 bytes beyond WAVEFORMATEX.
    pwfx->Format.cbSize = 22;
    pwfx->Samples.wValidBitsPerSample = 32;
    pwfx->Format.nBlockAlign = WORD(4 * nChannels);
    pwfx->Format.nAvgBytesPerSec = DWORD(pwfx->Format.nBlockAlign) * nSamplesPerSec;
    // Each listed mask has as many bits set as there are channels; other counts, such as 3, leave
    // the speakers unassigned.
    switch (nChannels) {
    case 1: pwfx->dwChannelMask = 0x1; break;
    case 2: pwfx->dwChannelMask = 0x3; break;
    case 4: pwfx->dwChannelMask = 0x33; break;
    case 6: pwfx->dwChannelMask = 0x3F; break;
    case 7: pwfx->dwChannelMask = 0x13F; break;
    case 8: pwfx->dwChannelMask = 0xFF; break;
    default: pwfx->dwChannelMask = 0; break;
    }
    pwfx->SubFormat = kSubtypeKsPcm;
}
