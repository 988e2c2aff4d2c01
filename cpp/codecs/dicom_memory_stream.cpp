#include "codecs/dicom_memory_stream.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <zlib.h>

#include <dcmtk/dcmdata/dcerror.h>

namespace codecs::impl {
namespace {

// Makes streams over the same bytes, positioned where the factory was made.
class dicom_memory_stream_factory : public DcmInputStreamFactory {
public:
    dicom_memory_stream_factory(const std::uint8_t* data, std::size_t size, std::size_t position,
                                dicom_memory_stream::shared_bytes owner) noexcept
        : data_(data)
        , size_(size)
        , position_(position)
        , owner_(std::move(owner))
    {
    }

    DcmInputStream* create() const override { return new dicom_memory_stream(data_, size_, position_, owner_); }
    DcmInputStreamFactory* clone() const override { return new dicom_memory_stream_factory(*this); }
    DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_;
    dicom_memory_stream::shared_bytes owner_;
};

// No DICOM value is longer than 32 bits can count, and a dataset of a few
// of them is all a sample holds; a stream that inflates to more is refused.
constexpr std::size_t inflated_limit = std::size_t{1} << 32;

// The raw deflate stream of a deflated dataset, inflated whole. Damaged or
// cut input keeps what inflated before the damage, so the dataset read then
// ends where the bytes do. Null when the output would pass the limit.
std::shared_ptr<std::vector<std::uint8_t>> inflate_dataset(const std::uint8_t* data, std::size_t size)
{
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        return nullptr;
    }
    auto out = std::make_shared<std::vector<std::uint8_t>>();
    std::size_t produced = 0;
    std::size_t consumed = 0;
    int status = Z_OK;
    constexpr std::size_t step = std::size_t{1} << 30; // what one zlib call can take or give
    while (status == Z_OK) {
        if (produced == out->size()) {
            if (out->size() >= inflated_limit) {
                inflateEnd(&z);
                return nullptr;
            }
            const std::size_t grown = std::max<std::size_t>({out->size() * 2, size * 4, 4096});
            out->resize(std::min(grown, inflated_limit));
        }
        const std::size_t in_now = std::min(size - consumed, step);
        const std::size_t out_now = std::min(out->size() - produced, step);
        z.next_in = const_cast<Bytef*>(data + consumed);
        z.avail_in = static_cast<uInt>(in_now);
        z.next_out = out->data() + produced;
        z.avail_out = static_cast<uInt>(out_now);
        status = inflate(&z, Z_NO_FLUSH);
        consumed += in_now - z.avail_in;
        produced += out_now - z.avail_out;
        if (status == Z_BUF_ERROR && consumed < size) {
            status = Z_OK; // output was full
        }
        if (status == Z_OK && consumed == size && z.avail_out != 0) {
            break; // the input ended before the stream did
        }
    }
    inflateEnd(&z);
    out->resize(produced);
    return out;
}

} // namespace

dicom_memory_producer::dicom_memory_producer(const std::uint8_t* data, std::size_t size, std::size_t position) noexcept
    : data_(data)
    , size_(size)
    , position_(std::min(position, size))
    , status_(EC_Normal)
{
}

OFBool dicom_memory_producer::good() const
{
    return status_.good();
}

OFCondition dicom_memory_producer::status() const
{
    return status_;
}

OFBool dicom_memory_producer::eos()
{
    return position_ >= size_;
}

offile_off_t dicom_memory_producer::avail()
{
    return static_cast<offile_off_t>(size_ - position_);
}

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

void dicom_memory_producer::replace(const std::uint8_t* data, std::size_t size) noexcept
{
    data_ = data;
    size_ = size;
    position_ = 0;
    status_ = EC_Normal;
}

dicom_memory_stream::dicom_memory_stream(const std::uint8_t* data, std::size_t size, std::size_t position,
                                         shared_bytes owner)
    : DcmInputStream(&producer_)
    , producer_(data, size, 0)
    , data_(data)
    , size_(size)
    , owner_(std::move(owner))
{
    // Through the stream, so that tell() counts from the start of the bytes.
    if (position > 0) {
        DcmInputStream::skip(static_cast<offile_off_t>(position));
    }
}

OFCondition dicom_memory_stream::installCompressionFilter(E_StreamCompression filterType)
{
    if (filterType != ESC_zlib) {
        return EC_UnsupportedEncoding;
    }
    // The library's own filter would read the deflated bytes as it goes and
    // make no factories, so every value would be loaded at once, whatever
    // length it declares. Inflated first, the dataset reads as a plain one.
    const std::size_t start = producer_.position();
    auto inflated = inflate_dataset(data_ + start, size_ - start);
    if (!inflated) {
        return EC_MemoryExhausted;
    }
    owner_ = std::move(inflated);
    data_ = owner_->data();
    size_ = owner_->size();
    producer_.replace(data_, size_);
    return EC_Normal;
}

DcmInputStreamFactory* dicom_memory_stream::newFactory() const
{
    return new dicom_memory_stream_factory(data_, size_, producer_.position(), owner_);
}

} // namespace codecs::impl
