// Tests of the Linux platform's registry: keys and values, the store file
// shared between processes, the DMO registry, module handles and resources,
// and classes loaded through the registry.
#include "kit/NewFailure.h"
#include "kit/TempRegistry.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "qvx_platform_hooks.h"
#include "qvx_resources.h"

namespace {

// Returns the bytes unchanged, since the stream is binary, so callers can compare whole stores
// exactly. A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file. The stream's destructor flushes and closes it on return, so a registry
// call made right afterwards reads the new content.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Runs fn in a child process; its exit status (0 = success).
pid_t Spawn(const std::function<int()>& fn) {
    // The child leaves through _exit, so the test runner's own cleanup, exit handlers and buffered
    // output are not run a second time there. Expectations that fail inside fn would not reach the
    // parent's results, so the callbacks report trouble through distinct return codes.
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return pid;
}

// Blocks until the child has ended and reaps it. Death by a signal is kept apart from small exit
// codes by adding 128, so SIGKILL (9) comes back as 137; a failed wait gives -1.
int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sets *status to the child's exit status once it has ended.
void Poll(pid_t pid, int* status) {
    // A negative *status means the child is still running, so callers start it at -1. Once it is
    // set, waitpid is no longer called for that pid, which has been reaped and would only give an
    // error. Any death by signal is recorded as 128, without the signal number.
    int s = 0;
    if (*status < 0 && waitpid(pid, &s, WNOHANG) == pid) *status = WIFEXITED(s) ? WEXITSTATUS(s) : 128;
}

// Succeeds for a key that already exists as well as for a new one, because no disposition is asked
// for. The handle is closed at once, so callers see only the result code.
LONG CreateKey(HKEY root, const char16_t* path) {
    HKEY h = nullptr;
    LONG rc = RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (rc == ERROR_SUCCESS) RegCloseKey(h);
    return rc;
}

// The size is in bytes and includes the terminator: u"x" is stored as (1 + 1) * 2 = 4 bytes. A
// null name sets the key's default value.
LONG SetString(HKEY h, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          DWORD((text.size() + 1) * sizeof(char16_t)));
}

// Any failure to open counts as false, a corrupt store as much as an absent key. Tests that must
// tell those apart compare the result code of RegOpenKeyExW themselves.
bool KeyExists(HKEY root, const std::u16string& path) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

// Collects the names in the order in which the registry enumerates them, stopping at the first
// result that is not success.
std::vector<std::u16string> SubkeyNames(HKEY h) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // Must be set again in each round: the call takes the buffer's capacity here and replaces
        // it with the length of the name, without the terminator. A stale short length would make
        // the next longer name fail with ERROR_MORE_DATA and cut the list short.
        DWORD cch = 256;
        if (RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, cch);
    }
    return names;
}

// Gives the braced text form, which is how the tests spell class keys below CLSID and
// DirectShow\MediaObjects.
std::u16string Guid16(REFGUID g) {
    OLECHAR text[CHARS_IN_GUID];
    StringFromGUID2(g, text, CHARS_IN_GUID);
    return text;
}

// Only the first field varies with n, and it leads the text form, so for the small numbers used
// here the key names sort in the order of n. TestGuid(0xA) starts with 5E1A000A and TestGuid(1000)
// with 5E1A03E8.
GUID TestGuid(DWORD n) { return GUID{0x5E1A0000u + n, 0x1234, 0x4567, {0x89, 0xAB, 0xCD, 0xEF, 0, 0, 0, 0}}; }

// {7B3F9C20-5A41-4E8D-9F17-2C6B8E4D1A03}
const GUID kCategory = {0x7B3F9C20, 0x5A41, 0x4E8D, {0x9F, 0x17, 0x2C, 0x6B, 0x8E, 0x4D, 0x1A, 0x03}};

// Lists the class and name of each matching DMO in enumeration order. A DMOEnum that fails also
// yields an empty list, so tests that care about the error call DMOEnum directly.
std::vector<std::pair<CLSID, std::u16string>> Enumerate(REFGUID category, DWORD flags = 0, DWORD cIn = 0,
                                                        const DMO_PARTIAL_MEDIATYPE* pIn = nullptr) {
    std::vector<std::pair<CLSID, std::u16string>> out;
    IEnumDMO* e = nullptr;
    if (FAILED(DMOEnum(category, flags, cIn, pIn, 0, nullptr, &e))) return out;
    CLSID clsid;
    WCHAR* name = nullptr;
    // With a single item requested the fetched count may be null. The name is allocated for the
    // caller, so it is copied into the list and then freed in each round.
    while (e->Next(1, &clsid, &name, nullptr) == S_OK) {
        out.emplace_back(clsid, name);
        CoTaskMemFree(name);
    }
    e->Release();
    return out;
}

using RegistryKeys = QvxRegistryTest;
using RegistryStore = QvxRegistryTest;
using DmoRegistry = QvxRegistryTest;
using RegistryClasses = QvxRegistryTest;
using PlatformModules = QvxTest;

TEST_F(RegistryKeys, CreateOpenAndDisposition) {
    HKEY h = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Qvx\\One\\Two", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    RegCloseKey(h);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Qvx\\One", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    // Relative to an open key; the intermediate key was created on the way.
    HKEY hTwo = nullptr;
    EXPECT_EQ(RegOpenKeyExW(h, u"Two", 0, KEY_READ, &hTwo), ERROR_SUCCESS);
    RegCloseKey(hTwo);
    EXPECT_EQ(RegOpenKeyExW(h, u"Three", 0, KEY_READ, &hTwo), ERROR_FILE_NOT_FOUND);
    // hTwo still held the handle closed just above, so a null here shows that the failed open
    // cleared the output itself.
    EXPECT_EQ(hTwo, nullptr);
    RegCloseKey(h);
    // Predefined keys are separate trees.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Qvx"));
}

