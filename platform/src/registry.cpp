// The Reg* functions over the registry store.
//
// A key handle names a key by its path, not by a node: every call loads the
// store afresh (or updates it under the writers' lock), so changes made by
// other processes are seen at once. A handle whose key has since been
// deleted gives ERROR_KEY_DELETED.
#include <new>
#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>

#include "nomemory.h"
#include "registry_store.h"
#include "text.h"

namespace {

using qvx::reg::Key;
using qvx::reg::Tree;

// What a non-predefined HKEY points to. It holds names and no node of the store, so it survives
// any reload and merely stops resolving once the key is gone.
struct KeyHandle {
    // One of the store's root numbers, as PredefinedRoot returns them.
    int root;
    std::vector<std::u16string> path;
    // The rights asked for at opening. They are checked when the handle is used, not when it is
    // made.
    REGSAM access;
};

// Guards Handles and the lifetime of the objects in it. It is never destroyed, so registry calls
// made during process shutdown still work.
std::mutex& HandleLock() {
    // In place: no heap allocation that could fail and throw on first use.
    alignas(std::mutex) static unsigned char lockStorage[sizeof(std::mutex)];
    static std::mutex* lock = new (lockStorage) std::mutex;
    return *lock;
}

// The handles now open. An HKEY from a caller is looked up here by address before it is followed,
// so a closed or made-up one is reported and not read.
std::set<KeyHandle*>& Handles() {
    using HandleSet = std::set<KeyHandle*>;
    alignas(HandleSet) static unsigned char handlesStorage[sizeof(HandleSet)];
    static HandleSet* handles = new (handlesStorage) HandleSet;
    return *handles;
}

// Predefined keys are fixed values, not pointers to a KeyHandle; -1 tells the caller to look in
// Handles.
int PredefinedRoot(HKEY hKey) {
    if (hKey == HKEY_CLASSES_ROOT) return qvx::reg::kClassesRoot;
    if (hKey == HKEY_CURRENT_USER) return qvx::reg::kCurrentUser;
    if (hKey == HKEY_LOCAL_MACHINE) return qvx::reg::kLocalMachine;
    if (hKey == HKEY_USERS) return qvx::reg::kUsers;
    if (hKey == HKEY_CURRENT_CONFIG) return qvx::reg::kCurrentConfig;
    return -1;
}

// A copy of what hKey names.
LONG Resolve(HKEY hKey, KeyHandle* out) {
    // Predefined keys need no lock and carry all rights, with an empty path from their root.
    int root = PredefinedRoot(hKey);
    if (root >= 0) {
        *out = KeyHandle{root, {}, KEY_ALL_ACCESS};
        return ERROR_SUCCESS;
    }
    // The copy is made under the lock, so another thread may close the handle straight afterwards
    // without disturbing a call in progress.
    std::lock_guard<std::mutex> guard(HandleLock());
    KeyHandle* h = reinterpret_cast<KeyHandle*>(hKey);
    if (!hKey || Handles().count(h) == 0) return ERROR_INVALID_HANDLE;
    *out = *h;
    return ERROR_SUCCESS;
}

// Makes an open handle, which RegCloseKey later frees.
HKEY NewHandle(KeyHandle handle) {
    // The store keeps no permissions that could narrow this, so it becomes full access.
    if (handle.access & MAXIMUM_ALLOWED) handle.access = KEY_ALL_ACCESS;
    // Held by the unique_ptr until the set has it: if the insertion throws, the object is freed
    // and no handle escapes.
    std::unique_ptr<KeyHandle> h(new KeyHandle(std::move(handle)));
    std::lock_guard<std::mutex> guard(HandleLock());
    Handles().insert(h.get());
    return reinterpret_cast<HKEY>(h.release());
}

// The base key and the full path of hKey\lpSubKey.
LONG Target(HKEY hKey, const WCHAR* lpSubKey, KeyHandle* base, std::vector<std::u16string>* full) {
    // A null or empty subkey leaves the path as the base's own. With a base of Software and a
    // subkey split into A and B, the full path is Software, A, B. The base is returned too, so
    // that callers can tell a deleted base from a missing subkey.
    LONG rc = Resolve(hKey, base);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<std::u16string> parts;
    rc = qvx::reg::SplitPath(lpSubKey ? std::u16string(lpSubKey) : std::u16string(), &parts);
    if (rc != ERROR_SUCCESS) return rc;
    *full = base->path;
    full->insert(full->end(), parts.begin(), parts.end());
    return ERROR_SUCCESS;
}

// The key a handle names in a loaded tree.
LONG Existing(Tree& tree, const KeyHandle& h, Key** key) {
    *key = tree.Walk(h.root, h.path);
    return *key ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// The common start of the reading calls. The key found points into *tree, so the caller must keep
// both tree and key in its own scope until it has finished with the data.
LONG ReadKey(HKEY hKey, REGSAM need, Tree* tree, KeyHandle* handle, Key** key) {
    LONG rc = Resolve(hKey, handle);
    if (rc != ERROR_SUCCESS) return rc;
    // Every bit of need must be present. The check comes before the store is loaded, so a refused
    // call costs no read.
    if ((handle->access & need) != need) return ERROR_ACCESS_DENIED;
    rc = qvx::reg::Read(tree);
    if (rc != ERROR_SUCCESS) return rc;
    return Existing(*tree, *handle, key);
}

// Null becomes the empty string, which as a value name means the key's default value.
std::u16string Wide(const char* s) { return s ? qvx::Utf8ToUtf16(s) : std::u16string(); }

// The types whose data the narrow functions convert. Data of other types passes through byte for
// byte, as it is not text.
bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Narrow string data (UTF-8) as stored UTF-16, and back.
std::string WidenData(const BYTE* data, DWORD cb) {
    // Goes by the byte count, not by a terminator, so embedded and final zeros are kept, as
    // REG_MULTI_SZ needs. The 3 bytes of "ab" with its zero become 6.
    std::u16string w = qvx::Utf8ToUtf16(reinterpret_cast<const char*>(data), cb);
    return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(char16_t));
}

std::string NarrowData(const std::string& data) {
    // Two stored bytes make one unit, so 6 bytes give 3 units. They are copied because the byte
    // string need not be read through a pointer of another type.
    std::u16string w(data.size() / 2, u'\0');
    memcpy(&w[0], data.data(), w.size() * sizeof(char16_t));
    return qvx::Utf16ToUtf8(w.data(), w.size());
}

LONG QueryValue(HKEY hKey, const std::u16string& name, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                LPDWORD lpcbData, bool narrow) {
    // A data buffer without a size cannot be used, whereas a size without a buffer is a query for
    // the length.
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    Tree tree;
    KeyHandle h;
    Key* key = nullptr;
    LONG rc = ReadKey(hKey, KEY_QUERY_VALUE, &tree, &h, &key);
    if (rc != ERROR_SUCCESS) return rc;
    const qvx::reg::Value* v = key->FindValue(name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    // Converted before anything is measured, so the narrow caller is told the size in UTF-8 bytes
    // and not the stored size.
    const std::string data = narrow && IsStringType(v->type) ? NarrowData(v->data) : v->data;
    if (lpType) *lpType = v->type;
    if (!lpcbData) return ERROR_SUCCESS;
    // Saved first, because the same variable then receives the size needed. With 4 bytes of room
    // for a 6-byte value, the caller gets ERROR_MORE_DATA, a size of 6 and an untouched buffer;
    // the type has already been set.
    const DWORD room = *lpcbData;
    *lpcbData = static_cast<DWORD>(data.size());
    if (!lpData) return ERROR_SUCCESS;
    if (room < data.size()) return ERROR_MORE_DATA;
    memcpy(lpData, data.data(), data.size());
    return ERROR_SUCCESS;
}

// Adds the value or replaces the one of that name, with data already in its stored form.
LONG SetValue(HKEY hKey, const std::u16string& name, DWORD dwType, std::string data) {
    KeyHandle h;
    LONG rc = Resolve(hKey, &h);
    if (rc != ERROR_SUCCESS) return rc;
    // Refused before Update, so the writers' lock is not taken for nothing.
    if (!(h.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return qvx::reg::Update([&](Tree& tree, bool* changed) {
        Key* key = nullptr;
        // Looked up again inside the update: the key may have been deleted since the handle was
        // opened.
        LONG r = Existing(tree, h, &key);
        if (r != ERROR_SUCCESS) return r;
        key->SetValue(name, dwType, std::move(data));
        *changed = true;
        // The cast gives every return in the lambda one type, which its deduced result requires.
        return LONG(ERROR_SUCCESS);
    });
}

// Opens the key, making whatever part of its path is absent, all in one update so that no other
// writer comes in between.
LONG CreateKey(HKEY hKey, const std::u16string& subKey, DWORD dwOptions, REGSAM samDesired, PHKEY phkResult,
               LPDWORD lpdwDisposition) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    // Any option bit other than these two is refused; the two are accepted without changing what
    // happens below.
    if (dwOptions & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE)) return ERROR_INVALID_PARAMETER;
    KeyHandle base;
    std::vector<std::u16string> full;
    LONG rc = Target(hKey, subKey.c_str(), &base, &full);
    if (rc != ERROR_SUCCESS) return rc;
    // Lives outside the lambda because the disposition needs it after the update.
    bool anyCreated = false;
    rc = qvx::reg::Update([&](Tree& tree, bool* changed) {
        Key* key = nullptr;
        LONG r = Existing(tree, base, &key);
        if (r != ERROR_SUCCESS) return r;
        // Starts below the base, which Existing has already found. For a base of Software and a
        // full path of Software, A, B, it visits A and then B.
        for (size_t i = base.path.size(); i < full.size(); ++i) {
            Key* next = key->Find(full[i]);
            if (!next) {
                // The right is needed only when something is missing, so existing keys open
                // without it. Below the first missing key all others are missing too, so a refusal
                // comes before anything has been created.
                if (!(base.access & KEY_CREATE_SUB_KEY)) return LONG(ERROR_ACCESS_DENIED);
                bool created = false;
                next = key->Open(full[i], &created);
                anyCreated = true;
            }
            full[i] = next->name;  // the stored spelling
            key = next;
        }
        *changed = anyCreated;
        return LONG(ERROR_SUCCESS);
    });
    // Only a successful update yields a handle.
    if (rc != ERROR_SUCCESS) return rc;
    *phkResult = NewHandle(KeyHandle{base.root, std::move(full), samDesired});
    if (lpdwDisposition) *lpdwDisposition = anyCreated ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

// Opens without creating. An empty or null subkey gives a second, independent handle on the same
// key, which needs its own RegCloseKey.
LONG OpenKey(HKEY hKey, const WCHAR* lpSubKey, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyHandle base;
    std::vector<std::u16string> full;
    LONG rc = Target(hKey, lpSubKey, &base, &full);
    if (rc != ERROR_SUCCESS) return rc;
    Tree tree;
    rc = qvx::reg::Read(&tree);
    if (rc != ERROR_SUCCESS) return rc;
    // Two walks keep two failures apart: the base itself is gone, or only the subkey is absent.
    if (!tree.Walk(base.root, base.path)) return ERROR_KEY_DELETED;
    if (!tree.Walk(base.root, full)) return ERROR_FILE_NOT_FOUND;
    *phkResult = NewHandle(KeyHandle{base.root, std::move(full), samDesired});
    return ERROR_SUCCESS;
}

// Deletes hKey\lpSubKey; `tree` deletes everything below it too, otherwise a
// key with subkeys is refused.
LONG DeleteKey(HKEY hKey, const WCHAR* lpSubKey, bool tree) {
    // An empty subkey names hKey itself, so the key goes and the handle remains, to answer
    // ERROR_KEY_DELETED until it is closed.
    KeyHandle base;
    std::vector<std::u16string> full;
    LONG rc = Target(hKey, lpSubKey, &base, &full);
    if (rc != ERROR_SUCCESS) return rc;
    return qvx::reg::Update([&](Tree& t, bool* changed) {
        Key* key = nullptr;
        LONG r = Existing(t, base, &key);
        if (r != ERROR_SUCCESS) return r;
        // Also keeps the next line sound, as it steps back from the end of the path and needs at
        // least one part.
        if (full.empty()) return LONG(ERROR_ACCESS_DENIED);  // a predefined key stays
        std::vector<std::u16string> parentPath(full.begin(), full.end() - 1);
        // A key is removed from its parent's map, so the walk stops one level above it.
        Key* parent = t.Walk(base.root, parentPath);
        Key* target = parent ? parent->Find(full.back()) : nullptr;
        if (!target) return LONG(ERROR_FILE_NOT_FOUND);
        // Refused before anything is erased, so the key is left whole.
        if (!tree && !target->subkeys.empty()) return LONG(ERROR_ACCESS_DENIED);
        parent->subkeys.erase(full.back());
        *changed = true;
        return LONG(ERROR_SUCCESS);
    });
}

// Empties hKey: every value and every subkey.
LONG ClearKey(HKEY hKey) {
    // The key itself stays, so handles on it keep working, while handles on its former subkeys no
    // longer resolve.
    KeyHandle h;
    LONG rc = Resolve(hKey, &h);
    if (rc != ERROR_SUCCESS) return rc;
    return qvx::reg::Update([&](Tree& tree, bool* changed) {
        Key* key = nullptr;
        LONG r = Existing(tree, h, &key);
        if (r != ERROR_SUCCESS) return r;
        *changed = !key->values.empty() || !key->subkeys.empty();
        // Whether anything changes had to be settled before this point; a key that was already
        // empty counts as unchanged.
        key->values.clear();
        key->subkeys.clear();
        return LONG(ERROR_SUCCESS);
    });
}

// An empty name deletes the default value.
LONG DeleteValue(HKEY hKey, const std::u16string& name) {
    KeyHandle h;
    LONG rc = Resolve(hKey, &h);
    if (rc != ERROR_SUCCESS) return rc;
    if (!(h.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return qvx::reg::Update([&](Tree& tree, bool* changed) {
        Key* key = nullptr;
        LONG r = Existing(tree, h, &key);
        if (r != ERROR_SUCCESS) return r;
        // Returns with the change flag unset, since nothing was removed.
        if (!key->DeleteValue(name)) return LONG(ERROR_FILE_NOT_FOUND);
        *changed = true;
        return LONG(ERROR_SUCCESS);
    });
}

// The name of subkey dwIndex in enumeration order.
LONG EnumKey(HKEY hKey, DWORD dwIndex, LPDWORD lpReserved, std::u16string* name) {
    // Each call loads the store again, so an index holds only while the subkeys stay the same.
    // With A, B and C, deleting A after reading index 0 makes index 1 give C; a caller that
    // deletes as it goes should keep asking for index 0.
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    Tree tree;
    KeyHandle h;
    Key* key = nullptr;
    LONG rc = ReadKey(hKey, KEY_ENUMERATE_SUB_KEYS, &tree, &h, &key);
    if (rc != ERROR_SUCCESS) return rc;
    if (dwIndex >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    // Map iterators move one step at a time, so the cost of a call grows with the index.
    auto it = key->subkeys.begin();
    std::advance(it, dwIndex);
    *name = it->second->name;
    return ERROR_SUCCESS;
}

// Copies a name out with its terminator. Room is counted with the terminator and the result
// without it: a name of 3 needs 4 and reports 3. On ERROR_MORE_DATA neither the buffer nor the
// count is changed.
template <class Char, class String>
LONG ReturnName(const String& name, Char* lpName, LPDWORD lpcchName) {
    if (*lpcchName <= name.size()) return ERROR_MORE_DATA;
    for (size_t i = 0; i < name.size(); ++i) lpName[i] = name[i];
    lpName[name.size()] = 0;
    *lpcchName = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

// The reserved, class and security arguments are ignored. Here and in the other Reg* functions the
// handler around the body turns a failed allocation into a returned code; these functions report
// errors by result, not through SetLastError.
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                               const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) try {
    if (!lpSubKey) {
        // The result is cleared on this path too, as CreateKey would do.
        if (phkResult) *phkResult = nullptr;
        return ERROR_INVALID_PARAMETER;
    }
    return CreateKey(hKey, lpSubKey, dwOptions, samDesired, phkResult, lpdwDisposition);
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD dwOptions, REGSAM samDesired,
                               const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) try {
    if (!lpSubKey) {
        if (phkResult) *phkResult = nullptr;
        return ERROR_INVALID_PARAMETER;
    }
    return CreateKey(hKey, Wide(lpSubKey), dwOptions, samDesired, phkResult, lpdwDisposition);
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) try {
    return OpenKey(hKey, lpSubKey, samDesired, phkResult);
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) try {
    // A named variable, because OpenKey receives a pointer into it.
    std::u16string sub = Wide(lpSubKey);
    return OpenKey(hKey, lpSubKey ? sub.c_str() : nullptr, samDesired, phkResult);
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegCloseKey(HKEY hKey) try {
    // Predefined keys are never in the set, and closing one does nothing.
    if (PredefinedRoot(hKey) >= 0) return ERROR_SUCCESS;
    KeyHandle* h = reinterpret_cast<KeyHandle*>(hKey);
    {
        std::lock_guard<std::mutex> guard(HandleLock());
        // Erasing is the test of validity as well: if two threads close the same handle, only one
        // removes it and goes on to delete, and the other gets the error.
        if (!hKey || Handles().erase(h) == 0) return ERROR_INVALID_HANDLE;
    }
    // No other call can still be reading the object, as Resolve copies it under the same lock.
    delete h;
    return ERROR_SUCCESS;
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) try {
    // Null data is allowed with a count of 0 and stores an empty value.
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    // The bytes are stored as given; no terminator is added to a string that lacks one.
    return SetValue(hKey, lpValueName ? lpValueName : u"", dwType,
                    std::string(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0));
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) try {
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    // Strings are always stored as UTF-16, so a value set here reads correctly through the wide
    // functions.
    std::string data = IsStringType(dwType) ? WidenData(lpData, cbData)
                                            : std::string(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
    return SetValue(hKey, Wide(lpValueName), dwType, std::move(data));
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) try {
    // The last argument asks for the stored bytes unconverted; the narrow version passes true.
    return QueryValue(hKey, lpValueName ? lpValueName : u"", lpReserved, lpType, lpData, lpcbData, false);
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) try {
    return QueryValue(hKey, Wide(lpValueName), lpReserved, lpType, lpData, lpcbData, true);
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) try {
    return DeleteValue(hKey, lpValueName ? lpValueName : u"");
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) try { return DeleteValue(hKey, Wide(lpValueName)); } catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) try {
    // Null would otherwise count as an empty path in Target and delete hKey itself.
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, lpSubKey, false);
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) try {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, Wide(lpSubKey).c_str(), false);
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) try {
    // Null empties the key but keeps it, while an empty string goes to DeleteKey and removes the
    // key as well.
    if (!lpSubKey) return ClearKey(hKey);
    return DeleteKey(hKey, lpSubKey, true);
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) try {
    if (!lpSubKey) return ClearKey(hKey);
    return DeleteKey(hKey, Wide(lpSubKey).c_str(), true);
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) try {
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    std::u16string name;
    LONG rc = EnumKey(hKey, dwIndex, lpReserved, &name);
    if (rc != ERROR_SUCCESS) return rc;
    rc = ReturnName(name, lpName, lpcchName);
    if (rc != ERROR_SUCCESS) return rc;
    // Class names and write times are not kept, so they are reported as empty and zero.
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) try {
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    std::u16string name;
    LONG rc = EnumKey(hKey, dwIndex, lpReserved, &name);
    if (rc != ERROR_SUCCESS) return rc;
    // Converted first, so the caller's room and the returned length are both in UTF-8 bytes.
    rc = ReturnName(qvx::Utf16ToUtf8(name.data(), name.size()), lpName, lpcchName);
    if (rc != ERROR_SUCCESS) return rc;
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) try {
    // The data size must come with a data buffer; the comparison below relies on that when it
    // reads *lpcbData.
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    Tree tree;
    KeyHandle h;
    Key* key = nullptr;
    LONG rc = ReadKey(hKey, KEY_QUERY_VALUE, &tree, &h, &key);
    if (rc != ERROR_SUCCESS) return rc;
    if (dwIndex >= key->values.size()) return ERROR_NO_MORE_ITEMS;
    // A reference into the tree loaded above, valid until this function returns.
    const qvx::reg::Value& v = key->values[dwIndex];
    // Name and data are both measured before either is written, so a call that fails for room
    // leaves the two buffers alone. The data size needed is still reported; the name count is not
    // changed.
    if (*lpcchValueName <= v.name.size() || (lpData && *lpcbData < v.data.size())) {
        if (lpcbData) *lpcbData = static_cast<DWORD>(v.data.size());
        return ERROR_MORE_DATA;
    }
    // The result can be ignored, since the room was checked above.
    ReturnName(v.name, lpValueName, lpcchValueName);
    if (lpType) *lpType = v.type;
    if (lpData) memcpy(lpData, v.data.data(), v.data.size());
    if (lpcbData) *lpcbData = static_cast<DWORD>(v.data.size());
    return ERROR_SUCCESS;
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

// Reports counts and largest sizes, from which a caller can size its buffers for enumeration. Each
// output is optional.
LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                PFILETIME lpftLastWriteTime) try {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    Tree tree;
    KeyHandle h;
    Key* key = nullptr;
    LONG rc = ReadKey(hKey, KEY_QUERY_VALUE, &tree, &h, &key);
    if (rc != ERROR_SUCCESS) return rc;
    // Names are measured in UTF-16 units without the terminator, data in bytes. Subkeys "ab" and
    // "abcde" give 5, so RegEnumKeyExW needs a buffer of 6. A key with nothing in it gives zeros.
    size_t maxSub = 0, maxName = 0, maxData = 0;
    for (const auto& s : key->subkeys) maxSub = std::max(maxSub, s.second->name.size());
    for (const auto& v : key->values) {
        maxName = std::max(maxName, v.name.size());
        maxData = std::max(maxData, v.data.size());
    }
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(key->subkeys.size());
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = static_cast<DWORD>(maxSub);
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = static_cast<DWORD>(key->values.size());
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = static_cast<DWORD>(maxName);
    if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(maxData);
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
} catch (const std::bad_alloc&) { return ERROR_OUTOFMEMORY; }

}  // extern "C"
