"""The statistics a commit stores with a column's datafile, against a plain
model: every value keyed by its kind letter and its text ("%f" for floating
values, so values that print alike count as one, kept as first seen), the
most common values by count and then by first sight, min, max and a running
sum in row order, and the 128 HyperLogLog registers of the values' hashes.
The record is read back from the commit log's own bytes, key order included."""

import base64
import collections
import ctypes
import glob
import json
import math
import struct

import numpy as np
import pytest

import _morvenic

LZ4 = ctypes.CDLL("liblz4.so.1")
MASK = (1 << 64) - 1


def fmix64(h):
    h ^= h >> 33
    h = (h * 0xff51afd7ed558ccd) & MASK
    h ^= h >> 33
    h = (h * 0xc4ceb9fe1a85ec53) & MASK
    return h ^ (h >> 33)


def registers_of(hashes):
    registers = [0] * 128
    for h in hashes:
        rest = ((h << 7) | 0x40) & MASK
        rank = 64 - rest.bit_length() + 1
        registers[h >> 57] = max(registers[h >> 57], rank)
    return registers


def text_hash(data):
    accumulator = 0
    for at in range(0, len(data), 8):
        accumulator ^= fmix64(int.from_bytes(data[at:at + 8], "little"))
    return fmix64(accumulator)


def counted(keys_and_values):
    """The ten most common entries of (key, value) pairs: highest count first,
    equal counts in the order they were first seen."""
    counts = collections.Counter()
    first = {}
    for key, value in keys_and_values:
        counts[key] += 1
        first.setdefault(key, (len(first), value))
    ordered = sorted(counts, key=lambda k: (-counts[k], first[k][0]))[:10]
    return [{"v": first[k][1], "c": counts[k]} for k in ordered]


def model(dtype, values):
    """The record written for a column of `dtype` holding `values`."""
    record = {"nc": 0, "tb": 0, "rc": len(values)}
    if dtype == "str":
        encoded = [v.encode() for v in values]
        record["tb"] = sum(len(e) for e in encoded)
        registers = registers_of(text_hash(e) for e in encoded if e)
        if any(not e for e in encoded):
            registers[0] = max(registers[0], 58)
        if encoded:
            record["hll"] = base64.b64encode(bytes(registers)).decode()
            record["mcv"] = counted(("s" + v, v) for v in values)
        return record
    array = np.asarray(values, dtype=dtype)
    record["tb"] = array.nbytes if dtype != "bool" else len(values)
    kept = [v for v in array.tolist() if not (isinstance(v, float) and math.isnan(v))]
    record["nc"] = len(values) - len(kept)
    if not kept:
        return record
    if dtype == "bool":
        keys = (("btrue" if v else "bfalse", v) for v in kept)
    elif array.dtype.kind == "f":
        keys = (("d%f" % v, v) for v in kept)
    else:
        keys = (("i%d" % v, v) for v in kept)
    if dtype != "bool":
        if array.dtype.kind == "f":
            bits = array[~np.isnan(array)].view(f"u{array.dtype.itemsize}").tolist()
        else:
            bits = array.view(f"u{array.dtype.itemsize}").tolist()
        record["hll"] = base64.b64encode(bytes(registers_of(fmix64(b) for b in bits))).decode()
    total = 0.0
    for v in kept:
        total += float(v)
    # JSON holds no infinity or NaN: such a minimum, maximum or sum is not written.
    for key, number in (("mn", float(min(kept))), ("mx", float(max(kept))), ("sm", total)):
        if math.isfinite(number):
            record[key] = number
    # Nor is an entry whose value is infinite written; the cut at ten comes first.
    record["mcv"] = [entry for entry in counted(keys) if not isinstance(entry["v"], float) or math.isfinite(entry["v"])]
    return record


