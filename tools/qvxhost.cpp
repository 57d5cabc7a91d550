// qvxhost: runs audio through a chain of sample DMOs hosted in the container.
//
//   qvxhost process [options] [in.wav] out.wav
//   qvxhost save [options] chain.bin
//   qvxhost list [--category audio|video|{guid}]
//
// With no input file a generated test signal is processed. A chain can be
// saved with the container's IPersistStream and loaded again in place of
// --chain. The container and the sample DMOs are created through the
// registry, as any client creates them: their modules must be registered
// (qvxregsvr) in the registry in use (QVX_REGISTRY_FILE).
#include "tools/HostBuffer.h"
#include "samples/SampleCommon.h"
#include "samples/SampleNames.h"
#include "support/ComPtr.h"
#include "qvxdmo.h"

// File streams; on Windows this takes the shlwapi library.
#include <shlwapi.h>

#include <limits.h>
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: qvxhost process [options] [in.wav] out.wav\n"
    "       qvxhost save [options] chain.bin\n"
    "       qvxhost list [--category audio|video|{guid}]\n"
    "\n"
    "process runs in.wav (16-bit or 24-bit PCM), or a generated test signal\n"
    "when no input file is given, through a chain of sample DMOs hosted in the\n"
    "container, and writes the result to out.wav.\n"
    "save builds the chain for the generated signal's format and writes the\n"
    "container's saved chain to chain.bin, as process --save does.\n"
    "list shows the registered DMOs of a category (audio effects, video\n"
    "effects or the category of that GUID), or of every category.\n"
    "The container and the DMOs are created through the registry: register\n"
    "QvxContainerDMO and QvxSampleDmos with qvxregsvr first. QVX_REGISTRY_FILE\n"
    "names the registry file in use.\n"
    "\n"
    "options:\n"
    "  --chain LIST      comma-separated DMOs, each name[=value][:param=value...],\n"
    "                    e.g. gain=0.5,delay=250ms:feedback=0.3 (default: gain=0.5)\n"
    "  --chain-file F    load the chain, its settings and types from F, a file\n"
    "                    written by --save or save, instead of --chain; the\n"
    "                    generated signal then takes the saved input format\n"
    "                    unless --rate, --channels or --bits say otherwise\n"
    "  --save F          write the container's saved chain to F once the chain\n"
    "                    and its types are set, then process\n"
    "  --seconds S       length of the generated signal (default 5)\n"
    "  --rate R          sample rate of the generated signal (default 48000)\n"
    "  --channels C      channels of the generated signal (default 2)\n"
    "  --bits 16|24      sample size of the generated signal (default 16)\n"
    "  --block FRAMES    frames per input buffer (default 4800)\n"
    "  --out-bytes N     capacity of each output buffer (default 65536)\n"
    "  --quiet           no summary\n";

struct Options {
    bool fList = false;         // the list command
    GUID listCategory = GUID_NULL;
    bool fSaveOnly = false;     // the save command
    std::string chain = "gain=0.5";
    bool fChainGiven = false;
    std::string chainFile;      // load the chain from here
    std::string saveFile;       // save the chain here
    bool fRateGiven = false;
    bool fChannelsGiven = false;
    bool fBitsGiven = false;
    std::string input;
    std::string output;
    double seconds = 5.0;
    DWORD rate = 48000;
    WORD channels = 2;
    WORD bits = 16;
    DWORD blockFrames = 4800;
    DWORD outBytes = 65536;
    bool quiet = false;
};

int Fail(const char* fmt, const char* arg = "") {
    fprintf(stderr, "qvxhost: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n");
    return 1;
}

bool ParseNumber(const char* s, double lo, double hi, double* pv) {
    char* end = nullptr;
    double v = strtod(s, &end);
    if (!s[0] || *end || !(v >= lo && v <= hi)) return false;
    *pv = v;
    return true;
}

// A category of the list command: a word or a GUID in braces.
bool ParseCategory(const char* s, GUID* pCategory) {
    if (strcmp(s, "audio") == 0) {
        *pCategory = DMOCATEGORY_AUDIO_EFFECT;
        return true;
    }
    if (strcmp(s, "video") == 0) {
        *pCategory = DMOCATEGORY_VIDEO_EFFECT;
        return true;
    }
    WCHAR wide[CHARS_IN_GUID];
    if (strlen(s) != CHARS_IN_GUID - 1) return false;
    for (int i = 0; i < CHARS_IN_GUID; ++i) wide[i] = WCHAR(static_cast<unsigned char>(s[i]));
    return CLSIDFromString(wide, pCategory) == S_OK;
}

