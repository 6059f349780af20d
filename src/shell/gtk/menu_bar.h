// The menu tree mirrored into a GtkMenuBar, one per window (a Linux window carries its own bar).
// Command items call menu::menu_action with their tag; native items act on their own window
// (editing commands go to its web view). Accelerators map Command to Ctrl, Option to Alt and
// Control to Super, as the page's key map does. GTK main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <map>

#include "menu/menu.h"

namespace kiv::shell::gtk {

struct MenuBarMirror {
    GtkWidget* bar = nullptr;
    GtkAccelGroup* accel = nullptr;
    std::map<std::uint64_t, GtkWidget*> commands;  // command tag -> item
    GtkWidget* recent = nullptr;                   // the Open Recent submenu (a GtkMenu)
    GtkWidget* full_screen = nullptr;              // Enter / Exit Full Screen
};

// Titles the full-screen item after the window's state.
void show_full_screen(MenuBarMirror& mirror, bool on);

// GDK modifier mask for the tables' modifier bits.
GdkModifierType gdk_modifiers(std::uint8_t mods);

// Builds the bar for `window` (its accelerators go into a new accel group added to the window).
// The window's web view, for the editing commands, is looked up as its "kiv-view" data.
MenuBarMirror build_menu_bar(GtkWindow* window, const menu::MenuNode& root);

// Titles, check marks (the items' handlers blocked meanwhile: setting a mark emits "activate")
// and the Open Recent items from the tree.
void update_menu_bar(MenuBarMirror& mirror, menu::MenuNode& root);

}  // namespace kiv::shell::gtk
