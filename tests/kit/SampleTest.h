// Fixture for tests of the sample DMOs: besides the kit's checks, no sample
// object may be left alive. Tests using it link the samples library.
#pragma once

#include "kit/QvxTest.h"
#include "samples/SampleDmos.h"
#include "support/ComPtr.h"

class SampleTest : public QvxTest {
protected:
    void SetUp() override {
        QvxTest::SetUp();
        m_samples = SampleDmoLiveObjects();
    }
    void TearDown() override {
        EXPECT_EQ(SampleDmoLiveObjects(), m_samples) << "sample objects out of balance";
        QvxTest::TearDown();
    }

    static ComPtr<IMediaObject> Create(REFCLSID clsid) {
        ComPtr<IMediaObject> p;
        EXPECT_EQ(CreateSampleDmo(clsid, p.Put()), S_OK);
        return p;
    }

private:
    LONG m_samples = 0;
};
