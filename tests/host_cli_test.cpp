// The host program as its users run it: command lines good and bad with
// their exit status and what they say, the files it must never destroy, and
// audio in every format it takes compared sample for sample with sox doing
// the same processing. Both modules are registered in the test's registry.
#include "kit/TempRegistry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
    std::string Both() const { return out + err; }
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs a program with the test's environment; stdinPath, when given, is its
// standard input, and cwd its working directory.
Result RunCmd(const std::vector<std::string>& args, const std::string& stdinPath = "", const std::string& cwd = "") {
    char outPath[] = "/tmp/qvxcli-out-XXXXXX";
    char errPath[] = "/tmp/qvxcli-err-XXXXXX";
    const int fdOut = mkstemp(outPath);
    const int fdErr = mkstemp(errPath);
    Result r;
    if (fdOut < 0 || fdErr < 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fdOut, 1);
        dup2(fdErr, 2);
        const int fdIn = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
        if (fdIn >= 0) dup2(fdIn, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fdOut);
    close(fdErr);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    unlink(outPath);
    unlink(errPath);
    return r;
}

bool HaveSox() { return system("sox --version >/dev/null 2>&1") == 0; }

// sox without dither, so that it computes exactly what it is asked.
int Sox(const std::string& args) { return system(("sox -D -q " + args + " 2>/dev/null").c_str()); }

// The samples of an audio file as sox decodes them: 32-bit, left-justified.
std::vector<int32_t> Decode(const std::string& path) {
    const std::string raw = path + ".s32";
    std::vector<int32_t> v;
    if (Sox("'" + path + "' -t s32 '" + raw + "'") != 0) return v;
    const std::string bytes = ReadFile(raw);
    v.resize(bytes.size() / 4);
    memcpy(v.data(), bytes.data(), v.size() * 4);
    unlink(raw.c_str());
    return v;
}

// The number after "key": in a JSON text; -1 when missing.
long long JsonNumber(const std::string& json, const std::string& key, size_t from = 0) {
    const size_t at = json.find("\"" + key + "\":", from);
    if (at == std::string::npos) return -1;
    return atoll(json.c_str() + at + key.size() + 3);
}

std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' || strstr(e->d_name, ".qvxhost-")) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

class HostCli : public QvxRegistryTest {
protected:
    void SetUp() override {
        QvxRegistryTest::SetUp();
        for (const char* module : {QVX_MODULE_PATH, QVX_SAMPLES_MODULE_PATH})
            ASSERT_EQ(RunCmd({QVX_REGSVR_PATH, "/s", module}).status, 0);
        dir = TempDir() + "/files";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        in = dir + "/in.wav";
        ASSERT_EQ(RunCmd(Host({"process", "--quiet", "--generate", "1", "--rate", "44100", "--chain", "gain=1", in}))
                      .status,
                  0);
    }