def stored_records(url):
    """The "cs" records of every datafile the commits added, in log order."""
    records = []
    for path in sorted(glob.glob(f"{url}/_morvenic_log/*/*.jsonl*")):
        if "_meta" in path:
            continue
        data = open(path, "rb").read()
        if path.endswith(".lz4"):
            size = struct.unpack("<I", data[:4])[0]
            out = ctypes.create_string_buffer(size)
            assert LZ4.LZ4_decompress_safe(data[4:], out, len(data) - 4, size) == size
            data = out.raw
        for line in data.decode().splitlines():
            entry = json.loads(line)
            if "addBlock" in entry:
                records.extend(entry["addBlock"]["d"]["cs"])
    return records


def close_floats(count, seed, spread):
    """Values a few millionths apart, many printing alike under "%f"."""
    rng = np.random.default_rng(seed)
    return (rng.random(count) * spread).tolist()


# Floating values where "%f" rounds: exact ties of the seventh decimal (1/128 is
# 0.0078125), neighbours one unit of the last place apart on either side of a
# rounding step, negative values printing "-0.000000", signed zeros, values at
# and past 2**32 and 2**53, subnormals and infinities.
EDGE_FLOATS = [1 / 128, 3 / 128, 5 / 128, 0.5 + 1 / 128, 2.0000005, 2.0000015, 0.1234565, 0.1234575,
               np.nextafter(0.0000005, 0), 0.0000005, np.nextafter(0.0000005, 1), -0.0000004, -0.0, 0.0,
               -0.0000005, -1e-300, 5e-324, 2.0**32, np.nextafter(2.0**32, 0), np.nextafter(2.0**32, 1e20),
               2.0**33 + 0.0000005, 2.0**53, 1e15 + 0.5, 1e300, -1e300, math.inf, -math.inf, math.nan,
               0.1234561, 0.1234564, 1.0000004999, 1.0000005001, 999999.9999995, 999999.9999994999]

