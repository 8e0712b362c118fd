/*
 * Builds ids by drawing each character uniformly from a fixed alphabet, using a generator kept per
 * thread.
 */
#include "lobby/random_id.h"

#include <random>

namespace {

constexpr wchar_t kAlphabet[] = L"123456789BCDFGHJKLMNPQRSTVWXZbcdfghjklmnpqrstvwxz";
// Minus one leaves out the terminating null that sizeof counts.
constexpr int kAlphabetSize = sizeof kAlphabet / sizeof kAlphabet[0] - 1;

std::mt19937& threadGenerator() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

}  // namespace

std::wstring makeRandomId(int n) {
    // Zero or a negative length both give the default of 32 characters.
    if (n <= 0) n = 32;
    std::uniform_int_distribution<int> pick(0, kAlphabetSize - 1);
    std::wstring id;
    id.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) id.push_back(kAlphabet[pick(threadGenerator())]);
    return id;
}
