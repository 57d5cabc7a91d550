// Moves data from the client's input through every hosted DMO to the
// client's output, with flags and times carried from link to link.
//
// Each node remembers whether it may still have output (it was fed since it
// last answered, its last answer said more is to come, or it was skipped for
// lack of room); only such nodes are asked, so a quiet chain costs no calls.
// The container answers S_FALSE only when no node can produce more from what
// it was given.
#include "chain/DmoManager.h"

#include "chain/MediaTypes.h"
#include "streaming/QvxDmoBuffer.h"
#include "streaming/Sample24.h"
#include "streaming/StreamTime.h"
#include "streaming/Trace.h"
#include "support/ComPtr.h"
#include "support/CopyCounter.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace {

constexpr DWORD kTimeFlags = DMO_INPUT_DATA_BUFFERF_SYNCPOINT | DMO_INPUT_DATA_BUFFERF_TIME |
                             DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
constexpr DWORD kLinkAlignment = 64;
constexpr DWORD kStreamsOnStack = 8;
// Answers of "more to come" with nothing given that one pass takes from a
// node before it counts the node as stalled.
constexpr DWORD kEmptyAnswersPerPass = 64;
// Link buffers grow with the input blocks up to this; beyond it a block
// crosses a link in pieces that stay in the processor's cache.
constexpr DWORD kMaxLinkGrowth = 256u << 10;

// Link buffers are all the container's own.
DWORD Len(IQvxDmoBuffer* p) { return CQvxDmoBuffer::Of(p)->Length(); }

DWORD AlignmentFor(DWORD cbAlign) { return cbAlign > kLinkAlignment ? cbAlign : kLinkAlignment; }

// An empty buffer of the container's own with room for cb bytes: a spare
// that only the container holds and that is large enough, else a new one.
HRESULT TakeOwnBuffer(SpareBuffers* pSpares, DWORD cb, DWORD cbAlign, IQvxDmoBuffer** ppOut) {
    *ppOut = nullptr;
    for (IQvxDmoBuffer*& p : pSpares->ap) {
        if (!p) continue;
        CQvxDmoBuffer* pb = CQvxDmoBuffer::Of(p);
        if (pb->Unshared() && !pb->IsWrapper() && pb->MaxLength() >= cb) {
            pb->SetOwnLength(0);
            *ppOut = p;
            p = nullptr;
            return S_OK;
        }
    }
    return CQvxDmoBuffer::CreateBuffer(ppOut, cb, cbAlign);
}

// Keeps a buffer (one reference, given) among the spares: in a free slot,
// else in place of one a DMO still holds, else of the smallest.
void Keep(SpareBuffers* pSpares, IQvxDmoBuffer* p) {
    IQvxDmoBuffer** ppSlot = nullptr;
    for (IQvxDmoBuffer*& q : pSpares->ap) {
        if (q == p) {
            p->Release();   // kept already
            return;
        }
        if (!q && !ppSlot) ppSlot = &q;
    }
    if (!ppSlot) {
        for (IQvxDmoBuffer*& q : pSpares->ap)
            if (!CQvxDmoBuffer::Of(q)->Unshared()) {
                ppSlot = &q;
                break;
            }
    }
    if (!ppSlot) {
        ppSlot = &pSpares->ap[0];
        for (IQvxDmoBuffer*& q : pSpares->ap)
            if (CQvxDmoBuffer::Of(q)->Capacity() < CQvxDmoBuffer::Of(*ppSlot)->Capacity()) ppSlot = &q;
    }
    if (*ppSlot) (*ppSlot)->Release();
    *ppSlot = p;
}

// A buffer wrapping the client's: the spare wrapper when only the container
// holds it (borrowing the client's buffer for the call), else a new one that
// becomes the spare.
HRESULT WrapClient(IQvxDmoBuffer** ppSpare, IMediaBuffer* pClient, IQvxDmoBuffer** ppOut) {
    *ppOut = nullptr;
    if (*ppSpare && CQvxDmoBuffer::Of(*ppSpare)->Unshared()) {
        CQvxDmoBuffer::Of(*ppSpare)->BorrowWrapped(pClient);
        (*ppSpare)->AddRef();
        *ppOut = *ppSpare;
        return S_OK;
    }
    IQvxDmoBuffer* p = nullptr;
    HRESULT hr = CQvxDmoBuffer::WrapBuffer(&p, pClient);
    if (FAILED(hr)) return hr;
    if (*ppSpare) (*ppSpare)->Release();
    p->AddRef();
    *ppSpare = p;
    *ppOut = p;
    return S_OK;
}

// The spare wrapper lets go of the client's buffer once nobody uses it; one
// that a DMO still holds keeps a reference of its own from here on.
void Unwrap(IQvxDmoBuffer* pSpare) {
    if (!pSpare) return;
    CQvxDmoBuffer* p = CQvxDmoBuffer::Of(pSpare);
    if (p->Unshared())
        p->DropWrapped();
    else
        p->HoldWrapped();
}

// Unwraps the spare at the end of a scope, once the scope's own references
// to it are gone (declare it before them).
class UnwrapOnExit {
public:
    explicit UnwrapOnExit(IQvxDmoBuffer* const* ppSpare) : m_ppSpare(ppSpare) {}
    UnwrapOnExit(const UnwrapOnExit&) = delete;
    UnwrapOnExit& operator=(const UnwrapOnExit&) = delete;
    ~UnwrapOnExit() { Unwrap(*m_ppSpare); }

private:
    IQvxDmoBuffer* const* m_ppSpare;
};

// Appends cb bytes to a buffer of the container's own that has the room.
void AppendBytes(IQvxDmoBuffer* pDst, const BYTE* pb, DWORD cb) {
    DWORD cbData = 0;
    BYTE* pData = CQvxDmoBuffer::Of(pDst)->Read(&cbData);
    if (!cb || !pData) return;
    memcpy(pData + cbData, pb, cb);
    (void)pDst->SetLength(cbData + cb);   // own storage with room for it
    QvxCountCopy(cb);
}

// Appends a copy of pSource's bytes to a buffer of the container's own,
// growing it (at least doubling) as needed; pSource is not changed.
HRESULT AppendCopy(IQvxDmoBuffer* pDst, IQvxDmoBuffer* pSource) {
    DWORD cbSource = 0;
    const BYTE* pbSource = CQvxDmoBuffer::Of(pSource)->Read(&cbSource);
    if (!cbSource) return S_OK;
    if (!pbSource) return E_FAIL;
    CQvxDmoBuffer* pOwn = CQvxDmoBuffer::Of(pDst);
    const ULONGLONG cbNeeded = ULONGLONG(pOwn->Length()) + cbSource;
    if (cbNeeded > 0xFFFFFFFFull) return E_OUTOFMEMORY;
    if (cbNeeded > pOwn->MaxLength()) {
        ULONGLONG cbNew = 2 * ULONGLONG(pOwn->MaxLength());
        if (cbNew < cbNeeded) cbNew = cbNeeded;
        if (cbNew > 0xFFFFFFFFull) cbNew = cbNeeded;
        HRESULT hr = pOwn->Reallocate(DWORD(cbNew));
        if (FAILED(hr)) return hr;
    }
    AppendBytes(pDst, pbSource, cbSource);
    return S_OK;
}

// PCM or float samples in a wave format block: the only types whose bytes
// the container cuts into frames.
bool IsUncompressedWave(const DMO_MEDIA_TYPE* pmt) {
    if (!IsEqualGUID(pmt->formattype, kFormatWaveFormatEx) || !pmt->pbFormat || pmt->cbFormat < 16) return false;
    const WORD wTag = WORD(pmt->pbFormat[0] | (pmt->pbFormat[1] << 8));
    if (wTag == WAVE_FORMAT_PCM || wTag == WAVE_FORMAT_IEEE_FLOAT) return true;
    if (wTag != WAVE_FORMAT_EXTENSIBLE || pmt->cbFormat < sizeof(WAVEFORMATEXTENSIBLE)) return false;
    GUID sub;
    memcpy(&sub, pmt->pbFormat + offsetof(WAVEFORMATEXTENSIBLE, SubFormat), sizeof(sub));
    // The float subformat differs from the PCM one only in its first field.
    GUID subAsPcm = sub;
    if (subAsPcm.Data1 == WAVE_FORMAT_IEEE_FLOAT) subAsPcm.Data1 = WAVE_FORMAT_PCM;
    return IsEqualGUID(subAsPcm, kSubtypeKsPcm);
}

// Room for whole frames of cbFrame bytes in cbRoom; all of it when not even
// one frame fits or there are no frames.
DWORD WholeFrames(DWORD cbRoom, DWORD cbFrame) {
    return (cbFrame > 1 && cbRoom >= cbFrame) ? cbRoom - cbRoom % cbFrame : cbRoom;
}

