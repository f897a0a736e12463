#pragma once

#include "zuvserver/server/CredentialsCipher.h"

#include <cstdint>
#include <string>

namespace zuv
{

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
};

} // namespace zuv
