// The MCP server's metrics: the exposition read back by a checker of the text
// formats' rules, label values that need escaping, the format an Accept header
// picks, and counts that stay exact under threads.
#include "mcp/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using mcp::Metrics;
using mcp::MetricsFormat;

struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;  // unescaped
    double value = 0;
};

struct Family {
    std::string type, unit, help;
    std::vector<Sample> samples;
};

// Reads an exposition by the rules of the OpenMetrics text format (or, for
// Prometheus, those of text format 0.0.4), failing the test at the first line
// that breaks one. Leaves the families by name in `families`.
void checkExposition(const std::string& text, MetricsFormat f, std::map<std::string, Family>& families) {
    const bool om = f == MetricsFormat::OpenMetrics;
    std::set<std::string> closed;  // families whose block has ended
    std::string current;
    std::set<std::string> seenSeries;
    const std::regex metricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
    const std::regex labelName("[a-zA-Z_][a-zA-Z0-9_]*");
    EXPECT_TRUE(text.ends_with("\n"));
    size_t pos = 0;
    bool eof = false;
    auto familyOf = [&](const std::string& sample) -> std::string {
        for (const auto& [name, fam] : families) {
            std::vector<std::string> forms;
            if (fam.type == "counter") forms = om ? std::vector<std::string>{name + "_total"} : std::vector<std::string>{name};
            else if (fam.type == "histogram") forms = {name + "_bucket", name + "_sum", name + "_count"};
            else forms = {name};
            for (const auto& n : forms)
                if (n == sample) return name;
        }
        return "";
    };
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        const std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        SCOPED_TRACE(line);
        EXPECT_FALSE(eof) << "a line after # EOF";
        if (line == "# EOF") {
            EXPECT_TRUE(om);
            eof = true;
            continue;
        }
        if (line.starts_with("#")) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, std::regex("# (HELP|TYPE|UNIT) (\\S+) (.*)"))) << "a bad comment";
            const std::string what = m[1], name = m[2], rest = m[3];
            EXPECT_TRUE(std::regex_match(name, metricName));
            if (name != current) {
                EXPECT_FALSE(closed.count(name)) << "a family in two blocks";
                EXPECT_TRUE(families[name].samples.empty());
                if (!current.empty()) closed.insert(current);
                current = name;
            }
            Family& fam = families[name];
            if (what == "TYPE") {
                EXPECT_TRUE(fam.type.empty());
                fam.type = rest;
                EXPECT_TRUE(rest == "counter" || rest == "gauge" || rest == "histogram") << rest;
                if (!om && rest == "counter") {
                    EXPECT_TRUE(name.ends_with("_total"));
                }
            } else if (what == "UNIT") {
                EXPECT_TRUE(om) << "no UNIT in text format 0.0.4";
                EXPECT_TRUE(name.ends_with("_" + rest)) << "a family's name ends with its unit";
                fam.unit = rest;
            } else {
                fam.help = rest;
            }
            continue;
        }
        // name{label="value",...} value
        Sample s;
        size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        s.name = line.substr(0, i);
        EXPECT_TRUE(std::regex_match(s.name, metricName)) << s.name;
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                size_t eq = line.find('=', i);
                ASSERT_NE(eq, std::string::npos);
                const std::string ln = line.substr(i, eq - i);
                EXPECT_TRUE(std::regex_match(ln, labelName)) << ln;
                ASSERT_EQ(line[eq + 1], '"');
                std::string value;
                size_t j = eq + 2;
                for (; j < line.size() && line[j] != '"'; ++j) {
                    if (line[j] != '\\') {
                        value += line[j];
                        continue;
                    }
                    ++j;
                    ASSERT_LT(j, line.size());
                    const char e = line[j];
                    ASSERT_TRUE(e == '\\' || e == '"' || e == 'n') << "escape \\" << e;
                    value += e == 'n' ? '\n' : e;
                }
                ASSERT_LT(j, line.size()) << "an unterminated label value";
                EXPECT_FALSE(s.labels.count(ln)) << "a label twice";
                s.labels[ln] = value;
                i = j + 1;
                if (line[i] == ',') ++i;
            }
            ASSERT_LT(i, line.size());
            ++i;
        }
        ASSERT_EQ(line[i], ' ');
        const std::string number = line.substr(i + 1);
        ASSERT_TRUE(std::regex_match(number, std::regex("[-+]?([0-9]+(\\.[0-9]+)?([eE][-+]?[0-9]+)?|Inf)")))
            << number;
        s.value = std::stod(number);
        const std::string fam = familyOf(s.name);
        ASSERT_FALSE(fam.empty()) << "a sample of no family declared before it";
        EXPECT_EQ(fam, current) << "a sample outside its family's block";
        std::string series = s.name;
        for (const auto& [k, v] : s.labels) series += "\x1f" + k + "=" + v;
        EXPECT_TRUE(seenSeries.insert(series).second) << "a series twice";
        if (families[fam].type == "counter") {
            EXPECT_GE(s.value, 0);
        }
        families[fam].samples.push_back(std::move(s));
    }
    EXPECT_EQ(eof, om) << "OpenMetrics ends with # EOF, text 0.0.4 has none";
    // Histograms: for each label set, buckets rising with le up to +Inf, equal to _count.
    for (const auto& [name, fam] : families) {
        if (fam.type != "histogram") continue;
        std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> buckets;
        std::map<std::map<std::string, std::string>, double> counts;
        for (const auto& s : fam.samples) {
            auto labels = s.labels;
            if (s.name == name + "_bucket") {
                const std::string le = labels["le"];
                labels.erase("le");
                EXPECT_TRUE(le == "+Inf" || le.find_first_of(".e") != std::string::npos) << "le " << le;
                buckets[labels].push_back({le == "+Inf" ? INFINITY : std::stod(le), s.value});
            } else if (s.name == name + "_count") {
                counts[labels] = s.value;
            }
        }
        for (const auto& [labels, bs] : buckets) {
            ASSERT_FALSE(bs.empty());
            EXPECT_EQ(bs.back().first, INFINITY);
            for (size_t k = 1; k < bs.size(); ++k) {
                EXPECT_LT(bs[k - 1].first, bs[k].first);
                EXPECT_LE(bs[k - 1].second, bs[k].second);
            }
            EXPECT_EQ(counts[labels], bs.back().second);
        }
    }
}

