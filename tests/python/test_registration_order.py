"""The module registers its names in one fixed order: a class before every
definition that takes or returns it. The module's attribute dictionary keeps
the order in which the names were first set."""
import _morvenic

# In registration order; the exception types come between `Array` and `core`.
SEQUENCE = [
    "__prepare_atfork", "Future", "FutureVoid", "Array",
    "UnsupportedPythonType", "WrongChunkCompression",
    "core", "_SystemReportResult", "_system_report",
    "Client", "TelemetryClient", "client", "telemetry_client",
    "Random", "random", "types",
    "_InsertDatafileInfo", "_UpdateDatafileInfo", "_ColumnDatafilesInfo",
    "_CleanupReport", "_GCReport", "ColumnStatistics",
    "schemas", "storage",
    "ReadOnlyMetadata", "Metadata", "ColumnDefinitionView", "SchemaView", "ColumnDefinition", "Schema",
    "Branch", "BranchView", "Branches", "BranchesView",
    "DatasetView", "_Prefetcher", "Tag", "TagView", "Executor",
    "RowView", "Row", "RowRangeView", "RowRange", "ColumnView", "Column",
    "ReadOnlyDataset", "Version", "History", "Tags", "TagsView",
    "SearchConfig", "IndexBuildConfig", "open_read_only", "open_read_only_async",
    "Dataset",
    "create", "create_async", "_create_global_cache", "delete", "delete_async",
    "exists", "exists_async", "open", "open_async", "like", "disconnect", "connect", "replay_log",
    "from_parquet", "from_csv", "sqx", "_cleanup",
]


def test_names_are_registered_in_the_fixed_order():
    names = list(vars(_morvenic))
    missing = [n for n in SEQUENCE if n not in names]
    assert missing == []
    positions = [names.index(n) for n in SEQUENCE]
    out_of_order = [(SEQUENCE[i], SEQUENCE[i + 1]) for i in range(len(SEQUENCE) - 1)
                    if positions[i] > positions[i + 1]]
    assert out_of_order == []


def test_the_exception_types_sit_between_array_and_core():
    names = list(vars(_morvenic))
    first, last = names.index("UnsupportedPythonType"), names.index("WrongChunkCompression")
    assert names.index("Array") < first < last < names.index("core")
    between = names[first:last + 1]
    assert all(isinstance(getattr(_morvenic, n), type) and issubclass(getattr(_morvenic, n), Exception)
               for n in between)
    assert len(between) == 83
