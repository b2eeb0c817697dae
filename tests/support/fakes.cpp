#include "fakes.h"

#include <algorithm>
#include <cstring>

namespace platform {

Env fakeEnv(std::map<std::string, std::string, std::less<>> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::string {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

Result<size_t> StringReader::read(char* buf, size_t n) {
    size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
}

Result<void> StringWriter::write(std::string_view data) {
    if (failing) return fail("write: " + failMessage);
    text += data;
    return {};
}

int FailingFs::before(FsCall call) {
    seen_.push_back(call);
    if (calls() != failAt_) return 0;
    failed_ = call;
    return err_;
}

}  // namespace platform
