#!/usr/bin/env python3
"""Seeds of the frame entries of recordings: the FSH and frame of each
video chunk, and each audio chunk with the FSH the encoder gives audio.
Laid out as the driver writes them into the ring (format in
fuzz_frame_ring.cpp), and as the older stream files hold them (a 16-byte
header with the size, then the entries) for the playback readers.
    ring_seeds.py RING_DIR STREAM_DIR RECORDING..."""
import os
import struct
import sys

DATA_SIZE = 0x2C00000
MAX_BLOB = 50000


def chunks(d):
    movi = 2048
    pos = movi
    while pos + 8 <= len(d):
        tag, n = struct.unpack_from('<4sI', d, pos)
        if tag == b'LIST':
            pos += 12
            continue
        if tag == b'idx1' or pos + 8 + n > len(d):
            return
        yield tag, d[pos + 8:pos + 8 + n]
        pos += 8 + n + (n & 1)


def audio_fsh(n):
    f = bytearray(72)
    struct.pack_into('<I', f, 0, 0x1FF)
    f[4:7] = b'\x0a\x26\x03'
    struct.pack_into('<I', f, 8, (72 + n) << 12)
    struct.pack_into('<I', f, 20, n << 19)
    return bytes(f)


def entries(d):
    """(fsh + payload, key) in file order: a frame chunk comes before its FSH."""
    pending = {}
    for tag, data in chunks(d):
        kind = tag[2:4]
        if kind == b'dc':
            pending[int(tag[:2])] = data
        elif kind == b'tx' and len(data) == 72:
            ch = struct.unpack_from('<I', data, 8)[0] & 0xF
            frame = pending.pop(ch, None)
            if frame is None:
                continue
            vl_al = struct.unpack_from('<I', data, 20)[0]
            al = vl_al >> 19
            yield data + frame + bytes(al), (data[28] & 3) == 1
        elif kind == b'wb':
            yield audio_fsh(len(data)) + data, False


def image(ents, flags, elapse, push=600):
    blob = b''
    units = []
    for e, key in ents:
        if len(blob) + len(e) > MAX_BLOB:
            break
        units.append((len(blob), len(e), key))
        blob += e
    n = len(units)
    hdr = struct.pack('<6i', len(blob), push, 0, push - n, DATA_SIZE - 0x100000, 1)
    out = bytes([flags]) + hdr + bytes([elapse, n])
    for i, (off, size, key) in enumerate(units):
        out += struct.pack('<H5i', n - 1 - i, 1 if key else 0, 30, 1, off, size)
    return out + blob


def stream_file(ents):
    body = b''.join(e for e, _ in ents)[:MAX_BLOB]
    return struct.pack('<HHB3xq', 0, 0, 0, 16 + len(body)) + body


def main():
    out, streams = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    os.makedirs(streams, exist_ok=True)
    for path in sys.argv[3:]:
        d = open(path, 'rb').read()
        ents = list(entries(d))
        name = os.path.splitext(os.path.basename(path))[0]
        # Driving files feed the normal reader first, event files the event reader.
        event = name.startswith('event')
        open(os.path.join(out, name + '.ring'), 'wb').write(image(ents, 6 if event else 0, 10 if event else 0))
        if not event:
            open(os.path.join(streams, name + '.av2'), 'wb').write(stream_file(ents))


main()
