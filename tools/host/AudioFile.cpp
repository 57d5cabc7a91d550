/*
 * Reads and writes the host's audio through libsndfile as interleaved PCM of one PcmLayout.
 * AudioSource opens a file, pipe or standard input, or generates a test signal, and converts each
 * block to the chain's sample format while noting clipping, lost resolution and truncated input.
 * AudioSink takes bytes in pieces of any length, regroups them into frames and writes them to a
 * temporary file or to memory. Nothing reaches the named output until Commit, so an abandoned run
 * leaves an existing regular file as it was. The free functions choose the output format and
 * decide whether, and under which name and mode, a file may be replaced.
 */
#include "tools/host/AudioFile.h"

#include "tools/host/Report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {

// A file in memory behind libsndfile's virtual I/O: standard input read
// whole, or standard output written whole once complete.
struct MemoryFile {
    std::vector<BYTE> data;
    // Next byte to read or write. It may lie past the end of data after a Seek.
    sf_count_t pos = 0;

    static sf_count_t Length(void* p) { return sf_count_t(static_cast<MemoryFile*>(p)->data.size()); }
    static sf_count_t Seek(sf_count_t offset, int whence, void* p) {
        MemoryFile* m = static_cast<MemoryFile*>(p);
        sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : sf_count_t(m->data.size());
        // Only positions before the start are refused. Going past the end is allowed: Read then
        // returns 0 bytes, and Write fills the gap with zeros.
        if (base + offset < 0) return -1;
        m->pos = base + offset;
        return m->pos;
    }
    static sf_count_t Read(void* pv, sf_count_t count, void* p) {
        MemoryFile* m = static_cast<MemoryFile*>(p);
        const sf_count_t left = sf_count_t(m->data.size()) - m->pos;
        // With 10 bytes left, a request for 16 gives 10. When pos is beyond the end, left is
        // negative and the count becomes 0, so memcpy never sees a negative size.
        const sf_count_t n = count < left ? count : (left > 0 ? left : 0);
        if (n > 0) memcpy(pv, m->data.data() + m->pos, size_t(n));
        m->pos += n;
        return n;
    }
    static sf_count_t Write(const void* pv, sf_count_t count, void* p) {
        MemoryFile* m = static_cast<MemoryFile*>(p);
        // Grows only when the write passes the end. When libsndfile seeks back to complete a
        // header, the bytes there are overwritten and the size stays as it is.
        if (size_t(m->pos + count) > m->data.size()) m->data.resize(size_t(m->pos + count));
        memcpy(m->data.data() + m->pos, pv, size_t(count));
        m->pos += count;
        return count;
    }
    static sf_count_t Tell(void* p) { return static_cast<MemoryFile*>(p)->pos; }
    static SF_VIRTUAL_IO* Io() {
        // One table serves every source and sink, because the callbacks keep their state in the
        // MemoryFile passed as the user pointer.
        static SF_VIRTUAL_IO io = {&Length, &Seek, &Read, &Write, &Tell};
        return &io;
    }
};

// The callbacks get this object as void* and cast it to MemoryFile*, so the base must stay at the
// same address as the derived object. Another base placed first or a virtual function here could
// break that.
struct AudioSource::Memory : MemoryFile {};
struct AudioSink::Memory : MemoryFile {};

namespace {

// Common containers get fixed names here. Other containers, and all subtypes, are looked up in
// libsndfile by the masked format code, and a code it does not know gives "unknown".
std::string FormatName(int format, bool fMajor) {
    if (fMajor) {
        switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV: return "WAV";
        case SF_FORMAT_WAVEX: return "WAV (extensible)";
        case SF_FORMAT_W64: return "W64";
        case SF_FORMAT_AIFF: return "AIFF";
        case SF_FORMAT_FLAC: return "FLAC";
        case SF_FORMAT_OGG: return "Ogg";
        default: break;
        }
    }
    SF_FORMAT_INFO info;
    memset(&info, 0, sizeof(info));
    info.format = fMajor ? (format & SF_FORMAT_TYPEMASK) : (format & SF_FORMAT_SUBMASK);
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof(info)) != 0 || !info.name) return "unknown";
    return info.name;
}

