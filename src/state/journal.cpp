#include "state/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "json/json.h"
#include "os/fs.h"

namespace state {

using platform::Error;
using platform::fail;
using platform::Result;

namespace {

constexpr uint32_t kJournalMode = 0600;

constexpr struct {
    CallOutcome outcome;
    std::string_view name;
} kOutcomes[] = {
    {CallOutcome::Succeeded, "succeeded"},         {CallOutcome::GivenBack, "given_back"},
    {CallOutcome::Uncertain, "uncertain"},         {CallOutcome::RefusedPause, "refused_pause"},
    {CallOutcome::RefusedCap, "refused_cap"},      {CallOutcome::RefusedBudget, "refused_budget"},
};

std::string modeText(uint32_t perm) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", perm & 07777);
    return buf;
}

// Why the thing at `path` is no journal file, judged by lstat; nothing when it
// looks like one (or is gone).
std::optional<Error> unfitFile(const std::string& path) {
    auto info = platform::lstatPath(path);
    if (!info) return std::nullopt;
    if (S_ISLNK(info->mode)) return Error("call journal " + path + " is a symbolic link");
    if (!info->isRegular()) return Error("call journal " + path + " is not a regular file");
    if (info->perm() != kJournalMode)
        return Error("call journal " + path + " has mode " + modeText(info->perm()) + "; require mode 0600");
    return std::nullopt;
}

// Opens an existing journal file without following a link or waiting (a FIFO
// in its place must not block), and checks what it is. A missing file comes
// back as the platform's error (isNotExist).
Result<platform::UniqueFd> openExisting(const std::string& path, int access) {
    auto fd = platform::openFile(path, access | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        if (platform::isNotExist(fd.error())) return fail(fd.error());
        if (auto unfit = unfitFile(path)) return fail(*unfit);
        return platform::failWrap("call journal", fd.error());
    }
    auto info = platform::statOpenFile(fd->get(), path);
    if (!info) return platform::failWrap("call journal", info.error());
    if (!info->isRegular()) return fail("call journal " + path + " is not a regular file");
    if (info->perm() != kJournalMode)
        return fail("call journal " + path + " has mode " + modeText(info->perm()) + "; require mode 0600");
    return fd;
}

// Cuts off an unfinished last line, which only a writer killed inside its
// write can have left: no record is ever seen half written.
Result<void> cutUnfinishedLine(int fd, const std::string& path) {
    auto info = platform::statOpenFile(fd, path);
    if (!info) return platform::failWrap("call journal", info.error());
    off_t end = info->size;
    if (end == 0) return {};
    // The file shrinking under the lock would mean another writer ignores it.
    auto changed = [&] { return platform::failWrap("call journal", platform::osError("read", path, EIO)); };
    char last = 0;
    auto got = platform::readAt(fd, &last, 1, end - 1, path);
    if (!got) return platform::failWrap("call journal", got.error());
    if (*got != 1) return changed();
    if (last == '\n') return {};
    off_t keep = 0;
    char buf[4096];
    while (end > 0) {
        const off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof buf));
        auto chunkRead = platform::readAt(fd, buf, static_cast<size_t>(end - start), start, path);
        if (!chunkRead) return platform::failWrap("call journal", chunkRead.error());
        if (static_cast<off_t>(*chunkRead) != end - start) return changed();
        const std::string_view chunk(buf, *chunkRead);
        if (const size_t nl = chunk.rfind('\n'); nl != std::string_view::npos) {
            keep = start + static_cast<off_t>(nl) + 1;
            break;
        }
        end = start;
    }
    if (auto ok = platform::truncateFile(fd, keep, path); !ok) return platform::failWrap("call journal", ok.error());
    return {};
}

void writeCommon(json::Writer& w, std::string_view id) {
    w.beginObject();
    w.key("call_id");
    w.string(id);
}

