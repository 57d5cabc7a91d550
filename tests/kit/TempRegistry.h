// A fixture whose tests each get an empty registry of their own: a store
// file in a fresh temporary directory, named through QVX_REGISTRY_FILE (so
// child processes use it too). Also a reader that lists a registry subtree.
#pragma once

#include "kit/QvxTest.h"

#include <string>
#include <vector>

class QvxRegistryTest : public QvxTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The store file and the directory it is in.
    const std::string& StorePath() const { return m_store; }
    const std::string& TempDir() const { return m_dir; }

private:
    std::string m_dir;
    std::string m_store;
    std::string m_previous;
    bool m_hadPrevious = false;
};

// The subtree at root\path, one line for each key ("K <path below>") and
// each value ("V <path below> [<name>] = <data>"), keys in enumeration order,
// values in theirs. String data is shown as UTF-8 text, other data as
// "<type>:<byte count>". A missing key gives the single line "missing", an
// unreadable one "error <code>".
std::vector<std::string> DumpRegistryKey(HKEY root, const std::u16string& path);

std::string ToUtf8(const std::u16string& s);
