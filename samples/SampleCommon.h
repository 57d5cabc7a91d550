// Values shared by the sample sources. Published values are kept here so that
// the samples need no GUID libraries and build with any SDK headers.
#pragma once

#include "support/sdk.h"

// MEDIATYPE_Audio {73647561-0000-0010-8000-00AA00389B71}
inline constexpr GUID kSampleMediaTypeAudio = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// MEDIASUBTYPE_PCM and KSDATAFORMAT_SUBTYPE_PCM {00000001-0000-0010-8000-00AA00389B71}
inline constexpr GUID kSampleSubtypePcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// MEDIASUBTYPE_IEEE_FLOAT and KSDATAFORMAT_SUBTYPE_IEEE_FLOAT {00000003-0000-0010-8000-00AA00389B71}
inline constexpr GUID kSampleSubtypeFloat = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// FORMAT_WaveFormatEx {05589F81-C356-11CE-BF01-00AA0055595A}
inline constexpr GUID kSampleFormatWaveFormatEx = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

// Reference-time units per second.
inline constexpr LONGLONG kSampleUnitsPerSecond = 10000000;

// Counts sample objects and class objects; the total is SampleDmoLiveObjects().
void SampleLiveObjectAdded();
void SampleLiveObjectRemoved();
