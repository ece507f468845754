#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs a benchmark binary once and prints Zolt/Baseline time ratios.

Benchmarks come in pairs BM_<Stem>_Zolt[/arg] and BM_<Stem>_Baseline[/arg];
a ratio below 1.0 means the library is faster than its baseline.  After the
pairs come the goals of GOALS whose benchmarks ran in this same run, each
with its limit and whether the run met it.

Every time is read in nanoseconds whatever unit the benchmark reported it in.
With --benchmark_repetitions the median of each benchmark's repetitions is
used, never whichever repetition came last.  A run in which any benchmark
reported an error is refused: its figures are not printed as if they were
measurements.
"""
import json
import statistics
import subprocess
import sys

NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# (what, numerator, denominator, limit): a goal is met when
# numerator / denominator <= limit; None: a figure without a goal.
GOALS = [
    ("sign: now / portable", "BM_Sign_Zolt", "BM_Sign_Portable", 0.5),
    ("sign: now / OpenSSL", "BM_Sign_Zolt", "BM_Sign_Baseline", 0.2),
    ("verify: now / portable", "BM_Verify_Zolt", "BM_Verify_Portable", 0.6),
    ("verify: now / OpenSSL", "BM_Verify_Zolt", "BM_Verify_Baseline", None),
    ("round trip 100 B / OpenSSL-signed ping-pong", "BM_PacketRoundTrip_Zolt/100",
     "BM_PacketRoundTrip_OpenSsl/100", 0.45),
    # The baseline times a raw ping-pong plus two signs and two verifies.
    ("round trip 100 B / (raw + 2 sign + 2 verify)", "BM_PacketRoundTrip_Zolt/100",
     "BM_PacketRoundTrip_Baseline/100", 1.3),
]

# (what, benchmark, counter, limit benchmark, limit): the counter (per second)
# against the rate that two cores reach doing nothing but one sign and one
# verify per packet, timed in the same run; met when at least `limit` of it.
THROUGHPUT_GOALS = [
    ("packets/s, 64 clients / signing limit", "BM_Clients64_Zolt", "packets_per_second",
     ["BM_SignAndVerify"], 0.8),
]

# (what, benchmark, counter, limit benchmark, threads): the counter against
# `threads` packets per iteration time of the limit benchmark, a figure
# without a goal.  Two threads signing at once give the ceiling as it is when
# both cores are busy.
THROUGHPUT_FIGURES = [
    ("packets/s, 64 clients / both cores signing at once", "BM_Clients64_Zolt",
     "packets_per_second", "BM_SignAndVerify/threads:2", 2),
]


def nanoseconds(run):
    unit = run.get("time_unit", "ns")
    if unit not in NS_PER_UNIT:
        sys.exit(f"{run['name']}: unknown time unit {unit!r}")
    return run["real_time"] * NS_PER_UNIT[unit]


def collect(benchmarks):
    """Name -> {"ns": median time, "counters": medians}, from iterations or,
    when repetitions were aggregated, from the medians."""
    failed = [b["name"] for b in benchmarks if b.get("error_occurred")]
    if failed:
        sys.exit("refusing a failed run: " + ", ".join(sorted(set(failed))))
    medians = {b["run_name"]: b for b in benchmarks
               if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"}
    runs = {}
    for b in benchmarks:
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = b.get("run_name", b["name"])
        runs.setdefault(name, []).append(b)
    out = {}
    for full, reps in runs.items():
        # "/real_time" and "/iterations:N" say how a run was timed, not what
        # it measured: goals name benchmarks without them.
        name = "/".join(p for p in full.split("/")
                        if p != "real_time" and not p.startswith("iterations:"))
        full_median = medians.get(full)
        if full_median is not None:
            m = full_median
            ns = nanoseconds(m)
            counters = {k: v for k, v in m.items() if isinstance(v, (int, float))}
        else:
            ns = statistics.median(nanoseconds(r) for r in reps)
            keys = {k for r in reps for k, v in r.items() if isinstance(v, (int, float))}
            counters = {k: statistics.median(r[k] for r in reps if k in r) for k in keys}
        out[name] = {"ns": ns, "counters": counters, "label": reps[0].get("label", "")}
    return out


def fmt_ns(ns):
    return f"{ns / 1e3:10.2f} us" if ns >= 1e4 else f"{ns:10.1f} ns"


def main():
    binary = sys.argv[1]
    out = subprocess.run([binary, "--benchmark_format=json"] + sys.argv[2:],
                         check=True, capture_output=True, text=True).stdout
    runs = collect(json.loads(out)["benchmarks"])

    print(f"{'benchmark':44} {'zolt':>13} {'baseline':>13} {'ratio':>7}")
    for name, run in runs.items():
        if "_Zolt" not in name:
            continue
        base = runs.get(name.replace("_Zolt", "_Baseline"))
        if base is None:
            continue
        stem = name.replace("BM_", "").replace("_Zolt", "")
        print(f"{stem:44} {fmt_ns(run['ns'])} {fmt_ns(base['ns'])} {run['ns'] / base['ns']:7.3f}")
    # Unpaired runs are context for the ratios: their times as they stand.
    for name, run in runs.items():
        if "_Baseline" in name or ("_Zolt" in name and
                                   name.replace("_Zolt", "_Baseline") in runs):
            continue
        rate = run["counters"].get("packets_per_second")
        extra = f"  {rate:,.0f} packets/s" if rate is not None else ""
        print(f"{name.replace('BM_', ''):44} {fmt_ns(run['ns'])}{extra}")

    lines = []
    for what, num, den, limit in GOALS:
        if num not in runs or den not in runs:
            continue
        ratio = runs[num]["ns"] / runs[den]["ns"]
        verdict = "" if limit is None else (
            f"<= {limit:<5} {'met' if ratio <= limit else 'MISSED'}")
        lines.append(f"  {what:52} {ratio:7.3f}  {verdict}")
    for what, name, counter, per_packet, limit in THROUGHPUT_GOALS:
        if name not in runs or any(b not in runs for b in per_packet):
            continue
        rate = runs[name]["counters"].get(counter)
        if rate is None:
            continue
        ceiling = 2e9 / sum(runs[b]["ns"] for b in per_packet)
        ratio = rate / ceiling
        lines.append(f"  {what:52} {ratio:7.3f}  >= {limit:<5} "
                     f"{'met' if ratio >= limit else 'MISSED'}  "
                     f"({rate:,.0f} of {ceiling:,.0f} packets/s)")
    for what, name, counter, ceiling_name, threads in THROUGHPUT_FIGURES:
        if name not in runs or ceiling_name not in runs:
            continue
        rate = runs[name]["counters"].get(counter)
        if rate is None:
            continue
        # Each thread's iteration time, with the threads running side by side.
        ceiling = threads * 1e9 / runs[ceiling_name]["ns"]
        lines.append(f"  {what:52} {rate / ceiling:7.3f}  "
                     f"({rate:,.0f} of {ceiling:,.0f} packets/s)")
    if lines:
        print("goals:")
        print("\n".join(lines))


if __name__ == "__main__":
    main()