std::map<std::string, Family> readExposition(const std::string& text, MetricsFormat f) {
    std::map<std::string, Family> families;
    checkExposition(text, f, families);
    return families;
}

double valueOf(const Family& fam, const std::string& name, const std::map<std::string, std::string>& labels) {
    for (const auto& s : fam.samples) {
        if (s.name == name && s.labels == labels) return s.value;
    }
    ADD_FAILURE() << "no sample " << name;
    return -1;
}

TEST(Metrics, ExpositionKeepsTheFormatsRulesWithAnyLabelValue) {
    Metrics m;
    // Catalog names and client names are data: quotes, backslashes, line feeds, UTF-8.
    const std::string odd = "we\"ird\\name\nline \xc3\xa9";
    m.countCall("echo", "alice", "ok", 1);
    m.countCall("echo", "alice", "ok", 1);
    m.countCall("echo", "alice", "budget", 0);
    m.countCall("echo", "alice", "uncertain", 1);
    m.countCall(odd, "bob", "ok", 5);
    m.countCall("", "bob", "unknown_tool", 0);
    m.observe("tools/call", std::chrono::microseconds(300));
    m.observe("tools/call", std::chrono::milliseconds(30));
    m.observe("tools/call", std::chrono::seconds(40));
    m.observe("made/up", std::chrono::milliseconds(2));

    for (MetricsFormat f : {MetricsFormat::OpenMetrics, MetricsFormat::Prometheus}) {
        SCOPED_TRACE(f == MetricsFormat::OpenMetrics ? "OpenMetrics" : "Prometheus");
        const bool om = f == MetricsFormat::OpenMetrics;
        auto families = readExposition(m.expose(f, mcp::LedgerGauges{.up = true, .budgetLeftSats = 970, .paused = true}), f);
        const std::string calls = om ? "kavrel_mcp_tool_calls" : "kavrel_mcp_tool_calls_total";
        const std::string spent = om ? "kavrel_mcp_spent_sats" : "kavrel_mcp_spent_sats_total";
        ASSERT_TRUE(families.count(calls));
        EXPECT_EQ(families[calls].type, "counter");
        EXPECT_EQ(valueOf(families[calls], "kavrel_mcp_tool_calls_total", {{"tool", "echo"}, {"identity", "alice"}, {"outcome", "ok"}}), 2);
        EXPECT_EQ(valueOf(families[calls], "kavrel_mcp_tool_calls_total", {{"tool", odd}, {"identity", "bob"}, {"outcome", "ok"}}), 1);
        // Sats by tool and identity, whatever the outcome that left them booked.
        EXPECT_EQ(valueOf(families[spent], "kavrel_mcp_spent_sats_total", {{"tool", "echo"}, {"identity", "alice"}}), 3);
        EXPECT_EQ(valueOf(families[spent], "kavrel_mcp_spent_sats_total", {{"tool", odd}, {"identity", "bob"}}), 5);
        EXPECT_EQ(valueOf(families[spent], "kavrel_mcp_spent_sats_total", {{"tool", ""}, {"identity", "bob"}}), 0);
        if (om) {
            EXPECT_EQ(families[spent].unit, "sats");
        }
        const Family& d = families["kavrel_mcp_request_duration_seconds"];
        EXPECT_EQ(d.type, "histogram");
        const std::string count = "kavrel_mcp_request_duration_seconds_count";
        EXPECT_EQ(valueOf(d, count, {{"method", "tools/call"}}), 3);
        EXPECT_EQ(valueOf(d, count, {{"method", "other"}}), 1);
        EXPECT_EQ(valueOf(d, count, {{"method", "ping"}}), 0);
        EXPECT_EQ(valueOf(d, "kavrel_mcp_request_duration_seconds_bucket", {{"method", "tools/call"}, {"le", "0.0005"}}), 1);
        EXPECT_EQ(valueOf(d, "kavrel_mcp_request_duration_seconds_bucket", {{"method", "tools/call"}, {"le", "0.001"}}), 1);
        EXPECT_EQ(valueOf(d, "kavrel_mcp_request_duration_seconds_bucket", {{"method", "tools/call"}, {"le", "10.0"}}), 2);
        EXPECT_NEAR(valueOf(d, "kavrel_mcp_request_duration_seconds_sum", {{"method", "tools/call"}}), 40.0303, 1e-9);
        EXPECT_EQ(valueOf(families["kavrel_ledger_up"], "kavrel_ledger_up", {}), 1);
        EXPECT_EQ(valueOf(families["kavrel_ledger_budget_left_sats"], "kavrel_ledger_budget_left_sats", {}), 970);
        EXPECT_EQ(valueOf(families["kavrel_ledger_paused"], "kavrel_ledger_paused", {}), 1);
    }
}

