#!/usr/bin/env python3
"""Turns the outputs of one benchmark run into the results table.

usage: report.py RESULTS_DIR OUTPUT_MD COMMAND
       report.py --compare RESULTS_DIR RESULTS_DIR...
       report.py --rows JSONL OUTPUT_MD

RESULTS_DIR holds codec.json and stream.json (Google Benchmark JSON) and
*.jsonl files of the bench programs (one JSON object per line, see
bench/kit.h; frame.jsonl and stages.jsonl also hold the per-stage lines of
the receive path, codec_counts.jsonl the instructions per codec call). The table goes to standard output and, with the notes
around it, to OUTPUT_MD; the plots (gnuplot, when installed) go next to
OUTPUT_MD as perf-*.png.

With --compare, the ratios of several runs side by side, each against the
median of the runs, and whether every one is within 20 % of it; exit status 1
when one is not.

With --rows, the rows of one bench program run on its own (JSONL, e.g.
natter_bench_cluster's output) replace the same rows of the table already in
OUTPUT_MD, or are added after the last cluster row (at the end of the table
when there is none); every other row stays as it is.
"""
import datetime
import glob
import json
import os
import platform
import re
import statistics
import shutil
import subprocess
import sys


def fmt(x):
    if x == 0:
        return "0"
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    if abs(x) >= 0.1:
        return f"{x:.2f}"
    return f"{x:.2g}"


def medians(path):
    """name -> benchmark entry, from the median aggregates (or single runs),
    and the run's context."""
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("run_type") == "iteration" and name in out:
            continue
        out[name] = b
    return out, data.get("context", {})


def repetitions(results, stem, field):
    """name -> field of every single repetition, over STEM.json and the same
    benchmarks run again at the end of the run (STEM-late.json), in order."""
    out = {}
    for name in (f"{stem}.json", f"{stem}-late.json"):
        path = os.path.join(results, name)
        if not os.path.exists(path):
            continue
        with open(path) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "iteration" and not b.get("error_occurred"):
                out.setdefault(b.get("run_name", b["name"]), []).append(b.get(field, 0.0))
    return out


SIZES = [(16, "16 B"), (32, "32 B"), (64, "64 B"), (128, "128 B"), (256, "256 B"), (1024, "1 KiB"),
         (4096, "4 KiB"), (64 << 10, "64 KiB"), (1 << 20, "1 MiB"), (64 << 20, "64 MiB")]
# Sizes with a row in the main table, and their target against modp_b64.
TABLE_SIZES = {16: ">= 1.5", 32: ">= 1.5", 64: ">= 1.5", 128: ">= 1.5", 4096: ">= 1.5", 64 << 20: ">= 1.5"}


def spread(values):
    if not values:
        return ""
    return f"{fmt(min(values))}-{fmt(max(values))} ({len(values)} runs)"


def codec_rows(results):
    rows, detail, curves = [], [], {}
    path = os.path.join(results, "codec.json")
    if not os.path.exists(path):
        return rows, detail, curves
    bench, context = medians(path)
    reps = repetitions(results, "codec", "bytes_per_second")
    active = context.get("natter_codec_path", "?")
    counts = codec_counts(results)

    # The best repetition of each: this machine runs a short call at one of
    # two speeds, about 1.7x apart, for seconds to minutes at a time (both contenders
    # alike, but not by the same factor), so a median of repetitions lands
    # anywhere between the two. The best of many short repetitions spread
    # over the run is the fast speed, which every run sees.
    def rate(name, size):
        values = reps.get(f"BM_{name}/{size}")
        if values:
            return max(values) / 1e9
        b = bench.get(f"BM_{name}/{size}")
        return b["bytes_per_second"] / 1e9 if b else 0.0

    def ratios(a, b, size):
        # Repetition i of one against repetition i of the other: the random
        # interleaving puts them near each other in time.
        xs, ys = reps.get(f"BM_{a}/{size}", []), reps.get(f"BM_{b}/{size}", [])
        return [x / y for x, y in zip(xs, ys) if y]

    for direction, verb in (("Encode", "SixBitEncode"), ("Decode", "SixBitDecode")):
        for size, label in SIZES:
            natter = rate(f"{direction}_Natter", size)
            modp = rate(f"{direction}_Modp", size)
            ratio = natter / modp if modp else 0
            curves.setdefault(direction, []).append((size, natter, modp, rate("Copy_Memcpy", size)))
            detail.append((f"{direction.lower()} {label}", natter, rate(f"{direction}_NatterPortable", size), modp,
                           rate(f"{direction}_OpenSSL", size), rate("Copy_Memcpy", size)))
            if size not in TABLE_SIZES:
                continue
            target = TABLE_SIZES[size]
            note = ""
            if ratio < 1.5:
                count = counts.get((direction.lower(), size))
                note = ("timed on a shared machine, the spread shows how far single repetitions move")
                if count:
                    note = (f"a call of {label} is mostly its fixed part (the room check, the call through the "
                            f"active path's pointer, the partial group and the NUL): {count[0]} instructions per "
                            f"call against modp_b64's {count[1]} ({count[1] / count[0]:.2f}x), callgrind, loop "
                            f"included; " + note)
            rows.append({
                "figure": f"{verb} ({active}), {label} of binary data",
                "value": natter, "unit": "GB/s",
                "anchor": f"modp_b64_{direction.lower()}", "anchor_value": modp,
                "ratio_note": "natter / modp_b64", "ratio": ratio, "target": target,
                "met": (1 if ratio >= 1.5 else 0) if target else -1,
                "spread": spread(ratios(f"{direction}_Natter", f"{direction}_Modp", size)),
                "note": note,
            })
    return rows, detail, curves


