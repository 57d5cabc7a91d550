// Media object interfaces and structures.
#pragma once

#include "objbase.h"

// Counts units of 100 nanoseconds, so one second is 10,000,000.
typedef LONGLONG REFERENCE_TIME;
typedef REFERENCE_TIME* LPREFERENCE_TIME;

// Declared early because the output buffer structure holds a pointer to it before the interface
// itself is defined.
interface IMediaBuffer;

// The format block is a separate allocation, so plain assignment makes two structures share one
// pbFormat and only one of them may free it. MoCopyMediaType makes an independent copy.
typedef struct _DMOMediaType {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    // Meaningful only when bFixedSizeSamples is TRUE.
    ULONG lSampleSize;
    GUID formattype;
    // A live pointer that cannot outlive the process: saving a type writes 0 in its place and
    // loading sets it to null.
    IUnknown* pUnk;
    ULONG cbFormat;
    BYTE* pbFormat;
} DMO_MEDIA_TYPE;

#if defined(__cplusplus) && defined(__x86_64__)
// The fields up to formattype take 60 bytes; padding to 64, pUnk to 72, cbFormat with padding to
// 80 and pbFormat to 88. With 4-byte pointers and no padding the same fields take 72, the size the
// container's stream format uses.
static_assert(sizeof(DMO_MEDIA_TYPE) == 88, "DMO_MEDIA_TYPE layout");
#endif

// ProcessOutput takes an array of these, one per output stream. The caller supplies pBuffer; the
// DMO fills in the rest, and each time field counts only if its flag is set in dwStatus.
typedef struct _DMO_OUTPUT_DATA_BUFFER {
    IMediaBuffer* pBuffer;
    DWORD dwStatus;
    REFERENCE_TIME rtTimestamp;
    REFERENCE_TIME rtTimelength;
} DMO_OUTPUT_DATA_BUFFER, *PDMO_OUTPUT_DATA_BUFFER;

enum _DMO_INPUT_DATA_BUFFER_FLAGS {
    DMO_INPUT_DATA_BUFFERF_SYNCPOINT = 0x1,
    DMO_INPUT_DATA_BUFFERF_TIME = 0x2,
    DMO_INPUT_DATA_BUFFERF_TIMELENGTH = 0x4
};

// The bits combine: 0x3 marks a sync point with a valid timestamp but no valid length.
enum _DMO_OUTPUT_DATA_BUFFERF_FLAGS {
    DMO_OUTPUT_DATA_BUFFERF_SYNCPOINT = 0x1,
    DMO_OUTPUT_DATA_BUFFERF_TIME = 0x2,
    DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH = 0x4,
    // More output is waiting for this stream, so the caller should call ProcessOutput again before
    // it supplies new input.
    DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE = 0x01000000
};

// While this bit is clear the stream takes no input; pulling output is what normally frees it.
enum _DMO_INPUT_STATUS_FLAGS {
    DMO_INPUT_STATUSF_ACCEPT_DATA = 0x1
};

enum _DMO_INPUT_STREAM_INFO_FLAGS {
    DMO_INPUT_STREAMF_WHOLE_SAMPLES = 0x1,
    DMO_INPUT_STREAMF_SINGLE_SAMPLE_PER_BUFFER = 0x2,
    DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE = 0x4,
    // The DMO may keep references to input buffers after ProcessInput returns, so the caller must
    // not refill one until it is released.
    DMO_INPUT_STREAMF_HOLDS_BUFFERS = 0x8
};

enum _DMO_OUTPUT_STREAM_INFO_FLAGS {
    DMO_OUTPUT_STREAMF_WHOLE_SAMPLES = 0x1,
    DMO_OUTPUT_STREAMF_SINGLE_SAMPLE_PER_BUFFER = 0x2,
    DMO_OUTPUT_STREAMF_FIXED_SAMPLE_SIZE = 0x4,
    // Discardable output can be thrown away on request during processing, while an optional stream
    // can be ignored altogether, even without a type being set.
    DMO_OUTPUT_STREAMF_DISCARDABLE = 0x8,
    DMO_OUTPUT_STREAMF_OPTIONAL = 0x10
};