// Lookup ignores case for keys and values alike, while enumeration returns the spelling used when
// the key was first created, not that of a later open.
TEST_F(RegistryKeys, NamesCompareWithoutCaseAndKeepTheirSpelling) {
    ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, u"Qvx\\MixedCase"), ERROR_SUCCESS);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"qvx\\MIXEDCASE"));
    DWORD disposition = 0;
    HKEY h = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CLASSES_ROOT, u"QVX\\mixedcase", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disposition),
        ERROR_SUCCESS);
    // The path differs from the stored one only in case, so the create call must find the existing
    // key instead of adding a second one beside it.
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    ASSERT_EQ(SetString(h, u"Value", u"one"), ERROR_SUCCESS);
    ASSERT_EQ(SetString(h, u"VALUE", u"two"), ERROR_SUCCESS);  // the same value
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 1u);
    RegCloseKey(h);

    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Qvx", 0, KEY_READ, &h), ERROR_SUCCESS);
    // Opening the key as QVX\mixedcase above must not have renamed it.
    EXPECT_EQ(SubkeyNames(h), std::vector<std::u16string>{u"MixedCase"});
    RegCloseKey(h);
}

TEST_F(RegistryKeys, SubkeysEnumerateInCaseInsensitiveNameOrder) {
    // The names are created out of order, so the expected list cannot come from the order of
    // creation. Comparing raw characters would put Alpha2 before alpha, and folding to lower case
    // would put _under before the letters; only folding to upper case gives the order expected
    // below.
    const char16_t* created[] = {u"delta", u"Bravo", u"{b}", u"alpha", u"CHARLIE", u"Alpha2", u"_under", u"9"};
    for (const char16_t* name : created)
        ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, (u"Order\\" + std::u16string(name)).c_str()), ERROR_SUCCESS);
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Order", 0, KEY_READ, &h), ERROR_SUCCESS);
    // Upper-case order: digits, letters, then '_' (0x5F) and '{' (0x7B).
    const std::vector<std::u16string> expected = {u"9",       u"alpha", u"Alpha2", u"Bravo",
                                                  u"CHARLIE", u"delta", u"_under", u"{b}"};
    EXPECT_EQ(SubkeyNames(h), expected);

    WCHAR name[8];
    DWORD cch = 5;  // "Alpha2" needs 7 with the terminator
    EXPECT_EQ(RegEnumKeyExW(h, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // The capacity passed in counts the terminator (6 + 1), but the length handed back does not,
    // hence 6 below.
    cch = 7;
    EXPECT_EQ(RegEnumKeyExW(h, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(cch, 6u);
    EXPECT_EQ(std::u16string(name), u"Alpha2");
    cch = 8;
    // Eight keys have the indexes 0 to 7, so 8 is the first one past the end. The buffer is large
    // enough, which leaves the index as the only reason to fail.
    EXPECT_EQ(RegEnumKeyExW(h, 8, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(h);
}

TEST_F(RegistryKeys, StringValues) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Values", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // A new key has no default value until one is set, so asking for it is an error and not an
    // empty string.
    EXPECT_EQ(RegQueryValueExW(h, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(SetString(h, nullptr, u"default text"), ERROR_SUCCESS);
    ASSERT_EQ(SetString(h, u"Named", u"it's \u00e9t\u00e9 % \\ 100"), ERROR_SUCCESS);

    DWORD type = 0, cb = 0;
    ASSERT_EQ(RegQueryValueExW(h, u"", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);  // "" is the default
    EXPECT_EQ(type, DWORD(REG_SZ));
    // Sizes are in bytes with the terminator: 12 characters and the terminator make 13 * 2 = 26.
    EXPECT_EQ(cb, sizeof(u"default text"));
    WCHAR small[4];
    cb = sizeof(small);
    // The buffer holds 8 bytes and the value needs 26. The call fails but still reports the full
    // size in cb, which lets a caller allocate and ask again.
    EXPECT_EQ(RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(small), &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, sizeof(u"default text"));
    WCHAR text[64];
    cb = sizeof(text);
    ASSERT_EQ(RegQueryValueExW(h, u"named", nullptr, &type, reinterpret_cast<BYTE*>(text), &cb), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"it's \u00e9t\u00e9 % \\ 100");

    // The narrow functions see the same value as UTF-8.
    char narrow[64];
    cb = sizeof(narrow);
    ASSERT_EQ(RegQueryValueExA(h, "Named", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &cb), ERROR_SUCCESS);
    // Each U+00E9 becomes the two bytes C3 A9, so the narrow text is longer in bytes than the wide
    // one is in characters.
    EXPECT_STREQ(narrow, "it's \xc3\xa9t\xc3\xa9 % \\ 100");
    ASSERT_EQ(RegSetValueExA(h, "Narrow", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 4), ERROR_SUCCESS);
    cb = sizeof(text);
    ASSERT_EQ(RegQueryValueExW(h, u"Narrow", nullptr, &type, reinterpret_cast<BYTE*>(text), &cb), ERROR_SUCCESS);
    // The value was written as 4 narrow bytes and is read as 4 wide characters, 8 bytes,
    // terminator included.
    EXPECT_EQ(cb, sizeof(u"abc"));
    EXPECT_EQ(std::u16string(text), u"abc");

    // Deleting by another spelling removes the one value there is, so the second delete, with the
    // original spelling, finds nothing.
    EXPECT_EQ(RegDeleteValueW(h, u"NAMED"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(h, u"Named"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(h, u"Named", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
    RegCloseKey(h);
}

TEST_F(RegistryKeys, BinaryValuesKeepTheirBytes) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Values", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // NUL, newline, space, a byte above 0x7F and a percent sign are the kinds of byte that a store
    // made of text lines could most easily alter.
    const BYTE bytes[] = {0, 1, 0x0A, 0x20, 0xFF, 0x25};
    ASSERT_EQ(RegSetValueExW(h, u"bin", 0, REG_BINARY, bytes, sizeof(bytes)), ERROR_SUCCESS);
    // A string value that is not one terminated string stays byte for byte.
    const char16_t odd[] = {u'a', 0, u'b'};
    // These 6 bytes have a zero in the middle and none at the end. Treating them as a C string
    // would shorten them to "a" or append a terminator, and the size or the comparison below would
    // then differ.
    ASSERT_EQ(RegSetValueExW(h, u"odd", 0, REG_SZ, reinterpret_cast<const BYTE*>(odd), sizeof(odd)), ERROR_SUCCESS);
    // A null pointer is valid together with a size of zero. The value must exist afterwards with
    // no data, which differs from a value that was never set.
    ASSERT_EQ(RegSetValueExW(h, u"empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    BYTE out[16];
    DWORD type = 0, cb = sizeof(out);
    ASSERT_EQ(RegQueryValueExW(h, u"bin", nullptr, &type, out, &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_BINARY));
    // The lengths are passed explicitly because the first byte is zero, and a plain C string would
    // end there and compare as empty.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), cb), std::string(reinterpret_cast<const char*>(bytes), 6));
    cb = sizeof(out);
    ASSERT_EQ(RegQueryValueExW(h, u"odd", nullptr, &type, out, &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, sizeof(odd));
    EXPECT_EQ(memcmp(out, odd, sizeof(odd)), 0);
    cb = sizeof(out);
    ASSERT_EQ(RegQueryValueExW(h, u"empty", nullptr, &type, out, &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, 0u);
    RegCloseKey(h);
}

// RegDeleteKeyW removes only a key without subkeys, while RegDeleteTreeW takes the subkeys along.
// The handle to Tree\A\B is opened before its branch goes, so that it can be used on a deleted key
// afterwards.
TEST_F(RegistryKeys, DeletingKeys) {
    ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, u"Tree\\A\\B"), ERROR_SUCCESS);
    ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, u"Tree\\C"), ERROR_SUCCESS);
    HKEY hTree = nullptr, hB = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Tree", 0, KEY_ALL_ACCESS, &hTree), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(hTree, u"A\\B", 0, KEY_ALL_ACCESS, &hB), ERROR_SUCCESS);
    ASSERT_EQ(SetString(hTree, u"v", u"x"), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteKeyW(hTree, u"A"), ERROR_ACCESS_DENIED);  // has a subkey
    EXPECT_EQ(RegDeleteKeyW(hTree, u"Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(hTree, u"C"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(hTree, u"a"), ERROR_SUCCESS);
    // The tree was removed as "a" on the line before, so the original spelling must no longer find
    // it.
    EXPECT_EQ(RegDeleteTreeW(hTree, u"A"), ERROR_FILE_NOT_FOUND);
    // A handle to a deleted key says so.
    EXPECT_EQ(SetString(hB, u"v", u"x"), ERROR_KEY_DELETED);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"Tree"), (std::vector<std::string>{"K ", "V  [v] = x"}));

    // Without a subkey: the key itself is emptied and stays.
    ASSERT_EQ(CreateKey(hTree, u"D\\E"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(hTree, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"Tree"), std::vector<std::string>{"K "});
    // A predefined key cannot be deleted.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u""), ERROR_ACCESS_DENIED);
    RegCloseKey(hB);
    RegCloseKey(hTree);
}

TEST_F(RegistryKeys, HandlesAndArguments) {
    HKEY h = nullptr;
    // The handle gets only the rights asked for, even though this call creates the key. Writing a
    // value and creating a subkey through it must therefore both be refused.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Args", 0, nullptr, 0, KEY_READ, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(SetString(h, u"v", u"x"), ERROR_ACCESS_DENIED);  // opened for reading only
    HKEY hSub = nullptr;
    EXPECT_EQ(RegCreateKeyExW(h, u"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hSub, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    // A closed handle has to be recognised as such, both when it is closed again and when it is
    // used as the parent of an open.
    EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExW(h, u"x", 0, KEY_READ, &hSub), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Args", 0, nullptr, 0, KEY_READ, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    // The escaped literal spells a path with two separators in a row, which means an empty
    // component in the middle; that is rejected, unlike the single separator at the end of the
    // last case.
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"a\\\\b", 0, nullptr, 0, KEY_READ, nullptr, &hSub, nullptr),
              ERROR_BAD_PATHNAME);
    // The name is one character over the limit of 255 for a single key name. SubkeyNames relies on
    // that limit for its buffer of 256, terminator included.
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, std::u16string(256, u'k').c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                              &hSub, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Args\\", 0, nullptr, 0, KEY_READ, nullptr, &hSub, nullptr),
              ERROR_SUCCESS);  // one trailing separator is tolerated
    RegCloseKey(hSub);
}

// The child is forked after the parent's write, and then the parent reads after the child's. The
// exit code tells which half failed: 1 for a key of the parent not seen, 2 for a write that
// failed.
TEST_F(RegistryStore, SharedWithOtherProcesses) {
    ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, u"Shared\\FromParent"), ERROR_SUCCESS);
    pid_t child = Spawn([] {
        if (!KeyExists(HKEY_CLASSES_ROOT, u"Shared\\FromParent")) return 1;
        return CreateKey(HKEY_CLASSES_ROOT, u"Shared\\FromChild") == ERROR_SUCCESS ? 0 : 2;
    });
    ASSERT_EQ(Wait(child), 0);
    // The parent has used the store before, so it must notice the change made by the child and not
    // answer from what it read earlier.
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"Shared\\FromChild"));
}

// Two processes update the same store at once, each with a DMO call and a key creation per round.
// If an update were based on an outdated copy of the store, an entry added by one would vanish or
// one removed by the other would return, and the checks at the end would show it.
TEST_F(RegistryStore, ConcurrentWritersLoseNothing) {
    // Entries that the second writer takes out while the first adds its own.
    constexpr DWORD kCount = 40;
    // The old entries use the numbers 1000 to 1039 and the new ones 0 to 39, so the two writers
    // never touch the same DMO.
    for (DWORD i = 0; i < kCount; ++i)
        ASSERT_EQ(DMORegister(u"old", TestGuid(1000 + i), kCategory, 0, 0, nullptr, 0, nullptr), S_OK);
    ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, u"Sentinel"), ERROR_SUCCESS);

    pid_t adder = Spawn([] {
        for (DWORD i = 0; i < kCount; ++i) {
            if (FAILED(DMORegister(u"new", TestGuid(i), kCategory, 0, 0, nullptr, 0, nullptr))) return 1;
            if (CreateKey(HKEY_CLASSES_ROOT, (u"Adder\\" + Guid16(TestGuid(i))).c_str()) != ERROR_SUCCESS) return 2;
        }
        return 0;
    });
    pid_t remover = Spawn([] {
        for (DWORD i = 0; i < kCount; ++i) {
            if (FAILED(DMOUnregister(TestGuid(1000 + i), kCategory))) return 1;
            if (CreateKey(HKEY_CLASSES_ROOT, (u"Remover\\" + Guid16(TestGuid(i))).c_str()) != ERROR_SUCCESS) return 2;
        }
        return 0;
    });
    // Meanwhile every snapshot is a whole store.
    int adderStatus = -1, removerStatus = -1, reads = 0, failedReads = 0;
    // The parent keeps reading while either child runs. Sentinel exists before both start and
    // neither removes it, so a single miss means that a read met a store that was incomplete or
    // could not be read.
    while (adderStatus < 0 || removerStatus < 0) {
        ++reads;
        if (!KeyExists(HKEY_CLASSES_ROOT, u"Sentinel")) ++failedReads;
        Poll(adder, &adderStatus);
        Poll(remover, &removerStatus);
    }
    EXPECT_EQ(failedReads, 0) << "of " << reads << " reads";
    ASSERT_EQ(adderStatus, 0);
    ASSERT_EQ(removerStatus, 0);

    const auto listed = Enumerate(kCategory);
    // 40 entries at the start, 40 removed and 40 added leave 40. The names are checked as well,
    // because one lost removal and one lost addition would cancel out in the count.
    ASSERT_EQ(listed.size(), size_t(kCount));
    for (const auto& entry : listed) EXPECT_EQ(entry.second, u"new");
    for (DWORD i = 0; i < kCount; ++i) {
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"Adder\\" + Guid16(TestGuid(i))));
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"Remover\\" + Guid16(TestGuid(i))));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"DirectShow\\MediaObjects\\" + Guid16(TestGuid(1000 + i))));
    }
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"Sentinel"));
}

