#!/usr/bin/python3
"""motlet~'s reference file for plugdata, docs/plugdata/motlet~.json, held to the object and to
its other documentation, so that none of them can drift from the others.

  plugdata_reference.py [--source DIR]     prints every difference; exit status 1 if any

The messages are those the setup routine registers (source/motlet_frame.cpp); the README's
Messages table and Streams list, the help patch's [pd reference] and the reference file's
"methods" must each name exactly these, with the same number of arguments (a message the
object takes with typed arguments, as "set", with the same types in the reference file).
The flags are those the object reads (FLAGS in the same file): the README's Creation
arguments list, the flags line of [pd reference] and the reference file's "flags" name
exactly these, and agree on which take a count; the three agree on the flags that add an
inlet, and the creation arguments' defaults are the object's. The reference file itself is
in the format plugdata reads for its objects: these keys, of these types.
"""
import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import patch_layout  # noqa: E402  (the help patch's boxes and their text as Pd shows them)

REFERENCE = os.path.join("docs", "plugdata", "motlet~.json")
FRAME = os.path.join("source", "motlet_frame.cpp")
README = "README.md"
HELP = "motlet~-help.pd"

# plugdata's format: each key of a reference file, and the type of its value
KEYS = {"title": list, "description": str, "origin": str, "categories": list, "inlets": list,
        "outlets": list, "arguments": list, "flags": list, "methods": list, "body": str}
PORT_KEYS = {"messages": list, "repeat": bool}
ENTRY_KEYS = {"type": str, "description": str}
ARGUMENT_KEYS = {"type": str, "description": str, "default": str}
FLAG_KEYS = {"name": str, "description": str}

# A count of arguments is (least, most), most None for "any number more".
ANY = (0, None)


def say(count):
    lo, hi = count
    if hi is None:
        return f"{lo} or more"
    return str(lo) if lo == hi else f"{lo} to {hi}"


def within(count, accepted):
    """Whether every count of arguments `count` allows is one the method takes."""
    (lo, hi), (alo, ahi) = count, accepted
    return lo >= alo and (ahi is None or (hi is not None and hi <= ahi))


# ---- the object

PD_TYPES = {"A_FLOAT": "float", "A_SYMBOL": "symbol", "A_DEFFLOAT": "float?",
            "A_DEFSYM": "symbol?"}


def registered(frame):
    """{selector: (count it takes, [argument types] or None for A_GIMME)}, from the setup
    routine's class_addmethod calls ("dsp" is Pd's own)."""
    out = {}
    for sel, args in re.findall(r'class_addmethod\([^;]*?gensym\("([^"]+)"\)\s*,([^;]*)\);',
                                frame, re.S):
        if sel == "dsp":
            continue
        words = [w.strip() for w in args.split(",") if w.strip() not in ("", "0", "A_NULL")]
        if words == ["A_GIMME"]:
            out[sel] = (ANY, None)
            continue
        types = [PD_TYPES.get(w, w) for w in words]
        out[sel] = ((sum(not t.endswith("?") for t in types), len(types)),
                    [t.rstrip("?") for t in types])
    return out


def object_flags(frame):
    m = re.search(r"FLAGS\[\]\s*=\s*\{([^}]*)\}", frame)
    return re.findall(r'"(-[^"]+)"', m.group(1)) if m else []


def object_defaults(frame):
    """The array names a box without them gets: wavename's (or the first source's, which
    wavename is), then windowname's."""
    return [m for name in (r"(?:wavename|srcnames\[\w+\])", "windowname")
            for m in re.findall(r"x->" + name + r"\s*=[^;]*gensym\(\"([^\"]+)\"\)", frame)]


# ---- the README

def sections(text):
    """{heading: body} of the "## " sections."""
    parts = re.split(r"^## (.+)$", text, flags=re.M)
    return {parts[i].strip(): parts[i + 1] for i in range(1, len(parts) - 1, 2)}


def count_words(words):
    """The count of a list of argument words as the README and the help patch write them:
    "[x]" may be left out, "..." means any number more; "0 or 1" and "0|1" are one."""
    lo, hi = 0, 0
    for w in words:
        if w == "...":
            hi = None
        elif w.startswith("["):
            hi = None if hi is None else hi + 1
        else:
            lo += 1
            hi = None if hi is None else hi + 1
    return lo, hi


def readme_messages(text):
    """{selector: count} from the Messages table's first two columns and the Streams list's
    "- `sel ARG`" (and "`sel ARG` / `sel`") leads."""
    s = sections(text)
    out = {}
    for row in re.findall(r"^\| `([^`]+)` \| ([^|]*) \|", s.get("Messages", ""), re.M):
        sel, args = row[0], row[1].strip()
        args = re.sub(r"\([^)]*\)", "", args).replace(" or ", "|")
        out[sel] = (0, 0) if args in ("–", "-", "") else count_words(args.split())
    for lead in re.findall(r"^- ((?:`[^`]+`(?: / )?)+):", s.get("Streams", ""), re.M):
        forms = [f.split() for f in re.findall(r"`([^`]+)`", lead)]
        counts = [count_words(f[1:]) for f in forms]
        out[forms[0][0]] = (min(c[0] for c in counts),
                            None if None in [c[1] for c in counts] else max(c[1] for c in counts))
    return out


