// Moves data from the client's input through every hosted DMO to the
// client's output, with flags and times carried from link to link.
#include "chain/DmoManager.h"

#include "chain/MediaTypes.h"
#include "streaming/QvxDmoBuffer.h"
#include "support/ComPtr.h"

#include <cstring>
#include <vector>

namespace {

constexpr DWORD kTimeFlags = DMO_INPUT_DATA_BUFFERF_SYNCPOINT | DMO_INPUT_DATA_BUFFERF_TIME |
                             DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
constexpr LONGLONG kUnitsPerSecond = 10000000;
constexpr DWORD kLinkAlignment = 64;

// Duration of cb bytes at rate bytes per second in 100 ns units: the 64-bit
// product rounded to nearest (halves away from zero), -1 when the quotient
// does not fit in a signed 32-bit value, then widened.
REFERENCE_TIME Duration(DWORD cb, DWORD rate) {
    const ULONGLONG p = ULONGLONG(cb) * ULONGLONG(kUnitsPerSecond);
    const ULONGLONG q = (p + rate / 2) / rate;
    return q > 0x7FFFFFFFull ? REFERENCE_TIME(-1) : REFERENCE_TIME(q);
}

DWORD BufferLength(IMediaBuffer* p) {
    DWORD cb = 0;
    if (FAILED(p->GetBufferAndLength(nullptr, &cb))) return 0;
    return cb;
}

BYTE SignByte(BYTE b) { return (b & 0x80) ? 0xFF : 0x00; }

// Reads byte k of the carry followed by the data.
struct JoinedBytes {
    const BYTE* pCarry;
    DWORD cbCarry;
    const BYTE* pData;
    BYTE operator[](DWORD k) const { return k < cbCarry ? pCarry[k] : pData[k - cbCarry]; }
};

}  // namespace

HRESULT CQvxDmoManager::MakeInputBuffer(IMediaBuffer* pClient, IQvxDmoBuffer** ppOut) {
    *ppOut = nullptr;
    const SampleLayout layout = m_Input.IsSet() ? LayoutOf(&m_Input.mt) : SampleLayout::Other;
    if (layout != SampleLayout::Packed24 && layout != SampleLayout::In32)
        return CQvxDmoBuffer::WrapBuffer(ppOut, pClient);   // plain, or a layout that needs no change

    BYTE* pData = nullptr;
    DWORD cbData = 0;
    HRESULT hr = pClient->GetBufferAndLength(&pData, &cbData);
    if (FAILED(hr)) return hr;
    if (cbData && !pData) return E_FAIL;

    const DWORD cbGroupIn = layout == SampleLayout::Packed24 ? 3 : 4;
    if (layout == SampleLayout::In32 && m_cbInCarry == 0 && cbData % 4 == 0) {
        // Whole samples: sign-extend in the client's own buffer and pass it on.
        for (DWORD k = 0; k < cbData; k += 4) pData[k + 3] = SignByte(pData[k + 2]);
        return CQvxDmoBuffer::WrapBuffer(ppOut, pClient);
    }

    const ULONGLONG cbTotal = ULONGLONG(m_cbInCarry) + cbData;
    const ULONGLONG cGroups = cbTotal / cbGroupIn;
    const ULONGLONG cbOut = cGroups * 4;
    if (cbOut > 0xFFFFFFFFull) return E_OUTOFMEMORY;

    WaveInfo wi = {};
    ReadWaveInfo(m_Input.mt.pbFormat, m_Input.mt.cbFormat, &wi);
    ComPtr<IQvxDmoBuffer> pOut;
    hr = CQvxDmoBuffer::CreateBuffer(pOut.Put(), DWORD(cbOut), 4u * wi.nChannels);
    if (FAILED(hr)) return hr;
    BYTE* pDst = nullptr;
    if (cbOut) {
        hr = pOut->GetBufferAndLength(&pDst, nullptr);
        if (FAILED(hr)) return hr;
    }

    const JoinedBytes src = {m_abInCarry, m_cbInCarry, pData};
    DWORD k = 0;
    for (ULONGLONG g = 0; g < cGroups; ++g, k += cbGroupIn, pDst += 4) {
        pDst[0] = src[k];
        pDst[1] = src[k + 1];
        pDst[2] = src[k + 2];
        pDst[3] = SignByte(pDst[2]);
    }
    // A trailing partial group waits for the rest of its bytes.
    BYTE abRest[4];
    const DWORD cbRest = DWORD(cbTotal - ULONGLONG(k));
    for (DWORD j = 0; j < cbRest; ++j) abRest[j] = src[k + j];
    memcpy(m_abInCarry, abRest, cbRest);
    m_cbInCarry = cbRest;

    pOut->SetLength(DWORD(cbOut));
    *ppOut = pOut.Detach();
    return S_OK;
}

