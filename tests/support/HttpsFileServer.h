#pragma once

#include "tests/support/TempDir.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zuv::test
{

// An HTTPS server on 127.0.0.1 and a free port, serving the files of a folder
// ("/name" answers the file "name", the query ignored; a missing file is a
// 404). Its self-signed certificate for 127.0.0.1 is made at start with the
// openssl command; clients trust it through CertFile(). Runs Python's
// http.server as a child process, ended at destruction (or when this process
// dies, as its standard input then closes).
class THttpsFileServer
{
public:
    THttpsFileServer();
    ~THttpsFileServer();
    THttpsFileServer(const THttpsFileServer&) = delete;
    THttpsFileServer& operator=(const THttpsFileServer&) = delete;

    // False, with the reason in Error(), when the certificate or the server could not be made.
    bool Start();
    void Stop();

    [[nodiscard]] std::uint16_t Port() const { return FPort; }
    // "127.0.0.1:<port>"
    [[nodiscard]] std::string HostPort() const { return "127.0.0.1:" + std::to_string(FPort); }
    // "https://127.0.0.1:<port>"
    [[nodiscard]] std::string BaseURL() const { return "https://" + HostPort(); }
    [[nodiscard]] std::string CertFile() const { return FDir.File("cert.pem"); }
    [[nodiscard]] const std::string& Error() const { return FError; }

    // Puts a file where "/name" finds it.
    void WriteFile(const std::string& name, const std::string& content) const;
    void RemoveFile(const std::string& name) const;
    // The paths (with their queries) of the GET requests so far, in order.
    [[nodiscard]] std::vector<std::string> RequestedPaths() const;

private:
    TTempDir FDir;
    pid_t FPid = -1;
    int FStdin = -1;
    std::uint16_t FPort = 0;
    std::string FError;
};

} // namespace zuv::test
