/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_core_std_crt/log.h: The XML log: messages, the XML writer, the logger, fatal exits, call
 * stacks, debug channels.
 *
 * Threads and start-up: every function may be called from any thread. Writing a message holds
 * the log file's lock for the whole message, so messages never interleave; an XML file's writer
 * calls take that file's recursive lock. Before __VeVoStartup and __KzInitializeSubAllocator the
 * logger writes nothing and returns its failure value. The logger's records live until the
 * process ends; XML files are the caller's until __KzXMLCloseFile. Threads that share an XML
 * file of their own hold it with __KzXMLAcquireFile ... __KzXMLReleaseFile around each group of
 * calls; __KzXMLCloseFile and __KzXMLCleanupAfterFork are called when no other thread uses the
 * file. The exit procedure and the debug map are set at start-up.
 *
 * Logs: the logger's functions write what they are given (__KzLogInternal, the call stacks,
 * __KzDbgMessageDumpInternal when its channel is on);
 * __KzRegisterLogMessage logs an invalid description (an INTERNAL error); __KzLogFatalToolDefect
 * and __KzFatalExit log before they end the process. The XML writer writes only to its own
 * file, and the other functions here log nothing.
 *
 * Fatal: __KzLogFatalToolDefect, __KzFatalExit and __KzExitHandler end the process by design
 * (they do not return). The functions that create or register (the logger and its first
 * message, sources, messages, XML files) allocate through __KzMalloc, so exhausted memory ends
 * the process (OUT_OF_MEMORY). Nothing else here ends it: a null handle, an unknown id or a
 * stream that fails is a result or is skipped.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_LOG_H
#define VEVO_CORE_STD_CRT_LOG_H

#include "vevo_core_std_crt/base.h"

/* ---------------------------------------------------------------------------------------------
 * The log: numbered messages with typed arguments, free text, and the fatal exit.
 * ------------------------------------------------------------------------------------------- */

#define KZ_LOG_ERROR 0
#define KZ_LOG_WARNING 1
#define KZ_LOG_INFO 2

#define KZ_LOG_MSG_COMMENT 0u  /* a bare XML comment: format and values follow */
#define KZ_LOG_MSG_INTERNAL 1u /* a message element carrying the formatted text */

/* Tags that precede each value of a typed message. */
#define KZ_LOG_ARG_POINTER 0x020FB6DEu
#define KZ_LOG_ARG_STRING 0x3EDE9134u
#define KZ_LOG_ARG_INTEGER 0x4AFE0077u

#define KZ_LOG_FLAG_FREE_FORM 1u
#define KZ_LOG_FLAG_AS_COMMENT 2u
#define KZ_LOG_FLAG_NO_DISPLAY 4u

/* Writes one message of id messageId with the given severity (KZ_LOG_ERROR, KZ_LOG_WARNING,
   KZ_LOG_INFO); hideFromDisplay nonzero adds display='false'. For ids 0 and 1 (and any
   comment or free-form message) `first` is a printf format followed by its values; for typed
   messages the arguments are tag/value pairs, `first` being the first tag (pass 0 for a message
   without arguments). An id that is not registered is
   written as a comment: with `first` as its format, or naming the id when `first` is a tag or 0.
   Severities other than 0..2 are written as numbers. Returns 0 when no log file exists and none
   can be created (before start-up or the sub-allocator), else nonzero. */
KZ_API int32_t KZ_CALL __KzLogInternal(int32_t severity, uint32_t messageId,
                                       int32_t hideFromDisplay, ...);

typedef void(KZ_CALL *KzExitProc)(int32_t code);

/* Logs the text formatted from format and its values as an INTERNAL error, then the call
   stack, then ends the process through __KzFatalExit(-1). Does not return. */
KZ_API void KZ_CALL __KzLogFatalToolDefect(const char *format, ...);
/* Logs ABNORMAL_TERMINATE, then __KzExitHandler(code). Does not return. */
KZ_API void KZ_CALL __KzFatalExit(int32_t code);
/* Calls the registered exit procedure with the code; when there is none, or it returns, ends
   the process at once with status -1 (no exit handlers, no stream flushing). */
KZ_API void KZ_CALL __KzExitHandler(int32_t code);
/* Registers proc as the exit procedure; null removes it. */
KZ_API void KZ_CALL __KzSetExitHandler(KzExitProc proc);

