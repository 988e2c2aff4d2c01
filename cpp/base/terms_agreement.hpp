#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace base {

// Asked when the platform will give access to a dataset only once the user
// agrees to its owner's terms: (owner, dataset name, terms in the platform's
// order) -> whether the user agrees.
using terms_agreement_callback =
    std::function<bool(const std::string& owner, const std::string& dataset, const std::vector<std::string>& terms)>;

// The process-wide slot, empty until the process services install the
// console prompt and again after they shut down (before a fork, at exit).
// Callers take a copy and call the copy, so a shutdown meanwhile cannot
// destroy a callback that runs. Safe from any thread.
void set_terms_agreement_callback(terms_agreement_callback callback);
terms_agreement_callback current_terms_agreement_callback();

// Prints the owner, the dataset's name and the terms, then reads one word:
// true exactly when it is the dataset's name, byte for byte. An input at
// its end gives false at once. Blocks the calling thread until a word is
// read; the streams are used without a lock.
bool console_terms_prompt(const std::string& owner, const std::string& dataset, const std::vector<std::string>& terms,
                          std::istream& in, std::ostream& out);
// On the process's standard input and output.
bool console_terms_prompt(const std::string& owner, const std::string& dataset, const std::vector<std::string>& terms);

} // namespace base
