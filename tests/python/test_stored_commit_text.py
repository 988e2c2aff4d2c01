"""The text a commit stores for new columns and their first rows, line for
line: a change in how the log's records are assembled must not change one
byte of what is stored. Ids, times and datafile folders are drawn anew for
every dataset and are masked; everything else is compared as written."""

import ctypes
import os
import re
import struct

import numpy as np

import _morvenic

LZ4 = ctypes.CDLL("liblz4.so.1")

TYPE = '{"k":"generic","d":{"t":{"t":{"d":"%s"},"s":[]},"f":{"t":"chunk","s":{"t":"b","d":8000000},' \
       '"d":{"c":null,"s":null,"is":false}}}}'
FORMAT = '"f":{"t":"1","d":{"t":{"t":{"d":"%s"},"s":[]},"c":null,"s":null,"is":false}}'

SCHEMA_LINES = [
    '{"commit":{"release":"4.7.4","clientTimestamp":<t>,"message":"Created initial schema"}}',
    '{"createColumn":{"i":<col>,"n":"id","t":%s}}' % (TYPE % "int64"),
    '{"createColumn":{"i":<col>,"n":"t","t":%s}}' % (TYPE % "str"),
    '{"createColumn":{"i":<col>,"n":"x","t":%s}}' % (TYPE % "float32"),
]

HLL = {
    "int64": ("OgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAACAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
            "AAAAAAAAAAAAAAAAAAAAAAAAAwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="),
    "str": ("OgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
            "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAEAAAA="),
    "float32": ("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABAAAAAAAAAAAAAAAEAAAAAAAAAAAAAAAA"
            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAQAAAAAAAAAAAAAAAAAAAAA="),
}

ROW_LINES = [
    '{"commit":{"release":"4.7.4","clientTimestamp":<t>,"message":"rows"}}',
    '{"addBlock":{"d":{"p":[""],"c":[""],"b":[58],"st":"0","hs":"0","h":[0],"s":[[]],' + FORMAT % "int64"
    + ',"n":[3],"x":<dir>,"cs":[{"nc":0,"tb":24,"rc":3,"hll":"' + HLL["int64"]
    + '","mn":0E0,"mx":2E0,"sm":3E0,"mcv":[{"v":0,"c":1},{"v":1,"c":1},{"v":2,"c":1}]}]},"c":<col>,"b":<block>}}',
    '{"addBlock":{"d":{"p":[""],"c":[""],"b":[62],"st":"0","hs":"0","h":[0],"s":[[]],' + FORMAT % "str"
    + ',"n":[3],"x":<dir>,"cs":[{"nc":0,"tb":4,"rc":3,"hll":"' + HLL["str"]
    + '","mcv":[{"v":"a","c":1},{"v":"b\\"c","c":1},{"v":"","c":1}]}]},"c":<col>,"b":<block>}}',
    '{"addBlock":{"d":{"p":[""],"c":[""],"b":[46],"st":"0","hs":"0","h":[0],"s":[[]],' + FORMAT % "float32"
    + ',"n":[3],"x":<dir>,"cs":[{"nc":0,"tb":12,"rc":3,"hll":"' + HLL["float32"]
    + '","mn":-2E0,"mx":1.25E0,"sm":-2.5E-1,"mcv":[{"v":5E-1,"c":1},{"v":1.25E0,"c":1},{"v":-2E0,"c":1}]}]},'
    '"c":<col>,"b":<block>}}',
]


def stored_text(path):
    data = open(path, "rb").read()
    if not path.endswith(".lz4"):
        return data.decode()
    size = struct.unpack("<I", data[:4])[0]
    out = ctypes.create_string_buffer(size)
    assert LZ4.LZ4_decompress_safe(data[4:], out, len(data) - 4, size) == size
    return out.raw.decode()


def branch_commits(root):
    found = {}
    for folder, _, names in os.walk(os.path.join(root, "_morvenic_log")):
        if os.path.basename(folder) == "_meta":
            continue
        for name in names:
            if ".jsonl" in name:
                found[name] = stored_text(os.path.join(folder, name))
    return found


def masked(line):
    line = re.sub(r'"clientTimestamp":\d+', '"clientTimestamp":<t>', line)
    line = re.sub(r'^\{"createColumn":\{"i":\d+,', '{"createColumn":{"i":<col>,', line)
    line = re.sub(r',"c":\d+,"b":\d+\}\}$', ',"c":<col>,"b":<block>}}', line)
    return re.sub(r'"x":"[0-9a-z]+/[0-9a-z]+/[0-9a-z]+"', '"x":<dir>', line)


def test_new_columns_and_their_first_rows_store_exactly_this_text(tmp_path):
    root = str(tmp_path / "ds")
    ds = _morvenic.create(root, schema={"id": "int64", "x": "float32", "t": "str"})
    ds.append({"id": np.arange(3, dtype=np.int64), "x": np.array([0.5, 1.25, -2], dtype=np.float32),
               "t": ["a", 'b"c', ""]})
    ds.commit("rows")

    commits = branch_commits(root)
    assert sorted(commits) == ["0000000001m00000000.jsonl.lz4", "0000000002m00000000.jsonl.lz4"]
    schema = commits["0000000001m00000000.jsonl.lz4"]
    rows = commits["0000000002m00000000.jsonl.lz4"]
    assert schema.endswith("\n") and rows.endswith("\n")
    schema_lines, row_lines = schema.splitlines(), rows.splitlines()
    # The header comes first; the rest in whatever order the columns took.
    assert masked(schema_lines[0]) == SCHEMA_LINES[0]
    assert masked(row_lines[0]) == ROW_LINES[0]
    assert sorted(masked(line) for line in schema_lines[1:]) == sorted(SCHEMA_LINES[1:])
    assert sorted(masked(line) for line in row_lines[1:]) == sorted(ROW_LINES[1:])

    # The masked ids tie each block to its column and all blocks to one id.
    column_ids = {re.search(r'"n":"(\w+)"', line).group(1): re.search(r'"i":(\d+)', line).group(1)
                  for line in schema_lines[1:]}
    dtypes = {"id": "int64", "x": "float32", "t": "str"}
    block_ids = set()
    for line in row_lines[1:]:
        column, block = re.search(r',"c":(\d+),"b":(\d+)\}\}$', line).groups()
        name = next(n for n, i in column_ids.items() if i == column)
        assert FORMAT % dtypes[name] in line
        block_ids.add(block)
    assert len(block_ids) == 1
