#include "widgets/back_bar.h"

#include "widgets/form_controls.h"
#include "widgets/symbol_icon.h"

namespace kivaro {

BackBar::BackBar(Gtk::Widget& screen, std::function<void()> onBack)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), onBack_(std::move(onBack)) {
  get_style_context()->add_class("top-bar");
  // Same height as the empty top bar, so the column below sits where it did.
  set_size_request(-1, 56);
  back_.add(*Gtk::make_managed<SymbolIcon>("arrow_back", 24));
  back_.set_relief(Gtk::RELIEF_NONE);
  back_.get_style_context()->add_class("icon-button");
  back_.set_margin_start(8);
  back_.set_valign(Gtk::ALIGN_CENTER);
  back_.signal_clicked().connect([this] { onBack_(); });
  pack_start(back_, Gtk::PACK_SHRINK);
  show_all();
  // Escape reaches the screen after the focused control passed on it (an entry does).
  screen.add_events(Gdk::KEY_PRESS_MASK);
  screen.signal_key_press_event().connect([this](GdkEventKey* event) {
    if (event->keyval != GDK_KEY_Escape) return false;
    onBack_();
    return true;
  });
}

void BackBar::setLabel(const std::string& name) {
  setAccessibleName(back_, name);
  // The arrow has no words of its own; the pointer gets them too.
  back_.set_tooltip_text(name);
}

}  // namespace kivaro
