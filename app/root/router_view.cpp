#include "root/router_view.h"

#include <glibmm/main.h>
#include <gtkmm/label.h>

#include "widgets/back_bar.h"

namespace kivaro {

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
  Mounted m{page, nullptr, std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL), nullptr};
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
  while (mounted_.size() > keep) {
    stack_.remove(*mounted_.back().frame);
    mounted_.pop_back();
  }
  for (size_t i = keep; i < pages.size(); ++i) mounted_.push_back(mount(pages[i], i > 0));
  if (mounted_.empty()) return;
  stack_.set_visible_child(*mounted_.back().frame);
  const std::string& top = mounted_.back().page.path;
  if (top != shownPath_ || keep < pages.size()) {
    shownPath_ = top;
    if (onShown_) onShown_(top);
  }
}

}  // namespace kivaro
