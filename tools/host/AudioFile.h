// Audio files for the host: any format libsndfile reads, converted to the
// packed little-endian 16- or 24-bit PCM that goes into the chain, and the
// output written in the format its name or an option says. The output goes
// to a temporary file beside the target and takes the target's name only
// when everything was written, so a failure leaves no partial file and an
// existing file is replaced only by a complete one.
#pragma once

#include "support/sdk.h"

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace host {

// The sample layout the host gives the chain.
struct PcmLayout {
    WORD channels = 0;
    DWORD rate = 0;
    WORD bits = 0;      // 16 or 24 (packed) integer PCM, or 32 with fFloat
    bool fFloat = false;    // 32-bit IEEE float
    DWORD FrameBytes() const { return DWORD(channels) * (bits / 8); }
};

// Frames for the chain: a file, standard input or a generated signal.
class AudioSource {
public:
    AudioSource();
    ~AudioSource();
    AudioSource(const AudioSource&) = delete;
    AudioSource& operator=(const AudioSource&) = delete;

    // False with *pError saying why.
    bool Open(const std::string& path, std::string* pError);
    void Generate(const PcmLayout& layout, double seconds);
    // Reads as this layout's sample format instead (same channels and rate).
    void SetSampleFormat(WORD bits, bool fFloat);
    // The input's own samples are floating point.
    bool IsFloatInput() const { return m_fFloat; }
    // The input is 32- or 64-bit float PCM (not a lossy codec).
    bool IsFloatPcm() const { return m_subtype == SF_FORMAT_FLOAT || m_subtype == SF_FORMAT_DOUBLE; }
    // The file's text metadata (title, artist, ...), libsndfile's string ids with their values.
    const std::vector<std::pair<int, std::string>>& Strings() const { return m_strings; }

    // Reads up to cFrames frames as packed little-endian PCM; 0 at the end.
    DWORD Read(BYTE* pb, DWORD cFrames);

    const PcmLayout& Layout() const { return m_layout; }
    // Frames the source says it has; -1 when unknown.
    int64_t Frames() const { return m_frames; }
    // What the file is, e.g. "WAV (extensible), 24-bit PCM".
    const std::string& Description() const { return m_description; }
    // After the last Read: the input was shorter than its header said.
    bool Truncated() const { return m_fTruncated; }
    int64_t FramesRead() const { return m_pos; }
    // Input samples beyond full scale (float input) that were clipped.
    uint64_t ClippedInput() const { return m_cClippedIn; }
    // Bits of resolution given up converting the input (32-bit int, float).
    bool Reduced() const { return m_fReduced; }

private:
    struct Memory;
    SNDFILE* m_file = nullptr;
    std::unique_ptr<Memory> m_memory;   // standard input, read whole
    bool m_fFloat = false;      // the file's samples are floating point
    int m_subtype = 0;
    PcmLayout m_layout;
    std::vector<std::pair<int, std::string>> m_strings;
    std::string m_description;
    int64_t m_frames = 0;
    int64_t m_pos = 0;
    bool m_fTruncated = false;
    bool m_fHeaderShort = false;
    bool m_fReduced = false;
    uint64_t m_cClippedIn = 0;
    std::vector<int32_t> m_ints;
    std::vector<double> m_doubles;
    void UpdateReduced();
};

// The output file formats: name and libsndfile major format.
struct OutputFormat {
    const char* pszName;
    int sfFormat;           // major format
    const char* pszExtensions;  // space-separated, with the dots
};
// Known formats; null when neither the type nor the file name names one. An
// empty type means "from the name"; "-" takes WAV.
const OutputFormat* FindOutputFormat(const std::string& type, const std::string& path, std::string* pError);
std::string KnownOutputFormats();

class AudioSink {
public:
    AudioSink();
    ~AudioSink();     // removes the temporary file when not committed
    AudioSink(const AudioSink&) = delete;
    AudioSink& operator=(const AudioSink&) = delete;

    bool Open(const std::string& path, const OutputFormat& format, const PcmLayout& layout, std::string* pError);
    // Copies text metadata into the file; before the first Write.
    void SetStrings(const std::vector<std::pair<int, std::string>>& strings);
    // Writes bytes of the layout's frames. Bytes that end in the middle of a
    // frame are kept and written with the rest of that frame by the next
    // call. False on a write error.
    bool Write(const BYTE* pb, DWORD cb);
    // Closes and gives the file its name (or writes standard output).
    bool Commit(std::string* pError);
    // Output samples at full scale (possible clipping).
    uint64_t FullScaleSamples() const { return m_cFullScale; }
    // Whole frames written so far.
    uint64_t Frames() const { return m_cFrames; }
    // Bytes of an unfinished frame held for the next Write.
    DWORD PendingBytes() const { return m_cbPending; }

private:
    struct Memory;
    SNDFILE* m_file = nullptr;
    std::unique_ptr<Memory> m_memory;   // standard output or a device, written at commit
    bool m_fDevice = false;
    std::string m_path;
    std::string m_temp;
    std::string m_target;   // the file the temporary one replaces
    PcmLayout m_layout;
    int m_major = 0;    // libsndfile major format
    uint64_t m_cFullScale = 0;
    uint64_t m_cFrames = 0;
    std::vector<int32_t> m_ints;
    std::vector<BYTE> m_aligned;    // whole frames copied where the caller's bytes are not aligned
    BYTE m_pending[64] = {};        // the start of an unfinished frame (at most 8 channels of 4 bytes)
    DWORD m_cbPending = 0;
    bool WriteFrames(const BYTE* pb, DWORD cFrames);
};

// The file a new version of path replaces: the file a symbolic link names,
// so that the link stays; else path itself.
std::string ReplacedFile(const std::string& path);

// The permissions a new version of file takes: those of the file it
// replaces, else what the umask leaves of 0666.
unsigned ReplacementMode(const std::string& file);

// Refuses an output that would destroy data: the input itself (by any
// name), or an existing file that is not audio, unless fForce.
bool CheckOutputTarget(const std::string& input, const std::string& output, bool fForce, std::string* pError);

}  // namespace host
