#!/usr/bin/python3
"""Renders patches holding a motlet~ through the real Pd once each under valgrind's memcheck.

    memcheck_renders.py --module-dir DIR PATCH...

Each patch is copied with its folder and opened next to a small driver patch that switches
audio on, lets 3 s of logical time pass (a patch may quit earlier), closes the patch, which
frees its instances, and quits. A patch fails on any memcheck error, on a definitely lost
block whose stack names motlet~, when Pd can't create an object or when the module isn't
loaded. A patch with no motlet~ (a driver such as render.pd) is skipped. Exits non-zero
when any patch failed or none was rendered.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import pdrun  # noqa: E402  (tests/pdrun.py: the launcher and patch writer)

LEAKS = ["--leak-check=full", "--show-leak-kinds=definite", "--errors-for-leak-kinds=none"]


def lost_by_motlet(report):
    """Whether a definitely lost block was allocated by motlet~: a leak record runs from
    "definitely lost in loss record" to the next blank line of the log."""
    inside = False
    for ln in report.splitlines():
        if "definitely lost in loss record" in ln:
            inside = True
        if inside and "motlet" in ln:
            return True
        if re.fullmatch(r"==\d+== ?", ln):
            inside = False
    return False


def render(patch, module_dir, work):
    """memcheck's summary of one patch, and what went wrong (nothing when it passed)."""
    name = os.path.basename(patch)
    folder = os.path.join(work, os.path.splitext(name)[0])
    shutil.copytree(os.path.dirname(os.path.abspath(patch)), folder)
    log = os.path.join(folder, "memcheck.log")
    driver = pdrun.quit_patch(folder, 3000, close=name, name="valgrind-driver.pd")
    pd = pdrun.Pd(timeout=600, valgrind=log, valgrind_options=LEAKS)
    problems = []
    try:
        run = pd.run([os.path.join(folder, name), driver], [module_dir], cwd=folder)
        lines, rc = run.lines, run.returncode
    except pdrun.PdTimeout as e:
        lines, rc = e.lines, "timeout"
    if rc != 0:
        problems.append(f"valgrind/Pd exit code {rc}")
    if any("couldn't create" in ln for ln in lines):
        problems.append("Pd couldn't create an object")
    if not pdrun.banner_count(lines):
        problems.append("the module was not loaded")
    report = open(log).read() if os.path.exists(log) else ""
    if lost_by_motlet(report):
        problems.append("a definitely lost block allocated by motlet~")
    summary = " ".join(ln.split("== ", 1)[-1].strip() for ln in report.splitlines()
                       if "ERROR SUMMARY" in ln or "definitely lost:" in ln)
    return summary, problems, "\n".join(lines + report.splitlines()[-80:])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--module-dir", required=True)
    ap.add_argument("patches", nargs="+")
    a = ap.parse_args()
    failed = rendered = 0
    patches = []
    for patch in a.patches:
        if "motlet~" not in open(patch).read():
            print(f"valgrind: {patch} holds no motlet~, skipped")
        else:
            patches.append(patch)
    # one memcheck run a core at a time, the lines in the patches' order
    workers = max(1, len(os.sched_getaffinity(0)))
    with tempfile.TemporaryDirectory(prefix="motlet-memcheck-") as work, \
            concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        results = pool.map(lambda p: render(p, os.path.abspath(a.module_dir), work), patches)
        for patch, (summary, problems, console) in zip(patches, results):
            rendered += 1
            if problems:
                failed += 1
                print(f"valgrind: {patch} FAILED: {' '.join(problems)}\n{console}")
            else:
                lost = (" (the lost blocks are Pd's own: none was allocated by motlet~)"
                        if re.search(r"definitely lost: [1-9]", summary) else "")
                print(f"valgrind: {patch}: {summary}{lost}", flush=True)
    if not rendered:
        print("valgrind: no patch with motlet~ to render")
        return 1
    if not failed:
        print(f"valgrind: {rendered} renders clean")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
