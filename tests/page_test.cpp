// The container's property page, driven as a property frame and a user
// drive it: attached to a container, asked for its information, activated
// inside a frame window, shown and moved, its buttons, radio buttons and
// lists clicked, deactivated and activated again. The DMO registry is a
// temporary store holding fake DMOs registered as COM classes.
#include "page/ContainerDMOprop.h"

#include "kit/FakeDmo.h"
#include "kit/FakeDmoClass.h"
#include "kit/NewFailure.h"
#include "kit/TempRegistry.h"
#include "module/ContainerDMO.h"
#include "resources/resource.h"
#include "samples/SampleDmos.h"
#include "support/ComPtr.h"
#include "support/ComSupport.h"
#include "support/LiveObjects.h"

#include <qvx_platform_hooks.h>
#include <qvx_resources.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both types share the rate and channel count, so where the chain tests expect a refusal it comes
// from the sample format: a DMO taking kPcm cannot directly follow one giving kFloat.
const TestType kPcm = MakePcmType(2, 44100, 16);
const TestType kFloat = MakeFloatType(2, 44100);

// Takes only t on both sides.
FakeDmoConfig Only(const TestType& t) {
    FakeDmoConfig c;
    c.Offer(t);
    // The verdicts decide what the fake accepts when a type is set. With the same single type on
    // both sides, such a DMO fits only between neighbours that also agree on that type.
    c.inputVerdict = Verdict::AcceptMatching({t});
    c.outputVerdict = Verdict::AcceptMatching({t});
    return c;
}

// Takes `in` and gives `out`.
FakeDmoConfig Converter(const TestType& in, const TestType& out) {
    FakeDmoConfig c;
    // The two sides differ, so direction matters: Converter(kPcm, kFloat) may follow a PCM DMO and
    // precede a float one, but not the other way round.
    c.OfferInput(0, in).OfferOutput(0, out);
    c.inputVerdict = Verdict::AcceptMatching({in});
    c.outputVerdict = Verdict::AcceptMatching({out});
    return c;
}

// Only the last byte varies, so n is the whole identity of a fake class. Numbers 1 to 5 belong to
// the fixture, and 9, 0x20 and 0x21 are taken by single tests; a new fake needs a number outside
// these, or two classes would share one CLSID.
constexpr CLSID MakeClsid(BYTE n) {
    return {0x51A0C3E7, 0x9B24, 0x4C6D, {0x8E, 0x15, 0x2F, 0x70, 0xA4, 0xD9, 0x3B, n}};
}

const CLSID kPcmGain = MakeClsid(1);
const CLSID kFloatGain = MakeClsid(2);
const CLSID kToFloat = MakeClsid(3);
const CLSID kEcho = MakeClsid(4);
const CLSID kDecoder = MakeClsid(5);

// These four texts are compared whole with what the message box handler recorded, so they must
// match the page's wording letter for letter.
const char kAppendRefused[] = "Can NOT append DMO, its mediatype may be in-compatitle with up/down stream !!!";
const char kInsertRefused[] = "Can NOT insert DMO, its mediatype may be in-compatitle with up/down stream !!!";
const char kRemoveRefused[] = "Can NOT remove this DMO, its up/down stream neighbors may not like each other !!!";
const char kRemoveAllRefused[] = "Can NOT remove all DMOs, not expected !!!";

