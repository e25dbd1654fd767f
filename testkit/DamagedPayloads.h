// Payloads as a decoder must take them: in a buffer of exactly their length, so that a read
// past the end is caught, cut anywhere, and damaged at random.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace TestKit {

using Bytes = std::vector<uint8_t>;

// A heap copy of exactly the payload's bytes; an empty payload still gets an address, since
// a null payload takes another path through a decoder.
class ExactCopy {
public:
    explicit ExactCopy(const Bytes& payload)
        : mBytes(new uint8_t[std::max<size_t>(payload.size(), 1)]), mSize(static_cast<int>(payload.size())) {
        std::copy(payload.begin(), payload.end(), mBytes.get());
    }

    const uint8_t* Data() const { return mBytes.get(); }
    int Size() const { return mSize; }

private:
    std::unique_ptr<uint8_t[]> mBytes;
    int mSize;
};

// Calls visit(cut) with every proper prefix of `payload`, the empty one first.
template <typename Visit>
void ForEachCut(const Bytes& payload, Visit&& visit) {
    for (size_t length = 0; length < payload.size(); ++length)
        visit(Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length)));
}

constexpr int kDamagedCopies = 400;

// Calls visit(damaged) with kDamagedCopies copies of `payload` (not empty), each with one to
// four bytes set at random. The payload seeds the damage, so a failure repeats.
template <typename Visit>
void ForEachRandomDamage(const Bytes& payload, Visit&& visit) {
    std::seed_seq seed(payload.begin(), payload.end());
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> at(0, payload.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255), damages(1, 4);
    for (int copy = 0; copy < kDamagedCopies; ++copy) {
        Bytes damaged = payload;
        for (int d = damages(random); d > 0; --d) damaged[at(random)] = static_cast<uint8_t>(byte(random));
        visit(damaged);
    }
}

}  // namespace TestKit