// Moves the front of a buffer of the container's own into the client's, as
// much as fits; where a frame fits, the client's buffer ends at a frame of
// the stream (*pcbPhase: bytes of the current frame already delivered). What
// stays moves to the front.
HRESULT DeliverInto(IQvxDmoBuffer* pFrom, IMediaBuffer* pClient, DWORD cbFrame, DWORD* pcbPhase) {
    BYTE* pbTarget = nullptr;
    DWORD cbTarget = 0, cbTargetMax = 0;
    HRESULT hr = pClient->GetBufferAndLength(&pbTarget, &cbTarget);
    if (SUCCEEDED(hr)) hr = pClient->GetMaxLength(&cbTargetMax);
    if (FAILED(hr)) return hr;
    if (!pbTarget || cbTarget > cbTargetMax) return E_FAIL;
    CQvxDmoBuffer* pOwn = CQvxDmoBuffer::Of(pFrom);
    DWORD cbData = 0;
    BYTE* pbData = pOwn->Read(&cbData);
    if (!cbData) return S_OK;
    if (!pbData) return E_FAIL;
    const DWORD cbRoom = cbTargetMax - cbTarget;
    DWORD k = cbData < cbRoom ? cbData : cbRoom;
    if (cbFrame > 1 && cbRoom >= cbFrame) {
        // Cut back to the last frame end within reach, if there is one.
        const DWORD cbOver = DWORD((ULONGLONG(*pcbPhase) + k) % cbFrame);
        if (cbOver < k) k -= cbOver;
    }
    if (k == 0) return S_OK;
    memcpy(pbTarget + cbTarget, pbData, k);
    if (cbData > k) memmove(pbData, pbData + k, cbData - k);
    QvxCountCopy(cbData);
    if (cbFrame > 1) *pcbPhase = DWORD((ULONGLONG(*pcbPhase) + k) % cbFrame);
    hr = pClient->SetLength(cbTarget + k);
    if (FAILED(hr)) return hr;
    return pFrom->SetLength(cbData - k);
}

// After a re-blocked node's output left its store into a link that now
// holds cbLink bytes: the time of what stays in the store, where it has one.
void NoteStashTime(CDmoNode* pNode, const LinkBufferInfo& rec, DWORD cbLink) {
    const DWORD rate = pNode->m_cbOutputPerSecond;
    pNode->m_fStashTimed = rate != 0 && (rec.dwFlags & DMO_INPUT_DATA_BUFFERF_TIME);
    if (pNode->m_fStashTimed)
        pNode->m_rtStashFront = StampAfter(rec.rtTimestamp, ULONGLONG(rec.reader.cbSinceStamp) + cbLink, rate);
}

// Moves what a re-blocked node's store holds into its output link behind
// the cbBefore bytes there, up to a frame end within cbFree more; an empty
// link takes the store's stamp. The bytes moved.
DWORD MoveFromStore(CDmoNode* pNode, LinkBufferInfo* pRec, BYTE* pData, DWORD cbBefore, DWORD cbFree) {
    const DWORD cbFrame = pNode->m_cbOutputFrame;
    const DWORD cbRoomEnd = cbBefore + cbFree;
    const DWORD cbEnd = cbFrame > 1 && cbRoomEnd >= cbFrame ? cbRoomEnd / cbFrame * cbFrame : cbRoomEnd;
    const DWORD cbMoved = pNode->UnstashBytes(pData + cbBefore, cbEnd > cbBefore ? cbEnd - cbBefore : 0);
    if (!cbMoved) return 0;
    const DWORD rate = pNode->m_cbOutputPerSecond;
    if (cbBefore == 0 && !(pRec->dwFlags & DMO_INPUT_DATA_BUFFERF_TIME) && pNode->m_fStashTimed) {
        pRec->rtTimestamp = pNode->m_rtStashFront;
        pRec->dwFlags |= DMO_INPUT_DATA_BUFFERF_TIME;
        pRec->reader.cbSinceStamp = 0;
    }
    const DWORD cbNow = cbBefore + cbMoved;
    (void)pRec->pBuffer->SetLength(cbNow);   // within the room read before
    QvxCountCopy(cbMoved);
    if (rate != 0 && (pRec->dwFlags & DMO_INPUT_DATA_BUFFERF_TIMELENGTH))
        pRec->rtTimelength = DurationOf(ULONGLONG(pRec->reader.cbSinceStamp) + cbNow, rate);
    NoteStashTime(pNode, *pRec, cbNow);
    return cbMoved;
}

// After a re-blocked node wrote into its emptied link (the link's cbBefore
// bytes in the store): its bytes go behind the old ones, and as much as the
// link holds, cut at a frame, goes back into it (*pcbAfter); the rest leaves
// the store first next time. *pfNew: it wrote bytes. S_FALSE with bytes
// written is output all the same; a failed call (fSucceeded false) wrote none.
HRESULT TakeReblockedOutput(CDmoNode* pNode, IQvxDmoBuffer* pLinkBuffer, bool fSucceeded, DWORD cbBefore,
                            DWORD cbMax, DWORD* pcbAfter, bool* pfNew) {
    CQvxDmoBuffer* pLink = CQvxDmoBuffer::Of(pLinkBuffer);
    DWORD cbNow = 0;
    BYTE* pNow = pLink->Read(&cbNow);
    if (fSucceeded && cbNow && pNow && pNode->StashBytes(pNow, cbNow) == cbNow) {
        const DWORD cbFrame = pNode->m_cbOutputFrame;
        const DWORD cbWhole = cbFrame > 1 && cbMax >= cbFrame ? cbMax - cbMax % cbFrame : cbMax;
        *pcbAfter = pNode->UnstashBytes(pNow, cbWhole);
        (void)pLinkBuffer->SetLength(*pcbAfter);   // within the room read above
        *pfNew = true;
        return S_OK;
    }
    // Nothing (or nothing that counts) written: the buffer is as it was.
    if (pNow) pNode->UnstashBytes(pNow, cbBefore);
    pNode->m_cbStashed = 0;
    (void)pLinkBuffer->SetLength(cbBefore);   // the length it had before the call
    return fSucceeded && cbNow ? E_OUTOFMEMORY : S_OK;
}

// Reads byte k of the carry followed by the data.
struct JoinedBytes {
    const BYTE* pCarry;
    DWORD cbCarry;
    const BYTE* pData;
    BYTE operator[](DWORD k) const { return k < cbCarry ? pCarry[k] : pData[k - cbCarry]; }
};

}  // namespace

DWORD CQvxDmoManager::OutputFrameBytes() const {
    // Client output buffers get whole frames of uncompressed audio.
    WaveInfo wo = {};
    if (!m_Output.IsSet() || !ReadWaveInfo(m_Output.mt.pbFormat, m_Output.mt.cbFormat, &wo)) return 0;
    if (LayoutOf(&m_Output.mt) == SampleLayout::Packed24) return 3u * wo.nChannels;
    return IsUncompressedWave(&m_Output.mt) && wo.nBlockAlign > 1 ? wo.nBlockAlign : 0;
}

HRESULT CQvxDmoManager::ReadStreamLayouts() {
    m_inLayout = m_Input.IsSet() ? LayoutOf(&m_Input.mt) : SampleLayout::Other;
    m_fOutPacked = m_Output.IsSet() && LayoutOf(&m_Output.mt) == SampleLayout::Packed24;
    m_cbOutFrame = OutputFrameBytes();
    WaveInfo wi = {};
    const bool fWave = m_Input.IsSet() && ReadWaveInfo(m_Input.mt.pbFormat, m_Input.mt.cbFormat, &wi);
    m_nInChannels = fWave ? wi.nChannels : 0;
    // The DMOs are given whole frames of uncompressed audio: bytes of a
    // frame split between two client buffers wait for the rest of it. Any
    // other type has no frames the container knows of and goes on whole.
    const DWORD cbFrame = !fWave                                 ? 0
                          : m_inLayout == SampleLayout::Packed24 ? 3u * wi.nChannels
                          : m_inLayout == SampleLayout::In32     ? 4u * wi.nChannels
                          : IsUncompressedWave(&m_Input.mt)      ? wi.nBlockAlign
                                                                 : 0;
    m_cbInFrame = cbFrame > 1 ? cbFrame : 0;
    m_cbInRate = fWave ? wi.nSamplesPerSec * cbFrame : 0;
    if (m_cbInFrame > m_cbCarryBlock) {
        FreeInputCarry();
        m_pbInCarry = static_cast<BYTE*>(CoTaskMemAlloc(m_cbInFrame));
        m_pbInCarrySaved = static_cast<BYTE*>(CoTaskMemAlloc(m_cbInFrame));
        if (!m_pbInCarry || !m_pbInCarrySaved) {
            FreeInputCarry();
            return E_OUTOFMEMORY;
        }
        m_cbCarryBlock = m_cbInFrame;
    }
    return S_OK;
}

void CQvxDmoManager::FreeInputCarry() {
    CoTaskMemFree(m_pbInCarry);
    CoTaskMemFree(m_pbInCarrySaved);
    m_pbInCarry = m_pbInCarrySaved = nullptr;
    m_cbCarryBlock = 0;
    m_cbInCarry = 0;
}

