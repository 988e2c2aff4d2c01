#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "backend/check_response.hpp"
#include "backend/errors.hpp"
#include "http/exceptions.hpp"

namespace {

// The most derived error class of a failure, by name, with its message.
std::pair<std::string, std::string> classify(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const backend::not_logged_in_agreement_error& e) {
        return {"not_logged_in_agreement_error", e.what()};
    } catch (const backend::agreement_error& e) {
        return {"agreement_error", e.what()};
    } catch (const backend::authorization_error& e) {
        return {"authorization_error", e.what()};
    } catch (const backend::bad_request_error& e) {
        return {"bad_request_error", e.what()};
    } catch (const backend::authentication_error& e) {
        return {"authentication_error", e.what()};
    } catch (const backend::not_found_error& e) {
        return {"not_found_error", e.what()};
    } catch (const backend::unprocessable_entity_error& e) {
        return {"unprocessable_entity_error", e.what()};
    } catch (const backend::unexpected_status_error& e) {
        return {"unexpected_status_error", e.what()};
    } catch (const http::body_is_not_json& e) {
        return {"body_is_not_json", e.what()};
    } catch (const std::exception& e) {
        return {"other", e.what()};
    }
}

TEST(backend_check_response, statuses_map_to_platform_errors)
{
    struct row {
        int status;
        std::string body;
        std::string error;
        std::string message;
    };
    const row table[] = {
        {400, R"({"detail":"bad tag"})", "bad_request_error", R"({"detail":"bad tag"})"},
        {400, R"("plain words")", "bad_request_error", "plain words"},
        {401, R"({"detail":"expired"})", "authentication_error", R"({"detail":"expired"})"},
        {403, R"({"detail":"no"})", "authorization_error", R"({"detail":"no"})"},
        {403, R"({"code":3})", "authorization_error", R"({"code":3})"},
        {403, R"({"code":2})", "not_logged_in_agreement_error",
         "You are not logged in. Please log in to accept the agreement."},
        {403, R"({"code":1,"agreements":[]})", "agreement_error",
         "The owner of the dataset org/ds requires that you agree to their terms before you access it; "
         "open the dataset to see the terms and accept them."},
        {404, R"({"detail":"no such org"})", "not_found_error", R"({"detail":"no such org"})"},
        // A body that is not JSON is reported as such, whatever the status.
        {404, "", "body_is_not_json", "The body of the response is not valid json."},
        {404, "<html>gone</html>", "body_is_not_json", "The body of the response is not valid json."},
        {400, "bad", "body_is_not_json", "The body of the response is not valid json."},
        {401, "", "body_is_not_json", "The body of the response is not valid json."},
        {403, "denied", "body_is_not_json", "The body of the response is not valid json."},
        {422, "{", "body_is_not_json", "The body of the response is not valid json."},
        {500, "<html>down</html>", "body_is_not_json", "The body of the response is not valid json."},
        {422, R"({"detail":[1,2]})", "unprocessable_entity_error", R"({"detail":[1,2]})"},
        // A server failure is never a success, even with a JSON body.
        {500, R"({"detail":"boom"})", "unexpected_status_error",
         R"(The platform answered with status 500: {"detail":"boom"})"},
        {503, R"("busy")", "unexpected_status_error", "The platform answered with status 503: busy"},
        {302, "{}", "unexpected_status_error", "The platform answered with status 302: {}"},
        {503, "", "body_is_not_json", "The body of the response is not valid json."},
        {200, "", "body_is_not_json", "The body of the response is not valid json."},
        {201, "created", "body_is_not_json", "The body of the response is not valid json."},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(std::to_string(t.status) + " " + t.body);
        http::response r;
        r.status = t.status;
        r.body = t.body;
        std::exception_ptr error;
        try {
            (void)backend::check_response(r, "org", "ds");
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error) << "the answer was taken for a success";
        const auto [kind, message] = classify(error);
        EXPECT_EQ(kind, t.error);
        EXPECT_EQ(message, t.message);
    }
}

TEST(backend_check_response, successes_yield_the_parsed_body)
{
    http::response r;
    r.status = 200;
    r.body = R"({"generated_id":"abc","n":2})";
    const auto value = backend::check_response(r);
    EXPECT_EQ(value["generated_id"].get_string(), "abc");
    EXPECT_EQ(value["n"].get_int64(), 2);
    r.status = 204;
    r.body = "null";
    EXPECT_TRUE(backend::check_response(r).is_null());
}

TEST(backend_check_response, agreement_errors_are_authorization_errors)
{
    http::response r;
    r.status = 403;
    r.body = R"({"code":2})";
    EXPECT_THROW((void)backend::check_response(r), backend::authorization_error);
    const backend::agreement_not_accepted_error declined({"term one"}, "org", "ds");
    const backend::authorization_error& as_base = declined;
    EXPECT_STREQ(as_base.what(),
                 "You did not accept the agreement. Make sure you type in the dataset name exactly as it appears.");
    EXPECT_EQ(declined.terms(), std::vector<std::string>{"term one"});
}

} // namespace
