"""Audio-stream packets on request: some controllers send the audio of their
streams to the host as ACL data on connection handle 0xEFF (both flag fields
0). After the 4-byte ACL header: a 32-bit frame number, 6 unused bytes, a
16-bit SA1 value, then one block per stream of SAMPLES samples of BYTES bytes
each; all little-endian.

Control line: `event audio_stream FRAMES STREAMS [SAMPLES [BYTES]]`, with
FRAMES a comma-separated list of frame numbers and ranges ("5,6,8",
"1-100"), STREAMS the blocks per packet, SAMPLES 40 and BYTES 2 by default.
Sample i of stream s (1-based) in frame f is the 16-bit value
(s << 12) + f * SAMPLES + i, cut to BYTES bytes; SA1 is 0x5A00 + (f & 0xFF).
"""
import struct

from . import Handler

AUDIO_HANDLE = 0x0EFF
ACL = 0x02


def frame_numbers(text):
    frames = []
    for part in text.split(","):
        if "-" in part:
            first, last = part.split("-", 1)
            frames.extend(range(int(first, 0), int(last, 0) + 1))
        elif part:
            frames.append(int(part, 0))
    return frames


def sample_value(stream, frame, index, samples):
    return ((stream << 12) + frame * samples + index) & 0xFFFF


def audio_packet(frame, streams, samples=40, size=2):
    """The ACL packet (header first, no H4 type byte) of one frame."""
    payload = bytearray(struct.pack("<I6xH", frame & 0xFFFFFFFF, 0x5A00 + (frame & 0xFF)))
    for stream in range(1, streams + 1):
        for index in range(samples):
            value = sample_value(stream, frame, index, samples)
            payload += value.to_bytes(4, "little")[:size] if size <= 4 else value.to_bytes(size, "little")
    return struct.pack("<HH", AUDIO_HANDLE, len(payload)) + bytes(payload)


class AudioStream(Handler):
    name = "audiostream"

    def named_events(self):
        return {"audio_stream": self._audio_stream}

    def _audio_stream(self, args):
        if len(args) < 2:
            raise ValueError("audio_stream FRAMES STREAMS [SAMPLES [BYTES]]")
        frames = frame_numbers(args[0])
        streams = int(args[1], 0)
        samples = int(args[2], 0) if len(args) > 2 else 40
        size = int(args[3], 0) if len(args) > 3 else 2
        if not 1 <= streams <= 64 or samples < 1 or not 1 <= size <= 4:
            raise ValueError("audio_stream: bad stream count or sample size")
        for frame in frames:
            self.ctrl.send_host(ACL, audio_packet(frame, streams, samples, size))
