// SPDX-License-Identifier: Apache-2.0
// Whether an executable is a managed (.NET) program, the switch of the .NET profiling interface
// through its helper library, and loading libraries and their symbols.
#include <cstdint>
#include <cstdio>

#include "log/log_internal.h"
#include "os/os.h"
#include "platform/platform_internal.h"

namespace {

constexpr size_t kPathUnits = 260;  // an executable's path with its terminator
constexpr KzWideChar kExtension[] = {'.', 'e', 'x', 'e', 0};
constexpr size_t kExtensionLength = 4;

// The parts of a PE image's headers that decide the question.
constexpr size_t kDosHeaderSize = 64;
constexpr size_t kDosNtOffsetField = 60;  // the DOS header's last field
constexpr uint16_t kDosSignature = 0x5A4D;  // "MZ"
constexpr uint32_t kNtSignature = 0x00004550;  // "PE\0\0"
constexpr size_t kNtHeaders32Size = 248;
constexpr size_t kNtHeaders64Size = 264;
constexpr size_t kOptionalHeaderStart = 24;  // signature and file header before it
constexpr uint16_t kMagic32 = 0x10B;
constexpr uint16_t kMagic64 = 0x20B;
// Offsets inside the optional header: the data directory count, and the directories that follow
// it (eight bytes each: address, size).
constexpr size_t kDirectoryCount32 = 92, kDirectoryCount64 = 108;
constexpr uint32_t kClrDirectory = 14;

enum HeaderCheck { kSeekFailed = -3, kMalformed = -4, kNative = 1, kManaged = 2 };

uint16_t read16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t read32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool read_exactly(FILE *file, unsigned char *buffer, size_t n) {
    return __KzFread(buffer, 1, n, file) == n;
}

HeaderCheck check_header(FILE *file) {
    unsigned char dos[kDosHeaderSize];
    if (!read_exactly(file, dos, sizeof dos) || read16(dos) != kDosSignature) return kMalformed;
    auto nt_offset = static_cast<int32_t>(read32(dos + kDosNtOffsetField));
    unsigned char nt[kNtHeaders64Size];
    if (__KzFseek(file, nt_offset, SEEK_SET) != 0) return kSeekFailed;
    if (!read_exactly(file, nt, kNtHeaders32Size) || read32(nt) != kNtSignature) return kMalformed;
    // The magic picks the layout; read the headers again in it.
    if (__KzFseek(file, nt_offset, SEEK_SET) != 0) return kSeekFailed;
    const unsigned char *optional = nt + kOptionalHeaderStart;
    size_t count_offset;
    switch (read16(optional)) {
        case kMagic32:
            if (!read_exactly(file, nt, kNtHeaders32Size)) return kMalformed;
            count_offset = kDirectoryCount32;
            break;
        case kMagic64:
            if (!read_exactly(file, nt, kNtHeaders64Size)) return kMalformed;
            count_offset = kDirectoryCount64;
            break;
        default:
            return kMalformed;
    }
    uint32_t directories = read32(optional + count_offset);
    const unsigned char *clr = optional + count_offset + 4 + 8 * kClrDirectory;
    return directories > kClrDirectory && read32(clr) != 0 && read32(clr + 4) != 0 ? kManaged
                                                                                     : kNative;
}

// The executable's name: the path as given when it ends in exactly ".exe", else with ".exe"
// appended. False when the result would not fit.
bool executable_name(const KzWideChar *path, KzWideChar (&name)[kPathUnits]) {
    if (!path) return false;
    size_t n = 0;
    while (path[n] && n < kPathUnits) ++n;
    if (n >= kPathUnits) return false;
    __KzStrSCncpy(name, path, kPathUnits);
    bool has_extension = n > kExtensionLength;
    for (size_t i = 0; has_extension && i < kExtensionLength; ++i)
        has_extension = path[n - kExtensionLength + i] == kExtension[i];
    if (has_extension) return true;
    if (n + kExtensionLength >= kPathUnits) return false;
    for (size_t i = 0; i <= kExtensionLength; ++i) name[n + i] = kExtension[i];
    return true;
}

void log_file_error(kz::log::Builtin message, const char *file_name, bool with_error_text) {
    uint32_t id = kz::log::builtin_id(message);
    if (with_error_text)
        __KzLogInternal(KZ_LOG_ERROR, id, 0, KZ_LOG_ARG_STRING, file_name, KZ_LOG_ARG_STRING,
                        static_cast<const char *>(nullptr));
    else
        __KzLogInternal(KZ_LOG_ERROR, id, 0, KZ_LOG_ARG_STRING, file_name);
}

void log_error(const char *format, const char *value = nullptr) {
    __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0, format, value);
}

