// Tests of the Linux platform's windowing: dialogs from binary templates,
// the predefined controls, message routing, keyboard navigation, the font
// metric, message boxes and string resources.
#include "kit/QvxTest.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "qvx_platform_hooks.h"
#include "qvx_resources.h"

namespace {

// Builds a DLGTEMPLATE in memory, laid out as a resource compiler does.
class TemplateBuilder {
public:
    // Writes the fixed header first: style, extended style, control count, x, y, cx, cy, then one
    // zero word each for menu, class and title. Point size and face follow only when face is
    // given, and DS_SETFONT is set in the same case, because that flag tells a reader of the
    // template whether those two fields are present.
    TemplateBuilder(DWORD style, short cx, short cy, const char16_t* face = nullptr, WORD points = 8) {
        Dword(style | (face ? DS_SETFONT : 0));
        Dword(0);
        // Remembers where the control count sits, which is byte 8 after the two dwords, so that
        // Control can raise it in place. The four words after it are the count itself, x, y and
        // then the size.
        m_countAt = m_bytes.size();
        Word(0);
        Word(0);
        Word(0);
        Word(static_cast<WORD>(cx));
        Word(static_cast<WORD>(cy));
        Word(0);   // menu
        Word(0);   // class
        Word(0);   // title
        if (face) {
            Word(points);
            String(face);
        }
    }
    // A control; the class is an atom when cls is null.
    TemplateBuilder& Control(const char16_t* cls, WORD atom, const char16_t* text, WORD id, DWORD style, short x,
                             short y, short cx, short cy) {
        while (m_bytes.size() % 4) m_bytes.push_back(0);
        // An item header has to start on a 4-byte boundary, hence the zero padding just before.
        // Without a font the header is 24 bytes long and needs none; with a font, the length of
        // the face name decides.
        Dword(style);
        Dword(0);
        for (short v : {x, y, cx, cy}) Word(static_cast<WORD>(v));
        Word(id);
        if (cls) {
            String(cls);
        } else {
            // 0xFFFF in place of the first character says that a class atom follows instead of a
            // name. The templates here pass 0x0080 for a button and 0x0082 for a static.
            Word(0xFFFF);
            Word(atom);
        }
        String(text);
        // Length of the creation data, none here. The word must still be written, or the next item
        // would be read from the wrong offset.
        Word(0);
        // Only the low byte of the count is read and written back, so a template can hold at most
        // 255 controls before the count wraps to 0.
        const WORD count = static_cast<WORD>(m_bytes[m_countAt] + 1);
        m_bytes[m_countAt] = static_cast<BYTE>(count);
        return *this;
    }
    // Points straight into m_bytes. A later Control call may reallocate the buffer, so fetch the
    // pointer after the last control has been added and keep the builder alive while it is in use.
    const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(m_bytes.data()); }
    const std::vector<BYTE>& Bytes() const { return m_bytes; }

private:
    // Low byte first, as binary templates are little-endian; Dword builds on this by writing its
    // low word first.
    void Word(WORD v) {
        m_bytes.push_back(static_cast<BYTE>(v));
        m_bytes.push_back(static_cast<BYTE>(v >> 8));
    }
    void Dword(DWORD v) {
        Word(static_cast<WORD>(v));
        Word(static_cast<WORD>(v >> 16));
    }
    // UTF-16 units with a closing zero word. An empty string is therefore a single zero word,
    // which is also how a template says that a control has no text.
    void String(const char16_t* s) {
        for (; *s; ++s) Word(*s);
        Word(0);
    }

    std::vector<BYTE> m_bytes;
    size_t m_countAt = 0;
};

constexpr DWORD kChildVisible = WS_CHILD | WS_VISIBLE;

// What a dialog procedure saw, and how it answers.
struct DialogLog {
    // Message numbers in order of arrival, including WM_INITDIALOG and those that came before it.
    std::vector<UINT> messages;
    std::vector<std::pair<WORD, WORD>> commands;   // (id, notification)
    // The lParam of each WM_COMMAND, at the same index as its entry in commands; for a control's
    // notification this is the control's window handle.
    std::vector<LPARAM> commandSources;
    // The wParam of WM_INITDIALOG, the control that the dialog proposes to focus.
    WPARAM initFocus = 0;
    // What the procedure returns for WM_INITDIALOG. TRUE accepts the proposed focus.
    INT_PTR initResult = TRUE;
    std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)> answer;   // replaces the default FALSE
};

// The log of a dialog being created, for the messages that come before
// WM_INITDIALOG hands over its own.
DialogLog* g_creating = nullptr;

INT_PTR CALLBACK LoggingDialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    // The creation parameter is the log's address. Keeping it in the dialog's own slot lets
    // several dialogs share this procedure while each records into its own log.
    if (uMsg == WM_INITDIALOG) SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
    auto* log = reinterpret_cast<DialogLog*>(GetWindowLongPtrW(hWnd, DWLP_USER));
    // Until WM_INITDIALOG has filled the slot it reads as null, so early messages such as
    // WM_SETFONT are recorded through g_creating. With neither set, as when a test passes 0 as the
    // parameter, the message goes unrecorded and is left to the defaults.
    if (!log) log = g_creating;
    if (!log) return FALSE;
    log->messages.push_back(uMsg);
    if (uMsg == WM_INITDIALOG) {
        // Returns here, before the answer callback is reached, so a test steers WM_INITDIALOG
        // through initResult and not through answer.
        log->initFocus = wParam;
        return log->initResult;
    }
    if (uMsg == WM_COMMAND) {
        // wParam packs the control id in its low word and the notification code in its high word.
        log->commands.emplace_back(LOWORD(wParam), HIWORD(wParam));
        log->commandSources.push_back(lParam);
    }
    return log->answer ? log->answer(hWnd, uMsg, wParam, lParam) : FALSE;
}

