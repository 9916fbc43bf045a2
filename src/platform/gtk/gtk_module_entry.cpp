// The entry of the GTK module: what the program looks up once it has loaded it.

#include "platform/gtk/gtk_backend.hpp"

extern "C" __attribute__((visibility("default"))) const platform::GtkModuleApi*
marlune_gtk_module_api() {
  static const platform::GtkModuleApi api{&platform::open_gtk_backend, &platform::make_gtk_dialogs};
  return &api;
}
