/*
 * Serves settings from a map in memory and copies changes to a QSettings file on a background
 * thread. A setter updates the map and queues the pair under one mutex, then wakes the thread,
 * which takes the whole queue as a batch and writes it with the mutex released. flush() and the
 * destructor are the two places where a caller waits for the file.
 */
#include "app/app_settings.h"

#include <QSettings>
#include <QString>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quavel {
namespace {

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

// The values as this run sees them, and the writer that brings them to the file.
// After construction only the writer's thread touches the QSettings object.
struct AppSettings::Store {
  // The map is filled before the thread starts, so this part needs no lock.
  explicit Store(std::unique_ptr<QSettings> s) : settings(std::move(s)) {
    for (const QString& key : settings->allKeys()) values[key.toStdString()] = settings->value(key).toString().toStdString();
    thread = std::thread([this] { run(); });
  }
  // The flag is set under the mutex so the writer cannot miss it between testing its condition and
  // going to sleep. join() then lasts until the queue is written.
  ~Store() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    thread.join();
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !pending.empty(); });
      if (pending.empty()) return;  // stopping, and everything is written
      // Taking the whole batch lets the lock go during the disk work. The clear() is needed
      // because a moved-from vector has no guaranteed content.
      auto batch = std::move(pending);
      pending.clear();
      // Tells flush() that values are still on their way although the queue is empty.
      writing = true;
      lock.unlock();
      // Queue order is kept, so of two values for one key the later one stays.
      for (const auto& [key, value] : batch) settings->setValue(qs(key), QString::fromStdString(value));
      settings->sync();
      const bool written = settings->status() == QSettings::NoError;
      lock.lock();
      writing = false;
      // Holds the outcome of the latest batch, which is what flush() returns.
      ok = written;
      // If more was queued meanwhile, the waiters sleep on and the loop takes another round.
      if (pending.empty()) idle.notify_all();
    }
  }

  std::unique_ptr<QSettings> settings;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::map<std::string, std::string> values;
  std::vector<std::pair<std::string, std::string>> pending;
  bool writing = false;
  bool stopping = false;
  bool ok = true;
  // Its function uses the members above, so it is started in the constructor body, once they all
  // exist.
  std::thread thread;
};

namespace {
std::unique_ptr<QSettings> usersStore() { return std::make_unique<QSettings>(qs(AppSettings::organization), qs(AppSettings::application)); }
}  // namespace

AppSettings::AppSettings() {
  auto settings = usersStore();
  // Read before the move; afterwards the QSettings object belongs to the writer's side.
  fileName_ = settings->fileName().toStdString();
  store_ = std::make_unique<Store>(std::move(settings));
}

AppSettings::AppSettings(const std::filesystem::path& file) {
  auto settings = std::make_unique<QSettings>(QString::fromStdString(file.string()), QSettings::IniFormat);
  fileName_ = settings->fileName().toStdString();
  store_ = std::make_unique<Store>(std::move(settings));
}

AppSettings::~AppSettings() = default;

bool AppSettings::flush() {
  std::unique_lock lock(store_->mutex);
  // With nothing queued or being written this returns at once, and `ok` starts as true.
  store_->idle.wait(lock, [&] { return store_->pending.empty() && !store_->writing; });
  return store_->ok;
}

std::optional<std::string> AppSettings::text(std::string_view key) const {
  std::lock_guard lock(store_->mutex);
  auto it = store_->values.find(std::string(key));
  if (it == store_->values.end()) return std::nullopt;
  return it->second;
}

// Stored flags are the texts "true" and "false"; a hand-edited "1", "yes" or
// "on" also counts as on, anything else as off.
std::optional<bool> AppSettings::flag(std::string_view key) const {
  auto t = text(key);
  if (!t) return std::nullopt;
  // " YES " becomes "yes" and counts as on, while "banana" or an empty text gives false. A missing
  // key has already returned none.
  QString s = QString::fromStdString(*t).trimmed().toLower();
  return s == "true" || s == "1" || s == "yes" || s == "on";
}

void AppSettings::write(std::string_view key, const std::string& value) {
  {
    std::lock_guard lock(store_->mutex);
    // Map and queue change under the same lock, so with several threads the value left in memory
    // is also the last one queued for the file.
    store_->values[std::string(key)] = value;
    store_->pending.emplace_back(std::string(key), value);
  }
  store_->wake.notify_all();
}

std::optional<std::string> AppSettings::appearance() const { return text(appearanceKey); }
void AppSettings::setAppearance(std::string_view rawValue) { write(appearanceKey, std::string(rawValue)); }

std::optional<std::string> AppSettings::selectedAddress() const { return text(selectedAddressKey); }
void AppSettings::setSelectedAddress(std::string_view value) { write(selectedAddressKey, std::string(value)); }

bool AppSettings::optionalBetaUsageConsent() const { return flag(usageConsentKey).value_or(false); }
void AppSettings::setOptionalBetaUsageConsent(bool consent) { write(usageConsentKey, consent ? "true" : "false"); }

std::optional<bool> AppSettings::automaticUpdateChecks() const { return flag(automaticUpdateChecksKey); }
void AppSettings::setAutomaticUpdateChecks(bool enabled) { write(automaticUpdateChecksKey, enabled ? "true" : "false"); }

}  // namespace quavel
