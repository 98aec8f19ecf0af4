"""The layout of a Pd patch as Pd's GUI draws it, from the patch file alone.

Box sizes follow Pd's own rules (g_rtext.c, g_text.c, g_graph.c and the IEM GUIs): the text
of a box is the saved text with its escapes undone, a newline after each ";", wrapped at the
box's width ("f N") or at 60 characters, at the last space that fits; each character is as
wide and each line as high as the patch's font size says (the metrics Pd's GUI asks its font
to fit: 7 x 16 pixels at size 12). Cords run from an outlet to an inlet as Pd places them on
the box edges, so their ends need each object's number of inlets and outlets: they come from
the table below, or from the [inlet]s and [outlet]s inside a subpatch.

  patch_layout.py PATCH.pd      prints every overlap, crossing, box too near its window's edge,
                                window off a laptop's screen, click that sends 0 ms or 0 Hz and
                                comment that Pd shows otherwise; exit status 1 if any
"""
import re
import struct
import sys

# font size -> (character width, line height), as in Pd's font table
FONT_METRICS = {8: (5, 11), 10: (6, 13), 12: (7, 16), 16: (10, 19), 24: (14, 29), 36: (22, 44)}
IOWIDTH, IOMIDDLE = 7, 3
DEFAULT_WIDTH = 60  # characters a box without "f N" wraps at
# every box this far inside its window's edges: a message box's flag and the window's border
# take some pixels, and a box right at an edge is cut off
MARGIN = 12
# the screen every window must fit whole where it opens (the canvas line's x, y, width and
# height): a laptop's 1366x768, with Pd's menu bar and the window manager's title bar above
# the canvas. Pd 0.53 and 0.56 under X open a patch saved 400x300 at +100+50 as a window of
# 400x332 there (the menu bar: 32 pixels); a title bar takes about 38 more (GNOME's 37, Xfce's
# and KDE's less). So a window at y and h high ends at y + 70 + h, at most 768: y + h <= 698.
SCREEN = (1366, 768)
MENU_BAR, TITLE_BAR = 32, 38

# class -> (inlets, outlets), or a function of the creation arguments
def _n(args, default):
    return len(args) if args else default


def _number(word):
    try:
        float(word)
        return True
    except ValueError:
        return False


def _motlet(args):
    """[motlet~]: the message inlet and one more for each signal flag before the names (S
    record inlets for -in with -sources S); two outlets, N with -channels N, one with -mc
    N. The number after -channels, -mc or -sources is its count, good or bad; only the
    first of the two outlet flags and only a whole count from 1 to 64 sets the outlets, and
    only a first -sources of a whole count from 1 to 16 the sources."""
    inlets, outlets, sources, seen, i = 1, 2, 1, set(), 0
    while i < len(args):
        a = args[i]
        if a == "-sources":
            count = i + 1 < len(args) and _number(args[i + 1])
            n = float(args[i + 1]) if count else 0
            if a not in seen and n == int(n) and 1 <= n <= 16:
                sources = int(n)
            i += 2 if count else 1
        elif a in ("-channels", "-mc"):
            count = i + 1 < len(args) and _number(args[i + 1])
            n = float(args[i + 1]) if count else 0
            if not seen & {"-channels", "-mc"} and n == int(n) and 1 <= n <= 64:
                outlets = 1 if a == "-mc" else int(n)
            i += 2 if count else 1
        elif a in ("-in", "-pos", "-rate"):
            if a not in seen:
                inlets += 1
            i += 1
        else:
            break
        seen.add(a)
    if "-in" in seen:
        inlets += sources - 1
    return inlets, outlets


def _snake(args):
    """[snake~ out N] splits a multichannel cord into N, [snake~ in N] joins N."""
    n = int(args[1]) if len(args) > 1 and args[1].isdigit() else 2
    return (1, n) if args and args[0] == "out" else (n, 1)


