// SPDX-License-Identifier: Apache-2.0
// Whole writes, cutting back and file identity on Linux, and the fault hook in front of them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "os/io_faults.h"

namespace kz::os {

void unbuffer(std::FILE *stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

bool write_all(std::FILE *stream, const void *data, size_t length) {
    return faults::write(stream, data, length);
}

// Nothing is translated on this system, so "a\n" takes 2 bytes here, against 3 on Windows.
size_t disk_length(const char *, size_t length) { return length; }

int64_t file_size(std::FILE *stream) {
    struct stat status;
    return fstat(fileno(stream), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

bool cut_back(std::FILE *stream, int64_t size) {
    // A failed write leaves the stream's error flag set, and fseek would not clear it.
    std::clearerr(stream);
    bool cut = ftruncate(fileno(stream), static_cast<off_t>(size)) == 0;
    // ftruncate leaves the file position alone; without the seek, a later write could leave a gap
    // of zeros. The seek runs even when the cut failed.
    return std::fseek(stream, static_cast<long>(size), SEEK_SET) == 0 && cut;
}

bool path_names_stream(const KzWideChar *path, std::FILE *stream) {
    char name[PATH_MAX];
    constexpr uint32_t kRejectInvalid = 0x80;  // WC_ERR_INVALID_CHARS
    if (!wide_to_multibyte(codepage::kUtf8, kRejectInvalid, path, -1, name, sizeof name))
        return false;
    struct stat at_path, open_file;
    if (stat(name, &at_path) != 0 || fstat(fileno(stream), &open_file) != 0) return false;
    // Inode numbers are unique only within one device, so both must match. A symbolic link to the
    // open file matches, a new file under the old name does not.
    return at_path.st_dev == open_file.st_dev && at_path.st_ino == open_file.st_ino;
}

int close_stream(std::FILE *stream) { return faults::close(stream); }
// Closes only the descriptor: buffered text is not flushed and the FILE is not freed.
void abandon_stream(std::FILE *stream) { ::close(fileno(stream)); }

void set_io_faults(const IoFaults &f) { faults::set(f); }

}  // namespace kz::os