HRESULT CQvxDmoManager::PushInput(DWORD /*dwStream*/, IMediaBuffer* pBuffer, DWORD dwFlags,
                                  REFERENCE_TIME rtTimestamp, REFERENCE_TIME rtTimelength) {
    LinkBufferInfo& r0 = m_pLinks[0];
    if (NodeCount() == 0) {
        HRESULT hr = CQvxDmoBuffer::WrapBuffer(&r0.pBuffer, pBuffer);
        if (FAILED(hr)) return hr;
        r0.dwFlags = dwFlags;
        r0.rtTimestamp = rtTimestamp;
        r0.rtTimelength = rtTimelength;
        return S_OK;
    }

    // A call that fails before the input is held gives the carry back, so
    // that the client may send the same bytes again.
    BYTE abCarry[4];
    memcpy(abCarry, m_abInCarry, sizeof(abCarry));
    const DWORD cbCarry = m_cbInCarry;
    ComPtr<IQvxDmoBuffer> pInput;
    HRESULT hr = MakeInputBuffer(pBuffer, pInput.Put());
    if (FAILED(hr)) return hr;

    if (r0.pBuffer) {
        // Input that node 0 has not taken yet: the new bytes go behind it.
        DWORD cbHeld = 0;
        hr = r0.pBuffer->GetBufferAndLength(nullptr, &cbHeld);
        if (SUCCEEDED(hr)) hr = r0.pBuffer->AppendAllFrom(pInput.Get());
        pInput.Reset();
        if (FAILED(hr)) {
            memcpy(m_abInCarry, abCarry, sizeof(abCarry));
            m_cbInCarry = cbCarry;
            return hr;
        }

        CDmoNode* pFirst = FirstNode();
        const DWORD rate = pFirst->m_cbInputPerSecond;
        const bool fClientTime = (dwFlags & DMO_INPUT_DATA_BUFFERF_TIME) != 0;
        if (rate != 0) {
            if (!(r0.dwFlags & DMO_INPUT_DATA_BUFFERF_TIME) && fClientTime) {
                r0.rtTimestamp = rtTimestamp - Duration(cbHeld, rate);
                r0.dwFlags |= DMO_INPUT_DATA_BUFFERF_TIME;
            }
            DWORD cbTotal = 0;
            hr = r0.pBuffer->GetBufferAndLength(nullptr, &cbTotal);
            if (FAILED(hr)) return hr;
            r0.rtTimelength = Duration(cbTotal, rate);
            r0.dwFlags |= DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
        } else {
            if (!(r0.dwFlags & DMO_INPUT_DATA_BUFFERF_TIME) && fClientTime) {
                r0.rtTimestamp = rtTimestamp;
                r0.dwFlags |= DMO_INPUT_DATA_BUFFERF_TIME;
            }
            if (r0.dwFlags & DMO_INPUT_DATA_BUFFERF_TIMELENGTH) {
                if (dwFlags & DMO_INPUT_DATA_BUFFERF_TIMELENGTH)
                    r0.rtTimelength += rtTimelength;
                else
                    r0.dwFlags &= ~DWORD(DMO_INPUT_DATA_BUFFERF_TIMELENGTH);
            }
        }
    } else {
        r0.pBuffer = pInput.Detach();
        r0.dwFlags = dwFlags;
        r0.rtTimestamp = rtTimestamp;
        r0.rtTimelength = rtTimelength;
    }

    DWORD dwStatus = 0;
    do {
        PumpChain(nullptr);
        hr = FeedNode(0, &dwStatus);
        if (FAILED(hr)) return hr;
    } while (dwStatus & 1);
    return S_OK;
}

