/*
 * Keeps one channel's properties, its place in the tree and its links to clients. Two maps hold
 * raw client pointers by client id, one for the clients inside and one for the subscribers;
 * entering a channel also subscribes the client. Questions about the tree walk up through the
 * parent pointers (path, depth) or down through m_SubchannelList (client counts, emptiness).
 * Storage writes and memory changes are separate methods, so a caller can store first and change
 * memory once that has succeeded. The static checks change nothing and stop at the first refusal.
 */
#include "common/chanclients/channel.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/chanclients/client.h"
#include "common/chanclients/tree_clock.h"
#include "common/chanclients/tree_storage.h"
#include "common/ids/error_codes.h"
#include "common/text/command_builder.h"
#include "common/text/command_escape.h"
#include "common/text/display_text.h"
#include "common/text/utf8.h"
#include "common/time/steady_clock.h"
#include "common/variables/channel_properties.h"
#include "log/log.h"

using namespace channel_prop;

namespace {
constexpr const char* kChannel = "Channel";
// Counted in code points, while the limits below count bytes: 40 two-byte letters make a valid
// name of 80 bytes.
constexpr uint64_t kMaxNameCodePoints = 40;
constexpr uint64_t kMaxDescriptionBytes = 8192;
constexpr uint64_t kMaxTopicBytes = 255;
constexpr int32_t kHighestBannerMode = 2;
// A salt the server keeps is as long as a topic at most.
constexpr uint64_t kMaxSecuritySaltBytes = 255;
// The property flag of what the channel list shows.
constexpr uint32_t kListedFlag = 0x2;
}  // namespace

