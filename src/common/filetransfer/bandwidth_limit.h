#pragma once
// Byte budgets of file transfers in three levels: one root for the instance
// (a token bucket refilled by tick), one node per virtual server and one leaf
// per running transfer (fixed windows of one tick). A transfer asks its leaf
// before moving a chunk; every level on the way up may lower the grant.
//
// Every pair is (download, upload): element 0 is the direction in which the
// server sends, element 1 the one in which it receives. Limits are bytes per
// second; one tick grants a sixteenth of a limit.
//
// Threads: no locks; the owner (the file-transfer service) holds its mutex
// around every call. Nothing here allocates on the request path.

#include <array>
#include <cstdint>
#include <limits>
#include <set>

namespace bandwidth {

using Pair = std::array<uint64_t, 2>;

inline constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
// The smallest limit stored: 16 times the minimum grant.
inline constexpr uint64_t kMinimumLimit = 5760;
// A budget below this is not split for a larger request.
inline constexpr uint64_t kMinimumGrant = 360;

class Bandwidth_Limit_common {
 public:
  virtual ~Bandwidth_Limit_common() = default;
  // Stores each element raised to at least kMinimumLimit.
  virtual void set_limit(const Pair& limit);
  const Pair& limit() const { return m_limit; }

 protected:
  Pair m_limit{kUnlimited, kUnlimited};
};

class Bandwidth_Limit_child;

class Bandwidth_Limit_parent : public virtual Bandwidth_Limit_common {
 public:
  // Forgets the children without touching them: the owner detaches every
  // child before it destroys a parent.
  ~Bandwidth_Limit_parent() override = default;
  // In: the amounts wanted; out: the amounts granted (never more).
  virtual void request(Pair& amount) = 0;
  void add_child(Bandwidth_Limit_child* child) { m_children.insert(child); }
  void remove_child(Bandwidth_Limit_child* child) { m_children.erase(child); }
  const std::set<Bandwidth_Limit_child*>& children() const { return m_children; }

 protected:
  std::set<Bandwidth_Limit_child*> m_children;  // not owned, ordered by address
};

class Bandwidth_Limit_child : public virtual Bandwidth_Limit_common {
 public:
  ~Bandwidth_Limit_child() override;
  // Starts a new tick for this child and everything below it.
  virtual void reset() = 0;
  // Leaves the old parent's children, joins the new one's (null: none).
  void set_parent(Bandwidth_Limit_parent* parent);
  Bandwidth_Limit_parent* parent() const { return m_parent; }
  const Pair& used() const { return m_used; }

 protected:
  // The grant of a node or leaf within its own window, passed on to the
  // parent unless it is 0 in both directions.
  void requestWithinWindow(Pair& amount);

  Bandwidth_Limit_parent* m_parent = nullptr;
  Pair m_used{0, 0};  // bytes granted in the current tick
};

class Bandwidth_Limit_Root : public Bandwidth_Limit_parent {
 public:
  // Also makes the stored limits the capacity; the budget is clipped at the
  // next tick.
  void set_limit(const Pair& limit) override;
  void request(Pair& amount) override;
  // Refills the budget by a sixteenth of the limit (at most one second's
  // worth) and starts a new tick for every node and leaf.
  void tick();
  const Pair& budget() const { return m_budget; }
  const Pair& capacity() const { return m_capacity; }

 private:
  Pair m_capacity{kUnlimited, kUnlimited};
  Pair m_budget{0, 0};
};

class Bandwidth_Limit_Node : public Bandwidth_Limit_parent, public Bandwidth_Limit_child {
 public:
  void request(Pair& amount) override { requestWithinWindow(amount); }
  void reset() override;
};

class Bandwidth_Limit_Leaf : public Bandwidth_Limit_child {
 public:
  // Only while the leaf has a parent.
  void request(Pair& amount) { requestWithinWindow(amount); }
  void reset() override { m_used = {0, 0}; }
};

}  // namespace bandwidth
