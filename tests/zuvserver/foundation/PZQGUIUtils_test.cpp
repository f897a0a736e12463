/*
 * Tests the hand-over of events to the main thread and the folder dialog. Post takes ownership of
 * an event, the queue's own thread passes it on, and the main thread runs it while it processes Qt
 * events. The tests therefore have to pump before anything can run. They wait on the journal's
 * count of freed events, which rises only after a handler has finished or an event was dropped
 * unrun.
 */
#include "zuvserver/foundation/PZQGUIUtils.h"

#include "tests/support/QtTestApp.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

using zuv::TPZQGUIEvent;
using zuv::TPZQGUIEventQueue;

// What the handlers saw: which event ran, on which thread, and how many events were freed.
struct TJournal
{
    std::mutex Lock; // guards Ran, Threads
    std::vector<int> Ran;
    std::vector<std::thread::id> Threads;
    // Atomic and outside the lock because the wait conditions read it while an event may be
    // destroyed on another thread.
    std::atomic<int> Freed{0};

    std::vector<int> RanSoFar()
    {
        std::lock_guard lock(Lock);
        return Ran;
    }
};

class TTestEvent : public TPZQGUIEvent
{
public:
    // The base class is built first and stores a lambda that uses this object. That works because
    // the lambda is only called later, once the members below are set.
    TTestEvent(TJournal& journal, int id, std::function<void()> extra = {})
        : TPZQGUIEvent([this](TPZQGUIEvent&) { Handle(); }), FJournal(journal), FId(id),
          FExtra(std::move(extra))
    {
    }
    ~TTestEvent() override { ++FJournal.Freed; }

private:
    void Handle()
    {
        {
            // The inner block releases the lock before FExtra runs, since that may post further
            // events or throw.
            std::lock_guard lock(FJournal.Lock);
            FJournal.Ran.push_back(FId);
            FJournal.Threads.push_back(std::this_thread::get_id());
        }
        if (FExtra)
            FExtra();
    }

    TJournal& FJournal;
    int FId;
    std::function<void()> FExtra;
};

void PostTest(TJournal& journal, int id, std::function<void()> extra = {})
{
    TPZQGUIEvent::Post(std::make_unique<TTestEvent>(journal, id, std::move(extra)));
}

class GUIEventQueue : public ::testing::Test
{
protected:
    // Queues and dialogs need a Qt application object, so it is requested before the test body
    // creates anything.
    void SetUp() override { zuv::test::QtTestApp(); }
    TJournal J;
};

} // namespace