// One line of a journal file, merged into `calls` (by id; `order` keeps first
// sightings). A result line without a booked line before it is ignored.
Result<void> mergeLine(std::string_view line, std::unordered_map<std::string, CallRecord>& calls,
                       std::vector<std::string>& order) {
    auto v = json::parse(line);
    if (!v) return fail(v.error());
    if (!v->isObject()) return fail("not a JSON object");
    const json::Object& o = v->asObject();
    CallRecord r;
    std::string outcome;
    for (auto [key, out] : {std::pair<std::string_view, std::string*>{"call_id", &r.id},
                            {"time", &r.time},
                            {"tool", &r.tool},
                            {"payment", &r.payment},
                            {"outcome", &outcome},
                            {"host", &r.host},
                            {"mcp_client", &r.mcpClient},
                            {"client", &r.client},
                            {"client_id", &r.clientId}}) {
        if (const json::Value* f = o.find(key)) {
            if (auto ok = json::readString(*f, key, *out); !ok) return ok;
        }
    }
    int64_t status = 0;
    for (auto [key, out] : {std::pair<std::string_view, int64_t*>{"price_sats", &r.priceSats},
                            {"http_status", &status},
                            {"duration_ms", &r.durationMs},
                            {"pid", &r.pid}}) {
        if (const json::Value* f = o.find(key)) {
            if (auto ok = json::readInt64(*f, key, *out); !ok) return ok;
        }
    }
    if (status < 0 || status > 999) return fail("http_status out of range");
    r.httpStatus = static_cast<int>(status);
    if (r.id.empty()) return fail("no call_id");
    auto parsed = parseOutcome(outcome);
    if (!parsed) return fail("unknown outcome " + outcome);
    r.outcome = *parsed;

    auto it = calls.find(r.id);
    if (!r.time.empty()) {
        if (it == calls.end()) order.push_back(r.id);
        calls[r.id] = std::move(r);
        return {};
    }
    if (it == calls.end()) return {};
    it->second.outcome = r.outcome;
    it->second.httpStatus = r.httpStatus;
    it->second.durationMs = r.durationMs;
    return {};
}

// The months from that of `since` to that of `until`, as file names.
std::vector<std::string> monthFiles(std::string_view since, std::string_view until) {
    std::vector<std::string> out;
    int y = 0, m = 0, yEnd = 0, mEnd = 0;
    if (std::sscanf(std::string(since).c_str(), "%d-%d", &y, &m) != 2 ||
        std::sscanf(std::string(until).c_str(), "%d-%d", &yEnd, &mEnd) != 2)
        return out;
    while (y < yEnd || (y == yEnd && m <= mEnd)) {
        char name[32];
        std::snprintf(name, sizeof name, "calls-%04d-%02d.jsonl", y, m);
        out.emplace_back(name);
        if (++m > 12) {
            m = 1;
            ++y;
        }
    }
    return out;
}

}  // namespace

std::string_view outcomeName(CallOutcome outcome) {
    for (const auto& o : kOutcomes)
        if (o.outcome == outcome) return o.name;
    return "uncertain";
}

std::optional<CallOutcome> parseOutcome(std::string_view name) {
    for (const auto& o : kOutcomes)
        if (o.name == name) return o.outcome;
    return std::nullopt;
}

