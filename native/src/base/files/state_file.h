// The agent's own state files and folders: read defensively, kept owner-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace framewell::fs {

// The cap for a state file whose size is bounded by what it holds (a queue with a fixed
// number of items, a handful of settings, a process id): one of ours is far smaller, so
// anything bigger is not one of ours.
inline constexpr std::uint64_t STATE_FILE_MAX_BYTES = 64ULL * 1024 * 1024;

// For a state file that grows with the history it keeps (the sync state, the media upload
// state). Any cap would one day refuse a real file of ours, and a refused state file
// stops its users for good; such a file is read at whatever size it has, and only memory
// running out refuses it.
inline constexpr std::uint64_t STATE_FILE_NO_SIZE_LIMIT = std::numeric_limits<std::uint64_t>::max();

// Which file a path named when it was read: a file replaced at the path since (a save that
// renamed a new copy over it, another process) has another device or inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Reads a whole file of the agent's own: refused, without blocking, when the path is a
// symbolic link, a FIFO, a device or anything else that is not a regular file, or when it
// holds more than `max_bytes` or more than memory can hold. Another process could put any
// of these in a state file's place; reading a FIFO would hang the reader and a device
// could fill memory. The failure is the bare cause ("not a regular file", "larger than …
// bytes", the system's text), for the caller to put in its own words.
//
// A refusal is never an empty file: whoever reads a state file of its own and cannot read
// it fails that step and writes nothing over the file.
//
// `identity`, when given, receives the identity of the file that was opened (also when its
// reading then fails), so that keep_aside can later move that file and no other.
Result<std::string> read_state_file(const std::filesystem::path& path,
                                    std::uint64_t max_bytes = STATE_FILE_MAX_BYTES,
                                    FileIdentity* identity = nullptr);

// As read_state_file, except that no file at the path (nothing there, or something other
// than a folder on its way) is no failure but no content: a state file not written yet.
// Anything that is there and cannot be read still fails.
Result<std::optional<std::string>> read_state_file_if_present(
    const std::filesystem::path& path, std::uint64_t max_bytes = STATE_FILE_MAX_BYTES,
    FileIdentity* identity = nullptr);

// The rule for every file of ours: a file that is there but unusable (it cannot be read,
// does not parse, or holds a value this version does not know, as when a newer release
// wrote it and the user went back) is never written over. Its owner either
//  - holds the path: the step that needs it fails with a visible error until the file is
//    readable again (the key-value stores, a state file that could not even be read), or
//  - keeps it aside with keep_aside below, intact, and starts afresh (a file whose loss
//    costs less than a stopped agent: the sync state, the upload state, the telemetry
//    queue, the pid file). The log line and the load's error name the kept file, and the
//    diagnostics bundle takes the kept files in. A file that cannot be moved aside is
//    held instead.
// Each owner says beside its load which of the two it does and why; native/src/README.md
// lists them.

// How many files are kept aside for one path: keeping a newer one removes the oldest
// beyond this, so a file that breaks again and again cannot fill the disk.
inline constexpr std::size_t KEPT_ASIDE_MAX = 5;

// Moves the unusable file at `path` aside, intact, to
// "<name>.kept-<UTC time>-<sequence>.<why>" in the same folder (`why` is a short word of
// lower-case letters, digits and '-', such as "unparsable"), and then removes the oldest
// kept files of `path` beyond KEPT_ASIDE_MAX. The sequence is one more than the highest
// among the files already kept for `path`: it gives the order the files were kept in,
// whatever the clock did, and a name is never handed out twice. Nothing is ever written
// over another file: where the filesystem cannot rename without replacing (network and
// FUSE homes), the file is linked to its new name and unlinked, and where it has no hard
// links either, the new name is first created exclusively and the file renamed over that
// placeholder of our own. The whole step holds the file's lock (fs::lock_file), which saves
// (write_durably) take too, so across our processes no save lands between the check of the
// file and its move, and two keep-asides of one path go one after the other.
//
// The bound counts and removes only regular files of ours with a name of the kept form, and
// never follows a link; the file kept now always stays. A name at the largest sequence does
// not stop keeping (the next file takes that sequence too, ordered by its time). An empty
// placeholder left by a keep-aside killed half-way (no permission bits, no bytes, one link,
// ours) is not a kept file: it is neither listed nor counted, and the next keep-aside of the
// path removes it. Returns the kept file's path; fails, and leaves the file where it is,
// when it cannot be moved: the caller must then hold the path.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path, std::string_view why);

// As above, but moves only the file that was read (`was_read`, from read_state_file): when
// the path names another file by now (a save replaced it, another process did), it fails
// with "the file changed since it was read" and leaves that file where it is.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path, std::string_view why,
                                         const FileIdentity& was_read);

// Renames `from` to `to`, never over a file already at `to`, also on filesystems whose
// rename cannot refuse to replace, in the same ways as keep_aside. Answers false, and
// leaves both names as they were, when `to` is taken.
Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// True for exactly the names keep_aside makes (of whichever file), including those of
// earlier versions ("<name>.kept-<UTC time>.<why>", with "-2", "-3", ... for a second file
// of one millisecond).
bool is_kept_aside_name(std::string_view file_name);

// The files kept aside for `path` (regular files of ours), oldest first (by their sequence; files
// kept by earlier versions, which have none, come first in the order of their names).
std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& path);

// Makes `dir` (and missing parents) owner-only as create_owner_only_dirs does, and narrows
// `dir` itself to 0700 when it already exists with a wider mode, as when a library made it
// first with its own default. Fails for a path that is no folder.
Result<void> make_owner_only_dir(const std::filesystem::path& dir);

}  // namespace framewell::fs