HRESULT CQvxDmoManager::MakeInputBuffer(IMediaBuffer* pClient, IQvxDmoBuffer** ppOut, bool* pfWrapped,
                                        DWORD* pcbClient) {
    *ppOut = nullptr;
    *pfWrapped = false;
    const SampleLayout layout = m_inLayout;
    const DWORD cbFrame = m_cbInFrame;
    const bool fFrames = cbFrame != 0;

    BYTE* pData = nullptr;
    DWORD cbData = 0;
    HRESULT hr = pClient->GetBufferAndLength(&pData, &cbData);
    if (FAILED(hr)) return hr;
    if (cbData && !pData) return E_FAIL;
    *pcbClient = cbData;

    const bool fWhole = !fFrames || (m_cbInCarry == 0 && cbData % cbFrame == 0);
    if (fWhole && layout != SampleLayout::Packed24) {
        // Whole frames: passed on in the client's own buffer, 24-in-32 samples
        // sign-extended there first.
        if (layout == SampleLayout::In32) sample24::SignExtend(pData, cbData / 4);
        *pfWrapped = true;
        return WrapClient(&m_pInputWrap, pClient, ppOut);   // plain, or a layout that needs no change
    }

    const ULONGLONG cbTotal = ULONGLONG(m_cbInCarry) + cbData;
    const ULONGLONG cbUsed = fFrames ? cbTotal / cbFrame * cbFrame : cbTotal;
    const DWORD cbGroupIn = layout == SampleLayout::Packed24 ? 3 : 4;
    const bool fWiden = layout == SampleLayout::Packed24 || layout == SampleLayout::In32;
    const ULONGLONG cbOut = fWiden ? cbUsed / cbGroupIn * 4 : cbUsed;
    if (cbOut > 0xFFFFFFFFull) return E_OUTOFMEMORY;

    ComPtr<IQvxDmoBuffer> pOut;
    hr = TakeOwnBuffer(&m_convertSpares, DWORD(cbOut), fWiden ? 4u * m_nInChannels : cbFrame, pOut.Put());
    if (FAILED(hr)) return hr;
    BYTE* pDst = cbOut ? CQvxDmoBuffer::Of(pOut.Get())->Data() : nullptr;
    if (cbOut && !pDst) return E_OUTOFMEMORY;

    const JoinedBytes src = {m_pbInCarry, m_cbInCarry, pData};
    DWORD k = 0;
    if (!fWiden) {
        // Whole frames only: the carry is used once a frame is complete.
        if (cbUsed) {
            if (m_cbInCarry) memcpy(pDst, m_pbInCarry, m_cbInCarry);
            memcpy(pDst + m_cbInCarry, pData, size_t(cbUsed - m_cbInCarry));
        }
        k = DWORD(cbUsed);
        QvxCountCopy(cbUsed);
    } else {
        const ULONGLONG cGroups = cbUsed / cbGroupIn;
        ULONGLONG g = 0;
        // Samples that start in the carry, joined with the data's first bytes,
        // then the data itself.
        for (; g < cGroups && k < m_cbInCarry; ++g, k += cbGroupIn, pDst += 4) {
            const BYTE ab[3] = {src[k], src[k + 1], src[k + 2]};
            sample24::Widen(ab, 3, 1, pDst);
        }
        const DWORD cRest = DWORD(cGroups - g);
        sample24::Widen(pData + (k - m_cbInCarry), cbGroupIn, cRest, pDst);
        k += cRest * cbGroupIn;
        QvxCountCopy(cbOut);
    }
    // A trailing partial frame waits for the rest of its bytes.
    // The rest lies wholly in the data, or is the carry itself (nothing used):
    // only then can it start inside the carry, and it stays where it is.
    const DWORD cbRest = DWORD(cbTotal - ULONGLONG(k));
    if (k >= m_cbInCarry && cbRest) memcpy(m_pbInCarry, pData + (k - m_cbInCarry), cbRest);
    else if (cbRest) memcpy(m_pbInCarry + m_cbInCarry, pData, cbData);
    m_cbInCarry = cbRest;

    (void)pOut->SetLength(DWORD(cbOut));   // own storage of that size
    // Kept for the next conversion once the chain has let it go.
    pOut->AddRef();
    Keep(&m_convertSpares, pOut.Get());
    *ppOut = pOut.Detach();
    return S_OK;
}

// With an empty chain nothing takes the input before the client asks for
// output, and the client may reuse its buffer once this call returns: link 0
// keeps a copy.
HRESULT CQvxDmoManager::HoldForPassThrough(IMediaBuffer* pBuffer, DWORD dwFlags, REFERENCE_TIME rtTimestamp,
                                           REFERENCE_TIME rtTimelength) {
    LinkBufferInfo& r0 = m_pLinks[0];
    BYTE* pbClient = nullptr;
    DWORD cbClient = 0;
    HRESULT hr = pBuffer->GetBufferAndLength(&pbClient, &cbClient);
    if (FAILED(hr)) return hr;
    if (cbClient == 0) return S_OK;   // nothing to pass on
    if (!pbClient) return E_FAIL;
    ComPtr<IQvxDmoBuffer> pOwn;
    hr = TakeOwnBuffer(&m_inputSpares, cbClient, 1, pOwn.Put());
    if (FAILED(hr)) return hr;
    AppendBytes(pOwn.Get(), pbClient, cbClient);
    pOwn->AddRef();
    Keep(&m_inputSpares, pOwn.Get());
    r0.pBuffer = pOwn.Detach();
    r0.dwFlags = dwFlags;
    r0.rtTimestamp = rtTimestamp;
    r0.rtTimelength = rtTimelength;
    r0.reader.cbSinceStamp = 0;   // bytes of it delivered
    return S_OK;
}

// Times of link 0 once input stamped rtFirst (its flags dwFlags) is appended
// behind cbHeld bytes: a stamp only where link 0 has none, from the byte
// offset with the first node's byte rate.
void CQvxDmoManager::TakeAppendedTimes(DWORD cbHeld, DWORD dwFlags, REFERENCE_TIME rtFirst,
                                       REFERENCE_TIME rtTimelength) {
    LinkBufferInfo& r0 = m_pLinks[0];
    const DWORD rate = r0.pReader->m_cbInputPerSecond;
    const bool fNewStamp = !(r0.dwFlags & DMO_INPUT_DATA_BUFFERF_TIME) && (dwFlags & DMO_INPUT_DATA_BUFFERF_TIME);
    if (rate != 0) {
        if (fNewStamp) {
            r0.rtTimestamp = StampBefore(rtFirst, cbHeld, rate);
            r0.dwFlags |= DMO_INPUT_DATA_BUFFERF_TIME;
            r0.reader.cbSinceStamp = 0;
        }
        r0.rtTimelength = DurationOf(ULONGLONG(r0.reader.cbSinceStamp) + Len(r0.pBuffer), rate);
        r0.dwFlags |= DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
        return;
    }
    if (fNewStamp) {
        r0.rtTimestamp = rtFirst;
        r0.dwFlags |= DMO_INPUT_DATA_BUFFERF_TIME;
    }
    if (r0.dwFlags & DMO_INPUT_DATA_BUFFERF_TIMELENGTH) {
        if (dwFlags & DMO_INPUT_DATA_BUFFERF_TIMELENGTH)
            r0.rtTimelength = TimeSum(r0.rtTimelength, rtTimelength);
        else
            r0.dwFlags &= ~DWORD(DMO_INPUT_DATA_BUFFERF_TIMELENGTH);
    }
}

// Puts link 0 and the carried partial frame back as they were when the call
// began, unless the call commits: a failure before any of the call's input
// was taken leaves nothing of it behind.
class CQvxDmoManager::InputRollback {
public:
    explicit InputRollback(CQvxDmoManager* p)
        : m_p(p), m_pHeld(p->m_pLinks[0].pBuffer), m_dwFlags(p->m_pLinks[0].dwFlags),
          m_rtTimestamp(p->m_pLinks[0].rtTimestamp), m_rtTimelength(p->m_pLinks[0].rtTimelength),
          m_reader(p->m_pLinks[0].reader), m_cbHeld(m_pHeld ? Len(m_pHeld) : 0), m_cbCarry(p->m_cbInCarry) {
        if (m_cbCarry) memcpy(p->m_pbInCarrySaved, p->m_pbInCarry, m_cbCarry);
    }
    InputRollback(const InputRollback&) = delete;
    InputRollback& operator=(const InputRollback&) = delete;
    ~InputRollback() {
        if (m_fCommitted) return;
        LinkBufferInfo& r0 = m_p->m_pLinks[0];
        if (m_pHeld && r0.pBuffer == m_pHeld) {
            // The held input keeps its bytes, flags and times; the call's go.
            (void)r0.pBuffer->SetLength(m_cbHeld);   // own storage of at least that size
            r0.reader.cbSinceStamp = m_reader.cbSinceStamp;
            RestoreTimes(&r0);
        } else if (!m_pHeld) {
            // The link's spares are not put back: they may have changed hands.
            if (r0.pBuffer) r0.pBuffer->Release();
            r0.pBuffer = nullptr;
            r0.reader = m_reader;
            RestoreTimes(&r0);
        }
        if (m_cbCarry) memcpy(m_p->m_pbInCarry, m_p->m_pbInCarrySaved, m_cbCarry);
        m_p->m_cbInCarry = m_cbCarry;
    }
    void Commit() { m_fCommitted = true; }
    DWORD CarriedBefore() const { return m_cbCarry; }

private:
    void RestoreTimes(LinkBufferInfo* pRec) const {
        pRec->dwFlags = m_dwFlags;
        pRec->rtTimestamp = m_rtTimestamp;
        pRec->rtTimelength = m_rtTimelength;
    }

    CQvxDmoManager* m_p;
    IQvxDmoBuffer* const m_pHeld;
    const DWORD m_dwFlags;
    const REFERENCE_TIME m_rtTimestamp;
    const REFERENCE_TIME m_rtTimelength;
    const NodeStreamState m_reader;
    const DWORD m_cbHeld;
    const DWORD m_cbCarry;
    bool m_fCommitted = false;
};

