#!/usr/bin/env python3
"""readme_blocks.py PAGE HEADING N...

Prints the shell blocks (```sh) number N (1 for the first) under the
heading HEADING of the Markdown page PAGE, one after the other: what a host
developer pastes from that section. Exit code 1 when the heading or a block
is not there.
"""
import re
import sys


def blocks_under(text, heading):
    """The ```sh blocks of the section that starts at `heading`."""
    lines = text.split("\n")
    try:
        start = lines.index(heading)
    except ValueError:
        return None
    level = len(heading) - len(heading.lstrip("#"))
    blocks, current = [], None
    for line in lines[start + 1:]:
        if current is None and re.match(r"^#{1,%d} " % level, line):
            break
        if current is None and re.match(r"^```(sh|bash)\s*$", line):
            current = []
        elif current is not None and line.startswith("```"):
            blocks.append("\n".join(current))
            current = None
        elif current is not None:
            current.append(line)
    return blocks


def main(args):
    if len(args) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    page, heading, numbers = args[0], args[1], [int(n) for n in args[2:]]
    blocks = blocks_under(open(page, encoding="utf-8").read(), heading)
    if blocks is None:
        print("%s: no heading %r" % (page, heading), file=sys.stderr)
        return 1
    for n in numbers:
        if not 1 <= n <= len(blocks):
            print("%s: %r has %d shell blocks, not %d" % (page, heading, len(blocks), n), file=sys.stderr)
            return 1
        print(blocks[n - 1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
