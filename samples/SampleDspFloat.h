// Float kernels of the sample DSP classes (SampleDsp.cpp dispatches to them),
// and the DSP's other floating-point arithmetic.
// Samples are 32-bit IEEE floats, read and written through memcpy; input and
// output may be the same memory.
#pragma once

#include "support/sdk.h"

// floor(delayMs * rate / 1000 + 0.5) frames in double, at least 1. Here so
// that the 32-bit x86 build counts as every other build does.
DWORD DelayFramesOf(double delayMs, DWORD nSamplesPerSec);

// y = float(double(x) * gain).
void GainFloat(const BYTE* pIn, BYTE* pOut, DWORD cSamples, double gain);

// Per channel the line's output w = line[n], the line takes
// float(x + feedback * w), and out = float((1 - mix) * x + mix * w), in double
// (mix 0 gives x itself, mix 1 gives w itself).
// A line value that is not finite or below the smallest normal float is
// stored as 0, so a tail ends and one bad sample cannot stay in the line.
// *pcQuiet counts the frames of silence last stored, up to cDelayFrames.
void DelayFloat(const BYTE* pIn, BYTE* pOut, DWORD cFrames, WORD nChannels, float* pLine, DWORD cDelayFrames,
                DWORD* piPos, DWORD* pcQuiet, double feedback, double mix);

// Per channel the block's mean is the double sum in frame order over the
// frame count; out = float(x - mean).
void BlockDcFloat(const BYTE* pIn, BYTE* pOut, DWORD cFrames, WORD nChannels);

// out = float((double(left) + double(right)) * 0.5).
void StereoToMonoFloat(const BYTE* pIn, BYTE* pOut, DWORD cFrames);
