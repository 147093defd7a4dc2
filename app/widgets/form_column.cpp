/*
 * Builds a one-field form column from the shared styling helpers, keeps the field's hint drawn
 * while it has the focus, and packs six rows top to bottom.
 */
#include "widgets/form_column.h"

#include "widgets/entry_hint.h"
#include "widgets/reserved_line.h"

namespace kivaro {

FormColumn::FormColumn(int width, int fieldGap) : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  styleFormColumn(*this, heading_, body_, width);
  field_.set_margin_top(fieldGap);
  keepHintWhileFocused(field_);
  styleFieldError(error_);
  main_.set_margin_top(20);
  text_.set_margin_top(6);
  text_.set_halign(Gtk::ALIGN_CENTER);
  pack_start(heading_, Gtk::PACK_SHRINK);
  pack_start(body_, Gtk::PACK_SHRINK);
  pack_start(field_, Gtk::PACK_SHRINK);
  // The error label is wrapped in a ReservedLine, which make_managed hands to the column to own.
  pack_start(*Gtk::make_managed<ReservedLine>(error_), Gtk::PACK_SHRINK);
  pack_start(main_, Gtk::PACK_SHRINK);
  pack_start(text_, Gtk::PACK_SHRINK);
}

}  // namespace kivaro
