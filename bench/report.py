#!/usr/bin/env python3
"""Turns the raw figures of bench/run.sh into the results table and the plot data.

Usage: report.py RAW_DIR RESULTS_DIR

RAW_DIR holds, per target NAME (KIND-PLACE-SIZE), hyperfine's JSON of every
round (NAME.roundN.json), the output of /usr/bin/time -v per command
(NAME.COMMAND.time), and optionally dos.txt from the DOS scan. Writes
RESULTS_DIR/results.md and RESULTS_DIR/results.tsv.
"""
import datetime
import glob
import json
import os
import platform
import re
import statistics
import subprocess
import sys

COMMANDS = ["qvupgrade", "read", "cat", "grep", "rg"]
KIND_TEXT = {
    "nostar": 'random bytes, no "*"',
    "random": 'random bytes (a "*" every 256)',
}
PLACE_TEXT = {"end": "at the end", "none": "none"}
GiB = 1 << 30
MiB = 1 << 20

# The targets of the scan.
MAX_RATIO_TO_CAT = 1.15
MAX_RSS_KIB = 4096
RSS_NOISE_KIB = 128
DOS_MAX_SECONDS = 0.1


def size_text(size):
    return f"{size // GiB} GiB" if size >= GiB else f"{size // MiB} MiB"


