#!/usr/bin/env python3
"""Prints the figures and ratios of bench/run.sh from the benchmark outputs."""
import json
import statistics
import sys


def gbench(path):
    """Median CPU seconds per benchmark, keyed by (name, label)."""
    with open(path) as f:
        data = json.load(f)
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    times = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"]).split("/")[0]
        times.setdefault((name, b.get("label", "")), []).append(b["cpu_time"] * unit[b["time_unit"]])
    return {k: statistics.median(v) for k, v in times.items()}


LABELS = ["1KB", "1MB", "16MB", "floats16MB", "objects14MB"]


def json_ratios(path):
    t = gbench(path)
    print(f"  {'document':<13}{'op':<7}{'kavri ms':>10}{'rapidjson':>11}{'rapid full':>11}{'simdjson':>10}"
          f"{'nlohmann':>10}{'rapid/kavri':>13}{'full/kavri':>12}{'nlohmann/kavri':>16}")
    ops = (("Parse", ("RapidJSON", "RapidJSONFullPrecision", "Simdjson", "Nlohmann")),
           ("Write", ("RapidJSON", None, None, "Nlohmann")))
    for op, others in ops:
        for label in LABELS:
            k = t.get((f"{op}_Kavri", label))
            if k is None:
                continue
            vals = [t.get((f"{op}_{o}", label)) if o else None for o in others]
            cells = "".join(f"{v * 1e3:>10.3f}" if v else f"{'-':>10}" for v in vals)
            ratios = "".join(f"{v / k:>{w}.2f}" if v else f"{'-':>{w}}" for v, w in ((vals[0], 13), (vals[1], 12), (vals[3], 16)))
            print(f"  {label:<13}{op:<7}{k * 1e3:>10.3f} {cells}{ratios}")
    copied = [(label, t.get(("Parse_KavriCopied", label)), t.get(("Parse_Kavri", label))) for label in LABELS]
    print("  reader with every string copied into the arena, ms and x the in-place reader: " +
          ", ".join(f"{label} {c * 1e3:.3f} ({c / k:.2f})" for label, c, k in copied if c and k))
    sizes = [(label, t.get(("Size_Kavri", label)), t.get(("Write_Kavri", label))) for label in LABELS]
    print("  written_size (the sizing pass sealings made until the second round), ms and share of a write: " +
          ", ".join(f"{label} {s * 1e3:.3f} ({s / w:.2f})" for label, s, w in sizes if s and w))


def hyperfine(path):
    with open(path) as f:
        return json.load(f)["results"]


def show(results):
    for r in results:
        print(f"  {r['command'][-60:]:<62} median {r['median'] * 1e3:7.3f} ms  mean {r['mean'] * 1e3:7.3f} ms"
              f"  min {r['min'] * 1e3:7.3f} ms")


def startup(path):
    noop, launched_noop, launched_helper, dynamic_noop = hyperfine(path)
    show([noop, launched_noop, launched_helper, dynamic_noop])
    launcher = launched_noop["median"] - noop["median"]
    helper = launched_helper["median"] - launcher
    print(f"  launcher (stdin_from) adds {launcher * 1e3:.3f} ms; helper alone {helper * 1e3:.3f} ms")
    print(f"  ratio helper / noop_dynamic: {helper / dynamic_noop['median']:.2f} (target <= 1.15)")
    print(f"  ratio helper / noop (static): {helper / noop['median']:.2f}; "
          f"with the launcher on both sides: {launched_helper['median'] / launched_noop['median']:.2f}")
    print(f"  the same do-nothing program linked dynamically: {dynamic_noop['median'] / noop['median']:.2f} x noop")


def cipher_start(path):
    dynamic_noop, gcrypt, crypto, secret, secret_gcrypt, secret_crypto = hyperfine(path)
    show([dynamic_noop, gcrypt, crypto, secret, secret_gcrypt, secret_crypto])
    base, after = dynamic_noop["median"], secret["median"]
    for name, alone, beside in (("libgcrypt", gcrypt, secret_gcrypt), ("libcrypto", crypto, secret_crypto)):
        print(f"  {name}: open + first set-up + 1 KB seal adds {(alone['median'] - base) * 1e3:.3f} ms to a "
              f"process, {(beside['median'] - after) * 1e3:.3f} ms once libsecret is loaded")


def key(path, startup_path):
    lookup, launched_helper = hyperfine(path)
    show([lookup, launched_helper])
    noop, launched_noop, *_ = hyperfine(startup_path)
    helper = launched_helper["median"] - (launched_noop["median"] - noop["median"])
    print(f"  ratio helper / secret-tool: {helper / lookup['median']:.2f} (target <= 1.2); "
          f"launcher included: {launched_helper['median'] / lookup['median']:.2f}")


def large(label, size, cas_time, read_time, crypto, json_path, cipher):
    """The whole-process figures of a large state whose json_bench document is `label`."""
    size = int(size) - 28  # nonce and tag: the serialised state
    seals = gbench(crypto)
    openssl, gcrypt = seals[("Seal_OpenSSL", "")], seals[("Seal_Libgcrypt", "")]
    print(f"  AES-256-GCM over 16 MiB: libcrypto {openssl * 1e3:.2f} ms ({16 / 1024 / openssl:.2f} GiB/s), "
          f"libgcrypt {gcrypt * 1e3:.2f} ms ({16 / 1024 / gcrypt:.2f} GiB/s); the helper uses {cipher}")
    seal = gcrypt if cipher == "libgcrypt" else openssl
    t = gbench(json_path)
    parse, write = t[("Parse_Kavri", label)], t[("Write_Kavri", label)]
    floor = seal + parse + write
    print(f"  floor: AES-256-GCM ({cipher}) {seal * 1e3:.1f} ms + reader {parse * 1e3:.1f} ms + writer "
          f"{write * 1e3:.1f} ms = {floor * 1e3:.1f} ms")
    for name, path in (("compare_and_swap", cas_time), ("read_state", read_time)):
        rows = [line.split() for line in open(path) if line.strip() and not line.startswith("Command")]
        seconds = statistics.median(float(r[0]) for r in rows)
        rss = statistics.median(int(r[1]) for r in rows) * 1024
        target = 3 if name == "compare_and_swap" else 2
        print(f"  {name:<17} {seconds * 1e3:7.0f} ms = {seconds / floor:.2f} x the floor (target <= {target})   "
              f"peak RSS {rss / 2**20:5.1f} MiB = {rss / size:.2f} x the {size / 2**20:.1f} MiB state (target <= 4)")


if __name__ == "__main__":
    kind = sys.argv[1]
    {"json": json_ratios, "startup": startup, "key": key, "cipher_start": cipher_start, "large": large}[kind](*sys.argv[2:])
