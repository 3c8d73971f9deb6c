/*
 * Writes a file under a temporary name and gives it its real name only when it is complete, so a
 * reader finds the old content or the new, not a part. An `AtomicFile` is created, written any
 * number of times and then committed; if it is destroyed without a commit, the temporary file is
 * removed. `make_durable` serves callers that commit several files first and force them to disk
 * together afterwards.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "file_error.h"

namespace lirexctl {

FileError file_error_from_errno(const std::string& path, int err)
{
    return FileError(path + ": " + std::strerror(err));
}

namespace {

std::string folder_of(const std::string& path)
{
    // "a.pcd" gives ".", "/a.pcd" gives "/" and "out/a.pcd" gives "out".
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t current_umask()
{
    // The mask can be read only by setting it, so it is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path))
{
    if (path_.empty() || path_.back() == '/')
        throw FileError(path_ + ": not a file name");
    // The leading dot keeps a half-written file out of globs such as *.pcd.
    temp_path_ = folder_of(path_) + "/." + name_of(path_) + ".XXXXXX";
    // `mkostemp` writes the chosen name over the X's, so it needs a writable, null-terminated
    // copy. The file sits in the target's own folder because `rename` cannot cross file systems.
    std::vector<char> name(temp_path_.begin(), temp_path_.end());
    name.push_back('\0');
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0)
        throw file_error_from_errno(path_, errno);
    temp_path_.assign(name.data());
    // mkostemp creates 0600; a finished file gets the permissions any new
    // file of the user would get.
    fchmod(fd_, 0666 & ~current_umask());
}

AtomicFile::~AtomicFile() { abandon(); }

void AtomicFile::abandon() noexcept
{
    // An open descriptor marks a temporary file still owned here; after a commit or an earlier
    // call it is -1 and nothing happens.
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
        unlink(temp_path_.c_str());
    }
}

void AtomicFile::write(const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped; a
        // signal before any byte was taken just repeats the call.
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw file_error_from_errno(path_, errno);
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

void AtomicFile::commit(Durability durability)
{
    if (fd_ < 0)
        throw FileError(path_ + ": already closed");
    if (durability == Durability::Now && fsync(fd_) != 0) {
        // Saved first, because the close and unlink in `abandon` may overwrite `errno`.
        const int err = errno;
        abandon();
        throw file_error_from_errno(path_, err);
    }
    const int fd = fd_;
    // Given up before the close, so that the destructor cannot close the same number again, even
    // if the close fails.
    fd_ = -1;
    if (close(fd) != 0) {
        const int err = errno;
        unlink(temp_path_.c_str());
        throw file_error_from_errno(path_, err);
    }
    // Replaces an existing file of that name in one step; on failure the old file stays and the
    // temporary one is removed.
    if (rename(temp_path_.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        unlink(temp_path_.c_str());
        throw file_error_from_errno(path_, err);
    }
}

void write_file_atomically(const std::string& path, const void* data, size_t size, Durability durability)
{
    AtomicFile file(path);
    file.write(data, size);
    file.commit(durability);
}

namespace {

void sync_one(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        throw file_error_from_errno(path, errno);
    const int rc = fsync(fd);
    const int err = errno;
    close(fd);
    if (rc != 0)
        throw file_error_from_errno(path, err);
}

}  // namespace

void make_durable(const std::vector<std::string>& paths)
{
    std::set<std::string> folders;
    for (const auto& path : paths) {
        sync_one(path, 0);
        // A set, so a folder holding several of the files is synced once.
        folders.insert(folder_of(path));
    }
    // A new name lives in its folder, so syncing the file alone does not make the rename last
    // through a power cut.
    for (const auto& folder : folders)
        sync_one(folder, O_DIRECTORY);
}

}  // namespace lirexctl
