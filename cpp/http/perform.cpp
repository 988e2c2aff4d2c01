#include "http/perform.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/task.hpp"
#include "base/certificate_bundle.hpp"
#include "base/crypto_gate.hpp"
#include "http/crypto_lifetime.hpp"
#include "http/exceptions.hpp"

namespace http {

namespace {

// Runs when the program or module holding the transport is loaded, before
// any signing or transfer can initialise the crypto library its default way.
const struct crypto_kept_at_load {
    crypto_kept_at_load() noexcept { keep_crypto_until_exit(); }
} crypto_kept_at_load_instance;

void initialize_curl_once()
{
    keep_crypto_until_exit();
    static std::mutex mutex;
    static bool done = false;
    std::lock_guard lock(mutex);
    if (!done) {
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
            throw exception("The HTTP transport could not be initialised.");
        }
        done = true;
    }
}

bool starts_with_ascii_case_insensitive(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && !header_name_less{}(text.substr(0, prefix.size()), prefix) &&
           !header_name_less{}(prefix, text.substr(0, prefix.size()));
}

bool has_control_character(std::string_view text)
{
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return true;
        }
    }
    return false;
}

bool is_header_name(std::string_view name)
{
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == ':') {
            return false;
        }
    }
    return true;
}

void validate(const request& r)
{
    if (!starts_with_ascii_case_insensitive(r.url, "http://") &&
        !starts_with_ascii_case_insensitive(r.url, "https://")) {
        throw invalid_request("the URL must begin with http:// or https://");
    }
    for (const char c : r.url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) {
            throw invalid_request("the URL holds a blank, a control or a non-ASCII character");
        }
    }
    for (const auto& [name, value] : r.headers) {
        // Only the name is named in the error: values may be credentials.
        if (!is_header_name(name)) {
            throw invalid_request("a header name is empty or holds characters a header name cannot hold");
        }
        if (has_control_character(value)) {
            throw invalid_request("the value of header " + name + " holds a control character");
        }
    }
}

// One transfer handle per thread keeps its connections from one request to
// the next. A handle inherited through a fork is left alone: its sockets
// belong to the parent. Closing its connections ends their TLS sessions, so
// a thread that ends while the process exits leaves the handle to the exit.
struct thread_handle {
    CURL* handle = nullptr;
    pid_t owner = 0;

    ~thread_handle()
    {
        if (handle != nullptr && owner == ::getpid()) {
            try {
                const base::crypto_use use;
                curl_easy_cleanup(handle);
            } catch (...) {
            }
        }
    }

    CURL* get()
    {
        if (handle != nullptr && owner != ::getpid()) {
            handle = nullptr;
        }
        if (handle == nullptr) {
            handle = curl_easy_init();
            owner = ::getpid();
        } else {
            curl_easy_reset(handle);
        }
        return handle;
    }
};
struct slist_deleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// Receives the answer while the transfer runs.
struct transfer_sink {
    response answer;
    std::size_t limit = 0;
    bool too_large = false;
    // Set for a streamed request: the body goes there instead.
    const body_receiver* receiver = nullptr;
    CURL* handle = nullptr;
    bool stopped = false;
    std::exception_ptr receiver_failure;
    // Set when the transfer was stopped because the process is exiting.
    bool exiting = false;
};

// Called by the transport at least about once a second, even while it waits
// on the network: stops the transfer once the process has begun to exit, so
// that the exit does not wait for it nor tear the TLS library down under it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    if (base::crypto_gate_closed()) {
        static_cast<transfer_sink*>(user)->exiting = true;
        return 1;
    }
    return 0;
}

std::size_t on_streamed_body(transfer_sink& sink, const char* data, std::size_t n) noexcept
{
    long status = 0;
    curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
    try {
        if (!(*sink.receiver)(static_cast<std::int32_t>(status), std::string_view(data, n))) {
            sink.stopped = true;
            return 0;
        }
    } catch (...) {
        sink.receiver_failure = std::current_exception();
        return 0;
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto& sink = *static_cast<transfer_sink*>(user);
    const std::size_t n = size * count;
    if (sink.receiver != nullptr) {
        return on_streamed_body(sink, data, n);
    }
    if (sink.answer.body.size() + n > sink.limit) {
        sink.too_large = true;
        return 0;
    }
    try {
        sink.answer.body.append(data, n);
    } catch (...) {
        return 0;
    }
    return n;
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto& sink = *static_cast<transfer_sink*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    try {
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line: an interim answer (100 Continue) went before.
            sink.answer.headers.clear();
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
            sink.answer.headers.insert_or_assign(std::string(line.substr(0, colon)),
                                                 std::string(trim_blanks(line.substr(colon + 1))));
        }
    } catch (...) {
        return 0;
    }
    return n;
}

// Header lines as the transport takes them. An empty value is written
// "Name;" (the transport drops "Name:"); the transport's own defaults that
// would change the request ("Expect", a form Content-Type) are switched off.
std::unique_ptr<curl_slist, slist_deleter> header_lines(const request& r, bool sends_body)
{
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
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!r.headers.contains("Expect")) {
        add("Expect:");
    }
    if (sends_body && !r.headers.contains("Content-Type")) {
        add("Content-Type:");
    }
    return list;
}

template <typename T>
void set_option(CURL* h, CURLoption option, T value)
{
    if (curl_easy_setopt(h, option, value) != CURLE_OK) {
        throw exception("The HTTP transport refused an option of the request.");
    }
}

} // namespace

