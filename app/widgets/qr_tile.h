#pragma once

#include <gtkmm/drawingarea.h>

#include <string>
#include <vector>

namespace kivaro {

// A QR code symbol: `size` x `size` modules, row by row, true for dark.
struct QrMatrix {
  int size = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[size_t(y) * size_t(size) + size_t(x)]; }
};
// Encodes `text` as 8-bit data at error-correction level L, version chosen automatically.
// Throws std::runtime_error when the text cannot be encoded.
QrMatrix encodeQr(const std::string& text);

// The QR code of a text on a white tile with rounded corners (radius 12): a square of
// `square` pixels with a 10-pixel quiet margin inside it, 10 pixels in from the tile's edge.
class QrTile : public Gtk::DrawingArea {
 public:
  static constexpr int kInset = 10, kQuiet = 10;
  explicit QrTile(int square = 150);
  void setText(const std::string& text);
  const std::string& text() const { return text_; }
  const QrMatrix& matrix() const { return matrix_; }
  int square() const { return square_; }
  int tile() const { return square_ + 2 * kInset; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  int square_;
  std::string text_;
  QrMatrix matrix_;
};

}  // namespace kivaro
