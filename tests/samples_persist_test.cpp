// The sample DMOs' saved records, their property sets and pages, and chains
// of samples saved and loaded through the container.
#include "samples/SampleDmos.h"

#include "kit/SampleTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestStream.h"
#include "kit/TestTypes.h"
#include "module/ContainerDMO.h"
#include "support/ComPtr.h"
#include "qvxdmo.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Adds nothing to SampleTest. The name gives these tests their own suite, and SampleChainTest
// builds on it.
class SamplePersistTest : public SampleTest {};

// The caller must pass the iid that belongs to I, because nothing here ties the two together. A
// refused query is recorded as a test failure and the pointer comes back empty, so a caller that
// chains a call onto the result relies on the interface being there.
template <class I>
ComPtr<I> Query(IUnknown* p, REFIID iid) {
    ComPtr<I> q;
    EXPECT_EQ(p->QueryInterface(iid, q.PutVoid()), S_OK);
    return q;
}

// Every parameter of a sample, in table order.
std::vector<double> ParamValues(IMediaObject* pDmo) {
    // Names come from the table by index and values are then read by name, so both lookups are
    // exercised. A failed read leaves -1 in the slot, which keeps the later values at their own
    // index.
    ComPtr<IQvxSampleParams> p = Query<IQvxSampleParams>(pDmo, IID_IQvxSampleParams);
    std::vector<double> values;
    DWORD c = 0;
    EXPECT_EQ(p->GetParameterCount(&c), S_OK);
    for (DWORD i = 0; i < c; ++i) {
        SampleParamInfo info;
        double v = -1;
        EXPECT_EQ(p->GetParameterInfo(i, &info), S_OK);
        EXPECT_EQ(p->GetParameter(info.pszName, &v), S_OK);
        values.push_back(v);
    }
    return values;
}

// A value of each parameter that is neither its default nor a range end.
std::vector<double> OtherValues(const SampleDmoInfo& info) {
    std::vector<double> values;
    for (DWORD i = 0; i < info.cParams; ++i) {
        const SampleParamInfo& p = info.pParams[i];
        // Takes the point 37 percent of the way up the range: a range of 0 to 10 gives 3.7, and 3
        // for a whole-number parameter after the floor below.
        double v = p.minValue + (p.maxValue - p.minValue) * 0.37;
        // Whole-number parameters need this step, since a fraction is refused when the record is
        // loaded, as the 128.5 case further down shows.
        if (p.fInteger) v = std::floor(v);
        values.push_back(v);
    }
    return values;
}

// The vector must hold at least cParams values in table order. A failed ASSERT leaves this helper
// but not the calling test, and the parameters set before it keep their new values.
void SetValues(IMediaObject* pDmo, const SampleDmoInfo& info, const std::vector<double>& values) {
    for (DWORD i = 0; i < info.cParams; ++i)
        ASSERT_EQ(SetSampleDmoParameter(pDmo, info.pParams[i].pszName, values[i]), S_OK);
}

// Saving clears the dirty state unless told otherwise, so a call made just to look at the bytes
// also changes what IsDirty answers afterwards. Pass FALSE to leave that state alone.
std::vector<BYTE> SaveRecord(IMediaObject* pDmo, BOOL fClearDirty = TRUE) {
    ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create());
    EXPECT_EQ(Query<IPersistStream>(pDmo, IID_IPersistStream)->Save(s.Get(), fClearDirty), S_OK);
    return s->Bytes();
}

// The result is returned unchecked, because many callers expect a refusal. The stream holds
// exactly the given bytes, so a record that is cut short meets the end of the stream.
HRESULT LoadRecord(IMediaObject* pDmo, const std::vector<BYTE>& bytes) {
    ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create(bytes));
    return Query<IPersistStream>(pDmo, IID_IPersistStream)->Load(s.Get());
}

// Shifting the bits out gives the low byte first whatever the byte order of the machine. 12.5 has
// the bits 0x4029000000000000, so the result is six zero bytes, then 0x29, then 0x40.
std::vector<BYTE> DoubleBytes(double v) {
    uint64_t u;
    // Copies the bit pattern. An assignment would convert the value instead, and reading the
    // double through an integer pointer would break the aliasing rules.
    memcpy(&u, &v, sizeof(u));
    std::vector<BYTE> b;
    for (int i = 0; i < 8; ++i) b.push_back(BYTE(u >> (8 * i)));
    return b;
}

// A record written by hand: header, then the values.
std::vector<BYTE> Record(WORD wVersion, WORD cbValues, const std::vector<double>& values) {
    // The length field is taken as given and not worked out from the values, so a test can write a
    // header that disagrees with what follows. Record(1, 24, ...) starts with the bytes 01 00 18
    // 00.
    std::vector<BYTE> r = {BYTE(wVersion), BYTE(wVersion >> 8), BYTE(cbValues), BYTE(cbValues >> 8)};
    for (double v : values) {
        const std::vector<BYTE> b = DoubleBytes(v);
        r.insert(r.end(), b.begin(), b.end());
    }
    return r;
}

// S_OK means dirty and S_FALSE means clean. Both are success codes, so callers must compare with
// the exact value; SUCCEEDED would accept either.
HRESULT IsDirty(IMediaObject* pDmo) { return Query<IPersistStream>(pDmo, IID_IPersistStream)->IsDirty(); }

// --- One sample on its own ------------------------------------------------------

