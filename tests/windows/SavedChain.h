// The chain saved in tests/data/chain_gain_delay.bin: 48 kHz stereo 16-bit
// PCM in and out, a gain of 0.5 named "gain", then a delay of 250 ms with
// feedback 0.3 named "delay". The Linux tests and the Windows client build it
// with this one function, the way qvxhost builds
// "save --chain gain=0.5,delay=250ms:feedback=0.3 --rate 48000 --channels 2",
// so the saved bytes of every build can be compared with the file.
#pragma once

#include "samples/SampleCommon.h"
#include "samples/SampleDmos.h"
#include "support/WaveType.h"
#include "qvxdmo.h"

#include <cstring>

namespace saved_chain {

constexpr DWORD kRate = 48000;
constexpr WORD kChannels = 2;
constexpr WORD kBits = 16;
constexpr double kGain = 0.5;
constexpr double kDelayMs = 250.0;
constexpr double kFeedback = 0.3;

// A PCM wave type whose format block is *pwfx.
inline DMO_MEDIA_TYPE PcmType(WAVEFORMATEX* pwfx, WORD channels, DWORD rate, WORD bits) {
    return QvxPcmType(pwfx, channels, rate, bits);
}


inline HRESULT SetParam(IMediaObject* pDmo, const char* pszName, double value) {
    IQvxSampleParams* pParams = nullptr;
    HRESULT hr = pDmo->QueryInterface(IID_IQvxSampleParams, reinterpret_cast<void**>(&pParams));
    if (FAILED(hr)) return hr;
    hr = pParams->SetParameter(pszName, value);
    pParams->Release();
    return hr;
}

inline HRESULT Append(IQvxDmoManager* pManager, REFCLSID clsid, const char* pszName, const char* pszParam1,
                      double value1, const char* pszParam2 = nullptr, double value2 = 0) {
    IMediaObject* pDmo = nullptr;
    HRESULT hr = pManager->AppendDmoByClsid(clsid, pszName, &pDmo, 0, 0, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    hr = SetParam(pDmo, pszParam1, value1);
    if (SUCCEEDED(hr) && pszParam2) hr = SetParam(pDmo, pszParam2, value2);
    pDmo->Release();
    return hr;
}

// Builds the chain in an empty container; the hosted DMOs are created from
// their CLSIDs, so the sample classes must be registered.
inline HRESULT Build(IMediaObject* pContainer) {
    IQvxDmoManager* pManager = nullptr;
    HRESULT hr = pContainer->QueryInterface(IID_IQvxDmoManager, reinterpret_cast<void**>(&pManager));
    if (FAILED(hr)) return hr;
    WAVEFORMATEX wfx;
    const DMO_MEDIA_TYPE mt = PcmType(&wfx, kChannels, kRate, kBits);
    hr = pContainer->SetInputType(0, &mt, 0);
    if (SUCCEEDED(hr)) hr = Append(pManager, CLSID_QvxSampleGain, "gain", "gain", kGain);
    if (SUCCEEDED(hr))
        hr = Append(pManager, CLSID_QvxSampleDelay, "delay", "delay", kDelayMs, "feedback", kFeedback);
    // As the host does: the input type once more, then the output type.
    if (SUCCEEDED(hr)) hr = pContainer->SetInputType(0, &mt, 0);
    if (SUCCEEDED(hr)) hr = pContainer->SetOutputType(0, &mt, 0);
    pManager->Release();
    return hr;
}

}  // namespace saved_chain
