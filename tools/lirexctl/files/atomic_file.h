#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lirexctl {

// When a finished file reaches the disk: at once (commit waits for it), or
// later, when make_durable is called for a whole batch of files.
enum class Durability { Now, Later };

// A file that appears under its final name only when it is complete: the
// bytes go to a temporary file in the same folder, which commit() renames
// over the target. Destroying an uncommitted file removes the temporary, so
// an error part-way through leaves nothing behind.
class AtomicFile {
public:
    // Throws FileError when the folder does not accept a new file.
    explicit AtomicFile(std::string path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(const void* data, size_t size);
    void write(const std::string& text) { write(text.data(), text.size()); }
    // Closes and renames, with Durability::Now after flushing to the disk;
    // throws FileError on failure.
    void commit(Durability durability = Durability::Now);

    const std::string& path() const { return path_; }

private:
    void abandon() noexcept;

    std::string path_;
    std::string temp_path_;
    int fd_ = -1;
};

// Writes a whole file atomically.
void write_file_atomically(const std::string& path, const void* data, size_t size,
                           Durability durability = Durability::Now);

// Flushes files committed with Durability::Later to the disk, then the
// folders that hold their names; throws FileError naming the first that
// fails.
void make_durable(const std::vector<std::string>& paths);

}  // namespace lirexctl
