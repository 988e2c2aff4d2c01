#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "async/promise.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/commit/transaction.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvlog::impl {

// Stores commit bytes under a commit-file path with a create-only write, so
// that an existing commit is never replaced: plain below 512 bytes, else
// compressed under the ".jsonl.lz4" name. Yields the stored file with the
// size and time that storage reported.
async::promise<commit_file> write_commit_file(std::string_view bytes, const std::string& path,
                                              const std::shared_ptr<storage::writer>& writer);

// The file a heavy compaction of the branch's commits up to `newest` is
// stored as: it takes the id of the newest commit it compacts, so it can
// land below commits that other writers have stored since.
commit_file heavy_commit_file(std::string_view branch_id, std::uint32_t newest);

// Serialises the transaction (header and one line per operation) and stores
// it with `write_commit_file`; with a payload, keeps the plain bytes and,
// once stored, the written file in it.
async::promise<commit_file> write_transaction(const transaction& t, const std::string& path,
                                              const std::shared_ptr<storage::writer>& writer,
                                              const std::shared_ptr<committed_payload>& payload);

// Called after every stored commit file with the stored path and bytes; the
// read-cache mirror of the commit files installs itself here.
using commit_file_mirror = void (*)(const storage::writer& writer, const std::string& stored_path,
                                    const base::read_buffer& stored_bytes, const storage::resource_meta& meta);
void set_commit_file_mirror(commit_file_mirror mirror) noexcept;

} // namespace morvlog::impl
