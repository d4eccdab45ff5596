#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: small valid files of every
layout the reader decodes and the awkward headers it must survive, and
argument vectors (NUL-separated) for the front end. Run it again after
changing a seed; the files it writes are the committed corpus, beside the
fuzzers' findings and one ALAC file written by libsndfile
(sndfile-convert -alac16: alac16-stereo-96k.caf)."""
import os
import struct
import sys

top = os.path.dirname(os.path.abspath(__file__))


def chunk(ident, body, size=None):
    size = len(body) if size is None else size
    pad = b"\0" if len(body) % 2 else b""
    return ident + struct.pack("<I", size) + body + pad


def fmt(tag, channels, rate, align, bits, extra=b""):
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits) + extra)


def riff(*chunks, form=b"WAVE", magic=b"RIFF"):
    body = form + b"".join(chunks)
    return magic + struct.pack("<I", len(body)) + body


def frames(count, width, channels):
    # A ramp through the whole range of the container, both signs.
    step = (1 << (8 * width)) // (count * channels + 1)
    return b"".join(((i * step) & ((1 << (8 * width)) - 1)).to_bytes(width, "little")
                    for i in range(count * channels))


def extensible(sub_tag, valid_bits):
    guid_tail = bytes([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])
    return struct.pack("<HHI", 22, valid_bits, 3) + struct.pack("<H", sub_tag) + guid_tail


floats = struct.pack("<6f", 1.0, -1.0, 0.5, float("nan"), float("inf"), -1.5)


# Other containers: AIFF, AIFC and FLAC, and the CAF and Wave64 files that go to libsndfile.

def extended(rate):
    # The 80-bit float of an AIFF sample rate.
    exponent = rate.bit_length() - 1
    return struct.pack(">HQ", 16383 + exponent, rate << (63 - exponent))


def aiff(channels, rate, bits, samples, compression=None):
    frames = len(samples) // (channels * bits // 8)
    comm = struct.pack(">hIh", channels, frames, bits) + extended(rate)
    form = b"AIFF"
    if compression:
        comm += compression + b"\0\0"
        form = b"AIFC" + b"FVER" + struct.pack(">II", 4, 0xA2805140)
    chunks = b"COMM" + struct.pack(">I", len(comm)) + comm
    chunks += b"SSND" + struct.pack(">III", len(samples) + 8, 0, 0) + samples
    return b"FORM" + struct.pack(">I", len(form) + len(chunks)) + form + chunks


def crc(data, width, poly):
    value = 0
    for byte in data:
        value ^= byte << (width - 8)
        for _ in range(8):
            value = (value << 1) ^ poly if value & (1 << (width - 1)) else value << 1
            value &= (1 << width) - 1
    return value


def flac(channels, values):
    # 96 kHz 16-bit, one frame of verbatim subframes; values per channel.
    count = len(values[0])
    info = struct.pack(">HH", count, count) + b"\0" * 6
    info += ((96000 << 44) | ((channels - 1) << 41) | (15 << 36) | count).to_bytes(8, "big") + b"\0" * 16
    header = bytes([0xFF, 0xF8, 0x6B, (channels - 1) << 4 | 0x08, 0x00, count - 1])
    frame = header + bytes([crc(header, 8, 0x07)])
    for channel in values:
        frame += b"\x02" + struct.pack(">%dh" % count, *channel)
    frame += struct.pack(">H", crc(frame, 16, 0x8005))
    return b"fLaC" + bytes([0x80, 0, 0, len(info)]) + info + frame

def caf_chunk(ident, body, size=None):
    return ident + struct.pack(">q", len(body) if size is None else size) + body


def caf(channels, rate, bits, samples, flags=0, extra=b"", data_size=None):
    # Linear PCM ("lpcm"); flags: 1 floats, 2 little-endian.
    width = bits // 8
    desc = struct.pack(">dIIIIII", rate, 0x6C70636D, flags, width * channels, 1, channels, bits)
    data = caf_chunk(b"data", b"\0\0\0\0" + samples, data_size)
    return b"caff" + struct.pack(">HH", 1, 0) + caf_chunk(b"desc", desc) + extra + data


# Wave64 chunks: a 16-byte identifier, then a size that counts the 24-byte
# header, each chunk padded to a multiple of 8 bytes.
w64_tail = bytes([0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A])
w64_riff = b"riff" + bytes([0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00])
w64_list = b"list" + bytes([0x2F, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00])


def w64_chunk(ident, body, size=None):
    guid = ident if len(ident) == 16 else ident + w64_tail
    pad = b"\0" * (-len(body) % 8)
    return guid + struct.pack("<Q", len(body) + 24 if size is None else size) + body + pad


def w64(*chunks):
    body = b"wave" + w64_tail + b"".join(chunks)
    return w64_riff + struct.pack("<Q", len(body) + 24) + body


def w64_fmt(tag, channels, rate, align, bits):
    return w64_chunk(b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits))


reader = {
    "pcm16-stereo-96k": riff(fmt(1, 2, 96000, 4, 16), chunk(b"data", frames(8, 2, 2))),
    "pcm16-mono-48k": riff(fmt(1, 1, 48000, 2, 16), chunk(b"data", frames(8, 2, 1))),
    "pcm24-stereo-96k": riff(fmt(1, 2, 96000, 6, 24), chunk(b"data", frames(8, 3, 2))),
    "pcm24-mono-48k": riff(fmt(1, 1, 48000, 3, 24), chunk(b"data", frames(7, 3, 1))),
    "pcm24in32-stereo-96k": riff(fmt(1, 2, 96000, 8, 24), chunk(b"data", frames(6, 4, 2))),
    "pcm24in32-mono-float-48k": riff(fmt(1, 1, 48000, 4, 24), chunk(b"data", floats)),
    "pcm32-stereo-48k": riff(fmt(1, 2, 48000, 8, 32), chunk(b"data", frames(6, 4, 2))),
    "float32-mono-96k": riff(fmt(3, 1, 96000, 4, 32), chunk(b"data", floats)),
    "float32-stereo-48k": riff(fmt(3, 2, 48000, 8, 32), chunk(b"data", floats + floats[:8])),
    "extensible-pcm24": riff(fmt(0xFFFE, 2, 96000, 6, 24, extensible(1, 24)), chunk(b"data", frames(4, 3, 2))),
    "extensible-float": riff(fmt(0xFFFE, 1, 48000, 4, 32, extensible(3, 32)), chunk(b"data", floats)),
    "fmt18-list-odd": riff(fmt(1, 2, 96000, 4, 16, b"\0\0"), chunk(b"LIST", b"INFOabc"),
                           chunk(b"data", frames(4, 2, 2))),
    "partial-frame": riff(fmt(1, 2, 48000, 4, 16), chunk(b"data", frames(3, 2, 2) + b"\x01\x02\x03")),
    "claims-more": riff(fmt(1, 2, 96000, 4, 16), chunk(b"data", frames(2, 2, 2), size=400000)),
    "claims-everything": riff(fmt(1, 1, 48000, 3, 24), chunk(b"data", frames(3, 3, 1), size=0xFFFFFFFF)),
    "fmt-short": riff(chunk(b"fmt ", struct.pack("<HHIIH", 1, 1, 48000, 96000, 2)), chunk(b"data", b"\0" * 8)),
    "data-before-fmt": riff(chunk(b"data", b"\0" * 8), fmt(1, 1, 48000, 2, 16)),
    "align-zero": riff(fmt(1, 2, 96000, 0, 16), chunk(b"data", b"\0" * 8)),
    "eight-bit": riff(fmt(1, 2, 96000, 2, 8), chunk(b"data", b"\x80" * 8)),
    "channels-disagree": riff(fmt(1, 2, 96000, 2, 16), chunk(b"data", frames(4, 2, 2))),
    "zero-id": riff(fmt(1, 1, 48000, 2, 16), b"\0\0\0\0" + b"\0" * 8),
    "no-data": riff(fmt(1, 1, 48000, 2, 16)),
    "huge-skip": riff(fmt(1, 1, 48000, 2, 16), b"junk" + struct.pack("<I", 0x80000001), chunk(b"data", b"\0" * 4)),
    "rifx": riff(fmt(1, 1, 48000, 2, 16), chunk(b"data", b"\0" * 4), magic=b"RIFX"),
    "float64-stereo-96k": riff(fmt(3, 2, 96000, 16, 64), chunk(b"data", struct.pack("<4d", 0.5, -1.0, 1e-300, 2.0))),
    "stream-zero-size": riff(fmt(1, 2, 96000, 4, 16), chunk(b"data", frames(4, 2, 2), size=0)),
    "rf64": riff(chunk(b"ds64", struct.pack("<QQQI", 0, 16, 4, 0)), fmt(1, 2, 48000, 4, 16),
                 chunk(b"data", frames(4, 2, 2), size=0xFFFFFFFF), magic=b"RF64"),
    "metadata-past-end": riff(fmt(1, 1, 96000, 2, 16), chunk(b"LIST", b"INFOINAM\x02\0\0\0x\0"),
                              chunk(b"data", b"\0\0RIFFq", size=16)),
    "two-formats": riff(fmt(1, 2, 96000, 4, 16), fmt(1, 1, 96000, 2, 16), chunk(b"data", frames(4, 2, 2))),
    # Samples beyond +24 dBFS, clamped as they are decoded, beside NaN and infinities.
    "float32-beyond-headroom": riff(fmt(3, 2, 96000, 8, 32), chunk(b"data", struct.pack(
        "<8f", 1e30, -3.4e38, 16.0, -16.000002, float("-inf"), 0.25, float("nan"), 17.0))),
    "float64-beyond-headroom": riff(fmt(3, 1, 48000, 8, 64), chunk(b"data", struct.pack(
        "<4d", 1e300, -16.0, float("nan"), -1e17))),
    "pcm24in32-float-beyond-headroom": riff(fmt(1, 2, 48000, 8, 24), chunk(b"data", struct.pack(
        "<6f", 1.0, 1e30, -20.0, float("inf"), 0.5, -0.5))),
    "empty-data-then-list": riff(fmt(1, 2, 96000, 4, 16), chunk(b"data", b""), chunk(b"LIST", b"INFOINAM\x02\0\0\0x\0")),
}

others = {
    "pcm16-stereo-96k.aiff": aiff(2, 96000, 16, frames(8, 2, 2)[::-1]),
    "pcm24-mono-48k.aiff": aiff(1, 48000, 24, frames(7, 3, 1)[::-1]),
    "float32-beyond-headroom.aifc": aiff(2, 96000, 32, struct.pack(
        ">8f", 1e30, -3.4e38, 16.0, -16.000002, float("-inf"), 0.25, float("nan"), 17.0), compression=b"fl32"),
    "pcm16-stereo-96k.caf": caf(2, 96000, 16, frames(8, 2, 2)[::-1]),
    "pcm24-mono-48k-little.caf": caf(1, 48000, 24, frames(7, 3, 1), flags=2),
    "float32-stereo-48k-chunks.caf": caf(2, 48000, 32, struct.pack(">8f", 1.0, -1.0, 0.5, float("nan"), 1e30, -16.5,
                                                                      0.25, float("-inf")), flags=1,
                                         extra=caf_chunk(b"chan", struct.pack(">III", 0x650002, 0, 0)) +
                                         caf_chunk(b"info", struct.pack(">I", 2) + b"title\0x\0artist\0y\0") +
                                         caf_chunk(b"free", b"\0" * 6) +
                                         caf_chunk(b"peak", struct.pack(">I", 0) + struct.pack(">fq", 1.0, 0) * 2)),
    "float64-mono-96k-open-ended.caf": caf(1, 96000, 64, struct.pack("<3d", 0.5, -1.0, 2.0), flags=3, data_size=-1),
    "pcm16-stereo-96k.w64": w64(w64_fmt(1, 2, 96000, 4, 16), w64_chunk(b"data", frames(8, 2, 2))),
    "pcm24-mono-48k.w64": w64(w64_fmt(1, 1, 48000, 3, 24), w64_chunk(b"data", frames(7, 3, 1))),
    "float32-stereo-48k-chunks.w64": w64(w64_fmt(3, 2, 48000, 8, 32),
                                         w64_chunk(b"fact", struct.pack("<I", 3)),
                                         w64_chunk(w64_list, b"INFOINAM\2\0\0\0x\0"),
                                         w64_chunk(b"junk", b"\0" * 5),
                                         w64_chunk(b"data", floats[:24])),
    "float64-stereo-96k.w64": w64(w64_fmt(3, 2, 96000, 16, 64), w64_chunk(b"data", struct.pack("<4d", 0.5, -1.0, 1e-300, 2.0))),
    "pcm16-stereo-96k.flac": flac(2, [[(k * 4099) % 65536 - 32768 for k in range(16)],
                                      [32767 - k * 3001 for k in range(16)]]),
}

front_end = {
    "no-arguments": [],
    "all-options": ["/32", "/f1", "/d0", "/t2", "a.wav", "out.wav"],
    "invalid-digits": ["/f9", "/d2", "/t0", "/F1", "/16", "/f10", "a.wav"],
    "options-only": ["/32", "/f2"],
    "help": ["--help"],
    "version": ["--version"],
    "option-after-input": ["a.wav", "/32"],
    "standard-streams": ["/f1", "-", "-"],
    "dev-stdout": ["a.wav", "/dev/stdout"],
    "directory-part": ["sub/c.wav"],
    "trailing-slash": ["sub/"],
    "pattern": ["*.wav"],
    "pattern-prefix": ["sub/*", "out_"],
    "pattern-directory-prefix": ["?.wav", "converted/"],
    "pattern-everything": ["/d1", "*"],
    "pattern-no-match": ["*.flac"],
    "wildcard-in-name": ["x?y.wav"],
    "empty-argument": ["", "x"],
    "too-many-arguments": ["a.wav", "b.wav", "c.wav"],
}


def write(directory, name, data):
    path = os.path.join(top, "corpus", directory)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as out:
        out.write(data)


def main():
    for name, data in reader.items():
        write("reader", name + ".wav", data)
    for name, data in others.items():
        write("reader", name, data)
    for name, arguments in front_end.items():
        write("frontEnd", name, b"\0".join(a.encode() for a in arguments))
    return 0


if __name__ == "__main__":
    sys.exit(main())