    std::vector<std::string> Host(std::vector<std::string> args) const {
        args.insert(args.begin(), QVX_HOST_PATH);
        return args;
    }
    std::string File(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
    std::string in;     // 1 s, 44.1 kHz stereo 16-bit, below full scale
};

TEST_F(HostCli, CommandLinesGiveTheirStatusAndSayWhy) {
    const std::string notAudio = File("notes.wav");
    const std::string text = "not audio, and not to be lost\n";
    WriteFile(notAudio, text);
    ASSERT_EQ(link(in.c_str(), File("same.wav").c_str()), 0);
    const std::string chain = File("chain.bin");
    ASSERT_EQ(RunCmd(Host({"save", "--quiet", "--chain", "gain=0.25,delay=100ms:feedback=0.3", chain})).status, 0);
    const std::string input = ReadFile(in);
    const std::string out = File("out.wav");

    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
        bool fWritesOut;
    } kCases[] = {
        {{"--help"}, 0, "usage: qvxhost process", false},
        {{"process", "--help"}, 0, "--tail TIME", false},
        {{"--version"}, 0, "qvxhost 1.", false},
        {{}, 2, "Try 'qvxhost --help'", false},
        {{"frobnicate"}, 2, "unknown command: frobnicate", false},
        // The input is never taken for the output.
        {{"process", in}, 2, "give an input and an output file (or --generate", false},
        {{"process", in, in}, 1, "is the input file", false},
        {{"process", in, File("same.wav")}, 1, "is the input file (" + in + ")", false},
        {{"process", in, File("./in.wav")}, 1, "is the input file", false},
        {{"process", in, notAudio}, 1, "exists and is not an audio file: give --force", false},
        {{"process", "--generate", "0.1", notAudio}, 1, "not an audio file", false},
        {{"process", "--generate", "0.1", in, out}, 2, "--generate takes no input file", false},
        // Formats follow the name or --type; an unknown one is refused.
        {{"process", in, File("out.mp3")}, 1, "unknown output format .mp3", false},
        {{"process", in, File("out")}, 1, "give it an extension or --type", false},
        {{"process", "--type", "mp3", in, out}, 1, "unknown --type mp3", false},
        {{"process", "--type", "flac", in, File("out.snd")}, 0, "written as flac", false},
        {{"process", in, File("missing-dir/out.wav")}, 1, "cannot write", false},
        // A device is written into, never replaced by a file.
        {{"process", "--type", "wav", in, "/dev/null"}, 0, "written as wav", false},
        {{"process", File("nothing.wav"), out}, 1, "cannot read " + File("nothing.wav"), false},
        {{"process", notAudio, out}, 1, "cannot read " + notAudio, false},
        // Buffer sizes and values say what is wrong.
        {{"process", "--out-bytes", "1", in, out}, 2, "--out-bytes 1 is less than one output frame (4 bytes", false},
        {{"process", "--out-bytes", "4", in, out}, 0, "out:        44100 frames", true},
        {{"process", "--block", "0", in, out}, 2, "--block: takes a whole number of frames", false},
        {{"process", "--block", "1.5", in, out}, 2, "--block: takes a whole number", false},
        {{"process", "--tail", "soon", in, out}, 2, "--tail: takes a time", false},
        {{"process", "--rate", "10", "--generate", out}, 2, "--rate: takes 1000 to 384000 Hz", false},
        // A file keeps its rate and channels: the host neither resamples nor remixes.
        {{"process", "--rate", "8000", in, out}, 2, "--rate is for a generated signal", false},
        {{"process", "--channels=1", in, out}, 2, "--channels is for a generated signal", false},
        {{"process", "--chain", "gain=20", in, out}, 1, "gain=20 is out of range: gain takes 0 to 16", false},
        {{"process", "--chain", "gain=30dB", in, out}, 1, "gain=30dB (31.6228) is out of range: gain takes 0 to 16", false},
        {{"process", "--chain", "gain=-6dB", in, out}, 0, "chain:      gain", true},
        {{"process", "--chain", "delay=5s", in, out}, 1, "delay=5s (5000 ms) is out of range: delay takes 1 ms to 4000 ms",
         false},
        {{"process", "--chain", "delay=1h", in, out}, 1, "unit h not understood; delay takes ms or s", false},
        {{"process", "--chain", "delay=0.25s:feedback=0.3", in, out}, 0, "chain:      delay", true},
        {{"process", "--chain", "blockdc=2.5", in, out}, 1, "block takes 1 frames to 65536 frames, whole numbers",
         false},
        {{"process", "--chain", "delay:echo=1", in, out}, 1, "delay has no parameter echo (it has delay, feedback, mix)",
         false},
        {{"process", "--chain", "copy=1", in, out}, 1, "copy has no parameters the host can set", false},
        {{"process", "--chain", "nosuch", in, out}, 1, "unknown DMO: nosuch", false},
        {{"process", "--chain", "gain,,copy", in, out}, 2, "--chain: empty entry", false},
        {{"process", "--chain", "\"QVX Sample Copy", in, out}, 2, "no closing quote", false},
        // Any registered DMO by list name, registered name or CLSID.
        {{"process", "--chain", "\"qvx sample copy\",{7E2B3250-DC18-4B0C-82EC-70D65A8D2345}=0.5", in, out},
         0,
         "chain:      copy -> gain",
         true},
        {{"process", "--chain-file", chain, "--chain", "gain", in, out}, 2, "not both", false},
        {{"process", "--chain-file", chain, in, out}, 0, "chain:      gain -> delay", true},
        {{"process", "--quiet", in, out}, 0, "", true},
        {{"process", "--json", "--chain", "gain=0.5,mono", in, out}, 0, "\"chain\":[\"gain\",\"mono\"]", true},
        {{"info", "gain"}, 0, "gain       0 to 16, default 1, or in dB", false},
        {{"info", "delay"}, 0, "feedback   0 to 0.95, default 0.5", false},
        {{"info", "QVX Sample Feedback Delay"}, 0, "category:    audio effect", false},
        {{"info", "{A79F7896-644B-46C5-8FD8-2576EA5F8E23}"}, 0, "parameters:  none", false},
        {{"info", "--json", "blockdc"}, 0,
         "{\"name\":\"block\",\"unit\":\"frames\",\"min\":1,\"max\":65536,\"default\":256,\"integer\":true}", false},
        {{"info", "nosuch"}, 1, "unknown DMO: nosuch", false},
        {{"info"}, 2, "info takes one DMO", false},
        {{"list", "--json"}, 0, "\"list_name\":\"gain\",\"container\":false", false},
        {{"list", "extra"}, 2, "list takes no file", false},
        {{"show", chain}, 0, "gain=0.25", false},
        {{"show", chain}, 0, "delay=100ms feedback=0.3 mix=1", false},
        {{"show", "--json", chain}, 0, "\"parameters\":{\"delay\":100,\"feedback\":0.3,\"mix\":1}", false},
        {{"show", notAudio}, 1, "bad chain file", false},
        // A saved chain never takes the place of audio or of another file.
        {{"process", "--save", in, in, out}, 1, "the chain file " + in + " is the input file", false},
        {{"process", "--save", File("same.wav"), in, out}, 1, "is the input file (" + in + ")", false},
        {{"process", "--save", out, in, out}, 1, "is the output file", false},
        {{"save", in}, 1, "exists and is not a saved chain: give --force", false},
        {{"save", notAudio}, 1, "exists and is not a saved chain", false},
        {{"save", "--quiet", chain}, 0, "", false},
        // Standard option parsing: --opt=value, "--" before a file that starts with a dash.
        {{"process", "--chain=gain=0.5", "--out-bytes=4096", in, out}, 0, "chain:      gain", true},
        {{"process", "--generate=0.1", "--bits=24", out}, 0, "24-bit packed PCM", true},
        {{"process", "--quiet", "--", "-dash.wav", out}, 0, "", true},
        {{"process", "--chain", in, out}, 2, "give an input and an output file", false},
        {{"process", "--frobnicate", in, out}, 2, "unknown option: --frobnicate", false},
        {{"process", "--quiet=1", in, out}, 2, "--quiet takes no value", false},
        {{"process", "--json=yes", in, out}, 2, "--json takes no value", false},
        {{"process", "--ch", "gain", in, out}, 2, "ambiguous option: --ch (--chain, --chain-file, --channels)", false},
        {{"process", "--chai=gain", in, out}, 2, "ambiguous option: --chai (--chain, --chain-file)", false},
        {{"process", "--verb", "--chan=1", "--generate", "0.1", out}, 0, "48000 Hz, 1 ch", true},
        {{"process", in, out, "--tail"}, 2, "--tail: needs a value", false},
        {{"list", "--chain", "gain"}, 2, "unknown option for list: --chain", false},
        {{"process", "--bits", "12", "--generate", out}, 2, "--bits: takes 16, 24 or float", false},
        // The empty chain passes float through as float.
        {{"process", "--bits", "float", "--generate", "0.1", "--chain", "", out}, 0, "32-bit float, written as wav", true},
        // Names as --chain spells them, CLSIDs without braces; dB only for a gain.
        {{"info", "\"QVX Sample Gain\""}, 0, "list name:   gain", false},
        {{"info", "7e2b3250-dc18-4b0c-82ec-70d65a8d2345"}, 0, "list name:   gain", false},
        {{"info", "delay"}, 0, "feedback   0 to 0.95, default 0.5\n", false},
        {{"process", "--chain", "delay:feedback=-6dB", in, out}, 1, "unit dB not understood; feedback takes no unit", false},
        {{"process", "--chain", "{7E2B3250-DC18-4B0C-82EC-70D65A8D2399}", in, out}, 1,
         "the DMO {7E2B3250-DC18-4B0C-82EC-70D65A8D2399} is not registered: register its module with qvxregsvr", false},
    };
    ASSERT_EQ(link(in.c_str(), File("-dash.wav").c_str()), 0);
    for (const auto& c : kCases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        unlink(out.c_str());
        const Result r = RunCmd(Host(c.args), "", dir);
        EXPECT_EQ(r.status, c.status) << r.Both();
        EXPECT_NE(r.Both().find(c.says), std::string::npos) << r.Both();
        // Help and results go to standard output; errors to standard error in one line and a hint.
        if (c.status == 0 && !c.says.empty()) {
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.Both();
        }
        if (c.status == 2) {
            EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        }
        EXPECT_EQ(Exists(out), c.fWritesOut);
        // Nothing is destroyed and nothing half-written stays behind.
        EXPECT_EQ(ReadFile(in), input);
        EXPECT_EQ(ReadFile(notAudio), text);
        for (const std::string& f : Files(dir)) EXPECT_EQ(f.find(".qvxhost-"), std::string::npos) << f;
    }
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // A usage error found once the chain is built writes nothing, a saved chain neither.
    const Result r = RunCmd(Host({"process", "--save", File("s.bin"), "--out-bytes", "1", in, out}));
    EXPECT_EQ(r.status, 2) << r.Both();
    EXPECT_FALSE(Exists(File("s.bin")));
    // --force writes over a file that is not audio.
    EXPECT_EQ(RunCmd(Host({"process", "--force", "--quiet", in, notAudio})).status, 0);
    EXPECT_EQ(Decode(notAudio).size(), Decode(in).size());
}

