#!/usr/bin/env python3
"""pe_facts.py [--version MAJOR.MINOR] [--timestamp SECONDS] [--machine i386|x64] FILE...

Reads each PE file and checks what a host and a release rely on:
  every file: the package's machine (--machine, i386 by default; the
    service, zx_service.exe, is i386 in every package), ASLR (DYNAMIC_BASE,
    and HIGH_ENTROPY_VA for x64), DEP (NX_COMPAT) and the control-flow guard
    (GUARD_CF) set, a load-config directory whose guard fields hold: the
    code instrumented and its table of call targets there (flags), the
    check pointer (and for x64 the dispatch pointer) in read-only data
    pointing at code, the table sorted and every entry in code; OS and
    subsystem version 6.0 (Vista: the thread-pool API), the image version
    MAJOR.MINOR, the PE time stamp SECONDS (those of the debug directory
    too), no checksum or the right one, imports from system DLLs only (and
    ZENDARIX.DLL for the tools), no debug sections and no symbol table, a
    .gnu_debuglink naming FILE.debug, a debug directory whose CodeView
    (RSDS) record names NAME.pdb without a folder;
  ZENDARIX.DLL: exactly the twelve exports under their plain names at their
    ordinals, export-table name "ZENDARIX.DLL", export time stamp 0, and
    each export in the table of call targets (a guarded host calls it
    through a pointer from GetProcAddress).
Prints the facts of each file, then one line per broken rule; exit code 0
when every rule holds, 1 otherwise, 2 for a file that is no PE file.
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
    "ntdll.dll", "shlwapi.dll", "rpcrt4.dll", "crypt32.dll", "bcrypt.dll", "secur32.dll",
    "normaliz.dll",
}

HIGH_ENTROPY_VA = 0x0020
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
GUARD_CF = 0x4000

# Section characteristics.
SECTION_CODE = 0x20000000   # IMAGE_SCN_MEM_EXECUTE
SECTION_WRITE = 0x80000000  # IMAGE_SCN_MEM_WRITE

# The load-config directory (IMAGE_LOAD_CONFIG_DIRECTORY32 and ...64):
# offsets of the guard's fields, and the size up to the last of them the
# project fills.
LOAD_CONFIG_32 = {"size": 120, "check": 72, "dispatch": 76, "table": 80, "count": 84, "flags": 88}
LOAD_CONFIG_64 = {"size": 192, "check": 112, "dispatch": 120, "table": 128, "count": 136, "flags": 144}
MACHINES = {"i386": 0x14C, "x64": 0x8664}
# The one program that is 32-bit in every package.
SERVICE = "zx_service.exe"
GUARD_CF_INSTRUMENTED = 0x100
GUARD_CF_FUNCTION_TABLE_PRESENT = 0x400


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
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic not in (0x10B, 0x20B):
            raise NotPe("neither a PE32 nor a PE32+ image")
        self.pe64 = magic == 0x20B
        self.timestamp = struct.unpack_from("<I", data, pe + 8)[0]
        self.image_base = struct.unpack_from("<Q" if self.pe64 else "<I", data, optional + (24 if self.pe64 else 28))[0]
        (self.os_version, self.image_version, self.subsystem_version) = [
            struct.unpack_from("<HH", data, optional + at) for at in (40, 44, 48)]
        self.checksum_at = optional + 64
        self.checksum = struct.unpack_from("<I", data, self.checksum_at)[0]
        self.dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
        at = optional + (108 if self.pe64 else 92)
        directories = struct.unpack_from("<I", data, at)[0]
        self.directories = [struct.unpack_from("<II", data, at + 4 + 8 * i)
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
            flags = struct.unpack_from("<I", data, at + 36)[0]
            self.sections.append((raw_name.decode("latin-1"), rva, max(size, raw_size), raw,
                                  raw_size, flags))

    def offset(self, rva):
        for _, start, size, raw, *_ in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise NotPe("address %#x outside every section" % rva)

    def string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("latin-1")

    def section_flags(self, rva):
        """The characteristics of the section holding rva, None outside all."""
        for _, start, size, _, _, flags in self.sections:
            if start <= rva < start + size:
                return flags
        return None

    def u32(self, rva):
        return struct.unpack_from("<I", self.data, self.offset(rva))[0]

    def pointer(self, rva):
        """The address-wide value at rva."""
        return struct.unpack_from("<Q" if self.pe64 else "<I", self.data, self.offset(rva))[0]

    def load_config(self):
        """The guard's fields of the load-config directory (VAs made RVAs),
        its size field and the directory's size; None without a directory."""
        if len(self.directories) <= 10 or self.directories[10][0] == 0:
            return None
        rva, size = self.directories[10]
        layout = LOAD_CONFIG_64 if self.pe64 else LOAD_CONFIG_32
        fields = {"directory size": size, "size": self.u32(rva), "layout": layout}
        if fields["size"] < layout["size"]:
            return fields
        for name in ("check", "dispatch", "table", "count"):
            fields[name] = self.pointer(rva + layout[name])
        fields["flags"] = self.u32(rva + layout["flags"])
        for name in ("check", "dispatch", "table"):
            if fields[name]:
                fields[name] -= self.image_base
        return fields

    def guard_table(self, config):
        """The RVAs of the table of call targets."""
        stride = 4 + (config["flags"] >> 28)
        return [self.u32(config["table"] + stride * i) for i in range(config["count"])]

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

    def export_addresses(self):
        """{ordinal: RVA} of the export table."""
        rva, size = self.directories[0]
        if size == 0:
            return {}
        at = self.offset(rva)
        base, functions = struct.unpack_from("<II", self.data, at + 16)
        functions_rva = struct.unpack_from("<I", self.data, at + 28)[0]
        return {base + i: self.u32(functions_rva + 4 * i) for i in range(functions)}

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


