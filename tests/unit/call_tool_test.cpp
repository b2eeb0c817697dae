// Tool resolution and one paid call over an in-process service: request shaping,
// dry-run description, refusals before any reservation, settlement by outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <new>

#include "client/api_client.h"
#include "client/bearer.h"
#include "state/file_ledger.h"
#include "support.h"
#include "support/fakes.h"

using client::APIClient;
using client::CatalogEndpoint;
using client::resolveEndpoint;
using client::TransportRequest;
using client::TransportResponse;

namespace {

// Answers requests from a queue of programmed outcomes and records each request.
class FakeService : public client::Transport {
public:
    struct Outcome {
        int status = 200;
        std::string body;
        std::optional<platform::Error> error;
    };
    platform::Result<TransportResponse> send(const TransportRequest& req) override {
        requests.push_back(req);
        Outcome o;
        if (req.url.ends_with("/v1/catalog")) {
            o.body = catalog;
        } else if (outOfMemory) {
            throw std::bad_alloc();
        } else if (!outcomes.empty()) {
            o = outcomes.front();
            outcomes.pop_front();
        }
        if (o.error) return platform::fail(*o.error);
        return TransportResponse{o.status, o.body};
    }
    std::string catalog = R"({"endpoints":[
        {"path":"/api/echo","method":"post","cost_sats":5,"description":"Echo"},
        {"path":"/api/dns-lookup","method":"GET","cost_sats":25,"description":"DNS"},
        {"path":"/api/pricey","method":"GET","cost_sats":26,"description":"Too much"},
        {"path":"/api/negative","method":"GET","cost_sats":-1,"description":"Odd"},
        {"path":"/api/put","method":"PUT","cost_sats":1,"description":"Put"}]})";
    std::deque<Outcome> outcomes;
    std::vector<TransportRequest> requests;
    bool outOfMemory = false;  // sending a tool request runs out of memory
};

// One call with command-line arguments and no body.
platform::Result<std::string> call(APIClient& api, std::string tool, client::ToolQuery query,
                                   client::CallOptions opts) {
    return api.callTool({std::move(tool), client::RawArguments{std::move(query), std::nullopt}, std::move(opts)});
}

class CallTool : public ::testing::Test {
protected:
    CallTool() {
        cfg.BaseURL = "http://127.0.0.1:1/base";
        cfg.AuthMode = client::Auth::Bearer;
        cfg.TokenFile = dir.file("token");
        cfg.StateDir = dir.file("state");
        cfg.DailyBudgetSats = 100;
        cfg.MaxCallSats = 25;
        cfg.Qel402MaxTopupSats = 100;
        cfg.Qel402DailyTopupBudgetSats = 500;
        cfg.Qel402ClientPath = "qel402-client-that-does-not-exist";
        cfg.HTTPTimeout = std::chrono::seconds(5);
    }
    APIClient client(std::map<std::string, std::string, std::less<>> vars = {{"KAVREL_TOKEN", "tok"}}) {
        auto fake = std::make_unique<FakeService>();
        service = fake.get();
        return APIClient(cfg, platform::fakeEnv(std::move(vars)), std::move(fake));
    }
    state::UsageState usage() { return state::readUsage(cfg.StateDir).value(); }

    testing_support::TempDir dir;
    client::Config cfg;
    FakeService* service = nullptr;
};

TEST(ResolveEndpoint, NormalisesNamesAndTakesFirstMatch) {
    std::vector<CatalogEndpoint> eps{{"/api/Some-Tool", "GET", 1, "first"},
                                     {"/api/some-tool", "POST", 2, "second"},
                                     {"/tools/echo", "GET", 3, "plain"},
                                     {"/api/with_underscore", "GET", 4, "by its listed name"}};
    for (std::string_view name : {"kavrel_some_tool", "some-tool", "SOME_TOOL", "/api/some-tool",
                                  "  Kavrel_Some_Tool  "}) {
        auto ep = resolveEndpoint(name, eps);
        ASSERT_TRUE(ep.has_value()) << name;
        EXPECT_EQ(ep->Description, "first") << name;
        EXPECT_EQ(ep->Path, "/api/Some-Tool");
    }
    EXPECT_EQ(resolveEndpoint("/tools/echo", eps)->Description, "plain");
    // The name the tool list shows reaches it; the spelling with a "-" never did.
    EXPECT_EQ(resolveEndpoint("kavrel_with_underscore", eps)->Description, "by its listed name");
    EXPECT_EQ(resolveEndpoint("with-underscore", eps).error().message(),
              "unknown Kavrel tool \"with-underscore\"");
    // Safe names: the methods on one path apart, a nested path without "/".
    EXPECT_EQ(resolveEndpoint("kavrel_some_tool_post", eps)->Description, "second");
    EXPECT_EQ(resolveEndpoint("kavrel_tools_echo", eps)->Description, "plain");
    EXPECT_EQ(resolveEndpoint("kavrel_/tools/echo", eps)->Description, "plain");
}