std::string generateUuidString() {
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

// A new channel has no clients, so it counts as empty from its creation: m_emptySince starts at
// the current time, not at 0, which would mean the subtree is in use.
Channel::Channel(TreeStorage& storage, uint64_t serverId, uint64_t channelId, ChannelContainer* parent,
                 const Variables& properties)
    : Variables(properties),
      ChannelContainer(parent),
      m_emptySince(steadyNowMs()),
      m_Storage(storage),
      m_ServerID(serverId),
      m_ChannelID(channelId) {}

// The base is built from the set's prototype and the body then takes the values over, so a caller
// must not rely on what is left in `properties`.
Channel::Channel(TreeStorage& storage, uint64_t serverId, uint64_t channelId, ChannelContainer* parent,
                 Variables&& properties)
    : Variables(properties.prototype()),
      ChannelContainer(parent),
      m_emptySince(steadyNowMs()),
      m_Storage(storage),
      m_ServerID(serverId),
      m_ChannelID(channelId) {
  moveFrom(properties);
}

// Clients must have left through removeClient by now, since that is what clears their pointer to
// this channel. The unlinking at the end works because the base classes are still alive here:
// removeSubchannel reads this channel's name and id.
Channel::~Channel() {
  if (!m_ChannelClientList.empty()) {
    logAssertionFailure("m_ChannelClientList.empty()", __FILE__, __LINE__, "", kChannel);
  }
  // The clients are told directly, since unsubscribeClient would erase entries from the map this
  // loop is walking.
  for (auto& [id, client] : m_SubscriberList) client->channelUnsubscribe(m_ChannelID);
  m_SubscriberList.clear();
  KL3_ASSERT(getParentContainer(), kChannel, "");
  // A channel refused by its parent was never linked; the parent may hold
  // another channel under the same id, which must stay.
  // Held by the parent, so the removal can't miss.
  if (getParentContainer()->holdsSubchannel(this)) getParentContainer()->removeSubchannel(m_ChannelID).ignore();
}

ResultCode Channel::checkPermanence(bool parentPermanent, bool parentSemi, bool childPermanent, bool childSemi) {
  if (parentSemi && childPermanent) return ERROR_permanent_channel_can_not_be_child_of_non_permanent_channel;
  // Both parent flags clear means a temporary parent. A semi-permanent child under a
  // semi-permanent parent passes both tests: childPermanent is false in the first, parentSemi is
  // true in the second.
  if (!parentPermanent && !parentSemi && (childPermanent || childSemi))
    return ERROR_permanent_channel_can_not_be_child_of_non_permanent_channel;
  return ERROR_ok;
}

// The permanence rule goes first, so a child that breaks it and also reuses a sibling's name is
// refused for its permanence.
ResultCode Channel::checkSubchannel(const Channel* channel) const {
  const ResultCode error = checkPermanence(
      getVariableAsBool(channel_flag_permanent), getVariableAsBool(channel_flag_semi_permanent),
      channel->getVariableAsBool(channel_flag_permanent), channel->getVariableAsBool(channel_flag_semi_permanent));
  if (error.failed()) return error;
  return ChannelContainer::checkSubchannel(channel);
}

bool Channel::checkPassword(const std::string& text) const {
  // With the password flag clear any text passes, even when channel_password still holds a value.
  if (!getVariableAsBool(channel_flag_password)) return true;
  return text == getVariableAsString(channel_password);
}

bool Channel::isSubscribed(uint16_t clientId) const { return m_SubscriberList.count(clientId) != 0; }

// The map keeps the raw pointer until unsubscribeClient or the destructor drops it, and both call
// through it, so a client must be unsubscribed before it is destroyed. A repeated call is refused
// before the client is told again.
ResultCode Channel::subscribeClient(Client* client) {
  if (isSubscribed(client->getClientID())) return ERROR_already_subscribed;
  client->channelSubscribe(this);
  m_SubscriberList[client->getClientID()] = client;
  return ERROR_ok;
}

ResultCode Channel::unsubscribeClient(uint16_t clientId) {
  auto it = m_SubscriberList.find(clientId);
  if (it == m_SubscriberList.end()) return ERROR_invalid_clientid;
  // The client has to be reached before the erase, which invalidates `it`.
  it->second->channelUnsubscribe(m_ChannelID);
  m_SubscriberList.erase(it);
  return ERROR_ok;
}

// The client's former channel is not touched here. A move has to call removeClient there first:
// done afterwards, it would clear the m_pChannel set here. m_emptySince stays as it is, here and
// in removeClient.
ResultCode Channel::addClient(Client* client) {
  uint16_t id = client->getClientID();
  if (m_ChannelClientList.count(id)) return ERROR_invalid_clientid;
  m_ChannelClientList[id] = client;
  client->m_pChannel = this;
  if (!isSubscribed(id)) subscribeClient(client).ignore();  // not subscribed: can't be refused
  client->updateListEntry();
  return ERROR_ok;
}

ResultCode Channel::removeClient(uint16_t clientId) {
  auto it = m_ChannelClientList.find(clientId);
  if (it == m_ChannelClientList.end()) return ERROR_invalid_clientid;
  it->second->m_pChannel = nullptr;
  m_ChannelClientList.erase(it);
  return ERROR_ok;
}

// Changes the pointer and nothing else; the maps and the sibling list of the old and the new
// container are kept by removeSubchannel and insertSubchannel. Passing the present parent again is
// a caller's error.
void Channel::setParentContainer(ChannelContainer* newParent) {
  KL3_ASSERT(newParent != m_pParentContainer, "ChanContain", "");
  m_pParentContainer = newParent;
}

ResultCode Channel::storeParent(uint64_t parentId) {
  return m_Storage.updateChannelParent(m_ServerID, m_ChannelID, parentId);
}

// Null for a channel directly under the root, which ends the walks in getPath and getDepth and
// makes appendListEntry write cpid 0.
Channel* Channel::getParentChannel() const {
  // Only channels are containers with a parent; the root has none.
  return m_pParentContainer && m_pParentContainer->getParentContainer() ? static_cast<Channel*>(m_pParentContainer)
                                                                        : nullptr;
}

std::string Channel::getClientListEntries() const {
  // A joiner gets the whole channel's line (about 1 KB a client), so it is
  // sized once instead of growing through every client's append.
  size_t size = 0;
  // Counts one separator per client, one more than is written: entries of 10 and 20 bytes reserve
  // 32 and use 31.
  for (const auto& [id, client] : m_ChannelClientList) size += client->getListEntry().size() + 1;
  std::string out;
  out.reserve(size);
  for (const auto& [id, client] : m_ChannelClientList) {
    if (!out.empty()) out += '|';
    out += client->getListEntry();
  }
  return out;
}

std::string Channel::getPath() const {
  std::vector<const Channel*> parents;
  // Collected from the nearest parent upwards, then written in reverse. For C inside B inside A
  // the vector is B, A and the path "A/B/"; a channel under the root gets an empty path.
  for (const Channel* p = getParentChannel(); p; p = p->getParentChannel()) parents.push_back(p);
  std::string path;
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    path += escapeCommandString((*it)->getVariableAsString(channel_name));
    path += '/';
  }
  return path;
}

uint32_t Channel::getDepth() const {
  uint32_t depth = 0;
  for (const Channel* p = getParentChannel(); p; p = p->getParentChannel()) ++depth;
  return depth;
}

