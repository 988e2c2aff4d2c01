"""The DuckDB library the module links, through its C interface, as an
independent engine for the tests: it writes reference files and answers
reference queries. Not a fixture module; tests build their own fixtures."""
import ctypes
import os

LIBDUCKDB = os.path.join(os.path.dirname(__file__), "..", "..", "third_party", "duckdb", "lib", "libduckdb.so")

# duckdb_type codes of the C interface that `rows` reads as numbers.
_INT64_TYPES = {1, 2, 3, 4, 5, 6, 7, 8}  # BOOLEAN, TINYINT..BIGINT, UTINYINT..UINTEGER
_UBIGINT = 9
_FLOAT_TYPES = {10, 11}  # FLOAT, DOUBLE
_HUGEINT_TYPES = {16, 32}  # HUGEINT, UHUGEINT


class _Result(ctypes.Structure):
    # duckdb_result: an opaque block the library fills; 48 bytes on x86-64.
    _fields_ = [("opaque", ctypes.c_byte * 64)]


class DuckDB:
    """One in-memory database and its connection."""

    def __init__(self):
        # A missing library is a failure of the test environment, not a skip.
        assert os.path.exists(LIBDUCKDB), f"{LIBDUCKDB} is not installed"
        lib = ctypes.CDLL(LIBDUCKDB)
        lib.duckdb_result_error.restype = ctypes.c_char_p
        lib.duckdb_column_count.restype = ctypes.c_uint64
        lib.duckdb_row_count.restype = ctypes.c_uint64
        lib.duckdb_column_type.restype = ctypes.c_int
        lib.duckdb_column_type.argtypes = [ctypes.POINTER(_Result), ctypes.c_uint64]
        lib.duckdb_column_name.restype = ctypes.c_char_p
        lib.duckdb_column_name.argtypes = [ctypes.POINTER(_Result), ctypes.c_uint64]
        for name in ("duckdb_value_is_null", "duckdb_value_int64", "duckdb_value_double", "duckdb_value_varchar"):
            getattr(lib, name).argtypes = [ctypes.POINTER(_Result), ctypes.c_uint64, ctypes.c_uint64]
        lib.duckdb_value_is_null.restype = ctypes.c_bool
        lib.duckdb_value_int64.restype = ctypes.c_int64
        lib.duckdb_value_double.restype = ctypes.c_double
        lib.duckdb_value_varchar.restype = ctypes.c_void_p
        lib.duckdb_free.argtypes = [ctypes.c_void_p]
        self.lib = lib
        self.db = ctypes.c_void_p()
        self.con = ctypes.c_void_p()
        assert lib.duckdb_open(None, ctypes.byref(self.db)) == 0
        assert lib.duckdb_connect(self.db, ctypes.byref(self.con)) == 0

    def _query(self, sql):
        result = _Result()
        state = self.lib.duckdb_query(self.con, sql.encode(), ctypes.byref(result))
        if state != 0:
            error = self.lib.duckdb_result_error(ctypes.byref(result))
            self.lib.duckdb_destroy_result(ctypes.byref(result))
            shown = sql if len(sql) < 400 else sql[:400] + "..."
            raise AssertionError(f"DuckDB refused {shown!r}: {error.decode() if error else '?'}")
        return result

    def run(self, sql):
        """Runs a statement whose result is not read."""
        result = self._query(sql)
        self.lib.duckdb_destroy_result(ctypes.byref(result))

    def rows(self, sql):
        """The result rows as tuples: None for NULL, int for the integer
        types (exactly, hugeint too), float for FLOAT and DOUBLE, str for
        everything else (DuckDB's text of the value)."""
        result = self._query(sql)
        ref = ctypes.byref(result)
        lib = self.lib
        try:
            ncols = lib.duckdb_column_count(ref)
            nrows = lib.duckdb_row_count(ref)
            types = [lib.duckdb_column_type(ref, c) for c in range(ncols)]
            out = []
            for r in range(nrows):
                row = []
                for c in range(ncols):
                    if lib.duckdb_value_is_null(ref, c, r):
                        row.append(None)
                    elif types[c] in _INT64_TYPES:
                        row.append(int(lib.duckdb_value_int64(ref, c, r)))
                    elif types[c] in _FLOAT_TYPES:
                        row.append(float(lib.duckdb_value_double(ref, c, r)))
                    else:
                        # UBIGINT, the hugeints and texts: exact through the text.
                        text = self._varchar(ref, c, r)
                        integer = types[c] == _UBIGINT or types[c] in _HUGEINT_TYPES
                        row.append(int(text) if integer else text)
                out.append(tuple(row))
            return out
        finally:
            lib.duckdb_destroy_result(ref)

    def _varchar(self, ref, c, r):
        p = self.lib.duckdb_value_varchar(ref, c, r)
        try:
            return ctypes.string_at(p).decode()
        finally:
            self.lib.duckdb_free(p)

    def close(self):
        self.lib.duckdb_disconnect(ctypes.byref(self.con))
        self.lib.duckdb_close(ctypes.byref(self.db))
