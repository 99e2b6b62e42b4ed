// SPDX-License-Identifier: Apache-2.0
// A C++ program without a leak that still makes the run times keep their one-time blocks: the
// C++ run time's emergency pool, the standard output's buffer, an exception thrown and caught.
#include <cstdio>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

int main() {
    std::map<std::string, std::vector<int>> table;
    for (int i = 0; i < 200; ++i) table["key " + std::to_string(i)].assign(size_t(i % 17), i);
    int caught = 0;
    try {
        throw std::runtime_error(std::string(100, 'x'));
    } catch (const std::exception &e) {
        caught = int(std::string(e.what()).size());
    }
    std::cout << "entries " << table.size() << ", caught " << caught << std::endl;
    std::printf("done\n");
    return 0;
}
