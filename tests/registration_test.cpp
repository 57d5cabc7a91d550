// Tests of the module's registration: the built module is loaded as a client
// would load it, and its DllRegisterServer and DllUnregisterServer are run
// against a registry of the test's own. The registration tool and a host
// that reaches the container only through the registry run as separate
// processes.
#include "kit/TempRegistry.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "qvx_platform_hooks.h"
#include "qvxdmo.h"

namespace {

typedef std::vector<std::string> Lines;
typedef HRESULT(STDAPICALLTYPE* EntryPoint)(void);

const char16_t kContainerKey[] = u"CLSID\\{411D229E-4F54-41F8-A5AF-251A01C0AF33}";

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

// The registry script of a class, as the module must carry it.
std::string ExpectedScript(const char* clsid, const char* text) {
    const struct {
        int depth;
        std::string line;
    } kLines[] = {
        {0, "HKCR"},
        {0, "{"},
        {1, "NoRemove CLSID"},
        {1, "{"},
        {2, std::string("ForceRemove {") + clsid + "} = s '" + text + "'"},
        {2, "{"},
        {3, "ForceRemove 'Programmable'"},
        {3, "InprocServer32 = s '%MODULE%'"},
        {3, "{"},
        {4, "val ThreadingModel = s 'Both'"},
        {3, "}"},
        {2, "}"},
        {1, "}"},
        {0, "}"},
    };
    std::string script;
    for (const auto& l : kLines) script += std::string(size_t(l.depth), '\t') + l.line + "\r\n";
    return script;
}

Lines ContainerKeyFor(const std::string& modulePath) {
    return {"K ",
            "V  [] = CQvxContainerDMO Class",
            "K \\InprocServer32",
            "V \\InprocServer32 [] = " + modulePath,
            "V \\InprocServer32 [ThreadingModel] = Both",
            "K \\Programmable"};
}

void Plant(const std::u16string& path, const char16_t* value) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    if (value) {
        const char16_t text[] = u"planted";
        ASSERT_EQ(RegSetValueExW(h, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)),
                  ERROR_SUCCESS);
    }
    RegCloseKey(h);
}

std::vector<std::pair<CLSID, std::u16string>> Listed(REFGUID category) {
    std::vector<std::pair<CLSID, std::u16string>> out;
    IEnumDMO* e = nullptr;
    if (FAILED(DMOEnum(category, 0, 0, nullptr, 0, nullptr, &e))) return out;
    CLSID clsid;
    WCHAR* name = nullptr;
    while (e->Next(1, &clsid, &name, nullptr) == S_OK) {
        out.emplace_back(clsid, name);
        CoTaskMemFree(name);
    }
    e->Release();
    return out;
}

// Runs a program with the test's environment; its exit status, and its
// output in *output.
int RunProgram(const std::vector<std::string>& args, std::string* output) {
    char outPath[] = "/tmp/qvxrun-XXXXXX";
    int fd = mkstemp(outPath);
    if (fd < 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(outPath);
    std::stringstream s;
    s << in.rdbuf();
    *output = s.str();
    unlink(outPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A module that has no registration entry points.
std::string PlatformPath() {
    HMODULE h = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&RegOpenKeyExW), &h);
    char path[PATH_MAX];
    DWORD n = GetModuleFileNameA(h, path, PATH_MAX);
    return std::string(path, n);
}

class Registration : public QvxRegistryTest {
protected:
    void SetUp() override {
        QvxRegistryTest::SetUp();
        m_hModule = LoadLibraryA(QVX_MODULE_PATH);
        ASSERT_NE(m_hModule, nullptr);
        m_pfnRegister = Entry("DllRegisterServer");
        m_pfnUnregister = Entry("DllUnregisterServer");
        ASSERT_NE(m_pfnRegister, nullptr);
        ASSERT_NE(m_pfnUnregister, nullptr);
    }
    void TearDown() override {
        QvxDmoFailRegistration(S_OK);
        if (m_hModule) FreeLibrary(m_hModule);
        QvxRegistryTest::TearDown();
    }

    EntryPoint Entry(const char* name) {
        return reinterpret_cast<EntryPoint>(reinterpret_cast<void (*)()>(GetProcAddress(m_hModule, name)));
    }
    HRESULT Register() { return m_pfnRegister(); }
    HRESULT Unregister() { return m_pfnUnregister(); }

    HMODULE m_hModule = nullptr;
    EntryPoint m_pfnRegister = nullptr;
    EntryPoint m_pfnUnregister = nullptr;
    const std::string m_modulePath = RealPath(QVX_MODULE_PATH);
};

TEST_F(Registration, ModuleCarriesTheScriptsByteForByte) {
    const struct {
        UINT id;
        std::string script;
    } kScripts[] = {
        {101, ExpectedScript("411D229E-4F54-41F8-A5AF-251A01C0AF33", "CQvxContainerDMO Class")},
        {102, ExpectedScript("4D1401BB-D436-4D94-8BFF-9F49AABCEF33", "CQvxContainerDMOprop Class")},
    };
    for (const auto& s : kScripts) {
        SCOPED_TRACE(s.id);
        HRSRC hRes = FindResourceW(m_hModule, MAKEINTRESOURCEW(s.id), u"REGISTRY");
        ASSERT_NE(hRes, nullptr);
        const char* data = static_cast<const char*>(LockResource(LoadResource(m_hModule, hRes)));
        EXPECT_EQ(std::string(data, SizeofResource(m_hModule, hRes)), s.script);
    }
}

TEST_F(Registration, RegisterWritesExactlyTheClassKey) {
    ASSERT_EQ(Register(), S_OK);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, kContainerKey), ContainerKeyFor(m_modulePath));
}

