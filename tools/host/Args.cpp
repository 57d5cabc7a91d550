/*
 * Turns the command line of the qvxhost tool into an Options record. ParseArgs takes the command
 * from the first word, runs getopt_long over the rest, and then gives the remaining words their
 * meaning as files or a DMO name. Each option passes the TakesOption check for the command before
 * its value is parsed and stored, so the order is command, options, files. ParseArgs returns -1
 * when the command should go ahead, 0 after printing help or the version, and otherwise the result
 * of UsageError. The getopt globals optind, optarg and optopt carry state between steps, and
 * verbosity is set directly rather than through Options.
 */
#include "tools/host/Args.h"

#include "tools/host/Report.h"

#include <getopt.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#ifndef QVX_VERSION
// A build that does not define the macro still compiles, and --version then prints "qvxhost 0".
#define QVX_VERSION "0"
#endif

namespace host {

// Nothing ties this text to the code: a new option, default or range has to be changed here by
// hand as well as in kLongOptions, TakesOption and the switch in ParseArgs.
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
    "deeper integer input as 24-bit PCM, float input as 32-bit float when the\n"
    "chain takes it (else 24-bit PCM). The output has the format its\n"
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
    "                      quotes or a CLSID; e.g. gain=-6dB,delay=250ms:feedback=0.3\n"
    "                      ('' is the empty chain; default: gain=0.5)\n"
    "  --chain-file F      load the chain, its settings and types from F (written\n"
    "                      by --save or save) instead of --chain\n"
    "  --save F            also write the container's saved chain to F\n"
    "  --generate [S]      process a generated test signal of S seconds (default 5)\n"
    "                      instead of an input file; --seconds S is the same\n"
    "  --rate R            sample rate of the generated signal (default 48000)\n"
    "  --channels C        channels of the generated signal (default 2)\n"
    "  --bits 16|24|float  samples of the generated signal (default 16), or the\n"
    "                      samples a file goes through the chain as (default:\n"
    "                      16-bit for 8 and 16 bits, float for float input when\n"
    "                      the chain takes it, else 24-bit)\n"
    "  --tail TIME         feed TIME of silence after the input so that delays ring\n"
    "                      out (\"2s\", \"500ms\"; a bare number is seconds)\n"
    "  --type T            output format: wav, wavex, w64, aiff, flac, ogg\n"
    "  --force             write over an existing OUT that is not an audio file, or\n"
    "                      save a chain over a file that is not a saved chain\n"
    "  --block FRAMES      frames per input buffer (default 4800)\n"
    "  --out-bytes N       capacity of each output buffer, at least one frame\n"
    "                      (default 65536)\n"
    "  --json              the summary as JSON on standard output\n"
    "  --quiet, -q         no summary and no warnings\n"
    "  --verbose, -v       more detail\n"
    "Options take their value as --opt VALUE or --opt=VALUE; '--' ends the options.\n"
    "\n"
    "Values: gain as a factor (0.5) or in dB (-6dB); times in ms or s; feedback\n"
    "and mix as plain numbers.\n"
    "A frame lost in the chain is an error: the output is written, the exit status is 1.\n"
    "Exit status: 0 done, 1 failed, 2 usage error.\n";

// Accepts any spelling strtod takes, as long as the whole text is used and the value is integral:
// "4.8e4" gives 48000, while "48000Hz" and "0.5" are refused. *pValue is written only on success.
// The bounds are inclusive, and callers rely on them to make the later casts to DWORD or WORD fit.
bool ParseWhole(const std::string& text, double lo, double hi, double* pValue) {
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);
    // The range test is written as a negated conjunction so that NaN, for which both comparisons
    // are false, is refused too.
    if (text.empty() || *end || !(v >= lo && v <= hi) || v != std::floor(v)) return false;
    *pValue = v;
    return true;
}

