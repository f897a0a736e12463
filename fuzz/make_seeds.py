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
# packet_framing: mode byte (bit 0: datagram), then per mode.
hello = packet(100, 0, b'\x01\x00\x00\x00DOSBox\x00')
login = packet(200, 7, b'player\x00' + b'3ad77bb40d7a3660a89ecaf32466ef97\x00')
write('packet_framing', 'stream_two_packets', b'\x00' + bytes([64]) + choices + hello + login)
write('packet_framing', 'stream_short_tail', b'\x00' + bytes([0]) + choices + hello + login[:9])
write('packet_framing', 'stream_bad_crc', b'\x00' + bytes([8]) + choices + hello[:-1] + b'\xff')
write('packet_framing', 'datagram', b'\x01' + struct.pack('<H', 1424) + choices + packet(300, 1, b'\x00' * 30))
write('packet_framing', 'datagram_too_long', b'\x01' + struct.pack('<H', 16) + choices + packet(300, 1, b'x' * 40))
