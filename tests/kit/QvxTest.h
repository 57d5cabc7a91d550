// Base fixture of every test in the project. It notes the live task-memory
// blocks and live kit objects when a test starts and fails the test when
// either differs at its end, so leaks and unbalanced references show up in
// the test that caused them. It also disarms task-memory failure injection.
//
// Fixtures that override SetUp or TearDown call these first / last, and
// release everything they hold before QvxTest::TearDown runs.
#pragma once

#include "support/sdk.h"

#include <gtest/gtest.h>

class QvxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Takes the current counts as the new baseline, for a test that keeps
    // something alive on purpose beyond its end.
    void Rebaseline();

private:
    LONG m_taskBlocks = 0;
    LONG m_kitObjects = 0;
};