// Subtypes read as doubles and converted here: floating point and lossy codecs.
bool IsFloatSubtype(int sub) {
    switch (sub) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III: return true;
    default: return false;
    }
}

// Subtypes with more than 16 bits of resolution go through the chain as 24-bit.
bool IsDeepSubtype(int sub) {
    switch (sub) {
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_DWVW_24:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24:
    case SF_FORMAT_ALAC_32: return true;
    // Lossy and floating-point subtypes count as deep too, so a Vorbis file enters the chain as
    // 24-bit.
    default: return IsFloatSubtype(sub);
    }
}

// 16-bit samples at full scale: 32767 and -32768 are the two values whose
// unsigned distance from 0x7FFF is at most 1, one compare a sample, which the
// compiler vectorizes; counted in 16-bit lanes a block at a time so that a
// count cannot wrap. Built for AVX2 as well where the compiler can pick at
// run time; not under ThreadSanitizer, whose runtime is not up yet when the
// loader resolves the choice.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
uint64_t CountFullScale16(const uint16_t* x, size_t cSamples) {
    uint64_t c = 0;
    for (size_t at = 0; at < cSamples; at += 65535) {
        const size_t end = cSamples - at < 65535 ? cSamples : at + 65535;
        uint16_t n = 0;
        // The subtraction wraps in 16 bits: 0x7FFF gives 0 and 0x8000 gives 1, which count, while
        // 0x7FFE gives 0xFFFF and 0x8001 gives 2, which do not. A block holds at most 65535
        // samples, so n can reach 65535 but not wrap.
        for (size_t i = at; i < end; ++i) n = uint16_t(n + (uint16_t(x[i] - 0x7FFFu) <= 1u ? 1 : 0));
        c += n;
    }
    return c;
}

// Stores the low 2 or 3 bytes of v, lowest first. The caller must have brought v into range, since
// higher bits are dropped: -2 in 24 bits becomes FE FF FF.
void PutSample(BYTE* p, int32_t v, WORD bits) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
    if (bits == 24) p[2] = BYTE(v >> 16);
}


// libsndfile reads a file cut short up to where it ends, and says so only in
// its log: "data : <header length> (should be <length found>)". A length of
// 0 or from 0x7F000000 on is the placeholder of a writer that could not seek
// back (a pipe), not a promise.
bool HeaderPromisesMore(const char* log) {
    static const char kShould[] = " (should be ";
    for (const char* key : {"data : ", "SSND : "}) {
        // Checks every occurrence of both chunk names, as a key may also turn up in log text
        // without the "should be" part.
        for (const char* p = strstr(log, key); p; p = strstr(p + 1, key)) {
            char* end = nullptr;
            const unsigned long long claimed = strtoull(p + strlen(key), &end, 10);
            if (strncmp(end, kShould, sizeof(kShould) - 1) != 0) continue;
            const unsigned long long found = strtoull(end + sizeof(kShould) - 1, nullptr, 10);
            // "data : 1000 (should be 600)" is a promise not kept and returns true. "data : 600
            // (should be 1000)" is not, because the file holds more than it claims.
            if (claimed != 0 && claimed < 0x7F000000ull && claimed > found) return true;
        }
    }
    return false;
}

}  // namespace

AudioSource::AudioSource() = default;
AudioSource::~AudioSource() {
    // The body runs before the members are destroyed, so m_memory still exists while libsndfile
    // closes a handle that points into it.
    if (m_file) sf_close(m_file);
}

