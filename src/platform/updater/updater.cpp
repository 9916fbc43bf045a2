#include "platform/updater/updater.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "diagnostics/diagnostics.hpp"
#include "platform/crypto/blake2b.hpp"
#include "platform/updater/manifest.hpp"
#include "platform/updater/minisign.hpp"
#include "util/io.hpp"
#include "util/thread.hpp"

namespace updater {

namespace {

constexpr std::string_view kAlreadyRunning = "An update check or download is already running";
constexpr std::string_view kNotChecked = "No update has been found yet; check for updates first";
constexpr std::string_view kStopped = "The update download was stopped";
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

std::string not_configured(std::string_view detail) {
  return fmt::format("The update service is not configured: {}", detail);
}
std::string install_failed(std::string_view detail) {
  return fmt::format("Installing the update failed: {}; the program was not changed", detail);
}
std::string signature_invalid(std::string_view detail) {
  return fmt::format("The update package's signature is not valid: {}; nothing was installed",
                     detail);
}
std::string size_mismatch(std::uint64_t received, std::uint64_t size) {
  return fmt::format(
      "The update package does not have the size the manifest gives ({} of {} bytes)", received,
      size);
}

std::string errno_text(std::string_view what, int err) {
  return fmt::format("{}: {}", what, util::io_error_text(err));
}

// libcurl is loaded at the first transfer, not with the program: it brings the TLS, SSH,
// Kerberos and LDAP libraries, a third of what the program would link, which only an update
// check or download uses. Every start would otherwise map and relocate them first.
struct Curl {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...) = nullptr;
  CURLcode (*easy_perform)(CURL* easy) = nullptr;
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
  void (*easy_cleanup)(CURL* easy) = nullptr;
};

/// The library, loaded and initialised once; the error says why it cannot be.
const std::expected<Curl, std::string>& curl() {
  static const std::expected<Curl, std::string> loaded = []() -> std::expected<Curl, std::string> {
    void* library = ::dlopen(MARLUNE_CURL_SONAME, RTLD_LAZY | RTLD_LOCAL);
    if (!library) {
      const char* why = ::dlerror();
      return std::unexpected(
          fmt::format("cannot load {}: {}", MARLUNE_CURL_SONAME, why ? why : "?"));
    }
    Curl api;
    std::string missing;
    auto bind = [&](auto& function, const char* name) {
      function =
          reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
      if (!function) missing = name;
    };
    bind(api.global_init, "curl_global_init");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_perform, "curl_easy_perform");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    if (!missing.empty())
      return std::unexpected(fmt::format("{} lacks {}", MARLUNE_CURL_SONAME, missing));
    api.global_init(CURL_GLOBAL_DEFAULT);
    return api;
  }();
  return loaded;
}

/// One GET with the updater's rules; the body goes to `sink`, which may stop the transfer by
/// returning an error text.
struct Transfer {
  const UpdaterSettings& settings;
  const std::atomic<bool>& stop;
  std::function<std::optional<std::string>(std::string_view chunk)> sink;
  bool manifest = false;

  std::optional<std::string> refusal;  // why our own callback ended the transfer
  long status = 0;
  char error_text[CURL_ERROR_SIZE] = {};

