// SPDX-License-Identifier: Apache-2.0
// Hand-built annotation sections: units laid out from a table of items (header, items, name
// table, expression table, in that order), the byte offsets of the header fields for tests that
// break one, and a procedure that copies every record the parser delivers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vevo_core_std_crt.h"

namespace kz_test {

using Bytes = std::vector<uint8_t>;

struct QrnItem {
    uint64_t address;
    uint32_t auxiliary;
    std::string name;
    Bytes operations;  // the expression's operation bytes; the builder writes the length prefix
};

struct QrnUnit {
    uint16_t version = 0x0101;
    uint32_t flags = 0;  // version 1.2 only
    std::vector<QrnItem> items;
};

// Where a version's header keeps its fields.
struct QrnHeaderFields {
    size_t headerSize, count, names, namesSize, expressions, expressionsSize;
};
inline QrnHeaderFields qrn_fields(uint16_t version) {
    if (version == 0x0101) return {36, 18, 20, 24, 28, 32};
    return {48, 20, 24, 28, 32, 36};
}
inline size_t qrn_item_size(const QrnUnit &u) {
    return u.version == 0x0101 || (u.flags & 0x2) ? 20 : 16;
}

inline void put16(Bytes &b, size_t at, uint16_t v) {
    for (int i = 0; i < 2; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(Bytes &b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const Bytes &b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

inline Bytes uleb128(uint32_t v) {
    Bytes out;
    do {
        uint8_t byte = v & 0x7F;
        v >>= 7;
        out.push_back(v ? byte | 0x80 : byte);
    } while (v);
    return out;
}

inline Bytes build_qrn_unit(const QrnUnit &u) {
    const QrnHeaderFields f = qrn_fields(u.version);
    const size_t itemSize = qrn_item_size(u);
    Bytes names, expressions, items(u.items.size() * itemSize);
    for (size_t i = 0; i < u.items.size(); ++i) {
        const QrnItem &it = u.items[i];
        size_t at = i * itemSize;
        put64(items, at, it.address);
        at += 8;
        if (itemSize == 20) {
            put32(items, at, it.auxiliary);
            at += 4;
        }
        put32(items, at, static_cast<uint32_t>(names.size()));
        put32(items, at + 4, static_cast<uint32_t>(expressions.size()));
        names.insert(names.end(), it.name.begin(), it.name.end());
        names.push_back(0);
        Bytes length = uleb128(static_cast<uint32_t>(it.operations.size()));
        expressions.insert(expressions.end(), length.begin(), length.end());
        expressions.insert(expressions.end(), it.operations.begin(), it.operations.end());
    }
    Bytes unit(f.headerSize, 0);
    std::memcpy(unit.data(), ".wbm_notify_tab", 16);
    put16(unit, 16, u.version);
    put16(unit, f.count, static_cast<uint16_t>(u.items.size()));
    const size_t namesAt = f.headerSize + items.size();
    put32(unit, f.names, static_cast<uint32_t>(namesAt));
    put32(unit, f.namesSize, static_cast<uint32_t>(names.size()));
    put32(unit, f.expressions, static_cast<uint32_t>(namesAt + names.size()));
    put32(unit, f.expressionsSize, static_cast<uint32_t>(expressions.size()));
    if (u.version != 0x0101) put32(unit, 40, u.flags);
    unit.insert(unit.end(), items.begin(), items.end());
    unit.insert(unit.end(), names.begin(), names.end());
    unit.insert(unit.end(), expressions.begin(), expressions.end());
    return unit;
}

inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes zeros(size_t n) { return Bytes(n, 0); }

// A delivered record, copied out of the call; the expression as its offset in the section.
struct QrnGot {
    KzAddress address;
    std::string name;
    long expressionAt;  // -1 for null
    uint32_t auxiliary, locationCount;
    KzQRNLocation location;
};

// What one parse delivered, and where its section lay in memory.
struct QrnParse {
    std::vector<QrnGot> records;
    KzAddress section = 0;
};

inline void KZ_CALL collect_qrn_record(const KzQRNRecord *r, void *context) {
    auto *parse = static_cast<QrnParse *>(context);
    long at = r->expression ? static_cast<long>(reinterpret_cast<KzAddress>(r->expression) -
                                                parse->section)
                            : -1;
    parse->records.push_back({r->address, r->name, at, r->auxiliary, r->locationCount,
                              r->locations[0]});
}

// Parses `section` from an exactly sized copy on the heap, so that AddressSanitizer sees any read
// past its end.
inline QrnParse parse_qrn(KzAddress base, const Bytes &section,
                          KzQRNRecordProc proc = collect_qrn_record) {
    QrnParse parse;
    auto *buffer = new uint8_t[section.size() ? section.size() : 1];
    if (!section.empty()) std::memcpy(buffer, section.data(), section.size());
    parse.section = reinterpret_cast<KzAddress>(buffer);
    __KzQRNParseAndProcessRecords(base, buffer, static_cast<uint32_t>(section.size()), proc,
                                  &parse);
    delete[] buffer;
    return parse;
}

}  // namespace kz_test