bool isRefusal(CallOutcome outcome) {
    return outcome == CallOutcome::RefusedPause || outcome == CallOutcome::RefusedCap ||
           outcome == CallOutcome::RefusedBudget;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    const auto days = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::year_month_day ymd{days};
    const std::chrono::hh_mm_ss hms{secs - days};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

std::string journalFileName(std::string_view time) {
    return "calls-" + std::string(time.substr(0, 7)) + ".jsonl";
}

std::string encodeCallLine(const CallRecord& r) {
    json::Writer w({.indent = false, .escapeHTML = false});
    writeCommon(w, r.id);
    w.key("time");
    w.string(r.time);
    w.key("tool");
    w.string(r.tool);
    w.key("price_sats");
    w.integer(r.priceSats);
    w.key("payment");
    w.string(r.payment);
    w.key("outcome");
    w.string(outcomeName(r.outcome));
    w.key("host");
    w.string(r.host);
    w.key("pid");
    w.integer(r.pid);
    w.key("mcp_client");
    w.string(r.mcpClient);
    w.key("client");
    w.string(r.client);
    w.key("client_id");
    w.string(r.clientId);
    w.endObject();
    std::string line = w.take();
    line += '\n';
    return line;
}

std::string encodeResultLine(std::string_view id, const CallResult& result) {
    json::Writer w({.indent = false, .escapeHTML = false});
    writeCommon(w, id);
    w.key("outcome");
    w.string(outcomeName(result.outcome));
    if (result.httpStatus != 0) {
        w.key("http_status");
        w.integer(result.httpStatus);
    }
    if (result.durationMs >= 0) {
        w.key("duration_ms");
        w.integer(result.durationMs);
    }
    w.endObject();
    std::string line = w.take();
    line += '\n';
    return line;
}

Result<void> appendJournal(const std::string& path, std::string_view line) {
    platform::UniqueFd fd;
    // Created exclusively, so that a file made here gets exactly mode 0600
    // whatever the umask, and a file found here is checked as it is.
    auto made = platform::openFile(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, kJournalMode);
    if (made) {
        fd = std::move(*made);
        // A file that is made here and then fails to get its mode or its place
        // on disk is taken away again, so that a later append finds no file of
        // the wrong mode.
        auto keep = [&]() -> Result<void> {
            if (auto ok = platform::setMode(fd.get(), kJournalMode, path); !ok) return ok;
            return platform::syncDir(platform::dirName(path));
        }();
        if (!keep) {
            (void)platform::removeFile(path);
            return platform::failWrap("call journal", keep.error());
        }
    } else if (platform::osErrno(made.error()) == EEXIST) {
        auto opened = openExisting(path, O_RDWR | O_APPEND);
        if (!opened) return fail(opened.error());
        fd = std::move(*opened);
        if (auto ok = cutUnfinishedLine(fd.get(), path); !ok) return ok;
    } else {
        return platform::failWrap("call journal", made.error());
    }
    if (auto ok = platform::writeAll(fd.get(), line, path); !ok) return platform::failWrap("call journal", ok.error());
    return {};
}

Result<std::vector<CallRecord>> readJournal(const std::string& dir, std::string_view since, std::string_view until) {
    std::unordered_map<std::string, CallRecord> calls;
    std::vector<std::string> order;
    for (const std::string& name : monthFiles(since, until)) {
        const std::string path = platform::joinPath(dir, name);
        auto fd = openExisting(path, O_RDONLY);
        if (!fd) {
            if (platform::isNotExist(fd.error())) continue;
            return fail(fd.error());
        }
        auto content = platform::readOpenFile(fd->get(), path);
        if (!content) return platform::failWrap("call journal", content.error());
        std::string_view rest = *content;
        for (int n = 1; !rest.empty(); ++n) {
            const size_t nl = rest.find('\n');
            // An unfinished last line belongs to a writer that was killed in its write.
            if (nl == std::string_view::npos) break;
            const std::string_view line = rest.substr(0, nl);
            rest.remove_prefix(nl + 1);
            if (auto ok = mergeLine(line, calls, order); !ok)
                return platform::failWrap("call journal " + path + " line " + std::to_string(n), ok.error());
        }
    }
    std::vector<CallRecord> out;
    out.reserve(order.size());
    for (const std::string& id : order) {
        CallRecord& r = calls[id];
        const std::string_view day = std::string_view(r.time).substr(0, 10);
        if (day < since || day > until) continue;
        out.push_back(std::move(r));
    }
    // Lines are appended under the ledger lock as calls are booked, so the order
    // of first lines is the order the calls were made in; the sort only mends a
    // clock set back between two of them.
    std::stable_sort(out.begin(), out.end(),
                     [](const CallRecord& a, const CallRecord& b) { return a.time < b.time; });
    return out;
}

}  // namespace state
