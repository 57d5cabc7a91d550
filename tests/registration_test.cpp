// Tests of the modules' registration: the built container and sample modules
// are loaded as a client would load them, and their DllRegisterServer and
// DllUnregisterServer are run against a registry of the test's own. The
// registration tool, a host that reaches the container and the samples only
// through the registry, and the host program run as separate processes.
#include "kit/TempRegistry.h"
#include "kit/TestBuffer.h"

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
#include "samples/SampleDmos.h"
#include "samples/SampleNames.h"

namespace {

typedef std::vector<std::string> Lines;
// DllRegisterServer, DllUnregisterServer and DllCanUnloadNow share this shape, so one pointer type
// serves them all.
typedef HRESULT(STDAPICALLTYPE* EntryPoint)(void);

// Relative to HKEY_CLASSES_ROOT. The GUID text has to stay equal to CLSID_QvxContainerDMO, since
// the tests look the class up both by this key and by that constant.
const char16_t kContainerKey[] = u"CLSID\\{411D229E-4F54-41F8-A5AF-251A01C0AF33}";

// Resolves symbolic links, because the module paths expected in the registry are compared as exact
// text. A path that cannot be resolved, such as one to a file that does not exist, comes back
// unchanged.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

// The registry script of a class, as the module must carry it.
std::string ExpectedScript(const char* clsid, const char* text) {
    // The clsid argument comes without braces; the ForceRemove line adds them. The depth is the
    // number of leading tabs.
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
    // Every line, the last one included, ends in CR LF. The brace at depth 2, for example, becomes
    // two tabs, the brace, CR and LF.
    for (const auto& l : kLines) script += std::string(size_t(l.depth), '\t') + l.line + "\r\n";
    return script;
}

// The full dump expected for the container's class key, in the form DumpRegistryKey gives: "K"
// lines for keys and "V" lines for values, with paths relative to the dumped key. The empty path
// is the class key itself and empty brackets are a default value. Tests compare the whole list, so
// one extra or missing entry fails them.
Lines ContainerKeyFor(const std::string& modulePath) {
    return {"K ",
            "V  [] = CQvxContainerDMO Class",
            "K \\InprocServer32",
            "V \\InprocServer32 [] = " + modulePath,
            "V \\InprocServer32 [ThreadingModel] = Both",
            "K \\Programmable"};
}

// Puts foreign content into the registry for a test to find or miss later. The key is created
// along with any missing parents, or opened if it is already there. With a null value name only
// the key is made.
void Plant(const std::u16string& path, const char16_t* value) {
    HKEY h = nullptr;
    // A failed ASSERT in a helper leaves only the helper; the calling test records the failure but
    // goes on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    if (value) {
        const char16_t text[] = u"planted";
        // The size is in bytes and takes in the terminator: "planted" is 8 UTF-16 units, so 16
        // bytes.
        ASSERT_EQ(RegSetValueExW(h, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)),
                  ERROR_SUCCESS);
    }
    RegCloseKey(h);
}

// Collects class id and friendly name of each DMO in a category, in enumeration order; GUID_NULL
// asks for all categories. No media types are given, so none are filtered on. An enumeration that
// cannot start gives an empty list too.
std::vector<std::pair<CLSID, std::u16string>> Listed(REFGUID category) {
    std::vector<std::pair<CLSID, std::u16string>> out;
    IEnumDMO* e = nullptr;
    if (FAILED(DMOEnum(category, 0, 0, nullptr, 0, nullptr, &e))) return out;
    CLSID clsid;
    WCHAR* name = nullptr;
    // Asking for one item at a time allows the count pointer to be null. Any result but S_OK, such
    // as S_FALSE at the end, stops the loop.
    while (e->Next(1, &clsid, &name, nullptr) == S_OK) {
        out.emplace_back(clsid, name);
        // The enumerator allocates each name and the caller owns it, so it is freed once the list
        // has its own copy.
        CoTaskMemFree(name);
    }
    e->Release();
    return out;
}

