// SPDX-License-Identifier: Apache-2.0
// The printf table (captured from the DLL's run time) on this target: every row's result and
// output byte for byte, the same text cut by a smaller buffer, the length alone with no buffer,
// and, for the 8-bit rows, the same bytes through __KzFprintf.
#include <cstdio>
#include <string>

#include "printf_rows.h"
#include "test_support.h"

namespace {

const char kTable[] =
#include "printf_table.inc"
    ;

std::string shown(const kz_printf::Units &units) { return kz_printf::quote(units); }

struct Expectation {
    int result;
    kz_printf::Units output;
};

// The row's expectation on this target: 64-bit pointers have their own columns.
Expectation expected(const kz_printf::Row &row) {
    if (sizeof(void *) == 8 && row.has_expect64) return {row.result64, row.output64};
    return {row.result, row.output};
}

std::vector<kz_printf::Row> table_rows() {
    std::vector<kz_printf::Row> rows;
    int number = 0;
    for (const std::string &line : kz_printf::lines_of(kTable)) {
        ++number;
        kz_printf::Row row;
        std::string why;
        if (kz_printf::parse_row(line, row, why)) {
            row.line = number;
            rows.push_back(row);
        } else {
            EXPECT_TRUE(why.empty()) << "table line " << number << ": " << why;
        }
    }
    return rows;
}

TEST(PrintfTable, EveryRowByteForByte) {
    kz_test::start_library();
    std::vector<kz_printf::Row> rows = table_rows();
    ASSERT_GE(rows.size(), 200u);
    for (const kz_printf::Row &row : rows) {
        SCOPED_TRACE("table line " + std::to_string(row.line) + ": " + row.format_text + " " +
                     row.args_text);
        ASSERT_TRUE(row.has_expect) << "a row without its captured output: regenerate the table";
        Expectation want = expected(row);
        kz_printf::Units out;
        bool overrun = false;
        size_t whole = want.result < 0 ? 64 : static_cast<size_t>(want.result) + 1;
        EXPECT_EQ(kz_printf::format_row(row, whole, out, overrun), want.result);
        EXPECT_FALSE(overrun);
        if (want.result >= 0) {
            EXPECT_EQ(shown(out), shown(want.output));
        }
        EXPECT_EQ(kz_printf::format_row(row, 0, out, overrun), want.result) << "measured alone";
        // Cut: the first n - 1 units and a terminator, the full length still reported.
        if (want.result > 1) {
            size_t n = static_cast<size_t>(want.result) / 2 + 1;
            EXPECT_EQ(kz_printf::format_row(row, n, out, overrun), want.result);
            EXPECT_FALSE(overrun);
            EXPECT_EQ(shown(out), shown(want.output.substr(0, n - 1)));
        }
    }
}

TEST(PrintfTable, StreamPrintWritesTheSameBytes) {
    KzNativeHostStartLibrary();
    std::string name = "kz_printf_table_" + std::to_string(reinterpret_cast<uintptr_t>(&name) & 0xFFFFFF) + ".txt";
    for (const kz_printf::Row &row : table_rows()) {
        if (row.form != 'a') continue;
        SCOPED_TRACE("table line " + std::to_string(row.line) + ": " + row.format_text);
        Expectation want = expected(row);
        FILE *stream = __KzFopen(name.c_str(), "wb+", nullptr);
        ASSERT_NE(stream, nullptr);
        std::string format = kz_printf::narrow(row.format);
        int written = kz_printf::with_args(row, [&](auto... a) {
            return __KzFprintf(stream, format.c_str(), a...);
        });
        __KzFflush(stream);
        long size = (__KzFseek(stream, 0, SEEK_END), __KzFtell(stream));
        std::string bytes(static_cast<size_t>(size), '\0');
        __KzFseek(stream, 0, SEEK_SET);
        EXPECT_EQ(__KzFread(bytes.data(), 1, bytes.size(), stream), bytes.size());
        __KzFclose(stream);
        EXPECT_EQ(written, want.result);
        if (want.result >= 0) {
            EXPECT_EQ(shown(kz_printf::units_of(bytes)), shown(want.output));
        }
    }
    std::remove(name.c_str());
}

}  // namespace
