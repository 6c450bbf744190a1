#!/usr/bin/python3
"""Reads variants of the two sample files with `quorvel-flash info` and with
python3-intelhex, and programs a sample of the accepted ones into the
virtual target: the verdicts must agree, and the memory the target holds
must be the bytes intelhex loads, except for the deliberate differences
listed below.

  hex_differential.py FLASH VTARGET EXAMPLES_DIR WORK_DIR [VARIANTS PROGRAMS]

The variants come from a fixed seed, so every run reads the same files.
"""
import io
import os
import random
import re
import subprocess
import sys
import time

from intelhex import IntelHex, AddressOverlapError

FLASH, VTARGET, EXAMPLES, WORK = sys.argv[1:5]
VARIANTS = int(sys.argv[5]) if len(sys.argv) > 5 else 300   # per sample file
PROGRAMS = int(sys.argv[6]) if len(sys.argv) > 6 else 5     # per sample file

# Differences the project keeps on purpose; a disagreement that none of
# these explains fails the test. Each maps a variant to a reason or None.
#   The project refuses what intelhex accepts:
#     no end record closing the text, or records after the last one;
#     blanks around a record; type 03 and 05 (start address) records;
#     a text without data; a record running past a type 02 segment;
#     for the PIC family, data records of an odd byte count or at an odd
#     address and lines longer than its reader's 255 characters;
#     data outside the family's memory.
#   The project reads on past an end record in the middle of the text
#     (concatenated files); the image is compared with what intelhex loads
#     from the text with those end records left out.
#   intelhex refuses identical repeated data, which the project accepts.

END = ":00000001FF"


def record(rtype, address, data):
    body = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, rtype]) + bytes(data)
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper()


def parse(line):
    b = bytes.fromhex(line.strip()[1:])
    if len(b) < 5:
        raise ValueError("record too short")
    return b[3], b[1] << 8 | b[2], list(b[4:-1])


def fix_checksum(line):
    t, a, d = parse(line)
    return record(t, a, d)


def lines_of(text):
    return [l for l in text.replace("\r\n", "\n").split("\n") if l]


def join(lines, end="\r\n"):
    return end.join(lines) + end


def data_indexes(lines):
    return [i for i, l in enumerate(lines) if l.startswith(":") and parse(l)[0] == 0]


# ------------------------------------------------------------------ variants

def variants(rng, base, family):
    L = lines_of(base)
    kinds = []

    def kind(f):
        kinds.append(f)
        return f

    @kind
    def digit(L):
        i = rng.randrange(len(L))
        p = rng.randrange(1, len(L[i]))
        c = rng.choice([x for x in "0123456789ABCDEF" if x != L[i][p].upper()])
        L[i] = L[i][:p] + c + L[i][p + 1:]
        return L

    @kind
    def data_digit_fixed(L):
        i = rng.choice(data_indexes(L))
        t, a, d = parse(L[i])
        if d:
            d[rng.randrange(len(d))] ^= 1 << rng.randrange(8)
        L[i] = record(t, a, d)
        return L

    @kind
    def cut(L):
        text = join(L)
        return text[:rng.randrange(len(text))]

    @kind
    def drop(L):
        del L[rng.randrange(len(L))]
        return L

    @kind
    def double(L):
        i = rng.randrange(len(L))
        L.insert(i, L[i])
        return L

    @kind
    def move(L):
        line = L.pop(rng.randrange(len(L)))
        L.insert(rng.randrange(len(L) + 1), line)
        return L

    @kind
    def resplit(L):
        i = rng.choice(data_indexes(L))
        t, a, d = parse(L[i])
        step = rng.choice([2, 4, 6, 8] if family == "pic" else [1, 2, 3, 5, 7])
        if rng.random() < 0.3:
            step = rng.choice([1, 3, 5, 15])  # odd pieces
        L[i:i + 1] = [record(0, a + k, d[k:k + step]) for k in range(0, len(d), step)]
        return L

    @kind
    def case_and_line_ends(L):
        L = [l.lower() if rng.random() < 0.5 else l.upper() for l in L]
        return join(L, rng.choice(["\n", "\r", "\r\n"]))

    @kind
    def overlap_different(L):
        i = rng.choice(data_indexes(L))
        t, a, d = parse(L[i])
        d = [x ^ 0x5A for x in d]
        L.insert(rng.randrange(i + 1, len(L)), record(0, a, d))
        return L

    @kind
    def overlap_same(L):
        i = rng.choice(data_indexes(L))
        L.insert(rng.randrange(i + 1, len(L)), L[i])
        return L

    @kind
    def drop_extended(L):
        ext = [i for i, l in enumerate(L) if parse(l)[0] in (2, 4)]
        if ext:
            del L[rng.choice(ext)]
        return L

    @kind
    def end_in_the_middle(L):
        L.insert(rng.randrange(len(L)), END)
        return L

    @kind
    def end_twice_at_the_end(L):
        L.append(END)
        return L

    @kind
    def start_address(L):
        L.insert(rng.randrange(len(L)), record(rng.choice([3, 5]), 0, [0, 0, 0x12, 0x34]))
        return L

    @kind
    def segment_record(L):
        # A segment base that keeps the addresses where they were.
        L.insert(rng.randrange(len(L)), record(2, 0, [0, 0]))
        return L

    @kind
    def extended_with_address_field(L):
        ext = [i for i, l in enumerate(L) if parse(l)[0] in (2, 4)]
        i = rng.choice(ext) if ext else 0
        t, a, d = parse(L[i]) if ext else (4, 0, [0, 0])
        L[i:i + (1 if ext else 0)] = [record(t, rng.choice([1, 0x10, 0x8000]), d)]
        return L

    @kind
    def segment_crossing(L):
        L[-1:-1] = [record(2, 0, [0x30, 0x00]),
                    record(0, 0xFFF8, list(range(16)))]
        return L

    @kind
    def odd_record(L):
        i = rng.choice(data_indexes(L))
        t, a, d = parse(L[i])
        if rng.random() < 0.5:
            L[i] = record(0, a + 1, d[:-1])  # an odd address
        else:
            L[i:i + 1] = [record(0, a, d[:15]), record(0, a + 15, d[15:])]
        return L

    @kind
    def long_record(L):
        i = rng.choice(data_indexes(L))
        t, a, d = parse(L[i])
        j = data_indexes(L)[-1]
        t2, a2, d2 = parse(L[j])
        # Joins a record with the erased bytes after it into one long record.
        L.insert(j + 1, record(0, a2 + len(d2) + 0x200, [0xFF] * 128))
        return L

    @kind
    def blanks(L):
        i = rng.randrange(len(L))
        L[i] = rng.choice([" ", "\t"]) + L[i] if rng.random() < 0.5 else L[i] + " "
        return L

    @kind
    def no_data(L):
        return [l for l in L if parse(l)[0] != 0]

    for n in range(VARIANTS):
        k = kinds[n % len(kinds)]
        v = k(list(L))
        yield k.__name__, v if isinstance(v, str) else join(v)