// A page site that only counts its references.
class CountingSite final : public IPropertyPageSite {
public:
    // The out pointer is cleared before the interface is checked, so a refused caller reads null.
    // A granted one holds a counted reference, which the tests later see in RefCount().
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IPropertyPageSite)) return E_NOINTERFACE;
        *ppv = static_cast<IPropertyPageSite*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++m_cRef); }
    // Reaching zero deletes nothing, because the tests keep this object on the stack. The count
    // starts at 1 for the test itself, so 2 means the page holds the site and 1 means it has let
    // go.
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--m_cRef); }
    HRESULT STDMETHODCALLTYPE OnStatusChange(DWORD) override {
        ++statusChanges;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetLocaleID(LCID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPageContainer(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG*) override { return S_FALSE; }

    LONG RefCount() const { return m_cRef; }
    int statusChanges = 0;

private:
    std::atomic<LONG> m_cRef{1};
};

// An IQvxDmoManager that records what the editor passes and answers every
// edit with a chosen result; a successful edit changes its list of names.
class RecordingManager final : public IQvxDmoManager {
public:
    // One recorded edit. The stream defaults of 99 stay in the records of "remove" and "remove
    // all", which carry no streams, so they cannot be mistaken for the 0 that the editor is
    // expected to pass.
    struct Call {
        std::string op;
        DWORD position = 0;
        CLSID clsid{};
        std::string name;
        bool outPointer = false;
        DWORD inputStream = 99, outputStream = 99;
        bool inputType = false, outputType = false;
    };

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IQvxDmoManager)) return E_NOINTERFACE;
        *ppv = static_cast<IQvxDmoManager*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++m_cRef); }
    // Like the site above, this lives on the stack and is not deleted at zero. The page must drop
    // its reference before the test's local goes out of scope.
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--m_cRef); }

    HRESULT STDMETHODCALLTYPE AppendDmo(IMediaObject*, LPCSTR, DWORD, DWORD, const DMO_MEDIA_TYPE*,
                                        const DMO_MEDIA_TYPE*) override {
        // The forms that take a ready object refuse without recording, so an editor that used them
        // instead of the CLSID forms would leave the call list short.
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE AppendDmoByClsid(REFCLSID clsid, LPCSTR pszName, IMediaObject** ppDmo, DWORD in,
                                               DWORD out, const DMO_MEDIA_TYPE* pIn,
                                               const DMO_MEDIA_TYPE* pOut) override {
        // The call is recorded before the result is applied, so refused edits appear in the list
        // too. A null name is written as "<null>" to keep it apart from an empty one.
        calls.push_back({"append", 0, clsid, pszName ? pszName : "<null>", ppDmo != nullptr, in, out, pIn != nullptr,
                         pOut != nullptr});
        // A null name is stored as nullopt, which GetDmoName then reports as an unnamed node: S_OK
        // with a null string.
        if (SUCCEEDED(result)) names.push_back(pszName ? std::optional<std::string>(pszName) : std::nullopt);
        return result;
    }
    HRESULT STDMETHODCALLTYPE InsertDmo(DWORD, IMediaObject*, LPCSTR, DWORD, DWORD, const DMO_MEDIA_TYPE*,
                                        const DMO_MEDIA_TYPE*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE InsertDmoByClsid(DWORD position, REFCLSID clsid, LPCSTR pszName, IMediaObject** ppDmo,
                                               DWORD in, DWORD out, const DMO_MEDIA_TYPE* pIn,
                                               const DMO_MEDIA_TYPE* pOut) override {
        calls.push_back({"insert", position, clsid, pszName ? pszName : "<null>", ppDmo != nullptr, in, out,
                         pIn != nullptr, pOut != nullptr});
        // The position must not exceed the number of names, and the name must not be null, because
        // both are used unchecked here. Inserting at 2 into four names moves the old entry 2 to 3,
        // as a chain that inserts before a node would.
        if (SUCCEEDED(result)) names.insert(names.begin() + position, std::optional<std::string>(pszName));
        return result;
    }
    HRESULT STDMETHODCALLTYPE RemoveDmo(DWORD position) override {
        Call c;
        c.op = "remove";
        c.position = position;
        calls.push_back(c);
        // The position must be below the number of names, since erase does not check it. Tests
        // meet this by selecting an existing list item first.
        if (SUCCEEDED(result)) names.erase(names.begin() + position);
        return result;
    }
    HRESULT STDMETHODCALLTYPE RemoveAllDmos() override {
        Call c;
        c.op = "remove all";
        calls.push_back(c);
        if (SUCCEEDED(result)) names.clear();
        return result;
    }
    HRESULT STDMETHODCALLTYPE SetMinBufferSize(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDmoInterface(DWORD, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDmoName(DWORD position, LPSTR* ppszName) override {
        ++nameCalls;
        *ppszName = nullptr;
        // This failure past the last node is what ends a caller's walk over the names, so it must
        // stay a code other than S_OK.
        if (position >= names.size()) return E_INVALIDARG;
        // The default 0xFFFFFFFF matches no real node, because the position has already been
        // checked against the size. Setting it to 2 makes the third name unreadable while the
        // nodes around it stay intact.
        if (position == failNameAt) return E_OUTOFMEMORY;
        if (!names[position]) return S_OK;
        // The copy goes into task memory because the caller frees it with CoTaskMemFree. The extra
        // byte carries the terminating null.
        const std::string& n = *names[position];
        *ppszName = static_cast<LPSTR>(CoTaskMemAlloc(n.size() + 1));
        memcpy(*ppszName, n.c_str(), n.size() + 1);
        return S_OK;
    }
    DWORD STDMETHODCALLTYPE GetDmoCount() override { return DWORD(names.size()); }

    LONG RefCount() const { return m_cRef; }

    // The answer given to an edit. The names change for a success code, S_FALSE included, so a
    // test can tell whether the editor looks at the sign or compares with S_OK.
    HRESULT result = S_OK;
    std::vector<std::optional<std::string>> names;
    DWORD failNameAt = 0xFFFFFFFF;
    std::vector<Call> calls;
    int nameCalls = 0;

private:
    std::atomic<LONG> m_cRef{1};
};

// A controlling unknown for the aggregated page; it answers IUnknown itself
// and leaves the rest to the inner object.
class Outer final : public IUnknown {
public:
    // Answering IUnknown here makes this object the identity of the aggregate. Other interfaces
    // are asked of the inner object's own unknown; the faces that come back count their references
    // on this object, not on the page.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++m_cRef); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--m_cRef); }
    LONG RefCount() const { return m_cRef; }

    // Not counted. The test sets it after the page is created and clears it before releasing the
    // inner object, so that no query is forwarded to a page that is gone.
    IUnknown* inner = nullptr;

private:
    std::atomic<LONG> m_cRef{1};
};

std::string Narrow(const WCHAR* s) {
    // With a length of -1 the returned size includes the terminating null: "Gain" gives 5, so the
    // string gets 4 characters. An empty text gives 1 and a failure 0, and both yield an empty
    // string without the second call.
    const int cb = WideCharToMultiByte(CP_ACP, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(cb > 0 ? cb - 1 : 0), '\0');
    if (cb > 1) WideCharToMultiByte(CP_ACP, 0, s, -1, &out[0], cb, nullptr, nullptr);
    return out;
}

// What the DMO registry enumerates for a category, in its order.
std::vector<std::string> Enumerated(const GUID& category) {
    std::vector<std::string> names;
    IEnumDMO* pEnum = nullptr;
    // Flags of 0 and no type lists ask for the category unfiltered. A failure returns an empty
    // list, which the caller cannot tell from an empty category; tests that rely on content
    // therefore also check the size.
    if (FAILED(DMOEnum(category, 0, 0, nullptr, 0, nullptr, &pEnum))) return names;
    CLSID clsid;
    WCHAR* pszName = nullptr;
    // Entries are fetched one at a time, the one case in which the fetched count may be null. The
    // name belongs to the caller after each successful call, so it is freed before the next one.
    while (pEnum->Next(1, &clsid, &pszName, nullptr) == S_OK) {
        names.push_back(Narrow(pszName));
        CoTaskMemFree(pszName);
    }
    pEnum->Release();
    return names;
}

std::vector<std::string> ListItems(HWND hList) {
    std::vector<std::string> items;
    const LRESULT n = SendMessageA(hList, LB_GETCOUNT, 0, 0);
    // An error count is negative and so gives an empty list. The text length leaves out the
    // terminating null that LB_GETTEXT also writes; that null lands on the string's own
    // terminator.
    for (LRESULT i = 0; i < n; ++i) {
        std::string text(static_cast<size_t>(SendMessageA(hList, LB_GETTEXTLEN, i, 0)), '\0');
        SendMessageA(hList, LB_GETTEXT, i, reinterpret_cast<LPARAM>(&text[0]));
        items.push_back(text);
    }
    return items;
}

using Names = std::vector<std::string>;

// What one message box call was given. The separate flag keeps a null caption apart from an empty
// one, because Windows titles a box with a null caption "Error".
struct Box {
    HWND owner;
    std::string text;
    bool hasCaption;
    std::string caption;
    UINT flags;
};

class PageTest : public QvxRegistryTest {
protected:
    void SetUp() override {
        QvxRegistryTest::SetUp();
        // The baselines are taken before the module is loaded or anything is created. TearDown
        // compares against them rather than against zero, so what was already alive does not count
        // as a leak of this test.
        m_windows = QvxLiveWindowCount();
        m_gdiObjects = QvxLiveGdiObjectCount();
        m_locks = QvxModuleLockCount();
        m_hModule = LoadLibraryA(QVX_MODULE_PATH);
        ASSERT_NE(m_hModule, nullptr);
        // The page's code is linked into this program; its resources are
        // the module's.
        QvxSetResourceInstance(m_hModule);
        // The fixture is passed as the context, so the static handler can find its box list.
        // TearDown must unset it before this object dies. The handler answers at once, which keeps
        // the tests from waiting for a user.
        QvxSetMessageBoxHandler(&RecordBox, this);

        // The category alone decides which radio button lists a DMO, and the configuration alone
        // decides what it accepts; "Frame Decoder" takes PCM although it is listed as a video
        // decoder. The accented name checks the conversion to narrow text.
        Register(u"Pcm Gain", kPcmGain, DMOCATEGORY_AUDIO_EFFECT, Only(kPcm));
        Register(u"Float Gain", kFloatGain, DMOCATEGORY_AUDIO_EFFECT, Only(kFloat));
        Register(u"To Float", kToFloat, DMOCATEGORY_AUDIO_EFFECT, Converter(kPcm, kFloat));
        Register(u"\u00C9cho", kEcho, DMOCATEGORY_AUDIO_EFFECT, Only(kPcm));
        Register(u"Frame Decoder", kDecoder, DMOCATEGORY_VIDEO_DECODER, Only(kPcm));
        // This second entry for an existing class calls DMORegister directly, because Register
        // would also create a second fake class object under the same CLSID.
        ASSERT_EQ(DMORegister(u"Pcm Gain", kPcmGain, DMOCATEGORY_AUDIO_CAPTURE_EFFECT, 0, 0, nullptr, 0, nullptr),
                  S_OK);

        // The popup has no border, so its client area starts at screen position 40, 30. The
        // position checks in the activation test add the page's offsets to exactly these numbers.
        m_frame = CreateWindowExW(0, u"Static", u"frame", WS_POPUP | WS_VISIBLE, 40, 30, 700, 500, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(m_frame, nullptr);
        ASSERT_EQ(CQvxContainerDMO::CreateInstance(nullptr, IID_IUnknown, m_container.PutVoid()), S_OK);
        ASSERT_EQ(m_container->QueryInterface(IID_IQvxDmoManager, m_manager.PutVoid()), S_OK);
        // The page starts without a container. Tests attach one through Open, or call SetObjects
        // themselves when the attachment is what they examine.
        ASSERT_EQ(CQvxContainerDMOprop::CreateInstance(nullptr, IID_IPropertyPage, m_page.PutVoid()), S_OK);
    }

    void TearDown() override {
        // The page goes first because it holds a reference on the manager. The window, the fake
        // classes and the module follow, and the counters are compared last, when nothing the
        // fixture owns is left to hold a lock, a window or a font.
        m_page.Reset();
        m_manager.Reset();
        m_container.Reset();
        if (m_frame) DestroyWindow(m_frame);
        m_classes.clear();
        QvxSetMessageBoxHandler(nullptr, nullptr);
        QvxSetHelpHandler(nullptr, nullptr);
        QvxSetResourceInstance(nullptr);
        if (m_hModule) FreeLibrary(m_hModule);
        EXPECT_EQ(QvxModuleLockCount(), m_locks) << "a page or container kept its module lock";
        EXPECT_EQ(QvxLiveWindowCount(), m_windows) << "windows left behind";
        EXPECT_EQ(QvxLiveGdiObjectCount(), m_gdiObjects) << "fonts or device contexts left behind";
        QvxRegistryTest::TearDown();
    }

    void Register(const char16_t* name, const CLSID& clsid, const GUID& category, FakeDmoConfig config) {
        // The class object has to exist for as long as the container may create the DMO by its
        // CLSID, so m_classes keeps it until TearDown. The most recently added one is what
        // LastRegistered returns.
        m_classes.push_back(std::make_unique<FakeDmoClass>(clsid, std::move(config)));
        ASSERT_EQ(DMORegister(name, clsid, category, 0, 0, nullptr, 0, nullptr), S_OK);
    }

    static int WINAPI RecordBox(void* context, HWND owner, const char* text, const char* caption, UINT flags) {
        // The texts are copied because the pointers are only known to be valid during the call. A
        // null caption is stored as an empty string with hasCaption false.
        static_cast<PageTest*>(context)->m_boxes.push_back(
            Box{owner, text, caption != nullptr, caption ? caption : "", flags});
        return IDOK;
    }

    // Attaches the page to the container and shows it the way a frame does.
    void Open(IUnknown* pObject = nullptr) {
        IUnknown* objects[] = {pObject ? pObject : m_container.Get()};
        // A failed ASSERT in this helper leaves the helper, not the test that called it, so the
        // test goes on and may report follow-up failures.
        ASSERT_EQ(m_page->SetObjects(1, objects), S_OK);
        Activate();
    }
    void Activate() {
        // The rectangle is 482 - 5 = 477 wide and 288 - 5 = 283 high, the size that the page
        // reports for itself in GetPageInfo.
        const RECT r{5, 5, 482, 288};
        ASSERT_EQ(m_page->Activate(m_frame, &r, FALSE), S_OK);
        // Activate answers S_OK even when the dialog could not be made, so the window has to be
        // checked separately.
        ASSERT_NE(Dialog(), nullptr);
        ASSERT_EQ(m_page->Show(SW_SHOW), S_OK);
    }

    // The page's dialog: the frame's only child.
    HWND Dialog() const { return GetWindow(m_frame, GW_CHILD); }
    HWND Item(int id) const { return GetDlgItem(Dialog(), id); }
    Names Cascaded() const { return ListItems(Item(IDC_CASCADED_DMOS)); }
    Names Available() const { return ListItems(Item(IDC_AVAILABLE_DMOS)); }
    LRESULT Selection(int idList) const { return SendMessageA(Item(idList), LB_GETCURSEL, 0, 0); }
    bool Click(int id) const { return QvxClickControl(Item(id)) != FALSE; }
    bool Select(int idList, int index) const { return QvxSelectListItem(Item(idList), index) != FALSE; }
    // Selects the available DMO of that name.
    void Pick(const std::string& name) {
        // The index is looked up by name because the list follows the order of the registry, not
        // the order in which SetUp registered the DMOs. The click that follows in a test depends
        // on this selection.
        const Names available = Available();
        for (size_t i = 0; i < available.size(); ++i)
            if (available[i] == name) {
                ASSERT_TRUE(Select(IDC_AVAILABLE_DMOS, static_cast<int>(i)));
                return;
            }
        FAIL() << name << " is not available";
    }
    Names Chain() {
        Names names;
        for (DWORD i = 0;; ++i) {
            LPSTR psz = nullptr;
            if (m_manager->GetDmoName(i, &psz) != S_OK) break;
            names.push_back(psz ? psz : "<none>");
            CoTaskMemFree(psz);
        }
        return names;
    }
    // The chain and its list agree, and hold `want`.
    void ExpectChain(const Names& want) {
        // The first line asks the container and the second reads the dialog's list, so an edit
        // that changed one without refreshing the other fails.
        EXPECT_EQ(Chain(), want);
        EXPECT_EQ(Cascaded(), want);
    }

    HMODULE m_hModule = nullptr;
    HWND m_frame = nullptr;
    ComPtr<IUnknown> m_container;
    ComPtr<IQvxDmoManager> m_manager;
    ComPtr<IPropertyPage> m_page;
    std::vector<Box> m_boxes;
    LONG m_locks = 0;

    FakeDmoClass& LastRegistered() { return *m_classes.back(); }

private:
    std::vector<std::unique_ptr<FakeDmoClass>> m_classes;
    LONG m_windows = 0;
    LONG m_gdiObjects = 0;
};

}  // namespace

// --- The page object ---------------------------------------------------------------

TEST_F(PageTest, InterfaceTableAndTeardown) {
    ComPtr<IUnknown> identity, again;
    ASSERT_EQ(m_page->QueryInterface(IID_IUnknown, identity.PutVoid()), S_OK);
    EXPECT_EQ(identity.Get(), static_cast<IUnknown*>(m_page.Get()));
    ComPtr<IMarshal> marshal;
    EXPECT_EQ(m_page->QueryInterface(IID_IMarshal, marshal.PutVoid()), S_OK);
    ASSERT_TRUE(marshal);
    ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, again.PutVoid()), S_OK);
    EXPECT_EQ(again.Get(), identity.Get());   // the marshaler is aggregated on the page
    // The pointer starts out non-null so that the check below proves that a refusal clears it.
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(m_page->QueryInterface(IID_IQvxDmoManager, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(m_page->QueryInterface(IID_IPropertyPage, nullptr), E_POINTER);
    EXPECT_EQ(QvxModuleLockCount(), m_locks + 2);   // the container's and the page's
    // These references keep the page alive, so they must go first; otherwise the reset of m_page
    // further down would not be the last release.
    marshal.Reset();
    again.Reset();
    identity.Reset();

    // The last release gives back the site, the manager and the module lock
    // and leaves an active dialog alone.
    CountingSite site;
    ASSERT_EQ(m_page->SetPageSite(&site), S_OK);
    Open();
    const LONG locks = QvxModuleLockCount();
    // Release returns the remaining count, so an AddRef and Release pair reads the manager's count
    // without changing it. The same pair after the page is gone must give one less.
    m_manager->AddRef();
    const ULONG managerRefs = m_manager->Release();
    HWND hDlg = Dialog();
    m_page.Reset();
    EXPECT_EQ(site.RefCount(), 1);
    m_manager->AddRef();
    EXPECT_EQ(m_manager->Release(), managerRefs - 1);
    EXPECT_EQ(QvxModuleLockCount(), locks - 1);
    EXPECT_TRUE(IsWindow(hDlg));
    // The orphaned dialog still works as a window; its buttons reach nobody.
    EXPECT_TRUE(Click(IDC_REMOVE_ALL));
    // The page left its dialog alive, so the test destroys it here.
    EXPECT_TRUE(DestroyWindow(hDlg));
    EXPECT_EQ(site.statusChanges, 0);
}

TEST_F(PageTest, AggregatedPageDelegatesToItsOuterUnknown) {
    Outer outer;
    ComPtr<IUnknown> inner;
    ASSERT_EQ(CQvxContainerDMOprop::CreateInstance(&outer, IID_IUnknown, inner.PutVoid()), S_OK);
    // Set only now, because the inner unknown does not exist before CreateInstance returns.
    // Without it the queries below, which reach the page through the outer object, would end in
    // E_NOINTERFACE.
    outer.inner = inner.Get();
    EXPECT_EQ(outer.RefCount(), 1);   // the page takes no reference on its outer unknown

    ComPtr<IPropertyPage> page;
    ASSERT_EQ(inner->QueryInterface(IID_IPropertyPage, page.PutVoid()), S_OK);
    EXPECT_EQ(outer.RefCount(), 2);   // a face counts on the outer unknown
    ComPtr<IUnknown> viaFace;
    ASSERT_EQ(page->QueryInterface(IID_IUnknown, viaFace.PutVoid()), S_OK);
    EXPECT_EQ(viaFace.Get(), static_cast<IUnknown*>(&outer));
    ComPtr<IMarshal> marshal;
    EXPECT_EQ(page->QueryInterface(IID_IMarshal, marshal.PutVoid()), S_OK);

    // The aggregated page works like the plain one.
    PROPPAGEINFO info{};
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(Narrow(info.pszTitle), "Quorvex Container DMO");
    CoTaskMemFree(info.pszTitle);
    CoTaskMemFree(info.pszDocString);
    CoTaskMemFree(info.pszHelpFile);

    marshal.Reset();
    viaFace.Reset();
    page.Reset();
    EXPECT_EQ(outer.RefCount(), 1);
    // The forwarding pointer is cleared before the page's last reference goes. The faces were
    // released above, which brings the outer count back to the test's own 1.
    outer.inner = nullptr;
    inner.Reset();
}

TEST_F(PageTest, SetPageSiteKeepsOneSite) {
    CountingSite first, second;
    // Clearing a site that was never set is allowed. Once a site is set, a different one is
    // refused until null has been passed, and the refused site must not keep a reference.
    EXPECT_EQ(m_page->SetPageSite(nullptr), S_OK);
    EXPECT_EQ(m_page->SetPageSite(&first), S_OK);
    EXPECT_EQ(first.RefCount(), 2);
    EXPECT_EQ(m_page->SetPageSite(&second), E_UNEXPECTED);
    EXPECT_EQ(second.RefCount(), 1);
    EXPECT_EQ(m_page->SetPageSite(nullptr), S_OK);
    EXPECT_EQ(first.RefCount(), 1);
    EXPECT_EQ(m_page->SetPageSite(nullptr), S_OK);
    EXPECT_EQ(m_page->SetPageSite(&second), S_OK);
    m_page.Reset();
    EXPECT_EQ(second.RefCount(), 1);
}

TEST_F(PageTest, SetObjectsTakesExactlyOneContainer) {
    RecordingManager first, second;
    IUnknown* one[] = {&first};
    // The first entry is the manager that is already attached, so an unchanged count of 2 shows
    // that the refused call neither released it nor took it a second time.
    IUnknown* two[] = {&first, &second};
    EXPECT_EQ(m_page->SetObjects(1, one), S_OK);
    EXPECT_EQ(first.RefCount(), 2);
    // No object or two: refused, the reference stays.
    EXPECT_EQ(m_page->SetObjects(0, nullptr), E_UNEXPECTED);
    EXPECT_EQ(m_page->SetObjects(2, two), E_UNEXPECTED);
    EXPECT_EQ(first.RefCount(), 2);
    // Another container replaces the first.
    IUnknown* other[] = {&second};
    EXPECT_EQ(m_page->SetObjects(1, other), S_OK);
    EXPECT_EQ(first.RefCount(), 1);
    EXPECT_EQ(second.RefCount(), 2);
    // An object that is no container: the old reference goes, none comes.
    FakeUnknown* plain = FakeUnknown::Create();
    IUnknown* notContainer[] = {plain};
    EXPECT_EQ(m_page->SetObjects(1, notContainer), E_NOINTERFACE);
    EXPECT_EQ(second.RefCount(), 1);
    EXPECT_EQ(plain->RefCount(), 1u);
    plain->Release();
}

TEST_F(PageTest, PageInformation) {
    EXPECT_EQ(m_page->GetPageInfo(nullptr), E_POINTER);

    const LONG blocks = QvxTaskMemLiveBlocks();
    PROPPAGEINFO info;
    // The structure is filled with a non-zero pattern so that a field the call forgets to write
    // shows up, such as the help context that is expected to be 0.
    memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(m_page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(info.cb, ULONG(sizeof(PROPPAGEINFO)));   // 28 in the 32-bit layout
    ASSERT_NE(info.pszTitle, nullptr);
    EXPECT_EQ(Narrow(info.pszTitle), "Quorvex Container DMO");
    // 318 x 174 dialog units in 8-point MS Sans Serif (6 x 13 pixels per
    // 4 x 8 units).
    EXPECT_EQ(info.size.cx, 477);
    // The height is 174 * 13 / 8 = 282.75, rounded to 283; the width is 318 * 6 / 4 = 477 exactly.
    EXPECT_EQ(info.size.cy, 283);
    ASSERT_NE(info.pszDocString, nullptr);
    ASSERT_NE(info.pszHelpFile, nullptr);
    EXPECT_EQ(info.pszDocString[0], 0);
    EXPECT_EQ(info.pszHelpFile[0], 0);
    EXPECT_EQ(info.dwHelpContext, 0u);
    EXPECT_EQ(QvxTaskMemLiveBlocks(), blocks + 3);   // three blocks of 260 units for the caller
    CoTaskMemFree(info.pszTitle);
    CoTaskMemFree(info.pszDocString);
    CoTaskMemFree(info.pszHelpFile);

    // A string whose block cannot be allocated is null; the rest is there.
    QvxTaskMemFailAfter(2);
    // The second task-memory allocation is the one that fails. The strings are allocated in the
    // order title, doc string, help file, so the middle one is null and the third succeeds again.
    ASSERT_EQ(m_page->GetPageInfo(&info), S_OK);
    EXPECT_NE(info.pszTitle, nullptr);
    EXPECT_EQ(info.pszDocString, nullptr);
    EXPECT_NE(info.pszHelpFile, nullptr);
    CoTaskMemFree(info.pszTitle);
    CoTaskMemFree(info.pszHelpFile);

    // Without the template there is no page information.
    QvxSetResourceInstance(GetModuleHandleW(nullptr));
    memset(&info, 0, sizeof(info));
    EXPECT_EQ(m_page->GetPageInfo(&info), E_UNEXPECTED);
    EXPECT_EQ(info.pszTitle, nullptr);
    // The blocks are balanced over the whole test: three freed after the first call, two after the
    // second, and none left by the call that failed.
    EXPECT_EQ(QvxTaskMemLiveBlocks(), blocks);
}

TEST_F(PageTest, ActivateShowMoveAndDeactivate) {
    const RECT r{10, 20, 310, 220};
    EXPECT_EQ(m_page->Show(SW_SHOW), E_UNEXPECTED);
    EXPECT_EQ(m_page->Move(&r), E_UNEXPECTED);
    const LONG windows = QvxLiveWindowCount();
    EXPECT_EQ(m_page->Activate(m_frame, nullptr, FALSE), E_POINTER);
    // The rectangle is checked before anything is created, so the refused call leaves the window
    // count as it was.
    EXPECT_EQ(QvxLiveWindowCount(), windows);

    ASSERT_EQ(m_page->Activate(m_frame, &r, TRUE), S_OK);
    HWND hDlg = Dialog();
    ASSERT_NE(hDlg, nullptr);
    EXPECT_EQ(GetParent(hDlg), m_frame);
    EXPECT_FALSE(IsWindowVisible(hDlg));   // the frame shows it
    RECT got;
    GetWindowRect(hDlg, &got);
    // The frame's client origin is 40, 30 and the page's rectangle starts at 10, 20, which puts
    // the dialog at 50, 50 on the screen. Its size is 310 - 10 = 300 by 220 - 20 = 200.
    EXPECT_EQ(got.left, 40 + 10);
    EXPECT_EQ(got.top, 30 + 20);
    EXPECT_EQ(got.right - got.left, 300);
    EXPECT_EQ(got.bottom - got.top, 200);

    EXPECT_EQ(m_page->Show(SW_SHOW), S_OK);
    EXPECT_TRUE(IsWindowVisible(hDlg));
    EXPECT_EQ(m_page->Show(SW_HIDE), S_OK);
    EXPECT_FALSE(IsWindowVisible(hDlg));
    const RECT moved{0, 0, 477, 283};
    EXPECT_EQ(m_page->Move(&moved), S_OK);
    GetClientRect(hDlg, &got);
    EXPECT_EQ(got.right, 477);
    EXPECT_EQ(got.bottom, 283);
    EXPECT_EQ(m_page->Move(nullptr), E_POINTER);
    EXPECT_EQ(m_page->IsPageDirty(), S_FALSE);
    EXPECT_EQ(m_page->Apply(), S_OK);

    EXPECT_EQ(m_page->Deactivate(), S_OK);
    EXPECT_FALSE(IsWindow(hDlg));
    EXPECT_EQ(m_page->Show(SW_SHOW), E_UNEXPECTED);
    EXPECT_EQ(m_page->Move(&r), E_UNEXPECTED);
    // Deactivating twice is allowed and changes nothing, so a frame need not keep track of whether
    // the dialog still exists.
    EXPECT_EQ(m_page->Deactivate(), S_OK);

    // A second activation without Deactivate replaces the dialog.
    ASSERT_EQ(m_page->Activate(m_frame, &r, FALSE), S_OK);
    ASSERT_EQ(m_page->Activate(m_frame, &r, FALSE), S_OK);
    EXPECT_EQ(QvxLiveWindowCount(), windows + 16);   // one dialog with its 15 controls
    EXPECT_EQ(m_page->Deactivate(), S_OK);

    // A dialog that cannot be made is not reported; the page has no window.
    QvxSetResourceInstance(GetModuleHandleW(nullptr));
    EXPECT_EQ(m_page->Activate(m_frame, &r, FALSE), S_OK);
    EXPECT_EQ(QvxLiveWindowCount(), windows);
    EXPECT_EQ(m_page->Show(SW_SHOW), E_UNEXPECTED);
    EXPECT_EQ(m_page->Move(&r), E_UNEXPECTED);
    EXPECT_EQ(m_page->Deactivate(), S_OK);
}

TEST_F(PageTest, DialogRoutesItsMessages) {
    Open();
    HWND hDlg = Dialog();
    // The procedure is called directly to see its own return value, which says whether it handled
    // the message. SendMessage would go through the dialog manager, which does not pass that value
    // on as it is.
    auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(hDlg, DWLP_DLGPROC));
    ASSERT_NE(proc, nullptr);
    STYLESTRUCT ss{0, WS_EX_CLIENTEDGE};
    // For the extended style the procedure adds WS_EX_CONTROLPARENT to the proposed value and
    // reports the message as not handled. For the ordinary style below it reports it as handled
    // and leaves the value alone.
    EXPECT_EQ(proc(hDlg, WM_STYLECHANGING, WPARAM(GWL_EXSTYLE), reinterpret_cast<LPARAM>(&ss)), 0);
    EXPECT_EQ(ss.styleNew, DWORD(WS_EX_CLIENTEDGE | WS_EX_CONTROLPARENT));
    ss = STYLESTRUCT{WS_CHILD, WS_CHILD | WS_BORDER};
    EXPECT_EQ(proc(hDlg, WM_STYLECHANGING, WPARAM(GWL_STYLE), reinterpret_cast<LPARAM>(&ss)), 1);
    EXPECT_EQ(ss.styleNew, DWORD(WS_CHILD | WS_BORDER));
    // A command with an unknown id, and a selection change in a list, are reported as handled but
    // do nothing; the empty box list at the end supports this. A private message is not handled.
    EXPECT_EQ(proc(hDlg, WM_COMMAND, MAKEWPARAM(4711, BN_CLICKED), 0), 1);
    EXPECT_EQ(proc(hDlg, WM_COMMAND, MAKEWPARAM(IDC_CASCADED_DMOS, LBN_SELCHANGE), 0), 1);
    EXPECT_EQ(proc(hDlg, WM_USER + 5, 0, 0), 0);

    // A frame that makes the page a control parent gets it so.
    SetWindowLongW(hDlg, GWL_EXSTYLE, 0);
    EXPECT_EQ(GetWindowLongW(hDlg, GWL_EXSTYLE) & WS_EX_CONTROLPARENT, LONG(WS_EX_CONTROLPARENT));
    EXPECT_TRUE(m_boxes.empty());
}

TEST_F(PageTest, TranslateAcceleratorOffersKeysAndMouseToTheDialog) {
    MSG msg{m_frame, WM_KEYDOWN, VK_TAB, 0, 0, {0, 0}};
    EXPECT_EQ(m_page->TranslateAccelerator(&msg), S_FALSE);   // no dialog yet
    EXPECT_EQ(m_page->TranslateAccelerator(nullptr), E_POINTER);
    Open();
    HWND hCascaded = Item(IDC_CASCADED_DMOS);

    // Tab walks the tab stops in template order; the radio buttons have none.
    SetFocus(hCascaded);
    std::vector<int> visited;
    // There are six tab stops, so six steps from the chain's list lead through the other five and
    // back to where the walk began.
    for (int i = 0; i < 6; ++i) {
        msg = MSG{GetFocus(), WM_KEYDOWN, VK_TAB, 0, 0, {0, 0}};
        ASSERT_EQ(m_page->TranslateAccelerator(&msg), S_OK);
        visited.push_back(GetDlgCtrlID(GetFocus()));
    }
    EXPECT_EQ(visited, (std::vector<int>{IDC_APPEND, IDC_REMOVE_ALL, IDC_AVAILABLE_DMOS, IDC_INSERT, IDC_REMOVE,
                                         IDC_CASCADED_DMOS}));

    struct Case {
        UINT message;
        HWND target;
        HRESULT expected;
    };
    // The table tests both conditions: the kind of message and the window it is for. WM_UNICHAR is
    // 0x0109 and WM_MOUSEWHEEL 0x020A, so together with 0x0108 and 0x020B the rows pin the upper
    // ends of the key and mouse ranges.
    const Case cases[] = {
        {WM_KEYUP, hCascaded, S_OK},
        {0x0108, hCascaded, S_OK},
        {WM_UNICHAR, hCascaded, S_FALSE},   // outside both ranges: the dialog is not asked
        {WM_LBUTTONDOWN, hCascaded, S_OK},
        {WM_MOUSEWHEEL, Dialog(), S_OK},
        {0x020B, hCascaded, S_FALSE},
        {WM_COMMAND, Dialog(), S_FALSE},
        {WM_KEYDOWN, m_frame, S_FALSE},   // not the dialog's window
    };
    for (const Case& c : cases) {
        msg = MSG{c.target, c.message, 0, 0, 0, {0, 0}};
        EXPECT_EQ(m_page->TranslateAccelerator(&msg), c.expected) << std::hex << c.message;
    }
}

TEST_F(PageTest, HelpAsksForAPopupOfTheEmptyHelpFile) {
    struct Request {
        HWND hWnd;
        std::string file;
        UINT command;
        ULONG_PTR data;
    };
    std::vector<Request> requests;
    // The handler is a plain function pointer, so the lambda captures nothing and reaches the list
    // through the context. It answers FALSE, yet Help is still expected to return S_OK: a failed
    // help call is not reported to the frame.
    QvxSetHelpHandler(
        [](void* context, HWND hWnd, const char* file, UINT command, ULONG_PTR data) -> BOOL {
            static_cast<std::vector<Request>*>(context)->push_back({hWnd, file ? file : "<null>", command, data});
            return FALSE;
        },
        &requests);
    Open();
    EXPECT_EQ(m_page->Help(u"C:\\Help"), S_OK);
    EXPECT_EQ(m_page->Help(nullptr), S_OK);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].hWnd, Dialog());
    // The path is the given directory, a backslash and the page's help file name, which is empty.
    // A null directory counts as empty, so the second request holds the backslash alone.
    EXPECT_EQ(requests[0].file, "C:\\Help\\");
    EXPECT_EQ(requests[0].command, UINT(HELP_CONTEXTPOPUP));
    EXPECT_EQ(requests[0].data, 0u);
    EXPECT_EQ(requests[1].file, "\\");
}

// --- The chain editor --------------------------------------------------------------

TEST_F(PageTest, DialogLayoutFollowsTheTemplate) {
    Open();
    struct Control {
        int id;
        const char* text;
        DWORD style;   // all bits but WS_CHILD | WS_VISIBLE
        // Despite the field names of RECT, right and bottom hold a width and a height here, as in
        // a dialog template.
        RECT units;
    };
    constexpr DWORD kList = WS_VSCROLL | WS_BORDER | WS_TABSTOP | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT;
    constexpr DWORD kPush = WS_TABSTOP | BS_DEFPUSHBUTTON;
    const Control controls[] = {
        {IDC_CASCADED_DMOS, "", kList, {7, 16, 123, 158}},
        {0xFFFF, "Cascaded DMOs", WS_GROUP | SS_LEFT, {7, 6, 57, 8}},
        {IDC_APPEND, "Append <---", kPush, {134, 42, 49, 14}},
        {IDC_REMOVE_ALL, "Remove All", kPush, {134, 102, 49, 14}},
        {IDC_AVAILABLE_DMOS, "", kList, {188, 16, 123, 111}},
        {0xFFFF, "Available DMOs", WS_GROUP | SS_LEFT, {188, 6, 51, 8}},
        {IDC_AUDIO_EFFECT, "Audio Effect", BS_AUTORADIOBUTTON, {187, 129, 55, 11}},
        {IDC_AUDIO_DECODER, "Audio Decoder", BS_AUTORADIOBUTTON, {187, 140, 60, 11}},
        {IDC_AUDIO_ENCODER, "Audio Encoder", BS_AUTORADIOBUTTON, {187, 151, 62, 11}},
        {IDC_AUDIO_CAPTURE_EFFECT, "Audio Capture Effect", BS_AUTORADIOBUTTON, {187, 162, 84, 11}},
        {IDC_VIDEO_EFFECT, "Video Effect", BS_AUTORADIOBUTTON, {249, 129, 55, 11}},
        {IDC_VIDEO_DECODER, "Video Decoder", BS_AUTORADIOBUTTON, {249, 140, 60, 11}},
        {IDC_VIDEO_ENCODER, "Video Encoder", BS_AUTORADIOBUTTON, {249, 151, 62, 11}},
        {IDC_INSERT, "Insert <---", kPush, {134, 62, 49, 14}},
        {IDC_REMOVE, "--> Remove", kPush, {134, 82, 49, 14}},
    };
    HWND hDlg = Dialog();
    // The visible bit is masked out because Open has already shown the dialog.
    EXPECT_EQ(DWORD(GetWindowLongW(hDlg, GWL_STYLE)) & ~DWORD(WS_VISIBLE), DWORD(WS_CHILD | DS_SETFONT));
    RECT dlg;
    GetWindowRect(hDlg, &dlg);
    HWND h = GetWindow(hDlg, GW_CHILD);
    for (const Control& c : controls) {
        SCOPED_TRACE(c.text);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GetDlgCtrlID(h), c.id);
        char text[64];
        GetWindowTextA(h, text, sizeof(text));
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(DWORD(GetWindowLongW(h, GWL_STYLE)), c.style | WS_CHILD | WS_VISIBLE);
        // Width and height are turned into edges before the conversion to pixels: {134, 42, 49,
        // 14} becomes 134, 42, 183, 56, and its left edge is 134 * 6 / 4 = 201 pixels.
        RECT want{c.units.left, c.units.top, c.units.left + c.units.right, c.units.top + c.units.bottom};
        MapDialogRect(hDlg, &want);
        RECT got;
        GetWindowRect(h, &got);
        EXPECT_EQ(got.left - dlg.left, want.left);
        EXPECT_EQ(got.top - dlg.top, want.top);
        // The siblings are walked in the order the template created them, so the table's order is
        // checked too. The null after the loop shows that the dialog has no further control.
        h = GetWindow(h, GW_HWNDNEXT);
    }
    EXPECT_EQ(h, nullptr);
}

