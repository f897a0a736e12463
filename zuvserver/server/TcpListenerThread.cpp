/*
 * Runs the accepting side of a game server on a thread of its own: it opens the listening socket,
 * reports success or failure to whoever started the server, and then turns each accepted socket
 * into a player entry. On success it creates the client thread before the first accept. New
 * connections pass to that thread through the player list and the socket set, followed by a wake.
 */
#include "zuvserver/server/TcpListenerThread.h"

#include "zuvserver/foundation/PZQLogger.h"
#include "zuvserver/foundation/PZQSockets.h"
#include "zuvserver/platform/Clock.h"
#include "zuvserver/server/TcpClientThread.h"
#include "zuvserver/server/ZUVServer.h"

#include <exception>

namespace zuv
{

namespace
{
constexpr int PlayerSendTimeoutMs = 2000;
}

int64_t NextConnectionId()
{
    // The pre-increment gives 1 first, and the atomic counter gives two callers at the same moment
    // different ids.
    static std::atomic<int64_t> next{0};
    return ++next;
}

void TTcpListenerThread::Execute()
{
    TTcpServer& listener = FServer.Listener();
    listener.Open();
    const std::string port = std::to_string(FServer.TCPPort());
    if (listener.Listening())
    {
        FServer.ReadBoundTCPPort();
        FServer.Log("Server started on TCP port: " + listener.LocalPort() +
                        ", Max Connections: " + std::to_string(FServer.MaxConnections()) + "...",
                    ListenerSource, nullptr, llMinimal);
    }
    else
    {
        listener.Close();
        FServer.Log("Failed to start server on TCP port: " + port, ListenerSource, nullptr, llMinimal);
        FServer.StartError();
    }
    // Set on failure as well, after StartError(), so that a waiter on the event does not hang when
    // the port could not be opened.
    FServer.ListenerStarting().SetEvent();
    FServer.ThreadStarted();
    if (!listener.Active())
        return;

    FServer.CreateClientThread();
    FServer.Log("Waiting for connections...", ListenerSource, nullptr, llMinimal);
    try
    {
        while (!Terminated() && listener.Active())
        {
            bool readable = false;
            bool exceptional = false;
            // The wait ends after a second at the latest, so Terminated() is checked even when
            // nobody connects. The second check skips the connection that WakeListener() makes.
            if (listener.Select(&readable, nullptr, &exceptional, 1000) && readable && !exceptional &&
                !Terminated())
                AcceptOne();
        }
    }
    catch (const std::exception& e)
    {
        FServer.Log(std::string("[ERROR] Unhandled exception in Server.TcpListenerThread.Execute(): [") +
                        e.what() + "]",
                    ListenerSource, nullptr, llDebug);
        FServer.Log("Server stopped.", ListenerSource, nullptr, llMinimal);
    }
}

void TTcpListenerThread::AcceptOne()
{
    std::unique_ptr<TCustomIpClient> connection;
    if (!FServer.Listener().Accept(connection) || !connection)
        return;
    const uint64_t acceptedAt = GetTickMs64();
    // Answers go out on the one client thread (and the relay): a player that stops
    // reading must not be able to hold it for longer than this.
    connection->SetSendTimeout(PlayerSendTimeoutMs);
    FServer.Log("Connect from " + connection->RemoteHost() + ":" + connection->RemotePort() + " [" +
                    std::to_string(connection->Handle()) + "]",
                ListenerSource, nullptr, llDebug);
    // Read before the move below, which leaves connection empty.
    const int handle = connection->Handle();
    auto client = std::make_shared<TZUVServerClient>(NextConnectionId(), std::move(connection), acceptedAt);
    client->inSocketSet = true;
    FServer.Clients().Add(client);
    FServer.SocketSet().AddSocket(handle);
    if (TTcpClientThread* thread = FServer.ClientThread())
        thread->Wake();
}

} // namespace zuv
