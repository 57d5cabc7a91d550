#!/usr/bin/env python3
"""Prints one table from the benchmark results run.sh leaves in a folder:
bench.json (fastest repetitions), callgrind.txt (instruction totals) and host.txt."""
import json
import os
import sys

folder = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/results"
NS = (1, 4, 8)
SIZES = (1920, 16384, 262144)
PER_BYTE = (4 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20)
PACKED = (1920, 16380, 262140, 1048572, 4194300)


def load_bench():
    path = os.path.join(folder, "bench.json")
    if not os.path.exists(path):
        return {}
    # The fastest repetition where there are several, else the one run.
    runs = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("error_occurred"):
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "min":
            continue
        runs[b.get("run_name", b["name"])] = b
    return runs


def load_callgrind():
    path = os.path.join(folder, "callgrind.txt")
    per_block = {}
    if not os.path.exists(path):
        return per_block
    totals = {}
    for line in open(path):
        mode, n, cb, it, ir = line.split()
        totals.setdefault((mode, int(n), int(cb)), []).append((int(it), int(ir)))
    for key, pts in totals.items():
        if len(pts) == 2:
            (i1, r1), (i2, r2) = sorted(pts)
            per_block[key] = (r2 - r1) / (i2 - i1)
    return per_block


def load_host():
    path = os.path.join(folder, "host.txt")
    best = {}
    if not os.path.exists(path):
        return best
    for line in open(path):
        k, v = line.split()
        best[k] = min(best.get(k, float("inf")), float(v))
    return best


bench = load_bench()
ir = load_callgrind()
host = load_host()


def run(name, n, cb):
    return bench.get("%s/%d/%d" % (name, n, cb))


def cpu(name, n, cb):
    b = run(name, n, cb)
    return b["cpu_time"] if b and b["time_unit"] == "ns" else None


def counter(name, n, cb, key):
    b = run(name, n, cb)
    return b.get(key) if b else None


def fmt(v, pattern="%.0f"):
    return "-" if v is None else pattern % v


def judge(ok):
    return "-" if ok is None else ("met" if ok else "NOT met")


def div(a, b):
    return None if a is None or b is None or b == 0 else a / b


rows = []
checks = []   # (what, figure, target, met)

hdr = ("N", "block", "cont ns", "hand ns", "memcpy ns", "cont/hand", "of memcpy", "ovh ns/DMO",
       "ovh Ir/DMO", "asks/DMO", "allocs", "of them new", "copied", "moved", "out/in")
for n in NS:
    for cb in SIZES:
        c, h, m = cpu("BM_Container", n, cb), cpu("BM_HandDriven", n, cb), cpu("BM_Memcpy", n, cb)
        ovh = None if c is None or h is None else (c - h) / n
        irc, irh = ir.get(("container", n, cb)), ir.get(("hand", n, cb))
        ovh_ir = None if irc is None or irh is None else (irc - irh) / n
        rows.append((n, cb, fmt(c), fmt(h), fmt(m), fmt(div(c, h), "%.2f"), fmt(div(m, c), "%.2f"), fmt(ovh),
                     fmt(ovh_ir), fmt(counter("BM_Container", n, cb, "asks"), "%.2f"),
                     fmt(counter("BM_Container", n, cb, "allocs"), "%.2f"),
                     fmt(counter("BM_Container", n, cb, "new"), "%.2f"),
                     fmt(counter("BM_Container", n, cb, "copied")), fmt(counter("BM_Container", n, cb, "moved")),
                     fmt(counter("BM_Container", n, cb, "out_in"), "%.3f")))
        if cb == 1920 and n in (1, 4):
            r = div(c, h)
            limit = 2.0 if n == 1 else 1.5
            checks.append(("container/hand, N=%d, 1,920 B" % n, fmt(r, "%.2f"), "<= %.1f" % limit,
                           None if r is None else r <= limit))
        if cb == 262144:
            r = div(c, h)
            checks.append(("container/hand, N=%d, 256 KiB" % n, fmt(r, "%.3f"), "<= 1.03",
                           None if r is None else r <= 1.03))
            f = div(m, c)
            checks.append(("of N-fold memcpy rate, N=%d, 256 KiB" % n, fmt(f, "%.2f"), ">= 0.9",
                           None if f is None else f >= 0.9))