// Each kind of damage must be reported by reads, writes and deletions alike, and must not be taken
// for an empty registry: a writer that did so would replace the user's data with its own single
// key.
TEST_F(RegistryStore, DamagedStoreIsReportedAndKept) {
    ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, u"Precious\\Data"), ERROR_SUCCESS);
    const std::string good = ReadFile(StorePath());
    ASSERT_FALSE(good.empty());
    std::string flipped = good;
    // Turns the e of Precious into d (0x65 ^ 0x01 = 0x64). The record keeps its shape and length,
    // so the change cannot be noticed from the layout alone.
    flipped[flipped.find("Precious") + 2] ^= 0x01;
    const struct {
        const char* what;
        std::string content;
    } kDamage[] = {
        {"empty file", ""},
        {"not a store", "hello\n"},
        {"cut short", good.substr(0, good.size() / 2)},
        {"end record missing", good.substr(0, good.rfind("E "))},
        {"one bit changed", flipped},
        {"data after the end", good + "K HKEY_CLASSES_ROOT\\More\n"},
    };
    // The registry functions return the plain error code, while the DMO functions return the same
    // error wrapped as an HRESULT.
    const HRESULT corrupt = HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT);
    for (const auto& d : kDamage) {
        SCOPED_TRACE(d.what);
        WriteFile(StorePath(), d.content);
        HKEY h = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Precious", 0, KEY_READ, &h), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(CreateKey(HKEY_CLASSES_ROOT, u"Other"), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Precious"), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(DMORegister(u"x", TestGuid(1), kCategory, 0, 0, nullptr, 0, nullptr), corrupt);
        IEnumDMO* e = nullptr;
        EXPECT_EQ(DMOEnum(kCategory, 0, 0, nullptr, 0, nullptr, &e), corrupt);
        EXPECT_EQ(e, nullptr);
        // Writers leave the damaged store as it was.
        EXPECT_EQ(ReadFile(StorePath()), d.content);
    }
    // With the good bytes back, the same process can read the store again, so an earlier corrupt
    // result must not be remembered.
    WriteFile(StorePath(), good);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"Precious\\Data"));
}