/* ---------------------------------------------------------------------------------------------
 * XML writer
 * ------------------------------------------------------------------------------------------- */

/* A streaming XML writer for result files (and the log). The writer keeps only the nesting depth,
   which sets the indentation: every call that starts a line writes a line feed and one tab per
   open element first, so a file never ends with a line feed. Text values and attribute values
   are escaped (& < > ' " become entities, up to 65,535 bytes of output per value; an entity is
   never cut); element names are written as given. Threads sharing a file hold it with
   __KzXMLAcquireFile ... __KzXMLReleaseFile around each group of calls; the release flushes.
   Every call given a null handle does nothing (and returns 0 where it has a result). In the
   calls below, `file` is a handle from __KzXMLCreateFile not yet closed, `name` an element or
   attribute name written as given, `value` the value written (escaped when text), and format
   with its values (or args, a va_list) a printf format for a comment. */

typedef struct KzXmlFile KzXmlFile;

/* Opens `path` (UTF-8). append 0: truncates and writes the XML declaration and the line
   "<!-- DO NOT EDIT THIS FILE -->", depth 0. append nonzero: appends, writes nothing, depth 1
   (the content continues inside an existing root element). Null when the file cannot be opened. */
KZ_API KzXmlFile *KZ_CALL __KzXMLCreateFile(const char *path, int32_t append);
/* Closes the stream; on success frees the record and sets *file to null, on failure leaves both.
   Writes no closing tags. */
KZ_API void KZ_CALL __KzXMLCloseFile(KzXmlFile **file);
/* 1 when the stream still works; otherwise opens the saved path again for appending and returns
   1, or 0 when that fails (the old stream stays). Depth unchanged, no header. */
KZ_API int32_t KZ_CALL __KzXMLReopenFile(KzXmlFile *file);
/* Takes the file's recursive lock for the calling thread. */
KZ_API void KZ_CALL __KzXMLAcquireFile(KzXmlFile *file);
/* Flushes the stream, then releases the lock once. */
KZ_API void KZ_CALL __KzXMLReleaseFile(KzXmlFile *file);
/* Frees the record without touching the stream (for a forked child); sets *file to null. */
KZ_API void KZ_CALL __KzXMLCleanupAfterFork(KzXmlFile **file);

/* New line, "<name>"; depth +1. */
KZ_API void KZ_CALL __KzXMLWriteOpeningTag(KzXmlFile *file, const char *name);
/* New line, "<name" left open for attributes; depth +1. */
KZ_API void KZ_CALL __KzXMLStartWritingOpeningTag(KzXmlFile *file, const char *name);
/* Attributes: " name='value'". Integers in decimal, hexadecimal ones as 0x and lower-case digits
   without leading zeros, strings escaped (a null string is empty). */
KZ_API void KZ_CALL __KzXMLWriteIntegerAttribute(KzXmlFile *file, const char *name, int32_t value);
KZ_API void KZ_CALL __KzXMLWriteLongIntegerAttribute(KzXmlFile *file, const char *name,
                                                     uint64_t value);
KZ_API void KZ_CALL __KzXMLWriteStringAttribute(KzXmlFile *file, const char *name,
                                                const char *value);
KZ_API void KZ_CALL __KzXMLWriteHexadecimalAttribute(KzXmlFile *file, const char *name,
                                                     uint32_t value);
KZ_API void KZ_CALL __KzXMLWriteHexadecimalAddressAttribute(KzXmlFile *file, const char *name,
                                                            KzAddress value);
/* ">" after the attributes. */
KZ_API void KZ_CALL __KzXMLFinishWritingOpeningTag(KzXmlFile *file);
/* "/>": ends the started element as an empty one; depth -1 first. */
KZ_API void KZ_CALL __KzXMLCloseOpeningTag(KzXmlFile *file);
/* The escaped text at the current position. */
KZ_API void KZ_CALL __KzXMLWriteStringValue(KzXmlFile *file, const char *value);
/* Depth -1, then new line, "</name>". */
KZ_API void KZ_CALL __KzXMLWriteClosingTag(KzXmlFile *file, const char *name);
/* Depth -1, then "</name>" at the current position. */
KZ_API void KZ_CALL __KzXMLAppendClosingTag(KzXmlFile *file, const char *name);
/* Whole elements on a new line: "<name>value</name>". */
KZ_API void KZ_CALL __KzXMLWriteDecimalElement(KzXmlFile *file, const char *name, int32_t value);
KZ_API void KZ_CALL __KzXMLWriteLongDecimalElement(KzXmlFile *file, const char *name,
                                                   int64_t value);
