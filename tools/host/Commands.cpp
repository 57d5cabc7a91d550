/*
 * Carries out the host's commands. RunProcess serves both processing and saving: it resolves the
 * chain, makes the checks that can refuse, builds the chain in a container DMO, saves it if asked,
 * then moves audio from an AudioSource through the container into an AudioSink and reports. A save
 * stops before any audio moves. RunList, RunInfo and RunShow print what is registered, what one
 * DMO offers and what a chain file holds. Most helpers return 0 or an exit status whose message is
 * already out, so callers simply pass a nonzero value on.
 */
#include "tools/host/Commands.h"

#include "tools/host/AudioFile.h"
#include "tools/host/ChainList.h"
#include "tools/host/Report.h"
#include "tools/HostBuffer.h"
#include "samples/SampleCommon.h"
#include "support/ComPtr.h"
#include "support/WaveType.h"
#include "qvxdmo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

// A PCM wave type; the format block points into the caller's structure.
DMO_MEDIA_TYPE PcmType(WAVEFORMATEX* pwfx, const PcmLayout& l) {
    return QvxPcmType(pwfx, l.channels, l.rate, l.bits, l.fFloat);
}


// The fields of a wave format block the host looks at.
struct WaveInfo {
    WORD wFormatTag = 0;
    WORD nChannels = 0;
    DWORD nSamplesPerSec = 0;
    WORD wBitsPerSample = 0;
    WORD wValidBitsPerSample = 0;   // wBitsPerSample unless the block says otherwise
};

// The WAVEFORMATEX fields up to wBitsPerSample, which every wave block has.
constexpr ULONG kWaveFormatBytes = 16;

// Copies into a zeroed local structure because the block may be the 16-byte form without cbSize,
// and its bytes need not be aligned for direct access. For an extensible block the valid bits
// follow the WAVEFORMATEX part, so a block too short to hold them is refused. After false, pInfo
// may be partly filled and must not be used.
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

// Gives the one-line form used in summaries and messages, such as 48000 Hz, 2 ch, 24-bit packed
// PCM. A type that ReadWaveInfo refuses still gets a text, so callers need no check of their own.
std::string Describe(const DMO_MEDIA_TYPE* pmt) {
    WaveInfo wi;
    if (!ReadWaveInfo(pmt, &wi)) return "non-wave type";
    char s[128];
    const char* layout = "";
    if (wi.wBitsPerSample == 24)
        layout = " packed";
    else if (wi.wBitsPerSample == 32 && wi.wValidBitsPerSample == 24)
        layout = " in 32";
    if (wi.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        snprintf(s, sizeof(s), "%u Hz, %u ch, %u-bit float", unsigned(wi.nSamplesPerSec), unsigned(wi.nChannels),
                 unsigned(wi.wBitsPerSample));
        return s;
    }
    snprintf(s, sizeof(s), "%u Hz, %u ch, %u-bit%s PCM", unsigned(wi.nSamplesPerSec), unsigned(wi.nChannels),
             unsigned(wi.wBitsPerSample), layout);
    return s;
}

// An identifier outside this short list is shown as its GUID text, so no type goes unnamed.
std::string TypeName(REFGUID g) {
    if (IsEqualGUID(g, MEDIATYPE_Audio)) return "audio";
    if (IsEqualGUID(g, MEDIATYPE_Video)) return "video";
    if (IsEqualGUID(g, MEDIASUBTYPE_PCM)) return "PCM";
    if (IsEqualGUID(g, MEDIASUBTYPE_IEEE_FLOAT)) return "IEEE float";
    if (IsEqualGUID(g, GUID_NULL)) return "any";
    return GuidText(g);
}

// A chain file goes through a stream in memory and is read and written by
// its own name's bytes, so a name in any encoding works.
constexpr size_t kMaxChainFileBytes = 64u << 20;

// With a null handle and TRUE the stream allocates its own memory and frees it on the last
// release.
HRESULT MemoryStream(ComPtr<IStream>* ppStm) { return CreateStreamOnHGlobal(nullptr, TRUE, ppStm->Put()); }

// False with *pError saying why the file is not a chain the container loads.
bool ReadChainFile(const std::string& path, IMediaObject* pContainer, std::string* pError) {
    // Sets the message and returns false, so that a failure below is a single return statement.
    auto fail = [&](const std::string& text) {
        *pError = text;
        return false;
    };
    std::vector<BYTE> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return fail("cannot open chain file " + path + ": " + strerror(errno));
    BYTE chunk[65536];
    size_t n;
    // The limit is tested after a chunk was added, so a file of exactly the limit passes while a
    // longer one ends up over it and is refused below. A huge file is thus given up soon after the
    // limit instead of being read whole.
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0 && bytes.size() <= kMaxChainFileBytes)
        bytes.insert(bytes.end(), chunk, chunk + n);
    // Both the error flag and errno are taken before fclose, which ends the stream and may change
    // errno.
    const bool fReadError = ferror(f) != 0;
    const int err = errno;
    fclose(f);
    if (fReadError) return fail("cannot open chain file " + path + ": " + strerror(err));
    if (bytes.size() > kMaxChainFileBytes) return fail("bad chain file " + path + ": far too long for a saved chain");
    ComPtr<IStream> pStm;
    HRESULT hr = MemoryStream(&pStm);
    ULONG cbWritten = 0;
    if (SUCCEEDED(hr) && !bytes.empty()) hr = pStm->Write(bytes.data(), ULONG(bytes.size()), &cbWritten);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // Writing left the position at the end of the stream; Load reads from the current position, so
    // it has to go back to the start.
    if (SUCCEEDED(hr)) hr = pStm->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return fail("cannot open chain file " + path + ": " + HrWhy(hr));
    ComPtr<IPersistStream> pPersist;
    hr = pContainer->QueryInterface(IID_IPersistStream, pPersist.PutVoid());
    if (SUCCEEDED(hr)) hr = pPersist->Load(pStm.Get());
    if (FAILED(hr)) {
        std::string why;
        // The common failures get a reason in words. The HRESULT text is added in each case, so an
        // unlisted code can still be told apart.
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
        return fail("bad chain file " + path + ": " + why + " (" + HrText(hr) + ")");
    }
    // The saved chain is the whole file; more bytes mean the file is not what it seems.
    ULARGE_INTEGER pos;
    // Load leaves the position after the last byte it used. With 500 bytes in the file and the
    // position at 480, 20 bytes are left over and the file is refused. The container already holds
    // the loaded chain at this point, so a caller must drop it after false.
    if (SUCCEEDED(pStm->Seek(zero, STREAM_SEEK_CUR, &pos)) && bytes.size() > pos.QuadPart)
        return fail("bad chain file " + path + ": damaged (" + std::to_string(bytes.size() - pos.QuadPart) +
                    " bytes after the chain)");
    return true;
}

// The form for callers that end the run on a failure. CheckChainTarget calls ReadChainFile
// directly, because there a file that does not load is an answer and not yet an error message.
int LoadChainFile(const std::string& path, IMediaObject* pContainer) {
    std::string error;
    return ReadChainFile(path, pContainer, &error) ? 0 : Fail(error);
}

