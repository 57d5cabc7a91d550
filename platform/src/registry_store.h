// The registry store behind the Reg* functions, the DMO registry and class
// lookup. Internal to the platform library.
//
// The whole registry lives in one file. Readers load a snapshot of it without
// locking (writers replace the file by rename, so a reader sees the old or the
// new store, never a mix). Writers take an exclusive lock on a companion lock
// file, load, change, and write the new store to a temporary file that is
// flushed and renamed over the old one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "windows.h"

namespace qvx {
namespace reg {

struct NoCaseLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
};

struct Value {
    std::u16string name;  // empty: the key's default value
    DWORD type = REG_NONE;
    std::string data;  // raw bytes
};

struct Key {
    std::u16string name;
    std::vector<Value> values;  // in the order they were first set
    std::map<std::u16string, std::unique_ptr<Key>, NoCaseLess> subkeys;

    Key* Find(const std::u16string& child) const;
    // The child, created when missing; *created tells which.
    Key* Open(const std::u16string& child, bool* created);
    Value* FindValue(const std::u16string& valueName);
    void SetValue(const std::u16string& valueName, DWORD type, std::string data);
    bool DeleteValue(const std::u16string& valueName);
    std::unique_ptr<Key> Clone() const;
};

// The predefined keys, in store order.
enum Root { kClassesRoot, kCurrentUser, kLocalMachine, kUsers, kCurrentConfig, kRootCount };

// The whole registry: one key per predefined root.
struct Tree {
    Key roots[kRootCount];
    Tree();
    Tree(Tree&&) = default;
    Tree& operator=(Tree&&) = default;
    Tree Clone() const;
    // Walks from a root along path; null when a key is missing.
    Key* Walk(int root, const std::vector<std::u16string>& path);
};

// Loads a snapshot. ERROR_REGISTRY_CORRUPT for a damaged store,
// ERROR_REGISTRY_IO_FAILED when it cannot be read.
LONG Read(Tree* tree);

// One atomic read-modify-write under the writers' lock. fn returns a Win32
// code and sets *changed when the tree must be written back; nothing is
// written unless fn succeeds and changed it.
LONG Update(const std::function<LONG(Tree& tree, bool* changed)>& fn);

// A batch on the calling thread: from BeginBatch to the matching EndBatch
// (they nest) the writers' lock is held and every Read and Update of the
// thread works on one loaded tree, which the outermost EndBatch writes back
// when anything changed; its result is that write's, or the failure to take
// the lock or load the store. Other threads and processes wait for the lock.
void BeginBatch();
LONG EndBatch();

// Splits a subkey path at backslashes. ERROR_BAD_PATHNAME for an empty
// component, ERROR_INVALID_PARAMETER for one longer than a key name may be.
LONG SplitPath(const std::u16string& path, std::vector<std::u16string>* parts);

}  // namespace reg
}  // namespace qvx
