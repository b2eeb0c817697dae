// The file ledger on a failing file system: every operation is run once for
// each of its file-system calls, with that call failing (EIO, ENOSPC) or
// interrupted (EINTR). A failure ends in one error line; what the operation
// reports is what is on disk; the counters and the journal are whole, hold the
// state before or the state after, and the journal never counts less than the
// counters; an interruption changes nothing at all.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "files.h"
#include "state/file_ledger.h"
#include "support/fakes.h"

namespace {

using namespace std::chrono;
using platform::FailingFs;
using state::Booking;
using state::BookingRequest;
using state::CallOutcome;
using state::CallRecord;
using state::FileLedger;
using testing_support::exists;
using testing_support::listDir;
using testing_support::readFileText;
using testing_support::TempDir;

constexpr sys_days kDay = 2026y / 12 / 15;
constexpr const char* kDate = "2026-12-15";
constexpr int64_t kPrice = 5;

CallRecord call(const std::string& id) {
    return CallRecord{.id = id, .time = "", .tool = "echo", .priceSats = kPrice, .payment = "bearer",
                      .outcome = CallOutcome::Uncertain, .httpStatus = 0, .durationMs = -1,
                      .host = "host-a", .pid = 4242, .mcpClient = ""};
}

BookingRequest request(const std::string& id, int64_t price = kPrice) {
    return BookingRequest{.apiSats = price, .topupSats = 0, .tool = "echo", .toolCap = 100, .call = call(id)};
}

// What the ledger holds, read without faults.
struct Held {
    std::optional<std::string> usage;            // the bytes of usage.json
    std::map<std::string, CallOutcome> journal;  // each call's outcome
    friend bool operator==(const Held&, const Held&) = default;
};

// The sats the journal counts as spent or possibly spent.
int64_t journalCounts(const Held& h) {
    int64_t n = 0;
    for (const auto& [id, outcome] : h.journal)
        if (outcome == CallOutcome::Uncertain || outcome == CallOutcome::Succeeded) n += kPrice;
    return n;
}

// One state directory with a ledger on a fixed day.
struct Place {
    TempDir dir;
    std::string stateDir = dir / "state";
    FileLedger ledger{stateDir, {.apiSats = 1000, .topupSats = 0},
                      [] { return system_clock::time_point(kDay) + hours(12); }};

