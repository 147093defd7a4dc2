#pragma once

// The client as if run from an AppImage in a temporary folder: the updater finds its file
// there, "uname" answers x86_64, and installing ends in a counted "exit" instead of a real one.

#include <filesystem>
#include <memory>

#include "context/app_context.h"
#include "support/standin_runner.h"
#include "support/temp_dir.h"
#include "update/appimage_updater.h"

namespace kivaro::test {

struct AppImageSandbox {
  AppImageSandbox() {
    writeScript(appImage(), "echo old");
    writeScript(apps.path() / "uname", "echo x86_64");
    runner->programs["uname"] = apps.path() / "uname";
  }
  // Points the app's services at the sandbox; the sandbox must outlive the app.
  void install(AppServices& s) {
    s.buildNumber = "41";
    s.processRunner = runner;
    s.createAppImageUpdater = [this] {
      return std::make_shared<AppImageUpdater>(
          AppImageUpdater::Options{runner,
                                   [this](std::string_view name) -> std::optional<std::string> {
                                     if (name == "APPIMAGE") return appImage().string();
                                     return std::nullopt;
                                   },
                                   apps.path().string(), [this] { ++exits; }});
    };
  }
  std::filesystem::path appImage() const { return apps.path() / "Kivaro.AppImage"; }

  TempDir apps;
  std::shared_ptr<StandinRunner> runner = std::make_shared<StandinRunner>();
  int exits = 0;
};

}  // namespace kivaro::test
