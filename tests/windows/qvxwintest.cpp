// qvxwintest: checks the container and sample modules end to end on the
// Windows runtime, reaching them only through the registry and COM.
//
//   qvxwintest registered <container.dll> <samples.dll> [dump file]
//   qvxwintest unregistered
//   qvxwintest run <saved chain to load> <file for this build's saved chain>
//   qvxwintest page <png file>
//
// Prints one line per check and "N passed, N failed"; the exit status is 0
// when every check passed, 1 when one failed, 2 for a wrong command line.
#include "tests/windows/FloatSignal.h"
#include "tests/windows/SavedChain.h"
#include "tests/windows/WinTest.h"

#include "samples/SampleDsp.h"
#include "support/ComPtr.h"
#include "qvxdmo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

// Looked up with GetModuleHandleW, which finds a module already in the process and loads nothing.
// The names must match the file names of the built modules, or ModuleCanUnloadNow answers
// E_UNEXPECTED.
const WCHAR kContainerModule[] = L"QvxContainerDMO.dll";
const WCHAR kSampleModule[] = L"QvxSampleDmos.dll";
// The name in the DMO registry, compared exactly with what DMOEnum reports. The class key under
// HKCR\CLSID holds a different text, "CQvxContainerDMO Class".
const WCHAR kContainerDmoName[] = L"Quorvex Container DMO";

// CLSID_InProcFreeMarshaler {0000033A-0000-0000-C000-000000000046}; the
// mingw-w64 uuid library carries a wrong value for it.
constexpr CLSID kInProcFreeMarshaler = {0x0000033A, 0x0000, 0x0000, {0xC0, 0x00, 0, 0, 0, 0, 0, 0x46}};

// One hosted sample class. The same text is expected in two places: as the default value of the
// class key and as the name in the DMO registry.
struct SampleName {
    const CLSID* pclsid;
    const WCHAR* pszName;
};
// The registered, unregistered and dump code loops over this table, so a sample added here is
// covered by all three.
const SampleName kSamples[] = {
    {&CLSID_QvxSampleGain, L"QVX Sample Gain"},
    {&CLSID_QvxSampleDelay, L"QVX Sample Feedback Delay"},
    {&CLSID_QvxSampleBlockDc, L"QVX Sample Block DC Remover"},
    {&CLSID_QvxSampleStereoToMono, L"QVX Sample Stereo To Mono"},
    {&CLSID_QvxSampleCopy, L"QVX Sample Copy"},
};

// ---------------------------------------------------------------- registry

struct RegValue {
    // The registry type, such as REG_SZ; StringOf refuses any other type.
    DWORD type;
    // The raw bytes as stored. A string normally includes its terminating null here.
    std::vector<BYTE> data;
};

