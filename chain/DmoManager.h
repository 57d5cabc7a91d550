// The core of the container: the chain of hosted DMOs, the container's own
// stream state, the link table used while streaming and the one lock.
#pragma once

#include "chain/ChainProbe.h"
#include "chain/DmoNode.h"
#include "chain/MediaTypes.h"
#include "chain/UnknownBase.h"
#include "qvxdmo.h"
#include "support/ComPtr.h"

#include <atomic>
#include <list>
#include <vector>

// Buffers of the container's own kept to be used again once the DMOs have
// let them go; one reference held on each. More than one, since a DMO may
// still hold one while the next is needed.
struct SpareBuffers {
    enum : DWORD { kCount = 3 };
    IQvxDmoBuffer* ap[kCount];
    void ReleaseAll() {
        for (IQvxDmoBuffer*& p : ap) {
            if (p) p->Release();
            p = nullptr;
        }
    }
};

// What the pipeline knows of a node while streaming, in one place (the
// re-blocked flag and the bytes in its store are the node's own).
struct NodeStreamState {
    BOOL fMayHaveOutput;   // fed since it last answered, said more is to come, left for lack of room, or refused input
    BOOL fToldEnd;         // told that the stream ends
    BOOL fRefusedInput;    // its last ProcessInput answered DMO_E_NOTACCEPTING
    BOOL fRefusedSinceAsked;   // refused input since it last answered a call for output with nothing
    DWORD cbFront;         // bytes at the front of a client's buffer at its link already taken
    DWORD cbSinceStamp;    // bytes taken from its link's front since the link's time stamp was set
};

// One link of the chain while streaming: record 0 is the container's input,
// record n (the node count) its output, record i the link into node i.
struct LinkBufferInfo {
    IQvxDmoBuffer* pBuffer;   // one reference held, or null
    DWORD cbSize;
    DWORD cbAlignment;
    DWORD dwFlags;            // 1 sync point, 2 time stamp valid, 4 time length valid
    REFERENCE_TIME rtTimestamp;
    REFERENCE_TIME rtTimelength;
    // The buffer last handed on whole from this inner link, kept so that it
    // can be used again once the DMO that took it has let it go; likewise the
    // last fixed-size piece handed to the node after it.
    SpareBuffers spares;
    SpareBuffers chunkSpares;
    CDmoNode* pReader;        // the node fed from this link; null for record n
    NodeStreamState reader;   // the streaming state of that node and of its side of the link
};

// What one step of the pump did: bits of the status FeedNode and DrainNode
// give (1 and 2 are the status bits of the record they fill).
struct Step {
    enum : DWORD {
        kFed = 1,          // FeedNode: the node took input
        kLinkEmpty = 2,    // FeedNode: nothing is left at the link
        kProduced = 1,     // DrainNode: the node gave output
        kAsked = 2,        // DrainNode: the node was asked
        kRefused = 4,      // FeedNode: the node did not take input, through its status or its answer
        kMoreToCome = 4,   // DrainNode: it gave nothing but says more is to come
    };
};

// The container's current type on one side.
struct StreamTypeRecord {
    enum : DWORD { kTypeSet = 1, kIncomplete = 2 };
    DWORD dwFlags;
    DMO_MEDIA_TYPE mt;        // owns its format block while kTypeSet is set
    bool IsSet() const { return (dwFlags & kTypeSet) != 0; }
};