TEST(Catalog, DecodingRules) {
    auto cat = client::decodeCatalog(
        R"({"Endpoints":[{"PATH":"/a","method":"GET","cost_sats":3,"description":null,"x":1}],"auth":null,"session":{"b":1}})");
    ASSERT_TRUE(cat.has_value()) << cat.error().message();
    ASSERT_TRUE(cat->Endpoints.has_value());
    EXPECT_EQ((*cat->Endpoints)[0].Path, "/a");
    EXPECT_EQ((*cat->Endpoints)[0].CostSats, 3);
    EXPECT_FALSE(cat->Auth.has_value());
    EXPECT_TRUE(cat->Session.has_value());
    for (std::string_view bad : {R"({"endpoints":[{"cost_sats":1.5}]})",
                                 R"({"endpoints":[{"cost_sats":"10"}]})",
                                 R"({"endpoints":[{"cost_sats":1e2}]})",
                                 R"({"endpoints":[{"cost_sats":9223372036854775808}]})",
                                 R"({"endpoints":{}})", "", "[1]"}) {
        EXPECT_FALSE(client::decodeCatalog(bad).has_value()) << bad;
    }
    json::Writer w({.indent = false});
    client::decodeCatalog(R"({"endpoints":null,"auth":{"z":1,"a":2}})")->writeJSON(w);
    EXPECT_EQ(w.str(), R"({"auth":{"a":2,"z":1},"endpoints":null})");
}

TEST(APIError, TrimsAndCutsMessage) {
    auto e = client::apiError(402, "  \n" + std::string(5000, 'x') + " \n");
    const auto* status = e.find<client::HTTPStatusError>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->Status, 402);
    EXPECT_EQ(status->Message, std::string(2000, 'x'));
    EXPECT_EQ(client::apiError(500, " \t ").message(), "Kavrel returned HTTP 500: ");
    auto wrapped = platform::Error::wrap("outer", e);
    EXPECT_NE(wrapped.find<client::HTTPStatusError>(), nullptr);
}

TEST(BearerOrigin, AcceptsOnlyHTTPSAndLocalOrOverlayHosts) {
    for (std::string_view ok : {"https://example.com", "HTTPS://x.y", "http://localhost:8080",
                                "http://LOCALHOST", "http://127.0.0.1", "http://[::1]:9",
                                "http://abc.onion", "http://x.b32.i2p/p"}) {
        EXPECT_TRUE(client::validateBearerOrigin(ok).has_value()) << ok;
    }
    for (std::string_view bad : {"http://192.168.1.10", "http://127.0.0.2", "http://localhost.example",
                                 "http://localhost.", "http://[::ffff:127.0.0.1]"}) {
        auto r = client::validateBearerOrigin(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message(),
                  "refusing to send a bearer token over cleartext HTTP outside localhost, Tor, or I2P");
    }
}

TEST_F(CallTool, ShapesGetQueryAndPostDefaultBody) {
    auto api = client();
    service->outcomes = {{200, "{\"ok\":1}", {}}, {200, "[]", {}}};
    auto got = call(api, "dns-lookup", {{"b", "2"}, {"a", "x y&<"}}, {.auth = "bearer"});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, "{\"ok\":1}");
    EXPECT_EQ(service->requests[1].method, "GET");
    EXPECT_EQ(service->requests[1].url, "http://127.0.0.1:1/base/api/dns-lookup?a=x+y%26%3C&b=2");
    EXPECT_FALSE(service->requests[1].body.has_value());

    ASSERT_TRUE(call(api, "kavrel_echo", {{"q", "1"}}, {.auth = " Bearer "}).has_value());
    const auto& post = service->requests[3];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.url, "http://127.0.0.1:1/base/api/echo");
    EXPECT_EQ(post.body.value(), "{}");
    EXPECT_TRUE(post.carriesCredential);
    EXPECT_EQ(usage().APISats, 30);
    EXPECT_EQ(usage().Calls, 2);
}

