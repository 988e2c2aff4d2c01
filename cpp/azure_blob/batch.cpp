/*
 * Reads the multipart answer to a batch of deletes. The boundary is taken from the Content-Type
 * text, the body is cut wherever that boundary occurs, and each piece is reduced to the status and
 * error code of the HTTP answer embedded in it. Outcomes keep the order of the pieces in the body.
 * A piece or body that cannot be read ends the whole parse with invalid_answer, so no partial list
 * is returned.
 */
#include "azure_blob/batch.hpp"

#include <charconv>

#include "azure_blob/invalid_answer.hpp"

namespace azure_blob {

namespace {

bool same_ascii_case_insensitive(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    // Lines are cut at '\n', so a CRLF line still ends in '\r'. Dropping it makes a blank line
    // truly empty, which is how read_part finds the end of the headers.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

batch_outcome read_part(std::string_view part)
{
    const auto status_at = part.find("HTTP/1.1 ");
    // 12 is the 9 characters of "HTTP/1.1 " plus three status digits; for "HTTP/1.1 202 Accepted"
    // the digits taken are "202".
    if (status_at == std::string_view::npos || part.size() < status_at + 12) {
        throw invalid_answer("a batch part has no status line");
    }
    batch_outcome out;
    const auto digits = part.substr(status_at + 9, 3);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out.status);
    if (error != std::errc() || end != digits.data() + digits.size() || out.status < 100 || out.status > 599) {
        throw invalid_answer("a batch part has no valid status");
    }
    // Starting at the status line skips the part's own MIME headers, whose closing blank line
    // would otherwise end the loop at once.
    auto rest = part.substr(status_at);
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        const auto line = trim(rest.substr(0, eol));
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (line.empty()) {
            break;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos &&
            same_ascii_case_insensitive(trim(line.substr(0, colon)), "x-ms-error-code")) {
            out.code = std::string(trim(line.substr(colon + 1)));
        }
    }
    return out;
}

} // namespace

std::string multipart_boundary(std::string_view content_type)
{
    const auto at = content_type.find("boundary=");
    if (at == std::string_view::npos) {
        return {};
    }
    auto value = content_type.substr(at + 9);
    value = value.substr(0, value.find(';'));
    value = trim(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

std::vector<batch_outcome> parse_batch_answer(std::string_view body, std::string_view boundary)
{
    if (boundary.empty()) {
        throw invalid_answer("the batch answer names no boundary");
    }
    const std::string delimiter = "--" + std::string(boundary);
    std::vector<batch_outcome> outcomes;
    auto at = body.find(delimiter);
    if (at == std::string_view::npos) {
        throw invalid_answer("the batch answer holds no part");
    }
    while (true) {
        const auto start = at + delimiter.size();
        if (body.substr(start, 2) == "--") {
            return outcomes;
        }
        // Every part must be followed by another delimiter, so a body cut off before the closing
        // one throws even if its earlier parts were readable.
        const auto next = body.find(delimiter, start);
        if (next == std::string_view::npos) {
            throw invalid_answer("the batch answer ends inside a part");
        }
        outcomes.push_back(read_part(body.substr(start, next - start)));
        at = next;
    }
}

} // namespace azure_blob
