# One entry point for setting up, building and testing. Each target does what
# it depends on, so `make example` and `make test` work alone on a fresh machine.
PYTHON      := /usr/bin/python3
BUILD_DIR   := build
# One job per core, but no more than one per 1.5 GiB of memory; the files
# that include DuckDB's headers have a smaller pool of their own (CMakeLists.txt).
JOBS        ?= $(shell awk -v cores=$$(nproc) '/^MemTotal:/ { j = int($$2 / 1572864); if (j < 1) j = 1; print (j < cores ? j : cores) }' /proc/meminfo)
CMAKE_FLAGS ?=

# Keep compiler caches warm across clones: paths are hashed relative to the tree.
export CCACHE_BASEDIR  := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: force-configure deps configure build module example test test-cpp test-python test-sanitize test-tsan test-tsan-python bench format check-format clean


deps:
	@./scripts/install-deps.sh

# Configures only when the build tree is missing, a CMake file changed or
# CMAKE_FLAGS differ from those of the last configure; a null build then costs
# no more than Ninja's own check. A fresh tree runs the dependency script first.
CONFIGURE_STAMP := $(BUILD_DIR)/.configured
FLAGS_STAMP     := $(BUILD_DIR)/.cmake-flags
CMAKE_INPUTS    := CMakeLists.txt $(wildcard cmake/*.cmake) \
                   $(shell find cpp tests bench examples -name CMakeLists.txt 2>/dev/null)
# Rewritten only when the flags change, so its time tells when they did.
ifneq ($(wildcard $(BUILD_DIR)/.),)
ifneq ($(shell cat $(FLAGS_STAMP) 2>/dev/null),$(strip $(CMAKE_FLAGS)))
$(shell printf '%s' '$(strip $(CMAKE_FLAGS))' > $(FLAGS_STAMP))
endif
endif

configure: $(CONFIGURE_STAMP)

$(FLAGS_STAMP):
force-configure:

$(CONFIGURE_STAMP): $(CMAKE_INPUTS) $(FLAGS_STAMP) $(if $(wildcard $(BUILD_DIR)/build.ninja),,force-configure)
	@./scripts/install-deps.sh
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	@printf '%s' '$(strip $(CMAKE_FLAGS))' > $(FLAGS_STAMP)
	@touch $@

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The example needs only the module, not the test executables.
module: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target _morvenic

example: module
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) examples/quickstart.py

test-cpp: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) -m pytest -q --durations=25 tests/python

# The slowest Python tests are listed at the end of the run, so that a test
# that grows slow is seen.
test: build
	@status=0; \
	(cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)) || status=1; \
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) -m pytest -q --durations=25 tests/python || status=1; \
	exit $$status

# The C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer; with
# SANITIZE_SUITES="nd storage ..." only those suites are built and run.
SANITIZE_SUITES ?=
test-sanitize: deps
	cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVENIC_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS) $(if $(SANITIZE_SUITES),--target $(addprefix test_,$(SANITIZE_SUITES)))
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) $(if $(SANITIZE_SUITES),-L '^($(shell echo $(SANITIZE_SUITES) | tr ' ' '|'))$$')

# The C++ tests with ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVENIC_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The Python thread-stress test with ThreadSanitizer: the module built with it,
# the interpreter run with its runtime preloaded. The suppressions cover the
# internals of uninstrumented code (the interpreter, glibc, libstdc++) only,
# never this project's code. Only Python's own streams are captured, so a
# report reaches the terminal before the sanitizer ends the run. The lock-order
# checker is off here: a fork of the interpreter (a test's child process) runs
# DuckDB's allocator's fork handler, which takes every one of its arena locks
# at once, more than the checker can hold for one thread, and the sanitizer
# then stops on its own internal check. The C++ suites keep the checker,
# except in their few tests that fork with DuckDB loaded (tests/cpp/CMakeLists.txt).
TSAN_RUNTIME = $(shell g++ -print-file-name=libtsan.so)
TSAN_PYTHON_OPTIONS = suppressions=$(CURDIR)/tests/python/tsan.supp halt_on_error=1 exitcode=66 detect_deadlocks=0
test-tsan-python: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVENIC_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target _morvenic morvenic_former_hnsw_graph morvenic_former_text_index
	LD_PRELOAD=$(TSAN_RUNTIME) \
	  TSAN_OPTIONS="$(TSAN_PYTHON_OPTIONS)" \
	  PYTHONPATH=build-tsan $(PYTHON) -m pytest -q -p no:cacheprovider --capture=sys tests/python/test_thread_stress.py \
	  tests/python/test_bm25_index.py::test_searches_run_while_another_thread_appends_commits_and_builds \
	  tests/python/test_bm25_index.py::test_searches_stay_on_the_indexes_while_another_thread_appends_row_by_row \
	  tests/python/test_bm25_index.py::test_searches_over_query_results_stay_on_the_indexes_while_another_thread_appends_row_by_row \
	  tests/python/test_bm25_index.py::test_searches_over_rows_no_block_covers_while_another_thread_appends_updates_and_commits \
	  tests/python/test_bm25_index.py::test_a_reopened_index_gives_the_best_rows_with_their_bm25_scores \
	  tests/python/test_clustered_index.py::test_searches_while_another_thread_appends_commits_and_builds \
	  tests/python/test_clustered_index.py::test_split_scans_run_while_another_thread_appends_and_commits \
	  tests/python/test_clustered_index.py::test_searches_from_several_threads_of_a_new_index_give_the_exact_best_rows \
	  tests/python/test_clustered_cluster_files.py::test_threads_searching_an_index_opened_afresh_give_the_exact_best_rows \
	  tests/python/test_mapped_reads.py::test_threads_read_scalar_rows_while_others_append_and_commit \
	  tests/python/test_mapped_reads.py::test_threads_loop_over_handles_opened_while_another_process_replaces_a_datafile_again_and_again \
	  tests/python/test_view_batches.py::test_loops_over_a_nullable_text_column_on_several_threads_while_another_commits \
	  tests/python/test_view_batches.py::test_loops_over_four_columns_on_several_threads_holding_batches_give_the_rows_written \
	  tests/python/test_view_batches.py::test_loops_on_one_processor_shared_with_busy_processes_give_every_batch_once_in_order \
	  tests/python/test_batches_read_together.py::test_two_loops_and_a_loop_let_go_mid_pass_read_the_rows_written_while_a_writer_commits \
	  tests/python/test_scattered_gathers.py::test_threads_gather_scattered_rows_while_rows_are_updated_appended_and_committed \
	  tests/python/test_listed_rows_over_many_datafiles.py::test_threads_read_lists_while_another_commits_in_small_steps \
	  tests/python/test_inverted_index.py::test_threads_reading_one_indexed_result_first_all_read_its_rows \
	  tests/python/test_inverted_index.py::test_wide_ranges_read_by_several_threads_while_rows_are_appended_give_numpys_rows \
	  tests/python/test_inverted_index.py::test_first_searches_of_new_blocks_from_several_threads_while_blocks_are_built_give_numpys_rows \
	  tests/python/test_query_waits.py::test_queries_from_several_threads_while_another_commits \
	  tests/python/test_pg_threads.py::test_queries_from_several_threads_while_another_appends_read_the_rows_of_their_start \
	  tests/python/test_queries.py::test_threads_batch_one_prepared_set_operation_each_with_its_own_parameters \
	  tests/python/test_queries.py::test_joins_keep_their_missing_rows_while_another_thread_appends \
	  tests/python/test_query_fast_paths.py::test_threads_running_every_kind_of_query_get_their_own_results \
	  tests/python/test_index_scan_agreement.py::test_ordering_by_an_exact_text_index_while_rows_without_text_are_committed \
	  tests/python/test_column_kind_round_trips.py::test_nullable_images_read_from_threads_while_rows_are_committed \
	  tests/python/test_index_search_replaced_rows.py::test_searches_while_another_thread_updates_and_commits_see_only_current_values \
	  tests/python/test_index_search_replaced_rows.py::test_bm25_searches_while_another_thread_updates_a_unique_column_and_commits \
	  tests/python/test_updated_column_reads.py::test_reads_while_another_thread_updates_and_commits \
	  tests/python/test_struct_sequence_rows.py::test_rows_read_from_threads_while_rows_are_committed \
	  tests/python/test_wal_struct_rows.py::test_staged_struct_rows_read_from_a_thread_while_another_publishes_and_folds \
	  tests/python/test_vector_and_json_index_blocks_after_updates.py::test_index_searches_while_another_thread_updates_and_commits \
	  tests/python/test_wal.py::test_a_handle_reading_while_another_thread_publishes
	# The tests that run DuckDB go one process each: locks taken in its
	# uninstrumented library and released in inlined code of ours (or the
	# reverse) pile up in the sanitizer's lock table within one process.
	for t in tests/python/test_pg_queries.py::test_queries_from_threads_while_rows_are_appended_and_committed \
	         tests/python/test_pg_scan_windows.py::test_queries_from_several_threads_at_once_agree_with_numpy \
	         tests/python/test_pg_parallel_scan_rows.py::test_threads_querying_while_another_appends_commits_and_deletes_get_the_rows_of_one_moment \
	         tests/python/test_pg_text_filter_slices.py::test_text_filters_beside_a_writer_return_the_rows_of_their_start \
	         tests/python/test_pg_reused_memory.py::test_threads_querying_at_once_each_get_their_own_rows \
	         tests/python/test_pg_filtered_ids_read_whole.py::test_queries_from_several_threads_at_once_each_get_their_rows \
	         tests/python/test_pg_point_queries.py::test_point_queries_from_several_threads_beside_a_writer_answer_with_the_row_of_their_moment \
	         tests/python/test_pg_direct_point_answers.py::test_point_queries_of_every_shape_from_several_threads_beside_a_writer_give_the_rows_of_their_moment \
	         tests/python/test_pg_direct_range_answers.py::test_ranges_from_several_threads_beside_a_writer_give_the_rows_of_their_moment \
	         tests/python/test_former_datasets.py::test_queries_from_several_threads_over_one_dataset; do \
	  LD_PRELOAD=$(TSAN_RUNTIME) \
	  TSAN_OPTIONS="$(TSAN_PYTHON_OPTIONS)" \
	  PYTHONPATH=build-tsan $(PYTHON) -m pytest -q -p no:cacheprovider --capture=sys $$t || exit 1; \
	done

# Benchmarks are not tests: they print figures next to a baseline.
# The clustered vector index bench runs at each of these sizes.
VECTOR_BENCH_ROWS ?= 100000 1000000
# FAISS over the clustered index's own centres, at these sizes.
FAISS_OURS_BENCH_ROWS ?= 200000 1000000
# The rows of bench/anchored_paths.py's table (its other data scale with it).
MORVENIC_BENCH_ROWS ?= 1000000
# numpy (and FAISS) load OpenBLAS in the benchmarks' processes only, through
# the library path; the system's BLAS alternative stays as it is.
OPENBLAS_DIR ?= /usr/lib/x86_64-linux-gnu/openblas-pthread
BENCH_BLAS  := LD_LIBRARY_PATH=$(OPENBLAS_DIR)$${LD_LIBRARY_PATH:+:$$LD_LIBRARY_PATH}
bench: configure
	@./scripts/install-deps.sh --bench
	# Configure again so the baselines just installed (FAISS, hnswlib) are found.
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_container_throughput bench_small_commits bench_kernels \
	  bench_engine_scheduling bench_queue_scheduling _morvenic
	$(BUILD_DIR)/bench/bench_container_throughput
	$(BUILD_DIR)/bench/bench_small_commits
	$(BUILD_DIR)/bench/bench_kernels
	$(BUILD_DIR)/bench/bench_engine_scheduling
	$(BUILD_DIR)/bench/bench_queue_scheduling
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_faiss_ivf
	$(BENCH_BLAS) PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/anchored_paths.py --rows $(MORVENIC_BENCH_ROWS) \
	  --build-dir $(BUILD_DIR)
	$(BENCH_BLAS) PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/query_paths.py $(QUERY_BENCH_ARGS)
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/read_commit.py $(BENCH_ARGS)
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/commit_paths.py --rows $(MORVENIC_BENCH_ROWS)
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/read_paths.py $(BENCH_ARGS)
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/cold_reads.py --rows $(MORVENIC_BENCH_ROWS)
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/text_filters.py $(TEXT_FILTER_BENCH_ARGS)
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/text_index.py $(TEXT_BENCH_ARGS)
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/text_index_small.py
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/unique_commits.py
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/commit_soak.py --seconds 60 --interval 10 --cycles 1000
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/grown_commits.py
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/pg_bridge.py $(PG_BENCH_ARGS)
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/pg_point_types.py
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/pg_scan_sizes.py
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/loop_reads.py
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/query_memory.py --rows $(MORVENIC_BENCH_ROWS)
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/pg_null_columns.py
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/interrupt_latency.py
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_vector_kernels bench_hnsw_index
	$(BUILD_DIR)/bench/bench_vector_kernels
	$(BUILD_DIR)/bench/bench_hnsw_index
	$(BENCH_BLAS) $(PYTHON) bench/vector_kernels.py
	for rows in $(VECTOR_BENCH_ROWS); do \
	  $(BENCH_BLAS) PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/vector_index.py $(BUILD_DIR) --rows $$rows || exit 1; \
	done
	for rows in $(FAISS_OURS_BENCH_ROWS); do \
	  $(BENCH_BLAS) $(BUILD_DIR)/bench/bench_faiss_ivf --against-ours $$rows || exit 1; \
	done

# The house style (.clang-format), with the formatter's version pinned in the
# script: older versions lack InsertBraces, newer ones break lines differently.
format: deps
	./scripts/check-format.sh --fix

check-format: deps
	./scripts/check-format.sh

clean:
	rm -rf $(BUILD_DIR) build-sanitize build-tsan
