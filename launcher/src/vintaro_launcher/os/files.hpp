// Reading whole files (the one helper every module uses), opening the
// temporary files that replace others, and putting files in place durably.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vintaro_launcher::files {

namespace fs = std::filesystem;

// A C stdio file that closes itself.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Throws std::filesystem::filesystem_error for `what` on p with the system
// error err.
[[noreturn]] void throw_error(const char* what, const fs::path& p, int err);

// Opens p with a C stdio mode (wide-character names on Windows); throws
// filesystem_error("cannot open file") with the system's reason.
FilePtr open(const fs::path& p, const char* mode);

// The whole content of a file. Throws std::filesystem::filesystem_error when
// it cannot be opened or read (a directory in its place included), and when
// it holds more than max_bytes (EFBIG; no more than max_bytes + 1 bytes are
// read).
std::string read_all(const fs::path& p, std::optional<std::size_t> max_bytes = std::nullopt);

// The same, but nullopt when nothing exists at p.
std::optional<std::string> read_if_exists(const fs::path& p, std::optional<std::size_t> max_bytes = std::nullopt);

// The same, but nullopt for every failure: for readers that treat an
// unreadable file as a missing one.
std::optional<std::string> try_read(const fs::path& p);

// Opens p for writing from empty, in binary, as a new file of its own:
// whatever stands at p (a symbolic link, a hard link to a file elsewhere,
// anything else) is removed first and the file is created exclusively, so
// no write ever goes through a name someone else placed there. nullptr with
// errno set on failure.
std::FILE* open_fresh(const fs::path& p);

// Opens the regular file at p to read it from its start and then append to
// it ("a+b": every write goes to its end), never through a symbolic link.
// nullptr with errno set when nothing is there, or a link or anything else
// but a regular file, or a file with more than one link (EMLINK).
std::FILE* open_append(const fs::path& p);

// Puts f's position at `offset` bytes from its start (64-bit offsets on
// every platform). False with errno set on failure.
bool seek(std::FILE* f, std::uint64_t offset);
// Cuts f (open for writing) to `size` bytes; its position is then
// unspecified. False with errno set on failure.
bool truncate(std::FILE* f, std::uint64_t size);
// Gives an open file mode 0755 (executable by everyone, writable by its
// owner); nothing to do where files carry no such mode. False on failure.
bool set_executable(std::FILE* f);

// ---------------------------------------------------------------- free space

// Bytes this user may still write on the file system that holds p (statvfs's
// f_bavail; GetDiskFreeSpaceExW's bytes free to the caller). p need not
// exist: its nearest existing ancestor is asked. nullopt when the system
// cannot tell.
std::optional<std::uint64_t> free_space(const fs::path& p);

// True when a failure's code says that the disk (or the user's quota) is
// full: ENOSPC and EDQUOT, and on Windows ERROR_DISK_FULL and
// ERROR_HANDLE_DISK_FULL as well.
bool is_no_space(const std::error_code& ec);

// ---------------------------------------------------------------- durability
//
// A file the launcher vouches for (a verified download, the installed
// marker, the preferences, the unpacked bundle, its own executable, a
// published release) reaches the disk before its name does: its data is
// synced, then it is renamed into place, then the directory that holds the
// new name is synced. A power cut at any point leaves either the old file or
// the complete new one under the name, never an empty or partial one.

// Flushes f's stdio buffer, then its data and metadata to stable storage
// (fsync; FlushFileBuffers on Windows). False with errno set on failure.
bool sync(std::FILE* f);

// The same for the regular file at p, opened for the purpose.
bool sync_path(const fs::path& p);

// Syncs a directory's entries, so that names created, renamed or removed in
// it survive a power cut. A file system that cannot sync a directory counts
// as done. Nothing to do on Windows, where renames are written through.
// False with errno set on failure.
bool sync_dir(const fs::path& dir);

// Renames `from` (already synced) over `to` and makes the new name durable:
// rename, then a sync of to's directory; on Windows MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH. Throws
// std::filesystem::filesystem_error.
void rename_durable(const fs::path& from, const fs::path& to);

// Renames `from` (a file or a directory) to `to`, as fs::rename does; on
// Windows tried again while a scanner holds `from`, `to` or a file inside
// them (platform::retry_while_held). A directory never replaces anything.
void rename(const fs::path& from, const fs::path& to, std::error_code& ec);

// fs::create_directories, and then a sync of the directory that holds each
// new one, so that a file later put into it durably is also found.
void create_directories_synced(const fs::path& dir);

// Writes p afresh (open_fresh) with `data` and syncs it. Throws
// std::filesystem::filesystem_error; a failed write may leave p partial.
void write_synced(const fs::path& p, std::string_view data);

// Where a writer puts its content, piece after piece; a piece that cannot be
// written is thrown as std::filesystem::filesystem_error from the call.
using Sink = std::function<void(std::string_view)>;
// Content produced piece by piece into a Sink, for a file too large to be
// worth building whole in memory first.
using Producer = std::function<void(const Sink&)>;

// The same as write_synced, with the content that `produce` puts.
void write_synced(const fs::path& p, const Producer& produce);

// Replaces p with `data`, atomically and durably: `tmp` (beside p) is
// written afresh and synced, renamed over p, and p's directory is synced. p
// holds its old content or the whole new one at every moment. On failure tmp
// is removed and the error thrown (std::filesystem::filesystem_error).
void replace_atomically(const fs::path& p, std::string_view data, const fs::path& tmp);

// The temporary file beside p that the two below write: p + ".tmp".
fs::path tmp_beside(const fs::path& p);

// The same with tmp = tmp_beside(p).
void replace_atomically(const fs::path& p, std::string_view data);

// The same with the content that `produce` puts (tmp = tmp_beside(p)).
void replace_atomically(const fs::path& p, const Producer& produce);

namespace detail {
// free_space for a path that exists.
std::optional<std::uint64_t> free_space_of(const fs::path& existing);
// open_fresh's exclusive creation, once nothing stands at p; EEXIST when
// something appeared there meanwhile.
std::FILE* create_new(const fs::path& p);
}  // namespace detail

}  // namespace vintaro_launcher::files
