#!/usr/bin/env python3
"""pdb_matches.py LLVM_PDBUTIL SYMBOLS_DIR FILE...

For each PE FILE: the PDB its CodeView record names, taken from SYMBOLS_DIR,
carries the same GUID and age (llvm-pdbutil's summary), so a debugger of
Windows accepts it for that file; for ZENDARIX.DLL the PDB also holds a
function (S_GPROC32) for each of the twelve exports. Prints what it compared,
then one line per broken rule; exit code 0 when every rule holds.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pe_facts import EXPORTS, Pe, report  # noqa: E402


def guid_text(raw):
    """The GUID as llvm-pdbutil prints it: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}."""
    d1, d2, d3 = raw[3::-1].hex(), raw[5:3:-1].hex(), raw[7:5:-1].hex()
    return ("{%s-%s-%s-%s-%s}" % (d1, d2, d3, raw[8:10].hex(), raw[10:].hex())).upper()


def check(pdbutil, symbols, path):
    base = os.path.basename(path)
    with open(path, "rb") as f:
        records, _ = Pe(f.read()).codeview()
    if len(records) != 1:
        return ["%s: %d CodeView records, not 1" % (base, len(records))]
    _, guid, age, name = records[0]
    pdb = os.path.join(symbols, name)
    if not os.path.isfile(pdb):
        return ["%s: names %s, which the symbols do not hold" % (base, name)]
    summary = subprocess.run([pdbutil, "dump", "-summary", pdb], capture_output=True,
                             text=True, check=True).stdout
    found_guid = re.search(r"GUID: (\{[0-9A-F-]+\})", summary)
    found_age = re.search(r"Age: (\d+)", summary)
    found_guid = found_guid.group(1) if found_guid else None
    found_age = int(found_age.group(1)) if found_age else None
    print("%s: record %s age %d; %s: %s age %s" % (base, guid_text(guid), age, name,
                                                   found_guid, found_age))
    broken = []
    if found_guid != guid_text(guid):
        broken.append("%s has GUID %s, the file's record %s" % (name, found_guid, guid_text(guid)))
    if found_age != age:
        broken.append("%s has age %s, the file's record %d" % (name, found_age, age))
    if base.upper() == "ZENDARIX.DLL":
        symbols_dump = subprocess.run([pdbutil, "dump", "-symbols", pdb], capture_output=True,
                                      text=True, check=True).stdout
        functions = set(re.findall(r"S_GPROC32 \[size = \d+\] `([^`]+)`", symbols_dump))
        print("%s: functions of the exports: %s" % (name, " ".join(
            e for e in EXPORTS if e in functions)))
        for export in EXPORTS:
            if export not in functions:
                broken.append("%s holds no function %s" % (name, export))
    return ["%s: %s" % (base, rule) for rule in broken]


def main(args):
    if len(args) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    pdbutil, symbols, paths = args[0], args[1], args[2:]
    broken = []
    for path in paths:
        broken += check(pdbutil, symbols, path)
    return report(broken, "%d file(s)" % len(paths))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