# -------------------------------------------------------------- the readers

def info(path, family):
    args = [FLASH, "info", path] + (["--family", "sam"] if family == "sam" else [])
    r = subprocess.run(args, capture_output=True, text=True)
    out = r.stdout
    accepted = "parse: ok" in out and "[Error]" not in out
    m = re.search(r"product code: (\d+)", out)
    flag = re.search(r"version flag: (\d)", out)
    return accepted, out, r.returncode, (int(m.group(1)) if m else None), (
        flag.group(1) == "1" if flag else False)


def intelhex(text):
    """The bytes intelhex loads, or the exception it refuses the text with."""
    ih = IntelHex()
    try:
        ih.loadhex(io.StringIO(text, newline=None))
    except Exception as e:  # noqa: BLE001 - any refusal is a verdict
        return e
    return {a: v for a, v in ih.todict().items() if isinstance(a, int)}


def records_of(text):
    out = []
    for l in text.replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        s = l.strip()
        try:
            out.append((l, parse(s)))
        except ValueError:
            out.append((l, None))
    return out


def read_on(text):
    """The text as the project reads it: end records before the last record
    left out, so intelhex reads on as the project does."""
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    keep = [l for l in lines if l.strip()]
    last = len(keep) - 1
    return "\n".join(l for i, l in enumerate(keep)
                     if not (i < last and l.strip().upper() == END)) + "\n"


def deliberate_refusal(text, family, out):
    """Why the project refuses a text that intelhex accepts, if listed."""
    recs = records_of(text)
    lines = [l for l, _ in recs if l != ""]
    if not lines or parse_or_none(lines[-1].strip()) is None or parse(lines[-1].strip())[0] != 1:
        return "no end record closing the text"
    if any(l != l.strip() for l in lines):
        return "blanks around a record"
    parsed = [p for _, p in recs if p is not None]
    if any(p[0] in (3, 5) for p in parsed):
        return "start-address record"
    if not any(p[0] == 0 for p in parsed):
        return "no data record"
    segment = False
    for t, a, d in parsed:
        if t in (2, 4):
            segment = t == 2
        if t == 0 and segment and a + len(d) > 0x10000:
            return "record past its type 02 segment"
    if family == "pic":
        ext = 0
        for t, a, d in parsed:
            if t == 2:
                ext = (d[0] << 8 | d[1]) << 4
            if t == 4:
                ext = (d[0] << 8 | d[1]) << 16
            if t == 0 and d and ((a + ext) % 2 or len(d) % 2):
                return "odd PIC record"
        if any(len(l) > 255 for l in lines):
            return "line longer than the PIC reader's 255 characters"
    if "out of range" in out:
        return "data outside the family's memory"
    if isinstance(intelhex(read_on(text)), Exception):
        return "damage after an end record in the middle, read on by the project"
    return None