// The values and subkey names of one key; false when it cannot be opened.
bool ReadKey(HKEY hRoot, const std::wstring& path, std::map<std::wstring, RegValue>* pValues,
             std::vector<std::wstring>* pSubkeys) {
    // Either out pointer may be null when the caller does not need that half. Results are added to
    // what the containers already hold, so callers pass empty ones.
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(hRoot, path.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) return false;
    // The loop has no count: it ends at the first index RegEnumValueW does not answer with
    // success, normally ERROR_NO_MORE_ITEMS.
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cchName = 256, type = 0, cb = 0;
        // The first call passes no data buffer and learns the type and size; the second, with the
        // same index, fetches the data.
        if (RegEnumValueW(hKey, i, name, &cchName, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) break;
        RegValue v{type, std::vector<BYTE>(cb)};
        // cchName is both input and output: the first call left the name's length in it, which has
        // no room for the terminator, so the second call would fail without this reset.
        cchName = 256;
        RegEnumValueW(hKey, i, name, &cchName, nullptr, &type, v.data.data(), &cb);
        // The second call stores the number of bytes it delivered in cb, so the vector ends up
        // holding just those.
        v.data.resize(cb);
        // The key's default value has an empty name, so it is found under L"" in the map.
        if (pValues) (*pValues)[name] = v;
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cchName = 256;
        if (RegEnumKeyExW(hKey, i, name, &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (pSubkeys) pSubkeys->push_back(name);
    }
    RegCloseKey(hKey);
    // Registry enumeration has no promised order. Sorting lets CheckClassKeys compare with a fixed
    // list and makes DumpKey's output repeatable.
    if (pSubkeys) std::sort(pSubkeys->begin(), pSubkeys->end());
    return true;
}

// With both out pointers null, ReadKey's answer is just whether the key could be opened for
// reading.
bool KeyExists(const std::wstring& path) { return ReadKey(HKEY_CLASSES_ROOT, path, nullptr, nullptr); }

// The last WCHAR is taken to be the terminator and dropped: L"Both" is stored as 10 bytes, 5
// WCHARs, and gives 4 characters. Other types give a marker text that equals no expected value, so
// a comparison with it fails.
std::wstring StringOf(const RegValue& v) {
    if (v.type != REG_SZ || v.data.size() < sizeof(WCHAR)) return L"<not a string>";
    return std::wstring(reinterpret_cast<const WCHAR*>(v.data.data()), v.data.size() / sizeof(WCHAR) - 1);
}

// Text for a failed check's message, showing what the key really holds.
std::string Describe(const std::map<std::wstring, RegValue>& values, const std::vector<std::wstring>& subkeys) {
    std::string s = "values {";
    for (const auto& v : values) s += " [" + Narrow(v.first.c_str()) + "]=" + Narrow(StringOf(v.second).c_str());
    s += " } subkeys {";
    for (const auto& k : subkeys) s += " " + Narrow(k.c_str());
    return s + " }";
}

// Exactly the keys and values a class's registry script makes: the class
// text, an empty Programmable key when the script has one, and the server's
// path with the threading model.
void CheckClassKeys(Checks* pChecks, const char* pszWhat, REFCLSID clsid, const std::wstring& text,
                    bool fProgrammable, const std::wstring& modulePath) {
    const std::wstring key = L"CLSID\\" + GuidText(clsid);
    std::map<std::wstring, RegValue> values;
    std::vector<std::wstring> subkeys;
    const std::string name = std::string("registry: ") + pszWhat;
    // Without the class key the later checks would only repeat the same failure, so the function
    // stops here.
    if (!pChecks->Check(ReadKey(HKEY_CLASSES_ROOT, key, &values, &subkeys), name + " class key",
                        "HKCR\\" + Narrow(key.c_str()) + " is missing"))
        return;
    // Must stay in sorted order, since ReadKey sorts the names it returns: InprocServer32 comes
    // before Programmable.
    std::vector<std::wstring> wantSubkeys = {L"InprocServer32"};
    if (fProgrammable) wantSubkeys.push_back(L"Programmable");
    // The size and count tests come first because operator[] would insert an empty entry for a
    // missing default value. The lists are compared as a whole, so an extra subkey fails just as a
    // missing one does.
    pChecks->Check(values.size() == 1 && values.count(L"") && StringOf(values[L""]) == text && subkeys == wantSubkeys,
                   name + " class key holds the class text and its subkeys only", Describe(values, subkeys));
    if (fProgrammable) {
        std::map<std::wstring, RegValue> pv;
        std::vector<std::wstring> ps;
        // The result can be ignored: a missing Programmable key would read as empty here, but the
        // subkey comparison above has already failed for it.
        ReadKey(HKEY_CLASSES_ROOT, key + L"\\Programmable", &pv, &ps);
        pChecks->Check(pv.empty() && ps.empty(), name + " Programmable is an empty key", Describe(pv, ps));
    }
    std::map<std::wstring, RegValue> iv;
    std::vector<std::wstring> is;
    ReadKey(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", &iv, &is);
    // The size is tested before operator[] can add entries. With exactly two values, a wrong name
    // makes the lookup insert an entry of type 0, which StringOf turns into its marker text, so
    // the check still fails.
    pChecks->Check(iv.size() == 2 && StringOf(iv[L""]) == modulePath && StringOf(iv[L"ThreadingModel"]) == L"Both" &&
                       is.empty(),
                   name + " InprocServer32 names the module and ThreadingModel Both",
                   Describe(iv, is) + ", expected path " + Narrow(modulePath.c_str()));
}

// Registry content below a key, one line per key and value, for comparing
// the registry before and after a second registration.
void DumpKey(HKEY hRoot, const std::wstring& path, std::string* pOut) {
    std::map<std::wstring, RegValue> values;
    std::vector<std::wstring> subkeys;
    // A missing key gets a line of its own, so a key that appears or disappears shows up when two
    // dumps are compared.
    if (!ReadKey(hRoot, path, &values, &subkeys)) {
        *pOut += Narrow(path.c_str()) + " (missing)\n";
        return;
    }
    *pOut += Narrow(path.c_str()) + "\n";
    // The map iterates in name order and the subkeys are sorted, so the same content gives the
    // same text whatever order the registry lists it in.
    for (const auto& v : values) {
        // Two hex digits and the terminating null.
        char hex[3];
        std::string line = "  [" + Narrow(v.first.c_str()) + "] type " + std::to_string(v.second.type) + ":";
        // The bytes are written in hex whatever the type, so a change in a terminator or in binary
        // data shows too. L"Both" starts 42006f00.
        for (BYTE b : v.second.data) {
            snprintf(hex, sizeof(hex), "%02x", b);
            line += hex;
        }
        *pOut += line + "\n";
    }
    // Goes down depth first; each line for a key carries its full path, so nested keys stay
    // distinguishable without indentation.
    for (const auto& k : subkeys) DumpKey(hRoot, path + L"\\" + k, pOut);
}

// The DMO registry's key of a DMO: its CLSID without braces.
std::wstring DmoKey(REFCLSID clsid) {
    std::wstring s = GuidText(clsid);
    // Drops the first and last character. The 38 characters of a braced GUID become 36.
    return s.substr(1, s.size() - 2);
}

// Dumps three places per DMO: the class key, the DMO's own key below MediaObjects, and its entry
// under the category. The property page has just a class key. Keys that do not exist are written
// as missing, so the function works in either state of registration.
std::string DumpRegistration() {
    std::string out;
    std::vector<CLSID> classes = {CLSID_QvxContainerDMO, CLSID_QvxContainerDMOprop};
    for (const SampleName& s : kSamples) classes.push_back(*s.pclsid);
    for (const CLSID& c : classes) DumpKey(HKEY_CLASSES_ROOT, L"CLSID\\" + GuidText(c), &out);
    DumpKey(HKEY_CLASSES_ROOT, L"DirectShow\\MediaObjects\\" + DmoKey(CLSID_QvxContainerDMO), &out);
    // The entry under the category is what puts the DMO in that category: the container under
    // video effects, the samples further down under audio effects.
    DumpKey(HKEY_CLASSES_ROOT,
            L"DirectShow\\MediaObjects\\Categories\\" + DmoKey(DMOCATEGORY_VIDEO_EFFECT) + L"\\" +
                DmoKey(CLSID_QvxContainerDMO),
            &out);
    for (const SampleName& s : kSamples) {
        DumpKey(HKEY_CLASSES_ROOT, L"DirectShow\\MediaObjects\\" + DmoKey(*s.pclsid), &out);
        DumpKey(HKEY_CLASSES_ROOT,
                L"DirectShow\\MediaObjects\\Categories\\" + DmoKey(DMOCATEGORY_AUDIO_EFFECT) + L"\\" +
                    DmoKey(*s.pclsid),
                &out);
    }
    return out;
}

// Brings a command line path to the form a module's registered path is expected to have: absolute,
// with short 8.3 components expanded. The result is compared as text, so a different spelling of
// the same file would fail the check.
std::wstring FullPath(const WCHAR* psz) {
    WCHAR full[MAX_PATH * 2];
    DWORD n = GetFullPathNameW(psz, MAX_PATH * 2, full, nullptr);
    // A return of zero is a failure; a return of at least the buffer size is the length that would
    // have been needed. In both cases the path is used as given.
    if (!n || n >= MAX_PATH * 2) return psz;
    WCHAR longPath[MAX_PATH * 2];
    // GetLongPathNameW needs the file to exist. If it fails, the absolute path is used unexpanded.
    n = GetLongPathNameW(full, longPath, MAX_PATH * 2);
    return n && n < MAX_PATH * 2 ? longPath : full;
}

// The pointer returned points into the caller's vector, so it is valid only while that vector
// lives and is not changed. Null means the class is not listed.
const DmoEntry* FindDmo(const std::vector<DmoEntry>& entries, REFCLSID clsid) {
    for (const DmoEntry& e : entries)
        if (IsEqualCLSID(e.clsid, clsid)) return &e;
    return nullptr;
}

// Checks the class keys by reading the registry directly, then the DMO entries through DMOEnum,
// and last writes the optional dump, so that two runs can be compared around a second
// registration.
int Registered(const WCHAR* pszContainer, const WCHAR* pszSamples, const WCHAR* pszDump) {
    Checks checks;
    const std::wstring containerPath = FullPath(pszContainer);
    const std::wstring samplesPath = FullPath(pszSamples);
    // The container and its page have a Programmable key in their script; the samples are checked
    // with false, so for them such a key would be a failure.
    CheckClassKeys(&checks, "container", CLSID_QvxContainerDMO, L"CQvxContainerDMO Class", true, containerPath);
    CheckClassKeys(&checks, "page", CLSID_QvxContainerDMOprop, L"CQvxContainerDMOprop Class", true, containerPath);
    for (const SampleName& s : kSamples)
        CheckClassKeys(&checks, Narrow(s.pszName).c_str(), *s.pclsid, s.pszName, false, samplesPath);

    std::vector<DmoEntry> video, audio;
    // Keyed DMOs are left out of an enumeration unless this flag asks for them; with it, a DMO
    // registered as keyed is still found.
    HRESULT hr = EnumerateDmos(DMOCATEGORY_VIDEO_EFFECT, DMO_ENUMF_INCLUDE_KEYED, &video);
    checks.Check(SUCCEEDED(hr), "DMOEnum: video effects enumerate", Hr(hr));
    hr = EnumerateDmos(DMOCATEGORY_AUDIO_EFFECT, DMO_ENUMF_INCLUDE_KEYED, &audio);
    checks.Check(SUCCEEDED(hr), "DMOEnum: audio effects enumerate", Hr(hr));
    const DmoEntry* pContainer = FindDmo(video, CLSID_QvxContainerDMO);
    checks.Check(pContainer && pContainer->name == kContainerDmoName,
                 "DMOEnum: the container is a video effect named \"Quorvex Container DMO\"",
                 pContainer ? "named " + Narrow(pContainer->name.c_str()) : "not found");
    // The container must be listed in the video category alone of the two, so a second entry under
    // audio effects is a failure.
    checks.Check(!FindDmo(audio, CLSID_QvxContainerDMO), "DMOEnum: the container is not an audio effect");
    // DMOGetName takes no size and expects room for 80 characters.
    WCHAR szName[80];
    // The page is a COM class without an entry in the DMO registry, so asking for its DMO name has
    // to fail.
    checks.Check(FAILED(DMOGetName(CLSID_QvxContainerDMOprop, szName)), "DMO registry: the page is no DMO");
    for (const SampleName& s : kSamples) {
        const DmoEntry* p = FindDmo(audio, *s.pclsid);
        checks.Check(p && p->name == s.pszName, "DMOEnum: audio effect " + Narrow(s.pszName),
                     p ? "named " + Narrow(p->name.c_str()) : "not found");
    }

    if (pszDump) {
        const std::string dump = DumpRegistration();
        // Binary mode keeps "\n" as one byte, so the file holds exactly the dump text.
        FILE* f = _wfopen(pszDump, L"wb");
        checks.Check(f && fwrite(dump.data(), 1, dump.size(), f) == dump.size(), "registry dump written");
        if (f) fclose(f);
    }
    return checks.Finish();
}

// The counterpart of Registered, for use after both modules were unregistered. It tests through
// the registry, through DMOEnum and through COM activation.
int Unregistered() {
    Checks checks;
    // Shows that unregistering took away no more than its own keys. It also proves HKCR\CLSID can
    // be read, without which the checks for absent keys below would mean nothing.
    checks.Check(KeyExists(L"CLSID"), "unregistered: HKCR\\CLSID stays");
    checks.Check(!KeyExists(L"CLSID\\" + GuidText(CLSID_QvxContainerDMO)), "unregistered: container class key gone");
    checks.Check(!KeyExists(L"CLSID\\" + GuidText(CLSID_QvxContainerDMOprop)), "unregistered: page class key gone");
    bool fSamplesGone = true;
    // Folded into one flag, so the samples give one check line and a single remaining key fails
    // it.
    for (const SampleName& s : kSamples) fSamplesGone = fSamplesGone && !KeyExists(L"CLSID\\" + GuidText(*s.pclsid));
    checks.Check(fSamplesGone, "unregistered: sample class keys gone");
    std::vector<DmoEntry> video, audio;
    EnumerateDmos(DMOCATEGORY_VIDEO_EFFECT, DMO_ENUMF_INCLUDE_KEYED, &video);
    EnumerateDmos(DMOCATEGORY_AUDIO_EFFECT, DMO_ENUMF_INCLUDE_KEYED, &audio);
    checks.Check(!FindDmo(video, CLSID_QvxContainerDMO), "unregistered: DMOEnum no longer finds the container");
    bool fNoSample = true;
    for (const SampleName& s : kSamples) fNoSample = fNoSample && !FindDmo(audio, *s.pclsid);
    checks.Check(fNoSample, "unregistered: DMOEnum no longer finds the samples");
    ComPtr<IUnknown> p;
    // Activation has to fail with this exact code: another error would mean that COM still found a
    // registration and then failed to use it.
    HRESULT hr = CoCreateInstance(CLSID_QvxContainerDMO, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, p.PutVoid());
    checks.Check(hr == REGDB_E_CLASSNOTREG, "unregistered: CoCreateInstance answers REGDB_E_CLASSNOTREG", Hr(hr));
    return checks.Finish();
}

// ---------------------------------------------------------------- streaming

// At this rate a frame lasts exactly 250 units of 100 ns, so time stamps can
// be compared for equality.
constexpr DWORD kRate = 40000;
// The signal, the DSP reference and the media types all use this count, so a 16-bit frame is 4
// bytes and a packed 24-bit frame 6.
constexpr WORD kChannels = 2;

// Shared by the chain built through COM and by the direct DSP reference, so both sides run with
// the same settings. The persistence checks compare against it too.
GainParams StreamGain() {
    GainParams p;
    // MakeSignal peaks at no more than 0.7 + 0.2 + 0.05 = 0.95 of full scale, and 0.95 * 1.25 =
    // 1.1875 lies beyond it. 1.25 is exact in binary, so it can be compared with ==.
    p.gain = 1.25;   // the peaks saturate
    return p;
}

DelayParams StreamDelay() {
    DelayParams p;
    // 20 ms at 40000 frames per second is 800 frames. That is longer than some of the blocks
    // Stream sends and shorter than others, so the delayed sound comes both from earlier blocks
    // and from within the same one.
    p.delayMs = 20.0;
    p.feedback = 0.5;
    p.mix = 0.5;
    return p;
}

// Interleaved stereo samples: two sines and some noise, near full scale.
std::vector<int32_t> MakeSignal(DWORD cFrames, WORD bits) {
    // The largest positive value of the sample width. The signal is scaled by it, so the negative
    // side never goes below minus this value.
    const double full = bits == 24 ? 8388607.0 : 32767.0;
    std::vector<int32_t> s(size_t(cFrames) * kChannels);
    // A fixed seed: the same arguments give the same samples on each call, which the comparisons
    // with Reference rely on.
    uint32_t rng = 2024;
    for (DWORD n = 0; n < cFrames; ++n) {
        for (WORD c = 0; c < kChannels; ++c) {
            // The unsigned product wraps modulo 2^32, which is well defined and is what this
            // generator needs.
            rng = rng * 1664525u + 1013904223u;
            // The upper 24 bits divided by 2^24 give 0 up to just under 1; subtracting 0.5 centres
            // the noise around zero.
            const double noise = double(rng >> 8) / double(1u << 24) - 0.5;
            // The factor (c + 1) doubles the first sine's frequency on the second channel, so
            // swapped or mixed up channels change the bytes.
            const double v = 0.7 * std::sin(0.011 * n * (c + 1)) + 0.2 * std::sin(0.0013 * n) + 0.1 * noise;
            s[size_t(n) * kChannels + c] = int32_t(std::lround(std::max(-1.0, std::min(1.0, v)) * full));
        }
    }
    return s;
}

// Writes the low cbSample bytes of each value, lowest byte first. At 2 bytes, -2 (FFFFFFFE)
// becomes FE FF. At 4 bytes a 24-bit value keeps its sign extension in the top byte.
std::vector<BYTE> Pack(const std::vector<int32_t>& s, DWORD cbSample) {
    std::vector<BYTE> b;
    for (int32_t v : s)
        for (DWORD i = 0; i < cbSample; ++i) b.push_back(BYTE(uint32_t(v) >> (8 * i)));
    return b;
}

// The chain's DSP applied directly: gain, then delay, on 16-bit samples or on
// the 24-in-32 form the container gives the hosted DMOs for packed 24-bit.
std::vector<BYTE> Reference(const std::vector<int32_t>& signal, WORD bits) {
    // For 24 bits the DSP works on 4-byte samples, while the container's input and output are
    // packed to 3; the conversion back is at the end of the function.
    const SampleAudioFormat fmt =
        bits == 24 ? MakeSampleFormat24In32(kChannels, kRate) : MakeSampleFormatPcm16(kChannels, kRate);
    std::vector<BYTE> in = Pack(signal, bits == 24 ? 4 : 2);
    std::vector<BYTE> mid(in.size()), out(in.size());
    const DWORD cFrames = DWORD(signal.size() / kChannels);
    GainDsp gain;
    DelayDsp delay;
    // An empty result stands for a refused configuration; CheckStreaming tests for it separately.
    if (!gain.Configure(fmt, StreamGain()) || !delay.Configure(fmt, StreamDelay())) return {};
    // Same order as in the built chain. The order matters to the bytes, since the gain clips the
    // peaks before they enter the delay.
    gain.Process(in.data(), mid.data(), cFrames);
    delay.Process(mid.data(), out.data(), cFrames);
    if (bits != 24) return out;
    std::vector<BYTE> packed;
    // Keeps the three low bytes of each 4-byte sample and drops the sign extension, giving the
    // packed form the container returns.
    for (size_t i = 0; i + 4 <= out.size(); i += 4) packed.insert(packed.end(), out.begin() + i, out.begin() + i + 3);
    return packed;
}

// A container with the streaming chain, built by CLSID, with its types set.
HRESULT BuildStreamingChain(WORD bits, ComPtr<IMediaObject>* ppContainer, std::string* pWhy) {
    HRESULT hr = CoCreateInstance(CLSID_QvxContainerDMO, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                                  ppContainer->PutVoid());
    // The comma operator stores the reason and then returns the code. This form is used throughout
    // the helpers, so *pWhy says which step failed.
    if (FAILED(hr)) return *pWhy = "CoCreateInstance " + Hr(hr), hr;
    IMediaObject* pContainer = ppContainer->Get();
    ComPtr<IQvxDmoManager> pManager;
    pContainer->QueryInterface(IID_IQvxDmoManager, pManager.PutVoid());
    if (!pManager) return *pWhy = "no IQvxDmoManager", E_NOINTERFACE;
    WAVEFORMATEX wfx;
    const DMO_MEDIA_TYPE mt = saved_chain::PcmType(&wfx, kChannels, kRate, bits);
    if (FAILED(hr = pContainer->SetInputType(0, &mt, 0))) return *pWhy = "SetInputType " + Hr(hr), hr;
    ComPtr<IMediaObject> pGain, pDelay;
    // Appending order fixes the positions: gain is DMO 0 and delay is DMO 1, which HostedParam's
    // callers and the expected text "gain,delay" depend on.
    hr = pManager->AppendDmoByClsid(CLSID_QvxSampleGain, "gain", pGain.Put(), 0, 0, nullptr, nullptr);
    if (FAILED(hr)) return *pWhy = "append gain " + Hr(hr), hr;
    hr = pManager->AppendDmoByClsid(CLSID_QvxSampleDelay, "delay", pDelay.Put(), 0, 0, nullptr, nullptr);
    if (FAILED(hr)) return *pWhy = "append delay " + Hr(hr), hr;
    const GainParams g = StreamGain();
    const DelayParams d = StreamDelay();
    using saved_chain::SetParam;
    // The || chain stops at the first failure and leaves its code in hr.
    if (FAILED(hr = SetParam(pGain.Get(), "gain", g.gain)) || FAILED(hr = SetParam(pDelay.Get(), "delay", d.delayMs)) ||
        FAILED(hr = SetParam(pDelay.Get(), "feedback", d.feedback)) || FAILED(hr = SetParam(pDelay.Get(), "mix", d.mix)))
        return *pWhy = "set parameter " + Hr(hr), hr;
    if (FAILED(hr = pContainer->SetInputType(0, &mt, 0))) return *pWhy = "SetInputType again " + Hr(hr), hr;
    if (FAILED(hr = pContainer->SetOutputType(0, &mt, 0))) return *pWhy = "SetOutputType " + Hr(hr), hr;
    return S_OK;
}

// Streams the input through in blocks of varied sizes with time stamps,
// then a discontinuity; collects the output and checks its time stamps.
HRESULT Stream(IMediaObject* pContainer, const std::vector<BYTE>& input, DWORD cbFrame, std::vector<BYTE>* pOut,
               std::string* pWhy) {
    // Callers may pass a used vector; the output has to start at frame 0 to be comparable.
    pOut->clear();
    HRESULT hr = pContainer->AllocateStreamingResources();
    if (FAILED(hr)) return *pWhy = "AllocateStreamingResources " + Hr(hr), hr;
    // 6000 bytes are 1500 frames at 16 bits or 1000 at packed 24 bits, whole frames in both cases.
    // A block of 4800 frames does not fit, so its output takes several ProcessOutput calls.
    ComPtr<ClientBuffer> pOutBuf = ComPtr<ClientBuffer>::Adopt(ClientBuffer::Create(6000));
    // Counts across all drains, because the expected time stamp is derived from the frames
    // delivered so far and not from the input block.
    ULONGLONG framesOut = 0;
    // Fetches output until the container has none left for now. A failure, including a wrong time
    // stamp, is described in *pWhy and ends the whole run.
    auto drain = [&]() -> HRESULT {
        for (;;) {
            DMO_OUTPUT_DATA_BUFFER db;
            // Cleared on each pass, so the status flags and time stamp of an earlier call cannot
            // be mistaken for this one's.
            ZeroMemory(&db, sizeof(db));
            // The same buffer is reused for each call; with its length back at zero, Length()
            // afterwards counts this call's output alone.
            pOutBuf->SetLength(0);
            db.pBuffer = pOutBuf.Get();
            DWORD dwStatus = 0;
            HRESULT hrOut = pContainer->ProcessOutput(0, 1, &db, &dwStatus);
            if (FAILED(hrOut)) return *pWhy = "ProcessOutput " + Hr(hrOut), hrOut;
            const DWORD cb = pOutBuf->Length();
            // A call may succeed without giving data; then there is no time stamp to check.
            if (cb) {
                // The frame's position in units of 100 ns: frame 1000 gives 1000 * 10000000 /
                // 40000 = 250000, which is 25 ms. The division leaves no remainder at this rate.
                const REFERENCE_TIME rtWant = REFERENCE_TIME(framesOut * 10000000ull / kRate);
                // The flag is required as well as the value, since rtTimestamp means nothing
                // without it. Later pieces of a split block must be stamped with their own start,
                // not the block's.
                if (!(db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIME) || db.rtTimestamp != rtWant) {
                    *pWhy = "output at frame " + std::to_string(framesOut) + " is stamped " +
                            std::to_string(db.rtTimestamp) + ", expected " + std::to_string(rtWant);
                    return E_FAIL;
                }
                pOut->insert(pOut->end(), pOutBuf->Data(), pOutBuf->Data() + cb);
                framesOut += cb / cbFrame;
            }
            // S_FALSE means there was nothing to produce. The INCOMPLETE flag means more output is
            // waiting for the same input, so the loop goes round again.
            if (hrOut == S_FALSE || !(db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE)) return S_OK;
        }
    };
    // Frames per block, from a single frame to more than the output buffer holds, so results that
    // depend on block boundaries show up as differences.
    static const DWORD kBlocks[] = {480, 1000, 37, 4800, 1};
    size_t pos = 0;
    for (size_t k = 0; pos < input.size(); ++k) {
        // The last block is cut to what remains. For 40000 frames, six rounds of 6318 leave 2092;
        // after 480, 1000 and 37 more, the final block has 575 frames instead of 4800.
        const size_t cb = std::min<size_t>(input.size() - pos, size_t(kBlocks[k % 5]) * cbFrame);
        // A new buffer per block, because a DMO may keep a reference to its input after
        // ProcessInput returns; refilling a shared one could change data still in use.
        ComPtr<ClientBuffer> pIn = ComPtr<ClientBuffer>::Adopt(ClientBuffer::Create(DWORD(cb)));
        memcpy(pIn->Data(), input.data() + pos, cb);
        pIn->SetLength(DWORD(cb));
        const ULONGLONG frame = pos / cbFrame;
        // Input and expected output stamps use the same formula, so the chain must pass the time
        // on without adding an offset.
        const REFERENCE_TIME rt = REFERENCE_TIME(frame * 10000000ull / kRate);
        const REFERENCE_TIME rtLen = REFERENCE_TIME((cb / cbFrame) * 10000000ull / kRate);
        // Offers the same block until it is taken. Not accepting is the normal answer while
        // earlier input is pending, so the output is drained and the block offered again.
        for (;;) {
            hr = pContainer->ProcessInput(0, pIn.Get(),
                                          DMO_INPUT_DATA_BUFFERF_SYNCPOINT | DMO_INPUT_DATA_BUFFERF_TIME |
                                              DMO_INPUT_DATA_BUFFERF_TIMELENGTH,
                                          rt, rtLen);
            if (hr != HRESULT(DMO_E_NOTACCEPTING)) break;
            if (FAILED(hr = drain())) return hr;
        }
        if (FAILED(hr)) return *pWhy = "ProcessInput " + Hr(hr), hr;
        // Draining after each accepted block makes room for the next and checks the time stamps as
        // they come.
        if (FAILED(hr = drain())) return hr;
        pos += cb;
    }
    // Tells the container that no more data follows in this run, so input it still holds can be
    // processed; the drain after it collects the rest.
    if (FAILED(hr = pContainer->Discontinuity(0))) return *pWhy = "Discontinuity " + Hr(hr), hr;
    if (FAILED(hr = drain())) return hr;
    pContainer->FreeStreamingResources();
    return S_OK;
}

// An empty string means equal. Sizes are compared first, which also keeps the byte loop within
// both vectors.
std::string FirstDifference(const std::vector<BYTE>& got, const std::vector<BYTE>& want) {
    if (got.size() != want.size())
        return std::to_string(got.size()) + " bytes out, expected " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) return "first difference at byte " + std::to_string(i);
    return std::string();
}

// Runs the same signal along two paths, through the container by COM and through the DSP classes
// directly, and requires identical bytes.
void CheckStreaming(Checks* pChecks, WORD bits) {
    const std::string name = std::string("streaming: ") + (bits == 24 ? "packed 24-bit" : "16-bit") +
                             " through gain and delay equals the DSP sample for sample";
    const DWORD cFrames = kRate;   // one second
    const std::vector<int32_t> signal = MakeSignal(cFrames, bits);
    // bits / 8 is the packed size, 3 bytes for 24-bit, whereas Reference widens the same signal to
    // 4 bytes itself.
    const std::vector<BYTE> input = Pack(signal, bits / 8);
    const std::vector<BYTE> want = Reference(signal, bits);
    ComPtr<IMediaObject> pContainer;
    std::string why;
    std::vector<BYTE> got;
    HRESULT hr = BuildStreamingChain(bits, &pContainer, &why);
    if (SUCCEEDED(hr)) hr = Stream(pContainer.Get(), input, kChannels * bits / 8, &got, &why);
    // why is used for both purposes: the failed step from the helpers, or the first differing byte
    // when the run succeeded.
    if (SUCCEEDED(hr)) why = FirstDifference(got, want);
    // An empty reference means the DSP refused its settings. Without the last test, two empty
    // outputs would count as equal.
    pChecks->Check(SUCCEEDED(hr) && why.empty() && !want.empty(), name, why);
}

// ---------------------------------------------------------------- float and in place

// The module's gain and delay, created through the registry, in place on the
// float signal with the float type set.
HRESULT InPlaceStage(REFCLSID clsid, const std::vector<BYTE>& in, std::vector<BYTE>* pOut, std::string* pWhy) {
    // Takes the gain or delay class; any class other than the gain is given the delay's
    // parameters. The parameters are set first, then the types, then the data is processed.
    ComPtr<IMediaObject> pDmo;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject, pDmo.PutVoid());
    if (FAILED(hr)) return *pWhy = "CoCreateInstance " + Hr(hr), hr;
    using saved_chain::SetParam;
    if (IsEqualCLSID(clsid, CLSID_QvxSampleGain)) {
        hr = SetParam(pDmo.Get(), "gain", float_signal::Gain().gain);
    } else {
        const DelayParams d = float_signal::Delay();
        if (SUCCEEDED(hr = SetParam(pDmo.Get(), "delay", d.delayMs)) &&
            SUCCEEDED(hr = SetParam(pDmo.Get(), "feedback", d.feedback)))
            hr = SetParam(pDmo.Get(), "mix", d.mix);
    }
    if (FAILED(hr)) return *pWhy = "set parameter " + Hr(hr), hr;
    MediaTypeValue mt;
    if (FAILED(hr = InitSampleMediaType(mt.Get(), MakeSampleFormatFloat(float_signal::kChannels, float_signal::kRate))))
        return *pWhy = "type " + Hr(hr), hr;
    if (FAILED(hr = pDmo->SetInputType(0, mt.Get(), 0))) return *pWhy = "SetInputType " + Hr(hr), hr;
    if (FAILED(hr = pDmo->SetOutputType(0, mt.Get(), 0))) return *pWhy = "SetOutputType " + Hr(hr), hr;
    ComPtr<IMediaObjectInPlace> pInPlace;
    if (FAILED(hr = pDmo->QueryInterface(IID_IMediaObjectInPlace, pInPlace.PutVoid())))
        return *pWhy = "no IMediaObjectInPlace " + Hr(hr), hr;
    *pOut = in;
    // Four bytes per float sample.
    const DWORD cbFrame = 4 * float_signal::kChannels;
    // The blocks go through in order on one object, since the delay carries its past samples from
    // one call to the next.
    for (DWORD done = 0; done < float_signal::kFrames; done += 441) {
        // The last block is shorter when the frame count is not a multiple of 441.
        const DWORD n = std::min<DWORD>(441, float_signal::kFrames - done);
        // Process overwrites the data where it stands, so pOut, filled with a copy of the input
        // above, ends as the output. The size is given in bytes.
        hr = pInPlace->Process(n * cbFrame, pOut->data() + size_t(done) * cbFrame, 0, 0);
        if (FAILED(hr)) return *pWhy = "Process " + Hr(hr), hr;
    }
    return S_OK;
}

void CheckFloat(Checks* pChecks) {
    float_signal::Stages st;
    // The stages serve twice: their digests are compared with fixed values, and their bytes are
    // the reference for the module's own DMOs below.
    const bool fRan = float_signal::Run(float_signal::Signal(), &st);
    using float_signal::Digest;
    // fRan is tested first, so the digests are not taken when the run failed.
    pChecks->Check(fRan && Digest(st.gain) == float_signal::kGainDigest &&
                       Digest(st.delay) == float_signal::kDelayDigest && Digest(st.mono) == float_signal::kMonoDigest &&
                       Digest(st.blockdc) == float_signal::kBlockDcDigest,
                   "float: gain, delay, mono and block DC give the bytes every build gives");
    std::string why;
    std::vector<BYTE> gain, delay;
    HRESULT hr = InPlaceStage(CLSID_QvxSampleGain, float_signal::Signal(), &gain, &why);
    // The delay gets the module's own gain output, just as the stages of the direct run follow one
    // another.
    if (SUCCEEDED(hr)) hr = InPlaceStage(CLSID_QvxSampleDelay, gain, &delay, &why);
    // The gain is compared first: a difference there would carry on into the delay, and the
    // message should name where it began.
    if (SUCCEEDED(hr)) why = FirstDifference(gain, st.gain);
    if (SUCCEEDED(hr) && why.empty()) why = FirstDifference(delay, st.delay);
    pChecks->Check(SUCCEEDED(hr) && why.empty(), "float: the module's gain and delay in place equal the DSP", why);
}

// ---------------------------------------------------------------- persistence

std::vector<BYTE> StreamBytes(IStream* pStm) {
    // The handle stays the stream's property, so it is unlocked here but not freed.
    HGLOBAL h = nullptr;
    std::vector<BYTE> bytes;
    STATSTG st;
    // The size comes from Stat, because the memory block itself can be larger than the stream's
    // content. An empty result means the bytes could not be reached.
    if (FAILED(GetHGlobalFromStream(pStm, &h)) || FAILED(pStm->Stat(&st, STATFLAG_NONAME))) return bytes;
    const BYTE* p = static_cast<const BYTE*>(GlobalLock(h));
    if (p) bytes.assign(p, p + size_t(st.cbSize.QuadPart));
    GlobalUnlock(h);
    return bytes;
}

// The size is asked for before saving when the caller wants it. TRUE passed to Save also clears
// the dirty state, so a test of IsDirty has to come before this call.
HRESULT SaveToMemory(IUnknown* pContainer, std::vector<BYTE>* pBytes, ULONGLONG* pcbSizeMax = nullptr) {
    ComPtr<IPersistStream> pPersist;
    HRESULT hr = pContainer->QueryInterface(IID_IPersistStream, pPersist.PutVoid());
    if (FAILED(hr)) return hr;
    if (pcbSizeMax) {
        ULARGE_INTEGER cb;
        if (FAILED(hr = pPersist->GetSizeMax(&cb))) return hr;
        *pcbSizeMax = cb.QuadPart;
    }
    ComPtr<IStream> pStm;
    // TRUE lets the stream free its memory on the last release, so StreamBytes has to copy the
    // bytes while pStm is still held.
    if (FAILED(hr = CreateStreamOnHGlobal(nullptr, TRUE, pStm.Put()))) return hr;
    if (FAILED(hr = pPersist->Save(pStm.Get(), TRUE))) return hr;
    *pBytes = StreamBytes(pStm.Get());
    return S_OK;
}

// A new container loaded from the bytes through a stream on global memory.
HRESULT LoadFromMemory(const std::vector<BYTE>& bytes, ComPtr<IMediaObject>* ppContainer, bool* pfReadAll) {
    HRESULT hr = CoCreateInstance(CLSID_QvxContainerDMO, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                                  ppContainer->PutVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IStream> pStm;
    if (FAILED(hr = CreateStreamOnHGlobal(nullptr, TRUE, pStm.Put()))) return hr;
    ULONG cbWritten = 0;
    if (FAILED(hr = pStm->Write(bytes.data(), ULONG(bytes.size()), &cbWritten))) return hr;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    ULARGE_INTEGER pos;
    // Writing left the position at the end; without going back to the start, Load would find
    // nothing to read.
    pStm->Seek(zero, STREAM_SEEK_SET, nullptr);
    ComPtr<IPersistStream> pPersist;
    if (FAILED(hr = (*ppContainer)->QueryInterface(IID_IPersistStream, pPersist.PutVoid()))) return hr;
    if (FAILED(hr = pPersist->Load(pStm.Get()))) return hr;
    // A move of zero from the current position changes nothing and reports how far Load has read.
    // Stopping short of the end, or beyond it, makes *pfReadAll false.
    pStm->Seek(zero, STREAM_SEEK_CUR, &pos);
    *pfReadAll = pos.QuadPart == bytes.size();
    return S_OK;
}

// The hosted DMOs' names in chain order, joined by commas, such as "gain,delay". A container
// without the manager interface gives "?", which matches no expected chain.
std::string ChainText(IMediaObject* pContainer) {
    ComPtr<IQvxDmoManager> pManager;
    pContainer->QueryInterface(IID_IQvxDmoManager, pManager.PutVoid());
    if (!pManager) return "?";
    std::string s;
    for (DWORD i = 0; i < pManager->GetDmoCount(); ++i) {
        LPSTR psz = nullptr;
        pManager->GetDmoName(i, &psz);
        s += std::string(i ? "," : "") + (psz ? psz : "<none>");
        CoTaskMemFree(psz);
    }
    return s;
}

double HostedParam(IMediaObject* pContainer, DWORD i, const char* pszName) {
    ComPtr<IQvxDmoManager> pManager;
    pContainer->QueryInterface(IID_IQvxDmoManager, pManager.PutVoid());
    ComPtr<IQvxSampleParams> pParams;
    // Returned when the interface or the parameter cannot be reached. The streaming settings
    // compared with it are all positive, so a failed read cannot pass as a match.
    double v = -1;
    if (pManager && SUCCEEDED(pManager->GetDmoInterface(i, IID_IQvxSampleParams, pParams.PutVoid())))
        pParams->GetParameter(pszName, &v);
    return v;
}

void CheckPersistence(Checks* pChecks) {
    ComPtr<IMediaObject> pContainer;
    std::string why;
    HRESULT hr = BuildStreamingChain(16, &pContainer, &why);
    // The later steps need the built chain, so a failure here ends the persistence checks.
    if (!pChecks->Check(SUCCEEDED(hr), "persistence: chain built", why)) return;
    std::vector<BYTE> saved;
    ULONGLONG cbSizeMax = 0;
    hr = SaveToMemory(pContainer.Get(), &saved, &cbSizeMax);
    // GetSizeMax may in general be an upper bound; here it has to equal the saved size exactly.
    pChecks->Check(SUCCEEDED(hr) && !saved.empty() && cbSizeMax == saved.size(),
                   "persistence: Save into a stream on global memory, GetSizeMax exact",
                   Hr(hr) + ", " + std::to_string(saved.size()) + " bytes, GetSizeMax " + std::to_string(cbSizeMax));
    ComPtr<IMediaObject> pLoaded;
    bool fReadAll = false;
    hr = LoadFromMemory(saved, &pLoaded, &fReadAll);
    if (!pChecks->Check(SUCCEEDED(hr) && fReadAll, "persistence: Load into a new container reads the whole stream",
                        Hr(hr)))
        return;
    const std::string chain = ChainText(pLoaded.Get());
    const DelayParams d = StreamDelay();
    // Doubles are compared with == on purpose: 1.25, 20 and 0.5 are exact in binary, and saving
    // must bring them back unchanged.
    pChecks->Check(chain == "gain,delay" && HostedParam(pLoaded.Get(), 0, "gain") == StreamGain().gain &&
                       HostedParam(pLoaded.Get(), 1, "delay") == d.delayMs &&
                       HostedParam(pLoaded.Get(), 1, "feedback") == d.feedback &&
                       HostedParam(pLoaded.Get(), 1, "mix") == d.mix,
                   "persistence: the loaded chain has the names and settings", "chain " + chain);
    ComPtr<IPersistStream> pPersist;
    pLoaded->QueryInterface(IID_IPersistStream, pPersist.PutVoid());
    std::vector<BYTE> again;
    // S_FALSE is the answer for "not changed since the last save". This has to be asked before the
    // next SaveToMemory, which clears the dirty state and would hide a wrong answer.
    hr = pPersist ? pPersist->IsDirty() : E_NOINTERFACE;
    pChecks->Check(hr == S_FALSE, "persistence: the loaded container is not dirty", Hr(hr));
    hr = SaveToMemory(pLoaded.Get(), &again);
    pChecks->Check(SUCCEEDED(hr) && again == saved, "persistence: the loaded container saves the same bytes",
                   FirstDifference(again, saved));
    // The loaded chain processes as the original.
    const std::vector<int32_t> signal = MakeSignal(kRate / 2, 16);
    // No media type is set on the loaded container here, so streaming works only if loading has
    // restored the types along with the DMOs and their parameters.
    std::vector<BYTE> got;
    hr = Stream(pLoaded.Get(), Pack(signal, 2), kChannels * 2, &got, &why);
    if (SUCCEEDED(hr)) why = FirstDifference(got, Reference(signal, 16));
    pChecks->Check(SUCCEEDED(hr) && why.empty(), "persistence: the loaded chain streams like the original", why);
}

// Appends to *pBytes, so the caller passes an empty vector. False means the file could not be
// opened; an empty file gives true and no bytes, which the caller tests for.
bool ReadWholeFile(const WCHAR* pszPath, std::vector<BYTE>* pBytes) {
    FILE* f = _wfopen(pszPath, L"rb");
    if (!f) return false;
    BYTE buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) pBytes->insert(pBytes->end(), buf, buf + n);
    fclose(f);
    return true;
}

// The chain saved on Linux loads here, and this build writes the same bytes.
void CheckSavedChainAcrossBuilds(Checks* pChecks, const WCHAR* pszFixture, const WCHAR* pszOut) {
    std::vector<BYTE> fixture;
    if (!pChecks->Check(ReadWholeFile(pszFixture, &fixture) && !fixture.empty(), "saved chain: fixture read",
                        Narrow(pszFixture)))
        return;
    ComPtr<IMediaObject> pLoaded;
    bool fReadAll = false;
    HRESULT hr = LoadFromMemory(fixture, &pLoaded, &fReadAll);
    // pLoaded can be null after a failure, so it is used only when the load succeeded. The &&
    // chain below keeps the HostedParam calls behind the same test.
    const std::string chain = SUCCEEDED(hr) ? ChainText(pLoaded.Get()) : "";
    pChecks->Check(SUCCEEDED(hr) && fReadAll && chain == "gain,delay" &&
                       HostedParam(pLoaded.Get(), 0, "gain") == saved_chain::kGain &&
                       HostedParam(pLoaded.Get(), 1, "delay") == saved_chain::kDelayMs &&
                       HostedParam(pLoaded.Get(), 1, "feedback") == saved_chain::kFeedback,
                   "saved chain: the Linux build's chain loads with its settings", Hr(hr) + ", chain " + chain);
    std::vector<BYTE> resaved;
    // Saves the loaded chain without touching it, so a difference comes from loading or saving and
    // not from building.
    if (pLoaded) hr = SaveToMemory(pLoaded.Get(), &resaved);
    pChecks->Check(SUCCEEDED(hr) && resaved == fixture, "saved chain: saved again, the same bytes",
                   FirstDifference(resaved, fixture));

    // A separate container built from nothing with saved_chain::Build, so the saving code is
    // compared with the fixture without any loaded state involved.
    ComPtr<IMediaObject> pBuilt;
    hr = CoCreateInstance(CLSID_QvxContainerDMO, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject, pBuilt.PutVoid());
    if (SUCCEEDED(hr)) hr = saved_chain::Build(pBuilt.Get());
    std::vector<BYTE> built;
    if (SUCCEEDED(hr)) hr = SaveToMemory(pBuilt.Get(), &built);
    pChecks->Check(SUCCEEDED(hr) && built == fixture,
                   "saved chain: built here, it saves the bytes the Linux build saves", Hr(hr) + " " +
                                                                                           FirstDifference(built, fixture));
    FILE* f = _wfopen(pszOut, L"wb");
    // Written whether or not the bytes matched the fixture, so a differing save can still be tried
    // on the other side.
    const bool fWritten = f && fwrite(built.data(), 1, built.size(), f) == built.size();
    if (f) fclose(f);
    // Writing zero bytes counts as success for fwrite, so an empty save needs its own test.
    pChecks->Check(fWritten && !built.empty(), "saved chain: this build's save written for the Linux build",
                   Narrow(pszOut));
}

// ---------------------------------------------------------------- property sets and pages

void CheckPropertyForwarding(Checks* pChecks) {
    ComPtr<IMediaObject> pContainer;
    std::string why;
    HRESULT hr = BuildStreamingChain(16, &pContainer, &why);
    if (!pChecks->Check(SUCCEEDED(hr), "property sets: chain built", why)) return;
    ComPtr<IKsPropertySet> pProps;
    hr = pContainer->QueryInterface(IID_IKsPropertySet, pProps.PutVoid());
    if (!pChecks->Check(SUCCEEDED(hr), "property sets: the container has IKsPropertySet", Hr(hr))) return;

    double feedback = 0;
    DWORD cbReturned = 0;
    // Property 1 of the delay's set is its feedback. The container has to pass the request on to
    // the hosted DMO that knows the set, here the second in the chain.
    hr = pProps->Get(PROPSETID_QvxSampleDelay, 1, nullptr, 0, &feedback, sizeof(feedback), &cbReturned);
    pChecks->Check(hr == S_OK && feedback == StreamDelay().feedback && cbReturned == sizeof(double),
                   "property sets: Get reaches the hosted delay", Hr(hr) + ", " + std::to_string(feedback));
    // Differs from the 1.25 the chain was built with, so reading back 0.25 proves that Set
    // arrived. The value is read through IQvxSampleParams, not through the property set that wrote
    // it.
    double gain = 0.25;
    hr = pProps->Set(PROPSETID_QvxSampleGain, 0, nullptr, 0, &gain, sizeof(gain));
    pChecks->Check(hr == S_OK && HostedParam(pContainer.Get(), 0, "gain") == 0.25,
                   "property sets: Set reaches the hosted gain", Hr(hr));
    DWORD dwSupport = 0;
    hr = pProps->QuerySupported(PROPSETID_QvxSampleGain, 0, &dwSupport);
    pChecks->Check(hr == S_OK && dwSupport == DWORD(KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET),
                   "property sets: QuerySupported answered by the hosted gain", Hr(hr));
    // No block DC remover is in this chain, so no hosted DMO takes the request. gain only serves
    // as a buffer here.
    hr = pProps->Get(PROPSETID_QvxSampleBlockDc, 0, nullptr, 0, &gain, sizeof(gain), &cbReturned);
    pChecks->Check(hr == E_NOTIMPL, "property sets: a set no hosted DMO knows is E_NOTIMPL", Hr(hr));

    ComPtr<ISpecifyPropertyPages> pSpecify;
    hr = pContainer->QueryInterface(IID_ISpecifyPropertyPages, pSpecify.PutVoid());
    // Starts out empty, so that after a failure the count is zero and the final CoTaskMemFree gets
    // null.
    CAUUID pages = {0, nullptr};
    if (SUCCEEDED(hr)) hr = pSpecify->GetPages(&pages);
    // The count is tested before the elements are read. The order is part of the check: the
    // container's own page, then the pages in chain order.
    pChecks->Check(hr == S_OK && pages.cElems == 3 && IsEqualCLSID(pages.pElems[0], CLSID_QvxContainerDMOprop) &&
                       IsEqualCLSID(pages.pElems[1], CLSID_QvxSampleGainPage) &&
                       IsEqualCLSID(pages.pElems[2], CLSID_QvxSampleDelayPage),
                   "property pages: the container's page, then the hosted DMOs' pages",
                   Hr(hr) + ", " + std::to_string(pages.cElems) + " pages");
    // The caller of GetPages owns the array.
    CoTaskMemFree(pages.pElems);
}

// ---------------------------------------------------------------- aggregation and marshaling

// An outer object that aggregates the container: answers IUnknown itself and
// passes every other request to the inner unknown.
class Outer final : public IUnknown {
public:
    // Answering IUnknown with itself makes this object the identity of the whole aggregate.
    // Interfaces the inner object hands out must count on this object and return to it when asked
    // for IUnknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        // Covers requests that arrive before the inner object exists, such as during its creation.
        if (!m_pInner) return *ppv = nullptr, E_NOINTERFACE;
        return m_pInner->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&m_cRef)); }
    // Reaching zero deletes nothing: CheckAggregation keeps the object on its stack, and the count
    // is there to be compared.
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(InterlockedDecrement(&m_cRef)); }
    LONG Refs() const { return m_cRef; }
    // The inner object's own unknown, holding one reference. CheckAggregation fills it through
    // CoCreateInstance and releases it by hand, because the destructor does not.
    IUnknown* m_pInner = nullptr;

