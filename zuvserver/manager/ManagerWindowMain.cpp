/*
 * Runs the manager as a graphical program and uses a local socket to find a window that is already
 * running. ConsoleClientGUIStart checks for a desktop, creates the QApplication, then either
 * messages the running instance or listens itself and opens the form. Messages, stop signals and
 * the session's end reach the form through one QPointer, which turns null when the form is
 * destroyed. The order of the locals matters: on return the signal watcher goes first, then the
 * form, the socket server and last the QApplication.
 */
#include "zuvserver/manager/ManagerWindowMain.h"

#include "zuvserver/foundation/PZQCommandLine.h"
#include "zuvserver/foundation/PZQGUIUtils.h"
#include "zuvserver/manager/MainForm.h"
#include "zuvserver/platform/Console.h"
#include "zuvserver/platform/Paths.h"
#include "zuvserver/platform/StopSignal.h"
#include "zuvserver/server/ZUVServers.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSessionManager>

#include <cstdlib>

namespace zuv
{

namespace
{

// Applied to connecting and to writing separately, so Send can block for about 2000 + 2000 ms.
constexpr int InstanceWaitMs = 2000;

// Checked before QApplication is made, since Qt ends the process when it finds no display to use.
// An empty variable counts as unset; QT_QPA_PLATFORM may name a platform that needs no display,
// such as offscreen.
bool HasDisplay()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* v = std::getenv(name); v && *v)
            return true;
    return false;
}

} // namespace

TManagerInstance::TManagerInstance(std::string name) : FName(std::move(name)) {}

TManagerInstance::~TManagerInstance() = default;

// Connects and drops the connection without sending, so the listening side gets no complete line
// and calls no handler.
bool TManagerInstance::Answers() const
{
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(FName));
    const bool connected = socket.waitForConnected(InstanceWaitMs);
    socket.abort();
    return connected;
}

bool TManagerInstance::Listen(std::function<void(const std::string& message)> onMessage)
{
    FServer = std::make_unique<QLocalServer>();
    // Only this user may send the window messages.
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = QString::fromStdString(FName);
    // Listening replaces a socket file of that name, so a live instance is asked first;
    // a file nobody answers on is what a crashed instance leaves behind.
    if (Answers())
    {
        FServer.reset();
        return false;
    }
    QLocalServer::removeServer(name);
    if (!FServer->listen(name))
    {
        FServer.reset();
        return false;
    }
    QLocalServer* server = FServer.get();
    QObject::connect(
        server, &QLocalServer::newConnection, server,
        [server, onMessage]
        {
            // One newConnection signal may stand for several waiting clients, so the queue is
            // emptied.
            while (QLocalSocket* socket = server->nextPendingConnection())
            {
                QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QLocalSocket::readyRead, socket,
                                 [socket, onMessage]
                                 {
                                     // Data can arrive in pieces; nothing is read until the line
                                     // end that Send appends is there.
                                     if (!socket->canReadLine())
                                         return;
                                     const std::string message = TrimText(socket->readLine(16).toStdString());
                                     // One message per connection. The socket is deleted through
                                     // deleteLater, so it outlives this handler.
                                     socket->disconnectFromServer();
                                     if (onMessage)
                                         onMessage(message);
                                 });
            }
        });
    return true;
}

// True means that the bytes were written in time, not that the window has acted on them.
bool TManagerInstance::Send(const std::string& message) const
{
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(FName));
    if (!socket.waitForConnected(InstanceWaitMs))
        return false;
    socket.write(QByteArray::fromStdString(message + "\n"));
    const bool written = socket.waitForBytesWritten(InstanceWaitMs);
    socket.disconnectFromServer();
    return written;
}

int ConsoleClientGUIStart(TZUVServers& servers, const TPZQCommandLine& cmd)
{
    // The host's log is followed into the window, never echoed to a terminal.
    SetHasConsole(false);
    const bool winstart = cmd.GetOption("w", "winstart");
    const bool elevate = cmd.GetOption("e", "elevate");
    const bool shutdown = cmd.GetOption("s", "shutdown");
    if (!HasDisplay())
    {
        ConsoleWriteError("The manager window needs a graphical desktop (DISPLAY or WAYLAND_DISPLAY is not "
                          "set); \"--manage\" without \"--gui\" runs the console manager.\n");
        return 1;
    }

    // QApplication keeps references to argc and argv, so they must live as long as it does; Qt
    // gets only the program name and never sees the manager's own options.
    static int argc = 1;
    static char name[] = "zuvserver";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setApplicationName("ZUV Server Manager");
    QApplication::setApplicationDisplayName("ZUV Server Manager");
    // Closing the window may only hide it into the tray; the window says when to end.
    QApplication::setQuitOnLastWindowClosed(false);

    TManagerInstance instance;
    if (shutdown)
    {
        // Handled before Listen, so this process never becomes the instance; the exit code is 0
        // even when there was none to close.
        instance.Send("1");
        return 0;
    }
    QPointer<TMainForm> window;
    // If listening fails, sending "0" hands over to the running window and this start ends; if
    // that cannot be sent either, the window opens without a listener.
    const bool listening = instance.Listen(
        [&window](const std::string& message)
        {
            if (window)
                window->InstanceMessage(message);
        });
    // A restart with rights may run beside the window that is closing for it.
    if (!listening && !elevate && instance.Send("0"))
        return 0;

    TPZQGUIEventQueue queue;
    TMainFormOptions options;
    options.ConfPath = servers.ConfPath();
    options.LogPath = servers.LogPath();
    options.DefaultLogPath = servers.DefaultLogPath();
    options.ProgramFile = GetModuleFilePath();
    options.AppPath = ExtractFilePath(options.ProgramFile);
    options.Version = servers.Version();
    // Queued, so that the form finishes its closing code before the event loop ends.
    options.OnClosed = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
    auto form = std::make_unique<TMainForm>(options);
    window = form.get();
    // SIGTERM and the end of the desktop session end the program as "E&xit" does.
    TStopSignalWatcher stopWatcher(
        [&window]
        {
            // Queued to qApp's thread, so the form is touched on the GUI thread, whichever thread
            // the watcher calls from.
            QMetaObject::invokeMethod(
                qApp,
                [&window]
                {
                    if (window)
                        window->CloseFromMenu();
                },
                Qt::QueuedConnection);
        });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, form.get(),
                     [&window](QSessionManager&)
                     {
                         if (window)
                             window->CloseFromMenu();
                     });
    if (!winstart)
        form->show();
    const int rc = QApplication::exec();
    return rc;
}

} // namespace zuv