// Whatever follows the number is the unit, and bareUnit stands in when nothing does. With bareUnit
// "s", "250ms" gives 0.25 and "2" gives 2. Zero is accepted; negative and non-finite values and
// other units are refused, and *pSeconds is then left untouched.
bool ParseTime(const std::string& text, const char* bareUnit, double* pSeconds) {
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);
    // If end has not moved, strtod found no number, so a lone unit such as "ms" fails here instead
    // of counting as zero.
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

// The two words must match exactly, in lower case; anything else has to parse as a GUID.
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

// True when strtod uses up the whole word. An empty word is not a number, and neither is one with
// a unit: "5" passes, "5s" does not.
bool IsNumber(const char* s) {
    char* end = nullptr;
    strtod(s, &end);
    return *s && !*end;
}

// Ids start at 256, above any character code, so they cannot clash with the short options that
// getopt_long returns as characters. ParseArgs also uses 256 as the border when it decides how to
// name an option in a message.
enum LongOnly {
    kOptJson = 256, kOptCategory, kOptChain, kOptChainFile, kOptSave, kOptGenerate, kOptSeconds, kOptRate,
    kOptChannels, kOptBits, kOptTail, kOptType, kOptBlock, kOptOutBytes, kOptVersion
};

// Each flag pointer is null, which makes getopt_long return the last field as the id. Options with
// a short form share its character, so both spellings reach the same case. The all-null entry ends
// the table for getopt_long.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptVersion},
    {"json", no_argument, nullptr, kOptJson},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"force", no_argument, nullptr, 'f'},
    {"category", required_argument, nullptr, kOptCategory},
    {"chain", required_argument, nullptr, kOptChain},
    {"chain-file", required_argument, nullptr, kOptChainFile},
    {"save", required_argument, nullptr, kOptSave},
    {"generate", optional_argument, nullptr, kOptGenerate},
    {"seconds", required_argument, nullptr, kOptSeconds},
    {"rate", required_argument, nullptr, kOptRate},
    {"channels", required_argument, nullptr, kOptChannels},
    {"bits", required_argument, nullptr, kOptBits},
    {"tail", required_argument, nullptr, kOptTail},
    {"type", required_argument, nullptr, kOptType},
    {"block", required_argument, nullptr, kOptBlock},
    {"out-bytes", required_argument, nullptr, kOptOutBytes},
    {nullptr, 0, nullptr, 0},
};

// The options each command takes besides --help, --json, --quiet and --verbose.
bool TakesOption(Command command, int id) {
    switch (id) {
    case 'h': case kOptJson: case 'q': case 'v': return true;
    case kOptCategory: return command == Command::List;
    // The save command names its chain file as a plain argument instead, and ParseArgs stores that
    // in the same field.
    case kOptSave: return command == Command::Process;
    // --version counts only as the first word, where ParseArgs handles it before any option is
    // scanned.
    case kOptVersion: return false;
    default: return command == Command::Process || command == Command::Save;
    }
}

const char* LongName(int id) {
    // The name test skips the terminating entry, which the range loop also visits.
    for (const option& o : kLongOptions)
        if (o.name && o.val == id) return o.name;
    return "?";
}

}  // namespace