private:
    // Starts at 1 for the creator, so one outstanding interface makes it 2.
    LONG volatile m_cRef = 1;
};

// Asks the loaded module directly. E_UNEXPECTED, for a module that is not loaded or lacks the
// export, differs from both S_OK and S_FALSE, so the checks that compare with those fail.
HRESULT ModuleCanUnloadNow(const WCHAR* pszModule) {
    HMODULE h = GetModuleHandleW(pszModule);
    if (!h) return E_UNEXPECTED;
    typedef HRESULT(STDAPICALLTYPE * CanUnloadFn)();
    auto pfn = reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(GetProcAddress(h, "DllCanUnloadNow")));
    return pfn ? pfn() : E_UNEXPECTED;
}

void CheckAggregation(Checks* pChecks) {
    Outer outer;
    IMediaObject* pRefused = nullptr;
    // COM's rule for aggregation: the outer object may ask for IUnknown only at creation, since it
    // needs the inner object's own unknown. Any other interface has to be refused and the pointer
    // left null.
    HRESULT hr = CoCreateInstance(CLSID_QvxContainerDMO, &outer, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                                  reinterpret_cast<void**>(&pRefused));
    pChecks->Check(hr == CLASS_E_NOAGGREGATION && !pRefused,
                   "aggregation: an outer unknown with IMediaObject is CLASS_E_NOAGGREGATION", Hr(hr));
    hr = CoCreateInstance(CLSID_QvxContainerDMO, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                          reinterpret_cast<void**>(&outer.m_pInner));
    if (!pChecks->Check(hr == S_OK && outer.m_pInner, "aggregation: created with an outer unknown", Hr(hr))) return;
    IMediaObject* pFace = nullptr;
    hr = outer.m_pInner->QueryInterface(IID_IMediaObject, reinterpret_cast<void**>(&pFace));
    // Read before the next QueryInterface adds a reference. Expected is 2: the initial 1 and the
    // one held by pFace.
    const LONG cOuterWithFace = outer.Refs();
    IUnknown* pIdentity = nullptr;
    if (pFace) pFace->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pIdentity));
    // The identity has to be the outer object itself, not the inner unknown; COM compares objects
    // by this pointer.
    pChecks->Check(hr == S_OK && cOuterWithFace == 2 && pIdentity == &outer,
                   "aggregation: the faces count on the outer unknown and name it as their identity",
                   Hr(hr) + ", outer count " + std::to_string(cOuterWithFace));
    if (pIdentity) pIdentity->Release();
    ComPtr<IQvxDmoManager> pManager;
    hr = pFace ? pFace->QueryInterface(IID_IQvxDmoManager, pManager.PutVoid()) : E_NOINTERFACE;
    // A new container hosts no DMOs, so the count is 0. hr is tested first because pManager is
    // null after a failure.
    pChecks->Check(hr == S_OK && pManager->GetDmoCount() == 0, "aggregation: the outer object reaches IQvxDmoManager",
                   Hr(hr));
    // Both interface pointers must be gone before the count is compared with 1, since each holds a
    // reference on the outer object.
    pManager.Reset();
    if (pFace) pFace->Release();
    pChecks->Check(outer.Refs() == 1, "aggregation: releases go back to the outer unknown",
                   "outer count " + std::to_string(outer.Refs()));
    pChecks->Check(ModuleCanUnloadNow(kContainerModule) == S_FALSE,
                   "aggregation: DllCanUnloadNow is S_FALSE while the aggregate lives");
    // The last reference to the container, released while outer still exists. If it stayed,
    // CheckUnload would find the module in use.
    outer.m_pInner->Release();
    outer.m_pInner = nullptr;
}

