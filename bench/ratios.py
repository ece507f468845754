#!/usr/bin/env python3
"""Runs a benchmark binary once and prints Zolt/Baseline time ratios.

Benchmarks come in pairs BM_<Stem>_Zolt[/arg] and BM_<Stem>_Baseline[/arg];
a ratio below 1.0 means the library is faster than its baseline.
"""
import json
import subprocess
import sys


def main():
    binary = sys.argv[1]
    out = subprocess.run([binary, "--benchmark_format=json"] + sys.argv[2:],
                         check=True, capture_output=True, text=True).stdout
    runs = {b["name"]: b for b in json.loads(out)["benchmarks"]
            if b.get("run_type", "iteration") == "iteration"}
    print(f"{'benchmark':40} {'zolt':>12} {'baseline':>12} {'ratio':>7}")
    for name, run in runs.items():
        if "_Zolt" not in name:
            continue
        base = runs.get(name.replace("_Zolt", "_Baseline"))
        if base is None:
            continue
        stem = name.replace("BM_", "").replace("_Zolt", "")
        z, b = run["real_time"], base["real_time"]
        unit = run.get("time_unit", "ns")
        print(f"{stem:40} {z:12.1f} {b:12.1f} {z / b:7.2f}  ({unit})")
    # Unpaired runs are context for the ratios (a raw round trip, a bare
    # handshake without TCP_NODELAY): their times as they stand.
    for name, run in runs.items():
        if "_Zolt" in name or "_Baseline" in name:
            continue
        print(f"{name.replace('BM_', ''):40} {run['real_time']:12.1f} {run.get('time_unit', 'ns')}")


if __name__ == "__main__":
    main()
