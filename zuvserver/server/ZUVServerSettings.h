#pragma once

#include "zuvserver/server/CredentialsCipher.h"

#include <cstdint>
#include <string>

namespace zuv
{

// How a relay moves datagrams, for the whole host ([ZUVServer] in the configuration
// file). A value of -1 takes the default for the machine's cores.
struct TRelayTuning
{
    // Threads that send relayed datagrams besides the receiving thread; with 0 the
    // receiving thread sends them itself.
    int SendThreads = -1;
    // Datagrams one receive call takes at most.
    int ReceiveBatch = 64;
    // Microseconds the receiving thread keeps looking for the next datagram before it
    // sleeps, while datagrams come that close together: a datagram that comes meanwhile
    // costs no wake-up, for a core kept busy that long. 0 never looks on.
    int ReceiveSpinMicroseconds = -1;
    // While datagrams come at one or more per this many microseconds on average, the
    // receiving thread sleeps this long whenever it has emptied the socket, so that its
    // next receive call takes what came meanwhile in one go: a stream costs it a share of
    // its core instead of all of it. 0 never sleeps so.
    int ReceiveGatherMicroseconds = 50;
    // The relay socket's buffers in KiB (the system may cap them at its own limit).
    int ReceiveBufferKiB = 4096;
    int SendBufferKiB = 1024;
    // What one member may send through the relay per second (0: no limit), far above a
    // game's need, and how many milliseconds of it may come at once. What goes over is
    // dropped.
    int MemberDatagramsPerSecond = 2000;
    int MemberBytesPerSecond = 2000000;
    int MemberBurstMs = 500;
};

// The tuning with every default (-1) and every value out of range replaced by what
// suits a machine with the given number of cores.
[[nodiscard]] TRelayTuning ResolveRelayTuning(TRelayTuning tuning, unsigned cores);
// The cores this process may run on (fewer than the machine's under taskset or a
// container's limit), at least 1.
[[nodiscard]] unsigned UsableCores();

// One game server's settings, as the host reads them from its [Server<n>] section.
struct TZUVServerSettings
{
    std::string APIHost;       // base address of the web service
    std::string ClientVersion; // program version handed to the web-service session
    std::string ID;            // registration id; empty until registered
    int ServerIndex = 0;       // n of [Server<n>]; 0 or less gives unnumbered log lines
    int8_t RelayType = 1;      // 1 (IPX over UDP) is the only type a game server runs
    std::string Name;
    std::string Host;         // public host name or address given to the web service
    std::string LocalAddress; // bind address; empty binds to every address
    uint16_t TCPPort = 0;     // 0 lets the system choose (tests)
    uint16_t RelayPort = 0;   // 0 lets the system choose (tests)
    int MaxConnections = 0;
    std::string Password;
    bool NoPlayerRooms = true;
    bool FriendPrivateAccess = false;
    bool FriendRooms = false;
    std::string WelcomeMessage;
    bool HidePings = true;
    int MaxCodec = 2;
    int MaxCodecQuality = 7;
    TCredentialsKeys Credentials = DefaultCredentialsKeys();
    TRelayTuning Relay;
};

} // namespace zuv