TEST_F(SamplePersistTest, EverySampleAnswersTheParameterFaces) {
    for (DWORD i = 0; i < GetSampleDmoCount(); ++i) {
        const SampleDmoInfo& info = *GetSampleDmoInfo(i);
        SCOPED_TRACE(info.pszName);
        ComPtr<IMediaObject> pDmo = Create(*info.pclsid);

        ComPtr<IPersistStream> pPersist = Query<IPersistStream>(pDmo.Get(), IID_IPersistStream);
        // IPersistStream derives from IPersist, but QueryInterface goes by the identifier alone,
        // so the base interface has to be answered in its own right.
        ComPtr<IPersist> pPersistBase = Query<IPersist>(pDmo.Get(), IID_IPersist);
        CLSID clsid = GUID_NULL;
        EXPECT_EQ(pPersistBase->GetClassID(&clsid), S_OK);
        EXPECT_TRUE(IsEqualCLSID(clsid, *info.pclsid));
        ULARGE_INTEGER cbMax;
        cbMax.QuadPart = 0;
        EXPECT_EQ(pPersist->GetSizeMax(&cbMax), S_OK);
        // Four header bytes and eight for each parameter: the delay, with three parameters, needs
        // 4 + 24 = 28 bytes, and a sample without parameters needs 4.
        EXPECT_EQ(cbMax.QuadPart, 4u + 8u * info.cParams);
        EXPECT_EQ(SaveRecord(pDmo.Get()).size(), cbMax.QuadPart) << "GetSizeMax is exact";
        EXPECT_EQ(pPersist->IsDirty(), S_FALSE) << "a new sample has nothing unsaved";

        // Samples without parameters must answer this interface too; they then refuse the sets
        // they are asked about, as the mono sample does in the property set test.
        EXPECT_TRUE(Query<IKsPropertySet>(pDmo.Get(), IID_IKsPropertySet));

        // The count starts at a wrong value, so that a GetPages which leaves the structure
        // untouched fails the checks below.
        CAUUID pages = {99, nullptr};
        EXPECT_EQ(Query<ISpecifyPropertyPages>(pDmo.Get(), IID_ISpecifyPropertyPages)->GetPages(&pages), S_OK);
        // A sample without a page still answers S_OK, with an empty list. Having no page is not an
        // error.
        if (info.pPage) {
            ASSERT_EQ(pages.cElems, 1u);
            EXPECT_TRUE(IsEqualGUID(pages.pElems[0], *info.pPage));
        } else {
            EXPECT_EQ(pages.cElems, 0u);
            EXPECT_EQ(pages.pElems, nullptr);
        }
        // The array comes from the COM task allocator and belongs to the caller. Freeing a null
        // pointer does nothing, so the same line serves both branches above.
        CoTaskMemFree(pages.pElems);

        EXPECT_EQ(pPersist->GetClassID(nullptr), E_POINTER);
        EXPECT_EQ(pPersist->GetSizeMax(nullptr), E_POINTER);
        EXPECT_EQ(pPersist->Save(nullptr, TRUE), E_POINTER);
        EXPECT_EQ(pPersist->Load(nullptr), E_POINTER);
    }
}

TEST_F(SamplePersistTest, RecordIsHeaderThenLittleEndianDoublesInTableOrder) {
    ComPtr<IMediaObject> pDelay = Create(CLSID_QvxSampleDelay);
    // The three values are exact binary fractions, which leaves most of their bytes zero and makes
    // the expected record easy to write out by hand.
    ASSERT_EQ(SetSampleDmoParameter(pDelay.Get(), "delay", 12.5), S_OK);
    ASSERT_EQ(SetSampleDmoParameter(pDelay.Get(), "feedback", 0.25), S_OK);
    ASSERT_EQ(SetSampleDmoParameter(pDelay.Get(), "mix", 0.75), S_OK);
    const std::vector<BYTE> expected = {
        0x01, 0x00, 0x18, 0x00,                           // version 1, 24 value bytes
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x29, 0x40,   // 12.5
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0x3F,   // 0.25
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x3F,   // 0.75
    };
    EXPECT_EQ(SaveRecord(pDelay.Get()), expected);
    // With no parameters the record is the bare header, and its length field is 0.
    EXPECT_EQ(SaveRecord(Create(CLSID_QvxSampleCopy).Get()), (std::vector<BYTE>{0x01, 0x00, 0x00, 0x00}));
}

TEST_F(SamplePersistTest, EverySampleRoundTripsThroughAMemoryStreamAndReadsOnlyItsRecord) {
    for (DWORD i = 0; i < GetSampleDmoCount(); ++i) {
        const SampleDmoInfo& info = *GetSampleDmoInfo(i);
        SCOPED_TRACE(info.pszName);
        ComPtr<IMediaObject> pSource = Create(*info.pclsid);
        const std::vector<double> values = OtherValues(info);
        SetValues(pSource.Get(), info, values);

        ComPtr<IStream> pStm;
        // TRUE hands the memory block to the stream, which frees it with its last reference.
        // Unlike TestStream, this is the system's own stream implementation.
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, pStm.Put()), S_OK);
        ASSERT_EQ(Query<IPersistStream>(pSource.Get(), IID_IPersistStream)->Save(pStm.Get(), TRUE), S_OK);
        // Whatever follows the record belongs to someone else.
        const BYTE trailer[3] = {0xEE, 0xEE, 0xEE};
        ASSERT_EQ(pStm->Write(trailer, sizeof(trailer), nullptr), S_OK);
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        // Back to the start, because saving and then writing the trailer have left the position at
        // the end.
        ASSERT_EQ(pStm->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);

        ComPtr<IMediaObject> pTarget = Create(*info.pclsid);
        EXPECT_EQ(Query<IPersistStream>(pTarget.Get(), IID_IPersistStream)->Load(pStm.Get()), S_OK);
        ULARGE_INTEGER pos;
        // A seek of zero from the current position moves nothing and reports where the load
        // stopped.
        ASSERT_EQ(pStm->Seek(zero, STREAM_SEEK_CUR, &pos), S_OK);
        // For the delay that is 28, with the three trailer bytes still unread. Reading further
        // would eat into whatever a container stores after the record.
        EXPECT_EQ(pos.QuadPart, 4u + 8u * info.cParams);
        // Exact comparison is right here: the record carries all 64 bits of a double, so nothing
        // is rounded on the way.
        EXPECT_EQ(ParamValues(pTarget.Get()), values);
        EXPECT_EQ(IsDirty(pTarget.Get()), S_FALSE);
    }
}

