// record.h
// Helpers for decoding a record's fields from a mutable Value. Each leaves `out`
// unchanged for null and fails with a message naming the field for a value of
// the wrong kind, e.g. "cannot decode string into integer field cost_sats".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace json {

Result<void> readString(const Value& v, std::string_view field, std::string& out);
Result<void> readInt64(const Value& v, std::string_view field, int64_t& out);  // integers only
Result<void> readBool(const Value& v, std::string_view field, bool& out);

}  // namespace json