TEST_F(RegistryStore, MissingStoreIsAnEmptyRegistryAndItsDirectoryIsCreated) {
    const std::string nested = TempDir() + "/a/b/registry";
    // Neither a nor b exists yet, so the first write has to create two levels of directories
    // before it can create the file.
    setenv("QVX_REGISTRY_FILE", nested.c_str(), 1);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID"));
    EXPECT_EQ(access(nested.c_str(), F_OK), -1);  // reading creates nothing
    ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, u"CLSID"), ERROR_SUCCESS);
    EXPECT_EQ(access(nested.c_str(), F_OK), 0);
}

TEST_F(RegistryStore, DefaultLocationIsUnderTheDataDirectory) {
    const char* home = getenv("HOME");
    const char* xdg = getenv("XDG_DATA_HOME");
    // An unset variable and an empty one look the same in the saved string, so this flag decides
    // at the end whether to restore or to unset.
    const bool hadXdg = xdg != nullptr;
    // The values are copied because setenv and unsetenv may invalidate the pointers that getenv
    // returned.
    const std::string savedHome = home ? home : "", savedXdg = xdg ? xdg : "";
    const struct {
        const char* what;
        const char* xdg;  // XDG_DATA_HOME below the temporary directory, or none
        std::string expected;
    } kCases[] = {
        {"XDG_DATA_HOME set", "/xdg", TempDir() + "/xdg/qvx/registry"},
        {"home directory", nullptr, TempDir() + "/.local/share/qvx/registry"},
    };
    // QVX_REGISTRY_FILE would take precedence over the default location, so it has to go first.
    // HOME is set for both cases, which makes the first one also show that XDG_DATA_HOME wins over
    // it.
    unsetenv("QVX_REGISTRY_FILE");
    setenv("HOME", TempDir().c_str(), 1);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.xdg)
            setenv("XDG_DATA_HOME", (TempDir() + c.xdg).c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        // A fatal assertion would leave the function here and skip the restoring of HOME and
        // XDG_DATA_HOME below, which later tests in this process would then inherit.
        EXPECT_EQ(CreateKey(HKEY_CLASSES_ROOT, u"Default"), ERROR_SUCCESS);
        EXPECT_EQ(access(c.expected.c_str(), F_OK), 0);
    }
    if (hadXdg)
        setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(RegistryStore, PathHookOverridesTheEnvironment) {
    const std::string other = TempDir() + "/other";
    QvxRegistrySetPath(other.c_str());
    ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, u"Hooked"), ERROR_SUCCESS);
    // Passing null withdraws the override, so the next lookup goes to the store that was in use
    // before and must not find the key. The key is then looked for in the text of the other file
    // directly.
    QvxRegistrySetPath(nullptr);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Hooked"));
    EXPECT_NE(ReadFile(other).find("Hooked"), std::string::npos);
}

