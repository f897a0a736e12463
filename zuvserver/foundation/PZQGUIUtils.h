#pragma once

#include "zuvserver/platform/Thread.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zuv
{

class TPZQGUIEvent;
class TPZQGUIEventQueue;

// Runs on the main (GUI) thread.
using TPZQGUIEventHandler = std::function<void(TPZQGUIEvent& event)>;
// Runs on the posting thread under the queue's lock; clearing doQueue vetoes the event.
using TPZQGUIQueueEvent = std::function<void(TPZQGUIEventQueue& sender, bool& doQueue)>;

// A piece of work handed from any thread to the main thread. Callers derive from it
// to carry their data (a log line, a message text) to the handler.
class TPZQGUIEvent
{
public:
    explicit TPZQGUIEvent(TPZQGUIEventHandler handler);
    virtual ~TPZQGUIEvent();
    TPZQGUIEvent(const TPZQGUIEvent&) = delete;
    TPZQGUIEvent& operator=(const TPZQGUIEvent&) = delete;

    // Hands the event to the process-wide queue, which owns it from then on. With no
    // queue (before start-up, during shut-down) the event is freed without running.
    static void Post(std::unique_ptr<TPZQGUIEvent> event);

    // Calls the handler; the queue does this on the main thread.
    void Run();

private:
    TPZQGUIEventHandler FHandler;
};

// The process-wide queue: its thread runs the posted events' handlers on the main
// thread (the thread of the Qt application object), one at a time, in posting order,
// and frees each event afterwards. Posting never waits for the main thread.
class TPZQGUIEventQueue : public TThread
{
public:
    // Becomes the process-wide instance and starts its thread.
    TPZQGUIEventQueue();
    // Stops accepting posts, frees what has not run yet. Never waits for the main
    // thread, so it may be called there while a hand-over is pending.
    ~TPZQGUIEventQueue() override;

    // The process-wide instance, or nullptr when there is none.
    [[nodiscard]] static TPZQGUIEventQueue* Instance();

    void Add(std::unique_ptr<TPZQGUIEvent> event);
    void SetOnQueueEvent(TPZQGUIQueueEvent handler);

protected:
    void Execute() override;

private:
    struct THandover;

    void Dispatch();
    void RunOnMainThread(std::unique_ptr<TPZQGUIEvent> event);

    std::recursive_mutex FCriticalSection; // guards FQueue, FProcessQueue, FOnQueueEvent, FHandover
    TEvent FEvent{true, false};            // set by Add, reset once the posted events are taken
    std::deque<std::unique_ptr<TPZQGUIEvent>> FQueue;        // posted, not yet taken
    std::deque<std::unique_ptr<TPZQGUIEvent>> FProcessQueue; // taken, not yet run
    TPZQGUIQueueEvent FOnQueueEvent;
    std::shared_ptr<THandover> FHandover; // the hand-over waiting for the main thread, if any
};

// A folder picker titled "Select Directory" opened at initialFolder; the chosen folder,
// or initialFolder when the user cancels or no widget application exists.
[[nodiscard]] std::string BrowseForFolder(const std::string& initialFolder);

} // namespace zuv
