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


def elf_image(build_id=True, phoff=64, shoff=0x200, shnum=3, text_size=0x234, note_vaddr=0x100):
    """An ELF image as a module maps it: header, a PT_LOAD and a PT_NOTE, section headers with
    .shstrtab and .text, the note with a GNU build ID (or a note of another type)."""
    image = bytearray(0x1400)
    ident = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    header = ident + struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, phoff, shoff, 0, 64, 56, 2, 64, shnum, 1)
    image[0:64] = header
    load = struct.pack("<IIQQQQQQ", 1, 5, 0, 0, 0, 0x1400, 0x2000, 0x1000)
    note = struct.pack("<IIQQQQQQ", 4, 4, note_vaddr, note_vaddr, note_vaddr, 24, 24, 4)
    image[64:64 + 112] = load + note
    image[0x100:0x118] = struct.pack("<III", 4, 8, 3 if build_id else 0x1234) + b"GNU\0" + bytes(range(1, 9))
    image[0x180:0x190] = b"\0.text\0" + bytes(9)
    null = bytes(64)
    names = struct.pack("<IIQQQQIIQQ", 0, 3, 0, 0, 0x180, 16, 0, 0, 1, 0)
    text = struct.pack("<IIQQQQIIQQ", 1, 1, 6, 0x1000, 0x1000, text_size, 0, 0, 16, 0)
    image[0x200:0x200 + 192] = null + names + text
    for i in range(0x1000, 0x1400):
        image[i] = (i * 7) % 251
    assert len(image) == 0x1400
    return bytes(image)


def dump_input(flags, seed, limit, places, name, maps, image):
    assert len(places) == 5
    head = bytes([flags, seed]) + struct.pack("<H", limit)
    for index, offset in places:
        head += bytes([index]) + struct.pack("<H", offset)
    return head + name + b"\n" + maps + b"\0" + image


def dump_seeds():
    maps = (
        b"00400000-00402000 r-xp 00000000 08:01 1234 /opt/app/module\n"
        b"00402000-00403000 r--p 00002000 08:01 1234 /opt/app/module\n"
        b"00600000-00601000 rw-p 00000000 00:00 0 \n"
        b"7f0000000000-7f0000020000 rw-p 00000000 00:00 0 \n"
        b"7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n"
        b"7fff00000000-7fff00002000 r-xp 00000000 00:00 0 [vdso]\n"
    )
    places = [(4, 0xe000), (0, 0x1100), (3, 0xf000), (4, 0xf800), (4, 0xfff0)]
    name = "w\u00e4rter-\U0001F600".encode()
    write("minidump_modules", "build_id", dump_input(0, 1, 0, places, name, maps, elf_image()))
    write("minidump_modules", "text_only_sanitised", dump_input(3, 2, 0, places, b"main", maps, elf_image(build_id=False)))
    write("minidump_modules", "hostile_headers", dump_input(2, 3, 0, places, b"\xc0\xaf\xed\xa0\x80", maps,
                                                             elf_image(phoff=0x1ff8, shoff=0xfffffffffffffff0, shnum=0xffff, note_vaddr=0xfffffffffffffff8)))
    write("minidump_modules", "byte_limit", dump_input(5, 4, 40, places, b"limited", maps, elf_image()))


if __name__ == "__main__":
    frame_seeds()
    maps_seeds()
    dump_seeds()
