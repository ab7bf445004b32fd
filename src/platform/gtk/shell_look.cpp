// The desktop's look on the shell's windows and views: the colour scheme, the
// colours painted before a page draws, and tooltips under a laid-over page.

#include <string>

#include "platform/gtk/gtk_shell_impl.h"

namespace lumacast::gtk {

void GtkShell::Impl::start_look() {
  if (options_.read_local_file) {
    if (auto style = options_.read_local_file("/style.css")) {
      page_colors_ = page_colors_from_css(style->bytes);
    }
  }
  window_css_ = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
  if (GdkScreen* screen = gdk_screen_get_default()) {
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(window_css_.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  scheme_ = std::make_unique<ColorSchemeWatcher>([this](bool) { apply_look(); });
  apply_look();
}

bool GtkShell::Impl::dark_scheme() const {
  return scheme_ && scheme_->known() ? scheme_->dark() : gtk_prefers_dark();
}

void GtkShell::Impl::apply_look() {
  // Without an answer from the desktop, GTK's own settings stay as the user made them.
  if (scheme_ && scheme_->known()) {
    apply_color_scheme(scheme_->dark());
  }
  const bool dark = dark_scheme();
  paint_windows(window_css_.get(), page_colors_.of(dark));
  for (auto& [label, record] : views_) {
    paint_base(*record);
  }
}

// Before a page draws, and where it leaves the canvas bare, a view shows its
// base colour: the scheme's page colour behind a window's own local page (no
// white flash in the dark scheme), transparency behind a page laid over
// another (its rounded corners show the page below), and the engine's white
// behind remote pages, as a browser would.
void GtkShell::Impl::paint_base(ViewRecord& record) {
  const char* uri = webkit_web_view_get_uri(record.view.get());
  const std::string shown = uri ? uri : record.first_url;
  const bool ours = is_local_page_url(shown) || shown.empty() || shown.rfind("about:", 0) == 0;
  GdkRGBA color{1, 1, 1, 1};
  if (ours && record.embedded) {
    color = GdkRGBA{0, 0, 0, 0};
  } else if (ours) {
    color = page_colors_.of(dark_scheme()).value_or(color);
  }
  webkit_web_view_set_background_color(record.view.get(), &color);
}

bool GtkShell::Impl::local_page_laid_over(const std::string& window) {
  for (const auto& [label, record] : views_) {
    if (!record->embedded || record->window != window ||
        !gtk_widget_get_visible(GTK_WIDGET(record->view.get()))) {
      continue;
    }
    const char* uri = webkit_web_view_get_uri(record->view.get());
    if (is_local_page_url(uri ? uri : record->first_url)) {
      return true;
    }
  }
  return false;
}

// A tooltip of the page below would open over a local page laid over it (the
// account button's over the panel's heading).
void GtkShell::Impl::hide_tooltip_under(const ViewRecord& record) {
  if (!record.embedded) {
    return;
  }
  if (ViewRecord* below = view(record.window)) {
    gtk_widget_trigger_tooltip_query(GTK_WIDGET(below->view.get()));
  }
}

gboolean GtkShell::Impl::on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*,
                                          gpointer data) {
  auto* record = static_cast<ViewRecord*>(data);
  if (!record->embedded && record->shell->local_page_laid_over(record->window)) {
    // Before the engine's own handler, which would show the page's title.
    g_signal_stop_emission_by_name(widget, "query-tooltip");
  }
  return FALSE;
}

}  // namespace lumacast::gtk
