// One hosted DMO in the container's chain.
#pragma once

#include "support/sdk.h"

class CDmoNode {
public:
    CDmoNode();
    CDmoNode(const CDmoNode&) = delete;
    CDmoNode& operator=(const CDmoNode&) = delete;
    virtual ~CDmoNode();

    HRESULT Init(IMediaObject* pDmo, LPCSTR pszName, DWORD dwInputStream, DWORD dwOutputStream,
                 const DMO_MEDIA_TYPE* pmtPreferredInput, const DMO_MEDIA_TYPE* pmtPreferredOutput);

    // Set a type on the stream in use (packed 24-bit PCM as 24-in-32) and
    // refresh the recorded sizes and byte rate. Only S_OK means accepted.
    HRESULT SetInputType(const DMO_MEDIA_TYPE* pmt);
    HRESULT SetOutputType(const DMO_MEDIA_TYPE* pmt);
    // The same question with DMO_SET_TYPEF_TEST_ONLY: nothing changes.
    HRESULT TestInputType(const DMO_MEDIA_TYPE* pmt);
    HRESULT TestOutputType(const DMO_MEDIA_TYPE* pmt);
    HRESULT ClearTypes();
    // Reads the DMO's buffer requirements again; a failing answer keeps the
    // recorded values. Settings changed after the types were set (a loaded
    // state, a property) can change them.
    void RefreshSizes();

    // Byte store used when re-blocking output.
    DWORD StashBytes(const BYTE* pb, DWORD cb);
    DWORD UnstashBytes(BYTE* pb, DWORD cbMax);
    // Puts bytes in front of those held: they are older than the store's.
    DWORD StashBytesFront(const BYTE* pb, DWORD cb);
    // Room for cb more bytes in the store, so that later stashing cannot fail.
    bool ReserveStash(DWORD cb);

    IMediaObject* m_pDmo;
    LPSTR m_pszName;
    DWORD m_dwInputFlags;
    DWORD m_dwInputStream;
    DMO_MEDIA_TYPE* m_pmtPreferredInput;
    DWORD m_cbInputSize;
    DWORD m_cbInputAlignment;
    DWORD m_cbInputMaxLookahead;
    DWORD m_cbInputPerSecond;
    DWORD m_dwOutputStream;
    DWORD m_cOutputStreams;
    DMO_MEDIA_TYPE* m_pmtPreferredOutput;
    DWORD m_cbOutputSize;
    DWORD m_cbOutputAlignment;
    DWORD m_cbOutputPerSecond;
    DWORD m_cbOutputFrame = 1;   // bytes of one frame of its output; 1 when it has none
    // The DMO is one of the two whose output the pipeline re-blocks; found
    // from the name once, when the node is made.
    bool m_fReblocked = false;
    BYTE* m_pStash;
    DWORD m_cbStashed;
    DWORD m_cbStashFree;
    // The time of the store's first byte, when its output has a byte rate and
    // a stamp: bytes that leave the store into an empty link carry it.
    REFERENCE_TIME m_rtStashFront = 0;
    bool m_fStashTimed = false;

private:
    void ReleaseAll();
    HRESULT SetType(bool fInput, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags = 0);
};

// Agrees one media type between the upstream node's output and the
// downstream node's input.
HRESULT ConnectNodes(CDmoNode* pUp, CDmoNode* pDown);
