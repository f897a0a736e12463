// Joins a game server as a simulated player, prints what the relay sends it and
// keeps the connection alive with pings.
//
//   zuv_player_sim -host 127.0.0.1 -port 9701 -password secret -network room1
//                  [-name Alice] [-userid 1] [-seconds 30] [-broadcast text]
//                  [-relaybound 0.0.0.0]
//
// -relaybound is the address the relay is bound on ([ZUVServer] LocalAddress; 0.0.0.0 when
// that is empty): the acknowledgement names it, and every byte of it is checked.

#include "tests/support/PlayerSimulator.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

using namespace zuv;
using namespace zuv::test;

// Exits with 2 when the port is missing, 1 when a step fails and 0 when the time is up.
int main(int argc, char** argv)
{
    std::map<std::string, std::string> args;
    // Arguments are read in pairs, so a last name without a value is ignored: "-port 9701 -name"
    // sets only port. A repeated name keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        std::string key = argv[i];
        // Any number of dashes is dropped, so "--port" and "-port" are the same.
        while (!key.empty() && key[0] == '-')
            key.erase(0, 1);
        args[key] = argv[i + 1];
    }
    const auto arg = [&](const char* key, const char* fallback)
    {
        const auto it = args.find(key);
        return it == args.end() ? std::string(fallback) : it->second;
    };
    if (!args.count("port"))
    {
        std::fprintf(stderr,
                     "usage: %s -host H -port P -password PW -network ID [-name N] [-userid U] "
                     "[-seconds S] [-broadcast TEXT] [-relaybound ADDRESS]\n",
                     argv[0]);
        return 2;
    }

    TPlayerOptions options;
    options.host = arg("host", "127.0.0.1");
    // Text that is no number becomes port 0, and a number too large keeps its low 16 bits: 70000
    // becomes 4464.
    options.tcpPort = static_cast<uint16_t>(std::atoi(arg("port", "0").c_str()));
    options.password = arg("password", "");
    options.networkId = arg("network", "room1");
    options.name = arg("name", "Player");
    options.userId = std::atoi(arg("userid", "1").c_str());
    options.relayBoundAddress = arg("relaybound", "0.0.0.0");
    TPlayerSimulator player(options);

    // The comma operator prints the message first and then returns 1; the other failure exits work
    // the same way.
    if (!player.Connect())
        return std::fprintf(stderr, "cannot connect to %s:%u\n", options.host.c_str(), options.tcpPort), 1;
    const int16_t type = player.SendClientType();
    if (type != 100)
        return std::fprintf(stderr, "client type answered %d\n", type), 1;
    const int16_t login = player.Login();
    if (login != 200)
        return std::fprintf(stderr, "login answered %d\n", login), 1;
    std::printf("logged in; relay port %u; welcome: %s\n", player.RelayPort(), player.Welcome().c_str());
    if (!player.Synchronize())
        return std::fprintf(stderr, "no acknowledgement of the synchronisation, or not the expected one "
                                    "(is -relaybound the relay's bound address?)\n"),
               1;
    const TIPXNode& node = player.Node();
    std::printf("synchronised; node %02x:%02x:%02x:%02x:%02x:%02x\n", node[0], node[1], node[2], node[3],
                node[4], node[5]);
    if (args.count("broadcast"))
    {
        // The bytes go out without a closing zero.
        const std::string text = args["broadcast"];
        player.Broadcast(std::vector<uint8_t>(text.begin(), text.end()));
    }

    // A -seconds value that is no number counts as 0, so the program ends right after the optional
    // broadcast.
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(arg("seconds", "30").c_str()));
    // The first ping is due after 60 seconds, so the default run of 30 sends none; "-seconds 150"
    // sends pings at about 60 and 120.
    auto nextPing = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end)
    {
        // The length in %.*s bounds the print, as the data need not end with a zero byte. Printing
        // still stops at a zero byte inside it.
        if (auto data = player.ReceiveIPX(200))
            std::printf("received %zu bytes: %.*s\n", data->size(), static_cast<int>(data->size()),
                        reinterpret_cast<const char*>(data->data()));
        if (std::chrono::steady_clock::now() >= nextPing)
        {
            if (!player.Ping())
                return std::fprintf(stderr, "ping not answered\n"), 1;
            // Counted from the planned time, not from now, so late pings don't shift the later
            // ones.
            nextPing += std::chrono::seconds(60);
        }
    }
    return 0;
}
