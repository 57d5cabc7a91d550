// The container's property page in the platform's own property frame
// (OleCreatePropertyFrame). The frame is modal on the main thread; a driver
// thread finds the chain editor, works its controls as a user would, takes
// screenshots and closes the frame again.
#include "tests/windows/WinTest.h"

#include "resources/resource.h"
#include "support/ComPtr.h"
#include "tests/windows/SavedChain.h"
#include "qvxdmo.h"

#include <olectl.h>

#include <cstdio>
#include <cstring>

namespace {

// Compared character for character with the text of the message box, so its spelling and spacing
// must stay as they are.
const char kAppendRefused[] = "Can NOT append DMO, its mediatype may be in-compatitle with up/down stream !!!";
const char kGainName[] = "QVX Sample Gain";
const char kMonoName[] = "QVX Sample Stereo To Mono";

// Shared by the two threads and held on the stack of RunPageChecks. The main thread fills it
// before the driver starts; after that the driver sets hwndFrame, which stays null if the page
// never appears.
struct PageRun {
    Checks* pChecks;
    DWORD dwMainThread;
    IQvxDmoManager* pManager;
    std::wstring pngPath;
    HWND hwndFrame = nullptr;
};

// For a window of this process GetWindowTextA sends a message to the owning thread, so the main
// thread must be pumping messages. Text beyond 511 characters is cut.
std::string TextOf(HWND hwnd) {
    char sz[512] = "";
    GetWindowTextA(hwnd, sz, sizeof(sz));
    return sz;
}

std::string ClassOf(HWND hwnd) {
    char sz[64] = "";
    GetClassNameA(hwnd, sz, sizeof(sz));
    return sz;
}

std::vector<std::string> ListItems(HWND hList) {
    std::vector<std::string> items;
    const LRESULT n = SendMessageA(hList, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        const LRESULT cch = SendMessageA(hList, LB_GETTEXTLEN, WPARAM(i), 0);
        // The reported length leaves out the terminator, hence the extra byte. An error value
        // counts as length 0.
        std::string s(size_t(cch > 0 ? cch : 0) + 1, '\0');
        SendMessageA(hList, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(&s[0]));
        // LB_GETTEXTLEN may report more than the ANSI text needs, so the string is cut at its
        // first zero byte.
        s.resize(strlen(s.c_str()));
        items.push_back(s);
    }
    return items;
}

std::string Join(const std::vector<std::string>& items) {
    std::string s;
    for (const std::string& i : items) s += (s.empty() ? "" : " | ") + i;
    return "[" + s + "]";
}

BOOL CALLBACK CollectWindow(HWND hwnd, LPARAM lp) {
    reinterpret_cast<std::vector<HWND>*>(lp)->push_back(hwnd);
    return TRUE;
}

std::vector<HWND> ThreadWindows(DWORD dwThread) {
    std::vector<HWND> windows;
    EnumThreadWindows(dwThread, CollectWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

// EnumChildWindows visits descendants at every depth, which is how a page nested inside the frame
// is reached.
std::vector<HWND> Children(HWND hwndParent) {
    std::vector<HWND> windows;
    EnumChildWindows(hwndParent, CollectWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

// The chain editor: the dialog that holds both list boxes.
HWND FindChainEditor(DWORD dwThread) {
    // GetDlgItem looks at direct children alone, so the match is the dialog that owns the lists
    // and not a window above it.
    for (HWND top : ThreadWindows(dwThread))
        for (HWND child : Children(top))
            if (GetDlgItem(child, IDC_AVAILABLE_DMOS) && GetDlgItem(child, IDC_CASCADED_DMOS) &&
                IsWindowVisible(child))
                return child;
    return nullptr;
}

// A visible top-level dialog of the thread other than the frame.
HWND FindMessageBox(DWORD dwThread, HWND hwndFrame) {
    // Message boxes and other dialogs share the class "#32770", so the frame has to be ruled out
    // by its handle.
    for (HWND top : ThreadWindows(dwThread))
        if (top != hwndFrame && IsWindowVisible(top) && ClassOf(top) == "#32770") return top;
    return nullptr;
}

// Polls every 50 ms and tests once more after the last sleep, so a condition met during that sleep
// still counts. A limit of 5000 means up to 100 sleeps; time spent inside ready() is not counted.
template <class F>
bool WaitFor(F ready, DWORD dwMs) {
    for (DWORD waited = 0; waited < dwMs; waited += 50) {
        if (ready()) return true;
        Sleep(50);
    }
    return ready();
}

bool CaptureScreen(const std::wstring& path, HWND hwndToPaint) {
    // RDW_UPDATENOW makes the window paint before the call returns; the pause then gives the
    // screen time to show it.
    RedrawWindow(hwndToPaint, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Sleep(500);
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    HDC hScreen = GetDC(nullptr);
    HDC hMem = CreateCompatibleDC(hScreen);
    BITMAPINFO bi;
    ZeroMemory(&bi, sizeof(bi));
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;   // top row first
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* pBits = nullptr;
    HBITMAP hbm = CreateDIBSection(hScreen, &bi, DIB_RGB_COLORS, &pBits, nullptr, 0);
    bool ok = false;
    if (hbm && pBits) {
        HGDIOBJ hOld = SelectObject(hMem, hbm);
        // CAPTUREBLT also takes in layered windows lying over the others.
        ok = BitBlt(hMem, 0, 0, w, h, hScreen, 0, 0, SRCCOPY | CAPTUREBLT) != FALSE;
        // GDI may batch its drawing, so it is flushed before the bitmap's memory is read directly.
        GdiFlush();
        // A bitmap cannot be deleted while it is selected into a device context.
        SelectObject(hMem, hOld);
        // At 32 bits per pixel the rows have no padding, which matches the width * 4 stride
        // WritePng reads with.
        ok = ok && WritePng(path, static_cast<const BYTE*>(pBits), w, h);
    }
    if (hbm) DeleteObject(hbm);
    DeleteDC(hMem);
    ReleaseDC(nullptr, hScreen);
    return ok;
}

// Puts the suffix before the extension: "page.png" with "_refused" gives "page_refused.png".
// Without a dot it goes at the end.
std::wstring WithSuffix(const std::wstring& path, const wchar_t* pszSuffix) {
    const size_t dot = path.rfind(L'.');
    return dot == std::wstring::npos ? path + pszSuffix : path.substr(0, dot) + pszSuffix + path.substr(dot);
}

bool SelectAvailable(HWND hPage, const char* pszName) {
    HWND hList = GetDlgItem(hPage, IDC_AVAILABLE_DMOS);
    // A start index of -1 searches the whole list from the top.
    const LRESULT i = SendMessageA(hList, LB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(pszName));
    if (i == LB_ERR) return false;
    // Returns the new index on success. Unlike a user's click, this sends the page no
    // LBN_SELCHANGE notification.
    return SendMessageA(hList, LB_SETCURSEL, WPARAM(i), 0) == i;
}

std::vector<std::string> NarrowNames(const std::vector<DmoEntry>& entries) {
    std::vector<std::string> names;
    for (const DmoEntry& e : entries) {
        char sz[512] = "";
        // The list boxes are read through the ANSI calls, so the names are converted with the same
        // code page. The UTF-8 of Narrow would differ for names outside ASCII.
        WideCharToMultiByte(CP_ACP, 0, e.name.c_str(), -1, sz, sizeof(sz), nullptr, nullptr);
        names.push_back(sz);
    }
    return names;
}

// Runs on the driver thread while the main thread is inside the modal frame. SendMessage returns
// after the page has handled the message, so a check right after a sent click sees its result. The
// steps build on each other: the later ones expect the two nodes appended earlier.
void DrivePage(PageRun* pRun) {
    Checks& checks = *pRun->pChecks;
    HWND hPage = nullptr;
    // The condition also stores the window it finds, so hPage is valid once the wait succeeds.
    const bool fFound = WaitFor([&] { return (hPage = FindChainEditor(pRun->dwMainThread)) != nullptr; }, 30000);
    if (!checks.Check(fFound, "page: the chain editor shows in the property frame")) return;
    pRun->hwndFrame = GetAncestor(hPage, GA_ROOT);
    HWND hAvailable = GetDlgItem(hPage, IDC_AVAILABLE_DMOS);
    HWND hCascaded = GetDlgItem(hPage, IDC_CASCADED_DMOS);

    const struct {
        int id;
        const char* text;
    } kTexts[] = {
        {IDC_APPEND, "Append <---"},          {IDC_INSERT, "Insert <---"},
        {IDC_REMOVE, "--> Remove"},           {IDC_REMOVE_ALL, "Remove All"},
        {IDC_AUDIO_EFFECT, "Audio Effect"},   {IDC_AUDIO_DECODER, "Audio Decoder"},
        {IDC_AUDIO_ENCODER, "Audio Encoder"}, {IDC_AUDIO_CAPTURE_EFFECT, "Audio Capture Effect"},
        {IDC_VIDEO_EFFECT, "Video Effect"},   {IDC_VIDEO_DECODER, "Video Decoder"},
        {IDC_VIDEO_ENCODER, "Video Encoder"},
    };
    // Gathers each control that is missing, hidden or differently labelled, so that one failed
    // check names them all.
    std::string wrong;
    for (const auto& t : kTexts) {
        HWND h = GetDlgItem(hPage, t.id);
        if (!h || TextOf(h) != t.text || !IsWindowVisible(h)) wrong += std::string(" ") + t.text;
    }
    bool fLabels = false, fAvailableLabel = false;
    for (HWND h : Children(hPage)) {
        fLabels = fLabels || TextOf(h) == "Cascaded DMOs";
        fAvailableLabel = fAvailableLabel || TextOf(h) == "Available DMOs";
    }
    if (!fLabels || !fAvailableLabel) wrong += " (list labels)";
    checks.Check(wrong.empty(), "page: buttons, radio buttons and labels with their texts", "wrong:" + wrong);

    // The labels are sized for the template's font: with another font in its
    // place the text wraps and is cut off.
    std::string cut;
    for (HWND h : Children(hPage)) {
        if (ClassOf(h) != "Static" || TextOf(h).empty()) continue;
        const std::string text = TextOf(h);
        HDC hdc = GetDC(h);
        // A fresh device context has the system font selected; without this step the text would be
        // measured in a font the label does not use.
        HGDIOBJ hOld = SelectObject(hdc, reinterpret_cast<HGDIOBJ>(SendMessageA(h, WM_GETFONT, 0, 0)));
        SIZE size = {0, 0};
        GetTextExtentPoint32A(hdc, text.c_str(), int(text.size()), &size);
        char face[LF_FACESIZE] = "";
        // Reports the face that was really selected, so a font substitution shows up in the
        // failure text.
        GetTextFaceA(hdc, LF_FACESIZE, face);
        SelectObject(hdc, hOld);
        ReleaseDC(h, hdc);
        RECT rc;
        GetClientRect(h, &rc);
        // A client rectangle starts at 0,0, so right and bottom are its width and height.
        if (size.cx > rc.right || size.cy > rc.bottom)
            cut += " \"" + text + "\" needs " + std::to_string(size.cx) + "x" + std::to_string(size.cy) + " in " +
                   std::to_string(rc.right) + "x" + std::to_string(rc.bottom) + " (" + face + ")";
    }
    checks.Check(cut.empty(), "page: the labels show their whole text in the dialog's font", cut);

    std::string radios;
    // Relies on the seven category identifiers being consecutive, with the audio effect first and
    // the video encoder last. Each gives one digit, so "1000000" means that the first alone is
    // checked.
    for (int id = IDC_AUDIO_EFFECT; id <= IDC_VIDEO_ENCODER; ++id)
        radios += SendMessageA(GetDlgItem(hPage, id), BM_GETCHECK, 0, 0) == BST_CHECKED ? '1' : '0';
    checks.Check(radios == "1000000", "page: \"Audio Effect\" is the one checked category", radios);

    std::vector<DmoEntry> audio, video;
    EnumerateDmos(DMOCATEGORY_AUDIO_EFFECT, 0, &audio);
    EnumerateDmos(DMOCATEGORY_VIDEO_EFFECT, 0, &video);
    const std::vector<std::string> wantAudio = NarrowNames(audio);
    std::vector<std::string> shown = ListItems(hAvailable);
    // The test for an empty list keeps two empty lists from passing as a match.
    checks.Check(!shown.empty() && shown == wantAudio, "page: \"Available DMOs\" lists the audio effects in registry order",
                 Join(shown) + " vs " + Join(wantAudio));
    checks.Check(ListItems(hCascaded).empty(), "page: \"Cascaded DMOs\" starts empty", Join(ListItems(hCascaded)));

    // A category click rebuilds the list; the container is a video effect.
    SendMessageA(GetDlgItem(hPage, IDC_VIDEO_EFFECT), BM_CLICK, 0, 0);
    shown = ListItems(hAvailable);
    checks.Check(shown == NarrowNames(video), "page: \"Video Effect\" lists the video effects", Join(shown));
    SendMessageA(GetDlgItem(hPage, IDC_AUDIO_EFFECT), BM_CLICK, 0, 0);
    shown = ListItems(hAvailable);
    checks.Check(shown == wantAudio && SendMessageA(GetDlgItem(hPage, IDC_VIDEO_EFFECT), BM_GETCHECK, 0, 0) == 0,
                 "page: back to \"Audio Effect\"", Join(shown));

    // Append the gain, then the stereo-to-mono sample.
    HWND hAppend = GetDlgItem(hPage, IDC_APPEND);
    bool fSelected = SelectAvailable(hPage, kGainName);
    SendMessageA(hAppend, BM_CLICK, 0, 0);
    // Checks the container's own count as well as the list, since the page could show a node that
    // the container did not take, or the reverse.
    checks.Check(fSelected && pRun->pManager->GetDmoCount() == 1 &&
                     ListItems(hCascaded) == std::vector<std::string>{kGainName},
                 "page: \"Append <---\" adds the selected DMO to the chain",
                 "count " + std::to_string(pRun->pManager->GetDmoCount()) + ", list " + Join(ListItems(hCascaded)));
    fSelected = SelectAvailable(hPage, kMonoName);
    SendMessageA(hAppend, BM_CLICK, 0, 0);
    const std::vector<std::string> twoNodes = {kGainName, kMonoName};
    checks.Check(fSelected && pRun->pManager->GetDmoCount() == 2 && ListItems(hCascaded) == twoNodes,
                 "page: a second append goes to the end of the chain", Join(ListItems(hCascaded)));
    // This selection shows in the screenshot and is also the DMO that the next click tries to
    // append.
    SelectAvailable(hPage, kMonoName);
    checks.Check(CaptureScreen(pRun->pngPath, pRun->hwndFrame), "page: screenshot saved", Narrow(pRun->pngPath.c_str()));

    // A second stereo-to-mono cannot follow the first: mono does not feed it.
    // The click is posted, since the message box holds the page's thread.
    PostMessageA(hAppend, BM_CLICK, 0, 0);
    HWND hBox = nullptr;
    WaitFor([&] { return (hBox = FindMessageBox(pRun->dwMainThread, pRun->hwndFrame)) != nullptr; }, 10000);
    if (checks.Check(hBox != nullptr, "page: a refused append shows a message box")) {
        std::string text;
        int cButtons = 0;
        for (HWND h : Children(hBox)) {
            const std::string cls = ClassOf(h);
            if (cls == "Button" || cls == "BUTTON") ++cButtons;
            // The box may hold more than one static control, such as one for an icon, so the
            // longest text is taken as the message.
            if ((cls == "Static" || cls == "STATIC") && TextOf(h).size() > text.size()) text = TextOf(h);
        }
        checks.Check(text == kAppendRefused && TextOf(hBox).empty() && cButtons == 1 && GetDlgItem(hBox, IDOK),
                     "page: the box has the append message, an empty title and one OK button",
                     "title \"" + TextOf(hBox) + "\", text \"" + text + "\", " + std::to_string(cButtons) +
                         " buttons");
        HWND hOwner = GetWindow(hBox, GW_OWNER);
        // Windows makes the top-level ancestor the owner when a child window is given, so the
        // frame is accepted as well as the page.
        checks.Check(hOwner == hPage || hOwner == pRun->hwndFrame, "page: the box belongs to the page's window");
        CaptureScreen(WithSuffix(pRun->pngPath, L"_refused"), hBox);
        // Posted as the button's own notification would arrive; the wait below then watches for
        // the window to disappear.
        PostMessageA(hBox, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(hBox, IDOK)));
        checks.Check(WaitFor([&] { return !IsWindow(hBox); }, 10000), "page: OK closes the message box");
    }
    // Runs even when no box appeared, since the chain must hold the same two nodes either way.
    checks.Check(pRun->pManager->GetDmoCount() == 2 && ListItems(hCascaded) == twoNodes,
                 "page: the refused append leaves the chain and its list as they were", Join(ListItems(hCascaded)));
}

// Has to close the frame however DrivePage ended, because the main thread stays in
// OleCreatePropertyFrame until the frame is gone.
DWORD WINAPI DriverThread(LPVOID pv) {
    PageRun* pRun = static_cast<PageRun*>(pv);
    DrivePage(pRun);
    // Close the frame with its OK button, or else as a window.
    HWND hFrame = pRun->hwndFrame;
    if (!hFrame) {
        // DrivePage sets the frame handle once it has found the editor. Without it, the last
        // visible top-level window of the main thread is taken.
        for (HWND top : ThreadWindows(pRun->dwMainThread))
            if (IsWindowVisible(top)) hFrame = top;
    }
    if (hFrame) {
        HWND hOk = GetDlgItem(hFrame, IDOK);
        PostMessageA(hFrame, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(hOk));
        // If the frame is still there after 5 seconds, it is asked to close as a window.
        if (!WaitFor([&] { return !IsWindow(hFrame); }, 5000)) PostMessageA(hFrame, WM_CLOSE, 0, 0);
    }
    return 0;
}

}  // namespace

void RunPageChecks(Checks* pChecks, const std::wstring& pngPath) {
    // Puts this thread in a single-threaded apartment, as OLE user interface needs. A successful
    // call, S_FALSE included, has to be matched by OleUninitialize.
    HRESULT hr = OleInitialize(nullptr);
    if (!pChecks->Check(SUCCEEDED(hr), "page: OLE starts", Hr(hr))) return;
    {
        // The enclosing block ends before OleUninitialize, so these pointers go out of scope while
        // COM is still running.
        ComPtr<IMediaObject> pContainer;
        hr = CoCreateInstance(CLSID_QvxContainerDMO, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                              pContainer.PutVoid());
        WAVEFORMATEX wfx;
        // The media type points into wfx instead of holding a copy, so wfx must outlive its use.
        const DMO_MEDIA_TYPE mt = saved_chain::PcmType(&wfx, 2, 48000, 16);
        if (SUCCEEDED(hr)) hr = pContainer->SetInputType(0, &mt, 0);
        ComPtr<IQvxDmoManager> pManager;
        if (SUCCEEDED(hr)) hr = pContainer->QueryInterface(IID_IQvxDmoManager, pManager.PutVoid());
        ComPtr<ISpecifyPropertyPages> pSpecify;
        if (SUCCEEDED(hr)) hr = pContainer->QueryInterface(IID_ISpecifyPropertyPages, pSpecify.PutVoid());
        // Starts empty so that the CoTaskMemFree at the end is harmless when an earlier step
        // failed and GetPages was skipped.
        CAUUID pages = {0, nullptr};
        if (SUCCEEDED(hr)) hr = pSpecify->GetPages(&pages);
        if (pChecks->Check(SUCCEEDED(hr) && pages.cElems == 1, "page: a stereo container names its page", Hr(hr))) {
            PageRun run;
            run.pChecks = pChecks;
            // The frame's windows are created on this thread, and the driver finds them by this
            // identifier.
            run.dwMainThread = GetCurrentThreadId();
            run.pManager = pManager.Get();
            run.pngPath = pngPath;
            // Started before the frame opens, because OleCreatePropertyFrame does not return until
            // the frame is closed. The driver waits up to 30 seconds for the editor to appear.
            HANDLE hDriver = CreateThread(nullptr, 0, DriverThread, &run, 0, nullptr);
            IUnknown* pObject = pContainer.Get();
            hr = OleCreatePropertyFrame(nullptr, 40, 40, L"Quorvex Container DMO", 1, &pObject, pages.cElems,
                                        pages.pElems, 0, 0, nullptr);
            pChecks->Check(hr == S_OK, "page: the property frame ran and closed", Hr(hr));
            if (hDriver) {
                // The driver may still be in its closing wait and uses run, which lives on this
                // stack, so it is given time to end first.
                WaitForSingleObject(hDriver, 30000);
                CloseHandle(hDriver);
            }
            // Asked after the frame has closed: the gain and the stereo-to-mono sample must still
            // be in the container.
            pChecks->Check(pManager->GetDmoCount() == 2, "page: the container keeps the chain edited on the page",
                           std::to_string(pManager->GetDmoCount()) + " nodes");
        }
        CoTaskMemFree(pages.pElems);
    }
    OleUninitialize();
}

// ---------------------------------------------------------------- PNG

namespace {

// The CRC-32 that PNG uses, over a table built on first use. Entry 0 is zero even when filled, so
// entry 1 tells whether the table is ready. The value is inverted on entry and exit, so a run
// starts from 0 and an earlier result can be passed in to continue it.
DWORD Crc(DWORD crc, const BYTE* p, size_t n) {
    static DWORD table[256];
    if (!table[1]) {
        for (DWORD i = 0; i < 256; ++i) {
            DWORD c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    }
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Most significant byte first, as PNG stores its integers: 640 becomes 00 00 02 80.
void PutBe(std::vector<BYTE>* p, DWORD v) {
    for (int s = 24; s >= 0; s -= 8) p->push_back(BYTE(v >> s));
}

// The length counts the data alone, while the CRC covers the four type letters as well. For IEND
// that means a length of 0 and a CRC over just the type.
void Chunk(std::vector<BYTE>* pFile, const char* type, const std::vector<BYTE>& data) {
    PutBe(pFile, DWORD(data.size()));
    std::vector<BYTE> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    pFile->insert(pFile->end(), body.begin(), body.end());
    PutBe(pFile, Crc(0, body.data(), body.size()));
}

}  // namespace

// Rows filtered with "none", deflated as stored blocks: large but plain.
bool WritePng(const std::wstring& path, const BYTE* pBgrx, int width, int height) {
    std::vector<BYTE> raw;
    // Each row takes one filter byte and three bytes per pixel: 1920 by 1080 gives 1080 * 5761 =
    // 6221880 bytes.
    raw.reserve(size_t(height) * (size_t(width) * 3 + 1));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        const BYTE* row = pBgrx + size_t(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            // Turns blue, green, red into red, green, blue; the fourth byte is dropped.
            raw.push_back(row[x * 4 + 2]);
            raw.push_back(row[x * 4 + 1]);
            raw.push_back(row[x * 4 + 0]);
        }
    }
    // The zlib header: deflate with a 32 KB window. Read as one number, 0x7801 is a multiple of
    // 31, which decoders check.
    std::vector<BYTE> z = {0x78, 0x01};
    // The Adler-32 sums, taken over the uncompressed bytes with the filter bytes included. The
    // first starts at 1, and both are kept modulo 65521.
    DWORD a = 1, b = 0;
    for (BYTE v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    for (size_t pos = 0; pos < raw.size();) {
        // A stored block has a 16-bit length, so longer data is split. 6221880 bytes make 94 full
        // blocks and a last one of 61590.
        const size_t n = raw.size() - pos < 65535 ? raw.size() - pos : 65535;
        z.push_back(pos + n == raw.size() ? 1 : 0);   // the last block says so
        // The length goes low byte first, followed by its complement: 61590 is 0xF096, written as
        // 96 F0 69 0F.
        z.push_back(BYTE(n));
        z.push_back(BYTE(n >> 8));
        z.push_back(BYTE(~n));
        z.push_back(BYTE(~n >> 8));
        z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
        pos += n;
    }
    // The checksum is written high byte first, unlike the block lengths, and closes the zlib
    // stream.
    PutBe(&z, (b << 16) | a);

    std::vector<BYTE> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<BYTE> ihdr;
    PutBe(&ihdr, DWORD(width));
    PutBe(&ihdr, DWORD(height));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});   // 8-bit RGB, deflate, no filter choice, no interlace
    Chunk(&file, "IHDR", ihdr);
    Chunk(&file, "IDAT", z);
    Chunk(&file, "IEND", {});
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) return false;
    const bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
    // The file is closed even after a short write, and a failure to flush on closing counts as a
    // failed write.
    return fclose(f) == 0 && ok;
}
