#pragma once

// The host that the admin and ping targets talk to: a real host whose game servers are
// scripted fakes (so an added server binds no port), with its folder in memory.

#include "fuzz/FuzzTarget.h"
#include "tests/zuvserver/server/HostFixture.h"
#include "zuvserver/foundation/PZQBuffer.h"
#include "zuvserver/foundation/crc32.h"

#include <cstdlib>
#include <string>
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

// A packet as a manager frames it: the header with the id and the length, the body and
// the CRC trailer.
inline std::string FramePacket(int16_t id, const std::string& body)
{
    std::string out(PZQPacketHeaderSize, '\0');
    PutLE16(reinterpret_cast<uint8_t*>(out.data()), static_cast<uint16_t>(id));
    PutLE16(reinterpret_cast<uint8_t*>(out.data()) + 2,
            static_cast<uint16_t>(PZQPacketHeaderSize + body.size() + PZQCRCSize));
    out += body;
    uint8_t crc[PZQCRCSize];
    PutLE32(crc, CRC32(out.data(), out.size()));
    out.append(reinterpret_cast<const char*>(crc), sizeof crc);
    return out;
}

// Whether the bytes are exactly one framed packet of at most maxSize bytes. As the servers
// read it, the trailer may overlap the header's last bytes in a packet of 12 to 15 bytes.
inline bool IsFramedPacket(const std::string& packet, size_t maxSize)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
    return packet.size() >= PZQPacketHeaderSize && packet.size() <= maxSize &&
           GetLE16(bytes + 2) == packet.size() && TrailerCRCPassed(bytes, packet.size());
}

} // namespace zuv::fuzz
