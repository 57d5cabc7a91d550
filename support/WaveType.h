// The PCM wave media type that clients, tools and tests hand the container,
// built in one place. Header-only, with the published identifiers spelled
// out, so that a program needs no GUID library for it.
#pragma once

#include "support/sdk.h"

#include <cstring>

// MEDIATYPE_Audio {73647561-0000-0010-8000-00AA00389B71}
inline constexpr GUID kMediaTypeAudio = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// MEDIASUBTYPE_PCM and KSDATAFORMAT_SUBTYPE_PCM {00000001-0000-0010-8000-00AA00389B71}
inline constexpr GUID kSubtypeKsPcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// MEDIASUBTYPE_IEEE_FLOAT and KSDATAFORMAT_SUBTYPE_IEEE_FLOAT {00000003-0000-0010-8000-00AA00389B71}
inline constexpr GUID kSubtypeKsIeeeFloat = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// FORMAT_WaveFormatEx {05589F81-C356-11CE-BF01-00AA0055595A}
inline constexpr GUID kFormatWaveFormatEx = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

// Interleaved PCM of `bits` per sample (IEEE float when fFloat): fills *pwfx
// and returns a type whose format block is *pwfx. Nothing is allocated; the
// type must not be freed.
inline DMO_MEDIA_TYPE QvxPcmType(WAVEFORMATEX* pwfx, WORD nChannels, DWORD nSamplesPerSec, WORD wBitsPerSample,
                                 bool fFloat = false) {
    std::memset(pwfx, 0, sizeof(*pwfx));
    pwfx->wFormatTag = fFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
    pwfx->nChannels = nChannels;
    pwfx->nSamplesPerSec = nSamplesPerSec;
    pwfx->wBitsPerSample = wBitsPerSample;
    pwfx->nBlockAlign = WORD(nChannels * ((wBitsPerSample + 7) / 8));
    pwfx->nAvgBytesPerSec = nSamplesPerSec * pwfx->nBlockAlign;
    DMO_MEDIA_TYPE mt;
    std::memset(&mt, 0, sizeof(mt));
    mt.majortype = kMediaTypeAudio;
    mt.subtype = fFloat ? kSubtypeKsIeeeFloat : kSubtypeKsPcm;
    mt.bFixedSizeSamples = TRUE;
    mt.lSampleSize = pwfx->nBlockAlign;
    mt.formattype = kFormatWaveFormatEx;
    mt.cbFormat = sizeof(WAVEFORMATEX);
    mt.pbFormat = reinterpret_cast<BYTE*>(pwfx);
    return mt;
}
