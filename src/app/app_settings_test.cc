/*
 * Tests the settings store and the host info reader against real files in temporary folders. The
 * settings tests write through one store and read back through a fresh one, or through plain
 * QSettings, so they check the file and not just the memory copy. The host info tests parse text
 * directly, load broken files and expect named errors, and finally read the staged Info.json,
 * which has to exist before they run.
 */
#include "app/app_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QSettings>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/host_info.h"

namespace quavel {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "quavel-app-settings-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error_code remove_all reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& p, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // caller opens it.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(AppSettings, EveryKeyRoundTripsThroughTheFileAndAbsentValuesStayAbsent) {
  TempDir dir;
  fs::path file = dir.path() / "Quavel.conf";
  {
    AppSettings settings(file);
    EXPECT_EQ(settings.appearance(), std::nullopt);
    EXPECT_EQ(settings.selectedAddress(), std::nullopt);
    // An absent consent reads as false, whereas the update switch below keeps "never chosen" apart
    // from false.
    EXPECT_FALSE(settings.optionalBetaUsageConsent());
    EXPECT_EQ(settings.automaticUpdateChecks(), std::nullopt);

    settings.setAppearance("dark");
    settings.setSelectedAddress("enp3s0|192.168.2.10");
    settings.setOptionalBetaUsageConsent(true);
    settings.setAutomaticUpdateChecks(false);
    // Read back at once, before the file has them.
    EXPECT_EQ(settings.appearance(), "dark");
    EXPECT_EQ(settings.automaticUpdateChecks(), false);
    EXPECT_TRUE(settings.flush());
  }
  // A fresh store over the same file reads what the first one wrote.
  AppSettings again(file);
  // The first store was destroyed at the brace above, so these values can come from nowhere but
  // the file.
  EXPECT_EQ(again.appearance(), "dark");
  EXPECT_EQ(again.selectedAddress(), "enp3s0|192.168.2.10");
  EXPECT_TRUE(again.optionalBetaUsageConsent());
  EXPECT_EQ(again.automaticUpdateChecks(), false);

  // The keys in the file are the plain names, so another reader finds them.
  QSettings raw(QString::fromStdString(file.string()), QSettings::IniFormat);
  EXPECT_EQ(raw.value("appearance").toString().toStdString(), "dark");
  EXPECT_EQ(raw.value("selectedAddress").toString().toStdString(), "enp3s0|192.168.2.10");
  EXPECT_EQ(raw.value("optionalBetaUsageConsent").toString().toStdString(), "true");
  EXPECT_EQ(raw.value("automaticallyCheckForUpdates").toString().toStdString(), "false");
}

TEST(AppSettings, HandEditedFlagsReadAsTheyMean) {
  TempDir dir;
  fs::path file = dir.path() / "edited.conf";
  // Covers letter case ("YES") and unknown words ("banana"). The empty text matters for the update
  // switch: the key is present, so the reading is false and not none.
  struct Case {
    const char* stored;
    bool reading;
  } cases[] = {{"true", true}, {"1", true}, {"YES", true}, {"on", true},   {"false", false},
               {"0", false},   {"no", false}, {"", false},   {"banana", false}};
  for (const auto& c : cases) {
    // QSettings treats the [General] section of an INI file as keys without a group, which is how
    // the store looks them up.
    writeFile(file, std::string("[General]\noptionalBetaUsageConsent=") + c.stored +
                        "\nautomaticallyCheckForUpdates=" + c.stored + "\n");
    // A store reads its file once, when it is built, so each case needs a new one.
    AppSettings settings(file);
    EXPECT_EQ(settings.optionalBetaUsageConsent(), c.reading) << c.stored;
    EXPECT_EQ(settings.automaticUpdateChecks(), c.reading) << c.stored;
  }
}

TEST(AppSettings, TheUsersStoreIsOrganisationQuavelApplicationQuavel) {
  TempDir dir;
  // Must come before the default constructor, or the test would read and change the settings of
  // whoever runs it. The path is static in QSettings and stays set after this test.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.path().string()));
  {
    AppSettings settings;
    EXPECT_EQ(settings.fileName(), dir.path() / "Quavel" / "Quavel.conf");
    settings.setAppearance("light");
  }  // the store's end waits for its writes
  EXPECT_TRUE(fs::exists(dir.path() / "Quavel" / "Quavel.conf"));
  // A temporary store, so the value is read from the file anew.
  EXPECT_EQ(AppSettings().appearance(), "light");
}