// Runs a program with the test's environment; its exit status, and its
// output in *output.
int RunProgram(const std::vector<std::string>& args, std::string* output) {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char outPath[] = "/tmp/qvxrun-XXXXXX";
    int fd = mkstemp(outPath);
    if (fd < 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Both streams go to the same open file and share its offset, so messages and errors land
        // in one text in the order they were written. A file, unlike a pipe, cannot fill up and
        // block the child while the parent waits.
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers the
        // child copied from the test process, which would otherwise run or be flushed twice. The
        // value 127 follows the shell's convention.
        _exit(127);
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // The file is read only after waitpid, when the child has written everything.
    std::ifstream in(outPath);
    std::stringstream s;
    s << in.rdbuf();
    *output = s.str();
    unlink(outPath);
    // A normal exit gives its own status; death by a signal gives 128 plus the signal number, so
    // signal 11 becomes 139 and cannot pass for the 0, 1 or 2 the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A module that has no registration entry points.
std::string PlatformPath() {
    HMODULE h = nullptr;
    // With the from-address flag the second argument is not a name but any address inside the
    // wanted module, here that of a registry function. The reference count stays unchanged, so the
    // handle needs no FreeLibrary.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&RegOpenKeyExW), &h);
    char path[PATH_MAX];
    DWORD n = GetModuleFileNameA(h, path, PATH_MAX);
    // The returned length leaves out the terminator, so it is the exact length of the string.
    return std::string(path, n);
}

// Loads the container module into the test process and finds its two registration entry points, so
// tests can call them directly. The base fixture supplies the registry and has to be set up first
// and torn down last, around the whole life of the module.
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
        // A refusal set by a test would outlast it and make later registrations fail; S_OK lifts
        // it.
        QvxDmoFailRegistration(S_OK);
        // TearDown runs even when SetUp failed, so the module may never have been loaded.
        if (m_hModule) FreeLibrary(m_hModule);
        QvxRegistryTest::TearDown();
    }

    EntryPoint Entry(const char* name) {
        // The step through void (*)() is the generic function pointer type that compilers accept
        // without a warning about mismatched signatures. A missing entry stays null through both
        // casts, which SetUp checks for.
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
        // The string is built from the resource's full size, so a trailing NUL or any added byte
        // would make it differ.
        EXPECT_EQ(std::string(data, SizeofResource(m_hModule, hRes)), s.script);
    }
}

TEST_F(Registration, RegisterWritesExactlyTheClassKey) {
    ASSERT_EQ(Register(), S_OK);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, kContainerKey), ContainerKeyFor(m_modulePath));
}

// Foreign entries are planted at several levels: a subkey and a value of the class key, a value in
// InprocServer32 and a key below Programmable. ForceRemove in the script deletes the class key
// before writing it anew, so all four must be gone after the second registration.
TEST_F(Registration, RegisteringAgainLeavesExactlyTheClassKey) {
    ASSERT_EQ(Register(), S_OK);
    Plant(std::u16string(kContainerKey) + u"\\Extra", u"value");
    Plant(kContainerKey, u"ExtraValue");
    Plant(std::u16string(kContainerKey) + u"\\InprocServer32", u"ExtraValue");
    Plant(std::u16string(kContainerKey) + u"\\Programmable\\Below", nullptr);
    ASSERT_EQ(Register(), S_OK);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, kContainerKey), ContainerKeyFor(m_modulePath));
    // Registering twice must not list the DMO twice.
    EXPECT_EQ(Listed(DMOCATEGORY_VIDEO_EFFECT).size(), 1u);
}

TEST_F(Registration, UnregisterRemovesTheClassKeyAndKeepsClsid) {
    ASSERT_EQ(Register(), S_OK);
    // A subtree the module never wrote goes too, since the class key is removed with everything
    // below it.
    Plant(std::u16string(kContainerKey) + u"\\AddedByOthers\\Deeper", u"value");
    // Another class under CLSID has to survive; NoRemove in the script protects the shared parent
    // key.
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
    // The counts start at 1, so reading 0 afterwards shows that the call wrote them and that no
    // media types were registered. One array can serve both directions, as nothing is expected in
    // it.
    ULONG cIn = 1, cOut = 1;
    DMO_PARTIAL_MEDIATYPE types[1];
    ASSERT_EQ(DMOGetTypes(CLSID_QvxContainerDMO, 1, &cIn, types, 1, &cOut, types), S_OK);
    EXPECT_EQ(cIn, 0u);
    EXPECT_EQ(cOut, 0u);
}

