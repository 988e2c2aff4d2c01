"""A test-only writer of the former on-disk dataset layout, written from the
file definitions alone so that what the module reads can be compared with
what was written. Files are produced as bytes keyed by their path below the
dataset root; `write_tree` puts them in a directory.

Layout written here:
- "version_control_info.json": {"branches": {name: head}, "commits": {id:
  {"parent": id or null, "children": [...], ...}}};
- "dataset_meta.json" at the root for the first commit, under "versions/<id>/"
  for later ones: {"tensors": [...], "hidden_tensors": [...], "tensor_names":
  {name: key}};
- per tensor "<key>/tensor_meta.json", "<key>/chunks_index/unsharded" and
  "<key>/chunks/<id in hex>", "<key>/sequence_index/unsharded" for
  sequences, "<key>/creds_index/unsharded" for link tensors, and
  "<key>/chunk_set" (the chunk names a later commit holds);
- "linked_creds.json": {"creds_keys": [...]} for datasets with links.
"""
import json
import os
import struct
import zlib

FIRST_COMMIT = "firstdbf9474d461a19e9333c2fd19b46115348f"
# The first commit file of a current-format commit log: its presence marks a
# location that already holds the current format.
CURRENT_FORMAT_MARKER = "_morvenic_log/_meta/0000000001c00000000.jsonl"


def version_bytes(version):
    raw = version.encode()
    return bytes([len(raw)]) + raw


def u32s(*values):
    return struct.pack("<" + "I" * len(values), *values)


def chunk_file(shape_rows, byte_rows, payload, version="2.8.1"):
    """A chunk: the version, the shape table (rows of extents and the last
    local index of their run), the byte-position table (bytes per sample,
    start byte, last local index), then the payload."""
    columns = len(shape_rows[0]) if shape_rows else 0
    out = bytearray(version_bytes(version))
    out += u32s(len(shape_rows), columns)
    for row in shape_rows:
        assert len(row) == columns
        out += u32s(*row)
    out += u32s(len(byte_rows))
    for row in byte_rows:
        out += u32s(*row)
    return bytes(out) + payload


def tables_for(samples):
    """The two tables of (shape, data) samples, equal neighbours in one run."""
    shape_rows, byte_rows, start = [], [], 0
    for i, (shape, data) in enumerate(samples):
        if shape_rows and list(shape_rows[-1][:-1]) == list(shape):
            shape_rows[-1][-1] = i
        else:
            shape_rows.append(list(shape) + [i])
        if byte_rows and byte_rows[-1][0] == len(data):
            byte_rows[-1][2] = i
        else:
            byte_rows.append([len(data), start, i])
        start += len(data)
    return shape_rows, byte_rows


def plain_chunk(samples):
    shape_rows, byte_rows = tables_for(samples)
    return chunk_file(shape_rows, byte_rows, b"".join(d for _, d in samples))


def zlib_chunk(samples):
    shape_rows, byte_rows = tables_for(samples)
    return chunk_file(shape_rows, byte_rows, zlib.compress(b"".join(d for _, d in samples)))


def chunk_index(entries, version="2.7.6"):
    """(chunk id, last row) pairs with 64-bit entries."""
    out = bytearray(version_bytes(version))
    out.append(8)
    for chunk_id, last in entries:
        out += struct.pack("<QQ", chunk_id, last)
    return bytes(out)


def sequence_index(entries, version="4.7.4"):
    """(length, unused, last row) triples of 32-bit values."""
    out = bytearray(version_bytes(version))
    for entry in entries:
        out += u32s(*entry)
    return bytes(out)


def creds_index(entries, version="1.0"):
    """(credentials key number, last row) pairs of 32-bit values; number 0
    names no key, k the k-th of "creds_keys"."""
    out = bytearray(version_bytes(version))
    for entry in entries:
        out += u32s(*entry)
    return bytes(out)


def linked_creds(keys):
    return json.dumps({"creds_keys": list(keys)}).encode()


def link_samples(links):
    """Link texts as the samples a link tensor stores."""
    return [((len(link.encode()),), link.encode()) for link in links]


def png(pixels):
    """An 8-bit RGB PNG of an (h, w, 3) uint8 array."""
    h, w, c = pixels.shape
    assert c == 3

    def block(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + pixels[y].tobytes() for y in range(h))
    header = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + block(b"IHDR", header) + block(b"IDAT", zlib.compress(raw)) + block(b"IEND", b"")


def hnsw_descriptor(index_id, distance):
    """One "vdb_indexes" entry of a plain (unpartitioned) HNSW index."""
    return {"id": index_id, "type": "hnsw", "distance": distance,
            "additional_params": {"M": 16, "efConstruction": 200}}


def hnsw_graph(rows, distance):
    """The stored bytes of an HNSW graph over float32 `rows`, built by the
    index library's graph code through a test-only tool of the build."""
    import pathlib
    import subprocess
    import _morvenic
    tool = pathlib.Path(_morvenic.__file__).resolve().parent / "morvenic_former_hnsw_graph"
    done = subprocess.run([str(tool), str(rows.shape[1]), distance], input=rows.astype("<f4").tobytes(),
                          capture_output=True, check=True, timeout=60)
    return done.stdout


