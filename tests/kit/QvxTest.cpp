#include "kit/QvxTest.h"

#include "kit/FakeDmo.h"
#include "kit/TestBuffer.h"

#include <qvx_platform_hooks.h>

namespace {
void Disarm() {
    QvxTaskMemFailAfter(0);
    QvxTaskMemFailFrom(0);
}
}  // namespace

void QvxTest::SetUp() {
    Disarm();
    Rebaseline();
}

void QvxTest::Rebaseline() {
    m_taskBlocks = QvxTaskMemLiveBlocks();
    m_kitObjects = KitLiveObjects();
}

void QvxTest::TearDown() {
    Disarm();
    const LONG blocks = QvxTaskMemLiveBlocks();
    if (blocks != m_taskBlocks)
        ADD_FAILURE() << "task memory out of balance: " << blocks << " live block(s) at the end, " << m_taskBlocks
                      << " at the start (" << (blocks > m_taskBlocks ? "leak" : "freed more than allocated") << ")";
    const LONG objects = KitLiveObjects();
    if (objects != m_kitObjects)
        ADD_FAILURE() << "kit objects out of balance: " << objects << " live at the end, " << m_kitObjects
                      << " at the start (FakeDmo " << FakeDmo::LiveCount() << ", TestBuffer "
                      << TestBuffer::LiveCount() << ", FakeUnknown " << FakeUnknown::LiveCount()
                      << " now); a reference was " << (objects > m_kitObjects ? "kept" : "released too often");
}