  static std::size_t on_body(char* data, std::size_t, std::size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    if (self->status == 0) {
      // The first bytes of the final response: anything but 200 is the server's answer, and
      // its body is not a package.
      CURL* easy = self->easy;
      self->api->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &self->status);
      if (self->status != 200) {
        self->refusal = fmt::format("The update server answered HTTP {}", self->status);
        return 0;
      }
    }
    if (auto refused = self->sink(std::string_view(data, n))) {
      self->refusal = std::move(*refused);
      return 0;
    }
    return n;
  }
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self_ptr)->stop.load() ? 1 : 0;
  }

  CURL* easy = nullptr;
  const Curl* api = nullptr;

  std::expected<void, std::string> run(const std::string& url) {
    if (auto allowed = check_fetch_url(url); !allowed)
      return std::unexpected(fmt::format("Could not reach the update server: {}", allowed.error()));
    const auto& loaded = curl();
    if (!loaded)
      return std::unexpected(fmt::format("Could not reach the update server: {}", loaded.error()));
    api = &*loaded;
    easy = api->easy_init();
    if (!easy) return std::unexpected(std::string("Could not reach the update server: no handle"));
    std::unique_ptr<CURL, void (*)(CURL*)> owner(easy, api->easy_cleanup);
    api->easy_setopt(easy, CURLOPT_URL, url.c_str());
    api->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
    api->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    api->easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    api->easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    api->easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    api->easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.ca_file.empty()) api->easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str());
    api->easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     long(std::chrono::milliseconds(settings.connect_timeout).count()));
    if (manifest) {
      api->easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                       long(std::chrono::milliseconds(settings.manifest_timeout).count()));
    } else {
      api->easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, long(settings.low_speed_bytes));
      api->easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(settings.low_speed_time.count()));
    }
    api->easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
    api->easy_setopt(easy, CURLOPT_USERAGENT, "marlune-updater");
    api->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    api->easy_setopt(easy, CURLOPT_WRITEDATA, this);
    api->easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    api->easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    api->easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    api->easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);

    CURLcode code = api->easy_perform(easy);
    if (stop.load()) return std::unexpected(std::string(kStopped));
    if (refusal) return std::unexpected(*refusal);
    if (code != CURLE_OK) {
      std::string text = error_text[0] ? std::string(error_text) : api->easy_strerror(code);
      return std::unexpected(fmt::format("Could not reach the update server: {}", text));
    }
    long final_status = 0;
    api->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &final_status);
    if (final_status != 200)
      return std::unexpected(fmt::format("The update server answered HTTP {}", final_status));
    return {};
  }
};

/// Removes a temporary file unless released.
struct TempFile {
  std::string path;
  int fd = -1;
  ~TempFile() { discard(); }
  void discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
  }
  std::string release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return std::exchange(path, {});
  }
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

std::expected<void, std::string> sync_path(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(errno_text(path, err));
  return {};
}

}  // namespace

std::string current_platform_key() {
  struct utsname name {};
  ::uname(&name);
  return std::string("linux-") + name.machine;
}

UpdaterSettings settings_from_context(const platform::AppContext& context,
                                      std::filesystem::path program_path) {
  UpdaterSettings s;
  const util::OrderedJson& plugins = context.config.plugins;
  if (plugins.is_object() && plugins.contains("updater") && plugins["updater"].is_object()) {
    const auto& u = plugins["updater"];
    if (u.contains("endpoints") && u["endpoints"].is_array() && !u["endpoints"].empty() &&
        u["endpoints"][0].is_string())
      s.endpoint = u["endpoints"][0].get<std::string>();
    if (u.contains("pubkey") && u["pubkey"].is_string()) s.pubkey = u["pubkey"].get<std::string>();
  }
  s.running_version = context.package.version;
  s.platform_key = current_platform_key();
  s.program_path = std::move(program_path);
  return s;
}

struct Updater::State {
  explicit State(UpdaterSettings s) : settings(std::move(s)) {}
  const UpdaterSettings settings;

  std::mutex mutex;  // guards everything below
  bool busy = false;
  std::thread worker;
  std::optional<Release> checked;
  struct Staged {
    std::string version;
    std::string path;
  };
  std::optional<Staged> staged;

  std::atomic<bool> stop{false};

