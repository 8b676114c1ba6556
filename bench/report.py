#!/usr/bin/env python3
"""Turns the outputs of one benchmark run into the results table.

usage: report.py RESULTS_DIR OUTPUT_MD COMMAND

RESULTS_DIR holds codec.json and stream.json (Google Benchmark JSON) and
*.jsonl files of the bench programs (one JSON object per line, see
bench/kit.h). The table goes to standard output and, with the notes around
it, to OUTPUT_MD.
"""
import datetime
import glob
import json
import os
import platform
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
    """name -> bytes_per_second, from the median aggregates (or single runs)."""
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "iteration" and name in out:
            continue
        out[name] = b
    return out, data.get("context", {})


SIZES = [(64, "64 B"), (4096, "4 KiB"), (64 << 20, "64 MiB")]


def codec_rows(results):
    rows, detail = [], []
    path = os.path.join(results, "codec.json")
    if not os.path.exists(path):
        return rows, detail
    bench, context = medians(path)
    active = context.get("natter_codec_path", "?")

    def rate(name, size):
        b = bench.get(f"BM_{name}/{size}")
        return b["bytes_per_second"] / 1e9 if b else 0.0

    for direction, verb in (("Encode", "SixBitEncode"), ("Decode", "SixBitDecode")):
        for size, label in SIZES:
            natter = rate(f"{direction}_Natter", size)
            modp = rate(f"{direction}_Modp", size)
            ratio = natter / modp if modp else 0
            target = ">= 1.5" if size != 64 else ""
            rows.append({
                "figure": f"{verb} ({active}), {label} of binary data",
                "value": natter, "unit": "GB/s",
                "anchor": f"modp_b64_{direction.lower()}", "anchor_value": modp,
                "ratio_note": "natter / modp_b64", "ratio": ratio, "target": target,
                "met": (1 if ratio >= 1.5 else 0) if target else -1,
            })
            detail.append((f"{direction.lower()} {label}", natter, rate(f"{direction}_NatterPortable", size), modp,
                           rate(f"{direction}_OpenSSL", size), rate("Copy_Memcpy", size)))
    return rows, detail


def stream_rows(results):
    path = os.path.join(results, "stream.json")
    if not os.path.exists(path):
        return []
    bench, _ = medians(path)

    def t(name, size):
        b = bench.get(f"BM_{name}/{size}")
        return b["real_time"] if b else 0.0

    # From two reads (128 KiB) to sixteen (1 MiB): a 64 KiB frame comes in one
    # read and is scanned where it lies, without any copy, a different case.
    small, large = 128 << 10, 1 << 20
    growth = t("LongFrameIn64KiBReads", large) / t("LongFrameIn64KiBReads", small)
    anchor = t("AppendIn64KiBReads", large) / t("AppendIn64KiBReads", small)
    ratio = growth / anchor if anchor else 0
    per_byte = t("LongFrameIn64KiBReads", large) / large
    one_read = t("LongFrameIn64KiBReads", 64 << 10) / (64 << 10)
    return [{
        "figure": "one frame in 64 KiB reads: time of a 1 MiB frame / time of a 128 KiB frame "
                  f"(size x8; {per_byte:.3f} ns per byte at 1 MiB, {one_read:.3f} for 64 KiB in one read)",
        "value": growth, "unit": "x", "anchor": "the same bytes appended in the same reads to a doubling buffer",
        "anchor_value": anchor, "ratio_note": "receive growth / append growth", "ratio": ratio,
        "target": "<= 1.5 (linear)", "met": 1 if ratio <= 1.5 else 0,
    }]


def jsonl_rows(results, name):
    rows = []
    path = os.path.join(results, name)
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line.startswith("{"):
                    rows.append(json.loads(line))
    return rows


def table(rows):
    lines = ["| figure | value | anchor | anchor value | ratio | target | met |",
             "|---|---|---|---|---|---|---|"]
    for r in rows:
        met = {1: "yes", 0: "**no**", -1: ""}[r.get("met", -1)]
        anchor_value = f"{fmt(r['anchor_value'])} {r['unit']}" if r.get("anchor") else ""
        ratio = f"{fmt(r['ratio'])} ({r['ratio_note']})" if r.get("ratio_note") else ""
        lines.append(f"| {r['figure']} | {fmt(r['value'])} {r['unit']} | {r.get('anchor', '')} | {anchor_value} "
                     f"| {ratio} | {r.get('target', '')} | {met} |")
    return "\n".join(lines)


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


def main():
    results, output, command = sys.argv[1], sys.argv[2], sys.argv[3]
    rows, detail = codec_rows(results)
    rows += jsonl_rows(results, "alloc.jsonl")
    rows += jsonl_rows(results, "receive.jsonl")
    rows += jsonl_rows(results, "idle.jsonl")
    rows += jsonl_rows(results, "scale.jsonl")
    rows += stream_rows(results)
    rows += jsonl_rows(results, "latency.jsonl")
    rows += jsonl_rows(results, "server.jsonl")

    main_table = table(rows)
    print(main_table)
    if detail:
        print()
        print(codec_table(detail))
    missed = [r for r in rows if r.get("met") == 0]
    print()
    print(f"{len([r for r in rows if r.get('met') == 1])} targets met, {len(missed)} missed")

    template_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "performance.md.in")
    with open(template_path) as f:
        template = f.read()
    missed_text = "\n".join(f"- {r['figure']}: {fmt(r['value'])} {r['unit']}, ratio {fmt(r['ratio'])}, "
                            f"target {r['target']}" for r in missed) or "- none"
    text = (template.replace("@COMMAND@", command)
            .replace("@DATE@", datetime.date.today().isoformat())
            .replace("@MACHINE@", machine())
            .replace("@TABLE@", main_table)
            .replace("@CODEC_TABLE@", codec_table(detail) if detail else "(codec benchmark not run)")
            .replace("@MISSED@", missed_text))
    with open(output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
