// Float kernels of the sample DSP classes (SampleDsp.cpp dispatches to them).
// Samples are 32-bit IEEE floats, read and written through memcpy; input and
// output may be the same memory.
#pragma once

#include "support/sdk.h"

// y = float(double(x) * gain).
void GainFloat(const BYTE* pIn, BYTE* pOut, DWORD cSamples, double gain);
