#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>
#include <gtkmm/switch.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/row_window.h"
#include "core/theme.h"
#include "state/locale.h"
#include "state/vpn.h"
#include "widgets/overlay_host.h"
#include "widgets/page_column.h"
#include "widgets/swipe_to_remove.h"

namespace kivaro {

class SplitTunnelScreen;

// One domain of the list: its name, a delete button and its switch; swiped towards the start
// edge, or Delete pressed while it has the keyboard, it is removed.
class DomainRow : public Gtk::ListBoxRow {
 public:
  // `titleStyle` is the style every row's title shares.
  DomainRow(SplitTunnelScreen& screen, const ColorScheme& scheme,
            const Glib::RefPtr<Gtk::CssProvider>& titleStyle, std::string domain);

  const std::string& domain() const { return domain_; }
  // Shows the entry; while split tunnelling is off the row looks disabled and its switch is
  // inert (deleting still works).
  void update(bool enabled, bool splitOn, const AppLocalizations& l10n);

  Gtk::Label& title() { return title_; }
  Gtk::Button& deleteButton() { return delete_; }
  Gtk::Switch& enabledSwitch() { return switch_; }
  SwipeToRemove& swipe() { return swipe_; }

 protected:
  bool on_key_press_event(GdkEventKey* event) override;

 private:
  SplitTunnelScreen& screen_;
  std::string domain_;
  SwipeToRemove swipe_;
  Gtk::Box content_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Label title_;
  Gtk::Button delete_;
  Gtk::Switch switch_;
  bool syncing_ = false;
  // What the row shows, so that a redraw of a long list only touches rows that changed.
  int shownEnabled_ = -1, shownSplitOn_ = -1;
  const AppLocalizations* shownL10n_ = nullptr;
};

// "/app/split-tunnel": the domains whose traffic skips the tunnel. The list belongs to the
// tunnel controller; this screen edits it and says when a change needs a reconnect.
// Only the rows in view and a page either side exist as widgets, kept by domain; the rest of the
// list's height is blank space above and below them. GTK lays out and restyles every row of a
// list box on each change, which takes a visible while for a thousand rows.
class SplitTunnelScreen : public Gtk::Box {
 public:
  // `messages` is the layer this page shows its transient messages on.
  SplitTunnelScreen(VpnNotifier& vpn, StateHolder<LocaleState>& locale, const ColorScheme& scheme,
                    OverlayHost& messages);
  ~SplitTunnelScreen() override;

  // The + button, or Enter in the field.
  void add();
  // The delete button, a swipe or the Delete key, for the entry shown with this domain.
  void remove(const std::string& domain);
  void setEntryEnabled(const std::string& domain, bool enabled);

  // Read back by tests.
  Gtk::Label& title() { return title_; }
  Gtk::Label& switchLabel() { return switchLabel_; }
  Gtk::Switch& masterSwitch() { return master_; }
  Gtk::Label& note() { return note_; }
  Gtk::Entry& field() { return field_; }
  Gtk::Button& addButton() { return add_; }
  Gtk::Label& error() { return error_; }
  bool invalidInput() const { return invalid_; }
  Gtk::Label& emptyText() { return empty_; }
  bool showsEmpty() { return views_.get_visible_child_name() == "empty"; }
  Gtk::ListBox& list() { return list_; }
  Gtk::ScrolledWindow& scroller() { return scroll_; }
  // Entries in the list, and the row of one; only rows near the view exist (see `builtRows`).
  size_t rowCount() const { return shown_.size(); }
  DomainRow& rowAt(size_t index);
  DomainRow* row(const std::string& domain);
  RowRange builtRows() const { return built_; }

 private:
  void render();
  // Builds the rows `rowsToBuild` asks for around the view and fills the rest with blank space.
  void placeRows(bool listChanged);
  void placeRowsNextFrame();
  void syncRows(RowRange range);
  // Keeps a row that gets the keyboard in view; the arrow, page, Home and End keys go by the
  // whole list, building the row they move to first.
  void showRow(size_t index);
  bool onListKey(GdkEventKey* event);
  void focusEntry(size_t index);
  double rowHeight() const { return rowHeight_; }
  void reconnectHint();

  VpnNotifier& vpn_;
  StateHolder<LocaleState>& locale_;
  ColorScheme scheme_;
  OverlayHost& messages_;
  bool invalid_ = false;
  bool syncing_ = false;

  PageColumn column_;
  Gtk::Label title_;
  Gtk::Box card_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label switchLabel_;
  Gtk::Switch master_;
  Gtk::Label note_;
  Gtk::Box inputRow_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Entry field_;
  Gtk::Button add_;
  Gtk::Label error_;
  Gtk::Stack views_;
  Gtk::Label empty_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box rowsColumn_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box above_, below_;
  Gtk::ListBox list_;
  Glib::RefPtr<Gtk::CssProvider> titleStyle_;
  // The list as shown (a domain listed twice appears once), the rows that exist by domain and
  // in list order (entry `built_.first + i` is `order_[i]`), and the rows' measured height.
  std::vector<SplitTunnelEntry> shown_;
  std::map<std::string, std::unique_ptr<DomainRow>> rows_;
  std::vector<DomainRow*> order_;
  RowRange built_;
  double rowHeight_;
  guint tick_ = 0;
  Subscription vpnSub_, localeSub_;
};

}  // namespace kivaro