// The input (*ppInput, its first byte stamped rtFirst) placed at link 0:
// behind input node 0 has not taken yet, in the container's own storage, or
// as link 0's buffer (*ppWrapper where that is the client's own). A partial
// frame alone waits in the carry (*pfCarriedOnly).
inline HRESULT CQvxDmoManager::PlaceInput(ComPtr<IQvxDmoBuffer>* ppInput, bool fWrapped, DWORD dwFlags, REFERENCE_TIME rtFirst,
                                   REFERENCE_TIME rtTimelength, IQvxDmoBuffer** ppWrapper, bool* pfCarriedOnly) {
    LinkBufferInfo& r0 = m_pLinks[0];
    if (r0.pBuffer) {
        const DWORD cbHeld = Len(r0.pBuffer);
        const HRESULT hr = AppendCopy(r0.pBuffer, ppInput->Get());
        ppInput->Reset();
        if (FAILED(hr)) return hr;
        TakeAppendedTimes(cbHeld, dwFlags, rtFirst, rtTimelength);
        return S_OK;
    }
    if (Len(ppInput->Get()) == 0) {
        *pfCarriedOnly = true;
        return S_OK;
    }
    r0.pBuffer = ppInput->Detach();
    r0.reader.cbFront = 0;
    r0.reader.cbSinceStamp = 0;
    r0.dwFlags = dwFlags;
    r0.rtTimestamp = rtFirst;
    r0.rtTimelength = rtTimelength;
    if (fWrapped) *ppWrapper = r0.pBuffer;
    return S_OK;
}

// What node 0 left of the client's buffer at link 0 (cbRemaining bytes)
// becomes a copy of the container's own (*ppRest, found before where node 0
// takes pieces), so that no reference to the client's buffer remains.
inline HRESULT CQvxDmoManager::KeepWhatIsLeft(DWORD cbRemaining, ComPtr<IQvxDmoBuffer>* ppRest) {
    LinkBufferInfo& r0 = m_pLinks[0];
    if (cbRemaining && !*ppRest) {
        // Node 0 took none of it (only here can the copy still fail).
        const HRESULT hr = TakeOwnBuffer(&m_inputSpares, cbRemaining, AlignmentFor(r0.pReader->m_cbInputAlignment),
                                         ppRest->Put());
        if (FAILED(hr)) return hr;
    }
    if (cbRemaining) {
        DWORD cbData = 0;
        BYTE* pData = CQvxDmoBuffer::Of(r0.pBuffer)->Read(&cbData);
        AppendBytes(ppRest->Get(), pData + r0.reader.cbFront, cbRemaining);
        (*ppRest)->AddRef();
        Keep(&m_inputSpares, ppRest->Get());
        r0.pBuffer->Release();
        r0.pBuffer = ppRest->Detach();
    } else {
        r0.pBuffer->Release();
        r0.pBuffer = nullptr;
    }
    r0.reader.cbFront = 0;
    return S_OK;
}

HRESULT CQvxDmoManager::PushInput(DWORD /*dwStream*/, IMediaBuffer* pBuffer, DWORD dwFlags,
                                  REFERENCE_TIME rtTimestamp, REFERENCE_TIME rtTimelength) {
    LinkBufferInfo& r0 = m_pLinks[0];
    if (m_cLinks == 1) return HoldForPassThrough(pBuffer, dwFlags, rtTimestamp, rtTimelength);

    // The container keeps no reference to the client's buffer past this call.
    const UnwrapOnExit unwrap(&m_pInputWrap);
    // A call that fails before any of the input is taken gives everything
    // back, so that the client may send the same bytes again.
    InputRollback rollback(this);
    bool fWrapped = false;
    ComPtr<IQvxDmoBuffer> pInput;
    DWORD cbClient = 0;
    HRESULT hr = MakeInputBuffer(pBuffer, pInput.Put(), &fWrapped, &cbClient);
    if (FAILED(hr)) return hr;
    const DWORD cbCarry = rollback.CarriedBefore();

    CDmoNode* pFirst = r0.pReader;
    IQvxDmoBuffer* pWrapper = nullptr;   // record 0's buffer while it is the client's own
    bool fCarriedOnly = false;
    // The client's stamp is that of its first byte, behind a carried partial frame.
    hr = PlaceInput(&pInput, fWrapped, dwFlags, StampBefore(rtTimestamp, cbCarry, m_cbInRate), rtTimelength, &pWrapper,
                    &fCarriedOnly);
    if (FAILED(hr)) return hr;
    if (fCarriedOnly) {
        rollback.Commit();
        return S_OK;   // a partial frame alone: it waits in the carry
    }
    const DWORD cbLink0 = pWrapper ? cbClient : Len(r0.pBuffer);
    if (cbLink0 > m_cbLargestInput) m_cbLargestInput = cbLink0 < kMaxLinkGrowth ? cbLink0 : kMaxLinkGrowth;

    // What node 0 leaves of the client's buffer is copied before this call
    // returns. When node 0 takes fixed-size pieces, the room for that copy
    // is found first, so that nothing can fail once some of it is taken.
    ComPtr<IQvxDmoBuffer> pRest;
    const bool fPieces = (pFirst->m_dwInputFlags & DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE) && pFirst->m_cbInputSize;
    if (pWrapper && fPieces) {
        hr = TakeOwnBuffer(&m_inputSpares, cbLink0, AlignmentFor(pFirst->m_cbInputAlignment), pRest.Put());
        if (FAILED(hr)) return hr;
    }

    DWORD iFailed = 0;
    bool fIgnored = false;
    m_iWorkFrom = 0;   // new input at link 0
    m_fTakingInput = true;
    hr = PumpChain(false, false, &fIgnored, &fIgnored, &iFailed);
    m_fTakingInput = false;

    // What of this call's input node 0 has taken.
    DWORD cbRemaining = 0;
    if (r0.pBuffer) {
        const DWORD cbAll = Len(r0.pBuffer);
        cbRemaining = r0.pBuffer == pWrapper ? (cbAll > r0.reader.cbFront ? cbAll - r0.reader.cbFront : 0) : cbAll;
    }
    const bool fTookNone = r0.pBuffer && cbRemaining == cbLink0;

    if (FAILED(hr) && iFailed == 0 && fTookNone) {
        // Node 0 refused the input and took none of it: nothing is kept, so
        // that the client can send it again.
        if (pRest) Keep(&m_inputSpares, pRest.Detach());
        return hr;
    }

    if (r0.pBuffer && r0.pBuffer == pWrapper) {
        const HRESULT hrCopy = KeepWhatIsLeft(cbRemaining, &pRest);
        if (FAILED(hrCopy)) return hrCopy;
    }
    if (pRest) Keep(&m_inputSpares, pRest.Detach());
    rollback.Commit();

    // Some of the input is held or taken, so the client must not send it
    // again: data that a DMO refused is reported by the next ProcessOutput
    // that has nothing to deliver; a shortage kept the data, which the next
    // call tries again.
    if (FAILED(hr) && hr != E_OUTOFMEMORY) m_hrDeferred = hr;
    return S_OK;
}

// Asked before every ProcessInput: a DMO may refuse for reasons of its own.
// One that cannot tell is given the data. A refusal means it has output to
// give.
bool CQvxDmoManager::NodeTakesInput(DWORD j) {
    if (j == 0 && m_fFirstJustAsked) {
        m_fFirstJustAsked = false;   // ProcessInput asked it just before
        return true;
    }
    LinkBufferInfo& rec = m_pLinks[j];
    CDmoNode* pNode = rec.pReader;
    DWORD dwInputStatus = 0;
    const HRESULT hrStatus = pNode->m_pDmo->GetInputStatus(pNode->m_dwInputStream, &dwInputStatus);
    QVX_TRACE("node %u GetInputStatus -> %08x flags %x", unsigned(j), unsigned(hrStatus), unsigned(dwInputStatus));
    if (hrStatus != E_NOTIMPL && (FAILED(hrStatus) || !(dwInputStatus & DMO_INPUT_STATUSF_ACCEPT_DATA))) {
        rec.reader.fMayHaveOutput = TRUE;
        rec.reader.fRefusedSinceAsked = TRUE;
        return false;
    }
    return true;
}