TEST_F(PageTest, OpeningListsTheChainAndTheAudioEffects) {
    // The chain is built through the manager before the page opens, so the list can only be right
    // if activation reads it from the container.
    ASSERT_EQ(m_manager->AppendDmoByClsid(kPcmGain, "first", nullptr, 0, 0, nullptr, nullptr), S_OK);
    ASSERT_EQ(m_manager->AppendDmoByClsid(kPcmGain, nullptr, nullptr, 0, 0, nullptr, nullptr), S_OK);
    Open();
    EXPECT_EQ(Chain(), (Names{"first", "<none>"}));
    EXPECT_EQ(Cascaded(), (Names{"first", "<unknown object>"}));   // the unnamed node
    const Names effects = Enumerated(DMOCATEGORY_AUDIO_EFFECT);
    ASSERT_EQ(effects.size(), 4u);
    EXPECT_EQ(Available(), effects);
    // Registered names arrive in the narrow character set.
    EXPECT_NE(std::find(effects.begin(), effects.end(), "\xC3\x89" "cho"), effects.end());
    EXPECT_EQ(IsDlgButtonChecked(Dialog(), IDC_AUDIO_EFFECT), UINT(BST_CHECKED));
    // This walks a range of resource ids and so relies on the radio button ids being consecutive,
    // with IDC_AUDIO_EFFECT, the checked one, outside the range.
    for (int id = IDC_AUDIO_DECODER; id <= IDC_VIDEO_ENCODER; ++id)
        EXPECT_EQ(IsDlgButtonChecked(Dialog(), id), UINT(BST_UNCHECKED)) << id;
    EXPECT_EQ(Selection(IDC_CASCADED_DMOS), LB_ERR);
    EXPECT_EQ(Selection(IDC_AVAILABLE_DMOS), LB_ERR);

    // Another activation starts over with the default category.
    ASSERT_TRUE(Click(IDC_VIDEO_DECODER));
    ASSERT_EQ(m_page->Deactivate(), S_OK);
    // The chain is changed while no dialog exists. The next activation has to read it again and
    // not show what it listed before.
    ASSERT_EQ(m_manager->RemoveDmo(1), S_OK);
    Activate();
    ExpectChain({"first"});
    EXPECT_EQ(Available(), effects);
    EXPECT_EQ(IsDlgButtonChecked(Dialog(), IDC_AUDIO_EFFECT), UINT(BST_CHECKED));
    EXPECT_EQ(IsDlgButtonChecked(Dialog(), IDC_VIDEO_DECODER), UINT(BST_UNCHECKED));
}

