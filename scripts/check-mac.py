#!/usr/bin/env python3
"""Checks a Mac package of motlet~ (scripts/package.sh Darwin-fat-32, Darwin-fat-64) as far as
a Linux machine can, and fails on any miss:

  the package   named for both processors, as deken names it; one top folder motlet~/ that
                holds the module under the name Pd looks for, the help patch, README, LICENSE
                and the examples, the same files as another package (--like) but for its
                module; its objects file reads as that package's does
  the module    a Mach-O holding exactly two slices, x86_64 and arm64; each exports
                _motlet_tilde_setup, loads no library but /usr/lib/libSystem.B.dylib, runs
                from its lowest macOS (10.13 on Intel, 11.0 on Apple silicon), and imports
                only Pd's functions (those the Linux Pd 0.56 built from the same source
                exports: its dynamic symbols are Pd's API) and libSystem's (those Zig's
                stubs of macOS 11 list); a function of Pd 0.56 that an older Pd (--older-pd:
                Debian's 0.53) lacks is weak, or not imported at all (looked up at load)
  the code      the arm64 slice carries a code signature whose page hashes match its pages
                (macOS runs no unsigned arm64 code); it holds no fused multiply-add, nor does
                the x86_64 slice outside the functions in which the Linux module of the same
                float size (--linux-module) has them, so that both round as the Linux build;
                the x86_64 slice holds the AVX2 and AVX-512 builds of the mixing loop

Not checked: that a Mac loads the module and that it sounds as on Linux (no Mac here), nor
that the libSystem of macOS 10.13 has each function (Zig's oldest stubs are macOS 11's: the
list of what the module takes from it is printed).

Usage: check-mac.py --pd PD056 --older-pd PD --libsystem TBD --floatsize 32|64
                    [--like LINUX.dek] [--linux-module MODULE] (--dek FILE | --module FILE)
Reads the module with LLVM's llvm-nm and llvm-objdump (Debian's llvm-14).
"""
import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import zipfile

NM = "llvm-nm-14"
OBJDUMP = "llvm-objdump-14"

CPU_X86_64 = 0x01000007
CPU_ARM64 = 0x0100000C
ARCHS = {CPU_X86_64: "x86_64", CPU_ARM64: "arm64"}
# the lowest macOS of each slice: that of Pd's own Mac builds
LOWEST = {"x86_64": (10, 13, 0), "arm64": (11, 0, 0)}
SYSTEM = "/usr/lib/libSystem.B.dylib"

LC_REQ_DYLD = 0x80000000
LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB = 0xC, 0x18 | LC_REQ_DYLD, 0x1F | LC_REQ_DYLD
LC_LAZY_LOAD_DYLIB, LC_LOAD_UPWARD_DYLIB = 0x20, 0x23 | LC_REQ_DYLD
DYLIB_LOADS = {LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LAZY_LOAD_DYLIB,
               LC_LOAD_UPWARD_DYLIB}
LC_CODE_SIGNATURE, LC_VERSION_MIN_MACOSX, LC_BUILD_VERSION = 0x1D, 0x24, 0x32
MH_DYLIB, MH_BUNDLE = 6, 8
PLATFORM_MACOS = 1

# fused multiply-adds: FMA3 and FMA4 on x86-64; the scalar, vector and complex ones of arm64
FMA_X86 = re.compile(r"^vf(n?m(add|sub)|maddsub|msubadd)")
FMA_ARM = re.compile(r"^(fn?madd|fn?msub|fml[as]|fml[as]l2?|bfml\w*|fcmla)$")


class Report:
    def __init__(self):
        self.misses = []

    def ok(self, what):
        print(f"check-mac: ok    {what}")

    def miss(self, what):
        print(f"check-mac: MISS  {what}")
        self.misses.append(what)


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


# ---- what Pd and libSystem export

