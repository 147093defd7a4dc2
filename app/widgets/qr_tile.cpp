/*
 * Turns a text into a QR matrix with libqrencode and draws it on a white rounded tile. setText
 * encodes again only when the text changes, and keeps an empty matrix for empty or unencodable
 * text. on_draw paints the tile, and then, when there is a matrix, the dark modules scaled to fill
 * the square inside the quiet margin.
 */
#include "widgets/qr_tile.h"

#include <qrencode.h>

#include <cmath>
#include <stdexcept>

namespace kivaro {

QrMatrix encodeQr(const std::string& text) {
  QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
  if (!code) throw std::runtime_error("QR encoding failed");
  QrMatrix m;
  m.size = code->width;
  m.dark.resize(size_t(code->width) * size_t(code->width));
  // libqrencode gives one byte per module, with the lowest bit set for dark; the other bits are
  // dropped here.
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = code->data[i] & 1;
  QRcode_free(code);
  return m;
}

QrTile::QrTile(int square) : square_(square) {
  set_size_request(tile(), tile());
  set_halign(Gtk::ALIGN_CENTER);
}

void QrTile::setText(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  // Cleared first, so a text that fails to encode leaves no stale code on screen.
  matrix_ = QrMatrix{};
  try {
    if (!text.empty()) matrix_ = encodeQr(text);
  } catch (const std::exception&) {
    // An unencodable text leaves the tile blank rather than taking the screen down.
  }
  queue_draw();
}

bool QrTile::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const int size = tile();
  double x0 = (get_allocated_width() - size) / 2.0, y0 = (get_allocated_height() - size) / 2.0;
  const double r = 12;
  cr->begin_new_sub_path();
  cr->arc(x0 + size - r, y0 + r, r, -M_PI / 2, 0);
  cr->arc(x0 + size - r, y0 + size - r, r, 0, M_PI / 2);
  cr->arc(x0 + r, y0 + size - r, r, M_PI / 2, M_PI);
  cr->arc(x0 + r, y0 + r, r, M_PI, 1.5 * M_PI);
  cr->close_path();
  cr->set_source_rgb(1, 1, 1);
  cr->fill();
  // An empty or failed text still shows the blank white tile.
  if (matrix_.size == 0) return true;
  double area = square_ - 2 * kQuiet;
  // A module may be a fractional number of pixels: with square 150 the area is 130, and a
  // 25-module code gives 5.2 pixels per module.
  double module = area / matrix_.size;
  double ox = x0 + kInset + kQuiet, oy = y0 + kInset + kQuiet;
  cr->set_source_rgb(0, 0, 0);
  cr->set_antialias(Cairo::ANTIALIAS_NONE);
  for (int y = 0; y < matrix_.size; ++y) {
    for (int x = 0; x < matrix_.size; ++x) {
      if (!matrix_.at(x, y)) continue;
      // Edges on whole pixels so neighbouring modules meet without hairline gaps.
      double left = std::round(ox + x * module), top = std::round(oy + y * module);
      double right = std::round(ox + (x + 1) * module), bottom = std::round(oy + (y + 1) * module);
      cr->rectangle(left, top, right - left, bottom - top);
    }
  }
  cr->fill();
  return true;
}

}  // namespace kivaro