// Fills the layout, description, strings and length from the file's header. On false *pError is
// set, and a handle already opened is left for the destructor to close.
bool AudioSource::Open(const std::string& path, std::string* pError) {
    SF_INFO info;
    memset(&info, 0, sizeof(info));
    const std::string name = path == "-" ? "standard input" : path;
    // Standard input, or a pipe by name (a shell's <(...)), is read whole
    // first: libsndfile then knows its length and can seek in it.
    auto readWhole = [&](FILE* f) {
        // libsndfile keeps this pointer for as long as m_file is open, so m_memory must not be
        // replaced or freed before sf_close.
        m_memory.reset(new Memory);
        BYTE chunk[65536];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) m_memory->data.insert(m_memory->data.end(), chunk, chunk + n);
        m_file = sf_open_virtual(MemoryFile::Io(), SFM_READ, &info, m_memory.get());
    };
    if (path == "-") {
        readWhole(stdin);
    } else {
        struct stat st;
        // stat follows symbolic links, so a link to a pipe or directory is treated as what it
        // points to.
        if (stat(path.c_str(), &st) != 0) {
            *pError = "cannot read " + name + ": " + strerror(errno);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            *pError = "cannot read " + name + ": it is a directory";
            return false;
        }
        if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
            m_file = sf_open(path.c_str(), SFM_READ, &info);
        } else {
            FILE* f = fopen(path.c_str(), "rb");
            if (!f) {
                *pError = "cannot read " + name + ": " + strerror(errno);
                return false;
            }
            readWhole(f);
            // The stream can be closed here because libsndfile reads from the copy in m_memory
            // from now on.
            fclose(f);
        }
    }
    if (!m_file) {
        *pError = "cannot read " + name + ": " + sf_strerror(nullptr);
        return false;
    }
    const int sub = info.format & SF_FORMAT_SUBMASK;
    m_description = FormatName(info.format, true) + ", " + FormatName(info.format, false);
    if (info.channels < 1 || info.channels > 8) {
        *pError = name + ": " + std::to_string(info.channels) + " channels; the host takes 1 to 8";
        return false;
    }
    if (info.samplerate < 1000 || info.samplerate > 384000) {
        *pError = name + ": sample rate " + std::to_string(info.samplerate) + " Hz; the host takes 1000 to 384000 Hz";
        return false;
    }
    m_layout.channels = WORD(info.channels);
    m_layout.rate = DWORD(info.samplerate);
    // The default chain format: 24-bit for deep subtypes, 16-bit for the rest. SetSampleFormat can
    // replace it.
    m_layout.bits = IsDeepSubtype(sub) ? 24 : 16;
    m_fFloat = IsFloatSubtype(sub);
    m_subtype = sub;
    // Needs both m_layout and m_subtype, so it comes after they are set.
    UpdateReduced();
    // A stream that does not say its length (FLAC from a pipe) reads as SF_COUNT_MAX frames.
    m_frames = info.frames == SF_COUNT_MAX ? -1 : info.frames;
    // Keeps each non-empty text with its libsndfile id, the form that AudioSink::SetStrings takes.
    for (int id = SF_STR_FIRST; id <= SF_STR_LAST; ++id)
        if (const char* text = sf_get_string(m_file, id))
            if (*text) m_strings.emplace_back(id, text);
    char log[8192];
    log[0] = 0;
    sf_command(m_file, SFC_GET_LOG_INFO, log, sizeof(log));
    m_fHeaderShort = HeaderPromisesMore(log);
    // Read multiplies doubles by 32768 or 8388608, so they must arrive scaled to the range around
    // -1 to 1.
    if (m_fFloat) sf_command(m_file, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    return true;
}

// Sets m_fReduced when the file's subtype can hold more resolution than the chain's sample format.
// A 32-bit float carries 24 significant bits, so 24-bit PCM fits in it whole while 32-bit PCM and
// double do not. Must run again whenever the layout's format changes.
void AudioSource::UpdateReduced() {
    const int sub = m_subtype;
    if (m_layout.fFloat)
        m_fReduced = sub == SF_FORMAT_PCM_32 || sub == SF_FORMAT_ALAC_32 || sub == SF_FORMAT_DOUBLE;
    else if (m_layout.bits == 24)
        m_fReduced = sub == SF_FORMAT_PCM_32 || sub == SF_FORMAT_ALAC_32 || sub == SF_FORMAT_FLOAT ||
                     sub == SF_FORMAT_DOUBLE;
    else
        m_fReduced = IsDeepSubtype(sub);
}