TEST_F(CallTool, DryRunDescribesWithoutChecksOrReservation) {
    auto api = client({});  // no token at all
    auto got = call(api, "dns-lookup", {{"b", "2"}, {"a", "1"}},
                            {.auth = "QEL402", .autoPay = true, .dryRun = true});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got,
              R"({"auth":"QEL402","auto_pay":false,"cost_sats":25,"dry_run":true,"method":"GET",)"
              R"("url":"http://127.0.0.1:1/base/api/dns-lookup?a=1\u0026b=2"})");
    got = call(api, "echo", {}, {.auth = "qel402", .autoPay = true, .dryRun = true});
    EXPECT_NE(got->find(R"("auto_pay":true)"), std::string::npos);
    got = call(api, "echo", {}, {.auth = "nonsense", .dryRun = true});
    EXPECT_NE(got->find(R"("auth":"nonsense")"), std::string::npos);
    EXPECT_EQ(service->requests.size(), 3u);  // catalog only
    EXPECT_FALSE(testing_support::exists(cfg.StateDir));
}

TEST_F(CallTool, RefusesBeforeReserving) {
    struct Case {
        std::string tool;
        std::string auth;
        std::map<std::string, std::string, std::less<>> env;
        std::string want;
    };
    const Case cases[] = {
        {"nope", "bearer", {{"KAVREL_TOKEN", "t"}}, "unknown Kavrel tool \"nope\""},
        {"pricey", "bearer", {{"KAVREL_TOKEN", "t"}},
         "endpoint costs 26 sats, above the configured per-call limit of 25"},
        {"negative", "bearer", {{"KAVREL_TOKEN", "t"}},
         "endpoint costs -1 sats, above the configured per-call limit of 25"},
        {"echo", "bearer", {},
         "no bearer token configured; pipe it to `kavrel config set-token` or set KAVREL_TOKEN"},
        {"echo", "qel402", {{"PATH", "/nonexistent"}},
         "Qel-402 helper \"qel402-client-that-does-not-exist\" is unavailable: exec: "
         "\"qel402-client-that-does-not-exist\": executable file not found in $PATH"},
        {"echo", "basic", {{"KAVREL_TOKEN", "t"}}, "auth mode must be bearer or qel402"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto api = client(c.env);
        auto got = call(api, c.tool, {}, {.auth = c.auth});
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.want);
        EXPECT_EQ(service->requests.size(), 1u);
        EXPECT_FALSE(testing_support::exists(cfg.StateDir));
    }
    cfg.BaseURL = "http://10.0.0.1";
    auto api = client();
    EXPECT_EQ(call(api, "echo", {}, {.auth = "bearer"}).error().message(),
              "refusing to send a bearer token over cleartext HTTP outside localhost, Tor, or I2P");
}

