// Every test of the suite runs under a check of the live objects of the
// product and the kit: task-memory blocks, containers, pages, link buffers,
// sample DMOs, platform streams, windows and GDI objects, the module lock
// count and the kit's own objects and streams. A listener notes them when a
// test starts and fails the test when any differs at its end (after its
// fixture is gone), so a leak or an unbalanced reference shows up in the test
// that caused it, whatever fixture the test uses.
//
// QvxTest is the base fixture: it disarms task-memory failure injection
// around each test and makes the same check at TearDown, so that what a test
// body left behind is told apart from what its fixture did; fixtures that
// override SetUp or TearDown call these first / last.
#pragma once

#include "support/sdk.h"

#include <gtest/gtest.h>

#include <string>

// The counts the listener compares.
struct QvxLiveCounts {
    LONG taskBlocks = 0;
    LONG containers = 0;
    LONG pages = 0;
    LONG linkBuffers = 0;
    LONG sampleDmos = 0;
    LONG streams = 0;
    LONG windows = 0;
    LONG gdiObjects = 0;
    LONG moduleLocks = 0;
    LONG kitObjects = 0;
    LONG kitStreams = 0;

    static QvxLiveCounts Now();
    bool operator==(const QvxLiveCounts& o) const;
    bool operator!=(const QvxLiveCounts& o) const { return !(*this == o); }
    // Empty when equal; otherwise "<what> out of balance: n live at the end,
    // m at the start" for each difference.
    static std::string Differences(const QvxLiveCounts& start, const QvxLiveCounts& end);
};

class QvxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Takes the current counts as the new baseline, for a test that keeps
    // something alive on purpose beyond its end.
    void Rebaseline();

private:
    QvxLiveCounts m_start;
};
