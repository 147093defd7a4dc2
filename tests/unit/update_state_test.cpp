/*
 * Checks the update state value and the update controller without a network. It covers copyWith
 * and the initial state, parsing of the running build number, and how download progress reports
 * are throttled and turned into progress and speed. It also checks that dismissing or starting
 * with no release on offer publishes nothing new. Time moves only through a virtual clock, and
 * ProgressRig collects every published state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "state/update.h"
#include "support/fake_keyring_store.h"
#include "support/virtual_clock.h"

using namespace kivaro;

namespace {

// A controller on test time whose published states are recorded; no request is ever sent.
struct ProgressRig {
  VirtualClock clock;
  std::shared_ptr<BffClient> client = std::make_shared<BffClient>(
      clock, std::make_shared<test::FakeKeyringStore>(), "http://127.0.0.1:9");
  UpdateNotifier updates{{client, nullptr, nullptr, clock, "41", nullptr}};
  std::vector<UpdateUiState> published;
  // Declared after published, so the vector exists before the listener that appends to it is
  // registered.
  Subscription sub = updates.listen([this](const UpdateUiState& s) { published.push_back(s); });
};

}  // namespace

TEST(UpdateState, CopyWithKeepsTheReleaseAndClearsTheErrorOnlyWhenAsked) {
  UpdateUiState s;
  s.info = AppUpdateInfo{"2.4.0", 42, "/releases/a", std::nullopt, "ab", 40};
  s.unsupportedBuild = true;
  const UpdateError old = UpdateError::transfer("old"), fresh = UpdateError::failure("new");
  s.error = old;
  // Only phase and progress are given, so every field left out must carry over from s unchanged,
  // the error included.
  UpdateUiState c = s.copyWith({.phase = UpdatePhase::downloading, .progress = 0.5});
  EXPECT_EQ(c.phase, UpdatePhase::downloading);
  EXPECT_EQ(c.progress, 0.5);
  EXPECT_EQ(c.info->buildNumber, 42);
  EXPECT_TRUE(c.unsupportedBuild);
  EXPECT_EQ(c.error, old);
  EXPECT_EQ(s.copyWith({.error = fresh}).error, fresh);
  // clearError wins over an error passed alongside it: the result has no error at all.
  EXPECT_EQ(s.copyWith({.error = fresh, .clearError = true}).error, std::nullopt);

  const UpdateUiState& initial = UpdateUiState::initial();
  EXPECT_EQ(initial.phase, UpdatePhase::none);
  EXPECT_FALSE(initial.info);
  EXPECT_EQ(initial.totalBytes, 0);
  EXPECT_FALSE(initial.error);
  EXPECT_EQ(toString(UpdatePhase::readyToInstall), "UpdatePhase.readyToInstall");
  EXPECT_EQ(toString(UpdatePhase::none), "UpdatePhase.none");
}

TEST(UpdateState, RunningBuildNumberParsesAsADecimalOrCountsAsZero) {
  const std::pair<const char*, int64_t> cases[] = {
      {"41", 41}, {" 42\n", 42}, {"+7", 7},  {"-3", -3},  {"", 0},
      {"1.0", 0}, {"abc", 0},    {"12a", 0}, {"0x10", 0}, {"99999999999999999999", 0},
  };
  // Anything but an optional sign and decimal digits with surrounding whitespace gives 0, as does
  // a number too large for int64_t.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseBuildNumber(text), expected) << text;
}

TEST(UpdateProgress, ReportsTenMillisecondsApartArePublishedOncePer250MsPlusTheLast) {
  ProgressRig rig;
  for (int i = 1; i <= 100; ++i) {
    rig.clock.advance(Millis(10));
    // Byte i of 100 arrives at t = 10·i ms, so the last report, at 1,000 ms, completes the
    // download.
    rig.updates._onDownloadProgress(i, 100);
  }
  std::vector<int64_t> received;
  for (const auto& s : rig.published) received.push_back(s.receivedBytes);
  // t = 10 ms (the first report), 260, 510, 760, and the final one at 1,000 ms.
  EXPECT_EQ(received, (std::vector<int64_t>{1, 26, 51, 76, 100}));
  // The final report is published although it comes only 240 ms after the one at 760 ms, and 100
  // of 100 gives progress 1.0.
  EXPECT_DOUBLE_EQ(rig.published.back().progress, 1.0);
  EXPECT_EQ(rig.published.back().totalBytes, 100);
}

TEST(UpdateProgress, SpeedIsMeasuredOnlyAfterHalfASecond) {
  ProgressRig rig;
  rig.clock.advance(Millis(400));
  rig.updates._onDownloadProgress(200'000, 10'000'000);
  ASSERT_EQ(rig.published.size(), 1u);
  // Only 400 ms have passed, so the rate stays 0 while the progress, 200,000 / 10,000,000, is
  // already shown.
  EXPECT_EQ(rig.published[0].bytesPerSecond, 0.0);
  EXPECT_DOUBLE_EQ(rig.published[0].progress, 0.02);
  rig.clock.advance(Millis(1600));
  rig.updates._onDownloadProgress(1'000'000, 10'000'000);
  ASSERT_EQ(rig.published.size(), 2u);
  // At 2,000 ms the figures are 1,000,000 bytes in 2 s, or 800,000 since the first report in 1.6
  // s, and both come to 500,000 bytes a second.
  EXPECT_DOUBLE_EQ(rig.published[1].bytesPerSecond, 500'000.0);
  // The phase belongs to the download, not to its progress reports.
  EXPECT_EQ(rig.published[1].phase, UpdatePhase::none);
}

TEST(UpdateProgress, ADownloadWithoutALengthShowsNoProgress) {
  ProgressRig rig;
  for (int64_t total : {0, -1}) {
    rig.clock.advance(Millis(300));
    rig.updates._onDownloadProgress(5000, total);
  }
  // Each report comes 300 ms after the last, beyond the 250 ms spacing, so throttling held nothing
  // back: a total of 0 or below suppresses publication itself.
  EXPECT_TRUE(rig.published.empty());
}

TEST(UpdateController, DismissWithoutAnOfferKeepsTheInitialStateAndNothingStarts) {
  ProgressRig rig;
  rig.updates.dismiss();
  // dismiss publishes even with nothing to dismiss: one state whose phase is still none.
  ASSERT_EQ(rig.published.size(), 1u);
  EXPECT_EQ(rig.published[0].phase, UpdatePhase::none);
  // Without a release on offer the download is not even started.
  rig.updates.startDownloadAndInstall();
  EXPECT_EQ(rig.published.size(), 1u);
}