std::vector<std::string> ListItems(HWND hList) {
    std::vector<std::string> items;
    const LRESULT n = SendMessageA(hList, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        // LB_GETTEXTLEN leaves out the terminator that LB_GETTEXT writes, so that byte lands on
        // the string's own closing null. The length is in bytes because the A form of the message
        // is used.
        std::string text(static_cast<size_t>(SendMessageA(hList, LB_GETTEXTLEN, i, 0)), '\0');
        SendMessageA(hList, LB_GETTEXT, i, reinterpret_cast<LPARAM>(&text[0]));
        items.push_back(text);
    }
    return items;
}

RECT RectOf(HWND h) {
    RECT r{};
    GetWindowRect(h, &r);
    return r;
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

class WindowTest : public QvxTest {
protected:
    void SetUp() override {
        // The base class is set up before the counts are taken, so that whatever it creates
        // belongs to the baseline and not to the test.
        QvxTest::SetUp();
        m_windows = QvxLiveWindowCount();
        m_gdiObjects = QvxLiveGdiObjectCount();
    }
    void TearDown() override {
        // The handler's context may point at a local of the test body, which is gone by now, so it
        // is dropped before anything else happens.
        QvxSetMessageBoxHandler(nullptr, nullptr);
        // Destroying the frame also takes the dialogs and controls still parented to it, and the
        // fonts those dialogs own. It has to come before the two counts, or windows a test
        // legitimately left to the frame would be reported as leaks.
        if (m_frame) DestroyWindow(m_frame);
        EXPECT_EQ(QvxLiveWindowCount(), m_windows) << "windows left behind";
        EXPECT_EQ(QvxLiveGdiObjectCount(), m_gdiObjects) << "fonts or device contexts left behind";
        QvxTest::TearDown();
    }

    // A dialog procedure's log that outlives every window of the test.
    DialogLog& NewLog() {
        // A deque keeps references to its elements valid when it grows at the end, so a test can
        // hold one log while it asks for another. A vector could move the first one away under a
        // live dialog.
        m_logs.emplace_back();
        return m_logs.back();
    }
    // Creates a dialog from t whose procedure records into log.
    HWND Create(const TemplateBuilder& t, HWND hParent, DialogLog& log) {
        // Set just for the duration of the call: messages sent during creation arrive before the
        // dialog knows its log. Afterwards the log is found through DWLP_USER.
        g_creating = &log;
        HWND h =
            CreateDialogIndirectParamW(nullptr, t.Get(), hParent, LoggingDialogProc, reinterpret_cast<LPARAM>(&log));
        g_creating = nullptr;
        return h;
    }

    // A visible top-level window to parent dialogs, destroyed at the end.
    HWND Frame() {
        // Created on first use, so tests that need no parent have no extra window. A test that
        // destroys the frame itself must also reset m_frame, or this would hand out a dead handle
        // and TearDown would destroy it again.
        if (!m_frame) m_frame = CreateWindowExW(0, u"Static", u"frame", WS_POPUP | WS_VISIBLE, 100, 50, 800, 600,
                                                nullptr, nullptr, nullptr, nullptr);
        return m_frame;
    }

    HWND m_frame = nullptr;

private:
    std::deque<DialogLog> m_logs;
    LONG m_windows = 0;
    LONG m_gdiObjects = 0;
};

// A dialog with a radio group, a second group, push buttons and lists.
TemplateBuilder ControlsTemplate() {
    // WS_GROUP splits the controls in template order: the label, 21, 22 and push button 30 form
    // one group, 23 and 40 the next. The order of the calls therefore decides which radio buttons
    // exclude one another.
    TemplateBuilder t(WS_CHILD | WS_VISIBLE, 200, 100, u"MS Sans Serif");
    t.Control(u"LISTBOX", 0, u"", 10, kChildVisible | WS_TABSTOP | LBS_NOTIFY, 0, 0, 50, 50)
        .Control(u"ListBox", 0, u"", 11, kChildVisible | WS_TABSTOP, 60, 0, 50, 50)   // no LBS_NOTIFY
        .Control(nullptr, 0x0082, u"Radios", 0xFFFF, kChildVisible | WS_GROUP, 0, 60, 40, 8)
        .Control(u"Button", 0, u"One", 21, kChildVisible | BS_AUTORADIOBUTTON, 0, 70, 40, 10)
        .Control(u"Button", 0, u"Two", 22, kChildVisible | BS_AUTORADIOBUTTON, 0, 80, 40, 10)
        .Control(nullptr, 0x0080, u"Push", 30, kChildVisible | WS_TABSTOP | BS_PUSHBUTTON, 120, 0, 40, 14)
        .Control(u"Button", 0, u"Three", 23, kChildVisible | WS_GROUP | BS_AUTORADIOBUTTON, 120, 70, 40, 10)
        .Control(u"Button", 0, u"Check", 40, kChildVisible | WS_TABSTOP | BS_AUTOCHECKBOX, 120, 80, 40, 10);
    return t;
}

}  // namespace