// Testing checks a type without changing the stream; clearing unsets the current type, and the two
// are not combined.
enum _DMO_SET_TYPE_FLAGS {
    DMO_SET_TYPEF_TEST_ONLY = 0x1,
    DMO_SET_TYPEF_CLEAR = 0x2
};

enum _DMO_PROCESS_OUTPUT_FLAGS {
    // Applies to streams whose pBuffer is null.
    DMO_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER = 0x1
};

enum _DMO_INPLACE_PROCESS_FLAGS {
    DMO_INPLACE_NORMAL = 0x0,
    // Tells the DMO to ignore the input data and produce only its remaining effect tail.
    DMO_INPLACE_ZERO = 0x1
};

EXTERN_C const IID IID_IMediaBuffer;
EXTERN_C const IID IID_IMediaObject;
EXTERN_C const IID IID_IEnumDMO;
EXTERN_C const IID IID_IMediaObjectInPlace;

// Shared by reference count, so a holder keeps it alive with AddRef. The current length is
// separate from the capacity and must not exceed it.
interface IMediaBuffer : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetLength(DWORD cbLength) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcbMaxLength) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppBuffer, DWORD* pcbLength) = 0;
};

// The order of these methods fixes the vtable slots that separately built DMOs and clients rely
// on, so adding, removing or reordering one breaks them.
interface IMediaObject : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD dwInputStreamIndex, DWORD* pdwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD dwOutputStreamIndex, DWORD* pdwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputType(DWORD dwInputStreamIndex, DWORD dwTypeIndex,
                                                   DMO_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputType(DWORD dwOutputStreamIndex, DWORD dwTypeIndex,
                                                    DMO_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetInputType(DWORD dwInputStreamIndex, const DMO_MEDIA_TYPE* pmt,
                                                   DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetOutputType(DWORD dwOutputStreamIndex, const DMO_MEDIA_TYPE* pmt,
                                                    DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD dwInputStreamIndex, DMO_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD dwOutputStreamIndex, DMO_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputSizeInfo(DWORD dwInputStreamIndex, DWORD* pcbSize,
                                                       DWORD* pcbMaxLookahead, DWORD* pcbAlignment) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputSizeInfo(DWORD dwOutputStreamIndex, DWORD* pcbSize,
                                                        DWORD* pcbAlignment) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputMaxLatency(DWORD dwInputStreamIndex,
                                                         REFERENCE_TIME* prtMaxLatency) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetInputMaxLatency(DWORD dwInputStreamIndex, REFERENCE_TIME rtMaxLatency) = 0;
    virtual HRESULT STDMETHODCALLTYPE Flush() = 0;
    virtual HRESULT STDMETHODCALLTYPE Discontinuity(DWORD dwInputStreamIndex) = 0;
    virtual HRESULT STDMETHODCALLTYPE AllocateStreamingResources() = 0;
    virtual HRESULT STDMETHODCALLTYPE FreeStreamingResources() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD dwInputStreamIndex, DWORD* dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessInput(DWORD dwInputStreamIndex, IMediaBuffer* pBuffer, DWORD dwFlags,
                                                   REFERENCE_TIME rtTimestamp, REFERENCE_TIME rtTimelength) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                                    DMO_OUTPUT_DATA_BUFFER* pOutputBuffers, DWORD* pdwStatus) = 0;
    virtual HRESULT STDMETHODCALLTYPE Lock(LONG bLock) = 0;
};

// Slot order as published: IUnknown, then Process, Clone, GetLatency.
interface IMediaObjectInPlace : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Process(ULONG ulSize, BYTE* pData, REFERENCE_TIME refTimeStart,
                                              DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IMediaObjectInPlace** ppMediaObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLatency(REFERENCE_TIME* pLatencyTime) = 0;
};

// Next can deliver fewer items than requested, so callers go by pcItemsFetched; the returned names
// are task memory that the caller frees.
interface IEnumDMO : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(DWORD cItemsToFetch, CLSID* pCLSID, WCHAR** Names,
                                           DWORD* pcItemsFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(DWORD cItemsToSkip) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumDMO** ppEnum) = 0;
};