class CQvxDmoManager : public CUnknownBase,
                       public IQvxDmoManager,
                       public IMediaObject,
                       public IKsPropertySet,
                       public IQvxChainProbe {
public:
    explicit CQvxDmoManager(DWORD cbMinBuffer);
    ~CQvxDmoManager() override;

    // IUnknown of every face: forwarded to the owner.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT InnerQueryInterface(REFIID riid, void** ppv) override;

    void Lock();
    void Unlock();
    HRESULT GetNodeAt(DWORD dwPosition, CDmoNode** ppNode);
    HRESULT RenegotiateFrom(DWORD dwPosition, CDmoNode* pUpstream);

    // IQvxDmoManager
    HRESULT STDMETHODCALLTYPE AppendDmo(IMediaObject* pDmo, LPCSTR pszName, DWORD dwInputStream,
                                        DWORD dwOutputStream, const DMO_MEDIA_TYPE* pmtPreferredInput,
                                        const DMO_MEDIA_TYPE* pmtPreferredOutput) override;
    HRESULT STDMETHODCALLTYPE AppendDmoByClsid(REFCLSID clsid, LPCSTR pszName, IMediaObject** ppDmo,
                                               DWORD dwInputStream, DWORD dwOutputStream,
                                               const DMO_MEDIA_TYPE* pmtPreferredInput,
                                               const DMO_MEDIA_TYPE* pmtPreferredOutput) override;
    HRESULT STDMETHODCALLTYPE InsertDmo(DWORD dwPosition, IMediaObject* pDmo, LPCSTR pszName,
                                        DWORD dwInputStream, DWORD dwOutputStream,
                                        const DMO_MEDIA_TYPE* pmtPreferredInput,
                                        const DMO_MEDIA_TYPE* pmtPreferredOutput) override;
    HRESULT STDMETHODCALLTYPE InsertDmoByClsid(DWORD dwPosition, REFCLSID clsid, LPCSTR pszName,
                                               IMediaObject** ppDmo, DWORD dwInputStream, DWORD dwOutputStream,
                                               const DMO_MEDIA_TYPE* pmtPreferredInput,
                                               const DMO_MEDIA_TYPE* pmtPreferredOutput) override;
    HRESULT STDMETHODCALLTYPE RemoveDmo(DWORD dwPosition) override;
    HRESULT STDMETHODCALLTYPE RemoveAllDmos() override;
    HRESULT STDMETHODCALLTYPE SetMinBufferSize(DWORD cbMinBuffer) override;
    HRESULT STDMETHODCALLTYPE GetDmoInterface(DWORD dwPosition, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE GetDmoName(DWORD dwPosition, LPSTR* ppszName) override;
    DWORD STDMETHODCALLTYPE GetDmoCount() override;

    // IMediaObject
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) override;
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD dwInputStreamIndex, DWORD* pdwFlags) override;
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD dwOutputStreamIndex, DWORD* pdwFlags) override;
    HRESULT STDMETHODCALLTYPE GetInputType(DWORD dwInputStreamIndex, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetOutputType(DWORD dwOutputStreamIndex, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD dwInputStreamIndex, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD dwOutputStreamIndex, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD dwInputStreamIndex, DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD dwOutputStreamIndex, DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetInputSizeInfo(DWORD dwInputStreamIndex, DWORD* pcbSize, DWORD* pcbMaxLookahead,
                                               DWORD* pcbAlignment) override;
    HRESULT STDMETHODCALLTYPE GetOutputSizeInfo(DWORD dwOutputStreamIndex, DWORD* pcbSize, DWORD* pcbAlignment) override;
    HRESULT STDMETHODCALLTYPE GetInputMaxLatency(DWORD dwInputStreamIndex, REFERENCE_TIME* prtMaxLatency) override;
    HRESULT STDMETHODCALLTYPE SetInputMaxLatency(DWORD dwInputStreamIndex, REFERENCE_TIME rtMaxLatency) override;
    HRESULT STDMETHODCALLTYPE Flush() override;
    HRESULT STDMETHODCALLTYPE Discontinuity(DWORD dwInputStreamIndex) override;
    HRESULT STDMETHODCALLTYPE AllocateStreamingResources() override;
    HRESULT STDMETHODCALLTYPE FreeStreamingResources() override;
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD dwInputStreamIndex, DWORD* pdwFlags) override;
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD dwInputStreamIndex, IMediaBuffer* pBuffer, DWORD dwFlags,
                                           REFERENCE_TIME rtTimestamp, REFERENCE_TIME rtTimelength) override;
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                            DMO_OUTPUT_DATA_BUFFER* pOutputBuffers, DWORD* pdwStatus) override;
    HRESULT STDMETHODCALLTYPE Lock(LONG bLock) override;

    // IKsPropertySet (forwarded to the hosted DMOs)
    HRESULT STDMETHODCALLTYPE Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                                  LPVOID pPropData, DWORD cbPropData) override;
    HRESULT STDMETHODCALLTYPE Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                                  LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) override;
    HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) override;

    // IQvxChainProbe
    HRESULT STDMETHODCALLTYPE ProbeNesting(IUnknown* pTarget, DWORD cLevelsLeft, DWORD* pcLevels) override;
    HRESULT STDMETHODCALLTYPE AddHolder(IQvxChainProbe* pHolder) override;
    HRESULT STDMETHODCALLTYPE RemoveHolder(IQvxChainProbe* pHolder) override;
    HRESULT STDMETHODCALLTYPE ProbeHolders(DWORD cLevelsLeft, DWORD* pcLevels) override;

    // What the container is doing on the thread that holds its lock. While
    // an operation runs, a hosted DMO that calls back on the same thread may
    // read, but an edit, type change, resource change, Load or processing is
    // refused with E_UNEXPECTED: the running operation holds nodes, positions
    // and the link table that such a call would change under it.
    enum class Activity : DWORD { None, Edit, TypeChange, Resources, Processing, Load, Walk };

