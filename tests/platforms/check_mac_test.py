#!/usr/bin/python3
"""The Mac check itself (scripts/check-mac.py): modules and packages with one fault each,
made from the package's own build (its objects, compile and link commands) with that fault
added, which the check must refuse, naming the fault; beside the module relinked without
a fault, which it must pass, so that each refusal is the fault's.

Usage: check_mac_test.py --build build-pkg-Darwin-fat-32 --dek DEK --like LINUX.dek
           --linux-module MODULE --pd PD056 --older-pd PD --libsystem TBD [unittest options]
(the build folder's -arm64 and -x86_64 builds are those scripts/package.sh made)."""
import argparse
import json
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "check-mac.py")
LIPO = "llvm-lipo-14"
ARGS = None
WORK = None


def check(what, path, floatsize=32):
    """(exit code, output) of check-mac.py on a module or a package"""
    cmd = [sys.executable, CHECK, "--pd", ARGS.pd, "--older-pd", ARGS.older_pd,
           "--libsystem", ARGS.libsystem, "--floatsize", str(floatsize),
           "--linux-module", ARGS.linux_module, "--like", ARGS.like, f"--{what}", path]
    r = subprocess.run(cmd, capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


class Build:
    """One processor's build of the package: its objects, recompiled or relinked."""

    def __init__(self, arch):
        self.dir = os.path.abspath(f"{ARGS.build}-{arch}")
        with open(os.path.join(self.dir, "compile_commands.json")) as f:
            self.units = {os.path.basename(u["file"]): u for u in json.load(f)}
        with open(os.path.join(self.dir, "CMakeFiles", "motlet.dir", "link.txt")) as f:
            self.link_cmd = shlex.split(f.read())
        self.zig = self.link_cmd[0]
        self.target = self.link_cmd[self.link_cmd.index("-target") + 1]
        self.objects = [a for a in self.link_cmd if a.endswith(".o")]
        self.env = dict(os.environ, ZIG_GLOBAL_CACHE_DIR=os.path.join(WORK, "zig-cache"),
                        ZIG_LOCAL_CACHE_DIR=os.path.join(WORK, "zig-cache"))

    def compile(self, unit, out, *extra):
        """the unit compiled as the build compiles it, then EXTRA (later flags win)"""
        cmd = shlex.split(self.units[unit]["command"])
        keep, skip = [], 0
        for a in cmd:
            if skip:
                skip -= 1
            elif a in ("-MT", "-MF", "-o"):  # no dependency file over the build's own
                skip = 1
            elif a != "-MD":
                keep.append(a)
        subprocess.run(keep + list(extra) + ["-o", out], cwd=self.dir, check=True,
                       env=self.env, capture_output=True)
        return out

    def source(self, name, text, *extra):
        """a fixture unit of C++ source, compiled with the build's flags"""
        path = os.path.join(WORK, name + ".cpp")
        with open(path, "w") as f:
            f.write(text)
        cmd = shlex.split(next(iter(self.units.values()))["command"])
        cmd = cmd[:cmd.index("-o")]
        subprocess.run(cmd + list(extra) + ["-c", path, "-o", path + ".o"], cwd=self.dir,
                       check=True, env=self.env, capture_output=True)
        return path + ".o"

    def link(self, out, objects=None, target=None, libs=()):
        """the build's link of OBJECTS (its own by default), for TARGET"""
        cmd = []
        for a in self.link_cmd:
            if a.endswith(".o"):
                continue
            if a.startswith("-femit-bin="):
                a = "-femit-bin=" + out
            cmd.append(a)
        if target:
            cmd[cmd.index("-target") + 1] = target
        subprocess.run(cmd + list(libs) + list(objects or self.objects), cwd=self.dir,
                       check=True, env=self.env, capture_output=True)
        return out

    def module(self):
        return next(os.path.join(self.dir, f) for f in os.listdir(self.dir)
                    if f.startswith("motlet~."))


def fat(name, arm, x86):
    out = os.path.join(WORK, name)
    subprocess.run([LIPO, "-create", arm, x86, "-output", out], check=True)
    return out


def repack(name, change):
    """the package, each entry passed through CHANGE(name, bytes) -> [(name, bytes)]; the
    objects file copied beside it, or what CHANGE gives for '.txt'"""
    out = os.path.join(WORK, name)
    with zipfile.ZipFile(ARGS.dek) as src, zipfile.ZipFile(out, "w") as dst:
        for info in src.infolist():
            for n, data in change(info.filename, src.read(info)):
                dst.writestr(n, data)
    with open(ARGS.dek + ".txt", "rb") as f:
        objects = f.read()
    for n, data in change(".txt", objects):
        with open(out + ".txt", "wb") as f:
            f.write(data)
    return out


class Faults(unittest.TestCase):
    arm = x86 = None

    @classmethod
    def setUpClass(cls):
        cls.arm, cls.x86 = Build("arm64"), Build("x86_64")
        cls.arm_good = cls.arm.link(os.path.join(WORK, "arm64.so"))
        cls.x86_good = cls.x86.link(os.path.join(WORK, "x86_64.so"))

    def refused(self, path, *misses, what="module"):
        code, out = check(what, path)
        self.assertEqual(code, 1, out)
        for m in misses:
            self.assertIn(m, out)
        return out

    def test_relinked_module_passes(self):
        # the baseline of every fault below: the build's own objects, relinked and joined
        code, out = check("module", fat("good", self.arm_good, self.x86_good))
        self.assertEqual(code, 0, out)
        self.assertNotIn("MISS", out)

    def test_fused_multiply_adds(self):
        # the build's flags and then -ffp-contract=fast: arm64 fuses in the baseline loop,
        # x86-64 in the AVX-512 one (which implies FMA)
        for arch, unit, miss in (
                ("arm64", "motlet_mix.cpp", "MISS  arm64: "),
                ("x86_64", "motlet_mix_avx512.cpp", "MISS  x86_64: ")):
            with self.subTest(arch=arch):
                b = self.arm if arch == "arm64" else self.x86
                fused = b.compile(unit, os.path.join(WORK, f"{arch}-{unit}.o"),
                                  "-ffp-contract=fast")
                objs = [fused if o.endswith("/" + unit + ".o") else o for o in b.objects]
                self.assertIn(fused, objs)
                slice_ = b.link(os.path.join(WORK, f"fma-{arch}.so"), objs)
                other = self.x86_good if arch == "arm64" else self.arm_good
                module = fat(f"fma-{arch}", *((slice_, other) if arch == "arm64"
                                              else (other, slice_)))
                out = self.refused(module, miss)
                self.assertRegex(out, r"MISS  \w+: \d+ fused multiply-adds")
                # the other slice is sound
                self.assertEqual(sum("MISS" in ln for ln in out.splitlines()), 1, out)

    def test_one_slice(self):
        for arch in ("arm64", "x86_64"):
            with self.subTest(arch=arch):
                thin = self.arm_good if arch == "arm64" else self.x86_good
                self.refused(thin, "MISS  architectures: not a fat file")
        # a fat file of one processor
        one = os.path.join(WORK, "one.so")
        subprocess.run([LIPO, "-create", self.arm_good, "-output", one], check=True)
        self.refused(one, "MISS  architectures: arm64 (want arm64 and x86_64)")

    def test_imports(self):
        # (fixture source, what the check must say of it)
        cases = [
            # a function no Pd has
            ('extern "C" void pd_fixture_nowhere(void);\n'
             'extern "C" void motlet_fixture(void) { pd_fixture_nowhere(); }\n',
             "imports _pd_fixture_nowhere, which Pd 0.56 lacks"),
            # Pd 0.54's multichannel call as the Linux module declares it, weak: the Mac
            # linker drops the mark, and a Pd before 0.54 would refuse the module
            ('extern "C" void signal_setmultiout(void **, int) __attribute__((weak));\n'
             'extern "C" void motlet_fixture(void)\n'
             '{ if (signal_setmultiout) signal_setmultiout(nullptr, 1); }\n',
             "imports _signal_setmultiout of Pd 0.56, not weak"),
            # C++'s run-time: a Mac's Pd has no libc++ to look it up in
            ('extern "C" int *motlet_fixture(void) { return new int(1); }\n',
             "imports __Znwm, which Pd 0.56 lacks"),
        ]
        for i, (text, miss) in enumerate(cases):
            with self.subTest(miss=miss):
                arm, x86 = (b.link(os.path.join(WORK, f"import{i}-{arch}.so"),
                                   b.objects + [b.source(f"import{i}-{arch}", text)])
                            for b, arch in ((self.arm, "arm64"), (self.x86, "x86_64")))
                self.refused(fat(f"import{i}", arm, x86), f"arm64: {miss}", f"x86_64: {miss}")

    def test_another_library(self):
        # a library of the system's that is not libSystem: a stub of it, as Zig links them
        stubs = os.path.join(WORK, "stubs")
        os.makedirs(stubs, exist_ok=True)
        with open(os.path.join(stubs, "libfixture.tbd"), "w") as f:
            f.write("--- !tapi-tbd\ntbd-version: 4\ntargets: [ x86_64-macos, arm64-macos ]\n"
                    "install-name: '/usr/lib/libfixture.dylib'\ncurrent-version: 1\n"
                    "exports:\n  - targets: [ x86_64-macos, arm64-macos ]\n"
                    "    symbols: [ _fixture_call ]\n...\n")
        slices = []
        for b, arch in ((self.arm, "arm64"), (self.x86, "x86_64")):
            o = b.source(f"lib-{arch}", 'extern "C" void fixture_call(void);\n'
                         'extern "C" void motlet_fixture(void) { fixture_call(); }\n')
            slices.append(b.link(os.path.join(WORK, f"lib-{arch}.so"), b.objects + [o],
                                 libs=["-L" + stubs, "-lfixture"]))
        out = self.refused(fat("lib", *slices), "imports _fixture_call from libfixture")
        for arch in ("arm64", "x86_64"):
            self.assertRegex(out, rf"MISS  {arch}: loads \[.*'/usr/lib/libfixture.dylib'.*\] "
                             r"\(want /usr/lib/libSystem.B.dylib alone\)")

    def test_lowest_macos(self):
        arm12 = self.arm.link(os.path.join(WORK, "arm64-12.so"), target="aarch64-macos.12.0")
        self.refused(fat("macos12", arm12, self.x86_good),
                     "MISS  arm64: lowest macOS [(12, 0, 0)] (want 11.0)")
        x11 = self.x86.link(os.path.join(WORK, "x86_64-11.so"), target="x86_64-macos.11.0")
        self.refused(fat("macos11", self.arm_good, x11),
                     "MISS  x86_64: lowest macOS [(11, 0, 0)] (want 10.13)")

    def test_signature(self):
        # one byte of the arm64 code changed after signing: macOS would kill the process
        good = fat("sig", self.arm_good, self.x86_good)
        with open(good, "rb") as f:
            data = bytearray(f.read())
        n = struct.unpack(">I", data[4:8])[0]
        for i in range(n):
            cpu, _, offset, _, _ = struct.unpack(">iiIII", data[8 + 20 * i:28 + 20 * i])
            if cpu == 0x0100000C:
                data[offset + 0x4000 + 17] ^= 0x40  # in the second page
        bad = os.path.join(WORK, "sig-bad")
        with open(bad, "wb") as f:
            f.write(data)
        self.refused(bad, "MISS  arm64: code signature: page 1 of")

    def test_no_setup(self):
        # the frame unit left out: nothing for Pd to call
        objs = [o for o in self.arm.objects if "motlet_frame" not in o]
        arm = self.arm.link(os.path.join(WORK, "nosetup.so"), objs)
        self.refused(fat("nosetup", arm, self.x86_good),
                     "MISS  arm64: exports no _motlet_tilde_setup")

    def test_missing_build(self):
        # the AVX-512 build of the mixing loop left out of the Intel slice
        objs = [o for o in self.x86.objects if "motlet_mix_avx512" not in o]
        x86 = self.x86.link(os.path.join(WORK, "no512.so"), objs)
        self.refused(fat("no512", self.arm_good, x86), "on AVX-512 ones: a build of the mixing "
                     "loop is missing")

    def test_packages(self):
        module = "motlet~/motlet~.d_fat"

        def keep(n, d):
            return [(n, d)]

        cases = [
            ("the package as built", keep, "Darwin-amd64-32)(Darwin-arm64-32", None),
            ("named as fat", keep, "Darwin-fat-32", "MISS  package name"),
            ("a second top folder",
             lambda n, d: keep(n, d) + ([("extra/readme.txt", b"x")] if n == module else []),
             "Darwin-amd64-32)(Darwin-arm64-32", "MISS  top folders ['extra', 'motlet~']"),
            ("the module named for a one-processor Pd",
             lambda n, d: [("motlet~/motlet~.pd_darwin" if n == module else n, d)],
             "Darwin-amd64-32)(Darwin-arm64-32", "MISS  modules ['motlet~/motlet~.pd_darwin']"),
            ("no help patch", lambda n, d: [] if n.endswith("-help.pd") else keep(n, d),
             "Darwin-amd64-32)(Darwin-arm64-32", "MISS  the package lacks motlet~/motlet~-help.pd"),
            ("an objects file of its own",
             lambda n, d: [(n, d.replace(b"granular", b"grainy") if n == ".txt" else d)],
             "Darwin-amd64-32)(Darwin-arm64-32", "MISS  the objects file differs"),
        ]
        for what, change, tags, miss in cases:
            with self.subTest(what=what):
                folder = what.replace(" ", "-")
                os.makedirs(os.path.join(WORK, folder), exist_ok=True)
                name = os.path.join(folder, f"motlet~[v0.0.0]({tags}).dek")
                dek = repack(name, change)
                if miss is None:
                    code, out = check("dek", dek)
                    self.assertEqual(code, 0, out)
                else:
                    self.refused(dek, miss, what="dek")


def main():
    global ARGS, WORK
    ap = argparse.ArgumentParser()
    for a in ("--build", "--dek", "--like", "--linux-module", "--pd", "--older-pd",
              "--libsystem"):
        ap.add_argument(a, required=True)
    ARGS, rest = ap.parse_known_args()
    for t in (LIPO, "llvm-nm-14", "llvm-objdump-14"):
        if not shutil.which(t):
            sys.exit(f"check_mac_test: no {t} (Debian's llvm-14)")
    with tempfile.TemporaryDirectory() as WORK:
        run = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    return 0 if run.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