# Cost per hosted DMO and fixed cost per block at 1,920 B: the slope and the
# intercept of the container's overhead over the hand-driven chain, N=1 to 8.
def overhead(n, source):
    if source == "ir":
        a, b = ir.get(("container", n, 1920)), ir.get(("hand", n, 1920))
    else:
        a, b = cpu("BM_Container", n, 1920), cpu("BM_HandDriven", n, 1920)
    return None if a is None or b is None else a - b


for source, unit, per_dmo_limit, fixed_limit in (("ir", "Ir", 350, 450), ("ns", "ns", 25, None)):
    o1, o8 = overhead(1, source), overhead(8, source)
    per_dmo = None if o1 is None or o8 is None else (o8 - o1) / 7
    fixed = None if per_dmo is None else o1 - per_dmo
    checks.append(("cost per hosted DMO per block, 1,920 B (%s)" % unit, fmt(per_dmo, "%.0f " + unit),
                   "<= %d %s" % (per_dmo_limit, unit), None if per_dmo is None else per_dmo <= per_dmo_limit))
    if fixed_limit is not None:
        checks.append(("fixed cost per block, 1,920 B (%s)" % unit, fmt(fixed, "%.0f " + unit),
                       "<= %d %s" % (fixed_limit, unit), None if fixed is None else fixed <= fixed_limit))

# Every row that counts allocations: 16-bit chains, cost per byte up to
# 4 MiB and the packed path; a row without a figure is not met.
alloc_rows = ([("BM_Container", n, cb) for n in NS for cb in SIZES] + [("BM_PerByte", 4, cb) for cb in PER_BYTE] +
              [("BM_ContainerPacked", n, cb) for n in (1, 4) for cb in PACKED])
allocs = [counter(name, n, cb, "allocs") for name, n, cb in alloc_rows]
missing = sum(1 for a in allocs if a is None)
found = [a for a in allocs if a is not None]
checks.append(("heap + task allocations per block, worst of %d rows%s" % (len(alloc_rows),
               ", %d without a figure" % missing if missing else ""),
               fmt(max(found) if found else None, "%.2f"), "0",
               None if not found else (max(found) < 0.01 and missing == 0)))
copied = [max(counter("BM_Container", n, cb, "copied") or 0, counter("BM_Container", n, cb, "moved") or 0)
          for n in NS for cb in SIZES if run("BM_Container", n, cb)]
checks.append(("bytes copied per block (plain in, direct out), worst", fmt(max(copied) if copied else None), "0",
               None if not copied else max(copied) == 0))

per_byte = []
plateau = cpu("BM_PerByte", 4, 256 << 10)
mplateau = cpu("BM_Memcpy", 4, 256 << 10)
worst = None
for cb in PER_BYTE:
    c = cpu("BM_PerByte", 4, cb)
    m = cpu("BM_Memcpy", 4, cb)
    dev = None if c is None or plateau is None else (c / cb) / (plateau / (256 << 10)) - 1
    mdev = None if m is None or mplateau is None else (m / cb) / (mplateau / (256 << 10)) - 1
    # What the caches give or take from memcpy at a block size they give or
    # take from the container too, and a cost below the plateau is no fault:
    # the check is on the container's rise beyond memcpy's.
    rdev = None if dev is None or mdev is None else (1 + dev) / (1 + mdev) - 1
    if rdev is not None and cb >= 64 << 10:
        worst = rdev if worst is None or rdev > worst else worst
    per_byte.append((cb, fmt(div(c, cb), "%.4f"), fmt(div(m, cb), "%.4f"), fmt(div(m, c), "%.2f"),
                     "-" if dev is None else "%+.1f %%" % (100 * dev),
                     "-" if mdev is None else "%+.1f %%" % (100 * mdev),
                     "-" if rdev is None else "%+.1f %%" % (100 * rdev),
                     fmt(counter("BM_PerByte", 4, cb, "allocs"), "%.2f")))
