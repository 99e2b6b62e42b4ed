/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_core_std_crt/streams.h: Streams with UTF-8 paths, path clean-up, base names and the
 * process-wide counter.
 *
 * Threads and start-up: a stream is the caller's until __KzFclose and takes no lock of the
 * library's (the run-time library's own stream lock serialises calls on one stream). Opening a
 * stream converts its UTF-8 path through __KzMalloc, so it needs __KzInitializeSubAllocator
 * first; the path functions that allocate say so, and their results are freed with __KzFree.
 *
 * Logs: nothing; a failure is the function's result (and errno).
 *
 * Fatal: only what __KzMalloc makes fatal, in the functions that allocate (__KzFopen,
 * __KzWFopen, __KzGetBaseName, __KzGetSCBaseName): exhausted memory (OUT_OF_MEMORY) or a call
 * before __KzInitializeSubAllocator. The others cannot end the process.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_STREAMS_H
#define VEVO_CORE_STD_CRT_STREAMS_H

#include "vevo_core_std_crt/base.h"

/* ---------------------------------------------------------------------------------------------
 * Platform: streams, paths, counter
 * ------------------------------------------------------------------------------------------- */

/* Stream wrappers over the library's own run-time library: a stream opened here is only ever
   handed to these functions, never to another run-time library's. Each returns what the
   run-time function it wraps returns, and takes its arguments: __KzFclose, __KzFflush and
   __KzFtell the stream; __KzFgets fills buffer with at most size - 1 bytes; __KzFseek moves to
   offset from origin (SEEK_SET, SEEK_CUR, SEEK_END); __KzFread reads into buffer and __KzFwrite
   writes data, count elements of elementSize bytes each; __KzFprintf formats format and its
   arguments. A stream that was not opened here, or one already closed, is undefined. */

/* Opens a file by UTF-8 path and UTF-8 mode (_wfopen after conversion to UTF-16). Returns the
   stream or null. Path or mode null, or not valid UTF-8: null, and *errorNumber is not written.
   Otherwise, when errorNumber is not null, it receives errno as read right after the open (on
   success, whatever errno held). The mode goes to the run-time library as given (on Linux to an
   emulation of its reading): r, w or a first (either case, after spaces), + anywhere for
   read-write, letters it does not know ignored, D delete on close, a comma then "ccs=" and
   UTF-8, UTF-16LE or UNICODE; another first letter or text after the comma gives EINVAL. See
   docs/encodings.md. */
KZ_API FILE *KZ_CALL __KzFopen(const char *path, const char *mode, int *errorNumber);
/* The same with a UTF-16 path and mode; a null path or mode gives null and EINVAL in
   *errorNumber (when errorNumber is not null). */
KZ_API FILE *KZ_CALL __KzWFopen(const KzWideChar *path, const KzWideChar *mode, int *errorNumber);
KZ_API int KZ_CALL __KzFclose(FILE *stream);
KZ_API char *KZ_CALL __KzFgets(char *buffer, int size, FILE *stream);
KZ_API int KZ_CALL __KzFseek(FILE *stream, int32_t offset, int origin);
KZ_API size_t KZ_CALL __KzFread(void *buffer, size_t elementSize, size_t count, FILE *stream);
KZ_API size_t KZ_CALL __KzFwrite(const void *data, size_t elementSize, size_t count, FILE *stream);
/* The position, or -1 (also when it does not fit 32 bits: errno EOVERFLOW). */
KZ_API int32_t KZ_CALL __KzFtell(FILE *stream);
KZ_API int KZ_CALL __KzFflush(FILE *stream);
/* vfprintf with the Microsoft run-time library's conventions on both targets; returns the
   characters written or a negative value. */
KZ_API int KZ_CALL __KzFprintf(FILE *stream, const char *format, ...);

/* Rewrites a path in place: every run of backslashes and slashes becomes one backslash (a
   leading pair of backslashes keeps both), and a drive letter is upper-cased. Null is left
   alone. */
KZ_API void KZ_CALL __KzSanitizePath(char *path);
/* The file name of a path without its directory and last extension, newly allocated (free with
   __KzFree); null for an empty or null path. A leading dot is not an extension. */
KZ_API char *KZ_CALL __KzGetBaseName(const char *path);
KZ_API KzWideChar *KZ_CALL __KzGetSCBaseName(const KzWideChar *path);
/* Cuts trailing white space off in place and returns a pointer past the leading white space;
   null for null. */
KZ_API char *KZ_CALL __KzStripWhiteSpaces(char *s);
/* Adds delta (1 when delta is 0; negative decreases) to the process-wide 64-bit counter, which
   starts at 0, and returns the new value. Any number of threads at once. */
KZ_API uint64_t KZ_CALL __KzUpdateTimestamp(int32_t delta);

#endif /* VEVO_CORE_STD_CRT_STREAMS_H */