// The common feed: the link's buffer goes whole to a node that takes input
// of any size, with nothing taken from its front yet.
HRESULT CQvxDmoManager::FeedWhole(DWORD j, DWORD* pdwStatus, bool fFinal) {
    LinkBufferInfo& rec = m_pLinks[j];
    CDmoNode* pNode = rec.pReader;
    const DWORD cbLeft = Len(rec.pBuffer);
    *pdwStatus = Step::kLinkEmpty;
    if (cbLeft == 0) return S_OK;
    *pdwStatus = 0;
    // The rest waits for more data, unless the stream ends here.
    if (cbLeft < pNode->m_cbInputSize && !fFinal) return S_OK;
    if (!NodeTakesInput(j)) {
        *pdwStatus = Step::kRefused;
        return S_OK;
    }

    const DWORD rate = pNode->m_cbInputPerSecond;
    const REFERENCE_TIME rtSince = DurationOf(rec.reader.cbSinceStamp, rate);
    HRESULT hr = pNode->m_pDmo->ProcessInput(pNode->m_dwInputStream, rec.pBuffer, rec.dwFlags,
                                             TimeSum(rec.rtTimestamp, rtSince), TimeDiff(rec.rtTimelength, rtSince));
    QVX_TRACE("node %u ProcessInput %u bytes flags %x time %lld -> %08x", unsigned(j), unsigned(cbLeft),
              unsigned(rec.dwFlags), (long long)TimeSum(rec.rtTimestamp, rtSince), unsigned(hr));
    if (hr == HRESULT(DMO_E_NOTACCEPTING)) {
        rec.reader.fRefusedInput = TRUE;
        rec.reader.fMayHaveOutput = TRUE;
        rec.reader.fRefusedSinceAsked = TRUE;
        *pdwStatus = Step::kRefused;
        return S_OK;   // nothing was taken
    }
    rec.reader.fRefusedInput = FALSE;
    if (hr == E_OUTOFMEMORY) return hr;   // the data stays for another try
    // Node 0 refusing the whole of a call's input: the data stays, and
    // PushInput gives it back to the client with the failure.
    if (FAILED(hr) && j == 0 && m_fTakingInput) return hr;
    // Taken, or refused for good: either way it has left the link. An inner
    // link's own buffer is used again once the DMO lets it go.
    if (j > 0)
        Keep(&rec.spares, rec.pBuffer);
    else
        rec.pBuffer->Release();
    rec.pBuffer = nullptr;
    rec.reader.cbSinceStamp = 0;
    *pdwStatus = Step::kLinkEmpty;
    if (FAILED(hr)) return hr;
    *pdwStatus |= Step::kFed;
    rec.reader.fMayHaveOutput = TRUE;
    return S_OK;
}

// The bytes of link j still to give. A client's buffer is never changed:
// pieces taken from its front are counted in cbFront instead of being moved
// out. False when there are none.
bool CQvxDmoManager::OpenFeed(DWORD j, FeedCursor* pc) {
    LinkBufferInfo& rec = m_pLinks[j];
    if (!rec.pBuffer) return false;
    CQvxDmoBuffer* pLink = CQvxDmoBuffer::Of(rec.pBuffer);
    pc->fClient = pLink->IsWrapper();
    DWORD cbAll = 0;
    pc->pData = pLink->Read(&cbAll);
    pc->cbFront = pc->fClient ? (rec.reader.cbFront < cbAll ? rec.reader.cbFront : cbAll) : 0;
    pc->cbLeft = cbAll - pc->cbFront;
    pc->cbTaken = 0;
    if (pc->cbLeft == 0) return false;
    if (pc->pData) pc->pData += pc->cbFront;
    return true;
}

// The buffer that carries the next cbGive bytes: a copy of the container's
// own (*pChunk), or the link's buffer itself once the pieces taken before
// have left its front.
HRESULT CQvxDmoManager::PieceToGive(DWORD j, FeedCursor* pc, DWORD cbGive, bool fCopy, ComPtr<IQvxDmoBuffer>* pChunk,
                                    IQvxDmoBuffer** ppGive) {
    LinkBufferInfo& rec = m_pLinks[j];
    if (fCopy) {
        if (!pc->pData) return E_FAIL;
        const HRESULT hr =
            TakeOwnBuffer(&rec.chunkSpares, cbGive, AlignmentFor(rec.pReader->m_cbInputAlignment), pChunk->Put());
        if (FAILED(hr)) return hr;
        AppendBytes(pChunk->Get(), pc->pData + pc->cbTaken, cbGive);
        *ppGive = pChunk->Get();
        return S_OK;
    }
    if (pc->cbTaken) {
        memmove(pc->pData, pc->pData + pc->cbTaken, pc->cbLeft);
        QvxCountCopy(pc->cbLeft);
        (void)rec.pBuffer->SetLength(pc->cbLeft);   // own storage, shorter than before
        pc->cbTaken = 0;
    }
    *ppGive = rec.pBuffer;
    return S_OK;
}

// ProcessInput of node j with the link's times moved on by the bytes taken
// since its stamp; a refusal marks the node as one that may have output.
HRESULT CQvxDmoManager::GiveToNode(DWORD j, IQvxDmoBuffer* pGive, DWORD cbGive) {
    LinkBufferInfo& rec = m_pLinks[j];
    CDmoNode* pNode = rec.pReader;
    const REFERENCE_TIME rtSince = DurationOf(rec.reader.cbSinceStamp, pNode->m_cbInputPerSecond);
    const HRESULT hr = pNode->m_pDmo->ProcessInput(pNode->m_dwInputStream, pGive, rec.dwFlags,
                                                   TimeSum(rec.rtTimestamp, rtSince), TimeDiff(rec.rtTimelength, rtSince));
    QVX_TRACE("node %u ProcessInput %u bytes flags %x time %lld -> %08x", unsigned(j), unsigned(cbGive),
              unsigned(rec.dwFlags), (long long)TimeSum(rec.rtTimestamp, rtSince), unsigned(hr));
    (void)cbGive;
    if (hr == HRESULT(DMO_E_NOTACCEPTING)) {
        rec.reader.fRefusedInput = TRUE;
        rec.reader.fMayHaveOutput = TRUE;
        rec.reader.fRefusedSinceAsked = TRUE;
    } else {
        rec.reader.fRefusedInput = FALSE;
    }
    return hr;
}

// A piece that left link j, taken or refused for good: a split piece moves
// the front on, anything else empties the link.
void CQvxDmoManager::PieceLeft(DWORD j, FeedCursor* pc, bool fSplit, bool fCopy) {
    LinkBufferInfo& rec = m_pLinks[j];
    if (fSplit) {
        pc->cbTaken += rec.pReader->m_cbInputSize;
        pc->cbLeft -= rec.pReader->m_cbInputSize;
        return;
    }
    // An inner link's own buffer is used again once the DMO lets it go: the
    // link's reference moves to the spares.
    if (j > 0 && !fCopy)
        Keep(&rec.spares, rec.pBuffer);
    else
        rec.pBuffer->Release();
    rec.pBuffer = nullptr;
    rec.reader.cbFront = 0;
    rec.reader.cbSinceStamp = 0;
    pc->cbTaken = 0;
    pc->cbLeft = 0;
}

// The pieces taken leave the front of link j: counted for a client's
// buffer, moved out of one of the container's own.
void CQvxDmoManager::CloseFeed(DWORD j, const FeedCursor& c) {
    LinkBufferInfo& rec = m_pLinks[j];
    if (!c.cbTaken || !rec.pBuffer) return;
    if (c.fClient) {
        rec.reader.cbFront = c.cbFront + c.cbTaken;
        return;
    }
    if (c.cbLeft) {
        memmove(c.pData, c.pData + c.cbTaken, c.cbLeft);
        QvxCountCopy(c.cbLeft);
    }
    (void)rec.pBuffer->SetLength(c.cbLeft);   // own storage, shorter than before
}

HRESULT CQvxDmoManager::FeedNode(DWORD j, DWORD* pdwStatus, bool fFinal) {
    *pdwStatus = Step::kLinkEmpty;
    FeedCursor c;
    if (!OpenFeed(j, &c)) return S_OK;
    *pdwStatus = 0;
    LinkBufferInfo& rec = m_pLinks[j];
    CDmoNode* pNode = rec.pReader;
    const DWORD cbChunk = pNode->m_cbInputSize;
    const bool fFixed = (pNode->m_dwInputFlags & DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE) && cbChunk != 0;
    HRESULT hr = S_OK;
    for (;;) {
        // The rest waits for more data, unless the stream ends here.
        if (c.cbLeft == 0 || (c.cbLeft < cbChunk && !fFinal)) break;
        if (!NodeTakesInput(j)) {
            *pdwStatus |= Step::kRefused;
            break;
        }
        const bool fSplit = fFixed && c.cbLeft > cbChunk;
        // What is left of a client's buffer after pieces goes on as a copy.
        const bool fCopy = fSplit || (c.fClient && (c.cbFront || c.cbTaken));
        const DWORD cbGive = fSplit ? cbChunk : c.cbLeft;
        ComPtr<IQvxDmoBuffer> pChunk;   // a piece or copy of the container's own
        IQvxDmoBuffer* pGive = nullptr;  // borrowed: the piece, or the link's own reference
        hr = PieceToGive(j, &c, cbGive, fCopy, &pChunk, &pGive);
        if (FAILED(hr)) break;
        hr = GiveToNode(j, pGive, cbGive);
        if (hr == HRESULT(DMO_E_NOTACCEPTING)) {
            hr = S_OK;   // nothing was taken
            *pdwStatus |= Step::kRefused;
            break;
        }
        if (hr == E_OUTOFMEMORY) break;   // the data stays for another try
        // Node 0 refusing the whole of a call's input: the data stays, and
        // PushInput gives it back to the client with the failure.
        if (FAILED(hr) && j == 0 && m_fTakingInput && c.cbTaken == 0 && c.cbFront == 0) break;
        if (fCopy) Keep(&rec.chunkSpares, pChunk.Detach());
        PieceLeft(j, &c, fSplit, fCopy);
        if (FAILED(hr)) break;
        *pdwStatus |= Step::kFed;
        rec.reader.fMayHaveOutput = TRUE;
        if (c.cbLeft == 0) break;
        if (pNode->m_cbInputPerSecond == 0) {
            rec.dwFlags = 0;   // the rest goes on without sync point or times
        } else {
            rec.reader.cbSinceStamp += cbChunk;   // its times follow from the byte offset
        }
    }
    CloseFeed(j, c);
    if (c.cbLeft == 0) *pdwStatus |= Step::kLinkEmpty;
    return hr;
}