HRESULT CQvxDmoManager::FeedNode(DWORD j, DWORD* pdwStatus) {
    *pdwStatus = 2;
    LinkBufferInfo& rec = m_pLinks[j];
    if (!rec.pBuffer) return S_OK;
    DWORD cbLeft = BufferLength(rec.pBuffer);
    if (cbLeft == 0) return S_OK;
    *pdwStatus = 0;

    CDmoNode* pNode = nullptr;
    GetNodeAt(j, &pNode);
    const DWORD cbChunk = pNode->m_cbInputSize;
    for (;;) {
        if (cbLeft == 0 || cbLeft < cbChunk) return S_OK;   // the rest waits for more data
        DWORD dwInputStatus = 0;
        if (FAILED(pNode->m_pDmo->GetInputStatus(pNode->m_dwInputStream, &dwInputStatus)) ||
            !(dwInputStatus & DMO_INPUT_STATUSF_ACCEPT_DATA))
            return S_OK;

        ComPtr<IQvxDmoBuffer> pChunk;
        if ((pNode->m_dwInputFlags & DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE) && cbChunk != 0 && cbLeft > cbChunk) {
            HRESULT hr = rec.pBuffer->SplitFront(pChunk.Put(), cbChunk);
            if (FAILED(hr)) return hr;
            cbLeft -= cbChunk;
        } else {
            pChunk = ComPtr<IQvxDmoBuffer>::Adopt(rec.pBuffer);
            rec.pBuffer = nullptr;
            cbLeft = 0;
            if (j > 0) {
                // An inner link's own buffer: kept to be used again.
                if (rec.pSpare) rec.pSpare->Release();
                rec.pSpare = pChunk.Get();
                rec.pSpare->AddRef();
            }
        }

        HRESULT hr = pNode->m_pDmo->ProcessInput(pNode->m_dwInputStream, pChunk.Get(), rec.dwFlags,
                                                 rec.rtTimestamp, rec.rtTimelength);
        pChunk.Reset();   // the DMO holds its own reference if it keeps the buffer
        if (FAILED(hr)) return hr;

        *pdwStatus |= 1;
        if (cbLeft == 0) {
            *pdwStatus |= 2;
            return S_OK;
        }
        const DWORD rate = pNode->m_cbInputPerSecond;
        if (rate == 0) {
            rec.dwFlags = 0;   // the rest goes on without sync point or times
        } else {
            if (rec.dwFlags & DMO_INPUT_DATA_BUFFERF_TIME) rec.rtTimestamp += Duration(cbChunk, rate);
            if (rec.dwFlags & DMO_INPUT_DATA_BUFFERF_TIMELENGTH) rec.rtTimelength -= Duration(cbChunk, rate);
        }
    }
}