// Float is always 32-bit here, whatever bits says. This changes the frame size Read produces, so
// buffers must be sized from the layout after this call. m_fFloat stays as it is, because it
// describes the file and not the chain.
void AudioSource::SetSampleFormat(WORD bits, bool fFloat) {
    m_layout.bits = fFloat ? 32 : bits;
    m_layout.fFloat = fFloat;
    UpdateReduced();
}

// Leaves m_file null, which is how Read knows to compute samples instead of reading them. 5
// seconds at 48000 Hz give 240000 frames.
void AudioSource::Generate(const PcmLayout& layout, double seconds) {
    m_layout = layout;
    m_frames = int64_t(std::llround(seconds * layout.rate));
    m_description = "generated signal";
}

// Returns the number of frames stored in pb, which must have room for cFrames whole frames of
// m_layout. Fewer than cFrames means the end of the input, or a read that failed.
DWORD AudioSource::Read(BYTE* pb, DWORD cFrames) {
    const WORD ch = m_layout.channels;
    const WORD bits = m_layout.bits;
    const DWORD cbSample = bits / 8;
    if (!m_file) {
        const int64_t left = m_frames - m_pos;
        const DWORD n = left < int64_t(cFrames) ? DWORD(left) : cFrames;
        // m_pos moves on with each frame and time is derived from it, so the signal is the same
        // whatever block sizes the caller uses.
        for (DWORD f = 0; f < n; ++f, ++m_pos) {
            // A slow sweep with a little second tone, at -6 dBFS.
            const double t = double(m_pos) / m_layout.rate;
            // The phase 220t + 110t² gives a momentary pitch of 220 + 220t Hz: 220 Hz at the start
            // and 1320 Hz after 5 seconds. The two amplitudes add up to at most 0.5.
            const double v =
                0.45 * std::sin(2 * M_PI * (220.0 + 110.0 * t) * t) + 0.05 * std::sin(2 * M_PI * 3137.0 * t);
            for (WORD c = 0; c < ch; ++c) {
                // Odd channels carry the inverted signal, so left and right differ and a stereo
                // pair summed to mono cancels out.
                const double s = c % 2 ? -v : v;
                BYTE* p = pb + (size_t(f) * ch + c) * cbSample;
                if (m_layout.fFloat) {
                    const float x = float(s);
                    memcpy(p, &x, sizeof(x));
                } else {
                    PutSample(p, int32_t(std::lround(s * (bits == 16 ? 32767 : 8388607))), bits);
                }
            }
        }
        return n;
    }
    const size_t cSamples = size_t(cFrames) * ch;
    sf_count_t got;
    if (m_layout.fFloat) {
        // libsndfile scales integer input to [-1, 1) itself.
        got = sf_readf_float(m_file, reinterpret_cast<float*>(pb), cFrames);
    } else if (bits == 16 && !m_fFloat) {
        // Native 16-bit samples are the chain's little-endian PCM as they are.
        got = sf_readf_short(m_file, reinterpret_cast<short*>(pb), cFrames);
    } else if (m_fFloat) {
        m_doubles.resize(cSamples);
        got = sf_readf_double(m_file, m_doubles.data(), cFrames);
        const double scale = bits == 16 ? 32768.0 : 8388608.0;
        const double lo = -scale, hi = scale - 1;
        for (size_t i = 0; i < size_t(got > 0 ? got : 0) * ch; ++i) {
            double v = m_doubles[i] * scale;
            // Rounds halves away from zero on both sides: 2.5 becomes 3 and -2.5 becomes -3.
            v = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
            // At 16 bits an input of 1.0 scales to 32768, one above the top, so it is counted and
            // stored as 32767, while -1.0 gives -32768 and fits. NaN fails both range compares,
            // hence its own test. It becomes 0, since converting it to an integer is undefined.
            if (v < lo || v > hi || std::isnan(v)) {
                ++m_cClippedIn;
                v = std::isnan(v) ? 0 : v < lo ? lo : hi;
            }
            PutSample(pb + i * cbSample, int32_t(v), bits);
        }
    } else {
        // Only integer files with a 24-bit chain get here, which is why the loop steps by a fixed
        // 3 bytes. A 16-bit sample of 1 arrives as 65536 and leaves as 256.
        m_ints.resize(cSamples);
        got = sf_readf_int(m_file, m_ints.data(), cFrames);
        const size_t c = size_t(got > 0 ? got : 0) * ch;
        const int32_t* x = m_ints.data();
        for (size_t i = 0; i < c; ++i, pb += 3) {
            // Left-justified in 32 bits: round to 24, saturating at the top.
            const int64_t v = (int64_t(x[i]) + 128) >> 8;
            const int32_t w = v > 8388607 ? 8388607 : int32_t(v);
            pb[0] = BYTE(w);
            pb[1] = BYTE(w >> 8);
            pb[2] = BYTE(w >> 16);
        }
    }
    // A negative count from libsndfile is taken as no frames.
    const DWORD n = got > 0 ? DWORD(got) : 0;
    m_pos += n;
    // Truncation is judged only on a short read. If a block ends exactly on the last frame, the
    // next call gets 0 frames and decides then. With 1000 frames announced and 600 delivered, the
    // input is marked truncated.
    if (n < cFrames) {
        m_fTruncated = m_fHeaderShort || (m_frames > 0 && m_pos < m_frames);
        // A stream whose length could not be found (an Ogg cut short) tells of
        // its lost end only in the log.
        if (!m_fTruncated && m_frames < 0) {
            char log[8192];
            log[0] = 0;
            sf_command(m_file, SFC_GET_LOG_INFO, log, sizeof(log));
            m_fTruncated = strstr(log, "ended unexpectedly") != nullptr;
        }
    }
    return n;
}