TEST_F(CallTool, BearerSettlementByOutcome) {
    auto api = client();
    struct OutcomeCase {
        FakeService::Outcome outcome;
        std::string error;  // empty: success
        int64_t charged, apiSats;
    };
    const OutcomeCase cases[] = {
        // Refused: the booking is given back.
        {{402, "{\"error\":\"insufficient balance\"}", {}},
         "Kavrel returned HTTP 402: {\"error\":\"insufficient balance\"}", 0, 0},
        // Uncertain: the booking stays counted.
        {{0, "", platform::Error("connection reset by peer")},
         "request failed with uncertain billing outcome: connection reset by peer", 5, 5},
        {{0, "", platform::Error::withPayload("read body: timed out", client::BodyReadFailure{})},
         "read body: timed out", 5, 10},
        {{200, "{}", {}}, "", 5, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        service->outcomes = {c.outcome};
        client::CallReceipt receipt;
        auto got = api.callTool({"echo", client::RawArguments{{}, std::nullopt}, {.auth = "bearer"}}, {}, {}, &receipt);
        if (c.error.empty()) EXPECT_TRUE(got.has_value());
        else EXPECT_EQ(got.error().message(), c.error);
        EXPECT_EQ(usage().APISats, c.apiSats);
        EXPECT_EQ(receipt.chargedSats, c.charged);
        EXPECT_TRUE(receipt.ledgerRead);
        EXPECT_EQ(receipt.apiSatsToday, c.apiSats);
        EXPECT_EQ(receipt.budgetLeftSats, 100 - c.apiSats);
    }
    EXPECT_EQ(usage().Calls, 1);

    // Refused before any booking: nothing charged, the ledger not read.
    client::CallReceipt receipt;
    EXPECT_FALSE(api.callTool({"pricey", client::RawArguments{{}, std::nullopt}, {.auth = "bearer"}}, {}, {}, &receipt));
    EXPECT_EQ(receipt.chargedSats, 0);
    EXPECT_FALSE(receipt.ledgerRead);
}

TEST_F(CallTool, TheReceiptNamesWhereAFailedCallStopped) {
    using client::CallFailure;
    struct Case {
        std::string name;
        std::string tool;
        // Run on the client made for the case, its service and options.
        std::function<void(APIClient&, FakeService&, client::CallOptions&, std::stop_source&)> setUp;
        CallFailure want;
        std::string shortName;  // the receipt's tool
        int64_t budget = 100;
    };
    const auto none = [](APIClient&, FakeService&, client::CallOptions&, std::stop_source&) {};
    const Case cases[] = {
        {"a success", "echo", none, CallFailure::None, "echo"},
        {"an unknown name", "nope", none, CallFailure::UnknownTool, ""},
        {"no catalog", "echo", [](APIClient&, FakeService& s, client::CallOptions&, std::stop_source&) { s.catalog = "{"; },
         CallFailure::Catalog, ""},
        {"over the per-call limit", "pricey", none, CallFailure::Invalid, "pricey"},
        {"no helper", "echo",
         [](APIClient&, FakeService&, client::CallOptions& o, std::stop_source&) { o.auth = "qel402"; },
         CallFailure::PaymentUnusable, "echo"},
        {"paused", "echo",
         [](APIClient& api, FakeService&, client::CallOptions&, std::stop_source&) { ASSERT_TRUE(api.pause("")); },
         CallFailure::Paused, "echo"},
        {"no one to approve", "echo",
         [](APIClient&, FakeService&, client::CallOptions& o, std::stop_source&) { o.confirmAboveSats = 1; },
         CallFailure::Approval, "echo"},
        {"cancelled", "echo",
         [](APIClient&, FakeService&, client::CallOptions&, std::stop_source& stop) { stop.request_stop(); },
         CallFailure::Cancelled, "echo"},
        {"over the budget", "dns-lookup", none, CallFailure::Budget, "dns-lookup", 24},
        {"refused by the service", "echo",
         [](APIClient&, FakeService& s, client::CallOptions&, std::stop_source&) { s.outcomes = {{402, "{}", {}}}; },
         CallFailure::Payment, "echo"},
        {"an answer lost", "echo",
         [](APIClient&, FakeService& s, client::CallOptions&, std::stop_source&) {
             s.outcomes = {{0, "", platform::Error("connection reset by peer")}};
         },
         CallFailure::Uncertain, "echo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir state;
        cfg.StateDir = state.file("state");
        cfg.DailyBudgetSats = c.budget;
        auto api = client();
        client::CallOptions opts{.auth = "bearer"};
        std::stop_source stop;
        c.setUp(api, *service, opts, stop);
        client::CallReceipt receipt;
        receipt.readFigures = false;
        auto got = api.callTool({c.tool, client::RawArguments{{}, std::nullopt}, opts}, stop.get_token(), {}, &receipt);
        EXPECT_EQ(got.has_value(), c.want == CallFailure::None) << (got ? "" : got.error().message());
        EXPECT_EQ(client::failureName(receipt.failure), client::failureName(c.want));
        EXPECT_EQ(receipt.tool, c.shortName);
        EXPECT_FALSE(receipt.ledgerRead) << "no read for figures not asked for";
    }
}

// Running out of memory while paying ends the call with the reservation dropped
// unsettled: the request may have gone out, so the booking stays counted.
TEST_F(CallTool, OutOfMemoryWhilePayingLeavesTheBookingCounted) {
    auto api = client();
    service->outOfMemory = true;
    EXPECT_THROW((void)call(api, "echo", {}, {.auth = "bearer"}), std::bad_alloc);
    EXPECT_EQ(usage().APISats, 5);
    EXPECT_EQ(usage().Calls, 0);

    service->outOfMemory = false;
    service->outcomes = {{200, "{}", {}}};
    ASSERT_TRUE(call(api, "echo", {}, {.auth = "bearer"}).has_value());
    EXPECT_EQ(usage().APISats, 10);
    EXPECT_EQ(usage().Calls, 1);
}

TEST_F(CallTool, BudgetRefusalSendsNothing) {
    cfg.DailyBudgetSats = 4;
    auto api = client();
    auto got = call(api, "echo", {}, {.auth = "bearer"});
    EXPECT_EQ(got.error().message(), "daily API budget would be exceeded: 0 + 5 > 4 sats");
    EXPECT_EQ(service->requests.size(), 1u);
}

// A paid call on a failing file system: each of its file-system calls (the
// token file, the pause switch, the booking and its journal line, the
// settlement) fails in turn, or is interrupted. A request the service received
// was booked before it went; a failure is one line; an interruption changes
// nothing.
TEST_F(CallTool, NothingIsSentThatIsNotBookedWhicheverFileSystemCallFails) {
    testing_support::writeFileText(cfg.TokenFile, "tok\n");
    auto paidRequests = [&] {
        return std::count_if(service->requests.begin(), service->requests.end(),
                             [](const TransportRequest& r) { return r.url.ends_with("/api/echo"); });
    };
    int calls = 0;
    {
        cfg.StateDir = dir.file("counted");
        auto api = client({});
        service->outcomes = {{200, "{}", {}}};
        platform::FailingFs counting;
        ASSERT_TRUE(call(api, "echo", {}, {.auth = "bearer"}).has_value());
        calls = counting.calls();
    }
    for (int at = 1; at <= calls; ++at) {
        for (int err : {EIO, ENOSPC, EINTR}) {
            SCOPED_TRACE("call " + std::to_string(at) + " of " + std::to_string(calls) + " fails with " +
                         std::to_string(err));
            cfg.StateDir = dir.file("state-" + std::to_string(at) + "-" + std::to_string(err));
            auto api = client({});
            service->outcomes = {{200, "{}", {}}};
            platform::Result<std::string> got;
            {
                platform::FailingFs failing(at, err);
                got = call(api, "echo", {}, {.auth = "bearer"});
                ASSERT_TRUE(failing.failed());
            }
            const auto sent = paidRequests();
            const state::UsageState u = usage();
            auto journal = state::readJournal(cfg.StateDir, u.DateUTC, u.DateUTC);
            ASSERT_TRUE(journal) << journal.error().message();
            if (err == EINTR || got) {
                EXPECT_TRUE(got) << got.error().message();
                EXPECT_EQ(sent, 1);
                EXPECT_EQ(u, (state::UsageState{u.DateUTC, 5, 1, 0, {{"echo", 5}}}));
                ASSERT_EQ(journal->size(), 1u);
                EXPECT_EQ(journal->front().outcome, state::CallOutcome::Succeeded);
                continue;
            }
            EXPECT_EQ(got.error().message().find('\n'), std::string::npos) << got.error().message();
            EXPECT_LE(sent, 1);
            // Sent: booked and still counted (settled, or kept as uncertain when the
            // settlement could not be stored). Not sent: booked nothing, or holds
            // a booking it could not flush.
            if (sent == 1) {
                EXPECT_EQ(u.APISats, 5);
            }
            EXPECT_TRUE(u.APISats == 0 || u.APISats == 5) << u.APISats;
            if (u.APISats == 5) {
                ASSERT_EQ(journal->size(), 1u);
                EXPECT_NE(journal->front().outcome, state::CallOutcome::GivenBack);
            }
        }
    }
}

TEST(QueryValue, FormsQueryText) {
    struct ScalarCase {
        std::string json, want;
    };
    const ScalarCase cases[] = {
        {R"("text")", "text"},
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        {"42", "42"},
        {"2.5", "2.5"},
        {"0.0001", "0.0001"},
        {"1000000", "1e+06"},
        {"1500000", "1.5e+06"},
        {"0.00001", "1e-05"},
        {"-0", "-0"},
        {"123456", "123456"},
        {"1e300", "1e+300"},
        {"[]", ""},
        {R"(["a","b"])", "a,b"},
        {R"([[1,2],[],[[3]],null,{"b":1,"a":"<"}])", R"(1,2,3,null,{"a":"\u003c","b":1})"},
        {R"({"z":[1,2.50],"a":{}})", R"({"a":{},"z":[1,2.5]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto v = json::parse(c.json);
        ASSERT_TRUE(v);
        EXPECT_EQ(client::queryValue(*v), c.want);
    }
}

}  // namespace