// Fills *pOpt as it goes, so after an error it may be partly changed. A repeated option overwrites
// the earlier value, and the first bad option or --help met ends the scan.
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

    // getopt_long over the words after the command: options and files in
    // any order, --opt=value or --opt value, and "--" ends the options.
    std::vector<char*> args(argv + 1, argv + argc);
    // Keeps the null that ends argv. The copy starts at the command word, which getopt takes for
    // the program name and skips; getopt's reordering of the words also stays within the copy.
    args.push_back(nullptr);
    const int cArgs = argc - 1;
    char** av = args.data();
    optind = 0;     // a fresh scan (GNU getopt)
    // Stops getopt from printing its own messages, since the errors are reported through
    // UsageError below.
    opterr = 0;
    std::vector<std::string> files;
    for (;;) {
        int longIndex = -1;
        // The leading colon makes a missing value come back as ':' instead of '?', so the two
        // errors can be told apart.
        const int id = getopt_long(cArgs, av, ":hqvf", kLongOptions, &longIndex);
        if (id == -1) break;
        const std::string word = av[optind - 1] ? av[optind - 1] : "";
        if (id == '?') {
            if (word.compare(0, 2, "--") == 0) {
                // Cuts the name out from between the dashes and any '=': in "--json=1" the '=' is
                // at 6, so 4 characters, "json", are taken.
                const std::string given = word.substr(2, word.find('=') == std::string::npos ? std::string::npos
                                                                                              : word.find('=') - 2);
                // A long option given a value it does not take.
                if (optopt) return UsageError("--" + given + " takes no value");
                // An abbreviation of more than one option.
                std::string matches;
                // Collects the options that begin with the given text. "--ch" gives "--chain,
                // --chain-file, --channels"; the comma shows that there was more than one, and
                // without it the word is reported as unknown.
                for (const option& o : kLongOptions)
                    if (o.name && !given.empty() && strncmp(o.name, given.c_str(), given.size()) == 0)
                        matches += std::string(matches.empty() ? "" : ", ") + "--" + o.name;
                if (matches.find(',') != std::string::npos)
                    return UsageError("ambiguous option: --" + given + " (" + matches + ")");
            }
            if (optopt && optopt < 256) return UsageError("unknown option: -" + std::string(1, char(optopt)));
            return UsageError("unknown option: " + word);
        }
        if (id == ':') {
            // For a missing value optopt holds the option's id, so an abbreviation such as "--rat"
            // is reported by its full name, --rate.
            const int missing = optopt;
            const std::string name = missing >= 256 ? std::string("--") + LongName(missing) : word;
            return UsageError(name + ": needs a value");
        }
        const std::string name = id < 256 ? std::string("-") + char(id) : std::string("--") + LongName(id);
        // Tested before the switch, so the cases below need not look at the command.
        if (!TakesOption(pOpt->command, id)) return UsageError("unknown option for " + cmd + ": " + name);
        const std::string value = optarg ? optarg : "";
        auto bad = [&](const std::string& why) { return UsageError(name + ": " + why); };
        double v = 0;
        switch (id) {
        case 'h': fputs(kHelp, stdout); return 0;
        case kOptJson: pOpt->fJson = true; break;
        // Takes effect at once, so when both -q and -v are given the later one wins.
        case 'q': SetVerbosity(Verbosity::Quiet); break;
        case 'v': SetVerbosity(Verbosity::Verbose); break;
        case 'f': pOpt->fForce = true; break;
        case kOptCategory:
            if (!ParseCategory(value, &pOpt->listCategory)) return bad("takes audio, video or a {GUID}");
            break;
        case kOptChain:
            // An empty list is a valid chain, so the flag, not the text, records that --chain was
            // given.
            pOpt->chain = value;
            pOpt->fChainGiven = true;
            break;
        case kOptChainFile:
            // An empty name is refused because an empty chainFile later means that no --chain-file
            // was given.
            if (value.empty()) return bad("needs a file");
            pOpt->chainFile = value;
            break;
        case kOptSave:
            if (value.empty()) return bad("needs a file");
            pOpt->saveFile = value;
            break;
        case kOptGenerate:
        case kOptSeconds: {
            pOpt->fGenerate = true;
            // The length may come from "--generate=5", from "--seconds 5" or from the word after
            // --generate. The last works only for a bare number; a length with a unit needs the
            // '=' form, as "5s" on its own stays a file name. Advancing optind keeps the word
            // taken out of the files.
            std::string length = value;
            // "--generate 5": a number after --generate is its length.
            if (id == kOptGenerate && !optarg && optind < cArgs && IsNumber(av[optind])) length = av[optind++];
            // A bare --generate leaves seconds as it was, at the default or an earlier --seconds,
            // whereas an empty --seconds goes on to ParseTime and fails.
            if (!length.empty() || id == kOptSeconds) {
                if (!ParseTime(length, "s", &v) || !(v >= 0.001 && v <= 36000))
                    return bad("the length must be 0.001 to 36000 seconds, not " + length);
                pOpt->seconds = v;
            }
            break;
        }
        case kOptRate:
            if (!ParseWhole(value, 1000, 384000, &v)) return bad("takes 1000 to 384000 Hz");
            pOpt->rate = DWORD(v);
            pOpt->fRateGiven = true;
            break;
        case kOptChannels:
            if (!ParseWhole(value, 1, 8, &v)) return bad("takes 1 to 8 channels");
            pOpt->channels = WORD(v);
            pOpt->fChannelsGiven = true;
            break;
        case kOptBits:
            if (value == "16" || value == "24") {
                pOpt->bits = WORD(atoi(value.c_str()));
                // Cleared explicitly so that "--bits float --bits 16" ends as 16-bit integer.
                pOpt->fFloat = false;
            } else if (EqualsNoCase(value, "float")) {
                pOpt->bits = 32;
                pOpt->fFloat = true;
            } else {
                return bad("takes 16, 24 or float");
            }
            pOpt->fBitsGiven = true;
            break;
        case kOptTail:
            if (!ParseTime(value, "s", &v) || v > 3600) return bad("takes a time up to 3600 s, e.g. 2s or 500ms");
            pOpt->tailSeconds = v;
            break;
        case kOptType:
            if (value.empty()) return bad("needs a format name");
            pOpt->outputType = value;
            break;
        case kOptBlock:
            if (!ParseWhole(value, 1, 1 << 20, &v)) return bad("takes a whole number of frames from 1 to 1048576");
            pOpt->blockFrames = DWORD(v);
            break;
        case kOptOutBytes:
            // Only a fixed range is checked here; the size of a frame is not known while options
            // are parsed.
            if (!ParseWhole(value, 1, 1 << 28, &v)) return bad("takes a whole number of bytes from 1 to 268435456");
            pOpt->outBytes = DWORD(v);
            pOpt->fOutBytesGiven = true;
            break;
        default: return UsageError("unknown option: " + word);
        }
    }
    // getopt has moved the plain words behind the options, so what is left from optind on is the
    // files, in the order given.
    for (int i = optind; i < cArgs; ++i) files.push_back(av[i]);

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
        pOpt->chainFile = files[0];
        return -1;
    default: break;
    }
    // Only process and save get this far. Giving neither option is allowed.
    if (pOpt->fChainGiven && !pOpt->chainFile.empty()) return UsageError("give --chain or --chain-file, not both");
    // Returns before the input checks below, so save accepts --rate and --channels without
    // --generate.
    if (pOpt->command == Command::Save) {
        if (files.size() != 1) return UsageError("save takes one file, the chain file to write");
        pOpt->saveFile = files[0];
        return -1;
    }
    if (pOpt->fGenerate) {
        if (files.size() != 1)
            return UsageError(files.empty() ? "no output file given"
                                            : "--generate takes no input file: give only the output file");
        pOpt->output = files[0];
    } else {
        // A file keeps its own rate and channels; asked for others, say so rather than ignore it.
        for (const auto& given : {std::make_pair(pOpt->fRateGiven, "--rate"), std::make_pair(pOpt->fChannelsGiven, "--channels")})
            if (given.first)
                return UsageError(std::string(given.second) +
                                  " is for a generated signal: a file keeps its own (the host does not resample or remix)");
        // One name alone could be either the input or the output, so it gets its own message
        // rather than a guess.
        if (files.size() == 1)
            return UsageError("give an input and an output file (or --generate for a test signal): only " +
                              files[0] + " given");
        if (files.size() != 2) return UsageError(files.empty() ? "no input and output file given" : "too many files");
        pOpt->input = files[0];
        pOpt->output = files[1];
    }
    // Catches an argument quoted as '' in the shell, which counts as a file above; "-" for
    // standard output passes.
    if (pOpt->output.empty()) return UsageError("the output file name is empty");
    return -1;
}

}  // namespace host
