/*
 * Turns the command line into an Options structure and holds the help text and the number and time
 * parsers for it. ParseArgs settles the command first, since that decides which options are
 * accepted, then walks the remaining words, and last gives the collected file names their meaning.
 * It returns -1 when the command should run; any other result ends the program: 0 after printing
 * help or the version, or what UsageError returned. Options is filled along the way, so after such
 * an ending it may be partly set.
 */
#include "tools/host/Args.h"

#include "tools/host/Report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef QVX_VERSION
// Used when the build does not define QVX_VERSION; it must be a string, as --version prints it
// with %s.
#define QVX_VERSION "0"
#endif

namespace host {

// The limits and choices described here are text only; ParseArgs enforces its own, so a change to
// an option has to be made in both places.
const char kHelp[] =
    "usage: qvxhost process [options] IN OUT\n"
    "       qvxhost process [options] --generate [SECONDS] OUT\n"
    "       qvxhost save [options] CHAIN.bin\n"
    "       qvxhost list [--category audio|video|{GUID}] [--json]\n"
    "       qvxhost info DMO [--json]\n"
    "       qvxhost show CHAIN.bin [--json]\n"
    "       qvxhost --help | --version\n"
    "\n"
    "process runs an audio file (or '-', standard input) through a chain of DMOs\n"
    "hosted in the container and writes the result to OUT ('-': standard output).\n"
    "Any format libsndfile reads is taken (WAV, WAVE_FORMAT_EXTENSIBLE, W64, AIFF,\n"
    "FLAC, Ogg...); 8- and 16-bit input goes through the chain as 16-bit PCM,\n"
    "deeper integer and float input as 24-bit PCM. The output has the format its\n"
    "name says (.wav .w64 .aif .aiff .flac .ogg) or the one --type names.\n"
    "save builds the chain and writes the container's saved chain to CHAIN.bin.\n"
    "list shows the registered DMOs of a category, or of every category.\n"
    "info shows what a DMO is: its class, category, module, types and parameters.\n"
    "show prints a saved chain as text.\n"
    "The container and the DMOs are created through the registry: register\n"
    "QvxContainerDMO and QvxSampleDmos with qvxregsvr first. QVX_REGISTRY_FILE\n"
    "names the registry file in use.\n"
    "\n"
    "options of process and save:\n"
    "  --chain LIST        comma-separated DMOs, each NAME[=value][:param=value...];\n"
    "                      NAME is a list name (gain), a registered name in double\n"
    "                      quotes or a {CLSID}; e.g. gain=-6dB,delay=250ms:feedback=0.3\n"
    "                      (default: gain=0.5)\n"
    "  --chain-file F      load the chain, its settings and types from F (written\n"
    "                      by --save or save) instead of --chain\n"
    "  --save F            also write the container's saved chain to F\n"
    "  --generate [S]      process a generated test signal of S seconds (default 5)\n"
    "                      instead of an input file; --seconds S is the same\n"
    "  --rate R            sample rate of the generated signal (default 48000)\n"
    "  --channels C        channels of the generated signal (default 2)\n"
    "  --bits 16|24        sample size of the generated signal (default 16)\n"
    "  --tail TIME         feed TIME of silence after the input so that delays ring\n"
    "                      out (\"2s\", \"500ms\"; a bare number is seconds)\n"
    "  --type T            output format: wav, wavex, w64, aiff, flac, ogg\n"
    "  --force             write over an existing OUT that is not an audio file\n"
    "  --block FRAMES      frames per input buffer (default 4800)\n"
    "  --out-bytes N       capacity of each output buffer, at least one frame\n"
    "                      (default 65536)\n"
    "  --json              the summary as JSON on standard output\n"
    "  --quiet, -q         no summary and no warnings\n"
    "  --verbose, -v       more detail\n"
    "\n"
    "Values: gain as a factor (0.5) or in dB (-6dB); times in ms or s.\n"
    "Exit status: 0 done, 1 failed, 2 usage error.\n";

// Reads the text as a double and accepts it only if all of it was used and the value is whole and
// within lo to hi. So "48000" and "4.8e4" both give 48000, while "48000.5" and "48k" are refused.
// On failure *pValue is untouched.
bool ParseWhole(const std::string& text, double lo, double hi, double* pValue) {
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);
    // Empty text needs its own test, because strtod then leaves end on the terminator as if all
    // had been read. The range is written as a negated "inside" test so that NaN, which fails both
    // comparisons, is refused.
    if (text.empty() || *end || !(v >= lo && v <= hi) || v != std::floor(v)) return false;
    *pValue = v;
    return true;
}

