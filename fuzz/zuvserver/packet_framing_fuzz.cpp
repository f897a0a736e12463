// The framed packets of the program's binary protocols as they come off a socket: the
// header peek, the length-bounded stream read with its CRC check, the gathering of a
// stream's packets as their bytes trickle in, datagram reads, and the typed reads of
// the payload.

#include "fuzz/FuzzTarget.h"
#include "zuvserver/foundation/PZQSocketBuffer.h"
#include "zuvserver/foundation/crc32.h"

#include <algorithm>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace zuv;

// A client socket over one end of a socket pair, as the listener hands over accepted ones.
class TPairSocket : public TTcpClient
{
public:
    // The callers close only fds[1] themselves; fds[0] is left to this object from here on.
    TPairSocket(int fd, TSocketType type)
    {
        SetSockType(type);
        AttachHandle(fd);
    }
};

// The reads a protocol handler makes after the header.
void ReadPayload(TPZQBuffer& buf, FuzzInput& choices)
{
    // Only EPZQBufferError is caught here; an exception of another type leaves the function.
    try
    {
        (void)buf.ReadHeader();
        // Sixteen reads at most, matching the 16 choice bytes that the callers set aside. A choice
        // byte of 8 gives 8 % 6 = 2, a ReadInt16.
        for (int i = 0; i < 16; ++i)
        {
            switch (choices.Byte() % 6)
            {
            case 0:
                (void)buf.ReadAnsiString();
                break;
            case 1:
                (void)buf.ReadUInt8();
                break;
            case 2:
                (void)buf.ReadInt16();
                break;
            case 3:
                (void)buf.ReadUInt32();
                break;
            case 4:
                (void)buf.ReadUInt64();
                break;
            default:
                buf.SetPosition(buf.Position()); // no-op move, as handlers re-seek
                break;
            }
        }
    }
    catch (const EPZQBufferError&)
    {
        // Malformed: the connection's loop drops the player.
    }
    // Stands after the try block so that it also holds when a read was cut short by the exception.
    FuzzCheck(buf.Position() <= buf.Size(), "reads stay inside the packet");
}

void CheckCRC(const TPZQSocketBuffer& buf, int count)
{
    // The trailer is the last PZQCRCSize bytes, little-endian, over everything before it, header
    // included. The length test comes first because a shorter packet would put the trailer's
    // address before the buffer; such a packet must count as not passed.
    const bool expected = count >= PZQCRCSize &&
                          GetLE32(buf.Buffer() + count - PZQCRCSize) == CRC32(buf.Buffer(), count - PZQCRCSize);
    FuzzCheck(buf.CRCPassed() == expected, "the CRC check matches the trailer");
}

void FuzzStream(FuzzInput& in)
{
    // 64 to 8224 bytes (64 + 255 * 32), so a packet may announce more than the buffer holds. The
    // sized fields are taken before Rest, which leaves nothing behind it.
    const int bufSize = 64 + in.Byte() * 32;
    const std::string choiceBytes = in.Bytes(16);
    const std::string wire = in.Rest();

    int fds[2];
    FuzzCheck(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "a stream socket pair");
    // Nothing reads until this write returns, so the whole wire has to fit in the socket's own
    // buffer.
    FuzzCheck(write(fds[1], wire.data(), wire.size()) == static_cast<ssize_t>(wire.size()), "the wire is queued");
    // With the sending side shut, the reader meets the end of the stream after the last byte
    // instead of waiting for more.
    shutdown(fds[1], SHUT_WR);
    TPairSocket sock(fds[0], stStream);
    TPZQSocketBuffer buf(&sock, 2, bufSize);
    buf.SetReadTimeout(5);

    size_t consumed = 0;
    for (int packets = 0; packets < 64; ++packets)
    {
        // The peek leaves the header in the stream, so the read below gets it again as the
        // packet's first bytes; that is why the comparison starts at consumed and not behind the
        // header.
        const int peeked = buf.PeekFromSocket(&sock, PZQPacketHeaderSize);
        if (peeked < static_cast<int>(PZQPacketHeaderSize))
            break;
        const TPZQPacketHeader header = buf.ReadHeader();
        const int n = buf.ReadFromSocket(&sock, header.Size, true);
        if (n <= 0)
            break;
        FuzzCheck(n == buf.Size() && n <= bufSize, "Size is the count read");
        // An announced length of 100 allows up to 100 bytes and one of 0 still allows 4. When the
        // length exceeds the buffer, this check gives way and the one above holds n to bufSize.
        FuzzCheck(n <= (header.Size > 4 ? header.Size : 4) || header.Size > bufSize, "never past the announced length");
        FuzzCheck(std::string(reinterpret_cast<const char*>(buf.Buffer()), n) == wire.substr(consumed, n),
                  "the bytes are the wire's, in order");
        consumed += static_cast<size_t>(n);
        CheckCRC(buf, n);
        // A fresh input for each packet, so that every payload is read with the same sequence of
        // choices.
        FuzzInput c(reinterpret_cast<const uint8_t*>(choiceBytes.data()), choiceBytes.size());
        ReadPayload(buf, c);
    }
    close(fds[1]);
}

