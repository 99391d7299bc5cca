#pragma once
// The kind of a server or channel group. The numbers are what the group
// tables store and what queries send and receive ("type=0|1|2"); code inside
// the server uses the names and converts only at those edges.

#include <cstdint>

enum class GroupType : int32_t {
  Unknown = -1,  // what a lookup of a group that does not exist gives
  Template = 0,  // instance-wide: copied into new servers, never held by clients
  Regular = 1,   // a virtual server's own group
  Query = 2,     // instance-wide server group of query logins
};

// The stored and sent number of a type.
constexpr int32_t groupTypeNumber(GroupType type) { return static_cast<int32_t>(type); }
// A stored or received number as a type; numbers outside the names are kept
// as they are so that checks against the names refuse them as before.
constexpr GroupType groupTypeOf(int32_t number) { return static_cast<GroupType>(number); }
// Whether a group of the type may be made (added, or copied into a new
// group): templates and regular groups, and query groups among server groups
// only. Everything else, the unknown type included, is refused alike.
constexpr bool isStorableGroupType(GroupType type, bool serverGroups) {
  return type == GroupType::Template || type == GroupType::Regular || (serverGroups && type == GroupType::Query);
}