def only_identical_repeats(text):
    """Whether every byte the text gives more than once has one value."""
    given, ext = {}, 0
    for _, p in records_of(text):
        if p is None:
            continue
        t, a, d = p
        if t == 2:
            ext = (d[0] << 8 | d[1]) << 4
        elif t == 4:
            ext = (d[0] << 8 | d[1]) << 16
        elif t == 0:
            for i, v in enumerate(d):
                if given.setdefault(ext + a + i, v) != v:
                    return False
    return True


def parse_or_none(s):
    try:
        return parse(s)
    except ValueError:
        return None


# ------------------------------------------------------- the written memory

def program(path, family, product, work):
    dump = os.path.join(work, "dump.hex")
    if os.path.exists(dump):
        os.remove(dump)
    vt_out = open(os.path.join(work, "vt.out"), "w+")
    args = [VTARGET, "--write-time", "0", "--reset-delay", "300", "--dump", dump,
            "--exit-after-restarts", "1", "--app-version", "0"]
    if family == "sam":
        args += ["--device", "S3F84ZB"]
    elif product is not None:
        args += ["--product", str(product)]
    vt = subprocess.Popen(args, stdout=vt_out, stderr=subprocess.DEVNULL)
    pty = ""
    for _ in range(200):
        vt_out.seek(0)
        pty = vt_out.readline().strip()
        if pty:
            break
        time.sleep(0.05)
    env = dict(os.environ, QUORVEL_COM4=pty)
    r = subprocess.run([FLASH, "program", path, "--yes", "--port", "COM4"], env=env,
                       capture_output=True, text=True, timeout=120)
    try:
        vt.wait(timeout=10)
    except subprocess.TimeoutExpired:
        vt.terminate()
        vt.wait()
    if r.returncode != 0 or not os.path.exists(dump):
        return None, r.stdout + r.stderr
    ih = IntelHex(dump)
    return {a: v for a, v in ih.todict().items() if isinstance(a, int)}, ""


def left_out(address, family):
    """Bytes the comparison leaves out, each for its reason."""
    if family == "sam":
        return address < 4                       # units 0-3: the reset vector
    if address < 8:                              # units 0-3: the reset vector
        return True
    if address >= 0x1F00000:                     # configuration registers:
        return address % 4 >= 2                  # byte 2 and the phantom byte
    if address >= 0xFFE000:                      # EEPROM words: upper halves
        return address % 4 >= 2
    return address % 4 == 3                      # phantom byte of instructions


def compare(written, expected, family):
    bad = []
    for a in sorted(set(written) | set(expected)):
        if left_out(a, family):
            continue
        w, e = written.get(a, 0xFF), expected.get(a, 0xFF)
        if w != e:
            bad.append("0x%X: written 0x%02X, file 0x%02X" % (a, w, e))
    return bad


def main():
    os.makedirs(WORK, exist_ok=True)
    rng = random.Random(20261213)
    failures = []
    counts = {}
    for family, name in (("pic", "sample-pic.hex"), ("sam", "sample-sam.hex")):
        base = open(os.path.join(EXAMPLES, name), newline="").read()
        to_program = []
        for n, (kind, text) in enumerate(variants(rng, base, family)):
            path = os.path.join(WORK, "%s-%04d-%s.hex" % (family, n, kind))
            with open(path, "w", newline="") as f:
                f.write(text)
            ours, out, rc, product, flag = info(path, family)
            theirs = intelhex(text)
            key = (family, kind)
            counts[key] = counts.get(key, [0, 0])
            counts[key][0 if ours else 1] += 1
            what = "%s (%s)" % (os.path.basename(path), kind)
            if not ours and not isinstance(theirs, Exception):
                if deliberate_refusal(text, family, out) is None:
                    failures.append("%s: refused, intelhex loads it:\n%s" % (what, out))
                continue
            if ours and isinstance(theirs, Exception):
                if not (isinstance(theirs, AddressOverlapError) and
                        only_identical_repeats(text)):
                    failures.append("%s: accepted, intelhex refuses it: %s" % (what, theirs))
                continue
            if ours and rc == 0 and (family == "sam" or flag):
                to_program.append((path, kind, text, product))
        # A sample of the accepted variants, of different kinds, programmed.
        seen, picked = set(), []
        for v in to_program:
            if v[1] not in seen:
                seen.add(v[1])
                picked.append(v)
        rng.shuffle(picked)
        for path, kind, text, product in picked[:PROGRAMS]:
            written, why = program(path, family, product, WORK)
            what = "%s (%s)" % (os.path.basename(path), kind)
            if written is None:
                failures.append("%s: programming failed:\n%s" % (what, why))
                continue
            bad = compare(written, intelhex(read_on(text)), family)
            if bad:
                failures.append("%s: the target holds another image: %s" % (what, "; ".join(bad[:8])))
            print("programmed %s: %s" % (what, "differs" if bad else "same image"))
    for (family, kind), (acc, ref) in sorted(counts.items()):
        print("%-4s %-28s accepted %3d refused %3d" % (family, kind, acc, ref))
    for f in failures:
        print("FAIL " + f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