TEST_F(WindowTest, DialogFromTemplateCreatesItsControlsInTemplateOrder) {
    TemplateBuilder t(WS_CHILD, 318, 174, u"MS Sans Serif");
    t.Control(u"LISTBOX", 0, u"", 1000, kChildVisible | WS_TABSTOP | LBS_NOTIFY, 7, 16, 123, 158)
        .Control(nullptr, 0x0082, u"Label", 0xFFFF, WS_VISIBLE | WS_GROUP, 7, 6, 57, 8)   // WS_CHILD is implied
        .Control(u"BUTTON", 0, u"Go", 2, kChildVisible | WS_TABSTOP | BS_DEFPUSHBUTTON, 134, 42, 49, 14);
    DialogLog& log = NewLog();
    // The order inside creation is what the next checks rely on: font, controls, WM_INITDIALOG,
    // focus.
    HWND hDlg = Create(t, Frame(), log);
    ASSERT_NE(hDlg, nullptr);

    // The template's font is set before WM_INITDIALOG, which proposes the
    // first tab stop and gets it focused for answering TRUE.
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[0], UINT(WM_SETFONT));
    EXPECT_EQ(log.messages[1], UINT(WM_INITDIALOG));
    HWND hList = GetDlgItem(hDlg, 1000);
    EXPECT_EQ(reinterpret_cast<HWND>(log.initFocus), hList);
    EXPECT_EQ(GetFocus(), hList);

    // Without WS_VISIBLE in the template the dialog stays hidden.
    EXPECT_FALSE(IsWindowVisible(hDlg));
    EXPECT_EQ(GetParent(hDlg), Frame());
    // DS_SETFONT shows up in the style because the builder adds it for a template with a face
    // name.
    EXPECT_EQ(GetWindowLongW(hDlg, GWL_STYLE), LONG(WS_CHILD | DS_SETFONT));

    // Units of 8-point MS Sans Serif: 6 x 13 pixels per 4 x 8 dialog units.
    RECT client;
    ASSERT_TRUE(GetClientRect(hDlg, &client));
    // 318 * 6 / 4 = 477 exactly; 174 * 13 / 8 = 282.75, which rounds to 283. Truncation would give
    // 282.
    EXPECT_EQ(client.right, 477);
    EXPECT_EQ(client.bottom, 283);
    const RECT frame = RectOf(Frame());
    const RECT list = RectOf(hList);
    // Position and size are converted separately: 7 units give 10.5, rounded to 11, and a width of
    // 123 gives 184.5, rounded to 185. The frame is a popup without borders and the dialog sits at
    // its origin, so screen coordinates are the frame's corner plus the control's offset.
    EXPECT_TRUE(SameRect(list, RECT{frame.left + 11, frame.top + 26, frame.left + 11 + 185, frame.top + 26 + 257}));
    RECT units{7, 16, 7 + 123, 16 + 158};
    ASSERT_TRUE(MapDialogRect(hDlg, &units));
    EXPECT_EQ(units.left, 11);
    // MapDialogRect converts edges, not sizes: the bottom edge 174 becomes 283 and the top edge 16
    // becomes 26, a difference of 257. The height agrees with the list box above, but the width
    // would not: 130 becomes 195, and 195 - 11 is 184, not 185.
    EXPECT_EQ(units.bottom - units.top, 257);

    // Controls in template order, with their ids, classes and styles.
    HWND hButton = GetDlgItem(hDlg, 2);
    ASSERT_NE(hButton, nullptr);
    EXPECT_EQ(GetNextDlgTabItem(hDlg, hList, FALSE), hButton);
    EXPECT_EQ(GetDlgCtrlID(hButton), 2);
    EXPECT_EQ(GetWindowLongW(hButton, GWL_STYLE) & BS_TYPEMASK, LONG(BS_DEFPUSHBUTTON));
    EXPECT_EQ(SendMessageW(hButton, WM_GETDLGCODE, 0, 0), LRESULT(DLGC_BUTTON | DLGC_DEFPUSHBUTTON));
    // The low word is the id of the BS_DEFPUSHBUTTON control and the high word flags that there is
    // one.
    EXPECT_EQ(SendMessageW(hDlg, DM_GETDEFID, 0, 0), MAKELRESULT(2, DC_HASDEFID));
    // The id is a word in the template and is zero-extended, so the label is looked up as 0xFFFF
    // and not as -1.
    HWND hLabel = GetDlgItem(hDlg, 0xFFFF);
    ASSERT_NE(hLabel, nullptr);
    EXPECT_TRUE(GetWindowLongW(hLabel, GWL_STYLE) & WS_CHILD);
    char text[16];
    EXPECT_EQ(GetWindowTextA(hLabel, text, sizeof(text)), 5);
    EXPECT_STREQ(text, "Label");
    EXPECT_EQ(SendMessageW(hLabel, WM_GETDLGCODE, 0, 0), LRESULT(DLGC_STATIC));
    // The answer is the new item's index, so 0 here shows that the control with id 1000 really is
    // an empty list box.
    EXPECT_EQ(SendMessageA(hList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("x")), 0);

    // The controls carry the dialog's font, which the dialog owns.
    HFONT hFont = reinterpret_cast<HFONT>(SendMessageW(hButton, WM_GETFONT, 0, 0));
    LOGFONTW lf;
    ASSERT_EQ(GetObjectW(hFont, sizeof(lf), &lf), int(sizeof(lf)));
    // 8 points at 96 dots per inch are 8 * 96 / 72 = 10.67 pixels, rounded to 11. The minus sign
    // asks for character height rather than cell height.
    EXPECT_EQ(lf.lfHeight, -11);
    EXPECT_EQ(std::u16string(lf.lfFaceName), u"MS Sans Serif");

    EXPECT_TRUE(DestroyWindow(hDlg));
    EXPECT_FALSE(IsWindow(hDlg));
    EXPECT_FALSE(IsWindow(hList));
    // The focus was on the list box, and it must not stay on a window that no longer exists.
    EXPECT_EQ(GetFocus(), nullptr);
}

TEST_F(WindowTest, DialogCreationFailures) {
    DialogLog& log = NewLog();
    // A child without a parent, and a control of a class nobody knows.
    TemplateBuilder orphan(WS_CHILD, 10, 10);
    // The parameter is 0 and g_creating is null, so the procedure records nothing in this call and
    // the log stays clean for the next one.
    EXPECT_EQ(CreateDialogIndirectParamW(nullptr, orphan.Get(), nullptr, LoggingDialogProc, 0), nullptr);
    TemplateBuilder unknown(WS_CHILD, 10, 10);
    unknown.Control(u"Slider", 0, u"", 1, kChildVisible, 0, 0, 5, 5);
    EXPECT_EQ(Create(unknown, Frame(), log),
              nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CANNOT_FIND_WND_CLASS));
    // Counts this one message instead of expecting an empty log, since a dialog that is given up
    // halfway may still receive others. The failed control must stop creation before
    // WM_INITDIALOG.
    EXPECT_EQ(std::count(log.messages.begin(), log.messages.end(), UINT(WM_INITDIALOG)), 0);

    // A dialog that destroys itself while it starts comes back as null.
    TemplateBuilder plain(WS_CHILD, 10, 10);
    log.initResult = FALSE;
    log.answer = nullptr;
    struct SelfDestroy {
        // Destroys the window from inside its own creation. The creating call must notice that the
        // handle died during WM_INITDIALOG and not return it.
        static INT_PTR CALLBACK Proc(HWND hWnd, UINT uMsg, WPARAM, LPARAM) {
            if (uMsg == WM_INITDIALOG) DestroyWindow(hWnd);
            return FALSE;
        }
    };
    EXPECT_EQ(CreateDialogIndirectParamW(nullptr, plain.Get(), Frame(), SelfDestroy::Proc, 0), nullptr);

    // A template resource that does not exist.
    EXPECT_EQ(CreateDialogParamW(nullptr, MAKEINTRESOURCEW(4711), Frame(), LoggingDialogProc, 0), nullptr);
}