int ParseListArgs(int argc, char** argv, Options* pOpt) {
    pOpt->fList = true;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--category") == 0 && i + 1 < argc && ParseCategory(argv[i + 1], &pOpt->listCategory)) {
            ++i;
        } else {
            fprintf(stderr, "qvxhost: list takes --category audio, video or a {GUID}: %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}

// Returns 0 on success, 2 for bad usage.
int ParseArgs(int argc, char** argv, Options* pOpt) {
    if (argc < 2) return 2;
    if (strcmp(argv[1], "list") == 0) return ParseListArgs(argc, argv, pOpt);
    if (strcmp(argv[1], "save") == 0)
        pOpt->fSaveOnly = true;
    else if (strcmp(argv[1], "process") != 0)
        return 2;
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](double lo, double hi, double* pv) {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], lo, hi, pv)) return false;
            ++i;
            return true;
        };
        double v = 0;
        if (a == "--chain" && i + 1 < argc) {
            pOpt->chain = argv[++i];
            pOpt->fChainGiven = true;
        } else if (a == "--chain-file" && i + 1 < argc && argv[i + 1][0]) {
            pOpt->chainFile = argv[++i];
        } else if (a == "--save" && !pOpt->fSaveOnly && i + 1 < argc && argv[i + 1][0]) {
            pOpt->saveFile = argv[++i];
        } else if (a == "--seconds" && next(0.001, 36000, &v)) {
            pOpt->seconds = v;
        } else if (a == "--rate" && next(1000, 384000, &v)) {
            pOpt->rate = DWORD(v);
            pOpt->fRateGiven = true;
        } else if (a == "--channels" && next(1, 8, &v)) {
            pOpt->channels = WORD(v);
            pOpt->fChannelsGiven = true;
        } else if (a == "--bits" && next(16, 24, &v) && (v == 16 || v == 24)) {
            pOpt->bits = WORD(v);
            pOpt->fBitsGiven = true;
        } else if (a == "--block" && next(1, 1 << 22, &v)) {
            pOpt->blockFrames = DWORD(v);
        } else if (a == "--out-bytes" && next(1, 1 << 28, &v)) {
            pOpt->outBytes = DWORD(v);
        } else if (a == "--quiet") {
            pOpt->quiet = true;
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "qvxhost: bad option or missing value: %s\n", a.c_str());
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (pOpt->fChainGiven && !pOpt->chainFile.empty()) {
        fprintf(stderr, "qvxhost: give --chain or --chain-file, not both\n");
        return 2;
    }
    if (pOpt->fSaveOnly) {
        if (files.size() != 1) {
            fprintf(stderr, "qvxhost: save takes one file, the chain file to write\n");
            return 2;
        }
        pOpt->saveFile = files[0];
    } else if (files.size() == 1) {
        pOpt->output = files[0];
    } else if (files.size() == 2) {
        pOpt->input = files[0];
        pOpt->output = files[1];
    } else {
        fprintf(stderr, "qvxhost: give an output file, or an input and an output file\n");
        return 2;
    }
    return 0;
}

// A PCM wave type; the format block points into the caller's structure.
DMO_MEDIA_TYPE PcmType(WAVEFORMATEX* pwfx, WORD channels, DWORD rate, WORD bits) {
    ZeroMemory(pwfx, sizeof(*pwfx));
    pwfx->wFormatTag = WAVE_FORMAT_PCM;
    pwfx->nChannels = channels;
    pwfx->nSamplesPerSec = rate;
    pwfx->wBitsPerSample = bits;
    pwfx->nBlockAlign = WORD(channels * bits / 8);
    pwfx->nAvgBytesPerSec = rate * pwfx->nBlockAlign;
    DMO_MEDIA_TYPE mt;
    ZeroMemory(&mt, sizeof(mt));
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = MEDIASUBTYPE_PCM;
    mt.bFixedSizeSamples = TRUE;
    mt.lSampleSize = pwfx->nBlockAlign;
    mt.formattype = kSampleFormatWaveFormatEx;
    mt.cbFormat = sizeof(WAVEFORMATEX);
    mt.pbFormat = reinterpret_cast<BYTE*>(pwfx);
    return mt;
}

// The fields of a wave format block the host looks at.
struct WaveInfo {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    WORD wBitsPerSample;
    WORD wValidBitsPerSample;   // wBitsPerSample unless the block says otherwise
};

// The WAVEFORMATEX fields up to wBitsPerSample, which every wave block has.
constexpr ULONG kWaveFormatBytes = 16;

// False for a type without a wave format block long enough for its tag.
bool ReadWaveInfo(const DMO_MEDIA_TYPE* pmt, WaveInfo* pInfo) {
    if (!IsEqualGUID(pmt->formattype, kSampleFormatWaveFormatEx) || !pmt->pbFormat ||
        pmt->cbFormat < kWaveFormatBytes)
        return false;
    WAVEFORMATEX wfx;
    ZeroMemory(&wfx, sizeof(wfx));
    memcpy(&wfx, pmt->pbFormat, pmt->cbFormat < sizeof(wfx) ? pmt->cbFormat : sizeof(wfx));
    pInfo->wFormatTag = wfx.wFormatTag;
    pInfo->nChannels = wfx.nChannels;
    pInfo->nSamplesPerSec = wfx.nSamplesPerSec;
    pInfo->wBitsPerSample = wfx.wBitsPerSample;
    pInfo->wValidBitsPerSample = wfx.wBitsPerSample;
    if (wfx.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (pmt->cbFormat < sizeof(WAVEFORMATEX) + sizeof(WORD)) return false;
        // Samples.wValidBitsPerSample follows the WAVEFORMATEX part.
        memcpy(&pInfo->wValidBitsPerSample, pmt->pbFormat + sizeof(WAVEFORMATEX), sizeof(WORD));
    }
    return true;
}

