#pragma once

#include <stdexcept>
#include <string>

namespace lirexctl {

// A file could not be read or written; the message names the file and the
// reason, ready for the user.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "PATH: strerror(errno)"
FileError file_error_from_errno(const std::string& path, int err);

}  // namespace lirexctl