TEST_F(WindowTest, DialogProcedureResultsAndDestructionOrder) {
    TemplateBuilder t(WS_CHILD | WS_VISIBLE, 100, 100);
    t.Control(u"Static", 0, u"a", 1, kChildVisible, 0, 0, 10, 10)
        .Control(u"Static", 0, u"b", 2, kChildVisible, 0, 20, 10, 10);
    DialogLog& log = NewLog();
    HWND hDlg = Create(t, Frame(), log);
    ASSERT_NE(hDlg, nullptr);
    EXPECT_TRUE(IsWindowVisible(hDlg));   // WS_VISIBLE in the template shows it after WM_INITDIALOG

    // For an ordinary message the procedure's TRUE means only that it was handled, and the sender
    // gets the value stored in DWLP_MSGRESULT. So 42 must be stored before TRUE is returned, and
    // FALSE passes the message on to the default handling.
    log.answer = [&](HWND hWnd, UINT uMsg, WPARAM, LPARAM) -> INT_PTR {
        if (uMsg == WM_USER) {
            SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, 42);
            return TRUE;
        }
        if (uMsg == WM_CTLCOLORDLG) return 77;   // returned as such, not through DWLP_MSGRESULT
        return FALSE;
    };
    EXPECT_EQ(SendMessageW(hDlg, WM_USER, 0, 0), 42);
    EXPECT_EQ(SendMessageW(hDlg, WM_CTLCOLORDLG, 0, 0), 77);
    // Unhandled: the defaults answer.
    EXPECT_TRUE(SetWindowTextA(hDlg, "Title"));
    EXPECT_EQ(GetWindowTextLengthW(hDlg), 5);

    // A dialog's extra slots belong to dialogs only.
    EXPECT_EQ(GetWindowLongPtrW(GetDlgItem(hDlg, 1), DWLP_USER), 0);
    // 0 is also what an unused slot holds, so the error code is what tells a refused index from an
    // empty one.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_INDEX));

    // WM_DESTROY reaches the dialog before its controls go; destroying the
    // parent takes the dialog with it.
    log.messages.clear();
    // After the clear above, the log holds nothing but the messages of this destruction, which
    // lets front and back stand for its start and end.
    DestroyWindow(Frame());
    // Keeps TearDown from destroying the same frame twice.
    m_frame = nullptr;
    EXPECT_FALSE(IsWindow(hDlg));
    ASSERT_GE(log.messages.size(), 2u);
    EXPECT_EQ(log.messages.front(), UINT(WM_DESTROY));
    EXPECT_EQ(log.messages.back(), UINT(WM_NCDESTROY));
    // A dead handle yields 0, which a live window could also answer, so the error code is checked
    // as well.
    EXPECT_EQ(SendMessageW(hDlg, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(DestroyWindow(hDlg));
}

TEST_F(WindowTest, StyleChangesGoThroughTheWindow) {
    TemplateBuilder t(WS_CHILD, 10, 10);
    DialogLog& log = NewLog();
    std::vector<std::pair<WPARAM, STYLESTRUCT>> seen;
    // A window may amend styleNew while WM_STYLECHANGING is being handled, and the amended value
    // is the one stored. The index arrives in an unsigned wParam, so it is cast back to int before
    // it is compared with the negative GWL_EXSTYLE.
    log.answer = [&](HWND, UINT uMsg, WPARAM wParam, LPARAM lParam) -> INT_PTR {
        if (uMsg == WM_STYLECHANGING || uMsg == WM_STYLECHANGED) {
            auto* ss = reinterpret_cast<STYLESTRUCT*>(lParam);
            if (uMsg == WM_STYLECHANGING && static_cast<int>(wParam) == GWL_EXSTYLE)
                ss->styleNew |= WS_EX_CONTROLPARENT;
            seen.emplace_back(wParam, *ss);
        }
        return FALSE;
    };
    HWND hDlg = Create(t, Frame(), log);
    ASSERT_NE(hDlg, nullptr);

    // The return value is the previous style, 0 here, not the one just set.
    EXPECT_EQ(SetWindowLongW(hDlg, GWL_EXSTYLE, WS_EX_CLIENTEDGE), 0);
    EXPECT_EQ(GetWindowLongW(hDlg, GWL_EXSTYLE), LONG(WS_EX_CLIENTEDGE | WS_EX_CONTROLPARENT));
    ASSERT_EQ(seen.size(), 2u);   // changing, then changed with the amended style
    EXPECT_EQ(seen[1].second.styleNew, DWORD(WS_EX_CLIENTEDGE | WS_EX_CONTROLPARENT));
    EXPECT_EQ(SetWindowLongW(hDlg, GWL_STYLE, WS_CHILD | WS_BORDER), LONG(WS_CHILD));
    EXPECT_EQ(GetWindowLongW(hDlg, GWL_STYLE), LONG(WS_CHILD | WS_BORDER));
    // The second call adds entries 2 and 3 to seen; entries 0 and 1 belong to the extended style.
    EXPECT_EQ(static_cast<int>(seen[2].first), GWL_STYLE);
    // The answer writes to the local vector seen, so the dialog is destroyed while that vector
    // still exists instead of being left to TearDown.
    DestroyWindow(hDlg);
}

TEST_F(WindowTest, ListBoxMessages) {
    // For a child window the menu argument carries the control id. The two creations spell the
    // class name differently because class names ignore case.
    HWND hList = CreateWindowExW(0, u"ListBox", nullptr, kChildVisible, 0, 0, 10, 10, Frame(),
                                 reinterpret_cast<HMENU>(5), nullptr, nullptr);
    HWND hSorted = CreateWindowExA(0, "listbox", nullptr, kChildVisible | LBS_SORT, 0, 0, 10, 10, Frame(), nullptr,
                                   nullptr, nullptr);
    ASSERT_NE(hList, nullptr);
    ASSERT_NE(hSorted, nullptr);

    for (const char* s : {"delta", "Alpha", "charlie"}) {
        SendMessageA(hList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
        SendMessageA(hSorted, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    }
    EXPECT_EQ(ListItems(hList), (std::vector<std::string>{"delta", "Alpha", "charlie"}));
    EXPECT_EQ(ListItems(hSorted), (std::vector<std::string>{"Alpha", "charlie", "delta"}));

    // The selection follows its item through inserts and deletes.
    EXPECT_EQ(SendMessageA(hList, LB_GETCURSEL, 0, 0), LB_ERR);
    EXPECT_EQ(SendMessageA(hList, LB_SETCURSEL, 1, 0), 1);
    EXPECT_EQ(SendMessageA(hList, LB_INSERTSTRING, 0, reinterpret_cast<LPARAM>("first")), 0);
    // Alpha is selected at index 1, and inserting in front of it moves it to 2. Deleting the first
    // item moves it back to 1, and deleting Alpha itself leaves nothing selected. LB_DELETESTRING
    // answers with the number of items left: 3, then 2.
    EXPECT_EQ(SendMessageA(hList, LB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(SendMessageA(hList, LB_DELETESTRING, 0, 0), 3);
    EXPECT_EQ(SendMessageA(hList, LB_GETCURSEL, 0, 0), 1);
    EXPECT_EQ(SendMessageA(hList, LB_DELETESTRING, 1, 0), 2);
    EXPECT_EQ(SendMessageA(hList, LB_GETCURSEL, 0, 0), LB_ERR);
    EXPECT_EQ(SendMessageA(hList, LB_DELETESTRING, 7, 0), LB_ERR);

    // Out of range leaves the selection; -1 clears it and still says LB_ERR.
    SendMessageA(hList, LB_SETCURSEL, 0, 0);
    // Two items are left, delta and charlie, so 2 is the first index out of range.
    EXPECT_EQ(SendMessageA(hList, LB_SETCURSEL, 2, 0), LB_ERR);
    EXPECT_EQ(SendMessageA(hList, LB_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(SendMessageA(hList, LB_SETCURSEL, WPARAM(-1), 0), LB_ERR);
    EXPECT_EQ(SendMessageA(hList, LB_GETCURSEL, 0, 0), LB_ERR);

    // Narrow text is UTF-8: lengths count bytes there and units in UTF-16.
    const char kNarrow[] = "M\xC3\xBCller";   // "Müller"
    // The umlaut takes two bytes in UTF-8 and one unit in UTF-16, giving 7 and 6. The A and W
    // forms of a message reach the same item and differ only in how its text is converted.
    const LRESULT at = SendMessageA(hList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kNarrow));
    EXPECT_EQ(SendMessageA(hList, LB_GETTEXTLEN, at, 0), 7);
    EXPECT_EQ(SendMessageW(hList, LB_GETTEXTLEN, at, 0), 6);
    char16_t wide[8];
    EXPECT_EQ(SendMessageW(hList, LB_GETTEXT, at, reinterpret_cast<LPARAM>(wide)), 6);
    EXPECT_EQ(std::u16string(wide), u"M\u00FCller");
    // Starting after -1 searches from the first item. The match covers the whole string but
    // ignores case, so CHARLIE finds charlie at index 1.
    EXPECT_EQ(SendMessageA(hList, LB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>("CHARLIE")), 1);
    EXPECT_EQ(SendMessageA(hList, LB_GETTEXT, 9, reinterpret_cast<LPARAM>(wide)), LB_ERR);

    SendMessageA(hList, LB_SETCURSEL, 0, 0);
    EXPECT_EQ(SendMessageA(hList, LB_RESETCONTENT, 0, 0), 0);
    EXPECT_EQ(SendMessageA(hList, LB_GETCOUNT, 0, 0), 0);
    EXPECT_EQ(SendMessageA(hList, LB_GETCURSEL, 0, 0), LB_ERR);

    EXPECT_EQ(CreateWindowExW(0, u"Slider", nullptr, kChildVisible, 0, 0, 1, 1, Frame(), nullptr, nullptr, nullptr),
              nullptr);
    // WS_CHILD with a null parent is refused for a plain control, just as it is for a dialog.
    EXPECT_EQ(CreateWindowExW(0, u"Static", nullptr, WS_CHILD, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
              nullptr);
}

TEST_F(WindowTest, UserClicksOnButtonsAndLists) {
    TemplateBuilder t = ControlsTemplate();
    DialogLog& log = NewLog();
    HWND hDlg = Create(t, Frame(), log);
    ASSERT_NE(hDlg, nullptr);
    // Reads the three radio buttons in id order as one string: "101" means that 21 and 23 are
    // checked and 22 is not.
    auto checks = [&] {
        std::string s;
        for (int id : {21, 22, 23}) s += IsDlgButtonChecked(hDlg, id) == BST_CHECKED ? '1' : '0';
        return s;
    };

    // An automatic radio button checks itself and clears the others of its
    // group (21, 22), not those of the next group (23), then notifies.
    ASSERT_TRUE(CheckDlgButton(hDlg, 23, BST_CHECKED));
    ASSERT_TRUE(CheckDlgButton(hDlg, 21, BST_CHECKED));
    EXPECT_EQ(checks(), "101");   // BM_SETCHECK alone touches no other button
    // Goes from "101" to "011": 21 is cleared as a member of the same group, while 23 keeps its
    // check because its WS_GROUP starts another one.
    ASSERT_TRUE(QvxClickControl(GetDlgItem(hDlg, 22)));
    EXPECT_EQ(checks(), "011");
    ASSERT_EQ(log.commands.size(), 1u);
    EXPECT_EQ(log.commands[0], (std::pair<WORD, WORD>(22, BN_CLICKED)));
    EXPECT_EQ(log.commandSources[0], reinterpret_cast<LPARAM>(GetDlgItem(hDlg, 22)));
    // Clicking it again keeps it checked and notifies again.
    ASSERT_TRUE(QvxClickControl(GetDlgItem(hDlg, 22)));
    EXPECT_EQ(checks(), "011");
    EXPECT_EQ(log.commands.size(), 2u);

    // Works on the id range 21 to 23 without regard to groups, so this time 23 is cleared too.
    EXPECT_TRUE(CheckRadioButton(hDlg, 21, 23, 21));
    EXPECT_EQ(checks(), "100");

    // Push buttons notify only; check boxes toggle; BM_CLICK is a click.
    log.commands.clear();
    ASSERT_TRUE(QvxClickControl(GetDlgItem(hDlg, 30)));
    EXPECT_EQ(IsDlgButtonChecked(hDlg, 30), UINT(BST_UNCHECKED));
    SendDlgItemMessageW(hDlg, 40, BM_CLICK, 0, 0);
    EXPECT_EQ(IsDlgButtonChecked(hDlg, 40), UINT(BST_CHECKED));
    QvxClickControl(GetDlgItem(hDlg, 40));
    EXPECT_EQ(IsDlgButtonChecked(hDlg, 40), UINT(BST_UNCHECKED));
    EXPECT_EQ(log.commands, (std::vector<std::pair<WORD, WORD>>{{30, BN_CLICKED}, {40, BN_CLICKED}, {40, BN_CLICKED}}));

    // Nobody clicks a disabled or hidden button, or a list that is not one.
    log.commands.clear();
    EnableWindow(GetDlgItem(hDlg, 30), FALSE);
    EXPECT_FALSE(QvxClickControl(GetDlgItem(hDlg, 30)));
    ShowWindow(GetDlgItem(hDlg, 40), SW_HIDE);
    EXPECT_FALSE(QvxClickControl(GetDlgItem(hDlg, 40)));
    EXPECT_FALSE(QvxClickControl(GetDlgItem(hDlg, 10)));
    // 30 is a push button, so the list helper must refuse it, as the button helper refused the
    // list box just before.
    EXPECT_FALSE(QvxSelectListItem(GetDlgItem(hDlg, 30), 0));
    EXPECT_TRUE(log.commands.empty());

    // A list click selects; only a list box with LBS_NOTIFY tells its parent.
    HWND hNotify = GetDlgItem(hDlg, 10);
    HWND hQuiet = GetDlgItem(hDlg, 11);
    for (HWND h : {hNotify, hQuiet})
        for (const char* s : {"a", "b"}) SendMessageA(h, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    EXPECT_TRUE(QvxSelectListItem(hNotify, 1));
    EXPECT_TRUE(QvxSelectListItem(hQuiet, 1));
    EXPECT_EQ(SendMessageA(hQuiet, LB_GETCURSEL, 0, 0), 1);
    EXPECT_TRUE(QvxDoubleClickListItem(hNotify, 0));
    EXPECT_EQ(SendMessageA(hNotify, LB_GETCURSEL, 0, 0), 0);
    EXPECT_FALSE(QvxSelectListItem(hNotify, 2));
    // The first selection gives one LBN_SELCHANGE; the double click first selects item 0, which
    // gives the second, and then adds LBN_DBLCLK. The list without LBS_NOTIFY and the refused
    // index 2 contribute nothing.
    EXPECT_EQ(log.commands,
              (std::vector<std::pair<WORD, WORD>>{{10, LBN_SELCHANGE}, {10, LBN_SELCHANGE}, {10, LBN_DBLCLK}}));
    DestroyWindow(hDlg);
}

TEST_F(WindowTest, DialogMessagesAndTabNavigation) {
    // A frame dialog holding a page dialog: the page is entered by Tab once
    // it is a control parent.
    TemplateBuilder outer(WS_POPUP | WS_VISIBLE, 300, 200);
    outer.Control(u"Button", 0, u"OK", IDOK, kChildVisible | WS_TABSTOP, 0, 0, 40, 14);
    TemplateBuilder inner(WS_CHILD | WS_VISIBLE, 200, 100);
    inner.Control(u"ListBox", 0, u"", 1, kChildVisible | WS_TABSTOP, 0, 0, 40, 40)
        .Control(u"Button", 0, u"radio", 2, kChildVisible | BS_AUTORADIOBUTTON, 50, 0, 40, 10)   // no tab stop
        .Control(u"Button", 0, u"push", 3, kChildVisible | WS_TABSTOP, 50, 20, 40, 14)
        .Control(u"Button", 0, u"off", 4, kChildVisible | WS_TABSTOP | WS_DISABLED, 50, 40, 40, 14);
    DialogLog& outerLog = NewLog();
    DialogLog& innerLog = NewLog();
    HWND hFrame = Create(outer, nullptr, outerLog);
    ASSERT_NE(hFrame, nullptr);
    HWND hPage = Create(inner, hFrame, innerLog);
    ASSERT_NE(hPage, nullptr);
    HWND hOk = GetDlgItem(hFrame, IDOK);

    // Feeds a Tab key press to the outer dialog as a message loop would. The result says whether
    // the dialog consumed it.
    auto tab = [&](HWND target) {
        MSG msg{target, WM_KEYDOWN, VK_TAB, 0, 0, {0, 0}};
        return IsDialogMessageW(hFrame, &msg);
    };
    SetFocus(hOk);
    ASSERT_TRUE(tab(hOk));
    EXPECT_EQ(GetFocus(), hOk);   // the page is no control parent yet: OK is the only stop
    // From here on the search for the next tab stop descends into the page instead of passing over
    // it.
    SetWindowLongW(hPage, GWL_EXSTYLE, WS_EX_CONTROLPARENT);
    std::vector<HWND> visited;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tab(GetFocus()));
        visited.push_back(GetFocus());
    }
    // From OK the focus enters the page at the list box, passes the radio button (no WS_TABSTOP),
    // reaches the push button, passes the disabled button and wraps round to OK.
    EXPECT_EQ(visited, (std::vector<HWND>{GetDlgItem(hPage, 1), GetDlgItem(hPage, 3), hOk}));

    // Other messages for the dialog's windows are delivered; windows outside
    // it are not the dialog's business.
    innerLog.commands.clear();
    // Addressed to the page, not to the outer dialog, and with an id that belongs to no control. A
    // window nested deeper still counts as the dialog's own, and the message is delivered
    // unchanged.
    MSG command{hPage, WM_COMMAND, MAKEWPARAM(9, BN_CLICKED), 0, 0, {0, 0}};
    EXPECT_TRUE(IsDialogMessageW(hFrame, &command));
    EXPECT_EQ(innerLog.commands.size(), 1u);
    MSG outside{Frame(), WM_KEYDOWN, VK_TAB, 0, 0, {0, 0}};
    EXPECT_FALSE(IsDialogMessageW(hFrame, &outside));
    EXPECT_FALSE(IsDialogMessageW(nullptr, &command));
    // This popup has no parent, so TearDown's frame does not take it along. It has to go here,
    // together with the page it holds.
    DestroyWindow(hFrame);
}

TEST_F(WindowTest, FontMetricIsFixed) {
    HDC hdc = GetDC(nullptr);
    ASSERT_NE(hdc, nullptr);
    EXPECT_EQ(GetDeviceCaps(hdc, LOGPIXELSY), 96);
    EXPECT_EQ(GetDialogBaseUnits(), MAKELONG(8, 16));   // the system font

    struct Case {
        LONG lfHeight;
        LONG tmHeight;
        LONG letters;   // extent of the 52 letters
    };
    // A negative height asks for character height and a positive one for cell height, so -11 and
    // 13 end at the same cell of 13; 0 picks the default size. Dialog base width follows from the
    // extent as (letters / 26 + 1) / 2 in integers: 306 gives 6, 202 gives 4 and 410 gives 8.
    const Case cases[] = {{-11, 13, 306}, {-8, 9, 202}, {13, 13, 306}, {0, 16, 410}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lfHeight);
        HFONT hFont =
            CreateFontW(c.lfHeight, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"MS Sans Serif");
        ASSERT_NE(hFont, nullptr);
        HGDIOBJ hOld = SelectObject(hdc, hFont);
        ASSERT_NE(hOld, nullptr);
        SIZE extent;
        ASSERT_TRUE(GetTextExtentPoint32A(hdc, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &extent));
        EXPECT_EQ(extent.cx, c.letters);
        TEXTMETRICW tm;
        ASSERT_TRUE(GetTextMetricsW(hdc, &tm));
        EXPECT_EQ(tm.tmHeight, c.tmHeight);
        EXPECT_EQ(tm.tmExternalLeading, 0);
        EXPECT_EQ(extent.cy, tm.tmHeight);
        // The old font goes back in before the new one is deleted, since a font should not be
        // deleted while a device context still uses it. The return value confirms that the test's
        // font was the selected one.
        EXPECT_EQ(SelectObject(hdc, hOld), hFont);
        EXPECT_TRUE(DeleteObject(hFont));
    }
    EXPECT_EQ(SelectObject(hdc, reinterpret_cast<HGDIOBJ>(hdc)), nullptr);   // not a font
    EXPECT_EQ(ReleaseDC(nullptr, hdc), 1);
    // The first release ended the context, so a second one must report failure.
    EXPECT_EQ(ReleaseDC(nullptr, hdc), 0);
}

TEST_F(WindowTest, MessageBoxesAreAnsweredByTheHost) {
    struct Box {
        HWND owner;
        std::string text;
        // Keeps a null caption apart from an empty one, which the caption string alone could not
        // do.
        bool hasCaption;
        std::string caption;
        UINT flags;
    };
    std::vector<Box> boxes;
    // Captures nothing, so that it converts to a plain function pointer; the vector travels
    // through the context argument. The texts are copied into the Box because the pointers are
    // only known to be good during the call.
    auto record = [](void* context, HWND owner, const char* text, const char* caption, UINT flags) -> int {
        static_cast<std::vector<Box>*>(context)->push_back(
            Box{owner, text, caption != nullptr, caption ? caption : "", flags});
        return IDRETRY;
    };
    QvxSetMessageBoxHandler(record, &boxes);
    // MB_OK offers no Retry button, so getting IDRETRY back shows that the handler's answer is
    // passed on as it is.
    EXPECT_EQ(MessageBoxA(Frame(), "Text", "", MB_OK), IDRETRY);
    EXPECT_EQ(MessageBoxW(nullptr, u"\u00E9t\u00E9", nullptr, MB_YESNO | MB_ICONERROR), IDRETRY);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].owner, Frame());
    EXPECT_EQ(boxes[0].text, "Text");
    EXPECT_TRUE(boxes[0].hasCaption);
    EXPECT_EQ(boxes[0].caption, "");
    EXPECT_EQ(boxes[0].flags, UINT(MB_OK));
    // The wide text reaches the handler as UTF-8, two bytes for each accented letter.
    EXPECT_EQ(boxes[1].text, "\xC3\xA9t\xC3\xA9");
    EXPECT_FALSE(boxes[1].hasCaption);

    // Without a host a box answers with its default button.
    QvxSetMessageBoxHandler(nullptr, nullptr);
    struct Case {
        UINT flags;
        int answer;
    };
    // The default flag picks the button by position: the second of Yes and No is No, the third of
    // Yes, No and Cancel is Cancel. A fourth button does not exist in an OK and Cancel box, so the
    // answer falls back to the first one.
    const Case cases[] = {{MB_OK, IDOK},
                          {MB_YESNO | MB_DEFBUTTON2, IDNO},
                          {MB_RETRYCANCEL, IDRETRY},
                          {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
                          {MB_OKCANCEL | MB_DEFBUTTON4, IDOK}};
    for (const Case& c : cases) EXPECT_EQ(MessageBoxA(nullptr, "x", nullptr, c.flags), c.answer) << c.flags;
}

namespace {

// Its address is the key that ties registration and removal together; the value is not used.
const char kAnchor = 0;   // registers the test's resources under this program

// String block 1 (ids 0-15): id 1 "Hello", id 3 "M\u00FCller"; the rest empty.
std::vector<BYTE> StringBlock() {
    std::vector<BYTE> b;
    auto put = [&b](const std::u16string& s) {
        b.push_back(static_cast<BYTE>(s.size()));
        b.push_back(0);
        for (char16_t c : s) {
            b.push_back(static_cast<BYTE>(c));
            b.push_back(static_cast<BYTE>(c >> 8));
        }
    };
    for (int i = 0; i < 16; ++i) put(i == 1 ? u"Hello" : i == 3 ? u"M\u00FCller" : u"");
    return b;
}

}  // namespace

TEST_F(WindowTest, StringsAndDialogsFromResources) {
    const std::vector<BYTE> block = StringBlock();
    TemplateBuilder dialog(WS_CHILD, 20, 10);
    dialog.Control(u"Static", 0, u"from a resource", 7, kChildVisible, 0, 0, 10, 10);
    // 6 and 5 are the standard resource types for string tables and dialogs; 1 is the block number
    // and 77 the dialog's id used below. The entries point into block and dialog, which stay alive
    // and unchanged until the resources are unregistered.
    const QvxResourceEntry entries[] = {
        {nullptr, 6, nullptr, 1, block.data(), static_cast<DWORD>(block.size())},
        {nullptr, 5, nullptr, 77, dialog.Bytes().data(), static_cast<DWORD>(dialog.Bytes().size())},
    };
    ASSERT_TRUE(QvxRegisterModuleResources(&kAnchor, entries, 2));
    HINSTANCE hSelf = GetModuleHandleW(nullptr);

    char narrow[8];
    EXPECT_EQ(LoadStringA(hSelf, 1, narrow, sizeof(narrow)), 5);
    EXPECT_STREQ(narrow, "Hello");
    // A buffer of 4 leaves room for 3 characters and the terminator.
    EXPECT_EQ(LoadStringA(hSelf, 1, narrow, 4), 3);   // cut to the buffer
    EXPECT_STREQ(narrow, "Hel");
    // Two bytes are free besides the terminator. M takes one, and the umlaut needs two, so it is
    // left out whole.
    EXPECT_EQ(LoadStringA(hSelf, 3, narrow, 3), 1);   // never half a character
    EXPECT_STREQ(narrow, "M");
    char16_t wide[8];
    EXPECT_EQ(LoadStringW(hSelf, 3, wide, 8), 6);
    EXPECT_EQ(std::u16string(wide), u"M\u00FCller");
    const char16_t* direct = nullptr;
    // With a size of 0 the buffer argument is taken as the place to store a pointer to the text in
    // the resource. That text has no terminator, so the returned length must be used to read it.
    EXPECT_EQ(LoadStringW(hSelf, 1, reinterpret_cast<LPWSTR>(&direct), 0), 5);
    EXPECT_EQ(std::u16string(direct, 5), u"Hello");
    // An empty entry, and one whose block does not exist, are not found.
    for (UINT id : {0u, 2u, 17u}) {
        // Ids 0 and 2 are empty entries of block 1, and 17 would be in block 2, which is not
        // registered. The 'x' proves that the buffer is ended with a null even when nothing is
        // found.
        narrow[0] = 'x';
        EXPECT_EQ(LoadStringA(hSelf, id, narrow, sizeof(narrow)), 0) << id;
        EXPECT_EQ(narrow[0], 0);
    }

    // The parameter is 0, so the procedure finds no log and answers FALSE throughout; only the
    // template lookup and its controls matter here.
    HWND hDlg = CreateDialogParamW(hSelf, MAKEINTRESOURCEW(77), Frame(), LoggingDialogProc, 0);
    ASSERT_NE(hDlg, nullptr);
    char text[32];
    EXPECT_EQ(GetDlgItemTextA(hDlg, 7, text, sizeof(text)), 15u);
    DestroyWindow(hDlg);
    // TearDown knows nothing of resources, so they are removed here, before the local buffers
    // behind them go away.
    QvxUnregisterModuleResources(&kAnchor);
}

class TextConversionTest : public QvxTest {};

TEST_F(TextConversionTest, NarrowIsUtf8) {
    const char16_t wide[] = u"a\u00E9\U0001F600";
    // One byte for a, two for the accented letter, four for the emoji and one for the terminator
    // make 8. A null buffer of size 0 only asks for that size.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr), 8);   // terminator counted
    char narrow[8];
    // Starts as TRUE, so the FALSE below shows that the call has written it.
    BOOL usedDefault = TRUE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, 8, "?", &usedDefault), 8);
    EXPECT_STREQ(narrow, "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_FALSE(usedDefault);
    // One byte short is a failure with result 0, not a shortened text.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, 7, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

    char16_t back[8];
    // The emoji comes back as a surrogate pair: 1 + 1 + 2 units and the terminator make 5.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, narrow, -1, back, 8), 5);
    EXPECT_EQ(std::u16string(back), std::u16string(wide));
    // The byte FF cannot occur in UTF-8. The strict flag makes the call fail, while without it the
    // bad byte becomes one unit. The explicit length of 2 means that no terminator is converted or
    // counted.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, back, 8), 0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF", 2, back, 8), 2);   // U+FFFD in its place
    EXPECT_EQ(back[1], u'\xFFFD');
}