std::string Describe(const DMO_MEDIA_TYPE* pmt) {
    WaveInfo wi;
    if (!ReadWaveInfo(pmt, &wi)) return "non-wave type";
    char s[128];
    const char* layout = "";
    if (wi.wBitsPerSample == 24)
        layout = " packed";
    else if (wi.wBitsPerSample == 32 && wi.wValidBitsPerSample == 24)
        layout = " in 32";
    snprintf(s, sizeof(s), "%u Hz, %u ch, %u-bit%s PCM", unsigned(wi.nSamplesPerSec), unsigned(wi.nChannels),
             unsigned(wi.wBitsPerSample), layout);
    return s;
}

// Source of input frames: a file or a generated signal.
class Source {
public:
    ~Source() { if (m_file) sf_close(m_file); }
    bool OpenFile(const std::string& path, std::string* pError) {
        SF_INFO info;
        ZeroMemory(&info, sizeof(info));
        m_file = sf_open(path.c_str(), SFM_READ, &info);
        if (!m_file) {
            *pError = "cannot read " + path + ": " + sf_strerror(nullptr);
            return false;
        }
        const int sub = info.format & SF_FORMAT_SUBMASK;
        if (sub == SF_FORMAT_PCM_16) {
            m_bits = 16;
        } else if (sub == SF_FORMAT_PCM_24) {
            m_bits = 24;
        } else {
            *pError = path + ": only 16-bit and 24-bit PCM files are supported";
            return false;
        }
        if ((info.format & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG ||
            ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV && (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_W64)) {
            *pError = path + ": only little-endian WAV files are supported";
            return false;
        }
        if (info.channels < 1 || info.channels > 8) {
            *pError = path + ": unsupported channel count";
            return false;
        }
        m_channels = WORD(info.channels);
        m_rate = DWORD(info.samplerate);
        m_frames = info.frames;
        return true;
    }
    void Generate(const Options& o) {
        m_channels = o.channels;
        m_rate = o.rate;
        m_bits = o.bits;
        m_frames = sf_count_t(std::llround(o.seconds * o.rate));
    }
    // Reads up to cFrames frames as raw little-endian PCM bytes.
    DWORD Read(BYTE* pb, DWORD cFrames) {
        const DWORD cbFrame = FrameBytes();
        if (m_file) {
            sf_count_t cb = sf_read_raw(m_file, pb, sf_count_t(cFrames) * cbFrame);
            return cb > 0 ? DWORD(cb / cbFrame) : 0;
        }
        sf_count_t left = m_frames - m_pos;
        DWORD n = left < sf_count_t(cFrames) ? DWORD(left) : cFrames;
        for (DWORD f = 0; f < n; ++f, ++m_pos) {
            // A slow sweep with a little noise-like second tone, at -6 dBFS.
            double t = double(m_pos) / m_rate;
            double v = 0.45 * std::sin(2 * M_PI * (220.0 + 110.0 * t) * t) + 0.05 * std::sin(2 * M_PI * 3137.0 * t);
            for (WORD c = 0; c < m_channels; ++c) {
                double s = c % 2 ? -v : v;
                BYTE* p = pb + (size_t(f) * m_channels + c) * (m_bits / 8);
                if (m_bits == 16) {
                    int16_t x = int16_t(std::lround(s * 32767));
                    memcpy(p, &x, 2);
                } else {
                    int32_t x = int32_t(std::lround(s * 8388607));
                    p[0] = BYTE(x);
                    p[1] = BYTE(x >> 8);
                    p[2] = BYTE(x >> 16);
                }
            }
        }
        return n;
    }
    DWORD FrameBytes() const { return DWORD(m_channels) * (m_bits / 8); }
    WORD Channels() const { return m_channels; }
    DWORD Rate() const { return m_rate; }
    WORD Bits() const { return m_bits; }
    sf_count_t Frames() const { return m_frames; }

private:
    SNDFILE* m_file = nullptr;
    WORD m_channels = 0;
    DWORD m_rate = 0;
    WORD m_bits = 0;
    sf_count_t m_frames = 0;
    sf_count_t m_pos = 0;
};

const SampleDmoName* FindSampleName(const std::string& name) {
    for (const SampleDmoName& n : kSampleDmoNames)
        if (name == n.pszName) return &n;
    return nullptr;
}

const SampleDmoName* FindSampleName(REFCLSID clsid) {
    for (const SampleDmoName& n : kSampleDmoNames)
        if (IsEqualCLSID(*n.pclsid, clsid)) return &n;
    return nullptr;
}

struct NodeSpec {
    const SampleDmoName* pInfo;
    std::vector<std::pair<std::string, std::string>> params;   // empty name: primary parameter
};

bool ParseChain(const std::string& list, std::vector<NodeSpec>* pNodes, std::string* pError) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(start, end - start);
        start = end + 1;
        if (item.empty()) {
            *pError = "empty entry in --chain";
            return false;
        }
        std::vector<std::string> parts;
        size_t p = 0;
        for (;;) {
            size_t q = item.find(':', p);
            parts.push_back(item.substr(p, q == std::string::npos ? std::string::npos : q - p));
            if (q == std::string::npos) break;
            p = q + 1;
        }
        NodeSpec node;
        std::string head = parts[0];
        size_t eq = head.find('=');
        std::string name = head.substr(0, eq);
        node.pInfo = FindSampleName(name);
        if (!node.pInfo) {
            *pError = "unknown DMO in --chain: " + name;
            return false;
        }
        if (eq != std::string::npos) node.params.emplace_back("", head.substr(eq + 1));
        for (size_t k = 1; k < parts.size(); ++k) {
            size_t e = parts[k].find('=');
            if (e == std::string::npos || e == 0) {
                *pError = "expected param=value in --chain: " + parts[k];
                return false;
            }
            node.params.emplace_back(parts[k].substr(0, e), parts[k].substr(e + 1));
        }
        pNodes->push_back(node);
        if (end == list.size()) break;
    }
    return true;
}

