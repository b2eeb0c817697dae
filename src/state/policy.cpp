/*
 * Keeps the fleet policy as two files in the state directory: a JSON object with the current
 * entries, replaced as a whole, and a history with one JSON object per line, which grows by
 * appending. storePolicyChange writes the policy it is given, so applyPolicyChange must have put
 * the change into it beforehand. No lock is taken across reading, changing and storing; the caller
 * has to keep other writers out for that span, or one writer's policy would replace another's. The
 * only state shared between calls is the last decoded policy in readPolicyFile.
 */
#include "state/policy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/mutex.h"
#include "json/json.h"
#include "os/fs.h"
#include "state/private_files.h"

namespace state {

using platform::fail;
using platform::Result;

namespace {

constexpr uint32_t kPolicyFileMode = 0600;
constexpr std::string_view kPolicyFile = "policy.json";
constexpr std::string_view kHistoryFile = "policy-changes.jsonl";

Result<void> readStringMember(const json::Object& obj, std::string_view key, std::string& out) {
    const json::Value* f = obj.findField(key);
    if (f == nullptr) return fail("missing \"" + std::string(key) + "\"");
    return json::readString(*f, key, out);
}

// The history file opened for appending, checked to be a private regular file.
Result<platform::UniqueFd> openHistory(const std::string& path) {
    // Exclusive creation tells a new file from an existing one: the first gets its mode set, the
    // second is only checked. Opened for reading as well, because storePolicyChange looks for an
    // unfinished last line.
    auto made = platform::openFile(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, kPolicyFileMode);
    if (made) {
        // The umask may have taken bits away from the mode given to open. If the mode cannot be
        // set, the file is removed, so that the next attempt creates it afresh and does not
        // stumble over a wrong mode.
        if (auto ok = platform::setMode(made->get(), kPolicyFileMode, path); !ok) {
            (void)platform::removeFile(path);
            return fail(ok.error());
        }
        return made;
    }
    if (platform::osErrno(made.error()) != EEXIST) return platform::failWrap("policy history", made.error());
    auto fd = platform::openRegularFile(path, O_RDWR | O_APPEND, "policy history");
    if (!fd) return fail(fd.error());
    auto info = platform::statOpenFile(fd->get(), path);
    if (!info) return platform::failWrap("policy history", info.error());
    // The mode must match exactly: 0400 is refused just as 0644 is.
    if (info->perm() != kPolicyFileMode) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info->perm() & 07777));
        return fail("policy history " + path + " has mode " + mode + "; require mode 0600");
    }
    return fd;
}

Result<PolicyChange> decodeChangeLine(std::string_view line) {
    auto v = json::parse(line);
    if (!v) return fail(v.error());
    if (!v->isObject()) return fail("not a JSON object");
    const json::Object& obj = v->asObject();
    PolicyChange c;
    for (auto [key, out] : {std::pair<std::string_view, std::string*>{"time", &c.time},
                            {"key", &c.key},
                            {"by", &c.by},
                            {"host", &c.host}}) {
        if (auto ok = readStringMember(obj, key, *out); !ok) return fail(ok.error());
    }
    // A missing value and a null one both decode to no value, which stands for a key that was
    // unset.
    if (const json::Value* f = obj.findField("value"); f != nullptr && !f->isNull()) {
        std::string value;
        if (auto ok = json::readString(*f, "value", value); !ok) return fail(ok.error());
        c.value = std::move(value);
    }
    return c;
}

}  // namespace

// The member names must stay the same as those decodePolicyFile asks for, since it refuses an
// entry that lacks one of them.
std::string encodePolicyFile(const Policy& policy) {
    json::Writer w(json::WriteOptions{.indent = true, .escapeHTML = false});
    w.beginObject();
    for (const auto& [key, e] : policy) {
        w.key(key);
        w.beginObject();
        w.key("value");
        w.string(e.value);
        w.key("set_by");
        w.string(e.setBy);
        w.key("host");
        w.string(e.host);
        w.key("set_at");
        w.string(e.setAt);
        w.endObject();
    }
    w.endObject();
    std::string out = w.take();
    out += '\n';
    return out;
}

Result<Policy> decodePolicyFile(std::string_view content) {
    // Wrapped in a lambda so that each error inside gets the same "parse policy" prefix in one
    // place. One bad entry fails the whole file; a partly read policy is never returned.
    auto decoded = [&]() -> Result<Policy> {
        auto v = json::parse(content);
        if (!v) return fail(v.error());
        if (!v->isObject()) return fail("policy is not a JSON object");
        Policy p;
        for (const json::Member& m : v->asObject()) {
            if (!m.value.isObject()) return fail("policy entry " + m.key + " is not a JSON object");
            const json::Object& obj = m.value.asObject();
            PolicyEntry e;
            for (auto [key, out] : {std::pair<std::string_view, std::string*>{"value", &e.value},
                                    {"set_by", &e.setBy},
                                    {"host", &e.host},
                                    {"set_at", &e.setAt}}) {
                if (auto ok = readStringMember(obj, key, *out); !ok) return fail(ok.error());
            }
            p[m.key] = std::move(e);
        }
        return p;
    }();
    if (!decoded) return platform::failWrap("parse policy", decoded.error());
    return decoded;
}

