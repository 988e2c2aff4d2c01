#include "backend/refreshed_token.hpp"

#include <utility>

namespace backend {

refreshed_token::refreshed_token(wall_clock now) : now_(std::move(now)) {}

std::string refreshed_token::get(const std::function<std::string()>& fetch)
{
    const auto now = now_();
    {
        std::lock_guard lock(mutex_);
        if (token_ && now - fetched_at_ < refresh_age) {
            return *token_;
        }
    }
    auto token = fetch();
    std::lock_guard lock(mutex_);
    token_ = token;
    fetched_at_ = now;
    return token;
}

} // namespace backend
