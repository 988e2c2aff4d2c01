/*
 * Reads the XML answers of S3 and STS with pugixml and writes the body of a multi-object delete.
 * Each parser loads the whole document, looks for the root element it expects and copies the
 * fields out, so results do not refer to the body. An answer of the wrong shape throws
 * malformed_reply, except in parse_error_document and the date parsers, which return an empty
 * optional so that the caller can fall back on something else.
 */
#include "s3_client/xml_replies.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>
#include <ctime>

namespace s3_client {

namespace {

pugi::xml_document load(std::string_view body, bool& ok)
{
    pugi::xml_document doc;
    const auto result = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
    // Failure is reported through the flag, not thrown; callers test it together with the root
    // element, and a body without any element counts as failed.
    ok = static_cast<bool>(result);
    return doc;
}

std::string text_of(const pugi::xml_node& node, const char* child)
{
    // pugixml returns null nodes and empty text for what is absent, so a missing child and an
    // empty one both give "". Callers that must tell them apart test the child itself.
    return node.child(child).text().as_string();
}

bool digits(std::string_view t, std::size_t at, std::size_t n, int& out)
{
    if (at + n > t.size()) {
        return false;
    }
    const auto r = std::from_chars(t.data() + at, t.data() + at + n, out);
    // All n characters must be used up: from_chars stops at the colon in "1:" and reports success,
    // and only the end pointer shows that a digit is missing.
    return r.ec == std::errc() && r.ptr == t.data() + at + n;
}

std::optional<std::chrono::system_clock::time_point> from_parts(int year, int month, int day, int hour, int minute,
                                                                int second)
{
    // Second 60 is let in for leap seconds; timegm carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970) {
        return std::nullopt;
    }
    std::tm parts{};
    // A tm counts years from 1900 and months from 0, so 1970 is stored as 70 and January as 0.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

} // namespace

std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view t)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The length test must come first, as it keeps the fixed positions after it inside the text.
    // Nineteen characters reach to the end of the seconds; what follows, such as ".000Z", is not
    // read.
    if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ') || t[13] != ':' || t[16] != ':' ||
        !digits(t, 0, 4, y) || !digits(t, 5, 2, mo) || !digits(t, 8, 2, d) || !digits(t, 11, 2, h) ||
        !digits(t, 14, 2, mi) || !digits(t, 17, 2, s)) {
        return std::nullopt;
    }
    return from_parts(y, mo, d, h, mi, s);
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view t)
{
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "Wed, 12 Oct 2009 17:50:00 GMT"
    int d = 0, y = 0, h = 0, mi = 0, s = 0;
    // Twenty-five characters reach to the end of the seconds, at positions 23 and 24. The day
    // stands at 5, the month name at 8, the year at 12.
    if (t.size() < 25 || t[3] != ',' || !digits(t, 5, 2, d) || !digits(t, 12, 4, y) || !digits(t, 17, 2, h) ||
        !digits(t, 20, 2, mi) || !digits(t, 23, 2, s)) {
        return std::nullopt;
    }
    const auto name = t.substr(8, 3);
    for (int m = 0; m < 12; ++m) {
        if (name == months[m]) {
            // The table counts from 0 and from_parts from 1: "Oct" is found at 9 and passed as 10.
            return from_parts(y, m + 1, d, h, mi, s);
        }
    }
    return std::nullopt;
}

std::optional<error_document> parse_error_document(std::string_view body)
{
    if (body.empty()) {
        return std::nullopt;
    }
    bool ok = false;
    const auto doc = load(body, ok);
    if (!ok) {
        return std::nullopt;
    }
    // S3 answers <Error>; STS wraps it in <ErrorResponse>.
    auto node = doc.child("Error");
    if (!node) {
        node = doc.child("ErrorResponse").child("Error");
    }
    if (!node) {
        return std::nullopt;
    }
    // Fields that the document lacks are left empty; the caller decides what stands in for them.
    error_document out{text_of(node, "Code"), text_of(node, "Message"), text_of(node, "RequestId")};
    // STS puts the request id beside the Error element, not inside it. For a plain S3 error the
    // lookup meets a null node and the id stays empty.
    if (out.request_id.empty()) {
        out.request_id = text_of(doc.child("ErrorResponse"), "RequestId");
    }
    return out;
}

