#include "zuvserver/server/IPXHeader.h"

#include <cstring>

namespace zuv
{

namespace
{

uint16_t GetBE16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t GetBE32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void PutBE16(uint16_t v, uint8_t* p)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void PutBE32(uint32_t v, uint8_t* p)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void ReadTransport(const uint8_t* p, TIPXTransport& t)
{
    t.network = GetBE32(p);
    std::memcpy(t.addr.data(), p + 4, t.addr.size());
    t.socket = GetBE16(p + 10);
}

void WriteTransport(const TIPXTransport& t, uint8_t* p)
{
    PutBE32(t.network, p);
    std::memcpy(p + 4, t.addr.data(), t.addr.size());
    PutBE16(t.socket, p + 10);
}

} // namespace

bool ReadIPXHeader(const uint8_t* data, size_t size, TIPXHeader& header)
{
    if (size < IPXHeaderSize)
        return false;
    header.checkSum = GetBE16(data);
    header.length = GetBE16(data + 2);
    header.transControl = data[4];
    header.pType = data[5];
    ReadTransport(data + 6, header.dest);
    ReadTransport(data + 18, header.src);
    return true;
}

void WriteIPXHeader(const TIPXHeader& header, uint8_t* out)
{
    PutBE16(header.checkSum, out);
    PutBE16(header.length, out + 2);
    out[4] = header.transControl;
    out[5] = header.pType;
    WriteTransport(header.dest, out + 6);
    WriteTransport(header.src, out + 18);
}

TIPXNode MakeIPv4Node(uint32_t hostOrderAddress, uint16_t hostOrderPort)
{
    TIPXNode node{};
    PutBE32(hostOrderAddress, node.data());
    PutBE16(hostOrderPort, node.data() + 4);
    return node;
}

} // namespace zuv
