// The operation recorder: session ids, the stored records (paths, members
// and their order, timestamps, array texts), the column hooks, the wait of
// stop_logging and record writes that fail.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/bg_queue_promise.hpp"

#include "morvenic_api/dataset/exceptions.hpp"
#include "morvenic_api/recording/debug_log.hpp"
#include "morvenic_core/types/type_json.hpp"
#include "recorder_fixture.hpp"
#include "support/eventually.hpp"

namespace recorder_test {
namespace {

using recorder_session = recorder_fixture;

// Drives the operation recorder through a facade over memory storage and reads back the JSON
// records left below "debug_logs/". A typical test starts logging, makes calls on the facade, its
// columns or the recorder itself, and stops logging, which waits for the queued writes, before it
// looks at the records. The fixture's gate holds or refuses record writes, so that a slow or
// failing store can be staged. Records are named by their microsecond, so tests that count several
// of them pause between calls to keep two from sharing a path.
std::int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Builds the exact text of a record, with its members in a fixed order and no spaces, so that one
// string comparison checks order and compactness as well as values. The args text goes in as it
// stands and must already be JSON.
std::string record_text(const std::string& session, std::int64_t timestamp, const std::string& operation,
                        const std::string& args)
{
    return R"({"session_id":")" + session + R"(","timestamp":)" + std::to_string(timestamp) + R"(,"operation":")" +
           operation + R"(","args":)" + args + "}";
}

TEST_F(recorder_session, each_recorded_call_is_one_compact_record_under_the_session_folder)
{
    facade_->start_logging();
    const auto session = session_id();
    // The 26 characters are two, a slash and 23 more, so the records of a session lie two folders
    // below "debug_logs/".
    ASSERT_EQ(session.size(), 26u);
    for (std::size_t i = 0; i < session.size(); ++i) {
        if (i == 2) {
            EXPECT_EQ(session[i], '/');
        } else {
            EXPECT_NE(std::string_view("0123456789abcdefghijklmnopqrstuvwxyz").find(session[i]), std::string_view::npos)
                << session;
        }
    }
    // A second start continues the session.
    facade_->start_logging();
    EXPECT_EQ(session_id(), session);

    // The clock is read on both sides of the calls to give the recorded timestamps a lower and an
    // upper limit.
    const auto before = now_us();
    facade_->add_column("a", int_type());
    next_microsecond();
    await(facade_->append_row({{"a", int_value(7)}}));
    next_microsecond();
    // Recorded before the container refuses the row that does not exist.
    auto beyond = facade_->update_row(5, "a", int_value(9));
    // Only the record matters here; the catch keeps the container's refusal of row 5 from ending
    // the test.
    try {
        await(std::move(beyond));
    } catch (const std::exception&) {
    }
    next_microsecond();
    // An empty list is still recorded, with its row_ids as [].
    facade_->delete_rows(std::vector<std::int64_t>{});
    next_microsecond();
    // The all-ones row id travels as the signed value -1 (the last row).
    await(facade_->update_row(static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max()), "a", int_value(8)));
    next_microsecond();
    EXPECT_EQ(
        test_support::thrown_text<morvenic_api::empty_column_name_exception>([&] { facade_->rename_column("a", ""); }),
        "Column name cannot be empty.");
    next_microsecond();
    EXPECT_EQ(test_support::thrown_text<morvenic_api::empty_column_name_exception>(
                  [&] { facade_->add_column("", int_type()); }),
              "Column name cannot be empty.");
    const auto after = now_us();
    facade_->stop_logging();
    EXPECT_FALSE(facade_->is_logging());
    EXPECT_TRUE(session_id().empty());

    const auto stored = records();
    // Seven calls were made, but six records are stored: the rename to an empty name is recorded
    // before it is refused, while adding a column with an empty name leaves no record.
    ASSERT_EQ(stored.size(), 6u);
    const std::string type_json = morvenic_core::type_to_json(int_type()).dump();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"add_column", R"({"name":"a","type":)" + type_json + "}"},
        {"append_row", R"({"row":{"a":")" + base64_of(int_value(7)) + R"("}})"},
        {"update_row", R"({"row_id":5,"column_name":"a","new_value":")" + base64_of(int_value(9)) + R"("})"},
        {"delete_rows", R"({"row_ids":[]})"},
        {"update_row", R"({"row_id":-1,"column_name":"a","new_value":")" + base64_of(int_value(8)) + R"("})"},
        {"rename_column", R"({"name":"a","new_name":""})"},
    };
    // Starts one below the first clock reading because the first record may carry that same
    // microsecond; each later timestamp must be strictly greater than the one before it.
    std::int64_t previous = before - 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto timestamp = stored[i].json["timestamp"].get_int64();
        EXPECT_GT(timestamp, previous);
        EXPECT_LE(timestamp, after);
        previous = timestamp;
        EXPECT_EQ(stored[i].path, "debug_logs/" + session + "/" + std::to_string(timestamp) + ".json");
        EXPECT_EQ(stored[i].text, record_text(session, timestamp, expected[i].first, expected[i].second));
    }
    // The array text is the serialised array: it reads back to the value.
    const auto parsed = icm::parse_json(stored[1].text);
    EXPECT_EQ(nd::from_base64(parsed["args"]["row"]["a"]).value<std::int64_t>(0), 7);
    // The calls reached the container.
    EXPECT_EQ(facade_->size(), 1);
    EXPECT_EQ(facade_->get_column(0)->name(), "a");
}

