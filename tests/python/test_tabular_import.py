import csv
import io

import numpy as np
import pytest

import _morvenic
from duckdb_reference import DuckDB


@pytest.fixture
def duck():
    d = DuckDB()
    yield d
    d.close()


TABLE = """
SELECT * FROM (VALUES
  (1::BIGINT, 1.5::DOUBLE, 'a', TRUE, DATE '1970-01-03', TIMESTAMP '1970-01-01 00:00:01', [1, 2]::INTEGER[],
   7::INTEGER, 2.5::FLOAT, 3::UTINYINT),
  (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (-3, -0.25, 'ccc', FALSE, DATE '1969-12-31', TIMESTAMP '1970-01-01 00:00:00.5', [3]::INTEGER[], -7, -1, 255)
) t(i, f, s, b, d, ts, l, i32, f32, u8)
"""


def values(ds, column):
    return [ds[column][k] for k in range(len(ds))]


def test_parquet_columns_map_to_column_types_and_nulls_to_zero(duck, tmp_path):
    path = str(tmp_path / "t.parquet")
    duck.run(f"COPY ({TABLE}) TO '{path}' (FORMAT parquet)")
    for source in [path, open(path, "rb").read()]:
        ds = _morvenic.from_parquet(source)
        assert isinstance(ds, _morvenic.ReadOnlyDataset)
        assert len(ds) == 3
        dtypes = {c.name: str(c.dtype) for c in ds.schema.columns}
        assert dtypes["i"].startswith("int64") and dtypes["f"].startswith("float64")
        assert np.asarray(ds["i"][:]).tolist() == [1, 0, -3]
        assert np.asarray(ds["f"][:]).tolist() == [1.5, 0.0, -0.25]
        assert np.asarray(ds["b"][:]).tolist() == [True, False, False]
        # Days since the epoch, and the timestamp in its own unit (microseconds).
        assert np.asarray(ds["d"][:]).tolist() == [2, 0, -1]
        assert np.asarray(ds["ts"][:]).tolist() == [1_000_000, 0, 500_000]
        assert np.asarray(ds["i32"][:]).tolist() == [7, 0, -7]
        assert np.asarray(ds["f32"][:]).tolist() == [2.5, 0.0, -1.0]
        assert np.asarray(ds["u8"][:]).tolist() == [3, 0, 255]
        # A null string arrives empty, and a str column holds no missing
        # value: it reads as the empty text.
        assert values(ds, "s") == ["a", "", "ccc"]
        lists = [np.asarray(ds["l"][k]).tolist() for k in range(3)]
        assert lists[0] == [1, 2] and lists[2] == [3] and lists[1] == []


def test_csv_by_path_and_by_bytes(duck, tmp_path):
    path = str(tmp_path / "t.csv")
    duck.run(f"COPY (SELECT range AS n, 'row ' || range AS label, range * 0.5 AS half FROM range(5000)) "
             f"TO '{path}' (FORMAT csv, HEADER)")
    for source in [path, open(path, "rb").read()]:
        ds = _morvenic.from_csv(source)
        assert len(ds) == 5000
        assert np.asarray(ds["n"][:]).tolist() == list(range(5000))
        assert np.asarray(ds["half"][:]).tolist() == [k * 0.5 for k in range(5000)]
        assert str(ds["label"][4999]) == "row 4999"


@pytest.mark.parametrize("call, argument, error, match", [
    ("from_parquet", "/nonexistent/x.parquet", RuntimeError, "/nonexistent/x.parquet"),
    ("from_csv", "/nonexistent/x.csv", RuntimeError, "/nonexistent/x.csv"),
    ("from_parquet", b"/some/file/name.parquet", RuntimeError, ""),
    ("from_parquet", b"", RuntimeError, ""),
    ("from_parquet", bytearray(b"PAR1 not a path"), RuntimeError, "PAR1 not a path"),
    ("from_csv", 42, TypeError, ""),
])
def test_unreadable_inputs_fail(call, argument, error, match):
    with pytest.raises(error, match=match):
        getattr(_morvenic, call)(argument)


def refusal_of(call, source):
    with pytest.raises(RuntimeError) as refused:
        getattr(_morvenic, call)(source)
    return str(refused.value)


def test_an_unreadable_file_is_named_as_the_caller_gave_it(duck, tmp_path):
    """The reader's reason names the caller's file, or the given bytes, and
    nothing of the import's own private copy or of the query it ran."""
    good = str(tmp_path / "good.parquet")
    duck.run(f"COPY (SELECT range AS n FROM range(100)) TO '{good}' (FORMAT parquet)")
    whole = open(good, "rb").read()
    cases = {
        "not parquet": ("from_parquet", b"this is no parquet file", "No magic bytes found at end of"),
        "cut short": ("from_parquet", whole[:8] + whole[-8:], None),
        "not utf-8": ("from_csv", b"a,b\n1,\xff\xfe\n", "not utf-8 encoded"),
    }
    for name, (call, content, reason) in cases.items():
        path = str(tmp_path / f"{name.replace(' ', '_')}.bin")
        with open(path, "wb") as f:
            f.write(content)
        for source, named in ((path, path), (content, "the given bytes")):
            text = refusal_of(call, source)
            assert "morvenic-import" not in text and "read_parquet" not in text and "read_csv" not in text, text
            assert "LINE 1" not in text and "ignore_errors" not in text and "\n\n" not in text, text
            if reason is not None:
                assert reason in text, text
            if call == "from_parquet":
                assert named in text, text
    # The same import goes on to read a good file.
    assert len(_morvenic.from_parquet(good)) == 100


