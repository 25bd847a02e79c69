#!/usr/bin/env python3
"""Compares two summaries of `make bench` (build/bench/summary.txt) taken on the same CPUs.

    scripts/bench-compare.py FIRST SECOND

A second run reproduces the first where its median falls within the first's min and max. Prints
every row with both medians and the first's spread, marks the rows that fall outside, and ends
with the count. Rows are the FIFO tables' (table, case, transport) and the ratio lines'
(label: subject and baseline medians); the ratio lines' ratios are listed side by side.
"""
import re
import sys

NUMBER = r"([0-9.]+)([kMG]?)"
SCALE = {"": 1.0, "k": 1e3, "M": 1e6, "G": 1e9}
TABLE_ROW = re.compile(
    r"^\|\s*(?P<case>[^|]+?)\s*\|\s*(?P<transport>[^|]+?)\s*\|\s*" + NUMBER + r"\s*\[\s*" + NUMBER +
    r"\s*-\s*" + NUMBER + r"\s*\]")
RATIO_LINE = re.compile(
    r"^(?P<label>.+?)\s+" + r"([0-9.]+) \[\s*([0-9.]+)-\s*([0-9.]+)\] ns vs\s+" +
    r"([0-9.]+) \[\s*([0-9.]+)-\s*([0-9.]+)\] ns\s+(?:speed|time) ([0-9.]+)x")


def value(number, unit):
    return float(number) * SCALE[unit]


def rows(path):
    """(key) -> (median, min, max), in the order of the file."""
    out = {}
    table = ""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            m = TABLE_ROW.match(line)
            if m:
                g = m.groups()
                if g[0] == "case":
                    continue
                out[(table, g[0], g[1])] = (value(g[2], g[3]), value(g[4], g[5]), value(g[6], g[7]))
                continue
            m = RATIO_LINE.match(line)
            if m:
                g = [float(x) for x in m.groups()[1:]]
                label = m.group("label").strip()
                out[("ratio", label, "subject")] = (g[0], g[1], g[2])
                out[("ratio", label, "baseline")] = (g[3], g[4], g[5])
                out[("ratio", label, "ratio")] = (g[6], None, None)
                continue
            if line and not line.startswith(("|", " ")) and "[" not in line:
                table = line
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    first, second = rows(sys.argv[1]), rows(sys.argv[2])
    inside = outside = 0
    ratios = []
    for key, (median, lo, hi) in first.items():
        if key not in second:
            continue
        m2 = second[key][0]
        if lo is None:
            ratios.append((key[1], median, m2))
            continue
        ok = lo <= m2 <= hi
        inside += ok
        outside += not ok
        print("%-4s %-30.30s %-28.28s %-12s first %10.4g [%10.4g - %10.4g]  second %10.4g" %
              ("" if ok else "OUT", key[0], key[1], key[2], median, lo, hi, m2))
    if ratios:
        print("\nratios of medians, first and second run")
        for label, r1, r2 in ratios:
            print("  %-44s %6.2fx  %6.2fx  (%+.0f%%)" % (label, r1, r2, 100.0 * (r2 - r1) / r1))
    print("\n%d of %d medians of the second run fall within the first's min and max" %
          (inside, inside + outside))


if __name__ == "__main__":
    main()
