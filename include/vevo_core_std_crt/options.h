/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_core_std_crt/options.h: The tool's command-line options: registry, values, parsing, help
 * and the option report.
 *
 * Threads and start-up: the option registry and parsers take no locks. Registering, adding
 * valid arguments, setting values, parsing and releasing a parser belong to the tool's start-up
 * on one thread (concurrent registrations still get distinct ids: slots are taken with
 * interlocked operations); afterwards the values may be read from any thread as long as nobody
 * sets them. Everything here allocates, so it needs __KzInitializeSubAllocator first; texts are
 * copied on registration and strings handed back belong to the library unless a function says
 * otherwise.
 *
 * Logs: parsing logs the first argument it cannot use (BAD_OPTION or BAD_ARGUMENT, then a
 * comment that says why); __KzGetStringOptionArgumentValue and __KzGetPathOptionArgumentValue
 * log an argument number beyond the values given, and __KzGetOptionFlags invalid ids (INTERNAL
 * errors); __KzLogToolOptionValues writes the report; the fatal ends log their text and call
 * stack. Nothing else logs.
 *
 * Fatal: misuse is a fatal tool defect, through __KzLogFatalToolDefect: ids that do not belong
 * together, a null or description-less registration, a name without '-', valid arguments for
 * an append, boolean or path option, reading or setting an option as another type, a null text,
 * a value (set or parsed) outside the option's valid arguments, and iterating values of an option
 * that does not append. Full tables (-1), unknown handles and names (0, null) are results, and
 * exhausted memory ends the process as everywhere (OUT_OF_MEMORY).
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_OPTIONS_H
#define VEVO_CORE_STD_CRT_OPTIONS_H

#include "vevo_core_std_crt/base.h"

/* ---------------------------------------------------------------------------------------------
 * Options: registry and values
 * ------------------------------------------------------------------------------------------- */

/* A tool asks for a parser handle under its own name, registers its options against it, may
   restrict them to lists of valid arguments, parses its command line (or sets values itself) and
   reads the values back typed. Limits: KZ_MAX_OPTION_PARSERS parsers and KZ_MAX_OPTIONS options
   over all parsers together; handles and ids are handed out from 0 and never reused. Every call
   names the parser and the option: ids that do not belong together, a wrong type or a value that
   is not among the valid arguments is a defect of the tool and ends the process through
   __KzLogFatalToolDefect. No locks: register, set and release on one thread at start-up; read
   from any thread afterwards. Returned texts belong to the library and stay valid until the
   option's value is replaced or its parser is released. */

#define KZ_MAX_OPTION_PARSERS 16u
#define KZ_MAX_OPTIONS 256u

/* Option types. */
#define KZ_OPTION_BOOLEAN 0u
#define KZ_OPTION_INTEGER 1u
#define KZ_OPTION_STRING 2u
#define KZ_OPTION_STRING_ENUM 3u /* text mapped to an integer through its valid arguments */
#define KZ_OPTION_PATH 4u        /* text normalised with __KzSanitizePath */

/* A new parser handle (0 to 15) holding a copy of `name`; -1 when `name` is null or all handles
   have been handed out. */
KZ_API int32_t KZ_CALL __KzGetOptionParser(const char *name);
/* Frees the parser's name and every option of the parser; the handle and the option ids are not
   handed out again. 1 when done; 0 when the handle was never handed out, is already released, or
   `name` (null included) does not begin with the parser's name. */
KZ_API int32_t KZ_CALL __KzReleaseOptionParserHandle(uint32_t parser, const char *name);

/* Registrations add an option to `parser` and return the new option id (0 to 255), or -1 when
   every id has been handed out. `name` must begin with '-'; name, `description` and the default
   (`defaultValue`, `defaultPath`) are copied. `shownInHelp` 0 lists
   the option in __KzPrintHelp only with its show-all flag. `flags` is only kept for
   __KzGetOptionFlags. A boolean default is kept as 1 or 0; text defaults may be null. For
   string and path options, `append` non-zero: every value given is collected, in order;
   otherwise the last one counts. */
KZ_API int32_t KZ_CALL __KzRegisterBooleanOption(uint32_t parser, const char *name,
                                                 const char *description, int32_t defaultValue,
                                                 uint32_t flags, int32_t shownInHelp);
KZ_API int32_t KZ_CALL __KzRegisterIntegerOption(uint32_t parser, const char *name,
                                                 const char *description, int32_t defaultValue,
                                                 uint32_t flags, int32_t shownInHelp);
KZ_API int32_t KZ_CALL __KzRegisterStringOption(uint32_t parser, const char *name,
                                                const char *description, const char *defaultValue,
                                                uint32_t flags, int32_t append,
                                                int32_t shownInHelp);
KZ_API int32_t KZ_CALL __KzRegisterStringEnumOption(uint32_t parser, const char *name,
                                                    const char *description,
                                                    const char *defaultValue, uint32_t flags,
                                                    int32_t shownInHelp);
KZ_API int32_t KZ_CALL __KzRegisterPathOption(uint32_t parser, const char *name,
                                              const char *description, const char *defaultPath,
                                              uint32_t flags, int32_t append,
                                              int32_t shownInHelp);

