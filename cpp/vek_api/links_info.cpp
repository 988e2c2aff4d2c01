/*
 * Turns the link texts of a tensor's rows into arrays: a single row becomes a string array, a
 * range of rows a string vector array. Both requests go through one helper, which bridges the
 * reader's callback to a promise, and a continuation then converts the delivered texts. The
 * options contribute their priority and nothing else.
 */
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "nd/kinds/string_array.hpp"
#include "vek_api/tensor.hpp"

namespace vek_api {

namespace {

// The texts of rows [start, end) at the reader, as a promise; the reader's
// error fails it. The reader keeps no state for the request, so there is
// nothing to give back once the texts are delivered.
async::promise<std::vector<std::string>> link_texts(const vek::tensor_reader& reader, std::int64_t start,
                                                    std::int64_t end, std::int32_t priority)
{
    auto [result, promise] = async::make_promise_handle<std::vector<std::string>>();
    reader.request_link_texts(start, end, priority,
                              [result = std::move(result)](std::vector<std::string> texts, std::exception_ptr error) {
                                  // Cancellation is tested before either outcome, so a cancelled
                                  // request is left unsettled and its texts are dropped.
                                  if (result.is_cancelled()) {
                                      return;
                                  }
                                  if (error) {
                                      result.set_exception(error);
                                  } else {
                                      result.set_value(std::move(texts));
                                  }
                              });
    return std::move(promise);
}

} // namespace

async::promise<nd::array> tensor::request_links_info(std::int64_t row, storage::fetch_options options)
{
    // Row 7 is asked for as the range [7, 8). The continuation takes front(), so it relies on the
    // reader delivering at least one text for it.
    return link_texts(*reader_, row, row + 1, options.priority)
        .then([](std::vector<std::string> texts) { return nd::make_string_array(texts.front()); },
              async::continuation_target::any_thread());
}

async::promise<nd::array> tensor::request_links_info_range(std::int64_t start, std::int64_t end,
                                                           storage::fetch_options options)
{
    return link_texts(*reader_, start, end, options.priority)
        .then(
            [](std::vector<std::string> texts) {
                // The strings are moved one by one because the array takes a different list type;
                // their order, and so the row order, is kept. No texts give an empty list.
                nd::string_list list;
                list.reserve(texts.size());
                for (auto& text : texts) {
                    list.push_back(std::move(text));
                }
                return nd::make_string_vector_array(std::move(list));
            },
            async::continuation_target::any_thread());
}

} // namespace vek_api