// The first entry is the default for standard output. Extensions are lower case and separated by
// single spaces, as FindOutputFormat's search expects. A format with none, such as wavex, can only
// be chosen by type.
const OutputFormat kOutputFormats[] = {
    {"wav", SF_FORMAT_WAV, ".wav .wave"},
    {"wavex", SF_FORMAT_WAVEX, ""},
    {"w64", SF_FORMAT_W64, ".w64"},
    {"aiff", SF_FORMAT_AIFF, ".aif .aiff"},
    {"flac", SF_FORMAT_FLAC, ".flac"},
    {"ogg", SF_FORMAT_OGG, ".ogg .oga"},
};

std::string KnownOutputFormats() {
    std::string s;
    for (const OutputFormat& f : kOutputFormats) s += std::string(s.empty() ? "" : ", ") + f.pszName;
    return s;
}

// A given type wins over the file name. The result points into the static table, so the caller
// must not free it; null means *pError was set.
const OutputFormat* FindOutputFormat(const std::string& type, const std::string& path, std::string* pError) {
    std::string want = type;
    if (want.empty()) {
        if (path == "-") return &kOutputFormats[0];
        const size_t slash = path.find_last_of('/');
        const size_t dot = path.find_last_of('.');
        // A dot before the last slash belongs to a directory: "out.d/take" has no extension.
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
            *pError = "cannot tell the output format of " + path + ": give it an extension or --type (" +
                      KnownOutputFormats() + ")";
            return nullptr;
        }
        std::string ext = path.substr(dot);
        for (char& c : ext) c = char(tolower(static_cast<unsigned char>(c)));
        for (const OutputFormat& f : kOutputFormats) {
            // Spaces around both the list and the extension make only whole entries match, so
            // ".wa" is not found inside ".wav".
            const std::string list = std::string(" ") + f.pszExtensions + " ";
            if (list.find(" " + ext + " ") != std::string::npos) return &f;
        }
        *pError = "unknown output format " + ext + " of " + path + ": the host writes " + KnownOutputFormats() +
                  " (or give --type)";
        return nullptr;
    }
    for (char& c : want) c = char(tolower(static_cast<unsigned char>(c)));
    for (const OutputFormat& f : kOutputFormats)
        if (want == f.pszName) return &f;
    *pError = "unknown --type " + type + ": the host writes " + KnownOutputFormats();
    return nullptr;
}