TEST_F(GUIEventQueue, WorkerPostsRunOnTheMainThreadInOrderOnceEachAndAreFreed)
{
    TPZQGUIEventQueue queue;
    std::thread worker(
        [&]
        {
            for (int id = 1; id <= 3; ++id)
                PostTest(J, id);
        });
    // Joining before the main thread pumps also shows that Post does not wait for the handler; if
    // it did, the join would never return.
    worker.join();
    ASSERT_TRUE(zuv::test::PumpEventsUntil([&] { return J.Freed == 3; }));
    // A little longer: nothing may run twice.
    zuv::test::PumpEventsUntil([] { return false; }, 50);
    EXPECT_EQ(J.RanSoFar(), (std::vector<int>{1, 2, 3}));
    for (auto id : J.Threads)
        EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(GUIEventQueue, PostsDuringAHandlerRunAfterItAndAThrowingHandlerStopsNothing)
{
    TPZQGUIEventQueue queue;
    // Handlers run only while the main thread pumps, so events 2 and 3 are already posted when
    // event 1 runs and posts 4. That fixes the order as 1, 2, 3, 4.
    PostTest(J, 1, [&] { PostTest(J, 4); });
    PostTest(J, 2, [] { throw std::runtime_error("handler failed"); });
    PostTest(J, 3);
    // Waiting for four freed events includes event 2, whose handler throws.
    ASSERT_TRUE(zuv::test::PumpEventsUntil([&] { return J.Freed == 4; }));
    EXPECT_EQ(J.RanSoFar(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(GUIEventQueue, VetoedEventNeverRunsAndIsFreedAtOnce)
{
    TPZQGUIEventQueue queue;
    std::atomic<bool> veto{true};
    queue.SetOnQueueEvent(
        [&](TPZQGUIEventQueue& sender, bool& doQueue)
        {
            EXPECT_EQ(&sender, &queue);
            doQueue = !veto;
        });
    PostTest(J, 1);
    // Checked without pumping: a refused event has to be destroyed before Post returns.
    EXPECT_EQ(J.Freed, 1);
    veto = false;
    PostTest(J, 2);
    ASSERT_TRUE(zuv::test::PumpEventsUntil([&] { return J.Freed == 2; }));
    EXPECT_EQ(J.RanSoFar(), (std::vector<int>{2}));
}

TEST_F(GUIEventQueue, PostWithoutAQueueFreesTheEventUnrun)
{
    {
        // The queue registers itself as the instance while it lives; leaving the block must clear
        // that again.
        TPZQGUIEventQueue queue;
        EXPECT_EQ(TPZQGUIEventQueue::Instance(), &queue);
    }
    EXPECT_EQ(TPZQGUIEventQueue::Instance(), nullptr);
    PostTest(J, 1);
    EXPECT_EQ(J.Freed, 1);
    zuv::test::PumpEventsUntil([] { return false; }, 50);
    EXPECT_TRUE(J.RanSoFar().empty());
}

// The main thread destroys the queue while the queue's thread waits for it to run a
// hand-over: this must neither hang nor run the event later.
TEST_F(GUIEventQueue, DestroyingTheQueueWithAPendingHandOverDoesNotDeadlock)
{
    auto queue = std::make_unique<TPZQGUIEventQueue>();
    PostTest(J, 1);
    PostTest(J, 2);
    // Give the queue's thread time to start the hand-over; the main thread is not pumping.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Both events must be freed when this returns, the one being handed over as well as the one
    // still waiting behind it.
    queue.reset();
    EXPECT_EQ(J.Freed, 2);
    // Pumps once the queue is gone, so a hand-over left behind in Qt's own event list would get
    // its chance to run and be noticed.
    zuv::test::PumpEventsUntil([] { return false; }, 50);
    EXPECT_TRUE(J.RanSoFar().empty());
}

namespace
{

// Closes the folder dialog that BrowseForFolder is about to show.
void AnswerFolderDialog(std::function<void(QFileDialog&)> answer)
{
    // Has to be called before BrowseForFolder, which blocks until the dialog closes. The timer
    // then fires from the event loop that runs while the dialog is open.
    QTimer::singleShot(0,
                       [answer = std::move(answer)]
                       {
                           auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                           if (!dialog)
                           {
                               AnswerFolderDialog(answer); // not shown yet: try again on the next turn
                               return;
                           }
                           EXPECT_EQ(dialog->windowTitle(), "Select Directory");
                           answer(*dialog);
                       });
}

} // namespace

TEST(BrowseForFolder, CancelGivesTheInitialFolderAndSelectGivesTheChosenOne)
{
    zuv::test::QtTestApp();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(QDir(root.path()).mkdir("chosen"));
    const std::string initial = root.path().toStdString();

    AnswerFolderDialog([](QFileDialog& d) { d.reject(); });
    // Cancelling gives back the folder that was passed in, not an empty string, so callers cannot
    // tell it from choosing the same folder again.
    EXPECT_EQ(zuv::BrowseForFolder(initial), initial);

    const QString chosen = root.path() + "/chosen";
    AnswerFolderDialog(
        [chosen](QFileDialog& d)
        {
            d.selectFile(chosen);
            QMetaObject::invokeMethod(&d, "accept"); // protected, but a slot
        });
    EXPECT_EQ(zuv::BrowseForFolder(initial), chosen.toStdString());
}
