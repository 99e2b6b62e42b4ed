// SPDX-License-Identifier: Apache-2.0
// What the Linux side of the operating-system interface shares between its files.
#pragma once

#include <limits.h>

#include "os/os.h"

namespace kz::os {

// A UTF-16 path as the UTF-8 file name Linux takes (PATH_MAX bytes of room). False with errno set
// for a null path (EINVAL), one that is not valid UTF-16 (EINVAL: it names no file) or one too
// long (ENAMETOOLONG).
bool utf8_path(const KzWideChar *path, char (&name)[PATH_MAX]);

}  // namespace kz::os
