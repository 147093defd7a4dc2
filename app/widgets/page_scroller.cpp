#include "widgets/page_scroller.h"

#include <gtkmm/viewport.h>

namespace kivaro {

Gtk::ScrolledWindow* makeScrollable(Gtk::Widget& page) {
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->get_style_context()->add_class("page-scroller");
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_shadow_type(Gtk::SHADOW_NONE);
  scroller->set_hexpand(true);
  scroller->set_vexpand(true);
  scroller->add(page);
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroller->get_child()))
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
  if (auto* container = dynamic_cast<Gtk::Container*>(&page))
    container->set_focus_vadjustment(scroller->get_vadjustment());
  // Only the frame is shown here: the page keeps the visibility its owner gave its parts.
  if (Gtk::Widget* viewport = scroller->get_child()) viewport->show();
  page.show();
  scroller->show();
  return scroller;
}

}  // namespace kivaro