// The chain is saved to memory first and the target is touched after that, so a DMO that fails to
// save leaves an existing file as it was. pcbSaved is set on success alone.
int SaveChainFile(const std::string& path, IMediaObject* pContainer, ULONGLONG* pcbSaved) {
    ComPtr<IPersistStream> pPersist;
    HRESULT hr = pContainer->QueryInterface(IID_IPersistStream, pPersist.PutVoid());
    if (FAILED(hr)) return Fail("the container cannot save: " + HrText(hr));
    ComPtr<IStream> pStm;
    hr = MemoryStream(&pStm);
    if (SUCCEEDED(hr)) hr = pPersist->Save(pStm.Get(), TRUE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    ULARGE_INTEGER end;
    end.QuadPart = 0;
    // A seek by zero from the current position reports where Save stopped, which is the number of
    // bytes to write out.
    if (SUCCEEDED(hr)) hr = pStm->Seek(zero, STREAM_SEEK_CUR, &end);
    std::vector<BYTE> bytes;
    if (SUCCEEDED(hr)) {
        bytes.resize(size_t(end.QuadPart));
        ULONG cbRead = 0;
        hr = pStm->Seek(zero, STREAM_SEEK_SET, nullptr);
        if (SUCCEEDED(hr) && !bytes.empty()) hr = pStm->Read(bytes.data(), ULONG(bytes.size()), &cbRead);
        // A short read can come with a success code, and would otherwise put zero bytes at the end
        // of the saved chain.
        if (SUCCEEDED(hr) && cbRead != bytes.size()) hr = E_FAIL;
    }
    if (FAILED(hr)) return Fail("cannot save the chain to " + path + ": " + HrWhy(hr));
    // A device or a pipe is written into; a file is written beside its name
    // and takes the name only when complete, so a failure leaves the old one.
    struct stat st;
    // stat follows symbolic links, so a link to a device counts as a device. A path that does not
    // exist yet counts as a file.
    const bool fDevice = stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    // A rename onto a symbolic link would replace the link itself, so the link is resolved first
    // and its target replaced.
    const std::string file = ReplacedFile(path);
    std::string temp;
    FILE* f = nullptr;
    if (fDevice) {
        f = fopen(path.c_str(), "wb");
    } else {
        // The temporary file goes into the target's own directory because rename cannot cross file
        // systems. For out/a.chain the template is out/.a.chain.qvxhost-XXXXXX, whose last six
        // characters mkstemp fills in.
        const size_t slash = file.find_last_of('/');
        temp = (slash == std::string::npos ? std::string() : file.substr(0, slash + 1)) + "." +
               (slash == std::string::npos ? file : file.substr(slash + 1)) + ".qvxhost-XXXXXX";
        const int fd = mkstemp(&temp[0]);
        if (fd >= 0) {
            // mkstemp creates the file readable and writable by its owner alone, and the rename
            // would carry that over to the target.
            fchmod(fd, mode_t(ReplacementMode(file)));
            f = fdopen(fd, "wb");
            // After a failed fdopen the descriptor still belongs to this function. After a
            // successful one, fclose closes it.
            if (!f) close(fd);
        }
    }
    if (!f) {
        const int err = errno;
        if (!temp.empty()) unlink(temp.c_str());
        return Fail("cannot write chain file " + path + ": " + strerror(err));
    }
    // fwrite may only fill the buffer, so a full disk can show up as late as fflush or fclose, and
    // the three results are combined. The flush and the close run even after an earlier failure,
    // and err keeps the first failure's code where the later step would overwrite it.
    bool fOk = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    fOk = fflush(f) == 0 && fOk;
    int err = errno;
    if (fclose(f) != 0 && fOk) {
        fOk = false;
        err = errno;
    }
    // The rename comes last, after a successful close, so the target's name never stands for a
    // partly written chain. A device was written directly and has nothing to rename.
    if (fOk && !fDevice && rename(temp.c_str(), file.c_str()) != 0) {
        fOk = false;
        err = errno;
    }
    if (!fOk) {
        if (!temp.empty()) unlink(temp.c_str());    // no half-written chain is left behind
        return Fail("cannot write chain file " + path + ": " + strerror(err));
    }
    *pcbSaved = end.QuadPart;
    return 0;
}

// Gives the container through two interfaces of the same object: IMediaObject for types and data,
// IQvxDmoManager for the DMOs in it. A class that can be created but lacks the second one is
// refused, since no chain could be built in it.
int CreateContainer(ComPtr<IMediaObject>* ppContainer, ComPtr<IQvxDmoManager>* ppManager) {
    HRESULT hr = CoCreateInstance(CLSID_QvxContainerDMO, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                                  ppContainer->PutVoid());
    if (FAILED(hr))
        return CreationFailure("the container DMO " + GuidText(CLSID_QvxContainerDMO), kContainerModuleFile, hr,
                               DmoModule(CLSID_QvxContainerDMO));
    hr = (*ppContainer)->QueryInterface(IID_IQvxDmoManager, ppManager->PutVoid());
    if (FAILED(hr)) return Fail("the registered container has no chain: " + HrText(hr));
    return 0;
}

// Refuses a chain file that would destroy data: the run's input or output
// (by any name), or an existing file that is not a saved chain, unless --force.
int CheckChainTarget(const Options& opt) {
    const std::string& path = opt.saveFile;
    if (path.empty()) return 0;
    struct stat st;
    const bool fExists = stat(path.c_str(), &st) == 0;
    if (fExists && S_ISDIR(st.st_mode)) return Fail("cannot write chain file " + path + ": it is a directory");
    if (fExists && !S_ISREG(st.st_mode)) return 0;     // a device is written into
    const std::pair<const std::string*, const char*> kRunFiles[] = {{&opt.input, "input"}, {&opt.output, "output"}};
    for (const auto& run : kRunFiles) {
        const std::string& other = *run.first;
        if (other.empty() || other == "-") continue;
        struct stat so;
        // The text comparison also covers an output that does not exist yet and so has no inode.
        // For existing files, device and inode numbers decide: ./a.wav and a.wav, or two hard
        // links, differ in text but are one file.
        if (other == path || (fExists && stat(other.c_str(), &so) == 0 && so.st_dev == st.st_dev && so.st_ino == st.st_ino))
            return Fail("the chain file " + path + " is the " + run.second + " file" + (other == path ? "" : " (" + other + ")") +
                        ": give another chain file");
    }
    // An empty file holds nothing that could be lost, so it is written over without --force.
    if (!fExists || opt.fForce || st.st_size == 0) return 0;
    // Whether the file is a saved chain is found out by loading it into a container made for this
    // test and released on return. The reason for a failed load is dropped, as the message below
    // says what matters here.
    ComPtr<IMediaObject> pContainer;
    ComPtr<IQvxDmoManager> pManager;
    if (int rc = CreateContainer(&pContainer, &pManager)) return rc;
    std::string why;
    if (ReadChainFile(path, pContainer.Get(), &why)) return 0;
    return Fail(path + " exists and is not a saved chain: give --force to write over it");
}

// The name is allocated by the container and freed here after the copy. CoTaskMemFree takes null,
// so the case without a name needs no branch.
std::string NodeName(IQvxDmoManager* pManager, DWORD i) {
    LPSTR psz = nullptr;
    pManager->GetDmoName(i, &psz);
    std::string s = psz ? psz : "?";
    CoTaskMemFree(psz);
    return s;
}

// Joins the node names in processing order, as in gain -> delay. An empty chain gets words of its
// own so that the summary line is not blank.
std::string ChainText(IQvxDmoManager* pManager) {
    const DWORD c = pManager->GetDmoCount();
    if (c == 0) return "(empty: pass-through)";
    std::string s;
    for (DWORD i = 0; i < c; ++i) s += (i ? " -> " : "") + NodeName(pManager, i);
    return s;
}

std::string ChainJson(IQvxDmoManager* pManager) {
    std::string s = "[";
    for (DWORD i = 0; i < pManager->GetDmoCount(); ++i) s += (i ? "," : "") + JsonText(NodeName(pManager, i));
    return s + "]";
}

std::string JsonList(const std::vector<std::string>& items) {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + JsonText(items[i]);
    return s + "]";
}

std::string TextList(const std::vector<std::string>& items) {
    std::string s;
    for (const std::string& item : items) s += (s.empty() ? "" : ", ") + item;
    return s;
}

// A duration as m:ss, or h:mm:ss from an hour on.
std::string ClockText(double seconds) {
    // Adding a half rounds to the nearest second before the split, so 59.6 shows as 1:00 and not
    // 0:60. From 3600 on the hours form is used: 3725 becomes 1:02:05.
    const long long t = (long long)(seconds + 0.5);
    char s[32];
    if (t >= 3600)
        snprintf(s, sizeof(s), "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
    else
        snprintf(s, sizeof(s), "%lld:%02lld", t / 60, t % 60);
    return s;
}

// A node's parameters as "name=value unit" text, or JSON members.
std::string ParamValues(IUnknown* pDmo, bool fJson) {
    // A parameter whose value cannot be read is left out, and a DMO without parameters gives an
    // empty string. The JSON form has no braces around it; RunShow adds them. In the text form the
    // unit follows the number directly, as SetParamText also accepts it.
    std::vector<ParamInfo> params;
    std::string s;
    if (FAILED(GetParams(pDmo, &params))) return s;
    for (const ParamInfo& p : params) {
        double v = 0;
        if (FAILED(GetParamValue(pDmo, p.name, &v))) continue;
        if (fJson)
            s += (s.empty() ? "" : ",") + JsonText(p.name) + ":" + NumberText(v);
        else
            s += (s.empty() ? "" : " ") + p.name + "=" + NumberText(v) + p.unit;
    }
    return s;
}

}  // namespace

// Takes the options by value because a loaded chain may change the rate, channels and sample
// format in them. The order matters: names, source and targets are checked first, then the chain
// is built, then its file is saved, and the audio output is opened last. Returns 0, or 1 when
// audio was dropped, or the status of the failure that ended the run.
int RunProcess(Options opt) {
    const bool fSaveOnly = opt.command == Command::Save;
    std::string error;
    std::vector<ChainEntry> nodes;
    std::vector<DmoEntry> entries;
    // The list is used when no chain file is given; with one, nodes stays empty and the chain
    // comes from the file. entries[k] belongs to nodes[k], which build relies on when it appends.
    // Looking up all names here reports an unknown DMO before a container is created.
    if (opt.chainFile.empty()) {
        if (!ParseChainList(opt.chain, &nodes, &error)) return UsageError(error);
        for (const ChainEntry& n : nodes) {
            DmoEntry e;
            if (!FindDmo(n.name, &e, &error)) return Fail(error);
            entries.push_back(e);
        }
    }
    // Nothing is opened for writing before every check that can refuse.
    const OutputFormat* pFormat = nullptr;
    AudioSource src;
    if (!fSaveOnly) {
        pFormat = FindOutputFormat(opt.outputType, opt.output, &error);
        if (!pFormat) return Fail(error);
        if (!opt.fGenerate && !src.Open(opt.input, &error)) return Fail(error);
        if (!CheckOutputTarget(opt.input, opt.output, opt.fForce, &error)) return Fail(error);
    }
    if (int rc = CheckChainTarget(opt)) return rc;

    ComPtr<IMediaObject> pContainer;
    ComPtr<IQvxDmoManager> pManager;
    PcmLayout inLayout, outLayout;
    // These live outside build because mtIn and mtOut point into them and are still described
    // after build has returned.
    WAVEFORMATEX wfxIn, wfxOut;
    DMO_MEDIA_TYPE mtIn, mtOut;
    std::vector<std::string> notSaved;     // hosted DMOs a saved chain leaves out
    // An answer of build for its caller here, not an exit status. It is given on a trial only, and
    // the second attempt is not a trial, so it does not leave RunProcess.
    constexpr int kTypeRefused = -3;
    // Builds the chain for the source's layout. On a trial, a chain that
    // refuses the sample format says nothing and answers kTypeRefused.
    auto build = [&](bool fTrial) -> int {
        // Each attempt starts from a new container, so DMOs appended during a refused trial are
        // gone and their parameters are set again on the new ones.
        pManager.Reset();
        pContainer.Reset();
        notSaved.clear();
        if (int rc = CreateContainer(&pContainer, &pManager)) return rc;
        if (!opt.chainFile.empty()) {
            if (int rc = LoadChainFile(opt.chainFile, pContainer.Get())) return rc;
            // A generated signal takes the saved input format where no option
            // says otherwise.
            MediaTypeValue saved;
            WaveInfo wi;
            // A file being processed brings its own format, so the saved type matters only for a
            // generated signal or a plain save. A chain saved without a usable input type leaves
            // the options as they are.
            if ((opt.fGenerate || fSaveOnly) && SUCCEEDED(pContainer->GetInputCurrentType(0, saved.Get())) &&
                ReadWaveInfo(saved.Get(), &wi)) {
                // Saved values are taken over within 1000 to 384000 Hz and 1 to 8 channels;
                // outside that the option's value stays. A saved 44100 Hz, for example, replaces
                // the rate unless one was given on the command line.
                if (!opt.fRateGiven && wi.nSamplesPerSec >= 1000 && wi.nSamplesPerSec <= 384000)
                    opt.rate = wi.nSamplesPerSec;
                if (!opt.fChannelsGiven && wi.nChannels >= 1 && wi.nChannels <= 8) opt.channels = wi.nChannels;
                if (!opt.fBitsGiven) {
                    if (wi.wFormatTag == WAVE_FORMAT_IEEE_FLOAT && wi.wBitsPerSample == 32) {
                        opt.bits = 32;
                        opt.fFloat = true;
                    } else if (wi.wBitsPerSample == 16 || wi.wBitsPerSample == 24) {
                        opt.bits = wi.wBitsPerSample;
                    }
                }
            }
        }
        // For a save, the generated source serves to supply the layout; no frames are read from
        // it.
        if (opt.fGenerate || fSaveOnly) {
            PcmLayout l;
            l.channels = opt.channels;
            l.rate = opt.rate;
            l.bits = opt.bits;
            l.fFloat = opt.fFloat;
            src.Generate(l, opt.seconds);
        }
        inLayout = src.Layout();

        mtIn = PcmType(&wfxIn, inLayout);
        // The input type is set before anything is appended, so that the container has a type to
        // agree on with each new DMO. For a loaded chain this puts the source's type in place of
        // the saved one.
        HRESULT hr = pContainer->SetInputType(0, &mtIn, 0);
        if (FAILED(hr)) {
            if (fTrial) return kTypeRefused;
            return Fail(std::string(opt.chainFile.empty() ? "the container" : "the loaded chain") +
                        " refuses the input type: " + Describe(&mtIn) + ", " + HrText(hr));
        }
        for (size_t k = 0; k < nodes.size(); ++k) {
            const DmoEntry& e = entries[k];
            // The first of list name, registered name and CLSID text that is not empty. A DMO
            // given by CLSID may have neither name.
            const std::string label = e.listName.empty() ? (e.name.empty() ? GuidText(e.clsid) : e.name) : e.listName;
            ComPtr<IMediaObject> pDmo;
            hr = pManager->AppendDmoByClsid(e.clsid, label.c_str(), pDmo.Put(), 0, 0, nullptr, nullptr);
            // Handled apart from a refused type, and reported even on a trial: a DMO that cannot
            // be created would fail the same way with any sample format.
            if (IsCreationFailure(hr)) {
                if (!e.listName.empty())
                    return CreationFailure("the sample DMO " + label + " " + GuidText(e.clsid), kSampleModuleFile, hr,
                                           DmoModule(e.clsid));
                return CreationFailure("the DMO " + (e.name.empty() ? GuidText(e.clsid) : label + " " + GuidText(e.clsid)),
                                       nullptr, hr, DmoModule(e.clsid));
            }
            if (FAILED(hr)) {
                if (fTrial) return kTypeRefused;
                return Fail("cannot append " + label + ": it does not agree a type with its neighbours (" +
                            Describe(&mtIn) + " in; " + HrText(hr) + ")");
            }
            // Parameters need the live object, so they are set after the append. An error here
            // ends the run without a second attempt, because the text would be just as wrong for
            // 24-bit input.
            for (const auto& param : nodes[k].params)
                if (!SetParamText(pDmo.Get(), label, param.first, param.second, &error)) return Fail(error);
        }
        // Once more, now that the DMOs are set up: sizes that follow a setting
        // (the block length) are taken when the types are set.
        hr = pContainer->SetInputType(0, &mtIn, 0);
        if (FAILED(hr)) {
            if (fTrial) return kTypeRefused;
            return Fail("the chain refuses the input type: " + HrText(hr));
        }

        // The output type: what the last DMO offers, with the input's sample format.
        MediaTypeValue offered;
        hr = pContainer->GetOutputType(0, 0, offered.Get());
        if (FAILED(hr)) return Fail("the chain offers no output type: " + HrText(hr));
        WaveInfo wiOut;
        if (!ReadWaveInfo(offered.Get(), &wiOut)) return Fail("the chain's output is not audio");
        // Channels and rate come from the chain's offer, since a DMO may change them, while the
        // sample format follows the input. A chain that offers 2 channels for 24-bit input thus
        // gives output frames of 2 * 3 = 6 bytes.
        outLayout.channels = wiOut.nChannels;
        outLayout.rate = wiOut.nSamplesPerSec;
        outLayout.bits = inLayout.bits;
        outLayout.fFloat = inLayout.fFloat;
        mtOut = PcmType(&wfxOut, outLayout);
        hr = pContainer->SetOutputType(0, &mtOut, 0);
        if (FAILED(hr)) {
            if (fTrial) return kTypeRefused;
            return Fail("the chain refuses the output type: " + Describe(&mtOut) + ", " + HrText(hr));
        }
        // A hosted DMO that cannot save its state is left out of a saved chain.
        for (DWORD i = 0, c = pManager->GetDmoCount(); i < c; ++i) {
            ComPtr<IUnknown> pUnk;
            ComPtr<IPersistStream> pPersist;
            if (SUCCEEDED(pManager->GetDmoInterface(i, IID_IUnknown, pUnk.PutVoid())) &&
                FAILED(pUnk->QueryInterface(IID_IPersistStream, pPersist.PutVoid())))
                notSaved.push_back(NodeName(pManager.Get(), i));
        }
        return 0;
    };
    // Float input goes through the chain as float when the chain takes it,
    // and as 24-bit PCM otherwise.
    const bool fAutoFloat = !opt.fGenerate && !fSaveOnly && !opt.fBitsGiven && src.IsFloatPcm();
    if (!opt.fGenerate && !fSaveOnly && opt.fBitsGiven) src.SetSampleFormat(opt.bits, opt.fFloat);
    if (fAutoFloat) src.SetSampleFormat(32, true);
    int rcBuild = build(fAutoFloat);
    // Only a refused type leads to the second attempt. Other failures of the trial have printed
    // their message and are returned below.
    if (rcBuild == kTypeRefused) {
        if (GetVerbosity() == Verbosity::Verbose)
            fprintf(stderr, "qvxhost: the chain does not take 32-bit float: the input goes in as 24-bit PCM\n");
        src.SetSampleFormat(24, false);
        rcBuild = build(false);
    }
    if (rcBuild) return rcBuild;
    HRESULT hr = S_OK;

    // Refused before anything is written, the saved chain too.
    if (!fSaveOnly && opt.outBytes < outLayout.FrameBytes())
        return UsageError("--out-bytes " + std::to_string(opt.outBytes) + " is less than one output frame (" +
                          std::to_string(outLayout.FrameBytes()) + " bytes: " + Describe(&mtOut) + ")");
    // With the audio on standard output, the summary must go to standard error or it would end up
    // among the samples.
    FILE* const summary = opt.output == "-" ? stderr : stdout;
    // JSON output was asked for explicitly, so it is printed even when quiet.
    const bool fSummary = GetVerbosity() != Verbosity::Quiet || opt.fJson;
    ULONGLONG cbSaved = 0;
    // Saving comes after the chain was built and its types agreed, and before any audio flows. A
    // failure later in the run therefore leaves the new chain file in place.
    if (!opt.saveFile.empty()) {
        if (int rc = SaveChainFile(opt.saveFile, pContainer.Get(), &cbSaved)) return rc;
        for (const std::string& name : notSaved)
            Warn("the saved chain leaves out " + name + ": it has no IPersistStream, so its state cannot be saved");
        if (fSaveOnly && fSummary) {
            if (opt.fJson) {
                fprintf(summary,
                        "{\"chain\":%s,\"input\":%s,\"output\":%s,\"saved\":%s,\"saved_bytes\":%llu,\"not_saved\":%s}\n",
                        ChainJson(pManager.Get()).c_str(), JsonText(Describe(&mtIn)).c_str(),
                        JsonText(Describe(&mtOut)).c_str(), JsonText(opt.saveFile).c_str(),
                        (unsigned long long)cbSaved, JsonList(notSaved).c_str());
            } else {
                fprintf(summary, "chain:      %s\n", ChainText(pManager.Get()).c_str());
                fprintf(summary, "input:      %s\n", Describe(&mtIn).c_str());
                fprintf(summary, "output:     %s\n", Describe(&mtOut).c_str());
                fprintf(summary, "saved:      %s, %llu bytes\n", opt.saveFile.c_str(), (unsigned long long)cbSaved);
                if (!notSaved.empty()) fprintf(summary, "not saved:  %s\n", TextList(notSaved).c_str());
            }
        }
    }
    if (fSaveOnly) return 0;

    const DWORD cbFrameIn = inLayout.FrameBytes();
    const DWORD cbFrameOut = outLayout.FrameBytes();

    // Done before the sink is opened, so a chain that cannot get its resources ends the run before
    // an output file is begun.
    hr = pContainer->AllocateStreamingResources();
    if (FAILED(hr)) return Fail("cannot allocate streaming resources: " + HrText(hr));

    AudioSink sink;
    if (!sink.Open(opt.output, *pFormat, outLayout, &error)) return Fail(error);
    sink.SetStrings(src.Strings());

    // The container (or a DMO in it) may keep an input buffer past
    // ProcessInput: a buffer is filled again only once the host holds it alone.
    std::vector<ComPtr<HostBuffer>> inPool;
    // A count of 1 means the pool is the sole holder. If the chain keeps the last block, the next
    // call passes it over and takes or creates another, so the pool grows to what the chain holds
    // on to. The returned pointer stays valid when the vector grows, because the pool stores
    // references and not the buffers themselves.
    auto freeInput = [&]() -> HostBuffer* {
        for (auto& p : inPool)
            if (p->Refs() == 1) return p.Get();
        inPool.push_back(ComPtr<HostBuffer>::Adopt(HostBuffer::Create(opt.blockFrames * cbFrameIn)));
        return inPool.back().Get();
    };
    // One output buffer is enough, as drain hands its bytes to the sink before it asks for more.
    ComPtr<HostBuffer> pOutBuf = ComPtr<HostBuffer>::Adopt(HostBuffer::Create(opt.outBytes));
    HostBuffer& outBuf = *pOutBuf.Get();
    ULONGLONG framesIn = 0, framesOut = 0, framesTail = 0;
    ULONGLONG cGaps = 0, cStamps = 0;
    REFERENCE_TIME rtMaxGap = 0, rtExpected = 0;
    bool fHaveExpected = false;
    // For a person at a terminal; --json output is for a program.
    const bool fProgress = isatty(STDERR_FILENO) && GetVerbosity() != Verbosity::Quiet && !opt.fJson;
    // Below any real percentage, so the first block prints at once. If it is still -1 at the end,
    // no progress line was shown and none has to be wiped.
    int lastPercent = -1;
    long long lastSecond = -1;
    bool fWriteFailed = false;

    // Takes output until the chain says it has none, writing it to the sink and checking the
    // timestamps on the way. Returns S_OK when the chain has run dry and an error code when
    // ProcessOutput fails. feed calls it when the chain is full and after each accepted block, and
    // the end of the stream calls it again for what is left.
    auto drain = [&]() -> HRESULT {
        for (int cEmpty = 0;;) {
            DMO_OUTPUT_DATA_BUFFER db;
            ZeroMemory(&db, sizeof(db));
            // The buffer still holds the length of the previous turn; it has to be empty for
            // Length to tell what this call produced.
            outBuf.SetLength(0);
            db.pBuffer = &outBuf;
            DWORD dwStatus = 0;
            HRESULT hrOut = pContainer->ProcessOutput(0, 1, &db, &dwStatus);
            if (FAILED(hrOut)) return hrOut;
            const DWORD cb = outBuf.Length();
            if (cb) {
                cEmpty = 0;
                if (db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIME) {
                    ++cStamps;
                    if (fHaveExpected) {
                        // Compares the stamp with the end of the previous output, in units of 100
                        // ns. A difference of 10000 units, one millisecond, counts as a gap, while
                        // smaller ones show only in the largest step. The first stamp has nothing
                        // to be compared with.
                        REFERENCE_TIME gap = db.rtTimestamp - rtExpected;
                        if (gap < 0) gap = -gap;
                        // Stamps are whole 100 ns units and durations are
                        // rounded to them; a millisecond off is a gap.
                        if (gap >= 10000) ++cGaps;
                        if (gap > rtMaxGap) rtMaxGap = gap;
                    }
                    fHaveExpected = true;
                    rtExpected = db.rtTimestamp;
                }
                // A failed write is only noted here. The run goes on, and the failure is reported
                // before Commit, so the output does not take its name.
                if (!sink.Write(outBuf.Data(), cb)) fWriteFailed = true;
                // Advances by the duration of the bytes received: at 48000 Hz with 6-byte frames,
                // 2880 bytes are 480 frames or 100000 units. This also happens for output without
                // a stamp, so a later stamp is still measured against the right place.
                rtExpected += REFERENCE_TIME(ULONGLONG(cb) * 10000000 / (ULONGLONG(outLayout.rate) * cbFrameOut));
            }
            if (hrOut == S_FALSE) return S_OK;
            // An empty turn ends the loop unless the chain marks its output as incomplete. In that
            // case up to 1000 empty turns in a row are allowed, and any output sets the count back
            // to zero.
            if (!cb) {
                // More is promised but none fits: give up rather than spin.
                if (!(db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) || ++cEmpty > 1000) return S_OK;
            }
        }
    };
    // Gives one block to the chain and takes whatever output it causes. inBuf must already hold
    // cFrames frames, and frameAt is the position of the first one in the whole stream, tail
    // included.
    auto feed = [&](HostBuffer& inBuf, DWORD cFrames, ULONGLONG frameAt) -> HRESULT {
        inBuf.SetLength(cFrames * cbFrameIn);
        // The stamp is computed from the frame position and not by adding up block lengths, so
        // rounding does not build up. At 44100 Hz, frame 2048 is at 464399, while twice the
        // rounded length of 1024 frames would give 464398.
        const REFERENCE_TIME rt = REFERENCE_TIME(frameAt * 10000000ull / inLayout.rate);
        const REFERENCE_TIME rtLen = REFERENCE_TIME(ULONGLONG(cFrames) * 10000000ull / inLayout.rate);
        HRESULT hrIn;
        for (;;) {
            hrIn = pContainer->ProcessInput(
                0, &inBuf, DMO_INPUT_DATA_BUFFERF_SYNCPOINT | DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH,
                rt, rtLen);
            // DMO_E_NOTACCEPTING means the block was not taken, so the same buffer with the same
            // stamp is offered again after draining. Any other result leaves the loop.
            if (hrIn != DMO_E_NOTACCEPTING) break;
            hrIn = drain();   // the chain is full: take output, then offer the input again
            if (FAILED(hrIn)) return hrIn;
        }
        if (FAILED(hrIn)) return hrIn;
        return drain();
    };

    // The clock covers reading, processing and writing, but not the chain's setup or the final
    // Commit.
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        HostBuffer& inBuf = *freeInput();
        const DWORD cFrames = src.Read(inBuf.Data(), opt.blockFrames);
        if (cFrames == 0) break;
        hr = feed(inBuf, cFrames, framesIn);
        // Returning here destroys the sink uncommitted, which removes the temporary file and
        // leaves an existing output as it was.
        if (FAILED(hr)) return Fail("processing failed: " + HrText(hr));
        framesIn += cFrames;
        // Without a known length, where Frames gives -1, there is no percentage to show.
        if (fProgress && src.Frames() > 0) {
            // The percentage, with the time taken and the time left once a second.
            const int percent = int(framesIn * 100 / ULONGLONG(src.Frames()));
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (percent != lastPercent || (long long)elapsed != lastSecond) {
                // Assumes the rest runs at the speed so far: with a quarter of the frames done
                // after 10 seconds, 10 * 75 / 25 gives 30 seconds left. The guards below keep a
                // file longer than announced from showing a negative time.
                const double left = framesIn ? elapsed * (double(src.Frames()) - double(framesIn)) / double(framesIn) : 0;
                fprintf(stderr, "\r%3d%%  %s elapsed  %s left ", percent, ClockText(elapsed).c_str(),
                        ClockText(left > 0 ? left : 0).c_str());
                lastPercent = percent;
                lastSecond = (long long)elapsed;
            }
        }
    }
    // Silence after the input, so that effects with memory ring out.
    const ULONGLONG cTail = ULONGLONG(std::llround(opt.tailSeconds * inLayout.rate));
    while (framesTail < cTail) {
        HostBuffer& inBuf = *freeInput();
        // The last block takes what remains. A tail of 0.5 s at 48000 Hz is 24000 frames, so with
        // blocks of 1024 there are 23 full ones and a last one of 448.
        const DWORD cFrames = DWORD(cTail - framesTail < opt.blockFrames ? cTail - framesTail : opt.blockFrames);
        // A buffer from the pool may still hold audio from an earlier block, so the silence has to
        // be written out.
        memset(inBuf.Data(), 0, size_t(cFrames) * cbFrameIn);
        // The tail continues the positions of the input, so the chain sees one unbroken stream of
        // timestamps.
        hr = feed(inBuf, cFrames, framesIn + framesTail);
        if (FAILED(hr)) return Fail("processing failed: " + HrText(hr));
        framesTail += cFrames;
    }
    // End of stream: let the chain give out what it still holds.
    hr = drain();
    // Discontinuity tells the chain that no more data follows, which can release frames it was
    // holding for a full block. The drain before it makes room, and the one after it collects
    // those last frames.
    if (SUCCEEDED(hr) && SUCCEEDED(pContainer->Discontinuity(0))) hr = drain();
    if (FAILED(hr)) return Fail("processing failed at the end of the stream: " + HrText(hr));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Forty spaces cover the progress line, and the second carriage return puts the cursor back
    // for the next message.
    if (fProgress && lastPercent >= 0) fprintf(stderr, "\r%40s\r", "");
    pContainer->FreeStreamingResources();
    // Must come before Commit, which would otherwise give an incomplete file the target's name.
    if (fWriteFailed) return Fail("cannot write " + opt.output);
    if (!sink.Commit(&error)) return Fail(error);

    framesOut = sink.Frames();
    const DWORD cbPartial = sink.PendingBytes();
    // Nothing is lost without a word.
    const std::string inName = opt.fGenerate ? "the generated signal" : opt.input == "-" ? "standard input" : opt.input;
    const ULONGLONG framesFed = framesIn + framesTail;
    // Compared before subtracting because the counts are unsigned. With 1000 frames read, 480 of
    // tail and 1400 out, 80 are counted as dropped; a chain that gives more than it got counts as
    // none.
    const ULONGLONG framesDropped = framesOut < framesFed ? framesFed - framesOut : 0;
    if (src.Truncated())
        Warn(inName + " is truncated: it ends before the length its header gives; " + std::to_string(framesIn) +
             " frames were read");
    // Lost audio is a failure: said even when quiet, and the exit status tells it.
    int status = 0;
    // The output has been committed by now and is kept. The loss shows in the message and in the
    // exit status of 1.
    if (framesDropped || cbPartial) {
        Fail(std::to_string(framesDropped) + " frames dropped: the chain gave " + std::to_string(framesOut) +
             " frames for " + std::to_string(framesFed) + " in" +
             (cbPartial ? " and " + std::to_string(cbPartial) + " bytes of an unfinished frame" : std::string()));
        status = 1;
    }
    if (src.ClippedInput())
        Warn(std::to_string(src.ClippedInput()) + " input samples beyond full scale were clipped");
    if (sink.FullScaleSamples())
        Warn(std::to_string(sink.FullScaleSamples()) + " output samples at full scale (possible clipping)");
    if (src.Reduced() && GetVerbosity() == Verbosity::Verbose)
        fprintf(stderr, "qvxhost: %s is reduced to %s for the chain\n", inName.c_str(), Describe(&mtIn).c_str());

    // The losses and warnings above are reported before this point, so leaving out the summary
    // hides none of them.
    if (!fSummary) return status;
    MediaTypeValue inType, outType;
    pContainer->GetInputCurrentType(0, inType.Get());
    pContainer->GetOutputCurrentType(0, outType.Get());
    const double inSeconds = double(framesIn) / inLayout.rate;
    const double outSeconds = double(framesOut) / outLayout.rate;
    // Counts input bytes in millions per second, without the tail. The real-time factor relates
    // the input's length to the time taken: 60 s of audio in 0.5 s gives 120. Both are 0 when no
    // time was measured, which avoids a division by zero.
    const double mbps = seconds > 0 ? double(framesIn * cbFrameIn) / seconds / 1e6 : 0.0;
    const double realTime = seconds > 0 ? inSeconds / seconds : 0.0;
    if (opt.fJson) {
        std::string j = "{\"chain\":" + ChainJson(pManager.Get());
        j += ",\"input\":{\"file\":" + JsonText(inName) + ",\"format\":" + JsonText(src.Description()) +
             ",\"type\":" + JsonText(Describe(inType.Get())) + ",\"frames\":" + std::to_string(framesIn) +
             ",\"seconds\":" + NumberText(inSeconds) + ",\"truncated\":" + (src.Truncated() ? "true" : "false") + "}";
        j += ",\"output\":{\"file\":" + JsonText(opt.output == "-" ? "standard output" : opt.output) +
             ",\"format\":" + JsonText(pFormat->pszName) + ",\"type\":" + JsonText(Describe(outType.Get())) +
             ",\"frames\":" + std::to_string(framesOut) + ",\"seconds\":" + NumberText(outSeconds) +
             ",\"full_scale_samples\":" + std::to_string(sink.FullScaleSamples()) + "}";
        j += ",\"tail_frames\":" + std::to_string(framesTail) + ",\"dropped_frames\":" + std::to_string(framesDropped);
        // The timestamps count as continuous when no step was off by a millisecond or more, so the
        // largest step may be above zero all the same. It is kept in 100 ns units, and dividing by
        // 10 gives microseconds.
        j += ",\"timestamps\":{\"count\":" + std::to_string(cStamps) + ",\"continuous\":" +
             (cGaps ? "false" : "true") + ",\"largest_step_off_us\":" + NumberText(double(rtMaxGap) / 10.0) + "}";
        if (!opt.saveFile.empty())
            j += ",\"saved\":" + JsonText(opt.saveFile) + ",\"saved_bytes\":" + std::to_string(cbSaved) +
                 ",\"not_saved\":" + JsonList(notSaved);
        j += ",\"throughput_mb_per_s\":" + NumberText(mbps) + ",\"real_time_factor\":" + NumberText(realTime) + "}";
        fprintf(summary, "%s\n", j.c_str());
        return status;
    }
    fprintf(summary, "chain:      %s\n", ChainText(pManager.Get()).c_str());
    if (GetVerbosity() == Verbosity::Verbose) fprintf(summary, "file:       %s\n", src.Description().c_str());
    fprintf(summary, "input:      %s\n", Describe(inType.Get()).c_str());
    fprintf(summary, "output:     %s, written as %s\n", Describe(outType.Get()).c_str(), pFormat->pszName);
    fprintf(summary, "in:         %llu frames, %.3f s\n", (unsigned long long)framesIn, inSeconds);
    if (framesTail) fprintf(summary, "tail:       %llu frames of silence\n", (unsigned long long)framesTail);
    fprintf(summary, "out:        %llu frames, %.3f s\n", (unsigned long long)framesOut, outSeconds);
    fprintf(summary, "timestamps: %llu, %s (largest step off %.1f us)\n", (unsigned long long)cStamps,
            cGaps ? "NOT continuous" : "continuous", double(rtMaxGap) / 10.0);
    if (!opt.saveFile.empty())
        fprintf(summary, "saved:      %s, %llu bytes\n", opt.saveFile.c_str(), (unsigned long long)cbSaved);
    if (!opt.saveFile.empty() && !notSaved.empty()) fprintf(summary, "not saved:  %s\n", TextList(notSaved).c_str());
    fprintf(summary, "throughput: %.1f MB/s, %.0fx real time\n", mbps, realTime);
    return status;
}