TEST_F(DmoRegistry, RegisterEnumerateUnregister) {
    const GUID a = TestGuid(0xA), b = TestGuid(0xB), c = TestGuid(0xC);
    ASSERT_EQ(DMORegister(u"Charlie", c, kCategory, 0, 0, nullptr, 0, nullptr), S_OK);
    ASSERT_EQ(DMORegister(u"Alpha", a, kCategory, 0, 0, nullptr, 0, nullptr), S_OK);
    ASSERT_EQ(DMORegister(u"Bravo", b, DMOCATEGORY_AUDIO_EFFECT, 0, 0, nullptr, 0, nullptr), S_OK);
    ASSERT_EQ(DMORegister(u"Bravo", b, kCategory, 0, 0, nullptr, 0, nullptr), S_OK);

    // The registry's order: CLSID key names, whatever the order of registration.
    auto listed = Enumerate(kCategory);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].first, a);
    EXPECT_EQ(listed[0].second, u"Alpha");
    EXPECT_EQ(listed[1].first, b);
    EXPECT_EQ(listed[2].second, u"Charlie");
    // Three DMOs are registered through four calls, with Bravo in two categories. GUID_NULL stands
    // for any category, and Bravo must not be listed twice.
    EXPECT_EQ(Enumerate(GUID_NULL).size(), 3u);  // every DMO once
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"DirectShow\\MediaObjects\\" + Guid16(a)),
              (std::vector<std::string>{"K ", "V  [] = Alpha", "V  [InputTypes] = 3:0", "V  [OutputTypes] = 3:0"}));

    // Leaving one category keeps the DMO in the other.
    ASSERT_EQ(DMOUnregister(b, kCategory), S_OK);
    EXPECT_EQ(Enumerate(kCategory).size(), 2u);
    ASSERT_EQ(Enumerate(DMOCATEGORY_AUDIO_EFFECT).size(), 1u);
    // DMOGetName takes no buffer size; its contract is room for 80 characters.
    WCHAR name[80];
    ASSERT_EQ(DMOGetName(b, name), S_OK);
    EXPECT_EQ(std::u16string(name), u"Bravo");
    // This was the last category Bravo belonged to, so its own key under MediaObjects has to go as
    // well, not just the category's entry.
    ASSERT_EQ(DMOUnregister(b, DMOCATEGORY_AUDIO_EFFECT), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"DirectShow\\MediaObjects\\" + Guid16(b)));

    EXPECT_TRUE(FAILED(DMOUnregister(b, kCategory)));              // no longer registered
    EXPECT_TRUE(FAILED(DMOUnregister(TestGuid(0xD), kCategory)));  // never registered
    EXPECT_TRUE(FAILED(DMOGetName(b, name)));
    EXPECT_EQ(DMORegister(nullptr, a, kCategory, 0, 0, nullptr, 0, nullptr), E_POINTER);
}

