/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_core_std_crt/annotations.h: Annotation records from module sections and from annotation
 * definition files.
 *
 * Threads and start-up: the section parser keeps no state, allocates nothing and takes no lock
 * (only the logger's, while it logs), so any number of threads may parse at once. The definition
 * list takes no lock: loads and the cleanup are serialised by the caller against every other call
 * of the family, while processing calls may run side by side. Everything here logs, and the
 * definitions allocate, so call it after __VeVoStartup and __KzInitializeSubAllocator.
 *
 * Logs: the section parser logs every problem of a section as a comment (INFO); the
 * definitions log a file that cannot be opened (FAIL_OPEN_FILE, an error), a null module name
 * (an INTERNAL error) and a line with too many fields (a comment). Each function says which.
 *
 * Fatal: the definitions allocate through __KzMalloc (loading, parsing a line), so exhausted
 * memory ends the process (OUT_OF_MEMORY), as does a call before __KzInitializeSubAllocator.
 * The section parser never ends the process, whatever the section's bytes.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_ANNOTATIONS_H
#define VEVO_CORE_STD_CRT_ANNOTATIONS_H

#include "vevo_core_std_crt/base.h"

/* ---------------------------------------------------------------------------------------------
 * Modules: annotation parser and definitions
 * ------------------------------------------------------------------------------------------- */

/* Annotation points reach the tool as KzQRNRecord records, handed one at a time to a procedure
   of the tool's: from a module's annotation section (__KzQRNParseAndProcessRecords) or from
   annotation definition files (__KzQRNProcessExternalRecords). See docs/annotations.md. */

/* One decoded argument location. */
typedef struct KzQRNLocation {
    int32_t value;       /* a literal, or a DWARF register number (-1: the operation names none) */
    uint32_t isRegister; /* 1 when value is a register number, 0 for a literal */
    int32_t offset;      /* displacement to add to the register (DW_OP_bregN), else 0 */
} KzQRNLocation;

#define KZ_QRN_MAX_LOCATIONS 3

/* One annotation point, valid only during the call of the KzQRNRecordProc that receives it. */
typedef struct KzQRNRecord {
    KzAddress address;        /* the point's address in the running process */
    const char *name;         /* zero-terminated name (inside the section, or the definition's) */
    const uint8_t *expression; /* the DWARF expression block from its length prefix (inside the
                                  section); null for records made from definitions */
    uint32_t auxiliary;       /* the item's auxiliary field, or 0 */
    uint32_t locationCount;   /* valid entries in locations: 1 from a section, 0 to 3 otherwise */
    KzQRNLocation locations[KZ_QRN_MAX_LOCATIONS];
} KzQRNRecord;

/* The tool's procedure for records; context is what the tool passed, unchanged. */
typedef void(KZ_CALL *KzQRNRecordProc)(const KzQRNRecord *record, void *context);

/* Walks a module's annotation section, `size` bytes at `section` (units of versions 1.1 and 1.2
   with zero bytes around them), and calls recordProc(record, context) for every item, in unit
   and item order, on the calling thread, before it returns. `base` is the module's load address,
   added to version 1.1 item addresses (version 1.2 addresses are absolute or relative to their
   unit's header). recordProc may be null: the section is still walked and its messages logged.
   No result: every problem is logged as a comment (severity INFO) and a structural one ends the
   walk; records already delivered stand. Reads nothing outside [section, section + size),
   whatever the bytes hold, keeps no state, allocates nothing and takes no lock (only the
   logger's, while it logs); any number of threads may parse at once. Needs start-up and the
   sub-allocator only for its messages. */
KZ_API void KZ_CALL __KzQRNParseAndProcessRecords(KzAddress base, const void *section,
                                                 uint32_t size, KzQRNRecordProc recordProc,
                                                 void *context);

/* One annotation definition, one line of a definition file. Also the record that
   __KzQRNParseDefinition fills for its caller. */
typedef struct KzQRNDefinition {
    KzAddress address;        /* field 3, hexadecimal: the point's offset in its module */
    char *name;               /* field 1 as written, quotes included; null when absent */
    char *module;             /* field 2 without its first and last character, path-sanitised */
    uint32_t argumentSlots;   /* 0 until field 4 is read, then KZ_QRN_MAX_LOCATIONS */
    KzQRNLocation *arguments; /* fields 4 to 6 as literals (unreached entries are 0), or null */
    struct KzQRNDefinition *next;
} KzQRNDefinition;

/* Lines of a definition file are read with this buffer size, the terminator included: a longer
   line is cut after 65,533 characters and the rest is read as a line of its own. */
#define KZ_QRN_LINE_BUFFER 65534

/* Reads the definition file at `path` (UTF-8) and appends its definitions, in file order, to the
   process-wide list. 1 when the file was opened, whatever its lines held; 0 when it cannot be
   opened (FAIL_OPEN_FILE is logged with the path; the list is unchanged). A line with a seventh
   field logs a comment and keeps its first six. The list's memory belongs to the library until
   __KzQRNCleanupDefinitions. Takes no lock: no other call of this family may run at the same
   time. Needs start-up and the sub-allocator. */
KZ_API int32_t KZ_CALL __KzQRNLoadExternalDefinitions(const char *path);

/* Calls recordProc(record, context) (not null) for every definition of the list that belongs to
   `moduleName` (compared byte for byte after path sanitising; definitions without a module never
   match), in list order, with address = definition address + base, locationCount 1 (argument 1)
   or 0 (no arguments). For the module name "[Dynamic code]" every definition with a module and
   with arguments matches, with address = definition address - argument 2 + base and all three
   arguments as locations; definitions without arguments are skipped there. Logs "Cannot allocate
   memory to copy module name" (an error) and delivers nothing when moduleName is null. Takes no
   lock; may run in several threads at once, but not beside a load or the cleanup. A null
   recordProc delivers nothing. */
KZ_API void KZ_CALL __KzQRNProcessExternalRecords(const char *moduleName, KzAddress base,
                                                 KzQRNRecordProc recordProc, void *context);

/* Frees every definition of the list with its name, module and arguments; the list is empty
   afterwards and a later load starts a new one. Not beside any other call of this family. */
KZ_API void KZ_CALL __KzQRNCleanupDefinitions(void);

/* Parses one definition line (writable, zero-terminated; trailing white space is overwritten
   with zeros) into the caller's record, which it neither clears nor links: fields the line does
   not reach keep their values, so clear it first. 1 when the line held four to six fields; 0 for
   fewer, and 0 at once on a seventh (a comment is logged; the first six stay stored). The name,
   module and arguments it allocates belong to the caller, who frees each with __KzFree. 0 for a
   null line or record. Needs start-up and the sub-allocator. */
KZ_API int32_t KZ_CALL __KzQRNParseDefinition(char *line, KzQRNDefinition *definition);

#endif /* VEVO_CORE_STD_CRT_ANNOTATIONS_H */