// Prints the DMOs of one category, or of all for GUID_NULL, as JSON or as text. An empty list is a
// valid answer with status 0; only a registry that cannot be read is a failure.
int RunList(const Options& opt) {
    std::string title = "registered DMOs, all categories";
    if (!IsEqualGUID(opt.listCategory, GUID_NULL)) title = "registered " + CategoryName(opt.listCategory) + " DMOs";
    if (IsEqualGUID(opt.listCategory, DMOCATEGORY_AUDIO_EFFECT)) title = "registered audio effect DMOs";
    std::vector<DmoEntry> entries;
    HRESULT hr = ListDmos(opt.listCategory, &entries);
    if (FAILED(hr)) return Fail("cannot read the DMO registry: " + HrText(hr) + RegistryInUse());
    if (opt.fJson) {
        std::string j = "{\"category\":" + JsonText(IsEqualGUID(opt.listCategory, GUID_NULL)
                                                         ? std::string("all")
                                                         : GuidText(opt.listCategory)) +
                        ",\"dmos\":[";
        for (size_t i = 0; i < entries.size(); ++i) {
            const DmoEntry& e = entries[i];
            // A DMO outside the sample table gets null as its list name and not an empty string,
            // so a program can tell that there is none.
            j += std::string(i ? "," : "") + "{\"clsid\":" + JsonText(GuidText(e.clsid)) +
                 ",\"name\":" + JsonText(e.name) + ",\"list_name\":" +
                 (e.listName.empty() ? std::string("null") : JsonText(e.listName)) + ",\"container\":" +
                 (IsEqualCLSID(e.clsid, CLSID_QvxContainerDMO) ? "true" : "false") + "}";
        }
        printf("%s]}\n", j.c_str());
        return 0;
    }
    printf("%s%s:\n", title.c_str(), RegistryInUse().c_str());
    for (const DmoEntry& e : entries) {
        std::string line = "  " + GuidText(e.clsid) + "  " + (e.name.empty() ? std::string("?") : e.name);
        if (!e.listName.empty()) line += "  (--chain " + e.listName + ")";
        // Marks the DMO that hosts the chain itself, so that it is not taken for one more effect
        // in the list.
        if (IsEqualCLSID(e.clsid, CLSID_QvxContainerDMO)) line += "  (the container)";
        puts(line.c_str());
    }
    if (entries.empty()) puts("  none: register modules with qvxregsvr");
    return 0;
}