// An existing output is replaced only by a complete one: a run whose writes
// fail part way leaves the old file as it was and no partial file beside it.
TEST_F(HostCli, FailedWriteLeavesNoPartialOutput) {
    const std::string out = File("out.wav");
    ASSERT_EQ(RunCmd(Host({"process", "--quiet", "--chain", "gain=2", in, out})).status, 0);
    const std::string before = ReadFile(out);
    const std::string host = std::string(QVX_HOST_PATH) + " process --quiet --chain gain=0.5 " + in;
    const struct {
        const char* what;
        std::string shell;
        std::string says;
    } kCases[] = {
        // Files may not grow past 50 KiB: the temporary output fails part way.
        {"file size limit", "trap '' XFSZ; ulimit -f 100; exec " + host + " " + out, "cannot write " + out},
        {"standard output closed", "exec " + host + " - >&-", "cannot write standard output"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const Result r = RunCmd({"/bin/sh", "-c", c.shell});
        EXPECT_EQ(r.status, 1) << r.Both();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(out), before);
        for (const std::string& f : Files(dir)) EXPECT_EQ(f.find(".qvxhost-"), std::string::npos) << f;
    }
}

// A replaced output keeps what writing into it would keep: its permissions,
// and a symbolic link that names it.
TEST_F(HostCli, ReplacedOutputKeepsItsLinkAndMode) {
    ASSERT_EQ(mkdir(File("store").c_str(), 0755), 0);
    const struct {
        const char* name;
        bool fProcess;      // else save
    } kCases[] = {{"take.wav", true}, {"chain.bin", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string target = File(std::string("store/") + c.name), link = File(std::string("link-") + c.name);
        auto run = [&](const std::string& gain, const std::string& path) {
            std::vector<std::string> args = {c.fProcess ? "process" : "save", "--quiet", "--chain", gain};
            if (c.fProcess) args.push_back(in);
            args.push_back(path);
            return RunCmd(Host(args));
        };
        ASSERT_EQ(run("gain=0.5", target).status, 0);
        ASSERT_EQ(symlink((std::string("store/") + c.name).c_str(), link.c_str()), 0);
        const std::string before = ReadFile(target);
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        const Result r = run("gain=0.25", link);
        ASSERT_EQ(r.status, 0) << r.Both();
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_TRUE(ReadFile(target) != before);
        EXPECT_TRUE(ReadFile(link) == ReadFile(target));
        for (const std::string& f : Files(File("store"))) EXPECT_EQ(f.find(".qvxhost-"), std::string::npos) << f;
    }
}

// The same for a saved chain: a failed save leaves the old chain file as it
// was, and a device it cannot write into stays a device.
TEST_F(HostCli, FailedChainSaveLeavesTheOldChain) {
    const std::string chain = File("chain.bin");
    ASSERT_EQ(RunCmd(Host({"save", "--quiet", "--chain", "gain=0.25", chain})).status, 0);
    const std::string before = ReadFile(chain);
    const std::string full = File("full");
    const bool fDevice = mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;   // a device that is always full
    const std::string save = std::string(QVX_HOST_PATH) + " save --quiet --chain gain,delay,gain,delay,gain,delay,gain,delay,gain,delay,gain ";
    // Files may not grow past 1 KiB: a chain of eleven DMOs is longer.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"trap '' XFSZ; ulimit -f 1; exec " + save + chain, chain},
        {"trap '' XFSZ; ulimit -f 1; exec " + std::string(QVX_HOST_PATH) + " process --quiet --chain gain,delay,gain,delay,gain,delay,gain,delay,gain,delay,gain --save " + chain + " " + in +
             " " + File("o.wav"),
         chain},
    };
    if (fDevice) cases.push_back({"exec " + save + full, full});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const Result r = RunCmd({"/bin/sh", "-c", c.first});
        EXPECT_EQ(r.status, 1) << r.Both();
        EXPECT_NE(r.err.find("cannot write chain file " + c.second), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(chain), before);
        struct stat st;
        if (fDevice) {
            EXPECT_TRUE(stat(full.c_str(), &st) == 0 && S_ISCHR(st.st_mode));
        }
        for (const std::string& f : Files(dir)) EXPECT_EQ(f.find(".qvxhost-"), std::string::npos) << f;
    }
}

