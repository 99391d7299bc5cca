/*
 * A request climbs from leaf to root while each level lowers the amounts in place, and tick() goes
 * back down to open new windows. The root's budget starts at 0, so nothing is granted before the
 * first tick.
 */
#include "common/filetransfer/bandwidth_limit.h"

#include <algorithm>

namespace bandwidth {

namespace {

// What a budget `remaining` grants of `wanted`: nothing when it falls short
// of the request and is too small to split.
uint64_t grantFrom(uint64_t remaining, uint64_t wanted) {
  // With 300 left, a request for 1000 gets 0 but one for 200 gets 200; with 400 left, 1000 gets
  // 400.
  if (remaining < wanted && remaining < kMinimumGrant) return 0;
  return std::min(remaining, wanted);
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > kUnlimited - b ? kUnlimited : a + b; }

}  // namespace

void Bandwidth_Limit_common::set_limit(const Pair& limit) {
  for (size_t d = 0; d < 2; ++d) m_limit[d] = std::max(limit[d], kMinimumLimit);
}

Bandwidth_Limit_child::~Bandwidth_Limit_child() {
  if (m_parent != nullptr) m_parent->remove_child(this);
}

void Bandwidth_Limit_child::set_parent(Bandwidth_Limit_parent* parent) {
  if (m_parent != nullptr) m_parent->remove_child(this);
  m_parent = parent;
  if (m_parent != nullptr) m_parent->add_child(this);
}

void Bandwidth_Limit_child::requestWithinWindow(Pair& amount) {
  for (size_t d = 0; d < 2; ++d) {
    const uint64_t perTick = m_limit[d] >> 4;
    // A limit lowered during a tick can leave m_used above perTick; the min keeps the subtraction
    // from wrapping.
    const uint64_t remaining = perTick - std::min(m_used[d], perTick);
    amount[d] = grantFrom(remaining, amount[d]);
  }
  if (amount[0] == 0 && amount[1] == 0) return;
  if (m_parent != nullptr) m_parent->request(amount);
  // Charged after the parent has answered, so bytes refused higher up do not use up this window.
  for (size_t d = 0; d < 2; ++d) m_used[d] += amount[d];
}

void Bandwidth_Limit_Root::set_limit(const Pair& limit) {
  Bandwidth_Limit_common::set_limit(limit);
  m_capacity = m_limit;
}

void Bandwidth_Limit_Root::request(Pair& amount) {
  for (size_t d = 0; d < 2; ++d) {
    amount[d] = grantFrom(m_budget[d], amount[d]);
    m_budget[d] -= amount[d];
  }
}

void Bandwidth_Limit_Root::tick() {
  for (size_t d = 0; d < 2; ++d) m_budget[d] = std::min(m_capacity[d], saturatingAdd(m_budget[d], m_limit[d] >> 4));
  for (Bandwidth_Limit_child* child : m_children) child->reset();
}

void Bandwidth_Limit_Node::reset() {
  m_used = {0, 0};
  for (Bandwidth_Limit_child* child : m_children) child->reset();
}

}  // namespace bandwidth
