#!/usr/bin/env python3
"""pe_facts.py [--version MAJOR.MINOR] [--timestamp SECONDS] FILE...

Reads each 32-bit PE file and checks what a host and a release rely on:
  every file: i386, ASLR (DYNAMIC_BASE) and DEP (NX_COMPAT) set, OS and
    subsystem version 6.0 (Vista: the thread-pool API), the image version
    MAJOR.MINOR, the PE time stamp SECONDS (those of the debug directory
    too), no checksum or the right one, imports from system DLLs only (and
    ZENDARIX.DLL for the tools), no debug sections and no symbol table, a
    .gnu_debuglink naming FILE.debug, a debug directory whose CodeView
    (RSDS) record names NAME.pdb without a folder;
  ZENDARIX.DLL: exactly the twelve exports under their plain names at their
    ordinals, export-table name "ZENDARIX.DLL", export time stamp 0.
Prints the facts of each file, then one line per broken rule; exit code 0
when every rule holds, 1 otherwise, 2 for a file that is no 32-bit PE file.
"""
import os
import struct
import sys

EXPORTS = {
    "Tx_OleURLConnect": 1,
    "Tx_OleURLFinal": 2,
    "Tx_OleURLCanselDownload": 3,
    "Tx_OleURLCanselDownloadAll": 4,
    "Tx_OleURLGetDownloadFileName": 5,
    "Tx_OleURLStartDownload": 6,
    "Tx_URLSetURLPath": 7,
    "Tx_URLGetEtcFile": 8,
    "Tx_URLGetDataFile": 9,
    "Tx_URLDeleteFileImage": 10,
    "wti_connect_io": 11,
    "wta_get_request": 12,
}

# DLLs every Windows since Vista has; nothing else may be imported.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "advapi32.dll", "msvcrt.dll", "ws2_32.dll",
    "winhttp.dll", "shell32.dll", "ole32.dll", "gdi32.dll", "version.dll",
    "ntdll.dll", "shlwapi.dll", "rpcrt4.dll", "crypt32.dll", "secur32.dll", "normaliz.dll",
}

DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100


class NotPe(Exception):
    pass


