// SPDX-License-Identifier: Apache-2.0
// What the platform utilities share: conversions into strings allocated in the library's default
// memory category, released with __KzFree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vevo_core_std_crt.h"

namespace kz::platform {

// A new UTF-16 string converted from a zero-terminated 8-bit one, or null when the conversion
// fails (a null source; with the operating system's invalid-characters flag also malformed
// input).
KzWideChar *allocate_wide(uint32_t code_page, uint32_t flags, const char *src);
// A new 8-bit string converted from a zero-terminated UTF-16 one, or null when it fails.
char *allocate_bytes(uint32_t code_page, const KzWideChar *src);

// The command line of a child: each argument between double quotes and followed by a space, an
// embedded double quote as \", and the backslashes before a double quote or before the closing
// quote doubled, so that the child's run time splits it back into exactly the arguments. False,
// with nothing cut, when it does not fit in `capacity` bytes with its terminator.
bool build_command_line(const char *const *argv, char *out, size_t capacity);

}  // namespace kz::platform