// Appends in ascending order of id and leaves what `ids` already holds, so the ids of several
// channels can be gathered in one vector.
void Channel::getClientIDs(std::vector<uint16_t>& ids) const {
  for (const auto& entry : m_ChannelClientList) ids.push_back(entry.first);
}

void Channel::getSubscriberIDs(std::vector<uint16_t>& ids) const {
  for (const auto& entry : m_SubscriberList) ids.push_back(entry.first);
}

ResultCode Channel::saveProperties() { return storeProperties(*this); }

// The rows go under this channel's id whatever set is passed, and the values in memory stay as
// they are.
ResultCode Channel::storeProperties(const Variables& values) {
  return m_Storage.saveProperties(PropertyOwner::channel, values, m_ChannelID, m_ServerID);
}

ResultCode Channel::storeOrder(uint64_t order) {
  // Only the copy gets the new order. The channel itself keeps the old one until linkSubchannel or
  // unlinkSubchannel calls takeOrder, so a failed write leaves memory unchanged.
  Variables stored(static_cast<const Variables&>(*this));
  stored.setVariableAsUInt64(channel_order, order);
  return storeProperties(stored);
}

uint32_t Channel::getClientCountRecursive() const {
  uint32_t count = static_cast<uint32_t>(m_ChannelClientList.size());
  for (const auto& entry : m_SubchannelList) count += entry.second->getClientCountRecursive();
  return count;
}

bool Channel::isFamilyEmpty(const Channel* ignored) const {
  if (!m_ChannelClientList.empty()) return false;
  for (const auto& [id, child] : m_SubchannelList) {
    // `ignored` is compared at this level alone; the subtrees below are searched in full, hence
    // the null passed down.
    if (child != ignored && !child->isFamilyEmpty(nullptr)) return false;
  }
  return true;
}

// The inherited flag is looked at on direct subchannels only; below one that has it the whole
// subtree counts. With 2 clients here, 3 in an inheriting child, 1 in that child's own
// non-inheriting child and 5 in a non-inheriting child, the result is 2 + 3 + 1 = 6.
uint32_t Channel::getFamilyClientCount() const {
  uint32_t count = static_cast<uint32_t>(m_ChannelClientList.size());
  for (const auto& [id, child] : m_SubchannelList) {
    if (child->getVariableAsBool(channel_flag_maxfamilyclients_inherited)) {
      count += child->getClientCountRecursive();
    }
  }
  return count;
}

bool Channel::isClientInTree(uint16_t clientId) const {
  if (m_ChannelClientList.count(clientId)) return true;
  for (const auto& entry : m_SubchannelList) {
    if (entry.second->isClientInTree(clientId)) return true;
  }
  return false;
}

// Covers the same clients getFamilyClientCount counts, so a change to what belongs to the family
// has to be made in both.
bool Channel::isClientInFamily(uint16_t clientId) const {
  if (m_ChannelClientList.count(clientId)) return true;
  for (const auto& [id, child] : m_SubchannelList) {
    if (child->getVariableAsBool(channel_flag_maxfamilyclients_inherited) && child->isClientInTree(clientId)) {
      return true;
    }
  }
  return false;
}

void Channel::appendListEntry(CommandBuilder& line) const {
  line.addUInt64("cid", m_ChannelID);
  Channel* parent = getParentChannel();
  line.addUInt64("cpid", parent ? parent->getChannelID() : 0);
  appendParameters(line, kListedFlag, false);
}

std::string Channel::getListEntry() const {
  CommandBuilder line;
  appendListEntry(line);
  return line.str();
}

