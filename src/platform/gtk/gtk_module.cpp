#include "platform/gtk/gtk_module.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include "util/io.hpp"
#include "util/thread.hpp"

// gtk_module_image.cpp: the module's file, linked into the program.
extern "C" const unsigned char marlune_gtk_module_image[];
extern "C" const unsigned char marlune_gtk_module_image_end[];

namespace platform {
namespace {

using Loaded = std::expected<const GtkModuleApi*, std::string>;

// The file is handed to the dynamic loader through a memory file: nothing is written to disk,
// and the loader maps it like any library.
Loaded load_module() {
  const unsigned char* image = marlune_gtk_module_image;
  const std::size_t size = std::size_t(marlune_gtk_module_image_end - marlune_gtk_module_image);
  const int fd = ::memfd_create("marlune-gtk", MFD_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        fmt::format("cannot hold the GTK module in memory: {}", util::io_error_text(errno)));
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, image + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(
          fmt::format("cannot hold the GTK module in memory: {}", util::io_error_text(err)));
    }
    done += std::size_t(n);
  }
  const std::string path = fmt::format("/proc/self/fd/{}", fd);
  // Functions are bound at their first call, as for the libraries the program links: binding
  // every one now would cost more than the few the shell calls.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  ::close(fd);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("cannot load the GTK module: {}", why ? why : "?"));
  }
  auto entry =
      reinterpret_cast<const GtkModuleApi* (*)()>(::dlsym(handle, "marlune_gtk_module_api"));
  if (!entry) return std::unexpected(std::string("the GTK module has no entry point"));
  return entry();
}

std::once_flag g_started;
std::shared_future<Loaded> g_loaded;

void start_loading(bool on_thread) {
  std::call_once(g_started, [on_thread] {
    auto task = std::make_shared<std::packaged_task<Loaded()>>(load_module);
    g_loaded = task->get_future().share();
    if (on_thread) {
      try {
        util::spawn_named_thread("gtk-module-loader", [task] { (*task)(); }).detach();
        return;
      } catch (const std::system_error&) {
        // No thread to spare: the module is loaded here instead.
      }
    }
    (*task)();
  });
}

}  // namespace

void preload_gtk_module() { start_loading(true); }

std::expected<const GtkModuleApi*, std::string> gtk_module() {
  start_loading(false);
  return g_loaded.get();
}

std::unique_ptr<Shell> make_module_gtk_shell(ShellConfig config, GtkOptions options) {
  return make_deferred_gtk_shell(
      std::move(config),
      [options](ShellBase& host,
                GtkWindowEvents events) -> std::expected<std::unique_ptr<GtkBackend>, std::string> {
        auto module = gtk_module();
        if (!module) return std::unexpected(module.error());
        return (*module)->open_backend(host, std::move(events), options);
      },
      preload_gtk_module);
}

std::shared_ptr<Dialogs> make_module_gtk_dialogs() {
  return make_deferred_dialogs([]() -> std::shared_ptr<Dialogs> {
    auto module = gtk_module();
    return module ? (*module)->make_dialogs() : nullptr;
  });
}

namespace {
bool unix_socket_accepts(std::string_view path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with a zero byte
  if (path.size() + offset >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const socklen_t length =
      socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool reached = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  ::close(fd);
  return reached;
}
}  // namespace

bool x11_display_reachable() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  const std::string_view display = name;
  const std::size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = display.substr(0, colon);
  // A server on another host (a forwarded display) is GTK's to reach.
  if (!host.empty() && host != "unix") return true;
  std::string_view number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  const std::string path = "/tmp/.X11-unix/X" + std::string(number);
  return unix_socket_accepts(path, true) || unix_socket_accepts(path, false);
}

bool wayland_display_reachable() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return false;
  std::string path = name;
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    path = std::string(runtime) + "/" + path;
  }
  return unix_socket_accepts(path, false);
}

}  // namespace platform