protected:
    friend class BusyScope;

    // The work behind the public operations, without the busy check; the
    // container's own nested calls use these. Called with the lock held.
    HRESULT InsertNode(DWORD dwPosition, bool fAppend, IMediaObject* pDmo, LPCSTR pszName, DWORD dwInputStream,
                       DWORD dwOutputStream, const DMO_MEDIA_TYPE* pmtPreferredInput,
                       const DMO_MEDIA_TYPE* pmtPreferredOutput);
    HRESULT InsertByClsid(DWORD dwPosition, bool fAppend, REFCLSID clsid, LPCSTR pszName, IMediaObject** ppDmo,
                          DWORD dwInputStream, DWORD dwOutputStream, const DMO_MEDIA_TYPE* pmtPreferredInput,
                          const DMO_MEDIA_TYPE* pmtPreferredOutput);
    static HRESULT CreateHostedDmo(REFCLSID clsid, IMediaObject** ppDmo);
    // Records the DMO of a node about to be inserted among the members (pNode
    // is only its key), so
    // that cycle checks on other threads see it from now on, then refuses
    // it (and drops the record): with E_INVALIDARG when it is this container
    // or holds it, with E_FAIL when it would nest containers deeper than a
    // load accepts.
    HRESULT AdmitMember(CDmoNode* pNode, IMediaObject* pDmo);
    void DropMember(CDmoNode* pNode);
    // Container levels from this one down, kMaxContainerNesting + 1 for any
    // deeper nesting.
    HRESULT NestingLevels(DWORD* pcLevels);
    HRESULT RemoveNode(DWORD dwPosition);
    HRESULT RemoveAllNodes();
    HRESULT SetStreamType(bool fInput, DWORD dwStream, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags);
    void ClearOutputType() { SetStreamType(false, 0, nullptr, DMO_SET_TYPEF_CLEAR); }
    HRESULT FlushStreams();
    HRESULT AllocateResources();
    HRESULT FreeResources();
    // Whether data given to the chain may still be inside it.
    bool ChainMayHoldData() const { return m_fResourcesAllocated && !m_fFlushed; }

    // Container face internals, called with the lock held.
    bool UpdateTypesSet();
    HRESULT ApplyInputType(const DMO_MEDIA_TYPE* pmt);
    HRESULT ApplyOutputType(const DMO_MEDIA_TYPE* pmt);
    bool CanAcceptInput();
    HRESULT FlushChain();
    HRESULT AllocateChainResources();
    HRESULT FreeChainResources();
    void ReleaseLinkBuffers();
    void ReleaseSpares();

    // Processing pipeline, called with the lock held.
    class InputRollback;
    HRESULT PushInput(DWORD dwStream, IMediaBuffer* pBuffer, DWORD dwFlags, REFERENCE_TIME rtTimestamp,
                      REFERENCE_TIME rtTimelength);
    HRESULT HoldForPassThrough(IMediaBuffer* pBuffer, DWORD dwFlags, REFERENCE_TIME rtTimestamp,
                               REFERENCE_TIME rtTimelength);
    void StampPiece(DMO_OUTPUT_DATA_BUFFER* pOutput, DWORD cb);
    void TakeAppendedTimes(DWORD cbHeld, DWORD dwFlags, REFERENCE_TIME rtFirst, REFERENCE_TIME rtTimelength);
    HRESULT PullOutput(DMO_OUTPUT_DATA_BUFFER* pOutput);
    HRESULT PassThrough(DMO_OUTPUT_DATA_BUFFER* pOutput);
    HRESULT SetUpOutputLink(IMediaBuffer* pClient, bool* pfDirect);
    void ReleaseOutputLink(bool fDirect);
    bool DeliverOwnOutput(DMO_OUTPUT_DATA_BUFFER* pOutput);
    HRESULT AnswerNothing(DMO_OUTPUT_DATA_BUFFER* pOutput);
    HRESULT FeedNode(DWORD j, DWORD* pdwStatus, bool fFinal = false);
    // FeedNode's place in link j's bytes.
    struct FeedCursor {
        BYTE* pData;     // the first byte not given before this call
        DWORD cbFront;   // of a client's buffer: bytes given by earlier calls
        DWORD cbLeft;    // bytes still to give
        DWORD cbTaken;   // bytes of pieces given in this call
        bool fClient;
    };
    bool OpenFeed(DWORD j, FeedCursor* pc);
    HRESULT PieceToGive(DWORD j, FeedCursor* pc, DWORD cbGive, bool fCopy, ComPtr<IQvxDmoBuffer>* pChunk,
                        IQvxDmoBuffer** ppGive);
    HRESULT GiveToNode(DWORD j, IQvxDmoBuffer* pGive, DWORD cbGive);
    void PieceLeft(DWORD j, FeedCursor* pc, bool fSplit, bool fCopy);
    void CloseFeed(DWORD j, const FeedCursor& c);
    HRESULT PlaceInput(ComPtr<IQvxDmoBuffer>* ppInput, bool fWrapped, DWORD dwFlags, REFERENCE_TIME rtFirst,
                       REFERENCE_TIME rtTimelength, IQvxDmoBuffer** ppWrapper, bool* pfCarriedOnly);
    HRESULT KeepWhatIsLeft(DWORD cbRemaining, ComPtr<IQvxDmoBuffer>* ppRest);
    // DrainNode's view of the link behind the node.
    struct DrainTarget {
        BYTE* pData;
        DWORD cbBefore;   // bytes in it before the node is asked
        DWORD cbMax;
        DWORD cbFree;
    };
    HRESULT OpenDrainTarget(DWORD i, DrainTarget* pt);
    HRESULT AskForOutput(CDmoNode* pNode, LinkBufferInfo* pRec, const DrainTarget& t, DMO_OUTPUT_DATA_BUFFER* pe,
                         HRESULT* phrDmo);
    HRESULT NoteDrainAnswer(LinkBufferInfo* pFrom, CDmoNode* pNode, HRESULT hr, const DMO_OUTPUT_DATA_BUFFER& e, bool fNew,
                            DWORD cbBefore, DWORD cbAfter, DWORD* pdwStatus);
    HRESULT FeedWhole(DWORD j, DWORD* pdwStatus, bool fFinal);
    bool NodeTakesInput(DWORD j);
    HRESULT DrainNode(DWORD i, DWORD* pdwStatus);
    HRESULT OpenLinkBuffer(LinkBufferInfo* pRec);
    static void TakeOutputTimes(LinkBufferInfo* pRec, const DMO_OUTPUT_DATA_BUFFER& e, DWORD rate, DWORD cbBefore,
                                DWORD cbAfter);
    // Moves data until nothing moves; see Pipeline.cpp.
    HRESULT PumpChain(bool fToOutput, bool fFinal, bool* pfProduced, bool* pfIdle, DWORD* piFailed);
    HRESULT WorkNode(DWORD i, bool fDrain, bool fFinal, bool* pfMoved, bool* pfProduced, DWORD* piFailed);
    bool TellStreamEnd(DWORD i);
    bool LinkHasWork(DWORD j, bool fFinal);
    HRESULT MakeInputBuffer(IMediaBuffer* pClient, IQvxDmoBuffer** ppOut, bool* pfWrapped, DWORD* pcbClient);
    HRESULT ReadStreamLayouts();
    DWORD OutputFrameBytes() const;   // 0 when the output type has no frames   // the layouts of the container's types, read once per allocation
    void FreeInputCarry();

    CDmoNode* FirstNode() { return m_Chain.empty() ? nullptr : m_Chain.front(); }
    CDmoNode* LastNode() { return m_Chain.empty() ? nullptr : m_Chain.back(); }
    DWORD NodeCount() const { return m_cNodes.load(std::memory_order_acquire); }
    HRESULT SetTypeRecord(StreamTypeRecord* pRecord, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags, bool fInput);

    StreamTypeRecord m_Input;
    StreamTypeRecord m_Output;
    bool m_fTypesSet;
    bool m_fFlushed;
    bool m_fResourcesAllocated;
    std::list<CDmoNode*> m_Chain;
    std::atomic<DWORD> m_cNodes;   // read without the lock by GetDmoCount and the appends
    LinkBufferInfo* m_pLinks;
    DWORD m_cLinks;                   // records in m_pLinks: the node count then + 1
    SpareBuffers m_inputSpares;       // own storage for input kept at link 0
    SpareBuffers m_convertSpares;     // widened 24-bit input
    IQvxDmoBuffer* m_pInputWrap;      // wrappers of the client's buffers, used again
    IQvxDmoBuffer* m_pOutputWrap;
    HRESULT m_hrDeferred;             // an inner failure while input was taken in
    DWORD m_cbLargestInput;           // largest input block since streaming began, bounded
    SampleLayout m_inLayout;          // read from the types when streaming resources are made
    bool m_fOutPacked;
    WORD m_nInChannels;
    DWORD m_cbInFrame;                // 0: input frames are not kept whole
    DWORD m_cbOutFrame;               // whole output frames go into client buffers; 0: no frames
    DWORD m_cbOutPhase;               // bytes of the current output frame already delivered
    DWORD m_cbInRate;                 // the client's input bytes per second, for a carried partial frame
    DWORD m_iWorkFrom;                // first node that may have work; those before it are quiet
    bool m_fCutOff;                   // the last pump stopped at its bound on empty answers
    bool m_fFirstSaidAccepting;       // the first DMO's last input status said it accepts
    bool m_fFirstJustAsked;           // ... and ProcessInput asked it just now, before its first feed
    bool m_fTakingInput;              // inside PushInput: node 0's refusal of the call's input is returned
    DWORD m_cbMinBuffer;
    BOOL m_fDiscontinuity;
    BOOL m_fDirty;
    BOOL m_fTestOnly;
    CRITICAL_SECTION m_csLock;
    // A partial frame of input kept for the next call (task memory of one
    // frame, and a second one to put it back when a call gives up), and
    // partial 24-in-32 output still to be packed.
    BYTE* m_pbInCarry;
    BYTE* m_pbInCarrySaved;
    DWORD m_cbCarryBlock;
    DWORD m_cbInCarry;
    BYTE m_abOutCarry[4];
    DWORD m_cbOutCarry;
    // Client locks taken through IMediaObject::Lock, so that an unmatched
    // unlock cannot leave a lock this thread does not hold.
    DWORD m_dwClientLockThread;
    DWORD m_cClientLocks;
    Activity m_activity;
    DWORD m_dwActivityThread;

    // The hosted DMOs seen from other containers: identities and probes,
    // counting no reference (the nodes hold the DMOs), and the containers
    // that host this one. Guarded by m_csMembers alone, which is held while
    // anything is called only on the way up to the holders (so the locks are
    // always taken from a container to its holders, never the other way),
    // and a probe from another thread never waits for m_csLock.
    struct Member {
        CDmoNode* pNode;
        IUnknown* pIdentity;
        IQvxChainProbe* pProbe;   // null for a DMO that is no container
        bool fHolding;            // this container is among pProbe's holders
    };
    std::vector<Member> m_members;
    std::vector<IQvxChainProbe*> m_holders;
    CRITICAL_SECTION m_csMembers;
};