TEST_F(DmoRegistry, EnumeratorNextSkipResetClone) {
    // The numbers 0 to 2 give class keys in that order, so the enumerator's position can be read
    // off the class it returns.
    for (DWORD i = 0; i < 3; ++i)
        ASSERT_EQ(DMORegister((u"dmo" + std::u16string(1, char16_t(u'0' + i))).c_str(), TestGuid(i), kCategory, 0, 0,
                              nullptr, 0, nullptr),
                  S_OK);
    IEnumDMO* e = nullptr;
    ASSERT_EQ(DMOEnum(kCategory, 0, 0, nullptr, 0, nullptr, &e), S_OK);
    CLSID ids[4];
    WCHAR* names[4] = {};
    DWORD fetched = 0;
    ASSERT_EQ(e->Next(2, ids, names, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(ids[1], TestGuid(1));
    EXPECT_EQ(std::u16string(names[1]), u"dmo1");
    CoTaskMemFree(names[0]);
    CoTaskMemFree(names[1]);

    IEnumDMO* clone = nullptr;
    // Cloned after two of the three entries have been taken, so the copy stands at the third. The
    // original then runs to its end without moving the clone.
    ASSERT_EQ(e->Clone(&clone), S_OK);
    // Four are requested and one is left. S_FALSE means fewer than requested, not nothing, so the
    // fetched count has to be looked at too.
    ASSERT_EQ(e->Next(4, ids, nullptr, &fetched), S_FALSE);  // names are optional
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(ids[0], TestGuid(2));
    EXPECT_EQ(e->Next(1, ids, nullptr, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);

    // The clone goes on from where the original was.
    ASSERT_EQ(clone->Next(1, ids, nullptr, nullptr), S_OK);
    EXPECT_EQ(ids[0], TestGuid(2));
    clone->Release();

    ASSERT_EQ(e->Reset(), S_OK);
    // Of three entries the first Skip passes two. The second finds only one left and answers
    // S_FALSE, which is why Reset is needed before going on.
    EXPECT_EQ(e->Skip(2), S_OK);
    EXPECT_EQ(e->Skip(2), S_FALSE);
    ASSERT_EQ(e->Reset(), S_OK);

    // Out of memory for the second name: nothing handed out, nothing consumed.
    QvxTaskMemFailAfter(2);
    EXPECT_EQ(e->Next(2, ids, names, &fetched), E_OUTOFMEMORY);
    // names[0] still held the pointer freed above, so null here shows that the call cleared it and
    // a caller would not free it twice.
    EXPECT_EQ(names[0], nullptr);
    EXPECT_EQ(fetched, 0u);
    // The first entry comes back, so the failed call did not advance. No names are requested, and
    // so no allocation for them is involved.
    ASSERT_EQ(e->Next(1, ids, nullptr, nullptr), S_OK);
    EXPECT_EQ(ids[0], TestGuid(0));
    e->Release();
}

TEST_F(DmoRegistry, KeyedAndTypeFilters) {
    const DMO_PARTIAL_MEDIATYPE pcm = {MEDIATYPE_Audio, MEDIASUBTYPE_PCM};
    const DMO_PARTIAL_MEDIATYPE video = {MEDIATYPE_Video, GUID_NULL};
    ASSERT_EQ(DMORegister(u"audio", TestGuid(1), kCategory, 0, 1, &pcm, 1, &pcm), S_OK);
    ASSERT_EQ(DMORegister(u"keyed", TestGuid(2), kCategory, DMO_REGISTERF_IS_KEYED, 0, nullptr, 0, nullptr), S_OK);
    // The keyed DMO is left out unless the caller asks for keyed ones, so only the entry named
    // audio is counted.
    EXPECT_EQ(Enumerate(kCategory).size(), 1u);
    EXPECT_EQ(Enumerate(kCategory, DMO_ENUMF_INCLUDE_KEYED).size(), 2u);
    const DMO_PARTIAL_MEDIATYPE anyAudio = {MEDIATYPE_Audio, GUID_NULL};
    // A null subtype in the request matches any subtype of that major type, so the PCM
    // registration qualifies, whereas the video request below differs in the major type.
    EXPECT_EQ(Enumerate(kCategory, 0, 1, &anyAudio).size(), 1u);
    EXPECT_EQ(Enumerate(kCategory, 0, 1, &video).size(), 0u);

    ULONG cIn = 0, cOut = 0;
    DMO_PARTIAL_MEDIATYPE in[2], out[2];
    ASSERT_EQ(DMOGetTypes(TestGuid(1), 2, &cIn, in, 2, &cOut, out), S_OK);
    EXPECT_EQ(cIn, 1u);
    EXPECT_EQ(in[0].subtype, MEDIASUBTYPE_PCM);
    // Re-registering without the flag makes the DMO visible.
    ASSERT_EQ(DMORegister(u"keyed", TestGuid(2), kCategory, 0, 0, nullptr, 0, nullptr), S_OK);
    EXPECT_EQ(Enumerate(kCategory).size(), 2u);
}

TEST_F(DmoRegistry, FailureHookLeavesTheRegistryAlone) {
    // The hook makes registration calls return the given error until it is set to S_OK again. It
    // applies to DMOUnregister too, and the entry must survive that refused call.
    QvxDmoFailRegistration(E_ACCESSDENIED);
    EXPECT_EQ(DMORegister(u"x", TestGuid(1), kCategory, 0, 0, nullptr, 0, nullptr), E_ACCESSDENIED);
    QvxDmoFailRegistration(S_OK);
    ASSERT_EQ(DMORegister(u"x", TestGuid(1), kCategory, 0, 0, nullptr, 0, nullptr), S_OK);
    QvxDmoFailRegistration(E_ACCESSDENIED);
    EXPECT_EQ(DMOUnregister(TestGuid(1), kCategory), E_ACCESSDENIED);
    QvxDmoFailRegistration(S_OK);
    EXPECT_EQ(Enumerate(kCategory).size(), 1u);
}

// Module handles and file names.
TEST_F(PlatformModules, HandlesAndFileNames) {
    HMODULE hMain = nullptr, hPlatform = nullptr;
    // The address of any function identifies the module that contains it: one from this program
    // and one from the platform library. With the unchanged-refcount flag no reference is taken,
    // so none has to be released.
    ASSERT_TRUE(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&ReadFile), &hMain));
    EXPECT_EQ(hMain, GetModuleHandleW(nullptr));
    ASSERT_TRUE(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&RegOpenKeyExW), &hPlatform));
    EXPECT_NE(hPlatform, hMain);

    char exe[PATH_MAX];
    // The link is resolved first because the module's file name is compared as a full path to the
    // real file.
    ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
    WCHAR wide[PATH_MAX];
    DWORD n = GetModuleFileNameW(nullptr, wide, PATH_MAX);
    EXPECT_EQ(ToUtf8(std::u16string(wide, n)), exe);
    char narrow[PATH_MAX];
    n = GetModuleFileNameA(hPlatform, narrow, PATH_MAX);
    ASSERT_GT(n, 0u);
    EXPECT_NE(std::string(narrow).find("libqvxplatform"), std::string::npos);
    EXPECT_EQ(narrow[0], '/');
    // Too small: truncated, terminated, the buffer size returned.
    n = GetModuleFileNameW(hPlatform, wide, 4);
    // The room for 4 characters holds 3 of the path and the terminator. The return value equals
    // the buffer size, which is how a caller recognises truncation.
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(wide[3], 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

    HMODULE hNone = nullptr;
    // A stack address lies in no loaded module, so it serves both as an address without an owner
    // and as an invalid handle.
    int onStack = 0;
    EXPECT_FALSE(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&onStack), &hNone));
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&onStack), wide, PATH_MAX), 0u);
}