TEST_F(HostCli, EveryFormatMatchesSoxSampleForSample) {
    if (!HaveSox()) GTEST_SKIP() << "no sox";
    const struct {
        const char* name;
        std::string makeInput;  // sox options and the input file's name
        std::string input;
        std::string output;
        std::string chain;
        std::string soxEffect;  // what sox does to get the same output
        std::string soxOutput;  // sox output options
    } kCases[] = {
        {"wav 16-bit", "-b 16", "a.wav", "o.wav", "gain=2", "vol 2", "-b 16"},
        {"wavex 24-bit (sox's own 24-bit wav)", "-b 24", "a24.wav", "o.flac", "gain=3", "vol 3", "-b 24"},
        {"wavex 4 channels", "-b 16 -c 4", "a4.wav", "o.w64", "gain=2", "vol 2", "-b 16"},
        {"aiff 24-bit", "-b 24", "a.aiff", "o.aiff", "gain=2", "vol 2", "-b 24"},
        {"flac 16-bit", "-b 16", "a.flac", "o.wav", "gain=4", "vol 4", "-b 16"},
        {"w64 16-bit", "-b 16", "a.w64", "o.aiff", "copy", "", "-b 16"},
        {"wav 8-bit into 16-bit", "-b 8", "a8.wav", "o.wav", "gain=2", "vol 2", "-b 16"},
        {"wav 32-bit into 24-bit", "-b 32", "a32.wav", "o.wav", "copy", "", "-b 24"},
        // Channels of equal parity, so that the mean is a whole number both ways.
        {"mono", "-b 16", "m.wav", "o.wav", "gain=2,mono", "vol 2 remix 1,2", "-b 16"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string input = File(c.input), out = File(c.output), ref = File("ref." + c.output.substr(2));
        const std::string channels = c.makeInput.find("-c 4") != std::string::npos ? "-c 4" : "-c 2";
        ASSERT_EQ(Sox("-n -r 44100 " + c.makeInput + " " + channels + " '" + input +
                      "' synth 0.5 sine 440 sine 1234 sine 50 sine 3000 vol 0.2"),
                  0);
        const Result r = RunCmd(Host({"process", "--json", "--chain", c.chain, input, out}));
        ASSERT_EQ(r.status, 0) << r.Both();
        ASSERT_EQ(Sox("'" + input + "' " + c.soxOutput + " '" + ref + "' " + c.soxEffect), 0);
        const std::vector<int32_t> got = Decode(out), want = Decode(ref);
        ASSERT_GT(want.size(), 20000u);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << r.out;
        EXPECT_EQ(JsonNumber(r.out, "dropped_frames"), 0) << r.out;
    }
    // Float input goes through a chain that takes float as float; Ogg Vorbis
    // is lossy, so its samples cannot match: it is read and written, at full length.
    const std::string f32 = File("f.wav"), ogg = File("o.ogg");
    ASSERT_EQ(Sox("-n -r 48000 -c 2 -e floating-point -b 32 '" + f32 + "' synth 0.5 sine 440 vol 0.5"), 0);
    Result r = RunCmd(Host({"process", "--chain", "copy", f32, ogg}));
    ASSERT_EQ(r.status, 0) << r.Both();
    EXPECT_NE(r.out.find("32-bit float"), std::string::npos) << r.out;
    r = RunCmd(Host({"process", "--json", "--chain", "gain=1", ogg, File("back.wav")}));
    ASSERT_EQ(r.status, 0) << r.Both();
    EXPECT_EQ(JsonNumber(r.out, "frames"), 24000) << r.out;
}

// A gain that sox does not compute identically: each 24-bit sample out is
// the exact product with the double factor, rounded half away from zero.
TEST_F(HostCli, GainOn24BitIsExact) {
    if (!HaveSox()) GTEST_SKIP() << "no sox";
    const std::string in24 = File("a24.wav"), out = File("o24.flac");
    ASSERT_EQ(Sox("-n -r 48000 -b 24 -c 2 '" + in24 + "' synth 0.5 sine 440 sine 1234 vol 0.9"), 0);
    for (const char* gain : {"0.7", "1.3", "-3dB"}) {
        SCOPED_TRACE(gain);
        ASSERT_EQ(RunCmd(Host({"process", "--quiet", "--chain", std::string("gain=") + gain, in24, out})).status, 0);
        const double g = gain[0] == '-' ? std::pow(10.0, -3.0 / 20) : atof(gain);
        const std::vector<int32_t> x = Decode(in24), y = Decode(out);
        ASSERT_EQ(x.size(), y.size());
        ASSERT_GT(x.size(), 40000u);
        int e = 0;
        const double f = std::frexp(g, &e);
        const unsigned __int128 m = (unsigned __int128)(uint64_t)std::ldexp(f, 53);
        const int sh = 53 - e;
        for (size_t i = 0; i < x.size(); ++i) {
            const int64_t v = x[i] >> 8;
            int64_t r = int64_t(((unsigned __int128)(uint64_t)(v < 0 ? -v : v) * m + ((unsigned __int128)1 << (sh - 1))) >> sh);
            r = std::max<int64_t>(std::min<int64_t>(v < 0 ? -r : r, 8388607), -8388608);
            ASSERT_EQ(y[i] >> 8, r) << "sample " << i << " in " << v;
        }
    }
}

TEST_F(HostCli, StandardInputAndOutputCarryTheSameAudio) {
    const std::string viaFiles = File("files.wav");
    ASSERT_EQ(RunCmd(Host({"process", "--quiet", "--chain", "gain=0.5", in, viaFiles})).status, 0);
    const Result r = RunCmd(Host({"process", "--chain", "gain=0.5", "-", "-"}), in);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReadFile(viaFiles));
    // The summary goes to standard error when the audio takes standard output.
    EXPECT_NE(r.err.find("chain:      gain"), std::string::npos) << r.err;
}

