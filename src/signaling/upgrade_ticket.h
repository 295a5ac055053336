#pragma once
// Hands one peer reservation from the upgrade check to the socket of the same
// request. Shared by the two and guarded by its own lock: it is filled once and
// claimed at most once, whichever thread asks.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "session/peer_context.h"

namespace quavel {

class UpgradeTicket {
 public:
  void fill(PeerContext peer, std::optional<std::string> remoteAddress) {
    std::lock_guard lock(mutex_);
    peer_ = std::move(peer);
    remoteAddress_ = std::move(remoteAddress);
  }

  // The reserved peer and the remote address, once; nothing when the ticket was
  // never filled or has been claimed already.
  std::optional<std::pair<PeerContext, std::optional<std::string>>> claim() {
    std::lock_guard lock(mutex_);
    if (spent_ || !peer_) return std::nullopt;
    spent_ = true;
    return std::make_pair(*peer_, remoteAddress_);
  }

 private:
  std::mutex mutex_;
  std::optional<PeerContext> peer_;
  std::optional<std::string> remoteAddress_;
  bool spent_ = false;
};

}  // namespace quavel