// Written without indentation, and JSON escapes line breaks within strings, so a change always
// takes exactly one line. The reader splits the history at line breaks and depends on this.
std::string encodePolicyChangeLine(const PolicyChange& c) {
    json::Writer w(json::WriteOptions{.indent = false, .escapeHTML = false});
    w.beginObject();
    w.key("time");
    w.string(c.time);
    w.key("key");
    w.string(c.key);
    w.key("value");
    if (c.value) w.string(*c.value);
    else w.null();
    w.key("by");
    w.string(c.by);
    w.key("host");
    w.string(c.host);
    w.endObject();
    std::string out = w.take();
    out += '\n';
    return out;
}

Result<Policy> readPolicyFile(const std::string& stateDir) {
    auto content = platform::readRegularFile(platform::joinPath(stateDir, kPolicyFile), "fleet policy");
    if (!content) {
        // Only a file that does not exist counts as an empty policy. Any other failure is
        // returned, so an unreadable policy is not mistaken for one without entries.
        if (platform::isNotExist(content.error())) return Policy{};
        return fail(content.error());
    }
    // The file is read whole every time; only its decoding is kept, for the
    // very bytes it came from (the last ones this process read).
    struct Decoded {
        platform::Mutex mu;
        std::string bytes GUARDED_BY(mu);
        Policy policy GUARDED_BY(mu);
    };
    static Decoded* last = new Decoded;  // never destroyed: ledgers may outlive statics
    {
        platform::MutexLock lock(last->mu);
        // Empty bytes mean that nothing has been kept yet. The directory need not be compared:
        // equal bytes decode to the same policy wherever they were read.
        if (!last->bytes.empty() && last->bytes == *content) return last->policy;
    }
    auto decoded = decodePolicyFile(*content);
    // Returns before the kept pair is touched, so it stays valid for the bytes it belongs to.
    if (!decoded) return decoded;
    // Decoding ran without the lock, so two threads may decode the same bytes. Bytes and policy
    // are replaced under one lock, which keeps them a matching pair.
    platform::MutexLock lock(last->mu);
    last->bytes = std::move(*content);
    last->policy = *decoded;
    return decoded;
}

void applyPolicyChange(Policy& policy, const PolicyChange& change) {
    if (!change.value) {
        policy.erase(change.key);
        return;
    }
    // Filled by position with strings only, so the order must follow PolicyEntry's fields; a
    // swapped pair would still compile.
    policy[change.key] = PolicyEntry{*change.value, change.by, change.host, change.time};
}

Result<void> storePolicyChange(const std::string& stateDir, const Policy& policy, const PolicyChange& change) {
    const std::string path = platform::joinPath(stateDir, kHistoryFile);
    auto fd = openHistory(path);
    if (!fd) return fail(fd.error());
    // A line a killed writer left unfinished is cut off, so that this one starts a line of its own.
    auto content = platform::readOpenFile(fd->get(), path);
    if (!content) return platform::failWrap("policy history", content.error());
    if (!content->empty() && content->back() != '\n') {
        // Keeps everything up to and including the last line break: of "A\nB" the first 2 bytes
        // stay, of "B" alone none. The descriptor is in append mode, so the next write lands at
        // the new end wherever reading left the offset.
        const size_t keep = content->rfind('\n') == std::string::npos ? 0 : content->rfind('\n') + 1;
        if (auto ok = platform::truncateFile(fd->get(), static_cast<off_t>(keep), path); !ok)
            return platform::failWrap("policy history", ok.error());
    }
    // The history first: a process killed before the policy is replaced leaves a
    // change on record that did not happen, never one that happened unrecorded.
    if (auto ok = platform::writeAll(fd->get(), encodePolicyChangeLine(change), path); !ok)
        return platform::failWrap("policy history", ok.error());
    // Flushed before the policy is replaced, so that the order of the two writes also holds on
    // disk.
    if (auto ok = platform::syncFile(fd->get(), path); !ok) return platform::failWrap("policy history", ok.error());
    return atomicWrite(platform::joinPath(stateDir, kPolicyFile), encodePolicyFile(policy), kPolicyFileMode);
}

Result<std::vector<PolicyChange>> readPolicyChangesFile(const std::string& stateDir) {
    const std::string path = platform::joinPath(stateDir, kHistoryFile);
    std::vector<PolicyChange> out;
    auto content = platform::readRegularFile(path, "policy history");
    if (!content) {
        if (platform::isNotExist(content.error())) return out;
        return fail(content.error());
    }
    std::string_view rest = *content;
    for (int n = 1; !rest.empty(); ++n) {
        const size_t nl = rest.find('\n');
        // A last line without a line break is one whose writing was cut short. It is left out
        // here, and the next storePolicyChange removes it.
        if (nl == std::string_view::npos) break;
        auto change = decodeChangeLine(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
        // A complete line that does not decode fails the whole read, named by its number counted
        // from 1, so a gap in the history cannot go unnoticed.
        if (!change) return platform::failWrap("policy history " + path + " line " + std::to_string(n), change.error());
        out.push_back(std::move(*change));
    }
    return out;
}

}  // namespace state
