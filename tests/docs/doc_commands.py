#!/usr/bin/env python3
"""Checks the command lines the documentation shows.

Every fenced shell block (```sh, ```bash, ```shell, ```console) of README.md,
docs/*.md and tools/service/README.md is read line by line as a reader would
paste it from the project root, and every transcript line ("$ zxhost ...")
of a plain fenced block as the command it shows. Each simple command must
name only what exists:

- `./run VERB`: a verb of ./run's usage line, with the arguments it takes;
- `cmake`/`ctest --preset NAME`: a preset of CMakePresets.json of that kind;
  `ctest --test-dir build/win32 -R PATTERN`: a test of the win32 build;
- `cmake/wine-run PREFIX build/win32/PROGRAM ARGS`: a prefix under build/, a
  program the win32 build made, and for zxhost, zx_service and zxlog a
  subcommand and options of its --help (run under Wine); for a GoogleTest
  program, a --gtest_filter that selects at least one test;
- `build/native/zxlog ARGS`, and the transcripts' `zxhost`, `zxlog`: the same;
- `python3 FILE ARGS`: the file, and the options of its --help (argparse);
- any other program: on PATH, or a file of the tree;
- every argument that names a file of the source tree: that file exists;
  `build/package/zendarix-VERSION-win32`: the project's version;
- a shell block holds no placeholder (HEX, NAME, [--option], ...): it must
  work pasted.

Every relative link and picture of a page must lead to a file, and its
#anchor to a heading of that page.

`zxlog codes` is run: it is cheap and only prints. With --expect-failures
the pages are fixtures: each command carries `# expect: TEXT`, and the run
passes only when every one of them is refused with TEXT in its reason, and
every link of the page is refused.

With --package TREE the pages are those of an unzipped release package
(README.md, doc/*.md, examples/*/README.md), read as a host developer reads
them from the package's folder, which is all they have: a shell line may run
a tool of the package under Wine (`wine bin/zxhost.exe ...`, its subcommands
and options checked as above), and a Windows line (```bat) a tool of `bin\`
or a command of Windows; no line, link, inline `code` or tool's --help may
name the source tree (`./run`, `build/win32/`, `src/`, `docs/`, ...), and
every `doc/NAME.md` a tool's --help names must be in the package.
"""
import argparse
import glob
import importlib.util
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

SHELL_LANGS = {"sh", "bash", "shell", "console"}
WINDOWS_LANGS = {"bat", "cmd"}
# What a package's Windows lines may run besides its own programs.
WINDOWS_COMMANDS = {"cl", "link", "reg", "set", "cmake", "cd", "mkdir"}
# What a Wine line may run besides the package's programs: Wine's own.
WINE_COMMANDS = {"reg", "cmd", "regedit", "winecfg"}
# The folders of the source tree, which a package does not hold.
TREE_ONLY = {"src", "tools", "tests", "docs", "bench", "cmake", ".ci"}
SEPARATORS = {"|", "||", "&&", ";", "(", ")", "&"}
# The console tools and their sources: an option after the subcommand may be
# one of the tool's own only where the tool lets options fall through.
TOOLS = {"zxhost": "tools/zxhost", "zxlog": "tools/zxlog", "zx_service": "tools/service"}


class Refused(Exception):
    pass


# ---- Reading the pages -----------------------------------------------------

def commands_of(path, windows=False):
    """(line number, text, kind) for every command shown: kind "shell",
    "transcript", or with `windows` "windows" for the lines of a ```bat
    block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    out = []
    i = 0
    while i < len(lines):
        fence = re.match(r"^\s*```(\w*)\s*$", lines[i])  # also inside a list item
        if not fence:
            i += 1
            continue
        lang = fence.group(1)
        i += 1
        while i < len(lines) and not lines[i].lstrip().startswith("```"):
            start, text = i + 1, lines[i].strip()
            if lang in SHELL_LANGS:
                while text.endswith("\\") and i + 1 < len(lines):
                    i += 1
                    text = text[:-1] + " " + lines[i].strip()
                if text.strip() and not text.lstrip().startswith("#"):
                    out.append((start, text.strip(), "shell"))
            elif windows and lang in WINDOWS_LANGS:
                if text.strip() and not text.lower().startswith("rem "):
                    out.append((start, text.strip(), "windows"))
            elif lang == "" and lines[i].startswith("$ "):
                out.append((start, text[2:].strip(), "transcript"))
            i += 1
        i += 1
    return out


def slug(heading):
    """The anchor a heading gets on the rendered page."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors_of(path):
    text = re.sub(r"^\s*```.*?^\s*```", "", open(path, encoding="utf-8").read(), flags=re.M | re.S)
    return {slug(m.group(1)) for m in re.finditer(r"^#+ (.+)$", text, re.M)}


