#!/usr/bin/python3
"""The fake service's own codec for message-bus frames.

Written with Python's msgpack (str and bin kept apart) and lz4.frame, never
with the project's codecs, so that tests catch an encoder and a decoder that
are wrong in the same way. It knows nothing of the message types: it turns
maps into frames and back.

JSON descriptions: JSON has no bytes, so a byte string is written as the
object {"$bin": "<hexadecimal digits>"}; everything else is plain JSON, maps keep their
key order.

Command line (used by tests):
  bus_codec.py encode [--lz4]      JSON description on stdin -> MessagePack (or
                                   an LZ4 frame of it) on stdout
  bus_codec.py decode [--lz4]      the reverse
  bus_codec.py encode-all [--lz4]  JSON list of descriptions -> JSON list of
                                   frames in hexadecimal
  bus_codec.py decode-all [--lz4]  JSON list of hexadecimal frames -> JSON list of
                                   descriptions (or {"$error": text} for a
                                   frame that does not decode)
"""

import json
import sys

import lz4.frame
import msgpack

BIN_KEY = "$bin"


def from_description(value):
    """JSON description -> Python value with bytes."""
    if isinstance(value, dict):
        if len(value) == 1 and BIN_KEY in value:
            return bytes.fromhex(value[BIN_KEY])
        return {key: from_description(item) for key, item in value.items()}
    if isinstance(value, list):
        return [from_description(item) for item in value]
    return value


def to_description(value):
    """Python value -> JSON description."""
    if isinstance(value, (bytes, bytearray)):
        return {BIN_KEY: bytes(value).hex()}
    if isinstance(value, dict):
        return {str(key): to_description(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_description(item) for item in value]
    return value


def pack(value, compress=False):
    data = msgpack.packb(value, use_bin_type=True)
    return lz4.frame.compress(data) if compress else data


def unpack(data, compress=False):
    if compress:
        data = lz4.frame.decompress(data)
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def encode_frame(message, compression):
    """A bus frame of a message map for the given URL compression value."""
    return pack(message, compression == "lz4")


def decode_frame(frame, compression):
    return unpack(frame, compression == "lz4")


def main(argv):
    if len(argv) < 2 or argv[1] not in ("encode", "decode", "encode-all", "decode-all"):
        sys.stderr.write(__doc__)
        return 2
    command, compress = argv[1], "--lz4" in argv[2:]
    if command == "encode":
        sys.stdout.buffer.write(pack(from_description(json.load(sys.stdin)), compress))
    elif command == "decode":
        json.dump(to_description(unpack(sys.stdin.buffer.read(), compress)), sys.stdout, ensure_ascii=False)
    elif command == "encode-all":
        frames = [pack(from_description(item), compress).hex()
                  for item in json.load(sys.stdin)]
        json.dump(frames, sys.stdout)
    else:
        out = []
        for frame in json.load(sys.stdin):
            try:
                out.append(to_description(unpack(bytes.fromhex(frame), compress)))
            except Exception as exc:  # reported per frame
                out.append({"$error": "%s: %s" % (type(exc).__name__, exc)})
        json.dump(out, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