// Gathers what the registry knows first and then tries to create the DMO, because the parameters
// can be had only from a live object. A DMO that cannot be created is still described, with its
// parameters given as unknown.
int RunInfo(const Options& opt) {
    DmoEntry e;
    std::string error;
    if (!FindDmo(opt.dmoName, &e, &error)) return Fail(error);
    const std::string module = DmoModule(e.clsid);
    const std::vector<std::string> categories = DmoCategories(e.clsid);
    DMO_PARTIAL_MEDIATYPE in[16], out[16];
    ULONG cIn = 0, cOut = 0;
    // On a failure the counts are set to zero, so the loops below do not read the arrays, which
    // hold nothing then.
    if (FAILED(DMOGetTypes(e.clsid, 16, &cIn, in, 16, &cOut, out))) cIn = cOut = 0;
    ComPtr<IMediaObject> pDmo;
    HRESULT hr = CoCreateInstance(e.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject, pDmo.PutVoid());
    // FindDmo accepts any well-formed CLSID, so this is where an unregistered one is caught. With
    // a registered name or module the command goes on, as the failure to load is then worth
    // showing.
    if (FAILED(hr) && e.name.empty() && module.empty())
        return Fail(opt.dmoName + " is not a registered DMO" + RegistryInUse());
    std::vector<ParamInfo> params;
    // The result needs no check: a DMO without the parameter interface leaves the list empty,
    // which is printed as none.
    if (pDmo) GetParams(pDmo.Get(), &params);

    if (opt.fJson) {
        std::string j = "{\"clsid\":" + JsonText(GuidText(e.clsid)) + ",\"name\":" + JsonText(e.name) +
                        ",\"list_name\":" + (e.listName.empty() ? std::string("null") : JsonText(e.listName)) +
                        ",\"module\":" + JsonText(module) + ",\"categories\":[";
        for (size_t i = 0; i < categories.size(); ++i) j += (i ? "," : "") + JsonText(categories[i]);
        auto types = [&](const DMO_PARTIAL_MEDIATYPE* t, ULONG c) {
            std::string s = "[";
            for (ULONG i = 0; i < c; ++i)
                s += std::string(i ? "," : "") + "{\"major\":" + JsonText(TypeName(t[i].type)) +
                     ",\"subtype\":" + JsonText(TypeName(t[i].subtype)) + "}";
            return s + "]";
        };
        j += "],\"input_types\":" + types(in, cIn) + ",\"output_types\":" + types(out, cOut);
        // Tells a reader of the JSON whether an empty parameter list means that there are none or
        // that they could not be asked for.
        j += ",\"creatable\":" + std::string(pDmo ? "true" : "false") + ",\"parameters\":[";
        for (size_t i = 0; i < params.size(); ++i) {
            const ParamInfo& p = params[i];
            j += std::string(i ? "," : "") + "{\"name\":" + JsonText(p.name) + ",\"unit\":" + JsonText(p.unit) +
                 ",\"min\":" + NumberText(p.minValue) + ",\"max\":" + NumberText(p.maxValue) +
                 ",\"default\":" + NumberText(p.defaultValue) + ",\"integer\":" + (p.fInteger ? "true" : "false") +
                 "}";
        }
        printf("%s]}\n", j.c_str());
        return 0;
    }
    printf("%s\n", e.name.empty() ? GuidText(e.clsid).c_str() : e.name.c_str());
    printf("  clsid:       %s\n", GuidText(e.clsid).c_str());
    if (!e.listName.empty()) printf("  list name:   %s (--chain %s)\n", e.listName.c_str(), e.listName.c_str());
    std::string cats;
    for (const std::string& c : categories) cats += (cats.empty() ? "" : ", ") + c;
    printf("  category:    %s\n", cats.empty() ? "none registered" : cats.c_str());
    printf("  module:      %s\n", module.empty() ? "not registered" : module.c_str());
    for (ULONG i = 0; i < cIn; ++i)
        printf("  input type:  %s %s\n", TypeName(in[i].type).c_str(), TypeName(in[i].subtype).c_str());
    for (ULONG i = 0; i < cOut; ++i)
        printf("  output type: %s %s\n", TypeName(out[i].type).c_str(), TypeName(out[i].subtype).c_str());
    if (!pDmo) {
        // The loader's text is fetched only when creation itself failed, where the module is the
        // likely cause. The HRESULT is printed either way.
        const std::string why = IsCreationFailure(hr) ? LoaderText(module) : std::string();
        printf("  parameters:  unknown: the DMO cannot be created (%s)%s\n", HrText(hr).c_str(),
               why.empty() ? "" : (": " + why).c_str());
        return 0;
    }
    if (params.empty()) {
        printf("  parameters:  none\n");
        return 0;
    }
    printf("  parameters:\n");
    for (size_t i = 0; i < params.size(); ++i) {
        const ParamInfo& p = params[i];
        // The hints follow the rules of SetParamText: dB for a factor whose maximum is above 1,
        // seconds for a parameter in ms. The first parameter is marked because NAME=value without
        // a parameter name sets it.
        printf("    %-10s %s to %s, default %s%s%s%s\n", p.name.c_str(), ValueText(p.minValue, p.unit).c_str(),
               ValueText(p.maxValue, p.unit).c_str(), ValueText(p.defaultValue, p.unit).c_str(),
               p.fInteger ? ", whole numbers" : "", TakesDb(p) ? ", or in dB" : p.unit == "ms" ? ", or in s" : "",
               i == 0 ? " (NAME=value sets it)" : "");
    }
    return 0;
}