CASES = {
    "float64 edges": ("float64", EDGE_FLOATS + EDGE_FLOATS[::3]),
    "float32 edges": ("float32", EDGE_FLOATS + EDGE_FLOATS[::2]),
    "float64 close neighbours": ("float64", close_floats(4000, 1, 0.002)),
    "float32 close neighbours": ("float32", close_floats(4000, 2, 0.004)),
    "float32 distinct": ("float32", (np.arange(3000, dtype=np.float32) / np.float32(3000)).tolist()[::-1]),
    "float64 nan only": ("float64", [math.nan] * 3),
    "float32 ones and nan": ("float32", [1.0, math.nan, 1.0, -1.0]),
    "int64 distinct": ("int64", list(range(-1500, 1500, 7))),
    "int64 in groups": ("int64", [(i * 37) % 13 - 6 for i in range(2000)]),
    "int64 extremes": ("int64", [-2**63, 2**63 - 1, 0, -1, -2**63]),
    "int8 negatives": ("int8", [-128, -1, 0, 127, -1, -1]),
    "uint16": ("uint16", [65535, 0, 65535, 3]),
    "bool": ("bool", [True, True, False]),
    # Past a few thousand distinct values the counts are kept another way:
    # values seen both before and after that point, groups of floating values
    # printing alike on both sides of it, and ties among values seen after it.
    "int64 many distinct then repeats": ("int64", list(range(20000)) + [5] * 3 + [19999] * 4 + [12345] * 2
                                         + [30000 + i % 7 for i in range(49)] + list(range(19990, 20010))),
    "float64 close neighbours past the table": ("float64", close_floats(40000, 3, 0.012)),
    "float32 many distinct": ("float32", (np.arange(20000, dtype=np.float32) / np.float32(7)).tolist()[::-1]),
    "uint32 many distinct": ("uint32", [(i * 2654435761) % 2**32 for i in range(15000)] + [7] * 2),
    # Past the table, keys in a range about as wide as their number are
    # counted by a count per key, others by hash partitions: ties between
    # values seen before and after the table filled, on both sides of zero,
    # with signed zeros and values printing alike; keys spread over the whole
    # 64-bit range; floating values too large to print alike mixed in among
    # the others; NaN between the counted values.
    "int64 ties on both sides of the table": ("int64", [7] * 3 + list(range(-10000, 10000)) + [9999] * 3
                                              + [-10000] * 3 + [12] * 3 + [-3] * 2 + [10001] * 4),
    "float64 both signs past the table": ("float64", [-0.0, 0.0] + (np.arange(-10000, 10000) / 1e6).tolist()
                                          + [-0.0000001, 0.0000004, -0.0] * 2 + [0.0021234564, 0.0021234561] * 3),
    "float32 ties past the table": ("float32", (np.arange(12000, dtype=np.float32) / np.float32(4096)).tolist()
                                    + [1.5, 0.25, 2.0, 0.25, 1.5, 2.0, 2.9]),
    "int64 extremes past the table": ("int64", list(range(9000)) + [-2**63, 2**63 - 1, -2**63, 2**63 - 1, 5, 8999]),
    "float64 wide values among the rest past the table": (
        "float64", [float(i) / 1000 if i % 5 else 2.0**50 + (i % 3) * 2.0**10 for i in range(15000)]
        + [math.inf, 2.0**50, 3.0, 2.0**50 + 2.0**10, -math.inf, 3.0, 2.0**50 + 2.0**11]),
    "float32 nan among many distinct": ("float32", [math.nan if i % 997 == 0 else i / 3 for i in range(12000)]
                                        + [4.0, math.nan, 4.0, 5.0, 5.0]),
    # Columns of hundreds of thousands of values are counted by several
    # workers over slices of the rows: ties whose first halves lie in
    # different slices, with more tied pairs than the ten kept; values
    # printing alike across the slices' cuts, signed zeros among them; few
    # groups with the 64-bit extremes.
    "int64 ties across slices": ("int64", [7 * i if i % 25000 else 7 * (i - 3) for i in range(300000)]),
    "float64 printing alike across slices": ("float64", [i * 1e-7 - 0.01 if i % 30000 else -0.0
                                                         for i in range(300000)]),
    "float32 distinct across slices": ("float32", ((np.arange(262144, dtype=np.int64) * 104729 % 262144)
                                                   .astype(np.float32) / np.float32(262144)).tolist()),
    "int64 extremes in groups across slices": ("int64", [(-2**63, 2**63 - 1, 0, -1)[(i * 7 + i // 1000) % 4]
                                                         for i in range(200000)]),
    "str": ("str", ["b", "a", "b", "", "longer than eight bytes", "é", "a", "b"]),
    # Every length of a text's last word, with bytes that differ at each place.
    "str of every length": ("str", ["abcdefghijklmnopqrstu"[:n] for n in range(22)]
                            + ["zyxwvutsrqponm"[n:] for n in range(14)] + ["abcdefghijklmnopqrstu"[:n] for n in (3, 9)]),
}


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
@pytest.mark.parametrize("name", list(CASES))
def test_stored_statistics_are_those_of_the_model(tmp_path, name):
    dtype, values = CASES[name]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": dtype})
    ds.append({"c": values if dtype == "str" else np.asarray(values, dtype=dtype)})
    ds.commit()
    (stored,) = stored_records(url)
    expected = model(dtype, values)
    assert list(stored) == list(expected)
    assert stored == expected


@pytest.mark.parametrize("name", ["float32 close neighbours", "int64 in groups", "float64 edges", "str",
                                  "int64 many distinct then repeats", "float64 both signs past the table",
                                  "float64 wide values among the rest past the table", "int64 ties across slices",
                                  "float64 printing alike across slices"])
def test_rows_appended_in_pieces_store_the_statistics_and_values_of_the_whole(tmp_path, name):
    dtype, values = CASES[name]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": dtype})
    cuts = [0, 1, len(values) // 3, len(values) // 3, len(values)]
    for start, end in zip(cuts, cuts[1:]):
        piece = values[start:end]
        ds.append({"c": piece if dtype == "str" else np.asarray(piece, dtype=dtype)})
    ds.commit()
    (stored,) = stored_records(url)
    assert stored == model(dtype, values)
    if dtype != "str":
        read = _morvenic.open(url)["c"][:]
        np.testing.assert_array_equal(np.asarray(read), np.asarray(values, dtype=dtype))