// Pins the order of the steps: the DMO runtime is asked before the class key is touched, both
// ways. A refused registration therefore leaves no class key, and a refused unregistration leaves
// the key whole.
TEST_F(Registration, DmoRuntimeRefusalStopsRegistration) {
    QvxDmoFailRegistration(E_ACCESSDENIED);
    EXPECT_EQ(Register(), E_ACCESSDENIED);
    // Not even the CLSID parent has been created.
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"CLSID"), Lines{"missing"});

    // The refusal is lifted to get a real registration in place, then set again for the
    // unregistration.
    QvxDmoFailRegistration(S_OK);
    ASSERT_EQ(Register(), S_OK);
    QvxDmoFailRegistration(E_ACCESSDENIED);
    EXPECT_EQ(Unregister(), E_ACCESSDENIED);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, kContainerKey), ContainerKeyFor(m_modulePath));
}

TEST_F(Registration, UnregisterIgnoresClassKeysAlreadyGone) {
    ASSERT_EQ(Register(), S_OK);
    // Takes away all the class keys behind the module's back while its DMO entry stays, so the
    // first unregistration still has something to remove.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID"), ERROR_SUCCESS);
    EXPECT_EQ(Unregister(), S_OK);
    // The DMO entry is what the module cannot do without.
    EXPECT_TRUE(FAILED(Unregister()));
}

TEST_F(Registration, ToolRegistersAModuleWhosePathHasAQuote) {
    // The script puts the module path between single quotes, so a quote inside the path could end
    // that string early. The path must still arrive complete in InprocServer32.
    const std::string dir = TempDir() + "/it's a 'dir'";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string copy = dir + "/QvxContainerDMO.so";
    {
        // The inner scope closes both streams, so the copy is fully written before the tool loads
        // it.
        std::ifstream in(QVX_MODULE_PATH, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    std::string output;
    ASSERT_EQ(RunProgram({QVX_REGSVR_PATH, copy}, &output), 0) << output;
    EXPECT_NE(output.find("succeeded"), std::string::npos) << output;
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, kContainerKey), ContainerKeyFor(RealPath(copy)));

    // The rows run in order and depend on it: the first unregisters the copy, which is why the
    // second, the same request again, fails. Status 0 is success, 1 a failed operation and 2 a
    // wrong command line.
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        // An empty text means the run must print nothing at all.
        const char* says;
    } kRuns[] = {
        {"silent unregistration", {QVX_REGSVR_PATH, "/u", "/s", copy}, 0, ""},
        {"unregistering again", {QVX_REGSVR_PATH, "/u", copy}, 1, "DllUnregisterServer"},
        {"missing module", {QVX_REGSVR_PATH, dir + "/missing.so"}, 1, "could not be loaded"},
        {"module without the entry", {QVX_REGSVR_PATH, PlatformPath()}, 1, "has no entry point DllRegisterServer"},
        {"no module", {QVX_REGSVR_PATH, "/u"}, 2, "usage"},
        {"unknown option", {QVX_REGSVR_PATH, "/x", copy}, 2, "usage"},
        {"unknown option named", {QVX_REGSVR_PATH, "/x", copy}, 2, "qvxregsvr: unknown option /x"},
        {"two modules", {QVX_REGSVR_PATH, copy, copy}, 2, "qvxregsvr: give one module, not "},
        {"no module named", {QVX_REGSVR_PATH, "/s"}, 2, "qvxregsvr: no module given\nusage"},
    };
    for (const auto& r : kRuns) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(RunProgram(r.args, &output), r.status) << output;
        if (*r.says)
            EXPECT_NE(output.find(r.says), std::string::npos) << output;
        else
            EXPECT_EQ(output, "");
    }
    // None of the runs after the unregistration may have brought the class back.
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, kContainerKey), Lines{"missing"});
}

TEST_F(Registration, HostCreatesTheContainerThroughTheRegistry) {
    std::string output;
    EXPECT_EQ(RunProgram({QVX_HOSTTEST_PATH, QVX_MODULE_PATH}, &output), 0) << output;
    // The host registered and unregistered in this test's registry.
    EXPECT_TRUE(Listed(GUID_NULL).empty());
    // The lone "K " is the CLSID key itself, now empty: unregistering removes the classes but not
    // their parent.
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"CLSID"), Lines{"K "});
}

