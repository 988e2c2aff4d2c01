#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace codecs {

// While it lives, a few workers of the general pool fault in the pages of a
// fresh output of at least two large pages (4 MiB) that its owner writes
// front to back. A fresh page costs the kernel its clearing, which for an
// output of several megabytes takes longer than decoding or copying into
// it; on several workers it is done side by side, mostly ahead of the
// writer. Faulting a page in keeps what is written there, so a worker and
// the writer may reach a page in either order. A smaller output, a pool of
// fewer than two workers or a kernel that cannot fault pages in on request
// leaves every page to the writer. Going, it waits for the workers still
// faulting a piece in; a worker that starts after that touches nothing, so
// the output may be freed at once.
class fault_ahead {
public:
    fault_ahead(std::uint8_t* data, std::size_t size);
    fault_ahead(const fault_ahead&) = delete;
    fault_ahead& operator=(const fault_ahead&) = delete;
    ~fault_ahead();

    // Whether workers were handed the output's pages.
    [[nodiscard]] bool faulting() const noexcept;

    struct share;

private:
    std::shared_ptr<share> share_;
};

} // namespace codecs
