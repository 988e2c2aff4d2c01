#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrma.h>

namespace codecs::impl {

// Bytes in memory as the initial node of a DCMTK input stream.
class dicom_memory_producer : public DcmProducer {
public:
    dicom_memory_producer(const std::uint8_t* data, std::size_t size, std::size_t position) noexcept;

    OFBool good() const override;
    OFCondition status() const override;
    OFBool eos() override;
    offile_off_t avail() override;
    offile_off_t read(void* buf, offile_off_t buflen) override;
    offile_off_t skip(offile_off_t skiplen) override;
    void putback(offile_off_t num) override;

    // Continues over other bytes, from their start.
    void replace(const std::uint8_t* data, std::size_t size) noexcept;
    [[nodiscard]] std::size_t position() const noexcept { return position_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_;
    OFCondition status_;
};

// A DCMTK input stream over bytes in memory that, unlike the library's
// buffer stream, can make factories: values longer than the read limit are
// then left unread until asked for, so their declared lengths can be checked
// against the bytes present before anything is allocated for them.
//
// A deflated dataset is inflated whole when the library asks for the
// decompression filter; the stream then goes on over the inflated bytes,
// which it shares with the factories it makes.
class dicom_memory_stream : public DcmInputStream {
public:
    using shared_bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

    dicom_memory_stream(const std::uint8_t* data, std::size_t size, std::size_t position = 0,
                        shared_bytes owner = nullptr);

    DcmInputStreamFactory* newFactory() const override;
    OFCondition installCompressionFilter(E_StreamCompression filterType) override;

    // The number of bytes the stream reads from: the inflated size once a
    // deflated dataset has been inflated, else the size given.
    [[nodiscard]] std::size_t content_size() const noexcept { return size_; }

private:
    dicom_memory_producer producer_;
    const std::uint8_t* data_;
    std::size_t size_;
    shared_bytes owner_;
};

} // namespace codecs::impl
