#pragma once

// The host that the admin and ping targets talk to: a real host whose game servers are
// scripted fakes (so an added server binds no port), with its folder in memory.

#include "fuzz/FuzzTarget.h"
#include "tests/zuvserver/server/HostFixture.h"

#include <cstdlib>
#include <unistd.h>

namespace zuv::fuzz {

// One host for the whole run, loaded with the server "srv-a" in section 1. At exit it is
// unloaded and its folder removed; after a crash the folder stays for a look at its log.
inline test::THostFixture& FuzzHost()
{
    static test::THostFixture* host = [] {
        // Every configuration write ends with an fsync: keep the host's folder in memory.
        if (access("/dev/shm", W_OK) == 0)
            setenv("TMPDIR", "/dev/shm", 0);
        auto* f = new test::THostFixture;
        // A whole section, as the host writes one.
        f->WriteConfig(test::THostFixture::ServerSection(
                           1, 1, 10, "ID=srv-a\r\nHost=\r\nPassword=\r\nRelayType=ipx\r\nWelcomeMessage=\r\n"),
                       1);
        FuzzCheck(f->MakeHost().Load(false), "the host loads");
        std::atexit([] { delete host; });
        return f;
    }();
    return *host;
}

} // namespace zuv::fuzz