// The place where strtod stops splits the number from its unit: "250ms" gives 250 and "ms", so
// 0.25 seconds. A bare number takes bareUnit. The unit must match as a whole, so "2 s", with its
// space, is refused.
bool ParseTime(const std::string& text, const char* bareUnit, double* pSeconds) {
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);
    // When end has not moved there was no number, as in "ms". The isfinite test is needed because
    // strtod also accepts "inf" and "nan".
    if (text.empty() || end == text.c_str() || !std::isfinite(v) || v < 0) return false;
    std::string unit = end;
    if (unit.empty()) unit = bareUnit;
    if (EqualsNoCase(unit, "ms"))
        *pSeconds = v / 1000;
    else if (EqualsNoCase(unit, "s"))
        *pSeconds = v;
    else
        return false;
    return true;
}

namespace {

// The two words are matched case-sensitively; any other text must parse as a GUID.
bool ParseCategory(const std::string& s, GUID* pCategory) {
    if (s == "audio") {
        *pCategory = DMOCATEGORY_AUDIO_EFFECT;
        return true;
    }
    if (s == "video") {
        *pCategory = DMOCATEGORY_VIDEO_EFFECT;
        return true;
    }
    return ParseGuid(s, pCategory);
}

// True only for a bare number that fills the whole word: "5" and "0.5" pass, "5s" and "out.wav" do
// not. --generate uses this to tell an optional length from the file name after it.
bool IsNumber(const char* s) {
    char* end = nullptr;
    strtod(s, &end);
    return *s && !*end;
}

}  // namespace

