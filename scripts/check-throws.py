#!/usr/bin/python3
"""Checks that no new standard exception is thrown under cpp/.

Errors of the system derive from base::exception and carry its texts. A
standard exception type is thrown only where callers rely on it: the index
errors that Python raises as IndexError (std::out_of_range), argument errors
raised as ValueError (std::invalid_argument), allocation failures
(std::bad_alloc), the promise errors of the async library, and the runtime
errors that the documented behaviour of an operation names. ALLOWED lists,
per file, how many throws of each standard type it holds ("throw std::X" and
"std::make_exception_ptr(std::X", comments left out).

A file holding more than its allowance fails: use the component's error class
instead, or, when callers rely on the standard type, raise the allowance here
in the same change. A file holding fewer fails too, so that the list stays
exact: lower the allowance.

Run from anywhere: /usr/bin/python3 scripts/check-throws.py
Prints one line per mismatch and exits with 1 when there is any.
"""

import collections
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CPP = ROOT / "cpp"

THROW = re.compile(r"(?:\bthrow\s+|\bmake_exception_ptr\(\s*)std::([a-z_]+)\b")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')
SUFFIXES = {".cpp", ".hpp", ".h", ".ipp"}

ALLOWED = {
    "cpp/async/chained_promise.hpp": {"bad_variant_access": 1, "domain_error": 2},
    "cpp/async/impl/promise_state.hpp": {"domain_error": 1},
    "cpp/async/promise.hpp": {"domain_error": 2},
    "cpp/async/result.hpp": {"domain_error": 1},
    "cpp/backend/auth_provider.cpp": {"runtime_error": 1},
    "cpp/base/mimalloc_allocator.hpp": {"bad_alloc": 2},
    "cpp/bifrost/batch_buffer_pool.cpp": {"bad_alloc": 1},
    "cpp/chunk_format/chunk_payload.cpp": {"runtime_error": 1},
    "cpp/chunk_format/partial_chunk.cpp": {"bad_variant_access": 1},
    "cpp/codecs/video_frame_extractor.cpp": {"runtime_error": 3},
    "cpp/gcs_client/credentials.cpp": {"invalid_argument": 1},
    "cpp/heimdall/column_view.cpp": {"runtime_error": 3},
    "cpp/heimdall/links_info_holder.cpp": {"out_of_range": 1},
    "cpp/hsql/text.cpp": {"bad_alloc": 1},
    "cpp/http/perform.cpp": {"bad_alloc": 1},
    "cpp/icm/roaring.cpp": {"bad_alloc": 7, "length_error": 1, "runtime_error": 1},
    "cpp/icm/schema.hpp": {"out_of_range": 1},
    "cpp/morvenic/column/column.cpp": {"bad_optional_access": 1, "bad_variant_access": 1, "out_of_range": 1, "runtime_error": 1},
    "cpp/morvenic/column/column_commit.cpp": {"logic_error": 2},
    "cpp/morvenic/column/column_convert_context.cpp": {"invalid_argument": 1},
    "cpp/morvenic/column/column_values.cpp": {"bad_variant_access": 1, "out_of_range": 1},
    "cpp/morvenic/column/column_writes.cpp": {"logic_error": 1},
    "cpp/morvenic/container/data_container_base.cpp": {"logic_error": 2},
    "cpp/morvenic/container/datafile_reader_cache.cpp": {"invalid_argument": 3},
    "cpp/morvenic/dataset/dataset.cpp": {"runtime_error": 1},
    "cpp/morvenic/compaction/heavy_compaction.cpp": {"logic_error": 1},
    "cpp/morvenic/index/index_holder.cpp": {"logic_error": 1},
    "cpp/morvenic/index/inverted/inverted_block_build.cpp": {"bad_variant_access": 1},
    "cpp/morvenic/index/inverted/inverted_index_answers.cpp": {"bad_variant_access": 2},
    "cpp/morvenic/index/inverted/inverted_lookup.cpp": {"bad_variant_access": 2},
    "cpp/morvenic/index/inverted/inverted_top_k.cpp": {"bad_function_call": 1},
    "cpp/morvenic/compaction/light_compaction_blocks.cpp": {"bad_variant_access": 1},
    "cpp/morvenic/dataset/meta_ops_lock.cpp": {"runtime_error": 1},
    "cpp/morvenic/index/clustered/mmr_rerank.cpp": {"length_error": 1},
    "cpp/morvenic/container/row_id_index.cpp": {"length_error": 1, "logic_error": 3, "out_of_range": 2},
    "cpp/morvenic/container/schema.cpp": {"runtime_error": 1},
    "cpp/morvenic/index/matrix/token_pooling.cpp": {"invalid_argument": 1},
    "cpp/morvenic/wal/wal_fold.cpp": {"runtime_error": 1},
    "cpp/morvenic_api/versions/branch.cpp": {"runtime_error": 4},
    "cpp/morvenic_api/cleanup/datafile_cleanup.cpp": {"runtime_error": 2},
    "cpp/morvenic_api/cleanup/dataset_compaction.cpp": {"runtime_error": 3},
    "cpp/morvenic_api/dataset/dataset_indexes.cpp": {"runtime_error": 1},
    "cpp/morvenic_api/versions/dataset_merge.cpp": {"runtime_error": 1},
    "cpp/morvenic_api/recording/dataset_recording.cpp": {"logic_error": 1},
    "cpp/morvenic_api/cleanup/gc.cpp": {"runtime_error": 6},
    "cpp/morvenic_api/cleanup/gc_analysis.cpp": {"invalid_argument": 1},
    "cpp/morvenic_api/versions/history.cpp": {"runtime_error": 1},
    "cpp/morvenic_api/dataset/metadata.cpp": {"out_of_range": 1},
    "cpp/morvenic_api/dataset/open.cpp": {"runtime_error": 2},
    "cpp/morvenic_api/versions/view_chain.cpp": {"invalid_argument": 3},
    "cpp/morvenic_api/transfer/wal_publish.cpp": {"invalid_argument": 1},
    "cpp/morvenic_api_py/values/core_index_mapping.cpp": {"out_of_range": 1},
    "cpp/morvenic_api_py/dataset/dataset_state.cpp": {"runtime_error": 1},
    "cpp/morvenic_api_py/dataset/read_only_dataset_binding.cpp": {"runtime_error": 1},
    "cpp/morvenic_api_py/types/data_type_functions.cpp": {"invalid_argument": 3},
    "cpp/morvenic_api_py/types/type_functions.cpp": {"invalid_argument": 1},
    "cpp/morvenic_api_py/views/column_binding.cpp": {"runtime_error": 1},
    "cpp/morvenic_api_py/views/csv_writer.cpp": {"runtime_error": 2},
    "cpp/morvenic_api_py/views/index_resolution.cpp": {"runtime_error": 4},
    "cpp/morvenic_api_py/views/version_binding.cpp": {"runtime_error": 1},
    "cpp/morvenic_core/conversion/composite_kinds.cpp": {"invalid_argument": 1, "out_of_range": 1},
    "cpp/morvenic_core/conversion/link_conversion.cpp": {"invalid_argument": 4},
    "cpp/morvenic_core/datafile/datafile_reader.cpp": {"runtime_error": 3},
    "cpp/morvenic_core/datafile/datafile_reader_factory.cpp": {"bad_variant_access": 1},
    "cpp/morvenic_core/datafile/sequence_partial_chunk.cpp": {"bad_variant_access": 1},
    "cpp/morvenic_core/datafile/video_datafile_reader.cpp": {"runtime_error": 1},
    "cpp/morvenic_core/media/impl/media_tasks.hpp": {"move": 1},
    "cpp/morvenic_core/types/type.cpp": {"invalid_argument": 2},
    "cpp/morvlog/branches/branch_id_change.cpp": {"runtime_error": 1},
    "cpp/morvlog/commit/commit_file.cpp": {"invalid_argument": 1, "out_of_range": 4},
    "cpp/morvlog/compaction/compaction_fold.cpp": {"bad_optional_access": 1},
    "cpp/morvlog/log/storage_descriptor.cpp": {"invalid_argument": 1},
    "cpp/morvlog/log/version_id.cpp": {"out_of_range": 1},
    "cpp/nd/values/array.cpp": {"out_of_range": 1},
    "cpp/nd/values/dict_kinds.cpp": {"out_of_range": 1},
    "cpp/nd/values/iterator.cpp": {"bad_variant_access": 2},
    "cpp/nd/values/iterator.hpp": {"bad_variant_access": 1},
    "cpp/py_core/future.cpp": {"runtime_error": 2},
    "cpp/query_core/functor.hpp": {"out_of_range": 1},
    "cpp/query_engine/session/dialect.cpp": {"invalid_argument": 1},
    "cpp/query_engine/point/direct_point_query.cpp": {"runtime_error": 1},
    "cpp/query_engine/session/engine_budget.cpp": {"runtime_error": 1},
    "cpp/query_engine/session/engine_errors.cpp": {"runtime_error": 1},
    "cpp/query_engine/session/query_session.cpp": {"runtime_error": 1},
    "cpp/query_engine/session/run_query.cpp": {"runtime_error": 1},
    "cpp/query_engine/scan/scan_bind.cpp": {"invalid_argument": 2, "runtime_error": 1},
    "cpp/query_engine/scan/scan_function.cpp": {"runtime_error": 1},
    "cpp/query_engine/scan/scan_source.cpp": {"bad_variant_access": 1, "bad_weak_ptr": 1, "out_of_range": 1},
    "cpp/query_engine/session/session_configuration.cpp": {"runtime_error": 1},
    "cpp/query_engine/session/session_settings.cpp": {"runtime_error": 1},
    "cpp/sqx/flow/compute_batch.cpp": {"length_error": 2},
    "cpp/sqx/flow/evaluate_predicates.cpp": {"invalid_argument": 1, "out_of_range": 3},
    "cpp/sqx/compile/generate_binary.cpp": {"out_of_range": 1},
    "cpp/sqx/compile/generate_call.cpp": {"out_of_range": 1},
    "cpp/sqx/compile/generate_functor.cpp": {"bad_variant_access": 1},
    "cpp/sqx/flow/order_value.hpp": {"out_of_range": 4},
    "cpp/sqx/flow/referenced_samples.cpp": {"out_of_range": 1},
    "cpp/sqx/functions/result_tables.cpp": {"bad_alloc": 1},
    "cpp/sqx/flow/strategy_reduction.cpp": {"out_of_range": 1},
    "cpp/sqx/flow/stream_compute.cpp": {"logic_error": 1},
    "cpp/storage/cloud/credential_freshness.cpp": {"out_of_range": 1},
    "cpp/storage/cloud/gcs_reader.cpp": {"bad_function_call": 1},
    "cpp/storage/local/io_uring_reader.cpp": {"runtime_error": 4},
    "cpp/storage/local/io_uring_writer.cpp": {"runtime_error": 1},
    "cpp/vek/chunk_id_encoder.cpp": {"out_of_range": 1},
    "cpp/vek_api/embedding_index_cache.cpp": {"runtime_error": 1},
    "cpp/vek_api/embedding_index_state.cpp": {"runtime_error": 2},
    "cpp/vek_api/embedding_index_steps.cpp": {"invalid_argument": 1},
    "cpp/vek_api/range_sample_arrays.hpp": {"out_of_range": 1},
    "cpp/vek_api/text_index_cache.cpp": {"runtime_error": 1},
    "cpp/video/frame_decoder.cpp": {"bad_alloc": 1, "invalid_argument": 1},
    "cpp/video/memory_container.cpp": {"bad_alloc": 4},
}


def counts(path):
    text = STRING.sub('""', path.read_text(errors="replace"))
    text = COMMENT.sub("", text)
    return collections.Counter(m.group(1) for m in THROW.finditer(text))


def main():
    found = {}
    for path in sorted(CPP.rglob("*")):
        if path.suffix in SUFFIXES and path.is_file():
            c = counts(path)
            if c:
                found[path.relative_to(ROOT).as_posix()] = c
    problems = []
    for name in sorted(set(found) | set(ALLOWED)):
        have = found.get(name, collections.Counter())
        allowed = ALLOWED.get(name, {})
        for kind in sorted(set(have) | set(allowed)):
            n, limit = have.get(kind, 0), allowed.get(kind, 0)
            if n > limit:
                problems.append(f"{name}: {n} throws of std::{kind}, {limit} allowed; throw the component's error class")
            elif n < limit:
                problems.append(f"{name}: {n} throws of std::{kind}, {limit} allowed; lower the allowance")
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
