// private_files.h
// The two primitives behind everything the client keeps on disk: directories that
// only the owning user may enter, and files replaced in one atomic step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/fs.h"

namespace state {

// Creates `path` and its missing parents with mode 0700 (reduced by the umask),
// leaving existing directories exactly as they are, then checks it (following
// symbolic links). Errors: the platform's error of mkdir/stat unchanged;
// "<path> is not a directory"; "state directory <path> is too permissive; require
// mode 0700" when any of the bits 077 is set. A directory is never repaired.
platform::Result<void> ensurePrivateDir(const std::string& path);

// The payload of an atomicWrite that failed after its rename: the target holds
// the new content, but the directory could not be flushed, so a power loss may
// still bring the old content back.
struct ReplacedUnsynced {};

// Replaces the whole content of `path` with `data` and its mode with exactly
// `perm`: ensures the parent directory is private, writes a temporary file
// ".tmp-<random u32>" beside the target (created exclusively and locked until the
// write is over, see platform::TempFile), sets its mode, flushes it to stable
// storage, renames it over the target and flushes the directory, so that the
// replacement survives a power loss. On failure before the rename the target is
// untouched and the temporary file is gone; a failure to flush the directory
// after it carries ReplacedUnsynced. Errors other than those of ensurePrivateDir
// are the platform's, unchanged.
platform::Result<void> atomicWrite(const std::string& path, std::string_view data, uint32_t perm);

// A new private file "<stateDir>/.request-body-<random u32>.json" for one request
// body of the payment helper, locked and removed as platform::TempFile is. Request
// bodies orphaned by killed calls are removed first. Errors: the platform's.
platform::Result<platform::TempFile> createRequestBodyFile(const std::string& stateDir);

// Removes from `dir` what killed processes left behind: temporary files of
// atomicWrite (".tmp-<n>") and request-body files (".request-body-<n>.json"),
// those only that no live process holds (platform::removeUnlockedFiles). Nothing
// else is touched. Returns how many files were removed. Run it under the ledger
// lock: a writer that does not lock its temporary file (an older client) is safe
// only there.
int removeOrphanedFiles(const std::string& dir);

}  // namespace state