def pd_exports(pd):
    """The functions and data a Linux Pd exports: the API a module may import."""
    out = subprocess.run(["nm", "-D", "--defined-only", pd], check=True, capture_output=True,
                         text=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


def tbd_exports(path, arch):
    """The symbols a libSystem stub (.tbd, version 4) exports for arch-macos: each group of
    exports or re-exports has its targets, then its lists of symbols."""
    text = open(path).read()
    names, section, targets = set(), None, []
    # a key and its bracketed list, which may run over several lines
    for m in re.finditer(r"^([ \t]*)(- )?([a-z-]+):[ \t]*(\[[^\]]*\]|[^\n]*)", text, re.M):
        indent, key, value = m.group(1), m.group(3), m.group(4)
        if not indent and not m.group(2):
            section = key
            continue
        if section not in ("exports", "reexports"):
            continue
        items = [v.strip().strip("'") for v in value.strip("[]").split(",") if v.strip()]
        if key == "targets":
            targets = items
        elif key in ("symbols", "weak-symbols", "thread-local-symbols") and \
                f"{arch}-macos" in targets:
            names.update(items)
    return names


# ---- the Mach-O file

def slices(data):
    """{arch: bytes} of a fat file; {} when it is none"""
    if data[:4] != b"\xca\xfe\xba\xbe":
        return {}
    (n,) = struct.unpack(">I", data[4:8])
    out = {}
    for i in range(n):
        cpu, _, offset, size, _ = struct.unpack(">iiIII", data[8 + 20 * i:28 + 20 * i])
        out[ARCHS.get(cpu & 0xFFFFFFFF, f"cpu {cpu:#x}")] = data[offset:offset + size]
    return out


def load_commands(macho):
    """(filetype, cputype, [(cmd, bytes of the command)]) of a 64-bit Mach-O"""
    magic, cpu, _, filetype, ncmds, _, _, _ = struct.unpack("<IiiIIIII", macho[:32])
    if magic != 0xFEEDFACF:
        raise ValueError("not a 64-bit Mach-O")
    cmds, at = [], 32
    for _ in range(ncmds):
        cmd, size = struct.unpack("<II", macho[at:at + 8])
        cmds.append((cmd, macho[at:at + size]))
        at += size
    return filetype, cpu & 0xFFFFFFFF, cmds


def version(v):
    return (v >> 16, (v >> 8) & 0xFF, v & 0xFF)


def vtext(v):
    return ".".join(str(x) for x in v[:2]) + (f".{v[2]}" if v[2] else "")


def check_signature(macho, cmds):
    """None when the code signature is sound, else what is wrong. The signature's code
    directory holds a hash of each page of the file up to its code limit."""
    sig = [c for cmd, c in cmds if cmd == LC_CODE_SIGNATURE]
    if not sig:
        return "no code signature"
    dataoff, datasize = struct.unpack("<II", sig[0][8:16])
    blob = macho[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack(">III", blob[:12])
    if magic != 0xFADE0CC0:
        return f"a signature that is no SuperBlob (magic {magic:#x})"
    for i in range(count):
        kind, offset = struct.unpack(">II", blob[12 + 8 * i:20 + 8 * i])
        if kind != 0:  # the code directory
            continue
        cd = blob[offset:]
        (cmagic, _, _, flags, hash_offset, _, _, slots, limit, hash_size, hash_type, _,
         page_log) = struct.unpack(">IIIIIIIIIBBBB", cd[:40])
        if cmagic != 0xFADE0C02:
            return "no code directory"
        hasher = {1: hashlib.sha1, 2: hashlib.sha256}.get(hash_type)
        if not hasher:
            return f"hash type {hash_type}"
        page = 1 << page_log
        if slots != (limit + page - 1) // page:
            return f"{slots} page hashes for {limit} bytes"
        for p in range(slots):
            want = cd[hash_offset + p * hash_size:hash_offset + (p + 1) * hash_size]
            if hasher(macho[p * page:min((p + 1) * page, limit)]).digest()[:hash_size] != want:
                return f"page {p} of {slots} does not match its hash"
        if limit > dataoff:
            return "the signature covers itself"
        return None if flags & 0x2 else f"signed, not ad hoc (flags {flags:#x})"
    return "no code directory"


def imports(path):
    """[(name, weak, where)] of a thin Mach-O: where is 'libSystem', a library's name, or
    None for a symbol left to the loader (-undefined dynamic_lookup)"""
    out = []
    for line in run(NM, "-m", "--undefined-only", path).splitlines():
        m = re.match(r"\s*\(undefined\) (weak )?external (\S+)(?: \((.*)\))?$", line)
        if not m:
            raise ValueError(f"llvm-nm line not understood: {line}")
        where = m.group(3) or ""
        out.append((m.group(2), bool(m.group(1)),
                    None if where == "dynamically looked up" else where.removeprefix("from ")))
    return out


def disassembly(path, macho):
    """[(function, mnemonic, operands)] of a module, functions named without the Mach-O
    underscore so that they compare with an ELF module's"""
    out, name = [], "?"
    proc = subprocess.Popen([OBJDUMP, "-d", "-C", "--no-show-raw-insn", path],
                            stdout=subprocess.PIPE, text=True)
    for line in proc.stdout:
        m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if m:
            name = m.group(1)
            if macho and name.startswith("_"):
                name = name[1:]
            continue
        m = re.match(r"^\s*[0-9a-f]+:\s+(\S+)\s*(.*)", line)
        if m:
            out.append((name, m.group(1), m.group(2)))
    if proc.wait():
        raise RuntimeError(f"{OBJDUMP} -d {path} failed")
    return out


def fused(code, pattern):
    """{function: count of fused multiply-adds in it}"""
    found = {}
    for name, mnemonic, _ in code:
        if pattern.match(mnemonic):
            found[name] = found.get(name, 0) + 1
    return found


def check_module(data, args, rep, pd, older, tmp):
    parts = slices(data)
    if sorted(parts) != ["arm64", "x86_64"]:
        rep.miss("architectures: " + (", ".join(sorted(parts)) if parts else "not a fat file") +
                 " (want arm64 and x86_64)")
    else:
        rep.ok("architectures: arm64 and x86_64")
    newer = pd - older
    for arch, macho in sorted(parts.items()):
        if arch not in LOWEST:
            continue
        path = os.path.join(tmp, f"slice-{arch}")
        with open(path, "wb") as f:
            f.write(macho)
        try:
            filetype, cpu, cmds = load_commands(macho)
        except (ValueError, struct.error) as e:
            rep.miss(f"{arch}: {e}")
            continue
        if filetype not in (MH_DYLIB, MH_BUNDLE) or ARCHS.get(cpu) != arch:
            rep.miss(f"{arch}: file type {filetype}, processor {cpu:#x}: not a loadable module")

        # libraries and lowest macOS
        libs = []
        for cmd, c in cmds:
            if cmd in DYLIB_LOADS:
                (off,) = struct.unpack("<I", c[8:12])
                libs.append(c[off:].split(b"\0")[0].decode())
        if libs != [SYSTEM]:
            rep.miss(f"{arch}: loads {libs or 'no library'} (want {SYSTEM} alone)")
        else:
            rep.ok(f"{arch}: loads {SYSTEM} alone")
        mins = []
        for cmd, c in cmds:
            if cmd == LC_BUILD_VERSION:
                platform, minos = struct.unpack("<II", c[8:16])
                mins.append(version(minos) if platform == PLATFORM_MACOS else
                            ("platform", platform))
            elif cmd == LC_VERSION_MIN_MACOSX:
                mins.append(version(struct.unpack("<I", c[8:12])[0]))
        if mins != [LOWEST[arch]]:
            rep.miss(f"{arch}: lowest macOS {mins} (want {vtext(LOWEST[arch])})")
        else:
            rep.ok(f"{arch}: runs from macOS {vtext(LOWEST[arch])}")

        # the signature: macOS on Apple silicon runs signed code only
        if arch == "arm64":
            wrong = check_signature(macho, cmds)
            if wrong:
                rep.miss(f"arm64: code signature: {wrong}")
            else:
                rep.ok("arm64: ad-hoc code signature, every page's hash matches")

        # exports and imports
        defined = run(NM, "-m", "--defined-only", "--extern-only", path)
        if not re.search(r"\(__TEXT,__text\) external _motlet_tilde_setup$", defined, re.M):
            rep.miss(f"{arch}: exports no _motlet_tilde_setup")
        else:
            rep.ok(f"{arch}: exports _motlet_tilde_setup")
        system = tbd_exports(args.libsystem, arch)
        taken = {"Pd": [], "libSystem": []}
        for name, weak, where in imports(path):
            if where == "libSystem":
                if name in system:
                    taken["libSystem"].append(name)
                else:
                    rep.miss(f"{arch}: imports {name}, which libSystem lacks")
            elif where is None:
                bare = name[1:] if name.startswith("_") else name
                if bare not in pd:
                    rep.miss(f"{arch}: imports {name}, which Pd 0.56 lacks")
                elif bare in newer and not weak:
                    rep.miss(f"{arch}: imports {name} of Pd 0.56, not weak: an older Pd "
                             "(lacking it) would not load the module")
                else:
                    taken["Pd"].append(name)
            else:
                rep.miss(f"{arch}: imports {name} from {where}")
        rep.ok(f"{arch}: imports {len(taken['Pd'])} of Pd's functions and "
               f"{len(taken['libSystem'])} of libSystem's: {' '.join(sorted(taken['libSystem']))}")

        # fused multiply-adds; on x86-64, the AVX2 and AVX-512 builds beside the baseline
        code = disassembly(path, True)
        if arch == "arm64":
            here = fused(code, FMA_ARM)
            if here:
                rep.miss(f"arm64: {sum(here.values())} fused multiply-adds, in "
                         f"{'; '.join(f[:100] for f in sorted(here)[:5])}")
            else:
                rep.ok("arm64: no fused multiply-add")
        else:
            here = fused(code, FMA_X86)
            there = fused(disassembly(args.linux_module, False), FMA_X86) \
                if args.linux_module else {}
            extra = sorted(f for f in here if f not in there)
            if extra:
                rep.miss(f"x86_64: {sum(here[f] for f in extra)} fused multiply-adds where the "
                         f"Linux module has none, in {'; '.join(f[:100] for f in extra[:5])}")
            else:
                rep.ok(f"x86_64: fused multiply-adds only where the Linux module has them "
                       f"({sum(here.values())} here, {sum(there.values())} there)")
            wide = sum("%ymm" in ops for _, _, ops in code)
            x512 = sum("%zmm" in ops for _, _, ops in code)
            if not wide or not x512:
                rep.miss(f"x86_64: {wide} instructions on AVX registers, {x512} on AVX-512 "
                         "ones: a build of the mixing loop is missing")
            else:
                rep.ok(f"x86_64: the AVX2 and AVX-512 builds are there ({wide} instructions "
                       f"on ymm registers, {x512} on zmm)")


def module_name(floatsize):
    # what Pd looks for on a Mac (s_loader.c): .d_fat; a Pd of 64-bit floats, its own name
    return "motlet~.d_fat" if floatsize == 32 else "motlet~.darwin-fat-64.so"


def is_module(name):
    return re.search(r"\.(d_\w+|pd_darwin|pd_linux|l_\w+|m_\w+|dll|so)$", name) is not None


def check_package(args, rep):
    """the module's bytes, once the archive and its objects file are checked"""
    base = os.path.basename(args.dek)
    fs = args.floatsize
    want = re.escape(f"(Darwin-amd64-{fs})(Darwin-arm64-{fs}).dek")
    if not re.fullmatch(r"motlet~\[v[0-9.]+\]" + want, base):
        rep.miss(f"package name {base}: want motlet~[vVERSION](Darwin-amd64-{fs})"
                 f"(Darwin-arm64-{fs}).dek")
    else:
        rep.ok(f"package name {base}")
    with zipfile.ZipFile(args.dek) as z:
        names = [n for n in z.namelist() if not n.endswith("/")]
        tops = {n.split("/")[0] for n in z.namelist()}
        if tops != {"motlet~"}:
            rep.miss(f"top folders {sorted(tops)} (want motlet~ alone)")
        modules = [n for n in names if is_module(n)]
        module = f"motlet~/{module_name(fs)}"
        if modules != [module]:
            rep.miss(f"modules {modules} (want {module} alone)")
        for need in ("motlet~/motlet~-help.pd", "motlet~/README.md", "motlet~/LICENSE"):
            if need not in names:
                rep.miss(f"the package lacks {need}")
        if not any(re.fullmatch(r"motlet~/examples/[^/]+\.pd", n) for n in names):
            rep.miss("the package has no example patch")
        if args.like:
            with zipfile.ZipFile(args.like) as other:
                theirs = {n for n in other.namelist() if not n.endswith("/") and not is_module(n)}
            ours = {n for n in names if not is_module(n)}
            if ours != theirs:
                rep.miss(f"files unlike {os.path.basename(args.like)}'s: only here "
                         f"{sorted(ours - theirs)[:5]}, only there {sorted(theirs - ours)[:5]}")
            else:
                rep.ok(f"{len(ours)} files besides the module, as "
                       f"{os.path.basename(args.like)} has")
        data = z.read(module) if module in names else (z.read(modules[0]) if modules else b"")
    objects = args.dek + ".txt"
    if not os.path.exists(objects):
        rep.miss(f"no objects file {os.path.basename(objects)}")
    else:
        text = open(objects, "rb").read()
        lines = text.decode("utf-8", "replace").splitlines()
        if not lines or not all(re.fullmatch(r"[^\t]+\t[^\t]+", ln) for ln in lines) or \
                not lines[0].startswith("motlet~\t"):
            rep.miss("the objects file is not 'motlet~ TAB description' lines")
        elif args.like and text != open(args.like + ".txt", "rb").read():
            rep.miss(f"the objects file differs from {os.path.basename(args.like)}.txt")
        else:
            rep.ok("the objects file: " + lines[0].replace("\t", " | "))
    rep.ok(f"package {os.path.getsize(args.dek)} bytes, module {len(data)} bytes")
    return data


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--pd", required=True, help="the Linux Pd 0.56 program (bin/pd)")
    ap.add_argument("--older-pd", required=True, help="an older Pd (Debian's 0.53)")
    ap.add_argument("--libsystem", required=True, help="Zig's libSystem stub (.tbd)")
    ap.add_argument("--floatsize", type=int, choices=(32, 64), required=True)
    ap.add_argument("--like", help="another package of the same version, for its files")
    ap.add_argument("--linux-module", help="the Linux x86-64 module of the same float size")
    what = ap.add_mutually_exclusive_group(required=True)
    what.add_argument("--dek", help="the package")
    what.add_argument("--module", help="a module alone")
    args = ap.parse_args()

    rep = Report()
    pd, older = pd_exports(args.pd), pd_exports(args.older_pd)
    data = check_package(args, rep) if args.dek else open(args.module, "rb").read()
    with tempfile.TemporaryDirectory() as tmp:
        check_module(data, args, rep, pd, older, tmp)
    if rep.misses:
        print(f"check-mac: {len(rep.misses)} misses in {args.dek or args.module}")
        return 1
    print(f"check-mac: all checks passed for {args.dek or args.module}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