def version(command):
    try:
        out = subprocess.run(command, capture_output=True, text=True, check=False).stdout
        return out.splitlines()[0].strip() if out else "?"
    except OSError:
        return "?"


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def load(raw):
    """{(kind, place, size): {command: [seconds, ...]}} and the peak RSS."""
    times = {}
    rounds = {}  # key: [{command: median of the round}, ...]
    for path in sorted(glob.glob(os.path.join(raw, "*.round*.json"))):
        name = os.path.basename(path).split(".round")[0]
        kind, place, size = name.split("-")
        key = (kind, place, int(size))
        with open(path, encoding="utf-8") as f:
            results = json.load(f)["results"]
        for result in results:
            times.setdefault(key, {}).setdefault(result["command"], []).extend(result["times"])
        rounds.setdefault(key, []).append({r["command"]: statistics.median(r["times"]) for r in results})
    rss = {}
    for path in glob.glob(os.path.join(raw, "*.time")):
        name, command, _ = os.path.basename(path).rsplit(".", 2)
        kind, place, size = name.split("-")
        with open(path, encoding="utf-8", errors="replace") as f:
            peaks = re.findall(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
        if peaks:
            rss[(kind, place, int(size), command)] = max(int(p) for p in peaks)
    return times, rounds, rss


def load_dos(raw):
    """The DOS scan's figures: key = value lines, or None where it did not run."""
    path = os.path.join(raw, "dos.txt")
    if not os.path.exists(path):
        return None
    figures = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line:
                k, v = line.split("=", 1)
                figures[k.strip()] = v.strip()
    return figures


def main():
    raw, out = sys.argv[1], sys.argv[2]
    times, rounds, rss = load(raw)
    if not times:
        sys.exit("report.py: no figures in " + raw)
    medians = {key: {c: statistics.median(t) * 1000 for c, t in cmds.items()} for key, cmds in times.items()}
    # The ratio to cat: the median of the ratios of the rounds, in each of
    # which the commands ran back to back, so that a slow spell of the
    # machine weighs on both sides of a ratio alike.
    ratios = {
        key: {c: statistics.median(r[c] / r["cat"] for r in rs) for c in rs[0] if c != "cat"}
        for key, rs in rounds.items()
    }
    runs = {key: min(len(t) for t in cmds.values()) for key, cmds in times.items()}
    commands = [c for c in COMMANDS if any(c in m for m in medians.values())]
    keys = sorted(medians, key=lambda k: (k[2], k[0], k[1] != "end"))

    lines = []
    lines.append("# Scan benchmark")
    lines.append("")
    lines.append(
        "Made by `bench/run.sh`: medians of every run of each command on a warm page cache "
        "(ms); the ratio to `cat FILE > /dev/null`, the median of the ratios of rounds in which "
        "every command ran back to back, each round started by the next command in turn; and "
        "the peak RSS "
        "(`/usr/bin/time -v`, KiB). `qvupgrade` runs with the screen to /dev/null and the "
        "files put back before every run; `read` is `bench_target read FILE`: the file read as "
        "qvupgrade reads it, through a page-aligned 1 MiB buffer, and searched for every `*` "
        "with the C library's memchr, on the targets without `*` the floor of any scan through "
        "read(2); `grep` is `LC_ALL=C grep -obaF -m1 '***'`, `rg` is `rg -obaF -m1 '***'`."
    )
    lines.append("")
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    lines.append(
        f"Run {when}, program at commit {version(['git', 'rev-parse', '--short', 'HEAD'])}. "
        f"Machine: {cpu_model()}, {os.cpu_count()} CPUs, Linux {platform.release()}; "
        f"{version(['cat', '--version'])}; {version(['grep', '--version'])}; "
        f"{version(['rg', '--version'])}; {version(['hyperfine', '--version'])}."
    )
    lines.append("")
    head = ["target", "tag", "size", "runs"] + [f"{c} ms" for c in commands]
    head += [f"{c} / cat" for c in commands if c != "cat"]
    head += [f"{c} RSS" for c in commands]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "|".join(["---"] * 3 + ["---:"] * (len(head) - 3)) + "|")
    tsv = ["# kind\tplace\tsize_mib\t" + "\t".join(commands)]
    for key in keys:
        kind, place, size = key
        m = medians[key]
        row = [KIND_TEXT[kind], PLACE_TEXT[place], size_text(size), str(runs[key])]
        row += [f"{m[c]:.1f}" if c in m else "-" for c in commands]
        row += [f"{ratios[key][c]:.2f}" if c in ratios[key] else "-" for c in commands if c != "cat"]
        row += [str(rss.get((kind, place, size, c), "-")) for c in commands]
        lines.append("| " + " | ".join(row) + " |")
        tsv.append(f"{kind}\t{place}\t{size / MiB:g}\t" + "\t".join(f"{m.get(c, float('nan')):.3f}" for c in commands))

    # The targets, where the figures for them were taken.
    checks = []
    for kind in ("nostar", "random"):
        key = (kind, "end", GiB)
        if key in medians:
            ratio = ratios[key]["qvupgrade"]
            checks.append((f"1 GiB, tag at the end, {KIND_TEXT[kind]}: qvupgrade / cat = {ratio:.2f}, "
                           f"at most {MAX_RATIO_TO_CAT}", ratio <= MAX_RATIO_TO_CAT))
    key = ("random", "end", GiB)
    if key in medians and "grep" in medians[key]:
        qv, grep = medians[key]["qvupgrade"], medians[key]["grep"]
        checks.append((f"1 GiB, tag at the end, {KIND_TEXT['random']}: qvupgrade {qv:.1f} ms "
                       f"ahead of grep -m1 {grep:.1f} ms", qv < grep))
    qv_rss = {}
    for (kind, place, size, command), peak in rss.items():
        if command == "qvupgrade":
            qv_rss.setdefault(size, []).append(peak)
    if qv_rss:
        peak = max(max(v) for v in qv_rss.values())
        checks.append((f"qvupgrade peak RSS {peak} KiB, at most {MAX_RSS_KIB} KiB", peak <= MAX_RSS_KIB))
        small, large = min(qv_rss), max(qv_rss)
        if small != large:
            # "The same" allows for the few pages that the C library's
            # start-up touches differently from one run to the next.
            same = abs(max(qv_rss[large]) - max(qv_rss[small])) <= RSS_NOISE_KIB
            checks.append((f"qvupgrade peak RSS at {size_text(small)}: {max(qv_rss[small])} KiB, "
                           f"at {size_text(large)}: {max(qv_rss[large])} KiB: the same "
                           f"(within {RSS_NOISE_KIB} KiB)", same))
    dos = load_dos(raw)
    dos_lines = []
    if dos is not None and "seconds" in dos:
        seconds = float(dos["seconds"])
        size = int(dos.get("size", "0"))
        checks.append((f"DOS: scan of a {size // 1024} KiB target inside DOSBox: {seconds:.3f} s "
                       f"of DOSBox time, under {DOS_MAX_SECONDS} s", seconds < DOS_MAX_SECONDS))
        dos_lines = [
            "",
            f"DOS: `QVUPG.COM` inside DOSBox (cycles={dos.get('cycles', '?')}), tag-less targets of "
            f"{size // 1024} KiB, the whole run timed by the BIOS tick count (DOSBox time), mean of "
            f"{dos.get('runs', '?')} runs:",
            "",
            "| target | seconds |",
            "|---|---:|",
            f"| {KIND_TEXT['random']} | {seconds:.3f} |",
            f"| {KIND_TEXT['nostar']} | {float(dos.get('seconds_nostar', 'nan')):.3f} |",
            f"| a 201-byte target (the fixed cost of a run) | {float(dos.get('seconds_fixed', 'nan')):.3f} |",
        ]
    elif dos is not None:
        checks.append((f"DOS: {dos.get('note', 'no figure')}", False))
    if checks:
        lines.append("")
        lines.append("Targets:")
        lines.append("")
        for text, ok in checks:
            lines.append(f"- {'met' if ok else 'MISSED'}: {text}")

    lines += dos_lines
    with open(os.path.join(out, "results.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(out, "results.tsv"), "w", encoding="utf-8") as f:
        f.write("\n".join(tsv) + "\n")
    # The plot's data: one block per kind and place, sizes ascending, in the
    # order that bench/plot.gp expects; a missing block stays empty.
    with open(os.path.join(out, "plot.dat"), "w", encoding="utf-8") as f:
        f.write("# size_mib " + " ".join(COMMANDS) + "\n")
        for kind in ("nostar", "random"):
            for place in ("end", "none"):
                f.write(f"# {kind} {place}\n")
                for key in sorted(k for k in medians if k[0] == kind and k[1] == place):
                    m = medians[key]
                    f.write(f"{key[2] / MiB:g} " + " ".join(f"{m[c]:.3f}" if c in m else "NaN" for c in COMMANDS) + "\n")
                f.write("\n\n")


if __name__ == "__main__":
    main()