TEST_F(SamplePersistTest, DirtyAfterAChangeUntilAClearingSaveOrALoad) {
    ComPtr<IMediaObject> pGain = Create(CLSID_QvxSampleGain);
    ComPtr<IKsPropertySet> pProps = Query<IKsPropertySet>(pGain.Get(), IID_IKsPropertySet);

    // A null name reaches the gain's one parameter.
    ASSERT_EQ(SetSampleDmoParameter(pGain.Get(), nullptr, 2.0), S_OK);
    EXPECT_EQ(IsDirty(pGain.Get()), S_OK);
    // The record taken here holds 2.0 and is loaded again further down, after the gain has moved
    // to 3.0.
    const std::vector<BYTE> record = SaveRecord(pGain.Get(), FALSE);
    EXPECT_EQ(IsDirty(pGain.Get()), S_OK) << "a save that keeps the dirty state";
    SaveRecord(pGain.Get(), TRUE);
    EXPECT_EQ(IsDirty(pGain.Get()), S_FALSE);

    EXPECT_EQ(SetSampleDmoParameter(pGain.Get(), nullptr, 17.0), E_INVALIDARG);
    EXPECT_EQ(IsDirty(pGain.Get()), S_FALSE) << "a refused change is no change";
    double v = 3.0;
    ASSERT_EQ(pProps->Set(PROPSETID_QvxSampleGain, 0, nullptr, 0, &v, sizeof(v)), S_OK);
    EXPECT_EQ(IsDirty(pGain.Get()), S_OK) << "a change through the property set";
    // Loading puts the saved 2.0 in place of the unsaved 3.0. The sample then matches a record
    // again and counts as clean.
    EXPECT_EQ(LoadRecord(pGain.Get(), record), S_OK);
    EXPECT_EQ(IsDirty(pGain.Get()), S_FALSE);

    // The sample has to be dirty before the refused load. From a clean state, the last check could
    // not tell whether the load had left the dirty state alone.
    ASSERT_EQ(SetSampleDmoParameter(pGain.Get(), nullptr, 4.0), S_OK);
    // A header with version 2 that announces eight value bytes and has none behind it.
    EXPECT_EQ(LoadRecord(pGain.Get(), {0x02, 0x00, 0x08, 0x00}), E_FAIL);
    EXPECT_EQ(IsDirty(pGain.Get()), S_OK) << "a refused load leaves the state as it was";
}

struct BadRecord {
    const char* what;
    std::vector<BYTE> bytes;
};

TEST_F(SamplePersistTest, LoadRefusesBadRecordsAndChangesNothing) {
    // Comparisons with NaN are false, so a range check that asks whether a value is below the
    // minimum or above the maximum would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> good = {100.0, 0.5, 0.5};
    const std::vector<BYTE> full = Record(1, 24, good);
    // Each listed case departs from the good record in one respect. The records with two and four
    // values have a length field that agrees with their contents, so they must be refused for not
    // matching the delay's three parameters.
    std::vector<BadRecord> cases = {
        {"version 0", Record(0, 24, good)},
        {"version 2", Record(2, 24, good)},
        {"length of two values", Record(1, 16, {100.0, 0.5})},
        {"length of four values", Record(1, 32, {100.0, 0.5, 0.5, 0.5})},
        {"delay above range", Record(1, 24, {4000.5, 0.5, 0.5})},
        {"delay below range", Record(1, 24, {0.5, 0.5, 0.5})},
        {"feedback above range", Record(1, 24, {100.0, 0.96, 0.5})},
        {"mix negative", Record(1, 24, {100.0, 0.5, -0.001})},
        {"mix NaN", Record(1, 24, {100.0, 0.5, nan})},
        {"delay infinite", Record(1, 24, {std::numeric_limits<double>::infinity(), 0.5, 0.5})},
    };
    // Adds each proper prefix of the good record, from 0 to 27 bytes, so the cut falls at every
    // position in the header and in the three values.
    for (size_t cb = 0; cb < full.size(); ++cb)
        cases.push_back({"short", std::vector<BYTE>(full.begin(), full.begin() + cb)});

    ComPtr<IMediaObject> pDelay = Create(CLSID_QvxSampleDelay);
    // These values differ from both the defaults and the good record, so a reset to defaults would
    // show up just as a partly applied load would.
    const std::vector<double> before = {33.0, 0.1, 0.2};
    SetValues(pDelay.Get(), *FindSampleDmo("delay"), before);
    for (const BadRecord& c : cases) {
        // The prefix cases share one name, and the byte count tells them apart in a failure
        // message.
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.bytes.size()) + " bytes");
        EXPECT_EQ(LoadRecord(pDelay.Get(), c.bytes), E_FAIL);
        // Loading must check the whole record before it stores anything. In the NaN case the delay
        // and the feedback are valid and come first, so storing them as they are read would leave
        // 100 where 33 is expected.
        EXPECT_EQ(ParamValues(pDelay.Get()), before);
    }
    EXPECT_EQ(LoadRecord(pDelay.Get(), full), S_OK) << "the record the bad ones were made from";
    EXPECT_EQ(ParamValues(pDelay.Get()), good);
}

TEST_F(SamplePersistTest, LoadValidatesWholeNumbersAndPassesStreamFailuresOn) {
    ComPtr<IMediaObject> pBlock = Create(CLSID_QvxSampleBlockDc);
    // 128.5 is refused for not being a whole number and 0.0 for lying outside the range. The
    // default of 256 must survive both.
    EXPECT_EQ(LoadRecord(pBlock.Get(), Record(1, 8, {128.5})), E_FAIL);
    EXPECT_EQ(LoadRecord(pBlock.Get(), Record(1, 8, {0.0})), E_FAIL);
    EXPECT_EQ(ParamValues(pBlock.Get()), std::vector<double>{256.0});

    ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create(Record(1, 8, {128.0})));
    // Offset 6 lies past the four header bytes, two bytes into the value. A read that fails passes
    // the stream's own error on, whereas a stream that simply ends gives E_FAIL, as in the short
    // records above.
    s->CutReadsAt(6, STG_E_READFAULT);
    EXPECT_EQ(Query<IPersistStream>(pBlock.Get(), IID_IPersistStream)->Load(s.Get()), STG_E_READFAULT);
    EXPECT_EQ(ParamValues(pBlock.Get()), std::vector<double>{256.0});
}