def readme_flags(text):
    """{flag: takes a count}, from the leads of the Creation arguments list ("- `-in`:",
    "- `-pos` and `-rate`:", "- `-channels N` (...):", "- `-sources S` (...):": a count is
    one capital letter), and the flags whose item says they add an inlet."""
    flags, inlets = {}, set()
    for lead, rest in re.findall(r"^- (`[^:]*?):(.*)$",
                                 sections(text).get("Creation arguments", ""), re.M):
        names = re.findall(r"`(-[a-z]+)( [A-Z])?`", lead)
        for name, count in names:
            flags[name] = bool(count)
            if re.search(r"\binlet", rest):
                inlets.add(name)
    return flags, inlets


def readme_defaults(text):
    m = re.search(r"\(default\s+`([^`]+)`\s+and\s+`([^`]+)`\)",
                  sections(text).get("Creation arguments", ""))
    return list(m.groups()) if m else []


# ---- the help patch's [pd reference]

# "sel <arg> [<arg>] ... - what it does"
HELP_LINE = re.compile(r"([a-z_]+)((?:\s+(?:<[^>]+>|\[<[^>]+>\]|\.\.\.))*)\s+-\s")


def reference_lines(patch_text):
    canvases = patch_layout.parse_text(patch_text)
    ref = [c for c in canvases if c.name == "reference"]
    if len(ref) != 1:
        return None
    return [patch_layout.display_text(b.atoms) for b in ref[0].boxes
            if b.kind == "text" and b.atoms]


def help_messages(lines):
    out = {}
    for line in lines:
        m = HELP_LINE.match(line)
        if m:
            out[m.group(1)] = count_words(m.group(2).split())
    return out


def help_flags(lines):
    """{flag: takes a count} from the flags line ("Flags, before the names, ...: -in - ...
    -channels N - ... -sources S - ...": a count is one capital letter), and the flags of
    the inlet lines ("-pos: signal - ...")."""
    flags, inlets = {}, set()
    for line in lines:
        if line.startswith("Flags"):
            for name, count in re.findall(r"(?<![\w-])(-[a-z]+)( [A-Z])?(?![\w-])", line):
                flags[name] = bool(count)
        m = re.match(r"(-[a-z]+): signal", line)
        if m:
            inlets.add(m.group(1))
    return flags, inlets


# ---- the reference file

def keys_problems(where, record, keys):
    if not isinstance(record, dict):
        return [f"{where} is not an object"]
    out = [f"{where} has no key {k!r}" for k in keys if k not in record]
    out += [f"{where} has a key {k!r} that plugdata's format has not" for k in record
            if k not in keys]
    out += [f"{where}'s {k!r} is not a {t.__name__}" for k, t in keys.items()
            if k in record and not isinstance(record[k], t)]
    return out


def format_problems(ref):
    """The reference file against the format: the keys and their types, down to every
    inlet's and outlet's messages."""
    out = keys_problems("the reference file", ref, KEYS)
    if out:
        return out
    if ref["title"] != ["motlet~"]:
        out.append(f"the reference file's title is {ref['title']}, not [\"motlet~\"]")
    out += [f"the reference file's categories hold {c!r}, not a name"
            for c in ref["categories"] if not isinstance(c, str) or not c]
    for side in ("inlets", "outlets"):
        for i, port in enumerate(ref[side]):
            where = f"{side}[{i}]"
            found = keys_problems(where, port, PORT_KEYS)
            out += found
            if not found:
                for j, m in enumerate(port["messages"]):
                    out += keys_problems(f"{where}.messages[{j}]", m, ENTRY_KEYS)
    for key, keys in (("arguments", ARGUMENT_KEYS), ("flags", FLAG_KEYS),
                      ("methods", ENTRY_KEYS)):
        for i, entry in enumerate(ref[key]):
            out += keys_problems(f"{key}[{i}]", entry, keys)
    return out


def reference_messages(ref):
    """{selector: (count, [argument types])} from "methods" ("sel <float> [<float>]", "sel
    <float> ..."), and the selectors given more than once."""
    out, twice = {}, []
    for m in ref["methods"]:
        words = m["type"].split()
        if not words:
            continue
        if words[0] in out:
            twice.append(words[0])
        types = [re.sub(r"[\[\]<>]", "", w) for w in words[1:] if w != "..."]
        out[words[0]] = (count_words(words[1:]), types)
    return out, twice