def test_an_unmapped_column_type_is_refused(duck, tmp_path):
    path = str(tmp_path / "blob.parquet")
    duck.run(f"COPY (SELECT 'x'::BLOB AS b) TO '{path}' (FORMAT parquet)")
    with pytest.raises(RuntimeError, match="^Unsupported Arrow type: binary$"):
        _morvenic.from_parquet(path)


# The CSV dialect: the first line is the header, comma-separated, double
# quotes with doubled quotes inside, line breaks inside quotes, every row as
# many fields as the header. Python's csv module reads the same dialect and is
# the reference; a blank line holds no row.
def csv_reference(text):
    rows = [r for r in csv.reader(io.StringIO(text, newline=""))]
    header, body = rows[0], [r for r in rows[1:] if r]
    return header, body


def expected_cell(text, dtype):
    # DuckDB detects the column types; the reference text is read as the
    # detected dtype, and a missing field as that dtype's empty value.
    if dtype.startswith("int"):
        return int(text) if text else 0
    if dtype.startswith("float"):
        return float(text) if text else 0.0
    return text


def assert_rows_match(ds, text):
    header, body = csv_reference(text)
    assert [c.name for c in ds.schema.columns] == header
    assert len(ds) == len(body)
    for k, name in enumerate(header):
        dtype = str(ds.schema[name].dtype)
        got = ds[name][:]
        got = got if isinstance(got, list) else np.asarray(got).tolist()
        assert got == [expected_cell(row[k], dtype) for row in body], name


# ieee-data and distro-info-data are installed by `make deps`; a missing file
# fails the test.
@pytest.mark.parametrize("path", ["/usr/share/ieee-data/mam.csv", "/usr/share/ieee-data/oui36.csv"])
def test_csv_of_a_debian_package_reads_as_pythons_csv_module(path):
    text = open(path, encoding="utf-8", newline="").read()
    # The file holds the cases this test is about.
    _, body = csv_reference(text)
    fields = [f for row in body for f in row]
    assert any("," in f for f in fields) and any("\n" in f for f in fields) and any('"' in f for f in fields)
    assert_rows_match(_morvenic.from_csv(path), text)


def test_a_debian_csv_with_short_rows_is_refused_naming_its_first_ragged_line():
    path = "/usr/share/distro-info/debian.csv"
    reader = csv.reader(open(path, encoding="utf-8", newline=""))
    width = len(next(reader))
    line, fields = next((reader.line_num, len(r)) for r in reader if r and len(r) != width)
    message = f"^CSV line {line} has {fields} fields where the header line has {width}$"
    with pytest.raises(RuntimeError, match=message):
        _morvenic.from_csv(path)


@pytest.mark.parametrize("text", [
    'name,text,n\n"x, y","he said ""hi""",1\n"multi\nline",z,2\n',
    'a,b\r\n1,"x\r\ny"\r\n2,\r\n',
    'a,b\n1,2\n\n3,4',
    'a,b\n1,b"c\n',
    'a;b\n1;2\n',
    'a,b,c\n',
    '"a,1",b\n"","x"\n,y\n',
])
def test_csv_fixtures_read_as_pythons_csv_module(text, tmp_path):
    path = tmp_path / "t.csv"
    path.write_bytes(text.encode())
    for source in [text.encode(), str(path)]:
        assert_rows_match(_morvenic.from_csv(source), text)


def test_an_empty_csv_gives_no_columns_and_no_rows():
    ds = _morvenic.from_csv(b"")
    assert len(ds) == 0 and list(ds.schema.columns) == []


@pytest.mark.parametrize("text, message", [
    ("a,b,c\n1,2,3\n4,5\n6,7,8\n", "^CSV line 3 has 2 fields where the header line has 3$"),
    ("a,b,c\n1,2,3\n4,5,6,7\n", "^CSV line 3 has 4 fields where the header line has 3$"),
    # The row is named by the line it starts on, after a quoted line break.
    ('a,b\n"x\ny",1\n2\n', "^CSV line 4 has 1 fields where the header line has 2$"),
    ("a,b\r\n1,2\r\n3\r\n", "^CSV line 3 has 1 fields where the header line has 2$"),
    # A ragged row past the rows DuckDB samples to detect types.
    ("a,b\n" + "1,2\n" * 30000 + "3\n", "^CSV line 30002 has 1 fields where the header line has 2$"),
    ('a,b\n"x"y,1\n', "^CSV line 2: a quoted field is followed by text before the next comma or line end$"),
    ('a,b\n1,"open\n\n', "^CSV line 2: a quoted field is not closed before the end of the file$"),
    ("\na,b\n1,2\n", "^CSV line 1, the header line, is empty$"),
])
def test_csv_off_the_dialect_is_refused_naming_the_line(text, message):
    with pytest.raises(RuntimeError, match=message):
        _morvenic.from_csv(text.encode())


def test_csv_column_types_are_detected_from_every_row():
    text = "a,b\n" + "".join(f"{k},{k * 0.5}\n" for k in range(30000)) + "text,1\n"
    assert_rows_match(_morvenic.from_csv(text.encode()), text)
