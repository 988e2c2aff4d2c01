#pragma once

#include <functional>
#include <memory>
#include <string>

#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"

namespace storage {

// Constructors of the providers of remote storage (S3, GCS, Azure, HTTP),
// which live in their own components and install themselves here. Selection
// by URL and linked storage reach them only through these slots; an empty
// slot means the provider is not part of this build.
struct cloud_provider_constructors {
    using reader_maker =
        std::function<std::shared_ptr<reader>(const std::string& root, const credentials_map&, credentials_refresher)>;
    using writer_maker =
        std::function<std::shared_ptr<writer>(const std::string& root, const credentials_map&, credentials_refresher)>;

    reader_maker s3_reader;
    writer_maker s3_writer;
    reader_maker gcs_reader;
    writer_maker gcs_writer;
    reader_maker azure_reader;
    writer_maker azure_writer;
    std::function<std::shared_ptr<reader>(const std::string& root, const credentials_map&)> http_reader;
    // The region of a bucket; never fails.
    std::function<std::string(const std::string& bucket, const credentials_map&)> s3_bucket_region;
};

void set_cloud_provider_constructors(cloud_provider_constructors constructors);
cloud_provider_constructors cloud_providers();

// The bucket's region from the S3 component; without it AWS_DEFAULT_REGION
// when set and not empty, else "us-east-1".
std::string s3_bucket_region(const std::string& bucket, const credentials_map& settings);

} // namespace storage