// Passed to the second thread by pointer. The starting thread fills it before CreateThread and
// reads the results after waiting, which takes the place of a lock.
struct MarshalJob {
    // The thread's call to CoGetInterfaceAndReleaseStream releases this stream, so the starter
    // must not release it again.
    IStream* pStm;
    // Used for comparing addresses only; it carries no reference of its own.
    IMediaObject* pOriginal;
    HRESULT hr;
    bool fSamePointer;
    DWORD cNodes;
};

DWORD WINAPI UnmarshalThread(LPVOID pv) {
    MarshalJob* pJob = static_cast<MarshalJob*>(pv);
    // Puts this thread in the multithreaded apartment, while the main thread is in a
    // single-threaded one. The interface therefore crosses apartments, where an ordinary object
    // would arrive as a proxy.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IMediaObject* pDmo = nullptr;
    pJob->hr = CoGetInterfaceAndReleaseStream(pJob->pStm, IID_IMediaObject, reinterpret_cast<void**>(&pDmo));
    if (SUCCEEDED(pJob->hr)) {
        // Equal addresses mean that no proxy was put in between.
        pJob->fSamePointer = pDmo == pJob->pOriginal;
        ComPtr<IQvxDmoManager> pManager;
        if (SUCCEEDED(pDmo->QueryInterface(IID_IQvxDmoManager, pManager.PutVoid())))
            pJob->cNodes = pManager->GetDmoCount();
        // Released before CoUninitialize, as is pManager, whose scope ends with this block.
        pDmo->Release();
    }
    CoUninitialize();
    return 0;
}