// Resources of the test program itself.
const BYTE kResourceBytes[] = {'h', 'i', 0, '!'};
// Type and name can each be text or a number, and the number counts where the text is null. The
// first entry has a type by name with the id 101, the second the type number 10 with a name; the
// second covers only the first 2 bytes of the data.
const QvxResourceEntry kResources[] = {
    {"REGISTRY", 0, nullptr, 101, kResourceBytes, sizeof(kResourceBytes)},
    {nullptr, 10, "NAMED", 0, kResourceBytes, 2},
};

TEST_F(PlatformModules, ResourcesRegisteredByAModule) {
    // The same pointer given here first is what QvxUnregisterModuleResources takes later. The
    // lookups below find the table under the handle of the main program and under a null handle.
    ASSERT_TRUE(QvxRegisterModuleResources(kResources, kResources, 2));
    HMODULE hSelf = GetModuleHandleW(nullptr);
    HRSRC hRes = FindResourceW(hSelf, MAKEINTRESOURCEW(101), u"registry");  // type names ignore case
    ASSERT_NE(hRes, nullptr);
    EXPECT_EQ(SizeofResource(hSelf, hRes), 4u);
    const void* data = LockResource(LoadResource(hSelf, hRes));
    EXPECT_EQ(memcmp(data, kResourceBytes, 4), 0);
    EXPECT_NE(FindResourceA(nullptr, "#101", "REGISTRY"), nullptr);  // "#n" is the id n
    EXPECT_NE(FindResourceA(nullptr, "named", MAKEINTRESOURCEA(10)), nullptr);
    // The error tells which part of the lookup failed: a known type without this id gives the name
    // error, while an unknown type gives the type error even though the id 101 exists elsewhere.
    EXPECT_EQ(FindResourceW(hSelf, MAKEINTRESOURCEW(102), u"REGISTRY"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(FindResourceW(hSelf, MAKEINTRESOURCEW(101), u"OTHER"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
    // The table is withdrawn again, and a lookup that succeeded above must now fail.
    QvxUnregisterModuleResources(kResources);
    EXPECT_EQ(FindResourceW(hSelf, MAKEINTRESOURCEW(101), u"REGISTRY"), nullptr);
}

// Classes the registry names a module for; the real module is loaded in the
// registration tests.
TEST_F(RegistryClasses, FailuresOfRegisteredServers) {
    const CLSID clsid = TestGuid(0x77);
    // Starts as a non-null junk pointer, so the null check after the first failure proves that
    // CoCreateInstance cleared it.
    IUnknown* p = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(p, nullptr);

    const std::u16string key = u"CLSID\\" + Guid16(clsid) + u"\\InprocServer32";
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // The key exists but has no default value, which counts as a class that is not registered and
    // not as a module that failed to load.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
              REGDB_E_CLASSNOTREG);  // no module named

    const std::string text = TempDir() + "/text.so";
    WriteFile(text, "not a module\n");
    const struct {
        const char* what;
        std::u16string module;
        HRESULT expected;
    } kCases[] = {
        {"missing file", u"/nonexistent/module.so", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"not a module", std::u16string(text.begin(), text.end()), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"no DllGetClassObject", u"libm.so.6", CO_E_ERRORINDLL},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Each round overwrites the default value of the same key, so the module name has to be
        // read from the registry afresh for each creation.
        ASSERT_EQ(SetString(h, nullptr, c.module), ERROR_SUCCESS);
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
                  c.expected);
        EXPECT_EQ(p, nullptr);
        // libm loads but lacks the entry point, so this also checks that a module opened in vain
        // is not left counted as a loaded server.
        EXPECT_EQ(QvxLoadedServerCount(), 0);
    }
    // Only in-process servers are looked for.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
              REGDB_E_CLASSNOTREG);
    RegCloseKey(h);
}

}  // namespace

