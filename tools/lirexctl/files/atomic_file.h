#pragma once

#include <cstddef>
#include <string>

namespace lirexctl {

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
    // Flushes, closes and renames; throws FileError on failure.
    void commit();

    const std::string& path() const { return path_; }

private:
    void abandon() noexcept;

    std::string path_;
    std::string temp_path_;
    int fd_ = -1;
};

// Writes a whole file atomically.
void write_file_atomically(const std::string& path, const void* data, size_t size);

}  // namespace lirexctl
