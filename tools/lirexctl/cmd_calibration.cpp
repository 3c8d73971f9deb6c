/*
 * Copies the module's calibration block into a file, or a file's bytes into the module, with no
 * wrapping around the block. run_calibration picks the direction and turns a FileError into a
 * ToolError. Both directions deal with the file before they open a Session, so a bad path or a
 * refused file leaves the module alone. Both also run the bytes through summarise_calibration, but
 * only load refuses a block because of the result.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "calibration_block.h"
#include "commands.h"
#include "files/atomic_file.h"
#include "files/file_error.h"
#include "lirex/lirex.h"
#include "output.h"
#include "progress.h"
#include "tool_error.h"

namespace lirexctl {

namespace {

// Reads at most kCalibrationMaxBytes; a longer file is refused.
std::vector<uint8_t> read_calibration_file(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ToolError(kExitFileError, file_error_from_errno(path, errno).what());
    // One byte more than the limit makes a longer file show itself: with a limit of 65536, a
    // 70000-byte file stops at 65537 bytes and is refused without reading the rest.
    std::vector<uint8_t> data(kCalibrationMaxBytes + 1);
    size_t used = 0;
    // read may return fewer bytes than asked, so the loop runs until end of file or a full buffer;
    // EINTR means a signal came first and the read is simply repeated.
    while (used < data.size()) {
        const ssize_t n = read(fd, data.data() + used, data.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may overwrite errno, so the read error is kept before it.
            const int err = errno;
            close(fd);
            throw ToolError(kExitFileError, file_error_from_errno(path, err).what());
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    if (used > kCalibrationMaxBytes)
        throw ToolError(kExitUsage, path + ": larger than the module's 65536-byte calibration block");
    if (used == 0)
        throw ToolError(kExitUsage, path + ": empty file, nothing to load");
    data.resize(used);
    return data;
}

int save(const Invocation& inv, const std::string& path)
{
    // Checked before the module is asked: a failed write after a long read
    // would waste the read.
    AtomicFile file(path);
    Session session(inv.link, Session::Control::Open);
    std::vector<uint8_t> data(kCalibrationMaxBytes);
    uint32_t size = 0;
    {
        Progress progress("reading calibration");
        progress.update("4000 bytes a command");
        check_rc("reading the calibration block", Lirex_GetCalData(session.link(), &size, data.data()));
    }
    // size is set by the call and becomes the length taken from data below, so it must not exceed
    // the buffer.
    if (size > kCalibrationMaxBytes)
        throw ToolError(kExitModuleError, "the module reports a calibration block of " + std::to_string(size) +
                                              " bytes, more than 65536");
    file.write(data.data(), size);
    file.commit();
    // The summary only describes the block here: one that is not valid has already been committed
    // and the command still returns kExitOk.
    const auto summary = summarise_calibration(data.data(), size);
    if (inv.json) {
        Json json;
        json.begin_object().key("file").value(path).key("bytes").value(size).key("signature").value(summary.signature);
        json.key("version").value(uint32_t{summary.version}).key("sections").value(summary.sections);
        json.key("valid").value(summary.valid()).end_object();
        print("%s\n", json.str().c_str());
    } else {
        print("saved %u bytes of calibration to %s (%s)\n", size, path.c_str(), describe(summary).c_str());
    }
    return kExitOk;
}

int load(const Invocation& inv, const std::string& path)
{
    const auto data = read_calibration_file(path);
    const auto summary = summarise_calibration(data.data(), data.size());
    // --force waives this check alone; read_calibration_file has already refused an empty or
    // oversized file.
    if (!summary.valid() && !inv.line.has("--force"))
        throw usage_error(path + ": " + describe(summary) + "; add --force to write it anyway");
    Session session(inv.link, Session::Control::Open);
    {
        Progress progress("writing calibration");
        progress.update("4000 bytes a command");
        check_rc("writing the calibration block",
                 Lirex_SetCalData(session.link(), static_cast<uint32_t>(data.size()), data.data()));
    }
    if (inv.json) {
        Json json;
        json.begin_object().key("file").value(path).key("bytes").value(uint64_t{data.size()}).end_object();
        print("%s\n", json.str().c_str());
    } else {
        print("loaded %zu bytes of calibration from %s into the module\n", data.size(), path.c_str());
    }
    return kExitOk;
}

}  // namespace

int run_calibration(const Invocation& inv)
{
    const auto& pos = inv.line.positionals();
    if (pos.size() != 2 || (pos[0] != "save" && pos[0] != "load"))
        throw usage_error("usage: lirexctl calibration save FILE | load FILE [--force]");
    try {
        return pos[0] == "save" ? save(inv, pos[1]) : load(inv, pos[1]);
    } catch (const FileError& e) {
        throw ToolError(kExitFileError, e.what());
    }
}

}  // namespace lirexctl
