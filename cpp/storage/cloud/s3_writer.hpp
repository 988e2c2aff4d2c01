#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/cloud/s3_connection.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/writer.hpp"

namespace storage {

// Writes the objects of an S3 bucket below a key prefix, on the storage work
// queue. The conditional writes carry a write token in the object's
// metadata, so a write that landed but lost its answer is recognised as its
// own when the retried request finds the condition failing.
class s3_writer final : public writer {
public:
    // Use `make_s3_writer`, which also registers the fork hooks.
    explicit s3_writer(std::shared_ptr<s3_provider_state> state);

    std::shared_ptr<reader> get_reader() override;
    async::promise<resource_meta> put(const std::string& path, base::read_buffer data) override;
    std::shared_ptr<writer> subpath(const std::string& path) override;
    async::promise<bool> remove(const std::string& path) override;
    // Removes the object `path` and every object below `path` + "/"; never a
    // sibling that only shares the leading characters.
    async::promise<bool> remove_prefix(const std::string& path) override;
    async::promise<resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override;
    async::promise<resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                 const std::string& etag) override;
    // DeleteObjects requests of up to 1000 keys, one after another.
    async::promise<icm::vector<bool>> remove_batch(std::vector<std::string> paths) override;

    settings_map options() const override { return state_->settings(); }
    std::string url() const override { return "s3://" + state_->root; }
    async::promise<void> ensure_fresh_credentials() override;

    std::any prepare() override;
    void parent(std::any state) override;
    void child(std::any state) override;

private:
    async::promise<resource_meta> conditional_put(const std::string& path, base::read_buffer data,
                                                  std::optional<std::string> if_match);

    std::shared_ptr<s3_provider_state> state_;
    s3_location where_;
};

std::shared_ptr<s3_writer> make_s3_writer(const std::string& root, const credentials_map& settings,
                                          credentials_refresher refresher);
std::shared_ptr<s3_writer> make_s3_writer(std::shared_ptr<s3_provider_state> state);

// The metadata name under which conditional writes store their token.
inline constexpr const char* s3_write_token_key = "morvenic-write-token";

// Installs the S3 reader, writer and bucket-region lookup into the cloud
// provider slots, keeping the other slots.
void install_s3_provider();

} // namespace storage