// The link behind node i, opened where it has no buffer, and read.
inline HRESULT CQvxDmoManager::OpenDrainTarget(DWORD i, DrainTarget* pt) {
    LinkBufferInfo& rec = m_pLinks[i + 1];
    if (!rec.pBuffer) {
        const HRESULT hr = OpenLinkBuffer(&rec);
        if (FAILED(hr)) return hr;
    }
    CQvxDmoBuffer* pLink = CQvxDmoBuffer::Of(rec.pBuffer);
    pt->cbBefore = 0;
    pt->pData = pLink->Read(&pt->cbBefore);
    pt->cbMax = pLink->MaxLength();
    if (!pt->pData) {
        rec.pBuffer->Release();
        rec.pBuffer = nullptr;
        return E_OUTOFMEMORY;
    }
    pt->cbFree = pt->cbMax > pt->cbBefore ? pt->cbMax - pt->cbBefore : 0;
    return S_OK;
}

// ProcessOutput of pNode into the link pRec behind it (*phrDmo its answer, *pe
// the entry of the link's stream). Re-blocked DMOs may write from the
// buffer's start: they are given it empty, and what it held waits in the
// store (empty here) in front of whatever they write. Room for the old bytes
// and a whole buffer of new ones is found before the DMO is asked, so that
// nothing it gives is lost.
inline HRESULT CQvxDmoManager::AskForOutput(CDmoNode* pNode, LinkBufferInfo* pRec, const DrainTarget& t,
                                            DMO_OUTPUT_DATA_BUFFER* pe, HRESULT* phrDmo) {
    LinkBufferInfo& rec = *pRec;
    DMO_OUTPUT_DATA_BUFFER aSmall[kStreamsOnStack];
    DMO_OUTPUT_DATA_BUFFER* pEntries = aSmall;
    DMO_OUTPUT_DATA_BUFFER* pLarge = nullptr;
    if (pNode->m_cOutputStreams > kStreamsOnStack) {
        pLarge = new (std::nothrow) DMO_OUTPUT_DATA_BUFFER[pNode->m_cOutputStreams];
        if (!pLarge) return E_OUTOFMEMORY;
        pEntries = pLarge;
    }
    if (pNode->m_fReblocked) {
        const ULONGLONG cbReserve = ULONGLONG(t.cbBefore) + t.cbMax;
        if (cbReserve > 0xFFFFFFFFull || !pNode->ReserveStash(DWORD(cbReserve))) {
            delete[] pLarge;
            return E_OUTOFMEMORY;
        }
        if (t.cbBefore) {
            pNode->StashBytes(t.pData, t.cbBefore);
            (void)rec.pBuffer->SetLength(0);   // shorter than the length just read
        }
    }
    if (pNode->m_cOutputStreams == 1)
        pEntries[0] = DMO_OUTPUT_DATA_BUFFER{};
    else
        ZeroMemory(pEntries, sizeof(DMO_OUTPUT_DATA_BUFFER) * pNode->m_cOutputStreams);
    DMO_OUTPUT_DATA_BUFFER& eOut = pEntries[pNode->m_dwOutputStream];
    eOut.pBuffer = rec.pBuffer;
    DWORD dwIgnored = 0;
    *phrDmo = pNode->m_pDmo->ProcessOutput(DMO_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER, pNode->m_cOutputStreams,
                                           pEntries, &dwIgnored);
    *pe = eOut;
    delete[] pLarge;
    return S_OK;
}

// What the answer hr (entry e) of the node reading pFrom means for it: still pending or not, and
// the times of what it gave (cbBefore to cbAfter of the link).
inline HRESULT CQvxDmoManager::NoteDrainAnswer(LinkBufferInfo* pFrom, CDmoNode* pNode, HRESULT hr,
                                               const DMO_OUTPUT_DATA_BUFFER& e, bool fNew, DWORD cbBefore,
                                               DWORD cbAfter, DWORD* pdwStatus) {
    LinkBufferInfo& rec = pFrom[1];
    BOOL& fPending = pFrom->reader.fMayHaveOutput;
    if (FAILED(hr)) {
        // A failing DMO counts as asked and without output; a shortage of
        // memory leaves its output with it, to be asked for again.
        fPending = hr == E_OUTOFMEMORY || (pNode->m_fReblocked && pNode->m_cbStashed);
        return hr == E_OUTOFMEMORY ? hr : S_OK;
    }
    if (!fNew) {
        // "More to come" with nothing given (a decoder's header, say) keeps the
        // node in mind; the pass asks it again a bounded number of times.
        fPending = (e.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) != 0;
        if (fPending)
            *pdwStatus |= Step::kMoreToCome;
        else
            pFrom->reader.fRefusedSinceAsked = FALSE;   // it has nothing more
        return S_OK;
    }
    *pdwStatus |= Step::kProduced;
    // A node that filled the link without saying it has more has nothing
    // more: it is asked again only once it is given input. One that refused
    // input since it last gave nothing may hold more than it says: asked
    // until it gives nothing.
    fPending = (e.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) || pNode->m_cbStashed ||
               pFrom->reader.fRefusedSinceAsked;
    TakeOutputTimes(&rec, e, pNode->m_cbOutputPerSecond, cbBefore, cbAfter);
    if (pNode->m_fReblocked) NoteStashTime(pNode, rec, cbAfter);
    return S_OK;
}

HRESULT CQvxDmoManager::DrainNode(DWORD i, DWORD* pdwStatus) {
    *pdwStatus = 0;
    LinkBufferInfo& rec = m_pLinks[i + 1];
    CDmoNode* pNode = m_pLinks[i].pReader;
    DrainTarget t;
    HRESULT hr = OpenDrainTarget(i, &t);
    if (FAILED(hr)) return hr;
    const bool fReblock = pNode->m_fReblocked;
    if (fReblock && pNode->m_cbStashed) {
        // Bytes left over from re-blocking come before any newer output.
        const DWORD cbMoved = MoveFromStore(pNode, &rec, t.pData, t.cbBefore, t.cbFree);
        if (cbMoved) {
            t.cbBefore += cbMoved;
            t.cbFree -= cbMoved;
            *pdwStatus |= Step::kProduced;
        }
        if (pNode->m_cbStashed) {
            m_pLinks[i].reader.fMayHaveOutput = TRUE;
            return S_OK;
        }
    }
    if (t.cbFree == 0 || t.cbFree < pNode->m_cbOutputSize) return S_OK;   // asked again once there is room

    DMO_OUTPUT_DATA_BUFFER e;
    HRESULT hrDmo = S_OK;
    hr = AskForOutput(pNode, &rec, t, &e, &hrDmo);
    if (FAILED(hr)) return hr;
    bool fNew = false;   // the DMO gave bytes
    DWORD cbAfter = t.cbBefore;
    if (fReblock) {
        const HRESULT hrKept =
            TakeReblockedOutput(pNode, rec.pBuffer, SUCCEEDED(hrDmo), t.cbBefore, t.cbMax, &cbAfter, &fNew);
        if (FAILED(hrKept)) return hrKept;
    } else if (SUCCEEDED(hrDmo)) {
        const DWORD cbNow = CQvxDmoBuffer::Of(rec.pBuffer)->Length();
        if (cbNow > t.cbBefore) {
            fNew = true;
            cbAfter = cbNow;
        }
    }
    *pdwStatus |= Step::kAsked;
    QVX_TRACE("node %u ProcessOutput -> %08x status %x, %u bytes new", unsigned(i), unsigned(hrDmo),
              unsigned(e.dwStatus), unsigned(cbAfter - t.cbBefore));
    return NoteDrainAnswer(&m_pLinks[i], pNode, hrDmo, e, fNew, t.cbBefore, cbAfter, pdwStatus);
}

// A new buffer for an inner link, with time length 0 and only that flag set.
// At least cache-line aligned: block copies into and out of link buffers run
// much slower on some processors from lesser alignments. Large enough for the
// largest block seen at the input (within a bound), so that such a block
// crosses each link in one piece.
HRESULT CQvxDmoManager::OpenLinkBuffer(LinkBufferInfo* pRec) {
    const DWORD cbSize = m_cbLargestInput > pRec->cbSize ? m_cbLargestInput : pRec->cbSize;
    const HRESULT hr = TakeOwnBuffer(&pRec->spares, cbSize, AlignmentFor(pRec->cbAlignment), &pRec->pBuffer);
    if (FAILED(hr)) return hr;
    pRec->rtTimelength = 0;
    pRec->dwFlags = DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
    pRec->reader.cbSinceStamp = 0;
    return S_OK;
}

// The flags and times of a node's output, from its entry e, into the record
// of the link after it, which held cbBefore bytes before and cbAfter now.
// With a byte rate the stamp marks the bytes held before and the length is
// that of all of them; without one the entry's own times are taken.
void CQvxDmoManager::TakeOutputTimes(LinkBufferInfo* pRec, const DMO_OUTPUT_DATA_BUFFER& e, DWORD rate,
                                     DWORD cbBefore, DWORD cbAfter) {
    if (e.dwStatus & DMO_OUTPUT_DATA_BUFFERF_SYNCPOINT) pRec->dwFlags |= DMO_INPUT_DATA_BUFFERF_SYNCPOINT;
    const bool fStamped = (pRec->dwFlags & DMO_INPUT_DATA_BUFFERF_TIME) != 0;
    const bool fNewStamp = !fStamped && (e.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIME);
    if (rate != 0) {
        if (fNewStamp) {
            pRec->rtTimestamp = StampBefore(e.rtTimestamp, cbBefore, rate);
            pRec->dwFlags |= DMO_INPUT_DATA_BUFFERF_TIME;
            pRec->reader.cbSinceStamp = 0;
        }
        pRec->rtTimelength = DurationOf(ULONGLONG(pRec->reader.cbSinceStamp) + cbAfter, rate);
        return;
    }
    if (fNewStamp) {
        pRec->rtTimestamp = e.rtTimestamp;
        pRec->dwFlags |= DMO_INPUT_DATA_BUFFERF_TIME;
    }
    if (pRec->dwFlags & DMO_INPUT_DATA_BUFFERF_TIMELENGTH) {
        if (e.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH)
            pRec->rtTimelength = TimeSum(pRec->rtTimelength, e.rtTimelength);
        else
            pRec->dwFlags &= ~DWORD(DMO_INPUT_DATA_BUFFERF_TIMELENGTH);
    }
}

