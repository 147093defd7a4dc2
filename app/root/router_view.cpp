#include "root/router_view.h"

#include <glibmm/main.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "widgets/back_bar.h"

namespace kivaro {

// A widget that may go away meanwhile: GLib clears the pointer when it does.
class RouterView::FocusMemory {
 public:
  ~FocusMemory() { set(nullptr); }
  void set(GtkWidget* widget) {
    if (widget_) g_object_remove_weak_pointer(G_OBJECT(widget_), pointer());
    widget_ = widget;
    if (widget_) g_object_add_weak_pointer(G_OBJECT(widget_), pointer());
  }
  GtkWidget* get() const { return widget_; }

 private:
  gpointer* pointer() { return reinterpret_cast<gpointer*>(&widget_); }
  GtkWidget* widget_ = nullptr;
};

namespace {
bool samePage(const Page& a, const Page& b) {
  if (a.path != b.path || a.extra.has_value() != b.extra.has_value()) return false;
  if (!a.extra) return true;
  return a.extra->email == b.extra->email && a.extra->otp.requestId == b.extra->otp.requestId;
}

// The page for a path that matches no route.
std::unique_ptr<Gtk::Widget> notFoundPage(const std::string& path) {
  auto label = std::make_unique<Gtk::Label>("No page at " + path);
  label->get_style_context()->add_class("title-medium");
  return label;
}
}  // namespace

RouterView::RouterView(Router& router, StateHolder<LocaleState>& locale,
                       std::map<std::string, PageBuilder> builders)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      router_(router),
      locale_(locale),
      builders_(std::move(builders)) {
  stack_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  stack_.set_vexpand(true);
  stack_.set_hexpand(true);
  pack_start(stack_, Gtk::PACK_EXPAND_WIDGET);
  sub_ = router_.listen([this](const RouterState&) {
    if (pending_.connected()) return;
    pending_ = Glib::signal_idle().connect(
        [this] {
          sync(router_.state());
          return false;
        },
        Glib::PRIORITY_HIGH_IDLE);  // before the next redraw
  });
  localeSub_ = locale_.listen([this](const LocaleState& state) {
    for (auto& m : mounted_)
      if (m.back) m.back->setLabel(state.localizations().back());
  });
  sync(router_.state());
}

RouterView::~RouterView() {
  sub_.reset();
  localeSub_.reset();
  pending_.disconnect();
  for (auto& m : mounted_) stack_.remove(*m.frame);
}

bool RouterView::hasBackControl() const {
  return !mounted_.empty() && mounted_.back().back;
}

Gtk::Button* RouterView::backButton() {
  return mounted_.empty() || !mounted_.back().back ? nullptr : &mounted_.back().back->button();
}

Gtk::Widget* RouterView::currentScreen() {
  return mounted_.empty() ? nullptr : mounted_.back().screen.get();
}

RouterView::Mounted RouterView::mount(const Page& page, bool pushed) {
  Mounted m{page, nullptr, std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL), nullptr,
            std::make_unique<FocusMemory>()};
  auto it = builders_.find(page.path);
  m.screen = it != builders_.end() ? it->second(page) : notFoundPage(page.path);
  if (pushed) {
    m.back = Gtk::make_managed<BackBar>(*m.frame, [this] { router_.pop(); });
    m.back->setLabel(locale_.state().localizations().back());
    m.frame->pack_start(*m.back, Gtk::PACK_SHRINK);
  }
  m.screen->set_vexpand(true);
  m.frame->pack_start(*m.screen, Gtk::PACK_EXPAND_WIDGET);
  m.frame->show_all();
  stack_.add(*m.frame);
  return m;
}

void RouterView::focusInto(Mounted& top) {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (!window || !window->get_is_toplevel()) return;
  GtkWidget* frame = GTK_WIDGET(top.frame->gobj());
  if (GtkWidget* was = top.covered->get()) {
    top.covered->set(nullptr);
    if (gtk_widget_is_ancestor(was, frame) && gtk_widget_is_drawable(was)) {
      gtk_widget_grab_focus(was);
      return;
    }
  }
  // Also a page opened without the keyboard in the page below (a screen reader pressed a
  // control through its action, or the session moved on by itself) starts on its first
  // control, so that Tab and Escape work at once.
  Gtk::Widget* focus = window->get_focus();
  if (!focus || !focus->is_ancestor(*top.frame)) top.frame->child_focus(Gtk::DIR_TAB_FORWARD);
}

Gtk::Widget* RouterView::screenBelowTop() {
  return mounted_.size() < 2 ? nullptr : mounted_[mounted_.size() - 2].screen.get();
}

void RouterView::sync(const RouterState& state) {
  const auto& pages = state.stack;
  // Keep the longest common prefix of pages; rebuild the rest.
  size_t keep = 0;
  while (keep < mounted_.size() && keep < pages.size() &&
         samePage(mounted_[keep].page, pages[keep]))
    ++keep;
  // When another page comes to the top, the keyboard's place on the one shown now is kept for
  // its return and taken from it: the stack would otherwise move it into the next page itself,
  // over the place that page's screen chose.
  bool topChanges = keep < mounted_.size() || keep < pages.size();
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::Widget* focus = window && window->get_is_toplevel() ? window->get_focus() : nullptr;
  if (topChanges && !mounted_.empty() && focus && focus->is_ancestor(*mounted_.back().frame)) {
    mounted_.back().covered->set(focus->gobj());
    window->unset_focus();
  }
  while (mounted_.size() > keep) {
    stack_.remove(*mounted_.back().frame);
    mounted_.pop_back();
  }
  for (size_t i = keep; i < pages.size(); ++i) mounted_.push_back(mount(pages[i], i > 0));
  if (mounted_.empty()) return;
  stack_.set_visible_child(*mounted_.back().frame);
  focusInto(mounted_.back());
  const std::string& top = mounted_.back().page.path;
  if (top != shownPath_ || keep < pages.size()) {
    shownPath_ = top;
    if (onShown_) onShown_(top);
  }
}

}  // namespace kivaro
