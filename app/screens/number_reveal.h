#pragma once

#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <string>
#include <vector>

#include "router.h"
#include "state/locale.h"
#include "state/session_state.h"
#include "widgets/form_controls.h"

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

// The QR code of a text on a white tile with rounded corners (radius 12): a 150-pixel square
// with a 10-pixel quiet margin inside it, 10 pixels in from the tile's edge.
class QrTile : public Gtk::DrawingArea {
 public:
  static constexpr int kInset = 10, kSquare = 150, kQuiet = 10, kTile = kSquare + 2 * kInset;
  QrTile();
  void setText(const std::string& text);
  const std::string& text() const { return text_; }
  const QrMatrix& matrix() const { return matrix_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::string text_;
  QrMatrix matrix_;
};

// "/reveal": the session's account number, shown once so the user can keep it.
class NumberRevealScreen : public Gtk::Box {
 public:
  NumberRevealScreen(StateHolder<SessionState>& session, Router& router,
                     StateHolder<LocaleState>& locale, ShowMessage showMessage);
  ~NumberRevealScreen() override;

  Gtk::Label& heading() { return heading_; }
  Gtk::Label& number() { return number_; }
  TextButton& copyButton() { return copy_; }
  QrTile& qr() { return qr_; }
  Gtk::Label& onlyKey() { return onlyKey_; }
  Gtk::Label& recoveryHint() { return recoveryHint_; }
  BusyButton& savedButton() { return saved_; }
  // False while the session holds no number (the empty page shown before moving on).
  bool showsNumber() const { return content_.get_visible(); }

 private:
  void render();

  StateHolder<SessionState>& session_;
  Router& router_;
  StateHolder<LocaleState>& locale_;
  ShowMessage showMessage_;
  bool leaving_ = false;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label heading_, number_, onlyKey_, recoveryHint_;
  TextButton copy_{LineIconKind::copy};
  QrTile qr_;
  BusyButton saved_;
  Glib::RefPtr<Gtk::CssProvider> css_;
  sigc::connection drawn_, leave_;
  Subscription sessionSub_, localeSub_;
};

}  // namespace kivaro
