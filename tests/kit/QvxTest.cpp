/*
 * Checks live-object counts at two points around a test. The fixture compares SetUp with TearDown,
 * and a gtest listener compares the test's start with its end, when the fixture has been
 * destroyed. Both take a QvxLiveCounts snapshot and describe a mismatch through Differences. The
 * fixture passes what it reported to the listener, so one leak does not fail the test twice.
 */
#include "kit/QvxTest.h"

#include "kit/FakeDmo.h"
#include "kit/TestBuffer.h"
#include "kit/TestStream.h"
#include "samples/SampleDmos.h"
#include "support/ComSupport.h"
#include "support/LiveObjects.h"

#include <qvx_platform_hooks.h>

#include <sstream>

namespace {

void Disarm() {
    QvxTaskMemFailAfter(0);
    QvxTaskMemFailFrom(0);
}

class LiveObjectListener final : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        m_baseline = QvxLiveCounts::Now();
        // Equal to the baseline until a fixture reports, so tests not based on QvxTest are judged
        // on the baseline alone.
        m_reported = m_baseline;
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        // Repeated here because a test without the QvxTest fixture has no TearDown to disarm for
        // it.
        Disarm();
        const QvxLiveCounts now = QvxLiveCounts::Now();
        // What the fixture reported already is not reported twice.
        if (now != m_baseline && now != m_reported)
            ADD_FAILURE() << QvxLiveCounts::Differences(m_baseline, now)
                          << " (at the end of the test, its fixture gone)";
    }
    void Rebaseline(const QvxLiveCounts& c) { m_baseline = m_reported = c; }
    // The baseline stays put. With 5 pages at the start and 6 reported by TearDown, ending at 6 is
    // silent, ending at 7 is reported as 7 against 5, and falling back to 5 is in balance.
    void Reported(const QvxLiveCounts& c) { m_reported = c; }

private:
    QvxLiveCounts m_baseline;
    QvxLiveCounts m_reported;
};

// Installed before any test runs; gtest owns it.
LiveObjectListener* Listener() {
    static LiveObjectListener* const p = [] {
        auto* l = new LiveObjectListener;
        ::testing::UnitTest::GetInstance()->listeners().Append(l);
        return l;
    }();
    return p;
}
// Initialising this constant is what registers the listener, before main runs the tests. Later
// calls to Listener return the same object.
const bool g_listenerInstalled = (Listener(), true);

}  // namespace

QvxLiveCounts QvxLiveCounts::Now() {
    QvxLiveCounts c;
    c.taskBlocks = QvxTaskMemLiveBlocks();
    c.containers = QvxLiveContainerObjects();
    c.pages = QvxLivePageObjects();
    c.linkBuffers = QvxLiveLinkBuffers();
    c.sampleDmos = SampleDmoLiveObjects();
    c.streams = QvxLiveStreamCount();
    c.windows = QvxLiveWindowCount();
    c.gdiObjects = QvxLiveGdiObjectCount();
    c.moduleLocks = QvxModuleLockCount();
    c.kitObjects = KitLiveObjects();
    c.kitStreams = TestStream::LiveCount();
    return c;
}

bool QvxLiveCounts::operator==(const QvxLiveCounts& o) const {
    // A count added to the struct has to be added to Now, to this comparison and to Differences;
    // left out here, its leaks would pass unnoticed.
    return taskBlocks == o.taskBlocks && containers == o.containers && pages == o.pages &&
           linkBuffers == o.linkBuffers && sampleDmos == o.sampleDmos && streams == o.streams &&
           windows == o.windows && gdiObjects == o.gdiObjects &&
           moduleLocks == o.moduleLocks && kitObjects == o.kitObjects && kitStreams == o.kitStreams;
}

std::string QvxLiveCounts::Differences(const QvxLiveCounts& start, const QvxLiveCounts& end) {
    std::ostringstream out;
    auto one = [&](const char* what, LONG before, LONG after) {
        if (before == after) return;
        // The stream position is 0 until something is written, so the separator appears just
        // between entries.
        if (out.tellp() > 0) out << "; ";
        out << what << " out of balance: " << after << " live at the end, " << before << " at the start ("
            << (after > before ? "kept or leaked" : "released too often") << ")";
    };
    one("task memory", start.taskBlocks, end.taskBlocks);
    one("containers", start.containers, end.containers);
    one("pages", start.pages, end.pages);
    one("link buffers", start.linkBuffers, end.linkBuffers);
    one("sample DMOs", start.sampleDmos, end.sampleDmos);
    one("platform streams", start.streams, end.streams);
    one("windows", start.windows, end.windows);
    one("GDI objects", start.gdiObjects, end.gdiObjects);
    one("module locks", start.moduleLocks, end.moduleLocks);
    one("kit objects", start.kitObjects, end.kitObjects);
    one("kit streams", start.kitStreams, end.kitStreams);
    // The kit total does not tell which class moved, so the counts by class are added. They are
    // read now, not taken from either snapshot.
    if (start.kitObjects != end.kitObjects)
        out << " [now FakeDmo " << FakeDmo::LiveCount() << ", TestBuffer " << TestBuffer::LiveCount()
            << ", FakeUnknown " << FakeUnknown::LiveCount() << "]";
    return out.str();
}

void QvxTest::SetUp() {
    (void)g_listenerInstalled;
    Disarm();
    m_start = QvxLiveCounts::Now();
}

void QvxTest::Rebaseline() {
    m_start = QvxLiveCounts::Now();
    // The listener needs the new baseline too, or it would still fail the test for what was kept
    // on purpose.
    Listener()->Rebaseline(m_start);
}

void QvxTest::TearDown() {
    Disarm();
    const QvxLiveCounts end = QvxLiveCounts::Now();
    if (end != m_start) {
        ADD_FAILURE() << QvxLiveCounts::Differences(m_start, end);
        Listener()->Reported(end);
    }
}