TEST_F(PageTest, EachRadioButtonListsItsCategory) {
    Open();
    struct Category {
        int id;
        const GUID* category;
        size_t count;
    };
    // The audio effects come last because that button is checked when the page opens; placed here,
    // its click is a real change of category and not a repeat.
    const Category categories[] = {
        {IDC_VIDEO_DECODER, &DMOCATEGORY_VIDEO_DECODER, 1},
        {IDC_AUDIO_DECODER, &DMOCATEGORY_AUDIO_DECODER, 0},
        {IDC_AUDIO_ENCODER, &DMOCATEGORY_AUDIO_ENCODER, 0},
        {IDC_AUDIO_CAPTURE_EFFECT, &DMOCATEGORY_AUDIO_CAPTURE_EFFECT, 1},
        {IDC_VIDEO_EFFECT, &DMOCATEGORY_VIDEO_EFFECT, 0},
        {IDC_VIDEO_ENCODER, &DMOCATEGORY_VIDEO_ENCODER, 0},
        {IDC_AUDIO_EFFECT, &DMOCATEGORY_AUDIO_EFFECT, 4},
    };
    for (const Category& c : categories) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(Click(c.id));
        EXPECT_EQ(Available(), Enumerated(*c.category));
        EXPECT_EQ(Available().size(), c.count);
        // Checking one button must clear the others, so the state of the whole group is compared
        // after each click.
        for (const Category& other : categories)
            EXPECT_EQ(IsDlgButtonChecked(Dialog(), other.id), UINT(other.id == c.id ? BST_CHECKED : BST_UNCHECKED));
    }

    // Clicking the checked button again rebuilds the list: the selection goes.
    ASSERT_TRUE(Select(IDC_AVAILABLE_DMOS, 2));
    ASSERT_TRUE(Click(IDC_AUDIO_EFFECT));
    EXPECT_EQ(Available(), Enumerated(DMOCATEGORY_AUDIO_EFFECT));
    EXPECT_EQ(Selection(IDC_AVAILABLE_DMOS), LB_ERR);
    // A DMO registered after the last listing shows up at the next one.
    Register(u"Late Gain", MakeClsid(9), DMOCATEGORY_VIDEO_EFFECT, Only(kPcm));
    // The click enumerates the registry again; a list kept from an earlier visit would not contain
    // the new entry.
    ASSERT_TRUE(Click(IDC_VIDEO_EFFECT));
    EXPECT_EQ(Available(), Names{"Late Gain"});
    EXPECT_TRUE(m_boxes.empty());
}

