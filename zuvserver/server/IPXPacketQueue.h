#pragma once

#include "zuvserver/foundation/PZQLists.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace zuv
{

// Largest data part of a Rise of the Triad packet.
inline constexpr size_t ROTTMaxPacketData = 1384;
using Trottdata = std::array<uint8_t, ROTTMaxPacketData>;

// One slot of the queue between the relay thread and the packet server thread.
struct TPacket
{
    bool bad = false;      // the CRC did not match
    int32_t time = 0;      // the packet's time stamp
    int remotenode = -1;   // the sender's player number
    bool available = true; // the slot is free
    size_t size = 0;       // bytes of data in pkt
    Trottdata pkt{};
};

// Fixed slots, taken by the relay thread and freed by the packet server thread; the
// availability flags change only under the list's lock. A slot's contents are
// written before it is taken and read before it is freed, so they need no lock.
class TIPXPacketQueue : public TPZQSyncObjectList<TPacket>
{
public:
    explicit TIPXPacketQueue(int slots);

    [[nodiscard]] bool getPacketAvailable(int idx) const;
    void setPacketAvailable(int idx, bool value);
    // Copies a packet into the first free slot; false (dropped) when every slot is taken.
    bool Push(bool bad, int32_t time, int remotenode, const uint8_t* data, size_t size);
};

} // namespace zuv
