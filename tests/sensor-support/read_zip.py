#!/usr/bin/env python3
"""Reads a ZIP archive with Python's zipfile and prints what it holds as JSON, so tests can
compare a written archive with an independent reader's view of it."""
import json
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    entries = []
    for info in z.infolist():
        data = z.read(info)
        entries.append({
            "name": info.filename,
            "crc": info.CRC,
            "compress_size": info.compress_size,
            "file_size": info.file_size,
            "compress_type": info.compress_type,
            "flag_bits": info.flag_bits,
            "date_time": list(info.date_time),
            "header_offset": info.header_offset,
            "extra": len(info.extra),
            "comment": len(info.comment),
            "data": data.hex(),
        })
    print(json.dumps({"testzip": bad, "comment": len(z.comment), "entries": entries}))