namespace {

void run_transfer(const request& r, transfer_sink& sink)
{
    validate(r);
    initialize_curl_once();
    const std::string_view body = r.borrowed_body.data() != nullptr ? r.borrowed_body : std::string_view(r.body);
    const bool sends_body =
        r.method != method::head && (r.method == method::post || r.method == method::put || !body.empty());
    // Everything the transfer points into outlives the handle.
    const auto headers = header_lines(r, sends_body);
    const std::string ca_bundle = r.ca_bundle.empty() ? base::ca_bundle_path() : r.ca_bundle;
    sink.limit = r.max_response_bytes;
    char error_text[CURL_ERROR_SIZE] = {};
    thread_local thread_handle cached;
    CURL* h = cached.get();
    if (h == nullptr) {
        throw exception("The HTTP transport could not create a transfer.");
    }
    sink.handle = h;
    // The handle keeps pointers into this frame; they are cleared on every
    // way out, so a later request of this thread finds none.
    struct clear_pointers {
        CURL* h;
        ~clear_pointers()
        {
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        }
    } clear{h};

    set_option(h, CURLOPT_URL, r.url.c_str());
    set_option(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set_option(h, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    set_option(h, CURLOPT_NOSIGNAL, 1L);
    set_option(h, CURLOPT_SSL_VERIFYPEER, r.verify_peer ? 1L : 0L);
    set_option(h, CURLOPT_SSL_VERIFYHOST, r.verify_peer ? 2L : 0L);
    if (!ca_bundle.empty()) {
        set_option(h, CURLOPT_CAINFO, ca_bundle.c_str());
    }
    if (!r.ca_path.empty()) {
        set_option(h, CURLOPT_CAPATH, r.ca_path.c_str());
    }
    set_option(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    if (r.connect_timeout.count() > 0) {
        set_option(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    }
    if (r.idle_timeout.count() > 0) {
        set_option(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        set_option(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(r.idle_timeout.count() / 1000)));
    }
    set_option(h, CURLOPT_ERRORBUFFER, error_text);
    set_option(h, CURLOPT_HTTPHEADER, headers.get());
    set_option(h, CURLOPT_WRITEFUNCTION, &on_body);
    set_option(h, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    set_option(h, CURLOPT_HEADERFUNCTION, &on_header);
    set_option(h, CURLOPT_HEADERDATA, static_cast<void*>(&sink));
    set_option(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set_option(h, CURLOPT_XFERINFODATA, static_cast<void*>(&sink));
    set_option(h, CURLOPT_NOPROGRESS, 0L);
    switch (r.method) {
    case method::get: set_option(h, CURLOPT_HTTPGET, 1L); break;
    case method::post: set_option(h, CURLOPT_POST, 1L); break;
    case method::put:
    case method::del: set_option(h, CURLOPT_CUSTOMREQUEST, method_name(r.method).data()); break;
    case method::head: set_option(h, CURLOPT_NOBODY, 1L); break;
    }
    if (sends_body) {
        set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        set_option(h, CURLOPT_POSTFIELDS, body.data());
        if (r.method == method::get) {
            set_option(h, CURLOPT_CUSTOMREQUEST, "GET");
        }
    }

    // The transfer's TLS runs inside the cryptographic library: a transfer
    // starting once the process exits is refused, and one under way is let
    // finish before the library is torn down (or stopped by on_progress).
    CURLcode code = CURLE_OK;
    {
        const base::crypto_use use;
        code = curl_easy_perform(h);
    }
    if (sink.exiting && code == CURLE_ABORTED_BY_CALLBACK) {
        base::throw_crypto_gate_closed();
    }
    if (sink.receiver_failure) {
        std::rethrow_exception(sink.receiver_failure);
    }
    if (code != CURLE_OK && !(sink.stopped && code == CURLE_WRITE_ERROR)) {
        const std::string text =
            sink.too_large ? "the response body is larger than " + std::to_string(r.max_response_bytes) + " bytes"
            : error_text[0] != '\0' ? std::string(error_text)
                                    : std::string(curl_easy_strerror(code));
        throw request_failed(method_name(r.method), r.url, text, static_cast<int>(code));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    sink.answer.status = static_cast<std::int32_t>(status);
}

} // namespace

void initialize_transport()
{
    initialize_curl_once();
}

response perform(const request& r)
{
    transfer_sink sink;
    run_transfer(r, sink);
    return std::move(sink.answer);
}

streamed_response perform_streamed(const request& r, const body_receiver& receive)
{
    transfer_sink sink;
    sink.receiver = &receive;
    run_transfer(r, sink);
    return {std::move(sink.answer), sink.stopped};
}

async::promise<response> perform_async(request r, const async::queue& q)
{
    return async::run_on_bg_queue(
        q, [r = std::move(r)] { return perform(r); }, async::urgent_priority);
}

async::promise<response> perform_async(request r)
{
    return perform_async(std::move(r), default_queue());
}

async::queue default_queue()
{
    if (auto published = async::general_bg_queue()) {
        return published;
    }
    // Never destroyed: its threads may still run while the process exits.
    static auto* mutex = new std::mutex;
    static auto* fallback = new async::queue;
    std::lock_guard lock(*mutex);
    if (!*fallback) {
        *fallback = async::bg_queue(4);
    }
    return *fallback;
}

} // namespace http
