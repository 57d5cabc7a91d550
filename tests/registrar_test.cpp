// Tests of the registry-script registrar: what register and unregister mode
// do with each kind of entry, quoting and replacement, and scripts that do
// not parse.
#include "kit/TempRegistry.h"

#include <unistd.h>

#include <fstream>

#include "support/Registrar.h"

namespace {

using Registrar = QvxRegistryTest;

// The size travels with the text, so a NUL inside a script reaches the parser instead of cutting
// the script short; one malformed case depends on that.
HRESULT RunScript(const std::string& script, BOOL fRegister, const QvxRegistrarReplacement* pRepl = nullptr,
                  size_t cRepl = 0) {
    return QvxRunRegistryScript(script.data(), script.size(), fRegister, pRepl, cRepl);
}

// The value argument is the name of the value to add, not its data, which is fixed as "planted";
// with nullptr just the key is created or opened. A failed assertion leaves this helper, but the
// calling test goes on.
void Plant(const char16_t* path, const char16_t* value = nullptr) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    if (value) {
        const std::u16string text = u"planted";
        // The size is in bytes and includes the terminator: 7 characters plus the NUL, times 2,
        // gives 16.
        ASSERT_EQ(RegSetValueExW(h, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 DWORD((text.size() + 1) * 2)),
                  ERROR_SUCCESS);
    }
    RegCloseKey(h);
}

typedef std::vector<std::string> Lines;

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Keep is marked to survive unregistering while its value and child are not. Path has no mark but
// holds a key that has one, so it is the unmarked parent that must stay. Plain and Forced differ
// in what registering does to content already there.
const char kMarks[] =
    "HKCR\r\n"
    "{\r\n"
    "\tNoRemove Keep\r\n"
    "\t{\r\n"
    "\t\tval Gone = s 'v'\r\n"
    "\t\tUnmarked { Child }\r\n"
    "\t}\r\n"
    "\tPlain = s 'p' { Inner }\r\n"
    "\tForceRemove Forced = s 'f' { Sub }\r\n"
    "\tPath { NoRemove Stays }\r\n"
    "}\r\n";

TEST_F(Registrar, RegisterCreatesEverything) {
    ASSERT_EQ(RunScript(kMarks, TRUE), S_OK);
    // In a dump, "K " alone is the dumped key, the other paths are relative to it, and a value
    // shows its name in brackets, so [] is the default value.
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"Keep"),
              (Lines{"K ", "V  [Gone] = v", "K \\Unmarked", "K \\Unmarked\\Child"}));
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"Plain"), (Lines{"K ", "V  [] = p", "K \\Inner"}));
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"Forced"), (Lines{"K ", "V  [] = f", "K \\Sub"}));
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"Path"), (Lines{"K ", "K \\Stays"}));
}

TEST_F(Registrar, RegisterReplacesForceRemoveKeysAndAddsToOthers) {
    Plant(u"Forced\\Old", u"old");
    Plant(u"Plain\\Old", u"old");
    ASSERT_EQ(RunScript(kMarks, TRUE), S_OK);
    // ForceRemove takes Old away before the key is filled again, while the same planted content
    // under Plain stays beside the script's own entries.
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"Forced"), (Lines{"K ", "V  [] = f", "K \\Sub"}));
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"Plain"),
              (Lines{"K ", "V  [] = p", "K \\Inner", "K \\Old", "V \\Old [old] = planted"}));
}

TEST_F(Registrar, UnregisterKeepsOnlyNoRemoveKeysAndThePathToThem) {
    ASSERT_EQ(RunScript(kMarks, TRUE), S_OK);
    // Content that others added.
    Plant(u"Keep\\Other", u"theirs");
    Plant(u"Plain\\Extra", u"theirs");
    Plant(u"Forced\\Extra");
    Plant(u"Path\\Extra");
    Plant(u"Path\\Stays\\Extra");
    ASSERT_EQ(RunScript(kMarks, FALSE), S_OK);
    // The value Gone and the tree under Unmarked go, but Other stays because the script does not
    // name it.
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"Keep"), (Lines{"K ", "K \\Other", "V \\Other [theirs] = planted"}));
    // With no NoRemove key below it, an unmarked key goes with its whole tree, foreign content
    // included.
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"Plain"), Lines{"missing"});
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"Forced"), Lines{"missing"});
    // Path is kept as the way to Stays, and a kept key loses just what the script names, so both
    // Extra keys survive.
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"Path"), (Lines{"K ", "K \\Extra", "K \\Stays", "K \\Stays\\Extra"}));

    // Unregistering what is not there is no failure.
    EXPECT_EQ(RunScript(kMarks, FALSE), S_OK);
}