void CheckMarshaling(Checks* pChecks) {
    ComPtr<IMediaObject> pContainer;
    std::string why;
    HRESULT hr = BuildStreamingChain(16, &pContainer, &why);
    if (!pChecks->Check(SUCCEEDED(hr), "marshaling: chain built", why)) return;
    ComPtr<IMarshal> pMarshal;
    hr = pContainer->QueryInterface(IID_IMarshal, pMarshal.PutVoid());
    CLSID clsid = CLSID_NULL;
    if (SUCCEEDED(hr))
        hr = pMarshal->GetUnmarshalClass(IID_IMediaObject, pContainer.Get(), MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL,
                                         &clsid);
    pChecks->Check(hr == S_OK && IsEqualCLSID(clsid, kInProcFreeMarshaler),
                   "marshaling: IMarshal is the free-threaded marshaler",
                   Hr(hr) + ", unmarshal class " + Narrow(GuidText(clsid).c_str()));
    pMarshal.Reset();
    // E_FAIL, false and 0 are the answers if the thread never runs, so a thread that could not be
    // started fails the check.
    MarshalJob job = {nullptr, pContainer.Get(), E_FAIL, false, 0};
    hr = CoMarshalInterThreadInterfaceInStream(IID_IMediaObject, pContainer.Get(), &job.pStm);
    if (SUCCEEDED(hr)) {
        HANDLE hThread = CreateThread(nullptr, 0, UnmarshalThread, &job, 0, nullptr);
        if (hThread) {
            // This wait handles no messages. A call through a proxy into this thread's apartment
            // would therefore be stuck until the 20 seconds are over; a direct pointer does not
            // need this thread.
            WaitForSingleObject(hThread, 20000);
            CloseHandle(hThread);
        }
    }
    // Two DMOs, gain and delay, are expected: the count shows that the object can be called from
    // the other thread as well as reached.
    pChecks->Check(SUCCEEDED(hr) && job.hr == S_OK && job.fSamePointer && job.cNodes == 2,
                   "marshaling: a multithreaded apartment gets the object itself and can use it",
                   Hr(hr) + ", unmarshal " + Hr(job.hr));
}