inline bool CQvxDmoManager::LinkHasWork(DWORD j, bool fFinal) {
    const LinkBufferInfo& rec = m_pLinks[j];
    if (!rec.pBuffer) return false;
    const DWORD cbAll = Len(rec.pBuffer);
    const DWORD cb = cbAll > rec.reader.cbFront ? cbAll - rec.reader.cbFront : 0;
    return cb != 0 && (fFinal || cb >= rec.pReader->m_cbInputSize);
}

// Feeds node i and drains it until neither moves anything; at a stream end
// whose data is all through it, tells it so. *pfMoved: something moved.
HRESULT CQvxDmoManager::WorkNode(DWORD i, bool fDrain, bool fFinal, bool* pfMoved, bool* pfProduced,
                                 DWORD* piFailed) {
    LinkBufferInfo& in = m_pLinks[i];
    CDmoNode* pNode = in.pReader;
    const bool fLast = i + 2 == m_cLinks;
    DWORD cEmptyAnswers = 0;
    bool fRetried = false;
    for (;;) {
        bool fStep = false;
        DWORD f = 0, d = 0;
        if (in.pBuffer) {
            const bool fPieces = (pNode->m_dwInputFlags & DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE) && pNode->m_cbInputSize;
            const HRESULT hr = in.reader.cbFront == 0 && !fPieces ? FeedWhole(i, &f, fFinal) : FeedNode(i, &f, fFinal);
            if (f & Step::kFed) {
                in.reader.fMayHaveOutput = TRUE;
                fStep = true;
            }
            if (FAILED(hr)) {
                *piFailed = i;
                return hr;
            }
        }
        if (fDrain && (in.reader.fMayHaveOutput || pNode->m_fReblocked)) {
            const HRESULT hr = DrainNode(i, &d);
            if (d & Step::kProduced) {
                fStep = true;
                cEmptyAnswers = 0;
                if (fLast) *pfProduced = true;
            }
            if (FAILED(hr)) {
                *piFailed = i + 1;
                return hr;
            }
            // Asked again at once; this alone moves nothing, so a DMO that
            // always says so cannot keep a call going.
            if (!(d & Step::kProduced) && (d & Step::kMoreToCome)) {
                if (++cEmptyAnswers <= kEmptyAnswersPerPass) continue;
                // The call's work is bounded; the node keeps what it holds
                // and the client is asked to call again.
                m_fCutOff = true;
            }
        }
        // A node that refused input and was then asked for output may take
        // input now (one that holds output until it is asked): fed once more.
        if (!fStep && (f & Step::kRefused) && (d & Step::kAsked) && !fRetried && in.pBuffer) {
            fRetried = true;
            continue;
        }
        if (!fStep && fFinal && fDrain && !in.reader.fToldEnd && !in.reader.fMayHaveOutput && !LinkHasWork(i, true))
            fStep = TellStreamEnd(i);
        if (!fStep) return S_OK;
        fRetried = false;
        *pfMoved = true;
        // Nothing left to give it and nothing it may give: another round
        // would find nothing to do.
        if (!fFinal && !in.pBuffer && !in.reader.fMayHaveOutput && !pNode->m_fReblocked) return S_OK;
    }
}

// All of the stream is in and out of node i: it is told, so that it gives
// what it still keeps (a decoder's last frame, a filter's tail).
bool CQvxDmoManager::TellStreamEnd(DWORD i) {
    LinkBufferInfo& in = m_pLinks[i];
    in.reader.fToldEnd = TRUE;
    in.reader.fMayHaveOutput = TRUE;
    const HRESULT hr = in.pReader->m_pDmo->Discontinuity(in.pReader->m_dwInputStream);
    QVX_TRACE("node %u Discontinuity -> %08x", unsigned(i), unsigned(hr));
    (void)hr;   // it is asked for its output all the same
    return true;
}

HRESULT CQvxDmoManager::PumpChain(bool fToOutput, bool fFinal, bool* pfProduced, bool* pfIdle, DWORD* piFailed) {
    const DWORD n = m_cLinks - 1;
    *pfProduced = false;
    *pfIdle = false;
    *piFailed = 0;
    // Nodes in front of the first one left with work by the last pass are
    // quiet until new input arrives or the stream ends.
    DWORD iFrom = fFinal ? 0 : (m_iWorkFrom < n ? m_iWorkFrom : n);
    m_fCutOff = false;
    for (;;) {
        // One pass in chain order moves everything that can move; another is
        // needed only when a node was held up (no room, or not taking input)
        // and something moved after it.
        bool fMoved = false;
        bool fQuiet = true;   // nothing upstream of node i can still move
        bool fHeld = false;
        DWORD iFirstBusy = n;
        for (DWORD i = iFrom; i < n; ++i) {
            const bool fDrain = fToOutput || i + 1 < n;
            const HRESULT hr = WorkNode(i, fDrain, fFinal && fQuiet, &fMoved, pfProduced, piFailed);
            if (FAILED(hr)) return hr;
            const LinkBufferInfo& in = m_pLinks[i];
            const bool fWork = LinkHasWork(i, fFinal);
            // The re-blocked DMOs are asked on every pass, quiet or not.
            if (in.pReader->m_fReblocked && iFirstBusy == n) iFirstBusy = i;
            if (in.reader.fMayHaveOutput || fWork || (fFinal && !in.reader.fToldEnd)) {
                if (iFirstBusy == n) iFirstBusy = i;
                fQuiet = false;
                if (fDrain || fWork) fHeld = true;   // an undrained last node is not held up
            }
        }
        if (!fMoved || !fHeld) {
            m_iWorkFrom = iFirstBusy;
            *pfIdle = fQuiet;
            return S_OK;
        }
        iFrom = iFirstBusy;
    }
}

// The empty chain: the input waiting at link 0 goes out as it is.
HRESULT CQvxDmoManager::PassThrough(DMO_OUTPUT_DATA_BUFFER* pOutput) {
    LinkBufferInfo& r0 = m_pLinks[0];
    if (!r0.pBuffer) {
        QVX_TRACE("S_FALSE: no input is waiting");
        m_fDiscontinuity = FALSE;
        return S_FALSE;
    }
    const DWORD cbBefore = Len(r0.pBuffer);
    HRESULT hr = DeliverInto(r0.pBuffer, pOutput->pBuffer, m_cbOutFrame, &m_cbOutPhase);
    if (FAILED(hr)) return hr;
    const DWORD cbLeft = Len(r0.pBuffer);
    StampPiece(pOutput, cbBefore - cbLeft);
    if (cbLeft == 0) {
        r0.pBuffer->Release();
        r0.pBuffer = nullptr;
        m_fDiscontinuity = FALSE;
    } else {
        pOutput->dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
    }
    return S_OK;
}

// The times of a piece of cb bytes of the buffer held at link 0, from its
// byte offset in that buffer; only the first piece is a sync point. Without
// a byte rate only the first piece carries times.
void CQvxDmoManager::StampPiece(DMO_OUTPUT_DATA_BUFFER* pOutput, DWORD cb) {
    LinkBufferInfo& r0 = m_pLinks[0];
    const ULONGLONG cbAt = r0.reader.cbSinceStamp;
    r0.reader.cbSinceStamp += cb;
    pOutput->dwStatus = 0;
    if (cbAt == 0) {
        pOutput->rtTimestamp = r0.rtTimestamp;
        pOutput->rtTimelength = r0.rtTimelength;
        pOutput->dwStatus = r0.dwFlags & kTimeFlags;
    }
    const DWORD rate = m_cbInRate;
    if (rate == 0 || (cbAt == 0 && Len(r0.pBuffer) == 0)) return;   // a whole buffer keeps the client's times
    pOutput->dwStatus |= r0.dwFlags & (DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH);
    pOutput->rtTimestamp = StampAfter(r0.rtTimestamp, cbAt, rate);
    pOutput->rtTimelength = TimeDiff(DurationOf(cbAt + cb, rate), DurationOf(cbAt, rate));
}

