/*
 * Cleans the server's names for use in topics and keeps them unique among bodies. Described bodies
 * claim their names in the constructor, unknown IDs on their first lookup; both go through Claim,
 * which records the name by ID and in the set of taken names.
 */
#include "TopicNames.h"

#include <algorithm>

namespace VortanBridge {

namespace {

bool Allowed(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Widened before negating, since the lowest int32_t has no positive counterpart in 32 bits; -7
// gives "n7".
std::string IdText(int32_t id) { return id < 0 ? "n" + std::to_string(-int64_t(id)) : std::to_string(id); }

}  // namespace

std::string ValidName(const std::string& name, const std::string& kind) {
    std::string valid;
    for (const char c : name) {
        const char kept = Allowed(c) ? c : '_';
        // In "Arm - L" the first space adds an underscore and the dash and second space add
        // nothing: "Arm_L".
        if (kept == '_' && (valid.empty() || valid.back() == '_')) continue;
        valid += kept;
    }
    if (!valid.empty() && valid.back() == '_') valid.pop_back();
    if (valid.empty() || (valid[0] >= '0' && valid[0] <= '9')) valid.insert(0, valid.empty() ? kind : kind + "_");
    return valid;
}

NameTable::NameTable(std::vector<std::pair<int32_t, std::string>> bodies) {
    // Ascending order gives the lowest ID first claim to a shared name; being stable, it lets the
    // first entry win when an ID is repeated.
    std::stable_sort(bodies.begin(), bodies.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& body : bodies) {
        if (!mNames.count(body.first)) Claim(body.first, ValidName(body.second, "body"));
    }
}

const std::string& NameTable::Of(int32_t id) {
    const auto known = mNames.find(id);
    if (known != mNames.end()) return known->second;
    mUndescribed.insert(id);
    return Claim(id, "body_" + IdText(id));
}

void NameTable::Trim() {
    if (mUndescribed.size() <= kMaxUndescribed) return;
    for (const int32_t id : mUndescribed) {
        // The name must be freed along with the ID, or the same body would come back with a
        // suffix.
        mTaken.erase(mNames[id]);
        mNames.erase(id);
    }
    mUndescribed.clear();
}

const std::string& NameTable::Claim(int32_t id, const std::string& base) {
    std::string name = base;
    if (mTaken.count(name)) name = base + "_" + IdText(id);
    // Only a server that names one body "A" and another "A_7" can get this far.
    for (int again = 2; mTaken.count(name); ++again) name = base + "_" + IdText(id) + "_" + std::to_string(again);
    mTaken.insert(name);
    return mNames.emplace(id, std::move(name)).first->second;
}

}  // namespace VortanBridge