// The sample module, loaded into the test process for its entry points.
class SampleModule : public QvxRegistryTest {
protected:
    void SetUp() override {
        QvxRegistryTest::SetUp();
        m_hModule = LoadLibraryA(QVX_SAMPLES_MODULE_PATH);
        ASSERT_NE(m_hModule, nullptr);
        // The class object function has its own signature, so here Entry takes the pointer type as
        // a template argument.
        m_pfnRegister = Entry<EntryPoint>("DllRegisterServer");
        m_pfnUnregister = Entry<EntryPoint>("DllUnregisterServer");
        m_pfnCanUnloadNow = Entry<EntryPoint>("DllCanUnloadNow");
        m_pfnGetClassObject = Entry<GetClassObjectFn>("DllGetClassObject");
        ASSERT_TRUE(m_pfnRegister && m_pfnUnregister && m_pfnCanUnloadNow && m_pfnGetClassObject);
    }
    void TearDown() override {
        QvxDmoFailRegistration(S_OK);
        if (m_hModule) FreeLibrary(m_hModule);
        QvxRegistryTest::TearDown();
    }

    typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, LPVOID*);
    template <class Fn>
    Fn Entry(const char* name) {
        return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(m_hModule, name)));
    }

    static std::string GuidText(REFGUID guid) {
        // CHARS_IN_GUID counts the terminator, so the string takes one character less: 38 of 39,
        // braces included.
        OLECHAR text[CHARS_IN_GUID];
        StringFromGUID2(guid, text, CHARS_IN_GUID);
        return ToUtf8(std::u16string(text, CHARS_IN_GUID - 1));
    }
    static std::u16string ClassKey(REFCLSID clsid) {
        OLECHAR text[CHARS_IN_GUID];
        StringFromGUID2(clsid, text, CHARS_IN_GUID);
        return u"CLSID\\" + std::u16string(text, CHARS_IN_GUID - 1);
    }
    // Unlike the container's class, the samples' classes have no Programmable key.
    Lines ClassKeyFor(const SampleDmoInfo* pInfo) const {
        return {"K ", "V  [] = " + ToUtf8(pInfo->pwszFriendlyName), "K \\InprocServer32",
                "V \\InprocServer32 [] = " + m_modulePath, "V \\InprocServer32 [ThreadingModel] = Both"};
    }

    HMODULE m_hModule = nullptr;
    EntryPoint m_pfnRegister = nullptr;
    EntryPoint m_pfnUnregister = nullptr;
    EntryPoint m_pfnCanUnloadNow = nullptr;
    GetClassObjectFn m_pfnGetClassObject = nullptr;
    const std::string m_modulePath = RealPath(QVX_SAMPLES_MODULE_PATH);
};

// The DMO runtime's key for the audio effect category. It has one subkey for each member, named by
// the class id in braces.
const char16_t kAudioEffects[] = u"DirectShow\\MediaObjects\\Categories\\{F3602B3F-0592-48DF-A4CD-674721E7EBEB}";

TEST_F(SampleModule, RegisterEntersEverySampleAsAudioEffectAndClass) {
    const DMO_PARTIAL_MEDIATYPE kPcm = {MEDIATYPE_Audio, MEDIASUBTYPE_PCM};
    const DMO_PARTIAL_MEDIATYPE kFloat = {MEDIATYPE_Audio, MEDIASUBTYPE_IEEE_FLOAT};
    // The second pass registers over the result of the first, after planting a stale key in one
    // class and a stale value in another. Every check is the same in both passes, so anything left
    // over or entered twice fails.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "registered again over stale keys" : "registered once");
        if (pass) {
            Plant(ClassKey(CLSID_QvxSampleGain) + u"\\Stale", u"value");
            Plant(ClassKey(CLSID_QvxSampleCopy), u"StaleValue");
        }
        ASSERT_EQ(m_pfnRegister(), S_OK);

        // DMOEnum gives the samples in the order the registry keeps the
        // category's keys, each under its friendly name.
        Lines registryOrder;
        // Keeps only the key lines below the category and cuts the three characters "K \" off,
        // which leaves the class id in the form GuidText gives.
        for (const std::string& line : DumpRegistryKey(HKEY_CLASSES_ROOT, kAudioEffects))
            if (line.rfind("K \\", 0) == 0) registryOrder.push_back(line.substr(3));
        const auto listed = Listed(DMOCATEGORY_AUDIO_EFFECT);
        ASSERT_EQ(listed.size(), size_t(GetSampleDmoCount()));
        // The sizes must agree before the loop uses one index for both lists.
        ASSERT_EQ(registryOrder.size(), listed.size());
        for (size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ(GuidText(listed[i].first), registryOrder[i]);
            const SampleDmoInfo* pInfo = FindSampleDmo(listed[i].first);
            ASSERT_NE(pInfo, nullptr) << GuidText(listed[i].first);
            EXPECT_EQ(listed[i].second, std::u16string(pInfo->pwszFriendlyName));
        }
        // Audio effects only: no other category has them.
        EXPECT_EQ(Listed(GUID_NULL).size(), listed.size());

        for (DWORD i = 0; i < GetSampleDmoCount(); ++i) {
            const SampleDmoInfo* pInfo = GetSampleDmoInfo(i);
            SCOPED_TRACE(pInfo->pszName);
            EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, ClassKey(*pInfo->pclsid)), ClassKeyFor(pInfo));
            ULONG cIn = 0, cOut = 0;
            // There is room for three types though two are expected, so a third one registered by
            // mistake would show in the count instead of being cut off.
            DMO_PARTIAL_MEDIATYPE in[3], out[3];
            ASSERT_EQ(DMOGetTypes(*pInfo->pclsid, 3, &cIn, in, 3, &cOut, out), S_OK);
            ASSERT_EQ(cIn, 2u);
            ASSERT_EQ(cOut, 2u);
            // Both directions must offer PCM first and float second.
            for (const DMO_PARTIAL_MEDIATYPE* t : {in, out}) {
                EXPECT_TRUE(t[0].type == kPcm.type && t[0].subtype == kPcm.subtype);
                EXPECT_TRUE(t[1].type == kFloat.type && t[1].subtype == kFloat.subtype);
            }
        }
    }
}

