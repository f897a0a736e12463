/*
 * Sends a batch in span order through one virtual send call per datagram.
 */
#include "xqjserver/common/Transmission.h"

#include "xqjserver/common/OutgoingPacket.h"

namespace xqj
{

void Transmission::sendDatagrams(SocketData* socketData, std::span<const OutgoingDatagram> datagrams)
{
    // Each destination pointer must be non-null; an empty span sends nothing.
    for (const OutgoingDatagram& datagram : datagrams)
        send(OutgoingPacket::fromDatagram(datagram.data, datagram.size), socketData, *datagram.destination);
}

} // namespace xqj
