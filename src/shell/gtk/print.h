// Printing a window's page, or a document laid out on its own, through the GTK print panel: not
// modal (the loop keeps serving hand-offs while it is open), the desktop's default paper with
// 14 mm margins at first, and the chosen printer, settings and paper kept for the session's next
// print. KIV_PRINT_FILE prints straight into that PDF file instead, without the panel.
//
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace kiv::shell::gtk {

class Printer {
  public:
    Printer() = default;
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
    ~Printer();

    // Prints the page `view` shows.
    void print_view(GtkWindow* parent, WebKitWebView* view);
    // Lays `html` out in a hidden web view that runs no script and follows no link, then prints
    // it as print_view does. Pictures, styles, fonts and media load only from the server of
    // `base_uri` ("http://127.0.0.1:{port}/"), pictures also from data: and blob: addresses.
    void print_html(GtkWindow* parent, WebKitWebContext* ctx, const std::string& html,
                    const std::string& base_uri);

  private:
    // `owner`, when given, is destroyed once the print has ended or was cancelled.
    void print(GtkWindow* parent, WebKitWebView* view, GtkWidget* owner);
    void start(WebKitWebView* view, GtkPrintSettings* settings, GtkPageSetup* setup,
               GtkWidget* owner);
    void keep_choice(GtkPrintSettings* settings, GtkPageSetup* setup);

    GtkPrintSettings* settings_ = nullptr;  // the last print's choice, for the next one
    GtkPageSetup* setup_ = nullptr;
};

}  // namespace kiv::shell::gtk
