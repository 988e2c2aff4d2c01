#include "hsql/sql_parser.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "grammar.hpp"
#include "hsql/scan_state.hpp"
#include "hsql/scanner_support.hpp"
#include "hsql/statement.hpp"
#include "hsql/text.hpp"
#include "lexer.hpp"

namespace hsql {

namespace {

// The scanner keeps sizes as 32-bit signed values and needs two end marks
// after the text, so longer text is refused rather than cut.
constexpr std::size_t longest_text = 2147483645;

// Releases the scanner and its input when the parse ends, however it ends.
class scanner_session {
public:
    explicit scanner_session(impl::scan_state& state)
    {
        if (hsql_lex_init_extra(&state, &scanner_) != 0) {
            scanner_ = nullptr;
        }
    }
    ~scanner_session()
    {
        if (buffer_ != nullptr) {
            hsql__delete_buffer(buffer_, scanner_);
        }
        impl::scanner_free(storage_);
        if (scanner_ != nullptr) {
            hsql_lex_destroy(scanner_);
        }
    }
    scanner_session(const scanner_session&) = delete;
    scanner_session& operator=(const scanner_session&) = delete;

    yyscan_t scanner() const noexcept { return scanner_; }

    // Places a private copy of `text`, followed by the scanner's two end
    // marks, into the scanner's current buffer. Throws impl::scanner_failure
    // when memory for it cannot be had.
    void scan(std::string_view text)
    {
        storage_ = static_cast<char*>(impl::scanner_allocate(text.size() + 2));
        if (storage_ == nullptr) {
            impl::scanner_fatal_error("out of dynamic memory in yy_scan_bytes()");
        }
        std::memcpy(storage_, text.data(), text.size());
        storage_[text.size()] = '\0';
        storage_[text.size() + 1] = '\0';
        // The scanner allocates the buffer record and then its buffer stack;
        // when the second allocation fails it throws with the record not yet
        // reachable from the scanner, so the record is released here.
        void* const before = impl::last_scanner_allocation();
        try {
            buffer_ = hsql__scan_buffer(storage_, text.size() + 2, scanner_);
        } catch (const impl::scanner_failure&) {
            if (void* const record = impl::last_scanner_allocation(); record != before) {
                impl::scanner_free(record);
            }
            throw;
        }
        if (buffer_ == nullptr) {
            impl::scanner_fatal_error("bad buffer in yy_scan_bytes()");
        }
    }

private:
    yyscan_t scanner_ = nullptr;
    char* storage_ = nullptr;
    YY_BUFFER_STATE buffer_ = nullptr;
};

void report_zero_byte(std::string_view text, std::size_t at, SQLParserResult& result)
{
    std::int32_t line = 0;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    result.set_error("Query text holds a zero byte.", line, static_cast<std::int32_t>(at - line_start));
}

} // namespace

void SQLParser::parse(std::string_view text, SQLParserResult& result)
{
    result.is_valid = false;
    if (text.size() > longest_text) {
        result.set_error("Query text is too long.", 0, 0);
        return;
    }
    if (const std::size_t zero = text.find('\0'); zero != std::string_view::npos) {
        report_zero_byte(text, zero, result);
        return;
    }
    impl::scan_state state;
    scanner_session session(state);
    if (session.scanner() == nullptr) {
        errno = ENOMEM;
        std::fputs("SQLParser: Error when initializing lexer!\n", stderr);
        result.set_error("memory exhausted", 0, 0);
        return;
    }
    try {
        session.scan(text);
        result.is_valid = hsql_parse(&result, session.scanner()) == 0;
    } catch (const impl::scanner_failure&) {
        result.set_error("memory exhausted", state.line, state.column);
    } catch (const std::bad_alloc&) {
        result.set_error("memory exhausted", state.line, state.column);
    }
    if (!result.is_valid) {
        // The statements are added once the whole input is reduced, which
        // can happen just before an error in what follows (SELECT a b c):
        // a failed parse keeps none of them.
        for (SQLStatement* statement : result.release_statements()) {
            delete statement;
        }
        result.parameters.clear();
    }
}

} // namespace hsql
