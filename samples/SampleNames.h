// The samples' short names and class identifiers, for clients that reach the
// samples through the registry and take a chain by name (the host program).
// Same order and names as the sample table of SampleDmos.cpp.
#pragma once

#include "samples/SampleDmos.h"

struct SampleDmoName {
    const char* pszName;
    const CLSID* pclsid;
};

inline constexpr SampleDmoName kSampleDmoNames[] = {
    {"gain", &CLSID_QvxSampleGain},
    {"delay", &CLSID_QvxSampleDelay},
    {"blockdc", &CLSID_QvxSampleBlockDc},
    {"mono", &CLSID_QvxSampleStereoToMono},
    {"copy", &CLSID_QvxSampleCopy},
};