// Every frame in comes out unless a warning counts the ones lost; the tail
// lets the echo ring out; truncation and full-scale output are reported.
TEST_F(HostCli, NothingIsLostWithoutAWarning) {
    const std::string truncated = File("cut.wav");
    WriteFile(truncated, ReadFile(in).substr(0, 100000));
    const struct {
        std::vector<std::string> args;
        long long framesOut;    // -1: the input's frames, or fewer with a warning that counts them
        std::string warning;    // empty: none
    } kCases[] = {
        {{"--chain", "blockdc", in}, -1, ""},
        {{"--chain", "blockdc=1000", in}, -1, ""},
        {{"--chain", "delay=250ms:feedback=0.3", in}, 44100, ""},
        {{"--chain", "delay=250ms:feedback=0.3", "--tail", "500ms", in}, 44100 + 22050, ""},
        {{"--chain", "gain", "--tail", "0.1", in}, 44100 + 4410, ""},
        {{"--chain", "copy", truncated}, 24989, "is truncated"},
        {{"--chain", "gain=16", in}, 44100, "output samples at full scale (possible clipping)"},
    };
    for (const auto& c : kCases) {
        std::vector<std::string> args = {"process", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(File("out.wav"));
        std::string line;
        for (const std::string& a : args) line += a + " ";
        SCOPED_TRACE(line);
        const Result r = RunCmd(Host(args));
        ASSERT_EQ(r.status, 0) << r.Both();
        const long long framesIn = JsonNumber(r.out, "frames");
        const long long framesOut = JsonNumber(r.out, "frames", r.out.find("\"output\""));
        if (c.framesOut >= 0) {
            EXPECT_EQ(framesOut, c.framesOut) << r.out;
        } else if (framesOut != framesIn) {
            EXPECT_LT(framesOut, framesIn);
            EXPECT_NE(r.err.find("warning: " + std::to_string(framesIn - framesOut) + " frames dropped"),
                      std::string::npos)
                << r.err;
        }
        if (!c.warning.empty()) {
            const size_t at = r.err.find(c.warning);
            EXPECT_NE(at, std::string::npos) << r.err;
            EXPECT_NE(r.err.rfind("qvxhost: warning: ", at), std::string::npos) << r.err;
        } else if (c.framesOut >= 0) {
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        }
    }
    if (HaveSox()) {
        // Cut short, an AIFF says so too; a WAV written to a pipe has a
        // placeholder length and is not cut short.
        const std::string aiff = File("a.aiff"), piped = File("piped.wav");
        ASSERT_EQ(Sox("-n -r 44100 -b 16 -c 2 '" + aiff + "' synth 1 sine 440 vol 0.5"), 0);
        WriteFile(File("cut.aiff"), ReadFile(aiff).substr(0, 50000));
        // An Ogg stream says nothing of its length: cut short, it lacks its end.
        ASSERT_EQ(Sox("-n -r 44100 -c 2 '" + File("a.ogg") + "' synth 1 sine 440 vol 0.5"), 0);
        const std::string ogg = ReadFile(File("a.ogg"));
        WriteFile(File("cut.ogg"), ogg.substr(0, ogg.size() * 3 / 4));
        // Written to a pipe, an AIFF has placeholder lengths too, and a FLAC no length at all.
        for (const char* type : {"wav", "aiff", "flac"})
            ASSERT_EQ(system(("sox -q -n -t " + std::string(type) + " -r 44100 -b 16 -c 2 - synth 0.5 sine 440 vol 0.5 | cat > '" +
                              File(std::string("piped.") + type) + "'")
                                 .c_str()),
                      0);
        const struct {
            std::string file;
            bool fTruncated;
        } kFiles[] = {{File("cut.aiff"), true},        {piped, false},      {aiff, false},
                      {File("piped.aiff"), false},     {File("piped.flac"), false}, {File("cut.ogg"), true},
                      {File("a.ogg"), false}};
        for (const auto& f : kFiles) {
            SCOPED_TRACE(f.file);
            const Result r = RunCmd(Host({"process", "--json", "--chain", "copy", f.file, File("out.wav")}));
            ASSERT_EQ(r.status, 0) << r.Both();
            EXPECT_EQ(r.err.find("is truncated") != std::string::npos, f.fTruncated) << r.err;
            EXPECT_NE(r.out.find(f.fTruncated ? "\"truncated\":true" : "\"truncated\":false"), std::string::npos);
        }
    }
    if (HaveSox()) {
        // A named pipe (a shell's <(...)) is read whole as standard input is:
        // never taken for cut short, and a FLAC in it decodes.
        const std::string fifo = File("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        for (const char* type : {"wav", "aiff", "flac"}) {
            SCOPED_TRACE(type);
            const Result r = RunCmd({"/bin/sh", "-c",
                                     "sox -q -n -t " + std::string(type) +
                                         " -r 44100 -b 16 -c 2 - synth 0.5 sine 440 vol 0.5 2>/dev/null > '" + fifo +
                                         "' & exec " + QVX_HOST_PATH + " process --json --chain copy '" + fifo + "' '" +
                                         File("out.wav") + "'"});
            ASSERT_EQ(r.status, 0) << r.Both();
            EXPECT_EQ(JsonNumber(r.out, "frames"), 22050) << r.out;
            EXPECT_NE(r.out.find("\"truncated\":false"), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        }
    }
    // The echo of the last second rings on in the tail.
    ASSERT_EQ(RunCmd(Host({"process", "--quiet", "--chain", "delay=250ms:mix=1", "--tail", "0.5s", in,
                        File("tail.wav")}))
                  .status,
              0);
    if (HaveSox()) {
        const std::vector<int32_t> s = Decode(File("tail.wav"));
        ASSERT_EQ(s.size(), size_t(2 * (44100 + 22050)));
        int32_t peak = 0;
        for (size_t i = 2 * 44100; i < 2 * (44100 + 11025); ++i) peak = std::max(peak, std::abs(s[i] >> 16));
        EXPECT_GT(peak, 1000);
    }
    // --quiet keeps the warnings to itself.
    const Result q = RunCmd(Host({"process", "--quiet", "--chain", "gain=16", in, File("out.wav")}));
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.Both(), "");
}

// Output buffers that end inside a frame: the host keeps the partial frame
// for the next write, so every frame comes out, bit for bit.
TEST_F(HostCli, FramesSplitAcrossOutputBuffersAreKept) {
    if (!HaveSox()) GTEST_SKIP() << "no sox";
    const struct {
        const char* name;
        std::string make;                   // sox output options
        std::vector<std::string> options;   // the host's
        const char* type;                   // the chain's type, as the summary says it
        int32_t tolerance = 0;              // float reduced to 24 bits rounds
    } kCases[] = {
        {"6 channels 24-bit", "-r 48000 -c 6 -b 24 -e signed", {"--chain", "copy"}, "6 ch, 24-bit packed PCM"},
        {"6 channels float, reduced to 24-bit", "-r 48000 -c 6 -b 32 -e floating-point",
         {"--chain", "copy", "--bits", "24"}, "6 ch, 24-bit packed PCM", 128},
        {"6 channels float, as float", "-r 48000 -c 6 -b 32 -e floating-point", {"--chain", "copy"},
         "6 ch, 32-bit float"},
        {"6 channels float, empty chain", "-r 48000 -c 6 -b 32 -e floating-point", {"--chain", ""},
         "6 ch, 32-bit float"},
        {"mono 24-bit, small output buffers", "-r 48000 -c 1 -b 24 -e signed",
         {"--chain", "copy", "--block", "24000", "--out-bytes", "4096"}, "1 ch, 24-bit packed PCM"},
        {"5 channels 16-bit, odd buffer", "-r 44100 -c 5 -b 16", {"--chain", "gain=1", "--out-bytes", "1001"},
         "5 ch, 16-bit PCM"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string input = File("split.wav"), out = File("split-out.wav");
        ASSERT_EQ(Sox(c.make + " -n '" + input + "' synth 1 sine 440 gain -3"), 0);
        std::vector<std::string> args = {"process", "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(input);
        args.push_back(out);
        const Result r = RunCmd(Host(args));
        ASSERT_EQ(r.status, 0) << r.Both();
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(c.type), std::string::npos) << r.out;
        EXPECT_EQ(JsonNumber(r.out, "dropped_frames"), 0) << r.out;
        const std::vector<int32_t> x = Decode(input), y = Decode(out);
        ASSERT_GT(x.size(), 40000u);
        ASSERT_EQ(x.size(), y.size());
        size_t cOff = 0;
        for (size_t i = 0; i < x.size(); ++i) cOff += std::abs(int64_t(x[i]) - y[i]) > c.tolerance;
        EXPECT_EQ(cOff, 0u);
    }
}

// JSON output parses whatever bytes a file name holds: bytes that are not
// UTF-8 are written as \u00XX, well-formed UTF-8 as it is.
TEST_F(HostCli, JsonIsValidForAnyFileName) {
    if (system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
    const struct {
        std::string name;
        std::string inJson;
    } kNames[] = {
        {"caf\xc3\xa9 \"q\" \\.wav", "caf\xc3\xa9 \\\"q\\\" \\\\.wav"},
        {"bad\xff\xfe.wav", "bad\\u00ff\\u00fe.wav"},
        {"cut\xc3.wav", "cut\\u00c3.wav"},
        {"overlong\xc0\xaf.wav", "overlong\\u00c0\\u00af.wav"},
        {"surrogate\xed\xa0\x80.wav", "surrogate\\u00ed\\u00a0\\u0080.wav"},
        {"tab\t.wav", "tab\\u0009.wav"},
    };
    for (const auto& n : kNames) {
        const std::string path = File(n.name);
        const std::string chain = path + ".bin";
        ASSERT_EQ(link(in.c_str(), path.c_str()), 0);
        // Every command that names a file, the chain files among them.
        const std::vector<std::string> kCommands[] = {
            {"process", "--json", "--chain", "copy", path, File("o.wav")},
            {"save", "--json", "--chain", "gain", chain},
            {"show", "--json", chain},
            {"process", "--json", "--chain-file", chain, "--save", chain + "2", path, File("o.wav")},
        };
        for (const auto& args : kCommands) {
            SCOPED_TRACE(args[0] + " " + n.inJson);
            const Result r = RunCmd(Host(args));
            ASSERT_EQ(r.status, 0) << r.Both();
            EXPECT_NE(r.out.find(n.inJson), std::string::npos) << r.out;
            const std::string json = File("summary.json");
            WriteFile(json, r.out);
            EXPECT_EQ(
                system(("python3 -c 'import json,sys; json.load(open(sys.argv[1], encoding=\"utf-8\"))' '" + json + "'")
                           .c_str()),
                0)
                << r.out;
        }
        unlink(path.c_str());
        unlink(chain.c_str());
        unlink((chain + "2").c_str());
    }
}

// Little-endian 32-bit.
std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (8 * i));
    return s;
}

// A WAV with a LIST/INFO chunk ahead of its data: 16-bit stereo silence.
std::string WavWithInfo(const std::vector<std::pair<std::string, std::string>>& info, uint32_t frames) {
    std::string list = "INFO";
    for (const auto& i : info) {
        std::string text = i.second + '\0';
        if (text.size() % 2) text += '\0';
        list += i.first + Le32(uint32_t(i.second.size() + 1)) + text;
    }
    const std::string fmt = std::string("\x01\x00\x02\x00", 4) + Le32(44100) + Le32(44100 * 4) +
                            std::string("\x04\x00\x10\x00", 4);
    std::string body = "WAVE" + std::string("fmt ") + Le32(16) + fmt + "LIST" + Le32(uint32_t(list.size())) + list +
                       "data" + Le32(frames * 4) + std::string(size_t(frames) * 4, '\0');
    return "RIFF" + Le32(uint32_t(body.size())) + body;
}

// Title, artist, comment and the like go from the input into the output.
TEST_F(HostCli, MetadataIsCopied) {
    const std::string tagged = File("tagged.wav");
    WriteFile(tagged, WavWithInfo({{"INAM", "A Title"}, {"IART", "An Artist"}, {"ICMT", "a comment"},
                                   {"ICRD", "2026"}, {"IGNR", "Test"}},
                                  1000));
    for (const char* out : {"o.wav", "o.flac", "o.aiff"}) {
        SCOPED_TRACE(out);
        const Result r = RunCmd(Host({"process", "--quiet", "--chain", "gain=0.5", tagged, File(out)}));
        ASSERT_EQ(r.status, 0) << r.Both();
        const std::string bytes = ReadFile(File(out));
        for (const char* text : {"A Title", "An Artist", "a comment"})
            EXPECT_NE(bytes.find(text), std::string::npos) << text;
        if (std::string(out) == "o.wav") {
            EXPECT_NE(bytes.find("INAM"), std::string::npos);
            EXPECT_NE(bytes.find("2026"), std::string::npos);
        }
    }
}

// INFO strings are often Latin-1; FLAC and Ogg comments are UTF-8 only, and
// the encoder library crashes on a comment that is not. Such a string goes
// into them as Latin-1 read into UTF-8; UTF-8 text and WAV output keep their bytes.
TEST_F(HostCli, MetadataThatIsNotUtf8ReachesEveryFormat) {
    const std::string tagged = File("latin1.wav");
    WriteFile(tagged, WavWithInfo({{"INAM", "Caf\xC3\xA9"}, {"IART", "Ren\xE9" "e"}, {"ICMT", "na\xEF" "ve"}}, 1000));
    const struct {
        const char* out;
        const char* artist;     // the bytes expected in the file
    } cases[] = {{"o.wav", "Ren\xE9" "e"}, {"o.flac", "Ren\xC3\xA9" "e"}, {"o.ogg", "Ren\xC3\xA9" "e"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const Result r = RunCmd(Host({"process", "--quiet", "--chain", "copy", tagged, File(c.out)}));
        ASSERT_EQ(r.status, 0) << r.Both();
        const std::string bytes = ReadFile(File(c.out));
        EXPECT_NE(bytes.find("Caf\xC3\xA9"), std::string::npos);
        EXPECT_NE(bytes.find(c.artist), std::string::npos);
    }
}

}  // namespace

namespace {

// A DMO of the user's own (the example DMO, which has no IPersistStream) in
// a chain: it runs, and a saved chain that leaves it out says so.
TEST_F(HostCli, DmoWithoutPersistenceRunsAndSaveSaysItIsLeftOut) {
    // Registered from a file whose name starts with a dash, after "--".
    WriteFile(File("-mine.so"), ReadFile(QVX_EXAMPLE_DMO_PATH));
    EXPECT_EQ(RunCmd({QVX_REGSVR_PATH, "/s", "-mine.so"}, "", dir).status, 2);
    ASSERT_EQ(RunCmd({QVX_REGSVR_PATH, "/s", "--", "-mine.so"}, "", dir).status, 0);
    const std::string chain = "\"QVX Example Invert\",gain=0.5";
    const std::string saved = File("c.bin");
    Result r = RunCmd(Host({"save", "--chain", chain, saved}));
    ASSERT_EQ(r.status, 0) << r.Both();
    EXPECT_NE(r.err.find("warning: the saved chain leaves out QVX Example Invert: it has no IPersistStream"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("not saved:  QVX Example Invert"), std::string::npos) << r.out;
    r = RunCmd(Host({"save", "--json", "--chain", chain, saved}));
    EXPECT_NE(r.out.find("\"not_saved\":[\"QVX Example Invert\"]"), std::string::npos) << r.out;
    r = RunCmd(Host({"process", "--json", "--save", saved, "--chain", "\"QVX Example Invert\",gain=2", in, File("o.wav")}));
    ASSERT_EQ(r.status, 0) << r.Both();
    EXPECT_NE(r.out.find("\"not_saved\":[\"QVX Example Invert\"]"), std::string::npos) << r.out;
    r = RunCmd(Host({"show", saved}));
    EXPECT_NE(r.out.find("1 DMO\n"), std::string::npos) << r.out;
    // A chain whose DMOs all save says nothing.
    r = RunCmd(Host({"save", "--json", "--chain", "gain", saved}));
    EXPECT_NE(r.out.find("\"not_saved\":[]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    if (HaveSox()) {
        // The example inverts: with gain 2 after it, sox's vol -2.
        const std::string ref = File("ref.wav");
        ASSERT_EQ(Sox("'" + in + "' '" + ref + "' vol -2"), 0);
        EXPECT_TRUE(Decode(File("o.wav")) == Decode(ref));
    }
}

// A module the loader refuses: qvxregsvr and the host give the loader's
// own text with the path.
TEST_F(HostCli, ModuleThatCannotLoadShowsTheLoadersReason) {
    Result r = RunCmd({QVX_REGSVR_PATH, QVX_UNRESOLVED_MODULE_PATH});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string(QVX_UNRESOLVED_MODULE_PATH) + " could not be loaded: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("undefined symbol: QvxNoSuchFunction"), std::string::npos) << r.err;
    r = RunCmd({QVX_REGSVR_PATH, File("missing.so")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open shared object file"), std::string::npos) << r.err;

    // Registered, then replaced by a module that does not load.
    const std::string module = File("mine.so");
    WriteFile(module, ReadFile(QVX_EXAMPLE_DMO_PATH));
    ASSERT_EQ(RunCmd({QVX_REGSVR_PATH, "/s", module}).status, 0);
    WriteFile(module, ReadFile(QVX_UNRESOLVED_MODULE_PATH));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"process", "--chain", "\"QVX Example Invert\"", in, File("o.wav")},
          std::vector<std::string>{"info", "QVX Example Invert"}}) {
        r = RunCmd(Host(args));
        EXPECT_NE(r.Both().find(module + ": undefined symbol: QvxNoSuchFunction"), std::string::npos) << r.Both();
    }
    EXPECT_EQ(r.status, 0);   // info still tells what is registered
}

}  // namespace

namespace {

// The samples of a float WAV (or WAVE_FORMAT_EXTENSIBLE) file, read from
// its data chunk: sox would clip them to full scale.
std::vector<float> ReadFloatWav(const std::string& path) {
    const std::string bytes = ReadFile(path);
    std::vector<float> v;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t cb = 0;
        memcpy(&cb, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            v.resize(std::min<size_t>(cb, bytes.size() - at - 8) / 4);
            memcpy(v.data(), bytes.data() + at + 8, v.size() * 4);
            break;
        }
        at += 8 + cb + (cb & 1);
    }
    return v;
}

// Float input stays float through a chain that takes it: the gain is the
// double product rounded once, beyond full scale unsaturated.
TEST_F(HostCli, FloatInputStaysFloat) {
    if (!HaveSox()) GTEST_SKIP() << "no sox";
    const std::string f32 = File("f.wav"), out = File("o.wav");
    ASSERT_EQ(Sox("-n -r 48000 -c 2 -e floating-point -b 32 '" + f32 + "' synth 0.5 sine 440 sine 1234 vol 0.9"), 0);
    const Result r = RunCmd(Host({"process", "--json", "--chain", "gain=1.5", f32, out}));
    ASSERT_EQ(r.status, 0) << r.Both();
    EXPECT_NE(r.out.find("\"type\":\"48000 Hz, 2 ch, 32-bit float\""), std::string::npos) << r.out;
    const std::vector<float> x = ReadFloatWav(f32), y = ReadFloatWav(out);
    ASSERT_EQ(x.size(), y.size());
    ASSERT_GT(x.size(), 40000u);
    size_t cOff = 0, cOver = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        cOff += y[i] != float(double(x[i]) * 1.5);
        cOver += std::fabs(y[i]) > 1.0f;
    }
    EXPECT_EQ(cOff, 0u);
    EXPECT_GT(cOver, 0u);   // 0.9 * 1.5 goes past full scale and is kept
    EXPECT_NE(r.err.find("output samples at full scale"), std::string::npos) << r.err;

    // A chain that refuses float takes the float input as 24-bit PCM, unless
    // --bits float insists.
    ASSERT_EQ(RunCmd({QVX_REGSVR_PATH, "/s", QVX_EXAMPLE_DMO_PATH}).status, 0);
    const Result r16 = RunCmd(Host({"process", "--bits", "16", "--chain", "\"QVX Example Invert\"", f32, out}));
    EXPECT_EQ(r16.status, 0) << r16.Both();
    const Result r24 = RunCmd(Host({"process", "--chain", "\"QVX Example Invert\"", f32, out}));
    EXPECT_EQ(r24.status, 1) << r24.Both();   // the example takes 16-bit PCM only
    EXPECT_NE(r24.err.find("cannot append QVX Example Invert"), std::string::npos) << r24.err;
    EXPECT_NE(r24.err.find("24-bit packed PCM in"), std::string::npos) << r24.err;
    const Result rf = RunCmd(Host({"process", "--bits", "float", "--chain", "\"QVX Example Invert\"", f32, out}));
    EXPECT_EQ(rf.status, 1) << rf.Both();
    EXPECT_NE(rf.err.find("32-bit float in"), std::string::npos) << rf.err;
}

// The delay with no feedback and all wet is the input, late by the delay.
TEST_F(HostCli, DelayAllWetIsTheInputLate) {
    if (!HaveSox()) GTEST_SKIP() << "no sox";
    const std::string out = File("late.wav");
    const Result r = RunCmd(Host({"process", "--quiet", "--chain", "delay=250ms:feedback=0:mix=1", "--tail", "250ms",
                                  in, out}));
    ASSERT_EQ(r.status, 0) << r.Both();
    const std::vector<int32_t> x = Decode(in), y = Decode(out);
    const size_t d = 2 * 11025;     // 250 ms of 44.1 kHz stereo
    ASSERT_EQ(y.size(), x.size() + d);
    size_t cOff = 0;
    for (size_t i = 0; i < y.size(); ++i) cOff += y[i] != (i < d ? 0 : x[i - d]);
    EXPECT_EQ(cOff, 0u);
}

}  // namespace