// Loads the chain file into a new container and prints what the container then reports, so the
// output shows the chain as it would run. The DMOs it names must be registered, since loading
// creates them; no audio is processed.
int RunShow(const Options& opt) {
    ComPtr<IMediaObject> pContainer;
    ComPtr<IQvxDmoManager> pManager;
    if (int rc = CreateContainer(&pContainer, &pManager)) return rc;
    if (int rc = LoadChainFile(opt.chainFile, pContainer.Get())) return rc;
    MediaTypeValue inType, outType;
    const bool fIn = SUCCEEDED(pContainer->GetInputCurrentType(0, inType.Get()));
    const bool fOut = SUCCEEDED(pContainer->GetOutputCurrentType(0, outType.Get()));
    const DWORD c = pManager->GetDmoCount();
    std::string j = "{\"file\":" + JsonText(opt.chainFile) + ",\"dmos\":[";
    if (!opt.fJson) printf("%s: %u DMO%s\n", opt.chainFile.c_str(), unsigned(c), c == 1 ? "" : "s");
    for (DWORD i = 0; i < c; ++i) {
        ComPtr<IUnknown> pUnk;
        // Stays GUID_NULL when the DMO gives no IPersistStream to ask for its class. The node is
        // still listed under its name, with no registered name if the lookup fails.
        CLSID clsid = GUID_NULL;
        if (SUCCEEDED(pManager->GetDmoInterface(i, IID_IUnknown, pUnk.PutVoid()))) {
            ComPtr<IPersistStream> pPersist;
            if (SUCCEEDED(pUnk->QueryInterface(IID_IPersistStream, pPersist.PutVoid()))) pPersist->GetClassID(&clsid);
        }
        WCHAR wname[80];
        const std::string registered = SUCCEEDED(DMOGetName(clsid, wname)) ? Narrow(wname) : std::string();
        if (opt.fJson) {
            // ParamValues gives bare members, so the braces around the parameters are added here
            // and an empty result still makes a valid object.
            j += std::string(i ? "," : "") + "{\"index\":" + std::to_string(i) +
                 ",\"name\":" + JsonText(NodeName(pManager.Get(), i)) + ",\"clsid\":" + JsonText(GuidText(clsid)) +
                 ",\"registered_name\":" + JsonText(registered) + ",\"parameters\":{" +
                 (pUnk ? ParamValues(pUnk.Get(), true) : std::string()) + "}}";
        } else {
            printf("  %u  %-8s %s  %s\n", unsigned(i), NodeName(pManager.Get(), i).c_str(), GuidText(clsid).c_str(),
                   registered.c_str());
            const std::string values = pUnk ? ParamValues(pUnk.Get(), false) : std::string();
            if (!values.empty()) printf("       %s\n", values.c_str());
        }
    }
    // A chain can be saved before any types were agreed, and the flags keep an unset type from
    // being described as a real one.
    const std::string in = fIn ? Describe(inType.Get()) : "not set";
    const std::string out = fOut ? Describe(outType.Get()) : "not set";
    if (opt.fJson) {
        printf("%s],\"input_type\":%s,\"output_type\":%s}\n", j.c_str(), JsonText(in).c_str(), JsonText(out).c_str());
    } else {
        printf("  input type:  %s\n", in.c_str());
        printf("  output type: %s\n", out.c_str());
    }
    return 0;
}

}  // namespace host