def inverted_descriptor(index_id):
    """One "vdb_indexes" entry of an inverted text index."""
    return {"id": index_id, "type": "inverted_index", "additional_params": {"bloom_filter_size": 4096}}


def inverted_index(texts, index_id, rows_per_segment):
    """The objects of an inverted text index over `texts` (paths relative to
    the tensor's "vdb_indexes/"): its metadata document, with one bloom filter
    per segment, and its segments "seg0", "seg1", …, written by a test-only
    tool of the build from the index layout."""
    import pathlib
    import subprocess
    import tempfile
    import _morvenic
    tool = pathlib.Path(_morvenic.__file__).resolve().parent / "morvenic_former_text_index"
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([str(tool), out, index_id, str(rows_per_segment)], input="\n".join(texts).encode(),
                       check=True, timeout=60)
        return {p.name: p.read_bytes() for p in pathlib.Path(out).iterdir()}


def version_control(branches, commits):
    """`commits`: (id, parent or None) pairs."""
    children = {cid: [] for cid, _ in commits}
    for cid, parent in commits:
        if parent is not None:
            children[parent].append(cid)
    return json.dumps({
        "branches": branches,
        "commits": {cid: {"branch": "main", "commit_user_name": "writer", "commit_message": None,
                          "commit_time": 1650000000.5, "parent": parent, "children": children[cid]}
                    for cid, parent in commits},
    }).encode()


class tensor:
    """One tensor's files: samples of (shape, bytes), cut into chunks of
    `per_chunk` rows, each chunk plain or zlib-compressed."""

    def __init__(self, htype, dtype, samples, per_chunk=None, sample_compression=None, chunk_compression=None,
                 fixed_shape=None, sequence=None, links=None, vdb_indexes=None, extra_files=None, creds=None):
        self.htype, self.dtype, self.samples = htype, dtype, samples
        self.per_chunk = per_chunk or max(1, len(samples))
        self.sample_compression, self.chunk_compression = sample_compression, chunk_compression
        self.fixed_shape, self.sequence, self.links = fixed_shape, sequence, links or {}
        # Descriptors of "vdb_indexes" and the objects beside the tensor
        # (paths relative to the tensor's directory).
        self.vdb_indexes, self.extra_files = vdb_indexes, extra_files or {}
        # A link tensor: its samples are link texts, `creds` the entries of
        # its credentials index.
        self.creds = creds

    def files(self, prefix):
        shapes = [list(s) for s, _ in self.samples]
        meta = {
            "htype": self.htype, "dtype": self.dtype, "length": len(self.samples), "version": "2.8.1",
            "sample_compression": self.sample_compression, "chunk_compression": self.chunk_compression,
            "is_sequence": self.sequence is not None, "is_link": self.creds is not None,
            "links": self.links,
            "max_chunk_size": 4096,
        }
        if shapes:
            meta["min_shape"] = [min(s[k] for s in shapes) for k in range(len(shapes[0]))]
            meta["max_shape"] = [max(s[k] for s in shapes) for k in range(len(shapes[0]))]
        if self.fixed_shape is not None:
            meta["min_shape"] = meta["max_shape"] = list(self.fixed_shape)
        if self.vdb_indexes is not None:
            meta["vdb_indexes"] = self.vdb_indexes
        out = {prefix + "tensor_meta.json": json.dumps(meta).encode()}
        out.update({prefix + path: data for path, data in self.extra_files.items()})
        entries = []
        make = zlib_chunk if self.chunk_compression == "zlib" else plain_chunk
        for n, first in enumerate(range(0, len(self.samples), self.per_chunk)):
            part = self.samples[first:first + self.per_chunk]
            chunk_id = 0x1f + 7 * n
            out[prefix + "chunks/" + format(chunk_id, "x")] = make(part)
            entries.append((chunk_id, first + len(part) - 1))
        out[prefix + "chunks_index/unsharded"] = chunk_index(entries)
        if self.sequence is not None:
            out[prefix + "sequence_index/unsharded"] = sequence_index(self.sequence)
        if self.creds is not None:
            out[prefix + "creds_index/unsharded"] = creds_index(self.creds)
        return out


def commit_files(tensors, commit=None, names=None, hidden=()):
    """The files of one commit: `tensors` maps key to `tensor`; `names` maps
    shown name to key (the key itself by default)."""
    root = "" if commit is None else f"versions/{commit}/"
    names = names or {key: key for key in tensors}
    # "tensors" lists every key; "hidden_tensors" names the hidden ones.
    out = {root + "dataset_meta.json": json.dumps({
        "tensors": list(tensors), "hidden_tensors": list(hidden),
        "tensor_names": {name: key for name, key in names.items()}}).encode()}
    for key, t in tensors.items():
        prefix = root + key + "/"
        files = t.files(prefix)
        out.update(files)
        if commit is not None:
            # A later commit lists the chunks it holds itself; every other
            # chunk is read from the first commit.
            names = [path[len(prefix + "chunks/"):] for path in files if path.startswith(prefix + "chunks/")]
            out[prefix + "chunk_set"] = ",".join(names).encode()
    return out


def write_tree(root, files):
    for path, data in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