TEST_F(SamplePersistTest, FailedOrShortWritesFailTheSaveAndKeepItDirty) {
    // In the last case the stream answers S_OK but takes fewer bytes than it was given. Save must
    // therefore look at the count written as well as the result, and it reports the shortfall as a
    // full medium.
    const struct {
        HRESULT hrAtLimit;
        HRESULT expected;
    } cases[] = {{STG_E_MEDIUMFULL, STG_E_MEDIUMFULL}, {STG_E_WRITEFAULT, STG_E_WRITEFAULT}, {S_OK, STG_E_MEDIUMFULL}};
    for (const auto& c : cases) {
        ComPtr<IMediaObject> pGain = Create(CLSID_QvxSampleGain);
        ASSERT_EQ(SetSampleDmoParameter(pGain.Get(), nullptr, 0.5), S_OK);
        ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create());
        // A gain record is 4 + 8 = 12 bytes long, so a limit of 10 stops the write inside the
        // value, whether the header is written separately or not.
        s->FailWritesAfter(10, c.hrAtLimit);
        EXPECT_EQ(Query<IPersistStream>(pGain.Get(), IID_IPersistStream)->Save(s.Get(), TRUE), c.expected);
        // The save was asked to clear the dirty state, but only a complete record may do that;
        // otherwise the change would be lost without notice.
        EXPECT_EQ(IsDirty(pGain.Get()), S_OK);
    }
}

// --- Property sets ---------------------------------------------------------------

TEST_F(SamplePersistTest, PropertySetGetSetAndQuery) {
    ComPtr<IMediaObject> pDelay = Create(CLSID_QvxSampleDelay);
    ComPtr<IKsPropertySet> p = Query<IKsPropertySet>(pDelay.Get(), IID_IKsPropertySet);
    const GUID& set = PROPSETID_QvxSampleDelay;

    // Property ids are the parameters' places in the table: 0 is the delay, 1 the feedback and 2
    // the mix.
    for (DWORD id = 0; id < 3; ++id) {
        DWORD support = 0;
        EXPECT_EQ(p->QuerySupported(set, id, &support), S_OK);
        EXPECT_EQ(support, DWORD(KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET));
    }
    DWORD support = 77;
    // An unknown id in a known set and an unknown set have separate error codes, so a caller can
    // tell which of the two was not recognised.
    EXPECT_EQ(p->QuerySupported(set, 3, &support), kSamplePropIdUnsupported);
    EXPECT_EQ(p->QuerySupported(PROPSETID_QvxSampleGain, 0, &support), kSamplePropSetUnsupported);
    EXPECT_EQ(p->QuerySupported(set, 0, nullptr), E_POINTER);

    double v = 0.3;
    EXPECT_EQ(p->Set(set, 1, nullptr, 0, &v, sizeof(v)), S_OK);
    double feedback = 0;
    // Reads the value back by name, which shows that the property set and the named parameters
    // share one stored value.
    EXPECT_EQ(GetSampleDmoParameter(pDelay.Get(), "feedback", &feedback), S_OK);
    EXPECT_EQ(feedback, 0.3);

    double got = 0;
    DWORD cb = 0;
    EXPECT_EQ(p->Get(set, 0, nullptr, 0, &got, sizeof(got), &cb), S_OK);
    EXPECT_EQ(got, 250.0);
    EXPECT_EQ(cb, sizeof(double));
    cb = 0;
    // A null buffer of length 0 asks for the size needed. It succeeds and reports eight bytes
    // without copying a value.
    EXPECT_EQ(p->Get(set, 1, nullptr, 0, nullptr, 0, &cb), S_OK) << "size query";
    EXPECT_EQ(cb, sizeof(double));

    // Refusals change nothing.
    double tooMuch = 0.99;
    // The rows hold pointers, so the data is read when Set is called and not when the table is
    // built.
    const struct {
        const char* what;
        const GUID* pSet;
        DWORD id;
        double* pData;
        DWORD cb;
        HRESULT expected;
    } refusals[] = {
        {"value out of range", &set, 1, &tooMuch, sizeof(double), E_INVALIDARG},
        {"short data", &set, 1, &v, 4, E_INVALIDARG},
        {"null data", &set, 1, nullptr, sizeof(double), E_POINTER},
        {"unknown id", &set, 3, &v, sizeof(double), kSamplePropIdUnsupported},
        {"other set", &PROPSETID_QvxSampleGain, 1, &v, sizeof(double), kSamplePropSetUnsupported},
    };
    // Changes the value the table points to, so that it differs from the stored 0.3. A refusal
    // that stored it all the same would be seen in the comparison after the loop.
    v = 0.9;
    for (const auto& r : refusals) EXPECT_EQ(p->Set(*r.pSet, r.id, nullptr, 0, r.pData, r.cb), r.expected) << r.what;
    EXPECT_EQ(ParamValues(pDelay.Get()), (std::vector<double>{250.0, 0.3, 1.0}));

    BYTE small[4] = {};
    // A buffer too small for a double is refused; half a value is not returned.
    EXPECT_EQ(p->Get(set, 0, nullptr, 0, small, sizeof(small), &cb), E_INVALIDARG);
    EXPECT_EQ(p->Get(set, 0, nullptr, 0, &got, sizeof(got), nullptr), E_POINTER);
    EXPECT_EQ(p->Get(set, 9, nullptr, 0, &got, sizeof(got), &cb), kSamplePropIdUnsupported);

    ComPtr<IMediaObject> pMono = Create(CLSID_QvxSampleStereoToMono);
    EXPECT_EQ(Query<IKsPropertySet>(pMono.Get(), IID_IKsPropertySet)->QuerySupported(set, 0, &support),
              kSamplePropSetUnsupported);
}

// --- Parameters take effect the same way on every path ---------------------------