// The sample DMOs, entered in the DMO registry by their own module, are
// listed in registry order and appended through the registry like any other.
TEST_F(PageTest, SampleDmosRegisteredByTheirModuleAreListedAndAppended) {
    HMODULE hSamples = LoadLibraryA(QVX_SAMPLES_MODULE_PATH);
    ASSERT_NE(hSamples, nullptr);
    using EntryPoint = HRESULT(STDAPICALLTYPE*)();
    // The detour through void (*)() is the usual way to convert between unlike function pointer
    // types without a compiler warning.
    auto registerServer = reinterpret_cast<EntryPoint>(reinterpret_cast<void (*)()>(GetProcAddress(hSamples, "DllRegisterServer")));
    auto unregisterServer = reinterpret_cast<EntryPoint>(reinterpret_cast<void (*)()>(GetProcAddress(hSamples, "DllUnregisterServer")));
    ASSERT_NE(registerServer, nullptr);
    ASSERT_NE(unregisterServer, nullptr);
    ASSERT_EQ(registerServer(), S_OK);

    Open();
    const Names effects = Enumerated(DMOCATEGORY_AUDIO_EFFECT);
    EXPECT_EQ(Available(), effects);
    // Only the presence of the samples is checked, because the four effects registered by the
    // fixture stand in the same category.
    for (const char* name : {"QVX Sample Gain", "QVX Sample Feedback Delay", "QVX Sample Block DC Remover",
                             "QVX Sample Stereo To Mono", "QVX Sample Copy"})
        EXPECT_NE(std::find(effects.begin(), effects.end(), name), effects.end()) << name;

    Pick("QVX Sample Gain");
    ASSERT_TRUE(Click(IDC_APPEND));
    ExpectChain({"QVX Sample Gain"});
    EXPECT_EQ(Cascaded(), Names{"QVX Sample Gain"});
    EXPECT_TRUE(m_boxes.empty());

    // The order matters: the container still holds a DMO whose code is in this module, so the
    // chain is emptied before the library can go. COM is then asked to drop libraries it no longer
    // needs, and last the test gives up its own handle.
    ASSERT_EQ(m_page->Deactivate(), S_OK);
    ASSERT_EQ(m_manager->RemoveAllDmos(), S_OK);
    EXPECT_EQ(unregisterServer(), S_OK);
    CoFreeUnusedLibraries();
    FreeLibrary(hSamples);
}

