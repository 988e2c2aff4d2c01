/*
 * Holds a shared inner writer and hands it each call's arguments, returning its result or promise
 * unchanged, so values and errors are the inner writer's own. A derived class reaches that same
 * writer through inner() and can do its own work before or after forwarding.
 */
#pragma once

// A storage writer for tests that passes every call on to another one; a
// test's writer derives from it and overrides only the calls it changes.

#include <memory>
#include <string>
#include <utility>

#include "async/promise.hpp"
#include "storage/dispatch/writer.hpp"

namespace test_support {

class forwarding_writer : public storage::writer {
public:
    explicit forwarding_writer(std::shared_ptr<storage::writer> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<storage::reader> get_reader() override { return inner_->get_reader(); }
    async::promise<storage::resource_meta> put(const std::string& path, base::read_buffer data) override
    {
        return inner_->put(path, std::move(data));
    }
    // The writer returned is the inner one's own, not wrapped again, so writes made through it do
    // not pass a derived class's overrides.
    std::shared_ptr<storage::writer> subpath(const std::string& path) override { return inner_->subpath(path); }
    async::promise<bool> remove(const std::string& path) override { return inner_->remove(path); }
    async::promise<bool> remove_prefix(const std::string& path) override { return inner_->remove_prefix(path); }
    async::promise<storage::resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override
    {
        return inner_->write_exclusive(path, std::move(data));
    }
    async::promise<storage::resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                          const std::string& etag) override
    {
        return inner_->write_if_match(path, std::move(data), etag);
    }
    storage::settings_map options() const override { return inner_->options(); }
    std::string url() const override { return inner_->url(); }
    async::promise<void> ensure_fresh_credentials() override { return inner_->ensure_fresh_credentials(); }

protected:
    const std::shared_ptr<storage::writer>& inner() const { return inner_; }

private:
    // Set once in the constructor and used by each forwarded call without a check, so it must not
    // be null.
    std::shared_ptr<storage::writer> inner_;
};

} // namespace test_support