    Held held() {
        Held h;
        if (exists(stateDir + "/usage.json")) h.usage = readFileText(stateDir + "/usage.json");
        auto calls = ledger.readCalls(kDate, kDate);
        EXPECT_TRUE(calls) << calls.error().message();
        if (calls)
            for (const CallRecord& c : *calls) h.journal[c.id] = c.outcome;
        return h;
    }
    // usage.json parses, and its API sats.
    int64_t counted() {
        auto s = ledger.readToday();
        EXPECT_TRUE(s) << s.error().message();
        return s ? s->APISats : -1;
    }
};

struct Operation {
    std::string name;
    // Brings a new place to the state before the operation (runs without faults).
    std::function<void(Place&, std::optional<Booking>&)> prepare;
    std::function<platform::Result<void>(Place&, const std::optional<Booking>&)> run;
};

// A result without its value.
template <class T>
platform::Result<void> done(const platform::Result<T>& r) {
    if (!r) return platform::fail(r.error());
    return {};
}

void book(Place& p, std::optional<Booking>& b, const std::string& id) {
    auto got = p.ledger.book(request(id));
    ASSERT_TRUE(got) << got.error().message();
    b = *got;
}

platform::Result<void> settle(Place& p, const std::optional<Booking>& b, CallOutcome how) {
    return p.ledger.settle(*b, {.outcome = how, .httpStatus = 200, .durationMs = 7});
}

const std::vector<Operation>& operations() {
    static const std::vector<Operation> all = {
        {"the first booking in a new state directory", [](Place&, std::optional<Booking>&) {},
         [](Place& p, const std::optional<Booking>&) {
             return done(p.ledger.book(request("00000000000000b1")));
         }},
        {"a booking beside earlier ones",
         [](Place& p, std::optional<Booking>& b) {
             book(p, b, "00000000000000a1");
             ASSERT_TRUE(settle(p, b, CallOutcome::Succeeded));
         },
         [](Place& p, const std::optional<Booking>&) {
             return done(p.ledger.book(request("00000000000000b2")));
         }},
        {"a booking refused by the budget",
         [](Place& p, std::optional<Booking>& b) { book(p, b, "00000000000000a2"); },
         [](Place& p, const std::optional<Booking>&) {
             auto r = p.ledger.book(request("00000000000000b3", 996));
             if (!r && r.error().find<state::BookingRefusal>() != nullptr) return platform::Result<void>{};
             return r ? platform::Result<void>(platform::fail("booked beyond the budget"))
                      : platform::Result<void>(platform::fail(r.error()));
         }},
        {"a success settled", [](Place& p, std::optional<Booking>& b) { book(p, b, "00000000000000a3"); },
         [](Place& p, const std::optional<Booking>& b) { return settle(p, b, CallOutcome::Succeeded); }},
        {"a booking given back", [](Place& p, std::optional<Booking>& b) { book(p, b, "00000000000000a4"); },
         [](Place& p, const std::optional<Booking>& b) { return settle(p, b, CallOutcome::GivenBack); }},
        {"an uncertain outcome settled", [](Place& p, std::optional<Booking>& b) { book(p, b, "00000000000000a5"); },
         [](Place& p, const std::optional<Booking>& b) { return settle(p, b, CallOutcome::Uncertain); }},
        {"a pause", [](Place& p, std::optional<Booking>& b) { book(p, b, "00000000000000a6"); },
         [](Place& p, const std::optional<Booking>&) { return done(p.ledger.pause("drill")); }},
        {"a call refused by the pause",
         [](Place& p, std::optional<Booking>&) { ASSERT_TRUE(p.ledger.pause("drill")); },
         [](Place& p, const std::optional<Booking>&) {
             auto r = p.ledger.admit(call("00000000000000b4"));
             if (!r && r.error().find<state::BookingRefusal>() != nullptr) return platform::Result<void>{};
             return r;
         }},
    };
    return all;
}

TEST(LedgerFaults, EveryFailingCallEndsInOneLineAndLeavesTheLedgerWhole) {
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        // The state before, the state after and the number of calls, without faults.
        Place clean;
        std::optional<Booking> booking;
        op.prepare(clean, booking);
        const Held before = clean.held();
        int calls = 0;
        {
            FailingFs counting;
            ASSERT_TRUE(op.run(clean, booking));
            calls = counting.calls();
        }
        const Held after = clean.held();
        ASSERT_GT(calls, 0);

        for (int at = 1; at <= calls; ++at) {
            for (int err : {EIO, ENOSPC, EINTR}) {
                SCOPED_TRACE("call " + std::to_string(at) + " of " + std::to_string(calls) + " fails with " +
                             std::to_string(err));
                Place p;
                std::optional<Booking> b;
                op.prepare(p, b);
                platform::Result<void> r;
                {
                    FailingFs failing(at, err);
                    r = op.run(p, b);
                    ASSERT_TRUE(failing.failed());
                }
                const Held held = p.held();
                if (err == EINTR) {
                    EXPECT_TRUE(r) << r.error().message();
                    EXPECT_EQ(held, after) << "an interruption changed the outcome";
                    continue;
                }
                if (r) {
                    // What reports success has stored all of it.
                    EXPECT_EQ(held, after);
                } else {
                    const std::string m = r.error().message();
                    EXPECT_FALSE(m.empty());
                    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
                    EXPECT_TRUE(held.usage == before.usage || held.usage == after.usage) << held.usage.value_or("");
                    for (const auto& [id, outcome] : held.journal) {
                        const bool known = (before.journal.contains(id) && before.journal.at(id) == outcome) ||
                                           (after.journal.contains(id) && after.journal.at(id) == outcome) ||
                                           (!before.journal.contains(id) && outcome == CallOutcome::GivenBack);
                        EXPECT_TRUE(known) << id << " " << state::outcomeName(outcome);
                    }
                }
                EXPECT_LE(p.counted(), journalCounts(held)) << "the journal counts less than usage.json";
                for (const std::string& name : listDir(p.stateDir))
                    EXPECT_FALSE(name.starts_with(".tmp-")) << name << " left behind";
                // Nothing is left in the way of the next call.
                ASSERT_TRUE(p.ledger.resume());
                auto next = p.ledger.book(request("00000000000000c1"));
                EXPECT_TRUE(next) << next.error().message();
            }
        }
    }
}

}  // namespace
