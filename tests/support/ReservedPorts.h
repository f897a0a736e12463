#pragma once

#include <cstdint>

namespace zuv::test
{

// A loopback port for a server under test to bind later, which nothing else takes while
// this test process runs. A port found free in the system's ephemeral range can be taken
// before the server binds it, as the system hands ports of that range to every socket
// bound to port 0 and to every outgoing connection; so the port comes from below that
// range, free for TCP and for UDP when chosen, and is claimed for the life of the process
// by an abstract socket named after it, so that tests running in parallel never choose
// the same one. 0 when none could be found.
uint16_t ReservedPort();

} // namespace zuv::test