TEST_F(PageTest, AppendInsertAndRemoveEditTheContainerAtOnce) {
    Open();
    const Names available = Available();

    Pick("Pcm Gain");
    const LRESULT picked = Selection(IDC_AVAILABLE_DMOS);
    ASSERT_TRUE(Click(IDC_APPEND));
    ExpectChain({"Pcm Gain"});
    EXPECT_EQ(Available(), available);                   // keeps its content
    EXPECT_EQ(Selection(IDC_AVAILABLE_DMOS), picked);    // and its selection
    // No new Pick is needed, because a successful edit keeps the selection in the available list
    // while the chain's list is rebuilt without one.
    ASSERT_TRUE(Click(IDC_APPEND));
    ExpectChain({"Pcm Gain", "Pcm Gain"});
    EXPECT_EQ(Selection(IDC_CASCADED_DMOS), LB_ERR);

    // Insert before the selected node: it takes that position.
    Pick("\xC3\x89" "cho");
    ASSERT_TRUE(Select(IDC_CASCADED_DMOS, 1));
    ASSERT_TRUE(Click(IDC_INSERT));
    // The chain was [Pcm Gain, Pcm Gain] with item 1 selected, so the new node becomes item 1 and
    // the old one moves to 2. The next insert at item 0 shifts everything by one.
    ExpectChain({"Pcm Gain", "\xC3\x89" "cho", "Pcm Gain"});
    ASSERT_TRUE(Select(IDC_CASCADED_DMOS, 0));
    ASSERT_TRUE(Click(IDC_INSERT));
    ExpectChain({"\xC3\x89" "cho", "Pcm Gain", "\xC3\x89" "cho", "Pcm Gain"});
    EXPECT_EQ(Selection(IDC_CASCADED_DMOS), LB_ERR);   // the rebuilt list has no selection

    // Remove the selected node; a remove needs a fresh selection.
    ASSERT_TRUE(Select(IDC_CASCADED_DMOS, 2));
    ASSERT_TRUE(Click(IDC_REMOVE));
    ExpectChain({"\xC3\x89" "cho", "Pcm Gain", "Pcm Gain"});
    // The list was rebuilt by the previous removal and has no selection, so this click must change
    // nothing. It guards against an editor that remembers the last index.
    ASSERT_TRUE(Click(IDC_REMOVE));
    ExpectChain({"\xC3\x89" "cho", "Pcm Gain", "Pcm Gain"});

    // A converter lets a float DMO follow.
    Pick("To Float");
    // Float Gain accepts only float input and the chain gives PCM up to here, so the converter
    // must be appended first.
    ASSERT_TRUE(Click(IDC_APPEND));
    Pick("Float Gain");
    ASSERT_TRUE(Click(IDC_APPEND));
    ExpectChain({"\xC3\x89" "cho", "Pcm Gain", "Pcm Gain", "To Float", "Float Gain"});

    ASSERT_TRUE(Click(IDC_REMOVE_ALL));
    ExpectChain({});
    ASSERT_TRUE(Click(IDC_REMOVE_ALL));   // on an empty chain: fine, and silent
    ExpectChain({});
    EXPECT_TRUE(m_boxes.empty());
    // Edits reach the container at once, so there is nothing to apply and the page does not become
    // dirty.
    EXPECT_EQ(m_page->IsPageDirty(), S_FALSE);
}

// The frame lets go of the page on another thread while the dialog is in
// the middle of an edit: the page lives until the handler is done with it.
TEST_F(PageTest, ALastReleaseOnAnotherThreadWaitsForTheRunningHandler) {
    for (const bool deactivate : {false, true}) {
        SCOPED_TRACE(deactivate ? "Deactivate, then Release" : "Release alone");
        // Each turn makes its own page, because Detach below gives away the reference that m_page
        // held.
        ASSERT_EQ(CQvxContainerDMOprop::CreateInstance(nullptr, IID_IPropertyPage, m_page.PutVoid()), S_OK);
        const char* name = deactivate ? "Slow Gain 2" : "Slow Gain 1";
        // The entry from the first turn stays registered until TearDown, so the second turn needs
        // another name and another CLSID for Pick and the creation to be unambiguous.
        Register(deactivate ? u"Slow Gain 2" : u"Slow Gain 1", deactivate ? MakeClsid(0x21) : MakeClsid(0x20),
                 DMOCATEGORY_AUDIO_EFFECT, Only(kPcm));
        Open();
        Pick(name);
        // Detach hands over the reference without releasing it, so the Release on the other thread
        // is the last one a client makes.
        IPropertyPage* pPage = m_page.Detach();
        HWND hDlg = Dialog();
        // This runs when the container creates the DMO, that is, in the middle of the Append
        // handler. The join lets Release return before the handler continues; a Release that
        // blocked until the handler ended would hang here, so the handler itself has to keep the
        // page alive.
        LastRegistered().onCreate = [&] {
            std::thread other([&] {
                if (deactivate) pPage->Deactivate();
                pPage->Release();
            });
            other.join();
        };
        ASSERT_TRUE(Click(IDC_APPEND));
        // The callback refers to locals of this turn, so it is removed before they go out of
        // scope.
        LastRegistered().onCreate = nullptr;
        // The click has returned, so the handler has given up the page as well and no page object
        // may remain. The edit it was making still has to have reached the chain.
        EXPECT_EQ(QvxLivePageObjects(), 0);
        Names chain = Chain();
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.back(), name);
        // Release alone leaves the dialog to its parent, so a window that is still there is
        // destroyed by hand. Otherwise Dialog() could find the old one in the next turn.
        if (IsWindow(hDlg)) DestroyWindow(hDlg);
        m_manager->RemoveAllDmos();
    }
}

TEST_F(PageTest, RemovingTheOnlyDmoEmptiesTheChain) {
    Open();
    Pick("Pcm Gain");
    ASSERT_TRUE(Click(IDC_APPEND));
    ASSERT_TRUE(Select(IDC_CASCADED_DMOS, 0));
    ASSERT_TRUE(Click(IDC_REMOVE));
    ExpectChain({});
    EXPECT_TRUE(m_boxes.empty());
}

