// SPDX-License-Identifier: Apache-2.0
// The annotation section walk: units of versions 1.1 and 1.2 between zero bytes, each item turned
// into a KzQRNRecord and handed to the tool's procedure at once.
//
// The section comes from a module we did not build, so every read is checked against the
// section's end before it is made: a header that does not fit, tables that reach past the end,
// item offsets outside their tables, names without a terminator in their table and expression
// blocks that run past their table end the walk with a message instead of a read outside.
#include <cstring>

#include "vevo_core_std_crt.h"

// The records the tool receives have the documented 32-bit layout on the Windows target.
static_assert(sizeof(void *) != 4 || (sizeof(KzQRNLocation) == 12 && sizeof(KzQRNRecord) == 56));
static_assert(sizeof(void *) != 4 || sizeof(KzQRNDefinition) == 24);

namespace kz::modules {
namespace {

constexpr char kMagic[16] = ".wbm_notify_tab";  // 15 characters and the terminator
constexpr uint32_t kCommonHeader = 36;            // what the walk checks before it reads a header
constexpr uint32_t kHeader11 = 36;
constexpr uint32_t kHeader12 = 48;
constexpr uint32_t kItemWide = 20;  // with the auxiliary field: every 1.1 item, 1.2 with 0x2
constexpr uint32_t kItemNarrow = 16;
constexpr uint16_t kVersion11 = 0x0101;
constexpr uint16_t kVersion12 = 0x0102;
constexpr uint32_t kFlagRelative = 0x1;   // addresses count from the unit header
constexpr uint32_t kFlagAuxiliary = 0x2;  // 20-byte items with the auxiliary field
constexpr uint32_t kFlagSignExtend = 0x4; // the upper address half repeats the lower half's sign

constexpr const char *kInvalidSize = "QRN parser: invalid qrn section size";
constexpr const char *kBadHeader = "qrn_parser: Incorrect qrn header format";
constexpr const char *kBadVersion = "qrn_parser: Expected qrn version %d.%d";
constexpr const char *kBadItems = "qrn_parser: incorrect number of qrn items";
constexpr const char *kTooLarge =
    "qrn_parser: 64-bit metadata is too large to represent in 32-bit program";
constexpr const char *kUnsupported = "VEVO: Unsupported Dwarf Expression in QRN";

uint16_t read16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t read32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t read64(const uint8_t *p) { return read32(p) | uint64_t(read32(p + 4)) << 32; }

void note(const char *text) { __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, text); }

// Unsigned LEB128 within [p, end): false when it runs past end. Groups beyond 32 bits are
// dropped from the value but flagged, so that a length that cannot be real is never trusted.
bool read_uleb128(const uint8_t *&p, const uint8_t *end, uint32_t &value, bool &wide) {
    value = 0;
    wide = false;
    for (unsigned shift = 0; p < end; shift += 7) {
        uint8_t byte = *p++;
        uint32_t group = byte & 0x7F;
        if (shift < 32) {
            value |= group << shift;
            if (shift > 25 && (group >> (32 - shift)) != 0) wide = true;
        } else if (group) {
            wide = true;
        }
        if (!(byte & 0x80)) return true;
    }
    return false;
}

// Signed LEB128 within [p, end): false when it runs past end. 32 bits wide, sign-extended from
// the last group when fewer than 32 bits were read.
bool read_sleb128(const uint8_t *&p, const uint8_t *end, int32_t &value) {
    uint32_t result = 0;
    for (unsigned shift = 0; p < end; shift += 7) {
        uint8_t byte = *p++;
        if (shift < 32) result |= uint32_t(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            if (shift + 7 < 32 && (byte & 0x40)) result |= ~uint32_t(0) << (shift + 7);
            value = static_cast<int32_t>(result);
            return true;
        }
    }
    return false;
}

// Decodes the expression block at `block` (its length prefix first) into the first location,
// as the table of supported operations says. False when the block does not lie inside
// [block, limit); only the block's own bytes are decoded.
bool decode_expression(const uint8_t *block, const uint8_t *limit, KzQRNLocation &location) {
    location = KzQRNLocation{0, 0, 0};
    const uint8_t *p = block;
    uint32_t length;
    bool wide;
    if (!read_uleb128(p, limit, length, wide) || wide ||
        length > static_cast<uint64_t>(limit - p))
        return false;
    const uint8_t *blockEnd = p + length;
    // An empty block has no operation (the byte behind it belongs to someone else).
    uint8_t op = length ? *p : 0;
    if (length == 1) {
        if (op >= 0x30 && op <= 0x4F) {
            location.value = op - 0x30;  // DW_OP_lit0..lit31
        } else if (op >= 0x50 && op <= 0x6F) {
            location = KzQRNLocation{op - 0x50, 1, 0};  // DW_OP_reg0..reg31
        } else if (op >= 0x70 && op <= 0x8F) {
            location = KzQRNLocation{op - 0x70, 1, 0};  // DW_OP_breg0..breg31 without offset
        } else {
            location = KzQRNLocation{-1, 1, 0};
        }
        return true;
    }
    ++p;
    int32_t offset;
    if (length > 1 && op >= 0x70 && op <= 0x8F && read_sleb128(p, blockEnd, offset)) {
        location = KzQRNLocation{op - 0x70, 1, offset};
        return true;
    }
    note(kUnsupported);
    return true;
}

// What one unit's header says, in the same terms for both versions.
struct Unit {
    const uint8_t *header;
    uint32_t headerSize, itemSize, count, flags;
    uint32_t names, namesSize, expressions, expressionsSize;  // offsets from the header
    bool v11;
};

// Where the unit ends: at the end of the table with the greater offset, the name table on a tie.
uint64_t unit_extent(const Unit &u) {
    return u.expressions > u.names ? uint64_t(u.expressions) + u.expressionsSize
                                   : uint64_t(u.names) + u.namesSize;
}

// The record of item i, or false (logged) when the item points outside its unit's tables.
bool fill_record(const Unit &u, const uint8_t *item, KzAddress base, KzQRNRecord &r) {
    uint64_t address = read64(item);
    uint32_t at = 8;
    r.auxiliary = 0;
    if (u.v11 || (u.flags & kFlagAuxiliary)) {
        r.auxiliary = read32(item + at);
        at += 4;
    }
    uint32_t nameOffset = read32(item + at), expressionOffset = read32(item + at + 4);

    if (u.v11) {
        // Where addresses are 32 bits wide an offset above 4 GiB cannot be an address.
        if (sizeof(KzAddress) == 4 && (address >> 32) != 0) {
            note(kTooLarge);
            return false;
        }
        r.address = base + static_cast<KzAddress>(address);
    } else {
        if (u.flags & kFlagSignExtend)
            address = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(address)));
        r.address = static_cast<KzAddress>(address);
        if (u.flags & kFlagRelative) r.address += reinterpret_cast<KzAddress>(u.header);
    }

    // The name: inside its table and terminated there, so the tool never reads past the table.
    const uint8_t *names = u.header + u.names;
    if (nameOffset >= u.namesSize ||
        !std::memchr(names + nameOffset, 0, u.namesSize - nameOffset)) {
        note(kBadItems);
        return false;
    }
    r.name = reinterpret_cast<const char *>(names + nameOffset);

    // The expression block, length prefix and operations, inside its table.
    if (expressionOffset >= u.expressionsSize) {
        note(kBadItems);
        return false;
    }
    const uint8_t *block = u.header + u.expressions + expressionOffset;
    const uint8_t *tableEnd = u.header + u.expressions + u.expressionsSize;
    if (!decode_expression(block, tableEnd, r.locations[0])) {
        note(kBadItems);
        return false;
    }
    r.expression = block;
    r.locationCount = 1;
    return true;
}

