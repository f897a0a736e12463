/*
 * Converts IPX headers between their 30 wire bytes and a struct, and builds the nodes and the
 * synchronisation reply that the relay uses.
 */
#include "zuvserver/server/IPXHeader.h"

#include "zuvserver/foundation/ByteOrder.h"

#include <cstring>

namespace zuv
{

namespace
{

// A transport takes 12 bytes: network at 0, node at 4, socket at 10. With the destination starting
// at byte 6, its node is at 10 and its socket at 16; the source starts at 18 and ends the header
// at 30.
void ReadTransport(const uint8_t* p, TIPXTransport& t)
{
    t.network = GetBE32(p);
    std::memcpy(t.addr.data(), p + 4, t.addr.size());
    t.socket = GetBE16(p + 10);
}

void WriteTransport(const TIPXTransport& t, uint8_t* p)
{
    PutBE32(p, t.network);
    std::memcpy(p + 4, t.addr.data(), t.addr.size());
    PutBE16(p + 10, t.socket);
}

} // namespace

bool ReadIPXHeader(const uint8_t* data, size_t size, TIPXHeader& header)
{
    // On false the header is left untouched. The length field is not compared with size; the relay
    // does that before routing.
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
    PutBE16(out, header.checkSum);
    PutBE16(out + 2, header.length);
    out[4] = header.transControl;
    out[5] = header.pType;
    WriteTransport(header.dest, out + 6);
    WriteTransport(header.src, out + 18);
}

TIPXNode MakeIPv4Node(uint32_t hostOrderAddress, uint16_t hostOrderPort)
{
    // Address 0x01020304 with port 0x0506 gives the bytes 01 02 03 04 05 06.
    TIPXNode node{};
    PutBE32(node.data(), hostOrderAddress);
    PutBE16(node.data() + 4, hostOrderPort);
    return node;
}

std::array<uint8_t, IPXHeaderSize> MakeSyncAcknowledgement(const TIPXNode& playerNode,
                                                           const TIPXNode& relayNode)
{
    TIPXHeader ack;
    // 0xFFFF is the IPX convention for a header without a checksum.
    ack.checkSum = 0xFFFF;
    ack.length = IPXHeaderSize;
    ack.dest.network = 0;
    ack.dest.addr = playerNode;
    ack.dest.socket = IPXSyncSocket;
    ack.src.network = 1;
    ack.src.addr = relayNode;
    ack.src.socket = IPXSyncSocket;
    std::array<uint8_t, IPXHeaderSize> bytes{};
    WriteIPXHeader(ack, bytes.data());
    return bytes;
}

} // namespace zuv