TEST_F(SampleModule, UnregisterTakesBackOnlyTheSamples) {
    ASSERT_EQ(m_pfnRegister(), S_OK);
    // The same GUID as in the text of the class key planted below, so this stands for a complete
    // foreign DMO: an entry in the DMO runtime and a class.
    const CLSID kOther = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    ASSERT_EQ(DMORegister(u"Other effect", kOther, DMOCATEGORY_AUDIO_EFFECT, 0, 0, nullptr, 0, nullptr), S_OK);
    Plant(u"CLSID\\{01234567-89AB-CDEF-0123-456789ABCDEF}", u"Other");

    ASSERT_EQ(m_pfnUnregister(), S_OK);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"CLSID"),
              (Lines{"K ", "K \\{01234567-89AB-CDEF-0123-456789ABCDEF}",
                     "V \\{01234567-89AB-CDEF-0123-456789ABCDEF} [Other] = planted"}));
    const auto left = Listed(GUID_NULL);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].first, kOther);
    // DMOGetName takes no buffer size; it expects room for 80 characters, terminator included.
    WCHAR name[80];
    EXPECT_EQ(DMOGetName(CLSID_QvxSampleGain, name), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

    // Nothing of the module is left to take back.
    EXPECT_TRUE(FAILED(m_pfnUnregister()));
}

TEST_F(SampleModule, DmoRuntimeRefusalKeepsTheClasses) {
    QvxDmoFailRegistration(E_ACCESSDENIED);
    EXPECT_EQ(m_pfnRegister(), E_ACCESSDENIED);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"CLSID"), Lines{"missing"});

    QvxDmoFailRegistration(S_OK);
    ASSERT_EQ(m_pfnRegister(), S_OK);
    QvxDmoFailRegistration(E_ACCESSDENIED);
    EXPECT_EQ(m_pfnUnregister(), E_ACCESSDENIED);
    // The refusal must leave every sample whole, with both its class key and its DMO entry.
    for (DWORD i = 0; i < GetSampleDmoCount(); ++i)
        EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, ClassKey(*GetSampleDmoInfo(i)->pclsid)),
                  ClassKeyFor(GetSampleDmoInfo(i)));
    EXPECT_EQ(Listed(DMOCATEGORY_AUDIO_EFFECT).size(), size_t(GetSampleDmoCount()));
}