def reference_flags(ref):
    """{flag: takes a count} from "flags" ("-channels <float>"), and the flags of the second
    inlet's messages ("-pos: ...")."""
    flags = {}
    for f in ref["flags"]:
        words = f["name"].split()
        if words:
            flags[words[0]] = len(words) > 1
    inlets = {re.match(r"(-[a-z]+):", m["description"]).group(1)
              for port in ref["inlets"][1:] for m in port["messages"]
              if re.match(r"(-[a-z]+):", m["description"])}
    return flags, inlets


# ---- the comparison

def differences(what, truth_name, truth, others):
    """Names in `truth` missing from each of `others` ({where: names}), and names there that
    `truth` has not."""
    out = []
    for where, names in others.items():
        missing = [n for n in truth if n not in names]
        extra = [n for n in names if n not in truth]
        if missing:
            out.append(f"{what} of {truth_name} missing from {where}: {missing}")
        if extra:
            out.append(f"{what} in {where} that {truth_name} has not: {extra}")
    return out


def problems(source):
    def read(name):
        with open(os.path.join(source, name), encoding="utf-8") as f:
            return f.read()

    out = []
    frame, readme = read(FRAME), read(README)
    try:
        ref = json.loads(read(REFERENCE))
    except ValueError as e:
        return [f"{REFERENCE} is not JSON: {e}"]
    found = format_problems(ref)
    if found:
        return [f"{REFERENCE}: {p}" for p in found]
    lines = reference_lines(read(HELP))
    if lines is None:
        return [f"{HELP} has no [pd reference]"]

    # the messages
    obj = registered(frame)
    if len(obj) < 20:
        return [f"found only {len(obj)} messages registered in {FRAME}: {sorted(obj)}"]
    ref_msgs, twice = reference_messages(ref)
    docs = {"the README": readme_messages(readme), "[pd reference]": help_messages(lines),
            REFERENCE: {s: c for s, (c, _) in ref_msgs.items()}}
    out += differences("messages", FRAME, obj, docs)
    out += [f"{REFERENCE} lists {s} more than once" for s in twice]
    for sel, (accepted, types) in obj.items():
        counts = {where: d[sel] for where, d in docs.items() if sel in d}
        if len(set(counts.values())) > 1:
            out.append(f"{sel}: the number of arguments differs: " +
                       ", ".join(f"{w} {say(c)}" for w, c in counts.items()))
        out += [f"{sel}: {w} gives {say(c)} arguments, the object takes {say(accepted)}"
                for w, c in counts.items() if not within(c, accepted)]
        if types is not None and sel in ref_msgs and ref_msgs[sel][1] != types:
            out.append(f"{sel}: {REFERENCE} gives the arguments {ref_msgs[sel][1]}, the object "
                       f"takes {types}")

    # the flags
    names = object_flags(frame)
    if len(names) < 3:
        return out + [f"found only the flags {names} in {FRAME}"]
    (rd_flags, rd_in), (hp_flags, hp_in), (rf_flags, rf_in) = \
        readme_flags(readme), help_flags(lines), reference_flags(ref)
    flag_docs = {"the README's Creation arguments": rd_flags, "[pd reference]": hp_flags,
                 REFERENCE: rf_flags}
    out += differences("flags", FRAME, names, flag_docs)
    for name in names:
        counts = {w: d[name] for w, d in flag_docs.items() if name in d}
        if len(set(counts.values())) > 1:
            out.append(f"{name}: takes a count in " +
                       (", ".join(w for w, c in counts.items() if c) or "none") +
                       ", none in " + ", ".join(w for w, c in counts.items() if not c))
    out += differences("flags that add an inlet", "the README's Creation arguments",
                       sorted(rd_in), {"[pd reference]'s inlet lines": sorted(hp_in),
                                       f"{REFERENCE}'s inlets": sorted(rf_in)})

    # the creation arguments
    defaults = object_defaults(frame)
    given = {"the README": readme_defaults(readme),
             REFERENCE: [a["default"] for a in ref["arguments"]]}
    out += [f"the array names' defaults: {w} gives {d}, the object {defaults}"
            for w, d in given.items() if d != defaults]
    return out


def summary(source):
    with open(os.path.join(source, FRAME), encoding="utf-8") as f:
        frame = f.read()
    return f"{len(registered(frame))} messages and {len(object_flags(frame))} flags"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    a = ap.parse_args()
    found = problems(a.source)
    if found:
        print(f"{len(found)} difference(s) between the object and its documentation:\n  " +
              "\n  ".join(found))
        sys.exit(1)
    print(f"{REFERENCE}, the README and [pd reference] agree with the object: "
          f"{summary(a.source)}, their arguments, the inlets and the array names' defaults")


if __name__ == "__main__":
    main()
