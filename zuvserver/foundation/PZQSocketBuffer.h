#pragma once

#include "zuvserver/foundation/PZQBuffer.h"
#include "zuvserver/foundation/PZQSockets.h"

#include <cstdint>
#include <string>

namespace zuv {

// The packet buffer of the program's binary protocols: before a send the packet's
// total length goes into the 16-bit field at HeaderSizePos (-1: no such field) and a
// CRC-32 trailer over all preceding bytes is appended; a receive checks the trailer.
//
// A TCP reader that serves one connection: PeekFromSocket(socket, 12) for the header,
// then ReadFromSocket with the header's length. Both wait up to ReadTimeout for the rest
// of a packet that arrives in several segments; a length field that is out of range
// still gives a short count.
//
// A thread that serves many connections keeps one buffer per connection and gathers
// instead (GatherFromSocket): it takes what has arrived and never waits, and the
// thread gives up on the connection once GatherDeadline has passed.
class TPZQSocketBuffer : public TPZQBuffer
{
public:
    // What a gather step left in the buffer.
    enum class TGather
    {
        Partial, // part of a packet, or nothing yet: come back when the socket is readable
        Whole,   // one packet from offset 0 (Size bytes, Position 0): handle it, then Clear
        Closed,  // the peer closed; Size bytes of an unfinished packet are left
        Failed,  // the socket failed; Size bytes of an unfinished packet are left
    };

    // bufSize must fit 16 bits.
    TPZQSocketBuffer(TCustomIpClient* socket, int headerSizePos, int bufSize);

    // Frames and sends the packet as one send call (or one datagram). Returns the
    // bytes sent, 0 for an empty buffer or no socket, -1 when the socket failed.
    // With calcCRC startPos is ignored. Afterwards the buffer is cleared, or the
    // trailer is taken off again so that the same packet can be sent once more.
    // A packet whose trailer would not fit is refused with EPZQBufferError, unsent.
    int Send(bool clearAfterSend, bool calcCRC, int startPos = 0);
    int Send(TCustomIpClient* socket, bool clearAfterSend, bool calcCRC, int startPos = 0);
    int SendTo(const sockaddr_in& sockAddrTo, bool clearAfterSend, bool calcCRC, int startPos = 0);
    int SendTo(TCustomIpClient* socket, const sockaddr_in& sockAddrTo, bool clearAfterSend, bool calcCRC,
               int startPos = 0);
    // The packet framed as Send puts it on the wire, for a caller that sends it itself;
    // the buffer is cleared. Empty text for an empty buffer; EPZQBufferError as Send.
    std::string TakeFramed(bool calcCRC);

    // Receives a packet of at most size bytes (negative or above MaxSize: MaxSize) into
    // the buffer from offset 0: Size is the count, Position 0. Returns the count, 0 when
    // the peer closed first, -1 on an error (Size 0). On a stream socket with a length
    // field the read stops at the length the packet announces, so it never takes bytes
    // of the next packet. A datagram longer than size fails (-1), never truncated.
    int ReadFromSocket(TCustomIpClient* socket, int size, bool calcCRC);
    int ReadFromSocket(TCustomIpClient* socket, sockaddr_in& sockAddrIn, int size, bool calcCRC);
    int ReadFromSocket(sockaddr_in& sockAddrIn, int size, bool calcCRC);

    // Copies up to size bytes that wait on a stream socket into the buffer without
    // taking them from the socket (Size is the count, Position 0), waiting up to
    // ReadTimeout for all size bytes once some have come. 0: the peer closed; -1: error.
    int PeekFromSocket(TCustomIpClient* socket, int size);

    // Takes from a stream socket, without waiting, the bytes of the current packet that
    // have arrived and adds them to those gathered before: first the 12-byte header,
    // then up to the length its field announces, cut to size (negative or above
    // MaxSize: MaxSize). It never takes a byte of the next packet. A length field below
    // the header's size ends the packet with its header. Needs a length field inside
    // the header. With calcCRC a whole packet's trailer is checked (CRCPassed).
    TGather GatherFromSocket(TCustomIpClient* socket, int size, bool calcCRC);
    // Whether part of a packet has been gathered (and not yet cleared).
    [[nodiscard]] bool Gathering() const { return FSize > 0; }
    // GetTickMs64 by which the packet begun must be whole: its first byte's time plus
    // ReadTimeout. Meaningful only while Gathering.
    [[nodiscard]] uint64_t GatherDeadline() const
    {
        return FGatherStartMs + static_cast<uint64_t>(FReadTimeout);
    }

    [[nodiscard]] TCustomIpClient* Socket() const { return FSocket; }
    void SetSocket(TCustomIpClient* value) { FSocket = value; }
    [[nodiscard]] int HeaderSizePos() const { return FHeaderSizePos; }
    // The result of the CRC check of the last receive made with the check on.
    [[nodiscard]] bool CRCPassed() const { return FCRCPassed; }
    // How long a read waits, in ms, for the rest of a packet that has begun to arrive;
    // for a gather, how long a packet may take from its first byte to its last.
    [[nodiscard]] int ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(int value) { FReadTimeout = value; }

private:
    // Length field and trailer; returns how many bytes from where to send, or throws.
    void Frame(bool calcCRC, int& startPos, int& count);
    void AfterSend(bool clearAfterSend, bool calcCRC);
    // Frames the packet, hands it to send(bytes, count) and restores or clears the buffer.
    template <typename SendCall>
    int FramedSend(bool clearAfterSend, bool calcCRC, int startPos, SendCall&& send);
    int ReadStream(TCustomIpClient& socket, int size);
    int FinishRead(int count, bool calcCRC);

    TCustomIpClient* FSocket; // not owned
    int FHeaderSizePos;
    bool FCRCPassed = false;
    int FReadTimeout = 2000;
    uint64_t FGatherStartMs = 0; // GetTickMs64 of the gathered packet's first byte
};

} // namespace zuv