std::string HrText(HRESULT hr) {
    char s[16];
    snprintf(s, sizeof(s), "0x%08X", unsigned(hr));
    return s;
}

// An error code with a word on the usual causes.
std::string HrWhy(HRESULT hr) {
    const char* why = nullptr;
    switch (hr) {
    case HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND):
    case HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND):
    case STG_E_FILENOTFOUND: why = "no such file"; break;
    case HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED): why = "access denied"; break;
    case STG_E_MEDIUMFULL: why = "disk full"; break;
    case E_OUTOFMEMORY: why = "out of memory"; break;
    default: break;
    }
    return why ? std::string(why) + " (" + HrText(hr) + ")" : HrText(hr);
}

// Continuation bytes after a UTF-8 lead byte; -1 for a byte that cannot lead.
int TrailBytes(unsigned char b) {
    if (b < 0x80) return 0;
    if ((b & 0xE0) == 0xC0) return 1;
    if ((b & 0xF0) == 0xE0) return 2;
    if ((b & 0xF8) == 0xF0) return 3;
    return -1;
}

// UTF-8 to UTF-16 for the file stream; false for ill-formed UTF-8.
bool WidePath(const std::string& s, std::vector<WCHAR>* pOut) {
    pOut->clear();
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        const int cTrail = TrailBytes(b);
        if (cTrail < 0 || i + size_t(cTrail) >= s.size()) return false;
        uint32_t c = cTrail == 0 ? b : b & (0x3F >> cTrail);
        for (int k = 1; k <= cTrail; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            c = c << 6 | (t & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (c < kMin[cTrail] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c >= 0x10000) {
            pOut->push_back(WCHAR(0xD800 + ((c - 0x10000) >> 10)));
            pOut->push_back(WCHAR(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            pOut->push_back(WCHAR(c));
        }
        i += size_t(cTrail) + 1;
    }
    pOut->push_back(0);
    return true;
}

// FILE_ATTRIBUTE_NORMAL
constexpr DWORD kFileAttributeNormal = 0x80;

HRESULT OpenFileStream(const std::string& path, bool fWrite, ComPtr<IStream>* ppStm) {
    std::vector<WCHAR> wide;
    if (!WidePath(path, &wide)) return E_INVALIDARG;
    const DWORD grfMode =
        fWrite ? STGM_CREATE | STGM_WRITE | STGM_SHARE_DENY_WRITE : STGM_READ | STGM_SHARE_DENY_WRITE;
    return SHCreateStreamOnFileEx(wide.data(), grfMode, kFileAttributeNormal, fWrite ? TRUE : FALSE, nullptr,
                                  ppStm->Put());
}

#if defined(_WIN32)
const char kContainerModuleFile[] = "QvxContainerDMO.dll";
const char kSampleModuleFile[] = "QvxSampleDmos.dll";
#else
const char kContainerModuleFile[] = "QvxContainerDMO.so";
const char kSampleModuleFile[] = "QvxSampleDmos.so";
#endif

// Where a module is, for the hint to register it: the build puts the
// modules in the directory above the host's. The bare file name otherwise.
std::string ModuleHint(const char* file) {
    char self[PATH_MAX];
    const DWORD n = GetModuleFileNameA(nullptr, self, PATH_MAX);
    if (n == 0 || n >= PATH_MAX) return file;
    std::string candidate(self, n);
    candidate.erase(candidate.find_last_of('/') + 1);
    candidate += std::string("../") + file;
    char resolved[PATH_MAX];
    return realpath(candidate.c_str(), resolved) ? std::string(resolved) : std::string(file);
}

std::string RegistryInUse() {
    const char* path = getenv("QVX_REGISTRY_FILE");
    return path && *path ? std::string(" (registry: ") + path + ")" : std::string(" (the per-user registry)");
}

std::string GuidText(REFGUID guid) {
    OLECHAR wide[CHARS_IN_GUID];
    StringFromGUID2(guid, wide, CHARS_IN_GUID);
    std::string text;
    for (int i = 0; i < CHARS_IN_GUID - 1; ++i) text += char(wide[i]);
    return text;
}

// Loads a saved chain into the container. Returns 0, or the exit code after
// telling what went wrong.
int LoadChainFile(const std::string& path, IMediaObject* pContainer) {
    ComPtr<IStream> pStm;
    HRESULT hr = OpenFileStream(path, false, &pStm);
    if (FAILED(hr)) return Fail("cannot open chain file %s", (path + ": " + HrWhy(hr)).c_str());
    ComPtr<IPersistStream> pPersist;
    hr = pContainer->QueryInterface(IID_IPersistStream, pPersist.PutVoid());
    if (SUCCEEDED(hr)) hr = pPersist->Load(pStm.Get());
    if (FAILED(hr)) {
        std::string why;
        switch (hr) {
        case E_FAIL: why = "damaged, cut short or not a saved chain"; break;
        case REGDB_E_CLASSNOTREG:
            why = "it names a DMO that is not registered: run qvxregsvr " + ModuleHint(kSampleModuleFile) +
                  RegistryInUse();
            break;
        case CLASS_E_CLASSNOTAVAILABLE: why = "it names a DMO that is not available"; break;
        case E_NOINTERFACE: why = "it holds a DMO that cannot load its settings"; break;
        default: why = "it cannot be loaded"; break;
        }
        return Fail("bad chain file %s", (path + ": " + why + " (" + HrText(hr) + ")").c_str());
    }
    // The saved chain is the whole file; more bytes mean the file is not what it seems.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    ULARGE_INTEGER pos, end;
    if (SUCCEEDED(pStm->Seek(zero, STREAM_SEEK_CUR, &pos)) && SUCCEEDED(pStm->Seek(zero, STREAM_SEEK_END, &end)) &&
        end.QuadPart > pos.QuadPart) {
        const std::string extra = std::to_string(end.QuadPart - pos.QuadPart);
        return Fail("bad chain file %s", (path + ": damaged (" + extra + " bytes after the chain)").c_str());
    }
    return 0;
}

int SaveChainFile(const std::string& path, IMediaObject* pContainer, ULONGLONG* pcbSaved) {
    ComPtr<IPersistStream> pPersist;
    HRESULT hr = pContainer->QueryInterface(IID_IPersistStream, pPersist.PutVoid());
    if (FAILED(hr)) return Fail("the container cannot save: %s", HrText(hr).c_str());
    ComPtr<IStream> pStm;
    hr = OpenFileStream(path, true, &pStm);
    if (FAILED(hr)) return Fail("cannot write chain file %s", (path + ": " + HrWhy(hr)).c_str());
    hr = pPersist->Save(pStm.Get(), TRUE);
    if (SUCCEEDED(hr)) hr = pStm->Commit(STGC_DEFAULT);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    ULARGE_INTEGER end;
    end.QuadPart = 0;
    if (SUCCEEDED(hr)) hr = pStm->Seek(zero, STREAM_SEEK_CUR, &end);
    pStm.Reset();
    if (FAILED(hr)) {
        remove(path.c_str());   // no half-written chain is left behind
        return Fail("cannot write chain file %s", (path + ": " + HrWhy(hr)).c_str());
    }
    *pcbSaved = end.QuadPart;
    return 0;
}

// Tells why a class could not be created through the registry; what names
// it, file is the module that provides it. Returns the exit status.
int CreationFailure(const std::string& what, const char* file, HRESULT hr) {
    const std::string module = ModuleHint(file);
    switch (hr) {
    case REGDB_E_CLASSNOTREG:
        return Fail("%s", (what + " is not registered: run qvxregsvr " + module + RegistryInUse()).c_str());
    case CLASS_E_CLASSNOTAVAILABLE:
        return Fail("%s", (what + " is registered to a module that does not provide it: run qvxregsvr " + module +
                           RegistryInUse()).c_str());
    case HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND):
    case CO_E_ERRORINDLL:
        return Fail("%s", (what + ": the registered module cannot be loaded (" + HrText(hr) +
                           "): build it and run qvxregsvr " + module + RegistryInUse()).c_str());
    default:
        return Fail("%s", ("cannot create " + what + ": " + HrText(hr)).c_str());
    }
}

// The failures that mean a class could not be created, as opposed to a DMO
// that was created and then refused by the chain.
bool IsCreationFailure(HRESULT hr) {
    return hr == REGDB_E_CLASSNOTREG || hr == CLASS_E_CLASSNOTAVAILABLE ||
           hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) || hr == CO_E_ERRORINDLL;
}

bool EqualsNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

// Sets a parameter given as text: a number, optionally followed by the
// parameter's unit ("250ms"). An empty name is the primary parameter.
HRESULT SetParameterText(IMediaObject* pDmo, const std::string& name, const std::string& value) {
    ComPtr<IQvxSampleParams> pParams;
    HRESULT hr = pDmo->QueryInterface(IID_IQvxSampleParams, pParams.PutVoid());
    if (FAILED(hr)) return hr;
    DWORD cParams = 0;
    hr = pParams->GetParameterCount(&cParams);
    if (FAILED(hr)) return hr;
    SampleParamInfo info;
    bool found = false;
    for (DWORD i = 0; i < cParams && !found; ++i) {
        hr = pParams->GetParameterInfo(i, &info);
        if (FAILED(hr)) return hr;
        found = name.empty() || name == info.pszName;
    }
    if (!found) return E_INVALIDARG;
    char* pEnd = nullptr;
    const double v = strtod(value.c_str(), &pEnd);
    if (pEnd == value.c_str()) return E_INVALIDARG;
    while (isspace(static_cast<unsigned char>(*pEnd))) ++pEnd;
    if (*pEnd && !EqualsNoCase(pEnd, info.pszUnit)) return E_INVALIDARG;
    return pParams->SetParameter(info.pszName, v);
}

// UTF-16 to UTF-8 for printing.
std::string Narrow(const WCHAR* s) {
    const int cb = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    if (cb <= 1) return std::string();
    std::string out(size_t(cb), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, -1, &out[0], cb, nullptr, nullptr);
    out.resize(size_t(cb) - 1);
    return out;
}

// The list command: the registered DMOs of a category, in registry order.
int List(const Options& opt) {
    std::string title = "registered DMOs, all categories";
    if (IsEqualGUID(opt.listCategory, DMOCATEGORY_AUDIO_EFFECT))
        title = "registered audio effect DMOs";
    else if (IsEqualGUID(opt.listCategory, DMOCATEGORY_VIDEO_EFFECT))
        title = "registered video effect DMOs";
    else if (!IsEqualGUID(opt.listCategory, GUID_NULL))
        title = "registered DMOs of category " + GuidText(opt.listCategory);
    ComPtr<IEnumDMO> pEnum;
    HRESULT hr = DMOEnum(opt.listCategory, 0, 0, nullptr, 0, nullptr, pEnum.Put());
    if (FAILED(hr)) return Fail("cannot read the DMO registry: %s", (HrText(hr) + RegistryInUse()).c_str());
    printf("%s%s:\n", title.c_str(), RegistryInUse().c_str());
    DWORD cListed = 0;
    CLSID clsid;
    WCHAR* pName = nullptr;
    while ((hr = pEnum->Next(1, &clsid, &pName, nullptr)) == S_OK) {
        const SampleDmoName* pSample = FindSampleName(clsid);
        std::string line = "  " + GuidText(clsid) + "  " + (pName ? Narrow(pName) : std::string("?"));
        if (pSample) line += std::string("  (--chain ") + pSample->pszName + ")";
        if (IsEqualCLSID(clsid, CLSID_QvxContainerDMO)) line += "  (the container)";
        puts(line.c_str());
        CoTaskMemFree(pName);
        pName = nullptr;
        ++cListed;
    }
    if (FAILED(hr)) return Fail("cannot read the DMO registry: %s", HrText(hr).c_str());
    if (cListed == 0) puts("  none: register modules with qvxregsvr");
    return 0;
}

void PrintChain(IQvxDmoManager* pManager) {
    printf("chain:      ");
    DWORD cNodes = pManager->GetDmoCount();
    for (DWORD i = 0; i < cNodes; ++i) {
        LPSTR psz = nullptr;
        pManager->GetDmoName(i, &psz);
        printf("%s%s", i ? " -> " : "", psz ? psz : "?");
        CoTaskMemFree(psz);
    }
    printf("%s\n", cNodes ? "" : "(empty: pass-through)");
}

int Process(Options opt) {
    Source src;
    std::string error;
    if (!opt.input.empty()) {
        if (!src.OpenFile(opt.input, &error)) return Fail("%s", error.c_str());
    }
    std::vector<NodeSpec> nodes;
    if (opt.chainFile.empty() && !ParseChain(opt.chain, &nodes, &error)) return Fail("%s", error.c_str());

    ComPtr<IMediaObject> pContainer;
    HRESULT hr = CoCreateInstance(CLSID_QvxContainerDMO, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                                  pContainer.PutVoid());
    if (FAILED(hr))
        return CreationFailure("the container DMO " + GuidText(CLSID_QvxContainerDMO), kContainerModuleFile, hr);
    ComPtr<IQvxDmoManager> pManager;
    hr = pContainer->QueryInterface(IID_IQvxDmoManager, pManager.PutVoid());
    if (FAILED(hr)) return Fail("the registered container has no chain: %s", HrText(hr).c_str());

    if (!opt.chainFile.empty()) {
        if (int rc = LoadChainFile(opt.chainFile, pContainer.Get())) return rc;
        // A generated signal takes the saved input format where no option
        // says otherwise.
        MediaTypeValue saved;
        WaveInfo wi;
        if (opt.input.empty() && SUCCEEDED(pContainer->GetInputCurrentType(0, saved.Get())) &&
            ReadWaveInfo(saved.Get(), &wi)) {
            if (!opt.fRateGiven && wi.nSamplesPerSec >= 1000 && wi.nSamplesPerSec <= 384000)
                opt.rate = wi.nSamplesPerSec;
            if (!opt.fChannelsGiven && wi.nChannels >= 1 && wi.nChannels <= 8) opt.channels = wi.nChannels;
            if (!opt.fBitsGiven && (wi.wBitsPerSample == 16 || wi.wBitsPerSample == 24)) opt.bits = wi.wBitsPerSample;
        }
    }
    if (opt.input.empty()) src.Generate(opt);

    WAVEFORMATEX wfxIn;
    DMO_MEDIA_TYPE mtIn = PcmType(&wfxIn, src.Channels(), src.Rate(), src.Bits());
    hr = pContainer->SetInputType(0, &mtIn, 0);
    if (FAILED(hr))
        return Fail(opt.chainFile.empty() ? "the container refuses the input type: %s"
                                          : "the loaded chain refuses the input type: %s",
                    (Describe(&mtIn) + ", " + HrText(hr)).c_str());

    for (const NodeSpec& node : nodes) {
        ComPtr<IMediaObject> pDmo;
        hr = pManager->AppendDmoByClsid(*node.pInfo->pclsid, node.pInfo->pszName, pDmo.Put(), 0, 0, nullptr, nullptr);
        if (IsCreationFailure(hr))
            return CreationFailure(std::string("the sample DMO ") + node.pInfo->pszName + " " +
                                       GuidText(*node.pInfo->pclsid),
                                   kSampleModuleFile, hr);
        if (FAILED(hr))
            return Fail("cannot append %s: it does not agree a type with its neighbours", node.pInfo->pszName);
        for (const auto& param : node.params) {
            hr = SetParameterText(pDmo.Get(), param.first, param.second);
            if (FAILED(hr)) {
                std::string what = std::string(node.pInfo->pszName) + " " +
                                   (param.first.empty() ? std::string("value") : param.first) + " " + param.second;
                return Fail("bad parameter: %s", what.c_str());
            }
        }
    }
    // Once more, now that the DMOs are set up: sizes that follow a setting
    // (the block length) are taken when the types are set.
    hr = pContainer->SetInputType(0, &mtIn, 0);
    if (FAILED(hr)) return Fail("the chain refuses the input type: %s", HrText(hr).c_str());

    // The output type: what the last DMO offers, with packed 24-bit samples
    // when the input had them.
    MediaTypeValue offered;
    hr = pContainer->GetOutputType(0, 0, offered.Get());
    if (FAILED(hr)) return Fail("the chain offers no output type: %s", HrText(hr).c_str());
    WaveInfo wiOut;
    if (!ReadWaveInfo(offered.Get(), &wiOut)) return Fail("the chain's output is not audio");
    WAVEFORMATEX wfxOut;
    DMO_MEDIA_TYPE mtOut = PcmType(&wfxOut, wiOut.nChannels, wiOut.nSamplesPerSec, src.Bits());
    hr = pContainer->SetOutputType(0, &mtOut, 0);
    if (FAILED(hr)) return Fail("the chain refuses the output type: %s", HrText(hr).c_str());

    ULONGLONG cbSaved = 0;
    if (!opt.saveFile.empty()) {
        if (int rc = SaveChainFile(opt.saveFile, pContainer.Get(), &cbSaved)) return rc;
        if (!opt.quiet && opt.fSaveOnly) {
            PrintChain(pManager.Get());
            printf("input:      %s\n", Describe(&mtIn).c_str());
            printf("output:     %s\n", Describe(&mtOut).c_str());
            printf("saved:      %s, %llu bytes\n", opt.saveFile.c_str(), (unsigned long long)cbSaved);
        }
    }
    if (opt.fSaveOnly) return 0;

    hr = pContainer->AllocateStreamingResources();
    if (FAILED(hr)) return Fail("cannot allocate streaming resources: %s", HrText(hr).c_str());

    SF_INFO outInfo;
    ZeroMemory(&outInfo, sizeof(outInfo));
    outInfo.samplerate = int(wfxOut.nSamplesPerSec);
    outInfo.channels = wfxOut.nChannels;
    outInfo.format = SF_FORMAT_WAV | (src.Bits() == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
    SNDFILE* out = sf_open(opt.output.c_str(), SFM_WRITE, &outInfo);
    if (!out) return Fail("cannot write %s", (opt.output + ": " + sf_strerror(nullptr)).c_str());

    const DWORD cbFrameIn = src.FrameBytes();
    const DWORD cbFrameOut = wfxOut.nBlockAlign;
    // The container (or a DMO in it) may keep an input buffer past
    // ProcessInput: a buffer is filled again only once the host holds it alone.
    std::vector<ComPtr<HostBuffer>> inPool;
    auto freeInput = [&]() -> HostBuffer* {
        for (auto& p : inPool)
            if (p->Refs() == 1) return p.Get();
        inPool.push_back(ComPtr<HostBuffer>::Adopt(HostBuffer::Create(opt.blockFrames * cbFrameIn)));
        return inPool.back().Get();
    };
    ComPtr<HostBuffer> pOutBuf = ComPtr<HostBuffer>::Adopt(HostBuffer::Create(opt.outBytes));
    HostBuffer& outBuf = *pOutBuf.Get();
    ULONGLONG cbIn = 0, cbOut = 0, framesIn = 0, framesOut = 0;
    ULONGLONG cGaps = 0, cStamps = 0;
    REFERENCE_TIME rtMaxGap = 0;
    REFERENCE_TIME rtExpected = 0;
    bool fHaveExpected = false;
    const bool fProgress = isatty(STDERR_FILENO) && !opt.quiet;
    int lastPercent = -1;
    bool fWriteFailed = false;

    auto drain = [&]() -> HRESULT {
        for (;;) {
            DMO_OUTPUT_DATA_BUFFER db;
            ZeroMemory(&db, sizeof(db));
            outBuf.SetLength(0);
            db.pBuffer = &outBuf;
            DWORD dwStatus = 0;
            HRESULT hrOut = pContainer->ProcessOutput(0, 1, &db, &dwStatus);
            if (FAILED(hrOut)) return hrOut;
            if (outBuf.Length()) {
                if (db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIME) {
                    ++cStamps;
                    if (fHaveExpected) {
                        REFERENCE_TIME gap = db.rtTimestamp - rtExpected;
                        if (gap < 0) gap = -gap;
                        // Time stamps are whole 100 ns units and durations
                        // are rounded to them, so stamps drift by a few
                        // microseconds; a millisecond off is a gap.
                        if (gap >= 10000) ++cGaps;
                        if (gap > rtMaxGap) rtMaxGap = gap;
                    }
                    fHaveExpected = true;
                    rtExpected = db.rtTimestamp;
                }
                if (sf_write_raw(out, outBuf.Data(), outBuf.Length()) != sf_count_t(outBuf.Length()))
                    fWriteFailed = true;
                rtExpected += REFERENCE_TIME(ULONGLONG(outBuf.Length() / cbFrameOut) * 10000000 / wfxOut.nSamplesPerSec);
                cbOut += outBuf.Length();
                framesOut += outBuf.Length() / cbFrameOut;
            }
            if (hrOut == S_FALSE || !(db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE)) {
                if (hrOut == S_FALSE) return S_OK;
            }
        }
    };

    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        HostBuffer& inBuf = *freeInput();
        DWORD cFrames = src.Read(inBuf.Data(), opt.blockFrames);
        if (cFrames == 0) break;
        inBuf.SetLength(cFrames * cbFrameIn);
        const REFERENCE_TIME rt = REFERENCE_TIME(framesIn * 10000000ull / src.Rate());
        const REFERENCE_TIME rtLen = REFERENCE_TIME(ULONGLONG(cFrames) * 10000000ull / src.Rate());
        framesIn += cFrames;
        cbIn += ULONGLONG(cFrames) * cbFrameIn;
        for (;;) {
            hr = pContainer->ProcessInput(0, &inBuf, DMO_INPUT_DATA_BUFFERF_SYNCPOINT | DMO_INPUT_DATA_BUFFERF_TIME |
                                                         DMO_INPUT_DATA_BUFFERF_TIMELENGTH,
                                          rt, rtLen);
            if (hr != DMO_E_NOTACCEPTING) break;
            hr = drain();   // the chain is full: take output, then offer the input again
            if (FAILED(hr)) break;
        }
        if (FAILED(hr)) {
            sf_close(out);
            return Fail("processing failed: %s", HrText(hr).c_str());
        }
        hr = drain();
        if (FAILED(hr)) {
            sf_close(out);
            return Fail("processing failed: %s", HrText(hr).c_str());
        }
        if (fProgress && src.Frames() > 0) {
            int percent = int(framesIn * 100 / ULONGLONG(src.Frames()));
            if (percent != lastPercent) {
                fprintf(stderr, "\r%3d%%", percent);
                lastPercent = percent;
            }
        }
    }
    // End of stream: let the chain give out what it still holds.
    drain();
    if (SUCCEEDED(pContainer->Discontinuity(0))) drain();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (fProgress) fprintf(stderr, "\r    \r");
    pContainer->FreeStreamingResources();
    if (sf_close(out) != 0 || fWriteFailed) return Fail("cannot write %s", opt.output.c_str());

    if (!opt.quiet) {
        MediaTypeValue inType, outType;
        pContainer->GetInputCurrentType(0, inType.Get());
        pContainer->GetOutputCurrentType(0, outType.Get());
        PrintChain(pManager.Get());
        printf("input:      %s\n", Describe(inType.Get()).c_str());
        printf("output:     %s\n", Describe(outType.Get()).c_str());
        printf("in:         %llu bytes, %.3f s\n", (unsigned long long)cbIn, double(framesIn) / src.Rate());
        printf("out:        %llu bytes, %.3f s\n", (unsigned long long)cbOut,
               double(framesOut) / wfxOut.nSamplesPerSec);
        printf("timestamps: %llu, %s (largest step off %.1f us)\n", (unsigned long long)cStamps,
               cGaps ? "NOT continuous" : "continuous", double(rtMaxGap) / 10.0);
        if (!opt.saveFile.empty())
            printf("saved:      %s, %llu bytes\n", opt.saveFile.c_str(), (unsigned long long)cbSaved);
        printf("throughput: %.1f MB/s, %.0fx real time\n", seconds > 0 ? cbIn / seconds / 1e6 : 0.0,
               seconds > 0 ? (double(framesIn) / src.Rate()) / seconds : 0.0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    int rc = ParseArgs(argc, argv, &opt);
    if (rc) {
        fputs(kUsage, stderr);
        fputs("\nsample DMOs:", stderr);
        for (const SampleDmoName& n : kSampleDmoNames) fprintf(stderr, " %s", n.pszName);
        fputs("\n", stderr);
        return rc;
    }
    CoInitialize(nullptr);
    rc = opt.fList ? List(opt) : Process(opt);
    // Everything is released: the modules can go.
    CoFreeUnusedLibraries();
    CoUninitialize();
    return rc;
}