TEST_F(PageTest, RefusedEditsShowTheirMessageAndLeaveBothLists) {
    Open();
    // Pcm Gain -> To Float -> Float Gain: only the converter joins them.
    for (const char* name : {"Pcm Gain", "To Float", "Float Gain"}) {
        Pick(name);
        ASSERT_TRUE(Click(IDC_APPEND));
    }
    const Names chain = {"Pcm Gain", "To Float", "Float Gain"};
    ExpectChain(chain);
    const Names available = Available();

    struct Case {
        const char* what;
        const char* pick;   // available DMO to select, if any
        int cascaded;       // chain item to select, -1 for none
        int button;
        const char* text;
    };
    // The first case would put a PCM input behind a float output, the second a float output in
    // front of a PCM input. The third would make Pcm Gain and Float Gain direct neighbours.
    const Case cases[] = {
        {"a PCM DMO after the float one", "Pcm Gain", -1, IDC_APPEND, kAppendRefused},
        {"a float DMO before the PCM one", "Float Gain", 0, IDC_INSERT, kInsertRefused},
        {"the converter between them", nullptr, 1, IDC_REMOVE, kRemoveRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_boxes.clear();
        if (c.pick) Pick(c.pick);
        // The last case picks nothing and inherits the selection of the case before it, so the
        // index is read here and not assumed.
        const LRESULT pickedAt = Selection(IDC_AVAILABLE_DMOS);
        if (c.cascaded >= 0) {
            ASSERT_TRUE(Select(IDC_CASCADED_DMOS, c.cascaded));
        }
        ASSERT_TRUE(Click(c.button));
        ASSERT_EQ(m_boxes.size(), 1u);
        EXPECT_EQ(m_boxes[0].owner, Dialog());
        EXPECT_EQ(m_boxes[0].text, c.text);
        EXPECT_TRUE(m_boxes[0].hasCaption);
        // The caption is expected to be an empty string and not null; with null, Windows would
        // show its default title.
        EXPECT_EQ(m_boxes[0].caption, "");
        EXPECT_EQ(m_boxes[0].flags, UINT(MB_OK));
        ExpectChain(chain);
        EXPECT_EQ(Available(), available);
        EXPECT_EQ(Selection(IDC_AVAILABLE_DMOS), pickedAt);
        // A refused edit does not rebuild the chain's list, so the selection survives. After a
        // successful one it would be LB_ERR.
        EXPECT_EQ(Selection(IDC_CASCADED_DMOS), c.cascaded >= 0 ? c.cascaded : LB_ERR);
    }
}

TEST_F(PageTest, ButtonsWithoutWhatTheyNeedDoNothing) {
    Open();
    // Nothing selected anywhere, and an empty chain to insert into.
    for (int button : {IDC_APPEND, IDC_INSERT, IDC_REMOVE}) ASSERT_TRUE(Click(button));
    Pick("Pcm Gain");
    // A DMO is picked, but an empty chain has no node to insert before, so Insert does nothing and
    // does not fall back to appending.
    ASSERT_TRUE(Click(IDC_INSERT));
    ExpectChain({});

    ASSERT_TRUE(Click(IDC_APPEND));
    ExpectChain({"Pcm Gain"});
    // A chain selection without an available one, and the other way round.
    ASSERT_TRUE(Click(IDC_AUDIO_EFFECT));
    // The click on the radio button above rebuilt the available list and dropped its selection, so
    // now only the chain has one and neither Append nor Insert has a DMO to work with.
    ASSERT_TRUE(Select(IDC_CASCADED_DMOS, 0));
    ASSERT_TRUE(Click(IDC_APPEND));
    ASSERT_TRUE(Click(IDC_INSERT));
    ExpectChain({"Pcm Gain"});

    // Double clicks in either list are no commands.
    Pick("Pcm Gain");
    ASSERT_TRUE(QvxDoubleClickListItem(Item(IDC_AVAILABLE_DMOS), int(Selection(IDC_AVAILABLE_DMOS))));
    ASSERT_TRUE(QvxDoubleClickListItem(Item(IDC_CASCADED_DMOS), 0));
    ExpectChain({"Pcm Gain"});

    // A command with the append id and code 0 appends, from wherever it comes.
    SendMessageW(Dialog(), WM_COMMAND, MAKEWPARAM(IDC_APPEND, BN_CLICKED), 0);
    ExpectChain({"Pcm Gain", "Pcm Gain"});
    // BN_CLICKED is 0, so the command above counted as a click although it named no control. With
    // the same id and another notification code nothing is appended, and the chain stays at two.
    SendMessageW(Dialog(), WM_COMMAND, MAKEWPARAM(IDC_APPEND, LBN_DBLCLK), 0);
    EXPECT_EQ(Chain().size(), 2u);
    EXPECT_TRUE(m_boxes.empty());
}

TEST_F(PageTest, WithoutAContainerTheListsOpenAndTheButtonsRest) {
    FakeUnknown* plain = FakeUnknown::Create();
    IUnknown* objects[] = {plain};
    EXPECT_EQ(m_page->SetObjects(1, objects), E_NOINTERFACE);
    plain->Release();
    // Activate is called directly because Open requires SetObjects to succeed, which it does not
    // for an object that is no container.
    Activate();
    EXPECT_EQ(Available(), Enumerated(DMOCATEGORY_AUDIO_EFFECT));
    EXPECT_EQ(Cascaded(), Names{});
    ASSERT_TRUE(Select(IDC_AVAILABLE_DMOS, 0));
    for (int button : {IDC_APPEND, IDC_INSERT, IDC_REMOVE, IDC_REMOVE_ALL}) ASSERT_TRUE(Click(button));
    EXPECT_EQ(Cascaded(), Names{});
    EXPECT_TRUE(m_boxes.empty());
}

TEST_F(PageTest, EditorPassesTheEntryAndJudgesByTheSign) {
    RecordingManager recorder;
    recorder.names = {std::string("one"), std::nullopt, std::string("three")};
    Open(&recorder);
    EXPECT_EQ(Cascaded(), (Names{"one", "<unknown object>", "three"}));
    // The literal is split because a hex escape takes in all the hex digits that follow it, and
    // the "c" of "cho" is one.
    const std::string echo = "\xC3\x89" "cho";
    Pick(echo);
    const LRESULT echoAt = Selection(IDC_AVAILABLE_DMOS);
    ASSERT_GE(echoAt, 0);

    // The entry's class and narrow name, no out pointer, streams 0, no types.
    ASSERT_TRUE(Click(IDC_APPEND));
    // After the append the list reads one, unnamed, three, echo. Inserting at 2 puts the new node
    // before "three", and removing item 1 then takes out the unnamed node.
    ASSERT_TRUE(Select(IDC_CASCADED_DMOS, 2));
    ASSERT_TRUE(Click(IDC_INSERT));
    ASSERT_TRUE(Select(IDC_CASCADED_DMOS, 1));
    ASSERT_TRUE(Click(IDC_REMOVE));
    ASSERT_TRUE(Click(IDC_REMOVE_ALL));
    ASSERT_EQ(recorder.calls.size(), 4u);
    for (int i : {0, 1}) {
        const RecordingManager::Call& c = recorder.calls[i];
        EXPECT_TRUE(IsEqualCLSID(c.clsid, kEcho)) << c.op;
        EXPECT_EQ(c.name, echo);
        EXPECT_FALSE(c.outPointer);
        EXPECT_EQ(c.inputStream, 0u);
        EXPECT_EQ(c.outputStream, 0u);
        EXPECT_FALSE(c.inputType || c.outputType);
    }
    EXPECT_EQ(recorder.calls[0].op, "append");
    EXPECT_EQ(recorder.calls[1].op, "insert");
    EXPECT_EQ(recorder.calls[1].position, 2u);
    EXPECT_EQ(recorder.calls[2].op, "remove");
    EXPECT_EQ(recorder.calls[2].position, 1u);
    EXPECT_EQ(recorder.calls[3].op, "remove all");
    EXPECT_TRUE(m_boxes.empty());

    // Any success code counts as success, any failure as a refusal.
    recorder.names = {std::string("kept")};
    // S_FALSE is a success code, so the editor must refresh its list. That refresh is also how the
    // dialog learns of the names that were replaced directly in the recorder above.
    recorder.result = S_FALSE;
    ASSERT_TRUE(Click(IDC_APPEND));
    EXPECT_EQ(Cascaded(), (Names{"kept", echo}));
    recorder.result = E_FAIL;
    ASSERT_TRUE(Click(IDC_REMOVE_ALL));
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, kRemoveAllRefused);
    EXPECT_EQ(Cascaded(), (Names{"kept", echo}));

    // A name that cannot be read ends the list there.
    recorder.result = S_OK;
    // The append makes four names, a, b, c and the new one. Reading number 2 fails with
    // E_OUTOFMEMORY, so the list shows a and b, although more nodes follow, and no message appears
    // for it.
    recorder.failNameAt = 2;
    recorder.names = {std::string("a"), std::string("b"), std::string("c")};
    ASSERT_TRUE(Click(IDC_APPEND));
    EXPECT_EQ(Cascaded(), (Names{"a", "b"}));

    // The manager reference goes with the page, not with Deactivate.
    ASSERT_EQ(m_page->Deactivate(), S_OK);
    // The count of 2 is the test's own reference and the page's. Only releasing the page brings it
    // to 1, so the same page can be activated again without another SetObjects.
    EXPECT_EQ(recorder.RefCount(), 2);
    m_page.Reset();
    EXPECT_EQ(recorder.RefCount(), 1);
}

// --- The module ---------------------------------------------------------------------

TEST_F(PageTest, ModuleServesThePageFromItsOwnResources) {
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
    auto pfn = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(m_hModule, "DllGetClassObject")));
    ASSERT_NE(pfn, nullptr);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(pfn(CLSID_QvxContainerDMOprop, IID_IClassFactory, factory.PutVoid()), S_OK);
    ComPtr<IPropertyPage> page;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPropertyPage, page.PutVoid()), S_OK);
    Outer outer;
    // COM allows an aggregated object to be created only through IUnknown, so asking for
    // IPropertyPage with an outer object is refused. The non-null start value proves that the out
    // pointer is cleared.
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IPropertyPage, &pv), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(pv, nullptr);
    factory.Reset();

    // The module's copy of the page finds the module's resources by itself.
    QvxSetResourceInstance(GetModuleHandleW(nullptr));
    PROPPAGEINFO info{};
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(Narrow(info.pszTitle), "Quorvex Container DMO");
    EXPECT_EQ(info.size.cx, 477);
    CoTaskMemFree(info.pszTitle);
    CoTaskMemFree(info.pszDocString);
    CoTaskMemFree(info.pszHelpFile);
    // The container belongs to this program and the page to the module's copy of the code, so the
    // two can meet only through their interfaces.
    IUnknown* objects[] = {m_container.Get()};
    ASSERT_EQ(page->SetObjects(1, objects), S_OK);
    const RECT r{0, 0, 477, 283};
    ASSERT_EQ(page->Activate(m_frame, &r, FALSE), S_OK);
    EXPECT_EQ(Available(), Enumerated(DMOCATEGORY_AUDIO_EFFECT));
    ASSERT_EQ(page->Deactivate(), S_OK);
}

namespace {

// The resources of a compiled resource file (.res): (type, name) -> bytes,
// ids as "#n".
std::map<std::pair<std::string, std::string>, std::string> ReadResFile(const std::string& bytes) {
    std::map<std::pair<std::string, std::string>, std::string> out;
    // Values are read as little-endian bytes. The casts to unsigned char keep a byte of 0x80 or
    // more from being sign-extended and spoiling the upper bits.
    auto word = [&](size_t p) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[p]) |
                                     (static_cast<unsigned char>(bytes[p + 1]) << 8));
    };
    auto dword = [&](size_t p) { return word(p) | (word(p + 2) << 16); };
    // Reads a type or a name and moves the position past it. The word 0xFFFF announces a numeric
    // id in the next word, 4 bytes in all; otherwise the text is a run of 16-bit characters ended
    // by a zero word, which is skipped as well.
    auto id = [&](size_t* p) {
        std::string s;
        if (word(*p) == 0xFFFF) {
            s = "#" + std::to_string(word(*p + 2));
            *p += 4;
            return s;
        }
        for (; word(*p); *p += 2) s += static_cast<char>(word(*p));
        *p += 2;
        return s;
    };
    size_t pos = 0;
    // The condition covers just the two size fields; the rest of an entry is read on the
    // assumption that the file is well formed, as the resource compiler's output is.
    while (pos + 8 <= bytes.size()) {
        const size_t dataSize = dword(pos), headerSize = dword(pos + 4);
        size_t p = pos + 8;
        std::string type = id(&p);
        std::string name = id(&p);
        // The header size counts from the start of the entry, so the remaining header fields are
        // skipped without being read. Entries without data, such as the empty one that opens a
        // .res file, are left out.
        if (dataSize) out[{type, name}] = bytes.substr(pos + headerSize, dataSize);
        // Entries start on multiples of 4. For an entry at 32 with a 32-byte header and 5 bytes of
        // data the end is 69, and (69 + 3) & ~3 gives 72.
        pos = (pos + headerSize + dataSize + 3) & ~size_t(3);
    }
    return out;
}

}  // namespace