// Has to run after all other checks: any interface still held on an object of either module would
// keep its DllCanUnloadNow from answering S_OK.
void CheckUnload(Checks* pChecks) {
    HRESULT hr = ModuleCanUnloadNow(kContainerModule);
    pChecks->Check(hr == S_OK, "module: DllCanUnloadNow back to S_OK once everything is released", Hr(hr));
    hr = ModuleCanUnloadNow(kSampleModule);
    pChecks->Check(hr == S_OK, "sample module: DllCanUnloadNow back to S_OK", Hr(hr));
    // CoFreeUnusedLibraries alone gives modules registered "Both" a grace
    // period (ten minutes) before they go; without a delay they go at once.
    CoFreeUnusedLibraries();
    CoFreeUnusedLibrariesEx(0, 0);
    // A null handle means the module has left the process, not just that it agreed to.
    pChecks->Check(!GetModuleHandleW(kContainerModule),
                   "module: CoFreeUnusedLibraries(Ex, no delay) unloads the container module");
    pChecks->Check(!GetModuleHandleW(kSampleModule), "sample module: CoFreeUnusedLibraries(Ex, no delay) unloads it");
}

int Run(const WCHAR* pszFixture, const WCHAR* pszOut) {
    Checks checks;
    {
        // The braces release this container before the other checks start; it exists to show that
        // the module loads on activation and counts a living object.
        ComPtr<IMediaObject> p;
        HRESULT hr = CoCreateInstance(CLSID_QvxContainerDMO, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                                      p.PutVoid());
        checks.Check(hr == S_OK && GetModuleHandleW(kContainerModule),
                     "module: CoCreateInstance loads the container module", Hr(hr));
        checks.Check(ModuleCanUnloadNow(kContainerModule) == S_FALSE,
                     "module: DllCanUnloadNow is S_FALSE while a container lives");
    }
    CheckStreaming(&checks, 16);
    CheckStreaming(&checks, 24);
    CheckFloat(&checks);
    CheckPersistence(&checks);
    CheckSavedChainAcrossBuilds(&checks, pszFixture, pszOut);
    CheckPropertyForwarding(&checks);
    CheckAggregation(&checks);
    CheckMarshaling(&checks);
    // Stays last: the checks above hold their containers in local variables, all released by the
    // time each returns.
    CheckUnload(&checks);
    return checks.Finish();
}

