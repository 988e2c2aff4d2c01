#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "async/promise.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvlog {

// The number held by a stored counter: 8 bytes with a non-digit among them
// are little-endian, anything else is trimmed decimal text.
// `morvlog::exception` "Invalid CAS counter: empty" / "Invalid CAS counter:
// parse error".
std::uint64_t parse_cas_counter(std::span<const std::uint8_t> bytes);
// Exactly 8 little-endian bytes.
std::string encode_cas_counter(std::uint64_t value);

// "_morvenic_log/<branch id>/next_base".
std::string next_base_path(std::string_view branch_id);

// Makes sure the counter at `path` is at least `minimum`. `priority` is the
// queue priority of the read.
async::promise<void> raise_cas_counter(std::shared_ptr<storage::writer> writer, std::string path, std::uint64_t minimum,
                                       std::uint32_t priority);

// `raise_cas_counter` for a counter that is most likely absent (one of a log
// just made): creates it at `minimum` without reading it first, and raises
// it as `raise_cas_counter` does when it is there.
async::promise<void> create_or_raise_cas_counter(std::shared_ptr<storage::writer> writer, std::string path,
                                                 std::uint64_t minimum, std::uint32_t priority);

// Lost conditional writes and transient storage failures.
bool is_retryable_write_error(const std::exception_ptr& error);

// Claims `count` consecutive values of the counter and yields the first. An
// absent counter, or one whose read fails with
// `storage::storage_provider_error`, starts from `initial()`. One attempt: a lost race fails with
// the storage error of the conditional write.
using initial_value = std::function<async::promise<std::uint64_t>()>;
async::promise<std::uint64_t> claim_counter_range(std::shared_ptr<storage::writer> writer, std::string path,
                                                  std::uint64_t count, initial_value initial);

// MORVENIC_COMMIT_CLAIM_TIMEOUT_MS, read once; 90000 when unset, not a
// number or below 1.
std::int64_t commit_claim_timeout_ms();

// The next commit id of a branch, retried under contention until the claim
// time-out; then `commit_conflict_exception`.
async::promise<std::uint32_t> claim_commit_base(std::shared_ptr<storage::writer> writer, std::string branch_id);

// The first commit id of a branch that its committer knows no other writer
// reaches and that holds no commit of its own: the counter is created at 2
// without being read and without a listing of the branch, and 1 is
// claimed. When the counter is there already, or its creation fails with a
// storage error that a claim retries, the claim is `claim_commit_base`'s.
async::promise<std::uint32_t> claim_first_commit_base(std::shared_ptr<storage::writer> writer, std::string branch_id);

// A rebuild closes a branch id's commits by setting this bit in its
// counter beside the next id; a claim that reads it fails with
// `commits_closed_exception`. Writers that do not know the bit read the
// counter as past every commit id and refuse to claim ("Commit base counter
// overflow").
inline constexpr std::uint64_t closed_counter_flag = std::uint64_t(1) << 62;

// Closes the branch's claims and yields the first id never claimed: every
// id below it was claimed before. Closing a closed counter yields the same
// id. Retried under contention until the claim time-out.
async::promise<std::uint32_t> close_commit_claims(std::shared_ptr<storage::writer> writer, std::string branch_id);
// Opens the claims again at `next` when they are closed.
async::promise<void> reopen_commit_claims(std::shared_ptr<storage::writer> writer, std::string branch_id,
                                          std::uint32_t next);

namespace impl {
// One claim attempt without retries.
async::promise<std::uint32_t> claim_commit_base_once(const std::shared_ptr<storage::writer>& writer,
                                                     const std::string& branch_id);
// 1 for a branch without commit files, else the last listed id + 1.
async::promise<std::uint64_t> next_base_from_listing(std::shared_ptr<storage::reader> reader, std::string branch_id);
} // namespace impl

} // namespace morvlog