IO = {
    "loadbang": (0, 1), "bang": (1, 1), "b": (1, 1), "print": (1, 0),
    "t": lambda a: (1, _n(a, 2)), "trigger": lambda a: (1, _n(a, 2)),
    "pack": lambda a: (_n(a, 2), 1), "unpack": lambda a: (1, _n(a, 2)),
    "route": lambda a: (2 if len(a) == 1 else 1, len(a) + 1),
    "sel": lambda a: (2 if len(a) <= 1 else 1, max(len(a), 1) + 1),
    "select": lambda a: (2 if len(a) <= 1 else 1, max(len(a), 1) + 1),
    "spigot": (2, 1), "f": (2, 1), "float": (2, 1), "i": (2, 1), "int": (2, 1),
    "+": (2, 1), "-": (2, 1), "*": (2, 1), "/": (2, 1), "mod": (2, 1), "div": (2, 1),
    "max": (2, 1), "min": (2, 1), "==": (2, 1), "!=": (2, 1), ">": (2, 1), "<": (2, 1),
    "change": (1, 1), "moses": (2, 2), "cos": (1, 1), "sin": (1, 1), "abs": (1, 1),
    "metro": (2, 1), "delay": (2, 1), "del": (2, 1), "until": (2, 1), "list": (2, 1),
    "symbol": (2, 1), "random": (2, 1), "line": (3, 1), "swap": (2, 2),
    "r": lambda a: (0 if a else 1, 1), "receive": lambda a: (0 if a else 1, 1),
    "s": lambda a: (1 if a else 2, 0), "send": lambda a: (1 if a else 2, 0),
    "r~": (0, 1), "s~": (1, 0), "throw~": (1, 0), "catch~": (0, 1),
    "*~": (2, 1), "+~": (2, 1), "-~": (2, 1), "/~": (2, 1), "line~": (2, 1),
    "vline~": (3, 1), "sig~": (1, 1), "snapshot~": (1, 1), "samplerate~": (1, 1),
    "dac~": lambda a: (_n(a, 2), 0), "osc~": (2, 1), "phasor~": (2, 1),
    "soundfiler": (1, 2), "tabwrite": (2, 0), "tabread": (1, 1), "tabread4~": (2, 1),
    "tabwrite~": (1, 0), "array": (1, 1), "clone": (1, 1), "declare": (0, 0),
    "inlet": (0, 1), "inlet~": (0, 1), "outlet": (1, 0), "outlet~": (1, 0),
    "motlet~": _motlet, "snake~": _snake, "env~": (1, 1), "pdcontrol": (1, 1), "value": (1, 1), "v": (1, 1),
    "openpanel": (1, 1), "bp~": (3, 1), "lop~": (2, 1),
}
IEM = ("tgl", "bng", "hsl", "vsl", "nbx", "hradio", "vradio", "hdl", "vdl", "cnv", "vu")


class Box:
    def __init__(self, kind, x, y, atoms, width_spec, index):
        self.kind, self.x, self.y, self.atoms = kind, x, y, atoms
        self.width_spec, self.index = width_spec, index
        self.rect = None      # (x1, y1, x2, y2)
        self.labels = []      # further rectangles drawn with it (IEM labels, array names)
        self.io = (0, 0)
        self.sub = None       # the canvas of a subpatch or graph

    def name(self):
        return "[" + " ".join(self.atoms)[:40] + "]" if self.kind != "text" \
            else '"' + " ".join(self.atoms)[:40] + '"'


class Canvas:
    def __init__(self, name, x, y, w, h, font):
        self.name, self.win, self.font = name, (x, y, w, h), font
        self.boxes, self.cords, self.coords, self.arrays = [], [], None, []