std::vector<BYTE> StereoSignal(DWORD cFrames) {
    std::vector<BYTE> v;
    // The fixed seed makes equal calls return equal bytes, which the tests rely on when they
    // compare separate runs.
    uint32_t seed = 99;
    for (DWORD i = 0; i < cFrames; ++i) {
        for (int c = 0; c < 2; ++c) {
            // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on
            // each platform.
            seed = seed * 1664525u + 1013904223u;
            // The shift leaves 12 bits, so the noise runs from -2048 to 2047. With the sine and
            // the offset the sum stays within 9000 + 2048 + 1500 = 12548, which fits a 16-bit
            // sample. The second channel has twice the frequency and an offset, so the channels
            // cannot be swapped unnoticed.
            const double x = 9000.0 * std::sin(0.031 * i * (c + 1)) + double(int32_t(seed >> 20) - 2048) + 1500 * c;
            const int16_t s = int16_t(x);
            v.push_back(BYTE(s));
            v.push_back(BYTE(uint16_t(s) >> 8));
        }
    }
    return v;
}

// Suits a DMO whose output is no longer than its input and comes out in one call, because the
// output buffer has the size of the input and ProcessOutput is called once.
std::vector<BYTE> ProcessOne(IMediaObject* pDmo, const std::vector<BYTE>& input) {
    ComPtr<TestBuffer> pIn = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(DWORD(input.size()), input));
    EXPECT_EQ(pDmo->ProcessInput(0, pIn.Get(), 0, 0, 0), S_OK);
    ComPtr<TestBuffer> pOut = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(DWORD(input.size())));
    DMO_OUTPUT_DATA_BUFFER db = {pOut.Get(), 0, 0, 0};
    DWORD dwStatus = 0;
    EXPECT_EQ(pDmo->ProcessOutput(0, 1, &db, &dwStatus), S_OK);
    return pOut->Bytes();
}

enum class Path { Setter, PropertySet, Load };

// Changes the delay's settings while it streams, by one of the three paths.
void ChangeDelay(IMediaObject* pDmo, Path path, const std::vector<double>& values) {
    // The setter and the property set change one parameter at a time, while a load brings all
    // three together. The test below expects the sound to be the same regardless.
    const SampleDmoInfo& info = *FindSampleDmo("delay");
    switch (path) {
    case Path::Setter:
        SetValues(pDmo, info, values);
        break;
    case Path::PropertySet:
        for (DWORD i = 0; i < info.cParams; ++i) {
            // Set takes a pointer to data that is not const, so it is given a copy.
            double v = values[i];
            ASSERT_EQ(Query<IKsPropertySet>(pDmo, IID_IKsPropertySet)
                          ->Set(PROPSETID_QvxSampleDelay, i, nullptr, 0, &v, sizeof(v)),
                      S_OK);
        }
        break;
    case Path::Load:
        ASSERT_EQ(LoadRecord(pDmo, Record(1, 24, values)), S_OK);
        break;
    }
}

TEST_F(SamplePersistTest, ChangesThroughPropertiesAndLoadActLikeTheSetters) {
    const TestType type = MakePcmType(2, 8000, 16);
    const std::vector<BYTE> first = StereoSignal(400), second = StereoSignal(700);
    std::vector<std::vector<BYTE>> outputs;
    for (Path path : {Path::Setter, Path::PropertySet, Path::Load}) {
        ComPtr<IMediaObject> pDmo = Create(CLSID_QvxSampleDelay);
        ASSERT_EQ(pDmo->SetInputType(0, type.Get(), 0), S_OK);
        ASSERT_EQ(pDmo->SetOutputType(0, type.Get(), 0), S_OK);
        // The first signal runs through with the default settings, so the change below meets a
        // delay line that already holds sound.
        std::vector<BYTE> out = ProcessOne(pDmo.Get(), first);
        ChangeDelay(pDmo.Get(), path, {20.0, 0.6, 0.7});   // a new length clears the line
        const std::vector<BYTE> more = ProcessOne(pDmo.Get(), second);
        out.insert(out.end(), more.begin(), more.end());
        outputs.push_back(out);
    }
    // Fixes the length at 1600 + 2800 = 4400 bytes, so the comparisons below cannot pass on
    // outputs that are equal but empty or cut short.
    ASSERT_EQ(outputs[0].size(), first.size() + second.size());
    EXPECT_EQ(outputs[1], outputs[0]) << "property set";
    EXPECT_EQ(outputs[2], outputs[0]) << "load";
}

// --- Chains of samples in the container -------------------------------------------

struct ChainNode {
    // Looks the sample up in the table and also serves as the node's name in the container.
    const char* name;
    // A list that is not empty must give a value for each parameter, because SetValues indexes it
    // up to the sample's parameter count.
    std::vector<double> values;   // empty: the defaults
};

// Registers the samples' class objects around each test, so that the container can create them
// from their class ids, both when a node is appended and when a saved chain is loaded. The static
// helpers build, run, save and load such containers.
class SampleChainTest : public SamplePersistTest {
protected:
    void SetUp() override {
        SamplePersistTest::SetUp();
        // One cookie for each sample. Registration fills the array, and TearDown needs the same
        // cookies to revoke the class objects.
        m_cookies.resize(GetSampleDmoCount());
        ASSERT_EQ(RegisterSampleDmoClassObjects(m_cookies.data()), S_OK);
        // Set after the ASSERT has passed. GoogleTest runs TearDown even when SetUp fails, and the
        // flag then keeps it from revoking cookies that were not filled in.
        m_registered = true;
    }
    void TearDown() override {
        if (m_registered) RevokeSampleDmoClassObjects(m_cookies.data());
        SamplePersistTest::TearDown();
    }

    static ComPtr<IMediaObject> NewContainer() {
        ComPtr<IMediaObject> p;
        EXPECT_EQ(CQvxContainerDMO::CreateInstance(nullptr, IID_IMediaObject, p.PutVoid()), S_OK);
        return p;
    }