// The resource script is the one source of both builds: the resources the
// Windows resource compiler makes of it are those the module carries here.
TEST_F(PageTest, ModuleResourcesAreThoseTheWindowsBuildCompiles) {
    // The directory is derived from the path the compiler recorded for this source. If that path
    // is relative, it holds only when the test runs in the directory the build used.
    const std::string source = __FILE__;
    const std::string dir = source.substr(0, source.rfind('/')) + "/../resources";
    const std::string res = TempDir() + "/module.res";
    // The compiler runs inside the resource directory so that the relative file names in the
    // script resolve.
    const std::string command = "cd '" + dir + "' && i686-w64-mingw32-windres -O res -o '" + res +
                                "' QvxContainerDMO.rc 2>&1";
    // A machine without this tool skips the test; a tool that is present but fails to compile the
    // script is an error.
    if (system("i686-w64-mingw32-windres --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no windres";
    ASSERT_EQ(system(command.c_str()), 0);
    std::ifstream in(res, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const auto compiled = ReadResFile(s.str());
    // These two must have been found, so that a file that was empty or wrongly split cannot pass
    // by leaving the loop below nothing to compare.
    ASSERT_EQ(compiled.count({"#5", "#103"}), 1u);
    ASSERT_EQ(compiled.count({"#6", "#1"}), 1u);
    for (const auto& [key, bytes] : compiled) {
        SCOPED_TRACE(key.first + " " + key.second);
        // The characters can be widened one by one because the keys are plain ASCII, and
        // FindResourceW reads a string such as "#5" as the numeric id 5.
        const std::u16string type(key.first.begin(), key.first.end()), name(key.second.begin(), key.second.end());
        HRSRC hRes = FindResourceW(m_hModule, name.c_str(), type.c_str());
        ASSERT_NE(hRes, nullptr);
        const void* data = LockResource(LoadResource(m_hModule, hRes));
        // The sizes are asserted before the bytes are compared, so memcmp cannot run past the end
        // of the module's resource.
        ASSERT_EQ(SizeofResource(m_hModule, hRes), bytes.size());
        EXPECT_EQ(memcmp(data, bytes.data(), bytes.size()), 0);
    }
}

// --- Allocation failures ---------------------------------------------------------------

namespace {

// One page's life as a frame drives it, with the n-th allocation of one kind
// failing. Whatever fails must fail through the calls' own results: nothing
// thrown, nothing left behind.
struct PageRun {
    std::vector<std::string> faults;
    LRESULT chainAfterInsert = 0;

    void Run(HWND hFrame, IUnknown* pContainer) {
        try {
            ComPtr<IPropertyPage> page;
            // Failing to create the page is a proper outcome when an allocation is made to fail,
            // so it is no fault. The caller still checks that nothing was left behind.
            if (CQvxContainerDMOprop::CreateInstance(nullptr, IID_IPropertyPage, page.PutVoid()) != S_OK) return;
            IUnknown* objects[] = {pContainer};
            // The results of this and the following calls are ignored on purpose. Any of them may
            // fail in a run with an injected failure, and the later calls have to cope with what
            // the earlier ones left undone.
            page->SetObjects(1, objects);
            PROPPAGEINFO info = {};
            if (page->GetPageInfo(&info) == S_OK) {
                CoTaskMemFree(info.pszTitle);
                CoTaskMemFree(info.pszDocString);
                CoTaskMemFree(info.pszHelpFile);
            }
            const RECT r{5, 5, 482, 288};
            page->Activate(hFrame, &r, FALSE);
            page->Show(SW_SHOW);
            // Activation may have produced no dialog although it answered S_OK, so the clicks
            // depend on finding one.
            if (HWND hDlg = GetWindow(hFrame, GW_CHILD)) {
                QvxClickControl(GetDlgItem(hDlg, IDC_VIDEO_DECODER));
                QvxClickControl(GetDlgItem(hDlg, IDC_AUDIO_EFFECT));
                // An edit of each kind with the sample gain, then the chain
                // emptied again.
                QvxClickControl(GetDlgItem(hDlg, IDC_VIDEO_EFFECT));
                // Index 0 is the sample gain, because the calling test registers it as the only
                // DMO in the video effect category.
                QvxSelectListItem(GetDlgItem(hDlg, IDC_AVAILABLE_DMOS), 0);
                QvxClickControl(GetDlgItem(hDlg, IDC_APPEND));
                QvxSelectListItem(GetDlgItem(hDlg, IDC_CASCADED_DMOS), 0);
                QvxClickControl(GetDlgItem(hDlg, IDC_INSERT));
                // Read after one append and one insert, so an undisturbed run gives 2. The caller
                // uses this to confirm that the edits really took place.
                chainAfterInsert = SendMessageA(GetDlgItem(hDlg, IDC_CASCADED_DMOS), LB_GETCOUNT, 0, 0);
                QvxSelectListItem(GetDlgItem(hDlg, IDC_CASCADED_DMOS), 0);
                QvxClickControl(GetDlgItem(hDlg, IDC_REMOVE));
                QvxClickControl(GetDlgItem(hDlg, IDC_REMOVE_ALL));
            }
            page->Show(SW_HIDE);
            page->Deactivate();
        } catch (const std::exception& e) {
            // The page was released while the exception left the try block, so the caller's leak
            // counts apply to this case as well.
            faults.push_back(std::string("an exception escaped: ") + e.what());
        }
    }
};

}  // namespace

TEST_F(PageTest, EveryFailedAllocationOverActivateShowAndDeactivateFailsCleanly) {
    // The fixture's page is not used here, because each run creates and releases its own.
    m_page.Reset();
    // Refusals are answered without recording, which would allocate.
    QvxSetMessageBoxHandler([](void*, HWND, const char*, const char*, UINT) { return IDOK; }, nullptr);
    // The DMO the editor appends is a sample, whose code answers a shortage.
    std::vector<DWORD> cookies(GetSampleDmoCount());
    ASSERT_EQ(RegisterSampleDmoClassObjects(cookies.data()), S_OK);
    ASSERT_EQ(DMORegister(u"Sample Gain", *FindSampleDmo("gain")->pclsid, DMOCATEGORY_VIDEO_EFFECT, 0, 0, nullptr, 0,
                          nullptr),
              S_OK);
    ComPtr<IMediaObject> mo;
    ASSERT_EQ(m_container->QueryInterface(IID_IMediaObject, mo.PutVoid()), S_OK);
    // The container gets its types before the runs, so the edits in them have to agree with a
    // fixed PCM input and output.
    ASSERT_EQ(mo->SetInputType(0, kPcm.Get(), 0), S_OK);
    ASSERT_EQ(mo->SetOutputType(0, kPcm.Get(), 0), S_OK);
    // The destructor takes back the class registrations on each way out, including an ASSERT that
    // returns early. It is declared after the cookies and is therefore destroyed before them.
    struct Revoke {
        DWORD* p;
        ~Revoke() { RevokeSampleDmoClassObjects(p); }
    } revoke{cookies.data()};
    for (const bool taskMemory : {false, true}) {
        SCOPED_TRACE(taskMemory ? "task memory" : "operator new");
        auto count = [&] { return taskMemory ? QvxTaskMemAllocCount() : QvxNewCount(); };
        // A first run takes care of allocations that happen only once, on first use. Without it
        // they would be counted in the reference run and some of the positions tried below would
        // never be reached.
        PageRun warm;
        warm.Run(m_frame, m_container.Get());
        const unsigned long long before = count();
        PageRun reference;
        reference.Run(m_frame, m_container.Get());
        const long cAllocs = long(count() - before);
        ASSERT_TRUE(reference.faults.empty()) << reference.faults.front();
        // Both edits must have worked in the reference run; if the editor had given up early, the
        // count would cover fewer allocations and the loop would test less than it seems to.
        ASSERT_EQ(reference.chainAfterInsert, 2);
        ASSERT_GT(cAllocs, 0);

        std::map<std::string, std::vector<long>> found;
        // Each position is tried once: k = 1 fails the first allocation of the run, and k =
        // cAllocs the last one that the reference run made.
        for (long k = 1; k <= cAllocs; ++k) {
            // The baselines are read anew for every position, because the collected faults take
            // memory themselves and would otherwise show up as leaks in later turns.
            const LONG windows = QvxLiveWindowCount(), gdi = QvxLiveGdiObjectCount();
            const LONG locks = QvxModuleLockCount(), blocks = QvxTaskMemLiveBlocks();
            const long news = QvxNewLiveBlocks();
            PageRun run;
            if (taskMemory)
                QvxTaskMemFailAfter(k);
            else
                QvxFailNewAfter(k);
            run.Run(m_frame, m_container.Get());
            // Both kinds of failure are switched off before the checks, since the cleanup and the
            // recording of faults also allocate. If the run ended before position k, the failure
            // would still be waiting to strike there.
            QvxTaskMemFailAfter(0);
            QvxNewFailureDisarm();
            // When the failure hit a removal, DMOs may still be in the chain. They belong to the
            // container and not to the page, so they are taken out before the counts are compared.
            m_manager->RemoveAllDmos();
            // A dialog left behind is reported and then destroyed, so that the next turn does not
            // find it as the frame's first child and click in the wrong window.
            if (HWND hLeft = GetWindow(m_frame, GW_CHILD)) {
                run.faults.push_back("a dialog outlived Deactivate");
                DestroyWindow(hLeft);
            }
            if (QvxLiveWindowCount() != windows) run.faults.push_back("windows left behind");
            if (QvxLiveGdiObjectCount() != gdi) run.faults.push_back("GDI objects left behind");
            if (QvxModuleLockCount() != locks) run.faults.push_back("module locks left behind");
            if (QvxTaskMemLiveBlocks() != blocks) run.faults.push_back("task-memory blocks left behind");
            if (QvxNewLiveBlocks() != news) run.faults.push_back("operator-new blocks left behind");
            for (const std::string& f : run.faults) found[f].push_back(k);
        }
        // Positions with the same fault are reported together, so one mistake that shows at many
        // allocations gives one failure with the list of positions to try again.
        for (const auto& f : found) {
            std::ostringstream ks;
            for (long k : f.second) ks << ' ' << k;
            ADD_FAILURE() << f.first << " (" << f.second.size() << " of " << cAllocs << " positions:" << ks.str()
                          << ")";
        }
    }
}
