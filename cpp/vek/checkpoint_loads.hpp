#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "vek/dataset.hpp"

namespace vek {

// The tensor of that name, visible tensors first; a name the checkout does
// not list throws `vek::exception` "Tensor '…' does not exist in the
// dataset.".
const listed_tensor& find_tensor(const dataset_checkpoint& checkpoint, const std::string& name);

// Loads the tensor with that key across the checkout's chain at `priority`;
// `done` runs once when the load has ended, whatever its outcome (a failed
// load is met again by the tensor's readers). A key the checkout does not
// list completes at once.
void load_tensor(const std::shared_ptr<dataset_checkpoint>& checkpoint, const std::string& key,
                 std::function<void()> done, std::int32_t priority);

// Runs `done` once the tensor of that name is loaded (at once, on this
// thread, when it is); throws as `find_tensor` for an unknown name.
void ensure_loaded(const std::shared_ptr<dataset_checkpoint>& checkpoint, const std::string& name,
                   std::function<void()> done);

// Loads every visible tensor: tensor i at priority 200000 − i when i is in
// `first`, else 400000 − i. `progress` gets i when tensor i's load has ended
// (from the threads that complete the reads, possibly at the same time);
// `done` runs once, after the last.
void load_tensors(const std::shared_ptr<dataset_checkpoint>& checkpoint, std::function<void(int)> progress,
                  std::function<void()> done, std::set<int> first);

} // namespace vek
