#pragma once
// The connection slots of a server that anyone on the network can reach. There
// is a cap on all connections and a smaller share per remote address, and a
// new connection is turned away only when nothing that could make room holds a
// slot. At a cap the lowest standing yields first, so a connection that never
// completes a request (or sits idle) cannot keep a newcomer out; within a
// standing the address holding the most slots yields first, oldest first, so
// a stranger who reopens whatever is taken from it at once only ever churns
// through its own connections, never the few of a browser.
// Not thread-safe: the owner touches it from its one strand.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace quavel {

// How much a connection has shown of itself; lower standings yield first.
enum class SlotStanding {
  fresh,     // no complete request yet
  answered,  // a complete request was seen: it is being answered, or idle since
  kept,      // never displaced (a session, or an answer still being worked out)
};

struct SlotLimits {
  std::size_t total = 0;       // connections in all
  std::size_t perAddress = 0;  // connections from one remote address
};

template <class Connection>
class ConnectionSlots {
 public:
  using Id = std::uint64_t;

  // Makes room for a new connection from `address` and holds a fresh slot for
  // it. At the address's share the room comes from that address's own slots,
  // else at the total from anyone's (the newcomer counting towards its own
  // address's holding). At most one connection is displaced: it
  // leaves the slots first and is then handed to `displace(Connection&)`, which
  // may call release() or find(). Returns nothing when no slot can be had.
  template <class Displace>
  std::optional<Id> admit(const SlotLimits& limits, std::string address, Connection connection,
                          Displace&& displace) {
    std::size_t fromAddress = 0;
    for (const auto& [id, slot] : slots_) fromAddress += slot.address == address ? 1 : 0;
    std::optional<Id> victim;
    if (fromAddress >= limits.perAddress) {
      victim = yielding(address, [&](const Slot& slot) { return slot.address == address; });
      if (!victim) return std::nullopt;
    } else if (slots_.size() >= limits.total) {
      victim = yielding(address, [](const Slot&) { return true; });
      if (!victim) return std::nullopt;
    }
    std::optional<Connection> displaced;
    if (victim) {
      auto it = slots_.find(*victim);
      displaced.emplace(std::move(it->second.connection));
      slots_.erase(it);
    }
    const Id id = next_++;
    slots_.emplace(id, Slot{std::move(address), SlotStanding::fresh, std::move(connection)});
    if (displaced) displace(*displaced);
    return id;
  }

  // Sets a slot's standing; raise() only ever lifts it.
  void set(Id id, SlotStanding standing) {
    if (auto it = slots_.find(id); it != slots_.end()) it->second.standing = standing;
  }
  void raise(Id id, SlotStanding standing) {
    if (auto it = slots_.find(id); it != slots_.end() && it->second.standing < standing) {
      it->second.standing = standing;
    }
  }
  // Whether `id` still holds a slot of at least `standing`.
  bool holds(Id id, SlotStanding standing = SlotStanding::fresh) const {
    auto it = slots_.find(id);
    return it != slots_.end() && it->second.standing >= standing;
  }

  // The connection in slot `id`, or null once it was released or displaced.
  Connection* find(Id id) {
    auto it = slots_.find(id);
    return it == slots_.end() ? nullptr : &it->second.connection;
  }

  // Gives a slot back; nothing happens when it is gone already.
  void release(Id id) { slots_.erase(id); }

  // Empties every slot and returns the connections, oldest first.
  std::map<Id, Connection> takeAll() {
    std::map<Id, Connection> all;
    for (auto& [id, slot] : slots_) all.emplace(id, std::move(slot.connection));
    slots_.clear();
    return all;
  }

  // Calls `visit(Connection&)` for every held slot, oldest first; `visit` must
  // not add or remove slots.
  template <class Visit>
  void forEach(Visit&& visit) {
    for (auto& [id, slot] : slots_) visit(slot.connection);
  }

  std::size_t size() const { return slots_.size(); }
  std::size_t countFrom(const std::string& address) const {
    std::size_t n = 0;
    for (const auto& [id, slot] : slots_) n += slot.address == address ? 1 : 0;
    return n;
  }

 private:
  struct Slot {
    std::string address;
    SlotStanding standing;
    Connection connection;
  };

  // Among the slots `pick` accepts, of the lowest standing below `kept`: the
  // oldest of the address that holds the most, counting a newcomer from `arriving`.
  template <class Pick>
  std::optional<Id> yielding(const std::string& arriving, Pick pick) const {
    std::map<std::string, std::size_t> held{{arriving, 1}};
    for (const auto& [id, slot] : slots_) ++held[slot.address];
    for (auto standing : {SlotStanding::fresh, SlotStanding::answered}) {
      std::optional<Id> best;
      std::size_t most = 0;
      for (const auto& [id, slot] : slots_) {
        if (slot.standing != standing || !pick(slot)) continue;
        const std::size_t count = held.at(slot.address);
        if (count > most) {
          best = id;
          most = count;
        }
      }
      if (best) return best;
    }
    return std::nullopt;
  }

  std::map<Id, Slot> slots_;  // ids grow with each admission: oldest first
  Id next_ = 0;
};

}  // namespace quavel
