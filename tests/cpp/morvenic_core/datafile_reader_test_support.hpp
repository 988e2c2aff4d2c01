#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"
#include "support/counting_reader.hpp"

namespace datafile_test {

// Records every byte read (`get` and `download_into`) with its range; with
// `fail_reads` set, `get` fails instead of reading.
using recording_reader = test_support::counting_reader;

} // namespace datafile_test
