"""python3 -m zubo: a small command line over the module, as python3 -m gzip.

    python3 -m zubo FILE...       compress each FILE into FILE.zb
    python3 -m zubo -d FILE.zb... restore each FILE.zb into FILE
    python3 -m zubo [-d] [-]      standard input to standard output

Inputs are kept and outputs replaced, as python3 -m gzip does.  Each failure
is one line on standard error naming the file; the status is then 1.
(zb, the installed program, is the full command line.)
"""

import argparse
import shutil
import sys
from typing import List, Optional

from . import ZuboError, ZuboFile, compress_file, decompress_file

SUFFIX = ".zb"


def _one(name: str, restore: bool) -> None:
    if name == "-":
        if restore:
            with ZuboFile(sys.stdin.buffer, "rb") as f:
                shutil.copyfileobj(f, sys.stdout.buffer)
        else:
            with ZuboFile(sys.stdout.buffer, "wb") as f:
                shutil.copyfileobj(sys.stdin.buffer, f)
        sys.stdout.buffer.flush()
    elif restore:
        if not name.endswith(SUFFIX) or name == SUFFIX:
            raise ValueError("the name does not end in %s, behind the name to restore to" % SUFFIX)
        decompress_file(name, name[: -len(SUFFIX)])
    else:
        compress_file(name, name + SUFFIX)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m zubo",
        description="A small command line over the zubo module: compress each file into file.zb, or restore "
        "it with -d; the input is kept. '-' or no file: standard input to standard output.",
    )
    parser.add_argument("-d", "--decompress", action="store_true", help="restore instead of compressing")
    parser.add_argument("files", nargs="*", default=["-"], metavar="file")
    args = parser.parse_args(argv)
    status = 0
    for name in args.files:
        try:
            _one(name, args.decompress)
        except (OSError, ValueError, ZuboError) as e:
            print("%s: %s: %s" % (parser.prog, name, e), file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