// The wire arrives in pieces of the sizes the input chooses; after each piece the
// server's loop gathers what has come.
void FuzzGather(FuzzInput& in)
{
    // Same range as in FuzzStream, 64 to 8224 bytes.
    const int bufSize = 64 + in.Byte() * 32;
    const std::string pieces = in.Bytes(16);
    const std::string choiceBytes = in.Bytes(16);
    const std::string wire = in.Rest();

    int fds[2];
    FuzzCheck(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "a stream socket pair");
    TPairSocket sock(fds[0], stStream);
    TPZQSocketBuffer buf(nullptr, 2, bufSize);
    if (wire.empty())
        shutdown(fds[1], SHUT_WR);
    // sent counts the bytes written to the pair, consumed those of the whole packets already taken
    // out. The buffer's unfinished packet lies between them, so consumed + Size never exceeds
    // sent.
    size_t sent = 0;
    size_t consumed = 0;
    bool closed = false;
    for (size_t step = 0; step < 256 && !closed; ++step)
    {
        // Pieces are 1 to 256 bytes long and their sizes repeat in a cycle: choice bytes 0 and 9
        // give 1, 10, 1, 10 and so on. Without choice bytes the wire goes in one piece.
        size_t piece = pieces.empty() ? wire.size() : 1 + static_cast<uint8_t>(pieces[step % pieces.size()]);
        piece = std::min(piece, wire.size() - sent);
        // Once all is sent, the remaining steps only gather. The shutdown after the last byte
        // brings the Closed result; an empty wire never gets in here, hence its own shutdown
        // before the loop.
        if (sent < wire.size())
        {
            FuzzCheck(write(fds[1], wire.data() + sent, piece) == static_cast<ssize_t>(piece),
                      "the piece is queued");
            sent += piece;
            if (sent == wire.size())
                shutdown(fds[1], SHUT_WR);
        }
        // One piece can complete several packets, so gathering goes on after each Whole; other
        // results leave the loop to wait for the next piece.
        for (int gathers = 0; gathers < 64; ++gathers)
        {
            const TPZQSocketBuffer::TGather g = buf.GatherFromSocket(&sock, bufSize, true);
            const int n = buf.Size();
            FuzzCheck(n <= bufSize && consumed + static_cast<size_t>(n) <= sent, "never more than has come");
            FuzzCheck(std::string(reinterpret_cast<const char*>(buf.Buffer()), n) == wire.substr(consumed, n),
                      "the bytes are the wire's, in order");
            if (g == TPZQSocketBuffer::TGather::Whole)
            {
                const int announced = GetLE16(buf.Buffer() + 2);
                // With a 64-byte buffer, an announced 0 gives just the header, 50 gives 50 and 500
                // gives 64. Bytes beyond a cut packet are then taken as the start of the next one.
                const int expected =
                    announced < PZQPacketHeaderSize ? PZQPacketHeaderSize : std::min(announced, bufSize);
                FuzzCheck(n == expected, "a packet ends where its length field says, within the buffer");
                CheckCRC(buf, n);
                consumed += static_cast<size_t>(n);
                FuzzInput c(reinterpret_cast<const uint8_t*>(choiceBytes.data()), choiceBytes.size());
                ReadPayload(buf, c);
                // Without this the packet just counted in consumed would be counted again through
                // Size on the next round.
                buf.Clear();
                continue;
            }
            if (g == TPZQSocketBuffer::TGather::Closed)
            {
                // The stream may end inside a packet; the part gathered so far is still in the
                // buffer and counts too.
                FuzzCheck(consumed + static_cast<size_t>(n) == wire.size(), "the end comes after every byte");
                closed = true;
            }
            FuzzCheck(g != TPZQSocketBuffer::TGather::Failed, "a readable pair never fails");
            break;
        }
    }
    close(fds[1]);
}

void FuzzDatagram(FuzzInput& in)
{
    // 0 to 1599, so that some requests exceed the 1424-byte buffer and the limit is then the
    // buffer's.
    const int size = in.UInt16() % 1600;
    const std::string choiceBytes = in.Bytes(16);
    const std::string datagram = in.Rest();

    int fds[2];
    FuzzCheck(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) == 0, "a datagram socket pair");
    FuzzCheck(write(fds[1], datagram.data(), datagram.size()) == static_cast<ssize_t>(datagram.size()),
              "the datagram is queued");
    TPairSocket sock(fds[0], stDgram);
    TPZQSocketBuffer buf(&sock, -1, 1424);
    const int limit = size > 1424 ? 1424 : size;
    const int n = buf.ReadFromSocket(&sock, size, true);
    // With a size of 1500 the limit is 1424: a datagram of 1425 bytes must fail and leave the
    // buffer empty, not come back cut. An empty datagram belongs to the other branch, with n equal
    // to 0.
    if (datagram.size() > static_cast<size_t>(limit))
        FuzzCheck(n == -1 && buf.Size() == 0, "a datagram longer than asked for fails whole");
    else
    {
        FuzzCheck(n == static_cast<int>(datagram.size()) && buf.Size() == n, "a datagram is read whole");
        CheckCRC(buf, n);
        FuzzInput c(reinterpret_cast<const uint8_t*>(choiceBytes.data()), choiceBytes.size());
        ReadPayload(buf, c);
    }
    close(fds[1]);
}

} // namespace

void FuzzOne(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    // Odd modes go to the datagram reads, even ones with bits 1 and 2 both set to the gathering,
    // the rest to the stream: 3 is a datagram, 6 a gathering, 4 a stream.
    const uint8_t mode = in.Byte();
    if (mode & 1)
        FuzzDatagram(in);
    else if ((mode & 6) == 6)
        FuzzGather(in);
    else
        FuzzStream(in);
}