TEST(AppSettings, AnUnwritableFileIsReportedByTheFlushAndTheValueStillHoldsForTheRun) {
  TempDir dir;
  // A regular file stands where the parent folder should be, so the settings file cannot be
  // created whatever rights the test runs with.
  fs::path blocked = dir.path() / "not-a-folder";
  writeFile(blocked, "x");
  AppSettings settings(blocked / "Quavel.conf");
  settings.setAppearance("dark");
  EXPECT_FALSE(settings.flush());
  // Served from memory, which a failed write does not roll back.
  EXPECT_EQ(settings.appearance(), "dark");
}

TEST(AppSettings, WritesFromManyThreadsLandInTheFileAsTheLastOneLeftThem) {
  TempDir dir;
  fs::path file = dir.path() / "Quavel.conf";
  {
    AppSettings settings(file);
    std::vector<std::thread> writers;
    // Each thread counts from 0 to 49, so the last of the 200 writes is some thread's final one
    // and ends in 49. Which thread that is stays open, so the check below looks at the ending
    // alone.
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&settings, t] {
        for (int i = 0; i < 50; ++i) settings.setSelectedAddress("if" + std::to_string(t) + "|10.0.0." + std::to_string(i));
      });
    for (auto& w : writers) w.join();
    settings.setAppearance("dark");
    EXPECT_TRUE(settings.flush());
    // Opened while the first store is still alive, which shows that flush() alone brings the file
    // up to date.
    EXPECT_EQ(AppSettings(file).appearance(), "dark");
  }
  auto address = AppSettings(file).selectedAddress();
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->ends_with("|10.0.0.49")) << *address;
}

TEST(HostInfo, ReadsStringKeysAndKeepsOtherValuesAsNone) {
  // Three cases differ here: the number 7 is contained but yields no string, the empty string is
  // returned as a string, and an absent key is neither contained nor readable.
  auto info = HostInfo::fromText(R"({"CFBundleShortVersionString": "1.2.3", "QuavelUpdatePublicEdKey": 7,
                                     "QuavelUsageServer": "", "nested": {"a": [1, 2]}})");
  EXPECT_EQ(info.string(InfoKeys::shortVersion), "1.2.3");
  EXPECT_TRUE(info.contains(InfoKeys::updatePublicKey));
  EXPECT_EQ(info.string(InfoKeys::updatePublicKey), std::nullopt);
  EXPECT_EQ(info.string(InfoKeys::usageServer), "");
  EXPECT_FALSE(info.contains(InfoKeys::diagnosticEndpoint));
  EXPECT_EQ(info.string(InfoKeys::diagnosticEndpoint), std::nullopt);
}

TEST(HostInfo, ABadFileIsAClearErrorNamingTheFile) {
  TempDir dir;
  // Duplicates are refused inside nested objects too, and a second value after a complete one is a
  // parse error. The file name carries the case name, so the path check below is specific to each
  // case.
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"repeated", R"({"QuavelUsageServer": "https://a.example", "QuavelUsageServer": "https://b.example"})",
       "appears twice"},
      {"nested-repeat", R"({"x": {"k": 1, "k": 2}})", "appears twice"},
      {"array", R"(["CFBundleShortVersionString"])", "not a JSON object"},
      {"truncated", R"({"CFBundleShortVersionString": "1.0")", "parse error"},
      {"trailing", R"({} {})", "parse error"},
      {"bad-utf8", std::string("{\"k\": \"\xff\"}"), "parse error"},
      {"empty", "", "parse error"},
  };
  for (const auto& c : cases) {
    fs::path file = dir.path() / (std::string(c.name) + ".json");
    writeFile(file, c.text);
    try {
      HostInfo::load(file);
      // ADD_FAILURE records the miss and carries on, so the other cases still run.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const HostInfoError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(file.string()), std::string::npos) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << c.name << ": " << what;
    }
  }
  // A missing file has its own wording, separate from the parse errors above.
  try {
    HostInfo::load(dir.path() / "absent.json");
    ADD_FAILURE() << "a missing file was accepted";
  } catch (const HostInfoError& e) {
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
  }
}

TEST(HostInfo, TheStagedInfoFileCarriesTheVersionAndEveryKey) {
  // QUAVEL_STAGE_DIR comes from the build as a string literal.
  auto info = HostInfo::load(fs::path(QUAVEL_STAGE_DIR) / "share/quavel/Info.json");
  auto version = info.string(InfoKeys::shortVersion);
  ASSERT_TRUE(version);
  EXPECT_FALSE(version->empty());
  // A leftover '@' would point to a placeholder that was not filled in.
  EXPECT_EQ(version->find('@'), std::string::npos);
  // Each key must be there as a string; an empty one passes.
  for (auto key : {InfoKeys::diagnosticEndpoint, InfoKeys::usageServer, InfoKeys::updateFeedURL,
                   InfoKeys::updatePublicKey})
    EXPECT_TRUE(info.string(key)) << key;
}

}  // namespace
}  // namespace quavel
