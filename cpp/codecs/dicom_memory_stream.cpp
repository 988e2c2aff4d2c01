#include "codecs/dicom_memory_stream.hpp"

#include <algorithm>
#include <cstring>

#include <dcmtk/dcmdata/dcerror.h>

namespace codecs::impl {
namespace {

// Makes streams over the same bytes, positioned where the factory was made.
class dicom_memory_stream_factory : public DcmInputStreamFactory {
public:
    dicom_memory_stream_factory(const std::uint8_t* data, std::size_t size, std::size_t position) noexcept
        : data_(data), size_(size), position_(position)
    {
    }

    DcmInputStream* create() const override { return new dicom_memory_stream(data_, size_, position_); }
    DcmInputStreamFactory* clone() const override { return new dicom_memory_stream_factory(*this); }
    DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_;
};

} // namespace

dicom_memory_producer::dicom_memory_producer(const std::uint8_t* data, std::size_t size, std::size_t position) noexcept
    : data_(data), size_(size), position_(std::min(position, size)), status_(EC_Normal)
{
}

OFBool dicom_memory_producer::good() const { return status_.good(); }

OFCondition dicom_memory_producer::status() const { return status_; }

OFBool dicom_memory_producer::eos() { return position_ >= size_; }

offile_off_t dicom_memory_producer::avail() { return static_cast<offile_off_t>(size_ - position_); }

offile_off_t dicom_memory_producer::read(void* buf, offile_off_t buflen)
{
    if (buflen <= 0) {
        return 0;
    }
    const std::size_t n = std::min(static_cast<std::size_t>(buflen), size_ - position_);
    if (n > 0) {
        std::memcpy(buf, data_ + position_, n);
    }
    position_ += n;
    return static_cast<offile_off_t>(n);
}

offile_off_t dicom_memory_producer::skip(offile_off_t skiplen)
{
    if (skiplen <= 0) {
        return 0;
    }
    const std::size_t n = std::min(static_cast<std::size_t>(skiplen), size_ - position_);
    position_ += n;
    return static_cast<offile_off_t>(n);
}

void dicom_memory_producer::putback(offile_off_t num)
{
    if (num < 0 || static_cast<std::size_t>(num) > position_) {
        status_ = EC_PutbackFailed;
        return;
    }
    position_ -= static_cast<std::size_t>(num);
}

dicom_memory_stream::dicom_memory_stream(const std::uint8_t* data, std::size_t size, std::size_t position)
    : DcmInputStream(&producer_), producer_(data, size, 0), data_(data), size_(size)
{
    // Through the stream, so that tell() counts from the start of the bytes.
    if (position > 0) {
        DcmInputStream::skip(static_cast<offile_off_t>(position));
    }
}

OFCondition dicom_memory_stream::installCompressionFilter(E_StreamCompression filterType)
{
    compressed_ = true;
    return DcmInputStream::installCompressionFilter(filterType);
}

DcmInputStreamFactory* dicom_memory_stream::newFactory() const
{
    // Offsets past a compression filter do not name positions in the bytes.
    if (compressed_) {
        return nullptr;
    }
    return new dicom_memory_stream_factory(data_, size_, static_cast<std::size_t>(tell()));
}

} // namespace codecs::impl