TEST_F(recorder_session, columns_record_their_own_operations_only_while_the_session_runs)
{
    // Made before the session starts, so neither this column nor its row gives a record.
    facade_->add_column("before", int_type());
    await(facade_->append_row({{"before", int_value(1)}}));
    facade_->start_logging();
    facade_->add_column("after", int_type());
    next_microsecond();
    // A column that existed at the start and one added during the session.
    await(facade_->get_column(0)->update_row(0, int_value(2)));
    next_microsecond();
    await(facade_->get_column(1)->update_rows(0, 1, int_values({3})));
    facade_->stop_logging();

    auto stored = records();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].json["operation"].get_string(), "add_column");
    EXPECT_EQ(stored[1].json["operation"].get_string(), "update_row");
    // A column's own update_row record has a row_offset and no column name, unlike the facade's,
    // which has row_id and column_name.
    EXPECT_EQ(stored[1].json["args"].keys(), (std::vector<std::string>{"row_offset", "new_value"}));
    EXPECT_EQ(stored[1].json["args"]["row_offset"].get_int64(), 0);
    EXPECT_EQ(stored[2].json["operation"].get_string(), "update_rows");
    EXPECT_EQ(stored[2].json["args"].keys(),
              (std::vector<std::string>{"start_row_offset", "end_row_offset", "new_value"}));

    // After the session the hooks are gone.
    await(facade_->get_column(0)->update_row(0, int_value(4)));
    facade_->get_column(1)->set_metadata("unit", int_value(1));
    EXPECT_EQ(records().size(), 3u);

    // A hook left on a column that outlives its facade does nothing.
    facade_->start_logging();
    // Holding the container and the column lets both outlive the reset of the facade below.
    auto container = facade_->container();
    const auto kept = container->get_column(0);
    // The facade goes while its session is still running. TearDown then finds no facade and skips
    // stop_logging.
    facade_.reset();
    await(kept->update_row(0, int_value(5)));
    EXPECT_EQ(records().size(), 3u);
}

TEST_F(recorder_session, stop_logging_returns_after_every_queued_write)
{
    facade_->add_column("a", int_type());
    facade_->start_logging();
    // Held writes stay pending, which gives stop_logging something to wait for.
    gate_->hold_records = true;
    for (std::int64_t v = 0; v < 3; ++v) {
        await(facade_->append_row({{"a", int_value(v)}}));
        next_microsecond();
    }
    ASSERT_TRUE(gate_->wait_for_held(3));

    // Runs on another thread because stop_logging blocks until the writes end, and this thread has
    // to release them.
    auto stopped = std::async(std::launch::async, [&] { facade_->stop_logging(); });
    // The timeout is the wanted result: the stop is still waiting for the held writes, and the
    // session counts as running until they end.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(facade_->is_logging());
    gate_->release_held();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    stopped.get();
    EXPECT_FALSE(facade_->is_logging());

    const auto stored = records();
    ASSERT_EQ(stored.size(), 3u);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const auto parsed = icm::parse_json(stored[i].text);
        // The rows were appended with the values 0, 1 and 2, so in path order record i must decode
        // to i.
        EXPECT_EQ(nd::from_base64(parsed["args"]["row"]["a"]).value<std::int64_t>(0), static_cast<std::int64_t>(i));
    }
}