TEST(Metrics, ALedgerDownShowsNoFiguresOfItsOwn) {
    Metrics m;
    auto families = readExposition(m.expose(MetricsFormat::OpenMetrics, mcp::LedgerGauges{}), MetricsFormat::OpenMetrics);
    EXPECT_EQ(valueOf(families["kavrel_ledger_up"], "kavrel_ledger_up", {}), 0);
    EXPECT_TRUE(families["kavrel_ledger_budget_left_sats"].samples.empty());
    EXPECT_TRUE(families["kavrel_ledger_paused"].samples.empty());
}

TEST(Metrics, AcceptPicksTheFormat) {
    struct Case {
        std::optional<std::string> accept;
        MetricsFormat want;
    };
    const Case cases[] = {
        {std::nullopt, MetricsFormat::OpenMetrics},
        {"*/*", MetricsFormat::OpenMetrics},
        {"text/plain", MetricsFormat::Prometheus},
        {"text/plain;version=0.0.4", MetricsFormat::Prometheus},
        {"application/openmetrics-text;version=1.0.0", MetricsFormat::OpenMetrics},
        // What Prometheus 2 sends.
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
         "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         MetricsFormat::OpenMetrics},
        {"application/openmetrics-text;q=0.2, text/plain;q=0.9", MetricsFormat::Prometheus},
        {"text/plain;q=0, application/json", MetricsFormat::OpenMetrics},
        {"TEXT/PLAIN ; Q=0.5", MetricsFormat::Prometheus},
        {"text/plain;q=bogus", MetricsFormat::OpenMetrics},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept.value_or("(none)"));
        EXPECT_EQ(mcp::metricsFormatFor(c.accept ? std::optional<std::string_view>(*c.accept) : std::nullopt), c.want);
    }
}

TEST(Metrics, CountsStayExactUnderThreads) {
    Metrics m;
    constexpr int kThreads = 16, kEach = 2000;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&m, t] {
                for (int i = 0; i < kEach; ++i) {
                    m.countCall(i % 2 ? "echo" : "sum", t % 2 ? "alice" : "bob", "ok", 1);
                    m.observe("tools/call", std::chrono::microseconds(i));
                }
            });
        }
    }
    auto families = readExposition(m.expose(MetricsFormat::OpenMetrics, {}), MetricsFormat::OpenMetrics);
    double calls = 0, sats = 0;
    for (const auto& s : families["kavrel_mcp_tool_calls"].samples) calls += s.value;
    for (const auto& s : families["kavrel_mcp_spent_sats"].samples) sats += s.value;
    EXPECT_EQ(calls, kThreads * kEach);
    EXPECT_EQ(sats, kThreads * kEach);
    EXPECT_EQ(valueOf(families["kavrel_mcp_request_duration_seconds"], "kavrel_mcp_request_duration_seconds_count",
                      {{"method", "tools/call"}}),
              kThreads * kEach);
}

}  // namespace