    // A container with the input type, the nodes in order with their
    // settings, and the output type it offers. The input type is set again
    // once the nodes are set up, so that sizes that follow a setting (the
    // block length) are taken afresh.
    static ComPtr<IMediaObject> Build(const TestType& input, const std::vector<ChainNode>& nodes) {
        ComPtr<IMediaObject> pContainer = NewContainer();
        EXPECT_EQ(pContainer->SetInputType(0, input.Get(), 0), S_OK);
        ComPtr<IQvxDmoManager> pManager = Query<IQvxDmoManager>(pContainer.Get(), IID_IQvxDmoManager);
        for (const ChainNode& n : nodes) {
            const SampleDmoInfo* pInfo = FindSampleDmo(n.name);
            ComPtr<IMediaObject> pDmo;
            EXPECT_EQ(pManager->AppendDmoByClsid(*pInfo->pclsid, n.name, pDmo.Put(), 0, 0, nullptr, nullptr), S_OK);
            // An append that failed has already been recorded; the check on the pointer keeps the
            // helper from using an interface it did not get.
            if (pDmo && !n.values.empty()) SetValues(pDmo.Get(), *pInfo, n.values);
        }
        // With a block length of 160, for example, the container would otherwise keep working with
        // the size it learned while the node still had its default of 256.
        EXPECT_EQ(pContainer->SetInputType(0, input.Get(), 0), S_OK);
        // The output type is taken from the container's first offer because it can differ from the
        // input, as in a chain that contains the mono sample.
        MediaTypeValue offered;
        EXPECT_EQ(pContainer->GetOutputType(0, 0, offered.Get()), S_OK);
        EXPECT_EQ(pContainer->SetOutputType(0, offered.Get(), 0), S_OK);
        return pContainer;
    }

    // Gives the DMO that works inside the container, not a copy, so a setting changed through it
    // changes the chain itself.
    static ComPtr<IMediaObject> Hosted(IMediaObject* pContainer, DWORD i) {
        ComPtr<IMediaObject> p;
        EXPECT_EQ(Query<IQvxDmoManager>(pContainer, IID_IQvxDmoManager)->GetDmoInterface(i, IID_IMediaObject,
                                                                                          p.PutVoid()),
                  S_OK);
        return p;
    }

    // Streams input through in chunks, then a discontinuity, collecting all output.
    static std::vector<BYTE> Run(IMediaObject* pContainer, const std::vector<BYTE>& input, DWORD cbChunk) {
        EXPECT_EQ(pContainer->AllocateStreamingResources(), S_OK);
        std::vector<BYTE> out;
        // Takes output until the container answers something other than S_OK. The bytes are added
        // before that test, so data that arrives with the last answer is kept. The guard turns
        // endless output into a failure.
        auto drain = [&] {
            for (int guard = 0; guard < 100000; ++guard) {
                // With room for 1000 bytes, the output of a 1024-byte chunk may need more than one
                // call.
                ComPtr<TestBuffer> pOut = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(1000));
                DMO_OUTPUT_DATA_BUFFER db = {pOut.Get(), 0, 0, 0};
                DWORD dwStatus = 0;
                const HRESULT hr = pContainer->ProcessOutput(0, 1, &db, &dwStatus);
                EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
                const std::vector<BYTE> b = pOut->Bytes();
                out.insert(out.end(), b.begin(), b.end());
                if (hr != S_OK) return;
            }
            ADD_FAILURE() << "output never ends";
        };
        for (size_t at = 0; at < input.size(); at += cbChunk) {
            // The last chunk may be shorter: 3000 stereo frames are 12000 bytes, which makes 11
            // chunks of 1024 and one of 736.
            const DWORD cb = DWORD(std::min<size_t>(cbChunk, input.size() - at));
            ComPtr<TestBuffer> pIn = ComPtr<TestBuffer>::Adopt(TestBuffer::Create(cb, &input[at], cb));
            HRESULT hr;
            while ((hr = pContainer->ProcessInput(0, pIn.Get(), 0, 0, 0)) == DMO_E_NOTACCEPTING) drain();
            EXPECT_EQ(hr, S_OK);
            drain();
        }
        // Ends the stream so that samples working in blocks give up their remainder. 3000 frames
        // in blocks of 160 leave 120 over, and the drain that follows collects what comes of them.
        EXPECT_EQ(pContainer->Discontinuity(0), S_OK);
        drain();
        EXPECT_EQ(pContainer->FreeStreamingResources(), S_OK);
        return out;
    }

    // The save clears the dirty state of the container and of the samples in it, so it is also
    // used for that effect alone.
    static std::vector<BYTE> SaveContainer(IMediaObject* pContainer) {
        ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create());
        EXPECT_EQ(Query<IPersistStream>(pContainer, IID_IPersistStream)->Save(s.Get(), TRUE), S_OK);
        return s->Bytes();
    }

    static HRESULT LoadContainer(IMediaObject* pContainer, const std::vector<BYTE>& bytes) {
        ComPtr<TestStream> s = ComPtr<TestStream>::Adopt(TestStream::Create(bytes));
        return Query<IPersistStream>(pContainer, IID_IPersistStream)->Load(s.Get());
    }

private:
    std::vector<DWORD> m_cookies;
    bool m_registered = false;
};

// Two tests depend on these values. 12.5 must occur once in the saved bytes for FindValue to work,
// and a node may have an empty list here only if its sample has no parameters, since the loaded
// values are compared with the list.
const std::vector<ChainNode>& FullChain() {
    static const std::vector<ChainNode> nodes = {
        {"gain", {0.8}},
        {"delay", {12.5, 0.4, 0.6}},
        {"blockdc", {160.0}},
        {"mono", {}},
        {"copy", {}},
    };
    return nodes;
}