def check_guard(pe, base, broken):
    """The load-config directory's guard fields; the set of call targets,
    None when there is no table to read."""
    config = pe.load_config()
    if config is None:
        broken.append("has no load-config directory")
        return None
    if config["size"] < config["layout"]["size"]:
        broken.append("its load-config directory is %d bytes, too short for the guard's fields (%d)" % (
            config["size"], config["layout"]["size"]))
        return None
    if config["directory size"] != config["size"]:
        broken.append("its load-config directory entry says %d bytes, the directory %d" % (
            config["directory size"], config["size"]))
    flags = config["flags"]
    print("%s: load config %d bytes, guard flags %#x, check pointer at %#x, %d call targets" % (
        base, config["size"], flags, config["check"], config["count"]))
    for flag, label in ((GUARD_CF_INSTRUMENTED, "CF_INSTRUMENTED"),
                        (GUARD_CF_FUNCTION_TABLE_PRESENT, "CF_FUNCTION_TABLE_PRESENT")):
        if not flags & flag:
            broken.append("guard flag %s is not set" % label)
    for kind in ("check", "dispatch") if pe.pe64 else ("check",):
        pointer = config[kind]
        where = pe.section_flags(pointer) if pointer else None
        if where is None:
            broken.append("the guard's %s pointer (%#x) is in no section" % (kind, pointer))
            continue
        if where & SECTION_WRITE:
            broken.append("the guard's %s pointer (%#x) is in writable data" % (kind, pointer))
        target = pe.pointer(pointer) - pe.image_base
        if not (pe.section_flags(target) or 0) & SECTION_CODE:
            broken.append("the guard's %s pointer holds %#x, which is no code" % (kind, target))
    if config["table"] == 0 or config["count"] == 0:
        broken.append("the table of call targets is empty")
        return None
    targets = pe.guard_table(config)
    if targets != sorted(set(targets)):
        broken.append("the table of call targets is not sorted")
    outside = [t for t in targets if not (pe.section_flags(t) or 0) & SECTION_CODE]
    if outside:
        broken.append("%d call targets are no code (the first at %#x)" % (len(outside), outside[0]))
    return set(targets)


def check(path, version=None, timestamp=None, machine="i386"):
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
    expected = "i386" if base.lower() == SERVICE else machine
    if pe.machine != MACHINES[expected] or pe.pe64 != (expected == "x64"):
        broken.append("machine %#x is not %s" % (pe.machine, expected))
    flags = [(DYNAMIC_BASE, "DYNAMIC_BASE"), (NX_COMPAT, "NX_COMPAT"), (GUARD_CF, "GUARD_CF")]
    if pe.pe64:
        flags.append((HIGH_ENTROPY_VA, "HIGH_ENTROPY_VA"))
    for flag, label in flags:
        if not pe.dll_characteristics & flag:
            broken.append("%s is not set" % label)
    guard_targets = check_guard(pe, base, broken)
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
        functions_at = pe.export_addresses()
        for export, ordinal in EXPORTS.items():
            rva = functions_at.get(ordinal)
            if guard_targets is not None and rva is not None and rva not in guard_targets:
                broken.append("%s (RVA %#x) is not in the table of call targets" % (export, rva))
    return ["%s: %s" % (base, rule) for rule in broken]


def report(broken, summary):
    """Prints the broken rules and the summary; the exit code."""
    for rule in broken:
        print("BROKEN " + rule)
    print("%s, %d broken rule(s)" % (summary, len(broken)))
    return 1 if broken else 0


def main(args):
    version = timestamp = None
    machine = "i386"
    while args[:1] in (["--version"], ["--timestamp"], ["--machine"]) and len(args) > 1:
        if args[0] == "--version":
            version = tuple(int(part) for part in args[1].split("."))
        elif args[0] == "--machine":
            machine = args[1]
            if machine not in MACHINES:
                print("--machine: i386 or x64, not %s" % machine, file=sys.stderr)
                return 2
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
            broken += check(path, version, timestamp, machine)
        except (NotPe, OSError, struct.error, ValueError) as e:
            print("%s: cannot read it as a PE file: %s" % (path, e), file=sys.stderr)
            return 2
    return report(broken, "%d file(s)" % len(paths))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
