# Restores one compressed file through the Python module, and prints the
# CPU time the restore took (in nanoseconds), for bench/compare.sh's stream
# case:
#
#   python3 stream_restore.py file IN OUT   zubo.decompress_file(), one thread
#   python3 stream_restore.py open IN OUT   zubo.open(IN, "rb") read in pieces
#                                           of 1 MiB, each written to OUT
#
# The time is taken around the restore alone, not the interpreter's start.
import sys
import time

import zubo

PIECE_BYTES = 1 << 20

mode, src, dst = sys.argv[1:4]
start = time.process_time_ns()
if mode == "file":
    zubo.decompress_file(src, dst, threads=1)
elif mode == "open":
    with zubo.open(src, "rb") as restored, open(dst, "wb") as out:
        while piece := restored.read(PIECE_BYTES):
            out.write(piece)
else:
    sys.exit("usage: stream_restore.py file|open IN OUT")
print(time.process_time_ns() - start)