TEST_F(Registrar, QuotingAndReplacement) {
    const char script[] =
        "HKEY_CLASSES_ROOT {\n"
        "  'It''s {a} key' = s 'say ''hi'' '\n"
        "  {\n"
        "    val 'Value name' = s ''\n"
        "    val Path = s '%MODULE%'\n"
        "    val Percent = s '100% %OTHER% %%'\n"
        "  }\n"
        "}\n";
    // The value is inserted as it is and not scanned again.
    const QvxRegistrarReplacement repl[] = {{u"MODULE", u"/dir/it''s %MODULE%"}, {u"OTHER", u"x"}};
    // The doubled quote in MODULE's value comes out single, so a caller must double the quotes in
    // a value it passes. In '100% %OTHER% %%' the lone % and the pair %% name no replacement and
    // stay, which gives 100% x %%.
    ASSERT_EQ(RunScript(script, TRUE, repl, 2), S_OK);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"It's {a} key"),
              (Lines{"K ", "V  [] = say 'hi' ", "V  [Value name] = ", "V  [Path] = /dir/it's %MODULE%",
                     "V  [Percent] = 100% x %%"}));
    ASSERT_EQ(RunScript(script, FALSE, repl, 2), S_OK);
    EXPECT_EQ(DumpRegistryKey(HKEY_CLASSES_ROOT, u"It's {a} key"), Lines{"missing"});
}

TEST_F(Registrar, MalformedScriptsChangeNothing) {
    const struct {
        const char* what;
        // A std::string keeps the NUL case at its full 15 characters. The nesting case is
        // balanced, one root brace and 100 more against 101 closing ones, so depth is its only
        // error.
        std::string script;
    } kCases[] = {
        {"no root", "{ Made }"},
        {"unknown root", "HKXX { Made }"},
        {"root without a body", "HKCR Made"},
        {"unclosed body", "HKCR { Made "},
        {"unclosed after a complete root", "HKCR { Made } HKCR {"},
        {"stray closing brace", "HKCR { Made } }"},
        {"unterminated string", "HKCR { Made = s 'text }"},
        {"text glued to a string", "HKCR { 'Made'x }"},
        {"quote inside a word", "HKCR { Ma'de }"},
        {"assignment without type", "HKCR { Made = 'x' }"},
        {"unknown type", "HKCR { Made = d '1' }"},
        {"unquoted data", "HKCR { Made = s text }"},
        {"missing data", "HKCR { Made = s }"},
        {"val without name", "HKCR { Made { val = s 'x' } }"},
        {"val without assignment", "HKCR { Made { val V } }"},
        {"val with a body", "HKCR { Made { val V = s 'x' { } } }"},
        {"mark without key", "HKCR { Made NoRemove }"},
        {"empty key name", "HKCR { Made '' }"},
        {"separator in key name", "HKCR { Made\\Sub }"},
        {"key name too long", "HKCR { Made " + std::string(256, 'k') + " }"},
        {"nested too deep", "HKCR { " + Repeat("K { ", 100) + Repeat("} ", 101)},
        {"not UTF-8", "HKCR { Made \xff }"},
        {"NUL inside", std::string("HKCR { Made \0 }", 15)},
    };
    // The case with a complete first root shows that the whole text must parse before any of it is
    // applied.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RunScript(c.script, TRUE), QVX_E_BADSCRIPT);
        EXPECT_EQ(RunScript(c.script, FALSE), QVX_E_BADSCRIPT);
    }
    // Nothing was written at all.
    EXPECT_EQ(access(StorePath().c_str(), F_OK), -1);
    // An empty script and a root with an empty body are valid and simply do nothing.
    EXPECT_EQ(RunScript("", TRUE), S_OK);
    EXPECT_EQ(RunScript(" HKCR { } ", TRUE), S_OK);
}

TEST_F(Registrar, RegistryFailuresAreReturned) {
    ASSERT_EQ(RunScript("HKCR { A }", TRUE), S_OK);
    // The temporary stream is closed at the end of this statement, so the damage is on disk before
    // the next script runs.
    std::ofstream(StorePath(), std::ios::trunc) << "damaged";
    const HRESULT corrupt = HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT);
    // The three scripts cover creating a key, deleting one, and deleting before creating; each
    // must pass the registry's error on.
    EXPECT_EQ(RunScript("HKCR { B }", TRUE), corrupt);
    EXPECT_EQ(RunScript("HKCR { A }", FALSE), corrupt);
    EXPECT_EQ(RunScript("HKCR { ForceRemove A }", TRUE), corrupt);
}

TEST_F(Registrar, ScriptResourceMustExist) {
    // The test program carries no registry scripts.
    EXPECT_EQ(QvxUpdateRegistryFromResource(GetModuleHandleW(nullptr), 101, TRUE),
              HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
}

}  // namespace
