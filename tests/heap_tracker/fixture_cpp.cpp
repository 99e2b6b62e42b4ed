// SPDX-License-Identifier: Apache-2.0
// new and delete with a known outcome: arrays and objects freed, and one of each left.
#include <memory>
#include <string>
#include <vector>

struct Node {
    Node *next = nullptr;
    long payload[5] = {};
};

static Node *volatile g_kept_node;
static int *volatile g_kept_array;

__attribute__((noinline)) static int *make_array(int n) { return new int[n]; }
__attribute__((noinline)) static Node *make_node() { return new Node; }

int main() {
    for (int i = 0; i < 1000; ++i) {
        int *a = make_array(i + 1);
        a[i] = i;
        delete[] a;
        delete make_node();
    }
    std::vector<std::string> words;
    for (int i = 0; i < 500; ++i) words.push_back(std::string(40, char('a' + i % 26)));
    auto shared = std::make_shared<std::vector<int>>(1000, 7);
    g_kept_array = make_array(25);  // 100 bytes left
    g_kept_node = make_node();      // 48 bytes left
    return shared->at(3) == 7 ? 0 : 1;
}
