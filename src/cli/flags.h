// flags.h
// A command-line flag parser that returns its errors instead of printing them.
//
// Forms: "-name value", "-name=value", "--name value", "--name=value"; a boolean
// flag alone means true and takes a value only after "=" ("-pretty=false").
// Parsing stops at the first argument that does not begin with "-" or is "-"
// alone; "--" ends the flags and is dropped. The arguments left are returned.
//
// Errors (the flag name always after a single dash, %q as platform::quote):
//   "bad flag syntax: %s"                       "---x", "-=x"
//   "flag provided but not defined: -%s"        an unknown name
//   "flag: help requested"                      -h, -help, --help when not declared
//   "flag needs an argument: -%s"               a non-boolean flag at the end
//   "invalid boolean value %q for -%s: parse error"
//   "invalid value %q for flag -%s: %v"         %v "parse error" or "value out of range"
//                                               for integers, or a func flag's own error
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cli {

using platform::Result;

class FlagSet {
public:
    // Each declaration stores the default in *p at once; parsing overwrites it.
    // `usage` documents the flag; nothing here prints it.
    void stringVar(std::string* p, std::string name, std::string def, std::string usage);
    void boolVar(bool* p, std::string name, bool def, std::string usage);
    // Integer literals as parseIntLiteral reads them.
    void int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
    // `set` receives every value given; its error is reported as an invalid value.
    // A repeatable flag appends in `set` and never fails.
    void funcVar(std::string name, std::string usage, std::function<Result<void>(std::string_view)> set);

    // Parses `args` (without the command words before them) and returns the
    // positional arguments left after the flags. Values already parsed stay set
    // when a later argument fails.
    Result<std::vector<std::string>> parse(const std::vector<std::string>& args);

private:
    struct Flag {
        bool isBool = false;
        std::string usage;
        std::function<Result<void>(std::string_view)> set;
    };
    void define(std::string name, Flag flag);
    std::map<std::string, Flag, std::less<>> flags_;
};

// A signed 64-bit integer literal: optional sign, then decimal digits, or a base
// prefix 0b/0o/0x (either case), or a leading 0 for octal; single underscores
// between digits and after a base prefix. Errors "parse error" and
// "value out of range".
Result<int64_t> parseIntLiteral(std::string_view s);

// 1 t T TRUE true True / 0 f F FALSE false False; anything else "parse error".
Result<bool> parseBoolLiteral(std::string_view s);

}  // namespace cli