namespace {

// The progress line is for a person at a terminal: never in a pipe, and
// never with --quiet or --json, whose text a program reads.
TEST_F(HostCli, ProgressOnlyOnATerminal) {
    if (system("script -qc true /dev/null >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script";
    const std::string out = File("o.wav");
    const struct {
        std::vector<std::string> options;
        bool fProgress;
    } kCases[] = {
        {{}, true},
        {{"--quiet"}, false},
        {{"--json"}, false},
        {{"--json", "--verbose"}, false},
    };
    for (const auto& c : kCases) {
        std::string line = std::string(QVX_HOST_PATH) + " process --generate 2";
        for (const std::string& o : c.options) line += " " + o;
        SCOPED_TRACE(line);
        // On a terminal (script gives the host one), and in a pipe.
        const Result tty = RunCmd({"/usr/bin/env", "script", "-qc", line + " " + out, "/dev/null"});
        EXPECT_EQ(tty.status, 0) << tty.Both();
        EXPECT_EQ(tty.out.find("elapsed") != std::string::npos, c.fProgress) << tty.out;
        const Result pipe = RunCmd({"/bin/sh", "-c", line + " " + out});
        EXPECT_EQ(pipe.Both().find("elapsed"), std::string::npos) << pipe.Both();
    }
}

}  // namespace

namespace {

// The hint for an unregistered module names the module where it is: beside
// the build's programs, or in an installed tree's module folder.
TEST_F(HostCli, UnregisteredModuleHintNamesTheInstalledModule) {
    const std::string root = File("inst");
    for (const char* d : {"", "/bin", "/lib", "/lib/qvxcontainerdmo"})
        ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    const std::string host = root + "/bin/qvxhost", module = root + "/lib/qvxcontainerdmo/QvxContainerDMO.so";
    WriteFile(host, ReadFile(QVX_HOST_PATH));
    ASSERT_EQ(chmod(host.c_str(), 0755), 0);
    WriteFile(module, ReadFile(QVX_MODULE_PATH));
    const Result r = RunCmd(
        {"/usr/bin/env", "QVX_REGISTRY_FILE=" + File("empty.registry"), host, "process", "--generate", "0.1", File("o.wav")});
    EXPECT_EQ(r.status, 1) << r.Both();
    EXPECT_NE(r.err.find("is not registered: run qvxregsvr " + module + " "), std::string::npos) << r.err;
}

}  // namespace
