// SPDX-License-Identifier: Apache-2.0
// What the XML writer shares inside the library and with its tests: the stream type it writes
// through, its buffer limits, and the pure text steps (escaping, comment cleaning).
#pragma once

#include <cstddef>

#include "vevo_core_std_crt.h"

namespace kz::xml {

// Whatever the stream wrappers hand out.
using Stream = decltype(__KzFopen(nullptr, nullptr, nullptr));

// One value's escaped text, or one comment, plus its terminator.
constexpr size_t kWorkBufferSize = 65536;
constexpr size_t kTextLimit = kWorkBufferSize - 1;

// Reduces every run of '-' to one, in place, so that a text cannot end a comment early. Returns
// the new length.
size_t reduce_dash_runs(char *text);

// The file's current stream, and a replacement of it (for tests of reopening).
Stream stream_of(KzXmlFile *file);
void set_stream(KzXmlFile *file, Stream stream);

// The steps of __KzXMLCreateFile, for the logger, which must allocate before it takes its locks
// and must not allocate while it holds them (see docs/locking.md).
// A record with every allocation made and no file opened; null for a null path or one that is not
// valid UTF-8. `whole`: every held group (one log message) reaches the file whole or not at all.
KzXmlFile *prepare(const char *path, int32_t append, bool whole);
// Opens a prepared record's file; allocates nothing. A new file's header is staged: a whole file
// writes it with the caller's first group, any other file at once. False when the open fails.
bool open_prepared(KzXmlFile *file, int32_t append);
// Closes the record's stream, if any, and frees the record.
void discard(KzXmlFile *file);
// As discard, in a forked child, for a file inherited from the parent: its descriptor is closed
// but its stream is not released (releasing it may call the C library's allocator).
void abandon(KzXmlFile *file);
// __KzXMLReleaseFile; true when the group that the release ends reached the file whole (always
// for a file that is not whole, and for a release that ends no group).
bool release(KzXmlFile *file);
// __KzXMLReopenFile, except that with follow_path a stream whose file the path no longer names
// (deleted or replaced) is replaced as well. fresh: the file now written is a new, empty whole
// file; its header is staged at depth 0 for the caller, who holds the file and writes the root.
// Allocates nothing.
int32_t reopen(KzXmlFile *file, bool follow_path, bool &fresh);
// The path the record was made with, as given.
const char *path_of(KzXmlFile *file);
// Adds to the groups cut off since the last one that got through (messages the logger could not
// even hand to the file).
void add_lost_groups(KzXmlFile *file, uint32_t count);
// Marks the logger's default log, made on a message's behalf: while it cannot be written its
// loss is said on standard error once, not once for each attempt.
void mark_fallback(KzXmlFile *file);

}  // namespace kz::xml