// Parses one unit whose first 36 bytes lie inside the section. Returns the unit's end, or null
// when the walk must stop (the reason is logged).
const uint8_t *parse_unit(const uint8_t *header, const uint8_t *end, bool v11, KzAddress base,
                          KzQRNRecordProc recordProc, void *context) {
    note(v11 ? "Found QRN section with version 1.1" : "Found QRN section with version 1.2");
    const uint64_t available = static_cast<uint64_t>(end - header);
    Unit u{};
    u.header = header;
    u.v11 = v11;
    if (!v11 && available < kHeader12) {  // the walk checked only the first 36 bytes
        note(kInvalidSize);
        return nullptr;
    }
    // Version 1.2 keeps the same fields 2 and 4 bytes further on, then its flags.
    u.headerSize = v11 ? kHeader11 : kHeader12;
    u.count = read16(header + (v11 ? 18 : 20));
    const uint8_t *tables = header + (v11 ? 20 : 24);
    u.names = read32(tables);
    u.namesSize = read32(tables + 4);
    u.expressions = read32(tables + 8);
    u.expressionsSize = read32(tables + 12);
    u.flags = v11 ? 0 : read32(header + 40);
    u.itemSize = v11 || (u.flags & kFlagAuxiliary) ? kItemWide : kItemNarrow;
    if (available - u.headerSize < uint64_t(u.count) * u.itemSize) {
        note(kBadItems);
        return nullptr;
    }
    // Both tables inside the section, and a unit that ends past its header's end (a unit ending
    // inside its own header would be found again and again, or its tables overlap the header).
    uint64_t extent = unit_extent(u);
    if (uint64_t(u.names) + u.namesSize > available ||
        uint64_t(u.expressions) + u.expressionsSize > available || extent < u.headerSize) {
        note(kInvalidSize);
        return nullptr;
    }

    KzQRNRecord record;
    std::memset(&record, 0, sizeof record);
    const uint8_t *item = header + u.headerSize;
    for (uint32_t i = 0; i < u.count; ++i, item += u.itemSize) {
        if (!fill_record(u, item, base, record)) return nullptr;
        if (recordProc) recordProc(&record, context);
    }
    return header + extent;
}

}  // namespace

}  // namespace kz::modules

using namespace kz::modules;

extern "C" {

KZ_EXPORT void KZ_CALL __KzQRNParseAndProcessRecords(KzAddress base, const void *section,
                                                    uint32_t size, KzQRNRecordProc recordProc,
                                                    void *context) {
    if (!section) return;
    const uint8_t *p = static_cast<const uint8_t *>(section);
    const uint8_t *end = p + size;
    while (p < end) {
        if (*p == 0) {
            ++p;
            continue;
        }
        if (static_cast<uint64_t>(end - p) < kCommonHeader) {
            note(kInvalidSize);
            return;
        }
        if (std::memcmp(p, kMagic, sizeof kMagic) != 0) {
            note(kBadHeader);
            return;
        }
        uint16_t version = read16(p + 16);
        if (version != kVersion11 && version != kVersion12) {
            __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, kBadVersion, version >> 8,
                            version & 0xFF);
            return;
        }
        p = parse_unit(p, end, version == kVersion11, base, recordProc, context);
        if (!p) return;
    }
}

}  // extern "C"
