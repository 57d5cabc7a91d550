// The host's command line: commands, options and the units of their values.
#pragma once

#include "support/sdk.h"

#include <string>

namespace host {

enum class Command { None, Help, Version, Process, Save, List, Info, Show };

struct Options {
    Command command = Command::None;
    // list
    GUID listCategory = GUID_NULL;
    // info: the DMO named
    std::string dmoName;
    // process and save
    std::string chain = "gain=0.5";
    bool fChainGiven = false;
    std::string chainFile;      // load the chain from here (show: the file shown)
    std::string saveFile;       // save the chain here
    bool fGenerate = false;     // process a generated signal instead of an input file
    double seconds = 5.0;       // length of the generated signal
    bool fRateGiven = false;
    bool fChannelsGiven = false;
    bool fBitsGiven = false;
    DWORD rate = 48000;
    WORD channels = 2;
    WORD bits = 16;             // 16, 24, or 32 with fFloat
    bool fFloat = false;
    std::string input;          // "-": standard input
    std::string output;         // "-": standard output
    std::string outputType;     // output format name; empty: from the output name
    double tailSeconds = 0;     // silence fed after the input so that effects ring out
    bool fForce = false;        // may write over an existing file that is not audio
    DWORD blockFrames = 4800;
    DWORD outBytes = 65536;
    bool fOutBytesGiven = false;
    bool fJson = false;
};

// Parses the command line. Returns -1 to go on with *pOpt, or the exit
// status after printing help, the version or a usage error.
int ParseArgs(int argc, char** argv, Options* pOpt);

// A time: a number with "ms" or "s" ("250ms", "0.25s"); a bare number is in
// bareUnit ("ms" or "s"). False for anything else or a negative time.
bool ParseTime(const std::string& text, const char* bareUnit, double* pSeconds);

// A whole number in [lo, hi]; false for anything else.
bool ParseWhole(const std::string& text, double lo, double hi, double* pValue);

extern const char kHelp[];

}  // namespace host