def statements(text):
    """The patch's statements: a ";" that is not escaped ends one, wherever the lines break."""
    out, cur, i = [], [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            cur.append(text[i:i + 2])
            i += 2
            continue
        if c == ";":
            out.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    return [s for s in out if s]


def tokens(body):
    """Atoms of a statement body, escapes kept ("\\," stays one atom)."""
    return re.findall(r"(?:\\.|[^\s\\])+", body)


def display_text(atoms):
    """The text Pd shows in a box: escapes undone, commas and semicolons as atoms of their
    own, no space before them, a newline after each semicolon."""
    out = ""
    for a in atoms:
        semi, comma = a in ("\\;", ";"), a in ("\\,", ",")
        if (semi or comma) and out.endswith(" "):
            out = out[:-1]
        if is_float(a):
            a = shown(a)
        out += re.sub(r"\\(.)", r"\1", a)
        out += "\n" if semi else " "
    return out[:-1] if out.endswith(" ") else out


def wrap(text, limit):
    """Pd's line breaking (rtext_formattext): the lines of a box's text."""
    lines, i = [], 0
    while i < len(text):
        rest = text[i:]
        window = rest[:limit]
        nl = window.find("\n")
        if nl >= 0:
            lines.append(rest[:nl])
            i += nl + 1
        elif len(rest) > limit:
            sp = rest[:limit + 1].rfind(" ")
            if sp < 0:
                lines.append(rest[:limit])
                i += limit
            else:
                lines.append(rest[:sp])
                i += sp + 1
        else:
            lines.append(rest)
            i = len(text)
    return lines or [""]


def size_text_box(box, font):
    fw, fh = FONT_METRICS[font]
    text = display_text(box.atoms)
    lines = wrap(text, box.width_spec or DEFAULT_WIDTH)
    cols = max(len(ln) for ln in lines)
    if box.width_spec:
        cols = box.width_spec
    elif box.kind != "text":
        cols = max(cols, 3)
    w = cols * fw + 4
    h = len(lines) * fh + 5
    if box.kind == "text":  # a comment is drawn a pixel lower and two shorter
        box.rect = (box.x, box.y + 1, box.x + w, box.y + h - 2)
    elif box.kind == "msg":  # a message box's flag sticks out on the right (g_text.c)
        box.rect = (box.x, box.y, box.x + w + min(h // 4, 10), box.y + h)
    else:
        box.rect = (box.x, box.y, box.x + w, box.y + h)
    box.lines = lines


def size_iem(box, font):
    a = box.atoms
    cls = a[0]

    def num(i, default=0.0):
        try:
            return float(a[i])
        except (IndexError, ValueError):
            return default
    x, y = box.x, box.y
    if cls in ("tgl", "bng"):
        s = int(num(1, 15))
        box.rect = (x, y, x + s, y + s)
        # tgl SIZE INIT SEND RECEIVE LABEL X Y FONT FS ...; bng SIZE HOLD INTRRPT INIT SEND ...
        base = 3 if cls == "tgl" else 5
        snd, rcv, lab = a[base], a[base + 1], a[base + 2]
        lx, ly, lfs = num(base + 3), num(base + 4), num(base + 6, 10)
    elif cls in ("hsl", "vsl"):
        w, h = int(num(1, 128)), int(num(2, 15))
        if cls == "hsl":
            box.rect = (x - 3, y, x + w + 2, y + h)
        else:
            box.rect = (x, y - 2, x + w, y + h + 3)
        snd, rcv, lab = a[7], a[8], a[9]
        lx, ly, lfs = num(10), num(11), num(13, 10)
    elif cls == "cnv":
        w, h = int(num(2, 100)), int(num(3, 60))
        box.rect = (x, y, x + w, y + h)
        snd, rcv, lab = a[4], a[5], a[6]
        lx, ly, lfs = num(7), num(8), num(10, 10)
    else:
        raise ValueError(f"{box.name()}: an IEM GUI this layout check does not size")
    if lab not in ("empty", "-", ""):
        lfw, lfh = FONT_METRICS.get(int(lfs), (int(lfs * 0.6), int(lfs * 1.3)))
        lx1, ly1 = x + int(lx), y + int(ly) - lfh // 2
        box.labels.append((lx1, ly1, lx1 + len(lab) * lfw, ly1 + lfh))
    if cls == "cnv":
        box.io = (0, 0)
    else:
        box.io = (0 if rcv not in ("empty", "-", "") else 1, 0 if snd not in ("empty", "-", "") else 1)


def parse(path):
    """The patch's canvases, the top one first, each with its boxes and cords."""
    with open(path, encoding="utf-8") as f:
        return parse_text(f.read())


def parse_text(text):
    stack, canvases = [], []
    for st in statements(text):
        t = tokens(st)
        if t[:2] == ["#N", "canvas"]:
            x, y, w, h = (int(v) for v in t[2:6])
            if not stack:
                c = Canvas("(main)", x, y, w, h, int(t[6]))
            else:
                c = Canvas(t[6], x, y, w, h, stack[0].font)
            stack.append(c)
            canvases.append(c)
            continue
        if not t or t[0] != "#X":
            continue
        c = stack[-1]
        kind = t[1]
        width_spec = 0
        body = t[2:]
        # a width set in the box ends the statement as ", f N"
        if len(body) >= 3 and body[-2] == "f" and body[-1].isdigit():
            if body[-3] == ",":
                width_spec, body = int(body[-1]), body[:-3]
            elif body[-3].endswith(",") and not body[-3].endswith("\\,"):
                width_spec, body = int(body[-1]), body[:-2]
                body[-1] = body[-1][:-1]
        if kind == "connect":
            c.cords.append(tuple(int(v) for v in body[:4]))
        elif kind == "coords":
            c.coords = body
        elif kind == "array":  # NAME SIZE TYPE FLAGS; flag 8 hides the name
            c.arrays.append(body[0] if not int(body[3]) & 8 else None)
        elif kind == "restore":
            sub = stack.pop()
            parent = stack[-1]
            b = Box("obj", int(body[0]), int(body[1]), body[2:] or ["graph"], width_spec,
                    len(parent.boxes))
            b.sub = sub
            parent.boxes.append(b)
        elif kind in ("obj", "msg", "text", "floatatom", "symbolatom", "listbox"):
            b = Box(kind, int(body[0]), int(body[1]), body[2:], width_spec, len(c.boxes))
            c.boxes.append(b)
    for c in canvases:
        for b in c.boxes:
            measure(b, c)
    return canvases


def measure(b, c):
    fw, fh = FONT_METRICS[c.font]
    if b.sub is not None and b.sub.coords and b.sub.coords[6:7] == ["1"]:
        # a graph, or a subpatch drawn on its parent: the rectangle of its coords, and
        # each array's name above it
        w, h = int(b.sub.coords[4]), int(b.sub.coords[5])
        b.rect = (b.x, b.y, b.x + w, b.y + h)
        top = b.y - 1
        for name in b.sub.arrays:
            if name:
                n = len(re.sub(r"\\(.)", r"\1", name))
                b.labels.append((b.x, top - fh, b.x + n * fw, top))
                top -= fh
        b.io = (0, 0)
        return
    if b.kind in ("floatatom", "symbolatom", "listbox"):
        w = int(b.atoms[0]) if b.atoms and b.atoms[0].lstrip("-").isdigit() else 5
        w = w or (5 if b.kind == "floatatom" else 10)
        b.rect = (b.x, b.y, b.x + w * fw + 2, b.y + fh + 4)
        b.io = (1, 1)
        return
    if b.kind == "obj" and b.atoms and b.atoms[0] in IEM:
        size_iem(b, c.font)
        return
    size_text_box(b, c.font)
    if b.kind == "msg":
        b.io = (1, 1)
    elif b.kind == "obj":
        cls, args = b.atoms[0], b.atoms[1:]
        if b.sub is not None:
            ins = [x for x in b.sub.boxes if x.kind == "obj" and x.atoms[0] in ("inlet", "inlet~")]
            outs = [x for x in b.sub.boxes if x.kind == "obj" and x.atoms[0] in ("outlet", "outlet~")]
            b.io = (len(ins), len(outs))
        elif cls in IO:
            io = IO[cls]
            b.io = io(args) if callable(io) else io
        else:
            b.io = None  # unknown: only cords at inlet or outlet 0 can be placed


def port(b, index, count, outlet):
    x1, y1, x2, y2 = b.rect
    if count is not None and count > 1:
        x = x1 + (x2 - x1 - IOWIDTH) * index // (count - 1) + IOMIDDLE
    elif index == 0:
        x = x1 + IOMIDDLE
    else:
        return None
    return (x, y2 if outlet else y1)


def segment_hits_rect(p, q, r):
    """Whether the segment p-q passes through the inside of the rectangle r."""
    x1, y1, x2, y2 = r
    (px, py), (qx, qy) = p, q
    t0, t1 = 0.0, 1.0
    dx, dy = qx - px, qy - py
    for pk, qk in ((-dx, px - x1), (dx, x2 - px), (-dy, py - y1), (dy, y2 - py)):
        if pk == 0:
            if qk <= 0:
                return False
        else:
            t = qk / pk
            if pk < 0:
                t0 = max(t0, t)
            else:
                t1 = min(t1, t)
    return t1 - t0 > 1e-9


def overlaps(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def problems(canvases, max_main=(800, 600)):
    out = []
    for c in canvases:
        where = c.name
        rects = []
        for b in c.boxes:
            rects.append((b, b.rect))
            for r in b.labels:
                rects.append((b, r))
        for i in range(len(rects)):
            for j in range(i + 1, len(rects)):
                (a, ra), (b, rb) = rects[i], rects[j]
                if a is not b and overlaps(ra, rb):
                    out.append(f"{where}: {a.name()} at {ra} overlaps {b.name()} at {rb}")
        w, h = c.win[2], c.win[3]
        for b, r in rects:
            if r[0] < 0 or r[1] < 0 or r[2] > w or r[3] > h:
                out.append(f"{where}: {b.name()} at {r} lies outside the {w}x{h} window")
            elif min(r[0], r[1], w - r[2], h - r[3]) < MARGIN:
                out.append(f"{where}: {b.name()} at {r} is less than {MARGIN} pixels inside "
                           f"the {w}x{h} window")
        out += off_screen(c)
        comments = [b for b in c.boxes if b.kind == "text"]
        for src, o, dst, i in c.cords:
            a, b = c.boxes[src], c.boxes[dst]
            p = port(a, o, a.io[1] if a.io else None, True)
            q = port(b, i, b.io[0] if b.io else None, False)
            if p is None or q is None:
                out.append(f"{where}: cord {a.name()} -> {b.name()}: the number of ports of "
                           f"{a.name() if p is None else b.name()} is not known here")
                continue
            for t in comments:
                if segment_hits_rect(p, q, t.rect):
                    out.append(f"{where}: cord {a.name()} {o} -> {b.name()} {i} crosses the "
                               f"comment {t.name()}")
            for other in c.boxes:
                if other is a or other is b or other.kind == "text":
                    continue
                if segment_hits_rect(p, q, other.rect):
                    out.append(f"{where}: cord {a.name()} {o} -> {b.name()} {i} crosses "
                               f"{other.name()}")
    main = canvases[0]
    if main.win[2] > max_main[0] or main.win[3] > max_main[1]:
        out.append(f"the main window is {main.win[2]}x{main.win[3]}, more than "
                   f"{max_main[0]}x{max_main[1]}")
    return out


def off_screen(c):
    """Whether the canvas's window, opened where it was saved, leaves the screen: its left and
    top edges on it, its right edge within the screen's width, and its bottom, below the title
    and menu bars, within the screen's height."""
    x, y, w, h = c.win
    bottom = y + TITLE_BAR + MENU_BAR + h
    if x < 0 or y < 0 or x + w > SCREEN[0] or bottom > SCREEN[1]:
        return [f"{c.name}: the window is {w}x{h} at +{x}+{y}: with the title and menu bars "
                f"({TITLE_BAR} + {MENU_BAR} pixels) it reaches {x + w}x{bottom}, off a "
                f"{SCREEN[0]}x{SCREEN[1]} screen"]
    return []


def is_float(word):
    """Whether Pd reads the word as a number (m_binbuf.c: a minus, digits, a point, digits,
    an exponent; no plus sign)."""
    return re.fullmatch(r"-?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", word) is not None


def shown(word):
    """A number as Pd keeps it (a 32-bit float) and shows it ("%g")."""
    return "%g" % struct.unpack("f", struct.pack("f", float(word)))[0]


def comment_problems(canvases):
    """Comments that Pd shows otherwise than they are written: a number Pd shows another way
    ("64." as "64", "0.50" as "0.5": a period that ends a sentence on a number is lost),
    and a semicolon, after which Pd breaks the line."""
    out = []
    for c in canvases:
        for b in c.boxes:
            if b.kind != "text":
                continue
            for a in b.atoms:
                if a in ("\\;", ";"):
                    out.append(f"{c.name}: the comment {b.name()} holds a semicolon: Pd breaks "
                               f"the line after it")
                elif is_float(a) and shown(a) != a:
                    out.append(f"{c.name}: the comment {b.name()} writes {a!r}, which Pd "
                               f"shows as {shown(a)!r}")
    return out


def multichannel_boxes(canvases):
    """The boxes that make multichannel signals, which a Pd before 0.54 can't: [snake~], and
    [motlet~] with -mc before its names."""
    out = []
    for c in canvases:
        for b in c.boxes:
            if b.kind != "obj" or not b.atoms:
                continue
            flags = []
            for a in b.atoms[1:]:
                if not (a.startswith("-") or _number(a)):
                    break
                flags.append(a)
            if b.atoms[0] == "snake~" or (b.atoms[0] == "motlet~" and "-mc" in flags):
                out.append(f"{c.name}: {b.name()}")
    return out


CLICKABLE = ("bng",)


def opened_on_click(canvases, filename):
    """The message boxes that open the patch `filename` ("; pd open FILENAME DIR"), and
    whether each opens it only on a click: every chain of cords that ends at such a box
    starts at a message box or a bang, never at a [loadbang], a [receive], an [inlet] or
    anything else that sends by itself. Returns the openers, the boxes a click on which
    opens the file (each as (canvas, box)), and the faults."""
    openers, clicks, out = [], [], []
    for c in canvases:
        into = {}
        for src, _, dst, _ in c.cords:
            into.setdefault(dst, []).append(src)
        for b in c.boxes:
            if b.kind != "msg" or not re.search(r"(^|;)\s*pd open " + re.escape(filename) +
                                                r"( |$)", display_text(b.atoms), re.M):
                continue
            openers.append(f"{c.name}: {b.name()}")
            seen, todo = set(), [b.index]
            while todo:
                i = todo.pop()
                if i in seen:
                    continue
                seen.add(i)
                todo += into.get(i, [])
                root = c.boxes[i]
                if i in into:
                    continue
                if root.kind == "msg" or (root.kind == "obj" and root.atoms and
                                          root.atoms[0] in CLICKABLE):
                    clicks.append((c, root))
                else:
                    out.append(f"{c.name}: {b.name()} opens {filename} without a click, "
                               f"from {root.name()}")
    return openers, clicks, out


# the arguments of a message that are a duration or a frequency: a message box whose "$1" stands
# there sends 0 ms or 0 Hz when it is clicked before anything has filled it in
TIMES_AND_FREQUENCIES = {"grain": (0, 1), "grainpos": (0, 1), "grist": (1, 2, 3, 8, 9)}


def zero_clicks(canvases):
    """Message boxes that, clicked with nothing in $1, would send a duration or a frequency of
    0: a "$" argument where "grain", "grainpos" or "grist" take milliseconds or Hz."""
    out = []
    for c in canvases:
        for b in c.boxes:
            if b.kind != "msg":
                continue
            to_outlet, *sent = display_text(b.atoms).split(";")
            parts = to_outlet.split(",")
            for s in sent:  # "; RECEIVER message, message"
                words = s.split(None, 1)
                parts += words[1].split(",") if len(words) > 1 else []
            for part in parts:
                words = part.split()
                fields = TIMES_AND_FREQUENCIES.get(words[0] if words else "", ())
                if any(i + 1 < len(words) and "$" in words[i + 1] for i in fields):
                    out.append(f"{c.name}: {b.name()} sends 0 ms or 0 Hz when clicked: "
                               f"{part.strip()!r}")
    return out


if __name__ == "__main__":
    canvases = parse(sys.argv[1])
    found = problems(canvases) + zero_clicks(canvases) + comment_problems(canvases)
    for p in found:
        print(p)
    print(f"{len(found)} layout problem(s)")
    sys.exit(1 if found else 0)