KZ_API void KZ_CALL __KzXMLWriteHexadecimalElement(KzXmlFile *file, const char *name,
                                                   uint32_t value);
KZ_API void KZ_CALL __KzXMLWriteHexadecimalAddressElement(KzXmlFile *file, const char *name,
                                                          KzAddress value);
KZ_API void KZ_CALL __KzXMLWriteStringElement(KzXmlFile *file, const char *name,
                                              const char *value);
/* New line, "<!-- text -->" with the formatted text (at most 65,535 bytes) in which every run of
   '-' is reduced to one. */
KZ_API void KZ_CALL __KzXMLWriteComment(KzXmlFile *file, const char *format, ...);
KZ_API void KZ_CALL __KzXMLWriteCommentV(KzXmlFile *file, const char *format, va_list args);

/* ---------------------------------------------------------------------------------------------
 * Logger and message registry (above: severities, ids, tags, __KzLogInternal)
 * ------------------------------------------------------------------------------------------- */

/* The log file (XML; see docs/log.md and its schema docs/log.xsd). Messages are registered once
   and then logged by id through __KzLogInternal; the first message creates "kzlog.log" in the
   current directory when the tool has not created a log. */

#define KZ_LOG_MAX_MESSAGES 128 /* ids 0..127; 0 and 1 are preset, start-up takes the next 12 */
#define KZ_LOG_MAX_SOURCES 16   /* handle 0 is the library ("vevo"); tools get 1..15 */

/* What a caller fills to register a message; read during the call only (everything is copied). */
typedef struct KzLogMessageDesc {
    const char *typeName;       /* written in the message's <type> element */
    const char **argumentNames; /* null-terminated array, or null for no arguments */
    uint32_t flags;             /* KZ_LOG_FLAG_* */
    int32_t source;             /* 0 for the library, else a handle from __KzGetLoggerHandle */
} KzLogMessageDesc;

/* Makes `path` (UTF-8) the log file. append 0: new file with the root element
   <log version='2.0' source='toolName'>; nonzero: continues a log whose root is still open.
   1 on success; 0 for a null argument, before __VeVoStartup or __KzInitializeSubAllocator, or
   when the file cannot be opened (the logger then has no log file until the next creation or
   message). A replaced log file is neither closed nor written again. */
KZ_API int32_t KZ_CALL __KzCreateLogger(const char *toolName, const char *path, int32_t append);
/* Registers a source name (copied) for messages; handle 1..15, or -1 for a null name, before a
   log exists, or when the table is full. Handles are never reissued. */
KZ_API int32_t KZ_CALL __KzGetLoggerHandle(const char *name);
/* Frees a source's name; 1 when released, 0 when there is no log, the handle is not one handed
   out (0 included), already released, or `name` does not begin with the stored name. */
KZ_API int32_t KZ_CALL __KzReleaseLoggerHandle(int32_t handle, const char *name);
/* Registers the message that desc describes; returns its id (2..127), or -1: an invalid
   description (null, no type name, a source never handed out: also logged as an INTERNAL
   error) or a full table (not logged). */
KZ_API int32_t KZ_CALL __KzRegisterLogMessage(const KzLogMessageDesc *desc);
KZ_API int32_t KZ_CALL __KzRegisterLogMessage2(const KzLogMessageDesc *desc);
/* Writes </log> (on a new line) and flushes. The file stays the log file; later messages land
   after the root element. */
KZ_API void KZ_CALL __KzCloseLogger(void);
/* Replaces a log stream that no longer works (appending, no new header); 1 when the log stream
   works afterwards, 0 without a log or when it cannot be opened again. */
KZ_API int32_t KZ_CALL __KzReopenLogger(void);

/* ---------------------------------------------------------------------------------------------
 * Call stacks, thread and image queries
 * ------------------------------------------------------------------------------------------- */

/* Captured call stacks: at most KZ_CALLSTACK_MAX_FRAMES code addresses, innermost first. */
#define KZ_CALLSTACK_MAX_FRAMES 25

/* Captures and logs the current thread's call stack under the name "jigtool". */
KZ_API void KZ_CALL __KzLogCurrentCallstack(void);
/* Logs "Frames of <name> call stack:" and one "=> " line per address of frames, count of them
   (module!offset (address) for an address inside a registered module), or "Unable to unwind
   <name> call stack." for a count of 0. */