// Container calls nested on this thread, across every container of this
// module: a cycle that no probe can see (a hosted DMO calling its holder)
// or a tower of containers deeper than any load is stopped here before the
// stack runs out. A loaded chain nests 16 containers, each a call or two
// deep; each call holds a lock, and lock checkers track few at a time.
constexpr DWORD kMaxNestedContainerCalls = 40;
inline thread_local DWORD t_cNestedContainerCalls = 0;

// Scope guard for the manager's lock.
class ManagerLock {
public:
    explicit ManagerLock(CQvxDmoManager* p) : m_p(p) { m_p->Lock(); }
    ManagerLock(const ManagerLock&) = delete;
    ManagerLock& operator=(const ManagerLock&) = delete;
    ~ManagerLock() { m_p->Unlock(); }

private:
    CQvxDmoManager* m_p;
};

// Takes the manager's lock and marks it busy with an activity for the scope.
// Refused() tells that another activity of this thread was already running
// (a hosted DMO calling back); the scope then leaves the mark as it was.
// Read-only walks over the chain mark themselves too, so that an edit made
// from inside one of their calls is refused, but are never refused.
class BusyScope {
public:
    BusyScope(CQvxDmoManager* p, CQvxDmoManager::Activity activity)
        : m_lock(p), m_p(p), m_prev(p->m_activity), m_fTooDeep(++t_cNestedContainerCalls > kMaxNestedContainerCalls) {
        m_fRefused = m_fTooDeep ||
                     (m_prev != CQvxDmoManager::Activity::None && p->m_dwActivityThread == GetCurrentThreadId());
        m_fMarked = !m_fTooDeep && m_prev == CQvxDmoManager::Activity::None;
        if (m_fMarked) {
            p->m_activity = activity;
            p->m_dwActivityThread = GetCurrentThreadId();
        }
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
    ~BusyScope() {
        --t_cNestedContainerCalls;
        if (m_fMarked) {
            m_p->m_activity = CQvxDmoManager::Activity::None;
            m_p->m_dwActivityThread = 0;
        }
    }
    bool Refused() const { return m_fRefused; }
    // Too many container calls are nested on this thread: even a walk gives up.
    bool TooDeep() const { return m_fTooDeep; }

private:
    ManagerLock m_lock;
    CQvxDmoManager* m_p;
    CQvxDmoManager::Activity m_prev;
    bool m_fTooDeep;
    bool m_fRefused;
    bool m_fMarked;
};