  /// Runs `body` on the updater's thread, or refuses at once while another operation runs.
  void start(std::function<void()> body, const std::function<void(std::string)>& refuse) {
    std::unique_lock lock(mutex);
    if (busy) {
      lock.unlock();
      refuse(std::string(kAlreadyRunning));
      return;
    }
    busy = true;
    if (worker.joinable()) {
      // The previous operation has ended (busy was clear); a call made from its own completion
      // runs on that very thread, which cannot wait for itself.
      if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
      } else {
        worker.join();
      }
    }
    worker =
        util::spawn_named_thread("marlune-updater", [this, body = std::move(body)] { body(); });
  }
  void finish() {
    std::lock_guard lock(mutex);
    busy = false;
  }

  std::expected<std::optional<UpdateInfo>, std::string> do_check() {
    if (settings.endpoint.empty()) return std::unexpected(not_configured("no update endpoint"));
    if (auto allowed = check_fetch_url(settings.endpoint); !allowed)
      return std::unexpected(not_configured("the endpoint " + allowed.error()));
    if (auto key = read_public_key(settings.pubkey); !key)
      return std::unexpected(not_configured(key.error()));
    std::string body;
    Transfer transfer{settings, stop, [&](std::string_view chunk) -> std::optional<std::string> {
                        if (body.size() + chunk.size() > MAX_MANIFEST_BYTES)
                          return fmt::format(
                              "The release manifest is invalid: it is larger than {} bytes",
                              MAX_MANIFEST_BYTES);
                        body.append(chunk);
                        return std::nullopt;
                      }};
    transfer.manifest = true;
    if (auto fetched = transfer.run(settings.endpoint); !fetched)
      return std::unexpected(fetched.error());
    auto read = read_manifest(body, settings.running_version, settings.platform_key);
    if (!read) {
      if (read.error().kind == ManifestError::no_platform)
        return std::unexpected(
            fmt::format("Could not find a release for your platform ({})", settings.platform_key));
      return std::unexpected(
          fmt::format("The release manifest is invalid: {}", read.error().detail));
    }
    std::lock_guard lock(mutex);
    if (staged && (!*read || staged->version != (*read)->version_text)) {
      ::unlink(staged->path.c_str());
      staged.reset();
    }
    checked = *read;
    if (!*read) return std::nullopt;
    const Release& r = **read;
    return UpdateInfo{r.version_text, settings.running_version.text(), r.date, r.notes};
  }

  std::expected<void, std::string> do_download(const std::string& version,
                                               const OnProgress& progress) {
    std::optional<Release> release;
    {
      std::lock_guard lock(mutex);
      if (checked && checked->version_text == version) release = checked;
      if (staged) {
        ::unlink(staged->path.c_str());
        staged.reset();
      }
    }
    if (!release) return std::unexpected(std::string(kNotChecked));
    auto key = read_public_key(settings.pubkey);
    if (!key) return std::unexpected(not_configured(key.error()));
    auto signature = read_signature(release->signature);
    if (!signature) return std::unexpected(signature_invalid(signature.error()));

    // The package goes next to the program file, so that the final rename stays in one folder;
    // creating it first also shows the folder is writable before a byte is fetched.
    std::string dir = settings.program_path.parent_path().string();
    TempFile temp;
    temp.path = dir + "/.marlune-update-XXXXXX";
    temp.fd = ::mkostemp(temp.path.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (temp.fd < 0) {
      int err = errno;
      temp.path.clear();
      return std::unexpected(
          install_failed(errno_text(fmt::format("cannot write to {}", dir), err)));
    }

    crypto::Blake2b512 hash;
    std::uint64_t received = 0, pending = 0;
    auto last_report = std::chrono::steady_clock::now();
    progress(Progress{Progress::Kind::started, release->size});
    Transfer transfer{
        settings, stop, [&](std::string_view chunk) -> std::optional<std::string> {
          if (received + chunk.size() > release->size)
            return size_mismatch(received + chunk.size(), release->size);
          hash.update(chunk);
          if (!write_all(temp.fd, chunk))
            return install_failed(errno_text(fmt::format("cannot write to {}", dir), errno));
          received += chunk.size();
          pending += chunk.size();
          auto now = std::chrono::steady_clock::now();
          if (now - last_report >= kProgressInterval) {
            progress(Progress{Progress::Kind::progress, pending});
            pending = 0;
            last_report = now;
          }
          return std::nullopt;
        }};
    if (auto fetched = transfer.run(release->url); !fetched)
      return std::unexpected(fetched.error());
    if (received != release->size) return std::unexpected(size_mismatch(received, release->size));
    if (pending > 0) progress(Progress{Progress::Kind::progress, pending});
    progress(Progress{Progress::Kind::finished, 0});

    auto digest = hash.finalize();
    std::string expected_comment =
        fmt::format("marlune {} {}", release->version_text, settings.platform_key);
    if (auto verified = verify_package(*key, *signature, digest, expected_comment); !verified)
      return std::unexpected(signature_invalid(verified.error()));
    if (::fsync(temp.fd) != 0) return std::unexpected(install_failed(errno_text(temp.path, errno)));
    std::lock_guard lock(mutex);
    staged = Staged{version, temp.release()};
    return {};
  }

  std::expected<void, std::string> do_install(const std::string& version) {
    std::optional<Staged> package;
    {
      std::lock_guard lock(mutex);
      if (!checked || checked->version_text != version)
        return std::unexpected(std::string(kNotChecked));
      if (!staged || staged->version != version)
        return std::unexpected(install_failed("the update has not been downloaded yet"));
      package = std::exchange(staged, std::nullopt);
    }
    TempFile temp;
    temp.path = package->path;
    const std::string program = settings.program_path.string();
    if (program.ends_with(" (deleted)"))
      return std::unexpected(install_failed("the running program's file was removed"));
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0)
      return std::unexpected(install_failed(errno_text(program, errno)));
    if (::chmod(temp.path.c_str(), info.st_mode & 07777) != 0)
      return std::unexpected(install_failed(errno_text(temp.path, errno)));
    if (auto synced = sync_path(temp.path, O_RDONLY); !synced)
      return std::unexpected(install_failed(synced.error()));
    if (::rename(temp.path.c_str(), program.c_str()) != 0)
      return std::unexpected(install_failed(errno_text(program, errno)));
    temp.release();
    if (auto synced =
            sync_path(settings.program_path.parent_path().string(), O_RDONLY | O_DIRECTORY);
        !synced) {
      diagnostics::log_info(
          "updater", fmt::format("event=update_folder_sync_failed error={}", synced.error()));
    }
    diagnostics::log_info("updater", fmt::format("event=update_installed version={}",
                                                 diagnostics::clip_remote(version)));
    return {};
  }
};

