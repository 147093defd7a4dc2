#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/stack.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "router.h"
#include "state/locale.h"

namespace kivaro {

class BackBar;

// Builds the screen for one page; the view owns what it returns.
using PageBuilder = std::function<std::unique_ptr<Gtk::Widget>(const Page&)>;

// The router's page stack on screen: shows the screen of the current page, with a back control
// (the arrow, or Escape) only on pages pushed on top of another. Pages that stay in the stack keep
// their screen. Changes are applied on the next idle turn of the loop, so a screen may navigate
// from inside its own signal handlers without being destroyed under them.
class RouterView : public Gtk::Box {
 public:
  RouterView(Router& router, StateHolder<LocaleState>& locale,
             std::map<std::string, PageBuilder> builders);
  ~RouterView() override;

  // The path shown now, and whether it has a back control.
  const std::string& shownPath() const { return shownPath_; }
  bool hasBackControl() const;
  Gtk::Button* backButton();
  Gtk::Widget* currentScreen();
  // The screen of the page under the top one (the one a pop returns to), or nullptr.
  Gtk::Widget* screenBelowTop();
  // Called with the path whenever a different page comes to the top.
  void onShown(std::function<void(const std::string&)> fn) { onShown_ = std::move(fn); }

 private:
  class FocusMemory;
  struct Mounted {
    Page page;
    std::unique_ptr<Gtk::Widget> screen;
    std::unique_ptr<Gtk::Box> frame;  // screen plus, for pushed pages, a top bar
    BackBar* back = nullptr;
    // Where the keyboard was when another page covered this one.
    std::unique_ptr<FocusMemory> covered;
  };
  void sync(const RouterState& state);
  Mounted mount(const Page& page, bool pushed);
  // Gives the keyboard to the page on top: back where it was when the page was covered, else
  // where the screen put it when it came on screen, else its first control.
  void focusInto(Mounted& top);

  Router& router_;
  StateHolder<LocaleState>& locale_;
  std::map<std::string, PageBuilder> builders_;
  Gtk::Stack stack_;
  std::vector<Mounted> mounted_;
  std::string shownPath_;
  std::function<void(const std::string&)> onShown_;
  sigc::connection pending_;
  Subscription sub_;
  Subscription localeSub_;
};

}  // namespace kivaro
