#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/theme.h"

using namespace kivaro;

namespace {
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command; its stdout, or nullopt when it fails.
std::optional<std::string> capture(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  return pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}
}  // namespace

TEST(Theme, DarkSchemeCarriesTheBrandOverrides) {
  const ColorScheme d = KivaroTheme::dark().scheme;
  struct Case {
    Argb ColorScheme::*role;
    Argb value;
    const char* name;
  };
  const Case cases[] = {
      {&ColorScheme::primary, 0xFF2DD4BF, "primary"},
      {&ColorScheme::onPrimary, 0xFF04211D, "onPrimary"},
      {&ColorScheme::surface, 0xFF0B1210, "surface"},
      {&ColorScheme::surfaceContainerLowest, 0xFF080E0C, "surfaceContainerLowest"},
      {&ColorScheme::surfaceContainerLow, 0xFF101917, "surfaceContainerLow"},
      {&ColorScheme::surfaceContainer, 0xFF131E1B, "surfaceContainer"},
      {&ColorScheme::surfaceContainerHigh, 0xFF182521, "surfaceContainerHigh"},
      {&ColorScheme::surfaceContainerHighest, 0xFF1E2E29, "surfaceContainerHighest"},
      {&ColorScheme::outlineVariant, 0xFF2A3934, "outlineVariant"},
  };
  for (const auto& c : cases) EXPECT_EQ(d.*(c.role), c.value) << c.name;
  // Everything else is the seeded dark scheme unchanged.
  const ColorScheme& seeded = generated::kSeededDark;
  EXPECT_EQ(d.secondary, seeded.secondary);
  EXPECT_EQ(d.tertiary, seeded.tertiary);
  EXPECT_EQ(d.error, seeded.error);
  EXPECT_EQ(d.outline, seeded.outline);
  EXPECT_EQ(d.onSurface, seeded.onSurface);
  EXPECT_EQ(d.onSurfaceVariant, seeded.onSurfaceVariant);
}

TEST(Theme, LightSchemeIsThePlainSeededOne) {
  const ColorScheme l = KivaroTheme::light().scheme;
  const ColorScheme& seeded = generated::kSeededLight;
  EXPECT_EQ(std::memcmp(&l, &seeded, sizeof l), 0);
  EXPECT_EQ(KivaroTheme::light().brightness, Brightness::light);
  EXPECT_EQ(KivaroTheme::dark().brightness, Brightness::dark);
}

TEST(Theme, SeededRolesAreTheTonalSpotValues) {
  // Reference values of the tonal-spot scheme for the seed 0xFF14B8A6, as the reference
  // implementation gives them; a hand edit of the generated table shows up here.
  struct Case {
    const ColorScheme* scheme;
    Argb ColorScheme::*role;
    Argb value;
    const char* name;
  };
  const Case cases[] = {
      {&generated::kSeededLight, &ColorScheme::primary, 0xFF006B5F, "light primary"},
      {&generated::kSeededLight, &ColorScheme::primaryContainer, 0xFF9EF2E3,
       "light primaryContainer"},
      {&generated::kSeededLight, &ColorScheme::tertiary, 0xFF456179, "light tertiary"},
      {&generated::kSeededLight, &ColorScheme::error, 0xFFBA1A1A, "light error"},
      {&generated::kSeededLight, &ColorScheme::surface, 0xFFF4FBF8, "light surface"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.scheme->*(c.role), c.value) << c.name;
  // The table must hold real colours: fully opaque, and the roles must not all collapse.
  const Argb* roles = reinterpret_cast<const Argb*>(&generated::kSeededDark);
  for (size_t i = 0; i < sizeof(ColorScheme) / sizeof(Argb); ++i)
    EXPECT_EQ(roles[i] >> 24, 0xFFu) << "role " << i;
  EXPECT_NE(generated::kSeededDark.primary, generated::kSeededLight.primary);
}

// Regenerates the table with the reference algorithm and compares it with the committed one.
TEST(Theme, CommittedTableMatchesTheGenerator) {
  const std::filesystem::path src = KIVARO_SOURCE_DIR;
  const auto tool = src / "tools/theme";
  if (!std::filesystem::exists(tool / "node_modules/@material/material-color-utilities")) {
    // Install the pinned package when npm is at hand (CI has it).
    if (!capture("command -v npm >/dev/null && cd '" + tool.string() +
                 "' && npm ci --no-audit --no-fund >/dev/null 2>&1"))
      GTEST_SKIP() << "node_modules absent and npm unavailable; the committed values are "
                      "checked by the other theme tests";
  }
  auto generated = capture("cd '" + tool.string() + "' && node generate.mjs");
  ASSERT_TRUE(generated) << "node generate.mjs failed";
  EXPECT_EQ(*generated, readFile(src / "app/core/theme_generated.cpp"))
      << "app/core/theme_generated.cpp is stale: run node tools/theme/generate.mjs "
         "app/core/theme_generated.cpp";
}

TEST(Theme, ColourHelpers) {
  EXPECT_EQ(mix(0xFF000000, 0xFFFFFFFF, 0.5), 0xFF808080u);
  EXPECT_EQ(mix(0xFF2DD4BF, 0xFF0B1210, 0.0), 0xFF2DD4BFu);
  EXPECT_EQ(mix(0xFF2DD4BF, 0xFF0B1210, 1.0), 0xFF0B1210u);
  EXPECT_EQ(mix(0xFF000000, 0xFFFFFFFF, 7.0), 0xFFFFFFFFu);  // clamped
  EXPECT_EQ(cssColor(0xFF2DD4BF), "#2dd4bf");
  EXPECT_EQ(cssColor(0xFF2DD4BF, 0.14), "rgba(45,212,191,0.140)");
  Rgba half = toRgba(0x80FF0000, 0.5);
  EXPECT_DOUBLE_EQ(half.r, 1.0);
  EXPECT_NEAR(half.a, 0.251, 0.001);
}

TEST(Theme, CssCarriesTheSchemeColoursAndShapes) {
  const KivaroTheme dark = KivaroTheme::dark();
  const std::string css = dark.css();
  auto has = [&](const std::string& s) { return css.find(s) != std::string::npos; };
  EXPECT_TRUE(has("background-color: #0b1210"));  // window on surface
  EXPECT_TRUE(has("rgba(45,212,191,0.140)"));     // nav indicator, primary at 14 %
  EXPECT_TRUE(has("border-radius: 20px"));        // cards
  EXPECT_TRUE(has("border-radius: 18px"));        // buttons
  EXPECT_TRUE(has("border-radius: 16px"));        // text fields
  EXPECT_TRUE(has("min-height: 72px"));           // navigation bar
  EXPECT_TRUE(has("letter-spacing: -1px"));       // display text
  EXPECT_TRUE(has("border: 1px solid #2a3934"));  // outlined button
  // The light theme is built by the same function from its own scheme.
  const std::string light = KivaroTheme::light().css();
  EXPECT_NE(light, css);
  EXPECT_NE(light.find("background-color: " + cssColor(KivaroTheme::light().scheme.surface)),
            std::string::npos);
}