// Follows what keeps the module loaded, one holder at a time: a class object, a sample object,
// then a server lock. After each one is let go, DllCanUnloadNow has to answer S_OK again before
// the next sample is tried.
TEST_F(SampleModule, ClassObjectsMakeEachSampleAndHoldTheModule) {
    EXPECT_EQ(m_pfnCanUnloadNow(), S_OK);
    for (DWORD i = 0; i < GetSampleDmoCount(); ++i) {
        const SampleDmoInfo* pInfo = GetSampleDmoInfo(i);
        SCOPED_TRACE(pInfo->pszName);
        IClassFactory* pFactory = nullptr;
        ASSERT_EQ(m_pfnGetClassObject(*pInfo->pclsid, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)), S_OK);
        EXPECT_EQ(m_pfnCanUnloadNow(), S_FALSE) << "a class object the client holds";

        IUnknown* pInner = nullptr;
        FakeUnknown* pOuter = FakeUnknown::Create();
        // The samples refuse to be part of an outer object, and the refusal must not keep a
        // reference to it: its count is still the 1 it was created with.
        EXPECT_EQ(pFactory->CreateInstance(pOuter, IID_IUnknown, reinterpret_cast<void**>(&pInner)),
                  CLASS_E_NOAGGREGATION);
        EXPECT_EQ(pInner, nullptr);
        EXPECT_EQ(pOuter->RefCount(), 1u);
        pOuter->Release();

        IPersistStream* pObject = nullptr;
        ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IPersistStream, reinterpret_cast<void**>(&pObject)), S_OK);
        CLSID made = GUID_NULL;
        EXPECT_EQ(pObject->GetClassID(&made), S_OK);
        EXPECT_EQ(made, *pInfo->pclsid);
        // The class object goes first, so that the sample object alone accounts for the next
        // S_FALSE.
        pFactory->Release();
        EXPECT_EQ(m_pfnCanUnloadNow(), S_FALSE) << "a sample object alive";
        pObject->Release();
        EXPECT_EQ(m_pfnCanUnloadNow(), S_OK) << "the module's own cache holds no lock";

        ASSERT_EQ(m_pfnGetClassObject(*pInfo->pclsid, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)), S_OK);
        EXPECT_EQ(pFactory->LockServer(TRUE), S_OK);
        // The lock belongs to the module and not to this class object, so it outlasts the release
        // and can be undone below through a newly fetched one.
        pFactory->Release();
        EXPECT_EQ(m_pfnCanUnloadNow(), S_FALSE) << "a server lock";
        ASSERT_EQ(m_pfnGetClassObject(*pInfo->pclsid, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)), S_OK);
        EXPECT_EQ(pFactory->LockServer(FALSE), S_OK);
        pFactory->Release();
        EXPECT_EQ(m_pfnCanUnloadNow(), S_OK);
    }
    // Starts as a non-null value to show that the failing call clears the pointer. The container's
    // class lives in the other module, so this one does not know it.
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(m_pfnGetClassObject(CLSID_QvxContainerDMO, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(pv, nullptr);
}

TEST_F(SampleModule, HostBuildsAChainOfSamplesThroughTheRegistry) {
    std::string output;
    EXPECT_EQ(RunProgram({QVX_HOSTTEST_PATH, QVX_MODULE_PATH, QVX_SAMPLES_MODULE_PATH}, &output), 0) << output;
    EXPECT_NE(output.find("all steps passed"), std::string::npos) << output;
    EXPECT_TRUE(Listed(GUID_NULL).empty());
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"CLSID"), Lines{"K "});
}

// The host program resolves chain names to the samples' classes itself.
TEST(SampleNames, FollowTheSampleTable) {
    // Both tables are read with the same index below, so a difference in length has to end the
    // test here.
    ASSERT_EQ(sizeof(kSampleDmoNames) / sizeof(kSampleDmoNames[0]), size_t(GetSampleDmoCount()));
    for (DWORD i = 0; i < GetSampleDmoCount(); ++i) {
        EXPECT_STREQ(kSampleDmoNames[i].pszName, GetSampleDmoInfo(i)->pszName);
        EXPECT_EQ(*kSampleDmoNames[i].pclsid, *GetSampleDmoInfo(i)->pclsid);
    }
}