def codec_counts(results):
    """(direction, size) -> (natter instructions, modp_b64 instructions) per call."""
    return {(r["direction"], r["size"]): (r["natter"], r["modp"])
            for r in jsonl_lines(results, "codec_counts.jsonl") if "direction" in r}


def codec_count_table(results):
    counts = codec_counts(results)
    if not counts:
        return "(codec instructions not counted)"
    sizes = sorted({size for _, size in counts})
    lines = ["| instructions per call | " + " | ".join(f"{size} B" for size in sizes) + " |",
             "|---|" + "---|" * len(sizes)]
    for direction in ("encode", "decode"):
        for who, index in (("natter", 0), ("modp_b64", 1)):
            cells = [str(counts[(direction, size)][index]) if (direction, size) in counts else "" for size in sizes]
            lines.append(f"| {direction}, {who} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def stream_rows(results):
    path = os.path.join(results, "stream.json")
    if not os.path.exists(path):
        return []
    bench, context = medians(path)
    # The shortest repetition of each, at the start of the run and at its
    # end: a 128 KiB frame takes a few microseconds, and a repetition at the
    # machine's slow speed moves the growth ratio by half.
    times = repetitions(results, "stream", "real_time")

    def t(name, size):
        key = f"BM_{name}/{size}"
        if times.get(key):
            return min(times[key])
        b = bench.get(key)
        return b["real_time"] if b else 0.0

    # From two reads (128 KiB) to sixteen (1 MiB): a 64 KiB frame comes in one
    # read and is scanned where it lies, without any copy, a different case.
    small, large = 128 << 10, 1 << 20
    growth = t("LongFrameIn64KiBReads", large) / t("LongFrameIn64KiBReads", small)
    anchor = t("AppendIn64KiBReads", large) / t("AppendIn64KiBReads", small)
    ratio = growth / anchor if anchor else 0
    per_byte = t("LongFrameIn64KiBReads", large) / large
    one_read = t("LongFrameIn64KiBReads", 64 << 10) / (64 << 10)
    rows = [scan_row(results, bench, context)] if "BM_ScanChatFrames_Active" in bench else []
    return rows + [{
        "figure": "one frame in 64 KiB reads: time of a 1 MiB frame / time of a 128 KiB frame "
                  f"(size x8; {per_byte:.3f} ns per byte at 1 MiB, {one_read:.3f} for 64 KiB in one read)",
        "value": growth, "unit": "x", "anchor": "the same bytes appended in the same reads to a doubling buffer",
        "anchor_value": anchor, "ratio_note": "receive growth / append growth", "ratio": ratio,
        "target": "<= 1.5 (linear)", "met": 1 if ratio <= 1.5 else 0,
    }]


def filter_rows(results):
    """The word filter: a 100-byte text against 10,000 words (CPU time, the
    best repetition), and building the automaton of 100,000 words."""
    path = os.path.join(results, "filter.json")
    if not os.path.exists(path):
        return []
    cpu = repetitions(results, "filter", "cpu_time")

    def best(name):
        values = cpu.get(f"BM_{name}")
        return min(values) if values else 0.0

    check = best("Check100ByteText10000Words")
    load = best("Load100000Words")
    return [{
        "figure": "word filter: a 100-byte GBK text checked against 10,000 words (one pass, no word met)",
        "value": check, "unit": "ns CPU", "target": "< 1000 ns", "met": 1 if 0 < check < 1000 else 0,
    }, {
        "figure": "word filter: building the automaton of 100,000 words (a reload)",
        "value": load, "unit": "ms CPU",
    }]


def scan_row(results, bench, context):
    """The frame scanner and header decode on the scan path this build and
    processor run (the best repetition), against the portable path."""
    reps = repetitions(results, "stream", "bytes_per_second")

    def rate(name):
        values = reps.get(f"BM_{name}")
        if values:
            return max(values) / 1e9
        b = bench.get(f"BM_{name}")
        return b["bytes_per_second"] / 1e9 if b else 0.0

    active = context.get("natter_scan_path", "?")
    scan, portable = rate("ScanChatFrames_Active"), rate("ScanChatFrames_Portable")
    return {
        "figure": f"frame scan and header decode on the active scan path ({active}), a 64 KiB read of "
                  "72-byte chat frames",
        "value": scan, "unit": "GB/s", "anchor": "the portable scan path", "anchor_value": portable,
        "ratio_note": f"{active} / portable", "ratio": scan / portable if portable else 0,
        "target": "", "met": -1,
    }


def jsonl_lines(results, name):
    lines = []
    path = os.path.join(results, name)
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line.startswith("{"):
                    lines.append(json.loads(line))
    return lines


def jsonl_rows(results, name):
    return [r for r in jsonl_lines(results, name) if "figure" in r]


def median_pass_rows(results, name):
    """The rows of a program run in several passes (NAME.jsonl, NAME-2.jsonl,
    ...): of every row, the pass with the median ratio (value, where it has
    no ratio), its spread followed by the ratios of all passes."""
    stem = name[:-len(".jsonl")]
    passes = [jsonl_rows(results, name)]
    passes += [jsonl_rows(results, f"{stem}-{i}.jsonl") for i in range(2, 10)
               if os.path.exists(os.path.join(results, f"{stem}-{i}.jsonl"))]
    passes = [p for p in passes if p]
    if len(passes) < 2:
        return passes[0] if passes else []
    rows = []
    for index, first in enumerate(passes[0]):
        same = [p[index] for p in passes if index < len(p) and row_key(p[index]["figure"]) == row_key(first["figure"])]
        field = "ratio" if first.get("ratio_note") else "value"
        same.sort(key=lambda r: r.get(field, 0))
        chosen = dict(same[(len(same) - 1) // 2])
        chosen["spread"] = ((chosen.get("spread") or "") + "; passes: " +
                            ", ".join(fmt(r.get(field, 0)) for r in same)).lstrip("; ")
        rows.append(chosen)
    return rows


def table(rows):
    lines = ["| figure | value | anchor | anchor value | ratio | spread of the ratio | target | met |",
             "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        met = {1: "yes", 0: "**no**", -1: ""}[r.get("met", -1)]
        anchor_value = f"{fmt(r['anchor_value'])} {r['unit']}" if r.get("anchor") else ""
        ratio = f"{fmt(r['ratio'])} ({r['ratio_note']})" if r.get("ratio_note") else ""
        lines.append(f"| {r['figure']} | {fmt(r['value'])} {r['unit']} | {r.get('anchor', '')} | {anchor_value} "
                     f"| {ratio} | {r.get('spread', '')} | {r.get('target', '')} | {met} |")
    return "\n".join(lines)


STAGE_NAMES = {
    "scan": "frame scan (frames cut out of the read bytes)",
    "header": "header decode (16 characters)",
    "cycle": "receive cycle (the rest of a read kept for the next)",
    "text": "body split and text decode into textBuffer",
    "dispatch": "handler: roster lookup under its lock, callback slots, two host calls",
}


def stages(results):
    """[(stage, ns step, instructions step)] from frame.jsonl and stages.jsonl."""
    ns = {r["stage"]: r for r in jsonl_lines(results, "frame.jsonl") if "stage" in r}
    counts = {r["stage"]: r["instructions"] for r in jsonl_lines(results, "stages.jsonl") if "stage" in r}
    out, previous = [], 0
    for stage in STAGE_NAMES:
        if stage not in ns and stage not in counts:
            continue
        count = counts.get(stage)
        out.append((stage, ns.get(stage, {}).get("step", 0.0), None if count is None else count - previous,
                    ns.get(stage, {}).get("ns", 0.0), count))
        previous = count if count is not None else previous
    return out


def stage_table(rows):
    if not rows:
        return "(receive stages not measured)"
    lines = ["| stage | ns per frame (this stage) | instructions per frame (this stage) | ns so far | instructions so far |",
             "|---|---|---|---|---|"]
    for stage, step, count, total, count_total in rows:
        c = "" if count is None else f"{count:,}"
        ct = "" if count_total is None else f"{count_total:,}"
        lines.append(f"| {STAGE_NAMES[stage]} | {fmt(step)} | {c} | {fmt(total)} | {ct} |")
    return "\n".join(lines)


def loop_points(results):
    """[(loops, texts per second, p99 in us)] of natter_bench_server, by loop count."""
    points = {r["loops"]: (r["loops"], r["per_second"], r["p99_us"])
              for r in jsonl_lines(results, "server.jsonl") if "loops" in r and "clients" not in r}
    return [points[k] for k in sorted(points)]


def client_points(results):
    """{loops: [(clients, texts per second, p99 in us)]} of natter_bench_server, by number of clients."""
    points = {}
    for r in jsonl_lines(results, "server.jsonl"):
        if "clients" in r:
            points.setdefault(r["loops"], []).append((r["clients"], r["per_second"], r["p99_us"]))
    return {loops: sorted(p) for loops, p in points.items()}


def loops_name(n):
    return f"{n} loop" + ("" if n == 1 else "s")


def client_counts(clients):
    """The client counts measured, ascending, over every loop count."""
    return sorted({p[0] for points in clients.values() for p in points})


def client_table(clients):
    if not clients:
        return "(no run by number of clients)"
    series = sorted(clients)
    name = loops_name
    lines = ["| clients | " + " | ".join(f"{name(n)}: texts/s | {name(n)}: p99 (us)" for n in series) + " |",
             "|---|" + "---|---|" * len(series)]
    for count in client_counts(clients):
        cells = []
        for n in series:
            point = next((p for p in clients[n] if p[0] == count), None)
            cells += [fmt(point[1]), fmt(point[2])] if point else ["", ""]
        lines.append(f"| {count:,} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def plots(curves, stage_rows, outdir, loops=None, clients=None):
    """Draws the plots with gnuplot; returns the names of the files written."""
    if shutil.which("gnuplot") is None:
        print("report.py: gnuplot not found, no plots drawn", file=sys.stderr)
        return []
    written = []
    work = os.path.join(outdir, ".plot")
    os.makedirs(work, exist_ok=True)
    if curves:
        for direction, points in curves.items():
            with open(os.path.join(work, f"codec-{direction}.dat"), "w") as f:
                for size, natter, modp, copy in points:
                    f.write(f"{size} {natter} {modp} {copy}\n")
        png = os.path.join(outdir, "perf-codec.png")
        script = f"""
set terminal pngcairo size 900,520 font ",10" noenhanced
set output "{png}"
set xrange [12:100000000]
set title "six-bit codec throughput by input size (GB/s of binary data, medians)"
set logscale x 2
set logscale y 10
set xlabel "input size (bytes)"
set ylabel "GB/s"
set key outside right
set grid
set xtics ("16" 16, "64" 64, "256" 256, "1K" 1024, "4K" 4096, "64K" 65536, "1M" 1048576, "64M" 67108864)
plot "{work}/codec-Encode.dat" using 1:2 with linespoints lw 2 title "natter encode", \\
     "{work}/codec-Decode.dat" using 1:2 with linespoints lw 2 title "natter decode", \\
     "{work}/codec-Encode.dat" using 1:3 with linespoints dt 2 title "modp_b64 encode", \\
     "{work}/codec-Decode.dat" using 1:3 with linespoints dt 2 title "modp_b64 decode", \\
     "{work}/codec-Encode.dat" using 1:4 with lines dt 3 lc rgb "gray40" title "memcpy"
"""
        if run_gnuplot(script, work):
            written.append(png)
    if stage_rows:
        with open(os.path.join(work, "stages.dat"), "w") as f:
            for stage, step, count, _, _ in stage_rows:
                f.write(f"{stage} {step:.2f} {count if count is not None else 0}\n")
        png = os.path.join(outdir, "perf-receive-stages.png")
        script = f"""
set terminal pngcairo size 900,420 font ",10" noenhanced
set output "{png}"
set multiplot layout 1,2 title "receive path: cost per 72-byte chat frame, by stage"
set style data histograms
set style fill solid 0.7 border -1
set boxwidth 0.7
set grid ytics
set xtics rotate by -30
unset key
set title "instructions (callgrind)"
set yrange [0:*]
plot "{work}/stages.dat" using 3:xtic(1) lc rgb "#4060a0"
set title "ns of thread CPU time (median, loaded machine)"
plot "{work}/stages.dat" using 2:xtic(1) lc rgb "#a06040"
unset multiplot
"""
        if run_gnuplot(script, work):
            written.append(png)
    if loops:
        with open(os.path.join(work, "loops.dat"), "w") as f:
            for count, per_second, p99 in loops:
                f.write(f"{count} {per_second:.1f} {p99:.1f}\n")
        png = os.path.join(outdir, "perf-server-loops.png")
        script = f"""
set terminal pngcairo size 900,420 font ",10" noenhanced
set output "{png}"
set title "natter-server, 1,000 clients on loopback: texts delivered per second by event loops (--loops)"
set xlabel "event loops"
set xtics ({", ".join(str(p[0]) for p in loops)})
set xrange [0.5:{loops[-1][0] + 0.5}]
set ylabel "texts delivered per second"
set y2label "latency p99 (us)"
set yrange [0:*]
set y2range [0:*]
set y2tics
set ytics nomirror
set grid ytics
set key bottom right
set offsets 0, 0, graph 0.12, 0
plot "{work}/loops.dat" using 1:($1 * {loops[0][1] / loops[0][0]:.1f}) with lines dt 3 lc rgb "gray40" title "{loops[0][0]} loop's rate times the loops", \\
     "{work}/loops.dat" using 1:2 with linespoints lw 2 pt 7 title "texts per second", \\
     "{work}/loops.dat" using 1:2:(sprintf("%.0f", $2)) with labels offset 0,1 notitle, \\
     "{work}/loops.dat" using 1:3 axes x1y2 with linespoints dt 2 lw 2 title "p99 (right axis)"
"""
        if run_gnuplot(script, work):
            written.append(png)
    if clients:
        series = sorted(clients)
        for loops_count in series:
            with open(os.path.join(work, f"clients{loops_count}.dat"), "w") as f:
                for count, per_second, p99 in clients[loops_count]:
                    f.write(f"{count} {per_second:.1f} {p99:.1f}\n")
        counts = client_counts(clients)
        name = loops_name
        rate = ", \\\n     ".join(
            f'"{work}/clients{n}.dat" using 1:2 with linespoints lw 2 pt 7 title "{name(n)}"' for n in series)
        p99 = ", \\\n     ".join(
            f'"{work}/clients{n}.dat" using 1:3 with linespoints lw 2 pt 7 title "{name(n)}"' for n in series)
        png = os.path.join(outdir, "perf-server-clients.png")
        script = f"""
set terminal pngcairo size 900,760 font ",10" noenhanced
set output "{png}"
set multiplot layout 2,1 title "natter-server on loopback: every client keeps one text under way"
set logscale x
set xtics ({", ".join(str(c) for c in counts)})
set xrange [{counts[0] * 0.8}:{counts[-1] * 1.25}]
set grid
set key top left
set xlabel "clients"
set ylabel "texts delivered per second"
set yrange [0:*]
plot {rate}
set ylabel "latency p99 (us)"
set logscale y
set yrange [*:*]
plot {p99}
unset multiplot
"""
        if run_gnuplot(script, work):
            written.append(png)
    shutil.rmtree(work, ignore_errors=True)
    return written


def run_gnuplot(script, work):
    path = os.path.join(work, "plot.gp")
    with open(path, "w") as f:
        f.write(script)
    result = subprocess.run(["gnuplot", path], capture_output=True, text=True)
    if result.returncode != 0:
        print(f"report.py: gnuplot failed: {result.stderr}", file=sys.stderr)
        return False
    return True


def codec_table(detail):
    lines = ["| GB/s | natter (active path) | natter (portable) | modp_b64 | OpenSSL EVP | memcpy |",
             "|---|---|---|---|---|---|"]
    for name, *values in detail:
        lines.append(f"| {name} | " + " | ".join(fmt(v) for v in values) + " |")
    return "\n".join(lines)


def machine():
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores, {platform.system()} {platform.release()}"


def all_rows(results):
    """The rows of the main table, in its order, and the codec's detail and curves."""
    rows, detail, curves = codec_rows(results)
    rows += jsonl_rows(results, "alloc.jsonl")
    rows += median_pass_rows(results, "receive.jsonl")
    rows += jsonl_rows(results, "frame.jsonl")
    rows += jsonl_rows(results, "idle.jsonl")
    rows += jsonl_rows(results, "scale.jsonl")
    rows += stream_rows(results)
    rows += filter_rows(results)
    rows += jsonl_rows(results, "latency.jsonl")
    rows += jsonl_rows(results, "server.jsonl")
    rows += jsonl_rows(results, "cluster.jsonl")
    rows += jsonl_rows(results, "upgrade.jsonl")
    rows += jsonl_rows(results, "storm.jsonl")
    rows += jsonl_rows(results, "stall.jsonl")
    rows += jsonl_rows(results, "api.jsonl")
    return rows, detail, curves


def row_key(figure):
    """A row's name without what a run measured into it (the decimals some
    rows carry in their names), so that the same row of two runs matches."""
    return re.sub(r"\d+\.\d+", "#", figure)


def compare(dirs):
    runs = [{row_key(r["figure"]): r["ratio"] for r in all_rows(d)[0] if r.get("ratio_note")} for d in dirs]
    keys = list(dict.fromkeys(k for run in runs for k in run))
    apart = 0
    print("| ratio | " + " | ".join(f"run {i + 1}" for i in range(len(dirs))) + " | farthest from the median |")
    print("|---|" + "---|" * len(dirs) + "---|")
    for key in keys:
        values = [run.get(key) for run in runs]
        present = [v for v in values if v is not None]
        middle = statistics.median(present)
        farthest = max(abs(v / middle - 1) for v in present) if middle else 0.0
        mark = "" if farthest <= 0.2 and len(present) == len(runs) else " **"
        apart += 1 if mark else 0
        cells = " | ".join(fmt(v) if v is not None else "-" for v in values)
        print(f"| {key} | {cells} | {farthest * 100:.0f} %{mark} |")
    # How fast the machine itself was in each run: a run at its slow speed
    # moves the ratios of code that runs out of the first-level cache.
    speeds = [machine_speed(d) for d in dirs]
    if any(speeds):
        print("| (the machine: memcpy of 128 B in GB/s, best repetition) | "
              + " | ".join(fmt(v) if v else "-" for v in speeds) + " | |")
    print()
    print(f"{len(keys) - apart} of {len(keys)} ratios within 20 % of their median in every run")
    return 1 if apart else 0


def machine_speed(results):
    """The codec run's best memcpy of 128 B, GB/s (0 when not run)."""
    return max(repetitions(results, "codec", "bytes_per_second").get("BM_Copy_Memcpy/128", [0.0])) / 1e9


def merge_rows(jsonl, output):
    """Puts the rows of one program's run into the table of OUTPUT_MD."""
    rows = jsonl_rows(os.path.dirname(os.path.abspath(jsonl)), os.path.basename(jsonl))
    if not rows:
        sys.exit(f"report.py: no rows in {jsonl}")
    with open(output) as f:
        lines = f.read().split("\n")
    new_lines = table(rows).split("\n")[2:]
    keys = [row_key(r["figure"]) for r in rows]

    def key_of(line):
        cells = line.split(" | ")
        return row_key(cells[0][2:]) if line.startswith("| ") and len(cells) > 1 else None

    header = next(i for i, line in enumerate(lines) if line.startswith("| figure | value |"))
    end = header + 2
    while end < len(lines) and lines[end].startswith("| "):
        end += 1
    kept = [line for line in lines[header + 2:end] if key_of(line) not in keys]
    cluster = [i for i, line in enumerate(kept) if line.startswith("| natter cluster") or line.startswith("| cluster,")]
    at = cluster[-1] + 1 if cluster else len(kept)
    merged = kept[:at] + new_lines + kept[at:]
    lines[header + 2:end] = merged
    # The list of missed targets names this program's rows as they are now.
    missed = [r for r in rows if r.get("met") == 0]
    text = "\n".join(lines)
    for r in rows:
        text = re.sub(r"\n- " + re.escape(r["figure"]) + r"[^\n]*", "", text)
    if missed:
        entries = "\n".join(f"- {r['figure']}: {fmt(r['value'])} {r['unit']}"
                            + (f", ratio {fmt(r['ratio'])}" if r.get("ratio_note") else "")
                            + f", target {r['target']}" + (f". Why: {r['note']}." if r.get("note") else "")
                            for r in missed)
        if "\n- none\n" in text:
            text = text.replace("\n- none\n", "\n" + entries + "\n", 1)
        else:
            # After the last entry of the list of missed targets.
            lines = text.split("\n")
            start = next((i for i, line in enumerate(lines) if line.startswith("Targets missed in this run")), None)
            if start is not None:
                at = start + 2
                while at < len(lines) and lines[at].startswith("- "):
                    at += 1
                lines[at:at] = entries.split("\n")
                text = "\n".join(lines)
    with open(output, "w") as f:
        f.write(text)
    print(table(rows))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--compare":
        sys.exit(compare(sys.argv[2:]))
    if len(sys.argv) == 4 and sys.argv[1] == "--rows":
        merge_rows(sys.argv[2], sys.argv[3])
        return
    results, output, command = sys.argv[1], sys.argv[2], sys.argv[3]
    rows, detail, curves = all_rows(results)
    stage_rows = stages(results)
    total = stage_rows[-1][4] if stage_rows and stage_rows[-1][0] == "dispatch" else None
    for r in rows:
        if total is not None and r["figure"].startswith("receive path: worker CPU per 72-byte chat frame"):
            r["note"] = ((r.get("note") or "the time per frame moves with the machine's load")
                         + f"; callgrind counts {total:,} instructions per frame for the same work")

    main_table = table(rows)
    print(main_table)
    if detail:
        print()
        print(codec_table(detail))
    print()
    print(stage_table(stage_rows))
    missed = [r for r in rows if r.get("met") == 0]
    print()
    print(f"{len([r for r in rows if r.get('met') == 1])} targets met, {len(missed)} missed")
    written = plots(curves, stage_rows, os.path.dirname(os.path.abspath(output)), loop_points(results),
                    client_points(results))
    for png in written:
        print(f"plot: {png}")

    template_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "performance.md.in")
    with open(template_path) as f:
        template = f.read()
    # A program that failed in this run: its figures are missing, not met.
    programs = {"alloc.jsonl": "natter_bench_plugin alloc", "receive.jsonl": "natter_bench_plugin receive",
                "frame.jsonl": "natter_bench_frame time", "idle.jsonl": "natter_bench_plugin idle",
                "scale.jsonl": "natter_bench_plugin scale", "latency.jsonl": "natter_bench_latency",
                "server.jsonl": "natter_bench_server", "cluster.jsonl": "natter_bench_cluster",
                "upgrade.jsonl": "natter_bench_upgrade", "storm.jsonl": "natter_bench_storm",
                "stall.jsonl": "natter_bench_stall",
                "api.jsonl": "natter_bench_api"}
    absent = [f"- `{name}`: no figures in this run (the program failed; `scripts/bench.sh` prints its error)"
              for file, name in programs.items() if not jsonl_rows(results, file)]
    missed_text = "\n".join(f"- {r['figure']}: {fmt(r['value'])} {r['unit']}"
                            + (f", ratio {fmt(r['ratio'])}" if r.get("ratio_note") else "")
                            + f", target {r['target']}"
                            + (f". Why: {r['note']}." if r.get("note") else "")
                            for r in missed) or "- none"
    if absent:
        missed_text += "\n" + "\n".join(absent)
    text = (template.replace("@COMMAND@", command)
            .replace("@DATE@", datetime.date.today().isoformat())
            .replace("@MACHINE@", machine())
            .replace("@LOAD@", load())
            .replace("@TABLE@", main_table)
            .replace("@CODEC_TABLE@", codec_table(detail) if detail else "(codec benchmark not run)")
            .replace("@CODEC_COUNT_TABLE@", codec_count_table(results))
            .replace("@STAGE_TABLE@", stage_table(stage_rows))
            .replace("@CLIENT_TABLE@", client_table(client_points(results)))
            .replace("@MISSED@", missed_text))
    with open(output, "w") as f:
        f.write(text)


def load():
    try:
        with open("/proc/loadavg") as f:
            return f.read().split()[0]
    except OSError:
        return "?"


if __name__ == "__main__":
    main()
