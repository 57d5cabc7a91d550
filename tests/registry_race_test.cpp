// The registry under several writers: whole registrations running at once,
// temporary files of killed writers, and script forms written without spaces.
#include "kit/TempRegistry.h"

#include "qvxdmo.h"
#include "support/Registrar.h"

#include <qvx_platform_hooks.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using RegistryRace = QvxRegistryTest;
typedef std::vector<std::string> Lines;

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) { std::ofstream(path) << "partial"; }

LONG CreateKey(const char16_t* path) {
    HKEY h = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (rc == ERROR_SUCCESS) RegCloseKey(h);
    return rc;
}

// Runs qvxregsvr on the module `rounds` times in a child; the number of
// failed runs is its exit status.
pid_t RegisterInLoop(int rounds) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        pid_t child = fork();
        if (child == 0) {
            execl(QVX_REGSVR_PATH, QVX_REGSVR_PATH, "/s", QVX_MODULE_PATH, static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    _exit(failures > 100 ? 100 : failures);
}

TEST_F(RegistryRace, RegistrationsRunningAtOnceAllSucceed) {
    constexpr int kRounds = 25;
    const pid_t a = RegisterInLoop(kRounds);
    const pid_t b = RegisterInLoop(kRounds);
    int sa = 0, sb = 0;
    ASSERT_EQ(waitpid(a, &sa, 0), a);
    ASSERT_EQ(waitpid(b, &sb, 0), b);
    ASSERT_TRUE(WIFEXITED(sa) && WIFEXITED(sb));
    EXPECT_EQ(WEXITSTATUS(sa), 0) << "failed registrations of " << kRounds;
    EXPECT_EQ(WEXITSTATUS(sb), 0) << "failed registrations of " << kRounds;
    const Lines container = DumpRegistryKey(HKEY_CLASSES_ROOT, u"CLSID\\{411D229E-4F54-41F8-A5AF-251A01C0AF33}");
    ASSERT_FALSE(container.empty());
    EXPECT_EQ(container[0], "K ");
    EXPECT_EQ(container.size(), 6u);   // the key, its name, Programmable, InprocServer32 and its two values
}

TEST_F(RegistryRace, WriterRemovesTemporaryFilesOfDeadWritersOnly) {
    // A pid that is certainly dead: a child that has ended and been reaped.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    ASSERT_EQ(CreateKey(u"First"), ERROR_SUCCESS);   // the store exists

    const std::string deadTemp = StorePath() + ".tmp." + std::to_string(dead);
    const std::string liveTemp = StorePath() + ".tmp." + std::to_string(getppid());
    const std::string otherName = StorePath() + ".tmp.x" + std::to_string(dead);
    for (const std::string& p : {deadTemp, liveTemp, otherName}) Touch(p);

    ASSERT_EQ(CreateKey(u"Second"), ERROR_SUCCESS);
    EXPECT_FALSE(FileExists(deadTemp));
    EXPECT_TRUE(FileExists(liveTemp));
    EXPECT_TRUE(FileExists(otherName));
    for (const std::string& p : {liveTemp, otherName}) unlink(p.c_str());
}

// A writer killed in the middle of writing the store through the API leaves
// its temporary file; the next writer removes it, even while the killed
// process has not been reaped yet.
TEST_F(RegistryRace, TemporaryOfAWriterKilledMidWriteIsRemovedByTheNextWriter) {
    ASSERT_EQ(CreateKey(u"First"), ERROR_SUCCESS);
    const std::vector<BYTE> big(1 << 20, 0x5A);   // a store slow enough to write to be caught at it
    int caught = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < 20 && caught < 3 && std::chrono::steady_clock::now() < deadline; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            HKEY h = nullptr;
            if (RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Busy", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) !=
                ERROR_SUCCESS)
                _exit(1);
            for (DWORD i = 0;; ++i) {
                std::vector<BYTE> value = big;
                value[0] = BYTE(i);
                RegSetValueExW(h, u"Blob", 0, REG_BINARY, value.data(), DWORD(value.size()));
            }
        }
        const std::string temp = StorePath() + ".tmp." + std::to_string(child);
        // Watchdog: a child that never gets to write is killed all the same.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!FileExists(temp) && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
        kill(child, SIGKILL);
        // Not reaped yet: the writer is gone but its process entry is not.
        if (FileExists(temp)) {
            ++caught;
            EXPECT_EQ(CreateKey(u"Next"), ERROR_SUCCESS);
            EXPECT_FALSE(FileExists(temp)) << "round " << round;
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        unlink(temp.c_str());
    }
    EXPECT_GT(caught, 0) << "no writer was caught in the middle of a write";
}

TEST_F(RegistryRace, BatchIsOneUpdateAndOtherWritersWait) {
    QvxRegistryBeginBatch();
    QvxRegistryBeginBatch();   // nests
    ASSERT_EQ(CreateKey(u"Batched\\Inner"), ERROR_SUCCESS);
    EXPECT_EQ(QvxRegistryEndBatch(), ERROR_SUCCESS);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"Batched"), (Lines{"K ", "K \\Inner"}));   // seen inside

    // Writers elsewhere wait for the batch, another thread and a process
    // forked inside the batch alike; the store is written at its end.
    const pid_t child = fork();   // before the thread, so that it copies no lock held
    if (child == 0) _exit(CreateKey(u"FromChild") == ERROR_SUCCESS ? 0 : 1);
    std::atomic<LONG> threadResult{-1};
    std::thread writer([&threadResult] { threadResult = CreateKey(u"FromThread"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    EXPECT_EQ(threadResult.load(), -1) << "the thread did not wait";
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the child did not wait";
    EXPECT_FALSE(FileExists(StorePath()));

    EXPECT_EQ(QvxRegistryEndBatch(), ERROR_SUCCESS);
    writer.join();
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(threadResult.load(), ERROR_SUCCESS);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"Batched"), (Lines{"K ", "K \\Inner"}));
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"FromThread"), (Lines{"K "}));
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"FromChild"), (Lines{"K "}));
    EXPECT_EQ(QvxRegistryEndBatch(), ERROR_INVALID_FUNCTION);   // no batch open
}

TEST_F(RegistryRace, AssignmentsWithoutSpacesAreReadAsAssignments) {
    struct Case {
        const char* script;
        HRESULT hr;
        Lines key;   // HKCR\Name afterwards
    };
    const Case cases[] = {
        {"HKCR { Name=s 'v' }", S_OK, {"K ", "V  [] = v"}},
        {"HKCR { Name= s 'v' }", S_OK, {"K ", "V  [] = v"}},
        {"HKCR { Name =s 'v' { val X=s 'y' } }", S_OK, {"K ", "V  [] = v", "V  [X] = y"}},
        {"HKCR { 'Name=s' }", S_OK, {"missing"}},   // a quoted name keeps its equals sign
        {"HKCR { Name=s'v' }", QVX_E_BADSCRIPT, {"missing"}},
        {"HKCR { Name=x }", QVX_E_BADSCRIPT, {"missing"}},
        {"HKCR { Name='v' }", QVX_E_BADSCRIPT, {"missing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const std::string script = c.script;
        EXPECT_EQ(QvxRunRegistryScript(script.data(), script.size(), TRUE, nullptr, 0), c.hr);
        EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"Name"), c.key);
        EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"v"), (Lines{"missing"}));
        RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Name");
        RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Name=s");
    }
}

}  // namespace