def broken_links(root, page, inside=None):
    """(line, link, reason) for each relative link or image that leads nowhere
    (or out of the folder `inside`, when given), and how many relative links
    the page holds."""
    path = os.path.join(root, page)
    out, count = [], 0
    in_fence = False
    for number, line in enumerate(open(path, encoding="utf-8").read().split("\n"), 1):
        if line.lstrip().startswith("```"):
            in_fence = not in_fence
        if in_fence:
            continue
        for m in re.finditer(r"\]\(([^)\s]+)\)", re.sub(r"`[^`]*`", "", line)):
            link = m.group(1)
            if re.match(r"^[a-z]+:", link):
                continue
            count += 1
            target, _, anchor = link.partition("#")
            file = os.path.normpath(os.path.join(os.path.dirname(path), target)) if target else path
            if inside and not file.startswith(inside + os.sep):
                out.append((number, link, "leads out of the package"))
            elif not os.path.exists(file):
                out.append((number, link, "no such file"))
            elif anchor and file.endswith(".md") and anchor not in anchors_of(file):
                out.append((number, link, f"no heading #{anchor} in {os.path.relpath(file, root)}"))
    return out, count


def expected_reason(text):
    m = re.search(r"#\s*expect:\s*(.+)$", text)
    return m.group(1).strip() if m else None


def tree_mentions(root, page):
    """(line, text) for each inline `code` and bare word of a page's prose
    that names the source tree: what a package's page must not say. (A page
    given by its absolute path is read where it is.)"""
    out = []
    in_fence = False
    for number, line in enumerate(open(os.path.join(root, page), encoding="utf-8").read().split("\n"), 1):
        if line.lstrip().startswith("```"):
            in_fence = not in_fence
        if in_fence:
            continue
        prose = re.sub(r"\]\([^)]*\)", "]", line)   # links are checked as links
        words = re.findall(r"`([^`]+)`", prose) + re.sub(r"`[^`]*`", " ", prose).split()
        for word in words:
            if names_tree(word):
                out.append((number, word))
    return out


def names_tree(text):
    """True when a word or command names a file or tool of the source tree."""
    for word in text.replace("\\", "/").split():
        word = word.strip("'\"(),;").rstrip(".:")
        if word.startswith("-") and "=" in word:
            word = word.split("=", 1)[1]
        if word.startswith("$PWD/"):
            word = word[5:]
        if word == "./run" or word.startswith("./run ") or re.match(r"build/(win32|win64|native|package)\b", word):
            return True
        first = word.split("/")[0]
        if "/" in word and first in TREE_ONLY and not re.match(r"^[a-z]+://", word):
            return True
    return False


