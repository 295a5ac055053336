#include "ui/window_model.h"

#include <algorithm>

namespace quavel {

const char* rawValue(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::waiting: return "기다리는 중";
    case ConnectionStatus::connected: return "연결됨";
    case ConnectionStatus::streaming: return "화면 전송 중";
  }
  return "";
}

std::uint64_t WindowModel::observe(Observer observer) {
  auto token = nextToken_++;
  observers_.emplace_back(token, std::move(observer));
  return token;
}

void WindowModel::unobserve(std::uint64_t token) {
  // Only cleared here: publish() may be walking the list.
  for (auto& [t, o] : observers_)
    if (t == token) o = nullptr;
}

void WindowModel::publish() {
  // Observers added during a notification hear the next one; removed ones are
  // dropped from the list only once no notification is running.
  ++publishing_;
  auto count = observers_.size();
  for (std::size_t i = 0; i < count; ++i) {
    auto observer = observers_[i].second;
    if (observer) observer();
  }
  if (--publishing_ == 0)
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [](const auto& e) { return !e.second; }),
                     observers_.end());
}

}  // namespace quavel