checks.append(("cost per byte rise over 256 KiB beyond memcpy's, 64 KiB..4 MiB, worst", "-" if worst is None else
               "%+.1f %%" % (100 * worst), "<= +10 %", None if worst is None else worst <= 0.10))

packed = []
for n in (1, 4):
    for cb in PACKED:
        c, m = cpu("BM_ContainerPacked", n, cb), cpu("BM_MemcpyPacked", n, cb)
        packed.append((n, cb, fmt(c), fmt(m), fmt(div(m, c), "%.2f"),
                       fmt(counter("BM_ContainerPacked", n, cb, "allocs"), "%.2f"),
                       fmt(counter("BM_ContainerPacked", n, cb, "asks"), "%.2f"),
                       fmt(counter("BM_ContainerPacked", n, cb, "copied")),
                       fmt(counter("BM_ContainerPacked", n, cb, "moved")),
                       fmt(counter("BM_ContainerPacked", n, cb, "out_in"), "%.3f")))


def table(title, header, body):
    print(title)
    widths = [max(len(str(x)) for x in col) for col in zip(header, *body)] if body else [len(h) for h in header]
    print("  " + "  ".join(str(h).rjust(w) for h, w in zip(header, widths)))
    for r in body:
        print("  " + "  ".join(str(x).rjust(w) for x, w in zip(r, widths)))
    print()


table("Container of N copy DMOs, 16-bit stereo (times: CPU ns per block, fastest repetition; Ir: callgrind; "
      "allocs: operator new + task memory; copied: the container's counter; moved: from buffer identity; per block)", hdr, rows)
table("Cost per byte at N=4 (ns/B)", ("block", "container", "memcpy", "of memcpy", "vs 256 KiB", "memcpy vs 256 KiB", "beyond memcpy's", "allocs"), per_byte)
table("Packed 24-bit in and out (memcpy: widen in, N copies, pack out, as copies of the wider side)",
      ("N", "block", "cont ns", "memcpy ns", "of memcpy", "allocs", "asks/DMO", "copied", "moved", "out/in"),
      packed)

def share(whole, part):
    return None if whole is None or part is None or whole == 0 else 100 * (whole - part) / whole


if host:
    th, tc, td = host.get("host"), host.get("copy"), host.get("hand")
    body = [("host: container with gain + delay", fmt(th, "%.3f s"), ""),
            ("libsndfile read + write alone", fmt(tc, "%.3f s"), ""),
            ("libsndfile + gain + delay by hand", fmt(td, "%.3f s"), ""),
            ("container's share of the host's time", fmt(None if th is None or td is None else 100 * (th - td) / th,
                                                         "%.1f %%"), "(host - by hand) / host"),
            ("container + DMOs' share", fmt(None if th is None or tc is None else 100 * (th - tc) / th, "%.1f %%"),
             "(host - libsndfile) / host"),
            ("container's share in instructions", fmt(share(host.get("ir_host"), host.get("ir_hand")), "%.1f %%"),
             "callgrind, (host - by hand) / host"),
            ("host output equals by-hand output", {1.0: "yes", 0.0: "NO"}.get(host.get("same"), "-"), "")]
    table("Host's main job, 10-minute 48 kHz 16-bit stereo file (best of 3)", ("", "figure", "how"), body)

table("Targets", ("what", "figure", "target", ""), [(w, f, t, judge(ok)) for w, f, t, ok in checks])
