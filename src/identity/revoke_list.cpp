#include "identity/revoke_list.h"

size_t Revoke_List::KeyHash::operator()(const kl3cert::PublicKey& key) const {
  if (key.kind == kl3cert::kKeyKindNone) return 0;
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | key.key[static_cast<size_t>(i)];
  return static_cast<size_t>(value);
}

bool Revoke_List::KeyEqual::operator()(const kl3cert::PublicKey& a, const kl3cert::PublicKey& b) const {
  const bool emptyA = a.kind == kl3cert::kKeyKindNone;
  const bool emptyB = b.kind == kl3cert::kKeyKindNone;
  if (emptyA || emptyB) return emptyA == emptyB;
  return a.key == b.key;
}

bool Revoke_List::isRevoked(const kl3cert::PublicKey& key) const {
  const std::shared_ptr<const KeySet> keys = m_Keys.load();
  return keys != nullptr && keys->contains(key);
}

std::vector<const kl3cert::PublicKey*> Revoke_List::getRevoked(const std::vector<kl3cert::PublicKey>& keys) const {
  std::vector<const kl3cert::PublicKey*> revoked;
  const std::shared_ptr<const KeySet> set = m_Keys.load();
  if (set == nullptr) return revoked;
  for (const kl3cert::PublicKey& key : keys) {
    if (set->contains(key)) revoked.push_back(&key);
  }
  return revoked;
}

void Revoke_List::publish(const std::vector<kl3cert::PublicKey>& keys, int64_t monotonicSeconds) {
  auto set = std::make_shared<KeySet>();
  for (const kl3cert::PublicKey& key : keys) {
    if (key.kind != kl3cert::kKeyKindNone) set->insert(key);
  }
  m_Keys.store(std::move(set));
  m_LastSuccess.store(monotonicSeconds);
}
