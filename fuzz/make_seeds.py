#!/usr/bin/env python3
"""Writes the starting corpus of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small, valid inputs that reach the interesting paths at once; the fuzzer mutates
them from there. Run it again after changing an input layout.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field_varint(number, value):
    return varint(number << 3) + varint(value & 0xFFFFFFFFFFFFFFFF)


def field_bytes(number, value):
    return varint((number << 3) | 2) + varint(len(value)) + value


def frame(type_, status, payload=b""):
    return b"L1" + bytes([type_, status]) + struct.pack(">I", len(payload)) + payload


def frame_input(accepting, sizes, stream):
    # Byte 0: bit 0 the end, bits 1..3 the number of read sizes minus 1.
    assert 1 <= len(sizes) <= 8
    return bytes([(1 if accepting else 0) | ((len(sizes) - 1) << 1)] + sizes) + stream


def write(target, name, data):
    path = os.path.join(HERE, "corpus", target)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def frame_seeds():
    md5 = b"0x" + b"0123456789abcdef" * 2
    requests = (
        frame(0, 0)
        + frame(1, 0)
        + frame(2, 0, field_varint(1, 7))
        + frame(3, 0, field_bytes(1, md5) + field_bytes(1, md5) + field_varint(2, 3000))
        + frame(4, 0)
        + frame(5, 0)
    )
    write("frame_receive", "requests_whole", frame_input(False, [0xFF], requests))
    write("frame_receive", "requests_bytewise", frame_input(False, [0x00], requests))
    write("frame_receive", "requests_mixed_reads", frame_input(False, [2, 0x40, 6, 0x83], requests))
    write("frame_receive", "status_processid_7", frame_input(False, [0x3F], bytes.fromhex("4c3102000000000208 07".replace(" ", ""))))
    write("frame_receive", "bad_magic_after_frame", frame_input(False, [0x3F], frame(2, 0) + b"X1\x02\x00\x00\x00\x00\x00"))
    write("frame_receive", "response_status_to_launcher", frame_input(False, [0x3F], frame(2, 1)))
    write("frame_receive", "type_6", frame_input(False, [0x3F], frame(6, 0)))
    write("frame_receive", "huge_length_then_close", frame_input(False, [0xFF], b"L1\x03\x00\xff\xff\xff\xf0" + b"\x0a" * 40))
    write("frame_receive", "truncated_payload", frame_input(False, [0x07], frame(3, 0, field_bytes(1, md5))[:-5]))
    write("frame_receive", "unparsable_payload", frame_input(False, [0x3F], frame(2, 0, b"\x08") + frame(3, 0, b"\x0a\x40abc")))

    handshake = field_bytes(1, b"host:4444") + field_bytes(2, b"x86_64") + field_bytes(3, b"Linux")
    handshake += field_bytes(5, b"[FINE]    Configuration: host=127.0.0.1")
    status = field_varint(1, 2) + field_bytes(3, b"linux x86_64\n" + b"A" * 300) + field_bytes(4, b"[INFO]    Crashed.")
    image = field_bytes(1, md5) + field_bytes(2, b"png") + field_varint(3, 64) + field_varint(4, 48)
    image += field_bytes(5, bytes(range(256)) * 40) + field_varint(6, 0)
    responses = frame(0, 1, handshake) + frame(2, 1, status) + frame(3, 1, image) + frame(1, 2, field_varint(1, 1) + field_varint(2, 42))
    write("frame_receive", "responses_growing_buffer", frame_input(True, [0x9F, 0xC0, 0x05], responses))
    write("frame_receive", "response_missing_required", frame_input(True, [0x3F], frame(2, 1) + frame(0, 1)))
    write("frame_receive", "request_status_to_driver", frame_input(True, [0x3F], frame(2, 0)))


def maps_input(signal, seed, codes, exe, text):
    assert len(codes) == 17
    return bytes([signal, seed]) + bytes(codes) + exe + b"\n" + text


def maps_seeds():
    text = (
        b"555555554000-555555556000 r--p 00000000 08:01 1311 /usr/bin/ruvex_crash_helper\n"
        b"555555556000-555555558000 r-xp 00002000 08:01 1311 /usr/bin/ruvex_crash_helper\n"
        b"555555558000-55555555a000 rw-p 00004000 08:01 1311 /usr/bin/ruvex_crash_helper\n"
        b"55555555a000-55555557b000 rw-p 00000000 00:00 0                          [heap]\n"
        b"7ffff7dd3000-7ffff7df9000 r--p 00000000 08:01 2621 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
        b"7ffff7df9000-7ffff7f4e000 r-xp 00026000 08:01 2621 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
        b"7ffff7fc3000-7ffff7fc5000 rw-p 00000000 00:00 0 \n"
        b"7ffffffde000-7ffffffff000 rw-p 00000000 00:00 0                          [stack]\n"
        b"ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n"
    )
    codes = [0x01, 0x02, 0x03, 0x83, 0x10, 0xC1, 0x05, 0x06, 0x07, 0x08, 0xC2, 0x03, 0x03, 0x09,
             0x07, 0x07, 0x01]
    write("crashlog_maps", "helper_segv", maps_input(11, 1, codes, b"/usr/bin/ruvex_crash_helper", text))
    write("crashlog_maps", "no_maps", maps_input(6, 2, [0xC0] * 17, b"", b""))
    long_path = b"/" + b"very-long-directory-name/" * 30 + b"libx.so"
    long_line = b"7f0000000000-7f0000001000 r-xp 00000000 08:01 42 " + long_path + b"\n"
    write("crashlog_maps", "line_longer_than_piece", maps_input(11, 3, codes, b"/opt/b%s%n", long_line + text))
    odd = (
        b"0x10-0x2000 r-xp 0 0 0 \n"
        b"  +1000-  -1 --xp\n"
        b"1000-2000 rw\x00xp /nul/in/perms\n"
        b"2000-1000 r-xp 00000000 00:00 0 /end/below/start\n"
        b"no range here but a /slash\n"
        b"ffffffffffffffff-0 r-xp\n"
    )
    write("crashlog_maps", "odd_lines", maps_input(4, 4, codes, b"%s%s%s", odd))
    try:
        with open("/proc/self/maps", "rb") as f:
            write("crashlog_maps", "python_self", maps_input(11, 5, codes, b"/usr/bin/python3", f.read()))
    except OSError:
        pass


if __name__ == "__main__":
    frame_seeds()
    maps_seeds()