TEST_F(recorder_session, stop_logging_refuses_to_wait_on_the_recorders_own_thread)
{
    facade_->start_logging();
    // Gives the session its one record, which the count at the end expects to find stored.
    facade_->set_wal_read_enabled(true);
    // The read only reaches the queue and hands back the promise. It is awaited after the read has
    // returned, so the job does not have to finish while the recorder state is being read.
    auto outcome = facade_->recorder().read([this](const morvenic_api::debug_log::recorder_state& s) {
        return async::run_on_bg_queue(*s.queue, [this] {
            try {
                facade_->stop_logging();
                return std::string("stopped");
            } catch (const std::logic_error& e) {
                return std::string(e.what());
            }
        });
    });
    EXPECT_EQ(await(std::move(outcome)), "stop_logging cannot run on the operation recorder's own thread");
    // The refusal leaves the session running, so the stop from this thread can still end it.
    EXPECT_TRUE(facade_->is_logging());
    facade_->stop_logging();
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(recorder_session, a_failed_record_write_fails_no_call_and_is_logged)
{
    facade_->add_column("a", int_type());
    facade_->start_logging();
    // From here record writes are refused, while the writes of the dataset pass, because the gate
    // matches only paths below "debug_logs/".
    gate_->refuse_records = true;
    await(facade_->append_row({{"a", int_value(1)}}));
    facade_->delete_row(0);
    facade_->set_compaction_mode(morvenic::compaction_mode::off);
    facade_->stop_logging();

    EXPECT_EQ(facade_->size(), 0);
    EXPECT_EQ(facade_->container()->compaction_mode(), morvenic::compaction_mode::off);
    EXPECT_TRUE(records().empty());
    // The prefix covers the level, the logger and the start of the text, and ends before the part
    // of the path that varies with the session.
    EXPECT_TRUE(log_->has_line_starting("2 morvenic: Could not write the operation record debug_logs/"));
}

TEST_F(recorder_session, thousands_of_records_to_a_store_that_answers_at_once_are_all_stored)
{
    // Each write that ends starts the next waiting one; with a store that
    // answers at once, those starts must not nest one inside the other.
    facade_->start_logging();
    constexpr int count = 5000;
    for (int i = 0; i < count; ++i) {
        // Goes to the recorder directly; the number in the args tells the records apart once they
        // are read back.
        morvenic_api::debug_log::record(*facade_, "build_indexes", icm::json::object({{"i", icm::json(i)}}));
        // Records are named by their microsecond.
        next_microsecond();
    }
    facade_->stop_logging();
    const auto stored = records();
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(count));
    // One mark per number keeps a repeated record from hiding a missing one: 5000 records that set
    // 5000 marks mean each number was stored once.
    std::vector<bool> seen(count, false);
    for (const auto& r : stored) {
        seen[static_cast<std::size_t>(r.json["args"]["i"].get_int64())] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), count);
}

TEST_F(recorder_session, finished_writes_leave_the_pending_list_once_it_holds_more_than_a_hundred)
{
    facade_->start_logging();
    gate_->hold_records = true;
    // Runs 101 times, for i from 0 to 100, which takes the list just past a hundred.
    for (int i = 0; i <= 100; ++i) {
        morvenic_api::debug_log::record(*facade_, "build_indexes", icm::json::object());
    }
    // Nothing had finished when the list grew past a hundred.
    ASSERT_EQ(pending_write_count(), 101u);
    // Only a few writes are in flight; the others wait in the recorder's queue.
    const auto in_flight = static_cast<std::size_t>(morvenic_api::debug_log::record_writes_in_flight);
    ASSERT_TRUE(gate_->wait_for_held(in_flight));
    // Gives a write beyond the limit time to show up before the held ones are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gate_->held_count(), in_flight);
    gate_->release_held();
    ASSERT_TRUE(test_support::eventually([&] { return all_pending_writes_done(); }));
    // Held again so that the next write cannot finish before the list is counted. Recording that
    // call is what drops the 101 finished writes.
    gate_->hold_records = true;
    morvenic_api::debug_log::record(*facade_, "build_indexes", icm::json::object());
    // Only the write still running is kept.
    EXPECT_EQ(pending_write_count(), 1u);
    ASSERT_TRUE(gate_->wait_for_held(1));
    gate_->release_held();
    facade_->stop_logging();

    const auto stored = records();
    // The exact number is not checked: these calls were made without a pause, so some may share a
    // microsecond and with it a path.
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back().json["args"].dump(), "{}");
}

