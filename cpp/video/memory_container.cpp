#include <algorithm>
#include <cstring>
#include <mutex>

#include "video/av_handles.hpp"
#include "video/exception.hpp"

namespace video::impl {

namespace {

constexpr int io_buffer_size = 64 * 1024;

void quiet_library_logs()
{
    // Damaged input is reported through our exceptions; FFmpeg's own lines
    // on stderr would only repeat them.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// Playlists and concatenation scripts (HLS, ffconcat, ...) name further
// files and URLs that their demuxers would open. A stored video is one file:
// nothing it names is ever opened, neither through this context's own
// opener nor by a nested demuxer, which inherits the protocol list.
int refuse_nested_input(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

} // namespace

std::string av_error_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

int memory_container::read(void* opaque, std::uint8_t* buffer, int size)
{
    auto& c = *static_cast<cursor*>(opaque);
    const auto total = static_cast<std::int64_t>(c.bytes.size());
    if (size <= 0 || c.position >= total) {
        return AVERROR_EOF;
    }
    const auto n = static_cast<int>(std::min<std::int64_t>(size, total - c.position));
    std::memcpy(buffer, c.bytes.data() + c.position, static_cast<std::size_t>(n));
    c.position += n;
    return n;
}

std::int64_t memory_container::seek(void* opaque, std::int64_t offset, int whence)
{
    auto& c = *static_cast<cursor*>(opaque);
    const auto total = static_cast<std::int64_t>(c.bytes.size());
    std::int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return total;
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = c.position + offset; break;
    case SEEK_END: target = total + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (target < 0 || target > total) {
        return AVERROR(EINVAL);
    }
    c.position = target;
    return target;
}

memory_container::memory_container(std::span<const std::uint8_t> bytes) : cursor_{bytes, 0}
{
    quiet_library_logs();
    if (bytes.empty()) {
        throw invalid_video("no bytes");
    }
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(io_buffer_size));
    if (buffer == nullptr) {
        throw std::bad_alloc();
    }
    io_ = avio_alloc_context(buffer, io_buffer_size, 0, &cursor_, &memory_container::read, nullptr,
                             &memory_container::seek);
    if (io_ == nullptr) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    format_ = avformat_alloc_context();
    if (format_ == nullptr) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
        throw std::bad_alloc();
    }
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->io_open = &refuse_nested_input;
    format_->protocol_whitelist = av_strdup("none");
    if (format_->protocol_whitelist == nullptr) {
        avformat_free_context(format_);
        format_ = nullptr;
        av_freep(&io_->buffer);
        avio_context_free(&io_);
        throw std::bad_alloc();
    }
    // On failure avformat_open_input frees the context and nulls it.
    if (const int rc = avformat_open_input(&format_, nullptr, nullptr, nullptr); rc < 0) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
        throw invalid_video(av_error_text(rc));
    }
    if (const int rc = avformat_find_stream_info(format_, nullptr); rc < 0) {
        release();
        throw invalid_video(av_error_text(rc));
    }
}

memory_container::~memory_container()
{
    release();
}

void memory_container::release() noexcept
{
    if (format_ != nullptr) {
        avformat_close_input(&format_);
    }
    if (io_ != nullptr) {
        // The demuxer may have replaced the buffer it was given.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
}

} // namespace video::impl
