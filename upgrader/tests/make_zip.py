#!/usr/bin/python3
"""Writes a ZIP archive with Python's zipfile, for the upgrader's tests.

    make_zip.py OUT [--method M] [--mode OCTAL] NAME=SOURCE ...

Each NAME=SOURCE adds the entry NAME with the bytes of the file SOURCE (a
name ending in "/" is a folder and takes no source: "dir/="). --method
(stored, deflated, bzip2 or lzma) and --mode (Unix permissions stored with
the entry, "-" for none) apply to the entries after them.
"""

import sys
import zipfile

METHODS = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED,
           "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}


def main(argv):
    out, args = argv[1], argv[2:]
    method, mode = zipfile.ZIP_DEFLATED, None
    with zipfile.ZipFile(out, "w") as z:
        i = 0
        while i < len(args):
            a = args[i]
            if a == "--method":
                method = METHODS[args[i + 1]]
                i += 2
                continue
            if a == "--mode":
                mode = None if args[i + 1] == "-" else int(args[i + 1], 8)
                i += 2
                continue
            name, _, source = a.partition("=")
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = method
            data = b""
            if name.endswith("/"):
                info.compress_type = zipfile.ZIP_STORED
                info.external_attr = 0x10
            else:
                with open(source, "rb") as f:
                    data = f.read()
            if mode is not None:
                info.create_system = 3
                info.external_attr |= (mode | (0o040000 if name.endswith("/") else 0o100000)) << 16
            else:
                info.create_system = 0
            z.writestr(info, data)
            i += 1


if __name__ == "__main__":
    main(sys.argv)