Updater::Updater(UpdaterSettings settings) : state_(std::make_shared<State>(std::move(settings))) {}

Updater::~Updater() { stop(); }

void Updater::check(CheckDone done) {
  auto s = state_;
  s->start(
      [s, done] {
        auto result = s->do_check();
        s->finish();
        done(std::move(result));
      },
      [&done](std::string error) { done(std::unexpected(std::move(error))); });
}

void Updater::download(std::string version, OnProgress progress, Done done) {
  auto s = state_;
  s->start(
      [s, version, progress, done] {
        auto result = s->do_download(version, progress);
        s->finish();
        done(std::move(result));
      },
      [&done](std::string error) { done(std::unexpected(std::move(error))); });
}

void Updater::install(std::string version, Done done) {
  auto s = state_;
  s->start(
      [s, version, done] {
        auto result = s->do_install(version);
        s->finish();
        done(std::move(result));
      },
      [&done](std::string error) { done(std::unexpected(std::move(error))); });
}

void Updater::download_and_install(std::string version, OnProgress progress, Done done) {
  auto s = state_;
  s->start(
      [s, version, progress, done] {
        auto result = s->do_download(version, progress);
        if (result) result = s->do_install(version);
        s->finish();
        done(std::move(result));
      },
      [&done](std::string error) { done(std::unexpected(std::move(error))); });
}

void Updater::stop() {
  state_->stop.store(true);
  std::thread worker;
  {
    std::lock_guard lock(state_->mutex);
    worker = std::move(state_->worker);
  }
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
  std::lock_guard lock(state_->mutex);
  if (state_->staged) {
    ::unlink(state_->staged->path.c_str());
    state_->staged.reset();
  }
  state_->stop.store(false);
}

}  // namespace updater