TEST_F(recorder_session, a_store_that_falls_behind_refuses_calls_at_the_backlog_bound_and_loses_no_record)
{
    using morvenic_api::debug_log::record_backlog_bytes;
    using morvenic_api::debug_log::record_backlog_records;
    using morvenic_api::debug_log::record_writes_in_flight;
    const std::size_t in_flight = static_cast<std::size_t>(record_writes_in_flight);
    // An eighth of the text bound plus one byte. With a bound of 800, for example, each filler
    // would be 101 bytes: seven take 707 and fit, while eight take 808 and do not.
    const std::string big(record_backlog_bytes / 8 + 1, 'x');
    const auto record_with = [&](const std::string& filler, std::size_t i) {
        morvenic_api::debug_log::record(
            *facade_, "build_indexes",
            icm::json::object({{"i", icm::json(static_cast<std::int64_t>(i))}, {"filler", icm::json(filler)}}));
    };
    struct case_t {
        const char* name;
        std::string filler;   // Of each record made before the refusal.
        std::size_t accepted; // Records taken while the store holds every write.
        bool refuse_append;   // The refused call: an append, or one more such record.
    };
    // The first in_flight records are with the store and the others wait, so only the part added
    // to in_flight counts towards a bound.
    const case_t cases[] = {
        {"bound on the waiting records", "", in_flight + record_backlog_records, true},
        // Seven big texts wait within the text bound; an eighth would pass it.
        {"bound on the waiting text", big, in_flight + 7, false},
    };
    const std::string column = "a";
    facade_->add_column(column, int_type());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        facade_->start_logging();
        gate_->hold_records = true;
        for (std::size_t i = 0; i < c.accepted; ++i) {
            record_with(c.filler, i);
            next_microsecond();
        }
        ASSERT_TRUE(gate_->wait_for_held(in_flight));
        const auto rows_before = facade_->size();
        // The refusal is thrown by the call itself and not through its promise, so the append
        // needs no await here.
        const auto refusal = test_support::thrown_text<morvenic_api::recorder_backlog_full>([&] {
            if (c.refuse_append) {
                (void)facade_->append_row({{column, int_value(1)}});
            } else {
                record_with(c.filler, c.accepted);
            }
        });
        // The number in the text is that of the waiting records alone, accepted less in_flight,
        // which is 7 in the second case.
        EXPECT_EQ(refusal, "The operation recorder is " + std::to_string(c.accepted - in_flight) +
                               " record writes behind the storage; the call was not made. Retry it once the "
                               "records are stored, or stop logging.");
        // The refused call was not made.
        EXPECT_EQ(facade_->size(), rows_before);
        // Once the store has caught up, calls are recorded again.
        gate_->release_held();
        // Polls for up to 30000 steps of at least a millisecond, because an append made while the
        // backlog is still full would be refused again.
        for (int i = 0; i < 30000 && !all_pending_writes_done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        next_microsecond();
        await(facade_->append_row({{column, int_value(2)}}));
        EXPECT_EQ(facade_->size(), rows_before + 1);
        // Read before the stop, which clears the session id.
        const auto session = session_id();
        facade_->stop_logging();
        // Every record taken is stored: those made before the refusal and the append after it.
        std::vector<bool> seen(c.accepted, false);
        std::size_t appends = 0;
        for (const auto& r : records()) {
            // Both cases write to the same store, so the records of the earlier session have to be
            // passed over.
            if (r.json["session_id"].get_string() != session) {
                continue;
            }
            if (r.json["operation"].get_string() == "append_row") {
                ++appends;
            } else {
                // The checked access throws for a number past those accepted, so a stored record
                // of the refused call, numbered c.accepted, would fail the test.
                seen.at(static_cast<std::size_t>(r.json["args"]["i"].get_int64())) = true;
            }
        }
        EXPECT_EQ(static_cast<std::size_t>(std::count(seen.begin(), seen.end(), true)), c.accepted);
        EXPECT_EQ(appends, 1u);
    }
}

} // namespace
} // namespace recorder_test