def split_simple(text, transcript):
    """The simple commands of a line, as lists of words."""
    if transcript:
        # A transcript shows Windows paths with backslashes: words as printed.
        return [text.split()]
    lexer = shlex.shlex(text, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    words = list(lexer)
    simple, current = [], []
    for w in words:
        if w in SEPARATORS:
            if current:
                simple.append(current)
            current = []
        else:
            current.append(w)
    if current:
        simple.append(current)
    return simple


# ---- The checker -------------------------------------------------------------

class Checker:
    def __init__(self, args):
        self.root = os.path.abspath(args.root)
        # Where the pages are and their commands run: the project, or a package.
        self.package = os.path.abspath(args.package) if args.package else None
        self.docroot = self.package or self.root
        self.win32 = os.path.abspath(args.win32 or os.path.join(self.root, "build", "win32"))
        self.native = os.path.abspath(args.native or os.path.join(self.root, "build", "native"))
        self.wine_run = os.path.join(self.root, "cmake", "wine-run")
        self.prefix = args.prefix or os.path.join(self.win32, "wineprefix")
        self.helps = {}
        self.notes = set()
        presets = json.load(open(os.path.join(self.root, "CMakePresets.json")))
        self.presets = {kind: {p["name"] for p in presets.get(kind + "Presets", [])}
                        for kind in ("configure", "build", "test", "workflow")}
        cmakelists = open(os.path.join(self.root, "CMakeLists.txt")).read()
        self.version = re.search(r"project\(\s*zendarix\s+VERSION\s+([0-9.]+)", cmakelists).group(1)
        self.source_dirs = {e for e in os.listdir(self.docroot)
                            if os.path.isdir(os.path.join(self.docroot, e))
                            and e != "build" and not e.startswith(".")}
        self.run_verbs = self._run_verbs()
        self.fallthrough = {tool: fallthrough_of(os.path.join(self.root, folder)) for tool, folder in TOOLS.items()}

    # -- helpers

    def _run_verbs(self):
        text = open(os.path.join(self.root, "run")).read()
        # The usage line that names every verb (fuzz has one of its own).
        usage = max(re.findall(r'usage: \./run ([^"]+)"', text), key=lambda u: u.count("|"))
        verbs = {}
        for alt in usage.split("|"):
            parts = alt.split()
            verbs[parts[0]] = parts[1:]
        return verbs

    def rel(self, word):
        """A path as written, relative to the pages' root ($PWD is that root)."""
        for head in ("$PWD/", self.docroot + "/"):
            if word.startswith(head):
                return word[len(head):]
        return word

    def build_path(self, word):
        """build/win32/... and build/native/... mapped to the builds checked."""
        word = self.rel(word)
        for name, real in (("build/win32/", self.win32), ("build/native/", self.native)):
            if word.startswith(name):
                return os.path.join(real, word[len(name):])
        return os.path.join(self.root, word)

    def check_path_word(self, word):
        value = word
        if word.startswith("-") and "=" in word:
            value = word.split("=", 1)[1]
        value = self.rel(value)
        if "\\" in value or ":" in value.split("/")[0] or value.startswith("/"):
            return  # a Windows path, a URL, an absolute path outside the tree
        m = re.match(r"build/package/zendarix-([^/*]+)-(win32|x64)", value)
        if m and m.group(1) != self.version:
            raise Refused(f"{value}: the package is zendarix-{self.version}-{m.group(2)}")
        first = value.split("/")[0]
        if "/" in value and first in self.source_dirs:
            if "*" in value:
                if not glob.glob(os.path.join(self.docroot, value)):
                    raise Refused(f"{value}: no such file in the tree")
            elif not os.path.exists(os.path.join(self.docroot, value)):
                raise Refused(f"{value}: no such file in the tree")

    @staticmethod
    def placeholder(word):
        if re.fullmatch(r"REG_[A-Z_]+", word):
            return False  # a registry type, as reg takes it
        if re.fullmatch(r"[A-Z][A-Z0-9_]+", word):
            return True
        return word.startswith("[") or word.endswith("]") or "..." in word

    def run(self, argv, cwd=None):
        p = subprocess.run(argv, cwd=cwd or self.root, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
        return p.returncode, p.stdout.decode("utf-8", "replace").replace("\r", "")

    # -- the tools' command lines

    def tool_help(self, tool, sub, program):
        key = (program, sub)
        if key not in self.helps:
            argv = [program] + ([sub] if sub else []) + ["--help"]
            if program.endswith(".exe"):
                argv = [self.wine_run, self.prefix] + argv
            rc, text = self.run(argv)
            if rc != 0:
                raise Refused(f"{tool} {sub or ''} --help exited {rc}: {text.strip()[:200]}")
            if self.package:
                self.check_help_pages(f"{tool} {sub + ' ' if sub else ''}--help", text)
            self.helps[key] = parse_help(text)
        return self.helps[key]

    def check_help_pages(self, what, text):
        """A package's tool names only pages the package holds."""
        if names_tree(text) or re.search(r"\bdocs/", text):
            raise Refused(f"{what} names the source tree: "
                          f"{next(l for l in text.split(chr(10)) if names_tree(l) or 'docs/' in l).strip()}")
        for page in re.findall(r"\bdoc/[\w.-]+\.md", text):
            if not os.path.exists(os.path.join(self.docroot, page)):
                raise Refused(f"{what} names {page}, which the package does not hold")

    def check_package_tools(self):
        """Every --help of every tool of a package: the pages they name."""
        for program in sorted(glob.glob(os.path.join(self.docroot, "bin", "*.exe"))):
            tool = os.path.basename(program).removesuffix(".exe")
            if tool not in TOOLS:
                continue
            top = self.tool_help(tool, None, program)
            for sub in sorted(top["subcommands"]):
                self.tool_help(tool, sub, program)

    def tool_program(self, tool):
        if tool == "zxlog" and os.path.exists(os.path.join(self.native, "zxlog")):
            return os.path.join(self.native, "zxlog")
        return os.path.join(self.win32, tool + ".exe")

    def check_tool(self, tool, args, program=None):
        program = program or self.tool_program(tool)
        if not os.path.exists(program):
            raise Refused(f"{program}: not built")
        top = self.tool_help(tool, None, program)
        sub, subhelp, i = None, None, 0
        while i < len(args):
            a = args[i]
            i += 1
            if a == "--":
                break  # what follows is another program's command line
            if a.startswith("-") and not re.fullmatch(r"-[0-9]+", a):
                if a in ("-h", "--help"):
                    continue
                name = a.split("=", 1)[0]
                falls = self.fallthrough[tool]
                opts = dict(top["options"]) if not subhelp or falls == "all" or sub in falls else {}
                if subhelp:
                    opts.update(subhelp["options"])
                if name not in opts:
                    where = f"{tool} {sub}" if sub else tool
                    raise Refused(f"{where} has no option {name}")
                if "=" not in a:
                    i += opts[name]
                continue
            if sub is None and top["subcommands"]:
                if a not in top["subcommands"]:
                    raise Refused(f"{tool} has no subcommand {a}")
                sub = a
                subhelp = self.tool_help(tool, sub, program)
        if sub is None and top["subcommands"] and top["needs_subcommand"] and \
                not any(a in ("-h", "--help") for a in args):
            raise Refused(f"{tool} needs a subcommand ({', '.join(sorted(top['subcommands']))})")
        if tool == "zxlog" and sub == "codes" and not program.endswith(".exe"):
            rc, text = self.run([program, "codes"])
            if rc != 0 or "| qorn_rtn |" not in text:
                raise Refused(f"zxlog codes exited {rc}")

    def check_gtest(self, program, args):
        filters = [a.split("=", 1)[1] for a in args if a.startswith("--gtest_filter=")]
        for f in filters:
            rc, text = self.run([self.wine_run, self.prefix, program,
                                 "--gtest_list_tests", "--gtest_filter=" + f])
            if rc != 0 or not re.search(r"^  \S", text, re.M):
                raise Refused(f"--gtest_filter={f} selects no test of {os.path.basename(program)}")

    # -- one simple command

    def check(self, words, transcript):
        while words and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=\S*", words[0]):
            words = words[1:]
        if not words:
            return
        if self.package:
            return self.check_in_package(words, transcript)
        if not transcript:
            for w in words:
                if self.placeholder(w):
                    raise Refused(f"{w}: a placeholder, not a command that works pasted")
            for w in words:
                self.check_path_word(w)
        prog, args = words[0], words[1:]
        base = os.path.basename(prog)
        if transcript and base.removesuffix(".exe") in TOOLS:
            return self.check_tool(base.removesuffix(".exe"), args)
        if prog == "./run":
            return self.check_run(args)
        if prog in ("cmake", "ctest"):
            return self.check_cmake(prog, args)
        if prog == "cmake/wine-run":
            return self.check_wine_run(args)
        if prog == "cmake/wine-prefix":
            if len(args) not in (1, 2) or (len(args) == 2 and args[1] != "stop"):
                raise Refused("usage: cmake/wine-prefix PREFIX [stop]")
            return self.check_prefix(args[0])
        if prog in ("python3", "python"):
            return self.check_python(args)
        if prog.startswith("build/") or prog.startswith("$PWD/build/"):
            path = self.build_path(prog)
            if path.endswith(".exe"):
                raise Refused(f"{prog}: a Windows program runs through cmake/wine-run")
            if base in TOOLS and prog.startswith("build/native/"):
                if not os.path.isdir(self.native):
                    self.notes.add("no native build: build/native/ programs not checked")
                    return
                return self.check_tool(base, args, path)
            if not os.path.exists(path):
                raise Refused(f"{prog}: not built")
            return
        if prog == "cd":
            return
        if shutil.which(prog) is None and not os.path.exists(os.path.join(self.root, prog)):
            raise Refused(f"{prog}: no such program")

    def check_in_package(self, words, transcript):
        """A shell line of a package's page, run from the package's folder."""
        for w in words:
            if names_tree(w):
                raise Refused(f"{w}: names the source tree, which the package does not hold")
        if transcript:
            base = os.path.basename(words[0]).removesuffix(".exe")
            if base in TOOLS:
                return self.check_tool(base, words[1:], self.package_program(f"bin/{base}.exe"))
            return
        for w in words:
            if self.placeholder(w):
                raise Refused(f"{w}: a placeholder, not a command that works pasted")
            self.check_path_word(w)
        prog, args = words[0], words[1:]
        if prog == "wine":
            if not args:
                raise Refused("wine needs a program")
            return self.check_package_program(args[0], args[1:], WINE_COMMANDS)
        if prog in ("cmake", "ctest"):
            return self.check_cmake(prog, args)
        if prog.endswith(".exe"):
            raise Refused(f"{prog}: a Windows program runs through wine")
        if prog == "cd":
            return
        if shutil.which(prog) is None and not os.path.exists(os.path.join(self.docroot, prog)):
            raise Refused(f"{prog}: no such program")

    def package_program(self, path):
        program = os.path.join(self.docroot, path)
        if not os.path.exists(program):
            raise Refused(f"{path}: not in the package")
        return program

    def check_package_program(self, prog, args, others):
        """A program of the package's bin/ (a tool's options checked), one the
        reader built in build/, or one of `others`."""
        path = prog.replace("\\", "/")
        if path.startswith("bin/"):
            program = self.package_program(path)
            tool = os.path.basename(path).removesuffix(".exe")
            if tool in TOOLS:
                return self.check_tool(tool, args, program)
            return
        if path.startswith("build/"):
            return  # what the page's own commands build
        if path.lower().removesuffix(".exe") not in others:
            raise Refused(f"{prog}: no such program in the package (bin/) or of Windows")

    def check_windows(self, text):
        """A Windows line of a package's page, run from the package's folder."""
        if names_tree(text):
            raise Refused(f"{text}: names the source tree, which the package does not hold")
        words = shlex.split(text, posix=False)
        for w in words:
            if self.placeholder(w):
                raise Refused(f"{w}: a placeholder, not a command that works pasted")
        self.check_package_program(words[0], [w.strip('"') for w in words[1:]], WINDOWS_COMMANDS)

    def check_run(self, args):
        if not args:
            raise Refused("./run needs a verb")
        verb, rest = args[0], args[1:]
        if verb not in self.run_verbs:
            raise Refused(f"./run has no verb {verb} (usage: {'|'.join(self.run_verbs)})")
        takes = self.run_verbs[verb]
        if len(rest) > len(takes):
            raise Refused(f"./run {verb} takes {' '.join(takes) or 'no arguments'}")
        if takes == ["[SECONDS]"] and rest and not rest[0].isdigit():
            raise Refused(f"./run {verb}: {rest[0]} is no number of seconds")

    def check_cmake(self, prog, args):
        kind = "test" if prog == "ctest" else "configure"
        if "--build" in args:
            kind = "build"
        if "--workflow" in args:
            kind = "workflow"
        for i, a in enumerate(args):
            value = args[i + 1] if i + 1 < len(args) else None
            if a == "--preset" or a.startswith("--preset="):
                name = a.split("=", 1)[1] if "=" in a else value
                if name not in self.presets[kind]:
                    raise Refused(f"no {kind} preset {name} (CMakePresets.json: "
                                  f"{', '.join(sorted(self.presets[kind]))})")
            if a == "-S" and value and not os.path.isdir(os.path.join(self.docroot, self.rel(value))):
                raise Refused(f"-S {value}: no such folder")
        if prog == "ctest" and "--test-dir" in args:
            test_dir = args[args.index("--test-dir") + 1]
            # build/win32, or the x64 build beside it once it is there.
            dirs = {"build/win32": self.win32,
                    "build/win64": os.path.join(os.path.dirname(self.win32), "win64")}
            where = dirs.get(self.rel(test_dir))
            if where and os.path.exists(os.path.join(where, "CTestTestfile.cmake")) and "-R" in args:
                pattern = args[args.index("-R") + 1]
                rc, text = self.run(["ctest", "--test-dir", where, "-N", "-R", pattern])
                m = re.search(r"Total Tests: (\d+)", text)
                if rc != 0 or not m or m.group(1) == "0":
                    raise Refused(f"ctest -R {pattern}: no such test in {self.rel(test_dir)}")
            elif where is None or not os.path.exists(os.path.join(where, "CTestTestfile.cmake")):
                self.notes.add(f"ctest --test-dir {test_dir}: its tests not checked")

    def check_prefix(self, prefix):
        if not self.rel(prefix).startswith("build/"):
            raise Refused(f"{prefix}: use a prefix of the project's own, under build/")

    def check_wine_run(self, args):
        if len(args) < 2:
            raise Refused("usage: cmake/wine-run PREFIX PROGRAM [ARGS...]")
        self.check_prefix(args[0])
        program, rest = args[1], args[2:]
        if not self.rel(program).startswith("build/win32/"):
            self.check_path_word(program)
            return
        path = self.build_path(program)
        if not os.path.exists(path):
            raise Refused(f"{program}: not built")
        name = os.path.basename(path).removesuffix(".exe")
        if name in TOOLS:
            return self.check_tool(name, rest, path)
        if any(a.startswith("--gtest") for a in rest):
            return self.check_gtest(path, rest)

    def check_python(self, args):
        if not args:
            return
        if args[0] == "-m":
            if len(args) < 2 or importlib.util.find_spec(args[1]) is None:
                raise Refused(f"python3 -m {args[1] if len(args) > 1 else ''}: no such module")
            return
        script = os.path.join(self.root, self.rel(args[0]))
        if not os.path.exists(script):
            raise Refused(f"{args[0]}: no such file in the tree")
        if "argparse" not in open(script, encoding="utf-8", errors="replace").read():
            return
        rc, text = self.run([sys.executable, script, "--help"])
        if rc != 0:
            raise Refused(f"{args[0]} --help exited {rc}")
        known = set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", text))
        for a in args[1:]:
            if a.startswith("-") and a.split("=", 1)[0] not in known:
                raise Refused(f"{args[0]} has no option {a.split('=', 1)[0]}")


def fallthrough_of(folder):
    """The subcommands of a tool whose options may be its own ones ("all": every one)."""
    verbs = set()
    for f in glob.glob(os.path.join(folder, "*.cpp")):
        text = open(f, encoding="utf-8").read()
        if re.search(r"\bapp\.fallthrough\(\)", text):
            return "all"
        for var in re.findall(r"\b(\w+)->fallthrough\(\)", text):
            m = re.search(r"\b" + var + r"\s*=\s*\w+(?:\.|->)add_subcommand\(\s*\"([^\"]+)\"", text)
            if m:
                verbs.add(m.group(1))
    return verbs


def parse_help(text):
    """Options (name -> values it takes) and subcommands of a CLI11 --help."""
    options, subcommands, section = {}, set(), None
    usage = re.search(r"^Usage: .*$", text, re.M)
    needs = bool(usage) and re.search(r"(?<!\[)SUBCOMMAND", usage.group(0)) is not None
    for line in text.split("\n"):
        if re.match(r"^\S.*:$", line):
            section = line[:-1]
            continue
        if not line.startswith("  ") or line.startswith("   " * 5):
            continue
        column = re.split(r"\s{2,}", line.strip())[0]
        if section == "Options":
            words = column.split()
            if not words or not words[0].startswith("-"):
                continue
            names = words[0].split(",")
            count = 0
            if len(words) > 1:
                m = re.search(r"\bx (\d+)\b", column)
                count = int(m.group(1)) if m else 1
            for n in names:
                options[n] = count
        elif section == "Subcommands":
            subcommands.add(column.split()[0])
    return {"options": options, "subcommands": subcommands, "needs_subcommand": needs}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True, help="the project root")
    ap.add_argument("--win32", help="the win32 build folder (default ROOT/build/win32)")
    ap.add_argument("--native", help="the native build folder (default ROOT/build/native)")
    ap.add_argument("--prefix", help="the Wine prefix for the tools (default WIN32/wineprefix)")
    ap.add_argument("--pages", nargs="*", help="pages to read instead of the documentation")
    ap.add_argument("--package", help="an unzipped package: read its pages, as a host developer would")
    ap.add_argument("--expect-failures", action="store_true",
                    help="the pages are fixtures: every command must be refused as it says")
    args = ap.parse_args()
    checker = Checker(args)
    root = checker.docroot
    if args.package:
        pages = args.pages or (["README.md"] + sorted(glob.glob("doc/*.md", root_dir=root))
                               + sorted(glob.glob("examples/*/README.md", root_dir=root)))
    else:
        pages = args.pages or (["README.md"] + sorted(glob.glob("docs/*.md", root_dir=root))
                               + ["tools/service/README.md"])
    failures, checked = 0, 0
    for page in pages:
        path = os.path.join(root, page)
        for line, text, kind in commands_of(path, windows=bool(args.package)):
            transcript = kind == "transcript"
            checked += 1
            expect = expected_reason(text) if args.expect_failures else None
            if expect:
                text = re.sub(r"\s+#\s*expect:.*$", "", text)
            reason = None
            try:
                if kind == "windows":
                    checker.check_windows(text)
                for words in split_simple(text, transcript) if kind != "windows" else []:
                    checker.check(words, transcript)
            except Refused as e:
                reason = str(e)
            except (ValueError, subprocess.TimeoutExpired) as e:
                reason = f"cannot be read: {e}"
            where = f"{page}:{line}"
            if args.expect_failures:
                if expect is None:
                    print(f"FAIL {where}: no '# expect:' in the fixture: {text}")
                    failures += 1
                elif reason is None or expect not in reason:
                    print(f"FAIL {where}: expected a refusal with '{expect}', got "
                          f"{reason or 'none'}: {text}")
                    failures += 1
                else:
                    print(f"ok   {where}: refused: {reason}")
            elif reason:
                print(f"FAIL {where}: {text}\n     {reason}")
                failures += 1
    if args.package and not args.expect_failures:
        try:
            checker.check_package_tools()
        except (Refused, subprocess.TimeoutExpired) as e:
            print(f"FAIL the package's tools: {e}")
            failures += 1
    for page in pages:
        mentions = tree_mentions(root, page) if args.package else []
        if args.expect_failures:
            for line, word in mentions:
                print(f"ok   {page}:{line}: {word} refused: names the source tree")
        else:
            for line, word in mentions:
                print(f"FAIL {page}:{line}: {word}: names the source tree, which the package does not hold")
                failures += 1
        broken, count = broken_links(root, page, checker.package)
        if args.expect_failures:
            # A fixture's links all lead nowhere.
            for line, link, reason in broken:
                print(f"ok   {page}:{line}: link {link} refused: {reason}")
            if len(broken) != count:
                print(f"FAIL {page}: {count - len(broken)} of its {count} links were taken as sound")
                failures += 1
            continue
        for line, link, reason in broken:
            print(f"FAIL {page}:{line}: link {link}: {reason}")
            failures += 1
    for note in sorted(checker.notes):
        print(f"note: {note}")
    print(f"{checked} command lines in {len(pages)} pages, {failures} wrong")
    if checked < (1 if args.pages else 10):
        print("too few command lines found: are the fences still ```sh?")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
