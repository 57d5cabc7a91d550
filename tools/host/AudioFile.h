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
#include <vector>

namespace host {

// The PCM layout the host gives the chain.
struct PcmLayout {
    WORD channels = 0;
    DWORD rate = 0;
    WORD bits = 0;      // 16 or 24 (packed)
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
    bool m_fFloat = false;
    PcmLayout m_layout;
    std::string m_description;
    int64_t m_frames = 0;
    int64_t m_pos = 0;
    bool m_fTruncated = false;
    bool m_fHeaderShort = false;
    bool m_fReduced = false;
    uint64_t m_cClippedIn = 0;
    std::vector<int32_t> m_ints;
    std::vector<double> m_doubles;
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
    // Writes packed PCM frames; false on a write error.
    bool Write(const BYTE* pb, DWORD cFrames);
    // Closes and gives the file its name (or writes standard output).
    bool Commit(std::string* pError);
    // Output samples at full scale (possible clipping).
    uint64_t FullScaleSamples() const { return m_cFullScale; }

private:
    struct Memory;
    SNDFILE* m_file = nullptr;
    std::unique_ptr<Memory> m_memory;   // standard output or a device, written at commit
    bool m_fDevice = false;
    std::string m_path;
    std::string m_temp;
    PcmLayout m_layout;
    uint64_t m_cFullScale = 0;
    std::vector<int32_t> m_ints;
};

// Refuses an output that would destroy data: the input itself (by any
// name), or an existing file that is not audio, unless fForce.
bool CheckOutputTarget(const std::string& input, const std::string& output, bool fForce, std::string* pError);

}  // namespace host