// With operator new failing at each step in turn, the stand-ins answer as the
// real calls do when memory runs out, and a call that succeeds is whole.
TEST_F(DmoRegistry, StandInsOutOfMemoryAnswerWithTheirCallsOwnConvention) {
    // The steps of one call share the variables below by reference: run stores its result there,
    // failedAsDocumented judges it, and undo releases what a successful run made. They must
    // therefore be invoked in that order, before the next run overwrites the values.
    struct Case {
        const char* call;
        std::function<bool()> run;   // true: the call succeeded
        std::function<bool()> failedAsDocumented;
        std::function<void()> undo;
    };
    HKEY hKey = nullptr;
    HWND hWnd = nullptr;
    HFONT hFont = nullptr;
    IEnumDMO* pEnum = nullptr;
    auto lastErrorIsNoMemory = [] { return GetLastError() == ERROR_NOT_ENOUGH_MEMORY; };
    LSTATUS rc = ERROR_SUCCESS;
    HRESULT hr = S_OK;
    const Case cases[] = {
        {"RegCreateKeyExW",
         [&] {
             // Three nested keys are created by one call, so memory can run out partway along the
             // path. The undo step removes the whole tree, which makes each later run create it
             // from nothing again.
             rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, u"QvxOom\\Deep\\Key", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey,
                                  nullptr);
             return rc == ERROR_SUCCESS;
         },
         [&] { return rc == ERROR_OUTOFMEMORY; },
         [&] {
             RegCloseKey(hKey);
             RegDeleteTreeW(HKEY_CLASSES_ROOT, u"QvxOom");
         }},
        {"DMORegister",
         [&] {
             hr = DMORegister(u"Oom Dmo", kCategory, kCategory, 0, 0, nullptr, 0, nullptr);
             return hr == S_OK;
         },
         [&] { return hr == E_OUTOFMEMORY; }, [&] { DMOUnregister(kCategory, kCategory); }},
        {"DMOEnum",
         [&] {
             hr = DMOEnum(kCategory, 0, 0, nullptr, 0, nullptr, &pEnum);
             return hr == S_OK;
         },
         [&] { return hr == E_OUTOFMEMORY && !pEnum; }, [&] { pEnum->Release(); }},
        {"CreateWindowExW",
         [&] {
             hWnd = CreateWindowExW(0, u"ListBox", u"oom", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
             return hWnd != nullptr;
         },
         lastErrorIsNoMemory, [&] { DestroyWindow(hWnd); }},
        {"CreateFontIndirectW",
         [&] {
             LOGFONTW lf = {};
             lf.lfHeight = -12;
             hFont = CreateFontIndirectW(&lf);
             return hFont != nullptr;
         },
         lastErrorIsNoMemory, [&] { DeleteObject(hFont); }},
        {"a batch",
         [&] {
             // Beginning a batch returns nothing, so running out of memory there shows only in the
             // result of the end call. That call is made on each path, even after a failed key
             // creation, so that no open batch is left behind for the next round.
             QvxRegistryBeginBatch();
             HKEY h = nullptr;
             rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, u"QvxOomBatch", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                                  nullptr);
             if (rc == ERROR_SUCCESS) {
                 const DWORD v = 7;
                 rc = RegSetValueExW(h, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
                 RegCloseKey(h);
             }
             const LONG rcEnd = QvxRegistryEndBatch();
             // The first error is kept, and the result of the end call counts only if the calls
             // inside the batch succeeded.
             if (rc == ERROR_SUCCESS) rc = rcEnd;
             return rc == ERROR_SUCCESS;
         },
         // Without memory for the batch itself the calls ran alone, and the end says there was none.
         [&] { return rc == ERROR_OUTOFMEMORY || rc == ERROR_INVALID_FUNCTION; },
         [&] { RegDeleteTreeW(HKEY_CLASSES_ROOT, u"QvxOomBatch"); }},
        {"MultiByteToWideChar",
         [] {
             WCHAR out[16];
             // Converts exactly the 8 bytes of "a longer" without a terminator, so success is a
             // count of 8.
             return MultiByteToWideChar(CP_ACP, 0, "a longer text to convert", 8, out, 16) == 8;
         },
         lastErrorIsNoMemory, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        bool done = false;
        // Fails the k-th allocation of a run, with k going up until a run succeeds without
        // reaching it. A call with three allocations fails for k = 1, 2 and 3 and is finished at k
        // = 4. The upper bound only stops a call that never gets there, which the check after the
        // loop reports.
        for (long k = 1; k < 10000 && !done; ++k) {
            const long before = QvxNewLiveBlocks();
            // Clears the error code so that one left by an earlier round cannot pass for the
            // answer of this call.
            SetLastError(0);
            QvxFailNewAfter(k);
            bool ok = false;
            try {
                ok = c.run();
            } catch (...) {
                // Disarmed before the failure is reported, because building the message may
                // allocate too.
                QvxNewFailureDisarm();
                FAIL() << "an exception escaped at allocation " << k;
            }
            // Asked before disarming, since it tells whether the armed failure was used up during
            // the run.
            const bool hit = !QvxNewFailurePending();
            QvxNewFailureDisarm();
            if (ok) {
                // Runs with the failure disarmed, so the clean-up cannot itself run out of memory
                // on purpose.
                c.undo();
                done = !hit;   // an allocation that failed and was recovered from is fine too
                continue;
            }
            EXPECT_TRUE(c.failedAsDocumented()) << "allocation " << k;
            // A failed call must have given back each block it took before the failure, so the
            // count has to equal the one from before the run.
            EXPECT_EQ(QvxNewLiveBlocks(), before) << "allocation " << k;
        }
        EXPECT_TRUE(done);
    }
    // A list box that cannot store an item says so.
    HWND hList = CreateWindowExW(0, u"ListBox", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hList, nullptr);
    // Armed only after the window exists, so the allocation that fails is the first one made for
    // adding the item. The count of 0 below shows that no half-added entry remains.
    QvxFailNewAfter(1);
    EXPECT_EQ(SendMessageA(hList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("an item too long to fit inline")),
              LB_ERRSPACE);
    QvxNewFailureDisarm();
    EXPECT_EQ(SendMessageA(hList, LB_GETCOUNT, 0, 0), 0);
    DestroyWindow(hList);
}