// The value returned is the exit status for a wrong command line.
int Usage() {
    fputs("usage: qvxwintest registered <container.dll> <samples.dll> [dump file]\n"
          "       qvxwintest unregistered\n"
          "       qvxwintest run <saved chain to load> <file for this build's saved chain>\n"
          "       qvxwintest page <png file>\n",
          stderr);
    return 2;
}

}  // namespace

int wmain(int argc, WCHAR** argv) {
    if (argc < 2) return Usage();
    const std::wstring command = argv[1];
    int rc = 2;
    // The main thread takes a single-threaded apartment. CheckMarshaling depends on this to have
    // two different apartments.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        printf("FAIL COM cannot start: %s\n", Hr(hr).c_str());
        return 1;
    }
    // Started before any command, so a hang in COM or in a module ends the run instead of blocking
    // it. The page command gets a different limit.
    StartWatchdog(command == L"page" ? 90 : 120, "qvxwintest");
    // argc includes the program's name: 4 is the command with two paths, 5 adds the dump file.
    if (command == L"registered" && (argc == 4 || argc == 5)) {
        rc = Registered(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    } else if (command == L"unregistered" && argc == 2) {
        rc = Unregistered();
    } else if (command == L"run" && argc == 4) {
        rc = Run(argv[2], argv[3]);
    } else if (command == L"page" && argc == 3) {
        Checks checks;
        RunPageChecks(&checks, argv[2]);
        rc = checks.Finish();
    } else {
        // Reached for an unknown command and also for a known one with the wrong number of
        // arguments.
        rc = Usage();
    }
    // Each command has returned by now and its local interface pointers are released, which must
    // happen before COM is shut down.
    CoUninitialize();
    return rc;
}
