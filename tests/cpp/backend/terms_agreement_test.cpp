/*
 * Follows a credentials request that the platform refuses until the dataset's terms are agreed to.
 * A 403 whose body has code 1 leads the client to call the process-wide terms callback; on consent
 * it posts the agreement and asks for the credentials again, and otherwise it fails. The tests
 * script the platform's answers in order on a loopback server and count the requests to see where
 * the exchange stopped. The callback is shared by the process, so a test that installs one also
 * clears it before the objects it captured go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "backend/client.hpp"
#include "backend/errors.hpp"
#include "base/terms_agreement.hpp"
#include "http/exceptions.hpp"
#include "support/await_promise.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"

namespace {

using test_support::loopback_http_server;
using test_support::scoped_env;

// The last entry has a title but no text. It is not an error and shows up as an empty term in the
// lists the tests expect.
const std::string terms_answer =
    R"({"code":1,"agreements":[{"text":"Cite the authors."},{"text":"No resale."},{"title":"untitled"}]})";
const std::string creds_path = "/api/org/acme/ds/faces/creds?no_cache=True&mode=r";
// Spells out "organization" and "dataset", where the credentials path has "org" and "ds".
const std::string agree_path = "/api/organization/acme/dataset/faces/agree";

// The console prompt, answered with `answer`; records what it was shown.
class installed_prompt {
public:
    explicit installed_prompt(std::string answer)
    {
        // The callback keeps a pointer to this object, so the object must stay where it is while
        // installed; its mutex member already rules out copying and moving.
        base::set_terms_agreement_callback([this, answer = std::move(answer)](const std::string& owner,
                                                                              const std::string& dataset,
                                                                              const std::vector<std::string>& terms) {
            // Built anew on each call, so a second prompt would read the same answer from its
            // start.
            std::istringstream in(answer);
            std::ostringstream out;
            const bool agreed = base::console_terms_prompt(owner, dataset, terms, in, out);
            // The callback may run on another thread than the test that reads the records. The
            // prompt itself is finished before the lock is taken.
            std::lock_guard lock(mutex_);
            shown_.push_back(out.str());
            terms_ = terms;
            return agreed;
        });
    }
    // Runs before the members are destroyed, so the callback is gone before the records it writes
    // to. An empty function means that no prompt is installed.
    ~installed_prompt() { base::set_terms_agreement_callback({}); }

    std::vector<std::string> shown() const
    {
        // Returns a copy made under the lock, so the caller can go on using it without holding the
        // lock.
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::vector<std::string> terms() const
    {
        std::lock_guard lock(mutex_);
        return terms_;
    }

private:
    mutable std::mutex mutex_;
    // Grows by one entry per prompt, so its size tells how often the user was asked; terms_ keeps
    // only the latest call's list.
    std::vector<std::string> shown_;
    std::vector<std::string> terms_;
};

// Clears the provider and the organisation, so the headers depend only on what each test passes
// in.
struct agreement : ::testing::Test {
    scoped_env provider{"TALLOWMERE_AUTH_PROVIDER", std::nullopt};
    scoped_env org_id{"TALLOWMERE_ORG_ID", std::nullopt};
};

TEST_F(agreement, accepted_terms_are_posted_and_the_credentials_asked_for_again)
{
    // Answers in the order they are used: the terms, the accepted agreement, then the credentials.
    loopback_http_server server({{403, terms_answer}, {200, "{}"}, {200, R"({"path":"s3://b/p","mode":"r"})"}});
    installed_prompt prompt("faces\n");
    const auto c = backend::client::create(server.url());
    // The trailing slash in "faces/" appears neither in the request paths nor in the name the
    // typed "faces" is compared with.
    const auto answer = test_support::await(c->get_dataset_credentials("acme", "faces/", "tok-1", "r", "org-7"));
    EXPECT_EQ(answer["path"].get_string(), "s3://b/p");

    EXPECT_EQ(prompt.terms(), (std::vector<std::string>{"Cite the authors.", "No resale.", ""}));
    ASSERT_EQ(prompt.shown().size(), 1u);
    EXPECT_NE(prompt.shown()[0].find("Dataset Owner: acme"), std::string::npos);
    EXPECT_NE(prompt.shown()[0].find("No resale."), std::string::npos);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, creds_path);
    EXPECT_EQ(seen[0].header("X-Tallowmere-Org-Id"), "org-7");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].target, agree_path);
    // The agreement is carried by the path and headers alone: the POST has no body and hence no
    // Content-Type.
    EXPECT_EQ(seen[1].body, "");
    EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[1].header("Tallowmere-Api-Version"), "2024-10-01");
    EXPECT_EQ(seen[1].header("X-Tallowmere-Provider-Type"), "tallowmere");
    // The repeated request takes the organisation id from the environment
    // alone, which is unset here.
    EXPECT_EQ(seen[2].method, "GET");
    EXPECT_EQ(seen[2].target, creds_path);
    EXPECT_EQ(seen[2].header("X-Tallowmere-Org-Id"), std::nullopt);
    EXPECT_EQ(seen[2].header("Authorization"), "Bearer tok-1");
}

TEST_F(agreement, declined_terms_fail_with_the_terms_and_send_nothing_more)
{
    loopback_http_server server({{403, terms_answer}});
    // Differs from the dataset's name only in the capital letter, which is enough to count as a
    // refusal.
    installed_prompt prompt("Faces\n");
    const auto c = backend::client::create(server.url());
    // Caught by hand because the error's terms, organisation and dataset are checked as well as
    // its text.
    try {
        (void)test_support::await(c->get_dataset_credentials("acme", "faces", "tok", "r", ""));
        FAIL() << "no error";
    } catch (const backend::agreement_not_accepted_error& e) {
        EXPECT_STREQ(e.what(),
                     "You did not accept the agreement. Make sure you type in the dataset name exactly as it appears.");
        EXPECT_EQ(e.terms(), (std::vector<std::string>{"Cite the authors.", "No resale.", ""}));
        EXPECT_EQ(e.org(), "acme");
        EXPECT_EQ(e.dataset(), "faces");
    }
    // Only the first GET was sent; declining posts nothing.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(agreement, an_agreement_the_platform_does_not_take_is_reported)
{
    struct row {
        std::string name;
        std::vector<test_support::scripted_response> script;
        std::size_t requests;
        std::string text;
    };
    // The first row stops at the failed POST, so there are two requests, and the platform's body
    // is quoted in the error. In the second row the agreement is taken but the repeated GET brings
    // the terms again. That ends in an error after three requests, with no second prompt, so the
    // exchange cannot go round for ever.
    const row table[] = {
        {"the agreement refused",
         {{403, terms_answer}, {500, R"({"detail":"database down"})"}},
         2,
         R"(Agreeing to the terms of the dataset acme/faces failed: the platform answered with status 500: )"
         R"({"detail":"database down"})"},
        {"terms asked for again after the agreement",
         {{403, terms_answer}, {200, "{}"}, {403, terms_answer}},
         3,
         "The platform still asks for the terms of the dataset acme/faces to be agreed to after the agreement was "
         "taken."},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        loopback_http_server server(t.script);
        // No newline here: the end of the input completes the answer as well.
        installed_prompt prompt("faces");
        const auto c = backend::client::create(server.url());
        const auto text = test_support::failure_text<backend::agreement_failed_error>(
            c->get_dataset_credentials("acme", "faces", "tok-s3cr3t", "r", ""));
        EXPECT_EQ(text, t.text);
        // The message quotes the platform's body but must not contain the caller's token, which is
        // unusual enough not to match by chance.
        EXPECT_EQ(text.find("tok-s3cr3t"), std::string::npos);
        EXPECT_EQ(prompt.shown().size(), 1u);
        EXPECT_EQ(server.requests().size(), t.requests);
    }
}

TEST_F(agreement, an_agreement_without_answer_fails_with_the_transport_error)
{
    // The platform answers the first request and is gone by the time the
    // user has agreed.
    auto server =
        std::make_unique<loopback_http_server>(std::vector<test_support::scripted_response>{{403, terms_answer}});
    const auto c = backend::client::create(server->url());
    std::atomic<int> asked{0};
    base::set_terms_agreement_callback([&](const std::string&, const std::string&, const std::vector<std::string>&) {
        ++asked;
        // The terms have already arrived at this point, so it is the agreement's POST that finds
        // nobody listening.
        server.reset();
        return true;
    });
    (void)test_support::failure_text<http::request_failed>(c->get_dataset_credentials("acme", "faces", "tok", "r", ""));
    // The callback refers to locals of this test and must be cleared before they go out of scope.
    base::set_terms_agreement_callback({});
    // Shows that the failure came after the user had been asked, and that the lost connection did
    // not lead to a second prompt.
    EXPECT_EQ(asked.load(), 1);
}

TEST_F(agreement, without_a_prompt_the_terms_cannot_be_agreed_to)
{
    // Code 1 is enough to be treated as a demand for terms, even with no list of agreements.
    loopback_http_server server({{403, R"({"code":1})"}});
    base::set_terms_agreement_callback({});
    const auto c = backend::client::create(server.url());
    const auto text = test_support::failure_text<backend::agreement_error>(
        c->get_dataset_credentials("acme", "faces", "tok", "", ""));
    // The message names the dataset, so a user without a prompt can tell which terms are meant.
    EXPECT_NE(text.find("acme/faces"), std::string::npos) << text;
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(agreement, malformed_terms_fail_without_asking)
{
    // Three wrong shapes: the list is not an array, an entry is not an object, and a text is not a
    // string. A missing text, by contrast, is accepted as an empty term.
    for (const std::string body : {R"({"code":1,"agreements":"read them"})", R"({"code":1,"agreements":[3]})",
                                   R"({"code":1,"agreements":[{"text":7}]})"}) {
        SCOPED_TRACE(body);
        loopback_http_server server({{403, body}});
        // This prompt would agree, so the empty record below shows that the terms were rejected
        // before the callback was called.
        installed_prompt prompt("faces");
        const auto c = backend::client::create(server.url());
        (void)test_support::failure_text<backend::agreement_error>(
            c->get_dataset_credentials("acme", "faces", "tok", "", ""));
        EXPECT_TRUE(prompt.shown().empty());
    }
}

} // namespace
