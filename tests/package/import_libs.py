#!/usr/bin/env python3
"""import_libs.py TREE

Checks the import libraries of an install tree against the export table of
its bin/ZENDARIX.DLL, for the DLL's machine:
  lib/zendarix.lib (MSVC short import records): one record per export, for
    the DLL's machine, code, DLL name ZENDARIX.DLL; for i386 imported by
    name with the name type "undecorate", whose symbol _Name@N undecorates
    to the exported name, N being the bytes of the export's stdcall
    arguments; for x64 (no decoration) with the name type "name" and the
    symbol the exported name itself;
  lib/libzendarix.dll.a (MinGW import objects): for every export the
    symbols _Name@N and __imp__Name@N (x64: __imp_Name) and the imported name
    in .idata$6;
  both: no time stamps, no member name or symbol with a path in it.
Prints one line per record, then the broken rules; exit code 0 when every
rule holds, 1 otherwise.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pe_facts import Pe, report  # noqa: E402

# The stdcall argument bytes of each export, from its declaration.
ARGUMENT_BYTES = {
    "Tx_OleURLConnect": 0,
    "Tx_OleURLFinal": 0,
    "Tx_OleURLCanselDownload": 4,
    "Tx_OleURLCanselDownloadAll": 0,
    "Tx_OleURLGetDownloadFileName": 12,
    "Tx_OleURLStartDownload": 20,
    "Tx_URLSetURLPath": 8,
    "Tx_URLGetEtcFile": 12,
    "Tx_URLGetDataFile": 12,
    "Tx_URLDeleteFileImage": 4,
    "wti_connect_io": 12,
    "wta_get_request": 4,
}
NAME_TYPES = {0: "ordinal", 1: "name", 2: "noprefix", 3: "undecorate"}


def members(path):
    """(name, date, bytes) of each member of an ar archive."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"!<arch>\n":
        raise ValueError("%s is no archive" % path)
    at, long_names, out = 8, b"", []
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name = header[:16].decode("latin-1").rstrip()
        date = int(header[16:28].strip() or b"0")
        size = int(header[48:58])
        body = data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)
        if name == "//":
            long_names = body
            continue
        if name.startswith("/") and name[1:].isdigit():
            start = int(name[1:])
            name = long_names[start:long_names.index(b"\n", start)].decode("latin-1")
        out.append((name.rstrip("/"), date, body))
    return out


def undecorate(symbol):
    name = symbol.lstrip("_?@")
    return name.split("@")[0]


def check_msvc(path, table, broken, x64):
    seen = {}
    for name, date, body in members(path):
        if name == "":   # the linker members
            continue
        if date != 0:
            broken.append("zendarix.lib: member %s has the time stamp %d" % (name, date))
        if "/" in name or "\\" in name:
            broken.append("zendarix.lib: member name %s holds a path" % name)
        sig1, sig2, _, machine, stamp, _, hint, kind = struct.unpack_from("<HHHHIIHH", body)
        if (sig1, sig2) != (0, 0xFFFF):
            continue   # the import descriptor and thunk objects
        symbol, dll = body[20:].split(b"\0")[:2]
        symbol, dll = symbol.decode("latin-1"), dll.decode("latin-1")
        name_type = NAME_TYPES.get(kind >> 2 & 7, "?")
        imported = {"undecorate": undecorate(symbol),
                    "noprefix": symbol.lstrip("_?@")}.get(name_type, symbol)
        print("zendarix.lib: %s -> %s!%s (%s, hint %d)" % (symbol, dll, imported, name_type, hint))
        where = "zendarix.lib: %s: " % symbol
        if machine != (0x8664 if x64 else 0x14C) or kind & 3 != 0:
            broken.append(where + "not an %s code import" % ("x64" if x64 else "i386"))
        if stamp != 0:
            broken.append(where + "time stamp %d" % stamp)
        if dll != "ZENDARIX.DLL":
            broken.append(where + "imports from %s" % dll)
        if name_type != ("name" if x64 else "undecorate"):
            broken.append(where + "name type %s, not %s" % (name_type, "name" if x64 else "undecorate"))
        if imported not in table:
            broken.append(where + "imports %s, which the DLL does not export" % imported)
            continue
        expected = imported if x64 else "_%s@%d" % (imported, ARGUMENT_BYTES[imported])
        if symbol != expected:
            broken.append(where + "a stdcall caller of %s links %s" % (imported, expected))
        seen[imported] = seen.get(imported, 0) + 1
    for export in table:
        if seen.get(export) != 1:
            broken.append("zendarix.lib: %d records for %s" % (seen.get(export, 0), export))


def coff_symbols_and_sections(body):
    machine, sections, _, symbol_table, symbols = struct.unpack_from("<HHIII", body)
    optional = struct.unpack_from("<H", body, 16)[0]
    strings = symbol_table + 18 * symbols
    section_data = {}
    for i in range(sections):
        at = 20 + optional + 40 * i
        name = body[at:at + 8].rstrip(b"\0").decode("latin-1")
        raw_size, raw = struct.unpack_from("<II", body, at + 16)
        section_data[name] = body[raw:raw + raw_size]
    names, i = [], 0
    while i < symbols:
        at = symbol_table + 18 * i
        if body[at:at + 4] == b"\0\0\0\0":
            offset = strings + struct.unpack_from("<I", body, at + 4)[0]
            names.append(body[offset:body.index(b"\0", offset)].decode("latin-1"))
        else:
            names.append(body[at:at + 8].rstrip(b"\0").decode("latin-1"))
        i += 1 + body[at + 17]
    return machine, names, section_data


def check_mingw(path, table, broken, x64):
    found = {}
    for name, date, body in members(path):
        if name == "":
            continue
        if date != 0:
            broken.append("libzendarix.dll.a: member %s has the time stamp %d" % (name, date))
        machine, symbols, sections = coff_symbols_and_sections(body)
        for symbol in symbols:
            if "/" in symbol or "\\" in symbol:
                broken.append("libzendarix.dll.a: %s: symbol %s holds a path" % (name, symbol))
        name_entry = sections.get(".idata$6")
        imports = [s for s in symbols if s.startswith("__imp_" if x64 else "__imp__")]
        if name_entry is None or not imports:
            continue
        imported = name_entry[2:name_entry.index(b"\0", 2)].decode("latin-1")
        print("libzendarix.dll.a: %s %s -> %s" % (name, " ".join(imports), imported))
        found[imported] = imports
    for export in table:
        expected = "__imp_" + export if x64 else "__imp__%s@%d" % (export, ARGUMENT_BYTES[export])
        if found.get(export) != [expected]:
            broken.append("libzendarix.dll.a: %s is imported through %s, not %s" % (
                export, found.get(export), expected))
    for imported in sorted(set(found) - set(table)):
        broken.append("libzendarix.dll.a: imports %s, which the DLL does not export" % imported)


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    tree = argv[0]
    with open(os.path.join(tree, "bin", "ZENDARIX.DLL"), "rb") as f:
        dll = Pe(f.read())
    table = dll.exports()[3]
    broken = []
    check_msvc(os.path.join(tree, "lib", "zendarix.lib"), table, broken, dll.pe64)
    check_mingw(os.path.join(tree, "lib", "libzendarix.dll.a"), table, broken, dll.pe64)
    return report(broken, "%d exports" % len(table))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
