#pragma once
// The GTK module the program carries (gtk_backend.hpp): loaded on a thread of its own once the
// shell starts, so that the start-up hook begins while the dynamic loader maps and relocates
// GTK and WebKit, and waits for them only where it first needs GTK. A program that never shows
// a window never loads it.
//
// Started no earlier: while a library loads, the C library holds the loader's locks, and the
// main thread would wait on them at its next thread creation or first thread_local.

#include <expected>
#include <string>

#include "platform/gtk/gtk_backend.hpp"

namespace platform {

/// Starts loading the module on a thread of its own; later calls do nothing.
void preload_gtk_module();

/// The module's entry points. Waits for the loading preload_gtk_module started, or loads it on
/// the calling thread when nothing started it. The error says why it cannot be loaded.
std::expected<const GtkModuleApi*, std::string> gtk_module();

/// A GTK shell whose backend comes from the module: loading starts when the shell runs, the
/// backend opens when GTK is first needed.
std::unique_ptr<Shell> make_module_gtk_shell(ShellConfig config, GtkOptions options = {});

/// The module's dialogs, made at the first dialog.
std::shared_ptr<Dialogs> make_module_gtk_dialogs();

/// True when WAYLAND_DISPLAY names a Wayland socket that accepts a connection.
bool wayland_display_reachable();

/// True when DISPLAY names a local X server whose socket accepts a connection, or a server on
/// another host. Only the socket is tried: the X handshake would cost a round trip to a server
/// that may be busy (tens of milliseconds), before the start-up hook could begin.
bool x11_display_reachable();

}  // namespace platform