KZ_API void KZ_CALL __KzLogCallstack(const char *name, const KzAddress *frames, uint16_t count);
/* Fills frames (room for KZ_CALLSTACK_MAX_FRAMES) with an address inside this routine and the
   return addresses of the frame-pointer chain of the calling thread. Returns the count. */
KZ_API uint16_t KZ_CALL __KzCaptureCurrentStackBackTrace(KzAddress *frames);
/* Walks the frame-pointer chain from framePointer inside the stack [stackBottom, stackTop) into
   frames (room for KZ_CALLSTACK_MAX_FRAMES) and returns the count: entry 0 is codeAddress when
   it is not 0, then the saved return address of each frame. The walk stops at a frame
   pointer of 0, one whose saved words are not inside the stack, one that does not move towards
   the stack top, or after KZ_CALLSTACK_MAX_FRAMES entries. stackPointer is not used. */
KZ_API int32_t KZ_CALL __KzCaptureStackBackTrace(KzAddress stackTop, KzAddress stackBottom,
                                                 KzAddress framePointer, KzAddress codeAddress,
                                                 KzAddress stackPointer, KzAddress *frames);
/* Always null, whatever frames and count are: call stacks are logged with module names and
   offsets, not symbols. */
KZ_API char **KZ_CALL __KzGetStackBackTraceSymbols(const KzAddress *frames, uint32_t count);
/* Thread identifier of the thread behind a handle, or 0 (always 0 where the system has no such
   query). */
KZ_API uint32_t KZ_CALL __KzGetThreadId(void *thread);
/* Start address of the thread behind a handle, or 0 (always 0 where the system has no such
   query). */
KZ_API KzAddress KZ_CALL __KzGetThreadStartAddress(void *thread);
/* For the base of a loaded PE image: its load address minus its preferred base; 0 for memory
   that does not hold a readable PE header. */
KZ_API KzAddress KZ_CALL __KzGetImageOffsetFromPreferredAddress(KzAddress base);

/* ---------------------------------------------------------------------------------------------
 * Debug dump channels
 * ------------------------------------------------------------------------------------------- */

/* Debug output sorted into channels. A map lists the channels (index = channel id) with their
   bit masks; a channel is on when its mask shares a bit with the enabled mask, which
   __KzParseDbgDumpOption sets. A disabled debug call costs a compare and an and. */

#define KZ_DBG_MAX_CHANNELS 32 /* entries of a map beyond this are not used */

typedef struct KzDbgMapEntry {
    uint64_t mask;    /* the channel's bits; only the low 32 take part */
    const char *name; /* null ends the map */
} KzDbgMapEntry;

/* Makes `map` the current map, used in place (it must stay valid). 0 for null, else 1. The
   default map: NONE, API, CAL, MEM, BUF, MOD, CFG, CHK, QRN, SCR, KZCORE, TRC, IMG, RTN, BBL,
   INS, THR, RTL, TRA, ANT, KZET, DOTNET_GC, DOTNET_API, DOTNET_MEM, DOTNET_JIT, DOTNET_GEN,
   DOTNET, ALL (ids 0..27). */
KZ_API int32_t KZ_CALL __KzDbgRegisterDbgMap(const KzDbgMapEntry *map);
/* Changes the enabled mask from an option text: "0x<hex>" (0 clears, else the bits are added),
   or comma-separated channel names or beginnings of names (case-insensitive; a whole name wins
   over an earlier entry that merely begins with it), each optionally prefixed "no-" to switch
   it off; a channel with mask 0 (NONE) clears everything. 1 when the whole text was used, 0 at
   the first item that names no channel (earlier items stay in effect) or for a null text. */
KZ_API int32_t KZ_CALL __KzParseDbgDumpOption(const char *text);
/* 1 when the channel exists in the current map and is on. */
KZ_API int32_t KZ_CALL __KzIsDbgDumpEnabled(uint32_t channel);
/* When the channel is on, logs "[name] [thread] text" as a comment, the text formatted from
   format and its values (cut at 1,022 bytes). */
KZ_API void KZ_CALL __KzDbgMessageDumpInternal(uint32_t channel, const char *format, ...);

#endif /* VEVO_CORE_STD_CRT_LOG_H */