HRESULT CQvxDmoManager::DrainNode(DWORD i, DWORD* pdwStatus) {
    *pdwStatus = 0;
    LinkBufferInfo& rec = m_pLinks[i + 1];
    if (!rec.pBuffer && rec.pSpare) {
        // Used again only once nobody else holds it.
        rec.pSpare->AddRef();
        if (rec.pSpare->Release() == 1 && SUCCEEDED(rec.pSpare->SetLength(0))) {
            rec.pBuffer = rec.pSpare;
            rec.rtTimelength = 0;
            rec.dwFlags = DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
        } else {
            rec.pSpare->Release();
        }
        rec.pSpare = nullptr;
    }
    if (!rec.pBuffer) {
        // At least cache-line aligned: block copies into and out of link
        // buffers run much slower on some processors from lesser alignments.
        const DWORD cbAlign = rec.cbAlignment > kLinkAlignment ? rec.cbAlignment : kLinkAlignment;
        HRESULT hr = CQvxDmoBuffer::CreateBuffer(&rec.pBuffer, rec.cbSize, cbAlign);
        if (FAILED(hr)) return hr;
        rec.rtTimelength = 0;
        rec.dwFlags = DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
    }

    BYTE* pData = nullptr;
    DWORD cbBefore = 0, cbFree = 0;
    rec.pBuffer->GetBufferAndLength(&pData, &cbBefore);
    rec.pBuffer->GetFreeLength(&cbFree);
    if (!pData) {
        rec.pBuffer->Release();
        rec.pBuffer = nullptr;
        return E_OUTOFMEMORY;
    }

    CDmoNode* pNode = nullptr;
    GetNodeAt(i, &pNode);
    if (cbFree == 0 || cbFree < pNode->m_cbOutputSize) return S_OK;

    // Re-blocked DMOs write from the buffer's start: keep a copy of what the
    // buffer holds, ahead of any bytes the store still has from before.
    const bool fReblock = pNode->m_fReblocked;
    if (fReblock && cbBefore && pNode->StashBytesFront(pData, cbBefore) != cbBefore) return E_OUTOFMEMORY;

    DMO_OUTPUT_DATA_BUFFER aSmall[8];
    std::vector<DMO_OUTPUT_DATA_BUFFER> aLarge;
    DMO_OUTPUT_DATA_BUFFER* pEntries = aSmall;
    if (pNode->m_cOutputStreams > 8) {
        aLarge.resize(pNode->m_cOutputStreams);
        pEntries = aLarge.data();
    }
    ZeroMemory(pEntries, sizeof(DMO_OUTPUT_DATA_BUFFER) * pNode->m_cOutputStreams);
    DMO_OUTPUT_DATA_BUFFER& e = pEntries[pNode->m_dwOutputStream];
    e.pBuffer = rec.pBuffer;

    DWORD dwIgnored = 0;
    HRESULT hr = pNode->m_pDmo->ProcessOutput(DMO_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER, pNode->m_cOutputStreams,
                                              pEntries, &dwIgnored);
    DWORD cbKnown = cbBefore;   // bytes the buffer is known to hold before new output
    if (fReblock) {
        BYTE* pNow = nullptr;
        DWORD cbNow = 0;
        rec.pBuffer->GetBufferAndLength(&pNow, &cbNow);
        if (hr != S_OK || cbNow > cbBefore) {
            // Nothing produced, or output appended behind the old bytes: the
            // buffer keeps what it held, and the copy leaves the store.
            if (cbBefore) pNode->UnstashBytes(pNow, cbBefore);
            if (hr != S_OK) rec.pBuffer->SetLength(cbBefore);
        } else {
            if (cbNow && pNode->StashBytes(pNow, cbNow) != cbNow) {
                pNode->UnstashBytes(pNow, cbBefore);   // the old bytes at least stay
                rec.pBuffer->SetLength(cbBefore);
                return E_OUTOFMEMORY;
            }
            DWORD cbMax = 0;
            rec.pBuffer->GetMaxLength(&cbMax);
            cbKnown = pNode->UnstashBytes(pNow, cbMax);
            rec.pBuffer->SetLength(cbKnown);
        }
    }
    if (FAILED(hr)) {
        *pdwStatus |= 2;
        return S_OK;
    }

    if (rec.pBuffer->CompareLength(cbKnown) == 1) *pdwStatus |= 1;
    // A call that gave nothing says nothing about the bytes held: without
    // this, the last, empty answer of every pass would drop the time length
    // of a link without a byte rate.
    if (rec.pBuffer->CompareLength(cbBefore) != 1) {
        *pdwStatus |= 2;
        return S_OK;
    }

    if (e.dwStatus & DMO_OUTPUT_DATA_BUFFERF_SYNCPOINT) rec.dwFlags |= DMO_INPUT_DATA_BUFFERF_SYNCPOINT;
    const DWORD rate = pNode->m_cbOutputPerSecond;
    const bool fRecordTime = (rec.dwFlags & DMO_INPUT_DATA_BUFFERF_TIME) != 0;
    if (rate != 0) {
        if (!fRecordTime && (e.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIME)) {
            rec.rtTimestamp = e.rtTimestamp - Duration(cbKnown, rate);
            rec.dwFlags |= DMO_INPUT_DATA_BUFFERF_TIME;
        }
        rec.rtTimelength = Duration(BufferLength(rec.pBuffer), rate);
    } else {
        if (!fRecordTime && (e.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIME)) {
            rec.rtTimestamp = e.rtTimestamp;
            rec.dwFlags |= DMO_INPUT_DATA_BUFFERF_TIME;
        }
        if (rec.dwFlags & DMO_INPUT_DATA_BUFFERF_TIMELENGTH) {
            if (e.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH)
                rec.rtTimelength += e.rtTimelength;
            else
                rec.dwFlags &= ~DWORD(DMO_INPUT_DATA_BUFFERF_TIMELENGTH);
        }
    }
    *pdwStatus |= 2;
    return S_OK;
}