int ParseArgs(int argc, char** argv, Options* pOpt) {
    if (argc < 2) return UsageError("no command given");
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        fputs(kHelp, stdout);
        return 0;
    }
    if (cmd == "--version") {
        printf("qvxhost %s\n", QVX_VERSION);
        return 0;
    }
    if (cmd == "process")
        pOpt->command = Command::Process;
    else if (cmd == "save")
        pOpt->command = Command::Save;
    else if (cmd == "list")
        pOpt->command = Command::List;
    else if (cmd == "info")
        pOpt->command = Command::Info;
    else if (cmd == "show")
        pOpt->command = Command::Show;
    else
        return UsageError("unknown command: " + cmd);
    // These two commands share the chain and signal options; the others refuse them in the loop
    // below.
    const bool fStreaming = pOpt->command == Command::Process || pOpt->command == Command::Save;

    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Must be tested before value() or argv[i + 1] is used as a value, since value() does no
        // check itself.
        const bool fHasValue = i + 1 < argc;
        // Steps i onto the value, so the loop's own ++i then moves to the next word. Branches that
        // parse argv[i + 1] directly advance i themselves once the value is accepted.
        auto value = [&]() { return std::string(argv[++i]); };
        auto bad = [&](const std::string& why) { return UsageError(a + ": " + why); };
        double v = 0;
        if (a == "--help" || a == "-h") {
            fputs(kHelp, stdout);
            return 0;
        } else if (a == "--json") {
            pOpt->fJson = true;
        } else if (a == "--quiet" || a == "-q") {
            // Verbosity goes straight to SetVerbosity and is not stored in Options.
            SetVerbosity(Verbosity::Quiet);
        } else if (a == "--verbose" || a == "-v") {
            SetVerbosity(Verbosity::Verbose);
        } else if (a == "--category" && pOpt->command == Command::List) {
            if (!fHasValue || !ParseCategory(argv[i + 1], &pOpt->listCategory))
                return bad("takes audio, video or a {GUID}");
            ++i;
        } else if (!fStreaming && a.size() > 1 && a[0] == '-') {
            // For list, info and show, options end here, so the option branches below serve
            // process and save alone. The position matters: options these commands do take must be
            // tested above. A lone "-" is not an option and goes on to the files.
            return UsageError("unknown option for " + cmd + ": " + a);
        } else if (a == "--chain") {
            if (!fHasValue) return bad("needs a list of DMOs");
            pOpt->chain = value();
            // The flag records that --chain was given even if its list is empty, which the string
            // alone could not show.
            pOpt->fChainGiven = true;
        } else if (a == "--chain-file") {
            // An empty name is refused because an empty chainFile later means that the option was
            // not given.
            if (!fHasValue || !argv[i + 1][0]) return bad("needs a file");
            pOpt->chainFile = value();
        } else if (a == "--save" && pOpt->command == Command::Process) {
            // Taken by process only; the save command names its file as a plain argument, so
            // --save there ends as an unknown option.
            if (!fHasValue || !argv[i + 1][0]) return bad("needs a file");
            pOpt->saveFile = value();
        } else if (a == "--generate" || a == "--seconds") {
            pOpt->fGenerate = true;
            // The length is optional for --generate: in "--generate 3 out.wav" the 3 is consumed,
            // while in "--generate out.wav" the name stays for the file list and seconds keeps its
            // earlier value. --seconds insists on a number.
            const bool fNumberNext = fHasValue && IsNumber(argv[i + 1]);
            if (a == "--seconds" && !fNumberNext) return bad("needs a length in seconds");
            if (fNumberNext) {
                const std::string s = value();
                if (!ParseTime(s, "s", &v) || !(v >= 0.001 && v <= 36000))
                    return bad("the length must be 0.001 to 36000 seconds, not " + s);
                pOpt->seconds = v;
            }
        } else if (a == "--rate") {
            if (!fHasValue || !ParseWhole(argv[i + 1], 1000, 384000, &v)) return bad("takes 1000 to 384000 Hz");
            ++i;
            pOpt->rate = DWORD(v);
            // Tells an explicit rate from the default, even when both are the same number.
            pOpt->fRateGiven = true;
        } else if (a == "--channels") {
            if (!fHasValue || !ParseWhole(argv[i + 1], 1, 8, &v)) return bad("takes 1 to 8 channels");
            ++i;
            pOpt->channels = WORD(v);
            pOpt->fChannelsGiven = true;
        } else if (a == "--bits") {
            // The range alone would let 20 through, so the two permitted sizes are tested as well.
            if (!fHasValue || !ParseWhole(argv[i + 1], 16, 24, &v) || (v != 16 && v != 24))
                return bad("takes 16 or 24");
            ++i;
            pOpt->bits = WORD(v);
            pOpt->fBitsGiven = true;
        } else if (a == "--tail") {
            // ParseTime has already refused negative times, so only the upper limit is left to
            // check; 0 is accepted.
            if (!fHasValue || !ParseTime(argv[i + 1], "s", &v) || v > 3600)
                return bad("takes a time up to 3600 s, e.g. 2s or 500ms");
            ++i;
            pOpt->tailSeconds = v;
        } else if (a == "--type") {
            if (!fHasValue) return bad("needs a format name");
            pOpt->outputType = value();
        } else if (a == "--force" || a == "-f") {
            pOpt->fForce = true;
        } else if (a == "--block") {
            if (!fHasValue || !ParseWhole(argv[i + 1], 1, 1 << 20, &v))
                return bad("takes a whole number of frames from 1 to 1048576");
            ++i;
            pOpt->blockFrames = DWORD(v);
        } else if (a == "--out-bytes") {
            if (!fHasValue || !ParseWhole(argv[i + 1], 1, 1 << 28, &v))
                return bad("takes a whole number of bytes from 1 to 268435456");
            ++i;
            pOpt->outBytes = DWORD(v);
            pOpt->fOutBytesGiven = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // Also reached by options that belong to another command, such as --category with
            // process.
            return UsageError("unknown option or missing value: " + a);
        } else {
            // Names are only collected here, in order; their roles depend on the command and on
            // --generate, which may come after them.
            files.push_back(a);
        }
    }

    switch (pOpt->command) {
    case Command::List:
        if (!files.empty()) return UsageError("list takes no file: " + files[0]);
        return -1;
    case Command::Info:
        if (files.size() != 1) return UsageError("info takes one DMO: a list name, a registered name or a {CLSID}");
        pOpt->dmoName = files[0];
        return -1;
    case Command::Show:
        if (files.size() != 1) return UsageError("show takes one saved chain file");
        // The same field that --chain-file fills for process and save.
        pOpt->chainFile = files[0];
        return -1;
    default: break;
    }
    if (pOpt->fChainGiven && !pOpt->chainFile.empty()) return UsageError("give --chain or --chain-file, not both");
    if (pOpt->command == Command::Save) {
        if (files.size() != 1) return UsageError("save takes one file, the chain file to write");
        // The plain argument lands in the field that --save fills for process, so both commands
        // name the chain file to write in one place.
        pOpt->saveFile = files[0];
        return -1;
    }
    // The generated signal replaces the input, so the single name is the output and input is left
    // as it was.
    if (pOpt->fGenerate) {
        if (files.size() != 1)
            return UsageError(files.empty() ? "no output file given"
                                            : "--generate takes no input file: give only the output file");
        pOpt->output = files[0];
    } else {
        // One name gets its own message because it could be either file; none, or three and more,
        // are sorted out by the next test.
        if (files.size() == 1)
            return UsageError("give an input and an output file (or --generate for a test signal): only " +
                              files[0] + " given");
        if (files.size() != 2) return UsageError(files.empty() ? "no input and output file given" : "too many files");
        pOpt->input = files[0];
        pOpt->output = files[1];
    }
    // An empty argument counts as a file name in the loop, so it can get this far.
    if (pOpt->output.empty()) return UsageError("the output file name is empty");
    return -1;
}

}  // namespace host
