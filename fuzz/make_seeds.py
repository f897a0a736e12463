#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets whose seeds are binary.
Run from the repository root: python3 fuzz/make_seeds.py"""
import os
import struct

def crc32(data: bytes) -> int:
    # Reflected 0xEDB88320, initial value 0, no final inversion: the program's framing.
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xEDB88320 if crc & 1 else crc >> 1
    return crc

def packet(message_id: int, client_id: int, payload: bytes) -> bytes:
    size = 12 + len(payload) + 4
    body = struct.pack('<hHQ', message_id, size, client_id) + payload
    return body + struct.pack('<I', crc32(body))

def write(target: str, name: str, data: bytes) -> None:
    folder = os.path.join('fuzz', 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)

choices = bytes([0, 1, 2, 3, 4, 0, 0, 1])
choices += bytes(16 - len(choices))
# packet_framing: mode byte (bit 0: datagram; else bits 1 and 2: gathered in pieces), then per mode.
hello = packet(100, 0, b'\x01\x00\x00\x00DOSBox\x00')
login = packet(200, 7, b'player\x00' + b'3ad77bb40d7a3660a89ecaf32466ef97\x00')
write('packet_framing', 'stream_two_packets', b'\x00' + bytes([64]) + choices + hello + login)
write('packet_framing', 'stream_short_tail', b'\x00' + bytes([0]) + choices + hello + login[:9])
write('packet_framing', 'stream_bad_crc', b'\x00' + bytes([8]) + choices + hello[:-1] + b'\xff')
# Mode 6: the stream arrives in pieces (16 size bytes, each one less than the piece).
pieces = bytes([0, 4, 0, 2, 30, 0, 6, 1] + [3] * 8)
write('packet_framing', 'gather_split_stream', b'\x06' + bytes([0]) + pieces + choices + hello + login + login[:20])
write('packet_framing', 'datagram', b'\x01' + struct.pack('<H', 1424) + choices + packet(300, 1, b'\x00' * 30))
write('packet_framing', 'datagram_too_long', b'\x01' + struct.pack('<H', 16) + choices + packet(300, 1, b'x' * 40))

# rott_packet: players byte, then records (see rott_packet_fuzz.cpp).
def rott_datagram(player: int, stamp: int, payload: bytes, crc: bool) -> bytes:
    return bytes([8 if crc else 0, player - 1]) + struct.pack('<hH', stamp, len(payload)) + payload

def setup_data(sender: int, player: int, command: int) -> bytes:
    return struct.pack('<HHH', sender, player, command) + bytes(4)

def cmd(kind: int, time: int, size: int) -> bytes:
    d = bytearray([0xA5] * size)
    d[0] = kind
    if size >= 8:
        d[4:8] = struct.pack('<i', time)
    return bytes(d)

def rott_game(players: int, rounds: int) -> bytes:
    out = bytes([players - 1])
    for p in range(1, players + 1):
        out += rott_datagram(p, -1, setup_data(1, 0, 2), False)
        out += rott_datagram(p, -1, setup_data(1, p, 4), False)
    out += b'\x03'
    out += rott_datagram(1, 0, cmd(16, 0, 20), True) + b'\x04'
    for r in range(rounds):
        for p in range(1, players + 1):
            out += rott_datagram(p, 0, cmd(1, 70 + r, 16), True)
        out += b'\x05\x07'
    return out

write('rott_packet', 'two_players', rott_game(2, 4))
write('rott_packet', 'eleven_players', rott_game(11, 2))
write('rott_packet', 'discovery_only', rott_game(3, 0)[:-1])

# host_requests: mode byte (bit 0 ping, bit 1 unframed), then per kind.
record = (b'New Room\x00host.example\x00pw\x00' + struct.pack('<HHbH', 5000, 5001, 1, 8) +
          b'\x01\x00\x00\x01' + b'Welcome\x00' + b'\x00\x02\x07')
write('host_requests', 'ping', b'\x01' + bytes([5]) + b'srv-a' + b'')
write('host_requests', 'ping_unknown_id', b'\x01' + bytes([3]) + b'xyz' + b'tail')
write('host_requests', 'status_local', b'\x00' + bytes([5]) + b'srv-a\x00')
write('host_requests', 'status_remote', b'\x00' + bytes([5 | 1 << 3]) + b'srv-a\x00')
write('host_requests', 'add_server', b'\x00' + bytes([4]) + b'\x00' + record)
write('host_requests', 'update_server', b'\x00' + bytes([3]) + b'srv-a\x00' + record)
write('host_requests', 'stop_start', b'\x00' + bytes([1]) + b'srv-a\x00')
write('host_requests', 'log_settings', b'\x00' + bytes([6]) + bytes([0]) + bytes([2]))
write('host_requests', 'wrong_password', b'\x00' + bytes([5 | 2 << 3]) + bytes([5]) + b'guess' + b'srv-a\x00')
write('host_requests', 'unframed', b'\x02' + bytes([5]) + struct.pack('<hH', 262, 400) + b'local-secret\x00')

# game_server: flags, then operations (see game_server_fuzz.cpp).
def short(s: bytes) -> bytes:
    return bytes([len(s)]) + s
login = b'\x01' + short(b'room1') + short(b'Bob') + short(b'DE') + b'\x00\x00' + struct.pack('<H', 4)
write('game_server', 'join_and_play', b'\x01' + b'\x00\x24' + login + b'\x05' +
      b'\x2f' + struct.pack('<H', 8) + b'IPX data' + b'\x11' + struct.pack('<H', 4) + b'ping' + b'\x08')
write('game_server', 'own_credentials', b'\x09' + b'\x00\x24' + b'\x17' +
      struct.pack('<H', 64) + b'{"User":"player","Password":"secret","Name":"Eve","UserID":9,"OS":2}' + bytes(15))
write('game_server', 'native_sync_changed', b'\x07' + b'\x00\x24' + login + b'\x06' + short(b'\x12\x00\x13\x09'))
write('game_server', 'framed_garbage', b'\x00' + b'\x34' + struct.pack('<HHH', 77, 5, 20) + b'x' * 20 + b'\x04' +
      struct.pack('<H', 12) + b'\x68\x00\x0c\x00' + bytes(8))
write('game_server', 'decode_only', b'\x00' + b'\x09' + struct.pack('<H', 24) + b'bm90IGNyZWRlbnRpYWxzCg==')

# relay_datagram: flags, changes, payload (see relay_datagram_fuzz.cpp).
write('relay_datagram', 'to_member', bytes([0x08]) + short(b'') + b'doom packet')
write('relay_datagram', 'broadcast', bytes([0x01]) + short(b'') + b'hello all')
write('relay_datagram', 'resync', bytes([0x04]) + short(b''))
write('relay_datagram', 'resync_native', bytes([0x04]) + short(b'\x15\x81'))
write('relay_datagram', 'stranger', bytes([0x02 | 0x08]) + short(b'') + b'x')
write('relay_datagram', 'length_fixed_raw', bytes([0x30]) + short(b'') + bytes(40))

# admin_request: mode byte (bit 0 unframed; bits 1-2: local, remote, a guessed password,
# the local password from another address), then the request byte (0-7: 257-264) and
# the body after the password (see admin_request_fuzz.cpp).
def admin_body(request: int) -> bytes:
    if request in (257, 258, 259, 262):
        return b'srv-a\x00'
    if request == 260:
        return b'srv-a\x00' + record
    if request == 261:
        return b'\x00' + record
    if request == 263:
        return b'\x00'
    return short(b'') + b'\x02'  # 264: server id, then the level; the path stays empty

def admin_packet(request: int, body: bytes) -> bytes:
    size = 12 + len(body) + 4
    head = struct.pack('<hHQ', request, size, 0) + body
    return head + struct.pack('<I', crc32(head))

for request in range(257, 265):
    choice = bytes([request - 257])
    write('admin_request', f'{request}_local', b'\x00' + choice + admin_body(request))
    write('admin_request', f'{request}_remote', b'\x02' + choice + admin_body(request))
    write('admin_request', f'{request}_wrong_password', b'\x04' + choice + short(b'guess') + admin_body(request))
write('admin_request', 'local_password_from_afar', b'\x06' + b'\x05' + b'srv-a\x00')
write('admin_request', 'unknown_request', b'\x00' + b'\x08' + struct.pack('<H', 299) + b'srv-a\x00')
write('admin_request', 'unframed_status', b'\x01' + admin_packet(262, b'local-secret\x00srv-a\x00'))
write('admin_request', 'unframed_short_length', b'\x01' + struct.pack('<hH', 262, 8) + b'local-secret\x00')
write('admin_request', 'unframed_bad_crc', b'\x01' + admin_packet(262, b'local-secret\x00srv-a\x00')[:-1] + b'\x00')

# ping_request: mode byte (bit 0: the datagram as it is), then the server id and the rest.
def ping_packet(payload: bytes) -> bytes:
    size = 12 + len(payload) + 4
    head = struct.pack('<hHQ', 255, size, 0) + payload
    return head + struct.pack('<I', crc32(head))

write('ping_request', 'known_server', b'\x00' + short(b'srv-a'))
write('ping_request', 'unknown_server_with_tail', b'\x00' + short(b'nobody') + b'tail')
write('ping_request', 'empty_id', b'\x00' + short(b''))
write('ping_request', 'unframed_ping', b'\x01' + ping_packet(b'srv-a\x00'))
write('ping_request', 'unframed_wrong_id', b'\x01' + ping_packet(b'srv-a\x00')[:0] + struct.pack('<hHQ', 256, 22, 0) + b'srv-a\x00' + b'\x00' * 4)
write('ping_request', 'unframed_short', b'\x01' + b'\xff\x00\x05\x00')

# voice_packet: mode byte (even: one client datagram, odd: a run of command fragments).
def voice_datagram(packet_id: int, client_id: int, type_flags: int, body: bytes, tag: bytes = b'\x00' * 8) -> bytes:
    return tag + struct.pack('>HHB', packet_id, client_id, type_flags) + body

# The compressed blocks come from the reference vectors beside the checkout (or ZUV_SHARED_DIR).
qlz_dir = os.path.join(os.environ.get('ZUV_SHARED_DIR', 'tests'), 'vectors', 'quicklz')
def qlz_file(name: str) -> bytes:
    with open(os.path.join(qlz_dir, name), 'rb') as f:
        return f.read()

opening = bytes.fromhex('a3964e68961275f10000000002d86e975ef8517b56ee90ae9e191de76517b966dbaa03e2ba96d592a002e166'
                        '802cc496041e63876f13209fb9a17e')
write('voice_packet', 'opening_command', b'\x00' + opening)
write('voice_packet', 'voice_plain', b'\x00' + voice_datagram(1, 5, 0x80, b'\x00\x07\x02' + bytes(range(10))))
write('voice_packet', 'voice_count_trailer', b'\x00' + voice_datagram(1, 5, 0xD0, b'\x00\x07\x03\x2a' + bytes(8) + b'\x09'))
write('voice_packet', 'voice_too_short', b'\x00' + voice_datagram(1, 5, 0xD0, b'\x00\x07\x02'))
write('voice_packet', 'whisper_lists', b'\x00' + voice_datagram(1, 5, 0x81, b'\x00\x07\x02\x01\x02' + struct.pack('>QHH', 16, 9, 10) + bytes(6)))
write('voice_packet', 'whisper_short', b'\x00' + voice_datagram(1, 5, 0xA1, b'\x00\x07\x02\x01\x04' + struct.pack('>Q', 3) + bytes(4)))
write('voice_packet', 'ping', b'\x00' + voice_datagram(3, 5, 0x84, b''))
write('voice_packet', 'pong', b'\x00' + voice_datagram(3, 5, 0x85, b'\x00\x02'))
write('voice_packet', 'dummy_command', b'\x00' + voice_datagram(3, 5, 0x02, b' dumm\\y_connectionlost'))
write('voice_packet', 'compressed_command', b'\x00' + voice_datagram(3, 5, 0x42, qlz_file('015-len32-text.qlz')))
write('voice_packet', 'compressed_bad_block', b'\x00' + voice_datagram(3, 5, 0x42, qlz_file('113-bad-matchlen-overrun.qlz')))
def fragment(flags: int, part: bytes) -> bytes:
    return bytes([flags]) + struct.pack('<H', len(part)) + part
block = qlz_file('035-cmd-1000.qlz')
write('voice_packet', 'fragments_compressed', b'\x01' + b'\x01' + fragment(0x50, block[:200]) + fragment(0x10, block[200:]))
write('voice_packet', 'fragments_plain', b'\x01' + b'\x02' + fragment(0x10, b'channellist cid=1') + fragment(0, b' cid=2') + fragment(0x10, b' cid=3'))

# quicklz: mode byte (even: a block to decompress, odd: data to compress and decompress).
for name in ['001-len1', '014-len24-abcabc', '016-cmd-215', '017-cmd-216', '032-unique-300', '035-cmd-1000',
             '041-run-00-1000', '045-pat-ab-1000', '046-pat-abc-1000']:
    write('quicklz', 'block_' + name, b'\x00' + qlz_file(name + '.qlz'))
for name in ['101-bad-truncated-body', '105-bad-csize-larger-than-data', '108-bad-dsize-smaller', '111-bad-cword-zero',
             '113-bad-matchlen-overrun', '114-bad-stored-dsize-larger', '116-bad-flag-level-3']:
    write('quicklz', 'bad_' + name, b'\x00' + qlz_file(name + '.qlz'))
for name in ['015-len32-text', '034-cmd-500', '045-pat-ab-1000', '026-rand-42']:
    write('quicklz', 'data_' + name, b'\x01' + qlz_file(name + '.in'))

# packet_handler: steps of (op, sender, ...); op 1 is a datagram the harness protects. The step's
# packet id is read low byte first, as every two-byte field of a fuzz input; the harness writes it
# into the datagram in network order. Payloads go as they are, so an acknowledged id in one is
# in network order already.
def handler_step(type_flags: int, packet_id: int, client_id: int, payload: bytes, op: int = 1, sender: int = 0) -> bytes:
    return bytes([op, sender, type_flags]) + struct.pack('<H', packet_id) + bytes([client_id, len(payload)]) + payload

def handler_timer(sixteenths: int) -> bytes:
    return bytes([3, 0, sixteenths])

login = (handler_step(0x02, 0, 0, b'clientinitiv alpha=x omega=y') +
         handler_step(0x02, 1, 0, b'clientinit client_nickname=a') +
         handler_step(0x06, 0, 1, b'\x00\x00') + handler_step(0x06, 1, 1, b'\x00\x01'))
write('packet_handler', 'login', login)
write('packet_handler', 'login_voice_ping', login + handler_step(0x00, 0, 1, b'\x00\x01\x02' + bytes(10)) +
      handler_step(0x04, 0, 1, b'', op=2) + handler_step(0x01, 0, 1, b'\x00\x07\x02\x00\x01\x00\x02' + bytes(6)) +
      handler_timer(255) + handler_timer(255))
write('packet_handler', 'login_split_command', login + handler_step(0x12, 2, 1, b'first ') +
      handler_step(0x02, 3, 1, b'middle ') + handler_step(0x12, 4, 1, b'last') +
      handler_step(0x03, 0, 1, b'low command') + handler_step(0x02, 2, 1, b'dup', sender=5))
# Bursts of the server's own (op 3 with bit 2): to a client that acknowledges everything but the
# first command, so that the ids come round to it; of big commands that fill the send queue of a
# client that acknowledges nothing; one command too long for the receiver's window.
def handler_burst(client_id: int, count_byte: int, size_byte: int) -> bytes:
    return bytes([3 | 4, client_id, count_byte, size_byte])
acks = b''.join(handler_step(0x06, 2 + i, 1, struct.pack('>H', 3 + i), op=2) for i in range(200))
write('packet_handler', 'burst_ids_come_round', login + handler_burst(1, 1, 0) + acks + handler_burst(1, 255, 0) +
      handler_burst(1, 255, 0) + handler_timer(255) * 2)
write('packet_handler', 'burst_fills_the_queue', login + handler_burst(1, 80, 255) + handler_timer(100) +
      handler_burst(1, 1, 1) + handler_timer(255) * 2)
write('packet_handler', 'command_too_long', login + bytes([3 | 4 | 8, 1, 200]) + handler_timer(255))
# Broadcasts of the server's own (op 3 with bit 4) to three clients, one of which acknowledges
# the first while the others read nothing: the last broadcast takes the queues over the process's
# bound and the two readers furthest behind are shed, the third is not. Each command fits one
# datagram: a longer one goes compressed, and a run of one letter shrinks to almost nothing.
def login_as(sender: int, client: int) -> bytes:
    return (handler_step(0x02, 0, 0, b'clientinitiv alpha=x omega=y', sender=sender) +
            handler_step(0x06, 0, 0, b'\x00\x00', sender=sender) +
            handler_step(0x02, 1, 0, b'clientinit client_nickname=a', sender=sender) +
            handler_step(0x06, 1, client, b'\x00\x01', sender=sender))
def handler_broadcast(count_byte: int, size_byte: int) -> bytes:
    return bytes([3 | 16, 0, count_byte, size_byte])
reader_acks = b''.join(handler_step(0x06, 2 + i, 1, struct.pack('>H', 2 + i), op=2) for i in range(64))
write('packet_handler', 'broadcast_slow_readers', login_as(0, 1) + login_as(1, 2) + login_as(2, 3) +
      handler_broadcast(3, 60) + reader_acks + handler_timer(20) + handler_broadcast(40, 60) +
      handler_broadcast(255, 60) + handler_timer(255) * 2)
write('packet_handler', 'garbage_and_timeouts', bytes([0, 1, 5, 1, 2, 3, 4, 5]) + handler_step(0x02, 0, 0, b'clientinitiv a=b') +
      handler_timer(255) * 50)

# voice_decoder: setup byte (codec, narrowband-only, no jitter tuning), then steps: 0/1 put a
# datagram (flags, voice id, codec byte, length, data), 2 take a period, 3 ask what is buffered.
def voice_step(flags: int, voice_id: int, codec: int, body: bytes) -> bytes:
    return bytes([0, flags]) + struct.pack('>HB', voice_id, codec) + bytes([len(body)]) + body
def take(n: int) -> bytes:
    return bytes([2]) * n
frame_bytes = {0: 38, 1: 70, 2: 90, 3: 120}
for codec in range(4):
    talk = b''.join(voice_step(0x00, i, codec, bytes((i * 7 + k) % 251 for k in range(frame_bytes[codec])))
                    + take(1) for i in range(12))
    write('voice_decoder', 'talk_codec%d' % codec, bytes([codec]) + talk + voice_step(0x00, 12, codec, b'') + take(10))
write('voice_decoder', 'three_frames_and_whisper', bytes([1]) +
      voice_step(0x10, 65534, 1, bytes([3]) + bytes(range(60))) + take(4) +
      voice_step(0x01, 1, 1, b'\x00\x01\x00\x02' + bytes(20)) + take(3) + bytes([3]))
write('voice_decoder', 'bad_codecs_narrowband', bytes([0x05]) + voice_step(0x00, 1, 6, bytes(10)) +
      voice_step(0x10, 2, 0, b'\x00' + bytes(10)) + voice_step(0x00, 3, 2, bytes(30)) + take(9) +
      voice_step(0x00, 4, 3, bytes(40)) + take(3))