// Walks one command through three states: nothing registered, only the container registered, and
// both modules registered. Each failure must name the missing class and the module to register,
// and only the last state produces a file.
TEST_F(SampleModule, HostProgramTellsWhatIsNotRegistered) {
    const std::string out = TempDir() + "/out.wav";
    const std::vector<std::string> process = {QVX_HOST_PATH, "process", "--quiet", "--seconds", "0.2", "--chain",
                                              "gain=0.5,copy", out};
    std::string output;
    EXPECT_EQ(RunProgram(process, &output), 1) << output;
    EXPECT_NE(output.find("container DMO {411D229E-4F54-41F8-A5AF-251A01C0AF33} is not registered: run qvxregsvr " +
                          RealPath(QVX_MODULE_PATH)),
              std::string::npos)
        << output;

    ASSERT_EQ(RunProgram({QVX_REGSVR_PATH, "/s", QVX_MODULE_PATH}, &output), 0) << output;
    EXPECT_EQ(RunProgram(process, &output), 1) << output;
    EXPECT_NE(output.find("sample DMO gain {7E2B3250-DC18-4B0C-82EC-70D65A8D2345} is not registered: run qvxregsvr " +
                          m_modulePath),
              std::string::npos)
        << output;

    ASSERT_EQ(RunProgram({QVX_REGSVR_PATH, "/s", QVX_SAMPLES_MODULE_PATH}, &output), 0) << output;
    EXPECT_EQ(RunProgram(process, &output), 0) << output;
    // The output file is looked for only here, after the one run that succeeded.
    EXPECT_EQ(access(out.c_str(), R_OK), 0);

    // A category can be given as a word or as a GUID in braces; without one, the list covers both
    // modules. The fifth row's GUID is one digit short and the sixth has no value, and both count
    // as wrong usage. The audio samples are expected in ascending order of class id.
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> says;   // in this order
    } kLists[] = {
        {{QVX_HOST_PATH, "list", "--category", "audio"},
         0,
         {"{774DE0BE-E40C-4AAA-87F6-A4CDA2E9B71D}  QVX Sample Block DC Remover  (--chain blockdc)",
          "{7E2B3250-DC18-4B0C-82EC-70D65A8D2345}  QVX Sample Gain  (--chain gain)",
          "{9F6A17B2-2602-4F43-8D03-920C252E5E6E}  QVX Sample Copy  (--chain copy)",
          "{A39E7BCC-4547-4CDA-9595-7CA863C018DE}  QVX Sample Feedback Delay  (--chain delay)",
          "{A79F7896-644B-46C5-8FD8-2576EA5F8E23}  QVX Sample Stereo To Mono  (--chain mono)"}},
        {{QVX_HOST_PATH, "list", "--category", "video"},
         0,
         {"{411D229E-4F54-41F8-A5AF-251A01C0AF33}  Quorvex Container DMO"}},
        {{QVX_HOST_PATH, "list", "--category", "{F3602B3F-0592-48DF-A4CD-674721E7EBEB}"}, 0, {"QVX Sample Gain"}},
        {{QVX_HOST_PATH, "list"}, 0, {"Quorvex Container DMO", "QVX Sample Gain"}},
        {{QVX_HOST_PATH, "list", "--category", "{F3602B3F-0592-48DF-A4CD-674721E7EBE}"}, 2, {"usage"}},
        {{QVX_HOST_PATH, "list", "--category"}, 2, {"usage"}},
    };
    for (const auto& l : kLists) {
        SCOPED_TRACE(l.args.back());
        EXPECT_EQ(RunProgram(l.args, &output), l.status) << output;
        size_t at = 0;
        for (const std::string& s : l.says) {
            // Each search begins where the last text was found, which enforces the order. After a
            // miss the position is npos, so the later texts of that row fail as well.
            at = output.find(s, at);
            EXPECT_NE(at, std::string::npos) << s << "\n" << output;
        }
    }
    // A DMO of another category is not an audio effect.
    EXPECT_EQ(RunProgram(kLists[0].args, &output), 0);
    EXPECT_EQ(output.find("Container"), std::string::npos) << output;

    // Unregistered again, the samples a saved chain names are reported as such.
    const std::string chain = TempDir() + "/chain.bin";
    // The chain is saved while the samples are still registered; only then are they taken away, so
    // the file names a class that can no longer be created.
    ASSERT_EQ(RunProgram({QVX_HOST_PATH, "save", "--quiet", "--chain", "gain=0.5", chain}, &output), 0) << output;
    ASSERT_EQ(RunProgram({QVX_REGSVR_PATH, "/u", "/s", QVX_SAMPLES_MODULE_PATH}, &output), 0) << output;
    EXPECT_EQ(RunProgram({QVX_HOST_PATH, "process", "--quiet", "--chain-file", chain, "--generate", out}, &output), 1) << output;
    EXPECT_NE(output.find("names a DMO that is not registered: run qvxregsvr " + m_modulePath), std::string::npos)
        << output;
}

}  // namespace
