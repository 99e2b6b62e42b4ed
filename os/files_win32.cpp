// SPDX-License-Identifier: Apache-2.0
// Whole writes, cutting back and file identity on Windows, and the fault hook in front of them.
#include <io.h>

#include <cerrno>
#include <cstring>

#include "os/io_faults.h"

namespace kz::os {

void unbuffer(std::FILE *stream) { std::setvbuf(stream, nullptr, _IONBF, 0); }

bool write_all(std::FILE *stream, const void *data, size_t length) {
    return faults::write(stream, data, length);
}

// The log's streams are opened in text mode: each line feed reaches the disk as CR LF.
size_t disk_length(const char *data, size_t length) {
    size_t n = length;
    for (const char *p = data, *end = data + length;
         (p = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p))));
         ++p)
        ++n;
    return n;
}

int64_t file_size(std::FILE *stream) { return _filelengthi64(_fileno(stream)); }

bool cut_back(std::FILE *stream, int64_t size) {
    std::clearerr(stream);
    bool cut = _chsize(_fileno(stream), static_cast<long>(size)) == 0;
    return _lseeki64(_fileno(stream), size, SEEK_SET) == size &&
           std::fseek(stream, static_cast<long>(size), SEEK_SET) == 0 && cut;
}

// A file that the run-time library holds open cannot be deleted or renamed away on Windows.
bool path_names_stream(const KzWideChar *, std::FILE *) { return true; }

int close_stream(std::FILE *stream) { return faults::close(stream); }
void abandon_stream(std::FILE *) {}

void set_io_faults(const IoFaults &f) { faults::set(f); }

}  // namespace kz::os
