#pragma once

// A voice server in a child process of the bench, so that its CPU time and resident memory are
// the library's alone. The child runs serve(out, in): it writes a first line up `out` (its port,
// and what else the bench needs) and serves until `in` reaches its end, which stopServerChild
// brings about.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace benchsupport
{

struct ServerChild
{
    pid_t pid = -1;
    int fromChild = -1; // what the child writes after its first line
    int toChild = -1;
    std::string firstLine; // empty when the child did not start
};

template <typename Serve> ServerChild startServerChild(Serve serve)
{
    ServerChild server;
    int toParent[2];
    int toChild[2];
    if (pipe(toParent) != 0 || pipe(toChild) != 0)
        return server;
    server.pid = fork();
    if (server.pid == 0)
    {
        close(toParent[0]);
        close(toChild[1]);
        serve(toParent[1], toChild[0]);
        _exit(0);
    }
    close(toParent[1]);
    close(toChild[0]);
    server.fromChild = toParent[0];
    server.toChild = toChild[1];
    for (char c = 0; read(server.fromChild, &c, 1) == 1 && c != '\n';)
        server.firstLine += c;
    return server;
}

inline void stopServerChild(ServerChild& server)
{
    close(server.toChild);
    int status = 0;
    waitpid(server.pid, &status, 0);
}

inline uint64_t residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string row; std::getline(status, row);)
        if (row.rfind("VmRSS:", 0) == 0)
            return std::stoull(row.substr(6));
    return 0;
}

} // namespace benchsupport
