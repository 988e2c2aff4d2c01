#include "codecs/video_frame_extractor.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace codecs {

namespace {

// The slot: a shared reference read and replaced only under its lock.
class extractor_slot {
public:
    std::shared_ptr<video_frame_extractor> get() const
    {
        std::lock_guard lock(mutex_);
        return extractor_;
    }

    void set(std::shared_ptr<video_frame_extractor> extractor)
    {
        std::shared_ptr<video_frame_extractor> previous;
        {
            std::lock_guard lock(mutex_);
            previous = std::exchange(extractor_, std::move(extractor));
        }
        // The previous extractor is released outside the lock: its
        // destructor may do anything.
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<video_frame_extractor> extractor_ = std::make_shared<video_frame_extractor>();
};

extractor_slot& slot()
{
    // Never destroyed: worker threads may still ask for the extractor while
    // static destructors run at exit.
    static auto* instance = new extractor_slot();
    return *instance;
}

} // namespace

async::promise<nd::array> video_frame_extractor::extract_frames(const std::string&, const icm::index_mapping_t<int>&)
{
    throw std::runtime_error("not implemented");
}

async::promise<nd::array> video_frame_extractor::extract_frames(const std::string&, const icm::index_mapping_t<long>&)
{
    throw std::runtime_error("not implemented");
}

async::promise<video_info> video_frame_extractor::get_info(const std::string&)
{
    throw std::runtime_error("not implemented");
}

video_frame_extractor::~video_frame_extractor() = default;

std::shared_ptr<video_frame_extractor> current_video_frame_extractor()
{
    return slot().get();
}

void install_video_frame_extractor(std::shared_ptr<video_frame_extractor> extractor)
{
    if (!extractor) {
        extractor = std::make_shared<video_frame_extractor>();
    }
    slot().set(std::move(extractor));
}

} // namespace codecs
