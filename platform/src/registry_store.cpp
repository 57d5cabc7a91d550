// The registry's file store: format, snapshot reads, locked atomic writes.
//
// Format (UTF-8 text, one record per line):
//   QVXREG 1
//   K <root>\<name>\...            a key; parents come before children
//   V <name> <type> <data>         a value of the key named last; data is
//                                  ":" and the text of a string value, or
//                                  its bytes in hex, or "-" for none
//   E <record count> <crc32>       end: count of K and V lines, CRC-32 of
//                                  every byte before this line
// Names are escaped: bytes below 0x21, 0x7F, '%' and '\' as %XX; a value
// name of "@" is the default value (a value named "@" is written %40).
#include "registry_store.h"

#include <new>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "qvx_platform_hooks.h"
#include "text.h"

namespace qvx {
namespace reg {

namespace {

// The newline is part of the magic, so a first line "QVXREG 10" does not match. sizeof counts the
// terminating NUL too, which is why Parse uses sizeof(kMagic) - 1.
const char kMagic[] = "QVXREG 1\n";
// Indexed by the Root values, so the order must follow that enum. Parse compares these names
// exactly, case included; renaming one makes existing stores fail to load.
const char* const kRootNames[kRootCount] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                            "HKEY_USERS", "HKEY_CURRENT_CONFIG"};
// Counted in UTF-16 units after unescaping, not in the bytes of the file.
constexpr size_t kMaxKeyName = 255;

// Guards PathOverride. The mutex is never destroyed, so it can still be taken while other statics
// are being torn down.
std::mutex& PathLock() {
    // In place: no heap allocation that could fail and throw on first use.
    alignas(std::mutex) static unsigned char lockStorage[sizeof(std::mutex)];
    static std::mutex* lock = new (lockStorage) std::mutex;
    return *lock;
}

// Shared by all threads: hold PathLock while using the reference. An empty string means that no
// override is set.
std::string& PathOverride() {
    // In place: no heap allocation that could fail and throw on first use.
    alignas(std::string) static unsigned char pathStorage[sizeof(std::string)];
    static std::string* path = new (pathStorage) std::string;
    return *path;
}

// The first source that gives a path wins: the override, QVX_REGISTRY_FILE, XDG_DATA_HOME, HOME,
// then the user database. With only HOME=/home/u set the result is
// /home/u/.local/share/qvx/registry. An empty result means that no home directory was found, which
// Read, Update and BeginBatch report as ERROR_REGISTRY_IO_FAILED.
std::string StorePath() {
    {
        std::lock_guard<std::mutex> guard(PathLock());
        // The result is copied while the guard is still held, so a concurrent QvxRegistrySetPath
        // cannot change it halfway.
        if (!PathOverride().empty()) return PathOverride();
    }
    const char* env = getenv("QVX_REGISTRY_FILE");
    if (env && *env) return env;
    std::string base;
    const char* xdg = getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the base directory convention asks, and the home
    // directory is used instead.
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = getenv("HOME");
        if (!home || !*home) {
            const passwd* pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : nullptr;
        }
        if (!home || !*home) return std::string();
        base = std::string(home) + "/.local/share";
    }
    return base + "/qvx/registry";
}

// Creates every missing directory above path.
bool MakeParents(const std::string& path) {
    // Starting at 1 skips the leading slash, which would give an empty name. For "/a/b/registry"
    // this makes "/a" and then "/a/b"; the last component has no slash after it and is left for
    // open to create.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        // EEXIST is the usual case, and also covers another process making the same directory at
        // this moment.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The common reflected CRC-32, inverted at start and end: the text "123456789" gives cbf43926.
// Stores on disk carry its result, so any change here makes them count as corrupt.
uint32_t Crc32(const char* data, size_t n) {
    static uint32_t table[256];
    static std::once_flag once;
    // Several threads may read the store at once without a lock; call_once lets one of them fill
    // the table while the others wait.
    std::call_once(once, [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // One step per bit: the bit shifted out decides whether the polynomial is folded in.
            // For i = 128, seven plain shifts leave 1, and the eighth step gives 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    });
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

const char kHex[] = "0123456789abcdef";

// Appends to out, so that WriteKey can extend a path with it. Space, newline and backslash
// separate fields, lines and path components, and escaping them lets Parse split before it
// unescapes: "a b" becomes "a%20b". UTF-8 bytes from 0x80 up pass unchanged.
void Escape(const std::u16string& name, std::string& out) {
    // The bytes must be taken as unsigned: as negative chars, those above 0x7F would compare below
    // 0x21 and index kHex out of range.
    for (unsigned char c : Utf16ToUtf8(name.data(), name.size())) {
        if (c < 0x21 || c == 0x7F || c == '%' || c == '\\') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Gives -1 for anything but a hex digit, so callers test the sign before combining two digits.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reverses Escape, and also accepts escapes that Escape would not have produced. The bytes are
// collected first and converted together, because one UTF-8 character may be spread over several
// escapes. On failure *name is untouched.
bool Unescape(const std::string& text, std::u16string* name) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2, so i + 2 = 2 is already outside.
        if (i + 2 >= text.size()) return false;
        int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        bytes += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment passes the '%'.
        i += 2;
    }
    *name = Utf8ToUtf16(bytes.data(), bytes.size());
    return true;
}

// Whether a value is a string that the text form carries exactly: UTF-16
// without NULs but one terminator, and without unpaired surrogates.
bool AsText(const Value& v, std::u16string* text) {
    if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return false;
    if (v.data.size() < 2 || v.data.size() % 2) return false;
    std::u16string units(v.data.size() / 2, u'\0');
    // Copied rather than cast, since the bytes of a std::string need not be aligned for char16_t.
    memcpy(&units[0], v.data.data(), v.data.size());
    // Parse always adds a terminator to a text value. Data without one must therefore go out as
    // hex, or it would come back two bytes longer.
    if (units.back() != 0) return false;
    units.pop_back();
    if (units.find(u'\0') != std::u16string::npos) return false;
    const std::string utf8 = Utf16ToUtf8(units.data(), units.size());
    // Converting back and comparing catches whatever UTF-8 cannot carry; such a value falls back
    // to the hex form.
    if (Utf8ToUtf16(utf8.data(), utf8.size()) != units) return false;
    *text = std::move(units);
    return true;
}

// Writes the key's line, its values and then its subkeys, recursively. Parse depends on that
// order: a V line belongs to the K line before it, and a parent must already exist. path arrives
// escaped, and *records grows by one for each line written.
void WriteKey(const Key& key, const std::string& path, std::string& out, size_t* records) {
    out += "K ";
    out += path;
    out += '\n';
    ++*records;
    for (const Value& v : key.values) {
        out += "V ";
        if (v.name.empty())
            out += '@';
        else if (v.name == u"@")
            out += "%40";
        else
            Escape(v.name, out);
        out += ' ';
        out += std::to_string(v.type);
        out += ' ';
        std::u16string text;
        // "hi" with its terminator is written ":hi", and the four bytes 01 00 00 00 of a number as
        // "01000000". A string holding just its terminator becomes ":", which stays distinct from
        // "-" for no data at all.
        if (AsText(v, &text)) {
            out += ':';
            Escape(text, out);
        } else if (v.data.empty()) {
            out += '-';
        } else {
            for (unsigned char c : v.data) {
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
        out += '\n';
        ++*records;
    }
    for (const auto& child : key.subkeys) {
        // Each child starts from its own copy, so one sibling's name does not end up in the next
        // one's path.
        std::string childPath = path;
        childPath += '\\';
        Escape(child.second->name, childPath);
        WriteKey(*child.second, childPath, out, records);
    }
}

// The five root lines are written even for an empty tree, whose last line then starts "E 5 ". The
// checksum is taken before the E line is appended, so it covers the same bytes that Parse checks.
std::string Serialise(const Tree& tree) {
    std::string out = kMagic;
    size_t records = 0;
    for (int r = 0; r < kRootCount; ++r) WriteKey(tree.roots[r], kRootNames[r], out, &records);
    char end[64];
    // Parse requires exactly eight hex digits, hence the padding with zeros.
    snprintf(end, sizeof(end), "E %zu %08x\n", records, Crc32(out.data(), out.size()));
    out += end;
    return out;
}

// Keeps empty fields, so a doubled or trailing space changes the field count and Parse refuses the
// line. "V a " gives "V", "a" and "".
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    // The equality lets the empty field after a trailing space be collected.
    while (start <= line.size()) {
        size_t sp = line.find(' ', start);
        if (sp == std::string::npos) sp = line.size();
        fields.push_back(line.substr(start, sp - start));
        start = sp + 1;
    }
    return fields;
}

// strtoull alone would accept leading blanks and signs, so each character is checked first. Twenty
// characters is the length of the largest 64-bit decimal number.
bool ParseNumber(const std::string& text, int base, unsigned long long* out) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (base == 10 ? (c < '0' || c > '9') : HexDigit(c) < 0) return false;
    *out = strtoull(text.c_str(), nullptr, base);
    return true;
}

// Parses a whole store; false when anything about it is wrong.
bool Parse(const std::string& text, Tree* tree) {
    // The end line and the checksum are verified before any record is looked at, and the records
    // go into a tree of their own. *tree is replaced at the very end, so a failure leaves it as it
    // was.
    if (text.compare(0, sizeof(kMagic) - 1, kMagic) != 0) return false;
    if (text.empty() || text.back() != '\n') return false;
    // Searches backwards from before the final newline, so it finds the last line that starts with
    // "E ". The newline in front of it belongs to the checksummed body, hence bodyEnd = endStart +
    // 1.
    const size_t endStart = text.rfind("\nE ", text.size() - 2);
    if (endStart == std::string::npos) return false;
    const size_t bodyEnd = endStart + 1;
    std::vector<std::string> endFields = SplitFields(text.substr(bodyEnd, text.size() - 1 - bodyEnd));
    unsigned long long count = 0, crc = 0;
    if (endFields.size() != 3 || !ParseNumber(endFields[1], 10, &count) || endFields[2].size() != 8 ||
        !ParseNumber(endFields[2], 16, &crc))
        return false;
    if (Crc32(text.data(), bodyEnd) != crc) return false;

    Tree parsed;
    // The key that V lines apply to. It stays null until the first K line, so a value ahead of any
    // key is refused.
    Key* current = nullptr;
    unsigned long long records = 0;
    size_t pos = sizeof(kMagic) - 1;
    while (pos < bodyEnd) {
        // The body ends in a newline, so this search always finds one at or before bodyEnd - 1.
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        std::vector<std::string> fields = SplitFields(line);
        ++records;
        if (fields.size() == 2 && fields[0] == "K") {
            // Every key but a root must name an existing parent.
            std::vector<std::string> parts;
            size_t start = 0;
            // Splitting the raw text is exact because a backslash inside a name is stored as %5C.
            for (;;) {
                size_t bs = fields[1].find('\\', start);
                parts.push_back(fields[1].substr(start, bs == std::string::npos ? std::string::npos : bs - start));
                if (bs == std::string::npos) break;
                start = bs + 1;
            }
            int root = -1;
            for (int r = 0; r < kRootCount; ++r)
                if (parts[0] == kRootNames[r]) root = r;
            if (root < 0) return false;
            Key* key = &parsed.roots[root];
            for (size_t i = 1; i < parts.size(); ++i) {
                std::u16string name;
                if (!Unescape(parts[i], &name) || name.empty() || name.size() > kMaxKeyName) return false;
                bool created = false;
                Key* child = key->Open(name, &created);
                // The last component must be new and all those before it must exist. This refuses
                // a key whose parent is missing as well as a subkey listed twice. A root's path
                // has a single part and does not enter the loop.
                if (created != (i + 1 == parts.size())) return false;
                key = child;
            }
            current = key;
        } else if (fields.size() == 4 && fields[0] == "V" && current) {
            std::u16string name;
            // "@" leaves name empty, which is how a default value is held in memory. No other
            // spelling may yield an empty name.
            if (fields[1] != "@" && (!Unescape(fields[1], &name) || name.empty())) return false;
            unsigned long long type = 0;
            if (!ParseNumber(fields[2], 10, &type) || type > 0xFFFFFFFFull) return false;
            std::string data;
            // For an empty field this reads the string's terminating NUL, and the emptiness test
            // in the next branch refuses the line.
            if (fields[3][0] == ':') {
                std::u16string textValue;
                if (!Unescape(fields[3].substr(1), &textValue)) return false;
                // Puts back the terminator that AsText removed: ":ab" becomes three UTF-16 units,
                // six bytes.
                textValue += u'\0';
                data.assign(reinterpret_cast<const char*>(textValue.data()), textValue.size() * sizeof(char16_t));
            } else if (fields[3] != "-") {
                if (fields[3].empty() || fields[3].size() % 2) return false;
                for (size_t i = 0; i < fields[3].size(); i += 2) {
                    int hi = HexDigit(fields[3][i]), lo = HexDigit(fields[3][i + 1]);
                    if (hi < 0 || lo < 0) return false;
                    data += static_cast<char>(hi * 16 + lo);
                }
            }
            // The comparison ignores case, so "Path" and "PATH" under one key are duplicates.
            // SetValue would silently replace the first.
            if (current->FindValue(name)) return false;
            current->SetValue(name, static_cast<DWORD>(type), std::move(data));
        } else {
            return false;
        }
    }
    if (records != count) return false;
    *tree = std::move(parsed);
    return true;
}

// A file that does not exist counts as success and leaves *tree as the caller passed it, which is
// how a new store begins. An existing but empty file has no magic and is reported as corrupt.
LONG ReadFile(const std::string& path, Tree* tree) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return ERROR_REGISTRY_IO_FAILED;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return Parse(text, tree) ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

// write may accept fewer bytes than asked, so it is repeated from where it stopped. A result of 0
// counts as failure, or the loop might never end.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

LONG WriteFile(const std::string& path, const Tree& tree) {
    const std::string temp = path + ".tmp." + std::to_string(getpid());
    // Everything that takes memory comes before the file exists, so that
    // running out cannot leave the file or its descriptor behind.
    const std::string text = Serialise(tree);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return ERROR_REGISTRY_IO_FAILED;
    bool ok = WriteAll(fd, text) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return ERROR_REGISTRY_IO_FAILED;
    }
    // Make the rename itself durable.
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return ERROR_SUCCESS;
}

// Whether the process still runs. A killed writer exists for kill() while
// it exits and, until its parent reaps it, as a zombie; it writes no more.
bool ProcessRuns(pid_t pid) {
    if (kill(pid, 0) != 0) return errno != ESRCH;
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return true;
    buf[n] = 0;
    // "pid (command) state ...": the command may hold anything, so the state
    // is read after its last parenthesis.
    const char* end = strrchr(buf, ')');
    if (!end || end[1] != ' ') return true;
    if (end[2] == 'Z' || end[2] == 'X') return false;
    // The ninth field holds the kernel's flags; 0x4 marks a process that is
    // exiting (set before its files, and so its writers' lock, go).
    const char* p = end + 3;
    for (int field = 4; field < 9 && p; ++field) p = strchr(p + 1, ' ');
    if (!p) return true;
    const unsigned long flags = strtoul(p + 1, nullptr, 10);
    return (flags & 0x4) == 0;
}

// Removes the temporary files "<store>.tmp.<pid>" that writers which died
// mid-write left behind. Runs under the writers' lock, so no live writer is
// between creating and renaming its file; a file of a live process is left
// alone all the same.
void RemoveStaleTemporaries(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const pid_t self = getpid();
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        unsigned long long pid = 0;
        if (!ParseNumber(name.substr(prefix.size()), 10, &pid) || pid == 0 || pid > 0x7FFFFFFF) continue;
        if (pid_t(pid) == self) continue;
        if (ProcessRuns(pid_t(pid))) continue;
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

// Holds the writers' lock of one store for its lifetime.
class WriterLock {
public:
    // Waits until any other holder is done. The lock sits on a file of its own because rename
    // replaces the store file, and a lock on that would stay with the old one. Every object opens
    // the lock file anew, so two threads of one process exclude each other as well. Failure shows
    // only in Held(), which callers must check.
    explicit WriterLock(const std::string& storePath) {
        if (!MakeParents(storePath)) return;
        m_fd = open((storePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) return;
        while (flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~WriterLock() {
        if (m_fd >= 0) close(m_fd);  // closing the description drops the lock
    }
    // A copy would close the same descriptor a second time.
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace

// Orders the subkeys map, so names that differ only in case are one key. FindValue and DeleteValue
// use the same comparison for values.
bool NoCaseLess::operator()(const std::u16string& a, const std::u16string& b) const { return CompareNoCase(a, b) < 0; }

Key* Key::Find(const std::u16string& child) const {
    auto it = subkeys.find(child);
    return it == subkeys.end() ? nullptr : it->second.get();
}

// An existing key keeps the spelling it was created with: opening "FOO" after "Foo" returns the
// key named "Foo". The pointer stays owned by the map.
Key* Key::Open(const std::u16string& child, bool* created) {
    auto it = subkeys.find(child);
    *created = it == subkeys.end();
    if (!*created) return it->second.get();
    std::unique_ptr<Key> key(new Key);
    key->name = child;
    // Taken before the move below empties the unique_ptr; the Key itself does not change its
    // address.
    Key* raw = key.get();
    subkeys.emplace(child, std::move(key));
    return raw;
}

// The pointer leads into the values vector, so adding or deleting a value may invalidate it.
Value* Key::FindValue(const std::u16string& valueName) {
    for (Value& v : values)
        if (CompareNoCase(v.name, valueName) == 0) return &v;
    return nullptr;
}

// An existing value keeps its name's spelling and its place in the order; just type and data are
// replaced.
void Key::SetValue(const std::u16string& valueName, DWORD type, std::string data) {
    Value* v = FindValue(valueName);
    if (!v) {
        values.push_back(Value{valueName, type, std::string()});
        v = &values.back();
    }
    v->type = type;
    v->data = std::move(data);
}

bool Key::DeleteValue(const std::u16string& valueName) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (CompareNoCase(it->name, valueName) != 0) continue;
        values.erase(it);
        return true;
    }
    return false;
}

Tree::Tree() {
    for (int r = 0; r < kRootCount; ++r) roots[r].name = Utf8ToUtf16(kRootNames[r]);
}

// Copies the whole subtree recursively, because the subkeys are held by unique_ptr and cannot be
// copied member by member.
std::unique_ptr<Key> Key::Clone() const {
    std::unique_ptr<Key> copy(new Key);
    copy->name = name;
    copy->values = values;
    for (const auto& child : subkeys) copy->subkeys.emplace(child.first, child.second->Clone());
    return copy;
}

Tree Tree::Clone() const {
    Tree copy;
    // The root names are not copied: the Tree constructor has already set them.
    for (int r = 0; r < kRootCount; ++r) {
        copy.roots[r].values = roots[r].values;
        for (const auto& child : roots[r].subkeys) copy.roots[r].subkeys.emplace(child.first, child.second->Clone());
    }
    return copy;
}

// An empty path yields the root itself. The key belongs to the tree and goes away with it.
Key* Tree::Walk(int root, const std::vector<std::u16string>& path) {
    if (root < 0 || root >= kRootCount) return nullptr;
    Key* key = &roots[root];
    for (const std::u16string& part : path) {
        key = key->Find(part);
        if (!key) return nullptr;
    }
    return key;
}

namespace {

// A batch of the calling thread: the writers' lock held and the store loaded
// once, every read and update of the thread working on that tree until the
// outermost EndBatch writes it back.
struct Batch {
    // The number of BeginBatch calls still waiting for their EndBatch.
    int depth = 0;
    // Fixed when the batch begins, so a later QvxRegistrySetPath does not redirect the write at
    // its end.
    std::string path;
    std::unique_ptr<WriterLock> lock;
    LONG status = ERROR_SUCCESS;   // of the lock and the load
    Tree tree;
    bool changed = false;
};

// Null outside a batch. The pointer is owned here: EndBatch deletes it, or DropBatchInChild after
// a fork.
thread_local Batch* t_batch = nullptr;

// A child forked inside a batch has no part in it: its changes would be lost
// and its copy of the lock must not be taken for its own.
void DropBatchInChild() {
    delete t_batch;   // closes the child's copy of the lock descriptor only
    t_batch = nullptr;
}

// Registered once, since handlers add up with each pthread_atfork call. The parent's batch goes on
// unchanged, so just the child needs a handler.
void WatchForks() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &DropBatchInChild); });
}

}  // namespace

LONG Read(Tree* tree) {
    // Inside a batch the thread sees its own changes that are not written yet. It gets a copy, so
    // altering the result does not touch the batch.
    if (Batch* b = t_batch) {
        if (b->status != ERROR_SUCCESS) return b->status;
        *tree = b->tree.Clone();
        return ERROR_SUCCESS;
    }
    const std::string path = StorePath();
    if (path.empty()) return ERROR_REGISTRY_IO_FAILED;
    return ReadFile(path, tree);
}

LONG Update(const std::function<LONG(Tree& tree, bool* changed)>& fn) {
    // Inside a batch this branch is also what prevents a deadlock: a second WriterLock would open
    // the lock file again and wait for the one this thread already holds.
    if (Batch* b = t_batch) {
        if (b->status != ERROR_SUCCESS) return b->status;
        // The change is made on a copy, so that a failing one leaves the
        // batch as it was.
        Tree copy = b->tree.Clone();
        bool changed = false;
        LONG rc = fn(copy, &changed);
        if (rc != ERROR_SUCCESS || !changed) return rc;
        b->tree = std::move(copy);
        b->changed = true;
        return ERROR_SUCCESS;
    }
    const std::string path = StorePath();
    if (path.empty()) return ERROR_REGISTRY_IO_FAILED;
    WriterLock lock(path);
    if (!lock.Held()) return ERROR_REGISTRY_IO_FAILED;
    // Must come after the lock is held, since the cleanup counts on no other writer being at work.
    RemoveStaleTemporaries(path);
    Tree tree;
    // A damaged store is never overwritten.
    LONG rc = ReadFile(path, &tree);
    if (rc != ERROR_SUCCESS) return rc;
    bool changed = false;
    rc = fn(tree, &changed);
    if (rc != ERROR_SUCCESS || !changed) return rc;
    return WriteFile(path, tree);
}

void BeginBatch() {
    if (Batch* b = t_batch) {
        ++b->depth;
        return;
    }
    WatchForks();
    // Without memory for the batch itself the calls run one by one, and
    // EndBatch says that there was no batch.
    std::unique_ptr<Batch> b;
    try {
        b.reset(new Batch);
    } catch (const std::bad_alloc&) {
        return;
    }
    b->depth = 1;
    try {
        b->path = StorePath();
        if (b->path.empty()) {
            b->status = ERROR_REGISTRY_IO_FAILED;
        } else {
            b->lock.reset(new WriterLock(b->path));
            if (!b->lock->Held()) {
                b->status = ERROR_REGISTRY_IO_FAILED;
            } else {
                RemoveStaleTemporaries(b->path);
                b->status = ReadFile(b->path, &b->tree);
            }
        }
    } catch (const std::bad_alloc&) {
        b->status = ERROR_OUTOFMEMORY;   // every call of the batch, and its end, fail with it
    }
    t_batch = b.release();
}

LONG EndBatch() {
    Batch* b = t_batch;
    if (!b) return ERROR_INVALID_FUNCTION;
    if (--b->depth > 0) return ERROR_SUCCESS;
    t_batch = nullptr;
    LONG rc = b->status;
    try {
        if (rc == ERROR_SUCCESS && b->changed) rc = WriteFile(b->path, b->tree);
    } catch (const std::bad_alloc&) {
        rc = ERROR_OUTOFMEMORY;
    }
    delete b;   // drops the lock
    return rc;
}

// "A\B\" gives A and B, while "\A" and "A\\B" are refused for their empty component. On failure
// *parts may already hold the components before the bad one.
LONG SplitPath(const std::u16string& path, std::vector<std::u16string>* parts) {
    parts->clear();
    // No parts at all means the starting key itself, which is how Tree::Walk takes an empty path.
    if (path.empty()) return ERROR_SUCCESS;
    size_t start = 0;
    for (;;) {
        size_t bs = path.find(u'\\', start);
        std::u16string part = path.substr(start, bs == std::u16string::npos ? std::u16string::npos : bs - start);
        // A single trailing backslash is tolerated.
        if (part.empty() && !(bs == std::u16string::npos && !parts->empty())) return ERROR_BAD_PATHNAME;
        if (part.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
        if (!part.empty()) parts->push_back(std::move(part));
        if (bs == std::u16string::npos) break;
        start = bs + 1;
    }
    return ERROR_SUCCESS;
}

}  // namespace reg
}  // namespace qvx

// Null and "" both clear the override, so StorePath goes back to the environment.
extern "C" void QvxRegistrySetPath(const char* path) {
    std::lock_guard<std::mutex> guard(qvx::reg::PathLock());
    qvx::reg::PathOverride() = path ? path : "";
}

extern "C" void QvxRegistryBeginBatch(void) { qvx::reg::BeginBatch(); }

extern "C" LONG QvxRegistryEndBatch(void) { return qvx::reg::EndBatch(); }