/* Valid arguments, kept in registration order; an option without any accepts every value. For
   integer, string and enumeration options that do not append. A text value is accepted when a
   valid argument's text begins with it (abbreviations). Each returns 1. */
KZ_API int32_t KZ_CALL __KzSetValidIntegerOptionArgument(uint32_t parser, uint32_t option,
                                                         int32_t value);
KZ_API int32_t KZ_CALL __KzSetValidStringOptionArgument(uint32_t parser, uint32_t option,
                                                        const char *text);
KZ_API int32_t KZ_CALL __KzSetValidStringOptionArgumentWithEnum(uint32_t parser, uint32_t option,
                                                                const char *text, int32_t value);

/* Setting values (value, text or path) of `option` of `parser`; each returns 1.
   __KzSetStringOption serves string, enumeration and path
   options (paths are normalised); the others need their own type. Booleans are kept unchanged
   (any non-zero integer is true). */
KZ_API int32_t KZ_CALL __KzSetBooleanOption(uint32_t parser, uint32_t option, int32_t value);
KZ_API int32_t KZ_CALL __KzSetIntegerOption(uint32_t parser, uint32_t option, int32_t value);
KZ_API int32_t KZ_CALL __KzSetStringOption(uint32_t parser, uint32_t option, const char *text);
KZ_API int32_t KZ_CALL __KzSetPathOption(uint32_t parser, uint32_t option, const char *path);

/* 1 when a value has been given since registration, else 0. */
KZ_API int32_t KZ_CALL __KzIsOptionSet(uint32_t parser, uint32_t option);
/* The value in force: the last one given, or the default. */
KZ_API int32_t KZ_CALL __KzGetBooleanOptionValue(uint32_t parser, uint32_t option);
KZ_API int32_t KZ_CALL __KzGetIntegerOptionValue(uint32_t parser, uint32_t option);
/* The first text in force of a string, enumeration or path option (null for a missing default). */
KZ_API const char *KZ_CALL __KzGetStringOptionValue(uint32_t parser, uint32_t option);
/* The n-th text (from 1) of an append option; null, with a logged error, for n = 0 or n beyond
   the values given. */
KZ_API const char *KZ_CALL __KzGetStringOptionArgumentValue(uint32_t parser, uint32_t option,
                                                            uint32_t n);
/* The enumeration value of the current text of an enumeration option, or -1. */
KZ_API int32_t KZ_CALL __KzGetStringOptionEnumValue(uint32_t parser, uint32_t option);
/* A path option's first text, and its n-th (from 1) of an append path option, as the string
   functions above give them (null, with a logged error, for n = 0 or beyond the values). */
KZ_API const char *KZ_CALL __KzGetPathOptionValue(uint32_t parser, uint32_t option);
KZ_API const char *KZ_CALL __KzGetPathOptionArgumentValue(uint32_t parser, uint32_t option,
                                                          uint32_t n);
/* The flags given at registration; 0xFFFFFFFF (-1), with a logged error, for invalid ids. */
KZ_API uint32_t KZ_CALL __KzGetOptionFlags(uint32_t parser, uint32_t option);
/* The option's name, or null for invalid ids. */
KZ_API const char *KZ_CALL __KzGetOptionName(uint32_t parser, uint32_t option);
/* Number of values given so far (0 = never set); the parser is not checked, and an option id
   that was never handed out gives 0. */
KZ_API uint32_t KZ_CALL __KzGetOptionNumberOfArguments(uint32_t parser, uint32_t option);

typedef void(KZ_CALL *KzOptionValueProc)(const char *value, KzAddress user);
/* Calls proc(value, user) once per value given to a string or path append option, in order (not
   for its default). A null proc is not called. */
KZ_API void KZ_CALL __KzProcessAppendOptionValues(uint32_t parser, uint32_t option,
                                                  KzOptionValueProc proc, KzAddress user);

/* ---------------------------------------------------------------------------------------------
 * Options: command-line parsing, help and report
 * ------------------------------------------------------------------------------------------- */

/* Parses a tool's own arguments into `parser`'s options: argc entries of argv (argv[0] is
   already an option): -name for a boolean, -no-name to
   set it false, -name value for the others (integers in decimal, 0x hexadecimal or 0 octal, not
   negative). 1 when every argument was used; 0 at the first that cannot be, reported in the log
   as BAD_OPTION or BAD_ARGUMENT with an explaining comment (options set before it keep their
   values). __KzParseOptions2 is the same function. */
KZ_API int32_t KZ_CALL __KzParseOptions(uint32_t parser, uint32_t argc, const char *const *argv);
KZ_API int32_t KZ_CALL __KzParseOptions2(uint32_t parser, uint32_t argc, const char *const *argv);
/* Prints the options of one parser, or of every parser, with their defaults on standard output;
   `showAll` non-zero includes the options registered as not shown in help. */
KZ_API void KZ_CALL __KzPrintHelp(uint32_t parser, int32_t showAll);
KZ_API void KZ_CALL __KzPrintHelpAll(int32_t showAll);
/* Writes the values in force of one parser's options into the log, one comment line each. */
KZ_API void KZ_CALL __KzLogToolOptionValues(uint32_t parser);

#endif /* VEVO_CORE_STD_CRT_OPTIONS_H */