list_page parse_list_page(std::string_view body)
{
    bool ok = false;
    const auto doc = load(body, ok);
    const auto root = doc.child("ListBucketResult");
    if (!ok || !root) {
        throw malformed_reply("the listing answer is not a ListBucketResult document");
    }
    list_page page;
    // Only the exact text "true" counts, so a missing element means that this is the last page.
    page.is_truncated = std::string_view(root.child("IsTruncated").text().as_string()) == "true";
    page.next_continuation_token = text_of(root, "NextContinuationToken");
    for (auto c = root.child("Contents"); c; c = c.next_sibling("Contents")) {
        listed_object o;
        // Tested on the node because text_of would give "" for a missing key as well.
        if (!c.child("Key")) {
            throw malformed_reply("a listed object has no key");
        }
        o.key = text_of(c, "Key");
        const std::string size = text_of(c, "Size");
        const auto r = std::from_chars(size.data(), size.data() + size.size(), o.size);
        // The whole text must be one number that fits: "12x" fails on the end pointer, a value too
        // large on the error code, "-1" on the sign. One bad entry rejects the whole page, so a
        // caller never takes a partial listing for a full one.
        if (size.empty() || r.ec != std::errc() || r.ptr != size.data() + size.size() || o.size < 0) {
            throw malformed_reply("a listed object has no valid size");
        }
        const auto when = parse_iso8601(text_of(c, "LastModified"));
        if (!when) {
            throw malformed_reply("a listed object has no valid time");
        }
        o.last_modified = *when;
        o.etag = text_of(c, "ETag");
        page.contents.push_back(std::move(o));
    }
    // Each CommonPrefixes element holds one Prefix, so the loop goes over the outer elements.
    for (auto p = root.child("CommonPrefixes"); p; p = p.next_sibling("CommonPrefixes")) {
        page.common_prefixes.push_back(text_of(p, "Prefix"));
    }
    return page;
}

std::vector<std::string> parse_delete_errors(std::string_view body)
{
    bool ok = false;
    const auto doc = load(body, ok);
    const auto root = doc.child("DeleteResult");
    if (!ok || !root) {
        throw malformed_reply("the delete answer is not a DeleteResult document");
    }
    std::vector<std::string> keys;
    // One answer can mix successes and failures; an empty result means that no key was reported as
    // failed.
    for (auto e = root.child("Error"); e; e = e.next_sibling("Error")) {
        keys.push_back(text_of(e, "Key"));
    }
    return keys;
}

std::string delete_objects_body(const std::vector<std::string>& keys)
{
    pugi::xml_document doc;
    auto root = doc.append_child("Delete");
    root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
    // In quiet mode S3 lists only the keys it could not delete, which is all that
    // parse_delete_errors reads.
    root.append_child("Quiet").text() = "true";
    for (const auto& k : keys) {
        // pugixml escapes the text when it is saved, so keys with "&" or "<" need no treatment
        // here.
        root.append_child("Object").append_child("Key").text() = k.c_str();
    }
    struct writer final : pugi::xml_writer {
        std::string out;
        // pugixml may hand over the document in several pieces, hence the append.
        void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
    } w;
    // The raw format adds no indentation or line breaks.
    doc.save(w, "", pugi::format_raw);
    // A member of a local object is not moved implicitly on return; without std::move the text
    // would be copied.
    return std::move(w.out);
}

std::string parse_bucket_location(std::string_view body)
{
    bool ok = false;
    const auto doc = load(body, ok);
    const auto root = doc.child("LocationConstraint");
    if (!ok || !root) {
        throw malformed_reply("the bucket location answer is not a LocationConstraint document");
    }
    // An empty element is a valid answer and gives "": S3 replies that way for us-east-1. Only a
    // missing element throws.
    return root.text().as_string();
}

credentials parse_sts_credentials(std::string_view body)
{
    bool ok = false;
    const auto doc = load(body, ok);
    pugi::xml_node result;
    if (ok) {
        for (const char* name : {"AssumeRoleResponse", "AssumeRoleWithWebIdentityResponse"}) {
            if (auto r = doc.child(name)) {
                // The result element is named after the action, so it is taken by position as the
                // first child, which serves both kinds of answer.
                result = r.first_child();
            }
        }
    }
    // If the load failed or neither root matched, result is still a null node and so is this
    // child; one test covers all these cases.
    const auto c = result.child("Credentials");
    if (!c) {
        throw malformed_reply("the STS answer holds no credentials");
    }
    credentials out{text_of(c, "AccessKeyId"), text_of(c, "SecretAccessKey"), text_of(c, "SessionToken"), {}};
    out.expiration = parse_iso8601(text_of(c, "Expiration"));
    if (out.access_key_id.empty() || out.secret_access_key.empty()) {
        throw malformed_reply("the STS answer holds empty credentials");
    }
    return out;
}

} // namespace s3_client
