#!/usr/bin/env python3
"""Turns recorded test traffic into the fuzz targets' seed corpora.

Run the tests with KL3_RECORD_TRAFFIC=<folder> set (the protocol test client
and the query line session then record what they send, see
tests/support/traffic_recorder.h), then:

    tests/fuzz/make_corpus.py <folder> tests/fuzz/corpus

Each seed file is named by the SHA-1 of its bytes, so running it again only
adds what is new. At most --limit seeds per target are picked, the most
varied first (by the set of packet types and first words they hold).
"""
import argparse
import hashlib
import os
import struct

COMMAND, COMMAND_LOW = 2, 3
HEADER = 13
MAX_RECORDS = 48  # a seed holds the start of a session: handshake and first commands
FILE_TRANSFER_BYTES = 4096  # the key and the start of the upload


def read_records(path):
    with open(path, 'rb') as f:
        return unpack(f.read())


def unpack(packed):
    records, at = [], 0
    while at + 2 <= len(packed):
        (length,) = struct.unpack('>H', packed[at:at + 2])
        records.append(packed[at + 2:at + 2 + length])
        at += 2 + length
    return records


def pack(records):
    return b''.join(struct.pack('>H', len(r)) + r for r in records)


def sessions(folder, kind):
    base = os.path.join(folder, kind)
    if not os.path.isdir(base):
        return []
    return [read_records(os.path.join(base, name)) for name in sorted(os.listdir(base))]


def packet_kinds(records):
    return frozenset((r[12] if len(r) > 12 else -1) for r in records)


def command_texts(plain_sessions, query_sessions):
    texts = []
    for records in plain_sessions:
        for r in records:
            flags_type = r[12] if len(r) > 12 else 0
            if flags_type & 0x0F in (COMMAND, COMMAND_LOW) and not flags_type & 0x50:
                texts.append(r[HEADER:])
    for records in query_sessions:
        texts.extend(r.rstrip(b'\r\n') for r in records)
    return texts


def pick(candidates, limit, key):
    """The first candidate of each new key, then the rest, up to limit."""
    seen_keys, chosen, rest, seen = set(), [], [], set()
    for c in candidates:
        if c in seen or not c:
            continue
        seen.add(c)
        k = key(c)
        (rest if k in seen_keys else chosen).append(c)
        seen_keys.add(k)
    return (chosen + rest)[:limit]


def write(out, target, seeds):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    for seed in seeds:
        name = hashlib.sha1(seed).hexdigest()
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(seed)
    print(f'{target}: {len(seeds)} seeds')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('recorded')
    parser.add_argument('corpus')
    parser.add_argument('--limit', type=int, default=60)
    args = parser.parse_args()

    wire = [s[:MAX_RECORDS] for s in sessions(args.recorded, 'wire')]
    plain = [s[:MAX_RECORDS] for s in sessions(args.recorded, 'plain')]
    query = sessions(args.recorded, 'query')
    transfers = [b''.join(s)[:FILE_TRANSFER_BYTES] for s in sessions(args.recorded, 'filetransfer')]

    write(args.corpus, 'udp_receive',
          pick([pack(s) for s in wire], args.limit, lambda c: packet_kinds(unpack(c))))
    write(args.corpus, 'decrypted_packet',
          pick([pack(s) for s in plain], args.limit, lambda c: packet_kinds(unpack(c))))
    write(args.corpus, 'query_line',
          pick([pack(s[:MAX_RECORDS]) for s in query], args.limit, lambda c: c.split(b' ', 1)[0][2:]))
    write(args.corpus, 'file_transfer_key', pick(transfers, args.limit, lambda c: (len(c) > 32, c[:3])))
    write(args.corpus, 'parameter_parser',
          pick(command_texts(plain, query), args.limit * 3, lambda c: c.split(b' ', 1)[0]))


if __name__ == '__main__':
    main()
