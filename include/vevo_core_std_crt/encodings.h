/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_core_std_crt/encodings.h: Code-page conversions between UTF-8, ANSI, OEM and UTF-16,
 * guarded conversions, case folding.
 *
 * Threads and start-up: any thread; no lock. The caller-buffer family allocates nothing and
 * works before start-up; the allocating family needs __KzInitializeSubAllocator first, and its
 * results are the caller's to free with the matching __KzFree... function.
 *
 * Logs: only the guarded conversions, __KzConvertWideCharToUtf8 and __KzConvertUtf8ToWideChar,
 * log a failed conversion (an INTERNAL warning); every other function here logs nothing.
 *
 * Fatal: the allocating family allocates through __KzMalloc, so exhausted memory ends the
 * process (OUT_OF_MEMORY), as does a call before __KzInitializeSubAllocator; nothing else here
 * ends it, whatever the arguments.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_ENCODINGS_H
#define VEVO_CORE_STD_CRT_ENCODINGS_H

#include "vevo_core_std_crt/base.h"

/* ---------------------------------------------------------------------------------------------
 * Platform: text encodings
 * ------------------------------------------------------------------------------------------- */

/* Conversions between UTF-16 (Wstring) and UTF-8, the ANSI code page and the OEM code page, with
   MultiByteToWideChar / WideCharToMultiByte semantics: the source is zero-terminated and the
   terminator is converted too; malformed input is replaced (U+FFFD, or '?' and best-fit
   characters in the single-byte code pages), never rejected. ANSI in the caller-buffer family and
   in the Ansi<->Wstring allocating pair is the calling thread's ANSI code page; in the
   Ansi<->Utf8 pair it is the system's. On Linux see docs/encodings.md for the code pages. */

/* Caller-buffer family: converts src into dst, which has room for capacity units. Returns the
   units written including the terminator; 0 on failure (null source, buffer too short); with
   capacity 0 nothing is written and the size needed is returned. Capacities count UTF-16 units
   or bytes, as the destination is. */
KZ_API int KZ_CALL __KzUtf8ToWstring(KzWideChar *dst, int capacity, const char *src);
KZ_API int KZ_CALL __KzWstringToUtf8(char *dst, int capacity, const KzWideChar *src);
KZ_API int KZ_CALL __KzAnsiToWstring(KzWideChar *dst, int capacity, const char *src);
KZ_API int KZ_CALL __KzWstringToAnsi(char *dst, int capacity, const KzWideChar *src);
KZ_API int KZ_CALL __KzOEMToWstring(KzWideChar *dst, int capacity, const char *src);
KZ_API int KZ_CALL __KzWstringToOEM(char *dst, int capacity, const KzWideChar *src);

/* Allocating family: returns src converted into a new zero-terminated string, or null when the
   conversion fails (a null source). A source that ends in a cut-off sequence gives a
   replacement character and still a terminated result, on every target. Free 16-bit results
   with __KzFreeWstring and 8-bit ones with __KzFreeMbString. */
KZ_API KzWideChar *KZ_CALL __KzAllocateAndConvertUtf8ToWstring(const char *src);
KZ_API KzWideChar *KZ_CALL __KzAllocateAndConvertAnsiToWstring(const char *src);
KZ_API KzWideChar *KZ_CALL __KzAllocateAndConvertOEMToWstring(const char *src);
KZ_API char *KZ_CALL __KzAllocateAndConvertWstringToUtf8(const KzWideChar *src);
KZ_API char *KZ_CALL __KzAllocateAndConvertWstringToAnsi(const KzWideChar *src);
KZ_API char *KZ_CALL __KzAllocateAndConvertWstringToOEM(const KzWideChar *src);
KZ_API char *KZ_CALL __KzAllocateAndConvertOEMToUtf8(const char *src);
KZ_API char *KZ_CALL __KzAllocateAndConvertAnsiToUtf8(const char *src);
KZ_API char *KZ_CALL __KzAllocateAndConvertUtf8ToOEM(const char *src);
KZ_API char *KZ_CALL __KzAllocateAndConvertUtf8ToAnsi(const char *src);
/* Release s, a result of the allocating family, through __KzFree; null does nothing. */
KZ_API void KZ_CALL __KzFreeMbString(char *s);
KZ_API void KZ_CALL __KzFreeWstring(KzWideChar *s);

/* ---------------------------------------------------------------------------------------------
 * Platform: guarded conversions and case folding
 * ------------------------------------------------------------------------------------------- */

/* UTF-16 src to UTF-8 into dst, a buffer of `capacity` bytes that always ends terminated: bytes
   written including the terminator, or with capacity 0 the size needed (nothing written or
   logged). On failure (buffer too short, null source) logs "Failed to convert Wide Char to
   MultiByte" as an INTERNAL warning, leaves an empty string and returns 0. */
KZ_API int KZ_CALL __KzConvertWideCharToUtf8(const KzWideChar *src, char *dst, int capacity);
/* UTF-8 src to UTF-16 into dst (capacity in UTF-16 units) the same way, with the same results,
   rejecting malformed UTF-8; the failure text is "Failed to convert Utf8 to Wide Char". */
KZ_API int KZ_CALL __KzConvertUtf8ToWideChar(const char *src, KzWideChar *dst, int capacity);
/* Lower-cases the string s in place up to the terminator (towlower / tolower of the run-time
   library, so in the default locale only A to Z change in the 8-bit variant). Null does
   nothing. */
KZ_API void KZ_CALL __KzConvertWideCharToLowerCase(KzWideChar *s);
KZ_API void KZ_CALL __KzConvertUtf8ToLowerCase(char *s);

#endif /* VEVO_CORE_STD_CRT_ENCODINGS_H */
