#include "base/terms_agreement.hpp"

#include <iostream>
#include <mutex>
#include <utility>

#include "base/fork_safe_mutex.hpp"

namespace base {

namespace {

// Opens of platform datasets read the callback, so a fork may catch another
// thread holding this lock.
fork_safe_mutex slot_mutex;
terms_agreement_callback& slot()
{
    static terms_agreement_callback callback;
    return callback;
}

// Made while the library loads, so that no fork catches its first use.
[[maybe_unused]] auto* const slot_made_at_load = &slot();

} // namespace

void set_terms_agreement_callback(terms_agreement_callback callback)
{
    terms_agreement_callback old;
    {
        std::lock_guard lock(slot_mutex);
        old = std::exchange(slot(), std::move(callback));
    }
    // The replaced callable is destroyed outside the lock.
}

terms_agreement_callback current_terms_agreement_callback()
{
    std::lock_guard lock(slot_mutex);
    return slot();
}

bool console_terms_prompt(const std::string& owner, const std::string& dataset, const std::vector<std::string>& terms,
                          std::istream& in, std::ostream& out)
{
    const std::string separator(16, '-');
    out << "\n\nThe owner of the dataset you are trying to access requires that you agree to the following terms "
           "first:\n"
        << std::endl;
    out << separator << std::endl;
    out << "Dataset Owner: " << owner << std::endl;
    out << "Dataset Name: " << dataset << std::endl;
    out << separator << std::endl;
    out << "Terms:" << std::endl;
    for (const auto& t : terms) {
        out << t << std::endl;
    }
    out << separator << std::endl;
    out << "In order to accept, please type the dataset's name (" << dataset << ") and press enter: " << std::endl;
    std::string word;
    in >> word;
    return word == dataset;
}

bool console_terms_prompt(const std::string& owner, const std::string& dataset, const std::vector<std::string>& terms)
{
    return console_terms_prompt(owner, dataset, terms, std::cin, std::cout);
}

} // namespace base