// `failed` is written on a refusal and left alone on success. The order of the tests decides the
// answer when several values are wrong: a malformed text gives ERROR_convert_error before any size
// is judged.
ResultCode Channel::checkChangedVariables(const Variables& p, uint64_t* failed) {
  const auto refuse = [failed](uint32_t error, uint64_t index) {
    if (failed != nullptr) *failed = index;
    return error;
  };
  std::string scratch;
  std::string_view name = p.getVariableAsStringView(channel_name, scratch);
  std::error_code ec;
  size_t nameLength = strings::utf8_length(name.data(), name.size(), ec);
  if (ec) return refuse(ERROR_convert_error, channel_name);

  // Two separate buffers, because both views are in use at the same time and each may point into
  // its own.
  std::string descScratch, topicScratch;
  std::string_view description = p.getVariableAsStringView(channel_description, descScratch);
  std::string_view topic = p.getVariableAsStringView(channel_topic, topicScratch);
  if (!strings::is_valid_utf8(description.data(), description.size()))
    return refuse(ERROR_convert_error, channel_description);
  if (!strings::is_valid_utf8(topic.data(), topic.size())) return refuse(ERROR_convert_error, channel_topic);
  // The limit itself is allowed: 8192 bytes pass, 8193 are refused.
  if (description.size() > kMaxDescriptionBytes) return refuse(ERROR_invalid_parameter_size, channel_description);
  if (topic.size() > kMaxTopicBytes) return refuse(ERROR_invalid_parameter_size, channel_topic);
  if (nameLength == 0) return refuse(ERROR_missing_required_parameter, channel_name);
  if (nameLength > kMaxNameCodePoints) return refuse(ERROR_invalid_parameter_size, channel_name);

  std::string phoneticScratch;
  std::string_view phonetic = p.getVariableAsStringView(channel_name_phonetic, phoneticScratch);
  size_t phoneticLength = strings::utf8_length(phonetic.data(), phonetic.size(), ec);
  if (ec) return refuse(ERROR_convert_error, channel_name_phonetic);
  // Unlike the name, the phonetic name may be empty.
  if (phoneticLength > kMaxNameCodePoints) return refuse(ERROR_invalid_parameter_size, channel_name_phonetic);

  bool permanent = p.getVariableAsBool(channel_flag_permanent);
  bool semi = p.getVariableAsBool(channel_flag_semi_permanent);
  if (p.getVariableAsBool(channel_flag_default) && !permanent)
    return refuse(ERROR_default_channel_requires_permanent, channel_flag_default);
  if (permanent && semi) return refuse(ERROR_invalid_channel_flags, channel_flag_semi_permanent);
  if (p.getVariableAsBool(channel_flag_password) && p.getVariableAsBool(channel_flag_default))
    return refuse(ERROR_invalid_channel_flags, channel_flag_password);
  if (p.getVariableAsUInt(channel_codec_quality) > 10)
    return refuse(ERROR_invalid_channel_flags, channel_codec_quality);
  if (p.getVariableAsUInt(channel_codec) > 5) return refuse(ERROR_invalid_channel_flags, channel_codec);
  if (permanent || semi) return ERROR_ok;
  // Reached by temporary channels only. A limit of 0 is refused just where it is marked changed,
  // so a set that carries an unchanged 0 passes.
  if (p.isVariableChanged(channel_maxclients) && p.getVariableAsInt(channel_maxclients) == 0) {
    return refuse(ERROR_invalid_channel_flags, channel_maxclients);
  }
  return ERROR_ok;
}

ResultCode Channel::checkValueRules(const Variables& p, uint64_t* failed) {
  const auto refuse = [failed](uint32_t error, uint64_t index) {
    if (failed != nullptr) *failed = index;
    return error;
  };
  if (p.getVariableAsInt(channel_banner_mode) > kHighestBannerMode)
    return refuse(ERROR_invalid_parameter, channel_banner_mode);
  // Zero is the one value refused here, as the factor is read unsigned.
  if (p.getVariableAsUInt(channel_codec_latency_factor) == 0)
    return refuse(ERROR_invalid_parameter, channel_codec_latency_factor);
  std::string scratch;
  if (p.getVariableAsStringView(channel_security_salt, scratch).size() > kMaxSecuritySaltBytes)
    return refuse(ERROR_invalid_parameter, channel_security_salt);
  return ERROR_ok;
}

// A delay of 0 gives false, as does any of the three flags whatever the delay.
bool Channel::hasDeleteDelay() const {
  return !getVariableAsBool(channel_flag_permanent) && !getVariableAsBool(channel_flag_semi_permanent) &&
         !getVariableAsBool(channel_flag_default) && getVariableAsInt(channel_delete_delay) > 0;
}

// Meant to run before checkChangedVariables: a name left empty by the trimming is then refused
// there as a missing parameter. An unchanged name is not rewritten.
void normalizeChannelTexts(Variables& properties) {
  if (properties.isVariableChanged(channel_name)) {
    std::string name = properties.getVariableAsString(channel_name);
    // Malformed UTF-8 is left for the checks of the changed values, which
    // refuse it (ERROR_convert_error).
    checkDisplayText(name).ignore();
    trimDisplayText(name).ignore();
    properties.setTextVariable(channel_name, name);
  }
  // Each cleans its text only when that text changed.
  properties.validateUtf8Variable(channel_description, false);
  properties.validateUtf8Variable(channel_topic, true);
}

// This can alter channel_name, the key of the parent's name index. The index is not updated here;
// renameSubchannel does that, and removeSubchannel later looks the channel up by its current name.
void Channel::normalizeName() { normalizeChannelTexts(*this); }

void Channel::takeOrder(uint64_t order) { setVariableAsUInt64(channel_order, order); }