TEST_F(SampleChainTest, SavedChainLoadsIntoAFreshContainerWithEverySettingAndProcessesIdentically) {
    const TestType input = MakePcmType(2, 16000, 16);
    ComPtr<IMediaObject> pOriginal = Build(input, FullChain());
    const std::vector<BYTE> saved = SaveContainer(pOriginal.Get());
    ULARGE_INTEGER cbMax;
    ASSERT_EQ(Query<IPersistStream>(pOriginal.Get(), IID_IPersistStream)->GetSizeMax(&cbMax), S_OK);
    // The container's GetSizeMax is exact as well, not just an upper bound.
    EXPECT_EQ(cbMax.QuadPart, saved.size());

    // The container is empty and has no types set, so the nodes, their settings and the types
    // checked below can come only from the saved bytes.
    ComPtr<IMediaObject> pLoaded = NewContainer();
    ASSERT_EQ(LoadContainer(pLoaded.Get(), saved), S_OK);
    ComPtr<IQvxDmoManager> pManager = Query<IQvxDmoManager>(pLoaded.Get(), IID_IQvxDmoManager);
    ASSERT_EQ(pManager->GetDmoCount(), FullChain().size());
    for (DWORD i = 0; i < FullChain().size(); ++i) {
        const ChainNode& n = FullChain()[i];
        SCOPED_TRACE(n.name);
        ComPtr<IMediaObject> pDmo = Hosted(pLoaded.Get(), i);
        CLSID clsid = GUID_NULL;
        EXPECT_EQ(Query<IPersistStream>(pDmo.Get(), IID_IPersistStream)->GetClassID(&clsid), S_OK);
        EXPECT_TRUE(IsEqualCLSID(clsid, *FindSampleDmo(n.name)->pclsid));
        EXPECT_EQ(ParamValues(pDmo.Get()), n.values);
        for (DWORD k = 0; k < n.values.size(); ++k) {
            double v = -1;
            // Reads the same values by name through the helper function, in addition to the walk
            // through the parameter interface above.
            EXPECT_EQ(GetSampleDmoParameter(pDmo.Get(), FindSampleDmo(n.name)->pParams[k].pszName, &v), S_OK);
            EXPECT_EQ(v, n.values[k]);
        }
    }
    MediaTypeValue a, b;
    ASSERT_EQ(pOriginal->GetOutputCurrentType(0, a.Get()), S_OK);
    ASSERT_EQ(pLoaded->GetOutputCurrentType(0, b.Get()), S_OK);
    EXPECT_TRUE(SameType(a.Get(), b.Get()));
    EXPECT_EQ(Query<IPersistStream>(pLoaded.Get(), IID_IPersistStream)->IsDirty(), S_FALSE);

    // As a client does before streaming: the types it streams with.
    ASSERT_EQ(pLoaded->SetInputType(0, input.Get(), 0), S_OK);
    ASSERT_EQ(pLoaded->SetOutputType(0, a.Get(), 0), S_OK);
    const std::vector<BYTE> signal = StereoSignal(3000);
    const std::vector<BYTE> fromOriginal = Run(pOriginal.Get(), signal, 1024);
    const std::vector<BYTE> fromLoaded = Run(pLoaded.Get(), signal, 1024);
    // Two empty outputs would be equal, so the comparison below needs this check to mean
    // something.
    EXPECT_FALSE(fromOriginal.empty());
    EXPECT_EQ(fromLoaded, fromOriginal);

    // The settings matter: the same chain with its defaults sounds different.
    std::vector<ChainNode> defaults = FullChain();
    // With empty lists Build leaves the defaults in place, so the two chains differ in their
    // settings and in nothing else.
    for (auto& n : defaults) n.values.clear();
    ComPtr<IMediaObject> pDefaults = Build(input, defaults);
    EXPECT_NE(Run(pDefaults.Get(), signal, 1024), fromOriginal);
}

TEST_F(SampleChainTest, ALoadedBlockLengthHoldsWithoutSettingTheTypesAgain) {
    const TestType input = MakePcmType(2, 16000, 16);
    const std::vector<ChainNode> nodes = {{"blockdc", {160.0}}};
    ComPtr<IMediaObject> pOriginal = Build(input, nodes);
    ComPtr<IMediaObject> pLoaded = NewContainer();
    // Neither type is set after the load, in contrast to the test above. The block length has to
    // be in effect from the load alone.
    ASSERT_EQ(LoadContainer(pLoaded.Get(), SaveContainer(pOriginal.Get())), S_OK);

    DWORD cbSize = 0, cbLookahead = 0, cbAlignment = 0;
    EXPECT_EQ(pLoaded->GetInputSizeInfo(0, &cbSize, &cbLookahead, &cbAlignment), S_OK);
    // A stereo frame of 16-bit samples has four bytes, so 160 frames make 640 bytes. A container
    // still using the default of 256 would answer 1024.
    EXPECT_EQ(cbSize, 160u * 4) << "one block of the loaded length";
    // 1600 frames are ten whole blocks, but the chunks of 1024 bytes do not line up with blocks of
    // 640, so the container has to carry remainders from one call to the next.
    const std::vector<BYTE> signal = StereoSignal(1600);
    EXPECT_EQ(Run(pLoaded.Get(), signal, 1024), Run(pOriginal.Get(), signal, 1024));
}

TEST_F(SampleChainTest, ContainerDirtyStateSeesTheSamples) {
    ComPtr<IMediaObject> pContainer = Build(MakePcmType(2, 16000, 16), {{"gain", {}}, {"delay", {}}});
    ComPtr<IPersistStream> pPersist = Query<IPersistStream>(pContainer.Get(), IID_IPersistStream);
    // The bytes are not needed. Building the chain has changed the container, and the save gives
    // the test a clean state to start from.
    SaveContainer(pContainer.Get());
    EXPECT_EQ(pPersist->IsDirty(), S_FALSE);
    // The change goes straight to the hosted delay and bypasses the container, which must
    // therefore ask its samples when it is asked whether it is dirty.
    ASSERT_EQ(SetSampleDmoParameter(Hosted(pContainer.Get(), 1).Get(), "mix", 0.5), S_OK);
    EXPECT_EQ(pPersist->IsDirty(), S_OK);
    SaveContainer(pContainer.Get());
    EXPECT_EQ(pPersist->IsDirty(), S_FALSE) << "the container's save clears the samples too";
    EXPECT_EQ(IsDirty(Hosted(pContainer.Get(), 1).Get()), S_FALSE);
}

