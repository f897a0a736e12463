#pragma once

#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace zuv
{

class TPZQCommandLine;
class TZUVServers;

// One manager window per desktop user: the first start listens on a local socket, a
// later start sends it "0" (show yourself) or "1" (close).
class TManagerInstance
{
public:
    static constexpr const char* DefaultName = "PZQ ZUV Server Manager";

    explicit TManagerInstance(std::string name = DefaultName);
    ~TManagerInstance();
    TManagerInstance(const TManagerInstance&) = delete;
    TManagerInstance& operator=(const TManagerInstance&) = delete;

    // Becomes the running instance; onMessage gets each message on the main thread.
    // A socket left behind by a crashed instance is removed first. False when another
    // instance answers (or the socket cannot be made).
    bool Listen(std::function<void(const std::string& message)> onMessage);
    // Hands the message to the running instance; false when none takes it.
    bool Send(const std::string& message) const;

private:
    // Whether an instance answers on the name.
    [[nodiscard]] bool Answers() const;

    std::string FName;
    std::unique_ptr<QLocalServer> FServer;
};

// The manager window's run mode ("--manage --gui", with "--winstart", "--elevate",
// "--shutdown"): on the host object's configuration folder; returns the exit code.
int ConsoleClientGUIStart(TZUVServers& servers, const TPZQCommandLine& cmd);

} // namespace zuv
