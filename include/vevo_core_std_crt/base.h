/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_core_std_crt/base.h: The boundary: export and calling-convention macros and the
 * pointer-sized address type.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_BASE_H
#define VEVO_CORE_STD_CRT_BASE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* The boundary: exported C names, one calling convention for every exported function and for
   every procedure the tool hands in (__cdecl on 32-bit Windows). */
#if defined(_WIN32)
#  define KZ_CALL __cdecl
#  if defined(VEVO_CORE_STD_CRT_BUILD)
#    define KZ_EXPORT __declspec(dllexport)
#  else
#    define KZ_EXPORT __declspec(dllimport)
#  endif
typedef wchar_t KzWideChar;
#else
#  define KZ_CALL
#  define KZ_EXPORT __attribute__((visibility("default")))
#  ifdef __cplusplus
typedef char16_t KzWideChar;
#  else
typedef uint_least16_t KzWideChar;
#  endif
#endif

#ifdef __cplusplus
#  define KZ_API extern "C" KZ_EXPORT
#else
#  define KZ_API extern KZ_EXPORT
#endif

/* The shared-exclusive lock is 8-byte aligned so that the 64-bit exchange over its first two
   words never straddles a cache line. */
#if defined(_MSC_VER)
#  define KZ_ALIGN8 __declspec(align(8))
#else
#  define KZ_ALIGN8 __attribute__((aligned(8)))
#endif

/* Pointer-sized values: 32 bits on the Windows target, 64 on Linux x86_64. */
typedef uintptr_t KzAddress;

/* The version word __VeVoStartup returns: major 13, minor 7. */
#define KZ_VERSION_WORD 0x0D070000u

#endif /* VEVO_CORE_STD_CRT_BASE_H */