// Where a value's bytes sit in a saved chain; the value must occur once.
size_t FindValue(const std::vector<BYTE>& saved, double v) {
    const std::vector<BYTE> b = DoubleBytes(v);
    // The size of the data stands for "not found", since no match can start there.
    size_t found = saved.size();
    // Tries every byte offset, because nothing aligns a value within the saved chain. The sum on
    // the left keeps data shorter than eight bytes from wrapping around.
    for (size_t i = 0; i + b.size() <= saved.size(); ++i) {
        if (memcmp(&saved[i], b.data(), b.size()) != 0) continue;
        EXPECT_EQ(found, saved.size()) << "value saved twice";
        found = i;
    }
    EXPECT_LT(found, saved.size());
    return found;
}

TEST_F(SampleChainTest, DamagedSampleRecordsStopTheContainersLoad) {
    ComPtr<IMediaObject> pOriginal = Build(MakePcmType(2, 16000, 16), FullChain());
    const std::vector<BYTE> saved = SaveContainer(pOriginal.Get());
    // The delay time is the first value in its record, so the four header bytes lie directly
    // before this offset, with the version at atDelay - 4.
    const size_t atDelay = FindValue(saved, 12.5);

    struct Damage {
        const char* what;
        std::vector<BYTE> bytes;
    };
    std::vector<Damage> cases;
    {
        std::vector<BYTE> d = saved;
        const std::vector<BYTE> bad = DoubleBytes(5000.0);
        // Overwrites eight bytes with eight others, so the lengths in the data still hold and the
        // value alone is wrong.
        std::copy(bad.begin(), bad.end(), d.begin() + atDelay);
        cases.push_back({"delay out of range", d});
    }
    {
        std::vector<BYTE> d = saved;
        d[atDelay - 4] = 2;   // the delay record's version
        cases.push_back({"unknown record version", d});
    }
    // Keeps the record's header and three of the eight bytes of the first value.
    cases.push_back({"cut inside the delay record", std::vector<BYTE>(saved.begin(), saved.begin() + atDelay + 3)});

    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new container, so nothing left by one refused load can affect the next.
        ComPtr<IMediaObject> pLoaded = NewContainer();
        EXPECT_EQ(LoadContainer(pLoaded.Get(), c.bytes), E_FAIL);
    }
}

TEST_F(SampleChainTest, ContainerPropertySetReachesEverySampleThatKnowsTheProperty) {
    ComPtr<IMediaObject> pContainer =
        Build(MakePcmType(2, 16000, 16), {{"gain", {0.5}}, {"delay", {}}, {"gain", {1.5}}, {"mono", {}}});
    ComPtr<IKsPropertySet> p = Query<IKsPropertySet>(pContainer.Get(), IID_IKsPropertySet);

    double v = 2.0;
    // One call sets both gains, at places 0 and 2, which started at different values. The delay
    // between them does not know the set and keeps its defaults.
    EXPECT_EQ(p->Set(PROPSETID_QvxSampleGain, 0, nullptr, 0, &v, sizeof(v)), S_OK);
    EXPECT_EQ(ParamValues(Hosted(pContainer.Get(), 0).Get()), std::vector<double>{2.0});
    EXPECT_EQ(ParamValues(Hosted(pContainer.Get(), 2).Get()), std::vector<double>{2.0});
    EXPECT_EQ(ParamValues(Hosted(pContainer.Get(), 1).Get()), (std::vector<double>{250.0, 0.5, 1.0}));

    v = 16.5;
    // 16.5 is above the gain's range, so both gains refuse it, and the container must report a
    // failure and not hide it.
    EXPECT_TRUE(FAILED(p->Set(PROPSETID_QvxSampleGain, 0, nullptr, 0, &v, sizeof(v)))) << "no gain takes it";
    EXPECT_EQ(ParamValues(Hosted(pContainer.Get(), 0).Get()), std::vector<double>{2.0});
    v = 40.0;
    EXPECT_EQ(p->Set(PROPSETID_QvxSampleDelay, 0, nullptr, 0, &v, sizeof(v)), S_OK);
    EXPECT_EQ(ParamValues(Hosted(pContainer.Get(), 1).Get()), (std::vector<double>{40.0, 0.5, 1.0}));

    double got = 0;
    DWORD cb = 0;
    // The delay is the second node, so the container has to look past the gain, which does not
    // know this set.
    EXPECT_EQ(p->Get(PROPSETID_QvxSampleDelay, 0, nullptr, 0, &got, sizeof(got), &cb), S_OK);
    EXPECT_EQ(got, 40.0);
    DWORD support = 0;
    EXPECT_EQ(p->QuerySupported(PROPSETID_QvxSampleDelay, 2, &support), S_OK);
    EXPECT_EQ(support, DWORD(KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET));
    EXPECT_TRUE(FAILED(p->QuerySupported(PROPSETID_QvxSampleBlockDc, 0, &support))) << "no block DC remover";

    CAUUID pages = {0, nullptr};
    ASSERT_EQ(Query<ISpecifyPropertyPages>(pContainer.Get(), IID_ISpecifyPropertyPages)->GetPages(&pages), S_OK);
    // The container's own page comes first, followed by the samples' pages in chain order. The
    // gain page appears twice because repeats are kept, and the mono sample adds none.
    const GUID expected[] = {CLSID_QvxContainerDMOprop, CLSID_QvxSampleGainPage, CLSID_QvxSampleDelayPage,
                             CLSID_QvxSampleGainPage};
    ASSERT_EQ(pages.cElems, 4u);
    for (ULONG i = 0; i < 4; ++i) EXPECT_TRUE(IsEqualGUID(pages.pElems[i], expected[i])) << i;
    // The caller owns the array here too, as with a single sample's pages.
    CoTaskMemFree(pages.pElems);
}

}  // namespace
