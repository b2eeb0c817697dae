#include "mcp/request_log.h"

#include <cmath>
#include <cstdio>

#include "base/text.h"
#include "json/json.h"

namespace mcp {

platform::Result<LogFormat> logFormatFrom(const platform::Env& env) {
    const std::string v(platform::trimSpace(env("KAVREL_LOG_FORMAT")));
    if (v.empty() || v == "text") return LogFormat::Text;
    if (v == "json") return LogFormat::JSON;
    return platform::fail("KAVREL_LOG_FORMAT must be text or json");
}

std::string logValue(std::string_view s) {
    if (s.empty()) return "-";
    std::string out;
    for (char c : s.substr(0, 80)) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '/' || c == '@' || c == ':' || c == '-' || c == ',';
        out += ok ? c : '?';
    }
    return out;
}

namespace {

void append(std::string& list, std::string_view item) {
    if (!list.empty()) list += ",";
    list += item;
}

}  // namespace

void LogEntry::add(const RequestOutcome& what) {
    if (what.rpcError) {
        append(outcome, "rpc_error");
        if (!code) code = what.rpcError;
    } else if (what.call && what.call->failure != client::CallFailure::None) {
        append(outcome, "tool_error");
        if (kind.empty()) kind = client::failureName(what.call->failure);
    } else {
        append(outcome, "ok");
    }
}

void LogEntry::addCancelled() { append(outcome, "cancelled"); }

void LogEntry::refuse(std::string_view why) {
    outcome = "refused";
    reason = std::string(why);
}

std::string RequestLog::line(const LogEntry& e) const {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - e.start).count();
    const std::string outcome = e.outcome.empty() ? "-" : e.outcome;
    if (format_ == LogFormat::JSON) {
        json::Writer w(json::WriteOptions{});
        w.beginObject();
        w.key("http_method");
        w.string(logValue(e.httpMethod));
        w.key("status");
        w.integer(e.status);
        w.key("rpc");
        w.string(logValue(e.rpc));
        w.key("tool");
        w.string(logValue(e.tool));
        w.key("ms");
        w.number(std::round(ms * 10) / 10);
        w.key("client");
        w.string(logValue(e.client));
        if (!e.clientId.empty()) {
            w.key("client_id");
            w.string(logValue(e.clientId));
        }
        w.key("outcome");
        w.string(outcome);
        if (!e.kind.empty()) {
            w.key("kind");
            w.string(e.kind);
        }
        if (e.code) {
            w.key("code");
            w.integer(*e.code);
        }
        if (!e.reason.empty()) {
            w.key("reason");
            w.string(e.reason);
        }
        w.endObject();
        return w.take() + "\n";
    }
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.1f", ms);
    std::string out = "kavrel mcp http: " + logValue(e.httpMethod) + " " + platform::itoa(e.status) +
                      " rpc=" + logValue(e.rpc) + " tool=" + logValue(e.tool) + " ms=" + dur +
                      " client=" + logValue(e.client) +
                      (e.clientId.empty() ? std::string() : " client_id=" + logValue(e.clientId)) +
                      " outcome=" + outcome;
    if (!e.kind.empty()) out += " kind=" + e.kind;
    if (e.code) out += " code=" + platform::itoa(*e.code);
    if (!e.reason.empty()) out += " reason=" + e.reason;
    return out + "\n";
}

void RequestLog::write(const LogEntry& e) {
    std::string text = line(e);
    platform::MutexLock lock(mu_);
    (void)diag_.write(text);
}

void RequestLog::note(std::string_view text, std::string_view url) {
    std::string out;
    if (format_ == LogFormat::JSON) {
        json::Writer w(json::WriteOptions{});
        w.beginObject();
        w.key("message");
        w.string(text);
        if (!url.empty()) {
            w.key("url");
            w.string(url);
        }
        w.endObject();
        out = w.take();
    } else {
        out = std::string(text);
    }
    out += "\n";
    platform::MutexLock lock(mu_);
    (void)diag_.write(out);
}

}  // namespace mcp