using SetClrProfEnvironmentVariables = int(KZ_CALL *)(int enable);

}  // namespace

extern "C" {

KZ_EXPORT int32_t KZ_CALL __KzIsManagedApplication(const KzWideChar *path) {
    KzWideChar name[kPathUnits];
    if (!executable_name(path, name)) {
        log_error("Failed to copy module full path");
        return 0;
    }
    int size = __KzConvertWideCharToUtf8(path, nullptr, 0);
    char *file_name = size > 0 ? static_cast<char *>(__KzMalloc(
                                     KZ_MEMORY_CATEGORY_MISC, static_cast<uint32_t>(size), 0))
                               : nullptr;
    if (!file_name || __KzConvertWideCharToUtf8(path, file_name, size) == 0) {
        __KzFree(file_name);
        log_error("__KzIsManagedApplication: filename conversion failed");
        return 0;
    }
    // Opened as __KzWFopen(name, "rb") does, except that what is not a regular file (a FIFO
    // would block the open for ever) is not opened: it cannot be read as an executable.
    bool not_regular = false;
    FILE *file = kz::os::open_regular_stream(name, not_regular);
    if (!file) {
        if (not_regular)
            log_file_error(kz::log::Builtin::kFailReadFileVerbose, file_name, true);
        else
            log_file_error(kz::log::Builtin::kFailOpenFile, file_name, false);
        __KzFree(file_name);
        return 0;
    }
    int32_t result = 0;
    switch (check_header(file)) {
        case kSeekFailed: log_file_error(kz::log::Builtin::kFailSeekFile, file_name, false); break;
        case kMalformed:
            log_file_error(kz::log::Builtin::kFailReadFileVerbose, file_name, true);
            break;
        case kManaged: result = 1; break;
        case kNative: break;
    }
    __KzFclose(file);
    __KzFree(file_name);
    return result;
}

KZ_EXPORT int32_t KZ_CALL __KzSetClrProfEnvVars(const KzWideChar *helper, int32_t enable) {
    if (enable == 0) return kz::os::set_environment("COR_ENABLE_PROFILING", "0") ? 1 : 0;
    void *library = helper ? kz::os::load_library(helper) : nullptr;
    if (!library) {
        char *name =
            helper ? kz::platform::allocate_bytes(kz::os::codepage::kUtf8, helper) : nullptr;
        log_error("Handle for %s is invalid", name ? name : "");
        __KzFree(name);
        return 0;
    }
    auto procedure = reinterpret_cast<SetClrProfEnvironmentVariables>(
        __VeVoGetSymbolWinRT(library, "__DnClrSetClrProfEnvironmentVariables"));
    int32_t result = 0;
    if (!procedure)
        log_error("Failed to find DnClrSetClrProfEnvironmentVariables");
    else if (procedure(enable) != 0)
        result = 1;
    else
        log_error("Failed to set CLR Profiling environment variables");
    kz::os::free_library(library);
    return result;
}

// The empty name names no library (Linux's loader would give back the main program).
KZ_EXPORT void *KZ_CALL __VeVoLoadImage(const char *name) {
    return name && *name ? kz::os::load_library(name) : nullptr;
}

KZ_EXPORT void *KZ_CALL __VeVoGetSymbol(void *module, const char *name) {
    return module && name ? kz::os::library_symbol(module, name) : nullptr;
}

KZ_EXPORT void *KZ_CALL __VeVoGetSymbolWinRT(void *module, const char *name) {
    return __VeVoGetSymbol(module, name);
}

}  // extern "C"
