#!/usr/bin/env python3
"""Prints the figures and ratios of bench/run.sh from the benchmark outputs."""
import json
import sys


def gbench(path):
    with open(path) as f:
        data = json.load(f)
    times = {}
    for b in data["benchmarks"]:
        name = b["name"].split("/")[0]
        times[(name, b.get("label", ""))] = b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]]
    return times


def json_ratios(path):
    t = gbench(path)
    labels = ["1KB", "1MB", "16MB", "floats16MB"]
    print(f"{'document':<12}{'op':<7}{'kavri ms':>10}{'rapidjson':>11}{'simdjson':>10}{'nlohmann':>10}"
          f"{'rapid/kavri':>13}{'nlohmann/kavri':>16}")
    for op, others in (("Parse", ("RapidJSON", "Simdjson", "Nlohmann")), ("Write", ("RapidJSON", None, "Nlohmann"))):
        for label in labels:
            k = t.get((f"{op}_Kavri", label))
            if k is None:
                continue
            vals = [t.get((f"{op}_{o}", label)) if o else None for o in others]
            cells = "".join(f"{v * 1e3:>10.3f}" if v else f"{'-':>10}" for v in vals)
            r, n = vals[0], vals[2]
            print(f"{label:<12}{op:<7}{k * 1e3:>10.3f} {cells}{r / k:>13.2f}{n / k:>16.2f}")


def hyperfine_ratios(path):
    with open(path) as f:
        results = json.load(f)["results"]
    base = results[0]
    for r in results:
        print(f"  {r['command'][:70]:<72} mean {r['mean'] * 1e3:7.3f} ms  median {r['median'] * 1e3:7.3f} ms"
              f"  ratio {r['mean'] / base['mean']:.2f}")


def large(size, cas_time, read_time, crypto, json_path):
    size = int(size)
    seal = gbench(crypto)[("Seal_OpenSSL", "")]
    t = gbench(json_path)
    parse, write = t[("Parse_Kavri", "16MB")], t[("Write_Kavri", "16MB")]
    floor = seal + parse + write
    for name, path in (("compare_and_swap", cas_time), ("read_state", read_time)):
        seconds, kib = open(path).read().split()
        rss = int(kib) * 1024
        print(f"  {name:<17} {float(seconds) * 1e3:8.1f} ms  ({float(seconds) / floor:.2f} x the floor of "
              f"{floor * 1e3:.1f} ms)  peak RSS {rss / 2**20:6.1f} MiB ({rss / size:.2f} x the {size / 2**20:.1f} MiB state)")


if __name__ == "__main__":
    kind = sys.argv[1]
    {"json": json_ratios, "hyperfine": hyperfine_ratios, "large": large}[kind](*sys.argv[2:])
