// qvxregsvr: registers or unregisters an in-process server module.
//
//   qvxregsvr [/u] [/s] [--] <module path>
//
// Loads the module, calls its DllRegisterServer (or DllUnregisterServer with
// /u) and reports the outcome; /s reports nothing. Exit status 0 on success,
// 1 when the module cannot be loaded, lacks the entry point or the entry
// point fails, 2 for a wrong command line.
#include "support/sdk.h"

#include <qvx_platform_hooks.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kUsage[] =
    "usage: qvxregsvr [/u] [/s] [--] <module path>\n"
    "  /u  unregister the module (calls DllUnregisterServer)\n"
    "  /s  silent: report nothing, only set the exit status\n";

typedef HRESULT(STDAPICALLTYPE* EntryPoint)(void);

bool IsOption(const char* arg, char letter) {
    return (arg[0] == '/' || arg[0] == '-') && (arg[1] == letter || arg[1] == letter - 'a' + 'A') && arg[2] == 0;
}

// "-x", or "/x" with one letter: an option; "/dir/file" is a path.
bool IsUnknownOption(const char* arg) { return (arg[0] == '-' && arg[1]) || (arg[0] == '/' && arg[1] && !arg[2]); }

}  // namespace

// A wrong command line: what is wrong, then the usage.
static int Usage(const std::string& why) {
    fprintf(stderr, "qvxregsvr: %s\n%s", why.c_str(), kUsage);
    return 2;
}

int main(int argc, char** argv) {
    bool unregister = false, silent = false;
    const char* path = nullptr;
    bool fOptionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        if (!fOptionsEnd && !strcmp(argv[i], "--")) {
            fOptionsEnd = true;   // what follows is the path, even with a leading dash
        } else if (fOptionsEnd) {
            if (path) return Usage(std::string("give one module, not ") + path + " and " + argv[i]);
            path = argv[i];
        } else if (IsOption(argv[i], 'u')) {
            unregister = true;
        } else if (IsOption(argv[i], 's')) {
            silent = true;
        } else if (IsUnknownOption(argv[i])) {
            return Usage(std::string("unknown option ") + argv[i] + " (a module path that starts with a dash goes after --)");
        } else if (path) {
            return Usage(std::string("give one module, not ") + path + " and " + argv[i]);
        } else {
            path = argv[i];
        }
    }
    if (!path) return Usage("no module given");

    // A bare file name means the file in the current directory, not a search.
    std::string file = path;
    if (file.find('/') == std::string::npos) file = "./" + file;
    const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";

    HMODULE hModule = LoadLibraryA(file.c_str());
    if (!hModule) {
        const DWORD err = GetLastError();
        if (!silent) {
            // The system loader's own reason, without its line break.
            char text[1024];
            DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text,
                                     sizeof(text), nullptr);
            while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
            fprintf(stderr, "qvxregsvr: %s could not be loaded: %.*s (error %u).\n", path, int(n), text, unsigned(err));
        }
        return 1;
    }
    // Through a generic function type: the entry's real type differs from FARPROC.
    EntryPoint entry = reinterpret_cast<EntryPoint>(reinterpret_cast<void (*)()>(GetProcAddress(hModule, entryName)));
    if (!entry) {
        if (!silent) fprintf(stderr, "qvxregsvr: %s has no entry point %s.\n", path, entryName);
        FreeLibrary(hModule);
        return 1;
    }

    // The whole registration is one update of the registry store, so that
    // registrations running at once do not undo each other's keys halfway.
    CoInitialize(nullptr);
    QvxRegistryBeginBatch();
    HRESULT hr = entry();
    const LONG rcStore = QvxRegistryEndBatch();
    if (SUCCEEDED(hr) && rcStore != ERROR_SUCCESS) hr = HRESULT_FROM_WIN32(DWORD(rcStore));
    CoUninitialize();
    FreeLibrary(hModule);

    if (FAILED(hr)) {
        if (!silent) fprintf(stderr, "qvxregsvr: %s in %s failed with 0x%08X.\n", entryName, path, unsigned(hr));
        return 1;
    }
    if (!silent) printf("%s in %s succeeded.\n", entryName, path);
    return 0;
}
