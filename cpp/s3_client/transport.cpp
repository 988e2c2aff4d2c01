#include "s3_client/transport.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace s3_client {

bool header_less::operator()(std::string_view a, std::string_view b) const noexcept
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int x = std::tolower(static_cast<unsigned char>(a[i]));
        const int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y) {
            return x < y;
        }
    }
    return a.size() < b.size();
}

void initialize_transport()
{
    static std::mutex mutex;
    static bool done = false;
    std::lock_guard lock(mutex);
    if (!done) {
        if (const CURLcode code = curl_global_init(CURL_GLOBAL_ALL); code != CURLE_OK) {
            throw transport_error(static_cast<int>(code), "Cannot initialize libcurl global state");
        }
        done = true;
    }
}

namespace {

struct slist_deleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// One handle per thread keeps its connections between requests. A handle
// inherited through a fork is left alone: its sockets belong to the parent.
struct thread_handle {
    CURL* handle = nullptr;
    pid_t owner = 0;

    ~thread_handle()
    {
        if (handle != nullptr && owner == getpid()) {
            curl_easy_cleanup(handle);
        }
    }

    CURL* get()
    {
        if (handle != nullptr && owner != getpid()) {
            handle = nullptr;
        }
        if (handle == nullptr) {
            handle = curl_easy_init();
            owner = getpid();
        } else {
            curl_easy_reset(handle);
        }
        return handle;
    }
};

struct sink {
    http_reply* reply;
    std::span<std::uint8_t> destination;
    bool overflow = false;
    bool to_destination = false;
    bool status_known = false;
    CURL* handle = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto& s = *static_cast<sink*>(user);
    const std::size_t n = size * count;
    if (!s.status_known) {
        long status = 0;
        curl_easy_getinfo(s.handle, CURLINFO_RESPONSE_CODE, &status);
        s.to_destination = !s.destination.empty() && status >= 200 && status < 300;
        s.status_known = true;
    }
    if (s.to_destination) {
        auto& written = s.reply->destination_bytes;
        if (n > s.destination.size() - written) {
            s.overflow = true;
            return 0;
        }
        std::copy(data, data + n, s.destination.data() + written);
        written += n;
        return n;
    }
    try {
        s.reply->body.append(data, n);
    } catch (...) {
        return 0;
    }
    return n;
}

std::string_view trim(std::string_view t)
{
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) {
        t.remove_prefix(1);
    }
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) {
        t.remove_suffix(1);
    }
    return t;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto& s = *static_cast<sink*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    try {
        if (line.rfind("HTTP/", 0) == 0) {
            s.reply->headers.clear();
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
            s.reply->headers.insert_or_assign(std::string(line.substr(0, colon)),
                                              std::string(trim(line.substr(colon + 1))));
        }
    } catch (...) {
        return 0;
    }
    return n;
}

template <typename T>
void set(CURL* h, CURLoption o, T v)
{
    if (curl_easy_setopt(h, o, v) != CURLE_OK) {
        throw transport_error(CURLE_BAD_FUNCTION_ARGUMENT, "the HTTP transport refused an option");
    }
}

bool has_control(std::string_view t)
{
    for (const char c : t) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return true;
        }
    }
    return false;
}

} // namespace

http_reply perform(const http_request& r, const transport_settings& settings)
{
    initialize_transport();
    thread_local thread_handle cached;
    CURL* h = cached.get();
    if (h == nullptr) {
        throw transport_error(CURLE_FAILED_INIT, "the HTTP transport could not create a transfer");
    }
    std::unique_ptr<curl_slist, slist_deleter> list;
    const auto add = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        (void)list.release();
        list.reset(grown);
    };
    for (const auto& [name, value] : r.headers) {
        if (has_control(name) || has_control(value) || name.find(':') != std::string::npos) {
            throw transport_error(CURLE_BAD_FUNCTION_ARGUMENT, "a header holds a control character");
        }
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    add("Expect:");
    add("Accept:");
    if (r.method == "PUT" || r.method == "POST") {
        bool typed = false;
        for (const auto& h2 : r.headers) {
            typed = typed || (!header_less{}(h2.first, "Content-Type") && !header_less{}("Content-Type", h2.first));
        }
        if (!typed) {
            add("Content-Type:");
        }
    }

    http_reply reply;
    sink s{&reply, r.destination};
    s.handle = h;
    char error_text[CURL_ERROR_SIZE] = {};
    set(h, CURLOPT_URL, r.url.c_str());
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_FOLLOWLOCATION, settings.follow_redirects ? 1L : 0L);
    set(h, CURLOPT_SSL_VERIFYPEER, settings.verify_peer ? 1L : 0L);
    set(h, CURLOPT_SSL_VERIFYHOST, settings.verify_peer ? 2L : 0L);
    if (!settings.ca_file.empty()) {
        set(h, CURLOPT_CAINFO, settings.ca_file.c_str());
    }
    if (!settings.ca_path.empty()) {
        set(h, CURLOPT_CAPATH, settings.ca_path.c_str());
    }
    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(settings.idle_timeout.count() / 1000)));
    set(h, CURLOPT_ERRORBUFFER, error_text);
    set(h, CURLOPT_HTTPHEADER, list.get());
    set(h, CURLOPT_WRITEFUNCTION, &on_body);
    set(h, CURLOPT_WRITEDATA, static_cast<void*>(&s));
    set(h, CURLOPT_HEADERFUNCTION, &on_header);
    set(h, CURLOPT_HEADERDATA, static_cast<void*>(&s));
    if (r.method == "GET") {
        set(h, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        set(h, CURLOPT_NOBODY, 1L);
    } else {
        set(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        if (r.method == "PUT" || r.method == "POST") {
            set(h, CURLOPT_POST, 1L);
            set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            set(h, CURLOPT_POSTFIELDS, r.body.data());
        }
    }
    const CURLcode code = curl_easy_perform(h);
    // The handle keeps pointers into this frame; clear them before leaving.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
        std::string text = s.overflow ? std::string("the response body is longer than its destination")
                           : error_text[0] != '\0' ? std::string(error_text)
                                                   : std::string(curl_easy_strerror(code));
        throw transport_error(static_cast<int>(code), text);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
    return reply;
}

} // namespace s3_client
