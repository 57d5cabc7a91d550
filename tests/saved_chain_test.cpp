// The committed saved chain tests/data/chain_gain_delay.bin. The Windows
// client loads the same file and compares its own saves with it byte for
// byte, so these tests keep the Linux build writing exactly those bytes.
//
// After a deliberate change of the stream format, rewrite the file with
//   QVX_WRITE_SAVED_CHAIN=1 build/dev/tests/qvx_tests --gtest_filter='SavedChain*'
#include "module/ContainerDMO.h"

#include "kit/QvxTest.h"
#include "kit/TestStream.h"
#include "samples/SampleDmos.h"
#include "support/ComPtr.h"
#include "windows/SavedChain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string FixturePath() {
    // The path comes from where the compiler found this source, so the working directory doesn't
    // matter: tests/saved_chain_test.cpp gives tests/data/chain_gain_delay.bin. With no slash in
    // __FILE__, find_last_of returns npos, npos + 1 wraps to 0, and the path is relative.
    std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/') + 1) + "data/chain_gain_delay.bin";
}

// A file that can't be opened gives an empty vector, just like an empty file, so callers must
// check for empty before they compare.
std::vector<BYTE> ReadFile(const std::string& path) {
    std::vector<BYTE> bytes;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        BYTE buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        fclose(f);
    }
    return bytes;
}

class SavedChainTest : public QvxTest {
protected:
    void SetUp() override {
        QvxTest::SetUp();
        // Registration writes its cookies through a bare pointer, so the vector needs its full
        // size first.
        m_cookies.resize(GetSampleDmoCount());
        ASSERT_EQ(RegisterSampleDmoClassObjects(m_cookies.data()), S_OK);
        // Reached only when the ASSERT above passed, since a failed one returns from SetUp.
        // GoogleTest still runs TearDown then, and the flag keeps it from revoking cookies that
        // were never filled in.
        m_registered = true;
    }
    void TearDown() override {
        if (m_registered) RevokeSampleDmoClassObjects(m_cookies.data());
        QvxTest::TearDown();
    }

    static ComPtr<IMediaObject> NewContainer() {
        ComPtr<IMediaObject> p;
        // EXPECT, not ASSERT: a fatal assertion returns without a value and won't compile in a
        // function that returns one.
        EXPECT_EQ(CQvxContainerDMO::CreateInstance(nullptr, IID_IMediaObject, p.PutVoid()), S_OK);
        return p;
    }

    static std::vector<BYTE> Save(IMediaObject* pContainer) {
        ComPtr<IPersistStream> pPersist;
        EXPECT_EQ(pContainer->QueryInterface(IID_IPersistStream, pPersist.PutVoid()), S_OK);
        ComPtr<TestStream> pStm = ComPtr<TestStream>::Adopt(TestStream::Create());
        EXPECT_EQ(pPersist->Save(pStm.Get(), TRUE), S_OK);
        return pStm->Bytes();
    }

    std::vector<DWORD> m_cookies;
    bool m_registered = false;
};

TEST_F(SavedChainTest, TheBuiltChainSavesTheCommittedBytes) {
    ComPtr<IMediaObject> pContainer = NewContainer();
    ASSERT_EQ(saved_chain::Build(pContainer.Get()), S_OK);
    const std::vector<BYTE> saved = Save(pContainer.Get());
    // Only the variable's presence counts, so even QVX_WRITE_SAVED_CHAIN=0 rewrites the file. The
    // comparison below then reads back what was just written.
    if (getenv("QVX_WRITE_SAVED_CHAIN")) {
        FILE* f = fopen(FixturePath().c_str(), "wb");
        ASSERT_NE(f, nullptr) << FixturePath();
        ASSERT_EQ(fwrite(saved.data(), 1, saved.size(), f), saved.size());
        fclose(f);
    }
    const std::vector<BYTE> committed = ReadFile(FixturePath());
    ASSERT_FALSE(committed.empty()) << "cannot read " << FixturePath();
    EXPECT_EQ(saved, committed);
}

TEST_F(SavedChainTest, TheCommittedBytesLoadWithEverySettingAndSaveUnchanged) {
    const std::vector<BYTE> committed = ReadFile(FixturePath());
    ASSERT_FALSE(committed.empty()) << "cannot read " << FixturePath();
    ComPtr<IMediaObject> pContainer = NewContainer();
    ComPtr<IPersistStream> pPersist;
    ASSERT_EQ(pContainer->QueryInterface(IID_IPersistStream, pPersist.PutVoid()), S_OK);
    ComPtr<TestStream> pStm = ComPtr<TestStream>::Adopt(TestStream::Create(committed));
    ASSERT_EQ(pPersist->Load(pStm.Get()), S_OK);
    // Load must consume the whole file; stopping short would mean that part of the saved data was
    // ignored.
    EXPECT_EQ(pStm->Position(), committed.size());

    ComPtr<IQvxDmoManager> pManager;
    ASSERT_EQ(pContainer->QueryInterface(IID_IQvxDmoManager, pManager.PutVoid()), S_OK);
    // Fatal, because the loop below uses indexes 0 and 1.
    ASSERT_EQ(pManager->GetDmoCount(), 2u);
    // Checked apart from the bytes, as a load and save that misread a setting in matching ways
    // could still reproduce the file.
    const struct {
        const char* node;
        const char* param;
        double value;
    } kSettings[] = {
        {"gain", "gain", saved_chain::kGain},
        {"delay", "delay", saved_chain::kDelayMs},
        {"delay", "feedback", saved_chain::kFeedback},
    };
    for (const auto& s : kSettings) {
        // Gain is DMO 0 and delay DMO 1, so both delay rows read index 1; the name check confirms
        // this order.
        const DWORD i = std::string(s.node) == "gain" ? 0 : 1;
        LPSTR pszName = nullptr;
        ASSERT_EQ(pManager->GetDmoName(i, &pszName), S_OK);
        EXPECT_STREQ(pszName, s.node);
        // The caller owns the returned name, and frees it only after the comparison.
        CoTaskMemFree(pszName);
        ComPtr<IQvxSampleParams> pParams;
        ASSERT_EQ(pManager->GetDmoInterface(i, IID_IQvxSampleParams, pParams.PutVoid()), S_OK);
        double v = 0;
        EXPECT_EQ(pParams->GetParameter(s.param, &v), S_OK);
        // Compared without tolerance, so a setting rounded on its way through the stream fails.
        EXPECT_EQ(v, s.value) << s.node << " " << s.param;
    }
    EXPECT_EQ(Save(pContainer.Get()), committed);
}

}  // namespace