HRESULT CQvxDmoManager::PumpChain(bool* pfAllDone) {
    const DWORD n = NodeCount();
    DWORD first = 1;
    bool fProgressed;
    do {
        fProgressed = false;
        DWORD j = first;
        while (j < n) {
            DWORD a = 0, b = 0;
            HRESULT hr = DrainNode(j - 1, &a);
            if (FAILED(hr)) return hr;
            hr = FeedNode(j, &b);
            if (FAILED(hr)) return hr;
            if ((a & 1) || (b & 1)) {
                fProgressed = true;
                if (!(a & 2)) continue;
            }
            // The sweep goes on behind a link found done: leaving it there
            // would end a quiet pass before the later empty links were
            // counted, and a chain of three or more nodes would never be
            // all done.
            if (j == first && (a & 2) && (b & 2)) ++first;
            ++j;
        }
    } while (fProgressed);
    if (pfAllDone) *pfAllDone = first >= n;
    return S_OK;
}

HRESULT CQvxDmoManager::PullOutput(DMO_OUTPUT_DATA_BUFFER* pOutput) {
    IMediaBuffer* pClient = pOutput->pBuffer;
    if (!pClient) return E_FAIL;
    const DWORD n = NodeCount();

    if (n == 0) {
        LinkBufferInfo& r0 = m_pLinks[0];
        if (!r0.pBuffer) {
            m_fDiscontinuity = FALSE;
            return S_FALSE;
        }
        HRESULT hr = r0.pBuffer->MoveTo(pClient);
        if (FAILED(hr)) return hr;
        DWORD cbLeft = 0;
        const bool fUsedUp = FAILED(r0.pBuffer->GetBufferAndLength(nullptr, &cbLeft)) || cbLeft == 0;
        if (fUsedUp) {
            r0.pBuffer->Release();
            r0.pBuffer = nullptr;
        }
        pOutput->rtTimestamp = r0.rtTimestamp;
        pOutput->rtTimelength = r0.rtTimelength;
        pOutput->dwStatus = r0.dwFlags & kTimeFlags;
        if (fUsedUp) {
            m_fDiscontinuity = FALSE;
        } else {
            pOutput->dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
        }
        return S_OK;
    }

    const bool fPacked = m_Output.IsSet() && LayoutOf(&m_Output.mt) == SampleLayout::Packed24;
    LinkBufferInfo& rn = m_pLinks[n];
    CDmoNode* pLast = LastNode();

    if (rn.pBuffer && BufferLength(rn.pBuffer) > 0) {
        // Output left from an earlier call. Its later parts carry only the
        // incomplete flag; the client is asked back for whatever follows.
        rn.pBuffer->MoveTo(pClient);
        pOutput->dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
        return S_OK;
    }

    DWORD cbClient = 0, cbClientMax = 0;
    pClient->GetBufferAndLength(nullptr, &cbClient);
    pClient->GetMaxLength(&cbClientMax);
    const DWORD cbRoom = cbClientMax > cbClient ? cbClientMax - cbClient : 0;
    const bool fDirect = cbRoom >= pLast->m_cbOutputSize && !fPacked;
    if (fDirect) {
        if (rn.pBuffer) rn.pBuffer->Release();
        rn.pBuffer = nullptr;
        HRESULT hr = CQvxDmoBuffer::WrapBuffer(&rn.pBuffer, pClient);
        if (FAILED(hr)) return hr;
    } else {
        // Packed output keeps up to three bytes of a partial sample in front,
        // and still needs room for at least one byte behind them. It is sized
        // to fill the client's room once packed, so that a small output block
        // of the last DMO does not cost one call per block.
        ULONGLONG cbWant = pLast->m_cbOutputSize;
        if (fPacked) {
            const ULONGLONG cbUnpacked = (ULONGLONG(cbRoom) + 2) / 3 * 4;
            if (cbUnpacked > cbWant) cbWant = cbUnpacked;
            if (cbWant == 0) cbWant = 1;
            cbWant += 3;
            if (cbWant > 0xFFFFFFFFull) cbWant = 0xFFFFFFFFull;
        }
        DWORD cbHave = 0;
        if (rn.pBuffer && fPacked) {
            rn.pBuffer->GetMaxLength(&cbHave);
            if (cbHave < cbWant) {
                // Empty here: output left from before was delivered above.
                rn.pBuffer->Release();
                rn.pBuffer = nullptr;
            }
        }
        if (!rn.pBuffer) {
            HRESULT hr = CQvxDmoBuffer::CreateBuffer(&rn.pBuffer, DWORD(cbWant), pLast->m_cbOutputAlignment);
            if (FAILED(hr)) return hr;
        }
        if (m_cbOutCarry) {
            BYTE* p = nullptr;
            rn.pBuffer->GetBufferAndLength(&p, nullptr);
            if (p) {
                memcpy(p, m_abOutCarry, m_cbOutCarry);
                rn.pBuffer->SetLength(m_cbOutCarry);
            }
        }
    }
    rn.rtTimelength = 0;
    rn.dwFlags = DMO_INPUT_DATA_BUFFERF_TIMELENGTH;

    const DWORD cbStart = BufferLength(rn.pBuffer);
    bool fProduced = false;
    bool fAllDone = false;
    DWORD s = 0;
    for (;;) {
        // Input still waiting at link 0 (a first DMO that takes fixed-size
        // chunks, or one that was not accepting) goes in as the chain makes
        // room; its failures end this pass only, as at the inner links.
        DWORD f0 = 0;
        if (FAILED(FeedNode(0, &f0))) f0 = 0;
        PumpChain(&fAllDone);
        HRESULT hr = DrainNode(n - 1, &s);
        if (FAILED(hr)) {
            // What this call has produced already is still delivered; the
            // failure comes back on the next call if it persists.
            if (fProduced && rn.pBuffer) {
                s = 0;
                break;
            }
            if (rn.pBuffer) rn.pBuffer->Release();
            rn.pBuffer = nullptr;
            return hr;
        }
        if (!(s & 1)) {
            if (f0 & 1) continue;   // node 0 took input: its output may still come
            break;
        }
        fProduced = true;
    }
    // Input at link 0 that node 0 can still take means more output to come;
    // a remainder shorter than node 0's input size waits for more input.
    if (m_pLinks[0].pBuffer) {
        const DWORD cbWaiting = BufferLength(m_pLinks[0].pBuffer);
        const DWORD cbChunk = FirstNode()->m_cbInputSize;
        if (cbWaiting && cbWaiting >= cbChunk) fAllDone = false;
    }
    // A re-blocked last DMO can add bytes without counting as produced.
    if (BufferLength(rn.pBuffer) > cbStart) fProduced = true;

    if (!fDirect) {
        BYTE* p = nullptr;
        DWORD cb = 0;
        rn.pBuffer->GetBufferAndLength(&p, &cb);
        if (!fProduced) {
            rn.pBuffer->SetLength(0);   // a kept partial sample stays kept
        } else {
            if (fPacked && p) {
                const DWORD cGroups = cb / 4;
                for (DWORD g = 0; g < cGroups; ++g) memmove(p + 3 * g, p + 4 * g, 3);
                m_cbOutCarry = cb - 4 * cGroups;
                memcpy(m_abOutCarry, p + 4 * cGroups, m_cbOutCarry);
                rn.pBuffer->SetLength(3 * cGroups);
            }
            pOutput->rtTimestamp = rn.rtTimestamp;
            pOutput->rtTimelength = rn.rtTimelength;
            pOutput->dwStatus = rn.dwFlags & kTimeFlags;
            rn.pBuffer->MoveTo(pClient);
            if (BufferLength(rn.pBuffer) > 0) {
                // The first part of a block carries its flags and times.
                pOutput->dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
                return S_OK;
            }
        }
    } else {
        rn.pBuffer->Release();
        rn.pBuffer = nullptr;
    }

    if (!fProduced) {
        if ((s & 2) && m_fDiscontinuity && !fAllDone) Flush();
        m_fDiscontinuity = FALSE;
        return S_FALSE;
    }
    pOutput->rtTimestamp = rn.rtTimestamp;
    pOutput->rtTimelength = rn.rtTimelength;
    pOutput->dwStatus = rn.dwFlags & kTimeFlags;
    if (fAllDone && (s & 2)) {
        m_fDiscontinuity = FALSE;
        return S_OK;
    }
    pOutput->dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
    return S_OK;
}