class Pe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise NotPe("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise NotPe("no PE signature")
        (self.machine, sections, _, self.symbol_table, self.symbols, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x10B:
            raise NotPe("not a 32-bit (PE32) image")
        self.timestamp = struct.unpack_from("<I", data, pe + 8)[0]
        (self.os_version, self.image_version, self.subsystem_version) = [
            struct.unpack_from("<HH", data, optional + at) for at in (40, 44, 48)]
        self.checksum_at = optional + 64
        self.checksum = struct.unpack_from("<I", data, self.checksum_at)[0]
        self.dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
        directories = struct.unpack_from("<I", data, optional + 92)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 96 + 8 * i)
                            for i in range(directories)]
        self.sections = []
        strings = self.symbol_table + 18 * self.symbols
        for i in range(sections):
            at = optional + optional_size + 40 * i
            raw_name = data[at:at + 8].rstrip(b"\0")
            if raw_name.startswith(b"/"):   # a long name, in the string table
                offset = strings + int(raw_name[1:])
                raw_name = data[offset:data.index(b"\0", offset)]
            size, rva, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((raw_name.decode("latin-1"), rva, max(size, raw_size), raw,
                                  raw_size))

    def offset(self, rva):
        for _, start, size, raw, _ in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise NotPe("address %#x outside every section" % rva)

    def string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("latin-1")

    def section(self, name):
        for entry in self.sections:
            if entry[0] == name:
                return self.data[entry[3]:entry[3] + entry[4]]
        return None

    def computed_checksum(self):
        """The PE checksum of the file, as the image loader computes it."""
        data = bytearray(self.data)
        data[self.checksum_at:self.checksum_at + 4] = b"\0\0\0\0"
        if len(data) % 2:
            data.append(0)
        total = 0
        for (word,) in struct.iter_unpack("<H", bytes(data)):
            total += word
            total = (total & 0xFFFF) + (total >> 16)
        return ((total & 0xFFFF) + (total >> 16) & 0xFFFF) + len(self.data)

    def codeview(self):
        """[(time stamp, GUID bytes, age, PDB name)] of the debug directory's
        CodeView records, and the time stamps of all its entries."""
        records, stamps = [], []
        if len(self.directories) <= 6 or self.directories[6][1] == 0:
            return records, stamps
        rva, size = self.directories[6]
        at = self.offset(rva)
        for i in range(size // 28):
            (_, stamp, _, _, kind, data_size, _, raw) = struct.unpack_from(
                "<IIHHIIII", self.data, at + 28 * i)
            stamps.append(stamp)
            if kind == 2 and self.data[raw:raw + 4] == b"RSDS":
                guid = self.data[raw + 4:raw + 20]
                age = struct.unpack_from("<I", self.data, raw + 20)[0]
                name = self.data[raw + 24:raw + data_size].split(b"\0")[0].decode("latin-1")
                records.append((stamp, guid, age, name))
        return records, stamps

    def exports(self):
        rva, size = self.directories[0]
        if size == 0:
            return None, 0, 0, {}, 0
        at = self.offset(rva)
        stamp = struct.unpack_from("<I", self.data, at + 4)[0]
        (name, base, functions, names, functions_rva, names_rva,
         ordinals_rva) = struct.unpack_from("<IIIIIII", self.data, at + 12)
        table = {}
        for i in range(names):
            name_rva = struct.unpack_from("<I", self.data, self.offset(names_rva) + 4 * i)[0]
            index = struct.unpack_from("<H", self.data, self.offset(ordinals_rva) + 2 * i)[0]
            table[self.string(name_rva)] = base + index
        return self.string(name), base, functions, table, stamp

    def imports(self):
        rva, size = self.directories[1]
        names = []
        if size == 0:
            return names
        at = self.offset(rva)
        while True:
            descriptor = struct.unpack_from("<IIIII", self.data, at)
            if not any(descriptor):
                return names
            names.append(self.string(descriptor[3]))
            at += 20


def check(path, version=None, timestamp=None):
    """Returns the broken rules of one file."""
    with open(path, "rb") as f:
        pe = Pe(f.read())
    base = os.path.basename(path)
    is_library = base.upper() == "ZENDARIX.DLL"
    imports = pe.imports()
    print("%s: machine %#x, DllCharacteristics %#06x, %d symbols, sections %s" % (
        base, pe.machine, pe.dll_characteristics, pe.symbols,
        " ".join(name for name, *_ in pe.sections)))
    print("%s: imports %s" % (base, " ".join(imports)))
    records, stamps = pe.codeview()
    print("%s: time stamp %d, OS %d.%d, subsystem %d.%d, image %d.%d, checksum %#x, CodeView %s" % (
        base, pe.timestamp, *pe.os_version, *pe.subsystem_version, *pe.image_version, pe.checksum,
        " ".join("%s age %d (%s)" % (r[3], r[2], r[1].hex()) for r in records) or "none"))
    broken = []
    for label, value in (("OS", pe.os_version), ("subsystem", pe.subsystem_version)):
        if value != (6, 0):
            broken.append("%s version %d.%d, not 6.0" % (label, *value))
    if version is not None and pe.image_version != version:
        broken.append("image version %d.%d, not %d.%d" % (*pe.image_version, *version))
    if timestamp is not None:
        for label, stamp in [("PE", pe.timestamp)] + [("debug directory", s) for s in stamps]:
            if stamp != timestamp:
                broken.append("%s time stamp %d, not %d" % (label, stamp, timestamp))
    if pe.checksum not in (0, pe.computed_checksum()):
        broken.append("checksum %#x, not %#x" % (pe.checksum, pe.computed_checksum()))
    stem = os.path.splitext(base)[0]
    if [r[3] for r in records] != [stem + ".pdb"]:
        broken.append("its CodeView records name %s, not %s.pdb" % (
            ", ".join(r[3] for r in records) or "nothing", stem))
    if pe.machine != 0x14C:
        broken.append("machine %#x is not i386" % pe.machine)
    for flag, label in ((DYNAMIC_BASE, "DYNAMIC_BASE"), (NX_COMPAT, "NX_COMPAT")):
        if not pe.dll_characteristics & flag:
            broken.append("%s is not set" % label)
    allowed = SYSTEM_DLLS if is_library else SYSTEM_DLLS | {"zendarix.dll"}
    for name in imports:
        if name.lower() not in allowed:
            broken.append("imports %s, which is no system DLL" % name)
    debug = [name for name, *_ in pe.sections if name.startswith(".debug")]
    if debug:
        broken.append("has debug sections: %s" % " ".join(debug))
    if pe.symbols != 0:
        broken.append("has a symbol table of %d symbols" % pe.symbols)
    link = pe.section(".gnu_debuglink")
    link_name = link[:link.index(b"\0")].decode("latin-1") if link else None
    if link_name != base + ".debug":
        broken.append("its .gnu_debuglink names %s, not %s.debug" % (link_name, base))
    if is_library:
        name, ordinal_base, functions, table, export_stamp = pe.exports()
        print("%s: export table %s, base %d, %d functions: %s" % (
            base, name, ordinal_base, functions,
            " ".join("%s@%d" % (n, o) for n, o in sorted(table.items(), key=lambda e: e[1]))))
        if export_stamp != 0:
            broken.append("export time stamp %d, not 0" % export_stamp)
        if name != "ZENDARIX.DLL":
            broken.append("export table names %s" % name)
        if functions != len(EXPORTS):
            broken.append("export table holds %d functions, not 12" % functions)
        for export, ordinal in EXPORTS.items():
            if table.get(export) != ordinal:
                broken.append("%s is at ordinal %s, not %d" % (export, table.get(export), ordinal))
        for export in sorted(set(table) - set(EXPORTS)):
            broken.append("exports %s, which is not one of the twelve" % export)
    return ["%s: %s" % (base, rule) for rule in broken]


def report(broken, summary):
    """Prints the broken rules and the summary; the exit code."""
    for rule in broken:
        print("BROKEN " + rule)
    print("%s, %d broken rule(s)" % (summary, len(broken)))
    return 1 if broken else 0


def main(args):
    version = timestamp = None
    while args[:1] in (["--version"], ["--timestamp"]) and len(args) > 1:
        if args[0] == "--version":
            version = tuple(int(part) for part in args[1].split("."))
        else:
            timestamp = int(args[1])
        args = args[2:]
    paths = args
    if not paths:
        print(__doc__, file=sys.stderr)
        return 2
    broken = []
    for path in paths:
        try:
            broken += check(path, version, timestamp)
        except (NotPe, OSError, struct.error, ValueError) as e:
            print("%s: cannot read it as a 32-bit PE file: %s" % (path, e), file=sys.stderr)
            return 2
    return report(broken, "%d file(s)" % len(paths))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
