#pragma once

#include <cstdint>

namespace xqj
{

// A 16-bit packet id with the 32-bit generation that counts its wraps. Both start at all
// ones, so the first id handed out (or the first one received) is 0 of generation 0.
struct PacketIdCounter
{
    uint16_t id = 0xFFFF;
    uint32_t generation = 0xFFFFFFFF;

    // Sending side: the next id, and its generation.
    PacketIdCounter next();
    // Sending side: count consecutive ids (count >= 1) for the pieces of one split command;
    // returns the first, the counter stays on the last.
    PacketIdCounter reserve(uint32_t count);

    // Receiving side, with this counter holding the highest id received: the generation of a
    // packet id near it, read as a signed number: -1 when the id lies before generation 0.
    [[nodiscard]] int32_t generationOf(uint16_t packetID) const;
    // Receiving side: moves the highest id forward to a newer id; returns the number of ids
    // stepped over (0 when the id is not newer).
    uint32_t advanceTo(uint16_t packetID);
};

// The difference of two 16-bit ids read as a signed number: a - b in -32768 .. 32767.
[[nodiscard]] constexpr int32_t idDistance(uint16_t a, uint16_t b)
{
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

} // namespace xqj
