// A bare container with a chain of kit DMOs that the test owns, and the
// calls the streaming tests make on it.
#pragma once

#include "kit/BareContainer.h"
#include "kit/FakeDmo.h"
#include "kit/QvxTest.h"
#include "kit/TestBuffer.h"
#include "kit/TestTypes.h"

#include <gtest/gtest.h>

#include <vector>

class ChainFixture : public QvxTest {
protected:
    void SetUp() override {
        QvxTest::SetUp();
        ASSERT_TRUE(m_c.Make());
    }
    void TearDown() override {
        Reset();
        QvxTest::TearDown();
    }
    // The container and the DMOs go; a test may then make a new one.
    virtual void Reset() {
        m_c.Release();
        for (FakeDmo* p : m_dmos) p->Release();
        m_dmos.clear();
    }
    void Remake() {
        Reset();
        ASSERT_TRUE(m_c.Make());
    }
    FakeDmo* Append(const FakeDmoConfig& config, const char* pszName = nullptr) {
        FakeDmo* p = FakeDmo::Create(config);
        m_dmos.push_back(p);
        EXPECT_EQ(S_OK, m_c.pChain->AppendDmo(p, pszName, 0, 0, nullptr, nullptr));
        return p;
    }
    void SetTypes(const TestType& in, const TestType& out) {
        ASSERT_EQ(S_OK, m_c.pMo->SetInputType(0, in.Get(), 0));
        ASSERT_EQ(S_OK, m_c.pMo->SetOutputType(0, out.Get(), 0));
    }
    void SetTypes(const TestType& t) { SetTypes(t, t); }
    HRESULT Push(const std::vector<BYTE>& bytes, DWORD dwFlags = 0, REFERENCE_TIME ts = 0, REFERENCE_TIME tl = 0) {
        TestBuffer* p = TestBuffer::Create(DWORD(bytes.size()), bytes);
        const HRESULT hr = m_c.pMo->ProcessInput(0, p, dwFlags, ts, tl);
        p->Release();
        return hr;
    }

    BareContainer m_c;
    std::vector<FakeDmo*> m_dmos;
};
