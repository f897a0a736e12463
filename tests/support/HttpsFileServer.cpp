#include "tests/support/HttpsFileServer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zuv::test
{

namespace
{

// Port 0 lets the system choose a free port. Each GET is logged, and the log closed, before the
// answer goes out, so a test that has its answer finds the path in the log. The read in
// watch_parent returns only at the end of stdin.
const char* const kServerScript = R"PY(
import http.server, os, ssl, sys, threading
root, cert, key, log = sys.argv[1:5]
lock = threading.Lock()

class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)
    def do_GET(self):
        with lock, open(log, "a") as f:
            f.write(self.path + "\n")
        super().do_GET()
    def log_message(self, *args):
        pass

def watch_parent():
    sys.stdin.read()
    os._exit(0)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
threading.Thread(target=watch_parent, daemon=True).start()
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Runs a program without a shell; its exit status, or -1.
int RunQuiet(const std::vector<std::string>& argv)
{
    // The pointers refer to the strings in argv, which must stay unchanged until the spawn
    // returns.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A program ended by a signal gives -1, just like one that could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

THttpsFileServer::THttpsFileServer() = default;

THttpsFileServer::~THttpsFileServer()
{
    Stop();
}

bool THttpsFileServer::Start()
{
    if (FPid > 0)
        return true;
    std::filesystem::create_directories(FDir.File("www"));
    // The key has no passphrase, so the script can load it unattended. The address is in
    // subjectAltName because that is where clients look when they verify an IP address.
    if (RunQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", FDir.File("key.pem"), "-out", FDir.File("cert.pem"), "-days", "2",
                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}) != 0)
    {
        FError = "openssl could not make a certificate";
        return false;
    }
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before Python opens it.
    std::ofstream(FDir.File("server.py")) << kServerScript;

    // in carries the child's stdin, out its stdout. Close-on-exec keeps the parent's ends out of
    // the child; if it inherited in[1], it would hold its own stdin open and never see the end.
    // The descriptors made by adddup2 do not carry the flag.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0)
    {
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::vector<std::string> argv = {"python3",
                                           FDir.File("server.py"),
                                           FDir.File("www"),
                                           FDir.File("cert.pem"),
                                           FDir.File("key.pem"),
                                           FDir.File("requests.log")};
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&FPid, "python3", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. With out[1] still open here, the read below would never
    // see the end of the pipe if the child died early.
    close(in[0]);
    close(out[1]);
    FStdin = in[1];
    if (rc != 0)
    {
        // A failed spawn leaves the pid unspecified; -1 keeps Stop from signalling some other
        // process.
        FPid = -1;
        close(out[0]);
        FError = "python3 could not be started";
        return false;
    }

    // The first line is the port. Read until it or the end of the pipe comes, however long a
    // busy machine takes to start the interpreter: a server that fails exits and ends the pipe.
    std::string line;
    while (line.find('\n') == std::string::npos)
    {
        char buf[64];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // "43210\n" gives 43210. An empty or non-numeric line gives 0, which is never a listening port
    // and so marks the failure.
    FPort = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    if (FPort == 0)
    {
        FError = "the HTTPS server did not start";
        // Collects the child, whether it has already exited or still runs.
        Stop();
        return false;
    }
    return true;
}

void THttpsFileServer::Stop()
{
    if (FStdin >= 0)
    {
        close(FStdin);
        FStdin = -1;
    }
    if (FPid > 0)
    {
        // The wait after the signal reaps the child, so no zombie stays, and Start can launch a
        // new one once FPid is reset.
        kill(FPid, SIGTERM);
        int status = 0;
        waitpid(FPid, &status, 0);
        FPid = -1;
    }
}

// Replaces a file of the same name, byte for byte. www has to exist already, so Start comes first.
void THttpsFileServer::WriteFile(const std::string& name, const std::string& content) const
{
    std::ofstream(FDir.File("www/" + name), std::ios::binary | std::ios::trunc) << content;
}

// Paths come in the order logged, one per GET, with any query string. Before the first request
// there is no log, and the list is empty.
std::vector<std::string> THttpsFileServer::RequestedPaths() const
{
    std::vector<std::string> paths;
    std::ifstream in(FDir.File("requests.log"));
    for (std::string line; std::getline(in, line);)
        paths.push_back(line);
    return paths;
}

// Removing a name that does not exist is no error.
void THttpsFileServer::RemoveFile(const std::string& name) const
{
    std::filesystem::remove(FDir.File("www/" + name));
}

} // namespace zuv::test
