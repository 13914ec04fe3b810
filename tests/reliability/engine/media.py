"""MP3 material for the fault paths, encoded by ffmpeg on first use and kept
in a temporary directory for the rest of the run.

Every clip is a sine tone without an ID3 tag, so that a tag in front of it is
the only one a fixture adds, and a tone of its own frequency, so that what is
heard tells which clip (or which part of a clip) plays."""

import atexit
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile

_cache_dir = None


def _cache():
    global _cache_dir
    if _cache_dir is None:
        _cache_dir = tempfile.mkdtemp(prefix="kmr-fault-media-")
        atexit.register(shutil.rmtree, _cache_dir, True)
    return _cache_dir


def tone(hz, seconds, rate=44100, channels=2, bitrate="128k", vbr_quality=None, amplitude=0.125):
    """An MP3 of a sine of hz: CBR at bitrate, or VBR at lame quality
    vbr_quality (0 best .. 9). rate picks the MPEG version: 32/44.1/48 kHz
    MPEG-1, 16/22.05/24 kHz MPEG-2, 8/11.025/12 kHz MPEG-2.5."""
    rate_args = ["-q:a", str(vbr_quality)] if vbr_quality is not None else ["-b:a", bitrate]
    args = ["-f", "lavfi", "-i", f"sine=frequency={hz}:sample_rate={rate}",
            "-af", f"volume={amplitude / 0.125}", "-t", str(seconds),
            "-ac", str(channels), "-ar", str(rate), "-c:a", "libmp3lame", *rate_args,
            "-id3v2_version", "0", "-write_id3v1", "0", "-f", "mp3"]
    key = hashlib.sha1(repr(args).encode()).hexdigest()[:16]
    path = os.path.join(_cache(), key + ".mp3")
    if not os.path.exists(path):
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", *args, path + ".part"],
                       check=True, capture_output=True, timeout=60)
        os.replace(path + ".part", path)
    with open(path, "rb") as f:
        return f.read()


def id3v2_padding_tag(size):
    """An ID3v2.4 tag whose body is `size` bytes of padding (the tag size
    field is syncsafe: 7 bits per byte)."""
    if size >= 1 << 28:
        raise ValueError("an ID3v2 tag holds less than 256 MiB")
    syncsafe = bytes((size >> shift) & 0x7F for shift in (21, 14, 7, 0))
    return b"ID3" + bytes([4, 0, 0]) + syncsafe + bytes(size)


def frame_boundaries(mp3):
    """Offsets of the MPEG audio frames of a CBR or VBR clip made by tone()."""
    bitrates = {  # kbps by (version is MPEG-1, index) for layer III
        True: [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
        False: [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
    }
    rates = {3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000]}
    offsets, at = [], 0
    while at + 4 <= len(mp3):
        (header,) = struct.unpack(">I", mp3[at:at + 4])
        if header >> 21 != 0x7FF:
            raise ValueError(f"no frame header at {at}")
        version = (header >> 19) & 3
        mpeg1 = version == 3
        bitrate = bitrates[mpeg1][(header >> 12) & 15] * 1000
        rate = rates[version][(header >> 10) & 3]
        padding = (header >> 9) & 1
        size = (144 if mpeg1 else 72) * bitrate // rate + padding
        offsets.append(at)
        at += size
    return offsets


def cut_mid_frame(mp3, seconds):
    """The first `seconds` of mp3 (at 44.1 kHz, 1152 samples a frame) and
    then half of the next frame."""
    offsets = frame_boundaries(mp3)
    whole = min(len(offsets) - 2, int(seconds * 44100 / 1152))
    half = (offsets[whole] + offsets[whole + 1]) // 2
    return mp3[:half]