AudioSink::AudioSink() = default;
// m_temp is non-empty from its creation until Commit has renamed it, so a sink destroyed early or
// after a failure removes its unfinished file. The handle is closed before that.
AudioSink::~AudioSink() {
    if (m_file) sf_close(m_file);
    if (!m_temp.empty()) unlink(m_temp.c_str());
}

bool AudioSink::Open(const std::string& path, const OutputFormat& format, const PcmLayout& layout,
                     std::string* pError) {
    m_path = path;
    m_layout = layout;
    SF_INFO info;
    memset(&info, 0, sizeof(info));
    info.samplerate = int(layout.rate);
    info.channels = layout.channels;
    int major = format.sfFormat;
    // More than two channels need the extensible header to say their layout.
    if (major == SF_FORMAT_WAV && layout.channels > 2) major = SF_FORMAT_WAVEX;
    // Ogg is written as Vorbis whatever the chain's format. The others follow the layout: float,
    // 24-bit or 16-bit.
    int sub = major == SF_FORMAT_OGG ? SF_FORMAT_VORBIS
              : layout.fFloat        ? SF_FORMAT_FLOAT
              : layout.bits == 24    ? SF_FORMAT_PCM_24
                                     : SF_FORMAT_PCM_16;
    info.format = major | sub;
    m_major = major;
    // A format without float samples (FLAC) takes float as 24-bit PCM.
    bool fFloatToInt = false;
    if (sub == SF_FORMAT_FLOAT && !sf_format_check(&info)) {
        sub = SF_FORMAT_PCM_24;
        info.format = major | sub;
        fFloatToInt = true;
    }
    // Checked again after the fallback, since the channel count or rate may be what the format
    // refuses.
    if (!sf_format_check(&info)) {
        *pError = std::string("cannot write ") + format.pszName + " with " + std::to_string(layout.channels) +
                  " channels of " + (layout.fFloat ? std::string("32-bit float") : std::to_string(layout.bits) + "-bit") +
                  " audio at " + std::to_string(layout.rate) + " Hz";
        return false;
    }
    struct stat st;
    // A path that does not exist yet fails stat and is handled as a new regular file.
    const bool fDevice = path != "-" && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    if (path == "-" || fDevice) {
        // Standard output, or a device or pipe by name (/dev/null): written
        // whole at the end, never replaced by a file of the same name.
        m_memory.reset(new Memory);
        m_fDevice = fDevice;
        m_file = sf_open_virtual(MemoryFile::Io(), SFM_WRITE, &info, m_memory.get());
    } else {
        // Through a symbolic link the file behind it is replaced and the link itself stays.
        m_target = ReplacedFile(path);
        const std::string& file = m_target;
        const size_t slash = file.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
        // The temporary file lies beside the target so that the later rename stays within one file
        // system. "/a/take.wav" gives "/a/.take.wav.qvxhost-XXXXXX".
        std::string temp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".qvxhost-XXXXXX";
        // mkstemp writes the chosen name over the X's, so it needs a writable, null-terminated
        // copy.
        std::vector<char> buf(temp.begin(), temp.end());
        buf.push_back(0);
        const int fd = mkstemp(buf.data());
        if (fd < 0) {
            *pError = "cannot write " + path + ": " + strerror(errno);
            return false;
        }
        // Recorded before anything else can fail, so that the destructor removes the file.
        m_temp = buf.data();
        // mkstemp creates files that only the owner can access. This gives the mode the finished
        // file should have.
        fchmod(fd, mode_t(ReplacementMode(file)));
        // SF_TRUE hands the descriptor over: sf_close closes it too.
        m_file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    }
    if (!m_file) {
        *pError = "cannot write " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    // Float beyond full scale saturates in integer output instead of wrapping.
    if (fFloatToInt || sub == SF_FORMAT_VORBIS) sf_command(m_file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return true;
}

// Call after Open, which sets both m_file and m_major.
void AudioSink::SetStrings(const std::vector<std::pair<int, std::string>>& strings) {
    // FLAC and Ogg comments are UTF-8, and libFLAC fails (and libsndfile then
    // crashes) on one that is not: such text, most often Latin-1 from an INFO
    // chunk, goes in read as Latin-1.
    const bool fUtf8Only = m_major == SF_FORMAT_FLAC || m_major == SF_FORMAT_OGG;
    // A format without a place for a string refuses it; the audio is written all the same.
    for (const auto& s : strings) {
        std::string text = s.second;
        if (fUtf8Only) {
            text.clear();
            for (size_t i = 0; i < s.second.size();) {
                const size_t n = Utf8Length(s.second, i);
                if (n) {
                    text.append(s.second, i, n);
                    i += n;
                } else {
                    const unsigned char b = static_cast<unsigned char>(s.second[i++]);
                    // Splits one Latin-1 byte into a two-byte UTF-8 sequence: 0xE9 becomes C3 A9.
                    // ASCII bytes do not need this, being valid UTF-8 already.
                    text += char(0xC0 | b >> 6);
                    text += char(0x80 | (b & 0x3F));
                }
            }
        }
        sf_set_string(m_file, s.first, text.c_str());
    }
}

// Accepts any number of bytes and keeps an incomplete frame in m_pending for the next call. With
// 4-byte frames, a first call of 6 bytes writes one frame and keeps 2; a second call of 6
// completes that frame with 2 and writes its other 4 as another.
bool AudioSink::Write(const BYTE* pb, DWORD cb) {
    const DWORD cbFrame = m_layout.FrameBytes();
    bool fOk = true;
    if (m_cbPending) {
        const DWORD take = cb < cbFrame - m_cbPending ? cb : cbFrame - m_cbPending;
        memcpy(m_pending + m_cbPending, pb, take);
        m_cbPending += take;
        pb += take;
        cb -= take;
        // Still not a whole frame, and all of the input has been used up.
        if (m_cbPending < cbFrame) return true;
        m_cbPending = 0;
        fOk = WriteFrames(m_pending, 1);
    }
    const DWORD cFrames = cb / cbFrame;
    if (cFrames) {
        // libsndfile takes arrays of shorts or floats: copy bytes that are not aligned for them.
        if (reinterpret_cast<uintptr_t>(pb) % 4 != 0 && m_layout.bits != 24) {
            m_aligned.assign(pb, pb + size_t(cFrames) * cbFrame);
            fOk = WriteFrames(m_aligned.data(), cFrames) && fOk;
        } else {
            fOk = WriteFrames(pb, cFrames) && fOk;
        }
    }
    m_cbPending = cb - cFrames * cbFrame;
    memcpy(m_pending, pb + size_t(cFrames) * cbFrame, m_cbPending);
    return fOk;
}

// Counts samples at or beyond full scale as it writes. False means libsndfile took fewer frames
// than given.
bool AudioSink::WriteFrames(const BYTE* pb, DWORD cFrames) {
    const size_t cSamples = size_t(cFrames) * m_layout.channels;
    sf_count_t written;
    uint64_t cFull = 0;
    if (m_layout.fFloat) {
        const float* x = reinterpret_cast<const float*>(pb);
        // Written as a negated range test so that NaN, which fails both compares, is counted along
        // with 1.0, -1.0 and anything beyond.
        for (size_t i = 0; i < cSamples; ++i) cFull += !(x[i] < 1.0f && x[i] > -1.0f);
        written = sf_writef_float(m_file, x, cFrames);
    } else if (m_layout.bits == 16) {
        cFull = CountFullScale16(reinterpret_cast<const uint16_t*>(pb), cSamples);
        written = sf_writef_short(m_file, reinterpret_cast<const short*>(pb), cFrames);
    } else {
        m_ints.resize(cSamples);
        int32_t* out = m_ints.data();
        for (size_t i = 0; i < cSamples; ++i, pb += 3) {
            // The sign comes from the top byte, put in the top of 32 bits.
            const int32_t v = int32_t(uint32_t(pb[0]) << 8 | uint32_t(pb[1]) << 16 | uint32_t(pb[2]) << 24);
            // In this left-justified form the largest 24-bit value, bytes FF FF 7F, is 0x7FFFFF00,
            // and the smallest, 00 00 80, is INT32_MIN.
            cFull += v >= int32_t(0x7FFFFF00) || v == INT32_MIN;
            out[i] = v;
        }
        written = sf_writef_int(m_file, m_ints.data(), cFrames);
    }
    m_cFullScale += cFull;
    m_cFrames += cFrames;
    return written == sf_count_t(cFrames);
}

// Finishes the output and puts it in place. Call it once, after the last Write. On failure before
// the rename, a regular target is unchanged and the destructor removes the temporary file.
bool AudioSink::Commit(std::string* pError) {
    // Closing comes first because libsndfile may still write data and header fields then, to the
    // temporary file or to m_memory.
    const int rc = sf_close(m_file);
    // Cleared even on failure, so the destructor does not close the handle a second time.
    m_file = nullptr;
    if (rc != 0) {
        *pError = "cannot write " + m_path + ": " + sf_error_number(rc);
        return false;
    }
    if (m_memory) {
        const std::vector<BYTE>& d = m_memory->data;
        FILE* f = m_fDevice ? fopen(m_path.c_str(), "wb") : stdout;
        // The flush makes a write error, such as a full disk, show up here while it can still be
        // reported.
        const bool fOk = f && fwrite(d.data(), 1, d.size(), f) == d.size() && fflush(f) == 0;
        // Saved before fclose, which may change errno.
        const int err = errno;
        if (f && m_fDevice) fclose(f);
        if (!fOk) {
            *pError = "cannot write " + (m_fDevice ? m_path : std::string("standard output")) + ": " + strerror(err);
            return false;
        }
        return true;
    }
    if (rename(m_temp.c_str(), m_target.c_str()) != 0) {
        *pError = "cannot write " + m_path + ": " + strerror(errno);
        return false;
    }
    // The temporary name no longer exists, so the destructor has nothing to remove.
    m_temp.clear();
    return true;
}

// Gives the path that a rename should replace: the resolved file for a symbolic link, otherwise
// the path as given. A link whose target does not exist cannot be resolved and also comes back
// unchanged.
std::string ReplacedFile(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// An existing regular file passes its permission bits on to its replacement. A new one gets the
// usual default: with a umask of 022 that is 0644.
unsigned ReplacementMode(const std::string& file) {
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return unsigned(st.st_mode & 07777);
    // The mask can only be read by setting it, so it is put back at once. It belongs to the whole
    // process, not to one thread.
    const mode_t mask = umask(0);
    umask(mask);
    return unsigned(0666 & ~mask);
}

// True means the output may be written; false sets *pError. The input is checked before fForce, so
// forcing does not allow writing over the input file.
bool CheckOutputTarget(const std::string& input, const std::string& output, bool fForce, std::string* pError) {
    if (output == "-") return true;
    struct stat out;
    if (stat(output.c_str(), &out) != 0) return true;   // a new file
    if (S_ISDIR(out.st_mode)) {
        *pError = "cannot write " + output + ": it is a directory";
        return false;
    }
    // A device or a pipe is written into, not replaced: nothing to protect.
    if (!S_ISREG(out.st_mode)) return true;
    struct stat in;
    // Comparing device and inode finds the same file under another spelling, a symbolic link or a
    // hard link.
    if (!input.empty() && input != "-" && stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev &&
        in.st_ino == out.st_ino) {
        *pError = "the output " + output + " is the input file" + (input == output ? "" : " (" + input + ")") +
                  ": give another output file";
        return false;
    }
    // An empty file has no content to lose, so it needs no force.
    if (fForce || out.st_size == 0) return true;
    SF_INFO info;
    memset(&info, 0, sizeof(info));
    // Whatever libsndfile can open counts as audio and may be replaced without force. The handle
    // is only a test and is closed at once.
    SNDFILE* f = sf_open(output.c_str(), SFM_READ, &info);
    if (f) {
        sf_close(f);
        return true;
    }
    *pError = output + " exists and is not an audio file: give --force to write over it";
    return false;
}

}  // namespace host