TEST_F(Registration, RegisteringAgainLeavesExactlyTheClassKey) {
    ASSERT_EQ(Register(), S_OK);
    Plant(std::u16string(kContainerKey) + u"\\Extra", u"value");
    Plant(kContainerKey, u"ExtraValue");
    Plant(std::u16string(kContainerKey) + u"\\InprocServer32", u"ExtraValue");
    Plant(std::u16string(kContainerKey) + u"\\Programmable\\Below", nullptr);
    ASSERT_EQ(Register(), S_OK);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, kContainerKey), ContainerKeyFor(m_modulePath));
    EXPECT_EQ(Listed(DMOCATEGORY_VIDEO_EFFECT).size(), 1u);
}

TEST_F(Registration, UnregisterRemovesTheClassKeyAndKeepsClsid) {
    ASSERT_EQ(Register(), S_OK);
    Plant(std::u16string(kContainerKey) + u"\\AddedByOthers\\Deeper", u"value");
    const std::u16string other = u"CLSID\\{01234567-89AB-CDEF-0123-456789ABCDEF}";
    Plant(other, u"Other");
    ASSERT_EQ(Unregister(), S_OK);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, kContainerKey), Lines{"missing"});
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"CLSID"),
              (Lines{"K ", "K \\{01234567-89AB-CDEF-0123-456789ABCDEF}",
                     "V \\{01234567-89AB-CDEF-0123-456789ABCDEF} [Other] = planted"}));
    EXPECT_TRUE(Listed(GUID_NULL).empty());
}

TEST_F(Registration, OnlyTheContainerIsADmo) {
    ASSERT_EQ(Register(), S_OK);
    const auto all = Listed(GUID_NULL);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].first, CLSID_QvxContainerDMO);
    EXPECT_EQ(all[0].second, u"Quorvex Container DMO");
    EXPECT_EQ(Listed(DMOCATEGORY_VIDEO_EFFECT).size(), 1u);
    EXPECT_TRUE(Listed(DMOCATEGORY_AUDIO_EFFECT).empty());
    ULONG cIn = 1, cOut = 1;
    DMO_PARTIAL_MEDIATYPE types[1];
    ASSERT_EQ(DMOGetTypes(CLSID_QvxContainerDMO, 1, &cIn, types, 1, &cOut, types), S_OK);
    EXPECT_EQ(cIn, 0u);
    EXPECT_EQ(cOut, 0u);
}

TEST_F(Registration, DmoRuntimeRefusalStopsRegistration) {
    QvxDmoFailRegistration(E_ACCESSDENIED);
    EXPECT_EQ(Register(), E_ACCESSDENIED);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"CLSID"), Lines{"missing"});

    QvxDmoFailRegistration(S_OK);
    ASSERT_EQ(Register(), S_OK);
    QvxDmoFailRegistration(E_ACCESSDENIED);
    EXPECT_EQ(Unregister(), E_ACCESSDENIED);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, kContainerKey), ContainerKeyFor(m_modulePath));
}

TEST_F(Registration, UnregisterIgnoresClassKeysAlreadyGone) {
    ASSERT_EQ(Register(), S_OK);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID"), ERROR_SUCCESS);
    EXPECT_EQ(Unregister(), S_OK);
    // The DMO entry is what the module cannot do without.
    EXPECT_TRUE(FAILED(Unregister()));
}

TEST_F(Registration, ToolRegistersAModuleWhosePathHasAQuote) {
    const std::string dir = TempDir() + "/it's a 'dir'";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string copy = dir + "/QvxContainerDMO.so";
    {
        std::ifstream in(QVX_MODULE_PATH, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    std::string output;
    ASSERT_EQ(RunProgram({QVX_REGSVR_PATH, copy}, &output), 0) << output;
    EXPECT_NE(output.find("succeeded"), std::string::npos) << output;
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, kContainerKey), ContainerKeyFor(RealPath(copy)));

    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* says;
    } kRuns[] = {
        {"silent unregistration", {QVX_REGSVR_PATH, "/u", "/s", copy}, 0, ""},
        {"unregistering again", {QVX_REGSVR_PATH, "/u", copy}, 1, "DllUnregisterServer"},
        {"missing module", {QVX_REGSVR_PATH, dir + "/missing.so"}, 1, "could not be loaded"},
        {"module without the entry", {QVX_REGSVR_PATH, PlatformPath()}, 1, "has no entry point DllRegisterServer"},
        {"no module", {QVX_REGSVR_PATH, "/u"}, 2, "usage"},
        {"unknown option", {QVX_REGSVR_PATH, "/x", copy}, 2, "usage"},
    };
    for (const auto& r : kRuns) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(RunProgram(r.args, &output), r.status) << output;
        if (*r.says)
            EXPECT_NE(output.find(r.says), std::string::npos) << output;
        else
            EXPECT_EQ(output, "");
    }
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, kContainerKey), Lines{"missing"});
}

TEST_F(Registration, HostCreatesTheContainerThroughTheRegistry) {
    std::string output;
    EXPECT_EQ(RunProgram({QVX_HOSTTEST_PATH, QVX_MODULE_PATH}, &output), 0) << output;
    // The host registered and unregistered in this test's registry.
    EXPECT_TRUE(Listed(GUID_NULL).empty());
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"CLSID"), Lines{"K "});
}

}  // namespace
