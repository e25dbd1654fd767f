// Names that ROS 2 and MQTT both accept, made from the server's names by one rule:
// - every character that is not an ASCII letter, digit or underscore becomes an underscore
//   (spaces, dashes, dots, '/', '#', '+', and each byte of a character outside ASCII);
// - runs of underscores become one, and underscores at either end are dropped (ROS hides
//   names that begin with one and refuses repeated ones);
// - a name left empty, or beginning with a digit, gets the kind of thing it names in front
//   ("3" is "body_3" for a rigid body, "10.0.0.5" is "server_10_0_0_5" for a server).
// Two rigid bodies whose names come out the same are told apart by their IDs: the body with
// the lowest ID keeps the name, every other one gets "_<ID>" added ("_n<ID>" for a negative
// ID). A body the descriptions do not name is called "body_<ID>".
#pragma once

#include <Vortan.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace VortanBridge {

// `kind` says what is named: "body" or "server".
std::string ValidName(const std::string& name, const std::string& kind);

// The names of the rigid bodies, by ID, unique among themselves. Used by one thread.
class NameTable {
public:
    NameTable() = default;
    // Each body's ID and its name as the server gives it.
    explicit NameTable(std::vector<std::pair<int32_t, std::string>> bodies);

    // Names an undescribed body on first sight.
    const std::string& Of(int32_t id);
    // Forgets the names given to undescribed bodies once they are many, so that a server
    // that makes up new IDs frame after frame cannot make the table grow without end. Only
    // between frames: it invalidates what Of returned.
    void Trim();

private:
    static constexpr size_t kMaxUndescribed = 4 * MAX_RIGID_BODIES;

    const std::string& Claim(int32_t id, const std::string& base);

    std::map<int32_t, std::string> mNames;
    std::set<std::string> mTaken;
    std::set<int32_t> mUndescribed;
};

}  // namespace VortanBridge
