#include "zuvserver/foundation/PZQGUIUtils.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QMetaObject>
#include <QString>
#include <QStringList>

#include <condition_variable>

namespace zuv
{

namespace
{

std::recursive_mutex GInstanceLock; // guards GInstance, held while Post hands an event over
TPZQGUIEventQueue* GInstance = nullptr;

} // namespace

TPZQGUIEvent::TPZQGUIEvent(TPZQGUIEventHandler handler) : FHandler(std::move(handler)) {}

TPZQGUIEvent::~TPZQGUIEvent() = default;

void TPZQGUIEvent::Post(std::unique_ptr<TPZQGUIEvent> event)
{
    if (!event)
        return;
    std::lock_guard lock(GInstanceLock);
    if (GInstance)
        GInstance->Add(std::move(event));
    // Otherwise the event dies here, unrun.
}

void TPZQGUIEvent::Run()
{
    if (FHandler)
        FHandler(*this);
}

// One event travelling to the main thread. The queue's thread waits for it to finish,
// but gives up when the queue is being destroyed: the main thread may be the one
// destroying it, and it would never get round to running the hand-over.
struct TPZQGUIEventQueue::THandover
{
    enum class TState
    {
        Waiting,
        Running,
        Finished,
        Cancelled
    };

    std::mutex Lock; // guards State and Event
    std::condition_variable Changed;
    TState State = TState::Waiting;
    std::unique_ptr<TPZQGUIEvent> Event;

    // On the main thread: runs the event unless the queue gave up on it.
    void Run()
    {
        std::unique_ptr<TPZQGUIEvent> ev;
        {
            std::lock_guard lock(Lock);
            if (State != TState::Waiting)
                return;
            State = TState::Running;
            ev = std::move(Event);
        }
        try
        {
            ev->Run();
        }
        catch (...)
        {
            // A failing handler must not stop the queue or unwind through Qt's event loop.
        }
        ev.reset(); // freed on the main thread, right after its handler
        Finish(TState::Running);
    }

    // Marks the hand-over finished if it is still in state from.
    void Finish(TState from)
    {
        {
            std::lock_guard lock(Lock);
            if (State != from)
                return;
            State = TState::Finished;
        }
        Changed.notify_all();
    }
};

TPZQGUIEventQueue::TPZQGUIEventQueue()
{
    {
        std::lock_guard lock(GInstanceLock);
        GInstance = this;
    }
    Start();
}

TPZQGUIEventQueue::~TPZQGUIEventQueue()
{
    {
        std::lock_guard lock(GInstanceLock);
        if (GInstance == this)
            GInstance = nullptr;
    }
    Terminate();
    FEvent.SetEvent();
    std::shared_ptr<THandover> pending;
    {
        std::lock_guard lock(FCriticalSection);
        pending = FHandover;
    }
    if (pending)
    {
        // Pass through its lock so the waiter either sees Terminated() or gets the notify.
        {
            std::lock_guard lock(pending->Lock);
        }
        pending->Changed.notify_all();
    }
    WaitFor();
    std::lock_guard lock(FCriticalSection);
    FQueue.clear();
    FProcessQueue.clear();
}

TPZQGUIEventQueue* TPZQGUIEventQueue::Instance()
{
    std::lock_guard lock(GInstanceLock);
    return GInstance;
}

void TPZQGUIEventQueue::Add(std::unique_ptr<TPZQGUIEvent> event)
{
    if (!event)
        return;
    bool queued = false;
    {
        std::lock_guard lock(FCriticalSection);
        bool doQueue = true;
        if (FOnQueueEvent)
            FOnQueueEvent(*this, doQueue);
        if (doQueue)
        {
            FQueue.push_back(std::move(event));
            queued = true;
        }
        else
            event.reset();
    }
    if (queued)
        FEvent.SetEvent();
}

void TPZQGUIEventQueue::SetOnQueueEvent(TPZQGUIQueueEvent handler)
{
    std::lock_guard lock(FCriticalSection);
    FOnQueueEvent = std::move(handler);
}

void TPZQGUIEventQueue::Execute()
{
    while (!Terminated())
    {
        if (FEvent.WaitFor(1000) && !Terminated())
            Dispatch();
    }
    std::lock_guard lock(FCriticalSection);
    FProcessQueue.clear();
}

void TPZQGUIEventQueue::Dispatch()
{
    {
        std::lock_guard lock(FCriticalSection);
        if (FProcessQueue.empty() && !FQueue.empty())
        {
            FProcessQueue = std::move(FQueue);
            FQueue.clear();
        }
        if (!Terminated())
            FEvent.ResetEvent();
        // Empty: the post that set the event was taken by an earlier dispatch.
        if (FProcessQueue.empty())
            return;
    }
    while (!Terminated())
    {
        std::unique_ptr<TPZQGUIEvent> event;
        {
            std::lock_guard lock(FCriticalSection);
            if (FProcessQueue.empty())
                break;
            event = std::move(FProcessQueue.front());
            FProcessQueue.pop_front();
        }
        RunOnMainThread(std::move(event));
    }
}

void TPZQGUIEventQueue::RunOnMainThread(std::unique_ptr<TPZQGUIEvent> event)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return; // no main thread loop to run it on: the event is freed unrun

    auto handover = std::make_shared<THandover>();
    handover->Event = std::move(event);
    {
        std::lock_guard lock(FCriticalSection);
        FHandover = handover;
    }

    // Lives in the queued call. Should Qt drop the call unrun (the application object
    // went away), its destructor still releases the waiting thread.
    struct TTicket
    {
        std::shared_ptr<THandover> Handover;
        ~TTicket() { Handover->Finish(THandover::TState::Waiting); }
    };
    auto ticket = std::make_shared<TTicket>();
    ticket->Handover = handover;
    QMetaObject::invokeMethod(
        app, [ticket] { ticket->Handover->Run(); }, Qt::QueuedConnection);
    ticket.reset();

    {
        std::unique_lock lock(handover->Lock);
        handover->Changed.wait(lock, [&]
                               { return handover->State == THandover::TState::Finished || Terminated(); });
        // Shutting down before the main thread took it: it must never run now.
        if (handover->State == THandover::TState::Waiting)
        {
            handover->State = THandover::TState::Cancelled;
            handover->Event.reset();
        }
    }
    std::lock_guard lock(FCriticalSection);
    FHandover.reset();
}

std::string BrowseForFolder(const std::string& initialFolder)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return initialFolder;

    const QString initial = QString::fromStdString(initialFolder);
    QFileDialog dialog(nullptr, QStringLiteral("Select Directory"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Select"));
    if (!initial.isEmpty())
    {
        dialog.setDirectory(initial);
        dialog.selectFile(initial);
    }
    if (dialog.exec() != QDialog::Accepted)
        return initialFolder;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.front().isEmpty())
        return initialFolder;
    return QDir::toNativeSeparators(chosen.front()).toStdString();
}

} // namespace zuv
