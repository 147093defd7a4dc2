// Renders the panel indicator's themed icons, and on request one sheet showing them per stage:
//   kivaro_make_tray_icons OUTDIR            OUTDIR/hicolor/<n>x<n>/status/<name>.png
//   kivaro_make_tray_icons --sheet FILE.png  every stage on a dark and a light panel
#include <cairo.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/theme.h"
#include "l10n/app_localizations.h"
#include "l10n/stage_label.h"
#include "presence/tray_icon_art.h"
#include "state/presence/tray_status.h"

namespace {

using namespace kivaro;
namespace fs = std::filesystem;

// Pixel sizes of the hicolor status directories; each size gets every look in kLooks.
constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 128};
// The four looks written to the theme; the seven stages of kStages map onto them through
// trayIconFor, so some stages share a look.
constexpr TrayIcon kLooks[] = {TrayIcon::disconnected, TrayIcon::busy, TrayIcon::connected,
                               TrayIcon::alert};
constexpr VpnStage kStages[] = {
    VpnStage::disconnected, VpnStage::connecting,    VpnStage::verifying, VpnStage::connected,
    VpnStage::noInternet,   VpnStage::disconnecting, VpnStage::error};

// Paints one icon on a size by size ARGB surface and writes it as PNG; false when the write fails.
bool writeIcon(const fs::path& file, int size, TrayIcon icon, const ColorScheme& scheme) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  paintTrayIcon(cr, size, icon, scheme);
  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

// Writes each look at each size under out/hicolor/<n>x<n>/status, then an index.theme naming those
// directories. The first PNG that fails returns 1 and leaves earlier files in place; otherwise the
// result is 0 only if the index stream is still good.
int writeTheme(const fs::path& out, const ColorScheme& scheme) {
  fs::path theme = out / "hicolor";
  std::string dirs;
  for (int size : kSizes) {
    const std::string dir = std::to_string(size) + "x" + std::to_string(size) + "/status";
    fs::create_directories(theme / dir);
    for (TrayIcon icon : kLooks) {
      if (!writeIcon(theme / dir / (std::string(trayIconName(icon)) + ".png"), size, icon, scheme))
        return 1;
    }
    // Builds the comma-separated Directories value, such as "16x16/status,22x22/status,...", with
    // no leading comma.
    dirs += (dirs.empty() ? "" : ",") + dir;
  }
  // Hosts that read only this directory still find the sizes.
  std::ofstream index(theme / "index.theme");
  index << "[Icon Theme]\nName=Hicolor\nComment=Kivaro VPN panel icons\nDirectories=" << dirs
        << "\n";
  // One section per size, so a host reading index.theme finds each directory's fixed size and
  // status context.
  for (int size : kSizes)
    index << "\n[" << size << "x" << size << "/status]\nSize=" << size
          << "\nContext=Status\nType=Fixed\n";
  return index.good() ? 0 : 1;
}

// Draws s centred horizontally on cx, using the text's advance width, with its baseline at y.
void text(cairo_t* cr, double cx, double y, const std::string& s, double size) {
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  cairo_move_to(cr, cx - e.x_advance / 2, y);
  cairo_show_text(cr, s.c_str());
}

// Columns of stages; per panel colour one row with the icon at panel size and at 64 px.
int writeSheet(const fs::path& file, const ColorScheme& scheme) {
  const AppLocalizations& en = AppLocalizations::forLanguage("en");
  const int cell = 170, rowH = 150, top = 40;
  // Seven stages in 170 px columns make the sheet 1190 px wide; its height is 40 px for the title
  // plus two 150 px rows, 340 px.
  const int width = cell * int(std::size(kStages)), height = top + 2 * rowH;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.11);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.85, 0.85, 0.87);
  text(cr, width / 2.0, 26, "Kivaro VPN panel indicator: one icon per tunnel stage", 16);
  // Row 0 is a black panel and row 1 a light grey one, so every icon is seen on both.
  const double panels[2][3] = {{0.0, 0.0, 0.0}, {0.94, 0.94, 0.94}};
  for (int row = 0; row < 2; ++row) {
    const double y0 = top + row * rowH;
    cairo_set_source_rgb(cr, panels[row][0], panels[row][1], panels[row][2]);
    cairo_rectangle(cr, 0, y0, width, rowH);
    cairo_fill(cr);
    for (size_t i = 0; i < std::size(kStages); ++i) {
      const double x0 = double(i) * cell;
      const TrayIcon icon = trayIconFor(kStages[i]);
      cairo_save(cr);
      // Within each column the 22 px icon is centred 45 px left of the column's centre, and the 64
      // px one 20 px right of it.
      cairo_translate(cr, x0 + cell / 2.0 - 22 / 2.0 - 45, y0 + 40);
      paintTrayIcon(cr, 22, icon, scheme);
      cairo_restore(cr);
      cairo_save(cr);
      cairo_translate(cr, x0 + cell / 2.0 - 64 / 2.0 + 20, y0 + 16);
      paintTrayIcon(cr, 64, icon, scheme);
      cairo_restore(cr);
      // The label colour contrasts with the panel: light on the black row, dark on the light one.
      const double shade = row == 0 ? 0.9 : 0.15;
      cairo_set_source_rgb(cr, shade, shade, shade);
      text(cr, x0 + cell / 2.0, y0 + 110, stageLabel(en, kStages[i]), 13);
      cairo_set_source_rgb(cr, 0.5, 0.5, 0.52);
      std::string name(trayIconName(icon));
      // Shows the icon name after its first hyphen; with no hyphen, find gives npos, npos + 1
      // wraps to 0, and the whole name is shown.
      text(cr, x0 + cell / 2.0, y0 + 130, name.substr(name.find('-') + 1), 11);
    }
  }
  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok ? 0 : 1;
}

}  // namespace

// Both modes paint with the dark theme's colour scheme.
int main(int argc, char** argv) {
  const ColorScheme scheme = KivaroTheme::dark().scheme;
  if (argc == 3 && std::strcmp(argv[1], "--sheet") == 0) return writeSheet(argv[2], scheme);
  // Any other argument count, or one argument starting with a dash, is a usage error with exit
  // code 2.
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s OUTDIR | --sheet FILE.png\n", argv[0]);
    return 2;
  }
  return writeTheme(argv[1], scheme);
}