// Record n for this call: the client's buffer wrapped when it has room for
// whole frames of at least one output block of the last DMO and nothing is
// packed (direct), else a buffer of the container's own (intermediate).
HRESULT CQvxDmoManager::SetUpOutputLink(IMediaBuffer* pClient, bool* pfDirect) {
    const DWORD n = m_cLinks - 1;
    LinkBufferInfo& rn = m_pLinks[n];
    CDmoNode* pLast = m_pLinks[n - 1].pReader;
    const bool fPacked = m_fOutPacked;
    BYTE* pbClient = nullptr;
    DWORD cbClient = 0, cbClientMax = 0;
    HRESULT hr = pClient->GetBufferAndLength(&pbClient, &cbClient);
    if (SUCCEEDED(hr)) hr = pClient->GetMaxLength(&cbClientMax);
    if (FAILED(hr)) return hr;
    const DWORD cbRoom = cbClientMax > cbClient ? cbClientMax - cbClient : 0;
    const DWORD cbWholeRoom = WholeFrames(cbRoom, m_cbOutFrame);
    *pfDirect = cbWholeRoom >= pLast->m_cbOutputSize && cbWholeRoom > 0 && !fPacked;
    rn.rtTimelength = 0;
    rn.dwFlags = DMO_INPUT_DATA_BUFFERF_TIMELENGTH;
    if (*pfDirect) {
        if (rn.pBuffer) rn.pBuffer->Release();
        rn.pBuffer = nullptr;
        hr = WrapClient(&m_pOutputWrap, pClient, &rn.pBuffer);
        if (FAILED(hr)) return hr;
        // The last DMO sees room for whole frames only.
        if (cbWholeRoom < cbRoom) CQvxDmoBuffer::Of(rn.pBuffer)->LimitMaxLength(cbClient + cbWholeRoom);
        return S_OK;
    }
    // The last DMO is offered whole frames of its output that fill the
    // client's room once packed (at least its own output size), so that whole
    // frames come out and a small output block of the DMO does not cost one
    // call per block. A partial sample kept from packing comes in front.
    const DWORD cbNodeFrame = fPacked ? m_cbOutFrame / 3 * 4 : m_cbOutFrame;
    ULONGLONG cbWant = pLast->m_cbOutputSize;
    if (fPacked) {
        const ULONGLONG cbFill = cbRoom >= m_cbOutFrame && m_cbOutFrame ? ULONGLONG(cbRoom / m_cbOutFrame) * cbNodeFrame
                                                                        : (ULONGLONG(cbRoom) + 2) / 3 * 4;
        if (cbFill > cbWant) cbWant = cbFill;
    }
    if (cbNodeFrame > 1) cbWant = (cbWant + cbNodeFrame - 1) / cbNodeFrame * cbNodeFrame;
    if (cbWant == 0) cbWant = 1;
    cbWant += m_cbOutCarry;
    if (cbWant > 0xFFFFFFFFull - 3) cbWant = 0xFFFFFFFFull - 3;
    if (rn.pBuffer && CQvxDmoBuffer::Of(rn.pBuffer)->Capacity() < cbWant) {
        // Empty here: output left from before was delivered first.
        rn.pBuffer->Release();
        rn.pBuffer = nullptr;
    }
    if (!rn.pBuffer) {
        // Room for a partial sample beyond, so that it is used again.
        hr = CQvxDmoBuffer::CreateBuffer(&rn.pBuffer, DWORD(cbWant) + 3, pLast->m_cbOutputAlignment);
        if (FAILED(hr)) return hr;
    }
    CQvxDmoBuffer* pOwn = CQvxDmoBuffer::Of(rn.pBuffer);
    pOwn->LimitMaxLength(DWORD(cbWant));
    (void)pOwn->SetLength(0);   // own storage: cannot fail
    if (m_cbOutCarry) {
        memcpy(pOwn->Data(), m_abOutCarry, m_cbOutCarry);
        (void)pOwn->SetLength(m_cbOutCarry);
    }
    return S_OK;
}

// Lets go of the client's output buffer (direct), or empties the
// container's own, where a kept partial sample stays kept.
void CQvxDmoManager::ReleaseOutputLink(bool fDirect) {
    LinkBufferInfo& rn = m_pLinks[m_cLinks - 1];
    if (fDirect) {
        rn.pBuffer->Release();
        rn.pBuffer = nullptr;
        Unwrap(m_pOutputWrap);
    } else {
        (void)rn.pBuffer->SetLength(0);   // own storage: cannot fail
    }
}

// Output made into the container's own buffer: packed where the client's
// type asks for it, and as much as fits moved into the client's buffer.
// True when some of it is left for the next call.
bool CQvxDmoManager::DeliverOwnOutput(DMO_OUTPUT_DATA_BUFFER* pOutput) {
    LinkBufferInfo& rn = m_pLinks[m_cLinks - 1];
    DWORD cb = 0;
    BYTE* p = CQvxDmoBuffer::Of(rn.pBuffer)->Read(&cb);
    if (m_fOutPacked && p) {
        const DWORD cGroups = cb / 4;
        sample24::Pack(p, cGroups);
        QvxCountCopy(ULONGLONG(cGroups) * 3);
        m_cbOutCarry = cb - 4 * cGroups;
        memcpy(m_abOutCarry, p + 4 * cGroups, m_cbOutCarry);
        (void)rn.pBuffer->SetLength(3 * cGroups);   // own storage: cannot fail
    }
    pOutput->rtTimestamp = rn.rtTimestamp;
    pOutput->rtTimelength = rn.rtTimelength;
    pOutput->dwStatus = rn.dwFlags & kTimeFlags;
    (void)DeliverInto(rn.pBuffer, pOutput->pBuffer, m_cbOutFrame, &m_cbOutPhase);   // the client's buffer was read just before
    if (Len(rn.pBuffer) == 0) return false;
    // The first part of a block carries its flags and times.
    pOutput->dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
    return true;
}

// The answer of a call that produced nothing: INCOMPLETE while a node says
// more is coming, else S_FALSE, which also ends a stream whose end is pending.
HRESULT CQvxDmoManager::AnswerNothing(DMO_OUTPUT_DATA_BUFFER* pOutput) {
    if (m_fCutOff) {
        // Nothing yet from a node that says more is coming: not S_FALSE, and
        // nothing it holds is flushed.
        pOutput->dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
        return S_OK;
    }
    QVX_TRACE("S_FALSE: no DMO can produce more from what it was given%s",
              m_fDiscontinuity ? "; the stream ends and what is left inside is flushed" : "");
    if (m_fDiscontinuity) {
        // A node still claims output it does not give: the stream ends here
        // all the same, and what is left inside goes.
        if (!m_fFlushed) {
            FlushChain();
            m_fFlushed = true;
        }
        m_fDiscontinuity = FALSE;
    }
    return S_FALSE;
}

HRESULT CQvxDmoManager::PullOutput(DMO_OUTPUT_DATA_BUFFER* pOutput) {
    IMediaBuffer* pClient = pOutput->pBuffer;
    if (!pClient) return E_FAIL;
    // A client's input buffer that a DMO held when it was given is let go
    // as soon as the DMO has let go of it, at the latest when this call is done.
    Unwrap(m_pInputWrap);
    const UnwrapOnExit unwrapInput(&m_pInputWrap);
    const UnwrapOnExit unwrapOutput(&m_pOutputWrap);   // direct output lets go of it before; this is the backstop
    const DWORD n = m_cLinks - 1;
    if (n == 0) return PassThrough(pOutput);

    LinkBufferInfo& rn = m_pLinks[n];
    if (rn.pBuffer && Len(rn.pBuffer) > 0) {
        // Output left from an earlier call. Its later parts carry only the
        // incomplete flag; the client is asked back for whatever follows. A
        // client buffer that cannot be read gets its failure, not a promise
        // of more.
        const HRESULT hr = DeliverInto(rn.pBuffer, pClient, m_cbOutFrame, &m_cbOutPhase);
        if (FAILED(hr)) return hr;
        pOutput->dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
        return S_OK;
    }

    bool fDirect = false;
    HRESULT hr = SetUpOutputLink(pClient, &fDirect);
    if (FAILED(hr)) return hr;
    bool fProduced = false, fIdle = false;
    DWORD iFailed = 0;
    hr = PumpChain(true, m_fDiscontinuity != FALSE, &fProduced, &fIdle, &iFailed);
    if (FAILED(hr)) {
        if (!fProduced) {
            ReleaseOutputLink(fDirect);
            return hr;
        }
        // What this call produced is delivered; a shortage comes back on the
        // next call if it persists, data refused by a DMO is reported then.
        if (hr != E_OUTOFMEMORY) m_hrDeferred = hr;
        fIdle = false;
    }
    if (!fProduced && FAILED(m_hrDeferred)) {
        // Data refused by a DMO earlier: reported once everything else is out.
        hr = m_hrDeferred;
        m_hrDeferred = S_OK;
        ReleaseOutputLink(fDirect);
        return hr;
    }
    const bool fStreamEnds = m_fDiscontinuity && fIdle;
    if (fProduced && !fDirect) {
        if (DeliverOwnOutput(pOutput)) return S_OK;
    } else {
        ReleaseOutputLink(fDirect);
    }
    if (fStreamEnds) {
        // Everything of the stream is out: a partial sample left at either
        // end belongs to no whole sample and is not joined to the next one.
        m_cbInCarry = m_cbOutCarry = m_cbOutPhase = 0;
        m_fDiscontinuity = FALSE;
        for (DWORD i = 0; i < n; ++i) m_pLinks[i].reader.fToldEnd = FALSE;
    }
    if (!fProduced) return AnswerNothing(pOutput);
    pOutput->rtTimestamp = rn.rtTimestamp;
    pOutput->rtTimelength = rn.rtTimelength;
    pOutput->dwStatus = rn.dwFlags & kTimeFlags;
    if (!fIdle) pOutput->dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
    return S_OK;
}
